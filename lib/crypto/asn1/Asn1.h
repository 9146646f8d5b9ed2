#pragma once
// The general ASN.1 value: a node of a tree read from BER and written as DER.

#include <cstdint>

#include "core/base/RefCountedObject.h"

namespace zavora {

class ClsXml;
class DataBuffer;
class ExtPtrArray;
class LogBase;
class StringBuffer;
class TreeNode;
class mp_int;

// One ASN.1 value. A primitive node holds its content bytes: up to 4 inside
// the node, 5 or more in an owned content buffer (the content length says
// which). A constructed node holds its children in order (each entry of the
// parts array is a RefCountedObjectOwner with one reference to the child), or,
// after a lazy decoding, its raw content bytes undecoded; the encoder prefers
// the undecoded bytes when both exist.
//
// References: every constructor but createNew, and DecodeToAsn, hand out a
// node with one reference that belongs to the caller (given up with
// decRefCount); appendPart takes over the caller's reference to the child.
// Content buffers and undecoded content are zero-filled when freed.
//
// Locks: every node is its own recursive lock. The tree operations and the
// getters hold the lock of the node they work on (numParts and the type tests
// only read one field); the encoder locks each node while it writes it.
//
// Decoding is bounded: at most kMaxNesting levels of constructed or
// indefinite-length elements in one decoding; deeper input fails it with
// "ASN.1 nesting is too deep.".
class Asn1 : public RefCountedObject {
public:
    // Tag classes.
    static constexpr uint8_t kUniversal = 0;
    static constexpr uint8_t kApplication = 1;
    static constexpr uint8_t kContextSpecific = 2;
    static constexpr uint8_t kPrivate = 3;
    // Universal tag numbers the node code names.
    static constexpr uint32_t kTagBoolean = 1;
    static constexpr uint32_t kTagInteger = 2;
    static constexpr uint32_t kTagBitString = 3;
    static constexpr uint32_t kTagOctetString = 4;
    static constexpr uint32_t kTagNull = 5;
    static constexpr uint32_t kTagOid = 6;
    static constexpr uint32_t kTagRelativeOid = 13;
    static constexpr uint32_t kTagSequence = 16;
    static constexpr uint32_t kTagSet = 17;
    static constexpr uint32_t kTagUtcTime = 23;
    // Deepest nesting one decoding accepts (the top level counts as 1).
    static constexpr uint32_t kMaxNesting = 64;
    // Longest OID content setOid makes.
    static constexpr uint32_t kMaxOidContent = 511;

    Asn1();
    // Frees the content buffer, the parts (releasing the children) and the
    // undecoded content; the node is left universal, primitive, tag 0,
    // length 0.
    ~Asn1() override;
    Asn1(const Asn1&) = delete;
    Asn1& operator=(const Asn1&) = delete;

    // ---- Decoding and encoding (Asn1_Ber.cpp) ----

    // Decodes top-level elements of BER into new nodes appended to `out` (an
    // array of RefCountedObjectOwner, each holding the node's one reference).
    // Stops after maxCount elements (0: no limit), at an end-of-contents pair
    // (counted), or when fewer than 2 bytes remain (a single trailing byte is
    // ignored and not counted). With fullDecode, constructed content is
    // decoded into parts at once; without it definite-length constructed
    // content is kept undecoded (indefinite-length content is always decoded).
    // Errors inside nested content are logged but do not fail the enclosing
    // level, except nesting beyond kMaxNesting, which fails the whole
    // decoding. `consumed` counts the bytes taken. On failure the nodes
    // already appended stay in `out`.
    static bool decodeBer(const uint8_t* bytes, uint32_t length, ExtPtrArray& out,
                          uint32_t maxCount, bool fullDecode, uint32_t& consumed, LogBase& log);
    // Decodes the undecoded content into parts (all elements, in the given
    // mode) and frees the undecoded bytes, also when the decoding fails (the
    // children decoded before the failure stay). True at once when there is no
    // undecoded content; otherwise the decoder's result.
    bool decodeDeferred(bool fullDecode, LogBase& log);
    // Appends the node's encoding. Definite lengths in the fewest bytes, except
    // that a length below 128 read in the long form is written 0x81 nn again;
    // with keepIndefinite, a node read with the indefinite form is written
    // that way again (0x80 ... 00 00). Undecoded content is written as kept.
    // False when a primitive node's content is missing or disagrees with its
    // length, or a child fails (after all children were tried); the output may
    // then hold part of the encoding.
    bool encodeToDer(DataBuffer& out, bool keepIndefinite, LogBase& log);
    // Appends a definite length as encodeToDer writes it.
    static bool writeDerLength(uint32_t length, bool longForm, DataBuffer& out);

