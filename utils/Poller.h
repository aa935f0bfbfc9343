// epoll loop over connections, reporting at most one event per wait.
//
// Ownership: connections accepted on a listening connection are created with
// new by the owner and owned from then on by the poller, which deletes them at
// its first wait after ConnectionBase::close(id) queued them (and no pin is
// left), or in its destructor. The owner's own listening or connected
// connection must be closed by the owner before the poller is destroyed.
//
// Threads: wait() runs on one thread per poller (the owner's listen thread);
// deletions happen there. add/remove/queueClose are safe from any thread.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "utils/ThreadAnnotations.h"

namespace IPC {

class ConnectionBase;

enum PollFlag : unsigned {
    POLL_READABLE = 0x1,  // data waiting, or a pending connection on a listener
    POLL_HANGUP = 0x2,    // the peer closed its end or the socket hung up
};

struct PollEvent {
    unsigned flags = 0;
    ConnectionBase* connection = nullptr;  // valid on the poller's thread only
};

class Poller {
public:
    // Throws when the epoll descriptor cannot be made.
    Poller();
    // Deletes every connection still registered, then closes the epoll fd.
    ~Poller();

    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    int nativeHandle() const { return m_epollFd; }

    // Registers connection's descriptor for readable and hang-up events and
    // makes this its poller. No-op for a connection without descriptor.
    // Throws when epoll refuses. Called by listen, accept and connect.
    void add(ConnectionBase* connection);
    // Unregisters it. Called by ConnectionUDS::close.
    void remove(ConnectionBase* connection);

    // One poll step: first deletes connections queued for closing (when the
    // pending lock is free), then waits up to timeoutMs for one event. Returns
    // true when event now carries a flag; false on time-out, signal, an event
    // without flags, or an error (written to standard error). Never throws.
    bool wait(PollEvent* event, int timeoutMs);

    // Queues connection for deletion by the next wait (once). Any thread.
    void queueClose(ConnectionBase* connection);

private:
    void deletePendingConnections();
    bool waitOnce(PollEvent* event, int timeoutMs);

    vexa::Mutex m_mapMutex;
    std::map<int, ConnectionBase*> m_descriptors GUARDED_BY(m_mapMutex);

    vexa::Mutex m_pendingMutex;
    std::vector<ConnectionBase*> m_pendingClose GUARDED_BY(m_pendingMutex);

    int m_epollFd = -1;  // constant after construction
};

}  // namespace IPC
