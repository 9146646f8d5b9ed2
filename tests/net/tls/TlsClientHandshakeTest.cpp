// The client handshake against openssl s_server on the loopback: TLS 1.3
// (each suite, x25519 and secp256r1, a HelloRetryRequest), TLS 1.2 with each
// key exchange (ECDHE with RSA and ECDSA signatures, DHE, RSA), older
// versions, resumption; a GET answered by s_server's page, and the secrets
// equal to the server's key log.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/log/LogNull.h"
#include "net/socket/clsTcp.h"
#include "net/socket/clsTls.h"
#include "net/tls/TlsEndpoint.h"
#include "net/tls/TlsKeyTestUtil.h"
#include "net/tls/TlsProtocolTestAccess.h"
#include "net/tls/TlsTestUtil.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace zavora {
namespace {

using zvtest::RecordingLog;
using zvtest::toHex;

// Key and certificate files made once for the whole run: "rsa" (2048
// bits), "rsapss" (a 2048-bit RSASSA-PSS key), "ec" (P-256) and "ec384"
// (P-384).
struct ServerKeys {
    zvtest::TempDir dir;
    bool ok = true;

    ServerKeys() {
        make("rsa", "-newkey rsa:2048");
        make("rsapss", "-newkey rsa-pss -pkeyopt rsa_keygen_bits:2048");
        make("ec", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
        make("ec384", "-newkey ec -pkeyopt ec_paramgen_curve:P-384");
    }
    void make(const std::string& kind, const std::string& keyArgs) {
        bool done = false;
        zvtest::runCommand("timeout 60 openssl req -x509 " + keyArgs + " -nodes -keyout '" +
                               key(kind) + "' -out '" + cert(kind) +
                               "' -days 2 -subj /CN=localhost 2>/dev/null",
                           &done);
        ok = ok && done;
    }
    std::string key(const std::string& kind) const { return dir.file(kind + "-key.pem"); }
    std::string cert(const std::string& kind) const { return dir.file(kind + "-cert.pem"); }

    static ServerKeys& get() {
        static ServerKeys keys;
        return keys;
    }
};

// s_server -www with a key log, serving `accepts` connections.
class WwwServer {
public:
    WwwServer(const std::string& kind, const std::vector<std::string>& extra, int accepts = 1) {
        ServerKeys& keys = ServerKeys::get();
        EXPECT_TRUE(keys.ok);
        keylog = dir.file("keylog.txt");
        std::vector<std::string> argv = {
            "timeout",   "60",           "openssl", "s_server", "-accept", "127.0.0.1:{port}",
            "-cert",     keys.cert(kind), "-key",   keys.key(kind), "-www", "-keylogfile",
            keylog,      "-naccept",     std::to_string(accepts)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        started = peer.startListening(argv);
        EXPECT_TRUE(started);
    }

    // The secret of a key-log line with this label and client random, or "".
    std::string logged(const std::string& label, const std::string& clientRandom) const {
        for (const std::string& line : zvtest::splitLines(zvtest::TempDir::read(keylog))) {
            const std::string head = label + " " + clientRandom + " ";
            if (line.size() > head.size() && line.compare(0, head.size(), head) == 0) {
                return line.substr(head.size());
            }
        }
        return "";
    }

    zvtest::TempDir dir;
    std::string keylog;
    zvtest::PeerProcess peer;
    bool started = false;
};

std::string lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// One client connection: handshake, GET, the whole page.
struct Client {
    TlsEndpoint ep;
    TlsProtocol tls;
    SocketParams sp{nullptr};
    RecordingLog log;
    _clsTls settings;
    std::string page;

    explicit Client(const std::string& options = "") { log.m_uncommonOptions.setString(options.c_str()); }

    bool handshake(uint16_t port) {
        {
            TlsEndpoint::SocketPin pin = ep.lockSocket();
            _clsTcp tcp;
            if (!pin->connectSocket(StringBuffer("127.0.0.1"), port, tcp, sp, log)) {
                return false;
            }
        }
        tls.resetTlsState(true, false, log);
        return tls.clientHandshake(false, StringBuffer("localhost"), ep, settings, 10000, sp, log);
    }

