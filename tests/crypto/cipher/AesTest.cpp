// AES block cipher, its modes against openssl, key wrap and AES of a buffer.

#include <gtest/gtest.h>

#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/os/CpuFeatures.h"
#include "crypto/cipher/AesCore.h"
#include "crypto/cipher/AesUtil.h"
#include "crypto/cipher/CipherTestUtil.h"
#include "crypto/cipher/zvCryptAes2.h"
#include "support/KnownAnswer.h"
#include "support/RecordingLog.h"
#include "support/Wycheproof.h"

using namespace zavora;
using namespace zvtest;

namespace {

// Copies the bytes out, so the result stays valid after the buffer is cleared or written again. An
// empty buffer gives an empty result, because both ends of the range are then the same pointer.
Bytes toBytes(const DataBuffer& db) { return Bytes(db.getData(), db.getData() + db.getSize()); }

// Clears before it appends, so a buffer used twice holds just the later bytes. The returned
// pointer is the caller's own buffer, not a new object, and there is nothing to free.
DataBuffer* dbOf(DataBuffer& db, const Bytes& b) {
    db.clear();
    (void)db.append(b.data(), static_cast<uint32_t>(b.size()));
    return &db;
}

// FIPS 197 appendix C.
struct Fips197Case {
    // The number of hex digits decides the AES variant: 32, 48 or 64 digits give a 128, 192 or
    // 256-bit key.
    const char* key;
    // Compared as text with the output of toHex, so the digits have to stay in lower case.
    const char* cipherText;
};

// The first entry must stay the AES-128 one: the key length test below takes its expected block
// from index 0.
const Fips197Case kFips197[] = {
    {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "8ea2b7ca516745bfeafc49904b496089"},
};

TEST(AesTest, Fips197AppendixCVectors) {
    const Bytes pt = fromHex("00112233445566778899aabbccddeeff");
    for (const auto& c : kFips197) {
        SCOPED_TRACE(c.key);
        _zvCryptAes2 aes;
        _zvSymSettings s;
        Bytes key = fromHex(c.key);
        // The length is derived from the key itself, so the two cannot disagree: 24 bytes give 192
        // bits.
        s.keyLengthBits = static_cast<int32_t>(key.size() * 8);
        (void)s.secretKey.append(key.data(), static_cast<uint32_t>(key.size()));
        LogNull log;
        // One initialisation for encryption has to serve both directions, since decryptBlock is
        // called below without a second initCrypt. No context is passed because single blocks
        // carry no chaining state.
        ASSERT_TRUE(aes.initCrypt(true, s, nullptr, log));
        uint8_t out[16];
        aes.encryptBlock(pt.data(), out);
        EXPECT_EQ(toHex(out, 16), c.cipherText);
        uint8_t back[16];
        aes.decryptBlock(out, back);
        EXPECT_EQ(toHex(back, 16), toHex(pt));
        // In place.
        aes.encryptBlock(back, back);
        // At this point the buffer held the decrypted plaintext, so encrypting it over itself must
        // give the same block as before. A cipher that wrote output before it had read all its
        // input would fail here.
        EXPECT_EQ(toHex(back, 16), c.cipherText);
    }
}

TEST(AesTest, KeyLengthIsNormalisedAndWrittenBack) {
    // 100 bits with a 16-byte key runs AES-128; 200 bits with a 24-byte key
    // runs AES-256 over the key zero-extended to 32 bytes.
    Bytes k24 = fromHex("000102030405060708090a0b0c0d0e0f1011121314151617");
    Bytes k32 = k24;
    // Builds the key that the 200-bit case is expected to use: the 24 given bytes followed by
    // eight zero bytes.
    k32.resize(32, 0);
    Bytes pt = fromHex("00112233445566778899aabbccddeeff");
    LogNull log;

    _zvCryptAes2 a;
    _zvSymSettings s;
    s.keyLengthBits = 100;
    (void)s.secretKey.append(k24.data(), 16);
    ASSERT_TRUE(a.initCrypt(true, s, nullptr, log));
    // initCrypt changes the caller's settings, so code that reads keyLengthBits afterwards sees
    // the length really used, here 128 instead of 100.
    EXPECT_EQ(s.keyLengthBits, 128);
    // AES runs 10 rounds for a 128-bit key and 14 for a 256-bit one, so the round count shows
    // which variant was chosen without looking at the output.
    EXPECT_EQ(a.rounds(), 10);
    uint8_t o[16];
    a.encryptBlock(pt.data(), o);
    EXPECT_EQ(toHex(o, 16), kFips197[0].cipherText);

    _zvSymSettings s2;
    s2.keyLengthBits = 200;
    (void)s2.secretKey.append(k24.data(), 24);
    // The same object is initialised again with another key and size. The block below matches only
    // if the second key schedule fully replaces the first, including its round count.
    ASSERT_TRUE(a.initCrypt(true, s2, nullptr, log));
    EXPECT_EQ(s2.keyLengthBits, 256);
    EXPECT_EQ(a.rounds(), 14);
    a.encryptBlock(pt.data(), o);
    bool ok = false;
    // openssl gets the already extended 32-byte key, so it never has to pad a short key by its own
    // rules. ECB takes no IV, hence the empty one, and a single whole block needs no padding.
    Bytes ref = opensslEnc("aes-256-ecb", true, k32, {}, pt, &ok);
    EXPECT_EQ(toHex(o, 16), toHex(ref));
}

struct ModeCase {
    int mode;
    const char* name;  // openssl's name after "aes-<bits>-"
    bool wholeBlocks;  // the one-shot reference needs whole blocks
};

const ModeCase kModes[] = {
    {cipher::kModeEcb, "ecb", true},  {cipher::kModeCbc, "cbc", true},
    {cipher::kModeCfb, "cfb", false}, {cipher::kModeOfb, "ofb", false},
    {cipher::kModeCtr, "ctr", false},
};

// Random keys, IVs and texts through every mode and key size: one-shot
// (padding scheme 3 adds nothing to whole blocks) and in pieces must equal
// `openssl enc -nopad`, and decrypt back.
TEST(AesTest, ModesMatchOpensslOneShotAndSegmented) {
    // The seeds are fixed, so a failing case comes back with the same inputs on the next run. The
    // factors 3, 5 and 7 below give key, IV and text different seeds within a round.
    uint64_t seed = 1;
    for (int bits : {128, 192, 256}) {
        for (const auto& m : kModes) {
            for (int round = 0; round < 2; ++round) {
                ++seed;
                Bytes key = randomBytes(bits / 8, seed * 3);
                Bytes iv = m.mode == cipher::kModeEcb ? Bytes{} : randomBytes(16, seed * 5);
                // Block modes get 1 to 7 whole blocks and the others 1 to 150 bytes. Seed 2 in ECB
                // gives 16 * (1 + 2) = 48 bytes; seed 6 in CFB gives 1 + 222 % 150 = 73 bytes,
                // which ends inside a block.
                size_t len = m.wholeBlocks ? 16 * (1 + seed % 7) : 1 + (seed * 37) % 150;
                if (m.mode == cipher::kModeCtr && round == 1) {
                    // A counter near the wrap of all its 128 bits.
                    iv.assign(16, 0xFF);
                    // The first block uses the counter ending in FE, the second the one of all FF,
                    // and the third wraps to zero. A text has to be longer than 32 bytes to get
                    // there, as the 108 bytes of seed 11 are.
                    iv[15] = 0xFE;
                }
                Bytes pt = randomBytes(len, seed * 7);
                std::string name = "aes-" + std::to_string(bits) + "-" + m.name;
                SCOPED_TRACE(name + " len " + std::to_string(len));
                Bytes ref = opensslEnc(name, true, key, iv, pt);
                // Without padding the ciphertext is as long as the plaintext in all these modes. A
                // reference of another size, such as an empty one, ends the test here before it
                // can be compared with anything.
                ASSERT_EQ(ref.size(), pt.size());

                bool ok = false;
                // Scheme 3 is needed for ECB and CBC because a scheme that always pads would add a
                // block to these whole-block texts and no longer match the reference. The other
                // modes pass 0.
                int pad = m.mode == cipher::kModeEcb || m.mode == cipher::kModeCbc ? 3 : 0;
                EXPECT_EQ(toHex(aesAll(true, m.mode, pad, key, iv, pt, &ok)), toHex(ref));
                EXPECT_TRUE(ok);
                // Decrypts openssl's ciphertext instead of our own, so an error made the same way
                // in both directions cannot cancel itself out.
                EXPECT_EQ(toHex(aesAll(false, m.mode, pad, key, iv, ref, &ok)), toHex(pt));
                EXPECT_TRUE(ok);

                // Segmented: whole blocks for the block modes, odd pieces for CTR.
                std::vector<size_t> pieces = m.mode == cipher::kModeCtr
                                                 ? std::vector<size_t>{1, 7, 20, 100}
                                                 : std::vector<size_t>{16, 32, 48};
                // CFB and OFB texts take part just when their length happens to be a multiple of
                // 16, since the segment operation refuses a ragged length in those modes. CTR
                // accepts any length.
                if (pt.size() % 16 == 0 || m.mode == cipher::kModeCtr) {
                    EXPECT_EQ(toHex(aesPieces(true, m.mode, key, iv, pt, pieces)), toHex(ref));
                    EXPECT_EQ(toHex(aesPieces(false, m.mode, key, iv, ref, pieces)), toHex(pt));
                }
            }
        }
    }
}

// CBC decryption in place through the segment operation: the ciphertext in
// the output buffer's own room, the plaintext written over it.
Bytes cbcDecryptInPlace(int bits, const Bytes& key, const Bytes& iv, const Bytes& ct) {
    // The caller owns the object that comes back and has to release it with deleteObject, as is
    // done before returning.
    _zvCrypt* c = _zvCrypt::createNewCrypt(cipher::kAes);
    _zvSymSettings s;
    s.cipherMode = cipher::kModeCbc;
    s.setKeyLength(bits, cipher::kAes);
    (void)s.secretKey.append(key.data(), static_cast<uint32_t>(key.size()));
    s.setIvBytes(iv.data(), 16);
    _zvCryptContext ctx;
    LogNull log;
    // The IV has to be in the settings before this call, because the context takes its first
    // chaining block from them.
    ctx.loadInitialIv(16, s);
    EXPECT_TRUE(c->initCrypt(false, s, &ctx, log));
    DataBuffer buf;
    // The room is reserved up front so that the append during decryption need not move the
    // storage. A reallocation would pull the input away while it is still being read.
    EXPECT_TRUE(buf.ensureCapacity(static_cast<uint32_t>(ct.size()) + 64));
    // Writes into the reserved room without changing the buffer's size, which stays 0. The
    // plaintext is therefore appended from offset 0, exactly where the ciphertext starts, and that
    // makes the operation in place.
    std::memcpy(buf.getData(), ct.data(), ct.size());
    EXPECT_TRUE(
        c->decryptSegment(&ctx, s, buf.getData(), static_cast<uint32_t>(ct.size()), buf, log));
    ZavoraObject::deleteObject(c);
    return toBytes(buf);
}

// The NIST CAVP AES-CBC files of python3-cryptography-vectors (the known-answer
// files GFSbox, KeySbox, VarKey and VarTxt, and the multi-block MMT; all three
// key sizes, both directions): through the segment operation whole and block
// by block, through the one-shot operation (padding scheme 3 adds nothing to
// whole blocks), and decrypted in place.
TEST(AesTest, NistCavpCbcFiles) {
    const std::string dir = cryptographyVectorsDir() + "/ciphers/AES/CBC/";
    size_t vectors = 0;
    size_t multiBlock = 0;
    for (const char* kind : {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"}) {
        for (int bits : {128, 192, 256}) {
            // The pieces join to names such as CBCGFSbox128.rsp or CBCMMT256.rsp.
            const std::string path = dir + "CBC" + kind + std::to_string(bits) + ".rsp";
            const KnownAnswerFile f = loadKnownAnswers(path);
            ASSERT_TRUE(f.found) << path;
            for (const KnownAnswer& v : f.blocks) {
                // Blocks outside the two direction sections are skipped before the counter, so
                // they do not add to the total checked at the end.
                if (v.section != "ENCRYPT" && v.section != "DECRYPT") {
                    continue;
                }
                SCOPED_TRACE(v.describe());
                ++vectors;
                const bool encrypt = v.section == "ENCRYPT";
                const Bytes in = v.bytes(encrypt ? "PLAINTEXT" : "CIPHERTEXT");
                const std::string want = toHex(v.bytes(encrypt ? "CIPHERTEXT" : "PLAINTEXT"));
                const CipherSpec spec{cipher::kAes, cipher::kModeCbc, bits, v.bytes("KEY"),
                                      v.bytes("IV")};
                EXPECT_EQ(toHex(cipherPieces(spec, encrypt, in, {in.size()})), want);
                // A single-block vector would go through the same one piece as the call above, so
                // just the longer ones are repeated in 16-byte pieces. There the chaining block
                // has to survive from one call to the next.
                if (in.size() > 16) {
                    ++multiBlock;
                    EXPECT_EQ(toHex(cipherPieces(spec, encrypt, in, {16})), want);
                }
                bool ok = false;
                EXPECT_EQ(toHex(cipherAll(spec, encrypt, 3, in, &ok)), want);
                EXPECT_TRUE(ok);
                // Decrypting CBC over its own input is the delicate direction: each plaintext
                // block needs the ciphertext block before it, which by then may already have been
                // overwritten unless the code kept a copy.
                if (!encrypt) {
                    EXPECT_EQ(toHex(cbcDecryptInPlace(bits, spec.key, spec.iv, in)), want);
                }
            }
        }
    }
    // Every file was read: 2138 vectors, the 54 of the MMT files longer than a block.
    EXPECT_EQ(vectors, 2138u);
    // The two totals are fixed so that a section or a group of vectors that is silently not read
    // makes the test fail instead of passing with less work.
    EXPECT_EQ(multiBlock, 54u);
}

TEST(AesTest, KernelsNeedNoMoreThanTheProcessorLevelAllows) {
    // ZAVORA_CPU=portable leaves AES on the portable code; under ZAVORA_CPU=avx2
    // (no AVX-512) CBC decryption stays on 256-bit registers.
    const os::CpuFeatures& cpu = os::cpuFeatures();
    // A null result means that no accelerated kernels were chosen. With AES or SSSE3 present the
    // test accepts either answer, so it limits what may be picked and does not demand
    // acceleration.
    const aes::Kernels* k = aes::accelerated();
    if (!cpu.aes && !cpu.ssse3) {
        EXPECT_EQ(k, nullptr);
    }
    // The null check must come first, since the name is read through the pointer.
    if (k != nullptr && !cpu.avx512) {
        EXPECT_STRNE(k->name, "vaes512");
    }
}

TEST(AesTest, CtrCounterCarriesAcrossBytesAndWraps) {
    // With a counter of fifteen 0x00 bytes and one 0xFF the second key-stream
    // block comes from ...01 00; sixteen 0xFF wrap to zero.
    Bytes key = randomBytes(16, 99);
    for (Bytes iv : {fromHex("000000000000000000000000000000ff"), Bytes(16, 0xFF)}) {
        // Encrypting zeros in CTR mode yields the key stream itself, so a mismatch points straight
        // at the counter block that went wrong.
        Bytes pt(48, 0);
        Bytes ref = opensslEnc("aes-128-ctr", true, key, iv, pt);
        // The first piece of 20 bytes stops 4 bytes into the second key-stream block. The other 12
        // bytes of that block must be kept for the second piece, which ends at 32, and the last
        // piece then starts on a fresh counter.
        EXPECT_EQ(toHex(aesPieces(true, cipher::kModeCtr, key, iv, pt, {20, 12, 16})), toHex(ref));
    }
}

TEST(AesTest, CbcChainBlockEndsAsLastCipherBlock) {
    Bytes key = randomBytes(16, 4);
    Bytes iv = randomBytes(16, 5);
    Bytes pt = randomBytes(48, 6);
    _zvCrypt* c = _zvCrypt::createNewCrypt(cipher::kAes);
    _zvSymSettings s;
    (void)s.secretKey.append(key.data(), 16);
    s.setKeyLength(128, cipher::kAes);
    s.setIvBytes(iv.data(), 16);
    _zvCryptContext ctx;
    LogNull log;
    ctx.loadInitialIv(16, s);
    ASSERT_TRUE(c->initCrypt(true, s, &ctx, log));
    DataBuffer out;
    ASSERT_TRUE(c->encryptSegment(&ctx, s, pt.data(), 48, out, log));
    // Three blocks go in, so the last cipher block starts at offset 32. CBC mixes it into the
    // first block of the next segment, which is why the context must hold it when the call
    // returns.
    EXPECT_EQ(toHex(ctx.chainBlock, 16), toHex(out.getData() + 32, 16));
    ZavoraObject::deleteObject(c);
}

// Shared by the two refusal tests below: the mode and direction select the worker, and the message
// is the text expected in the log after its "error: " prefix.
struct WorkerError {
    int mode;
    bool encrypt;
    const char* message;
};

TEST(AesTest, WorkersRefuseBadLengthsWithTheirMessages) {
    const WorkerError cases[] = {
        {cipher::kModeEcb, true, "ECB input not a multiple of the cipher block size."},
        {cipher::kModeEcb, false, "ECB decrypt input not a multiple of the cipher block size."},
        {cipher::kModeCbc, true, "AES CBC input not a multiple of the cipher block size."},
        {cipher::kModeCbc, false, "CBC decrypt input not a multiple of the cipher block size."},
        {cipher::kModeCfb, true, "CFB input not a multiple of the cipher block size."},
        {cipher::kModeOfb, false, "OFB decrypt input not a multiple of the cipher block size."},
        {cipher::kModeReserved, true, "No valid cipher mode found for encryption."},
        {cipher::kModeReserved, false, "No valid cipher mode found for decryption."},
    };
    // One byte short of a block, so none of the modes in the table can take it. The reserved mode
    // is refused for the mode itself, with a message that says nothing of the length.
    Bytes data(15, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        _zvCryptAes2 aes;
        _zvSymSettings s;
        s.cipherMode = c.mode;
        _zvCryptContext ctx;
        RecordingLog log;
        ASSERT_TRUE(aes.initCrypt(c.encrypt, s, &ctx, log));
        DataBuffer out;
        (void)out.append("ab", 2);
        bool r = c.encrypt ? aes.encryptSegment(&ctx, s, data.data(), 15, out, log)
                           : aes.decryptSegment(&ctx, s, data.data(), 15, out, log);
        EXPECT_FALSE(r);
        // The whole log is compared, so a second message, or one from another worker, fails the
        // test as well.
        EXPECT_EQ(log.text(), std::string("error: ") + c.message);
        // The two bytes put in beforehand are still the whole content: a refused call neither
        // appends to the output nor clears it.
        EXPECT_EQ(out.getSize(), 2u);
        // Length 0 is success with nothing appended, also with null data.
        EXPECT_TRUE(c.encrypt ? aes.encryptSegment(&ctx, s, nullptr, 0, out, log)
                              : aes.decryptSegment(&ctx, s, nullptr, 0, out, log));
        // The zero-length call also runs for the reserved mode and has to succeed there, so an
        // empty input must be accepted before the mode is judged.
        EXPECT_EQ(out.getSize(), 2u);
    }
}

TEST(AesTest, WorkersRefuseNullDataAndMissingContext) {
    const WorkerError cases[] = {
        {cipher::kModeEcb, true, "NULL passed to ECB encryptor"},
        {cipher::kModeEcb, false, "NULL passed to ECB decryptor"},
        {cipher::kModeCbc, true, "NULL passed to CBC encryptor"},
        {cipher::kModeCbc, false, "NULL passed to CBC decryptor"},
        {cipher::kModeCfb, true, "NULL passed to CFB encryptor"},
        {cipher::kModeCfb, false, "NULL passed to CFB decryptor"},
        {cipher::kModeOfb, true, "NULL passed to OFB encryptor"},
        {cipher::kModeOfb, false, "NULL passed to OFB decryptor"},
    };
    // initCrypt is not called on this object, so the workers have to reject null data without
    // depending on a key having been set.
    _zvCryptAes2 aes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        _zvCryptContext ctx;
        DataBuffer out;
        RecordingLog log;
        bool r = false;
        switch (c.mode) {
            case cipher::kModeEcb:
                r = c.encrypt ? aes.encryptEcb(nullptr, 16, out, log)
                              : aes.decryptEcb(nullptr, 16, out, log);
                break;
            case cipher::kModeCbc:
                // The qualified name calls the base class's encryptCbc directly, without virtual
                // dispatch, so this row tests the general worker and its message even where the
                // AES class has a version of its own.
                r = c.encrypt ? aes._zvCrypt::encryptCbc(&ctx, nullptr, 16, out, log)
                              : aes.decryptCbc(&ctx, nullptr, 16, out, log);
                break;
            case cipher::kModeCfb:
                r = c.encrypt ? aes.encryptCfb(&ctx, nullptr, 16, out, log)
                              : aes.decryptCfb(&ctx, nullptr, 16, out, log);
                break;
            // Stands for OFB, the one mode in the table without a label above. A row added for a
            // further mode would end up here unless it gets its own case.
            default:
                r = c.encrypt ? aes.encryptOfb(&ctx, nullptr, 16, out, log)
                              : aes.decryptOfb(&ctx, nullptr, 16, out, log);
                break;
        }
        EXPECT_FALSE(r);
        EXPECT_EQ(log.text(), std::string("error: ") + c.message);
    }
    // The chaining modes need a context; ECB does not.
    _zvSymSettings s;
    uint8_t block[16] = {};
    DataBuffer out;
    RecordingLog log;
    // The settings still have their default mode, so this refusal also shows that the default is a
    // mode that needs a context.
    EXPECT_FALSE(aes.encryptSegment(nullptr, s, block, 16, out, log));
    EXPECT_EQ(log.text(), "error: No context for cipher mode");
    s.cipherMode = cipher::kModeEcb;
    EXPECT_TRUE(aes.encryptSegment(nullptr, s, block, 16, out, log));
    // The buffer is shared with the refused call above, so exactly 16 bytes also shows that the
    // refusal appended nothing.
    EXPECT_EQ(out.getSize(), 16u);
}

// RFC 3394 section 4 vectors.
struct WrapCase {
    const char* kek;
    const char* key;
    // Lower case, because it is compared as text. It is 8 bytes longer than the key data, since
    // wrapping adds one 64-bit check block: 16 bytes become 24, or 48 digits.
    const char* wrapped;
};

// The first entry is used again by the wrong KEK test, which relies on its 16-byte KEK and 16
// bytes of key data.
const WrapCase kRfc3394[] = {
    {"000102030405060708090A0B0C0D0E0F", "00112233445566778899AABBCCDDEEFF",
     "1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5"},
    {"000102030405060708090A0B0C0D0E0F1011121314151617", "00112233445566778899AABBCCDDEEFF",
     "96778b25ae6ca435f92b5b97c050aed2468ab8a17ad84e5d"},
    {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
     "00112233445566778899AABBCCDDEEFF", "64e8c3f9ce0f5ba263e9777905818a2a93c8191e7d6e8ae7"},
    {"000102030405060708090A0B0C0D0E0F1011121314151617",
     "00112233445566778899AABBCCDDEEFF0001020304050607",
     "031d33264e15d33268f24ec260743edce1c6c7ddee725a936ba814915c6762d2"},
    {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
     "00112233445566778899AABBCCDDEEFF0001020304050607",
     "a8f9bc1612c68b3ff6e6f4fbe30e71e4769c8b80a32cb8958cd5d17d6b254da1"},
    {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
     "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F",
     "28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21"},
};

TEST(AesKeyWrapTest, Rfc3394VectorsWrapAndUnwrap) {
    for (const auto& c : kRfc3394) {
        SCOPED_TRACE(c.wrapped);
        DataBuffer kek, key, wrapped, back;
        dbOf(kek, fromHex(c.kek));
        dbOf(key, fromHex(c.key));
        LogNull log;
        ASSERT_TRUE(aesKeyWrap(kek, key, wrapped, log));
        EXPECT_EQ(toHex(toBytes(wrapped)), c.wrapped);
        ASSERT_TRUE(aesKeyUnwrap(kek, wrapped, back, log));
        // The table spells its keys in upper case. Passing the expected value through fromHex and
        // toHex brings it to the same case as the result.
        EXPECT_EQ(toHex(toBytes(back)), toHex(fromHex(c.key)));
    }
}

TEST(AesKeyWrapTest, AgreesWithOpensslWrapOnRandomKeys) {
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        Bytes kek = randomBytes(16, seed);
        // The key data is 16, 24, 32 and 40 bytes long, always a multiple of 8 and at least two
        // blocks, and the last is longer than anything in the RFC table.
        Bytes key = randomBytes(8 * (seed + 1), seed + 100);
        bool ok = false;
        // Eight bytes of A6 are the default initial value of RFC 3394. openssl wants it as an IV,
        // while aesKeyWrap takes no such argument and has to use the value by itself.
        Bytes ref = opensslEnc("id-aes128-wrap", true, kek, fromHex("A6A6A6A6A6A6A6A6"), key, &ok);
        DataBuffer k, d, w;
        dbOf(k, kek);
        dbOf(d, key);
        LogNull log;
        ASSERT_TRUE(aesKeyWrap(k, d, w, log));
        EXPECT_EQ(toHex(toBytes(w)), toHex(ref));
    }
}

