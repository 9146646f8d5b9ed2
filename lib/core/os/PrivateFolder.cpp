#include "core/os/PrivateFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/ByteOrder.h"
#include "core/os/File.h"

namespace zavora::os {

namespace {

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

// How many symbolic links a walk follows at most, as the kernel does.
constexpr int kMaxLinks = 40;

// A POSIX access ACL as Linux keeps it in the attribute
// "system.posix_acl_access" (linux/posix_acl_xattr.h): a 4-byte version (2),
// then entries of a 2-byte tag, a 2-byte permission set and a 4-byte id (the
// uid of a named user, the gid of a named group), all little-endian. Its
// mask limits what the named users, the named groups and the owning group
// get; the mode's group bits show the mask.
constexpr char kAclAccess[] = "system.posix_acl_access";
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kAclUser = 0x02;
constexpr uint16_t kAclGroup = 0x08;
constexpr uint16_t kAclMask = 0x10;
constexpr uint16_t kAclWrite = 0x02;

// One read of the attribute into `buf`: its size, or -1 with errno. A
// descriptor opened with O_PATH (the folders a walk holds) reads no
// attribute itself: its entry in /proc/self/fd names the very file it holds,
// not a path that could lead elsewhere now; without /proc, the folder is
// opened again for reading from the descriptor itself.
ssize_t getAccessAcl(int fd, std::vector<uint8_t>& buf) {
    ssize_t n = ::fgetxattr(fd, kAclAccess, buf.data(), buf.size());
    if (n >= 0 || errno != EBADF) {
        return n;
    }
    char proc[48];
    std::snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
    n = ::getxattr(proc, kAclAccess, buf.data(), buf.size());
    if (n >= 0 || errno != ENOENT) {
        return n;
    }
    int again;
    do {
        again = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (again < 0 && errno == EINTR);
    if (again < 0) {
        return -1;
    }
    n = ::fgetxattr(again, kAclAccess, buf.data(), buf.size());
    const int err = errno;
    ::close(again);
    errno = err;
    return n;
}

// The access ACL of the file open at `fd` (any descriptor, O_PATH
// included): true with its bytes, or with none when it has no ACL or its
// file system keeps none; false with errno when it cannot be read.
bool readAccessAcl(int fd, std::vector<uint8_t>& acl) {
    acl.resize(4 + 8 * 32);
    for (int tries = 0; tries < 8; ++tries) {
        const ssize_t n = getAccessAcl(fd, acl);
        if (n >= 0) {
            acl.resize(static_cast<size_t>(n));
            return true;
        }
        if (errno == ENODATA || errno == ENOTSUP) {
            acl.clear();
            return true;
        }
        if (errno != ERANGE || acl.size() >= (1u << 20)) {
            return false;
        }
        acl.resize(acl.size() * 4);
    }
    errno = ERANGE;
    return false;
}

// Who besides the user the access ACL `acl` lets write, counted as the
// mode's group is (writersOf): a named user other than the user and root
// (who may write anywhere) with write, or a named group other than the
// user's primary group with write, is OpenToOthers; the user's primary group
// named with write is SharedGroup when another account belongs to it. A
// write bit the mask takes away counts for no one. Unusable (errno EINVAL)
// for bytes that are no ACL.
FolderState aclWriters(const std::vector<uint8_t>& acl) {
    if (acl.empty()) {
        return FolderState::Private;
    }
    if (acl.size() < 4 || (acl.size() - 4) % 8 != 0 || loadLe32(acl.data()) != kAclVersion) {
        errno = EINVAL;
        return FolderState::Unusable;
    }
    uint32_t mask = 07;
    for (size_t at = 4; at < acl.size(); at += 8) {
        if (loadLe16(acl.data() + at) == kAclMask) {
            mask = loadLe16(acl.data() + at + 2);
        }
    }
    FolderState state = FolderState::Private;
    for (size_t at = 4; at < acl.size(); at += 8) {
        const uint32_t tag = loadLe16(acl.data() + at);
        const uint32_t perm = loadLe16(acl.data() + at + 2);
        const uint32_t id = loadLe32(acl.data() + at + 4);
        if ((perm & mask & kAclWrite) == 0) {
            continue;
        }
        if (tag == kAclUser && id != ::geteuid() && id != 0) {
            return FolderState::OpenToOthers;
        }
        if (tag == kAclGroup) {
            if (id != ::getegid()) {
                return FolderState::OpenToOthers;
            }
            if (groupHasOtherMember(id, ::geteuid())) {
                state = FolderState::SharedGroup;
            }
        }
    }
    return state;
}

// Who besides the user may write into what `st` describes, open at `fd`:
// Private for no one, OpenToOthers for others or a group not the user's
// primary group, SharedGroup for the user's primary group when another
// account belongs to it. The mode bits count, and so does every entry of
// its access ACL (a default ACL gives the folder itself nothing). Unusable,
// with errno, when the ACL cannot be read.
FolderState writersOf(const struct stat& st, int fd) {
    if ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid())) {
        return FolderState::OpenToOthers;
    }
    std::vector<uint8_t> acl;
    if (!readAccessAcl(fd, acl)) {
        return FolderState::Unusable;
    }
    const FolderState named = aclWriters(acl);
    if (named != FolderState::Private) {
        return named;
    }
    if ((st.st_mode & S_IWGRP) != 0 && groupHasOtherMember(st.st_gid, ::geteuid())) {
        return FolderState::SharedGroup;
    }
    return FolderState::Private;
}

// The rule for a folder above the destination (open at `fd`), or a
// symbolic link on the way (fd -1): the user's or root's, and writable by no
// one else unless the sticky bit keeps others from renaming what is not
// theirs. A link's own mode means nothing. Unusable, with errno, when the
// folder's ACL cannot be read.
FolderState pathRule(const struct stat& st, int fd) {
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        return FolderState::PathOtherOwner;
    }
    if (S_ISLNK(st.st_mode) || (st.st_mode & S_ISVTX) != 0) {
        return FolderState::Private;
    }
    switch (writersOf(st, fd)) {
        case FolderState::OpenToOthers:
            return FolderState::PathOpenToOthers;
        case FolderState::SharedGroup:
            return FolderState::PathSharedGroup;
        case FolderState::Unusable:
            return FolderState::Unusable;
        default:
            return FolderState::Private;
    }
}

