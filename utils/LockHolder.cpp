/*
 * Names the holder of a lock file from what /proc shows. holderOf gathers LockFacts: it reads the
 * listed holder from GlobalMutex on every call, and walks process descriptors only when
 * needsDescriptorWalk asks and the walk interval has passed. decideLockHolder turns those facts
 * into a LockHolder without touching the system, and describe and remedy turn the holder into text
 * for error lines.
 */
#include "utils/LockHolder.h"

#include "utils/GlobalMutex.h"
#include "utils/LockFileSharing.h"

namespace vexa {

int LockHolder::pid() const {
    // An ended taker still yields its listed pid, so that lines can name it; free and unseen
    // holders give 0.
    return kind == Kind::kFree || kind == Kind::kUnseen ? 0 : process.pid;
}

std::string LockHolder::describe() const {
    switch (kind) {
        case Kind::kTaker:
        case Kind::kHeir:
            return process.describe();
        case Kind::kEndedTaker:
            // The lock belongs to the open file, which a child of the process
            // that took it may have inherited and kept past that process's end.
            return "a process /proc/locks cannot name (it names process " + std::to_string(process.pid) +
                   ", which has ended; a process that inherited its open lock file keeps the lock)";
        case Kind::kUnseen:
            return "a process that cannot be seen from here (/proc/locks lists no holder that can be named, and no "
                   "process whose descriptors this process can read holds it: a process in another pid namespace "
                   "that shares the directory, such as a container's, or another user's process)";
        case Kind::kFree:
            break;
    }
    return "no process";
}

std::string LockHolder::remedy(const std::string& path) const {
    // Only a named holder has a live pid to end. An ended taker's pid is gone, so it gets the
    // search instructions, just as an unseen holder does.
    if (named()) {
        return "Its user or an administrator can end it (kill " + std::to_string(process.pid) + ").";
    }
    // find is on every system; /proc shows a process's descriptors only to
    // root and to that process's user, and only those of its pid namespace.
    return "The holder is among the processes that have the file open, listed as /proc/<pid>/fd/<fd> by: find "
           "/proc/[0-9]*/fd -lname " +
           path +
           " (it lists another user's holder only when run as root or as that user, and a process of another pid "
           "namespace only where that process runs or on the host; the holder's /proc/<pid>/fdinfo/<fd> shows a "
           "\"lock:\" line); its user or an administrator can end it.";
}

bool needsDescriptorWalk(const LockFacts& facts) {
    // Examples: listed 1234 with its taker found needs no walk; listed 1234 with the taker gone,
    // or listed -1, walks; listed 0 walks only when knownHeld is true, since otherwise the lock
    // counts as free.
    const bool liveTaker = facts.listed > 0 && facts.taker.found;
    return !liveTaker && (facts.listed != 0 || facts.knownHeld);
}

LockHolder decideLockHolder(const LockFacts& facts) {
    LockHolder holder;
    // A live listed taker wins over any descriptor holders.
    if (facts.listed > 0 && facts.taker.found) {
        holder.kind = LockHolder::Kind::kTaker;
        holder.process = facts.taker;
        return holder;
    }
    for (const ProcessIdentity& process : facts.descriptorHolders) {
        // Processes sharing the held open file all hold the lock: the first
        // (usually the eldest) is named.
        if (process.found && !LockFileSharing::runsServiceProgram(process)) {
            holder.kind = LockHolder::Kind::kHeir;
            holder.process = process;
            return holder;
        }
    }
    // No usable descriptor holder was found. A positive listing gives an ended taker, with only
    // its pid filled in.
    if (facts.listed > 0) {
        holder.kind = LockHolder::Kind::kEndedTaker;
        holder.process.pid = facts.listed;
        return holder;
    }
    // A listing of -1, or a failed try, means the lock is held by someone unseen; otherwise kind
    // stays kFree.
    if (facts.listed < 0 || facts.knownHeld) {
        holder.kind = LockHolder::Kind::kUnseen;
    }
    return holder;
}

LockHolderSearch::LockHolderSearch(std::chrono::milliseconds walkInterval) : walkInterval_(walkInterval) {}

LockHolder LockHolderSearch::holderOf(GlobalMutex& file, bool knownHeld) {
    LockFacts facts;
    facts.knownHeld = knownHeld;
    facts.listed = file.holderPid();
    if (facts.listed > 0) {
        facts.taker = identifyProcess(facts.listed);
    }
    if (needsDescriptorWalk(facts)) {
        const auto now = std::chrono::steady_clock::now();
        // nextWalk_ starts at the clock's epoch, so the first walk runs at once. Between walks the
        // last list stands, even if the holders have changed meanwhile.
        if (now >= nextWalk_) {
            nextWalk_ = now + walkInterval_;
            // The list is cleared before refilling, so a holder that has gone since the last walk
            // is not kept.
            walked_.clear();
            for (int pid : file.holdersByDescriptors()) {
                walked_.push_back(identifyProcess(pid));
            }
        }
        // The list is copied only when a walk is needed, so facts with a live taker carry no
        // descriptor holders.
        facts.descriptorHolders = walked_;
    }
    return decideLockHolder(facts);
}

LockHolder LockHolderSearch::find(GlobalMutex& file, bool knownHeld) {
    // A fresh search has no earlier walk, so it walks whenever needsDescriptorWalk asks.
    LockHolderSearch search;
    return search.holderOf(file, knownHeld);
}

}  // namespace vexa
