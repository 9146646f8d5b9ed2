// Start-up from the program's own name: product, address, folder, title,
// colour, the first log lines, the free-space check and the names refused.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FakeDownloadClient.h"
#include "app/res/Resources.h"
#include "app/src/App.h"
#include "app/src/DownloadDlg.h"
#include "app/ui/FakeUi.h"
#include "app/ui/WideText.h"
#include "core/os/DiskSpace.h"
#include "core/os/File.h"
#include "core/os/PrivateFolder.h"
#include "support/ForkChild.h"
#include "support/Hex.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using zavora::App;
using zavora::DownloadDlg;
using zavora::ui::fromUtf8;
using zavora::ui::toUtf8;

uint64_t g_freeBytes = 0;
bool g_freeKnown = true;

bool fakeFreeSpace(const char* /*path*/, uint64_t& bytes) {
    bytes = g_freeBytes;
    return g_freeKnown;
}

struct Seen {
    bool shown = false;
    std::wstring destDir;
    std::wstring baseUrl;
    std::wstring title;
    zavora::ui::ColorRef color = 0;
};

class AppStartup : public zvtest::TempDirTest {
protected:
    zvtest::FakeServer server;
    zvtest::FakeClientScope clients{server};
    zavora::ui::FakeUiScope fake;
    std::unique_ptr<zvtest::ScopedEnv> home;
    std::unique_ptr<zvtest::ScopedEnv> config;
    std::unique_ptr<zvtest::ScopedEnv> tmpdir;
    std::string downloads;
    Seen seen;

    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        downloads = tmp.path() + "/home/Downloads";
        std::filesystem::create_directories(downloads);
        std::filesystem::create_directories(tmp.path() + "/config");
        // The temporary folder must exist: the death tests keep their output there.
        std::filesystem::create_directories(tmp.path() + "/t");
        home = std::make_unique<zvtest::ScopedEnv>("HOME", tmp.path() + "/home");
        config = std::make_unique<zvtest::ScopedEnv>("XDG_CONFIG_HOME", tmp.path() + "/config");
        tmpdir = std::make_unique<zvtest::ScopedEnv>("TMPDIR", tmp.path() + "/t");
        zavora::res::overrideStringForTest(133, L"https://files.example/base");
        g_freeBytes = 20000ull << 20;
        g_freeKnown = true;
        App::setFreeSpaceQueryForTest(fakeFreeSpace);
        // The dialog is looked at and closed before its first tick.
        fake.ui.step = [this](zavora::ui::FakeWindow& w) {
            auto* dlg = dynamic_cast<DownloadDlg*>(&w.owner);
            ASSERT_NE(dlg, nullptr);
            seen = Seen{true, dlg->m_destDir, dlg->m_baseUrl, dlg->m_title, dlg->m_textColor};
            dlg->EndDialog(zavora::ui::IDOK);
        };
        // A box shows on stderr, where a test of an exiting start-up sees it.
        fake.ui.onBox = [](const zavora::ui::FakeUi::BoxRecord& b) {
            std::fprintf(stderr, "BOX[%s] %s\n", toUtf8(b.caption).c_str(), toUtf8(b.text).c_str());
        };
    }
    void TearDown() override {
        App::setFreeSpaceQueryForTest(nullptr);
        zavora::res::clearStringOverridesForTest();
    }

    // Runs the start-up with a command line (or, when empty, the own path).
    int start(const std::wstring& cmdLine, const std::wstring& modulePath = L"/usr/bin/x") {
        App app;
        app.m_lpCmdLine = cmdLine;
        app.m_modulePath = modulePath;
        EXPECT_FALSE(app.InitInstance());
        return app.ExitInstance();
    }

    std::vector<std::string> logLines(const std::string& path) {
        std::string text = zvtest::runCommand("iconv -f UTF-16LE -t UTF-8 '" + path + "'");
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
            out.push_back(text.substr(start + 9, end - start - 9));
        }
        return out;
    }
};

