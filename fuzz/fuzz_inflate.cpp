// Fuzz target: the deflate decoder (raw, zlib and Deflate64) fed in chunks,
// and the gzip reader over a memory buffer. Each deflate input is decoded
// with the fast loop and by the careful decoder alone; the two must agree on
// the result, the end, the leftover, the output and the error number. A third
// decode goes into a sink that offers room in its own memory: the same
// result, end, leftover and error number, and the same output on success.
//
// Input: byte 0 selects the mode (bits 0-1: 0 raw, 1 zlib, 2 Deflate64,
// 3 gzip member through unGzipSource) and byte 1 the chunk size (0 = whole);
// the rest is the compressed data.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "encoding/compress/Gzip.h"
#include "encoding/compress/InflateState.h"

namespace {

// Counts and hashes what it is given and keeps nothing, so that a small
// input that expands a lot costs no memory.
class CountingSink : public zavora::InflateSink {
public:
    bool inflateOutput(const uint8_t* data, uint32_t n, zavora::LogBase&) override {
        for (uint32_t i = 0; i < n; ++i) {
            m_hash = (m_hash ^ data[i]) * 0x100000001B3ull;
        }
        m_total += n;
        return true;
    }
    uint64_t m_total = 0;
    uint64_t m_hash = 0xCBF29CE484222325ull;
};

// A counting sink that offers room after the last bytes it keeps (at least
// the last 64 KiB it received, moved to the front of its memory now and
// then, as a sink may move its memory when asked for room).
class RoomSink : public CountingSink {
public:
    bool inflateOutput(const uint8_t* data, uint32_t n, zavora::LogBase& log) override {
        (void)CountingSink::inflateOutput(data, n, log);
        trim();
        if (m_end + n > m_mem.size()) {
            m_mem.resize(m_end + n);
        }
        if (n != 0) {
            std::memcpy(m_mem.data() + m_end, data, n);
        }
        m_end += n;
        return true;
    }
    uint8_t* inflateRoom(uint32_t want, uint32_t& room, uint32_t& history) override {
        trim();
        if (m_end + want > m_mem.size()) {
            m_mem.resize(m_end + want);
        }
        room = static_cast<uint32_t>(m_mem.size() - m_end);
        history = static_cast<uint32_t>(m_end);
        return m_mem.data() + m_end;
    }
    bool inflateCommit(const uint8_t* data, uint32_t n, zavora::LogBase& log) override {
        if (data != m_mem.data() + m_end || m_end + n > m_mem.size()) {
            std::abort();  // not the room that was offered
        }
        (void)CountingSink::inflateOutput(data, n, log);
        m_end += n;
        return true;
    }

private:
    void trim() {
        constexpr size_t kKeep = 65536;
        if (m_end > 2 * kKeep) {
            std::memmove(m_mem.data(), m_mem.data() + m_end - kKeep, kKeep);
            m_end = kKeep;
        }
    }
    std::vector<uint8_t> m_mem;
    size_t m_end = 0;
};

// Keeps the decode error number the decoder logs.
class ErrNumLog : public zavora::LogBase {
public:
    bool logData(const char* name, const char* value) override {
        if (std::string(name) == "decodeErrNum") {
            m_errNum = value;
        }
        return true;
    }
    std::string m_errNum;
};

struct Outcome {
    bool ok = true;
    bool done = false;
    int32_t leftover = 0;
    uint64_t total = 0;
    uint64_t hash = 0;
    std::string errNum;
    bool operator==(const Outcome& o) const {
        return ok == o.ok && done == o.done && leftover == o.leftover && total == o.total &&
               hash == o.hash && errNum == o.errNum;
    }
};

Outcome decode(const uint8_t* data, size_t size, uint32_t mode, size_t chunk, bool fast,
               bool room = false) {
    zavora::InflateState st({.zlibWrapper = mode == 1, .deflate64 = mode == 2, .fastLoop = fast});
    CountingSink plainSink;
    RoomSink roomSink;
    CountingSink& sink = room ? roomSink : plainSink;
    ErrNumLog log;
    Outcome r;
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
            std::abort();
        }
        if (k != 0) {
            std::memcpy(piece, data + pos, k);
        }
        int32_t leftover = 0;
        r.ok = st.decodeBytes(piece, static_cast<uint32_t>(k), leftover, sink, log);
        std::free(piece);
        if (!r.ok || st.isDone()) {
            if (r.ok && (leftover < 0 || static_cast<size_t>(leftover) > pos + k)) {
                std::abort();  // more given back than was ever taken
            }
            r.leftover = leftover;
            break;
        }
        pos += k;
    } while (pos < size);
    r.done = st.isDone();
    r.total = sink.m_total;
    r.hash = sink.m_hash;
    r.errNum = log.m_errNum;
    return r;
}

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
    const Outcome careful = decode(data, size, mode, chunk, false);
    if (!(decode(data, size, mode, chunk, true) == careful)) {
        std::abort();  // the fast loop and the careful decoder disagree
    }
    const Outcome inRoom = decode(data, size, mode, chunk, true, true);
    if (inRoom.ok != careful.ok || inRoom.done != careful.done ||
        inRoom.leftover != careful.leftover || inRoom.errNum != careful.errNum ||
        (careful.ok && (inRoom.total != careful.total || inRoom.hash != careful.hash))) {
        std::abort();  // decoding into the sink's room changed the outcome
    }
    return 0;
}
