// Named pool of worker threads with a bounded FIFO of closures: the way the
// service's components hand work to each other.
#pragma once

#include "utils/ThreadAnnotations.h"
#include "utils/WakeSignal.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vexa {

// Workers start at construction, are named <name>T<i> for the system and
// recorded in "thread.info", and run queued closures in queue order, each
// outside the pool's lock. Every member may be called from any thread.
//
// Enqueueing blocks while the queue holds `bound` closures, except on one of
// this pool's own workers, which may pass the bound (it would otherwise wait
// for itself). Enqueueing on a stopped pool, or on one that stops while the
// caller waits, throws std::runtime_error("failed to enqueue, threadPool is
// stopped").
//
// A closure that throws is logged ("Error: ...") and the worker goes on.
//
// Signals are sent after the lock is released and only to threads that wait,
// so a hand-off costs the producer one lock and the woken worker one. A
// closure queued for a sleeping worker is kept for it: the worker is never
// woken to find its closure taken by another.
// What a pool keeps of each worker beyond the pool itself (ThreadPool.cpp).
struct PoolWorkerRecord;

class ThreadPool {
public:
    // A queued closure. Unlike std::function it may own move-only state (a
    // unique_ptr, a packaged_task), so work can be handed over without sharing.
    // Built implicitly from any callable taking no arguments, std::function
    // included; calling an empty Task or an empty std::function throws. A
    // closure of a few captures is kept inside the Task itself: a hand-off
    // between pools costs no allocation.
    class Task {
    public:
        Task() = default;
        template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
        Task(F&& f) {
            using Fn = std::decay_t<F>;
            if constexpr (fitsInline<Fn>()) {
                new (storage_) Fn(std::forward<F>(f));
                ops_ = &kInlineOps<Fn>;
            } else {
                *reinterpret_cast<Fn**>(storage_) = new Fn(std::forward<F>(f));
                ops_ = &kHeapOps<Fn>;
            }
        }
        Task(Task&& other) noexcept { take(other); }
        Task& operator=(Task&& other) noexcept {
            if (this != &other) {
                reset();
                take(other);
            }
            return *this;
        }
        ~Task() { reset(); }

        void operator()() {
            if (ops_ == nullptr) {
                throw std::bad_function_call();
            }
            ops_->call(storage_);
        }
        explicit operator bool() const { return ops_ != nullptr; }

    private:
        static constexpr size_t kInlineSize = 48;
        struct Ops {
            void (*call)(void* self);
            // Moves the closure from `from` to `to` and ends it at `from`.
            void (*relocate)(void* from, void* to);
            void (*destroy)(void* self);
        };
        template <class Fn>
        static constexpr bool fitsInline() {
            return sizeof(Fn) <= kInlineSize && alignof(Fn) <= alignof(std::max_align_t) &&
                   std::is_nothrow_move_constructible_v<Fn>;
        }
        template <class Fn>
        static constexpr Ops kInlineOps{[](void* self) { (*static_cast<Fn*>(self))(); },
                                        [](void* from, void* to) {
                                            new (to) Fn(std::move(*static_cast<Fn*>(from)));
                                            static_cast<Fn*>(from)->~Fn();
                                        },
                                        [](void* self) { static_cast<Fn*>(self)->~Fn(); }};
        template <class Fn>
        static constexpr Ops kHeapOps{[](void* self) { (**static_cast<Fn**>(self))(); },
                                      [](void* from, void* to) { *static_cast<Fn**>(to) = *static_cast<Fn**>(from); },
                                      [](void* self) { delete *static_cast<Fn**>(self); }};

        void take(Task& other) noexcept {
            if (other.ops_ != nullptr) {
                other.ops_->relocate(other.storage_, storage_);
                ops_ = other.ops_;
                other.ops_ = nullptr;
            }
        }
        void reset() noexcept {
            if (ops_ != nullptr) {
                const Ops* ops = ops_;
                ops_ = nullptr;
                ops->destroy(storage_);
            }
        }

        alignas(std::max_align_t) unsigned char storage_[kInlineSize];
        const Ops* ops_ = nullptr;
    };

    // The queue of closures: a ring that doubles when full and, once drained
    // after a burst, gives its large block back. Steady hand-offs reuse the
    // same slots and allocate nothing (a deque takes a new block every eight
    // closures). Not thread-safe: the pool's lock guards it.
    class TaskRing {
    public:
        bool empty() const { return size_ == 0; }
        size_t size() const { return size_; }
        Task& front() { return slots_[head_]; }
        void push_back(Task task);
        void push_front(Task task);
        void pop_front();

