// The client connection against a small fake service on a Unix socket in a
// temporary directory: it reads request frames and answers the way the
// service does (responses, task-done messages, hang-ups, bad frames).
#include "api/src/Dispatcher2.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/src/ImplAccess.h"
#include "api/src/VexaInferDataImpl.h"
#include "tests/api/support/HeldReadyLock.h"
#include "tests/api/support/Messages.h"
#include "tests/common/TempDir.h"
#include "tests/common/TestWait.h"

namespace {

using vexa::Dispatcher2;
using vexa::ServiceEndpoint;
using vexa::VEXA_MESSAGE_CREATE_GRAPH_REQ;
using vexa::VEXA_MESSAGE_INFER_TASK_REQ;
using vexa::VEXA_MESSAGE_QUERY_STATUS_REQ;
using vexa::VEXA_MESSAGE_QUERY_STATUS_RSP;
using vexa::VEXA_MESSAGE_REGISTER_REQ;
using vexa::VEXA_MESSAGE_TASK_DONE_MSG;
using vexa::VEXA_MESSAGE_UNREGISTER_REQ;
using vexa::VexaImplAccess;
using vexa::VexaInferData;
using vexa::VexaMsgReqBase;
using vexa::VexaMsgRspBase;
using vexa::VexaMsgType;
using vexa::VexaRequest;
using vexa::VexaTask;
using vexa::VexaTaskDoneEvent;
using vexa_api_test::endpointWithReadyLock;
using vexa_api_test::HeldReadyLock;
using vexa_api_test::requestMessage;
using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool waitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
}

