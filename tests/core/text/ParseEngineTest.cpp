// The parse cursor.

#include <gtest/gtest.h>

#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/text/ParseEngine.h"

using zavora::DataBuffer;
using zavora::ParseEngine;
using zavora::StringBuffer;

// Without text, the captures and the skip that accept the end of text as a stop succeed with
// nothing captured, while captureNested and captureThroughNoCase fail because the closing text
// they need never comes.
TEST(ParseEngine, EmptyEngine) {
    ParseEngine pe;
    EXPECT_TRUE(pe.atEnd());
    EXPECT_EQ(pe.consumeChar(), 0);
    StringBuffer out;
    EXPECT_TRUE(pe.captureToChar(';', out));
    EXPECT_TRUE(pe.captureToCharOutsideQuotes(';', out));
    EXPECT_EQ(pe.captureToAnyOfSet(";,", out), 0u);
    pe.captureToUnescapedAnyOf(";", out);
    EXPECT_FALSE(pe.captureNested('(', ')', 1, out));
    EXPECT_FALSE(pe.captureThroughNoCase("x", out));
    EXPECT_EQ(out.getSize(), 0u);
    EXPECT_TRUE(pe.skipToChar('>', '<'));
    EXPECT_EQ(pe.getPosition(), 0);
}

TEST(ParseEngine, LoadingAndSingleSteps) {
    DataBuffer db;
    // Four bytes go in, two of them NUL. The text ends at the first NUL, so the cursor stops at 2,
    // and a further consumeChar returns 0 without moving it.
    ASSERT_TRUE(db.append("ab\0\0", 4));
    ParseEngine pe(db);
    EXPECT_EQ(pe.consumeChar(), 'a');
    EXPECT_EQ(pe.consumeChar(), 'b');
    EXPECT_TRUE(pe.atEnd());
    EXPECT_EQ(pe.consumeChar(), 0);
    EXPECT_EQ(pe.getPosition(), 2);

    pe.setString("a-b-c-d");
    EXPECT_EQ(pe.getPosition(), 0);
    (void)pe.consumeChar();
    (void)pe.consumeChar();
    // The cursor is at 2, in front of "b-c-d". Only the dashes from there on go, and the cursor
    // keeps its place.
    pe.removeCharFromHere('-');
    EXPECT_STREQ(pe.remaining(), "bcd");
    EXPECT_EQ(pe.getPosition(), 2);
    pe.setString(nullptr);
    EXPECT_TRUE(pe.atEnd());
}

TEST(ParseEngine, SetStringAndAppendTextFromOwnText) {
    ParseEngine pe;
    pe.setString("0123456789");
    (void)pe.consumeChar();
    // Appending a run of the engine's own text, many times, so that the text
    // moves to the heap and grows while the source pointer points into it.
    for (int i = 0; i < 40; ++i) {
        // The cursor stays at 1, so each round appends "1234"; the text grows from 10 to 170
        // bytes.
        ASSERT_TRUE(pe.appendText(pe.remaining(), 4));
    }
    std::string expected = "0123456789";
    for (int i = 0; i < 40; ++i) {
        expected += "1234";
    }
    EXPECT_EQ(pe.getPosition(), 1);
    EXPECT_EQ(std::string(pe.remaining()), expected.substr(1));
    EXPECT_FALSE(pe.appendText(nullptr, 3));
    EXPECT_FALSE(pe.appendText("x", 0));
    // setString from inside its own text.
    pe.setString(pe.remaining() + 5);
    EXPECT_EQ(std::string(pe.remaining()), expected.substr(6));
    EXPECT_EQ(pe.getPosition(), 0);
}

