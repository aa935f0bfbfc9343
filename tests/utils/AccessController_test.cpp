/*
 * Tests how AccessController records an access attribute and applies it to filesystem entries, and
 * the FileHelper path checks behind it. Each test builds its own entries in a TempDir and reads
 * the mode and group back through lstatOf, so a symbolic link is judged as itself rather than
 * through its target. Tests that change a file's group skip unless run as root with a second group
 * available.
 */
#include "utils/AccessController.h"

#include "utils/FileHelper.h"
#include "utils/GlobalMutex.h"
#include "tests/common/TempDir.h"
#include "tests/utils/support/FileStatus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using vexa::AccessController;

using vexa_test::lstatOf;

mode_t modeOf(const std::string& path) {
    // Masks with 07777 so only the permission, setuid, setgid and sticky bits are compared; a
    // regular file with st_mode 0100660 gives 0660.
    return lstatOf(path).st_mode & 07777;
}

// A group that exists and differs from the file's current one, if any.
std::string otherGroupName(gid_t current) {
    // Tries a fixed list of group names in order and returns the first that exists with a gid
    // different from current; an empty result tells the caller to skip.
    for (const char* name : {"users", "nogroup", "daemon", "adm"}) {
        struct group* g = ::getgrnam(name);
        if (g != nullptr && g->gr_gid != current) {
            return name;
        }
    }
    return "";
}

TEST(AccessControllerTest, DefaultsAndOrders) {
    AccessController controller;
    // A fresh controller holds group "users", an empty user and mode 0660, in get order.
    EXPECT_EQ(controller.getAccessAttribute(), vexa::AccessAttribute("users", "", 0660));
    controller.setAccessAttribute("someone", "staff", 0640);
    // set takes (user, group, mode); get gives (group, user, mode).
    EXPECT_EQ(controller.getAccessAttribute(), vexa::AccessAttribute("staff", "someone", 0640));
}

TEST(AccessControllerTest, EmptyGroupSetsModeOnly) {
    vexa_test::TempDir dir;
    std::string path = dir.write("f", "");
    // Starting from 0600 makes the later 0660 a visible change rather than a state the file
    // already had.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    gid_t before = lstatOf(path).st_gid;
    AccessController controller;
    controller.setAccessAttribute("", "", 0660);
    EXPECT_TRUE(controller.updateAccessAttribute(path.c_str()));
    EXPECT_EQ(modeOf(path), 0660u);
    // With both names empty only the mode changes: the group id read before the update is still
    // there.
    EXPECT_EQ(lstatOf(path).st_gid, before);
}

TEST(AccessControllerTest, GroupIsApplied) {
    vexa_test::TempDir dir;
    std::string path = dir.write("f", "");
    std::string group = otherGroupName(lstatOf(path).st_gid);
    // Giving a file a group other than its own needs root here, so the test skips instead of
    // failing.
    if (group.empty() || ::geteuid() != 0) {
        GTEST_SKIP() << "needs root and a second group";
    }
    AccessController controller;
    controller.setAccessAttribute("", group, 0640);
    EXPECT_TRUE(controller.updateAccessAttribute(path.c_str()));
    EXPECT_EQ(lstatOf(path).st_gid, ::getgrnam(group.c_str())->gr_gid);
    EXPECT_EQ(modeOf(path), 0640u);
}

TEST(AccessControllerTest, UnknownGroupKeepsMode) {
    vexa_test::TempDir dir;
    std::string path = dir.write("f", "");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    AccessController controller;
    // A group name that cannot be resolved makes the update report false, and the mode stays at
    // 0600 as well.
    controller.setAccessAttribute("", "no-such-group-vexa", 0666);
    EXPECT_FALSE(controller.updateAccessAttribute(path.c_str()));
    EXPECT_EQ(modeOf(path), 0600u);
}

// Which entries may be changed: regular files and sockets; never a symbolic
// link (nor its target), a hard-linked file, a directory or a missing path.
TEST(AccessControllerTest, EntryKinds) {
    vexa_test::TempDir dir;
    std::string target = dir.write("target", "t");
    // The target starts at 0600 so the final check can show that neither the symlink nor the hard
    // link passed 0640 on to it.
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);

    std::string regular = dir.write("regular", "r");
    std::string symlinkPath = dir.file("symlink");
    ASSERT_EQ(::symlink(target.c_str(), symlinkPath.c_str()), 0);
    std::string hardLink = dir.file("hardlink");
    ASSERT_EQ(::link(target.c_str(), hardLink.c_str()), 0);
    std::string directory = dir.file("directory");
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    std::string socketPath = dir.file("socket");
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The assertion keeps the path and its terminating NUL within sun_path before strcpy copies
    // it.
    ASSERT_LT(socketPath.size(), sizeof(addr.sun_path));
    std::strcpy(addr.sun_path, socketPath.c_str());
    // Binding creates the socket entry on disk; the descriptor stays open until the end of the
    // test.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

    struct Case {
        const char* label;
        std::string path;
        bool accepted;
    };
    const Case cases[] = {
        {"regular", regular, true},     {"socket", socketPath, true},    {"symlink", symlinkPath, false},
        {"hard_link", hardLink, false}, {"directory", directory, false}, {"missing", dir.file("missing"), false},
    };
    AccessController controller;
    controller.setAccessAttribute("", "", 0640);
    for (const Case& c : cases) {
        // The label streamed into each expectation names which entry failed.
        EXPECT_EQ(controller.updateAccessAttribute(c.path.c_str()), c.accepted) << c.label;
        if (c.accepted) {
            EXPECT_EQ(modeOf(c.path), 0640u) << c.label;
        }
    }
    // Checked after the loop: refusing the symlink and the hard link must leave the target at
    // 0600, and the refused directory keeps its 0700.
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(modeOf(directory), 0700u);
    ::close(fd);
}

TEST(AccessControllerTest, AppliesToAnOpenLockFile) {
    vexa_test::TempDir dir;
    std::string path = dir.file("lock.mutex");
    // updateAccessAttribute is given the mutex object itself rather than a path; success and the
    // 0600 read back show it reached the lock file at path.
    vexa::GlobalMutex mutex(path, true);
    AccessController controller;
    controller.setAccessAttribute("", "", 0600);
    EXPECT_TRUE(controller.updateAccessAttribute(mutex));
    EXPECT_EQ(modeOf(path), 0600u);
}

TEST(AccessControllerTest, FileHelperPathChecks) {
    vexa_test::TempDir dir;
    std::string path = dir.write("f", "");
    // errno is cleared first so the EINVAL checked next can only come from the null-path call.
    errno = 0;
    EXPECT_FALSE(FileHelper::changeFileMode(nullptr, 0600));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_FALSE(FileHelper::changeFileOwner(nullptr, nullptr, "users"));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(FileHelper::changeFileMode(dir.file("missing").c_str(), 0600));
    EXPECT_FALSE(FileHelper::changeFileOwner(dir.file("missing").c_str(), nullptr, nullptr));
    // Both owner names null means nothing to change, which counts as success on an existing file.
    EXPECT_TRUE(FileHelper::changeFileOwner(path.c_str(), nullptr, nullptr));  // no change asked
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // A negative mode likewise asks for no change: the call succeeds and the 0644 set just before
    // remains.
    EXPECT_TRUE(FileHelper::changeFileMode(path.c_str(), -1));  // negative: no change
    EXPECT_EQ(modeOf(path), 0644u);
}

}  // namespace
