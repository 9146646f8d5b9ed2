// Searches over the system stores: sampled roots of the system trust list
// found by the identifiers openssl reads from them, and the preferences and
// name rules shown on a current-user ROOT folder made by python3-cryptography.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "encoding/codec/ContentCoding.h"
#include "pki/winsys/CertificateStore.h"
#include "pki/winsys/CryptoSP.h"
#include "pki/winsys/MsCertificate.h"
#include "pki/winsys/WinsysTestUtil.h"
#include "pki/x509/X509TestUtil.h"
#include "support/RecordingLog.h"
#include "support/RunFiles.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

using namespace zavora;
using namespace zavora::winsys;
using namespace zvtest;

namespace {

// The tests build certificate stores and certificate objects, search or query them, and mostly
// judge a result by comparing its DER bytes with those of the expected certificate. Found takes
// ownership of the pointer a search returns and deletes it at the end of its scope. Its der()
// gives an empty string for a null result, so a failed search can be compared like any other. The
// trust list or the ROOT folder has to be chosen before a store is opened, and the fixtures made
// for the suite are shared by its tests.
struct Found {
    explicit Found(MsCertificate* c) : cert(c) {}
    ~Found() {
        if (cert != nullptr) {
            ZavoraObject::deleteObject(cert);
        }
    }
    std::string der() const {
        DataBuffer d;
        if (cert == nullptr || !cert->getDer(d, nullptr)) {
            return "";
        }
        return std::string(reinterpret_cast<const char*>(d.getData()), d.getSize());
    }
    MsCertificate* cert;
};

std::string derOf(SysCertContext* c) {
    return std::string(reinterpret_cast<const char*>(c->der.getData()), c->der.getSize());
}

// The searches take a key identifier as base64 text. Carriage returns and line feeds are removed
// afterwards, so the identifier is one unbroken line whatever layout the encoder uses.
std::string base64(const std::string& bytes) {
    StringBuffer out;
    (void)ContentCoding::encodeBase64(bytes.data(), static_cast<uint32_t>(bytes.size()), out);
    std::string s = out.getString();
    s.erase(std::remove(s.begin(), s.end(), '\n'), s.end());
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
}

// What openssl reads from one certificate.
struct OpensslIds {
    std::string serial;  // upper-case hex, no leading 00
    std::string ski;     // raw bytes, empty when absent
    // When a name holds several commonName lines, each one overwrites the last, so the final one
    // stays.
    std::string subjectCN;
    std::string issuerCN;
};

// Walks the openssl output line by line with two pieces of state: block says which name the
// commonName lines belong to, and skiNext says that the coming line is the key identifier. If
// openssl fails, its error text is discarded and every field stays empty, which the caller detects
// by the empty serial.
OpensslIds opensslIds(const std::string& dir, const std::string& file) {
    std::string out = runIn(dir, "openssl x509 -inform DER -in " + file +
                                     " -noout -serial -ext subjectKeyIdentifier -subject -issuer"
                                     " -nameopt multiline,utf8,-esc_msb 2>/dev/null");
    OpensslIds ids;
    std::string block;
    bool skiNext = false;
    for (const std::string& line : splitLines(out)) {
        if (line.rfind("serial=", 0) == 0) {
            ids.serial = line.substr(7);
        } else if (line.rfind("X509v3 Subject Key Identifier", 0) == 0) {
            // The extension's value stands on the line after its heading. This flag makes the next
            // pass take that line before the subject, issuer and commonName tests can look at it.
            skiNext = true;
        } else if (skiNext) {
            std::string hex;
            // Only the hex digits are kept, which drops indentation and colons: "    0A:1B"
            // becomes "0A1B", then the two bytes 0x0A and 0x1B.
            for (char ch : line) {
                if (isxdigit(static_cast<unsigned char>(ch))) {
                    hex += ch;
                }
            }
            Bytes b = fromHex(hex);
            ids.ski.assign(b.begin(), b.end());
            skiNext = false;
        } else if (line.rfind("subject=", 0) == 0 || line.rfind("issuer=", 0) == 0) {
            // With the multiline name option, the attributes follow on lines of their own, so the
            // word before '=' is remembered to tell the subject's commonName from the issuer's.
            block = line.substr(0, line.find('='));
        } else if (line.find("commonName") != std::string::npos) {
            // The 2 skips the equals sign and the space after it: "commonName = Acme" yields
            // "Acme".
            std::string cn = line.substr(line.find('=') + 2);
            (block == "subject" ? ids.subjectCN : ids.issuerCN) = cn;
        }
    }
    return ids;
}

std::string lower(std::string s) {
    for (char& ch : s) {
        // The cast matters for UTF-8 bytes of 0x80 and above: where char is signed they would
        // reach tolower as negative values, for which its behaviour is undefined.
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    }
    return s;
}

class CertificateStoreTest : public TempDirTest {};

// Each sampled root is written out, read by openssl, and then looked up by what openssl reported,
// so the expected values do not come from the code under test. The listing and the store are both
// opened while the two environment settings are in force, so that they describe the same trust
// list.
TEST_F(CertificateStoreTest, SampledSystemRootsAreFoundByTheirIdentifiers) {
    ScopedEnv file("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    StoreListing listing(kSystemStoreLocalMachine, u"ROOT");
    // The sample below asks for 20 roots and the last check demands exactly 20, so a shorter list
    // has to stop the test here.
    ASSERT_GE(listing.contexts().size(), 20u);
    // Counts how many roots carry each raw key identifier. Where two roots share one, a search may
    // rightly return either, so the exact DER comparison below is made only for a count of 1.
    std::map<std::string, int> skiCount;
    for (SysCertContext* c : listing.contexts()) {
        DataBuffer ski;
        DataBuffer aki;
        msCertKeyIdentifier(c, ski, aki);
        ++skiCount[std::string(reinterpret_cast<const char*>(ski.getData()), ski.getSize())];
    }
    LogNull log;
    std::unique_ptr<CertificateStore> store(CertificateStore::openCertStore(1, u"ROOT", true, log));
    ASSERT_NE(store, nullptr);
    int checked = 0;
    for (size_t i : sampleIndexes(listing.contexts().size(), 20)) {
        SysCertContext* c = listing.contexts()[i];
        std::string name = "r" + std::to_string(i) + ".der";
        (void)tmp.write(name, derOf(c));
        OpensslIds ids = opensslIds(tmp.path(), name);
        // An empty serial means openssl did not read the file. Going on would skip the searches
        // guarded by non-empty identifiers and test the rest with a meaningless serial.
        ASSERT_FALSE(ids.serial.empty());
        StringBuffer stored;
        msCertSerialHex(c, stored);
        std::string storedSerial = stored.getString();
        SCOPED_TRACE(std::to_string(i) + " serial " + storedSerial);

        if (!ids.ski.empty()) {
            for (bool prefer : {false, true}) {
                Found f(store->findCertBySubjectKeyId(base64(ids.ski).c_str(), prefer, log));
                ASSERT_NE(f.cert, nullptr);
                if (skiCount[ids.ski] == 1) {
                    EXPECT_EQ(f.der(), derOf(c));
                }
            }
        }
        if (!ids.subjectCN.empty()) {
            XString cn;
            (void)cn.appendUtf8(ids.subjectCN.c_str());
            Found f(store->findBySubjectPart("CN", cn, log));
            ASSERT_NE(f.cert, nullptr);
            // Several roots may have the same common name, so the check asks only that the found
            // subject contains it, not that this very root came back.
            EXPECT_NE(utf8(f.cert->m_subjectDN).find(ids.subjectCN), std::string::npos);
        }
        // The serial as openssl writes it (no leading 00), in either case,
        // and as stored.
        for (const std::string& serial : {ids.serial, lower(ids.serial), storedSerial}) {
            // A root whose issuer has no common name can be searched by the issuer's DN only.
            if (!ids.issuerCN.empty()) {
                Found byCn(
                    store->findCertBySerialAndIssuerCN(serial.c_str(), ids.issuerCN.c_str(), log));
                EXPECT_EQ(byCn.der(), derOf(c)) << serial;
            }
            XString issuerDn;
            (void)msCertIssuerDnText(c, log, issuerDn);
            // The DN text is lower-cased before the search, so a match also shows that the DN
            // search ignores case.
            std::string dnText = lower(utf8(issuerDn));
            Found byDn(store->findCertBySerialAndIssuerDN(serial.c_str(), dnText.c_str(), log));
            EXPECT_EQ(byDn.der(), derOf(c)) << serial;
        }
        // A "00" the stored serial lacks does not match.
        if (storedSerial.rfind("00", 0) != 0 && !ids.issuerCN.empty()) {
            // The guard leaves out serials stored with a leading 00, because there the added pair
            // would simply restore the stored text. For a stored 7f01 the search text is 007F01
            // and must find nothing.
            Found f(store->findCertBySerialAndIssuerCN(("00" + ids.serial).c_str(),
                                                       ids.issuerCN.c_str(), log));
            EXPECT_EQ(f.cert, nullptr);
        }
        ++checked;
    }
    EXPECT_EQ(checked, 20);
}

// Certificates for the preference and name rules, made by python3-cryptography
// into the folder: PEM files named as the script says.
const char* const kFixtures = R"PY(
import datetime, sys
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa

out = sys.argv[1]
now = datetime.datetime.now(datetime.timezone.utc)
day = datetime.timedelta(days=1)

def key():
    return rsa.generate_private_key(public_exponent=65537, key_size=1024)

def name(*parts):
    return x509.Name([x509.NameAttribute(o, v) for o, v in parts])

def cert(subject, subject_key, issuer, issuer_key, serial, start, end, ski=True, aki_key=None,
         extra=()):
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
         .public_key(subject_key.public_key()).serial_number(serial)
         .not_valid_before(start).not_valid_after(end))
    if ski:
        b = b.add_extension(x509.SubjectKeyIdentifier.from_public_key(subject_key.public_key()),
                            False)
    if aki_key is not None:
        b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
            aki_key.public_key()), False)
    for ext, critical in extra:
        b = b.add_extension(ext, critical)
    return b.sign(issuer_key, hashes.SHA256())

