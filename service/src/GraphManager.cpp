/*
 * Keeps the service's graph records and runs every graph request and device report on one worker,
 * so the handlers below never run at the same time. A create request is checked and hashed, then
 * joins a loaded or loading graph of the same identity or becomes a new record, whose device loads
 * wait in a per-graph queue and go out one at a time. Load reports answer the waiting requesters,
 * and destroy requests take back a client's tags or claim. A graph nobody claims is unregistered,
 * unloaded and kept in destroyingGraphs_ until every condition for freeing it holds. Tables change
 * only under managerLock_; calls to collaborators are gathered in an Outbox and run by flush once
 * the lock is released.
 */
#include "service/src/GraphManager.h"

#include <chrono>
#include <climits>
#include <cstring>

#include "protocol/VexaError.h"
#include "protocol/src/vexa_protocol.h"
#include "protocol/vexa_message.pb.h"
#include "service/src/GraphFile.h"
#include "service/src/GraphStatusOutput.h"
#include "service/src/InfoPrinter.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/VexaGraph.h"
#include "service/src/VexaStatus.h"
#include "utils/BufferHash.h"
#include "utils/ConnectionBase.h"
#include "utils/Log.h"
#include "utils/Singleton.h"
#include "utils/Tracer.h"

namespace vexa {

namespace {

// The request's address serves as the userParam in the process log; a null request gives a null
// pointer.
const void* requestAddressOf(const RequestPtr& request) {
    return request.get();
}

// -1 stands for "no connection", as for the internal destroys that notifyClientInDestroy posts
// with a null request.
int connectionOf(const RequestPtr& request) {
    return request ? request->connection : -1;
}

// For example ("load_graph_", 7) gives "load_graph_7".
std::string traceName(const char* prefix, unsigned long graphId) {
    return prefix + std::to_string(graphId);
}

// The client's device tags on the graph, placed or waiting for their loads.
std::set<std::string> tagsOf(VexaGraph& graph, unsigned long clientId) {
    // A set, so a tag that is both placed and queued appears once.
    std::set<std::string> tags = graph.getDeviceTagByClient(clientId);
    std::set<std::string> queued = graph.getQueuedTagsByClient(clientId);
    tags.insert(queued.begin(), queued.end());
    return tags;
}

// DeviceTag is set only when non-empty and UpdateRuntimePriority only when asked for, but
// RuntimePriority always is: tag "d1" with priority 2 gives {DeviceTag: d1, RuntimePriority: 2}.
GraphPlacementConfig placementOf(const GraphMsgInfo& info) {
    GraphPlacementConfig config;
    if (!info.deviceTag.empty()) {
        config["DeviceTag"] = info.deviceTag;
    }
    if (info.updateRuntimePriority) {
        config["UpdateRuntimePriority"] = "True";
    }
    config["RuntimePriority"] = std::to_string(info.runtimePriority);
    return config;
}

}  // namespace

// Reads the config singleton; the snapshot is on only when the snapshot mode is exactly "base".
GraphManager::Settings GraphManager::Settings::service() {
    ServiceConfigParser* config = Singleton<ServiceConfigParser>::instance();
    Settings s;
    s.maxGraphNumber = config->getMaxGraphNumber();
    s.graphIdentity = config->getGraphIdentity();
    s.processLog = config->isGraphManagerDebugProcessEnabled();
    s.printGraphFps = config->isPrintGraphFpsEnabled();
    s.snapshot = config->getGraphSnapshotMode() == "base";
    return s;
}

// A maxGraphNumber of 0 or below means no limit, because it becomes INT_MAX.
GraphManager::GraphManager(Collaborators collaborators, Settings settings)
    : with_(std::move(collaborators)),
      settings_(std::move(settings)),
      maxGraphNumber_(settings_.maxGraphNumber > 0 ? settings_.maxGraphNumber : INT_MAX) {
    pool_.reset(new ThreadPool("GraphMgr", 1, 100));
    // Registers only when a print is enabled, and remembers it, so the destructor unregisters
    // exactly when registration happened.
    if (with_.printer != nullptr && (settings_.printGraphFps || settings_.snapshot)) {
        registeredForPrints_ = with_.printer->registerListener(this);
    }
}

GraphManager::~GraphManager() {
    LOGP(settings_.processLog, "to destruct graph manager");
    if (registeredForPrints_) {
        with_.printer->unregisterListener(this);
    }
    // Stop the worker first: its closures refer to the tables below.
    pool_.reset();
    // Direct calls such as getGraphById may come from other threads, so the tables are read under
    // the lock even here.
    MutexLock lock(managerLock_);
    // Every graph still loaded at destruction is logged as an error.
    for (const auto& entry : loadedGraphs_) {
        LOGE("[~GraphManager()][Graph: %s] delete graph(%p)", entry.second->getLogName(),
             static_cast<const void*>(entry.second.get()));
    }
    LOGP(settings_.processLog, "graph manager destructed");
}

// ---- Pool plumbing ----

void GraphManager::post(ThreadPool::Task work) {
    // Our own worker passes the bound (it would wait for itself).
    pool_->enqueueOrDrop(std::move(work));
}

void GraphManager::postNotice(ThreadPool::Task notice) {
    // Never waits for room: a device or task component reporting back must
    // not block on a queue that its own answers may be filling.
    pool_->enqueueNotice(std::move(notice));
}

// Runs the gathered actions in the order they were pushed, then empties the outbox. Callers flush
// only after leaving managerLock_, so collaborators never run under it.
void GraphManager::flush(Outbox& outbox) {
    for (ThreadPool::Task& action : outbox) {
        action();
    }
    outbox.clear();
}

bool GraphManager::waitForIdle(long timeoutMs) {
    return pool_->waitForIdle(timeoutMs);
}

// The info and request move into the closure, and the worker later calls createGraph with them.
void GraphManager::enqueueCreateGraph(GraphMsgInfo info, RequestPtr request) {
    post([this, i = std::move(info), r = std::move(request)]() mutable { createGraph(i, std::move(r)); });
}

void GraphManager::enqueueDestroyGraph(unsigned long graphId, std::string deviceTag, RequestPtr request) {
    // Read before the request moves into the closure; a null request stands for client 0.
    unsigned long clientId = request ? request->clientId : 0;
    post([this, clientId, graphId, tag = std::move(deviceTag), r = std::move(request)]() mutable {
        destroyGraph(clientId, graphId, tag, std::move(r));
    });
}

void GraphManager::enqueueQueryBufferSize(unsigned long graphId, RequestPtr request) {
    post([this, graphId, r = std::move(request)]() mutable { queryBufferSize(graphId, std::move(r)); });
}

// Load, unload and task reports come in as notices, so they are never blocked by a full queue.
void GraphManager::enqueueNotifyLoadGraphDone(GraphPtr graph, int code) {
    postNotice([this, graph, code] { notifyLoadGraphDone(graph, code); });
}

void GraphManager::enqueueNotifyUnloadGraphDone(GraphPtr graph) {
    postNotice([this, graph] { notifyFreeingNotice(graph, true); });
}

// Unload-done and all-tasks-done both go to notifyFreeingNotice; the flag tells which of the two
// conditions they meet.
void GraphManager::enqueueNotifyAllTasksDone(GraphPtr graph) {
    postNotice([this, graph] { notifyFreeingNotice(graph, false); });
}

// Unlike the device reports, this goes through the bounded post.
void GraphManager::enqueueNotifyClientInDestroy(unsigned long clientId) {
    post([this, clientId] { notifyClientInDestroy(clientId); });
}

void GraphManager::enqueueQueryGraphStatus(std::shared_ptr<VexaStatus> status) {
    // report is called only after this manager's rows are in the status.
    post([this, done = StatusPartReporter(with_.printer, std::move(status), "GraphManager")]() mutable {
        queryGraphStatus(done.status());
        done.report();
    });
}

void GraphManager::enqueueUpdateInfoPackage(std::shared_ptr<InfoPackage> package) {
    post([this, package = std::move(package), done = PackagePartReporter(with_.printer, "GraphManager")]() mutable {
        updateInfoPackage(package.get());
        done.report();
    });
}

// ---- Direct calls ----

GraphPtr GraphManager::getGraphById(unsigned long graphId) {
    // Returns a shared pointer, so the record stays alive after the lock is released. Covers every
    // registered graph, loading ones included; null for an unknown id.
    MutexLock lock(managerLock_);
    auto found = graphsById_.find(graphId);
    return found == graphsById_.end() ? nullptr : found->second;
}

// Only graphs with at least one successful load; null otherwise.
GraphPtr GraphManager::getLoadedGraphById(unsigned long graphId) {
    MutexLock lock(managerLock_);
    auto found = loadedGraphs_.find(graphId);
    return found == loadedGraphs_.end() ? nullptr : found->second;
}

int GraphManager::getGraphNumber() {
    MutexLock lock(managerLock_);
    return graphNumber_;
}

// Deallocates every registered graph without answering waiting create requests, then waits for the
// freeing conditions. True when all are freed within removeAllTimeoutMs, false when some remain.
bool GraphManager::removeAllGraphs() {
    Outbox out;
    {
        MutexLock lock(managerLock_);
        // A copy, because unregister erases from graphsById_ while the loop runs.
        std::map<unsigned long, GraphPtr> all = graphsById_;
        for (const auto& entry : all) {
            unregister(entry.second, false, out);
            notifyDeallocatedGraph(entry.second, out);
        }
    }
    flush(out);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.removeAllTimeoutMs);
    UniqueLock lock(managerLock_);
    while (!destroyingGraphs_.empty()) {
        // Emptiness is checked again after a timeout, because the last entry may have gone right
        // at the deadline.
        if (freedCondition_.wait_until(lock, deadline) == std::cv_status::timeout && !destroyingGraphs_.empty()) {
            LOGE("Error: %d graph(s) not freed after %ld ms", static_cast<int>(destroyingGraphs_.size()),
                 settings_.removeAllTimeoutMs);
            return false;
        }
    }
    return true;
}

