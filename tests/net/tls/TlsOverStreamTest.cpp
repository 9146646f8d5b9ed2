// The TLS channel over any byte stream: a download from openssl s_server
// through a layer that delivers one byte at a time, and through one that
// resets after K bytes for K across the handshake and the body. Each ends in
// success or in the channel's documented failure, never in a hang or a crash.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "core/base/RefPin.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "net/socket/TcpStream.h"
#include "net/socket/clsTcp.h"
#include "net/socket/clsTls.h"
#include "net/tls/SChannelZavora.h"
#include "net/tls/TlsChannelStream.h"
#include "net/tls/TlsChannelTestUtil.h"
#include "support/FaultyStream.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace zavora {
namespace {

using zvtest::FaultyStream;

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// s_server -WWW with the self-signed test certificate, serving a page.
class TlsOverStream : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(zvtest::ChannelPki::get().ok);
        mkdir(m_dir.file("www").c_str(), 0755);
        m_page = zvtest::runCommand("head -c 2000 /dev/urandom | base64");
        m_dir.write("www/page.txt", m_page);
        zvtest::ChannelPki& pki = zvtest::ChannelPki::get();
        const std::string cmd = "cd '" + m_dir.file("www") +
                                "' && exec timeout 60 openssl s_server -accept "
                                "127.0.0.1:{port} -cert " +
                                pki.file("self.pem") + " -key " + pki.file("self.key") +
                                " -WWW -quiet";
        ASSERT_TRUE(m_server.startListening({"sh", "-c", cmd}));
    }

    // Connects TCP, puts a faulty layer over it, runs the client handshake
    // over that and fetches the page; the answer's bytes go to `got`.
    bool download(uint32_t maxPerRead, uint64_t resetAfter, std::string& got,
                  FaultyStream*& faultyOut, zvtest::RecordingLog& log) {
        RefPin<TcpStream> tcp(TcpStream::createNew());
        _clsTls settings;
        SocketParams sp(nullptr);
        if (!tcp || !tcp->socket().connectSocket(StringBuffer("127.0.0.1"), m_server.port(),
                                                 settings, sp, log)) {
            return false;
        }
        m_faulty = RefPin<FaultyStream>(new FaultyStream(tcp.get()));
        faultyOut = m_faulty.get();
        m_faulty->setMaxPerRead(maxPerRead);
        m_faulty->setResetAfter(resetAfter);
        SChannelZavora ch;
        if (!ch.connectOverStream(StringBuffer("localhost"), settings, m_faulty.get(), 5000, sp,
                                  log)) {
            return false;
        }
        const std::string req = "GET /page.txt HTTP/1.0\r\n\r\n";
        uint32_t sent = 0;
        if (!ch.sendBytes(reinterpret_cast<const uint8_t*>(req.data()),
                          static_cast<uint32_t>(req.size()), 5000, sent, log, sp)) {
            return false;
        }
        DataBuffer in;
        bool ended = false;
        for (;;) {
            bool renegotiated = false;
            bool closeNotify = false;
            const bool ok = ch.scReceiveBytes(in, 5000, false, renegotiated, sp, log, closeNotify);
            if (closeNotify) {
                break;  // the server ended the answer
            }
            if (!ok) {
                // The server closing without close_notify also ends the
                // answer; an injected reset or anything else is a failure.
                ended = sp.m_connectionClosed && !m_faulty->wasReset();
                if (!ended) {
                    got.assign(reinterpret_cast<const char*>(in.getData()), in.getSize());
                    return false;
                }
                break;
            }
        }
        got.assign(reinterpret_cast<const char*>(in.getData()), in.getSize());
        return true;
    }

    std::string body(const std::string& answer) {
        const size_t p = answer.find("\r\n\r\n");
        return p == std::string::npos ? std::string() : answer.substr(p + 4);
    }

    zvtest::TempDir m_dir;
    zvtest::PeerProcess m_server;
    std::string m_page;
    RefPin<FaultyStream> m_faulty;
};

