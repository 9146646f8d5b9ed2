// The DSA key's own behaviour on the committed openssl keys: the two PKCS #8 forms of x, the
// loaders' refusals with their messages, the XML key value with and without X, the range checks
// of r and s, the strict DER signature reader, and a mutation test of every loader and of the
// signature readers. (Agreement with openssl and Wycheproof is in DsaOpenSslTest and
// DsaWycheproofTest.)

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "DsaTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/pk/DsaVerify.h"
#include "crypto/pk/KeyAsn.h"
#include "crypto/pk/SshKeyBlobs.h"
#include "crypto/pk/zvPublicKey.h"
#include "doc/xml/ClsXml.h"
#include "encoding/codec/SshMessage.h"
#include "support/Mutate.h"
#include "support/RecordingLog.h"

using zavora::Asn1;
using zavora::AsnRef;
using zavora::DataBuffer;
using zavora::dsa_key;
using zavora::mp_int;
using zvtest::Bytes;

namespace {

Bytes dbBytes(const DataBuffer& db) { return Bytes(db.getData(), db.getData() + db.getSize()); }

void loadFixture(dsa_key& key, const char* name = "dsa1024_160.pkcs8.pem") {
    zavora::LogNull quiet;
    ASSERT_TRUE(dsatest::loadDer(dsatest::fixtureDer(name), key, quiet));
    ASSERT_TRUE(key.isPrivate());
}

// SEQUENCE { 0, SEQUENCE { OID, params }, OCTET STRING content } as DER.
Bytes privateKeyInfo(const char* oid, Asn1* params, const Bytes& octets) {
    AsnRef alg(Asn1::newSequence());
    AsnRef seq(Asn1::newSequence());
    EXPECT_TRUE(zavora::appendAsnNode(*alg.get(), Asn1::newOid(oid)));
    EXPECT_TRUE(zavora::appendAsnNode(*alg.get(), params));
    alg->incRefCount();
    EXPECT_TRUE(zavora::appendAsnNode(*seq.get(), Asn1::newInteger(0)));
    EXPECT_TRUE(zavora::appendAsnNode(*seq.get(), alg.get()));
    EXPECT_TRUE(zavora::appendAsnNode(
        *seq.get(), Asn1::newOctetString(octets.data(), static_cast<uint32_t>(octets.size()))));
    DataBuffer der;
    zavora::LogNull quiet;
    EXPECT_TRUE(seq->encodeToDer(der, false, quiet));
    return dbBytes(der);
}

// SEQUENCE of INTEGERs of the numbers.
Asn1* integers(std::initializer_list<const mp_int*> numbers) {
    Asn1* seq = Asn1::newSequence();
    for (const mp_int* v : numbers) {
        EXPECT_TRUE(zavora::appendAsnNode(*seq, zavora::newAsnNumber(*v)));
    }
    return seq;
}

// A DSA signature made here for the edge cases (r = (g^k mod p) mod q, s = k^-1 (H + x r));
// agreement with real signers is shown by the openssl and Wycheproof tests.
void signHash(const dsa_key& key, const Bytes& hash, mp_int& r, mp_int& s) {
    mp_int k;
    mp_int t;
    mp_int h;
    mp_int kinv;
    const Bytes kb = zvtest::randomBytes(static_cast<size_t>(key.q.unsignedByteCount()) - 1, 77);
    ASSERT_TRUE(k.loadUnsignedBytes(kb.data(), static_cast<int>(kb.size())));
    ASSERT_EQ(key.g.powerModulo(k, key.p, t), mp_int::Ok);
    ASSERT_EQ(t.modulo(key.q, r), mp_int::Ok);
    ASSERT_TRUE(h.loadUnsignedBytes(hash.data(), static_cast<int>(hash.size())));
    ASSERT_EQ(key.x.multiplyModulo(r, key.q, t), mp_int::Ok);
    ASSERT_EQ(t.addSigned(h, t), mp_int::Ok);
    ASSERT_EQ(k.inverseModulo(key.q, kinv), mp_int::Ok);
    ASSERT_EQ(kinv.multiplyModulo(t, key.q, s), mp_int::Ok);
}

Bytes derSignature(const mp_int& r, const mp_int& s) {
    AsnRef seq(integers({&r, &s}));
    DataBuffer der;
    zavora::LogNull quiet;
    EXPECT_TRUE(seq->encodeToDer(der, false, quiet));
    return dbBytes(der);
}

}  // namespace