// ---- Status, snapshot, periodic print ----

void GraphManager::queryGraphStatus(VexaStatus& status) {
    // count++ >= 64 stops the loop on the 65th graph, so the status gets at most 64 rows.
    constexpr size_t kMaxGraphsInStatus = 64;
    MutexLock lock(managerLock_);
    size_t count = 0;
    for (const auto& entry : loadedGraphs_) {
        if (count++ >= kMaxGraphsInStatus) {
            break;
        }
        VexaGraph& graph = *entry.second;
        VexaStatusGraph row;
        row.name = graph.getName();
        row.id = graph.getId();
        row.inputFps = graph.getFpsIn();
        row.outputFps = graph.getFpsOut();
        row.waitingRequests = graph.getWaitingReqNum();
        row.runningDevices = static_cast<int>(graph.getRunningDeviceNum());
        status.graphs.push_back(std::move(row));
    }
}

void GraphManager::updateInfoPackage(InfoPackage* package) {
    // Client names are looked up once the manager's lock is released.
    std::vector<std::pair<InfoGraph*, std::vector<unsigned long>>> users;
    {
        MutexLock lock(managerLock_);
        package->clear_graphs();
        for (const auto& entry : loadedGraphs_) {
            VexaGraph& graph = *entry.second;
            InfoGraph* info = package->add_graphs();
            info->set_graph_id(graph.getId());
            info->set_graph_name(graph.getName());
            info->set_fps_in(graph.getFpsIn());
            info->set_fps_out(graph.getFpsOut());
            info->set_running_device_num(static_cast<int32_t>(graph.getRunningDeviceNum()));
            info->set_inference_times(graph.getInferenceTimes());
            info->set_waiting_task_num(graph.getNumWaitTasks());
            // Only client ids are gathered under the lock; each package entry is paired with its
            // users for the name lookup below.
            users.emplace_back(info, graph.getUsers());
        }
    }
    // Without a name lookup the graphs carry no client names.
    if (!with_.clientName) {
        return;
    }
    for (const auto& entry : users) {
        for (unsigned long clientId : entry.second) {
            std::string name = with_.clientName(clientId);
            if (!name.empty()) {
                entry.first->add_client_name(name);
            }
        }
    }
}

