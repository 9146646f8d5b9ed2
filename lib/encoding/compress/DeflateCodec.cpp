/*
 * Decodes a continuing zlib or raw deflate stream buffer by buffer, appending to the caller's
 * output. beginInflateBytes creates the decoder and moreInflate feeds that same object, so the
 * decoding state carries over from call to call and a begin must come first. Each call that has
 * input wraps the output in a new sink, which gives every call the full limit again.
 */
#include "encoding/compress/DeflateCodec.h"

#include <new>

#include "core/buffer/DataBuffer.h"
#include "core/io/OutputDataBuffer.h"
#include "core/log/LogBase.h"
#include "encoding/compress/InflateState.h"

namespace zavora {

namespace {

// The caller's buffer as a sink that refuses to grow past a limit (0: none)
// within one call.
class LimitedOutput : public OutputDataBuffer {
public:
    LimitedOutput(DataBuffer* target, uint32_t limit, bool& hit)
        : OutputDataBuffer(target), m_left(limit), m_hit(hit) {
        m_hit = false;
    }

    bool writeOutputBytes(const uint8_t* data, uint32_t n, _zvIoParams& params,
                          LogBase& log) override {
        return takeFromLimit(n, log) && OutputDataBuffer::writeOutputBytes(data, n, params, log);
    }

protected:
    // A limited sink offers no room to decode into (the decoder would write
    // past the limit in place); the limit holds for a commit all the same.
    uint8_t* outputRoom(uint32_t want, uint32_t& room, uint32_t& history) override {
        return m_limited ? nullptr : OutputDataBuffer::outputRoom(want, room, history);
    }
    bool commitOutputRoom(uint32_t n, LogBase& log) override {
        return takeFromLimit(n, log) && OutputDataBuffer::commitOutputRoom(n, log);
    }

private:
    bool takeFromLimit(uint32_t n, LogBase& log) {
        if (m_limited) {
            // Testing before subtracting keeps the unsigned m_left from wrapping. With a limit of
            // 100 and 60 bytes passed, a piece of 50 is refused whole and the 60 stay in the
            // output; a piece of 40 still fits.
            if (n > m_left) {
                log.logError("Inflated data exceeds the limit.");
                m_hit = true;
                return false;
            }
            m_left -= n;
        }
        return true;
    }

    uint32_t m_left;
    // Keeps "no limit" apart from "limit used up", as m_left is 0 in both. It is initialized from
    // m_left and must stay declared after it.
    bool m_limited = m_left != 0;
    bool& m_hit;
};

}  // namespace

DeflateCodec::DeflateCodec() = default;

DeflateCodec::~DeflateCodec() {
    delete m_decoder;
    m_decoder = nullptr;
}

bool DeflateCodec::beginInflate(bool zlib, const DataBuffer& in, DataBuffer& out, LogBase& log,
                                ProgressMonitor* pm) {
    return beginInflateBytes(zlib, in.getData(), in.getSize(), out, log, pm);
}

bool DeflateCodec::beginInflateBytes(bool zlib, const uint8_t* data, uint32_t n, DataBuffer& out,
                                     LogBase& log, ProgressMonitor* pm) {
    m_inflateLimitHit = false;
    // If the allocation below fails, m_decoder is left null and moreInflate reports a missing
    // decoder instead of continuing the old stream.
    delete m_decoder;
    m_decoder = new (std::nothrow) InflateState({.zlibWrapper = zlib});
    if (m_decoder == nullptr) {
        return false;
    }
    // Comes after the decoder is created, so a begin without data still prepares the stream for
    // moreInflate.
    if (n == 0 || data == nullptr) {
        return true;
    }
    LimitedOutput sink(&out, m_maxInflateOut, m_inflateLimitHit);
    int32_t leftover = 0;
    return m_decoder->inflateBlock(data, n, leftover, &sink, pm, log);
}

bool DeflateCodec::moreInflate(const DataBuffer& in, DataBuffer& out, LogBase& log,
                               ProgressMonitor* pm) {
    m_inflateLimitHit = false;
    if (m_decoder == nullptr) {
        log.logError("Inflator not initialized.");
        return false;
    }
    if (in.getSize() == 0) {
        return true;
    }
    LimitedOutput sink(&out, m_maxInflateOut, m_inflateLimitHit);
    int32_t leftover = 0;
    return m_decoder->inflateBlock(in.getData(), in.getSize(), leftover, &sink, pm, log);
}

}  // namespace zavora
