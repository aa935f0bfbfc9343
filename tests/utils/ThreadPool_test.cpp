#include "utils/ThreadPool.h"

#include "utils/Log.h"
#include "tests/common/AllocationCounter.h"
#include "tests/common/TempDir.h"
#include "tests/common/TestWait.h"
#include "utils/ThreadUtils.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using vexa::ThreadPool;
using namespace std::chrono_literals;

// Generous bound for things that must happen; never a speed check.
constexpr auto kEventually = 10s;
// How long something that must not happen is given to happen anyway.
constexpr auto kGrace = 100ms;

// A gate that closures wait on until the test opens it.
class Gate {
public:
    void open() { promise_.set_value(); }
    void wait() const { future_.wait(); }

private:
    std::promise<void> promise_;
    std::shared_future<void> future_ = promise_.get_future().share();
};

// Occupies a worker of `pool` (its only one, or one more) until `gate`
// opens; returns once the worker has taken the closure.
void occupyWorker(ThreadPool& pool, const Gate& gate) {
    // Shared: the closure may still be inside set_value when this returns.
    auto started = std::make_shared<std::promise<void>>();
    auto startedFuture = started->get_future();
    pool.enqueueTask([started, &gate] {
        started->set_value();
        gate.wait();
    });
    ASSERT_EQ(startedFuture.wait_for(kEventually), std::future_status::ready);
}

TEST(ThreadPool, WorkersAreNamedAfterPool) {
    ThreadPool pool("TaskManagerD", 1, 10);
    auto name = pool.enqueue([] {
        char buffer[32] = {0};
        ::prctl(PR_GET_NAME, buffer, 0, 0, 0);
        return std::string(buffer);
    });
    EXPECT_EQ(name.get(), "TaskManagerDT0");
    EXPECT_NE(vexa_test::readFile(ThreadUtils::getThreadInfoPath()).find("threadName=TaskManagerDT0\n"),
              std::string::npos);
}