def save(fname, c):
    with open(out + '/' + fname, 'wb') as f:
        f.write(c.public_bytes(serialization.Encoding.PEM))

shared, other = key(), key()
shared_name = name((NameOID.COMMON_NAME, 'Shared Key Root'))
other_name = name((NameOID.COMMON_NAME, 'Other Root'))
self_signed = cert(shared_name, shared, shared_name, shared, 0x1001, now - day, now + 30 * day,
                   aki_key=shared)
cross = cert(shared_name, shared, other_name, other, 0x1002, now - day, now + 30 * day,
             aki_key=other)
save('self.pem', self_signed)
save('cross.pem', cross)

k = key()
timed = name((NameOID.COMMON_NAME, 'Timed'))
save('expired.pem', cert(timed, k, timed, k, 0x2001, now - 30 * day, now - day))
save('current.pem', cert(timed, k, timed, k, 0x2002, now - day, now + 30 * day))

k = key()
mail = name((NameOID.COMMON_NAME, 'Mail Holder'), (NameOID.EMAIL_ADDRESS, 'Mixed.Case@Example.COM'))
save('mail.pem', cert(mail, k, mail, k, 0x3001, now - day, now + 30 * day))

ik, sk = key(), key()
comma_issuer = name((NameOID.COUNTRY_NAME, 'US'), (NameOID.COMMON_NAME, 'Acme, Inc'))
leaf = name((NameOID.COMMON_NAME, 'leaf of acme'), (NameOID.STATE_OR_PROVINCE_NAME, 'Lazio'),
            (NameOID.ORGANIZATION_NAME, 'Org'), (NameOID.STATE_OR_PROVINCE_NAME, 'Second'))
