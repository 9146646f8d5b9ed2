/*
 * Converts text between two code pages and appends the result to the caller's buffer. The entry
 * points taking a charset name or adding a byte-order mark settle the pages and call EncConvert,
 * which deals with escape-based encodings, UTF-7, UTF-32 and big-endian targets around a core
 * step. That step, convert_a, strips the source's mark, brings Unicode sources to UTF-16LE or
 * UTF-8, and sends other pairs through a UTF-16LE pivot. The outcome flag, page pair and pass
 * flags live in the object, so one object handles one conversion at a time.
 */
#include "encoding/charset/EncodingConvert.h"

#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/CodePages.h"
#include "core/text/StringBuffer.h"
#include "encoding/charset/CharsetNames.h"
#include "encoding/charset/CodePageTables.h"
#include "encoding/charset/Gsm7Bit.h"
#include "encoding/charset/HashConvert.h"
#include "encoding/charset/Japanese.h"
#include "encoding/charset/Korean.h"
#include "encoding/charset/UnicodeRoutines.h"
#include "encoding/charset/Utf7.h"

namespace zavora {

namespace {

constexpr uint32_t kUtf16Le = 1200;
constexpr uint32_t kUtf16Be = 1201;
constexpr uint32_t kUtf32Le = 12000;
constexpr uint32_t kUtf32Be = 12001;
// Second numbers for little- and big-endian UTF-32, treated here exactly like 12000 and 12001.
constexpr uint32_t kUtf32LeAlt = 65005;
constexpr uint32_t kUtf32BeAlt = 65006;
constexpr uint32_t kUtf7 = 65000;
constexpr uint32_t kUtf8 = 65001;
constexpr uint32_t kGsm = 55000;
constexpr uint32_t kUsAscii = 20127;
constexpr uint32_t kMacArabic = 10004;
constexpr uint32_t kHz = 52936;
constexpr uint32_t kGbk = 936;
constexpr uint32_t kShiftJis = 932;
constexpr uint32_t kKorean = 949;

bool isUtf32Page(uint32_t page) {
    return page == kUtf32Le || page == kUtf32Be || page == kUtf32LeAlt || page == kUtf32BeAlt;
}

bool isIso2022JpPage(uint32_t page) { return page >= 50220 && page <= 50222; }

// A pseudo code page (an encoding id of the binary-to-text coder) is not a
// character set; 37 is the EBCDIC table page. Negative as signed numbers is
// refused as well.
bool isRefusedPage(uint32_t page) {
    // The signed comparison also catches the upper half of the range: 0xFFFFFFFF reads as -1 and
    // is refused, as are 0 and 99, while 37 passes.
    int32_t signedPage = static_cast<int32_t>(page);
    return signedPage < 100 && page != 37;
}

// Reserves room for `extra` more bytes; false when the size cannot be had.
bool reserveMore(DataBuffer& buf, uint64_t extra) {
    // The sum is taken in 64 bits so that it cannot wrap, and the limit keeps the later cast to 32
    // bits exact.
    uint64_t want = static_cast<uint64_t>(buf.getSize()) + extra;
    if (want > 0xFFFFFFF0ull) {
        return false;
    }
    return buf.ensureCapacity(static_cast<uint32_t>(want));
}

// A page without a mark here, UTF-32 included, succeeds with nothing written; false means the
// append failed.
bool appendBom(uint32_t page, DataBuffer& out) {
    static const uint8_t kUtf8Bom[3] = {0xEF, 0xBB, 0xBF};
    if (page == kUtf8) {
        return out.append(kUtf8Bom, 3);
    }
    if (page == kUtf16Be) {
        return out.appendTwoBytes(0xFE, 0xFF);
    }
    if (page == kUtf16Le) {
        return out.appendTwoBytes(0xFF, 0xFE);
    }
    return true;
}

// Bytes of Mac Arabic that belong to a right-to-left run: their order is
// reversed before the table step so that digits and punctuation read in
// logical order.
bool isMacArabicRunByte(uint8_t b) {
    return b == 0x81 || b == 0x8C || b == 0x93 || b == 0x98 || b == 0x9B ||
           (b >= 0xA0 && b <= 0xA4) || (b >= 0xA6 && b <= 0xAB) || (b >= 0xAD && b <= 0xBA) ||
           (b >= 0xBC && b <= 0xBE) || b == 0xC0 || (b >= 0xDB && b <= 0xDF) ||
           (b >= 0xFB && b <= 0xFD);
}

// Maps the right-to-left duplicates of ASCII characters to their ASCII codes by clearing the top
// bit: 0xB5 becomes 0x35, the digit 5. 0xA5 and 0xAC are excluded and stay as they are, and 0x81
// becomes 0xA0.
uint8_t foldMacArabicByte(uint8_t b) {
    if (b >= 0xB0 && b <= 0xB9) {
        return static_cast<uint8_t>(b - 0x80);
    }
    if (b >= 0xA0 && b <= 0xAF && b != 0xA5 && b != 0xAC) {
        return static_cast<uint8_t>(b - 0x80);
    }
    if (b == 0xBA || (b >= 0xBC && b <= 0xBE) || (b >= 0xDB && b <= 0xDF) ||
        (b >= 0xFB && b <= 0xFD)) {
        return static_cast<uint8_t>(b - 0x80);
    }
    if (b == 0x81) {
        return 0xA0;
    }
    return b;
}

// Reverses the bytes from start up to, but not including, end. The range must not be empty: with
// end at 0, end - 1 would wrap to a huge index.
void reverseRange(uint8_t* p, uint32_t start, uint32_t end) {
    for (uint32_t a = start, b = end - 1; a < b; ++a, --b) {
        uint8_t t = p[a];
        p[a] = p[b];
        p[b] = t;
    }
}

// Works in place and keeps the length. The bytes B1 B2 B3 41 hold a run of three, which is turned
// to B3 B2 B1 41 and then folded to 33 32 31 41.
void preprocessMacArabic(uint8_t* p, uint32_t n) {
    uint32_t runStart = 0;
    bool inRun = false;
    // The extra step at i == n counts as a non-member, which closes a run reaching the end of the
    // data.
    for (uint32_t i = 0; i <= n; ++i) {
        bool member = i < n && isMacArabicRunByte(p[i]);
        if (member && !inRun) {
            runStart = i;
            inRun = true;
        } else if (!member && inRun) {
            if (i - runStart >= 2) {
                reverseRange(p, runStart, i);
            }
            inRun = false;
        }
    }
    // Folding waits until all runs are found, because a folded byte such as 0x35 no longer counts
    // as a run byte.
    for (uint32_t i = 0; i < n; ++i) {
        p[i] = foldMacArabicByte(p[i]);
    }
}

// HZ (RFC 1843) to the 8-bit GB2312 bytes of page 936: "~{" enters and "~}"
// leaves two-byte mode, "~~" is a tilde and "~" before a newline is a line
// continuation. Returns false when the input held anything else (a byte from
// 0x80, an unknown escape, a cut-off pair), which is dropped.
bool hzToGb(const uint8_t* p, uint32_t n, DataBuffer& out) {
    bool clean = true;
    bool gbMode = false;
    uint32_t i = 0;
    while (i < n) {
        uint8_t c = p[i];
        if (c == '~') {
            // A tilde as the last byte has no partner to give it a meaning, so it is dropped.
            if (i + 1 >= n) {
                clean = false;
                break;
            }
            uint8_t c2 = p[i + 1];
            if (!gbMode && c2 == '~') {
                // The append stands before && so that it is carried out even when clean is already
                // false. A failed append clears the flag too.
                clean = out.appendByte('~') && clean;
            } else if (!gbMode && c2 == '{') {
                gbMode = true;
            } else if (!gbMode && c2 == '\n') {
                // Line continuation: both bytes vanish.
            } else if (gbMode && c2 == '}') {
                gbMode = false;
            } else {
                // Just the tilde is dropped, and the byte after it is examined afresh as ordinary
                // input. This also covers escapes that do not fit the mode, such as "~~" in
                // two-byte mode.
                clean = false;
                ++i;
                continue;
            }
            i += 2;
            continue;
        }
        if (c >= 0x80) {
            clean = false;
            ++i;
            continue;
        }
        // Controls and blanks pass through as single bytes even in two-byte mode, without leaving
        // that mode.
        if (!gbMode || c < 0x21) {
            clean = out.appendByte(c) && clean;
            ++i;
            continue;
        }
        if (i + 1 >= n) {
            clean = false;
            break;
        }
        uint8_t c2 = p[i + 1];
        // The second byte cannot complete a pair. It is kept for the next round, since it may be a
        // newline or begin an escape.
        if (c2 < 0x21 || c2 > 0x7E) {
            clean = false;
            ++i;
            continue;
        }
        // Setting the top bits gives the 936 code: the pair 56 50 ("VP") becomes D6 D0.
        clean =
            out.appendTwoBytes(static_cast<uint8_t>(c | 0x80), static_cast<uint8_t>(c2 | 0x80)) &&
            clean;
        i += 2;
    }
    return clean;
}

// True for a GB2312 code of page 936 (rows 1-9 and 16-87), the only codes HZ
// can carry in its 7-bit two-byte mode.
bool isGb2312Code(const uint8_t* v) {
    // D6 D0 passes; 81 40, which 936 also uses, does not, as it would become 01 40 without its top
    // bits and hzToGb would not read that as a pair.
    bool leadOk = (v[0] >= 0xA1 && v[0] <= 0xA9) || (v[0] >= 0xB0 && v[0] <= 0xF7);
    return leadOk && v[1] >= 0xA1 && v[1] <= 0xFE;
}

}  // namespace

// Copies the bytes, so the caller's buffer need not outlive the call. Null or a zero length clears
// the substitution, and a longer one is cut to kMaxSubstitution bytes.
void EncodingConvert::setSubstitution(const void* bytes, uint32_t n) {
    if (bytes == nullptr) {
        n = 0;
    }
    if (n > kMaxSubstitution) {
        n = kMaxSubstitution;
    }
    if (n != 0) {
        std::memcpy(m_substitution, bytes, n);
    }
    m_substitutionLen = n;
}

bool EncodingConvert::convertFromAnsi(uint32_t toPage, const void* data, uint32_t length,
                                      DataBuffer& out, LogBase& log) {
    return EncConvert(os::getAnsiCodePage(), toPage, data, length, out, log);
}

bool EncodingConvert::convertToAnsi(uint32_t fromPage, const void* data, uint32_t length,
                                    DataBuffer& out, LogBase& log) {
    return EncConvert(fromPage, os::getAnsiCodePage(), data, length, out, log);
}

bool EncodingConvert::convertFromCharset(const StringBuffer& fromCharset, uint32_t toPage,
                                         const void* data, uint32_t length, DataBuffer& out,
                                         LogBase& log) {
    // The name lookup rewrites its argument, so it gets a copy; the log below can then show the
    // name as the caller gave it.
    StringBuffer name;
    uint32_t fromPage = 0;
    if (name.appendSb(fromCharset)) {
        fromPage = charsetNameToCodePage(name);
    }
    // An unknown name, or a copy that failed for lack of memory, is logged and the data is read as
    // UTF-8; the call itself goes on.
    if (fromPage == 0) {
        log.logError("Unrecognized fromCharset");
        log.logDataSb("charsetName", fromCharset);
        fromPage = kUtf8;
    }
    return EncConvert(fromPage, toPage, data, length, out, log);
}

bool EncodingConvert::convertToCharset(uint32_t fromPage, const StringBuffer& toCharset,
                                       const void* data, uint32_t length, DataBuffer& out,
                                       LogBase& log) {
    StringBuffer name;
    uint32_t toPage = 0;
    if (name.appendSb(toCharset)) {
        toPage = charsetNameToCodePage(name);
    }
    // An unknown target name falls back to UTF-8 without a log entry, unlike an unknown source
    // name.
    if (toPage == 0) {
        toPage = kUtf8;
    }
    return EncConvert(fromPage, toPage, data, length, out, log);
}

bool EncodingConvert::convertToCharsetWithBom(uint32_t fromPage, const StringBuffer& toCharset,
                                              const void* data, uint32_t length, DataBuffer& out,
                                              LogBase& log) {
    StringBuffer name;
    uint32_t toPage = 0;
    if (name.appendSb(toCharset)) {
        toPage = charsetNameToCodePage(name);
    }
    if (toPage == 0) {
        toPage = kUtf8;
    }
    // The mark is chosen after the fallback, so an unknown name gets the UTF-8 mark. It is written
    // ahead of the text and stays in out when the input is empty or the conversion fails.
    if (!appendBom(toPage, out)) {
        return false;
    }
    return EncConvert(fromPage, toPage, data, length, out, log);
}

bool EncodingConvert::convertWithBom(uint32_t fromPage, uint32_t toPage, const void* data,
                                     uint32_t length, DataBuffer& out, LogBase& log) {
    // Page 0 stands for the source page and must be resolved before the mark is chosen; EncConvert
    // does the same, but only after the mark has been written.
    if (toPage == 0) {
        toPage = fromPage;
    }
    if (!appendBom(toPage, out)) {
        return false;
    }
    return EncConvert(fromPage, toPage, data, length, out, log);
}

// Appends to out and leaves its earlier content alone. Empty or null input succeeds with nothing
// written. The result tells whether the conversion succeeded, while m_imperfect can be set even
// when it is true.
bool EncodingConvert::EncConvert(uint32_t fromPage, uint32_t toPage, const void* data,
                                 uint32_t length, DataBuffer& out, LogBase& log) {
    // Cleared on every entry, including the nested calls below, so a caller that finds a loss of
    // its own has to set the flag after such a call.
    m_imperfect = false;
    if (data == nullptr || length == 0) {
        return true;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // A PDF document carries binary streams; converting it would destroy it.
    if (length > 6 && std::memcmp(p, "%PDF-1", 6) == 0) {
        return out.append(p, length);
    }
    const bool verbose = log.m_verboseLogging;
    LogContextExitor ctx(log, "EncConvert", verbose);
    if (verbose) {
        log.logDataUint32("fromCodePage", fromPage);
        log.logDataUint32("toCodePage", toPage);
    }
    if (toPage == 0) {
        toPage = fromPage;
    }
    // An unknown source page or equal pages mean a plain copy: the bytes are not checked and a
    // byte-order mark is kept. This comes before the refusal test, so a refused page paired with
    // itself is still copied.
    if (fromPage == 0 || fromPage == toPage) {
        return out.append(p, length);
    }
    if (isRefusedPage(fromPage) || isRefusedPage(toPage)) {
        return false;
    }

    // Declared at this level because p points into it until the end of the function.
    DataBuffer arabic;

    arabic.m_secure = true;  // may hold a secret text: wiped when freed
    if (fromPage == kMacArabic) {
        // The reordering works in place and the input is const, so it is done on a copy of the
        // same length.
        if (!arabic.append(p, length)) {
            return false;
        }
        preprocessMacArabic(arabic.getData(), length);
        p = arabic.getData();
    }

    // Stateful Japanese text is first turned into Shift-JIS and then converted as page 932. Input
    // that yields no characters, such as escapes alone, counts as success.
    if (isIso2022JpPage(fromPage)) {
        if (verbose) {
            log.logInfo("Converting from iso-2022-*");
        }
        DataBuffer sjis;
        sjis.m_secure = true;  // may hold a secret text: wiped when freed
        Japanese jp;
        jp.iso2022jpToShiftJis(p, length, sjis);
        if (sjis.getSize() == 0) {
            return true;
        }
        if (toPage == kShiftJis) {
            return out.appendDb(sjis);
        }
        return EncConvert(kShiftJis, toPage, sjis.getData(), sjis.getSize(), out, log);
    }
    // Takes the same route through page 949. A target of 949 needs no branch of its own, because
    // the nested call copies when the pages are equal.
    if (fromPage == 50225) {
        DataBuffer ks;
        ks.m_secure = true;  // may hold a secret text: wiped when freed
        Korean kr;
        kr.iso2022krToCp949(p, length, ks);
        if (ks.getSize() == 0) {
            return true;
        }
        return EncConvert(kKorean, toPage, ks.getData(), ks.getSize(), out, log);
    }
    if (fromPage == kHz) {
        DataBuffer gb;
        gb.m_secure = true;  // may hold a secret text: wiped when freed
        bool clean = hzToGb(p, length, gb);
        bool ok = true;
        if (gb.getSize() != 0) {
            ok = (toPage == kGbk) ? out.appendDb(gb)
                                  : EncConvert(kGbk, toPage, gb.getData(), gb.getSize(), out, log);
        }
        // Set after the nested call, which clears the flag on entry; set earlier, a loss found by
        // hzToGb would be forgotten. Dropped input does not make the result false.
        if (!clean) {
            m_imperfect = true;
        }
        return ok;
    }

    // The members record the pair of this call, while convert_a below may be given an intermediate
    // page as its target.
    m_secondPass = false;
    m_fromPage = fromPage;
    m_toPage = toPage;

    if (toPage == kUtf7) {
        DataBuffer utf16;
        utf16.m_secure = true;  // may hold a secret text: wiped when freed
        // UTF-7 is encoded from complete UTF-16LE text, so a failure in the first step leaves out
        // untouched.
        if (!convert_a(fromPage, kUtf16Le, p, length, utf16, log)) {
            m_imperfect = true;
            return false;
        }
        return utf16ToUtf7(utf16, out);
    }
    if (isUtf32Page(toPage)) {
        const bool bigEndian = (toPage == kUtf32Be || toPage == kUtf32BeAlt);
        bool ok;
        // UTF-8 is expanded directly and every other source passes through UTF-8 first. The
        // alternative page number of each byte order behaves like the main one.
        if (fromPage == kUtf8) {
            ok = utf8ToUtf32(bigEndian, p, length, out);
        } else {
            DataBuffer utf8;
            utf8.m_secure = true;  // may hold a secret text: wiped when freed
            if (!convert_a(fromPage, kUtf8, p, length, utf8, log)) {
                m_imperfect = true;
                return false;
            }
            ok = utf8BufferToUtf32(bigEndian, utf8, out);
        }
        if (!ok) {
            m_imperfect = true;
        }
        return ok;
    }
    if (toPage == kUtf16Be) {
        // The conversion below produces little-endian units, so the recorded target is changed to
        // match; the bytes are swapped afterwards.
        m_toPage = kUtf16Le;
        DataBuffer utf16;
        utf16.m_secure = true;  // may hold a secret text: wiped when freed
        // The result is the conversion's own: a source that cannot be
        // converted to UTF-16 fails here too, whatever was swapped.
        bool ok = convert_a(fromPage, kUtf16Le, p, length, utf16, log);
        if (!ok) {
            m_imperfect = true;
        }
        // Removes a trailing half unit before the swap: a size of 7 is shortened by 1 to 6, an
        // even size by 0. Text converted before a failure is still appended, with false as the
        // result.
        utf16.shorten(utf16.getSize() & 1u);
        utf16.byteSwap16();
        if (!out.appendDb(utf16)) {
            return false;
        }
        return ok;
    }
    if (isIso2022JpPage(toPage) || toPage == 50225) {
        const bool japanese = isIso2022JpPage(toPage);
        DataBuffer mid;
        mid.m_secure = true;  // may hold a secret text: wiped when freed
        // Goes through the matching double-byte page, 932 or 949. What was converted before a
        // failure is still encoded, and the failure is reported through the result and the flag.
        bool ok = convert_a(fromPage, japanese ? kShiftJis : kKorean, p, length, mid, log);
        if (!ok) {
            m_imperfect = true;
        }
        if (mid.getSize() != 0) {
            if (japanese) {
                Japanese jp;
                jp.shiftJisToIso2022jp(mid.getData(), mid.getSize(), out);
            } else {
                Korean kr;
                kr.cp949ToIso2022kr(mid.getData(), mid.getSize(), out);
            }
        }
        return ok;
    }
    if (toPage == kHz) {
        return convertToHz(fromPage, p, length, out, log);
    }
    return convert_a(fromPage, toPage, p, length, out, log);
}

// Builds HZ from UTF-16LE, switching between ASCII and two-byte mode as the characters require.
// U+4E2D followed by A gives "~{VP~}A".
bool EncodingConvert::convertToHz(uint32_t fromPage, const uint8_t* data, uint32_t length,
                                  DataBuffer& out, LogBase& log) {
    DataBuffer utf16;
    utf16.m_secure = true;  // may hold a secret text: wiped when freed
    bool result = convert_a(fromPage, kUtf16Le, data, length, utf16, log);
    // A failed first step does not end the work: the units it did produce are still encoded, and
    // the result stays false.
    if (!result) {
        m_imperfect = true;
    }
    // The ensure call also succeeds for a page without a table, so the pointer has to be tested as
    // well.
    if (!CodePageTables::ensureHashFromUnicode(kGbk, log) ||
        CodePageTables::fromUnicodeTable(kGbk) == nullptr) {
        log.logError("The GB2312 table for hz-gb-2312 is not available.");
        return false;
    }
    const HashConvert* hc = CodePageTables::fromUnicodeTable(kGbk);
    const uint8_t* u = utf16.getData();
    // An odd last byte is left out so that u[i + 1] stays within the data.
    const uint32_t n = utf16.getSize() & ~1u;
    // The output is collected apart from out, so that a failed append leaves the caller's buffer
    // unchanged.
    DataBuffer hz;
    hz.m_secure = true;  // may hold a secret text: wiped when freed
    if (!reserveMore(hz, n + 8)) {
        return false;
    }
    bool gbMode = false;
    bool appended = true;
    for (uint32_t i = 0; i < n; i += 2) {
        uint8_t lo = u[i];
        uint8_t hi = u[i + 1];
        if (hi == 0 && lo < 0x80) {
            // ASCII may be written only outside two-byte mode, so the mode is closed first. A
            // tilde is doubled, since a single one would start an escape.
            if (gbMode) {
                appended = hz.appendTwoBytes('~', '}') && appended;
                gbMode = false;
            }
            appended = hz.appendByte(lo) && appended;
            if (lo == '~') {
                appended = hz.appendByte('~') && appended;
            }
            continue;
        }
        uint8_t v[2] = {0, 0};
        // The lookup must give a two-byte code within GB2312. For U+4E2D it gives D6 D0, written
        // as 56 50 with the top bits cleared.
        if (hc->lookup(lo, hi, v) == 2 && isGb2312Code(v)) {
            if (!gbMode) {
                appended = hz.appendTwoBytes('~', '{') && appended;
                gbMode = true;
            }
            appended = hz.appendTwoBytes(static_cast<uint8_t>(v[0] & 0x7F),
                                         static_cast<uint8_t>(v[1] & 0x7F)) &&
                       appended;
            continue;
        }
        // No GB2312 code: HZ cannot carry the character.
        m_imperfect = true;
        result = false;
        // Dropping writes nothing, so the current mode can stay open. The other actions may write
        // to hz, and their text must not fall inside two-byte mode.
        if (m_errorAction != kActionDrop) {
            if (gbMode) {
                appended = hz.appendTwoBytes('~', '}') && appended;
                gbMode = false;
            }
            handleBadUtf16Unit(u + i, hz, log);
        }
    }
    // Closes a two-byte run at the end, so that text appended later starts in ASCII mode.
    if (gbMode) {
        appended = hz.appendTwoBytes('~', '}') && appended;
    }
    if (!appended || !out.appendDb(hz)) {
        return false;
    }
    return result;
}

// The core step, also used on intermediate pages. It narrows fromPage as it unwraps the source,
// and p and n follow the current form of the text, so the order of the branches matters.
bool EncodingConvert::convert_a(uint32_t fromPage, uint32_t toPage, const uint8_t* data,
                                uint32_t length, DataBuffer& out, LogBase& log) {
    if (data == nullptr || length == 0) {
        return true;
    }
    const bool verbose = log.m_verboseLogging;
    LogContextExitor ctx(log, "convert_a", verbose);

    // A byte-order mark of the source page is not text; it also tells the
    // byte order of a UTF-16 or UTF-32 source.
    const uint8_t* p = data;
    uint32_t n = length;
    bool bigEndian = false;
    if (fromPage == kUtf8) {
        if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
            p += 3;
            n -= 3;
        }
    } else if (fromPage == kUtf16Le || fromPage == kUtf16Be) {
        bigEndian = (fromPage == kUtf16Be);
        // A mark in the data overrides the byte order of the page: FE FF 00 41 under page 1200 is
        // read as big-endian and gives U+0041.
        if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) {
            bigEndian = true;
            p += 2;
            n -= 2;
        } else if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
            bigEndian = false;
            p += 2;
            n -= 2;
        }
    } else if (isUtf32Page(fromPage)) {
        bigEndian = (fromPage == kUtf32Be || fromPage == kUtf32BeAlt);
        // As for UTF-16, the mark decides the byte order and the page number applies only when
        // there is none.
        if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0xFE && p[3] == 0xFF) {
            bigEndian = true;
            p += 4;
            n -= 4;
        } else if (n >= 4 && p[0] == 0xFF && p[1] == 0xFE && p[2] == 0 && p[3] == 0) {
            bigEndian = false;
            p += 4;
            n -= 4;
        }
    }
    // Input that consisted of a mark alone is valid, empty text.
    if (n == 0) {
        return true;
    }
    // Equal pages can arrive here from EncConvert, for instance when 932 goes to ISO-2022-JP and
    // 932 is also the intermediate page.
    if (fromPage == toPage) {
        return out.append(p, n);
    }

    if (fromPage == kGsm) {
        if (toPage == kUtf8) {
            return gsmToUtf8(p, n, out, log);
        }
        // Decoding goes into a buffer of its own and a second call finishes the work, so GSM needs
        // only a UTF-8 decoder and encoder.
        DataBuffer utf8;
        utf8.m_secure = true;  // may hold a secret text: wiped when freed
        if (!gsmToUtf8(p, n, utf8, log)) {
            return false;
        }
        return convert_a(kUtf8, toPage, utf8.getData(), utf8.getSize(), out, log);
    }
    if (toPage == kGsm) {
        if (fromPage == kUtf8) {
            (void)utf8ToGsm(p, n, out, log);
            // The encoder's result is not passed on: the outcome depends on whether the text could
            // be brought to UTF-8.
            return true;
        }
        DataBuffer utf8;
        utf8.m_secure = true;  // may hold a secret text: wiped when freed
        if (!convert_a(fromPage, kUtf8, p, n, utf8, log)) {
            return false;
        }
        (void)utf8ToGsm(utf8.getData(), utf8.getSize(), out, log);
        return true;
    }

    // The target pages chosen here contain ASCII unchanged, so the bytes are copied without a
    // table.
    if (fromPage == kUsAscii && (toPage == kUtf8 || (toPage >= 1250 && toPage <= 1258) ||
                                 (toPage >= 28591 && toPage <= 28605))) {
        // Earlier content of out ends here; the filter below must not touch it.
        const uint32_t start = out.getSize();
        if (!out.append(p, n)) {
            return false;
        }
        if (toPage == kUtf8) {
            // Only what this call appended is filtered: bytes outside 0x01-0x7F
            // are not US-ASCII and are not valid UTF-8 on their own.
            uint8_t* d = out.getData();
            // Compacts in place: w never passes r, so no unread byte is overwritten. From 41 80 42
            // the bytes 41 42 remain and the loss is flagged.
            uint32_t w = start;
            for (uint32_t r = start; r < out.getSize(); ++r) {
                if (d[r] >= 0x01 && d[r] <= 0x7F) {
                    d[w++] = d[r];
                }
            }
            if (w != out.getSize()) {
                m_imperfect = true;
                out.setSize(w);
            }
        }
        return true;
    }

    // Unwrap the Unicode forms that are not handled directly: big-endian
    // UTF-16 becomes UTF-16LE, UTF-32 becomes UTF-8, UTF-7 becomes UTF-16LE.
    DataBuffer work;
    // Holds the unwrapped text that p refers to from here on, so it has to live as long as the
    // function.
    work.m_secure = true;  // may hold a secret text: wiped when freed
    if (fromPage == kUtf16Le || fromPage == kUtf16Be) {
        if (bigEndian) {
            // A single byte is not a whole unit, so there is no text to convert.
            if (n < 2) {
                return true;
            }
            if (!work.append(p, n & ~1u)) {
                return false;
            }
            work.byteSwap16();
            p = work.getData();
            n = work.getSize();
        }
        // Both byte orders are now little-endian units, and the code below has to know only page
        // 1200.
        fromPage = kUtf16Le;
    } else if (isUtf32Page(fromPage)) {
        if (n < 4) {
            return true;
        }
        const uint8_t* units = p;
        DataBuffer swapped;
        swapped.m_secure = true;  // may hold a secret text: wiped when freed
        if (bigEndian) {
            // Up to three trailing bytes that do not fill a unit are left out; the division by 4
            // below has the same effect for little-endian input.
            if (!swapped.append(p, n & ~3u)) {
                return false;
            }
            swapped.byteSwap32();
            units = swapped.getData();
        }
        if (!utf32ToUtf8(units, n / 4, work)) {
            return false;
        }
        p = work.getData();
        n = work.getSize();
        // The text has changed form, so the page has to change with it for the later branches to
        // read it correctly.
        fromPage = kUtf8;
        if (n == 0) {
            return true;
        }
    } else if (fromPage == kUtf7) {
        DataBuffer in;
        in.m_secure = true;  // may hold a secret text: wiped when freed
        in.borrowData(p, n);
        // Faulty UTF-7 is flagged but does not stop the conversion; what was decoded goes on as
        // UTF-16LE.
        if (!utf7ToUtf16(in, work)) {
            m_imperfect = true;
        }
        p = work.getData();
        n = work.getSize();
        fromPage = kUtf16Le;
        if (n == 0) {
            return true;
        }
    }

    // Tested again because unwrapping may already have reached the target, as with UTF-32 to UTF-8
    // or UTF-7 to UTF-16LE.
    if (fromPage == toPage) {
        return out.append(p, n);
    }

    if (fromPage == kUtf16Le) {
        // A single stage does the whole job here, so neither pass flag may be left set.
        m_firstPass = false;
        m_secondPass = false;
        // Room for one byte per unit and a little more: 8 bytes of UTF-16 reserve 8 bytes. Text
        // needing more bytes per character goes beyond this.
        if (!reserveMore(out, n / 2 + 4)) {
            return false;
        }
        if (toPage == kUtf8) {
            if (verbose) {
                log.logInfo("converting from utf-16 to utf-8");
            }
            return convertFromUnicode(p, n, out, log);
        }
        return convertFromUnicodeHC(toPage, p, n, out, log);
    }
    if (toPage == kUtf16Le) {
        m_firstPass = false;
        m_secondPass = false;
        // One 16-bit unit per source byte. The 64-bit factor matters for large input: n =
        // 0x80000000 gives 0x100000000, which reserveMore refuses, where 32 bits would wrap to 0.
        if (!reserveMore(out, 2ull * n)) {
            return false;
        }
        if (fromPage == kUtf8) {
            if (verbose) {
                log.logInfo("converting from utf-8 to utf-16");
            }
            return cv_utf8_to_utf16(p, n, out, log);
        }
        return convertToUnicodeHC(fromPage, p, n, out, log);
    }

    if (toPage == kUtf8) {
        // A table page straight to UTF-8 where nothing can tell it from the
        // pivot below.
        int direct = directToUtf8(fromPage, p, n, out, log);
        // 1 means converted and 0 failed; a negative value means the shortcut does not apply and
        // the pivot has to do the work.
        if (direct >= 0) {
            return direct == 1;
        }
    }

    // Everything else pivots through UTF-16LE.
    DataBuffer pivot;
    pivot.m_secure = true;  // may hold a secret text: wiped when freed
    if (!reserveMore(pivot, 2ull * n + 4)) {
        return false;
    }
    // Cleared once for both stages, so that a value from an earlier conversion is not carried into
    // this one.
    m_escapesWritten = false;
    if (fromPage == kUtf8) {
        if (verbose) {
            log.logInfo("Converting from utf-8 using utf-16 as a pivot table...");
        }
        // The pass flags mark which half of a pivot conversion is running. Each is cleared before
        // any return, so that a later call does not start with it set.
        m_firstPass = true;
        bool ok = cv_utf8_to_utf16(p, n, pivot, log);
        m_firstPass = false;
        // The first stage writes to the pivot alone, so out has received no converted text when it
        // fails.
        if (!ok) {
            return false;
        }
        m_secondPass = true;
        // Without the reserved space the second stage is not run, and the result is false.
        bool result = reserveMore(out, pivot.getSize() / 2 + 4) &&
                      convertFromUnicodeHC(toPage, pivot.getData(), pivot.getSize(), out, log);
        m_secondPass = false;
        return result;
    }
    // Reached when the direct route declined the page. The source table gives UTF-16LE, which is
    // then encoded as UTF-8.
    if (toPage == kUtf8) {
        if (verbose) {
            log.logInfo("Converting to utf-8 using utf-16 as a pivot table...");
        }
        m_firstPass = true;
        bool ok = convertToUnicodeHC(fromPage, p, n, pivot, log);
        m_firstPass = false;
        if (!ok) {
            if (verbose) {
                log.logError("convertToUnicodeHC failed.");
            }
            return false;
        }
        if (verbose) {
            log.logDataUint32("szUtf16_inBytes", pivot.getSize());
        }
        m_secondPass = true;
        bool result = convertFromUnicode(pivot.getData(), pivot.getSize(), out, log);
        m_secondPass = false;
        if (verbose) {
            if (!result) {
                log.logError("convertFromUnicode failed.");
            }
            log.logDataUint32("szResult_inBytes", out.getSize());
        }
        return result;
    }
    if (verbose) {
        log.logInfo("Converting by using utf-16 as a pivot table...");
    }
    // Neither side is Unicode here, so both stages use page tables: the first decodes with the
    // source page, the second encodes with the target page.
    m_firstPass = true;
    bool ok = convertToUnicodeHC(fromPage, p, n, pivot, log);
    m_firstPass = false;
    if (!ok) {
        return false;
    }
    m_secondPass = true;
    bool result = reserveMore(out, pivot.getSize() / 2 + 4) &&
                  convertFromUnicodeHC(toPage, pivot.getData(), pivot.getSize(), out, log);
    m_secondPass = false;
    return result;
}

}  // namespace zavora