bool readExact(int fd, void* buffer, size_t size, int timeoutMs) {
    auto* out = static_cast<char*>(buffer);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (size > 0) {
        int left =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0 || !waitReadable(fd, left)) {
            return false;
        }
        ssize_t n = ::read(fd, out, size);
        if (n <= 0) {
            return false;
        }
        out += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int listenAt(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 8) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

// The service's side of one client connection.
class FakeService {
public:
    explicit FakeService(const std::string& path) : listenFd_(listenAt(path)), ready_(path + ".ready") {}
    ~FakeService() {
        closeClient();
        if (listenFd_ >= 0) {
            ::close(listenFd_);
        }
    }
    bool listening() const { return listenFd_ >= 0; }

    bool accept(int timeoutMs = 5000) {
        if (!waitReadable(listenFd_, timeoutMs)) {
            return false;
        }
        fd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        return fd_ >= 0;
    }

    // One request frame; the graph bytes that follow a create-graph request
    // go to *graph.
    bool read(VexaMsgReqBase* request, std::string* graph = nullptr, int timeoutMs = 5000) {
        int32_t length = 0;
        if (!readExact(fd_, &length, sizeof(length), timeoutMs) || length <= 0) {
            return false;
        }
        std::string bytes(static_cast<size_t>(length), '\0');
        if (!readExact(fd_, &bytes[0], bytes.size(), timeoutMs) || !request->ParseFromString(bytes)) {
            return false;
        }
        if (request->has_create_graph()) {
            std::string data(request->create_graph().graph_data_size(), '\0');
            if (!readExact(fd_, &data[0], data.size(), timeoutMs)) {
                return false;
            }
            if (graph != nullptr) {
                *graph = std::move(data);
            }
        }
        return true;
    }

    bool sendRaw(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    bool send(const VexaMsgRspBase& message) {
        std::string body = message.SerializeAsString();
        int32_t length = static_cast<int32_t>(body.size());
        return sendRaw(std::string(reinterpret_cast<const char*>(&length), sizeof(length)) + body);
    }
    // Answers `request` with its response type and `code`.
    bool answer(const VexaMsgReqBase& request, int code = 0) { return send(responseTo(request, code)); }
    bool answerInfer(const VexaMsgReqBase& request, unsigned long taskId, int code = 0) {
        VexaMsgRspBase message = responseTo(request, code);
        message.mutable_infer_task()->set_task_id(taskId);
        return send(message);
    }
    bool taskDone(unsigned long reqSeq, unsigned long taskId, int status) {
        VexaMsgRspBase message;
        message.mutable_base()->set_msg_type(VEXA_MESSAGE_TASK_DONE_MSG);
        message.set_req_seq_no(reqSeq);
        message.mutable_task_done()->set_evt_seq_no(eventSeq_++);
        message.mutable_task_done()->set_task_id(taskId);
        message.mutable_task_done()->set_task_status(status);
        return send(message);
    }

    // True when the client closed its end within `timeoutMs`, reading
    // whatever came before.
    bool clientClosed(int timeoutMs = 5000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        char buffer[4096];
        while (Clock::now() < deadline) {
            if (!waitReadable(fd_, 50)) {
                continue;
            }
            ssize_t n = ::read(fd_, buffer, sizeof(buffer));
            if (n <= 0) {
                return true;
            }
        }
        return false;
    }

    void closeClient() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    static VexaMsgRspBase responseTo(const VexaMsgReqBase& request, int code) {
        VexaMsgRspBase message;
        message.mutable_base()->set_msg_type(static_cast<VexaMsgType>(request.base().msg_type() + 1));
        message.set_req_seq_no(request.req_seq_no());
        message.set_ret_code(static_cast<uint32_t>(code));
        return message;
    }

private:
    int listenFd_ = -1;
    int fd_ = -1;
    unsigned long eventSeq_ = 0;
    HeldReadyLock ready_;
};

// A task whose callback counts its runs and records the status it saw and
// the thread it ran on.
struct TrackedTask {
    explicit TrackedTask(unsigned long seq)
        : data(std::make_shared<VexaInferData>()),
          task(std::make_shared<VexaTask>(requestMessage(VEXA_MESSAGE_INFER_TASK_REQ, seq))) {
        task->getReq()->mutable_infer_task()->set_graph_id(1);
        data->setCallback([this](std::shared_ptr<VexaInferData> given, void*) {
            char name[16] = {0};
            prctl(PR_GET_NAME, name, 0, 0, 0);
            threadName = name;
            statusSeen = VexaImplAccess::inferData(*given)->getRawStatusCode();
            ++calls;
        });
        task->setInferData(data);
    }
    int rawStatus() const { return VexaImplAccess::inferData(*data)->getRawStatusCode(); }

    std::shared_ptr<VexaInferData> data;
    std::shared_ptr<VexaTask> task;
    std::atomic<int> calls{0};
    std::atomic<int> statusSeen{1};
    std::string threadName;  // written by the callback, read after it ran
};

// Sends `task`, lets `service` read it and accept it with `taskId`, and
// waits for the answer.
void acceptTask(Dispatcher2& dispatcher, FakeService& service, const std::shared_ptr<VexaTask>& task,
                unsigned long taskId) {
    ASSERT_TRUE(dispatcher.sendRequest(task));
    VexaMsgReqBase request;
    ASSERT_TRUE(service.read(&request));
    ASSERT_TRUE(service.answerInfer(request, taskId));
    ASSERT_NE(nullptr, task->waitResponse());
}

// A fake service in a directory of its own and a dispatcher connecting to
// it, for a test that wants a new connection per case. The service has yet
// to accept.
struct FreshConnection {
    FreshConnection(std::string clientName, long maxCacheTaskNum)
        : service(dir.file("s.sock")),
          name(std::move(clientName)),
          dispatcher(name, maxCacheTaskNum, endpointWithReadyLock(dir.file("s.sock"))) {}

    vexa_test::TempDir dir;
    FakeService service;
    std::string name;
    Dispatcher2 dispatcher;
};

class Dispatcher2Test : public testing::Test {
protected:
    Dispatcher2Test() : service_(dir_.file("service.sock")) {
        endpoint_ = endpointWithReadyLock(dir_.file("service.sock"));
    }

    // A dispatcher connected to the fake service, which has accepted it.
    std::unique_ptr<Dispatcher2> connect(long maxCacheTaskNum = 50) {
        std::string name = "conn_test";
        auto dispatcher = std::make_unique<Dispatcher2>(name, maxCacheTaskNum, endpoint_);
        EXPECT_TRUE(service_.accept());
        return dispatcher;
    }

    // Sends `task`, lets the service read it and accept it with `taskId`, and
    // waits for the answer on the calling thread.
    void startTask(Dispatcher2& dispatcher, TrackedTask& t, unsigned long taskId) {
        ASSERT_NO_FATAL_FAILURE(acceptTask(dispatcher, service_, t.task, taskId));
        ASSERT_EQ(taskId, t.task->getTaskId());
        dispatcher.updateMaxReceivedTaskId(taskId);
    }

    // Sends `request`, lets the service read it and answer it with success,
    // and waits for the answer.
    void roundTrip(Dispatcher2& dispatcher, const std::shared_ptr<VexaRequest>& request) {
        ASSERT_TRUE(dispatcher.sendRequest(request));
        VexaMsgReqBase received;
        ASSERT_TRUE(service_.read(&received));
        ASSERT_TRUE(service_.answer(received));
        ASSERT_NE(nullptr, request->waitResponse());
    }

    vexa_test::TempDir dir_;
    FakeService service_;
    ServiceEndpoint endpoint_;
};

TEST_F(Dispatcher2Test, ResponseReachesItsRequestAndStrayOnesAreDropped) {
    auto dispatcher = connect();
    ASSERT_TRUE(dispatcher->isDispatcherAlive());
    auto request = std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_QUERY_STATUS_REQ, 7));
    ASSERT_TRUE(dispatcher->sendRequest(request));
    VexaMsgReqBase received;
    ASSERT_TRUE(service_.read(&received));
    EXPECT_EQ(7u, received.req_seq_no());
    EXPECT_EQ(VEXA_MESSAGE_QUERY_STATUS_REQ, received.base().msg_type());

    // A response to no request is dropped; the next one still arrives.
    VexaMsgRspBase stray = FakeService::responseTo(received, 0);
    stray.set_req_seq_no(99);
    ASSERT_TRUE(service_.send(stray));
    ASSERT_TRUE(service_.answer(received, -109));
    auto response = request->waitResponse();
    ASSERT_NE(nullptr, response);
    EXPECT_EQ(-109, response->getReturnCode());
    EXPECT_EQ(VEXA_MESSAGE_QUERY_STATUS_RSP, response->getMessageType());
    EXPECT_EQ(nullptr, dispatcher->getRequestBySeqNo(7));
    EXPECT_TRUE(dispatcher->isDispatcherAlive());
}

TEST_F(Dispatcher2Test, TimedOutRequestIsWithdrawnAndItsLateAnswerDropped) {
    auto dispatcher = connect();
    auto request = std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_QUERY_STATUS_REQ, 3));
    request->setTimeout(1);
    ASSERT_TRUE(dispatcher->sendRequest(request));
    VexaMsgReqBase received;
    ASSERT_TRUE(service_.read(&received));
    EXPECT_EQ(nullptr, request->waitResponse());
    EXPECT_NE(nullptr, dispatcher->getRequestBySeqNo(3));
    EXPECT_FALSE(dispatcher->withdrawRequest(request));  // it had been written
    EXPECT_EQ(nullptr, dispatcher->getRequestBySeqNo(3));

    ASSERT_TRUE(service_.answer(received));
    roundTrip(*dispatcher, std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_QUERY_STATUS_REQ, 4)));
    EXPECT_TRUE(dispatcher->isDispatcherAlive());
}

