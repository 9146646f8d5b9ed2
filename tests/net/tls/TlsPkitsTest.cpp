// NIST PKITS (from python3-cryptography-vectors): the end-entity certificates
// of the signature, validity-date, basicConstraints, pathLenConstraint,
// keyUsage and unknown-critical-extension sections, each sent alone and
// validated with every PKITS CA certificate in the repository and the trust
// anchor in the current user's ROOT store. A certificate validates exactly when its
// file name begins with "Valid" (paths through a self-issued intermediate
// included: RFC 5280 6.1 lets one sit inside a path), except two end entities
// that are CA certificates: valid paths, but refused as a TLS server's
// identity.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/log/LogNull.h"
#include "net/socket/clsTls.h"
#include "net/tls/TlsProtocol.h"
#include "pki/store/SystemCerts.h"
#include "pki/winsys/SysServices.h"
#include "pki/x509/X509TestUtil.h"
#include "support/RecordingLog.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace zavora {
namespace {

using zvtest::Bytes;
using zvtest::TempDir;

const char* kPkitsDir = "/usr/lib/python3/dist-packages/cryptography_vectors/x509/PKITS_data/certs";

Bytes readDer(const std::string& name) {
    const std::string s = TempDir::read(std::string(kPkitsDir) + "/" + name);
    return Bytes(s.begin(), s.end());
}

TEST(Pkits, VerdictsFollowTheFileNames) {
    std::error_code ec;
    if (!std::filesystem::is_directory(kPkitsDir, ec)) {
        GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    }
    // Every CA certificate (every file but the end entities and the anchor)
    // goes into the repository of the TLS settings.
    _clsTls settings;
    ASSERT_NE(settings.getSystemCerts(), nullptr);
    LogNull quiet;
    for (const auto& entry : std::filesystem::directory_iterator(kPkitsDir)) {
        const std::string name = entry.path().filename().string();
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".crt") != 0 ||
            name.find("EE.crt") != std::string::npos || name == "TrustAnchorRootCertificate.crt") {
            continue;
        }
        const Bytes d = readDer(name);
        DataBuffer der;
        (void)der.append(d.data(), static_cast<uint32_t>(d.size()));
        (void)settings.getSystemCerts()->addCertDer(der, quiet);
    }

    // The anchor, as PEM, in the current user's ROOT store; nothing in the
    // local machine's.
    TempDir dir;
    const std::string pem = zvtest::runCommand(std::string("openssl x509 -inform DER -in '") +
                                               kPkitsDir + "/TrustAnchorRootCertificate.crt' 2>&1");
    winsys::setCurrentUserRootPath(dir.write("anchor.pem", pem).c_str());
    zvtest::ScopedEnv certFile("SSL_CERT_FILE", dir.write("empty.pem", ""));
    zvtest::ScopedEnv certDir("SSL_CERT_DIR", nullptr);

    const char* tests[] = {
        // Signature verification.
        "ValidCertificatePathTest1EE.crt",
        "InvalidCASignatureTest2EE.crt",
        "InvalidEESignatureTest3EE.crt",
        "ValidDSASignaturesTest4EE.crt",
        "InvalidDSASignatureTest6EE.crt",
        // Validity periods.
        "InvalidCAnotBeforeDateTest1EE.crt",
        "InvalidEEnotBeforeDateTest2EE.crt",
        "Validpre2000UTCnotBeforeDateTest3EE.crt",
        "ValidGeneralizedTimenotBeforeDateTest4EE.crt",
        "InvalidCAnotAfterDateTest5EE.crt",
        "InvalidEEnotAfterDateTest6EE.crt",
        "Invalidpre2000UTCEEnotAfterDateTest7EE.crt",
        "ValidGeneralizedTimenotAfterDateTest8EE.crt",
        // Basic constraints and path lengths.
        "InvalidMissingbasicConstraintsTest1EE.crt",
        "InvalidcAFalseTest2EE.crt",
        "InvalidcAFalseTest3EE.crt",
        "ValidbasicConstraintsNotCriticalTest4EE.crt",
        "InvalidpathLenConstraintTest5EE.crt",
        "InvalidpathLenConstraintTest6EE.crt",
        "ValidpathLenConstraintTest7EE.crt",
        "ValidpathLenConstraintTest8EE.crt",
        "InvalidpathLenConstraintTest9EE.crt",
        "InvalidpathLenConstraintTest10EE.crt",
        "InvalidpathLenConstraintTest11EE.crt",
        "InvalidpathLenConstraintTest12EE.crt",
        "ValidpathLenConstraintTest13EE.crt",
        "ValidpathLenConstraintTest14EE.crt",
        "ValidSelfIssuedpathLenConstraintTest15EE.crt",
        "InvalidSelfIssuedpathLenConstraintTest16EE.crt",
        "ValidSelfIssuedpathLenConstraintTest17EE.crt",
        // Key usage.
        "InvalidkeyUsageCriticalkeyCertSignFalseTest1EE.crt",
        "InvalidkeyUsageNotCriticalkeyCertSignFalseTest2EE.crt",
        "ValidkeyUsageNotCriticalTest3EE.crt",
        // Private certificate extensions.
        "ValidUnknownNotCriticalCertificateExtensionTest1EE.crt",
        "InvalidUnknownCriticalCertificateExtensionTest2EE.crt",
    };
    // End entities with cA TRUE: refused as a server's certificate.
    const std::string caLeaves[] = {
        "ValidpathLenConstraintTest8EE.crt",
        "ValidpathLenConstraintTest14EE.crt",
    };
    for (const char* test : tests) {
        SCOPED_TRACE(test);
        // The end entity alone; its issuers come from the repository.
        TlsCertificates* msg = TlsCertificates::createNew();
        zvtest::CertRef ee;
        ASSERT_TRUE(ee.load(readDer(test)));
        ASSERT_TRUE(msg->appendCert(ee.get()));
        bool want = std::string(test).rfind("Valid", 0) == 0;
        bool caLeaf = false;
        for (const std::string& r : caLeaves) {
            caLeaf = caLeaf || r == test;
        }
        want = want && !caLeaf;
        TlsProtocol engine;
        zvtest::RecordingLog log;
        EXPECT_EQ(engine.validateCerts(msg, false, &settings, log), want) << log.text();
        if (caLeaf) {
            EXPECT_NE(log.text().find("error: The server certificate is a CA certificate."),
                      std::string::npos)
                << log.text();
        }
        msg->decRefCount();
    }
    winsys::setCurrentUserRootPath("");
}

}  // namespace
}  // namespace zavora
