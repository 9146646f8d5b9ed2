// Every certificate of the system trust list read by the library and by
// python3-cryptography (OpenSSL underneath): serial, validity, subject and
// issuer values in certificate order, key identifiers and the SHA-256 SPKI
// pin must agree; every self-signed root signed with SHA-1 or SHA-2 verifies
// its own signature.

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "core/time/ZavoraSysTime.h"
#include "pki/x509/X509TestUtil.h"

using zavora::DataBuffer;
using zavora::LogNull;
using zavora::StringBuffer;
using zavora::XString;
using zvtest::Bytes;
using zvtest::CertRef;

namespace {

// Only the Python script opens this path. The library is fed the DER that the script prints, so
// both sides judge the same bytes.
const char* const kBundle = "/etc/ssl/certs/ca-certificates.crt";

// What python3-cryptography says of one certificate.
struct Reference {
    std::string name;
    Bytes der;
    // The script writes signed big-endian bytes, (bits + 8) / 8 of them, which keeps the leading
    // zero DER needs: 127 has 7 bits and gives 7F, 128 has 8 bits and gives 0080.
    std::string serial;  // DER content of the INTEGER, upper-case hex
    // Both times are seconds since the Unix epoch in UTC, the unit toUnixTime64 is compared in.
    int64_t notBefore = 0;
    int64_t notAfter = 0;
    // (attribute name, value) of the first value of each RDN, certificate
    // order; names as RFC 4514 writes them, dotted OIDs otherwise.
    std::vector<std::pair<std::string, std::string>> subject;
    std::vector<std::pair<std::string, std::string>> issuer;
    std::string ski;  // upper-case hex, empty when absent
    // Also empty when the extension is there but carries no key identifier.
    std::string aki;
    std::string pin;      // base64 SHA-256 of the SubjectPublicKeyInfo DER
    std::string sigHash;  // sha1, sha256, ... or none
};

// The whole list in one interpreter run: tab-separated lines, a record per
// certificate.
const char* const kReader = R"PY(
import base64, calendar, hashlib, sys
from cryptography import x509
from cryptography.hazmat.primitives import serialization

def hx(b):
    return b.hex().upper()

def name_lines(tag, name):
    for rdn in name.rdns:
        a = list(rdn)[0]
        n = a.rfc4514_attribute_name
        v = a.value if isinstance(a.value, str) else a.value.decode('latin-1')
        print(tag + '\t' + n + '\t' + v.replace('\t', ' '))

text = open(sys.argv[1], 'rb').read().decode('ascii', 'replace')
for i, block in enumerate(text.split('-----BEGIN CERTIFICATE-----')[1:]):
    pem = ('-----BEGIN CERTIFICATE-----' + block.split('-----END CERTIFICATE-----')[0] +
           '-----END CERTIFICATE-----\n').encode()
    c = x509.load_pem_x509_certificate(pem)
    print('@@\t%d' % i)
    print('der\t' + hx(c.public_bytes(serialization.Encoding.DER)))
    n = c.serial_number
    print('serial\t' + hx(n.to_bytes((n.bit_length() + 8) // 8, 'big', signed=True)))
    print('nb\t%d' % calendar.timegm(c.not_valid_before.utctimetuple()))
    print('na\t%d' % calendar.timegm(c.not_valid_after.utctimetuple()))
    name_lines('S', c.subject)
    name_lines('I', c.issuer)
    for e in c.extensions:
        if isinstance(e.value, x509.SubjectKeyIdentifier):
            print('ski\t' + hx(e.value.digest))
        if isinstance(e.value, x509.AuthorityKeyIdentifier) and e.value.key_identifier:
            print('aki\t' + hx(e.value.key_identifier))
    spki = c.public_key().public_bytes(serialization.Encoding.DER,
                                       serialization.PublicFormat.SubjectPublicKeyInfo)
    print('pin\t' + base64.b64encode(hashlib.sha256(spki).digest()).decode())
    h = c.signature_hash_algorithm
    print('sig\t' + (h.name if h else 'none'))
)PY";

// Keeps empty fields: "a", tab, tab, "b" gives three. Even an empty line gives one field, so
// callers may read f[0] unchecked.
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> f;
    size_t at = 0;
    while (true) {
        const size_t tab = line.find('\t', at);
        f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) {
            return f;
        }
        at = tab + 1;
    }
}

std::vector<Reference> readReferences() {
    bool ok = false;
    const std::string out = zvtest::runPython(
        std::string("import sys\nsys.argv = ['x', '") + kBundle + "']\n" + kReader, &ok);
    // EXPECT, since ASSERT cannot be used in a function that returns a value. After a failure the
    // output is still parsed, and the size check in FieldsAgreeWithTheReference catches a short
    // list.
    EXPECT_TRUE(ok) << out;
    std::vector<Reference> refs;
    for (const std::string& line : zvtest::splitLines(out)) {
        const std::vector<std::string> f = splitTabs(line);
        // An "@@" line opens a record and the lines after it fill that record, so the script has
        // to print it before any field of the certificate.
        if (f[0] == "@@" && f.size() == 2) {
            refs.push_back({});
            refs.back().name = "certificate " + f[1] + " of the list";
            continue;
        }
        // Passes over output ahead of the first record and lines without a tab, neither of which
        // can belong to a field.
        if (refs.empty() || f.size() < 2) {
            continue;
        }
        // Fetched anew for each line because push_back may move the records. Name lines must have
        // exactly three fields, which is why the script turns tabs inside values into spaces.
        Reference& r = refs.back();
        if (f[0] == "der") {
            r.der = zvtest::fromHex(f[1]);
        } else if (f[0] == "serial") {
            r.serial = f[1];
        } else if (f[0] == "nb") {
            r.notBefore = std::stoll(f[1]);
        } else if (f[0] == "na") {
            r.notAfter = std::stoll(f[1]);
        } else if ((f[0] == "S" || f[0] == "I") && f.size() == 3) {
            (f[0] == "S" ? r.subject : r.issuer).emplace_back(f[1], f[2]);
        } else if (f[0] == "ski") {
            r.ski = f[1];
        } else if (f[0] == "aki") {
            r.aki = f[1];
        } else if (f[0] == "pin") {
            r.pin = f[1];
        } else if (f[0] == "sig") {
            r.sigHash = f[1];
        }
    }
    return refs;
}

// The library gives key identifiers as base64 and the script prints upper-case hex; this brings
// the former into the latter's form so the two compare as strings.
std::string base64ToHex(const StringBuffer& b64) {
    DataBuffer bytes;
    (void)bytes.appendEncoded(b64.getString(), "base64");
    std::string hex = zvtest::toHex(bytes.getData(), bytes.getSize());
    for (char& c : hex) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return hex;
}

// The DN text the reference's list stands for: ", " between RDNs, a value
// with a comma quoted; with names, RFC 4514 names where the library's are the
// same, "OID." and the dotted OID where it has none.
std::string dnText(const std::vector<std::pair<std::string, std::string>>& rdns, bool withNames) {
    static const std::map<std::string, std::string> kNames = {
        {"1.2.840.113549.1.9.1", "E"}, {"2.5.4.5", "SERIALNUMBER"}};
    // For C = US and O = "A, Inc" the result is C=US, O="A, Inc" with names and US, "A, Inc"
    // without.
    std::string out;
    for (const auto& [name, value] : rdns) {
        if (!out.empty()) {
            out += ", ";
        }
        if (withNames) {
            auto it = kNames.find(name);
            if (it != kNames.end()) {
                out += it->second;
            } else if (isdigit(static_cast<unsigned char>(name[0]))) {
                out += "OID." + name;
            } else {
                out += name;
            }
            out += "=";
        }
        out += value.find(',') != std::string::npos ? "\"" + value + "\"" : value;
    }
    return out;
}

// Runs the Python reader once for the whole suite and shares its records; the tests only read
// them, so their order does not matter.
class X509TrustList : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_refs = new std::vector<Reference>(readReferences()); }
    static void TearDownTestSuite() {
        delete s_refs;
        s_refs = nullptr;
    }
    static std::vector<Reference>* s_refs;
};

