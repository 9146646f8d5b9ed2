// The download dialog's timer state machine end to end in the process: the
// fake window backend delivers the ticks and answers the boxes, a scripted
// client stands in for the HTTP object, and a recording "xdg-open" first on
// PATH stands in for the desktop.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FakeDownloadClient.h"
#include "app/res/Resources.h"
#include "app/src/App.h"
#include "app/src/DownloadDlg.h"
#include "app/ui/FakeUi.h"
#include "app/ui/WideText.h"
#include "core/os/ShellOpen.h"
#include "support/Acl.h"
#include "support/ForkChild.h"
#include "support/Hex.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using zavora::DownloadDlg;
using zavora::ui::BoxButtons;
using zavora::ui::BoxIcon;
using zavora::ui::fromUtf8;
using zavora::ui::toUtf8;
using zvtest::FakeServer;

// Ends in a slash because url() only appends to it, and the dialog gets the same string as its
// base address.
constexpr const wchar_t* kBase = L"https://files.example/vxo/it/2319/";

// The position in a vector of these is the entry's index in the manifest and so in the dialog's
// m_files, which the index checks such as m_files[1] rely on.
struct File {
    std::string name;  // UTF-8
    std::string body;
};

// The manifest's checksum: bytes add their value, zero bytes their offset.
uint32_t checksumOf(const std::string& body) {
    // Example: the bytes 0, 0, 'A' give 0 + 1 + 65 = 66. A zero byte at offset 0 adds nothing. The
    // sum is unsigned and wraps at 32 bits, so a large body needs no special care.
    uint32_t sum = 0;
    for (size_t i = 0; i < body.size(); ++i) {
        uint8_t b = static_cast<uint8_t>(body[i]);
        // Adding the offset makes a run of zeros count by its place, where a plain byte sum would
        // not notice it at all.
        sum += b != 0 ? b : static_cast<uint32_t>(i);
    }
    return sum;
}

// The manifest in UTF-16LE after a byte-order mark, so that any name fits.
std::string manifestOf(const std::vector<File>& files) {
    // The first line gives the number of entries, then each line is name=size,checksum. A file "a"
    // holding "AB" becomes "a=2,131", since 65 + 66 = 131.
    std::string m = "Files=" + std::to_string(files.size()) + "\r\n";
    for (const File& f : files) {
        m += f.name + "=" + std::to_string(f.body.size()) + "," +
             std::to_string(checksumOf(f.body)) + "\r\n";
    }
    // The mark is written as raw bytes because appendUtf16Le only adds the text after it. Some
    // tests below serve a plain ASCII manifest with no mark, so the dialog has to read both forms.
    std::string out = "\xFF\xFE";
    zavora::ui::appendUtf16Le(fromUtf8(m), out);
    return out;
}

// Bytes with zeros among them, different for each seed.
std::string bodyOf(size_t size, unsigned seed) {
    std::string s(size, '\0');
    // The same seed and size give the same bytes in each run, so a test can build a body again
    // instead of keeping it. The + 1 keeps seed 0 from starting at zero.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // The top byte decides whether a zero is forced: 37 of its 256 values are multiples of 7,
        // about one byte in seven. The byte below it supplies the value, so the choice and the
        // value come from different bits.
        s[i] = (x >> 24) % 7 == 0 ? '\0' : static_cast<char>(x >> 16);
    }
    return s;
}

// Shared fixture: SetUp prepares the folder, the recording launcher and the step hook, publish()
// fills the server, run() drives one whole dialog, and the helpers read back what was logged and
// launched. The member order matters, since clients is built from server and members are destroyed
// in reverse, the dialog before the app, the fake window backend and the server.
class DownloadFlow : public zvtest::TempDirTest {
protected:
    FakeServer server;
    zvtest::FakeClientScope clients{server};
    zavora::ui::FakeUiScope fake;
    zavora::App app;
    // Ends in a slash so that names can be appended directly. Where a test needs the folder
    // itself, as in the launcher's $PWD, it cuts off the last character.
    std::string dest;
    // Held by pointer because the value can be put together only in SetUp, once the path of the
    // bin folder is known.
    std::unique_ptr<zvtest::ScopedEnv> path;
    // Outlives run(), so a test can still look at the dialog's entries after the modal loop has
    // ended. The next run() replaces it.
    std::unique_ptr<DownloadDlg> dlg;
    // Texts of controls 124 and 125 as each step of the modal loop saw them.
    std::vector<std::wstring> fileLines;
    // Neither list is cleared between runs, so a test with several runs finds the lines of all of
    // them here.
    std::vector<std::wstring> totalLines;
    // Optional hook of a test, called at the end of each step of the dialog's own window. It stays
    // set for later runs in the same test, so a hook that should act once needs its own flag.
    std::function<void(zavora::ui::FakeWindow&)> onStep;

