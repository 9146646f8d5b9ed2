// Constant-time check of the portable GHASH multiplier, run under valgrind's memcheck (see
// tests/crypto/CMakeLists.txt).
//
// The hash key H, the starting accumulator and the hashed blocks are marked undefined:
// memcheck then reports every conditional jump and every memory address that depends on
// them. The key is prepared, blocks are absorbed one at a time and several at once, and the
// accumulator is multiplied by H; only the results are marked defined again before they are
// compared with the GHASH of the AES-GCM test case with a zero key and one zero block
// (H = 66e94bd4..., C = 0388dace..., GHASH = f38cbb1a...). Memcheck must report nothing.
// With --control the program also branches on one bit of H, which memcheck must report: that
// run shows the check can see a leak.
//
// Outside valgrind the client requests do nothing and the program only checks the values.

#include <valgrind/memcheck.h>

#include <cstring>

#include "crypto/cipher/Ghash.h"
#include "support/ConstantTimeCheck.h"

namespace {

constexpr uint8_t kH[16] = {0x66, 0xe9, 0x4b, 0xd4, 0xef, 0x8a, 0x2c, 0x3b,
                            0x88, 0x4c, 0xfa, 0x59, 0xca, 0x34, 0x2b, 0x2e};
// The ciphertext block, then the lengths block: no AAD, 128 bits of text.
constexpr uint8_t kBlocks[32] = {0x03, 0x88, 0xda, 0xce, 0x60, 0xb6, 0xa3, 0x92, 0xf3, 0x28, 0xc2,
                                 0xb9, 0x71, 0xb2, 0xfe, 0x78, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80};
constexpr uint8_t kGhash[16] = {0xf3, 0x8c, 0xbb, 0x1a, 0xd6, 0x92, 0x23, 0xdc,
                                0xc3, 0x45, 0x7a, 0xe5, 0xb6, 0xb0, 0xf8, 0x85};

}  // namespace

int main(int argc, char** argv) {
    using namespace zavora;
    const bool control = argc > 1 && std::strcmp(argv[1], "--control") == 0;

    uint8_t h[16];
    uint8_t blocks[32];
    std::memcpy(h, kH, sizeof h);
    std::memcpy(blocks, kBlocks, sizeof blocks);
    VALGRIND_MAKE_MEM_UNDEFINED(h, sizeof h);
    VALGRIND_MAKE_MEM_UNDEFINED(blocks, sizeof blocks);

    ghash::Key key;
    key.init(h, &ghash::kPortable);

    // Both blocks at once, from a zero accumulator.
    uint8_t whole[16] = {};
    key.absorb(whole, blocks, 2);
    // One block at a time, from an accumulator that is itself secret.
    uint8_t steps[16] = {};
    VALGRIND_MAKE_MEM_UNDEFINED(steps, sizeof steps);
    key.absorb(steps, blocks, 1);
    key.absorb(steps, blocks + 16, 1);
    // (0 ^ C) * H * H ^ L * H, with the bare multiply for the middle step.
    uint8_t product[16];
    std::memcpy(product, blocks, 16);
    key.multiply(product);
    key.multiply(product);
    uint8_t last[16] = {};
    key.absorb(last, blocks + 16, 1);
    for (int i = 0; i < 16; ++i) {
        product[i] ^= last[i];
    }

    volatile int sink = 0;
    if (control && (h[3] & 0x04) != 0) {
        sink = 1;
    }
    (void)sink;

    // Declassify the results (not the key or the data) before looking at them.
    VALGRIND_MAKE_MEM_DEFINED(whole, sizeof whole);
    VALGRIND_MAKE_MEM_DEFINED(steps, sizeof steps);
    VALGRIND_MAKE_MEM_DEFINED(product, sizeof product);

    const struct {
        const uint8_t* value;
        const char* what;
    } results[] = {{whole, "two blocks at once"},
                   {steps, "one block at a time"},
                   {product, "the bare multiply"}};
    zvtest::CheckCount checks;
    for (const auto& r : results) {
        checks.expect(std::memcmp(r.value, kGhash, 16) == 0, "GHASH of %s", r.what);
    }
    return checks.finish();
}
