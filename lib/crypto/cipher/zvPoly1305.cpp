/*
 * Computes a Poly1305 tag by folding 16-byte blocks into the accumulator m_h. Bytes from update
 * first top up a partial block in m_buf, then whole blocks go straight to the kernels and the
 * remainder is buffered again. The order is init, any number of update calls, then finish, which
 * wipes the state.
 */
#include "crypto/cipher/zvPoly1305.h"

#include <cstring>

#include "core/os/SecureZero.h"

namespace zavora {

namespace {

// Below this many blocks the four-block step does not repay its set-up.
constexpr uint32_t kWideMinBlocks = 16;

}  // namespace

_zvPoly1305::_zvPoly1305()
    : m_key{}, m_h{}, m_r{}, m_powers{}, m_havePowers(false), m_buf{}, m_bufLen(0) {}

_zvPoly1305::~_zvPoly1305() { wipe(); }

void _zvPoly1305::wipe() {
    os::secureZero(m_key, sizeof(m_key));
    os::secureZero(&m_h, sizeof(m_h));
    os::secureZero(&m_r, sizeof(m_r));
    os::secureZero(&m_powers, sizeof(m_powers));
    os::secureZero(m_buf, sizeof(m_buf));
    m_havePowers = false;
    m_bufLen = 0;
}

bool _zvPoly1305::init(const uint8_t* key) {
    if (key == nullptr) {
        return false;
    }
    std::memcpy(m_key, key, 32);
    m_r = poly1305::loadR(m_key);
    std::memset(&m_h, 0, sizeof(m_h));
    m_havePowers = false;
    m_bufLen = 0;
    return true;
}

bool _zvPoly1305::blocks(bool final, const uint8_t* data, uint32_t len) {
    uint32_t n = len / 16;
    const poly1305::Kernel* wide = poly1305::wideKernel();
    if (!final && wide != nullptr && n >= kWideMinBlocks) {
        // The powers depend only on r, so one preparation serves every later long run until init
        // or wipe clears the flag.
        if (!m_havePowers) {
            wide->prepare(m_r, m_powers);
            m_havePowers = true;
        }
        // The wide step takes whole strides only: with a stride of 4 and 21 blocks, nw is 20 and
        // the portable step absorbs the last one.
        const uint32_t nw = n - n % wide->stride;
        wide->blocks(m_h, m_powers, data, nw);
        data += 16 * static_cast<size_t>(nw);
        n -= nw;
    }
    poly1305::blocksPortable(m_h, m_r, data, n, final ? 0 : 1);
    data += 16 * static_cast<size_t>(n);
    if (len % 16 != 0) {
        std::memcpy(m_buf, data, len % 16);
        m_bufLen = len % 16;
    }
    return true;
}

bool _zvPoly1305::update(const uint8_t* data, uint32_t len) {
    if (data == nullptr || len == 0) {
        return true;
    }
    if (m_bufLen > 0) {
        uint32_t take = 16 - m_bufLen;
        if (take > len) {
            take = len;
        }
        std::memcpy(m_buf + m_bufLen, data, take);
        m_bufLen += take;
        data += take;
        len -= take;
        if (m_bufLen < 16) {
            return true;
        }
        // The completed block must be absorbed before the rest of data, since the accumulator
        // depends on block order.
        poly1305::blocksPortable(m_h, m_r, m_buf, 1, 1);
        m_bufLen = 0;
    }
    return blocks(false, data, len);
}

bool _zvPoly1305::finish(uint8_t* out) {
    if (out == nullptr) {
        return false;
    }
    if (m_bufLen > 0) {
        // The last partial block carries its 2^(8 n) term as the byte 0x01.
        m_buf[m_bufLen] = 1;
        // m_bufLen is 1 to 15 here, so the marker byte fits; with 15 bytes buffered there is
        // nothing left to zero.
        std::memset(m_buf + m_bufLen + 1, 0, 15 - m_bufLen);
        poly1305::blocksPortable(m_h, m_r, m_buf, 1, 0);
        m_bufLen = 0;
    }
    poly1305::finish(m_h, m_key + 16, out);
    wipe();
    return true;
}

}  // namespace zavora