TEST_F(AppStartup, TheNameGivesProductAddressFolderAndTitle) {
    struct Case {
        const wchar_t* cmdLine;
        const wchar_t* modulePath;
        const wchar_t* title;
        const wchar_t* url;  // below the base address
    };
    const wchar_t* verdalia = L"Quorvia Verdalia 2023 Aggiornamento 23.19";
    for (const Case& c : {
             Case{L"", L"/opt/q/download_vxo_it_upd_2319", verdalia, L"vxo/it/upd/2319/"},
             Case{L"download_VXO_2319", L"", verdalia, L"VXO/2319/"},
             Case{L"setup_vxo_2319.exe", L"", verdalia, L"vxo/2319/"},
             Case{L"download_vxo_2319_", L"", verdalia, L"vxo/2319/"},
             Case{L"download_vxo__2319", L"", verdalia, L"vxo//2319/"},
             Case{L"download_vxo_2319beta", L"", verdalia, L"vxo/2319/"},
             Case{L"download_ vxo _ it _2319", L"", verdalia, L"vxo/it/2319/"},
             Case{L"download_vxo_2000", L"", L"Quorvia Verdalia 2020 Aggiornamento 23.19",
                  L"vxo/2000/"},
             Case{L"download_vxo_9099", L"", L"Quorvia Verdalia 2090 Aggiornamento 23.19",
                  L"vxo/9099/"},
             Case{L"D:\\x\\download_jfo_2401", L"/usr/bin/download_vxo_2319",
                  L"Quorvia Aquenta 2024 Aggiornamento 23.19", L"jfo/2401/"},
             Case{L"/a.b/download_vxo_caff\u00e8_2319.bin", L"", verdalia, L"vxo/caff\u00e8/2319/"},
         }) {
        SCOPED_TRACE(toUtf8(c.cmdLine) + toUtf8(c.modulePath));
        seen = Seen();
        EXPECT_EQ(start(c.cmdLine, c.modulePath), 0);
        ASSERT_TRUE(seen.shown);
        EXPECT_EQ(seen.title, c.title);
        EXPECT_EQ(seen.baseUrl, std::wstring(L"https://files.example/base/") + c.url);
        EXPECT_EQ(seen.destDir, fromUtf8(downloads) + L"/" + c.title + L"/");
        EXPECT_TRUE(std::filesystem::is_directory(toUtf8(seen.destDir)));
        EXPECT_EQ(seen.color, 0xFFFFFFu);
    }
}

TEST_F(AppStartup, NamesItCannotUseEndWithExitCodeOne) {
    struct Case {
        std::wstring name;
        const char* box;
    };
    const std::wstring longName = L"download_vxo_" + std::wstring(4078, L'a') + L"_2319";
    ASSERT_EQ(longName.size(), 4096u);
    for (const Case& c : {
             Case{L"download_vxo", "Unknown Product"},
             Case{L"downloadvxo2319", "Unknown Product"},
             Case{L"download_xyz_2319", "Unknown Product"},
             Case{L"download__2319", "Unknown Product"},
             Case{L"download_vxo_", "Invalid downloader filename"},
             Case{L"download_vxo_1999", "Invalid downloader filename"},
             Case{L"download_vxo_9100", "Invalid downloader filename"},
             Case{L"download_vxo_23x9", "Invalid downloader filename"},
             Case{L"download_vxo_231", "Invalid downloader filename"},
             Case{longName, "Invalid downloader filename"},
         }) {
        SCOPED_TRACE(toUtf8(c.name.substr(0, 40)));
        EXPECT_EXIT(start(c.name), ::testing::ExitedWithCode(1),
                    std::string("BOX\\[Errore\\] ") + c.box + "\n");
    }
    // One byte less is taken.
    EXPECT_EQ(start(longName.substr(1)), 0);
    EXPECT_TRUE(seen.shown);
}

TEST_F(AppStartup, ThePanelColourComesFromString131) {
    struct Case {
        const wchar_t* text;
        zavora::ui::ColorRef color;
    };
    for (const Case& c : {Case{L"0,128", zavora::ui::makeColorRef(0, 128, 0)},
                          Case{L"300,0,0", zavora::ui::makeColorRef(44, 0, 0)},
                          Case{L"1,2,3", zavora::ui::makeColorRef(1, 2, 3)}, Case{L"", 0}}) {
        zavora::res::overrideStringForTest(131, c.text);
        seen = Seen();
        start(L"download_vxo_2319");
        ASSERT_TRUE(seen.shown);
        EXPECT_EQ(seen.color, c.color) << toUtf8(c.text);
    }
}

