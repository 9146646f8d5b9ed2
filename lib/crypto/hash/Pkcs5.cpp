/*
 * Derives keys from passwords with PBKDF1 and PBKDF2. PBKDF1 chains a plain digest directly.
 * PBKDF2 resolves the hash name to an id, and a dispatcher picks the HMAC object for that id: one
 * that resumes from saved pad states, or one that runs the general HMAC. Both objects offer the
 * same mac call, so a single block loop serves them. Outputs are cleared first and stay empty on
 * failure.
 */
#include "crypto/hash/Pkcs5.h"

#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/FuzzMode.h"
#include "core/os/SecureZero.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/hash/Hmac.h"
#include "crypto/hash/Ripemd.h"
#include "crypto/hash/zvMd2.h"
#include "crypto/hash/zvMd4.h"
#include "crypto/hash/zvMd5.h"
#include "crypto/hash/zvSha1.h"
#include "crypto/hash/zvSha2.h"

namespace zavora {

namespace {

// Size of the key and pad buffers in PadStateHmac, so no digest used there may have a longer
// block; SHA-384 and SHA-512 reach exactly 128 bytes.
constexpr uint32_t kMaxBlock = 128;

uint32_t textLength(const char* s) {
    return s != nullptr ? static_cast<uint32_t>(std::strlen(s)) : 0;
}

// Starts an output: empty, secure.
void beginOutput(DataBuffer& out) {
    out.m_secure = true;
    out.secureClear();
}

// HMAC under one key, with the key processed once: the digest states after the
// inner and the outer pad block are kept, and each HMAC starts from copies of them,
// so a message that fits one block costs two compressions. D is a streaming digest
// whose output is `hashLength` bytes; its destructor wipes its state.
template <class D>
class PadStateHmac {
public:
    // K0 is the key padded with zeros to the block length, or the key's digest when the key is
    // longer. With a 64-byte block, a 64-byte password is used as it is and a 65-byte one is
    // hashed first.
    PadStateHmac(const D& proto, const uint8_t* key, uint32_t keyLen, HashAlgorithmId id)
        : m_inner(proto), m_outer(proto), m_work(proto), m_len(hashLength(id)) {
        uint32_t blockLen = hashBlockLength(id);
        uint8_t k0[kMaxBlock] = {};
        if (keyLen > blockLen) {
            uint8_t hashed[kMaxHashLen] = {};
            hashBytesRaw(key, keyLen, id, hashed);
            std::memcpy(k0, hashed, m_len);
            os::secureZero(hashed, sizeof hashed);
        } else if (keyLen != 0) {
            std::memcpy(k0, key, keyLen);
        }
        uint8_t pad[kMaxBlock];
        for (uint32_t i = 0; i < blockLen; ++i) {
            pad[i] = static_cast<uint8_t>(k0[i] ^ 0x36);
        }
        m_inner.initialize();
        m_inner.update(pad, blockLen);
        for (uint32_t i = 0; i < blockLen; ++i) {
            pad[i] = static_cast<uint8_t>(k0[i] ^ 0x5c);
        }
        m_outer.initialize();
        m_outer.update(pad, blockLen);
        // K0 and the last pad differ from the key only by a fixed XOR, so neither may outlive the
        // constructor.
        os::secureZero(k0, sizeof k0);
        os::secureZero(pad, sizeof pad);
    }

    // HMAC of a || b into out (hashLength bytes); out may be a or b.
    bool mac(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb, uint8_t* out) {
        // Assigning the saved state takes the place of initialize. m_inner and m_outer stay
        // untouched after construction, so each call can start from them again.
        m_work = m_inner;
        m_work.update(a, na);
        m_work.update(b, nb);
        // out is first written here, after a and b have been absorbed; this is what allows the
        // caller to pass its previous result as input and output.
        m_work.final(out);
        m_work = m_outer;
        m_work.update(out, m_len);
        m_work.final(out);
        return true;
    }

private:
    D m_inner;
    D m_outer;
    // Scratch digest that each mac call overwrites, so one object cannot serve two calls at the
    // same time.
    D m_work;
    uint32_t m_len;
};

// Any other id: the general HMAC on every call, which gives the same bytes.
class GeneralHmac {
public:
    // Only the pointer to the key is kept, so the password buffer must outlive this object.
    GeneralHmac(const uint8_t* key, uint32_t keyLen, HashAlgorithmId id)
        : m_key(key), m_keyLen(keyLen), m_id(id) {}

