// Task schedulers: admission, placing by runtime priority, worker requests,
// cancels, returned tasks, graph removal, snapshot and factory, driven
// through real work threads where a device is involved.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "service/src/SlaveWorker.h"
#include "service/src/TaskScheduler.h"
#include "service/src/VexaClient.h"
#include "service/src/VexaGraph.h"
#include "service/src/VexaTask.h"
#include "service/src/WorkThread.h"
#include "tests/common/AllocationCounter.h"
#include "tests/common/ScriptedDevice.h"
#include "tests/common/TestWait.h"
#include "utils/Log.h"

namespace vexa {
namespace {

using vexa_test::eventually;

// Bound, in milliseconds, on each wait for the scheduler to go idle; settle() fails the test when
// the scheduler is still busy after 5000 ms.
constexpr long kIdleMs = 5000;

// The task manager as the scheduler sees it: records every report and
// forwards slave workers' requests to the scheduler, as the real one does.
class RecordingTasks : public TaskManagerBase {
public:
    using Reports = std::vector<std::pair<unsigned long, bool>>;

    // Forgets the reports and clients of an earlier case.
    void clear() {
        // Reports arrive on the scheduler's pool threads, so every field is read and written only
        // under mutex_, here too.
        std::lock_guard<std::mutex> lock(mutex_);
        clients_.clear();
        scheduled_.clear();
        rescheduled_.clear();
        descheduled_.clear();
        graphsDone_.clear();
        returned_.clear();
        destroyed_.clear();
        finished_.clear();
    }
    void setScheduler(TaskSchedulerRunner* scheduler) {
        // destroyScheduler() sets this to nullptr before the runner is reset, so worker requests
        // forwarded afterwards are dropped instead of reaching a runner being torn down.
        std::lock_guard<std::mutex> lock(mutex_);
        scheduler_ = scheduler;
    }
    std::shared_ptr<VexaClient> addClient(unsigned long id) {
        // The client is built outside the lock; only the map insertion needs it. A second call
        // with the same id replaces the earlier record.
        auto client = std::make_shared<VexaClient>(id, "client" + std::to_string(id), 1, 0, -1);
        std::lock_guard<std::mutex> lock(mutex_);
        clients_[id] = client;
        return client;
    }

    // Runs `hook` on each admission report, where the real manager answers
    // the client, which may then cancel at once.
    void onAdmitted(std::function<void(const TaskPtr&)> hook) {
        // Replaces any earlier hook; an empty function turns it off, since enqueueScheduleTaskDone
        // checks it before calling.
        std::lock_guard<std::mutex> lock(mutex_);
        onAdmitted_ = std::move(hook);
    }

    void enqueueScheduleTaskDone(TaskPtr task, bool admitted) override {
        // The report is recorded before the hook runs, so a hook that cancels finds its own
        // admission already in scheduled().
        add(&scheduled_, task, admitted);
        // The hook is copied under the lock and called after the lock is released: a hook that
        // calls back into the scheduler can cause further reports through add(), which takes the
        // same non-recursive mutex.
        std::function<void(const TaskPtr&)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hook = onAdmitted_;
        }
        // Refused tasks never reach the hook, so only an admitted task can be canceled from it.
        if (admitted && hook) {
            hook(task);
        }
    }
    void enqueueRescheduleTaskDone(TaskPtr task, bool accepted) override { add(&rescheduled_, task, accepted); }
    void enqueueDescheduleTaskDone(TaskPtr task, bool removed) override { add(&descheduled_, task, removed); }
    void enqueueDescheduleGraphDone(GraphPtr graph) override { add(&graphsDone_, graph->getId()); }
    void enqueueReturnTask(TaskPtr task) override { add(&returned_, task->getId()); }
    void enqueueDestroyTask(TaskPtr task) override { add(&destroyed_, task->getId()); }
    void enqueueSendTaskDone(TaskPtr task, int) override { add(&finished_, task->getId()); }
    void enqueueScheduleWorker(WorkThreadRef workThread, GraphPtr graph) override {
        // Hands the request straight back to the scheduler; with no scheduler set, the request is
        // dropped.
        if (TaskSchedulerRunner* scheduler = current()) {
            scheduler->enqueueScheduleWorker(std::move(workThread), std::move(graph));
        }
    }
    void enqueueDescheduleWorker(WorkThreadRef workThread, GraphPtr graph) override {
        if (TaskSchedulerRunner* scheduler = current()) {
            scheduler->enqueueDescheduleWorker(std::move(workThread), std::move(graph));
        }
    }
    std::shared_ptr<VexaClient> getClient(unsigned long clientId) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Unknown ids give nullptr. CanceledOrClientlessTasksAreNotQueued uses client 99 this way
        // to build a task without a client record.
        auto it = clients_.find(clientId);
        return it == clients_.end() ? nullptr : it->second;
    }

