#include "benchmarks/SegmentCopies.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "benchmarks/BenchTiming.h"

namespace bench {

namespace {

// A named segment of `bytes`, removed and closed with this object.
class Segment {
public:
    Segment(const std::string& name, uint32_t bytes) {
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
    void* input = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, in, 0);
    void* output = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, out, 0);
    if (input == MAP_FAILED || output == MAP_FAILED) {
        ::_exit(1);
    }
    std::memset(input, 1, bytes);
    for (uint64_t n = 0; readByte(ask); ++n) {
        std::memcpy(input, &n, std::min<size_t>(sizeof(n), bytes));
        std::memset(output, 0xA5, bytes);
        if (!writeByte(ready)) {
            break;
        }
    }
    ::_exit(0);
}

}  // namespace

double segmentCopiesMicros(uint32_t bytes, int iterations) {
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
        std::vector<char> kept(bytes, 1);
        for (int i = 0; i < iterations + iterations / 10 + 1; ++i) {
            if (!writeByte(ask[1]) || !readByte(ready[0])) {
                samples.clear();
                break;
            }
            const Clock::time_point start = Clock::now();
            if (::pread(in.fd(), kept.data(), bytes, 0) != static_cast<ssize_t>(bytes) ||
                ::pwrite(out.fd(), kept.data(), bytes, 0) != static_cast<ssize_t>(bytes)) {
                samples.clear();
                break;
            }
            if (i > iterations / 10) {
                samples.push_back(microsBetween(start, Clock::now()));
            }
        }
    }
    ::close(ask[1]);  // ends the child's loop
    if (child > 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    ::close(ready[0]);
    return summarize(samples).median;
}

}  // namespace bench