    void SetUp() override {
        // The spaces in the name mean that a shell command using this path has to quote it, as
        // logLines() does.
        dest = tmp.path() + "/Quorvia Verdalia 2023 Aggiornamento 23.19/";
        std::filesystem::create_directories(dest);
        // xdg-open records its folder and argument, then exits with the next
        // code listed in "codes" (0 when none is left).
        std::string bin = tmp.path() + "/bin";
        std::filesystem::create_directories(bin);
        // Left empty, the file makes each launch succeed: the script then reads no code and falls
        // back to 0.
        tmp.write("codes", "");
        // The script runs in the installer's folder, so the paths of its own files are written
        // into it in full. It appends one line per launch, which makes a second launch visible,
        // and removes the code it used: with "4" in the file the first launch fails with 4 and the
        // next one ends with 0.
        tmp.write("bin/xdg-open", "#!/bin/sh\necho \"$PWD|$*\" >> '" + tmp.file("launched") +
                                      "'\ncode=$(head -n1 '" + tmp.file("codes") +
                                      "')\nsed -i 1d '" + tmp.file("codes") +
                                      "'\nexit ${code:-0}\n");
        // Without the execute bit the search through PATH would pass over this script and could
        // reach a real xdg-open.
        std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
        // The bin folder goes first so that its xdg-open wins. The rest of PATH is kept because
        // the script needs head and sed, and logLines() needs iconv.
        path = std::make_unique<zvtest::ScopedEnv>(
            "PATH", bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
        app.MakeCurrent();
        // The log lies in the download folder itself, which is why the folder listings in the
        // tests below name downloader.log.
        app.m_logPath = fromUtf8(dest + "downloader.log");
        // An upper bound on the steps of the modal loop. run() checks the stalled flag afterwards,
        // so a dialog that does not end by itself is reported as a failure.
        fake.ui.maxSteps = 3000;
        fake.ui.step = [this](zavora::ui::FakeWindow& w) {
            // Steps of other windows are left out, so the recorded lines and the hook deal with
            // the download dialog alone.
            if (&w.owner != dlg.get()) {
                return;
            }
            // Both texts are copied before the hook runs, since the hook may cancel or end the
            // dialog.
            std::wstring f = w.items[124].text;
            std::wstring t = w.items[125].text;
            // Only a change adds an entry: a line that stays up for ten ticks is recorded once,
            // but a text that comes back after another one is recorded again.
            if (fileLines.empty() || fileLines.back() != f) {
                fileLines.push_back(f);
            }
            if (totalLines.empty() || totalLines.back() != t) {
                totalLines.push_back(t);
            }
            // Runs after the recording, so the line that makes a hook end the dialog is already in
            // the lists. The time-left test ends at 60% and still finds its "504/840 MB" line.
            if (onStep) {
                onStep(w);
            }
        };
    }
    // The override holds for the whole process, not for one fixture. Without this reset a test
    // that denies access would change the launches of the tests after it.
    void TearDown() override { zavora::os::setShellOpenReadableCheckForTest(nullptr); }

    // Takes the name already percent-encoded, because it is appended as it stands. File::name
    // holds the plain name, so the two differ as soon as a name has a space or an accent.
    std::wstring url(const std::string& encodedName) { return kBase + fromUtf8(encodedName); }

    // encodedNames runs parallel to files and needs at least as many elements, since it is indexed
    // without a check. The manifest gets the plain names, the server's addresses the encoded ones.
    // Entries published earlier under other names stay.
    void publish(const std::vector<File>& files, const std::vector<std::string>& encodedNames) {
        server.files[url("manifest.dat")] = manifestOf(files);
        for (size_t i = 0; i < files.size(); ++i) {
            server.files[url(encodedNames[i])] = files[i].body;
        }
    }

    int run() {
        // The new dialog is built before the old one is destroyed by the assignment. A test that
        // needs the old one gone first has to reset dlg itself.
        dlg = std::make_unique<DownloadDlg>(fromUtf8(dest), kBase, L"Quorvia Verdalia", 0xFFFFFF);
        app.m_pMainWnd = dlg.get();
        int result = dlg->DoModal();
        // Cleared at once so that the app does not keep a pointer to a dialog that the next run()
        // destroys.
        app.m_pMainWnd = nullptr;
        // An EXPECT and not an ASSERT, because the fatal macros return without a value and so do
        // not compile in a function that returns int.
        EXPECT_FALSE(fake.ui.stalled);
        return result;
    }

    // The log's messages without their time stamps.
    std::vector<std::string> logLines() {
        bool ok = false;
        // The log is written in UTF-16LE, so it is turned into UTF-8 first to be compared with
        // plain string literals. The quotes are needed for the spaces in dest.
        std::string text =
            zvtest::runCommand("iconv -f UTF-16LE -t UTF-8 '" + dest + "downloader.log'", &ok);
        std::vector<std::string> out;
        size_t start = 0;
        // Cuts the text at each CRLF. Whatever follows the last CRLF is not returned, so a line
        // counts only once it was written to its end.
        for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
            // The first nine characters of each line are the time stamp and the space after it.
            // The length is shortened by the same nine, so the message ends just before its CRLF.
            out.push_back(text.substr(start + 9, end - start - 9));
        }
        return out;
    }
    // Compares whole messages, not parts of them, so an expected line has to be given in full.
    bool logHas(const std::string& line) {
        std::vector<std::string> lines = logLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Gives an empty string when nothing was launched, because the script creates the file with
    // its first line.
    std::string launched() { return zvtest::TempDir::read(tmp.file("launched")); }
    bool boxShown(const std::wstring& text) {
        return std::any_of(fake.ui.boxes.begin(), fake.ui.boxes.end(),
                           [&](const auto& b) { return b.text == text; });
    }
};

TEST_F(DownloadFlow, FilesAreFetchedVerifiedAndTheFirstExeLaunchedInItsFolder) {
    // The order matters: data.bin comes first and must not be launched, the second entry has its
    // extension in capitals and a non-ASCII name, and second.exe shows that the search stops at
    // the first match.
    std::vector<File> files{{"data.bin", bodyOf(200000, 1)},
                            {"Installa \xC3\xA8.EXE", bodyOf(5000, 2)},
                            {"second.exe", bodyOf(300, 3)}};
    publish(files, {"data.bin", "Installa%20%C3%A8.EXE", "second.exe"});

    EXPECT_EQ(run(), zavora::ui::IDOK);

    // Verification is on and the cache off before the first request.
    ASSERT_GE(server.calls.size(), 3u);
    EXPECT_EQ(server.calls[0], "verify");
    EXPECT_EQ(server.calls[1], "cache");
    EXPECT_TRUE(server.verifyCerts);
    EXPECT_FALSE(server.cacheAllowed);
    // Only strong TLS: 1.2 or higher with 1.3 offered, the best-practice
    // suites, RSA keys of 2048 bits or more.
    EXPECT_EQ(server.calls[2], "tls");
    EXPECT_EQ(server.tlsVersions, 333);
    EXPECT_EQ(server.tlsCiphers, L"best-practices");
    EXPECT_EQ(server.tlsMinRsa, 2048);
    EXPECT_EQ(server.tlsOptions, L"EnableTls13");
    // Every request went out from a task, the manifest's included.
    EXPECT_EQ(std::count(server.calls.begin(), server.calls.end(), "download"), 0);
    // Compared as a whole list, so it also fixes the order (manifest first, then the manifest's
    // entries) and shows that no address was asked for twice.
    EXPECT_EQ(server.requests,
              (std::vector<std::wstring>{url("manifest.dat"), url("data.bin"),
                                         url("Installa%20%C3%A8.EXE"), url("second.exe")}));
    for (const File& f : files) {
        // Compared inside EXPECT_TRUE so that a mismatch prints the file's name and not two bodies
        // of up to 200000 bytes.
        EXPECT_TRUE(zvtest::TempDir::read(dest + f.name) == f.body) << f.name;
    }
    // Progress in the window and in the log, the name with its "è" intact.
    for (const wchar_t* line : {L"Downloading: data.bin (25%)", L"Downloading: data.bin (100%)",
                                L"Downloading: Installa \u00e8.EXE (50%)"}) {
        // This test sets no steps, so the percentages have to be among those the scripted client
        // reports by default.
        EXPECT_NE(std::find(fileLines.begin(), fileLines.end(), line), fileLines.end())
            << toUtf8(line);
    }
    // A log line is the full local path, a space, and then the text that the window shows.
    EXPECT_TRUE(logHas(dest + "Installa \xC3\xA8.EXE Downloading: Installa \xC3\xA8.EXE (75%)"));
    EXPECT_TRUE(logHas(dest + "data.bin Downloading: data.bin (50%)"));
    // The end: the box, then the first ".exe" opened in its folder, once.
    ASSERT_EQ(fake.ui.boxes.size(), 1u);
    EXPECT_EQ(fake.ui.boxes[0].text, L"Download Complete. Press OK to start installer.");
    EXPECT_EQ(fake.ui.boxes[0].caption, L"Download Complete");
    // The part before the bar is the script's working folder, which has no trailing slash, and the
    // part after it is the full path. Comparing the whole text shows that there was exactly one
    // launch.
    EXPECT_EQ(launched(), dest.substr(0, dest.size() - 1) + "|" + dest + files[1].name + "\n");

    // A run after success fetches only the manifest and launches again.
    server.requests.clear();
    // The files of the first run are still in dest and match the manifest's sizes and checksums,
    // so they count as done without a request. Only requests was cleared, which is why runs and
    // boxes below cover both runs.
    EXPECT_EQ(run(), zavora::ui::IDOK);
    EXPECT_EQ(server.requests, std::vector<std::wstring>{url("manifest.dat")});
    // Four tasks in the first run (the manifest and three files), the
    // manifest's in the second.
    EXPECT_EQ(server.runs, 5);
    EXPECT_EQ(fake.ui.boxes.size(), 2u);
}

TEST_F(DownloadFlow, CancelWhileTheLastFileCompletesStartsNothingAndResumesLater) {
    std::vector<File> files{{"a.bin", bodyOf(1000, 4)}, {"setup.exe", bodyOf(2000, 5)}};
    publish(files, {"a.bin", "setup.exe"});
    bool cancelled = false;
    unsigned ticksBefore = 0;
    onStep = [&](zavora::ui::FakeWindow& w) {
        // The flag limits the hook to one cancel. The second run below passes the same 50% line
        // and has to go through.
        if (!cancelled && w.items[124].text == L"Downloading: setup.exe (50%)") {
            // Set before OnCancel, which delivers ten more ticks before it returns.
            cancelled = true;
            ticksBefore = w.ticksDelivered;
            // The box stays open for ten ticks, long enough for the task to
            // finish and, without care, the installer to start.
            fake.ui.answerNextBox(zavora::ui::IDOK, 10);
            // Called from inside a step, as a click would arrive while the modal loop runs. It
            // returns only after the box was answered.
            dlg->OnCancel();
            // Shows that the timer kept running behind the open box. Without those ticks the
            // checks after the run would say nothing about a transfer that ends while the box is
            // up.
            EXPECT_EQ(w.ticksDelivered, ticksBefore + 10);
        }
    };
    EXPECT_EQ(run(), zavora::ui::IDCANCEL);
    // Guards the rest of the test: if the hook had not seen its line, the cancel would never have
    // taken place.
    ASSERT_TRUE(cancelled);
    ASSERT_EQ(fake.ui.boxes.size(), 1u);
    EXPECT_EQ(fake.ui.boxes[0].text, L"Download annullato");
    EXPECT_EQ(fake.ui.boxes[0].caption, L"Quorvia Software Downloader");
    EXPECT_EQ(fake.ui.boxes[0].icon, BoxIcon::Information);
    // Nothing finished, verified, started or launched after the cancel.
    EXPECT_EQ(server.completed, 2);  // the manifest and a.bin
    // Three tasks were started: the manifest, a.bin and setup.exe. The last one is missing from
    // completed because it was cancelled.
    EXPECT_EQ(server.runs, 3);
    EXPECT_EQ(server.cancels, 1);
    EXPECT_FALSE(std::filesystem::exists(dest + "setup.exe.part"));
    // Index 1 is setup.exe, the second entry of the manifest. The dialog object is still alive
    // here, only its modal loop has ended.
    EXPECT_FALSE(dlg->m_files[1].done);
    EXPECT_EQ(launched(), "");

    // The next run fetches only what is missing.
    server.requests.clear();
    // The hook is still installed but its flag is set, so this run is not cancelled. a.bin passes
    // its check on disk and is not asked for again.
    EXPECT_EQ(run(), zavora::ui::IDOK);
    EXPECT_EQ(server.requests, (std::vector<std::wstring>{url("manifest.dat"), url("setup.exe")}));
    EXPECT_EQ(launched(), dest.substr(0, dest.size() - 1) + "|" + dest + "setup.exe\n");
}

TEST_F(DownloadFlow, ACorruptFileIsDeletedAndFetchedAgainAtMostThreeTimes) {
    // Each case says how many deliveries of the file are damaged, how the dialog ends, how often
    // the file is requested and whether it is launched.
    struct Case {
        int corrupt;
        int result;
        int fetches;
        bool launched;
    };
    // Three requests are the limit. With one damaged delivery the second is good, with two the
    // third is good, and with three there is no fourth request, so the dialog gives up.
    for (const Case& c : {Case{1, zavora::ui::IDOK, 2, true}, Case{2, zavora::ui::IDOK, 3, true},
                          Case{3, zavora::ui::IDCANCEL, 3, false}}) {
        SCOPED_TRACE(c.corrupt);
        // Assigned in place, so the client scope keeps working with the same object while its
        // counters and scripts start again from their defaults.
        server = FakeServer();
        fake.ui.boxes.clear();
        // What the case before left has to go: a good setup.exe would be accepted from disk
        // without a request, and old log lines or launches would satisfy the checks below.
        std::remove((dest + "setup.exe").c_str());
        std::remove((dest + "downloader.log").c_str());
        std::remove(tmp.file("launched").c_str());
        std::vector<File> files{{"setup.exe", bodyOf(4096, 6)}};
        publish(files, {"setup.exe"});
        server.corrupt[url("setup.exe")] = c.corrupt;

        EXPECT_EQ(run(), c.result);
        EXPECT_EQ(std::count(server.requests.begin(), server.requests.end(), url("setup.exe")),
                  c.fetches);
        std::string bad = files[0].body;
        // Must damage the body just as the scripted server does, since the log is expected to show
        // the checksum of exactly these bytes. The length stays at 4096, so the checksum alone
        // gives the fault away.
        bad.back() = static_cast<char>(bad.back() ^ 0x5A);
        EXPECT_TRUE(logHas("setup.exe: File size/crc mismatch. Received: (4096, " +
                           std::to_string(checksumOf(bad)) + "), expected: (4096, " +
                           std::to_string(checksumOf(files[0].body)) + ")"));
        // The launcher's file was removed at the start of the case, so any text in it comes from
        // this case.
        EXPECT_EQ(!launched().empty(), c.launched);
        if (!c.launched) {
            ASSERT_EQ(fake.ui.boxes.size(), 1u);
            EXPECT_EQ(fake.ui.boxes[0].text,
                      L"Errore download setup.exe. Contatta Quorvia Software per assistenza.");
            EXPECT_EQ(fake.ui.boxes[0].caption, L"Errore");
            // The failed copy is gone; the abort logged the HTTP object's reason.
            EXPECT_EQ(zvtest::TempDir::read(dest + "setup.exe"), "");
            EXPECT_TRUE(logHas("Failed to connect."));
        }
    }
}

TEST_F(DownloadFlow, AFailedDownloadAsksToRetry) {
    // Loaded from the resources rather than written out, so the test holds in whichever language
    // the interface uses.
    const std::wstring s109 = zavora::res::LoadString(109);
    // Retry comes first, then Cancel. Both start from the same single failure, so the answer alone
    // makes the difference.
    for (int answer : {zavora::ui::IDRETRY, zavora::ui::IDCANCEL}) {
        SCOPED_TRACE(answer);
        server = FakeServer();
        fake.ui.boxes.clear();
        std::remove(tmp.file("launched").c_str());
        std::remove((dest + "setup.exe").c_str());
        std::remove((dest + "downloader.log").c_str());
        publish({{"setup.exe", bodyOf(3000, 7)}}, {"setup.exe"});
        // Only the first request for the file fails, so a retry finds the server working.
        server.fail[url("setup.exe")] = 1;
        fake.ui.answerNextBox(answer);

        int result = run();
        // Retry leads to a second box, "Download Complete", so the number of boxes is checked
        // exactly only in the Cancel branch.
        ASSERT_GE(fake.ui.boxes.size(), 1u);
        // The whole text is string 109, with no second line: "Failed to connect." is not among the
        // causes that FailureReasonText() knows.
        EXPECT_EQ(fake.ui.boxes[0].text, s109);
        EXPECT_EQ(fake.ui.boxes[0].caption, L"Errore");
        EXPECT_EQ(fake.ui.boxes[0].buttons, BoxButtons::RetryCancel);
        EXPECT_EQ(fake.ui.boxes[0].icon, BoxIcon::Error);
        EXPECT_TRUE(logHas(toUtf8(s109)));
        if (answer == zavora::ui::IDRETRY) {
            EXPECT_EQ(result, zavora::ui::IDOK);
            EXPECT_TRUE(logHas("Retrying..."));
            // A retry has to begin with new connections, so at least one close is expected.
            EXPECT_GE(server.closeAll, 1);
            EXPECT_FALSE(launched().empty());
        } else {
            // An abort: no cancel box, nothing launched, the reason logged.
            EXPECT_EQ(result, zavora::ui::IDCANCEL);
            EXPECT_EQ(fake.ui.boxes.size(), 1u);
            EXPECT_EQ(launched(), "");
            EXPECT_TRUE(logHas("Failed to connect."));
        }
    }
}

TEST_F(DownloadFlow, AnUnreachableServerAsksToRetryTheManifest) {
    publish({{"setup.exe", bodyOf(100, 8)}}, {"setup.exe"});
    // One failure, and no answer queued: the run relies on the fake's default answer to this box
    // leading to a retry.
    server.fail[url("manifest.dat")] = 1;
    EXPECT_EQ(run(), zavora::ui::IDOK);
    // The first box asks about the manifest, the second reports the end of the download.
    ASSERT_EQ(fake.ui.boxes.size(), 2u);
    EXPECT_EQ(fake.ui.boxes[0].text, zavora::res::LoadString(108));
    EXPECT_EQ(fake.ui.boxes[0].buttons, BoxButtons::RetryCancel);
    EXPECT_EQ(std::count(server.requests.begin(), server.requests.end(), url("manifest.dat")), 2);
    EXPECT_TRUE(logHas("Retrying..."));
}

TEST_F(DownloadFlow, CompleteFilesOnDiskLeadStraightToTheLaunch) {
    std::vector<File> files{{"setup.exe", bodyOf(700, 9)}, {"b.dat", bodyOf(900, 10)}};
    publish(files, {"setup.exe", "b.dat"});
    // Put there before the dialog starts, under their final names, so both pass the size and
    // checksum check and no file transfer is needed.
    for (const File& f : files) {
        zvtest::writeFile(fromUtf8(dest + f.name), f.body);
    }
    EXPECT_EQ(run(), zavora::ui::IDOK);
    EXPECT_EQ(server.requests, std::vector<std::wstring>{url("manifest.dat")});
    EXPECT_EQ(server.runs, 1);  // the manifest's task
    EXPECT_EQ(launched(), dest.substr(0, dest.size() - 1) + "|" + dest + "setup.exe\n");
}

// 840 MiB at 1% a tick (200 ms): 42 MiB/s. The speed window takes a sample
// every 1.2 s; the time left shows once the window holds more than 10 s,
// which takes counting each sample as 1.2 s rather than 1 s.
TEST_F(DownloadFlow, TheTotalLineShowsTheTimeLeftOnceTheWindowHoldsTenSeconds) {
    // 840 x 1048576 = 880803840. The checksum of 1 does not matter, because the transfer is held
    // and ended before any check, and for the same reason no body is published. This manifest is
    // plain ASCII without a byte-order mark.
    server.files[url("manifest.dat")] = "Files=1\r\nbig.bin=880803840,1\r\n";
    server.steps.clear();
    // One step per tick, from 1% to 99%, gives an even speed of 8.4 MiB every 200 ms.
    for (unsigned p = 1; p <= 99; ++p) {
        server.steps.push_back(p);
    }
    // Keeps the transfer from completing when its steps run out.
    server.hold.push_back(url("big.bin"));
    onStep = [&](zavora::ui::FakeWindow& w) {
        // At 60% twelve seconds have passed and 504 MiB have arrived. The remaining 336 MiB at 42
        // MiB/s take the 8 seconds expected below.
        if (w.items[124].text == L"Downloading: big.bin (60%)") {
            EXPECT_EQ(w.items[123].progress, 60u);
            dlg->EndDialog(zavora::ui::IDOK);
        }
    };
    EXPECT_EQ(run(), zavora::ui::IDOK);
    // Looks for the complete line, so finding "403/840 MB" also shows that no time was added to it
    // at 48%.
    auto has = [&](const wchar_t* line) {
        return std::find(totalLines.begin(), totalLines.end(), line) != totalLines.end();
    };
    // 1% of 840 is 8.4, shown as 8. In the same way 48% is 403.2, shown as 403.
    EXPECT_TRUE(has(L"Avanzamento tot.: 8/840 MB"));
    EXPECT_TRUE(has(L"Avanzamento tot.: 403/840 MB"));  // 48%: 9.6 s in the window
    EXPECT_TRUE(has(L"Avanzamento tot.: 504/840 MB, 8 secs left"));
    // Closing the window cancels the task and closes the connections.
    EXPECT_EQ(server.cancels, 1);
    EXPECT_GE(server.closeAll, 1);
}

// The names in the destination folder, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    // The iterator also returns names that start with a dot, so a leftover ".part-" file would
    // show up in the lists that the tests compare.
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    // A directory is read in no particular order, so the comparison with a fixed list needs the
    // sort. It goes by byte value.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(DownloadFlow, ACancelWhileTheManifestIsFetchedStopsEverythingAtOnce) {
    publish({{"setup.exe", bodyOf(100, 11)}}, {"setup.exe"});
    // The manifest's task stays open, so the cancel surely falls into the time before any entry is
    // known.
    server.hold.push_back(url("manifest.dat"));
    unsigned ticksAtCancel = 0;
    onStep = [&](zavora::ui::FakeWindow& w) {
        // The ticks keep coming while the manifest's task runs.
        if (ticksAtCancel == 0 && w.ticksDelivered == 20) {
            ticksAtCancel = w.ticksDelivered;
            fake.ui.answerNextBox(zavora::ui::IDOK, 5);
            dlg->OnCancel();
        }
    };
    EXPECT_EQ(run(), zavora::ui::IDCANCEL);
    ASSERT_EQ(fake.ui.boxes.size(), 1u);
    EXPECT_EQ(fake.ui.boxes[0].text, L"Download annullato");
    // One run and one cancel: the manifest's task was stopped, and no file's task was started
    // after it.
    EXPECT_EQ(server.runs, 1);
    EXPECT_EQ(server.cancels, 1);
    EXPECT_EQ(std::count(server.calls.begin(), server.calls.end(), "async"), 1);
    // Not even the log or the manifest is there, since the cancel came before anything was written
    // to the folder.
    EXPECT_TRUE(namesIn(dest).empty());
}