TEST(ParseEngine, SkippingAndSeeking) {
    ParseEngine pe;
    pe.setString(" \t\r\nabc<d>");
    pe.skipAnyOf4(' ', '\t', '\r', '\n');
    EXPECT_EQ(pe.getPosition(), 4);
    // The first argument is the target, the second the stop character. The stop at offset 7 is met
    // before the '>' at 9, so the result is false and the cursor rests on the '<'.
    EXPECT_FALSE(pe.skipToChar('>', '<'));
    EXPECT_EQ(pe.getPosition(), 7);
    EXPECT_FALSE(pe.skipToChar('<', '<'));  // the stop test comes first
    EXPECT_TRUE(pe.skipToChar('>', 'x'));
    EXPECT_EQ(pe.getPosition(), 9);
    EXPECT_TRUE(pe.skipToChar('q', 'x'));  // end of text
    EXPECT_TRUE(pe.atEnd());

    pe.setString("xxyyz");
    // The argument is a set, not a sequence: "yx" skips "xxyy".
    pe.skipChars("yx");
    EXPECT_STREQ(pe.remaining(), "z");
    pe.skipChars(nullptr);
    pe.skipChars("");
    EXPECT_STREQ(pe.remaining(), "z");

    pe.setString("text/html; charset=utf-8; CHARSET=x");
    EXPECT_TRUE(pe.seekNoCase("CHARSET"));
    EXPECT_EQ(pe.getPosition(), 11);
    // Unlike seekNoCase, this search minds case: it passes over the "charset" at 11, takes the
    // "CHARSET" at 26 and leaves the cursor behind it.
    EXPECT_TRUE(pe.seekPast("CHARSET"));
    EXPECT_STREQ(pe.remaining(), "=x");
    // Both searches run forward from the cursor only, and a miss leaves it where it was. "html" is
    // in the text, but behind the cursor.
    EXPECT_FALSE(pe.seekPast("charset"));
    EXPECT_FALSE(pe.seekNoCase("html"));
    EXPECT_STREQ(pe.remaining(), "=x");
}

TEST(ParseEngine, Captures) {
    ParseEngine pe;
    // The buffer starts with "[" to show that a capture appends to it rather than replacing its
    // content.
    StringBuffer out("[");
    pe.setString("abc");
    EXPECT_TRUE(pe.captureToChar(';', out));
    EXPECT_STREQ(out.getString(), "[abc");
    EXPECT_TRUE(pe.atEnd());

    // The fixed-size variants get exactly as many characters as their number says, so shorter sets
    // are filled up by repeating one, as in "==". The stop character is not captured and stays as
    // the first of the rest.
    struct {
        const char* text;
        int which;  // 2, 4, 5, 7 or 0 for the NUL-terminated set
        const char* set;
        const char* captured;
        const char* rest;
    } cases[] = {
        {"name=value", 2, "==", "name", "=value"},
        {"a b\tc", 2, " \t", "a", " b\tc"},
        {"tag\r\n>", 4, " \t\r\n", "tag", "\r\n>"},
        {"attr>x", 5, " \t\r\n>", "attr", ">x"},
        {"n=v", 7, " \t\r\n>==", "n", "=v"},
        {"abc", 7, "xxxxxxx", "abc", ""},
        {"k:v,w", 0, ",:", "k", ":v,w"},
    };
    for (const auto& c : cases) {
        ParseEngine p;
        p.setString(c.text);
        StringBuffer got;
        switch (c.which) {
            case 2:
                EXPECT_TRUE(p.captureToAnyOf2(c.set, got));
                break;
            case 4:
                EXPECT_TRUE(p.captureToAnyOf4(c.set, got));
                break;
            case 5:
                EXPECT_TRUE(p.captureToAnyOf5(c.set, got));
                break;
            case 7:
                EXPECT_TRUE(p.captureToAnyOf7(c.set, got));
                break;
            default:
                EXPECT_EQ(p.captureToAnyOfSet(c.set, got), std::string(c.captured).size());
                break;
        }
        EXPECT_STREQ(got.getString(), c.captured) << c.text;
        EXPECT_STREQ(p.remaining(), c.rest) << c.text;
    }
}

// A set character right after a backslash does not stop the capture, and the backslash is kept in
// the output: "a\;b;c" stops at the second ';'.
TEST(ParseEngine, CaptureToUnescapedAnyOf) {
    struct {
        const char* text;
        const char* captured;
        const char* rest;
    } cases[] = {
        {"a\\;b;c", "a\\;b", ";c"},
        {";a", "", ";a"},
        {"a\\\\;b", "a\\\\;b", ""},  // only the single byte before is looked at
        {"abc", "abc", ""},
    };
    for (const auto& c : cases) {
        ParseEngine pe;
        pe.setString(c.text);
        StringBuffer got;
        pe.captureToUnescapedAnyOf(";", got);
        EXPECT_STREQ(got.getString(), c.captured) << c.text;
        EXPECT_STREQ(pe.remaining(), c.rest) << c.text;
    }
    // A set character at the start stops even after a backslash.
    ParseEngine pe;
    pe.setString("\\;x;");
    (void)pe.consumeChar();
    StringBuffer got;
    pe.captureToUnescapedAnyOf(";", got);
    EXPECT_STREQ(got.getString(), "");
}