usage = [
    (x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=True,
                   data_encipherment=False, key_agreement=True, key_cert_sign=False,
                   crl_sign=True, encipher_only=False, decipher_only=False), True),
    (x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.EMAIL_PROTECTION,
                            x509.oid.ExtendedKeyUsageOID.CLIENT_AUTH,
                            x509.ObjectIdentifier('1.2.3.4')]), False),
    (x509.SubjectAlternativeName([x509.RFC822Name('first@ex.com'), x509.DNSName('h.ex.com'),
                                  x509.RFC822Name('last@ex.com')]), False),
]
save('leaf.pem', cert(leaf, sk, comma_issuer, ik, 0x00a1b2, now - day, now + 30 * day,
                      extra=usage))
)PY";

// Keeps the generated certificates in two static maps that outlive the single tests, while every
// store is built in a fresh folder inside the test's own temporary directory. A test can therefore
// open several stores in different orders without one affecting another.
class StoreFixtures : public TempDirTest {
protected:
    // The fixtures are made once per test run.
    static void SetUpTestSuite() {
        // This directory lasts only until the end of the function, so the files are read into the
        // maps before it goes.
        TempDir made;
        (void)zvtest::copyRunFiles("store-fixtures", made, [](const std::string& d) {
            // The stream is a temporary, so the script is flushed and closed at the end of this
            // statement, before python3 opens it.
            std::ofstream(d + "/make.py") << kFixtures;
            runIn(d, "python3 make.py " + d);
            // The script saves leaf.pem last, so finding it filled shows that the earlier files
            // were written too. A fixture added after it in the script would need this check
            // moved.
            return !TempDir::read(d + "/leaf.pem").empty();
        });
        for (const char* f : {"self", "cross", "expired", "current", "mail", "leaf"}) {
            pem[f] = TempDir::read(made.file(std::string(f) + ".pem"));
            // A text without a certificate gives empty DER instead of an access past the end of an
            // empty list. If a file holds several certificates, the first is used.
            Bytes d = pemCertificates(pem[f]).empty() ? Bytes() : pemCertificates(pem[f])[0];
            der[f] = std::string(d.begin(), d.end());
        }
    }
    void SetUp() override {
        // The lookup by name during suite setup creates an entry even for a file that could not be
        // read, so this loop sees all six names and stops the test with the name of the one that
        // is missing.
        for (const auto& [f, text] : pem) {
            ASSERT_FALSE(text.empty()) << f;
        }
    }
    // A current-user ROOT folder holding the fixtures in the order given.
    std::unique_ptr<CertificateStore> storeOf(const std::vector<std::string>& names) {
        // The counter gives every call its own folder, so stores made earlier in the same test
        // keep theirs.
        std::string dir = tmp.file("roots" + std::to_string(++m_folders));
        runIn(tmp.path(), "mkdir " + dir);
        // File names carry the requested order: storeOf({"cross", "self"}) writes cross to 1.pem
        // and self to 2.pem. As text, 10.pem sorts before 2.pem, so lists of ten or more would
        // need padded numbers.
        int n = 0;
        for (const std::string& f : names) {
            (void)tmp.write(dir.substr(tmp.path().size() + 1) + "/" + std::to_string(++n) + ".pem",
                            pem[f]);
        }
        // The folder has to be set before the store is opened and is replaced right after. An
        // early return added between the two calls would leave this test's folder set for the
        // tests that follow.
        setCurrentUserRootPath(dir.c_str());
        LogNull log;
        std::unique_ptr<CertificateStore> s(CertificateStore::openCertStore(0, u"ROOT", true, log));
        setCurrentUserRootPath("");
        // The result can be null when opening failed. The caller owns the store.
        return s;
    }
    static inline std::map<std::string, std::string> pem;
    // Both maps use the file name without ".pem" as key. Indexing with an unknown name adds an
    // empty entry, and empty DER equals what Found gives for no result, so a misspelt name can
    // make a check pass wrongly.
    static inline std::map<std::string, std::string> der;

private:
    int m_folders = 0;
};

