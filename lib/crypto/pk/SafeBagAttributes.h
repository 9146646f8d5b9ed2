#pragma once
// The PKCS #12 bag attributes of one certificate or private key, and their
// "Bag Attributes" text form that precedes a PEM block.

#include "core/base/ZavoraObject.h"
#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArraySb.h"
#include "core/text/StringBuffer.h"

namespace zavora {

class LogBase;

// The friendly name, the local key id and any further attribute, each of the
// latter as a small snippet of the XML form of ASN.1:
//   "<sequence><oid>OID</oid><set /></sequence>"                 (no value)
//   "<sequence><oid>OID</oid><set><octets>B64</octets></set></sequence>"
//   the CSP name (1.3.6.1.4.1.311.17.1) as a BMPString:
//   "<sequence><oid>OID</oid><set><universal tag="30" constructed="0">B64
//    </universal></set></sequence>" (UTF-16BE bytes, no terminator)
// Created empty; the destructor frees the list, the key id and the name. No
// lock: the owner (a certificate, a key taken out of a PEM container)
// serialises its use.
class SafeBagAttributes : public ZavoraObject {
public:
    static constexpr const char* kOidCspName = "1.3.6.1.4.1.311.17.1";
    static constexpr const char* kOidLocalKeySet = "1.3.6.1.4.1.311.17.2";

    SafeBagAttributes() { m_attributes.m_deleteItems = true; }
    ~SafeBagAttributes() override = default;
    SafeBagAttributes(const SafeBagAttributes&) = delete;
    SafeBagAttributes& operator=(const SafeBagAttributes&) = delete;

    // True when there is a friendly name, a local key id or another attribute.
    bool hasAny() const {
        return m_attributes.getSize() != 0 || m_friendlyName.getSize() != 0 ||
               m_localKeyId.getSize() != 0;
    }

    // Reads the "Bag Attributes" block that starts at `text` (a pointer into
    // PEM text). Null text: true. False when the first line is not exactly
    // "Bag Attributes" (trimmed, case ignored) or when no "---" follows. The
    // attribute lines end at the first "---", or earlier at "Key Attributes"
    // (case ignored), else "subject=/", else "issuer=/". Each line holding a
    // ':' goes to setFromText; a refused line does not stop the others.
    bool setBagAttributes(const char* text, LogBase& log);
    // One attribute by its text name (trimmed, case ignored): "localKeyID"
    // (hex, blanks ignored), "friendlyName", "Microsoft CSP Name",
    // "Microsoft Local Key set", or a dotted decimal OID. Any other name:
    // "Unrecognized bag attribute." and false.
    bool setFromText(const StringBuffer& name, const StringBuffer& value, LogBase& log);
    // Appends the snippet of the OID with the value read as hex (blanks
    // ignored); an empty value or "<No Values>" gives the no-value snippet.
    // The OID is escaped for XML. False only when memory runs out.
    bool addXmlSnippet(const char* oid, const StringBuffer& value, LogBase& log);
    // Appends the text form ("Bag Attributes" and one line per attribute,
    // CRLF line ends); nothing and true when there is nothing to write. A list
    // entry that is not well-formed XML ends the output there with false.
    bool exportPemBagAttributes(StringBuffer& out, LogBase& log);

    StringBuffer m_friendlyName;
    DataBuffer m_localKeyId;
    ExtPtrArraySb m_attributes;
};

// True when the text is a dotted decimal OID: at least two arcs of ASCII
// digits separated by single dots, nothing else.
bool isDottedDecimalOid(const char* text);

}  // namespace zavora
