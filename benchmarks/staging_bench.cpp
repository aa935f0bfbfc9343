// vexa_staging_bench: what the service's staged copy of a task's tensors
// costs on the accelerator device, in-process against the device-access
// stand-in (no latency), beside the copies alone.
//
// For inputs and outputs of 64 KiB, 1 MiB and 16 MiB in shared memory, each
// inference is a new task, as from a client, loaded on one thread and
// collected on another, as the service does: the device reads the input
// through its descriptor into the service's memory, the stand-in takes it
// and gives the result back, and the result goes to the output through its
// descriptor. Printed per inference: the median and 90th percentile time and
// the minor page faults of the process, beside a loop that only reads the
// input and writes the output through their descriptors from one buffer
// kept for the run (the copies the staged path cannot avoid).
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/BenchTiming.h"
#include "rudo/rudo_graph_file.h"
#include "rudo/rudo_standin.h"
#include "service/src/KestriXBuffer.h"
#include "service/src/VexaGraph.h"
#include "service/src/VexaKestriXDevice.h"
#include "service/src/VexaTask.h"
#include "utils/ShareMemory.h"

namespace bench {
namespace {

const char* const kDevice = "Fake0";

long minorFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// A graph of `tensorBytes` in and out, as the graph manager makes it.
vexa::GraphPtr makeGraph(unsigned long id, uint32_t tensorBytes) {
    rudo::GraphFileInfo info;
    info.inputSize = tensorBytes;
    info.outputSize = tensorBytes;
    info.timeTakenSize = 32;
    info.debugSize = 64;
    info.thermalSize = 100;
    info.memoryMiB = 16;
    info.latencyUs = 0;
    info.payloadSeed = static_cast<uint32_t>(id);
    std::vector<uint8_t> file = rudo::encodeGraphFile(info);
    auto* bytes = static_cast<unsigned char*>(std::malloc(file.size()));
    std::memcpy(bytes, file.data(), file.size());
    vexa::VexaGraph::Bytes data(bytes, [](unsigned char* p) { std::free(p); });
    auto graph = std::make_shared<vexa::VexaGraph>(id, 0, std::move(data), file.size(), "staging", 1);
    graph->setInputBufferSize(tensorBytes);
    graph->setOutputBufferSize(tensorBytes);
    graph->setTimeTakensSize(info.timeTakenSize);
    graph->setDebugBufferSize(info.debugSize);
    graph->setThermalBufferSize(info.thermalSize);
    return graph;
}

// A client's segment: made, filled and kept by this process.
struct Segment {
    Segment(const std::string& name, size_t size) : name(name) {
        auto* bytes = static_cast<uint8_t*>(shm.create(name.c_str(), size));
        if (bytes != nullptr) {
            std::memset(bytes, 0x5a, size);
        }
    }
    vexa::VexaBuffer describe(size_t size) const {
        vexa::VexaBuffer buffer;
        buffer.memType = vexa::VEXA_BUFFER_SHARE_MEMORY;
        buffer.shmName = name;
        buffer.size = size;
        return buffer;
    }
    std::string name;
    vexa::ShareMemory shm;
};

// The thread that collects each result, and with it drops the task (its
// buffers go as a finished task's do).
class ResultThread {
public:
    explicit ResultThread(std::shared_ptr<vexa::VexaDeviceBase> device)
        : device_(std::move(device)), thread_([this] { loop(); }) {}
    ~ResultThread() { stop(); }

    // getResult's status for `task`, run on the result thread.
    int collect(vexa::TaskPtr task) {
        std::unique_lock<std::mutex> lock(mutex_);
        task_ = std::move(task);
        done_ = false;
        changed_.notify_all();
        changed_.wait(lock, [this] { return done_; });
        return status_;
    }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stopped_ || task_ != nullptr; });
            if (task_ == nullptr) {
                return;
            }
            vexa::TaskPtr task = std::move(task_);
            lock.unlock();
            const int status = device_->getResult(task.get());
            task.reset();
            lock.lock();
            status_ = status;
            done_ = true;
            changed_.notify_all();
        }
    }

    const std::shared_ptr<vexa::VexaDeviceBase> device_;
    std::mutex mutex_;
    std::condition_variable changed_;
    vexa::TaskPtr task_;
    int status_ = 0;
    bool done_ = false;
    bool stopped_ = false;
    std::thread thread_;
};

struct Row {
    Summary staged;
    Summary copies;
    double faults = 0;  // per inference
    double copyFaults = 0;
};

