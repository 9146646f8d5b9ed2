// XString questions and edits, run under the ANSI code pages 1252 and 932
// (set through the test setter), and loading text in a named charset.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/containers/zvHashMap.h"
#include "core/log/LogNull.h"
#include "core/os/CodePages.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

using namespace zavora;
using namespace zvtest;

namespace {

// Each test runs once per ANSI code page.
class XStringOpsTest : public ::testing::TestWithParam<uint32_t> {
protected:
    // The pages are set for the process, not for the fixture object, so they must be in place
    // before the test body builds a string. Page 932 is paired with 932, and 1252 with 850.
    void SetUp() override { os::setProcessCodePagesForTest(GetParam(), GetParam() == 932 ? 932 : 850); }
    // A fixed pair is put back, not the pages found before SetUp, so a test that runs later in the
    // same process starts from 1252 even after a 932 run.
    void TearDown() override { os::setProcessCodePagesForTest(1252, 850); }
    TempDir tmp;
};

// The generator turns the parameter into the suffix cp1252 or cp932, so a failure names its page.
// The suffix may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(AnsiPages, XStringOpsTest, ::testing::Values(1252u, 932u),
                         [](const auto& p) { return "cp" + std::to_string(p.param); });

// The strings are all UTF-8 here.
const char* const kEAcute = "\xc3\xa9";      // é
// Differs from kEAcute in the second byte alone, and that byte is outside ASCII, so folding A to Z
// cannot make the two equal.
const char* const kEAcuteCap = "\xc3\x89";   // É
const char* const kEuro = "\xe2\x82\xac";    // €
const char* const kHyo = "\xe8\xa1\xa8";     // 表, whose Shift-JIS form ends in 0x5C ('\')

// Gives a std::string, so that a literal can be joined with + to one of the constants above; two
// plain char pointers cannot be added.
std::string u8(const std::string& s) { return s; }

// An empty argument counts as both prefix and suffix, while an argument longer than the text is
// neither. A null argument is no match at all, so null and empty must stay distinct here.
TEST_P(XStringOpsTest, PrefixSuffixAndEquality) {
    struct {
        std::string text;
        const char* arg;
        bool noCase;
        bool begins;
        bool ends;
    } cases[] = {
        {kEAcuteCap + u8("te"), kEAcute, true, true, false},
        {"XY", "x", true, true, false},
        {"XY", "x", false, false, false},
        {"XY", "y", true, false, true},
        {"abc" + u8(kEAcuteCap), kEAcute, true, false, true},
        {"abc" + u8(kEAcuteCap), kEAcute, false, false, false},
        {"XY", "\xef\xbb\xbfX", false, true, false},  // a whole BOM is skipped
        {"\xefXY", "\xefX", false, true, false},       // EF alone is no BOM
        {"XY", "", true, true, true},
        {"X", "XYZ", true, false, false},
    };
    for (const auto& c : cases) {
        XString x(c.text.c_str());
        // The expected values cover both ends of the text. For "Éte" and "é" without case, the
        // start matches but the end does not, since the text ends in "e".
        EXPECT_EQ(x.beginsWithUtf8(c.arg, c.noCase), c.begins) << c.text << " / " << c.arg;
        EXPECT_EQ(x.endsWithUtf8(c.arg, c.noCase), c.ends) << c.text << " / " << c.arg;
    }
    XString x("abc");
    EXPECT_FALSE(x.beginsWithUtf8(nullptr, true));
    EXPECT_FALSE(x.endsWithUtf8(nullptr, false));

    // The two expected results part where the comparisons differ. "ABÇ" and "abç" are equal only
    // to the UTF-8 one, because the ASCII one folds no letters beyond A to Z. In the last row the
    // ASCII one also takes the BOM as text, while the UTF-8 one skips it.
    struct {
        std::string text;
        const char* arg;
        bool ascii;
        bool utf8;
    } eq[] = {
        {"ABC", "abc", true, true},
        {"AB" + u8("\xc3\x87"), "ab\xc3\xa7", false, true},  // ABÇ / abç
        {kEAcuteCap + u8("T") + kEAcuteCap, "\xc3\xa9t\xc3\xa9", false, true},
        {"abc", "abd", false, false},
        {"abc", "ab", false, false},
        {"ab", "abc", false, false},
        {"abc", "\xef\xbb\xbf" "ABC", false, true},
    };
    for (const auto& c : eq) {
        XString t(c.text.c_str());
        EXPECT_EQ(t.equalsNoCaseAscii(c.arg), c.ascii) << c.text << " / " << c.arg;
        EXPECT_EQ(t.equalsNoCaseUtf8(c.arg), c.utf8) << c.text << " / " << c.arg;
    }

    XString a("caf\xc3\xa9");
    EXPECT_TRUE(a.equalsUtf8("\xef\xbb\xbf" "caf\xc3\xa9"));
    EXPECT_FALSE(a.equalsUtf8("cafe"));
    XString empty;
    // For equality a null argument stands for the empty text, unlike the prefix and suffix
    // questions above, where null gives false.
    EXPECT_TRUE(empty.equalsUtf8(nullptr));
    EXPECT_TRUE(empty.isEmpty());
    // equalsX through each form of the other string.
    XString viaWide;
    ASSERT_TRUE(viaWide.setFromWide(u"caf\u00e9"));
    // Here a was entered as UTF-8 and viaWide as UTF-16, so the answer must depend on the text and
    // not on the form that holds it.
    EXPECT_TRUE(a.equalsX(viaWide));
    XString viaAnsi;
    ASSERT_TRUE(viaAnsi.setFromUtf8("caf\xc3\xa9"));
    EXPECT_TRUE(viaWide.equalsX(viaAnsi));
    XString other("cafe");
    EXPECT_FALSE(a.equalsX(other));
}

