// Constant-time check of the ChaCha20 kernels and the Poly1305 steps, run under valgrind's
// memcheck (see tests/crypto/CMakeLists.txt).
//
// The key, the nonce and the message are marked undefined: memcheck then reports every
// conditional jump and every memory address that depends on them. Every ChaCha20 kernel the
// processor runs (under valgrind: the portable, SSE2 and AVX2 ones) encrypts nine blocks from
// a secret state, and every Poly1305 step it runs (the portable one and AVX2's, with its two
// accumulators) authenticates 33 blocks under the secret one-time key of block 0 and finishes
// the tag. Only the results are marked defined again, then compared with the portable
// kernel's and step's, and the RFC 8439 section 2.8.2 AEAD (message, AAD and both lengths
// through the portable parts) with its published tag. Memcheck must report nothing. With
// --control the program also branches on one bit of the key, which memcheck must report: that
// run shows the check can see a leak.
//
// Outside valgrind the client requests do nothing and the program only checks the values.

#include <valgrind/memcheck.h>

#include <cstring>

#include "core/base/ByteOrder.h"
#include "crypto/cipher/ChaCha20Core.h"
#include "crypto/cipher/Poly1305Core.h"
#include "support/ConstantTimeCheck.h"

namespace {

using namespace zavora;

// RFC 8439 section 2.8.2.
constexpr uint8_t kNonce[12] = {0x07, 0x00, 0x00, 0x00, 0x40, 0x41,
                                0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
constexpr uint8_t kAad[12] = {0x50, 0x51, 0x52, 0x53, 0xc0, 0xc1,
                              0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7};
constexpr char kText[] =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";
constexpr uint8_t kTag[16] = {0x1a, 0xe1, 0x0b, 0x59, 0x4f, 0x09, 0xe2, 0x6a,
                              0x7e, 0x90, 0x2e, 0xcb, 0xd0, 0x60, 0x06, 0x91};

constexpr size_t kBlocks = 9;      // one AVX2 batch and one block over
constexpr size_t kMacBlocks = 33;  // the two accumulators, a group of four, one block over

void stateOf(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, uint32_t st[16]) {
    chacha20::keySetup(st, key, 32);
    st[12] = counter;
    for (int i = 0; i < 3; ++i) {
        st[13 + i] = loadLe32(nonce + 4 * i);
    }
}

// The tag of `blocks` whole blocks with one wide step (null: the portable step alone).
void tagWith(const poly1305::Kernel* step, const uint8_t polyKey[32], const uint8_t* data,
             size_t blocks, uint8_t tag[16]) {
    poly1305::Limbs r = poly1305::loadR(polyKey);
    poly1305::Limbs h{};
    if (step != nullptr) {
        poly1305::Powers p{};
        step->prepare(r, p);
        const size_t wide = blocks - blocks % step->stride;
        step->blocks(h, p, data, wide);
        data += 16 * wide;
        blocks -= wide;
    }
    poly1305::blocksPortable(h, r, data, blocks, 1);
    poly1305::finish(h, polyKey + 16, tag);
}

}  // namespace

int main(int argc, char** argv) {
    const bool control = argc > 1 && std::strcmp(argv[1], "--control") == 0;
    zvtest::CheckCount checks;

    uint8_t key[32];
    uint8_t nonce[12];
    uint8_t msg[64 * kBlocks];
    for (int i = 0; i < 32; ++i) {
        key[i] = static_cast<uint8_t>(0x80 + i);
    }
    std::memcpy(nonce, kNonce, sizeof nonce);
    uint64_t seed = 0x9e3779b97f4a7c15ull;
    for (uint8_t& b : msg) {
        b = static_cast<uint8_t>(zvtest::xorshift64(seed));
    }
    VALGRIND_MAKE_MEM_UNDEFINED(key, sizeof key);
    VALGRIND_MAKE_MEM_UNDEFINED(nonce, sizeof nonce);
    VALGRIND_MAKE_MEM_UNDEFINED(msg, sizeof msg);

    // Each kernel against the portable one.
    size_t count = 0;
    const chacha20::Kernel* kernels = chacha20::kernels(&count);
    uint8_t want[sizeof msg];
    uint32_t st[16];
    stateOf(key, nonce, 1, st);
    chacha20::xorBlocksPortable(st, msg, want, kBlocks);
    VALGRIND_MAKE_MEM_DEFINED(want, sizeof want);
    for (size_t k = 1; k < count; ++k) {
        if (!kernels[k].available) {
            continue;
        }
        uint8_t got[sizeof msg];
        stateOf(key, nonce, 1, st);
        kernels[k].fn(st, msg, got, kBlocks);
        VALGRIND_MAKE_MEM_DEFINED(got, sizeof got);
        checks.expect(std::memcmp(got, want, sizeof got) == 0, "ChaCha20 kernel %s",
                      kernels[k].name);
    }

    // The one-time key from block 0, then each wide step against the portable one.
    uint8_t block0[64];
    stateOf(key, nonce, 0, st);
    chacha20::blockFunction(st, block0);
    uint8_t macData[16 * kMacBlocks];
    for (size_t i = 0; i < sizeof macData; ++i) {
        macData[i] = msg[i % sizeof msg];
    }
    uint8_t portableTag[16];
    tagWith(nullptr, block0, macData, kMacBlocks, portableTag);
    VALGRIND_MAKE_MEM_DEFINED(portableTag, sizeof portableTag);
    const poly1305::Kernel* steps = poly1305::kernels(&count);
    for (size_t k = 0; k < count; ++k) {
        if (!steps[k].available) {
            continue;
        }
        uint8_t tag[16];
        tagWith(&steps[k], block0, macData, kMacBlocks, tag);
        VALGRIND_MAKE_MEM_DEFINED(tag, sizeof tag);
        checks.expect(std::memcmp(tag, portableTag, 16) == 0, "Poly1305 step %s", steps[k].name);
    }

    // RFC 8439 section 2.8.2 from the parts, under the secret key and nonce.
    const size_t textLen = sizeof kText - 1;
    uint8_t mac[16 + 128 + 16] = {};
    std::memcpy(mac, kAad, sizeof kAad);
    uint8_t padded[128] = {};
    std::memcpy(padded, kText, textLen);
    stateOf(key, nonce, 1, st);
    chacha20::xorBlocks()(st, padded, mac + 16, 2);
    std::memset(mac + 16 + textLen, 0, 128 - textLen);
    // The AAD and the 114-byte text each padded to 16 bytes, then both lengths.
    storeLe64(mac + 16 + 128, sizeof kAad);
    storeLe64(mac + 16 + 128 + 8, textLen);
    uint8_t aeadTag[16];
    tagWith(poly1305::wideKernel(), block0, mac, sizeof mac / 16, aeadTag);

    volatile int sink = 0;
    if (control && (key[5] & 0x04) != 0) {
        sink = 1;
    }
    (void)sink;

    VALGRIND_MAKE_MEM_DEFINED(aeadTag, sizeof aeadTag);
    checks.expect(std::memcmp(aeadTag, kTag, 16) == 0, "RFC 8439 section 2.8.2 tag");
    return checks.finish();
}
