// The task manager with recording collaborators and its real scheduler:
// create and cancel answers, departures of clients and graphs, hand-backs,
// and a run under small queue bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/VexaError.h"
#include "protocol/vexa_message.pb.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/TaskManager.h"
#include "service/src/TaskScheduler.h"
#include "service/src/VexaClient.h"
#include "service/src/VexaGraph.h"
#include "service/src/VexaTask.h"
#include "service/src/WorkThread.h"
#include "tests/common/ScriptedDevice.h"
#include "tests/common/TempDir.h"
#include "tests/common/TestWait.h"
#include "utils/Singleton.h"

namespace {

using vexa::GraphPtr;
using vexa::RequestPtr;
using vexa::TaskManager;
using vexa::TaskPtr;

constexpr int kWaitMs = 10000;
constexpr int kClientLimit = 2;

struct TaskAnswer {
    unsigned long taskId = 0;  // create: the task's id; cancel: 1 when canceled
    int code = 1;
};

// What the manager told the outside, by request sequence number.
struct Record {
    std::mutex mutex;
    std::map<uint64_t, TaskAnswer> creates;
    std::map<uint64_t, TaskAnswer> cancels;
    std::map<uint64_t, int> answersPerRequest;
    std::vector<unsigned long> taskDone;
    std::vector<int> taskDoneCodes;  // beside taskDone
    // "create <id>" and "done <id>" in the order the outside saw them.
    std::vector<std::string> events;
    std::vector<unsigned long> clientsDone;
    std::vector<unsigned long> graphsDone;
    std::vector<size_t> tasksLeftAtGraphDone;
    std::map<unsigned long, std::weak_ptr<vexa::VexaTask>> tasks;
};

class TaskManagerTest : public testing::Test {
protected:
    // A client reads its task limit from the settings when it is made.
    static void setClientLimit(int limit) {
        static vexa_test::TempDir dir;
        std::string file =
            dir.write("limit" + std::to_string(limit) + ".config",
                      "{\"service_settings\": {\"client_max_task_number\": " + std::to_string(limit) + "}}");
        ASSERT_TRUE(vexa::Singleton<vexa::ServiceConfigParser>::instance()->appendConfigFile(file, true));
    }

    void TearDown() override { openGate(); }

    void start(TaskManager::Settings settings = TaskManager::Settings()) {
        manager_.reset(new TaskManager(collaborators(), settings, "TMTest"));
    }

    TaskManager::Collaborators collaborators() {
        TaskManager::Collaborators c;
        c.getClient = [this](unsigned long id) {
            if (id == kBlockingClient) {
                waitForGate();
                return std::shared_ptr<vexa::VexaClient>();
            }
            std::lock_guard<std::mutex> lock(worldMutex_);
            auto it = clients_.find(id);
            return it == clients_.end() ? nullptr : it->second;
        };
        c.getLoadedGraph = [this](unsigned long id) {
            std::lock_guard<std::mutex> lock(worldMutex_);
            auto it = graphs_.find(id);
            return it == graphs_.end() ? nullptr : it->second;
        };
        // Like the result dispatcher, a task-done message that comes before
        // its create answer is held by the task and sent right after it.
        c.answerCreate = [this](TaskPtr task, int code, RequestPtr request) {
            {
                std::lock_guard<std::mutex> lock(record_.mutex);
                uint64_t seq = request->message->req_seq_no();
                record_.creates[seq] = {task ? task->getId() : 0, code};
                ++record_.answersPerRequest[seq];
                if (task) {
                    record_.tasks[task->getId()] = task;
                    record_.events.push_back("create " + std::to_string(task->getId()));
                }
            }
            if (task == nullptr)
                return;
            if (std::shared_ptr<vexa::VexaMsgRspBase> held = task->setSendCreateResponseDone()) {
                task->resetTaskDoneResponse();
                finishTask(task, held->task_done().task_status());
            }
        };
        c.answerCancel = [this](bool canceled, int code, RequestPtr request) {
            std::lock_guard<std::mutex> lock(record_.mutex);
            uint64_t seq = request->message->req_seq_no();
            record_.cancels[seq] = {canceled ? 1ul : 0ul, code};
            ++record_.answersPerRequest[seq];
        };
        // Like the result dispatcher: one task-done per task, none for a task
        // whose client went away.
        c.sendTaskDone = [this](TaskPtr task, int code) {
            const bool silent = task->isCanceled() && !task->isFailed();
            if (!task->claimTaskDone() || silent) {
                manager_->enqueueDestroyTask(task);
                return;
            }
            auto message = std::make_shared<vexa::VexaMsgRspBase>();
            message->mutable_task_done()->set_task_status(code);
            if (!task->setTaskDoneResponse(message))
                finishTask(task, code);
        };
        c.clientTasksDone = [this](unsigned long id) {
            std::lock_guard<std::mutex> lock(record_.mutex);
            record_.clientsDone.push_back(id);
        };
        c.graphTasksDone = [this](GraphPtr graph) {
            if (graph->getId() == kBlockingGraph)
                waitForGate();
            size_t left = manager_->getTaskNumber();
            std::lock_guard<std::mutex> lock(record_.mutex);
            record_.graphsDone.push_back(graph->getId());
            record_.tasksLeftAtGraphDone.push_back(left);
        };
        return c;
    }

