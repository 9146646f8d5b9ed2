// ChaCha20-Poly1305 (cipher mode 7): the RFC 8439 and package vectors
// through the one-shot and segment operations, the Wycheproof file (also
// through each ChaCha20 kernel and Poly1305 step built in), python's
// ChaCha20Poly1305 on random cases and on lengths around every kernel's
// block boundaries (each kernel and step again), every length to 1100 bytes
// against the portable parts, and the nonce, key, tag and length rules.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/base/ByteOrder.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/cipher/ChaCha20Core.h"
#include "crypto/cipher/CipherTestUtil.h"
#include "crypto/cipher/Poly1305Core.h"
#include "crypto/cipher/zvCryptChaCha.h"
#include "support/Hex.h"
#include "support/KnownAnswer.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/Wycheproof.h"

using namespace zavora;
using namespace zvtest;

namespace {

struct Aead {
    Bytes key, nonce, aad, text, tag;
};

struct AeadResult {
    Bytes text;
    Bytes tag;
    bool ok = false;
};

void fill(_zvSymSettings& s, const Aead& a) {
    s.cipherMode = cipher::kModeAead;
    (void)s.secretKey.append(a.key.data(), static_cast<uint32_t>(a.key.size()));
    s.setIvBytes(a.nonce.data(), static_cast<uint32_t>(a.nonce.size()));
    (void)s.additionalData.append(a.aad.data(), static_cast<uint32_t>(a.aad.size()));
    (void)s.authTag.append(a.tag.data(), static_cast<uint32_t>(a.tag.size()));
}

// encryptAll / decryptAll (decryption checks a.tag).
AeadResult aeadAll(bool encrypt, const Aead& a, LogBase& log) {
    _zvCrypt* c = _zvCrypt::createNewCrypt(cipher::kChaCha);
    _zvSymSettings s;
    fill(s, a);
    DataBuffer in, out;
    (void)in.append(a.text.data(), static_cast<uint32_t>(a.text.size()));
    AeadResult r;
    r.ok = encrypt ? c->encryptAll(s, in, out, log) : c->decryptAll(s, in, out, log);
    r.text.assign(out.getData(), out.getData() + out.getSize());
    r.tag.assign(s.authTag.getData(), s.authTag.getData() + s.authTag.getSize());
    ZavoraObject::deleteObject(c);
    return r;
}

// One message on a kept object and context as the TLS engine runs it:
// initCrypt, set-up, segments of the given sizes (cycled), finalize.
AeadResult aeadRecord(_zvCrypt& c, _zvCryptContext& ctx, bool encrypt, const Aead& a,
                      const std::vector<size_t>& pieces, LogBase& log) {
    _zvSymSettings s;
    fill(s, a);
    AeadResult r;
    if (!c.initCrypt(encrypt, s, &ctx, log) ||
        !(encrypt ? c.aead_encrypt_setup(&ctx, s, log) : c.aead_decrypt_setup(&ctx, s, log))) {
        return r;
    }
    bool ok = false;
    r.text = segmentPieces(c, ctx, s, encrypt, a.text, pieces, &ok);
    r.ok = ok && (encrypt ? c.aead_encrypt_finalize(&ctx, s, log)
                          : c.aead_decrypt_finalize(&ctx, s, log));
    r.tag.assign(s.authTag.getData(), s.authTag.getData() + s.authTag.getSize());
    return r;
}

AeadResult aeadPieces(bool encrypt, const Aead& a, const std::vector<size_t>& pieces) {
    _zvCryptChaCha c;
    _zvCryptContext ctx;
    LogNull log;
    return aeadRecord(c, ctx, encrypt, a, pieces, log);
}

// Every path encrypts a.text to ct with a.tag's value as the tag, and
// decrypts it back; pieces are multiples of 64 bytes but for the last.
void checkAllPaths(const Aead& a, const Bytes& ct) {
    LogNull log;
    Aead enc = a;
    enc.tag.clear();
    AeadResult e = aeadAll(true, enc, log);
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(toHex(e.text), toHex(ct));
    EXPECT_EQ(toHex(e.tag), toHex(a.tag));
    Aead dec = a;
    dec.text = ct;
    AeadResult d = aeadAll(false, dec, log);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(toHex(d.text), toHex(a.text));
    for (auto pieces : {std::vector<size_t>{64}, {128, 320}, {1 << 20}}) {
        AeadResult pe = aeadPieces(true, enc, pieces);
        EXPECT_TRUE(pe.ok);
        EXPECT_EQ(toHex(pe.text) + toHex(pe.tag), toHex(ct) + toHex(a.tag)) << pieces[0];
        AeadResult pd = aeadPieces(false, dec, pieces);
        EXPECT_TRUE(pd.ok);
        EXPECT_EQ(toHex(pd.text), toHex(a.text)) << pieces[0];
    }
}

TEST(ChaCha20Poly1305Test, Rfc8439Section282) {
    Aead a;
    a.key = fromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    a.nonce = fromHex("070000004041424344454647");
    a.aad = fromHex("50515253c0c1c2c3c4c5c6c7");
    a.text = bytesOf(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
        "future, sunscreen would be it.");
    a.tag = fromHex("1ae10b594f09e26a7e902ecbd0600691");
    checkAllPaths(a, fromHex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63d"
                             "bea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692dd"
                             "bd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4de"
                             "f08e4b7a9de576d26586cec64b6116"));
}

