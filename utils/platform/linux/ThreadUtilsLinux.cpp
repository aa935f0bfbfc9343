#include "utils/ThreadUtils.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace {

const char kThreadInfoFile[] = "thread.info";

std::mutex& recordLock() {
    static std::mutex* lock = new std::mutex;  // never destroyed: threads may start during exit
    return *lock;
}

unsigned& recordCounter() {
    static unsigned counter = 0;
    return counter;
}

// Opens the record file without following a link and refuses anything that
// is not a regular file (a FIFO or device there must not block or receive
// the records). -1 on refusal or failure.
int openRecordFile(bool truncate) {
    const int fd = ::open(kThreadInfoFile, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                          0644);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (truncate && ::ftruncate(fd, 0) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
}

}  // namespace

void ThreadUtils::setName(const std::string& name) { setName(name.c_str()); }

void ThreadUtils::setName(const char* name) {
    if (name == nullptr) {
        return;
    }
    char shortName[16] = {0};
    std::snprintf(shortName, sizeof(shortName), "%s", name);
    ::prctl(PR_SET_NAME, shortName, 0, 0, 0);
}

void ThreadUtils::saveThreadInfo(const std::string& name) {
    std::lock_guard<std::mutex> guard(recordLock());
    unsigned& counter = recordCounter();
    const int fd = openRecordFile(counter == 0);
    if (fd >= 0) {
        const std::string record = "[" + std::string(counter < 10 ? "0" : "") + std::to_string(counter) +
                                   "] threadId=" + std::to_string(getThreadId()) + " threadName=" + name + "\n";
        writeAll(fd, record.data(), record.size());
        ::close(fd);
    }
    ++counter;
}

long ThreadUtils::getThreadId() {
    // Not cached: a forked child must report its own id.
    return static_cast<long>(::syscall(SYS_gettid));
}

unsigned ThreadUtils::getProcessId() { return static_cast<unsigned>(::getpid()); }

uint64_t ThreadUtils::getRdtsc() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
#endif
}

std::string ThreadUtils::getHostname() {
    char buffer[128] = {0};
    if (::gethostname(buffer, sizeof(buffer) - 1) != 0) {
        return std::string();
    }
    return std::string(buffer);
}
