// Users and a group of the system made for one test and removed after it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace e2e {

struct TestUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // every group of the user, primary included
};

// A group and three users made with groupadd/useradd (no home directory,
// each with a primary group of its own): two members of the group and one
// stranger outside it. With `withUsersMember`, a third member C whose
// primary group is the system's group "users", as sites without private
// groups make them, and member B in "users" as well (so B shares C's primary
// group). Removed again (userdel, groupdel) at destruction. Needs root and
// the shadow tools; ok() is false otherwise (see why()).
class ThrowawayUsers {
public:
    explicit ThrowawayUsers(bool withUsersMember = false);
    ~ThrowawayUsers();
    ThrowawayUsers(const ThrowawayUsers&) = delete;
    ThrowawayUsers& operator=(const ThrowawayUsers&) = delete;

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }

    const std::string& group() const { return group_; }
    const TestUser& memberA() const { return users_[0]; }
    const TestUser& memberB() const { return users_[1]; }
    const TestUser& stranger() const { return users_[2]; }
    // Only with `withUsersMember`.
    const TestUser& memberC() const { return users_[3]; }

    // Runs `body` in a child process with the user's uid, gid and groups;
    // the child ends with its result (1 when the user could not be taken
    // on). Returns the child's pid (-1 when fork failed).
    static pid_t runAs(const TestUser& user, const std::function<int()>& body);
    // Who owns `path`; -1 when it is not there.
    static uid_t ownerOf(const std::string& path);

private:
    bool ok_ = false;
    std::string why_;
    std::string group_;
    std::vector<TestUser> users_;
    std::vector<std::string> created_;  // users made, removed in reverse
    bool groupCreated_ = false;
};

}  // namespace e2e
