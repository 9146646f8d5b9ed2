// Blowfish and the old Blowfish variant: the published vectors, python's
// cryptography and openssl as references, the key-length rules and refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/cipher/BlowfishState.h"
#include "crypto/cipher/CipherTestUtil.h"
#include "crypto/cipher/zvCryptBlowfish.h"
#include "crypto/cipher/zvCryptOldBlowfish.h"
#include "support/Hex.h"
#include "support/KnownAnswer.h"
#include "support/RecordingLog.h"

using namespace zavora;
using namespace zvtest;

namespace {

Bytes encryptBlocks(_zvCrypt& c, const Bytes& data) {
    Bytes out(data.size());
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        c.encryptBlock(data.data() + i, out.data() + i);
    }
    return out;
}

// Each 4-byte half of every 8-byte block reversed.
Bytes reverseHalves(Bytes b) {
    for (size_t i = 0; i + 4 <= b.size(); i += 4) {
        std::reverse(b.begin() + static_cast<long>(i), b.begin() + static_cast<long>(i) + 4);
    }
    return b;
}

std::string vectorsFile(const char* name) {
    return cryptographyVectorsDir() + "/ciphers/Blowfish/" + name;
}

// Python's Blowfish lives in the decrepit module on newer releases.
const char* kPythonBlowfish = R"(
import warnings
warnings.simplefilter("ignore")
try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import Blowfish
from cryptography.hazmat.primitives.ciphers import Cipher, modes

def bf(mode, key, data, encrypt=True):
    c = Cipher(Blowfish(key), mode)
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()
)";

TEST(BlowfishTest, FactoryMakesBothVariants) {
    struct {
        int id;
        const char* name;
    } cases[] = {{cipher::kOldBlowfish, "blowfish"}, {cipher::kBlowfish, "blowfish2"}};
    for (const auto& c : cases) {
        _zvCrypt* bf = _zvCrypt::createNewCrypt(c.id);
        ASSERT_NE(bf, nullptr) << c.id;
        EXPECT_EQ(bf->algorithmId, c.id);
        EXPECT_STREQ(bf->algorithmName.getString(), c.name);
        EXPECT_EQ(bf->blockSize, 8u);
        ZavoraObject::deleteObject(bf);
    }
}

TEST(BlowfishTest, InitialTablesAreTheDigitsOfPi) {
    const uint32_t* p = blowfishInitialP();
    const uint32_t* s = blowfishInitialS();
    EXPECT_EQ(p[0], 0x243F6A88u);
    EXPECT_EQ(p[17], 0x8979FB1Bu);
    EXPECT_EQ(s[0], 0xD1310BA6u);
    EXPECT_EQ(s[256], 0x4B7A70E9u);
    EXPECT_EQ(s[1023], 0x3AC372E6u);
}

// Every ECB vector of the published set, block by block and in place, with
// the key length the vector's key has (4 to 24 bytes).
TEST(BlowfishTest, PublishedEcbVectors) {
    KnownAnswerFile f = loadKnownAnswers(vectorsFile("bf-ecb.txt"));
    ASSERT_TRUE(f.found);
    ASSERT_GE(f.blocks.size(), 34u);
    LogNull log;
    for (const KnownAnswer& v : f.blocks) {
        SCOPED_TRACE(v.describe());
        Bytes key = v.bytes("KEY");
        Bytes pt = v.bytes("PLAINTEXT");
        Bytes ct = v.bytes("CIPHERTEXT");
        _zvCryptBlowfish bf;
        ASSERT_TRUE(keyCipher(bf, static_cast<int32_t>(key.size() * 8), key, log));
        uint8_t out[8];
        bf.encryptBlock(pt.data(), out);
        EXPECT_EQ(toHex(out, 8), toHex(ct));
        bf.decryptBlock(out, out);
        EXPECT_EQ(toHex(out, 8), toHex(pt));
        uint8_t inPlace[8];
        std::copy(pt.begin(), pt.end(), inPlace);
        bf.encryptBlock(inPlace, inPlace);
        EXPECT_EQ(toHex(inPlace, 8), toHex(ct));
    }
}

