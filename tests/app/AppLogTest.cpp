#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "app/res/Resources.h"
#include "app/src/App.h"
#include "app/ui/Dialog.h"
#include "app/ui/FakeUi.h"
#include "core/os/SysTime.h"
#include "support/Hex.h"
#include "support/TempDir.h"

namespace {

using zavora::App;
using zvtest::TempDir;

// The log as iconv decodes it from UTF-16LE (the reference for the encoding).
std::string decodedLog(const std::string& path) {
    bool ok = false;
    std::string text = zvtest::runCommand("iconv -f UTF-16LE -t UTF-8 '" + path + "'", &ok);
    EXPECT_TRUE(ok);
    return text;
}

// Splits at CR LF; the text must end with one.
std::vector<std::string> crlfLines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        out.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "text after the last CR LF";
    return out;
}

// True when the line begins with "HH:MM:SS "; the stamp and the rest go out.
bool splitStamp(const std::string& line, std::string& stamp, std::string& text) {
    if (line.size() < 9 || line[2] != ':' || line[5] != ':' || line[8] != ' ') {
        return false;
    }
    for (size_t i : {0, 1, 3, 4, 6, 7}) {
        if (line[i] < '0' || line[i] > '9') {
            return false;
        }
    }
    stamp = line.substr(0, 8);
    text = line.substr(9);
    return true;
}

// The stamp of this moment, from the clock the log reads (time() is a coarser
// clock that can still show the second before).
std::string stampNow() {
    std::tm tm{};
    EXPECT_TRUE(zavora::os::unixToLocalTm(zavora::os::currentUnixSeconds(nullptr), tm));
    char buf[16];
    std::strftime(buf, sizeof(buf), "%H:%M:%S", &tm);
    return buf;
}

class AppLog : public ::testing::Test {
protected:
    TempDir tmp;
    zavora::ui::FakeUiScope fake;
    App app;
    std::string logPath = tmp.file("downloader.log");

    void SetUp() override {
        app.MakeCurrent();
        app.m_logPath = std::wstring(logPath.begin(), logPath.end());
    }
};

TEST_F(AppLog, LinesAreStampedUtf16WithCrLfAndNoByteOrderMark) {
    std::string before = stampNow();
    app.Log(L"Dest=%s, url=%s", L"/home/u/Downloads/Quorvia Verdalia 2023/",
            L"https://h.example/vxo/it/upd/2319/");
    app.Log(L"%s", L"caff\u00E8 \U0001F600");
    app.Log(L"Retrying...");
    std::string after = stampNow();

    std::string raw = TempDir::read(logPath);
    ASSERT_GE(raw.size(), 2u);
    EXPECT_NE(raw.substr(0, 2), std::string("\xFF\xFE"));
    EXPECT_EQ(raw.size() % 2, 0u);

    std::vector<std::string> lines = crlfLines(decodedLog(logPath));
    ASSERT_EQ(lines.size(), 3u);
    const char* texts[] = {
        "Dest=/home/u/Downloads/Quorvia Verdalia 2023/, url=https://h.example/vxo/it/upd/2319/",
        "caff\xC3\xA8 \xF0\x9F\x98\x80", "Retrying..."};
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string stamp;
        std::string text;
        ASSERT_TRUE(splitStamp(lines[i], stamp, text)) << lines[i];
        // The clock may pass midnight between the two readings.
        bool inRange = before <= after ? (before <= stamp && stamp <= after)
                                       : (stamp >= before || stamp <= after);
        EXPECT_TRUE(inRange) << stamp << " not in " << before << ".." << after;
        EXPECT_EQ(text, texts[i]);
    }
}

