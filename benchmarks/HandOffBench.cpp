/*
 * Measures how long a job takes to hand off through vexa::ThreadPool, compared with BarePool, a
 * minimal one-thread queue. Each subject is a pair of post functions over two single-worker
 * executors. sampleLatency times one job from post to start, meanHop bounces a job between the
 * pair, and meanBurst times a run of empty jobs. measureRounds interleaves the two subjects round
 * by round, and measureHandOff reports the median of each figure.
 */
#include "benchmarks/HandOffBench.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "benchmarks/BenchTiming.h"
#include "utils/Semaphore.h"
#include "utils/ThreadPool.h"

namespace bench {

namespace {

using Job = std::function<void()>;
using Post = std::function<void(Job)>;

// One worker, one queue guarded by a plain mutex, signalled after unlocking:
// no bound, no names, no idle bookkeeping.
class BarePool {
public:
    // The thread is the last member, so the mutex, queue and flag all exist before run starts.
    BarePool() : thread_([this] { run(); }) {}
    ~BarePool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        // The flag is set under the lock, so run cannot miss it between its check and its wait.
        wake_.notify_one();
        thread_.join();
    }
    void post(Job job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // After a stop, run still drains every queued job and returns only once the queue is
            // empty.
            while (jobs_.empty() && !stopping_) {
                wake_.wait(lock);
            }
            if (jobs_.empty()) {
                return;
            }
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            // Jobs run unlocked, so a job may post to this same pool without blocking on the
            // mutex.
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

constexpr int kWarmUp = 200;
// Pool and bare figures are taken in alternating rounds, so a change in the
// machine's load weighs on both alike.
constexpr int kHandOffRounds = 5;

// Appends `iterations` enqueue-to-start times in microseconds.
void sampleLatency(const Post& post, int iterations, std::vector<double>* samples) {
    vexa::Semaphore ran;
    for (int i = 0; i < iterations; ++i) {
        Clock::time_point started;
        const Clock::time_point posted = Clock::now();
        // started is written by the worker and read only after ran.wait returns.
        post([&started, &ran] {
            started = Clock::now();
            ran.post();
        });
        ran.wait();
        samples->push_back(microsBetween(posted, started));
    }
}

double meanHop(const Post& ping, const Post& pong, int hops) {
    vexa::Semaphore finished;
    std::function<void(int)> hop = [&](int left) {
        if (left == 0) {
            finished.post();
            return;
        }
        // Even counts go to ping and odd ones to pong, so each hop crosses to the other executor:
        // hop(4) runs hop(3) on ping, which runs hop(2) on pong.
        const Post& next = left % 2 == 0 ? ping : pong;
        next([&hop, left] { hop(left - 1); });
    };
    // An untimed chain of kWarmUp, 200, hops runs first and must finish before the timed chain
    // starts.
    hop(kWarmUp);
    finished.wait();
    const Clock::time_point start = Clock::now();
    hop(hops);
    finished.wait();
    // Mean per hop: 1000 hops in 4000 µs give 4 µs.
    return microsBetween(start, Clock::now()) / hops;
}

double meanBurst(const Post& post, int closures) {
    vexa::Semaphore drained;
    const Clock::time_point start = Clock::now();
    for (int i = 1; i < closures; ++i) {
        // closures minus one empty jobs, then one that signals; on BarePool's first-in first-out
        // queue the signal runs last, so the time covers the whole burst.
        post([] {});
    }
    post([&drained] { drained.post(); });
    drained.wait();
    return microsBetween(start, Clock::now()) / closures;
}

}  // namespace

// One executor under test with its figures.
struct Subject {
    Post ping;
    Post pong;
    std::vector<double> latencies;
    std::vector<double> hops;
    std::vector<double> bursts;
};

// Each kind of figure in its own rounds, alternating between the subjects:
// a figure must not depend on which kind of work ran just before it.
void measureRounds(Subject& pool, Subject& bare, int iterations) {
    // Rounds up so each subject gets at least iterations latency samples: 1000 gives 200 per
    // round, 1001 gives 201.
    const int perRound = (iterations + kHandOffRounds - 1) / kHandOffRounds;
    for (int round = 0; round < kHandOffRounds; ++round) {
        for (Subject* subject : {&pool, &bare}) {
            sampleLatency(subject->ping, perRound, &subject->latencies);
        }
    }
    for (int round = 0; round < kHandOffRounds; ++round) {
        for (Subject* subject : {&pool, &bare}) {
            subject->hops.push_back(meanHop(subject->ping, subject->pong, iterations));
        }
    }
    for (int round = 0; round < kHandOffRounds; ++round) {
        for (Subject* subject : {&pool, &bare}) {
            subject->bursts.push_back(meanBurst(subject->ping, iterations));
        }
    }
}

HandOffFigures measureHandOff(int iterations) {
    // Bounds above any burst: the figure is the hand-off, not the wait for room.
    const unsigned long bound = static_cast<unsigned long>(iterations) + 1000;
    vexa::ThreadPool poolPing("BenchPing", 1, bound);
    vexa::ThreadPool poolPong("BenchPong", 1, bound);
    BarePool barePing;
    BarePool barePong;
    Subject pool{[&poolPing](Job job) { poolPing.enqueueTask(std::move(job)); },
                 [&poolPong](Job job) { poolPong.enqueueTask(std::move(job)); },
                 {},
                 {},
                 {}};
    Subject bare{[&barePing](Job job) { barePing.post(std::move(job)); },
                 [&barePong](Job job) { barePong.post(std::move(job)); },
                 {},
                 {},
                 {}};
    std::vector<double> warmUp;
    // Untimed warm-up for both subjects; these samples are discarded.
    sampleLatency(pool.ping, kWarmUp, &warmUp);
    sampleLatency(bare.ping, kWarmUp, &warmUp);
    measureRounds(pool, bare, iterations);
    HandOffFigures figures;
    // Latency is the median over all per-job samples; hop and burst are medians of the
    // kHandOffRounds per-round means.
    figures.poolLatency = summarize(pool.latencies).median;
    figures.bareLatency = summarize(bare.latencies).median;
    figures.poolHop = summarize(pool.hops).median;
    figures.bareHop = summarize(bare.hops).median;
    figures.poolBurst = summarize(pool.bursts).median;
    figures.bareBurst = summarize(bare.bursts).median;
    return figures;
}

}  // namespace bench
