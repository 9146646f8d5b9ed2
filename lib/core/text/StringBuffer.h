#pragma once
// The library's growable 8-bit text buffer.

#include <cstddef>
#include <cstdint>

#include "core/base/ZavoraObject.h"

namespace zavora {

class DataBuffer;

// A growable 8-bit text. Texts of up to 81 bytes live in an area inside the
// object; longer ones move to one heap block (malloc memory) that grows by an
// adaptive step: 202 bytes at first, then half of each new block, at most
// 500,000. The text is always NUL-terminated at its length, yet the length is
// kept separately, so a buffer may carry arbitrary bytes, zeros included.
// Operations that treat the text as a C string stop at its first zero and say
// so.
//
// No lock and no log: a buffer belongs to one thread at a time, and no
// operation writes to a log. Growth never lets a size pass 0xFFFFFFFF; such a
// request, like running out of memory, makes the growing operation return
// false with the text as it was before that step, and no byte is ever written
// outside the block. A buffer whose marker is gone (destroyed) cannot grow.
//
// With the secure flag set, every byte the buffer held is zero-filled before
// its memory is released (regrowth, clearAndFree, ownership transfers and
// destruction), the inline area included.
//
// The methods are grouped by topic; each topic beyond the core lives in its
// own StringBuffer_<Topic>.cpp.
class StringBuffer : public NonRefCountedObj {
public:
    static constexpr uint8_t kMarker = 0xAA;
    // Bytes of the inline area: 81 text bytes and the NUL.
    static constexpr uint32_t kInlineSize = 82;
    // Growth step of a new or cleared buffer.
    static constexpr uint32_t kDefaultGrowBy = 202;
    // The step stops adapting once it reaches this value.
    static constexpr uint32_t kMaxGrowBy = 500000;
    // appendCharN appends nothing for counts above this.
    static constexpr uint32_t kMaxCharN = 0xC00000;

    // ---- Construction, destruction and ownership (StringBuffer.cpp) ----

    StringBuffer();
    // Empty buffer, then append(s); null gives an empty buffer.
    explicit StringBuffer(const char* s);
    ~StringBuffer() override;
    StringBuffer(const StringBuffer&) = delete;
    StringBuffer& operator=(const StringBuffer&) = delete;

    // Heap factories: null when memory runs out (nothing leaks).
    static StringBuffer* createNewSb();
    static StringBuffer* createNewSbStr(const char* s);
    static StringBuffer* createNewSbN(const void* bytes, uint32_t n);
    static StringBuffer* createNewSbGrowBy(uint32_t growBy);
    // A heap copy of the text whose heap block (if any) is exactly length + 1
    // bytes; its growth step is 202. Null on failure.
    StringBuffer* createCopy() const;
    // Deletes a heap buffer; null and objects without the validity mark are
    // ignored.
    static void deleteSb(StringBuffer* sb);

    // A new array with the length bytes and a NUL (embedded zeros copied too);
    // release it with deleteBytes. Null when memory runs out.
    char* dupCString() const;

    // Length 0, heap block kept, growth step 202; nothing wiped.
    void clear();
    // Wipes when secure, frees the heap block, back to the empty inline area.
    void clearAndFree();
    // clearAndFree that always wipes.
    void secureClear();
    void setSecure(bool secure) { m_secure = secure; }
    bool isSecure() const { return m_secure; }
    // Gives slack back: a short heap text moves inline; a heap block larger
    // than length + 256 is replaced by one of exactly length + 1 bytes.
    void minimizeMemory();

    // Hands the text's memory to the caller (release with deleteBytes): the heap
    // block itself, or a new array of length + 1 bytes for an inline text.
    // The buffer is left empty and inline. Null (buffer unchanged) when the
    // copy cannot be allocated. outLen may be null.
    char* takeString(uint32_t* outLen);
    // As takeString, and also gives the size of the memory handed over (the
    // capacity, or length + 1 for a copied inline text).
    char* takeStringEx(uint32_t& outLen, uint32_t& outSize);
    // Takes over another buffer's text, block and growth step (not its
    // secure flag); the other is left empty and inline. Own old bytes are
    // wiped first when secure. Taking from itself does nothing.
    void takeSb(StringBuffer& other);
    // Takes over the block of a byte buffer without copying: clearAndFree,
    // then the byte buffer is made to end in exactly one zero byte; when its
    // size is then below 2 this buffer stays empty (the byte buffer keeps its
    // zero); otherwise its block becomes this buffer's heap block (length =
    // its size - 1) and the byte buffer forgets it. False when the zero cannot
    // be appended or the byte buffer's block is borrowed.
    bool takeDb(DataBuffer& db);

