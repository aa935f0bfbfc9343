#include "service/src/MessageDispatcher.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <stdexcept>

#include "utils/AccessController.h"
#include "service/src/ClientManager.h"
#include "service/src/MemoryReturn.h"
#include "utils/ConnectionUDS.h"
#include "service/src/DeviceManagerCreator.h"
#include "service/src/GraphManager.h"
#include "service/src/GraphMsgInfo.h"
#include "service/src/GroupDeviceInfo.h"
#include "service/src/InfoPrinter.h"
#include "utils/Log.h"
#include "utils/PeerCredentials.h"
#include "service/src/PeerMembership.h"
#include "utils/Poller.h"
#include "service/src/RequestAdmission.h"
#include "service/src/ResultDispatcher.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/SlotShare.h"
#include "service/src/TaskManager.h"
#include "utils/ThreadUtils.h"
#include "utils/UserGroups.h"
#include "protocol/src/FrameBudget.h"
#include "protocol/src/RequestReader.h"
#include "service/src/VexaTask.h"
#include "protocol/VexaError.h"
#include "protocol/src/vexa_protocol.h"

namespace vexa {

namespace {

constexpr int kPollTimeoutMs = 100;
// A client that stops reading fails its sends after this long instead of
// holding its send thread. A partial frame that stops moving for the receive
// time-out gives up what others need: its descriptors (the connection is
// closed) or, once another graph was refused for want of them, its graph
// bytes (the graph is refused, the connection stays). One that holds nothing
// others wait for is given far longer, so that a client stopped for a few
// seconds mid-send (a signal, a debugger, swap) keeps its connection.
constexpr int kSendTimeoutMs = 3000;
constexpr int kReceiveTimeoutMs = 2000;
constexpr int kQuietFrameTimeoutMs = 30000;
// Requests of one connection, and of all together, that may wait in the
// managers' queues at once. A connection with none waiting is always let in.
constexpr int kInFlightPerConnection = 8;
constexpr int kInFlightTotal = 64;
// How long the listener is not watched when a pending connection can be
// neither accepted nor shed.
constexpr int kListenerPauseMs = 100;
// Most connections taken off a replaced listener before it closes.
constexpr int kQueuedTakenAtMost = 64;
// How often, while requests lose their descriptors, the count is looked at
// again to see the shortage end.
constexpr int kShortageCheckMs = 1000;
// How long the stop waits for the client records to leave.
constexpr long kStopClientsTimeoutMs = 5000;
// What partial request frames hold past their free bytes, together: room for
// sixteen whole frames of the largest size.
constexpr uint64_t kPartialFrameBytes = 16ull * kVexaMaxRequestFrameBytes;
// Freed memory goes back to the system at most once a second, once frames
// gave back this much or this many connections closed.
constexpr int kReturnMemoryMs = 1000;
constexpr uint64_t kReturnAfterBytes = 1 << 20;
constexpr unsigned long kReturnAfterCloses = 64;
// Each user's share of the connection slots (see SlotShare): a quarter of
// them stays free for other users, each of whom finds at least 16.
constexpr size_t kSlotsKeptForOthers = IPC::IPC_CONN_FD_MAX / 4;
constexpr size_t kSlotsEveryUserFinds = 16;
// Peers whose credentials cannot be read share one count.
constexpr unsigned kUnknownUser = ~0u;
// Peers that are no members share one count of connections being told so:
// a member with many uids must not hold slots with them even briefly.
constexpr unsigned kNoMembers = ~0u - 1;
// Request types are looked up by value: 0 to the last type.
constexpr size_t kHandlerSlots = VEXA_MESSAGE_UNGROUP_DEVICE_RSP + 1;

Mutex gSocketPathMutex;
std::string gSocketPath GUARDED_BY(gSocketPathMutex) = kServiceSocketPath;

long countFreeDescriptors(long* limit) {
    return IPC::ConnectionUDS::freeDescriptors(limit);
}

VexaBuffer toBuffer(const VexaBufferMsg& msg) {
    VexaBuffer buffer;
    buffer.memType = msg.buffer_type();
    buffer.auxInfoType = msg.aux_type();
    buffer.shmName = msg.shm_name();
    buffer.fd = msg.fd();
    buffer.size = msg.size();
    buffer.flag = msg.flag() ? 1 : 0;
    return buffer;
}

}  // namespace

// Listen thread only.
struct MessageDispatcher::ConnectionState {
    // `user` is the peer's uid at accept, for which its graph bytes count.
    ConnectionState(int connectionId, std::shared_ptr<GraphBudget> budget, std::shared_ptr<FrameBudget> frames,
                    unsigned user, std::shared_ptr<GraphBuffers> buffers)
        : id(connectionId), reader(std::move(budget), std::move(frames), user, std::move(buffers)) {}

