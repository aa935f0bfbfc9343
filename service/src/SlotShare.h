// Each user's share of the connection slots. The slots are shared by every
// client of the service, so one user (peer uid), with any number of idle
// connections, must not take the slots other users need to connect at all.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <vector>

namespace vexa {

// Rule, for a connection just accepted into a slot: its user takes the slot
// when it holds fewer than `floor` connections, or when at least `reserve`
// slots stay free beside it; so one user holds at most all but `reserve`
// slots, and each other user still finds `floor` of them. Otherwise the
// connection is over its user's share: it is told so (its first request,
// a registration, is answered with a refusal) while its user has fewer than
// `tellAtOnce` such connections waiting for their answer, each for at most
// `tellFor`; beyond that it is closed at once.
//
// A connection counts from its admission until it no longer holds its slot:
// a later connection in the same slot ends its count, and so does the
// `holdsSlot` test that the count of a user at its share is checked with
// (at most once per `recount`), which finds connections closed meanwhile.
//
// The clock is handed in (`now`). Not thread-safe: the listen thread alone
// uses it.
class SlotShare {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        size_t reserve = 512;
        size_t floor = 16;
        size_t tellAtOnce = 4;
        Clock::duration tellFor = std::chrono::seconds(2);
        Clock::duration recount = std::chrono::milliseconds(100);
    };

    enum class Verdict {
        Take,    // within its user's share
        Tell,    // over it: answer its registration with the refusal, then close
        Refuse,  // over it, and its user has enough being told: close at once
    };

    // `holdsSlot(id)`: whether connection `id` still holds its slot.
    SlotShare(const Limits& limits, std::function<bool(int id)> holdsSlot);

    // For connection `id` of user `uid`, accepted into its slot while
    // `freeSlots` other slots are free.
    Verdict admit(int id, unsigned uid, size_t freeSlots, Clock::time_point now);
    // For connection `id`, accepted into its slot, whose peer may hold none
    // at all: Tell or Refuse as for a connection over the share of `uid`
    // (never Take), so that at most `tellAtOnce` such connections of `uid`
    // wait for their answer at a time.
    Verdict refuse(int id, unsigned uid, Clock::time_point now);

    // A told connection was answered (or closed): its time no longer runs.
    // Its slot still counts until it is free.
    void told(int id);
    // Told connections whose time ran out, each once; to be closed.
    std::vector<int> takeUntold(Clock::time_point now);

    // Connections counted for `uid` (told ones included).
    size_t heldBy(unsigned uid) const;
    // Whether the last verdict for `uid` was its first refusal (Tell or
    // Refuse) since it last took a slot: one log line per episode.
    bool firstRefusal(unsigned uid) const;
    // Refusals of `uid` since it last took a slot.
    unsigned long refusalsOf(unsigned uid) const;

private:
    struct Holder {
        int id = 0;  // 0: the slot counts for nobody
        unsigned uid = 0;
        bool telling = false;
    };
    struct User {
        size_t held = 0;     // taken slots
        size_t telling = 0;  // told slots whose answer is due
        unsigned long refusals = 0;
    };
    struct Told {
        int id;
        Clock::time_point until;
    };

    void drop(Holder& holder);
    // Enters the verdict for connection `id` of `uid` in slot `holder`.
    Verdict enter(Holder& holder, int id, unsigned uid, bool overShare, Clock::time_point now);
    // Forgets the holders of `uid` whose connection is gone.
    void recount(unsigned uid, Clock::time_point now);

    const Limits limits_;
    const std::function<bool(int)> holdsSlot_;
    std::vector<Holder> holders_;  // by slot
    std::map<unsigned, User> users_;
    std::vector<Told> telling_;
    Clock::time_point nextRecount_;
};

}  // namespace vexa
