/*
 * Compares the free space and mount point lookups with what independent tools report for the same
 * paths. Python's statvfs gives the expected byte count and findmnt the expected mount point, both
 * run as child processes whose printed output is parsed here. Each lookup is also given a missing
 * path, which must fail with ENOENT in errno.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/os/DiskSpace.h"
#include "support/Hex.h"
#include "support/TempDir.h"

namespace {

using zvtest::TempDir;

// Command output ends in a newline, which would make the comparison with a bare path fail.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

// The mount point as util-linux's findmnt resolves it.
std::string findmntTarget(const std::string& path) {
    bool ok = false;
    std::string out = zvtest::runCommand("findmnt -n -o TARGET -T '" + path + "' | head -n1", &ok);
    EXPECT_TRUE(ok);
    return trimmed(out);
}

TEST(DiskSpace, FreeBytesMatchStatvfsAsPythonReadsIt) {
    TempDir tmp;
    uint64_t ours = 0;
    ASSERT_TRUE(zavora::os::freeBytesForUser(tmp.path().c_str(), ours));
    bool ok = false;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize, so the product
    // is in bytes.
    std::string py = zvtest::runPython(
        "import os\ns = os.statvfs('" + tmp.path() + "')\nprint(s.f_bavail * s.f_frsize)\n", &ok);
    ASSERT_TRUE(ok);
    uint64_t theirs = std::stoull(py);
    // Other processes write meanwhile: allow 256 MiB of drift.
    uint64_t diff = ours > theirs ? ours - theirs : theirs - ours;
    EXPECT_LT(diff, 256u << 20) << ours << " vs " << theirs;
    EXPECT_GT(ours, 0u);

    // Cleared first, so that the ENOENT seen below can only come from this call.
    errno = 0;
    EXPECT_FALSE(zavora::os::freeBytesForUser((tmp.path() + "/missing").c_str(), ours));
    EXPECT_EQ(errno, ENOENT);
}

TEST(DiskSpace, MountPointsAsFindmntSeesThem) {
    TempDir tmp;
    std::filesystem::create_directories(tmp.path() + "/a b/c");
    std::filesystem::create_symlink("/proc", tmp.path() + "/to-proc");
    const std::string paths[] = {
        "/",
        "/proc/self/status",
        "/dev/shm",
        "/sys/fs/cgroup",
        tmp.path(),
        tmp.path() + "/a b/c",
        std::filesystem::current_path().string(),
    };
    for (const std::string& p : paths) {
        // Some of these paths depend on the system the test runs on, and a missing one has no
        // mount point to compare.
        if (!std::filesystem::exists(p)) {
            continue;
        }
        SCOPED_TRACE(p);
        std::string out;
        ASSERT_TRUE(zavora::os::mountPointOf(p.c_str(), out));
        EXPECT_EQ(out, findmntTarget(p));
    }
    std::string out;
    // The link lies in the temporary folder but leads into /proc, so the answer must be the mount
    // of the link's target.
    ASSERT_TRUE(zavora::os::mountPointOf((tmp.path() + "/to-proc/self").c_str(), out));
    EXPECT_EQ(out, "/proc");

    errno = 0;
    EXPECT_FALSE(zavora::os::mountPointOf((tmp.path() + "/missing").c_str(), out));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(zavora::os::mountPointOf("", out));
}

}  // namespace
