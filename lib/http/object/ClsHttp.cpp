/*
 * Runs the public HTTP object's file downloads, closes its pooled connections and provides the
 * background slot that other request methods share. A public download takes the lock and asks
 * bgEntry whether to refuse it, start a thread or let it go on; both the direct path and the
 * thread end in the same implementation, with a different log and event. The thread finds its work
 * through a method code and stored arguments, so the order in which an entry pushes them must
 * match the order runBgMethod reads them. Results, log and progress of a background run stay in
 * the object until they are read. The lock is entered again at several depths, so it must allow
 * nesting on one thread.
 */
#include "http/object/ClsHttp.h"

#include <atomic>
#include <cstring>
#include <new>
#include <thread>

#include "core/base/CritSecExitor.h"
#include "core/fs/FileHelpers.h"
#include "core/io/ProgressEvent.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/os/Clock.h"
#include "core/os/File.h"
#include "core/os/PrivateFolder.h"
#include "http/conn/HttpConnPool.h"
#include "http/cookies/CookieMgr.h"
#include "http/conn/HttpConnection.h"
#include "http/object/ClsHttpResponse.h"
#include "http/url/UrlObject.h"
#include "http/url/ZavoraUrl.h"

namespace zavora {

namespace {

// Process-wide switches: setting one affects every ClsHttp object, so a test has to turn it off
// again.
std::atomic<bool> g_failThreadStarts{false};
std::atomic<bool> g_failCreates{false};

}  // namespace

// ---- Frames ----

HttpProgressFrame::HttpProgressFrame(ClsHttp& http, ProgressEvent* callerEvent)
    : m_http(http),
      m_pm(&http.m_eventHistorian, http.m_abortPollMs, http.m_percentScale, 0) {
    // The historian belongs to the object and outlives the frame, so what the last request left is
    // reset here. An abort answer still set from an earlier call would otherwise stop this one.
    EventHistorian& hist = http.m_eventHistorian;
    hist.clearEvents();
    hist.setWrappedEvent(callerEvent);
    hist.setAbortAnswer(false);
    ProgressMonitor* pm = m_pm.getPm();
    // The event is null for background runs and for callers without progress, so it is tested
    // before it is asked anything.
    if (pm != nullptr && callerEvent != nullptr && callerEvent->isEventValid() &&
        callerEvent->isAsync()) {
        pm->setInBackgroundTask(true);
    }
}

// The caller's event may be gone once the call returns, so the historian must not keep pointing at
// it.
HttpProgressFrame::~HttpProgressFrame() { m_http.m_eventHistorian.setWrappedEvent(nullptr); }

HttpMethodLog::HttpMethodLog(ClsBase& obj, LogBase& log, const char* method) : m_log(log) {
    obj.enterMethodLog(method, log);
}

HttpMethodLog::~HttpMethodLog() { m_log.leaveContext(); }

// Hands the result back so that a method can end with "return frame.done(...)": the work runs
// first, then the outcome line is written, and then the destructor closes the context.
bool HttpMethodLog::done(bool success) {
    ClsBase::logSuccessOrFailure(success, m_log);
    return success;
}

// ---- Construction ----

ClsHttp::ClsHttp() {
    setLockRank(LockRank::Object);
    setBoolOption1(false);
    setBoolOption2(false);
    m_httpControl.redirectVerb.setString("GET");
    proxyConnectForTlsOnly = true;
    m_s3Endpoint.setString("s3.amazonaws.com");
}

ClsHttp* ClsHttp::createNew() {
    // The test switch and a failed nothrow allocation look the same to the caller: a null pointer
    // and no exception.
    if (g_failCreates.load()) {
        return nullptr;
    }
    return new (std::nothrow) ClsHttp();
}

void ClsHttp::failCreatesForTest(bool on) { g_failCreates.store(on); }

ClsHttp::~ClsHttp() {
    // The lock lives in this inner block so that it is released before the members and base
    // classes are destroyed.
    if (checkObjectValidity()) {
        CritSecExitor lock(this);
        setBgResultObject(nullptr);
        os::closeFile(m_httpControl.downloadFolderFd);
        m_httpControl.downloadFolderFd = -1;
        // The object ends: what waits for its cookie folder is written now
        // when the folder is free (no longer than a look at its lock).
        LogNull quiet;
        CookieMgr::writeWaitingCookiesIfFree(m_httpControl.cookieDir.getString(), quiet);
    }
}

bool ClsHttp::setDownloadFolder(int folderFd) {
    CritSecExitor lock(this);
    // The old duplicate is closed before the new one is made, so a failed call does not bring the
    // earlier folder back.
    os::closeFile(m_httpControl.downloadFolderFd);
    m_httpControl.downloadFolderFd = os::duplicateDescriptor(folderFd);
    // A negative folderFd counts as success, since no folder was asked for. With folderFd 7 and a
    // failed duplication the field holds -1 and the result is false.
    return folderFd < 0 || m_httpControl.downloadFolderFd >= 0;
}

void ClsHttp::setRequireSslCertVerify(bool on) {
    CritSecExitor lock(this);
    RequireSslCertVerify = on;
}

void ClsHttp::setMaxResponseSize(int64_t bytes) {
    CritSecExitor lock(this);
    // Negative sizes are stored as 0, so -5 and 0 mean the same.
    m_httpControl.maxResponseSize = bytes > 0 ? bytes : 0;
}

// ---- Connection closing and limits ----

bool ClsHttp::CloseAllConnections(ProgressEvent* ev) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "CloseAllConnections");
    if (isBgRunning()) {
        m_log.logError("Cannot close connections while a background task is running.");
        return false;
    }
    HttpProgressFrame progress(*this, ev);
    // No pool means no request has needed one yet, which counts as success.
    if (m_connPool == nullptr) {
        return true;
    }
    m_connPool->removeNonConnected(m_log);
    // The caller's abort (a cancelled task) cuts the closing waits short.
    const bool quick = m_log.m_uncommonOptions.containsSubstring("QuickDisconnect");
    m_connPool->removeAllHttpConnections(quick, progress.getPm(), m_log);
    return true;
}

