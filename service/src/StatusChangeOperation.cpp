/*
 * Runs the scheduler's three kinds of work-thread operation. A load or an unload queues one job on
 * its work thread in operation() and keeps the job's future; wait() then turns that future into
 * retCode through takeStatus. A plug-out queues an unload for each graph the work thread holds, in
 * creation order, then waits for all of them before calling removeDone. A job that cannot be
 * queued is logged: a load or unload then keeps VEXA_ERROR_DEVICE_ERROR and an invalid future, and
 * a plug-out goes on with its next graph. The two orderings give a strict total order, with nulls
 * first.
 */
#include "service/src/StatusChangeOperation.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>
#include <vector>

#include "protocol/VexaError.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/VexaGraph.h"
#include "service/src/WorkThread.h"
#include "utils/Log.h"
#include "utils/Singleton.h"

// The macro names the member debugProcess, so it can only be used inside StatusChangeOperation
// members.
#define OP_PROC(logName, ...) VEXA_LOG(debugProcess, ::vexa::LOG_PROCESS, "PROC", (logName), __VA_ARGS__)

namespace vexa {

// A null graph sorts before any graph, and two nulls compare equal: for a null and b set this
// gives true, and with a and b swapped it gives false.
bool GraphCreationOrder::operator()(const GraphPtr& a, const GraphPtr& b) const {
    if (a == nullptr || b == nullptr) {
        return a == nullptr && b != nullptr;
    }
    if (a->getId() != b->getId()) {
        return a->getId() < b->getId();
    }
    // Equal ids on distinct objects fall back to std::less, which totally orders even unrelated
    // pointers, so the order stays a strict weak ordering.
    return std::less<const VexaGraph*>()(a.get(), b.get());
}

// Same scheme as GraphCreationOrder, with the work thread's serial in place of the graph id.
bool WorkerCreationOrder::operator()(const WorkThreadPtr& a, const WorkThreadPtr& b) const {
    if (a == nullptr || b == nullptr) {
        return a == nullptr && b != nullptr;
    }
    if (a->getSerial() != b->getSerial()) {
        return a->getSerial() < b->getSerial();
    }
    return std::less<const WorkThread*>()(a.get(), b.get());
}

namespace {

const char* const kLoadLogName = "LoadGraphOperation";
const char* const kUnloadLogName = "UnloadGraphOperation";
const char* const kPlugoutLogName = "PlugoutWorkerOperation";

// Takes the value of a work thread's future. A future the work thread broke
// (its pool stopped before running the job) or that carries an exception
// must not end the scheduling thread: it counts as a device error.
int takeStatus(std::future<int>& result, const char* what) {
    // get() can be taken only once and leaves the future invalid; a broken promise arrives as
    // std::future_error, which the first handler catches.
    try {
        return result.get();
    } catch (const std::exception& e) {
        LOGE("Error: %s ended without a status: %s", what, e.what());
    } catch (...) {
        LOGE("Error: %s ended without a status", what);
    }
    return VEXA_ERROR_DEVICE_ERROR;
}

}  // namespace

StatusChangeRequest::StatusChangeRequest(StatusChangeRequestType type, GraphPtr graph, GraphPlacementConfig config)
    : type_(type), graph_(std::move(graph)), config_(std::move(config)) {}

StatusChangeRequest::StatusChangeRequest(StatusChangeRequestType type, WorkThreadPtr worker)
    : type_(type), worker_(std::move(worker)) {}

// The debug flag is read from the config singleton once, when the operation is built.
StatusChangeOperation::StatusChangeOperation()
    : debugProcess(Singleton<ServiceConfigParser>::instance()->isStatusChangeOperationDebugProcessEnabled()) {}

// Subclasses change only the three hooks, so this order holds for every operation.
void StatusChangeOperation::execute() {
    preOperation();
    operation();
    postOperation();
}

// The base matches nothing; a plug-out does not override it, so it never answers a load or unload
// query.
bool StatusChangeOperation::isOperation(const VexaGraph*, StatusChangeRequestType) const {
    return false;
}

// ---- Load ----

std::shared_ptr<LoadGraphOperation> LoadGraphOperation::create(GraphPtr graph, WorkThreadPtr workThread,
                                                               int runtimePriority) {
    // Callers must check for the null result, which is returned before anything is queued.
    if (graph == nullptr || workThread == nullptr) {
        LOGE("Forbid nullptr as input parameter");
        return nullptr;
    }
    // Built with new because the constructor is private, which std::make_shared could not reach.
    return std::shared_ptr<LoadGraphOperation>(
        new LoadGraphOperation(std::move(graph), std::move(workThread), runtimePriority));
}

LoadGraphOperation::LoadGraphOperation(GraphPtr graph, WorkThreadPtr workThread, int runtimePriority)
    : graph(std::move(graph)), workThread(std::move(workThread)), runtimePriority(runtimePriority) {}

void LoadGraphOperation::operation() {
    OP_PROC(kLoadLogName, "load [%s] to [%s]", graph->getLogName(), workThread->getName());
    try {
        // If the work thread throws while queueing, the load never starts; the reset below makes
        // wait() return at once with the device error kept.
        result = workThread->enqueueLoadGraph(graph, runtimePriority);
    } catch (const std::exception& e) {
        LOGE("Error: load [%s] to [%s] not started: %s", graph->getLogName(), workThread->getName(), e.what());
        result = std::future<int>();
        retCode = VEXA_ERROR_DEVICE_ERROR;
    }
}

void LoadGraphOperation::wait() {
    // An invalid future means execute() never ran, queueing failed, or an earlier wait() already
    // took the status; each case keeps the current retCode.
    if (!result.valid()) {
        return;
    }
    OP_PROC(kLoadLogName, "wait load [%s] to [%s] done", graph->getLogName(), workThread->getName());
    retCode = takeStatus(result, "load");
    OP_PROC(kLoadLogName, "load [%s] to [%s] done, retCode=%d", graph->getLogName(), workThread->getName(), retCode);
}

// Matched by object identity, not by graph id, so a different object with the same id does not
// match.
bool LoadGraphOperation::isOperation(const VexaGraph* other, StatusChangeRequestType type) const {
    return type == REQUEST_LOAD_GRAPH && other == graph.get();
}

// ---- Unload ----

std::shared_ptr<UnloadGraphOperation> UnloadGraphOperation::create(GraphPtr graph, WorkThreadPtr workThread,
                                                                   bool keepCached) {
    if (graph == nullptr || workThread == nullptr) {
        LOGE("Forbid nullptr as input parameter");
        return nullptr;
    }
    return std::shared_ptr<UnloadGraphOperation>(
        new UnloadGraphOperation(std::move(graph), std::move(workThread), keepCached));
}

UnloadGraphOperation::UnloadGraphOperation(GraphPtr graph, WorkThreadPtr workThread, bool keepCached)
    : keepCached(keepCached), graph(std::move(graph)), workThread(std::move(workThread)) {}

void UnloadGraphOperation::operation() {
    OP_PROC(kUnloadLogName, "unload [%s] from [%s]", graph->getLogName(), workThread->getName());
    try {
        // Same failure handling as a load: the future is reset and retCode is set to the device
        // error.
        result = workThread->enqueueUnloadGraph(graph, keepCached);
    } catch (const std::exception& e) {
        LOGE("Error: unload [%s] from [%s] not started: %s", graph->getLogName(), workThread->getName(), e.what());
        result = std::future<int>();
        retCode = VEXA_ERROR_DEVICE_ERROR;
    }
}

void UnloadGraphOperation::wait() {
    if (!result.valid()) {
        return;
    }
    OP_PROC(kUnloadLogName, "wait unload [%s] from [%s] done", graph->getLogName(), workThread->getName());
    retCode = takeStatus(result, "unload");
    OP_PROC(kUnloadLogName, "unload [%s] from [%s] done, retCode=%d", graph->getLogName(), workThread->getName(),
            retCode);
}

bool UnloadGraphOperation::isOperation(const VexaGraph* other, StatusChangeRequestType type) const {
    return type == REQUEST_UNLOAD_GRAPH && other == graph.get();
}

// ---- Plug-out ----

std::shared_ptr<PlugoutWorkerOperation> PlugoutWorkerOperation::create(WorkThreadPtr workThread,
                                                                       RemoveWorkerDone removeDone) {
    if (workThread == nullptr) {
        LOGE("Forbid nullptr as input parameter");
        return nullptr;
    }
    if (!removeDone) {
        // An empty callback becomes a no-op, so wait() can call it without a check.
        removeDone = [](WorkThreadPtr) {};
    }
    return std::shared_ptr<PlugoutWorkerOperation>(
        new PlugoutWorkerOperation(std::move(workThread), std::move(removeDone)));
}

PlugoutWorkerOperation::PlugoutWorkerOperation(WorkThreadPtr workThread, RemoveWorkerDone removeDone)
    : workThread(std::move(workThread)), removeDone(std::move(removeDone)) {}

void PlugoutWorkerOperation::operation() {
    // The set is copied and then re-sorted, because its own order is not creation order.
    std::set<GraphPtr> held = workThread->getGraphs();
    // Creation order, so the unloads go out in the same order every run.
    std::vector<GraphPtr> graphs(held.begin(), held.end());
    std::sort(graphs.begin(), graphs.end(), GraphCreationOrder());
    for (const GraphPtr& graph : graphs) {
        if (graph == nullptr) {
            continue;
        }
        OP_PROC(kPlugoutLogName, "unload [%s] from reset device [%s]", graph->getLogName(), workThread->getName());
        // A failed enqueue is only logged, and the loop goes on with the next graph.
        try {
            // The device is gone: nothing is worth keeping cached.
            results[graph] = workThread->enqueueUnloadGraph(graph, false);
        } catch (const std::exception& e) {
            LOGE("Error: unload [%s] from reset device [%s] not started: %s", graph->getLogName(),
                 workThread->getName(), e.what());
        }
    }
}

void PlugoutWorkerOperation::wait() {
    for (auto& entry : results) {
        OP_PROC(kPlugoutLogName, "wait unload [%s] from reset device [%s] done", entry.first->getLogName(),
                workThread->getName());
        // wait() rather than get() leaves each future valid, so a second wait() waits again at no
        // cost and calls removeDone again.
        if (entry.second.valid()) {
            // Only readiness matters: the statuses are ignored.
            entry.second.wait();
        }
    }
    OP_PROC(kPlugoutLogName, "tell DM to delete reset device [%s]", workThread->getName());
    // Called only after every unload that was queued has finished.
    removeDone(workThread);
}

// Keying results by creation order makes wait() walk the graphs in the same order operation()
// queued them.
bool PlugoutWorkerOperation::GraphOrder::operator()(const GraphPtr& a, const GraphPtr& b) const {
    return GraphCreationOrder()(a, b);
}

}  // namespace vexa

#undef OP_PROC
