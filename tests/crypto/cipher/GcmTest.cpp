// AES-GCM: the published test cases, python's AESGCM on random cases fed in
// pieces, tag checks and the IV rules.

#include <gtest/gtest.h>

#include <sstream>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/cipher/zvCryptAes2.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/Wycheproof.h"

using namespace zavora;
using namespace zvtest;

namespace {

// Holds what one run leaves behind. When initCrypt or the set-up refuses, it comes back as
// default: ok false, text and tag empty. When a piece or the finalisation fails, text still holds
// the bytes written up to then, so check ok before relying on them.
struct GcmResult {
    Bytes text;
    Bytes tag;
    bool ok = false;
};

// Runs set-up, gcm_process over pieces of the given sizes (cycled), and the
// finalisation with one context.
GcmResult runGcm(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& aad,
                 const Bytes& text, const Bytes& expectedTag, std::vector<size_t> pieces,
                 LogBase& log) {
    _zvCryptAes2 aes;
    _zvSymSettings s;
    s.cipherMode = cipher::kModeGcm;
    // The length is given in bits and taken from the key itself, so 16, 24 and 32 bytes become
    // 128, 192 and 256. The key bytes go into the settings separately below.
    s.setKeyLength(static_cast<int32_t>(key.size() * 8), cipher::kAes);
    (void)s.secretKey.append(key.data(), static_cast<uint32_t>(key.size()));
    // No result is looked at here. An empty or overlong IV shows up as ok false from a later call,
    // which is what the refusal tests rely on.
    s.setIvBytes(iv.data(), static_cast<uint32_t>(iv.size()));
    (void)s.additionalData.append(aad.data(), static_cast<uint32_t>(aad.size()));
    (void)s.authTag.append(expectedTag.data(), static_cast<uint32_t>(expectedTag.size()));
    _zvCryptContext ctx;
    GcmResult r;
    // The order is fixed: initCrypt keys the cipher, the set-up starts the message from the IV and
    // AAD in the settings, then come the pieces and the finalisation.
    if (!aes.initCrypt(encrypt, s, &ctx, log)) {
        return r;
    }
    if (!(encrypt ? aes.gcm_encrypt_setup(&ctx, s, log) : aes.gcm_decrypt_setup(&ctx, s, log))) {
        return r;
    }
    DataBuffer out;
    size_t pos = 0;
    size_t k = 0;
    bool ok = true;
    // The body runs at least once, so an empty text still makes one segment call with length 0.
    do {
        // The last piece is cut to what is left: 60 bytes under {16, 3} go in as 16, 3, 16, 3, 16,
        // 3, 3. The list needs at least one size above zero, or pos would never reach the end.
        size_t n = std::min(pieces[k++ % pieces.size()], text.size() - pos);
        // Once a call fails, the && skips the remaining segment calls and the finalisation, while
        // pos still advances so that the loop ends.
        ok = ok && (encrypt ? aes.encryptSegment(&ctx, s, text.data() + pos,
                                                 static_cast<uint32_t>(n), out, log)
                            : aes.decryptSegment(&ctx, s, text.data() + pos,
                                                 static_cast<uint32_t>(n), out, log));
        pos += n;
    } while (pos < text.size());
    ok = ok && (encrypt ? aes.gcm_encrypt_finalize(&ctx, s, log)
                        : aes.gcm_decrypt_finalize(&ctx, s, log));
    r.ok = ok;
    r.text.assign(out.getData(), out.getData() + out.getSize());
    // Both directions use the same settings field. For encryption it starts empty and receives the
    // computed tag; for decryption it was loaded with the expected tag before the run.
    r.tag.assign(s.authTag.getData(), s.authTag.getData() + s.authTag.getSize());
    return r;
}

// One published case, all fields in hex, with "" for an absent AAD or text. Other tests pick rows
// of the table by index: 2 has 64 bytes of text and no AAD, 3 has 60 bytes of text and 20 of AAD.
// Inserting a row before them would change what those tests check.
struct GcmCase {
    const char* key;
    const char* iv;
    const char* aad;
    const char* plain;
    const char* cipherText;
    const char* tag;
};

// These are macros so that neighbouring string literals join at compile time: TC_K TC_K is a
// 32-byte key, and TC_P "1aafd255" is the 64-byte text.
#define TC_K "feffe9928665731c6d6a8f9467308308"
// 60 bytes, that is three whole blocks and one of 12 bytes, so the cases that use it alone end in
// a partial block.
#define TC_P                                                                                     \
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449" \
    "a6b525b16aedf5aa0de657ba637b39"
#define TC_A "feedfacedeadbeeffeedfacedeadbeefabaddad2"

// Test cases 1-5, 15 and 17 of the GCM paper by McGrew and Viega (the 60-byte IV of
// cases 6 and 18 is outside what the settings keep; see the refusal test).
const GcmCase kPaperCases[] = {
    {"00000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"00000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
     "ab6e47d42cec13bdf53a67b21257bddf"},
    {TC_K, "cafebabefacedbaddecaf888", "", TC_P "1aafd255",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac"
     "84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {TC_K, "cafebabefacedbaddecaf888", TC_A, TC_P,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac"
     "84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {TC_K, "cafebabefacedbad", TC_A, TC_P,
     "61353b4c2806934a777ff51fa22a4755699b2a714fcdc6f83766e5f97b6c742373806900e49f24b22b097544d4"
     "896b424989b5e1ebac0f07c23f4598",
     "3612d2e79e3b0785561be14aaca2fccb"},
    {TC_K TC_K, "cafebabefacedbaddecaf888", TC_A, TC_P,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
     "828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
    {TC_K TC_K, "cafebabefacedbad", TC_A, TC_P,
     "c3762df1ca787d32ae47c13bf19844cbaf1ae14d0b976afac52ff7d79bba9de0feb582d33934a4f0954cc2363b"
     "c73f7862ac430e64abe499f47c9b1f",
     "3a337dbf46a792c45e454913fe2ea8f2"},
};

TEST(GcmTest, PublishedTestCasesInPiecesAndOneShot) {
    for (const auto& c : kPaperCases) {
        SCOPED_TRACE(c.tag);
        Bytes key = fromHex(c.key), iv = fromHex(c.iv), aad = fromHex(c.aad), pt = fromHex(c.plain);
        // 1000 and 100 both exceed the longest text (64 bytes) and give a single call. Sizes 1 and
        // 7 stop inside blocks, and {16, 3} shifts the block boundary from piece to piece.
        for (auto pieces : {std::vector<size_t>{1000}, {1}, {7}, {100}, {16, 3}}) {
            LogNull log;
            GcmResult e = runGcm(true, key, iv, aad, pt, {}, pieces, log);
            ASSERT_TRUE(e.ok);
            EXPECT_EQ(toHex(e.text), c.cipherText);
            EXPECT_EQ(toHex(e.tag), c.tag);
            // Decryption starts from the published ciphertext and tag, not from the result above,
            // so a mistake made alike in both directions cannot cancel out.
            GcmResult d =
                runGcm(false, key, iv, aad, fromHex(c.cipherText), fromHex(c.tag), pieces, log);
            EXPECT_TRUE(d.ok);
            EXPECT_EQ(toHex(d.text), toHex(pt));
        }
        // The one-shot operations run the same sequence; the tag stays in
        // the settings and is not appended.
        _zvCryptAes2 aes;
        // No tag is put into these settings, so the one compared after encryptAll can only come
        // from that call.
        _zvSymSettings s;
        s.cipherMode = cipher::kModeGcm;
        s.setKeyLength(static_cast<int32_t>(key.size() * 8), cipher::kAes);
        (void)s.secretKey.append(key.data(), static_cast<uint32_t>(key.size()));
        s.setIvBytes(iv.data(), static_cast<uint32_t>(iv.size()));
        (void)s.additionalData.append(aad.data(), static_cast<uint32_t>(aad.size()));
        DataBuffer in, out;
        (void)in.append(pt.data(), static_cast<uint32_t>(pt.size()));
        LogNull log;
        ASSERT_TRUE(aes.encryptAll(s, in, out, log));
        EXPECT_EQ(toHex(out.getData(), out.getSize()), c.cipherText);
        EXPECT_EQ(toHex(s.authTag.getData(), s.authTag.getSize()), c.tag);
    }
}

// Random keys, IVs of 8 to 16 bytes, AAD and text of 0 to 300 bytes; the
// expected results come from python's AESGCM in one batch.
TEST(GcmTest, MatchesPythonAesGcmOnRandomCases) {
    // The inputs are kept because the expected results arrive later, as one line per case in the
    // same order.
    struct Case {
        Bytes key, iv, aad, pt;
    };
    std::vector<Case> cases;
    std::ostringstream prog;
    prog << "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
            "h=bytes.fromhex\n"
            "for k,n,a,p in [\n";
    for (uint64_t i = 0; i < 60; ++i) {
        Case c;
        // Key sizes cycle through 16, 24 and 32 bytes. Each field draws its seeds from its own
        // range (1000, 2000, 3000, 4000), so no two fields share a seed.
        c.key = randomBytes(16 + 8 * (i % 3), 1000 + i);
        // Lengths run from 8 to 16. GCM uses a 12-byte IV directly in its first counter block and
        // hashes any other length, so both ways are covered.
        c.iv = randomBytes(8 + i % 9, 2000 + i);
        // The multipliers spread the lengths: case 1 has 53 bytes of AAD and 97 of text, case 6
        // has 17 and 281. Only case 0 has both empty.
        c.aad = randomBytes((i * 53) % 301, 3000 + i);
        c.pt = randomBytes((i * 97) % 301, 4000 + i);
        prog << "('" << toHex(c.key) << "','" << toHex(c.iv) << "','" << toHex(c.aad) << "','"
             << toHex(c.pt) << "'),\n";
        cases.push_back(c);
    }
    // The Python call takes nonce, data, then AAD, while the tuples hold AAD before the text;
    // hence h(p) before h(a). Its result is the ciphertext with the 16-byte tag at the end.
    prog << "]:\n  print(AESGCM(h(k)).encrypt(h(n),h(p),h(a)).hex())\n";
    bool ok = false;
    std::string outText = runPython(prog.str(), &ok);
    ASSERT_TRUE(ok) << outText;
    std::istringstream lines(outText);
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string expected;
        // Even the case without text prints a line, since its tag alone gives 32 hex digits.
        // Running out of lines therefore means that output is missing.
        ASSERT_TRUE(std::getline(lines, expected));
        const Case& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        // The first size goes from 1 to 17 with the case number, which moves the block boundary
        // relative to the pieces that follow. Case 2, for example, cycles through 3, 16 and 5.
        std::vector<size_t> pieces = {1 + i % 17, 16, 5};
        LogNull log;
        GcmResult e = runGcm(true, c.key, c.iv, c.aad, c.pt, {}, pieces, log);
        ASSERT_TRUE(e.ok);
        EXPECT_EQ(toHex(e.text) + toHex(e.tag), expected);
        GcmResult d = runGcm(false, c.key, c.iv, c.aad, e.text, e.tag, pieces, log);
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(toHex(d.text), toHex(c.pt));
    }
}

TEST(GcmTest, TagMismatchFailsWithMessageAndNeverLogsTheComputedTag) {
    const GcmCase& c = kPaperCases[3];
    Bytes tag = fromHex(c.tag);
    // Flipping the lowest bit turns the last byte from 47 into 46. The given and the computed tag
    // then differ in one hex digit, which lets the log checks below tell them apart.
    tag[15] ^= 1;
    RecordingLog log;
    GcmResult d = runGcm(false, fromHex(c.key), fromHex(c.iv), fromHex(c.aad),
                         fromHex(c.cipherText), tag, {1000}, log);
    EXPECT_FALSE(d.ok);
    std::string t = log.text();
    EXPECT_NE(t.find("error: GCM decrypt authentication tag not equal to the expected value."),
              std::string::npos)
        << t;
    // The valid tag for this ciphertext must not leak into the log.
    EXPECT_EQ(t.find("5BC94FBC3221A5DB94FAE95AE7121A47"), std::string::npos) << t;
    // The tag given by the caller may be logged. Finding it in upper-case hex also shows that the
    // search above looks for the form in which the log writes tags.
    EXPECT_NE(t.find("data: expectedTag = 5BC94FBC3221A5DB94FAE95AE7121A46"), std::string::npos)
        << t;

    // The one-shot decryption fails as well.
    _zvCryptAes2 aes;
    _zvSymSettings s;
    s.cipherMode = cipher::kModeGcm;
    Bytes key = fromHex(c.key), iv = fromHex(c.iv), aad = fromHex(c.aad),
          ct = fromHex(c.cipherText);
    s.setKeyLength(128, cipher::kAes);
    (void)s.secretKey.append(key.data(), 16);
    s.setIvBytes(iv.data(), 12);
    (void)s.additionalData.append(aad.data(), static_cast<uint32_t>(aad.size()));
    (void)s.authTag.append(tag.data(), 16);
    DataBuffer in, out;
    (void)in.append(ct.data(), static_cast<uint32_t>(ct.size()));
    LogNull quiet;
    // decryptAll has no tag parameter; it gets the altered tag through s.authTag, filled before
    // the call.
    EXPECT_FALSE(aes.decryptAll(s, in, out, quiet));
}

TEST(GcmTest, ShortExpectedTagsFollowTheLengthRules) {
    const GcmCase& c = kPaperCases[2];
    Bytes full = fromHex(c.tag);
    // Each tag is a prefix of the correct one, so a refusal comes from its length and not from its
    // value.
    struct {
        size_t len;
        bool ok;
    } cases[] = {{16, true}, {13, true}, {12, true}, {8, false}, {1, false}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.len);
        LogNull log;
        GcmResult d = runGcm(false, fromHex(c.key), fromHex(c.iv), {}, fromHex(c.cipherText),
                             Bytes(full.begin(), full.begin() + t.len), {64}, log);
        EXPECT_EQ(d.ok, t.ok);
    }
}

