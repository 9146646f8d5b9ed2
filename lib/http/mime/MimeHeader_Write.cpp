// MimeHeader: writing fields as header lines, in list order and in the fixed
// orders of HTTP requests and multipart parts.

#include <initializer_list>

#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/StringBuffer.h"
#include "http/mime/MimeField.h"
#include "http/mime/MimeHeader.h"
#include "http/mime/RequestFieldCheck.h"

namespace zavora {

namespace {

// The fields every HTTP writer puts first, in this order.
constexpr const char* kLeadingRequestFields[] = {"User-Agent", "Accept", "Accept-Language"};
// Used by getMimeHeaderHttp1 only; getMimeHeaderHttpRequest writes the same three after its
// cookie, with DNT first. A name added here must also go into kHttp1Placed, or the list loop there
// would write the field a second time.
constexpr const char* kConnectionFields[] = {"Connection", "Upgrade-Insecure-Requests", "DNT"};

// Fields the quick-request writer places itself or leaves to the body code.
constexpr const char* kHttp1Placed[] = {"User-Agent",
                                        "Accept",
                                        "Accept-Language",
                                        "Accept-Encoding",
                                        "Connection",
                                        "Upgrade-Insecure-Requests",
                                        "DNT",
                                        "Referer",
                                        "Content-Length",
                                        "Transfer-Encoding",
                                        "Expect"};

// Fields the full-request writer places itself (Expect only with the flag).
constexpr const char* kHttpRequestPlaced[] = {"User-Agent",
                                              "Accept",
                                              "Accept-Language",
                                              "Accept-Encoding",
                                              "Connection",
                                              "Upgrade-Insecure-Requests",
                                              "DNT",
                                              "Referer",
                                              "Cookie",
                                              "Content-Type",
                                              "Content-Length",
                                              "Transfer-Encoding"};

// Fields the part writer places first.
constexpr const char* kPartLeading[] = {"User-Agent",
                                        "Accept",
                                        "Accept-Language",
                                        "Accept-Encoding",
                                        "Connection",
                                        "Upgrade-Insecure-Requests",
                                        "DNT"};

// N is deduced from the array, so a name added to one of the lists is covered without a count to
// keep in step.
template <size_t N>
bool nameIsOneOf(const MimeField* f, const char* const (&names)[N]) {
    for (const char* n : names) {
        if (f->nameEquals(n)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Settles the page for all lines of one call: an explicit page wins, then the header's own
// m_codePage when positive, then 65001 (UTF-8). For example, 0 with m_codePage 1252 gives 1252,
// and 0 with m_codePage 0 gives 65001.
uint32_t MimeHeader::outputCodePage(uint32_t codePage) const {
    if (codePage == 0 && m_codePage > 0) {
        codePage = static_cast<uint32_t>(m_codePage);
    }
    // 65000 (UTF-7) is replaced by UTF-8 whether it came from the caller or from m_codePage, which
    // is why this test follows the fallback.
    return codePage == 0 || codePage == 65000 ? 65001 : codePage;
}

// Encodes the field into a local buffer first, so nothing of the line reaches out when
// emitMfEncoded fails. The CRLF is added here, so callers add none.
bool MimeHeader::writeFieldLine(MimeField* f, StringBuffer& out, uint32_t page,
                                bool applyFoldSwitch, LogBase& log) {
    // The switch is set on the field itself and not set back here, so it outlasts this call.
    if (applyFoldSwitch && !m_allowFolding) {
        f->setAllowFolding(false);
    }
    StringBuffer line;
    if (!f->emitMfEncoded(line, page, m_control, log)) {
        return false;
    }
    if (log.m_verboseLogging) {
        (void)log.logDataSb("headerField", line);
    }
    return out.appendSb(line) && out.append("\r\n");
}

// Runs the field check over the whole list without writing, so a caller can refuse a header before
// composing it. It stops at the first bad field; null slots are passed over and an empty list
// passes.
bool MimeHeader::checkRequestFields(LogBase& log) const {
    const int32_t n = m_fields.getSize();
    for (int32_t i = 0; i < n; ++i) {
        const MimeField* f = getFieldAt(i);
        if (f != nullptr && !checkRequestField(f->getName(), f->getValue(), log)) {
            return false;
        }
    }
    return true;
}

// The check runs first and short-circuits, so a refused field adds nothing to out.
bool MimeHeader::writeRequestField(MimeField* f, StringBuffer& out, uint32_t page, LogBase& log) {
    return checkRequestField(f->getName(), f->getValue(), log) &&
           writeFieldLine(f, out, page, true, log);
}

// A missing field counts as success, so the writers can ask for each name of their fixed order and
// stop only at a refused or failed one. findField hands back one field, so a name held twice in
// the list gets one line here.
bool MimeHeader::writeNamedField(const char* name, StringBuffer& out, uint32_t page, LogBase& log) {
    MimeField* f = findField(name);
    return f == nullptr || writeRequestField(f, out, page, log);
}

// Unlike writeNamedField, this returns false for a missing field, so the result does not tell
// absence from a failed write.
bool MimeHeader::emitHeaderField(const char* name, StringBuffer& out, uint32_t codePage,
                                 LogBase& log) {
    MimeField* f = findField(name);
    return f != nullptr && writeFieldLine(f, out, outputCodePage(codePage), true, log);
}

// Writes the fixed leading fields, then the connection fields, then the rest in list order. After
// the first failure ok stays false and the later writes are not run, but lines already appended
// stay in out.
bool MimeHeader::getMimeHeaderHttp1(StringBuffer& out, uint32_t codePage, bool allowGzip,
                                    bool defaultContentTypeSet, const char* extra, LogBase& log) {
    const uint32_t page = outputCodePage(codePage);
    bool ok = true;
    for (const char* name : kLeadingRequestFields) {
        ok = ok && writeNamedField(name, out, page, log);
    }
    // A field in the list wins over allowGzip. Without one a line is still written, with "gzip" or
    // an empty value, so the request carries this header either way.
    if (hasField("Accept-Encoding")) {
        ok = ok && writeNamedField("Accept-Encoding", out, page, log);
    } else {
        ok = ok && out.append(allowGzip ? "Accept-Encoding: gzip\r\n" : "Accept-Encoding: \r\n");
    }
    ok = ok && writeNamedField("Referer", out, page, log);
    // Copied as it stands between Referer and the connection fields, so it has to consist of whole
    // lines with their own CRLF.
    if (extra != nullptr) {
        ok = ok && out.append(extra);
    }
    for (const char* name : kConnectionFields) {
        ok = ok && writeNamedField(name, out, page, log);
    }
    const int32_t n = m_fields.getSize();
    for (int32_t i = 0; ok && i < n; ++i) {
        MimeField* f = getFieldAt(i);
        // The placed names are skipped whether or not a line was written for them above.
        // Content-Length, Transfer-Encoding and Expect fields of the list therefore do not go out
        // here, and Content-Type goes out only with defaultContentTypeSet.
        if (f == nullptr || nameIsOneOf(f, kHttp1Placed) ||
            (!defaultContentTypeSet && f->nameEquals("Content-Type"))) {
            continue;
        }
        ok = writeRequestField(f, out, page, log);
    }
    return ok;
}

bool MimeHeader::getMimeHeaderHttpRequest(StringBuffer& out, uint32_t codePage,
                                          const StringBuffer& textC, const StringBuffer& textA,
                                          const StringBuffer& textB, bool expect100, LogBase& log) {
    LogContextExitor ctx(log, "getMimeHeaderHttp2");
    const uint32_t page = outputCodePage(codePage);
    bool ok = true;
    for (const char* name : kLeadingRequestFields) {
        ok = ok && writeNamedField(name, out, page, log);
    }
    ok = ok && writeNamedField("Accept-Encoding", out, page, log) &&
         writeNamedField("Referer", out, page, log);
    // The blocks go out in the order A, B, C, which is not the parameter order. Each must bring
    // its own CRLFs; empty ones are passed over, so the result does not depend on what appendSb
    // returns for them.
    for (const StringBuffer* text : {&textA, &textB, &textC}) {
        if (text->getSize() != 0) {
            ok = ok && out.appendSb(*text);
        }
    }
    ok = ok && writeNamedField("Cookie", out, page, log) &&
         writeNamedField("DNT", out, page, log) && writeNamedField("Connection", out, page, log) &&
         writeNamedField("Upgrade-Insecure-Requests", out, page, log);
    // The flag produces the line, and the loop below then skips an Expect field of the list so
    // that it is not sent twice. Without the flag such a field goes out like the others.
    if (expect100) {
        ok = ok && out.append("Expect: 100-continue\r\n");
    }
    const int32_t n = m_fields.getSize();
    for (int32_t i = 0; ok && i < n; ++i) {
        MimeField* f = getFieldAt(i);
        // Content-Type, Content-Length and Transfer-Encoding are skipped though no step above
        // writes them from the list; in this writer those lines can come only from the three text
        // blocks.
        if (f == nullptr || nameIsOneOf(f, kHttpRequestPlaced) ||
            (expect100 && f->nameEquals("Expect"))) {
            continue;
        }
        ok = writeRequestField(f, out, page, log);
    }
    return ok;
}

bool MimeHeader::getMimeHeaderHttp2(StringBuffer& out, uint32_t codePage, bool skipContentType,
                                    bool skipContentLength, bool skipExpect,
                                    bool skipTransferEncoding, bool skipContentEncoding,
                                    bool skipContentTransferEncoding, LogBase& log) {
    LogContextExitor ctx(log, "getMimeHeaderHttp2");
    const uint32_t page = outputCodePage(codePage);
    bool ok = true;
    // Accept-Encoding is written only when the list holds it; no default line is made up as in
    // getMimeHeaderHttp1.
    for (const char* name : kPartLeading) {
        ok = ok && writeNamedField(name, out, page, log);
    }
    // Pairs each optional name with its flag, so one loop decides them all. A further skippable
    // field needs one more row here.
    const struct {
        const char* name;
        bool skip;
    } skips[] = {
        {"Content-Type", skipContentType},
        {"Content-Length", skipContentLength},
        {"Expect", skipExpect},
        {"Transfer-Encoding", skipTransferEncoding},
        {"Content-Encoding", skipContentEncoding},
        {"Content-Transfer-Encoding", skipContentTransferEncoding},
    };
    const int32_t n = m_fields.getSize();
    for (int32_t i = 0; ok && i < n; ++i) {
        MimeField* f = getFieldAt(i);
        if (f == nullptr || nameIsOneOf(f, kPartLeading)) {
            continue;
        }
        // A Content-Disposition without a value is left out whatever the flags say.
        bool skipped = f->nameEquals("Content-Disposition") && f->getValue().getSize() == 0;
        for (const auto& s : skips) {
            skipped = skipped || (s.skip && f->nameEquals(s.name));
        }
        if (!skipped) {
            ok = writeRequestField(f, out, page, log);
        }
    }
    return ok;
}

// Writes in plain list order, leaves each field's folding setting alone, and drops the final line
// break. An excluded prefix is compared without regard to case.
bool MimeHeader::getMimeHeader(StringBuffer& out, const char* excludedPrefix, uint32_t codePage,
                               bool contentFieldsOnly, LogBase& log) {
    const uint32_t page = outputCodePage(codePage);
    // An empty prefix counts as none; otherwise it would match each name and exclude the whole
    // header.
    const bool hasPrefix = excludedPrefix != nullptr && *excludedPrefix != 0;
    bool ok = true;
    const int32_t n = m_fields.getSize();
    for (int32_t i = 0; ok && i < n; ++i) {
        MimeField* f = getFieldAt(i);
        if (f == nullptr || (hasPrefix && f->getName().beginsWithIgnoreCase(excludedPrefix))) {
            continue;
        }
        if (contentFieldsOnly && !f->nameEquals("Content-Type") &&
            !f->nameEquals("Content-Transfer-Encoding") && !f->nameEquals("Content-Disposition")) {
            continue;
        }
        ok = writeFieldLine(f, out, page, false, log);
    }
    // Each round takes one CRLF off, so the text ends without a line break and the caller adds
    // what it needs. The loop looks at the whole of out: if no field was written, line ends that
    // were there before the call go too.
    while (out.getSize() != 0 && out.lastChar() == '\n') {
        out.shorten(2);
    }
    return ok;
}

}  // namespace zavora