    // ---- Room ----

    // Makes room for n more bytes and the NUL. False when the marker is gone,
    // the size would pass 0xFFFFFFFF, or memory runs out (text unchanged).
    [[nodiscard]] bool expandBy(uint32_t n);

    // ---- Writing in place ----

    // Room for n more bytes right after the text, for a writer that fills
    // them directly and then calls commitAppend: null when growth fails. The
    // pointer is good until the next change of the buffer.
    char* appendSpace(uint32_t n) {
        uint64_t need = static_cast<uint64_t>(m_length) + n + 1;
        if (need > (m_heap == nullptr ? kInlineSize : m_capacity) && !expandBy(n)) {
            return nullptr;
        }
        return m_text + m_length;
    }
    // Takes k bytes written at appendSpace (k at most what it was asked
    // for) into the text; zeros are kept.
    void commitAppend(uint32_t k) {
        m_length += k;
        m_text[m_length] = 0;
    }

    // ---- Appending: true on success, false when growth fails ----

    bool append(const char* s);
    bool append2(const char* s1, const char* s2);
    bool append3(const char* s1, const char* s2, const char* s3);
    // The n bytes, zeros included; then every zero byte at the end of the
    // whole text is dropped from the length. Null or n = 0 appends nothing.
    bool appendN(const void* bytes, uint32_t n);
    // False when other lacks the validity mark or is this very buffer.
    bool appendSb(const StringBuffer& other);
    bool appendDb(const DataBuffer& db);
    bool appendChar(char c);
    bool appendChar2(char c1, char c2);
    bool appendChar3(char c1, char c2, char c3);
    // n copies of c, zeros kept; n above 12,582,912 appends nothing (true).
    bool appendCharN(char c, uint32_t n);
    bool appendInt(int32_t v);
    bool appendUInt(uint32_t v);
    // Decimal of the value taken as signed 64-bit.
    bool appendUInt64(uint64_t v);
    // Width 8, 4 or 2: exactly that many digits of the low bits; any other
    // width: no leading zeros. Upper-case letters unless lowerCase.
    bool appendHex(uint32_t v, bool lowerCase, uint32_t width);
    // Two upper-case digits per byte, each preceded by a space when asked.
    bool appendHexBytes(const void* bytes, uint32_t n, bool spaceBefore);
    // Upper-case hex dump: pairs of bytes separated by spaces, 16 bytes a line
    // ended by LF.
    bool appendHexDump(const void* bytes, uint32_t n);
    // name=value
    bool appendNameIntValue(const char* name, int32_t v);
    // Inserts s before the text.
    bool prepend(const char* s);

    // ---- Replacing the whole text ----

    // Replaces the text by s (null or empty: clear). s may point into the
    // buffer's own text.
    bool setString(const char* s);
    // Replaces the text by a copy of other's length bytes; itself: true.
    bool setSb(const StringBuffer& other);
    // Removes the last n bytes (at most all), zeroing them.
    void shorten(uint32_t n);
    // Cuts the text to at most n bytes, zeroing the rest; the new length.
    uint32_t shortenTo(uint32_t n);

    // ---- Accessors and small queries ----

    uint32_t getSize() const { return m_length; }
    const char* getString() const { return m_text; }
    uint32_t getHeapCapacity() const override;
    bool isValid() const { return m_marker == kMarker; }
    // Byte at i; 0 at or past the length.
    char charAt(uint32_t i) const;
    // Pointer to byte i; i == length (the NUL) allowed; null past it.
    const char* pCharAt(uint32_t i) const;
    char lastChar() const;
    const char* findLastChar(char c) const;
    uint32_t countChar(char c) const;
    // True when the first n bytes (all for n = 0 or n > length) are below 0x80.
    bool is7bit(uint32_t n) const;
    // Decimal value of the text (leading blanks and one sign allowed); 0 when
    // empty.
    int32_t intValue() const;
    // numHigh: bytes >= 0x80; numImprobable: those of them rarely met in
    // ANSI text (0x81, 0x83, 0x85-0x8C, 0xA4-0xA8, 0xAA-0xAD, 0xAF-0xBF).
    void countImprobableAnsi(uint32_t& numHigh, uint32_t& numImprobable) const;