    bool get() {
        const std::string req = "GET / HTTP/1.0\r\n\r\n";
        if (!tls.sendApplicationData(reinterpret_cast<const uint8_t*>(req.data()),
                                     static_cast<uint32_t>(req.size()), ep, 5000, sp, log)) {
            return false;
        }
        for (int i = 0; i < 200 && page.find("</HTML>") == std::string::npos &&
                        page.find("</html>") == std::string::npos;
             ++i) {
            DataBuffer out;
            bool reneg = false;
            if (!tls.receiveApplicationData(ep, out, 5000, false, reneg, sp, log)) {
                break;
            }
            page.append(reinterpret_cast<const char*>(out.getData()), out.getSize());
        }
        return lower(page).find("http/1.0 200 ok") != std::string::npos;
    }

    std::string clientRandom() const {
        return lower(toHex(zvtest::dbBytes(TlsProtocolTestAccess::clientHello(tls)->m_random)));
    }
};

struct Case {
    const char* name;
    const char* kind;  // server key
    std::vector<std::string> serverArgs;
    const char* options;  // the log's uncommon options
    int versionCode;
    const char* protocol;  // as the page names it
    const char* suite;     // our name of the negotiated suite
};

// The handshake, s_server's page (returned) and the secrets against the key
// log.
std::string runCase(const Case& c) {
    SCOPED_TRACE(c.name);
    WwwServer server(c.kind, c.serverArgs);
    EXPECT_TRUE(server.started);
    if (!server.started) {
        return "";
    }
    Client client(c.options);
    client.settings.allowedTlsVersions = c.versionCode;
    client.settings.minAcceptableRsaSize = 1024;
    const bool connected = client.handshake(server.peer.port());
    EXPECT_TRUE(connected) << client.log.text();
    if (!connected) {
        return "";
    }
    EXPECT_STREQ(client.tls.suite().name, c.suite);
    // Only a server without our share's group asks for another.
    const bool retried = std::string(c.name) == "retry request";
    EXPECT_EQ(TlsProtocolTestAccess::sentSecondClientHello(client.tls), retried);
    // Each flight in one socket write: the hello (twice after a retry) and
    // the flight that ends with our Finished.
    EXPECT_EQ(TlsProtocolTestAccess::records(client.tls).socketWrites(), retried ? 3u : 2u);
    EXPECT_TRUE(client.get()) << client.page << "\n" << client.log.text();
    EXPECT_NE(client.page.find(std::string("Protocol  : ") + c.protocol), std::string::npos)
        << client.page;
    const std::string cr = client.clientRandom();
    if (std::string(c.protocol) == "TLSv1.3") {
        EXPECT_EQ(
            server.logged("CLIENT_TRAFFIC_SECRET_0", cr),
            lower(toHex(zvtest::dbBytes(TlsProtocolTestAccess::clientTrafficSecret(client.tls)))));
        EXPECT_EQ(
            server.logged("SERVER_TRAFFIC_SECRET_0", cr),
            lower(toHex(zvtest::dbBytes(TlsProtocolTestAccess::serverTrafficSecret(client.tls)))));
    } else {
        EXPECT_EQ(server.logged("CLIENT_RANDOM", cr),
                  lower(toHex(zvtest::dbBytes(TlsProtocolTestAccess::masterSecret(client.tls)))));
    }
    return client.page;
}

TEST(TlsClientHandshakeLive, Tls13WithEachSuiteAndGroup) {
    const std::vector<Case> cases = {
        {"aes128", "rsa", {"-ciphersuites", "TLS_AES_128_GCM_SHA256"}, "EnableTls13", 0,
         "TLSv1.3", "TLS_AES_128_GCM_SHA256"},
        {"aes256", "rsa", {"-ciphersuites", "TLS_AES_256_GCM_SHA384"}, "EnableTls13", 0,
         "TLSv1.3", "TLS_AES_256_GCM_SHA384"},
        {"chacha", "ec", {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, "EnableTls13", 0,
         "TLSv1.3", "TLS_CHACHA20_POLY1305_SHA256"},
        // P-256 only: our x25519 share is refused and the retry completes.
        {"retry request", "rsa", {"-groups", "P-256"}, "EnableTls13", 333, "TLSv1.3",
         "TLS_AES_128_GCM_SHA256"},
        {"p256 share", "ec", {"-groups", "P-256"}, "EnableTls13,Tls13KeyShareSecp256r1", 0,
         "TLSv1.3", "TLS_AES_128_GCM_SHA256"},
    };
    for (const Case& c : cases) {
        runCase(c);
    }
}

// A P-384 ECDSA certificate: its CertificateVerify in TLS 1.3 with each
// suite, and a TLS 1.2 ServerKeyExchange signed with ECDSA and SHA-384 only,
// both of which need the scheme offered.
TEST(TlsClientHandshakeLive, EcdsaP384Certificate) {
    const std::vector<Case> cases = {
        {"tls13 aes128", "ec384", {"-ciphersuites", "TLS_AES_128_GCM_SHA256"}, "EnableTls13", 0,
         "TLSv1.3", "TLS_AES_128_GCM_SHA256"},
        {"tls13 aes256", "ec384", {"-ciphersuites", "TLS_AES_256_GCM_SHA384"}, "EnableTls13", 0,
         "TLSv1.3", "TLS_AES_256_GCM_SHA384"},
        {"tls13 chacha", "ec384", {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
         "EnableTls13", 0, "TLSv1.3", "TLS_CHACHA20_POLY1305_SHA256"},
        {"tls12 ecdsa+sha384", "ec384",
         {"-no_tls1_3", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256", "-sigalgs", "ECDSA+SHA384"},
         "", 0, "TLSv1.2", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
    };
    for (const Case& c : cases) {
        runCase(c);
    }
}

// A scripted server whose ServerKeyExchange is signed properly but carries
// a group the client must refuse: each is refused with its message and
// alert before any key exchange is sent; the same server with a sound group
// gets the ClientKeyExchange.
TEST(TlsClientHandshakeLive, ScriptedDheGroupsAreRefused) {
    struct GroupCase {
        const char* mode;
        const char* line;  // our error, or null for the sound group
        const char* said;  // the scripted server's report
    };
    const std::vector<GroupCase> cases = {
        {"g1", "error: The server's DHE generator is outside [2, p-2].", "alert 2 47\n"},
        {"gpm1", "error: The server's DHE generator is outside [2, p-2].", "alert 2 47\n"},
        {"even-p", "error: The server's DHE prime is even.", "alert 2 47\n"},
        {"p1024", "error: The server's DHE group is too small (below 2048 bits).",
         "alert 2 71\n"},
        {"good", nullptr, "keyexchange\n"},
    };
    zvtest::TempDir dir;
    for (const GroupCase& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string out = dir.file(std::string(c.mode) + ".out");
        zvtest::PeerProcess server;
        server.logPath = dir.file(std::string(c.mode) + ".log");
        ASSERT_TRUE(server.startListening(
            {"timeout", "30", "/usr/bin/python3",
             zvtest::sourceDir() + "/tests/net/tls/tls12_dhe_scripted_server.py", "{port}", c.mode,
             out}));
        Client client;
        EXPECT_FALSE(client.handshake(server.port()));
        if (c.line != nullptr) {
            EXPECT_TRUE(zvtest::hasLine(client.log, c.line)) << client.log.text();
            EXPECT_TRUE(zvtest::hasLine(client.log, "error: Failed to build ClientKeyExchange"));
        } else {
            EXPECT_TRUE(zvtest::hasLine(client.log, "info: Sent ClientKeyExchange message."))
                << client.log.text();
        }
        const std::string said = zvtest::TempDir::readOnceWritten(out);
        EXPECT_EQ(said, c.said) << zvtest::TempDir::read(server.logPath);
    }
}

// An RSASSA-PSS key (rsa_pss_pss_* schemes) and an rsaEncryption key
// (rsa_pss_rsae_*) sign TLS 1.3 CertificateVerify with MGF1 under the
// scheme's hash and a salt as long as that hash, which the client requires
// (RFC 8446 4.2.3).
TEST(TlsClientHandshakeLive, RsaPssCertificateVerify) {
    const std::vector<Case> cases = {
        {"rsassa-pss key", "rsapss", {"-ciphersuites", "TLS_AES_128_GCM_SHA256"}, "EnableTls13",
         0, "TLSv1.3", "TLS_AES_128_GCM_SHA256"},
        {"rsassa-pss key, sha384 scheme", "rsapss",
         {"-ciphersuites", "TLS_AES_256_GCM_SHA384", "-sigalgs", "rsa_pss_pss_sha384"},
         "EnableTls13", 0, "TLSv1.3", "TLS_AES_256_GCM_SHA384"},
        {"rsaEncryption key, sha512 scheme", "rsa",
         {"-ciphersuites", "TLS_AES_128_GCM_SHA256", "-sigalgs", "rsa_pss_rsae_sha512"},
         "EnableTls13", 0, "TLSv1.3", "TLS_AES_128_GCM_SHA256"},
    };
    for (const Case& c : cases) {
        runCase(c);
    }
}

// A DHE group below 2048 bits (the 1024-bit MODP group of RFC 2409) is
// refused with a message before any key is computed with it.
TEST(TlsClientHandshakeLive, SmallDheGroupIsRefused) {
    zvtest::TempDir dir;
    const std::string params = dir.file("dh1024.pem");
    bool made = false;
    zvtest::runCommand(
        "python3 -c 'import sys\n"
        "from cryptography.hazmat.primitives.asymmetric import dh\n"
        "from cryptography.hazmat.primitives import serialization as s\n"
        "p = int(\"FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B2"
        "2514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9"
        "A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF"
        "\", 16)\n"
        "sys.stdout.buffer.write(dh.DHParameterNumbers(p, 2).parameters().parameter_bytes("
        "s.Encoding.PEM, s.ParameterFormat.PKCS3))' > '" +
            params + "'",
        &made);
    ASSERT_TRUE(made);
    WwwServer server("rsa", {"-no_tls1_3", "-cipher", "DHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0",
                             "-dhparam", params});
    ASSERT_TRUE(server.started);
    Client client;
    client.settings.minAcceptableRsaSize = 1024;
    EXPECT_FALSE(client.handshake(server.peer.port()));
    EXPECT_TRUE(zvtest::hasLine(client.log,
                                "error: The server's DHE group is too small (below 2048 bits)."))
        << client.log.text();
    EXPECT_TRUE(zvtest::hasLine(client.log, "data: dhPrimeBits = 1024"));
}

// TLS 1.2: each key exchange, ECDHE on each curve, the signature forms of
// the ServerKeyExchange.
TEST(TlsClientHandshakeLive, Tls12WithEachKeyExchange) {
    const std::vector<std::string> v12 = {"-no_tls1_3"};
    auto args = [&](std::initializer_list<std::string> more) {
        std::vector<std::string> a = v12;
        a.insert(a.end(), more);
        return a;
    };
    const std::vector<Case> cases = {
        {"ecdhe-rsa gcm", "rsa", args({"-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}), "", 0,
         "TLSv1.2", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
        {"ecdhe-rsa gcm384", "rsa", args({"-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}), "", 0,
         "TLSv1.2", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
        {"ecdhe-rsa cbc sha", "rsa", args({"-cipher", "ECDHE-RSA-AES128-SHA"}), "", 0,
         "TLSv1.2", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
        {"ecdhe-rsa cbc sha384", "rsa", args({"-cipher", "ECDHE-RSA-AES256-SHA384"}), "", 0,
         "TLSv1.2", "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384"},
        {"ecdhe-rsa chacha", "rsa", args({"-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}), "", 0,
         "TLSv1.2", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
        {"ecdhe-ecdsa gcm", "ec", args({"-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}), "", 0,
         "TLSv1.2", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
        {"ecdhe-ecdsa cbc sha256", "ec", args({"-cipher", "ECDHE-ECDSA-AES128-SHA256"}), "", 0,
         "TLSv1.2", "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256"},
        {"ecdhe-ecdsa chacha", "ec", args({"-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}), "", 0,
         "TLSv1.2", "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
        {"dhe-rsa gcm", "rsa", args({"-cipher", "DHE-RSA-AES128-GCM-SHA256"}), "", 0, "TLSv1.2",
         "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256"},
        {"dhe-rsa cbc", "rsa", args({"-cipher", "DHE-RSA-AES256-SHA256"}), "", 0, "TLSv1.2",
         "TLS_DHE_RSA_WITH_AES_256_CBC_SHA256"},
        {"rsa gcm", "rsa", args({"-cipher", "AES256-GCM-SHA384"}), "", 0, "TLSv1.2",
         "TLS_RSA_WITH_AES_256_GCM_SHA384"},
        {"rsa cbc", "rsa", args({"-cipher", "AES128-SHA"}), "", 0, "TLSv1.2",
         "TLS_RSA_WITH_AES_128_CBC_SHA"},
        {"p384", "rsa", args({"-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-groups", "P-384"}), "",
         0, "TLSv1.2", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
        {"p521", "rsa", args({"-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-groups", "P-521"}), "",
         0, "TLSv1.2", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
        {"x25519", "ec", args({"-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256", "-groups", "X25519"}),
         "", 0, "TLSv1.2", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
        // The ServerKeyExchange signed with PKCS#1 v1.5 and with RSA-PSS.
        {"pkcs1 signature", "rsa",
         args({"-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-sigalgs", "RSA+SHA384"}), "", 0,
         "TLSv1.2", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
        {"pss signature", "rsa",
         args({"-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-sigalgs", "rsa_pss_rsae_sha512"}), "",
         0, "TLSv1.2", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
        // With TLS 1.3 offered a TLS 1.2 server still completes.
        {"tls13 offered", "rsa", args({}), "EnableTls13", 0, "TLSv1.2",
         "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
    };
    for (const Case& c : cases) {
        runCase(c);
    }
}

// s_server cutting every record it sends to 512 bytes: its Certificate (and
// in TLS 1.2 a DHE ServerKeyExchange) spans two records, which the client
// joins (RFC 5246 6.2.1, RFC 8446 5.1).
TEST(TlsClientHandshakeLive, ServerRecordsOf512Bytes) {
    const std::vector<Case> cases = {
        {"tls13",
         "rsa",
         {"-max_send_frag", "512", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
         "EnableTls13",
         0,
         "TLSv1.3",
         "TLS_AES_128_GCM_SHA256"},
        {"tls12 ecdhe",
         "rsa",
         {"-no_tls1_3", "-max_send_frag", "512", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
         "",
         0,
         "TLSv1.2",
         "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
        {"tls12 dhe",
         "rsa",
         {"-no_tls1_3", "-max_send_frag", "512", "-cipher", "DHE-RSA-AES128-GCM-SHA256"},
         "",
         0,
         "TLSv1.2",
         "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256"},
        {"tls10",
         "rsa",
         {"-tls1", "-max_send_frag", "512", "-cipher", "DEFAULT:@SECLEVEL=0"},
         "",
         0,
         "TLSv1",
         "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
    };
    for (const Case& c : cases) {
        runCase(c);
    }
}

// TLS 1.0 and 1.1 at openssl's lowest security level.
TEST(TlsClientHandshakeLive, OlderVersions) {
    const std::vector<Case> cases = {
        {"tls11 ecdhe", "rsa", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, "", 0, "TLSv1.1",
         "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
        {"tls10 ecdhe", "rsa", {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, "", 0, "TLSv1",
         "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
        {"tls10 ecdsa", "ec", {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, "", 0, "TLSv1",
         "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"},
        {"tls10 dhe", "rsa", {"-tls1", "-cipher", "DHE-RSA-AES128-SHA:@SECLEVEL=0"}, "", 0,
         "TLSv1", "TLS_DHE_RSA_WITH_AES_128_CBC_SHA"},
        {"tls11 rsa", "rsa", {"-tls1_1", "-cipher", "AES256-SHA:@SECLEVEL=0"}, "", 0, "TLSv1.1",
         "TLS_RSA_WITH_AES_256_CBC_SHA"},
    };
    for (const Case& c : cases) {
        runCase(c);
    }
}

// A remembered TLS 1.2 session is resumed (s_server's page says "Reused");
// with -no_cache the second connection runs a full handshake; a TLS 1.3
// session is never remembered.
TEST(TlsClientHandshakeLive, ResumptionOfARememberedSession) {
    struct ResumeCase {
        const char* name;
        std::vector<std::string> serverArgs;
        bool reused;
    };
    for (const ResumeCase& c :
         {ResumeCase{"cached", {"-no_tls1_3"}, true},
          ResumeCase{"no cache", {"-no_tls1_3", "-no_cache", "-no_ticket"}, false}}) {
        SCOPED_TRACE(c.name);
        WwwServer server("rsa", c.serverArgs, 2);
        ASSERT_TRUE(server.started);
        TlsSessionInfo session;
        {
            Client first;
            ASSERT_TRUE(first.handshake(server.peer.port())) << first.log.text();
            ASSERT_TRUE(first.get());
            ASSERT_EQ(first.tls.getSessionInfo(session), c.reused);
            if (!c.reused) {
                // No id to resume by: the session is not remembered.
                EXPECT_EQ(session.sessionId.getSize(), 0u);
                continue;
            }
        }
        Client second;
        second.sp.m_resumeTlsSession = true;
        second.sp.m_tlsSessionInfo = &session;
        ASSERT_TRUE(second.handshake(server.peer.port())) << second.log.text();
        EXPECT_TRUE(second.tls.isSessionReused());
        ASSERT_TRUE(second.get()) << second.log.text();
        EXPECT_NE(second.page.find("Reused, TLSv1.2"), std::string::npos) << second.page;
        EXPECT_EQ(server.logged("CLIENT_RANDOM", second.clientRandom()),
                  lower(toHex(zvtest::dbBytes(session.masterSecret))));
    }
    // TLS 1.3: nothing to remember.
    WwwServer server("rsa", {});
    ASSERT_TRUE(server.started);
    Client c("EnableTls13");
    ASSERT_TRUE(c.handshake(server.peer.port())) << c.log.text();
    TlsSessionInfo session;
    EXPECT_FALSE(c.tls.getSessionInfo(session));
    EXPECT_EQ(session.sessionId.getSize(), 0u);
    EXPECT_EQ(session.masterSecret.getSize(), 0u);
}

// A server that asks for a client certificate (and does without one) gets an
// empty Certificate and the handshake completes: s_server's page shows no
// client certificate, and in TLS 1.3 its key log holds our application
// secrets, which come from the transcript through its Finished, while its
// check of our Finished covers our Certificate.
TEST(TlsClientHandshakeLive, AnEmptyCertificateAnswersACertificateRequest) {
    const std::vector<Case> cases = {
        {"tls12", "rsa", {"-no_tls1_3", "-verify", "1"}, "", 0, "TLSv1.2",
         "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
        {"tls10", "rsa", {"-tls1", "-verify", "1", "-cipher", "DEFAULT:@SECLEVEL=0"}, "", 0,
         "TLSv1", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
        {"tls13 sha256", "rsa", {"-tls1_3", "-verify", "1"}, "EnableTls13", 0, "TLSv1.3",
         "TLS_AES_128_GCM_SHA256"},
        {"tls13 sha384", "ec",
         {"-tls1_3", "-verify", "1", "-ciphersuites", "TLS_AES_256_GCM_SHA384"}, "EnableTls13",
         0, "TLSv1.3", "TLS_AES_256_GCM_SHA384"},
        // After a HelloRetryRequest the transcript starts with message_hash.
        {"retry request", "rsa", {"-tls1_3", "-verify", "1", "-groups", "P-256"}, "EnableTls13",
         0, "TLSv1.3", "TLS_AES_128_GCM_SHA256"},
        // TLS 1.3 offered, TLS 1.2 chosen: the TLS 1.2 request and answer.
        {"tls12 with tls13 offered", "rsa", {"-no_tls1_3", "-verify", "1"}, "EnableTls13", 0,
         "TLSv1.2", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
    };
    for (const Case& c : cases) {
        const std::string page = runCase(c);
        EXPECT_NE(page.find("no client certificate available"), std::string::npos)
            << c.name << "\n" << page;
    }
}

// The version rules against what servers offer.
TEST(TlsClientHandshakeLive, VersionRules) {
    runCase({"333 with tls13", "rsa", {}, "EnableTls13", 333, "TLSv1.3",
             "TLS_AES_128_GCM_SHA256"});
    WwwServer server("rsa", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"});
    ASSERT_TRUE(server.started);
    Client c;
    c.settings.allowedTlsVersions = 33;
    EXPECT_FALSE(c.handshake(server.peer.port()));
    EXPECT_EQ(c.sp.m_connectFailReason, 107);
    EXPECT_TRUE(zvtest::hasLine(
        c.log, "error: Server did not choose the exact version of SSL/TLS that is required."))
        << c.log.text();
}

// s_server's "R" command renegotiates in the middle of a connection; the
// data sent afterwards arrives.
TEST(TlsClientHandshakeLive, ServerRequestedRenegotiation) {
    ServerKeys& keys = ServerKeys::get();
    ASSERT_TRUE(keys.ok);
    // s_server reads its commands from a pipe the test writes once the
    // first handshake is over.
    zvtest::TempDir dir;
    const std::string fifo = dir.file("commands");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int commands = ::open(fifo.c_str(), O_RDWR);
    ASSERT_GE(commands, 0);
    zvtest::PeerProcess peer;
    const std::string cmd = "timeout 30 openssl s_server -accept 127.0.0.1:{port} -cert '" +
                            keys.cert("rsa") + "' -key '" + keys.key("rsa") +
                            "' -no_tls1_3 -naccept 1 < '" + fifo + "'";
    ASSERT_TRUE(peer.startListening({"sh", "-c", cmd}));
    Client c;
    ASSERT_TRUE(c.handshake(peer.port())) << c.log.text();
    // One command a read: the line of data follows once the renegotiation
    // has had time to run.
    ASSERT_EQ(::write(commands, "R\n", 2), 2);
    std::thread later([commands] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const std::string line = "after-renegotiation\n";
        (void)!::write(commands, line.data(), line.size());
    });
    std::string got;
    bool renegotiated = false;
    for (int i = 0; i < 20 && got.find("after-renegotiation") == std::string::npos; ++i) {
        DataBuffer out;
        bool reneg = false;
        if (!c.tls.receiveApplicationData(c.ep, out, 8000, false, reneg, c.sp, c.log)) {
            break;
        }
        renegotiated = renegotiated || reneg;
        got.append(reinterpret_cast<const char*>(out.getData()), out.getSize());
    }
    EXPECT_TRUE(renegotiated) << c.log.text();
    EXPECT_NE(got.find("after-renegotiation"), std::string::npos) << c.log.text();
    later.join();
    ::close(commands);
}

// gnutls-serv with a priority string enabling them: the triple DES and RC4
// rows, with the master secret equal to gnutls's key log.
TEST(TlsClientHandshakeLive, GnutlsTripleDesAndRc4) {
    if (!zvtest::haveCommand("gnutls-serv")) {
        GTEST_SKIP() << "gnutls-serv is not installed";
    }
    struct Row {
        const char* kx;
        const char* cipher;
        const char* mac;
        const char* suite;
    };
    const Row rows[] = {
        {"RSA", "3DES-CBC", "SHA1", "TLS_RSA_WITH_3DES_EDE_CBC_SHA"},
        {"ECDHE-RSA", "3DES-CBC", "SHA1", "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"},
        {"DHE-RSA", "3DES-CBC", "SHA1", "TLS_DHE_RSA_WITH_3DES_EDE_CBC_SHA"},
        {"RSA", "ARCFOUR-128", "SHA1", "TLS_RSA_WITH_RC4_128_SHA"},
        {"RSA", "ARCFOUR-128", "MD5", "TLS_RSA_WITH_RC4_128_MD5"},
        {"ECDHE-RSA", "ARCFOUR-128", "SHA1", "TLS_ECDHE_RSA_WITH_RC4_128_SHA"},
    };
    ServerKeys& keys = ServerKeys::get();
    ASSERT_TRUE(keys.ok);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.suite);
        zvtest::TempDir dir;
        const std::string keylog = dir.file("keylog.txt");
        const std::string priority = std::string("NONE:+VERS-TLS1.2:+") + row.cipher + ":+" +
                                     row.mac + ":+" + row.kx +
                                     ":+COMP-NULL:+SIGN-ALL:+GROUP-ALL:%UNSAFE_RENEGOTIATION";
        zvtest::PeerProcess peer;
        ASSERT_TRUE(peer.startListening({"env", "SSLKEYLOGFILE=" + keylog, "timeout", "60",
                                         "gnutls-serv", "--http", "--port", "{port}",
                                         "--x509certfile", keys.cert("rsa"), "--x509keyfile",
                                         keys.key("rsa"), "--priority", priority}));
        Client c;
        ASSERT_TRUE(c.handshake(peer.port())) << c.log.text();
        EXPECT_STREQ(c.tls.suite().name, row.suite);
        EXPECT_TRUE(c.get()) << c.page << c.log.text();
        std::string logged;
        for (const std::string& line : zvtest::splitLines(zvtest::TempDir::read(keylog))) {
            const std::string head = "CLIENT_RANDOM " + c.clientRandom() + " ";
            if (line.compare(0, head.size(), head) == 0) {
                logged = lower(line.substr(head.size()));
            }
        }
        EXPECT_EQ(logged,
                  lower(toHex(zvtest::dbBytes(TlsProtocolTestAccess::masterSecret(c.tls)))));
    }
}

}  // namespace
}  // namespace zavora
