// The service's record of one inference task and its buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "utils/ThreadAnnotations.h"
#include "utils/VexaBuffer.h"

namespace vexa {

class VexaClient;
class VexaGraph;
class VexaMsgReqBase;
class VexaMsgRspBase;

// The three buffers of a task. Owns what they hold in this process: received
// ION descriptors and any mapping made for the run, released by the
// destructor.
class VexaTaskParam {
public:
    // Copies the three descriptions; the caller owns the result (and the
    // descriptors in it) until it hands it to a task. Never null.
    static std::unique_ptr<VexaTaskParam> create(VexaBuffer input, VexaBuffer output, VexaBuffer aux);
    ~VexaTaskParam();

    VexaTaskParam(const VexaTaskParam&) = delete;
    VexaTaskParam& operator=(const VexaTaskParam&) = delete;

    VexaBuffer* getInputBuffer() { return &input_; }
    VexaBuffer* getOutputBuffer() { return &output_; }
    VexaBuffer* getAuxBuffer() { return &aux_; }

    // ION: unmaps, frees the handle and closes the descriptor. Shared memory:
    // drops this process's mapping. Nothing for other types.
    static void releaseBuffer(VexaBuffer& buffer);

private:
    VexaTaskParam(VexaBuffer input, VexaBuffer output, VexaBuffer aux);

    VexaBuffer input_;
    VexaBuffer output_;
    VexaBuffer aux_;
};

// Shared by the stages that hold it (task manager, scheduler, devices, result
// dispatcher); its life ends when the task manager's destroy step lets go of
// it and no stage still holds it. The fields fixed at creation are read
// without a lock; the answer-ordering state is guarded by the task's lock.
class VexaTask {
public:
    // Takes `param` over; copies `createRequest` (null: an empty request),
    // which the caller keeps. Counts the task against `client` and `graph`
    // (either may be null); holds the graph until the task is gone.
    VexaTask(unsigned long taskId, std::shared_ptr<VexaClient> client, std::shared_ptr<VexaGraph> graph,
             std::unique_ptr<VexaTaskParam> param, const VexaMsgReqBase* createRequest);
    ~VexaTask();

    VexaTask(const VexaTask&) = delete;
    VexaTask& operator=(const VexaTask&) = delete;

    unsigned long getId() const { return id_; }
    unsigned long getClientId() const { return clientId_; }
    const std::shared_ptr<VexaGraph>& getGraph() const { return graph_; }
    VexaTaskParam* getTaskParam() const { return param_.get(); }
    const VexaMsgReqBase* getCreateTaskRequest() const { return createRequest_.get(); }

    void cancel();
    bool isCanceled();

    // Offers the task-done message: true when the create-task response has not
    // gone out yet (the task keeps the message), false when it has (the
    // caller sends the message itself).
    bool setTaskDoneResponse(std::shared_ptr<VexaMsgRspBase> message);
    // Marks the create-task response gone out; returns the kept message, if
    // any (it stays kept until resetTaskDoneResponse).
    std::shared_ptr<VexaMsgRspBase> setSendCreateResponseDone();
    void resetTaskDoneResponse();

private:
    // Constant after construction.
    const unsigned long id_;
    const std::shared_ptr<VexaClient> client_;
    const std::shared_ptr<VexaGraph> graph_;
    unsigned long clientId_ = 0;
    std::unique_ptr<VexaTaskParam> param_;
    std::unique_ptr<VexaMsgReqBase> createRequest_;

    Mutex mutex_;
    bool canceled_ GUARDED_BY(mutex_) = false;
    bool createRspSent_ GUARDED_BY(mutex_) = false;
    std::shared_ptr<VexaMsgRspBase> taskDoneMsg_ GUARDED_BY(mutex_);
};

}  // namespace vexa
