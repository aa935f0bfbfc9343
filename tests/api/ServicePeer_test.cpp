#include "api/src/ServicePeer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/api/support/ForeignListener.h"
#include "tests/common/TempDir.h"

namespace {

using vexa::verifyServicePeer;
using vexa_api_test::ForeignListener;

const uid_t kForeignUid = 65534;

int connectTo(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class ServicePeerTest : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
        aliveLock_ = dir_.write("alive.mutex", "");
    }

    vexa_test::TempDir dir_;
    std::string aliveLock_;
};

TEST_F(ServicePeerTest, PeerUserDecides) {
    struct Case {
        const char* label;
        uid_t peerUid;
        uid_t lockOwner;
        bool trusted;
    };
    const Case cases[] = {
        {"root_or_own_user", 0, 0, true},
        {"foreign_user", kForeignUid, 0, false},
        {"owner_of_the_alive_lock", kForeignUid, kForeignUid, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string socketPath = dir_.file(std::string(c.label) + ".sock");
        ASSERT_EQ(0, chown(aliveLock_.c_str(), c.lockOwner, 0));
        ForeignListener listener(socketPath, c.peerUid);
        ASSERT_TRUE(listener.ok());
        int fd = connectTo(socketPath);
        ASSERT_GE(fd, 0);
        std::string why;
        EXPECT_EQ(c.trusted, verifyServicePeer(fd, socketPath, aliveLock_, &why)) << why;
        if (!c.trusted) {
            EXPECT_NE(std::string::npos, why.find("runs as user 65534")) << why;
        }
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
    const Case cases[] = {
        {"symlink", link, "is not a socket"},
        {"regular_file", file, "is not a socket"},
        {"missing", dir_.file("missing.sock"), "cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string why;
        EXPECT_FALSE(verifyServicePeer(fd, c.path, aliveLock_, &why));
        EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
    }
    EXPECT_TRUE(verifyServicePeer(fd, realSocket, aliveLock_, nullptr));
    close(fd);
}

// Only a regular alive lock file names the service's user: a link planted
// there to a file of the peer's user grants nothing.
TEST_F(ServicePeerTest, LinkedAliveLockGrantsNothing) {
    std::string target = dir_.write("target", "");
    ASSERT_EQ(0, chown(target.c_str(), kForeignUid, 0));
    std::string linkedLock = dir_.file("linked.mutex");
    ASSERT_EQ(0, symlink(target.c_str(), linkedLock.c_str()));
    std::string socketPath = dir_.file("foreign.sock");
    ForeignListener listener(socketPath, kForeignUid);
    ASSERT_TRUE(listener.ok());
    int fd = connectTo(socketPath);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(verifyServicePeer(fd, socketPath, linkedLock, nullptr));
    close(fd);
}

}  // namespace
