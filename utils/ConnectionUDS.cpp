/*
 * Implements a Unix-domain stream connection: it creates, binds, listens on, accepts and connects
 * sockets, moves bytes and passed descriptors under per-call deadlines, and tears the socket down.
 * Each read or write borrows the descriptor through FdUse, which counts users under m_ioMutex via
 * beginUse and endUse. closeLocked sets m_closing, shuts the socket down to wake those users and
 * waits on m_ioIdle until the count reaches zero. Only then does it close the number and unlink
 * the bound file. Poller callbacks turn epoll events into POLL_READABLE or POLL_HANGUP flags
 * unless the connection is empty or blocked.
 */
#include "utils/ConnectionUDS.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <sys/epoll.h>

#include "utils/FileHelper.h"
#include "utils/IpcReport.h"
#include "utils/Poller.h"
#include "utils/platform/linux/SocketLinux.h"
#include "utils/StringHelper.h"

namespace IPC {

namespace {

// Wall-clock milliseconds since start, as a fraction; a start taken 1.5 ms earlier gives 1.5. Used
// only in the descriptor-read reports.
double millisecondsSince(std::chrono::system_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now() - start).count();
}

// Thrown directly, not reported: the caller sees the attribute's errno.
[[noreturn]] void throwAttributeError(int fd, int error) {
    // The message carries the descriptor, the numeric errno and its strerror text.
    throw std::runtime_error(StringHelper::format("failed to change attribute to file descriptor '%d', errno=%d (%s)",
                                                  fd, error, std::strerror(error)));
}

}  // namespace

// Holds the descriptor for one read or write, so that close() neither
// releases it (the number could be reused under us) nor returns while the
// call still runs; close() shuts the socket down first to end such calls.
class ConnectionUDS::FdUse {
public:
    // beginUse returns -1 without counting a user when close has begun or there is no descriptor.
    explicit FdUse(ConnectionUDS* connection) : m_connection(connection), m_fd(connection->beginUse()) {}
    ~FdUse() {
        // Only a non-negative result incremented m_ioUsers, so only that case may decrement it.
        if (m_fd >= 0)
            m_connection->endUse();
    }
    // A copy would run endUse twice for one beginUse and let the count drop below the real number
    // of users.
    FdUse(const FdUse&) = delete;
    FdUse& operator=(const FdUse&) = delete;
    int fd() const { return m_fd; }

private:
    ConnectionUDS* m_connection;
    int m_fd;
};

ConnectionUDS::ConnectionUDS(Poller* poller) : ConnectionBase(poller) {}

ConnectionUDS::~ConnectionUDS() {
    retireAndWaitForPins();
    ConnectionUDS::close();
    // The spare taken by reserveSpareDescriptor is released after the socket itself.
    if (m_spareFd >= 0)
        sys::closeFd(m_spareFd);
}

// ---- descriptor use -------------------------------------------------------

#define IPC_USE_FD(name) FdUse name(this)

int ConnectionUDS::beginUse() {
    vexa::MutexLock lock(m_ioMutex);
    int fd = m_fd.load();
    // A descriptor of 0 or less counts as absent. Once m_closing is set no new user is admitted,
    // so the count a close waits on can only fall.
    if (m_closing || fd <= 0)
        return -1;
    ++m_ioUsers;
    return fd;
}

void ConnectionUDS::endUse() {
    vexa::MutexLock lock(m_ioMutex);
    // Only a close waits for the last user, and it says so first.
    if (--m_ioUsers == 0 && m_closing)
        m_ioIdle.notify_all();
}

void ConnectionUDS::shutdownIO() {
    // The mutex orders this with beginUse and with closeLocked's final store of -1. shutdown,
    // unlike close, keeps the number taken, so users fail instead of using a reused descriptor.
    vexa::MutexLock lock(m_ioMutex);
    int fd = m_fd.load();
    if (fd >= 0)
        sys::shutdownFd(fd);
}

// ---- data -----------------------------------------------------------------

