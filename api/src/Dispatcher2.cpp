#include "api/src/Dispatcher2.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "api/src/ProcessFork.h"
#include "api/src/ServiceListener.h"
#include "api/src/ServicePeer.h"
#include "protocol/src/vexa_protocol.h"
#include "utils/GlobalMutex.h"
#include "utils/LockHolder.h"
#include "utils/Log.h"
#include "utils/PeerCredentials.h"
#include "utils/ProcessInfo.h"
#include "utils/ThreadUtils.h"

namespace vexa {

namespace {

constexpr int kConnectAttempts = 3;
// How long a client tries to meet the service's own listener at its path
// while other listeners stand there: within the time a client waits for a
// ready service.
constexpr std::chrono::seconds kConfirmServiceWait(10);
constexpr int kReceivePollMs = 100;
// A service that has not answered for this long is looked at (its state in
// /proc), then once a second: far beyond a usual answer, far within every
// time-out.
constexpr std::chrono::milliseconds kQuietBeforeStopCheck(1500);
constexpr std::chrono::seconds kStopCheckInterval(1);
constexpr unsigned long kEventPoolWorkers = 3;
// Room in the event pool beyond the task limit; also the least room it has.
constexpr long kEventPoolSpare = 5;
// A write that moves no byte for this long fails, so a withdrawal that waits
// for a write in progress never waits on a service that stopped reading.
constexpr int kSendStallMs = 30000;

unsigned long eventPoolBound(long maxCacheTaskNum) {
    return static_cast<unsigned long>(std::max(maxCacheTaskNum, 0L)) + kEventPoolSpare;
}

template <class List>
bool eraseObject(List& list, const VexaRequest* request) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->get() == request) {
            list.erase(it);
            return true;
        }
    }
    return false;
}

bool containsObject(const RequestList& list, const VexaRequest* request) {
    return std::any_of(list.begin(), list.end(),
                       [request](const std::shared_ptr<VexaRequest>& entry) { return entry.get() == request; });
}

}  // namespace

std::shared_ptr<VexaRequest> findRequestInListBySeqNo(unsigned long seq, RequestList& list, bool remove) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if ((*it)->getReqSeqNo() == seq) {
            std::shared_ptr<VexaRequest> found = *it;
            if (remove) {
                list.erase(it);
            }
            return found;
        }
    }
    return nullptr;
}

std::shared_ptr<VexaTask> findRequestInListByTaskId(unsigned long taskId, TaskList& list, bool remove) {
    // Every task the service has not (yet) accepted has id 0.
    if (taskId == 0) {
        return nullptr;
    }
    for (auto it = list.begin(); it != list.end(); ++it) {
        if ((*it)->getTaskId() == taskId) {
            std::shared_ptr<VexaTask> found = *it;
            if (remove) {
                list.erase(it);
            }
            return found;
        }
    }
    return nullptr;
}

Dispatcher2::Dispatcher2(std::string& name, long maxCacheTaskNum, ServiceEndpoint endpoint)
    : name_(name),
      endpoint_(std::move(endpoint)),
      ownerForkGeneration_(forkGeneration()),
      stopWatch_(kQuietBeforeStopCheck, kStopCheckInterval) {
    // An application's callback may destroy its client on this pool's own
    // worker. The library has no later moment of its own to join that worker
    // (and a forked child must never join its parent's threads), so it ends
    // by itself once the callback returns.
    eventPool_ = std::make_unique<ThreadPool>("Dispatcher", kEventPoolWorkers, eventPoolBound(maxCacheTaskNum),
                                              [](std::thread worker) { worker.detach(); });
    try {
        poller_ = std::make_unique<IPC::Poller>();
        connection_ = std::make_unique<IPC::ConnectionUDS>(poller_.get());
        connection_->setSendTimeout(kSendStallMs);
    } catch (const std::exception& e) {
        // No connection at all: a dispatcher that refuses every request.
        LOGE("Error: Client dispatcher of %s has no connection: %s", name_, e.what());
        connection_.reset();
        poller_.reset();
        return;
    }
    alive_.store(true);
    init();
}

Dispatcher2::~Dispatcher2() {
    shutdown();
}

