// In-place editing of a StringBuffer: replacing, removing and keeping bytes,
// trimming, case and line-ending conversion.

#include <cstring>

#include "core/os/ErrorText.h"
#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"

namespace zavora {

// Rewrites the text in place where the result cannot grow, and otherwise moves the tail or builds
// the result in a temporary StringBuffer. Byte-wise removal goes through filterBytes, and
// replacing a single match goes through replaceSpan. The replace-all and CRLF conversions fill a
// temporary that takeSb installs only once it is complete, so an earlier failure leaves the old
// text. Temporaries that receive the buffer's own text are given its secure flag first. Steps
// based on strlen or strstr see the text up to its first zero byte, while loops over m_length also
// pass embedded zeros.
template <typename Keep>
uint32_t StringBuffer::filterBytes(uint32_t start, Keep keep) {
    if (start >= m_length) {
        return 0;
    }
    // The write index w never passes the read index r, so compacting within the same block cannot
    // overwrite a byte that is still unread.
    uint32_t w = start;
    for (uint32_t r = start; r < m_length; ++r) {
        if (keep(static_cast<unsigned char>(m_text[r]))) {
            m_text[w++] = m_text[r];
        }
    }
    uint32_t removed = m_length - w;
    cutTo(w);
    return removed;
}

// Replaces the k bytes at pos with the C string r. The span is not checked here: pos + k must not
// lie beyond the text's first zero byte, which holds for the strstr-style hits the callers pass.
// Bytes behind an embedded zero are dropped, because the tail is measured with strlen.
bool StringBuffer::replaceSpan(uint32_t pos, uint32_t k, const char* r) {
    StringBuffer copy;
    copy.setSecure(m_secure);
    if (r != nullptr && pointsInside(r)) {
        // The replacement is our own bytes, which the move below may overwrite.
        if (!copy.append(r)) {
            return false;
        }
        // The copy has to live until the memcpy below, which is why it is declared at method scope
        // and not inside this block.
        r = copy.getString();
    }
    size_t m = r != nullptr ? std::strlen(r) : 0;
    size_t tailLen = std::strlen(m_text + pos + k);
    // Summed in 64 bits so that the limit check sees the true size. For "abcdef" with pos 2, k 2
    // and r "xyz", the tail "ef" gives 2 + 3 + 2 = 7. The limit leaves one more 32-bit value for
    // the terminating zero.
    uint64_t newLen = static_cast<uint64_t>(pos) + m + tailLen;
    if (newLen > 0xFFFFFFFEu) {
        return false;
    }
    if (newLen > m_length && !ensureRoom(static_cast<uint32_t>(newLen - m_length))) {
        return false;
    }
    // The tail moves before the replacement is written, since a longer replacement would otherwise
    // overwrite its start. The two ranges can overlap, hence memmove.
    std::memmove(m_text + pos + m, m_text + pos + k, tailLen);
    std::memcpy(m_text + pos, r, m);
    uint32_t oldLen = m_length;
    m_length = static_cast<uint32_t>(newLen);
    // When the text shrinks, the bytes between the new and the old end are zeroed so that no
    // remnant of the old text stays behind the terminator.
    if (oldLen > m_length) {
        std::memset(m_text + m_length, 0, oldLen - m_length);
    }
    m_text[m_length] = 0;
    return true;
}

// ---------------------------------------------------------------------------
// Substring and character replacement

uint32_t StringBuffer::replaceAll(const char* search, const char* replacement) {
    if (search == nullptr || *search == 0) {
        return 0;
    }
    const char* hit = std::strstr(m_text, search);
    if (hit == nullptr) {
        return 0;
    }
    size_t k = std::strlen(search);
    size_t m = replacement != nullptr ? std::strlen(replacement) : 0;
    size_t textLen = std::strlen(m_text);

    StringBuffer tmp;
    tmp.setSecure(m_secure);
    // Reserve the final size in one step.
    uint64_t finalLen = textLen;
    // With equal lengths the size cannot change, so the counting pass is skipped.
    if (m != k) {
        uint64_t count = 0;
        // Steps over whole matches, exactly as the copy loop below does, so both find the same
        // hits: "aaa" holds "aa" once.
        for (const char* p = hit; p != nullptr; p = std::strstr(p + k, search)) {
            ++count;
        }
        // Adding before subtracting keeps the unsigned value from dropping below zero. Replacing
        // "&" with "&amp;" in "a&b&c" gives 5 + 2 * 5 - 2 * 1 = 13.
        finalLen = textLen + count * m - count * k;
    }
    if (finalLen > 0xFFFFFFFEu || !tmp.expandBy(static_cast<uint32_t>(finalLen))) {
        return 0;
    }
    uint32_t count = 0;
    const char* p = m_text;
    while (hit != nullptr) {
        if (!tmp.appendRaw(p, static_cast<uint32_t>(hit - p)) ||
            !tmp.appendRaw(replacement, static_cast<uint32_t>(m))) {
            return 0;
        }
        ++count;
        p = hit + k;
        hit = std::strstr(p, search);
    }
    // Copies what follows the last match, up to the first zero byte.
    if (!tmp.append(p)) {
        return 0;
    }
    takeSb(tmp);
    return count;
}

// Works like replaceAll but finds its matches with cstrIStr and lets the temporary grow as it is
// filled instead of counting the matches first. Zero again covers both no match and failure, with
// the text kept.
uint32_t StringBuffer::replaceAllNoCase(const char* search, const char* replacement) {
    if (search == nullptr || *search == 0) {
        return 0;
    }
    const char* hit = cstrIStr(m_text, search);
    if (hit == nullptr) {
        return 0;
    }
    size_t k = std::strlen(search);
    size_t m = replacement != nullptr ? std::strlen(replacement) : 0;
    StringBuffer tmp;
    tmp.setSecure(m_secure);
    uint32_t count = 0;
    const char* p = m_text;
    while (hit != nullptr) {
        if (!tmp.appendRaw(p, static_cast<uint32_t>(hit - p)) ||
            !tmp.appendRaw(replacement, static_cast<uint32_t>(m))) {
            return 0;
        }
        ++count;
        p = hit + k;
        hit = cstrIStr(p, search);
    }
    if (!tmp.append(p)) {
        return 0;
    }
    takeSb(tmp);
    return count;
}

bool StringBuffer::replaceFirst(const char* search, const char* replacement, bool ignoreCase) {
    if (search == nullptr || *search == 0) {
        return false;
    }
    const char* hit = ignoreCase ? cstrIStr(m_text, search) : std::strstr(m_text, search);
    if (hit == nullptr) {
        return false;
    }
    // Turned into an offset because replaceSpan may need more room, after which a pointer into the
    // old block might no longer hold.
    uint32_t pos = static_cast<uint32_t>(hit - m_text);
    if (replacement == nullptr) {
        // The text stays, cut at its first zero byte.
        return replaceSpan(pos, 0, "");
    }
    return replaceSpan(pos, static_cast<uint32_t>(std::strlen(search)), replacement);
}

// Walks the matches from the left without overlap and keeps the last one, so in "aaa" a search for
// "aa" selects offset 0. As in replaceFirst, a null replacement leaves the match in place and
// still reports the result of replaceSpan.
bool StringBuffer::replaceLast(const char* search, const char* replacement) {
    if (search == nullptr || *search == 0) {
        return false;
    }
    size_t k = std::strlen(search);
    const char* last = nullptr;
    for (const char* p = std::strstr(m_text, search); p != nullptr;
         p = std::strstr(p + k, search)) {
        last = p;
    }
    if (last == nullptr) {
        return false;
    }
    uint32_t pos = static_cast<uint32_t>(last - m_text);
    if (replacement == nullptr) {
        return replaceSpan(pos, 0, "");
    }
    return replaceSpan(pos, static_cast<uint32_t>(k), replacement);
}

// Replaces what lies between the first start marker and the next end marker. With markers "[" and
// "]" and replacement "y", "a[x]b" becomes "a[y]b", or "ayb" when removeMarkers is set. Unlike in
// replaceFirst, a null replacement is refused.
bool StringBuffer::replaceBetween(const char* startMarker, const char* endMarker,
                                  const char* replacement, bool removeMarkers) {
    if (startMarker == nullptr || endMarker == nullptr || replacement == nullptr || m_length == 0) {
        return false;
    }
    const char* start = std::strstr(m_text, startMarker);
    if (start == nullptr) {
        return false;
    }
    size_t startLen = std::strlen(startMarker);
    // The search starts behind the start marker, so the same string can serve as both markers, as
    // in "*a*".
    const char* end = std::strstr(start + startLen, endMarker);
    if (end == nullptr) {
        return false;
    }
    size_t endLen = std::strlen(endMarker);

    StringBuffer tmp;
    tmp.setSecure(m_secure);
    bool ok = tmp.appendRaw(m_text, static_cast<uint32_t>(start - m_text));
    if (ok && !removeMarkers) {
        ok = tmp.append(startMarker);
    }
    ok = ok && tmp.append(replacement);
    if (ok && !removeMarkers) {
        ok = tmp.append(endMarker);
    }
    ok = ok && tmp.append(end + endLen);
    // Room for the result before clear(), so a failure keeps the old text.
    if (!ok || (tmp.m_length > m_length && !expandBy(tmp.m_length - m_length))) {
        return false;
    }
    clear();
    return appendN(tmp.m_text, tmp.m_length);
}

uint32_t StringBuffer::replaceSubstrWithChar(const char* search, char c) {
    if (search == nullptr || *search == 0) {
        return 0;
    }
    uint32_t count = 0;
    // A one-byte search keeps the length, so the bytes are overwritten where they stand and
    // embedded zeros are passed over. The longer search below ends at the first zero byte and cuts
    // the text there.
    if (search[1] == 0) {
        for (uint32_t i = 0; i < m_length; ++i) {
            if (m_text[i] == search[0]) {
                m_text[i] = c;
                ++count;
            }
        }
        return count;
    }
    size_t k = std::strlen(search);
    uint32_t w = 0;
    uint32_t r = 0;
    while (m_text[r] != 0) {
        // strncmp stops at the terminator, so a partial match at the end of the text does not read
        // past it. Since k is at least 2 here, w stays at or behind r.
        if (std::strncmp(m_text + r, search, k) == 0) {
            m_text[w++] = c;
            r += static_cast<uint32_t>(k);
            ++count;
        } else {
            m_text[w++] = m_text[r++];
        }
    }
    cutTo(w);
    return count;
}

uint32_t StringBuffer::replaceChar(char from, char to) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < m_length; ++i) {
        if (m_text[i] == from) {
            m_text[i] = to;
            ++count;
        }
    }
    return count;
}

