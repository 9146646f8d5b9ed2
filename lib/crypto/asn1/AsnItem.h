#pragma once
// The light ASN.1 model: a plain owned tree of items whose content is already
// converted by type, and the XML form of ASN.1 built on it.

#include <cstdint>

#include "core/base/ZavoraObject.h"

namespace zavora {

class ClsXml;
class DataBuffer;
class ExtPtrArray;
class LogBase;
class Oid;
class StringBuffer;
class mp_int;

// One ASN.1 value with its content in the form of its type:
//   BOOLEAN (1)                      the value, no data
//   INTEGER (2), OCTET STRING (4),   the content bytes as received
//   19, 20, 22, 23, any other
//   primitive universal tag, every
//   primitive item of another class
//   BIT STRING (3)                   one byte (0 or 1) per bit, first bit first
//   NULL (5)                         none
//   OBJECT IDENTIFIER (6),           32-bit arcs
//   RELATIVE-OID (13)
//   UTF8String (12)                  16-bit units; a character beyond U+FFFF
//                                    is a surrogate pair
//   any constructed item             an owned array of child items
// getCount is the size of the data in the unit of its type (bytes, bits,
// arcs, units; 0 for BOOLEAN, NULL and constructed items).
//
// An item owns its data and, when constructed, its children; a child appended
// to an item passes to it. Byte data is wiped when freed. Items carry no lock:
// a tree belongs to the thread that built or decoded it.
class AsnItem : public NonRefCountedObj {
public:
    AsnItem();
    ~AsnItem() override;
    AsnItem(const AsnItem&) = delete;
    AsnItem& operator=(const AsnItem&) = delete;

    // A new empty item: primitive, universal, tag 0, no data. Null when memory
    // runs out.
    static AsnItem* createNew();

    // Frees the data (and the children) and makes the item empty again.
    void clear();
    // A SEQUENCE with a new empty child array; false when memory runs out.
    bool initSequence();
    // A SEQUENCE owning the array (a new empty one when null).
    bool initSequenceWith(ExtPtrArray* children);
    // An INTEGER holding a copy of the bytes.
    bool setInteger(const uint8_t* bytes, uint32_t n);
    // An OCTET STRING holding a copy of the bytes; nothing changes (false)
    // when n > 0 and no bytes are given.
    bool setOctetString(const uint8_t* bytes, uint32_t n);
    // A primitive item of the tag and class holding a copy of the bytes.
    bool setTagged(uint32_t tag, uint8_t tagClass, const uint8_t* bytes, uint32_t n);

    // Constructed items only: appends the child, which passes to this item.
    // False for a primitive item or no child (the child stays the caller's).
    bool appendItem(AsnItem* child);
    bool appendNull();
    bool appendOctetString(const uint8_t* bytes, uint32_t n);
    // A new OID child holding the Oid's arcs; false without arcs.
    bool appendOid(const Oid& oid);

    // The child at the index of a constructed item, or null.
    AsnItem* getSubItem(int32_t index) const;
    int32_t numSubItems() const;
    // Appends the arcs of an OID or RELATIVE-OID item joined by '.', or
    // "NOT AN OID" for any other item.
    bool getOidText(StringBuffer& out) const;
    // Loads the content bytes as an unsigned big-endian number (zero when
    // there are none); true.
    bool getMpInt(mp_int& out) const;

    bool isConstructed() const { return m_constructed; }
    uint32_t getTag() const { return m_tag; }
    uint8_t getTagClass() const { return m_tagClass; }
    uint32_t getCount() const { return m_count; }
    bool getBool() const { return m_boolValue; }
    // The content of byte-form items (null otherwise or when empty).
    const uint8_t* getBytes() const;
    // The bits of a BIT STRING, one byte each (null otherwise).
    const uint8_t* getBits() const;
    // The arcs of an OID or RELATIVE-OID (null otherwise).
    const uint32_t* getArcs() const;
    // The 16-bit units of a UTF8String (null otherwise).
    const uint16_t* getUnits() const;
    // The children of a constructed item (null otherwise).
    ExtPtrArray* getChildren() const;