// The vectors of the published set for 1- to 3-byte keys (below the
// algorithm's 32-bit minimum, so the vectors file keeps them commented out);
// initCrypt accepts them from 8 bits on.
TEST(BlowfishTest, PublishedShortKeyVectors) {
    struct {
        const char* key;
        const char* ct;
    } cases[] = {
        {"F0", "F9AD597C49DB005E"}, {"F0E1", "E91D21C1D961A6D6"}, {"F0E1D2", "E9C2B70A1BC65CF3"}};
    Bytes pt = fromHex("FEDCBA9876543210");
    LogNull log;
    for (const auto& c : cases) {
        Bytes key = fromHex(c.key);
        _zvCryptBlowfish bf;
        ASSERT_TRUE(keyCipher(bf, static_cast<int32_t>(key.size() * 8), key, log));
        uint8_t out[8];
        bf.encryptBlock(pt.data(), out);
        EXPECT_EQ(toHex(out, 8), toHex(fromHex(c.ct))) << c.key;
    }
}

// The chained-mode vectors through the framework: one-shot CBC, CFB and OFB
// (the CFB and OFB texts are 29 bytes, not whole blocks) and CBC in pieces.
TEST(BlowfishTest, PublishedChainedModeVectors) {
    struct {
        const char* file;
        int mode;
    } files[] = {{"bf-cbc.txt", cipher::kModeCbc},
                 {"bf-cfb.txt", cipher::kModeCfb},
                 {"bf-ofb.txt", cipher::kModeOfb}};
    for (const auto& fm : files) {
        KnownAnswerFile f = loadKnownAnswers(vectorsFile(fm.file));
        ASSERT_TRUE(f.found);
        ASSERT_FALSE(f.blocks.empty());
        for (const KnownAnswer& v : f.blocks) {
            SCOPED_TRACE(v.describe());
            CipherSpec spec;
            spec.id = cipher::kBlowfish;
            spec.mode = fm.mode;
            spec.key = v.bytes("KEY");
            spec.keyBits = static_cast<int>(spec.key.size() * 8);
            spec.iv = v.bytes("IV");
            Bytes pt = v.bytes("PLAINTEXT");
            Bytes ct = v.bytes("CIPHERTEXT");
            bool ok = false;
            // Scheme 3 pads only an unaligned text, and the CBC text is aligned.
            EXPECT_EQ(toHex(cipherAll(spec, true, 3, pt, &ok)), toHex(ct));
            EXPECT_TRUE(ok);
            EXPECT_EQ(toHex(cipherAll(spec, false, 3, ct, &ok)), toHex(pt));
            EXPECT_TRUE(ok);
            if (fm.mode == cipher::kModeCbc) {
                EXPECT_EQ(toHex(cipherPieces(spec, true, pt, {8, 16})), toHex(ct));
                EXPECT_EQ(toHex(cipherPieces(spec, false, ct, {16, 8})), toHex(pt));
            }
        }
    }
}

// One case of the comparison with python: key, IV and text, and what the
// key length and secretKey given to our cipher are.
struct PyCase {
    Bytes key;  // the key python uses
    Bytes secretKey;
    int32_t bits = 0;
    Bytes iv;
    Bytes data;
};

