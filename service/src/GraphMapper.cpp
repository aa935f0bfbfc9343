#include "service/src/GraphMapper.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <utility>
#include <vector>

#include "protocol/GraphMemory.h"
#include "service/src/ServiceConfigParser.h"
#include "utils/Log.h"

namespace vexa {

namespace {

const char* const kName = "GraphMapper";

// Device memory assumed while the planner has no device (MB).
constexpr unsigned kNoDeviceMemory = 512;
// A demand sample above this many devices is taken as this many: it keeps
// every sum of demands finite.
constexpr float kMaxDevReq = 1.0e6f;

enum MapperGraphStatus : int16_t {
    Running = 2,
    Pending = 3,
};

// Printed ids of the items, shared by every planner of the process. They only
// label dumps; a planner restarts them when its last item goes.
std::atomic<unsigned> g_graphItemId{0};
std::atomic<unsigned> g_deviceItemId{0};

}  // namespace

#define MAPPER_PROC(...) VEXA_LOG(debugMapper, ::vexa::LOG_PROCESS, "PROC", kName, __VA_ARGS__)
#define MAPPER_ERROR(...) VEXA_LOG(true, ::vexa::LOG_ERROR, "ERROR", kName, __VA_ARGS__)
// The debug printout, asked for by its own switch whatever the mask's levels.
#define MAPPER_PRINT(...) VEXA_LOG(true, ::vexa::LOG_ALWAYS, "INFO", kName, __VA_ARGS__)

namespace {

struct GraphItem {
    uint64_t seq = 0;  // creation order within its planner: every tie-break
    unsigned id = 0;
    std::string graphName;
    GraphMapper::GraphKey graph = 0;
    float devReq = 0;
    unsigned memReq = 0;
    bool isNewGraph = false;
    int taskNum = 0;
    int16_t status = Running;
    unsigned dedicatedDevNum = 0;
    unsigned sharedDevNum = 0;
    float devReqScaled = 0;
    // Out-cycles: while in the pending set of the last mapping, those up to
    // `countedSince` plus one per change check since (read by outCycles), so
    // that a check does not write every switched-out graph.
    int outCycleNum = 0;
    bool outCounting = false;
    uint64_t countedSince = 0;
    // Its status moved since the last successful mapping.
    bool statusMoved = false;
    // What the owner was last told of the pending state: -1 nothing yet.
    int8_t reportedPending = -1;
    // In the planner's list of states to report.
    bool stateQueued = false;
    // Idle, switched out and with no demand left: an idle update changes
    // nothing, so the owner stops feeding it until its demand moves.
    bool settled = false;
    bool filteredOut = false;  // scratch of filterGraphs

    bool running() const { return status == Running; }

    int outCycles(uint64_t tick) const {
        if (!outCounting) {
            return outCycleNum;
        }
        return static_cast<int>(
            std::min<uint64_t>(static_cast<uint64_t>(outCycleNum) + (tick - countedSince), INT_MAX));
    }

    std::string dump(uint64_t tick) const {
        std::ostringstream os;
        os << std::left << std::fixed << std::setprecision(2);
        os << "GraphItem(" << std::setw(2) << id << ") - graph=" << graph << " graphName=" << graphName
           << " devReq=" << devReq << " devReqScaled=" << devReqScaled << " memReq=" << std::setw(3) << memReq
           << " taskNum=" << std::setw(2) << taskNum << " outCycleNum=" << std::setw(2) << outCycles(tick)
           << " dedicatedDevNum=" << std::setw(1) << dedicatedDevNum << " sharedDevNum=" << std::setw(1) << sharedDevNum
           << " slaveGroup=1 status=" << std::setw(1) << status << " isMasterGraph=0  isNewGraph=" << std::setw(1)
           << (isNewGraph ? 1 : 0) << "  ";
        return os.str();
    }
};

struct DeviceItem {
    uint64_t seq = 0;
    unsigned id = 0;
    std::string workerName;
    GraphMapper::WorkerKey worker = 0;
    // Slot 0 and slot 1 in order; the planner never fills more than two.
    std::vector<GraphItem*> slots;
    float util = 0;
    unsigned mem = 0;
    int16_t devStatus = 0;
    bool exclusive = false;
    bool matched = false;
    // Scratch copy on which the next plan is computed; null on a plan item.
    std::unique_ptr<DeviceItem> planItem;
    unsigned memSize = 0;

    void clear() {
        slots.clear();
        util = 0;
        mem = 0;
        devStatus = 0;
        exclusive = false;
        matched = false;
    }

    std::string dump() const {
        std::ostringstream os;
        os << std::left << std::fixed << std::setprecision(2);
        os << "DeviceItem(" << std::setw(2) << (id >> 1) << ") - worker=" << worker << " workerName=" << workerName
           << " mem=" << std::setw(3) << mem << " devStatus=" << std::setw(1) << devStatus
           << " graphNum=" << std::setw(1) << slots.size() << " util=" << util;
        if (!slots.empty()) {
            os << " graphID=";
            for (const GraphItem* g : slots) {
                os << "[" << g->id << "] ";
            }
        }
        return os.str();
    }
};

struct BySeq {
    bool operator()(const GraphItem* a, const GraphItem* b) const { return a->seq < b->seq; }
};
using GraphIndex = std::set<GraphItem*, BySeq>;

// Longest out first: the pending graphs that reached a cycle count are a
// prefix.
struct ByCountedSince {
    bool operator()(const GraphItem* a, const GraphItem* b) const {
        return a->countedSince != b->countedSince ? a->countedSince < b->countedSince : a->seq < b->seq;
    }
};

template <typename Item>
void eraseItem(std::vector<Item*>& list, const Item* item) {
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

}  // namespace

struct GraphMapper::Impl {
    explicit Impl(bool debug) : debugMapper(debug) {}

    // Settings.
    int maxGraphPerDevice = 1;
    int maxPendingCycle = 3;
    int maxPendingTaskNum = 20;
    const bool debugMapper;

