/*
 * Imitates the CryptoAPI provider in memory for contexts, hash objects, RC4 session keys and RSA
 * private-key blobs. Handles are pointers to heap objects, each checked by its mark on entry and
 * freed by the matching release or destroy call. A typical run acquires a context, hashes a
 * password, derives a session key and uses it to unwrap or wrap a private-key blob. No key
 * containers are stored, so CryptGetUserKey and CryptSignHashA always fail. Failures return false
 * and leave their reason in the thread's last error.
 */
#include "pki/winsys/SoftProvider.h"

#include <cstring>
#include <new>
#include <string>

#include "core/base/ByteOrder.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/os/SecureZero.h"
#include "crypto/cipher/zvCrypt.h"
#include "crypto/cipher/zvSymSettings.h"
#include "crypto/hash/HashAlgorithm.h"
#include "pki/winsys/SysServices.h"

namespace zavora::winsys {

namespace {

// The marks differ per object kind, so a hash handle passed where a provider is expected is
// refused instead of being used as one.
constexpr uint32_t kProvMark = 0x50524f56;
constexpr uint32_t kHashMark = 0x48415348;
constexpr uint32_t kKeyMark = 0x4b455920;
constexpr uint32_t kRsa2Magic = 0x32415352;  // "RSA2"

struct Algorithm {
    uint32_t id;
    uint32_t bits;
    const char* name;
};

// The order here is the order of the kPpEnumAlgs enumeration. Being listed does not make an
// algorithm usable for hashing: digestLength decides that.
constexpr Algorithm kAlgorithms[] = {
    {kCalgRc4, 128, "RC4"},           {kCalgSha1, 160, "SHA-1"},
    {kCalgMd5, 128, "MD5"},           {kCalgSsl3ShaMd5, 288, "SSL3 SHAMD5"},
    {kCalgSha256, 256, "SHA-256"},    {kCalgSha384, 384, "SHA-384"},
    {kCalgSha512, 512, "SHA-512"},    {kCalgRsaSign, 1024, "RSA_SIGN"},
    {kCalgRsaKeyx, 1024, "RSA_KEYX"},
};

struct Prov {
    // The mark stays the first member in all three structs, so that a handle of the wrong kind is
    // still read at the same place.
    uint32_t mark = kProvMark;
    std::string container;
    // Position of the next kPpEnumAlgs entry; it belongs to the context, so two contexts enumerate
    // independently.
    uint32_t enumIndex = 0;
};

struct Hash {
    uint32_t mark = kHashMark;
    uint32_t algId = 0;
    // The raw input is collected and digested only when a value is asked for, so reading the value
    // does not close the object to further data.
    std::string data;
    // Set by kHpHashVal; then the data no longer counts.
    std::string value;
    // A separate flag, because the value alone cannot tell "not set" from an empty string.
    bool valueSet = false;
};

// A session key (RC4 bytes) or an imported RSA private-key blob.
struct Key {
    uint32_t mark = kKeyMark;
    bool rc4 = false;
    bool exportable = false;
    std::string bytes;
    // Wipes the key material on every way out, including the failed imports that delete a
    // half-built key.
    ~Key() { os::secureZero(bytes.data(), bytes.size()); }
};

void fail(uint32_t code) { sysSetLastError(code); }

Prov* asProv(SysProv h) {
    Prov* p = reinterpret_cast<Prov*>(h);
    return p != nullptr && p->mark == kProvMark ? p : nullptr;
}

Hash* asHash(SysHash h) {
    Hash* p = reinterpret_cast<Hash*>(h);
    return p != nullptr && p->mark == kHashMark ? p : nullptr;
}

Key* asKey(SysKey h) {
    Key* p = reinterpret_cast<Key*>(h);
    return p != nullptr && p->mark == kKeyMark ? p : nullptr;
}

// Folds only the ASCII letters, independent of locale. Both strings must end together, so a mere
// prefix does not match.
bool equalsNoCase(const char* a, const char* b) {
    for (; *a != 0 && *b != 0; ++a, ++b) {
        char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a + 32) : *a;
        char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b + 32) : *b;
        if (x != y) {
            return false;
        }
    }
    return *a == 0 && *b == 0;
}

