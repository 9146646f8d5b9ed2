#pragma once
// The deflate decoder: raw deflate (RFC 1951), the zlib wrapper (RFC 1950) and
// the Deflate64 variant, decoded incrementally from chunks of any size.

#include <cstdint>

#include "core/io/ZipCRC.h"

namespace zavora {

class LogBase;
class ProgressMonitor;
class _zvDataSource;
class _zvIoParams;
class _zvOutput;

// Where the decoder delivers decoded bytes. The decoder hands over whole runs
// of its window (up to the window size at a time); a false answer is a write
// failure and ends the decode with an error.
class InflateSink {
public:
    virtual ~InflateSink() = default;
    virtual bool inflateOutput(const uint8_t* data, uint32_t n, LogBase& log) = 0;
};

// One entry of a decode table: the bits it consumes at its level, what it is
// (kEmpty: no code reaches it, kSymbol: `val` is the symbol, a link: `op` is
// kLink plus the index bits of the next level and `val` its offset).
struct InflateEntry {
    uint8_t bits;
    uint8_t op;
    uint16_t val;
};

// How a decoder is set up: the zlib wrapper or raw deflate, the 64 KB window
// and longer codes of Deflate64, and whether it keeps the CRC-32 of its output
// (the gzip reader checks its trailer with it).
struct InflateOptions {
    bool zlibWrapper = true;
    bool deflate64 = false;
    bool computeCrc32 = false;
};

// Decodes one deflate stream in the format its options name. Input arrives through decodeBytes in chunks of any size; the
// position in the stream is kept down to the bit between calls, and decoded
// bytes leave the window through the sink as they are produced.
//
// A state decodes one stream; after the end (isDone) or an error it is not
// reused. It belongs to one thread at a time and takes no lock.
class InflateState {
public:
    static constexpr int32_t kStateZlibHeader = 0;
    static constexpr int32_t kStateBlockHeader = 1;
    static constexpr int32_t kDefaultWindow = 32768;
    static constexpr int32_t kDeflate64Window = 65536;

    // Error numbers logged as "decodeErrNum".
    enum DecodeError : int32_t {
        kErrZlibHeader = 1,
        kErrCodeLengthCode = 2,
        kErrLitLenCode = 3,
        kErrWriteLiteral = 4,
        kErrDistanceCode = 5,
        kErrWriteMatch = 6,
        kErrStoredLength = 7,
        kErrWriteStored = 8,
        kErrBlockType = 9,        // reserved block type 3
        kErrDistanceTooFar = 10,  // reaches before the first byte of the stream
        kErrNoTable = 11,         // a decode table could not be built (out of memory)
        kErrLengthRepeat = 12,    // a code-length repeat first, or past the last length
        kErrCodeLengthSet = 13,   // code-length code over-subscribed or incomplete
        kErrNoEndOfBlock = 14,    // no code for the end-of-block symbol
        kErrLitLenSet = 15,       // literal/length code over-subscribed or incomplete
        kErrDistanceSet = 16,     // distance code over-subscribed or incomplete
    };

    explicit InflateState(const InflateOptions& options = {});
    // Frees the tables this state built and the window.
    virtual ~InflateState();
    InflateState(const InflateState&) = delete;
    InflateState& operator=(const InflateState&) = delete;

    // Decodes as much of the n bytes as possible into the sink. `leftover` is
    // set to 0 on entry and, when the end of the stream (and of the zlib
    // trailer, in zlib format) is reached in this call, to the number of bytes
    // taken so far that lie beyond it: the rest of this chunk plus the whole
    // bytes still in the bit buffer (up to 7, which may have come from earlier
    // chunks). Moving a source back by that count puts it just after the
    // stream. False on a decode error (logged as "decodeErrNum" and "inflate
    // decode error."), a sink failure ("Failed to flush to output." when the
    // write at the end of the call fails), or when the window cannot be
    // allocated (no message). Once done, further bytes are not decoded and
    // all come back as leftover; after a failure every call fails.
    [[nodiscard]] bool decodeBytes(const uint8_t* data, uint32_t n, int32_t& leftover,
                                   InflateSink& sink, LogBase& log);

