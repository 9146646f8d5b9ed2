/*
 * Holds one request parameter's value, either in memory or as a file on disk, and sizes, converts,
 * writes, logs and saves it. A single test, flag set and file name not empty, picks the source,
 * and sizing and writing each ask it afresh. Converting to a charset loads the file and clears the
 * flag, so from then on the item works from memory. The XML pair carries the value, the names and
 * the flags that steer these paths, so a reloaded item takes the same branches.
 */
#include "http/request/HttpRequestItem.h"

#include <new>

#include "core/fs/FileHelpers.h"
#include "core/io/SocketParams.h"
#include "core/io/zvFileDataSource.h"
#include "core/io/zvOutput.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/CodePages.h"
#include "doc/xml/ClsXml.h"
#include "encoding/charset/CharsetNames.h"
#include "encoding/charset/EncodingConvert.h"

namespace zavora {

namespace {

constexpr uint32_t kUtf8Page = 65001;
// Charset names below this page number name binary-to-text encodings, not
// character sets.
constexpr uint32_t kFirstRealCodePage = 100;
// Longest value written to the log as text.
constexpr uint32_t kMaxLoggedValue = 1024;

}  // namespace

// The header is in HTTP mode from the start: a field decides its form when
// its value is set, and a Content-Disposition set outside HTTP mode would
// lose the quotes of its parameters when written in HTTP mode. Its fields are
// the caller's, kept as given for the writer's check.
HttpRequestItem::HttpRequestItem() {
    m_header.m_control.m_httpMode = true;
    m_header.m_control.m_requestFields = true;
}

HttpRequestItem::~HttpRequestItem() = default;

HttpRequestItem* HttpRequestItem::createNew() { return new (std::nothrow) HttpRequestItem(); }

// The flag alone is not enough: with an empty file name the item falls back to m_data, so no
// caller tries to open a nameless file.
bool HttpRequestItem::streamsFromFile() { return m_streamFromFile && !m_filename.isEmpty(); }

uint64_t HttpRequestItem::getDataSize(LogBase& log, bool& ok) {
    ok = true;
    if (!streamsFromFile()) {
        return m_data.getSize();
    }
    // The file is measured at each call and not held open, so the result matches what
    // sendDataToOutput writes only while the file stays unchanged.
    int64_t size = fileSize64X(m_filename, &log, ok);
    // A negative size counts as failure before the cast below, which would turn -1 into
    // 18446744073709551615.
    if (!ok || size < 0) {
        ok = false;
        return 0;
    }
    return static_cast<uint64_t>(size);
}

bool HttpRequestItem::getValueInCharset(const StringBuffer& charset, StringBuffer& out,
                                        LogBase& log) {
    if (!m_isText) {
        return false;
    }
    if (streamsFromFile()) {
        if (!m_data.loadFileX(m_filename, log)) {
            log.logError("Failed to load HTTP item data from file.");
            return false;
        }
        // Cleared only after the load succeeded, so a failed load leaves the item streaming. Once
        // cleared, getDataSize and sendDataToOutput use m_data and no longer touch the file.
        m_streamFromFile = false;
    }
    // An empty value succeeds with nothing appended, and no code page is looked up for it.
    if (m_data.getSize() == 0) {
        return true;
    }
    uint32_t page = 0;
    if (charset.getSize() == 0 || charset.equalsIgnoreCase("ansi")) {
        log.logInfo("Converting utf-8 text to ANSI.");
        page = os::getAnsiCodePage();
    } else {
        StringBuffer name;
        name.appendSb(charset);
        page = charsetNameToCodePage(name);
    }
    // The stored text is already UTF-8, so page 65001 needs no conversion; pages 0 to 99 name no
    // character set, and the bytes pass through unchanged.
    if (page < kFirstRealCodePage || page == kUtf8Page) {
        return out.appendDb(m_data);
    }
    DataBuffer converted;
    EncodingConvert conv;
    // Characters the page cannot hold are dropped; what converted is sent.
    (void)conv.EncConvert(kUtf8Page, page, m_data.getData(), m_data.getSize(), converted, log);
    return out.appendDb(converted);
}

bool HttpRequestItem::sendDataToOutput(_zvOutput& out, LogBase& log, SocketParams& sp,
                                       uint64_t& count) {
    if (!streamsFromFile()) {
        if (!out.writeDb(m_data, sp, log)) {
            log.logError("Failed to write in-memory data to output.");
            return false;
        }
        // Memory data is counted only after the whole write succeeded.
        count += m_data.getSize();
        return true;
    }
    _zvFileDataSource src;
    if (!src.openDataSourceFile(m_filename, log)) {
        log.logError("Failed to open source file");
        log.logDataX("filename", m_filename);
        return false;
    }
    uint64_t copied = 0;
    bool ok = src.copyToOutput(out, copied, sp, 0, log);
    // Added before the result is checked, so count includes what copyToOutput reported even when
    // the copy stopped partway.
    count += copied;
    if (!ok) {
        log.logError("Failed to copy file data to output.");
    }
    return ok;
}

void HttpRequestItem::logItem(LogBase& log) {
    LogContextExitor ctx(log, "requestItem");
    log.logDataX("name", m_name);
    if (m_contentType.getSize() != 0) {
        log.logDataSb("contentType", m_contentType);
    }
    if (!m_filename.isEmpty()) {
        log.logDataX("fileOnDisk", m_filename);
    }
    const bool textual = m_isText || m_contentType.beginsWith("text");
    // A text value of 1023 bytes is logged in full, one of 1024 only by its size. Both figures
    // come from m_data; a streamed file is not opened for the log.
    if (textual && m_data.getSize() < kMaxLoggedValue) {
        StringBuffer value;
        value.appendDb(m_data);
        log.logDataSb("value", value);
    } else {
        log.logDataUint32("numValueBytes", m_data.getSize());
    }
}

bool HttpRequestItem::toXml(ClsXml& node, LogBase& log) {
    (void)log;
    StringBuffer name(m_name.getUtf8());
    StringBuffer filename(m_filename.getUtf8());
    // The chain stops at the first child that cannot be added, and the children added before it
    // stay under the node.
    return node.newChildQp("name", name) && node.newChildQp("filename", filename) &&
           node.newChildQp("contentType", m_contentType) && node.newChildBase64("data", m_data) &&
           node.newChildBool("strUtf8", m_isText) && node.newChildBool("stream", m_streamFromFile);
}

bool HttpRequestItem::loadFromXml(ClsXml& node, LogBase& log) {
    (void)log;
    StringBuffer text;
    // A missing child leaves its member as it was, so loading into an item already in use merges
    // with its old values.
    if (node.getChildQp("name", text)) {
        m_name.setFromSbUtf8(text);
    }
    if (node.getChildQp("filename", text)) {
        m_filename.setFromSbUtf8(text);
    }
    if (node.getChildQp("contentType", text)) {
        m_contentType.setSb(text);
    }
    DataBuffer data;
    if (node.getChildBase64("data", data)) {
        m_data.takeDb(data);
    }
    bool flag = false;
    if (node.getChildBool("strUtf8", flag)) {
        m_isText = flag;
    }
    if (node.getChildBool("stream", flag)) {
        m_streamFromFile = flag;
    }
    return true;
}

}  // namespace zavora