TEST_F(AppStartup, ANewLogBeginsWithTheStartUpLines) {
    const std::string dest = downloads + "/Quorvia Verdalia 2023 Aggiornamento 23.19/";
    std::filesystem::create_directories(dest);
    tmp.write("home/Downloads/Quorvia Verdalia 2023 Aggiornamento 23.19/downloader.log", "old run");
    g_freeKnown = false;
    EXPECT_EQ(start(L"download_vxo_it_2319"), 0);
    std::vector<std::string> lines = logLines(dest + "downloader.log");
    ASSERT_EQ(lines.size(), 3u);
    // The day start-up's code was compiled, which need not be the test's
    // (a build that passes midnight, or a cached object).
    const std::string built = App::BuildDate();
    const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
    ASSERT_EQ(built.size(), 11u) << built;
    const size_t month = months.find(built.substr(0, 3));
    EXPECT_TRUE(month != std::string::npos && month % 3 == 0 && built[3] == ' ' &&
                (built[4] == ' ' || digit(built[4])) && digit(built[5]) && built[6] == ' ' &&
                digit(built[7]) && digit(built[8]) && digit(built[9]) && digit(built[10]))
        << built;
    EXPECT_EQ(lines[0], "Quorvia Software Downloader (23.10 " + built + ")");
    EXPECT_EQ(lines[1], "Dest=" + dest + ", url=https://files.example/base/vxo/it/2319/");
    // A failed query is logged and start-up goes on.
    EXPECT_EQ(lines[2], "Unable to determine free disk space. Continuing...");
    EXPECT_TRUE(seen.shown);
}

TEST_F(AppStartup, TenThousandMebibytesMustBeFree) {
    const std::string dest = downloads + "/Quorvia Verdalia 2023 Aggiornamento 23.19/";
    std::filesystem::create_directories(dest);
    std::string mount;
    ASSERT_TRUE(zavora::os::mountPointOf(dest.c_str(), mount));

    g_freeBytes = 10485759999ull;
    EXPECT_EQ(start(L"download_vxo_2319"), 1);
    EXPECT_FALSE(seen.shown);
    EXPECT_EQ(fake.ui.windowsCreated, 0u);
    ASSERT_EQ(fake.ui.boxes.size(), 1u);
    std::wstring m = fromUtf8(mount);
    EXPECT_EQ(fake.ui.boxes[0].text,
              L"L'unit\u00e0 " + m +
                  L" non dispone di spazio su disco sufficiente per eseguire questo programma. "
                  L"Assicurati che " +
                  m + L" abbia almeno 10 GB di spazio libero e riprova.");
    EXPECT_EQ(fake.ui.boxes[0].caption, L"Errore");
    EXPECT_EQ(logLines(dest + "downloader.log").back(), toUtf8(fake.ui.boxes[0].text));

    g_freeBytes = 10485760000ull;
    EXPECT_EQ(start(L"download_vxo_2319"), 0);
    EXPECT_TRUE(seen.shown);
}

// Never the shared temporary folder: the user's own data folder, else home.
TEST_F(AppStartup, WithoutDownloadsTheDesktopThenTheUsersDataFolder) {
    const std::string title = "Quorvia Verdalia 2023 Aggiornamento 23.19/";
    std::filesystem::remove(downloads);
    std::filesystem::create_directories(tmp.path() + "/home/Desktop");
    start(L"download_vxo_2319");
    EXPECT_EQ(toUtf8(seen.destDir), tmp.path() + "/home/Desktop/" + title);
    std::filesystem::remove_all(tmp.path() + "/home/Desktop");
    start(L"download_vxo_2319");
    EXPECT_EQ(toUtf8(seen.destDir), tmp.path() + "/home/" + title);
    std::filesystem::create_directories(tmp.path() + "/home/.local/share");
    start(L"download_vxo_2319");
    EXPECT_EQ(toUtf8(seen.destDir), tmp.path() + "/home/.local/share/" + title);
    std::filesystem::create_directories(tmp.path() + "/data");
    zvtest::ScopedEnv data("XDG_DATA_HOME", tmp.path() + "/data");
    start(L"download_vxo_2319");
    EXPECT_EQ(toUtf8(seen.destDir), tmp.path() + "/data/" + title);
    EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/t/" + title));
}

