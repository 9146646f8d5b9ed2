// Twofish: the published known-answer tests, Crypt::Twofish (perl) as the
// reference for random keys, round trips in every mode, key-length rules.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/cipher/CipherTestUtil.h"
#include "crypto/cipher/zvCryptTwofish.h"
#include "support/Hex.h"
#include "support/KnownAnswer.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

using namespace zavora;
using namespace zvtest;

namespace {

// The cipher must already be keyed and the block must hold 16 bytes, since the block functions get
// bare pointers with no length. The output goes to a buffer of its own, so the input stays usable
// for later comparisons.
Bytes encryptBlock(_zvCryptTwofish& c, const Bytes& block) {
    Bytes out(16);
    c.encryptBlock(block.data(), out.data());
    return out;
}

Bytes decryptBlock(_zvCryptTwofish& c, const Bytes& block) {
    Bytes out(16);
    c.decryptBlock(block.data(), out.data());
    return out;
}

// Runs a perl program (Crypt::Twofish from Debian's libcrypt-twofish-perl)
// and returns its output split into lines.
std::vector<std::string> runPerl(const std::string& program) {
    // The directory object has to stay alive until perl has read the script, so it belongs to the
    // whole function and not to a narrower scope.
    TempDir dir;
    std::string path = dir.write("ref.pl", program);
    bool ok = false;
    // Error output is merged into the result, so that a missing perl module shows up in the
    // failure message.
    std::string out = runCommand("perl " + path + " 2>&1", &ok);
    // ASSERT_TRUE cannot be used in a function that returns a value. The caller's check of the
    // line count stops the test instead.
    EXPECT_TRUE(ok) << out;
    return splitLines(out);
}

TEST(TwofishTest, FactoryMakesTheCipher) {
    _zvCrypt* c = _zvCrypt::createNewCrypt(cipher::kTwofish);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->algorithmId, cipher::kTwofish);
    EXPECT_STREQ(c->algorithmName.getString(), "twofish");
    EXPECT_EQ(c->blockSize, 16u);
    // The factory hands out a raw pointer, and the test has to release it itself.
    ZavoraObject::deleteObject(c);
}

// The published vectors: the three single ones, and the iterated tables for
// 128-, 192- and 256-bit keys followed through all 49 entries (each entry's
// key and text come from the two before it), every entry decrypted back.
TEST(TwofishTest, PublishedKnownAnswers) {
    KnownAnswerFile f = loadKnownAnswers(zvtest::testDataDir() + "/crypto/twofish_kat.txt");
    ASSERT_TRUE(f.found);
    LogNull log;
    size_t singles = 0;
    for (const KnownAnswer& v : f.blocks) {
        if (v.section != "SINGLE") {
            continue;
        }
        SCOPED_TRACE(v.describe());
        Bytes key = v.bytes("KEY");
        _zvCryptTwofish tf;
        ASSERT_TRUE(keyCipher(tf, static_cast<int32_t>(key.size() * 8), key, log));
        EXPECT_EQ(toHex(encryptBlock(tf, v.bytes("PT"))), toHex(v.bytes("CT")));
        EXPECT_EQ(toHex(decryptBlock(tf, v.bytes("CT"))), toHex(v.bytes("PT")));
        ++singles;
    }
    // The count makes the test fail if the file lost its single vectors or their section name
    // changed; the loop alone would then pass with nothing checked.
    EXPECT_EQ(singles, 3u);

    size_t checked = 0;
    for (int bits : {128, 192, 256}) {
        SCOPED_TRACE(bits);
        std::string section = "KEYSIZE=" + std::to_string(bits);
        size_t n = static_cast<size_t>(bits / 8);
        // Each table starts from an all-zero key and an all-zero text, and later entries follow
        // from these by the step at the end of the loop.
        Bytes key(n, 0);
        Bytes pt(16, 0);
        for (int i = 1; i <= 49; ++i) {
            // The key changes with every entry, so each round keys a new object.
            _zvCryptTwofish tf;
            ASSERT_TRUE(keyCipher(tf, bits, key, log));
            // In place, as the cipher allows.
            Bytes ct = pt;
            tf.encryptBlock(ct.data(), ct.data());
            EXPECT_EQ(toHex(decryptBlock(tf, ct)), toHex(pt)) << i;
            // The file need not list every round. Rounds without an entry still run, because later
            // ones depend on their results, and they still get the decryption check above.
            for (const KnownAnswer& v : f.blocks) {
                if (v.section != section || v.str("I") != std::to_string(i)) {
                    continue;
                }
                SCOPED_TRACE(v.describe());
                // An entry may give the ciphertext alone, in which case the derived key and text
                // are checked through it.
                if (v.has("KEY")) {
                    EXPECT_EQ(toHex(key), toHex(v.bytes("KEY")));
                    EXPECT_EQ(toHex(pt), toHex(v.bytes("PT")));
                }
                EXPECT_EQ(toHex(ct), toHex(v.bytes("CT")));
                ++checked;
            }
            // The next key is the current text followed by the old key, cut to the key size. With
            // 128 bits that is the text alone, with 192 the text and the first 8 old key bytes,
            // with 256 the text and the first 16. The key has to be built before pt is overwritten
            // with the ciphertext.
            Bytes next = pt;
            next.insert(next.end(), key.begin(), key.end());
            next.resize(n);
            key = next;
            pt = ct;
        }
    }
    // Twelve entries over the three key sizes. A lower count means that some entry was never
    // matched by section and round number.
    EXPECT_EQ(checked, 12u);
}

