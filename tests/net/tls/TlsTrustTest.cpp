// What a browser's verifier asks of a server's chain, against openssl and
// the RFCs: the chains of tests/data/net/trust (made by make_classes.sh,
// make_profile.py and make_grids.py, committed with openssl's verdicts where
// those were taken when they were made). One case per class of check; a
// name-constraint grid against openssl verify; path building over graphs with
// dead ends and 100 random graphs against a brute-force search written here.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "encoding/codec/ContentCoding.h"
#include "net/conn/ConnTestUtil.h"
#include "net/conn/Socket2.h"
#include "net/socket/clsTls.h"
#include "net/tls/TlsHostName.h"
#include "net/tls/TlsProtocol.h"
#include "net/tls/TlsProtocolTestAccess.h"
#include "pki/store/SystemCerts.h"
#include "pki/winsys/SysServices.h"
#include "pki/x509/X509NameConstraints.h"
#include "pki/x509/X509TestUtil.h"
#include "pki/x509/ZavoraX509.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace zavora {
namespace {

using zvtest::Bytes;
using zvtest::RecordingLog;
using zvtest::ScopedEnv;
using zvtest::TempDir;

std::string dataDir() { return zvtest::sourceDir() + "/tests/data/net/trust"; }
std::string classPem(const std::string& name) { return dataDir() + "/classes/" + name + ".pem"; }

// A certificate as PEM text.
std::string pemOf(const Bytes& der) {
    StringBuffer b64;
    (void)ContentCoding::encodeBase64(der.data(), static_cast<uint32_t>(der.size()), b64);
    std::string text = "-----BEGIN CERTIFICATE-----\n";
    const std::string body = b64.getString();
    for (size_t i = 0; i < body.size(); i += 64) {
        text += body.substr(i, 64) + "\n";
    }
    return text + "-----END CERTIFICATE-----\n";
}

// 2026-01-11 00:00:00 UTC: the time make_grids.py asked openssl about.
constexpr int64_t kGridTime = 1768089600;

// Each test has an empty local-machine ROOT and sets the current user's.
class Trust : public ::testing::Test {
protected:
    void SetUp() override {
        m_certFile = std::make_unique<ScopedEnv>("SSL_CERT_FILE", m_dir.write("empty.pem", ""));
        m_certDir = std::make_unique<ScopedEnv>("SSL_CERT_DIR", nullptr);
    }
    void TearDown() override { winsys::setCurrentUserRootPath(""); }

    void trust(const std::string& pemText) {
        winsys::setCurrentUserRootPath(m_dir.write("root.pem", pemText).c_str());
    }

    // Our verdict on the certificates, leaf first: through validateServerCerts
    // (strength rules on) or validateCerts (off), at the time given (0: now).
    static bool validate(const std::vector<Bytes>& sent, bool strong, int64_t at,
                         RecordingLog& log) {
        TlsProtocol engine;
        engine.setCertValidationTime(at);
        TlsCertificates* msg = TlsCertificates::createNew();
        for (const Bytes& der : sent) {
            zvtest::CertRef cert;
            EXPECT_TRUE(cert.load(der));
            EXPECT_TRUE(msg->appendCert(cert.get()));
        }
        bool ok = false;
        if (strong) {
            TlsProtocolTestAccess::serverCertificates(engine) = msg;
            ok = engine.validateServerCerts(0, nullptr, log);
            TlsProtocolTestAccess::serverCertificates(engine) = nullptr;
        } else {
            ok = engine.validateCerts(msg, false, nullptr, log);
        }
        msg->decRefCount();
        return ok;
    }

