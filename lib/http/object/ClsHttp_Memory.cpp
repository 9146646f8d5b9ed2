// The HTTP object's downloads into a text builder or continued in a byte
// container, the HEAD request and the server certificate query.

#include <strings.h>

#include <cstdlib>

#include "core/base/ClsByteData.h"
#include "core/base/ClsTextBuilder.h"
#include "core/base/CritSecExitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "encoding/charset/zvCharset.h"
#include "http/object/ClsHttp.h"
#include "http/object/ClsHttpResponse.h"
#include "http/url/UrlObject.h"
#include "http/conn/zvHttpRequest.h"
#include "http/url/ZavoraUrl.h"
#include "net/conn/Socket2.h"
#include "pki/x509/ClsCert.h"

namespace zavora {

namespace {

// The first byte position of a "Content-Range: bytes first-last/total"
// value; -1 when there is none or it does not read as one.
int64_t contentRangeStart(HttpResponseHeader& h) {
    StringBuffer v;
    if (!h.getFieldValue("Content-Range", v)) {
        return -1;
    }
    v.trim();
    const char* s = v.getString();
    // The unit is matched without regard to case. For "bytes 500-999/1000" the five letters and
    // the blank are skipped and s stands at "500-999/1000".
    if (strncasecmp(s, "bytes", 5) != 0) {
        return -1;
    }
    s += 5;
    while (*s == ' ' || *s == '=') {
        ++s;
    }
    if (*s < '0' || *s > '9') {
        return -1;
    }
    char* end = nullptr;
    // For "500-999/1000" this gives 500 and leaves end at the dash. Without a dash after the
    // number, as in "500/1000", the value is not a range and the result is -1.
    const long long first = std::strtoll(s, &end, 10);
    if (end == nullptr || *end != '-') {
        return -1;
    }
    return first;
}

}  // namespace

// Collects the body in a local buffer and appends it to sb only after the status and the charset
// name have passed. A failed request or a status of 400 and above therefore leaves the builder's
// text as it was.
bool ClsHttp::DownloadSb(XString& url, XString& charset, ClsTextBuilder& sb, ProgressEvent* ev) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, m_log, "DownloadSb");
    logUrl(m_log, "url", url.getUtf8());
    m_httpControl.percentDoneOnReceive = true;
    DataBuffer body;
    if (!quickRequestDb("GET", url, lastResponse, body, ev, m_log)) {
        return frame.done(false);
    }
    const int32_t status = lastResponse.m_responseHeader.getStatusCode();
    if (status >= 400) {
        m_log.logDataLong("responseStatus", status);
        return frame.done(false);
    }
    // The builder is locked only after the transfer, so a slow download does not hold it. The HTTP
    // object is locked first and the container second, as in ResumeDownloadBd; keep that order to
    // avoid a deadlock.
    CritSecExitor sbLock(&sb);
    // An unknown charset name is a conversion failure: the bytes would
    // otherwise be appended unconverted.
    StringBuffer name;
    name.append(charset.getUtf8());
    name.trim();
    _zvCharset known;
    // An empty name passes, and "ansi" is accepted without asking setByName. Other names must be
    // known to _zvCharset.
    const bool nameOk = name.getSize() == 0 || name.equalsIgnoreCase("ansi") ||
                        known.setByName(name.getString());
    if (!nameOk || !sb.getText().appendFromDb(body, charset.getUtf8())) {
        m_log.logError("The file downloaded successfully, but..");
        m_log.logError("Failed to convert downloaded file from specified charset.");
        m_log.logDataX("charset", charset);
        return frame.done(false);
    }
    return frame.done(true);
}

// With 1000 bytes held, the request resumes at 1000. A 206 whose range begins at 1000 is appended,
// while another 2xx status, such as 200, replaces the 1000 bytes with the new body. A failed
// request or a status outside 200 to 299 leaves them unchanged.
bool ClsHttp::ResumeDownloadBd(XString& url, ClsByteData& bd, ProgressEvent* ev) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, m_log, "ResumeDownloadBd");
    CritSecExitor bdLock(&bd);
    DataBuffer& held = bd.getDb();
    logUrl(m_log, "url", url.getUtf8());
    m_httpControl.percentDoneOnReceive = true;
    // The resume point belongs to this call only: a later quick request of
    // the object must not ask for a range.
    const int64_t savedResumePoint = m_httpControl.resumePoint;
    if (held.getSize() > 0) {
        m_httpControl.resumePoint = held.getSize();
        m_log.logDataInt64("resumePoint", m_httpControl.resumePoint);
    }
    // Copied before the member is restored, because the 206 check needs the value this request was
    // sent with. When bd is empty, that is the value the object already had.
    const int64_t resumePoint = m_httpControl.resumePoint;
    // A separate buffer is needed because quickRequestDb clears the body it is given, which would
    // wipe the bytes to be continued.
    DataBuffer body;
    bool ok = quickRequestDb("GET", url, lastResponse, body, ev, m_log);
    // Restored before ok is tested, so the failure path puts the old value back too.
    m_httpControl.resumePoint = savedResumePoint;
    if (!ok) {
        return frame.done(false);
    }
    HttpResponseHeader& h = lastResponse.m_responseHeader;
    const int32_t status = h.getStatusCode();
    if (status < 200 || status > 299) {
        m_log.logDataLong("responseStatus", status);
        return frame.done(false);
    }
    if (status == 206) {
        // Appending a range that starts elsewhere would corrupt the data.
        const int64_t first = contentRangeStart(h);
        // contentRangeStart gives -1 for a missing or unreadable field, which cannot equal the
        // size of held data, so such a 206 is refused and nothing is appended.
        if (first != resumePoint) {
            m_log.logError("The partial content does not start at the resume point.");
            m_log.logDataInt64("contentRangeStart", first);
            return frame.done(false);
        }
        return frame.done(held.appendDb(body));
    }
    // A whole resource (the server ignored the range) replaces what was held.
    held.clear();
    return frame.done(held.appendDb(body));
}

