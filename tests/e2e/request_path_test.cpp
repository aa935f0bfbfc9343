// The request path of the installed vexadaemon (simulated devices), driven
// with raw frames: the pace of many short-lived clients, large and oversized
// graphs, the bound on graph bytes being received and senders that pause or
// trickle, a quiet stop after many clients, and answers that must not
// outlive the connection they were meant for.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/RawClient.h"
#include "tests/e2e/support/ServiceClient.h"
#include "tests/e2e/support/ServiceHarness.h"
#include "tests/e2e/support/ServiceTest.h"
#include "tests/e2e/support/ThrowawayUsers.h"

namespace {

using e2e::CreatedGraph;
using e2e::GraphSpec;
using e2e::InferenceOutcome;
using e2e::InferencePlan;
using e2e::ServiceClient;
using e2e::ServiceHarness;
using vexa::VexaMsgReqBase;
using vexa::VexaMsgRspBase;
using vexa_test::RawClient;
using vexa_test::steadyNowMs;

const int kRequestPathTimeoutMs = 30000;

VexaMsgReqBase queryStatus(uint64_t clientId, uint64_t seq) {
    VexaMsgReqBase request = RawClient::makeRequest(vexa::VEXA_MESSAGE_QUERY_STATUS_REQ, clientId, seq);
    request.mutable_query_status()->set_query_type(8);
    return request;
}

VexaMsgReqBase createGraph(uint64_t clientId, uint64_t seq, uint64_t size) {
    VexaMsgReqBase request = RawClient::makeRequest(vexa::VEXA_MESSAGE_CREATE_GRAPH_REQ, clientId, seq);
    vexa::VexaMsgReqCreateGraph* graph = request.mutable_create_graph();
    graph->set_graph_name("big");
    graph->set_graph_data_size(size);
    graph->set_graph_data_addr(1);  // the sender's address means nothing to the service
    return request;
}

std::string describe(const VexaMsgRspBase& response) {
    return "type=" + std::to_string(response.base().msg_type()) +
           " client=" + std::to_string(response.base().client_id()) + " seq=" + std::to_string(response.req_seq_no()) +
           " code=" + std::to_string(RawClient::codeOf(response));
}

// Sends `piece` bytes of filler every `intervalMs` on a connection from a
// thread, at most `limit` bytes in all, until stop(): a sender whose graph
// keeps moving, or trickles.
class Feeder {
public:
    Feeder(RawClient& client, size_t piece, int intervalMs, uint64_t limit)
        : thread_([this, &client, piece, intervalMs, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              while (!stop_ && sent_ + piece <= limit) {
                  lock.unlock();
                  const bool written = client.sendRaw(std::string(piece, 'f'));
                  lock.lock();
                  if (!written) {
                      return;
                  }
                  sent_ += piece;
                  wake_.wait_for(lock, std::chrono::milliseconds(intervalMs), [this] { return stop_; });
              }
          }) {}
    ~Feeder() { stop(); }

    // Stops; how many bytes went out.
    uint64_t stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
        return sent_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    uint64_t sent_ = 0;
    std::thread thread_;  // last: it starts once the rest is set
};

// A page every 200 ms: more than the service needs to see a graph moving.
const size_t kMovingPiece = 8 << 10;
const int kMovingIntervalMs = 200;

class RequestPathTest : public e2e::ServiceTest {
protected:
    // The connection still works: a status query is answered as its own.
    static void expectStatusAnswered(RawClient& client, uint64_t id, uint64_t seq) {
        ASSERT_TRUE(client.send(queryStatus(id, seq)));
        VexaMsgRspBase answer;
        ASSERT_TRUE(client.receive(answer, kRequestPathTimeoutMs)) << "connection no longer answered";
        EXPECT_EQ(vexa::VEXA_MESSAGE_QUERY_STATUS_RSP, answer.base().msg_type()) << describe(answer);
        EXPECT_EQ(seq, answer.req_seq_no());
        EXPECT_EQ(id, answer.base().client_id());
    }