    void finishTask(const TaskPtr& task, int code) {
        {
            std::lock_guard<std::mutex> lock(record_.mutex);
            record_.taskDone.push_back(task->getId());
            record_.taskDoneCodes.push_back(code);
            record_.events.push_back("done " + std::to_string(task->getId()));
        }
        manager_->enqueueDestroyTask(task);
    }

    void addClient(unsigned long id, int taskLimit = 0) {
        setClientLimit(taskLimit);
        auto client = std::make_shared<vexa::VexaClient>(id, "c" + std::to_string(id), 2, 0, -1);
        setClientLimit(0);
        std::lock_guard<std::mutex> lock(worldMutex_);
        clients_[id] = client;
    }
    // A loaded graph claimed by `owner`, which the scripted device accepts.
    GraphPtr addGraph(unsigned long id, unsigned long owner) {
        GraphPtr graph = vexa_test::makeTestGraph(id, "g" + std::to_string(id));
        graph->removeUser(0);
        graph->appendName(owner, "g" + std::to_string(id));
        std::lock_guard<std::mutex> lock(worldMutex_);
        graphs_[id] = graph;
        return graph;
    }

    static RequestPtr request(unsigned long clientId, uint64_t seq) {
        auto message = std::make_unique<vexa::VexaMsgReqBase>();
        message->mutable_base()->set_client_id(clientId);
        message->set_req_seq_no(seq);
        message->set_need_response(true);
        auto r = std::make_unique<vexa::ServiceRequest>(std::move(message), 7);
        r->clientId = clientId;
        return r;
    }

    uint64_t sendCreate(unsigned long clientId, unsigned long graphId) {
        uint64_t seq = nextSeq_++;
        manager_->enqueueCreateTask(graphId, vexa::VexaTaskParam::create({}, {}, {}), request(clientId, seq));
        return seq;
    }
    TaskAnswer waitCreate(uint64_t seq) {
        TaskAnswer answer;
        EXPECT_TRUE(vexa_test::eventually(
            [&] {
                std::lock_guard<std::mutex> lock(record_.mutex);
                auto it = record_.creates.find(seq);
                if (it != record_.creates.end())
                    answer = it->second;
                return it != record_.creates.end();
            },
            kWaitMs))
            << "no create answer for " << seq;
        return answer;
    }
    TaskAnswer create(unsigned long clientId, unsigned long graphId) {
        return waitCreate(sendCreate(clientId, graphId));
    }

    uint64_t sendCancel(unsigned long clientId, unsigned long taskId) {
        uint64_t seq = nextSeq_++;
        RequestPtr r = request(clientId, seq);
        r->message->mutable_cancel_task()->set_task_id(taskId);
        manager_->enqueueCancelTask(taskId, std::move(r));
        return seq;
    }
    TaskAnswer cancel(unsigned long clientId, unsigned long taskId) { return waitCancel(sendCancel(clientId, taskId)); }
    TaskAnswer waitCancel(uint64_t seq) {
        TaskAnswer answer;
        EXPECT_TRUE(vexa_test::eventually(
            [&] {
                std::lock_guard<std::mutex> lock(record_.mutex);
                auto it = record_.cancels.find(seq);
                if (it != record_.cancels.end())
                    answer = it->second;
                return it != record_.cancels.end();
            },
            kWaitMs));
        return answer;
    }

    TaskPtr task(unsigned long id) {
        std::lock_guard<std::mutex> lock(record_.mutex);
        return record_.tasks[id].lock();
    }
    void destroy(unsigned long id) {
        TaskPtr t = task(id);
        ASSERT_NE(nullptr, t);
        manager_->enqueueDestroyTask(t);
        idle();
    }
    void idle() { ASSERT_TRUE(manager_->waitForIdle(kWaitMs)); }

    // A work thread on a scripted device that runs every task of `graphs`;
    // the test drops it before the manager goes.
    std::shared_ptr<vexa::WorkThread> runDevice(const std::vector<GraphPtr>& graphs,
                                                std::shared_ptr<vexa_test::DeviceScript>* script = nullptr) {
        auto device = std::make_shared<vexa_test::ScriptedDevice>("Fake0");
        device->script()->setLatencyMs(vexa_test::DeviceOp::GetResult, 1);
        if (script != nullptr)
            *script = device->script();
        auto workThread = vexa::WorkThread::create("Fake0", device, 4, manager_.get());
        for (const GraphPtr& g : graphs)
            EXPECT_EQ(0, workThread->enqueueLoadGraph(g, 0).get());
        return workThread;
    }

