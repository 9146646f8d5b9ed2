// The names a TLS client trusts a server's certificate for, through the
// checks the client makes after the server's Certificate message when
// verification is required (the chain validation, then the host name), on
// chains made by openssl (name_chains.sh): the CN beside a subjectAltName,
// wildcards under excluded subtrees, malformed and misplaced name
// constraints, a CN that names something the subjectAltName does not, and
// the longest path. Each refusal is named by its log line and has a near twin
// that is accepted; each verdict is set beside `openssl verify -purpose
// sslserver -verify_depth 8 -verify_hostname|-verify_ip`, and where openssl
// has no such rule (or another one) the case says which.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/tls/TlsHostName.h"
#include "net/tls/TlsProtocol.h"
#include "net/tls/TlsProtocolTestAccess.h"
#include "pki/winsys/SysServices.h"
#include "pki/x509/X509NameConstraints.h"
#include "pki/x509/X509TestUtil.h"
#include "pki/x509/ZavoraX509.h"
#include "support/RecordingLog.h"
#include "support/RunFiles.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace zavora {
namespace {

using zvtest::Bytes;
using zvtest::RecordingLog;
using zvtest::ScopedEnv;
using zvtest::TempDir;

// What openssl says of the same chain and host.
enum class Openssl {
    kAgrees,
    kNoRule,   // openssl has no such rule and accepts
    kRuleDiffers,  // openssl reads the names another way
};

struct Case {
    const char* what;
    std::vector<std::string> sent;  // leaf first
    const char* host;
    const char* refusal;  // our log line; null: accepted
    Openssl openssl = Openssl::kAgrees;
    const char* why = "";  // where openssl differs
};

class NameChains : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new TempDir();
        s_made = zvtest::copyRunFiles("tls-name-chains", *s_dir, [](const std::string& d) {
            const std::string script = zvtest::sourceDir() + "/tests/net/tls/name_chains.sh";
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
        m_certFile = std::make_unique<ScopedEnv>("SSL_CERT_FILE", s_dir->file("empty.pem"));
        m_certDir = std::make_unique<ScopedEnv>("SSL_CERT_DIR", nullptr);
        winsys::setCurrentUserRootPath(pem("root").c_str());
    }
    void TearDown() override { winsys::setCurrentUserRootPath(""); }

    static std::string pem(const std::string& name) { return s_dir->file(name + ".pem"); }
    static Bytes der(const std::string& name) { return zvtest::firstPemDer(pem(name)); }

    static bool isAddress(const std::string& host) {
        return host.find(':') != std::string::npos ||
               host.find_first_not_of("0123456789.") == std::string::npos;
    }

    // What the client does with verification required: the chain validated
    // to the trusted root (validateServerCerts), then the host name matched
    // against the leaf, refused with the TLS channel's line.
    static bool clientAccepts(const Case& c, RecordingLog& log) {
        TlsProtocol engine;
        TlsCertificates* msg = TlsCertificates::createNew();
        for (const std::string& n : c.sent) {
            zvtest::CertRef cert;
            EXPECT_TRUE(cert.load(der(n))) << n;
            EXPECT_TRUE(msg->appendCert(cert.get()));
        }
        TlsProtocolTestAccess::serverCertificates(engine) = msg;
        bool ok = engine.validateServerCerts(0, nullptr, log);
        if (ok) {
            ZavoraX509* leaf = engine.getServerCert(0, log);
            ok = leaf != nullptr && tlsCertMatchesHostName(*leaf, c.host, log);
            if (!ok) {
                log.logError("The server certificate does not match the host name.");
            }
        }
        TlsProtocolTestAccess::serverCertificates(engine) = nullptr;
        msg->decRefCount();
        return ok;
    }

    static bool opensslAccepts(const Case& c) {
        std::string cmd = "openssl verify -purpose sslserver -verify_depth 8 " +
                          std::string(isAddress(c.host) ? "-verify_ip " : "-verify_hostname ") +
                          c.host + " -CAfile '" + pem("root") + "'";
        if (c.sent.size() > 1) {
            std::string untrusted;
            for (size_t i = 1; i < c.sent.size(); ++i) {
                untrusted += TempDir::read(pem(c.sent[i]));
            }
            cmd += " -untrusted '" + s_dir->write("untrusted.pem", untrusted) + "'";
        }
        cmd += " '" + pem(c.sent[0]) + "' 2>&1";
        bool ok = false;
        (void)zvtest::runCommand(cmd, &ok);
        return ok;
    }

    static void run(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            RecordingLog log;
            const bool valid = c.refusal == nullptr;
            EXPECT_EQ(clientAccepts(c, log), valid) << log.text();
            if (!valid) {
                EXPECT_NE(log.text().find(std::string("error: ") + c.refusal), std::string::npos)
                    << log.text();
            }
            if (c.openssl == Openssl::kAgrees) {
                EXPECT_EQ(opensslAccepts(c), valid);
            } else {
                EXPECT_NE(opensslAccepts(c), valid) << c.why;
            }
        }
    }

