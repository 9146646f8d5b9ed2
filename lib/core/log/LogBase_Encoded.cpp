// LogBase: the value writers whose value is converted or encoded first.

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/text/XString.h"
#include "core/text/ZvStr.h"
#include "crypto/hash/HashAlgorithm.h"
#include "encoding/codec/ContentCoding.h"

namespace zavora {

namespace {

// Quoted-printable text of n bytes with the coder's default line length.
void appendQp(const char* text, uint32_t n, StringBuffer& out) {
    // Null or empty input leaves out untouched, so a caller still logs an entry, with an empty
    // value.
    if (text != nullptr && n != 0) {
        ContentCoding coder;
        (void)coder.encodeQuotedPrintable(text, n, out);
    }
}

}  // namespace

bool LogBase::logDataX(const char* name, XString& x) {
    if (m_nullLogging) {
        return true;
    }
    // The null-logging test comes first, so a broken x still answers true while logging is muted.
    // Past that point the mark must hold before the text is read.
    if (!x.isValidObject()) {
        return false;
    }
    return logData(name, x.getUtf8());
}

bool LogBase::logDataAnsi(const char* name, const char* ansiText) {
    if (m_nullLogging) {
        return true;
    }
    XString x;
    (void)x.setFromAnsi(ansiText);
    return logData(name, x.getUtf8());
}

bool LogBase::logDataBase64(const char* name, const void* data, uint32_t n) {
    if (m_nullLogging) {
        return true;
    }
    StringBuffer text;
    (void)DataBuffer::encodeBytesByName("base64", data, n, text);
    return logData(name, text.getString());
}

bool LogBase::logDataQp(const char* name, const void* data, uint32_t n) {
    if (m_nullLogging) {
        return true;
    }
    StringBuffer text;
    (void)text.appendChar('[');
    (void)DataBuffer::encodeBytesByName("qp-2048", data, n, text);
    (void)text.appendChar(']');
    return logData(name, text.getString());
}

bool LogBase::logDataQpText(const char* name, const char* text) {
    if (m_nullLogging) {
        return true;
    }
    // The coder takes a 32-bit length, so the text is measured first, and one that does not fit
    // ends here before anything is encoded or logged.
    uint32_t n = 0;
    if (!cstrLen32(text, n)) {
        return false;
    }
    StringBuffer encoded;
    appendQp(text, n, encoded);
    return logData(name, encoded.getString());
}

bool LogBase::logDataQpSb(const char* name, const StringBuffer& sb) {
    if (m_nullLogging) {
        return true;
    }
    // The buffer knows its own size, so unlike logDataQpText there is no measuring step that can
    // fail, and the result is simply logData's.
    StringBuffer encoded;
    appendQp(sb.getString(), sb.getSize(), encoded);
    return logData(name, encoded.getString());
}

bool LogBase::logDataHash(const char* name, const char* hashAlgName, const char* encodingName,
                          const void* data, uint32_t n) {
    if (m_nullLogging) {
        return true;
    }
    const HashAlgorithmId id = hashAlgIdFromName(hashAlgName);
    // The reason is recorded under the caller's own name, so the log shows why no digest appears
    // there. The result is false even when that entry was written.
    if (id == 0) {
        (void)logData(name, "Unsupported hash algorithm.");
        return false;
    }
    // The digest is raw binary, so it goes through a byte buffer first and only its encoded form
    // is handed on as text.
    DataBuffer digest;
    hashBytes(data, n, id, digest);
    StringBuffer text;
    (void)digest.encodeDb(encodingName, text);
    return logData(name, text.getString());
}

}  // namespace zavora
