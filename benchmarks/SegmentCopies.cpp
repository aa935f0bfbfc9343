/*
 * Times the copies a server makes in one round between two shared-memory segments. A forked client
 * prepares each round: it rewrites the input and overwrites the output, then signals back. The
 * parent asks over one pipe and waits for the ready byte on the other before starting the clock.
 * It then preads the input, optionally copies it through device and result buffers, and pwrites
 * the output. With a Helper, the write-back runs on a second thread. Segment names are unlinked
 * right after creation, and closing the ask pipe ends the client.
 */
#include "benchmarks/SegmentCopies.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/BenchTiming.h"

namespace bench {

namespace {

// A named segment of `bytes`, removed and closed with this object.
class Segment {
public:
    Segment(const std::string& name, uint32_t bytes) {
        // O_EXCL makes creation fail if the name already exists; fd_ then stays -1 and the caller
        // returns 0.
        fd_ = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ >= 0 && ::ftruncate(fd_, bytes) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0) {
            ::shm_unlink(name.c_str());  // the descriptor is enough from here on
        }
    }
    ~Segment() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

bool readByte(int fd) {
    char byte = 0;
    return ::read(fd, &byte, 1) == 1;
}

bool writeByte(int fd) {
    const char byte = 1;
    return ::write(fd, &byte, 1) == 1;
}

// The client's side: maps both segments and prepares a round whenever asked,
// until the pipe closes.
[[noreturn]] void runSegmentClient(int in, int out, uint32_t bytes, int ask, int ready) {
    // MAP_SHARED on the inherited descriptors, so the parent's pread and pwrite see the same
    // pages.
    void* input = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, in, 0);
    void* output = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, out, 0);
    if (input == MAP_FAILED || output == MAP_FAILED) {
        ::_exit(1);
    }
    std::memset(input, 1, bytes);
    for (uint64_t n = 0; readByte(ask); ++n) {
        // Stamps the round number into the first min(8, bytes) bytes, so the input differs on
        // every round.
        std::memcpy(input, &n, std::min<size_t>(sizeof(n), bytes));
        std::memset(output, 0xA5, bytes);
        // The ready byte tells the parent the round is prepared; if it cannot be written, the
        // client exits.
        if (!writeByte(ready)) {
            break;
        }
    }
    ::_exit(0);
}

// A second thread that runs one job whenever asked and the asker waits for
// it: one hand-off there and one back, on a condition variable.
class Helper {
public:
    explicit Helper(std::function<bool()> job) : job_(std::move(job)), thread_([this] { loop(); }) {}
    ~Helper() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    bool run() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The flag is set and the result read under the same lock, and run returns only after loop
        // clears asked_.
        asked_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !asked_; });
        return ok_;
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return asked_ || stop_; });
            if (stop_) {
                return;
            }
            // The job runs without the lock, so the mutex is held only while flags change.
            lock.unlock();
            const bool ok = job_();
            lock.lock();
            ok_ = ok;
            asked_ = false;
            changed_.notify_all();
        }
    }

    std::function<bool()> job_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool asked_ = false;
    bool stop_ = false;
    bool ok_ = false;
    std::thread thread_;  // last: starts once the rest is made
};

}  // namespace

double segmentCopiesMicros(uint32_t bytes, int iterations, SegmentRoute route) {
    // The process id in the name keeps concurrent benchmark processes from colliding under O_EXCL.
    const std::string prefix = "/vexa_bench_floor_" + std::to_string(::getpid());
    Segment in(prefix + "_in", bytes);
    Segment out(prefix + "_out", bytes);
    int ask[2] = {-1, -1};
    int ready[2] = {-1, -1};
    if (in.fd() < 0 || out.fd() < 0 || ::pipe2(ask, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) {
        return 0;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ask[1]);
        ::close(ready[0]);
        runSegmentClient(in.fd(), out.fd(), bytes, ask[0], ready[1]);
    }
    ::close(ask[0]);
    ::close(ready[1]);
    std::vector<double> samples;
    if (child > 0) {
        // Direct pwrites straight from kept. The device routes add two copies, kept to deviceBytes
        // and deviceBytes to result, and write from result.
        const bool device = route != SegmentRoute::Direct;
        std::vector<char> kept(bytes, 1);
        std::vector<char> deviceBytes(device ? bytes : 0, 1);
        std::vector<char> result(device ? bytes : 0, 1);
        // The result's half of a round: from the device's buffer to the output.
        const auto deliver = [&] {
            if (device) {
                std::memcpy(result.data(), deviceBytes.data(), bytes);
            }
            const char* from = device ? result.data() : kept.data();
            return ::pwrite(out.fd(), from, bytes, 0) == static_cast<ssize_t>(bytes);
        };
        std::unique_ptr<Helper> helper;
        if (route == SegmentRoute::ThroughDeviceTwoThreads) {
            helper = std::make_unique<Helper>(deliver);
        }
        // The first rounds warm up: with 100 iterations, 111 rounds run and those with i from 11
        // to 110 give 100 samples.
        for (int i = 0; i < iterations + iterations / 10 + 1; ++i) {
            // The round is requested and awaited before the clock starts, so the client's
            // preparation is not timed.
            if (!writeByte(ask[1]) || !readByte(ready[0])) {
                // On any failure the samples are discarded, so no partial run feeds the median.
                samples.clear();
                break;
            }
            const Clock::time_point start = Clock::now();
            bool done = ::pread(in.fd(), kept.data(), bytes, 0) == static_cast<ssize_t>(bytes);
            if (done && device) {
                std::memcpy(deviceBytes.data(), kept.data(), bytes);
            }
            // On the two-thread route, deliver runs on the Helper, which adds one hand-off there
            // and one back to each sample.
            done = done && (helper ? helper->run() : deliver());
            if (!done) {
                samples.clear();
                break;
            }
            if (i > iterations / 10) {
                samples.push_back(microsBetween(start, Clock::now()));
            }
        }
    }
    ::close(ask[1]);  // ends the child's loop
    // The child is reaped only after the ask pipe is closed; its loop ends once that pipe reads
    // EOF.
    if (child > 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    ::close(ready[0]);
    // The median of the timed rounds, in microseconds.
    return summarize(samples).median;
}

}  // namespace bench
