#pragma once
// The abstract data source from which streamed bytes are read.

#include <cstdint>

#include "core/io/ZipCRC.h"

namespace zavora {

class DataBuffer;
class LogBase;
class ProgressMonitor;
class _zvIoParams;
class _zvOutput;

// Optional pass-through that sees every byte the read loops count. Owned by
// the source that holds it.
class _zvSourceConsumer {
public:
    virtual ~_zvSourceConsumer() = default;
    virtual bool consumeBytes(const uint8_t* data, uint32_t n, LogBase& log) = 0;
};

// Something bytes can be read from in pieces: memory, a file or a connection.
// The virtual operations are the source's own; the non-virtual loops on top
// keep the running CRC-32 (while m_computeCrc32 is on), count what was read,
// hand it to the consumer, report progress or ask for an abort, and copy the
// source (all of it, or exactly n bytes) into an output sink.
//
// An abort answered by the progress monitor ends a loop with false and a
// message ending in "aborted by application callback." (or "...event
// callback." for the copy-all loop). The total read and the CRC-32 accumulate
// over the source's life; seeking does not reset them.
//
// No lock here; a source is read by one thread at a time (the file source
// takes its own lock).
class _zvDataSource {
public:
    static constexpr uint32_t kCopyBufferSize = 20000;

    _zvDataSource() = default;
    // Deletes the consumer.
    virtual ~_zvDataSource();
    _zvDataSource(const _zvDataSource&) = delete;
    _zvDataSource& operator=(const _zvDataSource&) = delete;

    // ---- Operations of the concrete source ----

    // Lets go of the data; the base does nothing.
    virtual void releaseSourceData();
    // Reads up to max bytes into buf. count receives the number read, eos
    // whether the end was reached. waitMs is used by connections only. The
    // base reports 0 bytes, end of stream, true.
    virtual bool _readSource(uint8_t* buf, uint32_t max, uint32_t& count, bool& eos,
                             _zvIoParams& params, uint32_t waitMs, LogBase& log);
    // A read that may leave the bytes where they are: data points either at
    // buf (max bytes of room) or at the source's own memory, valid until the
    // source is next used. The base reads into buf.
    virtual bool _readSourceView(uint8_t* buf, uint32_t max, const uint8_t*& data,
                                 uint32_t& count, bool& eos, _zvIoParams& params, uint32_t waitMs,
                                 LogBase& log);
    // Appends up to max bytes to out. The base reports end of stream, true.
    virtual bool _readSourceDb(DataBuffer& out, bool& eos, _zvIoParams& params, uint32_t max,
                               uint32_t waitMs, LogBase& log);
    // The base answers true.
    virtual bool isEndOfStream();
    // The base answers false.
    virtual bool seekSourceAbsolute(int64_t position, LogBase& log);
    virtual bool seekSourceRelative(int64_t offset, LogBase& log);
    // The base answers 0.
    virtual int64_t getSourcePosition();
    virtual void rewindSource();
    // Moves just past the next occurrence of the 4 bytes of marker, least
    // significant first. The base answers false.
    virtual bool seekPastMarker(uint32_t marker, LogBase& log);
    // Skips n bytes (not counted, checksummed or reported). The base reads
    // and drops them in 20000-byte pieces.
    virtual bool discardBytes(int64_t n, _zvIoParams& params, LogBase& log);

    bool endOfStream() { return isEndOfStream(); }
    bool seekAbsolute(int64_t position, LogBase& log) { return seekSourceAbsolute(position, log); }
    bool seekRelative(int64_t offset, LogBase& log) { return seekSourceRelative(offset, log); }

    // ---- Reading loops with bookkeeping ----

    // One read plus the bookkeeping (total, CRC-32, consumer, progress). A
    // failed read is false without bookkeeping; 0 bytes is true without it.
    // Abort: "Source read aborted by application callback.", false.
    [[nodiscard]] bool readSource(uint8_t* buf, uint32_t max, uint32_t& count, bool& eos,
                                  _zvIoParams& params, uint32_t waitMs, LogBase& log);
    // readSource through _readSourceView: data receives where the bytes are
    // (buf, or the source's own memory).
    [[nodiscard]] bool readSourceView(uint8_t* buf, uint32_t max, const uint8_t*& data,
                                      uint32_t& count, bool& eos, _zvIoParams& params,
                                      uint32_t waitMs, LogBase& log);
    // readSource with a plain parameter object around the monitor, wait 0.
    [[nodiscard]] bool readSourcePM(uint8_t* buf, uint32_t max, uint32_t& count,
                                    ProgressMonitor* pm, LogBase& log);
    // The count read: a failed read gives what it reported (normally 0), an
    // abort 0 ("Read source bytes aborted by application callback.").
    uint32_t readBytes(uint8_t* buf, uint32_t max, _zvIoParams& params, uint32_t waitMs,
                       LogBase& log);
    // The finished CRC-32 of the bytes counted while m_computeCrc32 was on.
    uint32_t getCrc32() const { return m_crc.getCrc(); }

    // Copies exactly n bytes to out through buf (bufSize bytes). n = 0, a null
    // buffer or size 0: true. Negative n: false. Fewer than n bytes available:
    // "Data source did not contain the full amount expected.", false. A read
    // that brings nothing before the end of the source also ends the copy.
    [[nodiscard]] bool copyNToOutputBuf(_zvOutput& out, int64_t n, uint8_t* buf, uint32_t bufSize,
                                        _zvIoParams& params, uint32_t waitMs, LogBase& log);
    // The same with its own 20000-byte buffer.
    [[nodiscard]] bool copyNToOutput(_zvOutput& out, int64_t n, _zvIoParams& params,
                                     uint32_t waitMs, LogBase& log);
    [[nodiscard]] bool copyNToOutputPM(_zvOutput& out, int64_t n, ProgressMonitor* pm,
                                       LogBase& log);
    // Copies everything up to the end of the source; copied receives the
    // count. A read that brings nothing before the end ends the copy with
    // false.
    [[nodiscard]] bool copyToOutput(_zvOutput& out, uint64_t& copied, _zvIoParams& params,
                                    uint32_t waitMs, LogBase& log);

    // ---- State ----

    ZipCRC m_crc;
    // Owned; deleted by the destructor.
    _zvSourceConsumer* m_consumer = nullptr;
    uint64_t m_totalRead = 0;
    // 1 memory source, 2 file source, 0 otherwise (the connection).
    int32_t m_sourceKind = 0;
    bool m_computeCrc32 = false;
    // After each counted read: consumeProgress by the count when true, else
    // pollAbort.
    bool m_progressByAmount = false;

private:
    // Total, CRC-32 and consumer for k bytes just read.
    void countBytesRead(const uint8_t* data, uint32_t k, LogBase& log);
    // The bookkeeping of a read of k bytes at data (none for 0); false when
    // the application aborts.
    bool afterCountedRead(const uint8_t* data, uint32_t k, _zvIoParams& params, LogBase& log);
    // The progress call after k bytes; true when the application aborts.
    bool progressAborts(uint32_t k, _zvIoParams& params, LogBase& log);
};

}  // namespace zavora
