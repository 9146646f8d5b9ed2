// Extraction and splitting operations of StringBuffer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/containers/ExtPtrArray.h"
#include "core/text/StringBuffer.h"

using zavora::ExtPtrArray;
using zavora::StringBuffer;

namespace {

// Copies by pointer and size rather than as a C string, so a zero byte inside a token would still
// show up in the comparison. A null element becomes the text "(null)", which makes the row fail
// readably instead of crashing.
std::vector<std::string> tokens(const ExtPtrArray& a) {
    std::vector<std::string> v;
    for (int32_t i = 0; i < a.getSize(); ++i) {
        auto* sb = static_cast<StringBuffer*>(a.elementAt(i));
        v.emplace_back(sb != nullptr ? std::string(sb->getString(), sb->getSize()) : "(null)");
    }
    return v;
}

// Picks the method under test and with it the delimiter: OnChar cuts at a comma and OnAny at a
// space or semicolon, both fixed in the loop below and not in the table.
enum class Split { OnChar, OnAny, Lines, ToLines };

// One row of the split table. Empty tokens count and order matters, so "a,,b" needs three expected
// entries.
struct SplitCase {
    const char* text;
    Split how;
    bool quotes;
    bool escapes;
    std::vector<std::string> expected;
};

}  // namespace

TEST(StringBufferSplit, TableOfCases) {
    using V = std::vector<std::string>;
    // A delimiter that splits leaves a token on both sides, even an empty one: "," gives two
    // tokens, while the empty text gives none. For lines, CR LF is one break but LF CR is two,
    // hence the empty middle line in that row.
    const SplitCase cases[] = {
        {"a,,b", Split::OnChar, false, false, V{"a", "", "b"}},
        {"a,", Split::OnChar, false, false, V{"a", ""}},
        {",", Split::OnChar, false, false, V{"", ""}},
        {"", Split::OnChar, false, false, V{}},
        {"abc", Split::OnChar, false, false, V{"abc"}},
        // Quoted delimiters stay inside the token, quotes kept.
        {"a,\"b,c\",d", Split::OnChar, true, false, V{"a", "\"b,c\"", "d"}},
        {"a,\"b,c\",d", Split::OnChar, false, false, V{"a", "\"b", "c\"", "d"}},
        // An unclosed quote runs to the end.
        {"a,\"b,c", Split::OnChar, true, false, V{"a", "\"b,c"}},
        // Escapes keep the delimiter and the backslash.
        {"a\\,b", Split::OnChar, false, true, V{"a\\,b"}},
        {"a\\,b", Split::OnChar, false, false, V{"a\\", "b"}},
        {"a\\\\,b", Split::OnChar, false, true, V{"a\\\\", "b"}},
        // An escaped quote does not open a quoted run.
        {"x\\\",y", Split::OnChar, true, true, V{"x\\\"", "y"}},
        {"\"a\\\",b\",c", Split::OnChar, true, true, V{"\"a\\\",b\"", "c"}},
        {"a b;c", Split::OnAny, false, false, V{"a", "b", "c"}},
        {"a; b", Split::OnAny, false, false, V{"a", "", "b"}},
        {"a\r\nb\rc\n", Split::Lines, false, false, V{"a", "b", "c", ""}},
        {"a\r\n\r\nb", Split::Lines, false, false, V{"a", "", "b"}},
        {"a\n\rb", Split::Lines, false, false, V{"a", "", "b"}},
        {"\"a\r\nb\"\nc", Split::Lines, true, false, V{"\"a\r\nb\"", "c"}},
        {"a\\\nb\nc", Split::Lines, false, true, V{"a\\\nb", "c"}},
        {"a\r\r\nb", Split::ToLines, false, false, V{"a", "", "b"}},
        {"a\r\nb\r\n", Split::ToLines, false, false, V{"a", "b", ""}},
        {"\"a\nb\"", Split::ToLines, false, false, V{"\"a", "b\""}},
    };
    for (const SplitCase& c : cases) {
        StringBuffer src(c.text);
        ExtPtrArray out;
        // The loop never frees the tokens, so the array has to own them. A new array per row also
        // matters because the splitters append to what is already there.
        out.m_deleteItems = true;
        bool ok = false;
        switch (c.how) {
            case Split::OnChar:
                ok = src.splitOnChar(out, ',', c.quotes, c.escapes);
                break;
            case Split::OnAny:
                ok = src.splitOnAnyChar(out, " ;", c.quotes, c.escapes);
                break;
            case Split::Lines:
                ok = src.splitLines(out, c.quotes, c.escapes);
                break;
            case Split::ToLines:
                // This method takes no flags, so the quotes and escapes columns have no effect
                // here; the last row shows that a quoted line break still splits.
                ok = src.splitToLines(out);
                break;
        }
        EXPECT_TRUE(ok) << c.text;
        EXPECT_EQ(tokens(out), c.expected) << "text: " << c.text;
        // Splitting must leave the source text as it was.
        EXPECT_STREQ(src.getString(), c.text);
    }
}

