// A download by the HTTP object with a misbehaving layer over its TCP stream
// (the settings' stream layer), under TLS for HTTPS and under HTTP itself for
// a plain URL: one byte at a time, and a reset after K bytes for K across the
// handshake, the request, the response head and the body. Each ends in the
// page or in a failure, within a bound, never a hang.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/text/XString.h"
#include "http/object/ClsHttp.h"
#include "net/socket/ByteStream.h"
#include "net/socket/NetTestUtil.h"
#include "support/FaultyStream.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/TempDir.h"

using namespace zavora;
using zvtest::FaultyStream;

namespace {

// Puts one FaultyStream, set as asked, over each connection's TCP stream.
struct FaultyLayer : StreamLayerFactory {
    ByteStream* layerOver(ByteStream* connected) override {
        auto* f = new FaultyStream(connected);
        f->setMaxPerRead(maxPerRead);
        f->setResetAfter(resetAfter);
        f->setResetAfterWritten(resetAfterWritten);
        last = RefPin<FaultyStream>(f);
        return f;
    }
    uint32_t maxPerRead = 0;
    uint64_t resetAfter = FaultyStream::kNever;
    uint64_t resetAfterWritten = FaultyStream::kNever;
    RefPin<FaultyStream> last;
};

// One GET of url through a new HTTP object with the layer over its TCP.
bool getThrough(FaultyLayer& layer, const std::string& url, std::string& body) {
    ClsHttp* http = ClsHttp::createNew();
    if (http == nullptr) {
        return false;
    }
    http->streamLayer = &layer;
    http->m_httpControl.readTimeoutMs = 3000;
    http->connectTimeoutMs = 3000;
    XString u;
    u.setFromUtf8(url.c_str());
    DataBuffer out;
    const bool ok = http->QuickGet(u, out, nullptr);
    body.assign(reinterpret_cast<const char*>(out.getData()), out.getSize());
    http->decRefCountChecked();
    return ok;
}

// openssl s_server -WWW with a fresh self-signed certificate, serving a page.
class HttpOverFaultyStream : public ::testing::Test {
protected:
    void SetUp() override {
        bool ok = false;
        zvtest::runCommand("cd '" + m_dir.path() +
                               "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                               "-nodes -days 2 -subj /CN=localhost -keyout k.pem -out c.pem 2>&1",
                           &ok);
        ASSERT_TRUE(ok);
        mkdir(m_dir.file("www").c_str(), 0755);
        m_page = zvtest::runCommand("head -c 3000 /dev/urandom | base64");
        m_dir.write("www/page.txt", m_page);
        const std::string cmd = "cd '" + m_dir.file("www") +
                                "' && exec timeout 120 openssl s_server -accept "
                                "127.0.0.1:{port} -cert ../c.pem -key ../k.pem -WWW -quiet";
        ASSERT_TRUE(m_server.startListening({"sh", "-c", cmd}));
    }

    bool get(FaultyLayer& layer, std::string& body) {
        return getThrough(layer,
                          "https://127.0.0.1:" + std::to_string(m_server.port()) + "/page.txt",
                          body);
    }

    zvtest::TempDir m_dir;
    zvtest::PeerProcess m_server;
    std::string m_page;
};

TEST_F(HttpOverFaultyStream, OneByteAtATimeDownloadsThePage) {
    FaultyLayer layer;
    layer.maxPerRead = 1;
    std::string body;
    ASSERT_TRUE(get(layer, body));
    EXPECT_EQ(body, m_page);
    ASSERT_TRUE(layer.last);
    EXPECT_GT(layer.last->bytesRead(), m_page.size());
}

TEST_F(HttpOverFaultyStream, AResetAfterKBytesEndsInThePageOrAFailureInTime) {
    // The bytes a whole download reads, to spread K over it.
    FaultyLayer whole;
    std::string body;
    ASSERT_TRUE(get(whole, body));
    ASSERT_EQ(body, m_page);
    const uint64_t total = whole.last->bytesRead();
    for (const uint64_t k :
         {uint64_t{0}, uint64_t{5}, uint64_t{200}, total / 4, total / 2, total - m_page.size() / 2,
          total - 40, total - 1, total, total + 100}) {
        SCOPED_TRACE(k);
        FaultyLayer layer;
        layer.resetAfter = k;
        const int64_t t0 = zvtest::steadyMs();
        const bool ok = get(layer, body);
        EXPECT_LT(zvtest::steadyMs() - t0, 15000);
        if (ok) {
            // A download that reports success has the whole page: s_server
            // closes after it, so a cut before its end cannot pass for it.
            EXPECT_EQ(body, m_page);
        }
        if (k < 200) {
            EXPECT_FALSE(ok);  // inside the handshake
        }
        if (k >= total) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(body, m_page);
        }
    }
}

