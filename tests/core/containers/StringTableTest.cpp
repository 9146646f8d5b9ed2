/*
 * Checks a table of strings, filled by splitting text or by single appends, and a
 * first-in-first-out queue of raw pointers. The table tests mostly read everything back through
 * one helper and compare the whole list at once, so a missing, extra or misplaced piece fails the
 * same check. The queue tests compare addresses alone, so what the pointers refer to plays no part
 * in the order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/containers/zvQueue.h"
#include "core/containers/zvStringTable.h"
#include "core/text/StringBuffer.h"

namespace {

using zavora::_zvStringTable;
using zavora::StringBuffer;

// Each index gets a fresh buffer because getStringUtf8 appends to what the buffer already holds.
// Building from pointer and size keeps the stored length.
std::vector<std::string> allStrings(_zvStringTable& t) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < t.numStrings(); ++i) {
        StringBuffer sb;
        EXPECT_TRUE(t.getStringUtf8(i, sb));
        out.emplace_back(sb.getString(), sb.getSize());
    }
    return out;
}

TEST(StringTable, SplitCases) {
    struct Case {
        const char* text;
        char delim;
        bool quotes;
        bool escapes;
        std::vector<std::string> pieces;
    };
    // Delimiters that count give one piece more than their number, so "," yields two empty pieces.
    // Quotes and backslashes stay in the pieces. With escapes on, "a\\,b,c" splits only at the
    // second comma, while in "a\\\\,b" the first backslash uses up the second and the comma
    // splits. An unclosed quote runs to the end of the text.
    const std::vector<Case> cases = {
        {"a,b,,c", ',', false, false, {"a", "b", "", "c"}},
        {"a,b,", ',', false, false, {"a", "b", ""}},
        {"", ',', false, false, {""}},
        {",", ',', false, false, {"", ""}},
        {"abc", ',', false, false, {"abc"}},
        {"x,\"a,b\",y", ',', true, false, {"x", "\"a,b\"", "y"}},
        {"x,\"a,b\",y", ',', false, false, {"x", "\"a", "b\"", "y"}},
        {"a\\,b,c", ',', false, true, {"a\\,b", "c"}},
        {"a\\,b,c", ',', false, false, {"a\\", "b", "c"}},
        {"a\\\\,b", ',', false, true, {"a\\\\", "b"}},
        {"\"q\\\"x,y\",z", ',', true, true, {"\"q\\\"x,y\"", "z"}},
        {"\"open,never,closed", ',', true, false, {"\"open,never,closed"}},
        {"one two  three", ' ', false, false, {"one", "two", "", "three"}},
    };
    for (const Case& c : cases) {
        _zvStringTable t;
        EXPECT_TRUE(t.splitAndAppend(c.text, c.delim, c.quotes, c.escapes)) << c.text;
        EXPECT_EQ(allStrings(t), c.pieces) << c.text;
    }
    // Null text succeeds and adds nothing, unlike the empty string above, which adds one empty
    // piece.
    _zvStringTable t;
    EXPECT_TRUE(t.splitAndAppend(nullptr, ',', false, false));
    EXPECT_EQ(t.numStrings(), 0);
}

TEST(StringTable, LongPiecesCrossTheLocalBuffer) {
    std::string big(1000, 'x');
    for (size_t i = 0; i < big.size(); ++i) {
        // A repeating alphabet makes a lost or shifted character show up, where a run of one
        // letter would reveal only a wrong length.
        big[i] = static_cast<char>('a' + i % 26);
    }
    std::string text = big + "," + big.substr(0, 255) + "," + big.substr(0, 256);
    _zvStringTable t;
    ASSERT_TRUE(t.splitAndAppend(text.c_str(), ',', false, false));
    EXPECT_EQ(allStrings(t),
              (std::vector<std::string>{big, big.substr(0, 255), big.substr(0, 256)}));
}

TEST(StringTable, AppendGetAndClear) {
    _zvStringTable t;
    StringBuffer empty;
    // The first argument decides whether an empty string may be stored. The refused one takes no
    // index, so "hello" later lands at index 1.
    EXPECT_FALSE(t.appendToTable(false, empty));
    EXPECT_EQ(t.numStrings(), 0);
    EXPECT_TRUE(t.appendToTable(true, empty));
    StringBuffer s("hello");
    EXPECT_TRUE(t.appendToTable(false, s));
    EXPECT_EQ(t.numStrings(), 2);

    StringBuffer out("pre:");
    EXPECT_TRUE(t.getStringUtf8(1, out));
    EXPECT_STREQ(out.getString(), "pre:hello");  // appended, not replaced
    EXPECT_FALSE(t.getStringUtf8(2, out));
    EXPECT_FALSE(t.getStringUtf8(-1, out));
    EXPECT_STREQ(out.getString(), "pre:hello");

    t.clearTable();
    EXPECT_EQ(t.numStrings(), 0);
    EXPECT_FALSE(t.getStringUtf8(0, out));
    EXPECT_TRUE(t.appendToTable(false, s));
    EXPECT_EQ(allStrings(t), (std::vector<std::string>{"hello"}));
}

TEST(Queue, FirstInFirstOut) {
    zavora::_zvQueue q;
    EXPECT_EQ(q.pop(), nullptr);
    int a = 1;
    int b = 2;
    int c = 3;
    ASSERT_TRUE(q.push(&a));
    ASSERT_TRUE(q.push(&b));
    ASSERT_TRUE(q.push(&c));
    EXPECT_EQ(q.pop(), &a);
    EXPECT_EQ(q.pop(), &b);
    // Pushing while c is still queued checks the order across mixed calls: c, the older entry,
    // must come out before a.
    ASSERT_TRUE(q.push(&a));
    EXPECT_EQ(q.pop(), &c);
    EXPECT_EQ(q.pop(), &a);
    EXPECT_EQ(q.pop(), nullptr);
}

TEST(Queue, LockedQueueAndNodesLeftAtDestruction) {
    int payloads[4] = {};
    zavora::_zvQueue q;
    // The lock is assigned before the first push, so each push and pop of this test runs with it
    // set.
    q.m_critSec = zavora::ZavoraCritSec::createNew();
    for (int& p : payloads) {
        ASSERT_TRUE(q.push(&p));
    }
    EXPECT_EQ(q.pop(), &payloads[0]);
    // The other nodes go with the queue (ASan checks), payloads untouched.
}

}  // namespace
