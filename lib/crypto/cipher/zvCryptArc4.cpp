/*
 * Implements ARC4 with its state held in the caller's context. initCrypt_arc4 mixes the key into
 * the 256-entry table, resets both indices and may run off the start of the key stream. The stream
 * calls then copy their input to the output and XOR the copy in place, each moving the shared
 * state on by len bytes, so pieces must be processed in stream order.
 */
#include "crypto/cipher/zvCryptArc4.h"

#include <cstring>

#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/SecureZero.h"

namespace zavora {

namespace {

// Runs the key stream over n bytes at p in place (the ARC4 output step).
void arc4Xor(_zvArc4Context& a, uint8_t* p, uint32_t n) {
    uint32_t* s = a.state;
    uint32_t i = a.x;
    uint32_t j = a.y;
    for (uint32_t k = 0; k < n; ++k) {
        i = (i + 1) & 0xff;
        uint32_t si = s[i];
        j = (j + si) & 0xff;
        uint32_t sj = s[j];
        s[i] = sj;
        s[j] = si;
        // si + sj equals s[i] + s[j] after the swap, so the values already loaded serve as the
        // index.
        p[k] ^= static_cast<uint8_t>(s[(si + sj) & 0xff]);
    }
    a.x = i;
    a.y = j;
}

}  // namespace

_zvCryptArc4::_zvCryptArc4() {
    algorithmId = cipher::kArc4;
    algorithmName.setString("arc4");
    blockSize = 1;
}

_zvCryptArc4::~_zvCryptArc4() = default;

bool _zvCryptArc4::initCrypt(bool, _zvSymSettings& settings, _zvCryptContext* ctx, LogBase& log) {
    return initCrypt_arc4(settings, ctx, log);
}

bool _zvCryptArc4::initCrypt_arc4(_zvSymSettings& settings, _zvCryptContext* ctx, LogBase& log) {
    LogContextExitor lce(log, "initCrypt_arc4");
    if (ctx == nullptr) {
        log.logError("ARC4 needs context for initialization.");
        return false;
    }
    int32_t bytes = settings.keyLengthBits / 8;
    // Clamped to 1 to 256 bytes: 128 bits give 16, 4 bits give 0 and so 1, and 4096 bits give 512
    // and so 256. The lower bound also keeps k % keyLen below from dividing by zero.
    uint32_t keyLen = bytes < 1 ? 1 : (bytes > 256 ? 256 : static_cast<uint32_t>(bytes));
    // The key bytes the buffer holds, then zeros: nothing is read past it.
    uint8_t key[256] = {};
    uint32_t have = settings.secretKey.getSize();
    if (have > 0) {
        std::memcpy(key, settings.secretKey.getData(), have < keyLen ? have : keyLen);
    }

    _zvArc4Context& a = ctx->arc4;
    for (uint32_t k = 0; k < 256; ++k) {
        a.state[k] = k;
    }
    uint32_t j = 0;
    for (uint32_t k = 0; k < 256; ++k) {
        uint32_t sk = a.state[k];
        j = (j + sk + key[k % keyLen]) & 0xff;
        a.state[k] = a.state[j];
        a.state[j] = sk;
    }
    a.x = 0;
    a.y = 0;
    os::secureZero(key, sizeof(key));

    if (settings.arc4Discard1536 != 0) {
        // Only the state change matters here. The zero buffer ends up holding raw key stream,
        // hence the wipe.
        uint8_t drop[1536] = {};
        arc4Xor(a, drop, sizeof(drop));
        os::secureZero(drop, sizeof(drop));
    }
    return true;
}

bool _zvCryptArc4::encryptStream(_zvCryptContext* ctx, const uint8_t* data, uint32_t len,
                                 DataBuffer& out, LogBase&) {
    if (len == 0) {
        return true;
    }
    if (data == nullptr || ctx == nullptr) {
        return false;
    }
    // Marks where the copy will begin. The data pointer is fetched after append, which may have
    // moved the buffer.
    uint32_t start = out.getSize();
    if (!out.append(data, len)) {
        return false;
    }
    arc4Xor(ctx->arc4, out.getData() + start, len);
    return true;
}

bool _zvCryptArc4::decryptStream(_zvCryptContext* ctx, const uint8_t* data, uint32_t len,
                                 DataBuffer& out, LogBase& log) {
    // XOR with the same key stream undoes itself, provided the context was keyed alike and stands
    // at the same stream position.
    return encryptStream(ctx, data, len, out, log);
}

}  // namespace zavora
