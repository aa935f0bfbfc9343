// The accelerator device against the device-access stand-in: opening, the
// graph cache, inferences over shared memory and ION, auxiliary data, the
// one-time hardware reset and what failures leave behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ion/ion.h"
#include "protocol/VexaError.h"
#include "rudo/rudo_graph_file.h"
#include "rudo/rudo_standin.h"
#include "service/src/BufferAllocator.h"
#include "service/src/VexaClient.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/StagingBuffers.h"
#include "service/src/VexaGraph.h"
#include "service/src/VexaKestriXDevice.h"
#include "service/src/VexaTask.h"
#include "service/src/WorkThread.h"
#include "utils/ThreadPool.h"
#include "tests/common/FakeTaskManager.h"
#include "tests/common/OwnSystemCalls.h"
#include "tests/common/TempDir.h"
#include "tests/common/TestWait.h"
#include "utils/ShareMemory.h"

namespace {

using vexa::GraphPtr;
using vexa::TaskPtr;
using vexa::VexaBuffer;
using vexa_test::FakeTaskManager;
using vexa_test::TmCall;

constexpr const char* kDevice = "Fake0";

// The default graph figures most tests check against: 64 bytes in, 96 out, 32 of time takens, 64
// of debug data, 100 of thermal data and 16 MiB of device memory, so one loaded graph shows as 16
// MiB used and three kept graphs as 48.
rudo::GraphFileInfo graphFileInfo(uint32_t seed = 0) {
    rudo::GraphFileInfo info;
    info.inputSize = 64;
    info.outputSize = 96;
    info.timeTakenSize = 32;
    info.debugSize = 64;
    info.thermalSize = 100;
    info.memoryMiB = 16;
    info.latencyUs = 200;
    info.payloadSeed = seed;
    return info;
}

// A graph as the graph manager makes it: the file's bytes and the sizes the
// device layer reads from them.
GraphPtr makeGraph(unsigned long id, const rudo::GraphFileInfo& info = graphFileInfo()) {
    // The seed follows the graph id, so graphs with the same sizes still encode to different file
    // bytes.
    rudo::GraphFileInfo seeded = info;
    seeded.payloadSeed = static_cast<uint32_t>(id);
    std::vector<uint8_t> file = rudo::encodeGraphFile(seeded);
    // The encoded file is copied into malloc'd memory because the Bytes holder below frees it with
    // std::free; the allocation and the deleter have to match.
    auto* bytes = static_cast<unsigned char*>(std::malloc(file.size()));
    std::memcpy(bytes, file.data(), file.size());
    vexa::VexaGraph::Bytes data(bytes, [](unsigned char* p) { std::free(p); });
    // The name "g" plus the id is what getCachedGraphNames reports, so graph 1 shows as "g1".
    auto graph = std::make_shared<vexa::VexaGraph>(id, 0, std::move(data), file.size(), "g" + std::to_string(id), 1);
    // The five parts are asked for by index 0 to 4 and stored by the setters below in that same
    // order: input, output, time takens, debug and thermal. A failed query fails the test but
    // still leaves the size at zero.
    size_t sizes[5] = {};
    for (int part = 0; part < 5; ++part) {
        EXPECT_EQ(0, vexa::VexaDeviceBase::getGraphInfo(reinterpret_cast<const char*>(graph->getData()),
                                                        graph->getDataSize(), vexa::VexaGraphInfo(part), sizes[part]));
    }
    graph->setInputBufferSize(sizes[0]);
    graph->setOutputBufferSize(sizes[1]);
    graph->setTimeTakensSize(sizes[2]);
    graph->setDebugBufferSize(sizes[3]);
    graph->setThermalBufferSize(sizes[4]);
    return graph;
}

// A segment the test owns, as the client library makes one; its descriptor
// goes with the description, as the library passes it.
struct ShmBuffer {
    // A per-process counter behind the pid gives each segment a unique name, so several buffers in
    // one test and test processes running side by side never collide.
    explicit ShmBuffer(size_t size, uint8_t seed = 0) {
        static std::atomic<int> counter{0};
        name = "vexa_kxtest_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        address = static_cast<uint8_t*>(shm.create(name.c_str(), size));
        // Each byte depends on its position (seed + i*7, wrapping at 256), so an output computed
        // from a shifted or partial copy of the input would differ from the expected one.
        for (size_t i = 0; i < size; ++i) {
            address[i] = static_cast<uint8_t>(seed + i * 7);
        }
        // The description keeps the test's own descriptor; copyOf duplicates it for each task, so
        // a task closing its copy leaves this buffer usable.
        desc.memType = vexa::VEXA_BUFFER_SHARE_MEMORY;
        desc.shmName = name;
        desc.fd = shm.getDescriptor();
        desc.size = size;
    }
    std::string name;
    vexa::ShareMemory shm;
    uint8_t* address = nullptr;
    VexaBuffer desc;
};

// An ION buffer the test owns; the task gets its own descriptor of it.
struct IonBuffer {
    // Allocates an ION buffer, gets a shareable descriptor for it and maps that descriptor so the
    // test can fill the input and read the output directly; the fill pattern is position-dependent
    // like ShmBuffer's.
    explicit IonBuffer(size_t size, uint8_t seed = 0) : size(size) {
        ionFd = ion_open();
        EXPECT_EQ(0, ion_alloc_only(ionFd, size, 0, 0x10, 0, &handle, nullptr, nullptr));
        EXPECT_EQ(0, ion_share(ionFd, handle, &shareFd));
        address = static_cast<uint8_t*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, shareFd, 0));
        for (size_t i = 0; i < size; ++i) {
            address[i] = static_cast<uint8_t>(seed + i * 5);
        }
    }
    // Releases in the reverse order of setup: the mapping, the shared descriptor, the allocation
    // and finally the ION device descriptor.
    ~IonBuffer() {
        ::munmap(address, size);
        ::close(shareFd);
        ion_free(ionFd, handle);
        ion_close(ionFd);
    }
    // Every call duplicates the shared descriptor, so the receiver owns a descriptor of its own. A
    // description that is never handed to a task has to be closed by the caller, as the test does
    // with `lying`.
    VexaBuffer desc() const {
        VexaBuffer buffer;
        buffer.memType = vexa::VEXA_BUFFER_ION;
        buffer.fd = ::dup(shareFd);
        buffer.size = size;
        return buffer;
    }
    size_t size;
    int ionFd = -1;
    int handle = 0;
    int shareFd = -1;
    uint8_t* address = nullptr;
};

// The descriptor fields of `buffer`, without its mapping: tests keep theirs
// and give each task its own, with its own descriptor of a segment, as the
// service receives one.
VexaBuffer copyOf(const VexaBuffer& buffer) {
    // Only a shared-memory descriptor above zero is duplicated. ION descriptors, and the 0 or -1
    // of a buffer without one, pass through unchanged, so a task built from IonBuffer::desc()
    // takes over that call's duplicate.
    VexaBuffer copy;
    copy.memType = buffer.memType;
    copy.auxInfoType = buffer.auxInfoType;
    copy.shmName = buffer.shmName;
    copy.fd = buffer.memType == vexa::VEXA_BUFFER_SHARE_MEMORY && buffer.fd > 0 ? ::dup(buffer.fd) : buffer.fd;
    copy.address = buffer.address;
    copy.size = buffer.size;
    copy.ionHandle = buffer.ionHandle;
    copy.blobId = buffer.blobId;
    copy.flag = buffer.flag;
    return copy;
}