    const int id;
    RequestReader reader;
    // Read but not yet admitted, in arrival order.
    std::deque<ReceivedRequest> waiting;
    // How the last read ended; acted on once nothing waits.
    ReadStatus lastRead = ReadStatus::Open;
    // Not watched by the poller until its requests may be admitted again.
    bool paused = false;
    // Over its user's share of the slots: its first request is refused.
    bool overShare = false;
    // Refused as no member of the service's group: answered -131, not -124.
    bool noMember = false;
    // A paused connection is not read, so its partial frame cannot make
    // progress meanwhile: the stall clock starts again when it resumes.
    std::chrono::steady_clock::time_point resumedAt = std::chrono::steady_clock::now();
};

void MessageDispatcher::setSocketPath(const std::string& path) {
    MutexLock lock(gSocketPathMutex);
    gSocketPath = path;
}

std::string MessageDispatcher::getSocketPath() {
    MutexLock lock(gSocketPathMutex);
    return gSocketPath;
}

MessageDispatcher::MessageDispatcher(const Assemble& assemble, const char* name)
    : name_(name), connections_(IPC::IPC_CONN_FD_MAX), descriptorReserve_(countFreeDescriptors) {
    SlotShare::Limits shareLimits;
    shareLimits.reserve = kSlotsKeptForOthers;
    shareLimits.floor = kSlotsEveryUserFinds;
    shareLimits.tellFor = std::chrono::milliseconds(kReceiveTimeoutMs);
    slotShare_ = std::make_unique<SlotShare>(
        shareLimits, [](int id) { return static_cast<bool>(IPC::ConnectionBase::findConnectionById(id)); });
    // The group the socket is given.
    group_ = std::get<0>(Singleton<AccessController>::instance()->getAccessAttribute());
    unsigned gid = 0;
    const bool groupExists = gidOfGroup(group_, &gid);
    membership_ = std::make_unique<PeerMembership>(
        effectiveUid(), groupExists,
        [groupExists, gid](unsigned uid) {
            if (groupExists) {
                return groupMembershipOf(uid, gid);
            }
            return hasAccount(uid) ? GroupMembership::kOutside : GroupMembership::kNoAccount;
        },
        PeerMembership::Limits());
    ServiceConfigParser* config = Singleton<ServiceConfigParser>::instance();
    debugProcess_ = config->isMessageDispatcherDebugProcessEnabled();
    int pendingGraphMb = config->getMaxPendingGraphDataMb();
    if (pendingGraphMb > 0) {
        graphBudget_ = std::make_shared<GraphBudget>(static_cast<uint64_t>(pendingGraphMb) << 20);
    }
    frameBudget_ = std::make_shared<FrameBudget>(kPartialFrameBytes);
    graphBuffers_ = GraphBuffers::create(GraphBuffers::Policy());
    init(assemble);
}

MessageDispatcher::~MessageDispatcher() {
    // The registry outlives us and its pool may still be removing clients.
    if (managers_.clients != nullptr) {
        managers_.clients->setZeroClientNotifier(nullptr);
    }
    joinListenThread();
    // A start that failed never stopped the device side; its threads must end
    // before process exit destroys what they report to (a no-op after
    // stopService()).
    if (managers_.devices != nullptr) {
        managers_.devices->stop();
    }
    connections_.clear();
    slotsUsed_ = 0;
    if (listenConnection_) {
        listenConnection_->close();
    }
    releasePoller();
    handlers_.clear();
}

void MessageDispatcher::init(const Assemble& assemble) {
    try {
        setupService(assemble);
        initRequestHandlerMap();
        setupListenThread();
        managers_.printer->start();
        ready_.store(true);
        LOGI("Message Dispatcher initialization finished");
    } catch (const std::invalid_argument& e) {
        LOGE("%s", e.what());
    } catch (const std::exception& e) {
        LOGE("Error: Message Dispatcher failed to start: %s", e.what());
    } catch (...) {
        LOGE("Error: Message Dispatcher failed to start: unknown exception");
    }
}

void MessageDispatcher::setupService(const Assemble& assemble) {
    managers_ = assemble();
    managers_.clients->setZeroClientNotifier([this] { getNotifiedOfZeroClient(); });
}

void MessageDispatcher::initRequestHandlerMap() {
    handlers_.assign(kHandlerSlots, nullptr);
    handlers_[VEXA_MESSAGE_REGISTER_REQ] = &MessageDispatcher::handleRegister;
    handlers_[VEXA_MESSAGE_UNREGISTER_REQ] = &MessageDispatcher::handleUnregister;
    handlers_[VEXA_MESSAGE_CREATE_GRAPH_REQ] = &MessageDispatcher::handleCreateGraph;
    handlers_[VEXA_MESSAGE_DESTROY_GRAPH_REQ] = &MessageDispatcher::handleDestroyGraph;
    handlers_[VEXA_MESSAGE_INFER_TASK_REQ] = &MessageDispatcher::handleInferTask;
    handlers_[VEXA_MESSAGE_CANCEL_TASK_REQ] = &MessageDispatcher::handleCancelTask;
    handlers_[VEXA_MESSAGE_QUERY_BUFFER_SIZE_REQ] = &MessageDispatcher::handleQueryBufferSize;
    handlers_[VEXA_MESSAGE_QUERY_STATUS_REQ] = &MessageDispatcher::handleQueryStatus;
    handlers_[VEXA_MESSAGE_RESET_DEVICE_REQ] = &MessageDispatcher::handleResetDevice;
    handlers_[VEXA_MESSAGE_GROUP_DEVICE_REQ] = &MessageDispatcher::handleGroupDevice;
    handlers_[VEXA_MESSAGE_UNGROUP_DEVICE_REQ] = &MessageDispatcher::handleUngroupDevice;
}

void MessageDispatcher::setupListenThread() {
    poller_ = std::make_shared<IPC::Poller>();
    admission_ = std::make_shared<RequestAdmission>(kInFlightPerConnection, kInFlightTotal);
    IPC::Poller* poller = poller_.get();
    admission_->setWakeUp([poller] { poller->wake(); });
    listenConnection_ = std::make_shared<IPC::ConnectionUDS>(poller_.get());
    AccessAttribute attribute = Singleton<AccessController>::instance()->getAccessAttribute();
    listenConnection_->create(getSocketPath(), attribute);
    listenerKeeper_.reset(new ListenerKeeper(getSocketPath(), attribute));
    listenConnection_->listen();
    if (!listenConnection_->reserveSpareDescriptor()) {
        LOGW("Warning: no spare descriptor for the request socket");
    }
    listenThread_ = std::thread(&MessageDispatcher::listenThreadRoutine, this);
}

void MessageDispatcher::joinListenThread() {
    stopRequested_.store(true);
    if (listenThread_.joinable()) {
        listenThread_.join();
    }
}

bool MessageDispatcher::isReady() const {
    return ready_.load();
}

bool MessageDispatcher::isWorking() const {
    return managers_.clients != nullptr && managers_.clients->isActive();
}

void MessageDispatcher::waitForIdleState() {
    UniqueLock lock(idleMutex_);
    while (idleCount_ == 0) {
        idleCond_.wait(lock);
    }
    --idleCount_;
}

void MessageDispatcher::getNotifiedOfZeroClient() {
    {
        MutexLock lock(idleMutex_);
        ++idleCount_;
    }
    idleCond_.notify_one();
}

void MessageDispatcher::stopService() {
    if (stopped_.exchange(true)) {
        return;
    }
    joinListenThread();
    connections_.clear();
    slotsUsed_ = 0;
    LOGP(debugProcess_, "stop infoPrinter");
    if (managers_.printer != nullptr) {
        managers_.printer->stop();
    }
    LOGP(debugProcess_, "stop resultDispatcher");
    if (managers_.results != nullptr) {
        managers_.results->stopSendResponse();
    }
    LOGP(debugProcess_, "close epoll fd & listen fd");
    if (listenConnection_) {
        listenConnection_->close();
    }
    LOGP(debugProcess_, "remove all clients");
    if (managers_.clients != nullptr) {
        managers_.clients->removeAllClients();
        // The records leave through the managers' pools; let them finish
        // before the process starts destroying those managers.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopClientsTimeoutMs);
        while (managers_.clients->isActive() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        managers_.results->waitForIdle(kStopClientsTimeoutMs);
    }
    LOGP(debugProcess_, "remove all graphs");
    if (managers_.graphs != nullptr) {
        managers_.graphs->removeAllGraphs();
    }
    // The device schedulers, plug events and the device managers' threads
    // report to the graph manager, the task manager and the result
    // dispatcher, which process exit destroys before the device-manager
    // creator: stop and join them while those still exist, once the graphs
    // have gone.
    LOGP(debugProcess_, "stop deviceManagerCreator");
    if (managers_.devices != nullptr) {
        managers_.devices->stop();
    }
    // The task scheduler answers through the task manager to the result
    // dispatcher and the registries, which process exit destroys before the
    // task manager: stop it while they all still exist.
    LOGP(debugProcess_, "stop taskManager");
    if (managers_.tasks != nullptr) {
        managers_.tasks->stop();
    }
    releasePoller();
    handlers_.clear();
}

void MessageDispatcher::releasePoller() {
    if (!poller_) {
        return;
    }
    // Tickets of requests still in flight must not wake a poller that is gone.
    if (admission_) {
        admission_->setWakeUp(nullptr);
    }
    // Blocked connections left the poller's watch list; hand the ones still
    // open back to it, so that it deletes them and no later close by id
    // reaches a poller that is gone.
    for (int id : blockedBySlot_) {
        // Closing by id is a no-op for a connection already gone (a departed
        // client's), where a lookup would report an error.
        if (id > 0) {
            IPC::ConnectionBase::close(id);
        }
    }
    blockedBySlot_.clear();
    listenConnection_.reset();
    poller_.reset();
}

// ---- listen thread ----

void MessageDispatcher::listenThreadRoutine() {
    ThreadUtils::setName(name_);
    ThreadUtils::saveThreadInfo(name_);
    std::vector<IPC::PollEvent> events;
    while (!stopRequested_.load()) {
        poller_->wait(&events, kPollTimeoutMs);
        for (const IPC::PollEvent& event : events) {
            handleEvents(event);
        }
        resumeReading();
        resumeListener();
        // A paused listener is out of the poller; it is looked at once back.
        if (listenerPausedUntil_ == std::chrono::steady_clock::time_point()) {
            listenerKeeper_->keep(&listenConnection_, poller_.get(),
                                  [this](IPC::ConnectionUDS& replaced) { takeQueuedConnections(replaced); });
        }
        lookAtKeptThings();
        closeStalledConnections();
        closeUntoldConnections();
        retryWaitingForRoom();
        returnFreedMemory();
        noteShortageEnd();
    }
}

void MessageDispatcher::handleEvents(const IPC::PollEvent& event) {
    if (event.connection == nullptr) {
        return;
    }
    if (event.connection == listenConnection_.get()) {
        if (event.flags & IPC::POLL_READABLE) {
            handleConnect(listenConnection_.get());
        }
        return;
    }
    int id = event.connection->getId();
    // An earlier event of the same batch may have closed or blocked it.
    ConnectionState* state = stateOf(id);
    if (state == nullptr) {
        return;
    }
    if (state->paused) {
        // Only its hang-up is watched; a readable flag may be of this batch.
        if (event.flags & IPC::POLL_HANGUP) {
            closeConnect(id);
        }
        return;
    }
    if (event.flags & IPC::POLL_READABLE) {
        // A peer that hung up after writing more than one read takes is read
        // on at the next waits (still readable) until its end arrives; the
        // end of the stream then closes it here.
        if (!handleSocket(id)) {
            closeConnect(id);
        }
        return;
    }
    if (event.flags & IPC::POLL_HANGUP) {
        closeConnect(id);
    }
}

void MessageDispatcher::takeQueuedConnections(IPC::ConnectionUDS& replaced) {
    // Each round accepts, refuses or sheds one; the kernel queues a few more
    // than the backlog.
    for (int round = 0; round < kQueuedTakenAtMost && replaced.hasPending(); ++round) {
        handleConnect(&replaced);
    }
}

void MessageDispatcher::handleConnect(IPC::ConnectionUDS* listener) {
    if (!IPC::ConnectionBase::hasFreeSlot()) {
        // Refused at once, so the peer learns it and the listener stops
        // being readable.
        if (IPC::ConnectionUDS::refusePending(listener)) {
            noteAcceptFailed();
        }
        return;
    }
    if (!descriptorsLeftForAccept()) {
        noteAcceptFailed();
        // Refusing takes a descriptor for a moment; without one, shed with
        // the spare or stop watching the listener for a moment.
        if (!IPC::ConnectionUDS::refusePending(listener) && !listener->shedPending() &&
            listener == listenConnection_.get()) {
            pauseListener();
        }
        return;
    }
    IPC::ConnectionUDS* connection = nullptr;
    try {
        connection = new IPC::ConnectionUDS(poller_.get());
        connection->setSendTimeout(kSendTimeoutMs);
        connection->setReceiveTimeout(kReceiveTimeoutMs);
        connection->accept(listener);
        int id = connection->getId();
        PeerCredentials peer;
        const unsigned uid = peerCredentialsOf(connection->nativeHandle(), peer) ? peer.uid : kUnknownUser;
        const auto now = std::chrono::steady_clock::now();
        const PeerStanding standing = uid == kUnknownUser ? PeerStanding::kMember : membership_->standingOf(uid, now);
        SlotShare::Verdict verdict;
        if (standing != PeerStanding::kMember) {
            verdict = slotShare_->refuse(id, kNoMembers, now);
            noteNoMember(id, uid, standing == PeerStanding::kNoAccount);
        } else {
            verdict = slotShare_->admit(id, uid, static_cast<size_t>(IPC::ConnectionBase::freeSlots()), now);
            if (verdict != SlotShare::Verdict::Take) {
                noteOverShare(id, uid);
            }
        }
        if (verdict == SlotShare::Verdict::Refuse) {
            delete connection;  // its peer sees the end at once
            return;
        }
        connections_[slotOf(id)] =
            std::make_unique<ConnectionState>(id, graphBudget_, frameBudget_, uid, graphBuffers_);
        connections_[slotOf(id)]->overShare = verdict == SlotShare::Verdict::Tell;
        connections_[slotOf(id)]->noMember = standing != PeerStanding::kMember;
        slotsUsed_ = std::max(slotsUsed_, slotOf(id) + 1);
        acceptFailing_ = false;
        LOGD("accept new connection: %d", connection->getId());
    } catch (const IPC::OutOfDescriptors&) {
        delete connection;
        noteAcceptFailed();
        // The pending connection is shed, so the listener does not stay
        // readable; without a spare, stop watching it for a moment instead.
        if (!listener->shedPending() && listener == listenConnection_.get()) {
            pauseListener();
        }
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "Error: bad alloc exception occured\n");
        LOGE("Accept new connection failed");
        delete connection;
    } catch (const std::exception&) {
        LOGE("Accept new connection failed");
        delete connection;
    }
}

bool MessageDispatcher::descriptorsLeftForAccept() {
    return descriptorReserve_.admitsConnection(std::chrono::steady_clock::now());
}

void MessageDispatcher::noteAcceptFailed() {
    // Once per episode: the failure repeats for every connection that comes
    // while the shortage lasts.
    if (!acceptFailing_) {
        LOGE("Accept new connection failed");
        acceptFailing_ = true;
    }
}

void MessageDispatcher::pauseListener() {
    if (listenerPausedUntil_ != std::chrono::steady_clock::time_point()) {
        return;
    }
    poller_->remove(listenConnection_.get());
    listenerPausedUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kListenerPauseMs);
}