// A withdrawal never leaves the sender reading what the caller frees next:
// an unsent request is never written, and one being written is waited for.
TEST_F(Dispatcher2Test, WithdrawalWaitsForTheWriteInProgress) {
    auto dispatcher = connect();
    // Far more than the socket buffers hold: the write blocks until the
    // service reads.
    auto graph = std::make_unique<std::vector<char>>(16 << 20);
    for (size_t i = 0; i < graph->size(); ++i) {
        (*graph)[i] = static_cast<char>(i * 7 + 3);
    }
    auto big = std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_CREATE_GRAPH_REQ, 1));
    big->getReq()->mutable_create_graph()->set_graph_data_addr(reinterpret_cast<uint64_t>(graph->data()));
    big->getReq()->mutable_create_graph()->set_graph_data_size(graph->size());
    auto queued = std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_QUERY_STATUS_REQ, 2));
    auto last = std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_QUERY_STATUS_REQ, 3));
    ASSERT_TRUE(dispatcher->sendRequest(big));
    ASSERT_TRUE(dispatcher->sendRequest(queued));
    ASSERT_TRUE(vexa_test::eventually([&] { return dispatcher->getRequestBySeqNo(1) != nullptr; }));

    EXPECT_TRUE(dispatcher->withdrawRequest(queued));
    std::atomic<bool> withdrawn{false};
    std::thread withdrawer([&] {
        EXPECT_FALSE(dispatcher->withdrawRequest(big));
        withdrawn = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(withdrawn.load());

    VexaMsgReqBase received;
    std::string bytes;
    ASSERT_TRUE(service_.read(&received, &bytes, 20000));
    withdrawer.join();
    EXPECT_EQ(1u, received.req_seq_no());
    EXPECT_TRUE(bytes == std::string(graph->begin(), graph->end()));
    graph.reset();  // the caller's to free now

    ASSERT_TRUE(dispatcher->sendRequest(last));
    ASSERT_TRUE(service_.read(&received));
    EXPECT_EQ(3u, received.req_seq_no());  // the withdrawn one never went out
}

// A small request the application thread writes itself may block while the
// socket is full; one queued meanwhile goes out once that write ends.
TEST_F(Dispatcher2Test, RequestQueuedBehindTheCallersOwnWriteIsSent) {
    auto dispatcher = connect();
    auto big = std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_REGISTER_REQ, 1));
    // Far more than the socket buffers hold, yet no graph bytes: written
    // on the calling thread.
    big->getReq()->mutable_register_()->set_client_name(std::string(8 << 20, 'n'));
    auto queued = std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_QUERY_STATUS_REQ, 2));
    std::thread writer([&] { EXPECT_TRUE(dispatcher->sendRequest(big)); });
    ASSERT_TRUE(vexa_test::eventually([&] { return dispatcher->getRequestBySeqNo(1) != nullptr; }));
    ASSERT_TRUE(dispatcher->sendRequest(queued));

    VexaMsgReqBase received;
    ASSERT_TRUE(service_.read(&received, nullptr, 20000));
    writer.join();
    EXPECT_EQ(1u, received.req_seq_no());
    ASSERT_TRUE(service_.read(&received));
    EXPECT_EQ(2u, received.req_seq_no());
}

// Voluntary context switches of one thread of this process; -1 when unknown.
long voluntarySwitches(long tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0) {
            return std::stol(line.substr(key.size()));
        }
    }
    return -1;
}

// Requests the application thread writes itself leave the sender nothing to
// do, so it must not be woken for them.
TEST_F(Dispatcher2Test, SenderSleepsWhileTheCallerWritesItsOwnRequests) {
    auto dispatcher = connect();
    ASSERT_TRUE(vexa_test::eventually([&] { return dispatcher->senderThreadId() != 0; }));
    const long sender = dispatcher->senderThreadId();
    const long before = voluntarySwitches(sender);
    ASSERT_GE(before, 0);
    constexpr unsigned long kRequests = 300;
    for (unsigned long seq = 1; seq <= kRequests; ++seq) {
        auto request = std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_QUERY_STATUS_REQ, seq));
        ASSERT_TRUE(dispatcher->sendRequest(request));
        VexaMsgReqBase received;
        ASSERT_TRUE(service_.read(&received));
        ASSERT_EQ(seq, received.req_seq_no());
    }
    // Its first sleep after starting may fall in the window.
    EXPECT_LT(voluntarySwitches(sender) - before, static_cast<long>(kRequests / 10));
}

// The connection belongs to the process that made it: a forked child (and
// its own children) sees it inherited and sends nothing, the parent keeps it.
TEST_F(Dispatcher2Test, ForkedChildrenSeeTheConnectionInherited) {
    auto dispatcher = connect();
    ASSERT_FALSE(dispatcher->isInherited());
    pid_t child = fork();
    if (child == 0) {
        auto request = std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_QUERY_STATUS_REQ, 1));
        bool inert = dispatcher->isInherited() && !dispatcher->isDispatcherAlive() && !dispatcher->sendRequest(request);
        pid_t grandchild = fork();
        if (grandchild == 0) {
            _exit(dispatcher->isInherited() ? 0 : 1);
        }
        int status = -1;
        inert = inert && waitpid(grandchild, &status, 0) == grandchild && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        _exit(inert ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(dispatcher->isInherited());
    auto request = std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_QUERY_STATUS_REQ, 2));
    ASSERT_NO_FATAL_FAILURE(roundTrip(*dispatcher, request));
}

