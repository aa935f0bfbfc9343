// Connection table, poller events, deferred close, reads and writes.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>
#include <set>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/protocol/socket_test_helpers.h"

using IPC::ConnectionBase;
using IPC::ConnectionUDS;
using IPC::Poller;
using IPC::PollEvent;
using vexatest::ConnectedPair;
using vexatest::TempDir;

namespace {

// Only std::runtime_error is caught, and other exceptions propagate; the "(nothing thrown)" marker
// lets the loops below tell a successful lookup from a failed one.
std::string thrownText(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// Waits until the poller reports an event for connection (generous bound).
bool waitFor(Poller& poller, ConnectionBase* connection, PollEvent* event) {
    // At most 100 waits of 100 ms each, about 10 s; events for other connections are consumed and
    // dropped.
    for (int i = 0; i < 100; ++i) {
        if (poller.wait(event, 100) && event->connection == connection)
            return true;
    }
    return false;
}

// Each test gets a fresh temporary directory with the socket path s.sock inside it.
class SocketTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("s.sock");
};

// An id packs the slot and the generation: the slot is id modulo IPC_CONN_FD_MAX and the
// generation is the quotient, so with N slots the id 3N + 5 means slot 5, generation 3.
int slotOf(int id) {
    return id % IPC::IPC_CONN_FD_MAX;
}

TEST_F(SocketTest, SlotsAreLowestFreeAndReusedUnderANewId) {
    Poller poller;
    auto* a = new ConnectionUDS(&poller);
    auto* b = new ConnectionUDS(&poller);
    auto* c = new ConnectionUDS(&poller);
    // Consecutive slots show that each construction takes the lowest free slot.
    int base = slotOf(a->getId());
    EXPECT_EQ(slotOf(b->getId()), base + 1);
    EXPECT_EQ(slotOf(c->getId()), base + 2);
    // Every id is at least IPC_CONN_FD_MAX, so its generation is at least 1, and a bare slot
    // number can never equal an id.
    for (ConnectionUDS* connection : {a, b, c})
        EXPECT_GE(connection->getId(), IPC::IPC_CONN_FD_MAX) << "ids are > 0 and never bare slots";

    // Unregistered connections are still deletable through the pending list.
    int oldId = b->getId();
    // close is deferred: the object is deleted on the next poller wait, even one never registered,
    // and a second close of the same id must not delete it again.
    ConnectionBase::close(oldId);
    ConnectionBase::close(oldId);  // twice: deleted once
    PollEvent event;
    poller.wait(&event, 0);
    EXPECT_NE(thrownText([&] { ConnectionBase::getConnectionById(oldId); }).find("Can't find connection for fd("),
              std::string::npos);
    // d reuses b's freed slot under a new generation, so oldId is now stale.
    auto* d = new ConnectionUDS(&poller);
    EXPECT_EQ(slotOf(d->getId()), base + 1);
    EXPECT_NE(d->getId(), oldId);
    // The old id reaches neither the lookup nor the close of its successor.
    EXPECT_NE(thrownText([&] { ConnectionBase::getConnectionById(oldId); }).find("Can't find connection for fd("),
              std::string::npos);
    // Closing the stale id must leave d alone although d sits in the same slot; the wait that
    // follows would run any deferred deletion.
    ConnectionBase::close(oldId);
    poller.wait(&event, 0);
    EXPECT_EQ(ConnectionBase::getConnectionById(d->getId()).get(), d);
    delete a;
    delete c;
    delete d;
}

// Every construction in a slot gets a new id; the generation wraps before the
// id overflows and stays positive.
TEST_F(SocketTest, IdsOfOneSlotNeverRepeatSoon) {
    Poller poller;
    std::set<int> seen;
    int slot = -1;
    // Each loop object is destroyed before the next is built, so every construction lands in the
    // same slot, and the set proves that no id repeats across 1000 generations.
    for (int i = 0; i < 1000; ++i) {
        ConnectionUDS connection(&poller);
        if (slot < 0)
            slot = slotOf(connection.getId());
        ASSERT_EQ(slotOf(connection.getId()), slot);
        EXPECT_TRUE(seen.insert(connection.getId()).second);
    }
    EXPECT_GT(IPC::kMaxGeneration, 0);
    // The largest possible id, kMaxGeneration * IPC_CONN_FD_MAX + IPC_CONN_FD_MAX - 1, must fit in
    // an int, and one more generation must not, so kMaxGeneration is the highest generation that
    // fits.
    EXPECT_LE(static_cast<long long>(IPC::kMaxGeneration) * IPC::IPC_CONN_FD_MAX + IPC::IPC_CONN_FD_MAX - 1,
              static_cast<long long>(INT_MAX));
    EXPECT_GT(static_cast<long long>(IPC::kMaxGeneration + 1) * IPC::IPC_CONN_FD_MAX, static_cast<long long>(INT_MAX))
        << "the whole positive range is used";
}

TEST_F(SocketTest, LookupGuardsAndEmptyEntries) {
    // Negative ids fail an assertion, both in the lookup and in close, with this exact text.
    EXPECT_EQ(thrownText([] { ConnectionBase::getConnectionById(-1); }), "CR_ASSERT(id >= 0) failed. ");
    EXPECT_EQ(thrownText([] { ConnectionBase::close(-5); }), "CR_ASSERT(id >= 0) failed. ");
    // Bare slot numbers (generation 0) never name a connection.
    Poller poller;
    ConnectionUDS live(&poller);
    int slot = slotOf(live.getId());
    // The bare slot has generation 0, so the lookup fails even though live occupies that slot.
    EXPECT_EQ(thrownText([&] { ConnectionBase::getConnectionById(slot); }),
              "Can't find connection for fd(" + std::to_string(slot) + ")");
    EXPECT_EQ(thrownText([] { ConnectionBase::getConnectionById(INT_MAX); }),
              "Can't find connection for fd(" + std::to_string(INT_MAX) + ")");
    // Closing unknown ids is a no-op, and the wait that would run deletions leaves live reachable.
    ConnectionBase::close(slot);  // nothing happens
    ConnectionBase::close(INT_MAX);
    PollEvent event;
    poller.wait(&event, 0);
    EXPECT_EQ(ConnectionBase::getConnectionById(live.getId()).get(), &live);
}

TEST_F(SocketTest, TableFullFailsWithoutHarmingExistingConnections) {
    Poller poller;
    std::vector<std::unique_ptr<ConnectionUDS>> all;
    std::string text;
    try {
        // The loop tries IPC_CONN_FD_MAX + 1 constructions, so the last one must fail; the size
        // check assumes the process-wide table held no other connections when the test began.
        for (int i = 0; i <= IPC::IPC_CONN_FD_MAX; ++i)
            all.push_back(std::make_unique<ConnectionUDS>(&poller));
    } catch (const std::runtime_error& e) {
        text = e.what();
    }
    EXPECT_EQ(text, "CR_ASSERT(m_simulateFD >= 0) failed. ");
    ASSERT_EQ(all.size(), static_cast<size_t>(IPC::IPC_CONN_FD_MAX));
    EXPECT_EQ(ConnectionBase::getConnectionById(all.back()->getId()).get(), all.back().get());
    EXPECT_FALSE(ConnectionBase::hasFreeSlot());
    // Destroying one connection frees its slot, so the next construction succeeds.
    all.pop_back();
    EXPECT_TRUE(ConnectionBase::hasFreeSlot());
    EXPECT_NO_THROW(all.push_back(std::make_unique<ConnectionUDS>(&poller)));
}

TEST_F(SocketTest, PollerReportsAcceptReadAndHangUp) {
    Poller poller;
    ConnectionUDS listener(&poller);
    listener.create(path, IPC::AccessAttribute("", "", 0600));
    listener.listen();
    ConnectionUDS client(&poller);
    ASSERT_TRUE(client.connect(path));

    PollEvent event;
    // A pending connect shows up as the listener becoming readable.
    ASSERT_TRUE(waitFor(poller, &listener, &event));
    EXPECT_EQ(event.flags, IPC::POLL_READABLE);
    auto* server = new ConnectionUDS(&poller);
    server->accept(&listener);
    EXPECT_TRUE(server->connected());

    const char text[] = "hello";
    client.write(text, sizeof(text));
    ASSERT_TRUE(waitFor(poller, server, &event));
    EXPECT_EQ(event.flags, IPC::POLL_READABLE);
    char got[sizeof(text)];
    // A null count makes the read blocking and exact; sizeof(text) includes the terminator, so
    // STREQ can compare.
    server->read(got, sizeof(got), nullptr);
    EXPECT_STREQ(got, text);

    // Data followed by a close gives both flags in one event.
    client.write(text, sizeof(text));
    client.close();
    ASSERT_TRUE(waitFor(poller, server, &event));
    EXPECT_EQ(event.flags, IPC::POLL_READABLE | IPC::POLL_HANGUP);

    // Blocked: no flags although the peer stays hung up.
    server->blockPoller();
    // After blockPoller the server gets no event, and the connection field is cleared, although
    // the hang-up is still pending.
    EXPECT_FALSE(poller.wait(&event, 50));
    EXPECT_EQ(event.connection, nullptr);
    int id = server->getId();
    // The close by id is deferred; server must not be used after the next wait, which deletes the
    // heap object.
    ConnectionBase::close(id);
    EXPECT_GE(server->nativeHandle(), 0);  // still open until the next wait
    poller.wait(&event, 0);
    EXPECT_ANY_THROW(ConnectionBase::getConnectionById(id));
    listener.close();
    struct stat st;
    // Closing the listener unlinks its socket path.
    EXPECT_NE(stat(path.c_str(), &st), 0) << "close() removes the socket file";
}

TEST_F(SocketTest, WaitTimesOutWithoutEvents) {
    Poller poller;
    PollEvent event;
    EXPECT_FALSE(poller.wait(&event, 10));
    EXPECT_EQ(event.flags, 0u);
    // A null output pointer makes the single-event wait return false, and the vector overload
    // return 0.
    EXPECT_FALSE(poller.wait(static_cast<PollEvent*>(nullptr), 0));  // reported on stderr, not thrown
    EXPECT_EQ(poller.wait(static_cast<std::vector<PollEvent>*>(nullptr), 0), 0);
}

// Loose bound for "at once": far below a 10 s poll time-out, far above any
// scheduling delay.
constexpr auto kPrompt = std::chrono::seconds(2);

// A close by id from another thread ends a long wait and deletes the
// connection then, not at the wait's time-out.
TEST_F(SocketTest, CloseByIdWakesWaitingPoller) {
    ConnectedPair pair(path);
    int id = pair.server->getId();
    // The count is taken with the pair open, so after deletion it should be exactly one lower, for
    // the server's socket.
    int before = vexatest::countOpenDescriptors();
    auto start = std::chrono::steady_clock::now();
    // The 20 ms sleep lets the main thread block in its 10 s wait first, so the close itself must
    // wake the poller.
    std::thread closer([&] {
        usleep(20000);
        ConnectionBase::close(id);
    });
    PollEvent event;
    // The loop ends as soon as the lookup throws, meaning the deletion ran, and it is bounded by
    // kPrompt.
    while (std::chrono::steady_clock::now() - start < kPrompt) {
        pair.poller->wait(&event, 10000);
        if (thrownText([&] { ConnectionBase::getConnectionById(id); }) != "(nothing thrown)")
            break;
    }
    closer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
    EXPECT_ANY_THROW(ConnectionBase::getConnectionById(id));
    EXPECT_EQ(vexatest::countOpenDescriptors(), before - 1) << "its socket is closed";
}

// A connection closed while pinned is deleted once the last pin goes, without
// waiting for the poll time-out.
TEST_F(SocketTest, LastPinOfClosedConnectionWakesPoller) {
    ConnectedPair pair(path);
    int id = pair.server->getId();
    // The pin is a ConnectionPtr; close plus a zero wait must not delete the object while it is
    // held.
    IPC::ConnectionPtr pinned = ConnectionBase::getConnectionById(id);
    ConnectionBase::close(id);
    PollEvent event;
    pair.poller->wait(&event, 0);
    EXPECT_EQ(pinned->getId(), id) << "still alive while pinned";
    auto start = std::chrono::steady_clock::now();
    std::thread releaser([&] {
        usleep(20000);
        // Dropping the last reference from another thread must wake the blocked wait, so the
        // deletion happens well before its 10 s time-out.
        pinned.reset();
    });
    while (std::chrono::steady_clock::now() - start < kPrompt) {
        pair.poller->wait(&event, 10000);
        if (thrownText([&] { ConnectionBase::getConnectionById(id); }) != "(nothing thrown)")
            break;
    }
    releaser.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
    EXPECT_ANY_THROW(ConnectionBase::getConnectionById(id));
}

TEST_F(SocketTest, OneWaitReportsEveryReadyConnection) {
    Poller poller;
    ConnectionUDS listener(&poller);
    listener.create(path, IPC::AccessAttribute("", "", 0600));
    listener.listen();
    constexpr int kPeers = 5;
    std::vector<std::unique_ptr<ConnectionUDS>> clients;
    std::set<ConnectionBase*> servers;
    // Every client writes one byte, so each accepted server connection becomes readable before the
    // first wait.
    for (int i = 0; i < kPeers; ++i) {
        clients.push_back(std::make_unique<ConnectionUDS>(&poller));
        ASSERT_TRUE(clients.back()->connect(path));
        auto* server = new ConnectionUDS(&poller);
        server->accept(&listener);
        servers.insert(server);
        clients.back()->write("x", 1);
    }
    clients[0]->close();  // hang-up and data together
    std::vector<PollEvent> events;
    std::set<ConnectionBase*> reported;
    // The loop breaks after the first non-empty report, because everything was ready beforehand;
    // so a single wait must return all five connections.
    for (int i = 0; i < 50 && reported.size() < servers.size(); ++i) {
        poller.wait(&events, 100);
        for (const PollEvent& event : events) {
            EXPECT_NE(event.flags, 0u);
            EXPECT_TRUE(reported.insert(event.connection).second) << "one event per connection";
        }
        if (!reported.empty())
            break;  // everything was ready before the first wait
    }
    EXPECT_EQ(reported, servers);
    // Nothing was read, so a zero-time-out wait reports all five connections again.
    EXPECT_EQ(poller.wait(&events, 0), kPeers) << "level-triggered: still readable";
    for (auto& client : clients)
        client->close();
    listener.close();
}

// With the table full the owner refuses pending connections without making
// connection objects; the listener then stops being readable.
TEST_F(SocketTest, RefusePendingClosesTheConnectionAtOnce) {
    Poller poller;
    ConnectionUDS listener(&poller);
    listener.create(path, IPC::AccessAttribute("", "", 0600));
    // refusePending returns false at once when the listener is not listening, when nothing is
    // pending, or when the listener is null.
    EXPECT_FALSE(ConnectionUDS::refusePending(&listener)) << "not listening yet";
    listener.listen();
    EXPECT_FALSE(ConnectionUDS::refusePending(&listener)) << "nothing pending: never waits";
    EXPECT_FALSE(ConnectionUDS::refusePending(nullptr));

    ConnectionUDS client(&poller);
    ASSERT_TRUE(client.connect(path));
    int before = vexatest::countOpenDescriptors();
    // The pending connection is accepted and closed at once, so the descriptor count is unchanged
    // and no connection object is made.
    EXPECT_TRUE(ConnectionUDS::refusePending(&listener));
    EXPECT_EQ(vexatest::countOpenDescriptors(), before);
    char byte;
    EXPECT_ANY_THROW(client.read(&byte, 1, nullptr)) << "the peer sees its connection closed";
    PollEvent event;
    // With nothing pending any more, the listener must not become readable within 50 ms.
    EXPECT_FALSE(poller.wait(&event, 50) && event.connection == &listener);
    client.close();
    listener.close();
}

TEST_F(SocketTest, StateChecksAndInvalidArguments) {
    ConnectedPair pair(path);
    // accept on a connection already in use reports the same text as connect.
    EXPECT_EQ(thrownText([&] { pair.server->accept(pair.listener.get()); }), "state is not EMPTY when connect()");
    EXPECT_EQ(thrownText([&] { pair.client->connect(path); }), "state is not EMPTY when connect()");
    EXPECT_EQ(thrownText([&] { pair.client->create(path, IPC::AccessAttribute("", "", 0600)); }),
              "state is not EMPTY when create()");
    char byte = 0;
    // Zero-length writes and reads throw before any system call.
    EXPECT_NE(thrownText([&] { pair.client->write(&byte, 0); }).find("invalid argument: m_fd="), std::string::npos);
    EXPECT_NE(thrownText([&] { pair.client->read(&byte, 0, nullptr); }).find("read got invalid argument. m_fd="),
              std::string::npos);
    ConnectionUDS empty(pair.poller.get());
    EXPECT_EQ(thrownText([&] { empty.accept(nullptr); }), "listener is null");
    // connect with no listener at the path returns false instead of throwing, and leaves the
    // handle at -1.
    EXPECT_FALSE(empty.connect(dir.file("nobody.sock")));
    EXPECT_EQ(empty.nativeHandle(), -1);
}

TEST_F(SocketTest, BlockingReadFailsWithMissingByteCountWhenPeerCloses) {
    ConnectedPair pair(path);
    // The user name set here appears in the failure text.
    pair.server->setUserName("alice");
    char half[4] = {1, 2, 3, 4};
    pair.client->write(half, sizeof(half));
    pair.client->close();
    char buffer[8];
    // The blocking 8-byte read gets only 4 bytes before the peer's close, so the report gives
    // leftBytes=4 (8 - 4) and idx equal to the id.
    std::string text = thrownText([&] { pair.server->read(buffer, sizeof(buffer), nullptr); });
    EXPECT_EQ(text, "read socket(idx=" + std::to_string(pair.server->getId()) + ") failed, user=alice leftBytes=4");
}

TEST_F(SocketTest, NonBlockingReadReportsCount) {
    ConnectedPair pair(path);
    char buffer[8];
    int count = -1;
    // Passing a count makes the read non-blocking, so with nothing sent count is 0 rather than the
    // read waiting; the loop then polls up to 100 times, 10 ms apart.
    pair.server->read(buffer, sizeof(buffer), &count);
    EXPECT_EQ(count, 0);
    pair.client->write("abc", 3);
    for (int i = 0; i < 100 && count <= 0; ++i) {
        pair.server->read(buffer, sizeof(buffer), &count);
        if (count == 0)
            usleep(10000);
    }
    EXPECT_EQ(count, 3);
}

TEST_F(SocketTest, ReceiveTimeOutDropsStalledPeer) {
    ConnectedPair pair(path);
    // Only 2 of the 4 bytes ever arrive, so the read stalls past the 100 ms time-out and throws; a
    // descriptor read then fails with its own text.
    pair.server->setReceiveTimeout(100);
    pair.client->write("ab", 2);  // half of what the reader waits for
    char buffer[4];
    EXPECT_NE(thrownText([&] { pair.server->read(buffer, sizeof(buffer), nullptr); }).find("timed out"),
              std::string::npos);
    int fd = -1;
    EXPECT_NE(thrownText([&] { pair.server->read(fd); }).find("receive fd through socket"), std::string::npos);
}

TEST_F(SocketTest, SendTimeOutDropsPeerThatStopsReading) {
    ConnectedPair pair(path);
    pair.server->setSendTimeout(100);
    // 16 MiB exceeds what the socket can buffer and the client never reads, so the write stalls
    // past its time-out.
    std::vector<char> big(16 << 20);
    EXPECT_NE(thrownText([&] { pair.server->write(big.data(), static_cast<int>(big.size())); }).find("timed out"),
              std::string::npos);
}

// The time-outs bound a stall, not a transfer: a peer that keeps bytes moving
// slower than the time-out per whole buffer is served.
TEST_F(SocketTest, SlowSteadyTransferOutlivesStallTimeOut) {
    ConnectedPair pair(path);
    // 16 writes of 4 bytes, 50 ms apart, fill the 64-byte read in about 800 ms, twice the 400 ms
    // time-out, yet no gap exceeds it, so the read must succeed.
    pair.server->setReceiveTimeout(400);
    pair.client->setSendTimeout(400);
    std::thread sender([&] {
        for (int i = 0; i < 16; ++i) {
            usleep(50000);
            pair.client->write("abcd", 4);
        }
    });
    char buffer[64];
    EXPECT_NO_THROW(pair.server->read(buffer, sizeof(buffer), nullptr));  // ~800 ms in all
    sender.join();

    // And the other way round: a reader draining slowly keeps a big write alive.
    std::vector<char> big(8 << 20);
    std::atomic<bool> done{false};
    // The reader drains 256 KiB every 25 ms, so 8 MiB takes at least 32 rounds, about 800 ms; that
    // is longer than the 400 ms send time-out, but progress never stops.
    std::thread reader([&] {
        std::vector<char> chunk(256 << 10);
        size_t got = 0;
        while (got < big.size()) {
            usleep(25000);
            int count = 0;
            pair.server->read(chunk.data(), static_cast<int>(chunk.size()), &count);
            got += static_cast<size_t>(count);
        }
        done = true;
    });
    EXPECT_NO_THROW(pair.client->write(big.data(), static_cast<int>(big.size())));
    reader.join();
    EXPECT_TRUE(done);
}

TEST_F(SocketTest, WriteSomeNeverWaits) {
    ConnectedPair pair(path);
    // A zero length or a null buffer gives -1 at once.
    EXPECT_EQ(pair.server->writeSome("x", 0), -1);
    EXPECT_EQ(pair.server->writeSome(nullptr, 1), -1);
    std::vector<char> big(1 << 20);
    long total = 0;
    int n;
    // writeSome returns the bytes it accepted; the loop fills the socket buffer until it gets 0.
    while ((n = pair.server->writeSome(big.data(), static_cast<int>(big.size()))) > 0)
        total += n;
    EXPECT_EQ(n, 0) << "a full socket buffer gives 0, not an error";
    EXPECT_GT(total, 0);
    char byte;
    pair.client->read(&byte, 1, nullptr);
    pair.client->close();
    // While the buffer is still full, a call can give 0 before the peer's close is seen, so up to
    // three tries are allowed.
    for (int i = 0; i < 3 && n == 0; ++i)
        n = pair.server->writeSome("x", 1);
    EXPECT_EQ(n, -1) << "a peer that is gone gives -1";
    ConnectionUDS empty(pair.poller.get());
    EXPECT_EQ(empty.writeSome("x", 1), -1);
}

// A write to a peer that has gone must fail, not kill the process, even in a
// process where SIGPIPE has its default action and is not blocked.
TEST_F(SocketTest, WriteToClosedPeerThrowsInsteadOfSigpipe) {
    // The test forks so that a SIGPIPE kill would end only the child; the parent reads the child's
    // exit status.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // SIGPIPE is reset to its default action and the signal mask is emptied, so only the
        // connection's own handling can keep the child alive.
        signal(SIGPIPE, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigprocmask(SIG_SETMASK, &set, nullptr);
        // Exit codes: 0 means success, 1 means 100 writes never threw, 2 means the wrong text, 3
        // means the descriptor write succeeded, and 4 means the descriptor write failed with the
        // wrong text.
        int status = 1;
        {
            ConnectedPair pair(dir.file("c.sock"));
            pair.client->close();
            try {
                // The first writes can still succeed before the close reaches this side.
                for (int i = 0; i < 100; ++i)
                    pair.server->write("x", 1);
            } catch (const std::runtime_error& e) {
                status = std::string(e.what()).find("write socket(idx=") == 0 ? 0 : 2;
            }
            // dup(0) gives a descriptor to pass; passing it to the closed peer must throw with "is
            // closed".
            int fd = dup(0);
            try {
                pair.server->write(fd);
                status = 3;
            } catch (const std::runtime_error& e) {
                if (std::string(e.what()).find("is closed") == std::string::npos)
                    status = 4;
            }
            close(fd);
        }
        // _exit ends the child without running the exit handlers it inherited from the test
        // process.
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A false WIFEXITED means a signal, such as SIGPIPE, killed the child.
    ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A thread may hold a connection looked up by id while the owner closes it:
// the poller shuts the socket down (waking the thread) and deletes the object
// only after the thread let go.
TEST_F(SocketTest, PinnedConnectionOutlivesDeferredClose) {
    ConnectedPair pair(path);
    int id = pair.server->getId();
    std::atomic<bool> failed{false};
    std::atomic<bool> started{false};
    std::thread writer([&] {
        IPC::ConnectionPtr conn = ConnectionBase::getConnectionById(id);
        started = true;
        std::vector<char> big(16 << 20);
        try {
            conn->write(big.data(), static_cast<int>(big.size()));  // the peer never reads
        } catch (const std::runtime_error&) {
            failed = true;
        }
        EXPECT_EQ(conn->getId(), id);  // object still alive
    });
    // The main thread waits until the pin is taken, then sleeps 50 ms more so the writer is
    // blocked inside its write before the close.
    while (!started)
        usleep(1000);
    usleep(50000);
    // The close shuts the socket down, which wakes the blocked write with an error, while the pin
    // keeps the object alive.
    ConnectionBase::close(id);
    PollEvent event;
    for (int i = 0; i < 100 && !failed; ++i)
        pair.poller->wait(&event, 10);
    writer.join();
    EXPECT_TRUE(failed);
    // After the join the pin is gone, so this wait deletes the connection.
    pair.poller->wait(&event, 0);
    EXPECT_ANY_THROW(ConnectionBase::getConnectionById(id));
}

// The owner closing its own connection while another thread is blocked in a
// write: the writer fails, and the descriptor is released only after it left.
TEST_F(SocketTest, CloseWaitsForWriterInProgress) {
    ConnectedPair pair(path);
    std::atomic<bool> failed{false};
    std::thread writer([&] {
        std::vector<char> big(16 << 20);
        try {
            pair.server->write(big.data(), static_cast<int>(big.size()));
        } catch (const std::runtime_error&) {
            failed = true;
        }
    });
    usleep(50000);
    // A direct close clears the handle at once; the blocked write fails, and any later write
    // throws.
    pair.server->close();
    EXPECT_EQ(pair.server->nativeHandle(), -1);
    writer.join();
    EXPECT_TRUE(failed);
    EXPECT_ANY_THROW(pair.server->write("x", 1));
}

// One peer that breaks the protocol is closed; the other keeps working.
TEST_F(SocketTest, MalformedPeerClosesOnlyItsConnection) {
    Poller poller;
    ConnectionUDS listener(&poller);
    listener.create(path, IPC::AccessAttribute("", "", 0600));
    listener.listen();
    ConnectionUDS good(&poller), bad(&poller);
    ASSERT_TRUE(good.connect(path));
    ASSERT_TRUE(bad.connect(path));
    auto* goodServer = new ConnectionUDS(&poller);
    goodServer->accept(&listener);
    auto* badServer = new ConnectionUDS(&poller);
    badServer->accept(&listener);

    int before = vexatest::countOpenDescriptors();
    // Plain data carries no control message, so the descriptor read throws with msg_controllen = 0
    // and leaves fd at -1.
    bad.write("junkjunk", 8);  // where a descriptor is expected
    int fd = -1;
    std::string text = thrownText([&] { badServer->read(fd); });
    EXPECT_NE(text.find("Error: could not get recv_fd from socket"), std::string::npos);
    EXPECT_NE(text.find(" msg.msg_controllen = 0"), std::string::npos);
    EXPECT_EQ(fd, -1);
    // The broken connection is blocked, closed by id and deleted by the wait, which leaves one
    // descriptor fewer than were open after both accepts.
    badServer->blockPoller();
    ConnectionBase::close(badServer->getId());
    PollEvent event;
    poller.wait(&event, 0);
    EXPECT_EQ(vexatest::countOpenDescriptors(), before - 1);

    // A duplicate of descriptor 1 is passed, followed by data; the good server must receive both,
    // in order.
    int passed = dup(1);
    good.write(passed);
    good.write("ok", 2);
    int received = -1;
    goodServer->read(received);
    char reply[2];
    goodServer->read(reply, 2, nullptr);
    EXPECT_GE(received, 0);
    EXPECT_EQ(std::string(reply, 2), "ok");
    // The received descriptor is a separate copy, so both ends close their own.
    close(received);
    close(passed);
    good.close();
    bad.close();
    listener.close();
}

TEST_F(SocketTest, ReadDescriptorFromClosedPeerReportsOrderlyShutdown) {
    ConnectedPair pair(path);
    pair.client->close();
    int fd = -1;
    EXPECT_NE(thrownText([&] { pair.server->read(fd); }).find("The peer has performed an orderly shutdown. socketFd="),
              std::string::npos);
}

// A closed peer is no system error: the report carries no errno line even
// when errno held an old value, and errno is 0 after the failure, so the
// caller's own line cannot name a reason that was never there.
TEST_F(SocketTest, ClosedPeerReadsNameNoStaleErrno) {
    struct Case {
        const char* what;
        std::function<void(ConnectionUDS&)> read;
    };
    const Case cases[] = {
        {"bytes",
         [](ConnectionUDS& c) {
             char buffer[8];
             c.read(buffer, sizeof(buffer), nullptr);
         }},
        {"descriptor",
         [](ConnectionUDS& c) {
             int fd = -1;
             c.read(fd);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectedPair pair(path);
        pair.client->close();
        // stderr is captured and errno is preset to ENOTTY; after the failed read errno must be 0,
        // and the report must contain neither that error's text nor a tab-and-parenthesis errno
        // line.
        testing::internal::CaptureStderr();
        errno = ENOTTY;
        thrownText([&] { c.read(*pair.server); });
        const int after = errno;
        const std::string report = testing::internal::GetCapturedStderr();
        EXPECT_EQ(0, after);
        EXPECT_EQ(std::string::npos, report.find(std::strerror(ENOTTY))) << report;
        EXPECT_EQ(std::string::npos, report.find("\t(")) << report;
    }
}

// The socket file gets the attribute's mode and group, replaces what was at
// the path (a symbolic link included, whose target stays untouched).
TEST_F(SocketTest, CreateAppliesAttributeAndReplacesPlantedLink) {
    // The target file holds "keep" with mode 0600, and a symbolic link to it sits at the socket
    // path.
    std::string victim = dir.file("victim");
    { std::ofstream(victim) << "keep"; }
    chmod(victim.c_str(), 0600);
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);

    // As root, a group other than our own shows that the change is made.
    group* target = geteuid() == 0 ? getgrnam("users") : nullptr;
    if (target == nullptr)
        target = getgrgid(getegid());
    ASSERT_NE(target, nullptr);
    std::string groupName = target->gr_name;
    gid_t gid = target->gr_gid;
    Poller poller;
    ConnectionUDS listener(&poller);
    listener.create(path, IPC::AccessAttribute(groupName, "", 0640));
    struct stat st;
    // lstat examines the path itself, so it must now be a socket with mode 0640 and the chosen
    // group, while the link's target keeps mode 0600.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, gid);
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    listener.listen();
    ConnectionUDS client(&poller);
    EXPECT_TRUE(client.connect(path));
    client.close();
    listener.close();
}

TEST_F(SocketTest, CreateFailsOnUnknownGroup) {
    Poller poller;
    ConnectionUDS listener(&poller);
    EXPECT_NE(thrownText([&] {
                  // An unknown group makes create throw, and the socket path must not be left
                  // behind.
                  listener.create(path, IPC::AccessAttribute("no_such_group_h4", "", 0660));
              }).find("failed to change attribute to file descriptor '"),
              std::string::npos);
    struct stat st;
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "nobody can reach a socket without its attribute";
}

TEST_F(SocketTest, LongPathIsCutTo107Characters) {
    // The path is padded to exactly 120 characters; sockaddr_un's path field holds 108 bytes on
    // Linux, terminator included, so 107 characters remain.
    std::string longPath = dir.path() + "/";
    longPath += std::string(120 - longPath.size(), 'p');
    Poller poller;
    ConnectionUDS listener(&poller);
    listener.create(longPath, IPC::AccessAttribute("", "", 0600));
    listener.listen();
    struct stat st;
    // The socket exists under the first 107 characters, and connect with the full long path
    // reaches it because it is cut the same way.
    EXPECT_EQ(stat(longPath.substr(0, 107).c_str(), &st), 0);
    ConnectionUDS client(&poller);
    EXPECT_TRUE(client.connect(longPath));
    client.close();
    listener.close();
}

}  // namespace
