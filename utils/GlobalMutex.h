// Lock files shared between processes: an exclusive advisory flock on a file.
#pragma once

#include "utils/ThreadAnnotations.h"

#include <string>
#include <vector>

namespace vexa {

// One lock file. The lock belongs to the open file, not to the process: two
// GlobalMutex objects on the same path exclude each other even within one
// process. Closing the descriptor (destruction or process end) releases a
// lock still held.
//
// Thread-safe: every call holds the object's in-process lock for its whole
// duration, including the wait inside lock(), so another thread's unlock()
// or trylock() on the same object waits meanwhile.
class GlobalMutex {
public:
    // Opens (creating with mode 0660, reduced by the umask) the regular file
    // at `path`. A symbolic link, or anything but a regular file, at the path
    // is refused. With `closeOnExec` the descriptor is not inherited by
    // programs this process starts. A failure logs "Error: Open GlobalMutex
    // ..." and leaves the object unusable (lock()/trylock() then fail). An
    // empty path opens nothing.
    GlobalMutex(std::string path, bool closeOnExec);
    virtual ~GlobalMutex();

    GlobalMutex(const GlobalMutex&) = delete;
    GlobalMutex& operator=(const GlobalMutex&) = delete;

    // Takes the exclusive lock, waiting while another holder keeps it. False
    // with an "Error: " line when the file is not open or flock fails.
    bool lock();
    // Takes the exclusive lock without waiting: true when taken, false when
    // another holder has it (no log) or the file is not open (logged).
    bool trylock();
    // Releases the lock; nothing when the file is not open.
    void unlock();
    // True when the lock file is open, so a failed trylock() means another
    // holder rather than a file that could not be opened.
    bool isOpen();
    // The errno of the last failed open of the path; 0 after a successful
    // one.
    int openError();

    // The user owning the open file; false when the file is not open.
    bool ownerUid(unsigned* uid);
    // Its owner, group and permission bits; false when the file is not open.
    bool ownership(unsigned* uid, unsigned* gid, unsigned* mode);
    // The two reads below are the facts LockHolderSearch (utils/LockHolder.h)
    // decides the holder from; callers ask it, not these.
    //
    // The process that holds a lock on the open file, as /proc/locks tells
    // it, without touching the lock: > 0 its pid, 0 when nobody holds one,
    // -1 when that cannot be told (file not open, /proc/locks unreadable, a
    // holder in another pid namespace).
    // The pid is the one that took the lock; a holder that inherited the
    // descriptor shows its parent's.
    int holderPid();
    // The processes that hold the lock through a descriptor this process can
    // read (/proc/<pid>/fd and fdinfo: its own user's processes, or every
    // process as root), in pid order; empty when none is found or the file
    // is not open. Finds a holder that /proc/locks does not list: inside a
    // pid namespace the process that took the lock has no line there once
    // it has ended and been reaped, though a process that inherited its open
    // file keeps the lock. Walks every process's descriptors: far slower
    // than holderPid().
    std::vector<int> holdersByDescriptors();

    // True when the path no longer names the open file (removed, or
    // replaced by another file); false when it does or nothing is open.
    bool isReplaced();
    // Closes the open file and opens the one the path names now. Any lock
    // held on the old file is released.
    void reopen();
    // Puts a new file of this process at the path in place of the open one:
    // unlinks the path (only while it still names the open file) and creates
    // the file anew with O_EXCL. The old file stays open, with any lock this
    // object holds on it, until destruction, so a process that opened it
    // earlier cannot take that lock meanwhile. When another process created
    // the path in between, its file is opened instead (check the owner
    // again). False, with errno and the old file still in use, when the path
    // cannot be unlinked (another user's file in a sticky directory).
    bool replaceFile();

    // Gives the open file `group` (unchanged when empty) and `mode`, on the
    // descriptor itself, never by path. `user` is only logged. False with an
    // "Error: " line when the file is not open or a change fails.
    bool updateAccessAttribute(const std::string& group, const std::string& user, int mode);
    // Makes the open file user `uid`'s, on the descriptor itself (root
    // only). False with errno when the file is not open or the change fails.
    bool changeOwner(unsigned uid);

    const std::string& getPath() const { return path_; }

private:
    // *error gets the errno of a failed open, 0 on success.
    static int openLockFile(const std::string& path, bool closeOnExec, int* error);

    Mutex mutex_;

    // Constant after construction.
    const std::string path_;
    const bool closeOnExec_;

    // -1 while no file is open.
    int fd_ GUARDED_BY(mutex_) = -1;
    int openError_ GUARDED_BY(mutex_) = 0;
    // Files replaced by replaceFile(), kept open until destruction.
    std::vector<int> replaced_ GUARDED_BY(mutex_);
};

}  // namespace vexa
