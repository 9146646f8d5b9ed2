#pragma once
// The verdict on the padding of a decrypted TLS CBC record, computed in time
// that depends on the record's length only.

#include <cstdint>

namespace zavora {

enum TlsPaddingVerdict : uint32_t {
    kTlsPaddingValid = 0,
    kTlsPaddingWrongByte = 1,  // a padding byte differs from the length byte
    kTlsPaddingTooShort = 2,   // the length byte counts more bytes than precede it
};

// The record ends in a padding length byte L, preceded by L bytes that must
// all equal L (RFC 5246 section 6.2.3.2). The check reads every byte the
// padding could cover (the 255 bytes before the length byte, as far as the
// record goes) and neither branches nor indexes memory on their values, so
// its time tells nothing about L or about where the first wrong byte is. Both
// faults together report kTlsPaddingTooShort. `size` is at least 1.
uint32_t tlsPaddingVerdict(const uint8_t* record, uint32_t size);

}  // namespace zavora
