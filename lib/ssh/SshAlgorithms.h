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
    {kCipherBlowfishCbc, "blowfish-cbc", "Blowfish 128", cipher::kBlowfish, 128, cipher::kModeCbc,
     8, 16, 8, false},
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
// Key-exchange method codes, the digest of their exchange hash and the host
// key algorithm codes chosen by the negotiation.
using SshKexId = int32_t;
using SshKexHashId = int32_t;
using SshHostKeyAlgId = int32_t;

namespace ssh {

constexpr SshKexId kKexNone = 0;
constexpr SshKexId kKexGroup1Sha1 = 1;
constexpr SshKexId kKexGroup14Sha1 = 14;
constexpr SshKexId kKexGexSha1 = 160;
constexpr SshKexId kKexGexSha256 = 256;
constexpr SshKexId kKexEcdhP256 = 1256;
constexpr SshKexId kKexEcdhP384 = 1384;
constexpr SshKexId kKexEcdhP521 = 1521;
constexpr SshKexId kKexCurve25519 = 25519;

constexpr SshKexHashId kKexHashSha1 = 1;
constexpr SshKexHashId kKexHashSha256 = 2;
constexpr SshKexHashId kKexHashSha384 = 3;
constexpr SshKexHashId kKexHashSha512 = 4;

constexpr SshHostKeyAlgId kHostKeyNone = 0;
constexpr SshHostKeyAlgId kHostKeySshRsa = 1;
constexpr SshHostKeyAlgId kHostKeySshDss = 2;
constexpr SshHostKeyAlgId kHostKeyEcdsaP256 = 3;
constexpr SshHostKeyAlgId kHostKeyEd25519 = 4;
constexpr SshHostKeyAlgId kHostKeyRsaSha256 = 5;
constexpr SshHostKeyAlgId kHostKeyRsaSha512 = 6;

// One key-exchange method: its name, the digest of H and the message that
// carries the server's reply (31, or 33 for group exchange).
struct KexInfo {
    SshKexId id;
    const char* name;
    SshKexHashId hash;
    uint8_t replyType;
    // The curve of the ECDH methods; null for the others.
    const char* curve;
};

inline constexpr KexInfo kKexTable[] = {
    {kKexCurve25519, "curve25519-sha256@libssh.org", kKexHashSha256, 31, nullptr},
    {kKexEcdhP256, "ecdh-sha2-nistp256", kKexHashSha256, 31, "secp256r1"},
    {kKexEcdhP384, "ecdh-sha2-nistp384", kKexHashSha384, 31, "secp384r1"},
    {kKexEcdhP521, "ecdh-sha2-nistp521", kKexHashSha512, 31, "secp521r1"},
    {kKexGexSha256, "diffie-hellman-group-exchange-sha256", kKexHashSha256, 33, nullptr},
    {kKexGexSha1, "diffie-hellman-group-exchange-sha1", kKexHashSha1, 33, nullptr},
    {kKexGroup14Sha1, "diffie-hellman-group14-sha1", kKexHashSha1, 31, nullptr},
    {kKexGroup1Sha1, "diffie-hellman-group1-sha1", kKexHashSha1, 31, nullptr},
};

// The pseudo-methods of OpenSSH's strict key exchange (its PROTOCOL file,
// section 1.10; against prefix truncation, CVE-2023-48795): offered in the
// first KEXINIT only, never chosen.
inline constexpr const char* kStrictKexClient = "kex-strict-c-v00@openssh.com";
inline constexpr const char* kStrictKexServer = "kex-strict-s-v00@openssh.com";

// The row of a code; null outside the table.
constexpr const KexInfo* kexInfo(SshKexId id) {
    for (const KexInfo& k : kKexTable) {
        if (k.id == id) {
            return &k;
        }
    }
    return nullptr;
}

struct HostKeyAlgInfo {
    SshHostKeyAlgId id;
    const char* name;
};

inline constexpr HostKeyAlgInfo kHostKeyAlgTable[] = {
    {kHostKeySshRsa, "ssh-rsa"},
    {kHostKeySshDss, "ssh-dss"},
    {kHostKeyEcdsaP256, "ecdsa-sha2-nistp256"},
    {kHostKeyEd25519, "ssh-ed25519"},
    {kHostKeyRsaSha256, "rsa-sha2-256"},
    {kHostKeyRsaSha512, "rsa-sha2-512"},
};

// The library digest id of a key-exchange hash code.
constexpr HashAlgorithmId kexHashAlgorithm(SshKexHashId id) {
    return id == kKexHashSha256 ? 7 : id == kKexHashSha384 ? 2 : id == kKexHashSha512 ? 3 : 1;
}

}  // namespace ssh

}  // namespace zavora
