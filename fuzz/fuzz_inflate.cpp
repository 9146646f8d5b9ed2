// Fuzz target: the deflate decoder (raw, zlib and Deflate64) fed in chunks,
// and the gzip reader over a memory buffer.
//
// Input: byte 0 selects the mode (bits 0-1: 0 raw, 1 zlib, 2 Deflate64,
// 3 gzip member through unGzipSource) and byte 1 the chunk size (0 = whole);
// the rest is the compressed data.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "encoding/compress/Gzip.h"
#include "encoding/compress/InflateState.h"

namespace {

// Counts what it is given and keeps nothing, so that a small input that
// expands a lot costs no memory.
class CountingSink : public zavora::InflateSink {
public:
    bool inflateOutput(const uint8_t* data, uint32_t n, zavora::LogBase&) override {
        if (n != 0) {
            m_sum += data[0] + data[n - 1];
        }
        m_total += n;
        return true;
    }
    uint64_t m_total = 0;
    uint32_t m_sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 20)) {
        return 0;
    }
    const uint32_t mode = data[0] & 3u;
    const size_t chunk = data[1];
    data += 2;
    size -= 2;
    zavora::LogNull log;
    if (mode == 3) {
        zavora::DataBuffer in;
        zavora::DataBuffer out;
        if (in.append(data, static_cast<uint32_t>(size))) {
            (void)zavora::unGzipSource(in, out, log, nullptr);
        }
        return 0;
    }
    zavora::InflateState st({.zlibWrapper = mode == 1, .deflate64 = mode == 2});
    CountingSink sink;
    size_t pos = 0;
    do {
        size_t k = chunk == 0 ? size - pos : chunk;
        if (k > size - pos) {
            k = size - pos;
        }
        // Each chunk in its own exact-size allocation, so that a read past it
        // is caught.
        auto* piece = static_cast<uint8_t*>(std::malloc(k == 0 ? 1 : k));
        if (piece == nullptr) {
            return 0;
        }
        if (k != 0) {
            std::memcpy(piece, data + pos, k);
        }
        int32_t leftover = 0;
        const bool ok = st.decodeBytes(piece, static_cast<uint32_t>(k), leftover, sink, log);
        std::free(piece);
        if (!ok || st.isDone()) {
            if (ok && (leftover < 0 || static_cast<size_t>(leftover) > pos + k)) {
                std::abort();  // more given back than was ever taken
            }
            break;
        }
        pos += k;
    } while (pos < size);
    return 0;
}
