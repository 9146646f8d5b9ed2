/*
 * Encrypts and authenticates packets with two ChaCha20 streams, each keeping its own state,
 * current block and read position. A position of 64 means the block is used up, so a new key, a
 * new nonce or a wipe sets it there to force fresh key stream. cryptLength has to run before
 * cryptPacket because it also positions the main stream. The fourth sequence byte given to
 * authUpdate moves that same stream back to block 1, so it must not arrive between two cryptPacket
 * calls for one packet.
 */
#include "ssh/SshChaChaPoly.h"

#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/os/SecureZero.h"
#include "crypto/cipher/ChaCha20Core.h"

namespace zavora {

// ---- SshChaCha ----

SshChaCha::SshChaCha() { wipe(); }

SshChaCha::~SshChaCha() { wipe(); }

void SshChaCha::wipe() {
    os::secureZero(m_state, sizeof(m_state));
    os::secureZero(m_block, sizeof(m_block));
    m_pos = 64;
}

void SshChaCha::setKey(const uint8_t key[32]) {
    chacha20::keySetup(m_state, key, 32);
    m_state[12] = m_state[13] = m_state[14] = m_state[15] = 0;
    m_pos = 64;
}

void SshChaCha::setNonceAndCounter(const uint8_t nonce[8], uint64_t counter) {
    m_state[12] = static_cast<uint32_t>(counter);
    m_state[13] = static_cast<uint32_t>(counter >> 32);
    m_state[14] = loadLe32(nonce);
    m_state[15] = loadLe32(nonce + 4);
    m_pos = 64;
}

void SshChaCha::makeBlock() {
    chacha20::blockFunction(m_state, m_block);
    // The low word carries into the high one: after 0xFFFFFFFF it wraps to 0 and word 13 grows by
    // 1.
    if (++m_state[12] == 0) {
        ++m_state[13];
    }
    m_pos = 0;
}

void SshChaCha::crypt(uint8_t* data, uint32_t n) {
    // Finish the block in hand, then whole blocks through the kernel, then
    // a last partial block whose rest stays for the next call.
    while (n > 0 && m_pos < 64) {
        *data++ ^= m_block[m_pos++];
        --n;
    }
    // Either n is 0 here or the old block is spent. From a spent block, 150 bytes give whole = 2:
    // 128 go through the kernel and 22 use a new block, leaving 42 for the next call.
    const uint32_t whole = n / 64;
    if (whole > 0) {
        chacha20::xorBlocks()(m_state, data, data, whole);
        data += whole * 64;
        n -= whole * 64;
    }
    if (n > 0) {
        makeBlock();
        for (uint32_t i = 0; i < n; ++i) {
            data[i] ^= m_block[m_pos++];
        }
    }
}

// ---- SshChaChaPoly ----

void SshChaChaPoly::setKeys(const uint8_t key[64]) {
    m_main.setKey(key);
    m_len.setKey(key + 32);
    resetAuth();
}

void SshChaChaPoly::cryptLength(uint32_t seq, uint8_t len[4]) {
    uint8_t nonce[8] = {0, 0, 0, 0};
    storeBe32(nonce + 4, seq);
    m_len.setNonceAndCounter(nonce, 0);
    m_main.setNonceAndCounter(nonce, 1);
    m_len.crypt(len, 4);
}

void SshChaChaPoly::resetAuth() {
    m_collectedCount = 0;
    std::memset(m_collected, 0, sizeof(m_collected));
}

void SshChaChaPoly::authUpdate(const uint8_t* data, uint32_t n) {
    while (n > 0 && m_collectedCount < 4) {
        m_collected[m_collectedCount++] = *data++;
        --n;
        if (m_collectedCount == 4) {
            uint8_t nonce[8] = {0, 0, 0, 0};
            // The bytes are already big-endian, so a plain copy yields the nonce cryptLength
            // builds for the same number.
            std::memcpy(nonce + 4, m_collected, 4);
            m_main.setNonceAndCounter(nonce, 0);
            m_main.makeBlock();
            (void)m_poly.init(m_main.block());
            // The rest of block 0 is not used: the packet starts at block 1.
            m_main.setNonceAndCounter(nonce, 1);
        }
    }
    if (n > 0) {
        m_poly.update(data, n);
    }
}

bool SshChaChaPoly::authFinish(uint8_t tag[16]) {
    if (m_collectedCount < 4) {
        return false;
    }
    return m_poly.finish(tag);
}

void SshChaChaPoly::wipe() {
    m_len.wipe();
    m_main.wipe();
    resetAuth();
}

}  // namespace zavora
