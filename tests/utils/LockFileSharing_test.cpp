#include "utils/LockFileSharing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/common/TempDir.h"
#include "tests/utils/support/FileStatus.h"
#include "utils/GlobalMutex.h"
#include "utils/UserGroups.h"

namespace {

using vexa::GlobalMutex;
using vexa::LockFileSharing;
using vexa::SharedFileFacts;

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
    EXPECT_TRUE(sharing.claimLockFile(lock, SharedFileFacts::Actor::kStartingService));
    EXPECT_EQ(own, statOf(path).st_ino) << "a trusted file stays";

    ASSERT_EQ(0, chown(path.c_str(), kStranger, kStranger));
    ASSERT_EQ(0, chmod(path.c_str(), 0644));
    EXPECT_TRUE(sharing.claimLockFile(lock, SharedFileFacts::Actor::kStartingService));
    EXPECT_NE(own, statOf(path).st_ino);
    EXPECT_EQ(0u, statOf(path).st_uid);
    EXPECT_TRUE(sharing.share(lock));
    EXPECT_EQ(0660u, statOf(path).st_mode & 07777);

    const std::string refusal = sharing.refusalOf("Lock file", path, kStranger);
    EXPECT_NE(std::string::npos, refusal.find("is owned by user 64999, which is neither root")) << refusal;
    EXPECT_NE(std::string::npos, refusal.find("; an administrator can remove " + path)) << refusal;
    EXPECT_NE(std::string::npos, refusal.find("/bin/vexadaemon -d), which replaces it")) << refusal;
}

// Whatever is left at a socket path is removed: a file, a link (never what
// it points to), a directory, one that is not empty (moved aside, then
// emptied), with files at the names it used to be moved aside to; and what
// earlier moves left beside the path. Nothing else in the directory goes.
TEST(LockFileSharingTest, StaleSocketPathIsCleared) {
    vexa_test::TempDir dir;
    vexa_test::TempDir elsewhere;
    const LockFileSharing sharing("");
    const std::string target = elsewhere.write("target", "kept");
    const std::string other = dir.write("other.sock", "");
    const std::string file = dir.write("left.sock", "");
    EXPECT_TRUE(sharing.clearStaleSocket(file));
    EXPECT_NE(0, access(file.c_str(), F_OK));
    EXPECT_TRUE(sharing.clearStaleSocket(dir.file("missing.sock")));

    const std::string link = dir.file("link.sock");
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    EXPECT_TRUE(sharing.clearStaleSocket(link));
    EXPECT_NE(0, access(link.c_str(), F_OK));
    EXPECT_EQ("kept", vexa_test::readFile(target));

    const std::string directory = dir.file("dir.sock");
    ASSERT_EQ(0, mkdir(directory.c_str(), 0755));
    ASSERT_EQ(0, mkdir((directory + "/inner").c_str(), 0755));
    ASSERT_EQ(0, symlink(elsewhere.path().c_str(), (directory + "/inner/out").c_str()));
    dir.write("dir.sock/inner/kept", "x");
    const ino_t inode = lstatOf(directory).st_ino;
    const std::string oldAside = directory + ".moved." + std::to_string(inode);
    dir.write("dir.sock.moved." + std::to_string(inode), "");
    ASSERT_EQ(0, mkdir((directory + ".moved.left").c_str(), 0700));
    dir.write("dir.sock.moved.left/x", "");
    EXPECT_TRUE(sharing.clearStaleSocket(directory));
    EXPECT_NE(0, access(directory.c_str(), F_OK));
    EXPECT_NE(0, access(oldAside.c_str(), F_OK)) << "named like a leftover of a move";
    EXPECT_NE(0, access((directory + ".moved.left").c_str(), F_OK));
    EXPECT_EQ("kept", vexa_test::readFile(target)) << "nothing through a link";
    EXPECT_EQ(0, access(other.c_str(), F_OK));
    std::error_code ignored;
    size_t left = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path(), ignored)) {
        left += entry.path().filename().string().find(".moved.") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(0u, left);
}

// Root's service takes over another user's lock file in place (owner root,
// the group, 0660), keeping the lock it holds; a client refuses a file it
// cannot open, naming it, its owner and mode, the error and what helps.
TEST(LockFileSharingTest, RootsServiceTakesOverAndClientNamesWhatItCannotUse) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant another user's file";
    vexa_test::TempDir dir;
    const std::string path = dir.file("x.mutex");
    const LockFileSharing sharing("", "64999");  // trusted as the service user
    {
        GlobalMutex lock(path, true);
        ASSERT_TRUE(lock.isOpen());
        ASSERT_EQ(0, chown(path.c_str(), kStranger, kStranger));
        ASSERT_EQ(0, chmod(path.c_str(), 0600));
        const ino_t planted = statOf(path).st_ino;
        ASSERT_TRUE(lock.trylock());
        EXPECT_TRUE(sharing.claimLockFile(lock, SharedFileFacts::Actor::kService));
        EXPECT_EQ(planted, statOf(path).st_ino);
        EXPECT_EQ(0u, statOf(path).st_uid);
        EXPECT_EQ(0660u, statOf(path).st_mode & 07777);
        GlobalMutex other(path, true);
        EXPECT_FALSE(other.trylock()) << "still locked";
    }

    ASSERT_EQ(0, chown(path.c_str(), kStranger, kStranger));
    ASSERT_EQ(0, chmod(path.c_str(), 0640));
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        if (setgroups(0, nullptr) != 0 || setgid(65533) != 0 || setuid(65533) != 0)
            _exit(1);
        GlobalMutex lock(path, true);
        std::string why;
        const bool claimed = sharing.claimLockFile(lock, SharedFileFacts::Actor::kClient, &why);
        const std::string line = std::to_string(errno) + "|" + why;
        _exit(!claimed && write(fds[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 2);
    }
    close(fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_EQ(0u, text.find("13|lock file " + path +
                            " of user 64999, group 64999, mode 0640, cannot be opened by "
                            "user "))
        << text;
    EXPECT_NE(std::string::npos, text.find("chmod 0660 " + path)) << text;
    EXPECT_NE(std::string::npos, text.find("/bin/vexadaemon -d), which takes it over")) << text;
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
