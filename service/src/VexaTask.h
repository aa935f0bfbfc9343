// The service's record of one inference task and its buffers.
#pragma once

#include <atomic>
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
// ION and shared-memory descriptors and any mapping made for the run,
// released by the destructor.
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
    // closes the descriptor the client passed. Nothing for other types.
    static void releaseBuffer(VexaBuffer& buffer);

private:
    VexaTaskParam(VexaBuffer input, VexaBuffer output, VexaBuffer aux);

    VexaBuffer input_;
    VexaBuffer output_;
    VexaBuffer aux_;
};

// Progress of a task. The values 1, 2, 7, 8 and 9 are accepted by setStatus
// but no stage sets them.
enum VexaTaskStatus : int {
    TASK_CREATED = 0,
    TASK_QUEUED = 3,
    TASK_LOADING = 4,
    TASK_LOADED = 5,
    TASK_FINISHED = 6,
};

// Shared by the stages that hold it (task manager, scheduler and its queues,
// work threads, slave workers, result dispatcher); the task manager's table
// keeps it alive from creation to destruction, and it is deleted when the
// last stage lets go. The fields fixed at creation are read without a lock;
// the rest is guarded by the task's own lock, and no call here takes another
// component's lock while holding it.
class VexaTask {
public:
    // Takes `param` over; copies `createRequest` (null: an empty request),
    // which the caller keeps. Counts the task against `client` and `graph`
    // (either may be null) until it is destroyed; takes the client's name.
    VexaTask(unsigned long taskId, std::shared_ptr<VexaClient> client, std::shared_ptr<VexaGraph> graph,
             std::unique_ptr<VexaTaskParam> param, const VexaMsgReqBase* createRequest);
    // Releases the buffers; warns when an answer was never completed (the
    // create response not sent, or a task-done message still kept).
    ~VexaTask();

    VexaTask(const VexaTask&) = delete;
    VexaTask& operator=(const VexaTask&) = delete;

    unsigned long getId() const { return id_; }
    unsigned long getClientId() const { return clientId_; }
    const std::shared_ptr<VexaGraph>& getGraph() const { return graph_; }
    VexaTaskParam* getTaskParam() const { return param_.get(); }
    const VexaMsgReqBase* getCreateTaskRequest() const { return createRequest_.get(); }
    std::string getClientName() EXCLUDES(mutex_);

    // The client is going away: every stage drops the task and no task-done
    // is sent.
    void cancel() EXCLUDES(mutex_);
    // The task's graph went away for its client: every stage drops it as
    // canceled, but the client still gets its one task-done, with `code`
    // unless the task finished on a device. Nothing once canceled.
    void failWith(int code) EXCLUDES(mutex_);
    bool isCanceled() EXCLUDES(mutex_);
    bool isFailed() EXCLUDES(mutex_);
    // For a failed task being dropped: its code the first time, so that the
    // caller sends its task-done; then 0 with `pending` true until that
    // task-done is claimed; 0 for any other task.
    int takeOwedFailure(bool* pending) EXCLUDES(mutex_);
    // Claims the sending of the task's one task-done: true the first time
    // only. Also called where a task ends without one (a refused create, a
    // removal that answers the client's cancel).
    bool claimTaskDone() EXCLUDES(mutex_);
    // The same, and under the same lock *quiet: canceled without a failure
    // (isCanceled() && !isFailed()), so that no task-done is sent.
    bool claimTaskDone(bool* quiet) EXCLUDES(mutex_);

    // One more attempt to load the input onto a device.
    void addLoadCount() EXCLUDES(mutex_);
    // The last attempt did not count: the device was reset under it.
    void takeBackLoadCount() EXCLUDES(mutex_);
    uint16_t getLoadCount() EXCLUDES(mutex_);

    // Stores the status and stamps its time (created, queued, load start,
    // loaded, finished; a repeated status gets a new stamp). A value of 10
    // or more changes nothing.
    void setStatus(int status) EXCLUDES(mutex_);
    int getStatus() EXCLUDES(mutex_);
    // Creation and queued time as HH:MM:SS.mmm, for queue descriptions.
    std::string getTimeToVexaHal() EXCLUDES(mutex_);
    std::string getTimeToTaskQueue() EXCLUDES(mutex_);
    // "taskId=<id> PushPhase=<ms>ms WaitPhase=<ms>ms LoadPhase=<ms>ms
    // ExecPhase=<ms>ms"; a stage not reached shows 0.
    std::string getSummary() EXCLUDES(mutex_);

    // Tracer record of the run on a device. Written by the input load and
    // read by the result collection, which a pool queue orders.
    void setExecutionTraceIndex(unsigned long index) { traceIndex_.store(index, std::memory_order_relaxed); }
    unsigned long getExecutionTraceIndex() const { return traceIndex_.load(std::memory_order_relaxed); }

    // Offers the task-done message: true when the create-task response has not
    // gone out yet (the task keeps the message), false when it has (the
    // caller sends the message itself).
    bool setTaskDoneResponse(std::shared_ptr<VexaMsgRspBase> message) EXCLUDES(mutex_);
    // Marks the create-task response gone out; returns the kept message, if
    // any (it stays kept until resetTaskDoneResponse).
    std::shared_ptr<VexaMsgRspBase> setSendCreateResponseDone() EXCLUDES(mutex_);
    void resetTaskDoneResponse() EXCLUDES(mutex_);

private:
    // Constant after construction.
    const unsigned long id_;
    const std::shared_ptr<VexaClient> client_;
    const std::shared_ptr<VexaGraph> graph_;
    unsigned long clientId_ = 0;
    std::unique_ptr<VexaTaskParam> param_;
    // A whole copy of the request that created the task; never null.
    std::unique_ptr<VexaMsgReqBase> createRequest_;

    std::atomic<unsigned long> traceIndex_{0};  // see setExecutionTraceIndex

    Mutex mutex_;
    std::string clientName_ GUARDED_BY(mutex_);
    uint16_t loadCount_ GUARDED_BY(mutex_) = 0;
    int status_ GUARDED_BY(mutex_) = TASK_CREATED;
    bool canceled_ GUARDED_BY(mutex_) = false;
    int failCode_ GUARDED_BY(mutex_) = 0;
    bool failHanded_ GUARDED_BY(mutex_) = false;
    bool doneClaimed_ GUARDED_BY(mutex_) = false;
    bool createRspSent_ GUARDED_BY(mutex_) = false;
    std::shared_ptr<VexaMsgRspBase> taskDoneMsg_ GUARDED_BY(mutex_);
    // Nanoseconds since the epoch; 0 until the status is reached.
    int64_t createdNs_ GUARDED_BY(mutex_) = 0;
    int64_t queuedNs_ GUARDED_BY(mutex_) = 0;
    int64_t loadStartNs_ GUARDED_BY(mutex_) = 0;
    int64_t loadedNs_ GUARDED_BY(mutex_) = 0;
    int64_t finishedNs_ GUARDED_BY(mutex_) = 0;
};

using TaskPtr = std::shared_ptr<VexaTask>;

}  // namespace vexa
