// E-mail address lists: tokenizer, list parser, single-address loader and the
// list writer.

#include "http/mime/zvEmailAddress.h"

#include <cstring>
#include <new>

#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "encoding/charset/CharsetNames.h"
#include "encoding/charset/EncodingConvert.h"
#include "encoding/codec/ContentCoding.h"

namespace zavora {

namespace {

// Decoding a display name may reveal another encoded word, and a bracketed
// address may be parsed again; each such re-parse goes one level deeper, and
// past this depth a name is taken as it stands.
constexpr uint32_t kMaxReparseDepth = 4;

// Placeholders that protect characters of one address while it is parsed as
// a list.
constexpr const char* kAtPlaceholder = "_ATSYM_";
// Hides a comma in the bracketed part, so that the tokenizer does not end the address there.
constexpr const char* kCommaPlaceholder = "_COMMA_IN_ADDR_";
// Hides a blank of a quoted local part, which would otherwise end the atom.
constexpr const char* kBlankPlaceholder = "_SP_IN_ADDR_";

bool isAtomStop(char c) {
    return c == 0 || c == '\t' || c == '"' || c == ',' || c == '<' || c == '>' || c == ' ' ||
           c == '\r' || c == '\n';
}

// BrokenWord is left out, so a damaged encoded word never becomes part of a name.
bool isWordToken(AddrToken t) {
    return t == AddrToken::Atom || t == AddrToken::Quoted || t == AddrToken::EncodedWord;
}

bool looksLikeAddress(AddrToken t, const StringBuffer& tok) {
    return t == AddrToken::Atom && (tok.containsChar('@') || tok.containsSubstring("CN="));
}

// Declared ahead because the calls form a ring: finishNameOnly loads a decoded name through this
// function, which runs the list parser again. The depth passed along ends the ring.
bool loadSingleAtDepth(_zvEmailAddress& addr, const char* text, uint32_t depth, LogBase& log);

// The list parser behind parseEmailAddressList, with the re-parse depth.
class AddressListParser {
public:
    AddressListParser(ExtPtrArray& out, uint32_t depth, LogBase& log)
        : m_out(out), m_depth(depth), m_log(log) {}
    // m_pending is the entry not yet handed to the list. A successful run leaves one unused entry
    // here to be freed.
    ~AddressListParser() { ZavoraObject::deleteObject(m_pending); }
    AddressListParser(const AddressListParser&) = delete;
    AddressListParser& operator=(const AddressListParser&) = delete;

