// What the result dispatcher's own thread spends on the two answers of a
// task (its create-task response and its task-done message) once it is warm:
// every inference passes here, so it must not allocate per task.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "protocol/vexa_message.pb.h"
#include "service/src/InfoPrinter.h"
#include "service/src/ResultDispatcher.h"
#include "service/src/ServiceRequest.h"
#include "service/src/VexaClient.h"
#include "service/src/VexaTask.h"
#include "tests/common/AllocationCounter.h"
#include "tests/protocol/socket_test_helpers.h"

namespace {

using vexa::ResultDispatcher;
using vexa::VexaClient;
using vexa::VexaTask;

const unsigned long kCostClientId = 7;

vexa::RequestPtr costRequest(int socket) {
    auto r = std::make_unique<vexa::VexaMsgReqBase>();
    r->mutable_base()->set_client_id(kCostClientId);
    r->set_req_seq_no(42);
    r->set_need_response(true);
    return std::make_unique<vexa::ServiceRequest>(std::move(r), socket);
}

TEST(ResultDispatcherCostTest, AnsweringATaskAllocatesNothingOnResDp) {
    if (!vexa_test::kCounting) {
        GTEST_SKIP() << "a sanitizer brings its own operator new";
    }
    // A real connection, so that both answers are written, as in service.
    vexatest::TempDir dir;
    vexatest::ConnectedPair pair(dir.file("s.sock"));
    const int socket = pair.server->getId();
    auto client = std::make_shared<VexaClient>(kCostClientId, "tasks", 2, 0, socket);

    constexpr int kWarmUp = 16;
    constexpr int kTasks = 64;
    std::mutex mutex;
    // ResDp's own allocation count each time it hands a task to destruction,
    // which it does last for each task. Reserved: the record costs nothing.
    std::vector<unsigned long> countAtDestroy;
    countAtDestroy.reserve(kWarmUp + kTasks);

    vexa::InfoPrinter printer{vexa::InfoPrinter::Parts()};
    ResultDispatcher::Collaborators c;
    c.printer = &printer;
    c.verifyClient = [](unsigned long id) { return id == kCostClientId; };
    c.connectionOf = [socket](unsigned long id) { return id == kCostClientId ? socket : -1; };
    c.getClient = [client](unsigned long id) { return id == kCostClientId ? client : nullptr; };
    c.unregisterAnswered = [](unsigned long) {};
    c.closeConnection = [](int) {};
    c.taskDoneSent = [](unsigned long) {};
    c.destroyTask = [&](std::shared_ptr<VexaTask>) {
        std::lock_guard<std::mutex> lock(mutex);
        countAtDestroy.push_back(vexa_test::tAllocations);
    };
    ResultDispatcher results(c);
    results.enqueueSendRegisterResponse(kCostClientId, 0, costRequest(socket));

    vexa::VexaMsgReqBase create;
    create.set_req_seq_no(7);
    std::vector<std::shared_ptr<VexaTask>> tasks;
    for (int i = 0; i < kWarmUp + kTasks; ++i) {
        tasks.push_back(
            std::make_shared<VexaTask>(i + 1, client, nullptr, vexa::VexaTaskParam::create({}, {}, {}), &create));
    }
    for (const auto& task : tasks) {
        results.enqueueSendCreateTaskResponse(task, 0, costRequest(socket));
        results.enqueueSendTaskDoneResponse(task, 0);
        // One task at a time, as a sync client sends them.
        ASSERT_TRUE(results.waitForIdle(10000));
    }
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(countAtDestroy.size(), static_cast<size_t>(kWarmUp + kTasks));
    const unsigned long allocations = countAtDestroy.back() - countAtDestroy[kWarmUp - 1];
    // The service-rate counter takes a block of stamps now and then; nothing
    // else may allocate per task.
    EXPECT_LE(allocations, static_cast<unsigned long>(kTasks / 16)) << "over " << kTasks << " tasks";
}

}  // namespace
