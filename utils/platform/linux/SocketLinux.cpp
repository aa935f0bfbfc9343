/*
 * Wraps the Unix-domain socket calls of the IPC layer. It binds through a fresh private directory
 * and renames the socket into place, connects without waiting, accepts, waits against a Deadline,
 * clears stale names and the trees moved aside, and passes descriptors with SCM_RIGHTS. Deadline
 * supplies the remaining milliseconds that waitReady gives poll. Sending joins one data frame and
 * one message per descriptor in a single sendmmsg after a zero-byte check message. The receive
 * paths close every descriptor they do not hand to the caller.
 */
#include "utils/platform/linux/SocketLinux.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace IPC {
namespace sys {

// Only a positive ms sets an end point; zero or a negative value leaves the deadline as a
// default-constructed one.
Deadline Deadline::after(int ms) {
    Deadline deadline;
    if (ms > 0) {
        deadline.m_infinite = false;
        deadline.m_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    }
    return deadline;
}

// Returns -1 when there is no end, which poll takes as waiting without limit. Otherwise the time
// left is truncated to whole ms and clamped at 0: 1.9 ms left gives 1, and an end 5 ms past gives
// 0.
int Deadline::remainingMs() const {
    if (m_infinite)
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_end - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::string defaultSocketName() {
    char name[64];
    // The pid is padded to at least five digits, so pid 42 gives "/var/tmp/00042".
    std::snprintf(name, sizeof(name), "/var/tmp/%05d", static_cast<int>(getpid()));
    return name;
}

std::string truncateSocketName(const std::string& name) {
    // Keeps at most kMaxSocketPath characters; shorter names come back unchanged.
    return name.substr(0, kMaxSocketPath);
}

int createSocket() {
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

static socklen_t fillAddress(sockaddr_un* address, const std::string& name) {
    // The zeroed structure holds the terminator, and the returned length counts the family field,
    // the path bytes and that one zero. For "/a" on Linux that is 2 + 2 + 1 = 5.
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    std::string cut = truncateSocketName(name);
    std::memcpy(address->sun_path, cut.data(), cut.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + cut.size() + 1);
}

static int bindTo(int fd, const std::string& name) {
    sockaddr_un address;
    socklen_t length = fillAddress(&address, name);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
}

std::string parentDirectory(const std::string& name) {
    // "sock" gives ".", "/sock" gives "/", and "/run/x/sock" gives "/run/x".
    size_t slash = name.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

// The private directory is reached through /proc when its path would not fit
// a socket address.
static std::string privateSocketPath(const std::string& directory, int directoryFd) {
    // The path inside the directory is used as is when it fits; otherwise the directory is reached
    // through its open descriptor under /proc.
    std::string direct = directory + "/s";
    if (direct.size() <= kMaxSocketPath)
        return direct;
    return "/proc/self/fd/" + std::to_string(directoryFd) + "/s";
}

bool identityOf(const std::string& path, FileIdentity* identity) {
    struct stat st;
    // lstat, so a symbolic link's own device and inode are recorded, never its target's.
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    identity->device = st.st_dev;
    identity->inode = st.st_ino;
    return true;
}

BindResult bindPrepared(int fd, const std::string& name, const std::function<bool(const std::string&)>& prepare,
                        FileIdentity* bound) {
    // Binds inside a newly made private directory, lets prepare act on the socket file there, then
    // renames it over name, which replaces whatever was there in one step. The identity is taken
    // before the rename, which keeps the inode. The returned result tells which step failed, and
    // errno holds that step's error.
    std::string parent = parentDirectory(name);
    // Made beside name so that the final rename stays within one file system: "/tmp/app.sock"
    // gives "/tmp/.vexa_sock_XXXXXX". A parent of "/" avoids a double slash.
    std::string pattern = (parent == "/" ? "" : parent) + "/.vexa_sock_XXXXXX";
    std::vector<char> directory(pattern.begin(), pattern.end());
    directory.push_back('\0');
    if (::mkdtemp(directory.data()) == nullptr)  // mode 0700
        return BIND_FAILED;
    std::string directoryPath(directory.data());
    // O_PATH is enough, since the descriptor only serves the /proc path when the direct one is too
    // long.
    int directoryFd = ::open(directoryPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string privatePath = privateSocketPath(directoryPath, directoryFd);
    // prepare, identityOf and rename use the real path; the /proc alias is used only for bind.
    std::string inside = directoryPath + "/s";

    BindResult result = BIND_OK;
    int savedErrno = 0;
    if (bindTo(fd, privatePath) != 0) {
        savedErrno = errno;
        result = BIND_FAILED;
    } else if (!prepare(inside)) {
        savedErrno = errno;
        result = BIND_PREPARE_FAILED;
    } else if (!identityOf(inside, bound) || ::rename(inside.c_str(), name.c_str()) != 0) {
        savedErrno = errno;
        result = BIND_FAILED;
    }
    // After a successful rename the directory is empty, so the rmdir that follows removes it;
    // after a failure the socket file is removed first so that rmdir can succeed.
    if (result != BIND_OK)
        ::unlink(inside.c_str());
    ::rmdir(directoryPath.c_str());
    if (directoryFd >= 0)
        ::close(directoryFd);
    errno = savedErrno;
    return result;
}

int connectTo(int fd, const std::string& name) {
    sockaddr_un address;
    socklen_t length = fillAddress(&address, name);
    // Made without waiting: a listener that takes no connection (its backlog
    // full, or stopped) would hold the caller for ever; it is refused with
    // EAGAIN instead. A Unix socket connects at once or not at all.
    const int flags = ::fcntl(fd, F_GETFL);
    // When F_GETFL fails, the mode is left as it is and connect runs in whatever mode the socket
    // has.
    const bool wasBlocking = flags >= 0 && (flags & O_NONBLOCK) == 0;
    if (wasBlocking) {
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
    } while (rc != 0 && errno == EINTR);
    // errno is saved before fcntl restores the flags, so the caller sees connect's own error, such
    // as EAGAIN or ECONNREFUSED.
    const int err = errno;
    if (wasBlocking) {
        ::fcntl(fd, F_SETFL, flags);
    }
    errno = err;
    return rc;
}

int listenOn(int fd, int backlog) {
    return ::listen(fd, backlog);
}

int acceptFrom(int listenFd) {
    sockaddr_un address;
    socklen_t length = sizeof(address);
    int fd;
    do {
        // The peer address is discarded. EINTR retries, and the accepted socket is close-on-exec.
        fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool isOutOfDescriptors(int error) {
    // EMFILE is the process's descriptor limit; ENFILE is the system-wide one.
    return error == EMFILE || error == ENFILE;
}

int openSpareDescriptor() {
    int fd;
    do {
        // Returns a close-on-exec descriptor on /dev/null, or -1 with errno, retrying EINTR.
        fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int pollReadable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&entry, 1, 0);
    } while (rc < 0 && errno == EINTR);
    // A zero timeout only looks: 1 when something is pending, 0 when nothing is, -1 on error.
    return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
}

int acceptPending(int listenFd) {
    const int rc = pollReadable(listenFd);
    if (rc < 0)
        return -1;
    // Nothing pending is reported as -1 with EAGAIN, the way a non-blocking accept would report
    // it.
    if (rc == 0) {
        errno = EAGAIN;
        return -1;
    }
    return acceptFrom(listenFd);
}

void closeFd(int fd) {
    ::close(fd);
}

bool isOpenDescriptor(int fd) {
    // F_GETFD fails with EBADF on a descriptor that is not open, without changing anything.
    return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
}

void shutdownFd(int fd) {
    ::shutdown(fd, SHUT_RDWR);
}

void unlinkFile(const std::string& path) {
    if (!path.empty())
        ::unlink(path.c_str());
}

namespace {

// Most entries one removal takes out of a planted tree, and how deep it goes:
// whoever planted it may have made it as large as they liked, and the caller
// may be a listen thread. What is left is tried again at the next start.
constexpr int kMaxRemovedEntries = 4096;
// Directories deeper than this are not entered; their parent's rmdir then fails unless they were
// empty.
constexpr int kMaxTreeDepth = 16;

// Aside names look like "path.moved.<16 hex digits>", which removeMovedAside looks for by prefix.
const char* const kAsideInfix = ".moved.";

// A name no one can have taken before: random, 16 hex digits.
std::string randomSuffix() {
    // Each thread seeds its own generator once from random_device. "%016llx" always writes exactly
    // 16 digits, which with the terminator fills text[17].
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(generator()));
    return text;
}

// Renames `from` to `to` unless something is there already (EEXIST).
int renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // EINVAL or ENOSYS means the flag itself is unsupported; any other error, EEXIST included, is
    // returned as is.
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // A file system without RENAME_NOREPLACE: the random name stands alone.
    struct stat st;
    // The fallback reports EEXIST when something is already at `to`, and otherwise renames
    // plainly.
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from.c_str(), to.c_str());
}

// Removes what this process may of the entries in directory `dirFd`, never
// following a link: each step goes through a descriptor of the directory
// above, so nothing outside the tree is reached.
void removeEntries(int dirFd, int depth, int* budget) {
    // A duplicate is listed because closedir closes the descriptor fdopendir took, while dirFd is
    // still needed for fstatat and unlinkat.
    const int listFd = ::dup(dirFd);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (dir == nullptr) {
        if (listFd >= 0)
            ::close(listFd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
        // The listing stops once it has as many names as the budget allows. The names are gathered
        // before anything is removed, so removals do not disturb readdir.
        if (static_cast<int>(names.size()) >= *budget)
            break;
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        if (*budget <= 0)
            return;
        // The budget is shared through the whole recursion, one unit per entry handled. With 3
        // left and 5 entries, 3 are tried and 2 stay for a later run.
        --*budget;
        struct stat st;
        // AT_SYMLINK_NOFOLLOW: a link counts as a non-directory and is unlinked itself.
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISDIR(st.st_mode)) {
            ::unlinkat(dirFd, name.c_str(), 0);
            continue;
        }
        if (depth < kMaxTreeDepth) {
            // O_NOFOLLOW makes the open fail if the entry was swapped for a link after fstatat.
            const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                removeEntries(sub, depth + 1, budget);
                ::close(sub);
            }
        }
        ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
    }
}

// Removes what this process may of the tree at `path` (a directory it moved
// aside itself).
void removeTree(const std::string& path) {
    // O_NOFOLLOW: a link at path is never entered. The final rmdir succeeds only if the budget
    // covered every entry.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    int budget = kMaxRemovedEntries;
    removeEntries(fd, 0, &budget);
    ::close(fd);
    ::rmdir(path.c_str());
}

}  // namespace

// Returns 0 when nothing is at path or a non-directory was removed, 1 when a directory was
// removed, moved aside or vanished meanwhile, and -1 with errno otherwise.
int clearName(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : -1;
    // A link goes itself, never what it points to.
    if (!S_ISDIR(st.st_mode))
        return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
    // rmdir removes only an empty directory; ENOENT means it went away in the meantime.
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT)
        return 1;
    // Its entries may not be ours to remove; the name is, in a directory we
    // may write to. Moved within that directory (moving another user's
    // directory elsewhere needs write access to it), under a name nobody can
    // have taken before.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string aside = path + kAsideInfix + randomSuffix();
        // EEXIST or ENOTEMPTY means the aside name was taken, so another suffix is tried; after 8
        // such tries the result is -1.
        if (renameNoReplace(path, aside) == 0) {
            // What the budget leaves stays under the aside name, where removeMovedAside finds it
            // later.
            removeTree(aside);
            return 1;
        }
        if (errno == ENOENT)
            return 1;
        if (errno != EEXIST && errno != ENOTEMPTY)
            return -1;
    }
    return -1;
}

