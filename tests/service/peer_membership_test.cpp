// Which peers the service serves, and what finding out costs.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "service/src/PeerMembership.h"

namespace {

using vexa::GroupMembership;
using vexa::PeerFacts;
using vexa::PeerMembership;
using vexa::PeerStanding;
using MembershipClock = PeerMembership::Clock;

// A row of the decision table: a label printed on failure, the facts about a peer, and the
// standing decidePeerStanding must give.
struct StandingCase {
    const char* what;
    PeerFacts facts;
    PeerStanding expected;
};

PeerFacts peerFacts(bool root, bool serviceUser, bool groupExists, GroupMembership membership) {
    PeerFacts facts;
    facts.root = root;
    facts.serviceUser = serviceUser;
    facts.groupExists = groupExists;
    facts.membership = membership;
    return facts;
}

TEST(PeerMembershipTest, DecidesWhoIsServed) {
    const GroupMembership none = GroupMembership::kNoAccount;
    const GroupMembership outside = GroupMembership::kOutside;
    const GroupMembership inside = GroupMembership::kInside;
    // Root and the service's own user are members whatever the databases say. Otherwise, with the
    // group present, only kInside is a member. Without the group, any uid with an account is a
    // member and only a uid without one is refused.
    const StandingCase cases[] = {
        {"root, whatever the databases say", peerFacts(true, false, true, none), PeerStanding::kMember},
        {"the service's own user without an account", peerFacts(false, true, true, none), PeerStanding::kMember},
        {"the service's own user outside the group", peerFacts(false, true, true, outside), PeerStanding::kMember},
        {"a member", peerFacts(false, false, true, inside), PeerStanding::kMember},
        {"a subordinate uid (no account)", peerFacts(false, false, true, none), PeerStanding::kNoAccount},
        {"a user outside the group", peerFacts(false, false, true, outside), PeerStanding::kOutsider},
        {"no group: a user with an account", peerFacts(false, false, false, outside), PeerStanding::kMember},
        {"no group: a uid without an account", peerFacts(false, false, false, none), PeerStanding::kNoAccount},
    };
    for (const StandingCase& c : cases) {
        EXPECT_EQ(c.expected, vexa::decidePeerStanding(c.facts)) << c.what;
    }
}

// A membership table with a database that counts its lookups.
struct MembershipFixture {
    // The service's own uid, given to the table so that its peers cost no lookup.
    static constexpr unsigned kServiceUid = 500;

    // most caps how many uids the table remembers. The default is large enough that only the last
    // test fills the table.
    explicit MembershipFixture(bool groupExists = true, size_t most = 16384)
        : membership(
              kServiceUid, groupExists,
              [this](unsigned uid) {
                  // Counts each call per uid, so a test can tell a cached answer from a fresh
                  // lookup. Uids missing from database have no account.
                  ++lookups[uid];
                  auto found = database.find(uid);
                  return found == database.end() ? GroupMembership::kNoAccount : found->second;
              },
              limits(most)) {}

    // Each answer is reused for lifetime (10 s). Refusals of one uid that come closer together
    // than quiet (60 s) belong to one episode.
    static PeerMembership::Limits limits(size_t most) {
        PeerMembership::Limits l;
        l.lifetime = std::chrono::seconds(10);
        l.quiet = std::chrono::seconds(60);
        l.most = most;
        return l;
    }

    std::map<unsigned, GroupMembership> database{{1000, GroupMembership::kInside}, {1001, GroupMembership::kOutside}};
    std::map<unsigned, int> lookups;
    PeerMembership membership;
    MembershipClock::time_point now = MembershipClock::time_point() + std::chrono::hours(1);
};

TEST(PeerMembershipTest, LooksUpEachUidOncePerLifetime) {
    MembershipFixture f;
    // 100 rounds 50 ms apart span 4.95 s, which is under the 10 s lifetime, so the first answer
    // for each uid serves every later call.
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(PeerStanding::kMember, f.membership.standingOf(1000, f.now));
        EXPECT_EQ(PeerStanding::kOutsider, f.membership.standingOf(1001, f.now));
        EXPECT_EQ(PeerStanding::kNoAccount, f.membership.standingOf(100000, f.now));
        f.now += std::chrono::milliseconds(50);
    }
    EXPECT_EQ(1, f.lookups[1000]);
    EXPECT_EQ(1, f.lookups[1001]);
    EXPECT_EQ(1, f.lookups[100000]);
    // Root and the service's own user cost no lookup at all.
    EXPECT_EQ(PeerStanding::kMember, f.membership.standingOf(0, f.now));
    EXPECT_EQ(PeerStanding::kMember, f.membership.standingOf(MembershipFixture::kServiceUid, f.now));
    // count is used instead of operator[], so the check does not itself insert an entry for the
    // uid.
    EXPECT_EQ(0u, f.lookups.count(0));
    EXPECT_EQ(0u, f.lookups.count(MembershipFixture::kServiceUid));
}

