/*
 * Keeps the registry of connected clients, keyed both by id (idMap_, which owns each record) and
 * by connection (socketMap_), with every change made by closures on the one-worker "CltMgr" pool
 * and every lookup made on the caller's thread under mutex_. Registration adds a record, while
 * unregister, a connection close, a replacing registration or removeAllClients start a teardown:
 * the record stops running, a Teardown entry opens and clientInDestroy is called outside the lock.
 * The record is deleted once both handshake flags are set, after which its sender is removed and,
 * if no record remains, the zero-client notifier runs under notifierMutex_. Status answers,
 * snapshots and FPS lines read the same maps under mutex_.
 */
#include "service/src/ClientManager.h"

#include <iomanip>
#include <sstream>
#include <vector>

#include "utils/ConnectionBase.h"
#include "service/src/GraphFile.h"
#include "service/src/InfoPrinter.h"
#include "utils/Log.h"
#include "utils/StringHelper.h"
#include "service/src/ServiceConfigParser.h"
#include "utils/ThreadPool.h"
#include "service/src/VexaClient.h"
#include "service/src/VexaStatus.h"
#include "protocol/VexaError.h"
#include "protocol/vexa_message.pb.h"

namespace vexa {

namespace {

// queryClientStatus stops after this many records, taken in ascending id order from idMap_.
constexpr size_t kMaxClientsInStatus = 64;

// Pads with spaces up to width, and returns longer text unchanged, so an over-wide value widens
// its column rather than being cut; for example "abc" at width 5 becomes "abc  ".
std::string alignLeft(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// A name as it may appear in a log line: escaped, and a refused, over-long
// one cut.
std::string loggableName(const std::string& name) {
    // For example, a 40-byte name logs as its first 32 bytes, escaped, followed by "...(40
    // bytes)".
    if (name.size() <= ClientManager::kMaxClientNameLength) {
        return StringHelper::loggable(name);
    }
    return StringHelper::loggable(name.substr(0, ClientManager::kMaxClientNameLength)) + "...(" +
           std::to_string(name.size()) + " bytes)";
}

}  // namespace

// Settings are read once here; the listener is registered only when FPS printing or base snapshots
// are on, since onPrintInfo does nothing else.
ClientManager::ClientManager(Collaborators with) : with_(std::move(with)) {
    ServiceConfigParser* config = Singleton<ServiceConfigParser>::instance();
    debugProcess_ = config->isClientManagerDebugProcessEnabled();
    printFps_ = config->isPrintClientFpsEnabled();
    snapshotBase_ = config->getClientSnapshotMode() == "base";
    // A single worker makes registry changes run in the order they were queued; 100 is the queue
    // bound.
    pool_.reset(new ThreadPool("CltMgr", 1, 100));
    if (printFps_ || snapshotBase_) {
        with_.printer->registerListener(this);
    }
}

ClientManager::~ClientManager() {
    LOGP(debugProcess_, "to destruct client manager");
    // The pool goes first, before the lock is taken and the maps are cleared, since its closures
    // take mutex_ and use these maps.
    pool_.reset();
    MutexLock lock(mutex_);
    LOGP(debugProcess_, "destroy all active clients(count=%lu)", idMap_.size());
    socketMap_.clear();
    // Every remaining record closes its connection, running or in teardown; open teardown entries
    // are dropped without sending further notices.
    for (auto& entry : idMap_) {
        entry.second->closeConnection();
    }
    idMap_.clear();
    teardown_.clear();
    LOGP(debugProcess_, "client manager destructed");
}

void ClientManager::setZeroClientNotifier(std::function<void()> notifier) {
    MutexLock lock(notifierMutex_);
    zeroClientNotifier_ = std::move(notifier);
}

// ---- pool entry points ----

void ClientManager::post(ThreadPool::Task work) {
    pool_->enqueueOrDrop(std::move(work));
}

void ClientManager::enqueueRegisterClient(const std::string& name, unsigned short apiMajor, unsigned short apiMinor,
                                          RequestPtr request) {
    // A null request counts as socket -1 and is refused like a bad socket: no answer is sent and
    // the request is freed when it leaves scope.
    int socket = request ? request->connection : -1;
    if (socket < 1) {
        LOGE("Error: invalid connect socket (%d)", socket);
        return;
    }
    post([this, name, apiMajor, apiMinor, r = std::move(request)]() mutable {
        registerClient(name, apiMajor, apiMinor, std::move(r));
    });
}

void ClientManager::enqueueUnregisterClient(RequestPtr request) {
    post([this, r = std::move(request)]() mutable { unregisterClient(std::move(r)); });
}

void ClientManager::closeClient(int socket) {
    // Called by the listen thread and by the result dispatcher, which "CltMgr"
    // itself feeds: never waits for room. One per connection at most.
    pool_->enqueueNotice([=] { closeClientOnPool(socket); });
}

// The two teardown notices never wait for room: their senders (the task
// manager's workers, the result dispatcher) may be what this pool's worker
// waits on.
void ClientManager::enqueueNotifyAllTasksDone(unsigned long clientId) {
    pool_->enqueueNotice([=] { handleNotice(clientId, Notice::AllTasksDone); });
}

void ClientManager::enqueueNotifyUnregRspSent(unsigned long clientId) {
    pool_->enqueueNotice([=] { handleNotice(clientId, Notice::UnregRspSent); });
}

void ClientManager::enqueueQueryClientStatus(std::shared_ptr<VexaStatus> status) {
    post([this, done = StatusPartReporter(with_.printer, std::move(status), "ClientManager")]() mutable {
        queryClientStatus(done.status());
        done.report();
    });
}

void ClientManager::enqueueUpdateInfoPackage(std::shared_ptr<InfoPackage> package) {
    post([this, package = std::move(package), done = PackagePartReporter(with_.printer, "ClientManager")]() mutable {
        updateInfoPackage(package.get());
        done.report();
    });
}

// ---- register / unregister / close ----

void ClientManager::registerClient(const std::string& name, unsigned short apiMajor, unsigned short apiMinor,
                                   RequestPtr request) {
    int socket = request->connection;
    LOGP(debugProcess_, "register client: clientName=%s apiMajorVersion=%u apiMinorVersion=%lu socket=%d",
         loggableName(name), apiMajor, static_cast<unsigned long>(apiMinor), socket);
    // Both rejections answer id 0 before the lock is taken, so they use up no id and create no
    // record.
    if (name.empty()) {
        LOGE("Error: client name cannot be empty");
        with_.answerRegister(0, VEXA_ERROR_EMPTY_CLIENT_NAME, std::move(request));
        return;
    }
    if (name.size() > kMaxClientNameLength) {
        LOGE("Error: client name longer than %lu characters: %s", kMaxClientNameLength, loggableName(name));
        with_.answerRegister(0, VEXA_ERROR_EMPTY_CLIENT_NAME, std::move(request));
        return;
    }
    unsigned long id = 0;
    unsigned long replaced = 0;
    {
        MutexLock lock(mutex_);
        auto previous = socketMap_.find(socket);
        if (previous != socketMap_.end()) {
            // One record per connection: the earlier one leaves as if its
            // connection had closed, and the connection passes to the new one.
            VexaClient* old = previous->second;
            // The new record shares this connection, so the old one must not close it when it is
            // deleted.
            old->setClosesSocket(false);
            if (beginTeardownLocked(old, true)) {
                replaced = old->getId();
            }
        }
        // From here socketMap_ points at the new record, so cleanClientLocked for the old id
        // leaves this connection's entry alone.
        id = nextClientId_++;
        auto client = std::make_shared<VexaClient>(id, name, apiMajor, apiMinor, socket);
        socketMap_[socket] = client.get();
        idMap_[id] = std::move(client);
    }
    if (replaced != 0) {
        LOGW("client(id:%lu) replaced by client(id:%lu) on socket %d", replaced, id, socket);
        notifyClientInDestroy(replaced);
    }
    LOGI("client(id:%lu) registered: clientName=%s socket=%d", id, loggableName(name), socket);
    LOGP(debugProcess_, "enqueueSendRegisterResponse: clientId=%lu socket=%d", id, socket);
    // The in-destroy notice for a replaced record goes out before the new client's answer, with
    // the lock already released.
    with_.answerRegister(id, 0, std::move(request));
}

void ClientManager::unregisterClient(RequestPtr request) {
    unsigned long clientId = request->clientId;
    int socket = request->connection;
    LOGP(debugProcess_, "unregister client: clientId=%lu socket=%d", clientId, socket);
    std::string name;
    bool notify = false;
    {
        MutexLock lock(mutex_);
        // Only running records qualify, so a client already in teardown gets -109 just like an
        // unknown id.
        VexaClient* client = findRunningLocked(clientId);
        if (client != nullptr) {
            name = client->getName();
            // false: deletion also waits for enqueueNotifyUnregRspSent, sent once this unregister
            // answer is out.
            notify = beginTeardownLocked(client, false);
        }
    }
    if (!notify) {
        LOGE("Error: invalid clientId %lu", clientId);
        with_.answerUnregister(0, VEXA_ERROR_INVALID_CLIENT, std::move(request));
        return;
    }
    notifyClientInDestroy(clientId);
    with_.answerUnregister(clientId, 0, std::move(request));
    LOGI("client(id:%lu) unregistered: clientName=%s socket=%d", clientId, loggableName(name), socket);
}

void ClientManager::closeClientOnPool(int socket) {
    LOGP(debugProcess_, "close client with socket(%d)", socket);
    unsigned long id = 0;
    bool found = false;
    {
        MutexLock lock(mutex_);
        auto it = socketMap_.find(socket);
        if (it != socketMap_.end()) {
            found = true;
            id = it->second->getId();
            // A closed connection gets no unregister answer, so the flag starts set and the
            // AllTasksDone notice alone completes the teardown.
            beginTeardownLocked(it->second, true);
        }
    }
    if (found) {
        notifyClientInDestroy(id);
        return;
    }
    LOGP(debugProcess_, "no client found with socket(%d)", socket);
    // With no record, the connection is closed here; a failure is logged rather than thrown, so
    // the pool worker keeps running.
    try {
        IPC::ConnectionBase::close(socket);
    } catch (const std::exception& e) {
        LOGE("Error: close socket %d failed: %s", socket, e.what());
    }
}

void ClientManager::removeAllClients() {
    std::vector<unsigned long> ids;
    {
        MutexLock lock(mutex_);
        LOGP(debugProcess_, "remove all %lu clients", idMap_.size());
        for (auto& entry : idMap_) {
            // Records already in teardown keep the flags they had, but their in-destroy notice is
            // sent again.
            beginTeardownLocked(entry.second.get(), true);
            ids.push_back(entry.first);
        }
    }
    for (unsigned long id : ids) {
        notifyClientInDestroy(id);
    }
}

// ---- teardown handshake ----

bool ClientManager::beginTeardownLocked(VexaClient* client, bool unregRspSent) {
    client->setRunningState(false);
    // emplace leaves an existing entry untouched, so a second teardown of the same record cannot
    // reset flags already recorded.
    auto inserted = teardown_.emplace(client->getId(), Teardown());
    if (inserted.second) {
        inserted.first->second.unregRspSent = unregRspSent;
    }
    return true;
}

void ClientManager::notifyClientInDestroy(unsigned long clientId) {
    LOGP(debugProcess_, "notify client(%lu) which is in destroy", clientId);
    with_.clientInDestroy(clientId);
}

void ClientManager::handleNotice(unsigned long clientId, Notice notice) {
    bool removed = false;
    bool wasLast = false;
    {
        MutexLock lock(mutex_);
        auto it = teardown_.find(clientId);
        if (it == teardown_.end()) {
            return;
        }
        // The first notice only sets its own flag, and the second finds the other flag set and
        // deletes the record; for example, after an unregister the entry goes from {false,false}
        // to {false,true} on UnregRspSent, then AllTasksDone deletes it, and a later notice for
        // that id returns early because the entry is gone.
        bool& own = notice == Notice::AllTasksDone ? it->second.allTasksDone : it->second.unregRspSent;
        bool other = notice == Notice::AllTasksDone ? it->second.unregRspSent : it->second.allTasksDone;
        if (other) {
            wasLast = cleanClientLocked(clientId);
            removed = true;
        } else {
            own = true;
        }
    }
    if (removed) {
        afterRemoval(clientId, wasLast);
    }
}

bool ClientManager::cleanClientLocked(unsigned long clientId) {
    teardown_.erase(clientId);
    auto it = idMap_.find(clientId);
    if (it != idMap_.end()) {
        auto bySocket = socketMap_.find(it->second->getSocket());
        // Only this record's own socket entry is erased; after a replacement that entry belongs to
        // the newer record and stays.
        if (bySocket != socketMap_.end() && bySocket->second == it->second.get()) {
            socketMap_.erase(bySocket);
        }
        it->second->closeConnection();
        idMap_.erase(it);
    }
    // Computed under the same lock as the erase, so the notifier only learns of an empty registry
    // seen at deletion time.
    return idMap_.empty();
}

void ClientManager::afterRemoval(unsigned long clientId, bool wasLast) {
    // Runs without mutex_, as the Collaborators rule requires.
    with_.removeSender(clientId);
    if (!wasLast) {
        return;
    }
    // Called under its own lock, so whoever clears the notifier knows no
    // call into it is still running afterwards.
    MutexLock lock(notifierMutex_);
    if (zeroClientNotifier_) {
        zeroClientNotifier_();
    }
}

// ---- lookups ----

VexaClient* ClientManager::findRunningLocked(unsigned long clientId) {
    auto it = idMap_.find(clientId);
    if (it == idMap_.end() || !it->second->isRunning()) {
        return nullptr;
    }
    return it->second.get();
}

std::shared_ptr<VexaClient> ClientManager::getClientById(unsigned long clientId) {
    MutexLock lock(mutex_);
    auto it = idMap_.find(clientId);
    if (it == idMap_.end() || !it->second->isRunning()) {
        return nullptr;
    }
    return it->second;
}

bool ClientManager::verifyClient(unsigned long clientId) {
    // Ids start at 1 and error answers carry 0, so 0 is rejected without taking the lock.
    if (clientId == 0) {
        return false;
    }
    MutexLock lock(mutex_);
    return findRunningLocked(clientId) != nullptr;
}

int ClientManager::getSocketByClientId(unsigned long clientId) {
    MutexLock lock(mutex_);
    VexaClient* client = findRunningLocked(clientId);
    return client == nullptr ? -1 : client->getSocket();
}

bool ClientManager::isClientOnConnection(unsigned long clientId, int socket) {
    if (clientId == 0) {
        return false;
    }
    MutexLock lock(mutex_);
    VexaClient* client = findRunningLocked(clientId);
    return client != nullptr && client->getSocket() == socket;
}

unsigned long ClientManager::getClientIdOnConnection(int socket) {
    MutexLock lock(mutex_);
    auto it = socketMap_.find(socket);
    // socketMap_ still holds a record during its teardown, so the running check is needed here
    // too.
    if (it == socketMap_.end() || !it->second->isRunning()) {
        return 0;
    }
    return it->second->getId();
}

bool ClientManager::isActive() {
    MutexLock lock(mutex_);
    return !idMap_.empty();
}

// ---- status, snapshot, periodic print ----

void ClientManager::queryClientStatus(VexaStatus& status) {
    MutexLock lock(mutex_);
    size_t count = 0;
    for (auto& entry : idMap_) {
        // Post-increment: records 0 to 63 are added, and the 65th pass breaks out.
        if (count++ >= kMaxClientsInStatus) {
            break;
        }
        status.clients.push_back(VexaStatusClient{entry.second->getName(), entry.second->getFps()});
    }
}

void ClientManager::updateInfoPackage(InfoPackage* package) {
    {
        MutexLock lock(mutex_);
        package->clear_clients();
        for (auto& entry : idMap_) {
            VexaClient* client = entry.second.get();
            InfoClient* info = package->add_clients();
            info->set_client_id(client->getId());
            info->set_api_major_version(client->getApiMajorVersion());
            info->set_api_minor_version(client->getApiMinorVersion());
            info->set_inference_times(client->getInferenceTimes());
            info->set_waiting_inference_num(static_cast<uint64_t>(client->getWaitingInferenceNum()));
            info->set_client_name(client->getName());
        }
    }
}

void ClientManager::onPrintInfo() {
    // Runs on the printer's thread and holds mutex_ across both outputs, which the helpers
    // require.
    MutexLock lock(mutex_);
    if (printFps_) {
        printClientFps();
    }
    if (snapshotBase_) {
        snapshot("RegularPrint");
    }
}

void ClientManager::printClientFps() {
    std::string text = "ClientFps(count=" + std::to_string(idMap_.size()) + "):\n";
    for (auto& entry : idMap_) {
        text += " [" + entry.second->getLogName() + "] = " + StringHelper::fixed2(entry.second->getFps()) + "\n";
    }
    LOGI("%s", text);
}

void ClientManager::snapshot(const std::string& tag) {
    if (idMap_.empty()) {
        return;
    }
    // Listed under the lock: the lock analysis does not follow into the lambda.
    std::vector<VexaClient*> clients;
    for (auto& entry : idMap_) {
        clients.push_back(entry.second.get());
    }
    auto row = [&clients](const std::string& label, const std::function<std::string(VexaClient*)>& value) {
        // Each row is "| " plus a 12-wide label plus " |", that is 16 characters, followed by 20
        // characters per client (a space, a 17-wide value, " |").
        std::string line = "| " + alignLeft(label, 12) + " |";
        for (VexaClient* client : clients) {
            line += " " + alignLeft(value(client), 17) + " |";
        }
        return line + "\n";
    };
    std::string text = "ClientSnapshot(" + tag + "):\n";
    text += row("clientId", [](VexaClient* c) { return std::to_string(c->getId()); });
    text += row("clientName", [](VexaClient* c) { return c->getLogName(); });
    text += row("clientFps", [](VexaClient* c) { return StringHelper::fixed2(c->getFps()); });
    text += row("inferTimes", [](VexaClient* c) { return std::to_string(c->getInferenceTimes()); });
    text += row("waitNum",
                [](VexaClient* c) { return std::to_string(static_cast<unsigned long>(c->getWaitingInferenceNum())); });
    // The closing border matches those widths: "+", 14 dashes and "+" make 16 characters, then 19
    // dashes and "+" make 20 per client.
    text += "+" + std::string(14, '-') + "+";
    for (size_t i = 0; i < clients.size(); ++i) {
        text += std::string(19, '-') + "+";
    }
    LOGI("%s", text);
}

}  // namespace vexa
