#include "utils/ThreadPool.h"

#include "utils/Log.h"
#include "utils/ThreadUtils.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace vexa {

namespace {

// The pool whose worker runs on this thread, if any: such a caller must not
// wait for room in its own queue.
thread_local const ThreadPool* tCurrentPool = nullptr;
// Set on a worker whose task destroyed the worker's own pool: after that task
// the worker leaves without touching the pool again.
thread_local bool tOwnPoolDestroyed = false;
// The pool this thread runs work for in its worker's stead, if any.
thread_local const ThreadPool* tLentPool = nullptr;

}  // namespace

struct PoolWorkerRecord {
    // Set by the worker as the last thing it does, when its pool may be gone.
    std::atomic<bool> ended{false};
    // Once kept: the worker, and the next one kept.
    std::thread thread;
    std::shared_ptr<PoolWorkerRecord> next;
};

namespace {

// Workers whose own closure destroyed their pool, until joined, newest first.
struct KeptWorkers {
    Mutex mutex;
    std::shared_ptr<PoolWorkerRecord> newest GUARDED_BY(mutex);
};

KeptWorkers& keptWorkers() {
    // Never destroyed: a worker still running at exit must not end the
    // process with std::terminate.
    static KeptWorkers* kept = new KeptWorkers;
    return *kept;
}

void joinChain(std::shared_ptr<PoolWorkerRecord> chain) {
    while (chain) {
        chain->thread.join();
        chain = std::move(chain->next);
    }
}

// Called on the kept worker itself. Allocates nothing, so it cannot fail.
void keepWorker(std::thread worker, std::shared_ptr<PoolWorkerRecord> record) {
    record->thread = std::move(worker);
    std::shared_ptr<PoolWorkerRecord> ended;
    {
        KeptWorkers& kept = keptWorkers();
        MutexLock lock(kept.mutex);
        std::shared_ptr<PoolWorkerRecord>* link = &kept.newest;
        while (*link) {
            if ((*link)->ended.load(std::memory_order_acquire)) {
                std::shared_ptr<PoolWorkerRecord> done = std::move(*link);
                *link = std::move(done->next);
                done->next = std::move(ended);
                ended = std::move(done);
            } else {
                link = &(*link)->next;
            }
        }
        record->next = std::move(kept.newest);
        kept.newest = std::move(record);
    }
    joinChain(std::move(ended));
}

}  // namespace

void ThreadPool::joinKeptWorkers() {
    std::shared_ptr<PoolWorkerRecord> all;
    {
        KeptWorkers& kept = keptWorkers();
        MutexLock lock(kept.mutex);
        all = std::move(kept.newest);
    }
    joinChain(std::move(all));
}

void ThreadPool::TaskRing::push_back(Task task) {
    makeRoom();
    slots_[(head_ + size_) & mask()] = std::move(task);
    ++size_;
}

void ThreadPool::TaskRing::push_front(Task task) {
    makeRoom();
    head_ = (head_ + mask()) & mask();
    slots_[head_] = std::move(task);
    ++size_;
}

void ThreadPool::TaskRing::pop_front() {
    slots_[head_] = Task();
    head_ = (head_ + 1) & mask();
    if (--size_ == 0) {
        head_ = 0;
        if (slots_.size() > kKeptSlots) {
            std::vector<Task>(kKeptSlots).swap(slots_);
        }
    }
}

void ThreadPool::TaskRing::makeRoom() {
    if (size_ < slots_.size()) {
        return;
    }
    std::vector<Task> larger(slots_.empty() ? kFirstSlots : slots_.size() * 2);
    for (size_t i = 0; i < size_; ++i) {
        larger[i] = std::move(slots_[(head_ + i) & mask()]);
    }
    slots_.swap(larger);
    head_ = 0;
}

