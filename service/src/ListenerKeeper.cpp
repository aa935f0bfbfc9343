/*
 * Checks at most once per interval whether the listener still holds its socket file; when it does
 * not, keep moves aside a directory at the path, binds a replacement, swaps it into the caller's
 * pointer, then drains and closes the old one. RebindEpisode only decides what of these rebinds
 * reaches the log, and tellEpisode asks it after every check, so a summary can come out even when
 * nothing is rebound.
 */
#include "service/src/ListenerKeeper.h"

#include <exception>

#include "utils/ConnectionUDS.h"
#include "utils/Log.h"

namespace vexa {

namespace {

// A removed or replaced socket is bound again within this time.
constexpr std::chrono::milliseconds kCheckInterval(100);
constexpr std::chrono::seconds kRetryInterval(2);

}  // namespace

// Definitions of the in-class constants; before C++17 they are needed once the constants are bound
// to references, as chrono's comparison operators do.
constexpr std::chrono::seconds RebindEpisode::kQuiet;
constexpr std::chrono::seconds RebindEpisode::kSummaryEvery;

// A closed episode opens anew here with its counts reset, and only this opening rebind is told;
// later ones are counted. With directories moved aside on the first and third rebinds, the first
// sets tell.movedAside and the third adds one to the count.
RebindEpisode::Tell RebindEpisode::rebound(TimePoint now, bool movedAside) {
    last_ = now;
    Tell tell;
    if (!open_) {
        open_ = true;
        start_ = now;
        lastLine_ = now;
        movedTold_ = false;
        untold_ = Untold();
        tell.rebind = true;
    } else {
        ++untold_.rebinds;
    }
    if (movedAside && !movedTold_) {
        movedTold_ = true;
        tell.movedAside = true;
    } else if (movedAside) {
        ++untold_.movedAside;
    }
    return tell;
}

// Rebinds at 0 s (told), 1 s and 2 s, asked at 7 s: 5 s of quiet ends the episode and the line
// tells 2 rebinds within 7 s. Asked at 4 s instead, nothing is due yet.
RebindEpisode::Untold RebindEpisode::due(TimePoint now) {
    if (!open_) {
        return Untold();
    }
    const bool ended = now - last_ >= kQuiet;
    open_ = !ended;
    if (untold_.rebinds == 0 || (!ended && now - lastLine_ < kSummaryEvery)) {
        return Untold();
    }
    Untold told = untold_;
    told.seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(now - start_).count());
    untold_ = Untold();
    lastLine_ = now;
    return told;
}

ListenerKeeper::ListenerKeeper(std::string path, AccessAttribute access, Clock clock)
    : path_(std::move(path)),
      access_(std::move(access)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void ListenerKeeper::tellEpisode(std::chrono::steady_clock::time_point now) {
    const RebindEpisode::Untold untold = episode_.due(now);
    if (untold.rebinds == 0) {
        return;
    }
    if (untold.movedAside > 0) {
        LOGW(
            "Warning: Socket %s was removed or replaced %d more times within %ld s (%d more directories moved "
            "aside); it has been bound again each time.",
            path_, untold.rebinds, untold.seconds, untold.movedAside);
    } else {
        LOGW(
            "Warning: Socket %s was removed or replaced %d more times within %ld s; it has been bound again each time.",
            path_, untold.rebinds, untold.seconds);
    }
}

bool ListenerKeeper::keep(std::shared_ptr<IPC::ConnectionUDS>* listener, IPC::Poller* poller,
                          const TakeQueued& takeQueued) {
    const auto now = clock_();
    // nextCheck_ starts at the clock's epoch, so the first call checks; a null listener is not
    // checked and sets no next check.
    if (now < nextCheck_ || !*listener) {
        return false;
    }
    nextCheck_ = now + kCheckInterval;
    if ((*listener)->holdsSocketFile()) {
        tellEpisode(now);
        return false;
    }
    // A directory planted at the name would keep the socket from it.
    const bool moved = IPC::ConnectionUDS::clearSocketName(path_) > 0;
    auto replacement = std::make_shared<IPC::ConnectionUDS>(poller);
    try {
        replacement->create(path_, access_);
        replacement->listen();
    } catch (const std::exception& e) {
        if (!failing_) {
            LOGE("Error: Socket %s was removed or replaced and cannot be bound again: %s", path_, e.what());
            failing_ = true;
        }
        // Each failed bind also writes a report: tried less often meanwhile.
        nextCheck_ = now + kRetryInterval;
        replacement->close();
        return false;
    }
    replacement->reserveSpareDescriptor();
    std::shared_ptr<IPC::ConnectionUDS> replaced = std::move(*listener);
    *listener = replacement;
    // The file now belongs to the replacement, so the old listener gives it up before its close
    // below. Its queue is taken before that close.
    replaced->releaseSocketFile();
    if (takeQueued) {
        try {
            takeQueued(*replaced);
        } catch (const std::exception& e) {
            LOGE("Error: connections queued on the replaced socket %s could not be taken: %s", path_, e.what());
        }
    }
    replaced->close();
    failing_ = false;
    const RebindEpisode::Tell tell = episode_.rebound(now, moved);
    if (tell.movedAside) {
        LOGW("Warning: A directory at %s has been moved aside.", path_);
    }
    if (tell.rebind) {
        LOGW("Warning: Socket %s was removed or replaced; it has been bound again.", path_);
    }
    tellEpisode(now);
    return true;
}

}  // namespace vexa