// A delimiter between quotes does not stop the capture. A double quote inside single quotes is
// plain text, so it opens nothing in the second row.
TEST(ParseEngine, CaptureToCharOutsideQuotes) {
    struct {
        const char* text;
        const char* captured;
        const char* rest;
    } cases[] = {
        {"a=\"x;y\";b", "a=\"x;y\"", ";b"},
        {"a='x;\"y';b", "a='x;\"y'", ";b"},
        // Unbalanced quote before every ';': the first ';' at all.
        {"a=\"x;y;z", "a=\"x", ";y;z"},
        {"no delimiter", "no delimiter", ""},
        {"<meta content=\"a>b\">rest", "<meta content=\"a>b\"", ">rest"},
    };
    for (const auto& c : cases) {
        ParseEngine pe;
        pe.setString(c.text);
        StringBuffer got;
        // The row with markup is cut at '>', the others at ';'.
        const char delim = std::string(c.text).find('>') != std::string::npos ? '>' : ';';
        EXPECT_TRUE(pe.captureToCharOutsideQuotes(delim, got));
        EXPECT_STREQ(got.getString(), c.captured) << c.text;
        EXPECT_STREQ(pe.remaining(), c.rest) << c.text;
    }
}

TEST(ParseEngine, CaptureThroughNoCaseAndNested) {
    ParseEngine pe;
    pe.setString("x <!-- note --END--> y");
    StringBuffer got;
    // The match itself is captured too, in the spelling of the text, and the cursor lands behind
    // it.
    EXPECT_TRUE(pe.captureThroughNoCase("--end-->", got));
    EXPECT_STREQ(got.getString(), "x <!-- note --END-->");
    EXPECT_STREQ(pe.remaining(), " y");
    EXPECT_FALSE(pe.captureThroughNoCase("zz", got));
    EXPECT_STREQ(pe.remaining(), " y");

    // The depth is the number of groups already open. With depth 1, "a(b)c)d" counts 2, 1, 0 and
    // ends behind the second ')', which is captured. Depth 0 returns at once with nothing taken.
    // When the text runs out first, the result is false, yet the cursor is at the end and the text
    // passed is in the buffer.
    struct {
        const char* text;
        char open;
        char close;
        int depth;
        bool ok;
        const char* captured;
        const char* rest;
    } cases[] = {
        {"a(b)c)d", '(', ')', 1, true, "a(b)c)", "d"},
        {"a(b", '(', ')', 1, false, "a(b", ""},
        {"((x))y)z", '(', ')', 1, true, "((x))y)", "z"},
        {"x]]", '[', ']', 2, true, "x]]", ""},
        {"abc", '(', ')', 0, true, "", "abc"},
        {"a\"b\"c", '"', '"', 1, true, "a\"", "b\"c"},  // equal characters close
    };
    for (const auto& c : cases) {
        ParseEngine p;
        p.setString(c.text);
        StringBuffer cap;
        EXPECT_EQ(p.captureNested(c.open, c.close, c.depth, cap), c.ok) << c.text;
        EXPECT_STREQ(cap.getString(), c.captured) << c.text;
        EXPECT_STREQ(p.remaining(), c.rest) << c.text;
    }
    // Runs longer than the 128-byte collecting area.
    std::string deep = std::string(300, '(') + "core" + std::string(300, ')') + "tail";
    ParseEngine p;
    p.setString(deep.c_str());
    (void)p.consumeChar();
    // The first '(' was consumed, so depth 1 stands for it. The capture is 603 of the 608 bytes:
    // all but that '(' and "tail".
    StringBuffer cap;
    EXPECT_TRUE(p.captureNested('(', ')', 1, cap));
    EXPECT_EQ(std::string(cap.getString()), deep.substr(1, deep.size() - 5));
    EXPECT_STREQ(p.remaining(), "tail");
}
