// The certificate store services: the local machine's ROOT is the system
// trust list (following SSL_CERT_FILE and SSL_CERT_DIR), the current user's
// ROOT the configured path, the other stores empty; names as X.500 text and
// extension values checked against openssl.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "pki/winsys/SysServices.h"
#include "pki/winsys/WinsysTestUtil.h"
#include "pki/x509/X509TestUtil.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

using namespace zavora;
using namespace zavora::winsys;
using namespace zvtest;

namespace {

// Opens certificate stores and compares their contents with PEM files parsed separately, with
// certificates generated for the test and with openssl's output. The machine's ROOT follows two
// environment variables and the user's ROOT follows a process-wide path, so scope guards set these
// before a store is opened and undo them afterwards. The later tests take contexts from such a
// store or build them from DER, bring names and extensions into one text form and compare them. A
// context built directly is freed by its test, while those from a StoreListing belong to the
// listing.
const char* const kBundle = "/etc/ssl/certs/ca-certificates.crt";

// Distinct certificates of a PEM file.
size_t distinctPemCertificates(const std::string& path) {
    // Keyed by the DER bytes, so two PEM blocks of one certificate count once even if their text
    // differs.
    std::set<Bytes> seen;
    for (const Bytes& der : pemCertificates(TempDir::read(path))) {
        seen.insert(der);
    }
    return seen.size();
}

// A self-signed certificate made by openssl in the folder: its PEM text.
std::string makeCert(const std::string& dir, const std::string& name, const std::string& subj,
                     const std::string& extra = "") {
    // The pieces go into a shell line: subj stands inside single quotes and must not contain one,
    // and extra is pasted as it is, so it must bring its own quoting.
    runIn(dir, "openssl req -x509 -newkey rsa:1024 -nodes -keyout " + name + ".key -out " + name +
                   ".pem -days 30 -subj '" + subj + "' " + extra + " 2>/dev/null");
    return TempDir::read(dir + "/" + name + ".pem");
}

// Sets the path for one scope. The destructor clears it and does not bring back an earlier value,
// so these guards must not be nested.
struct CurrentUserRoot {
    explicit CurrentUserRoot(const std::string& path) { setCurrentUserRootPath(path.c_str()); }
    ~CurrentUserRoot() { setCurrentUserRootPath(""); }
};

// Supplies the temporary folder tmp. It needs a suite name of its own because googletest does not
// allow TEST and TEST_F to share one.
class SysCertStoreTest : public TempDirTest {};

TEST(SysCertStore, LocalMachineRootIsTheSystemBundle) {
    // A null value leaves the variable unset, so the outcome does not depend on the environment
    // the tests run in.
    ScopedEnv file("SSL_CERT_FILE", nullptr);
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    std::string text = TempDir::read(kBundle);
    ASSERT_FALSE(text.empty());
    size_t beginLines = 0;
    for (const std::string& line : splitLines(text)) {
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test.
        beginLines += line.rfind("-----BEGIN CERTIFICATE-----", 0) == 0 ? 1 : 0;
    }
    StoreListing root(kSystemStoreLocalMachine, u"ROOT");
    ASSERT_TRUE(root.opened());
    // Both counts must agree with the store: the BEGIN lines show that no block was skipped, and
    // the distinct count shows that no certificate was listed twice.
    EXPECT_EQ(root.contexts().size(), beginLines);
    EXPECT_EQ(root.contexts().size(), distinctPemCertificates(kBundle));
}

TEST_F(SysCertStoreTest, FollowsSslCertFileAndDir) {
    std::string a = makeCert(tmp.path(), "a", "/CN=Test Root A");
    std::string b = makeCert(tmp.path(), "b", "/CN=Test Root B");
    std::string c = makeCert(tmp.path(), "c", "/CN=Test Root C");
    std::string bundle = tmp.write("bundle.pem", a + b);
    runIn(tmp.path(), "mkdir certs");
    // A folder names a certificate twice (file and hash link) and repeats one
    // of the bundle; a store keeps each certificate once.
    (void)tmp.write("certs/c.pem", c);
    (void)tmp.write("certs/1a2b3c4d.0", c);
    (void)tmp.write("certs/b.pem", b);
    (void)tmp.write("certs/readme.txt", "not a certificate\n");

    size_t system;
    {
        // These guards end with the block, so the baseline is measured with both variables unset
        // and the loop then starts from the original environment.
        ScopedEnv file("SSL_CERT_FILE", nullptr);
        ScopedEnv dir("SSL_CERT_DIR", nullptr);
        system = StoreListing(kSystemStoreLocalMachine, u"ROOT").contexts().size();
    }
    struct Case {
        const char* file;
        const char* dir;
        size_t expected;
    };
    // The cases point into these, which must outlive the table.
    const std::string certs = tmp.file("certs");
    const std::string missing = tmp.file("missing.pem");
    // The bundle gives A and B, which makes 2. The folder adds only C, since its second C and its
    // B are repeats, which makes 3. Without a bundle file the system list stays and gains B and C.
    // A missing file gives 0, so there is no fall back to the system list.
    const Case cases[] = {
        {bundle.c_str(), nullptr, 2},
        {bundle.c_str(), certs.c_str(), 3},
        {nullptr, certs.c_str(), system + 2},
        {missing.c_str(), nullptr, 0},
    };
    for (const Case& k : cases) {
        ScopedEnv file("SSL_CERT_FILE", k.file);
        ScopedEnv dir("SSL_CERT_DIR", k.dir);
        StoreListing root(kSystemStoreLocalMachine, u"ROOT");
        EXPECT_EQ(root.contexts().size(), k.expected)
            << (k.file ? k.file : "-") << " " << (k.dir ? k.dir : "-");
    }
    ScopedEnv file("SSL_CERT_FILE", bundle);
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    StoreListing root(kSystemStoreLocalMachine, u"ROOT");
    // Stops the test here if the count is wrong, because the next lines index both entries.
    ASSERT_EQ(root.contexts().size(), 2u);
    // The contexts come in the order of the bundle, A before B.
    EXPECT_EQ(bytesOf(root.contexts()[0]->der), pemCertificates(a)[0]);
    EXPECT_EQ(bytesOf(root.contexts()[1]->der), pemCertificates(b)[0]);
}

TEST_F(SysCertStoreTest, CurrentUserRootHoldsTheConfiguredRoots) {
    // Holds only while no other test in the process leaves a path behind, which is why the path is
    // set through the guard.
    EXPECT_EQ(getCurrentUserRootPath(), "");
    EXPECT_TRUE(StoreListing(kSystemStoreCurrentUser, u"ROOT").contexts().empty());

    std::string a = makeCert(tmp.path(), "a", "/CN=User Root A");
    std::string b = makeCert(tmp.path(), "b", "/CN=User Root B");
    runIn(tmp.path(), "mkdir roots");
    (void)tmp.write("roots/a.pem", a);
    (void)tmp.write("roots/b.pem", b);
    {
        // The path may name a single PEM file, as here, or a folder, as in the next block.
        CurrentUserRoot setting(tmp.file("a.pem"));
        StoreListing root(kSystemStoreCurrentUser, u"ROOT");
        ASSERT_EQ(root.contexts().size(), 1u);
        EXPECT_EQ(bytesOf(root.contexts()[0]->der), pemCertificates(a)[0]);
        // The machine's store does not change.
        ScopedEnv file("SSL_CERT_FILE", tmp.file("b.pem"));
        ScopedEnv dir("SSL_CERT_DIR", nullptr);
        StoreListing machine(kSystemStoreLocalMachine, u"ROOT");
        ASSERT_EQ(machine.contexts().size(), 1u);
        EXPECT_EQ(bytesOf(machine.contexts()[0]->der), pemCertificates(b)[0]);
    }
    {
        CurrentUserRoot setting(tmp.file("roots"));
        EXPECT_EQ(StoreListing(kSystemStoreCurrentUser, u"ROOT").contexts().size(), 2u);
    }
    // The guards are gone, and a store opened now sees the cleared path, so the earlier roots are
    // not kept.
    EXPECT_TRUE(StoreListing(kSystemStoreCurrentUser, u"ROOT").contexts().empty());
}

TEST(SysCertStore, OtherStoresAreEmptyAndUnknownOnesFail) {
    for (uint32_t location : {kSystemStoreCurrentUser, kSystemStoreLocalMachine}) {
        // The last two names differ from the first two only in case and open just the same.
        for (const char16_t* name : {u"MY", u"CA", u"ADDRESSBOOK", u"my", u"Ca"}) {
            StoreListing store(location, name);
            EXPECT_TRUE(store.opened());
            EXPECT_TRUE(store.contexts().empty());
        }
    }
    SysCertStore* s = CertOpenStore(kStoreProvSystemW, 0, 0, kSystemStoreLocalMachine, u"MY");
    ASSERT_NE(s, nullptr);
    // An empty store is no error at opening; the first enumeration step returns null and sets the
    // not-found code, which also marks the end of a list.
    EXPECT_EQ(CertEnumCertificatesInStore(s, nullptr), nullptr);
    EXPECT_EQ(sysGetLastError(), kCryptNotFound);
    EXPECT_TRUE(CertCloseStore(s, kCloseStoreCheckFlag));

    struct Bad {
        uint32_t provider;
        uint32_t flags;
        const char16_t* name;
    };
    // Three rows vary only the name: unknown, empty and null. The fourth has a location that is
    // neither of the two known ones, and the last a different provider with a good name and
    // location. All of them end in the same error.
    const Bad bad[] = {
        {kStoreProvSystemW, kSystemStoreLocalMachine, u"Trust"},
        {kStoreProvSystemW, kSystemStoreLocalMachine, u""},
        {kStoreProvSystemW, kSystemStoreLocalMachine, nullptr},
        {kStoreProvSystemW, 0x30000, u"ROOT"},
        {2, kSystemStoreCurrentUser, u"MY"},
    };
    for (const Bad& k : bad) {
        sysSetLastError(0);
        EXPECT_EQ(CertOpenStore(k.provider, 0, 0, k.flags, k.name), nullptr);
        EXPECT_EQ(sysGetLastError(), kErrFileNotFound);
    }
}

TEST(SysCertContext, CreateDuplicateFreeAndProperties) {
    EXPECT_EQ(CertCreateCertificateContext(kX509Asn1Encoding, nullptr, 0), nullptr);
    EXPECT_EQ(sysGetLastError(), kErrInvalidParameter);
    // A well-formed SEQUENCE of three bytes that holds the INTEGER 1. It passes the parameter
    // check and fails only when read as a certificate.
    const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_EQ(CertCreateCertificateContext(kX509Asn1Encoding, junk, sizeof(junk)), nullptr);
    EXPECT_EQ(sysGetLastError(), kCryptAsn1BadTag);

    ScopedEnv file("SSL_CERT_FILE", nullptr);
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    StoreListing root(kSystemStoreLocalMachine, u"ROOT");
    ASSERT_FALSE(root.contexts().empty());
    // Refers into a context of the listing, so root has to stay alive while der is used.
    const DataBuffer& der = root.contexts()[0]->der;
    SysCertContext* c =
        CertCreateCertificateContext(kX509Asn1Encoding, der.getData(), der.getSize());
    ASSERT_NE(c, nullptr);
    // Duplicating returns the same pointer and raises its count from 1 to 2, so two frees are due:
    // one just below and one at the end of the test.
    EXPECT_EQ(CertDuplicateCertificateContext(c), c);
    EXPECT_EQ(c->refCount, 2);
    EXPECT_TRUE(CertFreeCertificateContext(c));

    uint32_t size = 0;
    // A context made from bare DER has no key record until one is set.
    EXPECT_FALSE(CertGetCertificateContextProperty(c, kPropKeyProvInfo, nullptr, &size));
    EXPECT_EQ(sysGetLastError(), kCryptNotFound);
    SysKeyProvInfo info;
    info.containerName = u"container";
    info.providerName = u"provider";
    info.providerType = 1;
    info.flags = 0x20;
    info.keySpec = 2;
    EXPECT_TRUE(CertSetCertificateContextProperty(c, kPropKeyProvInfo, 0, &info));
    EXPECT_TRUE(CertGetCertificateContextProperty(c, kPropKeyProvInfo, nullptr, &size));
    EXPECT_EQ(size, sizeof(SysKeyProvInfo));
    // One byte is too little for the record. The size goes into a variable of its own, so size
    // still holds the full value for the successful call that follows.
    uint32_t small = 1;
    SysKeyProvInfo back;
    EXPECT_FALSE(CertGetCertificateContextProperty(c, kPropKeyProvInfo, &back, &small));
    EXPECT_EQ(sysGetLastError(), kErrMoreData);
    EXPECT_TRUE(CertGetCertificateContextProperty(c, kPropKeyProvInfo, &back, &size));
    EXPECT_EQ(back.containerName, u"container");
    EXPECT_EQ(back.providerName, u"provider");
    EXPECT_EQ(back.flags, 0x20u);
    EXPECT_EQ(back.keySpec, 2u);
    // Setting a null record removes the property, and the next query fails again.
    EXPECT_TRUE(CertSetCertificateContextProperty(c, kPropKeyProvInfo, 0, nullptr));
    EXPECT_FALSE(CertGetCertificateContextProperty(c, kPropKeyProvInfo, nullptr, &size));

    // Starts at 1 so that the 0 checked below must have been written by the failing call.
    uintptr_t key = 1;
    uint32_t spec = 0;
    bool frees = false;
    // The key record was removed above, so there is nothing to lead from the certificate to a key.
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(c, 0, nullptr, &key, &spec, &frees));
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(sysGetLastError(), kCryptNoKeyProperty);
    EXPECT_TRUE(CertFreeCertificateContext(c));
}