    bool mac(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb, uint8_t* out) {
        const uint8_t* pieces[3] = {nullptr, a, b};
        uint32_t lengths[3] = {0, na, nb};
        uint8_t full[kMaxHashLen] = {};
        // The MAC goes to a full-size local first, so out needs only hashLength bytes and may
        // overlap a or b.
        bool ok = Hmac::hmacPiecesRaw(pieces, lengths, 3, m_key, m_keyLen, m_id, full);
        std::memcpy(out, full, hashLength(m_id));
        os::secureZero(full, sizeof full);
        return ok;
    }

private:
    const uint8_t* m_key;
    uint32_t m_keyLen;
    HashAlgorithmId m_id;
};

// RFC 8018 section 5.2, steps 3 to 5, appended to out.
template <class Prf>
bool pbkdf2Blocks(Prf& prf, uint32_t hLen, const DataBuffer& salt, uint32_t iterations,
                  uint32_t keyLen, DataBuffer& out, LogBase& log) {
    // The blocks are written straight into reserved space, which counts as content of out only
    // after addToSize at the end.
    uint8_t* dst = out.getAppendPtr(keyLen);
    if (dst == nullptr) {
        log.logMemoryAllocFailure(1, keyLen);
        return false;
    }
    uint8_t u[kMaxHashLen];
    uint8_t t[kMaxHashLen];
    bool ok = true;
    uint32_t done = 0;
    for (uint32_t block = 1; ok && done < keyLen; ++block) {
        uint8_t index[4];
        // Block numbers start at 1 and follow the salt in big-endian form: block 1 adds the bytes
        // 00 00 00 01.
        storeBe32(index, block);
        ok = prf.mac(salt.getData(), salt.getSize(), index, 4, u);
        std::memcpy(t, u, hLen);
        // The call above was iteration 1, so a count of 1 skips this loop. Each later U is the MAC
        // of the previous U, and t collects the XOR of them all.
        for (uint32_t j = 1; ok && j < iterations; ++j) {
            ok = prf.mac(u, hLen, nullptr, 0, u);
            for (uint32_t i = 0; i < hLen; ++i) {
                t[i] ^= u[i];
            }
        }
        // The last block is cut to what is still missing: keyLen 50 with a 20-byte hash takes 20,
        // 20 and 10 bytes.
        uint32_t n = keyLen - done < hLen ? keyLen - done : hLen;
        std::memcpy(dst + done, t, n);
        done += n;
    }
    os::secureZero(u, sizeof u);
    os::secureZero(t, sizeof t);
    if (!ok) {
        // Earlier blocks may already have left key bytes in the reserved space, which lies outside
        // out's size at this point.
        os::secureZero(dst, keyLen);
        log.logError("The hash algorithm cannot serve as the HMAC of PBKDF2.");
        return false;
    }
    out.addToSize(keyLen);
    return true;
}

template <class D>
bool pbkdf2With(const D& proto, const DataBuffer& password, HashAlgorithmId id,
                const DataBuffer& salt, uint32_t iterations, uint32_t keyLen, DataBuffer& out,
                LogBase& log) {
    PadStateHmac<D> prf(proto, password.getData(), password.getSize(), id);
    return pbkdf2Blocks(prf, hashLength(id), salt, iterations, keyLen, out, log);
}

// Each case must pair an id with the digest class it stands for: PadStateHmac takes its lengths
// from the id but its compression from the class.
bool pbkdf2Dispatch(const DataBuffer& password, HashAlgorithmId id, const DataBuffer& salt,
                    uint32_t iterations, uint32_t keyLen, DataBuffer& out, LogBase& log) {
    switch (id) {
        case 1:
            return pbkdf2With(_zvSha1(), password, id, salt, iterations, keyLen, out, log);
        case 2:
            return pbkdf2With(_zvSha2(384), password, id, salt, iterations, keyLen, out, log);
        case 3:
            return pbkdf2With(_zvSha2(512), password, id, salt, iterations, keyLen, out, log);
        case 4:
            return pbkdf2With(_zvMd2(), password, id, salt, iterations, keyLen, out, log);
        case 5:
            return pbkdf2With(_zvMd5(), password, id, salt, iterations, keyLen, out, log);
        case 7:
            return pbkdf2With(_zvSha2(256), password, id, salt, iterations, keyLen, out, log);
        case 8:
            return pbkdf2With(_zvMd4(), password, id, salt, iterations, keyLen, out, log);
        case 9:
            return pbkdf2With(Ripemd128(), password, id, salt, iterations, keyLen, out, log);
        case 10:
            return pbkdf2With(Ripemd160(), password, id, salt, iterations, keyLen, out, log);
        case 11:
            return pbkdf2With(Ripemd256(), password, id, salt, iterations, keyLen, out, log);
        case 12:
            return pbkdf2With(Ripemd320(), password, id, salt, iterations, keyLen, out, log);
        default: {
            GeneralHmac prf(password.getData(), password.getSize(), id);
            return pbkdf2Blocks(prf, hashLength(id), salt, iterations, keyLen, out, log);
        }
    }
}

}  // namespace

bool Pkcs5::pbkdf1(const char* password, const char* hashName, const DataBuffer& salt,
                   int32_t iterations, uint32_t keyLen, DataBuffer& out) {
    beginOutput(out);
    HashAlgorithmId id = hashAlgIdFromName(hashName);
    if (id == 0) {
        return false;
    }
    uint32_t hLen = hashLength(id);
    const uint8_t* pieces[2] = {reinterpret_cast<const uint8_t*>(password), salt.getData()};
    uint32_t lengths[2] = {textLength(password), salt.getSize()};
    uint8_t t[kMaxHashLen] = {};
    bool ok = hashdetail::hashPiecesChecked(pieces, lengths, 2, id, t);
    uint8_t next[kMaxHashLen] = {};
    // Starts at 1 because the digest above was the first: a bound of 3 runs the body for i = 1 and
    // 2.
    for (int32_t i = 1; ok && i < os::fuzzCapWork(iterations); ++i) {
        ok = hashdetail::hashBytesChecked(t, hLen, id, next);
        std::memcpy(t, next, hLen);
    }
    os::secureZero(next, sizeof next);
    // One digest is the most PBKDF1 can give: 32 bytes asked of SHA-1 yield 20, so callers have to
    // look at the size of out.
    ok = ok && out.append(t, keyLen < hLen ? keyLen : hLen);
    os::secureZero(t, sizeof t);
    if (!ok) {
        out.secureClear();
    }
    return ok;
}

bool Pkcs5::Pbkdf2(const DataBuffer& password, const char* hashName, const DataBuffer& salt,
                   int32_t iterations, uint32_t keyLen, DataBuffer& out, LogBase& log) {
    LogContextExitor lce(log, "Pbkdf2");
    beginOutput(out);
    // This return comes before the hash name is looked up, so the name plays no part when keyLen
    // is 0.
    if (keyLen == 0) {
        return true;
    }
    HashAlgorithmId id = 0;
    if (!hashAlgIdFromNameChecked(hashName, id, log)) {
        return false;
    }
    // The clamp comes before the cast, so a count of -1 becomes 1 and not 4294967295.
    uint32_t count = os::fuzzCapWork(iterations < 1 ? 1u : static_cast<uint32_t>(iterations));
    if (!pbkdf2Dispatch(password, id, salt, count, keyLen, out, log)) {
        out.secureClear();
        return false;
    }
    return true;
}

bool Pkcs5::pbkdf2WithPasswordText(const char* password, const char* hashName,
                                   const DataBuffer& salt, int32_t iterations, uint32_t keyLen,
                                   DataBuffer& out, LogBase& log) {
    // The password is only read: a borrowed view of the caller's text.
    DataBuffer pw;
    pw.borrowData(password, textLength(password));
    return Pbkdf2(pw, hashName, salt, iterations, keyLen, out, log);
}

}  // namespace zavora