    // Each accessor returns a copy taken under the lock, so a test can inspect reports while the
    // scheduler may still be adding to them.
    Reports scheduled() { return copy(scheduled_); }
    Reports rescheduled() { return copy(rescheduled_); }
    Reports descheduled() { return copy(descheduled_); }
    std::vector<unsigned long> graphsDone() { return copy(graphsDone_); }
    std::vector<unsigned long> returned() { return copy(returned_); }
    std::vector<unsigned long> destroyed() { return copy(destroyed_); }
    std::vector<unsigned long> finished() { return copy(finished_); }

private:
    // The pointer is read under the lock but used after it is released. This is why
    // destroyScheduler() clears it before resetting the runner.
    TaskSchedulerRunner* current() {
        std::lock_guard<std::mutex> lock(mutex_);
        return scheduler_;
    }
    void add(Reports* to, const TaskPtr& task, bool flag) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Appended in arrival order. Tests compare whole vectors, so the order of reports is part
        // of what they check.
        to->emplace_back(task->getId(), flag);
    }
    void add(std::vector<unsigned long>* to, unsigned long id) {
        std::lock_guard<std::mutex> lock(mutex_);
        to->push_back(id);
    }
    // Returning by value copies `from` while the lock is held.
    template <class T>
    T copy(const T& from) {
        std::lock_guard<std::mutex> lock(mutex_);
        return from;
    }

    std::mutex mutex_;
    TaskSchedulerRunner* scheduler_ = nullptr;
    std::map<unsigned long, std::shared_ptr<VexaClient>> clients_;
    // Pairs of task id and the flag the scheduler passed: admitted, accepted or removed.
    Reports scheduled_, rescheduled_, descheduled_;
    // Task ids, except graphsDone_, which holds graph ids.
    std::vector<unsigned long> graphsDone_, returned_, destroyed_, finished_;
    std::function<void(const TaskPtr&)> onAdmitted_;
};

// Graphs made with the same id count as the same bytes; the device tests rely on this.
GraphPtr namedGraph(unsigned long id, const std::string& name) {
    return vexa_test::makeTestGraph(id, name);
}

class TaskSchedulerTest : public testing::Test {
protected:
    void TearDown() override {
        // Work threads go first. Their unload withdraws their requests through the scheduler,
        // which must still exist to confirm the withdrawal.
        dropWorkThreads();
        destroyScheduler();
    }

    // Unloads what the ready work threads hold, through the scheduler's
    // withdrawal handshake, then lets them go.
    void dropWorkThreads() {
        for (auto& workThread : workThreads_) {
            for (const GraphPtr& graph : loaded_[workThread.get()]) {
                // get() blocks until the unload has finished on the work thread.
                EXPECT_EQ(0, workThread->enqueueUnloadGraph(graph, false).get());
            }
        }
        // Cleared so that a test that calls dropWorkThreads() itself does not unload the same
        // graphs again in TearDown.
        loaded_.clear();
        workThreads_.clear();
    }

    void makeScheduler(const std::string& kind, long limit) {
        TaskSchedulerSettings settings;
        // As AdmissionCountsOnlyQueuedTasks expects, 2 admits two tasks and refuses the third,
        // while 0 and -1 admit every task.
        settings.maxWaitingTasks = limit;
        scheduler_ =
            std::make_unique<TaskSchedulerRunner>(TaskSchedulerFactory::createScheduler(kind, &tasks_, settings));
        // Tests use both "fcfs" and "polling". The assert requires either kind to be a
        // TaskSchedulerFCFS, whose snapshot and counters the tests read.
        fcfs_ = dynamic_cast<TaskSchedulerFCFS*>(scheduler_->get());
        ASSERT_NE(nullptr, fcfs_);
        // Linked only after the runner exists, so worker requests forwarded by RecordingTasks
        // reach this scheduler.
        tasks_.setScheduler(scheduler_.get());
    }
    void destroyScheduler() {
        // Detaching first keeps forwarded requests away from the runner being reset. The reset
        // then destroys any tasks still queued, which QueuedTasksAreDestroyedWithTheScheduler
        // checks.
        tasks_.setScheduler(nullptr);
        scheduler_.reset();
        fcfs_ = nullptr;
    }

    TaskPtr makeTask(unsigned long id, unsigned long clientId, const GraphPtr& graph) {
        // nullptr when clientId was never added, which gives a task without a client.
        std::shared_ptr<VexaClient> client = tasks_.getClient(clientId);
        auto task = std::make_shared<VexaTask>(
            id, client, graph, VexaTaskParam::create(VexaBuffer(), VexaBuffer(), VexaBuffer()), nullptr);
        // No answer is sent in these tests; keep the record from warning.
        task->setSendCreateResponseDone();
        return task;
    }
    // Schedules the tasks one by one and waits for the scheduler to settle.
    void schedule(const std::vector<TaskPtr>& tasks) {
        for (const TaskPtr& task : tasks) {
            // Enqueuing only hands the task to the scheduler's threads. Admission happens later,
            // so settle() is what makes the reports visible.
            scheduler_->enqueueScheduleTask(task);
        }
        settle();
    }
    // An ASSERT in a helper stops only the helper. The calling test carries on, but the failure is
    // still recorded.
    void settle() { ASSERT_TRUE(scheduler_->waitForIdle(kIdleMs)); }

