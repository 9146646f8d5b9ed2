#pragma once
// Encoding and decoding of bytes by the name of a binary-to-text encoding.

#include <cstdint>

#include "core/text/StringBuffer.h"
#include "core/text/XString.h"

namespace zavora {

class DataBuffer;
class LogBase;

// Holds the choice of a binary-to-text encoding as its id and encodes bytes
// into text and text into bytes with it. The ids are one table for the whole
// library: they are also the pseudo code pages 1 to 99 of charset names and
// the escaping kinds of template substitution. Used under the lock of the
// public object that contains it.
class _clsEncode {
public:
    _clsEncode();
    virtual ~_clsEncode() = default;
    _clsEncode(const _clsEncode&) = delete;
    _clsEncode& operator=(const _clsEncode&) = delete;

    // Name of an encoding id; "base64" for ids without an encoding (5, 9,
    // every id above 26, and 1).
    static const char* encodingName(int id);
    // Id of an encoding name: '-' and spaces removed, trimmed, case ignored;
    // 1 for a null name, 0 when the name is not recognised.
    static int encodingIdFromName(const char* name);

    void setEncodingId(int id) { m_encodingId = id; }
    int getEncodingId() const { return m_encodingId; }

    // Encodes the bytes with the current id and appends the text to `out`
    // (emptied first unless `append`). False for an id without an encoding.
    bool encodeBytes(const DataBuffer& bytes, XString& out, bool append, LogBase& log);
    // Decodes the text with the current id into `out` (emptied first unless
    // `append`). Uudecoding stores the block's mode and file name here.
    bool decodeText(XString& text, DataBuffer& out, bool append, LogBase& log);
    // The decoder table: decodes `text` (left unchanged) by `id`.
    static bool decodeById(int id, const StringBuffer& text, DataBuffer& out, bool append,
                           LogBase& log);

    // Mode and file name of uuencoded blocks; charset of Q and B words.
    StringBuffer m_uuMode;
    XString m_uuFileName;
    XString m_qbCharset;

private:
    int m_encodingId = 1;
};

}  // namespace zavora
