/*
 * Places graphs on devices by the DeviceTag in each request's config, keeping at most one tag
 * pinned to each worker in tagWorkers across passes. Each lazy pass plans unloads, then plug-outs
 * of removed workers, whose graphs are queued in pendingLoads for reload on a device of the same
 * tag, and then the requested loads. Within a pass, remainingGraphs records what each touched
 * worker keeps after its planned unloads, so holds() sees the plan, and assignedWorkers records
 * load targets so a failed load can give its worker back to idleWorkers. After each commit,
 * processChangeOperationResult drops restores that succeeded and clears the per-pass state.
 */
#include "service/src/DeviceSchedulerByPass.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <utility>

#include "service/src/VexaGraph.h"
#include "service/src/WorkThread.h"
#include "utils/Log.h"

// Process steps are logged only when debugProcessEnabled is set; BYPASS_LOG always logs.
#define BYPASS_STEP(...) VEXA_LOG(debugProcessEnabled, ::vexa::LOG_PROCESS, "PROC", name.c_str(), __VA_ARGS__)
#define BYPASS_LOG(level, tag, ...) VEXA_LOG(true, ::vexa::level, tag, name.c_str(), __VA_ARGS__)

namespace vexa {

namespace {

// Keys read from a request's GraphPlacementConfig.
const char* const kDeviceTag = "DeviceTag";
const char* const kRuntimePriority = "RuntimePriority";
const char* const kUpdateRuntimePriority = "UpdateRuntimePriority";

// The same characters isspace accepts in the C locale; used only to allow trailing blanks after a
// priority.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

DeviceSchedulerByPass::DeviceSchedulerByPass(const char* name, Reports reports)
    : DeviceSchedulerLazy(name, std::move(reports)) {}

// Runs stop() while the ByPass members still exist; stop() is idempotent, so when the base
// destructor answers what is left it finds nothing more.
DeviceSchedulerByPass::~DeviceSchedulerByPass() {
    stop();
}

// Accepts a base-10 int with optional leading blanks (skipped by strtoll) and trailing blanks: "
// 42\n" gives 42, while "42x", "" and "3000000000" (above INT_MAX) return false and leave priority
// unchanged.
bool DeviceSchedulerByPass::parsePriority(const std::string& text, int& priority) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return false;
    }
    for (; *end != '\0'; ++end) {
        if (!isBlank(*end)) {
            return false;
        }
    }
    // strtoll stops at a NUL inside the text; such a value is not a number.
    if (static_cast<size_t>(end - begin) != text.size()) {
        return false;
    }
    priority = static_cast<int>(value);
    return true;
}

// Unloads come first so that devices they empty join idleWorkers before restores and loads look
// for one; restores run inside handleRemoveWorker, so they claim idle devices before new loads.
// Every plan is committed.
bool DeviceSchedulerByPass::mapResource() {
    remainingGraphs.clear();
    handleUnloadGraph();
    handleRemoveWorker();
    handleLoadGraph();
    return true;
}

// Once a worker has a planned unload in this pass, its remainingGraphs entry replaces what the
// worker reports holding.
bool DeviceSchedulerByPass::holds(const WorkThreadPtr& worker, const GraphPtr& graph) {
    auto remaining = remainingGraphs.find(worker);
    if (remaining != remainingGraphs.end()) {
        return remaining->second.count(graph) > 0;
    }
    return worker->getGraphs().count(graph) > 0;
}

void DeviceSchedulerByPass::unpin(const WorkThreadPtr& worker) {
    // A device carries one tag; no other tag may still point at it.
    for (auto it = tagWorkers.begin(); it != tagWorkers.end();) {
        it = it->second == worker ? tagWorkers.erase(it) : std::next(it);
    }
}

// A pinned tag always gets its own worker back. Otherwise an idle worker is taken, unpinned from
// any earlier tag and pinned here; nullptr when none is idle.
WorkThreadPtr DeviceSchedulerByPass::deviceForTag(const std::string& tag) {
    auto pinned = tagWorkers.find(tag);
    if (pinned != tagWorkers.end()) {
        // Pinned and empty (its load failed): still not free for other tags.
        idleWorkers.erase(pinned->second);
        return pinned->second;
    }
    if (idleWorkers.empty()) {
        return nullptr;
    }
    WorkThreadPtr worker = takeIdleWorker();
    unpin(worker);
    worker->setDeviceTag(tag);
    tagWorkers[tag] = worker;
    return worker;
}

// ---- Unloads ----

void DeviceSchedulerByPass::handleUnloadGraph() {
    // A request without DeviceTag unloads the graph from every holder; with one, only from that
    // tag's device.
    for (const auto& entry : unloadRequests) {
        auto tag = entry.second.find(kDeviceTag);
        if (tag == entry.second.end()) {
            unloadWholeGraph(entry.first);
        } else {
            unloadFromTag(entry.first, tag->second);
        }
    }
}