    // ---- Tree operations (Asn1.cpp) ----

    // Constructed nodes only: appends the child, taking over the caller's
    // reference. False (the reference stays with the caller) for a primitive
    // node, a null child or when memory runs out.
    bool appendPart(Asn1* child);
    // The child at the index without a new reference; null out of range or
    // when the node has no parts (also while its content is undecoded).
    Asn1* getPart(int32_t index);
    // Number of children; 0 without parts.
    int32_t numParts() const;
    // Removes the child and releases the parent's reference to it.
    bool removePart(int32_t index);

    // ---- Constructors (Asn1.cpp); null when memory runs out ----

    // Universal, primitive, tag 0, length 0, reference count 0: the caller
    // takes the first reference with incRefCount.
    static Asn1* createNew();
    static Asn1* newSequence();
    static Asn1* newSet();
    static Asn1* newContextConstructed(uint32_t tag);
    static Asn1* newNull();
    // INTEGER in the minimal two's-complement form (intToDerBytes).
    static Asn1* newInteger(int32_t value);
    // INTEGER of unsigned big-endian bytes: 0x00 in front when the first byte
    // has its top bit set; leading zero bytes stay. Null for no bytes.
    static Asn1* newUnsignedInteger(const uint8_t* bytes, uint32_t n);
    static Asn1* newIntegerMp(const mp_int& value);
    // BIT STRING of 0x00 (no unused bits) and the bytes; no bytes give empty
    // content (not even the unused-bits octet).
    static Asn1* newBitString(const uint8_t* bytes, uint32_t n);
    static Asn1* newOctetString(const uint8_t* bytes, uint32_t n);
    // Null when the text is no OID (setOid).
    static Asn1* newOid(const char* dottedText);
    // Primitive universal node of the tag whose content is the text's bytes
    // unchanged (null text: empty content).
    static Asn1* newString(uint32_t universalTag, const char* text);
    // UTCTime of the current UTC time, "YYMMDDhhmmssZ".
    static Asn1* newUtcTimeNow();
    // A primitive node of any class and tag holding a copy of the bytes.
    static Asn1* newPrimitive(uint8_t tagClass, uint32_t tag, const uint8_t* bytes, uint32_t n);

    // ---- Type tests: the tag number only, the class is not looked at ----

    bool isBitString() const { return m_tag == kTagBitString; }
    bool isInteger() const { return m_tag == kTagInteger; }
    bool isOctetString() const { return m_tag == kTagOctetString; }
    bool isOid() const { return m_tag == kTagOid; }
    bool isSequence() const { return m_tag == kTagSequence; }

    // ---- Getters (Asn1.cpp) ----

    // Appends the raw content (true, also for empty content).
    bool getContentBytes(DataBuffer& out);
    // Clears the output and writes the content, leaving out the first byte of
    // content that is 3 or more bytes long and begins 00 FF 8x..FF.
    bool getIntegerBytes(DataBuffer& out);
    // getIntegerBytes as single-line standard base64, appended; false for
    // empty content.
    bool getIntegerBase64(StringBuffer& out);
    // The content, without a leading 0x00 when its length is odd and at least
    // 3, as standard base64 with padding (standard) or base64url without
    // padding, appended.
    bool getUnsignedBase64(StringBuffer& out, bool standard);
    // As getUnsignedBase64 after zero bytes were put in front of the content
    // up to minLength bytes.
    bool getUnsignedBase64Padded(StringBuffer& out, bool standard, uint32_t minLength);
    // getIntegerBytes read as an unsigned number; false when empty.
    bool getMpInt(mp_int& out);
    // The low 32 bits of that number; 0 and false when the content is empty.
    bool getIntValue(int32_t& out);
    int32_t asInt();
    // Tag 3 only: clears the output and writes the content without its
    // unused-bits octet.
    bool getBitString(DataBuffer& out);
    // The bit string's bytes decoded as one element whose integer bytes are
    // loaded as an unsigned number.
    bool getBitStringMpInt(mp_int& out, LogBase& log);
    // The same element's integer bytes as single-line standard base64,
    // appended.
    bool getBitStringIntegerBase64(StringBuffer& out, LogBase& log);
    // The content (any tag) as an unsigned number.
    bool getOctetStringMpInt(mp_int& out, LogBase& log);
    // Tag 6 only: clears the output and writes the dotted text. False for
    // other tags, for content without a finished subidentifier, and for an arc
    // that does not fit in 32 bits.
    bool getOidText(StringBuffer& out);
    // The node becomes a primitive OBJECT IDENTIFIER (tag 6) of the dotted
    // text. False, node unchanged, when the text is no OID: a syntax error, an
    // arc beyond 32 bits, a first arc above 2, a second arc above 39 under a
    // first arc of 0 or 1, or more than kMaxOidContent content bytes.
    bool setOid(const char* dottedText);
    // Reads an RSASSA-PSS AlgorithmIdentifier: the hash id, the
    // mask-generation hash id and the salt length (32 when absent).
    bool parseRsaSsaPssParams(int32_t& hashId, int32_t& mgfHashId, int32_t& saltLen,
                              LogBase& log);