// The one-time Poly1305 key is the first half of block 0 (RFC 8439 section
// 2.6; the keys of appendix A.4): with no AAD and no text the tag is that
// key's MAC of the two zero lengths, which openssl computes here.
TEST(ChaCha20Poly1305Test, OneTimeKeyIsTheFirstHalfOfBlockZero) {
    struct {
        const char* key;
        const char* nonce;
        const char* polyKey;
    } cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000",
         "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"},
        {"0000000000000000000000000000000000000000000000000000000000000001",
         "000000000000000000000002",
         "ecfa254f845f647473d3cb140da9e87606cb33066c447b87bc2666dde3fbb739"},
        {"1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0",
         "000000000000000000000002",
         "965e3bc6f9ec7ed9560808f4d229f94b137ff275ca9b3fcbdd59deaad23310ae"},
    };
    TempDir dir;
    std::string zeros = dir.write("lengths", std::string(16, '\0'));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.polyKey);
        bool ok = false;
        std::string mac = runCommand(
            std::string("openssl mac -macopt hexkey:") + c.polyKey + " -in " + zeros + " POLY1305",
            &ok);
        ASSERT_TRUE(ok) << mac;
        Aead a{fromHex(c.key), fromHex(c.nonce), {}, {}, fromHex(mac.substr(0, 32))};
        checkAllPaths(a, {});
    }
}

// The package's ChaCha20Poly1305 files: RFC 8439 section 2.8.2 and appendix
// A.5, and the padding and nonce edge cases collected by two other
// implementations.
TEST(ChaCha20Poly1305Test, PackageVectors) {
    const std::string dir = cryptographyVectorsDir() + "/ciphers/ChaCha20Poly1305/";
    size_t checked = 0;
    KnownAnswerFile b = loadKnownAnswers(dir + "boringssl.txt");
    for (const KnownAnswer& v : b.blocks) {
        SCOPED_TRACE(v.describe());
        Aead a{v.bytes("KEY"), v.bytes("NONCE"), v.bytes("AD"), v.bytes("IN"), v.bytes("TAG")};
        checkAllPaths(a, v.bytes("CT"));
        ++checked;
    }
    KnownAnswerFile o = loadKnownAnswers(dir + "openssl.txt");
    for (const KnownAnswer& v : o.blocks) {
        SCOPED_TRACE(v.describe());
        Aead a{v.bytes("Key"), v.bytes("IV"), v.bytes("AAD"), v.bytes("Plaintext"), v.bytes("Tag")};
        if (v.str("Result") == "CIPHERFINAL_ERROR") {
            a.text = v.bytes("Ciphertext");
            LogNull log;
            EXPECT_FALSE(aeadAll(false, a, log).ok);
            EXPECT_FALSE(aeadPieces(false, a, {64}).ok);
        } else {
            checkAllPaths(a, v.bytes("Ciphertext"));
        }
        ++checked;
    }
    EXPECT_EQ(checked, 71u);
}

