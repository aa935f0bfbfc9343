// A client's connection to the service: one sender thread, one receiver
// thread and an event pool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "api/src/ServiceListener.h"
#include "api/src/ServiceStopWatch.h"
#include "api/src/VexaEvent.h"
#include "api/src/VexaRequest.h"
#include "api/src/VexaResponse.h"
#include "protocol/src/ResponseReader.h"
#include "protocol/vexa_message.pb.h"
#include "utils/ConnectionUDS.h"
#include "utils/LockFileSharing.h"
#include "utils/Poller.h"
#include "utils/Semaphore.h"
#include "utils/ThreadAnnotations.h"
#include "utils/ThreadPool.h"

namespace vexa {

class Dispatcher2;
class GlobalMutex;

// The sent and wait-task-done lists. Vectors: they keep their room, so
// listing a request allocates nothing once warm, and a walk stays within a
// few cache lines.
using RequestList = std::vector<std::shared_ptr<VexaRequest>>;
using TaskList = std::vector<std::shared_ptr<VexaTask>>;

// Walk `list` from its front to the first request whose sequence number
// (task id) matches; return a copy of its pointer (empty when none) and erase
// the entry when `remove`. The caller holds the list's lock.
std::shared_ptr<VexaRequest> findRequestInListBySeqNo(unsigned long seq, RequestList& list, bool remove);
std::shared_ptr<VexaTask> findRequestInListByTaskId(unsigned long taskId, TaskList& list, bool remove);

// Where the service listens, the lock it holds while it serves, and the
// user it may run as besides root and this process's user
// (api_settings.service_user; "" for none). Tests name their own.
struct ServiceEndpoint {
    std::string socketPath = kServiceSocketPath;
    std::string serviceUser;
    // The listener is confirmed as the process holding this lock
    // (decideListener).
    std::string readyLockPath = kServiceReadyLockPath;
};

// Owned by one VexaClientImpl; constructed during its initialisation and
// destroyed with it. Connects to the service's socket and never reconnects.
// Before anything is sent it checks that the listener is the service
// (decideListener: the process holding the service's ready lock), that the
// socket path is a socket itself and that the socket and the peer belong
// to root, this process's user, the configured service user or a member of
// the installation's group (security_settings.user_group); one that fails
// the check is dropped with an "Error: " line and the dispatcher is dead from
// the start, so every request fails as "service unreachable". A service
// found stopped by a signal (state T) while an answer has been awaited for
// over 1.5 s ends the connection as a lost one, with an "Error: " line
// naming the process and its user.
//
// Lists (all of shared pointers, so a request lives while any list or waiter
// holds it):
//   to-send        requests accepted by sendRequest, oldest first
//   sent           requests written (or being written) awaiting a response
//   wait-task-done inference tasks awaiting their task-done message
// A request enters sent / wait-task-done before its first byte is written,
// so its answer always finds it.
//
// Threads:
//   application threads: sendRequest, the lookups, getWaitTaskDoneSize,
//                        isDispatcherAlive, updateMaxReceivedTaskId, verifyTask
//   sender thread:       writes requests in sendRequest order
//   application thread:  writes its own request instead, when it carries no
//                        graph bytes and nothing is queued or being written
//                        (order is kept; a thread hand-off is saved)
//   receiver thread:     polls every 100 ms, reads one message per readable
//                        event, delivers responses itself (onResponseReceived),
//                        delivers task-done messages of tasks without a
//                        callback itself and posts the others to the event
//                        pool
//   event pool "Dispatcher" (3 workers, bound maxCacheTaskNum + 5, at least
//                        5): delivers task-done messages and lost-connection
//                        notices, hence runs the application's completion
//                        callbacks
// When a send or receive fails, or the peer hangs up, the failing thread
// marks the dispatcher dead, closes the connection (so the other thread stops
// using it), wakes every waiter with an empty result (signalAllTasks) and
// ends; sendRequest then refuses. Messages that arrived before a hang-up are
// still read and delivered first. A request whose passed descriptors are not
// all open (closed behind the library) is refused with nothing written: it
// alone leaves the lists and gets an empty response, marked
// (VexaRequest::isDescriptorClosed), and the connection carries on.
//
// Task completion: a task gets exactly one notice, its task-done message or
// the lost-connection notice, whichever claims it first
// (VexaTask::claimDelivery). A task-done message claims its task on the
// receiver thread as it is read, so a connection lost right after it never
// overrides its result. Completion callbacks run only on the event pool; the
// task stays in the wait-task-done list until its callback has returned.
// Answered tasks still outstanding when the dispatcher is destroyed end with
// the lost-connection status (-100) and their callback, before the
// destructor returns.
//
// Locks, outermost first: senderMutex_ before waitTaskDoneMutex_; nothing
// takes senderMutex_ while holding waitTaskDoneMutex_. The sender takes a
// request's send lock (VexaRequest::waitToSend) inside senderMutex_ and holds
// it while writing; withdrawRequest takes it holding no list lock. Callbacks
// and waiter wake-ups run outside the list locks. No call blocks on the event
// pool while holding a list lock, and the lost-connection notices are queued
// without waiting for room.
class Dispatcher2 {
public:
    // Creates the event pool (bound maxCacheTaskNum + 5, and at least 5: a
    // value of 0 or below switches the task limit off, not the pool), the
    // poller and the connection, marks itself alive and calls init(). Does
    // not fail: an unreachable service is logged, and the first request then
    // fails and makes it dead.
    Dispatcher2(std::string& name, long maxCacheTaskNum, ServiceEndpoint endpoint = ServiceEndpoint());
    // Clears alive, sets the exit flag under senderMutex_ and wakes the
    // sender, closes the connection, wakes the receiver's poll (so a client
    // closes at once, not at its next poll time-out), waits for both threads (a thread that
    // already ended has posted its semaphore), releases the connection
    // before the poller, gives every answered task still outstanding its
    // lost-connection notice on the event pool, then stops the pool (running
    // what it holds: deliveries and callbacks, those notices included).
    // Finally every request still listed gets an empty response; nothing
    // calls back after it returns. It may run in a completion callback (on
    // an event-pool worker): the other workers run what is queued, and the
    // calling worker ends by itself once the callback returns, touching
    // nothing of the dispatcher. Never on the sender or receiver thread.
    ~Dispatcher2();
    // What the destructor does, so that an owner can stop the dispatcher
    // while it is still reachable: callbacks run by the shutdown may call
    // the owner, which then finds the dispatcher dead but not freed. Waits
    // for a write in progress on another thread before the connection goes.
    // Later calls (the destructor's) do nothing. The owner's thread only, as
    // for the destructor.
    void shutdown() EXCLUDES(senderMutex_, waitTaskDoneMutex_);

