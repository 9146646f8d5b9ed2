#pragma once
// The owner of one open file.

#include <cstdint>
#include <cstdio>

namespace zavora {

class LogBase;

// Holds one open file: a platform descriptor (and, optionally, a C stdio
// stream) with size, position, seek, read, write and truncate operations that
// report failures, with the Windows error text, into the caller's log. Every
// operation that takes a LogBase* accepts null and then logs nothing.
//
// A handle is opened only by the file-system helpers (FileHelpers.h) or by
// taking over another handle; it is closed by closeHandle, takeHandle or
// destruction. No lock: owners that share a handle serialise its use.
class ZavoraHandle {
public:
    static constexpr int kInvalid = -1;
    // Pieces in which reads and writes go to the system.
    static constexpr uint32_t kMaxReadChunk = 65536;
    static constexpr uint32_t kMaxWriteChunk = 10000000;

    ZavoraHandle() = default;
    virtual ~ZavoraHandle();
    ZavoraHandle(const ZavoraHandle&) = delete;
    ZavoraHandle& operator=(const ZavoraHandle&) = delete;

    // A new closed handle on the heap; null when memory runs out.
    static ZavoraHandle* createNew();

    // Closes whatever is held and resets both.
    void closeHandle();
    // True when a descriptor or a stream is held.
    bool isHandleOpen() const { return m_fd != kInvalid || m_stream != nullptr; }
    // Unless other is this handle: closes this one, takes over the other's
    // descriptor and stream, and leaves the other closed.
    void takeHandle(ZavoraHandle& other);

    // The low 32 bits of the size; 0xffffffff on failure (logged with "Failed
    // to get file size (32)") or when nothing is open (not logged).
    uint32_t getFileSize32(LogBase* log);
    // The size; -1 on failure ("Failed to get file size (64)") or when
    // nothing is open.
    int64_t getFileSize64(LogBase* log);
    // The position; -1 on failure ("Failed to get file position (2)") or when
    // nothing is open.
    int64_t getFilePosition(LogBase* log);
    // Moves to an absolute position. Nothing open: false, no message.
    bool seekAbsolute(int64_t position, LogBase* log);
    // Moves by an offset from the current position.
    bool seekRelative(int64_t offset, LogBase* log);
    bool seekToEnd(LogBase* log);
    // Cuts (or extends) the file at the position and leaves the position
    // there. Nothing open: false.
    bool truncateAt(int64_t position, LogBase* log);

    // Reads up to n bytes into buf, in pieces of at most 64 KiB, repeating
    // short reads until n bytes came or the file ended. got receives the
    // count read, atEof whether the end was reached. n = 0 succeeds at once.
    // False for a null buf ("NULL buf pointer."), nothing open ("No file is
    // open.") or a read error (got then holds what was read before it).
    bool readBytes(void* buf, uint32_t n, uint32_t& got, bool& atEof, LogBase* log);
    // Writes all n bytes in pieces of at most 10,000,000 bytes. written (when
    // not null) receives the count written. Nothing open: "Failed to write
    // because file is not open."; a failed piece logs the Windows error in the
    // context "WriteFileError". n = 0 succeeds.
    bool writeBytes(const void* data, int64_t n, uint64_t* written, LogBase* log);

    // Access for the file-system helpers: the descriptor and the stream.
    int getFd() const { return m_fd; }
    void setFd(int fd) { m_fd = fd; }
    FILE* getStream() const { return m_stream; }

private:
    // Logs the last error (errno) as a Windows error.
    static void logLastError(LogBase* log);

    FILE* m_stream = nullptr;
    int m_fd = kInvalid;
};

// ---- 64-bit integer helpers ----

class StringBuffer;

// high x 2^32 + low.
int64_t makeInt64(uint32_t low, int32_t high);
// The low and the high 32 bits of v.
void splitInt64(int64_t v, uint32_t& low, int32_t& high);
// Appends v in decimal (a leading '-' when negative); the append's result.
bool appendInt64ToSb(int64_t v, StringBuffer& sb);
// Decimal text to 64 bits as the C runtime reads it: optional white space and
// sign, digits up to the first non-digit, saturating at the limits. Null: 0.
int64_t stringToInt64(const char* text);
// True when v is above 0xffffffff.
bool isBeyond32Bits(uint64_t v);
// Writes v in the radix (2..36; lower-case letters above 9; a leading '-' for
// a negative value in radix 10, otherwise the value's bits read unsigned) and
// a NUL into buf, which must hold 66 bytes; returns buf.
char* int64ToString(int64_t v, char* buf, int radix);
// v, or 0xffffffff when larger.
uint32_t toUInt32Clamped(uint64_t v);

}  // namespace zavora