// python's http.server (HTTP/1.0: Content-Length, then the server closes),
// serving a page (a small one: byte by byte, every pass of the HTTP reader
// costs its buffer work again).
class PlainHttpOverFaultyStream : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir(m_dir.file("www").c_str(), 0755);
        m_page = zvtest::runCommand("head -c 900 /dev/urandom | base64");
        m_dir.write("www/page.txt", m_page);
        ASSERT_TRUE(m_server.startListening({"timeout", "120", "python3", "-m", "http.server",
                                             "--bind", "127.0.0.1", "--directory",
                                             m_dir.file("www"), "{port}"}));
    }

    bool get(FaultyLayer& layer, std::string& body) {
        return getThrough(layer,
                          "http://127.0.0.1:" + std::to_string(m_server.port()) + "/page.txt",
                          body);
    }

    // A GET with the layer set by `set`, bounded in time; a success must
    // bring the whole page.
    bool boundedGet(const std::function<void(FaultyLayer&)>& set) {
        FaultyLayer layer;
        set(layer);
        std::string body;
        const int64_t t0 = zvtest::steadyMs();
        const bool ok = get(layer, body);
        EXPECT_LT(zvtest::steadyMs() - t0, 15000);
        if (ok) {
            EXPECT_EQ(body, m_page);
        }
        return ok;
    }

    zvtest::TempDir m_dir;
    zvtest::PeerProcess m_server;
    std::string m_page;
};

TEST_F(PlainHttpOverFaultyStream, OneByteAtATimeDownloadsThePage) {
    FaultyLayer layer;
    layer.maxPerRead = 1;
    std::string body;
    ASSERT_TRUE(get(layer, body));
    EXPECT_EQ(body, m_page);
    ASSERT_TRUE(layer.last);
    EXPECT_GT(layer.last->bytesRead(), m_page.size());
    EXPECT_GT(layer.last->bytesWritten(), 0u);
}

TEST_F(PlainHttpOverFaultyStream, AResetAfterKBytesReadEndsInThePageOrAFailureInTime) {
    // The bytes a whole download reads: the response head, then the page.
    FaultyLayer whole;
    std::string body;
    ASSERT_TRUE(get(whole, body));
    ASSERT_EQ(body, m_page);
    const uint64_t total = whole.last->bytesRead();
    const uint64_t head = total - m_page.size();
    for (const uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{12}, head / 2, head - 1, head,
                             head + 1, head + m_page.size() / 2, total - 1}) {
        SCOPED_TRACE(k);
        // Cut inside the head or the body: the stated length is not reached.
        EXPECT_FALSE(boundedGet([&](FaultyLayer& l) { l.resetAfter = k; }));
    }
    for (const uint64_t k : {total, total + 100}) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(boundedGet([&](FaultyLayer& l) { l.resetAfter = k; }));
    }
}

TEST_F(PlainHttpOverFaultyStream, AResetAfterKBytesOfTheRequestEndsInAFailureInTime) {
    FaultyLayer whole;
    std::string body;
    ASSERT_TRUE(get(whole, body));
    const uint64_t request = whole.last->bytesWritten();
    ASSERT_GT(request, 20u);
    for (const uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{16}, request / 2, request - 1}) {
        SCOPED_TRACE(k);
        EXPECT_FALSE(boundedGet([&](FaultyLayer& l) { l.resetAfterWritten = k; }));
    }
    EXPECT_TRUE(boundedGet([&](FaultyLayer& l) { l.resetAfterWritten = request; }));
}

}  // namespace