// The components of a path, in order ("" and "." left out).
void splitInto(const std::string& path, std::deque<std::string>& out, bool atFront) {
    std::vector<std::string> parts;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    if (atFront) {
        out.insert(out.begin(), parts.begin(), parts.end());
    } else {
        out.insert(out.end(), parts.begin(), parts.end());
    }
}

// The folders a walk has reached from the root, each held open (O_PATH),
// each one's parent below it.
class Walk {
public:
    Walk() = default;
    ~Walk() { toDepth(0); }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    int top() const { return m_fds.back(); }
    void push(int fd, std::string name) {
        m_fds.push_back(fd);
        m_names.push_back(std::move(name));
    }
    // Back to the folder `depth` levels down (0: nothing held).
    void toDepth(size_t depth) {
        while (m_fds.size() > depth) {
            ::close(m_fds.back());
            m_fds.pop_back();
            m_names.pop_back();
        }
    }
    // ".." as the kernel takes it: the parent of the folder reached; the
    // root's parent is the root.
    void up() { toDepth(m_fds.size() > 1 ? m_fds.size() - 1 : 1); }
    // The path of the folder reached, or of `name` in it.
    std::string path(const std::string& name = std::string()) const {
        std::string out;
        for (size_t i = 1; i < m_names.size(); ++i) {
            out += "/" + m_names[i];
        }
        if (!name.empty()) {
            out += "/" + name;
        }
        return out.empty() ? "/" : out;
    }

private:
    std::vector<int> m_fds;
    std::vector<std::string> m_names;
};

