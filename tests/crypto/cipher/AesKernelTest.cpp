// The AES and GHASH kernels on the processor's instructions against the
// portable code: every kernel this processor can run must give the portable
// result in every mode, in pieces, in place and on unaligned buffers, and
// pass the Wycheproof AES-GCM and AES-CBC files. (The portable code itself is
// checked against openssl and python in AesTest and GcmTest, and the test
// script runs those again under ZAVORA_CPU=portable.)

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/cipher/AesCore.h"
#include "crypto/cipher/CipherTestUtil.h"
#include "crypto/cipher/Ghash.h"
#include "crypto/cipher/zvCryptAes2.h"
#include "support/Wycheproof.h"

using namespace zavora;
using namespace zvtest;

namespace {

// The portable tables (null) and every kernel set this processor can run.
std::vector<const aes::Kernels*> runnableAesKernels() {
    std::vector<const aes::Kernels*> v = {nullptr};
    size_t n = 0;
    const aes::KernelEntry* all = aes::allKernels(&n);
    for (size_t i = 0; i < n; ++i) {
        if (all[i].available) {
            v.push_back(all[i].kernels);
        }
    }
    return v;
}

const char* nameOf(const aes::Kernels* k) { return k == nullptr ? "portable" : k->name; }

struct AesRun {
    Bytes text;
    Bytes tag;
    bool ok = false;
};

// One message through the segment operation of an AES object on the given
// kernels, with one kept context and the text cut into the given pieces; GCM
// with its set-up and finalisation (expectedTag checked when decrypting).
AesRun runAes(const aes::Kernels* kernels, int mode, bool encrypt, const Bytes& key, const Bytes& iv,
           const Bytes& aad, const Bytes& text, const std::vector<size_t>& pieces,
           const Bytes& expectedTag = {}) {
    _zvCryptAes2 aes;
    aes.setKernelsForTest(kernels);
    _zvSymSettings s;
    s.cipherMode = mode;
    s.setKeyLength(static_cast<int32_t>(key.size() * 8), cipher::kAes);
    (void)s.secretKey.append(key.data(), static_cast<uint32_t>(key.size()));
    s.setIvBytes(iv.data(), static_cast<uint32_t>(iv.size()));
    (void)s.additionalData.append(aad.data(), static_cast<uint32_t>(aad.size()));
    (void)s.authTag.append(expectedTag.data(), static_cast<uint32_t>(expectedTag.size()));
    _zvCryptContext ctx;
    LogNull log;
    ctx.loadInitialIv(16, s);
    AesRun r;
    if (!aes.initCrypt(encrypt, s, &ctx, log)) {
        return r;
    }
    const bool gcm = mode == cipher::kModeGcm;
    if (gcm && !(encrypt ? aes.gcm_encrypt_setup(&ctx, s, log)
                         : aes.gcm_decrypt_setup(&ctx, s, log))) {
        return r;
    }
    bool ok = false;
    r.text = segmentPieces(aes, ctx, s, encrypt, text, pieces, &ok);
    if (gcm && text.empty()) {
        // The text phase starts with a segment call, empty or not.
        DataBuffer none;
        const uint8_t byte = 0;
        ok = encrypt ? aes.encryptSegment(&ctx, s, &byte, 0, none, log)
                     : aes.decryptSegment(&ctx, s, &byte, 0, none, log);
    }
    if (ok && gcm) {
        ok = encrypt ? aes.gcm_encrypt_finalize(&ctx, s, log)
                     : aes.gcm_decrypt_finalize(&ctx, s, log);
        r.tag.assign(s.authTag.getData(), s.authTag.getData() + s.authTag.getSize());
    }
    r.ok = ok;
    return r;
}

struct ModeUnderTest {
    int mode;
    const char* name;
    bool wholeBlocks;
};

const ModeUnderTest kAllModes[] = {
    {cipher::kModeEcb, "ecb", true},  {cipher::kModeCbc, "cbc", true},
    {cipher::kModeCfb, "cfb", true},  {cipher::kModeOfb, "ofb", true},
    {cipher::kModeCtr, "ctr", false}, {cipher::kModeGcm, "gcm", false},
};

TEST(AesKernelTest, EveryKernelGivesThePortableResultInEveryMode) {
    // Lengths around the 8- and 16-block strides of the kernels and the
    // 512-byte runs of the chained decryption; pieces that split blocks.
    const size_t kLengths[] = {0, 16, 48, 112, 128, 144, 256, 272, 496, 528, 4096 + 80};
    const size_t kOddLengths[] = {1, 15, 17, 127, 129, 1000, 3 * 4096 + 7};
    const std::vector<std::vector<size_t>> kPieces = {{1u << 20}, {16, 48, 128, 32}, {1, 31, 250}};
    const std::vector<const aes::Kernels*> kernels = runnableAesKernels();
    uint64_t seed = 1;
    for (size_t keyLen : {16u, 24u, 32u}) {
        for (const ModeUnderTest& m : kAllModes) {
            std::vector<size_t> lengths(std::begin(kLengths), std::end(kLengths));
            if (!m.wholeBlocks) {
                lengths.insert(lengths.end(), std::begin(kOddLengths), std::end(kOddLengths));
            }
            for (size_t len : lengths) {
                const Bytes key = randomBytes(keyLen, ++seed);
                const Bytes iv = randomBytes(m.mode == cipher::kModeGcm ? 12 : 16, ++seed);
                const Bytes aad = randomBytes(len % 37, ++seed);
                const Bytes text = randomBytes(len, ++seed);
                for (const std::vector<size_t>& pieces : kPieces) {
                    if (m.wholeBlocks && pieces[0] % 16 != 0) {
                        continue;
                    }
                    SCOPED_TRACE(std::string(m.name) + " key " + std::to_string(keyLen) +
                                 " length " + std::to_string(len) + " pieces from " +
                                 std::to_string(pieces[0]));
                    const AesRun ref = runAes(nullptr, m.mode, true, key, iv, aad, text, pieces);
                    ASSERT_TRUE(ref.ok);
                    for (const aes::Kernels* k : kernels) {
                        SCOPED_TRACE(nameOf(k));
                        const AesRun e = runAes(k, m.mode, true, key, iv, aad, text, pieces);
                        ASSERT_TRUE(e.ok);
                        EXPECT_EQ(toHex(e.text), toHex(ref.text));
                        EXPECT_EQ(toHex(e.tag), toHex(ref.tag));
                        const AesRun d =
                            runAes(k, m.mode, false, key, iv, aad, ref.text, pieces, ref.tag);
                        ASSERT_TRUE(d.ok);
                        EXPECT_EQ(toHex(d.text), toHex(text));
                    }
                }
            }
        }
    }
}

TEST(AesKernelTest, Fips197VectorsOnEveryKernel) {
    // FIPS 197 appendix C, and appendix B (key 2b7e..., input 3243...), one block at a time
    // and in the CBC chain from a zero chaining block (whose first block is the same); the
    // kernels chosen before and after the key is set (their round keys are made either way).
    struct Vector {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Vector kVectors[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
         "3925841d02dc09fbdc118597196a0b32"},
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const Vector& v : kVectors) {
        const Bytes key = fromHex(v.key);
        const Bytes plain = fromHex(v.plain);
        for (const aes::Kernels* k : runnableAesKernels()) {
            for (bool kernelsFirst : {true, false}) {
                SCOPED_TRACE(std::string(nameOf(k)) + " key " + v.key +
                             (kernelsFirst ? " kernels first" : " key first"));
                _zvCryptAes2 aes;
                if (kernelsFirst) {
                    aes.setKernelsForTest(k);
                }
                aes.setKey(key.data(), static_cast<uint32_t>(key.size()));
                if (!kernelsFirst) {
                    aes.setKernelsForTest(k);
                }
                uint8_t out[16];
                uint8_t back[16];
                aes.encryptBlock(plain.data(), out);
                EXPECT_EQ(toHex(out, 16), v.cipher);
                aes.decryptBlock(out, back);
                EXPECT_EQ(toHex(back, 16), toHex(plain));
                _zvCryptContext ctx;
                DataBuffer cbc;
                LogNull log;
                ASSERT_TRUE(aes.encryptCbc(&ctx, plain.data(), 16, cbc, log));
                EXPECT_EQ(toHex(cbc.getData(), cbc.getSize()), v.cipher);
            }
        }
    }
}

TEST(AesKernelTest, BulkPrimitivesWorkInPlaceOnUnalignedBuffers) {
    const std::vector<const aes::Kernels*> kernels = runnableAesKernels();
    const Bytes key = randomBytes(32, 77);
    for (size_t nb : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 33u}) {
        const Bytes text = randomBytes(16 * nb, 100 + nb);
        // The counter's low word wraps inside the run.
        Bytes counter0 = randomBytes(16, 200 + nb);
        std::memset(counter0.data() + 12, 0xff, 4);
        counter0[15] = static_cast<uint8_t>(0x100 - nb / 2 - 1);
        _zvCryptAes2 ref;
        ref.setKernelsForTest(nullptr);
        ref.setKey(key.data(), 32);
        Bytes ecb(text.size()), ecbBack(text.size()), ctr(text.size());
        ref.encryptBlocks(text.data(), ecb.data(), nb);
        ref.decryptBlocks(ecb.data(), ecbBack.data(), nb);
        ASSERT_EQ(ecbBack, text);
        Bytes refCounter = counter0;
        ref.ctr32Blocks(refCounter.data(), text.data(), ctr.data(), nb);
        // The base class's loop over single blocks is the reference for the counter.
        Bytes baseCounter = counter0;
        Bytes baseCtr(text.size());
        ref._zvCrypt::ctr32Blocks(baseCounter.data(), text.data(), baseCtr.data(), nb);
        ASSERT_EQ(baseCtr, ctr);
        ASSERT_EQ(baseCounter, refCounter);
        EXPECT_EQ(std::memcmp(refCounter.data(), counter0.data(), 12), 0) << "no carry out";
        for (const aes::Kernels* k : kernels) {
            SCOPED_TRACE(std::string(nameOf(k)) + " blocks " + std::to_string(nb));
            _zvCryptAes2 aes;
            aes.setKernelsForTest(k);
            aes.setKey(key.data(), 32);
            std::vector<uint8_t> buf(text.size() + 1);
            uint8_t* p = buf.data() + 1;  // unaligned
            std::memcpy(p, text.data(), text.size());
            aes.encryptBlocks(p, p, nb);
            EXPECT_EQ(toHex(p, text.size()), toHex(ecb));
            aes.decryptBlocks(p, p, nb);
            EXPECT_EQ(toHex(p, text.size()), toHex(text));
            Bytes c = counter0;
            aes.ctr32Blocks(c.data(), p, p, nb);
            EXPECT_EQ(toHex(p, text.size()), toHex(ctr));
            EXPECT_EQ(c, refCounter);
        }
    }
}

