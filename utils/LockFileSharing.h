// The one rule for the files the service shares with its group under
// /var/tmp (lock files and sockets): who may own them, which group and mode
// they get, what replaces a stranger's, and which program holds a lock.
// The service, the kindler starter, the client's starter and the client's
// check of the service's socket all read it here.
#pragma once

#include <string>

#include "utils/ProcessInfo.h"
#include "utils/SharedFileRule.h"

struct stat;

namespace vexa {

class GlobalMutex;

// The group shared files get when security_settings.user_group is not set,
// and their mode.
extern const char* const kDefaultSharingGroup;  // "users"
constexpr int kSharedFileMode = 0660;

// The name of the service's program file.
extern const char* const kServiceProgramName;  // "vexadaemon"

// Where the service's sockets live: a directory of the group without the
// sticky bit, so that any member's service can replace the sockets a dead
// service left, whoever that service ran as. A live service keeps its own
// (it binds them again when they are removed or replaced).
extern const char* const kSocketDirectory;     // "/var/tmp/vexa_sockets"
extern const char* const kServiceSocketPath;   // kSocketDirectory + "/vexa_service.sock"
extern const char* const kSnapshotSocketPath;  // kSocketDirectory + "/vexa_snapshot.sock"
constexpr int kSocketDirectoryMode = 0770;

// One group's view of the shared files. The group's id is looked up once,
// at construction. Thread-safe after construction (const members only).
class LockFileSharing {
public:
    // `group`: security_settings.user_group ("" gives the default);
    // `serviceUser`: a user name or decimal uid trusted besides the group
    // (api_settings.service_user; "" for none).
    explicit LockFileSharing(const std::string& group, const std::string& serviceUser = "");

    // security_settings.user_group as the installation's configuration file
    // ($VEXA_INSTALL_DIR/config/vexa_service.config) sets it, the default
    // when the file, the key or the installation directory is missing or
    // the value is empty. A user's or command-line file cannot change it.
    static std::string installationGroup();

    const std::string& group() const { return group_; }

    // True for the files and processes of root, this process's effective
    // user, the service user and the members of the group (by the user and
    // group databases). A group that does not exist adds nobody.
    bool isTrustedOwner(unsigned uid) const;
    // ", which is neither root, this user, the configured service user nor
    // a member of group G": the tail of every refusal of an owner.
    std::string untrustedReason() const;

    // True when this process may use the service: it runs as root or as the
    // service user, or has the group among its own (as the kernel judges
    // access to the group's files); a group that does not exist keeps nobody
    // out. Otherwise false with the reason and what helps in `*why`.
    bool mayUseService(std::string* why) const;

    // What helps against another user's file at `path` that this process
    // cannot replace: an administrator removes it, or starts the service as
    // root, which replaces it. Begins with "; ".
    static std::string foreignFileRemedy(const std::string& path);
    // "Lock file P is owned by user U, which is neither ...; <remedy>": the
    // refusal of a file whose owner is not trusted.
    std::string refusalOf(const std::string& what, const std::string& path, unsigned owner) const;

    // Gives the open lock file the group and mode 0660 where this process
    // may change them: as root, or on a file of its own (another member's
    // file was set by that member). True when done or not ours to change;
    // false with an "Error: " line when a change failed.
    bool share(GlobalMutex& file) const;

    // The facts decideSharedFileUse judges lock file `file` by, for `actor`:
    // those of the open file (its owner's uid in *owner), or, when it could
    // not be opened, of what is at its path (then not usable; *owner is left
    // as it was).
    SharedFileFacts lockFileFacts(GlobalMutex& file, SharedFileFacts::Actor actor, unsigned* owner) const;

    // Does to lock file `file` what decideSharedFileUse decides for `actor`:
    // uses it, gives this process's own file the group and mode 0660, takes
    // another user's over for root's service (owner root, the group, 0660,
    // on the open descriptor), or puts a stranger's aside for a new file of
    // this process's (GlobalMutex::replaceFile; warning naming the former
    // owner). True when the file may be used now. When refused, false with
    // errno set and the reason (naming the file, its owner and mode, and
    // what helps) logged as an "Error: " line, or stored in `*why` instead
    // when `why` is not null.
    bool claimLockFile(GlobalMutex& file, SharedFileFacts::Actor actor, std::string* why = nullptr) const;

    // For the one service, holding its alive lock: whatever is left at a
    // socket path it is about to create (no service listens there while
    // that lock is held) is removed, with a warning when its owner is not
    // trusted. False, with an "Error: " line naming the file, its owner and
    // what helps, when it cannot be removed.
    bool clearStaleSocket(const std::string& path) const;

    // For the one service, holding its alive lock, before its sockets are
    // created: makes the socket directory `path` (the group's, mode 0770)
    // or checks the one there, giving it the group and mode where this
    // process may (as root, or on its own directory). False, with an
    // "Error: " line naming the path and what helps, for anything else at
    // the path (a link, a file), a stranger's directory, or one whose group
    // or mode is not the group's and cannot be set: a stranger could swap
    // the sockets in it, or the members could not reach them.
    bool prepareSocketDirectory(const std::string& path) const;
    // For a client about to trust a socket in `path`: true when it is a
    // directory (not a link) owned by a trusted user that no one outside
    // its owner and group may write to, or a sticky one (where only an
    // entry's owner replaces it). Otherwise false with the reason in
    // `*why` (when not null).
    bool socketDirectoryTrusted(const std::string& path, std::string* why) const;

    // True when `process` runs the service's program: its program file is
    // named vexadaemon, or, when that file cannot be read (another user's
    // process), its command is. /proc's name (comm) does not count: any
    // process can take it.
    static bool runsServiceProgram(const ProcessIdentity& process);

private:
    SharedFileFacts::Owner ownerOf(unsigned uid) const;
    // The facts of an entry of user `uid`, group `gid` and mode `mode` at
    // `path`, of the kind expected.
    SharedFileFacts factsOf(SharedFileFacts::Actor actor, bool directory, const std::string& path, unsigned uid,
                            unsigned gid, unsigned mode) const;
    // The facts of what is at `path` itself (a link not followed); *st gets
    // its status when there is something.
    SharedFileFacts pathFacts(const std::string& path, bool directory, SharedFileFacts::Actor actor,
                              struct stat* st) const;
    // Why lock file `file`, which could not be opened, cannot be used, and
    // what helps.
    std::string unusableLockFile(GlobalMutex& file) const;
    // The service's refusal of a stranger's lock file it may not remove.
    std::string cannotReplace(const std::string& path, unsigned owner, int err) const;
    // Makes the open lock file root's, with the group and mode 0660.
    bool takeOverLockFile(GlobalMutex& file, unsigned owner) const;
    // Puts the lock file aside for a new one; false with errno when it may
    // not be removed.
    static bool replaceLockFile(GlobalMutex& file);
    // As root, or for a file of this process's own user.
    static bool mayChangeFileOf(unsigned owner);
    // Gives the directory the group and mode 0770 (and, with `toRoot`, root
    // as its owner). Logs and returns false when refused.
    bool takeSocketDirectory(const std::string& path, unsigned owner, bool toRoot) const;
    // "<installation>/bin/vexadaemon -d", for texts.
    static std::string rootStartCommand();
    // "<installation>/config/vexa_service.config", for texts.
    static std::string installationConfigPath();

    std::string group_;
    std::string serviceUser_;
    // Looked up once; false when the group does not exist.
    bool groupExists_ = false;
    unsigned gid_ = 0;
    bool serviceUserExists_ = false;
    unsigned serviceUid_ = 0;
};

}  // namespace vexa
