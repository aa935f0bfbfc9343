#include "service/src/RequestAdmission.h"

#include <utility>

namespace vexa {

RequestAdmission::RequestAdmission(int perConnection, int total) : perConnection_(perConnection), total_(total) {}

RequestAdmission::Ticket RequestAdmission::admit(const std::shared_ptr<RequestAdmission>& self, int id) {
    {
        MutexLock lock(self->mutex_);
        if (!self->admissible(id)) {
            self->paused_.insert(id);
            return nullptr;
        }
        ++self->inFlight_[id];
        ++self->totalInFlight_;
    }
    // The ticket keeps the object alive: requests may outlive their reader.
    std::shared_ptr<RequestAdmission> owner = self;
    return Ticket(static_cast<void*>(self.get()), [owner, id](void*) { owner->release(id); });
}

std::vector<int> RequestAdmission::takeResumable() {
    MutexLock lock(mutex_);
    std::vector<int> ids;
    ids.swap(resumable_);
    return ids;
}

void RequestAdmission::forget(int id) {
    MutexLock lock(mutex_);
    paused_.erase(id);
    for (auto it = resumable_.begin(); it != resumable_.end();) {
        it = *it == id ? resumable_.erase(it) : it + 1;
    }
}

void RequestAdmission::setWakeUp(std::function<void()> wakeUp) {
    MutexLock lock(mutex_);
    wakeUp_ = std::move(wakeUp);
}

int RequestAdmission::inFlight(int id) {
    MutexLock lock(mutex_);
    auto it = inFlight_.find(id);
    return it == inFlight_.end() ? 0 : it->second;
}

int RequestAdmission::totalInFlight() {
    MutexLock lock(mutex_);
    return totalInFlight_;
}

void RequestAdmission::release(int id) {
    MutexLock lock(mutex_);
    auto it = inFlight_.find(id);
    if (it != inFlight_.end() && --it->second == 0) {
        inFlight_.erase(it);
    }
    --totalInFlight_;
    // Only this connection's own count changed, unless the total just came
    // under its cap, which may free every paused one.
    if (totalInFlight_ == total_ - 1) {
        collectResumable();
    } else if (paused_.count(id) != 0 && admissible(id)) {
        paused_.erase(id);
        resumable_.push_back(id);
        if (wakeUp_) {
            wakeUp_();
        }
    }
}

bool RequestAdmission::admissible(int id) const {
    auto it = inFlight_.find(id);
    int own = it == inFlight_.end() ? 0 : it->second;
    return own == 0 || (own < perConnection_ && totalInFlight_ < total_);
}

void RequestAdmission::collectResumable() {
    bool found = false;
    for (auto it = paused_.begin(); it != paused_.end();) {
        if (admissible(*it)) {
            resumable_.push_back(*it);
            it = paused_.erase(it);
            found = true;
        } else {
            ++it;
        }
    }
    if (found && wakeUp_) {
        wakeUp_();
    }
}

}  // namespace vexa
