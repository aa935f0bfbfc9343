// Requests to the service, and the inference task: the objects an
// application thread waits on while Dispatcher2's threads deliver to them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/src/VexaEvent.h"
#include "api/src/VexaResponse.h"
#include "protocol/vexa_message.pb.h"
#include "utils/ChangeNotice.h"
#include "utils/Semaphore.h"
#include "utils/ThreadAnnotations.h"
#include "utils/VexaBuffer.h"
#include "vexa/VexaInferData.h"

namespace vexa {

// One request message and the wait for its response.
//
// Ownership: always held through std::shared_ptr. The creator (the client's
// operation, on an application thread) holds one while it waits; Dispatcher2
// holds one in each list the request is in. The request owns its message and
// the buffers kept with keepBuffer, all released with the last pointer.
//
// Threads: the application thread calls waitResponse; Dispatcher2's receiver
// thread calls onResponseReceived (or, after a lost connection, the thread
// that found it dead, with an empty response).
class VexaRequest {
public:
    // Takes ownership of `message` (not null). Need-response flag and
    // sequence number are copied from it; need-event false; time-out 120 s.
    explicit VexaRequest(VexaMsgReqBase* message);
    // A fresh message of `type` with this sequence number and need-response
    // flag, for the caller to fill in.
    VexaRequest(VexaMsgType type, unsigned long seq, bool needResponse);
    virtual ~VexaRequest();

    VexaRequest(const VexaRequest&) = delete;
    VexaRequest& operator=(const VexaRequest&) = delete;

    bool needResponse() const { return needResponse_; }
    // True for inference tasks: Dispatcher2 puts them in its wait-task-done
    // list before writing them.
    bool needEvent() const { return needEvent_; }
    VexaMsgType getMessageType() const;
    const char* getMessageTypeStr() const;
    unsigned long getReqSeqNo() const { return reqSeqNo_; }
    // The message. The caller that created the request fills it before
    // sendRequest; afterwards only the sender thread reads it.
    VexaMsgReqBase* getReq() const { return message_.get(); }
    // Seconds waitResponse waits. Set before sendRequest.
    void setTimeout(int seconds) { timeoutSeconds_ = seconds; }

    // Keeps a buffer whose descriptor travels with this request alive (open)
    // until the request is destroyed. Before sendRequest.
    void keepBuffer(std::shared_ptr<const VexaBuffer> buffer);

    // Take and release the send lock. Dispatcher2's sender thread holds it
    // while it writes the request, so taking it waits for a write in
    // progress to end (Dispatcher2::withdrawRequest).
    virtual void waitToSend() ACQUIRE(sendMutex_);
    virtual void reqIsSent() RELEASE(sendMutex_);

    // Waits up to the time-out for onResponseReceived. The response, or empty
    // on time-out ("Error: Wait for response for [Request %s (%ld)]
    // timeout.") or when woken with an empty response (lost connection). A
    // response delivered before the call is not lost. Application thread.
    virtual std::shared_ptr<VexaResponse> waitResponse() EXCLUDES(responseMutex_);
    // Stores `response` (possibly empty) and wakes the waiter. An empty
    // response never replaces one already stored. Never blocks on anything
    // but the request's own short locks.
    virtual void onResponseReceived(std::shared_ptr<VexaResponse> response) EXCLUDES(responseMutex_);

    // Set by Dispatcher2, before it wakes the waiter with an empty response,
    // when the request was refused with nothing written because one of its
    // descriptors is not open; the connection is fine. Any thread.
    void markDescriptorClosed() { descriptorClosed_.store(true); }
    bool isDescriptorClosed() const { return descriptorClosed_.load(); }

    // "Request: sn <n>\n" and the type line; written to the log at info level
    // when `log`. Returned in every case.
    std::string dump(bool log) const;

protected:
    // Stores a non-empty response unless one is stored already.
    void storeResponse(std::shared_ptr<VexaResponse> response) EXCLUDES(responseMutex_);
    // The stored response (empty when none), with waitResponse's wake-up line.
    std::shared_ptr<VexaResponse> takeResponse() EXCLUDES(responseMutex_);

    // Constant after construction.
    const std::unique_ptr<VexaMsgReqBase> message_;
    const bool needResponse_;
    const unsigned long reqSeqNo_;
    bool needEvent_ = false;    // set by VexaTask's constructor only
    int timeoutSeconds_ = 120;  // set before sending, then read-only
    // Filled before sending. An inference keeps three at most (input, output,
    // auxiliary): those need no allocation.
    std::array<std::shared_ptr<const VexaBuffer>, 3> keptBuffers_;
    std::vector<std::shared_ptr<const VexaBuffer>> moreKeptBuffers_;

    Mutex sendMutex_;
    std::atomic<bool> descriptorClosed_{false};

    // The delivered response; the semaphore counts deliveries.
    Mutex responseMutex_;
    std::shared_ptr<VexaResponse> response_ GUARDED_BY(responseMutex_);
    Semaphore responseSemaphore_;

    // Guards a task's status update, callback run and canceled flag (see
    // VexaTask). Never held together with the task-done mutex.
    Mutex requestMutex_;
    bool callbackRun_ GUARDED_BY(requestMutex_) = false;
};

// The request of one inference. Besides its response (which carries the task
// id) it waits for the task-done message, stores the result in its
// VexaInferData and runs the application's callback.
//
// Threads: the application calls waitEvent and cancelTask; the receiver
// thread onResponseReceived; an event-pool thread onEventReceived (or, after
// a lost connection, the thread that found it dead, with an empty event).
class VexaTask : public VexaRequest {
public:
    // As VexaRequest, need-event true, task id 0.
    explicit VexaTask(VexaMsgReqBase* message);
    VexaTask(VexaMsgType type, unsigned long seq, bool needResponse);
    ~VexaTask() override;