TEST(ThreadPool, FuturesCarryResultsAndExceptions) {
    ThreadPool pool("Futures", 2, 10);
    auto sum = pool.enqueue([](int a, int b) { return a + b; }, 2, 3);
    auto moved = pool.enqueue([](std::unique_ptr<int> p) { return *p * 2; }, std::make_unique<int>(21));
    auto nothing = pool.enqueue([] {});
    testing::internal::CaptureStdout();
    auto failing = pool.enqueue([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sum.get(), 5);
    EXPECT_EQ(moved.get(), 42);
    EXPECT_NO_THROW(nothing.get());
    EXPECT_NE(out.find("Error: "), std::string::npos) << out;
    EXPECT_NE(out.find("boom"), std::string::npos) << out;
}

TEST(ThreadPool, ThrowingClosureIsLoggedAndWorkerGoesOn) {
    ThreadPool pool("Thrower", 1, 10);
    testing::internal::CaptureStdout();
    pool.enqueueTask([] { throw std::logic_error("bad closure"); });
    pool.enqueueTask([] { throw 42; });
    auto after = pool.enqueue([] { return 7; });
    ASSERT_EQ(after.wait_for(kEventually), std::future_status::ready);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(after.get(), 7);
    EXPECT_NE(out.find("Error: a task of threadPool(Thrower) threw: bad closure"), std::string::npos) << out;
    EXPECT_NE(out.find("threw: unknown exception"), std::string::npos) << out;
}

TEST(ThreadPool, RunsInOrderUrgentFirst) {
    ThreadPool pool("Order", 1, 10);
    Gate gate;
    occupyWorker(pool, gate);
    std::mutex mutex;
    std::vector<int> order;
    auto record = [&](int v) {
        return [&, v] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(v);
        };
    };
    pool.enqueueTask(record(1));
    pool.enqueueTask(record(2));
    pool.enqueueTask(record(0), true);
    auto last = pool.enqueue(record(3));
    gate.open();
    ASSERT_EQ(last.wait_for(kEventually), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// The queue grows while closures wait, with urgent ones going first even
// where the queue wraps around, and keeps the order through every growth.
TEST(ThreadPool, KeepsOrderAcrossGrowthAndWrapAround) {
    struct Case {
        const char* name;
        int urgent;  // queued at the front, before the others
        int normal;  // queued at the back
    };
    const Case cases[] = {
        {"a few", 0, 3},
        {"exactly the first block", 0, 8},
        {"one past it", 0, 9},
        {"urgent first, wrapping", 3, 6},
        {"urgent and a growth", 5, 40},
        {"many", 20, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThreadPool pool("Grow", 1, 1000);
        Gate gate;
        occupyWorker(pool, gate);
        std::vector<int> order;
        std::vector<int> expected;
        for (int i = 0; i < c.urgent; ++i) {
            pool.enqueueTask([&order, i] { order.push_back(-1 - i); }, true);
            expected.insert(expected.begin(), -1 - i);
        }
        for (int i = 0; i < c.normal; ++i) {
            pool.enqueueTask([&order, i] { order.push_back(i); });
            expected.push_back(i);
        }
        EXPECT_EQ(pool.getQueueSize(), static_cast<unsigned long>(c.urgent + c.normal));
        gate.open();
        EXPECT_TRUE(pool.waitForIdle(10000));
        EXPECT_EQ(order, expected);
        // Drained after a burst, the pool hands on as before.
        auto after = pool.enqueue([] { return 7; });
        ASSERT_EQ(after.wait_for(kEventually), std::future_status::ready);
        EXPECT_EQ(after.get(), 7);
    }
}

// One closure at a time, as a request's hops hand work on: once warm, queueing
// costs the sender no allocation.
TEST(ThreadPool, SteadyHandOffsAllocateNothing) {
    if (!vexa_test::kCounting) {
        GTEST_SKIP() << "allocations are not counted under a sanitizer";
    }
    ThreadPool pool("Steady", 1, 10);
    std::mutex mutex;
    std::condition_variable ranCv;
    int ran = 0;
    auto handOff = [&](int n) {
        for (int i = 0; i < n; ++i) {
            pool.enqueueTask([&] {
                std::lock_guard<std::mutex> lock(mutex);
                ++ran;
                ranCv.notify_one();
            });
            std::unique_lock<std::mutex> lock(mutex);
            ranCv.wait(lock, [&] { return ran > 0; });
            ran = 0;
        }
    };
    handOff(20);
    EXPECT_EQ(vexa_test::allocationsDuring([&] { handOff(200); }), 0u);
}

TEST(ThreadPool, FullQueueBlocksUntilSlotFrees) {
    ThreadPool pool("Bound", 1, 1);
    Gate gate;
    occupyWorker(pool, gate);
    pool.enqueueTask([] {});  // fills the only slot without blocking
    auto third = std::async(std::launch::async, [&] { pool.enqueueTask([] {}); });
    EXPECT_EQ(third.wait_for(kGrace), std::future_status::timeout);
    EXPECT_EQ(pool.getQueueSize(), 1u);
    gate.open();
    EXPECT_EQ(third.wait_for(kEventually), std::future_status::ready);
    third.get();
    EXPECT_TRUE(pool.waitForIdle(10000));
}

TEST(ThreadPool, NoticesNeverWaitForRoomAndRunInOrder) {
    ThreadPool pool("Notice", 1, 1);
    Gate gate;
    occupyWorker(pool, gate);
    std::vector<int> ran;
    pool.enqueueTask([&] { ran.push_back(0); });  // the queue is full now
    auto notices = std::async(std::launch::async, [&] {
        for (int i = 1; i <= 3; ++i) {
            EXPECT_TRUE(pool.enqueueNotice([&ran, i] { ran.push_back(i); }));
        }
    });
    EXPECT_EQ(notices.wait_for(kEventually), std::future_status::ready);
    EXPECT_EQ(pool.getQueueSize(), 4u);
    gate.open();
    EXPECT_TRUE(pool.waitForIdle(10000));
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ThreadPool, OwnWorkerPassesBoundOfFullOwnPool) {
    ThreadPool pool("Self", 1, 1);
    std::promise<int> inner;
    auto innerResult = inner.get_future();
    auto outer = pool.enqueue([&] {
        pool.enqueueTask([] {});                             // fills the queue
        pool.enqueueTask([&inner] { inner.set_value(5); });  // would wait for itself
    });
    ASSERT_EQ(outer.wait_for(kEventually), std::future_status::ready);
    outer.get();
    ASSERT_EQ(innerResult.wait_for(kEventually), std::future_status::ready);
    EXPECT_EQ(innerResult.get(), 5);
}

TEST(ThreadPool, IdleNeedsEmptyQueue) {
    ThreadPool pool("Idle", 1, 10);
    EXPECT_TRUE(pool.waitForIdle(10000));
    Gate gate;
    occupyWorker(pool, gate);
    pool.enqueueTask([] {});
    EXPECT_FALSE(pool.isIdle());
    EXPECT_FALSE(pool.waitForIdle(20));
    gate.open();
    EXPECT_TRUE(pool.waitForIdle(10000));
    EXPECT_EQ(pool.getQueueSize(), 0u);
}

TEST(ThreadPool, StopRunsQueuedWorkThenRefuses) {
    auto pool = std::make_unique<ThreadPool>("Stop", 1, 1);
    Gate gate;
    occupyWorker(*pool, gate);
    std::atomic<bool> queuedRan{false};
    std::promise<std::string> lateEnqueue;
    auto lateResult = lateEnqueue.get_future();
    std::atomic<bool> lateDropped{false};
    ThreadPool* raw = pool.get();
    pool->enqueueTask([&queuedRan, &lateEnqueue, &lateDropped, raw] {
        queuedRan = true;
        try {
            raw->enqueueTask([] {});
            lateEnqueue.set_value("accepted");
        } catch (const std::runtime_error& e) {
            lateEnqueue.set_value(e.what());
        }
        lateDropped = !raw->enqueueOrDrop([] {});
    });
    // This caller waits for a slot and must be released by the stop.
    auto waiting = std::async(std::launch::async, [raw]() -> std::string {
        try {
            raw->enqueueTask([] {});
            return "accepted";
        } catch (const std::runtime_error& e) {
            return e.what();
        }
    });
    EXPECT_EQ(waiting.wait_for(kGrace), std::future_status::timeout);

    auto destroyer = std::async(std::launch::async, [&pool] { pool.reset(); });
    ASSERT_EQ(waiting.wait_for(kEventually), std::future_status::ready);
    EXPECT_EQ(waiting.get(), "failed to enqueue, threadPool is stopped");
    EXPECT_FALSE(queuedRan.load());
    gate.open();
    ASSERT_EQ(destroyer.wait_for(kEventually), std::future_status::ready);
    EXPECT_TRUE(queuedRan.load());
    EXPECT_EQ(lateResult.get(), "failed to enqueue, threadPool is stopped");
    EXPECT_TRUE(lateDropped.load());  // the non-throwing form drops it instead
}

TEST(ThreadPool, DestructorDrainsQueue) {
    std::atomic<int> ran{0};
    {
        ThreadPool pool("Drain", 2, 100);
        for (int i = 0; i < 50; ++i) {
            pool.enqueueTask([&ran] {
                std::this_thread::sleep_for(1ms);
                ++ran;
            });
        }
    }
    EXPECT_EQ(ran.load(), 50);
}

// Producers on several threads against pools of different shapes: every
// closure runs, none is left behind by a missed signal, and the pool ends idle.
// A closure may destroy its own pool: the other workers run what is queued,
// the destroying worker ends after its closure, and nothing aborts.
TEST(ThreadPool, ClosureMayDestroyItsOwnPool) {
    auto* pool = new ThreadPool("SelfDestroy", 2, 10);
    Gate gate;
    std::promise<void> queued;
    std::shared_future<void> queuedFuture = queued.get_future().share();
    // Shared: the closure may still be inside set_value when the test ends.
    auto deleted = std::make_shared<std::promise<void>>();
    std::future<void> deletedFuture = deleted->get_future();
    std::atomic<bool> ran{false};
    pool->enqueueTask([&gate] { gate.wait(); });
    pool->enqueueTask([pool, queuedFuture, deleted] {
        queuedFuture.wait();
        delete pool;
        deleted->set_value();
    });
    pool->enqueueTask([&ran] { ran = true; });
    queued.set_value();
    gate.open();
    ASSERT_EQ(deletedFuture.wait_for(kEventually), std::future_status::ready);
    EXPECT_TRUE(ran.load());
    ThreadPool::joinKeptWorkers();
}

// The worker whose closure destroyed its pool is never left to itself: it is
// kept until joinKeptWorkers joins it once the closure returns, or handed to
// the pool's release when it has one.
TEST(ThreadPool, WorkerThatDestroyedItsPoolIsJoinedOrHandedOver) {
    for (bool withRelease : {false, true}) {
        SCOPED_TRACE(withRelease ? "handed to the release" : "kept");
        auto released = std::make_shared<std::promise<std::thread>>();
        ThreadPool::OwnWorkerRelease release;
        if (withRelease) {
            release = [released](std::thread worker) { released->set_value(std::move(worker)); };
        }
        auto* pool = new ThreadPool("Kept", 1, 4, release);
        Gate closureMayReturn;
        std::promise<void> deleted;
        std::future<void> deletedFuture = deleted.get_future();
        std::atomic<bool> returned{false};
        pool->enqueueTask([&] {
            delete pool;
            deleted.set_value();
            closureMayReturn.wait();
            returned = true;
        });
        ASSERT_EQ(std::future_status::ready, deletedFuture.wait_for(kEventually));
        auto joined = std::async(std::launch::async, [] { ThreadPool::joinKeptWorkers(); });
        if (withRelease) {
            EXPECT_EQ(std::future_status::ready, joined.wait_for(kEventually)) << "nothing was kept";
        } else {
            EXPECT_EQ(std::future_status::timeout, joined.wait_for(std::chrono::milliseconds(100)))
                << "joined before the closure returned";
        }
        closureMayReturn.open();
        joined.get();
        if (withRelease) {
            std::thread worker = released->get_future().get();
            worker.join();
        }
        EXPECT_TRUE(returned.load());
    }
}

TEST(ThreadPool, ManyProducersLoseNoWakeUp) {
    struct Shape {
        unsigned long workers;
        unsigned long bound;
    };
    const Shape shapes[] = {{1, 1}, {1, 1000}, {3, 2}, {4, 64}};
    constexpr int kProducers = 8;
    constexpr int kPerProducer = 3000;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE("workers " + std::to_string(shape.workers) + ", bound " + std::to_string(shape.bound));
        ThreadPool pool("Many", shape.workers, shape.bound);
        std::atomic<int> ran{0};
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&pool, &ran] {
                for (int i = 0; i < kPerProducer; ++i) {
                    pool.enqueueTask([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
                }
            });
        }
        for (std::thread& producer : producers) {
            producer.join();
        }
        ASSERT_TRUE(pool.waitForIdle(10000));
        EXPECT_EQ(ran.load(), kProducers * kPerProducer);
        EXPECT_TRUE(pool.isIdle());
    }
}

// Closures queued from outside and from the pool's own workers while other
// workers sleep, run and go back to sleep: each closure a sleeping worker is
// woken for must still be run when a busy worker comes back first.
TEST(ThreadPool, WokenWorkersAndBusyWorkersRunEveryClosure) {
    const unsigned long workerCounts[] = {2, 3, 4, 8};
    constexpr int kRounds = 200;
    constexpr int kFanOut = 16;
    for (unsigned long workers : workerCounts) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        ThreadPool pool("Fan", workers, 8);
        std::atomic<int> ran{0};
        for (int round = 0; round < kRounds; ++round) {
            for (int i = 0; i < kFanOut; ++i) {
                pool.enqueueTask([&pool, &ran] {
                    ran.fetch_add(1, std::memory_order_relaxed);
                    pool.enqueueTask([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
                });
            }
            ASSERT_TRUE(pool.waitForIdle(10000)) << "round " << round;
            ASSERT_EQ(ran.load(), (round + 1) * kFanOut * 2);
        }
    }
}

// Two single-worker pools bouncing one token: each hop wakes a worker that
// has just gone to sleep, the case a skipped signal would stall.
TEST(ThreadPool, PingPongBetweenPoolsNeverStalls) {
    ThreadPool ping("Ping", 1, 4);
    ThreadPool pong("Pong", 1, 4);
    constexpr int kHops = 20000;
    std::promise<void> done;
    auto finished = done.get_future();
    std::function<void(int)> hop = [&](int left) {
        if (left == 0) {
            done.set_value();
            return;
        }
        ThreadPool& next = left % 2 == 0 ? ping : pong;
        next.enqueueTask([&hop, left] { hop(left - 1); });
    };
    hop(kHops);
    ASSERT_EQ(finished.wait_for(kEventually), std::future_status::ready);
    EXPECT_TRUE(ping.waitForIdle(10000));
    EXPECT_TRUE(pong.waitForIdle(10000));
}

// Several owners wait for idleness at once; each is told when the work ends.
TEST(ThreadPool, EveryIdleWaiterIsReleased) {
    ThreadPool pool("IdleMany", 2, 10);
    Gate gate;
    pool.enqueueTask([&gate] { gate.wait(); });
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.push_back(std::async(std::launch::async, [&pool] { return pool.waitForIdle(10000); }));
    }
    EXPECT_EQ(waiters[0].wait_for(kGrace), std::future_status::timeout);
    gate.open();
    for (auto& waiter : waiters) {
        ASSERT_EQ(waiter.wait_for(kEventually), std::future_status::ready);
        EXPECT_TRUE(waiter.get());
    }
}

TEST(ThreadPool, AcceptsMoveOnlyClosures) {
    ThreadPool pool("MoveOnly", 1, 10);
    std::promise<int> got;
    auto result = got.get_future();
    auto value = std::make_unique<int>(9);
    pool.enqueueTask([value = std::move(value), &got] { got.set_value(*value); });
    ASSERT_EQ(result.wait_for(kEventually), std::future_status::ready);
    EXPECT_EQ(result.get(), 9);
}

// A closure the size of the service's hand-offs (the pool, a shared task,
// an id, a code) is kept in the Task: building, moving and running it
// allocates nothing. A larger one still runs. Either releases what it owns
// when its last Task goes.
TEST(ThreadPool, SmallClosuresAreKeptWithoutAllocation) {
    struct Case {
        const char* name;
        bool small;
    };
    for (const Case& c : {Case{"small", true}, Case{"large", false}}) {
        SCOPED_TRACE(c.name);
        auto owned = std::make_shared<int>(5);
        std::weak_ptr<int> watch = owned;
        int ran = 0;
        unsigned long id = 7;
        int code = 3;
        std::array<long, 8> padding{};
        unsigned long allocations = vexa_test::allocationsDuring([&] {
            ThreadPool::Task task;
            if (c.small) {
                task = [&ran, owned = std::move(owned), id, code] { ran += *owned + static_cast<int>(id) + code; };
            } else {
                task = [&ran, owned = std::move(owned), padding] { ran += *owned + static_cast<int>(padding[0]); };
            }
            ThreadPool::Task moved(std::move(task));
            EXPECT_FALSE(task);
            moved();
        });
        EXPECT_TRUE(watch.expired());
        if (c.small) {
            EXPECT_EQ(ran, 15);
            if (vexa_test::kCounting) {
                EXPECT_EQ(allocations, 0u);
            }
        } else {
            EXPECT_EQ(ran, 5);
        }
    }
}

// What a refused closure owns is released, not kept by the stopped pool.
TEST(ThreadPool, RefusedClosureReleasesWhatItOwns) {
    auto pool = std::make_unique<ThreadPool>("Refuse", 1, 1);
    ThreadPool* raw = pool.get();
    Gate gate;
    occupyWorker(*pool, gate);
    pool->enqueueTask([] {});  // the queue is full from here on
    auto owned = std::make_shared<int>(1);
    std::weak_ptr<int> watch = owned;
    auto refused = std::async(std::launch::async, [raw, owned = std::move(owned)]() mutable {
        try {
            raw->enqueueTask([held = std::move(owned)] {});
            return std::string("accepted");
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
    });
    auto destroyer = std::async(std::launch::async, [&pool] { pool.reset(); });
    ASSERT_EQ(refused.wait_for(kEventually), std::future_status::ready);
    EXPECT_EQ(refused.get(), "failed to enqueue, threadPool is stopped");
    EXPECT_TRUE(watch.expired());
    gate.open();
    ASSERT_EQ(destroyer.wait_for(kEventually), std::future_status::ready);
}

// The system refuses a pool's second worker (its user reached the process
// limit): the constructor throws, after ending the worker it had started,
// and the process goes on. Run in a child under a uid of its own, so that
// the limit counts only the child's threads.
TEST(ThreadPool, AWorkerThatCannotStartFailsTheConstructionNotTheProcess) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to take a uid of its own";
    }
    constexpr int kThrew = 0;
    constexpr int kAllStarted = 2;
    constexpr int kNoUid = 3;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child itself and one thread.
        const struct rlimit limit = {2, 2};
        const uid_t uid = 0x7f000000u + static_cast<uid_t>(getpid());
        if (setrlimit(RLIMIT_NPROC, &limit) != 0 || setresuid(uid, uid, uid) != 0) {
            _exit(kNoUid);
        }
        int status = kAllStarted;
        try {
            ThreadPool pool("Short", 3, 10);
        } catch (const std::system_error&) {
            status = kThrew;
        }
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WEXITSTATUS(status) == kNoUid || WEXITSTATUS(status) == kAllStarted) {
        GTEST_SKIP() << "the process limit could not be set up here";
    }
    EXPECT_EQ(kThrew, WEXITSTATUS(status));
}

