#pragma once
// What the RSA, DSA and elliptic-curve keys share: the PKCS #8 attributes of
// the key, and the readers of key numbers from JWK and XML texts.

#include "core/base/ZavoraObject.h"
#include "core/text/StringBuffer.h"

namespace zavora {

class Asn1;
class ClsJsonObject;
class ClsXml;
class LogBase;
class mp_int;

// Base of the key objects. Holds the key's PKCS #8 attributes in the ASN.1-as-
// XML form: a `contextSpecific` element (tag 0, constructed) with one
// `sequence` element per attribute, or an empty text when the key has none.
// The text is wiped when it changes or the key goes. No lock: the key's owner
// serialises its use.
class _zvKeyBase : public NonRefCountedObj {
public:
    _zvKeyBase();
    ~_zvKeyBase() override;
    _zvKeyBase(const _zvKeyBase&) = delete;
    _zvKeyBase& operator=(const _zvKeyBase&) = delete;

    // Reads the "Key Attributes" lines that may precede a PEM block:
    //   Key Attributes
    //       X509v3 Key Usage: 80
    //   -----BEGIN ...
    // The trimmed first line must be "key attributes" (any case), else false.
    // Nothing after it: true, attributes unchanged. The attribute lines run up
    // to the first "subject=/" or "issuer=/" (any case), or else to the first
    // "---"; a text without "---" is refused. Only the key usage (a value of at
    // most two hexadecimal characters) is understood; other names are logged
    // and skipped. When there was at least one attribute line, the result
    // replaces the stored attributes. Null text: true.
    bool setKeyAttributes(const char* text, LogBase& log);
    // Appends "Key Attributes" and one line per understood attribute, CR LF
    // ended; nothing (true) when the key has no attributes. False when the
    // stored text does not load as XML.
    bool toKeyAttributesText(StringBuffer& out, LogBase& log);
    // Appends the attributes as ASN.1 to the node (a PrivateKeyInfo SEQUENCE);
    // nothing (true) without attributes. False when the text does not load
    // or convert.
    bool appendKeyAttributesAsn(Asn1& node, LogBase& log);
    void clearKeyAttributes();
    // Copies the other key's attributes (false when memory runs out).
    bool copyKeyAttributes(const _zvKeyBase& other);

    // The attributes text (empty when none).
    StringBuffer m_keyAttributes;
};

// Reads the JWK member (looked up as a path, nothing logged) as base64url,
// padded or not, into the number; the text copy is wiped. False when the
// member is missing or empty or does not decode.
bool loadJwkMpInt(ClsJsonObject& json, const char* member, mp_int& out);
// Takes the content of the object's first child with the tag ("*:" matches
// any namespace prefix), wipes it from the document, and reads it as base64
// into the number. A missing child: "Transfer child content failed." with the
// tag logged as "tag", false.
bool xmlChildToMpInt(ClsXml& xml, const char* tag, mp_int& out, LogBase& log);

}  // namespace zavora
