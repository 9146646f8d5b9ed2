// An HTTPS download by the HTTP object with a misbehaving layer under its TLS
// channel (the settings' stream layer): one byte at a time, and a reset after
// K bytes for K across the handshake, the response head and the body. Each
// ends in the page or in a failure, within a bound, never a hang.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/text/XString.h"
#include "http/client/ClsHttp.h"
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
        last = RefPin<FaultyStream>(f);
        return f;
    }
    uint32_t maxPerRead = 0;
    uint64_t resetAfter = FaultyStream::kNever;
    RefPin<FaultyStream> last;
};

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

    // One GET through a new HTTP object with the layer under its TLS.
    bool get(FaultyLayer& layer, std::string& body) {
        ClsHttp* http = ClsHttp::createNew();
        if (http == nullptr) {
            return false;
        }
        http->streamLayer = &layer;
        http->m_httpControl.readTimeoutMs = 3000;
        http->connectTimeoutMs = 3000;
        XString url;
        url.setFromUtf8(
            ("https://127.0.0.1:" + std::to_string(m_server.port()) + "/page.txt").c_str());
        DataBuffer out;
        const bool ok = http->QuickGet(url, out, nullptr);
        body.assign(reinterpret_cast<const char*>(out.getData()), out.getSize());
        http->decRefCountChecked();
        return ok;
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

}  // namespace