TEST(ThreadPool, EmptyClosureIsLoggedNotFatal) {
    ThreadPool pool("Empty", 1, 10);
    testing::internal::CaptureStdout();
    pool.enqueueTask(std::function<void()>());
    pool.enqueueTask(ThreadPool::Task());
    auto after = pool.enqueue([] { return 1; });
    ASSERT_EQ(after.wait_for(kEventually), std::future_status::ready);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(after.get(), 1);
    EXPECT_NE(out.find("Error: a task of threadPool(Empty) threw"), std::string::npos) << out;
}

}  // namespace

namespace {

TEST(ThreadPoolLoan, RunsOnTheCallerOnlyWhileTheOneWorkerIsIdle) {
    ThreadPool pool("Loan", 1, 10);
    ASSERT_TRUE(pool.waitForIdle(10000));
    std::thread::id ranOn;
    EXPECT_TRUE(pool.runHereIfIdle([&] { ranOn = std::this_thread::get_id(); }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(pool.isIdle());

    bool ran = false;
    Gate gate;
    occupyWorker(pool, gate);
    EXPECT_FALSE(pool.runHereIfIdle([&] { ran = true; }));
    pool.enqueueTask([] {});
    gate.open();
    ASSERT_TRUE(pool.waitForIdle(10000));
    ThreadPool two("LoanTwo", 2, 10);
    ASSERT_TRUE(two.waitForIdle(10000));
    EXPECT_FALSE(two.runHereIfIdle([&] { ran = true; }));
    EXPECT_FALSE(ran);
}

// What is queued during a loan runs after it, in order, never beside it,
// and the lender may pass the bound as the worker could.
TEST(ThreadPoolLoan, WorkQueuedDuringALoanWaitsForItAndKeepsItsOrder) {
    ThreadPool pool("Loan", 1, 1);
    ASSERT_TRUE(pool.waitForIdle(10000));
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<bool> inLoan{false};
    std::atomic<bool> overlapped{false};
    auto record = [&](int step) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(step);
    };
    auto recordQueued = [&](int step) {
        overlapped = overlapped || inLoan;
        record(step);
    };
    ASSERT_TRUE(pool.runHereIfIdle([&] {
        inLoan = true;
        pool.enqueueTask([&] { recordQueued(1); });
        pool.enqueueTask([&] { recordQueued(2); });  // past the bound of 1
        std::this_thread::sleep_for(kGrace);
        EXPECT_FALSE(pool.isIdle());
        EXPECT_FALSE(pool.runHereIfIdle([] {}));
        record(0);
        inLoan = false;
    }));
    ASSERT_TRUE(pool.waitForIdle(10000));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(overlapped);
}

TEST(ThreadPoolLoan, ThrowingWorkIsLoggedAndTheLoanEnds) {
    ThreadPool pool("Loan", 1, 10);
    ASSERT_TRUE(pool.waitForIdle(10000));
    EXPECT_TRUE(pool.runHereIfIdle([] { throw std::runtime_error("lent work failed"); }));
    auto next = pool.enqueue([] { return 3; });
    ASSERT_EQ(next.wait_for(kEventually), std::future_status::ready);
    EXPECT_EQ(next.get(), 3);
}

// A pool destroyed during a loan waits for it, then runs what was queued.
TEST(ThreadPoolLoan, DestroyingALentPoolWaitsForTheLoan) {
    auto pool = std::make_unique<ThreadPool>("Loan", 1, 10);
    ASSERT_TRUE(pool->waitForIdle(10000));
    std::atomic<bool> queuedRan{false};
    std::atomic<bool> loanOver{false};
    std::atomic<bool> ranBeforeLoanEnded{false};
    std::thread destroyer;
    ASSERT_TRUE(pool->runHereIfIdle([&] {
        pool->enqueueTask([&] {
            ranBeforeLoanEnded = !loanOver;
            queuedRan = true;
        });
        destroyer = std::thread([&] { pool.reset(); });
        std::this_thread::sleep_for(kGrace);
        loanOver = true;
    }));
    destroyer.join();
    EXPECT_TRUE(queuedRan);
    EXPECT_FALSE(ranBeforeLoanEnded);
}

// Delayed posts: each closure runs once its delay has passed, never before;
// a one-worker pool runs them by due time, equal times in posting order,
// whatever the order they were posted in.
TEST(ThreadPoolDelayed, RunsEachClosureOnceDueAndByDueTime) {
    struct Case {
        const char* name;
        unsigned long workers;
        std::vector<int> delaysMs;
        std::vector<int> order;  // indexes in run order; empty: not checked
    };
    const std::vector<Case> cases = {
        {"one worker, out of order", 1, {60, 0, 30, 30, -5}, {1, 4, 2, 3, 0}},
        {"one worker, all at once", 1, {10, 10, 10}, {0, 1, 2}},
        {"three workers", 3, {40, 0, 20, 20, 60, 5}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThreadPool pool("Delayed", c.workers, 4);
        std::mutex mutex;
        std::vector<int> ran;
        std::vector<std::chrono::steady_clock::duration> late(c.delaysMs.size());
        const auto posted = std::chrono::steady_clock::now();
        for (size_t i = 0; i < c.delaysMs.size(); ++i) {
            const auto delay = std::chrono::milliseconds(c.delaysMs[i]);
            ASSERT_TRUE(pool.enqueueAfter(delay, [&, i, delay] {
                std::lock_guard<std::mutex> lock(mutex);
                late[i] = std::chrono::steady_clock::now() - (posted + std::max(delay, 0ms));
                ran.push_back(static_cast<int>(i));
            }));
        }
        vexa_test::eventually([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return ran.size() == c.delaysMs.size();
        });
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(c.delaysMs.size(), ran.size());
        for (size_t i = 0; i < late.size(); ++i) {
            EXPECT_GE(late[i].count(), 0) << "closure " << i << " ran before its time";
        }
        if (!c.order.empty()) {
            EXPECT_EQ(c.order, ran);
        }
    }
}

// Closures not due yet are nobody's work: the pool is idle, its queue empty,
// and a full queue does not hold a delayed post back.
TEST(ThreadPoolDelayed, ClosuresNotDueAreNotQueuedWork) {
    ThreadPool pool("NotDue", 1, 1);
    Gate gate;
    occupyWorker(pool, gate);
    pool.enqueueTask([] {});  // the queue is full
    auto posted = std::async(std::launch::async, [&pool] { return pool.enqueueAfter(1h, [] {}); });
    ASSERT_EQ(posted.wait_for(kEventually), std::future_status::ready);
    EXPECT_TRUE(posted.get());
    gate.open();
    EXPECT_TRUE(pool.waitForIdle(std::chrono::duration_cast<std::chrono::milliseconds>(kEventually).count()));
    EXPECT_EQ(0u, pool.getQueueSize());
}

// A sleeping worker waits for the earliest delayed closure: one posted
// earlier than those already waiting, or due while the other workers are
// busy, still runs on time rather than at the later time or after them. Only
// when every worker is busy does it wait, and then runs next.
TEST(ThreadPoolDelayed, ADelayedClosureRunsOnTimeUnlessEveryWorkerIsBusy) {
    struct Case {
        const char* name;
        unsigned long workers;
        unsigned long busy;  // workers kept busy until the gate opens
    };
    for (const Case& c : std::vector<Case>{{"one idle worker", 1, 0},
                                           {"two workers, one busy", 2, 1},
                                           {"three workers, two busy", 3, 2},
                                           {"the only worker busy", 1, 1}}) {
        SCOPED_TRACE(c.name);
        Gate gate;  // outlives the pool: its workers may still be leaving wait()
        ThreadPool pool("Earlier", c.workers, 10);
        ASSERT_TRUE(pool.enqueueAfter(1h, [] {}));
        for (unsigned long i = 0; i < c.busy; ++i) {
            // Posted after the worker that waits for the delayed closures
            // went to sleep: the busy ones must be the others.
            occupyWorker(pool, gate);
        }
        auto ran = std::make_shared<std::promise<void>>();
        auto ranFuture = ran->get_future();
        ASSERT_TRUE(pool.enqueueAfter(20ms, [ran] { ran->set_value(); }));
        if (c.busy == c.workers) {
            EXPECT_EQ(ranFuture.wait_for(kGrace), std::future_status::timeout);
            gate.open();
        }
        EXPECT_EQ(ranFuture.wait_for(kEventually), std::future_status::ready);
        if (c.busy < c.workers) {
            gate.open();
        }
    }
}

// A stop drops the closures not due yet without running them and frees what
// they own; a post to a stopped pool is refused the same way. What is queued
// still runs.
TEST(ThreadPoolDelayed, AStopDropsWhatIsNotDueAndFreesIt) {
    struct Case {
        const char* name;
        bool postAfterStop;
        bool destroyInsteadOfStop;
    };
    for (const Case& c : std::vector<Case>{
             {"stop", false, false}, {"destruction", false, true}, {"post after the stop", true, false}}) {
        SCOPED_TRACE(c.name);
        auto pool = std::make_unique<ThreadPool>("DropDue", 2, 10);
        auto owned = std::make_shared<int>(7);
        std::weak_ptr<int> watch = owned;
        std::atomic<bool> ran{false};
        std::atomic<bool> queuedRan{false};
        if (!c.postAfterStop) {
            ASSERT_TRUE(pool->enqueueAfter(1h, [owned, &ran] { ran = true; }));
        }
        Gate gate;
        pool->enqueueTask([&gate, &queuedRan] {
            gate.wait();
            queuedRan = true;
        });
        auto stopper = std::async(std::launch::async, [&pool, &c] {
            if (c.destroyInsteadOfStop) {
                pool.reset();
            } else {
                pool->stop();
            }
        });
        gate.open();
        ASSERT_EQ(stopper.wait_for(kEventually), std::future_status::ready);
        if (c.postAfterStop) {
            EXPECT_FALSE(pool->enqueueAfter(0ms, [owned, &ran] { ran = true; }));
        }
        owned.reset();
        EXPECT_TRUE(watch.expired());
        EXPECT_FALSE(ran.load());
        EXPECT_TRUE(queuedRan.load());
    }
}

// Many threads post delayed closures and plain ones at once to pools of
// several shapes: every closure runs once.
TEST(ThreadPoolDelayed, ManyPostersLoseNothing) {
    for (unsigned long workers : {1ul, 2ul, 4ul}) {
        SCOPED_TRACE(workers);
        ThreadPool pool("ManyDelayed", workers, 8);
        constexpr int kPosters = 4;
        constexpr int kEach = 300;
        std::atomic<int> ran{0};
        std::vector<std::thread> posters;
        for (int p = 0; p < kPosters; ++p) {
            posters.emplace_back([&pool, &ran, p] {
                for (int i = 0; i < kEach; ++i) {
                    if ((i + p) % 3 == 0) {
                        pool.enqueueTask([&ran] { ++ran; });
                    } else {
                        pool.enqueueAfter(std::chrono::milliseconds((i * 7 + p) % 4), [&ran] { ++ran; });
                    }
                }
            });
        }
        for (std::thread& poster : posters) {
            poster.join();
        }
        vexa_test::eventually([&] { return ran.load() >= kPosters * kEach; });
        EXPECT_EQ(kPosters * kEach, ran.load());
    }
}

}  // namespace