void StringBuffer::replaceAnyOfFive(const char* set, char to) {
    if (set == nullptr) {
        return;
    }
    // Up to five bytes of the set, stopping early at a NUL so that a shorter
    // string is never read past its end.
    size_t n = 0;
    while (n < 5 && set[n] != 0) {
        ++n;
    }
    for (uint32_t i = 0; i < m_length; ++i) {
        // memchr looks only at the n bytes counted above, so an empty set replaces nothing.
        if (m_text[i] != 0 && std::memchr(set, m_text[i], n) != nullptr) {
            m_text[i] = to;
        }
    }
}

// Swaps the two characters in which the URL alphabet differs from standard Base64. The length
// stays the same and no '=' padding is added.
void StringBuffer::base64UrlToStd() {
    for (uint32_t i = 0; i < m_length; ++i) {
        if (m_text[i] == '-') {
            m_text[i] = '+';
        } else if (m_text[i] == '_') {
            m_text[i] = '/';
        }
    }
}

// ---------------------------------------------------------------------------
// Removing and keeping bytes

uint32_t StringBuffer::removeChar(char c) {
    unsigned char uc = static_cast<unsigned char>(c);
    return filterBytes(0, [uc](unsigned char b) { return b != uc; });
}

// Bytes before start are left alone, and a start at or past the end changes nothing.
void StringBuffer::removeCharFrom(char c, uint32_t start) {
    unsigned char uc = static_cast<unsigned char>(c);
    filterBytes(start, [uc](unsigned char b) { return b != uc; });
}