TEST_F(SysCertStoreTest, NameToStrUsesTheX500Keys) {
    // The subject has a comma inside a value and the state key twice, the second time after the
    // common name.
    std::string pem = makeCert(tmp.path(), "n",
                               "/C=IT/ST=Lazio/L=Roma/O=Rossi, Bianchi/CN=Nome/ST=Second"
                               "/emailAddress=a@b.it/OU=Unit");
    Bytes der = pemCertificates(pem)[0];
    SysCertContext* c = CertCreateCertificateContext(kX509Asn1Encoding, der.data(),
                                                     static_cast<uint32_t>(der.size()));
    ASSERT_NE(c, nullptr);
    // The parts keep the order of the certificate. ST becomes S in both places, emailAddress
    // becomes E, and the value with the comma is put in quotes.
    const std::string expected =
        "C=IT, S=Lazio, L=Roma, O=\"Rossi, Bianchi\", CN=Nome, S=Second, E=a@b.it, OU=Unit";
    EXPECT_EQ(nameToStr(c->subjectBlob), expected);
    // The certificate is self-signed, so issuer and subject are the same name.
    EXPECT_EQ(nameToStr(c->issuerBlob), nameToStr(c->subjectBlob));

    // The length counts the terminator; a short buffer gets what fits.
    uint32_t need = CertNameToStrW(kX509Asn1Encoding, c->subjectBlob, 3, nullptr, 0);
    EXPECT_EQ(need, expected.size() + 1);
    char16_t small[5];
    // Five units hold the four characters of C=IT and the terminator, and the return value counts
    // both.
    EXPECT_EQ(CertNameToStrW(kX509Asn1Encoding, c->subjectBlob, 3, small, 5), 5u);
    EXPECT_EQ(std::u16string(small), u"C=IT");
    // Format 1 is not supported and gives 0. An empty name gives 1 for its terminator, so 0
    // remains free to mean failure.
    EXPECT_EQ(CertNameToStrW(kX509Asn1Encoding, c->subjectBlob, 1, nullptr, 0), 0u);
    DataBuffer empty;
    EXPECT_EQ(CertNameToStrW(kX509Asn1Encoding, empty, 3, nullptr, 0), 1u);
    (void)CertFreeCertificateContext(c);
}