int openAt(int dirFd, const char* name, int flags) {
    int fd;
    do {
        fd = ::openat(dirFd, name, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens and checks the root, then each folder of `pending` under it, by the
// path rule. Symbolic links are followed (their targets' components put
// first) when they pass the rule themselves. False with the state (and,
// for a Path* state, the folder or link at fault) in `check`; errno for
// Unusable.
bool walkFolders(std::deque<std::string> pending, Walk& walk, FolderCheck& check) {
    auto refuse = [&](FolderState state, const std::string& where) {
        if (state == FolderState::Unusable) {
            return false;  // errno says why
        }
        check.state = state;
        check.where = where;
        errno = EACCES;
        return false;
    };
    auto openRoot = [&]() {
        walk.toDepth(0);
        const int fd = openAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
        if (fd < 0) {
            return false;
        }
        walk.push(fd, std::string());
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            return false;
        }
        const FolderState rule = pathRule(st, fd);
        return rule == FolderState::Private || refuse(rule, "/");
    };
    if (!openRoot()) {
        return false;
    }
    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.pop_front();
        if (name == "..") {
            walk.up();
            continue;
        }
        struct stat st;
        if (::fstatat(walk.top(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            const FolderState rule = pathRule(st, -1);
            if (rule != FolderState::Private) {
                return refuse(rule, walk.path(name));
            }
            if (++links > kMaxLinks) {
                errno = ELOOP;
                return false;
            }
            std::vector<char> target(PATH_MAX + 1);
            const ssize_t n = ::readlinkat(walk.top(), name.c_str(), target.data(), target.size());
            if (n <= 0 || static_cast<size_t>(n) >= target.size()) {
                if (n >= 0) {
                    errno = ENAMETOOLONG;
                }
                return false;
            }
            const std::string to(target.data(), static_cast<size_t>(n));
            if (to[0] == '/' && !openRoot()) {
                return false;
            }
            splitInto(to, pending, true);
            continue;
        }
        // What was looked at may have been replaced since (in a sticky
        // folder, by its owner): the rule is applied to what is opened.
        const int fd = openAt(walk.top(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
        if (fd < 0) {
            return false;
        }
        walk.push(fd, name);
        if (::fstat(fd, &st) != 0) {
            return false;
        }
        const FolderState rule = pathRule(st, fd);
        if (rule != FolderState::Private) {
            return refuse(rule, walk.path());
        }
    }
    return true;
}

}  // namespace

int openPrivateFolder(const char* path, FolderCheck& check, FolderOpen how) {
    check = FolderCheck();
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    std::string full = path;
    if (full[0] != '/') {
        std::vector<char> cwd(4096);
        while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
            if (errno != ERANGE || cwd.size() >= (1u << 20)) {
                return -1;
            }
            cwd.resize(cwd.size() * 2);
        }
        full = std::string(cwd.data()) + "/" + full;
    }
    // The last component is the folder itself, never followed; the ones
    // before it are walked.
    std::deque<std::string> pending;
    splitInto(full, pending, false);
    if (pending.empty() || pending.back() == "..") {
        errno = EINVAL;
        return -1;
    }
    const std::string name = pending.back();
    pending.pop_back();
    Walk walk;
    if (!walkFolders(std::move(pending), walk, check)) {
        return -1;
    }
    const int parent = walk.top();
    if (how == FolderOpen::CreateIfMissing && ::mkdirat(parent, name.c_str(), 0700) != 0 &&
        errno != EEXIST) {
        return -1;
    }
    const int fd = openAt(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
        const int err = errno;
        struct stat lst;
        if (::fstatat(parent, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0) {
            check.state = S_ISLNK(lst.st_mode)    ? FolderState::SymbolicLink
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
    check.state = st.st_uid != ::geteuid() ? FolderState::OtherOwner : writersOf(st, fd);
    if (check.state == FolderState::Private) {
        check.realPath = walk.path(name);
        return fd;
    }
    const int err = check.state == FolderState::Unusable ? errno : EACCES;
    ::close(fd);
    errno = err;
    return -1;
}

bool fileIdOf(int fd, FileId& id) {
    FileStamp stamp;
    if (!fileStampOf(fd, stamp)) {
        return false;
    }
    id.device = stamp.device;
    id.inode = stamp.inode;
    return true;
}

int openFolder(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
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

namespace {

// Idle inotify instances kept for later waits: closing one costs some 50 us
// (the kernel waits out a grace period), which a wait would pay while it
// holds the lock it took. Each slot holds the process id and the descriptor
// of an instance, or 0. No mutex, so that a child made by fork() finds the
// slots usable: it closes its copies of its parent's instances.
constexpr int kIdleWatchers = 2;
std::atomic<uint64_t> g_idleWatchers[kIdleWatchers];

// An inotify instance for a wait; -1 when none can be made.
int takeWatcher() {
    const uint64_t pid = static_cast<uint64_t>(::getpid());
    for (std::atomic<uint64_t>& slot : g_idleWatchers) {
        const uint64_t held = slot.exchange(0);
        if (held == 0) {
            continue;
        }
        const int ino = static_cast<int>(held & 0xffffffffu);
        if ((held >> 32) == pid) {
            return ino;
        }
        ::close(ino);
    }
    return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

// Reads every event the instance holds.
void drainEvents(int ino) {
    alignas(struct inotify_event) char buf[4096];
    while (::read(ino, buf, sizeof(buf)) > 0) {
    }
}

// Ends the watch `wd` of a wait and keeps the instance for a later one (or
// closes it when the slots are full).
void giveBackWatcher(int ino, int wd) {
    if (ino < 0) {
        return;
    }
    if (wd >= 0) {
        (void)::inotify_rm_watch(ino, wd);
    }
    drainEvents(ino);
    const uint64_t held = (static_cast<uint64_t>(::getpid()) << 32) | static_cast<uint32_t>(ino);
    for (std::atomic<uint64_t>& slot : g_idleWatchers) {
        uint64_t empty = 0;
        if (slot.compare_exchange_strong(empty, held)) {
            return;
        }
    }
    ::close(ino);
}

// Watches the file open at `fd` for its closes, its loss of a name (an
// attribute change: the link count) and its removal; the watch descriptor,
// or -1.
int watchCloses(int ino, int fd) {
    if (ino < 0) {
        return -1;
    }
    // The descriptor's entry in /proc names the very file it holds, even
    // one renamed or removed since.
    char proc[48];
    std::snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
    return ::inotify_add_watch(ino, proc, IN_CLOSE | IN_ATTRIB | IN_DELETE_SELF);
}

// Waits at most `ms` for an event of the watch (none: a plain sleep) and
// reads what came; true when something did.
bool waitForEvent(int ino, int wd, int ms) {
    struct pollfd p = {ino, POLLIN, 0};
    const bool watching = wd >= 0;
    if (::poll(watching ? &p : nullptr, watching ? 1 : 0, ms) <= 0) {
        return false;
    }
    drainEvents(ino);
    return true;
}

}  // namespace

// How many times lockExclusiveWithin looks for the lock, yielding the
// processor between looks, once a close was reported.
constexpr int kLooksAfterClose = 8;

void unlockFile(int fd) {
    if (fd >= 0) {
        (void)::flock(fd, LOCK_UN);
    }
}

bool lockExclusiveWithin(int fd, uint32_t waitMs) {
    if (tryLockExclusive(fd)) {
        return true;
    }
    if (errno != EBUSY || waitMs == 0) {
        return false;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    const int ino = takeWatcher();
    int wd = watchCloses(ino, fd);
    // The lock may have gone before the watch began: the first look below
    // comes before any wait.
    uint32_t pauseMs = 1;
    bool ok = false;
    int err = EBUSY;
    for (;;) {
        if (tryLockExclusive(fd)) {
            ok = true;
            break;
        }
        err = errno;
        if (err != EBUSY) {
            break;
        }
        struct stat st;
        if (::fstat(fd, &st) == 0 && st.st_nlink == 0) {
            err = ESTALE;
            break;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            err = EBUSY;
            break;
        }
        const int ms = static_cast<int>(std::min<int64_t>(left.count(), pauseMs));
        if (!waitForEvent(ino, wd, ms)) {
            pauseMs = std::min<uint32_t>(pauseMs * 2, wd >= 0 ? kLockRecheckMs : 4);
            continue;
        }
        // A close: the lock is free now, or a moment later when its holder
        // did not unlock first.
        for (int look = 0; look < kLooksAfterClose && !ok; ++look) {
            ok = tryLockExclusive(fd);
            if (!ok) {
                ::sched_yield();
            }
        }
        if (ok) {
            break;
        }
        // Another waiter took it, and its process is likely to let it go
        // and take it again a few times over: this one stands aside a
        // moment, unwatched, rather than wake at each of those closes (and
        // have each closer wake it).
        if (wd >= 0) {
            (void)::inotify_rm_watch(ino, wd);
        }
        (void)::poll(nullptr, 0, 1);
        drainEvents(ino);
        wd = watchCloses(ino, fd);
        pauseMs = 1;
    }
    giveBackWatcher(ino, wd);
    if (!ok) {
        errno = err;
    }
    return ok;
}

bool isOwnSingleLinkFile(int fd, FileId* id) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        return false;
    }
    if (id != nullptr) {
        id->device = static_cast<uint64_t>(st.st_dev);
        id->inode = static_cast<uint64_t>(st.st_ino);
    }
    if (S_ISREG(st.st_mode) && st.st_nlink == 0) {
        errno = ESTALE;
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        errno = EACCES;
        return false;
    }
    return true;
}

uint64_t ownFileLinks(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        return 0;
    }
    return static_cast<uint64_t>(st.st_nlink);
}

bool isPrivateFolder(int dirFd) {
    struct stat st;
    return ::fstat(dirFd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           writersOf(st, dirFd) == FolderState::Private;
}

bool folderPathOf(int dirFd, std::string& out) {
    char link[32];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", dirFd);
    char path[PATH_MAX];
    const ssize_t n = ::readlink(link, path, sizeof(path));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(path)) {
        return false;
    }
    out.assign(path, static_cast<size_t>(n));
    return true;
}

bool birthTimeOf(int fd, int64_t& ns) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0 || (sx.stx_mask & STATX_BTIME) == 0) {
        return false;
    }
    ns = static_cast<int64_t>(sx.stx_btime.tv_sec) * 1000000000LL + sx.stx_btime.tv_nsec;
    return true;
}

bool linkNewIn(int dirFd, const char* from, const char* to) {
    return ::linkat(dirFd, from, dirFd, to, 0) == 0;
}

int openFileIn(int dirFd, const char* name, OpenIn how) {
    int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    switch (how) {
        case OpenIn::Read:
            flags |= O_RDONLY;
            break;
        case OpenIn::Append:
            flags |= O_WRONLY | O_CREAT | O_APPEND;
            break;
        case OpenIn::Replace:
            // The new file is made here, so nothing can stand in its place.
            if (::unlinkat(dirFd, name, 0) != 0 && errno != ENOENT) {
                return -1;
            }
            flags |= O_WRONLY | O_CREAT | O_EXCL;
            break;
        case OpenIn::CreateNew:
            flags |= O_WRONLY | O_CREAT | O_EXCL;
            break;
        case OpenIn::Update:
            flags |= O_RDWR | O_CREAT;
            break;
    }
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
    if (how == OpenIn::Replace && !tryLockExclusive(fd)) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int duplicateDescriptor(int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

int openSameFileIn(int dirFd, const char* name, const FileId& id) {
    const int fd = openFileIn(dirFd, name, OpenIn::Read);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    int err = 0;
    if (::fstat(fd, &st) != 0) {
        err = errno;
    } else if (static_cast<uint64_t>(st.st_dev) != id.device ||
               static_cast<uint64_t>(st.st_ino) != id.inode) {
        err = ESTALE;
    } else if (st.st_uid != ::geteuid() || writersOf(st, fd) != FolderState::Private) {
        err = EACCES;
    }
    if (err != 0) {
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool fileSizeIn(int dirFd, const char* name, int64_t& size) {
    FileStamp stamp;
    if (!fileStampIn(dirFd, name, stamp)) {
        return false;
    }
    size = stamp.size;
    return true;
}

bool holdsNonFileIn(int dirFd, const char* name) {
    return entryKindIn(dirFd, name) == EntryKind::Other;
}

EntryKind entryKindIn(int dirFd, const char* name) {
    struct stat st;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? EntryKind::Missing : EntryKind::Unknown;
    }
    if (S_ISREG(st.st_mode)) {
        return EntryKind::File;
    }
    return S_ISLNK(st.st_mode) ? EntryKind::SymbolicLink : EntryKind::Other;
}

bool listFolder(int dirFd, std::vector<std::string>& names) {
    names.clear();
    // fdopendir takes over the descriptor it is given: a second one of its
    // own, so that the caller's stays open (and its position untouched).
    const int own = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) {
        return false;
    }
    DIR* d = ::fdopendir(own);
    if (d == nullptr) {
        ::close(own);
        return false;
    }
    errno = 0;
    while (const struct dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) {
            continue;
        }
        names.emplace_back(n);
    }
    const bool ok = errno == 0;
    ::closedir(d);
    if (!ok) {
        names.clear();
    }
    return ok;
}

bool deleteFileIn(int dirFd, const char* name) { return ::unlinkat(dirFd, name, 0) == 0; }

bool renameIn(int dirFd, const char* from, const char* to) {
    return ::renameat(dirFd, from, dirFd, to) == 0;
}

}  // namespace zavora::os
