// The installed vexadaemon (simulated devices) against a table of hostile
// peers, one at a time. While each attacker is active a well-behaved client
// keeps registering and querying the status: its answers must stay prompt and
// be its own, and once the attacker is gone the service must give back the
// descriptors, threads and memory it took, without having filled its log.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/RawClient.h"
#include "tests/common/Sanitizers.h"
#include "tests/e2e/support/ProcessFigures.h"
#include "tests/e2e/support/ServiceHarness.h"

namespace {

using e2e::kServiceReadyLine;
using e2e::ProcessFigures;
using e2e::ServiceHarness;
using vexa::VexaMsgReqBase;
using vexa::VexaMsgRspBase;
using vexa_test::RawClient;
using vexa_test::steadyNowMs;

const int kStartTimeoutMs = 30000;
const int kAnswerTimeoutMs = 5000;

// The service's connection table; the slot-filling row opens one more.
const size_t kConnectionSlots = 2048;
const rlim_t kWantedDescriptors = 8192;

// Round trips may be this many times slower under attack than idle. Idle
// figures below the floor count as the floor, so that scheduler noise on a
// busy machine is not mistaken for a stall; a stall costs seconds. A flood
// keeps up to 64 requests queued ahead of the good client's; instrumented,
// unoptimised code makes each of them cost ten to twenty times more while
// the idle round trip hardly moves, so there only a stall is judged.
const double kMaxSlowdown = vexa_test::kAddressSanitizer ? 200.0 : 20.0;
const double kIdleFloorMs = 1.0;

// Sampling of the well-behaved client while an attacker is active.
const int kMinSamples = 10;
const long long kSampleWindowMs = 2000;
const long long kRowTimeLimitMs = 12000;
const int kSamplePauseMs = 40;

// The service is built like this test. Under AddressSanitizer freed memory
// waits in a quarantine, so its resident size is printed but not judged.
const bool kJudgeRss = !vexa_test::kAddressSanitizer;

// What the service may keep after a row, against the figures before it.
const int kDescriptorSlack = 2;
const int kThreadSlack = 2;
const long kRssSlackKiB = 32 * 1024;
const int kSettleTimeoutMs = 15000;
const long long kMaxLogGrowth = 1 << 20;

// Attackers number their requests from here, so that an answer meant for
// them is recognisable wherever it lands.
const uint64_t kAttackerSeq = 1000000000ull;

void pauseMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

double elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

VexaMsgReqBase queryStatus(uint64_t clientId, uint64_t seq, uint64_t type = 8) {
    VexaMsgReqBase request = RawClient::makeRequest(vexa::VEXA_MESSAGE_QUERY_STATUS_REQ, clientId, seq);
    request.mutable_query_status()->set_query_type(type);
    return request;
}

std::string describe(const VexaMsgRspBase& response) {
    std::ostringstream out;
    out << "type=" << response.base().msg_type() << " client=" << response.base().client_id()
        << " seq=" << response.req_seq_no() << " code=" << RawClient::codeOf(response);
    return out.str();
}

// A connected, registered attacker connection; null when that failed.
std::unique_ptr<RawClient> registeredAttacker(const std::string& name, uint64_t* id) {
    std::unique_ptr<RawClient> client(new RawClient);
    if (!client->connect()) {
        return nullptr;
    }
    *id = client->registerClient(name, kAttackerSeq);
    return *id == 0 ? nullptr : std::move(client);
}

// True when the service turned the connection down within `timeoutMs`: it
// answered with an error, or closed the connection. A success answer is not
// a refusal.
bool refusedWithin(RawClient& client, int timeoutMs, std::string* seen) {
    long long deadline = steadyNowMs() + timeoutMs;
    VexaMsgRspBase response;
    if (client.receiveUntil(response, deadline)) {
        *seen = describe(response);
        return RawClient::codeOf(response) != 0;
    }
    // Nothing whole arrived: the stream must have ended.
    return client.waitClosed(static_cast<int>(std::max(0ll, deadline - steadyNowMs())));
}

// The client whose service is measured. Every sample registers anew on the
// same connection (the service replaces the previous record) and queries the
// status under the new id; every answer it gets must be the one it asked for.
class WellBehavedClient {
public:
    bool open() {
        id_ = 0;
        return conn_.connect();
    }

