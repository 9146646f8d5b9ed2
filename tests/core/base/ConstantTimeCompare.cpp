// Constant-time check of the byte compare and the masks of core/base/ConstantTime.h, run under
// valgrind's memcheck (see zv_add_consttime_test in cmake/ZvHelpers.cmake).
//
// Both operands are marked undefined: memcheck then reports every conditional jump and every
// memory address that depends on them. Equal buffers and buffers differing in the first, a
// middle and the last byte are compared, and secret values go through the masks and the
// select; only the verdicts are marked defined again before they are checked. Memcheck must
// report nothing. With --control the program also compares with memcmp and branches on its
// answer, which memcheck must report: that run shows the check can see a leak.
//
// Outside valgrind the client requests do nothing and the program only checks the verdicts.

#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/base/ConstantTime.h"

int main(int argc, char** argv) {
    const bool control = argc > 1 && std::strcmp(argv[1], "--control") == 0;
    int failures = 0;
    for (size_t n : {size_t{1}, size_t{12}, size_t{32}, size_t{48}}) {
        for (int differAt : {-1, 0, static_cast<int>(n / 2), static_cast<int>(n) - 1}) {
            std::vector<uint8_t> a(n);
            for (size_t i = 0; i < n; ++i) {
                a[i] = static_cast<uint8_t>(i * 29 + 3);
            }
            std::vector<uint8_t> b = a;
            if (differAt >= 0) {
                b[static_cast<size_t>(differAt)] ^= 0x40;
            }
            VALGRIND_MAKE_MEM_UNDEFINED(a.data(), n);
            VALGRIND_MAKE_MEM_UNDEFINED(b.data(), n);
            uint32_t mask = zavora::ctEqualMask(a.data(), b.data(), n);
            // The masks and the select on secret words.
            uint32_t x = static_cast<uint32_t>(a[0]) << 24 | b[n - 1];
            uint32_t y = static_cast<uint32_t>(b[0]) << 24 | a[n - 1];
            uint32_t picked = zavora::ctSelect(zavora::ctMaskLess(x, y), x, y) ^
                              zavora::ctSelect(zavora::ctMaskEqual(x, y), 1, 0) ^
                              zavora::ctSelect(zavora::ctMaskZero(x ^ y), 2, 0);
            bool same = zavora::ctEqual(a.data(), b.data(), n);
            volatile int sink = 0;
            if (control && std::memcmp(a.data(), b.data(), n) == 0) {
                sink = 1;
            }
            (void)sink;
            VALGRIND_MAKE_MEM_DEFINED(&mask, sizeof mask);
            VALGRIND_MAKE_MEM_DEFINED(&same, sizeof same);
            VALGRIND_MAKE_MEM_DEFINED(&picked, sizeof picked);
            VALGRIND_MAKE_MEM_DEFINED(a.data(), n);
            VALGRIND_MAKE_MEM_DEFINED(b.data(), n);
            const bool want = differAt < 0;
            const uint32_t xv = static_cast<uint32_t>(a[0]) << 24 | b[n - 1];
            const uint32_t yv = static_cast<uint32_t>(b[0]) << 24 | a[n - 1];
            const uint32_t wantPicked = (xv < yv ? xv : yv) ^ (xv == yv ? 3u : 0u);
            if (same != want || mask != (want ? 0xFFFFFFFFu : 0u) || picked != wantPicked) {
                std::fprintf(stderr, "FAILED: length %zu, difference at %d\n", n, differAt);
                ++failures;
            }
        }
    }
    std::printf("%s\n", failures == 0 ? "verdicts ok" : "verdicts wrong");
    return failures == 0 ? 0 : 2;
}