// An empty IV would run every message under the all-zero counter block;
// both directions refuse it, however it comes about: never set, set with 0
// bytes, or bytes written into the buffer without a length (the one-shot
// operations zero-extend the buffer to 16 bytes, but ivLength stays 0).
TEST(GcmTest, EmptyIvIsRefused) {
    const char* kMessage = "error: GCM requires an IV of at least 1 byte.";
    enum How { kNeverSet, kZeroBytes, kBufferOnly };
    for (How how : {kNeverSet, kZeroBytes, kBufferOnly}) {
        for (bool encrypt : {true, false}) {
            SCOPED_TRACE(std::to_string(how) + (encrypt ? " encrypt" : " decrypt"));
            // Fills both settings objects of a round alike. The 16-byte tag has an accepted
            // length, so a decryption is not turned down for a short tag instead of the IV.
            auto settings = [how](_zvSymSettings& s) {
                s.cipherMode = cipher::kModeGcm;
                s.setKeyLength(128, cipher::kAes);
                (void)s.secretKey.appendByteN(0, 16);
                if (how == kZeroBytes) {
                    // Gives setIvBytes a valid pointer to go with the length 0.
                    uint8_t unused = 0;
                    s.setIvBytes(&unused, 0);
                } else if (how == kBufferOnly) {
                    (void)s.iv.appendByteN(0x5A, 12);
                }
                (void)s.authTag.appendByteN(0, 16);
            };
            _zvCryptAes2 aes;
            _zvSymSettings s;
            settings(s);
            _zvCryptContext ctx;
            RecordingLog log;
            // Keying succeeds without an IV; the refusal belongs to the set-up.
            ASSERT_TRUE(aes.initCrypt(encrypt, s, &ctx, log));
            EXPECT_FALSE(encrypt ? aes.gcm_encrypt_setup(&ctx, s, log)
                                 : aes.gcm_decrypt_setup(&ctx, s, log));
            // The same log was passed to initCrypt, so equality shows that neither call wrote
            // anything else. The one-shot check below only searches for the message.
            EXPECT_EQ(log.text(), kMessage);
            EXPECT_EQ(s.ivLength, 0);

            // The one-shot operations run the same set-up.
            _zvSymSettings s2;
            settings(s2);
            DataBuffer in, out;
            (void)in.append("secret", 6);
            RecordingLog log2;
            EXPECT_FALSE(encrypt ? aes.encryptAll(s2, in, out, log2)
                                 : aes.decryptAll(s2, in, out, log2));
            // The refusal comes before any output is written.
            EXPECT_EQ(out.getSize(), 0u);
            EXPECT_NE(log2.text().find(kMessage), std::string::npos) << log2.text();
        }
    }
}

