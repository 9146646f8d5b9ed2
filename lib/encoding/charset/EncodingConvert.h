#pragma once
// The code-page converter: every change of character set in the library goes
// through it.

#include <cstdint>

namespace zavora {

class DataBuffer;
class HashConvert;
class LogBase;
class StringBuffer;
class UnicodeLookup;

// Converts a run of bytes from one code page to another and appends the result
// to a DataBuffer (never clearing it). Code pages are Windows numbers:
//   - Unicode forms, converted by code: 1200 UTF-16LE, 1201 UTF-16BE, 12000
//     UTF-32LE, 12001 UTF-32BE (65005 and 65006 are the same two), 65000
//     UTF-7, 65001 UTF-8;
//   - 50220, 50221, 50222 (ISO-2022-JP, through Shift-JIS 932) and 50225
//     (ISO-2022-KR, through 949);
//   - 55000, the GSM 7-bit alphabet, through UTF-8;
//   - 52936 (HZ-GB-2312), the ~{ ~} ~~ framing around the 936 table;
//   - the table pages of CodePageTables, converted through UTF-16LE (the pivot
//     between two table pages). Page 10004 (Mac Arabic) is pre-processed
//     before its table is used.
// Numbers 1 to 99 are the pseudo code pages of the binary-to-text coder and
// are refused, except 37 (EBCDIC), a table page. Any other number of 100 or
// more is accepted and fails where its table is looked up (no message).
//
// A caller makes one converter on the stack for a conversion (or a few
// consecutive ones by the same caller) and destroys it; it owns no memory and
// holds no tables. One thread uses a converter at a time; any number of
// converters may run at once.
//
// Characters that cannot be converted are handled by the error action (0, the
// default, drops them). Every dropped or replaced character sets the
// imperfect flag; under action 0 a conversion that ends in a from-UTF-16 table
// step reports false, one that ends in a to-UTF-16 step reports true.
// A failure may leave output appended: nothing appended is ever removed.
class EncodingConvert {
public:
    // Error actions (m_errorAction).
    static constexpr uint32_t kActionDrop = 0;
    static constexpr uint32_t kActionSubstitute = 1;
    static constexpr uint32_t kActionHexReference = 2;
    static constexpr uint32_t kActionAlternatePage = 6;
    static constexpr uint32_t kActionCopy = 7;
    static constexpr uint32_t kActionByteAsUnit = 8;
    static constexpr uint32_t kMaxSubstitution = 100;

    EncodingConvert() = default;
    virtual ~EncodingConvert() = default;
    EncodingConvert(const EncodingConvert&) = delete;
    EncodingConvert& operator=(const EncodingConvert&) = delete;

    // ---- Entry points: input bytes, append to out, true on success ----

    // The general conversion from code page `fromPage` to `toPage`. A toPage
    // of 0 means fromPage; fromPage 0 or equal pages copy the input. Null
    // input or length 0 is true with nothing appended. An input of more than
    // 6 bytes beginning with "%PDF-1" is copied unchanged whatever the pages.
    bool EncConvert(uint32_t fromPage, uint32_t toPage, const void* data, uint32_t length,
                    DataBuffer& out, LogBase& log);
    // EncConvert from / to the process ANSI code page.
    bool convertFromAnsi(uint32_t toPage, const void* data, uint32_t length, DataBuffer& out,
                         LogBase& log);
    bool convertToAnsi(uint32_t fromPage, const void* data, uint32_t length, DataBuffer& out,
                       LogBase& log);
    // Source given by charset name (looked up on a copy; the caller's buffer is
    // unchanged). An unknown name logs the error "Unrecognized fromCharset"
    // and the value "charsetName", and UTF-8 (65001) is assumed.
    bool convertFromCharset(const StringBuffer& fromCharset, uint32_t toPage, const void* data,
                            uint32_t length, DataBuffer& out, LogBase& log);
    // Target given by charset name; an unknown name means 65001, silently.
    bool convertToCharset(uint32_t fromPage, const StringBuffer& toCharset, const void* data,
                          uint32_t length, DataBuffer& out, LogBase& log);
    // As convertToCharset, after appending the target's byte-order mark
    // (EF BB BF for 65001 and unknown names, FE FF for 1201, FF FE for 1200,
    // nothing for other pages). The mark stays when the conversion fails.
    bool convertToCharsetWithBom(uint32_t fromPage, const StringBuffer& toCharset, const void* data,
                                 uint32_t length, DataBuffer& out, LogBase& log);
    // Appends the target's byte-order mark (as above), then EncConvert. A
    // toPage of 0 means fromPage.
    bool convertWithBom(uint32_t fromPage, uint32_t toPage, const void* data, uint32_t length,
                        DataBuffer& out, LogBase& log);

    // The routing step behind EncConvert (byte-order marks, Unicode forms,
    // pivoting through UTF-16LE). Used by EncConvert and by the error
    // actions; not for outside callers.
    bool convert_a(uint32_t fromPage, uint32_t toPage, const uint8_t* data, uint32_t length,
                   DataBuffer& out, LogBase& log);

    // ---- Settings and state ----

