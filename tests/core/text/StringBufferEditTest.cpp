/*
 * Runs StringBuffer's in-place edits on short literal texts and compares both the text left behind
 * and the returned number with what is expected. Most cases are rows of one table: a row holds a
 * start text and a lambda, and one loop builds a fresh buffer, applies the lambda and checks the
 * outcome, so rows never affect each other. Results are read by size, not up to a terminator,
 * because several texts hold zero bytes that some edits keep and others treat as the end. Further
 * tests cover long text, a replacement taken from the buffer itself and the appending calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/text/StringBuffer.h"
#include "support/Hex.h"

namespace zavora {
namespace {

// Takes the length from getSize, so bytes behind an embedded zero are part of the comparison.
std::string textOf(const StringBuffer& sb) { return std::string(sb.getString(), sb.getSize()); }

// One editing case: the text before, the operation (returning its result as
// an integer: a count, or 1/0 for true/false, or 0 for none), the text after
// and the expected result.
struct EditRow {
    const char* name;
    // A std::string and not a char pointer, since some rows start from text with zero bytes
    // inside.
    std::string before;
    // Operations without a result return 0u from their lambda, so for those rows the result column
    // checks nothing and only the text counts.
    std::function<uint32_t(StringBuffer&)> op;
    std::string after;
    uint32_t result;
};

// Keeps zero bytes in a literal: z("a-b\0-c", 6) holds six bytes, where plain conversion from the
// literal would stop at "a-b". The length must count the inner zero but not the literal's own
// terminator.
std::string z(const char* s, size_t n) { return std::string(s, n); }

TEST(StringBufferEdit, EdgeCaseTable) {
    // Replacement scans run left to right and go on behind the match, so "aa" in "aaa" matches
    // once and gives "ba". Counts are replacements made or, for the removing and trimming calls,
    // bytes dropped. A null or empty search string changes nothing and gives 0. A null replacement
    // differs by call: replaceAll deletes the match, replaceFirst reports success but leaves the
    // text, and replaceBetween reports 0.
    const std::vector<EditRow> rows = {
        // replaceAll and replaceAllNoCase
        {"replaceAll non-overlapping", "aaa",
         [](StringBuffer& s) { return s.replaceAll("aa", "b"); }, "ba", 1},
        {"replaceAll empty replacement", "a-b-c",
         [](StringBuffer& s) { return s.replaceAll("-", ""); }, "abc", 2},
        {"replaceAll null replacement", "a-b-c",
         [](StringBuffer& s) { return s.replaceAll("-", nullptr); }, "abc", 2},
        {"replaceAll grows without looping", "aXa",
         [](StringBuffer& s) { return s.replaceAll("a", "aa"); }, "aaXaa", 2},
        {"replaceAll absent", "abc", [](StringBuffer& s) { return s.replaceAll("z", "y"); }, "abc",
         0},
        {"replaceAll empty search", "abc", [](StringBuffer& s) { return s.replaceAll("", "y"); },
         "abc", 0},
        {"replaceAll null search", "abc",
         [](StringBuffer& s) { return s.replaceAll(nullptr, "y"); }, "abc", 0},
        {"replaceAll stops at a zero", z("a-b\0-c", 6),
         [](StringBuffer& s) { return s.replaceAll("-", "+"); }, "a+b", 1},
        {"replaceAllNoCase", "say hello",
         [](StringBuffer& s) { return s.replaceAllNoCase("HELLO", "x"); }, "say x", 1},
        {"replaceAllNoCase high bytes fold", "\xC9t\xE9",
         [](StringBuffer& s) { return s.replaceAllNoCase("\xE9", "e"); }, "ete", 2},
        // replaceFirst and replaceLast
        {"replaceFirst", "abab", [](StringBuffer& s) { return s.replaceFirst("ab", "X", false); },
         "Xab", 1},
        {"replaceFirst ignoring case", "xABab",
         [](StringBuffer& s) { return s.replaceFirst("ab", "-", true); }, "x-ab", 1},
        {"replaceFirst case-sensitive", "xABab",
         [](StringBuffer& s) { return s.replaceFirst("ab", "-", false); }, "xAB-", 1},
        {"replaceFirst null replacement", "abc",
         [](StringBuffer& s) { return s.replaceFirst("b", nullptr, false); }, "abc", 1},
        {"replaceFirst absent", "abc",
         [](StringBuffer& s) { return s.replaceFirst("q", "r", false); }, "abc", 0},
        {"replaceFirst empty search", "abc",
         [](StringBuffer& s) { return s.replaceFirst("", "r", false); }, "abc", 0},
        {"replaceLast", "abab", [](StringBuffer& s) { return s.replaceLast("ab", "X"); }, "abX", 1},
        {"replaceLast non-overlapping scan", "aaa",
         [](StringBuffer& s) { return s.replaceLast("aa", "X"); }, "Xa", 1},
        {"replaceLast longer replacement", "k=v",
         [](StringBuffer& s) { return s.replaceLast("=", " := "); }, "k := v", 1},
        // replaceBetween
        {"replaceBetween", "a[b]c",
         [](StringBuffer& s) { return s.replaceBetween("[", "]", "x", false); }, "a[x]c", 1},
        {"replaceBetween removing markers", "a[b]c",
         [](StringBuffer& s) { return s.replaceBetween("[", "]", "x", true); }, "axc", 1},
        {"replaceBetween missing end", "a[bc",
         [](StringBuffer& s) { return s.replaceBetween("[", "]", "x", false); }, "a[bc", 0},
        {"replaceBetween end before start", "a]b[c",
         [](StringBuffer& s) { return s.replaceBetween("[", "]", "x", false); }, "a]b[c", 0},
        {"replaceBetween first span only", "[1][2]",
         [](StringBuffer& s) { return s.replaceBetween("[", "]", "", false); }, "[][2]", 1},
        {"replaceBetween null replacement", "a[b]c",
         [](StringBuffer& s) { return s.replaceBetween("[", "]", nullptr, false); }, "a[b]c", 0},
        {"replaceBetween empty text", "",
         [](StringBuffer& s) { return s.replaceBetween("", "", "x", false); }, "", 0},
        // replaceSubstrWithChar, toLF, replaceChar and friends
        {"toLF", "a\r\nb\rc", [](StringBuffer& s) { return s.toLF(); }, "a\nb\rc", 1},
        {"replaceSubstrWithChar one byte keeps zeros", z("a.b\0.", 5),
         [](StringBuffer& s) { return s.replaceSubstrWithChar(".", '/'); }, z("a/b\0/", 5), 2},
        {"replaceSubstrWithChar drops after zero", z("a::b\0::", 7),
         [](StringBuffer& s) { return s.replaceSubstrWithChar("::", '/'); }, "a/b", 1},
        {"replaceSubstrWithChar empty search", "abc",
         [](StringBuffer& s) { return s.replaceSubstrWithChar("", 'x'); }, "abc", 0},
        {"replaceChar", z("a\\b\0\\", 5), [](StringBuffer& s) { return s.replaceChar('\\', '/'); },
         z("a/b\0/", 5), 2},
        {"replaceAnyOfFive", "a b<c>d\"e'f",
         [](StringBuffer& s) {
             // The first argument lists exactly five characters, the blank included, and each
             // occurrence of one of them turns into the hyphen.
             s.replaceAnyOfFive(" <>\"'", '-');
             return 0u;
         },
         "a-b-c-d-e-f", 0},
        {"base64UrlToStd", "ab-_cd",
         [](StringBuffer& s) {
             // Only the two characters that differ between the alphabets change: '-' to '+' and
             // '_' to '/'. No '=' padding is added, so six bytes stay six.
             s.base64UrlToStd();
             return 0u;
         },
         "ab+/cd", 0},
        // removing and keeping bytes
        {"removeChar", z("a,b\0,c", 6), [](StringBuffer& s) { return s.removeChar(','); },
         z("ab\0c", 4), 2},
        {"removeCharFrom", "a,b,c,d",
         [](StringBuffer& s) {
             // The comma at index 1 lies before the start and stays; those at 3 and 5 go.
             s.removeCharFrom(',', 3);
             return 0u;
         },
         "a,bcd", 0},
        {"removeCharFrom past end", "a,b",
         [](StringBuffer& s) {
             // The start index equals the length here, so there is nothing to scan and the comma
             // at index 1 stays.
             s.removeCharFrom(',', 3);
             return 0u;
         },
         "a,b", 0},
        {"removeChunk past end does nothing", "abcdef",
         [](StringBuffer& s) {
             // 2 + 5 is 7, one more than the length, and the whole request is refused instead of
             // being cut down to the bytes that exist.
             s.removeChunk(2, 5);
             return 0u;
         },
         "abcdef", 0},
        {"removeChunk", "abcdef",
         [](StringBuffer& s) {
             // Takes out the bytes at index 2 to 4, "cde", and closes the gap with "f".
             s.removeChunk(2, 3);
             return 0u;
         },
         "abf", 0},
        {"removeChunk to the end", "abcdef",
         [](StringBuffer& s) {
             // 2 + 4 equals the length, the largest count that is still accepted at this index.
             s.removeChunk(2, 4);
             return 0u;
         },
         "ab", 0},
        {"removeChunk index at length", "abc",
         [](StringBuffer& s) {
             s.removeChunk(3, 0);
             return 0u;
         },
         "abc", 0},
        {"removeHighBitBytes",
         "a\x80"
         "b\xFF"
         "c",
         [](StringBuffer& s) {
             // 0x80 and 0xFF are the two ends of the range to be removed. The literals are split
             // because b and c would otherwise be read as further hex digits of the escapes.
             s.removeHighBitBytes();
             return 0u;
         },
         "abc", 0},
        {"keepDigitsAndSpaces", "+1 (555) 12-34",
         [](StringBuffer& s) {
             // Both blanks survive as they are; only the plus sign, the parentheses and the hyphen
             // disappear.
             s.keepDigitsAndSpaces();
             return 0u;
         },
         "1 555 1234", 0},
        {"keepXmlNameChars", "a<b>:c",
         [](StringBuffer& s) {
             s.keepXmlNameChars();
             return 0u;
         },
         "ab:c", 0},
        {"keepXmlNameChars keeps ! - . _ and high bytes", "x!-._\xE9 /=y",
         [](StringBuffer& s) {
             // The blank, the slash and the equals sign go, while 0xE9 stays, so the bytes of
             // non-ASCII names are not lost.
             s.keepXmlNameChars();
             return 0u;
         },
         "x!-._\xE9y", 0},
        {"chopAtFirstChar", "a;b;c",
         [](StringBuffer& s) { return s.chopAtFirstChar(';') ? 1u : 0u; }, "a", 1},
        {"chopAtFirstChar absent", "abc",
         [](StringBuffer& s) { return s.chopAtFirstChar(';') ? 1u : 0u; }, "abc", 0},
        {"chopAtLastChar", "a;b;c", [](StringBuffer& s) { return s.chopAtLastChar(';') ? 1u : 0u; },
         "a;b", 1},
        {"chopAtSubstring", "key: value",
         [](StringBuffer& s) { return s.chopAtSubstring(": ", false) ? 1u : 0u; }, "key", 1},
        {"chopAtSubstring keep", "key: value",
         [](StringBuffer& s) { return s.chopAtSubstring(": ", true) ? 1u : 0u; }, "key: ", 1},
        {"chopAtSubstring empty", "key",
         [](StringBuffer& s) { return s.chopAtSubstring("", false) ? 1u : 0u; }, "key", 0},
        // white space
        {"trim all blanks", "   ", [](StringBuffer& s) { return s.trim(); }, "", 3},
        {"trim trailing tab", "ab\t", [](StringBuffer& s) { return s.trim(); }, "ab", 1},
        {"trim both ends", "\r\n a b \t\n", [](StringBuffer& s) { return s.trim(); }, "a b", 6},
        {"trim nothing", "ab", [](StringBuffer& s) { return s.trim(); }, "ab", 0},
        {"trim leading drops after zero", z(" a\0b ", 5), [](StringBuffer& s) { return s.trim(); },
         "a", 4},
        {"trimTrailingCRLFs", "ab \r\n\n", [](StringBuffer& s) { return s.trimTrailingCRLFs(); },
         "ab ", 3},
        {"collapseWhitespace", "a\t\tb", [](StringBuffer& s) { return s.collapseWhitespace(); },
         "a b", 1},
        {"collapseWhitespace ends", "\t a  b \r\n",
         [](StringBuffer& s) { return s.collapseWhitespace(); }, " a b ", 4},
        // case
        {"toLowerCase", "AbC\xC9\xD7\xDF\xC0\xE9Z",
         [](StringBuffer& s) {
             // The fold works on single bytes, not on UTF-8: 0xC0, 0xC9, 0xD7 and 0xDF each gain
             // 0x20. That includes 0xD7, which is no letter in Latin-1, and 0xDF, which becomes
             // 0xFF.
             s.toLowerCase();
             return 0u;
         },
         "abc\xE9\xF7\xFF\xE0\xE9z", 0},
        {"toUpperCase", "aBc\xFF\xF7\xE0\xDFz",
         [](StringBuffer& s) {
             // The reverse of the fold above: 0xFF, 0xF7 and 0xE0 lose 0x20, and 0xDF, already in
             // the upper range, stays.
             s.toUpperCase();
             return 0u;
         },
         "ABC\xDF\xD7\xC0\xDFZ", 0},
        {"toUpperCase stops at zero", z("ab\0cd", 5),
         [](StringBuffer& s) {
             // The bytes behind the zero keep their case but are not cut off: the size is still 5
             // afterwards, unlike trim, which drops them when it removes leading blanks.
             s.toUpperCase();
             return 0u;
         },
         z("AB\0cd", 5), 0},
        // line endings
        {"toCRLF", "a\nb\rc\r\n", [](StringBuffer& s) { return s.toCRLF(); }, "a\r\nb\r\nc\r\n", 2},
        {"toCRLF none", "a\r\nb", [](StringBuffer& s) { return s.toCRLF(); }, "a\r\nb", 0},
        {"toCRLF keeps zeros", z("\n\0\r", 3), [](StringBuffer& s) { return s.toCRLF(); },
         z("\r\n\0\r\n", 5), 2},
        {"toCRLF CR at end then LF", "\r\r\n\n", [](StringBuffer& s) { return s.toCRLF(); },
         "\r\n\r\n\r\n", 2},
    };
    for (const EditRow& r : rows) {
        // Built byte by byte: appendCharN keeps zeros where appendN would
        // drop trailing ones.
        StringBuffer sb;
        for (char c : r.before) {
            ASSERT_TRUE(c == 0 ? sb.appendCharN(0, 1) : sb.appendChar(c));
        }
        // Catches a byte lost while building the text, which would otherwise look like a fault of
        // the edit.
        ASSERT_EQ(sb.getSize(), r.before.size()) << r.name;
        uint32_t result = r.op(sb);
        EXPECT_EQ(result, r.result) << r.name;
        // Compared as hex so that zero bytes and high bytes can be read in a failure message.
        EXPECT_EQ(zvtest::toHex(sb.getString(), sb.getSize()),
                  zvtest::toHex(r.after.data(), r.after.size()))
            << r.name;
        // Whatever the edit did to the length, the byte just past the size must be zero, or users
        // of getString as a C string would read on.
        EXPECT_EQ(sb.getString()[sb.getSize()], 0) << r.name;
    }
}

// The same replacements on long texts, where the work moves to heap blocks,
// checked against std::string.
TEST(StringBufferEdit, ReplaceAllOnLongTextMatchesStdString) {
    std::string text;
    // Every seventh piece is the markup, so the text has 286 of those and 1714 words, 9428 bytes
    // in all.
    for (int i = 0; i < 2000; ++i) {
        text += (i % 7 == 0) ? "<&>" : "word ";
    }
    struct Sub {
        const char* from;
        const char* to;
    };
    // Two pairs lengthen the text, one shortens it and one deletes. The first also has its search
    // string inside the replacement.
    const Sub subs[] = {{"&", "&amp;"}, {"<", "&lt;"}, {"word", "w"}, {" ", ""}};
    for (const Sub& s : subs) {
        StringBuffer sb(text.c_str());
        std::string ref = text;
        uint32_t count = 0;
        // Searching goes on behind the inserted text. From p itself, the '&' of "&amp;" would be
        // found again and the loop would never end. With an empty replacement p already stands on
        // the next unread byte.
        for (size_t p = ref.find(s.from); p != std::string::npos;
             p = ref.find(s.from, p + std::strlen(s.to))) {
            ref.replace(p, std::strlen(s.from), s.to);
            ++count;
        }
        EXPECT_EQ(sb.replaceAll(s.from, s.to), count);
        EXPECT_EQ(textOf(sb), ref);
    }
}

TEST(StringBufferEdit, ReplaceKeepsSecureFlagAndWorksOnOwnBytes) {
    StringBuffer sb("alpha beta");
    sb.setSecure(true);
    EXPECT_EQ(sb.replaceAll("a", "A"), 3u);
    // The secure flag belongs to the buffer and must outlast an edit of its contents.
    EXPECT_TRUE(sb.isSecure());
    EXPECT_EQ(textOf(sb), "AlphA betA");
    // A replacement that points into the text itself.
    ASSERT_TRUE(sb.replaceFirst("betA", sb.getString(), false));
    // The replacement is the buffer's full text before the edit, "AlphA betA", and it goes in
    // where "betA" stood, after "AlphA ". The source bytes must therefore still be intact when
    // they are copied, although they lie in the text being changed.
    EXPECT_EQ(textOf(sb), "AlphA AlphA betA");
}

TEST(StringBufferEdit, AppendNameQuotedValue) {
    struct Row {
        const char* name;
        const char* value;
        const char* expected;
    };
    const Row rows[] = {
        {"filename", "a.txt", "filename=\"a.txt\""},
        {"filename", nullptr, "filename=\"\""},
        {"title", "say \"hi\"", "title=\"say \\\"hi\\\"\""},
        {"q", "\"", "q=\"\\\"\""},
    };
    for (const Row& r : rows) {
        // The text already present shows that the call appends and adds no separator of its own.
        // In the rows, a null value still gives an empty pair of quotes, and a quote inside a
        // value gets a backslash so that it cannot end the value early.
        StringBuffer sb("x; ");
        ASSERT_TRUE(sb.appendNameQuotedValue(r.name, r.value));
        EXPECT_EQ(textOf(sb), std::string("x; ") + r.expected);
    }
}

TEST(StringBufferEdit, AppendErrorText) {
    StringBuffer sb("  ");
    ASSERT_TRUE(sb.appendErrorText(5));
    EXPECT_EQ(textOf(sb), "Access is denied.");  // and the whole text trimmed
    StringBuffer unknown;
    ASSERT_TRUE(unknown.appendErrorText(0x20000000u | 12345));
    EXPECT_EQ(textOf(unknown), "x");
}

}  // namespace
}  // namespace zavora