    bool run(const char* text) {
        m_pending = _zvEmailAddress::createNew();
        if (m_pending == nullptr) {
            return false;
        }
        // 1 is the start of an entry, 2 follows '<', 3 follows a finished address, 4 is inside a
        // display name, and 5 follows an address that was read after '<'.
        int state = 1;
        AddrToken prev = AddrToken::End;
        StringBuffer tok;
        const char* cur = text;
        for (;;) {
            AddrToken t = getNextAddrToken(cur, tok);
            if (t == AddrToken::End) {
                break;
            }
            const bool addrLike = looksLikeAddress(t, tok);
            const bool word = !addrLike && isWordToken(t);
            bool ok = true;
            switch (state) {
                case 1:
                case 3:
                case 5:
                    // No comma is needed between entries: an address directly after another one is
                    // committed as a new entry.
                    if (addrLike) {
                        ok = commit(tok);
                        state = 3;
                    } else if (word) {
                        ok = appendName(tok, prev, t);
                        state = 4;
                    } else if (t == AddrToken::LeftAngle) {
                        state = 2;
                    } else if (state == 3 && t == AddrToken::Comma) {
                        state = 1;
                    } else if (state == 5 && t == AddrToken::RightAngle) {
                        state = 3;
                    } else {
                        state = 1;
                    }
                    break;
                case 2:
                    if (addrLike) {
                        ok = commit(tok);
                        state = 5;
                    } else if (word) {
                        // Words after '<' are collected as a name too, and a further '<' is then
                        // expected before the address.
                        ok = appendName(tok, prev, t);
                        state = 4;
                    } else if (t != AddrToken::LeftAngle) {
                        state = 1;
                    }
                    break;
                default:  // 4: in a display name
                    if (addrLike) {
                        ok = commit(tok);
                        state = 3;
                    } else if (word) {
                        ok = appendName(tok, prev, t);
                    } else if (t == AddrToken::LeftAngle) {
                        state = 2;
                    } else if (t == AddrToken::Comma) {
                        // The comma ends an entry that had a name but no address, so the name
                        // itself is evaluated before the next entry starts.
                        ok = finishNameOnly();
                        state = 1;
                    } else {
                        state = 1;
                    }
                    break;
            }
            if (!ok) {
                return false;
            }
            prev = t;
        }
        // The text may end inside a name, as in a list that is just "Bob"; with no name collected
        // this does nothing and succeeds.
        return finishNameOnly();
    }

private:
    // Words of a display name are joined by one blank, except two adjacent
    // encoded words: the blank between those is not part of the text
    // (RFC 2047 section 6.2).
    bool appendName(const StringBuffer& tok, AddrToken prev, AddrToken t) {
        if (m_name.getSize() != 0 &&
            !(prev == AddrToken::EncodedWord && t == AddrToken::EncodedWord)) {
            if (!m_name.appendChar(' ')) {
                return false;
            }
        }
        // An empty quoted string "" gives an empty token, which must count as success whatever
        // appendSb returns for it.
        return m_name.appendSb(tok) || tok.getSize() == 0;
    }

    // The pending entry gets the address and the collected name and joins
    // the list; a new pending entry starts.
    bool commit(const StringBuffer& address) {
        if (!m_pending->m_address.setFromSbUtf8(address) ||
            !m_pending->m_friendlyName.setFromSbUtf8(m_name)) {
            return false;
        }
        return appendPending();
    }

    bool appendPending() {
        // If the append fails, m_pending still belongs to the parser and the destructor frees it.
        // On success the list has it, so the pointer is replaced at once.
        if (!m_out.appendObject(m_pending)) {
            return false;
        }
        m_pending = _zvEmailAddress::createNew();
        m_name.clear();
        return m_pending != nullptr;
    }

    // A display name that no address followed: decoded and parsed again when
    // it holds encoded words, otherwise taken as the address.
    bool finishNameOnly() {
        // Reached with an empty name after each normal entry, where there is nothing to finish.
        if (m_name.getSize() == 0 || !m_pending->m_address.isEmpty()) {
            m_name.clear();
            return true;
        }
        // At the depth limit the name is not decoded any more and becomes the address as it
        // stands.
        if (m_depth < kMaxReparseDepth &&
            (m_name.containsSubstring("?B?") || m_name.containsSubstring("?Q?"))) {
            StringBuffer decoded;
            if (!decoded.appendSb(m_name)) {
                return false;
            }
            (void)ContentCoding::QB_DecodeToUtf8(decoded, m_log);
            // Only a decoding that changed the text is worth another parse; without a change the
            // name falls through and is used as the address.
            if (!decoded.equalsSb(m_name)) {
                // Cleared before the nested load, so that the return below for an empty result
                // does not carry this name into the next entry.
                m_name.clear();
                if (!loadSingleAtDepth(*m_pending, decoded.getString(), m_depth + 1, m_log)) {
                    // Nothing left of the name once decoded.
                    m_pending->m_friendlyName.clear();
                    m_pending->m_address.clear();
                    return true;
                }
                return appendPending();
            }
        }
        // A lone name is stored as the address: the list "Bob" gives an entry with address Bob and
        // no friendly name.
        if (!m_pending->m_address.setFromSbUtf8(m_name)) {
            return false;
        }
        m_pending->m_friendlyName.clear();
        return appendPending();
    }