void MessageDispatcher::resumeListener() {
    if (listenerPausedUntil_ == std::chrono::steady_clock::time_point() ||
        std::chrono::steady_clock::now() < listenerPausedUntil_) {
        return;
    }
    try {
        poller_->add(listenConnection_.get());
        listenerPausedUntil_ = std::chrono::steady_clock::time_point();
        listenConnection_->reserveSpareDescriptor();
    } catch (const std::exception& e) {
        // Out of descriptors for epoll too: try again after another pause.
        LOGD("listener not watched again yet: %s", e.what());
        listenerPausedUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kListenerPauseMs);
    }
}

bool MessageDispatcher::handleSocket(int id) {
    ConnectionState& state = *stateOf(id);
    ReadStatus status = ReadStatus::Broken;
    if (IPC::ConnectionPtr connection = IPC::ConnectionBase::findConnectionById(id)) {
        // No more requests parsed than one admission lets in: a peer that
        // floods small requests and is then given up on (it never reads its
        // answers) would otherwise cost this thread a whole read budget of
        // parsing at every reconnection, ahead of everyone else.
        status = state.reader.readAvailable(*connection, &received_, descriptorReserve_.readAllowance(),
                                            kInFlightPerConnection);
    }
    for (ReceivedRequest& entry : received_) {
        state.waiting.push_back(std::move(entry));
    }
    received_.clear();
    state.lastRead = status;
    if (state.reader.waitingForRoom()) {
        waitForRoom(id);
    }
    return dispatchWaiting(id);
}

