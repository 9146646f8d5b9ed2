// The response readers against nginx on 127.0.0.1, over plain HTTP and over
// HTTPS (the certificate verified against a test root that SSL_CERT_FILE
// names): a 100 MB file read whole by its Content-Length, and a gzip-coded
// chunked response whose bytes python's gzip.decompress turns back into the
// file. nginx is started by the test on ports chosen at run time and stopped
// by its id.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "core/io/OutputFile.h"
#include "http/HttpReaderTestUtil.h"
#include "net/tls/TlsChannelTestUtil.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/ScopedEnv.h"

using zvtest::ReaderClient;

namespace {

constexpr size_t kBigSize = 100u * 1000u * 1000u;

class HttpReaderNginx : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/sbin/nginx", X_OK) != 0) {
            GTEST_SKIP() << "nginx is not installed";
        }
        mkdir(m_dir.file("www").c_str(), 0755);
        mkdir(m_dir.file("tmp").c_str(), 0777);
        // Text that compresses, so that nginx codes it with gzip.
        for (int i = 0; m_text.size() < 3000000; ++i) {
            m_text += "line " + std::to_string(i) + " of the text nginx compresses\n";
        }
        m_dir.write("www/text.txt", m_text);
        chmod(m_dir.file("www/text.txt").c_str(), 0644);
        zvtest::ChannelPki& pki = zvtest::ChannelPki::get();
        ASSERT_TRUE(pki.ok);
        m_trust = std::make_unique<zvtest::ScopedEnv>("SSL_CERT_FILE", pki.file("root.pem"));
        const std::string d = m_dir.path();
        ASSERT_TRUE(zvtest::startDaemon(
            m_nginx,
            [&](uint16_t port) {
                m_tlsPort = zvtest::freeTcpPort();
                m_dir.write("nginx.conf",
                            zvtest::nginxConfigHead(d) + " access_log off;\n"
                            " types { text/plain txt; application/octet-stream bin; }\n"
                            " gzip on;\n gzip_types text/plain;\n gzip_min_length 1;\n"
                            " server { listen 127.0.0.1:" + std::to_string(port) +
                                "; root " + d + "/www; }\n"
                            " server { listen 127.0.0.1:" + std::to_string(m_tlsPort) +
                                " ssl; ssl_certificate " + pki.file("server-chain.pem") +
                                "; ssl_certificate_key " + pki.file("server.key") + "; root " + d +
                                "/www; }\n}\n");
                return zvtest::nginxArgv(d);
            },
            m_port))
            << zvtest::TempDir::read(m_dir.file("nginx.err"));
        ASSERT_TRUE(zvtest::waitForTcpPort("127.0.0.1", m_tlsPort, 5000));
    }

    // Connects to the plain port, or to the TLS port with the server
    // certificate verified.
    bool open(ReaderClient& c, bool tls) {
        c.settings.RequireSslCertVerify = tls;
        return c.connect(tls ? m_tlsPort : m_port, tls);
    }

    // 100 MB of pseudo-random bytes: a 1 MiB random block, each copy with
    // its index written into its first bytes.
    void makeBigFile() {
        const zvtest::Bytes block = zvtest::randomBytes(1048576, 64);
        m_big.reserve(kBigSize);
        for (uint32_t i = 0; m_big.size() < kBigSize; ++i) {
            std::string piece(block.begin(), block.end());
            std::memcpy(piece.data(), &i, sizeof(i));
            m_big.append(piece, 0, std::min(piece.size(), kBigSize - m_big.size()));
        }
        m_dir.write("www/big.bin", m_big);
        chmod(m_dir.file("www/big.bin").c_str(), 0644);
    }

    bool request(ReaderClient& c, const std::string& path, const std::string& extra) {
        const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
        return c.conn.socket.sendBytes(reinterpret_cast<const uint8_t*>(req.data()),
                                       static_cast<uint32_t>(req.size()), 4096, 5000, c.settings,
                                       c.log, c.sp);
    }

    // The 100 MB file by its length, then a second request on the same
    // connection.
    void readBigFile(bool tls);
    // The gzip-coded chunked text, decompressed by python.
    void readGzipChunked(bool tls);

    zvtest::OpenDir m_dir;
    std::unique_ptr<zvtest::ScopedEnv> m_trust;
    zvtest::PeerProcess m_nginx;
    uint16_t m_port = 0;
    uint16_t m_tlsPort = 0;
    std::string m_big;
    std::string m_text;
};

}  // namespace

