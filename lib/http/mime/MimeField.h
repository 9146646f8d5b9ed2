#pragma once
// One header field: a name, a UTF-8 value and the flags that decide how the
// value is written back.

#include <cstdint>

#include "core/base/ZavoraObject.h"
#include "core/text/StringBuffer.h"

namespace zavora {

class LogBase;
class MimeControl;

// A header field of a MimeHeader. The value is always kept in UTF-8. Three
// flags decide how it goes out again: whether long values may be folded,
// whether it may be written as RFC 2047 encoded words, and its form
// (unstructured text, attribute list such as a Content-Type with parameters,
// or e-mail address list). They are decided from the name, the value and the
// header's MimeControl every time the contents are set.
//
// Every operation checks the field's own magic first and does nothing (false,
// null) on a field that is not alive. No lock: a field is used under its
// header's owner.
class MimeField : public ZavoraObject {
public:
    static constexpr uint32_t kFieldMagic = 0x34ab8702u;

    static constexpr uint8_t kKindText = 1;
    static constexpr uint8_t kKindAttributes = 2;
    static constexpr uint8_t kKindAddresses = 3;

    MimeField();
    ~MimeField() override;
    MimeField(const MimeField&) = delete;
    MimeField& operator=(const MimeField&) = delete;

    // A new empty field (both flags on, unstructured text); null when memory
    // runs out.
    static MimeField* createNew();
    // A new field with this one's name, value and flags; null when memory runs
    // out or this field is not alive.
    MimeField* clone() const;

    bool isValidField() const { return isValidObject() && m_fieldMagic == kFieldMagic; }

    // ---- Contents ----

    // Name = trimmed copy of `name`, value = copy of `value` (null: empty),
    // then post-processing. False when the field is not alive or memory runs
    // out.
    bool mfSetContents(const char* name, const char* value, const MimeControl& control,
                       LogBase& log);
    // One header line "Name: value": false when it holds no ':'. Otherwise
    // the name is the trimmed text before the first ':', the value the text
    // after it with one leading blank or tab skipped; then post-processing.
    bool mfSetContentsSb(const StringBuffer& line, const MimeControl& control, LogBase& log);
    // Decides the flags and the form from name, value and control, and
    // normalises both: encoded words decoded, CR and LF removed (address
    // fields keep their words and line breaks), characters unsafe in a field
    // name replaced by '-', the value trimmed.
    void setMfPostProcess(const MimeControl& control, LogBase& log);
    // Joins the continuation pieces param*0="...", param*1="..." ... (up to
    // 100) of the value into one quoted parameter param="...". Used for
    // file names whose pieces hold encoded words.
    void combineStarQB(const char* param, LogBase& log);

    // The name equals `text` without regard to ASCII case (same length).
    bool nameEquals(const char* text) const;

    const StringBuffer& getName() const { return m_mfName; }
    const StringBuffer& getValue() const { return m_value; }
    bool getAllowFolding() const { return m_allowFolding; }
    bool getAllowEncoding() const { return m_allowEncoding; }
    uint8_t getKind() const { return m_kind; }
    void setAllowFolding(bool on) { m_allowFolding = on; }

    // ---- Output (MimeField_Emit.cpp) ----
    // `codePage` is the page the value is written in; the header resolves 0
    // and 65000 to 65001 before calling.

    // Clears out, then writes "Name: " and the value; no line end.
    bool emitMfEncoded(StringBuffer& out, uint32_t codePage, const MimeControl& control,
                       LogBase& log);
    // Appends the value converted for the code page, in the field's form.
    bool emitMfEncodedValue(StringBuffer& out, uint32_t codePage, const MimeControl& control,
                            LogBase& log);
    // Appends bytes (already in `codePage`) in the field's output form.
    bool emitMfData(StringBuffer& out, bool useQ, const uint8_t* bytes, uint32_t n,
                    uint32_t codePage, const MimeControl& control, LogBase& log);
    // Unstructured text: plain, folded, or encoded words (Q words when useQ,
    // else B words) when the bytes are 8-bit or hold line breaks and the
    // field allows encoding.
    bool emitMfText(StringBuffer& out, bool useQ, const uint8_t* bytes, uint32_t n,
                    uint32_t codePage, const MimeControl& control, LogBase& log);
    // Attribute list "value; name=value; ...", each parameter value quoted
    // when its rendering needs it.
    bool emitMfAttributes(StringBuffer& out, bool useQ, const uint8_t* bytes, uint32_t n,
                          uint32_t codePage, const MimeControl& control, LogBase& log);
    // Appends the bytes, folding (CR LF blank in place of a blank from column
    // 69 on, outside double quotes, never before '>') when the field allows
    // folding and the line would pass 78 columns. Columns count from out's
    // current length.
    bool appendFolded(StringBuffer& out, const uint8_t* bytes, uint32_t n);

    // "mimeFieldName" and "mimeFieldValue" / only "mimeFieldValue".
    void logField(LogBase& log) const;
    void logValue(LogBase& log) const;

private:
    // Appends bytes of `codePage` as encoded words of that page's charset.
    bool emitEncodedWords(StringBuffer& out, bool useQ, const uint8_t* bytes, uint32_t n,
                          uint32_t codePage, LogBase& log);

    uint32_t m_fieldMagic = kFieldMagic;
    bool m_allowFolding = true;
    bool m_allowEncoding = true;
    uint8_t m_kind = kKindText;
    StringBuffer m_mfName;
    StringBuffer m_value;
};

// True when a '(' is directly followed by 'B' or a '$' by ')' (the tails of
// ISO-2022 escape sequences).
bool hasIso2022Escape(const uint8_t* bytes, uint32_t n);
// True, for more than 3 bytes, when a '?' is followed by one of B, Q, b, q
// and another '?' (the middle of an RFC 2047 encoded word).
bool hasEncodedWord(const uint8_t* bytes, uint32_t n);

}  // namespace zavora