    // Two clients on their own connections: one leaves graph bytes due, the
    // other sends graphs beside them.
    struct Senders {
        RawClient holder;
        RawClient other;
        uint64_t holderId = 0;
        uint64_t otherId = 0;
    };

    // Starts the service with 1 MiB for the graph bytes being received and
    // registers both senders.
    void startWithSenders(Senders& s) {
        ASSERT_NO_FATAL_FAILURE(startService("\"max_pending_graph_data_mb\": 1"));
        ASSERT_TRUE(s.holder.connect());
        s.holderId = s.holder.registerClient("holder");
        ASSERT_NE(0u, s.holderId);
        ASSERT_TRUE(s.other.connect());
        s.otherId = s.other.registerClient("other");
        ASSERT_NE(0u, s.otherId);
    }

    // The holder announces a graph of `size` bytes with `seq` and sends more
    // of it than the whole bound at once; how many bytes it sent.
    uint64_t holdTheBound(Senders& s, uint64_t seq, uint64_t size) {
        const uint64_t sent = (1 << 20) + (64 << 10);
        EXPECT_TRUE(s.holder.sendRaw(RawClient::frame(createGraph(s.holderId, seq, size)) + std::string(sent, 'h')));
        return sent;
    }

    // Sends graphs of `size` bytes, all sent whole, until one is refused with
    // the code of a limit reached (the bound is taken by another sender's
    // graph, not this one's fault): until the service has read that sender's
    // frame they may still fit.
    void expectGraphRefused(RawClient& client, uint64_t id, uint64_t& seq, uint64_t size) {
        int code = 0;
        for (int attempt = 0; attempt < 100 && code == 0; ++attempt) {
            ASSERT_TRUE(client.sendRaw(RawClient::frame(createGraph(id, ++seq, size)) +
                                       std::string(size, static_cast<char>('0' + attempt % 10))));
            VexaMsgRspBase answer;
            ASSERT_TRUE(client.receive(answer, kRequestPathTimeoutMs)) << "create-graph not answered\n" << logTail();
            EXPECT_EQ(vexa::VEXA_MESSAGE_CREATE_GRAPH_RSP, answer.base().msg_type()) << describe(answer);
            EXPECT_EQ(seq, answer.req_seq_no());
            code = RawClient::codeOf(answer);
        }
        EXPECT_EQ(-125, code);
    }

    // The next answer takes the graph sent with `seq`.
    void expectGraphTaken(RawClient& client, uint64_t seq) {
        VexaMsgRspBase answer;
        ASSERT_TRUE(client.receive(answer, kRequestPathTimeoutMs)) << logTail();
        EXPECT_EQ(seq, answer.req_seq_no());
        EXPECT_EQ(0, RawClient::codeOf(answer)) << describe(answer) << logTail();
    }

    // One inference of `graph` ends with one task-done of its own, and the
    // graph is unloaded.
    void expectGraphServes(ServiceClient& client, const CreatedGraph& graph) {
        InferenceOutcome outcome = e2e::runInferences(client, graph, InferencePlan());
        EXPECT_TRUE(outcome.faults.empty() && outcome.completed == 1) << outcome.summary() << "\n" << logTail();
        EXPECT_EQ(0, client.destroyGraph(graph.id)) << logTail();
    }

    // Root's graph of `announced` bytes, `fast` of them sent at once and then
    // 4 KiB every 1.8 s under a bound of `boundMb`, is given back once
    // another user's graphs of `otherLoad` bytes are refused for want of the
    // bound, and one of those is taken within `takenWithinMs`.
    struct TrickledHold {
        int boundMb;
        uint64_t announced;
        uint64_t fast;
        uint64_t otherLoad;
        long long takenWithinMs;
    };
    void expectTrickledGraphGivenBack(const TrickledHold& hold);