TEST(SysCertStore, RootNamesMatchTheCertificateNamesAfterTheStateRewrite) {
    ScopedEnv file("SSL_CERT_FILE", nullptr);
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    StoreListing root(kSystemStoreLocalMachine, u"ROOT");
    ASSERT_FALSE(root.contexts().empty());
    LogNull log;
    for (size_t i : sampleIndexes(root.contexts().size(), 40)) {
        SysCertContext* c = root.contexts()[i];
        for (bool subject : {true, false}) {
            // The two name writers differ in the state key, so the first one after a comma is
            // rewritten before comparing. A name that starts with the state, or has a second one,
            // would still differ.
            XString text;
            (void)text.appendUtf8(nameToStr(subject ? c->subjectBlob : c->issuerBlob).c_str());
            (void)text.replaceFirstUtf8(", S=", ", ST=", false);
            XString expected;
            ASSERT_TRUE(c->cert->dn_getDN(subject, true, expected, log));
            EXPECT_EQ(utf8(text), utf8(expected)) << i;
        }
    }
}

// The lines of `openssl x509 -ext ...`: extension title (without ": critical")
// to its first value line. For the authority key identifier, its key
// identifier (openssl 3.0 writes "keyid:" first when the issuer and serial
// follow, and only those when there is no key identifier).
std::map<std::string, std::string> opensslExtensions(const std::string& dir,
                                                     const std::string& derFile) {
    std::string out = runIn(dir, "openssl x509 -inform DER -in " + derFile +
                                     " -noout -ext subjectKeyIdentifier,authorityKeyIdentifier,"
                                     "keyUsage,subjectAltName,extendedKeyUsage 2>/dev/null");
    std::map<std::string, std::string> ext;
    // Holds the current heading across the loop, since openssl prints it on one line and the
    // values on indented lines below it.
    std::string title;
    for (const std::string& line : splitLines(out)) {
        // Four leading spaces mark a value line; any other line that is not empty starts a new
        // extension.
        if (line.rfind("    ", 0) == 0) {
            std::string value = line.substr(4);
            if (title == "X509v3 Authority Key Identifier") {
                if (value.rfind("keyid:", 0) == 0) {
                    value = value.substr(6);
                } else if (value.find_first_not_of("0123456789ABCDEF:") != std::string::npos) {
                    // Characters beyond hex digits and colons mean an issuer or serial line. The
                    // key identifier found earlier is kept, or an empty string if there was none.
                    value = ext.count(title) ? ext[title] : "";
                }
            }
            // The first value line wins for the other extensions. The authority key identifier is
            // stored again on each line, which does no harm because the branch above carries the
            // earlier value on.
            if (!ext.count(title) || title == "X509v3 Authority Key Identifier") {
                ext[title] = value;
            }
        } else if (!line.empty()) {
            // Cutting at the first colon also drops a critical mark, so "X509v3 Key Usage:
            // critical" becomes "X509v3 Key Usage".
            title = line.substr(0, line.find(':'));
        }
    }
    return ext;
}

