// Message dispatcher on a private socket path: start-up, trust of client ids
// per connection, an unknown type closing only its connection, and the stop.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "MessageDispatcher.h"
#include "Singleton.h"
#include "vexa_message.pb.h"

namespace {

using vexa::MessageDispatcher;
using vexa::Singleton;
using vexa::VexaMsgReqBase;
using vexa::VexaMsgRspBase;

// A blocking test client with a read time-out.
class Peer {
 public:
  explicit Peer(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~Peer() { close(fd_); }
  bool connected() const { return connected_; }

  bool send(vexa::VexaMsgType type, uint64_t clientId, uint64_t seq, const std::string& name = "") {
    VexaMsgReqBase request;
    request.mutable_base()->set_msg_type(type);
    request.mutable_base()->set_client_id(clientId);
    request.set_req_seq_no(seq);
    request.set_need_response(true);
    if (type == vexa::VEXA_MESSAGE_REGISTER_REQ) request.mutable_register_()->set_client_name(name);
    std::string body = request.SerializeAsString();
    int32_t n = static_cast<int32_t>(body.size());
    std::string bytes = std::string(reinterpret_cast<char*>(&n), 4) + body;
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // False on time-out or end of stream.
  bool receive(VexaMsgRspBase& response) {
    int32_t n = 0;
    if (!readExact(&n, 4) || n <= 0) return false;
    std::string body(static_cast<size_t>(n), '\0');
    return readExact(&body[0], body.size()) && response.ParseFromString(body);
  }

  bool closedByPeer() {
    char c;
    pollfd pfd{fd_, POLLIN, 0};
    return poll(&pfd, 1, 5000) == 1 && recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  bool readExact(void* out, size_t size) {
    size_t done = 0;
    while (done < size) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, 5000) != 1) return false;
      ssize_t got = recv(fd_, static_cast<char*>(out) + done, size - done, 0);
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
};

class DispatcherTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/vexa_dispatcher_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    path_ = dir_ + "/service.sock";
    MessageDispatcher::setSocketPath(path_);
    dispatcher_ = Singleton<MessageDispatcher>::instance();
  }

  static void TearDownTestSuite() {
    dispatcher_->stopService();
    rmdir(dir_.c_str());
  }

  static std::string dir_;
  static std::string path_;
  static MessageDispatcher* dispatcher_;
};

std::string DispatcherTest::dir_;
std::string DispatcherTest::path_;
MessageDispatcher* DispatcherTest::dispatcher_ = nullptr;

TEST_F(DispatcherTest, ServesOnItsSocketAndTrustsIdsOnlyOnTheirConnection) {
  ASSERT_TRUE(dispatcher_->isReady());
  Peer owner(path_);
  Peer other(path_);
  ASSERT_TRUE(owner.connected() && other.connected());

  VexaMsgRspBase response;
  ASSERT_TRUE(owner.send(vexa::VEXA_MESSAGE_REGISTER_REQ, 0, 1, "owner"));
  ASSERT_TRUE(owner.receive(response));
  uint64_t ownerId = response.base().client_id();
  ASSERT_NE(0u, ownerId);
  EXPECT_TRUE(dispatcher_->isWorking());

  // A register that names another client's id cannot route its answer there.
  ASSERT_TRUE(other.send(vexa::VEXA_MESSAGE_REGISTER_REQ, ownerId, 2, ""));
  ASSERT_TRUE(other.receive(response));
  EXPECT_EQ(-107, static_cast<int32_t>(response.ret_code()));
  EXPECT_EQ(0u, response.base().client_id());

  ASSERT_TRUE(other.send(vexa::VEXA_MESSAGE_UNREGISTER_REQ, ownerId, 3));
  ASSERT_TRUE(other.receive(response));
  EXPECT_EQ(vexa::VEXA_MESSAGE_UNREGISTER_RSP, response.base().msg_type());
  EXPECT_EQ(-109, static_cast<int32_t>(response.ret_code()));

  // The owner is untouched and may still leave.
  ASSERT_TRUE(owner.send(vexa::VEXA_MESSAGE_UNREGISTER_REQ, ownerId, 4));
  ASSERT_TRUE(owner.receive(response));
  EXPECT_EQ(0, static_cast<int32_t>(response.ret_code()));
  EXPECT_EQ(4u, response.req_seq_no());
  EXPECT_TRUE(owner.closedByPeer());
}

TEST_F(DispatcherTest, UnknownTypeClosesOnlyItsConnection) {
  ASSERT_TRUE(dispatcher_->isReady());
  Peer bad(path_);
  Peer good(path_);
  ASSERT_TRUE(bad.send(static_cast<vexa::VexaMsgType>(10), 0, 1));
  EXPECT_TRUE(bad.closedByPeer());
  VexaMsgRspBase response;
  ASSERT_TRUE(good.send(vexa::VEXA_MESSAGE_REGISTER_REQ, 0, 1, "good"));
  ASSERT_TRUE(good.receive(response));
  EXPECT_NE(0u, response.base().client_id());
}

TEST_F(DispatcherTest, ZzStopEndsServingAndRemovesTheSocketFile) {
  auto start = std::chrono::steady_clock::now();
  dispatcher_->stopService();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  struct stat st;
  EXPECT_NE(0, stat(path_.c_str(), &st));
  EXPECT_FALSE(dispatcher_->isWorking());
}

}  // namespace
