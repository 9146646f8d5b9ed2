// Finding the charset an HTML page declares.

#include "encoding/charset/zvHtmlHelp.h"

#include <cstring>

#include "core/log/LogBase.h"
#include "core/text/AsciiChar.h"
#include "core/text/ParseEngine.h"
#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"
#include "encoding/charset/CharsetNames.h"

namespace zavora {

namespace {

// White space of a tag: SP, TAB, CR, LF.
void skipWhite(ParseEngine& cur) { cur.skipAnyOf4(' ', '\t', '\r', '\n'); }

// The UTF-16 pair (little and big endian) and the UTF-32 pair. UTF-8 is not among them, so a page
// declaring it ends the search at once.
bool isUnicodePage(uint32_t page) {
    return page == 1200 || page == 1201 || page == 12000 || page == 12001;
}

// Normalises the name in `charset` and answers its code page.
uint32_t lookUp(StringBuffer& charset) { return charsetNameToCodePage(charset); }

// Tags with more valued attributes than this are cut off.
constexpr int kMaxValuedAttributes = 101;

// CRs go, LFs become spaces.
void flattenLines(StringBuffer& out) {
    out.removeChar('\r');
    out.replaceChar('\n', ' ');
}

// After a value: skips white space and one stray quote, drops a trailing
// backslash from the value and writes it with its closing quote.
void finishValue(ParseEngine& cur, StringBuffer& value, char quote, StringBuffer& out) {
    skipWhite(cur);
    char c = *cur.remaining();
    if (c == '"' || c == '\'') {
        (void)cur.consumeChar();
    }
    if (value.lastChar() == '\\') {
        value.shorten(1);
    }
    (void)out.appendSb(value);
    (void)out.appendChar(quote);
}

}  // namespace

void _zvHtmlHelp::getHtmlCharset(const StringBuffer& html, StringBuffer& charset, LogBase& log) {
    bool isUnicode = false;
    findMetaCharset(html.getString(), charset, isUnicode, log);
}

void _zvHtmlHelp::findMetaCharset(const char* html, StringBuffer& charset, bool& isUnicode,
                                  LogBase& /*log*/) {
    charset.clear();
    isUnicode = false;
    if (html == nullptr) {
        return;
    }
    ParseEngine page;
    page.setString(html);
    while (page.seekNoCase("<meta")) {
        // One tag is copied up to the first '>' outside quotes, so a '>' inside a content value
        // does not cut it short. The '>' is not part of the captured text and is added back for
        // cleanTag.
        StringBuffer tagText;
        (void)page.captureToCharOutsideQuotes('>', tagText);
        (void)tagText.appendChar('>');
        ParseEngine tagCursor;
        tagCursor.setString(tagText.getString());
        StringBuffer tag;
        cleanTag(tagCursor, tag);

        StringBuffer name;
        // getAttrValue wants a quote right after "charset=", so content="text/html; charset=utf-8"
        // does not match here and is left to the http-equiv branch.
        getAttrValue(tag.getString(), "charset", name);
        if (name.getSize() == 0) {
            StringBuffer equiv;
            getAttrValue(tag.getString(), "HTTP-EQUIV", equiv);
            // Meta tags for other purposes, a viewport or a description for example, leave both
            // results as they were.
            if (!equiv.equalsIgnoreCase("content-type")) {
                continue;
            }
            StringBuffer content;
            getAttrValue(tag.getString(), "content", content);
            const char* cs = cstrIStr(content.getString(), "CHARSET=");
            if (cs != nullptr) {
                cs += 8;
                // The delimiters are tried in turn, not by position: a ';' counts only when no
                // double quote follows, a space only when neither does. In "text/html;
                // charset=utf-8" none follows, so the rest of the string is the name.
                const char* end = std::strchr(cs, '"');
                if (end == nullptr) {
                    end = std::strchr(cs, ';');
                }
                if (end == nullptr) {
                    end = std::strchr(cs, ' ');
                }
                uint32_t n = end != nullptr ? static_cast<uint32_t>(end - cs)
                                            : static_cast<uint32_t>(std::strlen(cs));
                (void)name.appendN(cs, n);
            }
            // Without a charset in the content the name stays empty, which
            // stands for the ANSI page and ends the search.
        }
        charset.clear();
        (void)charset.appendSb(name);
        // lookUp rewrites charset in place, so the caller receives the normalised name and not the
        // page's spelling.
        if (!isUnicodePage(lookUp(charset))) {
            return;
        }
        // A page cannot really be UTF-16 if its text was readable as 8-bit
        // HTML: remember the claim and keep looking for a truer one.
        isUnicode = true;
    }

    // No (further) meta tag: an XML declaration may name the encoding.
    if (cstrIStr(html, "<?xml ") == nullptr) {
        return;
    }
    // Only the double-quoted form is looked for. Without it charset keeps what the meta tags left
    // there: nothing, or a UTF-16/32 name.
    const char* enc = cstrIStr(html, "encoding=\"");
    if (enc == nullptr) {
        return;
    }
    enc += 10;
    const char* end = std::strchr(enc, '"');
    uint32_t n =
        end != nullptr ? static_cast<uint32_t>(end - enc) : static_cast<uint32_t>(std::strlen(enc));
    // Replaces a UTF-16/32 name left by a meta tag; isUnicode stays set from that tag.
    charset.clear();
    (void)charset.appendN(enc, n);
    if (isUnicodePage(lookUp(charset))) {
        isUnicode = true;
        charset.clear();
    }
}

// A plain text search for the name followed by =" and, failing that, by ='. It relies on cleanTag
// having quoted the values and removed the white space around '='.
void _zvHtmlHelp::getAttrValue(const char* tag, const char* name, StringBuffer& out) {
    out.clear();
    if (tag == nullptr || name == nullptr || *name == 0) {
        return;
    }
    char quote = '"';
    StringBuffer pattern(name);
    (void)pattern.append("=\"");
    const char* hit = cstrIStr(tag, pattern.getString());
    if (hit == nullptr) {
        quote = '\'';
        pattern.shorten(1);
        (void)pattern.appendChar(quote);
        hit = cstrIStr(tag, pattern.getString());
        if (hit == nullptr) {
            return;
        }
    }
    // Both patterns have the same length, so this is the first character after the opening quote
    // in either case.
    const char* value = hit + pattern.getSize();
    const char* end = std::strchr(value, quote);
    if (end == nullptr) {
        return;
    }
    (void)out.appendN(value, static_cast<uint32_t>(end - value));
    out.trim();
    out.replaceChar('\\', '/');
}

// Each turn of the loop reads a name and lets the next character decide: '=' brings a value, a
// letter means the name had none, '>' ends the tag. Thus <META charset = utf-8> comes out as <META
// charset="utf-8">.
void _zvHtmlHelp::cleanTag(ParseEngine& cur, StringBuffer& out) {
    out.clear();
    if (!cur.seekPast("<")) {
        return;
    }
    (void)out.appendChar('<');
    skipWhite(cur);
    (void)cur.captureToAnyOf4(" \t\r\n", out);
    skipWhite(cur);
    if (*cur.remaining() == '>') {
        (void)out.appendChar('>');
        flattenLines(out);
        return;
    }
    int valued = 0;
    while (valued < kMaxValuedAttributes) {
        // Quotes left over between attributes would otherwise become part of the next name.
        cur.skipChars("\"'");
        StringBuffer name;
        (void)cur.captureToAnyOf7(" \t\r\n>==", name);
        skipWhite(cur);
        char c = *cur.remaining();
        // White space followed by a letter means the name just read stands alone, like "async" in
        // <script async src=a>. Such names do not count towards the attribute limit.
        if (c == '>' || asciiIsAlpha(c)) {
            (void)out.appendChar(' ');
            (void)out.appendSb(name);
            if (c == '>') {
                (void)out.appendChar('>');
                break;
            }
            continue;
        }
        // The end of the text, or a next attribute that does not begin with a letter, closes the
        // tag here. The name just read is dropped.
        if (c != '=') {
            out.trim();
            if (out.lastChar() != '>') {
                (void)out.appendChar('>');
            }
            break;
        }
        (void)cur.consumeChar();
        ++valued;
        (void)out.appendChar(' ');
        (void)out.appendSb(name);
        (void)out.appendChar('=');
        skipWhite(cur);
        // Markup held in a script string writes its quotes as \". Without this step the backslash
        // would make the value look unquoted.
        if (*cur.remaining() == '\\') {
            (void)cur.consumeChar();
        }
        StringBuffer value;
        char quote = *cur.remaining();
        if (quote == '"' || quote == '\'') {
            (void)cur.consumeChar();
            // The quote as a one-character, null-terminated set. An escaped \" inside the value
            // becomes &quot; below, because getAttrValue stops at the first matching quote.
            const char set[2] = {quote, 0};
            cur.captureToUnescapedAnyOf(set, value);
            (void)value.replaceAll("\\\"", "&quot;");
        } else {
            (void)cur.captureToAnyOf4("\r\n >", value);
            quote = value.containsChar('"') ? '\'' : '"';
        }
        (void)out.appendChar(quote);
        finishValue(cur, value, quote, out);
        skipWhite(cur);
        if (*cur.remaining() == '>') {
            (void)out.appendChar('>');
            break;
        }
    }
    // When the attribute limit ends the loop, no '>' has been written; getAttrValue does not need
    // one.
    flattenLines(out);
}

}  // namespace zavora
