#pragma once
// MD2 (RFC 1319).

#include <cstdint>

namespace zavora {

class DataBuffer;
class LogBase;
class ProgressMonitor;
class _zvBufferSet;
class _zvDataSource;

// MD2 digest. The digest functions clear the state before they start (all zero
// is MD2's initial state); when driving update()/final() directly, call
// initialize() first.
class _zvMd2 {
public:
    static constexpr uint32_t kDigestLen = 16;

    _zvMd2();
    virtual ~_zvMd2();

    // Clears checksum, state, buffer and fill.
    void initialize();
    // Adds bytes; a null pointer or a zero length changes nothing.
    void update(const void* data, uint32_t len);
    // Pads, folds in the checksum and writes 16 bytes; nothing when out is null.
    void final(uint8_t* out);

    // Clear, update, final.
    void digestBytes(const void* data, uint32_t len, uint8_t* out);
    // MD2 of `count` pieces taken in order as one message; nothing when out is null.
    void digestPieces(const uint8_t* const* data, const uint32_t* lengths, uint32_t count,
                      uint8_t* out);
    // MD2 of the set's pieces 0..count-1 in order; nothing when out is null.
    void digestBufferSet(const _zvBufferSet& set, uint8_t* out);
    // Clear, then MD2 of the source read to its end (the copy, when given, receives
    // every byte read). False, with out untouched, for a null out, a failed read or an
    // abort ("Digest MD2 aborted by application").
    bool digestDataSource(_zvDataSource& src, ProgressMonitor* pm, LogBase& log, uint8_t* out,
                          DataBuffer* copy);

private:
    void transform(const uint8_t* block);
    void updateChecksum(const uint8_t* block);

    uint8_t m_checksum[16];
    uint8_t m_state[48];
    uint8_t m_block[16];
    uint32_t m_fill;
};

}  // namespace zavora
