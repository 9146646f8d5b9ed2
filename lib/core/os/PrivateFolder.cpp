#include "core/os/PrivateFolder.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

namespace zavora::os {

namespace {

int openFolderNoFollow(const char* path) {
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads an account database entry with a buffer that grows while the call
// asks for more room. `lookup` is one of the *_r calls bound to its key.
template <class Entry, class Lookup>
bool readEntry(Entry& entry, std::vector<char>& buf, Lookup lookup) {
    for (size_t size = 4096; size <= (1u << 20); size *= 2) {
        buf.resize(size);
        Entry* found = nullptr;
        const int rc = lookup(&entry, buf.data(), buf.size(), &found);
        if (rc == ERANGE) {
            continue;
        }
        return rc == 0 && found != nullptr;
    }
    return false;
}

// Whether an account other than `uid` belongs to the group `gid`: one listed
// among the group's members, or one whose primary group it is. True when the
// group's entry cannot be read, since its members are then unknown.
bool groupHasOtherMember(gid_t gid, uid_t uid) {
    struct group gr;
    std::vector<char> grBuf;
    if (!readEntry(gr, grBuf, [gid](struct group* e, char* b, size_t n, struct group** f) {
            return ::getgrgid_r(gid, e, b, n, f);
        })) {
        return true;
    }
    for (char** member = gr.gr_mem; member != nullptr && *member != nullptr; ++member) {
        struct passwd pw;
        std::vector<char> pwBuf;
        const char* name = *member;
        // A listed name without an account, or of another account, is
        // someone else.
        if (!readEntry(pw, pwBuf,
                       [name](struct passwd* e, char* b, size_t n, struct passwd** f) {
                           return ::getpwnam_r(name, e, b, n, f);
                       }) ||
            pw.pw_uid != uid) {
            return true;
        }
    }
    // The enumeration's position is process-wide.
    static std::mutex enumeration;
    std::lock_guard<std::mutex> hold(enumeration);
    ::setpwent();
    bool other = false;
    std::vector<char> buf(16384);
    for (;;) {
        struct passwd pw;
        struct passwd* found = nullptr;
        const int rc = ::getpwent_r(&pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) {
            break;
        }
        if (pw.pw_gid == gid && pw.pw_uid != uid) {
            other = true;
            break;
        }
    }
    ::endpwent();
    return other;
}

}  // namespace

int openPrivateFolder(const char* path, FolderState& state) {
    state = FolderState::Unusable;
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    if (::mkdir(path, 0700) != 0 && errno != EEXIST) {
        return -1;
    }
    int fd = openFolderNoFollow(path);
    if (fd < 0) {
        const int err = errno;
        struct stat lst;
        if (::lstat(path, &lst) == 0) {
            state = S_ISLNK(lst.st_mode)    ? FolderState::SymbolicLink
                    : !S_ISDIR(lst.st_mode) ? FolderState::NotAFolder
                                            : FolderState::Unusable;
        }
        errno = err;
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    if (st.st_uid != ::geteuid()) {
        state = FolderState::OtherOwner;
    } else if ((st.st_mode & S_IWOTH) != 0 ||
               ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid())) {
        state = FolderState::OpenToOthers;
    } else if ((st.st_mode & S_IWGRP) != 0 && groupHasOtherMember(st.st_gid, st.st_uid)) {
        state = FolderState::SharedGroup;
    } else {
        state = FolderState::Private;
        return fd;
    }
    ::close(fd);
    errno = EACCES;
    return -1;
}

bool tryLockExclusive(int fd) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == EWOULDBLOCK) {
        errno = EBUSY;
    }
    return rc == 0;
}

int openFileIn(int dirFd, const char* name, OpenIn how) {
    const int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                      (how == OpenIn::Append ? O_WRONLY | O_CREAT | O_APPEND : O_RDONLY);
    int fd;
    do {
        fd = ::openat(dirFd, name, flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    // O_NONBLOCK only kept a FIFO from blocking the open.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) {
        (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    return fd;
}

bool fileSizeIn(int dirFd, const char* name, int64_t& size) {
    struct stat st;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EACCES;
        return false;
    }
    size = static_cast<int64_t>(st.st_size);
    return true;
}

bool deleteFileIn(int dirFd, const char* name) { return ::unlinkat(dirFd, name, 0) == 0; }

bool renameIn(int dirFd, const char* from, const char* to) {
    return ::renameat(dirFd, from, dirFd, to) == 0;
}

}  // namespace zavora::os