ClsHttpResponse* ClsHttp::GetHead(XString& url, ProgressEvent* ev) {
    url.trim();
    CritSecExitor lock(this);
    bool result = false;
    // When bgEntry takes the call there is no response to hand over yet, so the caller gets null
    // whatever result says.
    if (bgEntry("GetHead", 4, [&] { pushArgString(url); }, result)) {
        return nullptr;
    }
    ClsHttpResponse* resp = getHeadImpl(url, ev, m_log);
    if (resp != nullptr) {
        LogNull quiet;
        resp->setDomainFromUrl(url.getUtf8(), quiet);
    }
    return resp;
}

ClsHttpResponse* ClsHttp::getHeadImpl(XString& url, ProgressEvent* ev, LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, "GetHead");
    // Variables are replaced before parsing, so the UrlObject and the request are built from the
    // same final address. The caller's string is changed in place.
    url.applyTemplateVars(urlTemplateVars, 4);
    UrlObject u;
    if (!u.urlObject_loadUrl(url.getUtf8(), log)) {
        return nullptr;
    }
    _zvHttpRequest req;
    req.setFromUrl(url.getUtf8(), true, log);
    req.setVerb("HEAD");
    MimeHeader& defaults = m_httpControl.defaultHeader;
    const int32_t n = defaults.getNumFields();
    for (int32_t i = 0; i < n; ++i) {
        StringBuffer name;
        StringBuffer value;
        if (defaults.getFieldName(i, name)) {
            defaults.getFieldValue(i, value);
            req.setHeaderField(name.getString(), value.getString(), true, log);
        }
    }
    // This must follow the copy loop: removed any earlier, a default "Accept" or "User-Agent"
    // would be put back by the loop.
    for (const char* name :
         {"User-Agent", "Accept", "Accept-Language", "Content-Type", "Content-Length"}) {
        req.removeHeaderField(name);
    }
    // The member is separate from the header field removed above, so it is cleared as well.
    req.m_contentType.clear();
    ClsHttpResponse* resp = fullRequestObj(u, req, ev, log);
    if (resp != nullptr) {
        resp->setDomain(u.m_host.getString());
    }
    frame.done(resp != nullptr);
    return resp;
}

// Connects only to read the peer's certificate; no HTTP request is sent. The result is null when
// the connection fails, the server shows no certificate or the object cannot be created.
ClsCert* ClsHttp::GetServerSslCert(XString& domain, int32_t port, ProgressEvent* ev) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, m_log, "GetServerSslCert");
    m_log.logDataX("domain", domain);
    m_log.logDataLong("port", port);
    ProgressMonitorPtr pmPtr(ev, m_abortPollMs, m_percentScale, 0);
    Socket2* sock = Socket2::createNew();
    if (sock == nullptr) {
        return nullptr;
    }
    sock->incRefCount();
    SocketParams sp(pmPtr.getPm());
    StringBuffer host;
    host.append(domain.getUtf8());
    const bool connected =
        sock->socket2Connect(host, port, true, *this,
                             static_cast<uint32_t>(m_httpControl.readTimeoutMs), sp, m_log);
    // Stored before the outcome is examined, so the value belongs to this attempt in both cases.
    ConnectFailReason = static_cast<int32_t>(sp.m_connectFailReason);
    ClsCert* cert = nullptr;
    if (connected) {
        Certificate* c = sock->getRemoteServerCerts(getSystemCerts(), m_log);
        if (c != nullptr) {
            cert = ClsCert::createFromCert(c, m_log);
            if (cert != nullptr) {
                cert->setSystemCerts(getSystemCerts());
            }
        } else {
            m_log.logError("No SSL certificate.");
        }
        sock->closeNoLog(false, false, 100, pmPtr.getPm());
    }
    // The connected and the failed path meet here, so the reference taken after createNew is
    // dropped once on either.
    sock->decRefCount();
    frame.done(cert != nullptr);
    return cert;
}

}  // namespace zavora