TEST(ChaCha20Poly1305Test, Wycheproof) {
    WycheproofFile f;
    std::string error;
    ASSERT_TRUE(loadWycheproof(wycheproofPath("chacha20_poly1305_test.json"), f, &error))
        << error;
    EXPECT_EQ(f.testCount(), 325u);
    size_t valid = 0, invalid = 0;
    for (const WycheproofGroup& g : f.groups) {
        for (const WycheproofTest& t : g.tests) {
            SCOPED_TRACE(t.describe());
            Aead a{t.hex("key"), t.hex("iv"), t.hex("aad"), t.hex("msg"), {}};
            LogNull log;
            if (t.isValid()) {
                ++valid;
                AeadResult e = aeadAll(true, a, log);
                ASSERT_TRUE(e.ok);
                EXPECT_EQ(toHex(e.text), t.str("ct"));
                EXPECT_EQ(toHex(e.tag), t.str("tag"));
            } else {
                ASSERT_TRUE(t.isInvalid());
                ++invalid;
                if (t.hasFlag("InvalidNonceSize")) {
                    EXPECT_FALSE(aeadAll(true, a, log).ok);
                }
            }
            Aead d{a.key, a.nonce, a.aad, t.hex("ct"), t.hex("tag")};
            AeadResult r = aeadAll(false, d, log);
            EXPECT_EQ(r.ok, t.isValid());
            if (t.isValid()) {
                EXPECT_EQ(toHex(r.text), t.str("msg"));
            }
        }
    }
    EXPECT_EQ(valid, 256u);
    EXPECT_EQ(invalid, 69u);
}

// Python's ChaCha20Poly1305 seal of each case (ciphertext then tag, in
// hex), one line a case; fewer lines when python fails (its output is then
// in `failure`).
std::vector<std::string> pythonSeals(const std::vector<Aead>& cases, std::string& failure) {
    std::ostringstream prog;
    prog << "from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305\n"
            "h=bytes.fromhex\n"
            "for k,n,a,p in [\n";
    for (const Aead& c : cases) {
        prog << "('" << toHex(c.key) << "','" << toHex(c.nonce) << "','" << toHex(c.aad) << "','"
             << toHex(c.text) << "'),\n";
    }
    prog << "]:\n  print(ChaCha20Poly1305(h(k)).encrypt(h(n),h(p),h(a)).hex())\n";
    bool ok = false;
    failure = runPython(prog.str(), &ok);
    std::vector<std::string> seals;
    std::istringstream lines(failure);
    for (std::string line; ok && std::getline(lines, line);) {
        seals.push_back(line);
    }
    return seals;
}

TEST(ChaCha20Poly1305Test, MatchesPythonOnRandomCases) {
    std::vector<Aead> cases;
    for (uint64_t i = 0; i < 40; ++i) {
        Aead c;
        c.key = randomBytes(32, 1000 + i);
        c.nonce = randomBytes(12, 2000 + i);
        c.aad = randomBytes((i * 37) % 101, 3000 + i);
        c.text = randomBytes((i * 263) % 1001, 4000 + i);
        cases.push_back(c);
    }
    std::string failure;
    const std::vector<std::string> seals = pythonSeals(cases, failure);
    ASSERT_EQ(seals.size(), cases.size()) << failure;
    // All the records through one object and context, as one direction of
    // a TLS connection.
    _zvCryptChaCha enc, dec;
    _zvCryptContext encCtx, decCtx;
    LogNull log;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string& line = seals[i];
        Bytes expected = fromHex(line);
        Aead& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        Bytes ct(expected.begin(), expected.end() - 16);
        c.tag.assign(expected.end() - 16, expected.end());
        checkAllPaths(c, ct);
        Aead e = c;
        e.tag.clear();
        AeadResult r = aeadRecord(enc, encCtx, true, e, {64 * (1 + i % 3)}, log);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(toHex(r.text) + toHex(r.tag), line);
        Aead d = c;
        d.text = ct;
        r = aeadRecord(dec, decCtx, false, d, {1 << 20}, log);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(toHex(r.text), toHex(c.text));
    }
}