// Unlike CloseAllConnections this does not look for a running background method, reports nothing
// and also drops the TLS sessions, so later connections cannot resume them.
void ClsHttp::closeAllConnectionsQuiet() {
    CritSecExitor lock(this);
    if (m_connPool == nullptr) {
        return;
    }
    LogNull quiet;
    m_connPool->removeNonConnected(quiet);
    const bool quick = m_log.m_uncommonOptions.containsSubstring("QuickDisconnect");
    m_connPool->removeAllHttpConnections(quick, nullptr, quiet);
    m_connPool->clearTlsSessions();
}

// Leaves the TLS sessions in the pool, unlike closeAllConnectionsQuiet.
void ClsHttp::releaseHeldResources() {
    CritSecExitor lock(this);
    if (m_connPool == nullptr) {
        return;
    }
    LogNull quiet;
    const bool quick = m_log.m_uncommonOptions.containsSubstring("QuickDisconnect");
    m_connPool->removeAllHttpConnections(quick, nullptr, quiet);
}

void ClsHttp::setSendBandwidthLimit(int32_t bytesPerSec) {
    // The base class takes the value in either case; the pool is told as well when it exists, so
    // that a change also reaches a pool made earlier.
    _clsTls::setSendBandwidthLimit(bytesPerSec);
    if (m_connPool != nullptr) {
        m_connPool->setSendBandwidthLimit(bytesPerSec);
    }
}

void ClsHttp::setRecvBandwidthLimit(int32_t bytesPerSec) {
    _clsTls::setRecvBandwidthLimit(bytesPerSec);
    if (m_connPool != nullptr) {
        m_connPool->setRecvBandwidthLimit(bytesPerSec);
    }
}

// ---- Request methods ----

bool ClsHttp::Download(XString& url, XString& localPath, ProgressEvent* ev) {
    // Trims the caller's own string, before the lock is taken.
    url.trim();
    CritSecExitor lock(this);
    bool result = false;
    // Code 1 and the order URL, path are what case 1 of runBgMethod expects. The lambda runs only
    // when a thread is about to be started.
    if (bgEntry("Download", 1,
                [&] {
                    pushArgString(url);
                    pushArgString(localPath);
                },
                result)) {
        return result;
    }
    return downloadImpl(url, localPath, ev, m_log);
}