// Writes the bytes in the size-query protocol of the provider calls.
bool writeOut(const void* bytes, uint32_t n, uint8_t* data, uint32_t* size) {
    if (size == nullptr) {
        fail(kErrInvalidParameter);
        return false;
    }
    // A null buffer asks for the size alone and succeeds. With a buffer, size holds its room on
    // entry: 10 offered for 16 needed fails with kErrMoreData and sets size to 16, so the caller
    // can allocate and retry.
    if (data == nullptr) {
        *size = n;
        return true;
    }
    if (*size < n) {
        *size = n;
        fail(kErrMoreData);
        return false;
    }
    *size = n;
    if (n > 0) {
        memcpy(data, bytes, n);
    }
    return true;
}

// Written byte by byte so that the result is the same on any host: 0x200 becomes 00 02 00 00.
void putLe32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

// The digest of the hash object (its value when one was set).
bool hashValue(Hash& h, std::string& out) {
    // A value set by the caller wins over any hashed data and is returned without a check against
    // the algorithm.
    if (h.valueSet) {
        out = h.value;
        return true;
    }
    auto digest = [&](HashAlgorithmId id) {
        DataBuffer d;
        hashBytes(h.data.data(), static_cast<uint32_t>(h.data.size()), id, d);
        out.append(reinterpret_cast<const char*>(d.getData()), d.getSize());
    };
    // Needed because the digest helper appends, which the joined case below relies on.
    out.clear();
    switch (h.algId) {
        case kCalgMd5:
            digest(5);
            break;
        case kCalgSha1:
            digest(1);
            break;
        case kCalgSha256:
            digest(7);
            break;
        case kCalgSha384:
            digest(2);
            break;
        case kCalgSha512:
            digest(3);
            break;
        // MD5 first, then SHA-1: 16 + 20 = 36 bytes, in agreement with digestLength.
        case kCalgSsl3ShaMd5:
            digest(5);
            digest(1);
            break;
        default:
            return false;
    }
    return true;
}

// Returning 0 doubles as the test for "not a hash algorithm" in CryptCreateHash. An algorithm
// added here also needs a case in hashValue.
uint32_t digestLength(uint32_t algId) {
    switch (algId) {
        case kCalgMd5:
            return 16;
        case kCalgSha1:
            return 20;
        case kCalgSha256:
            return 32;
        case kCalgSha384:
            return 48;
        case kCalgSha512:
            return 64;
        case kCalgSsl3ShaMd5:
            return 36;
        default:
            return 0;
    }
}

// RC4 over the bytes with the session key.
bool rc4(const Key& key, const uint8_t* in, uint32_t n, std::string& out) {
    _zvCrypt* c = _zvCrypt::createNewCrypt(cipher::kArc4);
    if (c == nullptr) {
        return false;
    }
    _zvSymSettings s;
    bool ok = s.secretKey.append(key.bytes.data(), static_cast<uint32_t>(key.bytes.size()));
    // Derived keys are padded to 16 bytes, so this is 128 even for a 40-bit key; the zero bytes
    // take part in the key schedule.
    s.keyLengthBits = static_cast<int32_t>(key.bytes.size() * 8);
    DataBuffer input;
    DataBuffer output;
    input.m_secure = true;
    output.m_secure = true;
    LogNull quiet;
    ok = ok && input.append(in, n) && c->encryptAll(s, input, output, quiet);
    ZavoraObject::deleteObject(c);
    if (ok) {
        out.assign(reinterpret_cast<const char*>(output.getData()), output.getSize());
    }
    return ok;
}

// Bytes a private-key blob of n bits needs: header, RSAPUBKEY, the modulus
// and private exponent (n/8 each), five half-size numbers.
uint64_t privateBlobSize(uint32_t bits) {
    // For 1024 bits: 20 + 2 * 128 + 5 * 64 = 596 bytes.
    return 20 + 2 * (static_cast<uint64_t>(bits) / 8) + 5 * (static_cast<uint64_t>(bits) / 16);
}

}  // namespace