// The Poly1305 tag of msg (a multiple of 16 bytes) through one wide step
// (null: the portable step alone), as _zvPoly1305 uses it.
Bytes macWith(const poly1305::Kernel* step, const uint8_t* key, const Bytes& msg) {
    poly1305::Limbs r = poly1305::loadR(key);
    poly1305::Limbs h{};
    const uint8_t* p = msg.data();
    size_t n = msg.size() / 16;
    if (step != nullptr) {
        poly1305::Powers pw{};
        step->prepare(r, pw);
        const size_t wide = n - n % step->stride;
        step->blocks(h, pw, p, wide);
        p += 16 * wide;
        n -= wide;
    }
    poly1305::blocksPortable(h, r, p, n, 1);
    Bytes tag(16);
    poly1305::finish(h, key + 16, tag.data());
    return tag;
}

// RFC 8439 section 2.8 from the parts: the text through one ChaCha20 kernel
// from block 1 (XOR: either direction), with the Poly1305 key from block 0.
Bytes streamWith(chacha20::XorBlocksFn kernel, const Aead& a, uint8_t polyKey[64]) {
    uint32_t st[16];
    chacha20::keySetup(st, a.key.data(), 32);
    st[12] = 0;
    for (int i = 0; i < 3; ++i) {
        st[13 + i] = loadLe32(a.nonce.data() + 4 * i);
    }
    chacha20::blockFunction(st, polyKey);
    st[12] = 1;
    Bytes out = a.text;
    const size_t whole = out.size() / 64;
    kernel(st, out.data(), out.data(), whole);
    if (out.size() % 64 != 0) {
        uint8_t last[64] = {};
        std::copy(out.begin() + 64 * whole, out.end(), last);
        kernel(st, last, last, 1);
        std::copy(last, last + out.size() % 64, out.begin() + 64 * whole);
    }
    return out;
}

// The tag of the MAC data (AAD and ciphertext, each padded to 16 bytes, and
// both lengths) through one Poly1305 step.
Bytes tagWith(const poly1305::Kernel* step, const uint8_t* polyKey, const Bytes& aad,
              const Bytes& ct) {
    Bytes mac = aad;
    mac.resize((mac.size() + 15) / 16 * 16);
    mac.insert(mac.end(), ct.begin(), ct.end());
    mac.resize((mac.size() + 15) / 16 * 16 + 16);
    storeLe64(mac.data() + mac.size() - 16, aad.size());
    storeLe64(mac.data() + mac.size() - 8, ct.size());
    return macWith(step, polyKey, mac);
}

// Seals a.text: ct || tag.
Bytes sealWith(chacha20::XorBlocksFn kernel, const poly1305::Kernel* step, const Aead& a) {
    uint8_t polyKey[64];
    Bytes ct = streamWith(kernel, a, polyKey);
    Bytes tag = tagWith(step, polyKey, a.aad, ct);
    ct.insert(ct.end(), tag.begin(), tag.end());
    return ct;
}

// Opens a.text as ciphertext: the plaintext, and in `tag` the tag it must carry.
Bytes openWith(chacha20::XorBlocksFn kernel, const poly1305::Kernel* step, const Aead& a,
               Bytes& tag) {
    uint8_t polyKey[64];
    Bytes plain = streamWith(kernel, a, polyKey);
    tag = tagWith(step, polyKey, a.aad, a.text);
    return plain;
}

