// The multipart/form-data body (RFC 7578) and its size.

#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/io/zvOutput.h"
#include "core/log/LogBase.h"
#include "http/mime/ContentTypes.h"
#include "http/request/HttpRequestData.h"
#include "http/request/HttpRequestItem.h"
#include "http/mime/RequestFieldCheck.h"

namespace zavora {

namespace {

// One part of this content type makes genMultipartFormData lower-case header names in the whole
// body.
constexpr const char* kUpsBinary = "application/x-ups-binary";

// Appends a name or file name for the inside of a double-quoted parameter.
// A '"', CR or LF would end the value or the header line early (a file name
// could add header lines of its own), so they are written as %22, %0D and
// %0A, the escaping browsers use for form-data names (RFC 7578, 4.2).
void appendQuotedFormValue(const char* text, uint32_t n, StringBuffer& out) {
    // Start of the stretch not yet copied. For a"b the loop copies a, writes %22 and moves start
    // to 2; the append after the loop adds b, giving a%22b.
    uint32_t start = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const char* escape = nullptr;
        switch (text[i]) {
            case '"':
                escape = "%22";
                break;
            case '\r':
                escape = "%0D";
                break;
            case '\n':
                escape = "%0A";
                break;
            default:
                // Continues the for loop, not the switch: an ordinary byte stays in the pending
                // stretch and is copied with its neighbours.
                continue;
        }
        out.appendN(text + start, i - start);
        out.append(escape);
        start = i + 1;
    }
    out.appendN(text + start, n - start);
}

// The "; name=..." and "; filename=..." parameters of an item's
// Content-Disposition line. The file name loses everything up to its last
// '\' or '/'.
void appendDispositionParams(HttpRequestItem& item, StringBuffer& out) {
    const StringBuffer* name = item.m_name.getUtf8Sb();
    if (name->getSize() != 0) {
        out.append("; name=\"");
        appendQuotedFormValue(name->getString(), name->getSize(), out);
        out.appendChar('"');
    }
    const StringBuffer* path = item.m_filename.getUtf8Sb();
    if (path->getSize() != 0) {
        // Ends just past the last separator. For C:\docs\a.txt, 13 bytes long, base moves 8 bytes
        // on and n is 5, leaving a.txt. A path that ends in a separator gives an empty file name.
        const char* base = path->getString();
        for (const char* p = base; *p != '\0'; ++p) {
            if (*p == '\\' || *p == '/') {
                base = p + 1;
            }
        }
        const uint32_t n = path->getSize() - static_cast<uint32_t>(base - path->getString());
        out.append("; filename=\"");
        appendQuotedFormValue(base, n, out);
        out.appendChar('"');
    }
}

// The boundary line of a part, then, when asked, its Content-Disposition
// line.
void appendPartStart(const StringBuffer& boundary, HttpRequestItem& item, bool withDisposition,
                     StringBuffer& out) {
    out.append("--");
    out.appendSb(boundary);
    out.append("\r\n");
    // Left out when the part brings a Content-Disposition of its own, since the part would
    // otherwise have two.
    if (withDisposition) {
        out.append("Content-Disposition: form-data");
        appendDispositionParams(item, out);
        out.append("\r\n");
    }
}

// The part's "Content-Type: ..." line: its own type, else the type of the
// file name's extension; nothing without either.
void appendContentTypeLine(HttpRequestItem& item, StringBuffer& out) {
    // The item's own type goes into the line as it stands, so genMultipartFormData checks it
    // before calling this.
    if (item.m_contentType.getSize() != 0) {
        out.append("Content-Type: ");
        out.appendSb(item.m_contentType);
        out.append("\r\n");
        return;
    }
    const StringBuffer* path = item.m_filename.getUtf8Sb();
    if (path->getSize() == 0) {
        return;
    }
    const char* dot = path->findLastChar('.');
    out.append("Content-Type: ");
    // Looks up the text after the dot, "txt" for a.txt; a name without a dot is sent as plain
    // bytes.
    out.append(dot == nullptr ? "application/octet-stream" : lookupContentType(dot + 1));
    out.append("\r\n");
}

// Lower-cases the second word of the first header line beginning with the
// name (the header text starts with the boundary line, so every field
// follows a CR LF).
void lowerFieldName(StringBuffer& header, const char* crlfName, const char* crlfLowered) {
    (void)header.replaceFirst(crlfName, crlfLowered, false);
}

}  // namespace

uint64_t HttpRequestData::approximateMultipartSize(LogBase& log) {
    const int32_t n = m_params.getSize();
    // Without items a multipart body is the ready-made m_body, the same rule as in
    // genMultipartFormData.
    if (n == 0) {
        return m_body.getSize();
    }
    uint64_t total = 0;
    for (int32_t i = 0; i < n; ++i) {
        HttpRequestItem* item = getItem(i);
        if (item == nullptr) {
            continue;
        }
        StringBuffer header;
        // Uses the boundary stored by the last generation or set by the caller, so the estimate is
        // off when the body is then written with a boundary of another length.
        appendPartStart(m_boundary, *item, !item->m_name.isEmpty(), header);
        appendContentTypeLine(*item, header);
        header.append("\r\n");
        bool ok = false;
        // The 2 is the CR LF that follows each part's value.
        total += header.getSize() + item->getDataSize(log, ok) + 2;
    }
    // The closing line is the boundary with "--" on both sides and a CR LF, so 6 bytes more than
    // the boundary: 26 for one of 20 characters.
    return total + m_boundary.getSize() + 6;
}