// At most 2^32 - 2 blocks of text under one IV: the counter would otherwise
// come round to the block that masks the tag. The count is carried across
// gcm_process calls (set here as if that much had gone through already).
TEST(GcmTest, TextPastTwoToThirtyTwoMinusTwoBlocksIsRefused) {
    // With a 12-byte IV, counter value 1 masks the tag and text uses 2 to 2^32 - 1, which is 2^32
    // - 2 blocks. The 64-bit literal is needed because shifting a 32-bit 1 by 32 is undefined.
    const uint64_t kLimitBlocks = (uint64_t{1} << 32) - 2;
    struct Case {
        uint64_t blocksDone;
        // Pending bytes count towards the limit on top of blocksDone. With one block left, 5 + 11
        // = 16 bytes fit, while 5 + 12 = 17 would start another block.
        uint32_t pending;  // bytes of a started block
        uint32_t len;
        bool ok;
    } cases[] = {
        {kLimitBlocks - 1, 0, 16, true}, {kLimitBlocks - 1, 0, 17, false},
        {kLimitBlocks - 1, 5, 11, true}, {kLimitBlocks - 1, 5, 12, false},
        {kLimitBlocks, 0, 0, true},      {kLimitBlocks, 0, 1, false},
        {kLimitBlocks + 7, 0, 1, false}, {0, 0, 1000, true},
    };
    for (const auto& c : cases) {
        for (int direction : {1, 0}) {
            SCOPED_TRACE(std::to_string(c.blocksDone) + "+" + std::to_string(c.pending) + " " +
                         std::to_string(c.len));
            _zvCryptAes2 aes;
            _zvSymSettings s;
            s.cipherMode = cipher::kModeGcm;
            s.setKeyLength(128, cipher::kAes);
            (void)s.secretKey.appendByteN(7, 16);
            Bytes iv = randomBytes(12, 1);
            s.setIvBytes(iv.data(), 12);
            _zvCryptContext ctx;
            RecordingLog log;
            ASSERT_TRUE(aes.initCrypt(direction == 1, s, &ctx, log));
            // Both directions use the encrypt set-up here; only initCrypt and gcm_process are told
            // the direction. The test never finalises, so no tag is compared.
            ASSERT_TRUE(aes.gcm_encrypt_setup(&ctx, s, log));
            DataBuffer out;
            Bytes first(c.pending, 1);
            ASSERT_TRUE(aes.gcm_process(direction, &ctx, first.data(), c.pending, out, log));
            // Set after the set-up and the first call, so that neither can change it. The pending
            // bytes of that call stay in the context and are not part of this figure, which is in
            // bits, 128 per block.
            ctx.gcm.textBits = c.blocksDone * 128;
            Bytes text(c.len, 2);
            // Drops the entries of keying, set-up and the first call, leaving only the call under
            // test to compare.
            log.reset();
            EXPECT_EQ(aes.gcm_process(direction, &ctx, text.data(), c.len, out, log), c.ok);
            const std::string refused =
                "enter: gcm_process\nerror: GCM message too long for one IV (at most 2^32 - 2 "
                "blocks).\nleave";
            EXPECT_EQ(log.text(), c.ok ? "enter: gcm_process\nleave" : refused);
            // A refused call writes nothing, not even the part that would fit: 17 bytes with one
            // block left add 0, not 16. An accepted call returns its full length at once, partial
            // blocks included.
            EXPECT_EQ(out.getSize(), c.pending + (c.ok ? c.len : 0));
        }
    }
}