    // Items, owned by key; the lists keep creation order.
    uint64_t nextSeq = 1;
    std::unordered_map<GraphKey, std::unique_ptr<GraphItem>> graphByKey;
    std::vector<GraphItem*> graphs;
    // The pending set of the last successful mapping is the graphs with
    // outCounting, indexed longest out first; those of them with waiting
    // tasks are indexed too. The change checks since that mapping.
    uint64_t cycleTick = 0;
    std::set<GraphItem*, ByCountedSince> countedGraphs;
    GraphIndex waitingCountedGraphs;
    // Graphs whose status moved since that mapping: the next one updates
    // the pending set from them alone.
    std::vector<GraphKey> statusMovedGraphs;
    // Indexes of `graphs` in creation order, kept by reindex: the running
    // graphs, and the switched-out ones with waiting tasks. A mapping walks
    // these, not every graph held.
    GraphIndex runningGraphs;
    GraphIndex waitingOutGraphs;
    std::unordered_map<WorkerKey, std::unique_ptr<DeviceItem>> deviceByKey;
    std::vector<DeviceItem*> devices;
    std::vector<DeviceItem*> planDevices;

    // Graphs whose status moved since the owner last took the states; and
    // settled graphs a mapping took out of their switched-out state, put back
    // by the idle update the owner no longer sends. Keys: an item may go.
    std::vector<GraphKey> stateChanges;
    std::vector<GraphKey> disturbedSettled;

    bool graphChanged = false;
    bool deviceChanged = false;
    unsigned matchedTotal = 0;
    unsigned matchedStable = 0;
    // Ratio of the last mapping; stands in for a graph whose scaled demand is 0.
    float compressRatio = 1.0f;

    ~Impl() {
        // The planner's last items go: their printed ids start again.
        if (!graphs.empty()) {
            g_graphItemId.store(0);
        }
        if (!devices.empty()) {
            g_deviceItemId.store(0);
        }
    }

    // Operations, one per public call.
    bool addDevice(WorkerKey worker, unsigned memSize, std::string name);
    bool removeDevice(WorkerKey worker);
    bool addGraph(GraphKey graph, unsigned memReq, unsigned taskNum, std::string name);
    bool removeGraph(GraphKey graph);
    bool updateGraph(GraphKey graph, float devReq, unsigned memReq, unsigned taskNum, bool* settled);
    bool mapGraph(MapperResult& result);
    void printAll() const;

    // Every status change goes through here, so that the owner is told of
    // the changes alone.
    void setStatus(GraphItem& g, int16_t status);
    void reindex(GraphItem& g);
    void queueState(GraphItem& g);
    void restoreSettled();
    // Visits the graphs still held among `keys`, then empties the list.
    template <typename Visit>
    void drainGraphs(std::vector<GraphKey>& keys, Visit visit) {
        for (GraphKey key : keys) {
            auto found = graphByKey.find(key);
            if (found != graphByKey.end()) {
                visit(*found->second);
            }
        }
        keys.clear();
    }
    void updatePendingSet();
    void takePendingStateChanges(std::vector<std::pair<GraphKey, bool>>& changes);

    // Change detection.
    bool updateChangeTest(const GraphItem& item, float sample, unsigned taskNum) const;
    bool checkPendingGraphCycle();
    bool waitingGraphFits() const;
    bool checkChanged();

    // Mapping stages.
    int doMapGraph();
    bool filterGraphs(unsigned n);
    int mapRunGraphBalance(unsigned devNum);
    int mapGraphCore(unsigned devNum);
    bool mapIntegerPart(float c, unsigned devNum, unsigned& devUsed);
    void mapFractionPart(unsigned devNum, unsigned& devUsed);
    unsigned forceAssign(unsigned devUsed);
    void deviceLowdown(unsigned devNum, unsigned& devUsed);
    void mapGraphPost();
    void updateDeviceState(const std::vector<DeviceItem*>& set) const;
    void fillResult(MapperResult& result) const;

