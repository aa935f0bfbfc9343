// The snapshot socket: framing, timing, readers that misbehave, and the safe
// creation of the socket file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "protocol/vexa_message.pb.h"
#include "service/src/InfoPrinter.h"
#include "tests/common/SendDescriptors.h"
#include "tests/common/SnapshotReader.h"
#include "tests/common/TempDir.h"
#include "tests/common/TestWait.h"

namespace vexa {
namespace {

using SteadyClock = std::chrono::steady_clock;

long long msSince(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

using Reader = vexa_test::SnapshotReader;

class SnapshotServerTest : public testing::Test {
protected:
    std::unique_ptr<SnapshotServer> startServer(long periodMs, int sendTimeoutMs = 1000, size_t payload = 0) {
        SnapshotServer::Settings settings;
        settings.path = path_;
        settings.periodMs = periodMs;
        settings.sendTimeoutMs = sendTimeoutMs;
        return std::make_unique<SnapshotServer>(settings, [this, payload](const std::shared_ptr<InfoPackage>& package) {
            package->Clear();
            package->mutable_memory()->set_total_mib(++collections_);
            if (payload > 0) {
                package->add_clients()->set_client_name(std::string(payload, 'x'));
            }
            return true;
        });
    }

    vexa_test::TempDir dir_;
    const std::string path_ = dir_.path() + "/snapshot.sock";
    std::atomic<uint64_t> collections_{0};
};

TEST_F(SnapshotServerTest, FirstFrameAtOnceThenOnePerPeriod) {
    // A long period: the first frame can only come from the accept, and one
    // sent only at the end of a period stands far from a slow accept.
    auto server = startServer(2000);
    Reader reader(path_);
    ASSERT_TRUE(reader.connected());
    auto start = SteadyClock::now();
    InfoPackage package;
    ASSERT_TRUE(reader.readFrame(&package, 10000));
    EXPECT_LT(msSince(start), 1000);
    uint64_t first = package.memory().total_mib();
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(reader.readFrame(&package, 10000));
        EXPECT_EQ(first + static_cast<uint64_t>(i), package.memory().total_mib());
    }
    // Three periods of 2000 ms, loosely.
    EXPECT_GE(msSince(start), 3000);
}

TEST_F(SnapshotServerTest, NoCollectionWithoutReaders) {
    auto server = startServer(20);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0u, collections_.load());
}

TEST_F(SnapshotServerTest, ReaderThatStopsReadingIsDroppedOthersKeepReceiving) {
    auto server = startServer(20, 200, 256 * 1024);
    Reader stalled(path_);
    Reader good(path_);
    ASSERT_TRUE(stalled.connected());
    ASSERT_TRUE(good.connected());
    InfoPackage package;
    // Well past the point where the stalled reader's buffer is full.
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(good.readFrame(&package, 5000)) << "frame " << i;
    }
    EXPECT_TRUE(stalled.drainUntilClosed(10000));
    ASSERT_TRUE(good.readFrame(&package, 5000));
}

TEST_F(SnapshotServerTest, WhatReadersSendIsDiscardedDescriptorsIncluded) {
    auto server = startServer(300);
    Reader chatty(path_);
    ASSERT_TRUE(chatty.connected());
    InfoPackage package;
    ASSERT_TRUE(chatty.readFrame(&package, 1000));
    // Bytes with a descriptor passed along.
    int passed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    char data[64] = "hello";
    ASSERT_EQ(static_cast<ssize_t>(sizeof(data)),
              vexa_test::sendWithDescriptors(chatty.fd(), data, sizeof(data), {passed}));
    ::close(passed);
    uint64_t before = collections_.load();
    auto start = SteadyClock::now();
    ASSERT_TRUE(chatty.readFrame(&package, 3000));
    ASSERT_TRUE(chatty.readFrame(&package, 3000));
    // Unread input would wake the server at every wait: frames back to back.
    EXPECT_LE(collections_.load() - before, 2u + static_cast<uint64_t>(msSince(start) / 300) + 2);
}