TEST(AesKernelTest, ModeWorkersDecipherInPlace) {
    // The text sits in the output buffer's own room, so the worker's output
    // overwrites its input block by block; for the modes whose decryption runs
    // blocks in parallel (CBC, CFB) the output (appended at the buffer's end)
    // also starts before or after the text, overlapping it: by less than a
    // block, by a block, and by a whole 2 KiB run.
    const Bytes key = randomBytes(16, 41);
    const Bytes iv = randomBytes(16, 42);
    const Bytes text = randomBytes(16 * 300, 43);  // more than one 2 KiB run
    const long kOverlaps[] = {0, 1, 16, 17, 2048, 2064, -1, -16, -2048};
    for (const ModeUnderTest& m : kAllModes) {
        if (m.mode == cipher::kModeGcm) {
            continue;
        }
        const AesRun ref = runAes(nullptr, m.mode, true, key, iv, {}, text, {1u << 20});
        ASSERT_TRUE(ref.ok);
        const bool parallel = m.mode == cipher::kModeCbc || m.mode == cipher::kModeCfb;
        for (const aes::Kernels* k : runnableAesKernels()) {
            for (long shift : kOverlaps) {
                if (shift != 0 && !parallel) {
                    continue;
                }
                SCOPED_TRACE(std::string(m.name) + " " + nameOf(k) + " output at " +
                             std::to_string(shift));
                _zvCryptAes2 aes;
                aes.setKernelsForTest(k);
                _zvSymSettings s;
                s.cipherMode = m.mode;
                s.setKeyLength(128, cipher::kAes);
                (void)s.secretKey.append(key.data(), 16);
                s.setIvBytes(iv.data(), 16);
                _zvCryptContext ctx;
                LogNull log;
                ctx.loadInitialIv(16, s);
                ASSERT_TRUE(aes.initCrypt(false, s, &ctx, log));
                const uint32_t len = static_cast<uint32_t>(ref.text.size());
                const uint32_t at = shift > 0 ? 0 : static_cast<uint32_t>(-shift);
                const uint32_t outAt = shift > 0 ? static_cast<uint32_t>(shift) : 0;
                DataBuffer buf;
                ASSERT_TRUE(buf.ensureCapacity(len + 4096 + 64));
                std::memcpy(buf.getData() + at, ref.text.data(), len);
                buf.setSize(outAt);
                // With the output on or behind the text, in two calls, so that
                // the chaining carries between the pieces (ahead of it, the
                // first call's output would overwrite the second's input,
                // whatever the cipher does).
                const uint32_t first = shift <= 0 ? len / 2 : len;
                ASSERT_TRUE(aes.decryptSegment(&ctx, s, buf.getData() + at, first, buf, log));
                ASSERT_EQ(buf.getSize(), outAt + first);
                if (first < len) {
                    ASSERT_TRUE(aes.decryptSegment(&ctx, s, buf.getData() + at + first, len - first,
                                                   buf, log));
                }
                EXPECT_EQ(toHex(buf.getData() + outAt, buf.getSize() - outAt), toHex(text));
            }
        }
    }
}