std::vector<Reference>* X509TrustList::s_refs = nullptr;

TEST_F(X509TrustList, FieldsAgreeWithTheReference) {
    // Without this an empty list would pass, as the loop below would have nothing to compare.
    ASSERT_GT(s_refs->size(), 50u) << "the system trust list is missing or short";
    for (const Reference& ref : *s_refs) {
        SCOPED_TRACE(ref.name);
        CertRef cert;
        zvtest::RecordingLog log;
        // A failed ASSERT ends the test at this certificate, while a failed EXPECT lets the
        // remaining fields and certificates be compared too.
        ASSERT_TRUE(cert.load(ref.der, log)) << log.text();
        LogNull quiet;

        XString serial;
        ASSERT_TRUE(cert->getSerialNumber(serial));
        EXPECT_EQ(zvtest::utf8(serial), ref.serial);

        zavora::ZavoraSysTime t;
        // The flag picks the end of the validity period: true for notBefore, false for notAfter.
        ASSERT_TRUE(cert->getValidityTime(true, t, quiet));
        EXPECT_EQ(t.toUnixTime64(), ref.notBefore);
        ASSERT_TRUE(cert->getValidityTime(false, t, quiet));
        EXPECT_EQ(t.toUnixTime64(), ref.notAfter);

        // The first flag picks subject or issuer, the second adds attribute names. One XString
        // serves all four calls, so the comparisons also require each call to replace the earlier
        // text.
        XString dn;
        ASSERT_TRUE(cert->dn_getDN(true, false, dn, quiet));
        EXPECT_EQ(zvtest::utf8(dn), dnText(ref.subject, false));
        ASSERT_TRUE(cert->dn_getDN(false, false, dn, quiet));
        EXPECT_EQ(zvtest::utf8(dn), dnText(ref.issuer, false));
        ASSERT_TRUE(cert->dn_getDN(true, true, dn, quiet));
        EXPECT_EQ(zvtest::utf8(dn), dnText(ref.subject, true));
        ASSERT_TRUE(cert->dn_getDN(false, true, dn, quiet));
        EXPECT_EQ(zvtest::utf8(dn), dnText(ref.issuer, true));

        // The single-attribute getters give the first value of each kind.
        XString part;
        // The records are in certificate order, so the first CN met is the one the getter must
        // return. A subject without a CN is not checked here.
        for (const auto& [name, value] : ref.subject) {
            if (name == "CN") {
                EXPECT_TRUE(cert->getSubjectCN(part, quiet));
                EXPECT_EQ(zvtest::utf8(part), value);
                break;
            }
        }
        for (const auto& [name, value] : ref.issuer) {
            if (name == "O") {
                EXPECT_TRUE(cert->getIssuerO(part, quiet));
                EXPECT_EQ(zvtest::utf8(part), value);
                break;
            }
        }

        // The return value must tell whether the identifier is present. As the buffer is used
        // twice, a certificate without an authority identifier must leave it empty, not still
        // holding the subject's.
        StringBuffer keyId;
        EXPECT_EQ(cert->getSubjectKeyIdentifier(keyId, quiet), !ref.ski.empty());
        EXPECT_EQ(base64ToHex(keyId), ref.ski);
        EXPECT_EQ(cert->getAuthorityKeyIdentifier(keyId, quiet), !ref.aki.empty());
        EXPECT_EQ(base64ToHex(keyId), ref.aki);

        XString pin;
        ASSERT_TRUE(cert->getSpkiFingerprint(StringBuffer("sha256"), StringBuffer("base64"), pin,
                                             quiet));
        EXPECT_EQ(zvtest::utf8(pin), ref.pin);

        // The list is expected to hold roots, whose issuer and subject names match, so each
        // certificate must also pass as its own issuer.
        EXPECT_TRUE(cert->isSelfIssued(quiet));
        EXPECT_TRUE(cert->isIssuedBy(*cert, quiet));
    }
}