void Dispatcher2::shutdown() {
    if (shutDown_) {
        return;
    }
    shutDown_ = true;
    alive_.store(false);
    {
        MutexLock lock(senderMutex_);
        exit_.store(true);
        senderWakeUp_.notify_all();
    }
    if (connection_) {
        connection_->close();
    }
    // Otherwise the receiver sees exit_ only at its next poll time-out.
    if (poller_) {
        poller_->wake();
    }
    waitSenderExit();
    waitReceiverExit();
    {
        // A write on an application or callback thread ends soon, as the
        // connection is shut down; it must not outlive the connection.
        UniqueLock lock(senderMutex_);
        while (writing_) {
            senderWakeUp_.wait(lock);
        }
    }
    connection_.reset();
    poller_.reset();
    LOGI("Info: Client dispatcher exit.");
    // Nothing arrives any more: each task still outstanding gets its
    // lost-connection callback, run before the pool stops.
    endAllRequests(true);
    // On one of the pool's own workers (a callback destroying its client)
    // the pool leaves that worker to end after the callback.
    eventPool_.reset();
    endAllRequests(false);
    destroyed_->store(true);
}

bool Dispatcher2::init() {
    connected_ = connectToService();
    senderThread_ = std::thread(&Dispatcher2::sendRoutine, this);
    receiverThread_ = std::thread(&Dispatcher2::receiveRoutine, this);
    return true;
}

bool Dispatcher2::connectToService() {
    const std::string& path = endpoint_.socketPath;
    const ServiceTrust trust = serviceTrustOf(endpoint_.serviceUser);
    // Opened once a listener is met: no file is made where none listens.
    std::unique_ptr<GlobalMutex> ready;
    LockHolderSearch readyHolders;
    const auto begin = std::chrono::steady_clock::now();
    int lastError = 0;
    int failedConnects = 0;
    auto nextCountedFailure = begin;
    ListenerFacts facts;
    ListenerVerdict verdict = ListenerVerdict::kNoReadyService;
    bool listenerSeen = false;
    for (;;) {
        bool connected = false;
        try {
            connected = connection_->connect(path);
        } catch (const std::exception& e) {
            LOGE("Error: Can not create a connection to service (socket: %s): %s", path, e.what());
            return false;
        }
        if (!connected) {
            // Kept: the log lines and the sleep may change errno.
            lastError = errno;
            // Counted once a second, tried again soon meanwhile: a member
            // may swap or remove the service's socket file at any moment,
            // and the service's own stands there again a moment later.
            const auto now = std::chrono::steady_clock::now();
            if (now >= nextCountedFailure) {
                if (failedConnects == kConnectAttempts) {
                    break;
                }
                LOGW("Warning: Try to connect to service (socket: %s) for %d-th time, failed. errno = %d[%s]", path,
                     failedConnects, lastError, strerror(lastError));
                ++failedConnects;
                nextCountedFailure = now + std::chrono::seconds(1);
            }
            std::this_thread::sleep_for(kListenerRetryPause);
            continue;
        }
        PeerCredentials peer;
        if (!peerCredentialsOf(connection_->nativeHandle(), peer)) {
            lastError = errno;
            connection_->close();
            break;
        }
        listenerSeen = true;
        if (!ready) {
            ready = std::make_unique<GlobalMutex>(endpoint_.readyLockPath, true);
        }
        facts = gatherListenerFacts(*ready, readyHolders, isHeld(*ready), peer, trust);
        verdict = decideListener(facts);
        if (verdict == ListenerVerdict::kService) {
            servicePid_ = peer.pid;
            break;
        }
        // Nothing is sent to a listener not confirmed as the service.
        connection_->close();
        // A member's listener may stand at the path most of the time: the
        // service's is tried again soon (where the service cannot be seen,
        // the starter has met one of a user no member can act as).
        if (std::chrono::steady_clock::now() - begin >= kConfirmServiceWait) {
            break;
        }
        std::this_thread::sleep_for(kListenerRetryPause);
    }
    if (!connection_->connected()) {
        if (listenerSeen) {
            LOGE("Error: Refused to talk to service (socket: %s): %s.", path, listenerRefusal(path, facts, verdict));
            alive_.store(false);
        } else if (lastError != 0) {
            LOGE("Error: Can not connect to service (socket: %s). errno = %d[%s]", path, lastError,
                 strerror(lastError));
        } else {
            LOGE("Error: Can not connect to service (socket: %s).", path);
        }
        return false;
    }
    std::string why;
    if (!verifyServicePeer(connection_->nativeHandle(), path, trust, &why)) {
        LOGE("Error: Refused to talk to service (socket: %s): %s", path, why);
        connection_->close();
        alive_.store(false);
        return false;
    }
    return true;
}