void MessageDispatcher::waitForRoom(int id) {
    // Its bytes wait in the socket: level-triggered, it would be reported at
    // every wait until room is given back.
    if (IPC::ConnectionPtr connection = IPC::ConnectionBase::findConnectionById(id)) {
        poller_->watchReadable(connection.get(), false);
        waitingForRoom_.push_back(id);
    }
}

void MessageDispatcher::retryWaitingForRoom() {
    const auto now = std::chrono::steady_clock::now();
    // A frame grows by at least the free bytes at a time.
    const bool roomLikely = frameBudget_->held() + RequestReader::kFreeFrameBytes <= frameBudget_->limit();
    if (waitingForRoom_.empty() || now < nextRoomRetry_ || !roomLikely) {
        return;
    }
    nextRoomRetry_ = now + std::chrono::milliseconds(kPollTimeoutMs);
    std::vector<int> waiting;
    waiting.swap(waitingForRoom_);
    for (int id : waiting) {
        ConnectionState* state = stateOf(id);
        if (state == nullptr || state->paused) {
            continue;  // gone, or read again once admitted
        }
        IPC::ConnectionPtr connection = IPC::ConnectionBase::findConnectionById(id);
        if (!connection || !poller_->watchReadable(connection.get(), true)) {
            closeConnect(id);
        }
    }
}

void MessageDispatcher::lookAtKeptThings() {
    // Once a poll period is enough for both, not at every batch of events.
    const auto now = std::chrono::steady_clock::now();
    if (now < nextLook_) {
        return;
    }
    nextLook_ = now + std::chrono::milliseconds(kPollTimeoutMs);
    // Graph buffers kept for the next graph go once the graphs stop coming.
    graphBuffers_->trim();
    // This thread wakes every poll period anyway; the snapshot server then
    // need not wake for its socket.
    if (managers_.printer != nullptr) {
        managers_.printer->watchSnapshotSocket();
    }
}