TEST_F(SnapshotServerTest, PlantedSymlinkIsReplacedNotFollowed) {
    const std::string victim = dir_.path() + "/victim";
    std::ofstream(victim) << "keep";
    ASSERT_EQ(0, ::symlink(victim.c_str(), path_.c_str()));
    auto server = startServer(1000);
    struct stat st {};
    ASSERT_EQ(0, ::lstat(path_.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    std::ifstream in(victim);
    std::string content;
    in >> content;
    EXPECT_EQ("keep", content);
    Reader reader(path_);
    InfoPackage package;
    EXPECT_TRUE(reader.readFrame(&package, 1000));
}

TEST_F(SnapshotServerTest, AbandonedCollectionWritesNothingAndStopReturns) {
    SnapshotServer::Settings settings;
    settings.path = path_;
    auto server = std::make_unique<SnapshotServer>(settings, [](const std::shared_ptr<InfoPackage>&) { return false; });
    Reader reader(path_);
    ASSERT_TRUE(reader.connected());
    InfoPackage package;
    EXPECT_FALSE(reader.readFrame(&package, 300));
    server.reset();
    struct stat st {};
    EXPECT_NE(0, ::lstat(path_.c_str(), &st));
}

// The server thread's voluntary context switches so far (how often it went
// to sleep); -1 when there is not exactly one such thread in this process.
long snapshotServerSleeps() {
    long found = -1;
    int threads = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "InfoServer") {
            continue;
        }
        ++threads;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                found = std::stol(line.substr(line.find(':') + 1));
            }
        }
    }
    return threads == 1 ? found : -1;
}

// Idle, with no reader, the server sleeps through whole periods: its socket
// file is looked at by whoever calls watchSocket, not by waking it.
TEST_F(SnapshotServerTest, AnIdleServerWakesOncePerPeriod) {
    const long kPeriodMs = 500;
    const long kWatchedMs = 3000;
    auto server = startServer(kPeriodMs);
    long before = -1;
    ASSERT_TRUE(vexa_test::eventually([&] { return (before = snapshotServerSleeps()) >= 0; }, 5000));
    const auto start = SteadyClock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(kWatchedMs));
    const long sleeps = snapshotServerSleeps() - before;
    const long periods = msSince(start) / kPeriodMs + 1;
    // A few more for a start or a stray wake-up; a wake-up every 100 ms
    // would be thirty.
    EXPECT_LE(sleeps, periods + 3) << "over " << msSince(start) << " ms";
}

// Removed or replaced, the socket file is bound again once watchSocket sees
// it, and readers reach the server through it.
TEST_F(SnapshotServerTest, SocketFileTakenAwayIsBoundAgainWhenWatched) {
    auto server = startServer(5000);
    struct Case {
        const char* what;
        bool replaceWithFile;
    } cases[] = {{"removed", false}, {"replaced by a file", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, ::unlink(path_.c_str()));
        if (c.replaceWithFile) {
            std::ofstream(path_) << "planted";
        }
        // The socket file appears a moment before the new listener listens.
        std::unique_ptr<Reader> reader;
        ASSERT_TRUE(vexa_test::eventually([&] {
            server->watchSocket();
            reader = std::make_unique<Reader>(path_);
            return reader->connected();
        }));
        InfoPackage package;
        EXPECT_TRUE(reader->readFrame(&package, 3000));
    }
}

// A wait for what is left until a deadline never ends before it: a left-over
// fraction of a millisecond counts as a whole one, so the server does not
// come back at once again and again until the deadline.
TEST(SnapshotServerWaitTest, WaitsUntilADeadlineRoundUp) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    const SteadyClock::time_point now = SteadyClock::now();
    struct Case {
        nanoseconds left;
        long ms;
    } cases[] = {
        {-milliseconds(3), 0},      {nanoseconds(0), 0},
        {nanoseconds(1), 1},        {microseconds(300), 1},
        {microseconds(999), 1},     {milliseconds(1), 1},
        {microseconds(1001), 2},    {milliseconds(4999) + microseconds(1), 5000},
        {milliseconds(5000), 5000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.ms, SnapshotServer::msUntil(now + c.left, now)) << c.left.count() << " ns";
    }
}