    // Tasks of client 1 on `graph` with the device's results held back: four
    // on the device, one waiting for room at the worker, one queued behind it
    // and the rest in the scheduler's queue.
    static constexpr size_t kHeldBackTasks = 8;
    struct HeldBack {
        std::shared_ptr<vexa::WorkThread> workThread;
        std::shared_ptr<vexa_test::DeviceScript> script;
        vexa::TaskSchedulerFCFS* scheduler = nullptr;
        std::vector<unsigned long> ids;
    };
    void holdBackTasks(const GraphPtr& graph, HeldBack* held) {
        held->workThread = runDevice({graph}, &held->script);
        held->script->hold(vexa_test::DeviceOp::GetResult);
        held->scheduler = dynamic_cast<vexa::TaskSchedulerFCFS*>(manager_->getScheduler());
        ASSERT_NE(nullptr, held->scheduler);
        for (size_t i = 0; i < kHeldBackTasks; ++i) {
            TaskAnswer a = create(1, graph->getId());
            ASSERT_EQ(0, a.code);
            held->ids.push_back(a.taskId);
        }
        ASSERT_TRUE(vexa_test::eventually([&] { return held->scheduler->getWaitingCount() == 2; }, kWaitMs));
    }

    template <class T>
    T read(const T& field) {
        std::lock_guard<std::mutex> lock(record_.mutex);
        return field;
    }

    // A create from this client holds the manager's worker until openGate(),
    // the departure of this graph the destroy pool's.
    static constexpr unsigned long kBlockingClient = 77;
    static constexpr unsigned long kBlockingGraph = 77;
    void waitForGate() {
        std::unique_lock<std::mutex> lock(gateMutex_);
        ++gateWaiters_;
        gateChanged_.wait(lock, [this] { return gateOpen_; });
    }
    int gateWaiters() {
        std::lock_guard<std::mutex> lock(gateMutex_);
        return gateWaiters_;
    }
    void openGate() {
        {
            std::lock_guard<std::mutex> lock(gateMutex_);
            gateOpen_ = true;
        }
        gateChanged_.notify_all();
    }
    void closeGate() {
        std::lock_guard<std::mutex> lock(gateMutex_);
        gateOpen_ = false;
    }

