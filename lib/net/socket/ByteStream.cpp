/*
 * Default behaviour for a layer in a chain of byte streams. The reading helpers are loops over the
 * layer's own read, while control and state calls pass down through below until a layer overrides
 * them or the chain ends, where they give false or null or do nothing. A layer therefore has to
 * supply only read, write and describeSelf, and overrides the rest where it has something of its
 * own to do.
 */
#include "net/socket/ByteStream.h"

#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "net/socket/HeaderLineReader.h"
#include "net/socket/SocketErrors.h"
#include "net/socket/ZavoraSocket.h"

namespace zavora {

bool ByteStream::readExact(DataBuffer& buffer, uint32_t n, uint32_t timeoutMs, SocketParams& sp,
                           LogBase& log) {
    // The target is an absolute size, so bytes already in the buffer do not count towards n: with
    // 10 held and n of 5 it is 15, and after a read of 2 the next one asks for 3.
    const uint32_t target = buffer.getSize() + n;
    while (buffer.getSize() < target) {
        if (!read(buffer, target - buffer.getSize(), timeoutMs, sp, log)) {
            return false;
        }
    }
    return true;
}

bool ByteStream::readUntilBlankLine(DataBuffer& out, uint32_t timeoutMs, SocketParams& sp,
                                    LogBase& log) {
    return readHeaderLines([&](DataBuffer& dest) { return read(dest, 1, timeoutMs, sp, log); }, out,
                           true, sp, log);
}

bool ByteStream::readLine(DataBuffer& out, uint32_t timeoutMs, SocketParams& sp, LogBase& log) {
    return readHeaderLines([&](DataBuffer& dest) { return read(dest, 1, timeoutMs, sp, log); }, out,
                           false, sp, log);
}

bool ByteStream::readFully(uint8_t* dest, uint32_t& len, bool noWait, uint32_t timeoutMs,
                           SocketParams& sp, LogBase& log) {
    const uint32_t want = len;
    len = 0;
    if (want == 0) {
        return true;
    }
    DataBuffer got;
    bool first = true;
    bool ok = true;
    while (got.getSize() < want) {
        // Only the first receive polls. Once some bytes have arrived, the rest of the same item is
        // waited for with timeoutMs.
        const uint32_t waitMs = first && noWait ? kNoWaitTimeoutMs : timeoutMs;
        first = false;
        if (!read(got, want - got.getSize(), waitMs, sp, log)) {
            ok = false;
            break;
        }
    }
    // Runs after a failure too, so the caller gets the partial bytes and their count. The upper
    // bound keeps the copy within dest.
    len = got.getSize() < want ? got.getSize() : want;
    if (len != 0) {
        std::memcpy(dest, got.getData(), len);
    }
    return ok;
}

bool ByteStream::receivePass(DataBuffer& buffer, uint32_t maxBytes, uint32_t timeoutMs,
                             SocketParams& sp, LogBase& log) {
    return read(buffer, maxBytes, timeoutMs, sp, log);
}

bool ByteStream::writeChunked(const uint8_t* data, uint32_t len, uint32_t /*chunkSize*/,
                              bool /*noWait*/, uint32_t timeoutMs, uint32_t& sent, SocketParams& sp,
                              LogBase& log) {
    return write(data, len, timeoutMs, sent, sp, log);
}

bool ByteStream::waitReadable(SocketParams& sp, LogBase& log) {
    return below() != nullptr && below()->waitReadable(sp, log);
}

bool ByteStream::shutdown(LogBase& log) { return below() != nullptr && below()->shutdown(log); }

void ByteStream::close(const StreamClose& how, LogBase& log) {
    if (below() != nullptr) {
        below()->close(how, log);
    }
}

void ByteStream::close(bool quick, uint32_t maxWaitMs, ProgressMonitor* pm, LogBase& log) {
    // sendCloseNotify and halfClose keep their default of false here; a caller that wants either
    // must pass a StreamClose.
    close(StreamClose{.quick = quick, .maxWaitMs = maxWaitMs, .pm = pm}, log);
}

bool ByteStream::isConnected(LogBase& log) {
    return below() != nullptr && below()->isConnected(log);
}

bool ByteStream::isSocketInvalid() { return below() != nullptr && below()->isSocketInvalid(); }

bool ByteStream::setOption(StreamOption option, int32_t value, LogBase& log) {
    return below() != nullptr && below()->setOption(option, value, log);
}

ZavoraSocket* ByteStream::tcpSocket(RefPin<RefCountedObject>& keepAlive) {
    return below() != nullptr ? below()->tcpSocket(keepAlive) : nullptr;
}

bool ByteStream::measure(const StreamMeasure& what, LogBase& log) {
    // Must outlive the use of socket: the reference held here keeps the socket's owner alive until
    // the measurement returns.
    RefPin<RefCountedObject> owner;
    ZavoraSocket* socket = tcpSocket(owner);
    return socket != nullptr && applyStreamMeasure(*socket, what, log);
}

void ByteStream::describe(StringBuffer& out) {
    describeSelf(out);
    // Walks the chain here instead of recursing, so describeSelf appends just one layer's name.
    for (ByteStream* s = below(); s != nullptr; s = s->below()) {
        (void)out.append(" over ");
        s->describeSelf(out);
    }
}

}  // namespace zavora
