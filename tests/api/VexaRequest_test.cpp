// Requests, tasks, responses and events on their own: the waits, the
// deliveries and their order, without a connection.
#include "api/src/VexaRequest.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/src/Dispatcher2.h"
#include "api/src/ImplAccess.h"
#include "api/src/VexaInferDataImpl.h"
#include "tests/api/support/Messages.h"
#include "tests/common/OwnSystemCalls.h"
#include "tests/common/TestWait.h"

namespace {

using vexa::findRequestInListBySeqNo;
using vexa::findRequestInListByTaskId;
using vexa::RequestList;
using vexa::TaskList;
using vexa::VEXA_MESSAGE_INFER_TASK_REQ;
using vexa::VEXA_MESSAGE_INFER_TASK_RSP;
using vexa::VEXA_MESSAGE_QUERY_STATUS_REQ;
using vexa::VEXA_MESSAGE_QUERY_STATUS_RSP;
using vexa::VEXA_MESSAGE_REGISTER_REQ;
using vexa::VEXA_MESSAGE_REGISTER_RSP;
using vexa::VEXA_MESSAGE_TASK_DONE_MSG;
using vexa::VexaEvent;
using vexa::VexaImplAccess;
using vexa::VexaInferData;
using vexa::VexaInferDataImpl;
using vexa::VexaMsgRspBase;
using vexa::VexaMsgType;
using vexa::VexaRequest;
using vexa::VexaResponse;
using vexa::VexaTask;
using vexa::VexaTaskDoneEvent;
using vexa_api_test::requestMessage;
using vexa_test::OwnSystemCalls;

// Builds a response to request number seq, with response number seq + 100 so the two can be told
// apart (seq 5 gives 105). The code is stored as uint32_t, so -109 travels as its bit pattern and
// getReturnCode is expected to read it back signed. Only an infer-task response gets an infer_task
// member; for any other type taskId is dropped, which TaskIdComesOnlyFromAnInferResponse relies
// on.
std::shared_ptr<VexaResponse> response(VexaMsgType type, unsigned long seq, int code = 0, unsigned long taskId = 0) {
    auto* message = new VexaMsgRspBase;
    message->mutable_base()->set_msg_type(type);
    message->set_req_seq_no(seq);
    message->set_rsp_seq_no(seq + 100);
    message->set_ret_code(static_cast<uint32_t>(code));
    if (type == VEXA_MESSAGE_INFER_TASK_RSP) {
        message->mutable_infer_task()->set_task_id(taskId);
    }
    return std::make_shared<VexaResponse>(message);
}

// Builds a task-done event: seq goes in the envelope as the request number, while eventSeq, taskId
// and status go in the task_done member. eventSeq defaults to 0 for tests that never read it.
std::shared_ptr<VexaTaskDoneEvent> taskDone(unsigned long seq, unsigned long taskId, int status,
                                            unsigned long eventSeq = 0) {
    auto* message = new VexaMsgRspBase;
    message->mutable_base()->set_msg_type(VEXA_MESSAGE_TASK_DONE_MSG);
    message->set_req_seq_no(seq);
    message->mutable_task_done()->set_evt_seq_no(eventSeq);
    message->mutable_task_done()->set_task_id(taskId);
    message->mutable_task_done()->set_task_status(status);
    return std::make_shared<VexaTaskDoneEvent>(message);
}

// A task with inference data whose callback counts its runs.
struct CountedTask {
    // The request carries sequence number 3, the seq every response() and taskDone() call in these
    // tests is given for a task.
    CountedTask()
        : data(std::make_shared<VexaInferData>()),
          task(std::make_shared<VexaTask>(requestMessage(VEXA_MESSAGE_INFER_TASK_REQ, 3))) {
        // The callback captures this, so a CountedTask must outlive every delivery to its task;
        // each test keeps it on the stack until its checks are done.
        data->setCallback([this](std::shared_ptr<VexaInferData>, void*) { ++calls; });
        task->setInferData(data);
    }
    // Gives the raw status code a delivery stored. The public getInferStatusCode can differ: after
    // a lost connection the raw code is -100 while the public one reads -2.
    VexaInferDataImpl* impl() const { return VexaImplAccess::inferData(*data); }

