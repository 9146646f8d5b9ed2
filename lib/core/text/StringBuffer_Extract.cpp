// StringBuffer: taking pieces out of a text, and the token and line splitters.

#include <cstring>

#include "core/containers/ExtPtrArray.h"
#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"

namespace zavora {

namespace {

// Builds one token of a splitter. Bytes are gathered in a small fixed area
// and handed to the token in pieces, so a long token does not grow byte by
// byte.
class TokenBuilder {
public:
    // The array is held by reference, so it must outlive the builder. No token exists until
    // start() has returned true, and finish() uses m_token without a null check, so start() has to
    // come first.
    TokenBuilder(ExtPtrArray& out, bool minimize) : m_out(out), m_minimize(minimize) {}
    // Only a token that was not handed over is still here: finish() nulls m_token once the array
    // has accepted it.
    ~TokenBuilder() { StringBuffer::deleteSb(m_token); }
    TokenBuilder(const TokenBuilder&) = delete;
    TokenBuilder& operator=(const TokenBuilder&) = delete;

    // Starts the first token; false when it cannot be created.
    bool start() {
        m_token = StringBuffer::createNewSb();
        return m_token != nullptr;
    }

    // The area is emptied before a byte is stored, not after, so a token of exactly 256 bytes
    // stays in the area until finish() and only byte 257 causes an earlier flush.
    void put(char c) {
        if (m_count == kAreaSize) {
            flush();
        }
        m_area[m_count++] = c;
    }

    // Stores the current token in the array and, unless last, starts the next.
    bool finish(bool last) {
        // The bytes still in the area belong to this token, so they must reach it before it is
        // trimmed and handed over.
        flush();
        if (m_minimize) {
            m_token->minimizeMemory();
        }
        if (!m_out.appendObject(m_token)) {
            return false;  // the destructor deletes the token
        }
        // The array holds the token from here on. Clearing the pointer keeps the destructor from
        // deleting it as well.
        m_token = nullptr;
        // The next token is started at once, before any byte for it is seen. That is why "a,,b"
        // split at ',' yields an empty token in the middle.
        return last || start();
    }

private:
    static constexpr uint32_t kAreaSize = 256;

    void flush() {
        if (m_count != 0) {
            // The source is read as a C string, so no zero byte reaches here.
            (void)m_token->appendN(m_area, m_count);
            m_count = 0;
        }
    }

