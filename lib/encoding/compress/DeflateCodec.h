#pragma once
// A continuing zlib stream decoded one buffer at a time (the SSH transport's
// "zlib" compression: every packet decodes as soon as it arrives).

#include <cstdint>
#include <memory>

namespace zavora {

class DataBuffer;
class InflateState;
class LogBase;
class ProgressMonitor;
class ZeeStream;

// Holds at most one compression stream (beginDeflate, moreDeflate) and one
// decompression stream, begun by beginInflate and continued by moreInflate,
// for the life of the connection. The stream never ends (no
// zlib trailer is expected). Used by one thread at a time; no lock.
class DeflateCodec {
public:
    DeflateCodec();
    virtual ~DeflateCodec();
    DeflateCodec(const DeflateCodec&) = delete;
    DeflateCodec& operator=(const DeflateCodec&) = delete;

    // beginInflateBytes over the buffer's bytes.
    [[nodiscard]] bool beginInflate(bool zlib, const DataBuffer& in, DataBuffer& out, LogBase& log,
                                    ProgressMonitor* pm);
    // Replaces any previous decoder with a new one (zlib format when `zlib`,
    // else raw deflate) and decodes the first n bytes, appending the result
    // to `out`. False when the decoder cannot be created or the bytes do not
    // decode; true at once when n is 0.
    [[nodiscard]] bool beginInflateBytes(bool zlib, const uint8_t* data, uint32_t n,
                                         DataBuffer& out, LogBase& log, ProgressMonitor* pm);
    // Decodes the next bytes of the same stream, appending to `out`. Fails
    // with "Inflator not initialized." before any beginInflate.
    [[nodiscard]] bool moreInflate(const DataBuffer& in, DataBuffer& out, LogBase& log,
                                   ProgressMonitor* pm);
    // When not 0, one beginInflate or moreInflate call fails ("Inflated data
    // exceeds the limit.") as soon as it would append more than this many
    // bytes, so hostile input cannot make the output grow without bound.
    uint32_t m_maxInflateOut = 0;
    // Set by the last beginInflate or moreInflate call that failed on that
    // limit; cleared by every such call.
    bool m_inflateLimitHit = false;

    // ---- Compression (DeflateCodec_Deflate.cpp) ----

    // Deletes any previous compressor, appends the zlib header 78 9C to `out`
    // and starts a new compressor at m_level with the input Adler-32 on. False
    // (logged) when the compressor cannot be created or initialised; it is
    // then null.
    [[nodiscard]] bool beginDeflate(DataBuffer& out, LogBase& log);
    // Compresses the whole input as one packet and appends it to `out`; the
    // packet ends on a full flush (00 00 FF FF), so the peer decodes it on
    // arrival. The stream carries on from packet to packet and is never
    // finished. Stored blocks only with `storeOnly` (and for packets under
    // 64 bytes). An empty input succeeds with nothing appended. Fails with
    // "No deflate buffer." or "Deflate not initialized."; `pm` may be null.
    [[nodiscard]] bool moreDeflate(const DataBuffer& in, bool storeOnly, DataBuffer& out,
                                   LogBase& log, ProgressMonitor* pm);

    // Set by the owner before compressing: the level for beginDeflate and
    // the compressor's output buffer (borrowed), which must hold the
    // compressed form of the largest packet.
    int32_t m_level = 6;
    uint8_t* m_workBuf = nullptr;
    uint32_t m_workBufSize = 0;

private:
    InflateState* m_decoder = nullptr;
    // Deletes the compressor with the codec (defined with the compression).
    struct CompressorDeleter {
        void operator()(ZeeStream* zs) const;
    };
    std::unique_ptr<ZeeStream, CompressorDeleter> m_compressor;
};

}  // namespace zavora