    ExtPtrArray& m_out;
    uint32_t m_depth;
    LogBase& m_log;
    _zvEmailAddress* m_pending = nullptr;
    StringBuffer m_name;
};

bool parseListAtDepth(const char* text, ExtPtrArray& out, uint32_t depth, LogBase& log) {
    if (text == nullptr) {
        return false;
    }
    AddressListParser parser(out, depth, log);
    return parser.run(text);
}

// Copies the first entry of a parse of `text` into name and address; false
// when the text holds no entry.
bool firstEntryOf(const char* text, uint32_t depth, StringBuffer& name, StringBuffer& address,
                  LogBase& log) {
    // The temporary list owns the parsed entries, so the strings are copied out before it goes.
    // The parse result is ignored on purpose here: an entry completed before a failure still
    // counts.
    ExtPtrArray list;
    list.m_deleteItems = true;
    (void)parseListAtDepth(text, list, depth, log);
    _zvEmailAddress* first = static_cast<_zvEmailAddress*>(list.elementAt(0));
    if (first == nullptr) {
        return false;
    }
    // Cleared only once an entry exists, so a parse without entries leaves the caller's name and
    // address as they were. The second parse in loadSingleAtDepth relies on this.
    name.clear();
    address.clear();
    const StringBuffer* n = first->m_friendlyName.getUtf8Sb();
    const StringBuffer* a = first->m_address.getUtf8Sb();
    return (n == nullptr || name.appendSb(*n) || n->getSize() == 0) &&
           (a == nullptr || address.appendSb(*a) || a->getSize() == 0);
}

// Replaces every '@' outside [keepFrom, keepTo] by the placeholder.
bool protectOuterAts(StringBuffer& t, uint32_t keepFrom, uint32_t keepTo) {
    StringBuffer out;
    const char* p = t.getString();
    for (uint32_t i = 0; i < t.getSize(); ++i) {
        // The range is inclusive and given in positions of the original text; out grows by the
        // placeholders, but i keeps counting in t.
        bool ok = (p[i] == '@' && (i < keepFrom || i > keepTo)) ? out.append(kAtPlaceholder)
                                                                : out.appendChar(p[i]);
        if (!ok) {
            return false;
        }
    }
    t.takeSb(out);
    return true;
}

// Rewrites the text so that the list parser sees exactly one entry, parses it, then undoes the
// rewriting in the parts it returns. Both fields of addr are cleared first, so they are empty when
// no entry is found.
bool loadSingleAtDepth(_zvEmailAddress& addr, const char* text, uint32_t depth, LogBase& log) {
    addr.m_friendlyName.clear();
    addr.m_address.clear();
    if (text == nullptr) {
        return false;
    }
    StringBuffer t;
    if (!t.append(text)) {
        return false;
    }

    // 1. '@' in the display name: only the bracketed address keeps its '@'.
    bool atsProtected = false;
    const char* lt = std::strchr(t.getString(), '<');
    const char* gt = lt != nullptr ? std::strchr(lt, '>') : nullptr;
    if (gt != nullptr && t.countChar('@') > 1) {
        // Turned into positions now, because lt and gt point into the text that protectOuterAts
        // replaces.
        uint32_t from = static_cast<uint32_t>(lt - t.getString());
        uint32_t to = static_cast<uint32_t>(gt - t.getString());
        if (!protectOuterAts(t, from, to)) {
            return false;
        }
        atsProtected = true;
    }

    // 2. A quoted local part ("j s"@example.com) is unquoted for parsing;
    //    its blanks are protected so that it stays one address.
    bool quotedLocal = false;
    const char* qa = std::strstr(t.getString(), "\"@");
    if (qa != nullptr) {
        const char* base = t.getString();
        uint32_t pos = static_cast<uint32_t>(qa - base);
        int32_t open = -1;
        // Searches backwards for the nearest quote before the closing one; open stays -1 when
        // there is none.
        for (int32_t i = static_cast<int32_t>(pos) - 1; i >= 0; --i) {
            if (base[i] == '"') {
                open = i;
                break;
            }
        }
        StringBuffer out;
        for (uint32_t i = 0; i < t.getSize(); ++i) {
            char c = base[i];
            bool ok;
            if (i == pos) {
                ok = out.appendChar('@');
            } else if (open >= 0 && i == static_cast<uint32_t>(open)) {
                ok = out.appendChar(' ');
            } else if (open >= 0 && i > static_cast<uint32_t>(open) && i < pos && c == ' ') {
                ok = out.append(kBlankPlaceholder);
            } else {
                ok = out.appendChar(c);
            }
            if (!ok) {
                return false;
            }
        }
        t.takeSb(out);
        (void)t.replaceFirst("@@", "@", false);
        quotedLocal = true;
    }

    // 3. A display name with a comma is quoted; commas in the address part
    //    are protected.
    bool commasProtected = false;
    // Looked up again, since the steps above may have replaced the text that lt pointed into.
    lt = std::strchr(t.getString(), '<');
    if (lt != nullptr && t.containsChar(',')) {
        StringBuffer before;
        StringBuffer rest;
        // Both halves are copied before t is cleared, because lt points into t.
        if (!before.appendN(t.getString(), static_cast<uint32_t>(lt - t.getString())) ||
            !rest.append(lt)) {
            return false;
        }
        before.trim();
        before.removeChar('"');
        (void)rest.replaceAll("< ", "<");
        (void)rest.replaceAll(",", kCommaPlaceholder);
        t.clear();
        if (!t.appendChar('"') || !t.appendSb(before) || !t.append("\" ") || !t.appendSb(rest)) {
            return false;
        }
        commasProtected = true;
    }

    // 4. Parse as a list; the first entry is the address.
    StringBuffer name;
    StringBuffer address;
    if (!firstEntryOf(t.getString(), depth, name, address, log)) {
        return false;
    }
    // Restored in both parts, before the nested parse below could look at the address.
    if (atsProtected) {
        (void)name.replaceAll(kAtPlaceholder, "@");
        (void)address.replaceAll(kAtPlaceholder, "@");
    }
    if (quotedLocal) {
        (void)address.prepend("\"");
        (void)address.replaceFirst("@", "\"@", false);
        (void)address.replaceAll(kBlankPlaceholder, " ");
    }
    if (name.getSize() == 0 && address.containsChar('<') && address.containsChar('>') &&
        depth < kMaxReparseDepth) {
        // A copy, because address is also an output of the call.
        StringBuffer again;
        if (!again.appendSb(address)) {
            return false;
        }
        (void)firstEntryOf(again.getString(), depth + 1, name, address, log);
    }
    // Done after the nested parse, which would otherwise split the address at its commas. Only the
    // address is restored, as commas in the name were quoted and not replaced.
    if (commasProtected) {
        (void)address.replaceAll(kCommaPlaceholder, ",");
    }
    return addr.m_friendlyName.setFromSbUtf8(name) && addr.m_address.setFromSbUtf8(address);
}

// Appends the display name as one encoded word in the code page.
bool appendEncodedName(const StringBuffer& name, uint32_t codePage, bool useQ, StringBuffer& out) {
    LogNull quiet;
    EncodingConvert conv;
    DataBuffer bytes;
    StringBuffer charset;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(name.getString());
    uint32_t n = name.getSize();
    // The requested page is used only if the name converts without loss and the page has a charset
    // name; otherwise the UTF-8 bytes go out labelled utf-8. bytes is declared outside the
    // condition because p points into it until the encoding is done.
    if (codePage != 65001 && conv.EncConvert(65001, codePage, p, n, bytes, quiet) &&
        !conv.wasImperfect() && codePageToCharsetName(codePage, charset)) {
        p = bytes.getData();
        n = bytes.getSize();
    } else {
        (void)charset.setString("utf-8");
    }
    if (useQ) {
        ContentCoding cc;
        // The entry goes into a comma-separated list, where a plain comma in the word could be
        // read as a separator.
        cc.m_escapeCommas = true;
        return cc.encodeQWord(p, n, charset.getString(), out);
    }
    return ContentCoding::encodeBWord(p, n, charset.getString(), out);
}

// "name" with backslash escapes for '\' and '"', so that the name reads back
// as it was.
bool appendQuotedName(const StringBuffer& name, StringBuffer& out) {
    if (!out.appendChar('"')) {
        return false;
    }
    const char* p = name.getString();
    for (uint32_t i = 0; i < name.getSize(); ++i) {
        // The name a"b is written as "a\"b"; getNextAddrToken drops the backslash again when it
        // reads the name.
        if ((p[i] == '"' || p[i] == '\\') && !out.appendChar('\\')) {
            return false;
        }
        if (!out.appendChar(p[i])) {
            return false;
        }
    }
    return out.appendChar('"');
}

}  // namespace

// Gives null instead of throwing when memory runs out, and the parser tests for that.
_zvEmailAddress* _zvEmailAddress::createNew() { return new (std::nothrow) _zvEmailAddress(); }

bool _zvEmailAddress::loadSingleEmailAddr(const char* text, LogBase& log) {
    return loadSingleAtDepth(*this, text, 0, log);
}

// Skips leading blanks and line breaks, puts the token text into out and moves cursor behind the
// token. cursor must point to NUL-terminated text. Quoted text comes without its quotes, an
// encoded word with its whole frame.
AddrToken getNextAddrToken(const char*& cursor, StringBuffer& out) {
    out.clear();
    const char* p = cursor;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
        ++p;
    }
    const char c = *p;
    if (c == 0) {
        // The cursor stays on the NUL, so a further call returns End again.
        cursor = p;
        return AddrToken::End;
    }
    if (c == ',' || c == '<' || c == '>') {
        (void)out.appendChar(c);
        cursor = p + 1;
        return c == ',' ? AddrToken::Comma
                        : (c == '<' ? AddrToken::LeftAngle : AddrToken::RightAngle);
    }
    if (c == '=' && p[1] == '?') {
        // =?charset?B|Q?text?=
        const char* start = p;
        const char* q = p + 2;
        // The charset is skipped without being examined, even when it is empty.
        while (*q != 0 && *q != '?') {
            ++q;
        }
        bool whole = false;
        if (*q == '?') {
            ++q;
            const char coding = *q;
            // With another letter q stays on it, so =?utf-8?X?abc?= yields the broken word
            // =?utf-8? and X?abc?= is read as the next atom.
            if (coding == 'B' || coding == 'Q' || coding == 'b' || coding == 'q') {
                ++q;
                if (*q == '?') {
                    // Stepping over this mark before the search matters: in =?utf-8?Q?=41?= the
                    // mark and the '=' behind it would otherwise pass for the closing "?=".
                    ++q;
                    const char* close = std::strstr(q, "?=");
                    if (close != nullptr) {
                        q = close + 2;
                        whole = true;
                    } else {
                        // With no end mark the rest of the text is taken as one broken word.
                        q += std::strlen(q);
                    }
                }
            }
        }
        (void)out.appendN(start, static_cast<uint32_t>(q - start));
        cursor = q;
        return whole ? AddrToken::EncodedWord : AddrToken::BrokenWord;
    }
    if (c == '"') {
        const char* q = p + 1;
        while (*q != 0 && *q != '"') {
            // The byte after a backslash is taken as it is, so an escaped quote does not end the
            // string. A backslash at the very end of the text is dropped.
            if (*q == '\\') {
                ++q;
                if (*q == 0) {
                    break;
                }
            }
            (void)out.appendChar(*q);
            ++q;
        }
        // A missing closing quote is tolerated; the token then runs to the end of the text.
        if (*q == '"') {
            ++q;
        }
        cursor = q;
        return AddrToken::Quoted;
    }
    const char* q = p;
    // Takes at least one byte, since each stop character was handled above. So no token but End
    // leaves the cursor in place, and the parser's loop comes to an end.
    while (!isAtomStop(*q)) {
        ++q;
    }
    (void)out.appendN(p, static_cast<uint32_t>(q - p));
    cursor = q;
    return AddrToken::Atom;
}