    // ---- Comparison and search (IgnoreCase: ASCII letters only) ----

    bool beginsWith(const char* s) const;
    bool beginsWithIgnoreCase(const char* s) const;
    // The first n bytes of s equal the first n bytes of the text.
    bool beginsWithN(const char* s, uint32_t n) const;
    bool beginsWithIgnoreCaseN(const char* s, uint32_t n) const;
    bool endsWith(const char* s) const;
    bool endsWithIgnoreCase(const char* s) const;
    // A null s equals only the empty text.
    bool equals(const char* s) const;
    bool equalsIgnoreCase(const char* s) const;
    // n equals the length and s equals the text ignoring case; a non-null s
    // never equals the empty text.
    bool equalsIgnoreCaseN(const char* s, uint32_t n) const;
    bool equalsSb(const StringBuffer& other) const;
    bool equalsIgnoreCaseSb(const StringBuffer& other) const;
    // strcmp order of the text against s (null taken as empty).
    int compare(const char* s) const;
    // c occurs before the first zero (a zero is never found).
    bool containsChar(char c) const;
    bool containsAnyChar(const char* set) const;
    bool containsSubstring(const char* s) const;
    // Folds a-z and 0xE0-0xFE to their upper-case partners.
    bool containsSubstringNoCase(const char* s) const;
    // Pattern with '*' as its only wildcard.
    bool matchesWildcard(const char* pattern, bool caseSensitive) const;

    // ---- Editing (StringBuffer_Edit.cpp) ----
    // "C-string" operations work up to the first zero byte and drop what
    // follows it; the others walk all length bytes.

    // Every non-overlapping occurrence, left to right; null replacement is
    // empty. Returns the count (0 and no change for a null or empty search).
    uint32_t replaceAll(const char* search, const char* replacement);
    uint32_t replaceAllNoCase(const char* search, const char* replacement);
    // False for a null or empty search or when it does not occur; a null
    // replacement leaves the text as it was (true).
    bool replaceFirst(const char* search, const char* replacement, bool ignoreCase);
    bool replaceLast(const char* search, const char* replacement);
    // Replaces what lies between the first start marker and the next end
    // marker (the markers too when removeMarkers). False when any argument is
    // null, the text is empty or a marker is missing.
    bool replaceBetween(const char* startMarker, const char* endMarker, const char* replacement,
                        bool removeMarkers);
    uint32_t replaceSubstrWithChar(const char* search, char c);
    uint32_t replaceChar(char from, char to);
    // Replaces each byte equal to any of the five bytes of set by to.
    void replaceAnyOfFive(const char* set, char to);
    // '-' to '+' and '_' to '/'.
    void base64UrlToStd();

    uint32_t removeChar(char c);
    void removeCharFrom(char c, uint32_t start);
    // Nothing when index >= length or index + count > length.
    void removeChunk(uint32_t index, uint32_t count);
    void removeHighBitBytes();
    void keepDigitsAndSpaces();
    // Letters, digits, bytes >= 0x80 and ! - . : _
    void keepXmlNameChars();
    bool chopAtFirstChar(char c);
    bool chopAtLastChar(char c);
    // Cuts at the first occurrence of s; with keep, s itself stays.
    bool chopAtSubstring(const char* s, bool keep);

    // White space: space, tab, LF, CR. Each returns the bytes removed.
    uint32_t trim();
    uint32_t trimTrailingCRLFs();
    uint32_t collapseWhitespace();
    // ASCII letters and 0xC0-0xDF -> +0x20.
    void toLowerCase();
    // ASCII letters and 0xE0-0xFF -> -0x20.
    void toUpperCase();
    // Lone CRs and LFs become CR LF; returns the number changed.
    uint32_t toCRLF();
    // CR LF becomes LF; returns the count.
    uint32_t toLF();

    // name="value" with each double quote of value preceded by a backslash.
    bool appendNameQuotedValue(const char* name, const char* value);
    // The system's message text for a Windows error code, then trim() of the
    // whole text; a code without text appends "x".
    bool appendErrorText(uint32_t errorCode);
    // appendErrorText of the calling thread's last error.
    bool appendThreadErrorText();

    // ---- Escapes and encoders (StringBuffer_Escape.cpp) ----