    // One register + query-status round trip, in ms; -1 when an answer did
    // not come in time (the connection is then opened anew).
    double sample() {
        auto start = std::chrono::steady_clock::now();
        VexaMsgReqBase reg = RawClient::makeRequest(vexa::VEXA_MESSAGE_REGISTER_REQ, 0, nextSeq_++);
        reg.mutable_register_()->set_client_name("good");
        reg.mutable_register_()->set_api_major_version(2);
        VexaMsgRspBase answer;
        if (!exchange(reg, vexa::VEXA_MESSAGE_REGISTER_RSP, &answer)) {
            return fail();
        }
        uint64_t newId = answer.base().client_id();
        if (RawClient::codeOf(answer) != 0 || newId <= id_) {
            stray_.push_back("register answer " + describe(answer));
            return fail();
        }
        id_ = newId;
        if (!exchange(queryStatus(id_, nextSeq_++), vexa::VEXA_MESSAGE_QUERY_STATUS_RSP, &answer)) {
            return fail();
        }
        if (answer.base().client_id() != id_) {
            stray_.push_back("status answer " + describe(answer));
        }
        return elapsedMs(start);
    }

    const std::vector<std::string>& strayAnswers() const { return stray_; }
    void clearStrayAnswers() { stray_.clear(); }

private:
    // Sends `request` and reads answers until the one with its sequence
    // number; anything else that arrives is recorded as stray.
    bool exchange(const VexaMsgReqBase& request, vexa::VexaMsgType expectedType, VexaMsgRspBase* answer) {
        uint64_t seq = request.req_seq_no();
        if (!conn_.send(request, kAnswerTimeoutMs)) {
            return false;
        }
        long long deadline = steadyNowMs() + kAnswerTimeoutMs;
        while (conn_.receiveUntil(*answer, deadline)) {
            if (answer->req_seq_no() == seq && answer->base().msg_type() == expectedType) {
                return true;
            }
            stray_.push_back(describe(*answer));
        }
        return false;
    }

    double fail() {
        open();
        return -1;
    }

