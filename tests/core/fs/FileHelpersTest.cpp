// File-system helpers: opening, sharing, read-only files, folders, names.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/fs/FileHelpers.h"
#include "core/fs/ZavoraHandle.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace zavora;
using zvtest::RecordingLog;
using zvtest::TempDirTest;

namespace {

// The name is rewritten in place inside x; the returned std::string is a copy that outlives it.
std::string sanitized(const char* in, bool deviceNames) {
    XString x(in);
    EXPECT_TRUE(sanitizeWindowsFilename(x, deviceNames, nullptr));
    return x.getUtf8();
}

// Looks at the permission bit itself instead of trying a write, because a privileged user could
// write even with the bit cleared.
bool ownerWritable(const std::string& path) {
    return (fs::status(path).permissions() & fs::perms::owner_write) != fs::perms::none;
}

}  // namespace

TEST(SanitizeWindowsFilename, ReplacesCharactersWindowsNamesRefuse) {
    struct Case {
        const char* in;
        bool deviceNames;
        const char* out;
    };
    // In "C:\\a:b|c?.txt" the drive colon at index 1 stays, and the later colon, the bar and the
    // question mark each become an underscore. Carriage returns and line feeds are dropped, not
    // replaced. A device name matches in either case and gets an underscore in front, but only
    // when a dot follows the whole name.
    const Case cases[] = {
        {"C:\\a:b|c?.txt", false, "C:\\a_b_c_.txt"},
        {"report 2024:01.txt", false, "report 2024_01.txt"},  // first ':' at index 11
        {"\\\\?\\C:\\x?y", false, "\\\\?\\C:\\x_y"},          // the long-path prefix stays
        {"ab:c:d", false, "ab:c_d"},                          // first ':' at 2 stays
        {":abc:d", false, ":abc:d"},                          // first ':' at 0: unchanged
        {"a*b<c>d\"e", false, "a_b_c_d_e"},
        {"line\r\nbreak.txt", false, "linebreak.txt"},
        {"con.txt", true, "_con.txt"},
        {"dir\\COM1.log", true, "dir\\_COM1.log"},
        {"d/Lpt9.x", true, "d/_Lpt9.x"},
        {"Clock$.bin", true, "_Clock$.bin"},
        {"con", true, "con"},              // no '.' after the name
        {"com12.txt", true, "com12.txt"},  // two digits: not a device
        {"con.txt", false, "con.txt"},     // device names only when asked
        {"dir.con\\a.txt", true, "dir.con\\a.txt"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sanitized(c.in, c.deviceNames), c.out) << c.in;
    }
}

TEST(GetFileNamePart, TakesTheTextAfterTheLastSeparator) {
    // Both kinds of slash separate, and whichever comes last decides: "a\\b/c" gives "c". Text
    // without a separator is returned whole, and text ending in one gives an empty name.
    const char* cases[][2] = {{"C:\\d\\a.txt", "a.txt"},
                              {"x/y/z", "z"},
                              {"a\\b/c", "c"},
                              {"plain", "plain"},
                              {"dir/", ""}};
    for (auto& c : cases) {
        XString in(c[0]);
        XString out;
        getFileNamePart(in, out);
        EXPECT_STREQ(out.getUtf8(), c[1]) << c[0];
    }
}

TEST_F(TempDirTest, BuildLongPathIsAbsoluteAndNeverCutShort) {
    // Backslashes and the long-path prefix give the same absolute path.
    XString in(("\\\\?\\" + tmp.path() + "\\sub\\..\\f.txt").c_str());
    XString out;
    // The folder "sub" is never created, so resolving ".." must not depend on it being there.
    ASSERT_TRUE(buildLongPath(in, out, nullptr));
    EXPECT_EQ(std::string(out.getUtf8()), tmp.path() + "/f.txt");

    // A device name is passed through as it is; putting the current folder in front would turn it
    // into an ordinary file path.
    XString nul("NUL");
    ASSERT_TRUE(buildLongPath(nul, out, nullptr));
    EXPECT_STREQ(out.getUtf8(), "NUL");

    // A relative path far longer than any fixed buffer keeps every byte.
    std::string longRel(6000, 'q');
    XString rel(longRel.c_str());
    RecordingLog log;
    ASSERT_TRUE(buildLongPath(rel, out, &log));
    EXPECT_EQ(std::string(out.getUtf8()), fs::current_path().string() + "/" + longRel);
    // A successful call still logs one line, holding the path as it was given and not the absolute
    // result.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "data: buildLongPath_xFilePath = " + longRel);
}