// The index is neither a byte offset nor a count of characters. In "a€c" the "c" stands at byte 4
// but at index 2, since the three bytes of the euro sign are one UTF-16 unit. The search heeds
// case, and a null needle gives -1 like a missing one.
TEST_P(XStringOpsTest, SearchCountsUtf16Units) {
    struct {
        std::string text;
        const char* s;
        int index;
    } cases[] = {
        {"abc", "c", 2},
        {"a" + u8(kEuro) + "c", "c", 2},
        {"\xf0\x9f\x98\x80" "c", "c", 2},  // a surrogate pair counts two
        {"abc", "\xef\xbb\xbf" "b", 1},
        {"abc", "x", -1},
        {"abc", "C", -1},
        {"abc", nullptr, -1},
    };
    for (const auto& c : cases) {
        XString x(c.text.c_str());
        EXPECT_EQ(x.indexOfUtf8(c.s), c.index) << c.text;
    }
    XString x(("caf" + u8(kEAcute) + "/x/y").c_str());
    EXPECT_TRUE(x.containsUtf8("\xc3\xa9/"));
    EXPECT_FALSE(x.containsUtf8(nullptr));
    // The result points at the last match and runs to the end of the text, so "café/x/y" gives
    // "/y". A missing character gives null, which a caller must check before reading.
    EXPECT_STREQ(x.findLastCharUtf8('/'), "/y");
    EXPECT_EQ(x.findLastCharUtf8('#'), nullptr);
    // Unlike indexOfUtf8, this search ignores case: "CAF" is found in "café/x/y".
    EXPECT_TRUE(x.containsNoCase("CAF"));
    XString seven("plain");
    EXPECT_TRUE(seven.is7bit());
    EXPECT_FALSE(x.is7bit());
}

TEST_P(XStringOpsTest, ReplaceAllKeepsOnlyTheUtf8Form) {
    XString x("aXa");
    // The two getters are called for their side effect: they build the wide and ANSI forms, so
    // that the checks below can show the edit dropping them. A form left valid would still hold
    // "aXa".
    x.getUtf16();
    x.getAnsi();
    // The replacement is longer than the match, so the text grows from three bytes to five. The
    // inserted "b"s are not searched again.
    EXPECT_EQ(x.replaceAllUtf8("a", "bb", false), 2u);
    EXPECT_TRUE(x.isUtf8Valid());
    EXPECT_FALSE(x.isWideValid());
    EXPECT_FALSE(x.isAnsiValid());
    EXPECT_STREQ(x.getUtf8(), "bbXbb");

    // É and é differ beyond ASCII: replaced through the wide form.
    XString y((u8(kEAcute) + kEAcuteCap).c_str());
    // Without case the pattern "É" matches both characters, so the count is 2. The wide form used
    // for the search must not stay valid afterwards, as it may hold the text from before the edit.
    EXPECT_EQ(y.replaceAllUtf8(kEAcuteCap, "e", true), 2u);
    EXPECT_STREQ(y.getUtf8(), "ee");
    EXPECT_FALSE(y.isWideValid());

    XString z("AbAb");
    EXPECT_EQ(z.replaceAllUtf8("ab", "-", true), 2u);
    EXPECT_STREQ(z.getUtf8(), "--");
    // No match is reported as a count of 0.
    EXPECT_EQ(z.replaceAllUtf8("q", "-", true), 0u);

    XString f("one two one");
    // These edits build on one another: "one two one" becomes "1 two one", then "1 two 3". The
    // second replaceLastUtf8 returns false because no "one" is left by then.
    EXPECT_TRUE(f.replaceFirstUtf8("ONE", "1", true));
    EXPECT_STREQ(f.getUtf8(), "1 two one");
    EXPECT_TRUE(f.replaceLastUtf8("one", "3"));
    EXPECT_STREQ(f.getUtf8(), "1 two 3");
    EXPECT_FALSE(f.replaceLastUtf8("one", "3"));
    // With true the cut falls behind the match, so " two" stays and only " 3" is dropped. A
    // pattern that is not found returns false.
    EXPECT_TRUE(f.chopAtStrUtf8(" two", true));
    EXPECT_STREQ(f.getUtf8(), "1 two");
    EXPECT_FALSE(f.chopAtStrUtf8("x", false));
}