    RawClient conn_;
    uint64_t id_ = 0;
    uint64_t nextSeq_ = 1;
    std::vector<std::string> stray_;
};

// One hostile peer. start() returns once the attack is under way; stop()
// ends it, closes its connections, joins its threads and checks what the
// service did to it (with gtest expectations, on the test's thread).
class Attacker {
public:
    virtual ~Attacker() = default;
    virtual bool start() = 0;
    virtual void stop() = 0;
};

// Runs `body` on a thread until stop() is asked for.
class ThreadedAttacker : public Attacker {
public:
    ~ThreadedAttacker() override { join(); }

protected:
    void run(std::function<void()> body) { thread_ = std::thread(std::move(body)); }
    void join() {
        stopping_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool stopping() const { return stopping_.load(); }
    const std::atomic<bool>* stopFlag() const { return &stopping_; }

private:
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Registers, then writes status queries as fast as the service takes them
// and never reads an answer.
class FloodNeverRead : public ThreadedAttacker {
public:
    bool start() override {
        uint64_t id = 0;
        conn_ = registeredAttacker("flood", &id);
        if (!conn_) {
            return false;
        }
        std::string batch;
        for (uint64_t i = 1; i <= 64; ++i) {
            batch += RawClient::frame(queryStatus(id, kAttackerSeq + i));
        }
        run([this, batch] {
            // Bytes go out as one endless stream of whole frames.
            size_t offset = 0;
            while (!stopping()) {
                size_t sent = conn_->sendSome(batch.data() + offset, batch.size() - offset, 100);
                offset = (offset + sent) % batch.size();
                if (sent == 0) {
                    pauseMs(20);  // not read, or dropped by the service
                }
            }
        });
        return true;
    }
    void stop() override {
        join();
        conn_.reset();
    }

private:
    std::unique_ptr<RawClient> conn_;
};

// Several connections, each on its own thread, write status queries as fast
// as the service takes them and never read an answer. A connection the
// service gives up on is replaced at once, so the flood lasts the whole row.
class FloodFromMany : public ThreadedAttacker {
public:
    FloodFromMany(int connections, bool registered) : connections_(connections), registered_(registered) {}
    ~FloodFromMany() override { stopAll(); }

    bool start() override {
        for (int i = 0; i < connections_; ++i) {
            threads_.emplace_back([this, i] { flood(i); });
        }
        return true;
    }
    void stop() override {
        stopAll();
        printf("    flood connections opened: %d\n", opened_.load());
    }

private:
    void flood(int index) {
        RawClient conn;
        std::string batch;
        size_t offset = 0;
        while (!stopping()) {
            if (!conn.isOpen()) {
                uint64_t id = 0;
                if (!conn.connect(vexa_test::kServiceSocket, 1000) ||
                    (registered_ && (id = conn.registerClient("flood" + std::to_string(index), kAttackerSeq)) == 0)) {
                    conn.close();
                    pauseMs(10);
                    continue;
                }
                ++opened_;
                batch.clear();
                for (uint64_t i = 1; i <= 64; ++i) {
                    batch += RawClient::frame(queryStatus(id, kAttackerSeq + i));
                }
                offset = 0;
            }
            size_t sent = conn.sendSome(batch.data() + offset, batch.size() - offset, 50);
            offset = (offset + sent) % batch.size();
            if (sent == 0 && (errno == EPIPE || errno == ECONNRESET)) {
                conn.close();  // given up on by the service: start again
            }
        }
    }

    void stopAll() {
        join();
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
        threads_.clear();
    }

    const int connections_;
    const bool registered_;
    std::vector<std::thread> threads_;
    std::atomic<int> opened_{0};
};

// Registers, queues far more answers than its socket holds without reading
// them, then unregisters.
class StopReadingThenUnregister : public Attacker {
public:
    bool start() override {
        uint64_t id = 0;
        conn_ = registeredAttacker("stalled", &id);
        if (!conn_) {
            return false;
        }
        std::string bytes;
        // Each small answer costs the service's socket far more than its
        // size, so a few thousand fill it.
        for (uint64_t i = 1; i <= kQueries; ++i) {
            bytes += RawClient::frame(queryStatus(id, kAttackerSeq + i));
        }
        bytes += RawClient::frame(
            RawClient::makeRequest(vexa::VEXA_MESSAGE_UNREGISTER_REQ, id, kAttackerSeq + kQueries + 1));
        // The service may stop reading a client it gave up on: a short write
        // is part of the attack, not a failure of it.
        conn_->sendRaw(bytes, 3000);
        return true;
    }
    void stop() override { conn_.reset(); }

private:
    static constexpr uint64_t kQueries = 3000;
    std::unique_ptr<RawClient> conn_;
};

// Connects, registers and hangs up without waiting for the answer, again
// and again.
class ReconnectLoop : public ThreadedAttacker {
public:
    bool start() override {
        run([this] {
            for (uint64_t round = 0; !stopping(); ++round) {
                RawClient client;
                if (client.connect(vexa_test::kServiceSocket, 1000)) {
                    VexaMsgReqBase reg = RawClient::makeRequest(vexa::VEXA_MESSAGE_REGISTER_REQ, 0, kAttackerSeq);
                    reg.mutable_register_()->set_client_name("again" + std::to_string(round));
                    client.send(reg, 1000);
                    ++rounds_;
                }
                pauseMs(5);
            }
        });
        return true;
    }
    void stop() override {
        join();
        printf("    reconnect rounds: %d\n", rounds_.load());
    }

private:
    std::atomic<int> rounds_{0};
};

// Ten connections that each send half a frame and then nothing.
class HalfFrameStallers : public Attacker {
public:
    bool start() override {
        for (int i = 0; i < 10; ++i) {
            std::unique_ptr<RawClient> client(new RawClient);
            VexaMsgReqBase request = queryStatus(0, kAttackerSeq + i);
            if (!client->connect() || !client->sendPartial(request, RawClient::frame(request).size() / 2)) {
                return false;
            }
            conns_.push_back(std::move(client));
        }
        return true;
    }
    void stop() override { conns_.clear(); }

private:
    std::vector<std::unique_ptr<RawClient>> conns_;
};

// Registers, then sends status queries a byte at a time, each frame
// finished within 2 s, the shortest time the service waits for a stalled
// frame; every frame it finished must be answered.
class Trickler : public ThreadedAttacker {
public:
    bool start() override {
        uint64_t id = 0;
        conn_ = registeredAttacker("trickler", &id);
        if (!conn_) {
            return false;
        }
        run([this, id] {
            for (uint64_t seq = kAttackerSeq + 1; !stopping(); ++seq) {
                std::string bytes = RawClient::frame(queryStatus(id, seq));
                int interval = std::min<int>(100, static_cast<int>(kFrameBudgetMs / (bytes.size() - 1)));
                if (!conn_->trickle(bytes, interval, stopFlag())) {
                    return;
                }
                completed_.push_back(seq);
            }
        });
        return true;
    }
    void stop() override {
        join();
        printf("    trickled frames: %zu\n", completed_.size());
        EXPECT_FALSE(completed_.empty());
        for (uint64_t seq : completed_) {
            VexaMsgRspBase answer;
            ASSERT_TRUE(conn_->receive(answer, kAnswerTimeoutMs)) << "no answer to trickled frame " << seq;
            EXPECT_EQ(seq, answer.req_seq_no()) << describe(answer);
        }
        conn_.reset();
    }

private:
    static constexpr long kFrameBudgetMs = 1500;
    std::unique_ptr<RawClient> conn_;
    std::vector<uint64_t> completed_;  // written by the thread until join()
};

// Announces a frame of 2 GiB - 1 bytes, sends a little of it and waits.
class OverlongLength : public Attacker {
public:
    bool start() override {
        return conn_.connect() && conn_.sendRaw(RawClient::lengthField(0x7fffffff) + std::string(1024, 'x'));
    }
    void stop() override {
        std::string seen;
        EXPECT_TRUE(refusedWithin(conn_, 10000, &seen)) << seen;
    }

private:
    RawClient conn_;
};

// Sends one huge frame from a thread (the service may read it slowly, or
// refuse it half-way), then checks it was refused.
class HugeFrame : public ThreadedAttacker {
public:
    bool start() override {
        uint64_t id = 0;
        conn_ = registeredAttacker("huge", &id);
        if (!conn_) {
            return false;
        }
        std::string bytes = build(id);
        printf("    frame of %zu bytes\n", bytes.size());
        run([this, bytes] { sent_ = conn_->sendSome(bytes.data(), bytes.size(), 20000); });
        return true;
    }
    void stop() override {
        join();
        printf("    sent %zu bytes\n", sent_);
        std::string seen;
        EXPECT_TRUE(refusedWithin(*conn_, 10000, &seen)) << seen;
        conn_.reset();
    }

protected:
    virtual std::string build(uint64_t clientId) const = 0;

private:
    std::unique_ptr<RawClient> conn_;
    size_t sent_ = 0;  // written by the thread until join()
};

// A group-device request whose graph-tag map has millions of entries.
class HugeGroupMap : public HugeFrame {
protected:
    std::string build(uint64_t clientId) const override {
        const size_t kEntries = 2500000;
        VexaMsgReqBase envelope =
            RawClient::makeRequest(vexa::VEXA_MESSAGE_GROUP_DEVICE_REQ, clientId, kAttackerSeq + 1);
        vexa::VexaMsgReqGroupDevice head;
        head.set_group_tag("9");
        head.set_device_num(1);
        // Map entries written by hand: field 4, each an entry message with a
        // 7-character key (field 1) and the value 1 (field 2).
        std::string member = head.SerializeAsString();
        member.reserve(member.size() + kEntries * 13);
        char key[16];
        for (size_t i = 0; i < kEntries; ++i) {
            snprintf(key, sizeof(key), "%07zu", i);
            member.append("\x22\x0b\x0a\x07", 4);
            member.append(key, 7);
            member.append("\x10\x01", 2);
        }
        std::string body = envelope.SerializeAsString() + "\x9a\x01" + varint(member.size()) + member;
        return RawClient::lengthField(static_cast<int32_t>(body.size())) + body;
    }

private:
    static std::string varint(uint64_t value) {
        std::string out;
        for (; value >= 0x80; value >>= 7) {
            out += static_cast<char>((value & 0x7f) | 0x80);
        }
        return out + static_cast<char>(value);
    }
};

// A register request with a 40 MiB client name.
class HugeClientName : public HugeFrame {
protected:
    std::string build(uint64_t) const override {
        VexaMsgReqBase request = RawClient::makeRequest(vexa::VEXA_MESSAGE_REGISTER_REQ, 0, kAttackerSeq + 1);
        request.mutable_register_()->set_client_name(std::string(40 << 20, 'n'));
        return RawClient::frame(request);
    }
};

// Opens a connection for every slot of the service's table and one more:
// the service must turn the surplus away and keep serving.
class FillEverySlot : public Attacker {
public:
    bool start() override {
        conns_ = RawClient::connectMany(kConnectionSlots + 1, vexa_test::kServiceSocket, 2000);
        printf("    connected %zu of %zu\n", conns_.size(), kConnectionSlots + 1);
        return !conns_.empty();
    }
    void stop() override {
        // Refused ones are closed by the service; a connection still open
        // has a slot (or is waiting for one, which counts as refused too).
        size_t refused = kConnectionSlots + 1 - conns_.size();
        for (auto& conn : conns_) {
            if (conn->waitClosed(0)) {
                ++refused;
            }
        }
        printf("    refused %zu\n", refused);
        EXPECT_GE(refused, 1u);
        conns_.clear();
    }

private:
    std::vector<std::unique_ptr<RawClient>> conns_;
};

struct Row {
    const char* name;
    std::function<std::unique_ptr<Attacker>()> make;
};

template <typename T>
std::function<std::unique_ptr<Attacker>()> maker() {
    return [] { return std::unique_ptr<Attacker>(new T); };
}

class HostilePeerTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness_.ok()) << harness_.setupError();
        ASSERT_TRUE(ServiceHarness::isLockFree(e2e::kServiceAliveLock)) << "another service is running";
        // Before the start: the service inherits the limit and raises its
        // own soft limit to it.
        ASSERT_TRUE(raiseDescriptorLimit()) << "need " << kWantedDescriptors << " descriptors for the slot row";
        harness_.writeServiceConfig(e2e::simulatedDeviceConfig());
        ASSERT_TRUE(harness_.start({}));
        ASSERT_TRUE(harness_.waitForLog(kServiceReadyLine, kStartTimeoutMs)) << harness_.log();
    }

