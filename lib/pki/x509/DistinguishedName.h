#pragma once
// One X.501 Name held in the XML form of ASN.1, rendered as distinguished-name
// text; and distinguished-name text turned into a DER Name.

#include "core/base/ZavoraObject.h"

namespace zavora {

class Asn1;
class ClsXml;
class DataBuffer;
class LogBase;
class XString;

// Owns a ClsXml tree whose root `sequence` holds the RDNs, each a `set` of
// `sequence` elements of an `oid` and a value element. When the tree cannot
// be created (no memory) the object has none and every operation fails. No
// lock of its own: toDnString moves the tree's current node, so one object is
// rendered by one thread at a time.
class DistinguishedName : public ZavoraObject {
public:
    DistinguishedName();
    ~DistinguishedName() override;
    DistinguishedName(const DistinguishedName&) = delete;
    DistinguishedName& operator=(const DistinguishedName&) = delete;

    // Replaces the held Name by the first element of the DER (lenient
    // der_to_xml). On a conversion failure the tree is cleared. The result is
    // the conversion's.
    bool loadDer(const DataBuffer& der, LogBase& log);
    // Appends the Name as text (context "toDnString"): the RDNs in order,
    // ", " between them, each as x509RdnToText writes it with attribute
    // names. At most 101 RDNs are rendered; an RDN that is refused does not
    // stop the walk. An empty Name logs "Nothing in DistinguishedName".
    void toDnString(XString& out, LogBase& log);

private:
    ClsXml* m_xml = nullptr;
};

// Distinguished-name text ("CN=Test CA, O=Example Org, C=US") to a new Name
// SEQUENCE, one single-valued RDN per comma-separated part, in text order
// (one reference for the caller; null only when memory runs out). A ','
// between double quotes or after a backslash does not cut; one pair of quotes
// around a value is removed, backslashes stay. Names are matched exactly (CN,
// L, ST or S, O, OU, C, STREET, SN, SERIALNUMBER, E, DC); any other is logged
// as "Unrecognized distinguished name attribute." with "dnAttr" and "dnValue"
// and skipped. Values with a byte of 0x80 or above are UTF8String; otherwise
// IA5String for DC or a value holding '@' or '&', PrintableString for C,
// UTF8String for the rest.
Asn1* dnTextToAsn1(const char* text, LogBase& log);
// The DER of dnTextToAsn1 into the cleared output; true whenever the Name was
// built.
bool dnTextToDer(const char* text, DataBuffer& out, LogBase& log);

}  // namespace zavora
