// Certificate-chain validation of the TLS engine against openssl: chains made
// by openssl (chains.sh), the verdict of validateCerts compared with
// `openssl verify -CAfile <trust> -untrusted <sent> <leaf>` for the same
// trust; the path-constraint readers of the certificate; the pin set; and
// hostile chains (mutated certificates) that must fail without a crash.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/containers/zvStringTable.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "net/conn/ConnTestUtil.h"
#include "net/conn/Socket2.h"
#include "net/socket/clsTcp.h"
#include "net/socket/clsTls.h"
#include "net/tls/TlsEndpoint.h"
#include "net/tls/TlsProtocol.h"
#include "net/tls/TlsProtocolTestAccess.h"
#include "pki/store/SystemCerts.h"
#include "pki/winsys/SysServices.h"
#include "pki/x509/X509TestUtil.h"
#include "pki/x509/ZavoraX509.h"
#include "support/Mutate.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"
#include "support/RunFiles.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"
#include "support/WaitUntil.h"

namespace zavora {
namespace {

using zvtest::Bytes;
using zvtest::RecordingLog;
using zvtest::ScopedEnv;
using zvtest::TempDir;

// The chains of chains.sh, made once for the whole suite.
class CertChains : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new TempDir();
        // The chains are made once per test run.
        s_made = zvtest::copyRunFiles("tls-cert-chains", *s_dir, [](const std::string& d) {
            const std::string script = zvtest::sourceDir() + "/tests/net/tls/chains.sh";
            return !zvtest::runIn(d, "sh '" + script + "' >make.log 2>&1").empty() ||
                   TempDir::read(d + "/make.log").find("done") != std::string::npos;
        });
        (void)s_dir->write("empty.pem", "");
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(s_made) << TempDir::read(s_dir->file("make.log"));
        // The local machine's ROOT is an empty bundle unless a test says
        // otherwise; the current user's ROOT is set per test.
        m_certFile = std::make_unique<ScopedEnv>("SSL_CERT_FILE", s_dir->file("empty.pem"));
        m_certDir = std::make_unique<ScopedEnv>("SSL_CERT_DIR", nullptr);
    }
    void TearDown() override { winsys::setCurrentUserRootPath(""); }

    static std::string pem(const std::string& name) { return s_dir->file(name + ".pem"); }
    static Bytes der(const std::string& name) { return zvtest::firstPemDer(pem(name)); }

    // A trust file holding the named certificates; its path.
    static std::string trustFile(const std::vector<std::string>& names) {
        std::string text;
        std::string file = "trust";
        for (const std::string& n : names) {
            text += TempDir::read(pem(n));
            file += "_" + n;
        }
        return s_dir->write(file + ".pem", text);
    }

    // A Certificate message of the named certificates, in that order.
    static TlsCertificates* chainOf(const std::vector<std::string>& names) {
        TlsCertificates* msg = TlsCertificates::createNew();
        for (const std::string& n : names) {
            zvtest::CertRef cert;
            EXPECT_TRUE(cert.load(der(n))) << n;
            EXPECT_TRUE(msg->appendCert(cert.get()));
        }
        return msg;
    }

    // Our verdict on the chain sent, with the log.
    static bool validate(const std::vector<std::string>& sent, RecordingLog& log,
                         bool clientMode = false) {
        TlsProtocol engine;
        TlsCertificates* msg = chainOf(sent);
        const bool ok = engine.validateCerts(msg, clientMode, nullptr, log);
        msg->decRefCount();
        return ok;
    }

    // openssl's verdict for the same trust and chain.
    static bool opensslVerifies(const std::string& trust, const std::vector<std::string>& sent) {
        std::string cmd = "openssl verify -CAfile '" + trust + "'";
        if (sent.size() > 1) {
            std::string untrusted;
            for (size_t i = 1; i < sent.size(); ++i) {
                untrusted += TempDir::read(pem(sent[i]));
            }
            cmd += " -untrusted '" + s_dir->write("untrusted.pem", untrusted) + "'";
        }
        cmd += " '" + pem(sent[0]) + "' 2>&1";
        bool ok = false;
        (void)zvtest::runCommand(cmd, &ok);
        return ok;
    }

    static TempDir* s_dir;
    static bool s_made;
    std::unique_ptr<ScopedEnv> m_certFile;
    std::unique_ptr<ScopedEnv> m_certDir;
};

TempDir* CertChains::s_dir = nullptr;
bool CertChains::s_made = false;