    // Choosers.
    unsigned deviceMemory() const;
    unsigned runningNum() const;
    float getRunGraphSumDevReq() const;
    DeviceItem* firstFreePlanItem() const;
    GraphItem* chooseFirstGraphForDevice() const;
    GraphItem* chooseMatchGraph(const GraphItem* g) const;
    GraphItem* findGraphFractionOnly() const;
    unsigned getNumOfGraphFractionOnly() const;
    static DeviceItem* getLeastBusyDedicatedDevice(const std::vector<DeviceItem*>& set, unsigned memReq);
    static DeviceItem* getMostBusyDevice(const std::vector<DeviceItem*>& set);
    static int deviceMapperCompare(const DeviceItem* r, DeviceItem* s);
    static void deviceMapperCopy(DeviceItem* r, DeviceItem* s);
    float ratioOf(const GraphItem* g) const;
    std::string dumpAll() const;
};

// ---- items -----------------------------------------------------------------

bool GraphMapper::Impl::addDevice(WorkerKey worker, unsigned memSize, std::string name) {
    if (worker == 0) {
        MAPPER_ERROR("Error in addDevice(%s): worker = nullptr", name);
        return false;
    }
    auto found = deviceByKey.find(worker);
    if (found != deviceByKey.end()) {
        MAPPER_ERROR("Error in addDevice(%s): found item(%s) with same devicePtr(%p)", name, found->second->workerName,
                     worker);
        return true;
    }
    // The item and its plan item take two consecutive ids in one step, even
    // while another planner adds devices.
    const unsigned id = g_deviceItemId.fetch_add(2);
    auto item = std::make_unique<DeviceItem>();
    item->seq = nextSeq++;
    item->id = id;
    item->workerName = name;
    item->worker = worker;
    item->memSize = memSize;
    item->planItem = std::make_unique<DeviceItem>();
    item->planItem->seq = item->seq;
    item->planItem->id = id + 1;
    item->planItem->workerName = name;
    item->planItem->worker = worker;
    item->planItem->memSize = memSize;
    devices.push_back(item.get());
    planDevices.push_back(item->planItem.get());
    deviceByKey.emplace(worker, std::move(item));
    deviceChanged = true;
    MAPPER_PROC("[GraphMapper] addDevice() success: worker=%p name=%s", worker, name);
    return true;
}

bool GraphMapper::Impl::removeDevice(WorkerKey worker) {
    if (worker == 0) {
        MAPPER_ERROR("Error in removeDevice(): worker = nullptr");
        return false;
    }
    auto found = deviceByKey.find(worker);
    if (found == deviceByKey.end()) {
        MAPPER_ERROR("Error in removeDevice(): cannot find item with devicePtr(%p)", worker);
        return false;
    }
    eraseItem(planDevices, found->second->planItem.get());
    eraseItem(devices, found->second.get());
    deviceByKey.erase(found);
    deviceChanged = true;
    if (devices.empty()) {
        g_deviceItemId.store(0);
    }
    MAPPER_PROC("[GraphMapper] removeDevice() success: worker=%p", worker);
    return true;
}

unsigned GraphMapper::Impl::deviceMemory() const {
    return devices.empty() ? kNoDeviceMemory : devices.front()->memSize;
}

bool GraphMapper::Impl::addGraph(GraphKey graph, unsigned memReq, unsigned taskNum, std::string name) {
    if (graph == 0) {
        MAPPER_ERROR("Error in addGraph(%s): graph = nullptr", name);
        return false;
    }
    auto found = graphByKey.find(graph);
    if (found != graphByKey.end()) {
        MAPPER_ERROR("Error in addGraph(%s): found item(%s) with same graphPtr(%p)", name, found->second->graphName,
                     graph);
        return true;
    }
    const unsigned id = g_graphItemId.fetch_add(1);
    // A need beyond the unsigned range is capped (it is refused below all the
    // same).
    const unsigned need = static_cast<unsigned>(std::min<uint64_t>(plannedGraphMemoryMiB(memReq), UINT_MAX));
    const unsigned devMem = deviceMemory();
    if (need > devMem) {
        MAPPER_ERROR("Error in addGraph(%s): graph memory require(%d MB) is larger than device memory(%d MB)", name,
                     need, devMem);
        return false;
    }
    auto item = std::make_unique<GraphItem>();
    item->seq = nextSeq++;
    item->id = id;
    item->graphName = name;
    item->graph = graph;
    item->memReq = need;
    item->devReq = static_cast<float>(1.0 / maxGraphPerDevice);
    item->taskNum = static_cast<int>(std::min<unsigned>(taskNum, INT_MAX));
    item->status = Running;
    item->isNewGraph = true;
    // The owner's graph may still carry a state from an earlier item.
    queueState(*item);
    reindex(*item);
    graphs.push_back(item.get());
    graphByKey.emplace(graph, std::move(item));
    graphChanged = true;
    MAPPER_PROC("[GraphMapper] AddGraph() success: graph=%p name=%s", graph, name);
    return true;
}

bool GraphMapper::Impl::removeGraph(GraphKey graph) {
    if (graph == 0) {
        MAPPER_ERROR("Error in removeGraph(): graph = nullptr");
        return false;
    }
    auto found = graphByKey.find(graph);
    if (found == graphByKey.end()) {
        MAPPER_ERROR("Error in removeGraph(): cannot find item with graphPtr(%p)", graph);
        return false;
    }
    GraphItem* item = found->second.get();
    // Off every device and plan item, whatever its state, so that no slot
    // is left pointing at the freed item. A partner moves down to slot 0.
    for (DeviceItem* d : devices) {
        auto slot = std::find(d->slots.begin(), d->slots.end(), item);
        if (slot == d->slots.end()) {
            continue;
        }
        d->slots.erase(slot);
        if (d->slots.empty()) {
            d->clear();
        }
    }
    for (DeviceItem* p : planDevices) {
        eraseItem(p->slots, item);
        if (p->slots.empty()) {
            p->clear();
        }
    }
    updateDeviceState(devices);
    if (item->outCounting) {
        countedGraphs.erase(item);
    }
    waitingCountedGraphs.erase(item);
    runningGraphs.erase(item);
    waitingOutGraphs.erase(item);
    // `graphs` is in creation order.
    auto at = std::lower_bound(graphs.begin(), graphs.end(), item, BySeq());
    if (at != graphs.end() && *at == item) {
        graphs.erase(at);
    }
    graphByKey.erase(found);
    graphChanged = true;
    if (graphs.empty()) {
        g_graphItemId.store(0);
    }
    MAPPER_PROC("[GraphMapper] removeGraph() success: graph=%p", graph);
    return true;
}

bool GraphMapper::Impl::updateGraph(GraphKey graph, float devReq, unsigned memReq, unsigned taskNum, bool* settled) {
    if (graph == 0) {
        MAPPER_ERROR("Error in updateGraph(): graph = nullptr");
        return false;
    }
    auto found = graphByKey.find(graph);
    if (found == graphByKey.end()) {
        MAPPER_ERROR("Error in updateGraph(): cannot find item with graphPtr(%p)", graph);
        return false;
    }
    const unsigned devMem = deviceMemory();
    if (memReq > devMem) {
        MAPPER_ERROR("Error in updateGraph(): graph memory require(%d MB) is larger than device memory(%d MB)", memReq,
                     devMem);
        return false;
    }
    GraphItem& item = *found->second;
    float sample = devReq;
    // An infinite sample is as unusable as a negative one or NaN.
    if (std::isnan(sample) || sample < 0 || std::isinf(sample)) {
        MAPPER_ERROR("Error in updateGraph: devReq = %f", sample);
        sample = 0;
    }
    sample = std::min(sample, kMaxDevReq);
    if (taskNum > 0) {
        item.devReq = item.devReq / 3 + (sample + sample) / 3;
    } else {
        // An idle graph's demand falls fast.
        item.devReq = item.devReq / 10 + (sample * 9) / 10;
    }
    MAPPER_PROC("[%s]", item.dump(cycleTick));
    if (updateChangeTest(item, sample, taskNum)) {
        graphChanged = true;
    }
    item.memReq = memReq;
    item.taskNum = static_cast<int>(std::min<unsigned>(taskNum, INT_MAX));
    item.isNewGraph = false;
    setStatus(item, (taskNum == 0 && static_cast<double>(item.devReq) < 0.001) ? Pending : Running);
    reindex(item);
    item.settled = taskNum == 0 && item.devReq == 0 && item.status == Pending;
    if (settled != nullptr) {
        *settled = item.settled;
    }
    return true;
}

void GraphMapper::Impl::reindex(GraphItem& g) {
    if (g.running()) {
        runningGraphs.insert(&g);
    } else {
        runningGraphs.erase(&g);
    }
    if (!g.running() && g.taskNum != 0) {
        waitingOutGraphs.insert(&g);
    } else {
        waitingOutGraphs.erase(&g);
    }
    if (g.outCounting && g.taskNum != 0) {
        waitingCountedGraphs.insert(&g);
    } else {
        waitingCountedGraphs.erase(&g);
    }
}

void GraphMapper::Impl::setStatus(GraphItem& g, int16_t status) {
    if (g.status == status) {
        return;
    }
    g.status = status;
    reindex(g);
    if (!g.statusMoved) {
        g.statusMoved = true;
        statusMovedGraphs.push_back(g.graph);
    }
    queueState(g);
    if (g.settled && status != Pending) {
        disturbedSettled.push_back(g.graph);
    }
}

void GraphMapper::Impl::queueState(GraphItem& g) {
    if (!g.stateQueued) {
        g.stateQueued = true;
        stateChanges.push_back(g.graph);
    }
}

// What the idle update would do to a settled graph that a mapping brought
// back: it is switched out again (its demand and tasks are still 0).
void GraphMapper::Impl::restoreSettled() {
    drainGraphs(disturbedSettled, [this](GraphItem& g) {
        if (g.settled) {
            setStatus(g, Pending);
        }
    });
}

void GraphMapper::Impl::takePendingStateChanges(std::vector<std::pair<GraphKey, bool>>& changes) {
    drainGraphs(stateChanges, [&changes](GraphItem& g) {
        g.stateQueued = false;
        const int8_t pending = g.status == Pending ? 1 : 0;
        if (g.reportedPending != pending) {
            g.reportedPending = pending;
            changes.emplace_back(g.graph, pending == 1);
        }
    });
}

// True when the smoothed demand moved far enough from the sample, in both
// absolute and relative terms, or the waiting tasks moved by more than 5.
bool GraphMapper::Impl::updateChangeTest(const GraphItem& item, float sample, unsigned taskNum) const {
    const double smoothed = item.devReq;
    const double d = std::fabs(smoothed - static_cast<double>(sample));
    // A demand of 0 here means a sample of 0 too: nothing moved.
    const double r = smoothed > 0 ? d / smoothed : 0.0;
    const long long taskMove = static_cast<long long>(taskNum) - item.taskNum;
    const bool changed = std::isnan(smoothed) || smoothed < 0 || (d >= 0.5 / maxGraphPerDevice && r >= 0.1) ||
                         taskMove > 5 || taskMove < -5;
    if (changed) {
        MAPPER_PROC("m_graphChanged=true m_devReq=%f devReq=%f taskNum=%lu relativeChangePercent=%f", item.devReq,
                    sample, taskNum, r);
    }
    return changed;
}

bool GraphMapper::Impl::checkPendingGraphCycle() {
    // One more out-cycle for every graph of the pending set.
    ++cycleTick;
    // The graph out longest decides; the others are walked only to log them.
    if (countedGraphs.empty() || (*countedGraphs.begin())->outCycles(cycleTick) < maxPendingCycle) {
        return false;
    }
    if (debugMapper) {
        for (const GraphItem* g : countedGraphs) {
            if (g->outCycles(cycleTick) < maxPendingCycle) {
                break;
            }
            MAPPER_PROC("Graph reaches max pending cycle number: %s", g->dump(cycleTick));
        }
    }
    return true;
}

// A switched-out graph has waiting tasks again and the devices have a place
// that no running graph takes: it is mapped at this pass. The pending cycles
// are for a graph that would have to push another one out.
bool GraphMapper::Impl::waitingGraphFits() const {
    if (waitingCountedGraphs.empty()) {
        return false;
    }
    const unsigned long long places = static_cast<unsigned long long>(maxGraphPerDevice) * devices.size();
    const size_t wanted = runningGraphs.size() + waitingOutGraphs.size();
    return static_cast<unsigned long long>(wanted) <= places;
}

bool GraphMapper::Impl::checkChanged() {
    const bool cycleReached = checkPendingGraphCycle();
    return cycleReached || graphChanged || deviceChanged || waitingGraphFits();
}

// ---- mapping ---------------------------------------------------------------

// After a successful mapping the pending set is every switched-out graph,
// and every other graph's out-cycles are 0. A graph whose status did not
// move since the last one is already where it belongs.
void GraphMapper::Impl::updatePendingSet() {
    drainGraphs(statusMovedGraphs, [this](GraphItem& g) {
        g.statusMoved = false;
        if (g.status == Pending) {
            if (!g.outCounting) {
                g.outCounting = true;
                g.countedSince = cycleTick;
                countedGraphs.insert(&g);
            }
        } else {
            if (g.outCounting) {
                countedGraphs.erase(&g);
            }
            g.outCounting = false;
            g.outCycleNum = 0;
        }
        reindex(g);
    });
}

bool GraphMapper::Impl::mapGraph(MapperResult& result) {
    restoreSettled();
    if (!checkChanged()) {
        MAPPER_PROC("Not need map graph due to no changed");
        return true;
    }
    MAPPER_PROC("Graph mapping - Device Number: %lu, Graph Number: %lu", devices.size(), graphs.size());
    if (devices.empty()) {
        MAPPER_PROC("Not need map graph due to no device!");
        result.clear();
        return true;
    }
    if (graphs.empty()) {
        fillResult(result);
        return true;
    }
    const auto start = std::chrono::system_clock::now();
    // A switched-out graph with waiting tasks competes again every time.
    for (GraphItem* g : std::vector<GraphItem*>(waitingOutGraphs.begin(), waitingOutGraphs.end())) {
        setStatus(*g, Running);
    }
    int r = doMapGraph();
    bool filtered = true;
    while (r > 0 && filtered) {
        filtered = filterGraphs(static_cast<unsigned>(r));
        if (filtered) {
            r = doMapGraph();
        }
    }
    if (!filtered || r != 0) {
        MAPPER_ERROR("Failed to map graph!!!");
        for (GraphItem* g : graphs) {
            if (g->outCycles(cycleTick) > 0) {
                setStatus(*g, Pending);
            }
        }
        return false;
    }
    updatePendingSet();
    fillResult(result);
    graphChanged = false;
    deviceChanged = false;
    const long long costMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start).count();
    MAPPER_PROC("Graph mapping is done, cost %.2f ms", costMs);
    return true;
}

void GraphMapper::Impl::fillResult(MapperResult& result) const {
    result.clear();
    for (const DeviceItem* d : devices) {
        std::set<GraphKey>& held = result[d->worker];
        for (const GraphItem* g : d->slots) {
            held.insert(g->graph);
        }
    }
}

unsigned GraphMapper::Impl::runningNum() const {
    return static_cast<unsigned>(runningGraphs.size());
}

int GraphMapper::Impl::doMapGraph() {
    const unsigned runNum = runningNum();
    const unsigned long long places = static_cast<unsigned long long>(maxGraphPerDevice) * devices.size();
    if (runNum > places) {
        MAPPER_PROC("doMapGraph - too much graphs, graphNum=(%u, max=%u)", runNum, places);
        return static_cast<int>(runNum - places);
    }
    // The previous plan, as far as it still holds running graphs, is what
    // the new plan is laid over.
    for (DeviceItem* d : devices) {
        d->devStatus = 0;
        for (const GraphItem* g : d->slots) {
            if (g->running()) {
                d->devStatus = 2;
            }
        }
        if (d->devStatus == 0) {
            d->slots.clear();
        }
    }
    MAPPER_PROC("mapRunGraphBalance: deviceNum = %u, runGraphNum = %d", devices.size(), runNum);
    return mapRunGraphBalance(static_cast<unsigned>(devices.size()));
}

int GraphMapper::Impl::mapRunGraphBalance(unsigned devNum) {
    for (DeviceItem* d : devices) {
        d->exclusive = false;
        d->matched = false;
    }
    for (DeviceItem* p : planDevices) {
        p->clear();
    }
    const int r = mapGraphCore(devNum);
    if (r != 0) {
        MAPPER_PROC("mapRunGraphBalance - failed to mapGraphCore");
        return r;
    }
    mapGraphPost();
    graphChanged = false;
    return 0;
}

float GraphMapper::Impl::getRunGraphSumDevReq() const {
    float sum = 0;
    for (const GraphItem* g : runningGraphs) {
        sum += g->devReq;
    }
    return sum;
}

int GraphMapper::Impl::mapGraphCore(unsigned devNum) {
    const unsigned runNum = runningNum();
    const unsigned long long places = static_cast<unsigned long long>(maxGraphPerDevice) * devNum;
    if (places < runNum) {
        MAPPER_PROC("mapGraphCore - too much RUN graph, devNum = %u, graphNum = %u", devNum, runNum);
        return static_cast<int>(runNum - places);
    }
    float c = devNum > 0 ? getRunGraphSumDevReq() / static_cast<float>(devNum) : 0.0f;
    if (c < 0.5f && devNum < runNum) {
        c = 1.0f;
    }
    // All running demand 0: no share to scale; 1 keeps every scaled demand 0.
    if (!(c > 0) || !std::isfinite(c)) {
        c = 1.0f;
    }
    compressRatio = c;
    MAPPER_PROC("mapGraphCore: compress ratio = %.2f", c);

    unsigned devUsed = 0;
    if (!mapIntegerPart(c, devNum, devUsed)) {
        return -1;
    }
    mapFractionPart(devNum, devUsed);
    const unsigned left = forceAssign(devUsed);
    if (left > 0) {
        return static_cast<int>(left);
    }
    deviceLowdown(devNum, devUsed);
    for (GraphItem* g : runningGraphs) {
        g->devReqScaled = g->devReq / c;
    }
    updateDeviceState(planDevices);
    return 0;
}

DeviceItem* GraphMapper::Impl::firstFreePlanItem() const {
    for (DeviceItem* p : planDevices) {
        if (p->devStatus == 0) {
            return p;
        }
    }
    return nullptr;
}

// Whole devices for the integer part of every running graph's scaled demand.
bool GraphMapper::Impl::mapIntegerPart(float c, unsigned devNum, unsigned& devUsed) {
    unsigned graphNum = 0;
    for (GraphItem* g : runningGraphs) {
        g->dedicatedDevNum = 0;
        g->sharedDevNum = 0;
        g->devReqScaled = g->devReq / c;
        if (g->devReqScaled < 1.0f) {
            continue;
        }
        ++graphNum;
        // More whole devices than there are cannot be given anyway.
        const double whole = std::min(std::floor(static_cast<double>(g->devReqScaled)), static_cast<double>(devNum));
        const unsigned count = std::max(1u, static_cast<unsigned>(whole));
        g->devReqScaled -= static_cast<float>(count);
        if (static_cast<double>(g->devReqScaled) / count < 0.1) {
            g->devReqScaled = 0;
        }
        for (unsigned k = 0; k < count; ++k) {
            DeviceItem* free = firstFreePlanItem();
            if (free == nullptr) {
                MAPPER_PROC("mapGraphCore - cannot get free device when map RUN device, devNum = %u, devUsed = %u",
                            devNum, devUsed);
                return false;
            }
            if (devUsed >= devNum) {
                break;
            }
            ++devUsed;
            free->slots.assign(1, g);
            free->devStatus = 2;
            free->util = 1.0f;
            free->exclusive = true;
            ++g->dedicatedDevNum;
        }
    }
    MAPPER_PROC("mapGraphCore: integer part - process deviceNum = %u, graphNum = %u, devUsed = %u", devUsed, graphNum,
                devUsed);
    return true;
}

// One device per remainder, or per pair of remainders that add up closest to
// one device when a device may hold two graphs.
void GraphMapper::Impl::mapFractionPart(unsigned devNum, unsigned& devUsed) {
    unsigned devCount = 0;
    unsigned graphNum = 0;
    for (DeviceItem* free = firstFreePlanItem(); free != nullptr; free = firstFreePlanItem()) {
        GraphItem* g = chooseFirstGraphForDevice();
        if (g == nullptr || devUsed >= devNum) {
            break;
        }
        ++devUsed;
        ++devCount;
        GraphItem* m = chooseMatchGraph(g);
        if (m != nullptr && static_cast<double>(m->dedicatedDevNum) < m->devReq && maxGraphPerDevice == 2) {
            free->slots = {g, m};
            free->exclusive = true;
            free->util = g->devReqScaled + m->devReqScaled;
            g->sharedDevNum = 1;
            m->sharedDevNum = 1;
            g->devReqScaled = 0;
            m->devReqScaled = 0;
            graphNum += 2;
        } else {
            free->slots.assign(1, g);
            free->util = g->devReqScaled;
            free->exclusive = false;
            ++g->dedicatedDevNum;
            g->devReqScaled = 0;
            ++graphNum;
        }
        free->devStatus = 2;
    }
    MAPPER_PROC("mapGraphCore: fraction part - process deviceNum = %u, graphNum = %u, devUsed = %u", devCount, graphNum,
                devUsed);
}

// Squeezes the fraction-only graphs still without a device in as second
// graph of a device. Returns how many could not be placed.
unsigned GraphMapper::Impl::forceAssign(unsigned devUsed) {
    unsigned steps = 0;
    for (GraphItem* g = findGraphFractionOnly(); g != nullptr; g = findGraphFractionOnly()) {
        DeviceItem* d = getLeastBusyDedicatedDevice(planDevices, g->memReq);
        if (d == nullptr || maxGraphPerDevice == 1) {
            const unsigned left = getNumOfGraphFractionOnly();
            MAPPER_PROC(
                "mapGraphCore - failed to force assign the left fraction-only graph to a proper device, "
                "numGraphLeft = %u",
                left);
            return left;
        }
        d->slots.push_back(g);
        d->exclusive = true;
        g->sharedDevNum = 1;
        g->devReqScaled = 0;
        GraphItem* first = d->slots.front();
        if (first->dedicatedDevNum > 0) {
            --first->dedicatedDevNum;
        }
        first->sharedDevNum = 1;
        ++steps;
    }
    MAPPER_PROC("mapGraphCore: force assign - process deviceNum = %u, graphNum = %u, devUsed = %u", steps, steps,
                devUsed);
    return 0;
}

// Devices still free go to the busiest devices' graphs.
void GraphMapper::Impl::deviceLowdown(unsigned devNum, unsigned& devUsed) {
    unsigned steps = 0;
    for (DeviceItem* free = firstFreePlanItem(); free != nullptr; free = firstFreePlanItem()) {
        DeviceItem* busy = getMostBusyDevice(planDevices);
        if (busy == nullptr || devUsed >= devNum) {
            break;
        }
        ++devUsed;
        if (busy->slots.size() == 2) {
            GraphItem* first = busy->slots[0];
            GraphItem* second = busy->slots[1];
            free->slots.assign(1, second);
            busy->slots.pop_back();
            first->sharedDevNum = 0;
            second->sharedDevNum = 0;
            ++first->dedicatedDevNum;
            ++second->dedicatedDevNum;
        } else {
            free->slots.assign(1, busy->slots[0]);
            ++busy->slots[0]->dedicatedDevNum;
        }
        free->devStatus = 2;
        ++steps;
    }
    MAPPER_PROC("mapGraphCore: device lowdown - process deviceNum = %u, graphNum = %u, devUsed = %u", steps, 0,
                devUsed);
}

// ---- choosers --------------------------------------------------------------

GraphItem* GraphMapper::Impl::chooseFirstGraphForDevice() const {
    GraphItem* best = nullptr;
    for (GraphItem* g : runningGraphs) {
        if (g->devReqScaled > 0 && g->devReqScaled < 1.0f && g->dedicatedDevNum == 0 &&
            (best == nullptr || g->devReqScaled < best->devReqScaled)) {
            best = g;
        }
    }
    if (best != nullptr) {
        return best;
    }
    float bestShare = 0;
    for (GraphItem* g : runningGraphs) {
        if (g->devReqScaled <= 0 || g->dedicatedDevNum == 0) {
            continue;
        }
        const float share = g->devReqScaled / static_cast<float>(g->dedicatedDevNum);
        if (share > bestShare) {
            bestShare = share;
            best = g;
        }
    }
    return best;
}

GraphItem* GraphMapper::Impl::chooseMatchGraph(const GraphItem* g) const {
    const unsigned long long devMem = deviceMemory();
    // A partner must do better than g alone.
    float bound = std::fabs(1.0f - g->devReqScaled);
    GraphItem* best = nullptr;
    for (int pass = 0; pass < 2 && best == nullptr; ++pass) {
        for (GraphItem* m : runningGraphs) {
            if (m == g || m->devReqScaled == 0 || static_cast<unsigned long long>(m->memReq) + g->memReq > devMem) {
                continue;
            }
            if (pass == 0 && m->dedicatedDevNum + m->sharedDevNum != 0) {
                continue;
            }
            const float distance = std::fabs(m->devReqScaled + g->devReqScaled - 1.0f);
            if (distance < bound) {
                bound = distance;
                best = m;
            }
        }
    }
    return best;
}

GraphItem* GraphMapper::Impl::findGraphFractionOnly() const {
    GraphItem* best = nullptr;
    for (GraphItem* g : runningGraphs) {
        if (g->devReqScaled > 0 && g->dedicatedDevNum == 0 &&
            (best == nullptr || g->devReqScaled > best->devReqScaled)) {
            best = g;
        }
    }
    return best;
}

unsigned GraphMapper::Impl::getNumOfGraphFractionOnly() const {
    return static_cast<unsigned>(std::count_if(runningGraphs.begin(), runningGraphs.end(), [](const GraphItem* g) {
        return g->devReqScaled > 0 && g->dedicatedDevNum == 0;
    }));
}

DeviceItem* GraphMapper::Impl::getLeastBusyDedicatedDevice(const std::vector<DeviceItem*>& set, unsigned memReq) {
    DeviceItem* best = nullptr;
    float bound = 100.0f;
    for (DeviceItem* d : set) {
        if (d->devStatus != 2 || d->slots.size() != 1 || d->slots[0]->sharedDevNum == 1 || d->exclusive ||
            static_cast<unsigned long long>(d->mem) + memReq >= d->memSize) {
            continue;
        }
        if (d->util < bound) {
            bound = d->util;
            best = d;
        }
    }
    return best;
}

DeviceItem* GraphMapper::Impl::getMostBusyDevice(const std::vector<DeviceItem*>& set) {
    for (size_t graphNum = 2; graphNum >= 1; --graphNum) {
        DeviceItem* best = nullptr;
        float bound = 0;
        for (DeviceItem* d : set) {
            if (d->devStatus == 2 && d->slots.size() == graphNum && d->util > bound) {
                bound = d->util;
                best = d;
            }
        }
        if (best != nullptr) {
            return best;
        }
    }
    return nullptr;
}

// The demand-per-share ratio of a placed graph: its compress ratio, or the
// last mapping's when its scaled demand is 0.
float GraphMapper::Impl::ratioOf(const GraphItem* g) const {
    if (g->devReqScaled > 0) {
        const float q = g->devReq / g->devReqScaled;
        if (std::isfinite(q)) {
            return q;
        }
    }
    return compressRatio;
}

void GraphMapper::Impl::updateDeviceState(const std::vector<DeviceItem*>& set) const {
    for (DeviceItem* d : set) {
        if (d->devStatus == 0 || d->slots.empty()) {
            d->slots.clear();
            continue;
        }
        const GraphItem* a = d->slots[0];
        const float q = ratioOf(a);
        d->mem = a->memReq;
        if (d->slots.size() == 1) {
            if (a->sharedDevNum == 0 && a->dedicatedDevNum == 1) {
                d->util = a->devReq;
            } else if (a->sharedDevNum == 0 && a->dedicatedDevNum >= 2) {
                d->util = a->devReq / static_cast<float>(a->dedicatedDevNum);
            } else {
                d->util = q;
            }
        } else if (d->slots.size() == 2) {
            const GraphItem* b = d->slots[1];
            d->mem = a->memReq + b->memReq;
            const float aDed = static_cast<float>(a->dedicatedDevNum);
            const float bDed = static_cast<float>(b->dedicatedDevNum);
            if (a->dedicatedDevNum == 0 && b->dedicatedDevNum == 0) {
                d->util = a->devReq + b->devReq;
            } else if (a->dedicatedDevNum != 0 && b->dedicatedDevNum != 0) {
                d->util = a->devReq - q * aDed + b->devReq - q * bDed;
            } else {
                d->util = a->devReq + b->devReq - q * (a->devReq < 1.0f ? bDed : aDed);
            }
        }
    }
}

// ---- laying the new plan over the previous one ------------------------------

int GraphMapper::Impl::deviceMapperCompare(const DeviceItem* r, DeviceItem* s) {
    const GraphItem* held = r->slots[0];
    auto slot = std::find(s->slots.begin(), s->slots.end(), held);
    if (slot == s->slots.end()) {
        return 0;
    }
    if (slot - s->slots.begin() == 1) {
        std::swap(s->slots[0], s->slots[1]);
    }
    const size_t rn = r->slots.size();
    const size_t sn = s->slots.size();
    if (rn == 1 && sn == 1) {
        return 4;
    }
    if (rn == 2 && sn == 1) {
        return 3;
    }
    if (rn == 1 && sn == 2) {
        return 2;
    }
    return (rn == 2 && sn == 2 && r->slots[1] == s->slots[1]) ? 4 : 1;
}

void GraphMapper::Impl::deviceMapperCopy(DeviceItem* r, DeviceItem* s) {
    if (s->slots.size() == 2 && !r->slots.empty() && s->slots[1] == r->slots[0]) {
        std::swap(s->slots[0], s->slots[1]);
    }
    r->slots = s->slots;
    r->util = s->util;
    r->mem = s->mem;
    r->matched = true;
    s->matched = true;
}

void GraphMapper::Impl::mapGraphPost() {
    unsigned matched = 0;
    for (DeviceItem* r : devices) {
        if (r->slots.empty()) {
            continue;
        }
        DeviceItem* best = nullptr;
        int bestScore = 0;
        for (DeviceItem* s : planDevices) {
            if (s->slots.empty() || s->matched || r->devStatus == 0 || s->devStatus == 0) {
                continue;
            }
            const int score = deviceMapperCompare(r, s);
            if (score > bestScore) {
                bestScore = score;
                best = s;
            }
        }
        if (best != nullptr) {
            deviceMapperCopy(r, best);
            r->devStatus = 2;
            ++matched;
            MAPPER_PROC("mapGraphPost: matched device Score = %d", bestScore);
            if (bestScore == 4) {
                ++matchedStable;
            }
        }
    }
    MAPPER_PROC("mapGraphPost: matched deviceNum = %u", matched);
    matchedTotal += static_cast<unsigned>(devices.size());
    const double rate = matchedTotal == 0 ? 0.0 : static_cast<double>(matchedStable) / matchedTotal;
    MAPPER_PROC("mapGraphPost: device stable rate - %d/%d=%f", matchedStable, matchedTotal, rate);

    unsigned left = 0;
    for (DeviceItem* r : devices) {
        if (r->matched) {
            continue;
        }
        r->devStatus = 0;
        auto next = std::find_if(planDevices.begin(), planDevices.end(),
                                 [](const DeviceItem* s) { return !s->slots.empty() && !s->matched; });
        if (next == planDevices.end()) {
            continue;
        }
        DeviceItem* s = *next;
        // The larger demand goes to slot 0.
        if (s->slots.size() == 2 && s->slots[0]->devReq < s->slots[1]->devReq) {
            std::swap(s->slots[0], s->slots[1]);
        }
        deviceMapperCopy(r, s);
        r->devStatus = 2;
        ++left;
    }
    MAPPER_PROC("mapGraphPost: left deviceNum = %u", left);
    updateDeviceState(devices);
}

// ---- switching out ---------------------------------------------------------

// Makes pending the n graphs that must go beyond those already pending: the
// lowest demand first, graphs waiting too long after them, new graphs last.
bool GraphMapper::Impl::filterGraphs(unsigned n) {
    if (n > graphs.size()) {
        MAPPER_ERROR("Error in filerGraphs(): leftNum=%u slaveGraphNum=%lu, too much switch out graphs!!!", n,
                     graphs.size());
        MAPPER_ERROR("%s", dumpAll());
        return false;
    }
    MAPPER_PROC("Need to filter out graphs number = %d", n);
    // Pending graphs are taken back below, so they count among those to
    // switch out: else the running count would swing and the loop not end.
    const size_t alreadyPending = graphs.size() - runningNum();
    const size_t wanted = std::min(graphs.size(), alreadyPending + n);

    std::vector<GraphItem*> fresh;
    std::vector<GraphItem*> overdue;
    std::vector<GraphItem*> candidates;
    for (GraphItem* g : graphs) {
        if (g->isNewGraph) {
            fresh.push_back(g);
        } else if ((g->outCycles(cycleTick) >= maxPendingCycle && g->taskNum > 0) ||
                   (g->outCycles(cycleTick) > 0 && g->taskNum > maxPendingTaskNum)) {
            overdue.push_back(g);
        } else {
            candidates.push_back(g);
        }
    }
    std::stable_sort(fresh.begin(), fresh.end(),
                     [](const GraphItem* a, const GraphItem* b) { return a->taskNum < b->taskNum; });
    const uint64_t tick = cycleTick;
    std::stable_sort(overdue.begin(), overdue.end(), [tick](const GraphItem* a, const GraphItem* b) {
        const int aOut = a->outCycles(tick);
        const int bOut = b->outCycles(tick);
        return aOut != bOut ? aOut < bOut : a->taskNum < b->taskNum;
    });
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const GraphItem* a, const GraphItem* b) { return a->devReq < b->devReq; });
    size_t nextOverdue = 0;
    size_t nextFresh = 0;
    while (candidates.size() < wanted) {
        if (nextOverdue < overdue.size()) {
            candidates.push_back(overdue[nextOverdue++]);
        } else if (nextFresh < fresh.size()) {
            candidates.push_back(fresh[nextFresh++]);
        } else {
            break;
        }
    }
    // Each graph's status is set once, to what it ends as.
    for (GraphItem* g : graphs) {
        g->filteredOut = false;
    }
    for (size_t i = 0; i < wanted && i < candidates.size(); ++i) {
        candidates[i]->filteredOut = true;
    }
    for (GraphItem* g : graphs) {
        setStatus(*g, g->filteredOut ? Pending : Running);
    }
    return true;
}