bool Dispatcher2::isInherited() const {
    return forkGeneration() != ownerForkGeneration_;
}

void Dispatcher2::closeInheritedDescriptors() {
    if (!isInherited()) {
        return;
    }
    if (connection_) {
        IPC::ConnectionUDS::closeDescriptor(connection_->nativeHandle());
    }
    if (poller_) {
        IPC::ConnectionUDS::closeDescriptor(poller_->nativeHandle());
    }
}

bool Dispatcher2::sendRequest(std::shared_ptr<VexaRequest> request) {
    // Anything written from a child would interleave with the parent's
    // frames on the shared socket.
    if (!request || isInherited()) {
        return false;
    }
    {
        MutexLock lock(senderMutex_);
        // Tested under the lock: a request accepted here is one the
        // lost-connection sweep, which takes this lock, will see.
        if (!alive_.load()) {
            return false;
        }
        // Graph bytes may fill the socket for long: those stay with the
        // sender, so the caller never waits for the service to read them.
        if (writing_ || !toSendList_.empty() || request->getMessageType() == VEXA_MESSAGE_CREATE_GRAPH_REQ) {
            LOGP(true, "to push request %s (ReqSeqNo: %ld)to reqToSendList.", request->getMessageTypeStr(),
                 request->getReqSeqNo());
            toSendList_.push_back(std::move(request));
            // Behind a write in progress the sender could not take it yet:
            // that write's end wakes it instead.
            if (!writing_) {
                senderWakeUp_.notify_one();
            }
            return true;
        }
        beginWrite(request);
        request->waitToSend();  // see beginWrite
    }
    const WriteResult result = writeTracked(*request);
    request->reqIsSent();
    endWrite(result, request);
    return true;
}

void Dispatcher2::beginWrite(const std::shared_ptr<VexaRequest>& request) {
    writing_ = true;
    if (request->needResponse()) {
        LOGP(true, "[Sender] Insert request %ld to SentList.", request->getReqSeqNo());
        sentList_.push_back(request);
    }
    if (request->needEvent()) {
        if (auto task = std::dynamic_pointer_cast<VexaTask>(request)) {
            LOGP(true, "[Sender] Insert request %ld to WaitTaskDoneList.", request->getReqSeqNo());
            MutexLock taskLock(waitTaskDoneMutex_);
            waitTaskDoneList_.push_back(std::move(task));
        }
    }
}

void Dispatcher2::endWrite(WriteResult result, const std::shared_ptr<VexaRequest>& request) {
    // Before the write ends: a shutdown waiting for it frees the connection
    // and the event pool, which marking dead uses, once writing_ is clear.
    if (result == WriteResult::Failed) {
        markDead();
    } else if (result == WriteResult::DescriptorClosed) {
        refuseUnwritten(request);
    }
    bool queued = false;
    {
        MutexLock lock(senderMutex_);
        writing_ = false;
        queued = !toSendList_.empty();
    }
    // Requests queued meanwhile waited for this write; with none the sender
    // would wake only to sleep again. A shutdown waits for the write too.
    if (exit_.load()) {
        senderWakeUp_.notify_all();
    } else if (queued) {
        senderWakeUp_.notify_one();
    }
}

Dispatcher2::WriteResult Dispatcher2::writeTracked(VexaRequest& request) {
    LOGP(true, "[Sender] Sending request %ld ...", request.getReqSeqNo());
    // On our own connection, which outlives a write in progress (shutdown
    // waits for it): no lookup per request.
    const int rc = vexaSendOwnReqMessage(*connection_, *request.getReq());
    if (rc == 0) {
        LOGP(true, "[Sender] Sending request %ld done.", request.getReqSeqNo());
        return WriteResult::Written;
    }
    if (rc == kVexaSendDescriptorClosed) {
        return WriteResult::DescriptorClosed;
    }
    LOGE("[Sender] Send request %ld failed", request.getReqSeqNo());
    return WriteResult::Failed;
}

