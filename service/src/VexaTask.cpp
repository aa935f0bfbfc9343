/*
 * Keeps the record of one task: VexaTaskParam frees the task's buffers when it is destroyed, and
 * VexaTask counts itself on its client and graph for as long as it lives. VexaTask's lock guards
 * its cancel and failure state, its one task-done claim, its load attempts and its status times.
 * setStatus stamps each stage with a wall-clock time in nanoseconds, and getSummary turns those
 * stamps into push, wait, load and exec phases in milliseconds. The task-done message is kept by
 * the task only until setSendCreateResponseDone marks the create response sent and hands the
 * message back.
 */
#include "service/src/VexaTask.h"

#include <chrono>

#include "service/src/BufferAllocator.h"
#include "utils/ConnectionUDS.h"
#include "utils/Log.h"
#include "utils/ShareMemory.h"
#include "utils/TimeHelper.h"
#include "service/src/VexaClient.h"
#include "service/src/VexaGraph.h"
#include "protocol/vexa_message.pb.h"

namespace vexa {

namespace {

// setStatus accepts only 0 to 9, one value per status slot.
constexpr int kStatusCount = 10;
constexpr int64_t kNanosPerMilli = 1000000;

// Uses the wall clock so that formatNs can show a stamp as a time of day.
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string formatNs(int64_t ns) {
    const std::chrono::system_clock::time_point t(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
    return TimeHelper::formatTimeMilli(t);
}

// A stage not reached (either stamp 0) shows 0 rather than a difference
// against the epoch.
int64_t phaseMs(int64_t fromNs, int64_t toNs) {
    if (fromNs == 0 || toNs == 0) {
        return 0;
    }
    // Integer division truncates. For example, 1,000,000,000 to 1,002,700,000 ns is 2,700,000 /
    // 1,000,000 = 2 ms.
    return (toNs - fromNs) / kNanosPerMilli;
}

// A whole copy of `source` (an empty request for null). Made before the task
// counts itself on its client and graph, so that a failed allocation leaves
// no count behind.
std::unique_ptr<VexaMsgReqBase> copyRequest(const VexaMsgReqBase* source) {
    auto copy = std::make_unique<VexaMsgReqBase>();
    if (source != nullptr) {
        copy->CopyFrom(*source);
    }
    return copy;
}

}  // namespace

VexaTaskParam::VexaTaskParam(VexaBuffer input, VexaBuffer output, VexaBuffer aux)
    : input_(std::move(input)), output_(std::move(output)), aux_(std::move(aux)) {}

std::unique_ptr<VexaTaskParam> VexaTaskParam::create(VexaBuffer input, VexaBuffer output, VexaBuffer aux) {
    return std::unique_ptr<VexaTaskParam>(new VexaTaskParam(std::move(input), std::move(output), std::move(aux)));
}

VexaTaskParam::~VexaTaskParam() {
    // Each of the three buffers is released on its own, so a buffer of another memory type is
    // simply skipped.
    releaseBuffer(input_);
    releaseBuffer(output_);
    releaseBuffer(aux_);
}

void VexaTaskParam::releaseBuffer(VexaBuffer& buffer) {
    if (buffer.memType == VEXA_BUFFER_ION) {
        // A descriptor of 0 counts as none, in this branch and in the shared-memory one.
        if (buffer.fd > 0) {
            Singleton<BufferAllocator>::instance()->free(&buffer);
        }
    } else if (buffer.memType == VEXA_BUFFER_SHARE_MEMORY) {
        // The mapping is dropped before its descriptor is closed. Setting fd to 0 afterwards makes
        // a second release close nothing.
        buffer.shm.reset();
        buffer.address = nullptr;
        if (buffer.fd > 0) {
            IPC::ConnectionUDS::closeDescriptor(buffer.fd);
            buffer.fd = 0;
        }
    }
}

VexaTask::VexaTask(unsigned long taskId, std::shared_ptr<VexaClient> client, std::shared_ptr<VexaGraph> graph,
                   std::unique_ptr<VexaTaskParam> param, const VexaMsgReqBase* createRequest)
    : id_(taskId),
      client_(std::move(client)),
      graph_(std::move(graph)),
      param_(std::move(param)),
      createRequest_(copyRequest(createRequest)) {
    std::string name;
    // With no client, clientId_ stays 0 and the name stays empty.
    if (client_ != nullptr) {
        client_->increaseTaskCount();
        clientId_ = client_->getId();
        name = client_->getName();
    }
    if (graph_ != nullptr) {
        graph_->increaseTaskCount();
    }
    // The guarded fields are written under the lock, as their annotations require.
    MutexLock lock(mutex_);
    clientName_ = std::move(name);
    // Stamped here as well, so the push phase has a start even if setStatus(TASK_CREATED) is never
    // called.
    createdNs_ = nowNs();
}

VexaTask::~VexaTask() {
    if (param_ != nullptr) {
        LOGD("[TrackFd] close: clientId=%lu graphId=%lu inFd=%d outFd=%d auxFd=%d", clientId_,
             graph_ != nullptr ? graph_->getId() : 0UL, param_->getInputBuffer()->fd, param_->getOutputBuffer()->fd,
             param_->getAuxBuffer()->fd);
        // The buffers are released before the client and graph counts are lowered.
        param_.reset();
    }
    if (client_ != nullptr) {
        client_->decreaseTaskCount();
    }
    if (graph_ != nullptr) {
        graph_->decreaseTaskCount();
    }
    // No lock: the last owner is gone, and its release ordered every write.
    if (!createRspSent_ || taskDoneMsg_) {
        LOGW("m_isCreateRspSent=%d, m_taskDoneMsg=%p", createRspSent_ ? 1 : 0,
             static_cast<const void*>(taskDoneMsg_.get()));
    }
}

void VexaTask::cancel() {
    MutexLock lock(mutex_);
    canceled_ = true;
}

void VexaTask::failWith(int code) {
    MutexLock lock(mutex_);
    // Only the first of cancel or failWith counts. For example, failWith(5) followed by
    // failWith(7) keeps code 5, and failWith after cancel leaves the task unfailed.
    if (!canceled_) {
        canceled_ = true;
        failCode_ = code;
    }
}

bool VexaTask::isCanceled() {
    MutexLock lock(mutex_);
    return canceled_;
}

bool VexaTask::isFailed() {
    MutexLock lock(mutex_);
    return failCode_ != 0;
}

int VexaTask::takeOwedFailure(bool* pending) {
    MutexLock lock(mutex_);
    *pending = false;
    // Trace for a failed task: the first call returns the code; a later call returns 0 with
    // pending true; once claimTaskDone has run, calls return 0 with pending false.
    if (failCode_ == 0 || doneClaimed_) {
        return 0;
    }
    if (failHanded_) {
        *pending = true;
        return 0;
    }
    failHanded_ = true;
    return failCode_;
}

bool VexaTask::claimTaskDone() {
    MutexLock lock(mutex_);
    if (doneClaimed_) {
        return false;
    }
    doneClaimed_ = true;
    return true;
}

bool VexaTask::claimTaskDone(bool* quiet) {
    MutexLock lock(mutex_);
    *quiet = canceled_ && failCode_ == 0;
    if (doneClaimed_) {
        return false;
    }
    doneClaimed_ = true;
    return true;
}

bool VexaTask::setTaskDoneResponse(std::shared_ptr<VexaMsgRspBase> message) {
    MutexLock lock(mutex_);
    // After the create response has gone out, the message is not kept; the caller sends it.
    if (createRspSent_) {
        return false;
    }
    taskDoneMsg_ = std::move(message);
    return true;
}

std::shared_ptr<VexaMsgRspBase> VexaTask::setSendCreateResponseDone() {
    MutexLock lock(mutex_);
    // The message stays kept after this call, so the destructor warns unless resetTaskDoneResponse
    // is called once the message is sent.
    createRspSent_ = true;
    return taskDoneMsg_;
}

void VexaTask::resetTaskDoneResponse() {
    MutexLock lock(mutex_);
    taskDoneMsg_.reset();
}

}  // namespace vexa

namespace vexa {

std::string VexaTask::getClientName() {
    MutexLock lock(mutex_);
    return clientName_;
}

void VexaTask::addLoadCount() {
    MutexLock lock(mutex_);
    ++loadCount_;
}

void VexaTask::takeBackLoadCount() {
    MutexLock lock(mutex_);
    // Floored at 0, so a take-back with no attempt counted cannot wrap the unsigned count.
    if (loadCount_ > 0) {
        --loadCount_;
    }
}

uint16_t VexaTask::getLoadCount() {
    MutexLock lock(mutex_);
    return loadCount_;
}

void VexaTask::setStatus(int status) {
    // Negative values are refused as well: they name no status.
    if (status < 0 || status >= kStatusCount) {
        return;
    }
    MutexLock lock(mutex_);
    status_ = status;
    const int64_t now = nowNs();
    // Statuses 1, 2, 7, 8 and 9 are stored but get no time stamp.
    switch (status) {
        case TASK_CREATED:
            createdNs_ = now;
            break;
        case TASK_QUEUED:
            queuedNs_ = now;
            break;
        case TASK_LOADING:
            loadStartNs_ = now;
            break;
        case TASK_LOADED:
            loadedNs_ = now;
            break;
        case TASK_FINISHED:
            finishedNs_ = now;
            break;
        default:
            break;
    }
}

int VexaTask::getStatus() {
    MutexLock lock(mutex_);
    return status_;
}

std::string VexaTask::getTimeToVexaHal() {
    MutexLock lock(mutex_);
    return formatNs(createdNs_);
}

std::string VexaTask::getTimeToTaskQueue() {
    MutexLock lock(mutex_);
    return formatNs(queuedNs_);
}

std::string VexaTask::getSummary() {
    MutexLock lock(mutex_);
    // A task handed straight to a waiting device was never queued: its push
    // phase runs to the load start and it did not wait.
    const int64_t pushEndNs = queuedNs_ != 0 ? queuedNs_ : loadStartNs_;
    // For example, created at t, never queued, load start at t+5 ms: push is 5 ms and wait is 0,
    // because phaseMs returns 0 when queuedNs_ is 0.
    const int64_t push = phaseMs(createdNs_, pushEndNs);
    const int64_t wait = phaseMs(queuedNs_, loadStartNs_);
    const int64_t load = phaseMs(loadStartNs_, loadedNs_);
    const int64_t exec = phaseMs(loadedNs_, finishedNs_);
    return "taskId=" + std::to_string(id_) + " PushPhase=" + std::to_string(push) +
           "ms WaitPhase=" + std::to_string(wait) + "ms LoadPhase=" + std::to_string(load) +
           "ms ExecPhase=" + std::to_string(exec) + "ms";
}

}  // namespace vexa
