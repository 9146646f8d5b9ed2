/*
 * Wraps POSIX file calls so that their results and errno values follow Windows file semantics.
 * openFile yields a descriptor that already holds its advisory lock; the read, write, seek, size
 * and truncate calls work on it until closeFile gives up both. A second group works on paths alone
 * and passes its "not found" failures through refineNotFound. The last two functions build path
 * strings that the caller must free. No state is kept between calls, so errno has to be read
 * before the next one.
 */
#include "core/os/File.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zavora::os {

namespace {

// After ENOENT: a missing parent folder is "path not found" on Windows, a
// missing file in an existing folder is "file not found". ENOTDIR carries the
// first meaning (it maps to Windows error 3).
void refineNotFound(const char* path) {
    if (errno != ENOENT || path == nullptr) {
        return;
    }
    // For "a/b/c.txt" the folder tested below is "a/b"; a bare "c.txt" has no slash and keeps
    // ENOENT.
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr || slash == path) {
        return;  // the current folder or the root: both exist
    }
    size_t n = static_cast<size_t>(slash - path);
    char* parent = static_cast<char*>(std::malloc(n + 1));
    if (parent == nullptr) {
        errno = ENOENT;
        return;
    }
    std::memcpy(parent, path, n);
    parent[n] = '\0';
    struct stat st;
    bool parentExists = ::stat(parent, &st) == 0;
    std::free(parent);
    // Set in both cases, because the stat above may have replaced the errno being refined.
    errno = parentExists ? ENOENT : ENOTDIR;
}

}  // namespace

