// Whether the listener at the service's socket is the service: one rule,
// read by the starter and by each client's connection alike, over facts
// gathered apart.
#pragma once

#include <chrono>
#include <string>

#include "api/src/ServicePeer.h"
#include "utils/LockHolder.h"
#include "utils/PeerCredentials.h"

namespace vexa {

class GlobalMutex;

// The service's ready lock, held by the service from the moment it serves.
extern const char* const kServiceReadyLockPath;  // "/var/tmp/vexa_service_ready.mutex"

// What a client knows of one listener.
struct ListenerFacts {
    // The holder of the service's ready lock (LockHolderSearch).
    LockHolder readyHolder;
    // The listener's credentials (SO_PEERCRED): its pid as this pid namespace
    // sees it, 0 for a process outside it.
    PeerCredentials peer;
    // The listener runs as a user no member can act as: root, this process's
    // user or the configured service user (isUnfakeableServiceUser).
    bool peerUnfakeable = false;
};

enum class ListenerVerdict {
    // The listener is the process holding the ready lock (also one /proc
    // shows as ended, which the listener's own pid proves alive); or, where
    // that process cannot be seen, a process of a user no member can act as.
    kService,
    // Another process than the holder of the ready lock: a listener a
    // member put at the path for a moment, or what an ending service left.
    // Send nothing; the service binds its socket again soon.
    kOther,
    // No live process took the ready lock: no service to confirm against.
    kNoReadyService,
    // The ready lock's holder cannot be seen from here (another pid
    // namespace) and the listener runs as a member, who could pose as the
    // service: it cannot be confirmed.
    kUnconfirmable,
};

// The rule; pure.
ListenerVerdict decideListener(const ListenerFacts& facts);

// Why the listener at `socketPath` is not taken for the service, as the
// tail of an "Error: " line; for kUnconfirmable also what helps. "" for
// kService.
std::string listenerRefusal(const std::string& socketPath, const ListenerFacts& facts, ListenerVerdict verdict);

// The facts of the listener with credentials `peer`: the ready lock's
// holder found through `search` in /proc/locks (`readyKnownHeld` as in
// LockFacts). Takes no lock.
ListenerFacts gatherListenerFacts(GlobalMutex& ready, LockHolderSearch& search, bool readyKnownHeld,
                                  const PeerCredentials& peer, const ServiceTrust& trust);

// Probes the listener at `socketPath` (a connection made and closed at once,
// nothing sent) and decides on it, again a moment apart until it is the
// service or `budget` has passed: a member may put a listener of its own at
// the path at any moment, and the service binds its own there again. The
// last verdict, its facts in `*facts`; kNoReadyService (facts untouched but
// the holder) when nothing listens. An unconfirmable listener met during
// the budget is told though a later try met none.
ListenerVerdict probeServiceListener(const std::string& socketPath, GlobalMutex& ready, LockHolderSearch& search,
                                     bool readyKnownHeld, const ServiceTrust& trust, std::chrono::milliseconds budget,
                                     ListenerFacts* facts);

// How long apart a client tries a listener again after one that is not the
// service: short, as a member's listener may stand at the path most of the
// time and the service's only for moments.
constexpr std::chrono::microseconds kListenerRetryPause(200);

}  // namespace vexa