TEST_F(Dispatcher2Test, TaskDoneIsDeliveredOnceOnTheEventPool) {
    auto dispatcher = connect();
    TrackedTask t(5);
    startTask(*dispatcher, t, 12);
    EXPECT_EQ(1u, dispatcher->getWaitTaskDoneSize());
    EXPECT_TRUE(dispatcher->verifyTask(12));
    EXPECT_FALSE(dispatcher->verifyTask(13));

    ASSERT_TRUE(service_.taskDone(5, 12, -126));
    ASSERT_TRUE(service_.taskDone(5, 12, 0));  // a repeat changes nothing
    auto event = t.task->waitEvent(5000);
    ASSERT_NE(nullptr, event);
    EXPECT_EQ(-126, event->getTaskStatus());
    ASSERT_TRUE(vexa_test::eventually([&] { return dispatcher->getWaitTaskDoneSize() == 0; }));
    // The repeat has been handled once the next response comes through.
    ASSERT_NO_FATAL_FAILURE(
        roundTrip(*dispatcher, std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_QUERY_STATUS_REQ, 6))));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1, t.calls.load());
    EXPECT_EQ(-126, t.statusSeen.load());
    EXPECT_EQ(-126, t.rawStatus());
    EXPECT_EQ(0u, t.threadName.rfind("Dispatcher", 0)) << t.threadName;
}

// Without a callback a task is completed by the receiver itself, so it is
// not held up behind slow callbacks that occupy every pool worker.
TEST_F(Dispatcher2Test, TaskWithoutCallbackCompletesWhileCallbacksHoldThePool) {
    auto dispatcher = connect();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> blocked{0};
    std::vector<std::unique_ptr<TrackedTask>> slow;
    for (unsigned long i = 0; i < 3; ++i) {  // one per pool worker
        slow.push_back(std::make_unique<TrackedTask>(10 + i));
        slow.back()->data->setCallback([&blocked, released](std::shared_ptr<VexaInferData>, void*) {
            ++blocked;
            released.wait();
        });
        ASSERT_NO_FATAL_FAILURE(startTask(*dispatcher, *slow.back(), 20 + i));
    }
    auto plainData = std::make_shared<VexaInferData>();
    auto plain = std::make_shared<VexaTask>(requestMessage(VEXA_MESSAGE_INFER_TASK_REQ, 13));
    plain->getReq()->mutable_infer_task()->set_graph_id(1);
    plain->setInferData(plainData);
    ASSERT_NO_FATAL_FAILURE(acceptTask(*dispatcher, service_, plain, 23));

    for (unsigned long i = 0; i < 3; ++i) {
        ASSERT_TRUE(service_.taskDone(10 + i, 20 + i, 0));
    }
    ASSERT_TRUE(vexa_test::eventually([&] { return blocked.load() == 3; }));
    ASSERT_TRUE(service_.taskDone(13, 23, -126));
    auto event = plain->waitEvent(5000);
    ASSERT_NE(nullptr, event);
    EXPECT_EQ(-126, event->getTaskStatus());
    EXPECT_EQ(-126, VexaImplAccess::inferData(*plainData)->getRawStatusCode());
    EXPECT_EQ(3, blocked.load());
    release.set_value();
    EXPECT_TRUE(vexa_test::eventually([&] { return dispatcher->getWaitTaskDoneSize() == 0; }));
}

// Small requests may be written by the calling thread, but never ahead of
// graph bytes still being written, and each goes out once.
TEST_F(Dispatcher2Test, SmallRequestsKeepTheirOrderBehindGraphBytes) {
    auto dispatcher = connect();
    std::vector<char> graph(16 << 20, 'g');
    auto big = std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_CREATE_GRAPH_REQ, 1));
    big->getReq()->mutable_create_graph()->set_graph_data_addr(reinterpret_cast<uint64_t>(graph.data()));
    big->getReq()->mutable_create_graph()->set_graph_data_size(graph.size());
    ASSERT_TRUE(dispatcher->sendRequest(big));
    constexpr unsigned long kThreads = 4;
    constexpr unsigned long kEach = 25;
    std::vector<std::shared_ptr<VexaRequest>> keep;  // alive until written
    std::mutex keepMutex;
    std::vector<std::thread> senders;
    for (unsigned long t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (unsigned long i = 0; i < kEach; ++i) {
                auto request =
                    std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_QUERY_STATUS_REQ, 100 * (t + 1) + i));
                {
                    std::lock_guard<std::mutex> lock(keepMutex);
                    keep.push_back(request);
                }
                EXPECT_TRUE(dispatcher->sendRequest(request));
            }
        });
    }
    VexaMsgReqBase received;
    ASSERT_TRUE(service_.read(&received, nullptr, 20000));
    EXPECT_EQ(1u, received.req_seq_no());
    std::vector<unsigned long> next(kThreads, 0);
    for (unsigned long n = 0; n < kThreads * kEach; ++n) {
        ASSERT_TRUE(service_.read(&received));
        const unsigned long seq = received.req_seq_no();
        const unsigned long t = seq / 100 - 1;
        ASSERT_LT(t, kThreads) << seq;
        EXPECT_EQ(next[t], seq % 100) << "thread " << t << " out of order";
        next[t] = seq % 100 + 1;
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    EXPECT_EQ(std::vector<unsigned long>(kThreads, kEach), next);
}

TEST_F(Dispatcher2Test, CanceledTaskRunsNoCallback) {
    auto dispatcher = connect();
    TrackedTask t(5);
    startTask(*dispatcher, t, 3);
    auto fetched = dispatcher->fetchRequestByTaskId(3);
    ASSERT_EQ(t.task, fetched);
    fetched->cancelTask();
    ASSERT_TRUE(service_.taskDone(5, 3, 0));
    // Its event finds no task; a later task still completes normally.
    TrackedTask other(6);
    startTask(*dispatcher, other, 4);
    ASSERT_TRUE(service_.taskDone(6, 4, 0));
    ASSERT_NE(nullptr, other.task->waitEvent(5000));
    EXPECT_EQ(1, other.calls.load());
    EXPECT_EQ(0, t.calls.load());
}

