#pragma once
// The library's universal byte container.

#include <cstddef>
#include <cstdint>

#include "core/base/ZavoraObject.h"

namespace zavora {

class StringBuffer;

// A growable block of bytes with a 32-bit size and capacity. The block is
// owned (heap memory from malloc) or borrowed (caller memory that is read and
// written in place but never freed; the first growth copies it into an owned
// block). No terminating NUL is kept unless an operation appends one.
//
// The buffer has no lock and no log: it runs under its owner's locks and
// reports failure through its results only (false, null, 0 or -1). Operations
// that change the buffer first test the marker byte and fail without touching
// anything when it is not 0xDB (the object was destroyed or never built).
//
// Growth never lets size or capacity pass 0xFFFFFFFF: such a request fails
// before any allocation and the buffer is left as it was. Out of memory makes
// the growing operation fail with the buffer unchanged.
//
// When m_secure is set, every byte the buffer held is zero-filled before its
// block is released: on destruction, on growth into a new block, on
// clearAndFree, and when another block replaces an owned one. The wipe covers
// the block's high-water mark, not its whole capacity: the largest size it
// ever had, and every range handed out for raw writes (ensureCapacity,
// expandBy, getAppendPtr, getPtrWithinCapacity). Reserved bytes that were
// never written are left alone (and never faulted in).
class DataBuffer : public NonRefCountedObj {
public:
    static constexpr uint8_t kMarker = 0xDB;

    DataBuffer();
    ~DataBuffer() override;
    DataBuffer(const DataBuffer&) = delete;
    DataBuffer& operator=(const DataBuffer&) = delete;

    // Heap allocation without exceptions; null when memory runs out.
    static DataBuffer* createNew();

    // Capacity of an owned block; 0 for a borrowed one.
    uint32_t getHeapCapacity() const override;

    bool isValidObject() const { return m_marker == kMarker; }

    // ---- Life and ownership of the block ----

    // Size 0; an owned block is kept for reuse, a borrowed one forgotten.
    void clear();
    // Releases an owned block (a borrowed one is only forgotten); empty after.
    void clearAndFree();
    // Zero-fills the held bytes, size 0, block kept.
    void secureClear();
    // Zero-fills the held bytes, releases an owned block, size and capacity 0.
    void secureFree();
    // Forgets the block without freeing it (for memory already handed elsewhere).
    void dropData();
    // Hands the block to the caller (who must free() it unless it was
    // borrowed) and leaves this buffer empty. Null when there is no block.
    uint8_t* releaseData();
    // Releases an owned block, then points at caller memory p of n bytes:
    // size = capacity = n, borrowed. p stays the caller's. When p is the
    // block this buffer owns it is kept and described as n bytes, which may
    // not exceed its capacity: a larger n is refused (false, nothing changes).
    bool borrowData(const void* p, uint32_t n);
    // Releases an owned block, then owns the malloc'ed block p of n bytes.
    bool takeData(void* p, uint32_t n);
    // As takeData with a size below the capacity (size is cut to capacity).
    // When p is the block this buffer owns, a capacity above its present one
    // is refused (false, nothing changes).
    bool takeDataSized(void* p, uint32_t size, uint32_t capacity);
    // Takes over the other buffer's block, size, capacity and borrowed flag;
    // the other is left empty. When the other is empty this is clear().
    void takeDb(DataBuffer& other);
    void moveFrom(DataBuffer& other);
    // This buffer takes the other's block; the other receives this buffer's
    // former owned block emptied (capacity kept), or no block when it was
    // borrowed.
    void exchangeData(DataBuffer& other);
    // Takes the text block of a string buffer without copying (its terminator
    // is not counted in the size); the string buffer is left empty.
    bool takeSb(StringBuffer& sb);

    // ---- Capacity ----