// Each of the three buffers is copied, so every task holds its own descriptors; the default aux is
// an empty description. The task is marked as having sent its create response before any device
// call sees it.
TaskPtr makeTask(unsigned long id, GraphPtr graph, const VexaBuffer& in, const VexaBuffer& out,
                 const VexaBuffer& aux = VexaBuffer()) {
    auto task = std::make_shared<vexa::VexaTask>(
        id, nullptr, std::move(graph), vexa::VexaTaskParam::create(copyOf(in), copyOf(out), copyOf(aux)), nullptr);
    task->setSendCreateResponseDone();
    return task;
}

std::vector<uint8_t> expectedOutput(const uint8_t* input, uint32_t inputSize, uint32_t outputSize) {
    std::vector<uint8_t> out(outputSize);
    rdStandinExpectedOutput(input, inputSize, out.data(), outputSize);
    return out;
}

// Counts the entries of /proc/self/fd, skipping "." and "..". Comparing a count taken before a
// step with one taken after shows leaked descriptors.
int openDescriptors() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dirent* entry = ::readdir(dir)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(dir);
    // opendir holds one descriptor open while it reads the directory, and that descriptor is
    // listed as well.
    return count - 1;  // the directory's own
}

// A shared-memory segment's mapping shows its name in /proc/self/maps, so any line that contains
// the name means the segment is still mapped somewhere in the process.
bool isMapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(name) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Counts mapping lines rather than only testing for one, so a test can tell whether a step added a
// mapping on top of the ones the test already holds.
int mappingsOf(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
        count += line.find(name) != std::string::npos ? 1 : 0;
    }
    return count;
}

class KestriXDeviceTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, rdStandinReload());
        master_ = openMaster();
        ASSERT_NE(nullptr, master_);
    }
    // Failures injected by a test are cleared so they cannot hit a later test's device calls.
    void TearDown() override { rdStandinClearFailures(); }

    // Returns nullptr if the factory gives something other than a KestriX device or the opening
    // fails. The fifo capacity of 6 is set only after a successful opening.
    static std::shared_ptr<VexaKestriXDevice> openMaster() {
        auto device = std::dynamic_pointer_cast<VexaKestriXDevice>(vexa::VexaDeviceBase::create(kDevice));
        if (device == nullptr || device->openDevice() != 0) {
            return nullptr;
        }
        device->setFifoCapacity(6);
        return device;
    }

    // The clone shares the master's graph cache, so tests inspect the cache through master_ after
    // loading on a clone. A failed allocation is only an EXPECT, so the clone is still returned.
    std::shared_ptr<vexa::VexaDeviceBase> loadedClone(const GraphPtr& graph) {
        auto clone = master_->clone();
        EXPECT_EQ(0, clone->allocateGraph(graph));
        return clone;
    }

    // Held for the whole test; the TearDown and the opening checks depend on it staying open
    // unless a test resets or closes it.
    std::shared_ptr<VexaKestriXDevice> master_;
};

TEST_F(KestriXDeviceTest, OpensWithTheLibrarysFiguresAndClosesForTheNextOpening) {
    EXPECT_TRUE(master_->isOpened());
    EXPECT_EQ(1u, master_->getDeviceId());
    EXPECT_EQ(512, master_->getMemoryTotal());
    EXPECT_EQ(0, master_->getMemoryUsed());
    EXPECT_EQ(vexa::VEXA_ERROR_DEVICE_ALREADY_OPENED, master_->openDevice());
    EXPECT_EQ(0, master_->updateThermal());
    EXPECT_FLOAT_EQ(40.0f, master_->getThermal());

    // Closing has to release the device handle, otherwise the openMaster call below would fail.
    master_->closeDevice();
    EXPECT_FALSE(master_->isOpened());
    // The device is free again for a new master.
    auto next = openMaster();
    ASSERT_NE(nullptr, next);
}

// Sizes come from the encoded file: the defaults of graphFileInfo read back through makeGraph.
TEST_F(KestriXDeviceTest, GraphInfoReportsEachPartOfTheFile) {
    GraphPtr graph = makeGraph(1);
    EXPECT_EQ(64u, graph->getInputBufferSize());
    EXPECT_EQ(96u, graph->getOutputBufferSize());
    EXPECT_EQ(32u, graph->getTimeTakensSize());
    EXPECT_EQ(64u, graph->getDebugBufferSize());
    EXPECT_EQ(100u, graph->getThermalBufferSize());
    size_t out = 7;
    const char junk[8] = "garbage";
    // Part 5 lies past the five known parts and is refused as a parameter error. A valid part over
    // bytes that are not a graph file fails too, and `out` keeps its 7 on both failures.
    EXPECT_EQ(vexa::VEXA_ERROR_INVALID_PARAMETER,
              vexa::VexaDeviceBase::getGraphInfo(junk, sizeof(junk), vexa::VexaGraphInfo(5), out));
    EXPECT_NE(0, vexa::VexaDeviceBase::getGraphInfo(junk, sizeof(junk), vexa::GRAPH_INFO_INPUT_SIZE, out));
    EXPECT_EQ(7u, out);
}

// Loading on one clone appears in the master's cache and counts the graph as both running and
// cached on one device; its 16 MiB show as used. Releasing with false drops it from the cache and
// brings memory back to 0.
TEST_F(KestriXDeviceTest, AllocationAndReleaseKeepTheCacheAndGraphSetsInStep) {
    GraphPtr graph = makeGraph(1);
    auto clone = loadedClone(graph);
    EXPECT_EQ(std::vector<std::string>{"g1"}, master_->getCachedGraphNames());
    EXPECT_EQ(1u, graph->getRunningDeviceNum());
    EXPECT_EQ(1u, graph->getCachedDeviceNum());
    EXPECT_EQ(16, master_->getMemoryUsed());
    EXPECT_EQ(16u, graph->getMemReq());

    ASSERT_EQ(0, clone->deallocateGraph(graph, false));
    EXPECT_TRUE(master_->getCachedGraphNames().empty());
    EXPECT_EQ(0u, graph->getRunningDeviceNum());
    EXPECT_EQ(0u, graph->getCachedDeviceNum());
    EXPECT_EQ(0, master_->getMemoryUsed());

    // A graph the device does not hold: refused, and the device stays usable.
    EXPECT_EQ(vexa::VEXA_ERROR_INVALID_PARAMETER, clone->deallocateGraph(graph, false));
    EXPECT_FALSE(clone->isDeviceError());
    EXPECT_EQ(0, clone->allocateGraph(graph));
}

// Releasing with true keeps the record: the graph stops running but stays cached on one device.
TEST_F(KestriXDeviceTest, AKeptGraphComesBackWithoutTheLibrary) {
    GraphPtr graph = makeGraph(1);
    auto first = loadedClone(graph);
    ASSERT_EQ(0, first->deallocateGraph(graph, true));
    EXPECT_EQ(0u, graph->getRunningDeviceNum());
    EXPECT_EQ(1u, graph->getCachedDeviceNum());

    // Any graph creation would fail now: the kept record must be reused.
    rdStandinAddFailure("rdGraphCreate", nullptr, 0, RD_ERROR);
    auto second = master_->clone();
    EXPECT_EQ(0, second->allocateGraph(graph));
    EXPECT_EQ(1u, graph->getRunningDeviceNum());
    EXPECT_EQ(0, rdStandinResetCount(kDevice));
}

