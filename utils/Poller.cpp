#include "utils/Poller.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iostream>

#include "utils/ConnectionBase.h"
#include "utils/IpcReport.h"
#include "utils/platform/linux/PollerLinux.h"

namespace IPC {

namespace {
std::mutex g_sigpipeMutex;
bool g_sigpipeBlocked = false;  // guarded by g_sigpipeMutex

// Once per process; retried by the next wait when it failed.
void blockSigpipeOnce() {
    std::lock_guard<std::mutex> lock(g_sigpipeMutex);
    if (g_sigpipeBlocked)
        return;
    int s = sys::blockSigpipeForThread();
    if (s != 0)
        IPC_REPORT("pthread_sigmask failed, s=" << s);
    g_sigpipeBlocked = true;
}
}  // namespace

Poller::Poller() {
    m_epollFd = sys::epollCreate();
    if (m_epollFd < 0)
        IPC_REPORT("CR_ASSERT(" << "m_epollFd >= 0" << ") failed. " << "Poll ctor: epoll_create failed.");
}

Poller::~Poller() {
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
            if (std::find(connections.begin(), connections.end(), connection) == connections.end())
                connections.push_back(connection);
        }
        m_pendingClose.clear();
    }
    for (ConnectionBase* connection : connections) {
        remove(connection);
        delete connection;
    }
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
    if (!known && sys::epollAdd(m_epollFd, fd) != 0)
        IPC_REPORT("add() epoll_ctl failed.");
    vexa::MutexLock lock(m_mapMutex);
    m_descriptors[fd] = connection;
}

void Poller::remove(ConnectionBase* connection) {
    IPC_REPORT_IF_NULL(connection);
    int fd = connection->nativeHandle();
    if (fd == -1)
        return;
    sys::epollRemove(m_epollFd, fd);
    vexa::MutexLock lock(m_mapMutex);
    m_descriptors.erase(fd);
}

void Poller::queueClose(ConnectionBase* connection) {
    vexa::MutexLock lock(m_pendingMutex);
    if (std::find(m_pendingClose.begin(), m_pendingClose.end(), connection) == m_pendingClose.end())
        m_pendingClose.push_back(connection);
}

// A connection still pinned by another thread is shut down, so that thread's
// read or write ends at once, and deleted by a later wait.
void Poller::deletePendingConnections() {
    if (!m_pendingMutex.try_lock())
        return;
    std::vector<ConnectionBase*> kept;
    for (ConnectionBase* connection : m_pendingClose) {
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

bool Poller::waitOnce(PollEvent* event, int timeoutMs) {
    PollEvent* pevt = event;
    IPC_ASSERT(pevt);
    deletePendingConnections();
    event->flags = 0;
    event->connection = nullptr;
    blockSigpipeOnce();

    int fd = -1;
    unsigned long events = 0;
    int rc = sys::epollWaitOne(m_epollFd, timeoutMs, &fd, &events);
    if (rc < 0) {
        if (errno == EINTR)
            return false;
        IPC_REPORT("epoll_wait() error.");
    }
    if (rc != 1)
        return false;

    ConnectionBase* connection;
    {
        vexa::MutexLock lock(m_mapMutex);
        auto it = m_descriptors.find(fd);
        if (it == m_descriptors.end() || it->second == nullptr)
            return false;
        connection = it->second;
    }
    connection->notify(0, 0, events, event);
    return event->flags != 0;
}

bool Poller::wait(PollEvent* event, int timeoutMs) {
    try {
        return waitOnce(event, timeoutMs);
    } catch (const std::exception& e) {
        std::cerr << std::endl << "Exception in " << "wait" << ": " << e.what() << std::endl;
    } catch (...) {
        std::cerr << std::endl << "Exception in " << "wait" << ": " << "Unknown" << std::endl;
    }
    return false;
}

}  // namespace IPC
