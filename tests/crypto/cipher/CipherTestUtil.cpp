/*
 * Runs the ciphers for the tests in two ways, in one shot or piece by piece, and gets reference
 * results from the openssl command line tool. A CipherSpec is copied into fresh settings, the
 * factory makes the cipher for its id, and the output buffer is returned as plain bytes. The
 * piecewise path must load the initial IV into the context and then key the cipher before the
 * first segment. The AES helpers only build a spec and pass it on to the general ones.
 */
#include "crypto/cipher/CipherTestUtil.h"

#include <gtest/gtest.h>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/cipher/zvCrypt.h"
#include "support/TempDir.h"

using namespace zavora;

namespace zvtest {

namespace {

// Buffers sized exactly: a first append would reserve far more, and the
// secure ones wipe all of it when released, which thousands of vectors notice.
void fillSpec(_zvSymSettings& s, const CipherSpec& spec) {
    (void)s.secretKey.ensureCapacity(static_cast<uint32_t>(spec.key.size()));
    (void)s.iv.ensureCapacity(16);
    // The key length is stored directly, not through setKeyLength, so the cipher sees the spec's
    // value unadjusted.
    s.cipherMode = spec.mode;
    s.keyLengthBits = spec.keyBits;
    s.rc2EffectiveBits = spec.rc2Bits;
    (void)s.secretKey.append(spec.key.data(), static_cast<uint32_t>(spec.key.size()));
    // Without an IV the settings keep their defaults, and the cipher has to cope with an empty
    // buffer.
    if (!spec.iv.empty()) {
        s.setIvBytes(spec.iv.data(), static_cast<uint32_t>(spec.iv.size()));
    }
}

}  // namespace

// AES normalises the key length itself.
Bytes aesAll(bool encrypt, int mode, int padding, const Bytes& key, const Bytes& iv,
             const Bytes& data, bool* ok) {
    CipherSpec spec{cipher::kAes, mode, static_cast<int>(key.size() * 8), key, iv};
    return cipherAll(spec, encrypt, padding, data, ok);
}

// Cycles through the piece sizes until the data is used up: sizes 5 and 16 over 30 bytes give 5,
// 16, 5 and 4. The list must not be empty and needs at least one size above zero, or the loop
// can't advance. The caller has already keyed the cipher and prepared the context. The first
// failing segment ends the loop, and whatever was output before it is still returned; empty data
// makes no call and counts as success.
Bytes segmentPieces(_zvCrypt& c, _zvCryptContext& ctx, _zvSymSettings& s, bool encrypt,
                    const Bytes& data, const std::vector<size_t>& pieceSizes, bool* ok) {
    DataBuffer out;
    LogNull log;
    bool good = true;
    size_t pos = 0;
    size_t k = 0;
    while (good && pos < data.size()) {
        size_t n = std::min(pieceSizes[k++ % pieceSizes.size()], data.size() - pos);
        const uint8_t* p = data.data() + pos;
        good = encrypt ? c.encryptSegment(&ctx, s, p, static_cast<uint32_t>(n), out, log)
                       : c.decryptSegment(&ctx, s, p, static_cast<uint32_t>(n), out, log);
        pos += n;
    }
    if (ok != nullptr) {
        *ok = good;
    }
    return Bytes(out.getData(), out.getData() + out.getSize());
}

Bytes aesPieces(bool encrypt, int mode, const Bytes& key, const Bytes& iv, const Bytes& data,
                const std::vector<size_t>& pieceSizes) {
    CipherSpec spec{cipher::kAes, mode, static_cast<int>(key.size() * 8), key, iv};
    return cipherPieces(spec, encrypt, data, pieceSizes);
}

Bytes cipherAll(const CipherSpec& spec, bool encrypt, int padding, const Bytes& data, bool* ok) {
    _zvCrypt* c = _zvCrypt::createNewCrypt(spec.id);
    if (c == nullptr) {
        // An unknown id is reported as a test failure, and the caller's flag is left untouched.
        ADD_FAILURE() << "no cipher for id " << spec.id;
        return {};
    }
    _zvSymSettings s;
    fillSpec(s, spec);
    s.paddingScheme = padding;
    DataBuffer in;
    DataBuffer out;
    (void)in.ensureCapacity(static_cast<uint32_t>(data.size()) + 16);
    (void)in.append(data.data(), static_cast<uint32_t>(data.size()));
    LogNull log;
    bool r = encrypt ? c->encryptAll(s, in, out, log) : c->decryptAll(s, in, out, log);
    if (ok != nullptr) {
        *ok = r;
    }
    // Holds for both directions and also after a failed call: the input must come back at its
    // original size, whatever the cipher did with it meanwhile.
    EXPECT_EQ(in.getSize(), data.size()) << "input not restored";
    ZavoraObject::deleteObject(c);
    return Bytes(out.getData(), out.getData() + out.getSize());
}

Bytes cipherPieces(const CipherSpec& spec, bool encrypt, const Bytes& data,
                   const std::vector<size_t>& pieceSizes) {
    _zvCrypt* c = _zvCrypt::createNewCrypt(spec.id);
    if (c == nullptr) {
        ADD_FAILURE() << "no cipher for id " << spec.id;
        return {};
    }
    _zvSymSettings s;
    fillSpec(s, spec);
    _zvCryptContext ctx;
    LogNull log;
    ctx.loadInitialIv(c->blockSize, s);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns bytes.
    EXPECT_TRUE(c->initCrypt(encrypt, s, &ctx, log));
    bool ok = false;
    Bytes out = segmentPieces(*c, ctx, s, encrypt, data, pieceSizes, &ok);
    EXPECT_TRUE(ok);
    ZavoraObject::deleteObject(c);
    return out;
}

// Tries the key setup alone, with no context and no data. The bit length is separate from the key
// bytes, so a test can make the two disagree.
bool keyCipher(_zvCrypt& c, int32_t bits, const Bytes& key, LogBase& log) {
    _zvSymSettings s;
    s.keyLengthBits = bits;
    (void)s.secretKey.append(key.data(), static_cast<uint32_t>(key.size()));
    return c.initCrypt(true, s, nullptr, log);
}

// Because of -nopad, block modes such as CBC need data in whole blocks, padded by the caller. An
// empty IV drops the -iv option altogether. A failed command is recorded as a test failure even
// when the caller asks for the flag, with the tool's error text included through 2>&1.
Bytes opensslEnc(const std::string& cipherName, bool encrypt, const Bytes& key, const Bytes& iv,
                 const Bytes& data, bool* ok, const std::string& extraArgs) {
    TempDir dir;
    std::string in = dir.write("in.bin", std::string(data.begin(), data.end()));
    std::string out = dir.file("out.bin");
    std::string cmd = "openssl enc -" + cipherName + (encrypt ? " -e" : " -d") +
                      (extraArgs.empty() ? "" : " " + extraArgs) + " -nopad -K " + toHex(key) +
                      (iv.empty() ? "" : " -iv " + toHex(iv)) + " -in " + in + " -out " + out +
                      " 2>&1";
    bool good = false;
    std::string msg = runCommand(cmd, &good);
    if (ok != nullptr) {
        *ok = good;
    }
    EXPECT_TRUE(good) << cmd << "\n" << msg;
    std::string r = TempDir::read(out);
    return Bytes(r.begin(), r.end());
}

}  // namespace zvtest
