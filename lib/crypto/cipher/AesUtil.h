#pragma once
// AES key wrap (RFC 3394) and AES-CBC of a byte buffer.

#include <cstdint>

namespace zavora {

class DataBuffer;
class LogBase;

// Wraps key data (a multiple of 8 bytes, at least 16: RFC 3394 needs two
// 64-bit blocks) under a key-encryption key of 16, 24 or 32 bytes (other
// sizes are zero-extended to the next of these or cut at 32). out is cleared
// first and receives length + 8 bytes. Other lengths are refused: "Key data
// must be a multiple of 8 bytes in length." (empty or not a multiple of 8) or
// "Key data must be at least 16 bytes in length." (8 bytes), each with the
// length logged as "keyDataLen".
[[nodiscard]] bool aesKeyWrap(const DataBuffer& kek, const DataBuffer& keyData, DataBuffer& out,
                              LogBase& log);
// Unwraps (a multiple of 8 bytes, at least 24: a wrapped key of at least two
// blocks; 16 bytes are refused with "Wrapped key data must be at least 24
// bytes in length.", shorter or other lengths as in aesKeyWrap, each with
// "keyDataLen"). out is cleared first. When
// the integrity check fails ("KEK is not the correct key.") out is wiped and
// left empty, so no unauthenticated key bytes leak to the caller.
[[nodiscard]] bool aesKeyUnwrap(const DataBuffer& kek, const DataBuffer& wrapped, DataBuffer& out,
                                LogBase& log);

// AES-CBC with a zero IV and PKCS#7 padding of n bytes under the key buffer
// (keyBits normalised to 128, 192 or 256). out is cleared first; n = 0 gives
// true with out empty; null data gives false. A non-null password replaces
// the key buffer with the 32-byte key passwordToKey32 derives from it.
[[nodiscard]] bool aesEncryptBuffer(int32_t keyBits, const char* password, const DataBuffer& key,
                                    const uint8_t* data, uint32_t n, DataBuffer& out, LogBase& log);
// The twin of aesEncryptBuffer. A wrong key is not detected (bad padding is
// left in place).
[[nodiscard]] bool aesDecryptBuffer(int32_t keyBits, const char* password, const DataBuffer& key,
                                    const uint8_t* data, uint32_t n, DataBuffer& out, LogBase& log);

}  // namespace zavora
