// Client registry: ids, teardown handshake, one record per connection and
// the ordering of a close behind a queued registration. No socket is used:
// the connection ids below name empty slots, so every write just fails.
#include <gtest/gtest.h>

#include "tests/common/TestWait.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "service/src/ClientManager.h"
#include "service/src/InfoPrinter.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/ServiceRequest.h"
#include "tests/common/TempDir.h"
#include "utils/Singleton.h"
#include "service/src/VexaClient.h"
#include "protocol/vexa_message.pb.h"

namespace {

using vexa::ClientManager;
using vexa::Singleton;
using vexa_test::eventually;

// A request received on connection `socket`, acting for `clientId`.
vexa::RequestPtr request(int socket, uint64_t clientId = 0) {
    auto message = std::make_unique<vexa::VexaMsgReqBase>();
    message->mutable_base()->set_client_id(clientId);
    message->set_need_response(true);
    return std::make_unique<vexa::ServiceRequest>(std::move(message), socket);
}

// A registry of the test's own. Its neighbours are fakes that answer the
// way the service's do: the task and graph side reports a departing client's
// tasks done at once, and the result dispatcher confirms each unregister
// answer. The register answers tell the ids handed out.
class ClientManagerTest : public testing::Test {
protected:
    void SetUp() override {
        vexa::ClientManager::Collaborators c;
        c.printer = &printer_;
        c.answerRegister = [this](unsigned long clientId, int, vexa::RequestPtr) {
            if (clientId != 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                handedOut_.push_back(clientId);
            }
        };
        c.answerUnregister = [this](unsigned long clientId, int, vexa::RequestPtr request) {
            unsigned long id = clientId != 0 ? clientId : request->message->base().client_id();
            clients_->enqueueNotifyUnregRspSent(id);
        };
        c.removeSender = [](unsigned long) {};
        c.clientInDestroy = [this](unsigned long clientId) { clients_->enqueueNotifyAllTasksDone(clientId); };
        clients_ = std::make_unique<ClientManager>(c);
        zeroNotices_ = 0;
        clients_->setZeroClientNotifier([this] { ++zeroNotices_; });
    }

    void TearDown() override {
        clients_->removeAllClients();
        EXPECT_TRUE(eventually([this] { return !clients_->isActive(); }));
        clients_->setZeroClientNotifier(nullptr);
        clients_.reset();
    }

    // Registers `name` on connection `socket` and returns the running id on it.
    unsigned long registerOn(int socket, const std::string& name = "client") {
        clients_->enqueueRegisterClient(name, 2, 0, request(socket));
        unsigned long id = 0;
        eventually([&] {
            id = findRunningOn(socket);
            return id != 0;
        });
        return id;
    }

    // The running client on `socket` among every id handed out, or 0.
    unsigned long findRunningOn(int socket) {
        std::vector<unsigned long> ids;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ids = handedOut_;
        }
        for (unsigned long id : ids) {
            if (clients_->isClientOnConnection(id, socket))
                return id;
        }
        return 0;
    }

    vexa::InfoPrinter printer_{vexa::InfoPrinter::Parts()};
    std::unique_ptr<ClientManager> clients_;
    std::atomic<int> zeroNotices_{0};
    std::mutex mutex_;
    std::vector<unsigned long> handedOut_;
};

TEST_F(ClientManagerTest, IdsCountUpAndAreNotReused) {
    unsigned long a = registerOn(101);
    ASSERT_NE(0u, a);
    unsigned long b = registerOn(102);
    EXPECT_EQ(a + 1, b);
    clients_->enqueueUnregisterClient(request(101, a));
    ASSERT_TRUE(eventually([&] { return !clients_->verifyClient(a); }));
    EXPECT_EQ(b + 1, registerOn(103));
}

TEST_F(ClientManagerTest, EmptyNameAndBadSocketCreateNoRecord) {
    clients_->enqueueRegisterClient("", 2, 0, request(104));
    clients_->enqueueRegisterClient("zero", 2, 0, request(0));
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
    clients_->enqueueUnregisterClient(request(108, id));
    ASSERT_TRUE(eventually([&] { return !clients_->isActive(); }));
    EXPECT_FALSE(clients_->verifyClient(id));
    EXPECT_TRUE(eventually([&] { return zeroNotices_ == 1; }));
    // Late or repeated notices for a removed client change nothing.
    clients_->enqueueNotifyAllTasksDone(id);
    clients_->enqueueNotifyUnregRspSent(id);
    clients_->enqueueUnregisterClient(request(108, id));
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
    clients_->enqueueRegisterClient("racer", 2, 0, request(111));
    clients_->closeClient(111);
    // Queued behind both: once it runs, the close has been handled.
    ASSERT_NE(0u, registerOn(113));
    EXPECT_EQ(0u, findRunningOn(111));
}

TEST_F(ClientManagerTest, SecondRegistrationOnAConnectionReplacesTheFirst) {
    unsigned long first = registerOn(112, "first");
    ASSERT_NE(0u, first);
    clients_->enqueueRegisterClient("second", 2, 0, request(112));
    ASSERT_TRUE(eventually([&] { return findRunningOn(112) != first && findRunningOn(112) != 0; }));
    unsigned long second = findRunningOn(112);
    EXPECT_FALSE(clients_->verifyClient(first));
    EXPECT_TRUE(clients_->verifyClient(second));
    // Closing the connection leaves no record behind, the replaced one included.
    clients_->closeClient(112);
    ASSERT_TRUE(eventually([&] { return !clients_->isActive(); }));
}

TEST_F(ClientManagerTest, NamesOverTheLibraryLimitAreRefusedWithoutARecord) {
    const struct {
        std::string name;
        int socket;
        bool accepted;
    } cases[] = {
        {std::string(vexa::ClientManager::kMaxClientNameLength, 'n'), 120, true},
        {std::string(vexa::ClientManager::kMaxClientNameLength + 1, 'n'), 121, false},
        {std::string(40 << 20, 'n'), 122, false},
        {"", 123, false},
    };
    for (const auto& c : cases) {
        clients_->enqueueRegisterClient(c.name, 2, 0, request(c.socket));
    }
    // Queued behind all of them: once it is there, all were handled.
    ASSERT_NE(0u, registerOn(124));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.socket);
        EXPECT_EQ(c.accepted, findRunningOn(c.socket) != 0);
    }
}

TEST_F(ClientManagerTest, TaskLimitFollowsTheLiveTaskCount) {
    const struct {
        const char* setting;
        int admitted;  // live tasks allowed before the next is refused; -1: none refused
    } cases[] = {{"2", 2}, {"1", 1}, {"0", -1}, {"-3", -1}};
    vexa_test::TempDir dir;
    auto* config = Singleton<vexa::ServiceConfigParser>::instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        std::string file =
            dir.write(std::string("limit") + c.setting + ".config",
                      std::string("{\"service_settings\": {\"client_max_task_number\": ") + c.setting + "}}");
        ASSERT_TRUE(config->appendConfigFile(file, true));
        ASSERT_EQ(std::atoi(c.setting), config->getClientMaxTaskNumber());
        vexa::VexaClient client(1, "limited", 2, 0, -1);
        int admitted = 0;
        while (admitted < 10 && client.allowInferTask()) {
            client.increaseTaskCount();
            ++admitted;
        }
        EXPECT_EQ(c.admitted < 0 ? 10 : c.admitted, admitted);
        // A finished task makes room again.
        client.decreaseTaskCount();
        EXPECT_TRUE(client.allowInferTask());
    }
}

}  // namespace