// Python's results, one line per case: ECB and CBC with PKCS#7 padding, CFB,
// OFB, CTR (big-endian counter over the whole block, from ECB), and the old
// variant's one-shot ECB (PKCS#7 padding to 8, or a whole 16-byte block
// when the text is aligned, over byte-reversed halves).
std::vector<std::vector<std::string>> pythonResults(const std::vector<PyCase>& cases) {
    std::ostringstream prog;
    prog << kPythonBlowfish << "cases = [\n";
    for (const PyCase& c : cases) {
        prog << "  ('" << toHex(c.key) << "', '" << toHex(c.iv) << "', '" << toHex(c.data)
             << "'),\n";
    }
    prog << R"(]
def pad(d, b):
    n = b - len(d) % b
    return d + bytes([n]) * n
def rev(d):
    return b"".join(d[i:i + 4][::-1] for i in range(0, len(d), 4))
for k, iv, d in cases:
    k, iv, d = bytes.fromhex(k), bytes.fromhex(iv), bytes.fromhex(d)
    ecb = bf(modes.ECB(), k, pad(d, 8))
    cbc = bf(modes.CBC(iv), k, pad(d, 8))
    cfb = bf(modes.CFB(iv), k, d)
    ofb = bf(modes.OFB(iv), k, d)
    ctr = bytearray()
    n = int.from_bytes(iv, "big")
    while len(ctr) < len(d):
        ctr += bf(modes.ECB(), k, n.to_bytes(8, "big"))
        n = (n + 1) % (1 << 64)
    ctr = bytes(a ^ b for a, b in zip(d, ctr))
    old = rev(bf(modes.ECB(), k, rev(pad(d, 16 if len(d) % 8 == 0 else 8))))
    print(ecb.hex(), cbc.hex(), cfb.hex() or "-", ofb.hex() or "-", ctr.hex() or "-", old.hex())
)";
    bool ok = false;
    std::string out = runPython(prog.str(), &ok);
    EXPECT_TRUE(ok) << out;
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : splitLines(out)) {
        std::istringstream words(line);
        std::vector<std::string> row;
        std::string w;
        while (words >> w) {
            row.push_back(w == "-" ? "" : w);
        }
        rows.push_back(row);
    }
    return rows;
}

void compareWithPython(const std::vector<PyCase>& cases) {
    auto rows = pythonResults(cases);
    ASSERT_EQ(rows.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const PyCase& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i) + " key " + toHex(c.key));
        ASSERT_EQ(rows[i].size(), 6u);
        struct {
            int mode;
            int padding;
        } modes[] = {{cipher::kModeEcb, 0},
                     {cipher::kModeCbc, 0},
                     {cipher::kModeCfb, 0},
                     {cipher::kModeOfb, 0},
                     {cipher::kModeCtr, 0}};
        for (size_t m = 0; m < 5; ++m) {
            SCOPED_TRACE("mode " + std::to_string(modes[m].mode));
            CipherSpec spec;
            spec.id = cipher::kBlowfish;
            spec.mode = modes[m].mode;
            spec.keyBits = c.bits;
            spec.key = c.secretKey;
            spec.iv = c.iv;
            bool ok = false;
            EXPECT_EQ(toHex(cipherAll(spec, true, modes[m].padding, c.data, &ok)), rows[i][m]);
            EXPECT_TRUE(ok);
            EXPECT_EQ(toHex(cipherAll(spec, false, modes[m].padding, fromHex(rows[i][m]), &ok)),
                      toHex(c.data));
            EXPECT_TRUE(ok);
        }
        // The old variant in its one-shot form: ECB, with its own padding rule.
        CipherSpec old;
        old.id = cipher::kOldBlowfish;
        old.mode = cipher::kModeCbc;
        old.keyBits = c.bits;
        old.key = c.secretKey;
        old.iv = c.iv;
        bool ok = false;
        EXPECT_EQ(toHex(cipherAll(old, true, 0, c.data, &ok)), rows[i][5]);
        EXPECT_TRUE(ok);
        EXPECT_EQ(toHex(cipherAll(old, false, 0, fromHex(rows[i][5]), &ok)), toHex(c.data));
    }
}

// Random keys of every length from 4 to 56 bytes and texts of 0 to 70 bytes.
TEST(BlowfishTest, RandomKeysMatchPython) {
    std::vector<PyCase> cases;
    for (uint32_t len = 4; len <= 56; ++len) {
        PyCase c;
        c.key = randomBytes(len, 1000 + len);
        c.secretKey = c.key;
        c.bits = static_cast<int32_t>(len * 8);
        c.iv = randomBytes(8, 2000 + len);
        c.data = randomBytes((len * 37) % 71, 3000 + len);
        cases.push_back(c);
    }
    compareWithPython(cases);
}