// Writes bytes the way openssl shows identifiers, as upper-case pairs with colons between them:
// the bytes 0a and ff become 0A:FF.
std::string colonHex(const std::string& bytes) {
    std::string hex = toHex(bytes.data(), bytes.size());
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        out += (i ? ":" : "") + hex.substr(i, 2);
    }
    for (char& ch : out) {
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF.
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    }
    return out;
}

// Bit 0 is the highest bit of the first byte, as in an ASN.1 bit string. The byte 0x06 has bits 5
// and 6 set and gives "Certificate Sign, CRL Sign", while bit 8 is the top bit of a second byte.
std::string keyUsageNames(const std::string& bits) {
    static const char* const kNames[] = {"Digital Signature", "Non Repudiation", "Key Encipherment",
                                         "Data Encipherment", "Key Agreement",   "Certificate Sign",
                                         "CRL Sign",          "Encipher Only",   "Decipher Only"};
    std::string out;
    for (int bit = 0; bit < 9; ++bit) {
        size_t byte = static_cast<size_t>(bit / 8);
        // A value may be shorter than nine bits need; the size check makes the missing ones count
        // as unset.
        if (byte < bits.size() && (static_cast<uint8_t>(bits[byte]) & (0x80 >> (bit % 8))) != 0) {
            out += (out.empty() ? "" : ", ") + std::string(kNames[bit]);
        }
    }
    return out;
}

