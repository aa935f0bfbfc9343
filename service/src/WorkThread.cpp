// Placeholder: replaced by the work-thread work.
#include "service/src/WorkThread.h"

#include "service/src/SlaveWorker.h"
#include "service/src/VexaDeviceBase.h"

namespace vexa {

std::shared_ptr<WorkThread> WorkThread::create(std::string deviceName, std::shared_ptr<VexaDeviceBase> master,
                                               int maxInferenceNumber, TaskManagerBase* tasks) {
    return std::shared_ptr<WorkThread>(new WorkThread(std::move(deviceName), std::move(master), maxInferenceNumber, tasks));
}
WorkThread::WorkThread(std::string deviceName, std::shared_ptr<VexaDeviceBase> master, int maxInferenceNumber,
                       TaskManagerBase* tasks)
    : name_("Wt" + deviceName),
      deviceName_(std::move(deviceName)),
      maxInferenceNumber_(maxInferenceNumber < 2 ? 1 : maxInferenceNumber),
      tasks_(tasks) {
    MutexLock lock(mutex_);
    device_ = std::move(master);
}
WorkThread::~WorkThread() = default;
std::future<int> WorkThread::enqueueLoadGraph(const GraphPtr&, int) { return {}; }
std::future<int> WorkThread::enqueueUnloadGraph(const GraphPtr&, bool) { return {}; }
void WorkThread::enqueueLoadTensor(TaskPtr task) { tasks_->enqueueReturnTask(std::move(task)); }
void WorkThread::enqueueAbortApplyTaskDone(const GraphPtr&) {}
bool WorkThread::isReady() { return false; }
int WorkThread::getRuntimePriority(const VexaGraph*) { return -1; }
void WorkThread::updateRuntimePriority(const VexaGraph*, int) {}
size_t WorkThread::getSlaveNum() { return 0; }
std::vector<std::string> WorkThread::getStates() { return {}; }

}  // namespace vexa
