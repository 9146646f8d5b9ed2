// The response readers of an HTTP connection: the header, and the body by
// Content-Length, chunks or the server's close.
#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/io/OutputDataBuffer.h"
#include "core/io/ProgressEvent.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/io/zvOutput.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"
#include "http/conn/HttpConnection.h"
#include "http/request/HttpControl.h"
#include "http/conn/HttpEngineUtil.h"
#include "http/conn/HttpResult.h"

namespace zavora {

namespace {

// At most this much of a failed header is logged.
constexpr uint32_t kReceivedDumpMax = 2000;
// A memory output reserves the announced length up front only up to this
// size; a longer body grows the buffer as it arrives, so a hostile length
// never reserves gigabytes.
constexpr uint32_t kMaxUpfrontReserve = 128u * 1048576u;
// Larger than this, a length no longer fits the 32-bit sizes that the buffer calls here work with,
// so the check against it has to come before the casts to uint32_t.
constexpr uint64_t kMaxMemoryBody = 0xFFFFFFFFull;

// The size test comes first because the subtraction after it would otherwise point in front of the
// buffer when fewer than n bytes are held.
bool endsWith(const DataBuffer& db, const char* s) {
    const uint32_t n = static_cast<uint32_t>(std::strlen(s));
    return db.getSize() >= n && std::memcmp(db.getData() + db.getSize() - n, s, n) == 0;
}

// The length of the header at the front of the bytes, terminator included:
// up to the first CR LF CR LF, else the first LF LF (as the connection's
// receive-until-match finds them); 0 when neither occurs.
uint32_t headerLength(const uint8_t* data, uint32_t n) {
    const uint8_t* crlf = DataBuffer::findBytesInRange(data, n, "\r\n\r\n", 4);
    // The offset is where the terminator starts, so its own length is added: for "HTTP/1.1 200 OK"
    // followed by CR LF CR LF the match is at 15 and the result is 19.
    if (crlf != nullptr) {
        return static_cast<uint32_t>(crlf - data) + 4;
    }
    const uint8_t* lf = DataBuffer::findBytesInRange(data, n, "\n\n", 2);
    return lf != nullptr ? static_cast<uint32_t>(lf - data) + 2 : 0;
}

// Moves up to n bytes from the front of pre (may be null) to out.
bool takeFromPre(DataBuffer* pre, uint64_t& n, _zvOutput& out, bool discard, SocketParams& sp,
                 LogBase& log) {
    // On success n drops by what was taken, which leaves the caller with the count still to come
    // from the socket. With n = 10 and 4 bytes in pre, n becomes 6; with 25 bytes in pre, n
    // becomes 0 and 15 bytes stay for whoever reads next. A discarded body is consumed and counted
    // in the same way, it is just not written.
    if (pre == nullptr || pre->getSize() == 0 || n == 0) {
        return true;
    }
    const uint32_t take = n < pre->getSize() ? static_cast<uint32_t>(n) : pre->getSize();
    if (!discard && !out.writeBytes(pre->getData(), take, sp, log)) {
        return false;
    }
    // Removed after the write has succeeded, so a failed write leaves both pre and n as they were.
    pre->removeHead(take);
    n -= take;
    return true;
}

}  // namespace

bool HttpConnection::checkValid(LogBase& log) const {
    if (isValidConnection()) {
        return true;
    }
    log.logError("Invalid HTTP connection object found.");
    return false;
}

// ---------------------------------------------------------------------------
// The header

void HttpConnection::headerReadFailure(const DataBuffer& received, ProgressMonitor* pm,
                                       LogBase& log) {
    // The flag lets code outside this reader tell a failed header read from other failures; the
    // silent time-out in readResponseHeader returns false without it.
    headerReadFailed = true;
    log.logError("Failed to read response header.");
    // The connection is closed before the dump is logged. That costs nothing, as the callers pass
    // a buffer of their own with the received bytes in it.
    quickCloseHttpConnection(pm, log, false);
    const uint32_t n =
        received.getSize() < kReceivedDumpMax ? received.getSize() : kReceivedDumpMax;
    if (n != 0) {
        log.logDataQp("receivedBytesQP", received.getData(), n);
        // The search covers the logged part of the bytes, at most kReceivedDumpMax; 27 is the
        // length of the text looked for.
        if (DataBuffer::findBytesInRange(received.getData(), n, "Unexpected HTTP/1.x request",
                                         27) != nullptr) {
            log.logInfo(
                "This server or URL expects an HTTP/2 request.  Zavora does not yet support "
                "HTTP/2.");
        }
    }
}

// Appends one header, terminator included, to `header`. Bytes come from pre first and then from
// the socket, and whatever follows the header in pre stays there for the body reader. A false
// result normally means the connection was closed, but not after the tolerated silence or a failed
// append.
bool HttpConnection::readResponseHeader(HttpControl& settings, DataBuffer* pre, DataBuffer& header,
                                        SocketParams& sp, LogBase& log) {
    LogContextExitor ctx(log, "readResponseHeader");
    if (!checkValid(log)) {
        return false;
    }
    ProgressMonitor* pm = sp.m_progressMonitor;
    const uint32_t timeoutMs = timeoutOf(settings);
    // The caller's buffer may already hold bytes. Size limits, failure dumps and the logged text
    // count from this offset, so earlier content is neither measured nor shown.
    const uint32_t start = header.getSize();
    // Returns false itself so that a caller can write `return tooLarge();` and have the flag, the
    // log entries and the close happen together.
    auto tooLarge = [&]() {
        headerReadFailed = true;
        log.logError("Response header is too large.");
        log.logDataUint32("maxHeaderSize", kMaxResponseHeader);
        quickCloseHttpConnection(pm, log, false);
        return false;
    };

    // The name in the log tells the path taken: "responseHdr" came wholly from the socket,
    // "responseHeader" wholly from pre, and "response_header" began in pre.
    const char* logName = "responseHdr";
    bool complete = false;
    if (pre != nullptr && pre->getSize() != 0) {
        const uint32_t len = headerLength(pre->getData(), pre->getSize());
        if (len != 0) {
            // The whole header came before the reader ran.
            if (len > kMaxResponseHeader) {
                return tooLarge();
            }
            if (!header.append(pre->getData(), len)) {
                return false;
            }
            pre->removeHead(len);
            logName = "responseHeader";
            complete = true;
        } else {
            // The start of the header came before; a terminator that
            // straddles the boundary is completed byte by byte.
            if (pre->getSize() > kMaxResponseHeader) {
                return tooLarge();
            }
            if (!header.append(pre->getData(), pre->getSize())) {
                return false;
            }
            pre->clear();
            logName = "response_header";
            // receiveUntilMatch searches what it receives itself, so it would miss a terminator
            // whose first bytes are already in `header`. If pre ended in CR LF CR, one more byte,
            // LF, completes the match here. If pre ended in CR LF and the next byte is a letter,
            // the loop stops and the bulk read below takes over.
            while (header.getSize() > start) {
                const uint8_t last = header.getData()[header.getSize() - 1];
                if (last != '\r' && last != '\n') {
                    break;
                }
                if (last == '\n' && (endsWith(header, "\r\n\r\n") || endsWith(header, "\n\n"))) {
                    complete = true;
                    break;
                }
                DataBuffer one;
                if (!socket.readNToBuffer(1, one, timeoutMs, sp, log) ||
                    !header.append(one.getData(), one.getSize())) {
                    // Copies this header's part alone, so that the dump does not include what the
                    // caller had in the buffer before.
                    DataBuffer received;
                    (void)received.append(header.getData() + start, header.getSize() - start);
                    headerReadFailure(received, pm, log);
                    return false;
                }
                // Checked after each added byte, because a run of line-end characters that never
                // forms a terminator would otherwise keep the loop going past the limit.
                if (header.getSize() - start > kMaxResponseHeader) {
                    return tooLarge();
                }
            }
        }
    }

    if (!complete) {
        headerReadFailed = false;
        PercentPause pause(pm);
        const uint32_t have = header.getSize() - start;
        // Cannot wrap: the branches above have already refused more than kMaxResponseHeader bytes.
        // A header that fills the limit exactly and still lacks its terminator gives 0 and is
        // refused.
        const uint32_t room = kMaxResponseHeader - have;
        if (room == 0) {
            return tooLarge();
        }
        DataBuffer got;
        const bool ok = socket.receiveUntilMatch("\r\n\r\n", "\n\n", got, timeoutMs, sp, log, room);
        // Tested before `ok`, so that exceeding the limit is reported as a size problem whichever
        // result the receive gave.
        if (got.getSize() > room) {
            return tooLarge();
        }
        if (!ok) {
            DataBuffer received;
            (void)received.append(header.getData() + start, have);
            (void)received.appendDb(got);
            // All three conditions are needed. A single received byte means a response has begun,
            // and an error other than the time-out means the connection is not usable; both go on
            // to the close below. On this path headerReadFailed stays false, as set before the
            // wait.
            if (m_keepOpenOnSilence && received.getSize() == 0 && sp.hasOnlyTimeout()) {
                // A server that stayed silent (the 100-continue wait): the
                // connection is still good for the body.
                return false;
            }
            headerReadFailure(received, pm, log);
            return false;
        }
        if (!header.appendDb(got)) {
            return false;
        }
    }

    // The text copy is made just when the verbose log or a monitor will use it.
    if (log.m_verboseLogging || pm != nullptr) {
        StringBuffer text;
        (void)text.appendN(header.getData() + start, header.getSize() - start);
        if (log.m_verboseLogging) {
            log.logDataSb(logName, text);
        }
        progressInfo(sp, "ResponseHeader", text.getString());
    }
    return true;
}

// The status code of a header's start line "HTTP/x.y NNN ..."; 0 when the
// line has no three-digit code there.
static int32_t startLineStatus(const DataBuffer& header) {
    const uint8_t* d = header.getData();
    const uint32_t n = header.getSize();
    uint32_t i = 0;
    while (i < n && d[i] != ' ' && d[i] != '\r' && d[i] != '\n') {
        ++i;
    }
    while (i < n && d[i] == ' ') {
        ++i;
    }
    // Guards the three reads below; a line such as "HTTP/1.1 20" that ends the buffer gives 0.
    if (i + 3 > n) {
        return 0;
    }
    int32_t code = 0;
    for (uint32_t k = 0; k < 3; ++k) {
        if (d[i + k] < '0' || d[i + k] > '9') {
            return 0;
        }
        code = code * 10 + (d[i + k] - '0');
    }
    // The byte after the code must end it, so "HTTP/1.1 2000" gives 0 and not 200.
    return (i + 3 == n || d[i + 3] == ' ' || d[i + 3] == '\r' || d[i + 3] == '\n') ? code : 0;
}

// Repeats readResponseHeader until a header that is not interim arrives, and leaves that one alone
// in `header`. If pre holds a 100 and a 200 response back to back, the first turn takes the 100
// and the second finds the 200 at the front of pre.
bool HttpConnection::readFinalResponseHeader(HttpControl& settings, DataBuffer* pre,
                                             DataBuffer& header, SocketParams& sp, LogBase& log) {
    uint32_t interimBytes = 0;
    for (int interim = 0;; ++interim) {
        header.clear();
        if (!readResponseHeader(settings, pre, header, sp, log)) {
            return false;
        }
        const int32_t status = startLineStatus(header);
        // A 101 counts as final because no further HTTP response follows it on the connection. A
        // status of 0, an unreadable start line, is also handed back, and judging it is left to
        // the parsing of the header.
        if (status < 100 || status > 199 || status == 101) {
            return true;
        }
        // An interim response: the final one follows on the connection.
        if (log.m_verboseLogging) {
            log.logDataLong("interimStatus", status);
        }
        interimBytes += header.getSize();
        // `interim` starts at 0, so exactly kMaxInterimResponses of them are accepted and the next
        // one fails. The byte sum is bounded too, since each header on its own is allowed up to
        // kMaxResponseHeader.
        if (interim + 1 > kMaxInterimResponses || interimBytes > kMaxResponseHeader) {
            headerReadFailed = true;
            log.logError("Too many interim (1xx) responses.");
            log.logDataLong("maxInterimResponses", kMaxInterimResponses);
            quickCloseHttpConnection(sp.m_progressMonitor, log, false);
            return false;
        }
    }
}

// ---------------------------------------------------------------------------
// The body

int64_t HttpConnection::responseBodyLimit(const HttpControl& settings, bool inMemory) {
    // A positive setting applies to memory and file outputs alike. Without one, memory gets the
    // default bound and other outputs get 0, which the readers take as no limit.
    if (settings.maxResponseSize > 0) {
        return settings.maxResponseSize;
    }
    return inMemory ? kDefaultMemoryBodyMax : 0;
}

void HttpConnection::logBodyLimit(const HttpControl& settings, int64_t limit, LogBase& log) {
    // Tests the same condition as responseBodyLimit, so the message names the limit that was
    // really applied; the two must change together.
    if (settings.maxResponseSize > 0) {
        log.logError("Response body larger than MaxResponseSize property set by application.");
        log.logDataInt64("MaxResponseSize", limit);
        return;
    }
    log.logError(
        "Response body larger than the 256 MiB kept in memory by default; set MaxResponseSize to "
        "allow more, or download to a file.");
    log.logDataInt64("maxInMemorySize", limit);
}

// Decides from status and header fields how the body ends, then reads it: no body for certain
// statuses, until close when there is neither length nor chunking, by chunks, or by length. Where
// no body is due it returns true and leaves `out` and pre untouched.
bool HttpConnection::readResponseBody(HttpControl& settings, HttpResult& result, DataBuffer* pre,
                                      _zvOutput& out, bool discard, SocketParams& sp,
                                      LogBase& log) {
    LogContextExitor ctx(log, "readResponseBody");
    if (!checkValid(log)) {
        return false;
    }
    ProgressMonitor* pm = sp.m_progressMonitor;
    const uint32_t timeoutMs = timeoutOf(settings);
    // A discarded body is not kept, so it has no limit. Output kind 1 is the memory output, which
    // the cast to OutputDataBuffer further down also relies on.
    const int64_t maxSize = discard ? 0 : responseBodyLimit(settings, out.m_outputKind == 1);
    HttpResponseHeader& rh = result.m_responseHeader;
    const int32_t status = rh.getStatusCode();
    const bool chunked = rh.hasFieldWithValue("Transfer-Encoding", "chunked");
    const bool hasLength = rh.hasContentLength();
    // Stays 0 without a Content-Length, which is why `length != 0` serves below as the test for an
    // announced size.
    const int64_t length = hasLength ? rh.getContentLength() : 0;

    if (hasLength) {
        if (log.m_verboseLogging) {
            log.logDataInt64("contentLength", length);
        }
        if (pm != nullptr) {
            pm->progressNoteInt64("ResponseContentLength", length);
        }
    }
    // RFC 9112 section 6.3: these responses end with their header, whatever
    // Content-Length or Transfer-Encoding say.
    const bool noBodyStatus = (status >= 100 && status < 200) || status == 204 || status == 304;
    if (noBodyStatus) {
        if (log.m_verboseLogging) {
            log.logInfo("No response body to receive...");
        }
        return true;
    }

    if (!hasLength && !chunked) {
        if (log.m_verboseLogging) {
            log.logInfo("Response has no content-length.");
        }
        bool expected = true;
        // From 300 up, a response without framing is taken to have a body just when it says
        // "Connection: close". On a connection the server keeps open, a read until close would
        // wait for an end that does not come. A 302 with neither field thus returns at once.
        if (status >= 300) {
            StringBuffer connection;
            (void)rh.getFieldValue("connection", connection);
            connection.trim();
            expected = connection.equalsIgnoreCase("close");
        }
        if (!expected) {
            if (log.m_verboseLogging) {
                log.logInfo("No response body to receive...");
            }
            return true;
        }
        log.logInfo("Non-chunked response with no Content-Length.");
        // No byte past MaxResponseSize reaches the output: the body is read
        // up to the bound, and one more byte, read aside, tells a body that
        // is too long.
        uint64_t left = kMaxUntilCloseBody;
        if (maxSize != 0 && static_cast<uint64_t>(maxSize) < left) {
            left = static_cast<uint64_t>(maxSize);
        }
        // Lowers `left` to what the bound still allows. With a limit of 1000 and 300 bytes in pre,
        // 700 remain for the socket. With 1200 in pre, 1000 are written and the 200 left over set
        // `over`, so the socket is not read.
        if (!takeFromPre(pre, left, out, discard, sp, log)) {
            return false;
        }
        bool over = pre != nullptr && pre->getSize() != 0;
        LogContextExitor ctx2(log, "readingUntilServerClosesConnection");
        log.logInfo("Any errors reported within this context are not actual errors...");
        // Taken after the bytes from pre were written, so the difference below counts the socket's
        // share and can be compared with `left`.
        const uint64_t before = out.m_totalWritten;
        bool ok =
            over || left == 0 || socket.readNToOutput(left, out, discard, true, timeoutMs, sp, log);
        // A read that stopped short of `left` met the server's close, so there is nothing to probe
        // for. When the bound was reached exactly, one byte more decides between a body that just
        // fits and one that is too long.
        if (ok && !over && maxSize != 0 && out.m_totalWritten - before == left &&
            socket.getSocket2() != nullptr) {
            DataBuffer extra;
            OutputDataBuffer aside(&extra);
            ok = socket.readNToOutput(1, aside, false, true, timeoutMs, sp, log);
            over = extra.getSize() != 0;
        }
        if (over) {
            logBodyLimit(settings, maxSize, log);
            quickCloseHttpConnection(pm, log, false);
            return false;
        }
        return ok;
    }

    if (!chunked && length == 0) {
        if (log.m_verboseLogging) {
            log.logInfo("No response body to receive...");
        }
        return true;
    }

    // Must precede the casts and the reservation below, which take the length as 32 bits.
    if (length != 0 && out.m_outputKind == 1 && static_cast<uint64_t>(length) > kMaxMemoryBody) {
        log.logError("Response is too large for memory.");
        log.logDataInt64("responseSize", length);
        quickCloseHttpConnection(pm, log, false);
        return false;
    }
    // Refused on the announced length, before a byte of the body is read or written.
    if (maxSize != 0 && maxSize < length) {
        logBodyLimit(settings, maxSize, log);
        quickCloseHttpConnection(pm, log, false);
        return false;
    }
    if (pm != nullptr && length != 0 && settings.percentDoneOnReceive) {
        pm->progressReset(length + pm->m_presetConsumed64, log);
    }
    if (length != 0 && out.m_outputKind == 1) {
        auto& mem = static_cast<OutputDataBuffer&>(out);
        // A length of 10 KiB reserves 10 KiB, one of 200 MiB reserves 128 MiB and the buffer grows
        // for the rest.
        const uint32_t reserve = static_cast<uint64_t>(length) < kMaxUpfrontReserve
                                     ? static_cast<uint32_t>(length)
                                     : kMaxUpfrontReserve;
        DataBuffer* target = mem.getDataBuffer();
        if (target != nullptr && !target->ensureCapacity(target->getSize() + reserve)) {
            log.logError("Failed to allocate memory for HTTP response data.");
            return false;
        }
    }
    progressInfo(sp, "HttpInfo", "Begin reading response body...");

    // Chunking is tested before the length, so when a response carries both fields the chunks
    // decide where the body ends.
    if (chunked) {
        PercentPause pause(pm);
        return readChunkedResponse(timeoutMs, maxSize, pre, out, discard, sp, log);
    }

    uint64_t remaining = static_cast<uint64_t>(length);
    const uint32_t already = pre != nullptr ? pre->getSize() : 0;
    if (already != 0) {
        log.logDataUint32("numBytesAlreadyReceived", already);
        // For a length of 5000 with 1200 bytes in pre, 3800 remain to be received. Bytes beyond
        // the length stay in pre, as they are not part of this body.
        if (!takeFromPre(pre, remaining, out, discard, sp, log)) {
            log.logError("Failed to write already-received bytes to output.");
            return false;
        }
        log.logDataInt64("numRemainingToReceive", static_cast<int64_t>(remaining));
    }
    if (remaining == 0) {
        return true;
    }
    if (log.m_verboseLogging) {
        log.logDataInt64("numBytesToReceive", static_cast<int64_t>(remaining));
    }
    // stopAtClose is false here: a close before the announced length is a truncated body and must
    // fail, unlike in the read until close above.
    if (!socket.readNToOutput(remaining, out, discard, false, timeoutMs, sp, log)) {
        log.logError("Failed to read response body to output.");
        return false;
    }
    return true;
}

void HttpConnection::failUnreadableHead(const DataBuffer& head, ProgressMonitor* pm, LogBase& log) {
    log.logError("Failed to set response header.");
    StringBuffer text;
    (void)text.appendN(head.getData(), head.getSize());
    log.logDataSb("responseHeader", text);
    // Where this response ends is unknown, so nothing after it can be read
    // as the next one.
    quickCloseHttpConnection(pm, log, false);
}

// True means that the connection was closed because of stray bytes. On a connection already gone,
// leftovers are just dropped and the result is false. Both places where such bytes can wait are
// checked: those received during sending and those the socket still holds.
bool HttpConnection::dropUnaskedBytes(ProgressMonitor* pm, LogBase& log) {
    if (isNotConnected()) {
        receivedWhileSending.clear();
        return false;
    }
    if (receivedWhileSending.getSize() == 0 && !socket.holdsUnreadBytes()) {
        return false;
    }
    // RFC 9112 section 6.3: a response ends where its framing says, and a
    // client must not take extra data after it as a separate response; read
    // as the answer to the next request, it would shift every answer after
    // it by one.
    log.logInfo(
        "The server sent bytes that no request asked for: the connection is closed, the next "
        "request opens a new one.");
    receivedWhileSending.clear();
    quickCloseHttpConnection(pm, log, false);
    return true;
}

// ---------------------------------------------------------------------------
// Chunks

namespace {

// The bytes ahead of a chunked body: first those received before the reader
// ran, then the connection.
class ChunkSource {
public:
    // Keeps references and the caller's pointer, no copies, so it must not outlive the call that
    // made it. Bytes it consumes are removed from the caller's pre.
    ChunkSource(DataBuffer* pre, LoggedSocket2& socket, uint32_t timeoutMs, SocketParams& sp,
                LogBase& log)
        : m_pre(pre), m_socket(socket), m_timeoutMs(timeoutMs), m_sp(sp), m_log(log) {}