std::string GraphMapper::Impl::dumpAll() const {
    const char* const line = "** -------------------------------\n";
    const char* const end = "** ------------ END ------------\n";
    std::string text = "\n** Dump deviceSet:\n";
    text += line;
    for (const DeviceItem* d : devices) {
        text += "** " + d->dump() + "\n";
    }
    text += end;
    std::string graphDump;
    for (const GraphItem* g : graphs) {
        graphDump += "** " + g->dump(cycleTick) + "\n";
    }
    text += std::string("** Dump graphSet:\n") + line + graphDump + end;
    text += std::string("** Dump slaveGraphSet:\n") + line + graphDump + end;
    return text;
}

void GraphMapper::Impl::printAll() const {
    if (!debugMapper) {
        return;
    }
    std::vector<const DeviceItem*> byIdDevices(devices.begin(), devices.end());
    std::stable_sort(byIdDevices.begin(), byIdDevices.end(),
                     [](const DeviceItem* a, const DeviceItem* b) { return a->id < b->id; });
    std::vector<const GraphItem*> byIdGraphs(graphs.begin(), graphs.end());
    std::stable_sort(byIdGraphs.begin(), byIdGraphs.end(),
                     [](const GraphItem* a, const GraphItem* b) { return a->id < b->id; });
    // Through the logger, one line each: it never waits for a reader of
    // standard output, where a blocked pipe would stall the planner's pass.
    const std::string dashes(42, '-');
    MAPPER_PRINT("%s", dashes);
    MAPPER_PRINT("m_deviceSet:");
    for (const DeviceItem* d : byIdDevices) {
        MAPPER_PRINT("%s", d->dump());
    }
    MAPPER_PRINT("m_graphSet:");
    for (const GraphItem* g : byIdGraphs) {
        MAPPER_PRINT("%s", g->dump(cycleTick));
    }
    MAPPER_PRINT("%s", dashes);
}

