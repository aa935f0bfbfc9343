#include "api/src/ServiceListener.h"

#include <gtest/gtest.h>

#include <string>

#include "api/src/ServiceStopWatch.h"

namespace {

using vexa::decideListener;
using vexa::ListenerFacts;
using vexa::ListenerVerdict;
using vexa::LockHolder;

constexpr int kListenerServicePid = 4100;

// Whom a client talks to: the process holding the ready lock, or, where that
// process is out of sight, a listener of a user no member can act as.
TEST(ServiceListenerDecisionTest, OnlyTheReadyLockHolderOrAnUnfakeableUserIsTheService) {
    struct Case {
        const char* label;
        LockHolder::Kind holder;
        int peerPid;
        bool unfakeable;
        ListenerVerdict expected;
    };
    const Case cases[] = {
        {"holder listens", LockHolder::Kind::kTaker, kListenerServicePid, false, ListenerVerdict::kService},
        {"holder listens, root", LockHolder::Kind::kTaker, kListenerServicePid, true, ListenerVerdict::kService},
        {"a member's listener beside a seen service", LockHolder::Kind::kTaker, 77, false, ListenerVerdict::kOther},
        // A user who cannot be faked still is not the service when the
        // service is in sight and another process listens.
        {"root's listener beside a seen service", LockHolder::Kind::kTaker, 77, true, ListenerVerdict::kOther},
        {"a listener out of sight beside a seen service", LockHolder::Kind::kTaker, 0, true, ListenerVerdict::kOther},
        {"service out of sight, member's listener out of sight", LockHolder::Kind::kUnseen, 0, false,
         ListenerVerdict::kUnconfirmable},
        {"service out of sight, member's listener in sight", LockHolder::Kind::kUnseen, 77, false,
         ListenerVerdict::kUnconfirmable},
        {"service out of sight, root's or own listener", LockHolder::Kind::kUnseen, 0, true, ListenerVerdict::kService},
        {"no ready lock held", LockHolder::Kind::kFree, kListenerServicePid, true, ListenerVerdict::kNoReadyService},
        {"ready lock kept by an heir", LockHolder::Kind::kHeir, kListenerServicePid, true,
         ListenerVerdict::kNoReadyService},
        // /proc hides the taker (hidepid), which listens: it is alive.
        {"ready lock's taker hidden, listening", LockHolder::Kind::kEndedTaker, kListenerServicePid, false,
         ListenerVerdict::kService},
        {"ready lock's taker ended, another listens", LockHolder::Kind::kEndedTaker, 77, true,
         ListenerVerdict::kNoReadyService},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ListenerFacts facts;
        facts.readyHolder.kind = c.holder;
        facts.readyHolder.process.pid = kListenerServicePid;
        facts.readyHolder.process.found = c.holder != LockHolder::Kind::kEndedTaker;
        facts.peer.pid = c.peerPid;
        facts.peer.uid = 1234;
        facts.peerUnfakeable = c.unfakeable;
        EXPECT_EQ(c.expected, decideListener(facts));
    }
}

// A refusal where the service cannot be seen says why and what helps.
TEST(ServiceListenerDecisionTest, UnconfirmableListenerIsRefusedWithWhatHelps) {
    ListenerFacts facts;
    facts.readyHolder.kind = LockHolder::Kind::kUnseen;
    facts.peer.uid = 1234;
    const std::string text = vexa::listenerRefusal("/s.sock", facts, ListenerVerdict::kUnconfirmable);
    EXPECT_NE(std::string::npos, text.find("pid namespace this client cannot see")) << text;
    EXPECT_NE(std::string::npos, text.find("run the service as root")) << text;
    EXPECT_EQ("", vexa::listenerRefusal("/s.sock", facts, ListenerVerdict::kService));
}

// The service's state is read only once an answer has been awaited for the
// quiet time, then once per interval; anything heard starts over.
TEST(ServiceStopWatchTest, LooksOnlyAfterAQuietWaitThenOncePerInterval) {
    using std::chrono::milliseconds;
    using Clock = vexa::ServiceStopWatch::Clock;
    vexa::ServiceStopWatch watch(milliseconds(1500), milliseconds(1000));
    const Clock::time_point t0 = Clock::now();
    struct Step {
        int atMs;
        bool awaiting;
        bool heardBefore;
        bool due;
    };
    const Step steps[] = {
        {0, false, false, false},   {100, true, false, false},  {1500, true, false, false},  {1600, true, false, true},
        {1700, true, false, false}, {2599, true, false, false}, {2600, true, false, true},   {2700, true, true, false},
        {4199, true, false, false}, {4300, true, false, true},  {4400, false, false, false}, {4500, true, false, false},
        {6000, true, false, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.atMs);
        if (step.heardBefore)
            watch.heard();
        EXPECT_EQ(step.due, watch.due(step.awaiting, t0 + milliseconds(step.atMs)));
    }
}

}  // namespace
