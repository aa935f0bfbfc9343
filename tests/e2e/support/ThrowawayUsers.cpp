/*
 * Creates a throwaway group and several system users with chosen memberships, so that tests can
 * act as users inside or outside that group. It needs root and stops at the first failure, leaving
 * ok_ false and the reason in why_. Everything created is recorded as it is made, so the
 * destructor removes exactly that. runAs forks a child that takes on one user's identity and runs
 * a body; the caller reaps the child.
 */
#include "tests/e2e/support/ThrowawayUsers.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e/support/ChildProcess.h"

namespace e2e {
namespace {

bool lookUp(const std::string& name, TestUser* user) {
    struct passwd* entry = getpwnam(name.c_str());
    if (entry == nullptr)
        return false;
    user->name = name;
    user->uid = entry->pw_uid;
    user->gid = entry->pw_gid;
    // Room for 64 groups. getgrouplist fails when the user has more, and it sets count to the real
    // number on success.
    int count = 64;
    user->groups.assign(static_cast<size_t>(count), 0);
    if (getgrouplist(name.c_str(), entry->pw_gid, user->groups.data(), &count) < 0)
        return false;
    user->groups.resize(static_cast<size_t>(count));
    return true;
}

}  // namespace

ThrowawayUsers::ThrowawayUsers(bool withUsersMember) {
    if (geteuid() != 0) {
        why_ = "needs root to create users";
        return;
    }
    // The process id keeps the names of concurrent runs apart.
    const std::string stem = "vxt" + std::to_string(getpid());
    group_ = stem + "g";
    if (!runProgram({"/usr/sbin/groupadd", group_}, true)) {
        why_ = "groupadd " + group_ + " failed";
        return;
    }
    groupCreated_ = true;
    if (withUsersMember && getgrnam("users") == nullptr) {
        why_ = "no group users";
        return;
    }
    const struct {
        const char* suffix;
        bool member;
        bool inUsers;       // also a member of "users"
        bool usersPrimary;  // "users" as primary group instead of its own
    } users[] = {
        {"a", true, false, false},
        {"b", true, withUsersMember, false},
        {"s", false, false, false},
        {"c", true, false, true},
    };
    for (const auto& u : users) {
        // "c" is the last entry, so breaking here skips only it when there is no "users" group to
        // make primary.
        if (u.usersPrimary && !withUsersMember)
            break;
        const std::string name = stem + u.suffix;
        std::vector<std::string> args{"/usr/sbin/useradd", "-M", "-s", "/bin/false"};
        if (u.usersPrimary) {
            args.insert(args.end(), {"-N", "-g", "users"});
        } else {
            args.push_back("-U");
        }
        if (u.member) {
            args.push_back("-G");
            args.push_back(u.inUsers ? group_ + ",users" : group_);
        }
        args.push_back(name);
        if (!runProgram(args, true)) {
            why_ = "useradd " + name + " failed";
            return;
        }
        // The name is recorded before the lookup, so the destructor still deletes a user whose
        // lookup then fails.
        created_.push_back(name);
        TestUser user;
        if (!lookUp(name, &user)) {
            why_ = "user " + name + " cannot be looked up";
            return;
        }
        users_.push_back(user);
    }
    ok_ = true;
}

ThrowawayUsers::~ThrowawayUsers() {
    // Users are removed newest first, and the shared group after all of them.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it)
        runProgram({"/usr/sbin/userdel", *it}, true);
    if (groupCreated_)
        runProgram({"/usr/sbin/groupdel", group_}, true);
}

pid_t ThrowawayUsers::runAs(const TestUser& user, const std::function<int()>& body) {
    pid_t child = fork();
    if (child != 0)
        return child;
    // The groups must change while the process is still root; once setuid drops it, setgroups and
    // setgid would fail. Exit status 1 marks a failed switch.
    if (setgroups(user.groups.size(), user.groups.data()) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0)
        _exit(1);
    // The body's return value becomes the exit status, which the parent sees only in its low 8
    // bits.
    _exit(body());
}

uid_t ThrowawayUsers::ownerOf(const std::string& path) {
    struct stat st;
    // Returns (uid_t)-1 when the path cannot be stat'ed.
    return stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

}  // namespace e2e