// Returns the subject key identifier in the base64 form the searches take. The bytes are copied
// into a DataBuffer first, so the context can be freed before they are encoded.
std::string skiOf(const std::string& der) {
    SysCertContext* c = CertCreateCertificateContext(kX509Asn1Encoding,
                                                     reinterpret_cast<const uint8_t*>(der.data()),
                                                     static_cast<uint32_t>(der.size()));
    DataBuffer ski;
    DataBuffer aki;
    msCertKeyIdentifier(c, ski, aki);
    (void)CertFreeCertificateContext(c);
    return base64(std::string(reinterpret_cast<const char*>(ski.getData()), ski.getSize()));
}

// The self-signed and the cross-signed certificate hold the same key and hence the same
// identifier, so one search text matches both and only the preference and the store order decide.
TEST_F(StoreFixtures, PreferSelfSignedInEitherOrder) {
    LogNull log;
    std::string ski = skiOf(der["self"]);
    for (const std::vector<std::string>& order :
         {std::vector<std::string>{"cross", "self"}, std::vector<std::string>{"self", "cross"}}) {
        std::unique_ptr<CertificateStore> store = storeOf(order);
        ASSERT_NE(store, nullptr);
        Found preferred(store->findCertBySubjectKeyId(ski.c_str(), true, log));
        EXPECT_EQ(preferred.der(), der["self"]);
        // Without the preference the first match in the store's order is returned, so the expected
        // certificate changes with the order: cross for the first list, self for the second.
        Found first(store->findCertBySubjectKeyId(ski.c_str(), false, log));
        EXPECT_EQ(first.der(), der[order[0]]);
    }
    std::unique_ptr<CertificateStore> crossOnly = storeOf({"cross"});
    // The preference is not a requirement: when no self-signed certificate matches, the
    // cross-signed one is still returned.
    Found candidate(crossOnly->findCertBySubjectKeyId(ski.c_str(), true, log));
    EXPECT_EQ(candidate.der(), der["cross"]);
    Found none(crossOnly->findCertBySubjectKeyId("AAAA", true, log));
    EXPECT_EQ(none.cert, nullptr);
}

