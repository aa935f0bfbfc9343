// A received request owns what came with it: graph bytes and ION descriptors
// that no stage took over are released with it, wherever it is dropped, and
// every stage takes it by owning pointer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <type_traits>

#include "service/src/ClientManager.h"
#include "service/src/DeviceManagerCreator.h"
#include "service/src/GraphManager.h"
#include "service/src/InfoPrinter.h"
#include "service/src/ResultDispatcher.h"
#include "service/src/ServiceAssembly.h"
#include "service/src/ServiceRequest.h"
#include "utils/ThreadPool.h"
#include "service/src/TaskManager.h"
#include "service/src/VexaStatus.h"
#include "service/src/VexaTask.h"
#include "tests/common/Sanitizers.h"
#include "tests/common/TestWait.h"
#include "utils/Singleton.h"
#include "tests/service/support/ServiceTestHelpers.h"

namespace {

using vexa::RequestPtr;
using vexa::ServiceRequest;
using vexa::VexaBufferMsg;
using vexa::VexaMsgReqBase;

// Each stage's enqueue takes the request by owning pointer: a raw or untyped
// pointer would not compile here.
template <class Member, class Expected>
constexpr bool kSignatureIs = std::is_same_v<Member, Expected>;

using RD = vexa::ResultDispatcher;
// Each assertion fixes one enqueue signature, so changing a parameter type, such as taking the
// request by raw pointer, fails the build here and not in a test run.
static_assert(kSignatureIs<decltype(&RD::enqueueSendRegisterResponse), void (RD::*)(unsigned long, int, RequestPtr)>);
static_assert(kSignatureIs<decltype(&RD::enqueueSendUnregisterResponse), void (RD::*)(unsigned long, int, RequestPtr)>);
static_assert(kSignatureIs<decltype(&RD::enqueueSendCreateGraphResponse),
                           void (RD::*)(std::shared_ptr<vexa::VexaGraph>, int, RequestPtr)>);
static_assert(kSignatureIs<decltype(&RD::enqueueSendDestroyGraphResponse), void (RD::*)(int, RequestPtr)>);
static_assert(kSignatureIs<decltype(&RD::enqueueSendQueryBufferSizeResponse),
                           void (RD::*)(unsigned long, unsigned long, int, RequestPtr)>);
static_assert(kSignatureIs<decltype(&RD::enqueueSendCreateTaskResponse),
                           void (RD::*)(std::shared_ptr<vexa::VexaTask>, int, RequestPtr)>);
static_assert(kSignatureIs<decltype(&RD::enqueueSendCancelTaskResponse), void (RD::*)(bool, int, RequestPtr)>);
static_assert(
    kSignatureIs<decltype(&RD::enqueueSendTaskDoneResponse), void (RD::*)(std::shared_ptr<vexa::VexaTask>, int)>);
static_assert(kSignatureIs<decltype(&RD::enqueueSendResetDeviceResponse), void (RD::*)(int, RequestPtr)>);
static_assert(kSignatureIs<decltype(&RD::enqueueSendGroupDeviceResponse), void (RD::*)(int, RequestPtr)>);
static_assert(kSignatureIs<decltype(&RD::enqueueSendUngroupDeviceResponse), void (RD::*)(int, RequestPtr)>);
static_assert(kSignatureIs<decltype(&RD::enqueueSendQueryStatusResponse),
                           void (RD::*)(std::shared_ptr<vexa::VexaStatus>, RequestPtr)>);
using CM = vexa::ClientManager;
static_assert(kSignatureIs<decltype(&CM::enqueueRegisterClient),
                           void (CM::*)(const std::string&, unsigned short, unsigned short, RequestPtr)>);
static_assert(kSignatureIs<decltype(&CM::enqueueUnregisterClient), void (CM::*)(RequestPtr)>);
using GM = vexa::GraphManager;
static_assert(kSignatureIs<decltype(&GM::enqueueCreateGraph), void (GM::*)(vexa::GraphMsgInfo, RequestPtr)>);
static_assert(kSignatureIs<decltype(&GM::enqueueDestroyGraph), void (GM::*)(unsigned long, std::string, RequestPtr)>);
static_assert(kSignatureIs<decltype(&GM::enqueueQueryBufferSize), void (GM::*)(unsigned long, RequestPtr)>);
using TM = vexa::TaskManager;
static_assert(kSignatureIs<decltype(&TM::enqueueCreateTask),
                           void (TM::*)(unsigned long, std::unique_ptr<vexa::VexaTaskParam>, RequestPtr)>);
static_assert(kSignatureIs<decltype(&TM::enqueueCancelTask), void (TM::*)(unsigned long, RequestPtr)>);
// Like task-done responses, destroying a task takes no request at all.
static_assert(kSignatureIs<decltype(&TM::enqueueDestroyTask), void (TM::*)(std::shared_ptr<vexa::VexaTask>)>);
using DMC = vexa::DeviceManagerCreator;
static_assert(kSignatureIs<decltype(&DMC::enqueueResetDevice), void (DMC::*)(unsigned, bool, RequestPtr)>);
static_assert(kSignatureIs<decltype(&DMC::enqueueGroupDevice), void (DMC::*)(vexa::GroupDeviceInfo, RequestPtr)>);
static_assert(kSignatureIs<decltype(&DMC::enqueueUngroupDevice), void (DMC::*)(std::string, RequestPtr)>);
static_assert(kSignatureIs<decltype(&vexa::InfoPrinter::enqueueQueryStatus),
                           void (vexa::InfoPrinter::*)(unsigned long, RequestPtr)>);
// A request can be neither built from an untyped pointer nor copied, so it has exactly one owner
// at a time and must be moved from stage to stage.
static_assert(!std::is_constructible_v<RequestPtr, void*>);
static_assert(!std::is_copy_constructible_v<RequestPtr>);
// A buffer record owns its shared-memory mapping: a copy would own it twice.
static_assert(!std::is_copy_constructible_v<vexa::VexaBuffer>);
// Buffers are moved instead of copied, and the move must not throw.
static_assert(std::is_nothrow_move_constructible_v<vexa::VexaBuffer>);

// A descriptor of this process standing in for a received ION buffer.
int newDescriptor() {
    // A pipe gives a real open descriptor without any device. The write end is closed at once, so
    // each call leaves one descriptor open, or returns -1 if pipe fails.
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    close(fds[1]);
    return fds[0];
}

void setBuffer(VexaBufferMsg* buffer, VexaBufferMsg::MemType type, int fd) {
    buffer->set_buffer_type(type);
    buffer->set_fd(fd);
    // The size is fixed; only the type and the descriptor differ between the tests.
    buffer->set_size(4096);
}

// An infer request as the framing hands it over, with descriptors it owns in
// its ION buffers.
RequestPtr inferRequestWithBuffers(int input, int output, int aux) {
    auto message = std::make_unique<VexaMsgReqBase>();
    message->mutable_base()->set_msg_type(vexa::VEXA_MESSAGE_INFER_TASK_REQ);
    message->set_need_response(true);
    vexa::VexaMsgReqInferTask* task = message->mutable_infer_task();
    setBuffer(task->mutable_input_buffer(), VexaBufferMsg::ION_BUFFER, input);
    setBuffer(task->mutable_output_buffer(), VexaBufferMsg::ION_BUFFER, output);
    setBuffer(task->mutable_aux_buffer(), VexaBufferMsg::ION_BUFFER, aux);
    return std::make_unique<ServiceRequest>(std::move(message), -1);
}

// 64 << 20 is 67108864 bytes.
constexpr size_t kGraphBytes = 64 << 20;  // served by its own mapping: its release shows in the address space

RequestPtr createGraphRequest() {
    auto message = std::make_unique<VexaMsgReqBase>();
    message->mutable_base()->set_msg_type(vexa::VEXA_MESSAGE_CREATE_GRAPH_REQ);
    message->set_need_response(true);
    // The address and size go into the message, and graphData takes ownership with free as its
    // deleter. The bytes therefore leave with the request unless a stage moves graphData out.
    auto* bytes = static_cast<unsigned char*>(std::malloc(kGraphBytes));
    message->mutable_create_graph()->set_graph_data_addr(reinterpret_cast<uintptr_t>(bytes));
    message->mutable_create_graph()->set_graph_data_size(kGraphBytes);
    auto request = std::make_unique<ServiceRequest>(std::move(message), -1);
    request->graphData.reset(bytes, [](unsigned char* p) { std::free(p); });
    return request;
}

// AddressSanitizer keeps freed memory in quarantine, so a release does not
// show; its leak check at exit reports a buffer never freed instead.
constexpr bool kReleaseVisible = !vexa_test::kAddressSanitizer;

// Size of the process's address space.
size_t mappedBytes() {
    // The first field of statm is the program size in pages, so multiplying by the page size gives
    // bytes. A failed read leaves 0.
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST(RequestOwnershipTest, ADroppedRequestReleasesItsDescriptors) {
    int fds[3] = {newDescriptor(), newDescriptor(), newDescriptor()};
    // This is checked before the request exists, so a later closed state can only come from the
    // request's release.
    ASSERT_TRUE(vexa_test::isOpen(fds[0]) && vexa_test::isOpen(fds[1]) && vexa_test::isOpen(fds[2]));
    RequestPtr request = inferRequestWithBuffers(fds[0], fds[1], fds[2]);
    // Resetting the owning pointer destroys the request, which must close all three ION
    // descriptors.
    request.reset();
    for (int fd : fds)
        EXPECT_FALSE(vexa_test::isOpen(fd)) << fd;
}

TEST(RequestOwnershipTest, OnlyReceivedDescriptorsAreClosed) {
    const struct {
        const char* what;
        vexa::VexaMsgType type;
        VexaBufferMsg::MemType memType;
        bool released;  // taken over by a stage
        // released means releaseDescriptors is called first, as a stage that took the descriptors
        // over would do. Only ION and shared-memory buffers of a message typed as an infer request
        // are closed.
        bool closed;
    } cases[] = {
        {"ION buffer of an infer request", vexa::VEXA_MESSAGE_INFER_TASK_REQ, VexaBufferMsg::ION_BUFFER, false, true},
        {"taken over by the task parameters", vexa::VEXA_MESSAGE_INFER_TASK_REQ, VexaBufferMsg::ION_BUFFER, true,
         false},
        {"shared-memory buffer of an infer request", vexa::VEXA_MESSAGE_INFER_TASK_REQ, VexaBufferMsg::SHARE_MEMORY,
         false, true},
        {"buffer of no memory: the peer's number", vexa::VEXA_MESSAGE_INFER_TASK_REQ, VexaBufferMsg::NONE, false,
         false},
        {"infer payload under another type", vexa::VEXA_MESSAGE_QUERY_STATUS_REQ, VexaBufferMsg::ION_BUFFER, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = newDescriptor();
        RequestPtr request = inferRequestWithBuffers(fd, -1, -1);
        // The type and buffer type are overwritten after building, so one builder serves every
        // case.
        request->message->mutable_base()->set_msg_type(c.type);
        request->message->mutable_infer_task()->mutable_input_buffer()->set_buffer_type(c.memType);
        if (c.released)
            request->releaseDescriptors();
        request.reset();
        EXPECT_EQ(c.closed, !vexa_test::isOpen(fd));
        // Descriptors the request left open are closed here, so that one case does not leak into
        // the next.
        if (vexa_test::isOpen(fd))
            close(fd);
    }
}

TEST(RequestOwnershipTest, ADroppedRequestFreesItsGraphBytesUnlessTakenOver) {
    size_t before = mappedBytes();
    RequestPtr request = createGraphRequest();
    // Other allocations can also grow the address space, so only a lower bound holds.
    ASSERT_GE(mappedBytes(), before + kGraphBytes);
    request.reset();
    if (kReleaseVisible) {
        EXPECT_LT(mappedBytes(), before + kGraphBytes);
    }

    // A stage that takes the bytes over holds them past the request.
    request = createGraphRequest();
    std::shared_ptr<unsigned char> bytes = std::move(request->graphData);
    request->message->mutable_create_graph()->clear_graph_data_addr();
    size_t held = mappedBytes();
    request.reset();
    // The address space is unchanged because the bytes live on in bytes until the test ends.
    EXPECT_EQ(held, mappedBytes());
}

TEST(RequestOwnershipTest, AClosureNeverRunFreesWhatItHolds) {
    int fd = newDescriptor();
    size_t before = mappedBytes();
    {
        // A pool without workers never runs what it holds and drops its queue
        // when it goes, as a stopped pool does.
        vexa::ThreadPool pool("NeverRuns", 0, 10);
        // The closure holds both requests by move, so the pool's queue must destroy them, and
        // release what they own, when the pool goes.
        pool.enqueueTask(
            [a = inferRequestWithBuffers(fd, -1, -1), b = createGraphRequest()] { FAIL() << "never runs"; });
        // While the pool lives, the queued closure still keeps the descriptor open.
        EXPECT_TRUE(vexa_test::isOpen(fd));
    }
    // Leaving the scope destroys the pool, and with it the closure and both requests.
    EXPECT_FALSE(vexa_test::isOpen(fd));
    if (kReleaseVisible) {
        EXPECT_LT(mappedBytes(), before + kGraphBytes);
    }
}

// Through the managers: an infer request for a graph that does not exist is
// answered, and its descriptors are closed once it is.
TEST(RequestOwnershipTest, AnAnsweredInferRequestLeavesNoDescriptorOpen) {
    int fds[3] = {newDescriptor(), newDescriptor(), newDescriptor()};
    RequestPtr request = inferRequestWithBuffers(fds[0], fds[1], fds[2]);
    const vexa::VexaMsgReqInferTask& task = request->message->infer_task();
    vexa::VexaBuffer buffers[3];
    const VexaBufferMsg* msgs[3] = {&task.input_buffer(), &task.output_buffer(), &task.aux_buffer()};
    // The buffers are filled from the message's own fields, as a stage taking the descriptors over
    // would do, and then moved into the task parameters.
    for (int i = 0; i < 3; ++i) {
        buffers[i].memType = msgs[i]->buffer_type();
        buffers[i].fd = msgs[i]->fd();
    }
    auto param = vexa::VexaTaskParam::create(std::move(buffers[0]), std::move(buffers[1]), std::move(buffers[2]));
    // After this call the request no longer closes the descriptors, so the task parameters are
    // their only owner and no descriptor is closed twice.
    request->releaseDescriptors();
    // No graph 77 is created in this test, so the task manager answers with an error. The
    // descriptors then close when the parameters are dropped.
    vexa::ServiceAssembly::taskManager()->enqueueCreateTask(77, std::move(param), std::move(request));
    // The check is polled because the managers do their work on their own threads.
    EXPECT_TRUE(vexa_test::eventually(
        [&] { return !vexa_test::isOpen(fds[0]) && !vexa_test::isOpen(fds[1]) && !vexa_test::isOpen(fds[2]); }));
    // The test ends only once the result dispatcher has gone idle, so no answer is still being
    // sent afterwards.
    EXPECT_TRUE(vexa::ServiceAssembly::resultDispatcher()->waitForIdle(10000));
}

}  // namespace
