// Placeholder: replaced by the slave-worker work.
#include "service/src/SlaveWorker.h"

#include "service/src/VexaDeviceBase.h"

namespace vexa {

SlaveWorker::SlaveWorker(std::string name, WorkThreadRef workThread, std::shared_ptr<VexaDeviceBase> device,
                         unsigned long limit, TaskManagerBase* tasks)
    : name_(std::move(name)), workThread_(std::move(workThread)), device_(std::move(device)), limit_(limit), tasks_(tasks) {}
SlaveWorker::~SlaveWorker() = default;
std::future<int> SlaveWorker::enqueueLoadGraph(GraphPtr) { return {}; }
std::future<int> SlaveWorker::enqueueUnloadGraph(GraphPtr, bool) { return {}; }
void SlaveWorker::enqueueLoadTensor(TaskPtr task) { tasks_->enqueueReturnTask(std::move(task)); }
void SlaveWorker::enqueueAbortApplyTaskDone() { abortDone_.post(); }
GraphPtr SlaveWorker::getGraph() {
    MutexLock lock(mutex_);
    return graph_;
}
std::string SlaveWorker::getState() const { return stateName(state_.load()); }
std::string SlaveWorker::stateName(int) { return ""; }

}  // namespace vexa
