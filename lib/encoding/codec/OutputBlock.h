#pragma once
// A fixed block in which encoders and decoders assemble their output before
// appending it to a StringBuffer or DataBuffer in whole pieces.

#include <cstdint>

#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"

namespace zavora {

namespace outputblock {
inline bool appendTo(StringBuffer& out, const uint8_t* p, uint32_t n) { return out.appendN(p, n); }
inline bool appendTo(DataBuffer& out, const uint8_t* p, uint32_t n) { return out.append(p, n); }
}  // namespace outputblock

// Collects bytes in a block of N bytes on the stack and appends the block to
// `out` whenever it is full. A failed append is remembered: later puts are
// ignored and `flush` (and `ok`) answer false. Call `flush` once at the end.
template <class Out, uint32_t N>
class OutputBlock {
public:
    explicit OutputBlock(Out& out) : m_out(out) {}
    OutputBlock(const OutputBlock&) = delete;
    OutputBlock& operator=(const OutputBlock&) = delete;

    void put(uint8_t c) {
        m_buf[m_used++] = c;
        if (m_used == N) {
            flush();
        }
    }
    void put2(uint8_t a, uint8_t b) {
        put(a);
        put(b);
    }
    void putBytes(const void* p, uint32_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        for (uint32_t i = 0; i < n; ++i) {
            put(b[i]);
        }
    }
    // Appends what the block holds; false once any append has failed.
    bool flush() {
        if (m_used != 0) {
            if (m_ok && !outputblock::appendTo(m_out, m_buf, m_used)) {
                m_ok = false;
            }
            m_used = 0;
        }
        return m_ok;
    }
    bool ok() const { return m_ok; }

private:
    Out& m_out;
    uint32_t m_used = 0;
    bool m_ok = true;
    uint8_t m_buf[N];
};

}  // namespace zavora
