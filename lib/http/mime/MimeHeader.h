#pragma once
// The ordered list of header fields that every HTTP header of the library
// lives in, and three functions on raw header text.

#include <cstdint>

#include "core/base/ZavoraObject.h"
#include "core/containers/ExtPtrArray.h"
#include "http/mime/MimeControl.h"

namespace zavora {

class DataBuffer;
class HttpControl;
class LogBase;
class MimeField;
class StringBuffer;

// Header fields in insertion order, with lookup by name. Names are matched
// without regard to ASCII case and only with equal length ("Accept" never
// matches "Accept-Language"); where a name is looked up, its first field is
// the one read, written or replaced. Values are kept in UTF-8.
//
// A header parses received text (loadMimeHeaderText: end of the header,
// unfolding, code-page detection and conversion to UTF-8) and writes its
// fields back as header lines: in list order (getMimeHeader) or in the fixed
// orders of an HTTP request and of a multipart part. Each line is one field
// rendered by MimeField::emitMfEncoded followed by CR LF, in the code page
// given to the writer, or m_codePage when that is 0 (0 and 65000 then mean
// UTF-8).
//
// No lock: a header is used under the lock of its owner or on one thread's
// stack. Owners set m_control.m_httpMode right after construction, before
// any field is added.
class MimeHeader : public ZavoraObject {
public:
    MimeHeader();
    // Deletes every field.
    ~MimeHeader() override;
    MimeHeader(const MimeHeader&) = delete;
    MimeHeader& operator=(const MimeHeader&) = delete;

    // ---- Lookup (MimeHeader.cpp) ----

    int32_t getNumFields() const { return m_fields.getSize(); }
    // The field at the index; null out of range or when it is not a live field.
    MimeField* getFieldAt(int32_t index) const;
    // Append the name / value of the field at the index; false when there is
    // no live field there.
    bool getFieldName(int32_t index, StringBuffer& out) const;
    bool getFieldValue(int32_t index, StringBuffer& out) const;
    // The first field with the name; null for a null or empty name or when
    // absent.
    MimeField* findField(const char* name) const;
    // Appends the first such field's value (out is not cleared); false when
    // absent or the name is null or empty.
    bool getFieldValueByName(const char* name, StringBuffer& out) const;
    bool hasField(const char* name) const;
    // A field with the name has this value, both compared without regard to
    // ASCII case.
    bool hasFieldWithValue(const char* name, const char* value) const;
    // A field with the name has a value matching the pattern, in which '*'
    // stands for any run of characters (without '*' the whole value must
    // match); case-sensitive unless ignoreCase.
    bool fieldValueContains(const char* name, const char* pattern, bool ignoreCase) const;
    // Clears out, then appends the value of attribute `attrName` of the first
    // field `fieldName`, whose value is read as ';'-separated name=value
    // pieces (double-quoted stretches and backslash escapes do not split; the
    // surrounding quotes of a value are removed). False when either name is
    // null, the field is absent or has no such attribute.
    bool getFieldAttribute(const char* fieldName, const char* attrName, StringBuffer& out) const;

    // ---- Changes ----

    // replaceFieldEx with both flags clear.
    bool replaceField(const char* name, const char* value, LogBase& log);
    // Sets the field `name` to `value`:
    //  - a null value removes every field of the name;
    //  - so does an empty value, or one of only blanks, tabs, CR and LF,
    //    unless allowEmpty is set;
    //  - otherwise the first field of the name gets the value and every later
    //    one is removed; without such a field a new one is inserted at the
    //    front (atFront) or appended.
    // False for a null, empty or blank name (nothing changes) or when memory
    // runs out.
    bool replaceFieldEx(const char* name, const char* value, bool atFront, bool allowEmpty,
                        LogBase& log);
    // Deletes the first field with the name, or all of them; nothing for a
    // null or empty name.
    void removeField(const char* name, bool all);
    // Deletes every field; m_codePage becomes 0.
    void removeAllFields();
    // Replaces the fields by clones of the other header's live fields, in
    // order; m_codePage becomes 0. The other's code page and control are not
    // copied. False when memory runs out (the fields cloned so far stay).
    bool copyFrom(const MimeHeader& other);

    // ---- Loading received text (MimeHeader_Load.cpp) ----

    // Replaces every field by those parsed from the NUL-terminated text. The
    // header ends at `terminator` (null: CR LF CR LF), or at LF CR LF, CR LF
    // CR or LF LF when the terminator is missing; with none of them, at the
    // terminator once line ends are normalised, else at the end of the text.
    // The code page of 8-bit text is taken from `knownCodePage` when not 0,
    // else detected (encoded words, UTF-8 validity, charset names in the
    // text, the charset clue, byte statistics); each field is then converted
    // to UTF-8. Continuation lines are joined to their field; lines without a
    // colon and "From " lines are dropped; a later Content-Type replaces an
    // earlier one. A null text loads nothing. False only when memory runs out
    // (the fields loaded so far stay).
    bool loadMimeHeaderText(const char* text, const char* terminator, int32_t knownCodePage,
                            const StringBuffer& charsetClue, LogBase& log);

