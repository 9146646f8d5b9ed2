// ChaCha20 as a stream cipher: the RFC 8439 vectors through the one-shot and
// segment operations, every built kernel against the portable one, `openssl
// enc -chacha20` on random cases (block counter wrap included), the 128-bit
// key form, and the key, nonce and call rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/ByteOrder.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/cipher/ChaCha20Core.h"
#include "crypto/cipher/CipherTestUtil.h"
#include "crypto/cipher/zvCryptChaCha.h"
#include "support/Hex.h"
#include "support/KnownAnswer.h"
#include "support/RecordingLog.h"

using namespace zavora;
using namespace zvtest;

namespace {

void fill(_zvSymSettings& s, const Bytes& key, const Bytes& nonce, uint32_t counter) {
    (void)s.secretKey.append(key.data(), static_cast<uint32_t>(key.size()));
    s.setIvBytes(nonce.data(), static_cast<uint32_t>(nonce.size()));
    s.initialBlockCounter = static_cast<int32_t>(counter);
}

// encryptAll (or decryptAll) with the given key, nonce and counter.
Bytes chachaAll(bool encrypt, const Bytes& key, const Bytes& nonce, uint32_t counter,
                const Bytes& data, bool* ok = nullptr, LogBase* log = nullptr) {
    _zvCryptChaCha c;
    _zvSymSettings s;
    fill(s, key, nonce, counter);
    DataBuffer in, out;
    (void)in.append(data.data(), static_cast<uint32_t>(data.size()));
    LogNull quiet;
    LogBase& l = log != nullptr ? *log : quiet;
    bool r = encrypt ? c.encryptAll(s, in, out, l) : c.decryptAll(s, in, out, l);
    if (ok != nullptr) {
        *ok = r;
    }
    return Bytes(out.getData(), out.getData() + out.getSize());
}

// The segment operation with one kept context, over pieces of the given
// sizes (cycled); all but the last piece should be multiples of 64.
Bytes chachaPieces(const Bytes& key, const Bytes& nonce, uint32_t counter, const Bytes& data,
                   const std::vector<size_t>& pieces) {
    _zvCrypt* c = _zvCrypt::createNewCrypt(cipher::kChaCha);
    _zvSymSettings s;
    fill(s, key, nonce, counter);
    _zvCryptContext ctx;
    LogNull log;
    EXPECT_TRUE(c->initCrypt(true, s, &ctx, log));
    bool ok = false;
    Bytes out = segmentPieces(*c, ctx, s, true, data, pieces, &ok);
    EXPECT_TRUE(ok);
    ZavoraObject::deleteObject(c);
    return out;
}

// Every path must give `expected` from `plain`, and decrypt it back.
void checkPaths(const Bytes& key, const Bytes& nonce, uint32_t counter, const Bytes& plain,
                const std::string& expected) {
    bool ok = false;
    EXPECT_EQ(toHex(chachaAll(true, key, nonce, counter, plain, &ok)), expected);
    EXPECT_TRUE(ok);
    EXPECT_EQ(toHex(chachaAll(false, key, nonce, counter, fromHex(expected), &ok)), toHex(plain));
    for (auto pieces : {std::vector<size_t>{64}, {128, 64}, {192}}) {
        EXPECT_EQ(toHex(chachaPieces(key, nonce, counter, plain, pieces)), expected)
            << "pieces " << pieces[0];
    }
}

TEST(ChaCha20Test, Rfc8439Section242) {
    Bytes key = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    checkPaths(key, fromHex("000000000000004a00000000"), 1,
               bytesOf("Ladies and Gentlemen of the class of '99: If I could offer you only one "
                       "tip for the future, sunscreen would be it."),
               "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab"
               "8f593dabcd62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e"
               "52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d");
}

// RFC 8439 appendix A.2, from the python3-cryptography-vectors package.
TEST(ChaCha20Test, Rfc8439AppendixVectors) {
    KnownAnswerFile f =
        loadKnownAnswers(cryptographyVectorsDir() + "/ciphers/ChaCha20/rfc7539.txt");
    ASSERT_GE(f.blocks.size(), 3u);
    for (const KnownAnswer& v : f.blocks) {
        SCOPED_TRACE(v.describe());
        checkPaths(v.bytes("KEY"), v.bytes("NONCE"),
                   static_cast<uint32_t>(std::stoul(v.str("INITIAL_BLOCK_COUNTER"))),
                   v.bytes("PLAINTEXT"), toHex(v.bytes("CIPHERTEXT")));
    }
}

// RFC 8439 appendix A.1 test vector #2 (block counter 1) and the key
// streams of block 0 whose first 32 bytes appendix A.4 gives as Poly1305 keys.
TEST(ChaCha20Test, Rfc8439KeyStreamVectors) {
    struct {
        const char* key;
        const char* nonce;
        uint32_t counter;
        const char* stream;
    } cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000", 1,
         "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed29b721769ce64e43d57133b0"
         "74d839d531ed1f28510afb45ace10a1f4b794d6f"},
        {"0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000", 0,
         "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"},
        {"0000000000000000000000000000000000000000000000000000000000000001",
         "000000000000000000000002", 0,
         "ecfa254f845f647473d3cb140da9e87606cb33066c447b87bc2666dde3fbb739"},
        {"1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0",
         "000000000000000000000002", 0,
         "965e3bc6f9ec7ed9560808f4d229f94b137ff275ca9b3fcbdd59deaad23310ae"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream);
        checkPaths(fromHex(c.key), fromHex(c.nonce), c.counter,
                   Bytes(std::string(c.stream).size() / 2, 0), c.stream);
    }
}

