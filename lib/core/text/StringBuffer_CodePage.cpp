// StringBuffer: reinterpreting the text in another code page, and loading a
// whole file with detection of its byte-order mark.

#include "core/text/StringBuffer.h"

#include <cstdint>
#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/fs/FileHelpers.h"
#include "core/fs/ZavoraHandle.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "encoding/charset/EncodingConvert.h"

namespace zavora {

namespace {

bool sharesAscii(uint32_t page) {
    return page == 65001 || (page >= 1250 && page <= 1258) || (page >= 28591 && page <= 28605);
}

}  // namespace

// ---------------------------------------------------------------------------
// Code pages

bool StringBuffer::convertEncoding(uint32_t fromPage, uint32_t toPage, LogBase& log) {
    if (m_length == 0 || fromPage == 0 || toPage == 0 || fromPage == toPage) {
        return true;
    }
    // ASCII bytes read the same in these pages.
    if (fromPage == 20127 && sharesAscii(toPage)) {
        return true;
    }
    if (fromPage == 437 && (toPage == 1252 || toPage == 28591 || toPage == 65001) &&
        is7bit(0)) {
        return true;
    }
    DataBuffer out;
    out.m_secure = m_secure;
    EncodingConvert conv;
    bool ok = conv.EncConvert(fromPage, toPage, m_text, m_length, out, log);
    // The output replaces the text even after a failure: it may be partial.
    clear();
    (void)appendN(out.getData(), out.getSize());
    return ok;
}

void StringBuffer::ansiToCodePage(uint32_t toPage) {
    DataBuffer out;
    out.m_secure = m_secure;
    LogNull log;
    EncodingConvert conv;
    (void)conv.convertFromAnsi(toPage, m_text, m_length, out, log);
    clear();
    (void)appendN(out.getData(), out.getSize());
}

void StringBuffer::codePageToAnsi(uint32_t fromPage) {
    DataBuffer out;
    out.m_secure = m_secure;
    LogNull log;
    EncodingConvert conv;
    (void)conv.convertToAnsi(fromPage, m_text, m_length, out, log);
    clear();
    (void)appendN(out.getData(), out.getSize());
}

void StringBuffer::utf8ToAnsi() { codePageToAnsi(65001); }

// ---------------------------------------------------------------------------
// Loading a file

bool StringBuffer::loadFromFile(XString& path, LogBase* log) {
    ZavoraHandle h;
    int32_t errorKind = 0;
    if (!openForReadWin32(h, path, errorKind, log)) {
        return false;
    }
    // The full 64-bit size: a file larger than the buffer can hold must not
    // be taken for its size modulo 2^32.
    const int64_t size64 = h.getFileSize64(log);
    if (size64 == 0) {
        return true;
    }
    if (size64 < 0) {
        if (log != nullptr) {
            log->logData("filename", path.getUtf8());
            log->logError("Failed to get file size when loading string from file");
        }
        return false;
    }
    const uint64_t room = 0xFFFFFFFFull - m_length;
    if (static_cast<uint64_t>(size64) + 4 > room) {
        if (log != nullptr) {
            log->logData("filename", path.getUtf8());
            log->logDataInt64("fileSize", size64);
            log->logError("File too large to load into a string");
        }
        return false;
    }
    const uint32_t size = static_cast<uint32_t>(size64);
    if (!expandBy(size + 4)) {
        if (log != nullptr) {
            log->logDataUint32("fileSize", size);
            log->logError("Out of memory reading file into string m_buffer");
        }
        return false;
    }

    const uint32_t oldLength = m_length;
    uint32_t got = 0;
    bool atEof = false;
    if (!h.readBytes(m_text + oldLength, size, got, atEof, log)) {
        m_text[oldLength] = 0;
        if (log != nullptr) {
            log->logData("filename", path.getUtf8());
            log->logError("Failed to read data from file");
        }
        return false;
    }
    if (got != size) {
        m_text[oldLength] = 0;
        if (log != nullptr) {
            log->logDataUint32("filesize", size);
            log->logDataUint32("bytes_received", got);
            log->logData("filename", path.getUtf8());
            log->logError("Failed to read the entire file (3)");
        }
        return false;
    }
    m_length = oldLength + size;
    m_text[m_length] = 0;

    // A byte-order mark is looked for at the start of the file's bytes, and
    // only those bytes are converted: the text already held is not the file.
    const uint8_t* added = reinterpret_cast<const uint8_t*>(m_text + oldLength);
    uint32_t fromPage = 0;
    if (size >= 2 && added[0] == 0xFF && added[1] == 0xFE) {
        fromPage = 1200;
    } else if (size >= 2 && added[0] == 0xFE && added[1] == 0xFF) {
        fromPage = 1201;
    }
    if (fromPage != 0) {
        DataBuffer out;
        out.m_secure = m_secure;
        LogNull nullLog;
        EncodingConvert conv;
        (void)conv.EncConvert(fromPage, 65001, added, size, out, nullLog);
        cutTo(oldLength);
        (void)appendN(out.getData(), out.getSize());
    } else if (size > 3 && added[0] == 0xEF && added[1] == 0xBB && added[2] == 0xBF) {
        removeChunk(oldLength, 3);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Replacing a character in UTF-8 text

void StringBuffer::replaceCharUtf8(char from, char to) {
    if (m_length == 0 || from == 0 || std::memchr(m_text, from, m_length) == nullptr) {
        return;
    }
    if (is7bit(0)) {
        (void)replaceChar(from, to);
        return;
    }
    // Multi-byte text: replace through the multi-form string, so that no
    // byte of a UTF-8 sequence is ever taken for the character.
    XString x;
    x.setSecure(m_secure);
    if (!x.setFromUtf8N(m_text, m_length)) {
        return;
    }
    (void)x.replaceChar(from, to);
    (void)setString(x.getUtf8());
}

}  // namespace zavora