bool HttpRequestData::genMultipartFormData(const char* charset, const char* boundary,
                                           _zvOutput* out, SocketParams& sp, LogBase& log) {
    // Reset first, so that a run that fails early does not leave the previous run's length behind.
    m_multipartLength = 0;
    const int32_t n = m_params.getSize();
    // Returns before the arguments are looked at, so without items a new charset or boundary is
    // not stored.
    if (n == 0) {
        m_multipartLength = m_body.getSize();
        return true;
    }
    if (charset != nullptr) {
        m_charset.setString(charset);
    }
    if (boundary != nullptr) {
        m_boundary.setString(boundary);
    }
    // A trimmed, lower-case copy is used for the conversion: " UTF-8 " becomes "utf-8" while
    // m_charset keeps the caller's spelling.
    StringBuffer textCharset;
    textCharset.appendSb(m_charset);
    textCharset.trim();
    textCharset.toLowerCase();
    // A measuring run has no monitor, so measuring and then sending reports each part once.
    ProgressMonitor* pm = out != nullptr ? sp.m_progressMonitor : nullptr;

    // Found in a pass of its own because one such part affects the parts before it as well, and
    // those are written first.
    bool lowerCaseNames = false;
    for (int32_t i = 0; i < n; ++i) {
        HttpRequestItem* item = getItem(i);
        if (item != nullptr && item->m_contentType.equals(kUpsBinary)) {
            lowerCaseNames = true;
        }
    }

    for (int32_t i = 0; i < n; ++i) {
        HttpRequestItem* item = getItem(i);
        if (item == nullptr) {
            continue;
        }
        // Checked before this part's header is built, so a refused type does not reach the output;
        // parts before it may already have been written.
        if (!checkRequestField("Content-Type", item->m_contentType, log)) {
            return false;
        }
        StringBuffer header;
        // An item that carries its own Content-Disposition replaces the generated line, name and
        // file name included.
        const bool ownDisposition = item->m_header.hasField("Content-Disposition");
        appendPartStart(m_boundary, *item, !ownDisposition, header);
        if (!ownDisposition && pm != nullptr && !item->m_filename.isEmpty()) {
            pm->progressNote("UploadFilename", item->m_filename.getUtf8());
        }
        appendContentTypeLine(*item, header);
        if (item->m_header.getNumFields() != 0) {
            item->m_header.m_control.m_httpMode = true;
            if (!item->m_header.getMimeHeaderHttp2(header, 0, true, true, true, true, false, false,
                                                   log)) {
                return false;
            }
        }
        // Converted before the header is finished, because Content-Length must give the size after
        // conversion: "é" takes 2 bytes in UTF-8 and 1 in windows-1252. It stays empty for an item
        // that is not text.
        StringBuffer text;
        if (item->m_isText && !item->getValueInCharset(textCharset, text, log)) {
            return false;
        }
        // The field in the item's header acts as a request for the line; the number written here
        // is worked out from the actual value.
        if (item->m_header.hasField("Content-Length")) {
            uint64_t size = text.getSize();
            if (!item->m_isText) {
                bool ok = false;
                size = item->getDataSize(log, ok);
                if (!ok) {
                    return false;
                }
            }
            header.append("Content-Length: ");
            header.appendUInt64(size);
            header.append("\r\n");
        }
        // The blank line that ends the part's header.
        header.append("\r\n");
        // Counted before the names are lower-cased; that swaps letters one for one, so the length
        // still holds.
        m_multipartLength += header.getSize();
        if (lowerCaseNames) {
            lowerFieldName(header, "\r\nContent-Length", "\r\nContent-length");
            lowerFieldName(header, "\r\nContent-Type", "\r\nContent-type");
        }
        if (pm != nullptr) {
            pm->progressNote("SubPartHeader", header.getString());
        }
        if (out != nullptr && !out->writeSb(header, sp, log)) {
            log.logError("Failed to send HTTP sub-header to output.");
            return false;
        }

        if (item->m_isText) {
            m_multipartLength += text.getSize();
            if (out != nullptr && !out->writeSb(text, sp, log)) {
                log.logError("Failed to send HTTP item text body to output.");
                return false;
            }
        } else if (out != nullptr) {
            // Adds the bytes reported as sent, so the count also covers a value that broke off
            // partway.
            uint64_t sent = 0;
            bool ok = item->sendDataToOutput(*out, log, sp, sent);
            m_multipartLength += sent;
            log.logDataInt64("numFileBytesSent", static_cast<int64_t>(sent));
            if (!ok) {
                return false;
            }
        } else {
            // Takes the size without sending the value. A length measured this way matches a later
            // send only if the item's data, or the file behind it, stays the same in between.
            bool ok = false;
            m_multipartLength += item->getDataSize(log, ok);
            if (!ok) {
                return false;
            }
        }
        // This CR LF belongs to the boundary line that follows, not to the value, so it is left
        // out of a part's Content-Length.
        m_multipartLength += 2;
        if (out != nullptr && !out->writeString("\r\n", sp, log)) {
            return false;
        }
    }

    // The closing line marks the end of the body for the receiver; for the boundary xyz it is
    // "--xyz--" and a CR LF, 9 bytes.
    StringBuffer closing;
    closing.append("--");
    closing.appendSb(m_boundary);
    closing.append("--\r\n");
    m_multipartLength += closing.getSize();
    if (out != nullptr && !out->writeSb(closing, sp, log)) {
        log.logError("Failed to send final boundary string to output.");
        return false;
    }
    return true;
}

}  // namespace zavora
