// The connection object over each chain it builds (TCP, a layer over TCP,
// TLS over either): an option it is given reaches the socket at the bottom,
// as the kernel reports it, and a close ends every layer as asked, as a
// python TLS server sees it (close_notify, or an end without one).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/base/RefPin.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "net/conn/ConnTestUtil.h"
#include "net/conn/Socket2.h"
#include "net/socket/clsTls.h"
#include "net/tls/TlsChannelTestUtil.h"
#include "support/FaultyStream.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace zavora {
namespace {

// Serves each connection in turn: TLS when the client speaks first with a
// TLS record, else plain. Sends "hello", reads to the client's end and
// appends how it ended to the verdict file: "clean" when the TLS client sent
// close_notify (answered with the server's own), "ragged" when the
// connection ended without one, "eof" for a plain connection.
constexpr const char* kServer = R"PY(
import socket, ssl, sys
port, cert, key, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
ls = socket.socket()
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("127.0.0.1", port))
ls.listen(8)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
while True:
    c, _ = ls.accept()
    verdict = "error"
    try:
        c.settimeout(0.3)
        try:
            tls = c.recv(1, socket.MSG_PEEK) == b"\x16"
        except socket.timeout:
            tls = False
        c.settimeout(15)
        s = ctx.wrap_socket(c, server_side=True, suppress_ragged_eofs=False) if tls else c
        s.sendall(b"hello")
        try:
            while s.recv(4096):
                pass
            verdict = "clean" if tls else "eof"
            if tls:
                try:
                    s.unwrap()
                except Exception:
                    pass
        except (ssl.SSLError, OSError):
            verdict = "ragged"
    except Exception as e:
        verdict = "error " + type(e).__name__
    finally:
        c.close()
    with open(out, "a") as f:
        f.write(verdict + "\n")
)PY";

// Puts one FaultyStream (passing everything) over the connected TCP stream.
struct PassLayer : StreamLayerFactory {
    ByteStream* layerOver(ByteStream* connected) override {
        last = RefPin<zvtest::FaultyStream>(new zvtest::FaultyStream(connected));
        return last.get();
    }
    RefPin<zvtest::FaultyStream> last;
};

class Socket2Chain : public ::testing::Test {
protected:
    void SetUp() override {
        zvtest::ChannelPki& pki = zvtest::ChannelPki::get();
        ASSERT_TRUE(pki.ok);
        m_dir.write("server.py", kServer);
        ASSERT_TRUE(m_server.startListening({"python3", m_dir.file("server.py"), "{port}",
                                             pki.file("self.pem"), pki.file("self.key"),
                                             m_dir.file("verdicts")}));
    }

    // Connects (TLS when asked, the pass-through layer under it when asked)
    // and reads the server's greeting.
    bool connect(bool tls, bool layer, PassLayer& pass) {
        _clsTls settings;
        if (layer) {
            settings.streamLayer = &pass;
        }
        SocketParams sp(nullptr);
        LogNull quiet;
        if (!conn->socket2Connect(StringBuffer("127.0.0.1"), m_server.port(), tls, settings, 5000,
                                  sp, quiet)) {
            return false;
        }
        DataBuffer hello;
        return conn->receiveAtLeast(hello, 5, 4096, 5000, sp, quiet) &&
               zvtest::str(hello) == "hello";
    }

