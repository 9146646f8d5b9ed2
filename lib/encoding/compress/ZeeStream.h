#pragma once
// The deflate compressor stream: raw deflate output (RFC 1951) from one zlib
// deflate stream, with the Adler-32 (RFC 1950) of the input it has taken.

#include <cstdint>

struct z_stream_s;

namespace zavora {

class LogBase;

// Compresses input given through a pointer and a count into output given
// through a pointer and a room count, the way the zlib stream interface does.
// The caller sets m_nextIn/m_availIn and m_nextOut/m_availOut between calls
// and reads them back: the bytes produced by a call are the room before less
// the room after.
//
// Two uses, one per stream: a whole stream compressed chunk by chunk with
// deflate(false, ...) and ended by deflate(true, ...) until done, or a
// continuing stream compressed packet by packet with deflatePacket, each
// packet ending on a full flush so that the peer can decode it at once.
//
// The engine is zlib's deflate in raw mode (window bits -15, a 32768-byte
// window, memory level 8, the default strategy); its memory is fixed when the
// stream is created. A ZeeStream belongs to one thread at a time; no lock.
class ZeeStream {
public:
    static constexpr int32_t kStatusBusy = 113;
    static constexpr int32_t kStatusFinishing = 666;

    ZeeStream();
    // Ends and frees the deflater.
    virtual ~ZeeStream();
    ZeeStream(const ZeeStream&) = delete;
    ZeeStream& operator=(const ZeeStream&) = delete;

    // Stores the Adler-32 switch and creates the deflater at `level`; a level
    // outside 0 to 9 (negative ones included) means 6. False when the deflater
    // cannot be created or initialised; the stream then has none. Calling it
    // again replaces the deflater and starts a new stream.
    [[nodiscard]] bool initDeflate(int32_t level, bool computeAdler);

    // Compresses the available input into the available room; with `finish`
    // set, also ends the stream (repeat with fresh room until `done`). `done`
    // is set when finishing has delivered the whole stream; a call after that
    // with `finish` set succeeds and produces nothing.
    // False, with nothing touched, when the call cannot make progress: no
    // deflater; finishing has begun and `finish` is clear or new input is
    // given; no output pointer or no room; input counted but no input
    // pointer; or nothing to do (no input, nothing pending, not finishing).
    [[nodiscard]] bool deflate(bool finish, bool& done);

    // Compresses all available input as one packet that ends on a full flush
    // (the output ends with 00 00 FF FF and later packets never refer back
    // into earlier ones). Packets of fewer than 64 bytes, or all packets when
    // `storeOnly` is set, are stored; others are compressed at level 3.
    // True also when the room ran out first: the caller gives new room and
    // calls again while input remains or the room was filled. False when the
    // pointers or the room are missing, and, with "Zlib compression stream
    // error (2)." in the log, once finishing has begun or when zlib fails.
    [[nodiscard]] bool deflatePacket(bool storeOnly, LogBase& log);

    // Adler-32 of all input taken so far (1 before any input); kept only
    // while the switch given to initDeflate is on.
    uint32_t getAdler32() const { return m_adler32; }
    int32_t getStatus() const { return m_status; }

    // The caller's input and output windows (see the class comment).
    const uint8_t* m_nextIn = nullptr;
    uint32_t m_availIn = 0;
    uint32_t m_totalIn = 0;
    uint8_t* m_nextOut = nullptr;
    uint32_t m_availOut = 0;
    uint32_t m_totalOut = 0;

private:
    // One call of zlib's deflate over the caller's windows with the given
    // flush mode; updates the counts and the Adler-32. Returns zlib's code.
    int runEngine(int flushMode);
    void freeDeflater();

    int32_t m_status = kStatusBusy;
    z_stream_s* m_deflater = nullptr;
    bool m_computeAdler = false;
    uint32_t m_adler32 = 1;
    // The level the deflater runs at now (packet streams switch it).
    int32_t m_level = 6;
    // The last call filled the output room: zlib may hold bytes it has not
    // delivered yet, so a call without new input still has work to do.
    bool m_outputFilled = false;
};

}  // namespace zavora