    void TearDown() override {
        if (harness_.pid() > 0 && harness_.waitExit(0) == -1 && harness_.signal(SIGUSR1)) {
            EXPECT_EQ(0, harness_.waitExit(kStartTimeoutMs)) << harness_.log().substr(0, 20000);
        }
    }

    static bool raiseDescriptorLimit() {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return false;
        }
        if (limit.rlim_max < kWantedDescriptors) {
            limit.rlim_max = kWantedDescriptors;  // needs privilege; checked below
        }
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        return getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= kConnectionSlots + 256;
    }

    // The median of samples taken while the attack lasts.
    double measure(std::vector<double>* samples, int* failures) {
        long long start = steadyNowMs();
        while (steadyNowMs() - start < kRowTimeLimitMs) {
            double ms = good_.sample();
            if (ms < 0) {
                ++*failures;
                ms = kAnswerTimeoutMs;
            }
            samples->push_back(ms);
            if (static_cast<int>(samples->size()) >= kMinSamples && steadyNowMs() - start >= kSampleWindowMs) {
                break;
            }
            pauseMs(kSamplePauseMs);
        }
        return median(*samples);
    }

    // Waits until the service is back near `base`; the figures reached.
    ProcessFigures settle(const ProcessFigures& base) {
        ProcessFigures now;
        long long deadline = steadyNowMs() + kSettleTimeoutMs;
        do {
            now = e2e::readProcessFigures(harness_.pid());
            if (now.valid() && now.descriptors <= base.descriptors + kDescriptorSlack &&
                now.threads <= base.threads + kThreadSlack &&
                (!kJudgeRss || now.rssKiB <= base.rssKiB + kRssSlackKiB)) {
                break;
            }
            pauseMs(100);
        } while (steadyNowMs() < deadline);
        return now;
    }

    // A client that arrives after the row is served like any other.
    static void expectNewClientServed() {
        RawClient fresh;
        ASSERT_TRUE(fresh.connect(vexa_test::kServiceSocket, 5000));
        uint64_t id = fresh.registerClient("after");
        EXPECT_NE(0u, id);
        EXPECT_EQ(0, fresh.unregisterClient(id, 1));
    }

    void runRow(const Row& row, double idleMs) {
        SCOPED_TRACE(row.name);
        printf("  %s\n", row.name);
        const ProcessFigures base = e2e::readProcessFigures(harness_.pid());
        ASSERT_TRUE(base.valid()) << "the service is gone";
        const long long logAtStart = harness_.logSize();
        std::unique_ptr<Attacker> attacker = row.make();
        good_.clearStrayAnswers();
        ASSERT_TRUE(attacker->start()) << "attacker could not start";
        std::vector<double> samples;
        int failures = 0;
        double rowMs = measure(&samples, &failures);
        attacker->stop();
        attacker.reset();

        double ratio = rowMs / idleMs;
        printf("    round trip median %.3f ms over %zu samples, %.1fx idle, %d without answer\n", rowMs, samples.size(),
               ratio, failures);
        EXPECT_EQ(0, failures);
        EXPECT_LE(ratio, kMaxSlowdown);
        for (size_t i = 0; i < good_.strayAnswers().size() && i < 5; ++i) {
            ADD_FAILURE() << "answer not meant for the good client: " << good_.strayAnswers()[i];
        }

        ProcessFigures after = settle(base);
        printf("    after: %s (start %s), log +%lld bytes\n", after.text().c_str(), base.text().c_str(),
               harness_.logSize() - logAtStart);
        ASSERT_TRUE(after.valid()) << "the service is gone";
        EXPECT_LE(after.descriptors, base.descriptors + kDescriptorSlack);
        EXPECT_LE(after.threads, base.threads + kThreadSlack);
        if (kJudgeRss) {
            EXPECT_LE(after.rssKiB, base.rssKiB + kRssSlackKiB);
        }
        expectNewClientServed();
        fflush(stdout);
    }

    ServiceHarness harness_;
    WellBehavedClient good_;
};