TEST_F(TempDirTest, EnsureDirCreatesEachMissingFolderOutermostFirst) {
    std::string target = tmp.path() + "\\a/b\\c";
    XString path(target.c_str());
    RecordingLog log;
    ASSERT_TRUE(ensureDir(path, &log));
    EXPECT_TRUE(fs::is_directory(tmp.file("a/b/c")));
    // Every folder made goes through createDirWin32, whose long-path step
    // records its input: the order of those lines is the order of creation.
    std::vector<std::string> made;
    for (const std::string& line : log.lines) {
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a starts-with test. The prefix is 32 characters long, which is why substr(32) leaves
        // just the path.
        if (line.rfind("data: buildLongPath_xFilePath = ", 0) == 0) {
            made.push_back(line.substr(32));
        }
    }
    std::vector<std::string> expected = {tmp.path() + "/a", tmp.path() + "/a/b",
                                         tmp.path() + "/a/b/c"};
    EXPECT_EQ(made, expected);
    EXPECT_EQ(log.lines.front(), "enter: ensureDir");
    EXPECT_EQ(log.lines.back(), "leave");

    // Everything exists now: nothing more is created.
    log.reset();
    ASSERT_TRUE(ensureDir(path, &log));
    // The whole log is compared: an attempt to create even one folder would add a buildLongPath
    // line between these two.
    EXPECT_EQ(log.text(), "enter: ensureDir\nleave");
}

TEST_F(TempDirTest, EnsureDirFailsWhenAFileBlocksThePath) {
    // A plain file stands where a folder is needed, so nothing can be created below it.
    tmp.write("blocker", "x");
    XString path((tmp.path() + "/blocker/sub/dir").c_str());
    RecordingLog log;
    EXPECT_FALSE(ensureDir(path, &log));
    EXPECT_NE(log.text().find("error: Cannot ensure directory existence (2)"), std::string::npos);
    // This is a substring search, so it accepts a logged path of blocker/sub and also a longer one
    // that begins the same way.
    EXPECT_NE(log.text().find("data: path = " + tmp.path() + "/blocker/sub"), std::string::npos);
}

TEST_F(TempDirTest, EnsureFileCreatesTheFoldersAboveAFile) {
    StringBuffer scratch;
    ASSERT_TRUE(ensureFile((tmp.path() + "\\x\\y\\file.txt").c_str(), scratch, nullptr));
    EXPECT_TRUE(fs::is_directory(tmp.file("x/y")));
    // Only the part before the last separator is turned into folders. Creating the file is left to
    // the caller.
    EXPECT_FALSE(fs::exists(tmp.file("x/y/file.txt")));
    // A bare file name needs nothing.
    RecordingLog log;
    EXPECT_TRUE(ensureFile("file.txt", scratch, &log));
    EXPECT_EQ(log.text(), "enter: ensureFile\nleave");
    EXPECT_FALSE(ensureFile(nullptr, scratch, &log));
}

TEST_F(TempDirTest, DeletingAMissingFileSucceeds) {
    XString missing(tmp.file("never-there.txt").c_str());
    RecordingLog log;
    // The wanted state already holds, so the call reports success and logs nothing.
    EXPECT_TRUE(deleteFileX(missing, &log));
    EXPECT_TRUE(log.lines.empty());
    // A missing folder is a different error (path not found) and fails.
    XString noDir(tmp.file("nodir/f.txt").c_str());
    EXPECT_FALSE(deleteFileX(noDir, &log));
    EXPECT_NE(log.text().find("The system cannot find the path specified."), std::string::npos);
}

TEST_F(TempDirTest, DeleteFileUtf8ClearsTheReadOnlyAttribute) {
    std::string p = tmp.write("ro.txt", "data");
    // Removing the owner's write permission plays the part of the Windows read-only attribute. On
    // POSIX systems removing a file depends on the permissions of its folder, so the refusal below
    // comes from the helper and not from the system. deleteFileUtf8 gets past it by clearing the
    // attribute first.
    fs::permissions(p, fs::perms::owner_write, fs::perm_options::remove);
    XString x(p.c_str());
    LogNull quiet;
    EXPECT_FALSE(deleteFileX(x, &quiet));  // refused while read-only
    EXPECT_TRUE(deleteFileUtf8(p.c_str(), nullptr));
    EXPECT_FALSE(fs::exists(p));
}