    // A SIGUSR1 stop that leaves no graph behind.
    void expectCleanStop() {
        ASSERT_TRUE(harness_.signal(SIGUSR1));
        EXPECT_EQ(0, harness_.waitExit(kRequestPathTimeoutMs)) << logTail();
        EXPECT_EQ(0, harness_.countInLog("not freed")) << logTail();
    }
};

TEST_F(RequestPathTest, AThousandRegisterUnregisterCyclesInSequenceTakeSeconds) {
    startService();
    const int kCycles = 1000;
    const long long kLimitMs = 30000;
    long long start = steadyNowMs();
    int done = 0;
    for (; done < kCycles && steadyNowMs() - start < kLimitMs; ++done) {
        RawClient client;
        ASSERT_TRUE(client.connect());
        uint64_t id = client.registerClient("cycle" + std::to_string(done));
        ASSERT_NE(0u, id) << "cycle " << done;
        ASSERT_EQ(0, client.unregisterClient(id, 1)) << "cycle " << done;
        ASSERT_TRUE(client.waitClosed(kRequestPathTimeoutMs)) << "cycle " << done;
    }
    long long elapsed = steadyNowMs() - start;
    printf("%d register/unregister cycles in %lld ms\n", done, elapsed);
    EXPECT_EQ(kCycles, done) << "only " << done << " cycles within " << kLimitMs << " ms";
    EXPECT_LT(elapsed, kLimitMs);
}

TEST_F(RequestPathTest, AHundredMiBGraphSentSlowlyArrivesWhole) {
    startService();
    RawClient client;
    ASSERT_TRUE(client.connect());
    uint64_t id = client.registerClient("slow graph");
    ASSERT_NE(0u, id);

    const size_t kPieces = 10;
    const size_t kPiece = 10u << 20;
    ASSERT_TRUE(client.send(createGraph(id, 7, kPieces * kPiece)));
    // Bytes that would read as a negative frame length if the service took
    // any of them for the next frame.
    const std::string piece(kPiece, '\xff');
    for (size_t i = 0; i < kPieces; ++i) {
        if (i > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
        ASSERT_TRUE(client.sendRaw(piece, kRequestPathTimeoutMs)) << "piece " << i << "\n" << logTail();
    }
    VexaMsgRspBase answer;
    ASSERT_TRUE(client.receive(answer, kRequestPathTimeoutMs)) << "create-graph not answered\n" << logTail();
    EXPECT_EQ(vexa::VEXA_MESSAGE_CREATE_GRAPH_RSP, answer.base().msg_type()) << describe(answer);
    EXPECT_EQ(7u, answer.req_seq_no());
    EXPECT_EQ(id, answer.base().client_id());
    printf("create-graph answered with %d\n", RawClient::codeOf(answer));
    expectStatusAnswered(client, id, 8);
}

TEST_F(RequestPathTest, GraphsOfTwoGiBOrMoreAreRefusedAndTheConnectionStaysUsable) {
    startService();
    RawClient client;
    ASSERT_TRUE(client.connect());
    uint64_t id = client.registerClient("too big");
    ASSERT_NE(0u, id);
    const uint64_t sizes[] = {2147483648ull, 1ull << 40, UINT64_MAX};
    uint64_t seq = 10;
    for (uint64_t size : sizes) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(client.send(createGraph(id, ++seq, size)));
        VexaMsgRspBase answer;
        ASSERT_TRUE(client.receive(answer, kRequestPathTimeoutMs)) << "create-graph not answered\n" << logTail();
        EXPECT_EQ(vexa::VEXA_MESSAGE_CREATE_GRAPH_RSP, answer.base().msg_type()) << describe(answer);
        EXPECT_EQ(seq, answer.req_seq_no());
        EXPECT_EQ(-110, RawClient::codeOf(answer));
        expectStatusAnswered(client, id, ++seq);
    }
}

TEST_F(RequestPathTest, AStopAfterAHundredClientsLeavesStandardErrorEmpty) {
    harness_.separateErrorOutput();
    startService();
    const int kThreads = 10;
    const int kClientsEach = 10;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kClientsEach; ++i) {
                RawClient client;
                uint64_t id = client.connect() ? client.registerClient("c" + std::to_string(t * 100 + i)) : 0;
                VexaMsgRspBase answer;
                if (id == 0 || !client.send(queryStatus(id, 1)) || !client.receive(answer)) {
                    ++failures;
                    continue;
                }
                // Half leave politely, half just hang up.
                if (i % 2 == 0 && (client.unregisterClient(id, 2) != 0 || !client.waitClosed())) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, failures.load());
    ASSERT_TRUE(harness_.signal(SIGUSR1));
    EXPECT_EQ(0, harness_.waitExit(kRequestPathTimeoutMs)) << logTail();
    EXPECT_EQ("", harness_.errorOutput());
}

