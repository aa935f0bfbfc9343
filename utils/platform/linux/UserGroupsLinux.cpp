#include "utils/UserGroups.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vexa {

namespace {

// Runs a reentrant database lookup with a buffer that grows while too small.
// The entry points into the buffer: `lookup` copies out what it needs.
template <typename Lookup>
bool lookUp(Lookup lookup) {
    std::vector<char> buffer(16384);
    for (;;) {
        int rc = lookup(buffer);
        // The buffer grows fourfold from 16 KiB: 64 KiB, 256 KiB, 1 MiB, 4 MiB, 16 MiB. Once it
        // reaches 1 << 24 bytes, a further ERANGE is returned as failure.
        if (rc != ERANGE || buffer.size() >= (1u << 24)) {
            return rc == 0;
        }
        buffer.resize(buffer.size() * 4);
    }
}

bool passwdOfUid(uid_t uid, std::string* name, gid_t* gid) {
    bool found = false;
    bool ok = lookUp([&](std::vector<char>& buffer) {
        struct passwd entry;
        struct passwd* result = nullptr;
        int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
        if (rc == 0 && result != nullptr) {
            *name = result->pw_name;
            *gid = result->pw_gid;
            found = true;
        }
        return rc;
    });
    // ok is also true when the call succeeds but finds no entry, because result stays null; found
    // separates that case from a hit.
    return ok && found;
}

}  // namespace

bool uidOfUser(const std::string& user, unsigned* uid) {
    if (user.empty()) {
        return false;
    }
    // A string made only of digits is taken as a uid without consulting the database, so "1000"
    // yields 1000 even when no such account exists.
    if (user.find_first_not_of("0123456789") == std::string::npos) {
        *uid = static_cast<unsigned>(std::strtoul(user.c_str(), nullptr, 10));
        return true;
    }
    bool found = false;
    bool ok = lookUp([&](std::vector<char>& buffer) {
        struct passwd entry;
        struct passwd* result = nullptr;
        int rc = ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &result);
        if (rc == 0 && result != nullptr) {
            *uid = result->pw_uid;
            found = true;
        }
        return rc;
    });
    return ok && found;
}

bool gidOfGroup(const std::string& group, unsigned* gid) {
    if (group.empty()) {
        return false;
    }
    bool found = false;
    bool ok = lookUp([&](std::vector<char>& buffer) {
        struct group entry;
        struct group* result = nullptr;
        int rc = ::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &result);
        if (rc == 0 && result != nullptr) {
            *gid = result->gr_gid;
            found = true;
        }
        return rc;
    });
    return ok && found;
}

GroupMembership groupMembershipOf(unsigned uid, unsigned gid) {
    std::string name;
    gid_t primary = 0;
    if (!passwdOfUid(uid, &name, &primary)) {
        return GroupMembership::kNoAccount;
    }
    // The primary group is accepted directly, without calling getgrouplist.
    if (primary == gid) {
        return GroupMembership::kInside;
    }
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(name.c_str(), primary, groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            return std::find(groups.begin(), groups.end(), gid) != groups.end() ? GroupMembership::kInside
                                                                                : GroupMembership::kOutside;
        }
        // After a too-small array, count holds the size getgrouplist wanted. The array grows to
        // that size or to double its size, whichever is larger, so 64 becomes at least 128. After
        // four failed attempts the user is reported as outside the group.
        groups.resize(std::max(static_cast<size_t>(count), groups.size() * 2));
    }
    return GroupMembership::kOutside;
}

bool hasAccount(unsigned uid) {
    std::string name;
    gid_t gid = 0;
    return passwdOfUid(uid, &name, &gid);
}

bool isUserInGroup(unsigned uid, unsigned gid) {
    return groupMembershipOf(uid, gid) == GroupMembership::kInside;
}

unsigned effectiveUid() {
    return ::geteuid();
}

bool processHasGroup(unsigned gid) {
    if (::getegid() == gid) {
        return true;
    }
    // Passing zero only asks for the count. The second call may return fewer groups, so only the
    // first count entries are searched.
    int count = ::getgroups(0, nullptr);
    if (count <= 0) {
        return false;
    }
    std::vector<gid_t> groups(static_cast<size_t>(count));
    count = ::getgroups(count, groups.data());
    return count > 0 && std::find(groups.begin(), groups.begin() + count, gid) != groups.begin() + count;
}

std::string describeUser(unsigned uid) {
    std::string name;
    gid_t gid = 0;
    if (passwdOfUid(uid, &name, &gid)) {
        // For example "root (0)"; a uid with no account gives just "1000".
        return name + " (" + std::to_string(uid) + ")";
    }
    return std::to_string(uid);
}

}  // namespace vexa