void Dispatcher2::refuseUnwritten(const std::shared_ptr<VexaRequest>& request) {
    {
        MutexLock lock(senderMutex_);
        eraseObject(sentList_, request.get());
    }
    {
        MutexLock lock(waitTaskDoneMutex_);
        eraseObject(waitTaskDoneList_, request.get());
    }
    request->markDescriptorClosed();
    request->onResponseReceived(nullptr);
}

bool Dispatcher2::withdrawRequest(const std::shared_ptr<VexaRequest>& request) {
    if (!request) {
        return false;
    }
    bool unsent = false;
    {
        MutexLock lock(senderMutex_);
        unsent = eraseObject(toSendList_, request.get());
        eraseObject(sentList_, request.get());
    }
    {
        MutexLock lock(waitTaskDoneMutex_);
        eraseObject(waitTaskDoneList_, request.get());
    }
    if (!unsent) {
        // The sender took the request's send lock before it released
        // senderMutex_, so a write in progress holds it now.
        request->waitToSend();
        request->reqIsSent();
    }
    return unsent;
}

void Dispatcher2::dropAnsweredTask(const std::shared_ptr<VexaTask>& task) {
    MutexLock lock(waitTaskDoneMutex_);
    eraseObject(waitTaskDoneList_, task.get());
    // Its task-done message came before a cancel took it out.
    if (!canceledTaskIds_.empty()) {
        canceledTaskIds_.erase(task->getTaskId());
    }
}

unsigned int Dispatcher2::getWaitTaskDoneSize() {
    MutexLock lock(waitTaskDoneMutex_);
    return static_cast<unsigned int>(waitTaskDoneList_.size());
}

std::shared_ptr<VexaRequest> Dispatcher2::getRequestBySeqNo(unsigned long seq) {
    MutexLock lock(senderMutex_);
    return findRequestInListBySeqNo(seq, sentList_, false);
}

void Dispatcher2::removeRequestBySeqNo(unsigned long seq) {
    MutexLock lock(senderMutex_);
    findRequestInListBySeqNo(seq, sentList_, true);
}

std::shared_ptr<VexaRequest> Dispatcher2::fetchRequestBySeqNo(unsigned long seq) {
    MutexLock lock(senderMutex_);
    return findRequestInListBySeqNo(seq, sentList_, true);
}

std::shared_ptr<VexaTask> Dispatcher2::getRequestByTaskId(unsigned long taskId) {
    MutexLock lock(waitTaskDoneMutex_);
    return findRequestInListByTaskId(taskId, waitTaskDoneList_, false);
}

void Dispatcher2::removeRequestByTaskId(unsigned long taskId) {
    MutexLock lock(waitTaskDoneMutex_);
    findRequestInListByTaskId(taskId, waitTaskDoneList_, true);
}

std::shared_ptr<VexaTask> Dispatcher2::fetchRequestByTaskId(unsigned long taskId) {
    MutexLock lock(waitTaskDoneMutex_);
    return findRequestInListByTaskId(taskId, waitTaskDoneList_, true);
}

std::shared_ptr<VexaTask> Dispatcher2::cancelRequestByTaskId(unsigned long taskId) {
    MutexLock lock(waitTaskDoneMutex_);
    std::shared_ptr<VexaTask> task = findRequestInListByTaskId(taskId, waitTaskDoneList_, true);
    if (task) {
        canceledTaskIds_.insert(taskId);
    }
    return task;
}

bool Dispatcher2::forgetCanceledTask(unsigned long taskId) {
    MutexLock lock(waitTaskDoneMutex_);
    return canceledTaskIds_.erase(taskId) != 0;
}

void Dispatcher2::updateMaxReceivedTaskId(unsigned long taskId) {
    // Raised by the sending threads and the receive thread (once per
    // task-done): a compare-and-swap, no lock on that path.
    unsigned long seen = maxReceivedTaskId_.load();
    while (taskId > seen && !maxReceivedTaskId_.compare_exchange_weak(seen, taskId)) {
    }
}

bool Dispatcher2::verifyTask(unsigned long taskId) const {
    return taskId <= maxReceivedTaskId_.load();
}

void Dispatcher2::signalAllTasks() {
    endAllRequests(true);
}

