/*
 * Computes the 40-byte RIPEMD-320 digest by passing its own ten chaining words, bit count and
 * 64-byte buffer to the shared ripemd routines, with compress320 as the block function. The
 * constructor leaves the chaining words at zero, so initialize has to run before the first update.
 */
#include "crypto/hash/Ripemd320.h"

#include "core/os/SecureZero.h"
#include "crypto/hash/DigestSourceLoop.h"
#include "crypto/hash/RipemdCore.h"

namespace zavora {

Ripemd320::Ripemd320() : m_bitCount(0), m_block{}, m_fill(0), m_state{} {}

// The chaining state of a keyed message (an HMAC pad block) stands for the key.
Ripemd320::~Ripemd320() {
    os::secureZero(m_state, sizeof m_state);
    os::secureZero(m_block, sizeof m_block);
}

void Ripemd320::initialize() {
    ripemd::initState(m_state, 10);
    m_bitCount = 0;
    m_fill = 0;
}

void Ripemd320::update(const void* data, uint32_t len) {
    ripemd::update(&ripemd::compress320, m_state, m_bitCount, m_block, m_fill,
                   static_cast<const uint8_t*>(data), len);
}

void Ripemd320::final(uint8_t* out) {
    ripemd::final(&ripemd::compress320, m_state, 10, m_bitCount, m_block, m_fill, out);
}

void Ripemd320::digestBytes(const void* data, uint32_t len, uint8_t* out) {
    initialize();
    update(data, len);
    final(out);
}

bool Ripemd320::digestDataSource(_zvDataSource& src, ProgressMonitor* pm, LogBase& log,
                                 uint8_t* out, DataBuffer* copy) {
    if (out == nullptr) {
        return false;
    }
    // Starting afresh drops whatever an earlier update left buffered. When the read fails, final
    // is skipped, so out keeps its old contents.
    initialize();
    if (!digestutil::digestSourceInto(*this, src, pm, log, copy,
                                      "RIPEMD320 aborted by application")) {
        return false;
    }
    final(out);
    return true;
}

}  // namespace zavora
