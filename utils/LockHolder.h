// Who holds a lock file: the one answer the client's starter and the
// service read, from what /proc tells this process.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "utils/ProcessInfo.h"

namespace vexa {

class GlobalMutex;

// The holder of one lock file, as far as this process can tell.
struct LockHolder {
    enum class Kind {
        // Nothing tells of a holder.
        kFree,
        // The process that took the lock, alive (/proc/locks names it).
        kTaker,
        // A process that holds the lock through a descriptor of the locked
        // open file while /proc/locks names no live taker: it inherited the
        // file from a taker that has ended.
        kHeir,
        // /proc/locks names the taker, which has ended, and no process whose
        // descriptors this process can read keeps the lock.
        kEndedTaker,
        // Held, by no process this process can see: one in another pid
        // namespace sharing the directory (a container's, or the host's
        // seen from a container), or another user's heir.
        kUnseen,
    };

    Kind kind = Kind::kFree;
    // kTaker, kHeir: the process; kEndedTaker: its pid only (found false).
    ProcessIdentity process;

    // True for a holder this process can name (kTaker, kHeir).
    bool named() const { return kind == Kind::kTaker || kind == Kind::kHeir; }
    // The pid a line may name (also an ended taker's); 0 when there is none.
    int pid() const;
    // "process 12 (program P, user U)", or what can be told of a holder
    // that cannot be named; for error lines.
    std::string describe() const;
    // What helps against this holder of the lock file at `path`, as a
    // sentence: ending it, and for one that cannot be named, how to find it.
    std::string remedy(const std::string& path) const;
};

// What /proc tells of one lock file, as LockHolderSearch gathers it.
struct LockFacts {
    // True when the caller knows the lock to be held (a try of it failed).
    // Otherwise a lock /proc/locks does not list counts as free: inside a
    // pid namespace it lists no holder it cannot name.
    bool knownHeld = false;
    // GlobalMutex::holderPid(): > 0 the taker's pid, 0 no line, -1 held by
    // a process that cannot be told.
    int listed = 0;
    // identifyProcess(listed) when listed > 0.
    ProcessIdentity taker;
    // The processes holding the lock through a descriptor, identified;
    // looked for only where needsDescriptorWalk says so.
    std::vector<ProcessIdentity> descriptorHolders;
};

// True when the facts leave the holder open and the processes' descriptors
// (a walk of all of /proc) may name it: no live taker is listed, and the
// lock is listed or known to be held.
bool needsDescriptorWalk(const LockFacts& facts);

// The holder the facts tell; pure. A live listed taker holds it; else the
// first descriptor holder that does not run the service's program (the
// service opens its lock files itself, close-on-exec, so a descriptor of a
// lock file it holds without being its listed taker was passed to it by a
// client: it does not make the service the holder); else an ended taker,
// or, for a lock listed or known held, a holder that cannot be seen.
LockHolder decideLockHolder(const LockFacts& facts);

// Finds the holder of one lock file, again and again: the descriptor walk is
// made at most once per `walkInterval` (its last finding stands meanwhile),
// /proc/locks is read every time. One object per lock file; not
// thread-safe.
class LockHolderSearch {
public:
    explicit LockHolderSearch(std::chrono::milliseconds walkInterval = std::chrono::seconds(1));

    // The holder of `file`'s lock; `knownHeld` as in LockFacts. Takes no
    // lock.
    LockHolder holderOf(GlobalMutex& file, bool knownHeld);

    // A single lookup, for a line.
    static LockHolder find(GlobalMutex& file, bool knownHeld);

private:
    const std::chrono::milliseconds walkInterval_;
    std::chrono::steady_clock::time_point nextWalk_{};
    std::vector<ProcessIdentity> walked_;
};

}  // namespace vexa