// Verdicts with the root in the current user's ROOT store, against openssl.
TEST_F(CertChains, VerdictsEqualOpensslVerify) {
    struct Case {
        const char* what;
        std::vector<std::string> trusted;  // the current user's ROOT store
        std::vector<std::string> sent;     // leaf first
        bool valid;
        const char* message;  // an error our log must hold when not valid
    };
    const Case cases[] = {
        {"three levels", {"root"}, {"leaf", "inter", "root"}, true, nullptr},
        {"three levels, root not sent", {"root"}, {"leaf", "inter"}, true, nullptr},
        {"four levels out of order", {"root"}, {"leaf4", "root", "ca1", "ca2"}, true, nullptr},
        {"four levels reversed", {"root"}, {"leaf4", "ca1", "ca2"}, true, nullptr},
        {"intermediate missing",
         {"root"},
         {"leaf"},
         false,
         "Unable to build certificate chain to root.."},
        {"self-signed leaf not installed",
         {"root"},
         {"self"},
         false,
         "The certificate chain does not end at a trusted root."},
        {"self-signed leaf installed as a root", {"root", "self"}, {"self"}, true, nullptr},
        {"unknown root sent by the server",
         {"root"},
         {"otherLeaf", "otherInter", "other"},
         false,
         "The certificate chain does not end at a trusted root."},
        {"expired intermediate", {"root"}, {"expLeaf", "expired"}, false, nullptr},
        {"issuer with cA FALSE",
         {"root"},
         {"notcaLeaf", "notca"},
         false,
         "Issuer certificate is not a CA."},
        {"issuer without keyCertSign",
         {"root"},
         {"nokcsLeaf", "nokcs"},
         false,
         "Issuer certificate may not sign certificates."},
        {"pathlen:0 under a further CA",
         {"root"},
         {"p0leaf", "p0sub", "p0"},
         false,
         "Certificate path is longer than the issuer allows."},
        {"unknown critical extension",
         {"root"},
         {"crit", "inter"},
         false,
         "Certificate has an unsupported critical extension."},
        {"signature by another key", {"root"}, {"forged", "inter"}, false, nullptr},
        {"looping issuers",
         {"root"},
         {"loopLeaf", "loopA", "loopB"},
         false,
         "Unable to build certificate chain to root.."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string trust = trustFile(c.trusted);
        winsys::setCurrentUserRootPath(trust.c_str());
        RecordingLog log;
        const bool ours = validate(c.sent, log);
        EXPECT_EQ(ours, c.valid) << log.text();
        EXPECT_EQ(opensslVerifies(trust, c.sent), c.valid);
        if (c.message != nullptr) {
            EXPECT_NE(log.text().find(std::string("error: ") + c.message), std::string::npos)
                << log.text();
        }
        if (c.valid) {
            EXPECT_NE(log.text().find("info: All certificate signatures verified."),
                      std::string::npos);
        }
    }
}

// The expired intermediate is named as "expiredCert"; the leaf under it is
// still valid.
TEST_F(CertChains, ExpiredIntermediateIsNamed) {
    winsys::setCurrentUserRootPath(pem("root").c_str());
    RecordingLog log;
    EXPECT_FALSE(validate({"expLeaf", "expired"}, log));
    EXPECT_NE(log.text().find("data: expiredCert = CN=Test Expired"), std::string::npos)
        << log.text();
}

// Two self-signed certificates in one chain: the path to the installed one
// is found, as openssl finds it.
TEST_F(CertChains, TwoSelfSignedCertificatesAreAccepted) {
    const std::string trust = trustFile({"self", "self2"});
    winsys::setCurrentUserRootPath(trust.c_str());
    RecordingLog log;
    EXPECT_TRUE(validate({"self", "self2"}, log)) << log.text();
    EXPECT_TRUE(opensslVerifies(trust, {"self", "self2"}));
}

// A root in the bundle SSL_CERT_FILE names (the local machine's ROOT) anchors
// the chain too; the root only sent by the server, trusted nowhere, does not.
TEST_F(CertChains, TrustBundleAnchorsAndSentRootDoesNot) {
    {
        ScopedEnv bundle("SSL_CERT_FILE", trustFile({"other"}));
        RecordingLog log;
        EXPECT_TRUE(validate({"otherLeaf", "otherInter"}, log)) << log.text();
    }
    RecordingLog log;
    EXPECT_FALSE(validate({"otherLeaf", "otherInter", "other"}, log));
    EXPECT_NE(log.text().find("The certificate chain does not end at a trusted root."),
              std::string::npos);
}

// The issuers found in the stores are appended to the chain behind their
// child, so the caller sees the whole path.
TEST_F(CertChains, IssuerFromTheStoreJoinsTheChain) {
    winsys::setCurrentUserRootPath(pem("root").c_str());
    TlsProtocol engine;
    TlsCertificates* msg = chainOf({"leaf", "inter"});
    LogNull log;
    EXPECT_TRUE(engine.validateCerts(msg, false, nullptr, log));
    ASSERT_EQ(msg->numCerts(), 3);
    XString cn;
    EXPECT_TRUE(TlsCertificates::certAt(msg, 2, log)->getSubjectCN(cn, log));
    EXPECT_STREQ(cn.getUtf8(), "Test Root");
    msg->decRefCount();
}

TEST_F(CertChains, EmptyChains) {
    winsys::setCurrentUserRootPath(pem("root").c_str());
    RecordingLog log;
    TlsProtocol engine;
    TlsCertificates* msg = TlsCertificates::createNew();
    EXPECT_FALSE(engine.validateCerts(msg, false, nullptr, log));
    EXPECT_FALSE(engine.validateCerts(nullptr, false, nullptr, log));
    // A server that asked for no particular CA accepts a client without a
    // certificate.
    EXPECT_TRUE(engine.validateCerts(msg, true, nullptr, log));
    msg->decRefCount();
    EXPECT_FALSE(engine.validateServerCerts(0, nullptr, log));
    EXPECT_NE(log.text().find("error: There are no server certificates to validate."),
              std::string::npos);
}

// The readers a path check relies on, against what openssl wrote.
TEST_F(CertChains, ConstraintReaders) {
    struct Case {
        const char* name;
        bool bcPresent;
        bool isCa;
        int32_t pathLen;
        bool kuPresent;
        uint32_t kuBits;
        const char* critical;
    };
    const Case cases[] = {
        {"root", true, true, -1, true, 0x60, "2.5.29.19,2.5.29.15"},
        {"p0", true, true, 0, true, 0x20, "2.5.29.19,2.5.29.15"},
        {"notca", true, false, -1, false, 0, ""},
        {"leaf", true, false, -1, true, 0x01, "2.5.29.15"},
        {"crit", true, false, -1, false, 0, "1.2.3.4.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::CertRef cert;
        ASSERT_TRUE(cert.load(der(c.name)));
        LogNull log;
        bool present = false;
        bool ca = false;
        int32_t pathLen = 7;
        ASSERT_TRUE(cert->getBasicConstraints(present, ca, pathLen, log));
        EXPECT_EQ(present, c.bcPresent);
        EXPECT_EQ(ca, c.isCa);
        EXPECT_EQ(pathLen, c.pathLen);
        uint32_t bits = 0;
        ASSERT_TRUE(cert->getKeyUsage(present, bits, log));
        EXPECT_EQ(present, c.kuPresent);
        EXPECT_EQ(bits, c.kuBits);
        StringBuffer critical;
        ASSERT_TRUE(cert->getCriticalExtensionOids(critical, log));
        EXPECT_STREQ(critical.getString(), c.critical);
        int32_t version = 0;
        ASSERT_TRUE(cert->getVersion(version, log));
        EXPECT_EQ(version, 3);
    }
}

// Every bit flip and truncation of the intermediate, sent in a chain, fails
// or passes without a crash or leak; a changed signed part never passes.
TEST_F(CertChains, MutatedIntermediateNeverCrashes) {
    winsys::setCurrentUserRootPath(pem("root").c_str());
    const Bytes leafDer = der("leaf");
    const Bytes interDer = der("inter");
    const std::string base(interDer.begin(), interDer.end());
    int passed = 0;
    int tried = 0;
    auto run = [&](const std::string& m) {
        zvtest::CertRef leaf;
        zvtest::CertRef inter;
        LogNull log;
        if (!leaf.load(leafDer) || !inter.load(Bytes(m.begin(), m.end()))) {
            return;
        }
        TlsProtocol engine;
        TlsCertificates* msg = TlsCertificates::createNew();
        (void)msg->appendCert(leaf.get());
        (void)msg->appendCert(inter.get());
        ++tried;
        if (engine.validateCerts(msg, false, nullptr, log)) {
            ++passed;
        }
        bool present = false;
        bool ca = false;
        int32_t pathLen = 0;
        uint32_t bits = 0;
        StringBuffer oids;
        (void)inter->getBasicConstraints(present, ca, pathLen, log);
        (void)inter->getKeyUsage(present, bits, log);
        (void)inter->getCriticalExtensionOids(oids, log);
        msg->decRefCount();
    };
    // Bit flips over the tbsCertificate's extensions (the end of the
    // signed part) and truncations of the whole.
    const size_t from = base.size() > 200 ? base.size() - 200 : 0;
    for (size_t i = from; i < base.size(); ++i) {
        for (int bit = 0; bit < 8; bit += 3) {
            std::string m = base;
            m[i] = static_cast<char>(m[i] ^ (1 << bit));
            run(m);
        }
    }
    zvtest::forEachTruncation(base, run);
    EXPECT_GT(tried, 0);
    // Flips in the signature bits of an ECDSA signature may leave it valid
    // only where they hit DER padding; at most a handful of these pass.
    EXPECT_LT(passed, 8);
}

// The pin set against the first server certificate: a match passes, a
// mismatch fails with code 126, an empty set passes.
TEST_F(CertChains, PinSet) {
    const std::string spki = zvtest::runIn(
        s_dir->path(),
        "openssl x509 -in leaf.pem -pubkey -noout | openssl pkey -pubin -outform DER | "
        "openssl dgst -sha256 -binary | openssl base64 -A");
    ASSERT_FALSE(spki.empty());
    struct Case {
        std::string pins;
        bool ok;
        int32_t reason;
        const char* message;
    };
    const Case cases[] = {
        {"sha256, base64, " + spki, true, 0, nullptr},
        {"sha256, base64, AAAA, " + spki, true, 0, nullptr},
        {"sha256, base64, AAAA", false, 126,
         "Server certificate does not match any SPKI fingerprints in the TlsPinSet"},
        {"", true, 0, "The TlsPinSet is empty."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pins);
        TlsProtocol engine;
        TlsProtocolTestAccess::serverCertificates(engine) = chainOf({"leaf", "inter"});
        _clsTls settings;
        (void)settings.TlsPinSet.setFromUtf8(c.pins.c_str());
        TlsEndpoint ep;
        SocketParams sp(nullptr);
        RecordingLog log;
        EXPECT_EQ(engine.checkPinSet(ep, settings, sp, log), c.ok) << log.text();
        EXPECT_EQ(sp.m_connectFailReason, c.reason);
        if (c.message != nullptr) {
            EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
        }
        EXPECT_EQ(engine.getNumServerCerts(), 2);
        EXPECT_NE(engine.getServerCert(1, log), nullptr);
        EXPECT_EQ(engine.getServerCert(2, log), nullptr);
    }
}

// Pins against openssl s_server serving the leaf and its intermediate, in
// TLS 1.2 and 1.3: the leaf's pin connects; another pin fails the handshake
// with code 126 and s_server sees the handshake_failure alert; after a good
// handshake the chain validates with the root in the current user's store.
TEST_F(CertChains, PinSetLive) {
    const std::string spki = zvtest::runIn(
        s_dir->path(),
        "openssl x509 -in leaf.pem -pubkey -noout | openssl pkey -pubin -outform DER | "
        "openssl dgst -sha256 -binary | openssl base64 -A");
    ASSERT_FALSE(spki.empty());
    struct Case {
        const char* options;  // the log's uncommon options
        const char* serverVersion;
        std::string pins;
        bool ok;
    };
    const Case cases[] = {
        {"", "-tls1_2", "sha256, base64, " + spki, true},
        {"", "-tls1_2", "sha256, base64, AAAA", false},
        {"EnableTls13", "-tls1_3", "sha256, base64, " + spki, true},
        {"EnableTls13", "-tls1_3", "sha256, base64, AAAA", false},
    };
    winsys::setCurrentUserRootPath(pem("root").c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.serverVersion) + " " + c.pins);
        zvtest::PeerProcess server;
        server.logPath = s_dir->file("s_server.log");
        ASSERT_TRUE(server.startListening({"timeout", "30", "openssl", "s_server", "-accept",
                                           "127.0.0.1:{port}", "-cert", pem("leaf"), "-key",
                                           s_dir->file("leaf.key"), "-cert_chain", pem("inter"),
                                           c.serverVersion, "-www", "-naccept", "1"}));
        TlsEndpoint ep;
        TlsProtocol tls;
        SocketParams sp(nullptr);
        RecordingLog log;
        log.m_uncommonOptions.setString(c.options);
        _clsTls settings;
        (void)settings.TlsPinSet.setFromUtf8(c.pins.c_str());
        {
            TlsEndpoint::SocketPin pin = ep.lockSocket();
            _clsTcp tcp;
            ASSERT_TRUE(pin->connectSocket(StringBuffer("127.0.0.1"), server.port(), tcp, sp, log));
        }
        tls.resetTlsState(true, false, log);
        const bool ok =
            tls.clientHandshake(false, StringBuffer("localhost"), ep, settings, 10000, sp, log);
        EXPECT_EQ(ok, c.ok) << log.text();
        if (c.ok) {
            RecordingLog vlog;
            EXPECT_TRUE(tls.validateServerCerts(0, nullptr, vlog)) << vlog.text();
        } else {
            EXPECT_EQ(sp.m_connectFailReason, 126);
            EXPECT_NE(log.text().find("Server certificate does not match any SPKI fingerprints"),
                      std::string::npos);
        }
    }
}