// The limit of 3 stays in force because a limit of 0 is ignored. After three graphs are kept,
// loading a fourth evicts only g1, the oldest; the three that remain use 3 × 16 = 48 MiB.
TEST_F(KestriXDeviceTest, AFullCacheEvictsOnlyTheOldestKeptGraph) {
    master_->setMaxCacheGraphNumber(3);
    master_->setMaxCacheGraphNumber(0);  // ignored
    std::vector<GraphPtr> graphs = {makeGraph(1), makeGraph(2), makeGraph(3), makeGraph(4)};
    for (int i = 0; i < 3; ++i) {
        auto clone = loadedClone(graphs[i]);
        ASSERT_EQ(0, clone->deallocateGraph(graphs[i], true));
    }
    auto clone = loadedClone(graphs[3]);
    EXPECT_EQ((std::vector<std::string>{"g2", "g3", "g4"}), master_->getCachedGraphNames());
    EXPECT_EQ(0u, graphs[0]->getCachedDeviceNum());
    EXPECT_EQ(48, master_->getMemoryUsed());
}

// Even with a limit of 2, three graphs that were loaded and never released all stay cached; only
// kept graphs are candidates for eviction.
TEST_F(KestriXDeviceTest, ActiveGraphsAreNeverEvicted) {
    master_->setMaxCacheGraphNumber(2);
    GraphPtr a = makeGraph(1), b = makeGraph(2), c = makeGraph(3);
    auto ca = loadedClone(a);
    auto cb = loadedClone(b);
    auto cc = loadedClone(c);
    EXPECT_EQ((std::vector<std::string>{"g1", "g2", "g3"}), master_->getCachedGraphNames());
}

// Refused for memory by a device that holds no other graph, a graph needs
// more than that device has, and is marked so; refused while another graph
// fills the device, it may fit later, and is not.
TEST_F(KestriXDeviceTest, ARefusalForMemoryMarksTheGraphTooLargeOnlyOnAnEmptyDevice) {
    // Needing more than 2 MiB makes half + 1 less than the whole device. With 512 MiB, for
    // example, one graph of 257 fits alone, but a second needs 514 in total and is refused.
    const uint32_t deviceMiB = static_cast<uint32_t>(master_->getMemorySize());
    ASSERT_GT(deviceMiB, 2u);
    rudo::GraphFileInfo huge = graphFileInfo();
    huge.memoryMiB = deviceMiB + 1;
    GraphPtr tooLarge = makeGraph(1, huge);
    // The graph needs one MiB more than the device has. On a device holding nothing else it is
    // marked with the device's size, the amount that refused it.
    EXPECT_EQ(vexa::VEXA_ERROR_OUT_OF_MEMORY, master_->clone()->allocateGraph(tooLarge));
    EXPECT_EQ(deviceMiB, tooLarge->getRefusedByEmptyMiB());

    rudo::GraphFileInfo half = graphFileInfo();
    half.memoryMiB = deviceMiB / 2 + 1;
    auto holder = loadedClone(makeGraph(2, half));  // active: never evicted
    GraphPtr second = makeGraph(3, half);
    EXPECT_EQ(vexa::VEXA_ERROR_OUT_OF_MEMORY, master_->clone()->allocateGraph(second));
    // This refusal came while another active graph held memory, so the graph stays unmarked (0).
    EXPECT_EQ(0u, second->getRefusedByEmptyMiB());
}

// The inference paths: each writes the input, reads the stand-in's output and
// leaves the task's buffers as the client sees them.
TEST_F(KestriXDeviceTest, InferenceOverSharedMemory) {
    // Eight tasks, more than the fifo capacity of 6, run one at a time so the fifo never holds
    // more than one. Each seed gives a different input, and the graph counts all eight inferences.
    GraphPtr graph = makeGraph(1);
    auto clone = loadedClone(graph);
    for (unsigned long id = 1; id <= 8; ++id) {
        ShmBuffer in(64, static_cast<uint8_t>(id)), out(96);
        TaskPtr task = makeTask(id, graph, in.desc, out.desc);
        ASSERT_EQ(0, clone->loadTensor(task.get()));
        ASSERT_EQ(0, clone->getResult(task.get()));
        EXPECT_EQ(expectedOutput(in.address, 64, 96), std::vector<uint8_t>(out.address, out.address + 96));
    }
    EXPECT_EQ(8u, graph->getInferenceTimes());
}

// The service keeps its staging memory from task to task: after a larger
// graph's results, a smaller graph's client gets its own result and not one
// byte more, and the segments it names are never mapped in the service.
TEST_F(KestriXDeviceTest, StagingMemoryHandsEachTaskOnlyItsOwnBytes) {
    // The large graph runs first so that the staging memory grows to 4096 and 8192 bytes before
    // the small graph uses it.
    rudo::GraphFileInfo large = graphFileInfo();
    large.inputSize = 4096;
    large.outputSize = 8192;
    GraphPtr big = makeGraph(1, large);
    GraphPtr small = makeGraph(2);  // 64 in, 96 out
    auto clone = master_->clone();
    ASSERT_EQ(0, clone->allocateGraph(big));
    {
        ShmBuffer in(4096, 3), out(8192);
        TaskPtr task = makeTask(1, big, in.desc, out.desc);
        ASSERT_EQ(0, clone->loadTensor(task.get()));
        ASSERT_EQ(0, clone->getResult(task.get()));
        EXPECT_EQ(expectedOutput(in.address, 4096, 8192), std::vector<uint8_t>(out.address, out.address + 8192));
    }
    ASSERT_EQ(0, clone->deallocateGraph(big, false));
    ASSERT_EQ(0, clone->allocateGraph(small));
    // Another client's buffers, larger than the graph's tensors.
    constexpr uint8_t kUntouched = 0xEE;
    for (unsigned long id = 2; id <= 3; ++id) {
        SCOPED_TRACE(id);
        ShmBuffer in(512, static_cast<uint8_t>(40 + id)), out(512);
        // The 512-byte output is filled with a marker first: after the result, bytes 96 to 511
        // (416 of them) must still hold it, so nothing past the small graph's 96-byte output was
        // written from the larger staging memory.
        std::memset(out.address, kUntouched, 512);
        // The count taken before the task already includes the test's own two mappings, so an
        // unchanged count afterwards means the service mapped neither segment.
        const int mappedBefore = mappingsOf(in.name) + mappingsOf(out.name);
        TaskPtr task = makeTask(id, small, in.desc, out.desc);
        ASSERT_EQ(0, clone->loadTensor(task.get()));
        ASSERT_EQ(0, clone->getResult(task.get()));
        EXPECT_EQ(mappedBefore, mappingsOf(in.name) + mappingsOf(out.name));
        EXPECT_EQ(expectedOutput(in.address, 64, 96), std::vector<uint8_t>(out.address, out.address + 96));
        EXPECT_EQ(std::vector<uint8_t>(512 - 96, kUntouched),
                  std::vector<uint8_t>(out.address + 96, out.address + 512));
    }
}