// The key is cycled over keyLengthBits / 8 bytes, not over secretKey's own
// length: a 16-byte key at 448 bits is the key followed by 40 zero bytes, and
// of a 70-byte secretKey only the first 56 bytes count.
TEST(BlowfishTest, KeyLengthDecidesHowTheKeyCycles) {
    Bytes k16 = randomBytes(16, 71);
    Bytes k70 = randomBytes(70, 72);
    Bytes k16Zero56 = k16;
    k16Zero56.resize(56, 0);
    Bytes k10Zero16 = Bytes(k16.begin(), k16.begin() + 10);
    k10Zero16.resize(16, 0);
    std::vector<PyCase> cases = {
        {k16, k16, 128, randomBytes(8, 73), randomBytes(40, 74)},
        {k16Zero56, k16, 448, randomBytes(8, 75), randomBytes(40, 76)},
        {Bytes(k70.begin(), k70.begin() + 56), k70, 448, randomBytes(8, 77), randomBytes(40, 78)},
        {k10Zero16, Bytes(k16.begin(), k16.begin() + 10), 128, randomBytes(8, 79),
         randomBytes(40, 80)},
    };
    compareWithPython(cases);

    LogNull log;
    _zvCryptBlowfish a;
    _zvCryptBlowfish b;
    ASSERT_TRUE(keyCipher(a, 128, k16, log));
    ASSERT_TRUE(keyCipher(b, 448, k16, log));
    Bytes block = randomBytes(8, 81);
    EXPECT_NE(toHex(encryptBlocks(a, block)), toHex(encryptBlocks(b, block)));
    // 512 bits, beyond the published maximum, cycles over all 64 bytes.
    Bytes k64 = randomBytes(64, 82);
    _zvCryptBlowfish c512;
    _zvCryptBlowfish c448;
    ASSERT_TRUE(keyCipher(c512, 512, k64, log));
    ASSERT_TRUE(keyCipher(c448, 448, k64, log));
    EXPECT_NE(toHex(encryptBlocks(c512, block)), toHex(encryptBlocks(c448, block)));
}

// `openssl enc -bf-cbc` (legacy provider) with 16-byte keys.
TEST(BlowfishTest, CbcMatchesOpenssl) {
    const std::string legacy = "-provider legacy -provider default";
    for (uint64_t seed = 1; seed <= 3; ++seed) {
        CipherSpec spec;
        spec.id = cipher::kBlowfish;
        spec.mode = cipher::kModeCbc;
        spec.keyBits = 128;
        spec.key = randomBytes(16, 100 + seed);
        spec.iv = randomBytes(8, 200 + seed);
        Bytes pt = randomBytes(8 * (seed * 5), 300 + seed);
        bool ok = false;
        Bytes ref = opensslEnc("bf-cbc", true, spec.key, spec.iv, pt, &ok, legacy);
        ASSERT_TRUE(ok);
        EXPECT_EQ(toHex(cipherPieces(spec, true, pt, {8, 24})), toHex(ref));
        Bytes back = opensslEnc("bf-cbc", false, spec.key, spec.iv, ref, &ok, legacy);
        EXPECT_EQ(toHex(cipherPieces(spec, false, ref, {16})), toHex(back));
        EXPECT_EQ(toHex(back), toHex(pt));
    }
}