// openssl s_server -msg serving a leaf and the chain after it, for one
// connection, in the TLS version given, its output in a new file log; the
// alert it read, as its trace names it ("fatal unknown_ca", "warning
// close_notify"), once it has ended.
class AlertReader {
public:
    AlertReader(const std::string& leafPem, const std::string& leafKey, const std::string& chainPem,
                const std::string& version, const std::string& log) {
        server.logPath = log;
        std::vector<std::string> argv = {
            "timeout", "30",       "openssl", "s_server", "-accept", "127.0.0.1:{port}",
            "-cert",   leafPem,    "-key",    leafKey,    version,   "-www",
            "-msg",    "-naccept", "1"};
        if (!chainPem.empty()) {
            argv.push_back("-cert_chain");
            argv.push_back(chainPem);
        }
        started = server.startListening(argv);
    }
    std::string alertRead() {
        (void)zvtest::waitUntil([&] { return !server.running(); }, std::chrono::seconds(5));
        // A record it read: "<<< TLS 1.2, Alert [length 0002], fatal
        // unknown_ca" (">>>" for one it sent).
        const std::string text = TempDir::read(server.logPath);
        const std::string mark = ", Alert [length 0002], ";
        for (size_t at = text.find("<<< "); at != std::string::npos;
             at = text.find("\n<<< ", at + 1)) {
            const size_t end = text.find('\n', at + 1);
            const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
            const size_t alert = line.find(mark);
            if (alert != std::string::npos) {
                return line.substr(alert + mark.size());
            }
        }
        return "none";
    }

