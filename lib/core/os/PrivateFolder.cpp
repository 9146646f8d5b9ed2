#include "core/os/PrivateFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zavora::os {

namespace {

int openFolderNoFollow(const char* path) {
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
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
