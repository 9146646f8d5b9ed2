// What an HTTP connection does with a response once it is read: its cookies,
// the required content type, the gzip content coding and the text form.
#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArray.h"
#include "core/io/ProgressMonitor.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/StringBuffer.h"
#include "encoding/charset/CharsetNames.h"
#include "encoding/charset/EncodingConvert.h"
#include "encoding/charset/zvHtmlHelp.h"
#include "encoding/compress/Gzip.h"
#include "http/mime/ContentTypes.h"
#include "http/cookies/CookieMgr.h"
#include "http/conn/HttpConnection.h"
#include "http/request/HttpControl.h"
#include "http/conn/HttpEngineUtil.h"
#include "http/conn/HttpResult.h"
#include "http/cookies/zvCookie.h"

namespace zavora {

namespace {

// The verbose log message in convertResponseBodyToUtf8 spells out the same 2048, so change both
// together.
constexpr uint32_t kQpLogMax = 2048;
// Markers are looked for in the first 1024 bytes only. A body without a Content-Type whose marker
// comes later counts as binary.
constexpr uint32_t kSniffWindow = 1024;
constexpr uint32_t kCodePageUtf8 = 65001;
// US-ASCII text is already valid UTF-8 byte for byte, so this code page is treated like UTF-8 and
// needs no conversion.
constexpr uint32_t kCodePageUsAscii = 20127;

void note(ProgressMonitor* pm, const char* name, const char* value) {
    if (pm != nullptr) {
        pm->progressNote(name, value);
    }
}

// The Content-Encoding names a gzip coding.
bool isGzipCoded(HttpResult& result) {
    // The whole trimmed value must be one of the two names. A missing field, or a list such as
    // "gzip, br", gives false and the body is then left as it came.
    StringBuffer coding;
    if (!result.m_responseHeader.getFieldValue("content-encoding", coding)) {
        return false;
    }
    coding.trim();
    return coding.equalsIgnoreCase("gzip") || coding.equalsIgnoreCase("x-gzip");
}

// The media type of a Content-Type value: cut at ';' and trimmed.
void mediaType(StringBuffer& value) {
    // "Text/HTML ; charset=utf-8" becomes "Text/HTML": the cut leaves a blank before the
    // semicolon, which the trim removes. Letter case is kept, so callers must compare without
    // regard to case.
    value.chopAtFirstChar(';');
    value.trim();
}

bool windowContains(const DataBuffer& body, const char* text) {
    // The smaller of the two sizes keeps the search inside the buffer: a body of 300 bytes is
    // searched for 300, one of 5000 for 1024.
    const uint32_t n = body.getSize() < kSniffWindow ? body.getSize() : kSniffWindow;
    return DataBuffer::findBytesInRange(body.getData(), n, text,
                                        static_cast<uint32_t>(std::strlen(text))) != nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Cookies and the content type

bool HttpConnection::checkSaveCookies(HttpResult& result, HttpControl& control,
                                      const char* requestPath, LogBase& log, ProgressMonitor* pm) {
    // False means there was nothing to do: no cookie directory, saving turned off, or no
    // Set-Cookie field. True means that cookies were processed, whatever saveCookies reported, and
    // quickHttpRequest uses it to decide whether the response may enter the cache.
    if (control.cookieDir.getSize() == 0 || !control.saveCookies ||
        !result.m_responseHeader.hasField("Set-Cookie")) {
        return false;
    }
    LogContextExitor ctx(log, "checkSaveCookies");
    log.logInfo("Saving cookies...");
    log.logDataSb("defaultCookieDomain", host);
    ExtPtrArray cookies;
    result.m_responseHeader.getCookies(cookies, host.getString(), requestPath, log);
    CookieMgr mgr;
    // A summary per response: a response of thousands of cookies would keep
    // a group of lines per cookie in the log (and its error text).
    log.logDataUint32("numCookies", static_cast<uint32_t>(cookies.getSize()));
    // The verbose flag is part of the loop condition, so without verbose logging no cookie is
    // visited here and the count above is all that is logged.
    for (int32_t i = 0; log.m_verboseLogging && i < cookies.getSize(); ++i) {
        if (auto* cookie = static_cast<_zvCookie*>(cookies.elementAt(i))) {
            cookie->logCookie(log);
        }
    }
    // One read and one write of the jar document for the whole response;
    // only a response that came over TLS sets or replaces a Secure cookie.
    (void)mgr.saveCookies(control.cookieDir.getString(), &control.memoryCookies,
                          host.getString(), cookies, useTls, log, pm);
    cookies.removeAllObjects();
    return true;
}

bool HttpConnection::checkRequiredContentType(HttpControl& control, HttpResult& result,
                                              ProgressMonitor* pm, LogBase& log) {
    // No required type means that every response passes. Otherwise just the media types are
    // compared, so a required "application/json" accepts "Application/JSON; charset=utf-8".
    if (control.requiredContentType.getSize() == 0) {
        return true;
    }
    StringBuffer required;
    required.setSb(control.requiredContentType);
    mediaType(required);
    // The result of the lookup is ignored on purpose: without a Content-Type field this stays
    // empty, which does not match a required type that has any text.
    StringBuffer received;
    (void)result.m_responseHeader.getFieldValue("content-type", received);
    mediaType(received);
    if (required.equalsIgnoreCase(received.getString())) {
        return true;
    }
    log.logError("Content-Type does not match the required content type");
    log.logDataSb("requiredContentType", required);
    log.logDataSb("receivedContentType", received);
    // quickHttpRequest calls this before the body is read. The unread body would otherwise still
    // be waiting on the connection and be taken for the start of the next response, so a mismatch
    // ends the connection.
    cleanCloseHttpConnection(true, timeoutOf(control), pm, log);
    return false;
}

// ---------------------------------------------------------------------------
// Content coding

bool HttpConnection::checkUngzipResponse(HttpControl& control, DataBuffer& body, HttpResult& result,
                                         ProgressMonitor* pm, LogBase& log) {
    LogContextExitor ctx(log, "checkUngzipResponse");
    // The body is either in memory or was streamed to a file. The file is looked at only when the
    // buffer is empty and a stream path is set; every other case, an empty body without a path
    // included, is handled in this branch.
    if (body.getSize() != 0 || control.streamResponseBodyPath.getSize() == 0) {
        // Only a declared gzip coding is undone: a gzip file served as
        // application/gzip must reach the caller as it is.
        if (body.getSize() < 11 || body.byteAt(0) != 0x1F || body.byteAt(1) != 0x8B ||
            !isGzipCoded(result)) {
            // Having nothing to undo is a success, and the body stays untouched.
            return true;
        }
        log.logInfo("decompressing GZIP response...");
        note(pm, "HttpInfo", "UnGzipping response data");
        DataBuffer out;
        // The unpacker gets a size limit of its own because a small gzip body can expand to a very
        // large one. The flag tells that failure apart from damaged data, so that the limit can be
        // logged.
        const int64_t limit = responseBodyLimit(control, true);
        bool overLimit = false;
        if (!unGzipSource(body, out, log, pm, static_cast<uint64_t>(limit), &overLimit)) {
            if (overLimit) {
                logBodyLimit(control, limit, log);
            }
            log.logError("Failed to ungzip response data.");
            return false;
        }
        if (pm != nullptr) {
            pm->progressNoteInt64("UnGzippedLength", static_cast<int64_t>(out.getSize()));
        }
        // The unpacked bytes replace the body only after the whole unpacking has succeeded, so the
        // buffer never receives a partial result.
        body.takeDb(out);
        return true;
    }
    // The header is checked first, so the file is not opened unless a gzip coding was declared.
    if (!isGzipCoded(result)) {
        return true;
    }
    // Two bytes from offset 0 are enough for the gzip signature 1F 8B. A file that cannot be read,
    // is shorter than that or starts otherwise is left alone and reported as success.
    DataBuffer magic;
    if (!magic.loadFileChunk(control.streamResponseBodyPath.getString(), 0, 2, log) ||
        magic.getSize() < 2 || magic.byteAt(0) != 0x1F || magic.byteAt(1) != 0x8B) {
        return true;
    }
    const int64_t limit = responseBodyLimit(control, false);
    bool overLimit = false;
    if (!inPlaceUnGzipFile(control.streamResponseBodyPath.getString(), 0, log, pm,
                           static_cast<uint64_t>(limit), &overLimit)) {
        if (overLimit) {
            logBodyLimit(control, limit, log);
        }
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Text

bool HttpConnection::convertResponseBodyToUtf8(DataBuffer& body, HttpResult& result,
                                               StringBuffer& out, LogBase& log) {
    // Cleared before the size test, so an empty body gives empty text and true rather than what
    // the caller had in it before.
    out.clear();
    if (body.getSize() == 0) {
        return true;
    }
    LogContextExitor ctx(log, "convertResponseBodyToUtf8");
    log.logDataUint32("responseBodySize", body.getSize());
    if (log.m_verboseLogging) {
        log.logInfo("Logging up to 2048 bytes of the response in quoted-printable format:");
        log.logDataQp("responseQP", body.getData(),
                      body.getSize() < kQpLogMax ? body.getSize() : kQpLogMax);
    }

    StringBuffer contentType;
    const bool haveType = result.m_responseHeader.getFieldValue("Content-Type", contentType);
    if (log.m_verboseLogging) {
        log.logDataSb("responseContentType", contentType);
    }
    bool html = false;
    bool xml = false;
    bool json = false;
    bool binary = false;
    // A declared type wins over the content: the body is searched for markers only when
    // Content-Type is missing or empty. At most one of the four flags ends up set, and a text type
    // such as text/plain sets none.
    if (haveType && contentType.getSize() != 0) {
        StringBuffer type;
        type.setSb(contentType);
        mediaType(type);
        if (isTextContentType(type)) {
            // The order matters for names that contain more than one of the words:
            // "application/xhtml+xml" holds both "html" and "xml" and, once accepted as text,
            // counts as html alone.
            html = type.containsSubstringNoCase("html");
            xml = !html && type.containsSubstringNoCase("xml");
            json = !html && !xml && type.containsSubstringNoCase("json");
        } else {
            binary = true;
        }
    } else if (windowContains(body, "<?xml")) {
        xml = true;
    } else if (windowContains(body, "<!DOCTYPE HTML")) {
        html = true;
    } else {
        binary = true;
    }

    // A binary body is logged as an error but still handed over in out, and the call returns true.
    // Callers cannot tell this case from the return value.
    if (binary) {
        log.logError("HTTP response body was binary (not text)");
        body.replaceByte(0, ' ');
        out.takeDb(body);
        return true;
    }

    // The charset is settled in steps: the header's attribute, then utf-8 for JSON, then what the
    // HTML page or XML document declares, and windows-1252 if nothing was found. A UTF-8 preamble
    // overrides them all.
    StringBuffer charset;
    (void)result.m_responseHeader.getFieldAttribute("Content-Type", "charset", charset);
    charset.trim();
    if (charset.getSize() != 0) {
        log.logDataSb("responseHdrCharset", charset);
    } else if (json) {
        charset.setString("utf-8");
    }

    // A body of pure 7-bit bytes reads the same in UTF-8 and in windows-1252, so searching it for
    // a charset would gain nothing.
    if (charset.getSize() == 0 && !body.is7bit(0)) {
        if (html) {
            StringBuffer page;
            (void)page.appendN(body.getData(), body.getSize());
            _zvHtmlHelp::getHtmlCharset(page, charset, log);
            if (charset.getSize() != 0) {
                log.logDataSb("htmlCharset", charset);
            }
        } else if (xml) {
            // This converts the body itself. Setting the charset to utf-8 afterwards keeps the
            // code below from converting the same bytes a second time.
            if (body.convertXmlToUtf8(log)) {
                charset.setString("utf-8");
            } else {
                log.logError("Failed to convert XML response body to utf-8");
            }
        }
    }
    // The preamble EF BB BF is evidence from the body itself, so it replaces even a charset named
    // in the header. It is not removed here, and a body of just these three bytes does not count
    // because the size must exceed 3.
    if (body.getSize() > 3 && body.byteAt(0) == 0xEF && body.byteAt(1) == 0xBB &&
        body.byteAt(2) == 0xBF) {
        log.logInfo("Response begins with utf-8 preamble.");
        charset.setString("utf-8");
    }
    if (charset.getSize() == 0) {
        log.logInfo("No charset specified, assuming Windows-1252");
        charset.setString("windows-1252");
    }

    const uint32_t codePage = charsetNameToCodePage(charset);
    body.replaceByte(0, ' ');
    // These code pages pass through unconverted, 0 among them. With the windows-1252 default the
    // code goes on to convert, so a byte 80, the euro sign, becomes E2 82 AC.
    if (codePage == kCodePageUtf8 || codePage == kCodePageUsAscii || codePage == 0) {
        out.takeDb(body);
        return true;
    }
    log.logInfo("Converting to utf-8 charset.");
    log.logDataUint32("fromCodePage", codePage);
    EncodingConvert conv;
    DataBuffer utf8;
    (void)conv.EncConvert(codePage, kCodePageUtf8, body.getData(), body.getSize(), utf8, log);
    // An empty result from a body that was not empty means the conversion gave nothing usable. The
    // caller then gets the unconverted bytes instead of losing the response.
    if (utf8.getSize() == 0) {
        out.takeDb(body);
    } else {
        out.takeDb(utf8);
        body.clear();
    }
    return true;
}

// ---------------------------------------------------------------------------
// Redacting credentials for the log

void redactAuthorizationLines(const StringBuffer& header, StringBuffer& out) {
    // The header is copied line by line, each with its own line end. "Authorization: Basic abc"
    // comes out as "Authorization: Basic ***", while lines of other fields are copied unchanged.
    out.clear();
    const char* p = header.getString();
    while (*p != '\0') {
        const char* eol = std::strchr(p, '\n');
        // For a last line without a line feed this points at the terminating zero, which ends the
        // outer loop.
        const char* next = eol != nullptr ? eol + 1 : p + std::strlen(p);
        const uint32_t lineLen = static_cast<uint32_t>(next - p);
        StringBuffer line;
        (void)line.appendN(p, lineLen);
        const bool server = line.beginsWithIgnoreCase("Authorization:");
        const bool proxy = line.beginsWithIgnoreCase("Proxy-Authorization:");
        if (server || proxy) {
            // 14 and 20 are the lengths of "Authorization:" and "Proxy-Authorization:" with their
            // colons. They must change along with the names tested above.
            const char* v = p + (server ? 14 : 20);
            while (*v == ' ' || *v == '\t') {
                ++v;
            }
            const char* schemeEnd = v;
            while (schemeEnd < next && *schemeEnd != ' ' && *schemeEnd != '\t' &&
                   *schemeEnd != '\r' && *schemeEnd != '\n') {
                ++schemeEnd;
            }
            (void)out.append(server ? "Authorization: " : "Proxy-Authorization: ");
            (void)out.appendN(v, static_cast<uint32_t>(schemeEnd - v));
            (void)out.append(" ***");
            // The line end is written back as it was, CRLF or a bare LF, and none is added to an
            // unterminated last line. The test of eol against p keeps eol[-1] from reaching into
            // the line before.
            if (eol != nullptr) {
                (void)out.append(eol > p && eol[-1] == '\r' ? "\r\n" : "\n");
            }
        } else {
            (void)out.appendN(p, lineLen);
        }
        p = next;
    }
}

// True means the connection has left HTTP without being asked, and quickHttpRequest then closes
// it. The line feed in front of "Upgrade:" ties the match to the start of a field line, so
// "X-Upgrade:" does not count as a request to upgrade.
bool switchedUnasked(int32_t status, const StringBuffer& requestHead, LogBase& log) {
    if (status != 101 || requestHead.containsSubstringNoCase("\nUpgrade:")) {
        return false;
    }
    log.logError("The server switched protocols (101) for a request that asked for no Upgrade.");
    return true;
}

}  // namespace zavora