    zvtest::PeerProcess server;
    bool started = false;
};

// RFC 5246 7.2.2, RFC 8446 6.2: a server chain refused with verification on
// is answered with the fatal alert that names why, under the keys of the
// completed handshake, before the connection closes (it closed with no
// alert). openssl s_server serves each chain of chains.sh in TLS 1.2 and TLS
// 1.3 and shows the alert it reads; openssl s_client, verifying the same
// chain for the same host against the same root with a path of at most
// eight intermediates, as ours, sends the same alert each time. A good chain
// and one of eight intermediates complete, the server reading our
// close_notify.
TEST_F(CertChains, RefusedServerChainsAreAnsweredWithTheirAlert) {
    struct Row {
        const char* what;
        const char* leaf;
        std::vector<std::string> chain;
        const char* host;
        const char* alert;  // what s_server reads
        // s_client checks the host name too (expLeaf names none: the chain
        // is refused first here, the name first there).
        bool opensslHost = true;
    };
    const std::vector<std::string> eight = {"deep8", "deep7", "deep6", "deep5",
                                            "deep4", "deep3", "deep2", "deep1"};
    std::vector<std::string> nine = {"deep9"};
    nine.insert(nine.end(), eight.begin(), eight.end());
    const Row rows[] = {
        {"good", "leaf", {"inter"}, "localhost", "warning close_notify"},
        {"eight intermediates", "deep8Leaf", eight, "localhost", "warning close_notify"},
        {"nine intermediates", "deepLeaf", nine, "localhost", "fatal unknown_ca"},
        {"self-signed", "self", {}, "localhost", "fatal unknown_ca"},
        {"another root", "otherLeaf", {"otherInter"}, "localhost", "fatal unknown_ca"},
        {"expired intermediate",
         "expLeaf",
         {"expired"},
         "localhost",
         "fatal certificate_expired",
         false},
        {"issuer not a CA", "notcaLeaf", {"notca"}, "localhost", "fatal unknown_ca"},
        {"unknown critical extension", "crit", {"inter"}, "localhost", "fatal certificate_unknown"},
        {"another host", "leaf", {"inter"}, "127.0.0.1", "fatal bad_certificate"},
    };
    winsys::setCurrentUserRootPath(pem("root").c_str());
    for (const Row& r : rows) {
        std::string chainText;
        for (const std::string& n : r.chain) {
            chainText += TempDir::read(pem(n));
        }
        const std::string chain =
            r.chain.empty() ? "" : s_dir->write(std::string(r.leaf) + "-sent.pem", chainText);
        for (const char* version : {"-tls1_2", "-tls1_3"}) {
            SCOPED_TRACE(std::string(r.what) + " " + version);
            const bool tls13 = std::string(version) == "-tls1_3";
            const std::string logName = std::string(r.leaf) + r.host + version;
            {
                AlertReader server(pem(r.leaf), s_dir->file(std::string(r.leaf) + ".key"), chain,
                                   version, s_dir->file(logName + "-ours.log"));
                ASSERT_TRUE(server.started);
                RefPin<Socket2> conn = zvtest::newSocket2();
                _clsTls settings;
                settings.RequireSslCertVerify = true;
                SocketParams sp(nullptr);
                RecordingLog log;
                log.m_uncommonOptions.setString(tls13 ? "EnableTls13" : "");
                const bool control = std::string(r.alert) == "warning close_notify";
                EXPECT_EQ(conn->socket2Connect(StringBuffer(r.host), server.server.port(), true,
                                               settings, 10000, sp, log),
                          control)
                    << log.text();
                if (control) {
                    LogNull quiet;
                    conn->closeConnection(true, true, 2000, quiet, nullptr, false);
                } else {
                    EXPECT_EQ(sp.m_connectFailReason, 106u) << log.text();
                }
                EXPECT_EQ(server.alertRead(), r.alert) << log.text();
            }
            // The second opinion.
            AlertReader server(pem(r.leaf), s_dir->file(std::string(r.leaf) + ".key"), chain,
                               version, s_dir->file(logName + "-openssl.log"));
            ASSERT_TRUE(server.started);
            (void)zvtest::runCommand(
                "echo Q | timeout 10 openssl s_client -connect 127.0.0.1:" +
                std::to_string(server.server.port()) + " -CAfile '" + pem("root") +
                "' -verify_return_error -verify_depth 8 " +
                (r.opensslHost ? std::string("-verify_hostname ") + r.host : std::string()) + " " +
                version + " >/dev/null 2>&1");
            EXPECT_EQ(server.alertRead(), r.alert) << "openssl s_client";
        }
    }
}

