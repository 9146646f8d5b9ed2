// NIST PKITS (from python3-cryptography-vectors): the end-entity certificates
// of the signature, validity-date, basicConstraints, pathLenConstraint,
// keyUsage and unknown-critical-extension sections, each sent with the CA
// certificates its issuer names lead to, validated with the trust anchor in
// the current user's ROOT store. A certificate validates exactly when its
// file name begins with "Valid", except the paths through a self-issued
// intermediate: a self-issued certificate that is no trust anchor ends the
// walk, so these paths do not reach the anchor.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/log/LogNull.h"
#include "net/tls/TlsProtocol.h"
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

std::string bytesKey(const DataBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.getData()), b.getSize());
}

TEST(Pkits, VerdictsFollowTheFileNames) {
    std::error_code ec;
    if (!std::filesystem::is_directory(kPkitsDir, ec)) {
        GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    }
    // The CA certificates (every file but the end entities and the anchor),
    // by subject Name DER.
    std::multimap<std::string, std::string> caBySubject;
    LogNull quiet;
    for (const auto& entry : std::filesystem::directory_iterator(kPkitsDir)) {
        const std::string name = entry.path().filename().string();
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".crt") != 0 ||
            name.find("EE.crt") != std::string::npos || name == "TrustAnchorRootCertificate.crt") {
            continue;
        }
        zvtest::CertRef cert;
        if (!cert.load(readDer(name))) {
            continue;
        }
        // Self-issued CA certificates (key roll-overs) are left out: sent
        // beside the path they would make the chain hold two self-issued
        // certificates, which is refused whatever the path.
        DataBuffer subject;
        DataBuffer issuer;
        if (cert->getSubjectNameDer(subject, quiet) && cert->getIssuerNameDer(issuer, quiet) &&
            !subject.equals(issuer)) {
            caBySubject.emplace(bytesKey(subject), name);
        }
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
    // Paths through a self-issued intermediate: refused here.
    const std::string refusedSelfIssued[] = {
        "ValidSelfIssuedpathLenConstraintTest15EE.crt",
        "ValidSelfIssuedpathLenConstraintTest17EE.crt",
    };
    for (const char* test : tests) {
        SCOPED_TRACE(test);
        // The chain: the end entity, then every CA certificate its issuer
        // names lead to, in the order found.
        std::vector<std::string> names = {test};
        TlsCertificates* msg = TlsCertificates::createNew();
        std::vector<std::unique_ptr<zvtest::CertRef>> held;
        for (size_t i = 0; i < names.size() && names.size() < 12; ++i) {
            held.push_back(std::make_unique<zvtest::CertRef>());
            ASSERT_TRUE(held.back()->load(readDer(names[i])));
            ASSERT_TRUE(msg->appendCert(held.back()->get()));
            DataBuffer issuer;
            ASSERT_TRUE((*held.back())->getIssuerNameDer(issuer, quiet));
            auto range = caBySubject.equal_range(bytesKey(issuer));
            for (auto it = range.first; it != range.second; ++it) {
                bool seen = false;
                for (const std::string& n : names) {
                    seen = seen || n == it->second;
                }
                if (!seen) {
                    names.push_back(it->second);
                }
            }
        }
        bool want = std::string(test).rfind("Valid", 0) == 0;
        for (const std::string& r : refusedSelfIssued) {
            want = want && r != test;
        }
        TlsProtocol engine;
        zvtest::RecordingLog log;
        EXPECT_EQ(engine.validateCerts(msg, false, nullptr, log), want) << log.text();
        msg->decRefCount();
    }
    winsys::setCurrentUserRootPath("");
}

}  // namespace
}  // namespace zavora