TEST(AesKeyWrapTest, WrongKekFailsAndLeavesNoBytes) {
    DataBuffer kek, other, key, wrapped, back;
    dbOf(kek, fromHex(kRfc3394[0].kek));
    dbOf(other, randomBytes(16, 3));
    dbOf(key, fromHex(kRfc3394[0].key));
    LogNull quiet;
    ASSERT_TRUE(aesKeyWrap(kek, key, wrapped, quiet));
    RecordingLog log;
    (void)back.append("stale", 5);
    EXPECT_FALSE(aesKeyUnwrap(other, wrapped, back, log));
    // Unwrapping ends by comparing the recovered check block with the fixed initial value. A wrong
    // KEK gives a different block, and that is the one sign by which the error can be noticed.
    EXPECT_EQ(log.text(), "error: KEK is not the correct key.");
    EXPECT_EQ(back.getSize(), 0u);
    // The bytes that were there are zero-filled, not merely forgotten.
    for (uint32_t i = 0; i < 16 && back.getData() != nullptr && i < back.getCapacity(); ++i) {
        // Reads beyond the size, which is 0 by now, but stays within the capacity. The limit of 16
        // covers the key data that the failed unwrap would have produced, and a buffer that gave
        // up its storage passes with nothing to check.
        EXPECT_EQ(back.getData()[i], 0) << i;
    }
}