// Text lengths on both sides of the ChaCha20 batches (1, 4, 8 and 16 blocks),
// of the 8 KiB pieces in which the text meets the authenticator and of a
// TLS record; AAD lengths around Poly1305's block, its eight-block step and
// its 32-block loop. Python's ChaCha20Poly1305 is the reference for the
// process's own path (the portable one under ZAVORA_CPU=portable) and for
// every ChaCha20 kernel and Poly1305 step this processor can run.
TEST(ChaCha20Poly1305Test, MatchesPythonAroundKernelBoundaries) {
    const size_t textLengths[] = {0,    1,    63,   64,   65,    255,   256,   257,
                                  511,  512,  513,  1023, 1024,  1025,  2047,  2048,
                                  8191, 8192, 8193, 16383, 16384, 16385};
    const size_t aadLengths[] = {0, 13, 1, 15, 16, 17, 127, 128, 129, 255, 256, 257, 511, 512, 513};
    std::vector<Aead> cases;
    for (size_t i = 0; i < sizeof(textLengths) / sizeof(textLengths[0]); ++i) {
        Aead c;
        c.key = randomBytes(32, 5000 + i);
        c.nonce = randomBytes(12, 6000 + i);
        c.aad = randomBytes(aadLengths[i % (sizeof(aadLengths) / sizeof(aadLengths[0]))], 7000 + i);
        c.text = randomBytes(textLengths[i], 8000 + i);
        cases.push_back(c);
    }
    std::string failure;
    const std::vector<std::string> seals = pythonSeals(cases, failure);
    ASSERT_EQ(seals.size(), cases.size()) << failure;
    size_t kernelCount = 0, stepCount = 0;
    const chacha20::Kernel* kernels = chacha20::kernels(&kernelCount);
    const poly1305::Kernel* steps = poly1305::kernels(&stepCount);
    for (size_t i = 0; i < cases.size(); ++i) {
        Aead& c = cases[i];
        const std::string& line = seals[i];
        SCOPED_TRACE("text " + std::to_string(c.text.size()) + " aad " +
                     std::to_string(c.aad.size()));
        Bytes expected = fromHex(line);
        ASSERT_EQ(expected.size(), c.text.size() + 16);
        Bytes ct(expected.begin(), expected.end() - 16);
        c.tag.assign(expected.end() - 16, expected.end());
        checkAllPaths(c, ct);
        for (size_t k = 0; k < kernelCount; ++k) {
            if (kernels[k].available) {
                EXPECT_EQ(toHex(sealWith(kernels[k].fn, nullptr, c)), line) << kernels[k].name;
            }
        }
        for (size_t k = 0; k < stepCount; ++k) {
            if (steps[k].available) {
                EXPECT_EQ(toHex(sealWith(chacha20::xorBlocksPortable, &steps[k], c)), line)
                    << steps[k].name;
            }
        }
    }
}

// The Wycheproof file through each ChaCha20 kernel and each Poly1305 step by
// name (each kernel with the portable step, each step with the portable
// kernel): the tag over the given ciphertext matches exactly for the valid
// cases, which also decrypt to the message.
TEST(ChaCha20Poly1305Test, WycheproofOnEveryKernel) {
    WycheproofFile f;
    std::string error;
    ASSERT_TRUE(loadWycheproof(wycheproofPath("chacha20_poly1305_test.json"), f, &error)) << error;
    size_t kernelCount = 0, stepCount = 0;
    const chacha20::Kernel* kernels = chacha20::kernels(&kernelCount);
    const poly1305::Kernel* steps = poly1305::kernels(&stepCount);
    std::vector<std::pair<std::string, std::pair<chacha20::XorBlocksFn, const poly1305::Kernel*>>>
        paths;
    for (size_t k = 0; k < kernelCount; ++k) {
        if (kernels[k].available) {
            paths.push_back({std::string("chacha20 ") + kernels[k].name, {kernels[k].fn, nullptr}});
        }
    }
    for (size_t k = 0; k < stepCount; ++k) {
        if (steps[k].available) {
            paths.push_back({std::string("poly1305 ") + steps[k].name,
                             {chacha20::xorBlocksPortable, &steps[k]}});
        }
    }
    size_t checked = 0;
    for (const WycheproofGroup& g : f.groups) {
        for (const WycheproofTest& t : g.tests) {
            Bytes nonce = t.hex("iv");
            if (nonce.size() != 12 || t.hex("key").size() != 32) {
                continue;  // refused by the AEAD before any kernel runs
            }
            SCOPED_TRACE(t.describe());
            Aead a{t.hex("key"), nonce, t.hex("aad"), t.hex("ct"), {}};
            for (const auto& path : paths) {
                Bytes tag;
                Bytes plain = openWith(path.second.first, path.second.second, a, tag);
                EXPECT_EQ(toHex(tag) == t.str("tag"), t.isValid()) << path.first;
                if (t.isValid()) {
                    EXPECT_EQ(toHex(plain), t.str("msg")) << path.first;
                }
            }
            ++checked;
        }
    }
    EXPECT_GE(checked, 300u);
}

