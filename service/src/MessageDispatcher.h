// The service's front end: owns the request socket and its listen thread,
// hands every request to the manager that answers it, and performs the
// ordered stop of the service.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/src/DescriptorReserve.h"
#include "service/src/ListenerKeeper.h"
#include "service/src/ServiceRequest.h"
#include "utils/ConnectionBase.h"
#include "utils/ThreadAnnotations.h"

namespace IPC {
class ConnectionUDS;
class Poller;
struct PollEvent;
}  // namespace IPC

namespace vexa {

class FrameBudget;
class GraphBudget;
class GraphBuffers;
class RequestAdmission;
class PeerMembership;
class SlotShare;
struct ReceivedRequest;

class DeviceManagerCreator;
class ClientManager;
class GraphManager;
class TaskManager;
class ResultDispatcher;
class InfoPrinter;

// One per process, built by the service assembly. The constructor has the
// assembly build every manager (device-manager creator, client manager, graph
// manager, task manager, result dispatcher, info printer, memory inspector, in
// that order), opens the request socket and starts the listen thread
// "MsgDispatcher". It never throws: a failure leaves isReady() false and is
// logged.
//
// The listen thread takes many events per wait and never waits on a peer:
// each connection's bytes go through its own RequestReader, every request it
// completes is handled in arrival order, and a peer whose partial frame makes
// no progress for the receive time-out (2 s) is closed. Graphs being received
// share service_settings.max_pending_graph_data_mb; one that does not fit is
// answered -125 (a limit reached: it may fit when sent again), its bytes
// dropped, and the connection kept. So is one given back: stalled while
// another graph was refused, or behind the pace it owes another user that
// waits (GraphBudget::owesPace, GraphPace); its answer says which.
// A connection may have only a few requests waiting in the managers' queues
// at a time (see
// RequestAdmission); beyond that its requests wait, and it is not read, until
// earlier ones are answered, so one busy peer cannot fill the queues that
// every client shares. A create-graph whose
// graph is too large is answered -110 and the connection kept; a frame over
// the cap is answered -110 and the connection closed after the answer. Each
// user (peer uid) holds at most its share of the connection slots (see
// SlotShare): a quarter of them stays free for other users. A connection over
// its user's share has its registration answered -124 (a limit reached) and
// is closed; one that sends nothing for the receive time-out, or comes while
// four of its user's are being answered so, is closed without an answer. A
// peer that is no member of the service's group (see PeerMembership: a uid
// without an account, such as a subordinate uid, or a user outside the
// group) is refused the same way, its registration answered -131 (no
// rights); all such peers together have four answers due at a time. With
// no free connection slot, pending connections are refused at once; so they
// are while fewer descriptors than the reserve (DescriptorReserve: a
// sixteenth of the limit, at most 256) are free, which keeps those for the
// clients already connected and the devices. An infer request whose
// descriptors the kernel could not deliver (the service is out of them), or
// that would take the last half of the reserve, is answered -124 alone, its
// descriptors closed at once, and its connection kept.
//
// Thread-safety: isReady/isWorking/waitForIdleState/getNotifiedOfZeroClient
// may be called from any thread. stopService is called once, by the main
// thread. All request handlers run on the listen thread, one at a time.
class MessageDispatcher {
public:
    // The managers requests go to; they outlive the dispatcher.
    struct Managers {
        DeviceManagerCreator* devices = nullptr;
        ClientManager* clients = nullptr;
        GraphManager* graphs = nullptr;
        TaskManager* tasks = nullptr;
        ResultDispatcher* results = nullptr;
        InfoPrinter* printer = nullptr;
    };
    // Builds (or finds) every manager; may throw, which leaves the dispatcher
    // not ready.
    using Assemble = std::function<Managers()>;

    explicit MessageDispatcher(const Assemble& assemble, const char* name = "MsgDispatcher");

    // True when construction finished without an exception.
    bool isReady() const;

    // True while the client registry holds any record (running or leaving).
    bool isWorking() const;

    // Blocks until getNotifiedOfZeroClient() has been called once more than
    // this has returned (a counting semaphore, initially 0).
    void waitForIdleState();

    // Posts the idle semaphore. Called by the client registry each time its
    // last client record is removed, and by the main loop's exit path.
    void getNotifiedOfZeroClient();

    // Ordered stop: joins the listen thread (it ends within ~100 ms), stops
    // the info printer, marks the result dispatcher stopping, closes the
    // request socket, removes every client and then every graph, stops the
    // device-manager creator (no device-side thread runs afterwards) and
    // the task manager (its scheduler is deleted). Called once.
    void stopService();

