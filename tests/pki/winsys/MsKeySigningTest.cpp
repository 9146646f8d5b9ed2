// Signing with a provider-held key: the algorithm tables, the hash-length
// rule, and each operation's path on this platform (no CNG library, no
// private key in any store, a software provider without user keys) to its
// messages, with the smart-card PIN handed over once per change.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "pki/winsys/MsCertificate.h"
#include "pki/winsys/MsKeySigning.h"
#include "pki/winsys/SysServices.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace zavora {
namespace {

using zvtest::RecordingLog;

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// A certificate context over an openssl-made certificate, optionally linked
// to a key container of the software provider.
std::unique_ptr<MsCertificate> makeCert(bool linked) {
    zvtest::TempDir dir;
    bool ok = false;
    (void)zvtest::runCommand("cd '" + dir.path() +
                                 "' && openssl req -x509 -newkey ec -pkeyopt "
                                 "ec_paramgen_curve:P-256 -nodes -keyout k.pem -subj /CN=signer "
                                 "-days 2 -outform DER -out c.der 2>&1",
                             &ok);
    const std::string der = zvtest::TempDir::read(dir.file("c.der"));
    EXPECT_TRUE(ok && !der.empty());
    KeyProviderInfo record;
    (void)record.cspName.append("Microsoft Enhanced Cryptographic Provider v1.0");
    (void)record.keyContainerName.append("signing box");
    LogNull log;
    return std::unique_ptr<MsCertificate>(
        msCert_createFromDer(reinterpret_cast<const uint8_t*>(der.data()),
                             static_cast<uint32_t>(der.size()), linked ? &record : nullptr, log));
}

TEST(MsKeySigning, AlgorithmTables) {
    struct Case {
        HashAlgorithmId id;
        uint32_t calg;
        const char16_t* cng;
    };
    const Case cases[] = {
        {0, 0, nullptr},        {1, 0x8004, u"SHA1"}, {2, 0x800D, u"SHA384"},
        {3, 0x800E, u"SHA512"}, {4, 0x8004, u"MD2"},  {5, 0x8003, u"MD5"},
        {7, 0x800C, u"SHA256"}, {8, 0x8004, u"MD4"},  {16, 0x8004, u"SHA1"},
        {99, 0x8004, u"SHA1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hashIdToCalg(c.id), c.calg) << c.id;
        if (c.cng == nullptr) {
            EXPECT_EQ(cngHashName(c.id), nullptr);
        } else {
            EXPECT_EQ(std::u16string(cngHashName(c.id)), std::u16string(c.cng)) << c.id;
        }
    }
}

// A hash of 0 or 129 bytes fails in every CryptoAPI form before any key is
// looked for.
TEST(MsKeySigning, HashLengthIsCheckedFirst) {
    std::unique_ptr<MsCertificate> cert = makeCert(true);
    ASSERT_NE(cert, nullptr);
    const uint8_t big[129] = {};
    XString pin;
    for (uint32_t len : {0u, 129u}) {
        const uint32_t before = winsys::privateKeyAcquireCalls();
        DataBuffer out;
        (void)out.appendByte(7);
        RecordingLog log;
        EXPECT_FALSE(msCalcSslCertVerify(cert.get(), pin, big, len, 1, out, log));
        EXPECT_EQ(out.getSize(), 0u);
        EXPECT_FALSE(msPadAndSignHash(cert.get(), pin, 1, big, len, true, out, log));
        EXPECT_FALSE(msPadAndSignHashV2(cert.get(), pin, 1, big, len, out, log));
        EXPECT_FALSE(msCngSignWithCert(cert.get(), pin, true, false, 1, 2048, big, len, out, log));
        EXPECT_EQ(winsys::privateKeyAcquireCalls(), before);
        // Only the CNG library's absence is reported (once per process).
        const std::string text = log.text();
        const size_t errors = count(text, "error:");
        EXPECT_EQ(errors, count(text, "error: Failed to load ncrypt.dll")) << text;
        EXPECT_LE(errors, 1u);
        EXPECT_EQ(log.text().find("getCryptoSP"), std::string::npos);
    }
}

// Each path on this platform: CNG is missing, so msCngSignWithCert is
// msPadAndSignHashV2; no store key can be acquired, so the forms end in
// msPadAndSignHash, whose provider has no key to sign with.
TEST(MsKeySigning, PathsEndInTheirMessages) {
    const uint8_t hash[36] = {1, 2, 3};
    XString pin;
    struct Case {
        const char* what;
        bool linked;
        const char* last;  // the final error of the path
    };
    const Case cases[] = {
        // Without a key record the default container of the provider is
        // opened; it holds no key either.
        {"no key record", false, "data: failedToSignWith = AT_KEYEXCHANGE"},
        {"a container without keys", true, "data: failedToSignWith = AT_KEYEXCHANGE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<MsCertificate> cert = makeCert(c.linked);
        ASSERT_NE(cert, nullptr);
        RecordingLog cng;
        DataBuffer out;
        EXPECT_FALSE(msCngSignWithCert(cert.get(), pin, true, false, 7, 2048, hash, 32, out, cng));
        EXPECT_NE(cng.text().find("enter: msPadAndSignHashV2"), std::string::npos) << cng.text();
        EXPECT_NE(cng.text().find("enter: msPadAndSignHash\n"), std::string::npos);
        EXPECT_NE(cng.text().find(c.last), std::string::npos) << cng.text();
        EXPECT_EQ(out.getSize(), 0u);

        RecordingLog ssl;
        EXPECT_FALSE(msCalcSslCertVerify(cert.get(), pin, hash, 36, 1, out, ssl));
        EXPECT_NE(ssl.text().find("error: CryptAcquireCertificatePrivateKey failed."),
                  std::string::npos)
            << ssl.text();
        EXPECT_NE(ssl.text().find(c.last), std::string::npos);
    }
    // Without a certificate at all.
    RecordingLog log;
    DataBuffer out;
    EXPECT_FALSE(msPadAndSignHashV2(nullptr, pin, 1, hash, 20, out, log));
    EXPECT_NE(log.text().find("error: Failed to get MsCertificate."), std::string::npos);
}

// The PIN is handed to the provider once per change; a failed hand-over is
// reported and signing goes on.
TEST(MsKeySigning, PinIsHandedOverOncePerChange) {
    std::unique_ptr<MsCertificate> cert = makeCert(true);
    ASSERT_NE(cert, nullptr);
    const uint8_t hash[20] = {9};
    XString pin;
    (void)pin.setFromUtf8("1234");
    RecordingLog log;
    DataBuffer out;
    for (int i = 0; i < 2; ++i) {
        (void)msPadAndSignHash(cert.get(), pin, 1, hash, 20, true, out, log);
    }
    EXPECT_EQ(count(log.text(), "error: Failed to set the smartcard PIN. (2)"), 1u) << log.text();
    EXPECT_EQ(count(log.text(), "data: failedToSignWith"), 2u);
    (void)pin.setFromUtf8("5678");
    (void)msPadAndSignHash(cert.get(), pin, 1, hash, 20, true, out, log);
    EXPECT_EQ(count(log.text(), "error: Failed to set the smartcard PIN. (2)"), 2u);
    EXPECT_STREQ(cert->lastSmartCardPin().getUtf8(), "5678");
}

}  // namespace
}  // namespace zavora
