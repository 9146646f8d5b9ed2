// Deterministic mutations of certificate DER (a certificate with names,
// extensions and alternative names, and a PKCS #7 bundle of it) through
// loadX509DerAlt and every getter: nothing may crash, hang or leak (ASan
// watches). One bit of every byte of the certificate is flipped (a different
// bit from byte to byte, every bit of the first 64 bytes), likewise the
// bundle's wrapping, and both are cut at every length.

#include <gtest/gtest.h>

#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "core/time/ZavoraSysTime.h"
#include "pki/x509/DistinguishedName.h"
#include "pki/x509/X509TestUtil.h"
#include "support/Mutate.h"
#include "support/TempDir.h"

using zavora::DataBuffer;
using zavora::LogNull;
using zavora::StringBuffer;
using zavora::XString;
using zavora::ZavoraX509;

namespace {

// Loads the input and runs every reader; true when the load succeeded.
bool exercise(const std::string& input, ZavoraX509& original) {
    LogNull log;
    zvtest::CertRef cert;
    const bool loaded = cert->loadX509DerAlt(reinterpret_cast<const uint8_t*>(input.data()),
                                             static_cast<uint32_t>(input.size()), nullptr, log);
    XString x;
    StringBuffer sb;
    DataBuffer db;
    zavora::ZavoraSysTime t;
    for (bool subject : {true, false}) {
        for (bool names : {true, false}) {
            (void)cert->dn_getDN(subject, names, x, log);
            zavora::dnCommaToSlashForm(x);
        }
        (void)(subject ? cert->getSubjectPart("2.5.4.3", x, log)
                       : cert->getIssuerPart("2.5.4.3", x, log));
    }
    (void)cert->getSubjectOU(x, log);
    (void)cert->getIssuerE(x, log);
    (void)cert->getSerialNumber(x);
    (void)cert->getValidityTime(true, t, log);
    (void)cert->getValidityTime(false, t, log);
    (void)cert->isExpired(log);
    (void)cert->getExtensionValue("2.5.29.19", sb, log);
    (void)cert->getSubjectKeyIdentifier(sb, log);
    (void)cert->getAuthorityKeyIdentifier(sb, log);
    (void)cert->getRfc822Name(x, log);
    (void)cert->getEmailAddress(x, log);
    (void)cert->x509_getPublicKey(db, log);
    (void)cert->getSpkiFingerprint(StringBuffer("sha256"), StringBuffer("base64"), x, log);
    XString pins;
    (void)pins.appendUtf8("sha256, hex, 00, 11");
    (void)cert->matchesPinSet(pins, log);
    (void)cert->isSelfIssued(log);
    (void)cert->isIssuedBy(original, log);
    (void)original.isIssuedBy(*cert, log);
    (void)cert->verifyCertSignature(nullptr, log);
    (void)cert->verifyCertSignature(&original, log);
    (void)cert->getDer(db);

    DataBuffer der;
    (void)der.append(input.data(), static_cast<uint32_t>(input.size()));
    zavora::DistinguishedName dn;
    if (dn.loadDer(der, log)) {
        dn.toDnString(x, log);
    }
    return loaded;
}

// Bit flips over the first `flipBytes` bytes, truncations at every length.
void mutateAll(const std::string& base, size_t flipBytes, ZavoraX509& original) {
    ASSERT_TRUE(exercise(base, original));
    int loaded = 0;
    for (size_t i = 0; i < base.size() && i < flipBytes; ++i) {
        const int first = i < 64 ? 0 : static_cast<int>(i % 8);
        const int last = i < 64 ? 7 : first;
        for (int bit = first; bit <= last; ++bit) {
            std::string m = base;
            m[i] = static_cast<char>(m[i] ^ (1 << bit));
            loaded += exercise(m, original) ? 1 : 0;
        }
    }
    zvtest::forEachTruncation(base, [&](const std::string& m) {
        loaded += exercise(m, original) ? 1 : 0;
    });
    // Flips inside values load; the mutation must not have made the
    // readers refuse everything.
    EXPECT_GT(loaded, 0);
}

TEST(X509Mutation, CertificateAndBundleDer) {
    zvtest::TempDir dir;
    (void)zvtest::runIn(
        dir.path(),
        "openssl ecparam -name prime256v1 -genkey -noout -out k.pem && "
        "openssl req -x509 -new -key k.pem -subj '/C=DE/O=Widgets, Inc./OU=a/CN=Mutant' -days 30 "
        "-addext 'subjectAltName=otherName:1.3.6.1.4.1.311.20.2.3;UTF8:u@example,"
        "DNS:m.example,email:m@example' -addext basicConstraints=critical,CA:TRUE "
        "-addext authorityKeyIdentifier=keyid,issuer -out c.pem && "
        "openssl crl2pkcs7 -nocrl -certfile c.pem -outform DER -out b.p7b");
    const zvtest::Bytes der = zvtest::firstPemDer(dir.file("c.pem"));
    zvtest::CertRef original;
    ASSERT_TRUE(original.load(der));
    const std::string cert(der.begin(), der.end());
    mutateAll(cert, cert.size(), *original);
    // The bundle's own wrapping comes before its certificates.
    const std::string bundle = zvtest::TempDir::read(dir.file("b.p7b"));
    mutateAll(bundle, bundle.find(cert), *original);
}

}  // namespace
