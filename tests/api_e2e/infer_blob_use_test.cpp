// How long an inference keeps its blobs, as the application sees it through
// the public API: a blob descriptor closed behind the library fails only
// that inference, and a task the library stopped waiting for (a time-out, a
// cancel) still writes its blobs until it ends, which the documented calls
// let the application wait out. Runs the installed service on accelerators
// of the device-access stand-in, whose results depend on their input.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/src/ImplAccess.h"
#include "api/src/VexaBlobImpl.h"
#include "rudo/rudo_graph_file.h"
#include "rudo/rudo_standin.h"
#include "tests/api_e2e/support/BlobMemory.h"
#include "tests/api_e2e/support/ClientEnvironment.h"
#include "tests/api_e2e/support/InferenceSetup.h"
#include "tests/api_e2e/support/StandinInference.h"
#include "tests/common/TestWait.h"
#include "vexa/VexaApi.h"

namespace {

using vexa::VexaClient;
using vexa::VexaGraph;
using vexa_api_e2e::ClientEnvironment;
using vexa_api_e2e::mapsMemoryFile;
using vexa_api_e2e::Memory;
using vexa_api_e2e::segmentsNamed;

constexpr uint32_t kTensorBytes = 1024;
constexpr uint32_t kSlowLatencyUs = 6 * 1000 * 1000;
constexpr uint32_t kFastLatencyUs = 1000;
// Library time-out of the time-out case: well below the slow graph's latency,
// well above an acceptance's round trip.
constexpr int kShortTimeoutSeconds = 2;
// How long the next result is watched for a late write.
constexpr auto kLateWriteWindow = std::chrono::seconds(4);
// Only a hang is judged by this bound.
const int kChildTimeoutMs = 120000;
// A child's status when it could not have a mount namespace of its own.
const int kNoNamespace = 121;

std::string acceleratorConfig() {
    return "{\n"
           "  \"service_settings\": { \"kindler_boot_timeout_sec\": 10, \"common_timeout\": 60 },\n"
           "  \"fake_device_settings\": { \"enable_fake_device\": false },\n"
           "  \"device_settings\": { \"device_vid\": \"0\" },\n"
           "  \"security_settings\": { \"user_group\": \"users\" },\n"
           "  \"debug_settings\": { \"debug_service\": true }\n"
           "}\n";
}

std::vector<unsigned char> graphFile(uint32_t latencyUs) {
    return vexa_api_e2e::standinGraph(kTensorBytes, latencyUs, latencyUs);
}

// Input and output blobs of the graphs' size and an inference data over them.
struct Blobs {
    explicit Blobs(unsigned char inputByte) {
        allocated = input.allocate(kTensorBytes) == 0 && output.allocate(kTensorBytes) == 0;
        if (allocated) {
            fill(inputByte);
            std::memset(output.getData(), 0, output.getSize());
        }
        data = vexa::makeInferData(&input, &output, static_cast<vexa::VexaAuxInfoType>(0));
    }
    void fill(unsigned char inputByte) { std::memset(input.getData(), inputByte, input.getSize()); }
    bool ion() const { return mapsMemoryFile(input.getData()) && mapsMemoryFile(output.getData()); }
    // Whether the output holds the device's result for the current input.
    bool outputIsResult() const {
        std::vector<unsigned char> expected(kTensorBytes);
        rdStandinExpectedOutput(input.getData(), kTensorBytes, expected.data(), kTensorBytes);
        return std::memcmp(expected.data(), output.getData(), kTensorBytes) == 0;
    }
    static int descriptorOf(const vexa::VexaBlob& blob) { return vexa::VexaImplAccess::blob(blob)->get()->fd; }