TEST_F(StoreFixtures, SubjectSearchesPreferUnexpiredAndFollowTheCaseRules) {
    LogNull log;
    // The expired certificate is placed before the current one of the same subject, so a search
    // that just took the first match would give the wrong answer.
    std::unique_ptr<CertificateStore> store = storeOf({"expired", "mail", "current", "leaf"});
    ASSERT_NE(store, nullptr);
    struct Case {
        const char* part;
        const char* value;
        const char* expected;  // fixture name, or "" for none
    };
    // CN values compare whole and with case, so "Mail" and "mail holder" find nothing, while E
    // ignores case. A null part finds the same certificate as CN does. The DN row gives only the
    // beginning of the leaf's subject text, which goes on with its organization, and still
    // matches.
    const Case cases[] = {
        {"CN", "Timed", "current"},
        {nullptr, "Timed", "current"},
        {"E", "mixed.case@example.com", "mail"},
        {"E", "MIXED.CASE@EXAMPLE.COM", "mail"},
        {"CN", "mail holder", ""},
        {"CN", "Mail Holder", "mail"},
        {"O", "Org", "leaf"},
        {"DN", "CN=leaf of acme, ST=Lazio", "leaf"},
        {"CN", "Mail", ""},
    };
    for (const Case& k : cases) {
        XString value;
        (void)value.appendUtf8(k.value);
        Found f(store->findBySubjectPart(k.part, value, log));
        // The empty name is handled apart so that the map is not indexed with it, which would add
        // an entry. An expected empty string then equals Found's answer for a null result.
        EXPECT_EQ(f.der(), std::string(*k.expected ? der[k.expected] : ""))
            << (k.part ? k.part : "(null)") << " " << k.value;
    }
    // Only expired matches: the expired pass finds it.
    std::unique_ptr<CertificateStore> old = storeOf({"expired"});
    XString timed;
    (void)timed.appendUtf8("Timed");
    Found f(old->findBySubjectPart("CN", timed, log));
    EXPECT_EQ(f.der(), der["expired"]);
    // This call makes a single pass, and its false flag rules out expired certificates, so the
    // subject that was just found now gives null.
    Found unexpiredOnly(old->findBySubjectMatch("CN", timed, false, log));
    EXPECT_EQ(unexpiredOnly.cert, nullptr);
}

TEST_F(StoreFixtures, IssuerSearches) {
    LogNull log;
    std::unique_ptr<CertificateStore> store = storeOf({"self", "leaf"});
    ASSERT_NE(store, nullptr);
    struct Case {
        const char* serial;
        const char* issuer;
        bool dn;
        bool found;
    };
    // The leaf's serial 0xa1b2 begins with a byte whose top bit is set, so DER puts a 00 before it
    // to keep it positive. The search text may leave out that one pair, but may not add zeros:
    // 0000a1b2 fails, and so does 001001 against the stored 1001.
    const Case cases[] = {
        {"a1b2", "Acme, Inc", false, true},  // the stored serial is 00a1b2
        {"00A1B2", "Acme, Inc", false, true},
        {"A1B2", "acme, inc", false, false},              // the CN compares exactly
        {"a1b2", "C=US, CN=\"Acme, Inc\"", false, true},  // a whole DN, any case
        {"a1b2", "c=us, cn=\"acme, inc\"", true, true},
        // "cn=" in lower case does not make the text a DN: no CN is that text.
        {"a1b2", "c=us, cn=\"acme, inc\"", false, false},
        {"a1b2", "  C=US, CN=\"Acme, Inc\"  ", true, true},
        {"a1b2", "C=US", true, false},
        {"0000a1b2", "Acme, Inc", false, false},
        {"1001", "Shared Key Root", false, true},
        {"001001", "Shared Key Root", false, false},  // a "00" the stored serial lacks
    };
    for (const Case& k : cases) {
        Found f(k.dn ? store->findCertBySerialAndIssuerDN(k.serial, k.issuer, log)
                     : store->findCertBySerialAndIssuerCN(k.serial, k.issuer, log));
        EXPECT_EQ(f.cert != nullptr, k.found) << k.serial << " " << k.issuer;
    }
    // A null issuer gives no match even though the serial exists in the store.
    EXPECT_EQ(store->findCertBySerialAndIssuerCN("a1b2", nullptr, log), nullptr);
}