// Old Blowfish encryption of a block is standard Blowfish of the block with
// each 4-byte half reversed, reversed back; the same for decryption.
TEST(BlowfishTest, OldVariantReversesTheHalves) {
    LogNull log;
    for (uint32_t len : {4u, 16u, 56u}) {
        Bytes key = randomBytes(len, 500 + len);
        _zvCryptBlowfish standard;
        _zvCryptOldBlowfish old;
        ASSERT_TRUE(keyCipher(standard, static_cast<int32_t>(len * 8), key, log));
        ASSERT_TRUE(keyCipher(old, static_cast<int32_t>(len * 8), key, log));
        for (uint64_t seed = 0; seed < 16; ++seed) {
            Bytes block = randomBytes(8, 600 + seed);
            uint8_t viaOld[8];
            old.encryptBlock(block.data(), viaOld);
            Bytes viaStd = reverseHalves(encryptBlocks(standard, reverseHalves(block)));
            EXPECT_EQ(toHex(viaOld, 8), toHex(viaStd));
            old.decryptBlock(viaOld, viaOld);
            EXPECT_EQ(toHex(viaOld, 8), toHex(block));
            uint8_t back[8];
            Bytes rev = reverseHalves(block);
            standard.decryptBlock(rev.data(), back);
            uint8_t viaOldDec[8];
            old.decryptBlock(block.data(), viaOldDec);
            EXPECT_EQ(toHex(viaOldDec, 8), toHex(reverseHalves(Bytes(back, back + 8))));
        }
    }
}

// Whatever the mode, the old variant runs ECB: in one-shot and segment form,
// and without needing a context.
TEST(BlowfishTest, OldVariantIsEcbInEveryMode) {
    Bytes key = randomBytes(16, 700);
    Bytes pt = randomBytes(32, 701);
    LogNull log;
    _zvCryptOldBlowfish ref;
    ASSERT_TRUE(keyCipher(ref, 128, key, log));
    Bytes ecb = encryptBlocks(ref, pt);
    for (int mode : {cipher::kModeCbc, cipher::kModeEcb, cipher::kModeCfb, cipher::kModeCtr,
                     cipher::kModeOfb, cipher::kModeGcm}) {
        SCOPED_TRACE(mode);
        CipherSpec spec;
        spec.id = cipher::kOldBlowfish;
        spec.mode = mode;
        spec.keyBits = 128;
        spec.key = key;
        spec.iv = randomBytes(8, 702);
        if (mode != cipher::kModeGcm) {
            bool ok = false;
            // Scheme 3 adds nothing to the aligned text.
            EXPECT_EQ(toHex(cipherAll(spec, true, 3, pt, &ok)), toHex(ecb));
            EXPECT_TRUE(ok);
        }
        EXPECT_EQ(toHex(cipherPieces(spec, true, pt, {8, 16})), toHex(ecb));
        EXPECT_EQ(toHex(cipherPieces(spec, false, ecb, {24})), toHex(pt));
    }
    _zvCryptOldBlowfish c;
    _zvSymSettings s;
    s.cipherMode = cipher::kModeCbc;
    s.keyLengthBits = 128;
    (void)s.secretKey.append(key.data(), 16);
    ASSERT_TRUE(c.initCrypt(true, s, nullptr, log));
    DataBuffer out;
    EXPECT_TRUE(c.encryptSegment(nullptr, s, pt.data(), 32, out, log));
    EXPECT_EQ(toHex(out.getData(), out.getSize()), toHex(ecb));
}

// In the modes that do not pad, an unaligned text cannot go through ECB: the
// one-shot call fails in both directions rather than giving bytes that do
// not decipher (the feedback modes' zero extension is not applied to ECB).
TEST(BlowfishTest, OldVariantRefusesUnalignedTextInModesWithoutPadding) {
    Bytes key = randomBytes(16, 710);
    Bytes pt = randomBytes(13, 711);
    for (int mode : {cipher::kModeCfb, cipher::kModeCtr, cipher::kModeOfb}) {
        SCOPED_TRACE(mode);
        CipherSpec spec;
        spec.id = cipher::kOldBlowfish;
        spec.mode = mode;
        spec.keyBits = 128;
        spec.key = key;
        spec.iv = randomBytes(8, 712);
        bool ok = true;
        EXPECT_TRUE(cipherAll(spec, true, 0, pt, &ok).empty());
        EXPECT_FALSE(ok);
        ok = true;
        EXPECT_TRUE(cipherAll(spec, false, 0, pt, &ok).empty());
        EXPECT_FALSE(ok);
    }
}

