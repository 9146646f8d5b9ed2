#include "crypto/cipher/zvCryptDes.h"

#include <array>
#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/log/LogContextExitor.h"
#include "core/os/SecureZero.h"

namespace zavora {

namespace {

// ---- The tables of FIPS 46-3 (bit numbers count from 1 at the most significant bit) ----

// clang-format off
constexpr uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kSbox[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                              23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                              41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                              44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// clang-format on

// out bit i (of outBits) = in bit table[i] (of inBits), both numbered from the top.
constexpr uint64_t permute(uint64_t in, int inBits, const uint8_t* table, int outBits) {
    uint64_t out = 0;
    for (int i = 0; i < outBits; ++i) {
        out = (out << 1) | ((in >> (inBits - table[i])) & 1);
    }
    return out;
}

constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The round function keeps both halves rotated right by 3 bits. Then the expansion E
// needs no bit moves: the six-bit groups 1, 3, 5, 7 stand in the low six bits of the
// four bytes of the half (most significant byte first), and groups 8, 2, 4, 6 in those
// of the half rotated right by 4 more. kSp[j][x] is P applied to the output of S-box
// j + 1 for the group value x, in the same rotated form, so a round is eight lookups.
constexpr std::array<std::array<uint32_t, 64>, 8> makeSp() {
    std::array<std::array<uint32_t, 64>, 8> sp{};
    for (int j = 0; j < 8; ++j) {
        for (int x = 0; x < 64; ++x) {
            int row = ((x >> 4) & 2) | (x & 1);
            int col = (x >> 1) & 15;
            uint32_t s = static_cast<uint32_t>(kSbox[j][row][col]) << (28 - 4 * j);
            sp[j][x] = rotr(static_cast<uint32_t>(permute(s, 32, kP, 32)), 3);
        }
    }
    return sp;
}

constexpr auto kSp = makeSp();

// The initial permutation as five exchanges of bit groups between the halves (each
// exchange is its own inverse, so the final permutation runs them backwards).
constexpr void swapBits(uint32_t& a, uint32_t& b, int shift, uint32_t mask) {
    uint32_t t = ((a >> shift) ^ b) & mask;
    b ^= t;
    a ^= t << shift;
}

constexpr void initialPermutation(uint32_t& l, uint32_t& r) {
    swapBits(l, r, 4, 0x0f0f0f0fu);
    swapBits(l, r, 16, 0x0000ffffu);
    swapBits(r, l, 2, 0x33333333u);
    swapBits(r, l, 8, 0x00ff00ffu);
    swapBits(l, r, 1, 0x55555555u);
}

constexpr void finalPermutation(uint32_t& l, uint32_t& r) {
    swapBits(l, r, 1, 0x55555555u);
    swapBits(r, l, 8, 0x00ff00ffu);
    swapBits(r, l, 2, 0x33333333u);
    swapBits(l, r, 16, 0x0000ffffu);
    swapBits(l, r, 4, 0x0f0f0f0fu);
}

constexpr bool fastIpMatchesTable(uint64_t block) {
    uint32_t l = static_cast<uint32_t>(block >> 32);
    uint32_t r = static_cast<uint32_t>(block);
    initialPermutation(l, r);
    if ((static_cast<uint64_t>(l) << 32 | r) != permute(block, 64, kIp, 64)) {
        return false;
    }
    finalPermutation(l, r);
    return (static_cast<uint64_t>(l) << 32 | r) == block;
}

static_assert(fastIpMatchesTable(0x0123456789abcdefull) &&
                  fastIpMatchesTable(0x8000000000000001ull) &&
                  fastIpMatchesTable(0xfedcba9876543210ull) &&
                  fastIpMatchesTable(0x5a5a00ffc33c1248ull),
              "the exchanges must give the initial permutation of FIPS 46-3");

// Sixteen rounds on the rotated halves; `k` holds two words per round.
inline void sixteenRounds(uint32_t& l, uint32_t& r, const uint32_t* k) {
    for (int round = 0; round < 16; round += 2, k += 4) {
        uint32_t u = r ^ k[0];
        uint32_t v = rotr(r, 4) ^ k[1];
        l ^= kSp[0][(u >> 24) & 63] ^ kSp[2][(u >> 16) & 63] ^ kSp[4][(u >> 8) & 63] ^
             kSp[6][u & 63] ^ kSp[7][(v >> 24) & 63] ^ kSp[1][(v >> 16) & 63] ^
             kSp[3][(v >> 8) & 63] ^ kSp[5][v & 63];
        u = l ^ k[2];
        v = rotr(l, 4) ^ k[3];
        r ^= kSp[0][(u >> 24) & 63] ^ kSp[2][(u >> 16) & 63] ^ kSp[4][(u >> 8) & 63] ^
             kSp[6][u & 63] ^ kSp[7][(v >> 24) & 63] ^ kSp[1][(v >> 16) & 63] ^
             kSp[3][(v >> 8) & 63] ^ kSp[5][v & 63];
    }
}

// The 16 round keys of one 8-byte key in encryption order, two words each: the
// six-bit groups 1, 3, 5, 7 in the bytes of the first word and 8, 2, 4, 6 in those
// of the second, matching the layout of the round function.
void keySchedule(const uint8_t* key, uint32_t* out) {
    uint64_t cd = permute(loadBe64(key), 64, kPc1, 56);
    uint32_t c = static_cast<uint32_t>(cd >> 28);
    uint32_t d = static_cast<uint32_t>(cd) & 0x0fffffffu;
    for (int round = 0; round < 16; ++round) {
        int s = kShifts[round];
        c = ((c << s) | (c >> (28 - s))) & 0x0fffffffu;
        d = ((d << s) | (d >> (28 - s))) & 0x0fffffffu;
        uint64_t k = permute(static_cast<uint64_t>(c) << 28 | d, 56, kPc2, 48);
        auto group = [k](int j) { return static_cast<uint32_t>(k >> (48 - 6 * j)) & 63; };
        out[2 * round] = group(1) << 24 | group(3) << 16 | group(5) << 8 | group(7);
        out[2 * round + 1] = group(8) << 24 | group(2) << 16 | group(4) << 8 | group(6);
    }
}

// The same rounds in reverse order: the schedule of decryption.
void reverseRounds(const uint32_t* enc, uint32_t* dec) {
    for (int round = 0; round < 16; ++round) {
        dec[2 * round] = enc[2 * (15 - round)];
        dec[2 * round + 1] = enc[2 * (15 - round) + 1];
    }
}

}  // namespace

_zvCryptDes::_zvCryptDes() : m_encKeys{}, m_decKeys{} {
    algorithmId = 7;
    algorithmName.setString("des");
    blockSize = 8;
}

_zvCryptDes::~_zvCryptDes() {
    os::secureZero(m_encKeys, sizeof(m_encKeys));
    os::secureZero(m_decKeys, sizeof(m_decKeys));
}

void _zvCryptDes::setKey(const uint8_t* key, uint32_t keyLen, int32_t keyLengthBits) {
    uint32_t need = keyLengthBits < 112 ? 8 : (keyLengthBits < 168 ? 16 : 24);
    uint8_t k[24] = {};
    if (key != nullptr) {
        std::memcpy(k, key, keyLen < need ? keyLen : need);
    }
    os::secureZero(m_encKeys, sizeof(m_encKeys));
    os::secureZero(m_decKeys, sizeof(m_decKeys));
    if (need == 8) {
        m_triple = false;
        keySchedule(k, m_encKeys);
        reverseRounds(m_encKeys, m_decKeys);
    } else {
        m_triple = true;
        if (need == 16) {
            std::memcpy(k + 16, k, 8);
        }
        // Per key: its encryption rounds, then its decryption rounds.
        uint32_t sched[3][2][32];
        for (int i = 0; i < 3; ++i) {
            keySchedule(k + 8 * i, sched[i][0]);
            reverseRounds(sched[i][0], sched[i][1]);
        }
        // E(K3, D(K2, E(K1, x))) and its inverse D(K1, E(K2, D(K3, y))).
        std::memcpy(m_encKeys, sched[0][0], 128);
        std::memcpy(m_encKeys + 32, sched[1][1], 128);
        std::memcpy(m_encKeys + 64, sched[2][0], 128);
        std::memcpy(m_decKeys, sched[2][1], 128);
        std::memcpy(m_decKeys + 32, sched[1][0], 128);
        std::memcpy(m_decKeys + 64, sched[0][1], 128);
        os::secureZero(sched, sizeof(sched));
    }
    os::secureZero(k, sizeof(k));
}

bool _zvCryptDes::initCrypt(bool /*encrypt*/, _zvSymSettings& settings, _zvCryptContext* ctx,
                            LogBase& log) {
    LogContextExitor lce(log, "initCrypt_des");
    setKey(settings.secretKey.getData(), settings.secretKey.getSize(), settings.keyLengthBits);
    if (ctx != nullptr &&
        (settings.cipherMode == cipher::kModeCtr || settings.cipherMode == cipher::kModeReserved)) {
        ctx->ctr.initCounter(settings.iv.getData(), settings.iv.getSize());
    }
    return true;
}

void _zvCryptDes::cryptBlock(const uint32_t* subkeys, const uint8_t* in, uint8_t* out) const {
    uint32_t l = loadBe32(in);
    uint32_t r = loadBe32(in + 4);
    initialPermutation(l, r);
    l = rotr(l, 3);
    r = rotr(r, 3);
    sixteenRounds(l, r, subkeys);
    if (m_triple) {
        // Between the passes the final and the initial permutation cancel; only the
        // exchange of the halves that ends each pass remains.
        sixteenRounds(r, l, subkeys + 32);
        sixteenRounds(l, r, subkeys + 64);
    }
    l = rotl(l, 3);
    r = rotl(r, 3);
    finalPermutation(r, l);
    storeBe32(out, r);
    storeBe32(out + 4, l);
}

void _zvCryptDes::encryptBlock(const uint8_t* in, uint8_t* out) { cryptBlock(m_encKeys, in, out); }

void _zvCryptDes::decryptBlock(const uint8_t* in, uint8_t* out) { cryptBlock(m_decKeys, in, out); }

}  // namespace zavora