TEST(CertificateStore, SearchesWithoutAStore) {
    CertificateStore none;
    RecordingLog log;
    XString value;
    (void)value.appendUtf8("x");
    EXPECT_EQ(none.findCertBySubjectKeyId("AAAA", true, log), nullptr);
    EXPECT_EQ(none.findBySubjectPart("CN", value, log), nullptr);
    EXPECT_EQ(none.findCertBySerialAndIssuerCN("01", "x", log), nullptr);
    EXPECT_EQ(none.findCertBySerialAndIssuerDN("01", "CN=x", log), nullptr);
    size_t messages = 0;
    for (const std::string& line : log.lines) {
        // Only lines equal to the whole message are counted. The two serial searches also ran
        // without a store, yet add nothing to the expected three.
        messages += line == "error: No certificate store opened." ? 1 : 0;
    }
    EXPECT_EQ(messages, 3u);  // the subject-key search and both subject passes

    RecordingLog openLog;
    EXPECT_EQ(CertificateStore::openCertStore(0, u"Nonesuch", true, openLog), nullptr);
    // A store name that does not exist gives null and leaves the Windows error code in the log, so
    // a caller can tell why the open failed.
    EXPECT_NE(openLog.text().find("data: WindowsErrorCode = 0x2"), std::string::npos);
    std::unique_ptr<CertificateStore> my(CertificateStore::openCurrentUserMyStore(true, openLog));
    EXPECT_NE(my, nullptr);
    std::unique_ptr<CertificateStore> lm(CertificateStore::openLocalMachineMyStore(false, openLog));
    EXPECT_NE(lm, nullptr);
}

// ---- The certificate context object ----

TEST_F(StoreFixtures, MsCertificateFromDer) {
    RecordingLog log;
    const std::string& d = der["leaf"];
    Found f(msCert_createFromDer(reinterpret_cast<const uint8_t*>(d.data()),
                                 static_cast<uint32_t>(d.size()), nullptr, log));
    ASSERT_NE(f.cert, nullptr) << log.text();
    // The reference is valid only while f lives, since f deletes the certificate.
    MsCertificate& c = *f.cert;
    EXPECT_TRUE(c.m_kuDigitalSignature);
    EXPECT_FALSE(c.m_kuNonRepudiation);
    EXPECT_TRUE(c.m_kuKeyEncipherment);
    EXPECT_FALSE(c.m_kuDataEncipherment);
    EXPECT_FALSE(c.m_kuCertSigning);
    EXPECT_TRUE(c.m_kuCrlSigning);
    EXPECT_TRUE(c.m_hasEku);
    EXPECT_TRUE(c.m_ekuEmailProtection);
    EXPECT_TRUE(c.m_ekuClientAuth);
    EXPECT_FALSE(c.m_ekuServerAuth);
    EXPECT_FALSE(c.m_ekuCodeSigning);
    EXPECT_FALSE(c.m_ekuTimeStamping);
    // The leaf's alternative names hold two mail addresses with a DNS name between them, and the
    // last address is the one kept.
    EXPECT_EQ(utf8(c.m_emailAddress), "last@ex.com");
    StringBuffer serial;
    msCertSerialHex(c.context(), serial);
    // The serial is kept in lower case with the leading 00 of its DER encoding, which is the form
    // the serial searches compare against.
    EXPECT_STREQ(serial.getString(), "00a1b2");
    EXPECT_EQ(f.der(), d);
    XString text;
    EXPECT_TRUE(c.getSubjectDN(text, log));
    // The attributes appear in certificate order. The leaf has two state attributes, and the text
    // labels the first ST and the second S, so code that searches by DN text has to expect both
    // labels.
    EXPECT_EQ(utf8(text), "CN=leaf of acme, ST=Lazio, O=Org, S=Second");
    EXPECT_TRUE(c.getIssuerDN(text, log));
    // The comma inside the common name makes the text quote the value. The same buffer held the
    // subject before, so this also shows that the getter replaces its content instead of
    // appending.
    EXPECT_EQ(utf8(text), "C=US, CN=\"Acme, Inc\"");
    bool hasEku = false;
    bool email = false;
    msCertEkuFlags(c.context(), hasEku, email);
    EXPECT_TRUE(hasEku && email);
    const std::string& m = der["mail"];
    Found plain(msCert_createFromDer(reinterpret_cast<const uint8_t*>(m.data()),
                                     static_cast<uint32_t>(m.size()), nullptr, log));
    ASSERT_NE(plain.cert, nullptr);
    EXPECT_FALSE(plain.cert->m_hasEku);
    EXPECT_FALSE(plain.cert->m_kuDigitalSignature);
    // This certificate has a mail address in its subject but no alternative name, and the field
    // stays empty: the subject's address is not used as a substitute.
    EXPECT_EQ(utf8(plain.cert->m_emailAddress), "");

    const uint8_t junk[] = {0x30, 0x00};
    // Clearing the log ties the error message checked below to the failed creation and not to an
    // earlier call.
    log.reset();
    EXPECT_EQ(msCert_createFromDer(junk, sizeof(junk), nullptr, log), nullptr);
    EXPECT_NE(log.text().find("error: Microsoft CertCreateCertificateContext function failed."),
              std::string::npos);
}