TEST_F(AppLog, PercentSignsOfArgumentsStayAndMultiLineTextsGetOneStamp) {
    app.Log(L"%s", L"50%off.exe");
    app.Log(L"%s %s", L"GET /a%20b failed: 100%", L"%d%s%n");
    app.Log(L"Downloading: %s (%d%%)", L"50%off.exe", 7);
    app.Log(L"%s", L"first line\r\nsecond line\nthird");
    std::vector<std::string> lines = crlfLines(decodedLog(logPath));
    // The multi-line text keeps its own CR LF: it reads as two lines here,
    // the second without a stamp.
    const char* expected[] = {"50%off.exe", "GET /a%20b failed: 100% %d%s%n",
                              "Downloading: 50%off.exe (7%)", "first line", "second line\nthird"};
    ASSERT_EQ(lines.size(), 5u);
    std::string stamp;
    std::string text;
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(splitStamp(lines[i], stamp, text)) << lines[i];
        EXPECT_EQ(text, expected[i]);
    }
    EXPECT_EQ(lines[4], expected[4]);
    EXPECT_FALSE(splitStamp(lines[4], stamp, text));
}

TEST_F(AppLog, NothingIsWrittenWithoutAPathAFolderOrAFormat) {
    app.Log(L"");
    app.Log(nullptr);
    EXPECT_FALSE(std::filesystem::exists(logPath));

    app.m_logPath.clear();
    app.Log(L"%s", L"lost");
    EXPECT_FALSE(std::filesystem::exists(logPath));

    // The destination folder disappears while the dialog runs.
    std::string gone = tmp.file("gone");
    std::filesystem::create_directories(gone);
    std::string path = gone + "/downloader.log";
    app.m_logPath = std::wstring(path.begin(), path.end());
    app.Log(L"kept");
    std::filesystem::remove_all(gone);
    app.Log(L"lost");
    EXPECT_FALSE(std::filesystem::exists(gone));
}

TEST_F(AppLog, LongMessagesAreCutTo65535Units) {
    app.Log(L"%s", std::wstring(70000, L'x'));
    // 65,534 units and a pair that would pass the limit: the pair goes.
    app.Log(L"%s", std::wstring(65534, L'y') + L"\U0001F600z");
    std::vector<std::string> lines = crlfLines(decodedLog(logPath));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(9), std::string(65535, 'x'));
    EXPECT_EQ(lines[1].substr(9), std::string(65534, 'y'));
}

TEST_F(AppLog, ErrorBoxShowsAndLogsTheText) {
    app.ErrorBox(L"Error opening %s", L"/d/100%.dat");
    ASSERT_EQ(fake.ui.boxes.size(), 1u);
    const auto& box = fake.ui.boxes[0];
    EXPECT_EQ(box.text, L"Error opening /d/100%.dat");
    EXPECT_EQ(box.caption, L"Errore");
    EXPECT_EQ(box.buttons, zavora::ui::BoxButtons::Ok);
    EXPECT_EQ(box.icon, zavora::ui::BoxIcon::Error);
    EXPECT_FALSE(box.owned);
    std::vector<std::string> lines = crlfLines(decodedLog(logPath));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(9), "Error opening /d/100%.dat");

    // Owned by the main window when one is set.
    zavora::ui::Dialog main(*zavora::res::DialogTemplate(zavora::res::kIddAbout));
    app.m_pMainWnd = &main;
    app.ErrorBox(L"%s", L"second");
    ASSERT_EQ(fake.ui.boxes.size(), 2u);
    EXPECT_TRUE(fake.ui.boxes[1].owned);

    app.ErrorBox(L"");
    app.ErrorBox(nullptr);
    EXPECT_EQ(fake.ui.boxes.size(), 2u);
    EXPECT_EQ(crlfLines(decodedLog(logPath)).size(), 2u);
}

TEST_F(AppLog, FatalErrorShowsLogsAndExitsWithOne) {
    // The child reports the box it showed on its standard error.
    fake.ui.onBox = [](const zavora::ui::FakeUi::BoxRecord& box) {
        std::fprintf(stderr, "box[%ls|%ls|%d]\n", box.text.c_str(), box.caption.c_str(),
                     static_cast<int>(box.icon));
    };
    EXPECT_EXIT(
        {
            app.FatalError(L"%s", L"Unknown Product");
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "box\\[Unknown Product\\|Errore\\|1\\]");
    std::vector<std::string> lines = crlfLines(decodedLog(logPath));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(9), "Unknown Product");

    // An empty format does nothing and returns.
    app.FatalError(L"");
    EXPECT_TRUE(fake.ui.boxes.empty());
}

}  // namespace
