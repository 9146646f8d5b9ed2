#pragma once
// POSIX ACLs set through the extended-attribute calls, in the binary form the
// kernel takes in "system.posix_acl_access" and "system.posix_acl_default"
// (linux/posix_acl_xattr.h): a 4-byte version 2, then entries of a 2-byte
// tag, a 2-byte permission set and a 4-byte id, little-endian, sorted by tag
// and id. No tool of the acl package is needed.

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace zvtest {

constexpr uint16_t kAclUserObj = 0x01;
constexpr uint16_t kAclUser = 0x02;
constexpr uint16_t kAclGroupObj = 0x04;
constexpr uint16_t kAclGroup = 0x08;
constexpr uint16_t kAclMask = 0x10;
constexpr uint16_t kAclOther = 0x20;

// A named entry: kAclUser with a uid or kAclGroup with a gid, and its
// permission bits (4 read, 2 write, 1 search).
struct AclEntry {
    uint16_t tag;
    uint32_t id;
    uint16_t perm;
};

// Sets the access ACL of `path` (or its default ACL): the owner rwx, the
// owning group and others r-x, the named entries, and `mask` (which every ACL
// with named entries needs). The kernel shows the mask in the mode's group
// bits. False with errno when the call fails.
inline bool setAcl(const std::string& path, std::vector<AclEntry> named, uint16_t mask,
                   bool isDefault = false) {
    named.push_back({kAclUserObj, 0xFFFFFFFFu, 7});
    named.push_back({kAclGroupObj, 0xFFFFFFFFu, 5});
    named.push_back({kAclMask, 0xFFFFFFFFu, mask});
    named.push_back({kAclOther, 0xFFFFFFFFu, 5});
    std::sort(named.begin(), named.end(), [](const AclEntry& a, const AclEntry& b) {
        return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
    });
    std::string bytes;
    auto put = [&bytes](uint32_t v, int n) {
        for (int i = 0; i < n; ++i) {
            bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        }
    };
    put(2, 4);
    for (const AclEntry& e : named) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    const char* name = isDefault ? "system.posix_acl_default" : "system.posix_acl_access";
    return setxattr(path.c_str(), name, bytes.data(), bytes.size(), 0) == 0;
}

// Removes the access ACL of `path` (the mode bits stay as they are).
inline void clearAcl(const std::string& path) {
    (void)removexattr(path.c_str(), "system.posix_acl_access");
}

// Whether the file system of the folder `dir` keeps ACLs: a minimal access
// ACL (which changes nothing) is set on it.
inline bool aclSupported(const std::string& dir) {
    const char minimal[] = {2, 0, 0,  0,  1,  0,  7,    0, -1, -1, -1, -1, 4,  0,
                            5, 0, -1, -1, -1, -1, 0x20, 0, 5,  0,  -1, -1, -1, -1};
    return setxattr(dir.c_str(), "system.posix_acl_access", minimal, sizeof(minimal), 0) == 0 ||
           (errno != ENOTSUP && errno != EOPNOTSUPP);
}

}  // namespace zvtest
