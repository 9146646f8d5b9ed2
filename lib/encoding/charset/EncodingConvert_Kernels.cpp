// The loops between a code page and UTF-16LE and between UTF-16LE and UTF-8,
// and the error actions for characters without a mapping.
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "encoding/charset/CodePageTables.h"
#include "encoding/charset/EncodingConvert.h"
#include "encoding/charset/HashConvert.h"
#include "encoding/charset/UnicodeLookup.h"
#include "encoding/charset/UnicodeRoutines.h"

namespace zavora {

namespace {

constexpr uint32_t kHzPage = 52936;

// Output gathered in a fixed local block and appended to the DataBuffer when
// the block is full, before anything is appended directly, and at the end.
// A failed append is remembered so that the kernel can report it instead of
// silently losing the block.
template <uint32_t N>
class BlockWriter {
public:
    explicit BlockWriter(DataBuffer& out) : m_out(out) {}
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;
    ~BlockWriter() { flush(); }

    void put(uint8_t b) {
        if (m_n == N) {
            flush();
        }
        m_buf[m_n++] = b;
    }
    void putUnit(uint32_t u) {
        put(static_cast<uint8_t>(u));
        put(static_cast<uint8_t>(u >> 8));
    }
    void putBytes(const uint8_t* p, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            put(p[i]);
        }
    }
    void flush() {
        if (m_n != 0) {
            if (!m_out.append(m_buf, m_n)) {
                m_failed = true;
            }
            m_n = 0;
        }
    }
    bool failed() const { return m_failed; }

private:
    DataBuffer& m_out;
    uint8_t m_buf[N];
    uint32_t m_n = 0;
    bool m_failed = false;
};

bool isDoubleBytePage(uint32_t page) {
    return page == 932 || page == 936 || page == 949 || page == 950 || page == 51932 ||
           page == 51936 || page == 51949;
}

// Announced number of continuation bytes of a UTF-8 lead byte (0 for a byte
// that cannot lead).
uint32_t announcedTrail(uint8_t lead) {
    if (lead >= 0xC0 && lead < 0xE0) {
        return 1;
    }
    if (lead >= 0xE0 && lead < 0xF0) {
        return 2;
    }
    if (lead >= 0xF0 && lead < 0xF8) {
        return 3;
    }
    return 0;
}

const char kHexDigits[] = "0123456789ABCDEF";

// "&#x", the digits of the bytes and ";" as UTF-16LE units.
void appendHexReferenceUnits(const uint8_t* bytes, uint32_t n, DataBuffer& out) {
    DataBuffer text;
    text.m_secure = true;  // may hold a secret text: wiped when freed
    (void)text.append("&#x", 3);
    EncodingConvert::appendHexBytes(bytes, n, text);
    (void)text.appendByte(';');
    for (uint32_t i = 0; i < text.getSize(); ++i) {
        (void)out.appendTwoBytes(text.getData()[i], 0);
    }
}

}  // namespace

EncodingConvert::SavedState EncodingConvert::saveState() const {
    return SavedState{m_fromPage,  m_toPage,     m_errorAction,
                      m_firstPass, m_secondPass, m_escapesWritten};
}

void EncodingConvert::restoreState(const SavedState& s) {
    m_fromPage = s.fromPage;
    m_toPage = s.toPage;
    m_errorAction = s.errorAction;
    m_firstPass = s.firstPass;
    m_secondPass = s.secondPass;
    m_escapesWritten = s.escapesWritten;
}

void EncodingConvert::appendHexBytes(const uint8_t* bytes, uint32_t n, DataBuffer& out) {
    if (bytes == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        (void)out.appendTwoBytes(static_cast<uint8_t>(kHexDigits[bytes[i] >> 4]),
                                 static_cast<uint8_t>(kHexDigits[bytes[i] & 0x0F]));
    }
}

// ---- Code page to UTF-16LE ----