TEST(DsaKey, NewKeyIsPrivateUntilCleared) {
    std::unique_ptr<dsa_key> key(dsa_key::createNewObject());
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(key->isPrivate());
    EXPECT_EQ(key->m_qLen, 20);
    key->clear();
    EXPECT_FALSE(key->isPrivate());
    EXPECT_EQ(key->m_qLen, 20);
}

// x as a DER INTEGER (the standard form, which we write) and as its bare bytes (files written by
// older versions) give the same key, whose y is g^x mod p although the file holds no y.
TEST(DsaKey, Pkcs8ReadsBothFormsOfX) {
    dsa_key ref;
    loadFixture(ref);
    zavora::LogNull quiet;
    DataBuffer spki;
    ASSERT_TRUE(ref.toDsaPkcs8PublicKeyDer(spki, quiet));
    DataBuffer ours;
    ASSERT_TRUE(ref.toDsaPkcs8PrivateKeyDer(ours, quiet));

    Bytes rawX = dsatest::numberBytes(ref.x);
    const Bytes forms[] = {dbBytes(ours), privateKeyInfo("1.2.840.10040.4.1",
                                                         integers({&ref.p, &ref.q, &ref.g}), rawX)};
    for (const Bytes& der : forms) {
        dsa_key key;
        ASSERT_TRUE(dsatest::loadDer(der, key, quiet));
        EXPECT_TRUE(key.isPrivate());
        EXPECT_EQ(zvtest::toHex(dsatest::numberBytes(key.x)), zvtest::toHex(rawX));
        EXPECT_EQ(key.y.compareSigned(ref.y), 0);
        DataBuffer again;
        ASSERT_TRUE(key.toDsaPkcs8PublicKeyDer(again, quiet));
        EXPECT_TRUE(again.equals(spki));
    }
}