// The Wycheproof AES-GCM file: every valid case encrypts to its ciphertext
// and tag (in one piece, and some byte by byte too) and decrypts back; every invalid
// one (modified tags, empty IVs) is refused. IVs longer than the 16 bytes the
// settings keep are refused whatever the case says.
TEST(GcmTest, Wycheproof) {
    WycheproofFile f;
    std::string error;
    ASSERT_TRUE(loadWycheproof(wycheproofPath("aes_gcm_test.json"), f, &error)) << error;
    size_t valid = 0;
    size_t invalid = 0;
    size_t longIv = 0;
    for (const auto& g : f.groups) {
        // The size is in bits. The expectations below assume full 16-byte tags.
        ASSERT_EQ(g.str("tagSize"), "128");
        for (const auto& t : g.tests) {
            SCOPED_TRACE(t.describe());
            Bytes key = t.hex("key"), iv = t.hex("iv"), aad = t.hex("aad"), msg = t.hex("msg"),
                  ct = t.hex("ct"), tag = t.hex("tag");
            LogNull log;
            // Decryption runs before the case is classified, because each of the three outcomes
            // below checks this result.
            GcmResult d = runGcm(false, key, iv, aad, ct, tag, {1000}, log);
            if (iv.size() > 16) {
                ++longIv;
                EXPECT_FALSE(d.ok);
                EXPECT_FALSE(runGcm(true, key, iv, aad, msg, {}, {1000}, log).ok);
                // Cases with a long IV stay out of the valid and invalid counts, as the file may
                // call them valid.
                continue;
            }
            if (t.isValid()) {
                ++valid;
                EXPECT_TRUE(d.ok);
                EXPECT_EQ(toHex(d.text), toHex(msg));
                // Byte by byte for a quarter of the cases (each run rebuilds
                // the GHASH key).
                std::vector<std::vector<size_t>> ways = {{1000}};
                if (t.tcId % 4 == 0) {
                    ways.push_back({1});
                }
                for (const auto& pieces : ways) {
                    GcmResult e = runGcm(true, key, iv, aad, msg, {}, pieces, log);
                    ASSERT_TRUE(e.ok);
                    EXPECT_EQ(toHex(e.text), toHex(ct));
                    EXPECT_EQ(toHex(e.tag), toHex(tag));
                }
            } else {
                ++invalid;
                EXPECT_FALSE(d.ok);
                // Only an empty IV makes encryption fail too. With a modified tag the encryption
                // inputs are usable, so there is no refusal to expect.
                if (iv.empty()) {
                    EXPECT_FALSE(runGcm(true, key, iv, aad, msg, {}, {1000}, log).ok);
                }
            }
        }
    }
    // Lower bounds on the counts keep the test from passing when the loader yields few cases or
    // none of one kind.
    EXPECT_GT(valid, 200u);
    EXPECT_GT(invalid, 80u);
    EXPECT_GT(longIv, 0u);
}

