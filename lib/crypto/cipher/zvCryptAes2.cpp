#include "crypto/cipher/zvCryptAes2.h"

#include <array>
#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/log/LogBase.h"
#include "core/os/SecureZero.h"
#include "crypto/cipher/AesCore.h"

namespace zavora {

namespace {

// ---- Tables, computed at compile time from the field arithmetic ----

constexpr uint8_t xtime(uint8_t x) {
    return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) != 0 ? 0x1b : 0));
}

constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b != 0) {
        if ((b & 1) != 0) {
            r ^= a;
        }
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

constexpr std::array<uint8_t, 256> makeSbox() {
    // Inverses through powers of the generator 3: inv(3^k) = 3^(255-k). This keeps the
    // compile-time work small enough for every compiler's constant-evaluation limit.
    std::array<uint8_t, 256> pow3{};
    std::array<uint8_t, 256> log3{};
    uint8_t p = 1;
    for (int k = 0; k < 255; ++k) {
        pow3[k] = p;
        log3[p] = static_cast<uint8_t>(k);
        p = static_cast<uint8_t>(p ^ xtime(p));  // p * 3
    }
    std::array<uint8_t, 256> s{};
    for (int i = 0; i < 256; ++i) {
        uint8_t inv = i == 0 ? 0 : pow3[(255 - log3[i]) % 255];
        uint8_t x = inv;
        uint8_t y = x;
        for (int k = 0; k < 4; ++k) {
            y = static_cast<uint8_t>((y << 1) | (y >> 7));
            x ^= y;
        }
        s[i] = static_cast<uint8_t>(x ^ 0x63);
    }
    return s;
}

constexpr std::array<uint8_t, 256> kSbox = makeSbox();

constexpr std::array<uint8_t, 256> makeInvSbox() {
    std::array<uint8_t, 256> s{};
    for (int i = 0; i < 256; ++i) {
        s[kSbox[i]] = static_cast<uint8_t>(i);
    }
    return s;
}

constexpr std::array<uint8_t, 256> kInvSbox = makeInvSbox();

constexpr uint32_t ror8(uint32_t x, int n) { return (x >> (8 * n)) | (x << (32 - 8 * n)); }

// Te[k][x]: the MixColumns column of S[x] placed in row k, big-endian words.
constexpr std::array<std::array<uint32_t, 256>, 4> makeTe() {
    std::array<std::array<uint32_t, 256>, 4> t{};
    for (int i = 0; i < 256; ++i) {
        uint8_t s = kSbox[i];
        uint32_t w = (static_cast<uint32_t>(gmul(s, 2)) << 24) | (static_cast<uint32_t>(s) << 16) |
                     (static_cast<uint32_t>(s) << 8) | gmul(s, 3);
        t[0][i] = w;
        for (int k = 1; k < 4; ++k) {
            t[k][i] = ror8(w, k);
        }
    }
    return t;
}

constexpr std::array<std::array<uint32_t, 256>, 4> makeTd() {
    std::array<std::array<uint32_t, 256>, 4> t{};
    for (int i = 0; i < 256; ++i) {
        uint8_t s = kInvSbox[i];
        uint32_t w = (static_cast<uint32_t>(gmul(s, 14)) << 24) |
                     (static_cast<uint32_t>(gmul(s, 9)) << 16) |
                     (static_cast<uint32_t>(gmul(s, 13)) << 8) | gmul(s, 11);
        t[0][i] = w;
        for (int k = 1; k < 4; ++k) {
            t[k][i] = ror8(w, k);
        }
    }
    return t;
}

constexpr auto kTe = makeTe();
constexpr auto kTd = makeTd();

constexpr uint32_t kRcon[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                                0x20000000, 0x40000000, 0x80000000, 0x1b000000, 0x36000000};

inline uint32_t subWord(uint32_t w) {
    return (static_cast<uint32_t>(kSbox[w >> 24]) << 24) |
           (static_cast<uint32_t>(kSbox[(w >> 16) & 0xff]) << 16) |
           (static_cast<uint32_t>(kSbox[(w >> 8) & 0xff]) << 8) | kSbox[w & 0xff];
}

// InvMixColumns of one round-key word, through the decryption tables
// (Td[k][S[b]] is the inverse mix of byte b in row k).
inline uint32_t invMixWord(uint32_t w) {
    return kTd[0][kSbox[w >> 24]] ^ kTd[1][kSbox[(w >> 16) & 0xff]] ^
           kTd[2][kSbox[(w >> 8) & 0xff]] ^ kTd[3][kSbox[w & 0xff]];
}

}  // namespace

