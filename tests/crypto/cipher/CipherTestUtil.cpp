#include "crypto/cipher/CipherTestUtil.h"

#include <gtest/gtest.h>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/cipher/zvCrypt.h"
#include "support/TempDir.h"

using namespace zavora;

namespace zvtest {

namespace {

void setKey(_zvSymSettings& s, int mode, const Bytes& key, const Bytes& iv) {
    s.cipherMode = mode;
    s.setKeyLength(static_cast<int32_t>(key.size() * 8), cipher::kAes);
    (void)s.secretKey.append(key.data(), static_cast<uint32_t>(key.size()));
    if (!iv.empty()) {
        s.setIvBytes(iv.data(), static_cast<uint32_t>(iv.size()));
    }
}

}  // namespace

Bytes aesAll(bool encrypt, int mode, int padding, const Bytes& key, const Bytes& iv,
             const Bytes& data, bool* ok) {
    _zvCrypt* c = _zvCrypt::createNewCrypt(cipher::kAes);
    _zvSymSettings s;
    setKey(s, mode, key, iv);
    s.paddingScheme = padding;
    DataBuffer in;
    DataBuffer out;
    (void)in.append(data.data(), static_cast<uint32_t>(data.size()));
    LogNull log;
    bool r = encrypt ? c->encryptAll(s, in, out, log) : c->decryptAll(s, in, out, log);
    if (ok != nullptr) {
        *ok = r;
    }
    EXPECT_EQ(in.getSize(), data.size()) << "input not restored";
    ZavoraObject::deleteObject(c);
    return Bytes(out.getData(), out.getData() + out.getSize());
}

Bytes aesPieces(bool encrypt, int mode, const Bytes& key, const Bytes& iv, const Bytes& data,
                const std::vector<size_t>& pieceSizes) {
    _zvCrypt* c = _zvCrypt::createNewCrypt(cipher::kAes);
    _zvSymSettings s;
    setKey(s, mode, key, iv);
    _zvCryptContext ctx;
    LogNull log;
    ctx.loadInitialIv(16, s);
    EXPECT_TRUE(c->initCrypt(encrypt, s, &ctx, log));
    DataBuffer out;
    size_t pos = 0;
    size_t k = 0;
    while (pos < data.size()) {
        size_t n = std::min(pieceSizes[k++ % pieceSizes.size()], data.size() - pos);
        bool r =
            encrypt
                ? c->encryptSegment(&ctx, s, data.data() + pos, static_cast<uint32_t>(n), out, log)
                : c->decryptSegment(&ctx, s, data.data() + pos, static_cast<uint32_t>(n), out, log);
        EXPECT_TRUE(r);
        pos += n;
    }
    ZavoraObject::deleteObject(c);
    return Bytes(out.getData(), out.getData() + out.getSize());
}

Bytes opensslEnc(const std::string& cipherName, bool encrypt, const Bytes& key, const Bytes& iv,
                 const Bytes& data, bool* ok) {
    TempDir dir;
    std::string in = dir.write("in.bin", std::string(data.begin(), data.end()));
    std::string out = dir.file("out.bin");
    std::string cmd = "openssl enc -" + cipherName + (encrypt ? " -e" : " -d") + " -nopad -K " +
                      toHex(key) + (iv.empty() ? "" : " -iv " + toHex(iv)) + " -in " + in +
                      " -out " + out + " 2>&1";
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
