// Constant-time check of the TLS padding verdict, run under valgrind's memcheck
// (see zv_add_consttime_test in cmake/ZvHelpers.cmake).
//
// Each record is marked undefined: memcheck then reports every conditional
// jump and every memory address that depends on its bytes. Records of several
// lengths with valid padding, a wrong byte at several places (first, middle,
// last of the padding) and a padding length larger than the record are
// judged; only the verdict is marked defined again (declassified) before it is
// compared. Memcheck must report nothing. With --control the program also
// branches on the length byte, which memcheck must report: that run shows the
// check can see a leak.
//
// Outside valgrind the client requests do nothing and the program only checks
// the verdicts.

#include <valgrind/memcheck.h>

#include <cstring>
#include <vector>

#include "core/buffer/TlsPadding.h"
#include "support/ConstantTimeCheck.h"

namespace {

struct Case {
    uint32_t size;
    uint32_t pad;
    int wrongAt;  // distance of a wrong byte before the length byte, 0 for none
    uint32_t verdict;
};

const Case kCases[] = {
    {1, 0, 0, zavora::kTlsPaddingValid},           {16, 15, 0, zavora::kTlsPaddingValid},
    {256, 255, 0, zavora::kTlsPaddingValid},       {300, 255, 0, zavora::kTlsPaddingValid},
    {300, 7, 0, zavora::kTlsPaddingValid},         {256, 255, 1, zavora::kTlsPaddingWrongByte},
    {256, 255, 128, zavora::kTlsPaddingWrongByte}, {256, 255, 255, zavora::kTlsPaddingWrongByte},
    {300, 7, 8, zavora::kTlsPaddingValid},  // just before the padding
    {16, 16, 0, zavora::kTlsPaddingTooShort},      {1, 200, 0, zavora::kTlsPaddingTooShort},
};

}  // namespace

int main(int argc, char** argv) {
    const bool control = argc > 1 && std::strcmp(argv[1], "--control") == 0;
    zvtest::CheckCount checks;
    for (const Case& c : kCases) {
        std::vector<uint8_t> rec(c.size, static_cast<uint8_t>(c.pad));
        if (c.wrongAt != 0) {
            rec[c.size - 1 - static_cast<uint32_t>(c.wrongAt)] ^= 0x20;
        }
        VALGRIND_MAKE_MEM_UNDEFINED(rec.data(), rec.size());
        uint32_t verdict = zavora::tlsPaddingVerdict(rec.data(), c.size);
        volatile int sink = 0;
        if (control && rec[c.size - 1] > 100) {
            sink = 1;
        }
        (void)sink;
        VALGRIND_MAKE_MEM_DEFINED(&verdict, sizeof verdict);
        checks.expect(verdict == c.verdict, "size %u pad %u wrong at %d: verdict %u, expected %u",
                      c.size, c.pad, c.wrongAt, verdict, c.verdict);
    }
    return checks.finish("verdicts");
}