void Dispatcher2::endAllRequests(bool onPool) {
    std::list<std::shared_ptr<VexaRequest>> unsent;
    RequestList unanswered;
    {
        MutexLock lock(senderMutex_);
        unsent.swap(toSendList_);
        unanswered.swap(sentList_);
    }
    TaskList tasks;
    {
        MutexLock lock(waitTaskDoneMutex_);
        tasks.swap(waitTaskDoneList_);
        canceledTaskIds_.clear();
    }
    for (const std::shared_ptr<VexaTask>& task : tasks) {
        // A task that never got its response fails through that response
        // alone; one claimed by its task-done message completes with it.
        if (!task->claimDelivery() || containsObject(unanswered, task.get())) {
            continue;
        }
        bool queued = onPool && eventPool_->enqueueNotice([task, prefix = logPrefix()] {
            ScopedLogPrefix scope(prefix);
            task->onEventReceived(nullptr);
        });
        if (!queued) {
            task->cancelTask();
            task->onEventReceived(nullptr);
        }
    }
    for (const std::shared_ptr<VexaRequest>& request : unsent) {
        request->onResponseReceived(nullptr);
    }
    for (const std::shared_ptr<VexaRequest>& request : unanswered) {
        request->onResponseReceived(nullptr);
    }
}

void Dispatcher2::waitSenderExit() {
    if (!senderThread_.joinable()) {
        return;
    }
    senderWakeUp_.notify_all();
    senderExit_.wait();
    senderThread_.join();
}

void Dispatcher2::waitReceiverExit() {
    if (!receiverThread_.joinable()) {
        return;
    }
    receiverExit_.wait();
    receiverThread_.join();
}

void Dispatcher2::dump() {
    std::string text = "Dump Dispatcher:\n";
    {
        MutexLock lock(senderMutex_);
        text += "To Send List:\n-------------\n";
        for (const auto& request : toSendList_) {
            text += request->dump(false);
        }
        text += "Sent List:\n----------\n";
        for (const auto& request : sentList_) {
            text += request->dump(false);
        }
    }
    {
        MutexLock lock(waitTaskDoneMutex_);
        text += "WaitTaskDone List:\n------------------\n";
        for (const auto& task : waitTaskDoneList_) {
            text += task->dump(false);
        }
    }
    LOGD("%s", text);
}

void Dispatcher2::clearSentList() {
    MutexLock lock(senderMutex_);
    sentList_.clear();
}

void Dispatcher2::clearWaitTaskDoneList() {
    MutexLock lock(waitTaskDoneMutex_);
    waitTaskDoneList_.clear();
}

void Dispatcher2::clearAllLists() {
    clearWaitTaskDoneList();
    clearSentList();
}

int Dispatcher2::sendMessage(int connectionId, VexaMsgReqBase& message) {
    return vexaSendReqMessage(connectionId, message);
}

int Dispatcher2::receiveMessage(int connectionId, VexaMsgRspBase& message) {
    return vexaReceiveRspMessage(connectionId, message);
}

void Dispatcher2::sendRoutine() {
    senderThreadId_.store(ThreadUtils::getThreadId());
    Log::setThreadPrefix(logPrefix());
    LOGI("Info: SenderRoutine starts.");
    for (;;) {
        std::shared_ptr<VexaRequest> request;
        {
            UniqueLock lock(senderMutex_);
            LOGP(true, "[Sender] m_reqToSendList_1 size = %d", static_cast<int>(toSendList_.size()));
            while (toSendList_.empty() || writing_) {
                LOGP(true, "[Sender] Wait for req to come ...");
                if (exit_.load()) {
                    senderExit_.post();
                    return;
                }
                senderWakeUp_.wait(lock);
            }
            if (exit_.load()) {
                senderExit_.post();
                return;
            }
            request = toSendList_.front();
            toSendList_.pop_front();
            LOGP(true, "[Sender] Request %ld comes.", request->getReqSeqNo());
            beginWrite(request);
            request->waitToSend();  // see beginWrite
        }
        const WriteResult result = writeTracked(*request);
        request->reqIsSent();
        endWrite(result, request);
        if (result == WriteResult::Failed) {
            senderExit_.post();
            return;
        }
    }
}