    vexa::VexaBlob input;
    vexa::VexaBlob output;
    std::shared_ptr<vexa::VexaInferData> data;
    bool allocated = false;
};

class InferBlobUseTest : public testing::Test {
protected:
    // A service on stand-in accelerators and a client with a slow and a fast
    // graph of equal sizes, its blobs in `memory`; `timeoutSeconds` is the
    // library's time-out.
    void start(Memory memory, int timeoutSeconds) {
        ASSERT_TRUE(env_.ok()) << env_.harness().setupError();
        env_.harness().writeServiceConfig(acceleratorConfig());
        env_.harness().writeFile("config/vexa_api.config",
                                 "{ \"api_settings\": { \"timeout\": " + std::to_string(timeoutSeconds) + " } }\n");
        // The library opens its ION allocator at the first blob and, refused,
        // takes shared memory for the rest of the process.
        if (memory == Memory::SharedMemory) {
            ::setenv("VEXA_ION_STANDIN_FAIL_OPEN", "1", 1);
        }
        Blobs probe(0);
        ::unsetenv("VEXA_ION_STANDIN_FAIL_OPEN");
        ASSERT_TRUE(probe.allocated);
        if (probe.ion() != (memory == Memory::Ion)) {
            GTEST_SKIP() << "blobs of this process already live in shared memory";
        }
        env_.captured([&] { client_.reset(new VexaClient("blob-use", {})); });
        ASSERT_EQ(0, client_->checkInitStatus()) << env_.output();
        const std::vector<unsigned char> slow = graphFile(kSlowLatencyUs);
        const std::vector<unsigned char> fast = graphFile(kFastLatencyUs);
        ASSERT_EQ(0, client_->loadGraph(slow_, "slow", slow.data(), slow.size(), {})) << env_.output();
        ASSERT_EQ(0, client_->loadGraph(fast_, "fast", fast.data(), fast.size(), {})) << env_.output();
    }

    std::string run(const std::function<void()>& action) {
        const long long before = env_.outputSize();
        env_.captured(action);
        return env_.output().substr(static_cast<size_t>(before));
    }