    VexaMsgReqBase* getTask() const { return getReq(); }
    // The service's task id: 0 until an infer-task response arrived.
    unsigned long getTaskId() const;

    // The inference data this task reports into; set before sendRequest.
    void setInferData(std::shared_ptr<VexaInferData> data) { inferData_ = std::move(data); }
    std::shared_ptr<VexaInferData> getInferData() const { return inferData_; }

    // From now on no callback runs for this task. Waits while a callback of
    // this task runs on another thread; from within that callback it
    // changes nothing (the callback already runs).
    void cancelTask() EXCLUDES(requestMutex_);
    // Whether the calling thread is running this task's callback.
    bool inOwnCallback() const { return callbackThread_.load() == std::this_thread::get_id(); }

    // Waits for the task-done notice: without limit for a negative argument,
    // else at most `milliseconds`. The event; empty with errno ETIME on
    // time-out, or empty with errno ENOTCONN when the notice carried none
    // (lost connection). A notice delivered before the call, the empty one
    // included, is returned at once. A callback must not wait for its own
    // task: its waiters wake only once it has returned.
    std::shared_ptr<VexaTaskDoneEvent> waitEvent(long milliseconds) EXCLUDES(taskDoneMutex_);
    // Delivers the notice: stores the status (the event's, or -100 when empty)
    // in the inference data, runs the callback once unless canceled (under
    // the request lock), then stores the event and wakes every waiter. Only
    // the first notice counts: later ones change nothing and run no callback.
    void onEventReceived(std::shared_ptr<VexaTaskDoneEvent> event) EXCLUDES(requestMutex_, taskDoneMutex_);
    // As onEventReceived, but only when no callback would run: true when the
    // notice was delivered (or an earlier one already was), false, with
    // nothing done, when a callback is due, which then belongs on the event
    // pool. Lets the receiver complete a task without a callback itself.
    bool deliverUnlessCallbackDue(std::shared_ptr<VexaTaskDoneEvent> event) EXCLUDES(requestMutex_, taskDoneMutex_);
    // True for the first caller only. Dispatcher2 claims a task before it
    // hands it a notice, so that of a task-done message and the
    // lost-connection notice exactly one is delivered, whichever came first.
    bool claimDelivery() { return !deliveryClaimed_.exchange(true); }

    // Stores a non-empty response, takes the task id from an infer-task
    // response (0 from any other) into the task and the inference data's
    // task handle, and wakes the waiter (also for an empty response). A
    // synchronous task's waiter wakes only when the response ends the task:
    // empty, or with a negative return code.
    void onResponseReceived(std::shared_ptr<VexaResponse> response) override;

    // Makes this a synchronous task, before sendRequest: waitResponse then
    // sleeps once for the whole inference. It returns what VexaRequest's
    // would (empty, with its error line, when no response came within the
    // time-out), but only once the task is settled: its task-done notice
    // was delivered, the response was empty or refused the task, or
    // `milliseconds` passed since an accepting response arrived. waitEvent(0)
    // then gives the result as a wait of that length would have.
    void setResultTimeout(long milliseconds) { resultTimeoutMs_ = milliseconds; }
    std::shared_ptr<VexaResponse> waitResponse() override EXCLUDES(responseMutex_, taskDoneMutex_);

private:
    // Marks the notice delivered and stores its status (the event's, or -100
    // when empty) in the inference data, which it returns (null when none).
    VexaInferDataImpl* recordStatus(const std::shared_ptr<VexaTaskDoneEvent>& event) REQUIRES(requestMutex_);
    // For a status that blames one of the task's buffers, an "Error: " line
    // naming that blob (its id, its segment or ION descriptor): the folded
    // status alone reads like a bad graph. Nothing for other statuses.
    void logBufferFailure(int status) const;
    // Stores the event and wakes every waiter.
    void signalTaskDone(std::shared_ptr<VexaTaskDoneEvent> event) EXCLUDES(taskDoneMutex_);
    // Waits on taskDone_, letting go of the caller's lock of taskDoneMutex_
    // meanwhile, until notified (or spuriously woken) or past `deadline`
    // (null: no limit); false on time-out.
    bool waitForNotice(const std::chrono::steady_clock::time_point* deadline) REQUIRES(taskDoneMutex_);

    // Set before sending, then read-only.
    std::shared_ptr<VexaInferData> inferData_;
    long resultTimeoutMs_ = -1;  // below 0: not synchronous

    bool canceled_ GUARDED_BY(requestMutex_) = false;
    bool statusDelivered_ GUARDED_BY(requestMutex_) = false;

    std::atomic<bool> deliveryClaimed_{false};
    // The thread running the callback; none outside it.
    std::atomic<std::thread::id> callbackThread_{};

    // Written by onResponseReceived on the receiver thread, read by any.
    std::atomic<unsigned long> taskId_{0};

    Mutex taskDoneMutex_;
    ChangeNotice taskDone_;
    bool taskDoneDelivered_ GUARDED_BY(taskDoneMutex_) = false;
    std::shared_ptr<VexaTaskDoneEvent> event_ GUARDED_BY(taskDoneMutex_);
    // What a synchronous waiter needs of the response, without waking for it.
    bool answered_ GUARDED_BY(taskDoneMutex_) = false;
    bool responseEndsTask_ GUARDED_BY(taskDoneMutex_) = false;
    std::chrono::steady_clock::time_point resultDeadline_ GUARDED_BY(taskDoneMutex_);
};

}  // namespace vexa