// Does nothing unless one of the two prints is on. Rows are copied under the lock, and formatting
// and logging happen after it is released.
void GraphManager::onPrintInfo() {
    if (!settings_.printGraphFps && !settings_.snapshot) {
        return;
    }
    std::vector<GraphStatusRow> rows;
    {
        MutexLock lock(managerLock_);
        for (const auto& entry : loadedGraphs_) {
            rows.push_back(GraphStatusRow::read(*entry.second));
        }
    }
    if (settings_.printGraphFps) {
        LOGI("%s", graphFpsText(rows));
    }
    // The FPS text is printed even with no loaded graphs, but the snapshot is printed only when
    // there are some.
    if (settings_.snapshot && !rows.empty()) {
        LOGI("%s", graphSnapshotText("RegularPrint", rows));
    }
}

// ---- Create ----

void GraphManager::createGraph(GraphMsgInfo& info, RequestPtr request) {
    // A null request stands for client 0.
    unsigned long clientId = request ? request->clientId : 0;
    LOGP(settings_.processLog, "[CreateGraph#0] clientId=%lu graphName=%s socket=%d userParam=%p", clientId,
         info.logName, connectionOf(request), requestAddressOf(request));
    Outbox out;
    int code = readGraph(info, request);
    if (code != 0) {
        // A failed check is answered with a null graph, and no record is made.
        answerCreate(nullptr, code, std::move(request), out);
        flush(out);
        return;
    }
    // The hash is computed before the lock is taken. Without a hashBytes collaborator, the buffer
    // hash of the bytes is used.
    std::string hash = with_.hashBytes
                           ? with_.hashBytes(info.data.get(), info.dataSize)
                           : calculateBufferHash(reinterpret_cast<const char*>(info.data.get()), info.dataSize);
    // An empty hash is answered with the invalid-path code, not a format code.
    if (hash.empty()) {
        LOGE("Error: no valid sha256 value");
        answerCreate(nullptr, VEXA_ERROR_INVALID_GRAPH_PATH, std::move(request), out);
    } else {
        MutexLock lock(managerLock_);
        createLocked(info, hash, std::move(request), out);
    }
    // Bytes no new record took over are released with the info.
    info.data.reset();
    flush(out);
}

// Checks the path and the client and brings the graph bytes into `info`: 0,
// or the code to answer.
int GraphManager::readGraph(GraphMsgInfo& info, const RequestPtr& request) {
    unsigned long clientId = request ? request->clientId : 0;
    if (!info.path.empty()) {
        // Only the bytes of the file count, never any that came along.
        info.data.reset();
        info.dataSize = 0;
        // The connection goes to the file reader, which checks access for the peer of that
        // connection; -1 when there is no request.
        if (with_.readGraphFile(info.path, connectionOf(request), info.data, info.dataSize) != 0) {
            LOGE("Error: invalid graphPath '%s'", info.logPath);
            return VEXA_ERROR_INVALID_GRAPH_PATH;
        }
    }
    if (!with_.verifyClient(clientId)) {
        LOGE("Error: invalid clientId %lu", clientId);
        return VEXA_ERROR_INVALID_CLIENT;
    }
    if (info.data == nullptr || info.dataSize == 0) {
        LOGE("Error: graph(%s) has no data", info.logName);
        return VEXA_ERROR_INVALID_GRAPH_FORMAT;
    }
    return 0;
}

// Runs under managerLock_. A loaded graph of the same identity comes before one that is still
// loading, and only when neither matches is a new record made.
void GraphManager::createLocked(const GraphMsgInfo& info, const std::string& hash, RequestPtr request, Outbox& out) {
    if (GraphPtr loaded = findGraph(loadedGraphs_, info, hash)) {
        joinExisting(loaded, true, info, std::move(request), out);
        return;
    }
    if (GraphPtr graph = findGraph(loadingGraphs_, info, hash)) {
        joinExisting(graph, false, info, std::move(request), out);
        return;
    }
    createNew(info, hash, std::move(request), out);
}

