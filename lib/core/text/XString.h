#pragma once
// The library's multi-form text type.

#include <cstdint>

#include "core/base/ZavoraObject.h"
#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"

namespace zavora {

class _zvCharset;

// The text of every public argument and result. The same text is kept in up
// to three forms: ANSI bytes in the system code page (1252 here), UTF-8 bytes
// (never with a byte-order mark) and host-order wide units, UTF-16 or UTF-32
// as wideIsUtf16 says, always followed by one zero unit. A missing form is
// built only when asked for, so text that leaves in the encoding it arrived in
// is never converted.
//
// The three valid flags alone say which forms hold the current text:
//  1. a setter writes one form, makes it the only valid one and empties the
//     others (null or empty input resets the string instead);
//  2. an appender makes its form valid first, appends, and clears the other
//     flags without freeing their memory;
//  3. a getter whose form is not valid builds it from a valid one and sets its
//     flag.
// A form whose flag is clear may hold stale bytes and is never read.
//
// No lock: an XString runs on the caller's thread under the caller's locks.
// Nothing throws or logs; running out of memory makes setters and appenders
// return false.
class XString : public ZavoraObject {
public:
    static constexpr uint32_t kMagic = 0xc8e20ff6u;

    // Empty text: both narrow forms valid, the wide form not built.
    XString();
    // Starts with a UTF-8 text (a leading BOM is dropped).
    explicit XString(const char* utf8);
    XString(const XString&) = delete;
    XString& operator=(const XString&) = delete;
    // Wipes the three forms first when secure.
    ~XString() override;

    // A new empty string on the heap; null when memory runs out.
    static XString* createNew();

    // True when the magic is intact and both string buffers are valid.
    bool isValidObject() const;

    // ---- Life ----

    // Frees the three forms (wiping them first when secure); flags reset.
    void clear();
    // Empties the three forms keeping their memory, never wiping; flags reset.
    void weakClear();
    // Wipes the three forms (the string buffers also free their memory);
    // flags reset.
    void secureClear();
    // Marks the text as secret: the string and its three forms wipe their
    // bytes when cleared or freed.
    void setSecure(bool secure);
    bool isSecure() const { return m_secure != 0; }

    // ---- Setters: replace the text; false only when memory runs out ----

    bool setFromUtf8(const char* s);
    // n bytes of UTF-8; null or a first byte 0 clears; exactly a BOM gives the
    // empty text.
    bool setFromUtf8N(const char* p, uint32_t n);
    bool setFromSbUtf8(const StringBuffer& sb);
    // Takes the memory of sb (copies it when it starts with a BOM); sb is left
    // empty either way.
    bool takeUtf8Sb(StringBuffer& sb);
    // Takes the memory of db holding UTF-8; db is left empty.
    bool takeUtf8Db(DataBuffer& db);
    bool setFromAnsi(const char* s);
    // Takes the memory of db holding ANSI text; db is left empty.
    bool takeAnsiDb(DataBuffer& db);
    // NUL-terminated host-order UTF-16.
    bool setFromWide(const char16_t* p);
    bool setFromUtf16N(const char16_t* p, uint32_t n);
    // Bytes in the named charset (null or blank means "utf-8"). An empty db
    // leaves the text unchanged and succeeds. For "utf-8" and "ansi" the
    // memory of db is taken and db left empty.
    bool setFromDb(DataBuffer& db, const char* charset);
    // Copies the other's flags and every valid form.
    bool copyFromX(const XString& other);

    // ---- Appenders: null or empty input appends nothing and succeeds ----

    bool appendUtf8(const char* s);
    bool appendUtf8N(const char* p, uint32_t n);
    bool appendSbUtf8(const StringBuffer& sb);
    bool appendAnsi(const char* s);
    bool appendAnsiN(const char* p, uint32_t n);
    bool appendUsAscii(const char* s);
    bool appendUtf16(const char16_t* p);
    bool appendUtf16N(const char16_t* p, uint32_t n);
    // appendUtf16 after the magic test.
    bool appendWide(const char16_t* p);
    // UTF-16 whose units are stored least significant byte first.
    bool appendUtf16Le(const char16_t* p);
    bool appendUtf16LeN(const char16_t* p, uint32_t n);
    bool appendUtf32N(const char32_t* p, uint32_t n);
    bool appendFromDb(const DataBuffer& db, const char* charset);
    // Appends the other's UTF-8 form when valid, else its wide form, else its
    // ANSI form; the other's forms are read as they are, never built.
    bool appendX(const XString& other);

    // Converts n bytes of ANSI text to UTF-8 into db (which is cleared first).
    static bool ansiToUtf8Db(const char* p, uint32_t n, DataBuffer& db);

    // ---- Getters: build the form when needed; pointers stay valid until
    // the string changes ----

    const char* getUtf8();
    const char* getAnsi();
    const char16_t* getUtf16();
    const char16_t* getWide() { return getUtf16(); }
    const char32_t* getUtf32();
    const StringBuffer* getUtf8Sb();
    const StringBuffer* getAnsiSb();
    const DataBuffer* getUtf16Db();
    // The UTF-8 buffer for modification: the other forms are freed and their
    // flags cleared.
    StringBuffer* getUtf8SbRw();
    // The ANSI buffer when that form is valid, else the UTF-8 buffer.
    const StringBuffer* getNarrowSb();
    uint32_t getSizeUtf8();
    uint32_t getSizeAnsi();
    // ANSI bytes when that form is valid, else wide units (less the zero).
    uint32_t getNumChars();
    // Clears db and writes the UTF-16 text in the given byte order.
    bool getUtf16Le(bool withNul, DataBuffer& db);
    bool getUtf16Be(bool withNul, DataBuffer& db);