void DeviceSchedulerByPass::unloadWholeGraph(const GraphPtr& graph) {
    // Queued restores of the graph are dropped so it is not reloaded elsewhere after being
    // unloaded.
    pendingLoads.remove_if([&](const PendingLoad& p) { return p.graph == graph; });
    auto holders = graphHolders.find(graph);
    if (holders == graphHolders.end()) {
        BYPASS_LOG(LOG_ERROR, "ERROR", "Error: cannot find loaded graph %s", graph->getLogName());
        return;
    }
    for (const WorkThreadPtr& worker : holders->second) {
        BYPASS_STEP("NEW UnloadGraphOperation(graph=%s streamId=%s worker=%s)", graph->getLogName(),
                    graph->getLogStreamId(), worker->getName());
        planUnload(graph, worker);
    }
    // A second untagged unload of the same graph in this pass finds no holders and logs the error.
    graphHolders.erase(holders);
}

void DeviceSchedulerByPass::unloadFromTag(const GraphPtr& graph, const std::string& tag) {
    pendingLoads.remove_if([&](const PendingLoad& p) { return p.graph == graph && p.deviceTag == tag; });
    auto pinned = tagWorkers.find(tag);
    // An unknown tag, or a device that no longer holds the graph, is passed over silently.
    if (pinned == tagWorkers.end() || !holds(pinned->second, graph)) {
        return;
    }
    WorkThreadPtr worker = pinned->second;
    BYPASS_STEP("NEW UnloadGraphOperation(graph=%s deviceTag=%s worker=%s)", graph->getLogName(),
                StringHelper::loggable(tag), worker->getName());
    planUnload(graph, worker);
}

// Takes a copy of the worker's graphs the first time it is touched in a pass, then removes the
// graph from it; when the copy becomes empty the worker is unpinned and becomes idle for later
// steps of the same pass.
void DeviceSchedulerByPass::planUnload(const GraphPtr& graph, const WorkThreadPtr& worker) {
    // A device being removed is emptied by its plug-out and gets no new work.
    if (removedWorkers.count(worker) > 0) {
        return;
    }
    auto remaining = remainingGraphs.find(worker);
    if (remaining == remainingGraphs.end()) {
        std::set<GraphPtr> held = worker->getGraphs();
        remaining =
            remainingGraphs.emplace(worker, std::set<GraphPtr, GraphCreationOrder>(held.begin(), held.end())).first;
    }
    // Unloaded once per pass, also when asked for the graph and for its tag.
    if (remaining->second.erase(graph) == 0) {
        return;
    }
    changeOperations.push_back(UnloadGraphOperation::create(graph, worker, false));
    if (remaining->second.empty()) {
        unpin(worker);
        idleWorkers.insert(worker);
    }
}

// ---- Plug-out and restore ----

void DeviceSchedulerByPass::handleRemoveWorker() {
    // Each removed worker gets a plug-out, whose callback reports it removed, loses its pin, and
    // has every graph it held queued for reload under its old tag unless this pass unloads that
    // graph, whether untagged or for that tag.
    for (const WorkThreadPtr& worker : removedWorkers) {
        const std::string tag = worker->getDeviceTag();
        changeOperations.push_back(
            PlugoutWorkerOperation::create(worker, [this](WorkThreadPtr removed) { reportRemoveWorkerDone(removed); }));
        unpin(worker);
        BYPASS_STEP("NEW PlugoutWorkerOperation(worker=%s)", worker->getName());
        // In creation order, so restores run in a stable order.
        const std::set<GraphPtr> held = worker->getGraphs();
        for (const GraphPtr& graph : std::set<GraphPtr, GraphCreationOrder>(held.begin(), held.end())) {
            if (graph == nullptr || isUnloadedNow(graph, tag)) {
                continue;
            }
            pendingLoads.push_back({graph, tag, worker->getRuntimePriority(graph.get()), nullptr});
        }
    }
    restorePending();
}

bool DeviceSchedulerByPass::isUnloadedNow(const GraphPtr& graph, const std::string& tag) const {
    auto range = unloadRequests.equal_range(graph);
    for (auto it = range.first; it != range.second; ++it) {
        auto unloadTag = it->second.find(kDeviceTag);
        if (unloadTag == it->second.end() || unloadTag->second == tag) {
            return true;
        }
    }
    return false;
}

// A restore with no device for its tag, or whose pinned device already holds the graph, gets no
// operation and stays queued for a later pass.
void DeviceSchedulerByPass::restorePending() {
    for (PendingLoad& pending : pendingLoads) {
        if (pending.operation != nullptr) {
            continue;
        }
        const bool pinned = tagWorkers.count(pending.deviceTag) > 0;
        WorkThreadPtr worker = deviceForTag(pending.deviceTag);
        if (worker == nullptr || (pinned && holds(worker, pending.graph))) {
            continue;
        }
        BYPASS_STEP("NEW LoadGraphOperation(graph=%s deviceTag=%s worker=%s)", pending.graph->getLogName(),
                    StringHelper::loggable(pending.deviceTag), worker->getName());
        pending.operation = LoadGraphOperation::create(pending.graph, worker, pending.runtimePriority);
        changeOperations.push_back(pending.operation);
    }
}

