/*
 * Derives up to 1024 key bytes from a password and salt in the manner of PBKDF2, with a
 * Blowfish-based hash as the pseudo-random function. bcryptPbkdf digests the password once,
 * digests the salt with a counter for each block, and XORs the rounds together. bcryptHash reloads
 * m_state on each call, so no key schedule carries over between hashes, but concurrent derivations
 * need separate objects.
 */
#include "crypto/hash/zvBcrypt.h"

#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/FuzzMode.h"
#include "core/os/SecureZero.h"
#include "crypto/hash/zvSha2.h"

namespace zavora {

namespace {

constexpr uint32_t kHashBytes = 32;
// This is also the size of the stack buffer `key`, so the length check in bcryptPbkdf is what
// keeps writes to it in bounds.
constexpr uint32_t kMaxKeyBytes = kHashBytes * kHashBytes;
constexpr uint32_t kMaxSaltBytes = 1u << 20;
constexpr char kMagic[] = "OxychromaticBlowfishSwatDynamite";
static_assert(sizeof(kMagic) - 1 == kHashBytes, "the magic text is one hash long");

}  // namespace

_zvBcrypt::~_zvBcrypt() = default;

void _zvBcrypt::initState() { m_state.loadInitial(); }

void _zvBcrypt::expandState(const uint8_t* data, uint32_t dataLen, const uint8_t* key,
                            uint32_t keyLen) {
    m_state.expand(key, keyLen, data, dataLen);
}

void _zvBcrypt::expand0State(const uint8_t* key, uint32_t keyLen) {
    m_state.expand(key, keyLen, nullptr, 0);
}

void _zvBcrypt::encipher(uint32_t& left, uint32_t& right) const { m_state.encrypt(left, right); }

void _zvBcrypt::bcryptHash(const uint8_t* sha2pass, const uint8_t* sha2salt, uint8_t* out) {
    initState();
    expandState(sha2salt, 64, sha2pass, 64);
    // Salt goes before password in each of the 64 turns; every expansion builds on the state left
    // by the last, so swapping them would change all derived keys.
    for (int i = 0; i < 64; ++i) {
        expand0State(sha2salt, 64);
        expand0State(sha2pass, 64);
    }
    uint32_t words[kHashBytes / 4];
    for (uint32_t i = 0; i < kHashBytes / 4; ++i) {
        words[i] = loadBe32(reinterpret_cast<const uint8_t*>(kMagic) + 4 * i);
    }
    // The eight words form four independent pairs, each encrypted 64 times in place with no
    // chaining between pairs.
    for (int n = 0; n < 64; ++n) {
        for (uint32_t i = 0; i < kHashBytes / 4; i += 2) {
            encipher(words[i], words[i + 1]);
        }
    }
    // The words leave in little-endian order, as the reference function's
    // byte output does.
    for (uint32_t i = 0; i < kHashBytes / 4; ++i) {
        storeLe32(out + 4 * i, words[i]);
    }
    os::secureZero(words, sizeof(words));
}

bool _zvBcrypt::bcryptPbkdf(const uint8_t* pass, uint32_t passLen, const uint8_t* salt,
                            uint32_t saltLen, uint32_t rounds, uint32_t keyLen, DataBuffer& out,
                            LogBase& log) {
    LogContextExitor lce(log, "bcryptPbkdf");
    out.clear();
    if (rounds < 1 || pass == nullptr || passLen < 1 || salt == nullptr || saltLen < 1 ||
        saltLen > kMaxSaltBytes || keyLen < 1 || keyLen > kMaxKeyBytes) {
        return false;
    }
    // Both divisions round up. For keyLen = 48, stride is 79 / 32 = 2 and amount is 49 / 2 = 24:
    // block 1 fills bytes 0, 2, ... 46 and block 2 fills 1, 3, ... 47.
    uint32_t stride = (keyLen + kHashBytes - 1) / kHashBytes;
    uint32_t amount = (keyLen + stride - 1) / stride;

    uint8_t sha2pass[64];
    uint8_t sha2salt[64];
    uint8_t block[kHashBytes];
    uint8_t tmp[kHashBytes];
    uint8_t key[kMaxKeyBytes];
    (void)_zvSha2::sha512Bytes(pass, passLen, sha2pass);

    uint32_t remaining = keyLen;
    for (uint32_t count = 1; remaining > 0; ++count) {
        uint8_t countBytes[4];
        storeBe32(countBytes, count);
        const uint8_t* pieces[2] = {salt, countBytes};
        const uint32_t lengths[2] = {saltLen, 4};
        (void)_zvSha2::sha512Pieces(pieces, lengths, 2, sha2salt);
        bcryptHash(sha2pass, sha2salt, tmp);
        std::memcpy(block, tmp, kHashBytes);
        // The hash above is round one, hence the start at 1. Each later round takes its salt from
        // the previous round's output, so the rounds must run in sequence.
        for (uint32_t r = 1; r < os::fuzzCapWork(rounds); ++r) {
            (void)_zvSha2::sha512Bytes(tmp, kHashBytes, sha2salt);
            bcryptHash(sha2pass, sha2salt, tmp);
            for (uint32_t j = 0; j < kHashBytes; ++j) {
                block[j] ^= tmp[j];
            }
        }
        // Block `count` supplies every stride-th key byte from position
        // count - 1, so each block contributes to the whole key.
        uint32_t n = amount < remaining ? amount : remaining;
        uint32_t placed = 0;
        for (; placed < n; ++placed) {
            uint32_t dest = placed * stride + (count - 1);
            if (dest >= keyLen) {
                break;
            }
            key[dest] = block[placed];
        }
        // Counts the bytes placed, not n, because the break can cut a block short. For keyLen = 67
        // (stride 3, amount 23), block 2 stops after 22 bytes, as its next would land at 67, and
        // block 3 supplies the last 22.
        remaining -= placed;
    }
    bool ok = out.append(key, keyLen);
    // A failed append does not return here, so the wipes below run on both outcomes.
    if (!ok) {
        log.logError("Memory allocation failed.");
        out.clear();
    }
    os::secureZero(sha2pass, sizeof(sha2pass));
    os::secureZero(sha2salt, sizeof(sha2salt));
    os::secureZero(block, sizeof(block));
    os::secureZero(tmp, sizeof(tmp));
    os::secureZero(key, sizeof(key));
    m_state.wipe();
    return ok;
}

}  // namespace zavora