TEST_F(TempDirTest, WriteOnlyOpenOfReadOnlyFileClearsTheBitAndSucceeds) {
    std::string p = tmp.write("ro.txt", "old content");
    fs::permissions(p, fs::perms::owner_write, fs::perm_options::remove);
    ASSERT_FALSE(ownerWritable(p));
    EXPECT_EQ(getFileAttributesUtf8(p.c_str()) & 1u, 1u);  // read-only attribute

    XString x(p.c_str());
    // Starting from -1, a value no test here expects back, shows that the call itself set the kind
    // to 0.
    int32_t kind = -1;
    RecordingLog log;
    ZavoraHandle* h = openFileWin32(x, false, true, false, false, false, true, kind, &log);
    ASSERT_NE(h, nullptr) << log.text();
    EXPECT_EQ(kind, 0);
    EXPECT_TRUE(ownerWritable(p));
    // The file held eleven bytes and three are written. Without truncation at open, the read below
    // would give "new content" instead of "new".
    EXPECT_TRUE(h->writeBytes("new", 3, nullptr, nullptr));
    delete h;
    EXPECT_EQ(zvtest::TempDir::read(p), "new");  // create-or-truncate
}

TEST_F(TempDirTest, OpenErrorKinds) {
    struct Case {
        std::string path;
        bool read;
        bool write;
        // Across these tests 1 stands for access denied or a file in use, 2 for a path that cannot
        // be followed, and 3 for a missing file or a name that is too long. A successful open
        // gives 0.
        int32_t kind;
        const char* osText;
    };
    tmp.write("plain.txt", "x");
    const Case cases[] = {
        {tmp.file("missing.txt"), true, false, 3, "The system cannot find the file specified."},
        {tmp.file("nodir/f.txt"), true, false, 2, "The system cannot find the path specified."},
        {tmp.file("nodir/f.txt"), false, true, 2, "The system cannot find the path specified."},
        {tmp.file("plain.txt/f"), true, true, 2, "The system cannot find the path specified."},
        {tmp.path(), true, false, 1, "Access is denied."},  // a folder is not a file
    };
    for (const Case& c : cases) {
        XString x(c.path.c_str());
        int32_t kind = -1;
        RecordingLog log;
        ZavoraHandle* h = openFileWin32(x, c.read, c.write, false, false, false, false, kind, &log);
        EXPECT_EQ(h, nullptr) << c.path;
        // EXPECT_EQ does not stop the test, so a handle opened against expectation is still
        // released here. Deleting null does nothing.
        delete h;
        EXPECT_EQ(kind, c.kind) << c.path;
        EXPECT_NE(log.text().find("error: Failed to open file (3)"), std::string::npos);
        EXPECT_NE(log.text().find(std::string("data: osErrorInfo = ") + c.osText),
                  std::string::npos)
            << log.text();
        EXPECT_NE(log.text().find("data: localWindowsFilePath = " + c.path), std::string::npos);
    }
}