    private:
        static constexpr size_t kFirstSlots = 8;  // a power of two
        static constexpr size_t kKeptSlots = 64;  // kept once drained
        void makeRoom();
        size_t mask() const { return slots_.size() - 1; }

        std::vector<Task> slots_;  // empty or a power of two
        size_t head_ = 0;
        size_t size_ = 0;
    };

    // Takes a worker whose own closure destroyed its pool: it cannot join
    // itself, and ends once that closure returns.
    using OwnWorkerRelease = std::function<void(std::thread worker)>;

    // Throws std::system_error when a worker cannot be started (the system
    // is short of threads); the workers already started are stopped first.
    // Without `release`, a worker whose own closure destroyed the pool is
    // kept for joinKeptWorkers.
    ThreadPool(std::string name, unsigned long threads, unsigned long bound, OwnWorkerRelease release = nullptr);
    // Stops the pool: drops the delayed closures not yet due (destroying
    // them, and what they own, on the calling thread), runs every closure
    // still queued, then joins the workers.
    // Called from one of this pool's own workers (a closure that destroys its
    // pool), it joins the other workers, which run what is queued, and hands
    // the calling worker to the pool's release, or keeps it; that closure
    // must not touch the pool afterwards.
    ~ThreadPool();
    // Joins the workers kept by pools that their own closures destroyed,
    // once each closure has returned. For the end of a process's stop, after
    // every pool whose closures could destroy it has stopped; never from
    // such a worker. Kept workers that have ended are also joined whenever
    // another is kept, so that they never pile up.
    static void joinKeptWorkers();
    // Stops the pool now as the destructor would; posts made later are
    // refused as on any stopped pool. Idempotent. Never from one of this
    // pool's own workers (it would wait for itself).
    void stop();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues f(args...) at the back; the future delivers its result or its
    // exception (which is also logged). f and args may be move-only.
    template <class F, class... Args>
    auto enqueue(F&& f, Args&&... args) -> std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>>;

    // Queues `task` at the back, or at the front when `urgent`, and wakes one
    // worker. A task that cannot be queued (the exception above) is destroyed
    // with the argument, releasing what it owns.
    void enqueueTask(Task task, bool urgent = false);

    // enqueueTask at the back for callers that must not throw: on a stopped
    // pool (process exit) the task is dropped with an "Error: " line and the
    // result is false.
    bool enqueueOrDrop(Task task);

    // Queues `task` at the back without ever waiting for room: the bound does
    // not apply. For notices whose sender must never block on this pool;
    // their number is bounded by the work in flight, not by the queue. On a
    // stopped pool the task is dropped with an "Error: " line and the result
    // is false.
    bool enqueueNotice(Task task);

    // Queues `task` at the back once `delay` has passed (at once when it is
    // 0 or less), never waiting for room: the bound does not apply, and no
    // thread waits meanwhile (a sleeping worker wakes at the due time).
    // Closures due at the same time run in the order they were posted. A
    // delayed closure runs late only while every worker is busy. Until it is
    // due it neither counts in getQueueSize nor keeps the pool from being
    // idle. A pool that stops drops those not yet due, and a stopped pool
    // drops the task at once (false), both silently: a stop ends what is
    // not due yet.
    bool enqueueAfter(std::chrono::milliseconds delay, Task task);

    // Runs f() on the calling thread when this one-worker pool is idle (its
    // queue empty, its worker asleep), as if its worker ran it: closures
    // queued meanwhile wait, without a wake-up, until f returns, and the
    // caller may queue on this pool past its bound. False, with nothing
    // run, when the pool is busy, stopped or has more workers; the caller
    // then queues f. Saves the worker a wake-up for work its caller may as
    // well do. An exception of f is logged, as a worker's would be.
    template <class F>
    bool runHereIfIdle(F&& f);

    // Waits at most `timeoutMs` for the pool to be idle: the queue empty and
    // every worker waiting for work or ended. True when idle.
    bool waitForIdle(long timeoutMs);
    bool isIdle();

