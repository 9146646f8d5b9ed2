// Constant-time check of X25519, run under valgrind's memcheck (see tests/crypto/CMakeLists.txt).
//
// The private key is marked undefined: memcheck then reports every conditional jump and every
// memory address that depends on it. The public key, the shared secret with a peer key and
// the refusal of a low-order peer key are computed from it; only their results are marked
// defined again (declassified) before they are compared with RFC 7748 section 6.1. Each build
// of the ladder (portable, and BMI2/ADX where the processor or memcheck runs it) computes
// the shared secret directly from the undefined key. Memcheck must report nothing. With
// --control the program also branches on one bit of the key, which memcheck must report:
// that run shows the check can see a leak.
//
// Outside valgrind the client requests do nothing and the program only checks the values.

#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

#include "crypto/ec/Curve25519.h"
#include "support/ConstantTimeCheck.h"

namespace {

constexpr uint8_t kAlicePrivate[32] = {
    0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1, 0x72, 0x51, 0xb2, 0x66, 0x45,
    0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0, 0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
constexpr uint8_t kAlicePublic[32] = {
    0x85, 0x20, 0xf0, 0x09, 0x89, 0x30, 0xa7, 0x54, 0x74, 0x8b, 0x7d, 0xdc, 0xb4, 0x3e, 0xf7, 0x5a,
    0x0d, 0xbf, 0x3a, 0x0d, 0x26, 0x38, 0x1a, 0xf4, 0xeb, 0xa4, 0xa9, 0x8e, 0xaa, 0x9b, 0x4e, 0x6a};
constexpr uint8_t kBobPublic[32] = {
    0xde, 0x9e, 0xdb, 0x7d, 0x7b, 0x7d, 0xc1, 0xb4, 0xd3, 0x5b, 0x61, 0xc2, 0xec, 0xe4, 0x35, 0x37,
    0x3f, 0x83, 0x43, 0xc8, 0x5b, 0x78, 0x67, 0x4d, 0xad, 0xfc, 0x7e, 0x14, 0x6f, 0x88, 0x2b, 0x4f};
constexpr uint8_t kShared[32] = {0x4a, 0x5d, 0x9d, 0x5b, 0xa4, 0xce, 0x2d, 0xe1, 0x72, 0x8e, 0x3b,
                                 0xf4, 0x80, 0x35, 0x0f, 0x25, 0xe0, 0x7e, 0x21, 0xc9, 0x47, 0xd1,
                                 0x9e, 0x33, 0x76, 0xf0, 0x9b, 0x3c, 0x1e, 0x16, 0x17, 0x42};

zvtest::CheckCount checks;

// The shared secret of RFC 7748 section 6.1 by one build of the ladder, from an undefined key.
void runLadder(zavora::x25519::Ladder ladder, const char* name) {
    uint8_t key[32];
    std::memcpy(key, kAlicePrivate, sizeof key);
    VALGRIND_MAKE_MEM_UNDEFINED(key, sizeof key);
    uint8_t shared[32];
    ladder(shared, key, kBobPublic);
    VALGRIND_MAKE_MEM_DEFINED(shared, sizeof shared);
    checks.expect(std::memcmp(shared, kShared, 32) == 0, "%s: shared secret of RFC 7748", name);
    std::printf("%s ladder checked\n", name);
}

}  // namespace

int main(int argc, char** argv) {
    const bool control = argc > 1 && std::strcmp(argv[1], "--control") == 0;

    uint8_t key[32];
    std::memcpy(key, kAlicePrivate, sizeof key);
    VALGRIND_MAKE_MEM_UNDEFINED(key, sizeof key);

    uint8_t pub[32], copy[32], shared[32], zeroShared[32];
    const uint8_t lowOrder[32] = {};
    const bool pubOk = zavora::curve25519PublicKey(key, pub, copy);
    bool sharedOk = zavora::curve25519SharedSecret(key, kBobPublic, shared);
    bool zeroOk = zavora::curve25519SharedSecret(key, lowOrder, zeroShared);

    volatile int sink = 0;
    if (control && (key[0] & 0x10) != 0) {
        sink = 1;
    }
    (void)sink;

    // Declassify the results (not the key) before looking at them.
    VALGRIND_MAKE_MEM_DEFINED(pub, sizeof pub);
    VALGRIND_MAKE_MEM_DEFINED(copy, sizeof copy);
    VALGRIND_MAKE_MEM_DEFINED(shared, sizeof shared);
    VALGRIND_MAKE_MEM_DEFINED(zeroShared, sizeof zeroShared);
    VALGRIND_MAKE_MEM_DEFINED(&sharedOk, sizeof sharedOk);
    VALGRIND_MAKE_MEM_DEFINED(&zeroOk, sizeof zeroOk);

    checks.expect(pubOk, "public key computed");
    checks.expect(std::memcmp(pub, kAlicePublic, 32) == 0, "public key of RFC 7748 section 6.1");
    checks.expect(std::memcmp(copy, kAlicePrivate, 32) == 0, "private key copied unchanged");
    checks.expect(sharedOk, "shared secret accepted");
    checks.expect(std::memcmp(shared, kShared, 32) == 0, "shared secret of RFC 7748 section 6.1");
    checks.expect(!zeroOk, "all-zero secret refused");
    const uint8_t zeros[32] = {};
    checks.expect(std::memcmp(zeroShared, zeros, 32) == 0, "refused secret zeroed");
    runLadder(zavora::x25519::portableLadder(), "portable");
    // Memcheck hides BMI2 and ADX from CPUID but runs their instructions.
    zavora::x25519::Ladder adx =
        RUNNING_ON_VALGRIND ? zavora::x25519::adxBuild() : zavora::x25519::adxLadder();
    if (adx != nullptr) {
        runLadder(adx, "bmi2+adx");
    }
    return checks.finish();
}
