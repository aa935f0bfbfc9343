/*
 * Plans each pass of the tag scheduler under tagMutex, so a setTagMap call on another thread never
 * swaps headcounts in the middle of a pass. Unloads free their devices, clear the devices' tag
 * marks and give headcount back. Removed devices are plugged out, and each graph they held gives
 * back one unit. New loads take idle devices up to their tag's headcount, and the first graph
 * loaded for a tag becomes its pending graph. Pending graphs then take further idle devices while
 * headcount remains. assignedWorkers lets a failed load return both its devices and its headcount.
 */
#include "service/src/DeviceSchedulerTag.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "service/src/VexaGraph.h"
#include "service/src/WorkThread.h"
#include "utils/Log.h"

#define TAG_STEP(...) VEXA_LOG(debugProcessEnabled, ::vexa::LOG_PROCESS, "PROC", name.c_str(), __VA_ARGS__)
#define TAG_ERROR(...) VEXA_LOG(true, ::vexa::LOG_ERROR, "ERROR", name.c_str(), __VA_ARGS__)

namespace vexa {

namespace {

// Headcounts come from configuration; giving back never wraps around.
void giveBack(unsigned long& headcount, unsigned long n) {
    // Saturating add: with headcount at ULONG_MAX - 1 and n = 5 the result is ULONG_MAX, otherwise
    // it is the plain sum, e.g. 3 + 1 = 4.
    headcount = n > std::numeric_limits<unsigned long>::max() - headcount ? std::numeric_limits<unsigned long>::max()
                                                                          : headcount + n;
}

}  // namespace

DeviceSchedulerTag::DeviceSchedulerTag(const char* name, Reports reports)
    : DeviceSchedulerLazy(name, std::move(reports)) {}

DeviceSchedulerTag::~DeviceSchedulerTag() {
    stop();
}

void DeviceSchedulerTag::setTagMap(std::map<std::string, unsigned long>& map) {
    MutexLock lock(tagMutex);
    tagMap = map;
}

// The steps run in this order so that devices freed by unloads are idle before new loads and
// pending graphs draw from idleWorkers.
bool DeviceSchedulerTag::mapResource() {
    MutexLock lock(tagMutex);
    handleUnloadGraph();
    handleRemoveWorker();
    handleLoadGraph();
    handlePendingGraph();
    return true;
}

void DeviceSchedulerTag::planLoad(const GraphPtr& graph, const std::string& tag, const WorkThreadPtr& worker) {
    TAG_STEP("NEW LoadGraphOperation(graph=%s graphTag=%s worker=%s)", graph->getLogName(), StringHelper::loggable(tag),
             worker->getName());
    changeOperations.push_back(LoadGraphOperation::create(graph, worker, 0));
}

void DeviceSchedulerTag::handleUnloadGraph() {
    for (const auto& entry : unloadRequests) {
        const GraphPtr& graph = entry.first;
        const std::string tag = graph->getTag();
        auto headcount = tagMap.find(tag);
        // For a tag missing from tagMap nothing is unloaded and no device is freed. The loop after
        // this branch still removes the graph from pendingGraphs.
        if (headcount == tagMap.end()) {
            TAG_ERROR("Error: invalid graph tag '%s'", StringHelper::loggable(tag));
        } else {
            auto holders = graphHolders.find(graph);
            if (holders != graphHolders.end()) {
                for (const WorkThreadPtr& worker : holders->second) {
                    TAG_STEP("NEW UnloadGraphOperation(graph=%s graphTag=%s worker=%s)", graph->getLogName(),
                             StringHelper::loggable(tag), worker->getName());
                    changeOperations.push_back(UnloadGraphOperation::create(graph, worker, false));
                    // Each freed device becomes idle, loses its tag mark and returns one unit to
                    // the tag. For example, a graph held by 3 devices gives back 3.
                    idleWorkers.insert(worker);
                    worker->setGraphTag("");
                    giveBack(headcount->second, 1);
                }
                graphHolders.erase(holders);
            }
            // Erasing by tag clears the tag's pending entry, whichever graph of that tag it holds.
            pendingGraphs.erase(tag);
        }
        // Whatever its tag now, an unloaded graph never receives devices again.
        for (auto it = pendingGraphs.begin(); it != pendingGraphs.end();) {
            it = it->second == graph ? pendingGraphs.erase(it) : std::next(it);
        }
    }
}

void DeviceSchedulerTag::handleRemoveWorker() {
    for (const WorkThreadPtr& worker : removedWorkers) {
        TAG_STEP("NEW PlugoutWorkerOperation(worker=%s)", worker->getName());
        changeOperations.push_back(
            PlugoutWorkerOperation::create(worker, [this](WorkThreadPtr removed) { reportRemoveWorkerDone(removed); }));
        // The tag's pending graph takes the next idle device in its place.
        for (const GraphPtr& graph : worker->getGraphs()) {
            // Null graphs and graphs whose tag is not in tagMap give nothing back.
            auto headcount = graph != nullptr ? tagMap.find(graph->getTag()) : tagMap.end();
            if (headcount != tagMap.end()) {
                // One unit per graph the removed device held. handlePendingGraph can then spend
                // that unit on the next idle device.
                giveBack(headcount->second, 1);
            }
        }
    }
}

void DeviceSchedulerTag::handleLoadGraph() {
    // Assignments from earlier passes are forgotten, so a failure returns only devices and
    // headcount given in this pass.
    assignedWorkers.clear();
    for (const auto& entry : loadRequests) {
        if (idleWorkers.empty()) {
            // The remaining loads get no device in this pass.
            break;
        }
        const GraphPtr& graph = entry.first;
        const std::string tag = graph->getTag();
        auto headcount = tagMap.find(tag);
        if (headcount == tagMap.end()) {
            TAG_ERROR("Error: invalid graph tag '%s'", StringHelper::loggable(tag));
            continue;
        }
        if (headcount->second == 0) {
            TAG_ERROR("Error: no headcount for graph tag '%s'", StringHelper::loggable(tag));
            continue;
        }
        // For example, with 5 idle devices and a headcount of 2, n = 2 and the headcount drops to
        // 0. With 1 idle device and a headcount of 3, n = 1 and 2 remain for handlePendingGraph.
        const unsigned long n = std::min<unsigned long>(idleWorkers.size(), headcount->second);
        for (unsigned long i = 0; i < n; ++i) {
            WorkThreadPtr worker = takeIdleWorker();
            planLoad(graph, tag, worker);
            assignedWorkers[graph].push_back(worker);
            worker->setGraphTag(tag);
        }
        headcount->second -= n;
        // emplace leaves an existing entry unchanged, so the first graph loaded for a tag stays
        // its pending graph until that entry is erased.
        pendingGraphs.emplace(tag, graph);
    }
}

void DeviceSchedulerTag::handlePendingGraph() {
    // Tags are visited in tagMap's key order. The loop stops as soon as the idle devices run out.
    for (auto& headcount : tagMap) {
        if (idleWorkers.empty()) {
            return;
        }
        auto pending = pendingGraphs.find(headcount.first);
        if (headcount.second == 0 || pending == pendingGraphs.end()) {
            continue;
        }
        const unsigned long n = std::min<unsigned long>(idleWorkers.size(), headcount.second);
        for (unsigned long i = 0; i < n; ++i) {
            // Unlike the load step, these loads are not recorded in assignedWorkers and do not set
            // the device's graph tag.
            planLoad(pending->second, headcount.first, takeIdleWorker());
        }
        headcount.second -= n;
    }
}

void DeviceSchedulerTag::handleLoadGraphFail(const GraphPtr& graph) {
    // Takes tagMutex itself, since it runs outside mapResource's lock.
    MutexLock lock(tagMutex);
    auto assigned = assignedWorkers.find(graph);
    unsigned long given = 0;
    if (assigned != assignedWorkers.end()) {
        given = assigned->second.size();
        idleWorkers.insert(assigned->second.begin(), assigned->second.end());
        assignedWorkers.erase(assigned);
    }
    // Gives back exactly as many units as devices were returned. operator[] adds a zero entry for
    // a tag missing from tagMap, so an unknown tag ends up with a headcount equal to that count.
    giveBack(tagMap[graph->getTag()], given);
    // The tag loses its pending graph, so the failed graph gets no further devices.
    pendingGraphs.erase(graph->getTag());
}

void DeviceSchedulerTag::processChangeOperationResult() {
    // Clearing here means a failure reported later returns nothing.
    assignedWorkers.clear();
}

}  // namespace vexa

#undef TAG_STEP
#undef TAG_ERROR