void StringBuffer::removeChunk(uint32_t index, uint32_t count) {
    // A range that reaches past the end is ignored as a whole, not clipped. The sum is made in 64
    // bits so that a huge count cannot wrap around and pass the test.
    if (index >= m_length || static_cast<uint64_t>(index) + count > m_length) {
        return;
    }
    const char* rest = m_text + index + count;
    size_t restLen = std::strlen(rest);
    std::memmove(m_text + index, rest, restLen);
    cutTo(index + static_cast<uint32_t>(restLen));
}

// Multi-byte UTF-8 characters vanish completely, since both their lead and continuation bytes are
// 0x80 or above.
void StringBuffer::removeHighBitBytes() {
    filterBytes(0, [](unsigned char b) { return b < 0x80; });
}

void StringBuffer::keepDigitsAndSpaces() {
    filterBytes(0, [](unsigned char b) { return asciiIsDigit(b) || b == ' '; });
}

// Bytes from 0x80 up are kept without a closer look, so UTF-8 letters in a name survive.
void StringBuffer::keepXmlNameChars() {
    filterBytes(0, [](unsigned char b) {
        return asciiIsAlpha(b) || asciiIsDigit(b) || b >= 0x80 || b == '!' || b == '-' || b == '.' ||
               b == ':' || b == '_';
    });
}

