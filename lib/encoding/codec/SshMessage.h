#pragma once
// Writers and readers of the SSH binary data types (RFC 4251 section 5).

#include <cstdint>

#include "core/base/ByteOrder.h"
#include "core/buffer/DataBuffer.h"

namespace zavora {

class LogBase;
class StringBuffer;
class XString;
class ZavoraBignum;
class mp_int;

// Static helpers that append the SSH data types to a DataBuffer and read them
// back from one. Every message the SSH transport builds or parses goes
// through them, and so do the OpenSSH and PuTTY key blobs of the key loaders,
// so their limits hold for key files too.
//
// All integers are big-endian on the wire. A read position is a byte index
// into the buffer that holds the whole message (type byte included); readers
// take it by reference and move it past what they consumed. Readers never
// read past the end of the buffer. On failure they give no partial output
// and leave the position where it was, except that a string whose data runs
// past the end leaves the position just past its length field.
//
// Limits: a binary string (parseBinaryString and the big-number readers) may
// be at most kMaxBinaryString bytes, a text string (parseString,
// parseXString) at most kMaxTextString bytes.
//
// Writers fail only when the output cannot grow; a failed writer may leave a
// part of its value appended.
class SshMessage {
public:
    static constexpr uint32_t kMaxBinaryString = 99000000;
    static constexpr uint32_t kMaxTextString = 65000;

    // ---- Writers (each appends to `out`) ----

    static bool pack_uint32(uint32_t value, DataBuffer& out);
    static bool pack_byte(uint8_t value, DataBuffer& out);
    // A NUL-terminated text as a string; null gives the empty string.
    static bool pack_string(const char* text, DataBuffer& out);
    static bool pack_sb(const StringBuffer& sb, DataBuffer& out);
    static bool pack_db(const DataBuffer& db, DataBuffer& out);
    static bool pack_binString(const uint8_t* bytes, uint32_t n, DataBuffer& out);
    // An mpint from an unsigned big-endian magnitude: leading zero bytes are
    // dropped and a 00 byte is put in front when the first remaining byte has
    // its top bit set; zero (all-zero or empty) is the empty string.
    static bool pack_mpintBytes(const uint8_t* bytes, uint32_t n, DataBuffer& out);
    // An mpint from a big number. Zero appends the length 0 and reports
    // false (a zero value has no body), as does a failed conversion.
    static bool pack_bignum(const ZavoraBignum& value, DataBuffer& out);

    // ---- Readers ----

    // Fails at or past the end.
    static bool parseByte(const DataBuffer& msg, uint32_t& pos, uint8_t& out);
    // Any non-zero byte is true. Fails at or past the end.
    static bool parseBool(const DataBuffer& msg, uint32_t& pos, bool& out);
    // out is set to 0 first. Fails at or past the end or with fewer than 4
    // bytes left.
    static bool parseUint32(const DataBuffer& msg, uint32_t& pos, uint32_t& out);
    // Clears out and reads n bytes into it. Fails at or past the end or with
    // fewer than n bytes left.
    static bool parseBytes(const DataBuffer& msg, uint32_t& pos, uint32_t n, DataBuffer& out);
    // Appends the string's bytes to out (not cleared). The one reader that
    // logs: "Error 1 parsing binary string" (position at or past the end),
    // "Error 2 ..." (fewer than 4 bytes, with "sz"), "Error 3 ..." (length
    // over kMaxBinaryString), "Error 4 ..." (data past the end, with "sz",
    // "sLen" and "idx").
    static bool parseBinaryString(const DataBuffer& msg, uint32_t& pos, DataBuffer& out,
                                  LogBase& log);
    // Clears out and reads a text string of at most kMaxTextString bytes.
    static bool parseString(const DataBuffer& msg, uint32_t& pos, StringBuffer& out);
    // parseString into an XString (cleared first, set from UTF-8 on success).
    static bool parseXString(const DataBuffer& msg, uint32_t& pos, XString& out);
    // A binary string read as an unsigned big-endian number: the mpint sign
    // is not looked at; the empty string is zero.
    static bool parseBignum(const DataBuffer& msg, uint32_t& pos, mp_int& out, LogBase& log);
    // The same into a ZavoraBignum; the empty string fails too.
    static bool parseZavoraBignum(const DataBuffer& msg, uint32_t& pos, ZavoraBignum& out,
                                  LogBase& log);

    // ---- Message helpers ----