bool ClsHttp::DownloadAppend(XString& url, XString& localPath, ProgressEvent* ev) {
    url.trim();
    CritSecExitor lock(this);
    bool result = false;
    // Code 3 shares its case in runBgMethod with code 14, so both must push the URL first and the
    // path second.
    if (bgEntry("DownloadAppend", 3,
                [&] {
                    pushArgString(url);
                    pushArgString(localPath);
                },
                result)) {
        return result;
    }
    return downloadAppendImpl(url, localPath, ev, m_log);
}

bool ClsHttp::ResumeDownload(XString& url, XString& localPath, ProgressEvent* ev) {
    url.trim();
    CritSecExitor lock(this);
    bool result = false;
    if (bgEntry("ResumeDownload", 14,
                [&] {
                    pushArgString(url);
                    pushArgString(localPath);
                },
                result)) {
        return result;
    }
    return resumeDownloadImpl(url, localPath, ev, m_log);
}

bool ClsHttp::downloadImpl(XString& url, XString& localPath, ProgressEvent* ev, LogBase& log) {
    return fileDownload("Download", url, localPath, false, ev, log);
}

bool ClsHttp::downloadAppendImpl(XString& url, XString& localPath, ProgressEvent* ev,
                                 LogBase& log) {
    return fileDownload("DownloadAppend", url, localPath, true, ev, log);
}

bool ClsHttp::fileDownload(const char* method, XString& url, XString& localPath, bool append,
                           ProgressEvent* ev, LogBase& log) {
    // A foreground caller already holds this lock and enters it a second time; the background
    // thread does too.
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, method);
    PossibleLoginDomainError(log);
    logUrl(log, "url", url.getUtf8());
    log.logDataX("toLocalPath", localPath);
    m_httpControl.percentDoneOnReceive = true;
    XString cwd;
    getCurrentDir(cwd);
    log.logDataX("currentWorkingDir", cwd);
    return frame.done(httpDownload(url, localPath, append, ev, log));
}

bool ClsHttp::resumeDownloadImpl(XString& url, XString& localPath, ProgressEvent* ev,
                                 LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, "ResumeDownload");
    logUrl(log, "url", url.getUtf8());
    // Append is false here because the last argument, resume, selects continuing the file.
    return frame.done(httpDownload(url, localPath, false, ev, log, true));
}

bool ClsHttp::httpDownload(XString& url, XString& localPath, bool append, ProgressEvent* ev,
                           LogBase& log, bool resume) {
    // Replaces template variables in the string passed in, so a foreground caller sees the
    // expanded URL afterwards.
    url.applyTemplateVars(urlTemplateVars, 4);
    UrlObject u;
    HttpConnection* conn = getHttpConnectionByUrl(url.getUtf8(), u, log);
    if (conn == nullptr) {
        return false;
    }
    HttpProgressFrame progress(*this, ev);
    clearLastResponse();
    m_httpControl.percentDoneOnReceive = true;
    const uint32_t startTick = os::getTickCount();
    SocketParams sp(progress.getPm());
    uint64_t written = 0;
    // The pool is dereferenced without a test, so getHttpConnectionByUrl must have left it set
    // whenever it returns a connection.
    bool ok = HttpConnection::retryAfterLostConnectionDiscovered1(
        conn, *m_connPool, u, m_httpControl, *this, localPath.getUtf8(), append, resume, lastResponse,
        written, sp, log);
    // Stored before the outcome is tested, so the reason can also be read after a failed download.
    ConnectFailReason = static_cast<int32_t>(sp.m_connectFailReason);
    const uint32_t now = os::getTickCount();
    // The tick count is 32 bits wide and wraps. With a start of 4294967000 and an end of 500 the
    // difference would mislead, so no elapsed time is logged.
    if (now >= startTick) {
        log.logDataInt64("totalElapsedMs", static_cast<int64_t>(now - startTick));
    }
    if (!ok) {
        return false;
    }
    progress.consumeRemaining(log);
    log.logDataInt64("ContentLength", lastResponse.m_responseHeader.getContentLength());
    // A file download succeeds only with the resource itself: a final
    // redirect that was not followed (its body is not the file, and the
    // file was removed) fails, the status staying in lastResponse.
    const int32_t status = lastResponse.m_responseHeader.getStatusCode();
    // The 206 of a resumed download passes, while 304 and 404 fail although the transfer itself
    // went well.
    if (status < 200 || status > 299) {
        log.logDataLong("responseStatus", status);
        return false;
    }
    return true;
}

