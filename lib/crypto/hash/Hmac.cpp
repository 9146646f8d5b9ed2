/*
 * Computes an HMAC in two passes through the digest dispatch: the inner pad with the message, then
 * the outer pad with the inner digest. Every form ends in hmacCore, which needs a gather list
 * whose slot 0 is free. The plain form builds a two-slot list for it, while the list and
 * buffer-set forms lend the caller's own. The append forms reserve room in the output, compute
 * straight into it and raise the size only on success.
 */
#include "crypto/hash/Hmac.h"

#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/os/SecureZero.h"
#include "crypto/hash/DigestUtil.h"

namespace zavora {

namespace {

// The largest value hashBlockLength returns. It sizes the key and pad arrays, so a digest with a
// longer block would need it raised.
constexpr uint32_t kMaxBlock = 128;

// HMAC over pieces whose slot 0 is free for the inner-pad block.
bool hmacCore(const uint8_t** data, uint32_t* lengths, uint32_t count, const void* key,
              uint32_t keyLen, HashAlgorithmId id, uint8_t* out) {
    if (out == nullptr || data == nullptr || lengths == nullptr || count == 0) {
        return false;
    }
    const uint32_t blockLen = hashBlockLength(id);
    const uint32_t digestLen = hashLength(id);
    // Starts as zeros because a short key must be zero-padded to the block length: a 20-byte key
    // with SHA-256 leaves 44 zero bytes behind it.
    uint8_t k0[kMaxBlock] = {};
    uint8_t pad[kMaxBlock];
    uint8_t inner[kMaxHashLen] = {};
    bool ok = true;

    if (key == nullptr) {
        keyLen = 0;
    }
    // A key of exactly blockLen bytes is used as it stands. With SHA-256, 64 bytes are copied,
    // while 65 bytes become a 32-byte digest followed by 32 zeros.
    if (keyLen > blockLen) {
        // A digest may be longer than the id's length (the SHA-1 fallback ids): only
        // the first digestLen bytes form the key, as RFC 2104 prescribes.
        uint8_t hashed[kMaxHashLen] = {};
        ok = hashdetail::hashBytesChecked(key, keyLen, id, hashed);
        std::memcpy(k0, hashed, digestLen);
        os::secureZero(hashed, sizeof hashed);
    } else if (keyLen != 0) {
        std::memcpy(k0, key, keyLen);
    }

    if (ok) {
        for (uint32_t i = 0; i < blockLen; ++i) {
            pad[i] = static_cast<uint8_t>(k0[i] ^ 0x36);
        }
        data[0] = pad;
        lengths[0] = blockLen;
        ok = hashdetail::hashPiecesChecked(data, lengths, count, id, inner);
    }
    if (ok) {
        for (uint32_t i = 0; i < blockLen; ++i) {
            pad[i] = static_cast<uint8_t>(k0[i] ^ 0x5c);
        }
        const uint8_t* outer[2] = {pad, inner};
        // The inner digest enters at the id's length even when more was written: for id 15, 12 of
        // the 20 bytes.
        uint32_t outerLens[2] = {blockLen, digestLen};
        // Takes the full digest, so the caller's output needs room for digestLen bytes only.
        uint8_t result[kMaxHashLen] = {};
        ok = hashdetail::hashPiecesChecked(outer, outerLens, 2, id, result);
        if (ok) {
            std::memcpy(out, result, digestLen);
        }
        os::secureZero(result, sizeof result);
    }
    // The caller's slot 0 must not keep pointing at our stack.
    data[0] = nullptr;
    lengths[0] = 0;
    os::secureZero(k0, sizeof k0);
    os::secureZero(pad, sizeof pad);
    os::secureZero(inner, sizeof inner);
    return ok;
}

}  // namespace

bool Hmac::hmacRaw(const void* data, uint32_t dataLen, const void* key, uint32_t keyLen,
                   HashAlgorithmId id, uint8_t* out) {
    const uint8_t* pieces[2] = {nullptr, static_cast<const uint8_t*>(data)};
    // A null message is given length 0 whatever dataLen says, and is authenticated as empty.
    uint32_t lengths[2] = {0, data != nullptr ? dataLen : 0};
    return hmacCore(pieces, lengths, 2, key, keyLen, id, out);
}

bool Hmac::hmacAppend(const void* data, uint32_t dataLen, const void* key, uint32_t keyLen,
                      HashAlgorithmId id, DataBuffer& out) {
    uint32_t n = hashLength(id);
    uint8_t* room = out.getAppendPtr(n);
    if (room == nullptr) {
        return false;
    }
    if (!hmacRaw(data, dataLen, key, keyLen, id, room)) {
        return false;
    }
    out.addToSize(n);
    return true;
}

bool Hmac::hmacPiecesRaw(const uint8_t** data, uint32_t* lengths, uint32_t count, const void* key,
                         uint32_t keyLen, HashAlgorithmId id, uint8_t* out) {
    return hmacCore(data, lengths, count, key, keyLen, id, out);
}

bool Hmac::hmacPiecesAppend(const uint8_t** data, uint32_t* lengths, uint32_t count,
                            const void* key, uint32_t keyLen, HashAlgorithmId id, DataBuffer& out) {
    uint32_t n = hashLength(id);
    uint8_t* room = out.getAppendPtr(n);
    if (room == nullptr) {
        return false;
    }
    if (!hmacCore(data, lengths, count, key, keyLen, id, room)) {
        return false;
    }
    out.addToSize(n);
    return true;
}

bool Hmac::hmacBufferSetRaw(_zvBufferSet& set, const void* key, uint32_t keyLen, HashAlgorithmId id,
                            uint8_t* out) {
    // The count is capped at the set's capacity before the arrays are used. An empty set fails in
    // hmacCore, as it has no slot 0 to lend.
    return hmacCore(set.data, set.lengths, digestutil::bufferSetCount(set), key, keyLen, id, out);
}

bool Hmac::hmacBufferSetAppend(_zvBufferSet& set, const void* key, uint32_t keyLen,
                               HashAlgorithmId id, DataBuffer& out) {
    return hmacPiecesAppend(set.data, set.lengths, digestutil::bufferSetCount(set), key, keyLen, id,
                            out);
}

// The fixed forms take the key first and hmacRaw takes the data first, so the two pairs change
// places in the call.
bool Hmac::hmacMd5(const void* key, uint32_t keyLen, const void* data, uint32_t dataLen,
                   uint8_t* out) {
    return hmacRaw(data, dataLen, key, keyLen, 5, out);
}
bool Hmac::hmacSha1(const void* key, uint32_t keyLen, const void* data, uint32_t dataLen,
                    uint8_t* out) {
    return hmacRaw(data, dataLen, key, keyLen, 1, out);
}
bool Hmac::hmacSha256(const void* key, uint32_t keyLen, const void* data, uint32_t dataLen,
                      uint8_t* out) {
    return hmacRaw(data, dataLen, key, keyLen, 7, out);
}
bool Hmac::hmacSha384(const void* key, uint32_t keyLen, const void* data, uint32_t dataLen,
                      uint8_t* out) {
    return hmacRaw(data, dataLen, key, keyLen, 2, out);
}

}  // namespace zavora