// ---- public calls ----------------------------------------------------------

GraphMapper::GraphMapper()
    : impl(std::make_unique<Impl>(Singleton<ServiceConfigParser>::instance()->isGraphMapperDebugProcessEnabled())) {}

GraphMapper::~GraphMapper() = default;

void GraphMapper::setMaxGraphNumPerDevice(int n) {
    MutexLock lock(mapperMutex);
    if (n > 0) {
        impl->maxGraphPerDevice = n;
    }
}

void GraphMapper::setMaxPendingTaskNum(int n) {
    MutexLock lock(mapperMutex);
    if (n > 0) {
        impl->maxPendingTaskNum = n;
    }
}

void GraphMapper::setMaxPendingCycle(int n) {
    MutexLock lock(mapperMutex);
    if (n >= 0) {
        impl->maxPendingCycle = n;
    }
}

bool GraphMapper::addDevice(WorkerKey worker, unsigned memSize, std::string name) {
    MutexLock lock(mapperMutex);
    return impl->addDevice(worker, memSize, std::move(name));
}

bool GraphMapper::removeDevice(WorkerKey worker) {
    MutexLock lock(mapperMutex);
    if (!impl->removeDevice(worker)) {
        return false;
    }
    // The last plan never names a device the planner no longer holds.
    m_mapperResult.erase(worker);
    return true;
}