    static TempDir* s_dir;
    static bool s_made;
    std::unique_ptr<ScopedEnv> m_certFile;
    std::unique_ptr<ScopedEnv> m_certDir;
};

TempDir* NameChains::s_dir = nullptr;
bool NameChains::s_made = false;

// The host check reads the CN only when the certificate has no
// subjectAltName extension at all, and only for a host name, never for an
// address; the constraints check every name it may read: under a CA that
// excludes localhost, a CN test.localhost beside a subjectAltName of
// addresses or mailboxes only names no host, and one without a
// subjectAltName is refused by the constraint.
TEST_F(NameChains, TheCnAndTheHostName) {
    run({
        // The CN is checked against the constraints whenever the
        // subjectAltName holds no dNSName, as openssl checks it, though the
        // host check does not read it there.
        {"address-only SAN with an excluded CN, host the CN",
         {"ipSanCn", "caExLocal"},
         "test.localhost",
         "A name of the certificate is in an excluded subtree."},
        {"address-only SAN with an excluded CN, host the address",
         {"ipSanCn", "caExLocal"},
         "127.0.0.1",
         "A name of the certificate is in an excluded subtree."},
        {"mailbox-only SAN with an excluded CN, host the CN",
         {"mailSanCn", "caExLocal"},
         "test.localhost",
         "A name of the certificate is in an excluded subtree."},
        {"no SAN, excluded CN",
         {"cnOnlyEx", "caExLocal"},
         "test.localhost",
         "A name of the certificate is in an excluded subtree."},
        {"no SAN, excluded CN as a BMPString",
         {"cnBmpEx", "caExLocal"},
         "test.localhost",
         "A name of the certificate is in an excluded subtree."},
        {"no SAN, excluded one-label CN",
         {"cnLocal", "caExLocal"},
         "localhost",
         "A name of the certificate is in an excluded subtree.",
         Openssl::kRuleDiffers,
         "openssl checks only a CN with a dot against the constraints, yet matches any CN to "
         "the host"},
        {"address-only SAN, host the permitted CN",
         {"ipSanOk", "caExLocal"},
         "web.example",
         "The certificate's subjectAltName has no dNSName, and its CN is not read beside a "
         "subjectAltName.",
         Openssl::kRuleDiffers,
         "openssl reads the CN beside a subjectAltName without a dNSName"},
        // A subjectAltName without a dNSName or an address is a subjectAltName
        // all the same.
        {"mailbox-only SAN, host the permitted CN",
         {"mailSanOk", "caExLocal"},
         "web.example",
         "The certificate's subjectAltName has no dNSName, and its CN is not read beside a "
         "subjectAltName.",
         Openssl::kRuleDiffers,
         "openssl reads the CN beside a subjectAltName without a dNSName"},
        {"URI-only SAN, host the permitted CN",
         {"uriSanOk", "caExLocal"},
         "web.example",
         "The certificate's subjectAltName has no dNSName, and its CN is not read beside a "
         "subjectAltName.",
         Openssl::kRuleDiffers,
         "openssl reads the CN beside a subjectAltName without a dNSName (RFC 6125 6.4.4: not "
         "beside a URI-ID)"},
        {"no SAN, CN an address, host the address",
         {"cnIpOnly", "caPlain"},
         "127.0.0.1",
         "The server certificate does not match the host name."},
        // Twins.
        {"address-only SAN, host the address", {"ipSanOk", "caExLocal"}, "127.0.0.1", nullptr},
        {"no SAN, permitted CN", {"cnOnlyOk", "caExLocal"}, "web.example", nullptr},
        {"no SAN, permitted CN as a BMPString", {"cnBmpOk", "caExLocal"}, "web.example", nullptr},
    });
}

