/*
 * Keeps tasks waiting for a device in one of two queues with the same calls. TaskQueueFIFO holds a
 * single list under its lock. TaskQueuePolling holds one list per client id and serves the clients
 * in turn: a cursor marks the client whose turn comes next, and each dequeue takes one task from
 * the first non-empty list at or after it, wrapping around. In both queues, enqueue marks the task
 * queued, and urgent tasks go to the front. removeTask matches by pointer and takeAll drains
 * everything. getDescription locks each task while the queue's lock is held, and forgetClient
 * drops a client's list once it is empty.
 */
#include "service/src/TaskQueue.h"

#include <cstdio>
#include <utility>

#include "utils/StringHelper.h"

namespace vexa {

namespace {

// "[00]"-style index: at least two digits, more from the hundredth task on.
std::string indexText(size_t index) {
    char buffer[32];
    // The index is padded to two digits but never cut: 7 gives "[07]" and 123 gives "[123]". 32
    // bytes hold any size_t with its brackets.
    std::snprintf(buffer, sizeof(buffer), "[%02zu]", index);
    return buffer;
}

// One task line after `indent`; takes the task's lock for its name and times.
std::string taskLine(const char* indent, size_t index, VexaTask& task) {
    return std::string(indent) + indexText(index) + " TaskId=" + std::to_string(task.getId()) +
           " Client=" + StringHelper::loggable(task.getClientName()) +
           " ClientId=" + std::to_string(task.getClientId()) + " TimeToVexaHal=" + task.getTimeToVexaHal() +
           " TimeToTaskQueue=" + task.getTimeToTaskQueue() + "\n";
}

// Urgent tasks are pushed to the front, so of two urgent tasks the one placed later is taken
// first.
void placeTask(std::list<TaskPtr>& tasks, TaskPtr task, bool urgent) {
    if (urgent) {
        tasks.push_front(std::move(task));
    } else {
        tasks.push_back(std::move(task));
    }
}

// Takes `task` out of `tasks` by pointer; null when it is not there.
TaskPtr takeOut(std::list<TaskPtr>& tasks, const TaskPtr& task) {
    // A linear scan that matches only the very same task object, so its cost grows with the length
    // of the list.
    for (auto it = tasks.begin(); it != tasks.end(); ++it) {
        if (*it == task) {
            TaskPtr found = std::move(*it);
            tasks.erase(it);
            return found;
        }
    }
    return nullptr;
}

constexpr const char* kClientIndent = "     ";
constexpr const char* kFifoTaskIndent = "     ";
constexpr const char* kPollingTaskIndent = "       ";

}  // namespace

bool TaskQueueFIFO::enqueue(TaskPtr task, bool urgent) {
    if (task == nullptr) {
        return false;
    }
    task->setStatus(TASK_QUEUED);
    MutexLock lock(mutex_);
    placeTask(tasks_, std::move(task), urgent);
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

TaskPtr TaskQueueFIFO::removeTask(const TaskPtr& task) {
    MutexLock lock(mutex_);
    return takeOut(tasks_, task);
}

std::vector<TaskPtr> TaskQueueFIFO::takeAll() {
    MutexLock lock(mutex_);
    std::vector<TaskPtr> all(std::make_move_iterator(tasks_.begin()), std::make_move_iterator(tasks_.end()));
    tasks_.clear();
    return all;
}

std::string TaskQueueFIFO::getDescription() {
    MutexLock lock(mutex_);
    std::string text = "WaitingTasks(count=" + std::to_string(tasks_.size()) + "):\n";
    size_t index = 0;
    for (const TaskPtr& task : tasks_) {
        text += taskLine(kFifoTaskIndent, index++, *task);
    }
    return text;
}

uint64_t TaskQueueFIFO::size() {
    MutexLock lock(mutex_);
    return tasks_.size();
}

bool TaskQueuePolling::enqueue(TaskPtr task, bool urgent) {
    if (task == nullptr) {
        return false;
    }
    const unsigned long clientId = task->getClientId();
    task->setStatus(TASK_QUEUED);
    MutexLock lock(mutex_);
    // emplace keeps a client's existing list and creates an empty one only for a client id not yet
    // seen.
    auto it = lists_.emplace(clientId, std::list<TaskPtr>()).first;
    placeTask(it->second, std::move(task), urgent);
    ++count_;
    // Until a second client shows up the turn is that one client's; later
    // only dequeue moves the cursor, so a newcomer joins at its id's place.
    if (lists_.size() == 1) {
        cursor_ = it;
    }
    return true;
}

TaskPtr TaskQueuePolling::dequeue() {
    MutexLock lock(mutex_);
    // The search starts at the cursor and wraps around. With clients 1, 2 and 3 and the cursor on
    // 2, the order tried is 2, 3, 1. A cursor at end() makes the first range empty, so the search
    // starts from the first client.
    TaskPtr task = takeFrom(cursor_, lists_.end());
    if (task == nullptr) {
        task = takeFrom(lists_.begin(), cursor_);
    }
    return task;
}

TaskPtr TaskQueuePolling::takeFrom(ClientLists::iterator first, ClientLists::iterator last) {
    for (auto it = first; it != last; ++it) {
        if (it->second.empty()) {
            continue;
        }
        TaskPtr task = std::move(it->second.front());
        it->second.pop_front();
        --count_;
        // The cursor moves past the client just served, so a client with many tasks takes only one
        // per turn. After the last client, it wraps to the first.
        cursor_ = std::next(it);
        if (cursor_ == lists_.end()) {
            cursor_ = lists_.begin();
        }
        return task;
    }
    return nullptr;
}

TaskPtr TaskQueuePolling::removeTask(const TaskPtr& task) {
    if (task == nullptr) {
        return nullptr;
    }
    const unsigned long clientId = task->getClientId();
    MutexLock lock(mutex_);
    // operator[] adds an empty list for a client id with none. That list stays until forgetClient,
    // and the cursor does not move.
    TaskPtr found = takeOut(lists_[clientId], task);
    if (found != nullptr) {
        --count_;
    }
    return found;
}

std::vector<TaskPtr> TaskQueuePolling::takeAll() {
    MutexLock lock(mutex_);
    std::vector<TaskPtr> all;
    // count_ is the total across all client lists, so one reservation fits every task.
    all.reserve(count_);
    // The lists stay, empty, so each client keeps its place in the turn.
    for (auto& entry : lists_) {
        for (TaskPtr& task : entry.second) {
            all.push_back(std::move(task));
        }
        entry.second.clear();
    }
    count_ = 0;
    return all;
}

std::string TaskQueuePolling::getDescription() {
    MutexLock lock(mutex_);
    std::string text =
        "WaitingTasks(numClients=" + std::to_string(lists_.size()) + " numTasks=" + std::to_string(count_) + "):\n";
    for (const auto& entry : lists_) {
        text += std::string(kClientIndent) + "TaskQueue for client(id:" + std::to_string(entry.first) +
                ") (numTasks=" + std::to_string(entry.second.size()) + "):\n";
        size_t index = 0;
        for (const TaskPtr& task : entry.second) {
            text += taskLine(kPollingTaskIndent, index++, *task);
        }
    }
    return text;
}

uint64_t TaskQueuePolling::size() {
    MutexLock lock(mutex_);
    return count_;
}

void TaskQueuePolling::forgetClient(unsigned long clientId) {
    MutexLock lock(mutex_);
    auto it = lists_.find(clientId);
    // A client that still has waiting tasks keeps its list and its place in the turn.
    if (it == lists_.end() || !it->second.empty()) {
        return;
    }
    // The cursor must not be left on the entry about to be erased, so it moves on to the next
    // client.
    if (cursor_ == it) {
        cursor_ = std::next(it);
        if (cursor_ == lists_.end()) {
            cursor_ = lists_.begin();
        }
        // If wrapping brings the cursor back to the same entry, no other client remains, and end()
        // leaves the next dequeue searching from the start.
        if (cursor_ == it) {  // it was the only client
            cursor_ = lists_.end();
        }
    }
    lists_.erase(it);
}

}  // namespace vexa
