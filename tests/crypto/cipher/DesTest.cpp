// DES and triple DES: the NIST CAVP TDES files of python3-cryptography-vectors
// (ECB, CBC, CFB64 and OFB; known-answer and multi-block tests, both directions)
// through the segment and one-shot paths, openssl enc on random cases, and the
// key-length rules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/cipher/CipherTestUtil.h"
#include "crypto/cipher/zvCryptDes.h"
#include "support/Hex.h"
#include "support/KnownAnswer.h"
#include "support/RecordingLog.h"

using namespace zavora;
using namespace zvtest;

namespace {

const char* const kLegacy = "-provider legacy -provider default";

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

// ECB encryption of one block under a key length in bits and key bytes.
std::string ecbBlock(int keyBits, const Bytes& key, const std::string& block) {
    CipherSpec spec{cipher::kDes, cipher::kModeEcb, keyBits, key, {}};
    return toHex(cipherPieces(spec, true, fromHex(block), {8}));
}

struct CavpMode {
    const char* folder;
    const char* prefix;
    int mode;
};

const CavpMode kCavpModes[] = {
    {"ECB", "TECB", cipher::kModeEcb},
    {"CBC", "TCBC", cipher::kModeCbc},
    {"CFB", "TCFB64", cipher::kModeCfb},
    {"OFB", "TOFB", cipher::kModeOfb},
};

const char* const kCavpKinds[] = {"invperm", "permop", "subtab", "varkey",
                                  "vartext", "MMT1",   "MMT2",   "MMT3"};

// One CAVP block in one key form, through the segment path in several piece
// sizes and through the one-shot path where it adds no padding.
void checkCavp(const KnownAnswer& v, int mode, int keyBits, const Bytes& key, int id) {
    bool encrypt = v.section == "ENCRYPT";
    Bytes in = v.bytes(encrypt ? "PLAINTEXT" : "CIPHERTEXT");
    std::string want = toHex(v.bytes(encrypt ? "CIPHERTEXT" : "PLAINTEXT"));
    CipherSpec spec{id, mode, keyBits, key, mode == cipher::kModeEcb ? Bytes() : v.bytes("IV")};
    for (const auto& pieces : {std::vector<size_t>{in.size()}, {8}, {16, 8}}) {
        if (pieces[0] != in.size() && in.size() <= 8) {
            continue;  // one block has one way through
        }
        EXPECT_EQ(toHex(cipherPieces(spec, encrypt, in, pieces)), want)
            << v.describe() << " keyBits " << keyBits << " pieces " << pieces[0];
    }
    if (mode == cipher::kModeCfb || mode == cipher::kModeOfb) {
        bool ok = false;
        EXPECT_EQ(toHex(cipherAll(spec, encrypt, 0, in, &ok)), want) << v.describe();
        EXPECT_TRUE(ok);
    }
}

TEST(DesTest, NistCavpTdesFiles) {
    const std::string dir = cryptographyVectorsDir() + "/ciphers/3DES/";
    int blocks = 0;
    for (const CavpMode& m : kCavpModes) {
        for (const char* kind : kCavpKinds) {
            std::string path = dir + m.folder + "/" + m.prefix + kind + ".rsp";
            KnownAnswerFile f = loadKnownAnswers(path);
            ASSERT_TRUE(f.found) << path;
            int inFile = 0;
            for (const KnownAnswer& v : f.blocks) {
                if (v.section != "ENCRYPT" && v.section != "DECRYPT") {
                    continue;
                }
                ++inFile;
                if (v.has("KEYS")) {
                    // One key: single DES, and triple DES with K1 = K2 = K3.
                    Bytes k = v.bytes("KEYS");
                    checkCavp(v, m.mode, 56, k, cipher::kDes);
                    checkCavp(v, m.mode, 168, concat(concat(k, k), k), cipher::kTripleDes);
                } else {
                    Bytes k1 = v.bytes("KEY1");
                    Bytes k2 = v.bytes("KEY2");
                    Bytes k3 = v.bytes("KEY3");
                    checkCavp(v, m.mode, 168, concat(concat(k1, k2), k3), cipher::kTripleDes);
                    if (k1 == k3) {
                        checkCavp(v, m.mode, 112, concat(k1, k2), cipher::kTripleDes);
                    }
                }
            }
            EXPECT_GT(inFile, 0) << path;
            blocks += inFile;
        }
    }
    // Every file was read: 4 modes, 5 known-answer files and 3 multi-block files.
    EXPECT_GT(blocks, 2000);
}

struct OpensslCipher {
    const char* name;
    int mode;
    int keyBits;
    size_t keyLen;
    bool legacy;
};

const OpensslCipher kOpensslCiphers[] = {
    {"des-ecb", cipher::kModeEcb, 56, 8, true},
    {"des-cbc", cipher::kModeCbc, 56, 8, true},
    {"des-ede-cbc", cipher::kModeCbc, 112, 16, false},
    {"des-ede3-ecb", cipher::kModeEcb, 168, 24, false},
    {"des-ede3-cbc", cipher::kModeCbc, 168, 24, false},
};

TEST(DesTest, RandomCasesAgainstOpensslEnc) {
    if (!haveCommand("openssl")) {
        GTEST_SKIP() << "openssl not installed";
    }
    uint64_t seed = 1;
    for (const OpensslCipher& c : kOpensslCiphers) {
        for (size_t blocks : {1, 32}) {
            SCOPED_TRACE(std::string(c.name) + " blocks " + std::to_string(blocks));
            Bytes key = randomBytes(c.keyLen, seed++);
            Bytes iv = c.mode == cipher::kModeEcb ? Bytes() : randomBytes(8, seed++);
            Bytes data = randomBytes(8 * blocks, seed++);
            CipherSpec spec{c.keyBits == 56 ? cipher::kDes : cipher::kTripleDes, c.mode, c.keyBits,
                            key, iv};
            const char* extra = c.legacy ? kLegacy : "";
            Bytes ours = cipherPieces(spec, true, data, {8, 24});
            EXPECT_EQ(toHex(ours), toHex(opensslEnc(c.name, true, key, iv, data, nullptr, extra)));
            // The other direction on bytes openssl has not produced.
            EXPECT_EQ(toHex(cipherPieces(spec, false, data, {data.size()})),
                      toHex(opensslEnc(c.name, false, key, iv, data, nullptr, extra)));
        }
    }
}

TEST(DesTest, KeyLengthChoosesTheForm) {
    const Bytes k1 = fromHex("0123456789abcdef");
    const Bytes k2 = fromHex("23456789abcdef01");
    const Bytes k3 = fromHex("456789abcdef0123");
    const Bytes zeros(8, 0);
    const std::string pt = "4e6f772069732074";
    const std::string single = ecbBlock(56, k1, pt);
    // FIPS 81 appendix B: "Now is t" under 0123456789abcdef.
    EXPECT_EQ(single, "3fa40e8a984d4815");

    // 56 bits with 24 bytes: single DES with the first 8.
    EXPECT_EQ(ecbBlock(56, concat(concat(k1, k2), k3), pt), single);
    // 112 bits with 16 bytes equals 168 bits with K1 K2 K1.
    EXPECT_EQ(ecbBlock(112, concat(k1, k2), pt), ecbBlock(168, concat(concat(k1, k2), k1), pt));
    EXPECT_NE(ecbBlock(112, concat(k1, k2), pt), single);
    // 168 bits with only 16 bytes: K3 is eight zero bytes, not K1.
    EXPECT_EQ(ecbBlock(168, concat(k1, k2), pt), ecbBlock(168, concat(concat(k1, k2), zeros), pt));
    EXPECT_NE(ecbBlock(168, concat(k1, k2), pt), ecbBlock(112, concat(k1, k2), pt));
    // Equal keys collapse to single DES.
    EXPECT_EQ(ecbBlock(168, concat(concat(k1, k1), k1), pt), single);
    EXPECT_EQ(ecbBlock(112, concat(k1, k1), pt), single);
    // K1 = K2 with three keys leaves E(K3).
    EXPECT_EQ(ecbBlock(168, concat(concat(k1, k1), k2), pt), ecbBlock(56, k2, pt));
}

TEST(DesTest, ShortKeyIsPaddedInACopy) {
    const Bytes five = fromHex("0123456789");
    _zvCryptDes des;
    _zvSymSettings s;
    s.keyLengthBits = 56;
    (void)s.secretKey.append(five.data(), 5);
    uint32_t capacity = s.secretKey.getCapacity();
    LogNull log;
    ASSERT_TRUE(des.initCrypt(true, s, nullptr, log));
    EXPECT_EQ(s.secretKey.getSize(), 5u);
    EXPECT_EQ(s.secretKey.getCapacity(), capacity);
    EXPECT_EQ(toHex(s.secretKey.getData(), 5), "0123456789");
    EXPECT_FALSE(des.isTriple());
    uint8_t out[8];
    des.encryptBlock(fromHex("4e6f772069732074").data(), out);
    EXPECT_EQ(toHex(out, 8), ecbBlock(56, fromHex("0123456789000000"), "4e6f772069732074"));

    // A triple key of 20 bytes: the same zero extension to 24.
    Bytes twenty = randomBytes(20, 7);
    Bytes padded = twenty;
    padded.resize(24, 0);
    EXPECT_EQ(ecbBlock(168, twenty, "0000000000000000"), ecbBlock(168, padded, "0000000000000000"));
    // No key at all is the zero key.
    EXPECT_EQ(ecbBlock(56, {}, "0000000000000000"), ecbBlock(56, Bytes(8, 0), "0000000000000000"));
}

TEST(DesTest, ParityBitsAreIgnored) {
    for (int keyBits : {56, 112, 168}) {
        Bytes key = randomBytes(static_cast<size_t>(keyBits == 56 ? 8 : keyBits / 7), 40 + keyBits);
        Bytes flipped = key;
        for (auto& b : flipped) {
            b ^= 1;
        }
        EXPECT_EQ(ecbBlock(keyBits, key, "0123456789abcdef"),
                  ecbBlock(keyBits, flipped, "0123456789abcdef"))
            << keyBits;
    }
}

TEST(DesTest, FactoryKeepsTheIdAndTheObjectLogsItsContext) {
    for (int id : {cipher::kDes, cipher::kTripleDes}) {
        _zvCrypt* c = _zvCrypt::createNewCrypt(id);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->algorithmId, id);
        EXPECT_STREQ(c->algorithmName.getString(), "des");
        EXPECT_EQ(c->blockSize, 8u);
        _zvSymSettings s;
        s.keyLengthBits = 168;
        RecordingLog log;
        EXPECT_TRUE(c->initCrypt(false, s, nullptr, log));
        EXPECT_EQ(log.text(), "enter: initCrypt_des\nleave");
        ZavoraObject::deleteObject(c);
    }
    _zvCryptDes direct;
    EXPECT_EQ(direct.algorithmId, cipher::kDes);
}

