#include "utils/ThreadPool.h"

#include "utils/Log.h"
#include "utils/ThreadUtils.h"

#include <chrono>
#include <stdexcept>

namespace vexa {

namespace {

// The pool whose worker runs on this thread, if any: such a caller must not
// wait for room in its own queue.
thread_local const ThreadPool* tCurrentPool = nullptr;

}  // namespace

ThreadPool::ThreadPool(std::string name, unsigned long threads, unsigned long bound)
    : name_(std::move(name)), bound_(bound), workerCount_(threads) {
    workers_.reserve(threads);
    for (unsigned long i = 0; i < threads; ++i) {
        workers_.emplace_back(&ThreadPool::workerLoop, this, i);
    }
}

ThreadPool::~ThreadPool() {
    {
        MutexLock lock(mutex_);
        stopped_ = true;
    }
    taskAvailable_.notify_all();
    slotFree_.notify_all();
    for (std::thread& worker : workers_) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    // A pool without workers runs nothing; its queue is simply dropped.
}

void ThreadPool::enqueueTask(std::function<void()>&& task, bool urgent) {
    UniqueLock lock(mutex_);
    const bool ownWorker = tCurrentPool == this;
    for (;;) {
        if (stopped_) {
            throw std::runtime_error("failed to enqueue, threadPool is stopped");
        }
        if (queue_.size() < bound_ || ownWorker) {
            break;
        }
        slotFree_.wait(lock);
    }
    if (urgent) {
        queue_.push_front(std::move(task));
    } else {
        queue_.push_back(std::move(task));
    }
    taskAvailable_.notify_one();
}

bool ThreadPool::enqueueOrDrop(std::function<void()>&& task) {
    try {
        enqueueTask(std::move(task));
        return true;
    } catch (const std::exception& e) {
        LOGE("Error: threadPool(%s) dropped a task: %s", name_, e.what());
        return false;
    }
}

void ThreadPool::workerLoop(unsigned long index) {
    const std::string workerName = name_ + "T" + std::to_string(index);
    ThreadUtils::setName(workerName);
    ThreadUtils::saveThreadInfo(workerName);
    tCurrentPool = this;

    UniqueLock lock(mutex_);
    for (;;) {
        while (!stopped_ && queue_.empty()) {
            ++waitingWorkers_;
            idle_.notify_all();
            taskAvailable_.wait(lock);
            --waitingWorkers_;
        }
        if (queue_.empty()) {
            break;  // stopped and drained
        }
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        slotFree_.notify_one();
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            reportTaskFailure(e.what());
        } catch (...) {
            reportTaskFailure("unknown exception");
        }
        task = nullptr;  // release what the closure holds outside the lock
        lock.lock();
    }
    ++endedWorkers_;
    idle_.notify_all();
    tCurrentPool = nullptr;
}

bool ThreadPool::isIdleLocked() const { return queue_.empty() && waitingWorkers_ + endedWorkers_ >= workerCount_; }

bool ThreadPool::isIdle() {
    MutexLock lock(mutex_);
    return isIdleLocked();
}

bool ThreadPool::waitForIdle(long timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    UniqueLock lock(mutex_);
    while (!isIdleLocked()) {
        if (idle_.wait_until(lock, deadline) == std::cv_status::timeout) {
            return isIdleLocked();
        }
    }
    return true;
}

unsigned long ThreadPool::getQueueSize() {
    MutexLock lock(mutex_);
    return queue_.size();
}

void ThreadPool::reportTaskFailure(const char* what) const {
    LOGE("Error: a task of threadPool(%s) threw: %s", name_, what);
}

}  // namespace vexa