    // Validity flags, for callers and tests that must know which forms are
    // current without building any.
    bool isUtf8Valid() const { return m_utf8Valid != 0; }
    bool isAnsiValid() const { return m_ansiValid != 0; }
    bool isWideValid() const { return m_wideValid != 0; }
    bool isWideUtf16() const { return m_wideIsUtf16 != 0; }

    // ---- Conversion to bytes: appended to db; true on success ----

    // Code pages 1..99 are encoding ids (base64, quoted-printable, hex, ...):
    // the text is decoded by that encoding instead.
    bool getConverted(uint32_t codePage, DataBuffer& db);
    bool getConvertedWithPreamble(uint32_t codePage, DataBuffer& db);
    bool getConvertedToCharset(const char* charsetName, bool withBom, DataBuffer& db);
    bool getConvertedByCharset(const _zvCharset& charset, DataBuffer& db);
    bool getConvertedWithPreambleByCharset(const _zvCharset& charset, DataBuffer& db);

    // ==== Questions and edits (XString_Ops.cpp) ====
    // Text arguments are NUL-terminated UTF-8; where noted, a complete
    // leading byte-order mark of an argument is skipped. Single characters
    // are bytes of the ANSI code page. Each operation works on the form that
    // serves it (building it when needed); an edit that changes a form leaves
    // that form the only valid one.

    bool isEmpty();
    // Every byte of the ANSI form (when valid) or the UTF-8 form is below 0x80.
    bool is7bit();
    // Exact equality with s (BOM skipped); a null or empty s: isEmpty().
    bool equalsUtf8(const char* s);
    bool equalsX(XString& other);
    // ASCII case-insensitive equality; false for text with bytes >= 0x80.
    bool equalsNoCaseAscii(const char* s);
    // Case-insensitive equality over code points (BOM of s skipped).
    bool equalsNoCaseUtf8(const char* s);
    // Prefix and suffix tests (BOM of s skipped); a null s is false, an
    // empty one true.
    bool beginsWithUtf8(const char* s, bool noCase);
    bool endsWithUtf8(const char* s, bool noCase);
    bool containsUtf8(const char* s);
    // s converted to the ANSI page and searched in the ANSI form, ignoring
    // case.
    bool containsNoCase(const char* s);
    // Position of s counted in UTF-16 units; -1 when absent or s is null.
    int indexOfUtf8(const char* s);
    // The last byte equal to ch in the UTF-8 form; null when absent.
    const char* findLastCharUtf8(char ch);

    // Cuts the text before the first ch.
    bool chopAtChar(char ch);
    // Removes every ch; replaces every a by b.
    bool removeChar(char ch);
    bool replaceChar(char a, char b);
    // Cuts at the first s, before it or, with keep, after it; false when absent.
    bool chopAtStrUtf8(const char* s, bool keep);
    // Replaces every occurrence; returns the count.
    uint32_t replaceAllUtf8(const char* find, const char* repl, bool noCase);
    // False when find is absent.
    bool replaceFirstUtf8(const char* find, const char* repl, bool noCase);
    bool replaceLastUtf8(const char* find, const char* repl);
    // Removes spaces, tabs, CR and LF at both ends; returns the bytes removed.
    uint32_t trim();
    bool toLowerCase();
    bool toUpperCase();
    // Puts "0" in front of a text of odd byte length (hex digit strings).
    bool prependZeroIfOdd();
    // out receives the text after m1 and then m2 up to end (to the end of
    // the text for an empty end); false when a marker is absent.
    bool extractBetween(const char* m1, const char* m2, const char* end, XString& out);
    // Replaces each template variable by its value from the map, escaped for
    // the encoding id.
    bool applyTemplateVars(const class _zvHashMap& vars, int encodingId);

    // Replaces the text with bytes in a named charset (UTF-16 and UTF-32
    // marks or zero-byte patterns win over "utf-8"). For UTF-8 the memory
    // of db is taken and db left empty. A null log records nothing.
    bool setFromCharsetBytes(const char* charset, DataBuffer& db, class LogBase* log);
    // Replaces the text with a whole file decoded from a named charset; a
    // name ending in "-verify" checks the bytes first. On failure the text
    // is empty.
    bool loadFile(const char* pathUtf8, const char* charset, class LogBase* log);

    // ==== end of questions and edits ====

private:
    // Flags of an empty text: wide 0, ANSI 1, UTF-8 1, UTF-16 1.
    void resetFlags();
    bool appendWideUnits(const void* p, uint32_t n, bool utf16);
    bool appendUtf8Impl(const char* p, uint32_t n);
    // Case mapping shared by toLowerCase and toUpperCase.
    bool changeCase(bool upper);

    uint32_t m_magic;
    uint8_t m_wideValid;
    uint8_t m_ansiValid;
    uint8_t m_utf8Valid;
    uint8_t m_wideIsUtf16;
    DataBuffer m_wide;
    StringBuffer m_ansi;
    StringBuffer m_utf8;
    uint8_t m_secure;
};

}  // namespace zavora
