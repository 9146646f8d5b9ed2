// Constant-time check of the scans of decrypted PKCS #1 blocks (v1.5 type 2 and
// OAEP), run under valgrind's memcheck (see tests/crypto/CMakeLists.txt).
//
// The blocks are marked undefined: memcheck then reports every conditional jump
// and every memory address that depends on them. Only the scans' results are
// marked defined again before they are compared with the expected verdicts, for
// valid blocks and for each way a block can be invalid. Memcheck must report
// nothing. With --control the program also branches on a byte of the block,
// which memcheck must report: that run shows the check can see a leak.
//
// Outside valgrind the client requests do nothing and the program only checks
// the verdicts.

#include <valgrind/memcheck.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/pk/Pkcs1ConstantTime.h"
#include "support/ConstantTimeCheck.h"

namespace {

zvtest::CheckCount checks;

// 00 02, padding bytes 0x5A, 00, message of msgLen bytes: 64 bytes.
std::vector<uint8_t> type2(uint32_t msgLen) {
    std::vector<uint8_t> b(64, 0x5A);
    b[0] = 0x00;
    b[1] = 0x02;
    b[64 - msgLen - 1] = 0x00;
    for (uint32_t i = 64 - msgLen; i < 64; ++i) {
        b[i] = static_cast<uint8_t>(i);
    }
    return b;
}

// lHash (20 bytes of 0x11), zeros, 01, message: 43 bytes.
std::vector<uint8_t> oaepDb(uint32_t msgLen) {
    std::vector<uint8_t> b(43, 0x00);
    std::memset(b.data(), 0x11, 20);
    b[43 - msgLen - 1] = 0x01;
    for (uint32_t i = 43 - msgLen; i < 43; ++i) {
        b[i] = static_cast<uint8_t>(0x80 + i);
    }
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zavora;
    const bool control = argc > 1 && std::strcmp(argv[1], "--control") == 0;
    volatile int sink = 0;

    struct Type2Case {
        const char* what;
        std::vector<uint8_t> block;
        bool valid;
        bool typeOk;
        uint32_t start;
    };
    std::vector<Type2Case> t2 = {
        {"type 2, 10-byte message", type2(10), true, true, 54},
        {"type 2, empty message", type2(0), true, true, 64},
        {"type 2, 53-byte message (8 padding bytes)", type2(53), true, true, 11},
        {"type 2, 54-byte message (7 padding bytes)", type2(54), false, true, 0},
        {"type 2, first byte 01", type2(10), false, false, 0},
        {"type 2, block type 1", type2(10), false, false, 0},
        {"type 2, no separator", std::vector<uint8_t>(64, 0x33), false, false, 0},
    };
    t2[4].block[0] = 0x01;
    t2[5].block[1] = 0x01;
    t2[6].block[0] = 0x00;
    t2[6].block[1] = 0x02;
    t2[6].typeOk = true;
    for (Type2Case& c : t2) {
        uint8_t* em = c.block.data();
        VALGRIND_MAKE_MEM_UNDEFINED(em, c.block.size());
        uint32_t typeOk = 0;
        uint32_t start = 0;
        uint32_t valid = scanPkcs1Type2(em, static_cast<uint32_t>(c.block.size()), typeOk, start);
        if (control && em[2] == 0x5A) {
            sink = 1;
        }
        VALGRIND_MAKE_MEM_DEFINED(&valid, sizeof valid);
        VALGRIND_MAKE_MEM_DEFINED(&typeOk, sizeof typeOk);
        VALGRIND_MAKE_MEM_DEFINED(&start, sizeof start);
        checks.expect(valid == (c.valid ? 0xFFFFFFFFu : 0u), "%s", c.what);
        checks.expect(typeOk == (c.typeOk ? 0xFFFFFFFFu : 0u), "%s", c.what);
        checks.expect(!c.valid || start == c.start, "%s", c.what);
    }

    const std::vector<uint8_t> lHash(20, 0x11);
    struct OaepCase {
        const char* what;
        uint8_t first;
        std::vector<uint8_t> db;
        bool valid;
        bool firstZero;
        bool lHashOk;
        uint32_t start;
    };
    std::vector<OaepCase> oaep = {
        {"OAEP, 8-byte message", 0x00, oaepDb(8), true, true, true, 35},
        {"OAEP, empty message", 0x00, oaepDb(0), true, true, true, 43},
        {"OAEP, message right after lHash", 0x00, oaepDb(22), true, true, true, 21},
        {"OAEP, first byte not zero", 0x01, oaepDb(8), false, false, true, 0},
        {"OAEP, wrong lHash", 0x00, oaepDb(8), false, true, false, 0},
        {"OAEP, 02 in the padding", 0x00, oaepDb(8), false, true, true, 0},
        {"OAEP, no 01", 0x00, std::vector<uint8_t>(43, 0x00), false, true, false, 0},
    };
    oaep[4].db[7] ^= 0x40;
    oaep[5].db[25] = 0x02;
    for (OaepCase& c : oaep) {
        uint8_t first = c.first;
        uint8_t* db = c.db.data();
        VALGRIND_MAKE_MEM_UNDEFINED(&first, 1);
        VALGRIND_MAKE_MEM_UNDEFINED(db, c.db.size());
        uint32_t firstZero = 0;
        uint32_t lHashOk = 0;
        uint32_t start = 0;
        uint32_t valid = scanOaepBlock(first, db, static_cast<uint32_t>(c.db.size()), lHash.data(),
                                       20, firstZero, lHashOk, start);
        VALGRIND_MAKE_MEM_DEFINED(&valid, sizeof valid);
        VALGRIND_MAKE_MEM_DEFINED(&firstZero, sizeof firstZero);
        VALGRIND_MAKE_MEM_DEFINED(&lHashOk, sizeof lHashOk);
        VALGRIND_MAKE_MEM_DEFINED(&start, sizeof start);
        checks.expect(valid == (c.valid ? 0xFFFFFFFFu : 0u), "%s", c.what);
        checks.expect(firstZero == (c.firstZero ? 0xFFFFFFFFu : 0u), "%s", c.what);
        checks.expect(lHashOk == (c.lHashOk ? 0xFFFFFFFFu : 0u), "%s", c.what);
        checks.expect(!c.valid || start == c.start, "%s", c.what);
    }
    (void)sink;
    return checks.finish("verdicts");
}
