// Which peers the service serves. The kernel names a peer by its uid, and a
// uid need not be a user: a member can run processes under thousands of
// subordinate uids (a user namespace) that keep the member's groups, and so
// its access to the socket. Counted as users of their own, they would take
// every other member's share of the connections. So only root, the
// service's own user and the members of the service's group (by the user and
// group databases) are served; any other peer is refused, as an outsider is.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <unordered_map>

#include "utils/UserGroups.h"

namespace vexa {

enum class PeerStanding {
    kMember,     // served
    kNoAccount,  // no user has the uid
    kOutsider,   // a user outside the service's group
};

// What is known of one peer uid.
struct PeerFacts {
    bool root = false;         // uid 0
    bool serviceUser = false;  // the uid the service runs as
    // The service's group is in the group database. When it is not, the
    // socket's file mode alone tells who reaches it, and every user with an
    // account is served.
    bool groupExists = true;
    // From the databases; not looked up for root or the service's user.
    GroupMembership membership = GroupMembership::kNoAccount;
};

// The rule, over the facts alone.
PeerStanding decidePeerStanding(const PeerFacts& facts);

// Gathers the facts of peer uids and remembers each answer for a while, so
// that connecting costs a database lookup (which may block on a directory
// service) only the first time a uid is seen in `lifetime`. Also counts the
// refused connections of each uid in episodes, so that a refused uid is
// logged once per episode, not once per connection.
//
// The clock is handed in (`now`). Not thread-safe: the listen thread alone
// uses it.
class PeerMembership {
public:
    using Clock = std::chrono::steady_clock;
    // The uid's membership of the service's group, or whether it has an
    // account at all when the group does not exist. May block.
    using LookUp = std::function<GroupMembership(unsigned uid)>;

    struct Limits {
        // How long a lookup's answer stands: a user added to or removed
        // from the group counts as such at most this much later.
        Clock::duration lifetime = std::chrono::seconds(10);
        // An episode of refusals of one uid ends after this long without one.
        Clock::duration quiet = std::chrono::seconds(60);
        // Uids remembered at once; beyond that, answers are looked up anew
        // and refusals not counted.
        size_t most = 16384;
    };

    PeerMembership(unsigned serviceUid, bool groupExists, LookUp lookUp, const Limits& limits);

    // The standing of peer `uid`, looked up when not known since `lifetime`.
    PeerStanding standingOf(unsigned uid, Clock::time_point now);

    // Counts a refused connection of `uid` (after standingOf): its number in
    // the uid's episode, 1 for the first (the one to log); 0 for a uid not
    // remembered (the table full).
    unsigned long noteRefused(unsigned uid, Clock::time_point now);

private:
    struct Known {
        PeerStanding standing = PeerStanding::kMember;
        Clock::time_point lookedUp;
        unsigned long refusals = 0;
        Clock::time_point lastRefused;
    };

    // Forgets uids whose answer is stale and whose episode has ended; at
    // most once per `lifetime`.
    void forgetOld(Clock::time_point now);

    const unsigned serviceUid_;
    const bool groupExists_;
    const LookUp lookUp_;
    const Limits limits_;
    std::unordered_map<unsigned, Known> known_;
    Clock::time_point nextForget_;
};

}  // namespace vexa