// Each kernel against the portable one: block counts around every batch
// width, counters that wrap inside a batch, in place and out of place.
TEST(ChaCha20Test, EveryKernelMatchesThePortableOne) {
    size_t count = 0;
    const chacha20::Kernel* ks = chacha20::kernels(&count);
    ASSERT_GE(count, 1u);
    EXPECT_STREQ(ks[0].name, "portable");
    Bytes key = randomBytes(32, 11);
    const uint32_t counters[] = {0,           1,           0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFF9u,
                                 0xFFFFFFF1u, 0xFFFFFFF0u, 0xFFFFFFE5u, 0x7FFFFFFFu};
    for (size_t k = 1; k < count; ++k) {
        if (!ks[k].available) {
            continue;
        }
        SCOPED_TRACE(ks[k].name);
        for (uint32_t counter : counters) {
            for (size_t blocks : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 47, 64}) {
                Bytes in = randomBytes(64 * blocks + 1, counter + blocks);
                uint32_t ref[16], st[16];
                chacha20::keySetup(ref, key.data(), 32);
                ref[12] = counter;
                ref[13] = 0xFFFFFFFFu;  // the carry wraps word 13 too
                ref[14] = 0x01020304u;
                ref[15] = 0x05060708u;
                std::copy(ref, ref + 16, st);
                Bytes want(64 * blocks), got(64 * blocks + 1), inPlace(in.begin() + 1, in.end());
                chacha20::xorBlocksPortable(ref, in.data() + 1, want.data(), blocks);
                // Misaligned source and destination.
                ks[k].fn(st, in.data() + 1, got.data() + 1, blocks);
                EXPECT_EQ(toHex(got.data() + 1, 64 * blocks), toHex(want))
                    << "counter " << counter << " blocks " << blocks;
                EXPECT_EQ(st[12], ref[12]);
                EXPECT_EQ(st[13], ref[13]);
                std::copy(ref, ref + 16, st);
                st[12] = counter;
                st[13] = 0xFFFFFFFFu;
                ks[k].fn(st, inPlace.data(), inPlace.data(), blocks);
                EXPECT_EQ(toHex(inPlace.data(), 64 * blocks), toHex(want)) << "in place";
            }
        }
    }
}