void Dispatcher2::receiveRoutine() {
    Log::setThreadPrefix(logPrefix());
    for (;;) {
        LOGF(true, "[Receiver] Waiting for response/event...");
        IPC::PollEvent event;
        bool got = poller_->wait(&event, kReceivePollMs);
        if (exit_.load()) {
            LOGI("Info: Listen Thread wake up and to exit.");
            receiverExit_.post();
            return;
        }
        if (!got) {
            if (stopWatch_.due(awaitingAnswer(), std::chrono::steady_clock::now()) && serviceStopped()) {
                markDead();
                receiverExit_.post();
                return;
            }
            continue;
        }
        stopWatch_.heard();
        LOGF(true, "[Receiver] Received %d response/event.", 1);
        if ((event.flags & IPC::POLL_READABLE) != 0) {
            if (handleEpollEvents(event.connection) == 0) {
                // Whatever came before a hang-up is read first; the hang-up
                // shows again once nothing is left.
                continue;
            }
            int err = errno;
            if ((event.flags & IPC::POLL_HANGUP) != 0) {
                LOGI("Info: Other side of pipe is closed, shut down socket.");
            } else if (err != 0) {
                LOGE("Error:Receive Msg error errno = %d[%s], shut down socket!", err, strerror(err));
            } else {
                // The lines above it say why (a closed peer, a bad frame).
                LOGE("Error:Receive Msg error, shut down socket!");
            }
        } else if ((event.flags & IPC::POLL_HANGUP) != 0) {
            LOGI("Info: Other side of pipe is closed, shut down socket.");
        } else {
            continue;
        }
        markDead();
        receiverExit_.post();
        return;
    }
}

int Dispatcher2::handleEpollEvents(IPC::ConnectionBase* connection) {
    if (connection == nullptr) {
        return -1;
    }
    // A closed peer or a bad frame sets no errno: an old value must not
    // show up as its reason.
    errno = 0;
    if (!reader_.receive(*connection)) {
        int err = errno;
        if (err != 0) {
            LOGE("Error:Receive wrong msg errno = %d[%s]", err, strerror(err));
            errno = err;
        }
        return -1;
    }
    // Messages that came together are handled in one wake-up.
    for (;;) {
        // Read straight into the response's own message; a task-done message
        // keeps the response as its carrier. One not filled waits for the
        // next frame.
        std::shared_ptr<VexaResponse> response =
            spareResponse_ ? std::move(spareResponse_) : std::make_shared<VexaResponse>();
        const VexaMsgRspBase* message = response->getRsp();
        const ResponseReader::Result result = reader_.next(response->mutableRsp());
        if (result != ResponseReader::kMessage) {
            if (result == ResponseReader::kNeedMore) {
                spareResponse_ = std::move(response);
            }
            errno = 0;
            return result == ResponseReader::kNeedMore ? 0 : -1;
        }
        if (message->base().msg_type() == VEXA_MESSAGE_TASK_DONE_MSG) {
            LOGP(true, "[Receiver] To handle event %s.", VexaMsgTypeStr(message->base().msg_type()));
            handleEvent(std::make_shared<VexaTaskDoneEvent>(std::move(response)));
        } else {
            LOGP(true, "[Receiver] To handle response %s to request(%ld).", VexaMsgTypeStr(message->base().msg_type()),
                 message->req_seq_no());
            handleResponse(std::move(response));
        }
        if (!connection->connected()) {
            return 0;  // the unregister response was the last message
        }
    }
}

void Dispatcher2::handleResponse(std::shared_ptr<VexaResponse> response) {
    std::shared_ptr<VexaRequest> request = fetchRequestBySeqNo(response->getReqSeqNo());
    if (!request) {
        LOGE("Error: Cannot find Request: id-%d.", response->getReqSeqNo());
        return;
    }
    answered_.store(true);
    const bool refusedRegistration =
        request->getMessageType() == VEXA_MESSAGE_REGISTER_REQ && response->getReturnCode() != 0;
    request->onResponseReceived(response);
    if (request->getMessageType() == VEXA_MESSAGE_UNREGISTER_REQ || refusedRegistration) {
        // The unregister response is the last message a client reads; so is
        // a refused registration's, after which the client is not usable
        // (and the service may close the connection: no loss to report).
        connection_->close();
    }
}