    const std::string& getName() const { return name_; }
    unsigned long getQueueSize();

private:
    // The destructor's work: stops the pool, drains it, ends the workers.
    void stopWorkers();
    // Lends the pool to the calling thread when it is idle; true when lent.
    bool lend();
    // Ends the loan: wakes the worker for what was queued meanwhile.
    void giveBack();
    // runHereIfIdle's call of f, on a lent pool.
    void runLent(const std::function<void()>& call);
    // enqueueTask's work; waits for room only when `mayWait`.
    void push(Task task, bool urgent, bool mayWait);
    bool pushOrDrop(Task task, bool mayWait);
    void workerLoop(unsigned long index);
    // Moves the next closure into *task, waiting for one; false once the pool
    // is stopped and drained. `index` names the calling worker.
    bool takeTask(unsigned long index, Task* task);
    // Sleeps worker `index` until a push or the stop wakes it.
    void sleepUntilWoken(unsigned long index) REQUIRES(mutex_);
    // Takes a sleeping worker off the list for a closure just queued; -1
    // when none sleeps. The worker waiting for the next delayed closure is
    // taken only when no other sleeps.
    long claimSleepingWorker() REQUIRES(mutex_);
    // Takes sleeping worker `index` off the list (it is on it).
    void claimWorkerLocked(unsigned long index) REQUIRES(mutex_);
    // Moves the delayed closures now due to the back of the queue; how many.
    size_t promoteDueLocked() REQUIRES(mutex_);
    void runTask(Task& task) const;
    // Calls work(), logging what it throws.
    template <class F>
    void runReporting(F& work) const;
    // Waits on `cv` with the pool lock held by the caller. A plain
    // std::condition_variable retakes only the pool lock on wake-up; the _any
    // form takes its own internal lock too.
    void wait(std::condition_variable& cv) REQUIRES(mutex_);
    bool isIdleLocked() const REQUIRES(mutex_);
    void reportTaskFailure(const char* what) const;

    // Constant after construction.
    const std::string name_;
    const unsigned long bound_;
    const unsigned long workerCount_;

    Mutex mutex_;
    bool stopped_ GUARDED_BY(mutex_) = false;
    // A caller runs work in the worker's stead (runHereIfIdle): the worker
    // neither takes nor is woken for closures until it gives the pool back.
    bool lent_ GUARDED_BY(mutex_) = false;
    std::condition_variable idle_;
    std::condition_variable slotFree_;
    TaskRing queue_ GUARDED_BY(mutex_);
    // Workers asleep on their signal, and workers woken for a queued closure
    // that have not taken it yet: that many closures at the front are theirs.
    std::vector<unsigned long> sleepingWorkers_ GUARDED_BY(mutex_);
    unsigned long pendingWakes_ GUARDED_BY(mutex_) = 0;
    // Closures posted with enqueueAfter, by due time (equal times keep their
    // order), and the sleeping worker that wakes at the earliest, if any.
    std::multimap<std::chrono::steady_clock::time_point, Task> delayed_ GUARDED_BY(mutex_);
    long timerWorker_ GUARDED_BY(mutex_) = -1;
    unsigned long endedWorkers_ GUARDED_BY(mutex_) = 0;
    // Callers blocked on a full queue and on idleness: signals go out only
    // when someone listens.
    unsigned long waitingProducers_ GUARDED_BY(mutex_) = 0;
    unsigned long idleWaiters_ GUARDED_BY(mutex_) = 0;

    // Callers inside enqueueTask. They may still signal after releasing the
    // lock, so the destructor waits for this to reach 0 before the conditions
    // go away.
    std::atomic<unsigned long> callersInside_{0};

    // One per worker, living as long as the pool, so a post made after the
    // lock is released never outlives its signal.
    const std::unique_ptr<WakeSignal[]> wakeSignals_;

    const OwnWorkerRelease release_;

    // Written only by the constructor and the destructor. Each worker's
    // record is made with it, so that keeping a worker allocates nothing.
    std::vector<std::thread> workers_;
    std::vector<std::shared_ptr<PoolWorkerRecord>> workerRecords_;
};

template <class F>
bool ThreadPool::runHereIfIdle(F&& f) {
    if (!lend()) {
        return false;
    }
    runLent(std::ref(f));
    return true;
}

template <class F, class... Args>
auto ThreadPool::enqueue(F&& f, Args&&... args)
    -> std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> {
    using R = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
    // The pool outlives its queued closures (the destructor runs them), so
    // the closure may refer to it.
    std::packaged_task<R()> task([this, fn = std::decay_t<F>(std::forward<F>(f)),
                                  values = std::make_tuple(std::forward<Args>(args)...)]() mutable -> R {
        try {
            return std::apply(fn, std::move(values));
        } catch (const std::exception& e) {
            reportTaskFailure(e.what());
            throw;
        } catch (...) {
            reportTaskFailure("unknown exception");
            throw;
        }
    });
    std::future<R> result = task.get_future();
    enqueueTask([task = std::move(task)]() mutable { task(); }, false);
    return result;
}

}  // namespace vexa