TEST_F(DownloadFlow, AFailedTransferLeavesNoPartialFile) {
    publish({{"setup.exe", bodyOf(3000, 12)}}, {"setup.exe"});
    server.fail[url("setup.exe")] = 1;
    // Answers the retry box with Cancel, so the dialog ends right after the failed transfer and
    // the folder shows what that transfer left behind.
    fake.ui.answerNextBox(zavora::ui::IDCANCEL);
    EXPECT_EQ(run(), zavora::ui::IDCANCEL);
    // The full list, hidden names included, so a temporary file left from the failed transfer
    // would be noticed.
    EXPECT_EQ(namesIn(dest), (std::vector<std::string>{"downloader.log", "manifest.dat"}));
}

TEST_F(DownloadFlow, AFileLargerThanListedIsRemovedAndFetchedAtMostThreeTimes) {
    // The manifest promises 100 bytes and the server sends 101. The checksum of 0 is of no
    // account, because the size rule stops the transfer first.
    server.files[url("manifest.dat")] = "Files=1\r\nsetup.exe=100,0\r\n";
    server.files[url("setup.exe")] = std::string(101, 'x');
    EXPECT_EQ(run(), zavora::ui::IDCANCEL);
    // Too large a file is counted like a damaged one, so the limit of three requests applies and
    // no retry box comes up.
    EXPECT_EQ(std::count(server.requests.begin(), server.requests.end(), url("setup.exe")), 3);
    ASSERT_EQ(fake.ui.boxes.size(), 1u);
    // The first 25 characters are exactly "Errore download setup.exe", so the check names the file
    // without the rest of the sentence.
    EXPECT_EQ(fake.ui.boxes[0].text.substr(0, 25), L"Errore download setup.exe");
    EXPECT_TRUE(
        logHas("setup.exe: more than the 100 bytes expected (101 so far); transfer stopped"));
    EXPECT_EQ(namesIn(dest), (std::vector<std::string>{"downloader.log", "manifest.dat"}));
}