// Adds the requester's claim to an existing graph and chooses how it is answered: by a load of its
// own, at once, or by the outcome of a load already queued.
void GraphManager::joinExisting(const GraphPtr& graph, bool loaded, const GraphMsgInfo& info, RequestPtr request,
                                Outbox& out) {
    unsigned long clientId = request ? request->clientId : 0;
    if (loaded) {
        LOGP(settings_.processLog, "[CreateGraph#1] found loaded graph(%lu), send response to client(%lu)",
             graph->getId(), clientId);
    } else {
        LOGP(settings_.processLog, "[CreateGraph#1] found loading graph(%lu), add to response list", graph->getId());
    }
    // With bindDevice the tag is part of the identity (sameIdentity already found it on the
    // graph), so the claim adds no tag. For example, tag "d1" without bindDevice gets its own load
    // for DeviceTag d1, while with bindDevice on a loading graph it joins a load whose joinTag is
    // "d1".
    const std::string tag = info.bindDevice ? std::string() : info.deviceTag;
    VexaGraph::ClaimChange claim = graph->addClaim(clientId, info.name, tag);
    if (!tag.empty() || info.updateRuntimePriority) {
        // A load of its own, which alone answers it; the claim is held only
        // once that load answers 0.
        PendingLoad load;
        load.config = placementOf(info);
        load.requesters.push_back(std::move(request));
        load.claims.push_back(std::move(claim));
        queueLoad(graph, std::move(load), out);
    } else if (loaded) {
        answerCreate(graph, VEXA_ERROR_NONE, std::move(request), out);
    } else {
        joinLoad(graph, info, std::move(claim), std::move(request), out);
    }
}

// Joins the first joinable load, sent or not, with the same joinTag. Its requesters and claims are
// answered and withdrawn together by that load's report.
void GraphManager::joinLoad(const GraphPtr& graph, const GraphMsgInfo& info, VexaGraph::ClaimChange claim,
                            RequestPtr request, Outbox& out) {
    const std::string joinTag = info.bindDevice ? info.deviceTag : std::string();
    Loading& loading = loadingGraphs_[graph->getId()];
    for (PendingLoad& load : loading.loads) {
        if (load.joinable && load.joinTag == joinTag) {
            load.requesters.push_back(std::move(request));
            load.claims.push_back(std::move(claim));
            return;
        }
    }
    // Only loads for other device tags or priorities are under way: their
    // outcome says nothing of this request.
    PendingLoad load;
    load.config = placementOf(info);
    load.joinable = true;
    load.joinTag = joinTag;
    load.requesters.push_back(std::move(request));
    load.claims.push_back(std::move(claim));
    queueLoad(graph, std::move(load), out);
}

// Makes a new record, registers it and queues its first load. The request that created it is that
// load's first requester.
void GraphManager::createNew(const GraphMsgInfo& info, const std::string& hash, RequestPtr request, Outbox& out) {
    unsigned long clientId = request ? request->clientId : 0;
    // A priority update needs an existing graph; with none it is answered invalid graph.
    if (info.updateRuntimePriority) {
        answerCreate(nullptr, VEXA_ERROR_INVALID_GRAPH, std::move(request), out);
        return;
    }
    // Records still loading count too, since graphNumber_ is raised at registration and not at the
    // first successful load.
    if (graphNumber_ >= maxGraphNumber_) {
        LOGE("Error: exceed max graph number supported");
        LOGP(settings_.processLog, "[CreateGraph#1] exceed max graph number, send response to client(%lu)", clientId);
        answerCreate(nullptr, VEXA_ERROR_TOO_MANY_GRAPH, std::move(request), out);
        return;
    }
    // The id is used up even when a later step fails.
    unsigned long id = nextGraphId_++;
    GraphPtr graph;
    try {
        graph = std::make_shared<VexaGraph>(id, clientId, info.data, info.dataSize, hash, info.name,
                                            info.expectDeviceNumber);
    } catch (const std::bad_alloc&) {
        LOGE("new operation error");
        answerCreate(nullptr, VEXA_ERROR_OUT_OF_MEMORY, std::move(request), out);
        return;
    }
    graph->setPath(info.path);
    graph->setLoadTraceIndex(TraceBeginCsv(traceName("load_graph_", id).c_str()));
    // The record is not registered yet, so ending the trace and answering is the only cleanup.
    if (getGraphInfo(*graph) != 0) {
        LOGE("Error: invalid format of graph(%lu)", id);
        TraceEndCsv(graph->getLoadTraceIndex());
        answerCreate(nullptr, VEXA_ERROR_INVALID_GRAPH_FORMAT, std::move(request), out);
        return;
    }
    graph->setGroupTag(info.groupTag);
    graph->setTag(info.graphTag);
    graph->setStreamId(info.streamId);
    graph->addDeviceTag(clientId, info.deviceTag);
    graph->setInterfaceSubclass(info.subclass);
    graph->setUseSGAD(info.useSGAD);
    // A graph placed by a device tag alone is remembered, so releaseTag can reload it without tags
    // once its last tag is gone.
    if (!info.deviceTag.empty() && info.graphTag.empty() && info.streamId.empty()) {
        placedByTagOnly_.insert(id);
    }
    graphsById_[id] = graph;
    idsByHash_.emplace(hash, id);
    // From here the record counts toward maxGraphNumber_ until it is freed (tryFree) or dropped
    // (dropUnloaded).
    ++graphNumber_;
    LOGP(settings_.processLog, "[CreateGraph#1] clientId=%lu graphId=%lu graphName=%s userParam=%p", clientId, id,
         info.logName, requestAddressOf(request));
    PendingLoad load;
    load.config = placementOf(info);
    // A device tag of its own (not part of the identity) is this request's
    // alone: an untagged joiner waits for a load of its own.
    load.joinable = info.deviceTag.empty() || info.bindDevice;
    load.joinTag = info.bindDevice ? info.deviceTag : std::string();
    // What the record's construction and the tag above gave the creator.
    VexaGraph::ClaimChange claim;
    // Lets a failed first load withdraw exactly what the creator was given, including its device
    // tag.
    claim.clientId = clientId;
    claim.addedTag = info.deviceTag;
    load.claims.push_back(std::move(claim));
    load.requesters.push_back(std::move(request));
    queueLoad(graph, std::move(load), out);
}