// A canceled task still ends at the service, whose task-done message then
// comes: expected, it is dropped without an error line, once. One for a task
// never known keeps its line.
TEST_F(Dispatcher2Test, OnlyATaskDoneOfNoKnownTaskIsAnError) {
    auto dispatcher = connect();
    TrackedTask t(5);
    startTask(*dispatcher, t, 3);
    std::shared_ptr<VexaTask> canceled = dispatcher->cancelRequestByTaskId(3);
    ASSERT_EQ(t.task, canceled);
    canceled->cancelTask();
    const char* const kUnknown = "Error: Failed to get RequestByTaskId";
    struct Case {
        const char* label;
        unsigned long taskId;
        bool errorLine;
    };
    // The second message for task 3 is no longer expected.
    for (const Case c :
         {Case{"canceled task", 3, false}, Case{"canceled task again", 3, true}, Case{"task never known", 99, true}}) {
        SCOPED_TRACE(c.label);
        auto message = std::make_unique<VexaMsgRspBase>();
        message->mutable_base()->set_msg_type(VEXA_MESSAGE_TASK_DONE_MSG);
        message->set_req_seq_no(5);
        message->mutable_task_done()->set_task_id(c.taskId);
        auto event = std::make_shared<VexaTaskDoneEvent>(message.release());
        testing::internal::CaptureStdout();
        event->handleEvent(dispatcher.get(), event);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.errorLine, log.find(kUnknown) != std::string::npos) << log;
    }
    EXPECT_EQ(0, t.calls.load());
}

// A refused task is taken out as itself: another task still waiting for its
// id (also 0 until answered) stays.
TEST_F(Dispatcher2Test, RefusedTaskRemovesItselfNotTaskIdZero) {
    auto dispatcher = connect();
    TrackedTask refused(1);
    TrackedTask pending(2);
    ASSERT_TRUE(dispatcher->sendRequest(refused.task));
    ASSERT_TRUE(dispatcher->sendRequest(pending.task));
    VexaMsgReqBase first;
    VexaMsgReqBase second;
    ASSERT_TRUE(service_.read(&first));
    ASSERT_TRUE(service_.read(&second));
    ASSERT_TRUE(service_.answerInfer(first, 0, -122));
    ASSERT_NE(nullptr, refused.task->waitResponse());
    EXPECT_EQ(2u, dispatcher->getWaitTaskDoneSize());
    dispatcher->removeRequestByTaskId(0);
    EXPECT_EQ(nullptr, dispatcher->fetchRequestByTaskId(0));
    EXPECT_EQ(2u, dispatcher->getWaitTaskDoneSize());
    dispatcher->withdrawRequest(refused.task);
    EXPECT_EQ(1u, dispatcher->getWaitTaskDoneSize());

    ASSERT_TRUE(service_.answerInfer(second, 8));
    ASSERT_NE(nullptr, pending.task->waitResponse());
    ASSERT_TRUE(service_.taskDone(2, 8, 0));
    EXPECT_NE(nullptr, pending.task->waitEvent(5000));
    EXPECT_EQ(1, pending.calls.load());
}

// However the connection ends, every waiter wakes within a second: requests
// waiting for their answer get an empty one, answered tasks the
// lost-connection status through their callback on the event pool.
TEST_F(Dispatcher2Test, LostConnectionWakesEveryWaiter) {
    enum class Cause { HangUp, BadFrame, FailedWrite };
    struct Case {
        const char* label;
        Cause cause;
    };
    const Case cases[] = {
        {"service_hangs_up", Cause::HangUp},
        {"bad_frame", Cause::BadFrame},
        {"request_cannot_be_written", Cause::FailedWrite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FreshConnection connection("lost", 50);
        FakeService& service = connection.service;
        Dispatcher2& dispatcher = connection.dispatcher;
        ASSERT_TRUE(service.accept());

        TrackedTask answered(1);
        TrackedTask unanswered(2);
        auto request = std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_QUERY_STATUS_REQ, 3));
        ASSERT_NO_FATAL_FAILURE(acceptTask(dispatcher, service, answered.task, 21));
        ASSERT_TRUE(dispatcher.sendRequest(unanswered.task));
        ASSERT_TRUE(dispatcher.sendRequest(request));
        VexaMsgReqBase received;
        ASSERT_TRUE(service.read(&received));
        ASSERT_TRUE(service.read(&received));

        auto responseWaiter = std::async(std::launch::async, [&] { return request->waitResponse(); });
        auto taskWaiter = std::async(std::launch::async, [&] { return unanswered.task->waitResponse(); });
        auto eventWaiter = std::async(std::launch::async, [&] { return answered.task->waitEvent(-1); });
        auto start = Clock::now();
        switch (c.cause) {
            case Cause::HangUp:
                service.closeClient();
                break;
            case Cause::BadFrame:
                ASSERT_TRUE(service.sendRaw(std::string("\xff\xff\xff\xff", 4)));
                break;
            case Cause::FailedWrite: {
                // Graph bytes missing: the frame cannot be written.
                auto broken = std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_CREATE_GRAPH_REQ, 4));
                broken->getReq()->mutable_create_graph()->set_graph_data_size(0);
                ASSERT_TRUE(dispatcher.sendRequest(broken));
                break;
            }
        }
        EXPECT_EQ(nullptr, responseWaiter.get());
        EXPECT_EQ(nullptr, taskWaiter.get());
        EXPECT_EQ(nullptr, eventWaiter.get());
        // Not woken, they would wait out their 120 s.
        EXPECT_LT(msSince(start), 10000);
        EXPECT_FALSE(dispatcher.isDispatcherAlive());
        EXPECT_EQ(0u, dispatcher.getWaitTaskDoneSize());

        EXPECT_EQ(1, answered.calls.load());
        EXPECT_EQ(-100, answered.statusSeen.load());
        EXPECT_EQ(-2, answered.data->getInferStatusCode());
        EXPECT_EQ(0u, answered.threadName.rfind("Dispatcher", 0)) << answered.threadName;
        EXPECT_EQ(0, unanswered.calls.load());
        // Late waiters return at once; new requests are refused.
        EXPECT_EQ(nullptr, answered.task->waitEvent(-1));
        EXPECT_FALSE(
            dispatcher.sendRequest(std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_QUERY_STATUS_REQ, 9))));
    }
}

