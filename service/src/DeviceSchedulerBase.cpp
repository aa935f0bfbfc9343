/*
 * Carries graph loads, unloads and worker changes from any thread to one scheduling thread per
 * scheduler. Callers queue requests under requestMutex. Each pass moves them into per-kind maps
 * and sets, lets the subclass's mapResource plan changeOperations, then commits: it runs the
 * operations, answers each load and unload, and updates the worker set. The active scheduler also
 * wakes every scheduleInterval ms and drops a plan when new requests came in meanwhile; the lazy
 * one sleeps until a request arrives and sorts workers into idle ones and graph holders before
 * planning. stop() turns away new requests and answers everything left, loads with kLoadCancelled.
 */
#include "service/src/DeviceSchedulerBase.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "protocol/VexaError.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/VexaDeviceBase.h"
#include "service/src/VexaGraph.h"
#include "service/src/WorkThread.h"
#include "utils/Log.h"
#include "utils/Singleton.h"
#include "utils/ThreadUtils.h"

namespace vexa {

namespace {

// The answer to a load that will never run: the graph is being freed (its
// unload overtook the load) or the scheduler is going away. The graph manager
// uses the same code for a graph whose deallocation starts before its load
// result, and only counts the load as ended.
constexpr int kLoadCancelled = VEXA_ERROR_INVALID_GRAPH;

// `plan()`, with an exception counted as a plan not to commit: the
// scheduling thread must outlive a faulty planner.
template <typename Plan>
bool planGuarded(const std::string& scheduler, Plan&& plan) {
    // Only std::exception is caught; any other thrown type still leaves the scheduling thread.
    try {
        return plan();
    } catch (const std::exception& e) {
        LOGE("Error: DeviceScheduler(%s) failed to plan: %s", scheduler, e.what());
        return false;
    }
}

}  // namespace

// ---- Construction, start and stop ----

DeviceSchedulerBase::DeviceSchedulerBase(const char* name, Reports reports)
    : name(name == nullptr ? "" : name),
      debugProcessEnabled(Singleton<ServiceConfigParser>::instance()->isDeviceSchedulerDebugProcessEnabled()),
      reports(withServiceDefaults(std::move(reports))) {}

// Answers whatever is still queued or classified before the members go. After an earlier stop()
// the queue cannot grow, so a second call answers nothing.
DeviceSchedulerBase::~DeviceSchedulerBase() {
    stop();
}

// Missing callbacks become no-ops, so the report helpers never call an empty std::function, which
// would throw std::bad_function_call.
DeviceSchedulerBase::Reports DeviceSchedulerBase::withServiceDefaults(Reports reports) {
    if (!reports.loadDone) {
        reports.loadDone = [](GraphPtr, int) {};
    }
    if (!reports.unloadDone) {
        reports.unloadDone = [](GraphPtr) {};
    }
    if (!reports.removeWorkerDone) {
        reports.removeWorkerDone = [](WorkThreadPtr) {};
    }
    return reports;
}

void DeviceSchedulerBase::requestStop() {
    // Set under the lock the thread waits with, so its wake-up is not lost.
    MutexLock lock(requestMutex);
    stopped.store(true);
    requestCondition.notify_all();
}

// stopMutex lets only one stop at a time answer and clear the leftovers.
void DeviceSchedulerBase::stop() {
    MutexLock serialised(stopMutex);
    requestStop();
    answerLeftRequests();
}

// Queued requests are taken first, so they are answered too. Each load is answered once per
// request, with kLoadCancelled, so a graph asked for twice gets two answers. Unloads are reported
// done and removed workers released. Added workers are dropped without a report.
void DeviceSchedulerBase::answerLeftRequests() {
    updateChangeRequest();
    storeChangeRequests();
    for (const auto& entry : loadRequests) {
        for (int i = loadRequestCount(entry.first); i > 0; --i) {
            reportLoadDone(entry.first, kLoadCancelled);
        }
    }
    for (const auto& entry : unloadRequests) {
        reportUnloadDone(entry.first);
    }
    for (const WorkThreadPtr& worker : removedWorkers) {
        reportRemoveWorkerDone(worker);
    }
    loadRequests.clear();
    loadRequestCounts.clear();
    unloadRequests.clear();
    addedWorkers.clear();
    removedWorkers.clear();
    workers.clear();
    changeOperations.clear();
    refusedLoads.clear();
}

// ---- Requests ----

void DeviceSchedulerBase::loadGraph(GraphPtr graph, GraphPlacementConfig config) {
    queueRequest(StatusChangeRequest(REQUEST_LOAD_GRAPH, std::move(graph), std::move(config)));
}

void DeviceSchedulerBase::unloadGraph(GraphPtr graph, GraphPlacementConfig config) {
    queueRequest(StatusChangeRequest(REQUEST_UNLOAD_GRAPH, std::move(graph), std::move(config)));
}

void DeviceSchedulerBase::addWorker(WorkThreadPtr worker) {
    queueRequest(StatusChangeRequest(REQUEST_ADD_WORKER, std::move(worker)));
}

void DeviceSchedulerBase::removeWorker(WorkThreadPtr worker) {
    queueRequest(StatusChangeRequest(REQUEST_REMOVE_WORKER, std::move(worker)));
}

// A request without its graph or worker is dropped and never answered. After stop the answer is
// sent once the lock is released, so no report runs under requestMutex.
void DeviceSchedulerBase::queueRequest(StatusChangeRequest request) {
    bool forWorker = request.getType() == REQUEST_ADD_WORKER || request.getType() == REQUEST_REMOVE_WORKER;
    if (forWorker ? request.getWorker() == nullptr : request.getGraph() == nullptr) {
        LOGE("Error: DeviceScheduler(%s) refused a request of type %d without its object", name,
             static_cast<int>(request.getType()));
        return;
    }
    {
        MutexLock lock(requestMutex);
        if (!stopped.load()) {
            incomingRequests.push_back(std::move(request));
            requestCondition.notify_one();
            return;
        }
    }
    answerUnserved(request);
}

// REQUEST_ADD_WORKER and any other type get no answer.
void DeviceSchedulerBase::answerUnserved(const StatusChangeRequest& request) const {
    switch (request.getType()) {
        case REQUEST_LOAD_GRAPH:
            reportLoadDone(request.getGraph(), kLoadCancelled);
            break;
        case REQUEST_UNLOAD_GRAPH:
            reportUnloadDone(request.getGraph());
            break;
        case REQUEST_REMOVE_WORKER:
            reportRemoveWorkerDone(request.getWorker());
            break;
        default:
            break;
    }
}

// splice moves every queued node without copying and leaves incomingRequests empty.
void DeviceSchedulerBase::updateChangeRequest() {
    MutexLock lock(requestMutex);
    takenRequests.splice(takenRequests.end(), incomingRequests);
}

bool DeviceSchedulerBase::hasIncomingRequest() {
    MutexLock lock(requestMutex);
    return !incomingRequests.empty();
}

// Waits at most once and may wake early; callers check stopped and the queue again. requestStop
// sets the flag under the same lock, so a stop cannot slip between the check and the wait.
void DeviceSchedulerBase::waitForRequest() {
    UniqueLock lock(requestMutex);
    if (incomingRequests.empty() && !isStopped()) {
        requestCondition.wait(lock);
    }
}

// Returns after `timeout` even with nothing queued, so a pass runs at least every interval.
void DeviceSchedulerBase::waitForRequest(std::chrono::milliseconds timeout) {
    UniqueLock lock(requestMutex);
    if (incomingRequests.empty() && !isStopped()) {
        requestCondition.wait_for(lock, timeout);
    }
}

// Looks only at requests queued since the last updateChangeRequest, not at those already taken.
bool DeviceSchedulerActive::hasNewChangeRequest() {
    return hasIncomingRequest();
}

// ---- Classification ----

void DeviceSchedulerBase::storeChangeRequests() {
    // Requests are handled in arrival order, and order matters for one graph. A load then an
    // unload cancels the load. An unload then a load keeps both.
    for (StatusChangeRequest& request : takenRequests) {
        switch (request.getType()) {
            case REQUEST_UNLOAD_GRAPH:
                storeUnload(request.getGraph(), request.getConfig());
                break;
            case REQUEST_LOAD_GRAPH:
                storeLoad(request.getGraph(), request.getConfig());
                break;
            case REQUEST_ADD_WORKER:
                addedWorkers.insert(request.getWorker());
                break;
            case REQUEST_REMOVE_WORKER:
                removedWorkers.insert(request.getWorker());
                break;
            default:
                LOGE("Error: Unknown StatusChangeRequestType: %d.", static_cast<int>(request.getType()));
                break;
        }
    }
    takenRequests.clear();
}

// Repeats keep one map entry and a count. Three loads of one graph in a pass become one entry with
// count 3 and bring three answers later.
void DeviceSchedulerBase::storeLoad(const GraphPtr& graph, GraphPlacementConfig config) {
    auto found = loadRequests.find(graph);
    if (found == loadRequests.end()) {
        loadRequests.emplace(graph, std::move(config));
        loadRequestCounts[graph] = 1;
        return;
    }
    // One placement per graph and pass: the later request's config wins.
    found->second = std::move(config);
    loadRequestCounts[graph] = loadRequestCount(graph) + 1;
}

// A pending load survives only when both tags are non-empty and differ. A load tagged "a" survives
// an unload tagged "b"; an empty tag on either side cancels it. Only the first entry's tag is
// compared.
void DeviceSchedulerBase::storeUnload(const GraphPtr& graph, GraphPlacementConfig config) {
    auto loads = loadRequests.equal_range(graph);
    // Releasing one device tag says nothing of a load for another tag, which
    // another client is waiting for.
    const std::string unloadTag = deviceTagOf(config);
    const bool otherTagLoad = loads.first != loads.second && !unloadTag.empty() &&
                              !deviceTagOf(loads.first->second).empty() &&
                              deviceTagOf(loads.first->second) != unloadTag;
    if (loads.first != loads.second && !otherTagLoad) {
        // The graph is being freed before its load ran: the load ends here,
        // and the unload still runs in case a device holds the graph already.
        int count = loadRequestCount(graph);
        loadRequests.erase(loads.first, loads.second);
        loadRequestCounts.erase(graph);
        for (int i = 0; i < count; ++i) {
            reportLoadDone(graph, kLoadCancelled);
        }
    }
    unloadRequests.emplace(graph, std::move(config));
}

// Never below 1, so an entry with a missing or bad count is still answered once.
int DeviceSchedulerBase::loadRequestCount(const GraphPtr& graph) const {
    auto found = loadRequestCounts.find(graph);
    return found == loadRequestCounts.end() || found->second < 1 ? 1 : found->second;
}

// A null graph is ignored. A later refusal of the same graph replaces the earlier code, and
// reportLoads answers with it instead of retrying.
void DeviceSchedulerBase::refuseLoad(const GraphPtr& graph, int code) {
    if (graph != nullptr) {
        refusedLoads[graph] = code;
    }
}

// The classified requests stay, so the next pass plans them again from scratch.
void DeviceSchedulerBase::dropPlan() {
    changeOperations.clear();
    refusedLoads.clear();
}

// ---- Commit ----

void DeviceSchedulerBase::commitChangeOperation() {
    // Loads are answered before unloads. updateWorkers needs changeOperations (hasPlugout), so it
    // runs before the clear. The loads kept for a retry go back into the emptied maps.
    runOperations();
    GraphRequestMap kept;
    std::map<GraphPtr, int, GraphCreationOrder> keptCounts;
    reportLoads(kept, keptCounts);
    for (const auto& entry : unloadRequests) {
        reportUnloadDone(entry.first);
    }
    updateWorkers();
    loadRequests.clear();
    loadRequestCounts.clear();
    unloadRequests.clear();
    addedWorkers.clear();
    removedWorkers.clear();
    changeOperations.clear();
    refusedLoads.clear();
    loadRequests = std::move(kept);
    loadRequestCounts = std::move(keptCounts);
}

void DeviceSchedulerBase::runOperations() {
    // All start before any is waited for, so the work threads work at once.
    for (const StatusChangeOperationPtr& operation : changeOperations) {
        // An operation that throws on start is logged and still waited for below.
        try {
            operation->execute();
        } catch (const std::exception& e) {
            LOGE("Error: DeviceScheduler(%s) failed to start an operation: %s", name, e.what());
        }
    }
    for (const StatusChangeOperationPtr& operation : changeOperations) {
        try {
            operation->wait();
        } catch (const std::exception& e) {
            LOGE("Error: DeviceScheduler(%s) failed to finish an operation: %s", name, e.what());
        }
    }
}

// A load succeeded when the graph is cached on at least one device, whatever its operation
// returned. A failed load is kept for the next pass only if retryFailedLoad is set, it was not
// refused and getLoadFailCount() is below 2. Otherwise every request gets the refusal code or
// failedLoadCode.
void DeviceSchedulerBase::reportLoads(GraphRequestMap& kept, std::map<GraphPtr, int, GraphCreationOrder>& keptCounts) {
    // One entry per graph; a copy, so a planner's handleLoadGraphFail cannot
    // pull entries from under the loop.
    std::vector<std::pair<GraphPtr, GraphPlacementConfig>> entries;
    // upper_bound jumps past any further entries with the same graph key.
    for (auto it = loadRequests.begin(); it != loadRequests.end(); it = loadRequests.upper_bound(it->first)) {
        entries.emplace_back(it->first, it->second);
    }
    for (const auto& entry : entries) {
        const GraphPtr& graph = entry.first;
        const int count = loadRequestCount(graph);
        if (graph->getCachedDeviceNum() > 0) {
            for (int i = 0; i < count; ++i) {
                reportLoadDone(graph, VEXA_ERROR_NONE);
            }
            continue;
        }
        handleLoadGraphFail(graph);
        bool refused = refusedLoads.count(graph) > 0;
        if (!refused && isTooLargeForEveryDevice(graph)) {
            // No retry can help: say so rather than that memory was short.
            refusedLoads.emplace(graph, VEXA_ERROR_GRAPH_TOO_LARGE);
            refused = true;
        }
        if (!refused && retryFailedLoad && graph->getLoadFailCount() < 2) {
            kept.emplace(graph, entry.second);
            keptCounts[graph] = count;
            continue;
        }
        int code = refused ? refusedLoads.at(graph) : failedLoadCode(graph);
        LOGE("Error: DeviceScheduler(%s) failed to loadGraph(%lu), error=%d", name, graph->getId(), code);
        for (int i = 0; i < count; ++i) {
            reportLoadDone(graph, code);
        }
    }
}

// True only when at least one device is known and every device of the current and added workers
// has a known size no larger than the graph's getRefusedByEmptyMiB value. With 512 refused,
// devices of 256 and 512 give true; one of 1024, or of size 0 or less, gives false. Workers
// without a device are skipped.
bool DeviceSchedulerBase::isTooLargeForEveryDevice(const GraphPtr& graph) const {
    const uint32_t refusedBy = graph->getRefusedByEmptyMiB();
    if (refusedBy == 0) {
        return false;
    }
    bool anyDevice = false;
    for (const WorkerSet* set : {&workers, &addedWorkers}) {
        for (const WorkThreadPtr& worker : *set) {
            std::shared_ptr<VexaDeviceBase> device = worker->getDevice();
            if (device == nullptr) {
                continue;
            }
            if (device->getMemorySize() <= 0 || static_cast<uint32_t>(device->getMemorySize()) > refusedBy) {
                return false;  // a larger device (or one of unknown size) may hold it
            }
            anyDevice = true;
        }
    }
    return anyDevice;
}

// The first load operation found for the graph decides the code.
int DeviceSchedulerBase::failedLoadCode(const GraphPtr& graph) const {
    for (const StatusChangeOperationPtr& operation : changeOperations) {
        if (operation->isOperation(graph.get(), REQUEST_LOAD_GRAPH)) {
            int code = operation->getRetCode();
            // No device holds the graph: a load that said 0 did not last,
            // and must not reach the requester as a success.
            return code != VEXA_ERROR_NONE ? code : VEXA_ERROR_NO_DEVICE_FOR_GRAPH;
        }
    }
    return VEXA_ERROR_NO_DEVICE_FOR_GRAPH;
}

// Removals are done before additions, so a worker added and removed in one pass never joins
// `workers`. An added worker that is not ready is not kept; addedWorkers is cleared after the
// commit.
void DeviceSchedulerBase::updateWorkers() {
    for (const WorkThreadPtr& worker : removedWorkers) {
        workers.erase(worker);
        // Its owner waits for this notice before deleting it; a plug-out
        // sends it itself.
        if (!hasPlugout(worker)) {
            reportRemoveWorkerDone(worker);
        }
    }
    for (const WorkThreadPtr& worker : addedWorkers) {
        if (removedWorkers.count(worker) == 0 && worker->isReady()) {
            workers.insert(worker);
        }
    }
}

// Scans the planned operations, so it only answers correctly before commitChangeOperation clears
// them.
bool DeviceSchedulerBase::hasPlugout(const WorkThreadPtr& worker) const {
    for (const StatusChangeOperationPtr& operation : changeOperations) {
        auto plugout = std::dynamic_pointer_cast<PlugoutWorkerOperation>(operation);
        if (plugout != nullptr && plugout->getWorkThread() == worker) {
            return true;
        }
    }
    return false;
}

// ---- Reports ----

void DeviceSchedulerBase::reportLoadDone(const GraphPtr& graph, int code) const {
    reports.loadDone(graph, code);
}

void DeviceSchedulerBase::reportUnloadDone(const GraphPtr& graph) const {
    reports.unloadDone(graph);
}

void DeviceSchedulerBase::reportRemoveWorkerDone(const WorkThreadPtr& worker) const {
    reports.removeWorkerDone(worker);
}

// ---- Active ----

DeviceSchedulerActive::DeviceSchedulerActive(const char* name, Reports reports)
    : DeviceSchedulerBase(name, std::move(reports)) {}

// A value of 0 or less is refused and the previous interval stays.
void DeviceSchedulerActive::setScheduleInterval(int interval) {
    if (interval > 0) {
        scheduleInterval.store(interval);
    } else {
        LOGW("Warn: invalid scheduleInterval %d.", interval);
    }
}

void DeviceSchedulerActive::waitChangeRequestUntilTimeout() {
    waitForRequest(std::chrono::milliseconds(scheduleInterval.load()));
}

bool DeviceSchedulerActive::planPass() {
    return planGuarded(name, [this] { return mapResource(); });
}

// A plan is dropped while new requests keep arriving. Once discarded has reached 3 it is committed
// anyway and the counter returns to 0. A failed plan restores the scene and keeps the classified
// requests for the next pass.
void DeviceSchedulerActive::schedule() {
    ThreadUtils::setName(name);
    ThreadUtils::saveThreadInfo(name);
    int discarded = 0;
    for (;;) {
        waitChangeRequestUntilTimeout();
        // Requests still queued here are not taken; stop() answers them.
        if (isStopped()) {
            return;
        }
        updateChangeRequest();
        storeChangeRequests();
        if (!planPass()) {
            restoreScene();
            dropPlan();
            continue;
        }
        if (!hasNewChangeRequest()) {
            commitChangeOperation();
        } else if (discarded <= 2) {
            // Replanned with the new requests; at most three plans in a row.
            ++discarded;
            restoreScene();
            dropPlan();
        } else {
            discarded = 0;
            commitChangeOperation();
        }
    }
}

// ---- Lazy ----

DeviceSchedulerLazy::DeviceSchedulerLazy(const char* name, Reports reports)
    : DeviceSchedulerBase(name, std::move(reports)) {}

void DeviceSchedulerLazy::waitChangeRequest() {
    waitForRequest();
}

// Added workers count as idle without an isReady check. A current worker with no graphs is idle. A
// graph on several workers lists each of them under graphHolders.
void DeviceSchedulerLazy::collectAndClassify() {
    idleWorkers.clear();
    graphHolders.clear();
    // A worker being removed gets no new work.
    for (const WorkThreadPtr& worker : addedWorkers) {
        if (removedWorkers.count(worker) == 0) {
            idleWorkers.insert(worker);
        }
    }
    for (const WorkThreadPtr& worker : workers) {
        if (removedWorkers.count(worker) > 0) {
            continue;
        }
        std::set<GraphPtr> graphs = worker->getGraphs();
        if (graphs.empty()) {
            idleWorkers.insert(worker);
            continue;
        }
        for (const GraphPtr& graph : graphs) {
            if (graph != nullptr) {
                graphHolders[graph].push_back(worker);
            }
        }
    }
}

// Callers must make sure idleWorkers is not empty; begin() of an empty set cannot be dereferenced.
WorkThreadPtr DeviceSchedulerLazy::takeIdleWorker() {
    WorkThreadPtr worker = *idleWorkers.begin();
    idleWorkers.erase(idleWorkers.begin());
    return worker;
}

bool DeviceSchedulerLazy::planPass() {
    return planGuarded(name, [this] { return mapResource(); });
}

// Unlike the active scheduler, a failed plan here skips restoreScene, and a pass starts only when
// a request or a stop wakes it.
void DeviceSchedulerLazy::schedule() {
    ThreadUtils::setName(name);
    ThreadUtils::saveThreadInfo(name);
    for (;;) {
        waitChangeRequest();
        if (isStopped()) {
            return;
        }
        updateChangeRequest();
        storeChangeRequests();
        collectAndClassify();
        if (planPass()) {
            commitChangeOperation();
            processChangeOperationResult();
        } else {
            // The classified requests stay for the next pass.
            dropPlan();
        }
        // Rebuilt next pass; holding them meanwhile would keep freed graphs
        // and removed work threads alive.
        idleWorkers.clear();
        graphHolders.clear();
    }
}

}  // namespace vexa