_zvCryptAes2::_zvCryptAes2()
    : m_kernels(aes::accelerated()), m_encKeys{}, m_decKeys{}, m_encBytes{}, m_decBytes{} {
    algorithmId = 2;
    algorithmName.setString("aes");
    blockSize = 16;
}

_zvCryptAes2::~_zvCryptAes2() {
    os::secureZero(m_encKeys, sizeof(m_encKeys));
    os::secureZero(m_decKeys, sizeof(m_decKeys));
    os::secureZero(m_encBytes, sizeof(m_encBytes));
    os::secureZero(m_decBytes, sizeof(m_decBytes));
}

void _zvCryptAes2::setKey(const uint8_t* key, uint32_t keyLen) {
    uint8_t k[32] = {};
    if (key != nullptr) {
        std::memcpy(k, key, keyLen < 32 ? keyLen : 32);
    }
    uint32_t nk;
    if (keyLen * 8 >= 193) {
        nk = 8;
    } else if (keyLen * 8 <= 128) {
        nk = 4;
    } else {
        nk = 6;
    }
    m_rounds = static_cast<int32_t>(nk) + 6;
    uint32_t total = 4 * (static_cast<uint32_t>(m_rounds) + 1);
    for (uint32_t i = 0; i < nk; ++i) {
        m_encKeys[i] = loadBe32(k + 4 * i);
    }
    for (uint32_t i = nk; i < total; ++i) {
        uint32_t t = m_encKeys[i - 1];
        if (i % nk == 0) {
            t = subWord((t << 8) | (t >> 24)) ^ kRcon[i / nk - 1];
        } else if (nk > 6 && i % nk == 4) {
            t = subWord(t);
        }
        m_encKeys[i] = m_encKeys[i - nk] ^ t;
    }
    // Equivalent inverse cipher: round keys in reverse order, InvMixColumns
    // on all but the first and the last.
    uint32_t r = static_cast<uint32_t>(m_rounds);
    for (uint32_t round = 0; round <= r; ++round) {
        for (uint32_t j = 0; j < 4; ++j) {
            uint32_t w = m_encKeys[4 * (r - round) + j];
            m_decKeys[4 * round + j] = (round == 0 || round == r) ? w : invMixWord(w);
        }
    }
    for (uint32_t i = 0; i < total; ++i) {
        storeBe32(m_encBytes + 4 * i, m_encKeys[i]);
        storeBe32(m_decBytes + 4 * i, m_decKeys[i]);
    }
    os::secureZero(k, sizeof(k));
}

bool _zvCryptAes2::initCrypt(bool /*encrypt*/, _zvSymSettings& settings, _zvCryptContext* ctx,
                             LogBase& /*log*/) {
    int32_t bits = settings.keyLengthBits;
    bits = bits >= 193 ? 256 : (bits <= 128 ? 128 : 192);
    settings.keyLengthBits = bits;
    uint8_t k[32] = {};
    uint32_t have = settings.secretKey.getSize();
    if (have != 0) {
        std::memcpy(k, settings.secretKey.getData(), have < 32 ? have : 32);
    }
    setKey(k, static_cast<uint32_t>(bits / 8));
    os::secureZero(k, sizeof(k));
    if (ctx != nullptr &&
        (settings.cipherMode == cipher::kModeCtr || settings.cipherMode == cipher::kModeReserved)) {
        ctx->ctr.initCounter(settings.iv.getData(), settings.iv.getSize());
    }
    return true;
}

