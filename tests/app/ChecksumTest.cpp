/*
 * Checks how the download dialog sizes and sums a file: the bytes are added up in 32 bits, and a
 * zero byte adds its offset instead. The work goes in chunks of 16,384 bytes, with one message
 * pump after each while the dialog has a window. Some tests call the method directly, with no
 * window; others call it from a step of the fake modal loop and use the pump hook to change the
 * file or abort midway. Failure shows as 0 for both size and checksum.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "app/src/App.h"
#include "app/src/DownloadDlg.h"
#include "app/ui/FakeUi.h"
#include "app/ui/WideText.h"
#include "support/Hex.h"
#include "support/TempDir.h"

namespace {

using zavora::DownloadDlg;
using zvtest::TempDir;

std::wstring wide(const std::string& utf8) { return zavora::ui::fromUtf8(utf8); }

// A download dialog that counts the ticks reaching its handler.
class CountingDlg : public DownloadDlg {
public:
    using DownloadDlg::DownloadDlg;
    void OnTimer(unsigned /*id*/) override { ++ticks; }
    unsigned ticks = 0;
};

// The order of the members matters: dlg takes its folder from tmp, and the fake backend and the
// app are built before the dialog and outlive it.
class Checksum : public ::testing::Test {
protected:
    TempDir tmp;
    zavora::ui::FakeUiScope fake;
    zavora::App app;
    CountingDlg dlg{wide(tmp.path() + "/"), L"https://files.example/", L"T", 0};

    void SetUp() override { app.MakeCurrent(); }

    uint32_t sizeOf(const std::string& path, uint32_t& checksum) {
        // An odd starting value, so that a checksum of 0 must have been written by the call.
        checksum = 12345;
        return dlg.GetFileSizeAndChecksum(wide(path), checksum);
    }

    // Runs `body` from inside the dialog's modal loop (so the dialog has a
    // window and its 200 ms timer runs), then ends the dialog.
    void insideDialog(const std::function<void()>& body) {
        fake.ui.step = [&](zavora::ui::FakeWindow& w) {
            if (&w.owner == &dlg) {
                body();
                dlg.EndDialog(zavora::ui::IDOK);
            }
        };
        dlg.DoModal();
        // The step function refers to body and must not outlive this call.
        fake.ui.step = nullptr;
    }
};

TEST_F(Checksum, KnownSums) {
    struct Case {
        std::string bytes;
        uint32_t checksum;
    };
    // "abc" is 97 + 98 + 99 = 294. In 01 00 02 00 the zeros sit at offsets 1 and 3, so the sum is
    // 1 + 1 + 2 + 3 = 7. The last case puts a zero first in the second chunk, where it must count
    // 16,384, its offset in the file and not in the chunk. Strings holding zeros are given a
    // length, since a plain literal would end at the first one.
    const Case cases[] = {
        {"abc", 294},
        {std::string("\x01\x00\x02\x00", 4), 7},
        // Zero bytes count their offsets: 0 + 1 + ... + 16,384, across chunks.
        {std::string(16385, '\0'), 16384u * 16385u / 2},
        {std::string(1, '\0'), 0},
        {std::string(16384, '\xFF') + std::string("\x00\x01", 2), 16384u * 255u + 16384u + 1u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        std::string path = tmp.write("f.bin", c.bytes);
        uint32_t checksum = 0;
        EXPECT_EQ(sizeOf(path, checksum), c.bytes.size());
        EXPECT_EQ(checksum, c.checksum);
    }
}

TEST_F(Checksum, A100MegabyteFileSumsAsPythonSumsIt) {
    std::string path = tmp.file("big.bin");
    bool ok = false;
    // Python writes the file and sums it: bytes, zero bytes as their offsets.
    std::string out = zvtest::runPython(
        "import random, re\n"
        "d = random.Random(2319).randbytes(100 * 1024 * 1024 + 17)\n"
        "open('" +
            path +
            "', 'wb').write(d)\n"
            "print((sum(d) + sum(m.start() for m in re.finditer(b'\\x00', d))) % 2**32)\n",
        &ok);
    ASSERT_TRUE(ok);
    uint32_t expected = static_cast<uint32_t>(std::stoul(out));
    uint32_t checksum = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sizeOf(path, checksum), 100u * 1024 * 1024 + 17);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    // The true sum is far above 32 bits, so this also checks that the total wraps modulo 2^32.
    EXPECT_EQ(checksum, expected);
    // The time is only recorded; no limit is set on it.
    RecordProperty("checksum_100MB_ms", static_cast<int>(ms));
}