// CBC decryption one block at a time on the portable code: the reference of
// the kernels' interleaved runs.
Bytes cbcDecryptOneByOne(const Bytes& key, const Bytes& iv, const Bytes& ct) {
    _zvCryptAes2 aes;
    aes.setKernelsForTest(nullptr);
    aes.setKey(key.data(), static_cast<uint32_t>(key.size()));
    Bytes pt(ct.size());
    for (size_t off = 0; off < ct.size(); off += 16) {
        aes.decryptBlock(ct.data() + off, pt.data() + off);
        const uint8_t* prev = off == 0 ? iv.data() : ct.data() + off - 16;
        for (size_t i = 0; i < 16; ++i) {
            pt[off + i] ^= prev[i];
        }
    }
    return pt;
}

TEST(AesKernelTest, CbcDecryptionOfEveryKernelMatchesBlockByBlock) {
    // Every count of blocks up to past two runs of the widest kernel (32 blocks),
    // so every remainder of the 4-, 8-, 16- and 32-block runs; and 16 KiB with
    // a few blocks more. Out of place between odd addresses, and in place; the
    // bytes around the output stay untouched and the chaining block ends as the
    // last ciphertext block.
    std::vector<size_t> counts;
    for (size_t n = 0; n <= 72; ++n) {
        counts.push_back(n);
    }
    for (size_t n : {1024u, 1031u, 1055u}) {
        counts.push_back(n);
    }
    const std::vector<const aes::Kernels*> kernels = runnableAesKernels();
    uint64_t seed = 900;
    for (size_t keyLen : {16u, 24u, 32u}) {
        const Bytes key = randomBytes(keyLen, ++seed);
        for (size_t nb : counts) {
            const Bytes iv = randomBytes(16, ++seed);
            const Bytes ct = randomBytes(16 * nb, ++seed);
            const Bytes expected = cbcDecryptOneByOne(key, iv, ct);
            const Bytes lastCt = nb == 0 ? iv : Bytes(ct.end() - 16, ct.end());
            for (const aes::Kernels* k : kernels) {
                SCOPED_TRACE(std::string(nameOf(k)) + " key " + std::to_string(keyLen) +
                             " blocks " + std::to_string(nb));
                _zvCryptAes2 aes;
                aes.setKernelsForTest(k);
                aes.setKey(key.data(), static_cast<uint32_t>(key.size()));
                std::vector<uint8_t> src(ct.size() + 1);
                std::vector<uint8_t> dst(ct.size() + 5, 0xa5);
                if (nb != 0) {
                    std::memcpy(src.data() + 1, ct.data(), ct.size());
                }
                Bytes chain = iv;
                aes.cbcDecryptBlocks(chain.data(), src.data() + 1, dst.data() + 3, nb);
                EXPECT_EQ(toHex(dst.data() + 3, ct.size()), toHex(expected));
                EXPECT_EQ(toHex(chain), toHex(lastCt));
                EXPECT_EQ(toHex(dst.data(), 3), "a5a5a5");
                EXPECT_EQ(toHex(dst.data() + 3 + ct.size(), 2), "a5a5");
                EXPECT_EQ(toHex(src.data() + 1, ct.size()), toHex(ct)) << "input intact";
                // In place.
                chain = iv;
                aes.cbcDecryptBlocks(chain.data(), src.data() + 1, src.data() + 1, nb);
                EXPECT_EQ(toHex(src.data() + 1, ct.size()), toHex(expected));
                EXPECT_EQ(toHex(chain), toHex(lastCt));
            }
        }
    }
}