// While a transfer runs, the bytes received may be a gzip-coded body a little
// longer than the file it codes: they are held to the library's bound (the
// size and one read of 64 KiB), the decoded copy to the size itself.
TEST_F(DownloadFlow, ReceivedBytesMayPassTheSizeByOneReadWhileTheTransferRuns) {
    struct Case {
        const char* what;
        size_t received;
        size_t decoded;       // 0: no decoded copy yet
        const char* stopped;  // the log line, or null for a download that ends well
    };
    // The bound is 100 + 65536 = 65636 received bytes: the second case lies exactly on it and
    // passes, the third is one byte over. The fourth has received only 50 bytes, but its decoded
    // copy is one byte over the size of 100.
    for (const Case& c : {
             Case{"a coded body longer than the file", 130, 0, nullptr},
             Case{"a coded body and its decoded copy", 65636, 100, nullptr},
             Case{"more than one read over the size", 65637, 0,
                  "setup.exe: more than the 100 bytes expected (65637 so far); transfer stopped"},
             Case{"a decoded copy over the size", 50, 101,
                  "setup.exe: more than the 100 bytes expected (101 so far); transfer stopped"},
         }) {
        SCOPED_TRACE(c.what);
        // Clears the files, the manifest and the log of the case before, so each case downloads
        // and logs from nothing.
        std::filesystem::remove_all(dest);
        std::filesystem::create_directories(dest);
        server = zvtest::FakeServer{};
        fake.ui.boxes.clear();
        const std::string body = bodyOf(100, 21);
        publish({{"setup.exe", body}}, {"setup.exe"});
        // Two steps give the dialog ticks on which it sees the transfer still running, which is
        // when this rule applies.
        server.steps = {10, 50};
        // Holds the received bytes and the decoded copy as they stand while the transfer runs.
        // They do not change its result: a case that ends well still leaves the published body.
        server.midway[url("setup.exe")] = {std::string(c.received, '\x1f'),
                                           std::string(c.decoded, 'd')};
        if (c.stopped == nullptr) {
            EXPECT_EQ(run(), zavora::ui::IDOK);
            EXPECT_EQ(zvtest::TempDir::read(dest + "setup.exe"), body);
            EXPECT_FALSE(logHas("more than the"));
        } else {
            EXPECT_EQ(run(), zavora::ui::IDCANCEL);
            ASSERT_EQ(fake.ui.boxes.size(), 1u);
            EXPECT_EQ(fake.ui.boxes[0].text.substr(0, 25), L"Errore download setup.exe");
            // The number before "so far" tells which limit was passed: 65637 is the received
            // count, 101 the size of the decoded copy.
            EXPECT_TRUE(logHas(c.stopped));
            // The manifest's transfer, then three of the file, each stopped.
            EXPECT_EQ(server.runs, 4);
            EXPECT_EQ(namesIn(dest), (std::vector<std::string>{"downloader.log", "manifest.dat"}));
        }
    }
}