template <typename Table>
GraphPtr GraphManager::findGraph(const Table& graphs, const GraphMsgInfo& info, const std::string& hash) const {
    // Only graphs of that hash, in ascending id.
    auto range = idsByHash_.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it) {
        auto found = graphs.find(it->second);
        if (found == graphs.end()) {
            continue;
        }
        const GraphPtr& graph = graphOf(found->second);
        if (sameIdentity(*graph, info, hash)) {
            return graph;
        }
    }
    return nullptr;
}

// Hash, group tag, graph tag, stream id and subclass must match first. Then size and bytes, then
// the bound device tag, and the name only when the identity setting is "name".
bool GraphManager::sameIdentity(VexaGraph& graph, const GraphMsgInfo& info, const std::string& hash) const {
    if (graph.getHash() != hash || graph.getGroupTag() != info.groupTag || graph.getTag() != info.graphTag ||
        graph.getStreamId() != info.streamId || graph.getInterfaceSubclass() != info.subclass) {
        return false;
    }
    // Equal hashes of other bytes are not the same graph.
    if (graph.getDataSize() != info.dataSize ||
        std::memcmp(graph.getData(), info.data.get(), static_cast<size_t>(info.dataSize)) != 0) {
        return false;
    }
    if (info.bindDevice && !info.deviceTag.empty() && graph.getDeviceTag().count(info.deviceTag) == 0) {
        return false;
    }
    return settings_.graphIdentity != "name" || graph.getName() == info.name;
}

// Erases only this id's entry, so other graphs with the same hash stay findable. It returns at
// once, because the erased iterator cannot be advanced.
void GraphManager::forgetHash(const GraphPtr& graph) {
    auto range = idsByHash_.equal_range(graph->getHash());
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == graph->getId()) {
            idsByHash_.erase(it);
            return;
        }
    }
}

// Asks for the five sizes in order 0 to 4 and returns the first non-zero status. Sizes are stored
// only when all five succeed: 0 input, 1 output, 2 time takens, 3 debug, 4 thermal.
int GraphManager::getGraphInfo(VexaGraph& graph) {
    uint64_t sizes[5] = {0, 0, 0, 0, 0};
    for (int part = 0; part < 5; ++part) {
        int status = with_.graphInfo(graph, part, sizes[part]);
        if (status != 0) {
            return status;
        }
    }
    graph.setInputBufferSize(sizes[0]);
    graph.setOutputBufferSize(sizes[1]);
    graph.setTimeTakensSize(sizes[2]);
    graph.setDebugBufferSize(sizes[3]);
    graph.setThermalBufferSize(sizes[4]);
    return 0;
}

void GraphManager::queueLoad(const GraphPtr& graph, PendingLoad load, Outbox& out) {
    // operator[] makes the queue entry on the first load of a graph.
    Loading& loading = loadingGraphs_[graph->getId()];
    loading.graph = graph;
    loading.loads.push_back(std::move(load));
    startNextLoad(graph, out);
}

// Sends at most one load per graph: when the front load has been sent, it returns and waits for
// that report. A joinable load at the front of an already loaded graph is answered 0 without going
// to a device.
void GraphManager::startNextLoad(const GraphPtr& graph, Outbox& out) {
    const unsigned long id = graph->getId();
    auto found = loadingGraphs_.find(id);
    if (found == loadingGraphs_.end()) {
        return;
    }
    std::deque<PendingLoad>& loads = found->second.loads;
    while (!loads.empty() && !loads.front().sent) {
        PendingLoad& next = loads.front();
        if (next.joinable && loadedGraphs_.count(id) > 0) {
            for (RequestPtr& requester : next.requesters) {
                answerCreate(graph, VEXA_ERROR_NONE, std::move(requester), out);
            }
            loads.pop_front();
            continue;
        }
        // Marked sent before the load leaves, so its report is matched to this front entry.
        next.sent = true;
        // A request's device tag goes onto the graph only with its own load:
        // until then no other load is placed, and no device unloaded, by it.
        for (VexaGraph::ClaimChange& claim : next.claims) {
            graph->placeQueuedTag(claim);
        }
        // Counts loads out at the device side; the graph cannot be freed while any remain.
        ++loadsInFlight_[id];
        // The config is copied into the closure, because the PendingLoad stays queued until its
        // report arrives.
        out.push_back([this, graph, c = next.config]() mutable {
            // A refused load has been reported already; nothing more to do here.
            with_.loadGraph(graph, std::move(c));
        });
        return;
    }
    // An empty queue means every load was answered and popped.
    if (loads.empty()) {
        loadingGraphs_.erase(found);
        if (loadedGraphs_.count(id) == 0 && graphsById_.count(id) > 0) {
            // Never placed, and nothing is left to place it: every requester
            // has been answered and took its claim back.
            dropUnloaded(graph);
            TraceEndCsv(graph->getLoadTraceIndex());
        }
    }
}

// Loads of the client for `tag` that have not gone out are not sent: each is
// answered -111 and takes back its claim.
void GraphManager::dropQueuedLoads(unsigned long clientId, const GraphPtr& graph, const std::string& tag, Outbox& out) {
    auto found = loadingGraphs_.find(graph->getId());
    if (found == loadingGraphs_.end()) {
        return;
    }
    std::deque<PendingLoad>& loads = found->second.loads;
    for (auto load = loads.begin(); load != loads.end();) {
        if (load->sent || load->claims.size() != 1 || load->claims.front().clientId != clientId ||
            load->claims.front().queuedTag != tag) {
            ++load;
            continue;
        }
        for (RequestPtr& requester : load->requesters) {
            answerCreate(nullptr, VEXA_ERROR_INVALID_GRAPH, std::move(requester), out);
        }
        graph->withdrawClaim(load->claims.front());
        // erase returns the next iterator, so the loop goes on without skipping.
        load = loads.erase(load);
    }
    // Only loads behind one on the device side wait: the queue keeps that one.
}

