// Fuzz target: X.509 certificates above the ASN.1 tree. The input is a list
// of certificates, each led by its 16-bit big-endian length (a short last
// one runs to the end): DER, PEM, PEM or DER PKCS #7 (its first
// certificate), base64. Each is read through every accessor (names and DN
// text, serial, validity, every extension reader, the subject public key of
// each key type, fingerprints), its names as the TLS client reads them (the
// subjectAltName, the CN as a host name, the host check) and its name
// constraints applied to every other
// certificate of the list; and the list is validated as a chain sent by a
// server against the fixed root of fuzz/data.
//
// Checked: the DER a certificate gives back reads as a certificate again and
// gives back the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArraySb.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "core/time/ZavoraSysTime.h"
#include "crypto/pk/zvPublicKey.h"
#include "net/tls/TlsHostName.h"
#include "net/tls/TlsInternal.h"
#include "net/tls/TlsProtocol.h"
#include "pki/x509/Certificate.h"
#include "pki/x509/X509NameConstraints.h"
#include "pki/x509/ZavoraX509.h"

namespace {

void readEverything(zavora::Certificate& cert, zavora::LogBase& log) {
    zavora::XString x;
    zavora::StringBuffer sb;
    zavora::DataBuffer db;
    (void)cert.getSubjectDN(x, log);
    (void)cert.getIssuerDN(x, log);
    (void)cert.getSubjectDNValues(x, log);
    (void)cert.getIssuerDNValues(x, log);
    for (const char* part : {"CN", "O", "OU", "C", "L", "ST", "E", "SERIALNUMBER", "DC"}) {
        (void)cert.getSubjectPart(part, x, log);
        (void)cert.getIssuerPart(part, x, log);
    }
    (void)cert.getSerialNumber(x, log);
    (void)cert.getSubjectKeyId(sb, log);
    (void)cert.getAuthorityKeyId(db, &x, log);
    (void)cert.getEmailAddress(x, log);
    (void)cert.getPublicKeyDer(db, log);
    (void)cert.isSelfIssued(log);
    zavora::_zvPublicKey key;
    (void)cert.getCertPublicKey(key, log);
    (void)cert.getPem(sb);

    zavora::ZavoraX509* x509 = cert.getX509();
    if (x509 == nullptr) {
        return;
    }
    int32_t version = 0;
    (void)x509->getVersion(version, log);
    zavora::ZavoraSysTime t;
    (void)x509->getValidityTime(true, t, log);
    (void)x509->getValidityTime(false, t, log);
    (void)x509->isExpired(log);
    for (const char* oid : {"2.5.29.17", "2.5.29.19", "2.5.29.15", "2.5.29.37", "2.5.29.31",
                            "1.3.6.1.5.5.7.1.1", "2.5.29.32", "2.5.29.30", "2.5.29.35",
                            "2.5.29.14"}) {
        sb.clear();
        (void)x509->getExtensionValue(oid, sb, log);
    }
    (void)x509->getSubjectKeyIdentifier(sb, log);
    (void)x509->getAuthorityKeyIdentifier(sb, log);
    for (int32_t tag : {1, 2, 6, 7}) {
        zavora::ExtPtrArraySb names;
        (void)x509->getSubjectAltNames(tag, names, log);
        names.removeAllSbs();
    }
    for (const char* hash : {"sha256", "sha1"}) {
        sb.clear();
        (void)x509->getSpkiFingerprint(zavora::StringBuffer(hash), zavora::StringBuffer("base64"),
                                       x, log);
    }
    bool present = false;
    bool ca = false;
    int32_t pathLen = 0;
    uint32_t bits = 0;
    (void)x509->getBasicConstraints(present, ca, pathLen, log);
    (void)x509->getKeyUsage(present, bits, log);
    sb.clear();
    (void)x509->getCriticalExtensionOids(sb, log);
    (void)x509->findUnsupportedCriticalExtension(sb, log);
    (void)x509->getSubjectNameDer(db, log);
    (void)x509->getIssuerNameDer(db, log);
    (void)x509->getSpkiDer(db, log);
    (void)x509->isIssuedBy(*x509, log);
    (void)x509->verifyCertSignature(x509, log);
    (void)x509->getSubjectCN(x, log);
    (void)x509->getIssuerO(x, log);

    // The names as the TLS client reads them.
    bool sanPresent = false;
    std::vector<zavora::X509GeneralName> names;
    (void)zavora::x509ReadSubjectAltNames(*x509, sanPresent, names, log);
    std::string text;
    (void)zavora::x509SubjectCnText(*x509, text, log);
    if (zavora::x509SubjectCnAsHostName(*x509, text, log)) {
        ZV_FUZZ_CHECK(!text.empty() && text.back() != '.' && text.find("..") == std::string::npos,
                      "a CN read as a host name has no empty label");
    }
    for (const char* host :
         {"a.example.test", "bar.example.test", "127.0.0.1", "[::1]", "localhost"}) {
        (void)zavora::tlsCertMatchesHostName(*x509, host, log);
    }
}

// The name constraints of each certificate over every other one.
void applyConstraints(const std::vector<zavora::Certificate*>& certs, zavora::LogBase& log) {
    for (zavora::Certificate* ca : certs) {
        zavora::ZavoraX509* caX509 = ca->getX509();
        zavora::X509NameConstraints constraints;
        if (caX509 == nullptr || !constraints.load(*caX509, log)) {
            continue;
        }
        for (zavora::Certificate* c : certs) {
            if (c != ca && c->getX509() != nullptr) {
                (void)constraints.check(*c->getX509(), true, log);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1u << 17) {
        return 0;
    }
    zvfuzz::useFixedRoot();
    zvfuzz::resetDeterminism();
    zvfuzz::ExactCopy in(data, size);
    zavora::LogNull log;

    std::vector<zavora::Certificate*> certs;
    for (uint32_t pos = 0; pos < in.size() && certs.size() < 8;) {
        uint32_t len = in.size() - pos;
        uint32_t skip = 0;
        if (len >= 2) {
            const uint32_t stated = (static_cast<uint32_t>(in.data()[pos]) << 8) | in.data()[pos + 1];
            skip = 2;
            len = stated <= len - 2 ? stated : len - 2;
        }
        // Each certificate in a block of its own size.
        zvfuzz::ExactCopy one(in.data() + pos + skip, len);
        pos += skip + len;
        zavora::Certificate* cert =
            zavora::Certificate::createFromBinary(one.data(), one.size(), nullptr, log);
        if (cert == nullptr) {
            continue;
        }
        cert->incRefCount();
        readEverything(*cert, log);
        zavora::DataBuffer der;
        if (cert->getDer(der) && der.getSize() != 0) {
            zavora::Certificate* again = zavora::Certificate::certCreateFromDer(
                der.getData(), der.getSize(), nullptr, nullptr, log);
            ZV_FUZZ_CHECK(again != nullptr, "a certificate's DER reads back");
            again->incRefCount();
            zavora::DataBuffer der2;
            ZV_FUZZ_CHECK(again->getDer(der2) && der2.equals(der),
                          "a certificate's DER reads back to the same bytes");
            again->decRefCount();
        }
        certs.push_back(cert);
    }

    applyConstraints(certs, log);
    if (!certs.empty()) {
        zavora::TlsCertificates* chain = zavora::TlsCertificates::createNew();
        if (chain != nullptr) {
            for (zavora::Certificate* c : certs) {
                if (c->getX509() != nullptr) {
                    (void)chain->appendCert(c->getX509());
                }
            }
            zavora::TlsProtocol engine;
            (void)engine.validateCerts(chain, false, nullptr, log);
            chain->decRefCount();
        }
    }
    for (zavora::Certificate* c : certs) {
        c->decRefCount();
    }
    return 0;
}