    // Moves the bytes into a new block of exactly n bytes (n >= size). False
    // for n = 0 or out of memory, the buffer unchanged.
    [[nodiscard]] bool reallocTo(uint32_t n);
    // Makes room for n more bytes with the banded growth policy.
    [[nodiscard]] bool expandBy(uint32_t n);
    // Capacity of at least n bytes (exactly n when it had to grow).
    [[nodiscard]] bool ensureCapacity(uint32_t n);
    // Shrinks the block to size + 4 when it is larger.
    void minimizeMemory();
    // Room for n more bytes plus one; pointer to the first free byte, null on
    // failure. The caller writes there and commits with addToSize.
    uint8_t* getAppendPtr(uint32_t n);
    // size += n when that stays within the capacity; otherwise nothing.
    void addToSize(uint32_t n);
    // size = n, cut to the capacity.
    void setSize(uint32_t n);
    uint32_t getCapacity() const { return m_capacity; }
    uint32_t getSize() const { return m_size; }
    uint8_t* getData() const { return m_data; }

    // ---- Appending: true on success; empty or null input is success ----
    // The source may lie inside this buffer's own block.

    [[nodiscard]] bool append(const void* p, uint32_t n);
    // As append, but a block that must grow grows to exactly size + n rather
    // than by the banded step: for short buffers written once or a few times
    // (keys, IVs, nonces, digests, protocol fields), which the step would
    // give a 20,000-byte block each.
    [[nodiscard]] bool appendExact(const void* p, uint32_t n);
    bool appendDb(const DataBuffer& other);
    bool appendSb(const StringBuffer& sb);
    bool appendStr(const char* s);
    // Up to maxLen bytes of other from offset; false when offset >= its size.
    bool appendRange(const DataBuffer& other, uint32_t offset, uint32_t maxLen);
    // The n bytes less every zero byte.
    bool appendNoNuls(const void* p, uint32_t n);
    bool appendByte(uint8_t b);
    bool appendTwoBytes(uint8_t b1, uint8_t b2);
    bool appendByteN(uint8_t b, uint32_t n);
    // UTF-16 text up to and including its zero unit; null appends the
    // 2-byte terminator alone.
    bool appendUtf16WithNul(const char16_t* p);
    bool appendUint16Be(uint16_t v);
    bool appendUint16Le(uint16_t v);
    bool appendUint32Le(uint32_t v);
    bool appendDouble(double x);
    // n bytes inserted before the existing ones.
    bool prepend(const void* p, uint32_t n);

    // ---- Removing and cutting ----

    // Removes min(n, size) bytes from the end; returns how many.
    uint32_t shorten(uint32_t n);
    // Keeps only the last n bytes when 0 < n < size.
    void keepTail(uint32_t n);
    // Removes the first n bytes (all of them as clear() when n >= size).
    void removeHead(uint32_t n);
    // Removes n bytes at start; past the end it cuts at start. start < 0 fails.
    bool removeChunk(int start, int n);
    // Leaves the buffer ending in exactly one zero byte.
    bool ensureNulTerminated();

    // ---- In-place byte transforms ----

    void replaceByte(uint8_t a, uint8_t b);
    void dropNonAscii();
    void reverseBytes();
    void byteSwap16();
    void byteSwap32();
    // This buffer becomes a XOR b; false when their lengths differ.
    bool setXor(const DataBuffer& a, const DataBuffer& b);

    // ---- The bytes as host-order UTF-16 units ----

    bool chopAtWideChar(char16_t ch);
    void removeWideChar(char16_t ch);
    void replaceWideChar(char16_t a, char16_t b);

    // ---- Reading ----

    uint8_t byteAt(uint32_t i) const;
    uint8_t firstByte() const;
    uint8_t lastByte() const;
    uint8_t* getDataAt(uint32_t i) const;
    uint8_t* getPtrWithinCapacity(uint32_t i) const;
    // Copies n (<= 40) bytes from offset into out, as stored or reversed.
    bool getBytesAt(bool storedOrder, uint32_t offset, uint32_t n, uint8_t* out) const;
    // Reads a 16-bit value at pos (little-endian when the flag is true) and
    // advances pos by 2; out is 0 on failure.
    bool parseUint16(uint32_t& pos, bool littleEndian, uint16_t& out) const;
    // True when the first n bytes (all for n = 0) are below 0x80.
    bool is7bit(uint32_t n) const;