TEST(AesKernelTest, CtrModeCarriesPastTheLowWordOnEveryKernel) {
    // CTR mode counts over all 16 bytes: runs stop where the low word wraps
    // and the carry moves into byte 11.
    const Bytes key = randomBytes(16, 5);
    Bytes iv = fromHex("000102030405060708090affffffffe0");
    const Bytes text = randomBytes(16 * 64 + 5, 6);
    bool ok = false;
    const Bytes expected = opensslEnc("aes-128-ctr", true, key, iv, text, &ok);
    ASSERT_TRUE(ok);
    for (const aes::Kernels* k : runnableAesKernels()) {
        SCOPED_TRACE(nameOf(k));
        EXPECT_EQ(toHex(runAes(k, cipher::kModeCtr, true, key, iv, {}, text, {1u << 20}).text),
                  toHex(expected));
        EXPECT_EQ(toHex(runAes(k, cipher::kModeCtr, true, key, iv, {}, text, {3, 500}).text),
                  toHex(expected));
    }
}

TEST(AesKernelTest, GhashKernelsAgreeWithThePortableMultiplier) {
    size_t n = 0;
    const ghash::KernelEntry* all = ghash::allKernels(&n);
    ASSERT_GE(n, 1u);
    ASSERT_EQ(all[0].kernel, &ghash::kPortable);
    for (uint64_t trial = 0; trial < 20; ++trial) {
        const Bytes h = randomBytes(16, 300 + trial);
        const Bytes acc0 = randomBytes(16, 400 + trial);
        const size_t blocks = trial * 3 % 41;
        const Bytes data = randomBytes(16 * blocks + 1, 500 + trial);
        ghash::Key portable;
        portable.init(h.data(), &ghash::kPortable);
        Bytes expected = acc0;
        portable.absorb(expected.data(), data.data() + 1, blocks);
        for (size_t i = 1; i < n; ++i) {
            if (!all[i].available) {
                continue;
            }
            SCOPED_TRACE(std::string(all[i].kernel->name) + " blocks " + std::to_string(blocks));
            ghash::Key key;
            key.init(h.data(), all[i].kernel);
            Bytes acc = acc0;
            key.absorb(acc.data(), data.data() + 1, blocks);
            EXPECT_EQ(toHex(acc), toHex(expected));
            // Block by block gives the same.
            Bytes step = acc0;
            for (size_t b = 0; b < blocks; ++b) {
                key.absorb(step.data(), data.data() + 1 + 16 * b, 1);
            }
            EXPECT_EQ(toHex(step), toHex(expected));
            key.multiply(step.data());
            Bytes times = expected;
            portable.multiply(times.data());
            EXPECT_EQ(toHex(step), toHex(times));
        }
    }
}

