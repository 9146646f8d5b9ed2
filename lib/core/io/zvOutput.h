#pragma once
// The abstract output sink through which every streamed write goes.

#include <cstdint>

namespace zavora {

class DataBuffer;
class LogBase;
class PerformanceMon;
class ProgressMonitor;
class StringBuffer;
class _zvIoParams;

// An optional in-place transform applied to the bytes before a sink receives
// them. It rewrites n bytes in place without changing their number and
// answers false on failure. Owned by the sink that holds it.
class _zvOutputTransform {
public:
    virtual ~_zvOutputTransform() = default;
    virtual bool transformBytes(uint8_t* data, uint32_t n, LogBase& log) = 0;
};

// The Adler-32 of RFC 1950 continued over n bytes from the running value (a
// fresh checksum starts from 1). A null pointer or n = 0 returns the value.
uint32_t adler32Update(uint32_t value, const void* data, uint32_t n);

// Where streamed bytes go: a byte buffer, a file or a connection. writeBytes
// is the one write path of every producer: it counts the bytes, keeps the
// optional running Adler-32, passes them through the optional transform, hands
// them to the sink (writeOutputBytes) and then reports progress or asks the
// application whether to abort.
//
// The owner sets the flags, the transform and the borrowed pointers directly
// before writing. The total written and the Adler-32 accumulate over the
// sink's life; m_writeFailed, once set, stays set. No lock: one producer
// writes at a time (sinks that need a lock take their own).
class _zvOutput {
public:
    virtual ~_zvOutput();
    _zvOutput(const _zvOutput&) = delete;
    _zvOutput& operator=(const _zvOutput&) = delete;

    // ---- Operations of the concrete sink ----

    // Accepts n bytes. The base discards them and answers true.
    virtual bool writeOutputBytes(const uint8_t* data, uint32_t n, _zvIoParams& params,
                                  LogBase& log);
    // The base answers true.
    virtual bool seekOutputToEnd(LogBase& log);
    // The base answers true.
    virtual bool seekOutputAbsolute(int64_t position, LogBase& log);
    // The base answers 0.
    virtual int64_t getOutputPosition();
    // Starts the output again from empty; the base answers true.
    virtual bool resetOutput(LogBase& log);

    // ---- The write path ----

    // Writes n bytes through the sink. A null pointer or n = 0 is success with
    // nothing counted or reported. Messages: "Failed to write bytes.",
    // "Failed to write encoded bytes.", "transform/encode failed.",
    // "Output aborted by application callback.". An abort is seen after the
    // sink accepted the bytes: they are counted in the total, the result is
    // false and m_writeFailed is set.
    [[nodiscard]] bool writeBytes(const void* data, uint32_t n, _zvIoParams& params, LogBase& log);
    // writeBytes with a plain parameter object around the monitor (may be null).
    [[nodiscard]] bool writeBytesPM(const void* data, uint32_t n, ProgressMonitor* pm,
                                    LogBase& log);
    // The contents through writeBytes; empty is success with nothing written.
    [[nodiscard]] bool writeDb(const DataBuffer& db, _zvIoParams& params, LogBase& log);
    [[nodiscard]] bool writeSb(const StringBuffer& sb, _zvIoParams& params, LogBase& log);
    // A NUL-terminated text without its terminator; null is success.
    [[nodiscard]] bool writeString(const char* s, _zvIoParams& params, LogBase& log);

    // ---- Writing in place ----

    // Room right after the write position that a producer may fill and then
    // hand over with commitRoom, saving the copy a write makes: at least
    // `want` bytes (room set to what there is) when the sink can offer it,
    // null when it cannot (the base, a sink with a transform, a failed
    // write). `history` is set to the number of bytes right before the room
    // that went through this sink last, in order, since its last seek; a
    // producer may read them back while it fills the room. Room and history
    // stay where they are until the next call on the sink, and a refused
    // request leaves them in place.
    uint8_t* writableRoom(uint32_t want, uint32_t& room, uint32_t& history);
    // Hands over the first n bytes of the room at `data` (the pointer
    // writableRoom gave) as writeBytes hands over n bytes: counted, in the
    // Adler-32, reported to the monitor, which may abort. False, with
    // m_writeFailed set, when the sink refuses them or the application aborts.
    [[nodiscard]] bool commitRoom(const uint8_t* data, uint32_t n, _zvIoParams& params,
                                  LogBase& log);

    // ---- Timed chunks (inflate brackets each run with these) ----

    // Chunk start tick = now; starts the meter's chunk (meter and monitor
    // given); zeroes the byte counter, the rate and the percent that are set.
    void beginPerfChunk(ProgressMonitor* pm, LogBase& log);
    // Ends the meter's chunk when a meter is attached and a monitor given.
    void endPerfChunk(ProgressMonitor* pm, LogBase& log);
    // Counter update for k bytes: the byte counter, the meter, and the rate
    // and percent derived from them. The borrowed counter only ever grows by
    // k: scaling for the percentage works on local copies.
    void updatePerf(uint32_t k, ProgressMonitor* pm, LogBase& log);

    // ---- State (owned by the producer that uses the sink) ----

    // Owned; deleted by the destructor.
    _zvOutputTransform* m_transform = nullptr;
    // 1 OutputDataBuffer, 2 OutputFile, 5 connection, 8 logging connection.
    int32_t m_outputKind = 0;
    bool m_writeFailed = false;
    // Bytes accepted by the sink through the write path.
    uint64_t m_totalWritten = 0;
    bool m_computeAdler32 = false;
    uint32_t m_adler32 = 1;
    // After each write: consumeProgress by the count when true, else pollAbort.
    bool m_progressByAmount = false;
    uint32_t m_chunkStartTick = 0;
    // Borrowed: bytes per second of the current chunk.
    int32_t* m_rate = nullptr;
    // Borrowed: bytes written in the current chunk.
    int64_t* m_byteCounter = nullptr;
    // Borrowed byte-rate meter.
    PerformanceMon* m_meter = nullptr;
    // The size the percentage is measured against.
    int64_t m_expectedTotal = 0;
    // Borrowed: percentage of the expected total.
    int32_t* m_percent = nullptr;

protected:
    _zvOutput() = default;

    // The sink's side of writableRoom and commitRoom: the base offers no
    // room and refuses a commit.
    virtual uint8_t* outputRoom(uint32_t want, uint32_t& room, uint32_t& history);
    virtual bool commitOutputRoom(uint32_t n, LogBase& log);

private:
    // What writeBytes and commitRoom do after the sink took n bytes.
    bool afterSinkWrite(uint32_t n, ProgressMonitor* pm, LogBase& log);
};

}  // namespace zavora