    // A ready work thread with `graph` loaded; returns once its slave worker
    // waits at the scheduler.
    std::shared_ptr<WorkThread> readyWorkThread(const std::string& device, const GraphPtr& graph, int priority) {
        auto master = std::make_shared<vexa_test::ScriptedDevice>(device);
        // Kept by device name so a test can count calls on the device after the work thread has
        // cloned it.
        scripts_[device] = master->script();
        auto workThread = WorkThread::create(device, master, 4, &tasks_);
        // Loading with `priority` makes the work thread's slave worker ask the scheduler for
        // `graph`; get() waits for the load to finish.
        EXPECT_EQ(0, workThread->enqueueLoadGraph(graph, priority).get());
        workThreads_.push_back(workThread);
        // Remembered so dropWorkThreads() can unload it through the scheduler's withdrawal
        // handshake.
        loaded_[workThread.get()].push_back(graph);
        // The request reaches the scheduler on other threads, so the snapshot is polled until the
        // entry shows up, for example "[WtA]" for device "A".
        EXPECT_TRUE(eventually([&] { return waitingWorkers(graph).find("[Wt" + device + "]") != std::string::npos; }));
        return workThread;
    }
    // A work thread without a device: every task given to it comes back
    // through enqueueReturnTask, in the order it was given.
    std::shared_ptr<WorkThread> idleWorkThread(const std::string& device) {
        // Nothing is loaded on it, so dropWorkThreads() has nothing to unload for it.
        auto workThread = WorkThread::create(device, nullptr, 4, &tasks_);
        workThreads_.push_back(workThread);
        return workThread;
    }

    // The "WaitingWorkers" line of the graph in the snapshot; "" when the
    // graph is not listed.
    std::string waitingWorkers(const GraphPtr& graph) {
        // Finds the "GraphName: [name]" header, then the first later line that starts with "
        // WaitingWorkers(". A graph absent from the snapshot gives "".
        std::vector<std::string> lines = vexa_test::splitLines(fcfs_->snapShot("t"));
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i] == "GraphName: [" + graph->getName() + "]") {
                for (size_t j = i + 1; j < lines.size(); ++j) {
                    if (lines[j].rfind("  WaitingWorkers(", 0) == 0) {
                        return lines[j];
                    }
                }
            }
        }
        return "";
    }

    RecordingTasks tasks_;
    // Per device name, the script its master and clones share.
    std::map<std::string, std::shared_ptr<vexa_test::DeviceScript>> scripts_;
    std::unique_ptr<TaskSchedulerRunner> scheduler_;
    // Points into the object scheduler_ owns, so it is valid only between makeScheduler() and
    // destroyScheduler().
    TaskSchedulerFCFS* fcfs_ = nullptr;
    std::vector<std::shared_ptr<WorkThread>> workThreads_;
    // Graphs each ready work thread holds, unloaded in dropWorkThreads(). Tests that unload a
    // graph themselves clear this map.
    std::map<WorkThread*, std::vector<GraphPtr>> loaded_;
};