// The AEAD object (the process's own kernel and step) against the portable
// parts on every text length from 0 to 1100 bytes and around 16 KiB, sealed
// in one piece, opened in pieces of 64 bytes and the rest, and sealed on a
// misaligned copy; and one 1100-byte text cut at every 64-byte boundary.
TEST(ChaCha20Poly1305Test, EveryLengthMatchesThePortableParts) {
    Aead base{randomBytes(32, 61), randomBytes(12, 62), randomBytes(13, 63), {}, {}};
    Bytes text = randomBytes(16 * 1024 + 80, 64);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 1100; ++n) {
        lengths.push_back(n);
    }
    for (size_t n : {16383, 16384, 16385, 16384 + 64}) {
        lengths.push_back(n);
    }
    for (size_t n : lengths) {
        Aead a = base;
        a.text.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
        const std::string want = toHex(sealWith(chacha20::xorBlocksPortable, nullptr, a));
        AeadResult e = aeadPieces(true, a, {1 << 20});
        ASSERT_TRUE(e.ok) << n;
        ASSERT_EQ(toHex(e.text) + toHex(e.tag), want) << n;
        Aead d = a;
        d.text = e.text;
        d.tag = e.tag;
        AeadResult o = aeadPieces(false, d, {64, 1 << 20});
        ASSERT_TRUE(o.ok) << n;
        ASSERT_EQ(toHex(o.text), toHex(a.text)) << n;
    }
    // Misaligned input: the one-shot operation on a copy one byte in.
    {
        Aead a = base;
        a.text.assign(text.begin(), text.begin() + 1100);
        Bytes shifted(a.text.size() + 1);
        std::copy(a.text.begin(), a.text.end(), shifted.begin() + 1);
        _zvCryptChaCha c;
        _zvCryptContext ctx;
        _zvSymSettings s;
        fill(s, a);
        LogNull log;
        ASSERT_TRUE(c.initCrypt(true, s, &ctx, log));
        ASSERT_TRUE(c.aead_encrypt_setup(&ctx, s, log));
        DataBuffer out;
        ASSERT_TRUE(c.encryptSegment(&ctx, s, shifted.data() + 1, 1100, out, log));
        ASSERT_TRUE(c.aead_encrypt_finalize(&ctx, s, log));
        EXPECT_EQ(
            toHex(out.getData(), out.getSize()) + toHex(s.authTag.getData(), s.authTag.getSize()),
            toHex(sealWith(chacha20::xorBlocksPortable, nullptr, a)));
    }
    Aead a = base;
    a.text.assign(text.begin(), text.begin() + 1100);
    const std::string want = toHex(sealWith(chacha20::xorBlocksPortable, nullptr, a));
    for (size_t cut = 64; cut < 1100; cut += 64) {
        AeadResult e = aeadPieces(true, a, {cut, 1 << 20});
        ASSERT_TRUE(e.ok) << cut;
        EXPECT_EQ(toHex(e.text) + toHex(e.tag), want) << "cut at " << cut;
    }
}

// The AEAD takes exactly a 96-bit nonce: shorter ones are not zero-padded
// and longer ones not cut (either would let two nonces share a key stream
// and a Poly1305 key).
TEST(ChaCha20Poly1305Test, NonceMustBeTwelveBytes) {
    Aead a{randomBytes(32, 1), {}, randomBytes(13, 2), randomBytes(40, 3), {}};
    for (size_t n : {0, 1, 8, 11, 13, 14, 16, 20, 24, 32}) {
        a.nonce = randomBytes(n, 10 + n);
        RecordingLog log;
        AeadResult r = aeadAll(true, a, log);
        EXPECT_FALSE(r.ok) << n;
        EXPECT_EQ(log.text(), "error: ChaCha20 needs an 12-byte IV.") << n;
        EXPECT_TRUE(r.text.empty());
    }
    // A caller that filled iv directly gave no length: refused as well.
    _zvCryptChaCha c;
    _zvSymSettings s;
    s.cipherMode = cipher::kModeAead;
    (void)s.secretKey.append(a.key.data(), 32);
    (void)s.iv.append(a.key.data(), 12);
    _zvCryptContext ctx;
    RecordingLog log;
    EXPECT_FALSE(c.initCrypt(true, s, &ctx, log));
    // Nor can the set-up be run on such a nonce.
    log.reset();
    EXPECT_FALSE(c.aead_encrypt_setup(&ctx, s, log));
    EXPECT_EQ(log.text(),
              "error: initAeadState failed.\ndata: secretKeySize = 32\ndata: ivSize = 12");
}

