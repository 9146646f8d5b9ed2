#include "core/os/DiskSpace.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zavora::os {

namespace {

// Undoes the octal escapes (\040 for a blank, \011, \012, \134) with which
// the mount table writes special characters of a mount point.
std::string unescapeMountField(const char* s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] == '\\' && i + 3 < n && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out +=
                static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// True when `mount` is "/" or equals `path` or is a leading run of its
// components.
bool containsPath(const std::string& mount, const std::string& path) {
    if (mount == "/") {
        return true;
    }
    return path.compare(0, mount.size(), mount) == 0 &&
           (path.size() == mount.size() || path[mount.size()] == '/');
}

// The longest mount point of /proc/self/mountinfo containing `path`. False
// when the table cannot be read or names no such mount point.
bool mountPointFromTable(const std::string& path, std::string& out) {
    std::FILE* f = std::fopen("/proc/self/mountinfo", "r");
    if (f == nullptr) {
        return false;
    }
    std::string best;
    bool found = false;
    char* line = nullptr;
    size_t cap = 0;
    while (::getline(&line, &cap, f) > 0) {
        // Fields: id, parent id, major:minor, root, mount point, ...
        const char* p = line;
        for (int field = 0; field < 4 && p != nullptr; ++field) {
            p = std::strchr(p, ' ');
            if (p != nullptr) {
                ++p;
            }
        }
        if (p == nullptr) {
            continue;
        }
        const char* end = std::strchr(p, ' ');
        if (end == nullptr) {
            continue;
        }
        std::string mount = unescapeMountField(p, static_cast<size_t>(end - p));
        if (containsPath(mount, path) && (!found || mount.size() >= best.size())) {
            best = mount;
            found = true;
        }
    }
    std::free(line);
    std::fclose(f);
    if (found) {
        out = best;
    }
    return found;
}

// Walks up from `path` while the parent folder lies on the same device.
bool mountPointByDevice(const std::string& path, std::string& out) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    std::string cur = path;
    while (cur != "/") {
        size_t slash = cur.rfind('/');
        std::string parent = slash == 0 ? "/" : cur.substr(0, slash);
        struct stat pst;
        if (::stat(parent.c_str(), &pst) != 0 || pst.st_dev != st.st_dev) {
            break;
        }
        cur = parent;
    }
    out = cur;
    return true;
}

}  // namespace

bool freeBytesForUser(const char* path, uint64_t& bytes) {
    struct statvfs sv;
    if (path == nullptr || ::statvfs(path, &sv) != 0) {
        if (path == nullptr) {
            errno = EINVAL;
        }
        return false;
    }
    bytes = static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
    return true;
}

bool mountPointOf(const char* path, std::string& out) {
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return false;
    }
    char* real = ::realpath(path, nullptr);
    if (real == nullptr) {
        return false;
    }
    std::string resolved = real;
    std::free(real);
    if (mountPointFromTable(resolved, out)) {
        return true;
    }
    return mountPointByDevice(resolved, out);
}

}  // namespace zavora::os