    ExtPtrArray& m_out;
    bool m_minimize;
    StringBuffer* m_token = nullptr;
    char m_area[kAreaSize];
    uint32_t m_count = 0;
};

// The splitting loop shared by the splitters. isBreak(p) answers how many
// bytes at p form a delimiter (0 for none).
template <typename IsBreak>
bool splitText(const char* text, ExtPtrArray& out, bool quotes, bool escapes, bool minimize,
               IsBreak isBreak) {
    // An empty text gives no token at all and counts as success, whereas a text made of one
    // delimiter gives two empty tokens.
    if (text == nullptr || *text == 0) {
        return true;
    }
    TokenBuilder tok(out, minimize);
    if (!tok.start()) {
        return false;
    }
    bool escaped = false;
    bool inQuotes = false;
    const char* p = text;
    while (*p != 0) {
        char c = *p;
        // The byte after a backslash is copied whatever it is, so an escaped delimiter does not
        // split and an escaped quote does not switch quoting. The backslash stays in the token:
        // a\,b remains one token of four bytes.
        if (escapes && escaped) {
            tok.put(c);
            escaped = false;
            ++p;
            continue;
        }
        if (escapes && c == '\\') {
            tok.put(c);
            escaped = true;
            ++p;
            continue;
        }
        // Quotes stay in the token and only switch the mode. If the last one is left open, the
        // rest of the text becomes part of the current token, delimiters included.
        if (quotes && c == '"') {
            inQuotes = !inQuotes;
            tok.put(c);
            ++p;
            continue;
        }
        if (quotes && inQuotes) {
            tok.put(c);
            ++p;
            continue;
        }
        // Only unescaped bytes outside quotes get here. The answer is also the number of bytes to
        // step over, which lets a two-byte line end count as one break.
        uint32_t brk = isBreak(p);
        if (brk != 0) {
            // On failure the tokens stored so far remain in the array; the caller has to deal with
            // them.
            if (!tok.finish(false)) {
                return false;
            }
            p += brk;
            continue;
        }
        tok.put(c);
        ++p;
    }
    // The last token is stored even when it is empty, so n breaks always give n + 1 tokens.
    return tok.finish(true);
}

}  // namespace

// Appends the text from startIndex up to the next occurrence of search, leaving the match itself
// out. offset counts from startIndex, not from the start of the text: for "ab=cd", search "=" and
// startIndex 1, offset is 1 and "b" is appended. A match right at startIndex returns true with
// offset 0.
bool StringBuffer::captureToSubstring(const char* search, uint32_t startIndex, uint32_t& offset,
                                      StringBuffer& out) const {
    offset = 0;
    if (search == nullptr || startIndex >= m_length) {
        return false;
    }
    const char* from = m_text + startIndex;
    const char* hit = std::strstr(from, search);
    if (hit == nullptr) {
        return false;
    }
    offset = static_cast<uint32_t>(hit - from);
    if (offset != 0) {
        (void)out.appendN(from, offset);
    }
    return true;
}

// Appends what lies between the first startMarker and the first endMarker behind it; earlier
// content of out is kept. Adjacent markers return true and append nothing.
bool StringBuffer::getBetween(const char* startMarker, const char* endMarker,
                              StringBuffer& out) const {
    if (startMarker == nullptr || endMarker == nullptr || *startMarker == 0 || *endMarker == 0) {
        return false;
    }
    const char* s = std::strstr(m_text, startMarker);
    if (s == nullptr) {
        return false;
    }
    // The end is searched only behind the start marker, so both markers may be the same: "|a|b"
    // with "|" twice gives "a".
    s += std::strlen(startMarker);
    const char* e = std::strstr(s, endMarker);
    if (e == nullptr) {
        return false;
    }
    if (e != s) {
        (void)out.appendN(s, static_cast<uint32_t>(e - s));
    }
    return true;
}

// Finds an entry in a list such as "a=1; b=2". For "b" the pattern "b=" is found at index 5, the
// blank before it is skipped, the ';' at index 3 confirms the entry, and "2" is returned. The
// value is copied untrimmed, and out is emptied even when nothing is found.
bool StringBuffer::getSemicolonParam(const char* name, StringBuffer& out) const {
    out.clear();
    if (name == nullptr) {
        return false;
    }
    StringBuffer needle(name);
    needle.trim();
    if (needle.getSize() == 0 || !needle.appendChar('=')) {
        return false;
    }
    const char* pat = needle.getString();
    const uint32_t patLen = needle.getSize();
    for (const char* hit = std::strstr(m_text, pat); hit != nullptr;
         hit = std::strstr(hit + 1, pat)) {
        // Only a whole entry name counts: "p" must not match inside "ap=1".
        const char* q = hit;
        while (q > m_text && asciiIsBlank(q[-1])) {
            --q;
        }
        // An entry begins at the start of the text or behind a ';'. Any other hit is passed over
        // and the search resumes one byte further on.
        if (q != m_text && q[-1] != ';') {
            continue;
        }
        const char* value = hit + patLen;
        const char* end = std::strchr(value, ';');
        uint32_t n = end != nullptr ? static_cast<uint32_t>(end - value)
                                    : static_cast<uint32_t>(std::strlen(value));
        (void)out.appendN(value, n);
        return true;
    }
    return false;
}

// Moves the part behind the last c to the end of out and drops c itself: "a.b.c" with '.' leaves
// "a.b" and appends "c".
bool StringBuffer::popAfterLastChar(char c, StringBuffer& out) {
    // strrchr would find the terminating zero byte for c == 0, and p + 1 would then lie beyond the
    // text.
    if (c == 0) {
        return false;
    }
    const char* p = std::strrchr(m_text, c);
    if (p == nullptr) {
        return false;
    }
    (void)out.append(p + 1);
    // Has to follow the append, because p points into the text that is cut here.
    shortenTo(static_cast<uint32_t>(p - m_text));
    return true;
}

// Splits at the first c, which goes to neither part: "a=b=c" at '=' appends "a" to before and
// "b=c" to after. Neither output is cleared first.
bool StringBuffer::splitAtChar(char c, StringBuffer& before, StringBuffer& after) const {
    if (c == 0) {
        return false;
    }
    const char* p = std::strchr(m_text, c);
    if (p == nullptr) {
        return false;
    }
    (void)before.appendN(m_text, static_cast<uint32_t>(p - m_text));
    (void)after.append(p + 1);
    return true;
}

// Returns the bytes counted in s before the line end, not the final size, so a caller can find
// where the line stopped: " ab " with trimIt returns 4 although "ab" is stored. s must not point
// into this buffer, which is emptied before s is read.
uint32_t StringBuffer::setFromLine(const char* s, bool trimIt, bool lowerCase) {
    clearAndFree();
    if (s == nullptr) {
        return 0;
    }
    uint32_t n = 0;
    while (s[n] != 0 && s[n] != '\r' && s[n] != '\n') {
        ++n;
    }
    (void)appendN(s, n);
    if (trimIt) {
        trim();
    }
    if (lowerCase) {
        toLowerCase();
    }
    return n;
}

// Returns how many bytes were taken, so the caller can step past the word. It is 0 when s begins
// with whitespace.
uint32_t StringBuffer::appendUntilWhitespace(const char* s) {
    if (s == nullptr) {
        return 0;
    }
    uint32_t n = 0;
    while (s[n] != 0 && !asciiIsWhite(s[n])) {
        ++n;
    }
    (void)appendN(s, n);
    return n;
}

// Splits at the first '=' only, so the value may contain more of them: a = "x=1" with unquote
// gives the name a and the value x=1. A text without '=' is all name.
void StringBuffer::parseNameValue(StringBuffer& name, StringBuffer& value, bool unquote) const {
    name.clear();
    value.clear();
    const char* p = m_text;
    while (asciiIsWhite(*p)) {
        ++p;
    }
    if (*p == 0) {
        return;
    }
    const char* eq = std::strchr(p, '=');
    if (eq == nullptr) {
        (void)name.append(p);
        name.trim();
        return;
    }
    (void)name.appendN(p, static_cast<uint32_t>(eq - p));
    name.trim();
    p = eq + 1;
    while (asciiIsWhite(*p)) {
        ++p;
    }
    // The opening quote is tested after the blanks are skipped and the closing one after the trim,
    // since blanks may stand outside both.
    if (unquote && *p == '"') {
        ++p;
    }
    (void)value.append(p);
    value.trim();
    if (unquote && value.lastChar() == '"') {
        value.shorten(1);
    }
}

// Keeps what follows the last '/' or '\', whichever comes later: "a/b\c.txt" becomes "c.txt", and
// a text ending in a separator becomes empty. Without a separator the text is unchanged and the
// result is false.
bool StringBuffer::stripDirectory() {
    // The whole text is searched: a path longer than any fixed window still
    // loses all of its directories.
    const char* slash = std::strrchr(m_text, '/');
    const char* back = std::strrchr(m_text, '\\');
    const char* last = slash;
    if (last == nullptr || (back != nullptr && back > last)) {
        last = back;
    }
    if (last == nullptr) {
        return false;
    }
    uint32_t start = static_cast<uint32_t>(last + 1 - m_text);
    uint32_t n = static_cast<uint32_t>(std::strlen(last + 1));
    // Source and target overlap when the name is longer than the directory part, hence memmove.
    // The zero byte is not moved, so cutTo() must set the new end.
    std::memmove(m_text, m_text + start, n);
    cutTo(n);
    return true;
}

bool StringBuffer::splitOnAnyChar(ExtPtrArray& out, const char* delimiters, bool quotes,
                                  bool escapes) const {
    const char* set = delimiters != nullptr ? delimiters : "";
    // splitText() passes only non-zero bytes to this test. That matters because strchr also finds
    // the terminator of the set.
    return splitText(m_text, out, quotes, escapes, false, [set](const char* p) -> uint32_t {
        return std::strchr(set, *p) != nullptr ? 1 : 0;
    });
}

// A delimiter of 0 never matches, because the loop stops at the first zero byte; a non-empty text
// then becomes a single token.
bool StringBuffer::splitOnChar(ExtPtrArray& out, char delimiter, bool quotes, bool escapes) const {
    return splitText(m_text, out, quotes, escapes, true,
                     [delimiter](const char* p) -> uint32_t { return *p == delimiter ? 1 : 0; });
}

bool StringBuffer::splitLines(ExtPtrArray& out, bool quotes, bool escapes) const {
    return splitText(m_text, out, quotes, escapes, true, [](const char* p) -> uint32_t {
        if (p[0] == '\r') {
            // Taking CR LF as one break avoids an empty line between the two. p[1] may be read
            // because p[0] is not the terminator.
            return p[1] == '\n' ? 2 : 1;
        }
        return p[0] == '\n' ? 1 : 0;
    });
}

// Works on a copy, since this method is const and the line ends are rewritten before the split.
// splitOnAnyChar() treats CR and LF as separate delimiters, so an unconverted CR LF would add an
// empty token.
bool StringBuffer::splitToLines(ExtPtrArray& out) const {
    uint32_t n = static_cast<uint32_t>(std::strlen(m_text));
    StringBuffer* copy = createNewSbGrowBy(n + 4);
    if (copy == nullptr) {
        return false;
    }
    bool ok = copy->appendN(m_text, n);
    if (ok) {
        (void)copy->toLF();
        ok = copy->splitOnAnyChar(out, "\r\n", false, false);
    }
    // Runs after success and failure alike, as the copy is owned here.
    deleteSb(copy);
    return ok;
}

}  // namespace zavora
