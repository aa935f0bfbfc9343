/*
 * Client-side request and task objects that carry an outgoing protobuf message and let the sending
 * thread wait for what receiver threads deliver. A VexaRequest waits on a semaphore, which
 * onResponseReceived posts after keeping the first non-null response. A VexaTask also stores the
 * task id from its response into the infer data. It records the status of the done event once and
 * runs the user callback at most once under requestMutex_, unless canceled. It then publishes the
 * event under taskDoneMutex_ and wakes all waiters. When resultTimeoutMs_ is not negative,
 * waitResponse waits on that same notice instead of the semaphore, so it returns once the result
 * is in or the response ends the task.
 */
#include "api/src/VexaRequest.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>

#include "api/src/ImplAccess.h"
#include "api/src/VexaInferDataImpl.h"
#include "protocol/VexaError.h"
#include "protocol/src/vexa_protocol.h"
#include "utils/Log.h"

namespace vexa {

namespace {

// Status a task reports when its connection died before its result came.
constexpr int kLostConnectionStatus = -100;

VexaInferDataImpl* implOf(const std::shared_ptr<VexaInferData>& data) {
    return data ? VexaImplAccess::inferData(*data) : nullptr;
}

}  // namespace

// message is dereferenced at once, so it must not be null; the response flag and sequence number
// are copied out of it here.
VexaRequest::VexaRequest(VexaMsgReqBase* message)
    : message_(message), needResponse_(message->need_response()), reqSeqNo_(message->req_seq_no()) {}

VexaRequest::VexaRequest(VexaMsgType type, unsigned long seq, bool needResponse)
    : message_(std::make_unique<VexaMsgReqBase>()), needResponse_(needResponse), reqSeqNo_(seq) {
    message_->mutable_base()->set_msg_type(type);
    message_->set_req_seq_no(seq);
    message_->set_need_response(needResponse);
}

VexaRequest::~VexaRequest() = default;

VexaMsgType VexaRequest::getMessageType() const {
    return message_->base().msg_type();
}

const char* VexaRequest::getMessageTypeStr() const {
    return VexaMsgTypeStr(getMessageType());
}

void VexaRequest::keepBuffer(std::shared_ptr<const VexaBuffer> buffer) {
    // Fills the first empty fixed slot; only when every slot is taken does the buffer go to the
    // overflow vector.
    for (std::shared_ptr<const VexaBuffer>& slot : keptBuffers_) {
        if (!slot) {
            slot = std::move(buffer);
            return;
        }
    }
    moreKeptBuffers_.push_back(std::move(buffer));
}

void VexaRequest::waitToSend() {
    // The send lock stays held from this call until reqIsSent, so each waitToSend must be paired
    // with exactly one reqIsSent.
    sendMutex_.lock();
}

void VexaRequest::reqIsSent() {
    sendMutex_.unlock();
}

std::shared_ptr<VexaResponse> VexaRequest::waitResponse() {
    LOGP(true, "[Request %s (%ld)] Wait response for %d seconds.", getMessageTypeStr(), reqSeqNo_, timeoutSeconds_);
    // The timeout is in seconds and turned into milliseconds, so 5 becomes 5000. On timeout, null
    // is returned without reading any stored response.
    if (!responseSemaphore_.waitFor(static_cast<long>(timeoutSeconds_) * 1000L)) {
        LOGE("Error: Wait for response for [Request %s (%ld)] timeout.", getMessageTypeStr(), reqSeqNo_);
        return nullptr;
    }
    return takeResponse();
}

// Can still return null when the wake-up came from onResponseReceived with a null response.
std::shared_ptr<VexaResponse> VexaRequest::takeResponse() {
    std::shared_ptr<VexaResponse> response;
    {
        MutexLock lock(responseMutex_);
        response = response_;
    }
    if (response) {
        LOGP(true, "[Request %s (%ld)] Wake-up due to received Response %s (req:%ld/rsp:%ld).", getMessageTypeStr(),
             reqSeqNo_, response->getMessageTypeStr(), response->getReqSeqNo(), response->getRspSeqNo());
    } else {
        LOGP(true, "[Request %s (%ld)] Wake-up due to received Response %s (req:%ld/rsp:%ld).", getMessageTypeStr(),
             reqSeqNo_, "nullptr", -1L, -1L);
    }
    return response;
}

void VexaRequest::storeResponse(std::shared_ptr<VexaResponse> response) {
    if (!response) {
        return;
    }
    MutexLock lock(responseMutex_);
    // Only the first response is kept; a later one leaves the stored response in place.
    if (!response_) {
        response_ = std::move(response);
    }
}

void VexaRequest::onResponseReceived(std::shared_ptr<VexaResponse> response) {
    LOGP(true, "[Request %s (%ld)] onResponseReceived .", getMessageTypeStr(), reqSeqNo_);
    storeResponse(std::move(response));
    responseSemaphore_.post();
}

std::string VexaRequest::dump(bool log) const {
    std::string text = "Request: sn " + std::to_string(message_->req_seq_no()) + "\n";
    text += std::string("  - msgType  = ") + getMessageTypeStr() + " [" + std::to_string(getMessageType()) + "]\n";
    if (log) {
        LOGI("%s", text);
    }
    return text;
}

VexaTask::VexaTask(VexaMsgReqBase* message) : VexaRequest(message) {
    needEvent_ = true;
}

VexaTask::VexaTask(VexaMsgType type, unsigned long seq, bool needResponse) : VexaRequest(type, seq, needResponse) {
    needEvent_ = true;
}

VexaTask::~VexaTask() = default;

unsigned long VexaTask::getTaskId() const {
    return taskId_.load();
}

void VexaTask::cancelTask() {
    // The request lock is ours already, held around the callback.
    if (inOwnCallback()) {
        return;
    }
    MutexLock lock(requestMutex_);
    canceled_ = true;
}

void VexaTask::onResponseReceived(std::shared_ptr<VexaResponse> response) {
    if (response) {
        const VexaMsgRspBase* message = response->getRsp();
        // Only an infer-task response carries a task id; any other response type records 0.
        unsigned long taskId =
            response->getMessageType() == VEXA_MESSAGE_INFER_TASK_RSP ? message->infer_task().task_id() : 0;
        storeResponse(response);
        taskId_.store(taskId);
        if (VexaInferDataImpl* data = implOf(inferData_)) {
            data->setTaskHandle(taskId);
        }
        LOGP(true, "[Task %s (%ld)] TaskId = %ld.", getMessageTypeStr(), reqSeqNo_, taskId);
    }
    if (resultTimeoutMs_ >= 0) {
        // A missing response or a negative return code ends the task at once. An accepting
        // response starts the result deadline instead: with resultTimeoutMs_ of 2000 it is now
        // plus 2 s.
        const bool ends = !response || response->getReturnCode() < 0;
        {
            MutexLock lock(taskDoneMutex_);
            answered_ = true;
            responseEndsTask_ = ends;
            if (!ends) {
                resultDeadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(resultTimeoutMs_);
            }
        }
        // An accepting response leaves the waiter asleep until the result.
        if (ends) {
            taskDone_.notifyAll();
        }
        return;
    }
    // Without a result timeout, the plain request path wakes waitResponse through the semaphore.
    responseSemaphore_.post();
}

std::shared_ptr<VexaResponse> VexaTask::waitResponse() {
    if (resultTimeoutMs_ < 0) {
        return VexaRequest::waitResponse();
    }
    LOGP(true, "[Request %s (%ld)] Wait response for %d seconds.", getMessageTypeStr(), reqSeqNo_, timeoutSeconds_);
    // Until a response comes, this deadline bounds the wait; after that, resultDeadline_ set in
    // onResponseReceived does.
    const auto responseDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds_);
    {
        UniqueLock lock(taskDoneMutex_);
        while (!taskDoneDelivered_ && !responseEndsTask_) {
            const bool answered = answered_;
            const auto deadline = answered ? resultDeadline_ : responseDeadline;
            // A response that came during the wait moves the deadline.
            if (!waitForNotice(&deadline) && !taskDoneDelivered_ && !responseEndsTask_ && answered_ == answered) {
                if (!answered) {
                    LOGE("Error: Wait for response for [Request %s (%ld)] timeout.", getMessageTypeStr(), reqSeqNo_);
                    return nullptr;
                }
                break;
            }
        }
    }
    return takeResponse();
}