bool CryptAcquireContextA(SysProv* prov, const char* container, const char* provider,
                          uint32_t provType, uint32_t flags) {
    if (prov == nullptr) {
        fail(kErrInvalidParameter);
        return false;
    }
    *prov = 0;
    // A null provider name means the default and is accepted; a name must match the one provider
    // offered here, whatever its letter case.
    if ((provider != nullptr && !equalsNoCase(provider, kEnhancedProviderName)) ||
        provType != kProvRsaFull) {
        fail(kNteKeysetNotDef);
        return false;
    }
    // Compares with the whole constant, so a flag that shares only some of its bits does not count
    // as a verification context.
    bool verify = (flags & kCryptVerifyContext) == kCryptVerifyContext;
    if (!verify && (flags & kCryptNewKeyset) == 0) {
        // Opening or deleting a stored container: none is ever stored.
        fail(kNteBadKeyset);
        return false;
    }
    Prov* p = new (std::nothrow) Prov();
    if (p == nullptr) {
        fail(8);
        return false;
    }
    // The name lives only in this object and is gone after release. A verification context stays
    // nameless, so a query for its container gives a single zero byte.
    if (!verify && container != nullptr) {
        p->container = container;
    }
    *prov = reinterpret_cast<SysProv>(p);
    return true;
}

bool CryptReleaseContext(SysProv prov, uint32_t /*flags*/) {
    Prov* p = asProv(prov);
    if (p == nullptr) {
        fail(kErrInvalidParameter);
        return false;
    }
    p->mark = 0;
    delete p;
    return true;
}

bool CryptGetProvParam(SysProv prov, uint32_t param, uint8_t* data, uint32_t* size,
                       uint32_t flags) {
    Prov* p = asProv(prov);
    if (p == nullptr) {
        fail(kErrInvalidParameter);
        return false;
    }
    std::string out;
    switch (param) {
        case kPpEnumAlgs: {
            // The flag restarts the list, and must be passed on the size query as well as on the
            // fetch for both to mean the first entry.
            uint32_t index = (flags & kCryptFirst) != 0 ? 0 : p->enumIndex;
            if (index >= sizeof(kAlgorithms) / sizeof(kAlgorithms[0])) {
                fail(kErrNoMoreItems);
                return false;
            }
            const Algorithm& a = kAlgorithms[index];
            putLe32(out, a.id);
            putLe32(out, a.bits);
            // The length counts the closing zero, which is stored too: "RC4" gives 12 + 4 = 16
            // bytes in all.
            putLe32(out, static_cast<uint32_t>(strlen(a.name) + 1));
            out.append(a.name, strlen(a.name) + 1);
            bool ok = writeOut(out.data(), static_cast<uint32_t>(out.size()), data, size);
            // Moves on only when the entry was really copied. A size query or a buffer that is too
            // small leaves the same entry for the next call.
            if (ok && data != nullptr) {
                p->enumIndex = index + 1;
            }
            return ok;
        }
        case kPpImpType:
            putLe32(out, 2);
            break;  // software
        case kPpName:
            out.append(kEnhancedProviderName, strlen(kEnhancedProviderName) + 1);
            break;
        case kPpVersion:
            putLe32(out, 0x200);
            break;
        case kPpContainer:
            out.append(p->container.c_str(), p->container.size() + 1);
            break;
        default:
            fail(kErrInvalidParameter);
            return false;
    }
    return writeOut(out.data(), static_cast<uint32_t>(out.size()), data, size);
}

bool CryptEnumProvidersA(uint32_t index, uint32_t* /*reserved*/, uint32_t /*flags*/,
                         uint32_t* provType, char* name, uint32_t* size) {
    // One provider exists, so index 0 is the only valid one and index 1 ends the caller's loop.
    if (index > 0) {
        fail(kErrNoMoreItems);
        return false;
    }
    if (provType != nullptr) {
        *provType = kProvRsaFull;
    }
    return writeOut(kEnhancedProviderName, static_cast<uint32_t>(strlen(kEnhancedProviderName) + 1),
                    reinterpret_cast<uint8_t*>(name), size);
}

bool CryptCreateHash(SysProv prov, uint32_t algId, SysKey /*key*/, uint32_t /*flags*/,
                     SysHash* hash) {
    if (asProv(prov) == nullptr || hash == nullptr) {
        fail(kErrInvalidParameter);
        return false;
    }
    *hash = 0;
    // Refuses ids such as RC4 or 0 here, so every Hash object has an algorithm with a known digest
    // length.
    if (digestLength(algId) == 0) {
        fail(0x80090008);  // bad algorithm
        return false;
    }
    Hash* h = new (std::nothrow) Hash();
    if (h == nullptr) {
        fail(8);
        return false;
    }
    h->algId = algId;
    *hash = reinterpret_cast<SysHash>(h);
    return true;
}

