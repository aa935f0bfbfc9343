// vexa_task_path_bench: what one inference task costs inside the service,
// from its create request to its done report, against a device that answers
// at once; printed beside ThreadPool's own hop between two pools, measured in
// the same run.
//
// For each backlog N (10, 1,000, 100,000 by default) it runs rounds of N
// tasks on one work thread whose device is held shut while the N are created,
// so N - 2 of them wait in the scheduler's queue; then the device is opened
// and the round drains. Per task it prints the create cost (request to
// admission answer) and the run cost (queue, schedule, slave worker, done,
// destruction). Neither may grow with N.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/BenchTiming.h"
#include "benchmarks/HandOffBench.h"
#include "protocol/vexa_message.pb.h"
#include "service/src/ServiceRequest.h"
#include "service/src/TaskManager.h"
#include "service/src/VexaClient.h"
#include "service/src/VexaDeviceBase.h"
#include "service/src/VexaGraph.h"
#include "service/src/VexaTask.h"
#include "service/src/WorkThread.h"
#include "utils/Log.h"

namespace bench {
namespace {

// A device that answers at once, except that input loads wait while its
// gate is shut. Clones share the gate.
class GatedDevice : public vexa::VexaDeviceBase {
public:
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = true;

        void set(bool value) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                open = value;
            }
            opened.notify_all();
        }
        void pass() {
            std::unique_lock<std::mutex> lock(mutex);
            opened.wait(lock, [this] { return open; });
        }
    };

    // Starts open: the bench has no work thread to open it.
    explicit GatedDevice(std::shared_ptr<Gate> gate) : VexaDeviceBase("Bench0"), gate_(std::move(gate)) {
        setOpened(true);
    }
    explicit GatedDevice(const std::shared_ptr<GatedDevice>& master)
        : VexaDeviceBase(std::static_pointer_cast<vexa::VexaDeviceBase>(master)), gate_(master->gate_) {}
    std::shared_ptr<vexa::VexaDeviceBase> clone() override {
        return std::make_shared<GatedDevice>(std::static_pointer_cast<GatedDevice>(shared_from_this()));
    }

protected:
    int openDevice(const char*) override {
        setOpened(true);
        return 0;
    }
    void closeDeviceImpl() override { setOpened(false); }
    int allocateGraphImpl(const vexa::GraphPtr&) override { return 0; }
    int deallocateGraphImpl(const vexa::GraphPtr&, bool) override { return 0; }
    int loadTensorImpl(vexa::VexaTask*) override {
        gate_->pass();
        return 0;
    }
    int getResultImpl(vexa::VexaTask*) override { return 0; }

private:
    std::shared_ptr<Gate> gate_;
};

// Counts answers and lets the bench thread wait for a number of them.
struct Counter {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned long value = 0;

    void add() {
        std::lock_guard<std::mutex> lock(mutex);
        ++value;
        changed.notify_all();
    }
    bool waitFor(unsigned long target, std::chrono::seconds bound) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, bound, [&] { return value >= target; });
    }
};

struct Figures {
    double createMicros = 0;  // per task
    double runMicros = 0;     // per task
    double tasksPerSecond = 0;
    bool ok = true;
};

constexpr unsigned long kClientId = 1;
constexpr unsigned long kGraphId = 1;

vexa::RequestPtr makeCreateRequest() {
    auto message = std::make_unique<vexa::VexaMsgReqBase>();
    message->mutable_base()->set_client_id(kClientId);
    message->mutable_infer_task()->set_graph_id(kGraphId);
    auto request = std::make_unique<vexa::ServiceRequest>(std::move(message), 1);
    request->clientId = kClientId;
    return request;
}

