/*
 * Builds, edits and reads trees of ASN.1 nodes. A node carries either content bytes or, when
 * constructed, a list of children wrapped in reference owners. The factories hand the caller one
 * reference, which appendPart passes on to the parent. Content enters through setContent and is
 * read through contentPtr, on which the getters for integers, bit strings, octet strings, OIDs and
 * base64 text are built. Methods that lock a node call others that lock it again, so the lock has
 * to be re-entrant. Buffers that may hold key material are marked m_secure before bytes go in.
 */
#include "crypto/asn1/Asn1.h"

#include <cstring>
#include <new>

#include "core/base/CritSecExitor.h"
#include "core/base/RefCountedObjectOwner.h"
#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/StringBuffer.h"
#include "core/time/ZavoraSysTime.h"
#include "crypto/asn1/AsnOidText.h"
#include "crypto/bignum/mp_int.h"
#include "crypto/hash/HashAlgorithm.h"
#include "encoding/codec/ContentCoding.h"

namespace zavora {

// ---------------------------------------------------------------------------
// Life of a node
// ---------------------------------------------------------------------------

Asn1::Asn1() = default;

// Each child loses only the reference this parent held, so a child that someone else still
// references lives on.
Asn1::~Asn1() {
    freeContent();
    if (m_parts != nullptr) {
        // The entries are RefCountedObjectOwners: deleting them releases the
        // children.
        m_parts->removeAllObjects();
        delete m_parts;
        m_parts = nullptr;
    }
    if (m_undecoded != nullptr) {
        delete m_undecoded;  // wiped: m_secure is set on every undecoded buffer
        m_undecoded = nullptr;
    }
    m_tagClass = kUniversal;
    m_primitive = true;
    m_tag = 0;
    m_contentLength = 0;
}

// Leaves the node with empty inline content: length 0 makes contentPtr look at m_inline again, so
// no path reaches the deleted buffer.
void Asn1::freeContent() {
    if (m_content != nullptr) {
        delete m_content;  // m_secure: zero-filled before it is released
        m_content = nullptr;
    }
    // The volatile writes keep the compiler from dropping the wipe as a dead store, which it could
    // otherwise do when the node is about to be destroyed.
    for (uint8_t& b : m_inline) {
        *static_cast<volatile uint8_t*>(&b) = 0;
    }
    m_contentLength = 0;
}

// Adds no reference of its own, unlike newWithRef; null when memory runs out.
Asn1* Asn1::createNew() { return new (std::nothrow) Asn1(); }

// The factories below start here. The caller owns the one reference added, and a factory that
// fails midway gives the node up with decRefCount.
Asn1* Asn1::newWithRef() {
    Asn1* node = new (std::nothrow) Asn1();
    if (node != nullptr) {
        node->incRefCount();
    }
    return node;
}

// Content of up to 4 bytes lives in m_inline, longer content in a heap buffer. For the short form
// `bytes` must not point into this node's own content, because the old content is wiped before the
// copy.
bool Asn1::setContent(const uint8_t* bytes, uint32_t n) {
    if (n > 4) {
        DataBuffer* buf = DataBuffer::createNew();
        if (buf == nullptr) {
            return false;
        }
        // Set before the bytes arrive, so the buffer is also wiped when the append fails and it is
        // deleted.
        buf->m_secure = true;
        if (!buf->ensureCapacity(n) || !buf->append(bytes, n)) {
            delete buf;
            return false;
        }
        // The old content goes only once the new buffer is complete; when memory runs out, the
        // node keeps what it had.
        freeContent();
        m_content = buf;
    } else {
        freeContent();
        if (n > 0) {
            memcpy(m_inline, bytes, n);
        }
    }
    // Must come after freeContent, which resets the length to 0. The length also tells contentPtr
    // which storage to read.
    m_contentLength = n;
    return true;
}

// The length alone picks the storage. Empty content gives a non-null pointer to m_inline, so
// callers have to test m_contentLength as well; null means that the heap buffer is absent or its
// size disagrees with the length.
const uint8_t* Asn1::contentPtr() const {
    if (m_contentLength <= 4) {
        return m_inline;
    }
    if (m_content == nullptr || m_content->getSize() != m_contentLength) {
        return nullptr;
    }
    return m_content->getData();
}

// The list is made on first use. m_deleteItems makes it delete its owners, through which the
// references to the children are released.
bool Asn1::ensureParts() {
    if (m_parts == nullptr) {
        m_parts = ExtPtrArray::createNew();
        if (m_parts == nullptr) {
            return false;
        }
        m_parts->m_deleteItems = true;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Tree operations
// ---------------------------------------------------------------------------

bool Asn1::appendPart(Asn1* child) {
    // On success the parent takes over the caller's reference and the caller must not release it;
    // on false the caller still owns it. A primitive node takes no children.
    CritSecExitor lock(this);
    if (m_primitive || child == nullptr || !ensureParts()) {
        return false;
    }
    RefCountedObjectOwner* owner = RefCountedObjectOwner::createNew(child);
    if (owner == nullptr) {
        return false;
    }
    if (!m_parts->appendObject(owner)) {
        owner->m_obj = nullptr;  // the reference stays with the caller
        delete owner;
        return false;
    }
    return true;
}

Asn1* Asn1::getPart(int32_t index) {
    // The pointer returned is borrowed: no reference is added, so it stays good only while the
    // parent keeps the child or the caller holds a reference of its own.
    CritSecExitor lock(this);
    if (m_parts == nullptr) {
        return nullptr;
    }
    auto* owner = static_cast<RefCountedObjectOwner*>(m_parts->elementAt(index));
    if (owner == nullptr) {
        return nullptr;
    }
    return static_cast<Asn1*>(owner->m_obj);
}

int32_t Asn1::numParts() const { return m_parts == nullptr ? 0 : m_parts->getSize(); }

bool Asn1::removePart(int32_t index) {
    // If the parent held the last reference, the child is destroyed here, and pointers obtained
    // earlier from getPart go stale.
    CritSecExitor lock(this);
    if (m_parts == nullptr) {
        return false;
    }
    ZavoraObject* owner = m_parts->removeAt(index);
    if (owner == nullptr) {
        return false;
    }
    delete owner;  // releases the parent's reference
    return true;
}

// ---------------------------------------------------------------------------
// Constructors
// ---------------------------------------------------------------------------

Asn1* Asn1::newConstructedEmpty(uint8_t tagClass, uint32_t tag) {
    Asn1* node = newWithRef();
    if (node == nullptr) {
        return nullptr;
    }
    node->m_tagClass = tagClass;
    node->m_tag = tag;
    node->m_primitive = false;
    // The list is created at once, so an empty SEQUENCE or SET already has one before its first
    // child arrives.
    if (!node->ensureParts()) {
        node->decRefCount();
        return nullptr;
    }
    return node;
}

Asn1* Asn1::newPrimitive(uint8_t tagClass, uint32_t tag, const uint8_t* bytes, uint32_t n) {
    Asn1* node = newWithRef();
    if (node == nullptr) {
        return nullptr;
    }
    node->m_tagClass = tagClass;
    node->m_tag = tag;
    // With n at 0 the node is valid and empty whatever `bytes` is, as newNull needs. A null
    // pointer with a length above 0 is refused.
    if (n > 0 && (bytes == nullptr || !node->setContent(bytes, n))) {
        node->decRefCount();
        return nullptr;
    }
    return node;
}

Asn1* Asn1::newSequence() { return newConstructedEmpty(kUniversal, kTagSequence); }

Asn1* Asn1::newSet() { return newConstructedEmpty(kUniversal, kTagSet); }

Asn1* Asn1::newContextConstructed(uint32_t tag) {
    return newConstructedEmpty(kContextSpecific, tag);
}

Asn1* Asn1::newNull() { return newPrimitive(kUniversal, kTagNull, nullptr, 0); }

// Writes the shortest two's-complement form, highest byte first, and returns its length, 1 to 4.
// For example 0 gives 00, 128 gives 00 80 (the 00 keeps it positive) and -128 gives 80.
uint32_t intToDerBytes(int32_t value, uint8_t out[4]) {
    const uint32_t u = static_cast<uint32_t>(value);
    uint8_t be[4] = {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
                     static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
    // Drop sign-extension bytes while the next byte still carries the sign.
    uint32_t start = 0;
    // The bound of 3 always leaves one byte, so 0 and -1 still produce content. For 128 the bytes
    // are 00 00 00 80: two zeros go, and the third stays because the next byte has its top bit
    // set.
    if (value >= 0) {
        while (start < 3 && be[start] == 0x00 && (be[start + 1] & 0x80) == 0) {
            ++start;
        }
    } else {
        while (start < 3 && be[start] == 0xFF && (be[start + 1] & 0x80) != 0) {
            ++start;
        }
    }
    const uint32_t n = 4 - start;
    memcpy(out, be + start, n);
    return n;
}

Asn1* Asn1::newInteger(int32_t value) {
    uint8_t bytes[4];
    const uint32_t n = intToDerBytes(value, bytes);
    return newPrimitive(kUniversal, kTagInteger, bytes, n);
}

// An ASN.1 INTEGER is signed, so a first byte with its top bit set would read as negative. 7F is
// stored as it is, 80 becomes 00 80.
Asn1* Asn1::newUnsignedInteger(const uint8_t* bytes, uint32_t n) {
    if (bytes == nullptr || n == 0) {
        return nullptr;
    }
    if ((bytes[0] & 0x80) == 0) {
        return newPrimitive(kUniversal, kTagInteger, bytes, n);
    }
    DataBuffer tmp;
    tmp.m_secure = true;  // private-key numbers pass through here
    // The UINT32_MAX test comes first because n + 1 would wrap to 0 and reserve nothing.
    if (n == UINT32_MAX || !tmp.ensureCapacity(n + 1) || !tmp.appendByte(0) ||
        !tmp.append(bytes, n)) {
        return nullptr;
    }
    return newPrimitive(kUniversal, kTagInteger, tmp.getData(), tmp.getSize());
}

// The number is written without a sign byte; newUnsignedInteger adds the 00 where it is needed and
// returns null if no bytes came out.
Asn1* Asn1::newIntegerMp(const mp_int& value) {
    DataBuffer tmp;
    tmp.m_secure = true;
    if (!value.appendUnsignedBytes(tmp)) {
        return nullptr;
    }
    return newUnsignedInteger(tmp.getData(), tmp.getSize());
}

Asn1* Asn1::newBitString(const uint8_t* bytes, uint32_t n) {
    if (bytes == nullptr || n == 0) {
        return newPrimitive(kUniversal, kTagBitString, nullptr, 0);
    }
    DataBuffer tmp;
    tmp.m_secure = true;
    // The first content byte of a BIT STRING counts the unused bits in its last byte. It is 0 here
    // because the input is whole bytes; getBitString leaves it out again.
    if (n == UINT32_MAX || !tmp.ensureCapacity(n + 1) || !tmp.appendByte(0) ||
        !tmp.append(bytes, n)) {
        return nullptr;
    }
    return newPrimitive(kUniversal, kTagBitString, tmp.getData(), tmp.getSize());
}

Asn1* Asn1::newOctetString(const uint8_t* bytes, uint32_t n) {
    // A null pointer is turned into length 0, which gives an empty string; newPrimitive would
    // refuse null with a length.
    return newPrimitive(kUniversal, kTagOctetString, bytes, bytes == nullptr ? 0 : n);
}

Asn1* Asn1::newOid(const char* dottedText) {
    Asn1* node = newWithRef();
    if (node == nullptr) {
        return nullptr;
    }
    // setOid also sets the tag and the primitive mark. Text it cannot convert means the new node
    // is released and null returned.
    if (!node->setOid(dottedText)) {
        node->decRefCount();
        return nullptr;
    }
    return node;
}

// The bytes are stored as they stand, without the terminating zero, so the caller has to choose a
// tag that suits their encoding. Null text makes an empty string.
Asn1* Asn1::newString(uint32_t universalTag, const char* text) {
    const uint32_t n = text == nullptr ? 0 : static_cast<uint32_t>(strlen(text));
    return newPrimitive(kUniversal, universalTag, reinterpret_cast<const uint8_t*>(text), n);
}

// UTCTime has two-digit fields and a year without its century: 2024-03-05 14:07:09 becomes
// 240305140709Z.
Asn1* Asn1::newUtcTimeNow() {
    ZavoraSysTime now;
    now.getCurrentGmt();
    const uint32_t fields[6] = {static_cast<uint32_t>(now.m_year % 100), now.m_month, now.m_day,
                                now.m_hour, now.m_minute, now.m_second};
    uint8_t text[13];
    for (int i = 0; i < 6; ++i) {
        // Field i fills positions 2i and 2i + 1, tens first; a month of 3 gives '0' and '3'. The
        // six fields take 12 bytes and the Z is the 13th.
        text[2 * i] = static_cast<uint8_t>('0' + (fields[i] / 10) % 10);
        text[2 * i + 1] = static_cast<uint8_t>('0' + fields[i] % 10);
    }
    text[12] = 'Z';
    return newPrimitive(kUniversal, kTagUtcTime, text, 13);
}

// ---------------------------------------------------------------------------
// Getters
// ---------------------------------------------------------------------------

bool Asn1::getContentBytes(DataBuffer& out) {
    // Adds to `out` without clearing it, unlike getIntegerBytes. An empty or constructed node adds
    // nothing and still gives true, so callers that need bytes must check the size.
    CritSecExitor lock(this);
    if (m_contentLength == 0 || !m_primitive) {
        return true;
    }
    const uint8_t* p = contentPtr();
    return p == nullptr || out.appendExact(p, m_contentLength);
}

namespace {

// The content with the 00 FF 8x..FF rule of getIntegerBytes: how many leading
// bytes to leave out.
uint32_t integerSkip(const uint8_t* p, uint32_t n) {
    // Only this exact pattern loses its first byte: 00 FF 90 gives 1, while 00 C0 12 gives 0 and
    // keeps its leading 00. The length test comes first so that p[2] is not read past short
    // content.
    return (n >= 3 && p[0] == 0x00 && p[1] == 0xFF && p[2] >= 0x80) ? 1 : 0;
}

}  // namespace

// `out` is replaced. A constructed or empty node leaves it empty with a result of true, which is
// why getIntegerBase64 and getMpInt test the size too.
bool Asn1::getIntegerBytes(DataBuffer& out) {
    CritSecExitor lock(this);
    out.clear();
    const uint8_t* p = m_primitive ? contentPtr() : nullptr;
    if (p == nullptr || m_contentLength == 0) {
        return true;
    }
    const uint32_t skip = integerSkip(p, m_contentLength);
    return out.appendExact(p + skip, m_contentLength - skip);
}

bool Asn1::getIntegerBase64(StringBuffer& out) {
    CritSecExitor lock(this);
    DataBuffer bytes;
    bytes.m_secure = true;
    if (!getIntegerBytes(bytes) || bytes.getSize() == 0) {
        return false;
    }
    return ContentCoding::encodeBase64(bytes.getData(), bytes.getSize(), out);
}

namespace {

// Base64 of unsigned content: a leading 0x00 of content of odd length of at
// least 3 is left out; standard base64 with padding, or base64url without.
bool appendUnsignedBase64(const uint8_t* p, uint32_t n, bool standard, StringBuffer& out) {
    // Content of 257 bytes, a 00 ahead of a 256-byte number, is encoded as 256 bytes. Content of
    // 256 bytes that starts with 00 has an even length and is encoded whole, so a fixed-width
    // number keeps its zero.
    if (n >= 3 && (n & 1) != 0 && p[0] == 0x00) {
        ++p;
        --n;
    }
    if (standard) {
        return ContentCoding::encodeBase64(p, n, out);
    }
    if (!ContentCoding::encodeBase64Url(p, n, out)) {
        return false;
    }
    while (out.lastChar() == '=') {
        out.shorten(1);
    }
    return true;
}

}  // namespace

bool Asn1::getUnsignedBase64(StringBuffer& out, bool standard) {
    CritSecExitor lock(this);
    const uint8_t* p = m_primitive ? contentPtr() : nullptr;
    // A constructed node has no content of its own to encode: nothing is appended and the result
    // is true.
    if (p == nullptr) {
        return true;
    }
    return appendUnsignedBase64(p, m_contentLength, standard, out);
}

bool Asn1::getUnsignedBase64Padded(StringBuffer& out, bool standard, uint32_t minLength) {
    CritSecExitor lock(this);
    const uint8_t* p = m_primitive ? contentPtr() : nullptr;
    if (p == nullptr) {
        return true;
    }
    // With minLength 32, content of 33 bytes (00 and a 32-byte number) takes this branch and loses
    // its 00, giving 32 bytes.
    if (m_contentLength >= minLength) {
        return appendUnsignedBase64(p, m_contentLength, standard, out);
    }
    DataBuffer padded;
    padded.m_secure = true;
    // With minLength 32, content of 31 bytes gets one 00 in front. The padded length is even, so
    // appendUnsignedBase64 leaves that zero in place.
    if (!padded.appendByteN(0, minLength - m_contentLength) || !padded.append(p, m_contentLength)) {
        return false;
    }
    return appendUnsignedBase64(padded.getData(), padded.getSize(), standard, out);
}

bool Asn1::getMpInt(mp_int& out) {
    CritSecExitor lock(this);
    DataBuffer bytes;
    bytes.m_secure = true;
    if (!getIntegerBytes(bytes) || bytes.getSize() == 0) {
        return false;
    }
    // The bytes are loaded as a magnitude without a sign, so FF gives 255 and a leading 00 does
    // not change the value.
    return out.loadUnsignedBytes(bytes.getData(), static_cast<int>(bytes.getSize()));
}

bool Asn1::getIntValue(int32_t& out) {
    CritSecExitor lock(this);
    // Set before anything can fail, so `out` is 0 whenever the result is false.
    out = 0;
    mp_int n;
    if (!getMpInt(n)) {
        return false;
    }
    out = static_cast<int32_t>(n.getUint32());
    return true;
}

// Gives 0 both for a stored 0 and for content that cannot be read; getIntValue tells the two
// apart.
int32_t Asn1::asInt() {
    int32_t v = 0;
    return getIntValue(v) ? v : 0;
}

bool Asn1::getBitString(DataBuffer& out) {
    CritSecExitor lock(this);
    // A wrong tag returns before `out` is cleared, so the caller's buffer is then unchanged.
    if (m_tag != kTagBitString) {
        return false;
    }
    out.clear();
    const uint8_t* p = m_primitive ? contentPtr() : nullptr;
    // Content of one byte holds just the unused-bits count: the bit string is empty, which is a
    // success with nothing in `out`.
    if (p == nullptr || m_contentLength <= 1) {
        return true;
    }
    return out.append(p + 1, m_contentLength - 1);
}

// Handles a BIT STRING whose bytes are themselves an encoded element: the unused-bits byte is
// taken off and the rest decoded into a new tree. The caller owns the node returned and must
// release it with decRefCount.
Asn1* Asn1::decodeBitStringElement(LogBase& log) {
    CritSecExitor lock(this);
    DataBuffer bits;
    bits.m_secure = true;
    if (!getBitString(bits)) {
        log.logError("Failed to get bit string from ASN.1");
        return nullptr;
    }
    if (bits.getSize() == 0) {
        log.logError("ASN.1 is empty.");
        return nullptr;
    }
    uint32_t consumed = 0;
    return DecodeToAsn(bits.getData(), bits.getSize(), consumed, log);
}

bool Asn1::getBitStringMpInt(mp_int& out, LogBase& log) {
    Asn1* inner = decodeBitStringElement(log);
    if (inner == nullptr) {
        return false;
    }
    // The number is copied out and the result kept before the release, since the decoded tree may
    // be destroyed by it.
    const bool ok = inner->getMpInt(out);
    inner->decRefCount();
    return ok;
}

bool Asn1::getBitStringIntegerBase64(StringBuffer& out, LogBase& log) {
    Asn1* inner = decodeBitStringElement(log);
    if (inner == nullptr) {
        return false;
    }
    // The text is produced while the decoded element is still held; after the release `inner` must
    // not be used.
    const bool ok = inner->getIntegerBase64(out);
    inner->decRefCount();
    return ok;
}

bool Asn1::getOctetStringMpInt(mp_int& out, LogBase& log) {
    CritSecExitor lock(this);
    DataBuffer bytes;
    bytes.m_secure = true;
    if (!getContentBytes(bytes)) {
        log.logError("Failed to get octet string from ASN.1");
        return false;
    }
    // getContentBytes gives true for empty and constructed nodes too, so this test is what stops
    // them from being loaded as a number.
    if (bytes.getSize() == 0) {
        log.logError("ASN.1 is empty.");
        return false;
    }
    return out.loadUnsignedBytes(bytes.getData(), static_cast<int>(bytes.getSize()));
}

// ---------------------------------------------------------------------------
// Object identifiers
// ---------------------------------------------------------------------------

bool Asn1::getOidText(StringBuffer& out) {
    CritSecExitor lock(this);
    // A wrong tag leaves `out` as it was; beyond this point it is cleared, and a conversion that
    // yields no text counts as a failure.
    if (m_tag != kTagOid) {
        return false;
    }
    out.clear();
    const uint8_t* p = m_primitive ? contentPtr() : nullptr;
    if (p == nullptr) {
        return false;
    }
    return oidContentToText(p, m_contentLength, false, out) && out.getSize() > 0;
}

bool Asn1::setOid(const char* dottedText) {
    CritSecExitor lock(this);
    uint8_t content[kMaxOidContent];
    uint32_t n = 0;
    // The text is converted into a local array before the node is touched, so bad text leaves the
    // node with its old content and children.
    if (!oidTextToContent(dottedText, content, sizeof(content), n)) {
        return false;
    }
    // The node becomes primitive, so children and undecoded bytes from its former state must not
    // remain beside the new content.
    if (m_parts != nullptr) {
        m_parts->removeAllObjects();
        delete m_parts;
        m_parts = nullptr;
    }
    if (m_undecoded != nullptr) {
        delete m_undecoded;
        m_undecoded = nullptr;
    }
    if (!setContent(content, n)) {
        return false;
    }
    m_primitive = true;
    m_tag = kTagOid;
    return true;
}

// ---------------------------------------------------------------------------
// RSASSA-PSS parameters
// ---------------------------------------------------------------------------

namespace {

// The OID of an AlgorithmIdentifier as a digest id (0 becomes SHA-1); false
// when the OID is missing or unreadable.
bool hashIdOfAlgId(Asn1* algId, const char* logName, int32_t& id, LogBase& log) {
    // The OID is the first part of an AlgorithmIdentifier. The pointer is borrowed from the tree,
    // so there is nothing to release.
    Asn1* oid = algId == nullptr ? nullptr : algId->getPart(0);
    StringBuffer text;
    if (oid == nullptr || !oid->getOidText(text)) {
        return false;
    }
    log.logDataSb(logName, text);
    // `id` is written only once the OID has been read; on the false return above it keeps the
    // caller's value.
    id = hashAlgIdFromOid(text);
    if (id == 0) {
        id = 1;
    }
    return true;
}

}  // namespace

// Reads an AlgorithmIdentifier: part 0 is the RSASSA-PSS OID, part 1 the parameters. Use the three
// results only when it returns true, because hashId may already be set when a later part turns out
// to be missing.
bool Asn1::parseRsaSsaPssParams(int32_t& hashId, int32_t& mgfHashId, int32_t& saltLen,
                                LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "parseRsaSsaPssParams");
    hashId = 0;
    mgfHashId = 0;
    saltLen = 0;
    Asn1* oid = getPart(0);
    if (oid == nullptr) {
        return false;
    }
    StringBuffer oidText;
    if (!oid->getOidText(oidText) || !oidText.equals("1.2.840.113549.1.1.10")) {
        log.logError("Expected OID of 1.2.840.113549.1.1.10");
        log.logDataSb("oid", oidText);
        return false;
    }
    Asn1* params = getPart(1);
    if (params == nullptr) {
        return false;
    }
    // RSASSA-PSS-params (RFC 8017, A.2.3), taken by position.
    Asn1* hashAlg = params->getPart(0);
    // The first parameter is a tagged wrapper: its part 0 is the hash AlgorithmIdentifier, in
    // which hashIdOfAlgId looks up the OID.
    if (hashAlg == nullptr ||
        !hashIdOfAlgId(hashAlg->getPart(0), "rsaSsaPssHashAlgOid", hashId, log)) {
        return false;
    }
    // The mask generation entry is one level deeper: wrapper, then its AlgorithmIdentifier, then
    // part 1 of that, which is the AlgorithmIdentifier of the hash. Each step passes a null on, so
    // a single test at the end covers a gap at any level.
    Asn1* maskGen = params->getPart(1);
    Asn1* mgfAlgId = maskGen == nullptr ? nullptr : maskGen->getPart(0);
    Asn1* mgfHash = mgfAlgId == nullptr ? nullptr : mgfAlgId->getPart(1);
    if (mgfHash == nullptr ||
        !hashIdOfAlgId(mgfHash, "rsaSsaPssMaskGenAlgOid", mgfHashId, log)) {
        return false;
    }
    saltLen = 32;
    Asn1* saltElem = params->getPart(2);
    Asn1* saltInt = saltElem == nullptr ? nullptr : saltElem->getPart(0);
    // A salt length present in the parameters replaces the value set above: an INTEGER with
    // content 14 (hex) gives 20.
    if (saltInt != nullptr) {
        int32_t v = 0;
        (void)saltInt->getIntValue(v);
        saltLen = v;
        log.logDataLong("saltLen", saltLen);
    }
    return true;
}

}  // namespace zavora
