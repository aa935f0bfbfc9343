/*
 * Drives vexa::decideSharedFileUse through a table of fact combinations and checks the decision
 * for each. Each row is copied field by field into a fresh SharedFileFacts. Decisions are compared
 * by their sharedFileUseName, so a mismatch prints readable names together with the row label.
 */
#include "utils/SharedFileRule.h"

#include <gtest/gtest.h>

namespace {

using vexa::SharedFileFacts;
using vexa::SharedFileUse;
using Actor = SharedFileFacts::Actor;
using Entry = SharedFileFacts::Entry;
using Owner = SharedFileFacts::Owner;

// Who may use, make, share, take over, replace or must refuse a file where
// the service lives: nobody else's file is changed but by root's own
// service, a stranger's lock file is never used, and nothing a member left
// stays a member's under root's service.
TEST(SharedFileRuleTest, UseIsDecidedFromTheFacts) {
    // One row: the facts given to the decision and the use it must return.
    struct Case {
        const char* label;
        Actor actor;
        // Copied to actorIsRoot: whether the actor runs as root.
        bool root;
        // True where the path should hold a directory rather than a lock file, as the labels use
        // it.
        bool directory;
        // kMissing when nothing is there, kExpected for the right kind of entry, and kOther for
        // something else at the path, such as a link at a lock path.
        Entry entry;
        Owner owner;
        // For the client's own lock file this alone separates the cases: true gives kUse, while
        // false (mode 0640) gives kShare.
        bool shipped;
        // For a member's lock file seen by a client that is not root, true gives kUse and false
        // (mode 0600) gives kRefuse.
        bool usable;
        // With a member's file at the directory's path under a service that is not root, true
        // gives kReplace and false (sticky) gives kRefuse.
        bool removable;
        SharedFileUse use;
    };
    // Rows that differ in one fact show what that fact decides. For root's service, a stranger's
    // directory is taken over but a stranger's lock file is replaced. Root's running service takes
    // over a member's lock file, while root's starting service or root's client uses it as it is.
    const Case cases[] = {
        // Nothing there.
        {"client, no lock file", Actor::kClient, false, false, Entry::kMissing, Owner::kSelf, false, false, false,
         SharedFileUse::kCreate},
        {"service, no directory", Actor::kService, false, true, Entry::kMissing, Owner::kSelf, false, false, false,
         SharedFileUse::kCreate},
        // Something that does not belong at the path.
        {"link at a lock path, root's service", Actor::kService, true, false, Entry::kOther, Owner::kStranger, false,
         false, true, SharedFileUse::kRefuse},
        {"file at the directory's path, removable", Actor::kService, false, true, Entry::kOther, Owner::kMember, false,
         true, true, SharedFileUse::kReplace},
        {"file at the directory's path, sticky", Actor::kService, false, true, Entry::kOther, Owner::kMember, false,
         true, false, SharedFileUse::kRefuse},
        {"file at the directory's path, client", Actor::kClient, false, true, Entry::kOther, Owner::kSelf, false, true,
         true, SharedFileUse::kRefuse},
        // Its own.
        {"own, as shipped", Actor::kClient, false, false, Entry::kExpected, Owner::kSelf, true, true, true,
         SharedFileUse::kUse},
        {"own, mode 0640", Actor::kClient, false, false, Entry::kExpected, Owner::kSelf, false, true, true,
         SharedFileUse::kShare},
        {"root's own directory, mode 0700", Actor::kService, true, true, Entry::kExpected, Owner::kSelf, false, true,
         true, SharedFileUse::kShare},
        // Root's service takes over what is not its own.
        {"member's lock file, root's service", Actor::kService, true, false, Entry::kExpected, Owner::kMember, true,
         true, true, SharedFileUse::kTakeOver},
        {"member's directory as shipped, root's service", Actor::kService, true, true, Entry::kExpected, Owner::kMember,
         true, true, true, SharedFileUse::kTakeOver},
        {"stranger's directory, root's service", Actor::kService, true, true, Entry::kExpected, Owner::kStranger, false,
         true, true, SharedFileUse::kTakeOver},
        {"stranger's lock file, root's service", Actor::kService, true, false, Entry::kExpected, Owner::kStranger,
         false, true, true, SharedFileUse::kReplace},
        {"member's lock file, root before the alive lock", Actor::kStartingService, true, false, Entry::kExpected,
         Owner::kMember, false, true, true, SharedFileUse::kUse},
        {"member's lock file, root's client", Actor::kClient, true, false, Entry::kExpected, Owner::kMember, false,
         true, true, SharedFileUse::kUse},
        // A stranger's.
        {"stranger's lock file, starting service", Actor::kStartingService, false, false, Entry::kExpected,
         Owner::kStranger, false, true, true, SharedFileUse::kReplace},
        {"stranger's lock file, sticky directory", Actor::kService, false, false, Entry::kExpected, Owner::kStranger,
         false, true, false, SharedFileUse::kRefuse},
        {"stranger's lock file, client", Actor::kClient, false, false, Entry::kExpected, Owner::kStranger, true, true,
         true, SharedFileUse::kRefuse},
        {"stranger's directory, member's service", Actor::kService, false, true, Entry::kExpected, Owner::kStranger,
         true, true, true, SharedFileUse::kRefuse},
        // Root's or a member's, for a member.
        {"member's lock file, readable", Actor::kClient, false, false, Entry::kExpected, Owner::kMember, false, true,
         false, SharedFileUse::kUse},
        {"member's lock file, mode 0600", Actor::kClient, false, false, Entry::kExpected, Owner::kMember, false, false,
         false, SharedFileUse::kRefuse},
        {"root's lock file, mode 0600, member's service", Actor::kService, false, false, Entry::kExpected, Owner::kRoot,
         false, false, false, SharedFileUse::kRefuse},
        {"root's directory as shipped", Actor::kService, false, true, Entry::kExpected, Owner::kRoot, true, true, false,
         SharedFileUse::kUse},
        {"member's directory, mode 0700", Actor::kService, false, true, Entry::kExpected, Owner::kMember, false, true,
         true, SharedFileUse::kRefuse},
    };
    // Every Case field except label and use is copied into the facts for that row.
    for (const Case& c : cases) {
        SharedFileFacts facts;
        facts.actor = c.actor;
        facts.actorIsRoot = c.root;
        facts.directory = c.directory;
        facts.entry = c.entry;
        facts.owner = c.owner;
        facts.shipped = c.shipped;
        facts.usable = c.usable;
        facts.removable = c.removable;
        // Comparing names instead of enum values makes a failure print both decisions readably,
        // followed by the row label.
        EXPECT_STREQ(vexa::sharedFileUseName(c.use), vexa::sharedFileUseName(vexa::decideSharedFileUse(facts)))
            << c.label;
    }
}

}  // namespace