bool CryptHashData(SysHash hash, const uint8_t* data, uint32_t length, uint32_t /*flags*/) {
    Hash* h = asHash(hash);
    // A null pointer is fine for zero bytes, and such a call changes nothing.
    if (h == nullptr || (data == nullptr && length > 0)) {
        fail(kErrInvalidParameter);
        return false;
    }
    if (length > 0) {
        h->data.append(reinterpret_cast<const char*>(data), length);
    }
    return true;
}

bool CryptSetHashParam(SysHash hash, uint32_t param, const uint8_t* data, uint32_t /*flags*/) {
    Hash* h = asHash(hash);
    if (h == nullptr || data == nullptr || param != kHpHashVal) {
        fail(kErrInvalidParameter);
        return false;
    }
    // The length comes from the algorithm, not from the caller: data must point to at least that
    // many bytes, for example 36 for kCalgSsl3ShaMd5.
    h->value.assign(reinterpret_cast<const char*>(data), digestLength(h->algId));
    h->valueSet = true;
    return true;
}

bool CryptGetHashParam(SysHash hash, uint32_t param, uint8_t* data, uint32_t* size,
                       uint32_t /*flags*/) {
    Hash* h = asHash(hash);
    if (h == nullptr) {
        fail(kErrInvalidParameter);
        return false;
    }
    std::string out;
    // The size is itself returned as a 4-byte little-endian number, so the caller's buffer needs 4
    // bytes, not the digest's length.
    if (param == kHpHashSize) {
        putLe32(out, digestLength(h->algId));
    } else if (param != kHpHashVal || !hashValue(*h, out)) {
        fail(kErrInvalidParameter);
        return false;
    }
    return writeOut(out.data(), static_cast<uint32_t>(out.size()), data, size);
}

bool CryptDestroyHash(SysHash hash) {
    Hash* h = asHash(hash);
    if (h == nullptr) {
        fail(kErrInvalidParameter);
        return false;
    }
    h->mark = 0;
    delete h;
    return true;
}

bool CryptSignHashA(SysHash hash, uint32_t /*keySpec*/, const char* /*description*/,
                    uint32_t /*flags*/, uint8_t* /*signature*/, uint32_t* /*size*/) {
    // A bad handle and a missing key are told apart, so callers log the right cause. The size and
    // signature buffers are left untouched.
    fail(asHash(hash) == nullptr ? kErrInvalidParameter : kNteNoKey);
    return false;
}

bool CryptDeriveKey(SysProv prov, uint32_t algId, SysHash hash, uint32_t flags, SysKey* key) {
    Hash* h = asHash(hash);
    if (asProv(prov) == nullptr || h == nullptr || key == nullptr) {
        fail(kErrInvalidParameter);
        return false;
    }
    *key = 0;
    // The upper 16 bits of the flags carry the key length: 0x00280000 asks for 40 bits, and 0
    // there means 128.
    uint32_t bits = flags >> 16;
    if (bits == 0) {
        bits = 128;
    }
    if (algId != kCalgRc4 || bits % 8 != 0 || bits < 40 || bits > 128) {
        fail(0x80090008);
        return false;
    }
    std::string value;
    // The digest must supply all the key bytes: MD5's 16 are just enough for 128 bits.
    if (!hashValue(*h, value) || value.size() < bits / 8) {
        fail(0x80090008);
        return false;
    }
    Key* k = new (std::nothrow) Key();
    if (k == nullptr) {
        fail(8);
        return false;
    }
    k->rc4 = true;
    // Recorded for the key, though CryptExportKey refuses RC4 keys whatever this says.
    k->exportable = (flags & kCryptExportable) != 0;
    // A key shorter than 128 bits is padded with zero bytes (no salt).
    k->bytes.assign(value.data(), bits / 8);
    k->bytes.resize(16, '\0');
    // The digest holds the key bytes, so it is wiped once they have been copied.
    os::secureZero(value.data(), value.size());
    *key = reinterpret_cast<SysKey>(k);
    return true;
}