TEST(PeerMembershipTest, ChangesInTheDatabasesCountOnceTheAnswerIsStale) {
    MembershipFixture f;
    EXPECT_EQ(PeerStanding::kOutsider, f.membership.standingOf(1001, f.now));
    EXPECT_EQ(PeerStanding::kNoAccount, f.membership.standingOf(1002, f.now));
    f.database[1001] = GroupMembership::kInside;  // added to the group
    f.database[1000] = GroupMembership::kOutside;
    f.database[1002] = GroupMembership::kInside;  // an account made
    // After 9 s the cached answers are still within the 10 s lifetime, so the changed database is
    // not yet seen. At exactly 10 s they are stale and the new answers show.
    f.now += std::chrono::seconds(9);
    EXPECT_EQ(PeerStanding::kOutsider, f.membership.standingOf(1001, f.now));
    EXPECT_EQ(PeerStanding::kNoAccount, f.membership.standingOf(1002, f.now));
    f.now += std::chrono::seconds(1);
    EXPECT_EQ(PeerStanding::kMember, f.membership.standingOf(1001, f.now));
    EXPECT_EQ(PeerStanding::kMember, f.membership.standingOf(1002, f.now));
    // Uid 1000 was never asked before, so its first lookup already sees kOutside.
    EXPECT_EQ(PeerStanding::kOutsider, f.membership.standingOf(1000, f.now));
}

TEST(PeerMembershipTest, WithoutTheGroupOnlyUidsWithoutAccountAreRefused) {
    MembershipFixture f(false);
    // Without the group, uid 1001 is a member even though the database marks it kOutside, because
    // it has an account.
    EXPECT_EQ(PeerStanding::kMember, f.membership.standingOf(1001, f.now));
    EXPECT_EQ(PeerStanding::kNoAccount, f.membership.standingOf(100000, f.now));
}

TEST(PeerMembershipTest, RefusalsOfAUidAreCountedInEpisodes) {
    MembershipFixture f;
    ASSERT_EQ(PeerStanding::kNoAccount, f.membership.standingOf(100000, f.now));
    ASSERT_EQ(PeerStanding::kNoAccount, f.membership.standingOf(100001, f.now));
    // noteRefused returns the refusal's number within the current episode of that uid.
    EXPECT_EQ(1u, f.membership.noteRefused(100000, f.now));
    EXPECT_EQ(1u, f.membership.noteRefused(100001, f.now)) << "each uid has an episode of its own";
    // Refusals closer together than the quiet time: one episode, past the
    // answer's lifetime too.
    for (unsigned long n = 2; n <= 20; ++n) {
        // Each step is 30 s. That is past the 10 s lifetime, so standingOf looks up again, but
        // under the 60 s quiet time, so the episode goes on and its count climbs to 20.
        f.now += std::chrono::seconds(30);
        ASSERT_EQ(PeerStanding::kNoAccount, f.membership.standingOf(100000, f.now));
        EXPECT_EQ(n, f.membership.noteRefused(100000, f.now));
    }
    // Quiet for the quiet time: the next refusal starts a new episode.
    f.now += std::chrono::seconds(60);
    // 60 s of silence reaches the quiet time, so the count starts again at 1.
    ASSERT_EQ(PeerStanding::kNoAccount, f.membership.standingOf(100000, f.now));
    EXPECT_EQ(1u, f.membership.noteRefused(100000, f.now));
}

TEST(PeerMembershipTest, ATableFullOfUidsForgetsOnlyTheOldOnes) {
    // A table capped at 4 uids, filled by four refused uids at the same instant.
    MembershipFixture f(true, 4);
    for (unsigned uid = 100000; uid < 100004; ++uid) {
        ASSERT_EQ(PeerStanding::kNoAccount, f.membership.standingOf(uid, f.now));
        ASSERT_EQ(1u, f.membership.noteRefused(uid, f.now));
    }
    // Full, nothing old: a new uid is still judged, but neither remembered
    // nor counted; the ones remembered keep their episode.
    EXPECT_EQ(PeerStanding::kNoAccount, f.membership.standingOf(100004, f.now));
    // 0 marks a refusal that was not counted, because the table had no room to remember the uid.
    EXPECT_EQ(0u, f.membership.noteRefused(100004, f.now));
    EXPECT_EQ(PeerStanding::kNoAccount, f.membership.standingOf(100004, f.now));
    // Two lookups for 100004 show that its answer was not cached either.
    EXPECT_EQ(2, f.lookups[100004]);
    EXPECT_EQ(2u, f.membership.noteRefused(100000, f.now));
    // Once their answers are stale and their episodes over, room is made.
    f.now += std::chrono::seconds(61);
    // After 61 s the old entries are past both the lifetime and the quiet time, so one can be
    // dropped and uid 100005 gets an episode of its own.
    EXPECT_EQ(PeerStanding::kNoAccount, f.membership.standingOf(100005, f.now));
    EXPECT_EQ(1u, f.membership.noteRefused(100005, f.now));
}

}  // namespace