void removeMovedAside(const std::string& path) {
    const std::string parent = parentDirectory(path);
    const size_t slash = path.rfind('/');
    // For "/run/app/sock", entries of "/run/app" that start with "sock.moved." are removed.
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + kAsideInfix;
    DIR* dir = ::opendir(parent.c_str());
    if (dir == nullptr)
        return;
    // Names are gathered before anything is removed, so the removals do not disturb the listing.
    std::vector<std::string> leftovers;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
            leftovers.push_back(entry->d_name);
    }
    ::closedir(dir);
    for (const std::string& name : leftovers) {
        const std::string aside = (parent == "/" ? "" : parent) + "/" + name;
        struct stat st;
        if (::lstat(aside.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            removeTree(aside);
        else
            ::unlink(aside.c_str());
    }
}

bool setBlocking(int fd, bool block) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    // Only O_NONBLOCK changes; the other status flags are written back as they were read.
    flags = block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

int waitReady(int fd, bool forWrite, const Deadline& deadline) {
    // Returns 1 when ready, 0 when the deadline passed, and -1 on a poll error. The timeout is
    // taken again on each turn, so EINTR does not stretch the wait.
    for (;;) {
        pollfd entry{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        int timeout = deadline.remainingMs();
        int rc = ::poll(&entry, 1, timeout);
        if (rc > 0)
            return 1;  // errors and hang-ups show in the following call
        if (rc == 0) {
            // Truncation can make poll return just before the end: with 1.9 ms left, poll(1)
            // returns, 0.9 ms remains, remainingMs gives 0 and the result is 0. A timeout of 0
            // means the deadline had already passed.
            if (timeout == 0 || deadline.remainingMs() == 0)
                return 0;
            continue;
        }
        if (errno != EINTR)
            return -1;
    }
}

ssize_t sendSome(int fd, const void* buffer, size_t size) {
    // Non-blocking per call whatever the descriptor's mode; MSG_NOSIGNAL turns a closed peer into
    // EPIPE instead of SIGPIPE.
    return ::send(fd, buffer, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

ssize_t recvSome(int fd, void* buffer, size_t size) {
    // Non-blocking per call: EAGAIN when nothing is queued, 0 at the peer's end of stream.
    return ::recv(fd, buffer, size, MSG_DONTWAIT);
}

namespace {

// One passed descriptor: 4 data bytes (int 1) and a 20-byte SCM_RIGHTS control
// message, as the peer's descriptor reader expects.
struct DescriptorMessage {
    DescriptorMessage() = default;
    DescriptorMessage(const DescriptorMessage&) = delete;  // `vector` points into it
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;

    // The single data byte group each descriptor rides on; a stream socket sends no control data
    // without data.
    int data = 1;
    iovec vector{&data, sizeof(data)};
    // Aligned for cmsghdr so that CMSG_FIRSTHDR and CMSG_DATA address it correctly.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];

    // The message points into this object, so the object must outlive the send that uses the
    // message.
    void fill(int fd, msghdr* message) {
        std::memset(control, 0, sizeof(control));
        *message = msghdr{};
        message->msg_iov = &vector;
        message->msg_iovlen = 1;
        message->msg_control = control;
        message->msg_controllen = CMSG_LEN(sizeof(int));
        cmsghdr* header = CMSG_FIRSTHDR(message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    }
};

// The descriptors of one request with no data: the kernel takes each as it
// would for a pass (EBADF for one that is not open), but a stream socket
// queues nothing for a message of no bytes.
struct PassCheck {
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxDescriptorsPerSend * sizeof(int))];

    // count must be 1 to kMaxDescriptorsPerSend, which callers check; no iovec is set, so the
    // message carries zero bytes.
    void fill(const int* fds, int count, msghdr* message) {
        std::memset(control, 0, sizeof(control));
        *message = msghdr{};
        const size_t bytes = static_cast<size_t>(count) * sizeof(int);
        message->msg_control = control;
        message->msg_controllen = CMSG_LEN(bytes);
        cmsghdr* header = CMSG_FIRSTHDR(message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(bytes);
        std::memcpy(CMSG_DATA(header), fds, bytes);
    }
};

}  // namespace

ssize_t sendDescriptor(int socketFd, int fd) {
    // Returns sendmsg's result: the 4 data bytes on success, or -1 with errno, EAGAIN included,
    // without retrying EINTR.
    DescriptorMessage record;
    msghdr message;
    record.fill(fd, &message);
    return ::sendmsg(socketFd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

int checkPassable(int socketFd, const int* fds, int count) {
    // Returns 0 when every descriptor could be passed and -1 with errno otherwise. A count of 0
    // succeeds without any call.
    if (count < 0 || count > kMaxDescriptorsPerSend) {
        errno = EINVAL;
        return -1;
    }
    if (count == 0)
        return 0;
    PassCheck check;
    msghdr message;
    check.fill(fds, count, &message);
    ssize_t rc;
    do {
        rc = ::sendmsg(socketFd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? -1 : 0;
}

// Sends [check][frame][one record per descriptor] in a single sendmmsg, the check only when count
// > 0. An unpassable descriptor fails the first message, so nothing of the frame goes out. The
// return value counts the messages sent after the check, and firstSent gives the frame bytes
// taken.
int sendWithDescriptors(int socketFd, const void* buffer, size_t size, const int* fds, int count, size_t* firstSent) {
    *firstSent = 0;
    if (count < 0 || count > kMaxDescriptorsPerSend) {
        errno = EINVAL;
        return -1;
    }
    // Zero-initialised, so msg_name and the unused fields are null.
    mmsghdr messages[2 + kMaxDescriptorsPerSend] = {};
    PassCheck check;
    DescriptorMessage records[kMaxDescriptorsPerSend];
    const int first = count > 0 ? 1 : 0;
    if (count > 0)
        check.fill(fds, count, &messages[0].msg_hdr);
    iovec frame{const_cast<void*>(buffer), size};
    messages[first].msg_hdr.msg_iov = &frame;
    messages[first].msg_hdr.msg_iovlen = 1;
    for (int i = 0; i < count; ++i)
        records[i].fill(fds[i], &messages[first + 1 + i].msg_hdr);
    int sent =
        ::sendmmsg(socketFd, messages, static_cast<unsigned int>(first + 1 + count), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0)
        return -1;
    // For example, with count 2, sendmmsg may return 4 (check, frame, both records), which gives
    // 3. A return of 1 means only the check went, which gives 0 and leaves firstSent at 0.
    sent -= first;
    // firstSent may be smaller than size when the socket took only part of the frame.
    if (sent > 0)
        *firstSent = messages[first].msg_len;
    return sent;
}

bool ReceivedDescriptor::valid() const {
    // Accepts only exactly one descriptor in a first header of SOL_SOCKET and SCM_RIGHTS.
    return fd >= 0 && cmsgLevel == SOL_SOCKET && cmsgType == SCM_RIGHTS && cmsgLen == CMSG_LEN(sizeof(int));
}

ssize_t recvDescriptor(int socketFd, ReceivedDescriptor* out) {
    // Reads the 4 data bytes and a record of the first control header. fd is kept only for a
    // single untruncated descriptor; every other received descriptor is closed. Returns recvmsg's
    // result without retrying EINTR.
    int data = -1;
    iovec vector{&data, sizeof(data)};
    // Room for a few descriptors, so that a peer sending more than one cannot
    // leave any of them open in this process.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    std::memset(control, 0, sizeof(control));
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t n = ::recvmsg(socketFd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0)
        return n;
    *out = ReceivedDescriptor();
    out->data = data;
    out->controlLen = message.msg_controllen;
    std::vector<int> received;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        // Only the first header's length, level and type are recorded, for valid() to judge.
        if (received.empty() && out->cmsgLen == 0) {
            out->cmsgLen = header->cmsg_len;
            out->cmsgLevel = header->cmsg_level;
            out->cmsgType = header->cmsg_type;
        }
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            // For example, a cmsg_len of CMSG_LEN(8) gives (CMSG_LEN(8) - CMSG_LEN(0)) / 4 = 2
            // descriptors.
            size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
                received.push_back(fd);
            }
        }
    }
    if (received.size() == 1 && (message.msg_flags & MSG_CTRUNC) == 0)
        out->fd = received[0];
    if (!out->valid()) {
        for (int fd : received)
            ::close(fd);
        out->fd = -1;
    }
    return n;
}

ssize_t recvWithDescriptors(int socketFd, void* buffer, size_t size, std::vector<int>* descriptors,
                            ControlData* control) {
    // Received descriptors are appended to *descriptors only when *control ends as Ok; with
    // Foreign or Lost all of them are closed. On a recvmsg error *control is Ok and n is -1.
    iovec vector{buffer, size};
    alignas(cmsghdr) char controlBuffer[CMSG_SPACE(kMaxDescriptorsPerReceive * sizeof(int))];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = controlBuffer;
    message.msg_controllen = sizeof(controlBuffer);
    ssize_t n;
    do {
        n = ::recvmsg(socketFd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    *control = ControlData::Ok;
    if (n < 0)
        return n;
    std::vector<int> received;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        // The length check keeps the subtraction below from wrapping on a malformed header.
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS || header->cmsg_len < CMSG_LEN(0)) {
            *control = ControlData::Foreign;
            continue;
        }
        size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            received.push_back(fd);
        }
    }
    if ((message.msg_flags & MSG_CTRUNC) && *control == ControlData::Ok) {
        // The kernel installs descriptors until one fails and drops the rest:
        // with room left in the buffer, that was the process's limit.
        const size_t room = (sizeof(controlBuffer) - CMSG_LEN(0)) / sizeof(int);
        *control = received.size() < room ? ControlData::Lost : ControlData::Foreign;
    }
    if (*control == ControlData::Ok) {
        descriptors->insert(descriptors->end(), received.begin(), received.end());
    } else {
        for (int fd : received)
            ::close(fd);
    }
    return n;
}

long freeDescriptors(long* limit) {
    rlimit current{};
    // Returns -1 when there is no finite limit or getrlimit fails. Otherwise limit receives the
    // soft limit and the result is that limit minus the descriptors now open.
    if (::getrlimit(RLIMIT_NOFILE, &current) != 0 || current.rlim_cur == RLIM_INFINITY)
        return -1;
    if (limit != nullptr)
        *limit = static_cast<long>(current.rlim_cur);
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr)
        return errno == EMFILE || errno == ENFILE ? 0 : -1;
    long open = 0;
    // Names starting with '.' are "." and "..", since descriptor entries are plain numbers. With a
    // limit of 1024 and 11 numeric entries, the result is 1024 - 10 = 1014.
    while (dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] != '.')
            ++open;
    }
    ::closedir(directory);
    // The listing's own descriptor is among those counted.
    return std::max(0L, static_cast<long>(current.rlim_cur) - (open - 1));
}

}  // namespace sys
}  // namespace IPC