// A wildcard that could stand for a name in an excluded subtree is refused
// as a whole, whatever the host; one outside the excluded subtrees passes.
TEST_F(NameChains, WildcardsUnderExcludedSubtrees) {
    const char* why =
        "openssl compares the wildcard as a literal name with the excluded subtree and has no "
        "rule for the names it stands for";
    run({
        {"*.example.com under excluded bar.example.com, host bar", {"wildBar", "caExBar"},
         "bar.example.com",
         "A wildcard name of the certificate could match a name in an excluded subtree.",
         Openssl::kNoRule, why},
        {"*.example.com under excluded bar.example.com, host foo", {"wildBar", "caExBar"},
         "foo.example.com",
         "A wildcard name of the certificate could match a name in an excluded subtree.",
         Openssl::kNoRule, why},
        {"wildcard CN without SAN", {"wildCn", "caExBar"}, "bar.example.com",
         "A wildcard name of the certificate could match a name in an excluded subtree.",
         Openssl::kNoRule, why},
        {"*.other.example under excluded bar.example.com", {"wildOther", "caExBar"},
         "foo.other.example", nullptr},
    });
}

// Name constraints that RFC 5280 4.2.1.10 does not allow, and names that a
// permitted subtree would let through only because they are malformed.
TEST_F(NameChains, MalformedAndMisplacedConstraints) {
    const char* noCheck = "openssl does not check the form of a constraint or of a name";
    const char* noEe = "openssl accepts name constraints in an end-entity certificate";
    run({
        {"dNSName constraint with two leading periods", {"dotDotLeaf", "caDotDot"},
         "a.example.com", "A dNSName constraint of the CA certificate is not a domain name."},
        {"mailbox constraint whose domain is led by a period", {"mailDotLeaf", "caMailDot"},
         "a.example.com",
         "An rfc822Name constraint of the CA certificate is not a mailbox, a host or a domain."},
        {"critical nameConstraints in the leaf", {"eeNcCrit", "caPlain"}, "ee.example",
         "The end-entity certificate has a nameConstraints extension.", Openssl::kNoRule, noEe},
        {"nameConstraints in the leaf", {"eeNcPlain", "caPlain"}, "ee.example",
         "The end-entity certificate has a nameConstraints extension.", Openssl::kNoRule, noEe},
        {"malformed dNSName let through", {"badDnsLeaf", "caPermEx"}, "ok.example.com",
         "A dNSName of the certificate is not a valid domain name.", Openssl::kNoRule, noCheck},
        {"malformed rfc822Name let through", {"badMailLeaf", "caPermEx"}, "ok.example.com",
         "An rfc822Name of the certificate is not a valid mailbox.", Openssl::kNoRule, noCheck},
        {"neither subtree", {"emptyLeaf", "caEmpty"}, "ok.example.com",
         "The CA certificate's nameConstraints has neither permitted nor excluded subtrees.",
         Openssl::kNoRule, noCheck},
        {"both lists empty", {"emptyListsLeaf", "caEmptyLists"}, "ok.example.com",
         "The CA certificate's nameConstraints has an empty list of subtrees.", Openssl::kNoRule,
         noCheck},
        // Twins: one leading period means "below it", as openssl reads it.
        {"dNSName constraint with one leading period", {"dotLeaf", "caDot"}, "a.example.com",
         nullptr},
        {"no nameConstraints in the leaf", {"plainLeaf", "caPlain"}, "ee.example", nullptr},
        {"well-formed names", {"goodNamesLeaf", "caPermEx"}, "ok.example.com", nullptr},
    });
}