// The old variant pads an aligned text with a whole 16-byte block in schemes
// 0 and 1, an unaligned one to the next 8 bytes.
TEST(BlowfishTest, OldVariantPaddingBlock) {
    struct {
        size_t len;
        size_t outLen;
        uint8_t padByte;
    } cases[] = {{8, 16, 0x08}, {16, 32, 0x10}, {5, 8, 0x03}, {0, 16, 0x10}};
    Bytes key = randomBytes(8, 800);
    LogNull log;
    _zvCryptOldBlowfish raw;
    ASSERT_TRUE(keyCipher(raw, 64, key, log));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        CipherSpec spec;
        spec.id = cipher::kOldBlowfish;
        spec.mode = cipher::kModeEcb;
        spec.keyBits = 64;
        spec.key = key;
        Bytes pt = randomBytes(c.len, 801);
        bool ok = false;
        Bytes ct = cipherAll(spec, true, 0, pt, &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(ct.size(), c.outLen);
        Bytes plain(ct.size());
        for (size_t i = 0; i < ct.size(); i += 8) {
            raw.decryptBlock(ct.data() + i, plain.data() + i);
        }
        Bytes expect = pt;
        expect.resize(c.outLen, c.padByte);
        EXPECT_EQ(toHex(plain), toHex(expect));
        EXPECT_EQ(toHex(cipherAll(spec, false, 0, ct, &ok)), toHex(pt));
    }
}

// A key length the schedule does not define is refused, with the reason and
// the length in the cipher's log context, and the previous schedule kept.
TEST(BlowfishTest, UndefinedKeyLengthsAreRefused) {
    Bytes key = randomBytes(64, 900);
    Bytes block = randomBytes(8, 901);
    for (int id : {cipher::kBlowfish, cipher::kOldBlowfish}) {
        _zvCrypt* c = _zvCrypt::createNewCrypt(id);
        ASSERT_NE(c, nullptr);
        LogNull quiet;
        ASSERT_TRUE(keyCipher(*c, 128, key, quiet));
        Bytes before = encryptBlocks(*c, block);
        for (int32_t bits : {7, 0, -8, 513, 520, 100000}) {
            SCOPED_TRACE(std::to_string(id) + " " + std::to_string(bits));
            RecordingLog log;
            EXPECT_FALSE(keyCipher(*c, bits, key, log));
            EXPECT_EQ(log.text(),
                      "enter: initCrypt_blowfish\n"
                      "error: Invalid Blowfish key length.\n"
                      "data: keyLengthBits = " +
                          std::to_string(bits) + "\nleave");
            EXPECT_EQ(toHex(encryptBlocks(*c, block)), toHex(before));
        }
        for (int32_t bits : {8, 512}) {
            RecordingLog log;
            EXPECT_TRUE(keyCipher(*c, bits, key, log)) << bits;
            EXPECT_EQ(log.text(), "enter: initCrypt_blowfish\nleave");
        }
        ZavoraObject::deleteObject(c);
    }
}

// The state is wiped when the object goes; the initial tables stay intact.
TEST(BlowfishTest, StateWipesItself) {
    BlowfishState s;
    s.loadInitial();
    Bytes key = randomBytes(16, 950);
    s.expand(key.data(), 16, nullptr, 0);
    s.wipe();
    uint32_t acc = 0;
    for (uint32_t w : s.p) {
        acc |= w;
    }
    for (const auto& box : s.s) {
        for (uint32_t w : box) {
            acc |= w;
        }
    }
    EXPECT_EQ(acc, 0u);
    EXPECT_EQ(blowfishInitialP()[0], 0x243F6A88u);
}

}  // namespace