bool runSize(const std::shared_ptr<VexaKestriXDevice>& master, uint32_t bytes, int iterations, Row* row) {
    vexa::GraphPtr graph = makeGraph(1, bytes);
    std::shared_ptr<vexa::VexaDeviceBase> clone = master->clone();
    if (clone->allocateGraph(graph) != 0) {
        std::fprintf(stderr, "cannot allocate the graph\n");
        return false;
    }
    const std::string prefix = "vexa_staging_bench_" + std::to_string(::getpid());
    Segment in(prefix + "_in", bytes);
    Segment out(prefix + "_out", bytes);
    std::vector<double> staged;
    const int warmup = iterations / 10 + 1;
    long faults = 0;
    // As in the service, one thread loads inputs and another collects
    // results: each keeps its own allocator arena.
    ResultThread results(clone);
    for (int i = 0; i < warmup + iterations; ++i) {
        auto task = std::make_shared<vexa::VexaTask>(
            static_cast<unsigned long>(i + 1), nullptr, graph,
            vexa::VexaTaskParam::create(in.describe(bytes), out.describe(bytes), vexa::VexaBuffer()), nullptr);
        task->setSendCreateResponseDone();
        const long faultsBefore = minorFaults();
        const Clock::time_point start = Clock::now();
        if (clone->loadTensor(task.get()) != 0 || results.collect(std::move(task)) != 0) {
            std::fprintf(stderr, "inference %d failed\n", i);
            return false;
        }
        if (i >= warmup) {
            staged.push_back(microsBetween(start, Clock::now()));
            faults += minorFaults() - faultsBefore;
        }
    }
    results.stop();
    clone->deallocateGraph(graph, false);
    row->staged = summarize(staged);
    row->faults = static_cast<double>(faults) / iterations;

    // The copies alone, through descriptors of the same segments.
    vexa::ShareMemory reader;
    vexa::ShareMemory writer;
    if (reader.open(in.name.c_str(), bytes) == nullptr || writer.open(out.name.c_str(), bytes) == nullptr) {
        std::fprintf(stderr, "cannot open the segments\n");
        return false;
    }
    std::vector<uint8_t> kept(bytes);
    std::vector<double> copies;
    long copyFaults = 0;
    std::string why;
    for (int i = 0; i < warmup + iterations; ++i) {
        const long faultsBefore = minorFaults();
        const Clock::time_point start = Clock::now();
        if (!vexa::readClientDescriptor(reader.getDescriptor(), kept.data(), bytes, why) ||
            !vexa::writeClientDescriptor(writer.getDescriptor(), kept.data(), bytes, why)) {
            std::fprintf(stderr, "copies failed: %s\n", why.c_str());
            return false;
        }
        if (i >= warmup) {
            copies.push_back(microsBetween(start, Clock::now()));
            copyFaults += minorFaults() - faultsBefore;
        }
    }
    row->copies = summarize(copies);
    row->copyFaults = static_cast<double>(copyFaults) / iterations;
    return true;
}

int run() {
    if (rdStandinReload() != 0) {
        std::fprintf(stderr, "the device-access stand-in did not load its configuration\n");
        return 1;
    }
    auto master = std::dynamic_pointer_cast<VexaKestriXDevice>(vexa::VexaDeviceBase::create(kDevice));
    if (master == nullptr || master->openDevice() != 0) {
        std::fprintf(stderr, "cannot open the stand-in device %s\n", kDevice);
        return 1;
    }
    std::printf(
        "vexa staging benchmark: one inference per new task, input and output in shared memory, stand-in device\n"
        "  without latency (baseline: the input read and the output written through their descriptors from one\n"
        "  kept buffer)\n");
    const struct {
        const char* name;
        uint32_t bytes;
        int iterations;
    } sizes[] = {{"64 KiB", 64u << 10, 2000}, {"1 MiB", 1u << 20, 300}, {"16 MiB", 16u << 20, 40}};
    for (const auto& size : sizes) {
        Row row;
        if (!runSize(master, size.bytes, size.iterations, &row)) {
            return 1;
        }
        std::printf("  %-8s inference median %9.1f us  p90 %9.1f us   copies %9.1f us   ratio %5.2fx\n", size.name,
                    row.staged.median, row.staged.p90, row.copies.median,
                    row.copies.median > 0 ? row.staged.median / row.copies.median : 0.0);
        std::printf("  %-8s minor page faults per inference %8.1f             copies %9.1f\n", "", row.faults,
                    row.copyFaults);
    }
    return 0;
}

}  // namespace
}  // namespace bench

int main() {
    return bench::run();
}