// Waits for the RSA and ECDSA operations: while they report that they are
// not available the roots are skipped.
TEST_F(X509TrustList, SelfSignedRootsVerifyTheirOwnSignature) {
    // Counts signatures really judged, so that a run in which every root was passed over is
    // reported as skipped, not as passed.
    int checked = 0;
    for (const Reference& ref : *s_refs) {
        // rfind(x, 0) == 0 tests for a prefix. "sha256" goes on; "sha3-256" also starts with "sha"
        // and needs the second test to drop it; "md5" and "none" fail the first.
        if (ref.sigHash.rfind("sha", 0) != 0 || ref.sigHash.rfind("sha3", 0) == 0) {
            continue;
        }
        SCOPED_TRACE(ref.name + " " + ref.sigHash);
        CertRef cert;
        ASSERT_TRUE(cert.load(ref.der));
        zvtest::RecordingLog log;
        // With no issuer given, the signature is to be checked against the certificate's own key.
        const bool ok = cert->verifyCertSignature(nullptr, log);
        // Only a failure logged with this text is excused; any other one falls through to the
        // EXPECT below.
        if (!ok && log.text().find("verification is not available.") != std::string::npos) {
            continue;
        }
        EXPECT_TRUE(ok) << log.text();
        // Reached after a failed EXPECT as well, so a wrong result counts as checked and cannot
        // end in the skip.
        ++checked;
    }
    if (checked == 0) {
        GTEST_SKIP() << "RSA and ECDSA signature verification are not built yet";
    }
}

}  // namespace
