// A listener whose socket file someone removed or replaced is bound again at
// its path, and connections reach the new one.
#include "service/src/ListenerKeeper.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/TempDir.h"
#include "tests/common/TestWait.h"
#include "utils/ConnectionUDS.h"
#include "utils/Poller.h"

namespace {

using IPC::ConnectionUDS;
using vexa::RebindEpisode;

// A plain socket bound and listening at `path`; its descriptor.
int listenAt(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0) {
        ADD_FAILURE() << "listen at " << path << ": " << std::strerror(errno);
    }
    return fd;
}

// A listener at "s.sock" in a directory of its own, for a keeper to keep.
struct ListenedPath {
    ListenedPath() : path(dir.file("s.sock")), listener(std::make_shared<ConnectionUDS>(&poller)) {
        listener->create(path, access);
        listener->listen();
    }

    vexa_test::TempDir dir;
    const std::string path;
    IPC::Poller poller;
    const IPC::AccessAttribute access{"", "", 0600};
    std::shared_ptr<ConnectionUDS> listener;
};

TEST(ListenerKeeperTest, RemovedOrReplacedSocketIsBoundAgain) {
    struct Case {
        const char* label;
        std::function<int(const std::string&)> tamper;  // a descriptor to close afterwards, or -1
    };
    const Case cases[] = {
        {"removed", [](const std::string& p) { return unlink(p.c_str()) == 0 ? -1 : -2; }},
        {"replaced by another socket",
         [](const std::string& p) {
             const std::string beside = p + ".other";
             const int fd = listenAt(beside);
             return rename(beside.c_str(), p.c_str()) == 0 ? fd : -2;
         }},
        {"replaced by a file",
         [](const std::string& p) {
             return unlink(p.c_str()) == 0 && close(open(p.c_str(), O_CREAT | O_WRONLY, 0600)) == 0 ? -1 : -2;
         }},
        {"replaced by a directory that is not empty",
         [](const std::string& p) {
             return unlink(p.c_str()) == 0 && mkdir(p.c_str(), 0700) == 0 &&
                            close(open((p + "/kept").c_str(), O_CREAT | O_WRONLY, 0600)) == 0
                        ? -1
                        : -2;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ListenedPath listened;
        const std::string& path = listened.path;
        IPC::Poller& poller = listened.poller;
        auto& listener = listened.listener;
        vexa::ListenerKeeper keeper(path, listened.access);
        EXPECT_TRUE(listener->holdsSocketFile());
        EXPECT_FALSE(keeper.keep(&listener, &poller)) << "its own file stays";

        const int other = c.tamper(path);
        ASSERT_NE(-2, other) << std::strerror(errno);
        EXPECT_FALSE(listener->holdsSocketFile());
        ConnectionUDS* before = listener.get();
        ASSERT_TRUE(vexa_test::eventually([&] { return keeper.keep(&listener, &poller); }, 10000));
        EXPECT_NE(before, listener.get());
        EXPECT_TRUE(listener->holdsSocketFile());

        // A client reaches the new listener.
        ConnectionUDS client(nullptr);
        ASSERT_TRUE(client.connect(path));
        ConnectionUDS* accepted = new ConnectionUDS(&poller);
        accepted->accept(listener.get());
        EXPECT_TRUE(accepted->connected());
        client.close();
        if (other >= 0)
            close(other);
        listener->close();
        struct stat st;
        EXPECT_NE(0, lstat(path.c_str(), &st)) << "the new listener's file goes with it";
    }
}

// A socket replaced under names a member could prepare: a directory that is
// not empty at the path, with files at the names it used to be moved aside
// to (the path, ".moved." and the directory's inode), or a link to a file
// elsewhere. The socket is bound again; the link's target is untouched, and
// nothing is left at the path but the new socket.
TEST(ListenerKeeperTest, NothingPlantedAtOrBesideThePathKeepsTheSocketAway) {
    struct Case {
        const char* label;
        bool directory;  // else a link
    };
    const Case cases[] = {{"directory, aside names taken", true}, {"link to a file elsewhere", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        vexa_test::TempDir elsewhere;
        const std::string target = elsewhere.write("kept.txt", "kept");
        ListenedPath listened;
        const std::string& path = listened.path;
        IPC::Poller& poller = listened.poller;
        auto& listener = listened.listener;
        vexa::ListenerKeeper keeper(path, listened.access);

        const std::string planted = listened.dir.file("planted");
        if (c.directory) {
            ASSERT_EQ(0, mkdir(planted.c_str(), 0700));
            ASSERT_EQ(0, close(open((planted + "/kept").c_str(), O_CREAT | O_WRONLY, 0600)));
            struct stat st;
            ASSERT_EQ(0, lstat(planted.c_str(), &st));
            for (const std::string& aside : {path + ".moved." + std::to_string(st.st_ino), path + ".moved."}) {
                ASSERT_EQ(0, close(open(aside.c_str(), O_CREAT | O_WRONLY, 0600)));
            }
        } else {
            ASSERT_EQ(0, symlink(target.c_str(), planted.c_str()));
        }
        // Swapped in for the live socket, as a member can in the group's directory.
        ASSERT_EQ(0, renameat2(AT_FDCWD, planted.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE))
            << std::strerror(errno);

        ASSERT_TRUE(vexa_test::eventually([&] { return keeper.keep(&listener, &poller); }, 10000));
        EXPECT_TRUE(listener->holdsSocketFile());
        ConnectionUDS client(nullptr);
        EXPECT_TRUE(client.connect(path));
        client.close();
        EXPECT_EQ("kept", vexa_test::readFile(target));
        listener->close();
    }
}

// The log of an episode of rebinds: the first told at once, the others
// counted and told when the episode has been quiet for a while, or now and
// then while it goes on; a later rebind opens a new episode.
TEST(RebindEpisodeTest, RebindsAreToldOncePerEpisodeWithTheirCount) {
    using std::chrono::seconds;
    const RebindEpisode::TimePoint t0{seconds(1000)};
    RebindEpisode episode;
    EXPECT_EQ(0, episode.due(t0).rebinds) << "no episode";
    RebindEpisode::Tell tell = episode.rebound(t0, false);
    EXPECT_TRUE(tell.rebind);
    EXPECT_FALSE(tell.movedAside);
    EXPECT_EQ(0, episode.due(t0 + seconds(1)).rebinds) << "nothing untold";
    tell = episode.rebound(t0 + seconds(1), true);
    EXPECT_FALSE(tell.rebind);
    EXPECT_TRUE(tell.movedAside) << "the episode's first directory";
    tell = episode.rebound(t0 + seconds(2), true);
    EXPECT_FALSE(tell.rebind);
    EXPECT_FALSE(tell.movedAside);
    EXPECT_EQ(0, episode.due(t0 + seconds(3)).rebinds) << "still going on";
    const RebindEpisode::Untold ended = episode.due(t0 + seconds(2) + RebindEpisode::kQuiet);
    EXPECT_EQ(2, ended.rebinds);
    EXPECT_EQ(1, ended.movedAside);
    EXPECT_EQ(7, ended.seconds);
    EXPECT_EQ(0, episode.due(t0 + seconds(60)).rebinds) << "told once";

    // An episode that never stops is told every kSummaryEvery.
    const RebindEpisode::TimePoint t1 = t0 + seconds(100);
    EXPECT_TRUE(episode.rebound(t1, false).rebind) << "a new episode";
    int told = 0;
    int lines = 0;
    for (int s = 1; s <= 150; ++s) {
        EXPECT_FALSE(episode.rebound(t1 + seconds(s), false).rebind);
        const int due = episode.due(t1 + seconds(s)).rebinds;
        told += due;
        lines += due > 0 ? 1 : 0;
    }
    told += episode.due(t1 + seconds(150) + RebindEpisode::kQuiet).rebinds;
    EXPECT_EQ(150, told);
    EXPECT_EQ(2, lines) << "at 60 s and 120 s";
}

// A client whose connection waits on the listener when a member replaces the
// socket is taken off the old listener before it closes, not reset; later
// clients reach the new one.
TEST(ListenerKeeperTest, ConnectionsWaitingOnAReplacedListenerAreTakenNotReset) {
    ListenedPath listened;
    const std::string& path = listened.path;
    IPC::Poller& poller = listened.poller;
    auto& listener = listened.listener;
    vexa::ListenerKeeper keeper(path, listened.access);

    const int kWaiting = 3;
    int clients[kWaiting];
    for (int& client : clients) {
        client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address))) << std::strerror(errno);
    }
    const std::string beside = path + ".other";
    const int other = listenAt(beside);
    ASSERT_EQ(0, rename(beside.c_str(), path.c_str()));

    ConnectionUDS* const old = listener.get();
    std::vector<std::unique_ptr<ConnectionUDS>> taken;
    auto takeQueued = [&](ConnectionUDS& replaced) {
        EXPECT_EQ(old, &replaced);
        EXPECT_NE(old, listener.get()) << "the new listener is in place first";
        while (replaced.hasPending()) {
            taken.emplace_back(new ConnectionUDS(nullptr));
            taken.back()->accept(&replaced);
        }
    };
    ASSERT_TRUE(vexa_test::eventually([&] { return keeper.keep(&listener, &poller, takeQueued); }, 10000));
    ASSERT_EQ(static_cast<size_t>(kWaiting), taken.size());
    for (int i = 0; i < kWaiting; ++i) {
        const char byte = static_cast<char>('a' + i);
        ASSERT_EQ(1, taken[i]->writeSome(&byte, 1));
        char got = 0;
        EXPECT_EQ(1, recv(clients[i], &got, 1, 0)) << std::strerror(errno);
        EXPECT_EQ(byte, got);
        close(clients[i]);
    }
    EXPECT_FALSE(old == listener.get());
    ConnectionUDS later(nullptr);
    EXPECT_TRUE(later.connect(path));
    close(other);
    listener->close();
}