    // The socket path; the default is the fixed service path. Only tests
    // that build a dispatcher of their own change it (before
    // ServiceAssembly::messageDispatcher()).
    static void setSocketPath(const std::string& path);
    static std::string getSocketPath();

    // Joins the listen thread and, when stopService() did not run (a failed
    // start), stops the device-manager creator.
    ~MessageDispatcher();
    MessageDispatcher(const MessageDispatcher&) = delete;
    MessageDispatcher& operator=(const MessageDispatcher&) = delete;

private:
    // A handler moves the request on to the manager that answers it.
    using Handler = void (MessageDispatcher::*)(RequestPtr request);

    void init(const Assemble& assemble);
    void setupService(const Assemble& assemble);
    void initRequestHandlerMap();
    void setupListenThread();
    void joinListenThread();
    void releasePoller();

    // Listen thread.
    void listenThreadRoutine();
    void handleEvents(const IPC::PollEvent& event);
    // Accepts one connection waiting on `listener` (the listener, or one
    // being replaced), or refuses it when there is no room.
    void handleConnect(IPC::ConnectionUDS* listener);
    // Before a replaced listener closes: what waits on it would be reset.
    void takeQueuedConnections(IPC::ConnectionUDS& replaced);
    // Whether a new connection leaves enough descriptors free for the
    // clients already connected.
    bool descriptorsLeftForAccept();
    // Logs the accept failure once per episode of failures.
    void noteAcceptFailed();
    // Stops, and after a moment restarts, watching the listener.
    void pauseListener();
    void resumeListener();
    struct ConnectionState;
    // Reads what connection `id` holds now and handles every request it
    // completed that may be admitted; false when the connection must be
    // closed.
    bool handleSocket(int id);
    // The state of open, unblocked connection `id`; null for any other id.
    ConnectionState* stateOf(int id) const;
    // Its slot in connections_ (the connection table's slot).
    static size_t slotOf(int id) { return static_cast<size_t>(IPC::slotOfId(id)); }
    // Handles the requests read but not yet admitted, in order; pauses the
    // connection when one must wait. False when it must be closed.
    bool dispatchWaiting(int id);
    bool dispatchReceived(ReceivedRequest& entry, int id, std::shared_ptr<void> ticket);
    // Stops watching a connection whose requests must wait, and starts again
    // once the admission lets them in.
    void pauseReading(int id, ConnectionState& state);
    void resumeReading();
    // Logs a connection of `uid` over its share of the slots (once per
    // episode).
    void noteOverShare(int id, unsigned uid);
    // Logs a connection of a peer that is no member (once per episode of
    // its uid).
    void noteNoMember(int id, unsigned uid, bool noAccount);
    // Answers the first request of a connection over its user's share (a
    // registration -124) or of a peer that is no member (-131), and closes
    // it.
    void refuseOverShare(ConnectionState& state);
    // Closes connections over their user's share that sent no request in
    // time.
    void closeUntoldConnections();
    // Stops watching a connection whose frame waits for room in the
    // FrameBudget; the waiting ones are watched again every poll period.
    void waitForRoom(int id);
    void retryWaitingForRoom();
    // Hands freed memory back to the system after frames or connections let
    // much of it go.
    void returnFreedMemory();
    // Gives back graph buffers kept too long and looks at the snapshot
    // socket, at most once a poll period.
    void lookAtKeptThings();
    // Answers a create-graph whose graph cannot be taken with `code`; with
    // `thenClose` the connection is closed once the answer is written.
    void answerBadGraph(RequestPtr request, int code, bool thenClose);
    // Answers an infer request whose descriptors did not arrive, or that the
    // reserve does not let keep them, -124, with one error line per shortage
    // of descriptors.
    void refuseLostDescriptors(RequestPtr request);
    // Ends the shortage (and says how many were refused) once descriptors
    // are free again.
    void noteShortageEnd();
    // Acts on connections whose partial frame stopped moving (see the
    // receive time-outs in the source): closes them, or gives their graph
    // back and answers it.
    void closeStalledConnections();
    enum class Stall { None, GiveBackGraph, BehindPace, Close };
    // Looks at one connection; its graph's pace is kept in its reader.
    Stall stallOf(ConnectionState& state, std::chrono::steady_clock::time_point now) const;
    // Refuses the graph connection `id` is receiving (-125, saying `why`)
    // and reads the rest of its bytes to drop them.
    void giveBackStalledGraph(int id, VexaGraphGivenBack why);
    // Sets request.clientId (and clears the id in the message) unless the
    // named client is registered on the request's connection.
    void applyTrust(ServiceRequest& request) const;
    bool handleMessage(RequestPtr request);
    void closeConnect(int id);
    // Stops reading connection `id` (its reader goes) and takes it out of the
    // poller.
    void blockConnection(int id);

