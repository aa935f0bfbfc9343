// Placeholder: replaced by the task-queue work.
#include "service/src/TaskQueue.h"

namespace vexa {

bool TaskQueueFIFO::enqueue(TaskPtr task, bool urgent) {
    MutexLock lock(mutex_);
    if (urgent) {
        tasks_.push_front(std::move(task));
    } else {
        tasks_.push_back(std::move(task));
    }
    return true;
}
TaskPtr TaskQueueFIFO::dequeue() {
    MutexLock lock(mutex_);
    if (tasks_.empty()) {
        return nullptr;
    }
    TaskPtr task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
}
TaskPtr TaskQueueFIFO::removeTask(const TaskPtr&) { return nullptr; }
std::vector<TaskPtr> TaskQueueFIFO::takeAll() { return {}; }
std::string TaskQueueFIFO::getDescription() { return ""; }
uint64_t TaskQueueFIFO::size() {
    MutexLock lock(mutex_);
    return tasks_.size();
}

bool TaskQueuePolling::enqueue(TaskPtr, bool) { return true; }
TaskPtr TaskQueuePolling::dequeue() { return nullptr; }
TaskPtr TaskQueuePolling::removeTask(const TaskPtr&) { return nullptr; }
std::vector<TaskPtr> TaskQueuePolling::takeAll() { return {}; }
std::string TaskQueuePolling::getDescription() { return ""; }
uint64_t TaskQueuePolling::size() { return 0; }

}  // namespace vexa