    // Atomic because a delivery may run the callback on another thread than the one that checks
    // the count.
    std::atomic<int> calls{0};
    std::shared_ptr<VexaInferData> data;
    std::shared_ptr<VexaTask> task;
};

// needResponse and needEvent come from the message; requestMessage's false argument turns off the
// response. The dump prints the type's name and its number in brackets. A task, unlike a plain
// request, expects an event and has task id 0 until an infer response arrives.
TEST(VexaRequestTest, FieldsComeFromTheMessage) {
    VexaRequest request(requestMessage(VEXA_MESSAGE_QUERY_STATUS_REQ, 42, false));
    EXPECT_EQ(42u, request.getReqSeqNo());
    EXPECT_FALSE(request.needResponse());
    EXPECT_FALSE(request.needEvent());
    EXPECT_EQ(VEXA_MESSAGE_QUERY_STATUS_REQ, request.getMessageType());
    EXPECT_STREQ("VEXA_MESSAGE_QUERY_STATUS_REQ", request.getMessageTypeStr());
    EXPECT_EQ("Request: sn 42\n  - msgType  = VEXA_MESSAGE_QUERY_STATUS_REQ [15]\n", request.dump(false));
    VexaTask task(requestMessage(VEXA_MESSAGE_INFER_TASK_REQ, 1));
    EXPECT_TRUE(task.needEvent());
    EXPECT_EQ(0u, task.getTaskId());
}

TEST(VexaRequestTest, ResponseDeliveredBeforeTheWaitIsKept) {
    VexaRequest request(requestMessage(VEXA_MESSAGE_REGISTER_REQ, 5));
    // A zero timeout makes waitResponse return at once with whatever was delivered, here nothing.
    request.setTimeout(0);
    EXPECT_EQ(nullptr, request.waitResponse());  // nothing yet: returns at once

    auto answer = response(VEXA_MESSAGE_REGISTER_RSP, 5, -109);
    // A response delivered before anyone waits is kept, so the next wait returns it without
    // sleeping; its response number 105 is the 5 + 100 set by response().
    request.onResponseReceived(answer);
    auto got = request.waitResponse();
    ASSERT_EQ(answer, got);
    EXPECT_EQ(-109, got->getReturnCode());
    EXPECT_EQ(5u, got->getReqSeqNo());
    EXPECT_EQ(105u, got->getRspSeqNo());
}

TEST(VexaRequestTest, EmptyResponseWakesTheWaiterButReplacesNothing) {
    VexaRequest request(requestMessage(VEXA_MESSAGE_REGISTER_REQ, 5));
    std::atomic<bool> woken{false};
    std::thread waiter([&] {
        EXPECT_EQ(nullptr, request.waitResponse());
        woken = true;
    });
    // A null response tells the blocked waiter that no answer is coming; it wakes and gets
    // nullptr.
    request.onResponseReceived(nullptr);
    waiter.join();
    EXPECT_TRUE(woken);

    auto answer = response(VEXA_MESSAGE_REGISTER_RSP, 5);
    request.onResponseReceived(answer);
    // A null arriving after a real answer does not erase it: the zero-timeout wait below still
    // returns answer.
    request.onResponseReceived(nullptr);
    request.setTimeout(0);
    EXPECT_EQ(answer, request.waitResponse());
}

TEST(VexaTaskTest, TaskIdComesOnlyFromAnInferResponse) {
    struct Case {
        const char* label;
        VexaMsgType type;
        unsigned long taskId;
        unsigned long expected;
    };
    const Case cases[] = {
        {"infer_response", VEXA_MESSAGE_INFER_TASK_RSP, 17, 17},
        {"other_response", VEXA_MESSAGE_QUERY_STATUS_RSP, 17, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CountedTask t;
        // An infer response copies its task id into the task and into the infer data's handle; any
        // other response type sets both to 0.
        t.task->onResponseReceived(response(c.type, 3, 0, c.taskId));
        EXPECT_EQ(c.expected, t.task->getTaskId());
        EXPECT_EQ(c.expected, t.data->getTaskHandle());
        t.task->setTimeout(0);
        // The response is kept in both rows, whatever its type.
        ASSERT_NE(nullptr, t.task->waitResponse());
    }
    // An empty response wakes the waiter and leaves the id alone.
    CountedTask t;
    t.task->onResponseReceived(nullptr);
    t.task->setTimeout(0);
    EXPECT_EQ(nullptr, t.task->waitResponse());
    // Only the null delivery leaves the handle at ~0ul; the rows above show that even a non-infer
    // response overwrites it, with 0.
    EXPECT_EQ(~0ul, t.data->getTaskHandle());
}

// A synchronous task's one wait ends with what the two separate waits would
// have given: the response, then waitEvent(0) without sleeping.
TEST(VexaTaskTest, SyncTaskSettlesWithWhatTheTwoWaitsWouldGive) {
    // Answer is the response delivered, Notice the event delivered, and Outcome what the
    // synchronous wait and a following waitEvent(0) are expected to give.
    enum class Answer { None, Accepted, Refused, Empty };
    enum class Notice { None, Result, Lost };
    enum class Outcome { NoResponse, Refused, Result, Lost, ResultTimeout };
    struct Case {
        const char* label;
        Answer answer;
        Notice notice;
        long resultMs;
        Outcome expected;
    };
    // Rows with 60000 ms never reach the result timeout; only no_result, with 0, gives up on the
    // result at once. A refusal (-109, task id 0) and a null response end the wait without a
    // result; an accepted task needs the event or the timeout.
    const Case cases[] = {
        {"result", Answer::Accepted, Notice::Result, 60000, Outcome::Result},
        {"refused", Answer::Refused, Notice::None, 60000, Outcome::Refused},
        {"lost_before_answer", Answer::Empty, Notice::None, 60000, Outcome::NoResponse},
        {"lost_after_answer", Answer::Accepted, Notice::Lost, 60000, Outcome::Lost},
        {"no_response", Answer::None, Notice::None, 60000, Outcome::NoResponse},
        {"no_result", Answer::Accepted, Notice::None, 0, Outcome::ResultTimeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CountedTask t;
        t.task->setResultTimeout(c.resultMs);
        // Everything is delivered before the wait, so no row sleeps; with no response at all, the
        // zero timeout returns nullptr at once.
        t.task->setTimeout(0);
        if (c.answer == Answer::Accepted) {
            t.task->onResponseReceived(response(VEXA_MESSAGE_INFER_TASK_RSP, 3, 0, 9));
        } else if (c.answer == Answer::Refused) {
            t.task->onResponseReceived(response(VEXA_MESSAGE_INFER_TASK_RSP, 3, -109, 0));
        } else if (c.answer == Answer::Empty) {
            t.task->onResponseReceived(nullptr);
        }
        // Built each round but delivered only in the Result row; the Lost row delivers null in its
        // place.
        auto event = taskDone(3, 9, -126);
        if (c.notice == Notice::Result) {
            t.task->onEventReceived(event);
        } else if (c.notice == Notice::Lost) {
            t.task->onEventReceived(nullptr);
        }
        auto got = t.task->waitResponse();
        if (c.expected == Outcome::NoResponse) {
            EXPECT_EQ(nullptr, got);
            continue;
        }
        ASSERT_NE(nullptr, got);
        if (c.expected == Outcome::Refused) {
            EXPECT_EQ(-109, got->getReturnCode());
            continue;
        }
        EXPECT_EQ(0, got->getReturnCode());
        // Cleared so the check below sees only what waitEvent sets.
        errno = 0;
        auto result = t.task->waitEvent(0);
        if (c.expected == Outcome::Result) {
            EXPECT_EQ(event, result);
        } else {
            EXPECT_EQ(nullptr, result);
            // A lost-connection notice gives ENOTCONN; a result that never came within the result
            // timeout gives ETIME.
            EXPECT_EQ(c.expected == Outcome::Lost ? ENOTCONN : ETIME, errno);
        }
    }
}

// The synchronous caller sleeps through the response that accepts its task
// and wakes once, for the result.
TEST(VexaTaskTest, SyncTaskSleepsThroughItsAcceptingResponse) {
    CountedTask t;
    // A result timeout makes this a synchronous task, so waitResponse blocks until the result as
    // well.
    t.task->setResultTimeout(60000);
    std::atomic<bool> returned{false};
    std::shared_ptr<VexaResponse> got;
    std::thread caller([&] {
        got = t.task->waitResponse();
        returned = true;
    });
    t.task->onResponseReceived(response(VEXA_MESSAGE_INFER_TASK_RSP, 3, 0, 9));
    // 200 ms for the caller to return had the accepting response woken it for good; returned still
    // being false shows it went on waiting for the result.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned.load());
    auto event = taskDone(3, 9, 0);
    t.task->onEventReceived(event);
    caller.join();
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(9u, t.task->getTaskId());
    // The event that ended the synchronous wait is also kept for a later waitEvent.
    EXPECT_EQ(event, t.task->waitEvent(0));
}

// True once thread `tid` of this process sleeps ('S' in its stat line).
bool threadSleeps(pid_t tid) {
    // Reads /proc/self/task/<tid>/stat. The state letter sits two characters after the last ')',
    // searched from the right because the thread name in parentheses may itself hold ')'; in "12
    // (x) S 1" the ')' is at index 5 and the state at 7. An unreadable or short line gives false.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// A synchronous caller that sleeps for its result is woken by one system
// call and makes one itself: woken, it must not retake a lock left marked
// contended, whose unlock would enter the kernel to wake nobody. Each round
// the results come only once the caller is seen asleep.
TEST(VexaTaskTest, SleepingSyncCallerMakesOneSystemCallPerResult) {
    // Many rounds so the per-round cost outweighs the few stray calls around starting and stopping
    // the counter.
    constexpr int kRounds = 200;
    std::vector<std::shared_ptr<VexaTask>> tasks;
    for (int i = 0; i < kRounds; ++i) {
        tasks.push_back(std::make_shared<VexaTask>(requestMessage(VEXA_MESSAGE_INFER_TASK_REQ, 3)));
        tasks.back()->setResultTimeout(60000);
    }
    std::atomic<pid_t> callerTid{0};
    // -1 until the caller has started; it then publishes the round it is about to wait in, and
    // kRounds once it has finished.
    std::atomic<int> waiting{-1};
    long calls = -1;
    bool counted = true;
    std::thread caller([&] {
        OwnSystemCalls counter;
        // When the counter cannot be opened the loop still runs, so the delivering loop below is
        // never left waiting, and the test is skipped at the end.
        counted = counter.fd >= 0;
        callerTid = static_cast<pid_t>(::syscall(SYS_gettid));
        if (counted) {
            counter.start();
        }
        for (int i = 0; i < kRounds; ++i) {
            waiting.store(i);
            // Leaving early still stores kRounds below, so the delivering loop runs on without
            // waiting for rounds that never start.
            if (tasks[i]->waitResponse() == nullptr) {
                break;
            }
        }
        if (counted) {
            calls = counter.stop();
        }
        waiting.store(kRounds);
    });
    for (int i = 0; i < kRounds; ++i) {
        // Deliveries for round i must not come before the caller has reached that round's task.
        while (waiting.load() < i) {
            std::this_thread::yield();
        }
        // Bounded only against a hang; a round the caller was not yet
        // asleep in costs it no call at all.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!threadSleeps(callerTid.load()) && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::yield();
        }
        // The response alone must not wake the synchronous caller for good; the event that follows
        // ends its wait.
        tasks[i]->onResponseReceived(response(VEXA_MESSAGE_INFER_TASK_RSP, 3, 0, 9));
        tasks[i]->onEventReceived(taskDone(3, 9, 0));
    }
    caller.join();
    if (!counted) {
        GTEST_SKIP() << "no system call count for a thread here";
    }
    // One futex wait per round, and a stray call or two; two per round with
    // the contended unlock.
    EXPECT_LT(calls, kRounds * 3 / 2);
}

TEST(VexaTaskTest, WaitEventTimesOutWithEtime) {
    CountedTask t;
    errno = 0;
    // With nothing delivered, both an immediate check and a 30 ms wait return nullptr and set
    // errno to ETIME.
    EXPECT_EQ(nullptr, t.task->waitEvent(0));
    EXPECT_EQ(ETIME, errno);
    errno = 0;
    EXPECT_EQ(nullptr, t.task->waitEvent(30));
    EXPECT_EQ(ETIME, errno);
}

TEST(VexaTaskTest, EventDeliveredBeforeTheWaitIsReturnedAtOnce) {
    CountedTask t;
    auto event = taskDone(3, 9, -126, 4);
    t.task->onEventReceived(event);
    EXPECT_EQ(event, t.task->waitEvent(0));
    // A stored event answers even an unlimited wait at once, and both waits get the same object.
    EXPECT_EQ(event, t.task->waitEvent(-1));
    // Delivery stores the event's status in the infer data and runs the callback once, however
    // many times it is waited for.
    EXPECT_EQ(-126, t.impl()->getRawStatusCode());
    EXPECT_EQ(1, t.calls.load());
}

// Waiters that arrive after a lost-connection notice do not wait for a
// result that can no longer come.
TEST(VexaTaskTest, LostConnectionNoticeAnswersLaterWaitersAtOnce) {
    CountedTask t;
    std::atomic<bool> woken{false};
    std::thread early([&] {
        // Blocks without a limit until the null notice below wakes it.
        EXPECT_EQ(nullptr, t.task->waitEvent(-1));
        woken = true;
    });
    // A null event is the lost-connection notice.
    t.task->onEventReceived(nullptr);
    early.join();
    EXPECT_TRUE(woken);
    errno = 0;
    // A waiter arriving after the notice returns at once with ENOTCONN instead of blocking.
    EXPECT_EQ(nullptr, t.task->waitEvent(-1));
    EXPECT_EQ(ENOTCONN, errno);
    EXPECT_EQ(-100, t.impl()->getRawStatusCode());
    EXPECT_EQ(-2, t.data->getInferStatusCode());
    EXPECT_EQ(1, t.calls.load());
}

TEST(VexaTaskTest, FirstNoticeWins) {
    struct Case {
        const char* label;
        std::shared_ptr<VexaTaskDoneEvent> first;
        std::shared_ptr<VexaTaskDoneEvent> second;
        int status;
    };
    auto result = taskDone(3, 9, 0);
    // Whichever delivery comes first sets the status, runs the callback and is what waitEvent
    // returns, even when it is the null notice (raw status -100); the second delivery changes none
    // of these.
    const Case cases[] = {
        {"result_then_lost", result, nullptr, 0},
        {"lost_then_result", nullptr, result, -100},
        {"result_twice", taskDone(3, 9, -126), result, -126},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CountedTask t;
        t.task->onEventReceived(c.first);
        t.task->onEventReceived(c.second);
        EXPECT_EQ(c.status, t.impl()->getRawStatusCode());
        EXPECT_EQ(1, t.calls.load());
        EXPECT_EQ(c.first, t.task->waitEvent(0));
    }
}

TEST(VexaTaskTest, ClaimIsGivenOnce) {
    CountedTask t;
    // The first claim is granted and the second refused.
    EXPECT_TRUE(t.task->claimDelivery());
    EXPECT_FALSE(t.task->claimDelivery());
}

TEST(VexaTaskTest, CanceledTaskStoresTheStatusButRunsNoCallback) {
    CountedTask t;
    // Canceled before delivery: the event's status is still stored and a waiter still gets the
    // event, but the callback is not run.
    t.task->cancelTask();
    t.task->onEventReceived(taskDone(3, 9, -131));
    EXPECT_EQ(0, t.calls.load());
    EXPECT_EQ(-131, t.impl()->getRawStatusCode());
    EXPECT_NE(nullptr, t.task->waitEvent(0));
}

// A task whose callback records the status it saw and then holds until
// released, so a test can act while it runs.
struct HeldTask {
    HeldTask()
        : data(std::make_shared<VexaInferData>()),
          task(std::make_shared<VexaTask>(requestMessage(VEXA_MESSAGE_INFER_TASK_REQ, 3))) {
        // Checks that the callback gets the task's own infer data and a null second argument,
        // records the status it sees, then holds the delivering thread until release is set.
        data->setCallback([this](std::shared_ptr<VexaInferData> given, void* second) {
            EXPECT_EQ(data, given);
            EXPECT_EQ(nullptr, second);
            statusSeen = VexaImplAccess::inferData(*given)->getRawStatusCode();
            inCallback = true;
            while (!release) {
                std::this_thread::yield();
            }
            callbackReturned = true;
        });
        task->setInferData(data);
    }

    std::shared_ptr<VexaInferData> data;
    std::shared_ptr<VexaTask> task;
    std::atomic<bool> inCallback{false};
    std::atomic<bool> release{false};
    std::atomic<bool> callbackReturned{false};
    // Starts at 1, a status no test delivers, so a recorded value shows what the callback read.
    std::atomic<int> statusSeen{1};
};

// The callback sees the stored status, and a waiter wakes only after it has
// returned.
TEST(VexaTaskTest, CallbackRunsAfterTheStatusAndBeforeTheWaiters) {
    HeldTask t;
    std::atomic<bool> waiterSawReturn{false};
    std::atomic<bool> waiterDone{false};
    std::thread waiter([&] {
        // Blocks without a limit; if it starts only after the delivery, the stored event answers
        // it at once.
        EXPECT_NE(nullptr, t.task->waitEvent(-1));
        waiterSawReturn = t.callbackReturned.load();
        waiterDone = true;
    });
    std::thread deliverer([&] { t.task->onEventReceived(taskDone(3, 9, -105)); });
    ASSERT_TRUE(vexa_test::eventually([&] { return t.inCallback.load(); }));
    // The status is stored before the callback runs, so the callback reads -105.
    EXPECT_EQ(-105, t.statusSeen.load());
    // While the callback is held, the waiter has not returned.
    EXPECT_FALSE(waiterDone.load());
    t.release = true;
    deliverer.join();
    waiter.join();
    EXPECT_TRUE(waiterSawReturn);
}

// A cancel that races with a delivery waits until the callback returned.
TEST(VexaTaskTest, CancelWaitsForARunningCallback) {
    HeldTask t;
    std::thread deliverer([&] { t.task->onEventReceived(taskDone(3, 9, 0)); });
    ASSERT_TRUE(vexa_test::eventually([&] { return t.inCallback.load(); }));
    std::atomic<bool> canceled{false};
    bool returnedFirst = false;
    std::thread canceler([&] {
        t.task->cancelTask();
        // Not atomic, but read only after canceler is joined.
        returnedFirst = t.callbackReturned.load();
        canceled = true;
    });
    // cancelTask must block while the callback is still running.
    EXPECT_FALSE(canceled.load());
    t.release = true;
    canceler.join();
    deliverer.join();
    EXPECT_TRUE(returnedFirst);
}

TEST(VexaTaskTest, ThrowingCallbackStillWakesTheWaiters) {
    auto data = std::make_shared<VexaInferData>();
    auto task = std::make_shared<VexaTask>(requestMessage(VEXA_MESSAGE_INFER_TASK_REQ, 3));
    task->setInferData(data);
    // The callback is set after the data is attached to the task here, the reverse of
    // CountedTask's order.
    data->setCallback([](std::shared_ptr<VexaInferData>, void*) { throw std::runtime_error("application"); });
    // onEventReceived is expected to keep the callback's exception from escaping and still store
    // the event for waiters.
    task->onEventReceived(taskDone(3, 9, 0));
    EXPECT_NE(nullptr, task->waitEvent(0));
}

TEST(VexaEventTest, TaskDoneFieldsComeFromTheMessage) {
    auto event = taskDone(11, 77, -126, 5);
    EXPECT_EQ(11u, event->getReqSeqNo());
    EXPECT_EQ(77u, event->getTaskId());
    EXPECT_EQ(-126, event->getTaskStatus());
    EXPECT_EQ(5u, event->getEventSeqNo());
    EXPECT_EQ(VEXA_MESSAGE_TASK_DONE_MSG, event->getMessageType());
    // The dump shows the event's own sequence number (5), not the request number 11, and the
    // type's number 10.
    EXPECT_EQ("Event: sn 5\n  - msgType  = VEXA_MESSAGE_TASK_DONE_MSG [10]\n", event->dump());

    // Without a task-done member every field but the envelope's is 0.
    auto* bare = new VexaMsgRspBase;
    bare->mutable_base()->set_msg_type(VEXA_MESSAGE_TASK_DONE_MSG);
    bare->set_req_seq_no(8);
    // The message has no task_done member; the event reads 0 for each of its fields and only the
    // envelope's request number is set.
    VexaTaskDoneEvent empty(bare);
    EXPECT_EQ(8u, empty.getReqSeqNo());
    EXPECT_EQ(0u, empty.getTaskId());
    EXPECT_EQ(0, empty.getTaskStatus());
    EXPECT_EQ(0u, empty.getEventSeqNo());
}

TEST(VexaEventTest, ResponseDumpPrintsTheCodeUnsigned) {
    // -1 stored as uint32_t is printed unsigned, as 4294967295.
    auto answer = response(VEXA_MESSAGE_REGISTER_RSP, 2, -1);
    EXPECT_EQ(
        "Response:\n  - msgType  = VEXA_MESSAGE_REGISTER_RSP [1]\n  - reqSeqNo = 2\n  - rspSeqNo = 102\n"
        "  - retCode  = 4294967295\n",
        answer->dump());
}

TEST(VexaEventDeathTest, EventWithoutMessageStopsTheProcess) {
    // The threadsafe style runs the test binary afresh in the child instead of only forking, which
    // copes with threads other tests started.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The reason goes to the log on standard output.
    EXPECT_DEATH(VexaEvent event(nullptr), "");
}

// With true the found entry is removed from the list and with false it stays; a second search for
// a removed number finds nothing. Task id 0 matches nothing even though the unanswered task still
// has id 0.
TEST(RequestListTest, LookupsFindTheFirstMatchAndNeverTaskIdZero) {
    RequestList sent;
    auto first = std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_REGISTER_REQ, 0));
    auto second = std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_QUERY_STATUS_REQ, 1));
    sent = {first, second};
    EXPECT_EQ(first, findRequestInListBySeqNo(0, sent, false));
    EXPECT_EQ(2u, sent.size());
    EXPECT_EQ(second, findRequestInListBySeqNo(1, sent, true));
    EXPECT_EQ(1u, sent.size());
    EXPECT_EQ(nullptr, findRequestInListBySeqNo(1, sent, true));

    CountedTask unanswered;
    CountedTask answered;
    answered.task->onResponseReceived(response(VEXA_MESSAGE_INFER_TASK_RSP, 3, 0, 4));
    TaskList waiting = {unanswered.task, answered.task};
    EXPECT_EQ(nullptr, findRequestInListByTaskId(0, waiting, true));
    EXPECT_EQ(2u, waiting.size());
    EXPECT_EQ(answered.task, findRequestInListByTaskId(4, waiting, true));
    EXPECT_EQ(TaskList{unanswered.task}, waiting);
}

}  // namespace