bool GraphMapper::addGraph(GraphKey graph, unsigned memReq, unsigned taskNum, std::string name) {
    MutexLock lock(mapperMutex);
    return impl->addGraph(graph, memReq, taskNum, std::move(name));
}

bool GraphMapper::removeGraph(GraphKey graph) {
    MutexLock lock(mapperMutex);
    if (!impl->removeGraph(graph)) {
        return false;
    }
    for (auto& entry : m_mapperResult) {
        entry.second.erase(graph);
    }
    return true;
}

bool GraphMapper::updateGraph(GraphKey graph, float devReq, unsigned memReq, unsigned taskNum, bool* settled) {
    MutexLock lock(mapperMutex);
    return impl->updateGraph(graph, devReq, memReq, taskNum, settled);
}

bool GraphMapper::mapGraph() {
    MutexLock lock(mapperMutex);
    return impl->mapGraph(m_mapperResult);
}

const GraphMapper::MapperResult& GraphMapper::getGraphMapperResult() const {
    return m_mapperResult;
}

std::unordered_map<GraphMapper::GraphKey, bool> GraphMapper::getGraphPendingState() {
    MutexLock lock(mapperMutex);
    std::unordered_map<GraphKey, bool> states;
    for (const GraphItem* g : impl->graphs) {
        states.emplace(g->graph, g->status == Pending);
    }
    return states;
}

std::vector<std::pair<GraphMapper::GraphKey, bool>> GraphMapper::takePendingStateChanges() {
    MutexLock lock(mapperMutex);
    std::vector<std::pair<GraphKey, bool>> changes;
    impl->takePendingStateChanges(changes);
    return changes;
}

void GraphMapper::printAll() {
    MutexLock lock(mapperMutex);
    impl->printAll();
}

}  // namespace vexa

#undef MAPPER_PROC
#undef MAPPER_ERROR
#undef MAPPER_PRINT