void MessageDispatcher::returnFreedMemory() {
    // Memory that finished or dropped frames and closed connections held
    // goes back to the system, not only to the allocator.
    const auto now = std::chrono::steady_clock::now();
    const uint64_t released = frameBudget_->released();
    if (now < nextMemoryReturn_ ||
        (released - releasedAtReturn_ < kReturnAfterBytes && closedSinceReturn_ < kReturnAfterCloses)) {
        return;
    }
    nextMemoryReturn_ = now + std::chrono::milliseconds(kReturnMemoryMs);
    releasedAtReturn_ = released;
    closedSinceReturn_ = 0;
    returnFreeMemory();
}

MessageDispatcher::ConnectionState* MessageDispatcher::stateOf(int id) const {
    if (id <= 0 || connections_.empty()) {
        return nullptr;
    }
    ConnectionState* state = connections_[slotOf(id)].get();
    return state != nullptr && state->id == id ? state : nullptr;
}

bool MessageDispatcher::dispatchWaiting(int id) {
    for (;;) {
        // A handler may have stopped this connection being read (unregister):
        // nothing after that is handled, and it is closed on that path.
        ConnectionState* found = stateOf(id);
        if (found == nullptr) {
            return true;
        }
        ConnectionState& state = *found;
        if (state.waiting.empty()) {
            if (state.lastRead != ReadStatus::Open) {
                // A peer that only looked whether the service listens (the
                // library's probe) closes before its first byte: no failure.
                if (state.lastRead == ReadStatus::PeerClosed && !state.reader.receivedAny()) {
                    LOGD("failed to receive vexa message from socket (%d)", id);
                } else {
                    LOGI("failed to receive vexa message from socket (%d)", id);
                }
                return false;
            }
            return true;
        }
        if (state.overShare) {
            refuseOverShare(state);
            return true;
        }
        std::shared_ptr<void> ticket = RequestAdmission::admit(admission_, id);
        if (!ticket) {
            pauseReading(id, state);
            return true;
        }
        ReceivedRequest entry = std::move(state.waiting.front());
        state.waiting.pop_front();
        if (!dispatchReceived(entry, id, std::move(ticket))) {
            return false;
        }
    }
}

bool MessageDispatcher::dispatchReceived(ReceivedRequest& entry, int id, std::shared_ptr<void> ticket) {
    switch (entry.kind) {
        case ReceivedRequest::Request: {
            auto request = std::make_unique<ServiceRequest>(std::move(entry.request), id);
            request->graphData = std::move(entry.graph);
            request->admissionTicket = std::move(ticket);
            if (!descriptorReserve_.keepsRequest(request->heldDescriptors(), std::chrono::steady_clock::now())) {
                // Free now, not once the answer is written.
                request->closeDescriptors();
                refuseLostDescriptors(std::move(request));
                return true;
            }
            return handleMessage(std::move(request));
        }
        case ReceivedRequest::GraphTooLarge:
        case ReceivedRequest::GraphOverBudget: {
            // Logged where it was refused; the reader keeps the stream in
            // step. Other clients' graphs filling the bound, or this one's
            // bytes no longer arriving, say nothing of the graph itself.
            const int code = entry.kind == ReceivedRequest::GraphOverBudget ? VEXA_ERROR_TOO_MANY_GRAPH
                                                                            : VEXA_ERROR_INVALID_GRAPH_PATH;
            auto request = std::make_unique<ServiceRequest>(std::move(entry.request), id);
            request->admissionTicket = std::move(ticket);
            request->graphGivenBack = entry.givenBack;
            answerBadGraph(std::move(request), code, false);
            return true;
        }
        case ReceivedRequest::DescriptorsLost: {
            auto request = std::make_unique<ServiceRequest>(std::move(entry.request), id);
            request->admissionTicket = std::move(ticket);
            refuseLostDescriptors(std::move(request));
            return true;
        }
        case ReceivedRequest::FrameTooLarge: {
            LOGE("Error: request frame on socket %d is over the size limit", id);
            auto message = std::make_unique<VexaMsgReqBase>();
            message->mutable_base()->set_msg_type(VEXA_MESSAGE_CREATE_GRAPH_REQ);
            message->set_need_response(true);
            message->mutable_base()->set_client_id(managers_.clients->getClientIdOnConnection(id));
            auto request = std::make_unique<ServiceRequest>(std::move(message), id);
            request->admissionTicket = std::move(ticket);
            answerBadGraph(std::move(request), VEXA_ERROR_INVALID_GRAPH_PATH, true);
            // The answer closes the connection once written; reading stops now.
            blockConnection(id);
            return true;
        }
    }
    return false;
}

void MessageDispatcher::pauseReading(int id, ConnectionState& state) {
    state.paused = true;
    // Level-triggered: still watched for reading, its waiting bytes would be
    // reported at every wait. A hang-up still is, so that what waits of a
    // peer that is gone is dropped rather than handled.
    IPC::ConnectionPtr connection = IPC::ConnectionBase::findConnectionById(id);
    if (connection) {
        poller_->watchReadable(connection.get(), false);
    }
}

void MessageDispatcher::resumeReading() {
    for (int id : admission_->takeResumable()) {
        ConnectionState* found = stateOf(id);
        if (found == nullptr || !found->paused) {
            continue;
        }
        found->paused = false;
        found->resumedAt = std::chrono::steady_clock::now();
        if (!dispatchWaiting(id)) {
            closeConnect(id);
            continue;
        }
        found = stateOf(id);
        if (found == nullptr || found->paused) {
            continue;
        }
        IPC::ConnectionPtr connection = IPC::ConnectionBase::findConnectionById(id);
        if (!connection || !poller_->watchReadable(connection.get(), true)) {
            closeConnect(id);
        }
    }
}

void MessageDispatcher::noteOverShare(int id, unsigned uid) {
    // Once per episode: a user at its share may try again and again.
    if (slotShare_->firstRefusal(uid)) {
        LOGE(
            "Error: connection %d refused: user %u holds %zu connections, its share of the service's %d; until one "
            "of them ends, further ones of this user are only counted",
            id, uid, slotShare_->heldBy(uid), IPC::IPC_CONN_FD_MAX);
    } else {
        LOGD("connection %d refused: user %u holds its share of connections (%lu refused)", id, uid,
             slotShare_->refusalsOf(uid));
    }
}

