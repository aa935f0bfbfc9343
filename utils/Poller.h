// epoll loop over connections.
//
// Ownership: connections accepted on a listening connection are created with
// new by the owner and owned from then on by the poller, which deletes them
// once ConnectionBase::close(id) queued them and no pin is left (the close
// wakes a waiting poller, so this happens at once, not at the next time-out),
// or in its destructor. The owner's own listening or connected connection
// must be closed by the owner before the poller is destroyed.
//
// Threads: wait() runs on one thread per poller (the owner's listen thread);
// deletions happen there. add/remove/queueClose/wake are safe from any thread.
#pragma once

#include <map>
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
    // Most events one wait hands out.
    static constexpr int kMaxEventsPerWait = 64;

    // Throws when the epoll or wake-up descriptor cannot be made.
    Poller();
    // Deletes every connection still registered or queued, then closes its
    // descriptors.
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
    // For a registered connection: with `readable` false only its hang-ups
    // are reported from now on (its owner does not want to read it yet),
    // with true its readable events again. false when epoll refused. Never
    // throws.
    bool watchReadable(ConnectionBase* connection, bool readable);

    // One poll step: deletes connections queued for closing (when the pending
    // lock is free), waits up to timeoutMs for events, and replaces *events
    // with up to kMaxEventsPerWait of them, each with at least one flag and a
    // distinct connection. Returns their number: 0 on time-out, on a signal,
    // when only a wake-up came, or on an error (written to standard error).
    // Never throws.
    //
    // The connections in *events stay alive until the next wait on this
    // thread. Handling one event may block or close another connection of the
    // same batch; its event is still in the list, so callers that block
    // connections check that before acting on a later event.
    int wait(std::vector<PollEvent>* events, int timeoutMs);
    // The same for at most one event: true when event now carries a flag.
    bool wait(PollEvent* event, int timeoutMs);

    // Queues connection for deletion (once) and wakes the poller. Any thread.
    void queueClose(ConnectionBase* connection) EXCLUDES(m_pendingMutex);
    // Makes a wait in progress (or the next one) return at once and delete
    // what is queued. Never blocks, never throws. Any thread.
    void wake();

private:
    void deletePendingConnections() EXCLUDES(m_pendingMutex);
    int waitOnce(std::vector<PollEvent>* events, int maxEvents, int timeoutMs);
    ConnectionBase* lookup(int fd) EXCLUDES(m_mapMutex);

    vexa::Mutex m_mapMutex;
    std::map<int, ConnectionBase*> m_descriptors GUARDED_BY(m_mapMutex);

    vexa::Mutex m_pendingMutex;
    std::vector<ConnectionBase*> m_pendingClose GUARDED_BY(m_pendingMutex);

    // Constant after construction.
    int m_epollFd = -1;
    int m_wakeFd = -1;  // eventfd in the epoll set; never in m_descriptors
};

}  // namespace IPC