// Z = X * Y in GF(2^128), bit by bit (NIST SP 800-38D section 6.3, algorithm 1).
Bytes referenceGfMultiply(const Bytes& x, const Bytes& y) {
    Bytes z(16, 0);
    Bytes v = y;
    for (int i = 0; i < 128; ++i) {
        if (((x[i / 8] >> (7 - i % 8)) & 1) != 0) {
            for (int b = 0; b < 16; ++b) {
                z[b] ^= v[b];
            }
        }
        const bool lsb = (v[15] & 1) != 0;
        for (int b = 15; b > 0; --b) {
            v[b] = static_cast<uint8_t>((v[b] >> 1) | (v[b - 1] << 7));
        }
        v[0] >>= 1;
        if (lsb) {
            v[0] ^= 0xE1;
        }
    }
    return z;
}

TEST(AesKernelTest, GhashKernelsAgreeWithTheBitByBitProduct) {
    // All-ones operands put the most terms in every column of the portable
    // multiplier's integer products; single bits hit each end of the field.
    std::vector<std::pair<Bytes, Bytes>> cases;
    const Bytes ones(16, 0xff);
    const Bytes zero(16, 0);
    Bytes top(16, 0);
    top[0] = 0x80;
    Bytes bottom(16, 0);
    bottom[15] = 0x01;
    cases.push_back({ones, ones});
    cases.push_back({ones, bottom});
    cases.push_back({bottom, bottom});
    cases.push_back({top, ones});
    cases.push_back({zero, ones});
    cases.push_back({fromHex("66e94bd4ef8a2c3b884cfa59ca342b2e"),
                     fromHex("0388dace60b6a392f328c2b971b2fe78")});
    for (uint64_t i = 0; i < 30; ++i) {
        cases.push_back({randomBytes(16, 700 + i), randomBytes(16, 800 + i)});
    }
    size_t n = 0;
    const ghash::KernelEntry* all = ghash::allKernels(&n);
    for (size_t i = 0; i < n; ++i) {
        if (!all[i].available) {
            continue;
        }
        SCOPED_TRACE(all[i].kernel->name);
        for (const auto& [h, x] : cases) {
            SCOPED_TRACE("H " + toHex(h) + " X " + toHex(x));
            ghash::Key key;
            key.init(h.data(), all[i].kernel);
            Bytes acc = x;
            key.multiply(acc.data());
            EXPECT_EQ(toHex(acc), toHex(referenceGfMultiply(x, h)));
        }
    }
}