// Random keys of the three lengths and random blocks against Crypt::Twofish,
// in both directions; CBC and CTR over a longer text against the same
// primitive chained in perl.
TEST(TwofishTest, RandomKeysMatchCryptTwofish) {
    struct Case {
        Bytes key;
        Bytes block;
        Bytes iv;
        Bytes text;
    };
    std::vector<Case> cases;
    for (uint64_t i = 0; i < 24; ++i) {
        // The lengths cycle through 16, 24 and 32 bytes, while the text cycles through one to five
        // blocks. As 3 and 5 share no factor, the 24 cases cover all 15 pairs.
        size_t len = 16 + 8 * (i % 3);
        cases.push_back({randomBytes(len, 10 + i), randomBytes(16, 100 + i),
                         randomBytes(16, 200 + i), randomBytes(16 * (1 + i % 5), 300 + i)});
    }
    // The cases are written into the program as hex literals, so perl needs no input and answers
    // with one line per case, in the same order.
    std::ostringstream prog;
    prog << "use strict; use Crypt::Twofish;\nmy @cases = (\n";
    for (const Case& c : cases) {
        prog << "  ['" << toHex(c.key) << "', '" << toHex(c.block) << "', '" << toHex(c.iv)
             << "', '" << toHex(c.text) << "'],\n";
    }
    // The first characters of the raw string close the perl list opened above. The perl code
    // chains the bare block cipher itself: CBC without padding, and CTR with a 16-byte big-endian
    // counter. inc adds one to the last byte and moves left only while a byte wraps to zero, so an
    // ending of 01 ff becomes 02 00.
    prog << R"();
sub inc { my @b = unpack('C*', $_[0]); for (my $i = 15; $i >= 0; --$i) { $b[$i] = ($b[$i] + 1) & 255; last if $b[$i]; } return pack('C*', @b); }
for my $c (@cases) {
    my ($k, $b, $iv, $t) = map { pack('H*', $_) } @$c;
    my $tf = Crypt::Twofish->new($k);
    my ($cbc, $ctr, $prev, $ctrBlock) = ('', '', $iv, $iv);
    for (my $i = 0; $i < length($t); $i += 16) {
        $prev = $tf->encrypt(substr($t, $i, 16) ^ $prev);
        $cbc .= $prev;
        $ctr .= substr($t, $i, 16) ^ $tf->encrypt($ctrBlock);
        $ctrBlock = inc($ctrBlock);
    }
    print join(' ', map { unpack('H*', $_) } ($tf->encrypt($b), $tf->decrypt($b), $cbc, $ctr)), "\n";
}
)";
    std::vector<std::string> lines = runPerl(prog.str());
    // This must stop the test, because the loop below indexes lines by case number.
    ASSERT_EQ(lines.size(), cases.size());
    LogNull log;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("key " + toHex(c.key));
        std::istringstream words(lines[i]);
        std::string enc, dec, cbc, ctr;
        // The words come in the order of the perl print: block encrypted, block decrypted, CBC
        // text, CTR text. The decrypted word belongs to the random block itself, not to its
        // ciphertext.
        words >> enc >> dec >> cbc >> ctr;
        _zvCryptTwofish tf;
        ASSERT_TRUE(keyCipher(tf, static_cast<int32_t>(c.key.size() * 8), c.key, log));
        EXPECT_EQ(toHex(encryptBlock(tf, c.block)), enc);
        EXPECT_EQ(toHex(decryptBlock(tf, c.block)), dec);
        CipherSpec spec;
        spec.id = cipher::kTwofish;
        spec.keyBits = static_cast<int>(c.key.size() * 8);
        spec.key = c.key;
        spec.iv = c.iv;
        spec.mode = cipher::kModeCbc;
        EXPECT_EQ(toHex(cipherPieces(spec, true, c.text, {16, 32})), cbc);
        spec.mode = cipher::kModeCtr;
        // These pieces do not end on block boundaries, so key stream left over from one piece has
        // to be used at the start of the next. CBC above gets whole blocks.
        EXPECT_EQ(toHex(cipherPieces(spec, true, c.text, {5, 16, 27})), ctr);
    }
}