std::string ekuNames(const std::vector<std::string>& oids) {
    static const std::map<std::string, std::string> kNames = {
        {"1.3.6.1.5.5.7.3.1", "TLS Web Server Authentication"},
        {"1.3.6.1.5.5.7.3.2", "TLS Web Client Authentication"},
        {"1.3.6.1.5.5.7.3.3", "Code Signing"},
        {"1.3.6.1.5.5.7.3.4", "E-mail Protection"},
        {"1.3.6.1.5.5.7.3.8", "Time Stamping"},
        {"1.3.6.1.5.5.7.3.9", "OCSP Signing"},
    };
    std::string out;
    for (const std::string& oid : oids) {
        auto it = kNames.find(oid);
        // An identifier without a name in the table appears in dotted form, as openssl prints it.
        out += (out.empty() ? "" : ", ") + (it != kNames.end() ? it->second : oid);
    }
    return out;
}

// What the decoded extensions of a context say, in openssl's words.
std::map<std::string, std::string> decodedExtensions(SysCertContext& c) {
    std::map<std::string, std::string> out;
    for (const SysCertExtension& x : c.extensions) {
        SysDecodedExtension d;
        uint32_t size = 0;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(x.value.data());
        uint32_t n = static_cast<uint32_t>(x.value.size());
        // The first call passes no result and only asks whether the value decodes. An extension
        // that does not is left out of the map, and the root comparison then treats it as empty.
        if (!CryptDecodeObject(kX509Asn1Encoding, x.oid.c_str(), p, n, 0, nullptr, &size)) {
            continue;
        }
        // The size is 1 whatever the extension holds, so it is not the length of the value; one
        // SysDecodedExtension takes the whole result.
        EXPECT_EQ(size, 1u);
        EXPECT_TRUE(CryptDecodeObject(kX509Asn1Encoding, x.oid.c_str(), p, n, 0, &d, &size));
        if (x.oid == "2.5.29.14") {
            out["X509v3 Subject Key Identifier"] = colonHex(d.bytes);
        } else if (x.oid == "2.5.29.35") {
            out["X509v3 Authority Key Identifier"] = colonHex(d.bytes);
        } else if (x.oid == "2.5.29.15") {
            out["X509v3 Key Usage"] = keyUsageNames(d.bytes);
        } else if (x.oid == "2.5.29.37") {
            out["X509v3 Extended Key Usage"] = ekuNames(d.items);
        } else if (x.oid == "2.5.29.17") {
            // Only mail addresses are delivered, so the list goes under a key of its own and not
            // under openssl's title for alternative names.
            std::string emails;
            for (const std::string& e : d.items) {
                emails += (emails.empty() ? "" : ", ") + e;
            }
            out["emails"] = emails;
        }
    }
    return out;
}