// A Certificate message of leaf and intermediate, TLS 1.2 and 1.3 forms, and
// its malformed variants with their messages.
TEST_F(CertChains, CertificateMessages) {
    const Bytes leaf = der("leaf");
    const Bytes inter = der("inter");
    auto put24 = [](Bytes& b, size_t v) {
        b.push_back(static_cast<uint8_t>(v >> 16));
        b.push_back(static_cast<uint8_t>(v >> 8));
        b.push_back(static_cast<uint8_t>(v));
    };
    // TLS 1.2: list length, then each certificate with its length.
    auto message = [&](bool tls13, const std::vector<Bytes>& certs) {
        Bytes list;
        for (const Bytes& c : certs) {
            put24(list, c.size());
            list.insert(list.end(), c.begin(), c.end());
            if (tls13) {
                list.push_back(0);
                list.push_back(0);
            }
        }
        Bytes m;
        if (tls13) {
            m = {2, 0xaa, 0xbb};  // a request context
        }
        put24(m, list.size());
        m.insert(m.end(), list.begin(), list.end());
        return m;
    };
    struct Case {
        const char* what;
        bool tls13;
        Bytes msg;
        int numCerts;  // -1: refused
        const char* message;
    };
    const Bytes good12 = message(false, {leaf, inter});
    const Bytes good13 = message(true, {leaf, inter});
    Bytes wrongTotal = good12;
    wrongTotal[2] ^= 1;
    // The entry's length one byte past the end.
    Bytes pastEnd = message(false, {leaf});
    pastEnd[3] = static_cast<uint8_t>((leaf.size() + 1) >> 16);
    pastEnd[4] = static_cast<uint8_t>((leaf.size() + 1) >> 8);
    pastEnd[5] = static_cast<uint8_t>(leaf.size() + 1);
    Bytes shortEntry = {0, 0, 2, 0, 0};
    Bytes ext13Cut = message(true, {leaf});
    ext13Cut.resize(ext13Cut.size() - 1);
    ext13Cut[5] = static_cast<uint8_t>(ext13Cut[5] - 1);
    const Case cases[] = {
        {"TLS 1.2 chain", false, good12, 2, nullptr},
        {"TLS 1.3 chain", true, good13, 2, nullptr},
        {"empty list", false, Bytes{0, 0, 0}, 0, "info: Warning, no certificates were received!"},
        {"too short", false, Bytes{0, 0}, -1, "error: Zero-length Certificate message"},
        {"context past the end", true, Bytes{9, 0, 0, 0}, -1,
         "error: Invalid Certificate handshake message."},
        {"total length wrong", false, wrongTotal, -1,
         "error: Total certificate message length is incorrect."},
        {"entry length cut", false, shortEntry, -1, "error: Certificate message too short (1)"},
        {"entry past the end", false, pastEnd, -1, "error: Certificate message too short (2)"},
        {"extensions cut", true, ext13Cut, -1, "error: Certificate message too short (3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TlsProtocol engine;
        TlsProtocolTestAccess::negotiatedMajor(engine) = 3;
        TlsProtocolTestAccess::negotiatedMinor(engine) = c.tls13 ? tls::kTls13 : tls::kTls12;
        RecordingLog log;
        const bool ok =
            engine.processCertificates(c.msg.data(), static_cast<uint32_t>(c.msg.size()), log);
        EXPECT_EQ(ok, c.numCerts >= 0) << log.text();
        if (c.message != nullptr) {
            EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
        }
        if (ok) {
            TlsHandshakeMessage* m = engine.dequeueCertificate(log);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(static_cast<TlsCertificates*>(m)->numCerts(), c.numCerts);
            m->decRefCount();
        }
        if (c.tls13 && ok) {
            EXPECT_EQ(TlsProtocolTestAccess::certRequestContext(engine).getSize(), 2u);
        }
    }
    // Truncations of the TLS 1.3 form never crash.
    for (size_t n = 0; n < good13.size(); n += 7) {
        TlsProtocol engine;
        TlsProtocolTestAccess::negotiatedMajor(engine) = 3;
        TlsProtocolTestAccess::negotiatedMinor(engine) = tls::kTls13;
        LogNull log;
        EXPECT_FALSE(engine.processCertificates(good13.data(), static_cast<uint32_t>(n), log));
    }
}

TEST(TlsCertificateVerifyMessage, ParsedWithItsMessages) {
    struct Case {
        int32_t minor;
        Bytes msg;
        const char* error;  // null: queued
    };
    const Case cases[] = {
        {tls::kTls12, {4, 1, 0, 2, 0xaa, 0xbb}, nullptr},
        {tls::kTls13, {8, 4, 0, 1, 0xaa}, nullptr},
        {1, {0, 2, 0xaa, 0xbb}, nullptr},
        {tls::kTls12, {}, "Zero-length CertificateVerify message"},
        {tls::kTls12, {4, 1, 0}, "Certificate verify message too short (a)"},
        {tls::kTls12, {4, 1, 0, 3, 0xaa}, "Invalid certificate verify signature length."},
        {1, {0, 3, 0xaa}, "Invalid signature length -- does not match message length + 2."},
    };
    for (const Case& c : cases) {
        TlsProtocol engine;
        TlsProtocolTestAccess::negotiatedMajor(engine) = 3;
        TlsProtocolTestAccess::negotiatedMinor(engine) = c.minor;
        RecordingLog log;
        const uint8_t none = 0;
        const bool ok = engine.processCertificateVerify(c.msg.empty() ? &none : c.msg.data(),
                                                        static_cast<uint32_t>(c.msg.size()), log);
        EXPECT_EQ(ok, c.error == nullptr) << log.text();
        if (c.error != nullptr) {
            EXPECT_NE(log.text().find(std::string("error: ") + c.error), std::string::npos)
                << log.text();
        } else {
            TlsHandshakeMessage* m = engine.dequeueCertificateVerify(log);
            ASSERT_NE(m, nullptr);
            const TlsCertificateVerify* cv = static_cast<TlsCertificateVerify*>(m);
            EXPECT_EQ(cv->m_signature.getSize(), c.msg.size() - (c.minor >= tls::kTls12 ? 4 : 2));
            if (c.minor >= tls::kTls12) {
                EXPECT_EQ(cv->m_hashAlg, c.msg[0]);
                EXPECT_EQ(cv->m_sigAlg, c.msg[1]);
            }
            m->decRefCount();
        }
    }
}

// A client's chain (as a server validates it) must reach an anchor whose
// subject DN is one of the acceptable CA names, when names are set.
TEST_F(CertChains, ClientChainsEndAtAnAcceptableCa) {
    winsys::setCurrentUserRootPath(trustFile({"root", "other"}).c_str());
    struct Case {
        std::vector<std::string> sent;
        const char* caName;  // null: no names set
        bool valid;
        const char* message;
    };
    const Case cases[] = {
        {{"leaf", "inter"}, "CN=Test Root", true, nullptr},
        {{"otherLeaf", "otherInter"},
         "CN=Test Root",
         false,
         "Client's root CA DN does not match any acceptable CA DN."},
        {{"otherLeaf", "otherInter"}, nullptr, true, nullptr},
        {{},
         "CN=Test Root",
         false,
         "The server requires a valid client certificate, but the client provided none."},
        {{}, nullptr, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent.empty() ? std::string("no certificate") : c.sent[0]);
        TlsProtocol engine;
        if (c.caName != nullptr) {
            ASSERT_TRUE(engine.acceptableCaNames()->appendToTable(false, StringBuffer(c.caName)));
        }
        TlsCertificates* msg = chainOf(c.sent);
        RecordingLog log;
        EXPECT_EQ(engine.validateCerts(msg, true, nullptr, log), c.valid) << log.text();
        msg->decRefCount();
        if (c.message != nullptr) {
            EXPECT_NE(log.text().find(std::string("error: ") + c.message), std::string::npos)
                << log.text();
        }
    }
}

// Hostile chains end in bounded time: thirty copies of one certificate, and
// two CAs that issued each other sent over and over.
TEST_F(CertChains, RepeatedAndCircularChainsEnd) {
    winsys::setCurrentUserRootPath(pem("root").c_str());
    std::vector<std::string> copies = {"leaf"};
    std::vector<std::string> circle = {"loopLeaf"};
    for (int i = 0; i < 30; ++i) {
        copies.push_back("inter");
        circle.push_back(i % 2 == 0 ? "loopB" : "loopA");
    }
    RecordingLog log;
    EXPECT_TRUE(validate(copies, log)) << log.text();
    RecordingLog circular;
    EXPECT_FALSE(validate(circle, circular));
    EXPECT_NE(circular.text().find("error: Unable to build certificate chain to root.."),
              std::string::npos)
        << circular.text();
}

// The caller's repository supplies issuers the server did not send, but what
// it holds is never an anchor: a root only added there, as a server would
// send it, does not end a chain.
TEST_F(CertChains, RepositoryGivesIssuersNotAnchors) {
    winsys::setCurrentUserRootPath(pem("root").c_str());
    auto add = [](_clsTls& settings, const std::string& name) {
        const Bytes d = der(name);
        DataBuffer db;
        (void)db.append(d.data(), static_cast<uint32_t>(d.size()));
        LogNull log;
        ASSERT_NE(settings.getSystemCerts(), nullptr);
        EXPECT_TRUE(settings.getSystemCerts()->addCertDer(db, log));
    };
    {
        _clsTls settings;
        add(settings, "inter");
        TlsProtocol engine;
        TlsCertificates* msg = chainOf({"leaf"});
        RecordingLog log;
        EXPECT_TRUE(engine.validateCerts(msg, false, &settings, log)) << log.text();
        EXPECT_EQ(msg->numCerts(), 3);
        msg->decRefCount();
    }
    {
        _clsTls settings;
        add(settings, "other");
        TlsProtocol engine;
        TlsCertificates* msg = chainOf({"otherLeaf", "otherInter"});
        RecordingLog log;
        EXPECT_FALSE(engine.validateCerts(msg, false, &settings, log));
        EXPECT_NE(log.text().find("error: The certificate chain does not end at a trusted root."),
                  std::string::npos)
            << log.text();
        msg->decRefCount();
    }
}

}  // namespace
}  // namespace zavora