void MessageDispatcher::noteNoMember(int id, unsigned uid, bool noAccount) {
    // Once per episode: a member may hold thousands of uids, each trying
    // again and again.
    const unsigned long count = membership_->noteRefused(uid, std::chrono::steady_clock::now());
    if (count == 1) {
        LOGE(
            "Error: connection %d refused: its user %u %s; only root, the service's user and members of group %s "
            "are served. Until this user has gone quiet for a minute, its further connections are only counted",
            id, uid, noAccount ? "has no account (a subordinate uid of a user namespace, say)" : "is not a member",
            group_);
    } else {
        LOGD("connection %d refused: user %u is no member of group %s (%lu refused)", id, uid, group_, count);
    }
}

void MessageDispatcher::refuseOverShare(ConnectionState& state) {
    const int id = state.id;
    ReceivedRequest entry = std::move(state.waiting.front());
    state.waiting.pop_front();
    slotShare_->told(id);
    if (entry.kind == ReceivedRequest::Request && entry.request->base().msg_type() == VEXA_MESSAGE_REGISTER_REQ) {
        // Over the share a limit reached: the application may try again once
        // this user's other connections are fewer. No member: no rights.
        const int code = state.noMember ? VEXA_ERROR_NO_RIGHTS : VEXA_ERROR_TOO_MANY_TASK;
        auto request = std::make_unique<ServiceRequest>(std::move(entry.request), id);
        request->clientId = 0;
        request->message->mutable_base()->set_client_id(0);
        request->closeAfterAnswer = true;
        managers_.results->enqueueSendRegisterResponse(0, code, std::move(request));
        blockConnection(id);
        return;
    }
    // Only a registration is answered; anything else ends the connection.
    closeConnect(id);
}

void MessageDispatcher::closeUntoldConnections() {
    for (int id : slotShare_->takeUntold(std::chrono::steady_clock::now())) {
        if (stateOf(id) != nullptr) {
            closeConnect(id);
        }
    }
}

void MessageDispatcher::answerBadGraph(RequestPtr request, int code, bool thenClose) {
    applyTrust(*request);
    request->closeAfterAnswer = thenClose;
    managers_.results->enqueueSendCreateGraphResponse(nullptr, code, std::move(request));
}

void MessageDispatcher::refuseLostDescriptors(RequestPtr request) {
    applyTrust(*request);
    const int code = VEXA_ERROR_TOO_MANY_TASK;
    // Once per shortage: while it lasts every client's requests may meet it.
    if (lostDescriptorRequests_++ == 0) {
        LOGE(
            "Error: infer request(reqSeqNo=%lu) of client %lu on socket %d refused (%d): the service is out of "
            "descriptors for its buffers; until they are free again, further ones are only counted",
            request->message->req_seq_no(), request->clientId, request->connection, code);
        nextShortageCheck_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kShortageCheckMs);
    } else {
        LOGD("infer request(reqSeqNo=%lu) of client %lu on socket %d refused (%d): no descriptors for its buffers",
             request->message->req_seq_no(), request->clientId, request->connection, code);
    }
    managers_.results->enqueueSendCreateTaskResponse(nullptr, code, std::move(request));
}

void MessageDispatcher::noteShortageEnd() {
    if (lostDescriptorRequests_ == 0 || std::chrono::steady_clock::now() < nextShortageCheck_) {
        return;
    }
    nextShortageCheck_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kShortageCheckMs);
    long limit = 0;
    const long free = IPC::ConnectionUDS::freeDescriptors(&limit);
    if (DescriptorReserve::isShort(free, limit)) {
        return;
    }
    LOGI("Info: descriptors are free again; %lu infer request(s) were refused for want of them",
         lostDescriptorRequests_);
    lostDescriptorRequests_ = 0;
}

void MessageDispatcher::closeStalledConnections() {
    auto now = std::chrono::steady_clock::now();
    // Every request wakes this thread; looking over every connection as often
    // as an idle poll would is enough.
    if (now < nextStallCheck_) {
        return;
    }
    nextStallCheck_ = now + std::chrono::milliseconds(kPollTimeoutMs);
    std::vector<int> stalled;
    std::vector<std::pair<int, VexaGraphGivenBack>> givingBack;
    // Slots are taken lowest first: those above the highest used are empty.
    for (size_t slot = 0; slot < slotsUsed_; ++slot) {
        ConnectionState* entry = connections_[slot].get();
        if (entry == nullptr) {
            continue;
        }
        switch (stallOf(*entry, now)) {
            case Stall::None:
                break;
            case Stall::GiveBackGraph:
                givingBack.emplace_back(entry->id, VEXA_GRAPH_STOPPED_ARRIVING);
                break;
            case Stall::BehindPace:
                givingBack.emplace_back(entry->id, VEXA_GRAPH_TOO_SLOW);
                break;
            case Stall::Close:
                stalled.push_back(entry->id);
                break;
        }
    }
    for (const auto& graph : givingBack) {
        giveBackStalledGraph(graph.first, graph.second);
    }
    for (int id : stalled) {
        LOGI("failed to receive vexa message from socket (%d)", id);
        closeConnect(id);
    }
}

MessageDispatcher::Stall MessageDispatcher::stallOf(ConnectionState& state,
                                                    std::chrono::steady_clock::time_point now) const {
    RequestReader& reader = state.reader;
    if (state.paused || !reader.inFrame() || reader.waitingForRoom()) {
        return Stall::None;
    }
    auto since = std::max(reader.lastProgress(), state.resumedAt);
    auto quiet = now - since;
    if (quiet > std::chrono::milliseconds(kQuietFrameTimeoutMs)) {
        return reader.receivingGraph() ? Stall::GiveBackGraph : Stall::Close;
    }
    if (quiet > std::chrono::milliseconds(kReceiveTimeoutMs)) {
        if (reader.holdsDescriptors()) {
            return Stall::Close;
        }
        // A body cannot be given back without losing the stream.
        if (reader.frameBytesHeld() > 0 && frameBudget_->refusedSince(since)) {
            return Stall::Close;
        }
        if (reader.graphBytesReceived() > 0 && graphBudget_ && graphBudget_->refusedSince(since)) {
            return Stall::GiveBackGraph;
        }
    }
    // Moving, but maybe too slowly for what it holds while another user
    // waits: looked at every time, so that the watch starts at once.
    return reader.graphBehindPace(now) ? Stall::BehindPace : Stall::None;
}

