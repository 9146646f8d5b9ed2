/*
 * Writes manifests of many shapes into a temporary folder, has a DownloadDlg parse them and checks
 * the resulting entries, byte counters, abort flag and error boxes. Expected encodings and
 * checksums come from iconv and Python, so the parser is measured against independent tools. The
 * fixture builds the folder, fake user interface, App and dialog anew for each test, and its parse
 * helper writes the bytes, resets the flags and boxes and runs the parser. Within one test the
 * entry list is replaced by a new parse, while the byte counters add up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/src/App.h"
#include "app/src/DownloadDlg.h"
#include "app/ui/FakeUi.h"
#include "app/ui/WideText.h"
#include "support/Hex.h"
#include "support/TempDir.h"

namespace {

using zavora::DownloadDlg;
using zavora::FileEntry;
using zvtest::TempDir;

// Text in another encoding, made by iconv (the reference encoder).
std::string iconvFromUtf8(const std::string& utf8, const char* to) {
    TempDir tmp;
    std::string in = tmp.write("in.txt", utf8);
    bool ok = false;
    std::string out = zvtest::runCommand(std::string("iconv -f UTF-8 -t ") + to + " " + in, &ok);
    // EXPECT and not ASSERT, because gtest's fatal assertions can't be used in a function that
    // returns a value.
    EXPECT_TRUE(ok) << to;
    return out;
}

std::string ansi(const std::string& utf8) { return iconvFromUtf8(utf8, "CP1252"); }
// With the byte order named, iconv writes no byte-order mark, so FF FE is put in front by hand:
// "F" becomes FF FE 46 00.
std::string utf16WithBom(const std::string& utf8) {
    return "\xFF\xFE" + iconvFromUtf8(utf8, "UTF-16LE");
}

// The checksum as Python computes it: the bytes, where a zero byte counts as
// its offset, summed modulo 2^32.
uint32_t pythonChecksum(const std::string& path) {
    bool ok = false;
    // The path is pasted into a single-quoted Python literal, so it must hold no quote or
    // backslash. m.start() is the offset of a zero byte: the bytes 61 00 00 give 97 + 1 + 2 = 100.
    std::string out = zvtest::runPython(
        "import re\n"
        "d = open('" +
            path +
            "', 'rb').read()\n"
            "print((sum(d) + sum(m.start() for m in re.finditer(b'\\x00', d))) % 2**32)\n",
        &ok);
    EXPECT_TRUE(ok);
    return static_cast<uint32_t>(std::stoul(out));
}

std::wstring wide(const std::string& utf8) { return zavora::ui::fromUtf8(utf8); }

// The order of the members matters, as they are built in that order: dest and manifestPath are
// made from tmp, and dlg from dest.
class Manifest : public ::testing::Test {
protected:
    TempDir tmp;
    zavora::ui::FakeUiScope fake;
    zavora::App app;
    std::wstring dest = wide(tmp.path() + "/");
    DownloadDlg dlg{dest, L"https://files.example/vxo/it/upd/2319/",
                    L"Quorvia Verdalia 2023 Aggiornamento 23.19", 0xFFFFFF};
    std::string manifestPath = tmp.file("manifest.dat");

    void SetUp() override {
        app.MakeCurrent();
        // The log lies in the download folder itself, which is why the bad-line test expects an
        // entry named "downloader.log" to be refused.
        app.m_logPath = wide(tmp.file("downloader.log"));
    }

    // Flags and boxes are cleared so that a result belongs to this call alone and one test can
    // parse many manifests. The byte counters are left as they are, and the tests of those
    // counters rely on it.
    void parse(const std::string& bytes) {
        tmp.write("manifest.dat", bytes);
        dlg.m_aborted = false;
        dlg.m_finished = false;
        fake.ui.boxes.clear();
        dlg.ParseManifest(wide(manifestPath));
    }

    // The dialog aborted with the box "Error reading <manifest path>".
    void expectErrorReading() {
        EXPECT_TRUE(dlg.m_aborted);
        EXPECT_FALSE(dlg.m_finished);
        // Fatal, because boxes[0] doesn't exist in an empty list. It leaves only this helper; the
        // calling test goes on.
        ASSERT_EQ(fake.ui.boxes.size(), 1u);
        EXPECT_EQ(fake.ui.boxes[0].text, L"Error reading " + wide(manifestPath));
        EXPECT_EQ(fake.ui.boxes[0].caption, L"Errore");
        EXPECT_EQ(fake.ui.boxes[0].icon, zavora::ui::BoxIcon::Error);
    }
};

TEST_F(Manifest, EntriesGetAddressLocalPathSizeAndChecksum) {
    parse("Files=2\r\nsetup.exe=1048576,123456789\r\nreadme.txt=2048,99000\r\n");
    EXPECT_FALSE(dlg.m_aborted);
    EXPECT_TRUE(fake.ui.boxes.empty());
    ASSERT_EQ(dlg.m_files.size(), 2u);
    const FileEntry& a = dlg.m_files[0];
    EXPECT_EQ(a.name, L"setup.exe");
    EXPECT_EQ(a.url, L"https://files.example/vxo/it/upd/2319/setup.exe");
    EXPECT_EQ(a.localPath, dest + L"setup.exe");
    EXPECT_EQ(a.size, 1048576u);
    EXPECT_EQ(a.checksum, 123456789u);
    EXPECT_FALSE(a.done);
    EXPECT_EQ(a.attempts, 0);
    EXPECT_EQ(dlg.m_files[1].name, L"readme.txt");
    EXPECT_EQ(dlg.m_files[1].size, 2048u);
    EXPECT_EQ(dlg.m_files[1].checksum, 99000u);
    EXPECT_EQ(dlg.m_totalBytes, 1048576u + 2048u);
    EXPECT_EQ(dlg.m_doneBytes, 0u);
}

TEST_F(Manifest, Utf16AndAnsiGiveTheSameListWithAnyLineEnds) {
    // Mixes LF, CRLF and lone CR line ends, a lower-case "files" and blanks around numbers, all of
    // which must be accepted. 4294967396 is 2^32 + 100 and is kept as 100; 4294967297 is kept as
    // 1.
    const std::string text =
        "files=4\nCaff\xC3\xA8 Setup.exe=100,5\r\nd\xC3\xA9j\xC3\xA0 vu \xE2\x82\xAC.txt=7,8\r"
        "a b=4294967396,4294967297\r\n"
        "last.bin= 12 ,\t34\n";
    const std::wstring names[] = {L"Caff\u00E8 Setup.exe", L"d\u00E9j\u00E0 vu \u20AC.txt", L"a b",
                                  L"last.bin"};
    const uint32_t sizes[] = {100, 7, 100, 12};
    const uint32_t sums[] = {5, 8, 1, 34};
    std::vector<std::vector<FileEntry>> lists;
    for (const std::string& bytes : {ansi(text), utf16WithBom(text)}) {
        parse(bytes);
        EXPECT_FALSE(dlg.m_aborted);
        ASSERT_EQ(dlg.m_files.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(dlg.m_files[i].name, names[i]);
            EXPECT_EQ(dlg.m_files[i].size, sizes[i]);
            EXPECT_EQ(dlg.m_files[i].checksum, sums[i]);
        }
        lists.push_back(dlg.m_files);
    }
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lists[0][i].url, lists[1][i].url);
        EXPECT_EQ(lists[0][i].localPath, lists[1][i].localPath);
    }
}

TEST_F(Manifest, NumbersAreReadAsTheRuntimeReadsThemAndKeptIn32Bits) {
    struct Case {
        std::string line;
        uint32_t size;
        uint32_t checksum;
    };
    // A number ends at the first character that doesn't fit, so 12abc is 12, and no digits at all
    // give 0. Its low 32 bits are kept: -1 becomes 4294967295, and so does a saturated value,
    // whose low bits are all ones. In "5=6,7,8" the first "=" ends the name and the first comma
    // ends the size, which leaves 5 and 7.
    const Case cases[] = {
        {"a.exe=100,", 100, 0},
        {"a.exe=4294967396,7", 100, 7},
        {"a.exe=12abc,34xyz", 12, 34},
        {"a.exe=+5,-1", 5, 4294967295u},
        {"a.exe=-1,5", 4294967295u, 5},
        {"a.exe=99999999999999999999,1", 4294967295u, 1},  // saturates, as the runtime does
        {std::string("a.exe=5,7\0junk", 14), 5, 7},        // a NUL ends the line
        {"a.exe=5=6,7,8", 5, 7},
        {"Files=2=3,4", 2, 4},  // a file may be named "Files"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        parse("Files=1\n" + c.line + "\n");
        ASSERT_FALSE(dlg.m_aborted);
        ASSERT_EQ(dlg.m_files.size(), 1u);
        EXPECT_EQ(dlg.m_files[0].size, c.size);
        EXPECT_EQ(dlg.m_files[0].checksum, c.checksum);
    }
}

// The a.exe line after each bad first line is a good entry, so an empty m_files shows that parsing
// stopped at the count. Zero and negative counts are refused like missing ones.
TEST_F(Manifest, AFirstLineThatIsNoCountAbortsInsteadOfRefetching) {
    const char* firsts[] = {"Files=0",
                            "Files=abc",
                            "[files]",
                            "Files=-3",
                            "Files",
                            "<!DOCTYPE html>",
                            "\xEF\xBB\xBF"
                            "Files 1",
                            "",
                            "F"};
    for (const char* first : firsts) {
        SCOPED_TRACE(first);
        parse(std::string(first) + "\na.exe=1,1\n");
        expectErrorReading();
        EXPECT_TRUE(dlg.m_files.empty());
    }
    parse("");
    expectErrorReading();
    parse(utf16WithBom("<html><body>Not found</body></html>\n"));
    expectErrorReading();
}

TEST_F(Manifest, BadEntryLinesAbortAndKeepTheEntriesBefore) {
    // A lone CR and a NUL both end a line, so "a\rb" and the first NUL case leave just "a",
    // without "=", and "a.exe=5" lacks its comma. The NUL cases pass their length, as std::string
    // would otherwise stop at the NUL. Byte 0x81 is neither valid UTF-8 nor assigned in
    // Windows-1252.
    const std::string lines[] = {
        "a.exe=0,5",
        "a.exe=100",
        "noequals",
        "=100,5",
        ".=1,1",
        "..=1,1",
        "../x=1,1",
        "a/b=1,1",
        "a\\b=1,1",
        "..\\evil.exe=1,1",
        "/etc/x=1,1",
        "a\tb=1,1",
        "a\rb",
        "a\x7f"
        "b=1,1",
        std::string("a\0b=1,1", 7),
        std::string("a.exe=5\0,7", 10),
        "\x81x.exe=1,1",
        // The program's own log, in any case.
        "downloader.log=1,1",
        "Downloader.LOG=1,1",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        parse("Files=3\nfirst.bin=10,20\n" + line + "\nthird.bin=1,1\n");
        expectErrorReading();
        ASSERT_EQ(dlg.m_files.size(), 1u);
        EXPECT_EQ(dlg.m_files[0].name, L"first.bin");
    }
}

// UTF-8 after its byte-order mark, UTF-8 without one when the bytes are
// valid UTF-8 with a multi-byte sequence, else Windows-1252 (by iconv).
// The names the program gives its transfers while they run are no entry's
// name; names that only look alike are.
TEST_F(Manifest, TemporaryNamesAreNoEntrysName) {
    for (const char* line :
         {".part-0=1,1", ".part-manifest.dat=1,1", ".part-3.exe.tmp=1,1", ".part-=1,1"}) {
        SCOPED_TRACE(line);
        parse(std::string("Files=2\nfirst.bin=10,20\n") + line + "\n");
        expectErrorReading();
        ASSERT_EQ(dlg.m_files.size(), 1u);
    }
    // Here the prefix lacks its hyphen, stands in mid-name or differs in case. This comparison
    // heeds case, while the one with the log's name doesn't.
    parse("Files=3\n.part=1,1\nsetup.part-1=1,1\n.Part-1=1,1\n");
    ASSERT_FALSE(dlg.m_aborted);
    ASSERT_EQ(dlg.m_files.size(), 3u);
    EXPECT_EQ(dlg.m_files[2].name, L".Part-1");
}

TEST_F(Manifest, Utf8IsReadWithOrWithoutAMarkElseWindows1252) {
    const std::string text = "Files=2\r\nCaff\xC3\xA8 Setup.exe=100,5\r\n\xE2\x82\xAC.txt=7,8\r\n";
    struct Case {
        std::string bytes;
        const wchar_t* first;
        const wchar_t* second;
    };
    // In the ansi form the byte E8 is followed by a space, which UTF-8 doesn't allow, so the
    // fallback applies. In the last case the stray E8 comes after both entries and still changes
    // them: C3 A8, one letter in UTF-8, is read as two characters.
    for (const Case& c : {
             Case{"\xEF\xBB\xBF" + text, L"Caff\u00E8 Setup.exe", L"\u20AC.txt"},
             Case{text, L"Caff\u00E8 Setup.exe", L"\u20AC.txt"},
             Case{ansi(text), L"Caff\u00E8 Setup.exe", L"\u20AC.txt"},
             // One byte that is no UTF-8 sends the whole file to Windows-1252.
             Case{text + "\xE8", L"Caff\u00C3\u00A8 Setup.exe", L"\u00E2\u201A\u00AC.txt"},
         }) {
        SCOPED_TRACE(c.bytes);
        parse(c.bytes);
        EXPECT_FALSE(dlg.m_aborted);
        ASSERT_EQ(dlg.m_files.size(), 2u);
        EXPECT_EQ(dlg.m_files[0].name, c.first);
        EXPECT_EQ(dlg.m_files[1].name, c.second);
    }
}

TEST_F(Manifest, AtMostOneMebibyteAndTenThousandEntries) {
    std::string entries;
    for (int i = 0; i < 10001; ++i) {
        entries += "f" + std::to_string(i) + "=1,1\n";
    }
    const size_t tenThousand = entries.rfind("f10000=");
    parse("Files=10000\n" + entries.substr(0, tenThousand));
    EXPECT_FALSE(dlg.m_aborted);
    EXPECT_EQ(dlg.m_files.size(), 10000u);
    // One entry above the limit is refused at the count line, so the list stays empty though the
    // lines themselves are valid.
    parse("Files=10001\n" + entries);
    expectErrorReading();
    EXPECT_TRUE(dlg.m_files.empty());

    // Exactly 1 MiB is read; one byte more is refused before any line.
    std::string full = "Files=1\na.exe=1,1\n";
    full.resize(1048576, '\n');
    parse(full);
    EXPECT_FALSE(dlg.m_aborted);
    EXPECT_EQ(dlg.m_files.size(), 1u);
    parse(full + "\n");
    expectErrorReading();
    EXPECT_TRUE(dlg.m_files.empty());
}

TEST_F(Manifest, AShortManifestKeepsWhatItReadButChecksNothing) {
    // The size is 3 and the bytes sum to 97 + 98 + 99 = 294, so a.bin is complete on disk. It
    // still isn't marked done: local files are checked and counters raised only after the whole
    // announced list was read.
    tmp.write("a.bin", "abc");
    dlg.m_totalBytes = 5;
    parse("Files=3\na.bin=3,294\nb.bin=1,1\n");
    expectErrorReading();
    ASSERT_EQ(dlg.m_files.size(), 2u);
    EXPECT_FALSE(dlg.m_files[0].done);
    EXPECT_EQ(dlg.m_totalBytes, 5u);
    EXPECT_EQ(dlg.m_doneBytes, 0u);
    // What comes after the announced entries is not read.
    parse("Files=1\na.bin=3,294\n../../evil=1,1\ngarbage");
    EXPECT_FALSE(dlg.m_aborted);
    EXPECT_EQ(dlg.m_files.size(), 1u);
}

TEST_F(Manifest, LinesHoldAtMost299Characters) {
    // Exactly 299 characters and its line end: one line.
    std::string entry = "=1,2";
    std::string name299(299 - entry.size(), 'n');
    parse("Files=2\n" + name299 + entry + "\r\nb.bin=3,4\n");
    ASSERT_FALSE(dlg.m_aborted);
    ASSERT_EQ(dlg.m_files.size(), 2u);
    EXPECT_EQ(dlg.m_files[0].name.size(), 295u);
    EXPECT_EQ(dlg.m_files[1].name, L"b.bin");

    // 300 characters: the last one is read as the next line.
    parse("Files=2\n" + name299 + "=1,23\nb.bin=3,4\n");
    expectErrorReading();
    ASSERT_EQ(dlg.m_files.size(), 1u);
    EXPECT_EQ(dlg.m_files[0].checksum, 2u);

    // A name of 320 characters: the first 299 hold no "=".
    parse("Files=1\n" + std::string(320, 'x') + "=1,1\n");
    expectErrorReading();
    EXPECT_TRUE(dlg.m_files.empty());

    // The limit counts UTF-16 units in a wide manifest.
    std::string wideName(290, 'w');
    // The line has 290 + 1 + 4 = 295 units but 590 bytes, so a limit counted in bytes would cut
    // it.
    parse(utf16WithBom("Files=1\n" + wideName + "\xC3\xA8" + "=1,2\n"));
    ASSERT_FALSE(dlg.m_aborted);
    EXPECT_EQ(dlg.m_files[0].name, wide(wideName + "\xC3\xA8"));
}

TEST_F(Manifest, CompleteLocalFilesAreMarkedDone) {
    // The zero bytes at offsets 2 and 3 count as 2 and 3: 97 + 98 + 2 + 3 + 99 + 20000 * 122 =
    // 2440299.
    std::string good = tmp.write("good.bin", std::string("ab\0\0c", 5) + std::string(20000, 'z'));
    // Has the size of good.bin, so only the checksum tells them apart. For empty.bin the listed
    // checksum 0 fits and only the size is wrong.
    tmp.write("wrongsum.bin", std::string(20005, 'q'));
    tmp.write("empty.bin", "");
    uint32_t sum = pythonChecksum(good);
    std::string list = "Files=4\ngood.bin=20005," + std::to_string(sum) + "\nwrongsum.bin=20005," +
                       std::to_string(sum) + "\nempty.bin=5,0\nmissing.bin=9,9\n";
    parse(list);
    ASSERT_FALSE(dlg.m_aborted);
    ASSERT_EQ(dlg.m_files.size(), 4u);
    EXPECT_TRUE(dlg.m_files[0].done);
    EXPECT_FALSE(dlg.m_files[1].done);
    EXPECT_FALSE(dlg.m_files[2].done);
    EXPECT_FALSE(dlg.m_files[3].done);
    EXPECT_EQ(dlg.m_doneBytes, 20005u);
    EXPECT_EQ(dlg.m_totalBytes, 20005u * 2 + 5 + 9);
    // A second read adds again: the counters only grow.
    parse(list);
    EXPECT_EQ(dlg.m_doneBytes, 2 * 20005u);
    EXPECT_EQ(dlg.m_totalBytes, 2 * (20005u * 2 + 5 + 9));
}

TEST_F(Manifest, AMissingManifestAbortsWithErrorOpening) {
    fake.ui.boxes.clear();
    std::wstring missing = dest + L"nothing/manifest.dat";
    dlg.ParseManifest(missing);
    EXPECT_TRUE(dlg.m_aborted);
    ASSERT_EQ(fake.ui.boxes.size(), 1u);
    EXPECT_EQ(fake.ui.boxes[0].text, L"Error opening " + missing);
    EXPECT_TRUE(dlg.m_files.empty());
}

// Bit flips and truncations of valid manifests in both encodings: no crash,
// no hang, no leak, and never an entry whose name leaves the folder.
TEST_F(Manifest, MutatedManifestsAreHandledSafely) {
    const std::string text =
        "Files=3\r\nsetup.exe=1048576,123456789\r\nCaff\xC3\xA8.txt=2048,99000\nz=1,2\n";
    std::vector<std::string> bases = {ansi(text), utf16WithBom(text)};
    // A failing ASSERT ends only this call of the lambda, and the loops go on. Entries are checked
    // after an abort too, since those read before the bad line are kept.
    auto check = [&]() {
        for (const FileEntry& e : dlg.m_files) {
            ASSERT_FALSE(e.name.empty());
            ASSERT_NE(e.name, L".");
            ASSERT_NE(e.name, L"..");
            for (wchar_t c : e.name) {
                ASSERT_TRUE(c != L'/' && c != L'\\' && c >= 0x20 && !(c >= 0x7F && c <= 0x9F));
            }
            ASSERT_NE(e.size, 0u);
        }
        // Flipping the lowest bit of "3" gives "2", which succeeds with two entries; flipping the
        // third bit gives "7", more than there are lines, which aborts.
        if (!dlg.m_aborted) {
            // A flipped count may announce fewer entries, never none.
            ASSERT_GE(dlg.m_files.size(), 1u);
            ASSERT_LE(dlg.m_files.size(), 3u);
        }
    };
    app.m_logPath.clear();
    // The fixed seed makes each run use the same mutations, so a failure can be repeated. It must
    // not be 0, since the shifts and xors below would then yield only 0.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (const std::string& base : bases) {
        for (size_t cut = 0; cut <= base.size(); ++cut) {
            parse(base.substr(0, cut));
            check();
        }
        // Every bit of the count line and the first entries; random bytes beyond.
        for (size_t bit = 0; bit < std::min<size_t>(base.size(), 48) * 8; ++bit) {
            std::string m = base;
            m[bit / 8] = static_cast<char>(m[bit / 8] ^ (1 << (bit % 8)));
            parse(m);
            check();
        }
        for (int round = 0; round < 150; ++round) {
            std::string m = base;
            for (int k = 0; k < 4; ++k) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                // The remainder picks the position and the top eight bits the new byte. Positions
                // may repeat, so a round changes at most four bytes.
                m[x % m.size()] = static_cast<char>(x >> 56);
            }
            parse(m);
            check();
        }
    }
}

}  // namespace
