#include "utils/ThreadUtils.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace {

const char kThreadInfoFile[] = "thread.info";

std::mutex& recordLock() {
    static std::mutex* lock = new std::mutex;  // never destroyed: threads may start during exit
    return *lock;
}

// The record file of this process, opened at its first record. A forked
// child starts a file of its own.
struct RecordFile {
    pid_t owner = 0;
    std::string path;
    int fd = -1;
    unsigned counter = 0;
};

RecordFile& recordFile() {
    static RecordFile* file = new RecordFile;  // never destroyed, as the lock
    return *file;
}

std::string recordPath(pid_t pid) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
    return dir + "/" + kThreadInfoFile + "." + std::to_string(pid);
}

// Creates the record file anew; whatever sits at the path is never written
// through. A stale regular file (a dead process with the same pid) is
// replaced when it is ours, or by root whatever its owner; a link, a special
// file or another user's file a non-root process cannot remove makes the
// records of this process go unwritten. -1 then.
int createRecordFile(const std::string& path) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd >= 0 || errno != EEXIST) {
        return fd;
    }
    struct stat st {};
    const uid_t self = ::geteuid();
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != self && self != 0) ||
        ::unlink(path.c_str()) != 0) {
        return -1;
    }
    return ::open(path.c_str(), flags, 0644);
}

// A process that ends normally takes its record file with it, so that
// processes do not leave one file each behind; a crashed one leaves it for
// whoever looks into the crash.
void removeRecordFileAtExit() {
    std::lock_guard<std::mutex> guard(recordLock());
    RecordFile& file = recordFile();
    if (file.owner == ::getpid() && file.fd >= 0) {
        ::unlink(file.path.c_str());
    }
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

void ThreadUtils::setName(const std::string& name) {
    setName(name.c_str());
}

void ThreadUtils::setName(const char* name) {
    if (name == nullptr) {
        return;
    }
    char shortName[16] = {0};
    std::snprintf(shortName, sizeof(shortName), "%s", name);
    ::prctl(PR_SET_NAME, shortName, 0, 0, 0);
}

std::string ThreadUtils::getName() {
    char name[16] = {0};
    if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0) {
        return std::string();
    }
    return std::string(name);
}

void ThreadUtils::saveThreadInfo(const std::string& name) {
    std::lock_guard<std::mutex> guard(recordLock());
    RecordFile& file = recordFile();
    const pid_t pid = ::getpid();
    if (file.owner != pid) {
        if (file.fd >= 0) {
            ::close(file.fd);
        }
        file.owner = pid;
        file.counter = 0;
        file.path = recordPath(pid);
        file.fd = createRecordFile(file.path);
        static const bool removalRegistered = std::atexit(removeRecordFileAtExit) == 0;
        (void)removalRegistered;
    }
    if (file.fd >= 0) {
        const unsigned counter = file.counter;
        const std::string record = "[" + std::string(counter < 10 ? "0" : "") + std::to_string(counter) +
                                   "] threadId=" + std::to_string(getThreadId()) + " threadName=" + name + "\n";
        writeAll(file.fd, record.data(), record.size());
    }
    ++file.counter;
}

std::string ThreadUtils::getThreadInfoPath() {
    std::lock_guard<std::mutex> guard(recordLock());
    const RecordFile& file = recordFile();
    return file.owner == ::getpid() ? file.path : recordPath(::getpid());
}

long ThreadUtils::getThreadId() {
    // Not cached: a forked child must report its own id.
    return static_cast<long>(::syscall(SYS_gettid));
}

unsigned ThreadUtils::getProcessId() {
    return static_cast<unsigned>(::getpid());
}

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