    Record record_;
    std::mutex gateMutex_;
    std::condition_variable gateChanged_;
    bool gateOpen_ = false;
    int gateWaiters_ = 0;
    std::mutex worldMutex_;
    std::map<unsigned long, std::shared_ptr<vexa::VexaClient>> clients_;
    std::map<unsigned long, GraphPtr> graphs_;
    uint64_t nextSeq_ = 1;
    std::unique_ptr<TaskManager> manager_;  // last: stopped before the rest goes
};

TEST_F(TaskManagerTest, CreateChecksRunInOrderAndRefusalsUseNoId) {
    start();
    addClient(1);
    addClient(2);
    addClient(3, 1);
    addGraph(10, 1);
    addGraph(20, 2);
    addGraph(30, 3);
    ASSERT_EQ(1u, create(3, 30).taskId);
    const struct {
        const char* what;
        unsigned long client;
        unsigned long graph;
        int code;
    } cases[] = {
        {"unknown client", 99, 10, -109},
        {"client at its limit naming an unknown graph", 3, 999, -124},
        {"client at its limit", 3, 30, -124},
        {"unknown graph", 1, 999, -111},
        {"graph the client holds no claim on", 1, 20, -111},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TaskAnswer answer = create(c.client, c.graph);
        EXPECT_EQ(c.code, answer.code);
        EXPECT_EQ(0u, answer.taskId);
    }
    TaskAnswer next = create(1, 10);
    EXPECT_EQ(0, next.code);
    EXPECT_EQ(2u, next.taskId);
}

TEST_F(TaskManagerTest, ClientLimitCountsLiveTasks) {
    start();
    addClient(1, kClientLimit);
    addGraph(10, 1);
    TaskAnswer a = create(1, 10);
    TaskAnswer b = create(1, 10);
    ASSERT_EQ(0, a.code);
    ASSERT_EQ(0, b.code);
    EXPECT_EQ(-124, create(1, 10).code);
    EXPECT_EQ(2u, manager_->getTaskNumber());
    // Canceled while waiting: the queue lets go of it and it is destroyed.
    ASSERT_EQ(1u, cancel(1, a.taskId).taskId);
    ASSERT_TRUE(vexa_test::eventually([&] { return clients_[1]->allowInferTask(); }, kWaitMs));
    TaskAnswer c = create(1, 10);
    EXPECT_EQ(0, c.code);
    EXPECT_EQ(b.taskId + 1, c.taskId);
}

TEST_F(TaskManagerTest, CancelAnswers) {
    start();
    addClient(1);
    addClient(2);
    addGraph(10, 1);
    TaskAnswer waiting = create(1, 10);
    ASSERT_EQ(0, waiting.code);
    TaskAnswer other = create(1, 10);
    ASSERT_EQ(0, other.code);
    const struct {
        const char* what;
        unsigned long client;
        unsigned long taskId;
        bool canceled;
        int code;
    } cases[] = {
        {"another client's task", 2, other.taskId, false, -131},
        {"an id never issued", 1, 999, false, -114},
        {"a waiting task", 1, waiting.taskId, true, 0},
        {"the same task again", 1, waiting.taskId, false, -114},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TaskAnswer answer = cancel(c.client, c.taskId);
        EXPECT_EQ(c.canceled ? 1u : 0u, answer.taskId);
        EXPECT_EQ(c.code, answer.code);
        idle();
    }
    EXPECT_EQ(1u, manager_->getTaskNumber());
    EXPECT_TRUE(read(record_.taskDone).empty());
}

TEST_F(TaskManagerTest, ATaskReportedCanceledIsGoneForTheNextCancel) {
    start();
    addClient(1);
    addGraph(10, 1);
    // The blocking graph departs while its one task is on the device; that
    // task's end then holds the destroy pool in the departure notice.
    GraphPtr blocking = addGraph(kBlockingGraph, 1);
    std::shared_ptr<vexa_test::DeviceScript> script;
    auto workThread = runDevice({blocking}, &script);
    script->hold(vexa_test::DeviceOp::GetResult);
    EXPECT_EQ(0, create(1, kBlockingGraph).code);
    EXPECT_TRUE(vexa_test::eventually([&] { return script->held(vexa_test::DeviceOp::GetResult) == 1; }, kWaitMs));
    manager_->enqueueNotifyGraphInDestroy(blocking);
    idle();
    script->release(vexa_test::DeviceOp::GetResult);
    ASSERT_TRUE(vexa_test::eventually([&] { return gateWaiters() == 1; }, kWaitMs));

    TaskAnswer waiting = create(1, 10);
    ASSERT_EQ(0, waiting.code);
    TaskAnswer removed = cancel(1, waiting.taskId);
    EXPECT_EQ(1u, removed.taskId);
    TaskAnswer again = cancel(1, waiting.taskId);
    EXPECT_EQ(0u, again.taskId);
    EXPECT_EQ(-114, again.code);
    openGate();
    idle();
    EXPECT_EQ(0u, manager_->getTaskNumber());
    workThread.reset();
}

// A graph going away marks its tasks before the scheduler drops its queue; a
// cancel that takes such a task off the queue meanwhile races the task-done
// its removal owes. Whichever comes first is the task's one answer: the cancel
// says canceled only when no task-done was sent, and none is sent after it.
TEST_F(TaskManagerTest, ACancelRacingTheGraphsDepartureGivesEachTaskOneAnswer) {
    start();
    addClient(1);
    addGraph(10, 1);
    constexpr int kTasks = 8;
    std::vector<unsigned long> ids;
    for (int i = 0; i < kTasks; ++i) {
        TaskAnswer a = create(1, 10);
        ASSERT_EQ(0, a.code);
        ids.push_back(a.taskId);
    }
    idle();
    std::map<unsigned long, TaskAnswer> cancels;
    for (unsigned long id : ids) {
        TaskPtr t = task(id);
        ASSERT_NE(nullptr, t);
        t->failWith(-111);  // what the graph's departure does first
        t.reset();
        cancels[id] = cancel(1, id);
        idle();
    }
    EXPECT_EQ(0u, manager_->getTaskNumber());
    std::vector<unsigned long> done = read(record_.taskDone);
    std::vector<int> codes = read(record_.taskDoneCodes);
    for (unsigned long id : ids) {
        SCOPED_TRACE("task " + std::to_string(id));
        EXPECT_EQ(0, cancels[id].code);
        const auto dones = std::count(done.begin(), done.end(), id);
        EXPECT_EQ(1, dones + static_cast<long>(cancels[id].taskId)) << dones << " task-done(s)";
    }
    for (int code : codes) {
        EXPECT_EQ(-111, code);
    }
}

TEST_F(TaskManagerTest, ASecondCancelWhileTheFirstWaitsIsAnsweredAtOnce) {
    start();
    addClient(1);
    addGraph(10, 1);
    auto* scheduler = dynamic_cast<vexa::TaskSchedulerFCFS*>(manager_->getScheduler());
    ASSERT_NE(nullptr, scheduler);
    // Both cancels wait behind a held create; once it goes, the scheduler's
    // removal may reach the destroy pool before the second is served (then
    // the task is gone, -114), so the case is tried until the second finds
    // it waiting.
    bool secondFoundTheFirstWaiting = false;
    for (int attempt = 0; attempt < 20 && !secondFoundTheFirstWaiting; ++attempt) {
        closeGate();
        TaskAnswer waiting = create(1, 10);
        ASSERT_EQ(0, waiting.code);
        // The create answer may go out while the task is being queued; a
        // cancel before that finds nothing to remove.
        ASSERT_TRUE(vexa_test::eventually([&] { return scheduler->getWaitingCount() == 1; }, kWaitMs));
        uint64_t held = sendCreate(kBlockingClient, 10);
        uint64_t first = sendCancel(1, waiting.taskId);
        uint64_t second = sendCancel(1, waiting.taskId);
        openGate();
        EXPECT_EQ(-109, waitCreate(held).code);
        TaskAnswer again = waitCancel(second);
        TaskAnswer removed = waitCancel(first);
        EXPECT_EQ(1u, removed.taskId);
        EXPECT_EQ(0, removed.code);
        if (again.code != -114) {
            EXPECT_EQ(0u, again.taskId);
            EXPECT_EQ(0, again.code);
            secondFoundTheFirstWaiting = true;
        }
    }
    EXPECT_TRUE(secondFoundTheFirstWaiting);
    idle();
    EXPECT_EQ(0u, manager_->getTaskNumber());
}

TEST_F(TaskManagerTest, ClientDepartureIsReportedOnceWhenItsLastTaskIsGone) {
    start();
    addClient(1);
    addClient(2);
    GraphPtr graph = addGraph(10, 1);
    manager_->enqueueNotifyClientInDestroy(2);
    idle();
    EXPECT_EQ(std::vector<unsigned long>{2}, read(record_.clientsDone));

    HeldBack held;
    ASSERT_NO_FATAL_FAILURE(holdBackTasks(graph, &held));
    vexa::TaskSchedulerFCFS* scheduler = held.scheduler;
    TaskPtr running = task(held.ids[0]);
    ASSERT_NE(nullptr, running);
    const std::string clientQueue = "TaskQueue for client(id:1)";
    EXPECT_NE(std::string::npos, scheduler->snapShot("t").find(clientQueue));

    manager_->enqueueNotifyClientInDestroy(1);
    manager_->enqueueNotifyClientInDestroy(1);
    idle();
    // The waiting ones go at once, without a device asking for their graph.
    EXPECT_EQ(0u, scheduler->getWaitingCount());
    EXPECT_EQ(kHeldBackTasks - 2, manager_->getTaskNumber());
    EXPECT_TRUE(running->isCanceled());
    EXPECT_EQ(std::vector<unsigned long>{2}, read(record_.clientsDone));

    held.script->release(vexa_test::DeviceOp::GetResult);
    ASSERT_TRUE(vexa_test::eventually([&] { return manager_->getTaskNumber() == 0; }, kWaitMs));
    manager_->enqueueDestroyTask(running);  // a second destroy is ignored
    idle();
    EXPECT_EQ((std::vector<unsigned long>{2, 1}), read(record_.clientsDone));
    // Nothing is kept for a client that has gone.
    EXPECT_EQ(std::string::npos, scheduler->snapShot("t").find(clientQueue)) << scheduler->snapShot("t");
    held.workThread.reset();
}

TEST_F(TaskManagerTest, GraphDepartureIsReportedOnceAfterTheSchedulerAndTheLastTask) {
    start();
    addClient(1);
    addGraph(10, 1);
    GraphPtr idleGraph = addGraph(20, 1);
    manager_->enqueueNotifyGraphInDestroy(idleGraph);
    idle();
    EXPECT_EQ(std::vector<unsigned long>{20}, read(record_.graphsDone));

    GraphPtr busy = graphs_[10];
    TaskAnswer a = create(1, 10);
    TaskAnswer b = create(1, 10);
    ASSERT_EQ(0, b.code);
    // The second notice comes while the first still counts down.
    sendCreate(kBlockingClient, 10);
    manager_->enqueueNotifyGraphInDestroy(busy);
    manager_->enqueueNotifyGraphInDestroy(busy);
    openGate();
    idle();
    // Waiting tasks go with their graph's queue; any left is destroyed here.
    for (unsigned long id : {a.taskId, b.taskId}) {
        if (TaskPtr t = task(id)) {
            EXPECT_TRUE(t->isCanceled());
            manager_->enqueueDestroyTask(t);
        }
    }
    idle();
    EXPECT_EQ((std::vector<unsigned long>{20, 10}), read(record_.graphsDone));
    EXPECT_EQ((std::vector<size_t>{0, 0}), read(record_.tasksLeftAtGraphDone));
    EXPECT_EQ(0u, manager_->getTaskNumber());
}

TEST_F(TaskManagerTest, ReturnedTasks) {
    start();
    addClient(1);
    addGraph(10, 1);
    TaskAnswer gone = create(1, 10);
    TaskPtr kept = task(gone.taskId);
    destroy(gone.taskId);
    manager_->enqueueReturnTask(kept);
    idle();
    EXPECT_EQ(0u, manager_->getTaskNumber());

    TaskAnswer canceled = create(1, 10);
    ASSERT_EQ(0, canceled.code);
    task(canceled.taskId)->cancel();
    manager_->enqueueReturnTask(task(canceled.taskId));
    idle();
    EXPECT_EQ(0u, manager_->getTaskNumber());
    EXPECT_TRUE(read(record_.clientsDone).empty());
}

TEST_F(TaskManagerTest, DroppedClaimTakesThatClientsWaitingTasksOnThatGraphOnly) {
    start();
    addClient(1, kClientLimit);
    addClient(2);
    GraphPtr shared = addGraph(10, 1);
    shared->appendName(2, "g10");
    addGraph(20, 1);
    TaskAnswer dropped = create(1, 10);
    TaskAnswer kept = create(1, 20);
    TaskAnswer others = create(2, 10);
    ASSERT_EQ(0, others.code);
    ASSERT_EQ(-124, create(1, 10).code);
    manager_->enqueueCancelClientTasksOnGraph(1, 10);
    idle();
    // Taken out of the queue at once: the client's limit has room again.
    EXPECT_EQ(nullptr, task(dropped.taskId));
    EXPECT_FALSE(task(kept.taskId)->isCanceled());
    EXPECT_FALSE(task(others.taskId)->isCanceled());
    EXPECT_EQ(0, create(1, 20).code);
    EXPECT_TRUE(read(record_.clientsDone).empty());
}

// The graph goes away for its client while tasks of it run, wait at the
// device and wait in the scheduler: each still gets exactly one task-done,
// those that did not run with a failure.
struct GraphGoneCase {
    const char* name;
    bool wholeGraph;  // else only the client's claim goes
};

class TaskManagerGraphGoneTest : public TaskManagerTest, public testing::WithParamInterface<GraphGoneCase> {};

TEST_P(TaskManagerGraphGoneTest, EveryTaskOfTheGoneGraphGetsOneTaskDone) {
    start();
    addClient(1);
    GraphPtr graph = addGraph(10, 1);
    HeldBack held;
    ASSERT_NO_FATAL_FAILURE(holdBackTasks(graph, &held));

    if (GetParam().wholeGraph) {
        manager_->enqueueNotifyGraphInDestroy(graph);
    } else {
        manager_->enqueueCancelClientTasksOnGraph(1, 10);
    }
    idle();
    EXPECT_EQ(0u, held.scheduler->getWaitingCount());
    held.script->release(vexa_test::DeviceOp::GetResult);
    ASSERT_TRUE(vexa_test::eventually([&] { return manager_->getTaskNumber() == 0; }, kWaitMs));
    idle();

    std::vector<unsigned long> done = read(record_.taskDone);
    std::vector<int> codes = read(record_.taskDoneCodes);
    size_t failed = 0;
    for (unsigned long id : held.ids) {
        EXPECT_EQ(1, std::count(done.begin(), done.end(), id)) << "task " << id;
    }
    for (int code : codes) {
        EXPECT_TRUE(code == 0 || code == -111) << code;
        failed += code == -111 ? 1 : 0;
    }
    // At least the two that waited in the scheduler never ran.
    EXPECT_GE(failed, 2u);
    EXPECT_EQ(std::vector<unsigned long>{}, read(record_.clientsDone));
    if (GetParam().wholeGraph) {
        EXPECT_EQ(std::vector<unsigned long>{10}, read(record_.graphsDone));
    }
    held.workThread.reset();
}

INSTANTIATE_TEST_SUITE_P(Departures, TaskManagerGraphGoneTest,
                         testing::Values(GraphGoneCase{"GraphDestroyed", true},
                                         GraphGoneCase{"ClientsClaimDropped", false}),
                         [](const testing::TestParamInfo<GraphGoneCase>& info) { return info.param.name; });

TEST_F(TaskManagerTest, WithADeviceEveryTaskIsAnsweredAndDoneOnce) {
    start();
    addClient(1);
    GraphPtr graph = addGraph(10, 1);
    auto workThread = runDevice({graph});
    constexpr int kTasks = 50;
    std::vector<uint64_t> seqs;
    for (int i = 0; i < kTasks; ++i)
        seqs.push_back(sendCreate(1, 10));
    for (uint64_t seq : seqs)
        EXPECT_EQ(0, waitCreate(seq).code);
    ASSERT_TRUE(vexa_test::eventually([&] { return read(record_.taskDone).size() >= kTasks; }, kWaitMs));
    idle();
    EXPECT_TRUE(vexa_test::eventually([&] { return manager_->getTaskNumber() == 0; }, kWaitMs));
    std::vector<std::string> events = read(record_.events);
    ASSERT_EQ(static_cast<size_t>(2 * kTasks), events.size());
    // Once each; their order on the socket is the result dispatcher's to keep.
    for (unsigned long id = 1; id <= kTasks; ++id) {
        EXPECT_EQ(1, std::count(events.begin(), events.end(), "create " + std::to_string(id))) << "task " << id;
        EXPECT_EQ(1, std::count(events.begin(), events.end(), "done " + std::to_string(id))) << "task " << id;
    }
    workThread.reset();
}

TEST_F(TaskManagerTest, StopDeletesTheSchedulerWithItsWaitingTasksAndDropsLaterRequests) {
    start();
    addClient(1);
    addGraph(10, 1);
    ASSERT_EQ(0, create(1, 10).code);
    ASSERT_EQ(0, create(1, 10).code);
    manager_->stop();
    EXPECT_EQ(nullptr, manager_->getScheduler());
    EXPECT_EQ(0u, manager_->getTaskNumber());
    uint64_t late = sendCreate(1, 10);
    sendCancel(1, 1);
    idle();
    std::lock_guard<std::mutex> lock(record_.mutex);
    EXPECT_EQ(0u, record_.creates.count(late));
    EXPECT_TRUE(record_.cancels.empty());
}

// The device side calls in on threads of its own, as do the scheduler's
// workers when a work thread they let go of says it leaves: a stop in the
// middle of such calls deletes the scheduler only once they have returned,
// and the calls after it do nothing.
TEST_F(TaskManagerTest, DeviceSideCallsDuringAStopReachTheSchedulerWhileItLivesOrNothing) {
    for (int round = 0; round < 20; ++round) {
        start();
        std::atomic<bool> stopped{false};
        std::atomic<int> callsAfterStop{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < 4; ++i) {
            callers.emplace_back([&] {
                while (callsAfterStop.load() < 100) {
                    manager_->enqueueFailGroupTasks("gone-group", vexa::VEXA_ERROR_DEVICE_ERROR);
                    manager_->enqueueDescheduleWorker(vexa::WorkThreadRef(), nullptr);
                    if (stopped.load())
                        ++callsAfterStop;
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
        manager_->stop();
        stopped = true;
        for (std::thread& caller : callers)
            caller.join();
        EXPECT_EQ(nullptr, manager_->getScheduler());
        manager_.reset();
    }
}

TEST_F(TaskManagerTest, SmallBoundsWithManyTasksAndCancelsLeaveNothing) {
    TaskManager::Settings settings;
    settings.mainPoolBound = 4;
    settings.destroyPoolBound = 2;
    settings.schedulerSettings.taskPoolBound = 2;
    settings.schedulerSettings.workerPoolBound = 2;
    settings.schedulerSettings.maxWaitingTasks = 16;
    start(settings);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 150;
    std::vector<GraphPtr> graphs;
    for (unsigned long i = 1; i <= kThreads; ++i) {
        addClient(i);
        graphs.push_back(addGraph(100 + i, i));
    }
    auto workThread = runDevice(graphs);
    // Each thread its own client; cancels name ids of any client, or none.
    std::vector<std::thread> threads;
    std::atomic<uint64_t> seq{1000};
    for (unsigned long c = 1; c <= kThreads; ++c) {
        threads.emplace_back([&, c] {
            for (int i = 0; i < kPerThread; ++i) {
                uint64_t s = seq.fetch_add(1);
                manager_->enqueueCreateTask(100 + c, vexa::VexaTaskParam::create({}, {}, {}), request(c, s));
                unsigned long guess = static_cast<unsigned long>(i % 7) * kThreads + c;
                RequestPtr r = request(c, seq.fetch_add(1));
                manager_->enqueueCancelTask(guess, std::move(r));
            }
        });
    }
    for (auto& t : threads)
        t.join();
    for (const GraphPtr& g : graphs)
        manager_->enqueueNotifyGraphInDestroy(g);
    ASSERT_TRUE(vexa_test::eventually([&] { return read(record_.graphsDone).size() == graphs.size(); }, 30000));
    idle();
    EXPECT_EQ(0u, manager_->getTaskNumber());
    std::map<uint64_t, int> answers = read(record_.answersPerRequest);
    EXPECT_EQ(static_cast<size_t>(2 * kThreads * kPerThread), answers.size());
    for (const auto& a : answers)
        EXPECT_EQ(1, a.second) << "request " << a.first;
    workThread.reset();
}

}  // namespace

namespace {

struct TurnCase {
    const char* scheduler;
    // Task ids in the order they finish: ids 1-4 come from client 1, then
    // 5-7 from client 2, while the device holds the first.
    std::vector<unsigned long> doneOrder;
};

class TaskManagerTurnTest : public TaskManagerTest, public testing::WithParamInterface<TurnCase> {};

// One device taking one task at a time: the first two tasks go to it
// straight away, the rest wait and are served in the scheduler's order.
TEST_P(TaskManagerTurnTest, OneDeviceServesWaitingTasksInTheSchedulersOrder) {
    TaskManager::Settings settings;
    settings.scheduler = GetParam().scheduler;
    start(settings);
    addClient(1);
    addClient(2);
    GraphPtr graph = addGraph(10, 1);
    graph->appendName(2, "g10");
    auto device = std::make_shared<vexa_test::ScriptedDevice>("Fake0");
    device->script()->hold(vexa_test::DeviceOp::LoadTensor);
    auto workThread = vexa::WorkThread::create("Fake0", device, 1, manager_.get());
    ASSERT_EQ(0, workThread->enqueueLoadGraph(graph, 0).get());
    auto* scheduler = dynamic_cast<vexa::TaskSchedulerFCFS*>(manager_->getScheduler());
    ASSERT_NE(nullptr, scheduler);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(0, create(1, 10).code);
    // Client 2 shows up only once the device has taken its two: which tasks
    // wait, and so the turn, must not depend on how fast the device asks.
    ASSERT_TRUE(vexa_test::eventually(
        [&] {
            return scheduler->getWaitingCount() == 2 && device->script()->held(vexa_test::DeviceOp::LoadTensor) == 1;
        },
        kWaitMs));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, create(2, 10).code);
    ASSERT_TRUE(vexa_test::eventually(
        [&] {
            return scheduler->getWaitingCount() == 5 && device->script()->held(vexa_test::DeviceOp::LoadTensor) == 1;
        },
        kWaitMs));
    device->script()->release(vexa_test::DeviceOp::LoadTensor);
    ASSERT_TRUE(vexa_test::eventually([&] { return read(record_.taskDone).size() == 7; }, kWaitMs));
    EXPECT_EQ(GetParam().doneOrder, read(record_.taskDone));
    workThread.reset();
}

INSTANTIATE_TEST_SUITE_P(Schedulers, TaskManagerTurnTest,
                         testing::Values(TurnCase{"polling", {1, 2, 3, 5, 4, 6, 7}},
                                         TurnCase{"fcfs", {1, 2, 3, 4, 5, 6, 7}}),
                         [](const testing::TestParamInfo<TurnCase>& info) {
                             return std::string(info.param.scheduler);
                         });

struct RetryCase {
    const char* name;
    std::vector<int> loadStatuses;    // of the device's input loads, in order
    std::vector<int> resultStatuses;  // of its result reads, in order
    int doneCode;
    int attempts;  // input loads made
};

class TaskManagerRetryTest : public TaskManagerTest, public testing::WithParamInterface<RetryCase> {};

// Failed attempts go back through the manager and the scheduler; the task
// ends once, with 0 or with the status of its fourth failed attempt.
TEST_P(TaskManagerRetryTest, FailedAttemptsAreRetriedAndTheTaskEndsOnce) {
    const RetryCase& c = GetParam();
    start();
    addClient(1);
    GraphPtr graph = addGraph(10, 1);
    auto device = std::make_shared<vexa_test::ScriptedDevice>("Fake0");
    for (int status : c.loadStatuses)
        device->script()->push(vexa_test::DeviceOp::LoadTensor, {status});
    for (int status : c.resultStatuses)
        device->script()->push(vexa_test::DeviceOp::GetResult, {status});
    auto workThread = vexa::WorkThread::create("Fake0", device, 4, manager_.get());
    ASSERT_EQ(0, workThread->enqueueLoadGraph(graph, 0).get());
    ASSERT_EQ(0, create(1, 10).code);
    ASSERT_TRUE(vexa_test::eventually([&] { return manager_->getTaskNumber() == 0; }, kWaitMs));
    idle();
    EXPECT_EQ(std::vector<unsigned long>{1}, read(record_.taskDone));
    EXPECT_EQ(std::vector<int>{c.doneCode}, read(record_.taskDoneCodes));
    EXPECT_EQ(c.attempts, device->script()->calls(vexa_test::DeviceOp::LoadTensor));
    workThread.reset();
}

// -100 to -103 are the device library's own statuses, not the service's: the
// client is answered -126 (device error) for them.
INSTANTIATE_TEST_SUITE_P(Failures, TaskManagerRetryTest,
                         testing::Values(RetryCase{"NoFailure", {}, {}, 0, 1},
                                         RetryCase{"OneFailedLoad", {-100}, {}, 0, 2},
                                         RetryCase{"ThreeFailedLoads", {-100, -100, -100}, {}, 0, 4},
                                         RetryCase{"FourFailedLoads", {-100, -100, -100, -101}, {}, -126, 4},
                                         RetryCase{"FourFailedResults", {}, {-102, -102, -102, -103}, -126, 4},
                                         RetryCase{"MixedFailures", {-100, 0, -100, -104}, {-102}, -104, 4},
                                         RetryCase{"MixedThenSuccess", {-100, 0}, {-102}, 0, 3}),
                         [](const testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

}  // namespace
