// The certificate object and its holders, on certificates and bundles made
// by openssl (tests/data/pki/certstore/make_fixtures.sh): every input form
// gives the same certificate, the PEM and base64 writers match openssl's
// output, and the holders keep their rules.

#include <gtest/gtest.h>

#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/pk/zvPublicKey.h"
#include "encoding/codec/ContentCoding.h"
#include "pki/store/CertStoreTestUtil.h"
#include "pki/store/SystemCerts.h"
#include "pki/store/SystemCertsHolder.h"
#include "pki/x509/Certificate.h"
#include "pki/x509/CertificateHolder.h"
#include "pki/x509/ZavoraX509.h"
#include "pki/x509/ZavoraX509Holder.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

using namespace zavora;
using namespace zvtest;

namespace {

std::string base64(const std::string& bytes) {
    StringBuffer out;
    (void)ContentCoding::encodeBase64(bytes.data(), static_cast<uint32_t>(bytes.size()), out);
    return out.getString();
}

// Puts a CR before each LF without looking at what precedes it, so the input must have bare LF
// line ends; text already in CRLF would get a second CR.
std::string toCrlf(const std::string& lf) {
    std::string out;
    for (char c : lf) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

// Writes the mark FF FE, then each character as its low byte followed by a zero high byte, so 'A'
// becomes 41 00. This is correct for ASCII input only.
std::string utf16leWithBom(const std::string& ascii) {
    std::string out("\xFF\xFE", 2);
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// Parses with the log discarded. The result is null on failure; otherwise the caller takes it
// over, which the tests do by handing it to a CertObj. A non-null repo is passed on to collect the
// members of a bundle.
Certificate* fromBinary(const std::string& input, SystemCerts* repo = nullptr) {
    LogNull log;
    return Certificate::createFromBinary(reinterpret_cast<const uint8_t*>(input.data()),
                                         static_cast<uint32_t>(input.size()), repo, log);
}

TEST(CertificateCreate, EveryInputFormGivesTheSameCertificate) {
    const std::string der = certstoreBytes("root.der");
    const std::string pem = certstoreBytes("root.pem");
    // Each input is derived from the same root certificate, so one DER comparison serves all rows.
    // The blanks row breaks the base64 after its 40th character and also pads both ends, so
    // whitespace has to be skipped inside the text as well as around it. The p7b rows expect the
    // root out of a bundle with several members.
    const struct {
        const char* name;
        std::string input;
    } cases[] = {
        {"DER", der},
        {"base64", base64(der)},
        {"base64 in lines with blanks", " " + base64(der).insert(40, "\r\n\t") + "\n"},
        {"UTF-16LE base64 with BOM", utf16leWithBom(base64(der))},
        {"PEM", pem},
        {"PEM after other text", "Subject: root\nnotes\n" + pem},
        {"PEM base64-encoded again", base64(pem)},
        {"p7b DER", certstoreBytes("chain.p7b")},
        {"p7b PEM", certstoreBytes("chain.p7b.pem")},
        {"p7b PEM base64-encoded again", base64(certstoreBytes("chain.p7b.pem"))},
    };
    for (const auto& c : cases) {
        CertObj cert(fromBinary(c.input));
        ASSERT_NE(cert.get(), nullptr) << c.name;
        EXPECT_EQ(derOf(cert.get()), der) << c.name;
    }
}

// The returned certificate is still the root, while the repository receives the whole chain: root,
// intermediate and leaf, hence three keys. This is run for the DER and the PEM bundle.
TEST(CertificateCreate, BundleWithRepositoryAddsEveryMember) {
    for (const char* file : {"chain.p7b", "chain.p7b.pem"}) {
        SystemCertsHolder holder;
        SystemCerts* repo = holder.getSystemCerts();
        CertObj cert(fromBinary(certstoreBytes(file), repo));
        ASSERT_NE(cert.get(), nullptr) << file;
        EXPECT_EQ(derOf(cert.get()), certstoreBytes("root.der"));
        EXPECT_EQ(repo->repository().m_keys.getSize(), 3) << file;
        LogNull log;
        for (const char* member : {"root.der", "inter.der", "leaf.der"}) {
            // The lookup key is computed from a separately loaded copy of the member, so the test
            // does not depend on how the repository writes its keys. The found pointer is only
            // read here and not released.
            CertObj expected(member);
            Certificate* found = repo->repository().findBySubjectDNKey(
                subjectValues(expected.get()).c_str(), log);
            EXPECT_EQ(derOf(found), certstoreBytes(member)) << file << " " << member;
        }
    }
}

TEST(CertificateCreate, PemBlocks) {
    const std::string root = certstoreBytes("root.pem");
    const std::string inter = certstoreBytes("inter.pem");
    // Two blocks: the first only.
    CertObj two(fromBinary(inter + root));
    // The intermediate is put first, so a parser that preferred the root or the last block would
    // be noticed.
    EXPECT_EQ(derOf(two.get()), certstoreBytes("inter.der"));
    // A block without an end line is read to the end of the input.
    std::string open = root.substr(0, root.find("-----END"));
    // The text was cut just before the end marker, so the begin line and the full base64 body
    // remain.
    CertObj unterminated(fromBinary(open));
    EXPECT_EQ(derOf(unterminated.get()), certstoreBytes("root.der"));
    // A damaged body fails.
    RecordingLog log;
    // AAAA is valid base64 for three zero bytes, so the failure comes from the decoded content and
    // not from the encoding.
    std::string bad = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    EXPECT_EQ(Certificate::createFromPemCertificate(bad.data(), static_cast<uint32_t>(bad.size()),
                                                    nullptr, log),
              nullptr);
    EXPECT_EQ(Certificate::createFromPemCertificate("no marker", 9, nullptr, log), nullptr);
    EXPECT_NE(log.text().find("Did not find -----BEGIN CERTIFICATE-----"), std::string::npos);
    // Empty input and text that is nothing at all.
    EXPECT_EQ(fromBinary(""), nullptr);
    // The explicit length states how many bytes count, as the input is binary and not text.
    EXPECT_EQ(fromBinary(std::string("\x01\x02\x03", 3)), nullptr);
}

TEST(CertificateOutput, PemAndBase64MatchOpenssl) {
    // openssl writes LF line ends; ours are CRLF, with an empty line after a
    // last line that is full.
    for (const char* name : {"root", "leaf", "ec", "pad48"}) {
        CertObj cert(std::string(name) + ".der");
        ASSERT_NE(cert.get(), nullptr) << name;
        std::string expected = toCrlf(certstoreBytes(std::string(name) + ".pem"));
        // 48 bytes encode to one 64-character line, so a DER size divisible by 48 leaves the last
        // line full. With 96 bytes there are two full lines and then the empty one.
        const bool full = certstoreBytes(std::string(name) + ".der").size() % 48 == 0;
        // Guards the fixtures: if pad48 were regenerated with another size, the full-line case
        // would silently drop out of the test.
        EXPECT_EQ(full, std::string(name) == "pad48");
        if (full) {
            expected.insert(expected.find("-----END"), "\r\n");
        }
        StringBuffer pem;
        ASSERT_TRUE(cert->getPem(pem));
        EXPECT_EQ(std::string(pem.getString()), expected) << name;

        StringBuffer b64;
        ASSERT_TRUE(cert->getDerBase64(b64));
        // The bare base64 must equal the PEM body including its line ends, so the expected text is
        // what lies between the begin line and the end marker.
        std::string body = expected.substr(expected.find('\n') + 1);
        body = body.substr(0, body.find("-----END"));
        EXPECT_EQ(std::string(b64.getString()), body) << name;
    }
    // Appending after text that does not end with CRLF adds one first.
    CertObj root("root.der");
    StringBuffer out("prefix");
    ASSERT_TRUE(root->getPem(out));
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(std::string(out.getString()).rfind("prefix\r\n-----BEGIN CERTIFICATE-----\r\n", 0),
              0u);
}

TEST(CertificateFields, AuthorityKeyIdEqualsOpensslAndKeysLoad) {
    CertObj inter("inter.der");
    DataBuffer aki;
    XString akiText;
    LogNull log;
    ASSERT_TRUE(inter->getAuthorityKeyId(aki, &akiText, log));
    std::string hex = certstoreBytes("inter_aki.hex");
    EXPECT_EQ(Bytes(aki.getData(), aki.getData() + aki.getSize()), fromHex(hex));
    EXPECT_EQ(aki.getSize(), 20u);
    // The text form is the base64 of the same identifier bytes, not their hex.
    EXPECT_EQ(std::string(akiText.getUtf8()),
              base64(std::string(reinterpret_cast<const char*>(aki.getData()), aki.getSize())));
    CertObj noAki("noaki.der");
    EXPECT_FALSE(noAki->getAuthorityKeyId(aki, &akiText, log));
    // aki still held the 20 bytes of the first certificate, so size 0 shows that a failed call
    // clears the output.
    EXPECT_EQ(aki.getSize(), 0u);

    // kind is a code local to this table: 1 is RSA, 2 is DSA and 3 is ECC. Every row is checked
    // against all three predicates, so exactly one of them may be true for a key.
    const struct {
        const char* file;
        int kind;
        int bits;
    } keys[] = {{"root.der", 1, 2048}, {"ec.der", 3, 256}, {"dsa.der", 2, 2048}};
    for (const auto& k : keys) {
        CertObj cert(k.file);
        _zvPublicKey key;
        ASSERT_TRUE(cert->getCertPublicKey(key, log)) << k.file;
        EXPECT_EQ(key.isRsa(), k.kind == 1) << k.file;
        EXPECT_EQ(key.isDsa(), k.kind == 2) << k.file;
        EXPECT_EQ(key.isEcc(), k.kind == 3) << k.file;
        EXPECT_EQ(key.getBitLength(), k.bits) << k.file;
        EXPECT_FALSE(key.isPrivateKey()) << k.file;
    }
}

// Parts can be asked for by short name or by dotted OID, and ST and S are two names for the same
// value. Values come back with their case kept, as the E row shows.
TEST(CertificateFields, SubjectParts) {
    CertObj leaf("leaf.der");
    LogNull quiet;
    const struct {
        const char* part;
        const char* value;
    } cases[] = {
        {"ST", "Bayern"}, {"S", "Bayern"},      {"2.5.4.5", "HRB 4711"},
        {"CN", "leaf.test"}, {"C", "DE"},       {"O", "Zv Leaf"},
        {"E", "Leaf@Example.test"},
    };
    for (const auto& c : cases) {
        XString v;
        EXPECT_TRUE(leaf->getSubjectPart(c.part, v, quiet)) << c.part;
        EXPECT_EQ(std::string(v.getUtf8()), c.value) << c.part;
    }
    XString v;
    EXPECT_TRUE(leaf->getIssuerPart("CN", v, quiet));
    EXPECT_EQ(std::string(v.getUtf8()), "Zv Test Intermediate CA");

    RecordingLog log;
    EXPECT_FALSE(leaf->getSubjectPart("XX", v, log));
    // v held the issuer's CN from the call above, so being empty now means the failed lookup
    // cleared it.
    EXPECT_TRUE(v.isEmpty());
    EXPECT_NE(log.text().find("error: Unrecognized certificate subject part"), std::string::npos);
    EXPECT_NE(log.text().find("data: part = XX"), std::string::npos);
    // Without the reset, the message logged for XX would still be found and the check for its
    // absence below would fail.
    log.reset();
    EXPECT_FALSE(leaf->getIssuerPart("L", v, log));  // a known name that is absent
    EXPECT_EQ(log.text().find("Unrecognized"), std::string::npos);
    EXPECT_FALSE(leaf->getSubjectPart(nullptr, v, log));
}

// Follows the key through its states: none held, an empty buffer refused, then a real key stored
// and read back. The first two calls must come before the key is set, or the failure of the getter
// would not be seen.
TEST(CertificateKey, PrivateKeyIsHeldAndWrittenBack) {
    CertObj leaf("leaf.der");
    LogNull log;
    DataBuffer out;
    EXPECT_FALSE(leaf->getPrivateKeyDer(out, log));
    DataBuffer empty;
    EXPECT_FALSE(leaf->setPrivateKeyDer(empty, log));
    DataBuffer key;
    loadFixture("leaf_key_pkcs1.der", key);
    ASSERT_TRUE(leaf->setPrivateKeyDer(key, log));
    // Setting the key leaves the caller's own buffer marked secure too, not just the copies handed
    // out later.
    EXPECT_TRUE(key.m_secure);
    ASSERT_TRUE(leaf->getPrivateKeyDer(out, log));
    EXPECT_TRUE(out.m_secure);
    EXPECT_TRUE(out.equals(key));
    // A held key never reaches the system key providers.
    bool notExportable = true;
    DataBuffer viaCert;
    ASSERT_TRUE(leaf->certGetPrivateKeyAsDER(viaCert, notExportable, log));
    EXPECT_FALSE(notExportable);
    // notExportable started as true, so the false checked above had to be written by the call; the
    // bytes must be those that were set.
    EXPECT_TRUE(viaCert.equals(key));
}

// The root has had no key set on it, so the search has to end in failure with the output left
// empty.
TEST(CertificateKey, NoKeyAnywhereFails) {
    CertObj root("root.der");
    RecordingLog log;
    DataBuffer out;
    bool notExportable = false;
    EXPECT_FALSE(root->certGetPrivateKeyAsDER(out, notExportable, log));
    EXPECT_EQ(out.getSize(), 0u);
}

TEST(CertificateHolder, MalformedDerGivesNullAtEveryAccess) {
    RecordingLog log;
    const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    CertificateHolder* holder = CertificateHolder::createFromDer(junk, sizeof junk, nullptr, log);
    // Creation succeeds although the bytes are no certificate, because without a key-provider
    // record parsing waits for the first getCertPtr.
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->getCertPtr(log), nullptr);
    // Clears the error of the first access, so that an empty log after the second one proves the
    // failure was remembered.
    log.reset();
    EXPECT_EQ(holder->getCertPtr(log), nullptr);
    EXPECT_EQ(log.text(), "");  // not parsed again
    delete holder;

    // With a key-provider record the DER is parsed at once.
    KeyProviderInfo info;
    // Parsing at once means the failure shows as a null holder, and there is nothing to delete.
    EXPECT_EQ(CertificateHolder::createFromDer(junk, sizeof junk, &info, log), nullptr);
    EXPECT_EQ(ZavoraX509Holder::createFromDer(junk, sizeof junk, log), nullptr);
}

TEST(CertificateHolder, DeferredPemAndSetCertRules) {
    const std::string pem = certstoreBytes("inter.pem");
    LogNull log;
    CertificateHolder* holder = CertificateHolder::createFromPemDeferred(
        pem.data(), static_cast<uint32_t>(pem.size()), nullptr);
    ASSERT_NE(holder, nullptr);
    Certificate* first = holder->getCertPtr(log);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(derOf(first), certstoreBytes("inter.der"));
    // The same pointer on the second call shows that the PEM is parsed once and the object kept.
    EXPECT_EQ(holder->getCertPtr(log), first);
    // The single reference is the holder's own: getCertPtr adds none, so the caller must not
    // release what it returns.
    EXPECT_EQ(first->getRefCount(), 1);

    CertObj other("root.der");
    holder->setCert(nullptr);  // nothing
    holder->setCert(first);    // the same: nothing
    EXPECT_EQ(first->getRefCount(), 1);
    // Replacing the certificate gives up the holder's reference to first, which was the only one,
    // so first is not used after this line.
    holder->setCert(other.get());
    EXPECT_EQ(holder->getCertPtr(log), other.get());
    // One reference belongs to the CertObj and one to the holder; deleting the holder brings the
    // count back to 1.
    EXPECT_EQ(other->getRefCount(), 2);
    delete holder;
    EXPECT_EQ(other->getRefCount(), 1);

    ExtPtrArray list;
    // Makes the list own the holder appended next, so the test does not delete it. The list is
    // declared after other and is therefore destroyed before it.
    list.m_deleteItems = true;
    ASSERT_TRUE(list.appendObject(CertificateHolder::createFromCert(other.get())));
    EXPECT_EQ(CertificateHolder::getNthCert(list, 0, log), other.get());
    // The list has one entry, so index 1 is just past the end and gives null.
    EXPECT_EQ(CertificateHolder::getNthCert(list, 1, log), nullptr);
}

TEST(CertificateHolder, X509HoldersShareTheObject) {
    CertObj root("root.der");
    ZavoraX509* x = root->getX509();
    ASSERT_NE(x, nullptr);
    // The root certificate already refers to this object, so later counts are compared with this
    // starting value and not with a fixed number.
    const int32_t before = x->getRefCount();
    {
        Certificate* wrapped = Certificate::createFromX509(x);
        ASSERT_NE(wrapped, nullptr);
        EXPECT_EQ(wrapped->getRefCount(), 1);
        EXPECT_EQ(x->getRefCount(), before + 1);
        EXPECT_EQ(derOf(wrapped), certstoreBytes("root.der"));
        // The wrapper starts with one reference, so this drops its last one and must also return
        // the reference it took on x.
        wrapped->decRefCount();
    }
    EXPECT_EQ(x->getRefCount(), before);
    ZavoraX509Holder* h = ZavoraX509Holder::createFromX509(x);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->getX509(), x);
    h->setX509(nullptr);
    // Setting null is ignored: the holder keeps the object it has, as CertificateHolder does with
    // setCert.
    EXPECT_EQ(h->getX509(), x);
    delete h;
    EXPECT_EQ(x->getRefCount(), before);
    EXPECT_EQ(Certificate::createFromX509(nullptr), nullptr);
    EXPECT_EQ(CertificateHolder::createFromX509(nullptr), nullptr);
}

}  // namespace
