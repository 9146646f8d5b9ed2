#pragma once
// A text cursor for hand-written parsers.

#include <cstdint>

#include "core/text/StringBuffer.h"

namespace zavora {

class DataBuffer;

// Holds its own copy of an 8-bit text and an index into it, and offers the
// small moves of a hand-written parser: skipping, stopping at a character,
// capturing up to a delimiter, finding a string with or without regard to
// case, capturing a bracketed region by depth.
//
// The text is scanned as a C string: every operation stops at the first zero
// byte, so the position never passes the end. Captures append to the caller's
// output without clearing it and leave the position where the scan stopped;
// a capture that reaches the end takes everything up to it. Nothing is logged.
// An engine belongs to one parse on one thread.
class ParseEngine {
public:
    ParseEngine();
    // Copies the buffer's bytes (trailing zero bytes dropped); position 0.
    explicit ParseEngine(const DataBuffer& db);
    virtual ~ParseEngine();
    ParseEngine(const ParseEngine&) = delete;
    ParseEngine& operator=(const ParseEngine&) = delete;

    // ---- Loading ----

    // Replaces the text by a copy of s (null empties it); position 0. s may
    // point into the engine's own text.
    void setString(const char* s);
    // Appends n bytes (they may lie inside the engine's own text); the
    // position stays. False for null bytes, n = 0 or out of memory.
    bool appendText(const char* bytes, uint32_t n);

    // ---- Tests and single steps ----

    bool atEnd() const { return m_p[m_pos] == 0; }
    // The character at the position, stepping past it; 0 at the end (no move).
    char consumeChar();
    // Deletes every c from the position to the end; the position stays.
    void removeCharFromHere(char c);
    int32_t getPosition() const { return m_pos; }
    // The text from the position on.
    const char* remaining() const { return m_p + m_pos; }

    // ---- Skipping ----

    // Advances while the character is in the set (null or empty: nothing).
    void skipChars(const char* set);
    // Advances while the character is one of the four.
    void skipAnyOf4(char c1, char c2, char c3, char c4);
    // Walks to the target: false with the position on a stop character met
    // first (a target equal to stop answers false); true on the target or at
    // the end of the text.
    bool skipToChar(char target, char stop);
    // Moves just past the next occurrence of s (case-sensitive); false and no
    // move when absent.
    bool seekPast(const char* s);
    // Moves onto the first character of the next occurrence of s, case
    // ignored (cstrIStr folding); false and no move when absent.
    bool seekNoCase(const char* s);

    // ---- Capturing ----

    // Up to the next c, or the end; the append's result.
    bool captureToChar(char c, StringBuffer& out);
    // Up to the next character equal to one of the first 2, 4, 5 or 7
    // characters of set (every slot compared, so a caller repeats one to use
    // fewer); the append's result.
    bool captureToAnyOf2(const char* set, StringBuffer& out);
    bool captureToAnyOf4(const char* set, StringBuffer& out);
    bool captureToAnyOf5(const char* set, StringBuffer& out);
    bool captureToAnyOf7(const char* set, StringBuffer& out);
    // Up to the next character of the NUL-terminated set; returns the count
    // captured (0 without capturing for a null or empty set).
    uint32_t captureToAnyOfSet(const char* set, StringBuffer& out);
    // Up to the next character of the set not directly preceded by a
    // backslash (a set character at the starting position always stops). The
    // backslashes stay in the capture. A null or empty set does nothing.
    void captureToUnescapedAnyOf(const char* set, StringBuffer& out);
    // Up to the next c outside quotes ('"' or '\'' open quotes that only the
    // same character closes); when every c is inside quotes, up to the first
    // c at all (or the end). The append's result.
    bool captureToCharOutsideQuotes(char c, StringBuffer& out);
    // Captures through the end of the next occurrence of s found ignoring
    // case; false, with no capture and no move, when absent.
    bool captureThroughNoCase(const char* s, StringBuffer& out);
    // Captures character by character: close lowers the depth, otherwise
    // open raises it (equal characters count as closing). Stops just past the
    // character that brings the depth to 0, or at the end. True when the
    // depth reached 0 (at once for depth 0, nothing captured).
    bool captureNested(char open, char close, int32_t depth, StringBuffer& out);

private:
    // Appends the run [from, m_pos) of the text.
    bool captureFrom(int32_t from, StringBuffer& out);
    // Captures up to the next character equal to one of set[0..n-1].
    bool captureToAnyOfN(const char* set, uint32_t n, StringBuffer& out);
    void refresh() { m_p = m_text.getString(); }

    StringBuffer m_text;
    const char* m_p;
    int32_t m_pos = 0;
};

}  // namespace zavora