TEST_P(XStringOpsTest, CharacterEditsNeverSplitCharacters) {
    // A text held in the ANSI form: under 932 the backslash is also the
    // second byte of 表, which must survive.
    XString x;
    const bool is932 = GetParam() == 932;
    if (is932) {
        // In Shift-JIS this text is 95 5C 5C 61 5C: the first 5C belongs to the character, the
        // other two are real backslashes. Page 932 has no é, hence the separate text for 1252.
        ASSERT_TRUE(x.setFromUtf8((u8(kHyo) + "\\a\\").c_str()));
    } else {
        ASSERT_TRUE(x.setFromUtf8("x\\a\\\xc3\xa9"));
    }
    const std::string before = x.getUtf8();
    XString ansi;
    // Entering the bytes through setFromAnsi makes the ANSI form the current one, so the edit has
    // to walk the bytes of the page and tell lead bytes from single ones.
    ASSERT_TRUE(ansi.setFromAnsi(x.getAnsi()));
    ASSERT_TRUE(ansi.isAnsiValid());
    EXPECT_TRUE(ansi.replaceChar('\\', '/'));
    std::string want = before;
    // A plain byte loop is enough on UTF-8, where the bytes of a character beyond ASCII are all
    // 0x80 or higher and none can equal a backslash.
    for (size_t i = 0; i < want.size(); ++i) {
        if (want[i] == '\\') {
            want[i] = '/';
        }
    }
    if (is932) {
        // The 0x5C inside 表 is no backslash.
        want = u8(kHyo) + "/a/";
    }
    EXPECT_STREQ(ansi.getUtf8(), want.c_str());

    XString r;
    ASSERT_TRUE(r.setFromAnsi(x.getAnsi()));
    EXPECT_TRUE(r.removeChar('\\'));
    EXPECT_STREQ(r.getUtf8(), is932 ? (u8(kHyo) + "a").c_str() : "xa\xc3\xa9");

    XString c;
    ASSERT_TRUE(c.setFromAnsi(x.getAnsi()));
    // The cut is made at the first match and takes the matched character along: "x\a\é" becomes
    // "x\", with the backslash before the "a" kept.
    EXPECT_TRUE(c.chopAtChar('a'));
    EXPECT_STREQ(c.getUtf8(), is932 ? (u8(kHyo) + "\\").c_str() : "x\\");

    // The same edits on a text held as UTF-8 go through UTF-16 units.
    XString w((u8(kEAcute) + "-b-").c_str());
    EXPECT_TRUE(w.replaceChar('-', '+'));
    EXPECT_STREQ(w.getUtf8(), (u8(kEAcute) + "+b+").c_str());
    EXPECT_TRUE(w.removeChar('+'));
    EXPECT_STREQ(w.getUtf8(), (u8(kEAcute) + "b").c_str());
    EXPECT_TRUE(w.chopAtChar('b'));
    EXPECT_STREQ(w.getUtf8(), kEAcute);
    // The text holds no "x", so a replacement character of zero changes nothing, and the call
    // still reports success.
    EXPECT_TRUE(w.replaceChar('x', 0));
    EXPECT_STREQ(w.getUtf8(), kEAcute);
}