    // DISCONNECT: byte 1, uint32 reason code, string description (the
    // language tag is not read). Errors "Error parsing disconnect (1)", "(2)"
    // and "(3)" for the three fields.
    static bool parseDisconnect(const DataBuffer& msg, uint32_t& reasonCode,
                                StringBuffer& description, LogBase& log);
    // The recipient channel of a channel message: the uint32 after the type
    // byte; -1 when the message is too short.
    static int32_t channelNumOf(const DataBuffer& msg);
    // CHANNEL_DATA: byte 94, uint32 recipient, string data. With lengthOnly
    // only the data length is read into count; otherwise the data is
    // appended to dest and count is the number of bytes appended. A wrong or
    // empty message logs "Parsing MSG_CHANNEL_DATA failed." with "mType"
    // (999999 for an empty payload).
    static bool parseChannelData(const DataBuffer& msg, uint32_t& recipient, uint32_t& count,
                                 bool lengthOnly, DataBuffer* dest, LogBase& log);
    // The "exit-signal" CHANNEL_REQUEST (RFC 4254 section 6.10): byte 98,
    // uint32 recipient, string request type, boolean, string signal name,
    // boolean core dumped, string error message; each field is logged.
    static bool parseExitSignal(const DataBuffer& msg, StringBuffer& signalName, bool& coreDumped,
                                StringBuffer& errorMessage, LogBase& log);
};

// A bounded reader over one message, the way the transport reads every
// field it receives. Each read checks that its whole field lies inside the
// message before it takes anything; a field that does not fit fails the
// read without moving the position and without output, and leaves the
// reader failed, so every later read fails too: a parser may read all its
// fields and test ok() once, and a failure always means that the message
// itself is short or its lengths are wrong (malformed()), except when a
// copy ran out of memory (outOfMemory()).
//
// The reader does not own the bytes: they must outlive it and every view
// it hands out. Limits are those of SshMessage: a binary string (and an
// mpint) at most kMaxBinaryString bytes, a text string at most
// kMaxTextString.
class SshReader {
public:
    // Reads msg from pos on.
    explicit SshReader(const DataBuffer& msg, uint32_t pos = 0);
    SshReader(const uint8_t* data, uint32_t size);

    // The readers on every packet's path are defined below, inline.
    bool byte(uint8_t& out);
    // Any non-zero byte is true.
    bool boolean(bool& out);
    bool u32(uint32_t& out);
    // A string's bytes in place: p points into the message, n is their
    // count (p may be null when n is 0).
    bool view(const uint8_t*& p, uint32_t& n);
    // A string's bytes into out, which is cleared first.
    bool string(DataBuffer& out);
    // A text string into out (cleared first).
    bool text(StringBuffer& out);
    // A text string into out (cleared first, set from UTF-8).
    bool text(XString& out);
    // A string read by a reader of its own (a blob inside a message).
    bool inner(SshReader& out);
    // An mpint read as an unsigned big-endian magnitude (the sign is not
    // looked at); the empty string is zero for mp_int and fails for
    // ZavoraBignum, as SshMessage's readers do.
    bool mpint(mp_int& out);
    bool mpint(ZavoraBignum& out);
    // Passes over n bytes.
    bool skip(uint32_t n);

    bool ok() const { return !m_failed; }
    // A field did not fit in the message.
    bool malformed() const { return m_failed && !m_noMemory; }
    bool outOfMemory() const { return m_noMemory; }
    // Fields read so far (a failed read counts none): a parser that names
    // its fields by number reports fieldsRead() + 1 as the one that failed.
    uint32_t fieldsRead() const { return m_fields; }
    uint32_t pos() const { return m_pos; }
    uint32_t remaining() const { return m_size - m_pos; }
    bool atEnd() const { return m_pos == m_size; }

private:
    // Whether n more bytes lie inside the message; fails the reader when
    // they do not.
    bool have(uint32_t n);
    // The span of the string at the position (length field checked against
    // the limit and the message); fails the reader when it does not fit.
    bool span(uint32_t limit, uint32_t& dataPos, uint32_t& len);
    bool fail(bool noMemory = false);
    // A string loaded as a number by load; the empty string fails when
    // emptyFails.
    template <class Number, class Load>
    bool mpintInto(Number& out, bool emptyFails, Load load);

    const uint8_t* m_data;
    uint32_t m_size;
    uint32_t m_pos;
    uint32_t m_fields = 0;
    bool m_failed = false;
    bool m_noMemory = false;
};

inline SshReader::SshReader(const DataBuffer& msg, uint32_t pos)
    : m_data(msg.getData()),
      m_size(msg.getSize()),
      m_pos(pos <= msg.getSize() ? pos : msg.getSize()),
      m_failed(pos > msg.getSize()) {}

inline SshReader::SshReader(const uint8_t* data, uint32_t size)
    : m_data(data), m_size(data == nullptr ? 0 : size), m_pos(0) {}

inline bool SshReader::fail(bool noMemory) {
    m_failed = true;
    m_noMemory = m_noMemory || noMemory;
    return false;
}

inline bool SshReader::have(uint32_t n) {
    if (m_failed || m_size - m_pos < n) {
        return fail();
    }
    return true;
}

inline bool SshReader::span(uint32_t limit, uint32_t& dataPos, uint32_t& len) {
    if (!have(4)) {
        return false;
    }
    len = loadBe32(m_data + m_pos);
    if (len > limit || m_size - m_pos - 4 < len) {
        return fail();
    }
    dataPos = m_pos + 4;
    return true;
}

inline bool SshReader::byte(uint8_t& out) {
    if (!have(1)) {
        return false;
    }
    out = m_data[m_pos++];
    ++m_fields;
    return true;
}

inline bool SshReader::u32(uint32_t& out) {
    if (!have(4)) {
        return false;
    }
    out = loadBe32(m_data + m_pos);
    m_pos += 4;
    ++m_fields;
    return true;
}

inline bool SshReader::view(const uint8_t*& p, uint32_t& n) {
    uint32_t at = 0;
    uint32_t len = 0;
    if (!span(SshMessage::kMaxBinaryString, at, len)) {
        return false;
    }
    p = len == 0 ? nullptr : m_data + at;
    n = len;
    m_pos = at + len;
    ++m_fields;
    return true;
}

}  // namespace zavora
