#include "benchmarks/HandOffBench.h"

#include <condition_variable>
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
class BareWorker {
public:
    BareWorker() : thread_([this] { run(); }) {}
    ~BareWorker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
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
            while (jobs_.empty() && !stopping_) {
                wake_.wait(lock);
            }
            if (jobs_.empty()) {
                return;
            }
            Job job = std::move(jobs_.front());
            jobs_.erase(jobs_.begin());
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Job> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

constexpr int kWarmUp = 200;

double medianLatency(const Post& post, int iterations) {
    vexa::Semaphore ran;
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(iterations));
    for (int i = 0; i < kWarmUp + iterations; ++i) {
        Clock::time_point started;
        const Clock::time_point posted = Clock::now();
        post([&started, &ran] {
            started = Clock::now();
            ran.post();
        });
        ran.wait();
        if (i >= kWarmUp) {
            samples.push_back(microsBetween(posted, started));
        }
    }
    return summarize(samples).median;
}

double meanHop(const Post& ping, const Post& pong, int hops) {
    vexa::Semaphore finished;
    std::function<void(int)> hop = [&](int left) {
        if (left == 0) {
            finished.post();
            return;
        }
        const Post& next = left % 2 == 0 ? ping : pong;
        next([&hop, left] { hop(left - 1); });
    };
    hop(kWarmUp);
    finished.wait();
    const Clock::time_point start = Clock::now();
    hop(hops);
    finished.wait();
    return microsBetween(start, Clock::now()) / hops;
}

}  // namespace

HandOffFigures measureHandOff(int iterations) {
    HandOffFigures figures;
    {
        vexa::ThreadPool ping("BenchPing", 1, 1000);
        vexa::ThreadPool pong("BenchPong", 1, 1000);
        Post toPing = [&ping](Job job) { ping.enqueueTask(std::move(job)); };
        Post toPong = [&pong](Job job) { pong.enqueueTask(std::move(job)); };
        figures.poolLatency = medianLatency(toPing, iterations);
        figures.poolHop = meanHop(toPing, toPong, iterations);
    }
    {
        BareWorker ping;
        BareWorker pong;
        Post toPing = [&ping](Job job) { ping.post(std::move(job)); };
        Post toPong = [&pong](Job job) { pong.post(std::move(job)); };
        figures.bareLatency = medianLatency(toPing, iterations);
        figures.bareHop = meanHop(toPing, toPong, iterations);
    }
    return figures;
}

}  // namespace bench
