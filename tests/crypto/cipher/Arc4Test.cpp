// ARC4: the RFC 6229 key streams for every key size of the package, the
// 1536-byte discard, `openssl enc -rc4`, OpenSSL's RC4 for key lengths 1 to
// 256 bytes (through python's ctypes), the key-length rules and the calls.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/cipher/CipherTestUtil.h"
#include "crypto/cipher/zvCryptArc4.h"
#include "support/Hex.h"
#include "support/KnownAnswer.h"
#include "support/RecordingLog.h"

using namespace zavora;
using namespace zvtest;

namespace {

const char* const kLegacy = "-provider legacy -provider default";

// The data run through ARC4 in pieces of the given sizes (cycled) on one
// context; {0} means one encryptAll call.
Bytes arc4(const Bytes& key, int keyBits, const Bytes& data, bool discard,
           const std::vector<size_t>& pieces = {0}) {
    _zvCrypt* c = _zvCrypt::createNewCrypt(cipher::kArc4);
    _zvSymSettings s;
    (void)s.secretKey.append(key.data(), static_cast<uint32_t>(key.size()));
    s.keyLengthBits = keyBits;
    s.arc4Discard1536 = discard ? 1 : 0;
    DataBuffer out;
    LogNull log;
    if (pieces.size() == 1 && pieces[0] == 0) {
        DataBuffer in;
        (void)in.append(data.data(), static_cast<uint32_t>(data.size()));
        EXPECT_TRUE(c->encryptAll(s, in, out, log));
    } else {
        _zvCryptContext ctx;
        EXPECT_TRUE(c->initCrypt(true, s, &ctx, log));
        bool ok = false;
        Bytes r = segmentPieces(*c, ctx, s, true, data, pieces, &ok);
        EXPECT_TRUE(ok);
        (void)out.append(r.data(), static_cast<uint32_t>(r.size()));
    }
    ZavoraObject::deleteObject(c);
    return Bytes(out.getData(), out.getData() + out.getSize());
}

// OpenSSL's RC4 key stream (n bytes) for each key, any length from 1 to 256
// bytes, through python's ctypes: the command-line tool fixes the key at 16.
std::vector<std::string> opensslRc4Streams(const std::vector<Bytes>& keys, size_t n) {
    std::ostringstream prog;
    prog << "import ctypes\n"
            "lc = ctypes.CDLL('libcrypto.so.3')\n"
            "P = ctypes.c_void_p\n"
            "lc.OSSL_PROVIDER_load.restype = P\n"
            "lc.OSSL_PROVIDER_load.argtypes = [P, ctypes.c_char_p]\n"
            "lc.EVP_CIPHER_fetch.restype = P\n"
            "lc.EVP_CIPHER_fetch.argtypes = [P, ctypes.c_char_p, ctypes.c_char_p]\n"
            "lc.EVP_CIPHER_CTX_new.restype = P\n"
            "lc.EVP_CipherInit_ex2.argtypes = [P, P, ctypes.c_char_p, ctypes.c_char_p, "
            "ctypes.c_int, P]\n"
            "lc.EVP_CIPHER_CTX_set_key_length.argtypes = [P, ctypes.c_int]\n"
            "lc.EVP_CipherUpdate.argtypes = [P, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int), "
            "ctypes.c_char_p, ctypes.c_int]\n"
            "lc.EVP_CIPHER_CTX_free.argtypes = [P]\n"
            "assert lc.OSSL_PROVIDER_load(None, b'legacy')\n"
            "assert lc.OSSL_PROVIDER_load(None, b'default')\n"
            "rc4 = lc.EVP_CIPHER_fetch(None, b'RC4', None)\n"
            "assert rc4\n"
            "for k in [\n";
    for (const Bytes& k : keys) {
        prog << "'" << toHex(k) << "',\n";
    }
    prog << "]:\n"
            "  key = bytes.fromhex(k)\n"
            "  ctx = lc.EVP_CIPHER_CTX_new()\n"
            "  assert lc.EVP_CipherInit_ex2(ctx, rc4, None, None, 1, None) == 1\n"
            "  assert lc.EVP_CIPHER_CTX_set_key_length(ctx, len(key)) == 1\n"
            "  assert lc.EVP_CipherInit_ex2(ctx, None, key, None, 1, None) == 1\n"
            "  out = ctypes.create_string_buffer("
         << n + 16
         << ")\n"
            "  outl = ctypes.c_int(0)\n"
            "  assert lc.EVP_CipherUpdate(ctx, out, ctypes.byref(outl), bytes("
         << n << "), " << n
         << ") == 1\n"
            "  lc.EVP_CIPHER_CTX_free(ctx)\n"
            "  print(out.raw[:outl.value].hex())\n";
    bool ok = false;
    std::string text = runPython(prog.str(), &ok);
    EXPECT_TRUE(ok) << text;
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    EXPECT_EQ(lines.size(), keys.size());
    lines.resize(keys.size());
    return lines;
}

// RFC 6229: 16 key-stream bytes at offsets up to 4096 for keys of 40 to 256
// bits; arc4.txt adds 160-bit keys. Each key's stream is produced one-shot
// and in odd pieces; with the discard flag it must equal the stream from
// offset 1536 on.
TEST(Arc4Test, Rfc6229EveryKeySize) {
    const std::string dir = cryptographyVectorsDir() + "/ciphers/ARC4/";
    size_t checked = 0;
    for (const char* name :
         {"rfc-6229-40.txt", "rfc-6229-56.txt", "rfc-6229-64.txt", "rfc-6229-80.txt",
          "rfc-6229-128.txt", "rfc-6229-192.txt", "rfc-6229-256.txt", "arc4.txt"}) {
        KnownAnswerFile f = loadKnownAnswers(dir + name);
        ASSERT_FALSE(f.blocks.empty()) << name;
        std::map<std::string, std::vector<const KnownAnswer*>> byKey;
        for (const KnownAnswer& v : f.blocks) {
            byKey[v.str("KEY")].push_back(&v);
        }
        for (const auto& [keyHex, entries] : byKey) {
            Bytes key = fromHex(keyHex);
            int bits = static_cast<int>(key.size() * 8);
            Bytes zeros(4112, 0);
            Bytes whole = arc4(key, bits, zeros, false);
            Bytes pieces = arc4(key, bits, zeros, false, {1, 7, 300, 16, 1000});
            Bytes skipped = arc4(key, bits, Bytes(4112 - 1536, 0), true);
            EXPECT_EQ(toHex(pieces), toHex(whole));
            for (const KnownAnswer* v : entries) {
                SCOPED_TRACE(v->describe());
                size_t off = std::stoul(v->str("OFFSET"));
                Bytes plain = v->bytes("PLAINTEXT");
                Bytes expected = v->bytes("CIPHERTEXT");
                ASSERT_LE(off + plain.size(), whole.size());
                Bytes got(plain.size());
                for (size_t i = 0; i < plain.size(); ++i) {
                    got[i] = static_cast<uint8_t>(plain[i] ^ whole[off + i]);
                }
                EXPECT_EQ(toHex(got), toHex(expected));
                if (off >= 1536) {
                    for (size_t i = 0; i < plain.size(); ++i) {
                        got[i] = static_cast<uint8_t>(plain[i] ^ skipped[off - 1536 + i]);
                    }
                    EXPECT_EQ(toHex(got), toHex(expected)) << "discard";
                }
                ++checked;
            }
        }
    }
    EXPECT_EQ(checked, 8u * 36u);
}

TEST(Arc4Test, MatchesOpensslEncOnRandomKeys) {
    for (uint64_t i = 0; i < 8; ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        // rc4 keys 16 bytes, rc4-40 keys 5 bytes.
        bool forty = i % 4 == 3;
        Bytes key = randomBytes(forty ? 5 : 16, 60 + i);
        Bytes plain = randomBytes(1 + (i * 389) % 2000, 70 + i);
        Bytes ref = opensslEnc(forty ? "rc4-40" : "rc4", true, key, {}, plain, nullptr, kLegacy);
        EXPECT_EQ(toHex(arc4(key, static_cast<int>(key.size() * 8), plain, false)), toHex(ref));
        EXPECT_EQ(toHex(arc4(key, static_cast<int>(key.size() * 8), plain, false, {13, 64})),
                  toHex(ref));
    }
}

// Key lengths are keyLengthBits / 8 bytes: 0 bits means one byte, more than
// 2048 bits means 256 bytes, and bytes the key buffer lacks are zeros (which
// is what OpenSSL's rc4 does with a short hex key).
TEST(Arc4Test, KeyLengthRules) {
    std::vector<Bytes> keys;
    std::vector<std::pair<Bytes, int>> ours;  // key buffer, keyLengthBits
    for (size_t n : {1, 2, 3, 5, 13, 16, 31, 64, 100, 255, 256}) {
        Bytes k = randomBytes(n, 900 + n);
        keys.push_back(k);
        ours.emplace_back(k, static_cast<int>(8 * n));
    }
    Bytes big = randomBytes(300, 77);
    keys.emplace_back(big.begin(), big.begin() + 256);
    ours.emplace_back(big, 4096);  // 512 bytes asked, 256 used
    ours.back().second = 4096;
    keys.emplace_back(big.begin(), big.begin() + 256);
    ours.emplace_back(big, 8 * 300);
    keys.emplace_back(big.begin(), big.begin() + 1);
    ours.emplace_back(big, 0);  // 0 bits: one key byte
    keys.emplace_back(big.begin(), big.begin() + 1);
    ours.emplace_back(big, 15);  // 15 bits: one byte
    keys.emplace_back(big.begin(), big.begin() + 1);
    ours.emplace_back(big, -64);
    Bytes shortKey = randomBytes(5, 78);
    Bytes padded = shortKey;
    padded.resize(16, 0);
    keys.push_back(padded);
    ours.emplace_back(shortKey, 128);  // 16 bytes asked, 5 given
    keys.push_back(Bytes(16, 0));
    ours.emplace_back(Bytes{}, 128);  // no key bytes at all

    std::vector<std::string> ref = opensslRc4Streams(keys, 600);
    for (size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i) + " bits " + std::to_string(ours[i].second));
        EXPECT_EQ(toHex(arc4(ours[i].first, ours[i].second, Bytes(600, 0), false)), ref[i]);
    }
    // The command-line tool agrees on the zero-extended short key.
    Bytes cli = opensslEnc("rc4", true, shortKey, {}, Bytes(600, 0), nullptr, kLegacy);
    EXPECT_EQ(toHex(cli), ref[ref.size() - 2]);
}

