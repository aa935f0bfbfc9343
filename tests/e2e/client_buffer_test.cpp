// Client buffers the service cannot use: descriptors that are no memory, and
// memory that its client cuts short while the device works. Each fails only
// its own task; the service, its devices and other clients carry on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/VexaError.h"
#include "protocol/vexa_message.pb.h"
#include "tests/common/TestWait.h"
#include "tests/e2e/support/ServiceClient.h"
#include "tests/e2e/support/ServiceTest.h"
#include "tests/e2e/support/StandInGraph.h"

namespace {

using e2e::CreatedGraph;
using e2e::GraphSpec;
using e2e::InferencePlan;
using e2e::ServiceClient;
using e2e::TensorBuffer;

constexpr uint32_t kInputSize = 32;  // below any directory's size
constexpr uint32_t kOutputSize = 64;
constexpr uint32_t kSlowLatencyUs = 5 * 1000 * 1000;

// Accelerators over the device-access stand-in, with a library time-out
// far above the slow graph's latency.
std::string acceleratorConfig() {
    return "{\n"
           "  \"service_settings\": { \"kindler_boot_timeout_sec\": 10, \"common_timeout\": 60 },\n"
           "  \"fake_device_settings\": { \"enable_fake_device\": false },\n"
           "  \"device_settings\": { \"device_vid\": \"0\" },\n"
           "  \"security_settings\": { \"user_group\": \"users\" },\n"
           "  \"debug_settings\": { \"debug_service\": true }\n"
           "}\n";
}

GraphSpec bufferTestGraph(uint32_t latencyUs) {
    GraphSpec graph;
    graph.bytes = e2e::standInGraphBytes(kInputSize, kOutputSize, latencyUs, latencyUs);
    return graph;
}

vexa::VexaBufferMsg ionDescription(uint64_t size) {
    vexa::VexaBufferMsg message;
    message.set_buffer_type(vexa::VexaBufferMsg::ION_BUFFER);
    message.set_size(size);
    message.set_fd(1);
    return message;
}

// True once process `pid` maps the file with inode `inode`.
bool mapsInode(pid_t pid, unsigned long inode) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device;
        unsigned long lineInode = 0;
        if (fields >> range >> perms >> offset >> device >> lineInode && lineInode == inode)
            return true;
    }
    return false;
}

struct Descriptor {
    explicit Descriptor(int fd = -1) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0)
            close(fd);
    }
    int fd;
};

// What stands in for the input of an inference: a descriptor of some kind.
// EventFd to Inotify have no file type, as a platform buffer has none.
// ForgedName: a shared-memory buffer whose name would start a log line, and
// whose descriptor is a directory.
enum class BadInput { None, Directory, Fifo, Socket, DevNull, EventFd, TimerFd, Epoll, PidFd, Inotify, ForgedName };
// Which buffer the client cuts to nothing while the device works.
enum class Shrink { None, SharedMemoryOutput, IonOutput };

struct Case {
    const char* what;
    BadInput input;
    Shrink shrink;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.what;
}

class ClientBufferTest : public e2e::ServiceTest, public testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        e2e::ServiceTest::SetUp();
        harness_.writeServiceConfig(acceleratorConfig());
        ASSERT_TRUE(harness_.start({}));
        ASSERT_TRUE(harness_.waitForLog(kReadyLine, kServiceTimeoutMs)) << logTail();
    }

    // Opens a descriptor of the kind; -1 on failure.
    int open(BadInput kind) {
        switch (kind) {
            case BadInput::Directory:
                return ::open(harness_.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            case BadInput::Fifo: {
                const std::string path = harness_.path("fifo");
                if (mkfifo(path.c_str(), 0600) != 0)
                    return -1;
                return ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            }
            case BadInput::Socket: {
                int pair[2];
                if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
                    return -1;
                peer_.fd = pair[1];
                return pair[0];
            }
            case BadInput::DevNull:
                return ::open("/dev/null", O_RDWR | O_CLOEXEC);
            case BadInput::EventFd:
                return eventfd(0, EFD_CLOEXEC);
            case BadInput::TimerFd:
                return timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
            case BadInput::Epoll:
                return epoll_create1(EPOLL_CLOEXEC);
            case BadInput::PidFd:
                return static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
            case BadInput::Inotify:
                return inotify_init1(IN_CLOEXEC);
            case BadInput::None:
            case BadInput::ForgedName:
                break;
        }
        return -1;
    }

    // The task's final code: the create answer's when it refused, else the
    // task-done's; 1 when an answer is missing.
    static int finalCode(ServiceClient& client, uint64_t seq) {
        vexa::VexaMsgRspBase message;
        while (client.receive(&message, ServiceClient::kAnswerTimeoutMs)) {
            if (message.base().msg_type() == vexa::VEXA_MESSAGE_TASK_DONE_MSG &&
                message.task_done().req_seq_no() == seq)
                return message.task_done().ret_code();
            if (message.base().msg_type() == vexa::VEXA_MESSAGE_INFER_TASK_RSP && message.req_seq_no() == seq &&
                vexa_test::RawClient::codeOf(message) != 0)
                return vexa_test::RawClient::codeOf(message);
        }
        return 1;
    }

    Descriptor peer_;
};