std::shared_ptr<VexaTaskDoneEvent> VexaTask::waitEvent(long milliseconds) {
    LOGP(true, "[Task %s (%ld)] Wait for TaskDoneCondition.", getMessageTypeStr(), reqSeqNo_);
    std::shared_ptr<VexaTaskDoneEvent> event;
    {
        UniqueLock lock(taskDoneMutex_);
        // A negative time waits without limit, 0 only polls, and a positive value sets one
        // absolute deadline that holds across repeated wake-ups.
        if (milliseconds < 0) {
            while (!taskDoneDelivered_) {
                waitForNotice(nullptr);
            }
        } else if (!taskDoneDelivered_) {
            if (milliseconds == 0) {
                // ETIME marks a timeout. ENOTCONN, below, marks a done notice without an event,
                // which is how a lost connection is signalled.
                errno = ETIME;
                return nullptr;
            }
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
            while (!taskDoneDelivered_) {
                if (!waitForNotice(&deadline) && !taskDoneDelivered_) {
                    errno = ETIME;
                    return nullptr;
                }
            }
        }
        event = event_;
    }
    if (!event) {
        errno = ENOTCONN;
        return nullptr;
    }
    LOGP(true, "[Task %s (%ld)] Wake-up due to TaskDone (ReqSeqNo: %ld) comes.", getMessageTypeStr(), reqSeqNo_,
         event->getReqSeqNo());
    return event;
}

