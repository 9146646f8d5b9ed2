// The private folder and its path: every folder from the root down is
// checked, a symbolic link on the way is followed when it is the user's or
// root's (and what it leads to is checked the same way), and a file is taken
// again only when it is the one seen before. A lock waited for ends by its
// time, or when its holder lets go or the file loses its name.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/os/File.h"
#include "core/os/PrivateFolder.h"
#include "support/Acl.h"
#include "support/ForkChild.h"
#include "support/Peer.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using zavora::os::FileId;
using zavora::os::FolderCheck;
using zavora::os::FolderOpen;
using zavora::os::FolderState;

// A tree under the test's folder (its path taken with every link resolved):
// home/Downloads/T is the folder opened; real/ and open/ are what links in
// the cases lead to.
class PrivateFolder : public zvtest::TempDirTest {
protected:
    std::string base = fs::canonical(tmp.path()).string();
    std::string home = base + "/home";
    std::string downloads = home + "/Downloads";
    std::string dest = downloads + "/T";
    bool root = geteuid() == 0;
    uid_t other = zvtest::unusedUid();

    // The tree anew: every folder the user's, mode 0755.
    void freshTree() {
        for (const char* d : {"/home", "/real", "/open"}) {
            fs::remove_all(base + d);
        }
        for (const std::string& d :
             {downloads, base + "/real/Downloads", base + "/open/Downloads"}) {
            fs::create_directories(d);
        }
        for (const std::string& d : {home, downloads, base + "/real", base + "/real/Downloads",
                                     base + "/open", base + "/open/Downloads"}) {
            chmod(d.c_str(), 0755);
        }
    }
    // Downloads replaced by a symbolic link to `target`.
    void linkDownloads(const std::string& target) {
        fs::remove_all(downloads);
        fs::create_directory_symlink(target, downloads);
    }
};