TEST(StringBufferSplit, LongTokensAndShrinking) {
    // Tokens longer than the collecting area come out whole; splitOnChar
    // leaves no large slack in them.
    std::string big(1000, 'x');
    // The token lengths are 1000, 300 and 1, so long tokens and a short one pass through the same
    // call.
    std::string text = big + "," + std::string(300, 'y') + ",z";
    StringBuffer src(text.c_str());
    ExtPtrArray out;
    out.m_deleteItems = true;
    ASSERT_TRUE(src.splitOnChar(out, ',', false, false));
    // Stops the test on a wrong count, because the elements are dereferenced right after.
    ASSERT_EQ(out.getSize(), 3);
    auto* first = static_cast<StringBuffer*>(out.elementAt(0));
    EXPECT_EQ(std::string(first->getString()), big);
    // At most 256 spare bytes may remain: the 1000-byte token may own a block of up to 1256 bytes.
    EXPECT_LE(first->getHeapCapacity(), first->getSize() + 256);
    EXPECT_EQ(std::string(static_cast<StringBuffer*>(out.elementAt(1))->getString()),
              std::string(300, 'y'));
    // Tokens are appended after what the array already held.
    ASSERT_TRUE(StringBuffer("p,q").splitOnChar(out, ',', false, false));
    // Three tokens from the first call plus "p" and "q" make five.
    EXPECT_EQ(out.getSize(), 5);
}

// Names match whole and by case, and blanks around the name are ignored both in the text and in
// the argument. Blanks at the end of a value are kept, as in "x y ".
TEST(StringBufferExtract, GetSemicolonParamMatchesWholeNames) {
    struct {
        const char* text;
        const char* name;
        bool found;
        // Expected content of the output after the call; a name that is not found must leave it
        // empty.
        const char* value;
    } cases[] = {
        {"p=1;q=2", "q", true, "2"},
        {"p=1;q=2", "p", true, "1"},
        // A longer name ending in the same letters is another entry.
        {"ap=1;p=2", "p", true, "2"},
        {"ap=1", "p", false, ""},
        {"a=1; p=2", "p", true, "2"},
        {"a=1;\tp=x y ;b=3", " p ", true, "x y "},
        {"  p=", "p", true, ""},
        {"P=1", "p", false, ""},
        {"p1=2", "p", false, ""},
        {"x=1", "", false, ""},
    };
    for (const auto& c : cases) {
        StringBuffer src(c.text);
        // Starts with old text, so a call that appended to the output or left it untouched would
        // fail the row.
        StringBuffer out("old");
        EXPECT_EQ(src.getSemicolonParam(c.name, out), c.found) << c.text << " / " << c.name;
        EXPECT_STREQ(out.getString(), c.value) << c.text << " / " << c.name;
    }
}

TEST(StringBufferExtract, CaptureGetBetweenPopSplitAt) {
    StringBuffer src("key: value\r\nnext");
    StringBuffer out("<");
    // A value that no call here should produce, so the check proves that the offset was written.
    uint32_t offset = 99;
    // The search starts at index 5 and meets CR LF at index 10. The offset is the distance from
    // the start, 10 - 5 = 5, and the captured text is appended after "<".
    EXPECT_TRUE(src.captureToSubstring("\r\n", 5, offset, out));
    EXPECT_EQ(offset, 5u);
    EXPECT_STREQ(out.getString(), "<value");
    // An empty marker matches at the start itself: success, distance 0 and nothing appended.
    EXPECT_TRUE(src.captureToSubstring("", 3, offset, out));
    EXPECT_EQ(offset, 0u);
    EXPECT_STREQ(out.getString(), "<value");
    EXPECT_FALSE(src.captureToSubstring("zz", 0, offset, out));
    EXPECT_EQ(offset, 0u);
    // Set to a nonzero value again, so the next check shows that a failed call resets it.
    offset = 7;
    // The start is the text's length, 16, so the "k" at index 0 is not found.
    EXPECT_FALSE(src.captureToSubstring("k", src.getSize(), offset, out));
    EXPECT_EQ(offset, 0u);
    EXPECT_FALSE(src.captureToSubstring(nullptr, 0, offset, out));

    StringBuffer between;
    // The first closing mark after the opening one ends the match, giving "b" and not "b]c".
    EXPECT_TRUE(StringBuffer("a[b]c]").getBetween("[", "]", between));
    EXPECT_STREQ(between.getString(), "b");
    // An empty match succeeds and appends nothing, so the "b" of the previous call remains.
    EXPECT_TRUE(StringBuffer("[]").getBetween("[", "]", between));
    EXPECT_STREQ(between.getString(), "b");
    // A closing mark that stands before the opening one does not count.
    EXPECT_FALSE(StringBuffer("]a[").getBetween("[", "]", between));
    EXPECT_FALSE(StringBuffer("a").getBetween("", "]", between));

    StringBuffer path("a.b.c");
    StringBuffer ext;
    // The dot itself ends up in neither part.
    EXPECT_TRUE(path.popAfterLastChar('.', ext));
    EXPECT_STREQ(ext.getString(), "c");
    EXPECT_STREQ(path.getString(), "a.b");
    EXPECT_FALSE(path.popAfterLastChar('/', ext));
    EXPECT_STREQ(path.getString(), "a.b");

    StringBuffer before("x");
    StringBuffer after;
    // Only the first colon splits, so the second stays in the right part. The left part is
    // appended to the "x" already there.
    EXPECT_TRUE(StringBuffer("user:pass:word").splitAtChar(':', before, after));
    EXPECT_STREQ(before.getString(), "xuser");
    EXPECT_STREQ(after.getString(), "pass:word");
    EXPECT_FALSE(StringBuffer("abc").splitAtChar(':', before, after));
}