// Client A fills its queue with status queries and hangs up at once; client B
// connects right after and may be given A's slot. B must only ever receive
// its own answers.
TEST_F(RequestPathTest, AnswersToAClosedConnectionNeverReachTheNextClientOfItsSlot) {
    startService();
    const int kRounds = 30;
    const uint64_t kQueries = 100;
    const uint64_t kOwnQueries = 5;
    const uint64_t kSeqA = 1000000000ull;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        {
            RawClient a;
            ASSERT_TRUE(a.connect());
            uint64_t idA = a.registerClient("a", kSeqA);
            ASSERT_NE(0u, idA);
            std::string bytes;
            for (uint64_t i = 1; i <= kQueries; ++i) {
                bytes += RawClient::frame(queryStatus(idA, kSeqA + i));
            }
            ASSERT_TRUE(a.sendRaw(bytes));
        }
        // Vary the moment B arrives against A's teardown.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 4 * 5));

        RawClient b;
        ASSERT_TRUE(b.connect());
        uint64_t seq = 100;
        VexaMsgReqBase reg = RawClient::makeRequest(vexa::VEXA_MESSAGE_REGISTER_REQ, 0, seq);
        reg.mutable_register_()->set_client_name("b");
        ASSERT_TRUE(b.send(reg));
        VexaMsgRspBase answer;
        ASSERT_TRUE(b.receive(answer, kRequestPathTimeoutMs));
        ASSERT_EQ(vexa::VEXA_MESSAGE_REGISTER_RSP, answer.base().msg_type()) << describe(answer);
        ASSERT_EQ(seq, answer.req_seq_no()) << describe(answer);
        const uint64_t idB = answer.base().client_id();
        ASSERT_NE(0u, idB);

        std::set<uint64_t> waiting;
        for (uint64_t i = 1; i <= kOwnQueries; ++i) {
            ASSERT_TRUE(b.send(queryStatus(idB, seq + i)));
            waiting.insert(seq + i);
        }
        // Everything that arrives, including anything late, must be B's own.
        long long deadline = steadyNowMs() + kRequestPathTimeoutMs;
        while (!waiting.empty() || steadyNowMs() < deadline) {
            if (!b.receiveUntil(answer, waiting.empty() ? deadline : steadyNowMs() + kRequestPathTimeoutMs)) {
                break;
            }
            EXPECT_EQ(idB, answer.base().client_id()) << describe(answer);
            EXPECT_EQ(1u, waiting.erase(answer.req_seq_no())) << "not B's own: " << describe(answer);
            if (waiting.empty()) {
                deadline = steadyNowMs() + 200;
            }
        }
        EXPECT_TRUE(waiting.empty()) << waiting.size() << " of B's queries unanswered";
        EXPECT_EQ(0, b.unregisterClient(idB, seq + kOwnQueries + 1));
    }
}