    // ---- Writing (MimeHeader_Write.cpp) ----

    // checkRequestField over every field, in order: false (logged) at the
    // first whose name is not a token or whose value holds CR, LF or NUL.
    [[nodiscard]] bool checkRequestFields(LogBase& log) const;

    // Appends the first field of the name as one header line; false when
    // absent.
    bool emitHeaderField(const char* name, StringBuffer& out, uint32_t codePage, LogBase& log);
    // The header lines of a quick GET or HEAD: User-Agent, Accept,
    // Accept-Language, Accept-Encoding (when absent: "gzip" or an empty value
    // as allowGzip says), Referer, the extra text verbatim (when not null),
    // Connection, Upgrade-Insecure-Requests, DNT, then every other field in
    // order except the body fields Content-Length, Transfer-Encoding and
    // Expect, and Content-Type unless defaultContentTypeSet. This and the two
    // writers below fail, logging which, on a field whose name is not a token
    // or whose value holds CR, LF or NUL (RequestFieldCheck.h).
    bool getMimeHeaderHttp1(StringBuffer& out, uint32_t codePage, bool allowGzip,
                            bool defaultContentTypeSet, const char* extra, LogBase& log);
    // The same with the two switches taken from the request settings
    // (allowGzip and defaultContentTypeSet). Defined beside the settings
    // (http/request/HttpControl.cpp), so that the MIME code needs nothing of
    // the request layer above it.
    bool getMimeHeaderHttp1(StringBuffer& out, uint32_t codePage, const HttpControl& settings,
                            const char* extra, LogBase& log);
    // The header lines of a full request: User-Agent, Accept,
    // Accept-Language, Accept-Encoding, Referer, then the caller's texts A
    // (its Content-Type line), B (its Content-Length line) and C (its cookie
    // line) verbatim when not empty, Cookie, DNT, Connection,
    // Upgrade-Insecure-Requests, "Expect: 100-continue" when expect100, then
    // every other field in order except Cookie, Content-Type, Content-Length,
    // Transfer-Encoding, and Expect when expect100.
    bool getMimeHeaderHttpRequest(StringBuffer& out, uint32_t codePage, const StringBuffer& textC,
                                  const StringBuffer& textA, const StringBuffer& textB,
                                  bool expect100, LogBase& log);
    // The header lines of a multipart part: User-Agent, Accept,
    // Accept-Language, Accept-Encoding, Connection, Upgrade-Insecure-Requests,
    // DNT, then every other field in order except those whose skip flag is
    // set and an empty Content-Disposition.
    bool getMimeHeaderHttp2(StringBuffer& out, uint32_t codePage, bool skipContentType,
                            bool skipContentLength, bool skipExpect, bool skipTransferEncoding,
                            bool skipContentEncoding, bool skipContentTransferEncoding,
                            LogBase& log);
    // Every field in order, except those whose name begins with
    // `excludedPrefix` (ASCII case ignored; null or empty excludes nothing);
    // with contentFieldsOnly only Content-Type, Content-Transfer-Encoding and
    // Content-Disposition. The text ends without a line break. m_allowFolding
    // is not applied here.
    bool getMimeHeader(StringBuffer& out, const char* excludedPrefix, uint32_t codePage,
                       bool contentFieldsOnly, LogBase& log);

    // Code page decided by the last loadMimeHeaderText; 0 = none.
    int32_t m_codePage = 0;
    // The fields, owned.
    ExtPtrArray m_fields;
    // When false, the HTTP writers and emitHeaderField clear each field's
    // fold flag before writing it.
    bool m_allowFolding = true;
    MimeControl m_control;

private:
    // Index of the first field with the name, or -1.
    int32_t indexOfField(const char* name) const;
    // The page a writer hands to its fields.
    uint32_t outputCodePage(uint32_t codePage) const;
    // Renders a field as one line with CR LF; clears its fold flag first
    // when m_allowFolding is off (and `applyFoldSwitch`).
    bool writeFieldLine(MimeField* f, StringBuffer& out, uint32_t page, bool applyFoldSwitch,
                        LogBase& log);
    // writeFieldLine of a field bound for a request, after checkRequestField
    // (false, logged, when its name is not a token or its value holds CR, LF
    // or NUL).
    bool writeRequestField(MimeField* f, StringBuffer& out, uint32_t page, LogBase& log);
    // writeRequestField of the first field of the name, when there is one.
    bool writeNamedField(const char* name, StringBuffer& out, uint32_t page, LogBase& log);
    // Fills the control's charset and parameter holder from a Content-Type
    // value.
    void parseContentTypeParams(const char* value, LogBase& log);
    // Parses one unfolded field text and adds the field.
    bool addLoadedField(StringBuffer& text, bool isLast, uint32_t page, LogBase& log);
};

}  // namespace zavora