// A snapshot source whose pool has not run yet: it holds the package and its
// reporter until the test lets it write.
struct HeldSource {
    std::mutex mutex;
    std::shared_ptr<InfoPackage> package;
    std::unique_ptr<PackagePartReporter> done;
    std::promise<void> asked;

    void hold(InfoPrinter* printer, std::shared_ptr<InfoPackage> p) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            package = std::move(p);
            done = std::make_unique<PackagePartReporter>(printer, "held");
        }
        asked.set_value();
    }
    // Writes its part, reports it and lets the package go.
    void finish() {
        std::lock_guard<std::mutex> lock(mutex);
        package->add_graphs()->set_graph_name("late");
        package.reset();
        done->report();
        done.reset();
    }
};

class SnapshotCollectionTest : public testing::Test {
protected:
    // Clients and devices report at once; graphs is held.
    InfoPrinter::Parts parts() {
        InfoPrinter::Parts p;
        p.packClients = [this](std::shared_ptr<InfoPackage> package) {
            PackagePartReporter done(printer_.get(), "clients");
            package->add_clients()->set_client_name("client");
        };
        p.packDevices = [this](std::shared_ptr<InfoPackage> package) {
            PackagePartReporter done(printer_.get(), "devices");
            package->add_devices();
        };
        p.packGraphs = [this](std::shared_ptr<InfoPackage> package) { held_.hold(printer_.get(), std::move(package)); };
        p.packMemory = [](InfoPackage* package) { package->mutable_memory()->set_total_mib(7); };
        return p;
    }

    std::unique_ptr<InfoPrinter> printer_ = std::make_unique<InfoPrinter>(parts());
    // Destroyed first: a reporter it still holds reports to a live printer.
    HeldSource held_;
};

TEST_F(SnapshotCollectionTest, CollectionWaitsForItsLastSource) {
    auto package = std::make_shared<InfoPackage>();
    auto collected = std::async(std::launch::async, [&] { return printer_->collectInfoPackage(package); });
    held_.asked.get_future().wait();
    // The other sources have reported; the held one has not.
    EXPECT_NE(std::future_status::ready, collected.wait_for(std::chrono::seconds(0)));
    held_.finish();
    ASSERT_TRUE(collected.get());
    EXPECT_EQ(1, package->clients_size());
    EXPECT_EQ(1, package->devices_size());
    ASSERT_EQ(1, package->graphs_size());
    EXPECT_EQ("late", package->graphs(0).graph_name());
    EXPECT_EQ(7u, package->memory().total_mib());
}

TEST_F(SnapshotCollectionTest, AnAbandonedPackageLivesUntilItsLateSourceLetsItGo) {
    auto package = std::make_shared<InfoPackage>();
    std::weak_ptr<InfoPackage> watch = package;
    auto collected = std::async(std::launch::async, [&] { return printer_->collectInfoPackage(package); });
    held_.asked.get_future().wait();
    printer_->stop();
    EXPECT_FALSE(collected.get());
    package.reset();
    ASSERT_FALSE(watch.expired());
    held_.finish();
    EXPECT_TRUE(watch.expired());
}

TEST(SnapshotCollectionPartsTest, SourcesLeftUnsetAreNotWaitedFor) {
    InfoPrinter* self = nullptr;
    InfoPrinter::Parts parts;
    parts.packGraphs = [&self](std::shared_ptr<InfoPackage> package) {
        PackagePartReporter done(self, "graphs");
        package->add_graphs();
    };
    InfoPrinter printer(parts);
    self = &printer;
    auto package = std::make_shared<InfoPackage>();
    EXPECT_TRUE(printer.collectInfoPackage(package));
    EXPECT_EQ(1, package->graphs_size());
}

// Below a second the prints would follow each other without pause.
TEST(InfoPrinterIntervalTest, PrintIntervalInWholeSecondsAtLeastOne) {
    const struct {
        int ms;
        long seconds;
    } cases[] = {{-1, 5}, {0, 5}, {1, 1}, {999, 1}, {1000, 1}, {1500, 1}, {5000, 5}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.seconds, InfoPrinter::intervalSeconds(c.ms)) << c.ms;
    }
}

}  // namespace
}  // namespace vexa