bool EncodingConvert::convertToUnicodeHC(uint32_t fromPage, const uint8_t* data, uint32_t length,
                                         DataBuffer& out, LogBase& log) {
    if (data == nullptr || length == 0) {
        return true;
    }
    const bool verbose = log.m_verboseLogging;
    LogContextExitor ctx(log, "convertToUnicodeHC", verbose);
    if (verbose) {
        log.logDataUint32("fromCodePage", fromPage);
        log.logDataUint32("inDataLen", length);
    }
    if (fromPage == kHzPage) {
        // HZ is an escape encoding; its bytes are not codes of the 936 table.
        log.logError("hz-gb-2312 is converted only through its escape framing.");
        return false;
    }
    if (!CodePageTables::ensureHashToUnicode(fromPage, log)) {
        if (verbose) {
            log.logError("ensureHashToUnicode failed.");
        }
        return false;
    }
    if (!CodePageTables::isTablePage(fromPage)) {
        return false;
    }
    if (CodePageTables::isSingleBytePage(fromPage)) {
        const UnicodeLookup* lookup = CodePageTables::toUnicodeLookup(fromPage);
        if (lookup == nullptr) {
            // A table page whose mapping the library does not carry.
            return false;
        }
        return convertToUnicodeByLookup(lookup, data, length, out, log);
    }
    return convertToUnicodeHCVar(CodePageTables::toUnicodeHash(fromPage), data, length, out, log);
}

bool EncodingConvert::convertToUnicodeByLookup(const UnicodeLookup* lookup, const uint8_t* data,
                                               uint32_t length, DataBuffer& out, LogBase& log) {
    if (lookup == nullptr) {
        return false;
    }
    if (data == nullptr || length == 0) {
        return true;
    }
    LogContextExitor ctx(log, "convertToUnicodeByLookup", log.m_verboseLogging);
    BlockWriter<512> w(out);
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t b = data[i];
        if (b == 0) {
            w.putUnit(0);
            continue;
        }
        uint16_t u = lookup->unitOf(b);
        if (u != 0) {
            w.putUnit(u);
            continue;
        }
        m_imperfect = true;
        if (m_errorAction != kActionDrop) {
            w.flush();
            handleBadByte(b, out, log);
        }
    }
    w.flush();
    return !w.failed();
}

bool EncodingConvert::convertToUnicodeHCVar(const HashConvert* hc, const uint8_t* data,
                                            uint32_t length, DataBuffer& out, LogBase& log) {
    if (hc == nullptr) {
        log.logError("convertToUnicodeHCVar: missing hc");
        return false;
    }
    if (data == nullptr || length == 0) {
        return true;
    }
    bool anyUnmapped = false;
    BlockWriter<200> w(out);
    uint32_t pos = 0;
    while (pos < length) {
        uint8_t b = data[pos];
        if (b == 0 || (hc->isAsciiIdentity() && b < 0x80)) {
            w.putUnit(b);
            ++pos;
            continue;
        }
        if (length - pos == 1) {
            uint16_t u = hc->singleByteUnit(b);
            if (u != 0) {
                w.putUnit(u);
            } else {
                anyUnmapped = true;
                m_imperfect = true;
                if (m_errorAction != kActionDrop) {
                    w.flush();
                    handleBadByte(b, out, log);
                }
            }
            ++pos;
            continue;
        }
        uint8_t v[2] = {0, 0};
        uint32_t n = hc->lookup(b, data[pos + 1], v);
        if (n != 0) {
            w.put(v[0]);
            w.put(n == 2 ? v[1] : 0);
            pos += 2;
            continue;
        }
        uint16_t u = hc->singleByteUnit(b);
        if (u != 0) {
            w.putUnit(u);
            ++pos;
            continue;
        }
        anyUnmapped = true;
        m_imperfect = true;
        if (m_errorAction != kActionDrop) {
            w.flush();
            pos += handleBadDbcsPair(data + pos, out, log);
        } else {
            ++pos;
        }
    }
    w.flush();
    if (anyUnmapped && log.m_verboseLogging) {
        log.logError("imperfect conversion in convertToUnicodeHCVar");
    }
    return !w.failed();
}

// ---- UTF-16LE to code page ----