TEST_P(ClientBufferTest, FailsOnlyItsOwnTask) {
    const Case& c = GetParam();
    ServiceClient attacker("attacker");
    ServiceClient bystander("bystander");
    ASSERT_TRUE(attacker.ok() && bystander.ok()) << logTail();
    const bool slow = c.shrink != Shrink::None;
    CreatedGraph graph = attacker.createGraph(bufferTestGraph(slow ? kSlowLatencyUs : 200));
    CreatedGraph shared = bystander.createGraph(bufferTestGraph(200));
    ASSERT_EQ(0, graph.code) << logTail();
    ASSERT_EQ(0, shared.code) << logTail();

    const TensorBuffer::Kind outputKind =
        c.shrink == Shrink::SharedMemoryOutput ? TensorBuffer::Kind::SharedMemory : TensorBuffer::Kind::Ion;
    std::unique_ptr<TensorBuffer> input = TensorBuffer::create(TensorBuffer::Kind::Ion, kInputSize);
    std::unique_ptr<TensorBuffer> output = TensorBuffer::create(outputKind, kOutputSize);
    ASSERT_TRUE(input && output);
    vexa::VexaBufferMsg in;
    vexa::VexaBufferMsg out;
    input->describe(&in);
    output->describe(&out);
    std::vector<int> descriptors = {input->descriptor()};
    Descriptor bad(c.input == BadInput::None ? -1
                                             : open(c.input == BadInput::ForgedName ? BadInput::Directory : c.input));
    if (c.input != BadInput::None) {
        ASSERT_GE(bad.fd, 0) << std::strerror(errno);
        in = ionDescription(kInputSize);
        descriptors = {bad.fd};
    }
    if (c.input == BadInput::ForgedName) {
        in.set_buffer_type(vexa::VexaBufferMsg::SHARE_MEMORY);
        in.set_shm_name("vexa_\nFORGED line");
    }
    descriptors.push_back(output->descriptor());

    const uint64_t seq = attacker.nextSeq();
    ASSERT_TRUE(attacker.sendInfer(seq, graph.id, in, out, descriptors));
    if (slow) {
        // Cut the output once the service holds it (or after a while, where
        // it never maps it), well inside the device's latency.
        vexa_test::eventually([&] { return mapsInode(harness_.pid(), output->inode()); }, 2000);
        ASSERT_TRUE(output->truncate(0));
    }
    const int code = finalCode(attacker, seq);
    EXPECT_LE(code, vexa::VEXA_ERROR_INVALID_INPUT_BUFFER) << logTail();
    EXPECT_GE(code, vexa::VEXA_ERROR_MAP_AUX_FAILED) << logTail();
    // Final at the first attempt: one task-done, no other device tried, and
    // a refused descriptor leaves one line.
    vexa::VexaMsgRspBase extra;
    EXPECT_FALSE(attacker.receive(&extra, 500)) << extra.DebugString();
    EXPECT_EQ(0, harness_.countInLog("Return task(")) << logTail();
    if (c.input != BadInput::None) {
        EXPECT_EQ(1, harness_.countInLog("refused")) << logTail();
    }
    // The failed attempt and the task's end, in the usual words.
    EXPECT_EQ(1, harness_.countInLog("] Error: loadTensor(") + harness_.countInLog("] Error: getResult(")) << logTail();
    EXPECT_EQ(1, harness_.countInLog("done with error(")) << logTail();

    // The service is still there, no device was reset, and the devices serve
    // the other client.
    ASSERT_EQ(-1, harness_.waitExit(0)) << logTail();
    InferencePlan plan;
    plan.kind = TensorBuffer::Kind::Ion;
    plan.count = 12;
    plan.inFlight = 3;
    plan.expectOutput = e2e::standInResult;
    e2e::InferenceOutcome outcome = e2e::runInferences(bystander, shared, plan);
    EXPECT_TRUE(outcome.faults.empty()) << outcome.summary() << "\n" << logTail();
    EXPECT_EQ(plan.count, outcome.completed);
    EXPECT_EQ(0, harness_.countInLog("hardware reset device")) << logTail();
    EXPECT_EQ(0, harness_.countInLog("\nFORGED")) << logTail();

    ASSERT_TRUE(harness_.signal(SIGUSR1));
    EXPECT_EQ(0, harness_.waitExit(kServiceTimeoutMs)) << logTail();
    EXPECT_EQ(0, harness_.countInLog("not freed")) << logTail();
}

const Case kCases[] = {
    {"DirectoryAsIonInput", BadInput::Directory, Shrink::None},
    {"FifoAsIonInput", BadInput::Fifo, Shrink::None},
    {"SocketAsIonInput", BadInput::Socket, Shrink::None},
    {"DevNullAsIonInput", BadInput::DevNull, Shrink::None},
    {"EventFdAsIonInput", BadInput::EventFd, Shrink::None},
    {"TimerFdAsIonInput", BadInput::TimerFd, Shrink::None},
    {"EpollAsIonInput", BadInput::Epoll, Shrink::None},
    {"PidFdAsIonInput", BadInput::PidFd, Shrink::None},
    {"InotifyAsIonInput", BadInput::Inotify, Shrink::None},
    {"ForgedSharedMemoryName", BadInput::ForgedName, Shrink::None},
    {"SharedMemoryOutputShrunkWhileWaiting", BadInput::None, Shrink::SharedMemoryOutput},
    {"IonOutputShrunkWhileWaiting", BadInput::None, Shrink::IonOutput},
};

INSTANTIATE_TEST_SUITE_P(Buffers, ClientBufferTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });

}  // namespace
