// SOCKS4, SOCKS5 (RFC 1928, RFC 1929) and HTTP CONNECT (RFC 9110 section
// 9.3.6) with Basic or NTLM proxy authentication.
#include "net/conn/ProxyConnect.h"

#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/os/SysInfo.h"
#include "core/text/AsciiChar.h"
#include "core/text/RawHeaderText.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "encoding/codec/ContentCoding.h"
#include "net/auth/ClsNtlm.h"
#include "net/auth/HttpAuthScheme.h"
#include "net/socket/DomainLookup.h"
#include "net/socket/IpAddressText.h"
#include "net/socket/TcpStream.h"
#include "net/socket/clsTcp.h"

namespace zavora {

namespace {

// The largest single value a SOCKS5 length byte can state.
constexpr uint32_t kSocks5MaxField = 255;

// A proxy is asked for the destination the connect and the certificate check
// read from the host text (readHostText), never for a text they would read
// otherwise. A zone id names an interface of this machine, which a proxy
// cannot reach through.
bool readProxyDestination(const StringBuffer& host, HostText& out, LogBase& log) {
    // On failure out holds nothing to rely on, and the callers stop there. On success its kind
    // decides which of the other fields they use: the address bytes for an IPv4 or IPv6 host, the
    // text for a name.
    if (!readHostText(host.getString(), out)) {
        log.logError("The proxy destination is neither an IP address nor a host name.");
        log.logDataSb("hostname", host);
        return false;
    }
    // An address with a zone passes readHostText, so the zone needs this check of its own. Without
    // it the later steps, which look only at the address bytes, would drop the zone in silence and
    // ask the proxy for another destination.
    if (out.zone.getSize() != 0) {
        log.logError("A destination with a zone id cannot be reached through a proxy.");
        log.logDataSb("hostname", host);
        return false;
    }
    return true;
}

// A true return of write is not enough; the count must match too, so a partial write is a failure.
// The callers give up in that case and never resume a message sent in part.
bool sendBytes(ByteStream& stream, const uint8_t* data, uint32_t len, uint32_t timeoutMs,
               SocketParams& sp, LogBase& log) {
    uint32_t sent = 0;
    return stream.write(data, len, timeoutMs, sent, sp, log) && sent == len;
}

bool sendBytes(ByteStream& stream, const DataBuffer& db, uint32_t timeoutMs, SocketParams& sp,
               LogBase& log) {
    return sendBytes(stream, db.getData(), db.getSize(), timeoutMs, sp, log);
}

bool sendText(ByteStream& stream, const StringBuffer& text, uint32_t timeoutMs, SocketParams& sp,
              LogBase& log) {
    return sendBytes(stream, reinterpret_cast<const uint8_t*>(text.getString()), text.getSize(),
                     timeoutMs, sp, log);
}

// The variable got goes in as the number of bytes wanted and comes back as the number received, so
// a short read fails even when readFully itself returns true. The buffer must have room for n
// bytes.
bool receiveN(ByteStream& stream, uint8_t* buf, uint32_t n, uint32_t timeoutMs, SocketParams& sp,
              LogBase& log) {
    uint32_t got = n;
    return stream.readFully(buf, got, false, timeoutMs, sp, log) && got == n;
}

// Raises the monitor's pause flag for the life of the object so that the
// proxy's bytes do not count as progress.
class ProgressPause {
public:
    // The earlier value is saved instead of assuming false, so a pause made inside another one
    // ends with the outer pause still in force. Without a monitor the object does nothing.
    explicit ProgressPause(ProgressMonitor* pm) : m_pm(pm) {
        if (m_pm != nullptr) {
            m_saved = m_pm->m_pausePercent;
            m_pm->m_pausePercent = true;
        }
    }
    ~ProgressPause() {
        if (m_pm != nullptr) {
            m_pm->m_pausePercent = m_saved;
        }
    }
    // A copy would restore the flag a second time from its own destructor, possibly after someone
    // else had changed it.
    ProgressPause(const ProgressPause&) = delete;
    ProgressPause& operator=(const ProgressPause&) = delete;

private:
    ProgressMonitor* m_pm;
    bool m_saved = false;
};

// The status code of an HTTP status line ("HTTP/1.1 200 OK"), 0 when the
// line is not one.
int statusCodeOf(const char* line) {
    // The version is not looked at: whatever stands between "HTTP/" and the first blank is
    // skipped. The loops below also stop at the terminating zero, so a line such as "HTTP/1.1"
    // with no code leaves p at the end and fails the digit test.
    if (std::strncmp(line, "HTTP/", 5) != 0) {
        return 0;
    }
    const char* p = line + 5;
    while (*p != 0 && *p != ' ') {
        ++p;
    }
    while (*p == ' ') {
        ++p;
    }
    // The tests run left to right and stop at the first character that is not a digit, so nothing
    // after the terminating zero is read. The test of p[3] rejects longer numbers: "HTTP/1.1 2000"
    // gives 0, not 200.
    if (!asciiIsDigit(p[0]) || !asciiIsDigit(p[1]) || !asciiIsDigit(p[2]) ||
        (p[3] != 0 && p[3] != ' ' && p[3] != '\r' && p[3] != '\n')) {
        return 0;
    }
    // For "407" this is 4 * 100 + 0 * 10 + 7.
    return (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
}

// The header text up to its first CR (or LF).
void firstLineOf(const StringBuffer& header, StringBuffer& out) {
    // When the header has no line break, strcspn gives its whole length and the entire text is
    // taken as the first line; an empty header gives an empty line, for which statusCodeOf returns
    // 0.
    out.clear();
    const char* s = header.getString();
    size_t n = std::strcspn(s, "\r\n");
    (void)out.appendN(s, static_cast<uint32_t>(n));
}

// Reads the body of a proxy reply (chunked or by Content-Length) and drops
// it, so that the tunnel starts at the target's first byte.
bool dropReplyBody(ByteStream& stream, const StringBuffer& header, uint32_t timeoutMs,
                   SocketParams& sp, LogBase& log) {
    // Chunked coding is looked for first, and when it is found a Content-Length in the same header
    // is not read at all. A reply with neither field leaves length at 0 and nothing is taken from
    // the stream.
    if (header.containsSubstringNoCase("Transfer-Encoding: Chunked")) {
        log.logInfo("Reading chunked HTTP proxy response...");
        DataBuffer body;
        if (!readProxyChunkedResponse(stream, timeoutMs, sp, log, body)) {
            log.logError("Failed to read chunked response.");
            return false;
        }
        return true;
    }
    StringBuffer value;
    uint64_t length = 0;
    if (getHeaderFieldValue(header.getString(), "Content-Length", value)) {
        value.trim();
        // The limit is tested before each multiplication, so the value cannot wrap however many
        // digits the proxy sends: the loop ends with the first value above kMaxProxyReplyBody,
        // which the check below then refuses. Reading stops at the first character that is not a
        // digit, so "12;x" counts as 12.
        for (const char* p = value.getString(); asciiIsDigit(*p) && length <= kMaxProxyReplyBody;
             ++p) {
            length = length * 10 + static_cast<uint64_t>(*p - '0');
        }
        if (log.m_verboseLogging) {
            log.logDataInt64("contentLength", static_cast<int64_t>(length));
        }
    }
    if (length > kMaxProxyReplyBody) {
        log.logError("Proxy response body is too large.");
        return false;
    }
    // The body passes through this small buffer in pieces, each overwriting the last. A length of
    // 300 is read as 128, 128 and 44 bytes.
    uint8_t buf[128];
    ProgressPause pause(sp.m_progressMonitor);
    while (length > 0) {
        const uint32_t n = length < sizeof(buf) ? static_cast<uint32_t>(length) : sizeof(buf);
        if (!receiveN(stream, buf, n, timeoutMs, sp, log)) {
            return false;
        }
        length -= n;
    }
    return true;
}

// Receives a reply header as text.
bool receiveReplyHeader(ByteStream& stream, uint32_t timeoutMs, StringBuffer& header,
                        DataBuffer& raw, SocketParams& sp, LogBase& log) {
    // Both buffers are emptied first because the NTLM exchange passes the same pair for its two
    // replies; the second header must hold nothing of the first.
    header.clear();
    raw.clear();
    ProgressPause pause(sp.m_progressMonitor);
    // The bytes are copied into header whether or not the read succeeded, so that a caller can log
    // what had arrived before the failure.
    const bool ok = stream.readUntilBlankLine(raw, timeoutMs, sp, log);
    (void)header.appendN(raw.getData(), raw.getSize());
    return ok;
}

// The three lines every CONNECT request starts with.
bool appendConnectStart(const StringBuffer& host, int32_t port, StringBuffer& req) {
    // The chain stops at the first append that fails, and the caller must then drop req, which
    // holds only part of a request. On success the header is still open: the caller adds its
    // credentials, the Host line and the empty line.
    bool ok = req.append("CONNECT ") && req.append(host.getString());
    if (port != 80) {
        ok = ok && req.appendChar(':') && req.appendInt(port);
    }
    return ok && req.append(" HTTP/1.1\r\nConnection: Keep-Alive\r\nProxy-Connection: Keep-Alive\r\n");
}

// The progress note of a SOCKS connect: the SOCKS host, ':' and the target
// port.
void noteSocksConnect(SocketParams& sp, const char* name, const StringBuffer& socksHost,
                      int32_t targetPort) {
    if (sp.m_progressMonitor == nullptr) {
        return;
    }
    StringBuffer info;
    (void)info.append(socksHost.getString());
    (void)info.appendChar(':');
    (void)info.appendInt(targetPort);
    sp.m_progressMonitor->progressNote(name, info.getString());
}

// A CONNECT request carrying an NTLM message as its last header line,
// without the empty line that ends it.
bool buildNtlmConnect(const StringBuffer& host, int32_t port, XString& token, StringBuffer& req) {
    // Clearing req lets the NTLM exchange reuse one buffer for its Type 1 and Type 3 requests. As
    // the empty line is left out, the caller has to append "\r\n" before sending, or the proxy
    // goes on waiting for more header lines.
    req.clear();
    return appendConnectStart(host, port, req) && req.append("Host: ") &&
           req.append(host.getString()) && req.append("\r\nProxy-Authorization: NTLM ") &&
           req.append(token.getUtf8()) && req.append("\r\n");
}

// The host of a CONNECT request (RFC 9110 section 9.3.6): a name as it is,
// an address in its standard form, an IPv6 one in brackets (RFC 3986 3.2.2).
// False for a text that is neither, which could also break the request line
// or add header lines.
bool connectTargetText(const StringBuffer& host, StringBuffer& out, LogBase& log) {
    // The text is written to out only after the host was read as an address or a name, so out
    // stays empty on failure. The callers then use out, not the caller's own host text, for both
    // the request line and the Host line.
    out.clear();
    HostText dest;
    if (!readProxyDestination(host, dest, log)) {
        return false;
    }
    return dest.appendStandard(out, true);
}

// The code of a reply that is not a success: 407 sets reason 50; every other
// code fails with its first line.
bool connectReplySucceeded(const StringBuffer& header, SocketParams& sp, LogBase& log) {
    // Only the status line decides here; the reply's body has to be off the stream already, since
    // a true return hands the connection over as a tunnel.
    StringBuffer firstLine;
    firstLineOf(header, firstLine);
    const int code = statusCodeOf(firstLine.getString());
    if (code >= 200 && code <= 299) {
        return true;
    }
    if (code == 407) {
        sp.m_connectFailReason = SocketParams::kConnectFailProxyHttpError;
    }
    log.logError("Non-success CONNECT response.");
    log.logDataSb("firstResponseLine", firstLine);
    return false;
}

}  // namespace

// ---- The link ----

ProxyLink::ProxyLink(TcpStream* tcp) : m_tcp(tcp) {}

ProxyLink::~ProxyLink() = default;

// The old layer goes first because it belongs to the previous connection, and a new one is put on
// only after TCP is connected. A reference taken from stream() before this call must not be used
// after it. If the connect fails there is no layer, and stream() gives the plain TCP stream.
bool ProxyLink::connect(const StringBuffer& host, int32_t port, _clsTcp& settings,
                        SocketParams& sp, LogBase& log) {
    m_layer.reset();
    if (!m_tcp->socket().connectSocket(host, port, settings, sp, log)) {
        return false;
    }
    // With a streamLayer in the settings, all that is said to the proxy goes through that layer;
    // without one, stream() gives the TCP stream itself.
    if (settings.streamLayer != nullptr) {
        m_layer = RefPin<ByteStream>(settings.streamLayer->layerOver(m_tcp.get()));
    }
    return true;
}

// Only the socket handle is closed. The TcpStream stays in place for the next connect, and so does
// the layer object until that connect drops it.
void ProxyLink::closeNow() { m_tcp->socket().closeSocketHandle(); }

ByteStream& ProxyLink::stream() {
    if (m_layer) {
        return *m_layer;
    }
    return *m_tcp;
}

// Each round takes a size line, that many bytes and the line end behind them. The chunks are
// appended to body, which is not cleared here, so bytes it already holds count toward the limit. A
// failure while reading a size line or a chunk closes the stream, as its position within the reply
// is then unknown.
bool readProxyChunkedResponse(ByteStream& stream, uint32_t timeoutMs, SocketParams& sp,
                              LogBase& log, DataBuffer& body) {
    ProgressPause pause(sp.m_progressMonitor);
    DataBuffer line;
    for (;;) {
        line.clear();
        if (!stream.readLine(line, timeoutMs, sp, log)) {
            stream.close(false, timeoutMs, sp.m_progressMonitor, log);
            log.logError("Failed to get chunked HTTP proxy response (1)");
            return false;
        }
        uint64_t size = 0;
        // Parsing ends at the first character that is not a hex digit, so a chunk extension or the
        // line end is ignored: "1a;x" gives 1 * 16 + 10 = 26. Leaving the loop once the limit is
        // passed keeps a long row of digits from wrapping to a small number.
        for (uint32_t i = 0; i < line.getSize() && asciiIsHexDigit(line.byteAt(i)); ++i) {
            size = size * 16 + asciiHexValue(line.byteAt(i));
            if (size > kMaxProxyReplyBody) {
                break;
            }
        }
        // A size of 0 ends the body. The line after it is consumed as well, because otherwise its
        // bytes would be taken for the start of what follows on the connection.
        if (size == 0) {
            line.clear();
            return stream.readLine(line, timeoutMs, sp, log);
        }
        // The size is checked before any of the chunk is read, so a huge
        // stated size costs nothing.
        if (size + body.getSize() > kMaxProxyReplyBody) {
            stream.close(false, timeoutMs, sp.m_progressMonitor, log);
            log.logError("Proxy response body is too large.");
            return false;
        }
        // The check above bounds size by kMaxProxyReplyBody, so this narrowing depends on that
        // constant fitting in 32 bits.
        const uint32_t n = static_cast<uint32_t>(size);
        // The bytes are received straight into the buffer's spare room, and addToSize makes them
        // part of body only after all of them arrived. A failed read thus leaves the size of body
        // as it was.
        uint8_t* dst = body.getAppendPtr(n);
        if (dst == nullptr || !receiveN(stream, dst, n, timeoutMs, sp, log)) {
            stream.close(false, timeoutMs, sp.m_progressMonitor, log);
            log.logError("Failed to get chunked HTTP proxy response (2)");
            return false;
        }
        body.addToSize(n);
        // These two bytes close the chunk. Left on the stream, they would be read as the next size
        // line.
        uint8_t crlf[2];
        if (!receiveN(stream, crlf, 2, timeoutMs, sp, log)) {
            stream.close(false, timeoutMs, sp.m_progressMonitor, log);
            log.logError("Failed to get chunked HTTP proxy response (3)");
            return false;
        }
    }
}

// ---- SOCKS4 ----

bool socks4Connect(ProxyLink& link, const StringBuffer& targetHost, int32_t targetPort,
                   uint32_t timeoutMs, _clsTcp& settings, StringBuffer& resolvedAddress,
                   SocketParams& sp, LogBase& log) {
    LogContextExitor ctx(log, "socks4Connect");
    // Emptied first so that an early failure does not leave an old address behind. Later it holds
    // the destination's IPv4 address in text form, whether that came from the host text or from a
    // lookup, and it keeps that value even if the proxy then refuses.
    resolvedAddress.clear();
    const int32_t socksPort = settings.getSocksPort();
    StringBuffer socksHost;
    StringBuffer socksUser;
    settings.getSocksHostname(socksHost);
    settings.getSocksUsername(socksUser);
    {
        LogContextExitor group(log, "SOCKS4");
        log.logDataSb("socksHostname", socksHost);
        log.logDataLong("socksPort", socksPort);
        log.logDataSb("socksUsername", socksUser);
    }
    noteSocksConnect(sp, "Socks4Connect", socksHost, targetPort);
    // From here to link.connect everything the request needs is settled, so a missing setting or a
    // destination that SOCKS4 cannot carry fails without a connection to the proxy being opened.
    if (socksPort == 0 || socksHost.getSize() == 0) {
        log.logError("No SOCKS4 hostname and/or port");
        return false;
    }
    // The destination as the connect and the certificate check read it: an
    // address goes as that address; a name is looked up here, as it is.
    HostText dest;
    if (!readProxyDestination(targetHost, dest, log)) {
        return false;
    }
    uint8_t ip[4];
    if (dest.kind == HostTextKind::Ipv6) {
        // SOCKS4 carries four address bytes and nothing else.
        log.logError("SOCKS4 cannot carry an IPv6 destination.");
        log.logDataSb("hostname", dest.text);
        return false;
    }
    if (dest.kind == HostTextKind::Ipv4) {
        std::memcpy(ip, dest.addr, 4);
        (void)dest.appendStandard(resolvedAddress, false);
    } else {
        // The lookup waits by the connect timeout of the settings, whereas the exchange with the
        // proxy further down uses timeoutMs.
        if (!dnsLookupAsIs(dest.text, static_cast<uint32_t>(settings.connectTimeoutMs), sp, log,
                           resolvedAddress)) {
            log.logError("DNS lookup of target hostname failed. (for SOCKS4)");
            log.logDataSb("hostname", targetHost);
            return false;
        }
        // The lookup delivers text, and the request needs four bytes. This conversion also refuses
        // a result that is not an IPv4 address.
        if (!readIpv4Host(resolvedAddress.getString(), ip)) {
            log.logError("Invalid SOCKS4 destination IP address");
            log.logDataSb("ipAddr", resolvedAddress);
            return false;
        }
    }
    if (!link.connect(socksHost, socksPort, settings, sp, log)) {
        log.logError("Failed to connect to SOCKS4 server.");
        log.logDataSb("socksHostname", socksHost);
        log.logDataLong("socksPort", socksPort);
        return false;
    }
    // Taken only now, because link.connect may have put a new layer over the socket.
    ByteStream& stream = link.stream();
    DataBuffer req;
    // Version 4, command 1 (connect), the port high byte first, the four address bytes, then the
    // user name ended by a zero byte. For port 443 and the user "bob" that is 04 01 01 BB, the
    // address, 62 6F 62 00, 12 bytes in all. The zero byte goes out for an empty user name too, as
    // the proxy reads up to it.
    if (!req.appendTwoBytes(4, 1) || !req.appendUint16Be(static_cast<uint16_t>(targetPort)) ||
        !req.append(ip, 4) || !req.append(socksUser.getString(), socksUser.getSize()) ||
        !req.appendByte(0)) {
        return false;
    }
    if (!sendBytes(stream, req, timeoutMs, sp, log)) {
        log.logError("Failed to send connect request to SOCKS4 server.");
        return false;
    }
    // A SOCKS4 reply has exactly eight bytes. All are read although only the second is used, so
    // that the next byte on the stream is the target's.
    uint8_t reply[8];
    if (!receiveN(stream, reply, 8, timeoutMs, sp, log)) {
        log.logError("Failed to receive reply to SOCKS4 connect request.");
        return false;
    }
    // 90 is the code for a granted request; every other value is a refusal and goes to the log.
    if (reply[1] != 90) {
        log.logError("SOCKS4 connect request denied.");
        log.logDataLong("resultCode", reply[1]);
        return false;
    }
    return true;
}

// ---- SOCKS5 ----

namespace {

// Steps 7 to 12 of the SOCKS5 exchange on a connected socket; the caller ends
// the connection on failure.
bool socks5Negotiate(ByteStream& stream, const HostText& dest, int32_t targetPort,
                     const StringBuffer& user, const StringBuffer& password, uint32_t timeoutMs,
                     StringBuffer& boundAddress, int32_t& boundPort, SocketParams& sp,
                     LogBase& log) {
    // Both a user name and a password are needed to offer authentication. With both, the greeting
    // is 05 02 00 02: version 5, two methods, none (0) and user name with password (2). Otherwise
    // it is 05 01 00, offering only no authentication. The lengths are passed explicitly because
    // these literals contain zero bytes.
    const bool withAuth = user.getSize() != 0 && password.getSize() != 0;
    DataBuffer msg;
    if (withAuth) {
        (void)msg.append("\x05\x02\x00\x02", 4);
    } else {
        log.logInfo("No SOCKS5 username and/or password, requesting No-Authentication...");
        (void)msg.append("\x05\x01\x00", 3);
    }
    // The results of the appends above are dropped; an append that failed shows here as an empty
    // message.
    if (msg.getSize() == 0 || !sendBytes(stream, msg, timeoutMs, sp, log)) {
        log.logError("Failed to send version identifier to SOCKS5 server.");
        return false;
    }
    // One buffer serves three replies in turn: two bytes for the chosen method, two for the login
    // result and four for the head of the connect reply. In each of them the code to check is at
    // index 1.
    uint8_t reply[4];
    if (!receiveN(stream, reply, 2, timeoutMs, sp, log)) {
        log.logError("Failed to receive method-select reply from SOCKS5 server.");
        return false;
    }
    if (reply[1] == 0) {
        if (log.m_verboseLogging) {
            log.logInfo("SOCKS5 server is allowing no authentication.");
        }
    } else if (reply[1] == 2) {
        if (log.m_verboseLogging) {
            log.logInfo("SOCKS5 server selected username/password authentication.");
        }
        // A server can pick method 2 even when the greeting did not offer it, so the credentials
        // are checked again before a login message is built from them.
        if (user.getSize() == 0) {
            log.logError("SOCKS5 username is empty.");
            return false;
        }
        if (password.getSize() == 0) {
            log.logError("SOCKS5 password is empty.");
            return false;
        }
        // RFC 1929 section 2.
        DataBuffer auth;
        // The flag is set while the buffer is still empty, so it is in force before the password
        // goes in.
        auth.m_secure = true;
        // Version 1, then user name and password, each behind its length byte; 3 and 5 characters
        // make 1 + 1 + 3 + 1 + 5 = 11 bytes. The casts to one byte hold because socks5Connect
        // refuses values over 255 before it connects; a length of 256 would be stated as 0.
        if (!auth.appendByte(1) || !auth.appendByte(static_cast<uint8_t>(user.getSize())) ||
            !auth.append(user.getString(), user.getSize()) ||
            !auth.appendByte(static_cast<uint8_t>(password.getSize())) ||
            !auth.append(password.getString(), password.getSize()) ||
            !sendBytes(stream, auth, timeoutMs, sp, log)) {
            log.logError("Failed to send username/password to SOCKS5 server.");
            return false;
        }
        if (!receiveN(stream, reply, 2, timeoutMs, sp, log)) {
            log.logError("Failed to receive username/password reply from SOCKS5 server.");
            return false;
        }
        if (reply[1] != 0) {
            log.logError("SOCKS5 server rejected username/password");
            log.logDataSb("username", user);
            return false;
        }
    } else {
        log.logError("No acceptable SOCKS5 methods");
        log.logDataLong("method", reply[1]);
        return false;
    }

    // RFC 1928 section 4.
    msg.clear();
    // Version 5, command 1 (connect) and a reserved zero, followed by the address type, the
    // address and the port. The name example.com with port 443 gives 05 01 00 03 0B, the 11
    // characters and 01 BB, 18 bytes in all. The type byte has to agree with what follows, since
    // the proxy finds the port by it.
    bool built = msg.append("\x05\x01\x00", 3);
    if (dest.kind == HostTextKind::Ipv4) {
        built = built && msg.appendByte(1) && msg.append(dest.addr, 4);
    } else if (dest.kind == HostTextKind::Ipv6) {
        built = built && msg.appendByte(4) && msg.append(dest.addr, 16);
    } else {
        built = built && msg.appendByte(3) &&
                msg.appendByte(static_cast<uint8_t>(dest.text.getSize())) &&
                msg.append(dest.text.getString(), dest.text.getSize());
    }
    built = built && msg.appendUint16Be(static_cast<uint16_t>(targetPort));
    if (!built || !sendBytes(stream, msg, timeoutMs, sp, log)) {
        log.logError("Failed to send connection request to SOCKS5 server.");
        return false;
    }
    // Only the fixed head is read here. The rest has a length that depends on the address type in
    // reply[3], and reading too much could take bytes of the target.
    if (!receiveN(stream, reply, 4, timeoutMs, sp, log)) {
        log.logError("Failed to receive response from SOCKS5 server..");
        return false;
    }
    if (reply[1] != 0) {
        log.logError("SOCKS5 server rejected connection request");
        log.logDataLong("status", reply[1]);
        return false;
    }
    if (log.m_verboseLogging) {
        log.logDataLong("responseAddressType", reply[3]);
    }
    // RFC 1928 section 6: the bound address by its type.
    uint8_t addr[256];
    // Every type's address must be read in full, although the connection does not need it: the
    // port and then the target's own data stand behind it.
    if (reply[3] == 3) {
        if (!receiveN(stream, addr, 1, timeoutMs, sp, log)) {
            log.logError("Failed to receive domain name length from SOCKS5 server.");
            return false;
        }
        // The length is copied out before the next read overwrites addr[0]. Being a single byte it
        // is at most 255, which fits in the 256 bytes of addr. An empty name skips the read.
        const uint32_t len = addr[0];
        if (len > 0 && !receiveN(stream, addr, len, timeoutMs, sp, log)) {
            log.logError("Failed to receive domain name from SOCKS5 server.");
            return false;
        }
        (void)boundAddress.appendN(addr, len);
        if (log.m_verboseLogging) {
            log.logDataLong("domainNameLen", static_cast<int32_t>(len));
            log.logDataSb("domainName", boundAddress);
        }
    } else if (reply[3] == 1) {
        if (!receiveN(stream, addr, 4, timeoutMs, sp, log)) {
            log.logError("Failed to receive IPv4 address from SOCKS5 server.");
            return false;
        }
        boundAddress.clear();
        for (int i = 0; i < 4; ++i) {
            if (i > 0) {
                (void)boundAddress.appendChar('.');
            }
            (void)boundAddress.appendInt(addr[i]);
        }
        if (log.m_verboseLogging) {
            log.logDataSb("responseIpv4Addr", boundAddress);
        }
    } else if (reply[3] == 4) {
        // The 16 bytes are taken off the stream only to reach the port behind them; boundAddress
        // stays empty, as socks5Connect cleared it.
        if (!receiveN(stream, addr, 16, timeoutMs, sp, log)) {
            log.logError("Failed to receive IPv6 address from SOCKS5 server.");
            return false;
        }
    } else {
        log.logError("Invalid response from SOCKS5 server");
        return false;
    }
    // The port comes high byte first: 04 38 is 4 * 256 + 56 = 1080. After these two bytes the
    // stream stands at the target's first byte.
    if (!receiveN(stream, addr, 2, timeoutMs, sp, log)) {
        log.logError("Failed to receive port reply from SOCKS5 server.");
        return false;
    }
    boundPort = loadBe16(addr);
    if (log.m_verboseLogging) {
        log.logDataLong("responsePort", boundPort);
    }
    return true;
}

}  // namespace

bool socks5Connect(ProxyLink& link, const StringBuffer& targetHost, int32_t targetPort,
                   uint32_t timeoutMs, _clsTcp& settings, StringBuffer& boundAddress,
                   int32_t& boundPort, SocketParams& sp, LogBase& log) {
    LogContextExitor ctx(log, "socks5Connect");
    // Both results are reset before anything can fail; they get values only from the proxy's reply
    // to the connect request.
    boundPort = 0;
    boundAddress.clear();
    const int32_t socksPort = settings.getSocksPort();
    StringBuffer socksHost;
    StringBuffer user;
    StringBuffer password;
    password.setSecure(true);
    settings.getSocksHostname(socksHost);
    settings.getSocksUsername(user);
    settings.getSocksPassword(password);
    if (socksPort == 0 || socksHost.getSize() == 0) {
        log.logError("No SOCKS5 hostname and/or port");
        return false;
    }
    noteSocksConnect(sp, "Socks5Connect", socksHost, targetPort);
    {
        LogContextExitor group(log, "SOCKS5");
        log.logDataSb("socksHostname", socksHost);
        log.logDataLong("socksPort", socksPort);
        log.logDataSb("socksUsername", user);
    }

    // RFC 1928 section 5: an address goes as its bytes (type 1 or 4), in the
    // reading the connect and the certificate check make of the text; a name
    // as it is (type 3), or, without a dot, as the address it has here when
    // it has one.
    StringBuffer trimmed;
    (void)trimmed.append(targetHost.getString());
    // Trimming comes before the empty check, so a host of nothing but blanks is reported as
    // missing and not as invalid.
    trimmed.trim();
    if (trimmed.getSize() == 0) {
        log.logError("No target hostname for SOCKS5 connection.");
        return false;
    }
    HostText dest;
    if (!readProxyDestination(trimmed, dest, log)) {
        // Digits and dots that make no address (RFC 1928 has no room for
        // them as a name either).
        if (isDigitsAndDotsText(trimmed.getString())) {
            log.logError("Invalid SOCKS5 destination IP address");
            log.logDataSb("ipAddress3", trimmed);
        }
        return false;
    }
    // On success only the kind and the address bytes change, which makes socks5Negotiate send type
    // 1. If the lookup fails or yields no IPv4 address, dest is left alone and a name such as
    // "intranet" goes to the proxy as type 3, so the failure is not an error here.
    if (dest.kind == HostTextKind::Name && !dest.text.containsChar('.')) {
        StringBuffer ipText;
        uint8_t ip[4];
        if (dnsLookupAsIs(dest.text, timeoutMs, sp, log, ipText) &&
            readIpv4Host(ipText.getString(), ip)) {
            dest.kind = HostTextKind::Ipv4;
            std::memcpy(dest.addr, ip, 4);
            if (log.m_verboseLogging) {
                log.logDataSb("usingIpAddress", ipText);
            }
        }
    }
    // Each of these goes behind one length byte: a longer one would make the
    // proxy read its tail as the next fields.
    const bool withAuth = user.getSize() != 0 && password.getSize() != 0;
    // A name of 300 characters would be announced as 300 - 256 = 44, with 256 bytes left over. The
    // name counts only while it is still sent as one: after the lookup above turned it into an
    // address, its length no longer matters. The check stands before the connect, so nothing is
    // opened in vain.
    if ((dest.kind == HostTextKind::Name && dest.text.getSize() > kSocks5MaxField) ||
        (withAuth && (user.getSize() > kSocks5MaxField || password.getSize() > kSocks5MaxField))) {
        log.logError("SOCKS5 destination or credentials too long.");
        return false;
    }
    if (!link.connect(socksHost, socksPort, settings, sp, log)) {
        log.logError("Failed to connect to SOCKS5 server.");
        log.logDataSb("socksHostname", socksHost);
        log.logDataLong("socksPort", socksPort);
        return false;
    }
    ByteStream& stream = link.stream();
    // After a failure the stream may stand in the middle of a message and is of no further use, so
    // it is closed here for all the failing paths of the negotiation at once.
    if (!socks5Negotiate(stream, dest, targetPort, user, password, timeoutMs, boundAddress,
                         boundPort, sp, log)) {
        stream.close(false, timeoutMs, sp.m_progressMonitor, log);
        return false;
    }
    return true;
}

// ---- HTTP CONNECT ----

bool proxyConnectNtlm(const StringBuffer& proxyHost, int32_t proxyPort,
                      const StringBuffer& targetHost, int32_t targetPort, XString& login,
                      XString& password, XString& domain, ProxyLink& link, uint32_t timeoutMs,
                      _clsTcp& settings, SocketParams& sp, LogBase& log, bool& proxyMarker) {
    LogContextExitor ctx(log, "proxyConnectNtlm");
    proxyMarker = false;
    sp.initFlags();
    StringBuffer target;
    // This comes before link.closeNow, so a target that cannot be put into a request leaves the
    // link's present connection untouched.
    if (!connectTargetText(targetHost, target, log)) {
        log.logError("Invalid CONNECT target host.");
        return false;
    }
    ClsNtlm* ntlm = newNtlmClient(login, password, domain);
    if (ntlm == nullptr) {
        return false;
    }
    // From here on each return, early or not, drops the reference to the NTLM object through this
    // guard's destructor.
    struct Release {
        ClsNtlm* p;
        ~Release() { p->decRefCountChecked(); }
    } release{ntlm};

    // The exchange begins on a fresh connection whatever state the link was in. Both requests
    // below must then use that same connection, because NTLM authenticates the connection and not
    // the single request; a reconnect between Type 1 and Type 3 would void the challenge.
    link.closeNow();
    if (!link.connect(proxyHost, proxyPort, settings, sp, log)) {
        log.logError("Failed to connect to HTTP proxy server.");
        return false;
    }
    ByteStream& stream = link.stream();
    XString token;
    if (!ntlm->genType1(token, log)) {
        return false;
    }
    StringBuffer req;
    if (!buildNtlmConnect(target, targetPort, token, req)) {
        return false;
    }
    log.logDataSb("ConnectRequest", req);
    log.logInfo("Sending CONNECT with NTLM Type1 message to proxy...");
    if (!req.append("\r\n") || !sendText(stream, req, timeoutMs, sp, log)) {
        log.logError("Failed to send CONNECT request.");
        return false;
    }

    log.logInfo("Receiving NTLM TYPE2 message from proxy...");
    StringBuffer header;
    DataBuffer raw;
    if (!receiveReplyHeader(stream, timeoutMs, header, raw, sp, log)) {
        log.logError("Failed to read CONNECT NTLM TYPE1 response.");
        log.logDataUint32("numBytesReceived", raw.getSize());
        log.logDataSb("responseData", header);
        return false;
    }
    // The finding is only reported to the caller. httpProxyExchange acts on it when the exchange
    // succeeded and the target uses TLS: it then opens a new connection and sends a CONNECT
    // without credentials.
    if (header.containsSubstring("WinGate Engine") ||
        header.containsSubstring("ISA Server requires authorization")) {
        proxyMarker = true;
    }
    if (log.m_verboseLogging) {
        log.logDataSb("type1ResponseHeader", header);
    }
    // Each reply replaces the one before, so after a failure this holds the last header received;
    // httpProxyConnect takes its status code from there.
    sp.m_proxyResponse.setString(header.getString());
    // The body has to go before the next request: the connection is kept, and leftover bytes would
    // be read as the start of the reply to Type 3.
    if (!dropReplyBody(stream, header, timeoutMs, sp, log)) {
        return false;
    }
    // The status code is not looked at in this round. What counts is the challenge, since without
    // one no Type 3 message can be made.
    const char* at = std::strstr(header.getString(), "Proxy-Authenticate: NTLM ");
    if (at == nullptr) {
        sp.m_connectFailReason = SocketParams::kConnectFailProxyHttpError;
        log.logError("Error response from CONNECT request. (2)");
        log.logDataSb("ConnectResponse", header);
        return false;
    }
    StringBuffer challenge;
    // The pointer refers into the text of header, so the challenge is copied out, up to the line
    // end, before header is reused for the second reply.
    at += std::strlen("Proxy-Authenticate: NTLM ");
    (void)challenge.appendN(at, static_cast<uint32_t>(std::strcspn(at, "\r\n")));
    challenge.trim();
    log.logDataSb("NtlmChallenge", challenge);

    XString type2(challenge.getString());
    // The variables token, req, header and raw are all used again for the second round; token is
    // emptied here, the others by the helpers that fill them.
    token.clear();
    if (!ntlm->genType3(type2, token, log)) {
        log.logError("Failed to generate NTLM Type 3 message.");
        return false;
    }
    if (!buildNtlmConnect(target, targetPort, token, req) || !req.append("\r\n")) {
        return false;
    }
    log.logInfo("Sending CONNECT with NTLM Type3 message to proxy...");
    if (!sendText(stream, req, timeoutMs, sp, log)) {
        log.logError("Failed to send CONNECT request.");
        return false;
    }
    if (!receiveReplyHeader(stream, timeoutMs, header, raw, sp, log)) {
        log.logError("Failed to read CONNECT response.");
        return false;
    }
    if (log.m_verboseLogging) {
        log.logDataSb("type3ResponseHeader", header);
    }
    sp.m_proxyResponse.setString(header.getString());
    if (!dropReplyBody(stream, header, timeoutMs, sp, log)) {
        return false;
    }
    return connectReplySucceeded(header, sp, log);
}

namespace {

// What one call of httpProxyConnect needs, bundled for its helpers. The link, target host,
// settings, parameters and log are references, so the object must not outlive that call. The
// target host is the checked standard form. The proxy's address and the credentials are filled in
// after construction.
struct HttpProxyCall {
    HttpProxyCall(bool tlsTarget, ProxyLink& proxyLink, const StringBuffer& host, int32_t port,
                  uint32_t timeout, _clsTcp& tcp, SocketParams& params, LogBase& logRef)
        : tls(tlsTarget),
          link(proxyLink),
          targetHost(host),
          targetPort(port),
          timeoutMs(timeout),
          settings(tcp),
          sp(params),
          log(logRef) {}