// A certificate with a subjectAltName is matched and judged on its entries
// alone: its CN, whatever it reads as (an address in any spelling, one not
// among the entries, a Punycode or UTF-8 name, a name in other capitals, no
// host name at all), neither names a host nor refuses the certificate.
TEST_F(NameChains, TheCnBesideTheSubjectAltName) {
    run({
        {"CN 0x7f000001", {"cnIpHex", "caPlain"}, "127.0.0.1", nullptr},
        {"CN 127.000.000.001", {"cnIpZeros", "caPlain"}, "127.0.0.1", nullptr},
        {"CN another address", {"cnIpOther", "caPlain"}, "127.0.0.1", nullptr},
        {"CN a Punycode name not in the SAN", {"cnPunyOther", "caPlain"}, "other.example", nullptr},
        {"CN a UTF-8 name not in the SAN", {"cnUtf8Other", "caPlain"}, "other.example", nullptr},
        {"CN an address beside a DNS-only SAN, host the SAN's name",
         {"cnIpDns", "caPlain"},
         "test.localhost",
         nullptr},
        {"CN the address", {"cnIpSame", "caPlain"}, "127.0.0.1", nullptr},
        {"CN an IPv6 address in capitals", {"cnIp6Upper", "caPlain"}, "2001:db8::1", nullptr},
        {"CN an IPv6 address uncompressed", {"cnIp6Long", "caPlain"}, "2001:db8::1", nullptr},
        {"CN the UTF-8 form of the SAN's name",
         {"cnUtf8Same", "caPlain"},
         "xn--bcher-kva.example",
         nullptr},
        {"CN the SAN's Punycode name in capitals",
         {"cnPunySame", "caPlain"},
         "xn--bcher-kva.example",
         nullptr},
        {"CN an ASCII host name not in the SAN",
         {"cnPlainOther", "caPlain"},
         "alt.example",
         nullptr},
        {"CN equal to the SAN", {"cnSame", "caPlain"}, "www.example", nullptr},
        {"CN not a host name", {"cnOrg", "caPlain"}, "www.example", nullptr},
        // Nor does the CN name what the subjectAltName does not.
        {"CN an address beside a DNS-only SAN, host the CN",
         {"cnIpDns", "caPlain"},
         "127.0.0.1",
         "The server certificate does not match the host name."},
        {"CN a host name not in the SAN, host the CN",
         {"cnPlainOther", "caPlain"},
         "cn.example",
         "The server certificate does not match the host name."},
    });
}

// A host given as an address text is judged as the address the connection
// reaches (the resolver's reading: a leading zero makes a part octal), so an
// address a constraint excludes cannot pass under another spelling of it:
// "10.0.0.010" reaches 10.0.0.8, which caExIp excludes; its leaf for
// 10.0.0.10 does not name it, and a leaf for 10.0.0.8 fails the constraint
// however the host is written. openssl reads the leading zero as decimal.
TEST_F(NameChains, AnExcludedAddressUnderAnotherSpelling) {
    run({
        {"leaf for 10.0.0.10, host 10.0.0.010 (reaches 10.0.0.8)",
         {"ipTen", "caExIp"},
         "10.0.0.010",
         "The server certificate does not match the host name.",
         Openssl::kRuleDiffers,
         "openssl reads 10.0.0.010 as 10.0.0.10"},
        {"leaf for 10.0.0.8, host 10.0.0.010",
         {"ipEight", "caExIp"},
         "10.0.0.010",
         "A name of the certificate is in an excluded subtree."},
        {"leaf for 10.0.0.8, host 10.0.0.8",
         {"ipEight", "caExIp"},
         "10.0.0.8",
         "A name of the certificate is in an excluded subtree."},
        {"leaf for 10.0.0.10, host 10.0.0.10", {"ipTen", "caExIp"}, "10.0.0.10", nullptr},
        {"leaf for 10.0.0.10, host 10.0.0.012 (octal for 10)",
         {"ipTen", "caExIp"},
         "10.0.0.012",
         nullptr,
         Openssl::kRuleDiffers,
         "openssl reads 10.0.0.012 as 10.0.0.12"},
    });
}