ThreadPool::ThreadPool(std::string name, unsigned long threads, unsigned long bound, OwnWorkerRelease release)
    : name_(std::move(name)),
      bound_(bound),
      workerCount_(threads),
      wakeSignals_(new WakeSignal[threads]),
      release_(std::move(release)) {
    {
        MutexLock lock(mutex_);
        sleepingWorkers_.reserve(threads);
    }
    workers_.reserve(threads);
    workerRecords_.reserve(threads);
    try {
        for (unsigned long i = 0; i < threads; ++i) {
            auto record = std::make_shared<PoolWorkerRecord>();
            workers_.emplace_back([this, i, record] {
                workerLoop(i);
                record->ended.store(true, std::memory_order_release);
            });
            workerRecords_.push_back(std::move(record));
        }
    } catch (...) {
        // No destructor runs for a pool that was never made: the workers
        // already started must end here, not outlive their pool.
        stopWorkers();
        throw;
    }
}

ThreadPool::~ThreadPool() {
    stopWorkers();
}

void ThreadPool::stop() {
    stopWorkers();
}

void ThreadPool::stopWorkers() {
    std::vector<unsigned long> sleeping;
    std::multimap<std::chrono::steady_clock::time_point, Task> dropped;
    {
        MutexLock lock(mutex_);
        stopped_ = true;
        sleeping.swap(sleepingWorkers_);
        pendingWakes_ += sleeping.size();
        timerWorker_ = -1;
        dropped.swap(delayed_);
    }
    for (unsigned long index : sleeping) {
        wakeSignals_[index].post();
    }
    // Out of the lock: a closure may own anything, even a last reference.
    dropped.clear();
    slotFree_.notify_all();
    for (size_t i = 0; i < workers_.size(); ++i) {
        std::thread& worker = workers_[i];
        if (!worker.joinable()) {
            continue;
        }
        if (worker.get_id() == std::this_thread::get_id()) {
            // A task of ours destroys us: the others drain the queue, this
            // worker ends once the task returns, and someone else joins it.
            tOwnPoolDestroyed = true;
            tCurrentPool = nullptr;
            if (release_) {
                release_(std::move(worker));
            } else {
                keepWorker(std::move(worker), workerRecords_[i]);
            }
        } else {
            worker.join();
        }
    }
    // A caller released by the stop, or one that queued just before it, may
    // still be on its way out of enqueueTask, signalling after the lock. Taking
    // the lock once more makes every such caller's count visible here.
    { MutexLock lock(mutex_); }
    while (callersInside_.load(std::memory_order_acquire) != 0) {
        std::this_thread::yield();
    }
    // A pool without workers runs nothing; its queue is simply dropped.
}

namespace {

// Counts the caller in for as long as it may touch the pool.
class CallerScope {
public:
    explicit CallerScope(std::atomic<unsigned long>& count) : count_(count) {
        count_.fetch_add(1, std::memory_order_relaxed);
    }
    ~CallerScope() { count_.fetch_sub(1, std::memory_order_release); }
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

private:
    std::atomic<unsigned long>& count_;
};

}  // namespace

void ThreadPool::enqueueTask(Task task, bool urgent) {
    push(std::move(task), urgent, true);
}

bool ThreadPool::enqueueOrDrop(Task task) {
    return pushOrDrop(std::move(task), true);
}

bool ThreadPool::enqueueNotice(Task task) {
    return pushOrDrop(std::move(task), false);
}

void ThreadPool::push(Task task, bool urgent, bool mayWait) {
    CallerScope inside(callersInside_);
    // One of our own workers would wait for itself.
    const bool passBound = !mayWait || tCurrentPool == this || tLentPool == this;
    long wake = -1;
    {
        UniqueLock lock(mutex_);
        for (;;) {
            if (stopped_) {
                throw std::runtime_error("failed to enqueue, threadPool is stopped");
            }
            if (queue_.size() < bound_ || passBound) {
                break;
            }
            ++waitingProducers_;
            wait(slotFree_);
            --waitingProducers_;
        }
        if (urgent) {
            queue_.push_front(std::move(task));
        } else {
            queue_.push_back(std::move(task));
        }
        // A worker that is not asleep looks at the queue before it sleeps;
        // a lent pool's worker is woken when the pool is given back.
        wake = lent_ ? -1 : claimSleepingWorker();
    }
    if (wake >= 0) {
        wakeSignals_[wake].post();
    }
}