    bool tls;
    ProxyLink& link;
    const StringBuffer& targetHost;
    int32_t targetPort;
    uint32_t timeoutMs;
    _clsTcp& settings;
    SocketParams& sp;
    LogBase& log;
    StringBuffer proxyHost;
    int32_t proxyPort = 80;
    XString method;
    XString login;
    XString password;
    XString domain;
};

// Any reference taken from link.stream() before this call is stale afterwards, which is why the
// exchange asks the link for its stream at each use.
bool reconnectToProxy(HttpProxyCall& c) {
    c.link.closeNow();
    if (!c.link.connect(c.proxyHost, c.proxyPort, c.settings, c.sp, c.log)) {
        c.log.logError("Failed to connect to HTTP proxy server.");
        return false;
    }
    return true;
}

bool runNtlm(HttpProxyCall& c, bool& marker) {
    return proxyConnectNtlm(c.proxyHost, c.proxyPort, c.targetHost, c.targetPort, c.login,
                            c.password, c.domain, c.link, c.timeoutMs, c.settings, c.sp, c.log,
                            marker);
}

// Steps 3 to 11 of httpProxyConnect.
bool httpProxyExchange(HttpProxyCall& c) {
    LogBase& log = c.log;
    // These two flags bound the loop below: a new round needs a reconnect, and that happens at
    // most once, so no more than two CONNECT requests are sent by the loop itself. The flag basic
    // can still turn true later, when a 407 reply offers that method.
    bool ntlmRan = false;
    bool reconnected = false;
    bool basic = c.method.equalsNoCaseUtf8("Basic");
    const bool ntlmMethod = c.method.equalsNoCaseUtf8("ntlm");
    // With method NTLM and a login the NTLM exchange goes first. Without a login a plain CONNECT
    // is tried, and NTLM runs only if the proxy answers 407.
    if (ntlmMethod && !c.login.isEmpty()) {
        bool marker = false;
        const bool ok = runNtlm(c, marker);
        log.logInfo(ok ? "NTLM proxy connect success" : "NTLM proxy connect failed");
        ntlmRan = true;
        // The result stands unless three things meet: success, a TLS target and the marker. Only
        // then is the connection given up and a plain CONNECT sent on a new one. A failed exchange
        // returns false here without another try.
        if (!(ok && c.tls && marker)) {
            return ok;
        }
        c.link.closeNow();
    }
    if (!c.link.connect(c.proxyHost, c.proxyPort, c.settings, c.sp, log)) {
        log.logError("Failed to connect to HTTP proxy server.");
        return false;
    }
    for (;;) {
        StringBuffer req;
        if (!appendConnectStart(c.targetHost, c.targetPort, req)) {
            return false;
        }
        // The credentials stay out of the log.
        log.logDataSb("connectRequest", req);
        // With method Basic the credentials go out in the first round already. With no method set
        // they wait until a 407 reply offers Basic. After an NTLM run they are left out, whatever
        // the method.
        if (!ntlmRan && basic && !c.login.isEmpty()) {
            StringBuffer password;
            password.setSecure(true);
            if (!password.append(c.password.getUtf8()) || !req.append("Proxy-Authorization: ")) {
                return false;
            }
            appendBasicCredentials(*c.login.getUtf8Sb(), password, req);
            // The copy of the password is wiped as soon as it is encoded; the encoded form in req
            // is wiped after the send.
            password.secureClear();
            if (!req.append("\r\n")) {
                return false;
            }
        }
        if (!req.append("Host: ") || !req.append(c.targetHost.getString()) ||
            !req.append("\r\n\r\n")) {
            return false;
        }
        const bool sent = sendText(c.link.stream(), req, c.timeoutMs, c.sp, log);
        // The wipe stands before the test of sent, so that the request with its credentials is
        // cleared on both paths.
        req.secureClear();
        if (!sent) {
            log.logError("Failed to send CONNECT request.");
            return false;
        }
        StringBuffer header;
        DataBuffer raw;
        if (!receiveReplyHeader(c.link.stream(), c.timeoutMs, header, raw, c.sp, log)) {
            log.logError("Failed to read CONNECT response.");
            return false;
        }
        c.sp.m_proxyResponse.setString(header.getString());
        {
            StringBuffer trimmed;
            (void)trimmed.append(header.getString());
            trimmed.trim();
            log.logDataSb("connectResponseHeader", trimmed);
        }
        // The body is dropped before the code is judged, so even a success reply that carries one
        // leaves the stream at the target's first byte.
        if (!dropReplyBody(c.link.stream(), header, c.timeoutMs, c.sp, log)) {
            return false;
        }
        StringBuffer firstLine;
        firstLineOf(header, firstLine);
        log.logDataSb("firstLine", firstLine);
        const int code = statusCodeOf(firstLine.getString());
        if (code >= 200 && code <= 299) {
            return true;
        }
        if (code != 407) {
            log.logError("Non-success CONNECT response.");
            log.logDataSb("firstResponseLine", firstLine);
            return false;
        }
        c.sp.m_connectFailReason = SocketParams::kConnectFailProxyHttpError;
        log.logInfo("Proxy authentication is required.");
        log.logDataSb("proxyResponseHeader", header);
        StringBuffer collapsed;
        (void)collapsed.append(header.getString());
        // Runs of blanks are collapsed so that a field written with extra blanks after the colon
        // is still found by the searches below, which expect a single one.
        collapsed.collapseWhitespace();
        const bool basicOffered = collapsed.containsSubstringNoCase("Proxy-Authenticate: Basic");
        if (basicOffered) {
            log.logInfo("The server supports the Basic proxy authentication method.");
        }
        if (collapsed.containsSubstringNoCase("Proxy-Authenticate: NTLM")) {
            log.logInfo("The server supports the NTLM proxy authentication method.");
        }
        const bool isa = collapsed.containsSubstring("ISA Server requires authorization");
        if (ntlmRan) {
            // One new attempt per CONNECT: the NTLM exchange already had it.
            return false;
        }
        // NTLM is chosen when it is the set method, or when the reply does not offer Basic, even
        // if it does not name NTLM either. A reply offering both, with no method set, goes on to
        // Basic.
        if (ntlmMethod || !basicOffered) {
            log.logInfo("Re-trying with NTLM proxy authentication...");
            bool marker = false;
            const bool ok = runNtlm(c, marker);
            ntlmRan = true;
            // Here the marker can also come from the 407 reply seen in this loop. If the one
            // reconnect is already spent, the result of the NTLM run is returned as it is.
            if (ok && c.tls && (marker || isa) && !reconnected) {
                if (!reconnectToProxy(c)) {
                    return false;
                }
                reconnected = true;
                continue;
            }
            return ok;
        }
        basic = true;
        // Reaching this point after a reconnect means the round with Basic was answered with 407
        // as well, so the login is not tried again.
        if (reconnected) {
            return false;
        }
        log.logInfo("Re-sending with Basic Authorization header...");
        if (!reconnectToProxy(c)) {
            return false;
        }
        reconnected = true;
    }
}

}  // namespace

bool httpProxyConnect(bool tls, ProxyLink& link, const StringBuffer& targetHost,
                      int32_t targetPort, uint32_t timeoutMs, _clsTcp& settings, SocketParams& sp,
                      LogBase& log) {
    LogContextExitor ctx(log, "httpProxyConnect");
    sp.initFlags();
    // Read before anything is logged or sent; the check below reports it.
    StringBuffer target;
    // The target is read silently now and its result kept. If it is bad, the same call is repeated
    // further down with the real log, after the settings were logged and a missing proxy was
    // reported.
    LogNull quiet;
    const bool targetRead = connectTargetText(targetHost, target, quiet);
    // The call object keeps a reference to target, so target is declared before it and lives
    // longer.
    HttpProxyCall c(tls, link, target, targetPort, timeoutMs, settings, sp, log);
    // Set before getProxyPassword fills the string, so it is in force when the password arrives.
    c.password.setSecure(true);
    settings.getEffectiveHttpProxy(tls, c.proxyHost, c.proxyPort, log);
    settings.getProxyAuthMethod(c.method);
    c.method.trim();
    settings.getProxyLogin(c.login);
    settings.getProxyPassword(c.password);
    settings.getProxyLoginDomain(c.domain);
    log.logDataBool("ssl", tls);
    log.logDataSb("proxyHostname", c.proxyHost);
    log.logDataLong("proxyPort", c.proxyPort);
    if (c.method.isEmpty()) {
        log.logInfo("No proxy authentication method specified.");
    } else {
        log.logDataX("proxyAuthMethod", c.method);
    }
    if (!c.login.isEmpty()) {
        log.logDataX("proxyUsername", c.login);
    }
    if (c.proxyPort == 0 || c.proxyHost.getSize() == 0) {
        log.logError("No HTTP proxy hostname and/or port");
        return false;
    }
    if (!targetRead) {
        log.logError("Invalid CONNECT target host.");
        (void)connectTargetText(targetHost, target, log);
        return false;
    }
    const bool ok = httpProxyExchange(c);
    // After a failure the last stored reply sets the reason, whichever path received it. The whole
    // header can be passed because statusCodeOf reads no further than the character after the
    // code.
    if (!ok && sp.m_proxyResponse.getSize() != 0 &&
        statusCodeOf(sp.m_proxyResponse.getString()) == 407) {
        sp.m_connectFailReason = SocketParams::kConnectFailProxyHttpError;
    }
    log.logInfo(ok ? "HTTP proxy connect success" : "HTTP proxy connect failed");
    return ok;
}

// ---- The same steps on a socket the caller keeps ----

namespace {

// Runs step over a link on socket; false when memory runs out.
template <class Step>
bool onSocket(ZavoraSocket& socket, Step step) {
    // The link exists only while the step runs; the socket belongs to the caller and stays
    // connected or closed as the step left it. Without a stream the step does not run at all.
    TcpStream* tcp = TcpStream::over(socket);
    if (tcp == nullptr) {
        return false;
    }
    ProxyLink link(tcp);
    return step(link);
}

}  // namespace

// The lambda passes a ProxyLink, which selects the overload that does the work, so this is not a
// recursion. The same holds for the two wrappers that follow.
bool socks4Connect(ZavoraSocket& socket, const StringBuffer& targetHost, int32_t targetPort,
                   uint32_t timeoutMs, _clsTcp& settings, StringBuffer& resolvedAddress,
                   SocketParams& sp, LogBase& log) {
    return onSocket(socket, [&](ProxyLink& link) {
        return socks4Connect(link, targetHost, targetPort, timeoutMs, settings, resolvedAddress,
                             sp, log);
    });
}

bool socks5Connect(ZavoraSocket& socket, const StringBuffer& targetHost, int32_t targetPort,
                   uint32_t timeoutMs, _clsTcp& settings, StringBuffer& boundAddress,
                   int32_t& boundPort, SocketParams& sp, LogBase& log) {
    return onSocket(socket, [&](ProxyLink& link) {
        return socks5Connect(link, targetHost, targetPort, timeoutMs, settings, boundAddress,
                             boundPort, sp, log);
    });
}

bool httpProxyConnect(bool tls, ZavoraSocket& socket, const StringBuffer& targetHost,
                      int32_t targetPort, uint32_t timeoutMs, _clsTcp& settings, SocketParams& sp,
                      LogBase& log) {
    return onSocket(socket, [&](ProxyLink& link) {
        return httpProxyConnect(tls, link, targetHost, targetPort, timeoutMs, settings, sp, log);
    });
}

// No link is needed, as nothing is connected here; the reply is read from the plain TCP stream.
// RefPin releases the stream object on return, and a null one gives false before it is
// dereferenced.
bool readProxyChunkedResponse(ZavoraSocket& socket, uint32_t timeoutMs, SocketParams& sp,
                              LogBase& log, DataBuffer& body) {
    RefPin<TcpStream> stream(TcpStream::over(socket));
    return stream && readProxyChunkedResponse(*stream, timeoutMs, sp, log, body);
}

}  // namespace zavora