// Graph bytes being received share one bound across connections: a graph
// that does not fit beside the others is refused as an oversized one is, its
// bytes are dropped, and its sender and the others go on.
TEST_F(RequestPathTest, AGraphBeyondTheBytesBeingReceivedIsRefusedAndOthersGoOn) {
    Senders s;
    ASSERT_NO_FATAL_FAILURE(startWithSenders(s));

    // More than the bound sent, the rest due and kept moving, so that it
    // never reads as stalled.
    const uint64_t kHeld = 16 << 20;
    const uint64_t kSent = holdTheBound(s, 10, kHeld);
    Feeder feeder(s.holder, kMovingPiece, kMovingIntervalMs, kHeld - kSent - 1);

    const uint64_t kOther = 512 << 10;
    uint64_t seq = 20;
    ASSERT_NO_FATAL_FAILURE(expectGraphRefused(s.other, s.otherId, seq, kOther));
    expectStatusAnswered(s.other, s.otherId, ++seq);

    // The holder's graph is taken once its bytes are in, and frees the bound.
    const uint64_t fed = feeder.stop();
    ASSERT_TRUE(s.holder.sendRaw(std::string(kHeld - kSent - fed, 'h')));
    ASSERT_NO_FATAL_FAILURE(expectGraphTaken(s.holder, 10));
    ASSERT_TRUE(s.other.sendRaw(RawClient::frame(createGraph(s.otherId, ++seq, kOther)) + std::string(kOther, 'o')));
    expectGraphTaken(s.other, seq);
}

// The bound is on graphs received together: a graph larger than the bound
// is taken when it comes alone, and while it is being received no other
// graph fits beside it.
TEST_F(RequestPathTest, AGraphAloneIsTakenBeyondTheBoundOfBytesBeingReceived) {
    Senders s;
    ASSERT_NO_FATAL_FAILURE(startWithSenders(s));

    const uint64_t kLone = 3 << 20;
    ASSERT_TRUE(s.holder.sendRaw(RawClient::frame(createGraph(s.holderId, 10, kLone)) + std::string(kLone, 'a')));
    ASSERT_NO_FATAL_FAILURE(expectGraphTaken(s.holder, 10));

    // Another lone one, over the bound and moving, the rest due: a small
    // graph does not fit beside it.
    const uint64_t kNext = 16 << 20;
    ASSERT_TRUE(s.holder.sendRaw(RawClient::frame(createGraph(s.holderId, 11, kNext)) + std::string(kLone / 2, 'b')));
    Feeder feeder(s.holder, kMovingPiece, kMovingIntervalMs, kNext - kLone / 2 - 1);
    uint64_t seq = 20;
    ASSERT_NO_FATAL_FAILURE(expectGraphRefused(s.other, s.otherId, seq, 4 << 10));
    const uint64_t fed = feeder.stop();
    ASSERT_TRUE(s.holder.sendRaw(std::string(kNext - kLone / 2 - fed, 'b')));
    expectGraphTaken(s.holder, 11);
}

// A graph holds what of it arrived, not what it announced: a sender that
// announces the largest graph there is and trickles it a byte at a time
// (never quiet for as long as the service waits for a stalled frame) refuses
// no other load.
TEST_F(RequestPathTest, ATrickledGraphRefusesNoOtherLoad) {
    startService();
    ServiceClient trickler("trickler");
    ServiceClient loader("loader");
    ASSERT_TRUE(trickler.ok() && loader.ok());
    const uint64_t kLargestGraph = 2147483647;
    ASSERT_TRUE(
        trickler.raw().sendRaw(RawClient::frame(createGraph(trickler.id(), trickler.nextSeq(), kLargestGraph)) + "t"));
    Feeder trickle(trickler.raw(), 1, 1500, kLargestGraph - 2);

    // Loads beside it, for several of its bytes: each is taken and serves.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        GraphSpec spec;
        spec.name = "small" + std::to_string(round);
        spec.bytes = std::string(296, static_cast<char>('a' + round));
        CreatedGraph graph = loader.createGraph(spec);
        ASSERT_EQ(0, graph.code) << logTail();
        ASSERT_NO_FATAL_FAILURE(expectGraphServes(loader, graph));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_GE(trickle.stop(), 2u) << "the trickle went on beside the loads";
    expectCleanStop();
}

