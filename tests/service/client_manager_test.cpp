// Client registry: ids, teardown handshake, one record per connection and
// the ordering of a close behind a queued registration. No socket is used:
// the connection ids below name empty slots, so every write just fails.
#include <gtest/gtest.h>

#include "tests/common/TestWait.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "service/src/ClientManager.h"
#include "service/src/ResultDispatcher.h"
#include "utils/Singleton.h"
#include "service/src/VexaClient.h"
#include "protocol/vexa_message.pb.h"

namespace {

using vexa::ClientManager;
using vexa::Singleton;
using vexa_test::eventually;


vexa::VexaMsgReqBase* request(uint64_t clientId = 0) {
  auto* r = new vexa::VexaMsgReqBase;
  r->mutable_base()->set_client_id(clientId);
  r->set_need_response(true);
  return r;
}

class ClientManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    clients_ = Singleton<ClientManager>::instance();
    zeroNotices_ = 0;
    clients_->setZeroClientNotifier([this] { ++zeroNotices_; });
  }

  void TearDown() override {
    clients_->removeAllClients();
    EXPECT_TRUE(eventually([this] { return !clients_->isActive(); }));
    EXPECT_TRUE(Singleton<vexa::ResultDispatcher>::instance()->waitForIdle(10000));
    clients_->setZeroClientNotifier(nullptr);
  }

  // Registers `name` on connection `socket` and returns the running id on it.
  unsigned long registerOn(int socket, const std::string& name = "client") {
    clients_->enqueueRegisterClient(name, 2, 0, socket, request());
    unsigned long id = 0;
    eventually([&] {
      id = findRunningOn(socket);
      return id != 0;
    });
    return id;
  }

  unsigned long findRunningOn(int socket) {
    for (unsigned long id = 1; id < 10000; ++id) {
      if (clients_->isClientOnConnection(id, socket)) return id;
    }
    return 0;
  }

  ClientManager* clients_ = nullptr;
  std::atomic<int> zeroNotices_{0};
};

TEST_F(ClientManagerTest, IdsCountUpAndAreNotReused) {
  unsigned long a = registerOn(101);
  ASSERT_NE(0u, a);
  unsigned long b = registerOn(102);
  EXPECT_EQ(a + 1, b);
  clients_->enqueueUnregisterClient(a, 101, request(a));
  ASSERT_TRUE(eventually([&] { return !clients_->verifyClient(a); }));
  EXPECT_EQ(b + 1, registerOn(103));
}

TEST_F(ClientManagerTest, EmptyNameAndBadSocketCreateNoRecord) {
  clients_->enqueueRegisterClient("", 2, 0, 104, request());
  clients_->enqueueRegisterClient("zero", 2, 0, 0, request());
  // Queued behind both: once it is there, both were handled.
  ASSERT_NE(0u, registerOn(105));
  EXPECT_EQ(0u, findRunningOn(104));
  EXPECT_EQ(0u, findRunningOn(0));
}

TEST_F(ClientManagerTest, LookupsAnswerOnlyForRunningClientsOnTheirConnection) {
  unsigned long id = registerOn(106);
  ASSERT_NE(0u, id);
  EXPECT_TRUE(clients_->verifyClient(id));
  EXPECT_NE(nullptr, clients_->getClientById(id));
  EXPECT_EQ(106, clients_->getSocketByClientId(id));
  EXPECT_TRUE(clients_->isClientOnConnection(id, 106));
  EXPECT_FALSE(clients_->isClientOnConnection(id, 107));
  EXPECT_FALSE(clients_->verifyClient(0));
  EXPECT_EQ(-1, clients_->getSocketByClientId(id + 1000));
}

TEST_F(ClientManagerTest, UnregisterRemovesTheRecordAndPostsIdleOnce) {
  unsigned long id = registerOn(108);
  ASSERT_NE(0u, id);
  clients_->enqueueUnregisterClient(id, 108, request(id));
  ASSERT_TRUE(eventually([&] { return !clients_->isActive(); }));
  EXPECT_FALSE(clients_->verifyClient(id));
  EXPECT_TRUE(eventually([&] { return zeroNotices_ == 1; }));
  // Late or repeated notices for a removed client change nothing.
  clients_->enqueueNotifyAllTasksDone(id);
  clients_->enqueueNotifyUnregRspSent(id);
  clients_->enqueueUnregisterClient(id, 108, request(id));
  ASSERT_NE(0u, registerOn(109));
  EXPECT_EQ(1, zeroNotices_.load());
}

TEST_F(ClientManagerTest, ClosedConnectionTearsItsClientDown) {
  unsigned long id = registerOn(110);
  ASSERT_NE(0u, id);
  clients_->closeClient(110);
  ASSERT_TRUE(eventually([&] { return !clients_->isActive(); }));
  EXPECT_FALSE(clients_->verifyClient(id));
}

TEST_F(ClientManagerTest, CloseQueuedBehindARegistrationStillRemovesIt) {
  clients_->enqueueRegisterClient("racer", 2, 0, 111, request());
  clients_->closeClient(111);
  // Queued behind both: once it runs, the close has been handled.
  ASSERT_NE(0u, registerOn(113));
  EXPECT_EQ(0u, findRunningOn(111));
}

TEST_F(ClientManagerTest, SecondRegistrationOnAConnectionReplacesTheFirst) {
  unsigned long first = registerOn(112, "first");
  ASSERT_NE(0u, first);
  clients_->enqueueRegisterClient("second", 2, 0, 112, request());
  ASSERT_TRUE(eventually([&] { return findRunningOn(112) != first && findRunningOn(112) != 0; }));
  unsigned long second = findRunningOn(112);
  EXPECT_FALSE(clients_->verifyClient(first));
  EXPECT_TRUE(clients_->verifyClient(second));
  // Closing the connection leaves no record behind, the replaced one included.
  clients_->closeClient(112);
  ASSERT_TRUE(eventually([&] { return !clients_->isActive(); }));
}

TEST_F(ClientManagerTest, TaskLimitFollowsTheLiveTaskCount) {
  vexa::VexaClient client(1, "limited", 2, 0, -1);
  EXPECT_TRUE(client.allowInferTask());
  client.increaseTaskCount();
  EXPECT_EQ(1, client.getTaskCount());
  client.decreaseTaskCount();
  EXPECT_EQ(0, client.getTaskCount());
  EXPECT_TRUE(client.allowInferTask());
}

}  // namespace
