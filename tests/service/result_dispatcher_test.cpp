// Result dispatcher: the ordering rule between a task's create-task response
// and its task-done message, the release of a task whose response is dropped,
// and no send thread for clients that are not running. The connection ids
// name empty slots, so writes fail; what is checked is what follows them.
#include <gtest/gtest.h>

#include "tests/common/ThreadCount.h"
#include "tests/common/TestWait.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/vexa_message.pb.h"
#include "service/src/InfoPrinter.h"
#include "service/src/ResultDispatcher.h"
#include "service/src/ServiceRequest.h"
#include "service/src/VexaClient.h"
#include "service/src/VexaTask.h"

namespace {

using vexa::ResultDispatcher;
using vexa::VexaClient;
using vexa::VexaTask;
using vexa_test::eventually;
using vexa_test::threadsNamed;

const int kSocket = 201;
// The one running client of the fake registry.
const unsigned long kClientId = 7;

vexa::RequestPtr resultRequest(uint64_t clientId, bool needResponse = true, int socket = kSocket) {
    auto r = std::make_unique<vexa::VexaMsgReqBase>();
    r->mutable_base()->set_client_id(clientId);
    r->set_req_seq_no(42);
    r->set_need_response(needResponse);
    return std::make_unique<vexa::ServiceRequest>(std::move(r), socket);
}

// A dispatcher of its own, over a registry that knows one running client and
// a task manager that destroys what it is handed.
class ResultDispatcherTest : public testing::Test {
protected:
    void SetUp() override {
        client_ = std::make_shared<VexaClient>(kClientId, "tasks", 2, 0, kSocket);
        ResultDispatcher::Collaborators c;
        c.printer = &printer_;
        c.verifyClient = [](unsigned long id) { return id == kClientId; };
        c.connectionOf = [](unsigned long id) { return id == kClientId ? kSocket : -1; };
        c.getClient = [this](unsigned long id) { return id == kClientId ? client_ : nullptr; };
        c.unregisterAnswered = [](unsigned long) {};
        c.closeConnection = [](int) {};
        c.taskDoneSent = [](unsigned long) {};
        c.destroyTask = [this](std::shared_ptr<VexaTask> task) {
            std::lock_guard<std::mutex> lock(mutex_);
            destroyed_.push_back(task->getId());
        };
        results_ = std::make_unique<ResultDispatcher>(c);
        // The registry answers the registration first; that makes the client's sender.
        results_->enqueueSendRegisterResponse(kClientId, 0, resultRequest(0));
    }

    void TearDown() override {
        EXPECT_TRUE(results_->waitForIdle(10000));
        results_.reset();
    }

    std::shared_ptr<VexaTask> newTask(unsigned long taskId) {
        vexa::VexaMsgReqBase create;
        create.set_req_seq_no(7);
        return std::make_shared<VexaTask>(taskId, client_, nullptr, vexa::VexaTaskParam::create({}, {}, {}), &create);
    }

    // Handed to the task manager exactly once, and nothing else holds it (the
    // client's live task count shows when the last holder let go).
    bool destroyedOnce(unsigned long taskId) {
        return eventually([&] {
            std::lock_guard<std::mutex> lock(mutex_);
            return std::count(destroyed_.begin(), destroyed_.end(), taskId) == 1 && client_->getTaskCount() == 0;
        });
    }

    size_t destroyedCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return destroyed_.size();
    }

    vexa::InfoPrinter printer_{vexa::InfoPrinter::Parts()};
    std::shared_ptr<VexaClient> client_;
    std::mutex mutex_;
    std::vector<unsigned long> destroyed_;
    std::unique_ptr<ResultDispatcher> results_;
};

TEST_F(ResultDispatcherTest, TaskDoneBeforeCreateResponseIsHeldUntilThen) {
    auto task = newTask(1);
    results_->enqueueSendTaskDoneResponse(task, 0);
    ASSERT_TRUE(results_->waitForIdle(10000));
    // Held by the task: not destroyed before its create-task response went out.
    EXPECT_EQ(1, client_->getTaskCount());
    EXPECT_EQ(0u, destroyedCount());
    results_->enqueueSendCreateTaskResponse(task, 0, resultRequest(kClientId));
    task.reset();
    EXPECT_TRUE(destroyedOnce(1));
}

TEST_F(ResultDispatcherTest, CreateResponseFirstThenTaskDoneDestroysOnce) {
    auto task = newTask(2);
    results_->enqueueSendCreateTaskResponse(task, 0, resultRequest(kClientId));
    ASSERT_TRUE(results_->waitForIdle(10000));
    EXPECT_EQ(1, client_->getTaskCount());
    EXPECT_EQ(0u, destroyedCount());
    results_->enqueueSendTaskDoneResponse(task, -126);
    task.reset();
    EXPECT_TRUE(destroyedOnce(2));
}

TEST_F(ResultDispatcherTest, DroppedCreateResponseStillReleasesAHeldTask) {
    auto task = newTask(3);
    results_->enqueueSendTaskDoneResponse(task, 0);
    ASSERT_TRUE(results_->waitForIdle(10000));
    results_->enqueueSendCreateTaskResponse(task, 0, resultRequest(kClientId, false));
    task.reset();
    EXPECT_TRUE(destroyedOnce(3));
}

TEST_F(ResultDispatcherTest, CanceledTaskIsDestroyedWithoutMessage) {
    auto task = newTask(4);
    task->cancel();
    results_->enqueueSendTaskDoneResponse(task, 0);
    task.reset();
    EXPECT_TRUE(destroyedOnce(4));
}

TEST_F(ResultDispatcherTest, InternalCallsAndNullTasksAreDropped) {
    results_->enqueueSendDestroyGraphResponse(0, nullptr);
    results_->enqueueSendTaskDoneResponse(nullptr, 0);
    results_->enqueueSendCreateTaskResponse(nullptr, -111, resultRequest(kClientId));
    EXPECT_TRUE(results_->waitForIdle(10000));
    EXPECT_EQ(0u, destroyedCount());
}

TEST_F(ResultDispatcherTest, ResponsesForClientsNotRunningMakeNoSendThread) {
    std::vector<uint64_t> strangers;
    for (uint64_t id = 5000; id < 5020; ++id) {
        if (id != kClientId)
            strangers.push_back(id);
    }
    for (uint64_t id : strangers) {
        results_->enqueueSendDestroyGraphResponse(-111, resultRequest(id, true, kSocket + 1));
    }
    ASSERT_TRUE(results_->waitForIdle(10000));
    // The running client does have one; a worker names itself once it runs.
    const std::string own = "ResDp" + std::to_string(kClientId) + "T";
    EXPECT_TRUE(eventually([&] { return threadsNamed(own) == 1; }));
    // A send thread, once made, would stay: nothing removes a pool of a client
    // that never existed. Named exactly: the running client's may share a
    // prefix with theirs.
    for (uint64_t id : strangers) {
        EXPECT_EQ(0, threadsNamed("ResDp" + std::to_string(id) + "T")) << id;
    }
}

}  // namespace