// Every mode restores the text, one-shot and in pieces; GCM checks its tag.
TEST(TwofishTest, RoundTripsInEveryMode) {
    Bytes key = randomBytes(32, 400);
    Bytes iv = randomBytes(16, 401);
    for (size_t len : {0u, 1u, 16u, 33u, 100u}) {
        Bytes pt = randomBytes(len, 402 + len);
        for (int mode : {cipher::kModeCbc, cipher::kModeEcb, cipher::kModeCfb, cipher::kModeCtr,
                         cipher::kModeOfb}) {
            SCOPED_TRACE(std::to_string(len) + " mode " + std::to_string(mode));
            CipherSpec spec;
            spec.id = cipher::kTwofish;
            spec.mode = mode;
            spec.keyBits = 256;
            spec.key = key;
            spec.iv = iv;
            bool ok = false;
            Bytes ct = cipherAll(spec, true, 0, pt, &ok);
            EXPECT_TRUE(ok);
            // For an empty text both sides would be empty strings and compare equal. Otherwise
            // just the first len bytes, two hex digits each, are compared, as the ciphertext may
            // be longer than the text.
            if (len != 0) {
                EXPECT_NE(toHex(ct).substr(0, 2 * len), toHex(pt));
            }
            EXPECT_EQ(toHex(cipherAll(spec, false, 0, ct, &ok)), toHex(pt));
            EXPECT_TRUE(ok);
            if (mode == cipher::kModeCtr) {
                // CTR has no block boundaries to respect, so odd pieces must give the one-shot
                // result at every length.
                EXPECT_EQ(toHex(cipherPieces(spec, true, pt, {1, 15, 7})), toHex(ct));
            } else if (len % 16 == 0 && len != 0 && mode != cipher::kModeCbc &&
                       mode != cipher::kModeEcb) {
                // Of the lengths tried only 16 gets here, and only for CFB and OFB.
                EXPECT_EQ(toHex(cipherPieces(spec, true, pt, {16})), toHex(ct));
            }
        }

        // GCM: the tag travels in the settings.
        _zvCrypt* c = _zvCrypt::createNewCrypt(cipher::kTwofish);
        ASSERT_NE(c, nullptr);
        _zvSymSettings s;
        s.cipherMode = cipher::kModeGcm;
        s.keyLengthBits = 256;
        (void)s.secretKey.append(key.data(), 32);
        // GCM gets the first 12 bytes of the IV, the nonce size for which it builds the counter
        // block directly.
        s.setIvBytes(iv.data(), 12);
        (void)s.additionalData.append("header", 6);
        DataBuffer in;
        DataBuffer ct;
        DataBuffer back;
        (void)in.append(pt.data(), static_cast<uint32_t>(pt.size()));
        LogNull log;
        // Encryption leaves the tag in s.authTag, and decryption reads it from there, so both
        // calls must use the same settings object.
        ASSERT_TRUE(c->encryptAll(s, in, ct, log));
        // GCM adds no padding, and the tag is not appended to the ciphertext.
        EXPECT_EQ(ct.getSize(), len);
        EXPECT_EQ(s.authTag.getSize(), 16u);
        EXPECT_TRUE(c->decryptAll(s, ct, back, log));
        EXPECT_EQ(toHex(back.getData(), back.getSize()), toHex(pt));
        // One flipped tag bit has to be enough for refusal. This holds for the empty text too,
        // since the tag also covers the additional data.
        s.authTag.getData()[0] ^= 1;
        back.clear();
        EXPECT_FALSE(c->decryptAll(s, ct, back, log));
        ZavoraObject::deleteObject(c);
    }
}