    void handleRegister(RequestPtr request);
    void handleUnregister(RequestPtr request);
    void handleCreateGraph(RequestPtr request);
    void handleDestroyGraph(RequestPtr request);
    void handleInferTask(RequestPtr request);
    void handleCancelTask(RequestPtr request);
    void handleQueryBufferSize(RequestPtr request);
    void handleQueryStatus(RequestPtr request);
    void handleResetDevice(RequestPtr request);
    void handleGroupDevice(RequestPtr request);
    void handleUngroupDevice(RequestPtr request);

    // The client id a request may act for: its own id when that client is
    // registered on connection `id`, else 0 (unknown client).
    unsigned long trustedClientId(const VexaMsgReqBase& request, int id) const;

    // Constant after construction.
    const std::string name_;
    bool debugProcess_ = false;
    // Bounds the graph bytes being received over all connections; null when
    // only the per-graph maximum applies.
    std::shared_ptr<GraphBudget> graphBudget_;
    // Bounds what partial request frames hold together.
    std::shared_ptr<FrameBudget> frameBudget_;
    // What graph bytes are received into, kept from one graph to the next
    // for a while (trimmed by the listen thread).
    std::shared_ptr<GraphBuffers> graphBuffers_;
    // Set once at start, before the listen thread runs.
    Managers managers_;

    std::atomic<bool> ready_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> stopped_{false};

    // Idle semaphore, shared with the main thread.
    Mutex idleMutex_;
    std::condition_variable_any idleCond_;
    unsigned long idleCount_ GUARDED_BY(idleMutex_) = 0;

    // Used only by the listen thread once it runs (and by start and stop
    // while it does not).
    // By request type; null where the type has no handler.
    std::vector<Handler> handlers_;
    std::shared_ptr<IPC::Poller> poller_;
    std::shared_ptr<IPC::ConnectionUDS> listenConnection_;
    // Binds the request socket again when its file is removed or replaced.
    std::unique_ptr<ListenerKeeper> listenerKeeper_;
    std::thread listenThread_;
    // Connections taken out of the poller's watch, by slot (0 where none);
    // the poller must still delete them if they are open when it goes. A
    // slot holds one connection at a time, so an id blocked later in the
    // same slot replaces one that is gone: what is kept stays bounded.
    std::vector<int> blockedBySlot_;
    // Every open, unblocked connection, by its slot in the connection table
    // (at most one connection holds a slot at a time); null where none.
    std::vector<std::unique_ptr<ConnectionState>> connections_;
    // Slots at and above this one have never held a connection.
    size_t slotsUsed_ = 0;
    // What one read of a connection completed; kept so that its storage is
    // reused from one read to the next.
    std::vector<ReceivedRequest> received_;
    // Each user's share of the connection slots.
    std::unique_ptr<SlotShare> slotShare_;
    // Which peers are served.
    std::unique_ptr<PeerMembership> membership_;
    // The group it judges by, for log lines.
    std::string group_;
    // Connections whose frame waits for room in frameBudget_, unwatched.
    std::vector<int> waitingForRoom_;
    std::chrono::steady_clock::time_point nextRoomRetry_;
    // Since freed memory last went back to the system.
    std::chrono::steady_clock::time_point nextMemoryReturn_;
    uint64_t releasedAtReturn_ = 0;
    unsigned long closedSinceReturn_ = 0;
    // Shared with the tickets of the requests in flight; wakes the poller.
    std::shared_ptr<RequestAdmission> admission_;
    // Pending connections fail (no free slot, no descriptor) since the last
    // accepted one; logged once.
    bool acceptFailing_ = false;
    // While set, the listener is out of the poller's watch.
    std::chrono::steady_clock::time_point listenerPausedUntil_;
    // Connections are looked over for stalled frames no sooner than this.
    std::chrono::steady_clock::time_point nextStallCheck_;
    // Kept graph buffers and the snapshot socket are looked at no sooner.
    std::chrono::steady_clock::time_point nextLook_;
    // What new connections and requests' descriptors may take.
    DescriptorReserve descriptorReserve_;
    // Infer requests refused since the shortage of descriptors began; 0
    // while there is none.
    unsigned long lostDescriptorRequests_ = 0;
    std::chrono::steady_clock::time_point nextShortageCheck_;
};

}  // namespace vexa
