/*
 * Turns the text of a response header into a status code, a status text, a content length and a
 * field list, and answers questions about them under the object's lock. Bytes from the connection
 * pass a NUL check and then go through the text loader, which splits off the status line, hands
 * the rest to the MIME field parser and finally settles the content length from the parsed fields.
 * A header kept in a cache has no status line and gets a fixed 200. Loading starts by clearing the
 * object, so results of an earlier response do not survive a failed load.
 */
#include "http/conn/HttpResponseHeader.h"

#include <cstring>

#include "core/base/CritSecExitor.h"
#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogBase.h"
#include "core/text/AsciiChar.h"
#include "http/mime/MimeField.h"
#include "http/cookies/zvCookie.h"

namespace zavora {

namespace {

// Largest status code read; longer digit runs are no status code.
constexpr uint32_t kMaxStatusDigits = 9;

// Narrower than a general whitespace test: CR and LF are not included, so skipping blanks cannot
// run over a line end.
bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// Plain decimal digits (after trimming) that fit a signed 64-bit value.
bool parseStrictLength(const StringBuffer& value, int64_t& out) {
    StringBuffer v;
    (void)v.appendSb(value);
    v.trim();
    // The largest 18-digit number is below the signed 64-bit maximum of about 9.22e18, so the loop
    // needs no overflow test. Leading zeros count towards the 18.
    if (v.getSize() == 0 || v.getSize() > 18) {
        // 18 digits always fit; longer values are far beyond any real body.
        return false;
    }
    int64_t n = 0;
    for (uint32_t i = 0; i < v.getSize(); ++i) {
        const char c = v.getString()[i];
        // Signs, inner blanks and lists are refused, so "+5" and "5, 5" both fail. `out` is
        // written on success alone.
        if (!asciiIsDigit(c)) {
            return false;
        }
        n = n * 10 + (c - '0');
    }
    out = n;
    return true;
}

// The leading decimal value after blanks, as far as digits go (saturating).
int64_t parseLenientLength(const char* s) {
    // Text without leading digits gives 0 and trailing text is ignored: "12abc" gives 12 and "-5"
    // gives 0.
    while (isBlankOrTab(*s)) {
        ++s;
    }
    int64_t n = 0;
    for (; asciiIsDigit(*s); ++s) {
        // The bound leaves room for one more digit up to 9, so the multiplication and addition
        // below cannot overflow.
        if (n > (INT64_MAX - 9) / 10) {
            return INT64_MAX;
        }
        n = n * 10 + (*s - '0');
    }
    return n;
}

}  // namespace

// These parse settings are made once, here; clear() and the loaders do not set them again.
HttpResponseHeader::HttpResponseHeader() {
    m_fields.m_control.m_httpMode = true;
    m_fields.m_control.m_keepEncodedWords = true;
}

HttpResponseHeader::~HttpResponseHeader() {
    CritSecExitor lock(this);
    m_fields.removeAllFields();
}

// The loaders call this while they hold the lock, so the lock has to allow the same thread to
// enter it again.
void HttpResponseHeader::clear() {
    CritSecExitor lock(this);
    m_fields.removeAllFields();
    m_statusText.clear();
    m_statusLine.clear();
    m_statusCode = 0;
    m_contentLength = 0;
    m_hasContentLength = false;
}

// Takes no lock itself; the loaders call it with the lock held and the fields already parsed. The
// stored length is the lenient value of the first Content-Length field, while the result tells
// whether the header is acceptable. Repeated fields are fine when they agree: 5 and 5 pass, 5 and
// 6 fail.
bool HttpResponseHeader::takeContentLength() {
    m_hasContentLength = false;
    m_contentLength = 0;
    bool valid = true;
    bool first = true;
    int64_t agreed = 0;
    const int32_t n = m_fields.getNumFields();
    for (int32_t i = 0; i < n; ++i) {
        MimeField* f = m_fields.getFieldAt(i);
        if (f == nullptr || !f->nameEquals("content-length")) {
            continue;
        }
        if (first) {
            m_hasContentLength = true;
            m_contentLength = parseLenientLength(f->getValue().getString());
        }
        int64_t v = 0;
        // A value that fails the strict parse makes the header invalid even if it stands alone.
        // `agreed` keeps the first field's value, with which the later ones are compared.
        if (!parseStrictLength(f->getValue(), v) || (!first && v != agreed)) {
            valid = false;
        }
        agreed = first ? v : agreed;
        first = false;
    }
    if (valid) {
        return true;
    }
    // A chunked body does not depend on the length (RFC 9112 section 6.3).
    return m_fields.hasFieldWithValue("Transfer-Encoding", "chunked");
}

// The status line is stored before it is checked, so getStatusLine can still show a line that was
// refused. The status code stays 0 unless a number was read.
bool HttpResponseHeader::loadResponseHeader(const char* text, LogBase& log) {
    CritSecExitor lock(this);
    clear();
    if (text == nullptr) {
        return false;
    }
    // The status line ends at the first LF (its CR dropped): headers ended
    // by bare LFs are accepted as the reader accepts them.
    const char* lf = std::strchr(text, '\n');
    const char* lineEnd = lf;
    if (lineEnd != nullptr && lineEnd > text && lineEnd[-1] == '\r') {
        --lineEnd;
    }
    const char* cr = std::strchr(text, '\r');
    // A CR standing before the line end found so far ends the status line earlier. Without an LF
    // in the text, the first CR is the end, and with neither the header is refused below.
    if (lineEnd == nullptr || (cr != nullptr && cr < lineEnd)) {
        lineEnd = cr;
    }
    if (lineEnd != nullptr) {
        (void)m_statusLine.appendN(text, static_cast<uint32_t>(lineEnd - text));
    }
    if (std::strncmp(text, "HTTP", 4) != 0 || lineEnd == nullptr) {
        return false;
    }

    // The status code after the first blank of the status line.
    const char* p = static_cast<const char*>(std::memchr(text, ' ', lineEnd - text));
    if (p == nullptr) {
        return false;
    }
    while (p < lineEnd && isBlankOrTab(*p)) {
        ++p;
    }
    uint32_t digits = 0;
    int32_t code = 0;
    while (p < lineEnd && asciiIsDigit(*p)) {
        // Nine digits give at most 999999999, which fits the 32-bit code.
        if (++digits > kMaxStatusDigits) {
            return false;
        }
        code = code * 10 + (*p - '0');
        ++p;
    }
    if (digits == 0) {
        return false;
    }
    m_statusCode = code;
    // "HTTP/1.1 200 OK" gives 200 and "OK". Without a blank after the number the status text stays
    // empty, and that is no error.
    if (p < lineEnd && *p == ' ') {
        (void)m_statusText.appendN(p + 1, static_cast<uint32_t>(lineEnd - p - 1));
        m_statusText.trim();
    }

    const char* fields = lineEnd;
    // The terminating NUL matches none of these characters, so the loop stops at the end of a
    // header without fields.
    while (*fields == '\r' || *fields == '\n' || isBlankOrTab(*fields)) {
        ++fields;
    }
    StringBuffer noClue;
    if (!m_fields.loadMimeHeaderText(fields, nullptr, 0, noClue, log)) {
        return false;
    }
    return takeContentLength();
}

bool HttpResponseHeader::loadFromDb(const DataBuffer& bytes, LogBase& log) {
    // RFC 9110 section 5.5: a NUL in a field value is refused, not cut at.
    // Read as the end of the text it would hide the fields after it (the
    // Content-Length among them), and the body would be read until the
    // server closes.
    if (bytes.getSize() != 0 && std::memchr(bytes.getData(), 0, bytes.getSize()) != nullptr) {
        CritSecExitor lock(this);
        clear();
        log.logError("The response header holds a NUL byte.");
        return false;
    }
    // The copy gives the text loader the terminating NUL that it searches up to, which the raw
    // bytes do not have.
    StringBuffer text;
    if (!text.appendN(bytes.getData(), bytes.getSize())) {
        return false;
    }
    return loadResponseHeader(text.getString(), log);
}

bool HttpResponseHeader::loadCachedHeader(const char* text, LogBase& log) {
    CritSecExitor lock(this);
    clear();
    if (text == nullptr) {
        return false;
    }
    // The text has fields only, so status code and status text are set by hand and the status line
    // stays empty. The results of parsing and of the length check are ignored: a text that is not
    // null gives true.
    m_statusCode = 200;
    (void)m_statusText.append("200 OK");
    StringBuffer noClue;
    (void)m_fields.loadMimeHeaderText(text, nullptr, 0, noClue, log);
    (void)takeContentLength();
    return true;
}

bool HttpResponseHeader::copyFrom(HttpResponseHeader& other) {
    // Without this test, copying an object to itself would clear its own texts before they are
    // read.
    if (&other == this) {
        return true;
    }
    CritSecExitor lock(this);
    CritSecExitor lockOther(&other);
    m_statusCode = other.m_statusCode;
    m_contentLength = other.m_contentLength;
    m_hasContentLength = other.m_hasContentLength;
    m_statusLine.clear();
    m_statusText.clear();
    // The chain stops at the first failure, so after false the object holds the new numbers with
    // texts or fields that may be incomplete.
    return m_statusLine.appendSb(other.m_statusLine) && m_statusText.appendSb(other.m_statusText) &&
           m_fields.copyFrom(other.m_fields);
}

bool HttpResponseHeader::getFieldValue(const char* name, StringBuffer& out) {
    CritSecExitor lock(this);
    out.clear();
    return m_fields.getFieldValueByName(name, out);
}

bool HttpResponseHeader::getFieldAttribute(const char* fieldName, const char* attrName,
                                           StringBuffer& out) {
    CritSecExitor lock(this);
    return m_fields.getFieldAttribute(fieldName, attrName, out);
}

void HttpResponseHeader::getCharset(StringBuffer& out) {
    CritSecExitor lock(this);
    out.clear();
    (void)m_fields.getFieldAttribute("Content-Type", "charset", out);
}

bool HttpResponseHeader::hasField(const char* name) {
    CritSecExitor lock(this);
    return m_fields.hasField(name);
}

bool HttpResponseHeader::hasFieldWithValue(const char* name, const char* value) {
    CritSecExitor lock(this);
    return m_fields.hasFieldWithValue(name, value);
}

bool HttpResponseHeader::fieldContains(const char* name, const char* text) {
    CritSecExitor lock(this);
    StringBuffer value;
    // A null text or an absent field gives false. The comparison ignores case and accepts a match
    // anywhere in the value.
    if (text == nullptr || !m_fields.getFieldValueByName(name, value)) {
        return false;
    }
    return value.containsSubstringNoCase(text);
}

void HttpResponseHeader::getStatusText(StringBuffer& out) {
    // Appends to what `out` already holds, unlike getStatusLine, which clears it first.
    CritSecExitor lock(this);
    (void)out.appendSb(m_statusText);
}

bool HttpResponseHeader::getHeaderText(StringBuffer& out, uint32_t codePage, LogBase& log) {
    CritSecExitor lock(this);
    return m_fields.getMimeHeader(out, nullptr, codePage, false, log);
}

void HttpResponseHeader::getCookies(ExtPtrArray& out, const char* defaultDomain,
                                    const char* requestPath, LogBase& log) {
    CritSecExitor lock(this);
    _zvCookie::getCookies(m_fields, out, defaultDomain, requestPath, log);
}

bool HttpResponseHeader::getProxyAuthMethod(StringBuffer& out) {
    CritSecExitor lock(this);
    out.clear();
    StringBuffer first;
    // Without the field the result is false and `out` is empty.
    if (!m_fields.getFieldValueByName("Proxy-Authenticate", first)) {
        return false;
    }
    bool ntlm = false;
    bool basic = false;
    const int32_t n = m_fields.getNumFields();
    for (int32_t i = 0; i < n; ++i) {
        MimeField* f = m_fields.getFieldAt(i);
        if (f == nullptr || !f->nameEquals("proxy-authenticate")) {
            continue;
        }
        ntlm = ntlm || f->getValue().equalsIgnoreCase("NTLM");
        basic = basic || f->getValue().equalsIgnoreCase("Basic");
    }
    // Negotiate and Kerberos are looked for in the first field alone, NTLM and Basic in all of
    // them. Offers of Negotiate, NTLM and Basic in this order give "NTLM"; Negotiate and Basic
    // give "Basic"; Negotiate alone is returned as it stands.
    const bool spnego = first.equalsIgnoreCase("Negotiate") || first.equalsIgnoreCase("Kerberos");
    if (spnego && ntlm) {
        return out.append("NTLM");
    }
    if (basic) {
        return out.append("Basic");
    }
    return out.appendSb(first);
}

int32_t HttpResponseHeader::getStatusCode() {
    CritSecExitor lock(this);
    return m_statusCode;
}

int64_t HttpResponseHeader::getContentLength() {
    CritSecExitor lock(this);
    return m_contentLength;
}

bool HttpResponseHeader::hasContentLength() {
    CritSecExitor lock(this);
    return m_hasContentLength;
}

void HttpResponseHeader::getStatusLine(StringBuffer& out) {
    CritSecExitor lock(this);
    out.clear();
    (void)out.appendSb(m_statusLine);
}

}  // namespace zavora