TEST_F(SysCertStoreTest, DecodedExtensionsEqualOpensslForSampledRoots) {
    ScopedEnv file("SSL_CERT_FILE", nullptr);
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    StoreListing root(kSystemStoreLocalMachine, u"ROOT");
    ASSERT_FALSE(root.contexts().empty());
    for (size_t i : sampleIndexes(root.contexts().size(), 20)) {
        SysCertContext* c = root.contexts()[i];
        // The index keeps the file names apart, so one sample does not overwrite another.
        std::string name = "r" + std::to_string(i) + ".der";
        (void)tmp.write(
            name, std::string(reinterpret_cast<const char*>(c->der.getData()), c->der.getSize()));
        std::map<std::string, std::string> ref = opensslExtensions(tmp.path(), name);
        std::map<std::string, std::string> ours = decodedExtensions(*c);
        for (const char* title :
             {"X509v3 Subject Key Identifier", "X509v3 Authority Key Identifier",
              "X509v3 Key Usage", "X509v3 Extended Key Usage"}) {
            // An extension absent on both sides compares as two empty strings, while one absent on
            // a single side fails the test.
            std::string expected = ref.count(title) ? ref[title] : "";
            EXPECT_EQ(ours.count(title) ? ours[title] : "", expected) << i << " " << title;
        }
    }
}

