// The one component that writes to clients: builds every response and
// task-done message and sends them, in order, per client.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "service/src/PrintInfoListener.h"
#include "service/src/ServiceRequest.h"
#include "utils/ThreadAnnotations.h"
#include "utils/ThreadPool.h"

namespace vexa {

class FpsCounter;
class InfoPrinter;
class VexaClient;
class VexaGraph;
class VexaTask;
class VexaStatus;
class VexaMsgRspBase;
struct ResponseKind;
struct ResponsePayload;

// One per service, built by the service assembly.
//
// Every enqueue call queues the build on the pool "ResDp" (1 worker, bound
// 30000) and returns at once; it blocks only while that queue is full. The
// result dispatcher owns `request` from the call on and frees it once the
// response is built, or at once when none is sent. A null `request` is an
// internal call: an error line, no response. No response is built when the
// request's need_response is clear. The answer goes to `request->connection`
// when it has no registered client to go to.
//
// Routing: a response for client id 0 is written by "ResDpSend" (1 worker,
// bound 500) on the request's connection, with one write that never waits: a
// peer whose socket does not take it whole is shut down. A response for a running client
// goes to that client's own sender, so one client's messages leave in the
// order they were handed over: "ResDp" writes it itself with one
// non-blocking write when nothing of that client is queued or being written,
// else (and for whatever part the socket did not take) the client's own send
// pool "ResDp<id>" (1 worker, bound 200) writes it. A response for a client
// id that is not running is not written (no pool is made for it), except an
// unregister response, which goes to the request's connection. What must
// follow a send (the task-done follow-up, the unregister notice, the
// create-task completion) runs whether or not the write succeeded or happened.
//
// A client that does not read costs the others nothing: a write that stalls
// past the connection's send time-out, or an answer that finds the client's
// send queue full, shuts the client's connection down (the listen thread then
// drops the client) and every later answer for it is dropped without a write.
// "ResDp" never waits on a client's send pool: a removed pool is drained and
// joined by the reaper pool "ResDpReap".
//
// A built answer keeps its request's admission ticket (ServiceRequest::
// admissionTicket) until it is written or dropped, so a client's requests
// count against its share of the queues until their answers have left.
//
// Ordering of a task's two messages: its task-done message never leaves before
// its create-task response; exactly one of the two paths sends it and hands the
// task to the task manager for destruction.
class ResultDispatcher : public PrintInfoListener {
public:
    // What the dispatcher asks of the rest of the service; the service
    // assembly fills every member. All are called on the dispatcher's pools.
    struct Collaborators {
        // Status parts report here; it prints the rate line when that is on.
        // Must outlive the dispatcher.
        InfoPrinter* printer = nullptr;
        // Client registry lookups: running client, its connection (-1 when
        // none), its record (null when none).
        std::function<bool(unsigned long clientId)> verifyClient;
        std::function<int(unsigned long clientId)> connectionOf;
        std::function<std::shared_ptr<VexaClient>(unsigned long clientId)> getClient;
        // Client registry notices: the unregister answer is done with; the
        // connection is to be closed (ClientManager::closeClient).
        std::function<void(unsigned long clientId)> unregisterAnswered;
        std::function<void(int connection)> closeConnection;
        // Task manager: a task-done message is done with (its trace ends);
        // the task goes to destruction. Neither may block.
        std::function<void(unsigned long taskId)> taskDoneSent;
        std::function<void(std::shared_ptr<VexaTask> task)> destroyTask;
    };

    // Reads the settings and starts the pools.
    explicit ResultDispatcher(Collaborators with);

    // The register answer for the new client `clientId` (0 when the register
    // failed: the id in the request is used).
    void enqueueSendRegisterResponse(unsigned long clientId, int code, RequestPtr request);
    // clientId 0 means the id in the request. After the response is queued the
    // client's send pool is handed to the reaper (it still writes what it
    // holds, this response included).
    void enqueueSendUnregisterResponse(unsigned long clientId, int code, RequestPtr request);
    // graph may be null (failure: graph id 0, no sizes). When the request
    // asks closeAfterAnswer, the connection is closed (ClientManager::
    // closeClient) once the answer is written or dropped.
    void enqueueSendCreateGraphResponse(std::shared_ptr<VexaGraph> graph, int code, RequestPtr request);
    void enqueueSendDestroyGraphResponse(int code, RequestPtr request);
    void enqueueSendQueryBufferSizeResponse(unsigned long outputSize, unsigned long auxSize, int code,
                                            RequestPtr request);
    // task may be null (no task created: task id 0).
    void enqueueSendCreateTaskResponse(std::shared_ptr<VexaTask> task, int code, RequestPtr request);
    void enqueueSendCancelTaskResponse(bool canceled, int code, RequestPtr request);
    // The task's end; the task is handed to TaskManager::enqueueDestroyTask in
    // every case but a null task. Never waits for room on ResDp.
    void enqueueSendTaskDoneResponse(std::shared_ptr<VexaTask> task, int code);
    void enqueueSendResetDeviceResponse(int code, RequestPtr request);
    void enqueueSendGroupDeviceResponse(int code, RequestPtr request);
    void enqueueSendUngroupDeviceResponse(int code, RequestPtr request);
    // Code 0; the parts of `status` that the request's query type selects.
    void enqueueSendQueryStatusResponse(std::shared_ptr<VexaStatus> status, RequestPtr request);

    // ResDp: writes the service rate into `status` and reports the part done.
    void enqueueQueryServiceFps(std::shared_ptr<VexaStatus> status);
    // ResDp: hands the client's send pool to the reaper.
    void enqueueRemoveDedicatedThreadPool(unsigned long clientId);
    // Marks the dispatcher stopping; sending goes on.
    void stopSendResponse();

