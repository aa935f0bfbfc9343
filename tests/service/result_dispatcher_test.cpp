// Result dispatcher: the ordering rule between a task's create-task response
// and its task-done message, the release of a task whose response is dropped,
// and no send thread for clients that are not running. The connection ids
// name empty slots, so writes fail; what is checked is what follows them.
#include <gtest/gtest.h>

#include "tests/common/ThreadCount.h"
#include "tests/common/TestWait.h"


#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/src/ClientManager.h"
#include "service/src/ResultDispatcher.h"
#include "service/src/ServiceRequest.h"
#include "utils/Singleton.h"
#include "service/src/VexaClient.h"
#include "service/src/VexaTask.h"
#include "protocol/vexa_message.pb.h"

namespace {

using vexa::ClientManager;
using vexa::ResultDispatcher;
using vexa::Singleton;
using vexa_test::eventually;
using vexa_test::threadsNamed;
using vexa::VexaClient;
using vexa::VexaTask;

const int kSocket = 201;


vexa::RequestPtr request(uint64_t clientId, bool needResponse = true, int socket = kSocket) {
  auto r = std::make_unique<vexa::VexaMsgReqBase>();
  r->mutable_base()->set_client_id(clientId);
  r->set_req_seq_no(42);
  r->set_need_response(needResponse);
  return std::make_unique<vexa::ServiceRequest>(std::move(r), socket);
}

// Threads of this process whose name begins with `prefix` (send threads are
// named after their client id).
class ResultDispatcherTest : public testing::Test {
 protected:
  void SetUp() override {
    results_ = Singleton<ResultDispatcher>::instance();
    clients_ = Singleton<ClientManager>::instance();
    clients_->enqueueRegisterClient("tasks", 2, 0, request(0));
    // Ids only grow, also across repeats of the tests.
    static unsigned long lastId = 0;
    ASSERT_TRUE(eventually([this] {
      for (unsigned long id = lastId + 1; id < lastId + 1000; ++id) {
        if (clients_->isClientOnConnection(id, kSocket)) {
          clientId_ = id;
          return true;
        }
      }
      return false;
    }));
    lastId = clientId_;
    client_ = clients_->getClientById(clientId_);
    ASSERT_NE(nullptr, client_);
  }

  void TearDown() override {
    clients_->removeAllClients();
    EXPECT_TRUE(eventually([this] { return !clients_->isActive(); }));
    EXPECT_TRUE(results_->waitForIdle(10000));
  }

  std::shared_ptr<VexaTask> newTask(unsigned long taskId) {
    vexa::VexaMsgReqBase create;
    create.set_req_seq_no(7);
    return std::make_shared<VexaTask>(taskId, client_, nullptr, vexa::VexaTaskParam::create({}, {}, {}), &create);
  }

  // The task manager deletes a task on its destroy pool; the client's live
  // task count shows when that happened.
  bool taskDestroyed() {
    return eventually([this] { return client_->getTaskCount() == 0; });
  }

  ResultDispatcher* results_ = nullptr;
  ClientManager* clients_ = nullptr;
  unsigned long clientId_ = 0;
  std::shared_ptr<VexaClient> client_;
};

TEST_F(ResultDispatcherTest, TaskDoneBeforeCreateResponseIsHeldUntilThen) {
  auto task = newTask(1);
  results_->enqueueSendTaskDoneResponse(task, 0);
  ASSERT_TRUE(results_->waitForIdle(10000));
  // Held by the task: not destroyed before its create-task response went out.
  EXPECT_EQ(1, client_->getTaskCount());
  results_->enqueueSendCreateTaskResponse(task, 0, request(clientId_));
  task.reset();
  EXPECT_TRUE(taskDestroyed());
}

TEST_F(ResultDispatcherTest, CreateResponseFirstThenTaskDoneDestroysOnce) {
  auto task = newTask(2);
  results_->enqueueSendCreateTaskResponse(task, 0, request(clientId_));
  ASSERT_TRUE(results_->waitForIdle(10000));
  EXPECT_EQ(1, client_->getTaskCount());
  results_->enqueueSendTaskDoneResponse(task, -126);
  task.reset();
  EXPECT_TRUE(taskDestroyed());
}

TEST_F(ResultDispatcherTest, DroppedCreateResponseStillReleasesAHeldTask) {
  auto task = newTask(3);
  results_->enqueueSendTaskDoneResponse(task, 0);
  ASSERT_TRUE(results_->waitForIdle(10000));
  results_->enqueueSendCreateTaskResponse(task, 0, request(clientId_, false));
  task.reset();
  EXPECT_TRUE(taskDestroyed());
}

TEST_F(ResultDispatcherTest, CanceledTaskIsDestroyedWithoutMessage) {
  auto task = newTask(4);
  task->cancel();
  results_->enqueueSendTaskDoneResponse(task, 0);
  task.reset();
  EXPECT_TRUE(taskDestroyed());
}

TEST_F(ResultDispatcherTest, InternalCallsAndNullTasksAreDropped) {
  results_->enqueueSendDestroyGraphResponse(0, nullptr);
  results_->enqueueSendTaskDoneResponse(nullptr, 0);
  results_->enqueueSendCreateTaskResponse(nullptr, -111, request(clientId_));
  EXPECT_TRUE(results_->waitForIdle(10000));
}

TEST_F(ResultDispatcherTest, ResponsesForClientsNotRunningMakeNoSendThread) {
  std::vector<uint64_t> strangers;
  for (uint64_t id = 5000; id < 5020; ++id) {
    if (id != clientId_) strangers.push_back(id);
  }
  for (uint64_t id : strangers) {
    results_->enqueueSendDestroyGraphResponse(-111, request(id, true, kSocket + 1));
  }
  ASSERT_TRUE(results_->waitForIdle(10000));
  // The running client does have one; a worker names itself once it runs.
  const std::string own = "ResDp" + std::to_string(clientId_) + "T";
  EXPECT_TRUE(eventually([&] { return threadsNamed(own) == 1; }));
  // A send thread, once made, would stay: nothing removes a pool of a client
  // that never existed. Named exactly: the running client's may share a
  // prefix with theirs.
  for (uint64_t id : strangers) {
    EXPECT_EQ(0, threadsNamed("ResDp" + std::to_string(id) + "T")) << id;
  }
}

}  // namespace
