/*
 * Turns a password into 32 key bytes by joining two MD5 digests, one over the raw bytes and one
 * over their base64 text.
 */
#include "crypto/hash/PasswordKey.h"

#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/os/SecureZero.h"
#include "core/text/StringBuffer.h"
#include "crypto/hash/zvMd5.h"
#include "encoding/codec/ContentCoding.h"

namespace zavora {

namespace {

bool keyFromBytes(const void* data, uint32_t n, DataBuffer& out) {
    out.m_secure = true;
    out.secureClear();
    StringBuffer b64;
    // The base64 text reveals the password as fully as the raw bytes, so it is marked secure too.
    b64.setSecure(true);
    if (!ContentCoding::encodeBase64(data, n, b64)) {
        return false;
    }
    uint8_t key[2 * _zvMd5::kDigestLen];
    _zvMd5 md5;
    md5.digestBytes(data, n, key);
    md5.digestBytes(b64.getString(), b64.getSize(), key + _zvMd5::kDigestLen);
    bool ok = out.append(key, sizeof(key));
    // The stack copy of the key is wiped whether or not the append succeeded.
    os::secureZero(key, sizeof(key));
    return ok;
}

}  // namespace

bool passwordBytesToKey32(const DataBuffer& password, DataBuffer& out) {
    return keyFromBytes(password.getData(), password.getSize(), out);
}

bool passwordToKey32(const char* password, DataBuffer& out) {
    uint32_t n = password != nullptr ? static_cast<uint32_t>(std::strlen(password)) : 0;
    return keyFromBytes(password, n, out);
}

}  // namespace zavora
