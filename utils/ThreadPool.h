// Named pool of worker threads with a bounded FIFO of closures: the way the
// service's components hand work to each other.
#pragma once

#include "utils/ThreadAnnotations.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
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
class ThreadPool {
public:
    ThreadPool(std::string name, unsigned long threads, unsigned long bound);
    // Stops the pool: runs every closure still queued, then joins the workers.
    // Must not be called from one of this pool's workers.
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues f(args...) at the back; the future delivers its result or its
    // exception (which is also logged).
    template <class F, class... Args>
    auto enqueue(F&& f, Args&&... args) -> std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>>;

    // Queues `task` at the back, or at the front when `urgent`, and wakes one
    // worker.
    void enqueueTask(std::function<void()>&& task, bool urgent = false);

    // enqueueTask at the back for callers that must not throw: on a stopped
    // pool (process exit) the task is dropped with an "Error: " line and the
    // result is false.
    bool enqueueOrDrop(std::function<void()>&& task);

    // Waits at most `timeoutMs` for the pool to be idle: the queue empty and
    // every worker waiting for work or ended. True when idle.
    bool waitForIdle(long timeoutMs);
    bool isIdle();

    const std::string& getName() const { return name_; }
    unsigned long getQueueSize();

private:
    void workerLoop(unsigned long index);
    bool isIdleLocked() const REQUIRES(mutex_);
    void reportTaskFailure(const char* what) const;

    // Constant after construction.
    const std::string name_;
    const unsigned long bound_;
    const unsigned long workerCount_;

    Mutex mutex_;
    bool stopped_ GUARDED_BY(mutex_) = false;
    std::condition_variable_any idle_;
    std::condition_variable_any taskAvailable_;
    std::condition_variable_any slotFree_;
    std::deque<std::function<void()>> queue_ GUARDED_BY(mutex_);
    unsigned long waitingWorkers_ GUARDED_BY(mutex_) = 0;
    unsigned long endedWorkers_ GUARDED_BY(mutex_) = 0;

    // Written only by the constructor and the destructor.
    std::vector<std::thread> workers_;
};

template <class F, class... Args>
auto ThreadPool::enqueue(F&& f, Args&&... args)
    -> std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> {
    using R = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
    // The pool outlives its queued closures (the destructor runs them), so
    // the closure may refer to it.
    auto task = std::make_shared<std::packaged_task<R()>>(
        [this, fn = std::decay_t<F>(std::forward<F>(f)),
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
    std::future<R> result = task->get_future();
    enqueueTask([task]() { (*task)(); }, false);
    return result;
}

}  // namespace vexa