    // ---- The XML form of ASN.1 (Asn1_Xml.cpp) ----

    // A new tree (one reference for the caller) from the XML form of ASN.1
    // below the object's current node; null when that node cannot be
    // converted. Holds the object's lock and its document's lock.
    static Asn1* xmlToAsn(ClsXml& xml, LogBase& log);

    // ---- Fields ----

    // Tag class, kUniversal .. kPrivate.
    uint8_t m_tagClass = kUniversal;
    bool m_primitive = true;
    // Read with the indefinite length form.
    bool m_indefinite = false;
    // Length read in the long form.
    bool m_longFormLength = false;
    uint32_t m_tag = 0;
    // Content bytes of a primitive node; for a constructed one the length
    // read from the input (0 for nodes built by code).
    uint32_t m_contentLength = 0;

private:
    friend class Asn1Decoder;
    friend class Asn1XmlReader;

    // Replaces the content of a primitive node by a copy of the bytes, inline
    // or in a new content buffer; false when memory runs out (node unchanged).
    bool setContent(const uint8_t* bytes, uint32_t n);
    // The content bytes (inline or in the buffer, by the length); null when a
    // long content has no buffer or the buffer disagrees with the length.
    const uint8_t* contentPtr() const;
    // The first element decoded from the bytes of the BIT STRING (one
    // reference for the caller); null, with the getters' messages, when the
    // node is no BIT STRING, holds no bytes or they do not decode.
    Asn1* decodeBitStringElement(LogBase& log);
    // Creates the empty parts array when absent.
    bool ensureParts();
    // The size of the node's encoding; false, silently, when it cannot be
    // encoded (the conditions encodeToDer reports).
    bool derSize(bool keepIndefinite, uint64_t& size);
    // Writes the encoding of a node whose derSize succeeded; false when the
    // tree changed under the writer or the output cannot grow.
    bool writeDer(DataBuffer& out, bool keepIndefinite);
    // The encoding done child by child into scratch buffers, logging what
    // fails; used only to report why derSize failed.
    bool encodeReporting(DataBuffer& out, bool keepIndefinite, LogBase& log);
    void freeContent();
    // A new node with one reference for the caller.
    static Asn1* newWithRef();
    // A new constructed node with an empty parts array and one reference.
    static Asn1* newConstructedEmpty(uint8_t tagClass, uint32_t tag);

    uint8_t m_inline[4] = {0, 0, 0, 0};
    DataBuffer* m_content = nullptr;
    DataBuffer* m_undecoded = nullptr;
    ExtPtrArray* m_parts = nullptr;
};

// The tag number of the high tag number form (X.690 8.1.2.4.2), read from
// p[pos] (just after the 0x1F identifier bits) on, pos advanced past it:
// base-128 octets, most significant first, 0x80 set on all but the last; at
// most 4 of them. False with "premature end of BER encoding (B)" when the
// bytes end inside them, "cannot parse BER tag > 4 octets", or "error in BER
// encoding: tag number begins with a zero octet." (the first octet may not
// have bits 7 to 1 all zero: read anyway, 1F 00 would be an end-of-contents
// in disguise and 1F 80 05 a second spelling of tag 5, neither written back
// as read).
bool readHighTagNumber(const uint8_t* p, uint32_t n, uint32_t& pos, uint32_t& tag, LogBase& log);

// Decodes the first top-level element fully (context "DecodeToAsn") and
// returns it with one reference for the caller; null when decoding fails or
// there is no element. `consumed` counts the bytes the decoder took.
Asn1* DecodeToAsn(const uint8_t* bytes, uint32_t length, uint32_t& consumed, LogBase& log);
// The same without a context, in lazy mode.
Asn1* decodeToAsnQuiet(const uint8_t* bytes, uint32_t length, LogBase& log);
// The minimal two's-complement big-endian bytes of the value (1 to 4) into
// out; returns their count.
uint32_t intToDerBytes(int32_t value, uint8_t out[4]);

}  // namespace zavora
