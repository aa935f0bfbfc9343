// The one component that writes to clients: builds every response and
// task-done message and sends them, in order, per client.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "service/src/PrintInfoListener.h"
#include "utils/ThreadAnnotations.h"

namespace vexa {

template <class T>
class Singleton;
class ThreadPool;
class FpsCounter;
class VexaGraph;
class VexaTask;
class VexaStatus;
class VexaMsgReqBase;
class VexaMsgRspBase;

// Process-wide, reached through Singleton<ResultDispatcher>::instance().
//
// Every enqueue call queues the build on the pool "ResDp" (1 worker, bound
// 30000) and returns at once. `userParam` is the received request
// (VexaMsgReqBase*); the result dispatcher owns it from the call on and frees
// it once the response is built, or at once when none is sent. A null
// `userParam` is an internal call: an error line, no response. No response is
// built when the request's need_response is clear.
//
// Routing: a response for client id 0 is written by "ResDpSend" (1 worker,
// bound 500) on the given connection `socket`. A response for a running
// client goes to that client's own send pool "ResDp<id>" (1 worker, bound
// 200), which writes it on the client's connection, so one client's messages
// leave in the order they were handed over. A response for a client id that
// is not running is not written (no pool is made for it), except an
// unregister response, which goes to `socket`. What must follow a send
// (the task-done follow-up, the unregister notice, the create-task completion)
// runs whether or not the write succeeded or happened.
//
// Ordering of a task's two messages: its task-done message never leaves before
// its create-task response; exactly one of the two paths sends it and hands the
// task to the task manager for destruction.
class ResultDispatcher : public PrintInfoListener {
public:
    // clientId 0 means the id in the request (the register failed: 0).
    void enqueueSendRegisterResponse(unsigned long clientId, int socket, int code, void* userParam);
    // clientId 0 means the id in the request. After the response is queued the
    // client's send pool is drained and removed.
    void enqueueSendUnregisterResponse(unsigned long clientId, int socket, int code, void* userParam);
    // graph may be null (failure: graph id 0, no sizes).
    void enqueueSendCreateGraphResponse(VexaGraph* graph, int code, int socket, void* userParam);
    void enqueueSendDestroyGraphResponse(int code, int socket, void* userParam);
    void enqueueSendQueryBufferSizeResponse(unsigned long outputSize, unsigned long auxSize, int code, int socket,
                                            void* userParam);
    // task may be null (no task created: task id 0).
    void enqueueSendCreateTaskResponse(VexaTask* task, int code, int socket, void* userParam);
    void enqueueSendCancelTaskResponse(bool canceled, int code, int socket, void* userParam);
    // The task's end; the task is handed to TaskManager::enqueueDestroyTask in
    // every case but a null task.
    void enqueueSendTaskDoneResponse(VexaTask* task, int code);
    void enqueueSendResetDeviceResponse(int code, int socket, void* userParam);
    void enqueueSendGroupDeviceResponse(int code, int socket, void* userParam);
    void enqueueSendUngroupDeviceResponse(int code, int socket, void* userParam);
    // Code 0; the parts of `status` that the request's query type selects.
    // The request is status->request when userParam is that; see VexaStatus.
    void enqueueSendQueryStatusResponse(std::shared_ptr<VexaStatus> status, int socket, void* userParam);

    // ResDp: writes the service rate into `status` and reports the part done.
    void enqueueQueryServiceFps(std::shared_ptr<VexaStatus> status);
    // ResDp: drains and removes the client's send pool.
    void enqueueRemoveDedicatedThreadPool(unsigned long clientId);
    // Marks the dispatcher stopping; sending goes on.
    void stopSendResponse();

    // Info printer's periodic thread: "ServiceFps=..." line.
    void onPrintInfo() override;

    // Waits at most timeoutMs until ResDp, ResDpSend and every client's send
    // pool are idle. True when they are. For shutdown and tests.
    bool waitForIdle(long timeoutMs);

    ~ResultDispatcher() override;
    ResultDispatcher(const ResultDispatcher&) = delete;
    ResultDispatcher& operator=(const ResultDispatcher&) = delete;

private:
    friend class Singleton<ResultDispatcher>;
    ResultDispatcher();

    using Request = std::shared_ptr<VexaMsgReqBase>;
    using Response = std::shared_ptr<VexaMsgRspBase>;
    using Completion = std::function<void()>;

    // Queues `work` on ResDp; a stopped pool drops it after an error line.
    void post(std::function<void()> work);

    // Empty pair when no response is to be sent; clientId 0 becomes the id in
    // the request.
    std::pair<Request, Response> generateResponse(void* userParam, unsigned long& clientId, int socket, int type,
                                                  int code);
    bool checkInputParameters(const VexaMsgReqBase& request, unsigned long clientId, int socket);
    void sendResponse(unsigned long clientId, int socket, Response response, Completion completion);
    // Runs on the client's send pool.
    void sendMessage(unsigned long clientId, int socket, const Response& response);
    static std::string generateMessageTag(const VexaMsgRspBase& response);
    // Null when the client is not running (no pool is made for it then).
    std::shared_ptr<ThreadPool> getDedicatedThreadPool(unsigned long clientId, bool create);
    void removeDedicatedThreadPool(unsigned long clientId);
    void notifySendCreateTaskReponseDone(VexaTask* task, unsigned long clientId, int socket);

    void sendRegisterResponse(unsigned long clientId, int socket, int code, void* userParam);
    void sendUnregisterResponse(unsigned long clientId, int socket, int code, void* userParam);
    void sendSimpleResponse(int type, const char* cancelText, int code, int socket, void* userParam);
    void sendCreateGraphResponse(VexaGraph* graph, int code, int socket, void* userParam);
    void sendQueryBufferSizeResponse(unsigned long outputSize, unsigned long auxSize, int code, int socket,
                                     void* userParam);
    void sendCreateTaskResponse(VexaTask* task, int code, int socket, void* userParam);
    void sendCancelTaskResponse(bool canceled, int code, int socket, void* userParam);
    void sendTaskDoneResponse(VexaTask* task, int code);
    void sendResetDeviceResponse(int code, int socket, void* userParam);
    void sendQueryStatusResponse(std::shared_ptr<VexaStatus> status, int socket, void* userParam);
    void queryServiceFps(std::shared_ptr<VexaStatus> status);
    void printServiceFps();

    // Constant after construction.
    bool debugProcess_ = false;

    std::atomic<bool> stopped_{false};
    std::atomic<unsigned long> eventSeq_{0};
    std::unique_ptr<FpsCounter> finishedTasks_;  // has its own lock

    Mutex poolMutex_;
    std::map<unsigned long, std::shared_ptr<ThreadPool>> dedicatedPools_ GUARDED_BY(poolMutex_);

    // Declared last: destroyed (drained) first.
    std::unique_ptr<ThreadPool> sendPool_;  // "ResDpSend"
    std::unique_ptr<ThreadPool> pool_;      // "ResDp"
};

}  // namespace vexa
