// Placeholder: replaced by the task-scheduler work.
#include "service/src/TaskScheduler.h"

namespace vexa {

TaskSchedulerSettings TaskSchedulerSettings::service() { return {}; }

TaskSchedulerBase::TaskSchedulerBase(const char* name, TaskManagerBase* manager, const TaskSchedulerSettings& settings)
    : name_(name), manager_(manager), settings_(settings) {
    taskPool_.reset(new ThreadPool("TS.TaskSche", 1, settings_.taskPoolBound));
    workerPool_.reset(new ThreadPool("TS.WorkSche", 1, settings_.workerPoolBound));
}
TaskSchedulerBase::~TaskSchedulerBase() { stopPools(); }
void TaskSchedulerBase::stopPools() {
    workerPool_.reset();
    taskPool_.reset();
}
void TaskSchedulerBase::enqueueScheduleTask(TaskPtr task) {
    taskPool_->enqueueOrDrop([this, task]() mutable { scheduleTask(std::move(task)); });
}
void TaskSchedulerBase::enqueueRescheduleTask(TaskPtr task) {
    taskPool_->enqueueOrDrop([this, task]() mutable { rescheduleTask(std::move(task)); });
}
void TaskSchedulerBase::enqueueScheduleWorker(WorkThreadRef workThread, GraphPtr graph) {
    workerPool_->enqueueNotice([this, workThread, graph]() mutable { scheduleWorker(workThread, graph); });
}
void TaskSchedulerBase::enqueueDescheduleTask(TaskPtr task) {
    workerPool_->enqueueOrDrop([this, task]() mutable { descheduleTask(std::move(task)); });
}
void TaskSchedulerBase::enqueueDescheduleWorker(WorkThreadRef workThread, GraphPtr graph) {
    workerPool_->enqueueNotice([this, workThread, graph]() mutable { descheduleWorker(workThread, graph); });
}
void TaskSchedulerBase::enqueueDescheduleGraph(GraphPtr graph) {
    workerPool_->enqueueOrDrop([this, graph]() mutable { descheduleGraph(graph); });
}
bool TaskSchedulerBase::waitForIdle(long timeoutMs) {
    return taskPool_->waitForIdle(timeoutMs) && workerPool_->waitForIdle(timeoutMs);
}

TaskSchedulerFCFS::TaskSchedulerFCFS(const char* name, TaskManagerBase* manager, const TaskSchedulerSettings& settings)
    : TaskSchedulerBase(name, manager, settings), waitingLimit_(~0ULL) {}
TaskSchedulerFCFS::~TaskSchedulerFCFS() { stopPools(); }
void TaskSchedulerFCFS::onPrintInfo() {}
std::string TaskSchedulerFCFS::snapShot(const std::string&) { return ""; }
std::unique_ptr<TaskQueueBase> TaskSchedulerFCFS::createTaskQueue() { return std::make_unique<TaskQueueFIFO>(); }
void TaskSchedulerFCFS::scheduleTask(TaskPtr task) { manager_->enqueueScheduleTaskDone(task, true); }
void TaskSchedulerFCFS::rescheduleTask(TaskPtr task) { manager_->enqueueRescheduleTaskDone(task, true); }
void TaskSchedulerFCFS::scheduleWorker(WorkThreadRef, GraphPtr) {}
void TaskSchedulerFCFS::descheduleTask(TaskPtr task) { manager_->enqueueDescheduleTaskDone(task, false); }
void TaskSchedulerFCFS::descheduleWorker(WorkThreadRef, GraphPtr) {}
void TaskSchedulerFCFS::descheduleGraph(GraphPtr graph) { manager_->enqueueDescheduleGraphDone(graph); }

TaskSchedulerPolling::TaskSchedulerPolling(const char* name, TaskManagerBase* manager,
                                           const TaskSchedulerSettings& settings)
    : TaskSchedulerFCFS(name, manager, settings) {}
std::unique_ptr<TaskQueueBase> TaskSchedulerPolling::createTaskQueue() { return std::make_unique<TaskQueuePolling>(); }

std::unique_ptr<TaskSchedulerBase> TaskSchedulerFactory::createScheduler(const std::string&, TaskManagerBase* manager,
                                                                         const TaskSchedulerSettings& settings) {
    return createDefaultScheduler(manager, settings);
}
std::unique_ptr<TaskSchedulerBase> TaskSchedulerFactory::createDefaultScheduler(TaskManagerBase* manager,
                                                                                const TaskSchedulerSettings& settings) {
    return std::make_unique<TaskSchedulerPolling>("TS.Polling", manager, settings);
}

}  // namespace vexa