// A longer secretKey is cut to keyLengthBits; a shorter one is refused.
TEST(TwofishTest, KeyMaterialAgainstKeyLength) {
    Bytes k32 = randomBytes(32, 500);
    Bytes block = randomBytes(16, 501);
    LogNull log;
    _zvCryptTwofish cut;
    _zvCryptTwofish exact;
    ASSERT_TRUE(keyCipher(cut, 128, k32, log));
    ASSERT_TRUE(keyCipher(exact, 128, Bytes(k32.begin(), k32.begin() + 16), log));
    EXPECT_EQ(toHex(encryptBlock(cut, block)), toHex(encryptBlock(exact, block)));

    // The result under the valid 128-bit key is the reference for the refused setups below.
    Bytes before = encryptBlock(exact, block);
    struct {
        size_t keyLen;
        int32_t bits;
    } shortCases[] = {{16, 256}, {16, 192}, {23, 192}, {0, 128}, {31, 256}};
    for (const auto& c : shortCases) {
        SCOPED_TRACE(std::to_string(c.keyLen) + " " + std::to_string(c.bits));
        RecordingLog rec;
        EXPECT_FALSE(keyCipher(exact, c.bits, Bytes(k32.begin(), k32.begin() + c.keyLen), rec));
        EXPECT_EQ(rec.text(),
                  "enter: initCrypt_twofish\n"
                  "error: Not enough key material for twofish.\n"
                  "leave");
        // A refused setup must leave the earlier key in force, so the object still encrypts as
        // before.
        EXPECT_EQ(toHex(encryptBlock(exact, block)), toHex(before));
    }
}

// Only 128, 192 and 256 bits are Twofish key lengths; the previous tables
// stay when another is refused.
TEST(TwofishTest, UndefinedKeyLengthsAreRefused) {
    // 64 bytes are enough even for the 512-bit case, so a refusal below is due to the length
    // itself and not to missing key material.
    Bytes key = randomBytes(64, 600);
    Bytes block = randomBytes(16, 601);
    LogNull quiet;
    _zvCryptTwofish tf;
    ASSERT_TRUE(keyCipher(tf, 192, key, quiet));
    Bytes before = encryptBlock(tf, block);
    for (int32_t bits : {0, 64, 100, 127, 129, 160, 255, 257, 512, -128}) {
        SCOPED_TRACE(bits);
        RecordingLog log;
        EXPECT_FALSE(keyCipher(tf, bits, key, log));
        EXPECT_EQ(log.text(),
                  "enter: initCrypt_twofish\n"
                  "error: Invalid Twofish key length.\n"
                  "data: keyLengthBits = " +
                      std::to_string(bits) + "\nleave");
        EXPECT_EQ(toHex(encryptBlock(tf, block)), toHex(before));
    }
    // The same object must still accept the valid lengths after all those refusals.
    for (int32_t bits : {128, 192, 256}) {
        RecordingLog log;
        EXPECT_TRUE(keyCipher(tf, bits, key, log)) << bits;
        EXPECT_EQ(log.text(), "enter: initCrypt_twofish\nleave");
    }
}

}  // namespace
