/*
 * Runs verifyServicePeer against real Unix sockets. Each case starts a ForeignListener at a path
 * in a temporary directory, connects to it with connectTo, and checks both the verdict and the
 * reason text. The cases vary the peer's user and the socket file's owner against the ServiceTrust
 * user and group, whether the named path is the socket itself, and the mode and owner of the
 * socket's directory.
 */
#include "api/src/ServicePeer.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/api/support/ForeignListener.h"
#include "tests/common/TempDir.h"

namespace {

using vexa::verifyServicePeer;
using vexa_api_test::ForeignListener;

// The uid that the cases and the expected reasons treat as user nobody, "nobody (65534)".
const uid_t kForeignUid = 65534;

// Returns a connected descriptor, or -1 if either socket or connect fails, so callers need only
// ASSERT_GE(fd, 0).
int connectTo(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zero-initialised and at most size-1 bytes are copied, so sun_path stays
    // terminated; a longer path is cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class ServicePeerTest : public testing::Test {
protected:
    // Every test in this fixture skips unless run as root, because the cases change owners with
    // chown and lchown and run listeners as another user.
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to run a peer as another user";
    }

    // Each test gets a fresh temporary directory, so socket names only need to be unique within
    // one test.
    vexa_test::TempDir dir_;
};

// The name of the primary group of user nobody ("nogroup" or "nobody").
std::string groupOfNobody() {
    struct passwd* user = getpwuid(kForeignUid);
    struct group* group = user != nullptr ? getgrgid(user->pw_gid) : nullptr;
    // Gives an empty string when the user or its group is unknown, which the ASSERT below turns
    // into a failure.
    return group != nullptr ? group->gr_name : "";
}

// Neither the peer nor the socket file may belong to a user other than root,
// this user, the configured service user (by name or uid) or a member of the
// configured group.
TEST_F(ServicePeerTest, UsersDecide) {
    const std::string nobodysGroup = groupOfNobody();
    ASSERT_FALSE(nobodysGroup.empty());
    struct Case {
        const char* label;
        uid_t peerUid;
        uid_t socketOwner;
        const char* serviceUser;
        std::string group;
        bool trusted;
        std::string reason;
    };
    // A case passes only if the uid of the process and the owner of the socket file are both
    // accepted; socket_of_a_foreign_user shows a root peer failing on the file's owner alone.
    const Case cases[] = {
        {"root_or_own_user", 0, 0, "", "", true, ""},
        {"foreign_user", kForeignUid, 0, "", "users", false,
         "runs as user nobody (65534), which is neither root, this user, the configured service user nor a member "
         "of group users"},
        {"service_user_by_name", kForeignUid, kForeignUid, "nobody", "", true, ""},
        {"service_user_by_uid", kForeignUid, kForeignUid, "65534", "", true, ""},
        {"unknown_service_user", kForeignUid, 0, "no-such-user", "", false, "runs as user nobody"},
        {"socket_of_a_foreign_user", 0, kForeignUid, "", "", false, "is owned by user nobody (65534)"},
        {"member_of_the_group", kForeignUid, kForeignUid, "", nobodysGroup, true, ""},
        {"unknown_group", kForeignUid, 0, "", "no-such-group", false, "member of group no-such-group"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string socketPath = dir_.file(std::string(c.label) + ".sock");
        ForeignListener listener(socketPath, c.peerUid);
        ASSERT_TRUE(listener.ok());
        // Sets the socket file's owner apart from the listener's user, with group root; lchown
        // does not follow a link.
        ASSERT_EQ(0, lchown(socketPath.c_str(), c.socketOwner, 0));
        int fd = connectTo(socketPath);
        ASSERT_GE(fd, 0);
        std::string why;
        EXPECT_EQ(c.trusted, verifyServicePeer(fd, socketPath, vexa::ServiceTrust{c.serviceUser, c.group}, &why))
            << why;
        // An empty reason matches at position 0, so for trusted cases this check only requires
        // that the call succeeded.
        EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
        close(fd);
    }
}

// The path the client names must be the socket itself: a link to a socket
// or anything else there is refused even when the peer would be trusted.
TEST_F(ServicePeerTest, PathMustBeTheSocketItself) {
    std::string realSocket = dir_.file("real.sock");
    ForeignListener listener(realSocket, 0);
    ASSERT_TRUE(listener.ok());
    int fd = connectTo(realSocket);
    ASSERT_GE(fd, 0);

    std::string link = dir_.file("link.sock");
    ASSERT_EQ(0, symlink(realSocket.c_str(), link.c_str()));
    std::string file = dir_.write("file.sock", "");
    struct Case {
        const char* label;
        std::string path;
        const char* reason;
    };
    // The descriptor stays connected to the real socket in every case, so any refusal here comes
    // from the path alone.
    const Case cases[] = {
        {"symlink", link, "is not a socket"},
        {"regular_file", file, "is not a socket"},
        {"missing", dir_.file("missing.sock"), "cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string why;
        EXPECT_FALSE(verifyServicePeer(fd, c.path, vexa::ServiceTrust{}, &why));
        EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
    }
    // The real path with a root listener and a default ServiceTrust passes even when no reason
    // string is supplied.
    EXPECT_TRUE(verifyServicePeer(fd, realSocket, vexa::ServiceTrust{}, nullptr));
    close(fd);
}

// A trusted socket in a directory where others could swap it is refused:
// one anyone may write to without the sticky bit, or one of a stranger.
TEST_F(ServicePeerTest, DirectoryMustKeepOthersFromSwappingTheSocket) {
    struct Case {
        const char* label;
        mode_t mode;
        uid_t owner;
        bool trusted;
        const char* reason;
    };
    const Case cases[] = {
        {"private", 0700, 0, true, ""},
        {"sticky", 01777, 0, true, ""},
        {"anyone_may_write", 0777, 0, false, "may be written by users outside group users"},
        {"a_strangers", 0700, kForeignUid, false, "the socket directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string directory = dir_.file(c.label);
        // The directory starts private so the listener can bind there; its mode and owner are
        // changed only after the socket exists.
        ASSERT_EQ(0, mkdir(directory.c_str(), 0700));
        const std::string socketPath = directory + "/s.sock";
        ForeignListener listener(socketPath, 0);
        ASSERT_TRUE(listener.ok());
        ASSERT_EQ(0, chmod(directory.c_str(), c.mode));
        ASSERT_EQ(0, chown(directory.c_str(), c.owner, 0));
        int fd = connectTo(socketPath);
        ASSERT_GE(fd, 0);
        std::string why;
        // Group users is named so that the world-writable case reports users outside that group.
        EXPECT_EQ(c.trusted, verifyServicePeer(fd, socketPath, vexa::ServiceTrust{"", "users"}, &why)) << why;
        EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
        close(fd);
    }
}

}  // namespace
