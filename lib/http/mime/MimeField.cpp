// MimeField: contents and post-processing.

#include "http/mime/MimeField.h"

#include <cstring>
#include <new>

#include "core/log/LogBase.h"
#include "core/text/ZvStr.h"
#include "encoding/codec/ContentCoding.h"
#include "http/mime/MimeControl.h"

namespace zavora {

namespace {

// Fields whose values are e-mail address lists when the header is not in
// HTTP mode.
constexpr const char* kAddressFields[] = {
    "to",       "from",      "cc",        "ZVX-Bounce-Address", "sender",      "bcc",
    "reply-to", "resent-to", "resent-cc", "resent-bcc",         "return-path", "resent-from",
};

bool isAddressFieldName(const StringBuffer& name) {
    for (const char* n : kAddressFields) {
        if (name.equalsIgnoreCase(n)) {
            return true;
        }
    }
    return false;
}

bool containsAnyWordMarker(const StringBuffer& v) {
    return v.containsChar('?') && (v.containsSubstring("?Q?") || v.containsSubstring("?B?") ||
                                   v.containsSubstring("?q?") || v.containsSubstring("?b?"));
}

void removeLineBreaks(StringBuffer& v) {
    if (v.containsChar('\r') || v.containsChar('\n')) {
        v.removeChar('\r');
        v.removeChar('\n');
    }
}

// Tabs, CR and LF become blanks; runs of blanks become one.
void flattenWhitespace(StringBuffer& v) {
    StringBuffer out;
    bool lastBlank = false;
    const char* p = v.getString();
    for (uint32_t i = 0; i < v.getSize(); ++i) {
        char c = p[i];
        if (c == '\t' || c == '\r' || c == '\n') {
            c = ' ';
        }
        if (c == ' ' && lastBlank) {
            continue;
        }
        lastBlank = c == ' ';
        if (!out.appendChar(c)) {
            return;
        }
    }
    v.takeSb(out);
}

}  // namespace

MimeField::MimeField() = default;

MimeField::~MimeField() { *static_cast<volatile uint32_t*>(&m_fieldMagic) = 0; }

MimeField* MimeField::createNew() { return new (std::nothrow) MimeField(); }

MimeField* MimeField::clone() const {
    if (!isValidField()) {
        return nullptr;
    }
    MimeField* f = createNew();
    if (f == nullptr) {
        return nullptr;
    }
    if (!f->m_mfName.setSb(m_mfName) || !f->m_value.setSb(m_value)) {
        delete f;
        return nullptr;
    }
    f->m_allowFolding = m_allowFolding;
    f->m_allowEncoding = m_allowEncoding;
    f->m_kind = m_kind;
    return f;
}

bool MimeField::mfSetContents(const char* name, const char* value, const MimeControl& control,
                              LogBase& log) {
    if (!isValidField()) {
        return false;
    }
    if (!m_mfName.setString(name) || !m_value.setString(value)) {
        return false;
    }
    m_mfName.trim();
    setMfPostProcess(control, log);
    m_mfName.minimizeMemory();
    m_value.minimizeMemory();
    return true;
}

bool MimeField::mfSetContentsSb(const StringBuffer& line, const MimeControl& control,
                                LogBase& log) {
    if (!isValidField()) {
        return false;
    }
    const char* text = line.getString();
    const char* colon = static_cast<const char*>(std::memchr(text, ':', line.getSize()));
    if (colon == nullptr) {
        return false;
    }
    m_mfName.clear();
    m_value.clear();
    uint32_t nameLen = static_cast<uint32_t>(colon - text);
    if (!m_mfName.appendN(text, nameLen)) {
        return false;
    }
    m_mfName.trim();
    const char* v = colon + 1;
    const char* end = text + line.getSize();
    if (v < end && (*v == ' ' || *v == '\t')) {
        ++v;
    }
    if (v < end && !m_value.appendN(v, static_cast<uint32_t>(end - v))) {
        return false;
    }
    setMfPostProcess(control, log);
    m_mfName.minimizeMemory();
    m_value.minimizeMemory();
    return true;
}

void MimeField::setMfPostProcess(const MimeControl& control, LogBase& log) {
    if (!isValidField()) {
        return;
    }
    // 1. Defaults; HTTP headers are never folded nor encoded.
    m_allowFolding = true;
    m_allowEncoding = true;
    m_kind = kKindText;
    if (control.m_httpMode) {
        m_allowFolding = false;
        m_allowEncoding = false;
    }
    // 2. Address fields exist only outside HTTP.
    const bool isAddress = !control.m_httpMode && isAddressFieldName(m_mfName);

    // 3. File names split into RFC 2231 pieces that hold encoded words.
    if (!control.m_keepEncodedWords && m_value.containsSubstring("name*0=") &&
        (m_value.containsSubstring("?B?") || m_value.containsSubstring("?Q?"))) {
        combineStarQB(m_value.containsSubstring("filename*0=") ? "filename" : "name", log);
    }

    // 4. Encoded words are stored decoded (address fields keep them, their
    //    names are decoded when the list is parsed).
    //    A request's own fields keep their line breaks for the writer's check.
    const bool keepBreaks = isAddress || control.m_requestFields;
    if (containsAnyWordMarker(m_value) && !control.m_keepEncodedWords) {
        m_allowEncoding = true;
        if (!isAddress) {
            (void)ContentCoding::QB_DecodeToUtf8(m_value, log);
        }
    }
    if (!keepBreaks) {
        removeLineBreaks(m_value);
    }

    // 5. Bytes that would break the field name or the header line. CR and LF
    //    are replaced too: a name is written verbatim before the colon, and a
    //    line break in it would start a line of the caller's choosing. (A
    //    request's own fields are refused by the writer instead.)
    if (!control.m_requestFields) {
        m_mfName.replaceAnyOfFive(" <>\"'", '-');
        (void)m_mfName.replaceChar('\r', '-');
        (void)m_mfName.replaceChar('\n', '-');
    }

    // 6. Trace fields flattened for the address-list output.
    if (control.m_addressListOutput &&
        (m_mfName.equalsIgnoreCase("received") || m_mfName.equalsIgnoreCase("dkim-signature") ||
         m_mfName.equalsIgnoreCase("domainkey-signature"))) {
        flattenWhitespace(m_value);
    }

    // 7. Output form.
    m_kind = kKindText;
    if (!control.m_httpMode) {
        if (isAddress) {
            m_kind = kKindAddresses;
        } else if (m_mfName.equalsIgnoreCase("content-type") ||
                   m_mfName.equalsIgnoreCase("content-location") ||
                   m_mfName.equalsIgnoreCase("content-disposition")) {
            m_kind = kKindAttributes;
            (void)m_value.replaceChar('\t', ' ');
        }
    }

    // 8. Fields that must stay as they are.
    if (m_allowEncoding && (m_mfName.equalsIgnoreCase("received") ||
                            m_mfName.equalsIgnoreCase("content-transfer-encoding"))) {
        m_allowFolding = false;
        m_allowEncoding = false;
        (void)m_value.replaceChar('\t', ' ');
    }

    // 9. Some servers reject a folded User-Agent.
    if (m_allowFolding && m_mfName.equalsIgnoreCase("user-agent")) {
        m_allowFolding = false;
    }

    // 10.
    m_value.trim();
}

void MimeField::combineStarQB(const char* param, LogBase& log) {
    (void)log;
    if (!isValidField() || param == nullptr || *param == 0) {
        return;
    }
    StringBuffer copy;
    if (!copy.setSb(m_value)) {
        return;
    }
    const char* firstSemi = std::strchr(copy.getString(), ';');
    if (firstSemi == nullptr) {
        return;
    }
    static constexpr const char* kMarker = "NAME_RESULT";
    StringBuffer result;
    (void)result.append2(param, "=\"");
    bool replaced = false;
    for (uint32_t n = 0; n < 100; ++n) {
        StringBuffer key;
        (void)key.append(param);
        (void)key.appendChar('*');
        (void)key.appendUInt(n);
        (void)key.appendChar('=');
        const char* at = cstrStr(firstSemi + 1, key.getString());
        if (at == nullptr) {
            break;
        }
        const char* q1 = std::strchr(at, '"');
        const char* q2 = q1 != nullptr ? std::strchr(q1 + 1, '"') : nullptr;
        if (q2 == nullptr) {
            // A piece without its quotes ends the joining. The pieces already
            // joined still replace the marker below, so that the marker
            // never stays in the value.
            break;
        }
        StringBuffer piece;
        if (!piece.appendN(at, static_cast<uint32_t>(q2 + 1 - at))) {
            break;
        }
        if (m_value.replaceFirst(piece.getString(), n == 0 ? kMarker : "", false) && n == 0) {
            replaced = true;
        }
        (void)m_value.replaceAll("NAME_RESULT ;", "NAME_RESULT;");
        (void)result.appendN(q1 + 1, static_cast<uint32_t>(q2 - q1 - 1));
    }
    if (!replaced) {
        return;
    }
    (void)result.appendChar('"');
    (void)m_value.replaceFirst(kMarker, result.getString(), false);
}

bool MimeField::nameEquals(const char* text) const {
    return isValidField() && text != nullptr && m_mfName.equalsIgnoreCase(text);
}

void MimeField::logField(LogBase& log) const {
    if (!isValidField()) {
        return;
    }
    (void)log.logDataSb("mimeFieldName", m_mfName);
    (void)log.logDataSb("mimeFieldValue", m_value);
}

void MimeField::logValue(LogBase& log) const {
    if (!isValidField()) {
        return;
    }
    (void)log.logDataSb("mimeFieldValue", m_value);
}

bool hasIso2022Escape(const uint8_t* bytes, uint32_t n) {
    if (bytes == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i + 1 < n; ++i) {
        if ((bytes[i] == '(' && bytes[i + 1] == 'B') || (bytes[i] == '$' && bytes[i + 1] == ')')) {
            return true;
        }
    }
    return false;
}

bool hasEncodedWord(const uint8_t* bytes, uint32_t n) {
    if (bytes == nullptr || n <= 3) {
        return false;
    }
    for (uint32_t i = 0; i + 2 < n; ++i) {
        if (bytes[i] == '?' && bytes[i + 2] == '?') {
            uint8_t c = bytes[i + 1];
            if (c == 'B' || c == 'Q' || c == 'b' || c == 'q') {
                return true;
            }
        }
    }
    return false;
}

}  // namespace zavora