TEST_F(AppStartup, ANewFolderIsTheUsersAlone) {
    const std::string dest = downloads + "/Quorvia Verdalia 2023 Aggiornamento 23.19";
    EXPECT_EQ(start(L"download_vxo_2319"), 0);
    EXPECT_EQ(std::filesystem::status(dest).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

// A folder someone else could change is refused before anything is written
// into it: the box and a line on standard error say why, exit code 1.
TEST_F(AppStartup, AFolderOthersCouldChangeIsRefused) {
    namespace fs = std::filesystem;
    const std::string dest = downloads + "/Quorvia Verdalia 2023 Aggiornamento 23.19";
    struct Case {
        const char* what;
        std::function<bool()> make;
        unsigned reason;  // the string of the box's words
    };
    const bool root = geteuid() == 0;
    const Case cases[] = {
        {"world-writable",
         [&] {
             fs::create_directories(dest);
             fs::permissions(dest, fs::perms::all);
             return true;
         },
         146},
        {"a symbolic link",
         [&] {
             fs::create_directories(tmp.path() + "/elsewhere");
             fs::create_directory_symlink(tmp.path() + "/elsewhere", dest);
             return true;
         },
         143},
        {"another user's (mode 0777, as the attack made it)",
         [&] {
             fs::create_directories(dest);
             fs::permissions(dest, fs::perms::all);
             return root && chown(dest.c_str(), 65534, 65534) == 0;
         },
         145},
        {"another user's, not writable by us",
         [&] {
             fs::create_directories(dest);
             return root && chown(dest.c_str(), 65534, 65534) == 0;
         },
         145},
        {"writable by another group",
         [&] {
             fs::create_directories(dest);
             fs::permissions(dest, fs::perms::owner_all | fs::perms::group_all);
             return root && chown(dest.c_str(), 0, 65534) == 0;
         },
         146},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dest);
        fs::remove(dest);
        if (!c.make()) {
            continue;  // needs root to give the folder away
        }
        fake.ui.boxes.clear();
        seen = Seen();
        EXPECT_EQ(start(L"download_vxo_2319"), 1);
        EXPECT_FALSE(seen.shown);
        ASSERT_EQ(fake.ui.boxes.size(), 1u);
        // In the interface's language, as every box.
        EXPECT_EQ(fake.ui.boxes[0].text,
                  zavora::FormatString(zavora::res::LoadString(140).c_str(), fromUtf8(dest + "/"),
                                       zavora::res::LoadString(c.reason)));
        std::error_code ec;
        EXPECT_FALSE(fs::exists(dest + "/downloader.log", ec));
    }
}

// The folders above the destination are checked too, from the root: one
// another account could rename things in (writable by others without the
// sticky bit), or that belongs to another account, refuses the folder before
// anything is written, and the box names it. A symbolic link on the way is
// followed when it is the user's or root's, and what it leads to is checked.
TEST_F(AppStartup, AFolderOnAPathOthersCouldRedirectIsRefused) {
    namespace fs = std::filesystem;
    const std::string homeDir = tmp.path() + "/home";
    const std::string title = "Quorvia Verdalia 2023 Aggiornamento 23.19";
    const std::string real = fs::canonical(tmp.path()).string();
    const uid_t other = zvtest::unusedUid();
    struct Case {
        const char* what;
        bool needsRoot;  // to give a folder to another account
        std::function<void()> make;
        unsigned reason;    // 0: taken
        std::string where;  // the folder the reason names
    };
    const Case cases[] = {
        {"Downloads writable by others", false, [&] { chmod(downloads.c_str(), 0777); }, 165,
         real + "/home/Downloads"},
        {"Downloads writable by others, with the sticky bit", false,
         [&] { chmod(downloads.c_str(), 01777); }, 0, ""},
        {"the home folder writable by others", false, [&] { chmod(homeDir.c_str(), 0777); }, 165,
         real + "/home"},
        {"Downloads another account's", true,
         [&] { ASSERT_EQ(chown(downloads.c_str(), other, other), 0); }, 166,
         real + "/home/Downloads"},
        {"Downloads a link to a folder of the user's", false,
         [&] {
             fs::create_directories(tmp.path() + "/disk/dl");
             fs::remove_all(downloads);
             fs::create_directory_symlink(tmp.path() + "/disk/dl", downloads);
         },
         0, ""},
        {"Downloads a link another account made", true,
         [&] {
             fs::create_directories(tmp.path() + "/disk/dl");
             fs::remove_all(downloads);
             fs::create_directory_symlink(tmp.path() + "/disk/dl", downloads);
             ASSERT_EQ(lchown(downloads.c_str(), other, other), 0);
         },
         166, real + "/home/Downloads"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) {
            continue;
        }
        fs::remove_all(homeDir);
        fs::remove_all(tmp.path() + "/disk");
        fs::create_directories(downloads);
        chmod(homeDir.c_str(), 0755);
        chmod(downloads.c_str(), 0755);
        ASSERT_NO_FATAL_FAILURE(c.make());
        fake.ui.boxes.clear();
        seen = Seen();
        EXPECT_EQ(start(L"download_vxo_2319"), c.reason == 0 ? 0 : 1);
        EXPECT_EQ(seen.shown, c.reason == 0);
        if (c.reason == 0) {
            // Made where the links lead, and named as configured.
            EXPECT_TRUE(fs::is_directory(downloads + "/" + title));
            EXPECT_EQ(seen.destDir, fromUtf8(downloads + "/" + title + "/"));
            continue;
        }
        ASSERT_EQ(fake.ui.boxes.size(), 1u);
        EXPECT_EQ(fake.ui.boxes[0].text,
                  zavora::FormatString(
                      zavora::res::LoadString(140).c_str(), fromUtf8(downloads + "/" + title + "/"),
                      zavora::FormatString(zavora::res::LoadString(c.reason).c_str(),
                                           fromUtf8(c.where))));
        std::error_code ec;
        EXPECT_FALSE(fs::exists(downloads + "/" + title, ec));
    }
}

// One run per folder: a second start while the first holds the folder
// leaves the first one's log alone and ends with exit code 1.
TEST_F(AppStartup, ASecondRunOnTheSameFolderIsRefused) {
    const std::string dest = downloads + "/Quorvia Verdalia 2023 Aggiornamento 23.19";
    std::filesystem::create_directories(dest);
    tmp.write("home/Downloads/Quorvia Verdalia 2023 Aggiornamento 23.19/downloader.log", "first");
    zavora::os::FolderCheck check;
    int held = zavora::os::openPrivateFolder(dest.c_str(), check);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(zavora::os::tryLockExclusive(held));
    EXPECT_EQ(start(L"download_vxo_2319"), 1);
    EXPECT_FALSE(seen.shown);
    ASSERT_EQ(fake.ui.boxes.size(), 1u);
    EXPECT_EQ(fake.ui.boxes[0].text,
              zavora::FormatString(zavora::res::LoadString(141).c_str(), fromUtf8(dest + "/")));
    EXPECT_EQ(zvtest::TempDir::read(dest + "/downloader.log"), "first");
    zavora::os::closeFile(held);
    // Once the first run has ended, the folder is free again.
    EXPECT_EQ(start(L"download_vxo_2319"), 0);
    EXPECT_TRUE(seen.shown);
}

// Start-up in a child process as another account (uid and gid, no further
// groups) in the working folder `cwd`: its exit code and the texts of its
// boxes. For tests that run as root.
struct Outcome {
    int code = -1;
    std::vector<std::string> boxes;
};

Outcome startAs(zavora::ui::FakeUiScope& fake, uid_t uid, gid_t gid, const std::string& cwd) {
    int fds[2];
    if (pipe(fds) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        alarm(60);  // a child that hangs ends
        const int out = fds[1];
        fake.ui.onBox = [out](const zavora::ui::FakeUi::BoxRecord& b) {
            const std::string line = toUtf8(b.text) + "\n";
            (void)!::write(out, line.data(), line.size());
        };
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0 || chdir(cwd.c_str()) != 0) {
            _exit(99);
        }
        App app;
        app.m_lpCmdLine = L"download_vxo_2319";
        app.InitInstance();
        _exit(app.ExitInstance());
    }
    ::close(fds[1]);
    Outcome o;
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) > 0;) {
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        o.code = WEXITSTATUS(status);
    }
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        o.boxes.push_back(text.substr(start, end - start));
    }
    return o;
}