TEST(AesKeyWrapTest, BadLengthsAreRefused) {
    // One 64-bit block of key data (8 bytes, wrapped 16) is refused both
    // ways: RFC 3394 wraps at least two blocks.
    const char* kMultiple = "error: Key data must be a multiple of 8 bytes in length.";
    const char* kShortKey = "error: Key data must be at least 16 bytes in length.";
    const char* kShortWrapped = "error: Wrapped key data must be at least 24 bytes in length.";
    // The rows fix the order of the checks. A length of 0 or one that is no multiple of 8 is
    // reported first, so 20 gives the first message although it is also below 24. Unwrapping 8
    // bytes gives that message too, while 16 gets the one about the minimum.
    struct {
        bool wrap;
        uint32_t len;
        const char* message;
    } cases[] = {{false, 12, kMultiple},     {false, 8, kMultiple},  {false, 0, kMultiple},
                 {false, 16, kShortWrapped}, {false, 20, kMultiple}, {true, 12, kMultiple},
                 {true, 0, kMultiple},       {true, 8, kShortKey},   {true, 4, kMultiple}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.len) + (c.wrap ? " wrap" : " unwrap"));
        DataBuffer kek, data, out;
        // The KEK has a valid size throughout, so the length of the data is the only thing left to
        // refuse.
        dbOf(kek, randomBytes(16, 1));
        dbOf(data, randomBytes(c.len, 2));
        (void)out.append("stale", 5);
        RecordingLog log;
        EXPECT_FALSE(c.wrap ? aesKeyWrap(kek, data, out, log) : aesKeyUnwrap(kek, data, out, log));
        // The second log line repeats the length of the input as passed, which when unwrapping is
        // the wrapped length, check block included.
        EXPECT_EQ(log.text(),
                  std::string(c.message) + "\ndata: keyDataLen = " + std::to_string(c.len));
        // The old content is gone after a refusal, so a caller that ignores the result cannot take
        // stale bytes for a key.
        EXPECT_EQ(out.getSize(), 0u);
    }
}

