// Opening an HTTP connection (directly, through a CONNECT tunnel or to a
// plain forwarding proxy) and the full request exchange: header, the optional
// 100-continue wait, the body with an eye on an early answer, the response.
#include <cstring>
#include <new>

#include "core/buffer/DataBuffer.h"
#include "core/io/OutputDataBuffer.h"
#include "core/io/OutputFile.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/Clock.h"
#include "core/text/StringBuffer.h"
#include "http/conn/HttpConnection.h"
#include "http/request/HttpControl.h"
#include "http/conn/HttpEngineUtil.h"
#include "http/request/HttpRequestData.h"
#include "http/conn/HttpResult.h"
#include "net/socket/IpAddressText.h"
#include "net/socket/clsTls.h"
#include "net/tls/TlsInternal.h"

namespace zavora {

namespace {

constexpr uint32_t kHeaderPiece = 4096;
constexpr uint32_t kBodyPiece = 4000;
// This limit cuts only what is logged; the encoded body itself is sent whole.
constexpr uint32_t kEncodedBodyLogMax = 1000;
// Used in two ways: as a cut for logging bytes that came during a failed send, and as a threshold
// for error bodies, which above it are logged in full under verbose logging or not at all.
constexpr uint32_t kErrBodyLogMax = 8192;

// The four helpers below do nothing when progressEventOf yields no event object, so the exchange
// can call them without checking. Each begin is meant to be matched by an end carrying the
// outcome.
void fireSendBegin(SocketParams& sp) {
    if (ProgressEvent* ev = progressEventOf(sp)) {
        ev->HttpSendStart();
    }
}
void fireSendEnd(SocketParams& sp, bool ok) {
    if (ProgressEvent* ev = progressEventOf(sp)) {
        ev->HttpSendEnd(ok);
    }
}
void fireReadBegin(SocketParams& sp) {
    if (ProgressEvent* ev = progressEventOf(sp)) {
        ev->HttpReceiveStart();
    }
}
void fireReadEnd(SocketParams& sp, bool ok) {
    if (ProgressEvent* ev = progressEventOf(sp)) {
        ev->HttpReceiveEnd(ok);
    }
}

bool aborted(SocketParams& sp, LogBase& log) {
    // Without a progress monitor there is nobody to ask, so the operation counts as not aborted.
    return sp.m_progressMonitor != nullptr && sp.m_progressMonitor->abortRequested(log);
}

// "HttpStatusCode", "statusCode" and "statusText" of the parsed response.
void reportStatus(HttpResult& result, SocketParams& sp, LogBase& log) {
    const int32_t status = result.m_responseHeader.getStatusCode();
    if (sp.m_progressMonitor != nullptr) {
        sp.m_progressMonitor->progressNoteInt("HttpStatusCode", status);
    }
    log.logDataLong("statusCode", status);
    StringBuffer text;
    result.m_responseHeader.getStatusText(text);
    log.logDataSb("statusText", text);
}

// Whether the bytes that came while the body went out hold more than whole
// interim (1xx but 101) response heads: the final response had begun before
// the body was all sent. Interim heads alone (a 100 Continue sent unasked)
// leave the exchange in step.
bool finalAnswerBegun(const DataBuffer& received) {
    const uint8_t* p = received.getData();
    uint32_t n = received.getSize();
    while (n != 0) {
        // Twelve bytes are the least that reach the third status digit: in "HTTP/1.1 100", index 9
        // holds the first digit and indexes 10 and 11 the other two. Anything shorter, or not
        // starting like an HTTP/1.x status line, counts as a final answer, which costs only the
        // reuse of the connection.
        if (n < 12 || std::memcmp(p, "HTTP/1.", 7) != 0 || p[9] != '1' ||
            (p[10] == '0' && p[11] == '1')) {
            return true;
        }
        const uint8_t* end = DataBuffer::findBytesInRange(p, n, "\r\n\r\n", 4);
        // An interim head still lacking its blank line cannot be stepped over, so the stream is
        // treated as out of step.
        if (end == nullptr) {
            return true;
        }
        // The 4 covers the blank line. For "HTTP/1.1 100 Continue" followed by CRLF CRLF, the
        // terminator is at offset 21 and len is 25; if those were all the bytes, n drops to 0 and
        // the result is false.
        const uint32_t len = static_cast<uint32_t>(end - p) + 4;
        p += len;
        n -= len;
    }
    return false;
}

// Sends bytes in pieces of at most `piece`.
bool sendPieces(LoggedSocket2& socket, const uint8_t* data, uint32_t n, uint32_t piece,
                uint32_t timeoutMs, _clsTls& settings, SocketParams& sp, LogBase& log) {
    return socket.sendBytes(data, n, piece, timeoutMs, settings, log, sp);
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening

bool HttpConnection::openHttpConnection(HttpControl& control, _clsTls& settings,
                                        const StringBuffer& hostIn, uint32_t portIn, bool tls,
                                        bool ipv6, SocketParams& sp, LogBase& log) {
    ProgressMonitor* pm = sp.m_progressMonitor;
    // Stays false on reuse and on every failed open; it is set only at the end, once a new socket
    // is connected and configured.
    freshlyOpened = false;
    sp.initFlags();
    // A socket that is still writable is reused as it stands. The host, port and tls arguments are
    // not compared with the open connection here, so the caller must be asking for the same
    // destination.
    if (socket.waitWritable(sp, log)) {
        log.logInfo("Using existing connection.");
        return true;
    }

    // Whatever is left of the earlier socket is closed before host, port and route are overwritten
    // for the new one.
    quickCloseHttpConnection(pm, log, false);
    control.useConnectTunnel = false;

    StringBuffer h;
    h.setSb(hostIn);
    lowerCaseHostText(h);
    h.replaceAll("http://", "");
    h.replaceAll("https://", "");
    h.removeChar('/');
    // An IPv6 literal contains colons itself; cutting at the first would turn "2001:db8::1" into
    // "2001".
    if (!ipv6) {
        h.chopAtFirstChar(':');
    }
    h.trim();
    host.setSb(h);
    port = portIn;
    useTls = tls;
    useTunnel = false;

    // Must come before the proxy lookup: getEffectiveHttpProxy is not handed the settings, so it
    // has to work from what this object holds.
    copyProxySettings(settings);

    // Both port checks only write to the log; the connection is attempted regardless.
    if (useTls && port == 80) {
        log.logError(
            "SSL on port 80 is probably incorrect!  Normally HTTP on port 80 is non-SSL and port "
            "443 is for SSL.");
    } else if (!useTls && port == 443) {
        log.logError(
            "No SSL on port 443 is probably incorrect!  Normally HTTP on port 80 is non-SSL and "
            "port 443 is for SSL.");
    }

    StringBuffer proxyHost;
    int32_t proxyPort = 80;
    getEffectiveHttpProxy(useTls, proxyHost, proxyPort, log, host.getString());
    // An empty proxy host after the lookup means a direct connection.
    const bool viaProxy = proxyHost.getSize() != 0;
    if (viaProxy) {
        log.logInfo("Opening connection through an HTTP proxy.");
        log.logDataSb("proxyDomain", proxyHost);
        log.logDataLong("proxyPort", proxyPort);
    } else {
        log.logInfo("Opening connection directly to HTTP server.");
    }
    log.logDataSb("httpHostname", host);
    log.logDataLong("httpPort", static_cast<int32_t>(port));
    log.logDataBool("tls", useTls);
    if (settings.bindIp.getSize() != 0) {
        log.logDataSb("bindIp", settings.bindIp);
    }
    if (log.m_verboseLogging) {
        log.logDataBool("bUsingHttpProxy", viaProxy);
        log.logDataX("httpProxyAuthMethod", httpProxyAuthMethod);
    }

    // The settings this socket is opened under. They decide its route: the
    // connection reaches the origin itself (directly or through CONNECT)
    // unless it goes to a plain forwarding proxy; every request on it goes
    // as that route says, whatever the settings say later.
    ConnectionProfile now;
    now.take(settings, useTls, host.getString(), log);
    const bool tunnel = !now.route.forwarding;
    // The tunnel flag is also true for a direct connection, since it only says that the route is
    // not a forwarding one. CONNECT is therefore requested only when there is a proxy as well.
    if (viaProxy && tunnel) {
        if (log.m_verboseLogging) {
            log.logInfo("Using a CONNECT tunnel...");
        }
        control.useConnectTunnel = true;
    }
    useTunnel = tunnel;

    const uint32_t timeoutMs = timeoutOf(control);
    socket.setTimeoutMs(timeoutMs);

    // The session of an earlier socket resumes only under settings it
    // serves: one made without certificate verification, or with another
    // trust, minimum RSA key size, pins, versions, suites, server_name,
    // client certificate, local binding or proxy method, is not offered.
    if (tlsSession != nullptr && !profile.servesSession(now)) {
        ZavoraObject::deleteObject(tlsSession);
        tlsSession = nullptr;
    }
    profile.copyFrom(now);

    bool ok;
    if (tunnel) {
        if (settings.soSndBuf > 0) {
            sp.m_sendSize = static_cast<uint32_t>(settings.soSndBuf);
        }
        // The socket parameters only borrow the session pointer for the duration of the connect;
        // this object keeps ownership.
        if (useTls && tlsSession != nullptr) {
            sp.m_resumeTlsSession = true;
            sp.m_tlsSessionInfo = tlsSession;
        }
        ok = socket.connect(host, static_cast<int32_t>(port), useTls, settings, timeoutMs, sp, log);
        if (useTls && !ok) {
            // A connect that failed (its certificate refused, among others)
            // leaves no session to resume.
            ZavoraObject::deleteObject(tlsSession);
            tlsSession = nullptr;
        } else if (useTls) {
            // A failed allocation is tolerated: the connection stays up and there is simply no
            // session to offer next time.
            if (tlsSession == nullptr) {
                tlsSession = new (std::nothrow) TlsSessionInfo();
            }
            if (tlsSession != nullptr) {
                (void)socket.getTlsSessionInfo(*tlsSession);
            }
        }
        // Takes the borrowed pointer back on success and failure alike. After a failed TLS connect
        // the session has just been deleted, and the caller's parameters would otherwise still
        // point at it.
        sp.m_resumeTlsSession = false;
        sp.m_tlsSessionInfo = nullptr;
    } else {
        log.logInfo("Connecting to the HTTP proxy without using a CONNECT tunnel.");
        // The socket goes to the proxy's address without TLS, even when useTls is set; the
        // origin's host and port play no part in this connect.
        ok = socket.connect(proxyHost, proxyPort, false, settings, timeoutMs, sp, log);
    }

    if (!ok) {
        sp.logSocketResults("connect", log);
        quickCloseHttpConnection(pm, log, false);
        return false;
    }

    // Zero means the buffer size was not configured, so the system's own value is left in place;
    // the same holds for the send buffer below.
    if (settings.soRcvBuf != 0) {
        socket.setSoRcvBuf(static_cast<uint32_t>(settings.soRcvBuf), log);
    }
    if (settings.soSndBuf != 0) {
        socket.setSoSndBuf(static_cast<uint32_t>(settings.soSndBuf), log);
    }
    (void)socket.setKeepAlive(true);
    (void)socket.setTcpNoDelay(true, log);
    socket.setPerfMonitorEnabled(true);
    if (log.m_verboseLogging) {
        socket.logSocketOptions(log);
    }
    freshlyOpened = true;
    log.logInfo(useTls ? "HTTPS secure channel established." : "HTTP connection succeeded.");
    return true;
}

// Decides after an exchange whether the socket survives. With force it is dropped at once,
// whatever the headers say; otherwise the response's own connection header decides.
void HttpConnection::checkCloseConnection(bool force, HttpControl& control, HttpResult& result,
                                          ProgressMonitor* pm, LogBase& log) {
    if (force) {
        quickCloseHttpConnection(pm, log, false);
        return;
    }
    StringBuffer value;
    // The proxy-connection field is a fallback, consulted only when the response has no connection
    // field and a proxy host name is configured.
    if (!result.m_responseHeader.getFieldValue("connection", value) &&
        httpProxyHostname.getSizeUtf8() != 0) {
        (void)result.m_responseHeader.getFieldValue("proxy-connection", value);
    }
    value.trim();
    // With neither header present the value is empty, which is not "close", so the connection is
    // kept, as is the default in HTTP/1.1.
    if (!value.equalsIgnoreCase("close")) {
        // Kept for the next request only when the response ended the bytes.
        (void)dropUnaskedBytes(pm, log);
        return;
    }
    log.logInfo("Response includes connection:close header (or proxy-connection:close header)");
    if (pm != nullptr) {
        pm->progressNote("HttpInfo",
                         "Connection:close header is present (or proxy-connection:close header)");
    }
    cleanCloseHttpConnection(true, timeoutOf(control), pm, log);
}

// ---------------------------------------------------------------------------
// Sending

bool HttpConnection::sendRequestHeader(const StringBuffer& text, uint32_t timeoutMs,
                                       SocketParams& sp, _clsTls& settings, LogBase& log) {
    LogContextExitor ctx(log, "sendRequestHeader");
    const uint32_t start = os::getTickCount();
    bool ok;
    {
        // The inner block limits the life of this pause object to the header send itself, so its
        // effect is over before the elapsed time is logged.
        PercentPause pause(sp.m_progressMonitor);
        ok = sendPieces(socket, reinterpret_cast<const uint8_t*>(text.getString()), text.getSize(),
                        kHeaderPiece, timeoutMs, settings, sp, log);
    }
    log.logElapsedMs("sendHeaderElapsedMs", start);
    // Part of the header may already be with the peer, which would take anything sent later as its
    // continuation, so the socket cannot be used again.
    if (!ok) {
        log.logError("Failed to send HTTP request header.");
        quickCloseHttpConnection(sp.m_progressMonitor, log, false);
    }
    return ok;
}

// Sends the body in the form bodyKind asks for. Having nothing to send counts as success; a failed
// send closes the connection, because the peer is left with an incomplete body. Bytes the server
// sent meanwhile are the caller's concern.
bool HttpConnection::sendRequestBody(bool skip, int32_t bodyKind, HttpRequestData& data,
                                     uint32_t idleTimeoutMs, SocketParams& sp, _clsTls& settings,
                                     LogBase& log) {
    if (skip || bodyKind == kBodyNone) {
        return true;
    }
    LogContextExitor ctx(log, "sendRequestBody");
    if (log.m_verboseLogging) {
        log.logDataUint32("idleTimeoutMs", idleTimeoutMs);
        log.logDataLong("rqdType", bodyKind);
    }
    const uint32_t start = os::getTickCount();
    bool ok = true;
    auto sendMemory = [&](const DataBuffer& bytes) {
        return sendPieces(socket, bytes.getData(), bytes.getSize(), kBodyPiece, idleTimeoutMs,
                          settings, sp, log);
    };
    // Handing over the socket makes the multipart text go out as it is generated, not through a
    // buffer held here.
    auto sendMultipart = [&]() {
        return data.genMultipartFormData(nullptr, nullptr, &socket, sp, log);
    };
    switch (bodyKind) {
        case kBodyMultipartFormData:
            ok = sendMultipart();
            break;
        case kBodyUrlEncoded: {
            const StringBuffer& text = data.m_encodedParams;
            log.logDataSbMax("encodedBody", text, kEncodedBodyLogMax);
            // With this option the parameters are not sent as a body. The step still succeeds, and
            // the text is logged either way.
            if (!log.m_uncommonOptions.containsSubstring("SendQueryParamsInPath")) {
                ok = sendPieces(socket, reinterpret_cast<const uint8_t*>(text.getString()),
                                text.getSize(), kBodyPiece, idleTimeoutMs, settings, sp, log);
            }
            break;
        }
        case kBodyFile:
            ok = socket.sendFile(data.m_filePath, static_cast<int64_t>(data.m_fileOffset),
                                 static_cast<int64_t>(data.m_fileChunkSize), settings, log, sp);
            break;
        case kBodyMemory:
            ok = sendMemory(data.m_body);
            break;
        // Parameters take precedence over a ready-made body: m_body is sent only when there are
        // none. With neither, nothing goes out and the step succeeds.
        case kBodyOtherMultipart:
            if (data.getNumParams() > 0) {
                ok = sendMultipart();
            } else if (data.m_body.getSize() != 0) {
                ok = sendMemory(data.m_body);
            }
            break;
        // An unknown body kind sends nothing and leaves ok true.
        default:
            break;
    }
    log.logElapsedMs("sendBodyElapsedMs", start);
    if (!ok) {
        log.logError("Failed to send HTTP request body.");
        quickCloseHttpConnection(sp.m_progressMonitor, log, false);
    }
    return ok;
}

// ---------------------------------------------------------------------------
// The full exchange

bool HttpConnection::fullHttpRequest(bool skip, int32_t bodyKind, const StringBuffer& hostIn,
                                     uint32_t portIn, bool tls, bool ipv6, HttpControl& control,
                                     _clsTls& settings, const StringBuffer& startLine,
                                     const StringBuffer& target, const char* requestPath,
                                     const StringBuffer& headerFields, HttpRequestData& data,
                                     HttpResult& result, DataBuffer& body, SocketParams& sp,
                                     LogBase& log) {
    // Runs one request and response: open or reuse the connection, send the header, optionally
    // wait for 100-continue, send the body, read the head and body, then decide on keeping the
    // socket. A false return can still leave a parsed response in result, so the caller should
    // look at its status too.
    LogContextExitor ctx(log, "fullHttpRequest");
    ProgressMonitor* pm = sp.m_progressMonitor;
    // Clearing both outputs first ensures that an early failure does not show the previous
    // exchange's response.
    result.clearResponse();
    body.clear();
    if (hostIn.getSize() == 0) {
        log.logError("No domain");
        return false;
    }
    if (portIn == 0) {
        portIn = 80;
    }
    log.logDataSb("domain", hostIn);
    log.logDataLong("port", static_cast<int32_t>(portIn));
    log.logDataBool("ssl", tls);

    const uint32_t timeoutMs = timeoutOf(control);
    const uint32_t connectStart = os::getTickCount();
    (void)dropUnaskedBytes(pm, log);
    if (!openHttpConnection(control, settings, hostIn, portIn, tls, ipv6, sp, log)) {
        // When the proxy itself refused the connect with an HTTP answer, that answer is loaded as
        // the response, so the caller can see, for example, a 407 to CONNECT.
        if (sp.m_connectFailReason == SocketParams::kConnectFailProxyHttpError &&
            sp.m_proxyResponse.getSize() != 0) {
            (void)result.m_responseHeader.loadResponseHeader(sp.m_proxyResponse.getString(), log);
        }
        return false;
    }
    log.logElapsedMs("connectTime", connectStart);
    if (aborted(sp, log)) {
        return false;
    }
    if (!isValidConnection()) {
        log.logError("Invalid HTTP connection object found.");
        return false;
    }

    sendFailed = false;
    headerReadFailed = false;

    // The method is the start line up to its first space: "POST /a HTTP/1.1" gives "POST". It
    // decides below whether a body is sent and whether one is read.
    StringBuffer verb;
    verb.setSb(startLine);
    verb.chopAtFirstChar(' ');
    const bool isHead = verb.equalsIgnoreCase("HEAD");
    const bool isGet = verb.equalsIgnoreCase("GET");

    if (pm != nullptr) {
        StringBuffer begin;
        begin.append3(verb.getString(), ",", target.getString());
        pm->progressNote("HttpRequestBegin", begin.getString());
    }
    if (log.m_verboseLogging) {
        StringBuffer line;
        line.setSb(startLine);
        line.trim();
        log.logDataSb("startLine", line);
        LogContextExitor hctx(log, "fullRequestHeader");
        StringBuffer fields;
        // The redaction applies to a copy made for the log; the fields that go out are unchanged.
        redactAuthorizationLines(headerFields, fields);
        fields.trim();
        log.logDataSb("requestHeader", fields);
    }
    if (pm != nullptr) {
        pm->progressNote("RequestHeader", headerFields.getString());
    }
    StringBuffer text;
    // The two parts are joined with nothing in between or after, so the start line must bring its
    // own line end and the header fields must end with the blank line.
    text.setSb(startLine);
    text.appendSb(headerFields);

    if (pm != nullptr) {
        // The total counts header and body. With a 300-byte header and a 1000-byte body, 1300 is
        // reported and the progress scale is reset to 1812. When progress is measured on
        // receiving, the scale is left alone here.
        const uint64_t total = text.getSize() + data.computeRequestDataSize(bodyKind, log);
        pm->progressNoteInt64("StartSendingRequest", static_cast<int64_t>(total));
        if (!control.percentDoneOnReceive) {
            pm->progressReset(static_cast<int64_t>(total + 512), log);
        }
    }

    // Stored before sending, so the caller can inspect the request even if the send fails.
    result.m_requestHeader.setSb(text);
    fireSendBegin(sp);
    if (!sendRequestHeader(text, timeoutMs, sp, settings, log)) {
        fireSendEnd(sp, false);
        sendFailed = true;
        return false;
    }

    // Set when the server answers the Expect wait with a final status; the body is then neither
    // sent nor a further head read.
    bool haveFinal = false;
    bool answeredEarly = false;
    // The leading line feed ties the match to the start of a header line, so a field such as
    // "X-Expect:" does not trigger the wait.
    if (text.containsSubstringNoCase("\nExpect:") && text.containsSubstringNoCase("100-continue")) {
        LogContextExitor ectx(log, "expect100Continue");
        progressInfo(sp, "HttpInfo", "Begin reading 100-continue response.");
        // The events follow the real direction of traffic: sending ends for the wait, and begins
        // again below if the body still has to go out.
        fireSendEnd(sp, true);
        fireReadBegin(sp);
        DataBuffer interim;
        // Set around this one read only: running out of time here must leave the connection open
        // for the body, while a timeout on the real response later is an ordinary failure.
        m_keepOpenOnSilence = true;
        const bool got = readResponseHeader(control, nullptr, interim, sp, log);
        m_keepOpenOnSilence = false;
        fireReadEnd(sp, got);
        if (got) {
            // Parsed into a scratch result so that an interim head's fields do not end up in the
            // caller's response.
            HttpResult scratch;
            if (!scratch.m_responseHeader.loadFromDb(interim, log)) {
                failUnreadableHead(interim, pm, log);
                return false;
            }
            reportStatus(scratch, sp, log);
            (void)checkSaveCookies(scratch, control, requestPath, log, pm);
            const int32_t interimStatus = scratch.m_responseHeader.getStatusCode();
            // Any 1xx but 101 is interim: the body goes out, the final
            // answer comes after it.
            if (interimStatus < 100 || interimStatus > 199 || interimStatus == 101) {
                (void)result.m_responseHeader.loadFromDb(interim, log);
                haveFinal = true;
            }
        } else if (!isNotConnected() && sp.hasOnlyTimeout()) {
            // Only the wait ran out: the server may simply not know
            // 100-continue, so the body goes out after all.
            log.logError("Failed to receive the 100-continue response, continuing anyway...");
        } else {
            return false;
        }
        if (!haveFinal) {
            fireSendBegin(sp);
        }
    }

    if (!haveFinal) {
        // Bytes left from an earlier exchange would be taken for an early answer to this one.
        receivedWhileSending.clear();
        const bool watch = !isGet && !isHead;
        // Registers this object to take bytes that arrive while the body is going out. The
        // registration is removed right after the send, whatever its outcome, so later reads with
        // the same parameters do not go through it.
        if (watch) {
            sp.m_incomingDataHandler = this;
        }
        // GET and HEAD never carry a body.
        const bool sent =
            sendRequestBody(skip || isGet || isHead, bodyKind, data, timeoutMs, sp, settings, log);
        if (watch) {
            sp.m_incomingDataHandler = nullptr;
        }
        // A server may refuse a request and close before reading the whole body. The send then
        // fails, but the bytes already received can hold its answer, which is used as the response
        // instead of reporting a bare failure.
        if (!sent) {
            log.logError("sendRequestBody failed.");
            log.logDataUint32("numBytesReceivedWhileSending", receivedWhileSending.getSize());
            fireSendEnd(sp, false);
            if (receivedWhileSending.getSize() == 0) {
                return false;
            }
            log.logDataQp("responseReceivedWhileSending", receivedWhileSending.getData(),
                          receivedWhileSending.getSize() < kErrBodyLogMax
                              ? receivedWhileSending.getSize()
                              : kErrBodyLogMax);
            const uint8_t* d = receivedWhileSending.getData();
            const uint32_t n = receivedWhileSending.getSize();
            const uint8_t* end = DataBuffer::findBytesInRange(d, n, "\r\n\r\n", 4);
            // With 200 bytes received and the blank line at offset 120, headLen is 124 and the
            // other 76 bytes become body. Without a blank line, everything is taken as the head.
            const uint32_t headLen = end != nullptr ? static_cast<uint32_t>(end - d) + 4 : n;
            DataBuffer head;
            (void)head.append(d, headLen);
            if (!result.m_responseHeader.loadFromDb(head, log)) {
                return false;
            }
            (void)body.append(d + headLen, n - headLen);
            receivedWhileSending.clear();
            (void)checkSaveCookies(result, control, requestPath, log, pm);
            reportStatus(result, sp, log);
            const int32_t status = result.m_responseHeader.getStatusCode();
            // The required content type matters only for statuses below 300; a redirect or error
            // is passed on whatever its type.
            if (status >= 300 || checkRequiredContentType(control, result, pm, log)) {
                result.m_responseComplete = true;
                if (status == 407) {
                    log.logError("Proxy authentication failed or not satisfied.");
                    return false;
                }
                return true;
            }
            return false;
        }
        // The early-answer check below must run before the response is read, because the read is
        // given the same buffer by a pointer through which it can change it.
        fireSendEnd(sp, true);
        // A server that answered before it had the whole body may answer
        // again once it has read it: that second answer must never be
        // read as the next request's, so the connection is not kept.
        answeredEarly = finalAnswerBegun(receivedWhileSending);

        progressInfo(sp, "HttpInfo", "Begin reading response");
        fireReadBegin(sp);
        DataBuffer head;
        if (!readResponseHeader(control, &receivedWhileSending, head, sp, log)) {
            fireReadEnd(sp, false);
            return false;
        }
        if (!result.m_responseHeader.loadFromDb(head, log)) {
            failUnreadableHead(head, pm, log);
            fireReadEnd(sp, false);
            return false;
        }
        (void)checkSaveCookies(result, control, requestPath, log, pm);
        reportStatus(result, sp, log);

        const int32_t first = result.m_responseHeader.getStatusCode();
        if (first >= 100 && first <= 199 && first != 101) {
            // Interim answers (a stray 100 Continue, 103 Early Hints): the
            // final response follows.
            LogContextExitor uctx(log, "unexpected100Continue");
            progressInfo(sp, "HttpInfo", "Begin reading response again");
            if (!readFinalResponseHeader(control, &receivedWhileSending, head, sp, log)) {
                fireReadEnd(sp, false);
                return false;
            }
            // Without this, fields of the interim head, such as the Link lines of a 103, could mix
            // with those of the final one.
            result.m_responseHeader.clear();
            if (!result.m_responseHeader.loadFromDb(head, log)) {
                failUnreadableHead(head, pm, log);
                fireReadEnd(sp, false);
                return false;
            }
            (void)checkSaveCookies(result, control, requestPath, log, pm);
            reportStatus(result, sp, log);
        }
    } else {
        // The final head was read during the Expect wait, whose read event has already ended; a
        // new one is started to cover the body.
        fireReadBegin(sp);
    }

    if (!isValidConnection()) {
        log.logError("Invalid HTTP connection object found.");
        return false;
    }
    const int32_t status = result.m_responseHeader.getStatusCode();
    // Compares the status with the request text that was sent. If the server switched protocols
    // without being asked, the bytes that follow cannot be read as HTTP, so the socket is dropped.
    if (switchedUnasked(status, text, log)) {
        quickCloseHttpConnection(pm, log, false);
        fireReadEnd(sp, false);
        return false;
    }
    if (status < 300 && !checkRequiredContentType(control, result, pm, log)) {
        fireReadEnd(sp, false);
        return false;
    }

    // A response to HEAD has no body even when it carries a Content-Length, so reading one would
    // wait for bytes that do not come.
    if (!isHead) {
        bool ok;
        // When streaming to a file, the caller's body buffer stays empty, so the size logged below
        // is 0 and an error body is not logged. The file object is owned here and deleted before
        // the outcome is examined.
        if (control.streamResponseBodyPath.getSize() != 0) {
            log.logDataSb("streamResponseBodyPath", control.streamResponseBodyPath);
            OutputFile* file =
                OutputFile::createNewFile(control.streamResponseBodyPath.getString(), log);
            if (file == nullptr) {
                fireReadEnd(sp, false);
                return false;
            }
            ok = readResponseBody(control, result, &receivedWhileSending, *file, false, sp, log);
            delete file;
        } else {
            // The sink writes into the caller's buffer directly, so whatever arrived before a read
            // failure remains there.
            OutputDataBuffer sink(&body);
            ok = readResponseBody(control, result, &receivedWhileSending, sink, false, sp, log);
        }
        if (log.m_verboseLogging) {
            log.logDataUint32("responseBodySize", body.getSize());
        }
        // Done before the read's outcome is checked, so even a partly received error body reaches
        // the log. A 9000-byte body appears only under verbose logging.
        if (status >= 400 && body.getSize() != 0 &&
            (body.getSize() <= kErrBodyLogMax || log.m_verboseLogging)) {
            StringBuffer errText;
            (void)errText.appendN(reinterpret_cast<const char*>(body.getData()), body.getSize());
            log.logDataSb("errResponseBody", errText);
        }
        if (!ok) {
            fireReadEnd(sp, false);
            return false;
        }
    }
    fireReadEnd(sp, true);
    if (answeredEarly) {
        log.logInfo(
            "The response came before the request body was all sent: the connection is not "
            "kept.");
    }
    // A final answer to the Expect wait leaves the announced body unsent, and
    // after a 101 the connection speaks another protocol: neither connection
    // can carry another request.
    checkCloseConnection(haveFinal || answeredEarly || status == 101, control, result, pm, log);
    // Unpacking works on bytes already received, so it comes after the connection has been dealt
    // with; a failure here does not close the socket.
    if (!checkUngzipResponse(control, body, result, pm, log)) {
        log.logError("Failed to ungzip response body.");
        return false;
    }
    result.m_responseComplete = true;
    // A 407 is reported as a failure although the response is complete, so the caller can still
    // read its headers and body from the outputs.
    if (status == 407) {
        log.logError("Proxy authentication failed or not satisfied.");
        return false;
    }
    return true;
}

}  // namespace zavora
