#pragma once
// The body half of a request: bytes, a file, or parameters written as a
// multipart or url-encoded body.

#include <cstdint>

#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArray.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"

namespace zavora {

class ClsXml;
class HttpRequestItem;
class LogBase;
class SocketParams;
class _zvOutput;

// Body kinds decided by the request object.
constexpr int32_t kBodyNone = 0;
constexpr int32_t kBodyMultipartFormData = 1;
constexpr int32_t kBodyUrlEncoded = 2;
constexpr int32_t kBodyFile = 3;
constexpr int32_t kBodyMemory = 4;
constexpr int32_t kBodyOtherMultipart = 5;

// What a request sends after its header: raw bytes in m_body, a file (or a
// stretch of one), or a list of parameters (HttpRequestItem, owned) that
// become a "multipart/form-data" body or "application/x-www-form-urlencoded"
// text. The object lives inside its request and is reused between sends;
// m_charset, m_boundary and m_encodedParams keep the values of the last
// generation. No lock: used under the lock of the HTTP object that owns the
// request.
class HttpRequestData {
public:
    HttpRequestData();
    // Deletes the items.
    virtual ~HttpRequestData();
    HttpRequestData(const HttpRequestData&) = delete;
    HttpRequestData& operator=(const HttpRequestData&) = delete;

    // ---- Parameters ----

    // Unless duplicates are allowed, and when the name is not empty, the
    // first item of exactly that name gets the value (replacing its old one
    // and ending its streaming), the bare-name flag and the text flag.
    // Otherwise a new text item is appended (nothing when memory runs out).
    void addOrReplaceItem(const StringBuffer& name, const StringBuffer& value, bool allowDuplicates,
                          bool bareName);
    int32_t getNumParams() const { return m_params.getSize(); }
    // The item at the index, or null.
    HttpRequestItem* getItem(int32_t index) const;
    // out = the item's name (replaced); true when it is not empty.
    bool getParamName(int32_t index, StringBuffer& out) const;
    // out cleared, then the value: for a streaming item the file's text (a
    // UTF-16 byte-order mark converts it to UTF-8, a UTF-8 one is dropped),
    // otherwise the value bytes. False when there is no item or the file
    // cannot be read.
    bool getParamValue(int32_t index, StringBuffer& out, LogBase& log) const;
    // Deletes every item.
    void clearParams();

    // ---- Body generation ----

    // The body size in bytes for the body kind (kBody*); an unknown kind is
    // decided from what is present (items, encoded parameters, memory bytes,
    // a file path; otherwise 0). The multipart size is approximate: it leaves
    // out the items' own header fields and the charset conversion of text.
    uint64_t computeRequestDataSize(int32_t bodyKind, LogBase& log);

    // Writes the multipart body to the output, or with a null output only
    // measures it; m_multipartLength receives the length either way. A
    // non-null charset or boundary is stored, a null one taken from the
    // stored value. Without items the body is m_body, which is not written
    // here. False when an item's value cannot be read or a write fails (the
    // parts already written stay written).
    bool genMultipartFormData(const char* charset, const char* boundary, _zvOutput* out,
                              SocketParams& sp, LogBase& log);

    // Appends the url-encoded parameters (name=value pairs joined by '&',
    // names and values percent-encoded, a blank in a name written as '+')
    // in the charset (null: UTF-8), and keeps a copy of the whole out buffer
    // in m_encodedParams.
    void genEncodedParams(StringBuffer& out, const char* charset);
    // The same pairs without percent-encoding.
    void genRawParams(StringBuffer& out, const char* charset);

    // A "requestParams" group with each item's logItem.
    void logParams(LogBase& log);

    // Replaces the items with one per child node of xml.
    bool loadParamsFromXml(ClsXml& xml, LogBase& log);
    // Appends one child "item" per item.
    bool paramsToXml(ClsXml& xml, LogBase& log);

    // Body bytes in memory (kind 4, and the body of a multipart kind without
    // items).
    DataBuffer m_body;
    // File whose contents are the body (kind 3).
    XString m_filePath;
    // Where in that file the body starts.
    uint64_t m_fileOffset = 0;
    // Bytes of the file to send; 0: the whole file.
    uint64_t m_fileChunkSize = 0;
    // The parameters or parts in order; owned.
    ExtPtrArray m_params;
    // Charset of the text parts of a multipart body.
    StringBuffer m_charset;
    // Multipart boundary.
    StringBuffer m_boundary;
    // The text of the last genEncodedParams or genRawParams.
    StringBuffer m_encodedParams;
    // Bytes counted by the last genMultipartFormData.
    uint64_t m_multipartLength = 0;

private:
    // The multipart size of computeRequestDataSize.
    uint64_t approximateMultipartSize(LogBase& log);
    // The pairs of genEncodedParams (encode) or genRawParams.
    void genParams(StringBuffer& out, const char* charset, bool encode);
};

}  // namespace zavora
