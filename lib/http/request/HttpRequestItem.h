#pragma once
// One parameter of a request body: a form field or a multipart part.

#include <cstdint>

#include "core/base/ZavoraObject.h"
#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/mime/MimeHeader.h"

namespace zavora {

class ClsXml;
class LogBase;
class SocketParams;
class _zvOutput;

// A named value that becomes one "name=value" pair of a url-encoded body or
// one part of a multipart body. The value is held in memory (UTF-8 text for a
// text item) or, while m_streamFromFile is set, is the content of the file
// m_filename. No lock: used under the lock of the request that owns it.
class HttpRequestItem : public ZavoraObject {
public:
    HttpRequestItem();
    ~HttpRequestItem() override;
    HttpRequestItem(const HttpRequestItem&) = delete;
    HttpRequestItem& operator=(const HttpRequestItem&) = delete;

    // A new empty item (both flags off, header empty and in HTTP mode); null
    // when memory runs out.
    static HttpRequestItem* createNew();

    // True when the value is the content of a file.
    bool streamsFromFile();

    // The size of the value: the file's size when streaming from a named
    // file (0 with ok false when it cannot be opened), else the size of
    // m_data (ok true).
    uint64_t getDataSize(LogBase& log, bool& ok);

    // Text items only (false otherwise). A streaming item first loads its
    // file into m_data and stops streaming ("Failed to load HTTP item data
    // from file." and false when that fails). Then appends the value to out,
    // converted from UTF-8 to the ANSI code page for an empty charset or
    // "ansi", else to the code page of the charset name (an unknown name
    // leaves the bytes as they are). Characters the page cannot hold are
    // dropped.
    bool getValueInCharset(const StringBuffer& charset, StringBuffer& out, LogBase& log);

    // Writes the value (the file's bytes or m_data) to the output and adds
    // the number of bytes written to count. False with "Failed to open
    // source file" (and "filename"), "Failed to copy file data to output."
    // or "Failed to write in-memory data to output.".
    bool sendDataToOutput(_zvOutput& out, LogBase& log, SocketParams& sp, uint64_t& count);

    // A "requestItem" group: "name", "contentType" when set, "fileOnDisk"
    // when a file name is set, then "value" (text items and text content
    // types under 1024 bytes) or "numValueBytes".
    void logItem(LogBase& log);

    // Writes the children "name", "filename", "contentType" (quoted-printable
    // text), "data" (base64), "strUtf8" and "stream" ("true"/"false") under
    // the node. The header and the bare-name flag are not saved.
    bool toXml(ClsXml& node, LogBase& log);
    // Reads whichever of those children are present.
    bool loadFromXml(ClsXml& node, LogBase& log);

    // The value in memory (UTF-8 text for text items).
    DataBuffer m_data;
    // Parameter or part name.
    XString m_name;
    // Content type of the part; empty: derived from the file name.
    StringBuffer m_contentType;
    // The value is the content of the file m_filename.
    bool m_streamFromFile = false;
    // The part's file name; also the path read when streaming.
    XString m_filename;
    // The part's own extra header fields (in HTTP mode).
    MimeHeader m_header;
    // The value is UTF-8 text, converted to the body's charset when written.
    bool m_isText = false;
    // In url-encoded form, the name alone (no '=') when the value is empty.
    bool m_bareName = false;
};

}  // namespace zavora