bool CryptImportKey(SysProv prov, const uint8_t* blob, uint32_t length, SysKey sessionKey,
                    uint32_t flags, SysKey* key) {
    // A handle of 0 means the blob is not encrypted. Any other value must be a live RC4 key, or
    // the call is refused.
    Key* session = sessionKey != 0 ? asKey(sessionKey) : nullptr;
    if (asProv(prov) == nullptr || blob == nullptr || key == nullptr ||
        (sessionKey != 0 && (session == nullptr || !session->rc4))) {
        fail(kErrInvalidParameter);
        return false;
    }
    *key = 0;
    // 20 bytes cover the 8-byte blob header and the 12-byte RSAPUBKEY, which keeps the reads at
    // offsets 8 and 12 below in range.
    if (length < 20 || blob[0] != kPrivateKeyBlob) {
        fail(kNteBadData);
        return false;
    }
    Key* k = new (std::nothrow) Key();
    if (k == nullptr) {
        fail(8);
        return false;
    }
    // The blob header is never encrypted; only what follows it goes through RC4.
    k->bytes.assign(reinterpret_cast<const char*>(blob), 8);
    std::string body;
    if (session != nullptr) {
        if (!rc4(*session, blob + 8, length - 8, body)) {
            delete k;
            fail(8);
            return false;
        }
    } else {
        body.assign(reinterpret_cast<const char*>(blob) + 8, length - 8);
    }
    k->bytes += body;
    os::secureZero(body.data(), body.size());
    const uint8_t* b = reinterpret_cast<const uint8_t*>(k->bytes.data());
    uint32_t bits = loadLe32(b + 12);
    // This is also where a wrong password shows: decrypting with the wrong key garbles the magic,
    // and the caller gets kNteBadData. The size check makes sure that all the numbers the bit
    // length promises are present.
    if (loadLe32(b + 8) != kRsa2Magic || bits < 16 || privateBlobSize(bits) > length) {
        delete k;
        fail(kNteBadData);
        return false;
    }
    // Only ever shortens, as the size was checked against length above. Extra bytes at the end of
    // the input are dropped, so an export gives the exact blob.
    k->bytes.resize(static_cast<size_t>(privateBlobSize(bits)));
    k->exportable = (flags & kCryptExportable) != 0;
    *key = reinterpret_cast<SysKey>(k);
    return true;
}

bool CryptExportKey(SysKey key, SysKey exportKey, uint32_t blobType, uint32_t /*flags*/,
                    uint8_t* data, uint32_t* size) {
    Key* k = asKey(key);
    Key* wrap = exportKey != 0 ? asKey(exportKey) : nullptr;
    if (k == nullptr || k->rc4 || blobType != kPrivateKeyBlob ||
        (exportKey != 0 && (wrap == nullptr || !wrap->rc4))) {
        fail(kErrInvalidParameter);
        return false;
    }
    // Exportability is fixed at import by kCryptExportable and cannot be added afterwards.
    if (!k->exportable) {
        fail(kNteBadKeyState);
        return false;
    }
    if (wrap == nullptr) {
        return writeOut(k->bytes.data(), static_cast<uint32_t>(k->bytes.size()), data, size);
    }
    // Mirrors CryptImportKey: 8 clear header bytes, then the RC4-encrypted rest, so the result can
    // be imported with the same session key.
    std::string out = k->bytes.substr(0, 8);
    std::string body;
    if (!rc4(*wrap, reinterpret_cast<const uint8_t*>(k->bytes.data()) + 8,
             static_cast<uint32_t>(k->bytes.size() - 8), body)) {
        fail(8);
        return false;
    }
    out += body;
    // RC4 keeps the length, so a size query gives the same number with or without a wrapping key.
    bool ok = writeOut(out.data(), static_cast<uint32_t>(out.size()), data, size);
    os::secureZero(out.data(), out.size());
    os::secureZero(body.data(), body.size());
    return ok;
}

bool CryptGetUserKey(SysProv prov, uint32_t /*keySpec*/, SysKey* key) {
    if (key != nullptr) {
        *key = 0;
    }
    // The caller's key is zeroed above even when the provider handle is bad. With a good handle
    // the answer is kNteNoKey for either key kind.
    fail(asProv(prov) == nullptr ? kErrInvalidParameter : kNteNoKey);
    return false;
}

bool CryptDestroyKey(SysKey key) {
    Key* k = asKey(key);
    if (k == nullptr) {
        fail(kErrInvalidParameter);
        return false;
    }
    k->mark = 0;
    // Runs the Key destructor, which wipes the key bytes before their memory is given back.
    delete k;
    return true;
}

}  // namespace zavora::winsys