// At most 8 intermediates between the leaf and the anchor.
TEST_F(NameChains, PathDepth) {
    run({
        {"9 intermediates", {"deep9", "d9", "d8", "d7", "d6", "d5", "d4", "d3", "d2", "d1"},
         "deep.example", "The certificate path has more than 8 intermediate certificates."},
        {"8 intermediates", {"deep8", "d8", "d7", "d6", "d5", "d4", "d3", "d2", "d1"},
         "deep.example", nullptr},
    });
}

// ---- The rules on their own ----

TEST(X509NameConstraints, WildcardsAgainstBases) {
    struct Row {
        const char* wildcard;
        const char* base;
        bool mayMatch;
    };
    const Row rows[] = {
        {"*.example.com", "bar.example.com", true},
        {"*.example.com", "BAR.Example.COM", true},
        {"*.example.com", "example.com", true},
        {"*.example.com", ".example.com", true},
        {"*.example.com", "com", true},
        {"*.example.com", "", true},
        // Two labels below the parent, or below one such host: out of reach.
        {"*.example.com", "a.bar.example.com", false},
        {"*.example.com", ".bar.example.com", false},
        {"*.example.com", "bar.example.org", false},
        {"*.example.com", "barexample.com", false},
        {"*.a.example.com", "example.com", true},
        {"*.a.example.com", "b.example.com", false},
        {"www.example.com", "bar.example.com", false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(X509NameConstraints::wildcardMayMatch(r.wildcard, r.base), r.mayMatch)
            << r.wildcard << " " << r.base;
    }
}

TEST(X509NameConstraints, NameForms) {
    struct Row {
        const char* name;
        bool dns;         // x509IsDnsName, wildcards allowed
        bool mailbox;     // x509IsMailbox
    };
    const Row rows[] = {
        {"example.com", true, false},
        {"localhost", true, false},
        {"*.example.com", true, false},
        {"xn--bcher-kva.example", true, false},
        {"under_score.example", true, false},
        {"example.com.", false, false},
        {".example.com", false, false},
        {"a..example.com", false, false},
        {"f*.example.com", false, false},
        {"a.*.example.com", false, false},
        {"*", false, false},
        {"bad name.example", false, false},
        {"", false, false},
        {"user@example.com", false, true},
        {"first.last+tag@example.com", false, true},
        {"\"a b\"@example.com", false, true},
        {"a..b@example.com", false, false},
        {".a@example.com", false, false},
        {"@example.com", false, false},
        {"a@b@example.com", false, false},
        {"user@.example.com", false, false},
        {"user@", false, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(x509IsDnsName(r.name, true), r.dns) << r.name;
        EXPECT_EQ(x509IsMailbox(r.name), r.mailbox) << r.name;
    }
    EXPECT_FALSE(x509IsDnsName("*.example.com", false));
    EXPECT_TRUE(x509IsDnsName(std::string(63, 'a') + ".example", false));
    EXPECT_FALSE(x509IsDnsName(std::string(64, 'a') + ".example", false));
    EXPECT_FALSE(x509IsDnsName(std::string("a\0b.example", 11), false));
}

}  // namespace
}  // namespace zavora