void HttpReaderNginx::readBigFile(bool tls) {
    makeBigFile();
    ReaderClient c;
    c.ctrl.readTimeoutMs = 20000;
    ASSERT_TRUE(open(c, tls)) << c.log.text();
    ASSERT_TRUE(request(c, "/big.bin", ""));
    ASSERT_TRUE(c.header()) << c.log.text();
    EXPECT_EQ(c.result.m_responseHeader.getStatusCode(), 200);
    EXPECT_EQ(c.result.m_responseHeader.getContentLength(), static_cast<int64_t>(kBigSize));
    ASSERT_TRUE(c.body()) << c.log.text();
    ASSERT_EQ(c.bodyBytes.getSize(), kBigSize);
    EXPECT_EQ(std::memcmp(c.bodyBytes.getData(), m_big.data(), kBigSize), 0);

    // The connection is still in step: a second request on it reads whole.
    ASSERT_TRUE(request(c, "/text.txt", ""));
    ASSERT_TRUE(c.header()) << c.log.text();
    ASSERT_TRUE(c.body()) << c.log.text();
    EXPECT_EQ(c.bodyText(), m_text);
}

void HttpReaderNginx::readGzipChunked(bool tls) {
    ReaderClient c;
    ASSERT_TRUE(open(c, tls)) << c.log.text();
    ASSERT_TRUE(request(c, "/text.txt", "Accept-Encoding: gzip\r\n"));
    ASSERT_TRUE(c.header()) << c.log.text();
    EXPECT_TRUE(c.result.m_responseHeader.hasFieldWithValue("Transfer-Encoding", "chunked"))
        << c.lastHeader;
    EXPECT_TRUE(c.result.m_responseHeader.hasFieldWithValue("Content-Encoding", "gzip"))
        << c.lastHeader;
    const std::string coded = m_dir.file("coded.gz");
    {
        zavora::OutputFile* out = zavora::OutputFile::createNewFile(coded.c_str(), c.log);
        ASSERT_NE(out, nullptr);
        const bool ok = c.conn.readResponseBody(c.ctrl, c.result, nullptr, *out, false, c.sp,
                                                c.log);
        delete out;
        ASSERT_TRUE(ok) << c.log.text();
    }
    bool ran = false;
    const std::string verdict = zvtest::runPython(
        "import gzip\n"
        "coded = open('" + coded + "', 'rb').read()\n"
        "plain = open('" + m_dir.file("www/text.txt") + "', 'rb').read()\n"
        "print('equal' if gzip.decompress(coded) == plain else 'different', len(coded))\n",
        &ran);
    ASSERT_TRUE(ran);
    EXPECT_EQ(verdict.substr(0, 5), "equal") << verdict;
    // Compressed indeed.
    EXPECT_LT(zvtest::TempDir::read(coded).size(), m_text.size() / 4);
}

TEST_F(HttpReaderNginx, HundredMegabyteFileReadWholeByItsLength) { readBigFile(false); }

TEST_F(HttpReaderNginx, HundredMegabyteFileReadWholeOverHttps) { readBigFile(true); }

TEST_F(HttpReaderNginx, GzipChunkedResponseDecompressesToTheFile) { readGzipChunked(false); }

TEST_F(HttpReaderNginx, GzipChunkedResponseOverHttps) { readGzipChunked(true); }