    // True when the last EncConvert dropped or replaced any character.
    bool wasImperfect() const { return m_imperfect; }
    // The error action (0 drop, 1 substitute, 2 hex reference, 6 alternate
    // page, 7 copy, 8 byte as a UTF-16 unit; others drop).
    void setErrorAction(uint32_t action) { m_errorAction = action; }
    uint32_t getErrorAction() const { return m_errorAction; }
    // Target page of action 6; 0 means the conversion's own target.
    void setAlternateCodePage(uint32_t page) { m_altCodePage = page; }
    // Bytes written under action 1 (at most 100 are kept).
    void setSubstitution(const void* bytes, uint32_t n);
    // Whether a UTF-16 surrogate pair becomes one four-byte UTF-8 sequence
    // (true, the default) or two three-byte sequences.
    void setJoinSurrogates(bool join) { m_joinSurrogates = join; }

    // ---- Kernels (UTF-16 here is always UTF-16LE) ----

    // Code page -> UTF-16LE through the page's table: false for a page
    // without a table, otherwise the chosen kernel's result.
    bool convertToUnicodeHC(uint32_t fromPage, const uint8_t* data, uint32_t length,
                            DataBuffer& out, LogBase& log);
    // Single-byte page -> UTF-16LE. Always true.
    bool convertToUnicodeByLookup(const UnicodeLookup* lookup, const uint8_t* data, uint32_t length,
                                  DataBuffer& out, LogBase& log);
    // Multi-byte page -> UTF-16LE. True; false only without a table.
    bool convertToUnicodeHCVar(const HashConvert* hc, const uint8_t* data, uint32_t length,
                               DataBuffer& out, LogBase& log);
    // UTF-16LE -> code page: false for a page without a table; else the
    // kernel's result.
    bool convertFromUnicodeHC(uint32_t toPage, const uint8_t* data, uint32_t length,
                              DataBuffer& out, LogBase& log);
    // UTF-16LE -> code page through a from-Unicode table; false when any unit
    // had no mapping.
    bool convertFromUnicodeByHc(const HashConvert* hc, const uint8_t* data, uint32_t length,
                                DataBuffer& out, LogBase& log);
    // UTF-16LE -> UTF-8; false only for an odd length.
    bool convertFromUnicode(const uint8_t* data, uint32_t length, DataBuffer& out, LogBase& log);
    // UTF-8 -> UTF-16LE; always true (invalid sequences are handled by the
    // error action).
    bool cv_utf8_to_utf16(const uint8_t* data, uint32_t length, DataBuffer& out, LogBase& log);

    // ---- Error actions ----
    void handleBadByte(uint8_t b, DataBuffer& out, LogBase& log);
    void handleBadUtf16Unit(const uint8_t* unit, DataBuffer& out, LogBase& log);
    // Returns the bytes consumed (1 or 2).
    uint32_t handleBadDbcsPair(const uint8_t* pair, DataBuffer& out, LogBase& log);
    // Returns the bytes consumed (at least 1, at most `remaining`).
    uint32_t handleBadUtf8(const uint8_t* bytes, uint32_t remaining, DataBuffer& out, LogBase& log);
    // Two upper-case hex digits per byte, high nibble first.
    static void appendHexBytes(const uint8_t* bytes, uint32_t n, DataBuffer& out);

private:
    // The pages, action and pivot flags that a nested conversion of an error
    // action changes and must give back.
    struct SavedState {
        uint32_t fromPage;
        uint32_t toPage;
        uint32_t errorAction;
        bool firstPass;
        bool secondPass;
        bool escapesWritten;
    };
    SavedState saveState() const;
    void restoreState(const SavedState& s);

    // UTF-16LE (through the GB2312 part of the 936 table) to HZ.
    // The to-UTF-16 kernels over a sink that takes the units: UTF-16LE bytes
    // in the output, or (directToUtf8) their UTF-8 form, which saves the
    // pivot buffer and its second pass.
    template <class Sink>
    bool lookupKernel(const UnicodeLookup* lookup, const uint8_t* data, uint32_t length,
                      Sink& sink, DataBuffer& out, LogBase& log);
    template <class Sink>
    bool hashKernel(const HashConvert* hc, const uint8_t* data, uint32_t length, Sink& sink,
                    DataBuffer& out, LogBase& log);
    // A table page straight to UTF-8 when no error action and no verbose log
    // can tell it from the pivot through UTF-16: the same bytes, flag and
    // result. -1 when the page needs the pivot; otherwise the result.
    int directToUtf8(uint32_t fromPage, const uint8_t* data, uint32_t length, DataBuffer& out,
                     LogBase& log);
    bool convertToHz(uint32_t fromPage, const uint8_t* data, uint32_t length, DataBuffer& out,
                     LogBase& log);
    // Writes output of an error action: in the first half of a pivot, behind
    // the pivot escape so that the second half copies it unchanged.
    void emitActionBytes(const uint8_t* bytes, uint32_t n, DataBuffer& out);
    // Action 6: EncConvert of the bytes from `fromPage` to the alternate page
    // with the action set to 0; restores the action and the pages.
    void convertToAlternate(uint32_t fromPage, const uint8_t* bytes, uint32_t n, DataBuffer& out,
                            LogBase& log);

    bool m_joinSurrogates = true;
    uint32_t m_errorAction = 0;
    uint32_t m_altCodePage = 0;
    uint32_t m_substitutionLen = 0;
    uint8_t m_substitution[kMaxSubstitution] = {};
    uint32_t m_fromPage = 0;
    uint32_t m_toPage = 0;
    bool m_firstPass = false;
    bool m_secondPass = false;
    bool m_imperfect = false;
    // Set when the first half of the pivot in progress wrote a pivot escape;
    // only then does the second half read FD EF as one (so that a real
    // U+EFFD in the text is never taken for an escape under action 0).
    bool m_escapesWritten = false;
};

}  // namespace zavora