// Queues the reply for after the lock; failures carry a null graph.
void GraphManager::answerCreate(GraphPtr graph, int code, RequestPtr request, Outbox& out) {
    out.push_back([this, g = std::move(graph), code, r = std::move(request)]() mutable {
        with_.answerCreate(std::move(g), code, std::move(r));
    });
}

// ---- Load result ----

void GraphManager::notifyLoadGraphDone(const GraphPtr& graph, int code) {
    // A null graph has no record to match and is ignored.
    if (graph == nullptr) {
        return;
    }
    unsigned long id = graph->getId();
    Outbox out;
    {
        MutexLock lock(managerLock_);
        auto inFlight = loadsInFlight_.find(id);
        // The count is erased when it reaches zero, so count() > 0 in tryFree means loads are
        // still out.
        if (inFlight != loadsInFlight_.end() && --inFlight->second <= 0) {
            loadsInFlight_.erase(inFlight);
        }
        auto destroying = destroyingGraphs_.find(id);
        if (destroying != destroyingGraphs_.end()) {
            // A load that ended after the unload was reported may have left
            // the graph on a device: unload it again.
            if (code == 0 && destroying->second.unloadDone) {
                destroying->second.unloadDone = false;
                sendUnload(graph, GraphPlacementConfig(), out);
            }
            tryFree(id);
        }
        auto loading = loadingGraphs_.find(id);
        // The report belongs to the front load, the only one sent for this graph. When unregister
        // has already dropped the queue, there is nothing to finish.
        if (loading != loadingGraphs_.end() && !loading->second.loads.empty() && loading->second.loads.front().sent) {
            PendingLoad done = std::move(loading->second.loads.front());
            loading->second.loads.pop_front();
            finishLoad(graph, done, code, out);
            startNextLoad(graph, out);
        }
    }
    flush(out);
}

// Answers every requester of the finished load, passing the graph only on success. On failure it
// withdraws the claims of that load.
void GraphManager::finishLoad(const GraphPtr& graph, PendingLoad& done, int code, Outbox& out) {
    const unsigned long id = graph->getId();
    // Read before the success branch adds the graph, so the trace ends only on its first
    // successful load.
    const bool wasLoaded = loadedGraphs_.count(id) > 0;
    if (code != 0) {
        LOGE("Error: load graph failed, graphId=%lu graphName=%s error=%d", id, graph->getLogName(), code);
    } else {
        LOGI("Load graph success, graphId=%lu graphName=%s", id, graph->getLogName());
        loadedGraphs_[id] = graph;
    }
    for (RequestPtr& requester : done.requesters) {
        answerCreate(code == 0 ? graph : nullptr, code, std::move(requester), out);
    }
    if (code == 0) {
        if (!wasLoaded) {
            TraceEndCsv(graph->getLoadTraceIndex());
        }
        return;
    }
    // A refused request holds nothing: neither its claim nor its tag. Taken
    // back newest first, so that each restores what the one before it left.
    for (auto claim = done.claims.rbegin(); claim != done.claims.rend(); ++claim) {
        graph->withdrawClaim(*claim);
    }
    if (wasLoaded) {
        // A failed extra load on a loaded graph may have taken back the last claim; if so, the
        // graph is released.
        if (!done.claims.empty()) {
            releaseUnclaimed(graph, out);
        }
        return;
    }
    if (!graph->hasDeviceTag()) {
        // Whatever places it now, it is not the tags' devices alone.
        placedByTagOnly_.erase(id);
    }
    // The next load, if any, may still place it; otherwise it goes then.
}

// Removes a record that was never loaded. graphNumber_ is lowered here at once, and waiters in
// removeAllGraphs are woken.
void GraphManager::dropUnloaded(const GraphPtr& graph) {
    const unsigned long id = graph->getId();
    graphsById_.erase(id);
    placedByTagOnly_.erase(id);
    forgetHash(graph);
    loadingGraphs_.erase(id);
    --graphNumber_;
    freedCondition_.notify_all();
    if (loadsInFlight_.count(id) > 0) {
        // Further loads are still on the device side: the record waits for
        // their reports before it goes.
        Destroying& entry = destroyingGraphs_[id];
        entry.graph = graph;
        entry.tasksDone = true;
        entry.unloadDone = true;
        // Not counted, so tryFree does not lower graphNumber_ a second time when it frees this
        // entry.
        entry.counted = false;
    }
}

// ---- Destroy ----

void GraphManager::destroyGraph(unsigned long clientId, unsigned long graphId, const std::string& deviceTag,
                                RequestPtr request) {
    LOGP(settings_.processLog, "[DestroyGraph#0] clientId=%lu graphId=%lu socket=%d userParam=%p", clientId, graphId,
         connectionOf(request), requestAddressOf(request));
    // A null request is an internal destroy from notifyClientInDestroy: the client is not verified
    // and no answer is sent.
    bool internal = request == nullptr;
    // Kept before the request moves into the answer closure, for the closing log line.
    int socket = connectionOf(request);
    const void* userParam = requestAddressOf(request);
    Outbox out;
    int code = VEXA_ERROR_NONE;
    bool deallocated = false;
    if (!internal && !with_.verifyClient(clientId)) {
        LOGE("Error: invalid clientId %lu", clientId);
        code = VEXA_ERROR_INVALID_CLIENT;
    } else {
        MutexLock lock(managerLock_);
        auto found = graphsById_.find(graphId);
        if (found == graphsById_.end()) {
            LOGE("Error: invalid graphId(%lu)", graphId);
            code = VEXA_ERROR_INVALID_GRAPH;
        } else {
            GraphPtr graph = found->second;
            // An empty tag takes back the client's whole claim; a tag drops only that tag.
            code = deviceTag.empty() ? destroyClaim(clientId, graph, deallocated, out)
                                     : destroyByTag(clientId, graph, deviceTag, out);
        }
    }
    if (!internal) {
        // Pushed after the destroy actions, so the client is answered only after the unloads and
        // cancels have been handed on.
        out.push_back([this, code, r = std::move(request)]() mutable { with_.answerDestroy(code, std::move(r)); });
    }
    flush(out);
    // Only destroyClaim sets deallocated, so a tag destroy never writes this line, even one that
    // frees the graph.
    if (deallocated) {
        LOGP(settings_.processLog, "[DestroyGraph#1] clientId=%lu graphId=%lu socket=%d userParam=%p", clientId,
             graphId, socket, userParam);
    }
}

