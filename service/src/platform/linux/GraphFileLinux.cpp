/*
 * Reads a graph file for a connected peer so that the peer cannot use the service's own rights to
 * read a file it could not read itself. When the service runs as root, the open runs under the
 * peer's file-system ids. The opened descriptor is then fstat'ed, and it must be a non-empty
 * regular file of at most maxBytes whose mode bits let the peer read it. Only then is the whole
 * file read into a malloc'd buffer, handed out through a shared_ptr with a free deleter. Every
 * refusal is logged and reported as VEXA_ERROR_INVALID_GRAPH_PATH.
 */
#include "service/src/GraphFile.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "protocol/VexaError.h"
#include "utils/Log.h"

namespace vexa {

namespace {

// While alive, this thread's file-system ids are the peer's (only possible
// for a privileged service; otherwise nothing changes and the mode check
// alone decides).
class PeerFsIds {
public:
    explicit PeerFsIds(const PeerCredentials& peer) {
        if (geteuid() != 0) {
            return;
        }
        // setfsgid and setfsuid return the previous id, which the destructor restores in the
        // reverse order: uid first, then gid.
        oldGid_ = setfsgid(peer.gid);
        oldUid_ = setfsuid(peer.uid);
        active_ = true;
    }
    ~PeerFsIds() {
        if (active_) {
            setfsuid(oldUid_);
            setfsgid(oldGid_);
        }
    }
    PeerFsIds(const PeerFsIds&) = delete;
    PeerFsIds& operator=(const PeerFsIds&) = delete;

private:
    bool active_ = false;
    int oldUid_ = 0;
    int oldGid_ = 0;
};

// The primary gid matches at once without a lookup; otherwise the peer's user name is looked up
// and getgrouplist lists all its groups. An unknown uid counts as no membership.
bool peerInGroup(const PeerCredentials& peer, gid_t group) {
    if (peer.gid == group) {
        return true;
    }
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(peer.uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    int count = 64;
    std::vector<gid_t> groups(count);
    // getgrouplist fails when 64 slots are too few and then sets count to the number needed; e.g.
    // a user in 80 groups gets the vector grown to 80 and a second call.
    if (getgrouplist(entry.pw_name, peer.gid, groups.data(), &count) < 0) {
        groups.resize(count);
        if (getgrouplist(entry.pw_name, peer.gid, groups.data(), &count) < 0) {
            return false;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (groups[i] == group) {
            return true;
        }
    }
    return false;
}

// Only one class of mode bits decides, as in the kernel's own check: an owner is judged by the
// owner bits alone, so mode 0044 refuses its own owner. uid 0 is granted regardless of mode.
bool peerMayRead(const PeerCredentials& peer, const struct stat& st) {
    if (peer.uid == 0) {
        return true;
    }
    if (st.st_uid == peer.uid) {
        return (st.st_mode & S_IRUSR) != 0;
    }
    if (peerInGroup(peer, st.st_gid)) {
        return (st.st_mode & S_IRGRP) != 0;
    }
    return (st.st_mode & S_IROTH) != 0;
}

int refuse(const std::string& path, const char* why) {
    LOGE("Error: graph file '%s' refused: %s", StringHelper::loggable(path), why);
    return VEXA_ERROR_INVALID_GRAPH_PATH;
}

// A zero-byte read before size bytes have arrived (the file shrank after fstat) fails rather than
// looping forever; EINTR is retried.
bool readAll(int fd, unsigned char* buffer, uint64_t size) {
    uint64_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace

int readPeerGraphFile(const std::string& path, const PeerCredentials& peer, uint64_t maxBytes,
                      std::shared_ptr<unsigned char>& bytes, uint64_t& size) {
    int fd = -1;
    {
        // Scoped so that the service's own ids are back before any further checks or logging.
        PeerFsIds asPeer(peer);
        // Non-blocking: opening a FIFO must not wait for a writer.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    }
    if (fd < 0) {
        return refuse(path, std::strerror(errno));
    }
    // The checks use the descriptor, so they describe the very file that was opened, not whatever
    // the path names later.
    struct stat st;
    int code = 0;
    if (fstat(fd, &st) != 0) {
        code = refuse(path, "cannot stat");
    } else if (!S_ISREG(st.st_mode)) {
        code = refuse(path, "not a regular file");
    } else if (st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > maxBytes) {
        code = refuse(path, "empty or too large");
    } else if (!peerMayRead(peer, st)) {
        code = refuse(path, "not readable by the peer");
    }
    if (code == 0) {
        uint64_t length = static_cast<uint64_t>(st.st_size);
        unsigned char* buffer = static_cast<unsigned char*>(std::malloc(length));
        if (buffer == nullptr || !readAll(fd, buffer, length)) {
            std::free(buffer);
            code = refuse(path, "read failed");
        } else {
            // bytes and size are set only on success; on any refusal both keep their earlier
            // values.
            bytes.reset(buffer, [](unsigned char* p) { std::free(p); });
            size = length;
        }
    }
    ::close(fd);
    return code;
}

}  // namespace vexa
