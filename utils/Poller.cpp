/*
 * Runs one epoll set over connection descriptors plus a wake-up descriptor, and maps each ready
 * descriptor back to its ConnectionBase. add, remove and watchReadable change the epoll set and
 * the map under m_mapMutex, while queueClose lists connections under m_pendingMutex and signals
 * the wake-up descriptor. Each wait first deletes what is queued and then waits. It drains a
 * wake-up and deletes again, then turns the remaining events into PollEvents through
 * ConnectionBase::notify. Exceptions in a wait are caught and written to standard error, so it
 * returns 0 or false instead.
 */
#include "utils/Poller.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iostream>

#include "utils/ConnectionBase.h"
#include "utils/IpcReport.h"
#include "utils/platform/linux/PollerLinux.h"
#include "utils/platform/linux/SocketLinux.h"

namespace IPC {

namespace {
vexa::Mutex g_sigpipeMutex;
// Set under g_sigpipeMutex; read without it by every wait once set.
std::atomic<bool> g_sigpipeBlocked{false};

// Once per process; retried by the next wait when it failed.
void blockSigpipeOnce() {
    // Fast path: the acquire load pairs with the release store below, so once one wait has done
    // the setup, later waits skip the lock.
    if (g_sigpipeBlocked.load(std::memory_order_acquire))
        return;
    vexa::MutexLock lock(g_sigpipeMutex);
    // Checked again under the lock, so two first waits racing here call blockSigpipeForThread only
    // once between them.
    if (g_sigpipeBlocked.load(std::memory_order_relaxed))
        return;
    int s = sys::blockSigpipeForThread();
    if (s != 0)
        IPC_REPORT("pthread_sigmask failed, s=" << s);
    g_sigpipeBlocked.store(true, std::memory_order_release);
}

// wait never throws: a failure is written to standard error.
template <typename Result, typename Step>
Result guarded(Result failed, Step step) {
    // Returns step's own result, or `failed` after any exception, which is reported here rather
    // than passed on.
    try {
        return step();
    } catch (const std::exception& e) {
        std::cerr << std::endl
                  << "Exception in "
                  << "wait"
                  << ": " << e.what() << std::endl;
    } catch (...) {
        std::cerr << std::endl
                  << "Exception in "
                  << "wait"
                  << ": "
                  << "Unknown" << std::endl;
    }
    return failed;
}
}  // namespace

Poller::Poller() {
    m_epollFd = sys::epollCreate();
    if (m_epollFd < 0)
        IPC_REPORT("CR_ASSERT("
                   << "m_epollFd >= 0"
                   << ") failed. "
                   << "Poll ctor: epoll_create failed.");
    m_wakeFd = sys::wakeFdCreate();
    if (m_wakeFd < 0 || sys::epollAdd(m_epollFd, m_wakeFd) != 0) {
        // errno is copied before the descriptors are closed, since those closes may change it
        // before the report reads it.
        int error = errno;
        // Only a wake-up descriptor that was made is closed; -1 means wakeFdCreate itself failed.
        if (m_wakeFd >= 0)
            sys::closeFd(m_wakeFd);
        sys::closeEpoll(m_epollFd);
        IPC_REPORT_ERRNO(error, "Poll ctor: wake-up descriptor failed.");
    }
}

Poller::~Poller() {
    // Collected under the lock and deleted after it is released, because remove takes m_mapMutex
    // itself.
    std::vector<ConnectionBase*> connections;
    {
        vexa::MutexLock lock(m_mapMutex);
        for (auto& entry : m_descriptors) {
            if (entry.second != nullptr)
                connections.push_back(entry.second);
        }
    }
    {
        // Queued connections whose socket is already closed are no longer
        // in the map; they are still ours to delete.
        vexa::MutexLock lock(m_pendingMutex);
        for (ConnectionBase* connection : m_pendingClose) {
            // A connection that is both mapped and queued is listed once, so it is deleted once.
            if (std::find(connections.begin(), connections.end(), connection) == connections.end())
                connections.push_back(connection);
        }
        m_pendingClose.clear();
    }
    for (ConnectionBase* connection : connections) {
        remove(connection);
        delete connection;
    }
    sys::closeFd(m_wakeFd);
    sys::closeEpoll(m_epollFd);
}

void Poller::add(ConnectionBase* connection) {
    IPC_REPORT_IF_NULL(connection);
    int fd = connection->nativeHandle();
    if (fd == -1)
        return;
    connection->setPoller(this);
    bool known;
    {
        vexa::MutexLock lock(m_mapMutex);
        auto it = m_descriptors.find(fd);
        known = it != m_descriptors.end() && it->second != nullptr;
    }
    // A descriptor already mapped to a connection is already in the epoll set, so only its map
    // entry is replaced; epoll would refuse a second add. No lock is held across the epoll call.
    if (!known && sys::epollAdd(m_epollFd, fd) != 0)
        IPC_REPORT("add() epoll_ctl failed.");
    vexa::MutexLock lock(m_mapMutex);
    m_descriptors[fd] = connection;
}

bool Poller::watchReadable(ConnectionBase* connection, bool readable) {
    // A null or descriptor-less connection gives false without touching epoll.
    int fd = connection == nullptr ? -1 : connection->nativeHandle();
    return fd != -1 && sys::epollWatch(m_epollFd, fd, readable) == 0;
}

void Poller::remove(ConnectionBase* connection) {
    IPC_REPORT_IF_NULL(connection);
    int fd = connection->nativeHandle();
    if (fd == -1)
        return;
    // Taken out of the epoll set first, so no later wait reports it; the map entry goes next,
    // under the lock.
    sys::epollRemove(m_epollFd, fd);
    vexa::MutexLock lock(m_mapMutex);
    m_descriptors.erase(fd);
}

void Poller::queueClose(ConnectionBase* connection) {
    {
        vexa::MutexLock lock(m_pendingMutex);
        // A second queueClose of the same connection adds nothing, so it cannot be deleted twice.
        if (std::find(m_pendingClose.begin(), m_pendingClose.end(), connection) == m_pendingClose.end())
            m_pendingClose.push_back(connection);
    }
    // Signalled after the lock is released, so the poller thread can take the lock at once.
    wake();
}

void Poller::wake() {
    sys::wakeFdSignal(m_wakeFd);
}

// A connection still pinned by another thread is shut down, so that thread's
// read or write ends at once; dropping the last pin wakes this poller again.
void Poller::deletePendingConnections() {
    if (!m_pendingMutex.try_lock())
        return;  // a closer is queuing; its wake-up brings us back
    std::vector<ConnectionBase*> kept;
    for (ConnectionBase* connection : m_pendingClose) {
        // Deleted only when no thread pins it any more; otherwise its I/O is shut down and it
        // stays queued for a later pass.
        if (ConnectionBase::tryRetire(connection)) {
            delete connection;
        } else {
            connection->shutdownIO();
            kept.push_back(connection);
        }
    }
    m_pendingClose.swap(kept);
    m_pendingMutex.unlock();
}

ConnectionBase* Poller::lookup(int fd) {
    vexa::MutexLock lock(m_mapMutex);
    auto it = m_descriptors.find(fd);
    // Null for a descriptor no longer mapped, such as one removed after epoll reported it;
    // waitOnce skips that event.
    return it == m_descriptors.end() ? nullptr : it->second;
}

int Poller::waitOnce(std::vector<PollEvent>* events, int maxEvents, int timeoutMs) {
    events->clear();
    deletePendingConnections();
    blockSigpipeOnce();

    // Sized for the largest batch, so maxEvents must not exceed kMaxEventsPerWait.
    sys::EpollEvent raw[kMaxEventsPerWait];
    int rc = sys::epollWait(m_epollFd, timeoutMs, raw, maxEvents);
    if (rc < 0) {
        // A signal interrupting the wait is not an error: the wait reports no events.
        if (errno == EINTR)
            return 0;
        IPC_REPORT("epoll_wait() error.");
    }
    // Deletions first: the events below are looked up afterwards, so none of
    // them can name a connection deleted here.
    for (int i = 0; i < rc; ++i) {
        if (raw[i].fd == m_wakeFd) {
            sys::wakeFdDrain(m_wakeFd);
            deletePendingConnections();
        }
    }
    for (int i = 0; i < rc; ++i) {
        if (raw[i].fd == m_wakeFd)
            continue;
        ConnectionBase* connection = lookup(raw[i].fd);
        if (connection == nullptr)
            continue;
        PollEvent event;
        // notify turns the raw epoll bits into PollEvent flags; an event left with no flag is not
        // handed out.
        connection->notify(0, 0, raw[i].events, &event);
        if (event.flags != 0)
            events->push_back(event);
    }
    return static_cast<int>(events->size());
}

int Poller::wait(std::vector<PollEvent>* events, int timeoutMs) {
    return guarded(0, [&] {
        // A null events pointer is reported inside guarded, so this case also ends in 0.
        IPC_REPORT_IF_NULL(events);
        return waitOnce(events, kMaxEventsPerWait, timeoutMs);
    });
}

bool Poller::wait(PollEvent* event, int timeoutMs) {
    return guarded(false, [&] {
        PollEvent* pevt = event;
        IPC_ASSERT(pevt);
        *event = PollEvent();
        // Kept per thread: a receiver loop allocates nothing per wake-up.
        thread_local std::vector<PollEvent> events;
        // With maxEvents 1, epoll hands out at most one raw event, so front is the only entry.
        if (waitOnce(&events, 1, timeoutMs) == 0)
            return false;
        *event = events.front();
        return true;
    });
}

}  // namespace IPC