TEST_P(XStringOpsTest, CaseMappingPathDependsOnThePage) {
    // Text the page can hold, set as ANSI bytes.
    const bool is932 = GetParam() == 932;
    XString x;
    // Each page gets a last character it can hold: é for 1252 and 表 for 932. Otherwise the trip
    // through ANSI bytes would lose it before the case mapping starts.
    ASSERT_TRUE(x.setFromUtf8(is932 ? ("caf" + u8(kHyo)).c_str() : ("caf" + u8(kEAcute)).c_str()));
    const std::string ansiBytes = x.getAnsi();
    ASSERT_TRUE(x.setFromAnsi(ansiBytes.c_str()));
    ASSERT_TRUE(x.isAnsiValid());
    // The validity flags are read before getUtf8 is called, because they are what shows which form
    // the mapping worked in. A getter builds further forms and would blur that.
    EXPECT_TRUE(x.toUpperCase());
    if (GetParam() == 1252) {
        // Mapped in the ANSI form itself.
        EXPECT_TRUE(x.isAnsiValid());
        EXPECT_FALSE(x.isWideValid());
    } else {
        // Under 932 through UTF-16.
        EXPECT_TRUE(x.isWideValid());
        EXPECT_FALSE(x.isAnsiValid());
    }
    EXPECT_STREQ(x.getUtf8(), is932 ? ("CAF" + u8(kHyo)).c_str() : ("CAF" + u8(kEAcuteCap)).c_str());
    // Page 1252 has no Greek letters, so under it this result is possible only if the mapping does
    // not pass through the ANSI form.
    XString g("\xce\xa3\xce\x91");  // ΣΑ
    EXPECT_TRUE(g.toLowerCase());
    EXPECT_STREQ(g.getUtf8(), "\xcf\x83\xce\xb1");
}

TEST_P(XStringOpsTest, TrimPrependExtractAndTemplates) {
    XString sp("  ");
    // The return value is the number of characters removed, and a text of blanks alone ends up
    // empty.
    EXPECT_EQ(sp.trim(), 2u);
    EXPECT_TRUE(sp.isEmpty());
    XString a;
    // The text is a space, a tab, "ab", a carriage return and a line feed, so two characters go at
    // each end and trim returns 4. The ANSI form is edited in place and stays valid.
    ASSERT_TRUE(a.setFromAnsi(" \tab\r\n"));
    EXPECT_EQ(a.trim(), 4u);
    EXPECT_TRUE(a.isAnsiValid());
    EXPECT_STREQ(a.getUtf8(), "ab");

    XString odd("abc");
    // Three characters are odd, so "abc" gains a leading zero. An even length changes nothing and
    // is still a success.
    EXPECT_TRUE(odd.prependZeroIfOdd());
    EXPECT_STREQ(odd.getUtf8(), "0abc");
    XString even("ab");
    EXPECT_TRUE(even.prependZeroIfOdd());
    EXPECT_STREQ(even.getUtf8(), "ab");

    // The markers are looked for in order: m1, then m2 behind it, then end. In "k=1;v=2;" the
    // search for "=" starts after "v", so the result is "2" and not "1". An empty m2 is passed
    // over, and a null end takes the rest of the text, while an end marker that is given but
    // missing is a failure.
    struct {
        const char* text;
        const char* m1;
        const char* m2;
        const char* end;
        bool ok;
        const char* out;
    } cases[] = {
        {"x<a>yy</a>", "<a>", "", "</a>", true, "yy"},
        {"x<a>yy", "<a>", "", "</a>", false, ""},
        {"k=1;v=2;", "v", "=", ";", true, "2"},
        {"k=1;v=2", "v", "=", nullptr, true, "2"},
        {"abc", "q", nullptr, nullptr, false, ""},
    };
    for (const auto& c : cases) {
        XString t(c.text);
        // The old content shows that out is overwritten on failure too: it comes back empty, not
        // with "stale" in it.
        XString out("stale");
        EXPECT_EQ(t.extractBetween(c.m1, c.m2, c.end, out), c.ok) << c.text;
        EXPECT_STREQ(out.getUtf8(), c.out) << c.text;
    }

    _zvHashMap vars;
    XString tpl("{\"v\": \"{$name}\"}");
    // The map is empty, so the variable has no value. Its whole marker is replaced by nothing, the
    // braces and quotes around it stay, and the call still succeeds.
    EXPECT_TRUE(tpl.applyTemplateVars(vars, 22));
    EXPECT_STREQ(tpl.getUtf8(), "{\"v\": \"\"}");
}

