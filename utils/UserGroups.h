// Users and groups as the system's user and group databases tell them.
#pragma once

#include <string>

namespace vexa {

// The uid `user` names (a user name or decimal digits); false when none.
bool uidOfUser(const std::string& user, unsigned* uid);

// The gid of the group named `group`; false when there is none.
bool gidOfGroup(const std::string& group, unsigned* gid);

// What the user and group databases say of user `uid` and group `gid`.
enum class GroupMembership {
    kNoAccount,  // no user has the uid (a subordinate uid, say)
    kOutside,    // a user that is not in the group
    kInside,     // a user in it, as its primary group or a supplementary one
};
GroupMembership groupMembershipOf(unsigned uid, unsigned gid);

// True when a user of the user database has the uid.
bool hasAccount(unsigned uid);

// True when user `uid` belongs to the group `gid`, as its primary group or a
// supplementary one. A uid that names no user belongs to no group.
bool isUserInGroup(unsigned uid, unsigned gid);

// This process's effective uid.
unsigned effectiveUid();

// True when this process has `gid` as its effective or a supplementary group
// (what access to the group's files is judged by).
bool processHasGroup(unsigned gid);

// "name (uid)", or the uid alone when it names no user; for error lines.
std::string describeUser(unsigned uid);

}  // namespace vexa