// The Wycheproof key-wrap file: every valid case wraps and unwraps exactly;
// every invalid one fails to unwrap, and fails to wrap too when its key data
// has a length that cannot be wrapped. The "acceptable" cases wrap 8 bytes of
// key data as one AES block, a form RFC 3394 section 2 mentions but its
// wrapping algorithm does not produce: we refuse them like the 8-byte form of
// the algorithm itself.
TEST(AesKeyWrapTest, Wycheproof) {
    WycheproofFile f;
    std::string error;
    ASSERT_TRUE(loadWycheproof(wycheproofPath("aes_wrap_test.json"), f, &error)) << error;
    size_t valid = 0;
    size_t refused = 0;
    for (const auto& g : f.groups) {
        for (const auto& t : g.tests) {
            SCOPED_TRACE(t.describe());
            DataBuffer kek, msg, ct, wrapped, unwrapped;
            dbOf(kek, t.hex("key"));
            dbOf(msg, t.hex("msg"));
            dbOf(ct, t.hex("ct"));
            LogNull log;
            bool unwrapOk = aesKeyUnwrap(kek, ct, unwrapped, log);
            bool wrapOk = aesKeyWrap(kek, msg, wrapped, log);
            uint32_t n = msg.getSize();
            // Same limits as in the length test: 16 and 24 pass, while 0, 8 and 20 do not.
            bool wrappable = n >= 16 && n % 8 == 0;
            if (t.isValid()) {
                ++valid;
                ASSERT_TRUE(wrapOk);
                EXPECT_EQ(toHex(toBytes(wrapped)), toHex(t.hex("ct")));
                ASSERT_TRUE(unwrapOk);
                EXPECT_EQ(toHex(toBytes(unwrapped)), toHex(t.hex("msg")));
            } else {
                ++refused;
                EXPECT_FALSE(unwrapOk);
                EXPECT_EQ(unwrapped.getSize(), 0u);
                // An invalid case may have a wrong ciphertext but perfectly good key data.
                // Wrapping then succeeds, so the result is compared with the length rule instead
                // of being expected to fail.
                EXPECT_EQ(wrapOk, wrappable);
            }
        }
    }
    // These two checks keep a file that loads but yields no cases from passing as a success.
    EXPECT_GT(valid, 0u);
    EXPECT_GT(refused, 0u);
}

