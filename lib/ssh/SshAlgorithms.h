#pragma once
// Codes and constant tables of the SSH packet protection: ciphers, MACs and
// compressions as a key exchange chooses them.

#include <cstdint>

#include "crypto/cipher/zvSymSettings.h"
#include "crypto/hash/HashAlgorithm.h"

namespace zavora {

// Cipher codes; 0 (or any code outside the table) is no encryption.
using SshCipherId = int32_t;
// MAC codes; 0 is no MAC.
using SshMacId = int32_t;
// Compression codes.
using SshCompressionId = int32_t;

namespace ssh {

constexpr SshCipherId kCipherNone = 0;
constexpr SshCipherId kCipherAes256Cbc = 1;
constexpr SshCipherId kCipherAes128Cbc = 2;
constexpr SshCipherId kCipherTwofish256Cbc = 3;
constexpr SshCipherId kCipherTwofish128Cbc = 4;
constexpr SshCipherId kCipherBlowfishCbc = 5;
constexpr SshCipherId kCipher3desCbc = 6;
constexpr SshCipherId kCipherArcfour128 = 7;
constexpr SshCipherId kCipherArcfour256 = 8;
constexpr SshCipherId kCipherAes256Ctr = 9;
constexpr SshCipherId kCipherAes128Ctr = 10;
constexpr SshCipherId kCipherAes192Ctr = 11;
constexpr SshCipherId kCipherAes192Cbc = 12;
constexpr SshCipherId kCipherChaChaPoly = 13;

constexpr SshMacId kMacNone = 0;
constexpr SshMacId kMacHmacSha1 = 1;
constexpr SshMacId kMacHmacMd5 = 2;
constexpr SshMacId kMacHmacSha256 = 3;
constexpr SshMacId kMacHmacSha512 = 4;
constexpr SshMacId kMacHmacRipemd160 = 5;
constexpr SshMacId kMacHmacSha1_96 = 6;

constexpr SshCompressionId kCompressNone = 0;
constexpr SshCompressionId kCompressZlib = 1;
constexpr SshCompressionId kCompressZlibDelayed = 2;

// The tag of chacha20-poly1305@openssh.com.
constexpr uint32_t kPolyTagLen = 16;
// Largest packet_length a received packet may announce.
constexpr uint32_t kMaxPacketLength = 36864;
// Largest payload one received packet may inflate to.
constexpr uint32_t kMaxInflatedPayload = 262144;

// One row of the cipher table. keyBits 0 and cipher kNone mean no cipher
// object (none, and chacha20-poly1305, which is built in the transport).
struct CipherInfo {
    SshCipherId id;
    const char* name;
    // The text after "Outgoing encryption is now ".
    const char* logName;
    CipherAlgorithmId cipher;
    int32_t keyBits;
    CipherModeId mode;
    uint32_t ivBytes;
    uint32_t keyBytes;
    // The unit the padding rounds the packet to.
    uint32_t padBlock;
    bool arc4Discard;
};

inline constexpr CipherInfo kCipherTable[] = {
    {kCipherNone, "none", "NONE", cipher::kNone, 0, cipher::kModeCbc, 16, 16, 8, false},
    {kCipherAes256Cbc, "aes256-cbc", "AES 256 CBC", cipher::kAes, 256, cipher::kModeCbc, 16, 32, 16,
     false},
    {kCipherAes128Cbc, "aes128-cbc", "AES 128 CBC", cipher::kAes, 128, cipher::kModeCbc, 16, 16, 16,
     false},
    {kCipherTwofish256Cbc, "twofish256-cbc", "Twofish 256", cipher::kTwofish, 256, cipher::kModeCbc,
     16, 32, 16, false},
    {kCipherTwofish128Cbc, "twofish128-cbc", "Twofish 128", cipher::kTwofish, 128, cipher::kModeCbc,
     16, 16, 16, false},
    {kCipherBlowfishCbc, "blowfish-cbc", "Blowfish 128", cipher::kBlowfish, 128, cipher::kModeCbc, 8,
     16, 8, false},
    {kCipher3desCbc, "3des-cbc", "3DES", cipher::kDes, 192, cipher::kModeCbc, 8, 24, 8, false},
    {kCipherArcfour128, "arcfour128", "arcfour128", cipher::kArc4, 128, cipher::kModeCbc, 0, 16, 8,
     true},
    {kCipherArcfour256, "arcfour256", "arcfour256", cipher::kArc4, 256, cipher::kModeCbc, 0, 32, 8,
     true},
    {kCipherAes256Ctr, "aes256-ctr", "AES 256 CTR", cipher::kAes, 256, cipher::kModeCtr, 16, 32, 16,
     false},
    {kCipherAes128Ctr, "aes128-ctr", "AES 128 CTR", cipher::kAes, 128, cipher::kModeCtr, 16, 16, 16,
     false},
    {kCipherAes192Ctr, "aes192-ctr", "AES 192 CTR", cipher::kAes, 192, cipher::kModeCtr, 16, 24, 16,
     false},
    {kCipherAes192Cbc, "aes192-cbc", "AES 192 CBC", cipher::kAes, 192, cipher::kModeCbc, 16, 24, 16,
     false},
    {kCipherChaChaPoly, "chacha20-poly1305@openssh.com", "chacha20-poly1305@openssh.com",
     cipher::kNone, 0, cipher::kModeCbc, 0, 64, 8, false},
};

// The row of a code; the "none" row for codes outside the table.
constexpr const CipherInfo& cipherInfo(SshCipherId id) {
    for (const CipherInfo& c : kCipherTable) {
        if (c.id == id) {
            return c;
        }
    }
    return kCipherTable[0];
}

struct MacInfo {
    SshMacId id;
    const char* name;
    HashAlgorithmId hash;
    uint32_t keyBytes;
    uint32_t wireBytes;
};

inline constexpr MacInfo kMacTable[] = {
    {kMacNone, "none", 0, 0, 0},
    {kMacHmacSha1, "hmac-sha1", 1, 20, 20},
    {kMacHmacMd5, "hmac-md5", 5, 16, 16},
    {kMacHmacSha256, "hmac-sha2-256", 7, 32, 32},
    {kMacHmacSha512, "hmac-sha2-512", 3, 64, 64},
    {kMacHmacRipemd160, "hmac-ripemd160", 10, 20, 20},
    {kMacHmacSha1_96, "hmac-sha1-96", 1, 20, 12},
};

// The row of a code; the "none" row for codes outside the table.
constexpr const MacInfo& macInfo(SshMacId id) {
    for (const MacInfo& m : kMacTable) {
        if (m.id == id) {
            return m;
        }
    }
    return kMacTable[0];
}

}  // namespace ssh
}  // namespace zavora