TEST(GcmTest, IvLongerThanSixteenBytesIsRefused) {
    Bytes iv = randomBytes(60, 1);
    RecordingLog log;
    GcmResult e = runGcm(true, randomBytes(16, 2), iv, {}, randomBytes(10, 3), {}, {100}, log);
    EXPECT_FALSE(e.ok);
    EXPECT_NE(log.text().find("error: GCM IV longer than 16 bytes is not supported."),
              std::string::npos)
        << log.text();
}

TEST(GcmTest, EightByteBlockCipherIsIncompatible) {
    // A cipher whose block is not 16 bytes cannot run GCM.
    _zvCrypt* none = _zvCrypt::createNewCrypt(cipher::kNone);
    _zvSymSettings s;
    _zvCryptContext ctx;
    RecordingLog log;
    EXPECT_FALSE(none->gcm_encrypt_setup(&ctx, s, log));
    // The settings hold no IV either, yet only the incompatible cipher is reported, so that check
    // must come before the IV check.
    EXPECT_EQ(log.text(), "error: Incompatible encryption algorithm");
    // No table was made for a context that never ran GCM.
    EXPECT_EQ(ctx.gcm.tables, nullptr);
    ZavoraObject::deleteObject(none);
}

TEST(GcmTest, OneContextCarriesSeveralMessages) {
    // TLS keeps one context per direction and brackets every record.
    const GcmCase& a = kPaperCases[2];
    const GcmCase& b = kPaperCases[3];
    _zvCryptAes2 aes;
    _zvSymSettings s;
    s.cipherMode = cipher::kModeGcm;
    Bytes key = fromHex(a.key);
    s.setKeyLength(128, cipher::kAes);
    (void)s.secretKey.append(key.data(), 16);
    _zvCryptContext ctx;
    LogNull log;
    ASSERT_TRUE(aes.initCrypt(true, s, &ctx, log));
    // Both cases use the same key, so the single initCrypt serves all three messages. Repeating
    // the first after one with AAD and a partial last block shows that nothing of it carries over.
    for (const GcmCase* c : {&a, &b, &a}) {
        Bytes iv = fromHex(c->iv), aad = fromHex(c->aad), pt = fromHex(c->plain);
        s.setIvBytes(iv.data(), static_cast<uint32_t>(iv.size()));
        // append adds to what is there, so without this the third message would be authenticated
        // with the AAD of the second.
        s.additionalData.clear();
        (void)s.additionalData.append(aad.data(), static_cast<uint32_t>(aad.size()));
        DataBuffer out;
        ASSERT_TRUE(aes.gcm_encrypt_setup(&ctx, s, log));
        ASSERT_TRUE(
            aes.encryptSegment(&ctx, s, pt.data(), static_cast<uint32_t>(pt.size()), out, log));
        ASSERT_TRUE(aes.gcm_encrypt_finalize(&ctx, s, log));
        EXPECT_EQ(toHex(out.getData(), out.getSize()), c->cipherText);
        // authTag is not cleared between messages; the match shows that each finalisation replaces
        // the old tag instead of adding to it.
        EXPECT_EQ(toHex(s.authTag.getData(), s.authTag.getSize()), c->tag);
    }
}

}  // namespace