TEST_F(SysCertStoreTest, DecodedExtensionsOfAFixtureEqualOpenssl) {
    // Each option reaches a special case: mail addresses with a DNS name between them, an extended
    // usage without a known name, and decipherOnly, which is bit 8 and needs a second byte of key
    // usage.
    std::string pem =
        makeCert(tmp.path(), "x", "/CN=Extensions",
                 "-addext 'subjectAltName=email:one@ex.com,DNS:h.ex.com,email:Two@ex.com' "
                 "-addext 'extendedKeyUsage=serverAuth,clientAuth,codeSigning,emailProtection,"
                 "timeStamping,1.2.3.4.5' "
                 "-addext 'keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment,"
                 "dataEncipherment,keyCertSign,cRLSign,decipherOnly'");
    // openssl reads the DER file, while the context is built from the PEM text of the same
    // certificate.
    runIn(tmp.path(), "openssl x509 -in x.pem -outform DER -out x.der");
    Bytes der = pemCertificates(pem)[0];
    SysCertContext* c = CertCreateCertificateContext(kX509Asn1Encoding, der.data(),
                                                     static_cast<uint32_t>(der.size()));
    ASSERT_NE(c, nullptr);
    std::map<std::string, std::string> ref = opensslExtensions(tmp.path(), "x.der");
    std::map<std::string, std::string> ours = decodedExtensions(*c);
    for (const char* title : {"X509v3 Subject Key Identifier", "X509v3 Authority Key Identifier",
                              "X509v3 Key Usage", "X509v3 Extended Key Usage"}) {
        EXPECT_EQ(ours[title], ref[title]) << title;
    }
    EXPECT_EQ(ours["emails"], "one@ex.com, Two@ex.com");
    // Confirms that the DNS name really is in the certificate, so its absence from the list above
    // is the decoder's doing.
    EXPECT_EQ(ref["X509v3 Subject Alternative Name"],
              "email:one@ex.com, DNS:h.ex.com, email:Two@ex.com");

    // Other structures and values of the wrong shape do not decode.
    uint32_t size = 0;
    // An OCTET STRING with a single zero byte. Key usage must be a BIT STRING, so it is refused
    // there, while a subject key identifier is an OCTET STRING and the same three bytes decode.
    const uint8_t octets[] = {0x04, 0x01, 0x00};
    EXPECT_FALSE(CryptDecodeObject(kX509Asn1Encoding, "2.5.29.19", octets, 3, 0, nullptr, &size));
    EXPECT_EQ(sysGetLastError(), kCryptAsn1BadTag);
    EXPECT_FALSE(CryptDecodeObject(kX509Asn1Encoding, "2.5.29.15", octets, 3, 0, nullptr, &size));
    EXPECT_TRUE(CryptDecodeObject(kX509Asn1Encoding, "2.5.29.14", octets, 3, 0, nullptr, &size));
    (void)CertFreeCertificateContext(c);
}

}  // namespace