// Staging memory belongs to the threads that stage, not to each graph: two
// graphs whose inputs load on one thread and whose results come on another,
// as a slave worker's two pools do, hold one buffer per direction.
TEST_F(KestriXDeviceTest, GraphsOnOneWorkerThreadShareItsStagingMemory) {
    // The large graph's tensors (4096 in, 8192 out) set how big the shared staging buffers must
    // get.
    rudo::GraphFileInfo large = graphFileInfo();
    large.inputSize = 4096;
    large.outputSize = 8192;
    GraphPtr graphs[] = {makeGraph(1, large), makeGraph(2)};
    std::shared_ptr<vexa::VexaDeviceBase> clones[] = {loadedClone(graphs[0]), loadedClone(graphs[1])};
    vexa::StagingBuffers& staging = vexa::StagingBuffers::service();
    // Counts are read before the tasks run because staging memory is per service and survives
    // earlier tests.
    const size_t buffersBefore = staging.heldBuffers();
    const size_t bytesBefore = staging.heldBytes();
    // One pool loads inputs and the other reads results, each on one thread, like a slave worker's
    // two pools.
    vexa::ThreadPool inputs("StagingIn", 1, 4), results("StagingOut", 1, 4);
    for (unsigned long id = 1; id <= 4; ++id) {
        // Odd ids (1, 3) run the small graph at index 1 and even ids (2, 4) the large graph at
        // index 0, so both graphs use the same two threads in turn.
        const size_t g = id % 2;
        const uint32_t in = g == 1 ? 64 : 4096;
        const uint32_t out = g == 1 ? 96 : 8192;
        ShmBuffer input(in, static_cast<uint8_t>(id)), output(out);
        TaskPtr task = makeTask(id, graphs[g], input.desc, output.desc);
        // Each future is waited on before the next call, so loads and results alternate strictly
        // and task and buffer references outlive their use.
        EXPECT_EQ(0, inputs.enqueue([&] { return clones[g]->loadTensor(task.get()); }).get());
        EXPECT_EQ(0, results.enqueue([&] { return clones[g]->getResult(task.get()); }).get());
        EXPECT_EQ(expectedOutput(input.address, in, out), std::vector<uint8_t>(output.address, output.address + out));
    }
    // Buffers left free by earlier tests may serve too: at most one more per
    // direction.
    EXPECT_LE(staging.heldBuffers(), buffersBefore + 2);
    // At most one new buffer per direction, sized for the largest tensor seen: 4096 + 8192 bytes
    // at the most.
    EXPECT_LE(staging.heldBytes(), bytesBefore + 4096 + 8192);
}

TEST_F(KestriXDeviceTest, InferenceOverIonDescriptors) {
    GraphPtr graph = makeGraph(1);
    auto clone = loadedClone(graph);
    // The allocator's own ION descriptor is opened before counting, so it is not mistaken for a
    // leak.
    vexa::Singleton<vexa::BufferAllocator>::instance();  // its own ION descriptor stays open
    // The buffers and the task live inside the block below; once they are destroyed, including the
    // task's duplicated descriptors, the count must come back to this value.
    const int before = openDescriptors();
    {
        IonBuffer in(64, 9), out(96);
        TaskPtr task = makeTask(1, graph, in.desc(), out.desc());
        ASSERT_EQ(0, clone->loadTensor(task.get()));
        ASSERT_EQ(0, clone->getResult(task.get()));
        EXPECT_EQ(expectedOutput(in.address, 64, 96), std::vector<uint8_t>(out.address, out.address + 96));
        // Nothing was mapped into the service on this path.
        EXPECT_EQ(nullptr, task->getTaskParam()->getOutputBuffer()->address);
    }
    EXPECT_EQ(before, openDescriptors());
}

// A staged inference asks the kernel about each client descriptor once per
// check and moves each tensor with one call: at the load the input's and the
// output's kind and mode and the input's read, at the result the output's
// kind and mode, its length just before the write and the write itself. The
// descriptors' kinds found by the checks choose how the bytes move.
TEST_F(KestriXDeviceTest, AStagedInferenceMakesOnlyTheSystemCallsItNeeds) {
    // With no latency the result is ready at once, so the count is not affected by waiting on the
    // result.
    rudo::GraphFileInfo info = graphFileInfo();
    info.latencyUs = 0;  // no wait for the result
    GraphPtr graph = makeGraph(1, info);
    auto clone = loadedClone(graph);
    IonBuffer in(64, 9), out(96);
    constexpr unsigned long kInferences = 8;
    std::vector<TaskPtr> tasks;
    // Nine tasks share the same two ION buffers, each with its own duplicated descriptors, and
    // they are all made before counting so those duplications are not counted.
    for (unsigned long id = 0; id <= kInferences; ++id) {
        tasks.push_back(makeTask(id + 1, graph, in.desc(), out.desc()));
    }
    // The first makes the staging and fifo memory.
    ASSERT_EQ(0, clone->loadTensor(tasks[0].get()));
    ASSERT_EQ(0, clone->getResult(tasks[0].get()));
    vexa_test::OwnSystemCalls counter;
    if (counter.fd < 0) {
        GTEST_SKIP() << "no count of system calls on this kernel";
    }
    counter.start();
    for (unsigned long i = 1; i <= kInferences; ++i) {
        ASSERT_EQ(0, clone->loadTensor(tasks[i].get()));
        ASSERT_EQ(0, clone->getResult(tasks[i].get()));
    }
    const long calls = counter.stop();
    EXPECT_EQ(expectedOutput(in.address, 64, 96), std::vector<uint8_t>(out.address, out.address + 96));
    // Nine per inference; the room up to ten is for the counter's and a
    // sanitizer's own calls, below the eleven of a descriptor asked twice.
    EXPECT_LE(calls, static_cast<long>(kInferences * 10));
}

TEST_F(KestriXDeviceTest, SystemTensorContainerMapsIonBuffers) {
    vexa_test::TempDir dir;
    // The configuration is a process-wide singleton, so this test sets tensor_container back to
    // default before asserting, which keeps a failed assert from leaving "system" in place for
    // later tests.
    auto* config = vexa::Singleton<vexa::ServiceConfigParser>::instance();
    ASSERT_TRUE(config->appendConfigFile(
        dir.write("system.config", "{\"debug_settings\": {\"tensor_container\": \"system\"}}"), true));
    // The fixture's master is closed first so that a new master can open the device and read the
    // "system" setting when it opens.
    master_.reset();
    auto master = openMaster();
    ASSERT_TRUE(config->appendConfigFile(
        dir.write("default.config", "{\"debug_settings\": {\"tensor_container\": \"default\"}}"), true));
    ASSERT_NE(nullptr, master);

    GraphPtr graph = makeGraph(1);
    auto clone = master->clone();
    ASSERT_EQ(0, clone->allocateGraph(graph));
    IonBuffer in(64, 3), out(96);
    TaskPtr task = makeTask(1, graph, in.desc(), out.desc());
    ASSERT_EQ(0, clone->loadTensor(task.get()));
    ASSERT_EQ(0, clone->getResult(task.get()));
    // In the system container mode the output ION buffer is mapped into the task; in the test
    // above, in default mode, the address stays null.
    EXPECT_NE(nullptr, task->getTaskParam()->getOutputBuffer()->address);
    EXPECT_EQ(expectedOutput(in.address, 64, 96), std::vector<uint8_t>(out.address, out.address + 96));
}