// A request still waiting to be written when the connection dies is answered
// at once too, not left to its time-out.
TEST_F(Dispatcher2Test, QueuedRequestWakesWhenTheConnectionDies) {
    auto dispatcher = connect();
    std::vector<char> graph(16 << 20, 'g');
    auto big = std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_CREATE_GRAPH_REQ, 1));
    big->getReq()->mutable_create_graph()->set_graph_data_addr(reinterpret_cast<uint64_t>(graph.data()));
    big->getReq()->mutable_create_graph()->set_graph_data_size(graph.size());
    auto queued = std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_QUERY_STATUS_REQ, 2));
    ASSERT_TRUE(dispatcher->sendRequest(big));
    ASSERT_TRUE(vexa_test::eventually([&] { return dispatcher->getRequestBySeqNo(1) != nullptr; }));
    queued->setTimeout(60);
    ASSERT_TRUE(dispatcher->sendRequest(queued));

    auto waiter = std::async(std::launch::async, [&] { return queued->waitResponse(); });
    auto start = Clock::now();
    service_.closeClient();
    EXPECT_EQ(nullptr, waiter.get());
    EXPECT_EQ(nullptr, big->waitResponse());
    // Not woken, the queued request would wait out its 60 s.
    EXPECT_LT(msSince(start), 10000);
    EXPECT_FALSE(dispatcher->isDispatcherAlive());
    dispatcher->withdrawRequest(big);  // the caller may free the graph now
}

// A result that arrived before the hang-up is delivered as it is, never
// overridden by the lost-connection notice, even while slow callbacks keep
// the event pool behind the receiver.
TEST_F(Dispatcher2Test, ResultReadBeforeAHangUpWins) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        FreshConnection connection("race", 50);
        FakeService& service = connection.service;
        Dispatcher2& dispatcher = connection.dispatcher;
        ASSERT_TRUE(service.accept());
        std::atomic<int> calls{0};
        std::vector<std::unique_ptr<TrackedTask>> tasks;
        for (unsigned long i = 0; i < 6; ++i) {
            tasks.push_back(std::make_unique<TrackedTask>(i));
            tasks.back()->data->setCallback([&calls](std::shared_ptr<VexaInferData>, void*) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ++calls;
            });
            ASSERT_NO_FATAL_FAILURE(acceptTask(dispatcher, service, tasks.back()->task, i + 1));
        }
        for (unsigned long i = 0; i < tasks.size(); ++i) {
            ASSERT_TRUE(service.taskDone(i, i + 1, -130));
        }
        service.closeClient();
        for (auto& t : tasks) {
            ASSERT_NE(nullptr, t->task->waitEvent(5000));
            EXPECT_EQ(-130, t->rawStatus());
        }
        EXPECT_EQ(static_cast<int>(tasks.size()), calls.load());
        EXPECT_TRUE(vexa_test::eventually([&] { return !dispatcher.isDispatcherAlive(); }));
    }
}

// Destruction ends what is outstanding: waiters wake, and each answered task
// reports the lost connection through its callback, once, on the event pool,
// before the destructor returns.
TEST_F(Dispatcher2Test, DestructionEndsOutstandingTasksWithTheirCallback) {
    auto dispatcher = connect();
    TrackedTask answered(1);
    startTask(*dispatcher, answered, 2);
    auto request = std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_QUERY_STATUS_REQ, 2));
    ASSERT_TRUE(dispatcher->sendRequest(request));
    VexaMsgReqBase received;
    ASSERT_TRUE(service_.read(&received));

    auto eventWaiter = std::async(std::launch::async, [&] { return answered.task->waitEvent(-1); });
    auto responseWaiter = std::async(std::launch::async, [&] { return request->waitResponse(); });
    dispatcher.reset();
    EXPECT_EQ(nullptr, eventWaiter.get());
    EXPECT_EQ(nullptr, responseWaiter.get());
    EXPECT_EQ(-100, answered.rawStatus());
    EXPECT_EQ(1, answered.calls.load());
    EXPECT_EQ(-100, answered.statusSeen.load());
    EXPECT_EQ(0u, answered.threadName.rfind("Dispatcher", 0)) << answered.threadName;
    EXPECT_EQ(nullptr, answered.task->waitEvent(-1));
    EXPECT_TRUE(service_.clientClosed());
}

