#pragma once
// The key-dependent state of Blowfish (P-array and S-boxes) with its round
// function and key expansion, shared by the two Blowfish ciphers and by
// bcrypt_pbkdf.

#include <cstdint>

#include "core/base/ByteOrder.h"

namespace zavora {

class LogBase;
class _zvSymSettings;

// The 18 initial P words (the first words of the fraction of pi).
const uint32_t* blowfishInitialP();
// The 1024 initial S-box words, box 0 first.
const uint32_t* blowfishInitialS();

// P-array and four S-boxes. Holds no heap memory; the destructor wipes both.
class BlowfishState {
public:
    BlowfishState() = default;
    ~BlowfishState();
    BlowfishState(const BlowfishState&) = delete;
    BlowfishState& operator=(const BlowfishState&) = delete;

    // Loads the initial P-array and S-boxes.
    void loadInitial();
    // One key expansion over the current state: every P word is XORed with
    // the next big-endian word of the key (its bytes taken cyclically over
    // keyLen); then a running block starting at (0, 0) is encrypted 521 times
    // and stored pairwise into P[0..17] and on through all S-box words. When
    // data is not null, the next two big-endian words of the data (taken
    // cyclically over dataLen) are XORed into the block before each
    // encryption. keyLen (and dataLen with data) must be at least 1.
    void expand(const uint8_t* key, uint32_t keyLen, const uint8_t* data, uint32_t dataLen);
    // The standard key schedule for the cipher settings: keyLengthBits / 8
    // bytes (L) of secretKey, cut to 64 bytes and zero-extended, cycled over L.
    // Logs "Invalid Blowfish key length." and the value "keyLengthBits", and
    // leaves the state unchanged, when keyLengthBits is below 8 or above 512.
    bool setKey(const _zvSymSettings& settings, LogBase& log);
    // Zeroes both arrays.
    void wipe();

    // The 16-round Feistel network on the two halves, in place.
    void encrypt(uint32_t& left, uint32_t& right) const {
        uint32_t l = left;
        uint32_t r = right;
        for (int i = 0; i < 16; i += 2) {
            l ^= p[i];
            r ^= f(l);
            r ^= p[i + 1];
            l ^= f(r);
        }
        left = r ^ p[17];
        right = l ^ p[16];
    }
    void decrypt(uint32_t& left, uint32_t& right) const {
        uint32_t l = left;
        uint32_t r = right;
        for (int i = 17; i > 1; i -= 2) {
            l ^= p[i];
            r ^= f(l);
            r ^= p[i - 1];
            l ^= f(r);
        }
        left = r ^ p[0];
        right = l ^ p[1];
    }

    // One 8-byte block whose halves are big-endian words (bigEndian) or
    // little-endian ones; in and out may be the same buffer.
    void encryptBlock(const uint8_t* in, uint8_t* out, bool bigEndian) const {
        uint32_t l = bigEndian ? loadBe32(in) : loadLe32(in);
        uint32_t r = bigEndian ? loadBe32(in + 4) : loadLe32(in + 4);
        encrypt(l, r);
        storeHalves(out, l, r, bigEndian);
    }
    void decryptBlock(const uint8_t* in, uint8_t* out, bool bigEndian) const {
        uint32_t l = bigEndian ? loadBe32(in) : loadLe32(in);
        uint32_t r = bigEndian ? loadBe32(in + 4) : loadLe32(in + 4);
        decrypt(l, r);
        storeHalves(out, l, r, bigEndian);
    }

    uint32_t p[18] = {};
    uint32_t s[4][256] = {};

private:
    static void storeHalves(uint8_t* out, uint32_t l, uint32_t r, bool bigEndian) {
        if (bigEndian) {
            storeBe32(out, l);
            storeBe32(out + 4, r);
        } else {
            storeLe32(out, l);
            storeLe32(out + 4, r);
        }
    }
    uint32_t f(uint32_t x) const {
        return ((s[0][x >> 24] + s[1][(x >> 16) & 0xff]) ^ s[2][(x >> 8) & 0xff]) + s[3][x & 0xff];
    }
};

}  // namespace zavora