    // Appends the DER of the item (X.690 10). False, with part of the
    // encoding possibly appended, for content over the size limits, an OID
    // that breaks the X.690 arc rules, a SET whose members differ in tag
    // number, and items this writer does not write (primitive universal
    // tags other than 1-6, 12, 19, 20, 22, 23; other classes; constructed
    // universal items other than SEQUENCE and SET).
    bool encodeDer(DataBuffer& out) const;
    // Appends the XML form of the item (no white space between elements).
    bool toXml(StringBuffer& out) const;

    // ---- Setters of the typed forms (the decoder's and tests') ----

    bool setBoolean(bool value);
    bool setNull();
    // A BIT STRING of n bits, one byte (0 or 1) each.
    bool setBits(const uint8_t* bits, uint32_t n);
    // An OID (relative: RELATIVE-OID) of the arcs.
    bool setArcs(const uint32_t* arcs, uint32_t n, bool relative);
    // A UTF8String of the units.
    bool setUnits(const uint16_t* units, uint32_t n);
    // A constructed item of the tag and class owning the array (a new empty
    // one when null).
    bool setConstructed(uint32_t tag, uint8_t tagClass, ExtPtrArray* children);

private:
    // The data form the current item holds.
    enum class Form : uint8_t { None, Bytes, Bits, Arcs, Units, Children };

    void freeData();

    bool m_constructed = false;
    uint8_t m_tagClass = 0;
    bool m_boolValue = false;
    Form m_form = Form::None;
    uint32_t m_tag = 0;
    uint32_t m_count = 0;
    void* m_data = nullptr;
};

// Shared state of one item decoding: the abort flag of every nesting level,
// and whether the decoding stopped before the end of its input (an abort, a
// failed value rule, a header that could not be read inside constructed
// content, an item that could not be made, nesting too deep).
struct AsnDecodeState {
    bool abort = false;
    bool incomplete = false;
    bool tooDeep = false;
};

// Reads one identifier and length (X.690 8.1.2, 8.1.3). Returns true when a
// header was read; an end-of-contents pair sets `endOfContents` (header
// length 2). The length is not compared with the bytes that remain, except
// that a nonzero length with nothing after the header fails.
bool parseAsnHeader(const uint8_t* p, uint32_t n, uint32_t& tag, uint8_t& tagClass,
                    bool& constructed, uint32_t& length, uint32_t& headerLength,
                    bool& indefinite, bool& endOfContents, LogBase& log);

// Decodes the elements of the bytes into a new array of items (depth 1 at the
// top). Null for no bytes, on a header that cannot be read in strict mode, on
// a nested level that gives null, when memory runs out for the array, and
// beyond Asn1::kMaxNesting levels ("ASN.1 nesting is too deep."). With
// firstItem, the level ends after its first element. `consumed` counts the
// headers and contents taken.
ExtPtrArray* decodeAsnItems(const uint8_t* p, uint32_t n, bool strict, uint32_t depth,
                            bool firstItem, AsnDecodeState& state, uint32_t& consumed,
                            LogBase& log);

// UTF-8 bytes to 16-bit units: a new array (null for empty text) and its
// count. False with "invalid input byte value" or "invalid count" (see the
// source for the lenient rules).
bool utf8ToUcs2(const uint8_t* p, uint32_t n, uint16_t*& units, uint32_t& count, LogBase& log);

// The first top-level item of the bytes (lenient mode, first item only),
// owned by the caller; null when there is none. `consumed` counts the bytes
// that item and its header took.
AsnItem* decodeAsn(const uint8_t* bytes, uint32_t length, uint32_t& consumed, LogBase& log);

// The XML form of the DER into the cleared output (context "der_to_xml").
// False for empty DER, DER without elements, a decoding that fails, and a
// decoding that stopped before the end of its input (in lenient mode bytes
// after the last top-level element that do not form a header are ignored).
bool der_to_xml(const DataBuffer& der, bool strict, bool firstItemOnly, StringBuffer& out,
                LogBase& log);

// DER of the XML form below the object's current node, into the cleared
// output (context "xml_to_der").
bool xml_to_der(ClsXml& xml, DataBuffer& out, LogBase& log);

// Logs the XML form of the DER (strict, all top-level items) as the named
// value "der_xml"; false only when the XML object cannot be made.
bool logDerAsXml(const DataBuffer& der, LogBase& log);

}  // namespace zavora