TEST_F(KestriXDeviceTest, AuxiliaryDataLiesBackToBackInTheAskedOrder) {
    GraphPtr graph = makeGraph(1);
    auto clone = loadedClone(graph);
    // The thermal figure of 51.5 degrees is what the thermal part of the aux data should carry.
    rdStandinSetThermal(kDevice, 51.5f, 2);
    struct Case {
        int type;
        size_t size;
        size_t thermalAt;  // SIZE_MAX: absent
        size_t debugAt;
    };
    // The type selects parts by bits: 1 is time takens, 2 thermal and 4 debug, laid out back to
    // back in that order. With 7, thermal sits at 32, after the 32 bytes of time takens, and debug
    // at 32 + 100 = 132.
    const Case cases[] = {
        {7, 32 + 100 + 64, 32, 132},
        {7, 32 + 100 + 20, 32, 132},  // the debug part loses its end
        {4, 64, SIZE_MAX, 0},
        {2, 100, 0, SIZE_MAX},
    };
    unsigned long id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        ShmBuffer in(64), out(96), aux(c.size);
        // The aux buffer is zeroed so that each check below sees only what the device wrote.
        std::memset(aux.address, 0, c.size);
        aux.desc.auxInfoType = c.type;
        aux.desc.flag = 1;
        TaskPtr task = makeTask(id++, graph, in.desc, out.desc, aux.desc);
        ASSERT_EQ(0, clone->loadTensor(task.get()));
        ASSERT_EQ(0, clone->getResult(task.get()));
        if (c.type & 1) {
            float marks[8];
            std::memcpy(marks, aux.address, sizeof(marks));
            EXPECT_EQ(0.0f, marks[0]);
            EXPECT_GT(marks[1], 0.0f);
            EXPECT_FLOAT_EQ(marks[1] * 7, marks[7]);
        }
        if (c.thermalAt != SIZE_MAX) {
            float degrees = 0;
            std::memcpy(&degrees, aux.address + c.thermalAt, sizeof(degrees));
            EXPECT_FLOAT_EQ(51.5f, degrees);
        }
        if (c.debugAt != SIZE_MAX) {
            // 11 bytes is the length of "inferences=", which still fits in the 20 bytes left to
            // debug in the truncated case.
            const std::string text(reinterpret_cast<const char*>(aux.address + c.debugAt), 11);
            EXPECT_EQ("inferences=", text);
        }
    }
}

TEST_F(KestriXDeviceTest, AReadFailureResetsTheDeviceOnceAndLaterCallsFail) {
    // The graph is kept and then loaded again on a new clone, so the worker runs on a reused
    // record that the reset must then discard.
    GraphPtr graph = makeGraph(1);
    auto clone = loadedClone(graph);
    ASSERT_EQ(0, clone->deallocateGraph(graph, true));
    auto worker = loadedClone(graph);
    ShmBuffer in(64), out(96);
    TaskPtr task = makeTask(1, graph, in.desc, out.desc);
    ASSERT_EQ(0, worker->loadTensor(task.get()));
    rdStandinAddFailure("rdFifoReadElem", nullptr, 0, RD_ERROR);
    // stdout is captured to check that the reset was logged with its device name, id and status.
    testing::internal::CaptureStdout();
    EXPECT_EQ(RD_ERROR, worker->getResult(task.get()));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("hardware reset device(Fake0) finished, deviceId=1 rc=0")) << log;
    EXPECT_EQ(1, rdStandinResetCount(kDevice));
    EXPECT_TRUE(master_->isDeviceError());
    EXPECT_TRUE(worker->isHardwareError(RD_ERROR));
    // The reset drops kept graphs, so the graph is no longer cached on any device.
    EXPECT_EQ(0u, graph->getCachedDeviceNum());

    TaskPtr next = makeTask(2, graph, in.desc, out.desc);
    // After the reset every call on this master returns DEVICE_ERROR without touching the library
    // again; the reset count staying at 1 shows no second reset happened.
    EXPECT_EQ(vexa::VEXA_ERROR_DEVICE_ERROR, worker->loadTensor(next.get()));
    EXPECT_EQ(vexa::VEXA_ERROR_DEVICE_ERROR, worker->getResult(next.get()));
    EXPECT_EQ(vexa::VEXA_ERROR_DEVICE_ERROR, master_->updateThermal());
    // The kept record stands for memory the reset took: never reactivated.
    EXPECT_EQ(vexa::VEXA_ERROR_DEVICE_ERROR, master_->clone()->allocateGraph(graph));
    EXPECT_EQ(1, rdStandinResetCount(kDevice));

    // The reset device comes back as a new opening (in the service, through
    // hot plug): its tasks run again.
    rdStandinClearFailures();
    std::shared_ptr<VexaKestriXDevice> reopened = openMaster();
    ASSERT_NE(nullptr, reopened);
    auto fresh = reopened->clone();
    // The fresh master has an empty cache, so the graph is allocated anew rather than reused.
    ASSERT_EQ(0, fresh->allocateGraph(graph));
    TaskPtr again = makeTask(3, graph, in.desc, out.desc);
    ASSERT_EQ(0, fresh->loadTensor(again.get()));
    EXPECT_EQ(0, fresh->getResult(again.get()));
    EXPECT_EQ(expectedOutput(in.address, 64, 96), std::vector<uint8_t>(out.address, out.address + 96));
}

// A reset while a result read waits wakes the read with a failure at once,
// not after the graph's latency or the time-out.
TEST_F(KestriXDeviceTest, AResetDuringABlockedReadWakesItWithAFailure) {
    rudo::GraphFileInfo slow = graphFileInfo();
    // 30 seconds of latency keeps the read blocked much longer than the test waits for it.
    slow.latencyUs = 30 * 1000 * 1000;
    GraphPtr graph = makeGraph(1, slow);
    auto clone = loadedClone(graph);
    ShmBuffer in(64), out(96);
    TaskPtr task = makeTask(1, graph, in.desc, out.desc);
    ASSERT_EQ(0, clone->loadTensor(task.get()));
    std::future<int> result = std::async(std::launch::async, [&] { return clone->getResult(task.get()); });
    // The 100 ms time-out confirms the read is still blocked before the reset.
    ASSERT_EQ(std::future_status::timeout, result.wait_for(std::chrono::milliseconds(100)));
    // The reset comes from the master on this thread while the read waits on another thread; the
    // read must return within 20 seconds, well before the latency ends.
    EXPECT_EQ(0, master_->resetDevice());
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(20)));
    // Another thread reset the device: the task reads that, not the
    // library's status, so that it waits for a device instead of failing.
    const int rc = result.get();
    EXPECT_EQ(vexa::VEXA_ERROR_DEVICE_ERROR, rc);
    EXPECT_EQ(vexa::DeviceFault::Reset, vexa::VexaDeviceBase::faultOf(rc));
    EXPECT_TRUE(clone->isHardwareError(rc));
}

// Both tasks are queued, but the result read for the second gets the first's output from the fifo.
// This mismatch counts as a device failure and triggers one reset.
TEST_F(KestriXDeviceTest, AResultOfAnotherTaskIsNotDelivered) {
    GraphPtr graph = makeGraph(1);
    auto clone = loadedClone(graph);
    ShmBuffer in(64), out(96);
    TaskPtr first = makeTask(1, graph, in.desc, out.desc);
    TaskPtr second = makeTask(2, graph, in.desc, out.desc);
    ASSERT_EQ(0, clone->loadTensor(first.get()));
    ASSERT_EQ(0, clone->loadTensor(second.get()));
    EXPECT_EQ(vexa::VEXA_ERROR_DEVICE_ERROR, clone->getResult(second.get()));
    EXPECT_EQ(1, rdStandinResetCount(kDevice));
}