Figures measureBacklog(unsigned long backlog, unsigned long totalTasks) {
    auto client = std::make_shared<vexa::VexaClient>(kClientId, "bench", 1, 0, 1);
    // Devices refuse a graph without bytes.
    vexa::VexaGraph::Bytes bytes(static_cast<unsigned char*>(std::calloc(16, 1)), std::free);
    auto graph = std::make_shared<vexa::VexaGraph>(kGraphId, kClientId, bytes, 16, "g", 1);
    Counter admitted;
    Counter done;
    std::atomic<unsigned long> refused{0};
    vexa::TaskManager* managerPtr = nullptr;

    vexa::TaskManager::Collaborators with;
    with.getClient = [&](unsigned long id) { return id == kClientId ? client : nullptr; };
    with.getLoadedGraph = [&](unsigned long id) { return id == kGraphId ? graph : nullptr; };
    // As the result dispatcher does: a task-done message that comes before
    // the create answer waits in the task until the answer is out.
    auto finish = [&](vexa::TaskPtr task) {
        managerPtr->enqueueDestroyTask(std::move(task));
        done.add();
    };
    with.answerCreate = [&](vexa::TaskPtr task, int code, vexa::RequestPtr) {
        if (code != 0 || task == nullptr) {
            ++refused;
        }
        admitted.add();
        if (task != nullptr && task->setSendCreateResponseDone() != nullptr) {
            task->resetTaskDoneResponse();
            finish(std::move(task));
        }
    };
    with.answerCancel = [](bool, int, vexa::RequestPtr) {};
    with.sendTaskDone = [&](vexa::TaskPtr task, int) {
        if (!task->setTaskDoneResponse(std::make_shared<vexa::VexaMsgRspBase>())) {
            finish(std::move(task));
        }
    };
    with.clientTasksDone = [](unsigned long) {};
    with.graphTasksDone = [](vexa::GraphPtr) {};

    vexa::TaskManager::Settings settings;
    settings.scheduler = "polling";
    settings.schedulerSettings.maxWaitingTasks = 0;  // the backlog is the point
    // Room for the whole backlog: the figure is the service's cost per task,
    // not this thread waiting on a full queue.
    settings.mainPoolBound = 1000000;
    vexa::TaskManager manager(with, settings);
    managerPtr = &manager;

    auto gate = std::make_shared<GatedDevice::Gate>();
    Figures figures;
    {
        std::shared_ptr<vexa::WorkThread> workThread =
            vexa::WorkThread::create("Bench0", std::make_shared<GatedDevice>(gate), 4, &manager);
        if (workThread->enqueueLoadGraph(graph, 0).get() != 0) {
            figures.ok = false;
            return figures;
        }
        const unsigned long rounds = std::max(1UL, totalTasks / backlog);
        std::vector<double> createSamples;
        std::vector<double> runSamples;
        unsigned long submitted = 0;
        const Clock::time_point start = Clock::now();
        for (unsigned long round = 0; round < rounds && figures.ok; ++round) {
            gate->set(false);
            const Clock::time_point createStart = Clock::now();
            for (unsigned long i = 0; i < backlog; ++i) {
                manager.enqueueCreateTask(kGraphId, vexa::VexaTaskParam::create({}, {}, {}), makeCreateRequest());
            }
            submitted += backlog;
            figures.ok = admitted.waitFor(submitted, std::chrono::seconds(120));
            const Clock::time_point runStart = Clock::now();
            gate->set(true);
            figures.ok = figures.ok && done.waitFor(submitted, std::chrono::seconds(120));
            const Clock::time_point runEnd = Clock::now();
            createSamples.push_back(microsBetween(createStart, runStart) / backlog);
            runSamples.push_back(microsBetween(runStart, runEnd) / backlog);
        }
        const double seconds = microsBetween(start, Clock::now()) / 1e6;
        figures.createMicros = summarize(createSamples).median;
        figures.runMicros = summarize(runSamples).median;
        figures.tasksPerSecond = seconds > 0 ? submitted / seconds : 0;
        figures.ok = figures.ok && refused.load() == 0;
        workThread->enqueueUnloadGraph(graph, false).get();
    }
    manager.waitForIdle(10000);
    return figures;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    unsigned long total = 100000;
    std::vector<unsigned long> backlogs = {10, 1000, 100000};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tasks") == 0 && i + 1 < argc) {
            total = std::strtoul(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: vexa_task_path_bench [--tasks N]\n");
            return 2;
        }
    }
    vexa::Log::instance()->setMask(vexa::LOG_ERROR | vexa::LOG_FATAL);

    const bench::HandOffFigures handOff = bench::measureHandOff(20000);
    std::printf("vexa_task_path_bench: one work thread, a device that answers at once, %lu tasks per backlog\n", total);
    std::printf("  baseline: one hop between two ThreadPools %.2f us (bare mutex/condition hop %.2f us)\n",
                handOff.poolHop, handOff.bareHop);
    std::printf("  %10s %16s %16s %14s %12s\n", "queued", "create us/task", "run us/task", "tasks/s", "run/hop");
    bool ok = true;
    std::vector<double> runCosts;
    for (unsigned long backlog : backlogs) {
        const bench::Figures f = bench::measureBacklog(backlog, std::max(total, backlog));
        ok = ok && f.ok;
        runCosts.push_back(f.runMicros);
        std::printf("  %10lu %16.2f %16.2f %14.0f %11.1fx%s\n", backlog, f.createMicros, f.runMicros, f.tasksPerSecond,
                    handOff.poolHop > 0 ? f.runMicros / handOff.poolHop : 0.0, f.ok ? "" : "   FAILED");
    }
    // Flat: the largest backlog may cost at most 1.5x the smallest per task.
    const double ratio = runCosts.front() > 0 ? runCosts.back() / runCosts.front() : 0.0;
    std::printf("  goal: flat cost per task (run us/task at %lu queued <= 1.5x at %lu): %.2f vs %.2f us, %.2fx, %s\n",
                backlogs.back(), backlogs.front(), runCosts.back(), runCosts.front(), ratio,
                ok && runCosts.front() > 0 && ratio <= 1.5 ? "met" : "NOT met");
    return ok ? 0 : 1;
}