TEST_F(HostilePeerTest, EachAttackerLeavesOthersServedAndNothingBehind) {
    ASSERT_TRUE(good_.open());
    // Warm-up: what the first clients make once stays in the baseline.
    for (int i = 0; i < 5; ++i) {
        ASSERT_GE(good_.sample(), 0) << harness_.log();
    }
    expectNewClientServed();
    std::vector<double> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(good_.sample());
        pauseMs(kSamplePauseMs);
    }
    ASSERT_GE(*std::min_element(idle.begin(), idle.end()), 0);
    double idleMs = std::max(median(idle), kIdleFloorMs);
    const long long logAtStart = harness_.logSize();
    printf("idle round trip median %.3f ms (counted as %.3f)\n", median(idle), idleMs);

    const Row rows[] = {
        {"flood, never read", maker<FloodNeverRead>()},
        {"flood from eight registered connections, never read",
         [] { return std::unique_ptr<Attacker>(new FloodFromMany(8, true)); }},
        {"flood from eight unregistered connections, never read",
         [] { return std::unique_ptr<Attacker>(new FloodFromMany(8, false)); }},
        {"stop reading, then unregister", maker<StopReadingThenUnregister>()},
        {"reconnect loop", maker<ReconnectLoop>()},
        {"ten half frames, stalled", maker<HalfFrameStallers>()},
        {"trickled frames", maker<Trickler>()},
        {"over-long length", maker<OverlongLength>()},
        {"group request with millions of map entries", maker<HugeGroupMap>()},
        {"40 MiB client name", maker<HugeClientName>()},
        {"every connection slot and one more", maker<FillEverySlot>()},
    };
    for (const Row& row : rows) {
        runRow(row, idleMs);
    }

    long long logGrowth = harness_.logSize() - logAtStart;
    printf("service log grew by %lld bytes\n", logGrowth);
    EXPECT_LT(logGrowth, kMaxLogGrowth);
    std::string log = harness_.log();
    EXPECT_EQ(std::string::npos, log.find("Sanitizer")) << log.substr(0, 20000);
    EXPECT_EQ(std::string::npos, log.find("runtime error:")) << log.substr(0, 20000);
}

}  // namespace