TEST(StringBufferExtract, LinesWordsAndNameValues) {
    StringBuffer line("old text");
    EXPECT_EQ(line.setFromLine("abc\r\ndef", false, false), 3u);
    EXPECT_STREQ(line.getString(), "abc");
    // The result counts the raw characters before the line break, 2 + 12 + 1 = 15, although the
    // stored text is trimmed to 12.
    EXPECT_EQ(line.setFromLine("  Content-Type \nx", true, true), 15u);
    EXPECT_STREQ(line.getString(), "content-type");
    EXPECT_EQ(line.setFromLine(nullptr, true, true), 0u);
    EXPECT_STREQ(line.getString(), "");

    StringBuffer word("w:");
    // Returns the count of characters added, 7, not the new length of 9.
    EXPECT_EQ(word.appendUntilWhitespace("ssh-rsa AAAA"), 7u);
    EXPECT_STREQ(word.getString(), "w:ssh-rsa");
    EXPECT_EQ(word.appendUntilWhitespace("\tx"), 0u);

    struct {
        const char* text;
        bool unquote;
        const char* name;
        const char* value;
    } cases[] = {
        {"name = \"value\"", true, "name", "value"},
        {"name = \"value\"", false, "name", "\"value\""},
        {"novalue", true, "novalue", ""},
        {"x=a\"", true, "x", "a"},
        {"  k =  \"a b\"  ", true, "k", "a b"},
        {"a=b=c", false, "a", "b=c"},
        {" \t\r\n", true, "", ""},
        {"=v", false, "", "v"},
    };
    for (const auto& c : cases) {
        StringBuffer name("stale");
        // Both outputs start with old text to prove they are replaced, even when the name or the
        // value is empty.
        StringBuffer value("stale");
        // The first equals sign splits, so "a=b=c" gives the value "b=c"; without one the whole
        // text becomes the name.
        StringBuffer(c.text).parseNameValue(name, value, c.unquote);
        EXPECT_STREQ(name.getString(), c.name) << c.text;
        EXPECT_STREQ(value.getString(), c.value) << c.text;
    }
}

// The last separator of either kind decides, whichever order they come in. Without a separator the
// call returns false and keeps the text.
TEST(StringBufferExtract, StripDirectory) {
    struct {
        const char* text;
        bool ok;
        const char* result;
    } cases[] = {
        {"C:/dir/file.txt", true, "file.txt"},
        {"C:\\dir\\file.txt", true, "file.txt"},
        {"a\\b/c", true, "c"},
        {"a/b\\c", true, "c"},
        {"dir/", true, ""},
        {"file.txt", false, "file.txt"},
    };
    for (const auto& c : cases) {
        StringBuffer sb(c.text);
        EXPECT_EQ(sb.stripDirectory(), c.ok) << c.text;
        EXPECT_STREQ(sb.getString(), c.result) << c.text;
    }
    // The separator may lie beyond the first 2048 bytes.
    std::string longPath = std::string(3000, 'd') + "/name.bin";
    StringBuffer sb(longPath.c_str());
    EXPECT_TRUE(sb.stripDirectory());
    EXPECT_STREQ(sb.getString(), "name.bin");
    // Here the part that stays is the long one, so 3000 bytes must move to the front intact.
    std::string longDir = "top/" + std::string(3000, 'n');
    StringBuffer sb2(longDir.c_str());
    EXPECT_TRUE(sb2.stripDirectory());
    EXPECT_EQ(std::string(sb2.getString()), std::string(3000, 'n'));
}