void VexaTask::onEventReceived(std::shared_ptr<VexaTaskDoneEvent> event) {
    if (event) {
        LOGP(true, "[Task %s (%ld)] onEventReceived. evt: %s, SeqNo: %ld, ReqSeqNo:%ld, taskStatus = %d",
             getMessageTypeStr(), reqSeqNo_, event->getMessageTypeStr(), event->getEventSeqNo(), event->getReqSeqNo(),
             event->getTaskStatus());
    }
    {
        MutexLock lock(requestMutex_);
        // statusDelivered_ lets only the first event, or deliverUnlessCallbackDue, record a
        // status; later ones return before touching waiters.
        if (statusDelivered_) {
            LOGP(true, "[Task %s (%ld)] Already completed; notice ignored.", getMessageTypeStr(), reqSeqNo_);
            return;
        }
        VexaInferDataImpl* data = recordStatus(event);
        // A canceled task still records its status and wakes its waiters; only the callback is
        // skipped.
        if (data != nullptr && !callbackRun_ && !canceled_) {
            VexaInferCallback callback = data->getCallback();
            if (callback) {
                LOGP(true, "[Task %s (%ld)] Invoke user callback.", getMessageTypeStr(), reqSeqNo_);
                // The calling thread's id is kept only for the length of the call, so cancelTask
                // can tell a call made from inside the callback.
                callbackThread_.store(std::this_thread::get_id());
                // Whatever the callback does, its waiters must still wake.
                try {
                    callback(inferData_, nullptr);
                } catch (const std::exception& e) {
                    LOGE("Error: Callback of [Task %s (%ld)] threw: %s", getMessageTypeStr(), reqSeqNo_, e.what());
                } catch (...) {
                    LOGE("Error: Callback of [Task %s (%ld)] threw.", getMessageTypeStr(), reqSeqNo_);
                }
                callbackThread_.store(std::thread::id());
                callbackRun_ = true;
            }
        }
    }
    // Signalled only after the callback has returned and requestMutex_ is released, so no waiter
    // sees the event before the callback has run.
    signalTaskDone(std::move(event));
}