bool StringBuffer::chopAtFirstChar(char c) {
    // The search covers m_length bytes, so a zero byte can be searched for too: an embedded one is
    // found, the terminator is not.
    const void* p = std::memchr(m_text, c, m_length);
    if (p == nullptr) {
        return false;
    }
    cutTo(static_cast<uint32_t>(static_cast<const char*>(p) - m_text));
    return true;
}

bool StringBuffer::chopAtLastChar(char c) {
    const char* p = findLastChar(c);
    if (p == nullptr) {
        return false;
    }
    cutTo(static_cast<uint32_t>(p - m_text));
    return true;
}

bool StringBuffer::chopAtSubstring(const char* s, bool keep) {
    if (s == nullptr || *s == 0) {
        return false;
    }
    const char* p = std::strstr(m_text, s);
    if (p == nullptr) {
        return false;
    }
    uint32_t at = static_cast<uint32_t>(p - m_text);
    // With keep the cut falls behind the match: "a--b" chopped at "--" leaves "a--", and without
    // keep it leaves "a".
    if (keep) {
        at += static_cast<uint32_t>(std::strlen(s));
    }
    cutTo(at);
    return true;
}

// ---------------------------------------------------------------------------
// White space, case and line endings

uint32_t StringBuffer::trim() {
    uint32_t oldLen = m_length;
    uint32_t lead = 0;
    while (lead < m_length && asciiIsWhite(m_text[lead])) {
        ++lead;
    }
    if (lead > 0) {
        size_t restLen = std::strlen(m_text + lead);
        std::memmove(m_text, m_text + lead, restLen);
        cutTo(static_cast<uint32_t>(restLen));
    }
    uint32_t len = m_length;
    while (len > 0 && asciiIsWhite(m_text[len - 1])) {
        --len;
    }
    cutTo(len);
    return oldLen - m_length;
}

uint32_t StringBuffer::trimTrailingCRLFs() {
    uint32_t oldLen = m_length;
    uint32_t len = m_length;
    while (len > 0 && (m_text[len - 1] == '\r' || m_text[len - 1] == '\n')) {
        --len;
    }
    cutTo(len);
    return oldLen - len;
}

// Turns tabs, CR and LF into spaces and reduces each run to one space: "a \t\r\nb" becomes "a b"
// and 3 is returned. The ends are not trimmed, so a leading or trailing run leaves one space.
uint32_t StringBuffer::collapseWhitespace() {
    uint32_t w = 0;
    for (uint32_t r = 0; r < m_length; ++r) {
        char c = m_text[r];
        if (c == '\t' || c == '\r' || c == '\n') {
            c = ' ';
        }
        // Compares with the last byte written, not the last byte read, because that one has
        // already been converted to a space.
        if (c == ' ' && w > 0 && m_text[w - 1] == ' ') {
            continue;
        }
        m_text[w++] = c;
    }
    uint32_t removed = m_length - w;
    cutTo(w);
    return removed;
}