void DeviceSchedulerByPass::processChangeOperationResult() {
    for (auto it = pendingLoads.begin(); it != pendingLoads.end();) {
        // A non-negative return code counts as loaded and the restore is dropped; failed or
        // unplanned restores lose their operation and are tried again next pass.
        if (it->operation != nullptr && it->operation->getRetCode() >= 0) {
            it = pendingLoads.erase(it);
            continue;
        }
        it->operation.reset();
        ++it;
    }
    assignedWorkers.clear();
    remainingGraphs.clear();
}

// ---- Loads ----

void DeviceSchedulerByPass::handleLoadGraph() {
    assignedWorkers.clear();
    for (const auto& entry : loadRequests) {
        const GraphPtr& graph = entry.first;
        const GraphPlacementConfig& config = entry.second;
        auto tag = config.find(kDeviceTag);
        // A load without a non-empty DeviceTag is only warned about; no operation is planned for
        // it.
        if (tag == config.end() || tag->second.empty()) {
            BYPASS_LOG(LOG_WARN, "WARN", "Warn: must specify deviceTag when load graph");
            continue;
        }
        // The key's presence alone selects a priority update instead of a load; its value is not
        // read.
        if (config.count(kUpdateRuntimePriority) == 0) {
            loadWithTag(graph, tag->second, config);
        } else {
            updatePriority(graph, tag->second, config);
        }
    }
}

void DeviceSchedulerByPass::loadWithTag(const GraphPtr& graph, const std::string& tag,
                                        const GraphPlacementConfig& config) {
    // Read before deviceForTag, which pins an unpinned tag; only a device pinned earlier can
    // already hold the graph.
    const bool pinned = tagWorkers.count(tag) > 0;
    WorkThreadPtr worker = deviceForTag(tag);
    if (worker == nullptr) {
        BYPASS_LOG(LOG_INFO, "INFO", "No device available");
        return;
    }
    if (pinned && holds(worker, graph)) {
        return;
    }
    int priority = 0;
    auto text = config.find(kRuntimePriority);
    // An unparseable priority is logged and the load still goes ahead with priority 0.
    if (text != config.end() && !parsePriority(text->second, priority)) {
        BYPASS_LOG(LOG_ERROR, "ERROR", "Error: invalid runtimePriority '%s'", StringHelper::loggable(text->second));
    }
    BYPASS_STEP("NEW LoadGraphOperation(graph=%s deviceTag=%s worker=%lu)", graph->getLogName(),
                StringHelper::loggable(tag), reinterpret_cast<unsigned long>(worker.get()));
    changeOperations.push_back(LoadGraphOperation::create(graph, worker, priority));
    // Recorded so handleLoadGraphFail can return this worker to idleWorkers.
    assignedWorkers[graph].push_back(worker);
}

// Applied to the worker directly while planning; no operation is queued and nothing is reported
// for it.
void DeviceSchedulerByPass::updatePriority(const GraphPtr& graph, const std::string& tag,
                                           const GraphPlacementConfig& config) {
    auto text = config.find(kRuntimePriority);
    if (text == config.end()) {
        BYPASS_LOG(LOG_ERROR, "ERROR", "Error: must specify runtimePriority when updating runtimePriority");
        return;
    }
    auto pinned = tagWorkers.find(tag);
    if (pinned == tagWorkers.end()) {
        BYPASS_LOG(LOG_ERROR, "ERROR", "Error: cannot find device with deviceTag(%s)", StringHelper::loggable(tag));
        return;
    }
    const WorkThreadPtr& worker = pinned->second;
    // Sees the plan: a graph unloaded from this device earlier in the pass counts as not loaded.
    if (!holds(worker, graph)) {
        BYPASS_LOG(LOG_ERROR, "ERROR", "Error: graph(%s) has not been loaded on device with deviceTag(%s) yet",
                   graph->getLogName(), StringHelper::loggable(tag));
        return;
    }
    int priority = 0;
    if (!parsePriority(text->second, priority)) {
        BYPASS_LOG(LOG_ERROR, "ERROR", "Error: invalid runtimePriority '%s'", StringHelper::loggable(text->second));
        return;
    }
    BYPASS_STEP("Update runtimePriority of worker(%s): %d -> %d", worker->getName(),
                worker->getRuntimePriority(graph.get()), priority);
    worker->updateRuntimePriority(graph.get(), priority);
}

// Gives back every worker this pass assigned to the graph; their tag pins in tagWorkers are left
// as they are.
void DeviceSchedulerByPass::handleLoadGraphFail(const GraphPtr& graph) {
    auto assigned = assignedWorkers.find(graph);
    if (assigned != assignedWorkers.end()) {
        idleWorkers.insert(assigned->second.begin(), assigned->second.end());
        assignedWorkers.erase(assigned);
    }
}

}  // namespace vexa

#undef BYPASS_STEP
#undef BYPASS_LOG