// Nothing arrives for the length of the stall rule (shortened here; the
// fake's ticks move its clock 200 ms each): the transfer fails like a cut one.
TEST_F(DownloadFlow, ATransferWithoutProgressFailsAfterTheStallTime) {
    publish({{"setup.exe", bodyOf(3000, 13)}}, {"setup.exe"});
    server.hold.push_back(url("setup.exe"));
    // The transfer reports 10% and then hangs, because its address is on hold. So the rule is
    // tried on a transfer that had already begun.
    server.steps = {10};
    fake.ui.answerNextBox(zavora::ui::IDCANCEL);
    uint32_t startedAt = 0;
    uint32_t failedAt = 0;
    onStep = [&](zavora::ui::FakeWindow&) {
        // Set from the hook because run() creates the dialog, so there is no object to change
        // before the modal loop starts.
        if (dlg->m_stallMs != 4000) {
            dlg->m_stallMs = 4000;
        }
        // The second task is the file's, as the first fetched the manifest. Zero means that the
        // time was not taken yet.
        if (startedAt == 0 && server.runs == 2) {
            startedAt = fake.ui.tick;
        }
    };
    // Takes the time when the box appears. Only one box is expected, so this is the moment of the
    // failure.
    fake.ui.onBox = [&](const zavora::ui::FakeUi::BoxRecord&) { failedAt = fake.ui.tick; };
    EXPECT_EQ(run(), zavora::ui::IDCANCEL);
    ASSERT_EQ(fake.ui.boxes.size(), 1u);
    // Compares only the beginning, since a line with the reason may follow string 109.
    EXPECT_EQ(fake.ui.boxes[0].text.substr(0, zavora::res::LoadString(109).size()),
              zavora::res::LoadString(109));
    EXPECT_GE(failedAt - startedAt, 4000u);
    // The 600 ms above the limit allow for three ticks of 200 ms, the time it may take the dialog
    // to notice the stall and open the box.
    EXPECT_LE(failedAt - startedAt, 4600u);
    EXPECT_TRUE(
        logHas("setup.exe: fewer than 1024 bytes a second for 4 seconds; transfer stopped"));
    EXPECT_EQ(server.cancels, 1);
}

