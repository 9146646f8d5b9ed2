#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/os/UserFolders.h"
#include "support/Hex.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using zvtest::ScopedEnv;
using zvtest::TempDir;
namespace fs = std::filesystem;

// What xdg-user-dir (the desktop's own shell reader of the same file) says.
std::string xdgUserDir(const char* which) {
    bool ok = false;
    std::string out = zvtest::runCommand(std::string("xdg-user-dir ") + which, &ok);
    EXPECT_TRUE(ok);
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

class UserFolders : public ::testing::Test {
protected:
    TempDir tmp;
    std::string home = tmp.path() + "/home";
    ScopedEnv envHome{"HOME", home};
    ScopedEnv envConfig{"XDG_CONFIG_HOME", nullptr};

    void SetUp() override { fs::create_directories(home + "/.config"); }
    void writeUserDirs(const std::string& text, const std::string& folder = "") {
        tmp.write((folder.empty() ? "home/.config" : folder) + "/user-dirs.dirs", text);
    }
};

TEST_F(UserFolders, DownloadsFollowsTheUserDirsFile) {
    struct Case {
        const char* file;      // user-dirs.dirs, null: none
        const char* create;    // folder made below home ("" none)
        const char* expected;  // below home; null: no folder
        bool sameAsXdgUserDir;
    };
    const Case cases[] = {
        {nullptr, "Downloads", "/Downloads", false},
        {nullptr, "", nullptr, false},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Scaricati\"\n", "Scaricati", "/Scaricati", true},
        // The named folder is missing: no fallback to ~/Downloads.
        {"XDG_DOWNLOAD_DIR=\"$HOME/Scaricati\"\n", "Downloads", nullptr, false},
        {"# written by a tool\n  XDG_DESKTOP_DIR=\"$HOME/Scrivania\"\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n",
         "b", "/b", true},
        {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\" \\\\ x\"\n", "My \"Files\" \\ x",
         "/My \"Files\" \\ x", true},
        // Forms that are neither $HOME/... nor absolute are ignored.
        {"XDG_DOWNLOAD_DIR=\"Relative\"\n", "Downloads", "/Downloads", false},
        {"XDG_DOWNLOAD_DIR=\"$HOMEX/y\"\n", "Downloads", "/Downloads", false},
        {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", "Downloads", "/Downloads", false},
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "", "/", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file != nullptr ? c.file : "(no file)");
        fs::remove_all(home);
        fs::create_directories(home + "/.config");
        if (c.file != nullptr) {
            writeUserDirs(c.file);
        }
        if (c.create[0] != '\0') {
            fs::create_directories(home + "/" + c.create);
        }
        std::string out = "untouched";
        bool ok = zavora::os::downloadsFolder(out);
        if (c.expected == nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(out, "untouched");
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(out, home + c.expected);
        if (c.sameAsXdgUserDir) {
            EXPECT_EQ(xdgUserDir("DOWNLOAD"), out);
        }
    }
}

TEST_F(UserFolders, AbsoluteValuesAndTheConfigHome) {
    std::string abs = tmp.path() + "/elsewhere";
    fs::create_directories(abs);
    fs::create_directories(tmp.path() + "/cfg");
    writeUserDirs("XDG_DOWNLOAD_DIR=\"" + abs + "\"\n", "cfg");
    std::string out;
    // Without XDG_CONFIG_HOME the file in ~/.config counts (there is none).
    EXPECT_FALSE(zavora::os::downloadsFolder(out));
    {
        ScopedEnv config("XDG_CONFIG_HOME", tmp.path() + "/cfg");
        ASSERT_TRUE(zavora::os::downloadsFolder(out));
        EXPECT_EQ(out, abs);
        EXPECT_EQ(xdgUserDir("DOWNLOAD"), abs);
    }
    {
        // A relative XDG_CONFIG_HOME is not a place to look.
        ScopedEnv config("XDG_CONFIG_HOME", "cfg");
        fs::create_directories(home + "/Downloads");
        ASSERT_TRUE(zavora::os::downloadsFolder(out));
        EXPECT_EQ(out, home + "/Downloads");
    }
}

TEST_F(UserFolders, DesktopAndTemporaryFolder) {
    std::string out;
    EXPECT_FALSE(zavora::os::desktopFolder(out));
    fs::create_directories(home + "/Desktop");
    ASSERT_TRUE(zavora::os::desktopFolder(out));
    EXPECT_EQ(out, home + "/Desktop");
    EXPECT_EQ(xdgUserDir("DESKTOP"), out);
    writeUserDirs("XDG_DESKTOP_DIR=\"$HOME/Scrivania\"\n");
    EXPECT_FALSE(zavora::os::desktopFolder(out));
    fs::create_directories(home + "/Scrivania");
    ASSERT_TRUE(zavora::os::desktopFolder(out));
    EXPECT_EQ(out, home + "/Scrivania");
    EXPECT_EQ(xdgUserDir("DESKTOP"), out);

    {
        ScopedEnv tmpdir("TMPDIR", "/var/tmp/zv");
        EXPECT_EQ(zavora::os::tempFolder(), "/var/tmp/zv");
    }
    {
        ScopedEnv tmpdir("TMPDIR", "");
        EXPECT_EQ(zavora::os::tempFolder(), "/tmp");
    }
    {
        ScopedEnv tmpdir("TMPDIR", nullptr);
        EXPECT_EQ(zavora::os::tempFolder(), "/tmp");
    }
}

TEST_F(UserFolders, HomeFromTheAccountWhenHomeIsUnset) {
    // The account's home stands in for $HOME; an absolute value needs neither.
    std::string abs = tmp.path() + "/abs";
    fs::create_directories(abs);
    fs::create_directories(tmp.path() + "/cfg");
    writeUserDirs("XDG_DOWNLOAD_DIR=\"" + abs + "\"\n", "cfg");
    ScopedEnv noHome("HOME", nullptr);
    ScopedEnv config("XDG_CONFIG_HOME", tmp.path() + "/cfg");
    std::string out;
    ASSERT_TRUE(zavora::os::downloadsFolder(out));
    EXPECT_EQ(out, abs);
}

// A HOME that is not an absolute path names a different folder from every
// working folder: the account's home is taken instead.
TEST_F(UserFolders, ARelativeHomeGivesWayToTheAccountsHome) {
    const struct passwd* pw = getpwuid(getuid());
    if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') {
        GTEST_SKIP() << "the account has no absolute home folder";
    }
    const std::string accountHome = pw->pw_dir;
    ScopedEnv data("XDG_DATA_HOME", nullptr);
    for (const char* value : {"relative", "./", ""}) {
        SCOPED_TRACE(value);
        ScopedEnv relativeHome("HOME", value);
        std::string out;
        ASSERT_TRUE(zavora::os::userDataFolder(out));
        // Exactly the account's data folder or the home itself, never a
        // folder named from the relative value.
        EXPECT_TRUE(out == accountHome + "/.local/share" || out == accountHome) << out;
    }
}

}  // namespace