TEST_F(TaskSchedulerTest, AdmissionCountsOnlyQueuedTasks) {
    struct Case {
        long limit;
        size_t tasks;
        std::vector<bool> admitted;
    };
    // A limit of 2 refuses the third task. 0 and -1 both leave admission unlimited.
    const Case cases[] = {
        {2, 3, {true, true, false}},
        {0, 4, {true, true, true, true}},
        {-1, 3, {true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        // Each case gets its own scheduler, so tasks still waiting from the previous case do not
        // count against this limit.
        makeScheduler("fcfs", c.limit);
        // Cleared after the new scheduler exists, which drops the reports and client of the
        // previous case.
        tasks_.clear();
        tasks_.addClient(1);
        GraphPtr graph = namedGraph(1, "g");
        std::vector<TaskPtr> batch;
        for (size_t i = 0; i < c.tasks; ++i) {
            batch.push_back(makeTask(i + 1, 1, graph));
        }
        schedule(batch);
        std::vector<bool> admitted;
        for (const auto& report : tasks_.scheduled()) {
            admitted.push_back(report.second);
        }
        EXPECT_EQ(c.admitted, admitted);
        // No work threads are used here, so only the scheduler needs to go before the next case.
        destroyScheduler();
    }
}

TEST_F(TaskSchedulerTest, TakenTaskMakesRoomForTheNext) {
    // A limit of 2 with three tasks: tasks 1 and 2 wait, and task 3 is refused.
    makeScheduler("fcfs", 2);
    tasks_.addClient(1);
    GraphPtr graph = namedGraph(1, "g");
    schedule({makeTask(1, 1, graph), makeTask(2, 1, graph), makeTask(3, 1, graph)});
    ASSERT_EQ(2u, fcfs_->getWaitingCount());

    std::shared_ptr<WorkThread> workThread = idleWorkThread("X");
    // The idle work thread has no device, so the task it takes comes straight back through
    // enqueueReturnTask. returned() then shows which task left the queue.
    scheduler_->enqueueScheduleWorker(workThread, graph);
    settle();
    EXPECT_EQ(std::vector<unsigned long>{1}, tasks_.returned());
    EXPECT_EQ(1u, fcfs_->getWaitingCount());

    // With one task taken, one task waits, below the limit of 2, so task 4 is admitted.
    schedule({makeTask(4, 1, graph)});
    RecordingTasks::Reports expected = {{1, true}, {2, true}, {3, false}, {4, true}};
    EXPECT_EQ(expected, tasks_.scheduled());
}

TEST_F(TaskSchedulerTest, CanceledOrClientlessTasksAreNotQueued) {
    makeScheduler("polling", 0);
    tasks_.addClient(1);
    GraphPtr graph = namedGraph(1, "g");
    TaskPtr canceled = makeTask(1, 1, graph);
    // Canceled before scheduling, so it is refused (false). It is also not among the destroyed
    // tasks checked below.
    canceled->cancel();
    TaskPtr orphan = makeTask(2, 99, graph);  // no client record
    schedule({canceled, orphan});

    // The orphan is admitted (true) but destroyed instead of queued, so neither the scheduler nor
    // the graph counts it as waiting.
    RecordingTasks::Reports expected = {{1, false}, {2, true}};
    EXPECT_EQ(expected, tasks_.scheduled());
    EXPECT_EQ(std::vector<unsigned long>{2}, tasks_.destroyed());
    EXPECT_EQ(0u, fcfs_->getWaitingCount());
    EXPECT_EQ(0, graph->getWaitingReqNum());
}

// A client may cancel as soon as its task is admitted: the task must
// already wait where the cancel looks for it.
TEST_F(TaskSchedulerTest, AnAdmittedTaskAlreadyWaitsForItsCancel) {
    makeScheduler("polling", 0);
    tasks_.addClient(1);
    GraphPtr graph = namedGraph(1, "g");
    // Filled in by the hook on the scheduler's thread while the admission report is being made.
    uint64_t waitingAtAdmission = 0;
    tasks_.onAdmitted([&](const TaskPtr& task) {
        waitingAtAdmission = fcfs_->getWaitingCount();
        // Cancels from inside the report, as a client that was just answered could.
        scheduler_->enqueueDescheduleTask(task);
    });
    schedule({makeTask(1, 1, graph)});

    // A value of 1 means the task was already queued when the report went out, so the cancel finds
    // it and removes it.
    EXPECT_EQ(1u, waitingAtAdmission);
    RecordingTasks::Reports removed = {{1, true}};
    EXPECT_EQ(removed, tasks_.descheduled());
    EXPECT_EQ(std::vector<unsigned long>{1}, tasks_.destroyed());
    EXPECT_EQ(0u, fcfs_->getWaitingCount());
    EXPECT_EQ(0, graph->getWaitingReqNum());
}

TEST_F(TaskSchedulerTest, TaskGoesToTheWaitingWorkThreadWithHighestPriority) {
    struct Case {
        int first;
        int second;
        std::string winner;
    };
    // Priorities of A and B. The higher number wins; on a tie, A, which waits first, gets the
    // task.
    const Case cases[] = {{1, 5, "B"}, {5, 1, "A"}, {3, 3, "A"}};
    // Each case uses a fresh graph id and reuses it as the task id, so finished() is compared
    // against that single id.
    unsigned long graphId = 1;
    makeScheduler("polling", 0);
    tasks_.addClient(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " vs " + std::to_string(c.second));
        GraphPtr graph = namedGraph(graphId, "g" + std::to_string(graphId));
        // A is made ready before B, which fixes the waiting order [WtA][WtB] checked next.
        readyWorkThread("A", graph, c.first);
        readyWorkThread("B", graph, c.second);
        ASSERT_EQ("  WaitingWorkers(numWaitWorkers=2): [WtA][WtB]", waitingWorkers(graph));

        schedule({makeTask(graphId, 1, graph)});
        // The task runs on a real work thread, so the test polls until the send-done report for it
        // arrives.
        ASSERT_TRUE(eventually([&] { return tasks_.finished() == std::vector<unsigned long>{graphId}; }));
        EXPECT_EQ(1, scripts_[c.winner]->calls(vexa_test::DeviceOp::LoadTensor));
        // A sum of 1 shows that only one of the two devices loaded the task's tensor.
        EXPECT_EQ(1, scripts_["A"]->calls(vexa_test::DeviceOp::LoadTensor) +
                         scripts_["B"]->calls(vexa_test::DeviceOp::LoadTensor));
        EXPECT_EQ(0u, fcfs_->getWaitingCount());
        // The work threads are unloaded before the next case. clear() also drops client 1, so the
        // client is added again.
        dropWorkThreads();
        tasks_.clear();
        tasks_.addClient(1);
        ++graphId;
    }
}

TEST_F(TaskSchedulerTest, WorkerSkipsCanceledAndGoneEntries) {
    makeScheduler("fcfs", 0);
    tasks_.addClient(1);
    GraphPtr graph = namedGraph(1, "g");
    TaskPtr canceled = makeTask(1, 1, graph);
    // Both tasks are queued first; the cancel then marks task 1 while it still waits.
    schedule({canceled, makeTask(2, 1, graph)});
    canceled->cancel();

    std::shared_ptr<WorkThread> workThread = idleWorkThread("X");
    // The request skips canceled task 1, which is destroyed, and takes task 2, which the idle work
    // thread returns.
    scheduler_->enqueueScheduleWorker(workThread, graph);
    settle();
    EXPECT_EQ(std::vector<unsigned long>{1}, tasks_.destroyed());
    EXPECT_EQ(std::vector<unsigned long>{2}, tasks_.returned());
    EXPECT_EQ(0u, fcfs_->getWaitingCount());
    EXPECT_EQ(0, graph->getWaitingReqNum());

    // A waiting work thread that went away is passed over for the next one,
    // and then for none: the task waits.
    for (unsigned long id : {3, 4}) {
        {
            // Leaving this block drops the test's only handle to `gone`, so its request stays
            // behind after the work thread is gone.
            auto gone = WorkThread::create("Gone", nullptr, 4, &tasks_);
            scheduler_->enqueueScheduleWorker(gone, graph);
            settle();
        }
        // For task 3, X waits behind the gone entry and receives the task. For task 4, only a gone
        // entry waits, so task 4 stays queued.
        if (id == 3) {
            scheduler_->enqueueScheduleWorker(workThread, graph);
            settle();
        }
        schedule({makeTask(id, 1, graph)});
    }
    // Task 2 comes from the first part and task 3 from the loop; task 4 is the one still waiting.
    EXPECT_EQ((std::vector<unsigned long>{2, 3}), tasks_.returned());
    EXPECT_EQ(1u, fcfs_->getWaitingCount());
    EXPECT_EQ("  WaitingWorkers(numWaitWorkers=0):", waitingWorkers(graph));
}

TEST_F(TaskSchedulerTest, ReturnedTaskWaitsFirst) {
    struct Case {
        std::string kind;
        std::vector<std::pair<unsigned long, unsigned long>> queued;  // (task, client)
        std::pair<unsigned long, unsigned long> returned;
        std::vector<unsigned long> order;
    };
    // With fcfs, returned task 9 comes before 1 and 2. With polling, clients alternate 1, 2, 1, 2,
    // giving 1, then client 2's returned 9 ahead of its own task 2, then 3, then 2.
    const Case cases[] = {
        {"fcfs", {{1, 1}, {2, 2}}, {9, 3}, {9, 1, 2}},
        // Clients take turns; the returned task leads its own client only.
        {"polling", {{1, 1}, {2, 2}, {3, 1}}, {9, 2}, {1, 9, 3, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // The limit is full before the returned task arrives.
        makeScheduler(c.kind, static_cast<long>(c.queued.size()));
        tasks_.clear();
        // Client 3 owns the returned task in the fcfs case, and client 2 owns it in the polling
        // case.
        for (unsigned long client : {1, 2, 3}) {
            tasks_.addClient(client);
        }
        GraphPtr graph = namedGraph(1, "g");
        std::vector<TaskPtr> batch;
        for (const auto& entry : c.queued) {
            batch.push_back(makeTask(entry.first, entry.second, graph));
        }
        schedule(batch);
        scheduler_->enqueueRescheduleTask(makeTask(c.returned.first, c.returned.second, graph));
        settle();
        EXPECT_EQ((RecordingTasks::Reports{{c.returned.first, true}}), tasks_.rescheduled());
        EXPECT_EQ(c.queued.size() + 1, fcfs_->getWaitingCount());

        std::shared_ptr<WorkThread> workThread = idleWorkThread("X");
        for (size_t i = 0; i < c.order.size(); ++i) {
            // One request per expected task. Each request is answered with a task that the idle
            // work thread hands straight back, which records the order.
            scheduler_->enqueueScheduleWorker(workThread, graph);
        }
        settle();
        EXPECT_EQ(c.order, tasks_.returned());
        // The idle work thread has nothing loaded, so it is simply released before the scheduler.
        workThreads_.clear();
        destroyScheduler();
    }
}

TEST_F(TaskSchedulerTest, CancelOfAQueuedTaskUndoesItsCounts) {
    // Both kinds must undo the same three counts: the scheduler's, the graph's and the client's.
    for (const std::string kind : {"fcfs", "polling"}) {
        SCOPED_TRACE(kind);
        makeScheduler(kind, 0);
        tasks_.clear();
        std::shared_ptr<VexaClient> client = tasks_.addClient(1);
        GraphPtr graph = namedGraph(1, "g");
        TaskPtr queued = makeTask(1, 1, graph);
        TaskPtr other = makeTask(2, 1, graph);
        schedule({queued, other});
        ASSERT_EQ(2u, fcfs_->getWaitingCount());
        ASSERT_EQ(2, graph->getWaitingReqNum());
        ASSERT_EQ(2, client->getWaitingInferenceNum());

        scheduler_->enqueueDescheduleTask(queued);
        settle();
        // The second cancel finds nothing and is reported as not removed (false). The task is
        // destroyed only once.
        scheduler_->enqueueDescheduleTask(queued);
        settle();
        RecordingTasks::Reports expected = {{1, true}, {1, false}};
        EXPECT_EQ(expected, tasks_.descheduled());
        EXPECT_EQ(std::vector<unsigned long>{1}, tasks_.destroyed());
        // Each count drops from 2 to 1, leaving task 2 waiting.
        EXPECT_EQ(1u, fcfs_->getWaitingCount());
        EXPECT_EQ(1, graph->getWaitingReqNum());
        EXPECT_EQ(1, client->getWaitingInferenceNum());
        destroyScheduler();
    }
}

TEST_F(TaskSchedulerTest, WithdrawalTakesOneRequestOfThatWorkThread) {
    makeScheduler("polling", 0);
    GraphPtr graph = namedGraph(1, "g");
    std::shared_ptr<WorkThread> x = idleWorkThread("X");
    std::shared_ptr<WorkThread> y = idleWorkThread("Y");
    // X asks twice with Y in between, so one work thread holds two entries for the same graph.
    for (const auto& workThread : {x, y, x}) {
        scheduler_->enqueueScheduleWorker(workThread, graph);
    }
    settle();
    ASSERT_EQ("  WaitingWorkers(numWaitWorkers=3): [WtX][WtY][WtX]", waitingWorkers(graph));

    struct Step {
        std::shared_ptr<WorkThread> workThread;
        GraphPtr graph;
        std::string after;
    };
    // A withdrawal for another graph changes nothing. Each withdrawal for `graph` removes only the
    // earliest entry of that work thread. A withdrawal with no entry left changes nothing. Once
    // Y's entry is gone, the graph is no longer listed, which gives "".
    const Step steps[] = {
        {x, namedGraph(2, "other"), "  WaitingWorkers(numWaitWorkers=3): [WtX][WtY][WtX]"},
        {x, graph, "  WaitingWorkers(numWaitWorkers=2): [WtY][WtX]"},
        {x, graph, "  WaitingWorkers(numWaitWorkers=1): [WtY]"},
        {x, graph, "  WaitingWorkers(numWaitWorkers=1): [WtY]"},
        {y, graph, ""},
    };
    for (const Step& step : steps) {
        scheduler_->enqueueDescheduleWorker(step.workThread, step.graph);
        settle();
        EXPECT_EQ(step.after, waitingWorkers(graph));
    }
}

TEST_F(TaskSchedulerTest, WithdrawalIsConfirmedAlsoWhenNotWaiting) {
    makeScheduler("polling", 0);
    GraphPtr graph = namedGraph(1, "g");
    std::shared_ptr<WorkThread> workThread = readyWorkThread("A", graph, 1);
    // Forget its request without telling it.
    scheduler_->enqueueDescheduleGraph(graph);
    settle();
    ASSERT_EQ("", waitingWorkers(graph));

    // Its unload withdraws a request the scheduler no longer has; without a
    // confirmation the slave worker would wait out its whole bound.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, workThread->enqueueUnloadGraph(graph, false).get());
    // The graph is already unloaded, so TearDown must not unload it again.
    loaded_.clear();
    // Half of the slave worker's abort bound is the margin that separates a confirmed withdrawal
    // from one that waited the whole bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(SlaveWorker::kAbortWaitMs / 2));
}

TEST_F(TaskSchedulerTest, DroppedGraphTakesItsTasksAndWaitingWorkThreads) {
    makeScheduler("polling", 0);
    std::shared_ptr<VexaClient> client = tasks_.addClient(1);
    GraphPtr busy = namedGraph(1, "busy");
    GraphPtr idle = namedGraph(2, "idle");
    // Three tasks wait on `busy` while two work threads wait on `idle`, so one graph holds only
    // tasks and the other only workers.
    schedule({makeTask(1, 1, busy), makeTask(2, 1, busy), makeTask(3, 1, busy)});
    std::shared_ptr<WorkThread> first = idleWorkThread("X");
    std::shared_ptr<WorkThread> second = idleWorkThread("Y");
    scheduler_->enqueueScheduleWorker(first, idle);
    scheduler_->enqueueScheduleWorker(second, idle);
    settle();
    ASSERT_EQ(3u, fcfs_->getWaitingCount());
    ASSERT_EQ("  WaitingWorkers(numWaitWorkers=2): [WtX][WtY]", waitingWorkers(idle));

    scheduler_->enqueueDescheduleGraph(busy);
    scheduler_->enqueueDescheduleGraph(idle);
    // Dropping both graphs destroys busy's three tasks in order, clears each count, and reports
    // the graphs done in the order they were dropped.
    settle();
    EXPECT_EQ(0u, fcfs_->getWaitingCount());
    EXPECT_EQ(0, busy->getWaitingReqNum());
    EXPECT_EQ(0, client->getWaitingInferenceNum());
    EXPECT_EQ((std::vector<unsigned long>{1, 2, 3}), tasks_.destroyed());
    EXPECT_EQ((std::vector<unsigned long>{1, 2}), tasks_.graphsDone());

    // The forgotten work threads are not offered the next task.
    schedule({makeTask(4, 1, idle)});
    EXPECT_EQ(1u, fcfs_->getWaitingCount());
    EXPECT_TRUE(tasks_.returned().empty());
}

// A graph that lost its last device (or whose group went away) fails its
// waiting tasks and every task that reaches it later, until a work thread
// asks for it again.
TEST_F(TaskSchedulerTest, AGraphWithoutDeviceFailsItsTasksUntilAWorkThreadAsks) {
    // Two ways to cut a graph off: directly, or through the group tag it carries.
    const struct {
        const char* what;
        bool byGroup;
    } cases[] = {{"graph lost its device", false}, {"group went away", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        makeScheduler("polling", 0);
        tasks_.clear();
        std::shared_ptr<VexaClient> client = tasks_.addClient(1);
        GraphPtr graph = namedGraph(1, "g");
        // The tag that enqueueFailGroup("5", ...) matches below.
        graph->setGroupTag("5");
        GraphPtr other = namedGraph(2, "other");
        // Task 3 belongs to another graph and must keep waiting through the failure.
        schedule({makeTask(1, 1, graph), makeTask(2, 1, graph), makeTask(3, 1, other)});
        if (c.byGroup) {
            scheduler_->enqueueFailGroup("5", -134);
        } else {
            scheduler_->enqueueFailGraph(graph, -122);
        }
        settle();
        // The failure sends tasks 1 and 2 their done report instead of placing them.
        EXPECT_EQ((std::vector<unsigned long>{1, 2}), tasks_.finished());
        EXPECT_EQ(1u, fcfs_->getWaitingCount()) << "the other graph's task still waits";
        EXPECT_EQ(1, client->getWaitingInferenceNum());

        // After the failure, new task 4 and returned task 5 both fail at once too.
        schedule({makeTask(4, 1, graph)});
        scheduler_->enqueueRescheduleTask(makeTask(5, 1, graph));
        settle();
        EXPECT_EQ((std::vector<unsigned long>{1, 2, 4, 5}), tasks_.finished());

        // Served again: the next task goes to the device.
        std::shared_ptr<WorkThread> workThread = idleWorkThread("X");
        // A work thread asking for the graph ends the failing state, so task 6 goes to it and is
        // returned rather than finished.
        scheduler_->enqueueScheduleWorker(workThread, graph);
        settle();
        schedule({makeTask(6, 1, graph)});
        EXPECT_EQ(std::vector<unsigned long>{6}, tasks_.returned());
        EXPECT_EQ((std::vector<unsigned long>{1, 2, 4, 5}), tasks_.finished());
        workThreads_.clear();
        destroyScheduler();
    }
}

// A device of the graph's manager serves again before any work thread asks
// for the graph: from then on its tasks wait to be placed instead of failing.
TEST_F(TaskSchedulerTest, AGraphWhoseDeviceCameBackKeepsItsTasksWaiting) {
    makeScheduler("polling", 0);
    std::shared_ptr<VexaClient> client = tasks_.addClient(1);
    GraphPtr graph = namedGraph(1, "g");
    // The notices run on the worker pool, new tasks on the task pool: let
    // each notice land before the tasks it is about.
    scheduler_->enqueueFailGraph(graph, -122);
    // Waiting here lets the failure land before task 1 is scheduled, so task 1 fails instead of
    // waiting.
    settle();
    schedule({makeTask(1, 1, graph)});
    EXPECT_EQ(std::vector<unsigned long>{1}, tasks_.finished());

    // Restored without any work thread asking, so tasks 2 and 3 then wait instead of failing.
    scheduler_->enqueueRestoreGraph(graph);
    settle();
    schedule({makeTask(2, 1, graph)});
    scheduler_->enqueueRescheduleTask(makeTask(3, 1, graph));
    settle();
    EXPECT_EQ(std::vector<unsigned long>{1}, tasks_.finished());
    EXPECT_EQ(2u, fcfs_->getWaitingCount());

    std::shared_ptr<WorkThread> workThread = idleWorkThread("X");
    scheduler_->enqueueScheduleWorker(workThread, graph);
    settle();
    // Task 3 came back through enqueueRescheduleTask, so it is placed ahead of task 2.
    EXPECT_EQ(std::vector<unsigned long>{3}, tasks_.returned()) << "the returned task goes first";
    workThreads_.clear();
    destroyScheduler();
}

TEST_F(TaskSchedulerTest, QueuedTasksAreDestroyedWithTheScheduler) {
    makeScheduler("polling", 0);
    tasks_.addClient(1);
    tasks_.addClient(2);
    GraphPtr graph = namedGraph(1, "g");
    // Two clients and two graphs, all queued, with no work thread to take them.
    schedule({makeTask(1, 1, graph), makeTask(2, 2, graph), makeTask(3, 1, namedGraph(2, "h"))});
    destroyScheduler();
    // Every queued task is destroyed along with the scheduler and reported in this order.
    EXPECT_EQ((std::vector<unsigned long>{1, 2, 3}), tasks_.destroyed());
}

// Destroyed while its pools still hold closures: each kind runs them on
// itself, not on a base already torn down (a race the thread sanitizer sees).
TEST_F(TaskSchedulerTest, TasksStillArrivingAreDestroyedWithTheScheduler) {
    for (const char* kind : {"polling", "fcfs"}) {
        SCOPED_TRACE(kind);
        // Cleared before the scheduler is made, so the counts below hold only this kind's reports.
        tasks_.clear();
        makeScheduler(kind, 0);
        tasks_.addClient(1);
        GraphPtr graph = namedGraph(1, "g");
        constexpr unsigned long kTasks = 200;
        for (unsigned long id = 1; id <= kTasks; ++id) {
            // No settle() here: the scheduler is destroyed while many of these tasks are still in
            // its pools.
            scheduler_->enqueueScheduleTask(makeTask(id, 1, graph));
        }
        destroyScheduler();
        // Every task still gets its admission report and then its destroy report; none is lost or
        // doubled.
        EXPECT_EQ(kTasks, tasks_.scheduled().size());
        EXPECT_EQ(kTasks, tasks_.destroyed().size());
    }
}

// A sync client's work thread waits for its graph once per task: after the
// first wait, noting it as waiting again allocates nothing, and a graph
// whose waiting work thread was taken is not listed as waited for.
TEST_F(TaskSchedulerTest, WaitingAgainForAGraphAllocatesNothing) {
    // Counting relies on the test's own operator new, which a sanitizer build replaces.
    if (!vexa_test::kCounting) {
        GTEST_SKIP() << "a sanitizer brings its own operator new";
    }
    makeScheduler("polling", 0);
    tasks_.addClient(1);
    GraphPtr graph = namedGraph(4, "g");
    const WorkThreadRef workThread = idleWorkThread("X");
    ThreadPool quiet("quiet", 1, 10);
    // The pool is made idle before any counting starts.
    ASSERT_TRUE(quiet.waitForIdle(kIdleMs));
    for (unsigned long id = 1; id <= 3; ++id) {
        bool noted = false;
        const unsigned long allocations =
            vexa_test::allocationsDuring([&] { noted = fcfs_->noteWaitingWorker(workThread, graph, quiet); });
        ASSERT_TRUE(noted);
        // The first wait may allocate; only the later waits must allocate nothing.
        if (id > 1) {
            EXPECT_EQ(0u, allocations) << "wait " << id;
        }
        EXPECT_EQ("  WaitingWorkers(numWaitWorkers=1): [WtX]", waitingWorkers(graph));
        schedule({makeTask(id, 1, graph)});  // takes the waiting work thread
        // "" means the graph leaves the snapshot once its one waiting work thread is taken.
        EXPECT_EQ("", waitingWorkers(graph)) << "wait " << id;
    }
}

TEST_F(TaskSchedulerTest, SnapshotListsGraphsInIdOrder) {
    makeScheduler("fcfs", 0);
    // With no graphs, the snapshot is only its frame: title, kind, time, cost, and a rule of 71
    // dashes.
    std::vector<std::string> lines = vexa_test::splitLines(fcfs_->snapShot("Regular"));
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ("TaskSnapshot(Regular)", lines[0]);
    EXPECT_EQ("----------------------------- TS.FCFS ------------------------------", lines[1]);
    EXPECT_EQ(0u, lines[2].rfind("Time: ", 0));
    EXPECT_EQ(0u, lines[3].rfind("TaskSnapshot costs ", 0));
    EXPECT_EQ(" ms", lines[3].substr(lines[3].size() - 3));
    EXPECT_EQ(std::string(71, '-'), lines[4]);

    tasks_.addClient(1);
    // `late` is made first and gets a task first, but id 3 puts `early` ahead of id 9.
    GraphPtr late = namedGraph(9, "late");
    GraphPtr early = namedGraph(3, "early");
    schedule({makeTask(1, 1, late)});
    scheduler_->enqueueScheduleWorker(idleWorkThread("X"), early);
    settle();
    std::vector<std::string> graphLines;
    for (const std::string& line : vexa_test::splitLines(fcfs_->snapShot("Regular"))) {
        // Only graph headers and their two waiting lines are compared.
        if (line.rfind("GraphName:", 0) == 0 || line.rfind("  Waiting", 0) == 0) {
            graphLines.push_back(line);
        }
    }
    const std::vector<std::string> expected = {
        "GraphName: [early]", "  WaitingTasks(numWaitTasks=0):", "  WaitingWorkers(numWaitWorkers=1): [WtX]",
        "GraphName: [late]",  "  WaitingTasks(count=1):",        "  WaitingWorkers(numWaitWorkers=0):",
    };
    EXPECT_EQ(expected, graphLines);
}

TEST(TaskSchedulerFactoryTest, NameChoosesTheQueueKind) {
    struct Case {
        std::string name;
        std::string scheduler;
        std::string line;
    };
    // Names match regardless of case. Any other name, including the empty one, gives the polling
    // scheduler with the default message.
    const Case cases[] = {
        {"FCFS", "TS.FCFS", "Info: ## TaskSchedulerFactory ## Created FCFS Task-Scheduler."},
        {"fcfs", "TS.FCFS", "Info: ## TaskSchedulerFactory ## Created FCFS Task-Scheduler."},
        {"polling", "TS.Polling", "Info: ## TaskSchedulerFactory ## Created Polling Task-Scheduler."},
        {"", "TS.Polling", "Info: ## TaskSchedulerFactory ## Create default task scheduler -- TaskSchedulerPolling"},
        {"other", "TS.Polling",
         "Info: ## TaskSchedulerFactory ## Create default task scheduler -- TaskSchedulerPolling"},
    };
    RecordingTasks tasks;
    const unsigned mask = Log::instance()->getMask();
    // Info and debug logging are switched on so the factory's lines are printed; the previous mask
    // is restored at the end.
    setLogLevel(mask | LOG_DEBUG | LOG_INFO);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        std::unique_ptr<TaskSchedulerBase> scheduler =
            TaskSchedulerFactory::createScheduler(c.name, &tasks, TaskSchedulerSettings());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.scheduler, scheduler->getName());
        std::string lower = c.name;
        // The cast to unsigned char keeps std::tolower defined for bytes above 127.
        for (char& ch : lower) {
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        // The factory echoes the name as given and the lowercase form it compares.
        EXPECT_NE(std::string::npos, out.find("Pass in task scheduler name = " + c.name + ", iname = " + lower + "."));
        EXPECT_NE(std::string::npos, out.find(c.line));
    }
    setLogLevel(mask);
}

}  // namespace
}  // namespace vexa
