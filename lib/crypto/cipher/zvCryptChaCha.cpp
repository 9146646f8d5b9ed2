#include "crypto/cipher/zvCryptChaCha.h"

#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/base/ConstantTime.h"
#include "core/log/LogBase.h"
#include "core/os/SecureZero.h"
#include "crypto/cipher/ChaCha20Core.h"

namespace zavora {

namespace {

constexpr const char* kIvMessage = "ChaCha20 needs an 12-byte IV.";

// Blocks run through the kernel between two feeds of the authenticator: 8 KiB,
// so that the text it reads (8 KiB in, 8 KiB out) is still in the first-level
// cache, and long enough that the wide Poly1305 step repays its set-up.
constexpr uint32_t kChunkBlocks = 128;

// RFC 8439 section 2.8: the AEAD takes exactly a 96-bit nonce. Plain
// ChaCha20 refuses a given length of 1 to 11 bytes (a length of 0 means the
// caller filled iv itself) and ignores bytes after the twelfth.
bool nonceAcceptable(const _zvSymSettings& s) {
    if (s.iv.getSize() < 12) {
        return false;
    }
    if (s.cipherMode == cipher::kModeAead) {
        return s.ivLength == 12;
    }
    return s.ivLength <= 0 || s.ivLength >= 12;
}

// Words 12-15: the block counter and the three nonce words.
void loadNonce(uint32_t state[16], uint32_t counter, const uint8_t* iv) {
    state[12] = counter;
    state[13] = loadLe32(iv);
    state[14] = loadLe32(iv + 4);
    state[15] = loadLe32(iv + 8);
}

const uint8_t kZeros[16] = {};

}  // namespace

_zvCryptChaCha::_zvCryptChaCha() {
    algorithmId = cipher::kChaCha;
    algorithmName.setString("chacha20");
    blockSize = 1;
}

_zvCryptChaCha::~_zvCryptChaCha() = default;

bool _zvCryptChaCha::initCrypt(bool, _zvSymSettings& settings, _zvCryptContext* ctx, LogBase& log) {
    return initCrypt_chacha20(settings, ctx, log);
}

bool _zvCryptChaCha::initCrypt_chacha20(_zvSymSettings& settings, _zvCryptContext* ctx,
                                        LogBase& log) {
    if (settings.cipherMode == cipher::kModeAead) {
        settings.initialBlockCounter = 1;
    }
    if (ctx == nullptr) {
        log.logError("chacha20 needs context for initialization.");
        return false;
    }
    uint32_t keyLen = settings.secretKey.getSize();
    if (keyLen != 16 && keyLen != 32) {
        log.logError("ChaCha20 needs 256-bit or 128-bit secret key.");
        return false;
    }
    if (!nonceAcceptable(settings)) {
        log.logError(kIvMessage);
        return false;
    }
    chacha20::keySetup(ctx->chachaState, settings.secretKey.getData(), keyLen);
    loadNonce(ctx->chachaState, static_cast<uint32_t>(settings.initialBlockCounter),
              settings.iv.getData());
    return true;
}

bool _zvCryptChaCha::encryptStream(_zvCryptContext* ctx, const uint8_t* data, uint32_t len,
                                   DataBuffer& out, LogBase& log) {
    return cryptStream(true, ctx, data, len, out, log);
}

bool _zvCryptChaCha::decryptStream(_zvCryptContext* ctx, const uint8_t* data, uint32_t len,
                                   DataBuffer& out, LogBase& log) {
    return cryptStream(false, ctx, data, len, out, log);
}

bool _zvCryptChaCha::cryptStream(bool encrypt, _zvCryptContext* ctx, const uint8_t* data,
                                 uint32_t len, DataBuffer& out, LogBase& log) {
    if (len == 0) {
        return true;
    }
    if (data == nullptr || ctx == nullptr) {
        return false;
    }
    uint8_t* dst = reserveTail(out, len);
    if (dst == nullptr) {
        return false;
    }
    uint32_t* st = ctx->chachaState;
    const uint32_t fullBlocks = len / 64;
    const uint32_t rest = len % 64;
    if (m_aeadActive) {
        // Under one nonce the AEAD has 2^32 blocks; a counter wrap would
        // carry into the first nonce word and repeat another nonce's stream.
        // A counter back at 0 after text was processed has used them all.
        const uint64_t blocks = fullBlocks + (rest != 0 ? 1 : 0);
        if (static_cast<uint64_t>(st[12]) + blocks > (1ull << 32) ||
            (st[12] == 0 && m_aeadCount > 0)) {
            log.logError("ChaCha20-Poly1305 text too long for one nonce.");
            return false;
        }
        m_aeadCount += len;
    }
    const chacha20::XorBlocksFn kernel = chacha20::xorBlocks();
    // The authenticator reads the ciphertext: the input when decrypting,
    // the output when encrypting; each chunk before it is overwritten in
    // place and right after it is written.
    // Without the authenticator there is nothing to keep in cache: one run.
    const uint32_t chunk = m_aeadActive ? kChunkBlocks : fullBlocks;
    uint32_t done = 0;
    while (done < fullBlocks) {
        uint32_t n = fullBlocks - done < chunk ? fullBlocks - done : chunk;
        const uint8_t* src = data + 64 * static_cast<size_t>(done);
        uint8_t* to = dst + 64 * static_cast<size_t>(done);
        if (m_aeadActive && !encrypt) {
            m_poly.update(src, 64 * n);
        }
        kernel(st, src, to, n);
        if (m_aeadActive && encrypt) {
            m_poly.update(to, 64 * n);
        }
        done += n;
    }
    if (rest != 0) {
        // The last partial block goes through a whole-block buffer, so the
        // input is never read past its end.
        uint8_t block[64] = {};
        const size_t off = 64 * static_cast<size_t>(fullBlocks);
        std::memcpy(block, data + off, rest);
        if (m_aeadActive && !encrypt) {
            m_poly.update(block, rest);
        }
        kernel(st, block, block, 1);
        std::memcpy(dst + off, block, rest);
        if (m_aeadActive && encrypt) {
            m_poly.update(block, rest);
        }
        os::secureZero(block, sizeof(block));
    }
    out.addToSize(len);
    return true;
}

bool _zvCryptChaCha::setupAead(_zvSymSettings& settings, LogBase& log) {
    m_tagPending = false;
    if (settings.keyLengthBits != 256 || settings.secretKey.getSize() != 32) {
        log.logError("chacha20_poly1305_aead key must be 256-bits.");
        return false;
    }
    settings.initialBlockCounter = 0;
    // Block 0 of the key and nonce, from a state of its own: its first 32
    // bytes are the one-time Poly1305 key (RFC 8439 section 2.6).
    if (!nonceAcceptable(settings)) {
        log.logError("initAeadState failed.");
        log.logDataUint32("secretKeySize", settings.secretKey.getSize());
        log.logDataUint32("ivSize", settings.iv.getSize());
        return false;
    }
    uint32_t state[16];
    chacha20::keySetup(state, settings.secretKey.getData(), 32);
    loadNonce(state, 0, settings.iv.getData());
    uint8_t block0[64];
    chacha20::blockFunction(state, block0);
    bool ok = m_poly.init(block0);
    os::secureZero(block0, sizeof(block0));
    os::secureZero(state, sizeof(state));
    if (!ok) {
        log.logError("blockFunction failed.");
        return false;
    }
    uint32_t aadLen = settings.additionalData.getSize();
    m_poly.update(settings.additionalData.getData(), aadLen);
    if (aadLen % 16 != 0) {
        m_poly.update(kZeros, 16 - aadLen % 16);
    }
    m_aeadActive = true;
    m_tagPending = true;
    m_aeadCount = 0;
    return true;
}

bool _zvCryptChaCha::aead_encrypt_setup(_zvCryptContext*, _zvSymSettings& settings, LogBase& log) {
    return setupAead(settings, log);
}

bool _zvCryptChaCha::aead_decrypt_setup(_zvCryptContext*, _zvSymSettings& settings, LogBase& log) {
    return setupAead(settings, log);
}

bool _zvCryptChaCha::computeTag(_zvSymSettings& settings, uint8_t tag[16], LogBase& log) {
    if (!m_tagPending) {
        // Without a set-up the authenticator holds no key for this message.
        log.logError("No AEAD set-up for this tag.");
        return false;
    }
    m_tagPending = false;
    if (m_aeadCount % 16 != 0) {
        m_poly.update(kZeros, static_cast<uint32_t>(16 - m_aeadCount % 16));
    }
    uint8_t lengths[16];
    storeLe64(lengths, settings.additionalData.getSize());
    storeLe64(lengths + 8, m_aeadCount);
    m_poly.update(lengths, 16);
    return m_poly.finish(tag);
}

bool _zvCryptChaCha::aead_encrypt_finalize(_zvCryptContext*, _zvSymSettings& settings,
                                           LogBase& log) {
    uint8_t tag[16];
    if (!computeTag(settings, tag, log)) {
        return false;
    }
    settings.authTag.clear();
    bool ok = settings.authTag.appendExact(tag, 16);
    os::secureZero(tag, sizeof(tag));
    return ok;
}

bool _zvCryptChaCha::aead_decrypt_finalize(_zvCryptContext*, _zvSymSettings& settings,
                                           LogBase& log) {
    uint8_t tag[16];
    if (!computeTag(settings, tag, log)) {
        return false;
    }
    // Constant time over the 16 bytes; a tag of any other length never matches.
    const bool match =
        settings.authTag.getSize() == 16 && ctEqual(tag, settings.authTag.getData(), 16);
    os::secureZero(tag, sizeof(tag));
    if (!match) {
        // Only the received tag is logged: the computed one is the valid tag
        // for this (possibly forged) ciphertext.
        log.logError(
            "AEAD chacha20_poly1305 decrypt authentication tag not equal to the expected "
            "value.");
        log.logDataHexDb("expectedTag", settings.authTag);
        return false;
    }
    return true;
}

}  // namespace zavora