    // Info printer's periodic thread: "ServiceFps=..." line.
    void onPrintInfo() override;

    // Waits at most timeoutMs until ResDp, ResDpSend, the reaper and every
    // client's send pool are idle. True when they are. For shutdown and tests.
    bool waitForIdle(long timeoutMs);

    ~ResultDispatcher() override;
    ResultDispatcher(const ResultDispatcher&) = delete;
    ResultDispatcher& operator=(const ResultDispatcher&) = delete;

private:
    class ClientSender;
    struct SenderState;
    using Response = std::shared_ptr<VexaMsgRspBase>;
    using TaskPtr = std::shared_ptr<VexaTask>;
    // What follows one message once its write is over (or dropped): a
    // create-task response releases its task's held task-done message; an
    // answer that asked for it closes its connection. Plain data, so that
    // handing it along costs no allocation; run by complete().
    struct Completion {
        TaskPtr createdTask;
        unsigned long clientId = 0;
        int socket = -1;
        bool closeConnection = false;  // close `socket`
        explicit operator bool() const { return createdTask != nullptr || closeConnection; }
    };
    // Runs on the client's send pool (`pool` is that sender's state), on
    // ResDp (`onResDp`) or on ResDpSend (neither).
    void complete(const Completion& completion, SenderState* pool, bool onResDp);

    // Queues `work` on ResDp; a stopped pool drops it (and what it holds)
    // after an error line.
    void post(ThreadPool::Task work);

    // Null when no response is to be sent; clientId 0 becomes the id in the
    // request.
    Response generateResponse(const ServiceRequest* request, unsigned long& clientId, int type, int code);
    bool checkInputParameters(const ServiceRequest& request, unsigned long clientId);

    // ResDp. Routes a built message to its writer (see the class comment).
    void sendResponse(unsigned long clientId, int socket, Response response, Completion completion);
    void sendToNoClient(unsigned long clientId, int socket, Response response, Completion completion);
    // Writes one message for a client (blocking, on its send pool) and runs
    // its follow-ups.
    void sendMessage(SenderState& state, unsigned long clientId, int socket, const Response& response);
    // ResDp, when nothing of the client is queued: one non-blocking write.
    // True when the message is done with (written, failed or dropped; its
    // follow-ups ran); false when the socket took only part of it: `rest`
    // holds the remaining bytes for `connection`.
    bool tryWriteNow(SenderState& state, unsigned long clientId, int socket, const Response& response,
                     std::string* rest, int* connection);
    // The client's send pool: writes the rest of a frame (blocking) and runs
    // the follow-ups.
    void sendRest(SenderState& state, unsigned long clientId, int connection, const std::string& rest,
                  const Response& response);
    // Nothing is written; the follow-ups of the message run.
    void dropMessage(unsigned long clientId, const Response& response, const char* why);
    void runFollowUps(unsigned long clientId, const VexaMsgRspBase& response);
    // The connection a client message goes to, or <= 0 when none.
    int targetConnection(unsigned long clientId, int socket, int type);
    // The write failed or could not be queued: no later answer of this client
    // waits on its connection.
    void markBroken(SenderState& state, int connection);

    static std::string generateMessageTag(const VexaMsgRspBase& response);
    // generateMessageTag when process lines are on, else empty.
    std::string messageTag(const VexaMsgRspBase& response) const;
    // ResDp. The client's sender, made for a running client; null when the
    // client is not running and has none. Valid on ResDp until the sender is
    // removed, which only ResDp does.
    ClientSender* getSender(unsigned long clientId);
    void removeDedicatedThreadPool(unsigned long clientId);
    void notifySendCreateTaskReponseDone(const TaskPtr& task, unsigned long clientId, int socket, SenderState* pool,
                                         bool onResDp);

    // Any call: queues sendAnswer on ResDp. `kind` indexes the table of
    // response kinds in the .cpp.
    void enqueueAnswer(int kind, int code, unsigned long clientId, RequestPtr request, ResponsePayload payload);
    // ResDp. Builds the answer of `kind` (clientId 0: the id in the request)
    // and routes it, or logs why none is sent.
    void sendAnswer(const ResponseKind& kind, int code, unsigned long clientId, RequestPtr request,
                    const ResponsePayload& payload);
    // ResDp, no answer is built: what must follow it runs all the same.
    void cancelAnswer(const ResponseKind& kind, unsigned long clientId, int socket, const ResponsePayload& payload,
                      Completion completion);
    void sendTaskDoneResponse(TaskPtr task, int code);
    void queryServiceFps(std::shared_ptr<VexaStatus> status);
    void printServiceFps();

    // Constant after construction.
    const Collaborators with_;
    bool debugProcess_ = false;

    std::atomic<bool> stopped_{false};
    std::atomic<unsigned long> eventSeq_{0};
    std::unique_ptr<FpsCounter> finishedTasks_;  // has its own lock

    // Senders are made and removed only on ResDp, in both maps: ResDp reads
    // its own copy without a lock; the lock lets waitForIdle and the
    // destructor list them from other threads.
    std::map<unsigned long, std::shared_ptr<ClientSender>> sendersOnResDp_;
    Mutex senderMutex_;
    std::map<unsigned long, std::shared_ptr<ClientSender>> senders_ GUARDED_BY(senderMutex_);

    // Declared in reverse order of destruction: ResDp first (it feeds the
    // others), then the reaper (it drains removed senders), then ResDpSend.
    std::unique_ptr<ThreadPool> sendPool_;  // "ResDpSend"
    std::unique_ptr<ThreadPool> reaper_;    // "ResDpReap"
    std::unique_ptr<ThreadPool> pool_;      // "ResDp"
};

}  // namespace vexa
