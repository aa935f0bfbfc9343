// The share of the managers' queues each connection may take.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "service/src/RequestAdmission.h"
#include "utils/ConnectionBase.h"

namespace {

using vexa::RequestAdmission;
using Tickets = std::vector<RequestAdmission::Ticket>;

// Admits requests of `id` until one is refused; the tickets taken.
Tickets admitUntilRefused(const std::shared_ptr<RequestAdmission>& admission, int id, int most = 1000) {
    Tickets tickets;
    for (int i = 0; i < most; ++i) {
        RequestAdmission::Ticket ticket = RequestAdmission::admit(admission, id);
        if (!ticket) {
            break;
        }
        tickets.push_back(ticket);
    }
    return tickets;
}

TEST(RequestAdmissionTest, OneConnectionTakesOnlyItsShareAndResumesWhenAnAnswerIsBuilt) {
    auto admission = std::make_shared<RequestAdmission>(4, 100);
    int wakeUps = 0;
    admission->setWakeUp([&wakeUps] { ++wakeUps; });
    Tickets flood = admitUntilRefused(admission, 1);
    EXPECT_EQ(4u, flood.size());
    EXPECT_TRUE(admission->takeResumable().empty());

    flood.pop_back();
    EXPECT_EQ(1, wakeUps);
    EXPECT_EQ(std::vector<int>{1}, admission->takeResumable());
    EXPECT_TRUE(admission->takeResumable().empty()) << "handed out once";
    EXPECT_EQ(3, admission->inFlight(1));
}

TEST(RequestAdmissionTest, AConnectionWithNothingInFlightIsLetInPastTheTotal) {
    auto admission = std::make_shared<RequestAdmission>(4, 6);
    Tickets first = admitUntilRefused(admission, 1);
    Tickets second = admitUntilRefused(admission, 2);
    EXPECT_EQ(4u, first.size());
    EXPECT_EQ(2u, second.size()) << "the total caps the second";
    // A client that waits for each answer is never held back by the others.
    for (int id = 3; id < 10; ++id) {
        Tickets one = admitUntilRefused(admission, id);
        EXPECT_EQ(1u, one.size()) << id;
        second.insert(second.end(), one.begin(), one.end());
    }
    EXPECT_EQ(13, admission->totalInFlight());
}

TEST(RequestAdmissionTest, FallingUnderTheTotalResumesEveryConnectionItHeldBack) {
    auto admission = std::make_shared<RequestAdmission>(4, 6);
    Tickets first = admitUntilRefused(admission, 1);
    Tickets second = admitUntilRefused(admission, 2);
    ASSERT_EQ(6, admission->totalInFlight());
    first.pop_back();  // connection 1 now holds 3 of its 4, and the total has room
    std::vector<int> resumed = admission->takeResumable();
    std::sort(resumed.begin(), resumed.end());
    EXPECT_EQ((std::vector<int>{1, 2}), resumed);
}

// A connection id names a table slot and its generation: the requests of a
// connection that left still count for it alone, not for the next one in its
// slot, in whichever order their tickets go.
TEST(RequestAdmissionTest, ConnectionsOfOneSlotAreCountedApart) {
    const int earlier = 5;
    const int later = 5 + IPC::IPC_CONN_FD_MAX;
    for (bool earlierLeavesFirst : {true, false}) {
        auto admission = std::make_shared<RequestAdmission>(3, 100);
        Tickets gone = admitUntilRefused(admission, earlier);
        ASSERT_EQ(3u, gone.size());
        admission->forget(earlier);
        Tickets next = admitUntilRefused(admission, later);
        EXPECT_EQ(3u, next.size()) << "not held back by the earlier connection's requests";
        EXPECT_EQ(3, admission->inFlight(earlier));
        EXPECT_EQ(3, admission->inFlight(later));
        if (earlierLeavesFirst) {
            gone.clear();
        }
        next.pop_back();
        EXPECT_EQ(2, admission->inFlight(later));
        EXPECT_EQ(1u, admitUntilRefused(admission, later).size()) << "one place was freed";
        gone.clear();
        next.clear();
        EXPECT_EQ(0, admission->inFlight(earlier));
        EXPECT_EQ(0, admission->inFlight(later));
        EXPECT_EQ(0, admission->totalInFlight());
        EXPECT_EQ(3u, admitUntilRefused(admission, earlier).size()) << "the slot is free again";
    }
}

TEST(RequestAdmissionTest, AForgottenConnectionIsNotResumedAndTicketsOutliveTheOwner) {
    auto admission = std::make_shared<RequestAdmission>(1, 10);
    Tickets tickets = admitUntilRefused(admission, 7);
    ASSERT_EQ(1u, tickets.size());
    admission->forget(7);
    RequestAdmission::Ticket last = RequestAdmission::admit(admission, 8);
    tickets.clear();
    EXPECT_TRUE(admission->takeResumable().empty());

    std::weak_ptr<RequestAdmission> watch = admission;
    admission.reset();
    EXPECT_FALSE(watch.expired()) << "a ticket keeps it alive";
    last.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
