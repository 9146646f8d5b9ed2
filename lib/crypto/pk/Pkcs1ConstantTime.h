#pragma once
// The scans of decrypted PKCS #1 blocks (v1.5 type 2 and OAEP): no branch and
// no memory index depend on the block's bytes. Results are masks, all ones
// for true and zero for false, and indexes chosen with masks.

#include <cstdint>

namespace zavora {

// A v1.5 type-2 block of len bytes (its leading zero included, len >= 2):
// 00 02, then at least eight non-zero bytes and a zero separator. Returns the
// mask of a valid block; typeOk tells whether the first two bytes were right
// and messageStart is the index after the separator (meaningful when valid).
uint32_t scanPkcs1Type2(const uint8_t* em, uint32_t len, uint32_t& typeOk,
                        uint32_t& messageStart);

// An unmasked OAEP data block DB of dbLen bytes (dbLen > hLen) and the first
// byte of the encoded block: valid when that byte is zero, DB starts with
// lHash (hLen bytes) and zero bytes then 0x01 follow. firstZero and lHashOk
// say which of the first two checks passed; messageStart is the index in DB
// after the 0x01 (meaningful when valid).
uint32_t scanOaepBlock(uint8_t firstByte, const uint8_t* db, uint32_t dbLen, const uint8_t* lHash,
                       uint32_t hLen, uint32_t& firstZero, uint32_t& lHashOk,
                       uint32_t& messageStart);

}  // namespace zavora