// A member swapping the socket a thousand times, each time bound again,
// fills no log: a few lines, whose counts add up to every rebind.
TEST(ListenerKeeperTest, AThousandSwapsGiveAFewLines) {
    ListenedPath listened;
    const std::string& path = listened.path;
    IPC::Poller& poller = listened.poller;
    auto& listener = listened.listener;
    auto now = std::chrono::steady_clock::now();
    vexa::ListenerKeeper keeper(path, listened.access, [&now] { return now; });

    const int kSwaps = 1000;
    int rebound = 0;
    testing::internal::CaptureStdout();
    for (int i = 0; i < kSwaps; ++i) {
        const std::string beside = path + ".other";
        const int other = listenAt(beside);
        ASSERT_EQ(0, rename(beside.c_str(), path.c_str()));
        now += std::chrono::milliseconds(100);
        rebound += keeper.keep(&listener, &poller) ? 1 : 0;
        close(other);
    }
    now += RebindEpisode::kQuiet;
    keeper.keep(&listener, &poller);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(kSwaps, rebound);

    int lines = 0;
    int counted = 0;
    std::istringstream in(log);
    std::string line;
    const std::string first = "Socket " + path + " was removed or replaced; it has been bound again.";
    const std::string more = "Socket " + path + " was removed or replaced ";
    while (std::getline(in, line)) {
        if (line.find(path) == std::string::npos)
            continue;
        ++lines;
        if (line.find(first) != std::string::npos) {
            ++counted;
            continue;
        }
        const size_t at = line.find(more);
        ASSERT_NE(std::string::npos, at) << line;
        int times = 0;
        ASSERT_EQ(1, std::sscanf(line.c_str() + at + more.size(), "%d more times", &times)) << line;
        counted += times;
    }
    EXPECT_LE(lines, 4) << log;
    EXPECT_EQ(kSwaps, counted) << log;
    listener->close();
}

}  // namespace