TEST_P(XStringOpsTest, BytesInANamedCharset) {
    struct {
        const char* charset;
        const char* hex;
        std::string utf8;
    } cases[] = {
        {"utf-8", "fffe4100", "A"},  // the UTF-16LE mark wins
        {"utf-8", "efbbbf41c3a9", "A" + u8(kEAcute)},
        {"utf-8", "41004200", "AB"},
        {"windows-1252", "636166e9", "caf" + u8(kEAcute)},
        {"shift_jis", "955c", kHyo},
        {"utf-16be", "00410042", "AB"},
    };
    for (const auto& c : cases) {
        Bytes b = fromHex(c.hex);
        DataBuffer db;
        ASSERT_TRUE(db.append(b.data(), static_cast<uint32_t>(b.size())));
        XString x("old");
        // A byte order mark outranks the charset argument: FF FE 41 00 is read as UTF-16LE
        // although utf-8 was named. The mark itself does not become part of the text.
        EXPECT_TRUE(x.setFromCharsetBytes(c.charset, db, nullptr)) << c.charset;
        EXPECT_STREQ(x.getUtf8(), c.utf8.c_str()) << c.charset << " " << c.hex;
        // Whatever charset the bytes came in, the result is held as UTF-8, and the ANSI form of
        // "old" is no longer valid.
        EXPECT_TRUE(x.isUtf8Valid());
        EXPECT_FALSE(x.isAnsiValid());
    }
}

// The suffix "-verify" on the charset name turns the check on. C3 opens a two-byte sequence that
// 28 cannot finish, so the load fails with it, while plain utf-8 takes the same two bytes over
// unchanged. The logged charset is the name without the suffix.
TEST_P(XStringOpsTest, LoadFileVerifiesWhenAsked) {
    struct {
        const char* charset;
        const char* fileHex;
        bool ok;
        std::string utf8;
        const char* log;
    } cases[] = {
        {"utf-8-verify", "c328", false, "", "error: Is not valid utf-8."},
        {"utf-8", "c328", true, "\xc3(", ""},
        {"utf-8-verify", "efbbbf63c3a9", true, "c" + u8(kEAcute), ""},
        {"windows-1252-verify", "636166e9", true, "caf" + u8(kEAcute), ""},
        {"shift_jis-verify", "955c", true, kHyo, ""},
        {"shift_jis-verify", "418541", false, "",
         "error: Bytes are not valid for the charset.\ndata: charset = shift_jis"},
    };
    int i = 0;
    for (const auto& c : cases) {
        Bytes b = fromHex(c.fileHex);
        // The counter gives each case a file of its own in the temporary directory.
        std::string path =
            tmp.write("f" + std::to_string(i++) + ".txt", std::string(b.begin(), b.end()));
        XString x("old");
        RecordingLog log;
        EXPECT_EQ(x.loadFile(path.c_str(), c.charset, &log), c.ok) << c.charset << log.text();
        // A refused load leaves the string empty, not with "old" in it.
        EXPECT_STREQ(x.getUtf8(), c.utf8.c_str()) << c.charset;
        if (*c.log != 0) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << c.charset << log.text();
        }
        XString quiet("old");
        // The log is optional: a null log must not change the result.
        EXPECT_EQ(quiet.loadFile(path.c_str(), c.charset, nullptr), c.ok);
    }
    XString missing("old");
    // A file that cannot be read also clears the string, so a caller cannot mistake the former
    // text for the content of the file.
    EXPECT_FALSE(missing.loadFile(tmp.file("none").c_str(), "utf-8", nullptr));
    EXPECT_TRUE(missing.isEmpty());
}

// Python tells which bytes Shift-JIS leaves undefined; the verifying load must
// agree on each lead byte followed by an ASCII letter. Python's page also
// gives the single bytes 80, A0 and FD-FF characters of their own, which the
// library's table leaves undefined: they are left out.
TEST_P(XStringOpsTest, ShiftJisVerifyAgreesWithPython) {
    bool ok = false;
    // For each byte from 80 to FF the script prints the pair in hex and 1 or 0. A byte that is a
    // character by itself, such as B1, is valid because the 41 behind it is then simply "A".
    std::string out = runPython(
        "for b in range(0x80, 0x100):\n"
        "    d = bytes([b, 0x41])\n"
        "    try:\n"
        "        d.decode('cp932'); print(d.hex(), 1)\n"
        "    except UnicodeDecodeError:\n"
        "        print(d.hex(), 0)\n",
        &ok);
    ASSERT_TRUE(ok);
    std::istringstream lines(out);
    std::string hex;
    int valid = 0;
    int n = 0;
    while (lines >> hex >> valid) {
        Bytes b = fromHex(hex);
        if (b[0] == 0x80 || b[0] == 0xA0 || b[0] >= 0xFD) {
            continue;
        }
        std::string path = tmp.write("sj.txt", std::string(b.begin(), b.end()));
        XString x;
        EXPECT_EQ(x.loadFile(path.c_str(), "shift_jis-verify", nullptr), valid == 1) << hex;
        ++n;
    }
    // 128 first bytes less the five skipped ones (80, A0, FD, FE, FF) leave 123. Without this
    // count, short or empty output from the script would pass unnoticed.
    EXPECT_EQ(n, 123);
}

}  // namespace