    Dispatcher2(const Dispatcher2&) = delete;
    Dispatcher2& operator=(const Dispatcher2&) = delete;

    // Connects and starts the threads; true. Constructor only.
    bool init();
    // Connects to a listener confirmed as the service (decideListener):
    // one of another process is left without a byte and tried again a
    // moment later, for up to 10 s; a path where nothing listens is tried
    // again at once for three counted attempts a second apart. Then the peer check. Whether the
    // connection is connected to the service; a refused listener marks the
    // dispatcher dead, with an "Error: " line saying why.
    bool connectToService();
    // True when another open file holds `lock` (a try fails); false when it
    // is free (let go at once) or not open.
    static bool isHeld(GlobalMutex& lock);

    // Queues the request for the sender thread and takes a shared pointer to
    // it; a small request with nothing ahead of it is written at once on the
    // calling thread (it may then block while the socket is full, at most
    // the send stall time). False, without queueing, when the dispatcher is
    // dead. A failed write marks the dispatcher dead; the request then gets
    // its empty response like every other.
    bool sendRequest(std::shared_ptr<VexaRequest> request) EXCLUDES(senderMutex_);
    // False also in a child process: the connection belongs to the parent.
    bool isDispatcherAlive() const { return alive_.load() && !isInherited(); }

    // True in a process forked after construction. There the socket is
    // shared with the parent and the threads, pool and lists belong to it:
    // sendRequest refuses and the dispatcher must not be destroyed (its
    // destructor would write nothing but join threads that do not exist);
    // see closeInheritedDescriptors.
    bool isInherited() const;
    // In such a child only: closes this process's copies of the socket and
    // poller descriptors without shutting the socket down, so the parent's
    // connection is untouched and the service still sees it hang up once
    // the parent closes it. Takes no lock (one may have been held by a
    // parent thread at the fork). The object is then to be leaked.
    void closeInheritedDescriptors();

    // Takes this very request (or task) out of every list, and returns once
    // no write of it is in progress: from then on the sender never reads
    // what the request points at (graph bytes, descriptors). A caller that
    // gives up on a request (a response time-out, a task refused by the
    // service) withdraws it before it releases those. True when the request
    // was still waiting to be written (nothing of it was sent). A response
    // or task-done message that arrives for it later is logged and dropped.
    // Any thread but the sender's.
    bool withdrawRequest(const std::shared_ptr<VexaRequest>& request) EXCLUDES(senderMutex_, waitTaskDoneMutex_);
    unsigned int getWaitTaskDoneSize() EXCLUDES(waitTaskDoneMutex_);