TEST(Arc4Test, RoundTripAppendsAndNeedsAContext) {
    Bytes key = randomBytes(16, 1);
    Bytes plain = randomBytes(1000, 2);
    Bytes ct = arc4(key, 128, plain, true);
    EXPECT_EQ(toHex(arc4(key, 128, ct, true)), toHex(plain));

    _zvCryptArc4 c;
    _zvSymSettings s;
    (void)s.secretKey.append(key.data(), 16);
    s.keyLengthBits = 128;
    RecordingLog log;
    EXPECT_FALSE(c.initCrypt(true, s, nullptr, log));
    EXPECT_EQ(log.text(),
              "enter: initCrypt_arc4\nerror: ARC4 needs context for initialization.\nleave");
    _zvCryptContext ctx;
    ASSERT_TRUE(c.initCrypt(false, s, &ctx, log));
    DataBuffer out;
    (void)out.append("xy", 2);
    EXPECT_TRUE(c.decryptStream(&ctx, nullptr, 0, out, log));
    EXPECT_FALSE(c.decryptStream(&ctx, nullptr, 3, out, log));
    ASSERT_TRUE(c.decryptStream(&ctx, plain.data(), 10, out, log));
    ASSERT_TRUE(c.encryptStream(&ctx, plain.data() + 10, 990, out, log));
    ASSERT_EQ(out.getSize(), 1002u);
    EXPECT_EQ(toHex(out.getData() + 2, 1000), toHex(arc4(key, 128, plain, false)));
}

}  // namespace
