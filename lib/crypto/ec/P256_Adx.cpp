// The secp256r1 engine built with BMI2/ADX code generation, its field products, squares,
// sums and differences as inline assembly (MULX, ADCX/ADOX, CMOV) that the compiler places
// in the point formulas without calls; chosen at run time only on processors that have both.

#include <new>

#include "core/os/SecureZero.h"
#include "crypto/ec/Curve25519P256Asm.h"
#include "crypto/ec/EcField.h"
#include "crypto/ec/P256.h"

#if defined(__x86_64__)

namespace zavora::p256_adx_asm {

// The Montgomery reduction of the 512-bit value in r8..r15 (below p 2^256): the low half
// folded away in four steps (the factor of each is the limb itself since p = -1 mod 2^64:
// m p adds m 2^32 one limb up and m (2^64 - 2^32 + 1) three limbs up), the high half added,
// p subtracted once under CMOV, the result stored at 0(%0) .. 24(%0). KP3 and T name two
// scratch registers; rax, rbx and rdx are clobbered too. No branch and no memory index
// depends on the values.
#define ZV_P256_FOLD_STEP(LO, A, B, C)                \
    "    movq %%" LO ", %%rdx\n"                      \
    "    movq %%rdx, %%rax\n"                         \
    "    shlq $32, %%rax\n"                           \
    "    movq %%rdx, %%rbx\n"                         \
    "    shrq $32, %%rbx\n"                           \
    "    mulxq " KP3 ", " T ", %%" LO "\n"            \
    "    addq %%rax, %%" A "\n"                       \
    "    adcq %%rbx, %%" B "\n"                       \
    "    adcq " T ", %%" C "\n"                       \
    "    adcq $0, %%" LO "\n"
#define ZV_P256_REDUCE                                \
    "    movabsq $0xFFFFFFFF00000001, " KP3 "\n"      \
    ZV_P256_FOLD_STEP("r8", "r9", "r10", "r11")       \
    ZV_P256_FOLD_STEP("r9", "r10", "r11", "r8")       \
    ZV_P256_FOLD_STEP("r10", "r11", "r8", "r9")       \
    ZV_P256_FOLD_STEP("r11", "r8", "r9", "r10")       \
    "    xorl %%eax, %%eax\n"                         \
    "    addq %%r12, %%r8\n"                          \
    "    adcq %%r13, %%r9\n"                          \
    "    adcq %%r14, %%r10\n"                         \
    "    adcq %%r15, %%r11\n"                         \
    "    adcq $0, %%rax\n"                            \
    "    movq %%r8, %%r12\n"                          \
    "    movq %%r9, %%r13\n"                          \
    "    movq %%r10, %%r14\n"                         \
    "    movq %%r11, %%r15\n"                         \
    "    movl $0xFFFFFFFF, %%edx\n"                   \
    "    subq $-1, %%r12\n"                           \
    "    sbbq %%rdx, %%r13\n"                         \
    "    sbbq $0, %%r14\n"                            \
    "    sbbq " KP3 ", %%r15\n"                       \
    "    sbbq $0, %%rax\n"                            \
    "    cmovcq %%r8, %%r12\n"                        \
    "    cmovcq %%r9, %%r13\n"                        \
    "    cmovcq %%r10, %%r14\n"                       \
    "    cmovcq %%r11, %%r15\n"                       \
    "    movq %%r12, 0(%0)\n"                         \
    "    movq %%r13, 8(%0)\n"                         \
    "    movq %%r14, 16(%0)\n"                        \
    "    movq %%r15, 24(%0)\n"

// r = a b / 2^256 mod p for a, b below p. r may be a or b.
__attribute__((always_inline)) inline void mulMont(uint64_t* r, const uint64_t* a,
                                                   const uint64_t* b) {
#define KP3 "%2"
#define T "%1"
    __asm__ volatile(
        ZV_ASM_MUL_4X64("%1", "%2")
        ZV_P256_REDUCE
        : "+r"(r), "+r"(a), "+r"(b)
        :
        : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc",
          "memory");
#undef KP3
#undef T
}

// r = a^2 / 2^256 mod p for a below p: the six cross products once, doubled, plus the four
// squares, then the same reduction.
__attribute__((always_inline)) inline void sqrMont(uint64_t* r, const uint64_t* a) {
#define KP3 "%%rcx"
#define T "%1"
    __asm__ volatile(
        ZV_ASM_SQR_4X64("%1")
        ZV_P256_REDUCE
        : "+r"(r), "+r"(a)
        :
        : "rax", "rbx", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15",
          "cc", "memory");
#undef KP3
#undef T
}

#undef ZV_P256_REDUCE
#undef ZV_P256_FOLD_STEP

constexpr uint64_t kP3 = 0xFFFFFFFF00000001ull;

// r = a + b mod p for a, b below p: the sum, and the sum less p kept unless it borrows.
__attribute__((always_inline)) inline void addMod(uint64_t* r, const uint64_t* a,
                                                  const uint64_t* b) {
    uint64_t s0, s1, s2, s3, d0, d1, d2, d3, top;
    __asm__(
        "    movq 0(%9), %0\n"
        "    movq 8(%9), %1\n"
        "    movq 16(%9), %2\n"
        "    movq 24(%9), %3\n"
        "    xorl %k8, %k8\n"
        "    addq 0(%10), %0\n"
        "    adcq 8(%10), %1\n"
        "    adcq 16(%10), %2\n"
        "    adcq 24(%10), %3\n"
        "    adcq $0, %8\n"
        "    movq %0, %4\n"
        "    movq %1, %5\n"
        "    movq %2, %6\n"
        "    movq %3, %7\n"
        "    subq $-1, %4\n"
        "    sbbq %11, %5\n"
        "    sbbq $0, %6\n"
        "    sbbq %12, %7\n"
        "    sbbq $0, %8\n"
        "    cmovcq %0, %4\n"
        "    cmovcq %1, %5\n"
        "    cmovcq %2, %6\n"
        "    cmovcq %3, %7\n"
        : "=&r"(s0), "=&r"(s1), "=&r"(s2), "=&r"(s3), "=&r"(d0), "=&r"(d1), "=&r"(d2),
          "=&r"(d3), "=&r"(top)
        : "r"(a), "r"(b), "rm"(uint64_t{0xFFFFFFFF}), "rm"(kP3), "m"(*(const uint64_t(*)[4])a),
          "m"(*(const uint64_t(*)[4])b)
        : "cc");
    r[0] = d0;
    r[1] = d1;
    r[2] = d2;
    r[3] = d3;
}

// r = a - b mod p for a, b below p: the difference, plus p when it borrowed.
__attribute__((always_inline)) inline void subMod(uint64_t* r, const uint64_t* a,
                                                  const uint64_t* b) {
    uint64_t d0, d1, d2, d3, m, m1, m3;
    __asm__(
        "    movq 0(%7), %0\n"
        "    movq 8(%7), %1\n"
        "    movq 16(%7), %2\n"
        "    movq 24(%7), %3\n"
        "    subq 0(%8), %0\n"
        "    sbbq 8(%8), %1\n"
        "    sbbq 16(%8), %2\n"
        "    sbbq 24(%8), %3\n"
        "    sbbq %4, %4\n"
        "    movq %4, %5\n"
        "    shrq $32, %5\n"
        "    movq %4, %6\n"
        "    andq %9, %6\n"
        "    addq %4, %0\n"
        "    adcq %5, %1\n"
        "    adcq $0, %2\n"
        "    adcq %6, %3\n"
        : "=&r"(d0), "=&r"(d1), "=&r"(d2), "=&r"(d3), "=&r"(m), "=&r"(m1), "=&r"(m3)
        : "r"(a), "r"(b), "rm"(kP3), "m"(*(const uint64_t(*)[4])a),
          "m"(*(const uint64_t(*)[4])b)
        : "cc");
    r[0] = d0;
    r[1] = d1;
    r[2] = d2;
    r[3] = d3;
}

}  // namespace zavora::p256_adx_asm

#define ZV_P256_ASM_MUL zavora::p256_adx_asm::mulMont
#define ZV_P256_ASM_SQR zavora::p256_adx_asm::sqrMont
#define ZV_P256_ASM_ADD zavora::p256_adx_asm::addMod
#define ZV_P256_ASM_SUB zavora::p256_adx_asm::subMod

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("bmi2,adx"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("bmi2,adx")
#endif

#define ZV_P256_NS zavora::p256_adx
#include "crypto/ec/P256Impl.h"
#undef ZV_P256_NS

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace zavora::p256 {
const Kernels* adxBuild() { return &p256_adx::kKernels; }
}  // namespace zavora::p256

#else

namespace zavora::p256 {
const Kernels* adxBuild() { return nullptr; }
}  // namespace zavora::p256

#endif