// Each kernel by name against the portable one on every block count up to
// five batches of the widest and on a 16 KiB run, with input and output at
// odd offsets (misaligned apart, misaligned in place), from counter 0 and from
// a counter at which 21 batches of 8 fit before word 12 wraps inside the run
// (word 13 then changes under a kernel that works part of a round ahead);
// then the process's own path through the stream operation on every length
// from 0 to 1100 bytes.
TEST(ChaCha20Test, KernelsMatchThePortableOneOnEveryLength) {
    size_t count = 0;
    const chacha20::Kernel* ks = chacha20::kernels(&count);
    Bytes key = randomBytes(32, 31);
    const size_t maxBlocks = 256;
    Bytes in = randomBytes(64 * maxBlocks + 8, 32);
    std::vector<size_t> blockCounts;
    for (size_t b = 0; b <= 80; ++b) {
        blockCounts.push_back(b);
    }
    blockCounts.push_back(maxBlocks);
    struct Layout {
        size_t inOff, outOff;
        bool inPlace;
    } layouts[] = {{0, 0, false}, {1, 3, false}, {7, 7, true}};
    for (uint32_t counter : {0u, 0xFFFFFFFFu - 8 * 21}) {
        for (size_t k = 1; k < count; ++k) {
            if (!ks[k].available) {
                continue;
            }
            SCOPED_TRACE(ks[k].name);
            for (size_t blocks : blockCounts) {
                uint32_t ref[16];
                chacha20::keySetup(ref, key.data(), 32);
                ref[12] = counter;
                ref[13] = 7;
                ref[14] = 0x01020304u;
                ref[15] = 0x05060708u;
                Bytes want(64 * blocks);
                uint32_t refEnd[16];
                std::copy(ref, ref + 16, refEnd);
                chacha20::xorBlocksPortable(refEnd, in.data() + 1, want.data(), blocks);
                for (const Layout& l : layouts) {
                    Bytes buf(64 * maxBlocks + 16);
                    std::copy(in.begin() + 1, in.begin() + 1 + 64 * blocks, buf.begin() + l.inOff);
                    uint32_t st[16];
                    std::copy(ref, ref + 16, st);
                    Bytes out(64 * maxBlocks + 8);
                    uint8_t* dst = l.inPlace ? buf.data() + l.inOff : out.data() + l.outOff;
                    ks[k].fn(st, buf.data() + l.inOff, dst, blocks);
                    EXPECT_EQ(toHex(dst, 64 * blocks), toHex(want))
                        << "counter " << counter << " blocks " << blocks << " offsets " << l.inOff
                        << "/" << l.outOff;
                    EXPECT_EQ(st[12], refEnd[12]);
                    EXPECT_EQ(st[13], refEnd[13]);
                }
            }
        }
    }
    Bytes nonce = randomBytes(12, 33);
    for (size_t len = 0; len <= 1100; ++len) {
        Bytes plain(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(len));
        uint32_t ref[16];
        chacha20::keySetup(ref, key.data(), 32);
        ref[12] = 3;
        for (int i = 0; i < 3; ++i) {
            ref[13 + i] = loadLe32(nonce.data() + 4 * i);
        }
        Bytes want((len + 63) / 64 * 64);
        Bytes padded = plain;
        padded.resize(want.size());
        chacha20::xorBlocksPortable(ref, padded.data(), want.data(), want.size() / 64);
        want.resize(len);
        bool ok = false;
        ASSERT_EQ(toHex(chachaAll(true, key, nonce, 3, plain, &ok)), toHex(want)) << len;
        ASSERT_TRUE(ok);
    }
}

// openssl's chacha20 takes a 16-byte IV: the block counter as a 32-bit
// little-endian number, then the 12-byte nonce. Like ours, its counter
// carries into the first nonce word when it wraps.
TEST(ChaCha20Test, MatchesOpensslOnRandomCases) {
    const uint32_t counters[] = {0, 1, 7, 0xFFFFFFFFu, 0xFFFFFFFEu, 0x80000000u};
    for (uint64_t i = 0; i < 18; ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        Bytes key = randomBytes(32, 300 + i);
        Bytes nonce = randomBytes(12, 400 + i);
        uint32_t counter = counters[i % 6];
        Bytes plain = randomBytes((i * 211) % 1001, 500 + i);
        // Built at its final size (g++ 12 -O3 misjudges an insert after a
        // four-byte initialiser list as out of bounds).
        Bytes iv(4 + nonce.size());
        for (int k = 0; k < 4; ++k) {
            iv[k] = static_cast<uint8_t>(counter >> (8 * k));
        }
        std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
        Bytes ref = opensslEnc("chacha20", true, key, iv, plain);
        ASSERT_EQ(ref.size(), plain.size());
        checkPaths(key, nonce, counter, plain, toHex(ref));
    }
}