// The order of steps matters: the read-only test comes before open, which could create or change
// something, and the folder test and the lock need the descriptor. Each failure after open closes
// the descriptor before returning -1.
int openFile(const char* path, bool read, bool write, uint32_t disposition, bool exclusive) {
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    int flags = O_CLOEXEC;
    if (read && write) {
        flags |= O_RDWR;
    } else if (write) {
        flags |= O_WRONLY;
    } else {
        flags |= O_RDONLY;
    }
    if (disposition == kCreateAlways || disposition == kOpenAlways) {
        flags |= O_CREAT;
    } else if (disposition == 1) {  // create new: fail when it exists
        flags |= O_CREAT | O_EXCL;
    }
    // The read-only attribute refuses writing whoever asks (root included),
    // as it does on Windows.
    struct stat st;
    if (write && ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
        errno = EACCES;
        return -1;
    }
    int fd;
    do {
        fd = ::open(path, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        refineNotFound(path);
        return -1;
    }
    // Opening a folder just for reading succeeds on POSIX, so it has to be caught here. Asking the
    // descriptor rather than the path examines exactly what was opened.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = EACCES;  // Windows refuses to open a folder as a file
        return -1;
    }
    // The share mode: a conflicting lock held by anyone else is a sharing
    // violation, reported at once; the caller decides about retries.
    int rc;
    // A flock lock belongs to the open file description, so a second openFile in the same process
    // conflicts just as one in another process does.
    do {
        rc = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved because close may overwrite errno. EWOULDBLOCK becomes EBUSY, which maps to 32
        // instead of a socket number.
        int err = errno;
        ::close(fd);
        errno = (err == EWOULDBLOCK) ? EBUSY : err;
        return -1;
    }
    // Truncate only once the lock is ours, so a file held exclusively by
    // someone else is never emptied under them.
    if (disposition == kCreateAlways && write && ::ftruncate(fd, 0) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

void closeFile(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

// True with got 0 marks the end of the file. A count below n is no error and does not prove the
// end, so callers that need all n bytes must loop.
bool readFile(int fd, void* buf, uint32_t n, uint32_t& got) {
    got = 0;
    ssize_t r;
    do {
        r = ::read(fd, buf, n);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        return false;
    }
    got = static_cast<uint32_t>(r);
    return true;
}

namespace {

// Writes all n bytes, at the current position (offset < 0) or at `offset`,
// repeating short and interrupted writes.
bool writeAll(int fd, const void* data, uint32_t n, int64_t offset, uint32_t& written) {
    written = 0;
    const char* p = static_cast<const char*>(data);
    while (written < n) {
        // After a short write both the buffer and the offset advance by what was written: with n =
        // 10 and 4 bytes done, the next call writes 6 bytes from p + 4 at offset + 4.
        ssize_t w = offset < 0 ? ::write(fd, p + written, n - written)
                               : ::pwrite(fd, p + written, n - written,
                                          static_cast<off_t>(offset + written));
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A call that makes no progress is reported as a full disk; otherwise the loop could spin
        // forever.
        if (w == 0) {
            errno = ENOSPC;
            return false;
        }
        written += static_cast<uint32_t>(w);
    }
    return true;
}

}  // namespace

bool writeFile(int fd, const void* data, uint32_t n, uint32_t& written) {
    return writeAll(fd, data, n, -1, written);
}

// Any whence other than 0 or 1 counts from the end, so offset -4 with whence 2 lands four bytes
// before it. newPos is left alone on failure.
bool seekFile(int fd, int64_t offset, int whence, int64_t& newPos) {
    int w = whence == 0 ? SEEK_SET : (whence == 1 ? SEEK_CUR : SEEK_END);
    off_t r = ::lseek(fd, static_cast<off_t>(offset), w);
    if (r < 0) {
        return false;
    }
    newPos = static_cast<int64_t>(r);
    return true;
}

bool fileSizeOf(int fd, int64_t& size) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        return false;
    }
    size = static_cast<int64_t>(st.st_size);
    return true;
}

bool truncateFile(int fd, int64_t length) {
    int rc;
    do {
        rc = ::ftruncate(fd, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool readFileAt(int fd, int64_t offset, void* buf, uint32_t n, uint32_t& got) {
    got = 0;
    ssize_t r;
    do {
        r = ::pread(fd, buf, n, static_cast<off_t>(offset));
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        return false;
    }
    got = static_cast<uint32_t>(r);
    return true;
}

bool writeFileAt(int fd, int64_t offset, const void* data, uint32_t n) {
    uint32_t written = 0;
    // A negative offset must be stopped here, because writeAll would take it as a request to write
    // at the current position.
    return offset >= 0 && writeAll(fd, data, n, offset, written);
}

namespace {

// Shared by both stamp functions, so a stamp taken from a descriptor compares equal to one taken
// from the folder entry of the same unchanged file. Seconds are widened before scaling: 2 s and 5
// ns give 2000000005.
void stampFrom(const struct stat& st, FileStamp& out) {
    out.size = static_cast<int64_t>(st.st_size);
    out.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    out.device = static_cast<uint64_t>(st.st_dev);
    out.inode = static_cast<uint64_t>(st.st_ino);
}

}  // namespace

bool fileStampOf(int fd, FileStamp& out) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        return false;
    }
    stampFrom(st, out);
    return true;
}

bool fileStampIn(int dirFd, const char* name, FileStamp& out) {
    struct stat st;
    // Without following links, a symbolic link shows up as itself, fails the regular-file test and
    // is refused.
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EACCES;
        return false;
    }
    stampFrom(st, out);
    return true;
}

// False covers a regular file as well as a path that is null, missing or cannot be examined, so it
// does not prove that a file exists.
bool existsNotRegular(const char* path) {
    struct stat st;
    return path != nullptr && ::stat(path, &st) == 0 && !S_ISREG(st.st_mode);
}

bool getAttributes(const char* path, uint32_t& attrs) {
    struct stat st;
    if (path == nullptr || ::stat(path, &st) != 0) {
        if (path == nullptr) {
            errno = ENOENT;
        }
        refineNotFound(path);
        return false;
    }
    uint32_t a = 0;
    if (S_ISDIR(st.st_mode)) {
        a |= kAttrDirectory;
    }
    if ((st.st_mode & S_IWUSR) == 0) {
        a |= kAttrReadOnly;
    }
    // Only the last component decides: ".cfg/a" is not hidden, "a/.cfg" is. The names "." and ".."
    // are exempt because they stand for folders.
    const char* slash = std::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    if (name[0] == '.' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
        a |= kAttrHidden;
    }
    // kAttrNormal appears only alone; a read-only ".cfg" file gives 0x1 | 0x2 = 0x3.
    attrs = a == 0 ? kAttrNormal : a;
    return true;
}

bool setAttributes(const char* path, uint32_t attrs) {
    struct stat st;
    if (path == nullptr || ::stat(path, &st) != 0) {
        if (path == nullptr) {
            errno = ENOENT;
        }
        refineNotFound(path);
        return false;
    }
    // Starts from the present permission bits so that only the owner's write bit changes: 0664
    // becomes 0464 when made read-only, and 0664 again when cleared.
    mode_t mode = st.st_mode & 07777;
    if ((attrs & kAttrReadOnly) != 0) {
        mode &= ~static_cast<mode_t>(S_IWUSR);
    } else {
        mode |= S_IWUSR;
    }
    return ::chmod(path, mode) == 0;
}

bool deleteFile(const char* path) {
    if (path == nullptr) {
        errno = ENOENT;
        return false;
    }
    // A read-only file cannot be deleted until its attribute is cleared.
    struct stat st;
    // Uses lstat because unlink removes a link itself: a link to a read-only file may be deleted.
    if (::lstat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
        errno = EACCES;
        return false;
    }
    if (::unlink(path) != 0) {
        refineNotFound(path);
        return false;
    }
    return true;
}

bool moveFile(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) {
        errno = ENOENT;
        return false;
    }
    // rename does not cross file systems; it fails with EXDEV, which maps to 17, and nothing is
    // copied.
    if (::rename(from, to) != 0) {
        refineNotFound(from);
        return false;
    }
    return true;
}