TEST_F(KestriXDeviceTest, UnusableClientBuffersAreRefusedWithoutAReset) {
    GraphPtr graph = makeGraph(1);
    auto clone = loadedClone(graph);
    ShmBuffer in(64), out(96), small(16);
    IonBuffer smallIon(16);
    // The descriptor is that of the 16-byte ION buffer, but the description claims 96 bytes.
    VexaBuffer lying = smallIon.desc();
    lying.size = 96;                            // claims more than the descriptor holds
    // The duplicated descriptor is closed and replaced with 0, which copyOf passes through as "no
    // descriptor", like a segment whose descriptor never reached the service.
    VexaBuffer undelivered = copyOf(out.desc);  // a segment whose descriptor never came
    ::close(undelivered.fd);
    undelivered.fd = 0;
    // An ION input whose descriptor the case opens from `path`.
    VexaBuffer ionInput;
    ionInput.memType = vexa::VEXA_BUFFER_ION;
    ionInput.size = 64;
    struct Case {
        const char* what;
        VexaBuffer in;
        VexaBuffer out;
        int loadStatus;
        int resultStatus;
        const char* path = nullptr;
    };
    const Case cases[] = {
        {"directory as ion input", copyOf(ionInput), copyOf(out.desc), vexa::VEXA_ERROR_INVALID_INPUT_BUFFER, 0, "/"},
        {"/dev/null as ion input", copyOf(ionInput), copyOf(out.desc), vexa::VEXA_ERROR_INVALID_INPUT_BUFFER, 0,
         "/dev/null"},
        // No file type, as a dma-buf, but no memory.
        {"eventfd as ion input", copyOf(ionInput), copyOf(out.desc), vexa::VEXA_ERROR_INVALID_INPUT_BUFFER, 0,
         "eventfd"},
        {"small input", copyOf(small.desc), copyOf(out.desc), vexa::VEXA_ERROR_INVALID_INPUT_BUFFER, 0},
        {"empty input", VexaBuffer(), copyOf(out.desc), vexa::VEXA_ERROR_INVALID_INPUT_BUFFER, 0},
        {"small output", copyOf(in.desc), copyOf(small.desc), vexa::VEXA_ERROR_INVALID_OUTPUT_BUFFER, 0},
        {"ion output smaller than claimed", copyOf(in.desc), copyOf(lying), vexa::VEXA_ERROR_INVALID_OUTPUT_BUFFER, 0},
        {"segment without its descriptor", copyOf(in.desc), std::move(undelivered), 0,
         vexa::VEXA_ERROR_MAP_OUTPUT_FAILED},
    };
    unsigned long id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VexaBuffer input = copyOf(c.in);
        if (c.path != nullptr) {
            // The loop opens a fresh descriptor for each case, so the copied description never
            // shares one with another case.
            input.fd =
                std::string(c.path) == "eventfd" ? eventfd(0, EFD_CLOEXEC) : ::open(c.path, O_RDONLY | O_CLOEXEC);
            ASSERT_GT(input.fd, 0);
        }
        VexaBuffer output = copyOf(c.out);
        // Only the "lying" output is ION, and each use gets its own duplicate of the small
        // buffer's descriptor.
        if (output.memType == vexa::VEXA_BUFFER_ION) {
            output.fd = ::dup(smallIon.shareFd);
        }
        TaskPtr task = makeTask(id++, graph, input, output);
        const int loaded = clone->loadTensor(task.get());
        EXPECT_EQ(c.loadStatus, loaded);
        // Only a task whose load succeeded has a result to read; for the segment without a
        // descriptor the refusal comes at the result instead.
        if (loaded == 0) {
            EXPECT_EQ(c.resultStatus, clone->getResult(task.get()));
        }
        // Whichever step refused, it was the client's buffer at fault, so no status here counts as
        // a hardware error.
        EXPECT_FALSE(clone->isHardwareError(c.loadStatus != 0 ? c.loadStatus : c.resultStatus));
    }
    ::close(lying.fd);
    EXPECT_EQ(0, rdStandinResetCount(kDevice));
    EXPECT_FALSE(master_->isDeviceError());
    // The fifo stayed in step: the next task gets its own result.
    TaskPtr task = makeTask(id, graph, in.desc, out.desc);
    ASSERT_EQ(0, clone->loadTensor(task.get()));
    EXPECT_EQ(0, clone->getResult(task.get()));
}

// A client that cuts its output short while the device works loses that
// result, and only that: the fifo stays in step and no reset happens.
TEST_F(KestriXDeviceTest, AnOutputShrunkDuringTheInferenceFailsOnlyItsTask) {
    rudo::GraphFileInfo slow = graphFileInfo();
    // 0.7 seconds leaves time to truncate the output while the inference runs.
    slow.latencyUs = 700 * 1000;  // within the library's time-out
    GraphPtr graph = makeGraph(1, slow);
    auto clone = loadedClone(graph);
    ShmBuffer in(64, 4), shmOut(96);
    IonBuffer ionOut(96);
    // A second descriptor, opened by name, through which the test truncates the segment behind the
    // task's back.
    const int shmFd = ::shm_open(shmOut.name.c_str(), O_RDWR, 0);
    ASSERT_GE(shmFd, 0);
    struct Case {
        const char* what;
        VexaBuffer out;
        int fd;            // a descriptor of the output's memory
        // ION mappings in /proc/self/maps show under "vexa_ion_buffer" rather than a per-buffer
        // name.
        std::string name;  // how its mappings show
    };
    const Case cases[] = {
        {"shared memory", copyOf(shmOut.desc), shmFd, shmOut.name},
        {"ION", ionOut.desc(), ionOut.shareFd, "vexa_ion_buffer"},
    };
    unsigned long id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TaskPtr task = makeTask(id++, graph, in.desc, c.out);
        ASSERT_EQ(0, clone->loadTensor(task.get()));
        const int before = mappingsOf(c.name);
        std::future<int> result = std::async(std::launch::async, [&] { return clone->getResult(task.get()); });
        // Cut once the device side holds the output (where it maps it at all).
        vexa_test::eventually([&] { return mappingsOf(c.name) > before; }, 300);
        ASSERT_EQ(0, ::ftruncate(c.fd, 0));
        const int rc = result.get();
        // Depending on when the cut is noticed, the result is refused either as an invalid output
        // or as a failed mapping; both are client faults.
        EXPECT_TRUE(rc == vexa::VEXA_ERROR_INVALID_OUTPUT_BUFFER || rc == vexa::VEXA_ERROR_MAP_OUTPUT_FAILED) << rc;
        EXPECT_FALSE(clone->isHardwareError(rc));
        // The size is restored so the test's own mappings of the buffer are backed again before
        // any further use.
        ASSERT_EQ(0, ::ftruncate(c.fd, 96));
    }
    ::close(shmFd);
    EXPECT_EQ(0, rdStandinResetCount(kDevice));
    // A fresh output and zero resets show that only the cut tasks failed and the fifo stayed in
    // step.
    ShmBuffer out(96);
    TaskPtr task = makeTask(id, graph, in.desc, out.desc);
    ASSERT_EQ(0, clone->loadTensor(task.get()));
    ASSERT_EQ(0, clone->getResult(task.get()));
    EXPECT_EQ(expectedOutput(in.address, 64, 96), std::vector<uint8_t>(out.address, out.address + 96));
}

// A segment is reached through the descriptor its client passed, never by
// its name: a name removed behind the client, or taken by another segment
// since, changes nothing, and no one needs the right to open the name.
TEST_F(KestriXDeviceTest, SegmentsAreReachedThroughTheirDescriptorNotTheirName) {
    GraphPtr graph = makeGraph(1);
    auto clone = loadedClone(graph);
    enum class Name { Kept, Removed, TakenByAnother };
    const struct {
        const char* what;
        Name name;
    } cases[] = {
        {"name kept", Name::Kept}, {"name removed", Name::Removed}, {"name taken by another", Name::TakenByAnother}};
    unsigned long id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ShmBuffer in(64, static_cast<uint8_t>(id)), out(96);
        std::vector<std::unique_ptr<ShmBuffer>> impostors;
        std::vector<std::vector<uint8_t>> impostorBytes;
        // The names are removed after each buffer's descriptor is open. The descriptors stay
        // valid, and copyOf duplicates them for the task.
        if (c.name != Name::Kept) {
            ASSERT_EQ(0, ::shm_unlink(in.name.c_str()));
            ASSERT_EQ(0, ::shm_unlink(out.name.c_str()));
        }
        if (c.name == Name::TakenByAnother) {
            for (const std::string& name : {in.name, out.name}) {
                impostors.emplace_back(new ShmBuffer(4096, 0xee));
                impostorBytes.emplace_back(impostors.back()->address, impostors.back()->address + 4096);
                // Each new segment is moved under a removed name in /dev/shm, so anything opening
                // by name would reach it.
                ASSERT_EQ(0, ::rename(("/dev/shm/" + impostors.back()->name).c_str(), ("/dev/shm/" + name).c_str()));
            }
        }
        TaskPtr task = makeTask(id++, graph, in.desc, out.desc);
        ASSERT_EQ(0, clone->loadTensor(task.get()));
        ASSERT_EQ(0, clone->getResult(task.get()));
        EXPECT_EQ(expectedOutput(in.address, 64, 96), std::vector<uint8_t>(out.address, out.address + 96));
        // The impostors keep their 0xee bytes, showing nothing was read or written through the
        // names.
        for (size_t i = 0; i < impostors.size(); ++i) {
            EXPECT_EQ(impostorBytes[i], std::vector<uint8_t>(impostors[i]->address, impostors[i]->address + 4096));
        }
    }
    EXPECT_EQ(0, rdStandinResetCount(kDevice));
}