TEST(ChaCha20Poly1305Test, KeyMustBe256Bits) {
    Aead a{randomBytes(16, 1), randomBytes(12, 2), {}, randomBytes(10, 3), {}};
    RecordingLog log;
    EXPECT_FALSE(aeadAll(true, a, log).ok);
    EXPECT_EQ(log.text(),
              "error: chacha20_poly1305_aead key must be 256-bits.\n"
              "error: stream aead_encrypt_setup failed.");
    // A 32-byte key with keyLengthBits other than 256 is refused too.
    _zvCryptChaCha c;
    _zvSymSettings s;
    a.key = randomBytes(32, 4);
    fill(s, a);
    s.keyLengthBits = 128;
    _zvCryptContext ctx;
    log.reset();
    ASSERT_TRUE(c.initCrypt(true, s, &ctx, log));
    EXPECT_FALSE(c.aead_encrypt_setup(&ctx, s, log));
    EXPECT_EQ(log.text(), "error: chacha20_poly1305_aead key must be 256-bits.");
    // The AEAD needs a set-up before its tag.
    log.reset();
    EXPECT_FALSE(c.aead_encrypt_finalize(&ctx, s, log));
    EXPECT_FALSE(c.aead_decrypt_finalize(&ctx, s, log));
}

TEST(ChaCha20Poly1305Test, TagMismatchFailsWithMessageAndKeepsTheValidTagOutOfTheLog) {
    Aead a{fromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"),
           fromHex("070000004041424344454647"), fromHex("50515253c0c1c2c3c4c5c6c7"),
           fromHex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca96"
                   "71282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee3280"
                   "91b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"),
           fromHex("1ae10b594f09e26a7e902ecbd0600690")};
    RecordingLog log;
    AeadResult r = aeadAll(false, a, log);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(log.text(),
              "error: AEAD chacha20_poly1305 decrypt authentication tag not equal to the "
              "expected value.\n"
              "data: expectedTag = 1AE10B594F09E26A7E902ECBD0600690\n"
              "error: stream aead_decrypt_finalize failed.");
    // Nothing unauthenticated is left in the output.
    EXPECT_TRUE(r.text.empty());

    // Exactly 16 bytes: a 15-byte prefix or the tag plus one byte fail.
    Bytes good = fromHex("1ae10b594f09e26a7e902ecbd0600691");
    for (Bytes tag : {Bytes(good.begin(), good.end() - 1), good, Bytes{}}) {
        a.tag = tag;
        if (tag.size() == 16) {
            a.tag.push_back(0);
        }
        LogNull quiet;
        EXPECT_FALSE(aeadAll(false, a, quiet).ok) << a.tag.size();
        EXPECT_FALSE(aeadPieces(false, a, {64}).ok) << a.tag.size();
    }
    a.tag = good;
    LogNull quiet;
    EXPECT_TRUE(aeadAll(false, a, quiet).ok);
}

// Under one nonce the block counter may not wrap: it would carry into the
// first nonce word and reuse another nonce's key stream.
TEST(ChaCha20Poly1305Test, TextEndsWhereTheBlockCounterWouldWrap) {
    _zvCryptChaCha c;
    _zvSymSettings s;
    Aead a{randomBytes(32, 1), randomBytes(12, 2), {}, {}, {}};
    fill(s, a);
    _zvCryptContext ctx;
    RecordingLog log;
    ASSERT_TRUE(c.initCrypt(true, s, &ctx, log));
    ASSERT_TRUE(c.aead_encrypt_setup(&ctx, s, log));
    ctx.chachaState[12] = 0xFFFFFFFEu;
    Bytes p = randomBytes(130, 3);
    DataBuffer out;
    // Two blocks are left: 130 bytes need three.
    EXPECT_FALSE(c.encryptStream(&ctx, p.data(), 130, out, log));
    EXPECT_EQ(log.text(), "error: ChaCha20-Poly1305 text too long for one nonce.");
    EXPECT_EQ(out.getSize(), 0u);
    EXPECT_TRUE(c.encryptStream(&ctx, p.data(), 128, out, log));
    EXPECT_EQ(ctx.chachaState[12], 0u);
    EXPECT_FALSE(c.encryptStream(&ctx, p.data(), 1, out, log));
}

}  // namespace