void _zvCryptAes2::encryptBlock(const uint8_t* in, uint8_t* out) {
    if (m_kernels != nullptr) {
        m_kernels->encryptBlocks(m_encBytes, m_rounds, in, out, 1);
    } else {
        encryptBlockTables(in, out);
    }
}

void _zvCryptAes2::decryptBlock(const uint8_t* in, uint8_t* out) {
    if (m_kernels != nullptr) {
        m_kernels->decryptBlocks(m_decBytes, m_rounds, in, out, 1);
    } else {
        decryptBlockTables(in, out);
    }
}

void _zvCryptAes2::encryptBlocks(const uint8_t* in, uint8_t* out, size_t n) {
    if (m_kernels != nullptr) {
        m_kernels->encryptBlocks(m_encBytes, m_rounds, in, out, n);
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        encryptBlockTables(in + 16 * i, out + 16 * i);
    }
}

void _zvCryptAes2::decryptBlocks(const uint8_t* in, uint8_t* out, size_t n) {
    if (m_kernels != nullptr) {
        m_kernels->decryptBlocks(m_decBytes, m_rounds, in, out, n);
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        decryptBlockTables(in + 16 * i, out + 16 * i);
    }
}

void _zvCryptAes2::ctr32Blocks(uint8_t counter[16], const uint8_t* in, uint8_t* out, size_t n) {
    if (m_kernels != nullptr) {
        m_kernels->ctr32(m_encBytes, m_rounds, counter, in, out, n);
        return;
    }
    uint8_t ks[16];
    uint32_t count = loadBe32(counter + 12);
    for (size_t i = 0; i < n; ++i) {
        encryptBlockTables(counter, ks);
        for (int k = 0; k < 16; ++k) {
            out[16 * i + k] = static_cast<uint8_t>(in[16 * i + k] ^ ks[k]);
        }
        storeBe32(counter + 12, ++count);
    }
    os::secureZero(ks, sizeof(ks));
}

void _zvCryptAes2::encryptBlockTables(const uint8_t* in, uint8_t* out) const {
    const uint32_t* rk = m_encKeys;
    uint32_t s0 = loadBe32(in) ^ rk[0];
    uint32_t s1 = loadBe32(in + 4) ^ rk[1];
    uint32_t s2 = loadBe32(in + 8) ^ rk[2];
    uint32_t s3 = loadBe32(in + 12) ^ rk[3];
    for (int32_t round = 1; round < m_rounds; ++round) {
        rk += 4;
        uint32_t t0 = kTe[0][s0 >> 24] ^ kTe[1][(s1 >> 16) & 0xff] ^ kTe[2][(s2 >> 8) & 0xff] ^
                      kTe[3][s3 & 0xff] ^ rk[0];
        uint32_t t1 = kTe[0][s1 >> 24] ^ kTe[1][(s2 >> 16) & 0xff] ^ kTe[2][(s3 >> 8) & 0xff] ^
                      kTe[3][s0 & 0xff] ^ rk[1];
        uint32_t t2 = kTe[0][s2 >> 24] ^ kTe[1][(s3 >> 16) & 0xff] ^ kTe[2][(s0 >> 8) & 0xff] ^
                      kTe[3][s1 & 0xff] ^ rk[2];
        uint32_t t3 = kTe[0][s3 >> 24] ^ kTe[1][(s0 >> 16) & 0xff] ^ kTe[2][(s1 >> 8) & 0xff] ^
                      kTe[3][s2 & 0xff] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    auto fin = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return ((static_cast<uint32_t>(kSbox[a >> 24]) << 24) |
                (static_cast<uint32_t>(kSbox[(b >> 16) & 0xff]) << 16) |
                (static_cast<uint32_t>(kSbox[(c >> 8) & 0xff]) << 8) | kSbox[d & 0xff]) ^
               k;
    };
    uint32_t o0 = fin(s0, s1, s2, s3, rk[0]);
    uint32_t o1 = fin(s1, s2, s3, s0, rk[1]);
    uint32_t o2 = fin(s2, s3, s0, s1, rk[2]);
    uint32_t o3 = fin(s3, s0, s1, s2, rk[3]);
    storeBe32(out, o0);
    storeBe32(out + 4, o1);
    storeBe32(out + 8, o2);
    storeBe32(out + 12, o3);
}