// The dialog checks the folder again when it opens it. One that no longer
// passes (changed since start-up checked it) is refused with its reason
// before any request, as start-up refuses it; one that passes is handed to
// the client, which writes every transfer through its descriptor.
TEST_F(DownloadFlow, AFolderThatFailsTheDialogsOwnCheckIsRefusedWithItsReason) {
    publish({{"setup.exe", bodyOf(300, 31)}}, {"setup.exe"});
    // Without the trailing slash the path names the entry itself. With it, a link would be
    // followed to its folder, and the calls below could not replace or remove the link.
    const std::string folder = dest.substr(0, dest.size() - 1);
    struct Case {
        const char* what;
        std::function<void()> change;
        std::wstring reason;  // in the box
        std::string words;    // in the log
    };
    // The reason goes to the user in the interface's language and the words go to the log in
    // English, so each case carries both.
    const Case cases[] = {
        {"others may write into it", [&] { chmod(folder.c_str(), 0777); },
         zavora::res::LoadString(146), "other users can write into it"},
        {"a symbolic link in its place",
         [&] {
             std::filesystem::rename(folder, folder + ".old");
             std::filesystem::create_directory_symlink(folder + ".old", folder);
         },
         zavora::res::LoadString(143), "it is a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes the case before: its renamed folder first, then whatever stands at the path.
        std::filesystem::remove_all(folder + ".old");
        // Removes the link itself or an empty folder, and would throw on a folder with files in
        // it. That works because a refused run writes nothing there and the log lies elsewhere.
        std::filesystem::remove(folder);
        std::filesystem::create_directories(folder);
        // Set explicitly, because the mode of a newly created folder depends on the process's
        // umask, and the case needs a folder that passes until change() runs.
        chmod(folder.c_str(), 0700);
        // Start-up's log stays where start-up opened it.
        app.m_logPath = fromUtf8(tmp.file("start-up.log"));
        fake.ui.boxes.clear();
        server.requests.clear();
        c.change();
        EXPECT_EQ(run(), zavora::ui::IDCANCEL);
        ASSERT_EQ(fake.ui.boxes.size(), 1u);
        EXPECT_EQ(fake.ui.boxes[0].caption, L"Errore");
        // String 140 takes the folder and the reason, in this order. The folder appears with its
        // trailing slash, just as the dialog was given it.
        EXPECT_EQ(fake.ui.boxes[0].text, zavora::FormatString(zavora::res::LoadString(140).c_str(),
                                                              fromUtf8(dest), c.reason));
        EXPECT_TRUE(server.requests.empty());
        EXPECT_EQ(server.runs, 0);
        // Both cases write to this one log. The sentence searched for contains the case's own
        // words, so the entry of the other case cannot satisfy it.
        const std::string log =
            zvtest::runCommand("iconv -f UTF-16LE -t UTF-8 '" + tmp.file("start-up.log") + "'");
        EXPECT_NE(log.find("The download folder " + dest + " cannot be used: " + c.words +
                           ". Nothing was downloaded."),
                  std::string::npos)
            << log;
        EXPECT_EQ(launched(), "");
    }
    // A folder that passes is handed over with its descriptor.
    std::filesystem::remove(folder);
    std::filesystem::create_directories(folder);
    chmod(folder.c_str(), 0700);
    app.m_logPath = fromUtf8(dest + "downloader.log");
    fake.ui.boxes.clear();
    EXPECT_EQ(run(), zavora::ui::IDOK);
    // Zero and above are valid descriptors, so this shows that the client was given an open folder
    // and not just its path.
    EXPECT_GE(server.folderFd, 0);
    EXPECT_EQ(server.folder, fromUtf8(dest));
}

// Each transfer goes to a short hidden name from its entry's index that ends
// as the name does, and is renamed once it ended well.
TEST_F(DownloadFlow, EachTransferGoesToAShortHiddenNameEndingAsTheNameDoes) {
    // 253 bytes, a valid name under Linux's usual limit of 255. Putting ".part-" in front would
    // make it 259 and the file could not be created, so the temporary name has to come from the
    // index.
    const std::string longName = std::string(250, 'n') + ".gz";
    std::vector<File> files{{"data.bin", bodyOf(2000, 21)},
                            {longName, bodyOf(700, 22)},
                            {"setup.exe", bodyOf(300, 23)}};
    publish(files, {"data.bin", longName, "setup.exe"});
    EXPECT_EQ(run(), zavora::ui::IDOK);
    // The manifest has no index and keeps its full name after ".part-". The files are numbered
    // from 0 in the manifest's order.
    EXPECT_EQ(server.paths,
              (std::vector<std::wstring>{
                  fromUtf8(dest + ".part-manifest.dat"), fromUtf8(dest + ".part-0.bin"),
                  fromUtf8(dest + ".part-1.gz"), fromUtf8(dest + ".part-2.exe")}));
    EXPECT_EQ(namesIn(dest), (std::vector<std::string>{"data.bin", "downloader.log", "manifest.dat",
                                                       longName, "setup.exe"}));
}

TEST(TransferName, ShortHiddenFromTheIndexEndingAsTheName) {
    struct Case {
        int32_t index;
        std::wstring name;
        const wchar_t* temp;
    };
    // A negative index stands for the manifest. Otherwise only the part from the last dot is kept,
    // in its own case: "dati.tar.gz" ends in ".gz". A dot at the very start, as in ".bashrc",
    // begins no ending. An ending may have up to 16 characters with its dot, so 15 letters are
    // kept and 16 are dropped.
    for (const Case& c : {
             Case{-1, L"manifest.dat", L".part-manifest.dat"},
             Case{0, L"dati.tar.gz", L".part-0.gz"},
             Case{3, L"ARCHIVIO.TGZ", L".part-3.TGZ"},
             Case{12, L".bashrc", L".part-12"},
             Case{7, L"README", L".part-7"},
             Case{2, std::wstring(251, L'a') + L".exe", L".part-2.exe"},
             Case{4, L"x." + std::wstring(16, L'e'), L".part-4"},
             Case{5, L"x." + std::wstring(15, L'e'), L".part-5.eeeeeeeeeeeeeee"},
             Case{9999, L"caff\u00e8.t\u00e8", L".part-9999.t\u00e8"},
         }) {
        EXPECT_EQ(DownloadDlg::TransferName(c.index, c.name), c.temp) << toUtf8(c.name);
    }
}

// Before each transfer the library's size bound is set to the manifest's
// size plus one read (1 MiB plus one read for the manifest).
TEST_F(DownloadFlow, EachTransferIsBoundToTheManifestsSizePlusOneRead) {
    publish({{"data.bin", bodyOf(2000, 25)}, {"setup.exe", bodyOf(300, 26)}},
            {"data.bin", "setup.exe"});
    EXPECT_EQ(run(), zavora::ui::IDOK);
    // That is 1114112 for the manifest, whose size is not known beforehand, then 67536 and 65836.
    // The bound is set anew for each transfer, so one file's limit does not carry over to the
    // next.
    EXPECT_EQ(server.limits, (std::vector<uint64_t>{1048576 + 65536, 2000 + 65536, 300 + 65536}));
    // Set before the task that it bounds.
    const auto firstLimit = std::find(server.calls.begin(), server.calls.end(), "limit");
    // Compares positions in the list of calls. If no "limit" had been recorded, its position would
    // be the length of the list and the check would fail.
    EXPECT_LT(firstLimit - server.calls.begin(),
              std::find(server.calls.begin(), server.calls.end(), "async") - server.calls.begin());
}

// The library stops a body at its size bound: counted like a file that
// failed its check (three starts, then box 118), not the retry box.
TEST_F(DownloadFlow, ABodyTheLibraryStopsForItsSizeCountsAsAFailedCheck) {
    for (const wchar_t* stop :
         {L"  Response body larger than MaxResponseSize property set by application.\n",
          L"  Decoded data is larger than the limit.\n", L"  Chunked response is too large.\n"}) {
        SCOPED_TRACE(toUtf8(stop));
        server = FakeServer();
        fake.ui.boxes.clear();
        std::filesystem::remove(dest + "downloader.log");
        publish({{"setup.exe", bodyOf(100, 24)}}, {"setup.exe"});
        // Fails as often as the file may be requested, so a good answer never comes.
        server.fail[url("setup.exe")] = 3;
        // This text alone separates the case from an ordinary failure, which brings up the retry
        // box after its first request.
        server.lastError = stop;
        EXPECT_EQ(run(), zavora::ui::IDCANCEL);
        EXPECT_EQ(std::count(server.requests.begin(), server.requests.end(), url("setup.exe")), 3);
        ASSERT_EQ(fake.ui.boxes.size(), 1u);
        EXPECT_EQ(fake.ui.boxes[0].text,
                  L"Errore download setup.exe. Contatta Quorvia Software per assistenza.");
        // There is no "so far" number here, unlike when the dialog's own check of the received
        // bytes stops the transfer.
        EXPECT_TRUE(logHas("setup.exe: more than the 100 bytes expected; transfer stopped"));
        EXPECT_EQ(namesIn(dest), (std::vector<std::string>{"downloader.log", "manifest.dat"}));
    }
}

// Every cause the library's log can show: its English words for the log and
// its line under the retry box, in the interface's language.
TEST(FailureReason, EachCauseHasItsWordsAndItsLine) {
    // The log text goes in, reason is the English wording expected for it, and line is the number
    // of the string shown to the user.
    struct Case {
        const wchar_t* log;
        const wchar_t* reason;
        unsigned line;
    };
    // Where a log names more than one thing, the specific cause has to win: "not yet valid" beats
    // the general "verification failed" that follows it. The general wording, string 157, is left
    // for logs that name no known cause beyond a certificate problem, such as an issuer that is
    // not a CA.
    for (const Case& c : {
             Case{L"  The server certificate does not match the host name.\n",
                  L"the server's certificate is for another host", 150},
             Case{L"    notYetValid: CN=localhost\n    The certificate is not yet valid.\n"
                  L"  SSL server certificate verification failed.\n",
                  L"the server's certificate is not yet valid", 152},
             Case{L"    The certificate has expired.\n",
                  L"the server's certificate has expired or is not yet valid", 151},
             Case{L"    The certificate is signed with a weak digest.\n",
                  L"the server's certificate has a weak key or signature", 154},
             Case{L"    The certificate's RSA key is shorter than 2048 bits.\n",
                  L"the server's certificate has a weak key or signature", 154},
             Case{L"    The certificate's EC key is on a curve of fewer than 256 bits.\n",
                  L"the server's certificate has a weak key or signature", 154},
             Case{L"    The certificate has a DSA key.\n",
                  L"the server's certificate has a weak key or signature", 154},
             Case{L"  The server certificate's key usage does not allow digital signatures.\n",
                  L"the server's certificate may not be used for a secure web server", 155},
             Case{L"    The certificate's key usage allows no use in a TLS handshake.\n",
                  L"the server's certificate may not be used for a secure web server", 155},
             Case{L"    The certificate's extended key usage does not allow the purpose.\n",
                  L"the server's certificate may not be used for a secure web server", 155},
             Case{L"    A name of the certificate is outside the permitted subtrees.\n",
                  L"the server's certificate names a host its issuer may not certify", 156},
             Case{L"    A name of the certificate is in an excluded subtree.\n",
                  L"the server's certificate names a host its issuer may not certify", 156},
             Case{L"    A wildcard name of the certificate could match a name in an excluded "
                  L"subtree.\n",
                  L"the server's certificate names a host its issuer may not certify", 156},
             Case{L"    The CA certificate's nameConstraints has an empty list of subtrees.\n",
                  L"the server's certificate names a host its issuer may not certify", 156},
             Case{L"    A dNSName constraint of the CA certificate is not a domain name.\n",
                  L"the server's certificate names a host its issuer may not certify", 156},
             Case{L"    The certificate chain does not end at a trusted root.\n",
                  L"the server's certificate is not trusted", 153},
             Case{L"    Issuer certificate is not a CA.\n"
                  L"  SSL server certificate verification failed.\n",
                  L"the server's certificate could not be verified", 157},
             Case{L"  No server certificate is available.\n",
                  L"the server's certificate could not be verified", 157},
             Case{L"  Too many redirects.\n", L"the server redirected the download too many times",
                  161},
             Case{L"  Redirect to a scheme other than http or https refused.\n",
                  L"the server redirected the download to an address that is neither http nor "
                  L"https",
                  162},
             Case{L"  Redirect from HTTPS to HTTP refused while certificate verification is "
                  L"required.\n",
                  L"the server redirected the download from HTTPS to unprotected HTTP", 163},
             Case{L"  Redirect URL is invalid.\n",
                  L"the server redirected the download to an address that is not valid", 164},
             Case{L"  Too many interim (1xx) responses.\n  maxInterimResponses: 16\n",
                  L"the server sent too many interim (1xx) responses", 169},
             Case{L"    Failed to read beginning of SSL/TLS record.\n  Client handshake failed. "
                  L"(3)\n  ConnectFailReason: 103\n  connect: Socket operation timeout.\n",
                  L"the server did not complete the secure connection", 168},
             Case{L"  ConnectFailReason: 109\n",
                  L"the server did not complete the secure connection", 168},
             Case{L"  osErrorText: There is not enough space on the disk.\n", L"the disk is full",
                  158},
             Case{L"  The filename or extension is too long.\n", L"a file name is too long", 159},
         }) {
        SCOPED_TRACE(toUtf8(c.log));
        EXPECT_EQ(DownloadDlg::FailureReason(c.log), c.reason);
        EXPECT_EQ(DownloadDlg::FailureReasonText(c.log), zavora::res::LoadString(c.line));
        // Without this check a string missing from the resources could pass the comparison above,
        // as two empty texts are equal.
        EXPECT_FALSE(zavora::res::LoadString(c.line).empty());
    }
    // A log without a known cause gives an empty text, and the retry box then has no second line.
    EXPECT_EQ(DownloadDlg::FailureReasonText(L"Failed to connect.\n"), L"");
}

// The library's own lines for each cause (as its certificate check, its
// errno table and its file layer write them) give the reason in plain words.
TEST(FailureReason, TheLibrarysLogGivesTheCauseInPlainWords) {
    struct Case {
        const wchar_t* log;
        const wchar_t* reason;
    };
    // The expired certificate is recognised from the "expiredCert" entry even though the general
    // failure line follows it. Both wordings of a chain without a trusted root give the same
    // reason, and a plain connection failure gives none.
    for (const Case& c : {
             Case{L"verifyServerCert:\n  The server certificate does not match the host name.\n",
                  L"the server's certificate is for another host"},
             Case{L"  expiredCert: CN=localhost\n  SSL server certificate verification failed.\n",
                  L"the server's certificate has expired or is not yet valid"},
             Case{L"  The certificate chain does not end at a trusted root.\n",
                  L"the server's certificate is not trusted"},
             Case{L"  Unable to build certificate chain to root..\n",
                  L"the server's certificate is not trusted"},
             Case{L"  osErrorText: There is not enough space on the disk.\n", L"the disk is full"},
             Case{L"  The filename or extension is too long.\n", L"a file name is too long"},
             Case{L"Failed to connect.\n", L""},
         }) {
        EXPECT_EQ(DownloadDlg::FailureReason(c.log), c.reason) << toUtf8(c.log);
    }
}

TEST_F(DownloadFlow, TheRetryBoxShowsTheReasonOnItsOwnLine) {
    publish({{"setup.exe", bodyOf(100, 14)}}, {"setup.exe"});
    server.fail[url("manifest.dat")] = 1;
    // Replaces the default text of the failed request, so that there is a known cause to show.
    server.lastError = L"  The certificate chain does not end at a trusted root.\n";
    fake.ui.answerNextBox(zavora::ui::IDCANCEL);
    EXPECT_EQ(run(), zavora::ui::IDCANCEL);
    ASSERT_EQ(fake.ui.boxes.size(), 1u);
    EXPECT_EQ(fake.ui.boxes[0].text,
              zavora::res::LoadString(108) + L"\n" + zavora::res::LoadString(153));
    const std::vector<std::string> lines = logLines();
    // The log gets the reason in English on a line of its own, whatever the language of the box.
    const auto reason =
        std::find(lines.begin(), lines.end(), "Reason: the server's certificate is not trusted");
    ASSERT_NE(reason, lines.end());
    // The line after the reason is the first line of the box by itself. The check for the end of
    // the list keeps the test from reading past it when the reason is the last entry.
    EXPECT_EQ(reason + 1 < lines.end() ? reason[1] : "", toUtf8(zavora::res::LoadString(108)));
}

TEST(TimeLeft, SuffixByWindowAndRemainingSeconds) {
    constexpr uint64_t kMiB = 1048576;
    struct Case {
        float winMB;
        float winSec;
        uint64_t remaining;
        const wchar_t* suffix;
    };
    // With 20 MB in 20 s the speed is 1 MB/s, so the MiB left are also the seconds left. Seconds
    // are shown up to 60. Halves go to the even number: 90 s is 1.5 minutes and 150 s is 2.5, and
    // both show as 2. At 3599 s the minutes would round to 60, so hours are shown instead.
    for (const Case& c : {
             Case{100, 10, 100 * kMiB, L""},                       // window not over 10 s
             Case{0.1f, 20, 100 * kMiB, L""},                      // 0.005 MB/s
             Case{20, 20, 59 * kMiB + 629146, L", 60 secs left"},  // 59.6 s
             Case{20, 20, 60 * kMiB, L", 60 secs left"},
             Case{20, 20, 90 * kMiB, L", 2 mins left"},
             Case{20, 20, 150 * kMiB, L", 2 mins left"},
             Case{20, 20, 181 * kMiB, L", 3 mins left"},
             Case{20, 20, 3599 * kMiB, L", 1.0 hrs left"},
             Case{20, 20, 9000 * kMiB, L", 2.5 hrs left"},
             Case{20, 20, 0, L", 0 secs left"},
         }) {
        EXPECT_EQ(DownloadDlg::TimeLeftSuffix(c.winMB, c.winSec, c.remaining), c.suffix)
            << c.remaining;
    }
}

// ---- The installer launch ----

class InstallerLaunch : public DownloadFlow {
protected:
    // Runs the dialog, which launches at once with these entries.
    int launch(const std::vector<std::string>& names) {
        // The files have to exist before the dialog runs, because the hook below measures them on
        // its first step.
        for (const std::string& n : names) {
            zvtest::writeFile(fromUtf8(dest + n), "MZ");
        }
        // The names are copied into the hook, since it stays installed in the fixture after this
        // function has returned.
        onStep = [&, names](zavora::ui::FakeWindow&) {
            // The list is empty only on the first step, before the dialog has entries of its own,
            // so the launch is made once. These tests publish no manifest and rely on the hook
            // acting first.
            if (dlg->m_files.empty()) {
                for (const std::string& n : names) {
                    zavora::FileEntry e;
                    e.name = fromUtf8(n);
                    e.localPath = fromUtf8(dest + n);
                    // Verified as the download verifies a file.
                    uint32_t sum = 0;
                    // An entry counts as done only if its file has the two bytes of "MZ". The same
                    // call fills e.id, which belongs to the file that was measured.
                    e.done = dlg->GetFileSizeAndChecksum(e.localPath, sum, &e.id) == 2;
                    dlg->m_files.push_back(e);
                }
                dlg->m_finished = true;
                dlg->LaunchInstaller();
            }
        };
        return run();
    }
};

TEST_F(InstallerLaunch, TheFirstExeInAnyCaseStarts) {
    EXPECT_EQ(launch({"data.bin", "Setup.EXE", "other.exe"}), zavora::ui::IDOK);
    // The entry before it has another extension and is passed over. other.exe matches too but
    // comes later, so it is not started.
    EXPECT_EQ(launched(), dest.substr(0, dest.size() - 1) + "|" + dest + "Setup.EXE\n");
}

TEST_F(InstallerLaunch, AShellErrorIsShownAndTheNextExeTried) {
    // One code for two launches: a.exe fails with 4, and b.exe finds the list empty and ends with
    // 0.
    tmp.write("codes", "4\n");
    // The result stays IDCANCEL although b.exe was started, since one of the launches failed.
    EXPECT_EQ(launch({"a.exe", "b.exe"}), zavora::ui::IDCANCEL);
    std::string d = dest.substr(0, dest.size() - 1);
    EXPECT_EQ(launched(), d + "|" + dest + "a.exe\n" + d + "|" + dest + "b.exe\n");
    ASSERT_EQ(fake.ui.boxes.size(), 2u);
    // Box 0 is "Download Complete". The launcher's exit code 4 reaches the user as error 31,
    // together with the path that failed.
    EXPECT_EQ(fake.ui.boxes[1].text, L"Errore 31 avviando " + fromUtf8(dest) + L"a.exe");
    EXPECT_EQ(fake.ui.boxes[1].caption, L"Errore");
}

TEST_F(InstallerLaunch, WithoutAnExeNothingStarts) {
    // Having nothing to start is not an error: the usual box is shown and the dialog ends with
    // IDOK.
    EXPECT_EQ(launch({"data.bin", "readme.txt"}), zavora::ui::IDOK);
    EXPECT_EQ(launched(), "");
    EXPECT_EQ(fake.ui.boxes.size(), 1u);
}

TEST_F(InstallerLaunch, DeniedAccessAsksAgainUntilNo) {
    // Every file counts as unreadable from here on, so each attempt to launch is denied. TearDown
    // removes the override.
    zavora::os::setShellOpenReadableCheckForTest([](const char*) { return false; });
    // The answers are used in order: OK for "Download Complete", then Yes twice, each leading to
    // another attempt and the same question, and No to end it. That makes four boxes.
    fake.ui.answerNextBox(zavora::ui::IDOK);
    fake.ui.answerNextBox(zavora::ui::IDYES);
    fake.ui.answerNextBox(zavora::ui::IDYES);
    fake.ui.answerNextBox(zavora::ui::IDNO);
    EXPECT_EQ(launch({"setup.exe"}), zavora::ui::IDOK);
    ASSERT_EQ(fake.ui.boxes.size(), 4u);
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(fake.ui.boxes[i].text, zavora::res::LoadString(135));
        EXPECT_EQ(fake.ui.boxes[i].caption, L"Quorvia Software Downloader");
        EXPECT_EQ(fake.ui.boxes[i].buttons, BoxButtons::YesNo);
        EXPECT_EQ(fake.ui.boxes[i].icon, BoxIcon::Question);
    }
}

