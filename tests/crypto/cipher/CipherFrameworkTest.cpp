// The cipher factory, settings and the one-shot operations' padding and IV
// handling.

#include <gtest/gtest.h>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/cipher/CipherTestUtil.h"
#include "crypto/cipher/zvCrypt.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

using namespace zavora;
using namespace zvtest;

namespace {

// Ids the factory doesn't know, here 0, 1, 10, 11, 13 and -1, must give null rather than a default
// cipher, so every caller has to test the pointer. A non-null result belongs to the caller, who
// releases it with ZavoraObject::deleteObject.
TEST(CipherFrameworkTest, FactoryKeepsTheRequestedId) {
    _zvCrypt* aes = _zvCrypt::createNewCrypt(2);
    ASSERT_NE(aes, nullptr);
    EXPECT_EQ(aes->algorithmId, 2);
    EXPECT_STREQ(aes->algorithmName.getString(), "aes");
    EXPECT_EQ(aes->blockSize, 16u);
    _zvCrypt* none = _zvCrypt::createNewCrypt(5);
    ASSERT_NE(none, nullptr);
    EXPECT_STREQ(none->algorithmName.getString(), "none");
    EXPECT_EQ(none->blockSize, 1u);
    for (int id : {0, 1, 10, 11, 13, -1}) {
        EXPECT_EQ(_zvCrypt::createNewCrypt(id), nullptr) << id;
    }
    // The stream ciphers: 12 and 444 make the same ChaCha20 class.
    struct {
        int id;
        const char* name;
    } streams[] = {{9, "arc4"}, {12, "chacha20"}, {444, "chacha20"}};
    for (const auto& c : streams) {
        _zvCrypt* s = _zvCrypt::createNewCrypt(c.id);
        ASSERT_NE(s, nullptr) << c.id;
        EXPECT_EQ(s->algorithmId, c.id);
        EXPECT_STREQ(s->algorithmName.getString(), c.name);
        EXPECT_EQ(s->blockSize, 1u);
        // Settings left at their defaults are enough here: with a block size of 1 there is no
        // block to fill, so needsPadding has to say no.
        _zvSymSettings settings;
        EXPECT_FALSE(s->needsPadding(settings));
        ZavoraObject::deleteObject(s);
    }
    ZavoraObject::deleteObject(aes);
    ZavoraObject::deleteObject(none);
}

// setKeyLength returns the length it stores in keyLengthBits, and the rule depends on the
// algorithm id. For id 6, 100 drops to 96 and 20 rises to 32; id 3 caps 500 at 448; id 2 lifts 129
// to 192, while id 7 takes 150 down to 112. Id 9 keeps 77 as given, and the unknown id 777 ends at
// 56.
TEST(CipherFrameworkTest, KeyLengthNormalisation) {
    struct {
        int bits;
        int id;
        int expected;
    } cases[] = {{100, 6, 96},  {20, 6, 32},   {500, 3, 448},  {150, 7, 112}, {129, 2, 192},
                 {128, 2, 128}, {193, 4, 256}, {100, 777, 56}, {168, 7, 168}, {77, 9, 77}};
    for (const auto& c : cases) {
        _zvSymSettings s;
        EXPECT_EQ(s.setKeyLength(c.bits, c.id), c.expected) << c.bits << " " << c.id;
        EXPECT_EQ(s.keyLengthBits, c.expected);
    }
}

// The recorded length and the stored bytes can differ: 20 bytes in leave ivLength at 20 but only
// the first 16 in the buffer.
TEST(CipherFrameworkTest, IvBytesKeepSixteenAndRecordTheLength) {
    _zvSymSettings s;
    Bytes iv = randomBytes(20, 1);
    s.setIvBytes(iv.data(), 20);
    EXPECT_EQ(s.ivLength, 20);
    EXPECT_EQ(toHex(s.iv.getData(), s.iv.getSize()), toHex(iv.data(), 16));
    s.setIvBytes(iv.data(), 5);
    EXPECT_EQ(s.ivLength, 5);
    // Five bytes are followed by 11 zero bytes, the 22 hex digits here, so the buffer again holds
    // 16.
    EXPECT_EQ(toHex(s.iv.getData(), s.iv.getSize()), toHex(iv.data(), 5) + std::string(22, '0'));
    // A null pointer empties the buffer but leaves ivLength at 5; the 9 passed with it is ignored.
    s.setIvBytes(nullptr, 9);
    EXPECT_EQ(s.ivLength, 5);
    EXPECT_EQ(s.iv.getSize(), 0u);
    // With no IV stored, a block size of 1 needs none and gets null, while a block size of 8 makes
    // the settings grow an IV of 8 bytes in place.
    EXPECT_EQ(s.getIvPadded(1), nullptr);
    ASSERT_NE(s.getIvPadded(8), nullptr);
    EXPECT_EQ(s.iv.getSize(), 8u);
}

// The reference enciphers one block of sixteen 0x10 bytes under a zero IV. Matching it shows both
// that empty input still gets a full padding block and that a missing IV counts as 16 zero bytes.
TEST(CipherFrameworkTest, CbcOfEmptyInputIsOnePaddingBlock) {
    Bytes key = randomBytes(16, 1);
    bool ok = false;
    Bytes ct = aesAll(true, cipher::kModeCbc, 0, key, {}, {}, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ct.size(), 16u);
    Bytes ref = opensslEnc("aes-128-cbc", true, key, Bytes(16, 0), Bytes(16, 0x10));
    EXPECT_EQ(toHex(ct), toHex(ref));
    EXPECT_TRUE(aesAll(false, cipher::kModeCbc, 0, key, {}, ct, &ok).empty());
    EXPECT_TRUE(ok);
    // No ciphertext cannot carry PKCS#7 padding: refused with nothing.
    EXPECT_TRUE(aesAll(false, cipher::kModeCbc, 0, key, {}, {}, &ok).empty());
    EXPECT_FALSE(ok);
}

TEST(CipherFrameworkTest, PkcsPaddingRoundTripsEveryLengthAndMatchesOpenssl) {
    Bytes key = randomBytes(24, 2);
    Bytes iv = randomBytes(16, 3);
    for (size_t len : {1u, 15u, 16u, 17u, 31u, 32u, 100u}) {
        Bytes pt = randomBytes(len, len);
        Bytes padded = pt;
        // The count runs from 1 to 16, never 0: length 15 adds one byte, 16 adds a whole extra
        // block, and 100 adds 12 to reach 112. It is added by hand because opensslEnc runs with
        // -nopad.
        uint8_t n = static_cast<uint8_t>(16 - len % 16);
        padded.insert(padded.end(), n, n);
        bool ok = false;
        Bytes ct = aesAll(true, cipher::kModeCbc, 0, key, iv, pt, &ok);
        EXPECT_EQ(toHex(ct), toHex(opensslEnc("aes-192-cbc", true, key, iv, padded)));
        EXPECT_EQ(toHex(aesAll(false, cipher::kModeCbc, 0, key, iv, ct, &ok)), toHex(pt));
    }
}

// CFB and OFB use the cipher as a keystream, so 1, 15 or 33 bytes come out at the same length with
// no padding, and empty input succeeds with empty output.
TEST(CipherFrameworkTest, FeedbackModesKeepTheInputLength) {
    Bytes key = randomBytes(16, 4);
    Bytes iv = randomBytes(16, 5);
    for (int mode : {cipher::kModeCfb, cipher::kModeOfb}) {
        for (size_t len : {0u, 1u, 15u, 16u, 33u}) {
            Bytes pt = randomBytes(len, len + 7);
            bool ok = false;
            Bytes ct = aesAll(true, mode, 0, key, iv, pt, &ok);
            EXPECT_TRUE(ok);
            EXPECT_EQ(ct.size(), len);
            EXPECT_EQ(toHex(aesAll(false, mode, 0, key, iv, ct, &ok)), toHex(pt));
        }
    }
}

// The 20 bytes are padded to 32. A wrong key could by chance produce a valid ending such as 0x01,
// so the raw blocks are looked at first: a last byte above 16 can't be PKCS#7 padding, which makes
// the failure below certain for these seeds.
TEST(CipherFrameworkTest, WrongKeyFailsOnBadPaddingWithNothingOut) {
    Bytes pt = randomBytes(20, 1);
    bool ok = false;
    Bytes ct = aesAll(true, cipher::kModeCbc, 0, randomBytes(16, 1), {}, pt, &ok);
    Bytes wrongKey = randomBytes(16, 2);
    // Scheme 3 removes nothing: the raw deciphered blocks.
    Bytes raw = aesAll(false, cipher::kModeCbc, 3, wrongKey, {}, ct, &ok);
    ASSERT_EQ(raw.size(), 32u);
    ASSERT_GT(raw.back(), 16) << "seed gives a last byte that reads as padding";
    Bytes wrong = aesAll(false, cipher::kModeCbc, 0, wrongKey, {}, ct, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(wrong.empty());
}

// The three IV bytes are appended straight to the buffer instead of through setIvBytes, so it is
// encryptAll that must extend them to 16, and it does so in the caller's settings. Mode and
// padding scheme are left at their defaults, which the comparison shows to be CBC with PKCS#7
// padding.
TEST(CipherFrameworkTest, ShortIvIsZeroExtendedInTheSettings) {
    _zvCrypt* c = _zvCrypt::createNewCrypt(2);
    _zvSymSettings s;
    Bytes key = randomBytes(16, 9);
    (void)s.secretKey.append(key.data(), 16);
    s.setKeyLength(128, 2);
    (void)s.iv.append("\x01\x02\x03", 3);
    DataBuffer in, out;
    (void)in.append("0123456789abcdef", 16);
    LogNull log;
    ASSERT_TRUE(c->encryptAll(s, in, out, log));
    EXPECT_EQ(s.iv.getSize(), 16u);
    Bytes iv = fromHex("01020300000000000000000000000000");
    Bytes pt = bytesOf("0123456789abcdef");
    // The text is exactly one block, so the padding is a second block of 0x10 bytes.
    pt.insert(pt.end(), 16, 0x10);
    EXPECT_EQ(toHex(out.getData(), out.getSize()),
              toHex(opensslEnc("aes-128-cbc", true, key, iv, pt)));
    ZavoraObject::deleteObject(c);
}

// Both calls append to the same output instead of replacing it, hence "abc" twice. The second call
// also relies on the first having left the input intact.
TEST(CipherFrameworkTest, NoneCipherCopies) {
    _zvCrypt* c = _zvCrypt::createNewCrypt(5);
    _zvSymSettings s;
    DataBuffer in, out;
    (void)in.append("abc", 3);
    LogNull log;
    ASSERT_TRUE(c->encryptAll(s, in, out, log));
    ASSERT_TRUE(c->decryptAll(s, in, out, log));
    EXPECT_TRUE(out.equalsBytes("abcabc", 6));
    ZavoraObject::deleteObject(c);
}

// A one-shot GCM or ChaCha20-Poly1305 decryption that fails authentication
// (tag, ciphertext or additional data changed) appends nothing to the output:
// what was there before stays, and no deciphered byte is left behind it.
TEST(CipherFrameworkTest, AeadTagMismatchLeavesNoTextInTheOutput) {
    const struct {
        int id;
        int mode;
        uint32_t ivLen;
    } ciphers[] = {{cipher::kAes, cipher::kModeGcm, 12}, {cipher::kChaCha, cipher::kModeAead, 12}};
    // kNone is the control: without a round that succeeds, a decryption that refused everything
    // would pass the other three.
    enum Damage { kNone, kTag, kText, kAad };
    for (const auto& c : ciphers) {
        for (const Damage d : {kNone, kTag, kText, kAad}) {
            SCOPED_TRACE(std::to_string(c.id) + " " + std::to_string(d));
            const Bytes key = randomBytes(32, 7), iv = randomBytes(c.ivLen, 8),
                        aad = randomBytes(13, 9), pt = randomBytes(100, 10);
            // Both directions are set up by the same code, so apart from the tag only the
            // additional data passed in can differ between them.
            auto settings = [&](_zvSymSettings& s, const Bytes& a) {
                s.cipherMode = c.mode;
                (void)s.setKeyLength(256, c.id);
                (void)s.secretKey.append(key.data(), 32);
                s.setIvBytes(iv.data(), c.ivLen);
                (void)s.additionalData.append(a.data(), static_cast<uint32_t>(a.size()));
            };
            _zvCrypt* crypt = _zvCrypt::createNewCrypt(c.id);
            ASSERT_NE(crypt, nullptr);
            LogNull log;
            _zvSymSettings enc;
            settings(enc, aad);
            DataBuffer in, ct;
            (void)in.append(pt.data(), static_cast<uint32_t>(pt.size()));
            ASSERT_TRUE(crypt->encryptAll(enc, in, ct, log));
            // encryptAll leaves the tag in the settings, not at the end of the ciphertext;
            // decryption expects it in the same field, which is why it is copied across below.
            ASSERT_EQ(enc.authTag.getSize(), 16u);
            Bytes tag(enc.authTag.getData(), enc.authTag.getData() + 16);
            Bytes text(ct.getData(), ct.getData() + ct.getSize());
            Bytes a = aad;
            // Flips the top bit of byte 5 in a copy of the chosen part. The index is valid for all
            // three: the tag has 16 bytes, the text 100 and the additional data 13.
            if (d != kNone) {
                (d == kTag ? tag : d == kText ? text : a)[5] ^= 0x80;
            }

            // Fresh settings, so that nothing encryption left in its own can influence the result.
            _zvSymSettings dec;
            settings(dec, a);
            (void)dec.authTag.append(tag.data(), 16);
            DataBuffer ctIn, out;
            (void)ctIn.append(text.data(), static_cast<uint32_t>(text.size()));
            (void)out.append("keep", 4);
            RecordingLog dlog;
            const bool ok = crypt->decryptAll(dec, ctIn, out, dlog);
            EXPECT_EQ(ok, d == kNone) << dlog.text();
            // Checks the whole output, not just its size: "keep" alone after a failure, "keep"
            // followed by the 100 plaintext bytes after a success.
            EXPECT_EQ(toHex(Bytes(out.getData(), out.getData() + out.getSize())),
                      toHex(Bytes{'k', 'e', 'e', 'p'}) + (d == kNone ? toHex(pt) : ""));
            ZavoraObject::deleteObject(crypt);
        }
    }
}

}  // namespace