bool createDirectory(const char* path) {
    if (path == nullptr) {
        errno = ENOENT;
        return false;
    }
    if (::mkdir(path, 0777) != 0) {
        refineNotFound(path);
        return false;
    }
    return true;
}

char* currentDirAlloc() {
    size_t size = 256;
    for (;;) {
        char* buf = static_cast<char*>(std::malloc(size));
        if (buf == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        if (::getcwd(buf, size) != nullptr) {
            return buf;
        }
        int err = errno;
        std::free(buf);
        // Only ERANGE means that the buffer was too small. Doubling from 256 bytes stops after a
        // failed try above 16 MiB, and errno is restored because free came in between.
        if (err != ERANGE || size > (1u << 24)) {
            errno = err;
            return nullptr;
        }
        size *= 2;
    }
}

// Works on the text alone, apart from reading the current folder for a relative path. Links are
// not resolved, so "/a/link/.." gives "/a" wherever the link points.
char* fullPathAlloc(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    char* cwd = nullptr;
    size_t cwdLen = 0;
    if (path[0] != '/') {
        cwd = currentDirAlloc();
        if (cwd == nullptr) {
            return nullptr;
        }
        cwdLen = std::strlen(cwd);
    }
    // The three extra bytes cover the leading separator, the one after the last component and the
    // terminator: "/a" and "b" reserve 6 bytes, and "/a/b/" fills 5 of them before the end is
    // trimmed.
    size_t pathLen = std::strlen(path);
    // Large enough for cwd + '/' + path (normalising only shortens it).
    char* out = static_cast<char*>(std::malloc(cwdLen + pathLen + 3));
    if (out == nullptr) {
        std::free(cwd);
        errno = ENOMEM;
        return nullptr;
    }
    size_t n = 0;
    out[n++] = '/';
    // A leading "//" (a network path) keeps its two separators.
    bool network =
        cwd == nullptr && pathLen >= 2 && path[1] == '/' && (pathLen < 3 || path[2] != '/');
    if (network) {
        out[n++] = '/';
    }
    // The part that ".." may not remove: one separator, or two for a network path, so "//srv/../x"
    // becomes "//x".
    size_t rootLen = n;
    // Between components the output ends in a separator, which the ".." step relies on: from
    // "/a/b/" it drops the last separator, then "b", and leaves "/a/".
    auto addComponents = [&](const char* s, size_t len) {
        size_t i = 0;
        while (i < len) {
            while (i < len && s[i] == '/') {
                ++i;
            }
            size_t start = i;
            while (i < len && s[i] != '/') {
                ++i;
            }
            size_t clen = i - start;
            if (clen == 0 || (clen == 1 && s[start] == '.')) {
                continue;
            }
            if (clen == 2 && s[start] == '.' && s[start + 1] == '.') {
                // Back to the previous separator, never above the root.
                if (n > rootLen) {
                    --n;  // the separator that ended the last component
                    while (n > rootLen && out[n - 1] != '/') {
                        --n;
                    }
                }
                continue;
            }
            std::memcpy(out + n, s + start, clen);
            n += clen;
            out[n++] = '/';
        }
    };
    if (cwd != nullptr) {
        addComponents(cwd, cwdLen);
        std::free(cwd);
    }
    addComponents(path, pathLen);
    // The root itself keeps its separator, so "/.." gives "/" and not an empty string.
    if (n > rootLen) {
        --n;  // no trailing separator
    }
    out[n] = '\0';
    return out;
}

}  // namespace zavora::os
