#include "service/src/DeviceSchedulerSqueeze2.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <sstream>
#include <utility>

#include "protocol/VexaError.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/VexaDeviceBase.h"
#include "service/src/VexaGraph.h"
#include "service/src/WorkThread.h"
#include "utils/Log.h"

namespace vexa {

namespace {

GraphMapper::GraphKey keyOf(const GraphPtr& graph) {
    return graph->getId();
}
GraphMapper::WorkerKey keyOf(const WorkThreadPtr& worker) {
    return worker->getSerial();
}

std::vector<GraphPtr> cachedGraphsOf(const WorkThreadPtr& worker) {
    std::shared_ptr<VexaDeviceBase> device = worker->getDevice();
    return device != nullptr ? device->getCachedGraphList() : std::vector<GraphPtr>{};
}

// The planner takes MB as unsigned; a device that reports nothing counts as
// having no memory rather than wrapping around.
unsigned memorySizeOf(const VexaDeviceBase& device) {
    const int mib = device.getMemorySize();
    return mib > 0 ? static_cast<unsigned>(mib) : 0u;
}

}  // namespace

DeviceSchedulerSqueeze2::DeviceSchedulerSqueeze2(const char* name, Reports reports)
    : DeviceSchedulerActive(name, std::move(reports)),
      debugLog(Singleton<ServiceConfigParser>::instance()->isLogDebugEnabled()),
      demandLogged(Singleton<ServiceConfigParser>::instance()->isGraphMapperDebugProcessEnabled()) {
    // A load that failed on a device is tried once more before it is reported.
    retryFailedLoad = true;
}

DeviceSchedulerSqueeze2::~DeviceSchedulerSqueeze2() {
    // No pass may use the planner once it starts going.
    stop();
}

void DeviceSchedulerSqueeze2::setMaxGraphNumPerDevice(int n) {
    mapper.setMaxGraphNumPerDevice(n);
    if (n > 0) {
        startDemand = 1.0f / static_cast<float>(n);
    }
}
void DeviceSchedulerSqueeze2::setMaxPendingTaskNum(int n) {
    mapper.setMaxPendingTaskNum(n);
}
void DeviceSchedulerSqueeze2::setMaxPendingCycle(int n) {
    mapper.setMaxPendingCycle(n);
}

void DeviceSchedulerSqueeze2::handleLoadGraphFail(const GraphPtr& graph) {
    // A graph the planner refused was never added.
    if (graph != nullptr && mappedGraphs.count(keyOf(graph)) != 0) {
        removeGraphFromPlanner(graph);
    }
}

// ---- planning pass ----

bool DeviceSchedulerSqueeze2::mapResource() {
    passAddedGraphs.clear();
    passRemovedGraphs.clear();
    passAddedWorkers.clear();
    passRemovedWorkers.clear();

    applyAddedWorkers();
    applyRemovedWorkers();
    applyLoadRequests();
    applyUnloadRequests();
    settleLeftGraphs();
    feedDemand();
    if (!mapper.mapGraph()) {
        VEXA_LOG(true, LOG_ERROR, "ERROR", name.c_str(), "Error: mapGraph failed");
        return false;
    }
    mapper.printAll();
    applyPendingStates();

    Plan plan = takePlan();
    adjustMapResult(plan);
    for (const auto& entry : plan) {
        planWorker(entry.first, entry.second);
    }
    return true;
}

void DeviceSchedulerSqueeze2::applyAddedWorkers() {
    for (const WorkThreadPtr& worker : addedWorkers) {
        // Added and removed before any commit: it never enters the plan.
        if (removedWorkers.count(worker) != 0 || mappedWorkers.count(keyOf(worker)) != 0) {
            continue;
        }
        // The commit forgets a work thread that is not ready; so does the plan.
        if (!worker->isReady()) {
            continue;
        }
        if (addWorkerToPlanner(worker)) {
            passAddedWorkers.insert(keyOf(worker));
        }
    }
}

void DeviceSchedulerSqueeze2::applyRemovedWorkers() {
    for (const WorkThreadPtr& worker : removedWorkers) {
        if (mappedWorkers.count(keyOf(worker)) == 0) {
            continue;
        }
        for (const GraphPtr& graph : worker->getGraphs()) {
            if (graph != nullptr && mappedGraphs.count(keyOf(graph)) != 0) {
                leftGraphs.insert(keyOf(graph));
            }
        }
        appendOperation(
            PlugoutWorkerOperation::create(worker, [this](WorkThreadPtr removed) { reportRemoveWorkerDone(removed); }));
        VEXA_LOG(debugProcessEnabled, LOG_PROCESS, "PROC", name.c_str(), "NEW PlugoutWorkerOperation(worker=%s)",
                 worker->getName());
        removeWorkerFromPlanner(worker);
        passRemovedWorkers.insert(keyOf(worker));
    }
}

void DeviceSchedulerSqueeze2::applyUnloadRequests() {
    for (const auto& entry : unloadRequests) {
        const GraphPtr& graph = entry.first;
        const GraphMapper::GraphKey key = keyOf(graph);
        if (mappedGraphs.count(key) == 0) {
            continue;
        }
        // A graph unloaded and loaded again in one pass leaves the planner;
        // its load is tried again in the next pass, as a new graph.
        removeGraphFromPlanner(graph);
        if (passAddedGraphs.erase(key) == 0) {
            passRemovedGraphs.insert(key);
        }
    }
}

void DeviceSchedulerSqueeze2::applyLoadRequests() {
    for (const auto& entry : loadRequests) {
        const GraphPtr& graph = entry.first;
        const GraphMapper::GraphKey key = keyOf(graph);
        if (mappedGraphs.count(key) != 0) {
            continue;
        }
        if (addGraphToPlanner(graph)) {
            passAddedGraphs.insert(key);
        } else if (key == 0 || !mappedWorkers.empty()) {
            // Larger than the devices here: no later pass can serve it. With
            // no device at all the load waits for one instead.
            refuseLoad(graph, VEXA_ERROR_NO_DEVICE_FOR_GRAPH);
        }
    }
}

void DeviceSchedulerSqueeze2::settleLeftGraphs() {
    if (leftGraphs.empty() || !passAddedWorkers.empty() || !passRemovedWorkers.empty()) {
        return;
    }
    // No device came or went: a left graph that a device holds again has
    // its place; the others stay listed for the next device that comes.
    std::set<GraphPtr> held;
    for (const auto& entry : mappedWorkers) {
        const std::set<GraphPtr> graphs = entry.second->getGraphs();
        held.insert(graphs.begin(), graphs.end());
    }
    for (auto key = leftGraphs.begin(); key != leftGraphs.end();) {
        auto graph = mappedGraphs.find(*key);
        key = graph == mappedGraphs.end() || held.count(graph->second) != 0 ? leftGraphs.erase(key) : std::next(key);
    }
}

void DeviceSchedulerSqueeze2::feedDemand() {
    wakeSettledGraphs();
    const bool renewing = !passAddedWorkers.empty();
    if (renewing) {
        // A left graph is fed its renewed demand even where it was settled.
        for (const GraphMapper::GraphKey key : leftGraphs) {
            if (settledGraphs.erase(key) != 0) {
                fedGraphs.insert(key);
            }
        }
    }
    for (auto key = fedGraphs.begin(); key != fedGraphs.end();) {
        auto mapped = mappedGraphs.find(*key);
        // New graphs enter this pass's mapping with the planner's start values.
        if (mapped == mappedGraphs.end() || passAddedGraphs.count(*key) != 0) {
            ++key;
            continue;
        }
        const GraphPtr& graph = mapped->second;
        const bool settled = feedGraph(*key, graph, renewing && leftGraphs.count(*key) != 0);
        auto idle = settled ? idleGraphs.find(*key) : idleGraphs.end();
        // Settled only while watched from the demand read on: an event since
        // then is read at the next pass.
        if (idle != idleGraphs.end() && graph->watchDemand(idle->second)) {
            settledGraphs.emplace(*key, SettledGraph{graph, idle->second});
            idleGraphs.erase(idle);
            key = fedGraphs.erase(key);
        } else {
            ++key;
        }
    }
}

bool DeviceSchedulerSqueeze2::feedGraph(GraphMapper::GraphKey key, const GraphPtr& graph, bool renewed) {
    // Read before the demand: an event during the read moves it again.
    const uint64_t events = graph->getDemandEvents();
    bool settled = false;
    auto idle = idleGraphs.find(key);
    if (!renewed && idle != idleGraphs.end() && idle->second == events) {
        mapper.updateGraph(key, 0, graph->getMemReq(), 0, &settled);
        return settled;
    }
    ++demandReadCount;
    float devReq = graph->getDevReqNum();
    if (!std::isfinite(devReq) || devReq < 0) {
        devReq = 0;
    }
    if (renewed) {
        // A device comes (back): a graph that a device change left without
        // its place wants a device as at its load, idle or not, so that its
        // next task does not wait for a later pass to read its demand.
        devReq = std::max(devReq, startDemand);
    }
    const unsigned waiting = graph->getNumWaitTasks();
    mapper.updateGraph(key, devReq, graph->getMemReq(), waiting, &settled);
    if (devReq == 0 && waiting == 0 && !demandLogged) {
        idleGraphs[key] = events;
        return settled;
    }
    if (idle != idleGraphs.end()) {
        idleGraphs.erase(idle);
    }
    return false;
}

void DeviceSchedulerSqueeze2::wakeSettledGraphs() {
    // No watched graph's demand moved: none of these did.
    const uint64_t moves = VexaGraph::demandMoves();
    if (moves == seenDemandMoves) {
        return;
    }
    seenDemandMoves = moves;
    for (auto it = settledGraphs.begin(); it != settledGraphs.end();) {
        if (it->second.graph->getDemandEvents() != it->second.events) {
            fedGraphs.insert(it->first);
            it = settledGraphs.erase(it);
        } else {
            ++it;
        }
    }
}

void DeviceSchedulerSqueeze2::applyPendingStates() {
    passClock->fetch_add(1, std::memory_order_relaxed);
    for (const auto& entry : mapper.takePendingStateChanges()) {
        auto it = mappedGraphs.find(entry.first);
        if (it != mappedGraphs.end()) {
            it->second->switchPendingState(entry.second, passClock);
        }
    }
}

DeviceSchedulerSqueeze2::Plan DeviceSchedulerSqueeze2::takePlan() const {
    Plan plan;
    // Every device is visited, also one the planner leaves empty, so that
    // what it holds and should not is unloaded.
    for (const auto& entry : mappedWorkers) {
        plan[entry.second];
    }
    for (const auto& entry : mapper.getGraphMapperResult()) {
        auto worker = mappedWorkers.find(entry.first);
        if (worker == mappedWorkers.end()) {
            continue;
        }
        GraphSet& target = plan[worker->second];
        for (GraphMapper::GraphKey key : entry.second) {
            auto graph = mappedGraphs.find(key);
            if (graph != mappedGraphs.end()) {
                target.insert(graph->second);
            }
        }
    }
    return plan;
}

void DeviceSchedulerSqueeze2::planWorker(const WorkThreadPtr& worker, const GraphSet& target) {
    const std::set<GraphPtr> held = worker->getGraphs();
    GraphSet loaded(held.begin(), held.end());

    for (const GraphPtr& graph : cachedGraphsOf(worker)) {
        if (graph == nullptr || unloadRequests.count(graph) == 0) {
            continue;
        }
        appendOperation(UnloadGraphOperation::create(graph, worker, false));
        VEXA_LOG(debugProcessEnabled, LOG_PROCESS, "PROC", name.c_str(),
                 "NEW UnloadGraphOperation(graph=%s worker=%s, shallow=False)", graph->getLogName(), worker->getName());
        loaded.erase(graph);
    }
    for (const GraphPtr& graph : loaded) {
        if (target.count(graph) != 0) {
            continue;
        }
        // A graph being unloaded for good is not kept cached, even where the
        // device did not list it as cached.
        const bool keepCached = unloadRequests.count(graph) == 0;
        if (keepCached && (!passAddedWorkers.empty() || !passRemovedWorkers.empty())) {
            leftGraphs.insert(keyOf(graph));
        }
        appendOperation(UnloadGraphOperation::create(graph, worker, keepCached));
        VEXA_LOG(debugProcessEnabled, LOG_PROCESS, "PROC", name.c_str(),
                 "NEW UnloadGraphOperation(graph=%s worker=%s, shallow=%s)", graph->getLogName(), worker->getName(),
                 keepCached ? "True" : "False");
    }
    for (const GraphPtr& graph : target) {
        if (loaded.count(graph) != 0) {
            continue;
        }
        appendOperation(LoadGraphOperation::create(graph, worker, 0));
        VEXA_LOG(debugProcessEnabled, LOG_PROCESS, "PROC", name.c_str(), "NEW LoadGraphOperation(graph=%s worker=%s)",
                 graph->getLogName(), worker->getName());
    }
}

// ---- graph exchange ----

void DeviceSchedulerSqueeze2::adjustMapResult(Plan& plan) {
    std::vector<std::shared_ptr<WorkerState>> states;
    bool anyPlanned = false;
    for (const auto& entry : plan) {
        auto state = std::make_shared<WorkerState>();
        state->worker = entry.first;
        state->targetGraphs = entry.second;
        state->plannedGraphs = entry.second;
        state->cachedGraphs = cachedGraphsOf(entry.first);
        anyPlanned = anyPlanned || !entry.second.empty();
        states.push_back(std::move(state));
    }
    if (!anyPlanned) {
        return;
    }

    const size_t n = states.size();
    size_t i = 0;
    size_t last = n - 1;
    bool changed = false;
    while (i < n) {
        // How many of the remaining devices cache each graph still to place.
        std::map<GraphPtr, size_t, GraphCreationOrder> cachedBy;
        for (size_t s = i; s < n; ++s) {
            for (const GraphPtr& graph : states[s]->targetGraphs) {
                cachedBy.emplace(graph, 0);
            }
        }
        for (size_t s = i; s < n; ++s) {
            for (const GraphPtr& graph : GraphSet(states[s]->cachedGraphs.begin(), states[s]->cachedGraphs.end())) {
                auto it = cachedBy.find(graph);
                if (it != cachedBy.end()) {
                    ++it->second;
                }
            }
        }
        // The least commonly cached graph, so the common ones stay for the
        // devices that come later.
        GraphPtr picked;
        size_t pickedCount = std::numeric_limits<size_t>::max();
        for (const GraphPtr& graph : states[i]->cachedGraphs) {
            auto it = cachedBy.find(graph);
            if (it != cachedBy.end() && it->second < pickedCount) {
                picked = graph;
                pickedCount = it->second;
            }
        }
        if (picked == nullptr) {
            if (last <= i) {
                break;
            }
            std::swap(states[i], states[last]);
            --last;
            continue;
        }
        for (size_t k = i; k < n; ++k) {
            if (states[k]->targetGraphs.count(picked) != 0) {
                if (k != i) {
                    std::swap(states[i]->targetGraphs, states[k]->targetGraphs);
                    changed = true;
                }
                break;
            }
        }
        ++i;
    }

    if (debugLog && changed) {
        VEXA_LOG(true, LOG_DEBUG, "DEBUG", name.c_str(), "GraphExchangeStatus:\n%s", formatExchange(states));
    }
    for (const auto& state : states) {
        plan[state->worker] = state->targetGraphs;
    }
}

std::string DeviceSchedulerSqueeze2::formatExchange(const std::vector<std::shared_ptr<WorkerState>>& states) const {
    std::ostringstream text;
    for (const auto& state : states) {
        text << "(" << state->worker->getName() << "): [ ";
        for (const GraphPtr& graph : state->plannedGraphs) {
            text << graph->getLogName() << " ";
        }
        text << "] -> [ ";
        for (const GraphPtr& graph : state->targetGraphs) {
            text << graph->getLogName() << " ";
        }
        text << "] { ";
        for (const GraphPtr& graph : state->cachedGraphs) {
            text << graph->getLogName() << " ";
        }
        text << "}\n";
    }
    return text.str();
}

// ---- discarded plan ----

void DeviceSchedulerSqueeze2::restoreScene() {
    changeOperations.clear();
    // Added work threads are still in addedWorkers: the next pass adds them
    // again as fresh devices.
    for (GraphMapper::WorkerKey key : passAddedWorkers) {
        auto it = mappedWorkers.find(key);
        if (it != mappedWorkers.end()) {
            removeWorkerFromPlanner(WorkThreadPtr(it->second));
        }
    }
    for (const WorkThreadPtr& worker : removedWorkers) {
        if (passRemovedWorkers.count(keyOf(worker)) != 0) {
            addWorkerToPlanner(worker);
        }
    }
    for (GraphMapper::GraphKey key : passAddedGraphs) {
        auto it = mappedGraphs.find(key);
        if (it != mappedGraphs.end()) {
            removeGraphFromPlanner(GraphPtr(it->second));
        }
    }
    for (const auto& entry : unloadRequests) {
        if (passRemovedGraphs.count(keyOf(entry.first)) != 0 && mappedGraphs.count(keyOf(entry.first)) == 0) {
            addGraphToPlanner(entry.first);
        }
    }
    passAddedGraphs.clear();
    passRemovedGraphs.clear();
    passAddedWorkers.clear();
    passRemovedWorkers.clear();
}

// ---- planner bookkeeping ----

bool DeviceSchedulerSqueeze2::addWorkerToPlanner(const WorkThreadPtr& worker) {
    std::shared_ptr<VexaDeviceBase> device = worker->getDevice();
    if (device == nullptr) {
        VEXA_LOG(true, LOG_ERROR, "ERROR", name.c_str(), "Error: worker(%s) has no device", worker->getName());
        return false;
    }
    if (!mapper.addDevice(keyOf(worker), memorySizeOf(*device), worker->getName())) {
        return false;
    }
    mappedWorkers[keyOf(worker)] = worker;
    return true;
}

void DeviceSchedulerSqueeze2::removeWorkerFromPlanner(const WorkThreadPtr& worker) {
    mappedWorkers.erase(keyOf(worker));
    mapper.removeDevice(keyOf(worker));
}

bool DeviceSchedulerSqueeze2::addGraphToPlanner(const GraphPtr& graph) {
    // The planner's name only labels its log lines.
    if (!mapper.addGraph(keyOf(graph), graph->getMemReq(), graph->getNumWaitTasks(), graph->getLogName())) {
        return false;
    }
    mappedGraphs[keyOf(graph)] = graph;
    fedGraphs.insert(keyOf(graph));
    return true;
}

void DeviceSchedulerSqueeze2::removeGraphFromPlanner(const GraphPtr& graph) {
    mappedGraphs.erase(keyOf(graph));
    fedGraphs.erase(keyOf(graph));
    settledGraphs.erase(keyOf(graph));
    idleGraphs.erase(keyOf(graph));
    leftGraphs.erase(keyOf(graph));
    mapper.removeGraph(keyOf(graph));
}

void DeviceSchedulerSqueeze2::appendOperation(StatusChangeOperationPtr operation) {
    // create() refuses only null arguments, which the plan never passes.
    if (operation != nullptr) {
        changeOperations.push_back(std::move(operation));
    }
}

}  // namespace vexa