    // ---- Comparing and searching ----

    bool equals(const DataBuffer& other) const;
    bool equalsBytes(const void* p, uint32_t n) const;
    bool beginsWith(const void* p, uint32_t n) const;
    bool endsWithStr(const char* s) const;
    bool containsStr(const char* s, uint32_t searchLen) const;
    const uint8_t* findBytes(const void* p, uint32_t n) const;
    static const uint8_t* findBytesInRange(const uint8_t* start, uint32_t len, const void* p,
                                           uint32_t n);

    // ==== Block padding, TLS padding check, views (DataBuffer_Padding.cpp) ====

    // Appends block padding of a scheme (0 PKCS#7, 1 random bytes then the
    // count, 2 random bytes when unaligned, 3 zeros when unaligned, 4 spaces
    // when unaligned) for a block of 8 when blockSize is 8, else 16. Returns
    // the number of padding bytes (also when the append itself failed); 0 for
    // an unknown scheme or a broken buffer.
    uint32_t appendPadding(int32_t scheme, uint32_t blockSize);
    // Removes the padding of schemes 0 and 1 when it is well formed with the
    // given block size; otherwise (and for other schemes) leaves the bytes.
    // False only for a broken buffer: bad padding is not a failure here.
    bool unpad(int32_t scheme, uint32_t blockSize);
    // True when the bytes end in valid TLS CBC padding; removes nothing. The
    // bytes are judged in time that depends on their count only (see
    // tlsPaddingVerdict); only the verdict and its message are branched on.
    bool checkTlsPadding(class LogBase& log) const;
    // Appends the unread bytes of a view, copied under the view's lock (so a
    // writer appending to the view from another thread cannot move them
    // during the copy). Consumes nothing.
    bool appendView(class DataBufferView& view);

    // File loading (DataBuffer_Load.cpp). Each replaces the contents; a
    // failed load leaves the buffer empty, except when reading the data
    // itself failed (the zero-filled block then stays with its size set).
    // The whole file, followed by 32 zero bytes inside the capacity.
    bool loadFileX(class XString& path, class LogBase& log);
    // The same for a UTF-8 path; a null log discards messages.
    bool loadFile(const char* pathUtf8, class LogBase* log);
    // Up to maxLen bytes from a 64-bit offset; false for a null path, a
    // negative offset, maxLen 0 (buffer unchanged) or an offset at or past
    // the end.
    bool loadFileChunk(const char* pathUtf8, int64_t offset, uint32_t maxLen, class LogBase& log);
    // The same for the regular file `name` in the folder open at `dirFd`,
    // reached through that descriptor and never through a symbolic link
    // (dirFd -1: `name` is a path, as for loadFileChunk).
    bool loadFileChunkIn(int dirFd, const char* name, int64_t offset, uint32_t maxLen,
                         class LogBase& log);
    // A file made of a 4-byte little-endian header size H (counting itself),
    // H - 4 header bytes and the body: the header bytes replace `header`,
    // the body this buffer. H <= 4 or H > maxHeaderSize is refused. A null
    // log discards messages.
    bool loadFileWithHeader(const char* pathUtf8, DataBuffer& header, uint32_t maxHeaderSize,
                            class LogBase* log);

    // ==== end of block padding and file loading ====

    // ==== Text encodings and Unicode detection (DataBuffer_Encode.cpp) ====