bool ThreadPool::enqueueAfter(std::chrono::milliseconds delay, Task task) {
    CallerScope inside(callersInside_);
    const auto due = std::chrono::steady_clock::now() + std::max(delay, std::chrono::milliseconds(0));
    long wake = -1;
    {
        MutexLock lock(mutex_);
        if (!stopped_) {
            const bool earliest = delayed_.empty() || due < delayed_.begin()->first;
            delayed_.emplace(due, std::move(task));
            if (earliest && timerWorker_ >= 0) {
                // It sleeps until a later time: woken, it sleeps again until this one.
                wake = timerWorker_;
                claimWorkerLocked(static_cast<unsigned long>(wake));
            } else if (earliest) {
                wake = claimSleepingWorker();
            }
        }
    }
    if (wake >= 0) {
        wakeSignals_[wake].post();
    }
    return !task;  // still ours: refused
}

size_t ThreadPool::promoteDueLocked() {
    if (delayed_.empty()) {
        return 0;
    }
    const auto now = std::chrono::steady_clock::now();
    size_t moved = 0;
    auto it = delayed_.begin();
    for (; it != delayed_.end() && it->first <= now; ++it, ++moved) {
        queue_.push_back(std::move(it->second));
    }
    delayed_.erase(delayed_.begin(), it);
    return moved;
}

long ThreadPool::claimSleepingWorker() {
    if (sleepingWorkers_.empty()) {
        return -1;
    }
    size_t pick = sleepingWorkers_.size() - 1;
    if (pick > 0 && static_cast<long>(sleepingWorkers_[pick]) == timerWorker_) {
        --pick;  // it keeps waiting for the next delayed closure
    }
    const unsigned long index = sleepingWorkers_[pick];
    claimWorkerLocked(index);
    return static_cast<long>(index);
}

void ThreadPool::claimWorkerLocked(unsigned long index) {
    sleepingWorkers_.erase(std::find(sleepingWorkers_.begin(), sleepingWorkers_.end(), index));
    if (static_cast<long>(index) == timerWorker_) {
        timerWorker_ = -1;
    }
    ++pendingWakes_;
}

bool ThreadPool::pushOrDrop(Task task, bool mayWait) {
    try {
        push(std::move(task), false, mayWait);
        return true;
    } catch (const std::exception& e) {
        LOGE("Error: threadPool(%s) dropped a task: %s", name_, e.what());
        return false;
    }
}

void ThreadPool::wait(std::condition_variable& cv) {
    std::unique_lock<std::mutex> native(mutex_.native(), std::adopt_lock);
    cv.wait(native);
    native.release();  // the caller's UniqueLock still owns the lock
}

void ThreadPool::sleepUntilWoken(unsigned long index) {
    sleepingWorkers_.push_back(index);
    if (idleWaiters_ > 0) {
        idle_.notify_all();
    }
    // One sleeping worker wakes for the earliest delayed closure.
    const bool timer = timerWorker_ < 0 && !delayed_.empty();
    const auto due = timer ? delayed_.begin()->first : std::chrono::steady_clock::time_point();
    if (timer) {
        timerWorker_ = static_cast<long>(index);
    }
    // The caller's lock is dropped for the sleep and held again on return.
    mutex_.unlock();
    if (timer) {
        wakeSignals_[index].waitUntil(due);
    } else {
        wakeSignals_[index].wait();
    }
    mutex_.lock();
    if (timerWorker_ == static_cast<long>(index)) {
        timerWorker_ = -1;
    }
    auto listed = std::find(sleepingWorkers_.begin(), sleepingWorkers_.end(), index);
    if (listed != sleepingWorkers_.end()) {
        // Woken by the due time, or by the late post of an earlier claim
        // that the due time had beaten: nobody counted a wake for it.
        sleepingWorkers_.erase(listed);
        return;
    }
    // Whoever woke us took us off the list and counted the wake.
    --pendingWakes_;
}

