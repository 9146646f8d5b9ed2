/*
 * Writes SSH wire values to a DataBuffer and reads them back in two styles. The static readers
 * work on a position the caller holds; their string forms get bounds from readSpan, and both
 * big-number forms go through parseBinaryString. The longer message helpers chain these readers in
 * wire order and stop at the first failure. SshReader holds position, field count and failure
 * state itself, so a chain of reads can be tested once at its end.
 */
#include "encoding/codec/SshMessage.h"

#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/bignum/ZavoraBignum.h"
#include "crypto/bignum/mp_int.h"

namespace zavora {

namespace {

// Where a string's data lies, once its length field has been checked.
struct StringSpan {
    uint32_t dataPos = 0;
    uint32_t length = 0;
};

enum class SpanResult { Ok, AtEnd, ShortLength, TooLong, PastEnd };

// Reads the length field of a string at pos and checks it against the limit
// and the buffer. Ok and PastEnd move pos past the length field (Ok: past
// the data too); the other results leave it unchanged. Callers compare the
// 64-bit sum so that a huge length cannot wrap around the end.
SpanResult readSpan(const DataBuffer& msg, uint32_t& pos, uint32_t limit, StringSpan& span) {
    const uint32_t size = msg.getSize();
    if (pos >= size) {
        return SpanResult::AtEnd;
    }
    // pos is below size here, so the subtraction cannot wrap, while pos + 4 could for a pos near
    // the top of the range.
    if (size - pos < 4) {
        return SpanResult::ShortLength;
    }
    const uint32_t len = loadBe32(msg.getData() + pos);
    if (len > limit) {
        return SpanResult::TooLong;
    }
    pos += 4;
    // The span is filled before the end check because the PastEnd case logs the length.
    span.dataPos = pos;
    span.length = len;
    // With size 10 and a string at 0, pos is now 4: length 6 ends at 10 and fits, length 7 gives
    // 11 and PastEnd with pos left at 4.
    if (static_cast<uint64_t>(pos) + len > size) {
        return SpanResult::PastEnd;
    }
    pos += len;
    return SpanResult::Ok;
}

bool appendLength(uint32_t n, DataBuffer& out) {
    uint8_t be[4];
    storeBe32(be, n);
    return out.append(be, 4);
}

}  // namespace

// ---- Writers ----

bool SshMessage::pack_uint32(uint32_t value, DataBuffer& out) { return appendLength(value, out); }

bool SshMessage::pack_byte(uint8_t value, DataBuffer& out) { return out.appendByte(value); }

bool SshMessage::pack_string(const char* text, DataBuffer& out) {
    const uint32_t n = text == nullptr ? 0 : static_cast<uint32_t>(std::strlen(text));
    return pack_binString(reinterpret_cast<const uint8_t*>(text), n, out);
}

bool SshMessage::pack_sb(const StringBuffer& sb, DataBuffer& out) {
    return pack_binString(reinterpret_cast<const uint8_t*>(sb.getString()), sb.getSize(), out);
}

bool SshMessage::pack_db(const DataBuffer& db, DataBuffer& out) {
    return pack_binString(db.getData(), db.getSize(), out);
}

bool SshMessage::pack_binString(const uint8_t* bytes, uint32_t n, DataBuffer& out) {
    // A null pointer overrides n, so the length field agrees with what follows: four zero bytes
    // and no data.
    if (bytes == nullptr) {
        n = 0;
    }
    if (!appendLength(n, out)) {
        return false;
    }
    return n == 0 || out.append(bytes, n);
}

bool SshMessage::pack_mpintBytes(const uint8_t* bytes, uint32_t n, DataBuffer& out) {
    if (bytes == nullptr) {
        n = 0;
    }
    while (n > 0 && *bytes == 0) {
        ++bytes;
        --n;
    }
    // An mpint is signed, so a top bit left in front would read as negative. 00 00 80 01 is
    // stripped to 80 01 and goes out as length 3 and 00 80 01.
    const bool prefix = n > 0 && (bytes[0] & 0x80) != 0;
    if (!appendLength(n + (prefix ? 1 : 0), out)) {
        return false;
    }
    if (prefix && !out.appendByte(0)) {
        return false;
    }
    return n == 0 || out.append(bytes, n);
}

bool SshMessage::pack_bignum(const ZavoraBignum& value, DataBuffer& out) {
    DataBuffer body;
    body.m_secure = true;
    const bool converted = value.toSshMpintBody(body);
    // The body is packed even after a failed conversion, so a false result does not mean that out
    // is unchanged.
    if (!pack_db(body, out)) {
        return false;
    }
    return converted && body.getSize() != 0;
}

// ---- Readers ----

bool SshMessage::parseByte(const DataBuffer& msg, uint32_t& pos, uint8_t& out) {
    if (pos >= msg.getSize()) {
        return false;
    }
    out = msg.getData()[pos++];
    return true;
}

bool SshMessage::parseBool(const DataBuffer& msg, uint32_t& pos, bool& out) {
    uint8_t b = 0;
    if (!parseByte(msg, pos, b)) {
        return false;
    }
    out = b != 0;
    return true;
}

bool SshMessage::parseUint32(const DataBuffer& msg, uint32_t& pos, uint32_t& out) {
    out = 0;
    const uint32_t size = msg.getSize();
    if (pos >= size || size - pos < 4) {
        return false;
    }
    out = loadBe32(msg.getData() + pos);
    pos += 4;
    return true;
}

bool SshMessage::parseBytes(const DataBuffer& msg, uint32_t& pos, uint32_t n, DataBuffer& out) {
    out.clear();
    const uint32_t size = msg.getSize();
    // Zero bytes asked for at the end still fail, since the first test does not look at n;
    // SshReader::skip(0) passes there on a reader that has not failed.
    if (pos >= size || size - pos < n) {
        return false;
    }
    if (!out.append(msg.getData() + pos, n)) {
        return false;
    }
    pos += n;
    return true;
}

bool SshMessage::parseBinaryString(const DataBuffer& msg, uint32_t& pos, DataBuffer& out,
                                   LogBase& log) {
    StringSpan span;
    switch (readSpan(msg, pos, kMaxBinaryString, span)) {
        case SpanResult::AtEnd:
            log.logError("Error 1 parsing binary string");
            return false;
        case SpanResult::ShortLength:
            log.logError("Error 2 parsing binary string");
            log.logDataUint32("sz", msg.getSize());
            return false;
        case SpanResult::TooLong:
            log.logError("Error 3 parsing binary string");
            return false;
        // pos already stands past the length field, so idx is where the data starts: a length of 7
        // at 0 in 10 bytes logs sz 10, sLen 7 and idx 4.
        case SpanResult::PastEnd:
            log.logError("Error 4 parsing binary string");
            log.logDataUint32("sz", msg.getSize());
            log.logDataUint32("sLen", span.length);
            log.logDataUint32("idx", pos);
            return false;
        case SpanResult::Ok:
            break;
    }
    if (span.length == 0) {
        return true;
    }
    if (!out.append(msg.getData() + span.dataPos, span.length)) {
        // readSpan has already moved pos over the data; four before the data is the length field,
        // where the call began.
        pos = span.dataPos - 4;
        log.logError("Out of memory.");
        return false;
    }
    return true;
}

bool SshMessage::parseString(const DataBuffer& msg, uint32_t& pos, StringBuffer& out) {
    out.clear();
    StringSpan span;
    if (readSpan(msg, pos, kMaxTextString, span) != SpanResult::Ok) {
        return false;
    }
    if (!out.appendN(msg.getData() + span.dataPos, span.length)) {
        pos = span.dataPos - 4;
        return false;
    }
    return true;
}

bool SshMessage::parseXString(const DataBuffer& msg, uint32_t& pos, XString& out) {
    out.clear();
    StringBuffer sb;
    if (!parseString(msg, pos, sb)) {
        return false;
    }
    return out.setFromUtf8N(sb.getString(), sb.getSize());
}

bool SshMessage::parseBignum(const DataBuffer& msg, uint32_t& pos, mp_int& out, LogBase& log) {
    // Key files read private values through here: the copy is wiped.
    DataBuffer bytes;
    bytes.m_secure = true;
    const uint32_t start = pos;
    if (!parseBinaryString(msg, pos, bytes, log)) {
        return false;
    }
    // The length is at most kMaxBinaryString, so it fits an int. As the bytes are a plain
    // magnitude, 00 80 and 80 both load as 128.
    if (!out.loadUnsignedBytes(bytes.getData(), static_cast<int>(bytes.getSize()))) {
        pos = start;
        log.logError("Out of memory.");
        return false;
    }
    return true;
}

bool SshMessage::parseZavoraBignum(const DataBuffer& msg, uint32_t& pos, ZavoraBignum& out,
                                   LogBase& log) {
    DataBuffer bytes;
    bytes.m_secure = true;
    const uint32_t start = pos;
    if (!parseBinaryString(msg, pos, bytes, log)) {
        return false;
    }
    // An empty string is refused here, so the zero that pack_bignum writes reads back through
    // parseBignum but not through this method.
    if (!out.fromBigEndian(bytes.getData(), bytes.getSize())) {
        pos = start;
        log.logError("Invalid or empty bignum.");
        return false;
    }
    return true;
}

// ---- Message helpers ----

bool SshMessage::parseDisconnect(const DataBuffer& msg, uint32_t& reasonCode,
                                 StringBuffer& description, LogBase& log) {
    reasonCode = 0;
    description.clear();
    uint32_t pos = 0;
    uint8_t type = 0;
    if (!parseByte(msg, pos, type) || type != 1) {
        log.logError("Error parsing disconnect (1)");
        return false;
    }
    if (!parseUint32(msg, pos, reasonCode)) {
        log.logError("Error parsing disconnect (2)");
        return false;
    }
    if (!parseString(msg, pos, description)) {
        log.logError("Error parsing disconnect (3)");
        return false;
    }
    return true;
}

int32_t SshMessage::channelNumOf(const DataBuffer& msg) {
    // The type byte is passed over unchecked, so the caller must know that this is a channel
    // message: 5E 00 00 00 03 gives 3.
    uint32_t pos = 1;
    uint32_t num = 0;
    if (!parseUint32(msg, pos, num)) {
        return -1;
    }
    return static_cast<int32_t>(num);
}

bool SshMessage::parseChannelData(const DataBuffer& msg, uint32_t& recipient, uint32_t& count,
                                  bool lengthOnly, DataBuffer* dest, LogBase& log) {
    recipient = 0;
    count = 0;
    uint32_t pos = 0;
    uint8_t type = 0;
    if (msg.getSize() == 0 || !parseByte(msg, pos, type) || type != 94 ||
        !parseUint32(msg, pos, recipient)) {
        log.logError("Parsing MSG_CHANNEL_DATA failed.");
        log.logDataLong("mType", msg.getSize() == 0 ? 999999 : msg.getData()[0]);
        return false;
    }
    uint32_t n = 0;
    const uint32_t lenPos = pos;
    // A successful parseUint32 leaves pos within the message, so the subtraction cannot wrap. Only
    // the message bounds n here; kMaxBinaryString is not applied.
    if (!parseUint32(msg, pos, n) || n > msg.getSize() - pos) {
        log.logError("Parsing MSG_CHANNEL_DATA failed.");
        log.logDataLong("mType", type);
        return false;
    }
    if (lengthOnly) {
        count = n;
        return true;
    }
    pos = lenPos;
    if (dest == nullptr) {
        return false;
    }
    const uint32_t before = dest->getSize();
    // pos is back at the length field, hence the 4: type and recipient take five bytes, so the
    // length lies at 5 and the data at 9.
    if (!dest->append(msg.getData() + pos + 4, n)) {
        log.logError("Out of memory.");
        return false;
    }
    // dest may already hold earlier data, so the count is its growth and not its size.
    count = dest->getSize() - before;
    return true;
}

bool SshMessage::parseExitSignal(const DataBuffer& msg, StringBuffer& signalName, bool& coreDumped,
                                 StringBuffer& errorMessage, LogBase& log) {
    uint32_t pos = 0;
    uint8_t type = 0;
    uint32_t channel = 0;
    StringBuffer requestType;
    bool wantReply = false;
    coreDumped = false;
    // Neither the type byte nor the request type below is compared with an expected value; the
    // caller has to have picked the message.
    if (!parseByte(msg, pos, type) || !parseUint32(msg, pos, channel)) {
        return false;
    }
    // What is logged goes out as soon as it is read, so a message cut short still shows the fields
    // before the break.
    log.logDataUint32("channelNum", channel);
    if (!parseString(msg, pos, requestType)) {
        return false;
    }
    log.logDataSb("requestType", requestType);
    if (!parseBool(msg, pos, wantReply) || !parseString(msg, pos, signalName)) {
        return false;
    }
    log.logDataSb("signalName", signalName);
    if (!parseBool(msg, pos, coreDumped)) {
        return false;
    }
    log.logDataBool("coreDumped", coreDumped);
    if (!parseString(msg, pos, errorMessage)) {
        return false;
    }
    log.logDataSb("errorMessage", errorMessage);
    return true;
}

// ---- SshReader ----

bool SshReader::boolean(bool& out) {
    uint8_t b = 0;
    if (!byte(b)) {
        return false;
    }
    out = b != 0;
    return true;
}

bool SshReader::string(DataBuffer& out) {
    uint32_t at = 0;
    uint32_t len = 0;
    if (!span(SshMessage::kMaxBinaryString, at, len)) {
        return false;
    }
    out.clear();
    if (len != 0 && !out.append(m_data + at, len)) {
        return fail(true);
    }
    // The position is stored last: when the copy fails it still points at the length field.
    m_pos = at + len;
    ++m_fields;
    return true;
}

bool SshReader::text(StringBuffer& out) {
    uint32_t at = 0;
    uint32_t len = 0;
    if (!span(SshMessage::kMaxTextString, at, len)) {
        return false;
    }
    out.clear();
    if (!out.appendN(m_data + at, len)) {
        return fail(true);
    }
    m_pos = at + len;
    ++m_fields;
    return true;
}

bool SshReader::text(XString& out) {
    StringBuffer sb;
    if (!text(sb)) {
        return false;
    }
    out.clear();
    if (!out.setFromUtf8N(sb.getString(), sb.getSize())) {
        return fail(true);
    }
    return true;
}

bool SshReader::inner(SshReader& out) {
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    if (!view(p, n)) {
        return false;
    }
    // The new reader points into the same bytes and has its own failure state, so a parser must
    // test ok() on both. An empty string gives a reader that is at its end from the start.
    out = SshReader(p, n);
    return true;
}

template <class Number, class Load>
bool SshReader::mpintInto(Number& out, bool emptyFails, Load load) {
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    const uint32_t start = m_pos;
    if (!view(p, n)) {
        return false;
    }
    // emptyFails is tested first, so load is not called for an empty string that is to be refused.
    if ((n == 0 && emptyFails) || !load(out, p, n)) {
        // The field is given back: the reader fails where it began.
        m_pos = start;
        // view has counted the field; taking it back keeps fieldsRead() + 1 the number of the one
        // that failed.
        --m_fields;
        // An empty string is reported as malformed(), a refused load of real bytes as
        // outOfMemory().
        return fail(n != 0);
    }
    return true;
}

bool SshReader::mpint(mp_int& out) {
    return mpintInto(out, false, [](mp_int& v, const uint8_t* p, uint32_t n) {
        return v.loadUnsignedBytes(p, static_cast<int>(n));
    });
}

bool SshReader::mpint(ZavoraBignum& out) {
    return mpintInto(out, true, [](ZavoraBignum& v, const uint8_t* p, uint32_t n) {
        return v.fromBigEndian(p, n);
    });
}

// Bytes passed over are not counted as a field, so fieldsRead() does not change.
bool SshReader::skip(uint32_t n) {
    if (!have(n)) {
        return false;
    }
    m_pos += n;
    return true;
}

}  // namespace zavora
