#include "utils/AccessController.h"

#include <unistd.h>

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

bool AccessController::shareLockFile(GlobalMutex& mutex) const {
    const unsigned self = ::geteuid();
    unsigned owner = 0;
    if (self != 0 && mutex.ownerUid(&owner) && owner != self)
        return true;
    return updateAccessAttribute(mutex);
}

}  // namespace vexa
