// System calls of the Unix-domain socket layer. Internal to IPC.
//
// Every call returns -1 with errno set on failure unless stated otherwise.
// Data calls never block inside the kernel (MSG_DONTWAIT) and never raise
// SIGPIPE (MSG_NOSIGNAL); waiting is done by waitReady with a deadline, so a
// per-connection time-out bounds every blocking read and write.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace IPC {
namespace sys {

// Longest socket path that fits sockaddr_un with its terminating zero.
constexpr size_t kMaxSocketPath = 107;

// A point in time after which a blocking call gives up; none when ms <= 0.
class Deadline {
public:
    static Deadline after(int ms);
    bool infinite() const { return m_infinite; }
    // Milliseconds left for poll(): -1 when infinite, 0 once passed.
    int remainingMs() const;

private:
    bool m_infinite = true;
    std::chrono::steady_clock::time_point m_end;
};

// "/var/tmp/" followed by the process id, zero-filled to five digits.
std::string defaultSocketName();
// The first kMaxSocketPath characters of name.
std::string truncateSocketName(const std::string& name);

int createSocket();  // AF_UNIX stream, close-on-exec

// Which file a name led to: its device and inode.
struct FileIdentity {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    bool operator==(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
};
// The identity of the file at path itself (a link is not followed); false
// when there is none.
bool identityOf(const std::string& path, FileIdentity* identity);

enum BindResult { BIND_OK, BIND_FAILED, BIND_PREPARE_FAILED };
// Binds fd to the file name such that nobody can reach the socket before
// prepare(privatePath) has set its group and mode: the socket is bound inside
// a fresh 0700 directory beside name, prepared there, then renamed onto name
// (replacing any file there). *bound gets the socket file's identity, taken
// where nobody else could have swapped it. errno is set for BIND_FAILED.
BindResult bindPrepared(int fd, const std::string& name, const std::function<bool(const std::string&)>& prepare,
                        FileIdentity* bound);

// Connects `fd` to the Unix socket `name` without waiting for the listener
// to make room: 0, or -1 with errno (EAGAIN: the listener's backlog is
// full). The descriptor keeps its blocking mode.
int connectTo(int fd, const std::string& name);
int listenOn(int fd, int backlog);
int acceptFrom(int listenFd);  // new descriptor, close-on-exec
// errno of a failed accept that means the process or the system has no
// descriptor left (EMFILE, ENFILE).
bool isOutOfDescriptors(int error);
// A descriptor held only to be given up when the process runs out (an open
// /dev/null, close-on-exec).
int openSpareDescriptor();
// Like acceptFrom, but never waits: -1 with EAGAIN when nothing is pending.
int acceptPending(int listenFd);
// Whether something waits to be read on `fd` (on a listener: to be
// accepted), never waiting: 1 when something does, 0 when nothing does, -1
// with errno.
int pollReadable(int fd);
void closeFd(int fd);
bool isOpenDescriptor(int fd);  // fcntl(F_GETFD) succeeds
void shutdownFd(int fd);        // both directions; result not looked at
void unlinkFile(const std::string& path);
// The directory `path` names an entry of: "." for a bare name, "/" for one
// at the root.
std::string parentDirectory(const std::string& path);
// Frees the name path for a bind: a file or link there is removed (a link
// is never followed), a directory removed or, when it is not empty, renamed
// aside within its directory (path + ".moved." + random digits, never onto
// anything there) and then emptied of what this process may remove. 0 when
// the name was free or a file went, 1 when a directory went, -1 with errno
// when the name could not be freed.
int clearName(const std::string& path);
// Removes what this process may of the entries clearName moved aside from
// `path` earlier (and anything else named like them) in path's directory;
// nothing else. Bounded per entry: a huge planted tree goes in parts.
void removeMovedAside(const std::string& path);
bool setBlocking(int fd, bool block);

// 1 when fd is ready for reading (or writing), 0 when the deadline passed.
int waitReady(int fd, bool forWrite, const Deadline& deadline);
ssize_t sendSome(int fd, const void* buffer, size_t size);
ssize_t recvSome(int fd, void* buffer, size_t size);

// One descriptor with a 4-byte int 1 as data.
ssize_t sendDescriptor(int socketFd, int fd);

// Whether all `count` fds can be passed on socketFd now: one sendmsg of no
// bytes carrying them, which the kernel checks as it checks a real pass but
// which puts nothing on a stream socket. 0, or -1 with errno (EBADF: one of
// them is not open).
int checkPassable(int socketFd, const int* fds, int count);

// Most descriptors one sendWithDescriptors passes.
constexpr int kMaxDescriptorsPerSend = 3;
// One sendmmsg that never waits: checkPassable's message for the fds, then
// `size` bytes as one message, then one descriptor message (as
// sendDescriptor's) per fd, so nothing goes out unless every fd can. Returns
// the messages sent whole after the check (0 when the bytes did not go),
// -1 with errno when the check failed (EBADF: an fd is not open) or, without
// fds, when nothing was sent; *firstSent gets the bytes of the first message
// after the check that went out (all `size` when the result is above 0 and
// the socket took them whole).
int sendWithDescriptors(int socketFd, const void* buffer, size_t size, const int* fds, int count, size_t* firstSent);

struct ReceivedDescriptor {
    int fd = -1;            // the descriptor, when one was carried
    int data = -1;          // the 4 data bytes
    size_t controlLen = 0;  // returned msg_controllen
    size_t cmsgLen = 0;
    int cmsgLevel = 0;
    int cmsgType = 0;
    bool valid() const;  // exactly one SCM_RIGHTS descriptor
};
// recvmsg of one descriptor message (close-on-exec). Returns the data bytes
// read (0: peer closed) or -1. A descriptor that arrived in a message that is
// not valid() is closed here, so nothing leaks.
ssize_t recvDescriptor(int socketFd, ReceivedDescriptor* out);

constexpr size_t kDescriptorControlLen = 20;  // CMSG_LEN(sizeof(int))

// Most descriptors one recvWithDescriptors takes; more in one message is
// foreign control data.
constexpr int kMaxDescriptorsPerReceive = 8;
// What came with the bytes of one recvWithDescriptors besides them.
enum class ControlData {
    Ok,  // nothing, or SCM_RIGHTS descriptors, all taken
    // The peer passed descriptors that this process could not take (it is at
    // its descriptor limit): the kernel dropped them. The bytes are whole.
    Lost,
    // Anything but SCM_RIGHTS, or more descriptors in one message than fit.
    Foreign,
};
// One recvmsg that never waits, for up to size bytes. Descriptors passed with
// them (close-on-exec) are appended to *descriptors in arrival order. Returns
// the bytes read (0: peer closed) or -1 with errno. Unless *control is Ok the
// descriptors that did arrive are closed, not appended.
ssize_t recvWithDescriptors(int socketFd, void* buffer, size_t size, std::vector<int>* descriptors,
                            ControlData* control);

// How many more descriptors this process may open now (its soft limit less
// those open); -1 when that cannot be told (no limit, no /proc). *limit gets
// the soft limit when it is not null.
long freeDescriptors(long* limit);

}  // namespace sys
}  // namespace IPC
