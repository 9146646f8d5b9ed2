// Fuzz target: bytes a server sent, as the bytes received ahead of the
// response readers of a connection whose socket is closed: the header reader,
// the header parse, the body reader (length, chunks, until close) into memory
// or, for the answer to a HEAD, none, the chunked reader on its own, and the
// redirect and proxy-scheme queries of the parsed header.
//
// The first input byte chooses the options (1 verbose log, 2 a small
// response size limit, 4 discard the body, 8 the answer to a HEAD); the rest
// are the bytes.
//
// Checked: a header read whole ends with its empty line; a body read whole
// stays within the response size limit, a body read by its Content-Length
// takes exactly that many bytes and leaves the rest, and a chunked body is no
// longer than the bytes it came in.

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/OutputDataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "http/conn/HttpConnection.h"
#include "http/request/HttpControl.h"
#include "http/conn/HttpResult.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 1u << 20) {
        return 0;
    }
    const uint8_t options = data[0];
    zavora::LogNull log;
    log.m_verboseLogging = (options & 1) != 0;
    zavora::HttpControl ctrl;
    ctrl.readTimeoutMs = 100;
    // Bounds what a hostile length may make the memory output grow to.
    ctrl.maxResponseSize = (options & 2) != 0 ? 1000 : 4 * 1048576;
    zavora::SocketParams sp(nullptr);
    const bool head = (options & 8) != 0;
    zavora::HttpConnection conn;
    // The bytes wait where the full exchange keeps what came before its
    // readers ran.
    zavora::DataBuffer& bytes = conn.receivedWhileSending;
    if (!bytes.append(data + 1, static_cast<uint32_t>(size - 1))) {
        return 0;
    }
    zavora::DataBuffer chunked;
    (void)chunked.appendDb(bytes);

    zavora::HttpResult result;
    zavora::DataBuffer header;
    const bool headerRead = conn.readResponseHeader(ctrl, &bytes, header, sp, log);
    if (headerRead) {
        const uint32_t n = header.getSize();
        const uint8_t* h = header.getData();
        ZV_FUZZ_CHECK((n >= 2 && h[n - 2] == '\n' && h[n - 1] == '\n') ||
                          (n >= 4 && h[n - 4] == '\r' && h[n - 3] == '\n' && h[n - 2] == '\r' &&
                           h[n - 1] == '\n'),
                      "a header read whole ends with its empty line");
    }
    if (headerRead && result.m_responseHeader.loadFromDb(header, log)) {
        zavora::DataBuffer body;
        zavora::OutputDataBuffer sink(&body);
        zavora::HttpResponseHeader& rh = result.m_responseHeader;
        const uint32_t before = bytes.getSize();
        const bool discard = (options & 4) != 0;
        if (!head && conn.readResponseBody(ctrl, result, &bytes, sink, discard, sp, log)) {
            ZV_FUZZ_CHECK(static_cast<int64_t>(body.getSize()) <= ctrl.maxResponseSize,
                          "a body stays within the response size limit");
            const int32_t status = rh.getStatusCode();
            const bool noBody = (status >= 100 && status < 200) || status == 204 || status == 304;
            if (!noBody && !discard && rh.hasContentLength() &&
                !rh.hasFieldWithValue("Transfer-Encoding", "chunked")) {
                ZV_FUZZ_CHECK(static_cast<int64_t>(body.getSize()) == rh.getContentLength() &&
                                  bytes.getSize() == before - body.getSize(),
                              "a body read by its length takes that many bytes and no more");
            }
        }
        zavora::StringBuffer location;
        zavora::StringBuffer url;
        (void)result.getRedirectUrl("https://host.example/dir/page?q", location, url, log);
        zavora::StringBuffer scheme;
        (void)result.m_responseHeader.getProxyAuthMethod(scheme);
        (void)result.isConnectionClose();
    }
    {
        zavora::DataBuffer body;
        zavora::OutputDataBuffer sink(&body);
        if (conn.readChunkedResponse(100, ctrl.maxResponseSize, &chunked, sink, false, sp, log)) {
            ZV_FUZZ_CHECK(static_cast<int64_t>(body.getSize()) <= ctrl.maxResponseSize &&
                              body.getSize() < size,
                          "a chunked body stays within the limit and the bytes it came in");
        }
    }
    zavora::HttpResponseHeader cached;
    zavora::StringBuffer text;
    (void)text.appendN(data + 1, static_cast<uint32_t>(size - 1));
    (void)cached.loadCachedHeader(text.getString(), log);
    return 0;
}
