// MimeHeader: loading received header text (end of the header, code page,
// unfolding, conversion to UTF-8) and the parameters of Content-Type.

#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArraySb.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/CodePages.h"
#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"
#include "encoding/charset/CharsetNames.h"
#include "encoding/charset/EncodingConvert.h"
#include "encoding/charset/UnicodeRoutines.h"
#include "encoding/charset/zvCharset.h"
#include "encoding/codec/ContentCoding.h"
#include "http/mime/ContentTypeParams.h"
#include "http/mime/MimeField.h"
#include "http/mime/MimeHeader.h"
#include "http/mime/ParamString.h"

namespace zavora {

namespace {

// Turns received header text into UTF-8 fields. The loader cuts the header block out of the text,
// settles one code page for the whole block, joins continuation lines and hands each finished
// field text to addLoadedField, which converts, parses and stores it. The page must be settled
// before the lines are split, because each field is converted with it; a block converted as a
// whole switches the page to 65001 so that no field is converted twice. A Content-Type field also
// refills the charset and parameter objects of m_control when both are set.
struct NamedPage {
    const char* name;
    uint32_t page;
};

// Charsets looked for anywhere in the received text when the header is 8-bit
// and not UTF-8; each is taken only when the header converts from it cleanly.
constexpr NamedPage kTextCharsets[] = {
    {"GB2312", 936},      {"shift_jis", 932}, {"Windows-31J", 932}, {"ks_c_5601-1987", 949},
    {"windows-874", 874}, {"big5", 950},      {"gbk", 936},         {"euc-kr", 51949},
};
// This list and the two below are grouped by a shared name prefix, so that one search for the
// prefix can rule out a whole list.
constexpr NamedPage kIso8859Charsets[] = {
    {"iso-8859-2", 28592}, {"iso-8859-3", 28593}, {"iso-8859-4", 28594}, {"iso-8859-5", 28595},
    {"iso-8859-6", 28596}, {"iso-8859-7", 28597}, {"iso-8859-8", 28598}, {"iso-8859-9", 28599},
};
constexpr NamedPage kWindowsCharsets[] = {
    {"windows-1250", 1250}, {"windows-1251", 1251}, {"windows-1252", 1252}, {"windows-1253", 1253},
    {"windows-1254", 1254}, {"windows-1255", 1255}, {"windows-1256", 1256}, {"windows-1257", 1257},
};
constexpr NamedPage kKoi8Charsets[] = {{"koi8-r", 20866}, {"koi8-u", 21866}};

// CR LF CR LF, LF CR LF ... become CR LF throughout.
void normaliseLineEnds(StringBuffer& sb) {
    (void)sb.toLF();
    (void)sb.toCRLF();
}

// An empty range is a success without calling appendN, so a header that ends at its first
// character is not taken for a memory failure.
bool appendRange(StringBuffer& out, const char* from, const char* to) {
    return to == from || out.appendN(from, static_cast<uint32_t>(to - from));
}

// Null means "not found" and loses to any position; with both present the smaller address wins.
const char* earlierOf(const char* a, const char* b) {
    if (a == nullptr) {
        return b;
    }
    return b != nullptr && b < a ? b : a;
}

// The header block of the text: what precedes the end of the header.
bool findHeaderBlock(const char* text, const char* terminator, StringBuffer& block, LogBase& log) {
    // The block excludes the terminator, so its last line carries no line break.
    const char* end = std::strstr(text, terminator);
    if (end != nullptr) {
        if (!appendRange(block, text, end)) {
            return false;
        }
        // A single-field header such as "Host: x" also gets here; it has no line ends, so
        // normalising leaves it as it is.
        if (!block.containsSubstring("\r\n")) {
            (void)log.logInfo("No CRLF's found in header.  Converting line endings to CRLF.");
            normaliseLineEnds(block);
        }
        return true;
    }
    const char* lflf = std::strstr(text, "\n\n");
    if ((end = std::strstr(text, "\n\r\n")) != nullptr) {
        (void)log.logInfo("Found LFCRLF to terminate MIME header, but not CRLFCRLF.");
        // The body may hold the other sequence, so the earlier match must win. In "A:
        // 1\n\nbody\n\r\n" LF LF is at offset 4 and LF CR LF at 10; taking 10 would pull the body
        // into the header.
        end = earlierOf(end, lflf);
    } else if ((end = std::strstr(text, "\r\n\r")) != nullptr) {
        (void)log.logInfo("Found CRLFCR to terminate MIME header, but not CRLFCRLF.");
        end = earlierOf(end, lflf);
    } else if (lflf != nullptr) {
        (void)log.logInfo("Found LFLF to terminate MIME header, but not CRLFCRLF.");
        end = lflf;
    }
    if (end != nullptr) {
        if (!appendRange(block, text, end)) {
            return false;
        }
        normaliseLineEnds(block);
        return true;
    }
    (void)log.logInfo("No end-of-header double CRLF found.");
    // With no end found the whole text is the block, and the terminator gets a second chance after
    // the line ends are unified.
    if (!block.append(text)) {
        return false;
    }
    normaliseLineEnds(block);
    // Lines ended by lone CRs, say, form the terminator only now.
    (void)block.chopAtSubstring(terminator, false);
    return true;
}

// True when the block converts from the page to UTF-8 without a character
// dropped or replaced.
bool convertsCleanly(uint32_t page, const StringBuffer& block) {
    // Page 0 stands for "undecided" and must not pass as a usable result.
    if (page == 0) {
        return false;
    }
    // A failed conversion is an expected answer when probing, so its messages are kept out of the
    // caller's log.
    LogNull quiet;
    EncodingConvert conv;
    DataBuffer out;
    return conv.EncConvert(page, 65001, block.getString(), block.getSize(), out, quiet) &&
           !conv.wasImperfect();
}

// The charset named (with a digit) right after `prefix` in the block.
uint32_t pageAfterPrefix(const char* block, const char* prefix, char lo, char hi, uint32_t base) {
    // Looks only at the first occurrence of the prefix and the one character after it. For
    // "windows-1252" with prefix "windows-125" and base 1250 the digit 2 gives 1252. If the block
    // ends right after the prefix, the character is NUL, lies outside lo to hi, and the result is
    // 0.
    const char* p = cstrIStr(block, prefix);
    if (p == nullptr) {
        return 0;
    }
    const char d = p[std::strlen(prefix)];
    return d >= lo && d <= hi ? base + static_cast<uint32_t>(d - '0') : 0;
}

// The list order is the priority: the first entry that is both named in the text and converts the
// block cleanly wins. The name is sought in the text, but the conversion is tried on the block
// alone.
template <size_t N>
uint32_t probeNamedPages(const char* text, const StringBuffer& block, const NamedPage (&list)[N]) {
    for (const NamedPage& np : list) {
        if (cstrIStr(text, np.name) != nullptr && convertsCleanly(np.page, block)) {
            return np.page;
        }
    }
    return 0;
}

// The code page of a header block holding 8-bit bytes.
uint32_t decide8bitPage(const char* text, const StringBuffer& block, int32_t knownCodePage,
                        const StringBuffer& charsetClue, LogBase& log) {
    // A page given by the caller is taken without any trial conversion.
    if (knownCodePage > 0) {
        return static_cast<uint32_t>(knownCodePage);
    }
    // This comes before the name searches, so a block that is valid UTF-8 is read as such even
    // when it names another charset.
    if (isValidUtf8(block.getString(), block.getSize(), block.getSize())) {
        return 65001;
    }
    // A charset named in the header itself.
    const char* b = block.getString();
    uint32_t page = pageAfterPrefix(b, "windows-125", '0', '8', 1250);
    if (page == 0) {
        page = pageAfterPrefix(b, "iso-8859-", '1', '8', 28590);
    }
    if (page == 0 && cstrIStr(b, "koi8-r") != nullptr) {
        page = 20866;
    }
    if (page == 0 && cstrIStr(b, "koi8-u") != nullptr) {
        page = 21866;
    }
    // Only one candidate reaches this point, as each search above runs only while page is 0. If it
    // does not convert cleanly, the wider searches below still get their turn.
    if (page != 0 && convertsCleanly(page, block)) {
        return page;
    }
    // A charset named anywhere in the text.
    if ((page = probeNamedPages(text, block, kTextCharsets)) != 0) {
        return page;
    }
    if (cstrIStr(text, "iso-8859-") != nullptr &&
        (page = probeNamedPages(text, block, kIso8859Charsets)) != 0) {
        return page;
    }
    if (cstrIStr(text, "windows-125") != nullptr &&
        (page = probeNamedPages(text, block, kWindowsCharsets)) != 0) {
        return page;
    }
    if (cstrIStr(text, "koi8-") != nullptr &&
        (page = probeNamedPages(text, block, kKoi8Charsets)) != 0) {
        return page;
    }
    // The caller's clue.
    if (charsetClue.getSize() != 0) {
        StringBuffer clue;
        // An unknown clue yields 0 and the search goes on; a known one is accepted without a trial
        // conversion.
        if (clue.appendSb(charsetClue) && (page = charsetNameToCodePage(clue)) != 0) {
            (void)log.logDataSb("usingCharsetClue", charsetClue);
            return page;
        }
    }
    // A lead byte of Latin-1 letters in UTF-8 followed by a continuation byte.
    const uint8_t* u = reinterpret_cast<const uint8_t*>(b);
    // The block as a whole has already failed the UTF-8 check, but one pair such as C3 A9 is
    // enough to choose UTF-8, for example when a stray byte elsewhere spoiled that check. The
    // bound i + 1 keeps the second byte inside the block.
    for (uint32_t i = 0; i + 1 < block.getSize(); ++i) {
        if ((u[i] == 0xC2 || u[i] == 0xC3) && u[i + 1] >= 0x80) {
            (void)log.logInfo("Probably utf-8");
            return 65001;
        }
    }
    const uint32_t ansi = os::getAnsiCodePage();
    if (convertsCleanly(ansi, block)) {
        uint32_t numHigh = 0;
        uint32_t numImprobable = 0;
        block.countImprobableAnsi(numHigh, numImprobable);
        // The fewer high bytes there are, the fewer improbable ones are tolerated. With 3 high
        // bytes a single improbable one selects UTF-8; with 8 high bytes 2 are accepted and 3 are
        // not; with 20 high bytes 3 are accepted and 4 are not.
        if ((numHigh < 4 && numImprobable > 0) || (numHigh < 11 && numImprobable > 2) ||
            numImprobable > 3) {
            (void)log.logInfo("Using utf-8 because of improbable ANSI bytes...");
            return 65001;
        }
        return ansi;
    }
    (void)log.logInfo("Not ANSI, checking some common code pages...");
    if (convertsCleanly(28591, block)) {
        return 28591;
    }
    if (convertsCleanly(28592, block)) {
        return 28592;
    }
    // Undecided: m_codePage stays 0, and addLoadedField falls back to the system ANSI page for
    // each 8-bit field.
    return 0;
}

// The value of a parameter, with a "<[[n]]>" placeholder replaced by the
// quoted text it stands for.
void resolvePlaceholder(const ParamString& ps, StringBuffer& value) {
    const char* v = value.getString();
    const uint32_t n = value.getSize();
    // Three characters on either side of at least one digit make 7 the shortest placeholder,
    // "<[[0]]>".
    if (n < 7 || std::strncmp(v, "<[[", 3) != 0 || std::strcmp(v + n - 3, "]]>") != 0) {
        return;
    }
    uint32_t consumed = 0;
    uint32_t index = cstrToUIntN(v + 3, n - 6, consumed);
    // Everything between the brackets must be read as the number. "<[[12]]>" has length 8, so 2
    // characters must be consumed, giving index 12; otherwise the value is left as literal text.
    if (consumed != n - 6) {
        return;
    }
    const char* quoted = ps.getParam(static_cast<int32_t>(index));
    (void)value.setString(quoted != nullptr ? quoted : "");
}

}  // namespace

bool MimeHeader::loadMimeHeaderText(const char* text, const char* terminator, int32_t knownCodePage,
                                    const StringBuffer& charsetClue, LogBase& log) {
    // Comes before the null test, so loading a null text leaves an empty header and not the
    // previous fields.
    removeAllFields();
    if (text == nullptr) {
        return true;
    }
    // An empty terminator would match at offset 0 and produce an empty block, so it is treated
    // like null.
    if (terminator == nullptr || *terminator == 0) {
        terminator = "\r\n\r\n";
    }

    // 1, 2. The header block.
    StringBuffer block;
    if (!findHeaderBlock(text, terminator, block, log)) {
        return false;
    }

    // 3. Its code page.
    uint32_t page = 0;
    // Taken before the block can be rewritten. Step 4 needs it because ISO-2022-JP consists of
    // 7-bit bytes and is recognisable only by its escape sequences.
    const bool sevenBit = block.is7bit(0);
    if (!m_control.m_keepEncodedWords &&
        (block.containsSubstring("?Q?") || block.containsSubstring("?q?") ||
         block.containsSubstring("?B?") || block.containsSubstring("?b?"))) {
        (void)log.logInfo("Header contains Q/B-encodings.");
        // The first encoded word decides for the whole block: in "=?windows-1251?Q?...", start + 2
        // steps over "=?" and the name runs to the next '?'. On this branch neither knownCodePage
        // nor the 8-bit detection is consulted, and an unknown name leaves page 0.
        const char* start = std::strstr(block.getString(), "=?");
        const char* q = start != nullptr ? std::strchr(start + 2, '?') : nullptr;
        if (start == nullptr) {
            (void)log.logInfo("Did not find =? for Q-encoding");
        } else if (q == nullptr) {
            (void)log.logInfo("Did not find ?Q? for Q-encoding");
        } else {
            StringBuffer name;
            if (appendRange(name, start + 2, q)) {
                page = charsetNameToCodePage(name);
            }
        }
    } else if (sevenBit) {
        (void)log.logInfo("Header is entirely 7-bit with no Q or B encodings");
    } else {
        (void)log.logInfo("Header contains 8bit chars");
        page = decide8bitPage(text, block, knownCodePage, charsetClue, log);
    }
    m_codePage = static_cast<int32_t>(page);
    if (log.m_verboseLogging) {
        (void)log.logDataLong("FinalCodePageDecision", m_codePage);
    }

    // 4. Raw ISO-2022-JP text.
    if ((sevenBit || page == 50220) &&
        (block.containsSubstring("\x1b$B") || block.containsSubstring("\x1b(B"))) {
        (void)log.logInfo("Detected raw iso-2022-jp in header.");
        LogNull quiet;
        EncodingConvert conv;
        DataBuffer utf8;
        (void)conv.EncConvert(50222, 65001, block.getString(), block.getSize(), utf8, quiet);
        block.clear();
        if (utf8.getSize() != 0 && !block.appendN(utf8.getData(), utf8.getSize())) {
            return false;
        }
        // The block is UTF-8 from here on; with the old page addLoadedField would convert its
        // 8-bit fields a second time.
        page = 65001;
        m_codePage = 65001;
    }

    // 5. Lines; continuation lines join their field.
    const char* p = block.getString();
    const char* const end = p + block.getSize();
    // Holds one field while it is being unfolded. Whether a field is complete shows only at the
    // next line that is not a continuation, so adding runs one line behind and the last field is
    // added after the loop.
    StringBuffer pending;
    bool havePending = false;
    while (p < end) {
        const char* eol = p;
        while (eol < end && *eol != '\r' && *eol != '\n') {
            ++eol;
        }
        const uint32_t len = static_cast<uint32_t>(eol - p);
        // Needs the blank after "From", so a "From:" field is not affected. Such a line is skipped
        // without closing the pending field, and a continuation line after it still joins that
        // field.
        const bool fromLine = len >= 5 && std::strncmp(p, "From ", 5) == 0;
        if (!fromLine) {
            // Only the line break is dropped and the leading white space stays, so "Subject: a"
            // followed by " b" becomes "Subject: a b".
            if (len != 0 && (*p == ' ' || *p == '\t')) {
                if (!pending.appendN(p, len)) {
                    return false;
                }
                havePending = true;
            } else {
                if (havePending && !addLoadedField(pending, false, page, log)) {
                    return false;
                }
                // After a blank line the pending text is empty; it has no colon, so addLoadedField
                // later discards it without an error.
                pending.clear();
                if (len != 0 && !pending.appendN(p, len)) {
                    return false;
                }
                havePending = true;
            }
        }
        // One line break: CR LF, CR or LF.
        p = eol;
        // CR LF is consumed as a pair; taken as two breaks it would produce a blank line after
        // each line and cut continuation lines off from their field.
        if (p < end && *p == '\r') {
            ++p;
            if (p < end && *p == '\n') {
                ++p;
            }
        } else if (p < end) {
            ++p;
        }
    }
    if (havePending && !addLoadedField(pending, true, page, log)) {
        return false;
    }
    return true;
}

// True means that loading may go on, which includes a text that was dropped; false is kept for
// running out of memory. The new field belongs to this method until the list takes it, so each
// path that does not store it deletes it.
bool MimeHeader::addLoadedField(StringBuffer& text, bool isLast, uint32_t page, LogBase& log) {
    MimeField* f = MimeField::createNew();
    if (f == nullptr) {
        (void)log.logError(isLast ? "Out-of-memory for MimeField"
                                  : "Out of memory allocating MimeField.");
        return false;
    }
    // Pure 7-bit text is left unconverted, and page 65001 means that the text is already UTF-8.
    if (!text.is7bit(0) && page != 65001) {
        // The byte order mark shows the field to be UTF-8 whatever page was chosen for the block,
        // so the mark is stripped and no conversion follows.
        if (!isLast && text.containsSubstring("\xEF\xBB\xBF")) {
            (void)text.replaceAll("\xEF\xBB\xBF", "");
            (void)log.logInfo("Detected utf-8 BOM in header field.");
        } else {
            LogNull quiet;
            EncodingConvert conv;
            DataBuffer utf8;
            (void)conv.EncConvert(page != 0 ? page : os::getAnsiCodePage(), 65001, text.getString(),
                                  text.getSize(), utf8, quiet);
            // The converter's result is not checked: whatever it produced replaces the text. If it
            // produced nothing, the text is empty, has no colon and is dropped below.
            text.clear();
            if (utf8.getSize() != 0 && !text.appendN(utf8.getData(), utf8.getSize())) {
                delete f;
                return false;
            }
        }
    }
    if (!f->mfSetContentsSb(text, m_control, log)) {
        // A line without a colon is not a field.
        delete f;
        return true;
    }
    if (f->nameEquals("content-type")) {
        // A later Content-Type replaces an earlier one, as replaceField would
        // do, without processing the value a second time (a decoded value
        // that happens to read as an encoded word must not be decoded again).
        if (m_control.m_charset != nullptr && m_control.m_params != nullptr) {
            // parseContentTypeParams dereferences both pointers, so both must be set. It runs
            // before the test for an empty value, so an empty Content-Type also clears the
            // parameters of an earlier one.
            parseContentTypeParams(f->getValue().getString(), log);
        }
        // Read before the removal so that the replacement takes the place of the first one. No
        // Content-Type precedes that index, so removing them all leaves it valid: a field at
        // position 1 is replaced at position 1. The new field is not in the list yet, so
        // removeField cannot delete it.
        const int32_t first = indexOfField("content-type");
        if (f->getValue().getSize() == 0) {
            removeField("content-type", true);
            delete f;
            return true;
        }
        if (first >= 0) {
            removeField("content-type", true);
            if (!m_fields.insertAt(first, f)) {
                delete f;
                return false;
            }
            return true;
        }
    }
    if (!m_fields.appendObject(f)) {
        delete f;
        return false;
    }
    return true;
}

// Requires m_control.m_charset and m_control.m_params to be non-null. ParamString puts
// placeholders in place of quoted texts, so blanks can be stripped and the rest split at ';'
// without harming a value such as "a; b"; resolvePlaceholder then brings the quoted text back
// piece by piece.
void MimeHeader::parseContentTypeParams(const char* value, LogBase& log) {
    _zvCharset& charset = *m_control.m_charset;
    ContentTypeParams& params = *m_control.m_params;
    // Cleared first so that parameters missing from this value do not survive from an earlier one.
    charset.clear();
    params.clear();

    ParamString ps;
    ps.setAndSplit(value, true);
    const char* t = ps.getString();
    // The media type ends at the first ';', blank, tab or CR, or at the end of the string when
    // there are no parameters.
    const size_t typeLen = std::strcspn(t, "; \t\r");
    (void)params.m_mediaType.appendN(t, static_cast<uint32_t>(typeLen));
    params.m_mediaType.toLowerCase();
    (void)params.m_mediaType.removeChar(' ');
    (void)params.m_mediaType.removeChar('\t');

    StringBuffer rest;
    (void)rest.append(t + typeLen);
    (void)rest.removeChar(' ');
    (void)rest.removeChar('\t');
    ExtPtrArraySb pieces;
    pieces.m_deleteItems = true;
    (void)rest.splitOnChar(pieces, ';', false, false);

    // Collects the segments of a split name. "name*0*" starts the text afresh and other names
    // beginning with "name*" append in the order they appear, so the segment numbers are not used
    // for sorting.
    StringBuffer star;
    bool haveStar = false;
    for (int32_t i = 0; i < pieces.getSize(); ++i) {
        StringBuffer* piece = pieces.sbAt(i);
        if (piece == nullptr) {
            continue;
        }
        StringBuffer name;
        StringBuffer v;
        // Drops pieces without '=', among them the empty one in front of the first ';'.
        if (!piece->splitAtChar('=', name, v)) {
            continue;
        }
        // Done only after the split at '=', since the quoted text may itself contain that
        // character.
        resolvePlaceholder(ps, v);
        if (name.equalsIgnoreCase("protocol") || name.equalsIgnoreCase("micalg") ||
            name.equalsIgnoreCase("smime-type") || name.equalsIgnoreCase("report-type") ||
            name.equalsIgnoreCase("type")) {
            // These five values are stored in lower case, while name and boundary keep their case.
            v.toLowerCase();
            v.trim();
            // The enclosing test admits only these five names, so the last alternative can only be
            // "type".
            StringBuffer& dest = name.equalsIgnoreCase("protocol")      ? params.m_protocol
                                 : name.equalsIgnoreCase("micalg")      ? params.m_micalg
                                 : name.equalsIgnoreCase("smime-type")  ? params.m_smimeType
                                 : name.equalsIgnoreCase("report-type") ? params.m_reportType
                                                                        : params.m_type;
            (void)dest.setSb(v);
        } else if (name.equalsIgnoreCase("name")) {
            v.trim();
            (void)params.m_name.setSb(v);
        } else if (name.equalsIgnoreCase("boundary")) {
            (void)params.m_boundary.setSb(v);
        } else if (name.equalsIgnoreCase("charset")) {
            (void)charset.setByName(v.getString());
        } else if (name.equalsIgnoreCase("name*0*")) {
            (void)star.setSb(v);
            haveStar = true;
        } else if (name.beginsWithIgnoreCase("name*")) {
            (void)star.appendSb(v);
            haveStar = true;
        } else if (name.beginsWithIgnoreCase("format") && v.beginsWithIgnoreCase("flowed")) {
            params.m_formatFlowed = true;
        } else {
            (void)params.m_otherParams.addParam(name.getString(), v.getString(), false);
        }
    }
    // Runs after the loop, so a decoded segmented name replaces a plain "name" wherever that stood
    // in the value. If decoding fails, the plain one remains.
    if (haveStar) {
        StringBuffer decoded;
        StringBuffer starCharset;
        if (ContentCoding::decodeStarEncoded(star, "utf-8", decoded, starCharset, log)) {
            (void)params.m_name.setSb(decoded);
        }
    }
}

}  // namespace zavora