// The Wycheproof CBC file with PKCS#5 padding: every valid case encrypts to
// its ciphertext and decrypts back exactly; every invalid one (bad padding,
// ragged or empty ciphertext) is refused and leaves the output as it was.
TEST(AesTest, CbcPkcs5Wycheproof) {
    WycheproofFile f;
    std::string error;
    ASSERT_TRUE(loadWycheproof(wycheproofPath("aes_cbc_pkcs5_test.json"), f, &error)) << error;
    size_t valid = 0;
    size_t refused = 0;
    for (const auto& g : f.groups) {
        for (const auto& t : g.tests) {
            SCOPED_TRACE(t.describe());
            Bytes key = t.hex("key");
            Bytes iv = t.hex("iv");
            _zvSymSettings s;
            s.cipherMode = cipher::kModeCbc;
            // Scheme 0 is the PKCS padding that the file's vectors use. It always adds bytes, so a
            // message of 16 bytes encrypts to 32.
            s.paddingScheme = 0;
            s.setKeyLength(static_cast<int32_t>(key.size() * 8), cipher::kAes);
            (void)s.secretKey.append(key.data(), static_cast<uint32_t>(key.size()));
            s.setIvBytes(iv.data(), 16);
            _zvCryptAes2 aes;
            DataBuffer ct, dec;
            dbOf(ct, t.hex("ct"));
            (void)dec.append("keep", 4);
            RecordingLog log;
            // No initCrypt or context is needed before this call: key, IV and mode all come from
            // the settings, so the same settings can serve the encryption further down.
            bool ok = aes.decryptAll(s, ct, dec, log);
            if (t.isValid()) {
                ++valid;
                ASSERT_TRUE(ok) << log.text();
                // The plaintext follows the four bytes already there, so decryptAll appends to its
                // output and does not replace it.
                EXPECT_EQ(toHex(toBytes(dec)), toHex(Bytes{'k', 'e', 'e', 'p'}) + toHex(t.hex("msg")));
                DataBuffer msg, enc;
                dbOf(msg, t.hex("msg"));
                ASSERT_TRUE(aes.encryptAll(s, msg, enc, log));
                EXPECT_EQ(toHex(toBytes(enc)), toHex(t.hex("ct")));
            } else {
                ++refused;
                EXPECT_FALSE(ok);
                // Padding can be judged just after the last block is decrypted, so the output must
                // be left without any of the bytes produced before the refusal.
                EXPECT_EQ(toHex(toBytes(dec)), toHex(Bytes{'k', 'e', 'e', 'p'}));
                // The message is required for cases flagged as bad padding alone. For the other
                // invalid ones it is enough that they are refused, and the search allows further
                // lines in the log.
                if (t.hasFlag("BadPadding")) {
                    EXPECT_NE(log.text().find("error: Invalid padding."), std::string::npos)
                        << log.text();
                }
            }
        }
    }
    EXPECT_EQ(valid, 72u);
    EXPECT_EQ(refused, 144u);
}