void MessageDispatcher::giveBackStalledGraph(int id, VexaGraphGivenBack why) {
    ConnectionState* state = stateOf(id);
    if (state == nullptr) {
        return;
    }
    const size_t received = state->reader.graphBytesReceived();
    if (!state->reader.giveBackGraph(why, &received_)) {
        return;
    }
    if (why == VEXA_GRAPH_TOO_SLOW) {
        LOGE(
            "Error: graph data on socket %d arrived too slowly after %zu bytes while another user's graph waited for "
            "the bound of %lu bytes: refused, the rest is read and dropped",
            id, received, graphBudget_->limit());
    } else {
        LOGE("Error: graph data on socket %d stopped arriving after %zu bytes: refused, the rest is read and dropped",
             id, received);
    }
    for (ReceivedRequest& entry : received_) {
        state->waiting.push_back(std::move(entry));
    }
    received_.clear();
    if (!dispatchWaiting(id)) {
        closeConnect(id);
    }
}

bool MessageDispatcher::handleMessage(RequestPtr request) {
    int type = request->message->base().msg_type();
    Handler handler = type >= 0 && static_cast<size_t>(type) < handlers_.size() ? handlers_[type] : nullptr;
    if (handler == nullptr) {
        LOGE("Error: invalid message type (%d)", type);
        return false;
    }
    applyTrust(*request);
    (this->*handler)(std::move(request));
    return true;
}

void MessageDispatcher::applyTrust(ServiceRequest& request) const {
    VexaMsgReqBase& message = *request.message;
    int id = request.connection;
    int type = message.base().msg_type();
    unsigned long named = message.base().client_id();
    unsigned long trusted = type == VEXA_MESSAGE_REGISTER_REQ ? 0 : trustedClientId(message, id);
    if (named != trusted) {
        // Acting for a client is allowed only on that client's connection;
        // anything else is handled, and answered, as from an unknown client.
        if (type != VEXA_MESSAGE_REGISTER_REQ) {
            LOGE("Error: client(%lu) is not registered on socket %d", named, id);
        }
        message.mutable_base()->set_client_id(0);
    }
    request.clientId = trusted;
}

unsigned long MessageDispatcher::trustedClientId(const VexaMsgReqBase& request, int id) const {
    unsigned long clientId = request.base().client_id();
    return managers_.clients->isClientOnConnection(clientId, id) ? clientId : 0;
}

void MessageDispatcher::blockConnection(int id) {
    // Drops a partial frame, and requests not yet admitted, with what came
    // with them.
    if (stateOf(id) != nullptr) {
        connections_[slotOf(id)].reset();
    }
    admission_->forget(id);
    IPC::ConnectionPtr connection = IPC::ConnectionBase::findConnectionById(id);
    if (!connection) {
        return;  // already gone
    }
    connection->blockPoller();
    // A blocked connection whose peer hung up would be reported at every
    // wait; it no longer needs to be watched at all.
    if (IPC::Poller* poller = connection->getPoller()) {
        poller->remove(connection.get());
        if (blockedBySlot_.size() <= slotOf(id)) {
            blockedBySlot_.resize(slotOf(id) + 1, 0);
        }
        blockedBySlot_[slotOf(id)] = id;
    }
}

void MessageDispatcher::closeConnect(int id) {
    ++closedSinceReturn_;
    LOGP(debugProcess_, "block IPC connection(socket=%d)", id);
    blockConnection(id);
    LOGP(debugProcess_, "close Client(socket=%d)", id);
    managers_.clients->closeClient(id);
}

// ---- handlers ----

namespace {

void* messageAddressOf(const RequestPtr& request) {
    return static_cast<void*>(request->message.get());
}

}  // namespace

void MessageDispatcher::handleRegister(RequestPtr request) {
    int id = request->connection;
    const VexaMsgReqRegister& msg = request->message->register_();
    const std::string& name = msg.client_name();
    bool nameFits = name.size() <= ClientManager::kMaxClientNameLength;
    if (nameFits) {
        // The name only decorates error texts.
        if (IPC::ConnectionPtr connection = IPC::ConnectionBase::findConnectionById(id)) {
            connection->setUserName(StringHelper::loggable(name));
        }
    }
    LOGP(debugProcess_, "enqueue register request(reqSeqNo=%lu): clientName=%s socket=%d request=%p",
         request->message->req_seq_no(),
         StringHelper::loggable(nameFits ? name : name.substr(0, ClientManager::kMaxClientNameLength) + "..."), id,
         messageAddressOf(request));
    std::string copy = name;
    auto major = static_cast<unsigned short>(msg.api_major_version());
    auto minor = static_cast<unsigned short>(msg.api_minor_version());
    managers_.clients->enqueueRegisterClient(copy, major, minor, std::move(request));
}

void MessageDispatcher::handleUnregister(RequestPtr request) {
    int id = request->connection;
    unsigned long client = request->clientId;
    if (client != 0) {
        // Only the client's own connection stops being read; a refused
        // unregister leaves the connection as it was.
        LOGP(debugProcess_, "remove socket %d from listening list", id);
        blockConnection(id);
    }
    LOGP(debugProcess_, "enqueue unregister request(reqSeqNo=%lu): client=%lu socket=%d request=%p",
         request->message->req_seq_no(), client, id, messageAddressOf(request));
    managers_.clients->enqueueUnregisterClient(std::move(request));
}