    // Replaces & < > and the double quote by their XML entities.
    bool encodeXmlEntities();
    // From index start on, replaces & < > by their entities; false (text
    // unchanged) when memory runs out.
    bool encodeXmlEntitiesFrom(uint32_t start);
    // Appends n bytes as XML text content: '&', '<' and '>' as entities, so
    // that no value can open or close an element; with nulAsReference, a NUL
    // byte as the reference "&#0;" (else kept as it is). The bytes must not
    // lie in this buffer. False when memory runs out (what was appended
    // stays).
    bool appendXmlEscaped(const void* bytes, uint32_t n, bool nulAsReference);
    // From index start on, decodes &amp; &apos; &lt; &gt; &quot; in one pass;
    // returns how many were replaced.
    uint32_t decodeXmlEntitiesFrom(uint32_t start);
    // Escapes the text for use inside a JSON string, in place.
    bool jsonEscape();
    // Decodes the JSON escapes of n bytes and appends the result to out. A
    // surrogate pair escape gives one 4-byte UTF-8 sequence; a lone surrogate
    // gives U+FFFD. False when out cannot grow (what was appended stays).
    static bool jsonUnescapeAppend(const char* bytes, uint32_t n, StringBuffer& out);
    // Percent-encoders for request lines; each keeps '%', so encoded text is
    // not encoded twice. False (text unchanged) when memory runs out.
    bool urlEncodeQueryStrict();
    bool urlEncodePathStrict();
    bool urlEncodeQueryLenient();
    bool urlEncodePathLenient();
    // Appends the bytes spelled by n hex digits (no validation; an odd count
    // makes the first digit a byte of its own).
    static bool hexDecode(const char* text, uint32_t n, DataBuffer& out);
    bool hexDecodeTo(DataBuffer& out) const;
    // Replaces each {$name} by the map's value for name, escaped by kind
    // (22: JSON, 4: URL); an unknown name makes the placeholder vanish.
    bool applyTemplateVars(const class _zvHashMap& vars, int kind);

    // ==== Code pages and file loading (StringBuffer_CodePage.cpp) ====

    // Converts the text in place from one code page to another. Nothing is
    // done (true) for an empty text, a page 0, equal pages, US-ASCII to a page
    // that shares ASCII, or 7-bit OEM 437 text to 1252, 28591 or 65001.
    // Otherwise the text is replaced by the converter's output, even when the
    // converter reports a failure (false).
    bool convertEncoding(uint32_t fromPage, uint32_t toPage, class LogBase& log);
    // Conversions from or to the process ANSI code page, in place; the
    // converter's result is not reported.
    void ansiToCodePage(uint32_t toPage);
    void codePageToAnsi(uint32_t fromPage);
    void utf8ToAnsi();
    // Appends the whole content of a file. When the appended bytes start with
    // a UTF-16 byte-order mark they are converted to UTF-8; a UTF-8 mark in
    // front of more bytes is dropped. A file whose size does not fit in the
    // buffer fails. On failure the text is left as it was. A null log
    // records nothing.
    bool loadFromFile(class XString& path, class LogBase* log);
    // Replaces every from character by to without splitting UTF-8 sequences
    // (callers pass ASCII characters).
    void replaceCharUtf8(char from, char to);

    // ==== end of code pages ====

    // ==== Extraction and splitting (StringBuffer_Extract.cpp) ====
    // The source text is read as a C string (up to its first zero byte) and is
    // not changed unless said otherwise. Operations that append to an output
    // keep its earlier text. Nothing is logged; a failed growth of an output
    // is not reported (the output lacks the piece).

