// A text cursor for hand-written parsers.

#include "core/text/ParseEngine.h"

#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/text/ZvStr.h"

namespace zavora {

// The methods that change m_text call refresh() afterwards, before the text is read through m_p
// again.
ParseEngine::ParseEngine() { refresh(); }

ParseEngine::ParseEngine(const DataBuffer& db) {
    (void)m_text.appendDb(db);
    refresh();
}

ParseEngine::~ParseEngine() = default;

void ParseEngine::setString(const char* s) {
    // Through a copy: s may point into m_text, which is about to change.
    StringBuffer copy(s);
    m_text.clear();
    (void)m_text.appendSb(copy);
    refresh();
    // An old position could lie past the end of the new text, and the scans start at m_p[m_pos]
    // without a length check.
    m_pos = 0;
}

// Leaves the cursor where it is, so parsing can go on into the new text. The bytes are copied
// first because they may point into m_text.
bool ParseEngine::appendText(const char* bytes, uint32_t n) {
    if (bytes == nullptr || n == 0) {
        return false;
    }
    StringBuffer copy;
    if (!copy.appendN(bytes, n)) {
        return false;
    }
    bool ok = m_text.appendSb(copy);
    refresh();
    return ok;
}

// At the end of the text it returns 0 and stays put, so repeated calls cannot run past the
// terminator.
char ParseEngine::consumeChar() {
    char c = m_p[m_pos];
    if (c != 0) {
        ++m_pos;
    }
    return c;
}

void ParseEngine::removeCharFromHere(char c) {
    m_text.removeCharFrom(c, static_cast<uint32_t>(m_pos));
    refresh();
}

void ParseEngine::skipChars(const char* set) {
    if (set == nullptr || *set == 0) {
        return;
    }
    // The test for 0 must come first: strchr also finds the terminator of the set, and the loop
    // would otherwise walk past the end.
    while (m_p[m_pos] != 0 && std::strchr(set, m_p[m_pos]) != nullptr) {
        ++m_pos;
    }
}

void ParseEngine::skipAnyOf4(char c1, char c2, char c3, char c4) {
    for (char c = m_p[m_pos]; c != 0 && (c == c1 || c == c2 || c == c3 || c == c4);
         c = m_p[m_pos]) {
        ++m_pos;
    }
}

// False means stop came first. Reaching the end of the text also gives true, so a caller that
// needs the target must look at the character under the cursor.
bool ParseEngine::skipToChar(char target, char stop) {
    for (char c = m_p[m_pos]; c != 0; c = m_p[++m_pos]) {
        if (c == stop) {
            return false;
        }
        if (c == target) {
            return true;
        }
    }
    return true;
}

// Moves the cursor just behind the match, or not at all when there is none: from 0 in a=1, seeking
// = leaves it at 2.
bool ParseEngine::seekPast(const char* s) {
    if (s == nullptr) {
        return false;
    }
    const char* hit = std::strstr(m_p + m_pos, s);
    if (hit == nullptr) {
        return false;
    }
    m_pos = static_cast<int32_t>(hit - m_p) + static_cast<int32_t>(std::strlen(s));
    return true;
}

// Unlike seekPast, leaves the cursor on the first character of the match.
bool ParseEngine::seekNoCase(const char* s) {
    const char* hit = cstrIStr(m_p + m_pos, s);
    if (hit == nullptr) {
        return false;
    }
    m_pos = static_cast<int32_t>(hit - m_p);
    return true;
}

// Common last step of the captures: they note the start, move m_pos, then add the range between
// the two to out. An empty range counts as success.
bool ParseEngine::captureFrom(int32_t from, StringBuffer& out) {
    if (m_pos <= from) {
        return true;
    }
    return out.appendN(m_p + from, static_cast<uint32_t>(m_pos - from));
}

// The cursor stops on c without consuming it. The result tells whether the append worked, not
// whether c was found.
bool ParseEngine::captureToChar(char c, StringBuffer& out) {
    int32_t from = m_pos;
    while (m_p[m_pos] != 0 && m_p[m_pos] != c) {
        ++m_pos;
    }
    return captureFrom(from, out);
}

// The set is counted, not NUL-terminated. With n of 0 nothing matches and the rest of the text is
// captured.
bool ParseEngine::captureToAnyOfN(const char* set, uint32_t n, StringBuffer& out) {
    int32_t from = m_pos;
    for (char c = m_p[m_pos]; c != 0; c = m_p[++m_pos]) {
        bool hit = false;
        for (uint32_t i = 0; i < n && !hit; ++i) {
            hit = c == set[i];
        }
        if (hit) {
            break;
        }
    }
    return captureFrom(from, out);
}

// The set must have as many readable bytes as the method's number, since no terminator is looked
// for.
bool ParseEngine::captureToAnyOf2(const char* set, StringBuffer& out) {
    return set != nullptr ? captureToAnyOfN(set, 2, out) : captureToAnyOfN("", 0, out);
}

bool ParseEngine::captureToAnyOf4(const char* set, StringBuffer& out) {
    return set != nullptr ? captureToAnyOfN(set, 4, out) : captureToAnyOfN("", 0, out);
}

bool ParseEngine::captureToAnyOf5(const char* set, StringBuffer& out) {
    return set != nullptr ? captureToAnyOfN(set, 5, out) : captureToAnyOfN("", 0, out);
}

bool ParseEngine::captureToAnyOf7(const char* set, StringBuffer& out) {
    return set != nullptr ? captureToAnyOfN(set, 7, out) : captureToAnyOfN("", 0, out);
}

// Returns the number of characters passed over. An empty set captures nothing here, whereas
// captureToAnyOfN would run to the end.
uint32_t ParseEngine::captureToAnyOfSet(const char* set, StringBuffer& out) {
    if (set == nullptr || *set == 0) {
        return 0;
    }
    int32_t from = m_pos;
    while (m_p[m_pos] != 0 && std::strchr(set, m_p[m_pos]) == nullptr) {
        ++m_pos;
    }
    (void)captureFrom(from, out);
    return static_cast<uint32_t>(m_pos - from);
}

void ParseEngine::captureToUnescapedAnyOf(const char* set, StringBuffer& out) {
    if (set == nullptr || *set == 0) {
        return;
    }
    int32_t from = m_pos;
    for (char c = m_p[m_pos]; c != 0; c = m_p[++m_pos]) {
        // A delimiter right after a backslash is passed over, and the backslash stays in the
        // output: with " as the set, a\"b" yields a\"b. A backslash before the starting position
        // does not count.
        if (std::strchr(set, c) != nullptr && (m_pos == from || m_p[m_pos - 1] != '\\')) {
            break;
        }
    }
    (void)captureFrom(from, out);
}

// Inside quotes only the same quote character ends the quoted part. With c as ; the text a='x;y';b
// yields a='x;y' and the cursor rests on the second semicolon.
bool ParseEngine::captureToCharOutsideQuotes(char c, StringBuffer& out) {
    int32_t from = m_pos;
    char quote = 0;
    for (char ch = m_p[m_pos]; ch != 0; ch = m_p[++m_pos]) {
        if (quote != 0) {
            if (ch == quote) {
                quote = 0;
            }
        } else if (ch == c) {
            return captureFrom(from, out);
        } else if (ch == '"' || ch == '\'') {
            quote = ch;
        }
    }
    // Unbalanced quotes hid every c: fall back to the first c at all.
    m_pos = from;
    // For it's;b the apostrophe opens a quote that never closes, so this second pass yields it's.
    return captureToChar(c, out);
}

// The captured text includes the match itself; without a match neither the cursor nor out changes.
bool ParseEngine::captureThroughNoCase(const char* s, StringBuffer& out) {
    const char* hit = cstrIStr(m_p + m_pos, s);
    if (hit == nullptr) {
        return false;
    }
    int32_t from = m_pos;
    m_pos = static_cast<int32_t>(hit - m_p) + static_cast<int32_t>(std::strlen(s));
    (void)captureFrom(from, out);
    return true;
}

// The depth is the number of levels already open, so a caller that has consumed the first opening
// character passes 1. From a(b)c)d the depth then goes 1, 2, 1, 0; out receives a(b)c) with the
// final closer, and the cursor rests on d.
bool ParseEngine::captureNested(char open, char close, int32_t depth, StringBuffer& out) {
    if (depth == 0) {
        return true;
    }
    char piece[128];
    uint32_t n = 0;
    while (m_p[m_pos] != 0) {
        char c = m_p[m_pos++];
        // Characters are gathered in blocks of 128 to save appends; the last block is written
        // after the loop.
        if (n == sizeof(piece)) {
            (void)out.appendN(piece, n);
            n = 0;
        }
        piece[n++] = c;
        if (c == close) {
            --depth;
        } else if (c == open) {
            ++depth;
        }
        if (depth == 0) {
            break;
        }
    }
    if (n != 0) {
        (void)out.appendN(piece, n);
    }
    // False means the text ended with levels still open; the rest has then been consumed.
    return depth == 0;
}

}  // namespace zavora