// Returns false, recording nothing, while a callback is still due: the infer data has one, it has
// not run and the task is not canceled. Otherwise it records and signals the event, or returns
// true at once if a status is already recorded.
bool VexaTask::deliverUnlessCallbackDue(std::shared_ptr<VexaTaskDoneEvent> event) {
    {
        MutexLock lock(requestMutex_);
        if (statusDelivered_) {
            return true;
        }
        VexaInferDataImpl* data = implOf(inferData_);
        if (data != nullptr && !callbackRun_ && !canceled_ && data->hasCallback()) {
            return false;
        }
        recordStatus(event);
    }
    signalTaskDone(std::move(event));
    return true;
}

VexaInferDataImpl* VexaTask::recordStatus(const std::shared_ptr<VexaTaskDoneEvent>& event) {
    // Set first so no second event can record over this one; every caller holds requestMutex_.
    statusDelivered_ = true;
    if (event) {
        logBufferFailure(event->getTaskStatus());
    }
    VexaInferDataImpl* data = implOf(inferData_);
    if (data != nullptr) {
        // A null event stands for a lost connection and stores -100.
        data->setInferStatusCode(event ? event->getTaskStatus() : kLostConnectionStatus);
    }
    return data;
}

void VexaTask::logBufferFailure(int status) const {
    const VexaMsgReqInferTask& task = message_->infer_task();
    const VexaBufferMsg* buffer = nullptr;
    const char* role = nullptr;
    // Only the six buffer error codes produce a log line; any other status returns quietly.
    switch (status) {
        case VEXA_ERROR_INVALID_INPUT_BUFFER:
        case VEXA_ERROR_MAP_INPUT_FAILED:
            buffer = &task.input_buffer();
            role = "input";
            break;
        case VEXA_ERROR_INVALID_OUTPUT_BUFFER:
        case VEXA_ERROR_MAP_OUTPUT_FAILED:
            buffer = &task.output_buffer();
            role = "output";
            break;
        case VEXA_ERROR_INVALID_AUX_BUFFER:
        case VEXA_ERROR_MAP_AUX_FAILED:
            buffer = &task.aux_buffer();
            role = "aux";
            break;
        default:
            return;
    }
    // The record kept for the buffer is the one whose descriptor it sent.
    std::string blob = "?";
    for (const std::shared_ptr<const VexaBuffer>& record : keptBuffers_) {
        // A record matches by memory type and descriptor; if several match, the last one's blob id
        // is printed.
        if (record && record->memType == buffer->buffer_type() && record->fd == buffer->fd()) {
            blob = std::to_string(record->blobId);
        }
    }
    // The shared-memory name goes through StringHelper::loggable before printing; any other buffer
    // type prints as ION.
    const std::string memory = buffer->buffer_type() == VexaBufferMsg::SHARE_MEMORY
                                   ? "shared memory " + StringHelper::loggable(buffer->shm_name())
                                   : std::string("ION");
    LOGE("Error: Task %lu failed with code %d (%s): %s blob %s (%s, descriptor %d).", getTaskId(), status,
         vexaErrorText(status), role, blob.c_str(), memory.c_str(), buffer->fd());
}

bool VexaTask::waitForNotice(const std::chrono::steady_clock::time_point* deadline) {
    // Checked under the caller's lock: a notice after this ends the wait.
    const uint32_t seen = taskDone_.current();
    taskDoneMutex_.native().unlock();
    const bool notified = taskDone_.waitChange(seen, deadline);
    taskDoneMutex_.native().lock();  // the caller's UniqueLock still owns it
    return notified;
}

void VexaTask::signalTaskDone(std::shared_ptr<VexaTaskDoneEvent> event) {
    LOGP(true, "[Task %s (%ld)] Post TaskDoneSemaphore.", getMessageTypeStr(), reqSeqNo_);
    {
        MutexLock lock(taskDoneMutex_);
        // The event and the flag are written under taskDoneMutex_, which every waiter holds while
        // reading them; the notify follows the release.
        event_ = std::move(event);
        taskDoneDelivered_ = true;
    }
    taskDone_.notifyAll();
}

}  // namespace vexa