TEST(AesKernelTest, WycheproofGcmOnEveryKernel) {
    WycheproofFile f;
    std::string error;
    ASSERT_TRUE(loadWycheproof(wycheproofPath("aes_gcm_test.json"), f, &error)) << error;
    const std::vector<const aes::Kernels*> kernels = runnableAesKernels();
    size_t valid = 0;
    size_t invalid = 0;
    size_t skipped = 0;
    for (const WycheproofGroup& g : f.groups) {
        for (const WycheproofTest& t : g.tests) {
            const Bytes iv = t.hex("iv");
            // The settings keep at most 16 IV bytes (longer IVs are refused,
            // see GcmTest), and an empty IV stands for 96 zero bits.
            if (iv.empty() || iv.size() > 16) {
                ++skipped;
                continue;
            }
            SCOPED_TRACE(t.describe());
            const Bytes key = t.hex("key");
            const Bytes aad = t.hex("aad");
            const Bytes msg = t.hex("msg");
            const Bytes ct = t.hex("ct");
            const Bytes tag = t.hex("tag");
            if (t.isValid()) {
                ++valid;
            } else {
                ++invalid;
            }
            for (const aes::Kernels* k : kernels) {
                SCOPED_TRACE(nameOf(k));
                if (t.isValid()) {
                    const AesRun e = runAes(k, cipher::kModeGcm, true, key, iv, aad, msg, {1u << 20});
                    ASSERT_TRUE(e.ok);
                    EXPECT_EQ(toHex(e.text), toHex(ct));
                    EXPECT_EQ(toHex(e.tag), toHex(tag));
                }
                const AesRun d =
                    runAes(k, cipher::kModeGcm, false, key, iv, aad, ct, {1u << 20}, tag);
                EXPECT_EQ(d.ok, t.isValid());
                if (t.isValid()) {
                    EXPECT_EQ(toHex(d.text), toHex(msg));
                }
            }
        }
    }
    EXPECT_EQ(valid + invalid + skipped, f.testCount());
    EXPECT_GT(valid, 100u);
    EXPECT_GT(invalid, 50u);
}