// ---- Background mode ----

bool ClsHttp::bgEntry(const char* method, int32_t code, const std::function<void()>& capture,
                      bool& result) {
    // Set first, so a refused call gives its caller false while the return value true says the
    // call is finished.
    result = false;
    if (isBgRunning()) {
        enterMethodLog(method, m_log);
        checkNotRunning(m_log);
        return true;
    }
    // Only this exit returns false, which sends the caller on to its implementation.
    if (!m_useBgThread) {
        return false;
    }
    LogContextExitor ctx(this, method);
    // The caller must hold the object's lock: the new thread waits for it in bgThreadProc, so it
    // sees the flags, arguments and code complete. Running is set before the start so that a
    // following call is refused.
    setBgRunningFinished(true, false);
    m_eventHistorian.setLastPercentDone(0);
    // Clearing first keeps index 0 for the first argument of this call.
    clearArgs();
    capture();
    m_bgMethodCode = code;
    result = startBgThread(m_log);
    return true;
}

void ClsHttp::failThreadStartsForTest(bool on) { g_failThreadStarts.store(on); }

bool ClsHttp::startBgThread(LogBase& log) {
    uint32_t startTick = os::getTickCount();
    // The thread holds a reference until it has stored its results.
    incRefCount();
    bool started = false;
    if (!g_failThreadStarts.load()) {
        // The std::thread constructor throws when the system refuses a thread; the exception is
        // turned into a false result here.
        try {
            std::thread(&ClsHttp::bgThreadProc, this).detach();
            started = true;
        } catch (...) {
            started = false;
        }
    }
    if (!started) {
        // Gives back the reference meant for the thread. The caller's own reference has to keep
        // the object alive for the lines that follow.
        decRefCount();
        m_bgRunning.store(false);
        log.logError("Failed to start thread");
        return false;
    }
    log.logInfo("Task started in background thread.");
    log.logElapsedMs("createThread", startTick);
    return true;
}

void ClsHttp::bgThreadProc(ClsHttp* http) {
    if (http == nullptr || !http->checkObjectValidity()) {
        return;
    }
    {
        // The lock is held for the whole method and released at the end of this block, before the
        // reference is dropped: that drop may destroy the object, lock included.
        CritSecExitor lock(http);
        try {
            // Success starts as false, so a case that returns early for a missing argument reports
            // failure without storing anything.
            http->m_bgResultSuccess.store(false);
            http->m_bgResultString.clear();
            http->m_bgResultData.clear();
            http->runBgMethod(http->m_bgMethodCode);
            // Comes after the results are stored, so whoever sees the finished flag finds them in
            // place.
            http->setBgRunningFinished(false, true);
        } catch (...) {
            // An exception leaving a thread function would end the process, so it becomes a failed
            // but finished run.
            http->m_bgResultSuccess.store(false);
            http->setBgRunningFinished(false, true);
        }
    }
    http->decRefCount();
}

