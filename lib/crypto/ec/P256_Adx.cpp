// The secp256r1 engine built with BMI2/ADX code generation (MULX for the limb products);
// chosen at run time only on processors that have both.

#include <new>

#include "core/os/SecureZero.h"
#include "crypto/ec/EcField.h"
#include "crypto/ec/P256.h"

#if defined(__x86_64__)

// r = a b / 2^256 mod p (little-endian limbs; r may be a or b), System V calling convention.
// The 512-bit product row by row with MULX and two carry chains (ADCX for the low halves,
// ADOX for the high ones) into r8..r15; then the low half folded away in four Montgomery
// steps (the factor of each is the limb itself since p = -1 mod 2^64: m p adds m 2^32 one
// limb up and m (2^64 - 2^32 + 1) three limbs up), the high half added, and p subtracted
// once under CMOV. No branch and no memory index depends on the values.
__asm__(
    ".text\n"
    ".p2align 5\n"
    ".globl zv_p256_mul_mont_adx\n"
    ".hidden zv_p256_mul_mont_adx\n"
    ".type zv_p256_mul_mont_adx, @function\n"
    "zv_p256_mul_mont_adx:\n"
    "    pushq %rbp\n"
    "    pushq %r12\n"
    "    pushq %r13\n"
    "    pushq %r14\n"
    "    pushq %r15\n"
    "    movq %rdx, %rcx\n"
    // Row 0.
    "    movq 0(%rcx), %rdx\n"
    "    mulxq 0(%rsi), %r8, %r9\n"
    "    mulxq 8(%rsi), %rax, %r10\n"
    "    mulxq 16(%rsi), %rbp, %r11\n"
    "    addq %rax, %r9\n"
    "    adcq %rbp, %r10\n"
    "    mulxq 24(%rsi), %rax, %r12\n"
    "    adcq %rax, %r11\n"
    "    adcq $0, %r12\n"
    // Row 1 into r9..r13.
    "    movq 8(%rcx), %rdx\n"
    "    xorl %eax, %eax\n"
    "    mulxq 0(%rsi), %rax, %rbp\n"
    "    adcxq %rax, %r9\n"
    "    adoxq %rbp, %r10\n"
    "    mulxq 8(%rsi), %rax, %rbp\n"
    "    adcxq %rax, %r10\n"
    "    adoxq %rbp, %r11\n"
    "    mulxq 16(%rsi), %rax, %rbp\n"
    "    adcxq %rax, %r11\n"
    "    adoxq %rbp, %r12\n"
    "    mulxq 24(%rsi), %rax, %r13\n"
    "    adcxq %rax, %r12\n"
    "    movl $0, %eax\n"
    "    adoxq %rax, %r13\n"
    "    adcxq %rax, %r13\n"
    // Row 2 into r10..r14.
    "    movq 16(%rcx), %rdx\n"
    "    xorl %eax, %eax\n"
    "    mulxq 0(%rsi), %rax, %rbp\n"
    "    adcxq %rax, %r10\n"
    "    adoxq %rbp, %r11\n"
    "    mulxq 8(%rsi), %rax, %rbp\n"
    "    adcxq %rax, %r11\n"
    "    adoxq %rbp, %r12\n"
    "    mulxq 16(%rsi), %rax, %rbp\n"
    "    adcxq %rax, %r12\n"
    "    adoxq %rbp, %r13\n"
    "    mulxq 24(%rsi), %rax, %r14\n"
    "    adcxq %rax, %r13\n"
    "    movl $0, %eax\n"
    "    adoxq %rax, %r14\n"
    "    adcxq %rax, %r14\n"
    // Row 3 into r11..r15.
    "    movq 24(%rcx), %rdx\n"
    "    xorl %eax, %eax\n"
    "    mulxq 0(%rsi), %rax, %rbp\n"
    "    adcxq %rax, %r11\n"
    "    adoxq %rbp, %r12\n"
    "    mulxq 8(%rsi), %rax, %rbp\n"
    "    adcxq %rax, %r12\n"
    "    adoxq %rbp, %r13\n"
    "    mulxq 16(%rsi), %rax, %rbp\n"
    "    adcxq %rax, %r13\n"
    "    adoxq %rbp, %r14\n"
    "    mulxq 24(%rsi), %rax, %r15\n"
    "    adcxq %rax, %r14\n"
    "    movl $0, %eax\n"
    "    adoxq %rax, %r15\n"
    "    adcxq %rax, %r15\n"
    // Fold the low half: limb j of the running value in r(8 + j mod 4).
    "    movabsq $0xFFFFFFFF00000001, %rcx\n"
    "    movq %r8, %rdx\n"
    "    movq %rdx, %rax\n"
    "    shlq $32, %rax\n"
    "    movq %rdx, %rbp\n"
    "    shrq $32, %rbp\n"
    "    mulxq %rcx, %rsi, %r8\n"
    "    addq %rax, %r9\n"
    "    adcq %rbp, %r10\n"
    "    adcq %rsi, %r11\n"
    "    adcq $0, %r8\n"
    "    movq %r9, %rdx\n"
    "    movq %rdx, %rax\n"
    "    shlq $32, %rax\n"
    "    movq %rdx, %rbp\n"
    "    shrq $32, %rbp\n"
    "    mulxq %rcx, %rsi, %r9\n"
    "    addq %rax, %r10\n"
    "    adcq %rbp, %r11\n"
    "    adcq %rsi, %r8\n"
    "    adcq $0, %r9\n"
    "    movq %r10, %rdx\n"
    "    movq %rdx, %rax\n"
    "    shlq $32, %rax\n"
    "    movq %rdx, %rbp\n"
    "    shrq $32, %rbp\n"
    "    mulxq %rcx, %rsi, %r10\n"
    "    addq %rax, %r11\n"
    "    adcq %rbp, %r8\n"
    "    adcq %rsi, %r9\n"
    "    adcq $0, %r10\n"
    "    movq %r11, %rdx\n"
    "    movq %rdx, %rax\n"
    "    shlq $32, %rax\n"
    "    movq %rdx, %rbp\n"
    "    shrq $32, %rbp\n"
    "    mulxq %rcx, %rsi, %r11\n"
    "    addq %rax, %r8\n"
    "    adcq %rbp, %r9\n"
    "    adcq %rsi, %r10\n"
    "    adcq $0, %r11\n"
    // Plus the high half: below 2p, the top bit in rax.
    "    xorl %eax, %eax\n"
    "    addq %r12, %r8\n"
    "    adcq %r13, %r9\n"
    "    adcq %r14, %r10\n"
    "    adcq %r15, %r11\n"
    "    adcq $0, %rax\n"
    // Less p unless that borrows.
    "    movq %r8, %r12\n"
    "    movq %r9, %r13\n"
    "    movq %r10, %r14\n"
    "    movq %r11, %r15\n"
    "    movl $0xFFFFFFFF, %esi\n"
    "    subq $-1, %r12\n"
    "    sbbq %rsi, %r13\n"
    "    sbbq $0, %r14\n"
    "    sbbq %rcx, %r15\n"
    "    sbbq $0, %rax\n"
    "    cmovcq %r8, %r12\n"
    "    cmovcq %r9, %r13\n"
    "    cmovcq %r10, %r14\n"
    "    cmovcq %r11, %r15\n"
    "    movq %r12, 0(%rdi)\n"
    "    movq %r13, 8(%rdi)\n"
    "    movq %r14, 16(%rdi)\n"
    "    movq %r15, 24(%rdi)\n"
    "    popq %r15\n"
    "    popq %r14\n"
    "    popq %r13\n"
    "    popq %r12\n"
    "    popq %rbp\n"
    "    ret\n"
    ".size zv_p256_mul_mont_adx, .-zv_p256_mul_mont_adx\n");

extern "C" void zv_p256_mul_mont_adx(uint64_t* r, const uint64_t* a, const uint64_t* b);


#define ZV_P256_ASM_MUL zv_p256_mul_mont_adx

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
