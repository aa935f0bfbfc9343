/*
 * Counts in-flight requests per connection id and in total, and pauses connections that are over
 * their share. admit checks and counts under the lock. It returns a shared ticket whose deleter
 * calls release, which keeps the object alive past its owner. release moves paused ids that have
 * become admissible into `resumable_` and runs `wakeUp_`. The listen thread then drains them with
 * takeResumable. Counts sit in `slots_`, indexed by IPC::slotOfId. An id whose slot is held by
 * another id with a nonzero count goes to `overflow_`.
 */
#include "service/src/RequestAdmission.h"

#include <utility>

#include "utils/ConnectionBase.h"

namespace vexa {

RequestAdmission::RequestAdmission(int perConnection, int total)
    : perConnection_(perConnection), total_(total), slots_(IPC::IPC_CONN_FD_MAX) {}

int& RequestAdmission::countOf(int id) {
    // An id counted apart stays apart until its count is 0.
    if (!overflow_.empty()) {
        auto it = overflow_.find(id);
        if (it != overflow_.end()) {
            return it->second;
        }
    }
    Count& slot = slots_[IPC::slotOfId(id)];
    // A slot at count 0 is free and goes to whichever id asks first.
    if (slot.count == 0) {
        slot.id = id;
    }
    if (slot.id == id) {
        return slot.count;
    }
    // The slot is busy with another id, so the count lives in the map. operator[] creates it at 0,
    // the only allocation on this path.
    return overflow_[id];
}

const int* RequestAdmission::find(int id) const {
    const Count& slot = slots_[IPC::slotOfId(id)];
    // A matching slot at count 0 is free, not this id's.
    if (slot.id == id && slot.count > 0) {
        return &slot.count;
    }
    if (overflow_.empty()) {
        return nullptr;
    }
    auto it = overflow_.find(id);
    return it == overflow_.end() ? nullptr : &it->second;
}

void RequestAdmission::dropIfIdle(int id) {
    const Count& slot = slots_[IPC::slotOfId(id)];
    // A count of 0 in the id's own slot needs no removal.
    if (slot.id == id || overflow_.empty()) {
        return;  // a slot entry at 0 is simply free
    }
    auto it = overflow_.find(id);
    if (it != overflow_.end() && it->second == 0) {
        overflow_.erase(it);
    }
}

RequestAdmission::Ticket RequestAdmission::admit(const std::shared_ptr<RequestAdmission>& self, int id) {
    {
        MutexLock lock(self->mutex_);
        // The check and the increments share one lock, so two concurrent admits cannot both pass
        // the last free place.
        if (!self->admissible(id)) {
            self->paused_.insert(id);
            return nullptr;
        }
        ++self->countOf(id);
        ++self->totalInFlight_;
    }
    // The ticket keeps the object alive: requests may outlive their reader.
    return Ticket(static_cast<void*>(self.get()), [owner = self, id](void*) { owner->release(id); });
}

std::vector<int> RequestAdmission::takeResumable() {
    MutexLock lock(mutex_);
    std::vector<int> ids;
    // Swapping empties `resumable_`, so each resumed id is handed out once.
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
    const int* count = find(id);
    return count == nullptr ? 0 : *count;
}

int RequestAdmission::totalInFlight() {
    MutexLock lock(mutex_);
    return totalInFlight_;
}

void RequestAdmission::release(int id) {
    MutexLock lock(mutex_);
    // find comes before countOf, because countOf would create an entry for an absent id.
    if (find(id) != nullptr) {
        --countOf(id);
        dropIfIdle(id);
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
    const int* count = find(id);
    int own = count == nullptr ? 0 : *count;
    // An idle connection is admitted even when the total is at or over the cap. With
    // `perConnection_` 4 and `total_` 64: own 3 and total 63 is admitted, own 4 is refused, and
    // own 0 with total 80 is admitted.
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
    // The wake-up runs once per scan, however many ids were freed.
    if (found && wakeUp_) {
        wakeUp_();
    }
}

}  // namespace vexa