    // Appends the bytes that the NUL-terminated text stands for in the named
    // encoding, or, for a name that is no encoding, in the named charset (the
    // text taken as UTF-8). A name that is neither appends the text's bytes.
    // Null text: true; null name: false. Otherwise the decoder's result.
    bool appendEncoded(const char* text, const char* encodingName);
    // The same by encoding id (1..99) or code page (any other number).
    bool appendEncodedById(const char* text, int id);
    // Appends n bytes written as text in the named encoding (case ignored,
    // trimmed). An unknown name clears out and fails.
    static bool encodeBytesByName(const char* encodingName, const void* data, uint32_t n,
                                  StringBuffer& out);
    // encodeBytesByName over the whole buffer.
    bool encodeDb(const char* encodingName, StringBuffer& out) const;
    // Appends the byte values of a list of decimal numbers separated by
    // blanks, CR, LF or ','. False at a value above 255 or at a character
    // that can start no number; the bytes appended before stay.
    bool appendDecList(const char* text);
    // Two upper-case hex digits per byte, ':' between bytes when asked.
    static bool hexEncodeBytes(const void* data, uint32_t n, bool withColons, StringBuffer& out);
    bool encodeHex(StringBuffer& out) const;
    // Resets out, then decodes the bytes from the named charset into it.
    bool decodeToXString(const char* charsetName, class XString& out) const;
    // The Unicode form the bytes are in, from a byte-order mark or the
    // pattern of zero bytes: 1200, 1201, 65001, 12000, 12001, or -1.
    int detectUnicodeCodePage() const;
    // Converts an XML document in any Unicode form or declared charset to
    // UTF-8 in place; false only when there is no block.
    bool convertXmlToUtf8(class LogBase& log);
    // The value of the first "encoding" attribute of a text; false when
    // absent or empty.
    static bool getEncodingAttr(const char* text, StringBuffer& out);
    // The bytes taken as host-order UTF-16 units with their zero terminator:
    // replaces every occurrence of find (ignoring case) by repl, both
    // NUL-terminated; returns the count.
    uint32_t replaceAllWide(const char16_t* find, const char16_t* repl);

    // ==== end of text encodings ====

    // ---- Case mapping of UTF-16 units (DataBuffer_Case.cpp) ----

    // Maps every whole 16-bit unit (host order) of the bytes to its lower- or
    // upper-case unit (simple BMP mapping; surrogates and uncased units stay).
    // A trailing odd byte is left alone.
    void toLowerUtf16();
    void toUpperUtf16();

    // ---- Test hooks of the allocation path ----

    // Consulted before every block allocation with the requested size;
    // returning false makes that allocation fail. Null: allocate normally.
    using AllocFailHook = bool (*)(size_t n);
    // Called with an owned block and its capacity just before it is freed.
    using FreeObserver = void (*)(const uint8_t* block, uint32_t capacity);
    // Tests only: installs both hooks (null removes them). Not thread-safe.
    static void setTestHooks(AllocFailHook allocHook, FreeObserver freeObserver);

    // 1 when the held bytes are secret; owners set it directly.
    bool m_secure = false;

private:
    uint8_t* allocBlock(size_t n);
    bool isInsideBlock(const uint8_t* p) const;
    void releaseBlock();
    bool growSmall(uint32_t extra);

    uint32_t m_size = 0;
    uint32_t m_capacity = 0;
    uint8_t m_marker = kMarker;
    bool m_borrowed = false;
    uint8_t* m_data = nullptr;
    // High-water mark of the owned block: no byte at or past it was ever
    // written (as far as this buffer could see; see m_size for the rest).
    // Folded from m_size wherever the size drops. Mutable for the const
    // getPtrWithinCapacity, which hands out writable memory.
    mutable uint32_t m_written = 0;

    // m_written raised to the present size.
    void noteSize() {
        if (m_size > m_written) {
            m_written = m_size;
        }
    }
    // m_written raised to n bytes (cut to the capacity).
    void noteWritable(uint64_t n) const {
        const uint32_t w = n < m_capacity ? static_cast<uint32_t>(n) : m_capacity;
        if (w > m_written) {
            m_written = w;
        }
    }
    // The bytes of the owned block a wipe must cover.
    uint32_t writtenExtent() const;
};

}  // namespace zavora
