/*
 * Computes the 16-byte MD2 digest of a buffer, a list of pieces or a data source. The input forms
 * all go through initialize, then 16-byte blocks, then final. Each full block updates two separate
 * chains, the 48-byte m_state through transform and the running m_checksum through updateChecksum,
 * and they meet only in final, where the checksum is compressed as the last block. An object is
 * reusable once initialize has run again.
 */
#include "crypto/hash/zvMd2.h"

#include <cstring>

#include "core/os/SecureZero.h"
#include "crypto/hash/DigestSourceLoop.h"
#include "crypto/hash/DigestUtil.h"

namespace zavora {

namespace {

// The substitution table of RFC 1319, a permutation of 0..255 built from the digits of pi.
constexpr uint8_t kPiSubst[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,  98,  167, 5,
    243, 192, 199, 115, 140, 152, 147, 43,  217, 188, 76,  130, 202, 30,  155, 87,  60,  253, 212,
    224, 22,  103, 66,  111, 24,  138, 23,  229, 18,  190, 78,  196, 214, 218, 158, 222, 73,  160,
    251, 245, 142, 187, 47,  238, 122, 169, 104, 121, 145, 21,  178, 7,   63,  148, 194, 16,  137,
    11,  34,  95,  33,  128, 127, 93,  154, 90,  144, 50,  39,  53,  62,  204, 231, 191, 247, 151,
    3,   255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,  170, 198, 79,  184,
    56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241, 69,  157, 112, 89,  100,
    113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,   27,  96,  37,  173, 174, 176, 185, 246,
    28,  70,  97,  105, 52,  64,  126, 15,  85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249,
    206, 186, 197, 234, 38,  44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129,
    77,  82,  106, 220, 55,  200, 108, 193, 171, 250, 36,  225, 123, 8,   12,  189, 177, 74,  120,
    136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254, 59,  0,   29,  57,  242, 239, 183, 14,
    102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,  49,  68,  80,  180, 143, 237, 31,
    26,  219, 153, 141, 51,  159, 17,  131, 20,
};

}  // namespace

_zvMd2::_zvMd2() : m_checksum{}, m_state{}, m_block{}, m_fill(0) {}

// The chaining state of a keyed message (an HMAC pad block) stands for the key.
_zvMd2::~_zvMd2() {
    os::secureZero(m_state, sizeof m_state);
    os::secureZero(m_block, sizeof m_block);
    os::secureZero(m_checksum, sizeof m_checksum);
}

void _zvMd2::initialize() {
    std::memset(m_checksum, 0, sizeof m_checksum);
    std::memset(m_state, 0, sizeof m_state);
    std::memset(m_block, 0, sizeof m_block);
    m_fill = 0;
}

void _zvMd2::transform(const uint8_t* block) {
    // The state is three 16-byte parts: the chaining value, the block, and the XOR of the two.
    // Only the first part matters to the next block, since the other two are overwritten here.
    for (int i = 0; i < 16; ++i) {
        m_state[16 + i] = block[i];
        m_state[32 + i] = static_cast<uint8_t>(block[i] ^ m_state[i]);
    }
    // t carries from byte to byte and from pass to pass, so the loops cannot be reordered. The
    // mask keeps it a valid table index: t = 250 after pass 10 gives 260, which wraps to 4.
    uint32_t t = 0;
    for (uint32_t pass = 0; pass < 18; ++pass) {
        for (int k = 0; k < 48; ++k) {
            m_state[k] ^= kPiSubst[t];
            t = m_state[k];
        }
        t = (t + pass) & 0xff;
    }
}

void _zvMd2::updateChecksum(const uint8_t* block) {
    // Starting from the last checksum byte of the previous block chains the blocks together, so
    // their order affects the checksum.
    uint8_t l = m_checksum[15];
    for (int j = 0; j < 16; ++j) {
        m_checksum[j] ^= kPiSubst[block[j] ^ l];
        l = m_checksum[j];
    }
}

void _zvMd2::update(const void* data, uint32_t len) {
    if (data == nullptr || len == 0) {
        return;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        // Takes only what fills the block: with 10 bytes waiting and len = 20, it takes 6,
        // compresses, then buffers the other 14. A full block is flushed at once, so m_fill is
        // below 16 between calls, which final relies on.
        uint32_t take = 16 - m_fill;
        if (take > len) {
            take = len;
        }
        std::memcpy(m_block + m_fill, p, take);
        m_fill += take;
        p += take;
        len -= take;
        if (m_fill == 16) {
            transform(m_block);
            updateChecksum(m_block);
            m_fill = 0;
        }
    }
}

void _zvMd2::final(uint8_t* out) {
    if (out == nullptr) {
        return;
    }
    // Padding is always added, n bytes each of value n, with n from 1 to 16. With 13 bytes waiting
    // it is three bytes of 3; with none waiting it is a whole block of 16s.
    uint8_t n = static_cast<uint8_t>(16 - m_fill);
    std::memset(m_block + m_fill, n, n);
    transform(m_block);
    updateChecksum(m_block);
    // The checksum is compressed as one more block; it no longer changes.
    uint8_t checksum[16];
    // This must follow updateChecksum above, so that the checksum covers the padding block too.
    std::memcpy(checksum, m_checksum, 16);
    transform(checksum);
    std::memcpy(out, m_state, 16);
    // Only the fill count is reset; the state and checksum still hold this message, so the next
    // one needs initialize first.
    m_fill = 0;
}

void _zvMd2::digestBytes(const void* data, uint32_t len, uint8_t* out) {
    initialize();
    update(data, len);
    final(out);
}

void _zvMd2::digestPieces(const uint8_t* const* data, const uint32_t* lengths, uint32_t count,
                          uint8_t* out) {
    if (out == nullptr) {
        return;
    }
    initialize();
    // The pieces hash as one concatenated message, whatever their boundaries. A null or
    // zero-length piece adds nothing.
    for (uint32_t i = 0; i < count; ++i) {
        update(data[i], lengths[i]);
    }
    final(out);
}

void _zvMd2::digestBufferSet(const _zvBufferSet& set, uint8_t* out) {
    digestPieces(set.data, set.lengths, digestutil::bufferSetCount(set), out);
}

bool _zvMd2::digestDataSource(_zvDataSource& src, ProgressMonitor* pm, LogBase& log, uint8_t* out,
                              DataBuffer* copy) {
    if (out == nullptr) {
        return false;
    }
    initialize();
    // A failed or aborted read returns before final, so out is written only on success.
    if (!digestutil::digestSourceInto(*this, src, pm, log, copy,
                                      "Digest MD2 aborted by application")) {
        return false;
    }
    final(out);
    return true;
}

}  // namespace zavora