bool ThreadPool::takeTask(unsigned long index, Task* task) {
    bool freeSlotWanted = false;
    std::vector<long> alsoWake;
    {
        MutexLock lock(mutex_);
        // pendingWakes_ of the queued closures are kept for the workers woken
        // for them; a woken worker has already taken itself off that count.
        for (;;) {
            if (promoteDueLocked() > 0 && !lent_) {
                // Closures beyond the one this worker takes go to sleepers.
                long other = -1;
                while (queue_.size() > pendingWakes_ + 1 && (other = claimSleepingWorker()) >= 0) {
                    alsoWake.push_back(other);
                }
            }
            if (!lent_ && (stopped_ || queue_.size() > pendingWakes_)) {
                break;
            }
            sleepUntilWoken(index);
        }
        if (queue_.empty()) {
            ++endedWorkers_;  // stopped and drained
            idle_.notify_all();
            return false;
        }
        *task = std::move(queue_.front());
        queue_.pop_front();
        freeSlotWanted = waitingProducers_ > 0;
    }
    for (long other : alsoWake) {
        wakeSignals_[other].post();
    }
    if (freeSlotWanted) {
        slotFree_.notify_one();
    }
    return true;
}

template <class F>
void ThreadPool::runReporting(F& work) const {
    try {
        work();
    } catch (const std::exception& e) {
        reportTaskFailure(e.what());
    } catch (...) {
        reportTaskFailure("unknown exception");
    }
}

void ThreadPool::runTask(Task& task) const {
    runReporting(task);
}

void ThreadPool::workerLoop(unsigned long index) {
    const std::string workerName = name_ + "T" + std::to_string(index);
    ThreadUtils::setName(workerName);
    ThreadUtils::saveThreadInfo(workerName);
    tCurrentPool = this;
    Task task;
    while (takeTask(index, &task)) {
        runTask(task);
        task = Task();  // release what the closure holds before waiting again
        if (tOwnPoolDestroyed) {
            break;  // `this` is gone
        }
    }
    tCurrentPool = nullptr;
}

bool ThreadPool::lend() {
    MutexLock lock(mutex_);
    if (workerCount_ != 1 || stopped_ || !isIdleLocked()) {
        return false;
    }
    lent_ = true;
    return true;
}

void ThreadPool::giveBack() {
    long wake = -1;
    {
        MutexLock lock(mutex_);
        lent_ = false;
        if (!queue_.empty() || stopped_) {
            wake = claimSleepingWorker();
        } else if (idleWaiters_ > 0) {
            idle_.notify_all();
        }
    }
    if (wake >= 0) {
        wakeSignals_[wake].post();
    }
}

void ThreadPool::runLent(const std::function<void()>& call) {
    CallerScope inside(callersInside_);
    const ThreadPool* outer = tLentPool;
    tLentPool = this;
    runReporting(call);
    tLentPool = outer;
    giveBack();
}

bool ThreadPool::isIdleLocked() const {
    return !lent_ && queue_.empty() && sleepingWorkers_.size() + endedWorkers_ >= workerCount_;
}

bool ThreadPool::isIdle() {
    MutexLock lock(mutex_);
    return isIdleLocked();
}

bool ThreadPool::waitForIdle(long timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    UniqueLock lock(mutex_);
    ++idleWaiters_;
    bool idle = isIdleLocked();
    while (!idle && std::chrono::steady_clock::now() < deadline) {
        std::unique_lock<std::mutex> native(mutex_.native(), std::adopt_lock);
        idle_.wait_until(native, deadline);
        native.release();
        idle = isIdleLocked();
    }
    --idleWaiters_;
    return idle;
}

unsigned long ThreadPool::getQueueSize() {
    MutexLock lock(mutex_);
    return queue_.size();
}

void ThreadPool::reportTaskFailure(const char* what) const {
    if (tOwnPoolDestroyed) {
        LOGE("Error: a task of a destroyed threadPool threw: %s", what);
        return;
    }
    LOGE("Error: a task of threadPool(%s) threw: %s", name_, what);
}

}  // namespace vexa