    TempDir m_dir;
    std::unique_ptr<ScopedEnv> m_certFile;
    std::unique_ptr<ScopedEnv> m_certDir;
};

// ---- One case per class ----

// openssl: what `openssl verify -purpose sslserver -verify_hostname leaf.test
// -auth_level 2` says of the same chain, and whether we agree.
enum class Oracle { kAgrees, kRfcDiffers, kPolicyDiffers };

TEST_F(Trust, ClassesAgainstOpensslAndTheRfcs) {
    struct Case {
        const char* what;
        std::vector<std::string> sent;  // leaf first
        bool valid;
        const char* message;  // an error our log must hold when not valid
        Oracle oracle;
        const char* why;  // where openssl differs: the rule we follow
        int64_t at = 0;
        const char* anchor = "root";  // the only trusted root
    };
    const Case cases[] = {
        {"good leaf", {"good", "inter"}, true, nullptr, Oracle::kAgrees, ""},
        {"clientAuth-only leaf", {"ekuClient", "inter"}, false,
         "The certificate's extended key usage does not allow the purpose.", Oracle::kAgrees, ""},
        {"empty EKU", {"ekuEmpty", "inter"}, false,
         "The certificate's extended key usage does not allow the purpose.", Oracle::kAgrees, ""},
        {"anyExtendedKeyUsage leaf", {"ekuAny", "inter"}, true, nullptr, Oracle::kRfcDiffers,
         "RFC 5280 4.2.1.12: anyExtendedKeyUsage allows any purpose"},
        {"intermediate EKU emailProtection", {"interEmailLeaf", "interEmail"}, false,
         "The issuer's extended key usage does not allow the purpose.", Oracle::kAgrees, ""},
        {"leaf with cA TRUE", {"leafCa", "inter"}, false,
         "The server certificate is a CA certificate.", Oracle::kAgrees, ""},
        {"leaf keyUsage keyCertSign only", {"kuCertSign", "inter"}, false,
         "The certificate's key usage allows no use in a TLS handshake.", Oracle::kAgrees, ""},
        {"SHA-1 leaf", {"sha1Leaf", "inter"}, false,
         "The certificate is signed with a weak digest.", Oracle::kAgrees, ""},
        {"MD5 leaf", {"md5Leaf", "rsaInter"}, false,
         "The certificate is signed with a weak digest.", Oracle::kAgrees, ""},
        {"ecdsa-with-SHA1 intermediate", {"sha1InterLeaf", "sha1Inter"}, false,
         "The certificate is signed with a weak digest.", Oracle::kAgrees, ""},
        {"1024-bit RSA leaf", {"rsa1024", "inter"}, false,
         "The certificate's RSA key is shorter than 2048 bits.", Oracle::kAgrees, ""},
        {"P-192 leaf", {"p192", "inter"}, false,
         "The certificate's EC key is on a curve of fewer than 256 bits.", Oracle::kAgrees, ""},
        {"DSA leaf", {"dsaLeaf", "inter"}, false, "The certificate has a DSA key.",
         Oracle::kPolicyDiffers, "DSA keys are refused with verification required"},
        {"critical authorityKeyIdentifier", {"critAki", "inter"}, false,
         "The certificate's authority key identifier is marked critical.", Oracle::kAgrees, ""},
        {"serial number zero", {"serial0", "inter"}, false,
         "The certificate's serial number is zero.", Oracle::kRfcDiffers,
         "RFC 5280 4.1.2.2: a positive serial"},
        {"21-octet serial number", {"serial21", "inter"}, false,
         "The certificate's serial number is longer than 20 octets.", Oracle::kRfcDiffers,
         "RFC 5280 4.1.2.2: at most 20 octets"},
        {"CA with an empty subject", {"emptyCaLeaf", "emptyCa"}, false,
         "The issuer certificate has an empty subject.", Oracle::kRfcDiffers,
         "RFC 5280 4.1.2.6: a CA's subject is not empty"},
        {"v1 intermediate", {"v1InterLeaf", "v1Inter"}, false,
         "An issuer certificate is a version 1 certificate.", Oracle::kAgrees, ""},
        // Made by make_profile.py under a root of their own.
        {"extension present twice", {"dupExt"}, false,
         "The certificate has the same extension more than once.", Oracle::kAgrees, "", 0,
         "profRoot"},
        {"RSA modulus of 2052 bits", {"rsa2052"}, false,
         "The certificate's RSA modulus is not a whole number of bytes.", Oracle::kPolicyDiffers,
         "a modulus of whole octets, as browsers' verifiers require", 0, "profRoot"},
        {"not yet valid", {"good", "inter"}, false, "The certificate is not yet valid.",
         Oracle::kAgrees, "", 946684800},
        {"expired", {"good", "inter"}, false, "The certificate has expired.", Oracle::kAgrees,
         "", 4102444800},
        // Backtracking: the first candidate for "Trust Inter" is signed by an
        // untrusted root, the second by the anchor.
        {"two candidate issuers", {"good", "crossA", "inter", "root2"}, true, nullptr,
         Oracle::kRfcDiffers, "RFC 4158 path building: openssl 3.0 does not backtrack here"},
        // A sent copy of the anchor (same name and key) that has expired, and
        // one cross-signed by the untrusted root: the stored anchor decides.
        {"expired copy of the anchor sent", {"good", "inter", "rootCopy"}, true, nullptr,
         Oracle::kAgrees, ""},
        {"cross-signed anchor sent", {"good", "inter", "rootX", "root2"}, true, nullptr,
         Oracle::kAgrees, ""},
        {"name constraints: permitted", {"ncGood", "ncInter"}, true, nullptr, Oracle::kAgrees,
         ""},
        {"name constraints: outside the permitted", {"ncOut", "ncInter"}, false,
         "A name of the certificate is outside the permitted subtrees.", Oracle::kAgrees, ""},
        {"name constraints: excluded", {"ncExcl", "ncInter"}, false,
         "A name of the certificate is in an excluded subtree.", Oracle::kAgrees, ""},
        {"name constraints: the CN as host name", {"ncCn", "ncInter"}, false,
         "A name of the certificate is outside the permitted subtrees.", Oracle::kAgrees, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        trust(TempDir::read(classPem(c.anchor)));
        std::vector<Bytes> sent;
        std::string untrusted;
        for (const std::string& n : c.sent) {
            sent.push_back(zvtest::firstPemDer(classPem(n)));
            if (&n != &c.sent[0]) {
                untrusted += TempDir::read(classPem(n));
            }
        }
        RecordingLog log;
        EXPECT_EQ(validate(sent, true, c.at, log), c.valid) << log.text();
        if (c.message != nullptr) {
            EXPECT_NE(log.text().find(std::string("error: ") + c.message), std::string::npos)
                << log.text();
        }
        std::string cmd = "openssl verify -purpose sslserver -verify_hostname " +
                          std::string(c.sent[0][0] == 'n' && c.sent[0] == "ncGood" ? "a.ok.test"
                                                                                    : "leaf.test") +
                          " -auth_level 2 -CAfile '" + classPem(c.anchor) + "'";
        if (c.at != 0) {
            cmd += " -attime " + std::to_string(c.at);
        }
        if (!untrusted.empty()) {
            cmd += " -untrusted '" + m_dir.write("untrusted.pem", untrusted) + "'";
        }
        cmd += " '" + classPem(c.sent[0]) + "' 2>&1";
        bool opensslOk = false;
        (void)zvtest::runCommand(cmd, &opensslOk);
        if (c.oracle == Oracle::kAgrees) {
            EXPECT_EQ(opensslOk, c.valid) << cmd;
        } else {
            EXPECT_NE(opensslOk, c.valid) << c.why;
        }
    }
}

// Without the strength rules (RequireSslCertVerify off), weak digests and
// keys pass; the profile rules still hold.
TEST_F(Trust, StrengthRulesOnlyWhenVerificationIsRequired) {
    trust(TempDir::read(classPem("root")));
    for (const char* weak : {"sha1Leaf", "rsa1024", "p192", "dsaLeaf"}) {
        SCOPED_TRACE(weak);
        RecordingLog log;
        EXPECT_TRUE(validate({zvtest::firstPemDer(classPem(weak)),
                              zvtest::firstPemDer(classPem("inter"))},
                             false, 0, log))
            << log.text();
    }
    RecordingLog log;
    EXPECT_FALSE(validate({zvtest::firstPemDer(classPem("serial0")),
                           zvtest::firstPemDer(classPem("inter"))},
                          false, 0, log));
}

// A subjectAltName that does not decode matches no host, not even through
// the CN; without any subjectAltName the CN is the name.
TEST_F(Trust, UndecodableSubjectAltNameMatchesNothing) {
    zvtest::CertRef bad;
    ASSERT_TRUE(bad.load(zvtest::firstPemDer(classPem("badSan"))));
    zvtest::CertRef cnOnly;
    ASSERT_TRUE(cnOnly.load(zvtest::firstPemDer(classPem("cnOnly"))));
    RecordingLog log;
    EXPECT_FALSE(tlsCertMatchesHostName(*bad, "leaf.test", log));
    EXPECT_NE(log.text().find("error: The certificate's subjectAltName cannot be decoded."),
              std::string::npos)
        << log.text();
    LogNull quiet;
    EXPECT_TRUE(tlsCertMatchesHostName(*cnOnly, "leaf.test", quiet));
}

// ---- Name constraints against openssl ----

std::map<std::string, Bytes> readCertLines(const std::string& file) {
    std::map<std::string, Bytes> out;
    std::ifstream in(file);
    std::string name;
    std::string b64;
    while (in >> name >> b64) {
        DataBuffer der;
        (void)ContentCoding::decodeBase64(b64.data(), static_cast<uint32_t>(b64.size()), der);
        out[name] = Bytes(der.getData(), der.getData() + der.getSize());
    }
    return out;
}

TEST_F(Trust, NameConstraintGridEqualsOpensslVerify) {
    const std::map<std::string, Bytes> certs = readCertLines(dataDir() + "/nc_certs.txt");
    ASSERT_TRUE(certs.count("root"));
    trust(pemOf(certs.at("root")));
    std::ifstream in(dataDir() + "/nc_cases.txt");
    std::string leaf;
    std::string ca;
    std::string kind;
    int openssl = 0;
    int cases = 0;
    while (in >> leaf >> ca >> kind >> openssl) {
        SCOPED_TRACE(leaf);
        RecordingLog log;
        const bool ours = validate({certs.at(leaf), certs.at(ca)}, true, kGridTime, log);
        EXPECT_EQ(ours, openssl != 0) << log.text();
        ++cases;
    }
    EXPECT_GE(cases, 200);
}

// The comparisons on their own, for the forms openssl was not asked about.
TEST(X509NameConstraints, Comparisons) {
    struct Row {
        int32_t tag;
        std::string name;
        std::string base;
        bool match;
    };
    const Row rows[] = {
        {2, "example.com", "", true},
        {2, "a.example.com", "example.com", true},
        {2, "aexample.com", "example.com", false},
        {2, "example.com", ".example.com", false},
        {2, "A.EXAMPLE.COM", ".example.com", true},
        {1, "u@Example.COM", "example.com", true},
        {1, "U@example.com", "u@example.com", false},
        {1, "u@a.example.com", ".example.com", true},
        {1, "u@example.com", ".example.com", false},
        {7, std::string("\x0a\x01\x02\x03", 4), std::string("\x0a\x00\x00\x00\xff\x00\x00\x00", 8),
         true},
        {7, std::string("\x0b\x01\x02\x03", 4), std::string("\x0a\x00\x00\x00\xff\x00\x00\x00", 8),
         false},
        {7, std::string(16, '\0'), std::string("\x0a\x00\x00\x00\xff\x00\x00\x00", 8), false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(X509NameConstraints::matches(r.tag, r.name, r.base), r.match)
            << r.tag << " " << r.name;
    }
}

// ---- Path building ----

struct GraphCert {
    std::string name;
    std::string subject;  // "L" for the leaf, else the CA entity's index
    std::string issuer;
    std::string flags;
    Bytes der;
};

struct Graph {
    int id = 0;
    std::vector<std::string> trusted;
    std::vector<GraphCert> sent;
    std::vector<Bytes> roots;
    bool openssl = false;
};

std::vector<Graph> readGraphs() {
    std::vector<Graph> out;
    std::ifstream in(dataDir() + "/graphs.txt");
    std::string line;
    auto decode = [](const std::string& b64) {
        DataBuffer der;
        (void)ContentCoding::decodeBase64(b64.data(), static_cast<uint32_t>(b64.size()), der);
        return Bytes(der.getData(), der.getData() + der.getSize());
    };
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "graph") {
            out.emplace_back();
            words >> out.back().id;
        } else if (kind == "trusted") {
            std::string t;
            while (words >> t) {
                out.back().trusted.push_back(t);
            }
        } else if (kind == "cert") {
            GraphCert c;
            std::string b64;
            words >> c.name >> c.subject >> c.issuer >> c.flags >> b64;
            c.der = decode(b64);
            out.back().sent.push_back(c);
        } else if (kind == "root") {
            std::string name;
            std::string b64;
            words >> name >> b64;
            out.back().roots.push_back(decode(b64));
        } else if (kind == "openssl") {
            int v = 0;
            words >> v;
            out.back().openssl = v != 0;
        }
    }
    return out;
}

// The reference: every path of sent certificates from the leaf, no CA twice,
// is tried; one validates when it reaches a trusted CA (as a sent copy, whose
// own dates and extensions are not checked, or as the stored root above the
// last certificate) and every certificate below the anchor is within its
// dates and, above the leaf, a CA (basicConstraints) whose EKU, if any,
// allows serverAuth.
bool referenceVerdict(const Graph& g) {
    auto isTrusted = [&](const std::string& e) {
        for (const std::string& t : g.trusted) {
            if (t == e) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::string> entities;
    std::function<bool(const GraphCert&, int)> walk = [&](const GraphCert& c, int depth) {
        if (depth > 0 && isTrusted(c.subject)) {
            return true;  // this sent certificate is the anchor
        }
        if (c.flags.find('x') != std::string::npos ||
            (depth > 0 && c.flags.find_first_of("ne") != std::string::npos)) {
            return false;
        }
        if (isTrusted(c.issuer)) {
            return true;  // the stored root issued it
        }
        if (depth >= 8) {
            return false;
        }
        for (const GraphCert& next : g.sent) {
            if (next.subject != c.issuer || next.subject == "L") {
                continue;
            }
            bool seen = false;
            for (const std::string& e : entities) {
                seen = seen || e == next.subject;
            }
            if (seen) {
                continue;
            }
            entities.push_back(next.subject);
            const bool ok = walk(next, depth + 1);
            entities.pop_back();
            if (ok) {
                return true;
            }
        }
        return false;
    };
    return walk(g.sent[0], 0);
}

TEST_F(Trust, RandomGraphsEqualABruteForceSearch) {
    const std::vector<Graph> graphs = readGraphs();
    ASSERT_EQ(graphs.size(), 100u);
    int valid = 0;
    for (const Graph& g : graphs) {
        SCOPED_TRACE("graph " + std::to_string(g.id));
        std::string pem;
        for (const Bytes& r : g.roots) {
            pem += pemOf(r);
        }
        trust(pem);
        std::vector<Bytes> sent;
        for (const GraphCert& c : g.sent) {
            sent.push_back(c.der);
        }
        RecordingLog log;
        const bool ours = validate(sent, true, kGridTime, log);
        const bool reference = referenceVerdict(g);
        EXPECT_EQ(ours, reference) << log.text();
        if (g.openssl) {
            EXPECT_TRUE(ours) << "openssl found a path";
        }
        valid += ours ? 1 : 0;
    }
    // Both verdicts occur.
    EXPECT_GT(valid, 10);
    EXPECT_LT(valid, 90);
}

// A graph whose only valid path is the last one tried: the leaf's issuer
// has two sent candidates, and the one tried first continues through an
// expired CA, a CA without basicConstraints and an untrusted root.
TEST_F(Trust, OnlyTheLastPathTriedIsValid) {
    trust(TempDir::read(classPem("root")));
    const std::vector<std::string> sent = {"good", "crossA", "root2", "inter"};
    std::vector<Bytes> der;
    for (const std::string& n : sent) {
        der.push_back(zvtest::firstPemDer(classPem(n)));
    }
    RecordingLog log;
    EXPECT_TRUE(validate(der, true, 0, log)) << log.text();
    // The dead end is named in the log.
    EXPECT_NE(log.text().find("error: The certificate chain does not end at a trusted root."),
              std::string::npos)
        << log.text();
}

// ---- Live: nginx serving a leaf the client must refuse ----

// nginx with the chain leaf + "Trust Inter" on the loopback; its OpenSSL
// runs at security level 0 so that it loads the weak leaves. (A leaf whose
// keyUsage is keyCertSign only cannot be served: nginx's OpenSSL refuses to
// sign with it; the class table covers it.)
TEST_F(Trust, NginxLeavesAreRefusedWithTheirMessage) {
    if (access("/usr/sbin/nginx", X_OK) != 0) {
        GTEST_SKIP() << "nginx is not installed";
    }
    struct Row {
        const char* leaf;
        const char* message;
    };
    const Row rows[] = {
        {"ekuClient", "The certificate's extended key usage does not allow the purpose."},
        {"rsa1024", "The certificate's RSA key is shorter than 2048 bits."},
        {"sha1Leaf", "The certificate is signed with a weak digest."},
    };
    trust(TempDir::read(classPem("root")));
    zvtest::OpenDir dir;
    const std::string d = dir.path();
    ScopedEnv conf("OPENSSL_CONF",
                   dir.write("openssl.cnf",
                             "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\n"
                             "system_default = sys\n[sys]\nCipherString = DEFAULT:@SECLEVEL=0\n"));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.leaf);
        dir.write(std::string(r.leaf) + "-chain.pem",
                  TempDir::read(classPem(r.leaf)) + TempDir::read(classPem("inter")));
        zvtest::PeerProcess nginx;
        uint16_t port = 0;
        const bool started = zvtest::startDaemon(
            nginx,
            [&](uint16_t p) {
                std::string text = zvtest::nginxConfigHead(d) + " access_log off;\n server {\n";
                text += "  listen 127.0.0.1:" + std::to_string(p) + " ssl;\n";
                text += "  ssl_certificate " + dir.file(std::string(r.leaf) + "-chain.pem") + ";\n";
                text += "  ssl_certificate_key " + dataDir() + "/classes/" + r.leaf + ".key;\n";
                text += "  ssl_protocols TLSv1.2;\n }\n}\n";
                dir.write("nginx.conf", text);
                return zvtest::nginxArgv(d);
            },
            port);
        ASSERT_TRUE(started) << TempDir::read(dir.file("nginx.err"));
        RefPin<Socket2> conn = zvtest::newSocket2();
        _clsTls settings;
        settings.RequireSslCertVerify = true;
        SocketParams sp(nullptr);
        RecordingLog log;
        EXPECT_FALSE(
            conn->socket2Connect(StringBuffer("127.0.0.1"), port, true, settings, 10000, sp, log));
        EXPECT_NE(log.text().find(std::string("error: ") + r.message), std::string::npos)
            << log.text();
        EXPECT_NE(log.text().find("error: SSL server certificate verification failed."),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace zavora
