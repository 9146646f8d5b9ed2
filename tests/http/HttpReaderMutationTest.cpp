// Hostile input: bit flips and truncations of responses fed to the header
// reader, the header parse and the body and chunk readers as bytes received
// ahead, on a connection whose socket is closed. Nothing may crash, hang or
// leak, and every read ends at once.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/io/OutputDataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "http/conn/HttpConnection.h"
#include "http/request/HttpControl.h"
#include "http/conn/HttpResult.h"
#include "support/Mutate.h"

namespace zavora {
namespace {

// Reads one response from the bytes; true when a body came out whole.
bool readAll(const std::string& bytes, HttpControl& ctrl, std::string& body) {
    LogNull log;
    SocketParams sp(nullptr);
    HttpConnection conn;
    DataBuffer pre;
    DataBuffer header;
    HttpResult result;
    if (!pre.append(bytes.data(), static_cast<uint32_t>(bytes.size())) ||
        !conn.readResponseHeader(ctrl, &pre, header, sp, log) ||
        !result.m_responseHeader.loadFromDb(header, log)) {
        return false;
    }
    DataBuffer out;
    OutputDataBuffer sink(&out);
    const bool ok = conn.readResponseBody(ctrl, result, &pre, sink, false, sp, log);
    body.assign(reinterpret_cast<const char*>(out.getData()), out.getSize());
    // The chunked reader alone, on whatever followed the header.
    DataBuffer chunks;
    OutputDataBuffer chunkSink(&chunks);
    (void)conn.readChunkedResponse(100, 1000, &pre, chunkSink, false, sp, log);
    return ok;
}

TEST(HttpReaderMutation, BitFlipsAndTruncationsEndAtOnce) {
    const std::string bases[] = {
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n3\r\nabc\r\n"
        "0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello",
        "HTTP/1.1 304 Not Modified\nContent-Length: 5\n\nHTTP/1.1 200 OK\n\n",
    };
    HttpControl ctrl;
    ctrl.readTimeoutMs = 100;
    ctrl.maxResponseSize = 1 << 20;
    const auto t0 = std::chrono::steady_clock::now();
    for (const std::string& base : bases) {
        std::string body;
        // The unmutated responses read whole from the bytes alone.
        if (base.find("chunked") != std::string::npos) {
            EXPECT_TRUE(readAll(base, ctrl, body));
            EXPECT_EQ(body, "helloabc");
        }
        if (base.find("hello") != std::string::npos &&
            base.find("Length: 5\r") != std::string::npos) {
            EXPECT_TRUE(readAll(base, ctrl, body));
            EXPECT_EQ(body, "hello");
        }
        auto run = [&ctrl](const std::string& m) {
            std::string out;
            (void)readAll(m, ctrl, out);
            EXPECT_LE(out.size(), m.size());
        };
        zvtest::forEachBitFlip(base, run);
        zvtest::forEachTruncation(base, run);
    }
    // No read waited for the closed socket's time-out.
    EXPECT_LT(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0)
            .count(),
        60);
}

}  // namespace
}  // namespace zavora
