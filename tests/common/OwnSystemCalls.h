// Counts the system calls a thread enters, for tests that hold a count.
#pragma once

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

namespace vexa_test {

// Counts the system calls the constructing thread enters between start() and
// stop(); invalid (fd < 0) where the kernel offers no such count to this
// process: the test then skips.
struct OwnSystemCalls {
    OwnSystemCalls() {
        for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                                 "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
            std::ifstream in(path);
            unsigned long long id = 0;
            if (!(in >> id)) {
                continue;
            }
            perf_event_attr attr{};
            attr.size = sizeof(attr);
            attr.type = PERF_TYPE_TRACEPOINT;
            attr.config = id;
            attr.disabled = 1;
            fd = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
            break;
        }
    }
    ~OwnSystemCalls() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    OwnSystemCalls(const OwnSystemCalls&) = delete;
    OwnSystemCalls& operator=(const OwnSystemCalls&) = delete;

    void start() { ::ioctl(fd, PERF_EVENT_IOC_ENABLE, 0); }
    long stop() {
        ::ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
        long long count = -1;
        return ::read(fd, &count, sizeof(count)) == sizeof(count) ? static_cast<long>(count) : -1;
    }
    int fd = -1;
};

}  // namespace vexa_test