// Without a home folder (HOME empty or not an absolute path, and no account
// for the user) start-up refuses with its box and exit code 1: nothing is
// made in the working folder, which is never a fallback.
TEST_F(AppStartup, NoHomeFolderIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run as an account that does not exist";
    }
    const uid_t uid = zvtest::unusedUid();
    const std::string cwd = tmp.path() + "/cwd";
    std::filesystem::create_directories(cwd);
    std::filesystem::permissions(tmp.path(), std::filesystem::perms::all);
    std::filesystem::permissions(cwd, std::filesystem::perms::all);
    for (const char* value : {"", "home", "./"}) {
        SCOPED_TRACE(std::string("HOME=") + value);
        zvtest::ScopedEnv noHome("HOME", value);
        const Outcome o = startAs(fake, uid, uid, cwd);
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.boxes, std::vector<std::string>{toUtf8(zavora::res::LoadString(142))});
        EXPECT_TRUE(std::filesystem::is_empty(cwd));
    }
}

// A destination folder its group may write into is taken only when that
// group is the user's alone: no other account has it as its primary group
// or lists it among its groups. Accounts made for the test, removed after.
TEST_F(AppStartup, AGroupWritableFolderIsTakenOnlyWhenTheGroupIsTheUsersAlone) {
    if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0) {
        GTEST_SKIP() << "needs root and useradd to make accounts";
    }
    const std::string tag = "zvdl" + std::to_string(getpid());
    const std::string group = tag + "g";
    const std::string user = tag + "a";
    const std::string other = tag + "b";
    struct Accounts {
        std::vector<std::string> removal;
        ~Accounts() {
            for (auto it = removal.rbegin(); it != removal.rend(); ++it) {
                zvtest::runCommand(*it + " 2>&1");
            }
        }
    } accounts;
    bool ok = false;
    zvtest::runCommand("groupadd " + group + " 2>&1", &ok);
    ASSERT_TRUE(ok);
    accounts.removal.push_back("groupdel " + group);
    zvtest::runCommand("useradd -M -N -s /usr/sbin/nologin -g " + group + " " + user + " 2>&1",
                       &ok);
    ASSERT_TRUE(ok);
    accounts.removal.push_back("userdel " + user);
    const struct passwd* pw = getpwnam(user.c_str());
    ASSERT_NE(pw, nullptr);
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;

    // The user's home, Downloads and the destination (mode 0770) are theirs.
    const std::string acct = tmp.path() + "/acct";
    const std::string dest = acct + "/Downloads/Quorvia Verdalia 2023 Aggiornamento 23.19";
    std::filesystem::create_directories(dest);
    // The account may pass through the test's folder, not write into it.
    std::filesystem::permissions(
        tmp.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                        std::filesystem::perms::others_exec);
    for (const std::string& d : {acct, acct + "/Downloads", dest}) {
        ASSERT_EQ(chown(d.c_str(), uid, gid), 0);
    }
    std::filesystem::permissions(
        dest, std::filesystem::perms::owner_all | std::filesystem::perms::group_all);
    zvtest::ScopedEnv envHome("HOME", acct);

    struct Case {
        const char* what;
        std::string otherAccount;  // useradd options of another account, or none
        int code;
    };
    const Case cases[] = {
        {"no other member", "", 0},
        {"another account's primary group", "-g " + group, 1},
        {"another account lists it", "-g nogroup -G " + group, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.otherAccount.empty()) {
            zvtest::runCommand(
                "useradd -M -N -s /usr/sbin/nologin " + c.otherAccount + " " + other + " 2>&1",
                &ok);
            ASSERT_TRUE(ok);
        }
        const Outcome o = startAs(fake, uid, gid, acct);
        if (!c.otherAccount.empty()) {
            zvtest::runCommand("userdel " + other + " 2>&1");
        }
        EXPECT_EQ(o.code, c.code);
        if (c.code == 0) {
            EXPECT_TRUE(o.boxes.empty());
            EXPECT_TRUE(std::filesystem::exists(dest + "/downloader.log"));
        } else {
            EXPECT_EQ(o.boxes, std::vector<std::string>{toUtf8(zavora::FormatString(
                                   zavora::res::LoadString(140).c_str(), fromUtf8(dest + "/"),
                                   zavora::res::LoadString(147)))});
            EXPECT_FALSE(std::filesystem::exists(dest + "/downloader.log"));
        }
        std::filesystem::remove(dest + "/downloader.log");
    }
}

// Exit code 0 only for a download that ended well; a cancel or failure is 1.
TEST_F(AppStartup, TheExitCodeSaysWhetherTheDownloadSucceeded) {
    for (int result : {zavora::ui::IDOK, zavora::ui::IDCANCEL}) {
        fake.ui.step = [result](zavora::ui::FakeWindow& w) {
            dynamic_cast<DownloadDlg*>(&w.owner)->EndDialog(result);
        };
        EXPECT_EQ(start(L"download_vxo_2319"), result == zavora::ui::IDOK ? 0 : 1);
    }
}

}  // namespace