TEST(AesKernelTest, WycheproofCbcOnEveryKernel) {
    // The valid vectors: PKCS#7-padded encryption and its inverse, one-shot;
    // the invalid ones (bad padding, ragged or empty ciphertext) are refused.
    WycheproofFile f;
    std::string error;
    ASSERT_TRUE(loadWycheproof(wycheproofPath("aes_cbc_pkcs5_test.json"), f, &error)) << error;
    size_t checked = 0;
    size_t refused = 0;
    for (const WycheproofGroup& g : f.groups) {
        for (const WycheproofTest& t : g.tests) {
            SCOPED_TRACE(t.describe());
            if (t.isValid()) {
                ++checked;
            } else {
                ++refused;
            }
            for (const aes::Kernels* k : runnableAesKernels()) {
                SCOPED_TRACE(nameOf(k));
                for (bool encrypt : {true, false}) {
                    if (encrypt && !t.isValid()) {
                        continue;
                    }
                    _zvCryptAes2 aes;
                    aes.setKernelsForTest(k);
                    _zvSymSettings s;
                    s.cipherMode = cipher::kModeCbc;
                    s.paddingScheme = 0;
                    const Bytes key = t.hex("key");
                    const Bytes iv = t.hex("iv");
                    s.setKeyLength(static_cast<int32_t>(key.size() * 8), cipher::kAes);
                    (void)s.secretKey.append(key.data(), static_cast<uint32_t>(key.size()));
                    s.setIvBytes(iv.data(), static_cast<uint32_t>(iv.size()));
                    const Bytes src = t.hex(encrypt ? "msg" : "ct");
                    DataBuffer in;
                    DataBuffer out;
                    (void)in.append(src.data(), static_cast<uint32_t>(src.size()));
                    LogNull log;
                    const bool ok =
                        encrypt ? aes.encryptAll(s, in, out, log) : aes.decryptAll(s, in, out, log);
                    if (!t.isValid()) {
                        EXPECT_FALSE(ok);
                        EXPECT_EQ(out.getSize(), 0u);
                        continue;
                    }
                    ASSERT_TRUE(ok);
                    EXPECT_EQ(toHex(out.getData(), out.getSize()), t.str(encrypt ? "ct" : "msg"));
                }
            }
        }
    }
    EXPECT_EQ(checked, 72u);
    EXPECT_EQ(refused, 144u);
}

}  // namespace