bool EncodingConvert::convertFromUnicodeHC(uint32_t toPage, const uint8_t* data, uint32_t length,
                                           DataBuffer& out, LogBase& log) {
    if (data == nullptr || length == 0) {
        return true;
    }
    const bool verbose = log.m_verboseLogging;
    LogContextExitor ctx(log, "convertFromUnicodeHC", verbose);
    if (verbose) {
        log.logDataUint32("toCodePage", toPage);
        log.logDataUint32("inDataLen", length);
        log.logDataLong("isLittleEndian", 1);
    }
    if (toPage == kHzPage) {
        log.logError("hz-gb-2312 is converted only through its escape framing.");
        return false;
    }
    // A missing table shows as a null table below.
    (void)CodePageTables::ensureHashFromUnicode(toPage, log);

    DataBuffer digits;

    digits.m_secure = true;  // may hold a secret text: wiped when freed
    if (toPage == 28596 || toPage == 1256) {
        // Arabic-Indic and extended Arabic-Indic digits have no code in these
        // pages; they are written as the ASCII digits of the same value.
        if (!digits.append(data, length)) {
            return false;
        }
        uint8_t* d = digits.getData();
        for (uint32_t i = 0; i + 1 < length; i += 2) {
            uint32_t u = d[i] | (d[i + 1] << 8);
            if (u >= 0x0660 && u <= 0x0669) {
                d[i] = static_cast<uint8_t>(0x30 + (u - 0x0660));
                d[i + 1] = 0;
            } else if (u >= 0x06F0 && u <= 0x06F9) {
                d[i] = static_cast<uint8_t>(0x30 + (u - 0x06F0));
                d[i + 1] = 0;
            }
        }
        data = d;
    }
    if (!CodePageTables::isTablePage(toPage)) {
        return false;
    }
    return convertFromUnicodeByHc(CodePageTables::fromUnicodeTable(toPage), data, length, out, log);
}

bool EncodingConvert::convertFromUnicodeByHc(const HashConvert* hc, const uint8_t* data,
                                             uint32_t length, DataBuffer& out, LogBase& log) {
    if (hc == nullptr) {
        return false;
    }
    if (data == nullptr || length == 0) {
        return true;
    }
    if (length < 2) {
        return false;
    }
    const bool readEscapes = m_secondPass && m_escapesWritten;
    bool result = true;
    BlockWriter<512> w(out);
    uint32_t pos = 0;
    while (length - pos >= 2) {
        uint8_t lo = data[pos];
        uint8_t hi = data[pos + 1];
        if (readEscapes && length - pos >= 3 && lo == 0xFD && hi == 0xEF) {
            uint32_t k = data[pos + 2];
            if (k < 6) {
                if (k <= length - pos - 3) {
                    w.putBytes(data + pos + 3, k);
                    pos += 3 + k;
                } else {
                    pos += 3;
                }
            } else {
                pos += 2;
            }
            continue;
        }
        uint8_t v[2] = {0, 0};
        uint32_t n = 0;
        if (hc->isAsciiIdentity() && hi == 0 && lo < 0x80) {
            w.put(lo);
        } else if ((n = hc->lookup(lo, hi, v)) != 0) {
            w.put(v[0]);
            if (n == 2) {
                w.put(v[1]);
            }
        } else if (lo == 0 && hi == 0) {
            w.put(0);
        } else {
            m_imperfect = true;
            result = false;
            if (m_errorAction != kActionDrop) {
                w.flush();
                if (!m_secondPass) {
                    handleBadUtf16Unit(data + pos, out, log);
                } else if (m_errorAction == kActionSubstitute) {
                    if (m_substitutionLen != 0) {
                        (void)out.append(m_substitution, m_substitutionLen);
                    }
                } else if (m_errorAction == kActionCopy || m_errorAction == kActionHexReference) {
                    // The character goes back to the source page: copied
                    // there as it was, or shown as a reference to its bytes.
                    SavedState saved = saveState();
                    m_errorAction = kActionDrop;
                    DataBuffer back;
                    back.m_secure = true;  // may hold a secret text: wiped when freed
                    (void)convert_a(1200, saved.fromPage, data + pos, 2, back, log);
                    restoreState(saved);
                    m_imperfect = true;
                    if (saved.errorAction == kActionCopy) {
                        (void)out.appendDb(back);
                    } else if (back.getSize() != 0) {
                        (void)out.append("&#x", 3);
                        appendHexBytes(back.getData(), back.getSize(), out);
                        (void)out.appendByte(';');
                    }
                } else {
                    handleBadUtf16Unit(data + pos, out, log);
                }
            }
        }
        pos += 2;
    }
    w.flush();
    return result && !w.failed();
}

// ---- UTF-16LE and UTF-8 ----