    // Searches for `search` from startIndex. On a match, offset receives its
    // distance from startIndex, the text in between is appended to out and
    // the result is true; an empty search matches at once. offset 0 and false
    // for a null search, a startIndex at or past the length, or no match.
    bool captureToSubstring(const char* search, uint32_t startIndex, uint32_t& offset,
                            StringBuffer& out) const;
    // Appends the text between the first startMarker and the next endMarker
    // after it. False when a marker is null, empty or not found.
    bool getBetween(const char* startMarker, const char* endMarker, StringBuffer& out) const;
    // Value of a `name=value` entry of a ';'-separated list: empties out, then
    // finds the name (trimmed, case-sensitive) followed by '=' at the start of
    // the text or of an entry (after ';' and any blanks), and appends what
    // follows the '=' up to the next ';' or the end. False when absent.
    bool getSemicolonParam(const char* name, StringBuffer& out) const;
    // Appends the text after the last c to out and cuts this text at that c
    // (the c removed). False and no change when c does not occur.
    bool popAfterLastChar(char c, StringBuffer& out);
    // At the first c: the text before it appended to before, after it to
    // after. False when c does not occur.
    bool splitAtChar(char c, StringBuffer& before, StringBuffer& after) const;
    // clearAndFree, then the characters of s before its first CR, LF or zero;
    // trimmed and lower-cased when asked. Returns the count taken from s
    // (before trimming); 0 for null.
    uint32_t setFromLine(const char* s, bool trimIt, bool lowerCase);
    // Appends the characters of s up to its first zero, tab, LF, CR or space;
    // returns their count.
    uint32_t appendUntilWhitespace(const char* s);
    // Reads `name = value`: both outputs are cleared; the name is the trimmed
    // text before the first '=', the value the trimmed text after it (empty
    // without '='). With unquote, one '"' opening the value and one ending it
    // are removed (each on its own).
    void parseNameValue(StringBuffer& name, StringBuffer& value, bool unquote) const;
    // Keeps only what follows the last '\' or '/'. False and no change when
    // the text holds neither.
    bool stripDirectory();

    // Splitters: each token becomes a new StringBuffer appended to `out`,
    // which owns it from then on. An empty text adds nothing; otherwise empty
    // tokens are kept and the token after the last delimiter is always added.
    // With `quotes`, a '"' toggles a quoted run in which delimiters are kept;
    // with `escapes`, the byte after a backslash is always kept. Quotes and
    // backslashes stay in the tokens. False only when a token cannot be
    // created or stored (tokens already added stay).
    bool splitOnAnyChar(class ExtPtrArray& out, const char* delimiters, bool quotes,
                        bool escapes) const;
    // Tokens pass through minimizeMemory.
    bool splitOnChar(class ExtPtrArray& out, char delimiter, bool quotes, bool escapes) const;
    // Breaks at CR, LF or CR LF (one break); tokens pass through minimizeMemory.
    bool splitLines(class ExtPtrArray& out, bool quotes, bool escapes) const;
    // Every CR LF taken as LF, then split at CR or LF with no quote or escape
    // handling (a CR CR LF gives one empty line).
    bool splitToLines(class ExtPtrArray& out) const;

    // ==== end of extraction and splitting ====

    // ---- Test hooks of the allocation path ----

    // Consulted before every heap allocation of the buffer (blocks and copies)
    // with the requested size; returning false makes that allocation fail.
    using AllocFailHook = bool (*)(size_t n);
    // Called with a heap block and its size just before it is freed.
    using FreeObserver = void (*)(const char* block, uint32_t size);
    // Tests only: installs both hooks (null removes them). Not thread-safe.
    static void setTestHooks(AllocFailHook allocHook, FreeObserver freeObserver);

private:
    // Room test of every append: true when n more bytes and the NUL fit.
    bool hasRoomFor(uint32_t n) const;
    bool ensureRoom(uint32_t n) { return hasRoomFor(n) || expandBy(n); }
    // Appends n bytes without the trailing-zero rule.
    bool appendRaw(const void* bytes, uint32_t n);
    // Wipes (when secure or forced) and frees the heap block; back inline,
    // empty. The growth step is not touched.
    void releaseHeap(bool wipe);
    void resetToEmptyInline();
    // Removes the bytes from index start on for which keep() is false; returns
    // how many went.
    template <typename Keep>
    uint32_t filterBytes(uint32_t start, Keep keep);
    // Replaces k bytes at pos by the C string r; what follows them is taken up
    // to its first zero. Room is made before anything changes, so a failure
    // (false) leaves the text as it was.
    bool replaceSpan(uint32_t pos, uint32_t k, const char* r);
    // True when p points into the memory of this buffer's text.
    bool pointsInside(const void* p) const;
    // Cuts the text to n bytes (n <= length), zeroing the removed ones.
    void cutTo(uint32_t n);

    static char* allocBlock(size_t n);
    static void freeBlock(char* block, uint32_t size, bool wipe);

    uint8_t m_marker = kMarker;
    bool m_secure = false;
    char* m_text;
    char m_inline[kInlineSize];
    char* m_heap = nullptr;
    uint32_t m_capacity = 0;
    uint32_t m_length = 0;
    uint32_t m_growBy = kDefaultGrowBy;
};

}  // namespace zavora