// A live connection closes at once: the receiver is woken rather than left
// to notice at its poll time-out, which would cap clients at a few per second.
TEST(Dispatcher2CloseTest, ClosingLiveConnectionsDoesNotWaitForThePoll) {
    constexpr int kConnections = 20;
    vexa_test::TempDir dir;
    FakeService service(dir.file("s.sock"));
    ASSERT_TRUE(service.listening());
    std::string name = "close_test";
    std::vector<long long> closeMs;
    for (int i = 0; i < kConnections; ++i) {
        auto dispatcher = std::make_unique<Dispatcher2>(name, 50, endpointWithReadyLock(dir.file("s.sock")));
        ASSERT_TRUE(service.accept());
        ASSERT_TRUE(dispatcher->isDispatcherAlive());
        auto start = Clock::now();
        dispatcher.reset();
        closeMs.push_back(msSince(start));
        service.closeClient();
    }
    // A close that waits for the poll takes a whole poll interval (100 ms),
    // every time; on a loaded machine a close that does not wait is slow
    // only now and then. So the middle close is judged, not the sum.
    std::vector<long long> sorted = closeMs;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_LT(sorted[sorted.size() / 2], 50) << ::testing::PrintToString(closeMs);
}

TEST_F(Dispatcher2Test, DestroyingADeadDispatcherDoesNotBlock) {
    auto dispatcher = connect();
    service_.closeClient();
    ASSERT_TRUE(vexa_test::eventually([&] { return !dispatcher->isDispatcherAlive(); }));
    auto start = Clock::now();
    dispatcher.reset();
    EXPECT_LT(msSince(start), 5000);
}

// The event pool keeps room for at least five waiting task-done messages
// whatever the task limit says; with all three workers held in callbacks the
// receiver still reads on and answers arrive.
TEST_F(Dispatcher2Test, EventPoolBoundIsAtLeastFive) {
    const long limits[] = {0, -5, -7};
    for (long limit : limits) {
        SCOPED_TRACE(limit);
        FreshConnection connection("bound", limit);
        FakeService& service = connection.service;
        Dispatcher2& dispatcher = connection.dispatcher;
        ASSERT_TRUE(service.accept());

        std::atomic<bool> release{false};
        std::atomic<int> calls{0};
        std::vector<std::shared_ptr<VexaTask>> tasks;
        const unsigned long kTasks = 8;  // three held by the workers, five queued
        for (unsigned long i = 0; i < kTasks; ++i) {
            auto data = std::make_shared<VexaInferData>();
            data->setCallback([&](std::shared_ptr<VexaInferData>, void*) {
                while (!release) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                ++calls;
            });
            auto task = std::make_shared<VexaTask>(requestMessage(VEXA_MESSAGE_INFER_TASK_REQ, i));
            task->setInferData(data);
            tasks.push_back(task);
            ASSERT_NO_FATAL_FAILURE(acceptTask(dispatcher, service, task, i + 1));
        }
        auto probe = std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_QUERY_STATUS_REQ, 100));
        ASSERT_TRUE(dispatcher.sendRequest(probe));
        VexaMsgReqBase received;
        ASSERT_TRUE(service.read(&received));
        for (unsigned long i = 0; i < kTasks; ++i) {
            ASSERT_TRUE(service.taskDone(i, i + 1, 0));
        }
        ASSERT_TRUE(service.answer(received));
        probe->setTimeout(10);
        EXPECT_NE(nullptr, probe->waitResponse());
        EXPECT_EQ(0, calls.load());
        release = true;
        for (auto& task : tasks) {
            EXPECT_NE(nullptr, task->waitEvent(10000));
        }
        EXPECT_EQ(static_cast<int>(kTasks), calls.load());
    }
}

TEST_F(Dispatcher2Test, UnregisterResponseClosesTheConnection) {
    auto dispatcher = connect();
    roundTrip(*dispatcher, std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_UNREGISTER_REQ, 1)));
    EXPECT_TRUE(service_.clientClosed());
}

TEST_F(Dispatcher2Test, LargestTaskIdOnlyGrows) {
    auto dispatcher = connect();
    EXPECT_TRUE(dispatcher->verifyTask(0));
    EXPECT_FALSE(dispatcher->verifyTask(1));
    dispatcher->updateMaxReceivedTaskId(9);
    dispatcher->updateMaxReceivedTaskId(4);
    EXPECT_TRUE(dispatcher->verifyTask(9));
    EXPECT_FALSE(dispatcher->verifyTask(10));
}

// Without a service: three attempts a second apart, then the first request
// fails with an empty response and the dispatcher is dead.
TEST(Dispatcher2NoServiceTest, FirstRequestFailsAndTheDispatcherDies) {
    vexa_test::TempDir dir;
    ServiceEndpoint endpoint{dir.file("none.sock"), dir.file("alive")};
    std::string name = "alone";
    auto start = Clock::now();
    Dispatcher2 dispatcher(name, 50, endpoint);
    EXPECT_GE(msSince(start), 2500);
    EXPECT_TRUE(dispatcher.isDispatcherAlive());
    auto request = std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_REGISTER_REQ, 0));
    ASSERT_TRUE(dispatcher.sendRequest(request));
    EXPECT_EQ(nullptr, request->waitResponse());
    EXPECT_FALSE(dispatcher.isDispatcherAlive());
}

// Nothing is sent to a socket reached through a link, nor to a peer of a
// foreign user: the dispatcher is dead from the start.
TEST(Dispatcher2PeerTest, LinkedSocketIsRefusedBeforeAnythingIsSent) {
    vexa_test::TempDir dir;
    FakeService service(dir.file("real.sock"));
    ASSERT_TRUE(service.listening());
    ASSERT_EQ(0, symlink(dir.file("real.sock").c_str(), dir.file("link.sock").c_str()));
    ServiceEndpoint endpoint{dir.file("link.sock"), dir.file("alive")};
    endpoint.readyLockPath = dir.file("real.sock.ready");
    std::string name = "linked";
    {
        Dispatcher2 dispatcher(name, 50, endpoint);
        EXPECT_FALSE(dispatcher.isDispatcherAlive());
        EXPECT_FALSE(
            dispatcher.sendRequest(std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_REGISTER_REQ, 0))));
        ASSERT_TRUE(service.accept());
    }
    EXPECT_TRUE(service.clientClosed());
}