TEST_F(TempDirTest, TooLongPathFailsCleanlyWithTheErrorKind) {
    // Longer than the system's path limit: the open fails with the system's
    // error, and the path reported is the whole path, not a truncated one.
    std::string p = tmp.path() + "/" + std::string(5000, 'n') + ".txt";
    XString x(p.c_str());
    int32_t kind = -1;
    RecordingLog log;
    ZavoraHandle* h = openFileWin32(x, false, true, false, false, false, true, kind, &log);
    EXPECT_EQ(h, nullptr);
    delete h;
    // A missing file gives the same kind, so only the logged system text tells the two failures
    // apart.
    EXPECT_EQ(kind, 3);
    EXPECT_NE(log.text().find("data: osErrorInfo = The filename or extension is too long."),
              std::string::npos);
    EXPECT_NE(log.text().find("data: utf8Filename = " + p), std::string::npos);
    // Nothing was created under a shortened name.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    EXPECT_FALSE(writeFileUtf8(p.c_str(), "x", 1, nullptr));
    // Here the whole path is of modest length, but one folder name has 300 characters, above the
    // 255-byte limit for a single name on common file systems. The inner folder "sub" must not
    // appear elsewhere either.
    XString dir((tmp.path() + "/" + std::string(300, 'd') + "/sub").c_str());
    EXPECT_FALSE(ensureDir(dir, nullptr));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(TempDirTest, FileLockedByAnotherProcessFailsWithKindOneAfterRetries) {
    if (!zvtest::haveCommand("flock")) {
        GTEST_SKIP() << "flock(1) not installed";
    }
    std::string p = tmp.write("locked.bin", "held");
    // Two marker files coordinate the processes: the child creates "ready" once it holds the lock,
    // and the test creates "release" to make it let go.
    std::string ready = tmp.file("ready");
    std::string release = tmp.file("release");
    // The child takes an exclusive lock, says so, and keeps it until the test
    // lets go (30 s at most): a fixed hold could end before a test held off
    // the processor got to its open.
    zvtest::runCommand("(flock -x '" + p + "' sh -c 'touch \"" + ready +
                       "\"; i=0; while [ ! -e \"" + release +
                       "\" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done' "
                       ">/dev/null 2>&1 &)");
    // A failed ASSERT returns from the test at once. This destructor still writes the release file
    // on that path, so the child does not keep waiting for its full 30 seconds. It refers to the
    // fixture's tmp, which outlives the test body.
    struct Release {
        zvtest::TempDir& dir;
        ~Release() { dir.write("release", ""); }
    } releaseOnExit{tmp};
    // Waits about 2 s at most (200 times 10 ms) for the child to hold the lock. Opening earlier
    // could succeed and make the test fail by chance.
    for (int i = 0; i < 200 && !fs::exists(ready); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(ready));

    XString x(p.c_str());
    int32_t kind = -1;
    RecordingLog log;
    // The steady clock does not jump when the system time is changed, so the measured wait stays
    // meaningful.
    auto t0 = std::chrono::steady_clock::now();
    ZavoraHandle* h = openFileForRead(x, false, true, kind, &log);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_EQ(h, nullptr);
    delete h;
    EXPECT_EQ(kind, 1);
    // Four attempts, 50 ms apart.
    EXPECT_GE(ms, 145);
    // Four attempts have three gaps, 3 x 50 = 150 ms. The lower bound allows 5 ms of slack, and
    // this upper one leaves room for a slow machine while still catching a much longer retry loop.
    EXPECT_LT(ms, 900);
    EXPECT_NE(log.text().find("data: osErrorInfo = The process cannot access the file because it "
                              "is being used by another process."),
              std::string::npos)
        << log.text();

    // Once the child is gone the same open succeeds.
    tmp.write("release", "");
    ZavoraHandle* later = nullptr;
    // The child looks for the release file only every 10 ms and then has to exit, so the first
    // opens may still fail. The loop ends at the first success or after 300 tries.
    for (int i = 0; i < 300 && later == nullptr; ++i) {
        later = openFileForRead(x, false, true, kind, nullptr);
        if (later == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_NE(later, nullptr);
    delete later;
}

TEST_F(TempDirTest, ExclusiveOpenExcludesOtherOpensInProcess) {
    std::string p = tmp.write("x.bin", "abc");
    XString x(p.c_str());
    int32_t kind = -1;
    ZavoraHandle* a = openFileWin32(x, true, true, true, false, false, true, kind, nullptr);
    ASSERT_NE(a, nullptr);
    ZavoraHandle* b = openFileForRead(x, false, true, kind, nullptr);
    EXPECT_EQ(b, nullptr);
    // This is the same kind as for a lock held by another process, so the kind alone does not tell
    // a caller who holds the file.
    EXPECT_EQ(kind, 1);
    delete b;
    // Deleting the handle gives up the exclusive hold; the shared opens below depend on that.
    delete a;
    // Two shared opens coexist.
    ZavoraHandle* c = openFileForRead(x, false, true, kind, nullptr);
    ZavoraHandle* d = openFileForRead(x, false, true, kind, nullptr);
    EXPECT_NE(c, nullptr);
    EXPECT_NE(d, nullptr);
    delete c;
    delete d;
}

TEST_F(TempDirTest, WholeFileWritesAppendsAndSizes) {
    std::string p = tmp.file("w.bin");
    RecordingLog log;
    ASSERT_TRUE(writeFileUtf8(p.c_str(), "hello", 5, &log));
    XString x(p.c_str());
    ASSERT_TRUE(appendDataToFile(x, " world", 6, &log));
    // Null data is accepted when the length is 0, and the content stays as it was.
    EXPECT_TRUE(appendDataToFile(x, nullptr, 0, &log));
    EXPECT_EQ(zvtest::TempDir::read(p), "hello world");
    bool ok = false;
    EXPECT_EQ(fileSize64Utf8(p.c_str(), nullptr, ok), 11);
    EXPECT_TRUE(ok);
    // A size of 0 is also what an empty file has, so callers must look at ok to recognise a
    // failure.
    EXPECT_EQ(fileSize32Utf8(tmp.file("none").c_str(), nullptr, ok), 0u);
    EXPECT_FALSE(ok);

    ASSERT_TRUE(writeFileWithHeader(x, "HDR", 3, "body", 4, &log));
    // The header and body replace the earlier eleven bytes; nothing of "hello world" is left
    // behind them.
    EXPECT_EQ(zvtest::TempDir::read(p), "HDRbody");
    // Writing nothing still counts as a write: the existing file is cut to zero length and not
    // left alone. An empty path, by contrast, is refused below.
    ASSERT_TRUE(writeFileX(x, nullptr, 0, &log));
    EXPECT_TRUE(fs::exists(p));
    EXPECT_EQ(fs::file_size(p), 0u);
    XString empty;
    EXPECT_FALSE(writeFileX(empty, "x", 1, &log));

    XString to(tmp.file("moved.bin").c_str());
    ASSERT_TRUE(renameFileX(x, to, &log));
    EXPECT_FALSE(fs::exists(p));
    EXPECT_TRUE(fs::exists(tmp.file("moved.bin")));
    // The source is gone after the first rename, so repeating the call must fail and log the
    // system error.
    EXPECT_FALSE(renameFileX(x, to, &log));
    EXPECT_NE(log.text().find("data: WindowsError = "), std::string::npos);
}

TEST_F(TempDirTest, ExistenceTests) {
    tmp.write("here.txt", "x");
    RecordingLog log;
    EXPECT_TRUE(fileExistsUtf8(tmp.file("here.txt").c_str(), &log));
    // A folder counts as existing too, so a true result does not mean the path can be opened as a
    // file.
    EXPECT_TRUE(fileExistsUtf8(tmp.path().c_str(), &log));
    EXPECT_FALSE(fileExistsUtf8(tmp.file("gone.txt").c_str(), &log));
    EXPECT_FALSE(fileExistsUtf8(tmp.file("nodir/gone.txt").c_str(), &log));
    EXPECT_FALSE(fileExistsUtf8("", &log));
    // A path that cannot be inspected (a file used as a folder is "path not
    // found" and so absent; a name too long is some other error: present).
    bool uncertain = false;
    XString tooLong((tmp.path() + "/" + std::string(300, 'z')).c_str());
    // When the answer is unclear the function returns true and sets uncertain. A caller that needs
    // to know the file is really there must test both.
    EXPECT_TRUE(fileExistsX(tooLong, uncertain, &log));
    EXPECT_TRUE(uncertain);
    int32_t attrs = 0;
    uint32_t err = 0;
    XString dir(tmp.path().c_str());
    ASSERT_TRUE(GetAttributes(dir, attrs, err, nullptr));
    // Only the folder bit is compared, since other attribute bits may be set as well.
    EXPECT_EQ(attrs & 0x10, 0x10);
}

TEST_F(TempDirTest, CreateDirIfMissing) {
    // Starts as true so that the false expected below proves the call wrote it.
    bool created = true;
    EXPECT_TRUE(createDirIfMissing(".", created, nullptr));
    EXPECT_FALSE(created);
    EXPECT_TRUE(createDirIfMissing("", created, nullptr));
    std::string d = tmp.file("new");
    EXPECT_TRUE(createDirIfMissing(d.c_str(), created, nullptr));
    EXPECT_TRUE(created);
    EXPECT_TRUE(createDirIfMissing(d.c_str(), created, nullptr));
    EXPECT_FALSE(created);
    RecordingLog log;
    // Only the last folder of a path is created. "a" does not exist, so "a/b" fails here, where
    // ensureDir would create both.
    EXPECT_FALSE(createDirIfMissing(tmp.file("a/b").c_str(), created, &log));
    EXPECT_NE(log.text().find("enter: createDirWin32"), std::string::npos);
}

TEST_F(TempDirTest, FopenUtf8DropsATrailingLineEnd) {
    std::string p = tmp.write("named.txt", "content");
    FILE* f = fopenUtf8((p + "\r\n").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[16] = {};
    // The buffer is larger than the seven bytes of "content", so the count shows that the whole
    // file was read and nothing more.
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 7u);
    std::fclose(f);
    EXPECT_EQ(fopenUtf8(tmp.file("none.txt").c_str(), "rb"), nullptr);
    XString cwd;
    ASSERT_TRUE(getCurrentDir(cwd));
    EXPECT_EQ(std::string(cwd.getUtf8()), fs::current_path().string());
}
