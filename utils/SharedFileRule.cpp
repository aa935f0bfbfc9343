/*
 * Evaluates the rule as one chain of early returns, in a fixed order: what is at the path, then
 * this process's own entry, then root's service, then a stranger's entry, and last one of root's
 * or a member's.
 */
#include "utils/SharedFileRule.h"

namespace vexa {

namespace {

using Actor = SharedFileFacts::Actor;
using Entry = SharedFileFacts::Entry;
using Owner = SharedFileFacts::Owner;

// A client's starter never replaces another's entry; any other actor may, but only where the
// parent directory lets it remove the entry.
bool mayReplace(const SharedFileFacts& facts) {
    return facts.actor != Actor::kClient && facts.removable;
}

}  // namespace

SharedFileUse decideSharedFileUse(const SharedFileFacts& facts) {
    if (facts.entry == Entry::kMissing) {
        return SharedFileUse::kCreate;
    }
    if (facts.entry == Entry::kOther) {
        return facts.directory && mayReplace(facts) ? SharedFileUse::kReplace : SharedFileUse::kRefuse;
    }
    if (facts.owner == Owner::kSelf) {
        return facts.shipped ? SharedFileUse::kUse : SharedFileUse::kShare;
    }
    // Only an expected entry that is not this process's own gets here, so root's service takes
    // over anything except a stranger's removable lock file.
    if (facts.actor == Actor::kService && facts.actorIsRoot) {
        if (facts.owner == Owner::kStranger && !facts.directory && facts.removable) {
            return SharedFileUse::kReplace;
        }
        return SharedFileUse::kTakeOver;
    }
    if (facts.owner == Owner::kStranger) {
        return !facts.directory && mayReplace(facts) ? SharedFileUse::kReplace : SharedFileUse::kRefuse;
    }
    if (!facts.usable || (facts.directory && !facts.shipped)) {
        return SharedFileUse::kRefuse;
    }
    return SharedFileUse::kUse;
}

const char* sharedFileUseName(SharedFileUse use) {
    switch (use) {
        case SharedFileUse::kUse:
            return "use";
        case SharedFileUse::kCreate:
            return "create";
        case SharedFileUse::kShare:
            return "share";
        case SharedFileUse::kTakeOver:
            return "take over";
        case SharedFileUse::kReplace:
            return "replace";
        case SharedFileUse::kRefuse:
            return "refuse";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "?";
}

}  // namespace vexa