    // On the sent list, under senderMutex_: get leaves the entry, remove drops
    // it, fetch takes it out and returns it. Empty when none matches.
    std::shared_ptr<VexaRequest> getRequestBySeqNo(unsigned long seq) EXCLUDES(senderMutex_);
    void removeRequestBySeqNo(unsigned long seq) EXCLUDES(senderMutex_);
    std::shared_ptr<VexaRequest> fetchRequestBySeqNo(unsigned long seq) EXCLUDES(senderMutex_);
    // The same on the wait-task-done list, by VexaTask::getTaskId. Id 0
    // (a task not accepted by the service) never matches.
    std::shared_ptr<VexaTask> getRequestByTaskId(unsigned long taskId) EXCLUDES(waitTaskDoneMutex_);
    void removeRequestByTaskId(unsigned long taskId) EXCLUDES(waitTaskDoneMutex_);
    std::shared_ptr<VexaTask> fetchRequestByTaskId(unsigned long taskId) EXCLUDES(waitTaskDoneMutex_);

    // fetchRequestByTaskId for a cancel: the task's task-done message is
    // still to come and is then expected, so it is dropped without an error
    // line (forgetCanceledTask). Empty when no listed task has the id.
    std::shared_ptr<VexaTask> cancelRequestByTaskId(unsigned long taskId) EXCLUDES(waitTaskDoneMutex_);
    // Whether `taskId` is a canceled task whose task-done message had not
    // come yet; it is forgotten, as that message comes once.
    bool forgetCanceledTask(unsigned long taskId) EXCLUDES(waitTaskDoneMutex_);

    // Largest task id of any infer-task response so far (starts at 0).
    void updateMaxReceivedTaskId(unsigned long taskId);
    // True when taskId is not above it.
    bool verifyTask(unsigned long taskId) const;

    // After the connection died: empties all three lists; each answered task
    // not already claimed by its task-done message gets the lost-connection
    // notice (through the event pool, so its callback runs there), and every
    // request still waiting to be written or answered an empty response.
    // Waiters therefore wake at once. Idempotent.
    void signalAllTasks() EXCLUDES(senderMutex_, waitTaskDoneMutex_);

    // Kernel thread id of the sender thread; 0 until it started.
    long senderThreadId() const { return senderThreadId_.load(); }

    void waitSenderExit();
    void waitReceiverExit();

    // One debug-level log message describing the three lists.
    void dump() EXCLUDES(senderMutex_, waitTaskDoneMutex_);
    void clearSentList() EXCLUDES(senderMutex_);
    void clearWaitTaskDoneList() EXCLUDES(waitTaskDoneMutex_);
    void clearAllLists() EXCLUDES(senderMutex_, waitTaskDoneMutex_);

