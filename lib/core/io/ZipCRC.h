#pragma once
// The CRC-32 of gzip, zip and PNG (reflected polynomial 0x04C11DB7).

#include <cstdint>

namespace zavora {

// Accumulates the CRC-32 of RFC 1952 section 8 (register preset to all ones,
// result inverted), the same CRC as ISO 3309 and ITU-T V.42. Every data source
// holds one; the gzip writer reads the finished value for its trailer.
//
// The lookup tables are compile-time constants: there is nothing to build,
// publish or free at run time, so no thread can ever see a missing table.
// The register belongs to its owner and is not locked.
class ZipCRC {
public:
    ZipCRC() = default;
    virtual ~ZipCRC() = default;

    // Back to the preset register (a new checksum starts).
    void resetCrc() { m_crc = 0xFFFFFFFFu; }
    // Folds n bytes into the register; a null pointer or n = 0 changes nothing.
    void updateCrc(const void* data, uint32_t n);
    // The finished CRC-32 (the register inverted); the register is unchanged,
    // so updates may continue.
    uint32_t getCrc() const { return ~m_crc; }

    // The tables are constants; kept so that the library's start-up and
    // clean-up code has the same entry points for every shared table.
    static void ensureCrcTable() {}
    static void freeCrcTable() {}

    // One-shot helper: the CRC-32 of n bytes continued from a finished value
    // (0 for a fresh start), as zlib's crc32 computes it.
    static uint32_t crc32Continue(uint32_t crc, const void* data, uint32_t n);

private:
    uint32_t m_crc = 0xFFFFFFFFu;
};

}  // namespace zavora