TEST(MsCertificate, SerialHexEquals) {
    struct Case {
        const char* serial;
        const char* other;
        bool equal;
    };
    // The first text is the stored serial, and only it may have one extra leading 00: 00A1B2
    // equals a1b2, but A1B2 does not equal 00a1b2. A single extra 0 or two extra pairs do not
    // match. Two empty texts are equal, and a null second text equals nothing.
    const Case cases[] = {
        {"00A1B2", "a1b2", true}, {"A1B2", "00a1b2", false},
        {"a1b2", "A1B2", true},   {"00a1b2", "00A1B2", true},
        {"0a1b2", "a1b2", false}, {"0000a1b2", "a1b2", false},
        {"", "", true},           {"a1", nullptr, false},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(serialHexEquals(k.serial, k.other), k.equal)
            << k.serial << " " << (k.other ? k.other : "(null)");
    }
}

// A certificate is valid at both of its limits and counts as expired one step outside either, so
// "expired" here also covers not yet valid. A null context counts as expired. The context is freed
// last because even the null case reads its end time.
TEST_F(StoreFixtures, ExpiryBoundsAreInclusive) {
    const std::string& d = der["current"];
    SysCertContext* c =
        CertCreateCertificateContext(kX509Asn1Encoding, reinterpret_cast<const uint8_t*>(d.data()),
                                     static_cast<uint32_t>(d.size()));
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(msCertIsExpiredAt(c, c->notAfter));
    EXPECT_FALSE(msCertIsExpiredAt(c, c->notBefore));
    EXPECT_TRUE(msCertIsExpiredAt(c, c->notAfter + 1));
    EXPECT_TRUE(msCertIsExpiredAt(c, c->notBefore - 1));
    EXPECT_FALSE(msCertIsExpired(c));
    EXPECT_TRUE(msCertIsExpiredAt(nullptr, c->notAfter));
    (void)CertFreeCertificateContext(c);
}