// The 128-bit key form ("expand 16-byte k", the key in words 4-7 and 8-11):
// the first test vector of the ChaCha test-vector collection by
// Strombergson (all-zero key, nonce and counter, 20 rounds).
TEST(ChaCha20Test, SixteenByteKey) {
    bool ok = false;
    Bytes stream = chachaAll(true, Bytes(16, 0), Bytes(12, 0), 0, Bytes(64, 0), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(toHex(stream),
              "89670952608364fd00b2f90936f031c8e756e15dba04b8493d00429259b20f46cc04f111246b6c2c"
              "e066be3bfb32d9aa0fddfbc12123d4b9e44f34dca05a103f");
}

TEST(ChaCha20Test, KeyMustBeSixteenOrThirtyTwoBytes) {
    for (size_t n : {0, 1, 15, 17, 24, 31, 33, 64}) {
        RecordingLog log;
        bool ok = true;
        chachaAll(true, randomBytes(n, n), Bytes(12, 0), 0, Bytes(10, 0), &ok, &log);
        EXPECT_FALSE(ok) << n;
        EXPECT_EQ(log.text(), "error: ChaCha20 needs 256-bit or 128-bit secret key.") << n;
    }
}

// The nonce is judged by the length the caller gave: 1 to 11 bytes are
// refused (not zero-padded); bytes after the twelfth are ignored.
TEST(ChaCha20Test, NonceLengthRules) {
    Bytes key = randomBytes(32, 1);
    Bytes nonce = randomBytes(32, 2);
    Bytes plain = randomBytes(100, 3);
    bool ok = false;
    Bytes twelve = chachaAll(true, key, Bytes(nonce.begin(), nonce.begin() + 12), 5, plain, &ok);
    ASSERT_TRUE(ok);
    for (size_t n : {1, 4, 8, 11}) {
        RecordingLog log;
        chachaAll(true, key, Bytes(nonce.begin(), nonce.begin() + n), 5, plain, &ok, &log);
        EXPECT_FALSE(ok) << n;
        EXPECT_EQ(log.text(), "error: ChaCha20 needs an 12-byte IV.") << n;
    }
    for (size_t n : {13, 16, 20, 32}) {
        EXPECT_EQ(
            toHex(chachaAll(true, key, Bytes(nonce.begin(), nonce.begin() + n), 5, plain, &ok)),
            toHex(twelve))
            << n;
        EXPECT_TRUE(ok);
    }
    // No IV at all is refused; a caller that fills iv itself with 12 bytes
    // (ivLength 0) is served.
    _zvCryptChaCha c;
    _zvSymSettings s;
    (void)s.secretKey.append(key.data(), 32);
    _zvCryptContext ctx;
    RecordingLog log;
    EXPECT_FALSE(c.initCrypt(true, s, &ctx, log));
    EXPECT_EQ(log.text(), "error: ChaCha20 needs an 12-byte IV.");
    (void)s.iv.append(nonce.data(), 12);
    s.initialBlockCounter = 5;
    EXPECT_TRUE(c.initCrypt(true, s, &ctx, log));
    DataBuffer out;
    ASSERT_TRUE(c.encryptStream(&ctx, plain.data(), 100, out, log));
    EXPECT_EQ(toHex(out.getData(), out.getSize()), toHex(twelve));
}

// Each call starts on a fresh block: pieces equal one call only where every
// piece but the last is a multiple of 64 bytes.
TEST(ChaCha20Test, EveryCallStartsOnAFreshBlock) {
    Bytes key = randomBytes(32, 21), nonce = randomBytes(12, 22), plain = randomBytes(100, 23);
    Bytes whole = chachaPieces(key, nonce, 0, plain, {100});
    Bytes halves = chachaPieces(key, nonce, 0, plain, {50});
    ASSERT_EQ(halves.size(), 100u);
    EXPECT_EQ(toHex(halves.data(), 50), toHex(whole.data(), 50));
    EXPECT_NE(toHex(halves.data() + 50, 50), toHex(whole.data() + 50, 50));
    // The second half used block 1, as a one-call encryption of 64 + 50
    // bytes would.
    Bytes padded(plain.begin(), plain.begin() + 50);
    padded.resize(64);
    padded.insert(padded.end(), plain.begin() + 50, plain.end());
    Bytes ref = chachaPieces(key, nonce, 0, padded, {114});
    EXPECT_EQ(toHex(halves.data() + 50, 50), toHex(ref.data() + 64, 50));
    EXPECT_EQ(toHex(chachaPieces(key, nonce, 0, plain, {64, 36})), toHex(whole));
}

TEST(ChaCha20Test, CallRules) {
    _zvCryptChaCha c;
    _zvSymSettings s;
    fill(s, randomBytes(32, 1), randomBytes(12, 2), 0);
    RecordingLog log;
    EXPECT_FALSE(c.initCrypt(true, s, nullptr, log));
    EXPECT_EQ(log.text(), "error: chacha20 needs context for initialization.");

    _zvCryptContext ctx;
    ASSERT_TRUE(c.initCrypt(true, s, &ctx, log));
    DataBuffer out;
    (void)out.append("ab", 2);
    // Length 0 does nothing; a null input with a length fails.
    EXPECT_TRUE(c.encryptStream(&ctx, nullptr, 0, out, log));
    EXPECT_FALSE(c.encryptStream(&ctx, nullptr, 5, out, log));
    EXPECT_EQ(out.getSize(), 2u);
    // Output is appended; the segment operation needs a context.
    Bytes p = randomBytes(70, 3);
    ASSERT_TRUE(c.encryptSegment(&ctx, s, p.data(), 70, out, log));
    EXPECT_EQ(out.getSize(), 72u);
    log.reset();
    EXPECT_FALSE(c.encryptSegment(nullptr, s, p.data(), 70, out, log));
    EXPECT_EQ(log.text(), "error: Context missing for stream encryption.");
    // The counter moved on by two blocks.
    EXPECT_EQ(ctx.chachaState[12], 2u);
}

}  // namespace
