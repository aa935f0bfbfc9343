// May a file or directory where the service lives be used as it is, made,
// given the group's group and mode, taken over, replaced or refused. One rule
// over facts gathered elsewhere (LockFileSharing gathers them and carries the
// outcome out), read by the service, the kindler starter and the client's
// starter alike.
#pragma once

namespace vexa {

struct SharedFileFacts {
    // Who asks, and so what it may do to another user's file.
    enum class Actor {
        // A client's starter: uses what it finds, shares only its own.
        kClient,
        // A service that does not hold the alive lock yet: it may replace a
        // stranger's lock file (whose locks tell nothing), nothing more.
        kStartingService,
        // The one service, holding the alive lock, or its kindler starter:
        // as root it takes over whatever is not its own.
        kService,
    };
    // What is at the path, against what belongs there.
    enum class Entry {
        kMissing,
        // A regular file at a lock path; a directory (no link) at the socket
        // directory's path.
        kExpected,
        // Anything else: a link, a FIFO, a directory at a lock path, a file
        // at the directory's path.
        kOther,
    };
    // Whose it is, as this process judges owners.
    enum class Owner {
        kSelf,    // this process's effective user
        kRoot,    // root, when this process is not root
        kMember,  // the service user or a member of the group
        kStranger,
    };

    Actor actor = Actor::kClient;
    bool actorIsRoot = false;
    // The socket directory rather than a lock file.
    bool directory = false;
    Entry entry = Entry::kMissing;
    Owner owner = Owner::kSelf;
    // Group and mode as shipped: the group's, 0660 for a lock file; 0770 and
    // nothing for others for the directory.
    bool shipped = false;
    // This process could open it as it needs to (a lock file read-only).
    bool usable = true;
    // The parent directory lets this process remove or rename the entry (it
    // is root, owns the entry or the directory, or the directory is not
    // sticky and is writable to it).
    bool removable = false;
};

enum class SharedFileUse {
    kUse,       // as it is
    kCreate,    // nothing there: make it (group and mode as shipped)
    kShare,     // this process's own: give it the shipped group and mode
    kTakeOver,  // root's service: make it root's, group and mode as shipped, in place
    kReplace,   // put it aside for a new one of this process's
    kRefuse,    // not to be used: say whose it is and what helps
};

// The rule; pure.
// - Nothing there: made. Something that does not belong there: only the
//   socket directory's path is cleared (by the service, where it may); a
//   lock path holding anything but a regular file is refused.
// - Its own: used, or given the shipped group and mode first.
// - Root's service takes over every other user's file and directory in
//   place (so that no member keeps the power to change its mode), but
//   replaces a stranger's lock file, whose locks tell nothing.
// - A stranger's lock file is replaced by a service where it may; anything
//   else of a stranger's is refused.
// - Root's or a member's: used when this process can use it, refused
//   otherwise; a socket directory whose group or mode is not as shipped is
//   refused (a stranger could reach or swap the sockets, or members could
//   not).
SharedFileUse decideSharedFileUse(const SharedFileFacts& facts);

// "use", "create", ...: for lines and tests.
const char* sharedFileUseName(SharedFileUse use);

}  // namespace vexa