    // Exactly n bytes to out (none written when discarding). With
    // stopAtClose, a connection that ends early ends the read with success
    // after what arrived.
    bool readN(uint64_t n, _zvOutput& out, bool discard, bool stopAtClose) {
        if (!takeFromPre(m_pre, n, out, discard, m_sp, m_log)) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        // With stopAtClose, success does not mean that n bytes arrived, so a caller that passes
        // true has to check the size it got.
        if (m_socket.getSocket2() == nullptr) {
            return stopAtClose;
        }
        return m_socket.readNToOutput(n, out, discard, stopAtClose, m_timeoutMs, m_sp, m_log);
    }

    // One line up to and including CR LF, of at most maxLen bytes with it.
    bool readLine(DataBuffer& line, uint32_t maxLen) {
        line.clear();
        if (m_pre != nullptr && m_pre->getSize() != 0) {
            const uint8_t* crlf =
                DataBuffer::findBytesInRange(m_pre->getData(), m_pre->getSize(), "\r\n", 2);
            if (crlf != nullptr) {
                const uint32_t len = static_cast<uint32_t>(crlf - m_pre->getData()) + 2;
                if (len > maxLen || !line.append(m_pre->getData(), len)) {
                    return false;
                }
                m_pre->removeHead(len);
                return true;
            }
            // No CR LF in pre makes all of it the start of the line. A full maxLen bytes without
            // the line end can no longer become a valid line.
            if (m_pre->getSize() >= maxLen || !line.appendDb(*m_pre)) {
                return false;
            }
            m_pre->clear();
            // A CR LF split between the two sources.
            while (line.getData()[line.getSize() - 1] == '\r') {
                OutputDataBuffer sink(&line);
                if (line.getSize() >= maxLen || !readN(1, sink, false, false)) {
                    return false;
                }
                if (endsWith(line, "\r\n")) {
                    return true;
                }
            }
        }
        if (m_socket.getSocket2() == nullptr || line.getSize() >= maxLen) {
            return false;
        }
        // At least 1, by the test above. The bytes already in the line count towards maxLen.
        const uint32_t room = maxLen - line.getSize();
        DataBuffer got;
        if (!m_socket.receiveUntilMatch("\r\n", nullptr, got, m_timeoutMs, m_sp, m_log, room) ||
            got.getSize() > room) {
            return false;
        }
        return line.appendDb(got);
    }

private:
    DataBuffer* m_pre;
    LoggedSocket2& m_socket;
    uint32_t m_timeoutMs;
    SocketParams& m_sp;
    LogBase& m_log;
};

// The chunk size of a chunk-size line (RFC 9112 section 7.1): 1 to
// maxDigits hexadecimal digits, then optional whitespace and extensions
// (";name=value"), then the line end. False for anything else, so a line
// without digits is never read as the last chunk.
bool parseChunkSize(const DataBuffer& line, uint32_t maxDigits, uint64_t& size) {
    size = 0;
    uint32_t digits = 0;
    uint32_t i = 0;
    const uint32_t n = line.getSize();
    const uint8_t* d = line.getData();
    for (; i < n && asciiIsHexDigit(d[i]); ++i) {
        // The digit limit keeps the shift from pushing high bits out, as long as maxDigits is at
        // most 16. Leading zeros count as digits.
        if (++digits > maxDigits) {
            return false;
        }
        // "1a;name=value" gives 1, then 1 * 16 + 10 = 26, and the ';' ends the number.
        size = (size << 4) | static_cast<uint64_t>(asciiHexValue(d[i]));
    }
    if (digits == 0) {
        return false;
    }
    while (i < n && (d[i] == ' ' || d[i] == '\t')) {
        ++i;
    }
    // After the blanks an extension or the line end must follow, so "1a xyz" is refused and not
    // read as 26.
    return i == n || d[i] == ';' || d[i] == '\r' || d[i] == '\n';
}

}  // namespace

// Alternates between size line, data and CR LF until a chunk of size 0. For "4", "Wiki", "0" and
// an empty line, each ended by CR LF, it writes the 4 bytes of "Wiki" and returns true with the
// connection left open.
bool HttpConnection::readChunkedResponse(uint32_t timeoutMs, int64_t maxSize, DataBuffer* pre,
                                         _zvOutput& out, bool discard, SocketParams& sp,
                                         LogBase& log) {
    LogContextExitor ctx(log, "readChunkedResponse");
    ProgressMonitor* pm = sp.m_progressMonitor;
    progressInfo(sp, "HttpInfo", "Reading chunked response.");
    if (pm != nullptr) {
        if (ProgressEvent* ev = pm->getEventCallback()) {
            ev->HttpChunkedStart();
        }
    }
    ChunkSource src(pre, socket, timeoutMs, sp, log);
    // After a framing error the position in the stream is unknown, so the connection is closed
    // along with the report.
    auto fail = [&](const char* msg) {
        log.logError(msg);
        quickCloseHttpConnection(pm, log, false);
        return false;
    };

    uint64_t received = 0;
    DataBuffer line;
    DataBuffer crlf;
    for (;;) {
        uint64_t size = 0;
        // The limit counts the text of the line, and readLine counts the CR LF too, hence the 2.
        if (!src.readLine(line, kMaxChunkSizeLine + 2) ||
            !parseChunkSize(line, kMaxChunkSizeDigits, size)) {
            return fail("Failed to get next chunk size.");
        }
        if (pm != nullptr) {
            pm->progressNoteInt64("ChunkSize", static_cast<int64_t>(size));
        }
        crlf.clear();
        OutputDataBuffer crlfSink(&crlf);
        if (size == 0) {
            // stopAtClose is true, so a server that closes early gives a short `crlf` and the size
            // test has to catch it.
            if (!src.readN(2, crlfSink, false, true) || crlf.getSize() < 2) {
                return fail("chunk response error 3");
            }
            if (crlf.getData()[0] != '\r' || crlf.getData()[1] != '\n') {
                // Trailer fields are not accepted.
                return fail("chunk response error 4");
            }
            return true;
        }
        // The limit is checked before the chunk is read, so a huge chunk
        // size never makes the output grow past it.
        if (!discard && maxSize != 0 && size > static_cast<uint64_t>(maxSize) - received) {
            log.logError("Chunked response is too large.");
            log.logDataInt64("maxContentLength", maxSize);
            log.logDataInt64("receivedSoFar", static_cast<int64_t>(received));
            quickCloseHttpConnection(pm, log, false);
            return false;
        }
        // A close in the middle of the data is an error, so stopAtClose is false.
        if (!src.readN(size, out, discard, false)) {
            return fail("Failed to read chunk data.");
        }
        received += size;
        if (!src.readN(2, crlfSink, false, true)) {
            return fail("Failed to read trailing CRLF after chunk.");
        }
        if (crlf.getSize() < 2) {
            return fail("chunk response error 1");
        }
        // If the two bytes after the data are not CR LF, the chunk size did not match the data,
        // and what follows cannot be read as a size line.
        if (crlf.getData()[0] != '\r' || crlf.getData()[1] != '\n') {
            return fail("chunk response error 2");
        }
    }
}

}  // namespace zavora
