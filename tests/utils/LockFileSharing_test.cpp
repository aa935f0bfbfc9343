#include "utils/LockFileSharing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/common/TempDir.h"
#include "tests/utils/support/FileStatus.h"
#include "utils/GlobalMutex.h"
#include "utils/UserGroups.h"

namespace {

using vexa::GlobalMutex;
using vexa::LockFileSharing;

const unsigned kStranger = 64999;  // names no user: a member of no group

using vexa_test::lstatOf;
using vexa_test::statOf;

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

// The service's socket directory: made, or whatever is at the path made the
// group's directory with mode 0770 where this process may (as root here).
TEST(LockFileSharingTest, SocketDirectoryIsMadeTheGroups) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files away";
    struct Case {
        const char* label;
        std::function<void(const std::string&)> plant;
        bool warnsTakenOver;
    };
    const Case cases[] = {
        {"missing", [](const std::string&) {}, false},
        {"root's, mode 0755", [](const std::string& p) { mkdir(p.c_str(), 0755); }, false},
        {"root's, sticky",
         [](const std::string& p) {
             mkdir(p.c_str(), 0700);
             chmod(p.c_str(), 01777);
         },
         false},
        {"a stranger's, mode 0777",
         [](const std::string& p) {
             mkdir(p.c_str(), 0777);
             chmod(p.c_str(), 0777);
             if (chown(p.c_str(), kStranger, kStranger) != 0)
                 ADD_FAILURE() << "chown";
         },
         true},
        {"a file", [](const std::string& p) { close(open(p.c_str(), O_CREAT | O_WRONLY, 0600)); }, false},
        {"a link to a directory",
         [](const std::string& p) {
             mkdir((p + ".target").c_str(), 0777);
             if (symlink((p + ".target").c_str(), p.c_str()) != 0)
                 ADD_FAILURE() << "symlink";
         },
         false},
    };
    const LockFileSharing sharing("");
    unsigned users = 0;
    const bool groupExists = vexa::gidOfGroup("users", &users);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        vexa_test::TempDir dir;
        const std::string path = dir.file("vexa_sockets");
        c.plant(path);
        EXPECT_TRUE(sharing.prepareSocketDirectory(path));
        const struct stat st = lstatOf(path);
        ASSERT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(0770u, st.st_mode & 07777);
        EXPECT_EQ(0u, st.st_uid);
        if (groupExists) {
            EXPECT_EQ(users, st.st_gid);
        }
        EXPECT_TRUE(sharing.socketDirectoryTrusted(path, nullptr));
        EXPECT_TRUE(sharing.prepareSocketDirectory(path)) << "a second service takes it as it is";
    }
}

// What a client takes for a socket directory nobody outside the group can
// swap sockets in: a trusted owner's directory that only its owner and group
// (or, where sticky, only an entry's owner) may change.
TEST(LockFileSharingTest, SocketDirectoryTrust) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files away";
    struct Case {
        const char* label;
        int mode;
        unsigned owner;
        unsigned group;  // -1: the group "users"
        bool link;
        bool trusted;
    };
    const unsigned kUsers = static_cast<unsigned>(-1);
    const Case cases[] = {
        {"the group's, 0770", 0770, 0, kUsers, false, true},
        {"root's, 0755", 0755, 0, 0, false, true},
        {"sticky, 01777", 01777, 0, 0, false, true},
        {"writable by anyone, 0777", 0777, 0, kUsers, false, false},
        {"writable by another group, 0770", 0770, 0, kStranger, false, false},
        {"a stranger's, 0700", 0700, kStranger, kUsers, false, false},
        {"a link to the group's", 0770, 0, kUsers, true, false},
    };
    const LockFileSharing sharing("");
    unsigned users = 0;
    if (!vexa::gidOfGroup("users", &users))
        GTEST_SKIP() << "no group users";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        vexa_test::TempDir dir;
        const std::string real = dir.file("real");
        ASSERT_EQ(0, mkdir(real.c_str(), 0700));
        ASSERT_EQ(0, chown(real.c_str(), c.owner, c.group == kUsers ? users : c.group));
        ASSERT_EQ(0, chmod(real.c_str(), static_cast<mode_t>(c.mode)));
        std::string path = real;
        if (c.link) {
            path = dir.file("link");
            ASSERT_EQ(0, symlink(real.c_str(), path.c_str()));
        }
        std::string why;
        EXPECT_EQ(c.trusted, sharing.socketDirectoryTrusted(path, &why)) << why;
        EXPECT_EQ(c.trusted, why.empty()) << why;
    }
}

// A service that is not root cannot take over a stranger's directory, nor
// one it may not change: it refuses to use it.
TEST(LockFileSharingTest, SocketDirectoryOfAStrangerIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two other users";
    vexa_test::TempDir dir;
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    const std::string path = dir.file("vexa_sockets");
    ASSERT_EQ(0, mkdir(path.c_str(), 0700));
    ASSERT_EQ(0, chmod(path.c_str(), 0777));
    ASSERT_EQ(0, chown(path.c_str(), kStranger, kStranger));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another user outside the group, as a member's service would be.
        if (setgid(kStranger - 1) != 0 || setuid(kStranger - 1) != 0)
            _exit(2);
        _exit(LockFileSharing("").prepareSocketDirectory(path) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: the stranger's directory was taken";
    EXPECT_EQ(kStranger, statOf(path).st_uid);
    EXPECT_EQ(0777u, statOf(path).st_mode & 07777);
}