// A client stopped for seconds in the middle of a graph's bytes (a signal, a
// debugger, swap) holds nothing another sender waits for: the service waits
// for it, the graph is taken and the client goes on.
TEST_F(RequestPathTest, AGraphWhoseSenderPausesForSecondsIsTaken) {
    startService();
    ServiceClient client("paused");
    ASSERT_TRUE(client.ok());
    for (int pauseMs : {3000, 5000}) {
        SCOPED_TRACE(pauseMs);
        GraphSpec spec;
        spec.name = "paused" + std::to_string(pauseMs);
        spec.bytes = std::string(16u << 20, static_cast<char>('0' + pauseMs / 1000));
        const uint64_t seq = client.nextSeq();
        const std::string bytes = e2e::createGraphBytes(client.id(), seq, spec);
        const size_t firstPart = bytes.size() / 4;
        ASSERT_TRUE(client.raw().sendRaw(bytes.substr(0, firstPart)));
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        ASSERT_TRUE(client.raw().sendRaw(bytes.substr(firstPart))) << "the connection was dropped\n" << logTail();
        CreatedGraph graph = client.awaitCreateGraph(seq);
        ASSERT_EQ(0, graph.code) << logTail();
        ASSERT_NO_FATAL_FAILURE(expectGraphServes(client, graph));
    }
    expectCleanStop();
}

// A graph that holds the bound and stops moving, trickled a byte at a time,
// gives it back once another graph is refused for want of it: it is refused
// in turn, the rest of its bytes are read and dropped, and its sender goes
// on; the other's next try is taken.
TEST_F(RequestPathTest, AStalledGraphHoldingTheBoundGivesItBackToTheNextLoad) {
    Senders s;
    ASSERT_NO_FATAL_FAILURE(startWithSenders(s));
    const uint64_t kHeld = 4 << 20;
    const uint64_t kSent = holdTheBound(s, 10, kHeld);
    Feeder trickle(s.holder, 1, 500, kHeld - kSent - 1);

    uint64_t seq = 20;
    const uint64_t kOther = 64 << 10;
    ASSERT_NO_FATAL_FAILURE(expectGraphRefused(s.other, s.otherId, seq, kOther));
    int code = -125;
    const long long deadline = steadyNowMs() + kRequestPathTimeoutMs;
    while (code == -125 && steadyNowMs() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(
            s.other.sendRaw(RawClient::frame(createGraph(s.otherId, ++seq, kOther)) + std::string(kOther, 'o')));
        VexaMsgRspBase answer;
        ASSERT_TRUE(s.other.receive(answer, kRequestPathTimeoutMs)) << logTail();
        ASSERT_EQ(seq, answer.req_seq_no()) << describe(answer);
        code = RawClient::codeOf(answer);
    }
    EXPECT_EQ(0, code) << logTail();

    const uint64_t trickled = trickle.stop();
    VexaMsgRspBase answer;
    ASSERT_TRUE(s.holder.receive(answer, kRequestPathTimeoutMs)) << logTail();
    EXPECT_EQ(10u, answer.req_seq_no()) << describe(answer);
    EXPECT_EQ(-125, RawClient::codeOf(answer)) << describe(answer);
    EXPECT_EQ(1, harness_.countInLog("Error: graph data on socket")) << logTail();
    // The rest of its bytes keep the stream in step; then it is served.
    ASSERT_TRUE(s.holder.sendRaw(std::string(kHeld - kSent - trickled, 'h')));
    expectStatusAnswered(s.holder, s.holderId, 11);
    ASSERT_TRUE(s.holder.sendRaw(RawClient::frame(createGraph(s.holderId, 12, kOther)) + std::string(kOther, 'n')));
    expectGraphTaken(s.holder, 12);
    expectCleanStop();
}

// What another user's loads met while a graph held the bound, as the exit
// status of the process that sent them.
enum OtherUserLoads {
    kRefusedThenTaken = 0,
    kNotConnected = 2,
    kNeverTaken = 3,
    kTakenAtOnce = 4,  // the bound was not held: nothing was tried
    kAnswerLost = 5,
};