std::shared_ptr<VexaTask> Dispatcher2::claimTaskFor(const VexaEvent& event) {
    const auto* done = dynamic_cast<const VexaTaskDoneEvent*>(&event);
    if (done == nullptr) {
        return nullptr;
    }
    std::shared_ptr<VexaTask> task = getRequestByTaskId(done->getTaskId());
    if (task && task->claimDelivery()) {
        // Its callback may wait for it before the thread that sent it has
        // recorded the id from the response.
        updateMaxReceivedTaskId(done->getTaskId());
        return task;
    }
    return nullptr;
}

void Dispatcher2::handleEvent(std::shared_ptr<VexaEvent> event) {
    LOGP(true, "[Receiver] Call threadpool to handle event(%lu).", event->getEventSeqNo());
    // Claimed here, in the order messages arrive: a lost connection found
    // after this message leaves the task to it.
    std::shared_ptr<VexaTask> task = claimTaskFor(*event);
    // No callback to run: completing it here saves the pool's hand-off.
    if (task && task->deliverUnlessCallbackDue(std::static_pointer_cast<VexaTaskDoneEvent>(event))) {
        dropAnsweredTask(task);
        return;
    }
    auto job = [this, destroyed = destroyed_, event, task] {
        ScopedLogPrefix prefix(logPrefix());
        LOGP(true, "[Lambda] In threadpool, handling event(%lu).", event->getEventSeqNo());
        try {
            if (task) {
                task->onEventReceived(std::static_pointer_cast<VexaTaskDoneEvent>(event));
                // The callback may have destroyed this dispatcher, which
                // has emptied its lists.
                if (destroyed->load()) {
                    return;
                }
                dropAnsweredTask(task);
            } else {
                event->handleEvent(this, event);
            }
        } catch (const std::exception& e) {
            LOGE("Error: Handling event(%lu) failed: %s", event->getEventSeqNo(), e.what());
        } catch (...) {
            LOGE("Error: Handling event(%lu) failed.", event->getEventSeqNo());
        }
    };
    try {
        eventPool_->enqueueTask(std::move(job));
    } catch (const std::exception& e) {
        LOGE("Error: Event(%lu) dropped: %s", event->getEventSeqNo(), e.what());
        if (task) {
            task->cancelTask();
            task->onEventReceived(std::static_pointer_cast<VexaTaskDoneEvent>(event));
            withdrawRequest(task);
        }
    }
}

bool Dispatcher2::isHeld(GlobalMutex& lock) {
    // Where the service is out of sight, /proc/locks hides its lock too: a
    // try tells that it is held. A free lock is let go at once.
    if (!lock.isOpen() || !lock.trylock()) {
        return lock.isOpen();
    }
    lock.unlock();
    return false;
}

bool Dispatcher2::awaitingAnswer() {
    {
        MutexLock lock(senderMutex_);
        if (!sentList_.empty()) {
            return true;
        }
    }
    MutexLock lock(waitTaskDoneMutex_);
    return !waitTaskDoneList_.empty();
}

bool Dispatcher2::serviceStopped() {
    // Where the service cannot be seen (another pid namespace) its state
    // cannot be read: the waits end by their time-outs.
    if (servicePid_ <= 0 || processState(servicePid_) != 'T') {
        return false;
    }
    const ProcessIdentity service = identifyProcess(servicePid_);
    if (alive_.exchange(false)) {
        LOGE(
            "Error: the VEXA Service, %s, is stopped (state T in /proc/%d/stat): it answers nothing until it is "
            "continued (kill -CONT %d, by its user or an administrator) or ended; this client stops waiting for it, "
            "and every later call of this client returns -2.",
            service.describe(), servicePid_, servicePid_);
    }
    return true;
}

void Dispatcher2::markDead() {
    // Once, by whichever thread finds it first; not after a shutdown. Every
    // later call answers -2 without a line of its own.
    const bool first = alive_.exchange(false) && connected_;
    if (first && !answered_.load()) {
        // Before its first answer: the service may have turned it away.
        LOGE(
            "Error: the service closed the connection before it answered this client's registration: it has no "
            "room for another connection (of this user, whose connections hold their share, or at all), or it "
            "stopped: every later call of this client returns -2; close clients of this user that are not needed "
            "and create the VexaClient again.");
    } else if (first) {
        LOGE(
            "Error: the connection to the service is gone (the service stopped, or closed this client's "
            "connection): every later call of this client returns -2; a new VexaClient starts a service or finds "
            "the running one.");
    }
    connection_->close();
    endAllRequests(true);
}

}  // namespace vexa