TEST(DesTest, RekeyReplacesTheWholeSchedule) {
    // Triple, then single on the same object: the single-DES result must not
    // see the earlier triple flag or subkeys.
    _zvCryptDes des;
    LogNull log;
    _zvSymSettings triple;
    triple.keyLengthBits = 168;
    Bytes k = randomBytes(24, 3);
    (void)triple.secretKey.append(k.data(), 24);
    ASSERT_TRUE(des.initCrypt(true, triple, nullptr, log));
    EXPECT_TRUE(des.isTriple());
    _zvSymSettings single;
    single.keyLengthBits = 56;
    (void)single.secretKey.append(k.data(), 8);
    ASSERT_TRUE(des.initCrypt(true, single, nullptr, log));
    EXPECT_FALSE(des.isTriple());
    uint8_t out[8];
    des.encryptBlock(fromHex("0000000000000000").data(), out);
    EXPECT_EQ(toHex(out, 8), ecbBlock(56, Bytes(k.begin(), k.begin() + 8), "0000000000000000"));
}

TEST(DesTest, CounterModeStartsAtTheIv) {
    // The key stream of CTR is the encryption of IV, IV + 1, ...: pieces of odd
    // sizes equal one pass, and decryption is the same operation.
    Bytes key = randomBytes(24, 11);
    Bytes iv = fromHex("00000000000000fe");
    Bytes data = randomBytes(45, 12);
    CipherSpec spec{cipher::kTripleDes, cipher::kModeCtr, 168, key, iv};
    Bytes whole = cipherPieces(spec, true, data, {data.size()});
    EXPECT_EQ(toHex(cipherPieces(spec, true, data, {1, 7, 3})), toHex(whole));
    EXPECT_EQ(toHex(cipherPieces(spec, false, whole, {5})), toHex(data));
    CipherSpec ecb{cipher::kTripleDes, cipher::kModeEcb, 168, key, {}};
    Bytes stream = cipherPieces(ecb, true, fromHex("00000000000000fe00000000000000ff"), {16});
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(whole[i], data[i] ^ stream[i]) << i;
    }
}

TEST(DesTest, OneShotPadsWithPkcs7) {
    if (!haveCommand("openssl")) {
        GTEST_SKIP() << "openssl not installed";
    }
    // encryptAll with scheme 0 equals openssl's padded output; decryptAll removes it.
    Bytes key = randomBytes(24, 21);
    Bytes iv = randomBytes(8, 22);
    for (size_t n : {0, 5, 8, 13}) {
        Bytes data = randomBytes(n, 23 + n);
        Bytes padded = data;
        padded.resize((n / 8 + 1) * 8, static_cast<uint8_t>(8 - n % 8));
        CipherSpec spec{cipher::kTripleDes, cipher::kModeCbc, 192, key, iv};
        bool ok = false;
        Bytes ct = cipherAll(spec, true, 0, data, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(toHex(ct), toHex(opensslEnc("des-ede3-cbc", true, key, iv, padded)));
        EXPECT_EQ(toHex(cipherAll(spec, false, 0, ct, &ok)), toHex(data));
    }
}

}  // namespace
