/*
 * Gathers entropy in hash pools and turns it into random bytes with a block cipher. Added entropy
 * goes to the pools in turn and has no effect on output until a reseed hashes pool digests into
 * the key. A reseed runs when a caller asks for it or when a request finds one due. reseedLocked
 * and nextBlock take no lock themselves and rely on the caller holding it.
 */
#include "crypto/random/zvPrngFortuna.h"

#include <cstring>
#include <new>

#include "core/base/CritSecExitor.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/SecureZero.h"
#include "core/text/StringBuffer.h"
#include "crypto/hash/zvSha2.h"
#include "encoding/codec/ContentCoding.h"

namespace zavora {

// The pools must start as null pointers, since prngInitialize and the destructor delete whatever
// is not null.
_zvPrngFortuna::_zvPrngFortuna() : m_pools{}, m_key{}, m_counter{} {}

_zvPrngFortuna::~_zvPrngFortuna() {
    CritSecExitor lock(this);
    for (auto& pool : m_pools) {
        if (pool != nullptr) {
            // The digest object wipes its state when destroyed.
            ZavoraObject::deleteObject(pool);
            pool = nullptr;
        }
    }
    os::secureZero(m_key, sizeof(m_key));
    os::secureZero(m_counter, sizeof(m_counter));
}

bool _zvPrngFortuna::prngInitialize(LogBase&) {
    CritSecExitor lock(this);
    for (auto& pool : m_pools) {
        if (pool != nullptr) {
            ZavoraObject::deleteObject(pool);
            pool = nullptr;
        }
    }
    m_nextPool = 0;
    m_pool0Bytes = 0;
    m_requests = 0;
    m_reseedCount = 0;
    std::memset(m_key, 0, sizeof(m_key));
    m_aes.setKey(m_key, 32);
    std::memset(m_counter, 0, sizeof(m_counter));
    return true;
}

bool _zvPrngFortuna::prngAddEntropy(const uint8_t* data, uint32_t n, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor lce(log, "fortunaAddEntropy");
    if (data == nullptr || n == 0) {
        return true;
    }
    // One call adds at most 32 bytes, so the length fits the single header byte; of a 40-byte
    // input the last 8 are not used.
    uint32_t k = n < 32 ? n : 32;
    if (m_nextPool > 31) {
        m_nextPool = 0;
    }
    _zvSha2*& pool = m_pools[m_nextPool];
    if (pool == nullptr) {
        pool = _zvSha2::createSha256();
        if (pool == nullptr) {
            return false;
        }
    }
    // Source number 0, then the length, then the bytes.
    uint8_t header[2] = {0, static_cast<uint8_t>(k)};
    pool->update(header, 2);
    pool->update(data, k);
    if (m_nextPool == 0) {
        m_pool0Bytes += k;
    }
    m_nextPool = (m_nextPool + 1) % 32;
    return true;
}

bool _zvPrngFortuna::prngReseed(LogBase& log) {
    CritSecExitor lock(this);
    return reseedLocked(log);
}

bool _zvPrngFortuna::reseedLocked(LogBase& log) {
    LogContextExitor lce(log, "fortunaReseed");
    m_reseedCount += 1;
    _zvSha2 h(256);
    h.update(m_key, 32);
    uint8_t d[32];
    for (uint32_t i = 0; i < 32; ++i) {
        // Pool i joins only when the low i bits of the count are zero. Reseed 1 uses pool 0 alone;
        // reseed 4 (binary 100) gets past i = 1 and i = 2 and stops at i = 3, so pools 0 to 2 take
        // part.
        if (i > 0 && ((m_reseedCount >> (i - 1)) & 1) != 0) {
            break;
        }
        _zvSha2* pool = m_pools[i];
        if (pool != nullptr) {
            pool->final(d);
            h.update(d, 32);
            pool->update(d, 32);
        }
    }
    h.final(m_key);
    os::secureZero(d, sizeof(d));
    m_aes.setKey(m_key, 32);
    for (auto& c : m_counter) {
        // The carry moves on only when a byte wraps to zero: FF 00 becomes 00 01, while 05 00
        // stops at 06 00.
        if (++c != 0) {
            break;
        }
    }
    m_pool0Bytes = 0;
    m_requests = 0;
    return true;
}

void _zvPrngFortuna::nextBlock(uint8_t* out) {
    m_aes.encryptBlock(m_counter, out);
    for (auto& c : m_counter) {
        if (++c != 0) {
            break;
        }
    }
}

bool _zvPrngFortuna::genRandomFill(uint32_t n, uint8_t* p, LogBase& log) {
    CritSecExitor lock(this);
    if (n == 0) {
        return true;
    }
    if (p == nullptr) {
        return false;
    }
    m_requests += 1;
    // Pool 0 reaches 64 bytes with its second full 32-byte addition; counting from pool 0, that is
    // the 33rd addition in turn.
    if (m_requests >= 10 || m_pool0Bytes >= 64) {
        if (!reseedLocked(log)) {
            log.logError("Reseed failed.");
            return false;
        }
    }
    uint8_t block[16];
    uint32_t done = 0;
    while (n - done >= 16) {
        nextBlock(p + done);
        done += 16;
    }
    // For n = 40 the loop writes two blocks in place, and a third goes through the local block so
    // that only its first 8 bytes reach p.
    if (done < n) {
        nextBlock(block);
        std::memcpy(p + done, block, n - done);
    }
    // Rekey so that the bytes just produced cannot be recomputed from a
    // later compromise of the state.
    nextBlock(m_key);
    nextBlock(m_key + 16);
    m_aes.setKey(m_key, 32);
    os::secureZero(block, sizeof(block));
    return true;
}

bool _zvPrngFortuna::genRandom(uint32_t n, DataBuffer& out, LogBase& log) {
    if (n == 0) {
        return true;
    }
    uint8_t* p = out.getAppendPtr(n);
    if (p == nullptr) {
        return false;
    }
    if (!genRandomFill(n, p, log)) {
        return false;
    }
    // The size grows only after the bytes are written, so a failed request leaves out at its old
    // length.
    out.addToSize(n);
    return true;
}

bool _zvPrngFortuna::importEntropy(const StringBuffer& b64, LogBase& log) {
    DataBuffer raw;
    raw.m_secure = true;
    if (!ContentCoding::decodeBase64(b64.getString(), b64.getSize(), raw)) {
        return false;
    }
    // 100 decoded bytes give 3 chunks and the last 4 bytes are left out. The chunks only enter the
    // pools; they reach the key at a later reseed.
    uint32_t chunks = raw.getSize() / 32;
    if (chunks > 32) {
        chunks = 32;
    }
    for (uint32_t i = 0; i < chunks; ++i) {
        if (!prngAddEntropy(raw.getData() + 32 * i, 32, log)) {
            return false;
        }
    }
    return true;
}

bool _zvPrngFortuna::exportEntropy(StringBuffer& out) {
    CritSecExitor lock(this);
    out.clear();
    DataBuffer all;
    all.m_secure = true;
    uint8_t d[32];
    for (auto* pool : m_pools) {
        if (pool != nullptr) {
            pool->final(d);
            pool->update(d, 32);
            if (!all.append(d, 32)) {
                os::secureZero(d, sizeof(d));
                return false;
            }
        }
    }
    os::secureZero(d, sizeof(d));
    return ContentCoding::encodeBase64(all.getData(), all.getSize(), out);
}

}  // namespace zavora
