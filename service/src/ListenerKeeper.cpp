#include "service/src/ListenerKeeper.h"

#include <exception>

#include "utils/ConnectionUDS.h"
#include "utils/Log.h"

namespace vexa {

namespace {

// A removed or replaced socket is bound again within this time.
constexpr std::chrono::milliseconds kCheckInterval(100);
constexpr std::chrono::seconds kRetryInterval(2);

}  // namespace

ListenerKeeper::ListenerKeeper(std::string path, AccessAttribute access)
    : path_(std::move(path)), access_(std::move(access)) {}

bool ListenerKeeper::keep(std::shared_ptr<IPC::ConnectionUDS>* listener, IPC::Poller* poller) {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextCheck_ || !*listener) {
        return false;
    }
    nextCheck_ = now + kCheckInterval;
    if ((*listener)->holdsSocketFile()) {
        return false;
    }
    // A directory planted at the name would keep the socket from it.
    if (IPC::ConnectionUDS::clearSocketName(path_) > 0) {
        LOGW("Warning: A directory at %s has been moved aside.", path_);
    }
    auto replacement = std::make_shared<IPC::ConnectionUDS>(poller);
    try {
        replacement->create(path_, access_);
        replacement->listen();
    } catch (const std::exception& e) {
        if (!failing_) {
            LOGE("Error: Socket %s was removed or replaced and cannot be bound again: %s", path_, e.what());
            failing_ = true;
        }
        // Each failed bind also writes a report: tried less often meanwhile.
        nextCheck_ = now + kRetryInterval;
        replacement->close();
        return false;
    }
    replacement->reserveSpareDescriptor();
    (*listener)->releaseSocketFile();
    (*listener)->close();
    *listener = replacement;
    failing_ = false;
    LOGW("Warning: Socket %s was removed or replaced; it has been bound again.", path_);
    return true;
}

}  // namespace vexa