TEST_F(TlsOverStream, OneByteAtATimeDownloadsThePage) {
    zvtest::RecordingLog log;
    std::string got;
    FaultyStream* f = nullptr;
    ASSERT_TRUE(download(1, FaultyStream::kNever, got, f, log)) << log.text();
    EXPECT_EQ(body(got), m_page);
    // Every byte came up one read at a time: more than the page itself.
    EXPECT_GT(f->bytesRead(), m_page.size());
}

// The whole exchange is about 4 kB from the server; K runs from before the
// ServerHello through the certificate and into and past the body.
TEST_F(TlsOverStream, AResetAfterKBytesFailsCleanlyWhereverItFalls) {
    const uint64_t ks[] = {0, 1, 5, 60, 400, 1200, 2000, 3000, 4500, 1u << 20};
    for (uint64_t k : ks) {
        SCOPED_TRACE("K = " + std::to_string(k));
        zvtest::RecordingLog log;
        std::string got;
        FaultyStream* f = nullptr;
        const int64_t t0 = nowMs();
        const bool ok = download(0, k, got, f, log);
        EXPECT_LT(nowMs() - t0, 6000);
        ASSERT_NE(f, nullptr);
        if (f->wasReset()) {
            EXPECT_FALSE(ok);
            EXPECT_LE(f->bytesRead(), k);
            EXPECT_NE(log.text().find("Connection reset (injected)."), std::string::npos);
            // What arrived before the reset is a prefix of the answer.
            const std::string b = body(got);
            EXPECT_EQ(b, m_page.substr(0, b.size()));
        } else {
            EXPECT_TRUE(ok) << log.text();
            EXPECT_EQ(body(got), m_page);
        }
    }
}

// The channel as a ByteStream: each read appends between 1 and its maximum
// of bytes, readFully takes exactly the length asked and no byte past it is
// lost, and the close_notify ends the stream with a failed read that appends
// nothing.
TEST_F(TlsOverStream, TheChannelStreamKeepsToTheLengthsAsked) {
    RefPin<TcpStream> tcp(TcpStream::createNew());
    _clsTls settings;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    ASSERT_TRUE(tcp && tcp->socket().connectSocket(StringBuffer("127.0.0.1"), m_server.port(),
                                                   settings, sp, log));
    SChannelZavora ch;
    ASSERT_TRUE(ch.connectOverStream(StringBuffer("localhost"), settings, tcp.get(), 5000, sp, log))
        << log.text();
    RefPin<TlsChannelStream> stream(TlsChannelStream::createNew(ch));
    ASSERT_TRUE(stream);
    const std::string req = "GET /page.txt HTTP/1.0\r\n\r\n";
    uint32_t sent = 0;
    ASSERT_TRUE(stream->write(reinterpret_cast<const uint8_t*>(req.data()),
                              static_cast<uint32_t>(req.size()), 5000, sent, sp, log));
    std::string got;
    for (uint32_t maxBytes : {7u, 1u, 300u}) {
        DataBuffer part;
        ASSERT_TRUE(stream->read(part, maxBytes, 5000, sp, log)) << log.text();
        EXPECT_GE(part.getSize(), 1u);
        EXPECT_LE(part.getSize(), maxBytes);
        got.append(reinterpret_cast<const char*>(part.getData()), part.getSize());
    }
    uint8_t exact[100];
    uint32_t len = sizeof exact;
    ASSERT_TRUE(stream->readFully(exact, len, false, 5000, sp, log)) << log.text();
    EXPECT_EQ(len, sizeof exact);
    got.append(reinterpret_cast<const char*>(exact), len);
    for (;;) {
        DataBuffer rest;
        if (!stream->read(rest, 512, 5000, sp, log)) {
            EXPECT_EQ(rest.getSize(), 0u);
            break;
        }
        EXPECT_GE(rest.getSize(), 1u);
        EXPECT_LE(rest.getSize(), 512u);
        got.append(reinterpret_cast<const char*>(rest.getData()), rest.getSize());
    }
    // s_server -WWW ends its answer with close_notify, or by closing.
    EXPECT_TRUE(sp.m_receivedCloseNotify || sp.m_connectionClosed) << log.text();
    EXPECT_EQ(got.compare(0, 9, "HTTP/1.0 "), 0) << got;
    EXPECT_EQ(body(got), m_page);
    stream->close(true, 0, nullptr, log);
}

}  // namespace
}  // namespace zavora