// Entries are added behind those already in out. Text without entries, such as an empty string, is
// still a success; null is not.
bool parseEmailAddressList(const char* text, ExtPtrArray& out, LogBase& log) {
    return parseListAtDepth(text, out, 0, log);
}

// Writes the entries as name <address>, separated by commas and folded onto new lines. On failure
// out keeps what was written so far.
bool emitAsMimeField(ExtPtrArray& list, uint32_t codePage, bool quote, bool encode, bool useQ,
                     StringBuffer& out, LogBase& log) {
    (void)log;
    if (codePage == 0) {
        codePage = 65001;
    }
    const int32_t count = list.getSize();
    // Length of the current line, counting 2 for the separator after each entry. It starts at 0,
    // so a field name that the caller puts in front is not counted.
    uint32_t column = 0;
    bool first = true;
    for (int32_t i = 0; i < count; ++i) {
        _zvEmailAddress* e = static_cast<_zvEmailAddress*>(list.elementAt(i));
        if (e == nullptr) {
            continue;
        }
        const StringBuffer* namePtr = e->m_friendlyName.getUtf8Sb();
        const StringBuffer* addrPtr = e->m_address.getUtf8Sb();
        if (namePtr == nullptr || addrPtr == nullptr) {
            return false;
        }
        const StringBuffer& name = *namePtr;
        const StringBuffer& address = *addrPtr;
        bool needEncoding = false;
        bool needQuotes = false;
        if (name.getSize() != 0) {
            // Tabs and line breaks force encoding even in a plain ASCII name, so they do not
            // appear raw in the header. Without encode the name is not encoded, whatever it holds.
            needEncoding = encode && (!name.is7bit(0) || name.containsAnyChar("\t\r\n"));
            // Encoding excludes quoting, since an encoded word inside quotes is not decoded. A
            // blank is enough for quotes: Bob Ray becomes "Bob Ray", while Bob stays as it is.
            needQuotes = !needEncoding && quote && name.containsAnyChar(" ()<>@,;:\\\".[]");
        }
        StringBuffer entry;
        bool ok = true;
        if (needEncoding) {
            ok = appendEncodedName(name, codePage, useQ, entry);
        } else if (needQuotes) {
            // A name without an address stands alone in the entry and is not quoted.
            ok = address.getSize() != 0 ? appendQuotedName(name, entry) : entry.appendSb(name);
        } else if (name.getSize() != 0) {
            ok = entry.appendSb(name);
        }
        if (ok && address.getSize() != 0) {
            // The angle brackets are needed only to set the address apart from a name; an address
            // alone is written bare.
            ok = name.getSize() == 0
                     ? entry.appendSb(address)
                     : entry.append(" <") && entry.appendSb(address) && entry.appendChar('>');
        }
        if (!ok) {
            return false;
        }
        if (first) {
            ok = out.appendSb(entry);
            column = entry.getSize() + 2;
            first = false;
        } else if (entry.getSize() + column < 69) {
            ok = out.appendSb(entry);
            column += entry.getSize() + 2;
        } else {
            // The blank after the comma is taken off and the new line begins with one, so the fold
            // reads as comma, CRLF, blank. That leading blank marks the line as a continuation of
            // the field.
            if (out.endsWith(", ")) {
                out.shorten(1);
            }
            ok = out.append("\r\n ") && out.appendSb(entry);
            column = entry.getSize() + 2;
        }
        if (ok && i + 1 < count) {
            ok = out.append(", ");
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace zavora
