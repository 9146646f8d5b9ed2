// SOCKS4, SOCKS5 and HTTP CONNECT against a scripted proxy (a python program
// on 127.0.0.1 whose every byte the test writes): the exact requests, the
// reply forms, the tunnel starting at the right byte, and the refusals; and
// each of them run by a connection object with a misbehaving layer under the
// proxy step.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/base/RefPin.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/text/StringBuffer.h"
#include "net/conn/ProxyConnect.h"
#include "net/conn/Socket2.h"
#include "net/socket/NetTestUtil.h"
#include "net/socket/ZavoraSocket.h"
#include "net/socket/clsTls.h"
#include "support/FaultyStream.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

using zavora::SocketParams;
using zavora::StringBuffer;
using zavora::ZavoraSocket;
using zavora::_clsTls;
using zvtest::toHex;

namespace {

// Longer than the two seconds that some tests allow for a call, so a call that merely waits for
// its timeout is noticed as too slow.
constexpr uint32_t kTimeoutMs = 3000;

std::string hexOfText(const std::string& s) { return toHex(zvtest::bytesOf(s)); }

// Steps of one scripted connection.
struct Conn {
    // Each entry is a finished piece of JSON; recv(3), for example, stores ["recv",3]. The order
    // of the calls is the order in which the proxy carries them out.
    std::vector<std::string> steps;
    Conn& recv(size_t n) {
        steps.push_back("[\"recv\"," + std::to_string(n) + "]");
        return *this;
    }
    Conn& until(const std::string& text) {
        // Text travels to the script as hex, so CR, LF and quotes need no escaping in the JSON.
        steps.push_back("[\"until\",\"" + hexOfText(text) + "\"]");
        return *this;
    }
    Conn& sendHex(const std::string& hex) {
        steps.push_back("[\"send\",\"" + hex + "\"]");
        return *this;
    }
    Conn& send(const std::string& text) { return sendHex(hexOfText(text)); }
    // Waits for the end of an HTTP request header.
    Conn& request() { return until("\r\n\r\n"); }
};

// The scripted proxy: started with its connections, stopped by pid.
class ScriptedProxy {
public:
    // Writes the scenario, starts the script and waits for its port. A constructor cannot use the
    // ASSERT macros, so each failure just leaves the port at 0, and a test must check port()
    // before it connects.
    explicit ScriptedProxy(const std::vector<Conn>& conns) {
        // The result is a list of connections, each a list of steps. One SOCKS4 connection gives
        // {"connections": [[["recv",9], ["send","005a000000000000"], ["send","54554e4e454c"]]]}.
        std::string json = "{\"connections\": [";
        for (size_t i = 0; i < conns.size(); ++i) {
            json += i == 0 ? "[" : ", [";
            for (size_t j = 0; j < conns[i].steps.size(); ++j) {
                json += (j == 0 ? "" : ", ") + conns[i].steps[j];
            }
            json += "]";
        }
        json += "]}";
        const std::string scenario = m_dir.write("scenario.json", json);
        const std::string script = zvtest::sourceDir() + "/tests/net/conn/scripted_proxy.py";
        if (!m_proc.start({"/usr/bin/python3", script, scenario, m_dir.file("result.json"),
                           m_dir.file("port")})) {
            return;
        }
        // The script reports its port through a file, which is read up to 500 times at intervals
        // of 10 ms. Once text appears it is converted and the wait ends.
        for (int waited = 0; waited < 5000; waited += 10) {
            const std::string text = zvtest::TempDir::read(m_dir.file("port"));
            if (!text.empty()) {
                m_port = static_cast<uint16_t>(std::stoi(text));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    uint16_t port() const { return m_port; }

    // What each connection received, once the script has finished (bounded).
    std::vector<std::string> received() {
        // The result file is read only after the script has ended or five seconds have passed. A
        // script still waiting for bytes that never come is stopped, so a test fails on its
        // comparison and does not hang.
        for (int waited = 0; waited < 5000 && m_proc.running(); waited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_proc.stop();
        std::vector<std::string> out;
        const std::string json = zvtest::TempDir::read(m_dir.file("result.json"));
        // This is no JSON parser: each quoted string in the file is taken as the hex bytes of one
        // connection. That works because hex digits contain no quotes. Setting p to the closing
        // quote makes the next search start behind it, and an empty string still counts as a
        // connection that received nothing.
        for (size_t p = json.find('"'); p != std::string::npos; p = json.find('"', p + 1)) {
            const size_t end = json.find('"', p + 1);
            const zvtest::Bytes b = zvtest::fromHex(json.substr(p + 1, end - p - 1));
            out.emplace_back(b.begin(), b.end());
            p = end;
        }
        return out;
    }

private:
    // Declared before the process and thus destroyed after it, so the folder with the script's
    // files outlives the process object.
    zvtest::TempDir m_dir;
    zvtest::PeerProcess m_proc;
    uint16_t m_port = 0;
};

bool hasLine(const zvtest::RecordingLog& log, const std::string& line) {
    for (const std::string& l : log.lines) {
        // The whole line must be equal, prefix included, so a message that merely contains the
        // expected text does not count.
        if (l == line) {
            return true;
        }
    }
    return false;
}

// Reads n tunnel bytes from the socket.
std::string tunnelBytes(ZavoraSocket& sock, uint32_t n) {
    // The buffer is sized for the full request and cut to what really arrived, so a tunnel that
    // delivers too little shows up as a short string in the comparison.
    std::string buf(n, '\0');
    uint32_t got = 0;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    (void)sock.receiveN(reinterpret_cast<uint8_t*>(buf.data()), n, kTimeoutMs, got, sp, log);
    buf.resize(got);
    return buf;
}

void useSocks(_clsTls& settings, int version, uint16_t port, const char* user = "",
              const char* password = "") {
    // The user and password default to empty, which the SOCKS5 rows use for a greeting that offers
    // no password method.
    settings.socksVersion = version;
    (void)settings.socksHostname.setFromUtf8("127.0.0.1");
    settings.socksPort = port;
    (void)settings.socksUsername.setFromUtf8(user);
    (void)settings.socksPassword.setFromUtf8(password);
}

void useHttpProxy(_clsTls& settings, uint16_t port, const char* method = "",
                  const char* login = "", const char* password = "") {
    (void)settings.httpProxyHostname.setFromUtf8("127.0.0.1");
    // An empty method leaves the choice to the connect code, which the tests see answer a 407 with
    // Basic. The NTLM tests name their method here.
    settings.httpProxyPort = port;
    (void)settings.httpProxyAuthMethod.setFromUtf8(method);
    (void)settings.httpProxyUsername.setFromUtf8(login);
    (void)settings.httpProxyPassword.setFromUtf8(password);
}

// Sent as a single header value by the scripts below, so it has to stay on one line. The reply
// built around it ends with an empty body, which leaves the connection ready for the next request.
const char kType2[] = "TlRMTVNTUAACAAAAAAAAADAAAAABgggAASNFZ4mrze8AAAAAAAAAAAQABAAwAAAAAAAAAA==";

}  // namespace

// ---- SOCKS4 ----

TEST(ProxyConnectTest, Socks4RequestsAndReplies) {
    struct Row {
        const char* user;
        std::string request;
        std::string replyHex;
        bool ok;
        const char* error;
    };
    // The request holds the port before the address: 1f90 is 8080 and 7f000001 is 127.0.0.1. The
    // user name follows and a zero byte ends it, so an empty name gives 9 bytes and "bob" gives
    // 12.
    const Row rows[] = {
        {"", "04011f907f00000100", "005a000000000000", true, nullptr},
        {"bob", "04011f907f000001626f6200", "005a000000000000", true, nullptr},
        {"", "04011f907f00000100", "005b000000000000", false, "error: SOCKS4 connect request denied."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        // Two hex digits make one byte, so 18 digits let the proxy wait for 9 bytes. The tunnel
        // text is sent right behind the reply; a client that read more than the eight reply bytes
        // would lose the start of it.
        ScriptedProxy proxy({Conn().recv(row.request.size() / 2).sendHex(row.replyHex).send("TUNNEL")});
        ASSERT_NE(proxy.port(), 0);
        _clsTls settings;
        useSocks(settings, 4, proxy.port(), row.user);
        ZavoraSocket sock;
        StringBuffer resolved;
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        EXPECT_EQ(zavora::socks4Connect(sock, StringBuffer("127.0.0.1"), 8080, kTimeoutMs, settings,
                                        resolved, sp, log),
                  row.ok)
            << log.text();
        // The resolved address is filled in before the proxy answers, so it is there after a
        // denial too.
        EXPECT_STREQ(resolved.getString(), "127.0.0.1");
        if (row.ok) {
            EXPECT_EQ(tunnelBytes(sock, 6), "TUNNEL");
        } else {
            EXPECT_TRUE(hasLine(log, row.error)) << log.text();
            // The code is the second byte of the reply, and 5b in hex is 91.
            EXPECT_TRUE(hasLine(log, "data: resultCode = 91")) << log.text();
        }
        const std::vector<std::string> got = proxy.received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(toHex(zvtest::bytesOf(got[0])), row.request);
    }
}

// ---- SOCKS5 ----

TEST(ProxyConnectTest, Socks5GreetingsAddressTypesAndReplies) {
    struct Row {
        const char* what;
        const char* user;
        const char* password;
        const char* target;
        std::vector<std::string> exchange;  // alternately expected request, reply (hex)
        bool ok;
        const char* boundAddress;
        int boundPort;
        const char* error;
    };
    // In a request the name comes after its length and before the port: 0b stands for the 11
    // characters of example.com, and 1f90 for port 8080.
    const std::string name = toHex(zvtest::bytesOf("example.com"));
    // The rows that end early show where the negotiation must stop: after a rejected password or
    // an unacceptable method no connect request is expected. A user name with an empty password
    // offers only the method without authentication, so a server that insists on a password leads
    // to the "password is empty" error. Bound ports are read high byte first, so 04d2 gives 1234.
    const Row rows[] = {
        {"no authentication, IPv4 target, IPv4 bound address", "", "", "127.0.0.1",
         {"050100", "0500", "050100017f0000011f90", "050000010a00000104d2"}, true, "10.0.0.1",
         1234, nullptr},
        {"user and password, dotted name sent as a name, name bound address", "bob", "pwd",
         "example.com",
         {"05020002", "0502", "0103626f6203707764", "0100", "050100030b" + name + "1f90",
          "05000003046e616d650050"},
         true, "name", 80, nullptr},
        {"a name without a dot resolves locally", "", "", "localhost",
         {"050100", "0500", "050100017f0000011f90", "05000001000000000000"}, true, "0.0.0.0", 0,
         nullptr},
        {"a name without a dot that does not resolve is sent as a name", "", "", "nohost",
         {"050100", "0500", "0501000306" + toHex(zvtest::bytesOf("nohost")) + "1f90",
          "05000001000000000000"},
         true, "0.0.0.0", 0, nullptr},
        {"IPv6 bound address gives an empty text", "", "", "127.0.0.1",
         {"050100", "0500", "050100017f0000011f90",
          "0500000400000000000000000000000000000001abcd"},
         true, "", 0xabcd, nullptr},
        {"wrong password", "bob", "bad", "127.0.0.1",
         {"05020002", "0502", "0103626f6203626164", "0101"}, false, "", 0,
         "error: SOCKS5 server rejected username/password"},
        {"user without password, server wants one", "bob", "", "127.0.0.1",
         {"050100", "0502"}, false, "", 0, "error: SOCKS5 password is empty."},
        {"no acceptable method", "", "", "127.0.0.1", {"050100", "05ff"}, false, "", 0,
         "error: No acceptable SOCKS5 methods"},
        {"connection refused by the proxy", "", "", "127.0.0.1",
         {"050100", "0500", "050100017f0000011f90", "05050001000000000000"}, false, "", 0,
         "error: SOCKS5 server rejected connection request"},
        {"unknown bound address type", "", "", "127.0.0.1",
         {"050100", "0500", "050100017f0000011f90", "05000009"}, false, "", 0,
         "error: Invalid response from SOCKS5 server"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Knows no names: "nohost" does not resolve.
        zvtest::ScriptedResolver resolver;
        Conn c;
        std::string expected;
        for (size_t i = 0; i < row.exchange.size(); ++i) {
            // Even entries are what the client must send and odd ones are the replies. The script
            // waits for the exact length of each request before it answers, so the steps cannot
            // overtake each other.
            if (i % 2 == 0) {
                c.recv(row.exchange[i].size() / 2);
                expected += row.exchange[i];
            } else {
                c.sendHex(row.exchange[i]);
            }
        }
        if (row.ok) {
            c.send("TUNNEL");
        }
        ScriptedProxy proxy({c});
        ASSERT_NE(proxy.port(), 0);
        _clsTls settings;
        useSocks(settings, 5, proxy.port(), row.user, row.password);
        ZavoraSocket sock;
        // Both outputs start with values that no row expects. The row with an IPv6 bound address
        // shows the use of this: its text has to be emptied, not just left alone.
        StringBuffer bound("junk");
        int32_t boundPort = -1;
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        log.m_verboseLogging = true;
        EXPECT_EQ(zavora::socks5Connect(sock, StringBuffer(row.target), 8080, kTimeoutMs, settings,
                                        bound, boundPort, sp, log),
                  row.ok)
            << log.text();
        if (row.ok) {
            EXPECT_STREQ(bound.getString(), row.boundAddress);
            EXPECT_EQ(boundPort, row.boundPort);
            EXPECT_EQ(tunnelBytes(sock, 6), "TUNNEL");
        } else {
            EXPECT_TRUE(hasLine(log, row.error)) << log.text();
            // A failed negotiation ends the connection.
            EXPECT_TRUE(sock.isInvalidSocket());
        }
        const std::vector<std::string> got = proxy.received();
        ASSERT_EQ(got.size(), 1u);
        // All messages of the client arrive as one run of bytes, so this compares the greeting,
        // the login and the connect request together, along with their order. Any extra message
        // after a refusal would show here.
        EXPECT_EQ(toHex(zvtest::bytesOf(got[0])), expected);
    }
}

// Destinations that cannot be encoded are refused before anything is sent.
TEST(ProxyConnectTest, SocksRefusesUnencodableDestinationsBeforeSending) {
    struct Row {
        int version;
        std::string target;
        std::string user;
        std::string password;
        const char* error;
    };
    // SOCKS5 stores the length of a name, a user or a password in one byte, so 255 is the limit.
    // The long host has 296 + 4 = 300 characters, the user 256 and the password 300. The SOCKS4
    // row names no message because only its refusal is checked.
    const Row rows[] = {
        {5, "1.2.3.300", "", "", "error: Invalid SOCKS5 destination IP address"},
        {5, std::string(296, 'a') + ".com", "", "",
         "error: SOCKS5 destination or credentials too long."},
        {5, "example.com", std::string(256, 'u'), "pw",
         "error: SOCKS5 destination or credentials too long."},
        {5, "example.com", "user", std::string(300, 'p'),
         "error: SOCKS5 destination or credentials too long."},
        {4, "1.2.3.300", "", "", nullptr},
    };
    for (const Row& row : rows) {
        // Cutting the target to 20 characters keeps the 300-character host out of the failure
        // messages.
        SCOPED_TRACE(row.target.substr(0, 20) + " user " + std::to_string(row.user.size()));
        zvtest::LoopbackListener listener;
        ASSERT_TRUE(listener.ok());
        _clsTls settings;
        useSocks(settings, row.version, listener.port(), row.user.c_str(), row.password.c_str());
        ZavoraSocket sock;
        StringBuffer out;
        int32_t boundPort = 0;
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        const bool ok = row.version == 5
                            ? zavora::socks5Connect(sock, StringBuffer(row.target.c_str()), 443,
                                                    kTimeoutMs, settings, out, boundPort, sp, log)
                            : zavora::socks4Connect(sock, StringBuffer(row.target.c_str()), 443,
                                                    kTimeoutMs, settings, out, sp, log);
        EXPECT_FALSE(ok);
        if (row.error != nullptr) {
            EXPECT_TRUE(hasLine(log, row.error)) << log.text();
        }
        // A negative descriptor means that no connection came in during the wait. The check is
        // stricter than looking for sent bytes: the refusal has to come before the proxy is even
        // connected to.
        EXPECT_LT(listener.accept(100), 0) << "something reached the proxy";
    }
}

// ---- HTTP CONNECT ----

TEST(ProxyConnectTest, ConnectRequestLinesAndReplyForms) {
    // The port appears in the request line only when it is not 80, and the Host line leaves it out
    // in both cases. The two texts are compared whole, so the order of the header lines is fixed
    // as well.
    const std::string req80 =
        "CONNECT example.com HTTP/1.1\r\nConnection: Keep-Alive\r\n"
        "Proxy-Connection: Keep-Alive\r\nHost: example.com\r\n\r\n";
    const std::string req443 =
        "CONNECT example.com:443 HTTP/1.1\r\nConnection: Keep-Alive\r\n"
        "Proxy-Connection: Keep-Alive\r\nHost: example.com\r\n\r\n";
    struct Row {
        const char* what;
        int port;
        std::string reply;
        bool ok;
        const char* error;
    };
    // The accepted rows put "TUNNEL" directly behind the reply, so a body must be consumed to its
    // last byte and no further. In the chunked row that includes the final zero chunk and its
    // blank line. In the row with the 2 MiB chunk the size 200000 is hex for 2097152, but only
    // 4096 bytes of it are sent; a client that tried to read it would sit there until its timeout.
    const Row rows[] = {
        {"port 80 has no port in the target", 80,
         "HTTP/1.1 200 Connection established\r\n\r\nTUNNEL", true, nullptr},
        {"port 443", 443, "HTTP/1.1 200 OK\r\n\r\nTUNNEL", true, nullptr},
        {"HTTP/1.0 200", 443, "HTTP/1.0 200 OK\r\n\r\nTUNNEL", true, nullptr},
        {"300 body bytes consumed exactly", 443,
         "HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n" + std::string(300, 'b') + "TUNNEL",
         true, nullptr},
        {"a chunked body", 443,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\nTUNNEL",
         true, nullptr},
        {"a redirect fails", 443, "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", false,
         "data: firstResponseLine = HTTP/1.1 302 Found"},
        {"a 200 in the reason text does not count", 443, "HTTP/1.1 500 Code 200 \r\n\r\n", false,
         "error: Non-success CONNECT response."},
        {"garbage fails", 443, "SSH-2.0-x 200 \r\n\r\n", false,
         "error: Non-success CONNECT response."},
        {"a 2 MiB chunk fails before it is read", 443,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" +
             std::string(4096, 'x'),
         false, "error: Proxy response body is too large."},
        {"a 2 MB Content-Length fails", 443,
         "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n", false,
         "error: Proxy response body is too large."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The proxy answers only after the blank line that ends the request header, so the
        // recorded request is complete even when the reply makes the client give up.
        ScriptedProxy proxy({Conn().request().send(row.reply)});
        ASSERT_NE(proxy.port(), 0);
        _clsTls settings;
        useHttpProxy(settings, proxy.port());
        ZavoraSocket sock;
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(zavora::httpProxyConnect(row.port == 443, sock, StringBuffer("example.com"),
                                           row.port, kTimeoutMs, settings, sp, log),
                  row.ok)
            << log.text();
        if (row.ok) {
            EXPECT_EQ(tunnelBytes(sock, 6), "TUNNEL");
            EXPECT_TRUE(hasLine(log, "info: HTTP proxy connect success"));
        } else {
            EXPECT_TRUE(hasLine(log, row.error)) << log.text();
            // The reason stays 0 for replies other than a 407, which lets a caller tell a proxy
            // that wants a login from one that failed in another way.
            EXPECT_EQ(sp.m_connectFailReason, 0u);
            // Failing has to be a decision made from the header or the chunk size. With a timeout
            // of three seconds, a client waiting for the announced body would exceed this limit.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        }
        const std::vector<std::string> got = proxy.received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], row.port == 80 ? req80 : req443);
    }
}

TEST(ProxyConnectTest, BasicAnswersA407OnceOnANewConnection) {
    // The refusal has a body of four bytes, "deny". It belongs to the first connection and must
    // not turn up in what is read from the second.
    const std::string basic407 =
        "HTTP/1.1 407 Proxy Authentication Required\r\n"
        "Proxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 4\r\n\r\ndeny";
    for (bool secondAccepted : {true, false}) {
        SCOPED_TRACE(secondAccepted ? "accepted" : "refused again");
        // Two scripted connections are needed because the answer with credentials is not sent on
        // the first one. When the second is refused as well, the script has no third, and the
        // count below confirms that exactly two were used.
        ScriptedProxy proxy({Conn().request().send(basic407),
                             Conn().request().send(secondAccepted ? "HTTP/1.1 200 OK\r\n\r\nTUNNEL"
                                                                  : basic407)});
        ASSERT_NE(proxy.port(), 0);
        _clsTls settings;
        useHttpProxy(settings, proxy.port(), "", "user", "pass");
        ZavoraSocket sock;
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        EXPECT_EQ(zavora::httpProxyConnect(true, sock, StringBuffer("example.com"), 443,
                                           kTimeoutMs, settings, sp, log),
                  secondAccepted)
            << log.text();
        EXPECT_TRUE(hasLine(log, "info: Re-sending with Basic Authorization header..."));
        if (secondAccepted) {
            EXPECT_EQ(tunnelBytes(sock, 6), "TUNNEL");
        } else {
            // After the second refusal the caller is told the cause in two ways: by the reason
            // code and by the kept reply, whose first 12 characters cover the version and the
            // status.
            EXPECT_EQ(sp.m_connectFailReason, SocketParams::kConnectFailProxyHttpError);
            EXPECT_EQ(std::string(sp.m_proxyResponse.getString()).substr(0, 12), "HTTP/1.1 407");
        }
        // The encoded credentials go over the wire in the second request, as checked below, but
        // must not appear in the log.
        EXPECT_EQ(log.text().find("dXNlcjpwYXNz"), std::string::npos) << "credentials logged";
        const std::vector<std::string> got = proxy.received();
        ASSERT_EQ(got.size(), 2u);
        // The first request goes out without credentials although they are set, so a proxy that
        // asks for none does not receive them.
        EXPECT_EQ(got[0].find("Proxy-Authorization"), std::string::npos);
        // The expected text runs from the line before the authorization to the blank line at the
        // end, which fixes the place of the new line: before Host.
        EXPECT_NE(got[1].find("Proxy-Connection: Keep-Alive\r\n"
                              "Proxy-Authorization: Basic dXNlcjpwYXNz\r\nHost: example.com\r\n\r\n"),
                  std::string::npos)
            << got[1];
    }
}

TEST(ProxyConnectTest, NtlmExchangeAndTheRepliesAfterType3) {
    // The empty body, stated by a length of 0, tells the client that the next reply starts right
    // after this header on the same connection.
    const std::string challenge = std::string(
                                      "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                      "Proxy-Authenticate: NTLM ") +
                                  kType2 + "\r\nContent-Length: 0\r\n\r\n";
    struct Row {
        const char* what;
        std::string type3Reply;
        bool ok;
        uint32_t reason;
        const char* error;
    };
    // A 407 after the last message is final and sets the reason, whichever HTTP version it names.
    // Other failures leave the reason at 0.
    const Row rows[] = {
        {"200 opens the tunnel", "HTTP/1.1 200 Connection established\r\n\r\nTUNNEL", true, 0,
         nullptr},
        {"HTTP/1.0 407 fails with reason 50", "HTTP/1.0 407 Denied\r\n\r\n", false, 50,
         "data: firstResponseLine = HTTP/1.0 407 Denied"},
        {"a redirect fails", "HTTP/1.1 302 Found\r\n\r\n", false, 0,
         "error: Non-success CONNECT response."},
        {"garbage fails", "BAD REPLY\r\n\r\n", false, 0, "error: Non-success CONNECT response."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Both requests are steps of one connection, since the NTLM exchange belongs to the
        // connection it runs on. A client that reconnected between the messages would leave this
        // script waiting for its second request.
        ScriptedProxy proxy({Conn().request().send(challenge).request().send(row.type3Reply)});
        ASSERT_NE(proxy.port(), 0);
        _clsTls settings;
        // The method is given in lower case with spaces around it and must still select NTLM.
        useHttpProxy(settings, proxy.port(), " ntlm ", "User", "Password");
        (void)settings.httpProxyDomain.setFromUtf8("Domain");
        ZavoraSocket sock;
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        EXPECT_EQ(zavora::httpProxyConnect(false, sock, StringBuffer("example.com"), 80,
                                           kTimeoutMs, settings, sp, log),
                  row.ok)
            << log.text();
        EXPECT_EQ(sp.m_connectFailReason, row.reason);
        if (row.ok) {
            EXPECT_EQ(tunnelBytes(sock, 6), "TUNNEL");
            EXPECT_TRUE(hasLine(log, "info: NTLM proxy connect success"));
        } else {
            EXPECT_TRUE(hasLine(log, row.error)) << log.text();
        }
        EXPECT_EQ(log.text().find("Password"), std::string::npos);
        const std::vector<std::string> got = proxy.received();
        ASSERT_EQ(got.size(), 1u);
        // Unlike the Basic request, the authorization line comes last here, after Host. Both NTLM
        // requests share this head and differ in the message that follows it.
        const std::string head =
            "CONNECT example.com HTTP/1.1\r\nConnection: Keep-Alive\r\n"
            "Proxy-Connection: Keep-Alive\r\nHost: example.com\r\n"
            "Proxy-Authorization: NTLM ";
        ASSERT_EQ(got[0].substr(0, head.size()), head);
        EXPECT_EQ(got[0].substr(head.size(), 12), "TlRMTVNTUAAB");  // Type 1
        // The second request starts four characters after the start of the first blank line, CR LF
        // CR LF, because the recorded bytes of the connection run on without a gap.
        const size_t second = got[0].find("\r\n\r\n") + 4;
        ASSERT_EQ(got[0].substr(second, head.size()), head);
        EXPECT_EQ(got[0].substr(second + head.size(), 12), "TlRMTVNTUAAD");  // Type 3
    }
}

TEST(ProxyConnectTest, NtlmWithoutAChallengeFailsWithReason50) {
    // The proxy offers Basic only, while the settings ask for NTLM. The client must not fall back
    // to the other method: the log shows the failed exchange, and the count at the end shows that
    // no second connection was opened.
    ScriptedProxy proxy({Conn().request().send(
        "HTTP/1.1 407 Denied\r\nProxy-Authenticate: Basic realm=x\r\nContent-Length: 0\r\n\r\n")});
    ASSERT_NE(proxy.port(), 0);
    _clsTls settings;
    useHttpProxy(settings, proxy.port(), "NTLM", "User", "Password");
    ZavoraSocket sock;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    EXPECT_FALSE(zavora::httpProxyConnect(false, sock, StringBuffer("example.com"), 80, kTimeoutMs,
                                          settings, sp, log));
    EXPECT_EQ(sp.m_connectFailReason, SocketParams::kConnectFailProxyHttpError);
    EXPECT_TRUE(hasLine(log, "error: Error response from CONNECT request. (2)")) << log.text();
    EXPECT_TRUE(hasLine(log, "info: NTLM proxy connect failed"));
    EXPECT_EQ(proxy.received().size(), 1u);
}

TEST(ProxyConnectTest, ConnectRefusesATargetThatWouldAddHeaderLines) {
    zvtest::LoopbackListener listener;
    _clsTls settings;
    useHttpProxy(settings, listener.port());
    ZavoraSocket sock;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    // The host is written into the request line and the Host line, so a CR LF inside it would
    // start a header line of its own. It is refused before the proxy is connected to.
    EXPECT_FALSE(zavora::httpProxyConnect(false, sock, StringBuffer("a.com\r\nX-Injected: 1"), 80,
                                          kTimeoutMs, settings, sp, log));
    EXPECT_TRUE(hasLine(log, "error: Invalid CONNECT target host."));
    EXPECT_LT(listener.accept(100), 0);
}

// ---- What each proxy is asked for ----

// A proxy is asked for the destination the connect and the certificate check
// read from the host text: an address in its standard form (SOCKS5 address
// type 1 or 4, an IPv6 CONNECT target in brackets, RFC 9110 section 9.3.6),
// a name as it is, looked up (SOCKS4, SOCKS5 without a dot) once and under
// that name alone. SOCKS4 has no room for IPv6; a zone id names an
// interface of this machine. A refused destination sends nothing.
TEST(ProxyConnectTest, EachProxyIsAskedForTheDestinationThatWasChecked) {
    struct Row {
        int kind;  // 4, 5: SOCKS; 0: HTTP CONNECT
        const char* target;
        // For SOCKS5 this leaves out the three greeting bytes, which are the same in each row. It
        // is empty in rows that are refused.
        std::string sent;                // SOCKS: the CONNECT request (hex); CONNECT: the target
        const char* error;               // set: refused before anything is sent
        // An empty list is a check as well: the resolver must not have been asked at all, as for
        // addresses and for names that the proxy is to look up.
        std::vector<std::string> asked;  // the names the resolver is asked
    };
    // An IPv6 address takes 16 bytes in the request, thus 32 hex digits, with the groups that ::
    // stands for written out as zeros.
    const std::string v6loop = "00000000000000000000000000000001";
    const std::string v6other = "00000000000000000000157239500042";
    const std::vector<Row> rows = {
        {4, "0177.0.0.1", "040101bb7f00000100", nullptr, {}},
        {4, "127.1", "040101bb7f00000100", nullptr, {}},
        {4, "0x7f.1", "040101bb7f00000100", nullptr, {}},
        {4, "nodot", "040101bb0a01020300", nullptr, {"nodot"}},
        // No "www." attempt: www.onedot.test has an address, onedot.test none.
        {4,
         "onedot.test",
         "",
         "error: DNS lookup of target hostname failed. (for SOCKS4)",
         {"onedot.test"}},
        {4, "::1", "", "error: SOCKS4 cannot carry an IPv6 destination.", {}},
        {4, "[::1572:3950:42]", "", "error: SOCKS4 cannot carry an IPv6 destination.", {}},
        {4,
         "fe80::1%1",
         "",
         "error: A destination with a zone id cannot be reached through a proxy.",
         {}},
        {4,
         "127.0.0.1:443",
         "",
         "error: The proxy destination is neither an IP address nor a host name.",
         {}},
        {5, "0x7f.1", "050100017f00000101bb", nullptr, {}},
        {5, "1.2.3", "050100010102000301bb", nullptr, {}},
        {5, "::1", "05010004" + v6loop + "01bb", nullptr, {}},
        {5, "[::1]", "05010004" + v6loop + "01bb", nullptr, {}},
        {5, "[::1572:3950:42]", "05010004" + v6other + "01bb", nullptr, {}},
        {5, "nodot", "050100010a01020301bb", nullptr, {"nodot"}},
        {5,
         "onedot.test",
         "050100030b" + toHex(zvtest::bytesOf("onedot.test")) + "01bb",
         nullptr,
         {}},
        {5,
         "Example.COM",
         "050100030b" + toHex(zvtest::bytesOf("Example.COM")) + "01bb",
         nullptr,
         {}},
        {5,
         "fe80::1%1",
         "",
         "error: A destination with a zone id cannot be reached through a proxy.",
         {}},
        {5,
         "https://example.com",
         "",
         "error: The proxy destination is neither an IP address nor a host name.",
         {}},
        {0, "0177.0.0.1", "127.0.0.1", nullptr, {}},
        {0, "0x7f.1", "127.0.0.1", nullptr, {}},
        {0, "::1", "[::1]", nullptr, {}},
        {0, "[::1]", "[::1]", nullptr, {}},
        {0, "[::FFFF:7F00:1]", "[::ffff:127.0.0.1]", nullptr, {}},
        {0, "Example.COM", "Example.COM", nullptr, {}},
        {0, "fe80::1%1", "", "error: Invalid CONNECT target host.", {}},
        {0, "127.0.0.1:443", "", "error: Invalid CONNECT target host.", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.kind) + " " + row.target);
        zvtest::ScriptedResolver resolver;
        resolver.answer("nodot", "10.1.2.3");
        resolver.answer("www.onedot.test", "93.184.216.34");
        _clsTls settings;
        ZavoraSocket sock;
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        const StringBuffer target(row.target);
        // The row's kind of proxy, listening on port, asked for the target.
        const auto askProxy = [&](uint16_t port) {
            StringBuffer out;
            int32_t boundPort = 0;
            // CONNECT takes the target from the same text as the SOCKS calls but has no output
            // address. The out and boundPort variables exist only to satisfy the other two calls,
            // and their contents are not examined here.
            if (row.kind == 0) {
                useHttpProxy(settings, port);
                return zavora::httpProxyConnect(true, sock, target, 443, kTimeoutMs, settings, sp,
                                                log);
            }
            useSocks(settings, row.kind, port);
            return row.kind == 4 ? zavora::socks4Connect(sock, target, 443, kTimeoutMs, settings,
                                                         out, sp, log)
                                 : zavora::socks5Connect(sock, target, 443, kTimeoutMs, settings,
                                                         out, boundPort, sp, log);
        };
        // Refused rows use a bare listener instead of the scripted proxy, since all that matters
        // is that no connection arrives. The list of lookups is compared too, because a name may
        // have been asked for before the refusal.
        if (row.error != nullptr) {
            zvtest::LoopbackListener listener;
            ASSERT_TRUE(listener.ok());
            EXPECT_FALSE(askProxy(listener.port()));
            EXPECT_TRUE(hasLine(log, row.error)) << log.text();
            EXPECT_LT(listener.accept(100), 0) << "something reached the proxy";
            EXPECT_EQ(resolver.asked(), row.asked);
            continue;
        }
        Conn c;
        if (row.kind == 0) {
            c.request().send("HTTP/1.1 200 OK\r\n\r\nTUNNEL");
        } else if (row.kind == 4) {
            c.recv(row.sent.size() / 2).sendHex("005a000000000000").send("TUNNEL");
        } else {
            // The script follows the two SOCKS5 rounds: three greeting bytes and their answer,
            // then the connect request, whose length is taken from the row.
            c.recv(3)
                .sendHex("0500")
                .recv(row.sent.size() / 2)
                .sendHex("05000001000000000000")
                .send("TUNNEL");
        }
        ScriptedProxy proxy({c});
        ASSERT_NE(proxy.port(), 0);
        ASSERT_TRUE(askProxy(proxy.port())) << log.text();
        EXPECT_EQ(tunnelBytes(sock, 6), "TUNNEL");
        EXPECT_EQ(resolver.asked(), row.asked);
        const std::vector<std::string> got = proxy.received();
        ASSERT_EQ(got.size(), 1u);
        if (row.kind == 0) {
            // The target stands in two places: followed by the port in the request line and
            // without it in the Host line. Both must be the converted form and not the text that
            // was passed in.
            EXPECT_EQ(got[0], "CONNECT " + row.sent +
                                  ":443 HTTP/1.1\r\nConnection: Keep-Alive\r\n"
                                  "Proxy-Connection: Keep-Alive\r\nHost: " +
                                  row.sent + "\r\n\r\n");
        } else {
            const std::string hex = toHex(zvtest::bytesOf(got[0]));
            // For SOCKS5 the first six hex digits are the three greeting bytes, which the row does
            // not list.
            EXPECT_EQ(hex.substr(row.kind == 5 ? 6 : 0), row.sent);
        }
    }
}

// ---- Under a misbehaving layer ----

namespace {

// One proxy route: the script of a connection (the request, the reply, then
// the target's first bytes "TUNNEL"), the reply's size and the settings.
struct Route {
    const char* what;
    Conn script;
    // The number of bytes the proxy sends before the first byte of the tunnel, added up over all
    // its replies. The reset test takes it as the border between a connect that must fail and one
    // that must succeed, so it has to change along with the script.
    size_t replySize;
    // A plain function pointer, so the lambdas given for it cannot capture anything; the port
    // comes in as an argument.
    void (*use)(_clsTls& settings, uint16_t port);
};

std::vector<Route> routes() {
    // The three body bytes count as part of the reply. The connect step has to take them off the
    // stream, or the tunnel would begin with "abc".
    const std::string http = "HTTP/1.1 200 Connection established\r\nContent-Length: 3\r\n\r\nabc";
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    const std::string challenge = std::string(
                                      "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                      "Proxy-Authenticate: NTLM ") +
                                  kType2 + "\r\nContent-Length: 0\r\n\r\n";
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    // The reply sizes follow from the scripts: SOCKS4 answers with 8 bytes, and SOCKS5 with 2 for
    // the greeting plus 10 for the connect reply, which makes 12. For the HTTP routes the size is
    // taken from the text itself.
    return {
        {"SOCKS4", Conn().recv(9).sendHex("005a000000000000").send("TUNNEL"), 8,
         [](_clsTls& s, uint16_t port) { useSocks(s, 4, port); }},
        {"SOCKS5",
         Conn().recv(3).sendHex("0500").recv(10).sendHex("050000010a00000104d2").send("TUNNEL"),
         12, [](_clsTls& s, uint16_t port) { useSocks(s, 5, port); }},
        {"CONNECT, a body by length", Conn().request().send(http).send("TUNNEL"), http.size(),
         [](_clsTls& s, uint16_t port) { useHttpProxy(s, port); }},
        {"CONNECT, a chunked body", Conn().request().send(chunked).send("TUNNEL"), chunked.size(),
         [](_clsTls& s, uint16_t port) { useHttpProxy(s, port); }},
        // The reply is the challenge and the answer to Type 3.
        {"CONNECT with NTLM",
         Conn().request().send(challenge).request().send(established).send("TUNNEL"),
         challenge.size() + established.size(),
         [](_clsTls& s, uint16_t port) {
             useHttpProxy(s, port, "ntlm", "User", "Password");
             (void)s.httpProxyDomain.setFromUtf8("Domain");
         }},
    };
}

// A new connection object connects, without TLS, to 127.0.0.1:8080 through
// the proxy with the layer under the proxy step, then reads up to 6 bytes of
// the tunnel into `tunnel`.
bool connectThrough(zvtest::FaultyLayer& layer, void (*use)(_clsTls&, uint16_t), uint16_t port,
                    std::string& tunnel, zvtest::RecordingLog& log) {
    _clsTls settings;
    use(settings, port);
    // The connection is made without TLS, so the proxy step must not be limited to TLS
    // connections.
    settings.proxyConnectForTlsOnly = false;
    // The settings keep only the address of the caller's layer. The layer therefore has to outlive
    // the connect and the read that follows it, and the caller can read its counters afterwards.
    settings.streamLayer = &layer;
    zavora::RefPin<zavora::Socket2> conn(zavora::Socket2::createNew());
    SocketParams sp(nullptr);
    // Emptied before the connect, so after a failure the caller does not see bytes left from an
    // earlier round.
    tunnel.clear();
    if (!conn->socket2Connect(StringBuffer("127.0.0.1"), 8080, false, settings, kTimeoutMs, sp,
                              log)) {
        return false;
    }
    // The result of the read is dropped on purpose: a reset inside the tunnel makes the read fail,
    // while the bytes that came before it are what the caller compares. Only the result of the
    // connect is returned.
    zavora::DataBuffer got;
    (void)conn->receiveAtLeast(got, 6, 4096, kTimeoutMs, sp, log);
    tunnel.assign(reinterpret_cast<const char*>(got.getData()), got.getSize());
    return true;
}

}  // namespace

TEST(ProxyConnectTest, EveryStepOverALayerThatDeliversOneByteAtATime) {
    std::vector<Route> rows = routes();
    // Basic after a 407 opens a second connection: it gets a layer of its own.
    const std::string basic407 =
        "HTTP/1.1 407 Proxy Authentication Required\r\n"
        "Proxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 4\r\n\r\ndeny";
    for (Route& row : rows) {
        SCOPED_TRACE(row.what);
        ScriptedProxy proxy({row.script});
        ASSERT_NE(proxy.port(), 0);
        zvtest::FaultyLayer layer;
        // With one byte per read, each reply is cut at each possible place: inside a status line,
        // a chunk size or an address. Code that expects a whole message from a single read fails
        // here.
        layer.maxPerRead = 1;
        std::string tunnel;
        zvtest::RecordingLog log;
        EXPECT_TRUE(connectThrough(layer, row.use, proxy.port(), tunnel, log)) << log.text();
        EXPECT_EQ(tunnel, "TUNNEL");
        // One layer means one connection. The NTLM route, with its two requests, must get by with
        // that as well.
        EXPECT_EQ(layer.made, 1);
        EXPECT_EQ(proxy.received().size(), 1u);
    }
    ScriptedProxy proxy({Conn().request().send(basic407),
                         Conn().request().send("HTTP/1.1 200 OK\r\n\r\nTUNNEL")});
    ASSERT_NE(proxy.port(), 0);
    zvtest::FaultyLayer layer;
    layer.maxPerRead = 1;
    std::string tunnel;
    zvtest::RecordingLog log;
    EXPECT_TRUE(connectThrough(
        layer, [](_clsTls& s, uint16_t port) { useHttpProxy(s, port, "", "user", "pass"); },
        proxy.port(), tunnel, log))
        << log.text();
    EXPECT_EQ(tunnel, "TUNNEL");
    // The second connection gets a layer of its own, so the step after the reconnect is also read
    // byte by byte and does not bypass the test.
    EXPECT_EQ(layer.made, 2);
    const std::vector<std::string> got = proxy.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[1].find("Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos);
}

TEST(ProxyConnectTest, AResetAfterKBytesAcrossTheReplyFailsOrLeavesTheTunnelAtItsFirstByte) {
    for (const Route& row : routes()) {
        SCOPED_TRACE(row.what);
        // K runs across the whole reply and the first bytes of the tunnel;
        // one scripted connection for each.
        const size_t kMax = row.replySize + 6;
        ScriptedProxy proxy(std::vector<Conn>(kMax + 1, row.script));
        ASSERT_NE(proxy.port(), 0);
        for (size_t k = 0; k <= kMax; ++k) {
            SCOPED_TRACE(k);
            // A new layer for each k, as the limit counts the bytes of one connection.
            zvtest::FaultyLayer layer;
            layer.resetAfter = k;
            std::string tunnel;
            zvtest::RecordingLog log;
            const auto start = std::chrono::steady_clock::now();
            const bool ok = connectThrough(layer, row.use, proxy.port(), tunnel, log);
            // An injected reset has to end the call at once. Waiting for more bytes until the
            // timeout would take three seconds and fail here.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
            // With fewer bytes than the reply the connect must fail, and the log must name the
            // reset as the cause, not some misreading of the cut reply.
            if (k < row.replySize) {
                EXPECT_FALSE(ok);
                EXPECT_TRUE(hasLine(log, "error: Connection reset (injected).")) << log.text();
            } else {
                // The step read the reply to its last byte and not one past it.
                EXPECT_TRUE(ok) << log.text();
                // What is left after the reply belongs to the tunnel: for SOCKS4 and k = 10 that
                // is 10 - 8 = 2 bytes, so "TU". At k equal to the reply size the connect succeeds
                // with an empty tunnel.
                EXPECT_EQ(tunnel, std::string("TUNNEL").substr(0, k - row.replySize));
            }
        }
        // One connection for each k, no more: a connect that fails on a reset must not try again
        // by itself, as that would use up the script of a later round.
        EXPECT_EQ(proxy.received().size(), kMax + 1);
    }
}