void ConnectionUDS::read(void* buffer, int size, int* count) {
    IPC_USE_FD(use);
    if (use.fd() <= 0 || buffer == nullptr || size <= 0)
        IPC_REPORT("read got invalid argument. m_fd=" << m_fd.load() << " buffer=" << buffer << " bufferSize=" << size);
    char* position = static_cast<char*>(buffer);
    int left = size;
    sys::Deadline deadline = sys::Deadline::after(getReceiveTimeout());
    // With count non-null this is a partial read: it returns after the first chunk, at end of
    // stream or at the first would-block. With count null it loops until all size bytes arrive.
    for (;;) {
        ssize_t n = sys::recvSome(use.fd(), position, static_cast<size_t>(left));
        if (n > 0) {
            position += n;
            left -= static_cast<int>(n);
            // For size 100 and a first recv of 40: with count it stops and *count becomes 40.
            // Without count, left becomes 60 and the deadline restarts.
            if (count != nullptr || left == 0)
                break;
            deadline = sys::Deadline::after(getReceiveTimeout());  // a stall, not a slow peer, fails
            continue;
        }
        if (n == 0) {
            // In partial mode a closed peer is not an error; the bytes read so far are returned,
            // possibly 0.
            if (count != nullptr)
                break;
            // The peer closed: no system error, whatever errno still holds.
            errno = 0;
            IPC_REPORT_ERRNO(
                0, "read socket(idx=" << getId() << ") failed, user=" << getUserName() << " leftBytes=" << left);
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            IPC_REPORT("read socket(idx=" << getId() << ") failed, user=" << getUserName());
        // In partial mode an empty socket ends the call rather than waiting.
        if (count != nullptr)
            break;
        // false asks for readability. 0 means the deadline passed and is reported as ETIMEDOUT;
        // below 0 is a wait error.
        int ready = sys::waitReady(use.fd(), false, deadline);
        if (ready == 0)
            IPC_REPORT_ERRNO(ETIMEDOUT, "read socket(idx=" << getId() << ") failed, user=" << getUserName()
                                                           << " timed out, leftBytes=" << left);
        if (ready < 0)
            IPC_REPORT("read socket(idx=" << getId() << ") failed, user=" << getUserName());
    }
    if (count != nullptr)
        *count = size - left;
}

void ConnectionUDS::write(const void* buffer, int size) {
    IPC_USE_FD(use);
    if (use.fd() <= 0 || buffer == nullptr || size <= 0)
        IPC_REPORT("invalid argument: m_fd=" << m_fd.load() << " buffer=" << buffer << " bufferSize=" << size);
    const char* position = static_cast<const char*>(buffer);
    int left = size;
    sys::Deadline deadline = sys::Deadline::after(getSendTimeout());
    while (left > 0) {
        ssize_t n = sys::sendSome(use.fd(), position, static_cast<size_t>(left));
        if (n >= 0) {
            position += n;
            left -= static_cast<int>(n);
            // Only progress restarts the deadline; a zero-byte send leaves it as it was.
            if (n > 0)
                deadline = sys::Deadline::after(getSendTimeout());  // a stall, not a slow peer, fails
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            IPC_REPORT("write socket(idx=" << getId() << ") failed, user=" << getUserName());
        // true asks for writability, up to the same deadline.
        int ready = sys::waitReady(use.fd(), true, deadline);
        if (ready == 0)
            IPC_REPORT_ERRNO(ETIMEDOUT, "write socket(idx=" << getId() << ") failed, user=" << getUserName()
                                                            << " timed out, leftBytes=" << left);
        if (ready < 0)
            IPC_REPORT("write socket(idx=" << getId() << ") failed, user=" << getUserName());
    }
}

// Makes one send attempt, retried only on EINTR. It returns the bytes taken, 0 when the socket is
// full, and -1 on an error or invalid arguments.
int ConnectionUDS::writeSome(const void* buffer, int size) {
    IPC_USE_FD(use);
    if (use.fd() <= 0 || buffer == nullptr || size <= 0)
        return -1;
    for (;;) {
        ssize_t n = sys::sendSome(use.fd(), buffer, static_cast<size_t>(size));
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

namespace {

// Which of `fds` is not open, for the report; the first when all look open
// again (one was closed and its number reused meanwhile).
int firstClosed(const int* fds, int count) {
    for (int i = 0; i < count; ++i) {
        if (!sys::isOpenDescriptor(fds[i]))
            return fds[i];
    }
    // fds[0] stands in when every descriptor looks open again.
    return fds[0];
}

}  // namespace

void ConnectionUDS::writeWithDescriptors(const void* buffer, int size, const int* fds, int count) {
    // The kernel queues a message this small as one piece, taken whole or not
    // at all, so a later message can never follow part of the frame.
    constexpr int kWholeFrameBytes = 2048;
    // An empty or oversized descriptor list goes to the base class's plain path.
    if (count <= 0 || count > sys::kMaxDescriptorsPerSend) {
        ConnectionBase::writeWithDescriptors(buffer, size, fds, count);
        return;
    }
    // A descriptor found closed after the frame went out would leave the
    // stream out of step: each send checks them all before any byte leaves.
    int sent = -1;
    // firstSent gets the number of frame bytes the first message carried. sent counts the messages
    // sent: the frame, then one per descriptor.
    size_t firstSent = 0;
    {
        IPC_USE_FD(use);
        if (use.fd() > 0) {
            // Only a non-empty frame of at most kWholeFrameBytes goes out with its descriptors in
            // one call. Otherwise the descriptors are only checked, and sent becomes 0 so the base
            // path sends everything.
            const bool whole = buffer != nullptr && size > 0 && size <= kWholeFrameBytes;
            sent = whole ? sys::sendWithDescriptors(use.fd(), buffer, static_cast<size_t>(size), fds, count, &firstSent)
                         : sys::checkPassable(use.fd(), fds, count);
            // EBADF means a listed descriptor is not open. The exception names it before any frame
            // byte has left.
            if (sent < 0 && errno == EBADF)
                throw DescriptorNotOpen(firstClosed(fds, count));
            if (!whole)
                sent = 0;
        }
    }
    if (sent <= 0) {
        // Nothing went out (a full socket, an error): the plain calls wait or
        // report as they do.
        ConnectionBase::writeWithDescriptors(buffer, size, fds, count);
        return;
    }
    // If the frame went out partly and descriptors already followed it, the receiver would see
    // them inside the frame. So the stream is shut down and EPROTO reported. With sent 1, only the
    // rest of the frame follows: size 1000 and firstSent 600 leave 400 bytes for write.
    if (firstSent < static_cast<size_t>(size)) {
        if (sent > 1) {
            shutdownIO();
            IPC_REPORT_ERRNO(EPROTO, "write socket(idx=" << getId() << ") failed, user=" << getUserName()
                                                         << " descriptors passed after a partial frame");
        }
        write(static_cast<const char*>(buffer) + firstSent, size - static_cast<int>(firstSent));
    }
    // sent - 1 descriptors already went with the frame. For count 3 and sent 2, fds[0] went, and
    // fds[1] and fds[2] follow one by one.
    for (int i = sent - 1; i < count; ++i)
        write(fds[i]);
}

ReceiveStatus ConnectionUDS::receiveSome(void* buffer, int size, int* count, std::vector<int>* descriptors) {
    *count = 0;
    IPC_USE_FD(use);
    if (use.fd() <= 0 || buffer == nullptr || size <= 0)
        return ReceiveStatus::Failed;
    sys::ControlData control = sys::ControlData::Ok;
    ssize_t n = sys::recvWithDescriptors(use.fd(), buffer, static_cast<size_t>(size), descriptors, &control);
    // A foreign control message wins over any bytes received.
    if (control == sys::ControlData::Foreign)
        return ReceiveStatus::BadControl;
    // Data arrived but its descriptors were dropped. The byte count is still returned so the
    // caller can account for the data.
    if (control == sys::ControlData::Lost && n > 0) {
        *count = static_cast<int>(n);
        return ReceiveStatus::DescriptorsLost;
    }
    if (n > 0) {
        *count = static_cast<int>(n);
        return ReceiveStatus::Data;
    }
    if (n == 0)
        return ReceiveStatus::PeerClosed;
    // EAGAIN or EWOULDBLOCK means nothing is queued yet; any other errno is a failure.
    return errno == EAGAIN || errno == EWOULDBLOCK ? ReceiveStatus::Empty : ReceiveStatus::Failed;
}

void ConnectionUDS::write(int fd) {
    IPC_USE_FD(use);
    // The local m_fd shadows the member and holds the borrowed descriptor for the whole call.
    int m_fd = use.fd();
    IPC_ASSERT(m_fd > 0);
    // One deadline covers the whole call; retries do not restart it.
    sys::Deadline deadline = sys::Deadline::after(getSendTimeout());
    for (;;) {
        if (sys::sendDescriptor(m_fd, fd) >= 0)
            return;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            int ready = sys::waitReady(m_fd, true, deadline);
            if (ready > 0)
                continue;
            // A timed-out wait is reported with errno ETIMEDOUT; a failed wait keeps the wait's
            // errno.
            if (ready == 0)
                errno = ETIMEDOUT;
        }
        // A closed reading end gets its own report before the generic one.
        if (errno == EPIPE)
            IPC_REPORT("Error: Read-end of socket " << m_fd << " is closed" << std::endl);
        IPC_REPORT("Error: send fd(" << fd << ") through socket(" << m_fd << ") failed." << std::endl);
    }
}

void ConnectionUDS::read(int& fd) {
    IPC_USE_FD(use);
    int m_fd = use.fd();
    IPC_ASSERT(m_fd > 0);
    sys::Deadline deadline = sys::Deadline::after(getReceiveTimeout());
    for (;;) {
        // start is taken anew on each attempt, so spentTime covers only the last attempt, not the
        // whole call.
        auto start = std::chrono::system_clock::now();
        sys::ReceivedDescriptor received;
        ssize_t n = sys::recvDescriptor(m_fd, &received);
        if (n == 0) {
            errno = 0;
            IPC_REPORT_ERRNO(0, "The peer has performed an orderly shutdown. socketFd="
                                    << m_fd << " spentTime=" << millisecondsSince(start) << "ms");
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                int ready = sys::waitReady(m_fd, false, deadline);
                if (ready > 0)
                    continue;
                if (ready == 0)
                    errno = ETIMEDOUT;
            }
            IPC_REPORT("Error: receive fd through socket(" << m_fd << ") failed. spentTime=" << millisecondsSince(start)
                                                           << "ms");
        }
        // A message arrived but held no usable descriptor. Its control-message fields are reported
        // to show why.
        if (received.valid()) {
            fd = received.fd;
            return;
        }
        IPC_REPORT("Error: could not get recv_fd from socket"
                   << " cmsg_len = " << received.cmsgLen << " cmsg_level = " << received.cmsgLevel
                   << " cmsg_type = " << received.cmsgType << " msg.msg_controllen = " << received.controlLen
                   << " num_fd = " << received.data << " CMSG_LEN(sizeof(int)) = " << sys::kDescriptorControlLen);
    }
}

// ---- set-up ---------------------------------------------------------------

void ConnectionUDS::requireEmpty(const char* text) {
    // A stored descriptor also fails this check, even when the state is still empty after
    // create().
    if (m_state.load() != STATE_EMPTY || m_fd.load() >= 0)
        IPC_REPORT(text);
}

void ConnectionUDS::create(const std::string& path, AccessAttribute attribute) {
    requireEmpty("state is not EMPTY when create()");
    int fd = sys::createSocket();
    if (fd < 0)
        IPC_REPORT("ipc_connection_linux_UDS : socket() failed.");
    // The descriptor is stored before binding, so close() releases it even when binding is
    // reported as a failure.
    m_fd.store(fd);
    // An empty path takes the default name. The name is truncated to fit a socket address, and any
    // file already there is removed.
    std::string name = sys::truncateSocketName(path.empty() ? sys::defaultSocketName() : path);
    sys::unlinkFile(name);
    int attributeErrno = 0;
    sys::FileIdentity bound;
    // bindPrepared calls the lambda with a private path to set group and mode before the socket
    // appears under name. errno is saved at once, before later calls can change it.
    sys::BindResult result = sys::bindPrepared(
        fd, name,
        [&](const std::string& privatePath) {
            bool ok = FileHelper::updateAccessAttribute(privatePath.c_str(), std::get<0>(attribute),
                                                        std::get<1>(attribute), std::get<2>(attribute));
            attributeErrno = errno;
            return ok;
        },
        &bound);
    if (result == sys::BIND_FAILED)
        IPC_REPORT("ipc_connection_linux_UDS : bind() failed.");
    if (result == sys::BIND_PREPARE_FAILED)
        throwAttributeError(fd, attributeErrno);
    // The bound device and inode are recorded for holdsSocketFile.
    vexa::MutexLock lock(m_lock);
    m_path = name;
    m_boundDevice = bound.device;
    m_boundInode = bound.inode;
}

bool ConnectionUDS::holdsSocketFile() {
    vexa::MutexLock lock(m_lock);
    sys::FileIdentity now;
    // False for an empty path, a missing file, or a file whose device or inode differs from the
    // one bound.
    return !m_path.empty() && sys::identityOf(m_path, &now) && now.device == m_boundDevice && now.inode == m_boundInode;
}

int ConnectionUDS::clearSocketName(const std::string& path) {
    return sys::clearName(path);
}

void ConnectionUDS::releaseSocketFile() {
    vexa::MutexLock lock(m_lock);
    // With m_path empty, closeLocked no longer unlinks a name another listener now holds.
    m_path.clear();
}

void ConnectionUDS::setConnectionAccessAttribute(const std::string& path, AccessAttribute attribute) {
    if (!FileHelper::updateAccessAttribute(path.c_str(), std::get<0>(attribute), std::get<1>(attribute),
                                           std::get<2>(attribute))) {
        throwAttributeError(m_fd.load(), errno);
    }
}

void ConnectionUDS::listen() {
    // The backlog is 5. The state becomes listening before the socket joins the poller.
    if (sys::listenOn(m_fd.load(), 5) < 0)
        IPC_REPORT("listen failed");
    m_state.store(STATE_LISTENING);
    registerWithPoller();
}

void ConnectionUDS::accept(ConnectionBase* listener) {
    requireEmpty("state is not EMPTY when connect()");
    if (listener == nullptr)
        IPC_REPORT("listener is null");
    auto* uds = dynamic_cast<ConnectionUDS*>(listener);
    if (uds == nullptr)
        IPC_REPORT("listener is not ipc_connection_linux_UDS");
    int fd = sys::acceptFrom(uds->nativeHandle());
    // A descriptor shortage gets its own exception, which the caller can answer with shedPending.
    if (fd < 0 && sys::isOutOfDescriptors(errno))
        throw OutOfDescriptors();
    if (fd < 0)
        IPC_REPORT("accept failed");
    m_fd.store(fd);
    m_state.store(STATE_CONNECTED);
    registerWithPoller();
}

bool ConnectionUDS::connect(const std::string& path) {
    requireEmpty("state is not EMPTY when connect()");
    int fd = sys::createSocket();
    if (fd < 0)
        IPC_REPORT("ipc_connection_linux_UDS : socket() failed.");
    m_fd.store(fd);
    // A refused connect releases the new socket and returns false instead of reporting.
    if (sys::connectTo(fd, path) != 0) {
        close();
        return false;
    }
    m_state.store(STATE_CONNECTED);
    try {
        registerWithPoller();
    } catch (...) {
        // A failed registration closes the socket before rethrowing, so no half-set-up connection
        // remains.
        close();
        throw;
    }
    return true;
}

void ConnectionUDS::registerWithPoller() {
    Poller* poller = getPoller();
    if (poller != nullptr)
        poller->add(this);
}

bool ConnectionUDS::set_block_mode(bool block) {
    return sys::setBlocking(m_fd.load(), block);
}

bool ConnectionUDS::refusePending(ConnectionBase* listener) {
    auto* uds = dynamic_cast<ConnectionUDS*>(listener);
    // Only a listening ConnectionUDS can have connections pending.
    if (uds == nullptr || uds->m_state.load() != STATE_LISTENING)
        return false;
    // Pinning the listener's descriptor makes a concurrent close wait until acceptPending returns.
    FdUse use(uds);
    if (use.fd() < 0)
        return false;
    int fd = sys::acceptPending(use.fd());
    if (fd < 0)
        return false;
    sys::closeFd(fd);
    return true;
}

bool ConnectionUDS::reserveSpareDescriptor() {
    // A spare is opened only when none is held, so repeated calls keep at most one.
    if (m_spareFd < 0)
        m_spareFd = sys::openSpareDescriptor();
    return m_spareFd >= 0;
}

bool ConnectionUDS::shedPending() {
    if (m_spareFd < 0)
        return false;
    // Closing the spare frees one slot for acceptPending. If reopening afterwards fails, m_spareFd
    // stays -1 and the next shed returns false.
    sys::closeFd(m_spareFd);
    m_spareFd = -1;
    bool shed = refusePending(this);
    reserveSpareDescriptor();
    return shed;
}

bool ConnectionUDS::hasPending() {
    if (m_state.load() != STATE_LISTENING)
        return false;
    FdUse use(this);
    // A readable listening socket means a connection is waiting to be accepted.
    return use.fd() >= 0 && sys::pollReadable(use.fd()) > 0;
}

long ConnectionUDS::freeDescriptors(long* limit) {
    return sys::freeDescriptors(limit);
}

bool ConnectionUDS::isValidDescriptor(int fd) {
    return sys::isOpenDescriptor(fd);
}

void ConnectionUDS::closeDescriptor(int fd) {
    if (fd >= 0)
        sys::closeFd(fd);
}

// ---- tear-down ------------------------------------------------------------

void ConnectionUDS::close() {
    vexa::MutexLock lock(m_lock);
    // closeLocked needs m_lock, which also guards m_path.
    closeLocked();
}

void ConnectionUDS::closeLocked() {
    int fd = m_fd.load();
    // Without a descriptor, close only resets the state, so repeated calls do nothing more.
    if (fd < 0) {
        m_state.store(STATE_EMPTY);
        return;
    }
    {
        vexa::UniqueLock ioLock(m_ioMutex);
        // From here beginUse refuses new users. Shutdown runs only when users exist to wake, and
        // the loop waits again after spurious wake-ups.
        m_closing = true;
        if (m_ioUsers > 0)
            sys::shutdownFd(fd);  // ends their waits; see retireAndWaitForPins
        while (m_ioUsers > 0)
            m_ioIdle.wait(ioLock);
    }
    Poller* poller = getPoller();
    // The poller drops the connection before the number is closed and can be reused.
    if (poller != nullptr)
        poller->remove(this);
    sys::closeFd(fd);
    // The file is unlinked only while m_path is set: after create() and before releaseSocketFile.
    if (!m_path.empty())
        sys::unlinkFile(m_path);
    {
        vexa::MutexLock ioLock(m_ioMutex);
        // -1 and the cleared flag are stored together under m_ioMutex, so beginUse sees either
        // closing or no descriptor, never a closed number.
        m_fd.store(-1);
        m_closing = false;
    }
    m_path.clear();
    m_state.store(STATE_EMPTY);
}

// ---- poller ---------------------------------------------------------------

void ConnectionUDS::blockPoller() {
    // While set, notify ignores every event for this connection.
    m_blocked.store(true);
}

void ConnectionUDS::unblockPoller() {
    m_blocked.store(false);
}

bool ConnectionUDS::queueCloseOnPoller() {
    Poller* poller = getPoller();
    if (poller == nullptr)
        return false;
    // Returns false without a poller, telling the caller nothing was queued.
    poller->queueClose(this);
    return true;
}

void ConnectionUDS::wakePoller() {
    if (Poller* poller = getPoller())
        poller->wake();
}

void ConnectionUDS::notify(int, int, unsigned long events, PollEvent* event) {
    if (m_state.load() == STATE_EMPTY || m_blocked.load())
        return;
    // Readability and hang-up are checked separately, so one event can carry both flags.
    if (events & EPOLLIN) {
        event->flags |= POLL_READABLE;
        event->connection = this;
    }
    if (events & (EPOLLHUP | EPOLLRDHUP)) {
        event->flags |= POLL_HANGUP;
        event->connection = this;
    }
}

}  // namespace IPC

#undef IPC_USE_FD