// Owning the alive lock file grants nothing: anyone may create it while no
// service runs. Only the configured service user is trusted besides root and
// this user.
TEST(Dispatcher2PeerTest, ForeignPeerIsRefusedUnlessItIsTheServiceUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer as another user";
    }
    const uid_t kForeign = 65534;
    struct Case {
        const char* label;
        const char* serviceUser;
        bool trusted;
    };
    const Case cases[] = {{"owner_of_the_alive_lock", "", false}, {"service_user", "nobody", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        vexa_test::TempDir dir;
        // Sticky, as /var/tmp: the peer may bind in it, and nobody may swap
        // another's socket there (a client refuses a directory where anyone
        // could).
        chmod(dir.path().c_str(), 01777);
        std::string lock = dir.write("alive.mutex", "");
        ASSERT_EQ(0, chown(lock.c_str(), kForeign, 0));
        std::string path = dir.file("s.sock");
        int ready[2];
        int report[2];
        ASSERT_EQ(0, pipe(ready));
        ASSERT_EQ(0, pipe(report));
        pid_t child = fork();
        if (child == 0) {
            // The peer: reports the size of the first read from its one
            // client (0 when the client closed without sending).
            // It holds the ready lock, as the service does.
            HeldReadyLock readyLock(path + ".ready");
            if (!readyLock.held())
                _exit(1);
            if (setgid(kForeign) != 0 || setuid(kForeign) != 0)
                _exit(1);
            int listener = listenAt(path);
            char byte = 1;
            if (listener < 0 || write(ready[1], &byte, 1) != 1)
                _exit(1);
            int fd = accept(listener, nullptr, nullptr);
            char buffer[256];
            long total = read(fd, buffer, sizeof(buffer));
            if (write(report[1], &total, sizeof(total)) != sizeof(total))
                _exit(1);
            _exit(0);
        }
        close(ready[1]);
        close(report[1]);
        char byte = 0;
        ASSERT_EQ(1, read(ready[0], &byte, 1));
        {
            ServiceEndpoint endpoint = endpointWithReadyLock(path, c.serviceUser);
            std::string name = "peer";
            Dispatcher2 dispatcher(name, 50, endpoint);
            EXPECT_EQ(c.trusted, dispatcher.isDispatcherAlive());
            EXPECT_EQ(c.trusted, dispatcher.sendRequest(
                                     std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_REGISTER_REQ, 0))));
            // A refused peer sees its connection end without a byte.
            long total = -1;
            EXPECT_EQ(static_cast<ssize_t>(sizeof(total)), read(report[0], &total, sizeof(total)));
            EXPECT_EQ(c.trusted, total > 0) << total;
        }
        close(ready[0]);
        close(report[0]);
        int status = 0;
        waitpid(child, &status, 0);
    }
}

// Only the listener holding the service's ready lock is talked to: a
// listener of another process (one a member put at the socket path for a
// moment, the ready lock held by the service elsewhere) gets no byte, and
// the dispatcher gives up on it after its confirm wait.
TEST(Dispatcher2PeerTest, OnlyTheHolderOfTheReadyLockIsTalkedTo) {
    struct Case {
        const char* label;
        bool heldByListener;
        bool talkedTo;
    };
    const Case cases[] = {
        {"the listener holds it", true, true},
        {"another process holds it", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        vexa_test::TempDir dir;
        const std::string path = dir.file("s.sock");
        int sent[2];
        ASSERT_EQ(0, pipe(sent));
        // The listener: after each client that sent something, reports how
        // many bytes its clients sent in all.
        pid_t listener = fork();
        if (listener == 0) {
            close(sent[0]);
            // Held until the listener ends.
            std::optional<HeldReadyLock> readyLock;
            if (c.heldByListener) {
                readyLock.emplace(path + ".ready");
                if (!readyLock->held())
                    _exit(1);
            }
            int fd = listenAt(path);
            long total = 0;
            for (int client; fd >= 0 && (client = accept(fd, nullptr, nullptr)) >= 0; close(client)) {
                char buffer[256];
                ssize_t got = read(client, buffer, sizeof(buffer));
                total += got > 0 ? got : 0;
                if (got > 0 && write(sent[1], &total, sizeof(total)) != sizeof(total))
                    _exit(1);
            }
            _exit(0);
        }
        close(sent[1]);
        ASSERT_TRUE(vexa_test::eventually([&] { return access(path.c_str(), F_OK) == 0; }, 5000));
        // The ready lock held elsewhere: by this process.
        std::unique_ptr<HeldReadyLock> elsewhere;
        if (!c.heldByListener) {
            elsewhere = std::make_unique<HeldReadyLock>(path + ".ready");
            ASSERT_TRUE(elsewhere->held());
        }
        long total = 0;
        std::string name = "picky";
        {
            Dispatcher2 dispatcher(name, 50, endpointWithReadyLock(path));
            EXPECT_EQ(c.talkedTo, dispatcher.isDispatcherAlive());
            auto request = std::make_shared<VexaRequest>(requestMessage(VEXA_MESSAGE_REGISTER_REQ, 0));
            EXPECT_EQ(c.talkedTo, dispatcher.sendRequest(request));
            if (c.talkedTo) {
                while (total == 0 && read(sent[0], &total, sizeof(total)) == sizeof(total)) {
                }
            }
        }
        kill(listener, SIGKILL);
        int status = 0;
        waitpid(listener, &status, 0);
        for (long next; read(sent[0], &next, sizeof(next)) == sizeof(next);)
            total = next;
        EXPECT_EQ(c.talkedTo, total > 0) << total;
        close(sent[0]);
    }
}

}  // namespace