    // The n-th verdict line (from 1), waiting up to 10 s for it.
    std::string verdict(size_t n) {
        for (int i = 0; i < 500; ++i) {
            const std::string all = zvtest::TempDir::read(m_dir.file("verdicts"));
            size_t start = 0;
            for (size_t k = 1; k <= n; ++k) {
                const size_t end = all.find('\n', start);
                if (end == std::string::npos) {
                    break;
                }
                if (k == n) {
                    return all.substr(start, end - start);
                }
                start = end + 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "(none)";
    }

    // The value of "data: <name> = <v>" in the log; -1 when absent.
    static long dataValue(const zvtest::RecordingLog& log, const std::string& name) {
        const std::string prefix = "data: " + name + " = ";
        for (const std::string& line : log.lines) {
            if (line.rfind(prefix, 0) == 0) {
                return std::stol(line.substr(prefix.size()));
            }
        }
        return -1;
    }

    zvtest::TempDir m_dir;
    zvtest::PeerProcess m_server;
    RefPin<Socket2> conn = zvtest::newSocket2();
};

struct ChainRow {
    const char* what;
    bool tls;
    bool layer;
};

constexpr ChainRow kChains[] = {
    {"TCP", false, false},
    {"a layer over TCP", false, true},
    {"TLS over TCP", true, false},
    {"TLS over a layer over TCP", true, true},
};

TEST_F(Socket2Chain, OptionsReachTheSocketAtTheBottomOfEveryChain) {
    for (const ChainRow& row : kChains) {
        SCOPED_TRACE(row.what);
        conn = zvtest::newSocket2();
        PassLayer pass;
        ASSERT_TRUE(connect(row.tls, row.layer, pass));
        EXPECT_EQ(conn->getConnectionKind(), row.tls ? Socket2::kKindTls : Socket2::kKindTcp);
        for (int on = 1; on >= 0; --on) {
            zvtest::RecordingLog log;
            EXPECT_TRUE(conn->setKeepAlive(on != 0));
            conn->setTcpNoDelay(on != 0, log);
            conn->setSoRcvBuf(on != 0 ? 65536 : 131072, log);
            log.reset();
            conn->logSocketOptions(log);
            EXPECT_EQ(dataValue(log, "SO_KEEPALIVE"), on) << log.text();
            EXPECT_EQ(dataValue(log, "TCP_NODELAY"), on) << log.text();
            // The kernel reports what it reserved: the size asked, doubled.
            const long asked = on != 0 ? 65536 : 131072;
            const long rcv = dataValue(log, "SO_RCVBUF");
            EXPECT_GE(rcv, asked) << log.text();
            EXPECT_LE(rcv, 2 * asked) << log.text();
        }
        if (row.layer) {
            // The bytes did pass the layer.
            EXPECT_GE(pass.last->bytesRead(), 5u);
        }
        // The socket handed out is the one at the bottom: the same local
        // address as the connection's own measurement.
        LogNull quiet;
        EXPECT_FALSE(conn->isSocketInvalid());
        ZavoraSocket* socket = conn->getUnderlyingSocket();
        ASSERT_NE(socket, nullptr);
        StringBuffer socketAddr;
        StringBuffer connAddr;
        int32_t socketPort = 0;
        int32_t connPort = 0;
        EXPECT_TRUE(socket->getSockName(socketAddr, socketPort, quiet));
        EXPECT_TRUE(conn->getSockName(connAddr, connPort, quiet));
        EXPECT_NE(socketPort, 0);
        EXPECT_EQ(socketPort, connPort);
        EXPECT_STREQ(socketAddr.getString(), connAddr.getString());
        conn->closeConnection(true, true, 2000, quiet, nullptr, false);
        if (!row.tls) {
            EXPECT_TRUE(conn->isSocketInvalid());
        }
    }
}

TEST_F(Socket2Chain, ACloseEndsEveryLayerAsAsked) {
    struct Row {
        const char* what;
        bool layer;
        bool quick;
        bool closeNotify;
        bool halfClose;
        const char* seen;
    };
    const Row rows[] = {
        {"close_notify, then a half-close", false, false, true, true, "clean"},
        {"close_notify, then a full close", false, false, true, false, "clean"},
        {"no close_notify", false, false, false, true, "ragged"},
        {"quick: nothing but the end", false, true, true, true, "ragged"},
        {"close_notify through a layer", true, false, true, true, "clean"},
        {"quick through a layer", true, true, true, false, "ragged"},
    };
    size_t n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        conn = zvtest::newSocket2();
        PassLayer pass;
        ASSERT_TRUE(connect(true, row.layer, pass));
        LogNull quiet;
        const auto t0 = std::chrono::steady_clock::now();
        conn->closeConnection(row.halfClose, row.closeNotify, 3000, quiet, nullptr, row.quick);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - t0)
                            .count();
        // A close_notify answered by the server ends well before the bound.
        EXPECT_LT(ms, 2500);
        EXPECT_EQ(verdict(++n), row.seen);
        EXPECT_FALSE(conn->isConnected(false, quiet));
    }
}

}  // namespace
}  // namespace zavora
