#include "utils/LockFileSharing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/common/TempDir.h"
#include "utils/GlobalMutex.h"

namespace {

using vexa::GlobalMutex;
using vexa::LockFileSharing;

const unsigned kStranger = 64999;  // names no user: a member of no group

struct stat statOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st;
}

// Who may own a shared file: root and this user always; the service user and
// the group's members only as configured.
TEST(LockFileSharingTest, TrustedOwners) {
    struct Case {
        const char* label;
        unsigned uid;
        const char* group;
        const char* serviceUser;
        bool trusted;
    };
    const Case cases[] = {
        {"root", 0, "", "", true},
        {"this user", static_cast<unsigned>(geteuid()), "", "", true},
        {"stranger", kStranger, "", "", false},
        {"stranger as service user by uid", kStranger, "", "64999", true},
        {"stranger with an unknown group", kStranger, "no-such-group", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.trusted, LockFileSharing(c.group, c.serviceUser).isTrustedOwner(c.uid));
    }
    EXPECT_EQ("users", LockFileSharing("").group());
}

// A stranger's lock file is put aside for one of this process, with the
// group's mode; a trusted one is kept. The refusal says what helps.
TEST(LockFileSharingTest, StrangersFileIsReplacedAndSharedOnesKept) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant another user's file";
    vexa_test::TempDir dir;
    const std::string path = dir.file("x.mutex");
    GlobalMutex lock(path, true);
    ASSERT_TRUE(lock.isOpen());
    const LockFileSharing sharing("");
    const ino_t own = statOf(path).st_ino;
    EXPECT_TRUE(sharing.replaceIfForeign(lock));
    EXPECT_EQ(own, statOf(path).st_ino) << "a trusted file stays";

    ASSERT_EQ(0, chown(path.c_str(), kStranger, kStranger));
    ASSERT_EQ(0, chmod(path.c_str(), 0644));
    EXPECT_TRUE(sharing.replaceIfForeign(lock));
    EXPECT_NE(own, statOf(path).st_ino);
    EXPECT_EQ(0u, statOf(path).st_uid);
    EXPECT_TRUE(sharing.share(lock));
    EXPECT_EQ(0660u, statOf(path).st_mode & 07777);

    const std::string refusal = sharing.refusalOf("Lock file", path, kStranger);
    EXPECT_NE(std::string::npos, refusal.find("is owned by user 64999, which is neither root")) << refusal;
    EXPECT_NE(std::string::npos, refusal.find("; an administrator can remove " + path)) << refusal;
    EXPECT_NE(std::string::npos, refusal.find("/bin/vexadaemon -d), which replaces it")) << refusal;
}

// Whatever is left at a socket path is removed, except what cannot be.
TEST(LockFileSharingTest, StaleSocketPathIsCleared) {
    vexa_test::TempDir dir;
    const LockFileSharing sharing("");
    const std::string file = dir.write("left.sock", "");
    EXPECT_TRUE(sharing.clearStaleSocket(file));
    EXPECT_NE(0, access(file.c_str(), F_OK));
    EXPECT_TRUE(sharing.clearStaleSocket(dir.file("missing.sock")));
    const std::string directory = dir.file("dir.sock");
    ASSERT_EQ(0, mkdir(directory.c_str(), 0755));
    EXPECT_FALSE(sharing.clearStaleSocket(directory));
}

}  // namespace
