/*
 * Stores one user, group and mode and hands them on, either as a tuple or applied to a file path
 * or an open lock file; the helpers make the actual change.
 */
#include "utils/AccessController.h"

#include "utils/FileHelper.h"
#include "utils/GlobalMutex.h"

namespace vexa {

void AccessController::setAccessAttribute(std::string user, std::string group, int mode) {
    user_ = std::move(user);
    group_ = std::move(group);
    mode_ = mode;
}

AccessAttribute AccessController::getAccessAttribute() const {
    return AccessAttribute(group_, user_, mode_);
}

bool AccessController::updateAccessAttribute(const char* path) const {
    return FileHelper::updateAccessAttribute(path, group_, user_, mode_);
}

bool AccessController::updateAccessAttribute(GlobalMutex& mutex) const {
    return mutex.updateAccessAttribute(group_, user_, mode_);
}

}  // namespace vexa