TEST(AesBufferTest, FiveBytesGiveOneZeroIvCbcBlockAndRoundTrip) {
    Bytes key = randomBytes(32, 11);
    Bytes data = fromHex("0102030405");
    DataBuffer k, enc, dec;
    dbOf(k, key);
    LogNull log;
    (void)enc.append("junk", 4);
    ASSERT_TRUE(aesEncryptBuffer(256, nullptr, k, data.data(), 5, enc, log));
    // Exactly 16 and not 20: the four bytes put in before the call were replaced, unlike with
    // encryptAll and decryptAll, which append.
    ASSERT_EQ(enc.getSize(), 16u);
    Bytes padded = data;
    // Five bytes leave 16 - 5 = 11 to fill, and the padding repeats that count, 0x0B, eleven
    // times. It is added by hand so that openssl gets a whole block.
    padded.insert(padded.end(), 11, 0x0B);
    // The zero IV given to openssl is what the null second argument of aesEncryptBuffer has to
    // amount to for the two results to agree.
    Bytes ref = opensslEnc("aes-256-cbc", true, key, Bytes(16, 0), padded);
    EXPECT_EQ(toHex(toBytes(enc)), toHex(ref));
    ASSERT_TRUE(aesDecryptBuffer(256, nullptr, k, enc.getData(), enc.getSize(), dec, log));
    EXPECT_EQ(toHex(toBytes(dec)), "0102030405");
    // Empty input: true with the output emptied; null data: false.
    EXPECT_TRUE(aesEncryptBuffer(256, nullptr, k, data.data(), 0, enc, log));
    // The buffer still held the 16 bytes of the first encryption, so a size of 0 shows that empty
    // input clears old output. No block of pure padding is written either.
    EXPECT_EQ(enc.getSize(), 0u);
    EXPECT_FALSE(aesDecryptBuffer(256, nullptr, k, nullptr, 5, dec, log));
}

}  // namespace