    ClientEnvironment env_;
    std::unique_ptr<VexaClient> client_;
    std::shared_ptr<VexaGraph> slow_;
    std::shared_ptr<VexaGraph> fast_;
};

// An application closes a blob's descriptor behind the library: that
// inference fails alone, naming the descriptor, and the client goes on with
// fresh blobs and other requests.
TEST_F(InferBlobUseTest, ClosedBlobDescriptorFailsOnlyThatInference) {
    start(Memory::Ion, 10);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    struct Case {
        const char* blob;
        bool input;
    };
    for (const Case c : {Case{"input", true}, Case{"output", false}}) {
        SCOPED_TRACE(c.blob);
        Blobs closed(0x31);
        ASSERT_TRUE(closed.allocated);
        const int fd = Blobs::descriptorOf(c.input ? closed.input : closed.output);
        int status = 0;
        // Closed inside the capture, which opens descriptors of its own that
        // must not take the number.
        const std::string log = run([&] {
            ASSERT_EQ(0, ::close(fd));
            status = client_->inferTaskSync(fast_, closed.data, nullptr);
        });
        EXPECT_EQ(-1, status);
        EXPECT_NE(std::string::npos, log.find(std::string(c.blob) + " buffer's descriptor " + std::to_string(fd)))
            << log;
        // The number again names an open file of ours, so that the blob's own
        // close at its end cannot close a descriptor opened since.
        const int placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(placeholder, 0);
        if (placeholder != fd) {
            ASSERT_EQ(fd, ::dup3(placeholder, fd, O_CLOEXEC));
            ::close(placeholder);
        }

        Blobs fresh(0x42);
        ASSERT_TRUE(fresh.allocated);
        ASSERT_EQ(0, client_->inferTaskSync(fast_, fresh.data, nullptr)) << env_.output();
        EXPECT_TRUE(fresh.outputIsResult());
        vexa::VexaQuery query;
        EXPECT_EQ(0, client_->query(vexa::QUERY_CLIENT, &query));
    }
}

// An application lends graph bytes it cannot read (freed, or fewer than it
// says): nothing of the load goes out, it fails alone naming the buffer and
// its size, and the client goes on loading and inferring.
TEST_F(InferBlobUseTest, UnreadableGraphBufferFailsOnlyThatLoad) {
    start(Memory::Ion, 10);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const std::vector<unsigned char> bytes = graphFile(kFastLatencyUs + 1);
    const size_t span = (bytes.size() / page + 1) * page;
    struct Case {
        const char* label;
        bool unmapped;  // else: the graph's pages, followed by a page that cannot be read
        size_t firstUnreadable;
    };
    for (const Case c : {Case{"unmapped buffer", true, 0}, Case{"size past the buffer's end", false, span}}) {
        SCOPED_TRACE(c.label);
        void* region = ::mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(MAP_FAILED, region);
        std::memcpy(region, bytes.data(), bytes.size());
        if (c.unmapped) {
            ASSERT_EQ(0, ::munmap(region, span + page));
        } else {
            ASSERT_EQ(0, ::mprotect(static_cast<char*>(region) + span, page, PROT_NONE));
        }
        const size_t size = span + page;
        std::shared_ptr<VexaGraph> graph;
        int status = 0;
        const std::string log = run([&] { status = client_->loadGraph(graph, "unreadable", region, size, {}); });
        if (!c.unmapped) {
            ::munmap(region, span + page);
        }
        EXPECT_EQ(-1, status);
        char address[32];
        std::snprintf(address, sizeof(address), "%p", region);
        EXPECT_NE(std::string::npos,
                  log.find("Error: graph data at " + std::string(address) + " of " + std::to_string(size) +
                           " bytes cannot be read from byte " + std::to_string(c.firstUnreadable) + " on"))
            << log;

        std::shared_ptr<VexaGraph> good;
        ASSERT_EQ(0, client_->loadGraph(good, "readable", bytes.data(), bytes.size(), {})) << env_.output();
        Blobs blobs(0x53);
        ASSERT_TRUE(blobs.allocated);
        ASSERT_EQ(0, client_->inferTaskSync(good, blobs.data, nullptr)) << env_.output();
        EXPECT_TRUE(blobs.outputIsResult());
        EXPECT_EQ(0, client_->unloadGraph(good, {}));
    }
}

// The library's segments never have names (an application's clean-up of
// /dev/shm finds none of them): the service
// reaches each segment through its descriptor. A segment cut short behind
// the library fails its inference alone, and a line names the blob, so the
// failure does not read as a bad graph.
TEST_F(InferBlobUseTest, SegmentsServeWithoutTheirNamesAndAFailureNamesTheBlob) {
    start(Memory::SharedMemory, 10);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    Blobs blobs(0x21);
    ASSERT_TRUE(blobs.allocated);
    for (vexa::VexaBlob* blob : {&blobs.input, &blobs.output}) {
        const std::string name = vexa::VexaImplAccess::blob(*blob)->get()->shmName;
        EXPECT_FALSE(name.empty());
        EXPECT_NE(0, ::shm_unlink(name.c_str())) << name << " is a name, not only a label";
    }
    for (unsigned char byte = 0x21; byte < 0x24; ++byte) {
        blobs.fill(byte);
        ASSERT_EQ(0, client_->inferTaskSync(fast_, blobs.data, nullptr)) << env_.output();
        EXPECT_TRUE(blobs.outputIsResult());
    }

    std::shared_ptr<const vexa::VexaBuffer> input = vexa::VexaImplAccess::blob(blobs.input)->get();
    ASSERT_EQ(0, ::ftruncate(input->fd, kTensorBytes / 2));
    int status = 0;
    const std::string log = run([&] { status = client_->inferTaskSync(fast_, blobs.data, nullptr); });
    // Back to its size before anything touches the mapping again.
    ASSERT_EQ(0, ::ftruncate(input->fd, kTensorBytes));
    EXPECT_EQ(-4, status);
    const std::string line = "Error: Task " + std::to_string(blobs.data->getTaskHandle()) +
                             " failed with code -115 (the task's input buffer description fails verification): "
                             "input blob " +
                             std::to_string(input->blobId) + " (shared memory " + input->shmName + ", descriptor " +
                             std::to_string(input->fd) + ").";
    EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;

    blobs.fill(0x24);
    ASSERT_EQ(0, client_->inferTaskSync(fast_, blobs.data, nullptr)) << env_.output();
    EXPECT_TRUE(blobs.outputIsResult());
}

// Waits for a byte from a child on `fd`; false when none came in time (or
// the child ended without writing one).
bool awaitByte(int fd) {
    pollfd ready = {fd, POLLIN, 0};
    char byte = 0;
    return ::poll(&ready, 1, kChildTimeoutMs) == 1 && ::read(fd, &byte, 1) == 1;
}

// The killed application's part, as a child with a client and graphs of its
// own and its blobs in shared memory: one inference checked, then four on
// the slow graph left in flight, a byte on `ready`, and it waits to be
// killed. Its exit status names the step that failed.
int applicationToKill(int ready) {
    ::setenv("VEXA_ION_STANDIN_FAIL_OPEN", "1", 1);
    VexaClient client("killed", {});
    std::shared_ptr<VexaGraph> slow;
    std::shared_ptr<VexaGraph> fast;
    const std::vector<unsigned char> slowBytes = graphFile(kSlowLatencyUs);
    const std::vector<unsigned char> fastBytes = graphFile(kFastLatencyUs);
    if (client.checkInitStatus() != 0 || client.loadGraph(slow, "slow", slowBytes.data(), slowBytes.size(), {}) != 0 ||
        client.loadGraph(fast, "fast", fastBytes.data(), fastBytes.size(), {}) != 0) {
        return 2;
    }
    Blobs first(0x31);
    if (!first.allocated || first.ion()) {
        return 3;
    }
    if (client.inferTaskSync(fast, first.data, nullptr) != 0 || !first.outputIsResult()) {
        return 4;
    }
    std::vector<std::unique_ptr<Blobs>> inFlight;
    for (unsigned char byte = 0x40; byte < 0x44; ++byte) {
        inFlight.push_back(std::make_unique<Blobs>(byte));
        if (!inFlight.back()->allocated || client.inferTaskAsync(slow, inFlight.back()->data, nullptr) != 0) {
            return 5;
        }
    }
    if (::write(ready, "r", 1) != 1) {
        return 6;
    }
    for (;;) {
        ::pause();
    }
}

// An application killed with its blobs (SIGKILL, a crash, the out-of-memory
// killer) runs no destructor: its segments go with it, inferences in flight
// or not, so nothing is left in /dev/shm that only an administrator could
// free; the service goes on serving others.
TEST_F(InferBlobUseTest, KilledApplicationLeavesNoSegments) {
    ASSERT_TRUE(env_.ok()) << env_.harness().setupError();
    env_.harness().writeServiceConfig(acceleratorConfig());
    ASSERT_TRUE(env_.startService()) << env_.harness().log();
    int ready[2];
    ASSERT_EQ(0, ::pipe2(ready, O_CLOEXEC));
    pid_t child = -1;
    env_.captured([&] {
        child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            ::_exit(applicationToKill(ready[1]));
        }
    });
    ::close(ready[1]);
    ASSERT_GT(child, 0);
    const bool inferring = awaitByte(ready[0]);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(inferring) << "the child's failed step: " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << "\n"
                           << env_.output();
    const std::vector<std::string> left = segmentsNamed("vexa_" + std::to_string(child) + "_");
    EXPECT_TRUE(left.empty()) << left.size() << " segments left, such as " << left.front();
    for (const std::string& name : left) {
        ::shm_unlink(name.c_str());  // a failed run leaves the machine as it found it
    }