void MessageDispatcher::handleCreateGraph(RequestPtr request) {
    const VexaMsgReqCreateGraph& msg = request->message->create_graph();
    GraphMsgInfo info;
    info.path = msg.graph_path();
    info.name = msg.graph_name();
    if (request->graphData && msg.graph_data_size() != 0) {
        // The graph bytes pass from the request to the info.
        info.data = std::move(request->graphData);
        info.dataSize = msg.graph_data_size();
        request->message->mutable_create_graph()->clear_graph_data_addr();
    }
    info.groupTag = msg.group_tag();
    info.graphTag = msg.graph_tag();
    info.streamId = msg.stream_id();
    info.deviceTag = msg.device_tag();
    info.bindDevice = msg.bind_device();
    info.runtimePriority = msg.runtime_priority();
    info.updateRuntimePriority = msg.update_runtime_priority();
    info.useSGAD = msg.use_sgad();
    info.subclass = static_cast<int32_t>(msg.subclass());
    info.expectDeviceNumber = static_cast<int32_t>(msg.expect_devices());
    info.setLogCopies();
    LOGP(debugProcess_,
         "enqueue create graph request(reqSeqNo=%lu): client=%lu graphPath=%s graphDataSize=%lu graphName=%s "
         "subclass=%d expectDevices=%d socket=%d request=%p",
         request->message->req_seq_no(), request->clientId, info.logPath, info.dataSize, info.logName, info.subclass,
         info.expectDeviceNumber, request->connection, messageAddressOf(request));
    managers_.graphs->enqueueCreateGraph(std::move(info), std::move(request));
}

void MessageDispatcher::handleDestroyGraph(RequestPtr request) {
    const VexaMsgReqDestroyGraph& msg = request->message->destroy_graph();
    unsigned long graph = msg.graph_id();
    std::string deviceTag = msg.device_tag();
    LOGP(debugProcess_,
         "enqueue destroy graph request(reqSeqNo=%lu): client=%lu graph=%lu device_tag=%s socket=%d request=%p",
         request->message->req_seq_no(), request->clientId, graph, StringHelper::loggable(deviceTag),
         request->connection, messageAddressOf(request));
    managers_.graphs->enqueueDestroyGraph(graph, std::move(deviceTag), std::move(request));
}

void MessageDispatcher::handleInferTask(RequestPtr request) {
    unsigned long client = request->clientId;
    const VexaMsgReqInferTask& msg = request->message->infer_task();
    unsigned long graph = msg.graph_id();
    // The descriptors pass from the request to the task parameters.
    std::unique_ptr<VexaTaskParam> param =
        VexaTaskParam::create(toBuffer(msg.input_buffer()), toBuffer(msg.output_buffer()), toBuffer(msg.aux_buffer()));
    request->releaseDescriptors();
    if (Log::instance()->isWritten(true, LOG_DEBUG)) {
        LOGD("[TrackFd] create: clientId=%lu graphId=%lu inFd=%d outFd=%d auxFd=%d", client, graph,
             msg.input_buffer().fd(), msg.output_buffer().fd(), msg.aux_buffer().fd());
    }
    LOGP(debugProcess_, "enqueue infer task request(reqSeqNo=%lu): client=%lu graph=%lu socket=%d request=%p",
         request->message->req_seq_no(), client, graph, request->connection, messageAddressOf(request));
    managers_.tasks->enqueueCreateTask(graph, std::move(param), std::move(request));
}

void MessageDispatcher::handleCancelTask(RequestPtr request) {
    unsigned long task = request->message->cancel_task().task_id();
    LOGP(debugProcess_, "enqueue cancel task request(reqSeqNo=%lu): client=%lu task=%lu socket=%d request=%p",
         request->message->req_seq_no(), request->clientId, task, request->connection, messageAddressOf(request));
    managers_.tasks->enqueueCancelTask(task, std::move(request));
}

void MessageDispatcher::handleQueryBufferSize(RequestPtr request) {
    unsigned long graph = request->message->query_buffer_size().graph_id();
    LOGP(debugProcess_,
         "enqueue query graph buffer size request(reqSeqNo=%lu): client=%lu graph=%lu socket=%d request=%p",
         request->message->req_seq_no(), request->clientId, graph, request->connection, messageAddressOf(request));
    managers_.graphs->enqueueQueryBufferSize(graph, std::move(request));
}

void MessageDispatcher::handleQueryStatus(RequestPtr request) {
    unsigned long queryType = request->message->query_status().query_type();
    LOGP(debugProcess_, "enqueue query status request(reqSeqNo=%lu): client=%lu query_type=%lu socket=%d request=%p",
         request->message->req_seq_no(), request->clientId, queryType, request->connection, messageAddressOf(request));
    managers_.printer->enqueueQueryStatus(queryType, std::move(request));
}

void MessageDispatcher::handleResetDevice(RequestPtr request) {
    const VexaMsgReqResetDevice& msg = request->message->reset_device();
    unsigned deviceId = msg.device_id();
    bool resetAll = (msg.reset_all_devices() & 0xff) != 0;
    LOGP(debugProcess_,
         "enqueue reset device request(reqSeqNo=%lu): client=%lu deviceId=%u resetAllDevices=%d socket=%d "
         "request=%p",
         request->message->req_seq_no(), request->clientId, deviceId, resetAll ? 1 : 0, request->connection,
         messageAddressOf(request));
    managers_.devices->enqueueResetDevice(deviceId, resetAll, std::move(request));
}

void MessageDispatcher::handleGroupDevice(RequestPtr request) {
    const VexaMsgReqGroupDevice& msg = request->message->group_device();
    if (!GroupDeviceInfo::isWithinBounds(msg)) {
        // Refused before anything of it is copied into service structures.
        managers_.results->enqueueSendGroupDeviceResponse(VEXA_ERROR_INVALID_PARAMETER, std::move(request));
        return;
    }
    GroupDeviceInfo info = GroupDeviceInfo::fromMessage(msg);
    managers_.devices->enqueueGroupDevice(std::move(info), std::move(request));
}

void MessageDispatcher::handleUngroupDevice(RequestPtr request) {
    std::string groupTag = request->message->ungroup_device().group_tag();
    managers_.devices->enqueueUngroupDevice(std::move(groupTag), std::move(request));
}

}  // namespace vexa
