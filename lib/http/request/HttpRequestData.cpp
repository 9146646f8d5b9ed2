/*
 * Keeps a request's parameter list and turns it into url-encoded or raw text, into XML and back,
 * and works out how many bytes a body will take. Items enter m_params through addOrReplaceItem or
 * loadParamsFromXml, and the array owns them from then on. genParams walks the list and leaves its
 * text in m_encodedParams. computeRequestDataSize reads that stored text for a url-encoded body,
 * so the parameters must be generated first and again after each change to the list.
 */
#include "http/request/HttpRequestData.h"

#include "core/fs/FileHelpers.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "doc/xml/ClsXml.h"
#include "encoding/charset/CharsetNames.h"
#include "encoding/charset/EncodingConvert.h"
#include "encoding/codec/UrlCoding.h"
#include "http/request/HttpRequestItem.h"

namespace zavora {

namespace {

constexpr uint32_t kUtf8Page = 65001;
// Charset names below this page number name binary-to-text encodings.
constexpr uint32_t kFirstRealCodePage = 100;

// The code page parameters are written in: 0 for UTF-8 (a null name,
// "utf-8", or a name that names no character set), else the page.
uint32_t paramsCodePage(const char* charset) {
    if (charset == nullptr) {
        return 0;
    }
    StringBuffer name(charset);
    // Settles the common name without a table lookup; other names that map to 65001 are caught by
    // the page test below.
    if (name.equalsIgnoreCase("utf-8")) {
        return 0;
    }
    uint32_t page = charsetNameToCodePage(name);
    // Pages 0 to 99 and 65001 become 0, so the text stays UTF-8; a page such as 1252 is returned
    // as it is.
    if (page < kFirstRealCodePage || page == kUtf8Page) {
        return 0;
    }
    return page;
}

// The bytes of UTF-8 text in the page (0: unchanged), appended to out.
void appendInPage(const void* utf8, uint32_t n, uint32_t page, DataBuffer& out, LogBase& log) {
    // Page 0 skips the converter, so the bytes are passed on exactly as stored.
    if (page == 0) {
        (void)out.append(utf8, n);
        return;
    }
    EncodingConvert conv;
    (void)conv.EncConvert(kUtf8Page, page, utf8, n, out, log);
}

}  // namespace

HttpRequestData::HttpRequestData() = default;

HttpRequestData::~HttpRequestData() { m_params.removeAllObjects(); }

HttpRequestItem* HttpRequestData::getItem(int32_t index) const {
    // The cast is unchecked, so nothing but HttpRequestItem objects may be put into m_params.
    return static_cast<HttpRequestItem*>(m_params.elementAt(index));
}

void HttpRequestData::addOrReplaceItem(const StringBuffer& name, const StringBuffer& value,
                                       bool allowDuplicates, bool bareName) {
    // An empty name matches no item and is appended each time. With items a, b, a, setting "a"
    // changes the first and leaves the third alone.
    if (!allowDuplicates && name.getSize() != 0) {
        const int32_t n = m_params.getSize();
        for (int32_t i = 0; i < n; ++i) {
            HttpRequestItem* item = getItem(i);
            if (item == nullptr || !item->m_name.getUtf8Sb()->equalsSb(name)) {
                continue;
            }
            item->m_data.clear();
            if (value.getSize() != 0) {
                (void)item->m_data.append(value.getString(), value.getSize());
                item->m_streamFromFile = false;
            }
            item->m_bareName = bareName;
            // A text item has its value converted to the body's charset by genMultipartFormData;
            // other items are sent as raw bytes.
            item->m_isText = true;
            return;
        }
    }
    HttpRequestItem* item = HttpRequestItem::createNew();
    if (item == nullptr) {
        return;
    }
    item->m_name.setFromSbUtf8(name);
    (void)item->m_data.append(value.getString(), value.getSize());
    item->m_bareName = bareName;
    item->m_isText = true;
    // The array takes ownership only when the append succeeds; otherwise the item still belongs to
    // this method and must be deleted here.
    if (!m_params.appendObject(item)) {
        delete item;
    }
}

bool HttpRequestData::getParamName(int32_t index, StringBuffer& out) const {
    out.clear();
    HttpRequestItem* item = getItem(index);
    if (item == nullptr) {
        return false;
    }
    out.append(item->m_name.getUtf8());
    return out.getSize() != 0;
}

bool HttpRequestData::getParamValue(int32_t index, StringBuffer& out, LogBase& log) const {
    out.clear();
    HttpRequestItem* item = getItem(index);
    if (item == nullptr) {
        return false;
    }
    // The whole file is read into memory, so the cost of this call grows with the file.
    if (item->streamsFromFile()) {
        return out.loadFromFile(item->m_filename, &log);
    }
    return out.appendDb(item->m_data);
}

void HttpRequestData::clearParams() { m_params.removeAllObjects(); }

uint64_t HttpRequestData::computeRequestDataSize(int32_t bodyKind, LogBase& log) {
    switch (bodyKind) {
        case kBodyMultipartFormData:
        case kBodyOtherMultipart:
            return approximateMultipartSize(log);
        case kBodyUrlEncoded:
            return m_encodedParams.getSize();
        case kBodyMemory:
            return m_body.getSize();
        default:
            break;
    }
    // A kind without a case above, kBodyNone included, counts as a file when a path is set and
    // there are no items, encoded text or memory bytes.
    const bool asFile =
        bodyKind == kBodyFile || (m_params.getSize() == 0 && m_encodedParams.getSize() == 0 &&
                                  m_body.getSize() == 0 && !m_filePath.isEmpty());
    if (asFile) {
        // A set chunk size is returned without looking at the file, so it is not checked against
        // the file's real length or m_fileOffset.
        if (m_fileChunkSize != 0) {
            return m_fileChunkSize;
        }
        bool ok = false;
        int64_t size = fileSize64X(m_filePath, &log, ok);
        // An unreadable file and an empty one both give 0; the caller cannot tell them apart from
        // the result.
        return ok && size > 0 ? static_cast<uint64_t>(size) : 0;
    }
    // The order decides when several bodies are present: items win over encoded text, and encoded
    // text over memory bytes.
    if (m_params.getSize() != 0) {
        return approximateMultipartSize(log);
    }
    if (m_encodedParams.getSize() != 0) {
        return m_encodedParams.getSize();
    }
    if (m_body.getSize() != 0) {
        return m_body.getSize();
    }
    // kBodyNone with nothing present is an ordinary request without a body, so it is not logged.
    if (log.m_verboseLogging && bodyKind != kBodyNone) {
        log.logInfo("Undefined request type.");
        log.logDataLong("requestType", bodyKind);
    }
    return 0;
}

void HttpRequestData::genEncodedParams(StringBuffer& out, const char* charset) {
    genParams(out, charset, true);
}

void HttpRequestData::genRawParams(StringBuffer& out, const char* charset) {
    genParams(out, charset, false);
}

void HttpRequestData::genParams(StringBuffer& out, const char* charset, bool encode) {
    LogNull quiet;
    m_encodedParams.clear();
    const uint32_t page = paramsCodePage(charset);
    // A flag rather than i == 0, because skipped items may come first. Text already in out gets no
    // '&' before the first pair, so a caller that appends to earlier pairs must add its own.
    bool first = true;
    const int32_t n = m_params.getSize();
    for (int32_t i = 0; i < n; ++i) {
        HttpRequestItem* item = getItem(i);
        if (item == nullptr || item->m_name.isEmpty()) {
            continue;
        }
        // Converted before percent-encoding, so the escapes stand for bytes of the target charset:
        // "é" becomes %C3%A9 in UTF-8 but %E9 in windows-1252.
        DataBuffer value;
        appendInPage(item->m_data.getData(), item->m_data.getSize(), page, value, quiet);
        const StringBuffer* nameUtf8 = item->m_name.getUtf8Sb();
        DataBuffer name;
        appendInPage(nameUtf8->getString(), nameUtf8->getSize(), page, name, quiet);
        if (!first) {
            out.appendChar('&');
        }
        first = false;
        // The raw form writes '=' for each pair, even for a bare name with an empty value.
        if (!encode) {
            out.appendN(name.getData(), name.getSize());
            out.appendChar('=');
            out.appendN(value.getData(), value.getSize());
            continue;
        }
        // A name is encoded by the values' rule, except that a blank becomes
        // '+': written raw, '&', '=', '%', '+' or '#' in a name would split
        // or end the pair on the server's side.
        const uint8_t* p = name.getData();
        // Working byte by byte lets a blank be treated apart: the name "a b&c" becomes "a+b%26c".
        for (uint32_t k = 0; k < name.getSize(); ++k) {
            if (p[k] == ' ') {
                out.appendChar('+');
            } else {
                urlEncodeRfc3986(p + k, 1, out);
            }
        }
        StringBuffer encoded;
        urlEncodeRfc3986(value.getData(), value.getSize(), encoded);
        // A bare name drops its '=' only while the value is empty: "flag" stays "flag", but with
        // the value 1 it becomes "flag=1".
        if (encoded.getSize() != 0 || !item->m_bareName) {
            out.appendChar('=');
        }
        out.appendSb(encoded);
    }
    m_encodedParams.setSb(out);
}

void HttpRequestData::logParams(LogBase& log) {
    LogContextExitor ctx(log, "requestParams");
    const int32_t n = m_params.getSize();
    for (int32_t i = 0; i < n; ++i) {
        HttpRequestItem* item = getItem(i);
        if (item != nullptr) {
            item->logItem(log);
        }
    }
}

bool HttpRequestData::loadParamsFromXml(ClsXml& xml, LogBase& log) {
    // The old items go before anything is read, so a failure below leaves just the items loaded up
    // to that point.
    clearParams();
    const int32_t n = xml.getNumChildren();
    for (int32_t i = 0; i < n; ++i) {
        ClsXml* child = xml.GetChild(i);
        if (child == nullptr) {
            return false;
        }
        HttpRequestItem* item = HttpRequestItem::createNew();
        // Appending comes last in the chain, so when ok is false the array has not taken the item
        // and deleting it below is right; deleting null does nothing.
        bool ok = item != nullptr && item->loadFromXml(*child, log) && m_params.appendObject(item);
        // Released before ok is tested, so the failure path gives the reference back too.
        child->decRefCountChecked();
        if (!ok) {
            delete item;
            return false;
        }
    }
    return true;
}

bool HttpRequestData::paramsToXml(ClsXml& xml, LogBase& log) {
    const int32_t n = m_params.getSize();
    for (int32_t i = 0; i < n; ++i) {
        HttpRequestItem* item = getItem(i);
        if (item == nullptr) {
            continue;
        }
        ClsXml* child = xml.newChildAsCls("item", nullptr);
        if (child == nullptr) {
            return false;
        }
        // On failure the children added so far, this one included, stay in xml; a caller that
        // needs all or nothing must discard the node.
        bool ok = item->toXml(*child, log);
        child->decRefCountChecked();
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace zavora
