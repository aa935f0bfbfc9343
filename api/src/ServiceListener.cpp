/*
 * Decides whether the process listening on the service's socket is the service by comparing its
 * credentials with the holder of the ready lock. gatherListenerFacts collects the holder, the
 * peer's credentials and whether the peer's user is unfakeable; decideListener turns those facts
 * into a verdict; listenerRefusal words any verdict but kService for an error line.
 * probeServiceListener repeats probe, gather and decide, pausing kListenerRetryPause between
 * tries, until the listener is the service or the budget has passed.
 */
#include "api/src/ServiceListener.h"

#include <thread>

#include "utils/GlobalMutex.h"
#include "utils/ProcessInfo.h"
#include "utils/UserGroups.h"

namespace vexa {

// Must name the same file as ServiceStarter's kReadyLockPath, or client and starter would judge
// the service by different locks.
const char* const kServiceReadyLockPath = "/var/tmp/vexa_service_ready.mutex";

ListenerVerdict decideListener(const ListenerFacts& facts) {
    switch (facts.readyHolder.kind) {
        case LockHolder::Kind::kTaker:
            // Only an exact pid match counts: with ready holder 4120, listener 4120 gives kService
            // and listener 4177 gives kOther.
            return facts.peer.pid == facts.readyHolder.process.pid ? ListenerVerdict::kService
                                                                   : ListenerVerdict::kOther;
        case LockHolder::Kind::kUnseen:
            // Nothing here can confirm the listener: only a user no member
            // can act as is trusted.
            return facts.peerUnfakeable ? ListenerVerdict::kService : ListenerVerdict::kUnconfirmable;
        case LockHolder::Kind::kEndedTaker:
            // A taker /proc does not show (mounted with hidepid) is alive
            // when it is the listener itself.
            if (facts.peer.pid > 0 && facts.peer.pid == facts.readyHolder.process.pid) {
                return ListenerVerdict::kService;
            }
            break;
        case LockHolder::Kind::kFree:
        case LockHolder::Kind::kHeir:
            // The service takes the ready lock itself and holds it while it
            // lives: a holder that is not its live taker is no service.
            break;
    }
    // Reached for a free lock, an heir, and an ended taker that is not the listener.
    return ListenerVerdict::kNoReadyService;
}

std::string listenerRefusal(const std::string& socketPath, const ListenerFacts& facts, ListenerVerdict verdict) {
    // A peer pid of 0 means the listener is outside this pid namespace, so no pid can be named.
    const std::string listener = (facts.peer.pid > 0 ? "process " + std::to_string(facts.peer.pid)
                                                     : std::string("a process outside this pid namespace")) +
                                 " of user " + describeUser(facts.peer.uid);
    switch (verdict) {
        case ListenerVerdict::kService:
            return "";
        case ListenerVerdict::kOther:
            return "the socket " + socketPath + " is served by " + listener + ", not by the VEXA Service (" +
                   facts.readyHolder.describe() + ", which holds its ready lock)";
        case ListenerVerdict::kNoReadyService:
            return "no VEXA Service holds its ready lock (found: " + facts.readyHolder.describe() +
                   "), so the listener at " + socketPath + " (" + listener + ") cannot be confirmed as the service";
        case ListenerVerdict::kUnconfirmable:
            return "the service of another user runs in a pid namespace this client cannot see, and the listener "
                   "at " +
                   socketPath + " (" + listener +
                   ") cannot be told from a member posing as the service; run the service as root (or as "
                   "api_settings.service_user), or run the application where it can see the service's process";
    }
    // Reached only by a value outside the enumeration.
    return "";
}

ListenerFacts gatherListenerFacts(GlobalMutex& ready, LockHolderSearch& search, bool readyKnownHeld,
                                  const PeerCredentials& peer, const ServiceTrust& trust) {
    ListenerFacts facts;
    // The holder is looked up before the other facts, and no lock is taken to find it.
    facts.readyHolder = search.holderOf(ready, readyKnownHeld);
    facts.peer = peer;
    facts.peerUnfakeable = isUnfakeableServiceUser(peer.uid, trust);
    return facts;
}

ListenerVerdict probeServiceListener(const std::string& socketPath, GlobalMutex& ready, LockHolderSearch& search,
                                     bool readyKnownHeld, const ServiceTrust& trust, std::chrono::milliseconds budget,
                                     ListenerFacts* facts) {
    // The deadline is fixed once; the last try may run past it by one pause plus one probe.
    const auto deadline = std::chrono::steady_clock::now() + budget;
    // An unconfirmable listener met once is what the probe tells, though
    // the path was empty or swapped at the last try.
    bool unconfirmableMet = false;
    ListenerFacts unconfirmable;
    for (;;) {
        PeerCredentials peer;
        ListenerVerdict verdict = ListenerVerdict::kNoReadyService;
        // Any result but 1 leaves the verdict at kNoReadyService, with no peer facts gathered.
        if (probeListener(socketPath, &peer) == 1) {
            *facts = gatherListenerFacts(ready, search, readyKnownHeld, peer, trust);
            verdict = decideListener(*facts);
        } else {
            // Only the holder is refreshed; the peer facts from an earlier try stay in *facts.
            facts->readyHolder = search.holderOf(ready, readyKnownHeld);
        }
        if (verdict == ListenerVerdict::kUnconfirmable) {
            unconfirmableMet = true;
            // A copy is kept so that a later try finding nothing cannot overwrite these facts.
            unconfirmable = *facts;
        }
        if (verdict == ListenerVerdict::kService) {
            return verdict;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // For example, try 1 finds an unconfirmable listener and try 2 finds none; at the
            // deadline the result is kUnconfirmable with try 1's facts.
            if (unconfirmableMet) {
                *facts = unconfirmable;
                return ListenerVerdict::kUnconfirmable;
            }
            return verdict;
        }
        // At 200 µs apart, a 10 ms budget allows roughly 50 tries, fewer when the probes
        // themselves take time.
        std::this_thread::sleep_for(kListenerRetryPause);
    }
}

}  // namespace vexa