    start(Memory::SharedMemory, 60);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    Blobs blobs(0x51);
    ASSERT_TRUE(blobs.allocated);
    for (unsigned char byte = 0x51; byte < 0x54; ++byte) {
        blobs.fill(byte);
        ASSERT_EQ(0, client_->inferTaskSync(fast_, blobs.data, nullptr)) << env_.output();
        EXPECT_TRUE(blobs.outputIsResult());
    }
}

// The application's part under a full /dev/shm of its own (a small tmpfs
// in a mount namespace of its own, filled up): the allocation fails with
// its line and the process lives on; once the filler is gone the blob
// allocates and an inference gives the device's result. Its exit status
// names the step that failed.
int applicationWithFullSharedMemory() {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("vexa_small_shm", "/dev/shm", "tmpfs", 0, "size=512k,mode=1777") != 0) {
        return kNoNamespace;
    }
    ::setenv("VEXA_ION_STANDIN_FAIL_OPEN", "1", 1);
    VexaClient client("full-shm", {});
    std::shared_ptr<VexaGraph> fast;
    const std::vector<unsigned char> bytes = graphFile(kFastLatencyUs);
    if (client.checkInitStatus() != 0 || client.loadGraph(fast, "fast", bytes.data(), bytes.size(), {}) != 0) {
        return 2;
    }
    const char* const filler = "/dev/shm/filler";
    const int fd = ::open(filler, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return 3;
    }
    const std::vector<char> page(4096, 1);
    while (::write(fd, page.data(), page.size()) > 0) {
    }
    const int fillEnd = errno;
    ::close(fd);
    if (fillEnd != ENOSPC) {
        return 4;
    }
    {
        vexa::VexaBlob blob;
        if (blob.allocate(kTensorBytes) == 0) {
            std::memset(blob.getData(), 1, kTensorBytes);  // what an application does next
            return 5;
        }
        if (blob.getData() != nullptr || blob.getSize() != 0) {
            return 6;
        }
    }
    if (::unlink(filler) != 0) {
        return 7;
    }
    Blobs blobs(0x61);
    if (!blobs.allocated) {
        return 8;
    }
    if (client.inferTaskSync(fast, blobs.data, nullptr) != 0 || !blobs.outputIsResult()) {
        return 9;
    }
    return 0;
}