TEST(DsaKey, LoadersRefuseOtherShapes) {
    dsa_key ref;
    loadFixture(ref);
    const Bytes xDer = [&] {
        AsnRef n(zavora::newAsnNumber(ref.x));
        DataBuffer db;
        zavora::LogNull quiet;
        EXPECT_TRUE(n->encodeToDer(db, false, quiet));
        return dbBytes(db);
    }();
    const struct {
        const char* label;
        Bytes der;
        const char* error;
    } cases[] = {
        {"five INTEGERs",
         [&] {
             AsnRef seq(integers({&ref.p, &ref.q, &ref.g, &ref.y, &ref.x}));
             DataBuffer db;
             zavora::LogNull quiet;
             EXPECT_TRUE(seq->encodeToDer(db, false, quiet));
             // Five INTEGERs go to the PKCS #8 loader: its first element is no SEQUENCE.
             return dbBytes(db);
         }(),
         "Invalid PKCS8 ASN.1 for DSA key"},
        {"RSA OID",
         privateKeyInfo("1.2.840.113549.1.1.1", integers({&ref.p, &ref.q, &ref.g}), xDer),
         "The OID is not for DSA."},
        {"two parameters", privateKeyInfo("1.2.840.10040.4.1", integers({&ref.p, &ref.q}), xDer),
         "Invalid PKCS8 ASN.1 for DSA key"},
        {"empty private value",
         privateKeyInfo("1.2.840.10040.4.1", integers({&ref.p, &ref.q, &ref.g}), {}),
         "Failed to parse DSA private key from octet string."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        dsa_key key;
        zvtest::RecordingLog log;
        EXPECT_FALSE(dsatest::loadDer(c.der, key, log));
        EXPECT_NE(log.text().find(c.error), std::string::npos) << log.text();
        EXPECT_FALSE(key.isPrivate());
        EXPECT_TRUE(key.p.isZero());
    }

    // The OpenSSL sequence loader itself wants exactly six elements.
    AsnRef five(integers({&ref.p, &ref.q, &ref.g, &ref.y, &ref.x}));
    dsa_key key;
    zvtest::RecordingLog log;
    EXPECT_FALSE(key.loadDsaPkcs1Asn(*five.get(), log));
    EXPECT_NE(log.text().find("Invalid ASN.1 for DSA key"), std::string::npos);

    // Public keys have no private forms.
    dsa_key pub;
    zavora::LogNull quiet;
    DataBuffer spki;
    ASSERT_TRUE(ref.toDsaPkcs8PublicKeyDer(spki, quiet));
    ASSERT_TRUE(dsatest::loadDer(dbBytes(spki), pub, quiet));
    DataBuffer out;
    zvtest::RecordingLog wlog;
    EXPECT_FALSE(pub.toDsaPkcs1PrivateKeyDer(out, wlog));
    EXPECT_FALSE(pub.toDsaPkcs8PrivateKeyDer(out, wlog));
    EXPECT_EQ(out.getSize(), 0u);
    EXPECT_NE(wlog.text().find("Not a private key."), std::string::npos);
}

TEST(DsaKey, XmlWithAndWithoutX) {
    dsa_key ref;
    loadFixture(ref);
    zavora::LogNull quiet;
    zavora::StringBuffer full;
    ASSERT_TRUE(ref.toDsaPrivateKeyXml(full, quiet));
    std::string withoutX = full.getString();
    withoutX.erase(withoutX.find("<X>"), withoutX.find("</X>") + 4 - withoutX.find("<X>"));
    std::string withPrefix = full.getString();
    for (const char* tag : {"DSAKeyValue>", "P>", "Q>", "G>", "Y>", "X>"}) {
        for (const char* open : {"<", "</"}) {
            const std::string from = std::string(open) + tag;
            const std::string to = std::string(open) + "ds:" + tag;
            withPrefix.replace(withPrefix.find(from), from.size(), to);
        }
    }
    withPrefix.insert(withPrefix.find('>'), " xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"");
    const struct {
        std::string xml;
        bool ok;
        bool isPrivate;
        const char* error;
    } cases[] = {
        {full.getString(), true, true, nullptr},
        {withoutX, true, false, nullptr},
        {withPrefix, true, true, nullptr},
        {"<DSAKeyValue><Q>AQ==</Q><G>AQ==</G><Y>AQ==</Y></DSAKeyValue>", false, false,
         "Unable to find P"},
        {"<DSAKeyValue><P>AQ==</P><Q>AQ==</Q><G>AQ==</G></DSAKeyValue>", false, false,
         "Transfer child content failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml.substr(0, 40));
        zavora::ClsXml* xml = zavora::ClsXml::createNew();
        zavora::StringBuffer sb;
        ASSERT_TRUE(sb.append(c.xml.c_str()));
        ASSERT_TRUE(xml->loadXmlText(sb, true, quiet));
        dsa_key key;
        zvtest::RecordingLog log;
        EXPECT_EQ(key.loadAnyXml(*xml, log), c.ok) << log.text();
        xml->decRefCountChecked();
        EXPECT_EQ(key.isPrivate(), c.isPrivate);
        if (c.error != nullptr) {
            EXPECT_NE(log.text().find(c.error), std::string::npos) << log.text();
        } else {
            EXPECT_EQ(key.y.compareSigned(ref.y), 0);
            EXPECT_EQ(key.x.compareSigned(c.isPrivate ? ref.x : mp_int()), 0);
        }
    }
}

// Every private loader (the OpenSSL sequence, PKCS #8, the XML key value, PuTTY's blobs and
// OpenSSH's private blob) refuses numbers no DSA key has: an even p would also leave the key's
// PKCS #8 form unreadable, since y is recomputed modulo p. The untouched key loads through each
// and its PKCS #8 form loads back.
TEST(DsaKey, PrivateLoadersRefuseNumbersNoKeyHas) {
    dsa_key ref;
    loadFixture(ref);
    const auto packNumbers = [](std::initializer_list<const mp_int*> numbers, DataBuffer& out) {
        for (const mp_int* v : numbers) {
            const Bytes b = dsatest::numberBytes(*v);
            if (!zavora::SshMessage::pack_mpintBytes(b.data(), static_cast<uint32_t>(b.size()),
                                                     out)) {
                return false;
            }
        }
        return true;
    };
    const struct {
        const char* label;
        std::function<void(dsa_key&)> spoil;
    } cases[] = {
        {"untouched", [](dsa_key&) {}},
        {"even p", [](dsa_key& k) { ASSERT_EQ(k.p.subtractDigit(1, k.p), mp_int::Ok); }},
        {"p of 1", [](dsa_key& k) { ASSERT_EQ(k.p.setUint32(1), mp_int::Ok); }},
        {"g of 1", [](dsa_key& k) { ASSERT_EQ(k.g.setUint32(1), mp_int::Ok); }},
        {"g equal to p", [](dsa_key& k) { ASSERT_EQ(k.p.copyTo(k.g), mp_int::Ok); }},
        {"x of 0", [](dsa_key& k) { k.x.setZero(); }},
        {"x equal to q", [](dsa_key& k) { ASSERT_EQ(k.q.copyTo(k.x), mp_int::Ok); }},
        {"q of 0", [](dsa_key& k) { k.q.setZero(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        dsa_key bad;
        ASSERT_TRUE(bad.copyFrom(ref));
        c.spoil(bad);
        const bool good = std::string(c.label) == "untouched";
        zavora::LogNull quiet;
        DataBuffer seqDer;
        DataBuffer p8Der;
        zavora::StringBuffer xmlText;
        ASSERT_TRUE(bad.toDsaPkcs1PrivateKeyDer(seqDer, quiet));
        ASSERT_TRUE(bad.toDsaPkcs8PrivateKeyDer(p8Der, quiet));
        ASSERT_TRUE(bad.toDsaPrivateKeyXml(xmlText, quiet));
        // PuTTY: public blob p, q, g, y and private blob x; OpenSSH: p, q, g, y, x.
        DataBuffer sshPub;
        DataBuffer puttyPriv;
        DataBuffer opensshPriv;
        ASSERT_TRUE(zavora::SshMessage::pack_string("ssh-dss", sshPub));
        ASSERT_TRUE(zavora::SshMessage::pack_string("ssh-dss", opensshPriv));
        ASSERT_TRUE(packNumbers({&bad.p, &bad.q, &bad.g, &bad.y}, sshPub));
        ASSERT_TRUE(packNumbers({&bad.x}, puttyPriv));
        ASSERT_TRUE(packNumbers({&bad.p, &bad.q, &bad.g, &bad.y, &bad.x}, opensshPriv));

        const std::function<bool(zvtest::RecordingLog&, zavora::_zvPublicKey&)> loaders[] = {
            [&](zvtest::RecordingLog& log, zavora::_zvPublicKey& key) {
                return key.loadAnyDer(seqDer, log);
            },
            [&](zvtest::RecordingLog& log, zavora::_zvPublicKey& key) {
                return key.loadAnyDer(p8Der, log);
            },
            [&](zvtest::RecordingLog& log, zavora::_zvPublicKey& key) {
                zavora::StringBuffer sb;
                EXPECT_TRUE(sb.appendSb(xmlText));
                return key.loadAnyXml(sb, log);
            },
            [&](zvtest::RecordingLog& log, zavora::_zvPublicKey& key) {
                return zavora::publicKeyBlobsToKey(sshPub, puttyPriv, false, key, log);
            },
            [&](zvtest::RecordingLog& log, zavora::_zvPublicKey& key) {
                return zavora::privKeyBlobToKey(opensshPriv, key, log);
            },
        };
        int index = 0;
        for (const auto& load : loaders) {
            SCOPED_TRACE(index++);
            zvtest::RecordingLog log;
            zavora::_zvPublicKey key;
            EXPECT_EQ(load(log, key), good) << log.text();
            if (!good) {
                EXPECT_NE(log.text().find("DSA key numbers out of range."), std::string::npos)
                    << log.text();
                continue;
            }
            DataBuffer der;
            ASSERT_TRUE(key.toPrivKeyDer(false, der, quiet));
            EXPECT_TRUE(der.equals(p8Der));
            zavora::_zvPublicKey again;
            EXPECT_TRUE(again.loadAnyDer(der, quiet));
        }
    }
}

// r and s must lie in 1..q-1; a DER signature with anything after it, or inside a BER form,
// is refused; the hash must be present.
TEST(DsaVerify, RangeAndEncodingChecks) {
    dsa_key key;
    loadFixture(key, "dsa2048_224.pkcs8.pem");
    const Bytes hash = zvtest::randomBytes(32, 5);
    mp_int r;
    mp_int s;
    signHash(
        key,
        [&] {
            // The 224 leftmost bits of the hash, as the verifier cuts it.
            return Bytes(hash.begin(), hash.begin() + 28);
        }(),
        r, s);
    zavora::LogNull quiet;
    bool valid = false;
    const Bytes good = derSignature(r, s);
    ASSERT_TRUE(zavora::dsaVerifyDerSig(good.data(), static_cast<uint32_t>(good.size()),
                                        hash.data(), 32, key, valid, quiet));
    ASSERT_TRUE(valid);

    mp_int zero;
    mp_int qPlus;
    ASSERT_EQ(key.q.addSigned(r, qPlus), mp_int::Ok);
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes longForm = good;
    longForm.insert(longForm.begin() + 1, 0x81);
    const struct {
        const char* label;
        Bytes sig;
        const uint8_t* hash;
        const char* error;
    } cases[] = {
        {"r = 0", derSignature(zero, s), hash.data(), "Invalid r/s in DSA signature validation"},
        {"s = 0", derSignature(r, zero), hash.data(), "Invalid r/s in DSA signature validation"},
        {"r = q", derSignature(key.q, s), hash.data(), "Invalid r/s in DSA signature validation"},
        {"s = q", derSignature(r, key.q), hash.data(), "Invalid r/s in DSA signature validation"},
        {"r + q", derSignature(qPlus, s), hash.data(), "Invalid r/s in DSA signature validation"},
        {"trailing byte", trailing, hash.data(), "Failed to ASN.1 decode DSA signature"},
        {"long-form length", longForm, hash.data(), "Failed to ASN.1 decode DSA signature"},
        {"no signature", {}, hash.data(), "null input to DSA verify"},
        {"no hash", good, nullptr, "null input to DSA verify"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        zvtest::RecordingLog log;
        valid = true;
        EXPECT_FALSE(zavora::dsaVerifyDerSig(c.sig.empty() ? nullptr : c.sig.data(),
                                             static_cast<uint32_t>(c.sig.size()), c.hash, 32, key,
                                             valid, log));
        EXPECT_FALSE(valid);
        EXPECT_NE(log.text().find(c.error), std::string::npos) << log.text();
    }
    zvtest::RecordingLog log;
    EXPECT_FALSE(zavora::dsaVerifyRs(r, s, nullptr, 0, key, valid, log));
    EXPECT_NE(log.text().find("null hash input in DSA verify"), std::string::npos);
}

// Bit flips and truncations of every key form through the loaders and writers, and of a
// signature through the DER and SSH readers: nothing may crash, hang or leak.
TEST(DsaKeyMutation, LoadersAndReadersSurviveMutations) {
    dsa_key ref;
    loadFixture(ref);
    zavora::LogNull quiet;
    DataBuffer seqDer;
    DataBuffer p8Der;
    DataBuffer spkiDer;
    zavora::StringBuffer xmlText;
    ASSERT_TRUE(ref.toDsaPkcs1PrivateKeyDer(seqDer, quiet));
    ASSERT_TRUE(ref.toDsaPkcs8PrivateKeyDer(p8Der, quiet));
    ASSERT_TRUE(ref.toDsaPkcs8PublicKeyDer(spkiDer, quiet));
    ASSERT_TRUE(ref.toDsaPrivateKeyXml(xmlText, quiet));

    const auto writeAll = [](dsa_key& key) {
        zavora::LogNull log;
        DataBuffer der;
        zavora::StringBuffer text;
        (void)key.toDsaPkcs8PublicKeyDer(der, log);
        (void)key.toDsaPublicKeyPem(text, log);
        (void)key.toDsaPkcs1PrivateKeyDer(der, log);
        (void)key.toDsaPrivateKeyPem(false, text, log);
        (void)key.toDsaPrivateKeyXml(text, log);
    };
    const auto loadDer = [&](const std::string& m) {
        dsa_key key;
        zavora::LogNull log;
        if (dsatest::loadDer(Bytes(m.begin(), m.end()), key, log)) {
            writeAll(key);
        }
    };
    const auto loadXml = [&](const std::string& m) {
        zavora::ClsXml* xml = zavora::ClsXml::createNew();
        zavora::StringBuffer sb;
        (void)sb.appendN(m.data(), static_cast<uint32_t>(m.size()));
        dsa_key key;
        zavora::LogNull log;
        if (xml->loadXmlText(sb, true, log) && key.loadAnyXml(*xml, log)) {
            writeAll(key);
        }
        xml->decRefCountChecked();
    };
    for (const DataBuffer* der : {&seqDer, &p8Der, &spkiDer}) {
        const std::string base(reinterpret_cast<const char*>(der->getData()), der->getSize());
        zvtest::forEachBitFlip(base, loadDer);
        zvtest::forEachTruncation(base, loadDer);
    }
    const std::string xmlBase = xmlText.getString();
    zvtest::forEachBitFlip(xmlBase.substr(0, 200),
                           [&](const std::string& m) { loadXml(m + xmlBase.substr(200)); });
    zvtest::forEachTruncation(xmlBase, loadXml);

    const Bytes hash = zvtest::randomBytes(20, 3);
    mp_int r;
    mp_int s;
    signHash(ref, hash, r, s);
    const Bytes sig = derSignature(r, s);
    Bytes blob = {0, 0, 0, 7, 's', 's', 'h', '-', 'd', 's', 's', 0, 0, 0, 40};
    const Bytes rb = dsatest::numberBytes(r);
    const Bytes sb = dsatest::numberBytes(s);
    blob.insert(blob.end(), 20 - rb.size(), 0);
    blob.insert(blob.end(), rb.begin(), rb.end());
    blob.insert(blob.end(), 20 - sb.size(), 0);
    blob.insert(blob.end(), sb.begin(), sb.end());
    int validCount = 0;
    const auto verify = [&](const std::string& m) {
        bool valid = false;
        zavora::LogNull log;
        const auto* bytes = reinterpret_cast<const uint8_t*>(m.data());
        if (zavora::dsaVerifyDerSig(bytes, static_cast<uint32_t>(m.size()), hash.data(), 20, ref,
                                    valid, log) &&
            valid) {
            ++validCount;
        }
        if (zavora::dssVerifySig(ref, bytes, static_cast<uint32_t>(m.size()), true, hash.data(), 20,
                                 valid, log) &&
            valid) {
            ++validCount;
        }
    };
    for (const Bytes& b : {sig, blob}) {
        const std::string base(b.begin(), b.end());
        zvtest::forEachBitFlip(base, verify);
        zvtest::forEachTruncation(base, verify);
    }
    // Only the untouched signatures (the whole DER and the whole blob as truncations) verify;
    // flips of the blob's unchecked length field verify too.
    EXPECT_EQ(validCount, 2 + 32);
}
