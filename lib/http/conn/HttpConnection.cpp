/*
 * Gives a pooled connection its identity and teardown, forwards bandwidth and logging settings to
 * its socket, and builds the Cookie line of a request. Both closes shut the socket first and then
 * empty host and boundTo, so the object can stay in the pool and be opened again. They leave
 * tlsSession and authValue in place, which lets a later open resume the session. The Cookie line
 * needs no connection state: it is made from the settings' cookie store and appended to the
 * caller's header text.
 */
#include "http/conn/HttpConnection.h"

#include <atomic>

#include "core/io/ProgressMonitor.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/XString.h"
#include "http/cookies/CookieMgr.h"
#include "http/request/HttpControl.h"
#include "http/cookies/zvCookieJar.h"
#include "net/conn/Socket2.h"
#include "net/tls/TlsInternal.h"

namespace zavora {

namespace {

// The quick close's wait.
constexpr uint32_t kQuickCloseWaitMs = 10;

}  // namespace

namespace {
// Relaxed ordering is enough, since the atomic add alone makes each number distinct and no other
// data is published through it.
std::atomic<uint64_t> g_nextSerial{1};
}  // namespace

HttpConnection::HttpConnection() : m_serial(g_nextSerial.fetch_add(1, std::memory_order_relaxed)) {}

HttpConnection::~HttpConnection() {
    host.clear();
    ZavoraObject::deleteObject(tlsSession);
    // The mark is cleared last, through a volatile pointer, so that the compiler keeps a store to
    // an object about to end.
    tlsSession = nullptr;
    *static_cast<volatile uint32_t*>(&m_connMagic) = 0;
}

void HttpConnection::setRecvBandwidthLimit(int32_t bytesPerSec) {
    // Without a Socket2 the limit is dropped, not remembered for a later open.
    if (Socket2* s = socket.getSocket2()) {
        s->setRecvBandwidthLimit(bytesPerSec);
    }
}

void HttpConnection::setSendBandwidthLimit(int32_t bytesPerSec) {
    if (Socket2* s = socket.getSocket2()) {
        s->setSendBandwidthLimit(bytesPerSec);
    }
}

void HttpConnection::setSessionLogFilename(XString& path) {
    socket.m_sessionLogPath.copyFromX(path);
    socket.m_keepSessionLog = !path.isEmpty();
}

bool HttpConnection::onDataReceived(const uint8_t* data, uint32_t n, bool& abort,
                                    SocketParams& /*sp*/, LogBase& /*log*/) {
    abort = false;
    if (data != nullptr && n != 0) {
        (void)receivedWhileSending.append(data, n);
    }
    return true;
}

void HttpConnection::quickCloseHttpConnection(ProgressMonitor* pm, LogBase& log, bool quick) {
    LogContextExitor ctx(log, "quickCloseHttpConnection");
    socket.closeConnection(true, false, kQuickCloseWaitMs, log, pm, quick);
    host.clear();
    boundTo.clear();
}

void HttpConnection::cleanCloseHttpConnection(bool graceful, uint32_t waitMs, ProgressMonitor* pm,
                                              LogBase& log) {
    LogContextExitor ctx(log, "cleanCloseHttpConnection");
    socket.closeConnection(true, graceful, waitMs, log, pm, false);
    host.clear();
    boundTo.clear();
}

void HttpConnection::addCookies(HttpControl& settings, const char* domain, bool secure,
                                const char* path, StringBuffer& out, LogBase& log,
                                ProgressMonitor* pm) {
    LogContextExitor ctx(log, "addCookies");
    // Either condition alone leaves the caller's header text untouched.
    if (settings.cookieDir.getSize() == 0 || !settings.sendCookies) {
        log.logInfo("Not auto-adding cookies.");
        log.logDataBool("sendCookies", settings.sendCookies);
        log.logDataSb("cookieDir", settings.cookieDir);
        return;
    }
    const char* d = domain != nullptr ? domain : "";
    const char* p = path != nullptr ? path : "/";
    log.logInfo("Auto-adding any accumulated cookies.");
    log.logDataSb("CookieDir", settings.cookieDir);
    log.logData("CookieDomain", d);
    log.logData("CookiePath", p);
    CookieMgr mgr;
    _zvCookieJar* jar =
        mgr.loadCookieJar(settings.cookieDir.getString(), &settings.memoryCookies, d, p, log);
    if (jar == nullptr) {
        log.logInfo("No cookie jar found.");
        return;
    }
    StringBuffer value;
    jar->getCookieHeaderValue(d, secure, p, value, log);
    // Must come before the jar is deleted, as it reads the jar.
    mgr.noteCookiesSent(settings.cookieDir.getString(), &settings.memoryCookies, d, *jar);
    ZavoraObject::deleteObject(jar);
    // Trimmed before the size test, so a value of blanks adds no empty Cookie line; " a=1 " goes
    // out as "Cookie: a=1".
    value.trim();
    if (value.getSize() == 0) {
        return;
    }
    log.logDataSb("AddingCookie", value);
    if (pm != nullptr) {
        pm->progressNote("CookieToSend", value.getString());
    }
    (void)out.append3("Cookie: ", value.getString(), "\r\n");
}

}  // namespace zavora