// Sends graphs of `size` bytes, a new one as each is answered, until one is
// taken or `deadlineMs` passes.
int loadUntilTaken(uint64_t size, long long deadlineMs) {
    RawClient client;
    if (!client.connect())
        return kNotConnected;
    const uint64_t id = client.registerClient("other user");
    if (id == 0)
        return kNotConnected;
    long long firstRefusedMs = 0;
    for (uint64_t seq = 1; steadyNowMs() < deadlineMs; ++seq) {
        if (seq > 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (!client.sendRaw(RawClient::frame(createGraph(id, seq, size)) + std::string(size, 'u')))
            return kAnswerLost;
        VexaMsgRspBase answer;
        if (!client.receive(answer, kRequestPathTimeoutMs) || answer.req_seq_no() != seq)
            return kAnswerLost;
        if (RawClient::codeOf(answer) == 0) {
            printf("another user's load taken after %lu refused, %lld ms after the first refusal\n",
                   static_cast<unsigned long>(seq - 1), seq > 1 ? steadyNowMs() - firstRefusedMs : 0);
            fflush(stdout);
            return seq == 1 ? kTakenAtOnce : kRefusedThenTaken;
        }
        firstRefusedMs = firstRefusedMs == 0 ? steadyNowMs() : firstRefusedMs;
    }
    return kNeverTaken;
}

void RequestPathTest::expectTrickledGraphGivenBack(const TrickledHold& hold) {
    // Another user than the holder's root, in the service's group "users"
    // (the service serves no uid without an account).
    e2e::ThrowawayUsers others(true);
    if (!others.ok())
        GTEST_SKIP() << "no throwaway users: " << others.why();
    ASSERT_NO_FATAL_FAILURE(startService("\"max_pending_graph_data_mb\": " + std::to_string(hold.boundMb)));
    RawClient holder;
    ASSERT_TRUE(holder.connect());
    const uint64_t holderId = holder.registerClient("holder");
    ASSERT_NE(0u, holderId);
    ASSERT_TRUE(
        holder.sendRaw(RawClient::frame(createGraph(holderId, 10, hold.announced)) + std::string(hold.fast, 'h')));
    Feeder trickle(holder, 4 << 10, 1800, hold.announced - hold.fast - 1);

    const e2e::TestUser& other = others.memberC();
    const long long deadline = steadyNowMs() + hold.takenWithinMs;
    const pid_t loader = e2e::ThrowawayUsers::runAs(other, [&] { return loadUntilTaken(hold.otherLoad, deadline); });
    ASSERT_GT(loader, 0);
    EXPECT_EQ(kRefusedThenTaken, ServiceHarness::waitChild(loader, 3 * kRequestPathTimeoutMs)) << logTail();

    VexaMsgRspBase answer;
    ASSERT_TRUE(holder.receive(answer, kRequestPathTimeoutMs)) << logTail();
    EXPECT_EQ(10u, answer.req_seq_no()) << describe(answer);
    EXPECT_EQ(-125, RawClient::codeOf(answer)) << describe(answer);
    EXPECT_EQ(vexa::VEXA_GRAPH_TOO_SLOW, answer.create_graph().given_back()) << describe(answer);
    EXPECT_EQ(1, harness_.countInLog("arrived too slowly")) << logTail();
    EXPECT_GE(trickle.stop(), 4u << 10) << "the trickle went on";
    expectCleanStop();
}

// A member announces the largest graph, sends far more than the bound at
// full speed, then 4 KiB every 1.8 s: never quiet for long, but days from
// its end. Once another user's graph is refused for want of the bound, the
// slow graph is given back within seconds (-125, saying why, its connection
// kept), and the other user's loads, retried, are taken.
TEST_F(RequestPathTest, AGraphTrickledOverItsShareGivesTheBoundBackToAnotherUser) {
    expectTrickledGraphGivenBack({8, 2147483647, 64 << 20, 1 << 20, 60000});
}

// A member's graph holds 30 MiB of a 64 MiB bound, within its share, and
// then moves 4 KiB every 1.8 s. Another user's 40 MiB graph needs part of
// what it holds: once that one is refused, the slow graph is given back
// within seconds and the other user's retried load is taken.
TEST_F(RequestPathTest, AGraphTrickledWithinItsShareGivesTheBoundBackToALargerLoad) {
    expectTrickledGraphGivenBack({64, 40 << 20, 30 << 20, 40 << 20, 20000});
}

}  // namespace
