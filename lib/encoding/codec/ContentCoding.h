#pragma once
// Binary-to-text codings: base64 (standard and URL alphabets, one line or MIME
// lines), quoted-printable, base32, base58, ascii85 and the 43-character eda
// coding.

#include <cstdint>

namespace zavora {

class DataBuffer;
class LogBase;
class StringBuffer;

// A stack object per operation. Most operations are static; the MIME-line
// base64 encoder and the quoted-printable encoder read the line length.
// Encoders append to their output; failures are "out of memory" (a false or
// null result without a message) except where a message is named.
class ContentCoding {
public:
    ContentCoding() = default;
    virtual ~ContentCoding() = default;

    // Characters per output line; values below 11 are stored as 10.
    void setLineLength(uint32_t n) { m_lineLength = n < 10 ? 10 : n; }
    uint32_t getLineLength() const { return m_lineLength; }

    // ---- base64 ----
    // Single-line base64 with padding; nothing written (and true) for empty input.
    static bool encodeBase64(const void* data, uint32_t length, StringBuffer& out);
    // The same with the URL alphabet ('-' and '_'), padding kept.
    static bool encodeBase64Url(const void* data, uint32_t length, StringBuffer& out);
    // The single-line encoder with a caller's 64-character alphabet.
    static bool encodeBase64WithAlphabet(const void* data, uint32_t length, const char* alphabet,
                                         StringBuffer& out);
    // Base64 in CR LF lines of the line length rounded up to a multiple of 4;
    // always ends with CR LF.
    bool encodeBase64Lines(const void* data, uint32_t length, StringBuffer& out) const;
    // A new NUL-terminated single-line base64 text that the caller frees with
    // deleteBytes; null and outLength 0 for empty input or out of memory.
    static char* encodeBase64Alloc(const void* data, uint32_t length, uint32_t& outLength);

    // Replaces out's content with the decoded bytes. Characters outside the
    // standard alphabet are skipped; decoding stops at the first '=' or NUL.
    // A final lone character gives nothing. False only when memory runs out.
    static bool decodeBase64(const char* text, uint32_t length, DataBuffer& out);
    // The decoded bytes in a new buffer (NUL after them) that the caller frees
    // with deleteBytes; null for empty input or out of memory.
    static uint8_t* decodeBase64Alloc(const char* text, uint32_t length, uint32_t& outLength);
    // Appends the decoded bytes of a NUL-terminated text through appendN; true
    // for null or empty text.
    static bool decodeBase64ToSb(StringBuffer& out, const char* text);
    // True when every byte is a base64 character, '=', SP, TAB, CR or LF.
    static bool isBase64Text(const char* text, uint32_t length);
    // The same over UTF-16LE text that starts with a byte-order mark.
    static bool isBase64TextUtf16(const void* data, uint32_t length);

    // ---- quoted-printable ----
    bool encodeQuotedPrintable(const void* data, uint32_t length, StringBuffer& out) const;
    // Decodes with line ends normalised to CR LF; false for null or empty text.
    bool decodeQuotedPrintable(const char* text, uint32_t length, DataBuffer& out) const;

    // ---- base32 (RFC 4648) ----
    static bool encodeBase32(const void* data, uint32_t length, StringBuffer& out);
    // Decodes complete groups of 8 characters (a shorter rest is ignored);
    // nothing is validated. True for empty input.
    static bool decodeBase32(const char* text, uint32_t length, DataBuffer& out);

    // ---- base58 (Bitcoin alphabet) ----
    static bool encodeBase58(const void* data, uint32_t length, StringBuffer& out, LogBase& log);
    static bool encodeBase58Raw(const void* data, uint32_t length, StringBuffer& out);
    // True for a null text; false with "base58 decode error N" for bad input.
    static bool decodeBase58(const char* text, DataBuffer& out, LogBase& log);

    // ---- ascii85 ----
    // Without "<~" "~>" delimiters or line breaks; four zero bytes give 'z'.
    static bool encodeAscii85(const void* data, uint32_t length, StringBuffer& out);
    // Accepts optional "<~" and "~>" and white space.
    static bool decodeAscii85(const StringBuffer& text, DataBuffer& out, LogBase& log);

    // ---- eda ----
    static bool encodeEda(const void* data, uint32_t length, StringBuffer& out);
    // Never rejects input; true unless the output cannot grow.
    static bool decodeEda(const char* text, uint32_t length, DataBuffer& out);

    // ---- MIME encoded words and parameter values (ContentCoding_Words.cpp) ----
    // Q coding of bytes: '!'..'~' as themselves except '=', '?' and '_'; a
    // space as '_'; every other byte as '=' and two upper-case hex digits.
    // New NUL-terminated buffer (caller frees with deleteBytes); null for null or
    // empty input or when memory runs out.
    static char* encodeQAlloc(const void* data, uint32_t length, uint32_t& outLength);
    // The same, also escaping ','.
    static char* encodeQAllocComma(const void* data, uint32_t length, uint32_t& outLength);
    // Decodes Q text (length 0: up to the NUL) into a new buffer with a NUL
    // after the bytes; null for null or empty text or when memory runs out.
    static uint8_t* decodeQAlloc(const char* text, uint32_t length, uint32_t& outLength);
    // Appends one =?charset?Q?...?= word ("utf-8" when the name is null or
    // empty); ',' is escaped when m_escapeCommas is set.
    bool encodeQWord(const void* data, uint32_t length, const char* charset,
                     StringBuffer& out) const;
    // Appends one =?charset?B?...?= word; nothing for a null charset name.
    static bool encodeBWord(const void* data, uint32_t length, const char* charset,
                            StringBuffer& out);
    // A header value in code page `codePage` as Q words, folded into words of
    // at most 50 UTF-16 units joined by CR LF space when `fold` is set.
    bool encodeQWordsFolded(const void* data, uint32_t length, bool fold, uint32_t codePage,
                            const char* charset, StringBuffer& out) const;
    // A header value as B words; plain ASCII values are copied unchanged;
    // folded words hold at most 18 characters.
    static bool encodeBWordsFolded(const void* data, uint32_t length, bool fold,
                                   uint32_t codePage, const char* charset, StringBuffer& out,
                                   LogBase& log);
    // Replaces the text (any mix of encoded words and plain text) by its
    // UTF-8 form. Always true.
    static bool QB_DecodeToUtf8(StringBuffer& text, LogBase& log);
    // Decodes a parameter value written charset''percent-encoded-text (or a
    // plain value in `defaultCharset`) and appends its UTF-8 form to `out`;
    // `outCharset` receives the charset named by the value.
    static bool decodeStarEncoded(const StringBuffer& value, const char* defaultCharset,
                                  StringBuffer& out, StringBuffer& outCharset, LogBase& log);

    // When set, Q-encoded words also escape ','. Set directly by users.
    bool m_escapeCommas = false;

private:
    // Fills `out` (which holds at least 3 * length / 4 + 8 bytes) with the
    // decoded bytes and returns their count.
    static uint32_t decodeBase64Into(const char* text, uint32_t length, uint8_t* out);
    static bool decodeBase58Raw(const char* text, uint32_t textLen, uint8_t* buf, uint32_t bufSize,
                                LogBase& log);

    uint32_t m_lineLength = 76;
};

}  // namespace zavora