int GraphManager::destroyByTag(unsigned long clientId, const GraphPtr& graph, const std::string& tag, Outbox& out) {
    // A tag that is neither placed nor queued for the client: with no claim the answer is no
    // rights; with a claim the answer is 0 and nothing changes.
    if (tagsOf(*graph, clientId).count(tag) == 0) {
        if (!graph->holdsClaim(clientId)) {
            LOGE("Error: client(%lu) has no rights on graph(%lu)", clientId, graph->getId());
            return VEXA_ERROR_NO_RIGHTS;
        }
        // A claim without that tag: the client holds nothing the request could drop.
        return VEXA_ERROR_NONE;
    }
    releaseTag(clientId, graph, tag, out);
    return VEXA_ERROR_NONE;
}

// Drops one of the client's tags and returns true when that leaves the graph unclaimed and
// deallocated.
bool GraphManager::releaseTag(unsigned long clientId, const GraphPtr& graph, const std::string& tag, Outbox& out) {
    dropQueuedLoads(clientId, graph, tag, out);
    const bool placed = graph->getDeviceTagByClient(clientId).count(tag) > 0;
    if (placed) {
        graph->removeDeviceTag(clientId, tag);
    } else if (!graph->isNeededByClient(clientId)) {
        // Its last tag had not gone onto the graph yet: the claim goes with it.
        graph->removeUser(clientId);
    }
    unsigned long graphId = graph->getId();
    // Once the client no longer needs the graph, its tasks on it are cancelled.
    if (!graph->isNeededByClient(clientId)) {
        out.push_back([this, clientId, graphId] { with_.cancelClientTasksOnGraph(clientId, graphId); });
    }
    // Devices of that tag are asked to unload only when the tag had been placed and the graph says
    // it needs unloading from them.
    if (placed && graph->needUnloadFromDevice(tag)) {
        sendUnload(graph, GraphPlacementConfig{{"DeviceTag", tag}}, out);
    }
    if (releaseUnclaimed(graph, out)) {
        return true;
    }
    if (placed && !graph->hasDeviceTag() && placedByTagOnly_.erase(graphId) > 0) {
        // Clients that hold it without a tag still run it: it needs devices
        // of its own now that the tagged ones let it go.
        PendingLoad reload;
        reload.config = GraphPlacementConfig{{"RuntimePriority", "0"}};
        queueLoad(graph, std::move(reload), out);
    }
    return false;
}

// True when no claim is left. The graph is then unregistered, its waiting requesters are answered
// invalid graph, and its deallocation starts.
bool GraphManager::releaseUnclaimed(const GraphPtr& graph, Outbox& out) {
    if (graph->isClaimed()) {
        return false;
    }
    unregister(graph, true, out);
    notifyDeallocatedGraph(graph, out);
    return true;
}

// Takes back the client's claim and every tag it holds on the graph. No claim gives no rights.
// deallocated reports whether the graph was released as a result.
int GraphManager::destroyClaim(unsigned long clientId, const GraphPtr& graph, bool& deallocated, Outbox& out) {
    unsigned long graphId = graph->getId();
    if (!graph->holdsClaim(clientId)) {
        LOGE("Error: client(%lu) has no rights on graph(%lu)", clientId, graphId);
        return VEXA_ERROR_NO_RIGHTS;
    }
    unsigned long trace = TraceBeginCsv(traceName("unload_graph_", graphId).c_str());
    // The client's device tags go with its claim.
    std::set<std::string> tags = tagsOf(*graph, clientId);
    for (const std::string& tag : tags) {
        if (releaseTag(clientId, graph, tag, out)) {
            deallocated = true;
            break;
        }
    }
    if (!deallocated) {
        graph->removeUser(clientId);
        deallocated = releaseUnclaimed(graph, out);
        // With tags, any cancel of the client's tasks was already left to releaseTag.
        if (!deallocated && tags.empty()) {
            out.push_back([this, clientId, graphId] { with_.cancelClientTasksOnGraph(clientId, graphId); });
        }
    }
    TraceEndCsv(trace);
    return VEXA_ERROR_NONE;
}

// graphNumber_ is not lowered here; tryFree lowers it when it frees a counted entry.
void GraphManager::unregister(const GraphPtr& graph, bool answerWaiting, Outbox& out) {
    unsigned long id = graph->getId();
    if (graphsById_.erase(id) > 0) {
        forgetHash(graph);
    }
    placedByTagOnly_.erase(id);
    loadedGraphs_.erase(id);
    auto loading = loadingGraphs_.find(id);
    if (loading == loadingGraphs_.end()) {
        return;
    }
    // A requester still waiting would otherwise never hear of its graph.
    // Loads not sent yet are dropped with it.
    for (PendingLoad& load : loading->second.loads) {
        for (RequestPtr& requester : load.requesters) {
            if (answerWaiting) {
                answerCreate(nullptr, VEXA_ERROR_INVALID_GRAPH, std::move(requester), out);
            }
        }
    }
    loadingGraphs_.erase(loading);
}

