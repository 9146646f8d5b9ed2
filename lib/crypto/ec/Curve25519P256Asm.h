#pragma once
// The 512-bit products of four 64-bit limbs in x86-64 assembly text, shared by the BMI2/ADX
// kernels of X25519 (Curve25519_Adx.cpp) and secp256r1 (P256_Adx.cpp), which reduce them
// each modulo its own prime. For use inside an extended asm statement: A and B are the
// operand references (such as "%1") of the registers that hold the limb addresses; the
// product lands in r8 (lowest limb) .. r15. No branch and no memory index depends on the
// values.

// r8..r15 = a b with MULX, one row per limb of b; each row after the first adds with two
// carry chains (ADCX for the low halves, ADOX for the high ones). Clobbers rax, rbx, rdx.
#define ZV_ASM_ROW_4X64(A, B, OFF, R0, R1, R2, R3, R4) \
    "    movq " OFF "(" B "), %%rdx\n"                 \
    "    xorl %%eax, %%eax\n"                          \
    "    mulxq 0(" A "), %%rax, %%rbx\n"               \
    "    adcxq %%rax, %%" R0 "\n"                      \
    "    adoxq %%rbx, %%" R1 "\n"                      \
    "    mulxq 8(" A "), %%rax, %%rbx\n"               \
    "    adcxq %%rax, %%" R1 "\n"                      \
    "    adoxq %%rbx, %%" R2 "\n"                      \
    "    mulxq 16(" A "), %%rax, %%rbx\n"              \
    "    adcxq %%rax, %%" R2 "\n"                      \
    "    adoxq %%rbx, %%" R3 "\n"                      \
    "    mulxq 24(" A "), %%rax, %%" R4 "\n"           \
    "    adcxq %%rax, %%" R3 "\n"                      \
    "    movl $0, %%eax\n"                             \
    "    adoxq %%rax, %%" R4 "\n"                      \
    "    adcxq %%rax, %%" R4 "\n"
#define ZV_ASM_MUL_4X64(A, B)                                    \
    "    movq 0(" B "), %%rdx\n"                                 \
    "    mulxq 0(" A "), %%r8, %%r9\n"                           \
    "    mulxq 8(" A "), %%rax, %%r10\n"                         \
    "    mulxq 16(" A "), %%rbx, %%r11\n"                        \
    "    addq %%rax, %%r9\n"                                     \
    "    adcq %%rbx, %%r10\n"                                    \
    "    mulxq 24(" A "), %%rax, %%r12\n"                        \
    "    adcq %%rax, %%r11\n"                                    \
    "    adcq $0, %%r12\n"                                       \
    ZV_ASM_ROW_4X64(A, B, "8", "r9", "r10", "r11", "r12", "r13")   \
    ZV_ASM_ROW_4X64(A, B, "16", "r10", "r11", "r12", "r13", "r14") \
    ZV_ASM_ROW_4X64(A, B, "24", "r11", "r12", "r13", "r14", "r15")

// r8..r15 = a^2: the six cross products once, doubled, plus the four squares. Clobbers rax,
// rbx, rcx, rdx.
#define ZV_ASM_SQR_4X64(A)                  \
    "    movq 0(" A "), %%rdx\n"            \
    "    mulxq 8(" A "), %%r9, %%r10\n"     \
    "    mulxq 16(" A "), %%rax, %%r11\n"   \
    "    addq %%rax, %%r10\n"               \
    "    mulxq 24(" A "), %%rax, %%r12\n"   \
    "    adcq %%rax, %%r11\n"               \
    "    adcq $0, %%r12\n"                  \
    "    movq 8(" A "), %%rdx\n"            \
    "    mulxq 16(" A "), %%rax, %%rbx\n"   \
    "    mulxq 24(" A "), %%rcx, %%r13\n"   \
    "    addq %%rax, %%r11\n"               \
    "    adcq %%rbx, %%r12\n"               \
    "    adcq $0, %%r13\n"                  \
    "    addq %%rcx, %%r12\n"               \
    "    adcq $0, %%r13\n"                  \
    "    movq 16(" A "), %%rdx\n"           \
    "    mulxq 24(" A "), %%rax, %%r14\n"   \
    "    addq %%rax, %%r13\n"               \
    "    adcq $0, %%r14\n"                  \
    "    xorl %%r15d, %%r15d\n"             \
    "    addq %%r9, %%r9\n"                 \
    "    adcq %%r10, %%r10\n"               \
    "    adcq %%r11, %%r11\n"               \
    "    adcq %%r12, %%r12\n"               \
    "    adcq %%r13, %%r13\n"               \
    "    adcq %%r14, %%r14\n"               \
    "    adcq $0, %%r15\n"                  \
    "    movq 0(" A "), %%rdx\n"            \
    "    mulxq %%rdx, %%r8, %%rax\n"        \
    "    movq 8(" A "), %%rdx\n"            \
    "    mulxq %%rdx, %%rbx, %%rcx\n"       \
    "    addq %%rax, %%r9\n"                \
    "    adcq %%rbx, %%r10\n"               \
    "    adcq %%rcx, %%r11\n"               \
    "    movq 16(" A "), %%rdx\n"           \
    "    mulxq %%rdx, %%rax, %%rbx\n"       \
    "    adcq %%rax, %%r12\n"               \
    "    adcq %%rbx, %%r13\n"               \
    "    movq 24(" A "), %%rdx\n"           \
    "    mulxq %%rdx, %%rax, %%rbx\n"       \
    "    adcq %%rax, %%r14\n"               \
    "    adcq %%rbx, %%r15\n"