    // decodeBytes into an output sink, written through its progress-monitor
    // write (_zvOutput::writeBytesPM). False also when out is null.
    [[nodiscard]] bool inflateBlock(const uint8_t* data, uint32_t n, int32_t& leftover,
                                    _zvOutput* out, ProgressMonitor* pm, LogBase& log);

    // Decodes the stream read from `src` in chunks of chunkSize bytes (32768
    // when 0, clamped to 256..262144) into `out`. When the stream ends inside
    // a chunk, the source is moved back to just after it, so that what follows
    // (a trailer, more data) can be read next. False, with the reason logged,
    // when a read fails, the data is damaged, the source ends before the end
    // of the stream ("Compressed data ended before the end of the deflate
    // stream."), the application aborts ("aborted by application callback.")
    // or the source cannot be moved back. Log context "inflateSource".
    [[nodiscard]] bool inflateSource(_zvDataSource* src, uint32_t chunkSize, _zvOutput* out,
                                     _zvIoParams& params, uint32_t readTimeoutMs, LogBase& log);

    // The shared fixed-code tables are constant data built at compile time;
    // nothing is allocated for them, so there is nothing to free. Kept for
    // the library's global clean-up, which calls it.
    static void freeFixedTables();

    bool isDone() const { return m_done; }
    bool zlibHeaderSeen() const { return m_zlibHeaderSeen; }
    uint32_t trailerAdler32() const { return m_trailerAdler; }
    // Total decoded bytes handed to the sink so far.
    uint64_t totalOut() const { return m_totalOut; }
    // The CRC-32 of every decoded byte, kept when the options ask for it.
    uint32_t outputCrc32() const { return m_outCrc.getCrc(); }

private:
    bool run(LogBase& log);
    bool fastLiterals(LogBase& log);
    bool flushWindow(LogBase& log);
    bool putByte(uint8_t b, int32_t errNum, LogBase& log);
    bool copyMatch(uint32_t dist, uint32_t len, LogBase& log);
    bool fail(int32_t errNum, LogBase& log);
    void refill();
    void freeBlockTables();

    // Set up by the constructor: the CRC-32 switch, the state the decode
    // starts in (kStateZlibHeader or kStateBlockHeader) and the window size.
    bool m_computeCrc32;
    int32_t m_state;
    int32_t m_windowSize;

    // Decode tables of the current block; either owned (built for a dynamic
    // block) or pointing at the shared fixed tables.
    const InflateEntry* m_litTable = nullptr;
    uint32_t m_litMask = 0;
    const InflateEntry* m_distTable = nullptr;
    uint32_t m_distMask = 0;
    InflateEntry* m_litOwned = nullptr;
    InflateEntry* m_distOwned = nullptr;
    InflateEntry* m_codeLenTable = nullptr;
    uint32_t m_codeLenMask = 0;

    bool m_zlibHeaderSeen = false;
    uint32_t m_trailerAdler = 0;
    bool m_lastBlock = false;
    bool m_done = false;
    bool m_failed = false;

    int32_t m_symbol = 0;
    int32_t m_litCount = 0;
    int32_t m_distCount = 0;
    int32_t m_codeLenCount = 0;
    int32_t m_index = 0;
    int32_t m_repeatBits = 0;
    int32_t m_repeatBase = 0;
    uint32_t m_copyLength = 0;
    int32_t m_repeatValue = 0;
    uint32_t m_storedLength = 0;
    uint8_t m_codeLenLengths[19] = {};
    uint8_t m_lengths[320] = {};

    // Input bits not yet used, least significant first; bits above the count
    // are always zero.
    uint64_t m_bitBuf = 0;
    uint32_t m_bitCount = 0;

    // The ring of the last window-size bytes and how much of it is valid.
    uint8_t* m_window = nullptr;
    uint32_t m_writePos = 0;
    uint32_t m_flushedPos = 0;
    bool m_windowFilled = false;
    uint64_t m_totalOut = 0;
    ZipCRC m_outCrc;

    // The chunk being decoded and the sink of the current call.
    const uint8_t* m_in = nullptr;
    const uint8_t* m_inEnd = nullptr;
    InflateSink* m_sink = nullptr;
};

}  // namespace zavora