// The implementations get a null event, since the caller's event is not kept for the thread;
// progress and abort go through the historian.
void ClsHttp::runBgMethod(int32_t code) {
    switch (code) {
        case 1: {
            XString url, path;
            if (getArg(0) == nullptr || getArg(1) == nullptr) {
                return;
            }
            getArgString(0, url);
            getArgString(1, path);
            m_bgResultSuccess.store(downloadImpl(url, path, nullptr, m_bgLog));
            return;
        }
        case 3:
        case 14: {
            XString url, path;
            if (getArg(0) == nullptr || getArg(1) == nullptr) {
                return;
            }
            getArgString(0, url);
            getArgString(1, path);
            m_bgResultSuccess.store(code == 3 ? downloadAppendImpl(url, path, nullptr, m_bgLog)
                                              : resumeDownloadImpl(url, path, nullptr, m_bgLog));
            return;
        }
        case 2:
        case 10:
        case 13: {
            XString url;
            if (getArg(0) == nullptr) {
                return;
            }
            getArgString(0, url);
            // One case serves three methods: code 2 gives QuickGetStr with GET, 10 gives
            // QuickDeleteStr with DELETE, and 13 gives QuickPutStr with PUT.
            const char* name = code == 2 ? "QuickGetStr" : code == 10 ? "QuickDeleteStr" : "QuickPutStr";
            const char* verb = code == 2 ? "GET" : code == 10 ? "DELETE" : "PUT";
            XString out;
            bool ok = quickStrImpl(name, verb, url, out, nullptr, m_bgLog);
            // The text is kept whether or not the call succeeded.
            m_bgResultString.copyFromX(out);
            m_bgResultSuccess.store(ok);
            return;
        }
        case 30: {
            XString url, alg, enc;
            if (getArg(0) == nullptr || getArg(1) == nullptr || getArg(2) == nullptr) {
                return;
            }
            getArgString(0, url);
            getArgString(1, alg);
            getArgString(2, enc);
            XString out;
            bool ok = downloadHashImpl(url, alg, enc, out, nullptr, m_bgLog);
            m_bgResultString.copyFromX(out);
            m_bgResultSuccess.store(ok);
            return;
        }
        case 11: {
            XString url;
            if (getArg(0) == nullptr) {
                return;
            }
            getArgString(0, url);
            // The body goes straight into the result buffer, which bgThreadProc emptied
            // beforehand.
            m_bgResultSuccess.store(quickGetImpl(url, m_bgResultData, nullptr, m_bgLog));
            return;
        }
        case 4: {
            XString url;
            if (getArg(0) == nullptr) {
                // Drops the object of an earlier run, so it cannot be taken for the result of this
                // one.
                setBgResultObject(nullptr);
                return;
            }
            getArgString(0, url);
            ClsHttpResponse* resp = getHeadImpl(url, nullptr, m_bgLog);
            setBgResultObject(resp);
            // Success means that a response came back, whatever its status: a 404 still counts.
            m_bgResultSuccess.store(resp != nullptr);
            return;
        }
        case 12: {
            XString url;
            if (getArg(0) == nullptr) {
                setBgResultObject(nullptr);
                return;
            }
            getArgString(0, url);
            ClsHttpResponse* resp = quickRequestObj("QuickGetObj", "GET", url, nullptr, m_bgLog);
            setBgResultObject(resp);
            m_bgResultSuccess.store(resp != nullptr);
            return;
        }
        case 33:
            runBgOauthToken();
            return;
        default:
            // The body methods are tried first, then the S3 ones. A code that neither knows leaves
            // success false.
            if (!runBgBodyMethod(code)) {
                (void)runBgS3Method(code);
            }
            return;
    }
}

void ClsHttp::setBgResultObject(ClsBase* obj) {
    CritSecExitor lock(this);
    if (m_bgResultObject != nullptr) {
        // The old object loses the reference held here. The new one gets none added, so a caller
        // that wants to keep using it needs a reference of its own.
        m_bgResultObject->decRefCountChecked();
    }
    m_bgResultObject = obj;
}

void ClsHttp::setBackgroundMode(bool on) {
    CritSecExitor lock(this);
    m_useBgThread = on;
}

// Like the other locked readers, this waits until a running method ends, because the thread holds
// the lock. The flag and percent readers and bgAbort take no lock and can be used meanwhile.
void ClsHttp::bgResultText(XString& out) {
    CritSecExitor lock(this);
    out.copyFromX(m_bgResultString);
}

void ClsHttp::bgResultBytes(DataBuffer& out) {
    CritSecExitor lock(this);
    out.clear();
    out.appendDb(m_bgResultData);
}

int32_t ClsHttp::bgResultInteger() {
    CritSecExitor lock(this);
    return m_bgResultInt;
}

ClsBase* ClsHttp::bgResultObject() {
    CritSecExitor lock(this);
    if (m_bgResultObject != nullptr) {
        // Counted under the lock, so setBgResultObject on another thread cannot release the object
        // between the read and the count.
        m_bgResultObject->incRefCount();
    }
    return m_bgResultObject;
}

void ClsHttp::bgLogText(XString& out) {
    CritSecExitor lock(this);
    out.clear();
    StringBuffer sb;
    m_bgLog.getLogText(sb);
    out.setFromSbUtf8(sb);
}

}  // namespace zavora