// Judges each byte alone up to the first zero: 0x41 becomes 0x61 and 0xC9 becomes 0xE9. The length
// never changes.
void StringBuffer::toLowerCase() {
    for (uint32_t i = 0; i < m_length && m_text[i] != 0; ++i) {
        unsigned char c = static_cast<unsigned char>(m_text[i]);
        if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDF)) {
            m_text[i] = static_cast<char>(c + 0x20);
        }
    }
}

void StringBuffer::toUpperCase() {
    for (uint32_t i = 0; i < m_length && m_text[i] != 0; ++i) {
        unsigned char c = static_cast<unsigned char>(m_text[i]);
        if ((c >= 'a' && c <= 'z') || c >= 0xE0) {
            m_text[i] = static_cast<char>(c - 0x20);
        }
    }
}

// Makes every lone CR or LF a CRLF pair and returns how many there were; 0 also stands for a
// failure that kept the text. For "a\nb\r\nc\r" two line ends are lone, so 7 bytes become 9.
uint32_t StringBuffer::toCRLF() {
    uint32_t lone = 0;
    for (uint32_t i = 0; i < m_length; ++i) {
        if (m_text[i] == '\r') {
            if (i + 1 < m_length && m_text[i + 1] == '\n') {
                // Skips the LF of a complete pair so that it is not counted as a lone one.
                ++i;
            } else {
                ++lone;
            }
        } else if (m_text[i] == '\n') {
            ++lone;
        }
    }
    if (lone == 0) {
        return 0;
    }
    uint64_t finalLen = static_cast<uint64_t>(m_length) + lone;
    StringBuffer tmp;
    tmp.setSecure(m_secure);
    if (finalLen > 0xFFFFFFFEu || !tmp.expandBy(static_cast<uint32_t>(finalLen))) {
        return 0;
    }
    // Room is reserved: the writes below cannot fail.
    for (uint32_t i = 0; i < m_length; ++i) {
        char c = m_text[i];
        if (c == '\r' || c == '\n') {
            // Pairs must be recognised just as in the counting pass above, because the reserved
            // size rests on that count and these writes check no bounds.
            if (c == '\r' && i + 1 < m_length && m_text[i + 1] == '\n') {
                ++i;
            }
            tmp.m_text[tmp.m_length++] = '\r';
            tmp.m_text[tmp.m_length++] = '\n';
        } else {
            tmp.m_text[tmp.m_length++] = c;
        }
    }
    tmp.m_text[tmp.m_length] = 0;
    takeSb(tmp);
    return lone;
}

// Only complete pairs are converted, so a lone CR stays. As a two-byte search, it also cuts the
// text at its first zero byte.
uint32_t StringBuffer::toLF() { return replaceSubstrWithChar("\r\n", '\n'); }

// ---------------------------------------------------------------------------
// Appending built on the editing operations

bool StringBuffer::appendNameQuotedValue(const char* name, const char* value) {
    if (!append(name) || !appendChar2('=', '"')) {
        return false;
    }
    if (value != nullptr && std::strchr(value, '"') != nullptr) {
        StringBuffer tmp(value);
        tmp.setSecure(m_secure);
        // The value is known to contain a quote, so an empty copy or zero replacements can only
        // mean that a step failed.
        if (tmp.getSize() == 0 || tmp.replaceAll("\"", "\\\"") == 0 || !appendSb(tmp)) {
            return false;
        }
    } else if (!append(value)) {
        return false;
    }
    return appendChar('"');
}

bool StringBuffer::appendErrorText(uint32_t errorCode) {
    // A code without message text appends the single letter x, as the system
    // formatter's untouched work area would.
    const char* msg = os::winErrorMessage(errorCode);
    bool ok = append(msg != nullptr ? msg : "x");
    // The whole text is trimmed, not only the appended part.
    trim();
    return ok;
}

// The error code is read before appendErrorText starts, so nothing done while appending can change
// which error is reported.
bool StringBuffer::appendThreadErrorText() { return appendErrorText(os::lastWinError()); }

}  // namespace zavora
