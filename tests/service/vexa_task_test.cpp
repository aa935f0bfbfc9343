// Task record: counts against client and graph, status stamps, the phase
// summary, the ordering of the two answers and the lines logged at teardown.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/vexa_message.pb.h"
#include "service/src/VexaClient.h"
#include "service/src/VexaGraph.h"
#include "service/src/VexaTask.h"
#include "utils/Log.h"

namespace {

using vexa::TaskPtr;
using vexa::VexaTask;
using vexa::VexaTaskParam;

// Builds a shared client whose id and name the task test reads back through the task, and whose
// task count it watches rise and fall.
std::shared_ptr<vexa::VexaClient> makeClient(unsigned long id, const std::string& name) {
    return std::make_shared<vexa::VexaClient>(id, name, 2, 0, -1);
}

// Builds a graph with the given id, an empty byte block and the name "g"; the tests read only its
// id and its task count.
std::shared_ptr<vexa::VexaGraph> bareGraph(unsigned long id) {
    return std::make_shared<vexa::VexaGraph>(id, 1, vexa::VexaGraph::Bytes(), 0, "g", 0);
}

// Builds a task with an empty parameter set and no create request; client and graph default to
// null, which the orphan case relies on.
TaskPtr plainTask(unsigned long id, std::shared_ptr<vexa::VexaClient> client = nullptr,
                  std::shared_ptr<vexa::VexaGraph> graph = nullptr) {
    return std::make_shared<VexaTask>(id, std::move(client), std::move(graph), VexaTaskParam::create({}, {}, {}),
                                      nullptr);
}

// Sleeps so that successive stamps differ in their millisecond field and each phase lasts at least
// the pause.
void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Each field starts at -1, so a phase the summary did not supply stays visibly wrong.
struct Phases {
    long push = -1, wait = -1, load = -1, exec = -1;
};

// All five fields must scan, or the expectation fails and prints the summary; for example
// "taskId=8 PushPhase=0ms WaitPhase=0ms LoadPhase=0ms ExecPhase=0ms" gives id 8 and four zeros.
Phases parseSummary(unsigned long id, const std::string& summary) {
    Phases p;
    unsigned long readId = 0;
    EXPECT_EQ(5,
              std::sscanf(summary.c_str(), "taskId=%lu PushPhase=%ldms WaitPhase=%ldms LoadPhase=%ldms ExecPhase=%ldms",
                          &readId, &p.push, &p.wait, &p.load, &p.exec))
        << summary;
    EXPECT_EQ(id, readId);
    return p;
}

// Runs `body` with the log mask widened by `extraMask` and returns what it wrote.
template <typename Body>
std::string captureLogWithMask(unsigned extraMask, Body body) {
    auto* log = vexa::Log::instance();
    // The mask is ORed, not replaced, so passing 0 logs at the current level and only adds bits,
    // never removes them.
    const unsigned saved = log->getMask();
    log->setMask(saved | extraMask);
    testing::internal::CaptureStdout();
    body();
    std::string out = testing::internal::GetCapturedStdout();
    // Restores the saved mask so later tests log at the usual level.
    log->setMask(saved);
    return out;
}

// A task counts itself against its client and graph for as long as it lives, and takes the
// client's id and name.
TEST(VexaTaskTest, TakesClientFactsAndCountsUntilDestroyed) {
    auto client = makeClient(3, "camera");
    auto graph = bareGraph(9);
    {
        TaskPtr task = plainTask(42, client, graph);
        EXPECT_EQ(42u, task->getId());
        EXPECT_EQ(3u, task->getClientId());
        EXPECT_EQ("camera", task->getClientName());
        EXPECT_EQ(graph, task->getGraph());
        EXPECT_NE(nullptr, task->getTaskParam());
        EXPECT_NE(nullptr, task->getCreateTaskRequest());
        EXPECT_EQ(vexa::TASK_CREATED, task->getStatus());
        EXPECT_EQ(1, client->getTaskCount());
        EXPECT_EQ(1u, graph->getTaskCount());

        task->addLoadCount();
        task->addLoadCount();
        EXPECT_EQ(2, task->getLoadCount());
        EXPECT_FALSE(task->isCanceled());
        task->cancel();
        EXPECT_TRUE(task->isCanceled());
        // Marking the create response sent before the task goes keeps its teardown from logging
        // the m_isCreateRspSent= warning that the ordering test looks for.
        task->setSendCreateResponseDone();
    }
    // The scope above has destroyed the only reference to the task, so both counts must be back to
    // zero.
    EXPECT_EQ(0, client->getTaskCount());
    EXPECT_EQ(0u, graph->getTaskCount());

    // With no client the id reads as 0 and the name as empty.
    TaskPtr orphan = plainTask(1);
    EXPECT_EQ(0u, orphan->getClientId());
    EXPECT_EQ("", orphan->getClientName());
    orphan->setSendCreateResponseDone();
}

// Changing the request to 78 after construction leaves 77 in the task, so the task keeps its own
// copy rather than a pointer.
TEST(VexaTaskTest, CreateRequestIsCopied) {
    vexa::VexaMsgReqBase request;
    request.mutable_base()->set_client_id(77);
    VexaTask task(1, nullptr, nullptr, VexaTaskParam::create({}, {}, {}), &request);
    request.mutable_base()->set_client_id(78);
    EXPECT_EQ(77u, task.getCreateTaskRequest()->base().client_id());
    task.setSendCreateResponseDone();
}

// Each case starts from a queued task and sets one value; only a second TASK_QUEUED restamps the
// queue time, and 10, 11 and -1 are refused, leaving the status at TASK_QUEUED.
TEST(VexaTaskTest, StatusValuesAndTheirStamps) {
    struct Case {
        int value;
        int expectStatus;
        bool restampsQueue;
    };
    const Case cases[] = {
        {vexa::TASK_QUEUED, vexa::TASK_QUEUED, true},  // back in a queue after a failed attempt
        {1, 1, false},
        {2, 2, false},
        {7, 7, false},
        {8, 8, false},
        {9, 9, false},
        {10, vexa::TASK_QUEUED, false},
        {11, vexa::TASK_QUEUED, false},
        {-1, vexa::TASK_QUEUED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        TaskPtr task = plainTask(1);
        task->setStatus(vexa::TASK_QUEUED);
        // The stamps and summary are taken before the pause so any restamp 5 ms later shows as a
        // different string.
        const std::string created = task->getTimeToVexaHal();
        const std::string queued = task->getTimeToTaskQueue();
        const std::string summary = task->getSummary();
        pause(5);
        task->setStatus(c.value);
        EXPECT_EQ(c.expectStatus, task->getStatus());
        EXPECT_EQ(created, task->getTimeToVexaHal());
        EXPECT_EQ(c.restampsQueue, queued != task->getTimeToTaskQueue());
        // When the queue stamp is kept, the summary taken before the change must come back
        // identical.
        if (!c.restampsQueue) {
            EXPECT_EQ(summary, task->getSummary());
        }
        task->setSendCreateResponseDone();
    }
}

// Both stamps print as hours, minutes, seconds and three millisecond digits, such as
// "12:34:56.789".
TEST(VexaTaskTest, TimesPrintWithMilliseconds) {
    TaskPtr task = plainTask(1);
    task->setStatus(vexa::TASK_QUEUED);
    const std::regex form("\\d\\d:\\d\\d:\\d\\d\\.\\d{3}");
    EXPECT_TRUE(std::regex_match(task->getTimeToVexaHal(), form)) << task->getTimeToVexaHal();
    EXPECT_TRUE(std::regex_match(task->getTimeToTaskQueue(), form)) << task->getTimeToTaskQueue();
    task->setSendCreateResponseDone();
}

// A phase a task passed through lasts at least one 15 ms step; one it skipped or never reached
// reads exactly 0.
TEST(VexaTaskTest, SummaryShowsZeroForStagesNotReached) {
    constexpr int kStepMs = 15;
    struct Case {
        const char* name;
        std::vector<int> statuses;    // each set after kStepMs
        bool push, wait, load, exec;  // phase covers at least one step; else exactly 0
    };
    const Case cases[] = {
        {"fresh", {}, false, false, false, false},
        {"full run",
         {vexa::TASK_QUEUED, vexa::TASK_LOADING, vexa::TASK_LOADED, vexa::TASK_FINISHED},
         true,
         true,
         true,
         true},
        {"loaded at once by a waiting device",
         {vexa::TASK_LOADING, vexa::TASK_LOADED, vexa::TASK_FINISHED},
         true,
         false,
         true,
         true},
        {"canceled while queued", {vexa::TASK_QUEUED}, true, false, false, false},
        {"failed while loading",
         {vexa::TASK_QUEUED, vexa::TASK_LOADING, vexa::TASK_FINISHED},
         true,
         true,
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TaskPtr task = plainTask(8);
        // Every status is set after its own pause, so each phase spans at least kStepMs.
        for (int status : c.statuses) {
            pause(kStepMs);
            task->setStatus(status);
        }
        const Phases p = parseSummary(8, task->getSummary());
        // Pairs each expected flag with the parsed value in the order the summary prints them.
        const std::pair<bool, long> phases[] = {{c.push, p.push}, {c.wait, p.wait}, {c.load, p.load}, {c.exec, p.exec}};
        for (const auto& phase : phases) {
            if (phase.first) {
                EXPECT_GE(phase.second, kStepMs);
            } else {
                EXPECT_EQ(0, phase.second);
            }
        }
        task->setSendCreateResponseDone();
    }
    // A task that was never given a status prints all four phases as 0ms, in exactly this text.
    TaskPtr fresh = plainTask(8);
    EXPECT_EQ("taskId=8 PushPhase=0ms WaitPhase=0ms LoadPhase=0ms ExecPhase=0ms", fresh->getSummary());
    fresh->setSendCreateResponseDone();
}

// A done message offered before the create response is marked sent is kept and handed back by the
// mark; one offered after is refused. Teardown warns if a kept message was never reset or the mark
// never made.
TEST(VexaTaskTest, DoneMessageNeverOvertakesTheCreateResponse) {
    struct Case {
        const char* name;
        bool offerBeforeMark;
        bool offerAfterMark;
        bool mark;
        bool reset;
        bool warns;
    };
    const Case cases[] = {
        {"kept, handed back, reset", true, false, true, true, false},
        {"offered after the mark", false, true, true, false, false},
        {"kept and never reset", true, false, true, false, true},
        {"create response never sent", false, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = std::make_shared<vexa::VexaMsgRspBase>();
        // Mask 0 keeps the current level, so the warning must appear without widening the log.
        const std::string log = captureLogWithMask(0, [&] {
            TaskPtr task = plainTask(1);
            if (c.offerBeforeMark) {
                EXPECT_TRUE(task->setTaskDoneResponse(message));
            }
            if (c.mark) {
                EXPECT_EQ(c.offerBeforeMark ? message : nullptr, task->setSendCreateResponseDone());
            }
            if (c.offerAfterMark) {
                // Once the mark is made, a done message is refused and a second mark has nothing
                // to hand back.
                EXPECT_FALSE(task->setTaskDoneResponse(message));
                EXPECT_EQ(nullptr, task->setSendCreateResponseDone());
            }
            if (c.reset) {
                task->resetTaskDoneResponse();
            }
        });
        // The warning is found by the member name it prints.
        EXPECT_EQ(c.warns, log.find("m_isCreateRspSent=") != std::string::npos) << log;
    }
}

// At teardown the task logs a debug line with the client id, graph id and all three buffer
// descriptors.
TEST(VexaTaskTest, TeardownLogsTheBufferDescriptors) {
    vexa::VexaBuffer in, out, aux;
    in.fd = 11;
    out.fd = 12;
    aux.fd = 13;
    // LOG_DEBUG is added because the descriptor line is logged at debug level.
    const std::string log = captureLogWithMask(vexa::LOG_DEBUG, [&] {
        VexaTask task(5, makeClient(3, "c"), bareGraph(9),
                      VexaTaskParam::create(std::move(in), std::move(out), std::move(aux)), nullptr);
        task.setSendCreateResponseDone();
    });
    EXPECT_NE(std::string::npos, log.find("[TrackFd] close: clientId=3 graphId=9 inFd=11 outFd=12 auxFd=13")) << log;
}

}  // namespace