TEST_F(InferBlobUseTest, FullSharedMemoryFailsTheAllocationAndTheApplicationLives) {
    ASSERT_TRUE(env_.ok()) << env_.harness().setupError();
    env_.harness().writeServiceConfig(acceleratorConfig());
    ASSERT_TRUE(env_.startService()) << env_.harness().log();
    pid_t child = -1;
    env_.captured([&] {
        child = ::fork();
        if (child == 0) {
            ::_exit(applicationWithFullSharedMemory());
        }
    });
    ASSERT_GT(child, 0);
    int status = 0;
    const bool ended =
        vexa_test::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, kChildTimeoutMs);
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the application hung\n" << env_.output();
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) {
        GTEST_SKIP() << "no mount namespace with a small /dev/shm of its own (needs root)";
    }
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status) << "\n" << env_.output();
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the failed step\n" << env_.output();
    EXPECT_EQ(1, env_.countInOutput("Error: VexaBlob create shareMemory failed. errno = 28(No space left on "
                                    "device). Shared memory (/dev/shm) has no room left for " +
                                    std::to_string(kTensorBytes) +
                                    " bytes; the blob is empty. Free space there and allocate again."))
        << env_.output();
}

// After -3 the task still runs; waiting for its id with waitTask, as the
// header says, leaves the blobs to the next inference for good. After a
// cancel no call tells when the task ends: the next inference takes other
// blobs, and the canceled task's blobs still get its result.
class LateResultTest : public InferBlobUseTest, public testing::WithParamInterface<Memory> {};

TEST_P(LateResultTest, DocumentedWayAfterTimeOutKeepsTheNextResult) {
    start(GetParam(), kShortTimeoutSeconds);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    Blobs blobs(0x11);
    ASSERT_TRUE(blobs.allocated);
    unsigned long taskId = 0;
    ASSERT_EQ(-3, client_->inferTaskSync(slow_, blobs.data, &taskId)) << env_.output();
    int status = 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (status == 2 && std::chrono::steady_clock::now() < deadline) {
        status = client_->waitTask(taskId, 500);
    }
    ASSERT_EQ(0, status);
    EXPECT_TRUE(blobs.outputIsResult()) << "the timed-out task's result landed when it ended";

    blobs.fill(0x22);
    ASSERT_EQ(0, client_->inferTaskSync(fast_, blobs.data, nullptr)) << env_.output();
    EXPECT_TRUE(blobs.outputIsResult());
    std::this_thread::sleep_for(kLateWriteWindow);
    EXPECT_TRUE(blobs.outputIsResult());
    EXPECT_EQ(0, blobs.data->getInferStatusCode());
}

TEST_P(LateResultTest, DocumentedWayAfterCancelKeepsTheNextResult) {
    start(GetParam(), 10);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    Blobs canceled(0x11);
    ASSERT_TRUE(canceled.allocated);
    unsigned long taskId = 0;
    ASSERT_EQ(0, client_->inferTaskAsync(slow_, canceled.data, &taskId)) << env_.output();
    ASSERT_EQ(0, client_->cancelTask(taskId));

    Blobs next(0x22);
    ASSERT_TRUE(next.allocated);
    ASSERT_EQ(0, client_->inferTaskSync(fast_, next.data, nullptr)) << env_.output();
    EXPECT_TRUE(next.outputIsResult());
    std::this_thread::sleep_for(kLateWriteWindow);
    EXPECT_TRUE(next.outputIsResult());
    EXPECT_EQ(0, next.data->getInferStatusCode());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!canceled.outputIsResult() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(canceled.outputIsResult()) << "the canceled task still wrote its blobs";
}

INSTANTIATE_TEST_SUITE_P(Memories, LateResultTest, testing::Values(Memory::Ion, Memory::SharedMemory),
                         [](const testing::TestParamInfo<Memory>& info) {
                             return info.param == Memory::Ion ? std::string("Ion") : std::string("SharedMemory");
                         });

}  // namespace