// Between "Download Complete" and OK the installer's folder is swapped for a
// symbolic link to another account's folder holding a file of the same name
// (or the file or folder is replaced otherwise): the verified file or nothing
// is launched, never another. The other account is a child process with an
// unused uid; it can rename the folder only where the parent lets it, which
// the parent's mode, changed once the file was verified, decides.
TEST_F(InstallerLaunch, TheVerifiedFileOrNothingIsLaunched) {
    // Changing the owner of files and taking on another uid both need root, so the test cannot run
    // under an ordinary account.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another account";
    }
    namespace fs = std::filesystem;
    const std::string folder = dest.substr(0, dest.size() - 1);
    // The launch is expected to use the path with its links resolved, so the expected text is
    // built from the canonical folder.
    const std::string real = fs::canonical(tmp.path()).string();
    const std::string theirs = tmp.path() + "/theirs";
    const uid_t other = zvtest::unusedUid();
    // The launcher writes down the path it got, and the content and inode of
    // the file there.
    tmp.write("bin/xdg-open",
              "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$1\" \"$(cat \"$1\")\" "
              "\"$(stat -L -c %i \"$1\")\" >> '" +
                  tmp.file("launched") + "'\n");
    std::filesystem::permissions(tmp.file("bin/xdg-open"), std::filesystem::perms::owner_all);
    // The folder replaced by a link to theirs, as the other account (in a
    // child with its uid) or as the user.
    auto swapForLink = [&](bool asOther) {
        // Done in a child process because giving up the uid cannot be undone, and the test itself
        // has to stay root for the cases that follow.
        return zvtest::runInChild(
                   [&, asOther]() -> std::string {
                       // The groups go first and the uid last, since a process that has given up
                       // root may no longer change its groups. Setting all three ids leaves no
                       // saved one to return to.
                       if (asOther &&
                           (setgroups(0, nullptr) != 0 || setresgid(other, other, other) != 0 ||
                            setresuid(other, other, other) != 0)) {
                           return "no uid";
                       }
                       // The rename comes first because it needs write access to the parent, which
                       // is what the case is about. If it is refused, no link is made and the
                       // error text goes back to the case.
                       if (rename(folder.c_str(), (folder + ".old").c_str()) != 0 ||
                           symlink(theirs.c_str(), folder.c_str()) != 0) {
                           return std::string("refused: ") + std::strerror(errno);
                       }
                       return "swapped";
                   },
                   10000)
            .output;
    };
    struct Case {
        const char* what;
        mode_t parentMode;  // set once the file was verified
        std::function<std::string()> swap;
        std::string swapped;  // what the swap reported
        bool verifiedLaunched;
        std::wstring reason;  // otherwise, after the path in string 170
    };
    const std::wstring destDir = fromUtf8(dest);
    // Each case states what the swap must report and what must follow. The reasons are nested:
    // string 170 holds the file and the reason, 171 the folder and a reason of its own, and 165
    // names the parent that others can write to. String 172 is used alone when another file stands
    // at the path.
    const Case cases[] = {
        {"another account swaps it, the parent open to others", 0777,
         [&] { return swapForLink(true); }, "swapped", false,
         zavora::FormatString(
             zavora::res::LoadString(171).c_str(), destDir,
             zavora::FormatString(zavora::res::LoadString(165).c_str(), fromUtf8(real)))},
        {"another account tries, the parent with the sticky bit", 01777,
         [&] { return swapForLink(true); }, "refused: Operation not permitted", true, L""},
        // The ACL's mask shows as the group's write bit, and the group is
        // the user's own.
        {"another account named with write in the parent's ACL swaps it", 0755,
         [&] {
             // The ACL has to be set here, after the parent's mode: a chmod on a folder with an
             // ACL rewrites its mask from the group bits, so 0755 applied later would take the
             // write permission away again.
             EXPECT_TRUE(zvtest::setAcl(tmp.path(), {{zvtest::kAclUser, other, 7}}, 7));
             return swapForLink(true);
         },
         "swapped", false,
         zavora::FormatString(
             zavora::res::LoadString(171).c_str(), destDir,
             zavora::FormatString(zavora::res::LoadString(165).c_str(), fromUtf8(real)))},
        {"the user swaps it for a link", 0755, [&] { return swapForLink(false); }, "swapped", false,
         zavora::FormatString(zavora::res::LoadString(171).c_str(), destDir,
                              zavora::res::LoadString(143))},
        {"another file renamed over the file", 0755,
         [&] {
             // Copied under another name first and then renamed, so setup.exe is replaced in one
             // step by a file with another inode and other content.
             fs::copy_file(theirs + "/setup.exe", dest + "other.exe");
             fs::rename(dest + "other.exe", dest + "setup.exe");
             return std::string("swapped");
         },
         "swapped", false, zavora::res::LoadString(172)},
        {"another folder with the same file in its place", 0755,
         [&] {
             fs::rename(folder, folder + ".old");
             fs::create_directory(folder);
             // The copy has the same bytes and so the same checksum, but it is a new file. The
             // refusal shows that the launch goes by the file's identity and not by its content.
             fs::copy_file(folder + ".old/setup.exe", dest + "setup.exe");
             return std::string("swapped");
         },
         "swapped", false, zavora::res::LoadString(172)},
    };
    const bool aclKept = zvtest::aclSupported(tmp.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case is recognised by the word "ACL" in its description, so another case that needs
        // ACLs must have that word in it as well.
        if (!aclKept && std::string(c.what).find("ACL") != std::string::npos) {
            continue;  // the file system keeps no ACLs
        }
        // Cleared before the chmod, because an entry left from the case before would still name
        // the other account and a mode alone does not remove it.
        zvtest::clearAcl(tmp.path());
        chmod(tmp.path().c_str(), 0755);
        // Where a case left a link in the folder's place, remove_all deletes the link and not what
        // it points to.
        for (const std::string& d : {folder, folder + ".old", theirs}) {
            fs::remove_all(d);
        }
        fs::create_directories(folder);
        fs::create_directories(theirs);
        tmp.write("theirs/setup.exe", "MZ theirs");
        // Both the folder and the file must belong to the other account, so that the link leads to
        // something the user does not own.
        ASSERT_EQ(chown(theirs.c_str(), other, other), 0);
        ASSERT_EQ(chown((theirs + "/setup.exe").c_str(), other, other), 0);
        fs::remove(tmp.file("launched"));
        fake.ui.boxes.clear();
        // Ends the dialog of the case before now. run() would otherwise destroy it only after
        // building the next one.
        dlg.reset();
        std::string swapped;
        ino_t verifiedInode = 0;
        // Called while the box is open, so the swap falls between the verification and the launch.
        fake.ui.onBox = [&](const zavora::ui::FakeUi::BoxRecord& b) {
            // The box that reports a refusal comes through here too, and it must not start a
            // second swap.
            if (b.caption != L"Download Complete") {
                return;
            }
            struct stat st {};
            ASSERT_EQ(stat((dest + "setup.exe").c_str(), &st), 0);
            // Noted before the swap, so it is the inode of the file that was verified and not of
            // the one that takes its place.
            verifiedInode = st.st_ino;
            // Opened up only now, so the parent's mode during the verification is the ordinary
            // 0755 in each case.
            chmod(tmp.path().c_str(), c.parentMode);
            swapped = c.swap();
        };
        const int result = launch({"setup.exe"});
        // The hook refers to variables of this pass through the loop, so it must be gone before
        // they are.
        fake.ui.onBox = nullptr;
        // Shows that the swap went as the case intends. If it had failed for another reason, a
        // correct launch would prove nothing.
        EXPECT_EQ(swapped, c.swapped);
        // Never their file.
        EXPECT_EQ(launched().find("theirs"), std::string::npos) << launched();
        if (c.verifiedLaunched) {
            EXPECT_EQ(result, zavora::ui::IDOK);
            // Path, content and inode all have to match: the resolved path, the two bytes "MZ",
            // and the inode noted before the swap. The folder's name is written out here and must
            // agree with the one in SetUp.
            EXPECT_EQ(launched(), real +
                                      "/Quorvia Verdalia 2023 Aggiornamento 23.19/setup.exe|MZ|" +
                                      std::to_string(verifiedInode) + "\n");
            EXPECT_EQ(fake.ui.boxes.size(), 1u);
            continue;
        }
        EXPECT_EQ(result, zavora::ui::IDCANCEL);
        EXPECT_EQ(launched(), "");
        // The first box is "Download Complete", the second gives the refusal with its reason.
        ASSERT_EQ(fake.ui.boxes.size(), 2u);
        EXPECT_EQ(fake.ui.boxes[1].caption, L"Errore");
        EXPECT_EQ(fake.ui.boxes[1].text,
                  zavora::FormatString(zavora::res::LoadString(170).c_str(),
                                       fromUtf8(dest + "setup.exe"), c.reason));
    }
    // The ACL goes first, so that the mode set next is the whole of the folder's permissions
    // again.
    zvtest::clearAcl(tmp.path());
    chmod(tmp.path().c_str(), 0700);
}

}  // namespace