bool EncodingConvert::convertFromUnicode(const uint8_t* data, uint32_t length, DataBuffer& out,
                                         LogBase& log) {
    if (data == nullptr || length == 0) {
        return true;
    }
    if (length == 1) {
        return false;
    }
    LogContextExitor ctx(log, "convertFromUnicode", log.m_verboseLogging);
    // Pivot escapes carry any number of bytes, so positions are counted on
    // the whole input; without them a last odd byte is simply left over.
    const bool readEscapes = m_secondPass && m_escapesWritten;
    BlockWriter<512> w(out);
    uint32_t pos = 0;
    while (length - pos >= 2) {
        uint32_t u = data[pos] | (data[pos + 1] << 8);
        if (u == 0) {
            pos += 2;
            continue;
        }
        if (readEscapes && length - pos >= 4 && u == 0xEFFD) {
            uint32_t k = data[pos + 2];
            if (k < 6) {
                if (k <= length - pos - 3) {
                    w.putBytes(data + pos + 3, k);
                    pos += 3 + k;
                } else {
                    pos += 3;
                }
            } else {
                pos += 2;
            }
            continue;
        }
        if (u < 0x80) {
            w.put(static_cast<uint8_t>(u));
        } else if (u < 0x800) {
            w.put(static_cast<uint8_t>(0xC0 | (u >> 6)));
            w.put(static_cast<uint8_t>(0x80 | (u & 0x3F)));
        } else {
            if (u >= 0xD800 && u <= 0xDBFF && m_joinSurrogates && length - pos >= 4) {
                uint32_t u2 = data[pos + 2] | (data[pos + 3] << 8);
                if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
                    uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00);
                    uint8_t seq[4];
                    uint32_t len = 0;
                    (void)utf8EncodeCodePoint(cp, seq, len);
                    w.putBytes(seq, len);
                    pos += 4;
                    continue;
                }
            }
            // Every other unit, a lone surrogate included, as three bytes of
            // its own value.
            w.put(static_cast<uint8_t>(0xE0 | (u >> 12)));
            w.put(static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F)));
            w.put(static_cast<uint8_t>(0x80 | (u & 0x3F)));
        }
        pos += 2;
    }
    w.flush();
    return pos == length && !w.failed();
}

bool EncodingConvert::cv_utf8_to_utf16(const uint8_t* data, uint32_t length, DataBuffer& out,
                                       LogBase& log) {
    if (data == nullptr || length == 0) {
        return true;
    }
    const bool verbose = log.m_verboseLogging;
    LogContextExitor ctx(log, "cv_utf8_to_utf16", verbose);
    bool reported = false;
    BlockWriter<512> w(out);
    uint32_t pos = 0;
    while (pos < length) {
        uint8_t b = data[pos];
        if (b < 0x80) {
            w.putUnit(b);
            ++pos;
            continue;
        }
        const uint32_t remaining = length - pos;
        const uint32_t trail = announcedTrail(b);
        bool cutShort = false;
        if (trail != 0 && trail + 1 > remaining) {
            // Cut short only when what is there could begin the sequence;
            // otherwise the lead byte is simply ill-formed.
            cutShort = true;
            for (uint32_t i = 1; i < remaining; ++i) {
                if ((data[pos + i] & 0xC0) != 0x80) {
                    cutShort = false;
                }
            }
        }
        if (!cutShort && trail != 0 && utf8SequenceLength(data + pos, remaining) == trail + 1) {
            // A well-formed sequence (shortest form, at most U+10FFFF): decode
            // it from a terminated copy so that nothing past the input is read.
            char seq[5] = {0, 0, 0, 0, 0};
            for (uint32_t i = 0; i <= trail; ++i) {
                seq[i] = static_cast<char>(data[pos + i]);
            }
            uint32_t at = 0;
            uint32_t v = utf8DecodeCodePoint(seq, at);
            if (v != 0) {
                w.putUnit(v & 0xFFFF);
                if (trail == 3) {
                    w.putUnit(v >> 16);
                }
                pos += trail + 1;
                continue;
            }
        }
        // Invalid: a sequence cut short by the end of the input, a byte that
        // cannot lead, a bad continuation byte, an over-long form or a value
        // above U+10FFFF.
        if (verbose && !reported) {
            log.logError("Found invalid utf-8 when trying to convert to utf-16.");
            log.logDataUint32("m_errorAction", m_errorAction);
            reported = true;
        }
        m_imperfect = true;
        uint32_t consumed = cutShort ? remaining : 1;
        if (m_errorAction != kActionDrop) {
            w.flush();
            // The handler sees exactly the bad bytes: the cut-off tail, or
            // the one byte that does not begin a well-formed sequence.
            consumed = handleBadUtf8(data + pos, consumed, out, log);
        }
        if (cutShort) {
            break;
        }
        pos += consumed == 0 ? 1 : consumed;
    }
    w.flush();
    return !w.failed();
}

// ---- Error actions ----

