#include "service/src/VexaTask.h"

#include "service/src/BufferAllocator.h"
#include "utils/Log.h"
#include "utils/ShareMemory.h"
#include "service/src/VexaClient.h"
#include "service/src/VexaGraph.h"
#include "protocol/vexa_message.pb.h"

namespace vexa {

VexaTaskParam::VexaTaskParam(VexaBuffer input, VexaBuffer output, VexaBuffer aux)
    : input_(std::move(input)), output_(std::move(output)), aux_(std::move(aux)) {}

std::unique_ptr<VexaTaskParam> VexaTaskParam::create(VexaBuffer input, VexaBuffer output, VexaBuffer aux) {
    return std::unique_ptr<VexaTaskParam>(new VexaTaskParam(std::move(input), std::move(output), std::move(aux)));
}

VexaTaskParam::~VexaTaskParam() {
    releaseBuffer(input_);
    releaseBuffer(output_);
    releaseBuffer(aux_);
}

void VexaTaskParam::releaseBuffer(VexaBuffer& buffer) {
    if (buffer.memType == VEXA_BUFFER_ION) {
        if (buffer.fd > 0) {
            Singleton<BufferAllocator>::instance()->free(&buffer);
        }
    } else if (buffer.memType == VEXA_BUFFER_SHARE_MEMORY) {
        if (buffer.shm != nullptr) {
            buffer.shm->reset();
            delete buffer.shm;
            buffer.shm = nullptr;
            buffer.address = nullptr;
        }
    }
}

VexaTask::VexaTask(unsigned long taskId, std::shared_ptr<VexaClient> client, std::shared_ptr<VexaGraph> graph,
                   std::unique_ptr<VexaTaskParam> param, const VexaMsgReqBase* createRequest)
    : id_(taskId),
      client_(std::move(client)),
      graph_(std::move(graph)),
      param_(std::move(param)),
      createRequest_(new VexaMsgReqBase) {
    if (client_ != nullptr) {
        client_->increaseTaskCount();
        clientId_ = client_->getId();
    }
    if (graph_ != nullptr) {
        graph_->increaseTaskCount();
    }
    if (createRequest != nullptr) {
        createRequest_->CopyFrom(*createRequest);
    }
}

VexaTask::~VexaTask() {
    param_.reset();
    if (client_ != nullptr) {
        client_->decreaseTaskCount();
    }
    if (graph_ != nullptr) {
        graph_->decreaseTaskCount();
    }
    MutexLock lock(mutex_);
    if (!createRspSent_ || taskDoneMsg_) {
        LOGW("m_isCreateRspSent=%d, m_taskDoneMsg=%p", createRspSent_ ? 1 : 0,
             static_cast<const void*>(taskDoneMsg_.get()));
    }
}

void VexaTask::cancel() {
    MutexLock lock(mutex_);
    canceled_ = true;
}

bool VexaTask::isCanceled() {
    MutexLock lock(mutex_);
    return canceled_;
}

bool VexaTask::setTaskDoneResponse(std::shared_ptr<VexaMsgRspBase> message) {
    MutexLock lock(mutex_);
    if (createRspSent_) {
        return false;
    }
    taskDoneMsg_ = std::move(message);
    return true;
}

std::shared_ptr<VexaMsgRspBase> VexaTask::setSendCreateResponseDone() {
    MutexLock lock(mutex_);
    createRspSent_ = true;
    return taskDoneMsg_;
}

void VexaTask::resetTaskDoneResponse() {
    MutexLock lock(mutex_);
    taskDoneMsg_.reset();
}

}  // namespace vexa

// Placeholders: replaced by the task-record work.
namespace vexa {
std::string VexaTask::getClientName() { return ""; }
void VexaTask::addLoadCount() {}
uint16_t VexaTask::getLoadCount() { return 0; }
void VexaTask::setStatus(int) {}
int VexaTask::getStatus() { return 0; }
std::string VexaTask::getTimeToVexaHal() { return ""; }
std::string VexaTask::getTimeToTaskQueue() { return ""; }
std::string VexaTask::getSummary() { return ""; }
}  // namespace vexa