// One certificate is taken through three stages: no key record, a record whose key cannot be
// acquired, and a second object with a forced acquire result. The order matters, because the
// object remembers export attempts and the later stages rely on what was or was not remembered.
TEST_F(StoreFixtures, PrivateKeyPaths) {
    const std::string& d = der["leaf"];
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(d.data());
    uint32_t n = static_cast<uint32_t>(d.size());
    RecordingLog log;
    Found f(msCert_createFromDer(bytes, n, nullptr, log));
    ASSERT_NE(f.cert, nullptr);
    MsCertificate& c = *f.cert;

    log.reset();
    EXPECT_FALSE(c.msHasPrivateKey(false, log));
    EXPECT_NE(log.text().find("data: WindowsErrorCode = 0x8009200b"), std::string::npos)
        << log.text();

    DataBuffer key;
    // Starts as true so that the false seen afterwards must have been written by the call.
    bool notExportable = true;
    log.reset();
    EXPECT_FALSE(c.msCertGetPrivateKeyAsDER(false, key, notExportable, log));
    EXPECT_FALSE(notExportable);
    EXPECT_NE(log.text().find("info: (Informational) There is no key provider info (and "
                              "therefore no private key is available)."),
              std::string::npos)
        << log.text();
    // Without a key record nothing was attempted, so nothing is remembered, and a record linked
    // later can still lead to a real attempt.
    EXPECT_FALSE(c.exportTried());

    KeyProviderInfo record;
    (void)record.cspName.append("Microsoft Enhanced Cryptographic Provider v1.0");
    (void)record.keyContainerName.append("my box");
    record.machineKeyset = true;
    record.keyExchange = false;
    record.providerType = 24;  // not what is stored
    EXPECT_TRUE(c.linkPrivateKey(record, log));
    EXPECT_TRUE(c.getKeyProviderInfo(log));
    StringBuffer text;
    EXPECT_TRUE(c.getKeyContainerName(text, log));
    EXPECT_STREQ(text.getString(), "my box");
    EXPECT_TRUE(c.getCspName(text, log));
    EXPECT_STREQ(text.getString(), "Microsoft Enhanced Cryptographic Provider v1.0");
    KeyProviderInfo& stored = c.getKeyProviderInfoRef();
    // Linking does not copy the record's provider type: the 24 set above is stored as 1, while the
    // keyset and key usage flags are taken over.
    EXPECT_EQ(stored.providerType, 1u);
    EXPECT_TRUE(stored.machineKeyset);
    EXPECT_FALSE(stored.keyExchange);
    bool silent = true;
    EXPECT_TRUE(c.isSilent(silent, log));
    EXPECT_FALSE(silent);

    // With a record the acquire is tried; it fails and the attempt is kept.
    EXPECT_FALSE(c.msCertGetPrivateKeyAsDER(false, key, notExportable, log));
    EXPECT_TRUE(c.exportTried());
    // A plain acquire failure is remembered as tried but not as impossible, because it says
    // nothing about whether the key may be exported.
    EXPECT_FALSE(c.exportImpossible());
    EXPECT_FALSE(notExportable);
    uint32_t spec = 0;
    log.reset();
    EXPECT_EQ(c.msCapiAcquireCertPrivateKey(spec, log), 0u);
    EXPECT_NE(log.text().find("error: CryptAcquireCertificatePrivateKey failed."),
              std::string::npos);
    EXPECT_EQ(c.msCngAcquireCertPrivateKey(spec, log), 0u);

    // A key that would need a dialog counts as not exportable, and later
    // requests stop before the services.
    testHookPrivateKeyAcquire(kNteSilentContext);
    // A new object is needed because the first one already carries a tried export. The record is
    // passed at creation here instead of being linked afterwards.
    Found linked(msCert_createFromDer(bytes, n, &record, log));
    ASSERT_NE(linked.cert, nullptr);
    // The counter already includes the attempts made above, so the test compares differences and
    // not absolute numbers.
    uint32_t before = privateKeyAcquireCalls();
    EXPECT_FALSE(linked.cert->msCertGetPrivateKeyAsDER(false, key, notExportable, log));
    EXPECT_TRUE(notExportable);
    EXPECT_EQ(privateKeyAcquireCalls(), before + 1);
    // Cleared so that the true checked below comes from the second request. The unchanged counter
    // then shows that this answer was remembered and no new acquire took place.
    notExportable = false;
    EXPECT_FALSE(linked.cert->msCertGetPrivateKeyAsDER(false, key, notExportable, log));
    EXPECT_TRUE(notExportable);
    EXPECT_EQ(privateKeyAcquireCalls(), before + 1);
    // The forced result stays in force until it is taken back, and later tests that acquire a key
    // would otherwise receive it.
    testHookPrivateKeyAcquire(0);
}

TEST_F(StoreFixtures, ProviderContextIsRetriedUntilItIsAcquired) {
    const std::string& d = der["leaf"];
    KeyProviderInfo record;
    (void)record.cspName.append("Vendor Provider");
    (void)record.keyContainerName.append("box");
    RecordingLog log;
    Found f(msCert_createFromDer(reinterpret_cast<const uint8_t*>(d.data()),
                                 static_cast<uint32_t>(d.size()), &record, log));
    ASSERT_NE(f.cert, nullptr);
    // Two rounds show that a failure is not remembered: the second call logs a fresh attempt
    // instead of returning the earlier result.
    for (int i = 0; i < 2; ++i) {
        log.reset();
        EXPECT_EQ(f.cert->getCryptoSP(false, log), nullptr);
        EXPECT_NE(log.text().find("enter: acquireCSP"), std::string::npos);
        EXPECT_NE(log.text().find("error: Failed to acquire CSP."), std::string::npos);
    }
    StringBuffer enhanced("Microsoft Enhanced Cryptographic Provider v1.0");
    // The buffer still holds the first provider's name and append adds to it, so it has to be
    // cleared before the new name goes in.
    record.cspName.clear();
    (void)record.cspName.append(enhanced.getString());
    EXPECT_TRUE(f.cert->linkPrivateKey(record, log));
    // The call that follows the new link uses the new provider name and succeeds where the old one
    // failed. The test does not delete the returned object.
    CryptoSP* sp = f.cert->getCryptoSP(false, log);
    ASSERT_NE(sp, nullptr) << log.text();
    EXPECT_STREQ(sp->m_containerName.getString(), "box");
    log.reset();
    // Once acquired, the provider object is kept: the same pointer comes back, and the empty log
    // shows that no second attempt was made.
    EXPECT_EQ(f.cert->getCryptoSP(false, log), sp);
    EXPECT_TRUE(log.lines.empty());
}

}  // namespace
