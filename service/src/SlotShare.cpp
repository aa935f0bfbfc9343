/*
 * Each slot records which connection and user it counts for, and each user has counts of taken
 * slots, told slots and refusals. admit and refuse both clear the slot's previous holder first,
 * then go through enter, which chooses Take, Tell or Refuse and updates the counts. Told
 * connections wait in telling_ with a deadline; told() moves their count from telling to held.
 */
#include "service/src/SlotShare.h"

#include <algorithm>

#include "utils/ConnectionBase.h"

namespace vexa {

SlotShare::SlotShare(const Limits& limits, std::function<bool(int id)> holdsSlot)
    : limits_(limits), holdsSlot_(std::move(holdsSlot)), holders_(IPC::IPC_CONN_FD_MAX) {}

SlotShare::Verdict SlotShare::admit(int id, unsigned uid, size_t freeSlots, Clock::time_point now) {
    Holder& holder = holders_[static_cast<size_t>(IPC::slotOfId(id))];
    // The slot is this connection's now: whoever had it before is gone.
    drop(holder);
    User& user = users_[uid];
    // Recount only when the user looks over its share, then test again, because stale holders
    // dropped by the recount lower user.held. With floor 16 and reserve 512, a user holding 16
    // while 300 slots are free is recounted; if two of its connections are found closed, it holds
    // 14 and takes the slot.
    if (user.held >= limits_.floor && freeSlots < limits_.reserve) {
        recount(uid, now);
    }
    return enter(holder, id, uid, user.held >= limits_.floor && freeSlots < limits_.reserve, now);
}

SlotShare::Verdict SlotShare::refuse(int id, unsigned uid, Clock::time_point now) {
    Holder& holder = holders_[static_cast<size_t>(IPC::slotOfId(id))];
    drop(holder);
    return enter(holder, id, uid, true, now);
}

SlotShare::Verdict SlotShare::enter(Holder& holder, int id, unsigned uid, bool overShare, Clock::time_point now) {
    User& user = users_[uid];
    Verdict verdict = Verdict::Take;
    if (overShare) {
        // On Refuse the holder stays empty (drop() already cleared it), so a refused connection
        // counts for nobody.
        verdict = user.telling < limits_.tellAtOnce ? Verdict::Tell : Verdict::Refuse;
    }
    switch (verdict) {
        case Verdict::Take:
            ++user.held;
            user.refusals = 0;
            holder = Holder{id, uid, false};
            break;
        case Verdict::Tell:
            ++user.telling;
            ++user.refusals;
            holder = Holder{id, uid, true};
            telling_.push_back(Told{id, now + limits_.tellFor});
            break;
        case Verdict::Refuse:
            ++user.refusals;
            break;
    }
    return verdict;
}

void SlotShare::told(int id) {
    Holder& holder = holders_[static_cast<size_t>(IPC::slotOfId(id))];
    if (holder.id != id || !holder.telling) {
        return;
    }
    telling_.erase(std::remove_if(telling_.begin(), telling_.end(), [id](const Told& t) { return t.id == id; }),
                   telling_.end());
    --users_[holder.uid].telling;
    // Still holds its slot until it is closed; counted as taken meanwhile.
    holder.telling = false;
    ++users_[holder.uid].held;
}

std::vector<int> SlotShare::takeUntold(Clock::time_point now) {
    std::vector<int> due;
    // Deadlines are gathered first, because told() erases from telling_ and would break this loop.
    for (const Told& t : telling_) {
        if (t.until <= now) {
            due.push_back(t.id);
        }
    }
    for (int id : due) {
        told(id);
    }
    return due;
}

size_t SlotShare::heldBy(unsigned uid) const {
    auto found = users_.find(uid);
    return found == users_.end() ? 0 : found->second.held + found->second.telling;
}

bool SlotShare::firstRefusal(unsigned uid) const {
    return refusalsOf(uid) == 1;
}

unsigned long SlotShare::refusalsOf(unsigned uid) const {
    auto found = users_.find(uid);
    return found == users_.end() ? 0 : found->second.refusals;
}

void SlotShare::drop(Holder& holder) {
    if (holder.id == 0) {
        return;
    }
    // told() moves this count from telling to held, so the decrement below ends up lowering
    // telling.
    if (holder.telling) {
        told(holder.id);
    }
    // Users stay listed: there are no more of them than uids that connected.
    --users_[holder.uid].held;
    holder = Holder();
}

void SlotShare::recount(unsigned uid, Clock::time_point now) {
    // nextRecount_ is one deadline shared by all users, so at most one recount runs per interval,
    // whatever the uid.
    if (now < nextRecount_) {
        return;
    }
    nextRecount_ = now + limits_.recount;
    for (Holder& holder : holders_) {
        if (holder.id != 0 && holder.uid == uid && !holdsSlot_(holder.id)) {
            drop(holder);
        }
    }
}

}  // namespace vexa
