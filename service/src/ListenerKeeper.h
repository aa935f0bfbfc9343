// Keeps a listening socket reachable at its path.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "utils/AccessController.h"

namespace IPC {
class ConnectionUDS;
class Poller;
}  // namespace IPC

namespace vexa {

// Rebinds of one socket, grouped into episodes for the log, so that a member
// who swaps the socket again and again cannot flood it: the first rebind of
// an episode is told at once, the others are counted and told in one line
// when the episode ends (no rebind for kQuiet) and, while it goes on, at
// most once per kSummaryEvery. The clock is the caller's. Not thread-safe.
class RebindEpisode {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::seconds kQuiet{5};
    static constexpr std::chrono::seconds kSummaryEvery{60};

    // What a summary line tells.
    struct Untold {
        int rebinds = 0;     // 0: no line is due
        int movedAside = 0;  // of those, the times a directory was moved aside
        long seconds = 0;    // since the episode began
    };

    // What of one rebind is told at once.
    struct Tell {
        bool rebind = false;      // it opens an episode
        bool movedAside = false;  // the episode's first directory moved aside
    };
    // A rebind at `now` (`movedAside`: after a directory at the path was
    // moved aside). What is not told at once is counted.
    Tell rebound(TimePoint now, bool movedAside);
    // The rebinds not told yet, when a line about them is due at `now` (the
    // episode has ended, or has gone on kSummaryEvery since its last line);
    // they count as told then. An episode that ends closes even with
    // nothing left to tell.
    Untold due(TimePoint now);

private:
    bool open_ = false;
    TimePoint start_{};
    TimePoint last_{};
    TimePoint lastLine_{};
    bool movedTold_ = false;
    Untold untold_;
};

// The socket directory is the group's, so that any member's service can
// replace what a dead service left; any member can as well remove or replace
// a live service's socket file. The listen thread that owns a listener asks
// its keeper now and then; when the file at the path is no longer the
// listener's, a new listener is bound there (replacing whatever was put
// there) and the old one closed, leaving the file alone. Connections already
// accepted are not touched.
//
// Listen thread only: the keeper and the listener belong to it.
class ListenerKeeper {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `clock` tells the time for the checks and the log's episodes; the
    // steady clock when empty.
    ListenerKeeper(std::string path, AccessAttribute access, Clock clock = {});

    // At most every 100 ms: when `listener` no longer holds its socket file,
    // replaces it by a new listener on `poller` (a spare descriptor
    // reserved; a directory at the path moved aside), true when replaced.
    // Logged once per episode of replacements, with their count (see
    // RebindEpisode). A listener that cannot be made is logged once per
    // episode and tried again 2 s later; `listener` stays as it was then.
    // `takeQueued`, when given, is called with the replaced listener before
    // it is closed, to accept the connections already queued on it (a close
    // would reset them). Never throws.
    using TakeQueued = std::function<void(IPC::ConnectionUDS& replaced)>;
    bool keep(std::shared_ptr<IPC::ConnectionUDS>* listener, IPC::Poller* poller, const TakeQueued& takeQueued = {});

private:
    // The line for rebinds counted but not told yet, when one is due.
    void tellEpisode(std::chrono::steady_clock::time_point now);

    const std::string path_;
    const AccessAttribute access_;
    const Clock clock_;
    std::chrono::steady_clock::time_point nextCheck_;
    bool failing_ = false;
    RebindEpisode episode_;
};

}  // namespace vexa
