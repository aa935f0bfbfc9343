// Each user's share of the connection slots.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "service/src/SlotShare.h"
#include "utils/ConnectionBase.h"

namespace {

using vexa::SlotShare;
using Verdict = SlotShare::Verdict;
using ShareClock = SlotShare::Clock;

// Connection ids as the table gives them: generation 1 in slot `slot`.
int idOf(int slot, int generation = 1) {
    return generation * IPC::IPC_CONN_FD_MAX + slot;
}

struct Fixture {
    Fixture() : share(limits(), [this](int id) { return open.count(id) != 0; }) {}

    static SlotShare::Limits limits() {
        SlotShare::Limits l;
        l.reserve = 8;
        l.floor = 2;
        l.tellAtOnce = 2;
        l.tellFor = std::chrono::seconds(2);
        l.recount = std::chrono::milliseconds(100);
        return l;
    }

    // Admits a connection in the next slot, `free` slots left beside it.
    Verdict admit(unsigned uid, size_t free) {
        const int id = idOf(next++);
        const Verdict verdict = share.admit(id, uid, free, now);
        if (verdict != Verdict::Refuse) {
            open.insert(id);
        }
        return verdict;
    }

    std::set<int> open;
    SlotShare share;
    ShareClock::time_point now = ShareClock::time_point() + std::chrono::hours(1);
    int next = 1;
};

std::string name(Verdict verdict) {
    switch (verdict) {
        case Verdict::Take:
            return "take";
        case Verdict::Tell:
            return "tell";
        case Verdict::Refuse:
            return "refuse";
    }
    return "?";
}

TEST(SlotShareTest, EachConnectionIsJudgedByItsUsersCountAndTheSlotsLeftFree) {
    struct Row {
        const char* what;
        size_t heldBefore;  // by user 1, each taken while plenty were free
        size_t tellingBefore;
        size_t free;
        Verdict expected;
    };
    const Row rows[] = {
        {"first connection, few free", 0, 0, 0, Verdict::Take},
        {"under the floor, few free", 1, 0, 1, Verdict::Take},
        {"at the floor, reserve still free", 2, 0, 8, Verdict::Take},
        {"many held, reserve still free", 50, 0, 8, Verdict::Take},
        {"at the floor, reserve short", 2, 0, 7, Verdict::Tell},
        {"over the floor, reserve short, one told", 30, 1, 3, Verdict::Tell},
        {"over the floor, reserve short, enough told", 30, 2, 3, Verdict::Refuse},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Fixture f;
        for (size_t i = 0; i < row.heldBefore; ++i) {
            ASSERT_EQ(Verdict::Take, f.admit(1, 100));
        }
        for (size_t i = 0; i < row.tellingBefore; ++i) {
            ASSERT_EQ(Verdict::Tell, f.admit(1, 0));
        }
        EXPECT_EQ(name(row.expected), name(f.admit(1, row.free)));
        // Another user still finds its floor whatever user 1 holds.
        EXPECT_EQ(name(Verdict::Take), name(f.admit(2, 0)));
        EXPECT_EQ(name(Verdict::Take), name(f.admit(2, 0)));
        EXPECT_EQ(name(Verdict::Tell), name(f.admit(2, 0)));
    }
}

TEST(SlotShareTest, ToldConnectionsEndInTimeAndGoneOnesStopCounting) {
    Fixture f;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(Verdict::Take, f.admit(1, 100));
    }
    EXPECT_EQ(5u, f.share.heldBy(1));
    ASSERT_EQ(Verdict::Tell, f.admit(1, 0));
    EXPECT_TRUE(f.share.firstRefusal(1));
    const int toldId = idOf(f.next - 1);
    ASSERT_EQ(Verdict::Tell, f.admit(1, 0));
    EXPECT_FALSE(f.share.firstRefusal(1));
    ASSERT_EQ(Verdict::Refuse, f.admit(1, 0));
    EXPECT_EQ(3u, f.share.refusalsOf(1));

    // The first told one was answered: its time stops, the other's runs out.
    f.share.told(toldId);
    EXPECT_TRUE(f.share.takeUntold(f.now + std::chrono::seconds(1)).empty());
    EXPECT_EQ(std::vector<int>{idOf(f.next - 2)}, f.share.takeUntold(f.now + std::chrono::seconds(2)));
    EXPECT_TRUE(f.share.takeUntold(f.now + std::chrono::seconds(3)).empty()) << "each once";

    // Every one of them closes. Counts are checked again at most once per
    // recount period: until then the user still counts as holding them.
    f.open.clear();
    EXPECT_EQ(name(Verdict::Tell), name(f.admit(1, 0)));
    f.now += std::chrono::seconds(1);
    EXPECT_EQ(name(Verdict::Take), name(f.admit(1, 0)));
    EXPECT_EQ(0u, f.share.refusalsOf(1));
}

TEST(SlotShareTest, ASlotTakenAgainEndsItsFormerHoldersCount) {
    Fixture f;
    ASSERT_EQ(Verdict::Take, f.share.admit(idOf(5), 1, 100, f.now));
    ASSERT_EQ(Verdict::Take, f.share.admit(idOf(6), 1, 100, f.now));
    EXPECT_EQ(2u, f.share.heldBy(1));
    // Slot 5 holds a later connection, of another user.
    ASSERT_EQ(Verdict::Take, f.share.admit(idOf(5, 2), 2, 100, f.now));
    EXPECT_EQ(1u, f.share.heldBy(1));
    EXPECT_EQ(1u, f.share.heldBy(2));
}

// Peers that may hold no slot: told while few are, closed at once beyond
// that, whatever is free; their slots count for nobody once they are gone.
TEST(SlotShareTest, APeerThatMayHoldNoSlotIsNeverLetIn) {
    Fixture f;
    const unsigned noMembers = 99;
    ASSERT_EQ(name(Verdict::Tell), name(f.share.refuse(idOf(1), noMembers, f.now)));
    ASSERT_EQ(name(Verdict::Tell), name(f.share.refuse(idOf(2), noMembers, f.now)));
    EXPECT_EQ(name(Verdict::Refuse), name(f.share.refuse(idOf(3), noMembers, f.now)));
    EXPECT_EQ(2u, f.share.heldBy(noMembers));
    // An answer given frees a place to tell the next one.
    f.share.told(idOf(1));
    EXPECT_EQ(name(Verdict::Tell), name(f.share.refuse(idOf(4), noMembers, f.now)));
    // Their slots taken by later connections of members: they count no more.
    for (int slot : {1, 2, 4}) {
        ASSERT_EQ(name(Verdict::Take), name(f.share.admit(idOf(slot, 2), 1, 100, f.now)));
    }
    EXPECT_EQ(0u, f.share.heldBy(noMembers));
    EXPECT_EQ(3u, f.share.heldBy(1));
}

}  // namespace