TEST_F(Checksum, MissingEmptyAndAbortedGiveZero) {
    uint32_t checksum = 0;
    EXPECT_EQ(sizeOf(tmp.file("missing.bin"), checksum), 0u);
    EXPECT_EQ(checksum, 0u);
    EXPECT_EQ(sizeOf(tmp.write("empty.bin", ""), checksum), 0u);
    EXPECT_EQ(checksum, 0u);
    std::string path = tmp.write("abc.bin", "abc");
    dlg.m_aborted = true;
    EXPECT_EQ(sizeOf(path, checksum), 0u);
    EXPECT_EQ(checksum, 0u);
    // A folder reads as nothing.
    EXPECT_EQ(sizeOf(tmp.path(), checksum), 0u);
}

TEST_F(Checksum, OnePumpPerChunkAndNoTickReachesTheDialog) {
    std::string path = tmp.write("five.bin", std::string(5 * 16384 + 1, 'x'));
    uint32_t size = 0;
    uint32_t checksum = 0;
    // Without a window nothing is pumped.
    EXPECT_EQ(sizeOf(path, checksum), 5u * 16384 + 1);
    EXPECT_EQ(fake.ui.pumps, 0u);

    insideDialog([&] { size = dlg.GetFileSizeAndChecksum(wide(path), checksum); });
    EXPECT_EQ(size, 5u * 16384 + 1);
    // No byte is zero, so the sum is simply 81,921 * 120 = 9,830,520.
    EXPECT_EQ(checksum, (5u * 16384 + 1) * 'x');
    // Five full chunks and one of a single byte make six pumps.
    EXPECT_EQ(fake.ui.pumps, 6u);
    // The dialog's timer fell due during every pump and was dropped.
    EXPECT_EQ(fake.ui.droppedTicks, 6u);
    EXPECT_EQ(dlg.ticks, 0u);
}

TEST_F(Checksum, AShortReadOrAnAbortDuringTheSumGivesZero) {
    std::string path = tmp.write("shrinks.bin", std::string(4 * 16384, 'y'));
    uint32_t size = 1;
    uint32_t checksum = 1;
    // The file is cut to 20,000 bytes after the first chunk.
    fake.ui.onPump = [&] { std::filesystem::resize_file(path, 20000); };
    insideDialog([&] { size = dlg.GetFileSizeAndChecksum(wide(path), checksum); });
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(checksum, 0u);
    // The second chunk finds only 20,000 - 16,384 = 3,616 bytes, and the call gives up before
    // pumping again.
    EXPECT_EQ(fake.ui.pumps, 1u);

    std::filesystem::resize_file(path, 4 * 16384);
    // The counter runs on between calls, so it is cleared to count this one alone.
    fake.ui.pumps = 0;
    fake.ui.onPump = [&] { dlg.m_aborted = true; };
    insideDialog([&] { size = dlg.GetFileSizeAndChecksum(wide(path), checksum); });
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(checksum, 0u);
    EXPECT_EQ(fake.ui.pumps, 1u);

    // An abort during the last chunk's pump still gives 0.
    dlg.m_aborted = false;
    fake.ui.pumps = 0;
    // Three bytes fit in one chunk, so the hook sets the flag when everything has been read. The
    // flag therefore has to be looked at after the last pump too, not just before each read.
    std::string one = tmp.write("one.bin", "abc");
    insideDialog([&] { size = dlg.GetFileSizeAndChecksum(wide(one), checksum); });
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(checksum, 0u);
}

}  // namespace