// Every status met at a device call comes to one outcome: what the operation
// returns, what a client may be told, whose fault it is and whether this call
// reset the device (once per master, never for a client's refused buffer or a
// short of memory; an attempt that met another thread's reset is -126).
TEST_F(KestriXDeviceTest, EachStatusComesToOneOutcome) {
    using Call = VexaKestriXDevice::LibraryCall;
    using vexa::DeviceFault;
    // ResetHere puts a reset caused by this clone on this thread before the call under test;
    // ResetElsewhere has the master reset from another thread.
    enum class Before { Nothing, ResetHere, ResetElsewhere };
    struct Case {
        const char* what;
        int status;
        Call call;
        Before before;
        int returned;
        int client;
        DeviceFault fault;
        bool resetMade;
        int resets;
        const char* logged = nullptr;
    };
    constexpr int kInputRefused = vexa::VEXA_ERROR_MAP_INPUT_FAILED;
    constexpr int kOutputRefused = vexa::VEXA_ERROR_MAP_OUTPUT_FAILED;
    constexpr int kReset = vexa::VEXA_ERROR_DEVICE_ERROR;
    const Case cases[] = {
        {"success", 0, Call(), Before::Nothing, 0, 0, DeviceFault::None, false, 0},
        {"library failure", RD_ERROR, Call(), Before::Nothing, RD_ERROR, kReset, DeviceFault::Device, true, 1},
        {"second failure on a reset master", RD_ERROR, Call(), Before::ResetHere, RD_ERROR, kReset, DeviceFault::Device,
         false, 1},
        {"short of memory", RD_OUT_OF_MEMORY, Call(), Before::Nothing, RD_OUT_OF_MEMORY, RD_OUT_OF_MEMORY,
         DeviceFault::Memory, false, 0},
        {"service's own code", vexa::VEXA_ERROR_TENSOR_DESCRIPTOR_MISMATCH, Call(), Before::Nothing,
         vexa::VEXA_ERROR_TENSOR_DESCRIPTOR_MISMATCH, vexa::VEXA_ERROR_TENSOR_DESCRIPTOR_MISMATCH, DeviceFault::Device,
         true, 1},
        {"client's code", vexa::VEXA_ERROR_INVALID_OUTPUT_BUFFER, Call(), Before::Nothing,
         vexa::VEXA_ERROR_INVALID_OUTPUT_BUFFER, vexa::VEXA_ERROR_INVALID_OUTPUT_BUFFER, DeviceFault::Client, false, 0},
        {"result time-out", RD_TIMEOUT, Call::onTask("rdFifoReadElem", 7).explaining(Call::TimeOut::Inference),
         Before::Nothing, RD_TIMEOUT, RD_TIMEOUT, DeviceFault::TimeOut, true, 1,
         "increasing the \"common_timeout\" value (seconds)"},
        {"allocation time-out", RD_TIMEOUT, Call::allocation(64ull << 20), Before::Nothing, RD_TIMEOUT, RD_TIMEOUT,
         DeviceFault::TimeOut, true, 1, "due to the large graph size 64 MB"},
        {"refused ion input", RD_INVALID_PARAMETERS,
         Call::onTask("rdFifoWriteIonElem", 7).carrying("input", kInputRefused), Before::Nothing, kInputRefused,
         kInputRefused, DeviceFault::Client, false, 0,
         "Error: task(7) input buffer refused by the device library, rc=-1001"},
        {"refused ion output size", RD_INVALID_BUFFER_SIZE,
         Call::onTask("rdFifoReadIonElem", 7).carrying("output", kOutputRefused), Before::Nothing, kOutputRefused,
         kOutputRefused, DeviceFault::Client, false, 0, "task(7) output buffer refused"},
        {"other failure of an ion read", RD_ERROR,
         Call::onTask("rdFifoReadIonElem", 7).carrying("output", kOutputRefused), Before::Nothing, RD_ERROR, kReset,
         DeviceFault::Device, true, 1, "Error: rdFifoReadIonElem() failed, device=Fake0 taskId=7 rc=-1000"},
        {"invalid parameters without a client buffer", RD_INVALID_PARAMETERS, Call(), Before::Nothing,
         RD_INVALID_PARAMETERS, kReset, DeviceFault::Device, true, 1},
        {"attempt after another thread's reset", RD_ERROR, Call::attempt(0), Before::ResetElsewhere, kReset, kReset,
         DeviceFault::Reset, false, 1},
        {"attempt of a client's buffer after another thread's reset", kOutputRefused, Call::attempt(0),
         Before::ResetElsewhere, kOutputRefused, kOutputRefused, DeviceFault::Client, false, 1},
        {"attempt that reset the device itself", RD_ERROR, Call::attempt(0), Before::ResetHere, RD_ERROR, kReset,
         DeviceFault::Device, true, 1},
        {"attempt on a device nobody reset", RD_OUT_OF_MEMORY, Call::attempt(0), Before::Nothing, RD_OUT_OF_MEMORY,
         RD_OUT_OF_MEMORY, DeviceFault::Memory, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, rdStandinReload());
        std::shared_ptr<VexaKestriXDevice> master = openMaster();
        ASSERT_NE(nullptr, master);
        auto clone = std::dynamic_pointer_cast<VexaKestriXDevice>(master->clone());
        Call call = c.call;
        // The thread's reset count is taken before any reset of the case, so the settle call can
        // see whether a reset came from this thread or another.
        call.resetsBefore = VexaKestriXDevice::resetsMadeOnThisThread();
        if (c.before == Before::ResetHere) {
            clone->settle(RD_ERROR);
        } else if (c.before == Before::ResetElsewhere) {
            // The reset runs on another thread, and get() waits until it is done before the call
            // under test.
            std::async(std::launch::async, [&] { master->resetDevice(); }).get();
        }
        testing::internal::CaptureStdout();
        const vexa::DeviceOutcome outcome = clone->settle(c.status, call);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.returned, outcome.status);
        EXPECT_EQ(c.client, outcome.clientStatus);
        EXPECT_EQ(c.fault, outcome.fault);
        EXPECT_EQ(c.resetMade, outcome.resetMade);
        // For "second failure on a reset master", for example, the first settle made the one
        // reset, so the count is 1 while resetMade is false.
        EXPECT_EQ(c.resets, rdStandinResetCount(kDevice));
        // The master is in error exactly when some reset happened in the case.
        EXPECT_EQ(c.resets != 0, master->isDeviceError());
        if (c.logged != nullptr) {
            EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
        }
    }
}

