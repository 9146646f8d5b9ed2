// XString: questions (emptiness, equality, searching) and edits (cutting,
// replacing, trimming, case mapping), and loading text in a named charset.

#include "core/text/XString.h"

#include <cstdint>
#include <cstring>

#include "core/containers/zvHashMap.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/CodePages.h"
#include "core/text/AsciiChar.h"
#include "core/text/ZvStr.h"
#include "encoding/charset/EncodingConvert.h"
#include "encoding/charset/UnicodeRoutines.h"
#include "encoding/charset/zvCharset.h"

namespace zavora {

namespace {

// The narrow working form is UTF-8. The wide one is UTF-16 in the byte order of the host, so
// converted units can be copied straight into a char16_t without swapping bytes.
constexpr uint32_t kCpUtf8 = 65001;
constexpr uint32_t kCpUtf16 = isLittleEndianHost() ? 1200 : 1201;

// s past a complete leading UTF-8 byte-order mark.
const char* skipBom(const char* s) {
    // The tests run left to right and stop at the first mismatch, so a text shorter than three
    // bytes is never read past its terminating zero. Null passes through unchanged.
    if (s != nullptr && static_cast<uint8_t>(s[0]) == 0xEF && static_cast<uint8_t>(s[1]) == 0xBB &&
        static_cast<uint8_t>(s[2]) == 0xBF) {
        return s + 3;
    }
    return s;
}

// The UTF-16 unit of one byte of the ANSI code page; 0 when it has none
// (a lead byte of a double-byte page, for instance).
char16_t ansiCharToUnit(char ch) {
    DataBuffer out;
    LogNull log;
    EncodingConvert conv;
    (void)conv.EncConvert(os::getAnsiCodePage(), kCpUtf16, &ch, 1, out, log);
    // Only a result of exactly one UTF-16 unit counts. On page 1252 the byte 0xE9 gives the two
    // bytes of U+00E9, while empty output or a surrogate pair ends as 0.
    if (out.getSize() != 2) {
        return 0;
    }
    char16_t u;
    std::memcpy(&u, out.getData(), 2);
    return u;
}

// Pages in which one byte may be the second half of a two-byte character:
// a single byte cannot be searched or replaced in their ANSI form safely.
bool ansiPageIsMultiByte() {
    uint32_t page = os::getAnsiCodePage();
    // These are the double-byte East Asian pages. On page 932, for example, the second byte of a
    // character can be 0x5C, the same value as a backslash, so a byte search could hit the middle
    // of a character. The character edits below use the wide form for these pages.
    return page == 932 || page == 936 || page == 949 || page == 950 || page == 1361;
}

// Continuation bytes announced by a UTF-8 lead byte.
uint32_t continuationCount(uint8_t lead) {
    // ASCII bytes and stray continuation bytes announce nothing, so a caller that skips lead plus
    // count still moves on by one byte in malformed text. For example 0xC3 gives 1 and 0xE2 gives
    // 2.
    if (lead < 0xC0) {
        return 0;
    }
    if (lead < 0xE0) {
        return 1;
    }
    if (lead < 0xF0) {
        return 2;
    }
    if (lead < 0xF8) {
        return 3;
    }
    if (lead < 0xFC) {
        return 4;
    }
    return 5;
}

// Case-insensitive equality of two NUL-terminated UTF-8 texts.
bool utf8EqualsNoCase(const char* text, const char* s) {
    const uint8_t* t = reinterpret_cast<const uint8_t*>(text);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s);
    for (;;) {
        // The end of s is tested first: the texts match only if both end at the same step, and a
        // text that is a mere prefix of the other fails here or at the next test.
        if (*p == 0) {
            return *t == 0;
        }
        if (*t == 0) {
            return false;
        }
        // ASCII bytes are compared without decoding. Once this branch is passed *p is a lead byte
        // of 0x80 or above, so an ASCII byte on the other side cannot match.
        if (*p < 0x80) {
            if (*t >= 0x80 || asciiToLower(*t) != asciiToLower(*p)) {
                return false;
            }
            ++t;
            ++p;
            continue;
        }
        if (*t < 0x80) {
            return false;
        }
        uint32_t pt = 0;
        uint32_t ps = 0;
        uint32_t ct = utf8DecodeCodePoint(reinterpret_cast<const char*>(t), pt);
        uint32_t cs = utf8DecodeCodePoint(reinterpret_cast<const char*>(p), ps);
        // Lower-casing is needed only when the code points differ. C3 89 and C3 A9 decode to
        // U+00C9 and U+00E9, which share a lower-case form, so they are equal here.
        if (ct != cs && utf16ToLower(static_cast<char16_t>(ct)) !=
                            utf16ToLower(static_cast<char16_t>(cs))) {
            return false;
        }
        // Each side advances by its own sequence length, since two case variants may take
        // different numbers of bytes in UTF-8.
        uint32_t nt = continuationCount(*t);
        uint32_t ns = continuationCount(*p);
        ++t;
        ++p;
        for (uint32_t i = 0; i < nt; ++i, ++t) {
            // A sequence may be cut short by the terminator, for instance when beginsWithUtf8
            // copies a fixed number of bytes and splits a character. Stopping here keeps the
            // pointer from stepping over the zero.
            if (*t == 0) {
                return false;
            }
        }
        for (uint32_t i = 0; i < ns; ++i, ++p) {
            if (*p == 0) {
                return false;
            }
        }
    }
}

// Counts units before the first zero unit; p must not be null and must be terminated.
template <typename Unit>
uint32_t unitCount(const Unit* p) {
    uint32_t n = 0;
    while (p[n] != 0) {
        ++n;
    }
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Questions

bool XString::isEmpty() {
    if (m_utf8Valid != 0) {
        return m_utf8.getSize() == 0;
    }
    if (m_ansiValid != 0) {
        return m_ansi.getSize() == 0;
    }
    // The wide buffer counts its terminating zero unit in its size, so an empty text occupies 2
    // bytes as UTF-16 or 4 as UTF-32. A buffer with no bytes also counts as empty.
    return m_wide.getSize() <= (m_wideIsUtf16 != 0 ? 2u : 4u);
}

bool XString::is7bit() {
    if (m_ansiValid != 0) {
        return m_ansi.is7bit(0);
    }
    getUtf8();
    return m_utf8.is7bit(0);
}

bool XString::equalsUtf8(const char* s) {
    if (s == nullptr || *s == 0) {
        return isEmpty();
    }
    getUtf8();
    return m_utf8.equals(skipBom(s));
}

// Picks the comparison by what the other string already holds, so that it is converted only when
// ANSI is its sole valid form.
bool XString::equalsX(XString& other) {
    if (&other == this) {
        return true;
    }
    if (other.m_utf8Valid != 0) {
        getUtf8();
        return m_utf8.equalsSb(other.m_utf8);
    }
    if (other.m_wideValid != 0) {
        // Both wide buffers must have the same unit width before their bytes are compared, so this
        // string is brought to the width of the other.
        if (other.m_wideIsUtf16 != 0) {
            getUtf16();
        } else {
            getUtf32();
        }
        return m_wide.equals(other.m_wide);
    }
    // Only the ANSI form of the other is left. Both sides go through UTF-8, which makes this the
    // one path that builds a form in the other string.
    getUtf8();
    other.getUtf8();
    return m_utf8.equalsSb(other.m_utf8);
}

bool XString::equalsNoCaseAscii(const char* s) {
    getUtf8();
    const uint8_t* t = reinterpret_cast<const uint8_t*>(m_utf8.getString());
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s != nullptr ? s : "");
    for (;; ++t, ++p) {
        // This test comes before the end test and the comparison, so a non-ASCII byte reached in
        // the text fails the match whatever s holds there.
        if (*t >= 0x80) {
            return false;
        }
        if (*t == 0 || *p == 0) {
            return *t == *p;
        }
        if (asciiToLower(*t) != asciiToLower(*p)) {
            return false;
        }
    }
}

bool XString::equalsNoCaseUtf8(const char* s) {
    s = skipBom(s != nullptr ? s : "");
    const char* text = getUtf8();
    // The caller may pass the pointer it got from getUtf8; the same address needs no walk through
    // the text.
    if (s == text) {
        return true;
    }
    return utf8EqualsNoCase(text, s);
}

bool XString::beginsWithUtf8(const char* s, bool noCase) {
    if (s == nullptr) {
        return false;
    }
    s = skipBom(s);
    if (*s == 0) {
        return true;
    }
    getUtf8();
    if (!noCase) {
        return m_utf8.beginsWith(s);
    }
    uint32_t n = 0;
    // n is the byte length of s. It bounds the part of the text that is examined, so a shorter
    // text must be refused before its first n bytes are read.
    if (!cstrLen32(s, n) || m_utf8.getSize() < n) {
        return false;
    }
    if (m_utf8.is7bit(n)) {
        return m_utf8.beginsWithIgnoreCaseN(s, n);
    }
    // Non-ASCII bytes need comparison by code point, and that works on terminated texts. The first
    // n bytes are therefore copied into a string of their own.
    XString head;
    if (!head.setFromUtf8N(m_utf8.getString(), n)) {
        return false;
    }
    return head.equalsNoCaseUtf8(s);
}

bool XString::endsWithUtf8(const char* s, bool noCase) {
    if (s == nullptr) {
        return false;
    }
    s = skipBom(s);
    if (*s == 0) {
        return true;
    }
    getUtf8();
    if (!noCase) {
        return m_utf8.endsWith(s);
    }
    uint32_t n = 0;
    const uint32_t size = m_utf8.getSize();
    if (!cstrLen32(s, n) || size < n) {
        return false;
    }
    // The size test above keeps this subtraction from wrapping. With a text of 10 bytes and an s
    // of 4, the tail starts at offset 6.
    const char* tail = m_utf8.getString() + (size - n);
    bool ascii = true;
    for (uint32_t i = 0; i < n; ++i) {
        if (static_cast<uint8_t>(tail[i]) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        return cstrNICmp(tail, s, n) == 0;
    }
    // The tail already ends with the text, but it goes through a temporary string to reuse the
    // code point comparison of equalsNoCaseUtf8.
    XString end;
    if (!end.setFromUtf8N(tail, n)) {
        return false;
    }
    return end.equalsNoCaseUtf8(s);
}

bool XString::containsUtf8(const char* s) {
    if (s == nullptr) {
        return false;
    }
    getUtf8();
    return m_utf8.containsSubstring(skipBom(s));
}

bool XString::containsNoCase(const char* s) {
    if (s == nullptr) {
        return false;
    }
    XString pattern;
    if (!pattern.setFromUtf8(s)) {
        return false;
    }
    // The pointer belongs to pattern, which stays alive and unchanged until the search is over.
    const char* ansiPattern = pattern.getAnsi();
    getAnsi();
    return m_ansi.containsSubstringNoCase(ansiPattern);
}

// Both texts are searched as UTF-16, so a character outside the basic plane counts as two. In the
// text x, U+1F600, y the position of y is 3. An s that is empty after its mark is found at 0.
int XString::indexOfUtf8(const char* s) {
    if (s == nullptr) {
        return -1;
    }
    XString pattern;
    if (!pattern.setFromUtf8(skipBom(s))) {
        return -1;
    }
    const char16_t* p = pattern.getUtf16();
    const uint32_t m = unitCount(p);
    const char16_t* text = getUtf16();
    const uint32_t n = unitCount(text);
    if (m == 0) {
        return 0;
    }
    // Writing the bound as i + m <= n avoids the unsigned n - m, which would wrap when the pattern
    // is longer than the text.
    for (uint32_t i = 0; i + m <= n; ++i) {
        if (std::memcmp(text + i, p, m * sizeof(char16_t)) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

const char* XString::findLastCharUtf8(char ch) {
    getUtf8();
    return m_utf8.findLastChar(ch);
}

// ---------------------------------------------------------------------------
// Edits by character

bool XString::chopAtChar(char ch) {
    // On a single-byte page one byte is one character, so a valid ANSI form is edited in place.
    // Otherwise the edit runs on UTF-16 units. removeChar and replaceChar choose in the same way.
    if (m_ansiValid != 0 && !ansiPageIsMultiByte()) {
        if (m_ansi.chopAtFirstChar(ch)) {
            // The other forms now hold the old text. Their memory is released and their flags are
            // cleared together, which leaves ANSI as the only valid form.
            m_utf8.clear();
            m_wide.clearAndFree();
            m_utf8Valid = 0;
            m_wideValid = 0;
        }
        return true;
    }
    char16_t unit = ansiCharToUnit(ch);
    getUtf16();
    // When nothing was cut the narrow forms still match the text, so their flags stay set and no
    // later getter has to rebuild them.
    if (m_wide.chopAtWideChar(unit)) {
        m_ansiValid = 0;
        m_utf8Valid = 0;
    }
    return true;
}

bool XString::removeChar(char ch) {
    if (m_ansiValid != 0 && !ansiPageIsMultiByte()) {
        if (m_ansi.removeChar(ch) != 0) {
            m_utf8.clear();
            m_wide.clearAndFree();
            m_utf8Valid = 0;
            m_wideValid = 0;
        }
        return true;
    }
    char16_t unit = ansiCharToUnit(ch);
    getUtf16();
    // The size before and after tells whether a unit was removed; the narrow forms are given up
    // only in that case.
    const uint32_t before = m_wide.getSize();
    m_wide.removeWideChar(unit);
    if (m_wide.getSize() != before) {
        m_ansiValid = 0;
        m_utf8Valid = 0;
    }
    return true;
}

bool XString::replaceChar(char a, char b) {
    if (m_ansiValid != 0 && !ansiPageIsMultiByte()) {
        if (m_ansi.replaceChar(a, b) != 0) {
            m_utf8.clear();
            m_wide.clearAndFree();
            m_utf8Valid = 0;
            m_wideValid = 0;
        }
        return true;
    }
    char16_t ua = ansiCharToUnit(a);
    char16_t ub = ansiCharToUnit(b);
    // A character without a single UTF-16 unit cannot be replaced here, and writing a zero unit
    // would end the text early. The text is left as it is and the call still succeeds.
    if (ua == 0 || ub == 0) {
        return true;
    }
    getUtf16();
    m_wide.replaceWideChar(ua, ub);
    m_ansiValid = 0;
    m_utf8Valid = 0;
    return true;
}

// ---------------------------------------------------------------------------
// Edits of the UTF-8 form

bool XString::chopAtStrUtf8(const char* s, bool keep) {
    getUtf8();
    if (s == nullptr || !m_utf8.chopAtSubstring(s, keep)) {
        return false;
    }
    m_wideValid = 0;
    m_ansiValid = 0;
    return true;
}

// The replacement runs either on the UTF-8 bytes or, for a case-insensitive request with non-ASCII
// arguments, on the wide form. In both cases UTF-8 ends as the only valid form if anything was
// replaced.
uint32_t XString::replaceAllUtf8(const char* find, const char* repl, bool noCase) {
    getUtf8();
    uint32_t count = 0;
    if (!noCase) {
        count = m_utf8.replaceAll(find, repl);
    } else if (isAscii7(find) && isAscii7(repl)) {
        count = m_utf8.replaceAllNoCase(find, repl);
    } else {
        // Case folding beyond ASCII works on UTF-16 units.
        XString f;
        XString r;
        if (!f.setFromUtf8(find) || !r.setFromUtf8(repl)) {
            return 0;
        }
        getUtf16();
        count = m_wide.replaceAllWide(f.getUtf16(), r.getUtf16());
        if (count != 0) {
            m_ansiValid = 0;
            m_utf8Valid = 0;
            // UTF-8 must be rebuilt while the wide form is still valid. The shared step below
            // clears the wide and ANSI flags, and without this call no form would be left to hold
            // the text.
            getUtf8();
        }
    }
    if (count != 0) {
        m_wideValid = 0;
        m_ansiValid = 0;
    }
    return count;
}

bool XString::replaceFirstUtf8(const char* find, const char* repl, bool noCase) {
    getUtf8();
    if (!m_utf8.replaceFirst(find, repl, noCase)) {
        return false;
    }
    m_wideValid = 0;
    m_ansiValid = 0;
    return true;
}

bool XString::replaceLastUtf8(const char* find, const char* repl) {
    getUtf8();
    if (!m_utf8.replaceLast(find, repl)) {
        return false;
    }
    m_wideValid = 0;
    m_ansiValid = 0;
    return true;
}

uint32_t XString::trim() {
    // The ANSI form is trimmed directly only when UTF-8 is not current, which saves a conversion.
    // The characters removed are ASCII; the count is in bytes of whichever form was trimmed.
    if (m_utf8Valid == 0 && m_ansiValid != 0) {
        uint32_t n = m_ansi.trim();
        if (n != 0) {
            m_utf8Valid = 0;
            m_wideValid = 0;
        }
        return n;
    }
    getUtf8();
    uint32_t n = m_utf8.trim();
    if (n != 0) {
        m_wideValid = 0;
        m_ansiValid = 0;
    }
    return n;
}

namespace {

// True when the ANSI page's upper half follows the Latin-1 case layout that
// the string buffer's byte case mapping knows.
bool ansiPageHasLatinCase() {
    uint32_t page = os::getAnsiCodePage();
    return page == 1250 || page == 1252 || page == 28591 || page == 28592;
}

}  // namespace

bool XString::toLowerCase() { return changeCase(false); }

bool XString::toUpperCase() { return changeCase(true); }

bool XString::changeCase(bool upper) {
    // The byte mapping is used only on pages whose layout it knows. Others, such as the Cyrillic
    // page 1251, take the UTF-16 path, as does any text without a valid ANSI form.
    if (m_ansiValid != 0 && ansiPageHasLatinCase()) {
        if (upper) {
            m_ansi.toUpperCase();
        } else {
            m_ansi.toLowerCase();
        }
        m_wideValid = 0;
        m_utf8Valid = 0;
        return true;
    }
    getUtf16();
    if (upper) {
        m_wide.toUpperUtf16();
    } else {
        m_wide.toLowerUtf16();
    }
    m_ansiValid = 0;
    m_utf8Valid = 0;
    return true;
}

bool XString::prependZeroIfOdd() {
    // The length comes from a form that is already valid where possible. For hex digits the ANSI
    // and UTF-8 lengths agree: "abc" has 3 bytes and becomes "0abc", while "abcd" stays as it is.
    uint32_t n = m_ansiValid != 0 ? m_ansi.getSize() : getSizeUtf8();
    if (n % 2 == 0) {
        return true;
    }
    getUtf8();
    if (!m_utf8.prepend("0")) {
        return false;
    }
    m_wideValid = 0;
    m_ansiValid = 0;
    return true;
}

bool XString::extractBetween(const char* m1, const char* m2, const char* end, XString& out) {
    // out is emptied before this text is read, so it must be a different string. It also means
    // that a missing marker leaves out empty.
    out.clear();
    const char* p = getUtf8();
    const char* markers[2] = {m1, m2};
    // Each marker is looked for after the end of the one before, and a null or empty marker is
    // skipped. In "a=1;b=2;" with markers "b" and "=" and end ";", p moves to offset 5, then 6,
    // and the result is "2".
    for (const char* marker : markers) {
        if (marker == nullptr || *marker == 0) {
            continue;
        }
        const char* hit = cstrStr(p, marker);
        if (hit == nullptr) {
            return false;
        }
        p = hit + cstrLen(marker);
    }
    if (end == nullptr || *end == 0) {
        return out.setFromUtf8(p);
    }
    const char* stop = cstrStr(p, end);
    if (stop == nullptr) {
        return false;
    }
    return out.setFromUtf8N(p, static_cast<uint32_t>(stop - p));
}

bool XString::applyTemplateVars(const _zvHashMap& vars, int encodingId) {
    if (m_magic != kMagic) {
        return false;
    }
    getUtf8();
    // The other forms are given up before the substitution, whatever its result, so UTF-8 is the
    // only valid form afterwards even if no variable was found.
    m_wideValid = 0;
    m_ansiValid = 0;
    return m_utf8.applyTemplateVars(vars, encodingId);
}

// ---------------------------------------------------------------------------
// Text from bytes in a named charset

bool XString::setFromCharsetBytes(const char* charset, DataBuffer& db, LogBase* log) {
    _zvCharset cs;
    (void)cs.setByName(charset);
    uint32_t page = cs.getCodePage();
    // A charset without a code page is read as text of the system ANSI page.
    if (page == 0) {
        page = os::getAnsiCodePage();
    }
    if (page == kCpUtf8) {
        // Only a request for UTF-8 is open to correction by the bytes themselves. If detection
        // reports 1200, for example, the data is converted from UTF-16 instead; any other named
        // charset is taken at its word.
        int detected = db.detectUnicodeCodePage();
        if (detected > 0 && detected != static_cast<int>(kCpUtf8)) {
            page = static_cast<uint32_t>(detected);
        }
    }
    if (page == kCpUtf8) {
        return takeUtf8Db(db);
    }
    DataBuffer out;
    // The intermediate buffer carries the same secrecy mark as the string, set before any text is
    // written to it.
    out.m_secure = m_secure != 0;
    LogNull nullLog;
    EncodingConvert conv;
    (void)conv.EncConvert(page, kCpUtf8, db.getData(), db.getSize(), out,
                          log != nullptr ? *log : nullLog);
    if (!out.appendByte(0)) {
        return false;
    }
    return takeUtf8Db(out);
}

bool XString::loadFile(const char* pathUtf8, const char* charset, LogBase* log) {
    // Clearing first is what makes the text empty on each early failure return below.
    clear();
    DataBuffer bytes;
    // The mark is set before the file is read, so the raw bytes of a secret text are held in a
    // buffer already marked secure.
    bytes.m_secure = m_secure != 0;
    if (!bytes.loadFile(pathUtf8, log)) {
        return false;
    }
    StringBuffer name;
    (void)name.append(charset);
    if (name.endsWith("-verify")) {
        // The suffix has 7 characters, so "utf-8-verify" becomes "utf-8". The shortened name is
        // then used both for the check and for the final decoding.
        name.shorten(7);
        bool valid = true;
        if (name.equalsIgnoreCase("utf-8")) {
            // UTF-8 is checked directly on the bytes; other charsets with a code page are checked
            // by converting them.
            if (!isValidUtf8(bytes.getData(), bytes.getSize(), bytes.getSize())) {
                if (log != nullptr) {
                    log->logError("Is not valid utf-8.");
                }
                valid = false;
            }
        } else {
            _zvCharset cs;
            (void)cs.setByName(name.getString());
            if (cs.getCodePage() > 0) {
                // A trial conversion; one that had to drop or replace a
                // character found bytes the charset does not define.
                DataBuffer trial;
                LogNull nullLog;
                EncodingConvert conv;
                // The converted output is thrown away; only the return value and the record of
                // imperfect conversion matter. The null log keeps trial messages out of the
                // caller's log.
                bool ok = conv.EncConvert(cs.getCodePage(), 12000, bytes.getData(),
                                          bytes.getSize(), trial, nullLog);
                if (!ok || conv.wasImperfect()) {
                    if (log != nullptr) {
                        log->logError("Bytes are not valid for the charset.");
                        log->logData("charset", name.getString());
                    }
                    valid = false;
                }
            }
        }
        if (!valid) {
            return false;
        }
    }
    // The raw bytes were only read by the checks, so the real decoding starts from the unchanged
    // file content.
    return setFromCharsetBytes(name.getString(), bytes, log);
}

}  // namespace zavora
