// The process's descriptor limit, given back when the object goes.
#pragma once

#include <sys/resource.h>

namespace e2e {

// A fixture member of tests that change RLIMIT_NOFILE: the tests that run
// after them in the same program, and the services those start, find the
// limit as it was.
class SavedDescriptorLimit {
public:
    SavedDescriptorLimit() { saved_ = ::getrlimit(RLIMIT_NOFILE, &limit_) == 0; }
    ~SavedDescriptorLimit() {
        if (saved_) {
            ::setrlimit(RLIMIT_NOFILE, &limit_);
        }
    }
    SavedDescriptorLimit(const SavedDescriptorLimit&) = delete;
    SavedDescriptorLimit& operator=(const SavedDescriptorLimit&) = delete;

private:
    rlimit limit_{};
    bool saved_ = false;
};

}  // namespace e2e