    // Plain forwards to vexaSendReqMessage / vexaReceiveRspMessage.
    int sendMessage(int connectionId, VexaMsgReqBase& message);
    int receiveMessage(int connectionId, VexaMsgRspBase& message);

private:
    void sendRoutine() EXCLUDES(senderMutex_, waitTaskDoneMutex_);
    // A write, on the sender or an application thread:
    //   beginWrite    marks a write in progress and lists the request (sent
    //                 and wait-task-done lists); the caller then takes the
    //                 request's send lock before senderMutex_ goes, so a
    //                 withdrawal that no longer finds it queued waits for
    //                 the write;
    //   writeTracked  writes it;
    //   endWrite      after the send lock is released: marks the dispatcher
    //                 dead when the write failed, or ends a request refused
    //                 unwritten (see WriteResult), then ends the write and
    //                 lets the sender go on (a shutdown waiting for the
    //                 write frees what marking dead uses).
    enum class WriteResult {
        Written,
        // Nothing written: a descriptor of the request is not open. Only
        // that request fails; the connection stays in step and alive.
        DescriptorClosed,
        Failed,
    };
    void beginWrite(const std::shared_ptr<VexaRequest>& request) REQUIRES(senderMutex_) EXCLUDES(waitTaskDoneMutex_);
    WriteResult writeTracked(VexaRequest& request);
    void endWrite(WriteResult result, const std::shared_ptr<VexaRequest>& request)
        EXCLUDES(senderMutex_, waitTaskDoneMutex_);
    // Takes a request refused unwritten out of the lists beginWrite put it
    // in, marks it and wakes its waiter with an empty response.
    void refuseUnwritten(const std::shared_ptr<VexaRequest>& request) EXCLUDES(senderMutex_, waitTaskDoneMutex_);
    void receiveRoutine();
    // Takes what `connection` holds and handles each whole message in it;
    // 0, or -1 on failure.
    int handleEpollEvents(IPC::ConnectionBase* connection);
    void handleResponse(std::shared_ptr<VexaResponse> response);
    // Posts the event's handling on the event pool (blocks while it is full).
    void handleEvent(std::shared_ptr<VexaEvent> event);
    // Marks the dispatcher dead after an I/O failure on the calling thread,
    // closes the connection and wakes every waiter. The first to find a live
    // dispatcher writes the one line that tells the application its client
    // is lost.
    void markDead();
    // Whether a request or task awaits an answer from the service.
    bool awaitingAnswer() EXCLUDES(senderMutex_, waitTaskDoneMutex_);
    // True, with the one "Error: " line naming the process and its user, when
    // the service is stopped by a signal (state T); the dispatcher is then
    // no longer alive. Receiver thread only.
    bool serviceStopped();
    // Takes every request out of the lists and ends it (see signalAllTasks).
    // With `onPool` the lost-connection notices run on the event pool (with
    // their callbacks); without, they are delivered here with no callback.
    void endAllRequests(bool onPool) EXCLUDES(senderMutex_, waitTaskDoneMutex_);
    // Takes a task found by its task id out of the wait-task-done list. Its
    // id came with its response, which took it out of the sent list after
    // its write, so no other list holds it: one lock, not withdrawRequest's
    // three.
    void dropAnsweredTask(const std::shared_ptr<VexaTask>& task) EXCLUDES(waitTaskDoneMutex_);
    // The task a task-done event completes, claimed for it; empty when no
    // listed task has its id or another notice claimed it first.
    std::shared_ptr<VexaTask> claimTaskFor(const VexaEvent& event) EXCLUDES(waitTaskDoneMutex_);

    // Constant after construction.
    const std::string name_;
    // What this client's log lines begin with.
    std::string logPrefix() const { return "[" + name_ + "] "; }
    const ServiceEndpoint endpoint_;
    const unsigned long ownerForkGeneration_;

    Mutex senderMutex_;
    std::list<std::shared_ptr<VexaRequest>> toSendList_ GUARDED_BY(senderMutex_);
    RequestList sentList_ GUARDED_BY(senderMutex_);
    // A write is in progress (sender or application thread): nobody else
    // starts one, so requests go out in order.
    bool writing_ GUARDED_BY(senderMutex_) = false;
    // Notified when a queued request is there for the sender to take (the
    // to-send list holds one and no write is in progress) and at shutdown.
    std::condition_variable_any senderWakeUp_;

    Mutex waitTaskDoneMutex_;
    TaskList waitTaskDoneList_ GUARDED_BY(waitTaskDoneMutex_);
    // Canceled tasks whose task-done message is still to come: one entry per
    // cancel, gone with that message or the connection.
    std::unordered_set<unsigned long> canceledTaskIds_ GUARDED_BY(waitTaskDoneMutex_);

    // Only ever raised.
    std::atomic<unsigned long> maxReceivedTaskId_{0};

    // Built in the constructor, released in the destructor in this order:
    // connection (closed first), then poller; the pool is stopped last.
    std::unique_ptr<ThreadPool> eventPool_;
    std::unique_ptr<IPC::Poller> poller_;
    std::unique_ptr<IPC::ConnectionUDS> connection_;
    ResponseReader reader_;  // the receiver thread's
    // The receiver thread's: a response it made but did not fill.
    std::shared_ptr<VexaResponse> spareResponse_;

    std::thread senderThread_;
    std::thread receiverThread_;
    Semaphore senderExit_;
    Semaphore receiverExit_;

    // Whether init reached a trusted service; set before the threads start.
    bool connected_ = false;
    // The service's pid as this pid namespace sees it (0: out of sight);
    // set before the threads start.
    int servicePid_ = 0;
    // The receiver thread's.
    ServiceStopWatch stopWatch_;
    // Whether any response came on the connection.
    std::atomic<bool> answered_{false};

    // Set by the first shutdown (owner's thread only).
    bool shutDown_ = false;

    std::atomic<long> senderThreadId_{0};
    std::atomic<bool> exit_{false};
    std::atomic<bool> alive_{false};
    // Set at the end of shutdown; shared with the event-pool jobs so
    // that a job whose callback destroyed the dispatcher stops touching it.
    const std::shared_ptr<std::atomic<bool>> destroyed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace vexa
