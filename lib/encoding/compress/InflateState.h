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

// Where the decoder delivers decoded bytes. The decoder hands over runs of its
// output buffer (up to kOutputRoom bytes at a time); a false answer is a write
// failure and ends the decode with an error.
//
// A sink over memory may also offer room to decode into in place (see
// _zvOutput::writableRoom): the decoder then fills it and hands it over with
// inflateCommit, and the sink's last bytes serve as the window.
class InflateSink {
public:
    virtual ~InflateSink() = default;
    virtual bool inflateOutput(const uint8_t* data, uint32_t n, LogBase& log) = 0;
    // At least `want` bytes of room, or null; `history` as in
    // _zvOutput::writableRoom. The base offers none.
    virtual uint8_t* inflateRoom(uint32_t want, uint32_t& room, uint32_t& history);
    // Hands over n bytes decoded at the start of the room; the base refuses.
    virtual bool inflateCommit(const uint8_t* data, uint32_t n, LogBase& log);
};

// How a decoder is set up: the zlib wrapper or raw deflate, the 64 KB window
// and longer codes of Deflate64, and whether it keeps the CRC-32 of its output
// (the gzip reader checks its trailer with it). `fastLoop` off leaves every
// symbol to the careful decoder, which is slower and gives the same results
// (tests compare the two).
struct InflateOptions {
    bool zlibWrapper = true;
    bool deflate64 = false;
    bool computeCrc32 = false;
    bool fastLoop = true;
};

// Decodes one deflate stream in the format its options name. Input arrives
// through decodeBytes in chunks of any size; the position in the stream is
// kept down to the bit between calls, and decoded bytes leave the window
// through the sink as they are produced.
//
// Two decoders share the state. The fast loop takes the common case: input
// for the longest symbol at hand and room for the longest match, a 64-bit bit
// buffer refilled eight bytes at a time, one table look-up per literal,
// length or distance, matches copied in words. The careful decoder takes
// everything else (headers, stored blocks, the last bytes of a chunk, the end
// of the output room, unusual symbols and every error), one field at a time,
// able to stop at any bit; the fast loop hands over before touching any
// symbol it does not take, so results and error numbers do not depend on
// which decoder ran.
//
// Output is decoded into one contiguous buffer: the window (the last 32 KiB,
// 64 KiB for Deflate64) followed by room for new output. When the room is
// full, the new bytes go to the sink and the window is moved to the front,
// so a match never wraps. Once the stream has decoded 64 KiB, when the sink
// offers room in its own memory right after the bytes this call has handed
// it (a window's worth at least), the decoder decodes there instead, the sink's last bytes being
// the window, and the output is not copied again; at the end of the call the window is copied back
// into the decoder's own buffer, so that nothing is assumed of the sink's memory between calls.
//
// A state decodes one stream; after the end (isDone) or an error it is not
// reused. It belongs to one thread at a time and takes no lock.
class InflateState {
public:
    static constexpr int32_t kStateZlibHeader = 0;
    static constexpr int32_t kStateBlockHeader = 1;
    static constexpr int32_t kDefaultWindow = 32768;
    static constexpr int32_t kDeflate64Window = 65536;
    // New output collected after the window before it goes to the sink.
    static constexpr uint32_t kOutputRoom = 262144;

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
    void fastLoop();
    void codeLensFast();
    bool flushWindow(LogBase& log);
    void newRoom();
    uint32_t bytesBeforeSinkRoom() const;
    bool enterSinkRoom(LogBase& log);
    void leaveSinkRoom();
    bool putByte(uint8_t b, int32_t errNum, LogBase& log);
    bool copyMatch(uint32_t dist, uint32_t len, LogBase& log);
    bool fail(int32_t errNum, LogBase& log);
    void refill();
    void freeBlockTables();
    bool buildBlockTables();

    // Set up by the constructor: the CRC-32 and fast-loop switches, the state
    // the decode starts in (kStateZlibHeader or kStateBlockHeader) and the
    // window size.
    bool m_computeCrc32;
    bool m_fastLoop;
    int32_t m_state;
    int32_t m_windowSize;

    // Decode tables of the current block (see InflateState.cpp for the
    // entries): the built tables of a dynamic block, kept in m_tableBuf, or
    // the shared fixed tables. Null between blocks.
    const uint32_t* m_litTable = nullptr;
    uint32_t m_litBits = 0;
    const uint32_t* m_distTable = nullptr;
    uint32_t m_distBits = 0;
    uint32_t* m_tableBuf = nullptr;
    uint32_t m_tableCap = 0;
    uint32_t m_codeLenTable[128] = {};
    uint32_t m_codeLenBits = 0;

    bool m_zlibHeaderSeen = false;
    uint32_t m_trailerAdler = 0;
    bool m_lastBlock = false;
    bool m_done = false;
    bool m_failed = false;

    // The extra bits of the length or distance being decoded and its base.
    uint32_t m_extraBits = 0;
    uint32_t m_extraBase = 0;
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

    // The output buffer: the decoder's own (window size + kOutputRoom bytes)
    // or, while m_inSinkRoom, the window's bytes in the sink's memory and the
    // room after them. Bytes before m_flushedPos went to the sink, bytes up
    // to m_writePos are decoded and waiting. Every byte before m_writePos is
    // valid history for matches.
    uint8_t* m_window = nullptr;
    uint8_t* m_ownWindow = nullptr;
    bool m_inSinkRoom = false;
    // Whether this call may still ask the sink for room, and the bytes it
    // handed to the sink so far.
    bool m_mayAskRoom = false;
    uint64_t m_callOut = 0;
    uint32_t m_bufSize = 0;
    uint32_t m_writePos = 0;
    uint32_t m_flushedPos = 0;
    uint64_t m_totalOut = 0;
    ZipCRC m_outCrc;

    // The chunk being decoded and the sink of the current call.
    const uint8_t* m_in = nullptr;
    const uint8_t* m_inEnd = nullptr;
    InflateSink* m_sink = nullptr;
};

}  // namespace zavora
