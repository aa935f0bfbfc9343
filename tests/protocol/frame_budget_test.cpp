// The bound on what partial request frames hold together, and the readers
// that share it.
#include "protocol/src/FrameBudget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/src/RequestReader.h"
#include "tests/protocol/support/ConnectionPair.h"

using namespace vexa;
using vexa_test::ConnectionPair;

namespace {

// A register request whose name makes its body about `size` bytes.
std::string registerFrame(uint64_t seq, size_t size) {
    VexaMsgReqBase request;
    request.mutable_base()->set_msg_type(VEXA_MESSAGE_REGISTER_REQ);
    request.set_req_seq_no(seq);
    request.mutable_register_()->set_client_name(std::string(size, 'n'));
    std::string body = request.SerializeAsString();
    const int32_t length = static_cast<int32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&length), sizeof(length)) + body;
}

TEST(FrameBudgetTest, TakeAgainstTheLimit) {
    struct Row {
        const char* what;
        uint64_t held;
        uint64_t take;
        bool taken;
    };
    const Row rows[] = {
        {"into an empty budget", 0, 100, true}, {"up to the limit", 60, 40, true},
        {"one past the limit", 61, 40, false},  {"more than the limit alone", 0, 101, false},
        {"nothing, when full", 100, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FrameBudget budget(100);
        ASSERT_TRUE(budget.take(row.held));
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(row.taken, budget.take(row.take));
        EXPECT_EQ(row.taken ? row.held + row.take : row.held, budget.held());
        EXPECT_EQ(!row.taken, budget.refusedSince(before));
        budget.release(budget.held());
        EXPECT_EQ(0u, budget.held());
    }
}

class FrameBudgetReaderTest : public ::testing::Test {
protected:
    static constexpr uint64_t kLimit = 64 * 1024;

    // Sends `bytes` on one connection and reads what is there.
    void feed(int which, const std::string& bytes) {
        ConnectionPair& pair = which == 0 ? first_ : second_;
        if (!bytes.empty())
            pair.client().write(bytes.data(), static_cast<int>(bytes.size()));
        ASSERT_EQ(ReadStatus::Open, readers_[which]->readAvailable(pair.service(), &out_));
    }

    std::shared_ptr<FrameBudget> budget_ = std::make_shared<FrameBudget>(kLimit);
    ConnectionPair first_;
    ConnectionPair second_;
    std::unique_ptr<RequestReader> readers_[2] = {std::make_unique<RequestReader>(nullptr, budget_),
                                                  std::make_unique<RequestReader>(nullptr, budget_)};
    std::vector<ReceivedRequest> out_;
};

// Small frames never book anything; a large one books its buffer as it
// grows, waits unread while others hold the bound, goes on once they give
// it back, and holds nothing once it is parsed.
TEST_F(FrameBudgetReaderTest, ALargeBodyWaitsForRoomAndGivesItBackWhenParsed) {
    const std::string held = registerFrame(1, 50 * 1024);
    ASSERT_NO_FATAL_FAILURE(feed(0, held.substr(0, 40 * 1024)));
    EXPECT_TRUE(out_.empty());
    const uint64_t heldByFirst = readers_[0]->frameBytesHeld();
    EXPECT_GT(heldByFirst, 30u * 1024);
    EXPECT_LE(heldByFirst, 50u * 1024);
    EXPECT_EQ(heldByFirst, budget_->held());

    // A small frame goes through whatever is held.
    ASSERT_NO_FATAL_FAILURE(feed(1, registerFrame(2, 100)));
    ASSERT_EQ(1u, out_.size());
    EXPECT_EQ(2u, out_[0].request->req_seq_no());
    out_.clear();

    // A large one waits once it would pass the bound.
    const std::string waiting = registerFrame(3, 50 * 1024);
    ASSERT_NO_FATAL_FAILURE(feed(1, waiting));
    EXPECT_TRUE(out_.empty());
    EXPECT_TRUE(readers_[1]->waitingForRoom());
    EXPECT_LE(budget_->held(), kLimit);
    ASSERT_NO_FATAL_FAILURE(feed(1, ""));
    EXPECT_TRUE(readers_[1]->waitingForRoom()) << "still no room";

    // The first completes: its body and its booking go.
    ASSERT_NO_FATAL_FAILURE(feed(0, held.substr(40 * 1024)));
    ASSERT_EQ(1u, out_.size());
    EXPECT_EQ(1u, out_[0].request->req_seq_no());
    EXPECT_EQ(0u, readers_[0]->frameBytesHeld());
    out_.clear();

    // The waiting one goes on from where it stopped.
    for (int i = 0; i < 10 && out_.empty(); ++i) {
        ASSERT_NO_FATAL_FAILURE(feed(1, ""));
    }
    ASSERT_EQ(1u, out_.size());
    EXPECT_EQ(3u, out_[0].request->req_seq_no());
    EXPECT_EQ(std::string(50 * 1024, 'n'), out_[0].request->register_().client_name());
    EXPECT_FALSE(readers_[1]->waitingForRoom());
    EXPECT_EQ(0u, budget_->held());
}

// A partial frame dropped with its reader gives its booking back.
TEST_F(FrameBudgetReaderTest, ADroppedPartialFrameGivesItsShareBack) {
    ASSERT_NO_FATAL_FAILURE(feed(0, registerFrame(1, 60 * 1024).substr(0, 30 * 1024)));
    EXPECT_GT(budget_->held(), 0u);
    readers_[0].reset();
    EXPECT_EQ(0u, budget_->held());
}

}  // namespace