TEST(KestriXDeviceSuggestionTest, AnAllocationTimeOutSuggestsWhatToRaise) {
    struct Case {
        int commonTimeout;
        bool mentionsCommonTimeout;
    };
    // A common_timeout of 1 second is mentioned in the suggestion; one of 1000 is not.
    const Case cases[] = {{1, true}, {1000, false}};
    vexa_test::TempDir dir;
    auto* config = vexa::Singleton<vexa::ServiceConfigParser>::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commonTimeout);
        ASSERT_EQ(0, rdStandinReload());
        const std::string name = "timeout" + std::to_string(c.commonTimeout) + ".config";
        // The configuration is process-wide, so each case appends its own file, and the last one,
        // appended after the loop, sets common_timeout back to 1.
        ASSERT_TRUE(config->appendConfigFile(
            dir.write(name, "{\"service_settings\": {\"common_timeout\": " + std::to_string(c.commonTimeout) + "}}"),
            true));
        auto master = std::dynamic_pointer_cast<VexaKestriXDevice>(vexa::VexaDeviceBase::create(kDevice));
        ASSERT_EQ(0, master->openDevice());
        // The allocation time-out is injected after the opening, so only the graph allocation
        // meets it.
        rdStandinAddFailure("rdGraphAllocate", nullptr, 0, RD_TIMEOUT);
        testing::internal::CaptureStdout();
        EXPECT_EQ(RD_TIMEOUT, master->clone()->allocateGraph(makeGraph(1)));
        const std::string log = testing::internal::GetCapturedStdout();
        rdStandinClearFailures();
        EXPECT_NE(std::string::npos, log.find("increasing the \"alloc_graph_timeout\" value")) << log;
        EXPECT_EQ(c.mentionsCommonTimeout, log.find("common_timeout (current is 1 s)") != std::string::npos) << log;
        EXPECT_NE(std::string::npos, log.find("doesn't match to firmware running on KestriX")) << log;
    }
    ASSERT_TRUE(
        config->appendConfigFile(dir.write("back.config", "{\"service_settings\": {\"common_timeout\": 1}}"), true));
}

// Each injected failure ends with its status and leaves no device handle, no
// mapping and no descriptor behind once the task and the device are gone.
TEST(KestriXDeviceFailureTest, InjectedFailuresLeaveNothingBehind) {
    struct Case {
        const char* call;
        int status;
        // The stages follow one another: each runs only if every earlier one succeeded, and the
        // injected failure must end the named stage with its status.
        const char* stage;  // "open", "allocate", "load", "result"
        int resets;
    };
    // A device that was not found and memory the library cannot give cause no reset; every other
    // failure causes exactly one.
    const Case cases[] = {
        {"rdDeviceOpenBooted", RD_DEVICE_NOT_FOUND, "open", 0},
        {"rdDeviceGetOption", RD_ERROR, "open", 1},
        {"rdGraphAllocate", RD_ERROR, "allocate", 1},
        {"rdGraphAllocate", RD_OUT_OF_MEMORY, "allocate", 0},
        {"rdFifoAllocate", RD_ERROR, "allocate", 1},
        {"rdFifoWriteElem", RD_ERROR, "load", 1},
        {"rdGraphQueueInference", RD_ERROR, "load", 1},
        {"rdFifoReadElem", RD_ERROR, "result", 1},
        {"rdFifoReadElem", RD_TIMEOUT, "result", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " in " + c.stage);
        ASSERT_EQ(0, rdStandinReload());
        // Counted before the buffers exist, so the block's end must bring descriptors back to this
        // number.
        const int descriptors = openDescriptors();
        std::string segment;
        {
            ShmBuffer in(64), out(96);
            segment = out.name;
            const std::string stage = c.stage;
            auto master = std::dynamic_pointer_cast<VexaKestriXDevice>(vexa::VexaDeviceBase::create(kDevice));
            GraphPtr graph = makeGraph(1);
            // A clone is taken again once the device is open, and that one runs the later stages.
            auto clone = master->clone();
            TaskPtr task = makeTask(1, graph, in.desc, out.desc);
            rdStandinAddFailure(c.call, nullptr, 0, c.status);
            int rc = master->openDevice();
            if (stage != "open") {
                ASSERT_EQ(0, rc);
                clone = master->clone();
                rc = clone->allocateGraph(graph);
                if (stage != "allocate") {
                    ASSERT_EQ(0, rc);
                    rc = clone->loadTensor(task.get());
                    if (stage != "load") {
                        ASSERT_EQ(0, rc);
                        rc = clone->getResult(task.get());
                    }
                }
            }
            EXPECT_EQ(c.status, rc);
            EXPECT_EQ(c.resets, rdStandinResetCount(kDevice));
            if (stage == "allocate") {
                EXPECT_TRUE(master->getCachedGraphNames().empty());
                EXPECT_EQ(0u, graph->getCachedDeviceNum());
            }
            // Cleared inside the block so that the reopening below does not meet the injected
            // failure.
            rdStandinClearFailures();
        }
        // Once the task, the clone and the master are gone, the output segment has no mapping left
        // in the process.
        EXPECT_FALSE(isMapped(segment));
        EXPECT_EQ(descriptors, openDescriptors());
        // The device handle was closed: a new master opens the device.
        auto again = std::dynamic_pointer_cast<VexaKestriXDevice>(vexa::VexaDeviceBase::create(kDevice));
        EXPECT_EQ(0, again->openDevice());
    }
}

// A few tasks end to end through a real work thread and slave worker.
TEST_F(KestriXDeviceTest, TasksRunThroughAWorkThread) {
    FakeTaskManager tm;
    // When a worker is descheduled, the hook queues the abort-done step on it if the worker still
    // exists; the weak reference may already have expired.
    tm.onDescheduleWorker = [](vexa::WorkThreadRef ref, GraphPtr graph) {
        if (auto w = ref.lock()) {
            w->enqueueAbortApplyTaskDone(graph);
        }
    };
    auto wt = vexa::WorkThread::create(kDevice, master_, 4, &tm);
    GraphPtr graph = makeGraph(1);
    // The graph load is waited on before any task is queued.
    ASSERT_EQ(0, wt->enqueueLoadGraph(graph, 0).get());
    std::vector<std::unique_ptr<ShmBuffer>> inputs;
    std::vector<std::unique_ptr<ShmBuffer>> outputs;
    const int tasks = 6;
    for (int i = 0; i < tasks; ++i) {
        inputs.emplace_back(new ShmBuffer(64, static_cast<uint8_t>(i * 11)));
        outputs.emplace_back(new ShmBuffer(96));
        wt->enqueueLoadTensor(makeTask(i + 1, graph, inputs[i]->desc, outputs[i]->desc));
    }
    // Six completion calls, one for each task, each with code 0.
    ASSERT_TRUE(tm.waitFor(TmCall::SendTaskDone, tasks));
    for (const TmCall& call : tm.calls(TmCall::SendTaskDone)) {
        EXPECT_EQ(0, call.code);
    }
    for (int i = 0; i < tasks; ++i) {
        EXPECT_EQ(expectedOutput(inputs[i]->address, 64, 96),
                  std::vector<uint8_t>(outputs[i]->address, outputs[i]->address + 96));
    }
    // Unloading without keeping the graph returns all device memory.
    ASSERT_EQ(0, wt->enqueueUnloadGraph(graph, false).get());
    EXPECT_EQ(0, master_->getMemoryUsed());
    // The work thread is destroyed before the hooks drain, so no hook runs against a thread that
    // is halfway through shutting down.
    wt.reset();
    tm.drainHooks();
}

}  // namespace
