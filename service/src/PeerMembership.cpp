/*
 * Decides whether a peer uid is served, and remembers each decision so that the blocking lookup
 * runs at most once per uid per `lifetime`. decidePeerStanding holds the rule over plain facts.
 * standingOf answers root and the service's own user without a lookup or an entry. For every other
 * uid it serves a fresh remembered answer, or calls `lookUp_` and records the result. noteRefused
 * counts refusals only on uids standingOf has remembered. forgetOld prunes the table only when it
 * is full.
 */
#include "service/src/PeerMembership.h"

#include <iterator>
#include <utility>

namespace vexa {

PeerStanding decidePeerStanding(const PeerFacts& facts) {
    if (facts.root || facts.serviceUser) {
        return PeerStanding::kMember;
    }
    switch (facts.membership) {
        case GroupMembership::kNoAccount:
            return PeerStanding::kNoAccount;
        case GroupMembership::kOutside:
            // A missing group leaves the socket's file mode as the only gate, so any uid with an
            // account is a member.
            return facts.groupExists ? PeerStanding::kOutsider : PeerStanding::kMember;
        case GroupMembership::kInside:
            return PeerStanding::kMember;
    }
    // An enum value matched by no case is refused.
    return PeerStanding::kOutsider;
}

PeerMembership::PeerMembership(unsigned serviceUid, bool groupExists, LookUp lookUp, const Limits& limits)
    : serviceUid_(serviceUid), groupExists_(groupExists), lookUp_(std::move(lookUp)), limits_(limits) {}

PeerStanding PeerMembership::standingOf(unsigned uid, Clock::time_point now) {
    PeerFacts facts;
    facts.root = uid == 0;
    facts.serviceUser = uid == serviceUid_;
    facts.groupExists = groupExists_;
    if (facts.root || facts.serviceUser) {
        return decidePeerStanding(facts);
    }
    auto found = known_.find(uid);
    // A remembered answer stands for under `lifetime`: with 10s and a lookup at t=3s, a call at
    // t=12.9s reuses it, and one at t=13s looks the uid up anew.
    if (found != known_.end() && now - found->second.lookedUp < limits_.lifetime) {
        return found->second.standing;
    }
    facts.membership = lookUp_(uid);
    const PeerStanding standing = decidePeerStanding(facts);
    // Refreshing in place keeps `refusals` and `lastRefused`, so a running episode survives a new
    // lookup.
    if (found != known_.end()) {
        found->second.standing = standing;
        found->second.lookedUp = now;
        return standing;
    }
    if (known_.size() >= limits_.most) {
        forgetOld(now);
    }
    // forgetOld may have skipped or freed nothing, so the size is checked again. An unremembered
    // answer makes noteRefused return 0 for that uid.
    if (known_.size() < limits_.most) {
        Known entry;
        entry.standing = standing;
        entry.lookedUp = now;
        known_.emplace(uid, entry);
    }
    return standing;
}

unsigned long PeerMembership::noteRefused(unsigned uid, Clock::time_point now) {
    auto found = known_.find(uid);
    if (found == known_.end()) {
        return 0;
    }
    Known& entry = found->second;
    // An episode restarts after `quiet` without a refusal: with 60s, refusals at t=0 and t=60s
    // both return 1, so each is logged.
    if (entry.refusals > 0 && now - entry.lastRefused >= limits_.quiet) {
        entry.refusals = 0;
    }
    entry.lastRefused = now;
    return ++entry.refusals;
}

void PeerMembership::forgetOld(Clock::time_point now) {
    // `nextForget_` starts at the clock's epoch, so the first call always scans.
    if (now < nextForget_) {
        return;
    }
    nextForget_ = now + limits_.lifetime;
    for (auto it = known_.begin(); it != known_.end();) {
        const Known& entry = it->second;
        const bool stale = now - entry.lookedUp >= limits_.lifetime;
        // A stale entry is kept while its refusal episode is live, so the uid is not logged once
        // per connection.
        const bool episodeOver = entry.refusals == 0 || now - entry.lastRefused >= limits_.quiet;
        it = stale && episodeOver ? known_.erase(it) : std::next(it);
    }
}

}  // namespace vexa