void EncodingConvert::emitActionBytes(const uint8_t* bytes, uint32_t n, DataBuffer& out) {
    if (!m_firstPass) {
        (void)out.append(bytes, n);
        return;
    }
    // In the first half of a pivot the bytes belong in the final output as
    // they are: they travel behind the escape FD EF <count>, at most 5 bytes
    // per escape, so longer output is split over several escapes.
    m_escapesWritten = true;
    while (n != 0) {
        uint32_t k = n < 5 ? n : 5;
        uint8_t head[3] = {0xFD, 0xEF, static_cast<uint8_t>(k)};
        (void)out.append(head, 3);
        (void)out.append(bytes, k);
        bytes += k;
        n -= k;
    }
}

void EncodingConvert::convertToAlternate(uint32_t fromPage, const uint8_t* bytes, uint32_t n,
                                         DataBuffer& out, LogBase& log) {
    SavedState saved = saveState();
    const uint32_t target = m_altCodePage != 0 ? m_altCodePage : m_toPage;
    m_errorAction = kActionDrop;
    m_firstPass = false;
    m_secondPass = false;
    DataBuffer alt;
    alt.m_secure = true;  // may hold a secret text: wiped when freed
    (void)EncConvert(fromPage, target, bytes, n, alt, log);
    restoreState(saved);
    m_imperfect = true;
    emitActionBytes(alt.getData(), alt.getSize(), out);
}

void EncodingConvert::handleBadByte(uint8_t b, DataBuffer& out, LogBase& log) {
    m_imperfect = true;
    switch (m_errorAction) {
        case kActionSubstitute:
            if (m_substitutionLen != 0) {
                emitActionBytes(m_substitution, m_substitutionLen, out);
            }
            break;
        case kActionHexReference:
            // Written into the UTF-16 stream as text, so that it reaches any
            // target page (through a pivot too) as characters.
            appendHexReferenceUnits(&b, 1, out);
            break;
        case kActionAlternatePage:
            if (!m_secondPass) {
                convertToAlternate(m_fromPage, &b, 1, out, log);
            }
            break;
        case kActionCopy:
            emitActionBytes(&b, 1, out);
            break;
        case kActionByteAsUnit:
            (void)out.appendTwoBytes(b, 0);
            break;
        default:
            break;
    }
}

uint32_t EncodingConvert::handleBadDbcsPair(const uint8_t* pair, DataBuffer& out, LogBase& log) {
    if (!isDoubleBytePage(m_fromPage)) {
        handleBadByte(pair[0], out, log);
        return 1;
    }
    m_imperfect = true;
    switch (m_errorAction) {
        case kActionSubstitute:
            if (m_substitutionLen != 0) {
                emitActionBytes(m_substitution, m_substitutionLen, out);
            }
            break;
        case kActionHexReference:
            appendHexReferenceUnits(pair, 2, out);
            break;
        case kActionAlternatePage:
            if (!m_secondPass) {
                convertToAlternate(m_fromPage, pair, 2, out, log);
            }
            break;
        case kActionCopy:
            emitActionBytes(pair, 2, out);
            break;
        default:
            break;
    }
    return 2;
}

void EncodingConvert::handleBadUtf16Unit(const uint8_t* unit, DataBuffer& out, LogBase& log) {
    m_imperfect = true;
    switch (m_errorAction) {
        case kActionSubstitute:
            if (m_substitutionLen != 0) {
                (void)out.append(m_substitution, m_substitutionLen);
            }
            break;
        case kActionHexReference:
            (void)out.append("&#x", 3);
            appendHexBytes(unit, 2, out);
            (void)out.appendByte(';');
            break;
        case kActionAlternatePage:
            convertToAlternate(1200, unit, 2, out, log);
            break;
        case kActionCopy:
            (void)out.append(unit, 2);
            break;
        default:
            break;
    }
}

uint32_t EncodingConvert::handleBadUtf8(const uint8_t* bytes, uint32_t remaining, DataBuffer& out,
                                        LogBase& log) {
    m_imperfect = true;
    uint32_t n = utf8SequenceLength(bytes, remaining);
    if (n == 0) {
        return 0;
    }
    switch (m_errorAction) {
        case kActionSubstitute:
            if (m_substitutionLen != 0) {
                emitActionBytes(m_substitution, m_substitutionLen, out);
            }
            break;
        case kActionHexReference:
            appendHexReferenceUnits(bytes, n, out);
            break;
        case kActionAlternatePage:
            if (!m_secondPass) {
                convertToAlternate(65001, bytes, n, out, log);
            }
            break;
        case kActionCopy:
            emitActionBytes(bytes, n, out);
            break;
        default:
            break;
    }
    return n;
}

}  // namespace zavora