// Each folder from the root down must be the user's or root's and writable
// by no one else, unless it has the sticky bit. A symbolic link on the way is
// followed and what it leads to checked; one of another account is refused.
TEST_F(PrivateFolder, EveryFolderFromTheRootIsChecked) {
    struct Case {
        const char* what;
        bool needsRoot;  // to give something to another account
        std::function<void()> make;
        FolderState state;
        std::string where;     // for a Path* state
        std::string realPath;  // when taken
    };
    const std::string realDest = base + "/real/Downloads/T";
    const Case cases[] = {
        {"every folder the user's", false, [] {}, FolderState::Private, "", dest},
        {"Downloads writable by others", false, [&] { chmod(downloads.c_str(), 0777); },
         FolderState::PathOpenToOthers, downloads, ""},
        {"Downloads writable by others, with the sticky bit", false,
         [&] { chmod(downloads.c_str(), 01777); }, FolderState::Private, "", dest},
        {"Downloads writable by another group", true,
         [&] {
             chmod(downloads.c_str(), 0775);
             ASSERT_EQ(chown(downloads.c_str(), 0, 65534), 0);
         },
         FolderState::PathOpenToOthers, downloads, ""},
        {"Downloads another account's", true,
         [&] { ASSERT_EQ(chown(downloads.c_str(), other, other), 0); }, FolderState::PathOtherOwner,
         downloads, ""},
        {"home writable by others", false, [&] { chmod(home.c_str(), 0777); },
         FolderState::PathOpenToOthers, home, ""},
        {"home another account's, with the sticky bit", true,
         [&] {
             ASSERT_EQ(chown(home.c_str(), other, other), 0);
             chmod(home.c_str(), 01777);
         },
         FolderState::PathOtherOwner, home, ""},
        {"Downloads a link to a folder of the user's", false,
         [&] { linkDownloads(base + "/real/Downloads"); }, FolderState::Private, "", realDest},
        {"Downloads a relative link through ..", false,
         [&] { linkDownloads("../real/./Downloads"); }, FolderState::Private, "", realDest},
        {"Downloads a link into a folder others can write into", false,
         [&] {
             chmod((base + "/open").c_str(), 0777);
             linkDownloads(base + "/open/Downloads");
         },
         FolderState::PathOpenToOthers, base + "/open", ""},
        {"Downloads a link of another account", true,
         [&] {
             linkDownloads(base + "/real/Downloads");
             ASSERT_EQ(lchown(downloads.c_str(), other, other), 0);
         },
         FolderState::PathOtherOwner, downloads, ""},
        {"Downloads a link to itself", false, [&] { linkDownloads(downloads); },
         FolderState::Unusable, "", ""},
        {"the folder itself a link (never followed)", false,
         [&] {
             fs::create_directories(base + "/real/T");
             fs::create_directory_symlink(base + "/real/T", dest);
         },
         FolderState::SymbolicLink, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root) {
            continue;  // only root can give a file to another account
        }
        freshTree();
        ASSERT_NO_FATAL_FAILURE(c.make());
        FolderCheck check;
        const int fd = zavora::os::openPrivateFolder(dest.c_str(), check);
        EXPECT_EQ(static_cast<int>(check.state), static_cast<int>(c.state));
        EXPECT_EQ(check.where, c.where);
        EXPECT_EQ(check.realPath, c.realPath);
        EXPECT_EQ(fd >= 0, c.state == FolderState::Private);
        if (fd >= 0) {
            // The folder made (mode 0700) where the links lead.
            struct stat st {};
            EXPECT_EQ(fstat(fd, &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_TRUE(fs::is_directory(c.realPath));
        } else if (c.state != FolderState::SymbolicLink) {
            // Nothing is made below a path that was refused.
            std::error_code ec;
            EXPECT_FALSE(fs::exists(dest, ec));
            EXPECT_FALSE(fs::exists(realDest));
            EXPECT_FALSE(fs::exists(base + "/open/Downloads/T"));
        }
        zavora::os::closeFile(fd);
    }
}

// A relative path is taken from the working folder; an existing folder is
// only looked at, never made.
TEST_F(PrivateFolder, ARelativePathAndAnExistingFolderOnly) {
    freshTree();
    FolderCheck check;
    EXPECT_EQ(zavora::os::openPrivateFolder(dest.c_str(), check, FolderOpen::Existing), -1);
    EXPECT_EQ(check.state, FolderState::Unusable);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(fs::exists(dest));

    const fs::path cwd = fs::current_path();
    fs::current_path(home);
    const int fd = zavora::os::openPrivateFolder("./Downloads/../Downloads/T", check);
    fs::current_path(cwd);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(check.realPath, dest);
    zavora::os::closeFile(fd);

    const int again = zavora::os::openPrivateFolder(dest.c_str(), check, FolderOpen::Existing);
    EXPECT_GE(again, 0);
    zavora::os::closeFile(again);
}

// A file is opened again only when it is the one seen before, the user's,
// and no one else may write into it.
TEST_F(PrivateFolder, AFileIsTakenAgainOnlyWhenItIsTheSameOne) {
    freshTree();
    FolderCheck check;
    const int dir = zavora::os::openPrivateFolder(dest.c_str(), check);
    ASSERT_GE(dir, 0);
    tmp.write("home/Downloads/T/setup.exe", "MZ verified");
    FileId seen;
    {
        const int fd = zavora::os::openFileIn(dir, "setup.exe", zavora::os::OpenIn::Read);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(zavora::os::fileIdOf(fd, seen));
        zavora::os::closeFile(fd);
    }
    chmod((dest + "/setup.exe").c_str(), 0644);
    struct Case {
        const char* what;
        std::function<void()> make;
        int err;  // 0: opened, else errno
    };
    const Case cases[] = {
        {"the same file", [] {}, 0},
        {"writable by others", [&] { chmod((dest + "/setup.exe").c_str(), 0646); }, EACCES},
        {"another file renamed over it",
         [&] {
             tmp.write("home/Downloads/T/other", "MZ other");
             fs::rename(dest + "/other", dest + "/setup.exe");
         },
         ESTALE},
        {"a symbolic link to it in its place",
         [&] {
             fs::rename(dest + "/setup.exe", dest + "/kept");
             fs::create_symlink(dest + "/kept", dest + "/setup.exe");
         },
         ELOOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(c.make());
        errno = 0;
        const int fd = zavora::os::openSameFileIn(dir, "setup.exe", seen);
        EXPECT_EQ(fd >= 0, c.err == 0);
        if (c.err != 0) {
            EXPECT_EQ(errno, c.err);
        }
        zavora::os::closeFile(fd);
    }
    zavora::os::closeFile(dir);
}

// A group with an entry, no members and no account that has it as its
// primary group: a group of one's own for an account that takes it. 0 when
// the group database holds none.
gid_t groupOfItsOwn() {
    std::vector<gid_t> primaries;
    setpwent();
    while (passwd* pw = getpwent()) {
        primaries.push_back(pw->pw_gid);
    }
    endpwent();
    gid_t found = 0;
    setgrent();
    while (group* gr = getgrent()) {
        if (gr->gr_gid != 0 && (gr->gr_mem == nullptr || gr->gr_mem[0] == nullptr) &&
            std::find(primaries.begin(), primaries.end(), gr->gr_gid) == primaries.end()) {
            found = gr->gr_gid;
            break;
        }
    }
    endgrent();
    return found;
}

// An access ACL counts among the writers as the mode bits do, for the folder
// and every folder above it and for a file taken again: a named account
// other than the user, or a named group other than the user's own, whose
// write bit passes the mask. The mode's group bits then show the mask, and
// with the owning group the user's own alone the mode bits alone call the
// folder private. A default ACL gives the folder itself nothing. As root the
// checks run in a child with another account's uid and a group of its own,
// so that the rules are those of an ordinary user.
TEST_F(PrivateFolder, AnAccessAclCountsAmongTheWriters) {
    freshTree();
    fs::create_directory(base + "/probe");
    if (!zvtest::aclSupported(base + "/probe")) {
        GTEST_SKIP() << "the file system of " << base << " keeps no POSIX ACLs";
    }
    const gid_t own = root ? groupOfItsOwn() : getegid();
    const uid_t user = root ? other : geteuid();
    const gid_t group = root ? (own != 0 ? own : other) : getegid();
    const uid_t otherAccount = user + 1;
    const gid_t otherGroup = group + 1;
    using zvtest::AclEntry;
    using zvtest::kAclGroup;
    using zvtest::kAclUser;
    auto acl = [](const std::string& path, const std::vector<AclEntry>& named, uint16_t mask,
                  bool isDefault = false) {
        ASSERT_TRUE(zvtest::setAcl(path, named, mask, isDefault))
            << path << ": " << std::strerror(errno);
    };
    auto madeFolder = [&] {
        fs::create_directory(dest);
        chmod(dest.c_str(), 0700);
    };
    struct Case {
        const char* what;
        std::function<void()> make;
        FolderState state;
        std::string where;  // for a Path* state
    };
    std::vector<Case> cases = {
        {"no ACL", [] {}, FolderState::Private, ""},
        {"the user named with write",
         [&] {
             madeFolder();
             acl(dest, {{kAclUser, user, 7}}, 7);
         },
         FolderState::Private, ""},
        {"another account named with write",
         [&] {
             madeFolder();
             acl(dest, {{kAclUser, otherAccount, 7}}, 7);
         },
         FolderState::OpenToOthers, ""},
        {"another account named without write",
         [&] {
             madeFolder();
             acl(dest, {{kAclUser, otherAccount, 5}}, 5);
         },
         FolderState::Private, ""},
        {"another group named with write",
         [&] {
             madeFolder();
             acl(dest, {{kAclGroup, otherGroup, 7}}, 7);
         },
         FolderState::OpenToOthers, ""},
        {"the mask takes the named account's write away",
         [&] {
             madeFolder();
             acl(dest, {{kAclUser, otherAccount, 7}, {kAclGroup, otherGroup, 7}}, 5);
         },
         FolderState::Private, ""},
        {"a default ACL alone",
         [&] {
             madeFolder();
             acl(dest, {{kAclUser, otherAccount, 7}}, 7, true);
         },
         FolderState::Private, ""},
        // The new folder inherits it, its mask emptied by the mode 0700.
        {"a default ACL on the parent of a new folder",
         [&] {
             acl(downloads, {{kAclUser, otherAccount, 7}}, 7, true);
         },
         FolderState::Private, ""},
        {"another account named with write on home",
         [&] {
             acl(home, {{kAclUser, otherAccount, 7}}, 7);
         },
         FolderState::PathOpenToOthers, home},
        {"another group named with write on Downloads",
         [&] {
             acl(downloads, {{kAclGroup, otherGroup, 7}}, 7);
         },
         FolderState::PathOpenToOthers, downloads},
        {"another account named with write on Downloads, with the sticky bit",
         [&] {
             acl(downloads, {{kAclUser, otherAccount, 7}}, 7);
             chmod(downloads.c_str(), 01775);
         },
         FolderState::Private, ""},
    };
    if (root) {
        // The child's group is its own alone (no member, no one's primary).
        cases.push_back({"the user's own group, its alone, named with write",
                         [&] {
                             madeFolder();
                             acl(dest, {{kAclGroup, group, 7}}, 7);
                         },
                         FolderState::Private, ""});
    }
    chmod(base.c_str(), 0755);
    // What the user finds: the state and the folder at fault, or an error.
    auto check = [&]() {
        return zvtest::runInChild(
                   [&]() -> std::string {
                       if (root &&
                           (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0 ||
                            setresuid(user, user, user) != 0)) {
                           return "no uid";
                       }
                       FolderCheck c;
                       const int fd = zavora::os::openPrivateFolder(dest.c_str(), c);
                       zavora::os::closeFile(fd);
                       return std::to_string(static_cast<int>(c.state)) + "|" + c.where;
                   },
                   10000)
            .output;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshTree();
        ASSERT_NO_FATAL_FAILURE(c.make());
        if (root) {
            for (const std::string& d : {home, downloads, dest}) {
                (void)chown(d.c_str(), user, group);
            }
        }
        EXPECT_EQ(check(), std::to_string(static_cast<int>(c.state)) + "|" + c.where);
    }

    // A file whose ACL lets another account write is not taken again.
    freshTree();
    madeFolder();
    const std::string file = dest + "/setup.exe";
    tmp.write("home/Downloads/T/setup.exe", "MZ verified");
    chmod(file.c_str(), 0600);
    struct FileCase {
        const char* what;
        std::vector<AclEntry> named;
        uint16_t mask;
        int err;  // 0: opened
    };
    const FileCase files[] = {
        {"no ACL", {}, 0, 0},
        {"another account named with write", {{kAclUser, otherAccount, 6}}, 6, EACCES},
        {"the mask takes it away", {{kAclUser, otherAccount, 6}}, 4, 0},
    };
    for (const FileCase& f : files) {
        SCOPED_TRACE(f.what);
        if (!f.named.empty()) {
            acl(file, f.named, f.mask);
        }
        if (root) {
            for (const std::string& d : {home, downloads, dest, file}) {
                (void)chown(d.c_str(), user, group);
            }
        }
        const std::string got =
            zvtest::runInChild(
                [&]() -> std::string {
                    if (root &&
                        (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0 ||
                         setresuid(user, user, user) != 0)) {
                        return "no uid";
                    }
                    FolderCheck c;
                    const int dir = zavora::os::openPrivateFolder(dest.c_str(), c);
                    FileId seen;
                    const int first =
                        zavora::os::openFileIn(dir, "setup.exe", zavora::os::OpenIn::Read);
                    if (dir < 0 || first < 0 || !zavora::os::fileIdOf(first, seen)) {
                        return "not opened";
                    }
                    zavora::os::closeFile(first);
                    errno = 0;
                    const int again = zavora::os::openSameFileIn(dir, "setup.exe", seen);
                    const int err = again >= 0 ? 0 : errno;
                    zavora::os::closeFile(again);
                    zavora::os::closeFile(dir);
                    return std::to_string(err);
                },
                10000)
                .output;
        EXPECT_EQ(got, std::to_string(f.err));
    }
    chmod(base.c_str(), 0700);
}

// A wait for a file's lock against another program that holds it (flock(1)
// and what the shell makes it do): it takes a free lock at once, takes one
// let go of soon after the holder closes it, gives up by its time on one
// held past it, and ends when the file loses its name while it waits (a
// lock on it would keep no one out).
TEST(PrivateFolderLock, AWaitEndsByItsTimeOrWhenTheHolderLetsGo) {
    struct Row {
        const char* what;
        const char* holder;  // shell command holding F ("" for none)
        uint32_t waitMs;
        bool locked;
        int err;            // errno when not locked
        int64_t atLeastMs;  // the call's time
        int64_t belowMs;
    };
    const Row rows[] = {
        {"no holder", "", 2000, true, 0, 0, 1000},
        {"a holder that ends after 0.3 s", "flock -x F sleep 0.3", 20000, true, 0, 0, 5000},
        {"a holder past the wait", "flock -x F sleep 30", 500, false, EBUSY, 450, 5000},
        {"a file removed while held", "flock -x F sleep 30 & sleep 0.3; rm F; wait", 20000, false,
         ESTALE, 0, 5000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        zvtest::TempDir dir;
        const std::string file = dir.write("F", "");
        zvtest::PeerProcess holder;
        if (r.holder[0] != 0) {
            ASSERT_TRUE(holder.start({"sh", "-c", "cd '" + dir.path() + "' || exit; " + r.holder}));
            ASSERT_TRUE(zvtest::waitUntil([&] {
                const int probe = open(file.c_str(), O_RDONLY | O_CLOEXEC);
                const bool held = flock(probe, LOCK_EX | LOCK_NB) != 0;
                close(probe);
                return held;
            }));
        }
        const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const int64_t start = zvtest::steadyMs();
        errno = 0;
        const bool locked = zavora::os::lockExclusiveWithin(fd, r.waitMs);
        const int err = errno;
        const int64_t took = zvtest::steadyMs() - start;
        EXPECT_EQ(locked, r.locked);
        if (!r.locked) {
            EXPECT_EQ(err, r.err);
        }
        EXPECT_GE(took, r.atLeastMs);
        EXPECT_LT(took, r.belowMs);
        close(fd);
    }
}

}  // namespace