void _zvCryptAes2::decryptBlockTables(const uint8_t* in, uint8_t* out) const {
    const uint32_t* rk = m_decKeys;
    uint32_t s0 = loadBe32(in) ^ rk[0];
    uint32_t s1 = loadBe32(in + 4) ^ rk[1];
    uint32_t s2 = loadBe32(in + 8) ^ rk[2];
    uint32_t s3 = loadBe32(in + 12) ^ rk[3];
    for (int32_t round = 1; round < m_rounds; ++round) {
        rk += 4;
        uint32_t t0 = kTd[0][s0 >> 24] ^ kTd[1][(s3 >> 16) & 0xff] ^ kTd[2][(s2 >> 8) & 0xff] ^
                      kTd[3][s1 & 0xff] ^ rk[0];
        uint32_t t1 = kTd[0][s1 >> 24] ^ kTd[1][(s0 >> 16) & 0xff] ^ kTd[2][(s3 >> 8) & 0xff] ^
                      kTd[3][s2 & 0xff] ^ rk[1];
        uint32_t t2 = kTd[0][s2 >> 24] ^ kTd[1][(s1 >> 16) & 0xff] ^ kTd[2][(s0 >> 8) & 0xff] ^
                      kTd[3][s3 & 0xff] ^ rk[2];
        uint32_t t3 = kTd[0][s3 >> 24] ^ kTd[1][(s2 >> 16) & 0xff] ^ kTd[2][(s1 >> 8) & 0xff] ^
                      kTd[3][s0 & 0xff] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    auto fin = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return ((static_cast<uint32_t>(kInvSbox[a >> 24]) << 24) |
                (static_cast<uint32_t>(kInvSbox[(b >> 16) & 0xff]) << 16) |
                (static_cast<uint32_t>(kInvSbox[(c >> 8) & 0xff]) << 8) | kInvSbox[d & 0xff]) ^
               k;
    };
    uint32_t o0 = fin(s0, s3, s2, s1, rk[0]);
    uint32_t o1 = fin(s1, s0, s3, s2, rk[1]);
    uint32_t o2 = fin(s2, s1, s0, s3, rk[2]);
    uint32_t o3 = fin(s3, s2, s1, s0, rk[3]);
    storeBe32(out, o0);
    storeBe32(out + 4, o1);
    storeBe32(out + 8, o2);
    storeBe32(out + 12, o3);
}

bool _zvCryptAes2::encryptCbc(_zvCryptContext* ctx, const uint8_t* data, uint32_t len,
                              DataBuffer& out, LogBase& log) {
    if (len == 0) {
        return true;
    }
    if (data == nullptr) {
        log.logError("NULL passed to CBC encryptor");
        return false;
    }
    if (len % 16 != 0) {
        log.logError("AES CBC input not a multiple of the cipher block size.");
        return false;
    }
    if (ctx == nullptr) {
        log.logError("No context for cipher mode");
        return false;
    }
    uint32_t oldSize = out.getSize();
    if (reserveTail(out, len) == nullptr) {
        log.logError("Unable to allocate CBC encrypt output buffer.");
        return false;
    }
    uint8_t* dst = out.getData() + oldSize;
    if (m_kernels != nullptr) {
        m_kernels->cbcEncrypt(m_encBytes, m_rounds, ctx->chainBlock, data, dst, len / 16);
        out.setSize(oldSize + len);
        return true;
    }
    uint64_t chain[2];
    std::memcpy(chain, ctx->chainBlock, 16);
    for (uint32_t off = 0; off < len; off += 16) {
        uint64_t blk[2];
        std::memcpy(blk, data + off, 16);
        blk[0] ^= chain[0];
        blk[1] ^= chain[1];
        encryptBlockTables(reinterpret_cast<const uint8_t*>(blk), dst + off);
        std::memcpy(chain, dst + off, 16);
    }
    std::memcpy(ctx->chainBlock, chain, 16);
    out.setSize(oldSize + len);
    return true;
}

}  // namespace zavora