void GraphManager::notifyDeallocatedGraph(const GraphPtr& graph, Outbox& out) {
    // Devices pinned to a tag the graph still carries let go of it only by
    // that tag.
    for (const std::string& tag : graph->getDeviceTag()) {
        sendUnload(graph, GraphPlacementConfig{{"DeviceTag", tag}}, out);
    }
    sendUnload(graph, GraphPlacementConfig(), out);
    out.push_back([this, graph] { with_.notifyGraphInDestroy(graph); });
    // operator[] creates the entry; its flags are set later by the freeing notices.
    Destroying& entry = destroyingGraphs_[graph->getId()];
    entry.graph = graph;
}

// The unload runs from the outbox after the lock is released; its report comes back as an unload
// notice.
void GraphManager::sendUnload(const GraphPtr& graph, GraphPlacementConfig config, Outbox& out) {
    out.push_back([this, graph, c = std::move(config)]() mutable {
        // An unload nobody takes will never be reported: it counts as done.
        if (!with_.unloadGraph(graph, std::move(c))) {
            enqueueNotifyUnloadGraphDone(graph);
        }
    });
}

// ---- Freeing ----

void GraphManager::notifyFreeingNotice(const GraphPtr& graph, bool unloadNotice) {
    // A notice for a graph that is not being destroyed is ignored.
    if (graph == nullptr) {
        return;
    }
    MutexLock lock(managerLock_);
    auto found = destroyingGraphs_.find(graph->getId());
    if (found == destroyingGraphs_.end()) {
        return;
    }
    if (unloadNotice) {
        found->second.unloadDone = true;
    } else {
        found->second.tasksDone = true;
    }
    tryFree(graph->getId());
}

// Frees an entry only when tasks and unload are both reported done, no load is still out and no
// device keeps the graph cached. Otherwise a later notice or load report calls it again.
void GraphManager::tryFree(unsigned long graphId) {
    auto found = destroyingGraphs_.find(graphId);
    if (found == destroyingGraphs_.end()) {
        return;
    }
    Destroying& entry = found->second;
    if (!entry.tasksDone || !entry.unloadDone || loadsInFlight_.count(graphId) > 0 ||
        entry.graph->getCachedDeviceNum() > 0) {
        return;
    }
    if (entry.counted) {
        --graphNumber_;
    }
    destroyingGraphs_.erase(found);
    // Wakes removeAllGraphs, which waits for destroyingGraphs_ to empty.
    freedCondition_.notify_all();
    LOGI("graph(%lu) destroyed", graphId);
}

// ---- Client going away ----

void GraphManager::notifyClientInDestroy(unsigned long clientId) {
    LOGP(settings_.processLog, "revoke graph privileges assigned for client(id:%lu)", clientId);
    int cleaned = 0;
    Outbox out;
    {
        MutexLock lock(managerLock_);
        // A copy, because releaseUnclaimed erases from graphsById_ during the loop.
        std::map<unsigned long, GraphPtr> all = graphsById_;
        for (const auto& entry : all) {
            const GraphPtr& graph = entry.second;
            std::set<std::string> tags = tagsOf(*graph, clientId);
            if (!tags.empty()) {
                unsigned long graphId = graph->getId();
                for (const std::string& tag : tags) {
                    // The outbox action posts each destroy as its own worker task, so it runs
                    // after this handler and takes managerLock_ afresh.
                    out.push_back([this, clientId, graphId, tag] {
                        post([this, clientId, graphId, tag] { destroyGraph(clientId, graphId, tag, nullptr); });
                    });
                }
                continue;
            }
            graph->removeUser(clientId);
            if (releaseUnclaimed(graph, out)) {
                // Counts only graphs released here; graphs with tags, handled by the posted
                // destroys, are not counted.
                ++cleaned;
            }
        }
    }
    flush(out);
    LOGP(settings_.processLog, "graph clean work done for unregister client(id:%lu), numCleaned=%d", clientId, cleaned);
}

// ---- Buffer sizes ----

void GraphManager::queryBufferSize(unsigned long graphId, RequestPtr request) {
    unsigned long clientId = request ? request->clientId : 0;
    LOGP(settings_.processLog, "[QueryBufferSize#0] clientId=%lu graphId=%lu socket=%d userParam=%p", clientId, graphId,
         connectionOf(request), requestAddressOf(request));
    uint64_t output = 0;
    uint64_t aux = 0;
    int code = VEXA_ERROR_NONE;
    if (!with_.verifyClient(clientId)) {
        LOGE("Error: invalid clientId %lu", clientId);
        code = VEXA_ERROR_INVALID_CLIENT;
    } else if (GraphPtr graph = getGraphById(graphId)) {
        output = graph->getOutputBufferSize();
        // The aux size adds the three auxiliary buffers, for example time takens 16 + thermal 32 +
        // debug 0 = 48.
        aux = graph->getTimeTakensSize() + graph->getThermalBufferSize() + graph->getDebugBufferSize();
        LOGP(settings_.processLog,
             "[QueryBufferSize#1] clientId=%lu graphId=%lu outputBufferSize=%lu auxBufferSize=%lu", clientId, graphId,
             output, aux);
    } else {
        LOGE("Error: invalid graphId(%lu)", graphId);
        code = VEXA_ERROR_INVALID_GRAPH;
    }
    with_.answerQuery(output, aux, code, std::move(request));
}

}  // namespace vexa
