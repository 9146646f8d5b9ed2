#pragma once
// The parsed form of one X.509 certificate: its DER and the certificate in
// the XML form of ASN.1, read by fixed paths.

#include <cstdint>

#include "core/base/RefCountedObject.h"
#include "core/buffer/DataBuffer.h"

namespace zavora {

class ClsXml;
class ExtPtrArraySb;
class LogBase;
class StringBuffer;
class SystemCerts;
class XString;
class ZavoraSysTime;

// One certificate. The DER is kept as loaded and converted once, at load
// time, into the XML form of ASN.1 held in a ClsXml tree whose root is the
// outer Certificate `sequence`; every getter finds its field by evaluating
// fixed paths there. Only verifyCertSignature decodes the DER again, to get
// the exact signed bytes.
//
// Lock: the object is its own recursive lock (RefCountedObject). Every
// operation that touches the DER, the caches or the tree holds it for its
// whole run, since navigation moves the tree's single current node; each one
// leaves the current node on the root. verifyCertSignature takes this lock,
// then the issuer's.
//
// Lifetime: reference count 0 at creation; holders add and drop references
// and the object deletes itself with the last one. A second load replaces the
// DER and the tree and empties both caches.
class ZavoraX509 : public RefCountedObject {
public:
    ZavoraX509();
    ~ZavoraX509() override;
    ZavoraX509(const ZavoraX509&) = delete;
    ZavoraX509& operator=(const ZavoraX509&) = delete;

    // A new empty certificate object; null when memory runs out.
    static ZavoraX509* createNew();

    // ---- Loading (ZavoraX509.cpp) ----

    // Context "loadX509Der", then loadX509DerAlt without a repository.
    bool loadX509Der(const DataBuffer& der, LogBase& log);
    // Loads a certificate, or the first certificate of a PKCS #7 bundle (a
    // ContentInfo whose SignedData carries certificates). Input that is
    // neither fails with "DER is not an X.509 certificate.". With a
    // repository, every certificate of a bundle is also offered to it.
    bool loadX509DerAlt(const uint8_t* bytes, uint32_t length, SystemCerts* repository,
                        LogBase& log);
    // Appends the DER.
    bool getDer(DataBuffer& out);

    // ---- Names (ZavoraX509_Names.cpp) ----

    // The subject (subject true) or issuer Name as DN text into the cleared
    // output: one part per RDN, ", " between them, each "NAME=value" with
    // names or the value alone without. False (empty text) when the Name
    // cannot be reached; an empty Name gives an empty text and true.
    bool dn_getDN(bool subject, bool withNames, XString& out, LogBase& log);
    // The value of the first attribute with the OID in the issuer or subject
    // Name, appended to the cleared output.
    bool getIssuerPart(const char* oid, XString& out, LogBase& log);
    bool getSubjectPart(const char* oid, XString& out, LogBase& log);
    bool getIssuerC(XString& out, LogBase& log);
    bool getSubjectC(XString& out, LogBase& log);
    bool getIssuerCN(XString& out, LogBase& log);
    bool getSubjectCN(XString& out, LogBase& log);
    bool getIssuerE(XString& out, LogBase& log);
    bool getSubjectE(XString& out, LogBase& log);
    bool getIssuerL(XString& out, LogBase& log);
    bool getSubjectL(XString& out, LogBase& log);
    bool getIssuerO(XString& out, LogBase& log);
    bool getSubjectO(XString& out, LogBase& log);
    bool getIssuerOU(XString& out, LogBase& log);
    bool getSubjectOU(XString& out, LogBase& log);
    bool getIssuerS(XString& out, LogBase& log);
    bool getSubjectS(XString& out, LogBase& log);

    // ---- Fields and extensions (ZavoraX509_Fields.cpp) ----

    // Appends the serialNumber content as upper-case hex, two digits a byte
    // (a leading 00 byte of the DER stays).
    bool getSerialNumber(XString& out);
    // notBefore (true) or notAfter as UTC; UTCTime years above 49 are 19xx.
    bool getValidityTime(bool notBefore, ZavoraSysTime& out, LogBase& log);
    // Now (UTC, whole seconds) before notBefore or after notAfter; a bound
    // that cannot be read counts as the earliest time.
    bool isExpired(LogBase& log);
    // Where the time (seconds since 1970, UTC) lies against the validity:
    // -1 before notBefore, 0 within, 1 after notAfter (an unreadable bound
    // counts as the earliest time).
    int32_t validityAt(int64_t unixSeconds, LogBase& log);
    // The extnValue of the first extension with the OID, decoded and written
    // into the cleared output in the XML form of ASN.1. False, silently, when
    // the certificate has no such extension.
    bool getExtensionValue(const char* oid, StringBuffer& out, LogBase& log);
    // The keyIdentifier of the subject or authority key identifier extension
    // as base64 text; false when absent or empty.
    bool getSubjectKeyIdentifier(StringBuffer& out, LogBase& log);
    bool getAuthorityKeyIdentifier(StringBuffer& out, LogBase& log);
    // From the subject alternative names, into the cleared output: an
    // otherName first gives a "SubjectAltName" XML listing; an rfc822Name
    // first (or second) gives that address; otherwise the dNSNames joined by
    // ','. False with "Unexpected SubjectAltName" when nothing was found.
    bool getRfc822Name(XString& out, LogBase& log);
    // The subject's emailAddress attribute, else getRfc822Name.
    bool getEmailAddress(XString& out, LogBase& log);

    // ---- Subject alternative names (ZavoraX509_Fields.cpp) ----

    // Appends to out, in certificate order, the raw content of each
    // GeneralName of the primitive choice with this context tag (1
    // rfc822Name, 2 dNSName, 6 URI, 7 iPAddress). False, with out untouched,
    // when the certificate has no subjectAltName extension.
    bool getSubjectAltNames(int32_t tag, ExtPtrArraySb& out, LogBase& log);

    // ---- Keys and trust checks (ZavoraX509_Keys.cpp) ----

    // Into the cleared output: for DSA and EC keys the whole
    // SubjectPublicKeyInfo DER (not cached); for any other algorithm the
    // subjectPublicKey bits (for RSA the PKCS #1 RSAPublicKey), cached.
    bool x509_getPublicKey(DataBuffer& out, LogBase& log);
    // The digest (hash name as hashAlgIdFromNameChecked reads it) of the
    // SubjectPublicKeyInfo DER, appended to the output in the named encoding
    // ("base64", "hex", "hexlower", ...).
    bool getSpkiFingerprint(const StringBuffer& hashName, const StringBuffer& encodingName,
                            XString& out, LogBase& log);
    // A comma-separated pin set: hash name, encoding name, then the pins.
    // True when the SPKI fingerprint equals one of the pins (compared in lower
    // case when the encoding name begins with "hex").
    bool matchesPinSet(XString& pinSet, LogBase& log);
    // The issuer's values-only DN text equals the subject's, byte for byte.
    bool isSelfIssued(LogBase& log);
    // With an authority key identifier here and a subject key identifier on
    // the candidate, whether they are equal; otherwise whether the issuer's
    // serialNumber attribute (when present) equals the candidate's serial and
    // the issuer CN equals the candidate's subject CN.
    bool isIssuedBy(ZavoraX509& candidate, LogBase& log);

    // ---- Path constraints (ZavoraX509_Constraints.cpp) ----
    //
    // Read from the DER (strictly: definite lengths, nothing past an
    // element's end). Each reader returns false for a certificate whose
    // tbsCertificate or extension cannot be read, and then leaves its outputs
    // as "absent".

    // The certificate's version: 1, 2 or 3 (the [0] field plus one).
    bool getVersion(int32_t& version, LogBase& log);
    // basicConstraints: present, its cA flag, and its pathLenConstraint (-1
    // when absent; a value above 255 reads as 255).
    bool getBasicConstraints(bool& present, bool& isCa, int32_t& pathLen, LogBase& log);
    // keyUsage: present and its bits, bit 0 (digitalSignature) as 1, ...,
    // bit 5 (keyCertSign) as 0x20, bit 8 (decipherOnly) as 0x100.
    bool getKeyUsage(bool& present, uint32_t& bits, LogBase& log);
    // The dotted OIDs of the critical extensions, comma-separated, into the
    // cleared output.
    bool getCriticalExtensionOids(StringBuffer& out, LogBase& log);
    // The first critical extension outside basicConstraints, keyUsage,
    // extendedKeyUsage, subjectAltName, the two key identifiers and
    // certificatePolicies: true with its dotted OID in the cleared output.
    // False when there is none (or the extensions cannot be read: see
    // getCriticalExtensionOids).
    bool findUnsupportedCriticalExtension(StringBuffer& oid, LogBase& log);
    // The extnValue (the OCTET STRING's content) of the first id-ce
    // extension 2.5.29.<arc>, into the cleared output, with its critical
    // flag; true with present false when there is none.
    bool getCeExtension(uint8_t arc, bool& present, bool& critical, DataBuffer& value,
                        LogBase& log);
    // extendedKeyUsage: present, and the purposes it lists as kEku* bits.
    static constexpr uint32_t kEkuServerAuth = 1;
    static constexpr uint32_t kEkuClientAuth = 2;
    static constexpr uint32_t kEkuEmailProtection = 4;
    static constexpr uint32_t kEkuAny = 8;
    static constexpr uint32_t kEkuOther = 16;
    bool getExtKeyUsage(bool& present, uint32_t& purposes, LogBase& log);
    // The subject key's kind (kKey*) and size in bits: the RSA modulus
    // length, the EC curve's size (0 for a curve not known here), 0 for DSA
    // and others.
    static constexpr int32_t kKeyOther = 0;
    static constexpr int32_t kKeyRsa = 1;
    static constexpr int32_t kKeyEc = 2;
    static constexpr int32_t kKeyDsa = 3;
    bool getKeyStrength(int32_t& kind, int32_t& bits, LogBase& log);
    // True, with the algorithm's name in the cleared output, when the
    // certificate's signatureAlgorithm digests with MD2, MD5 or SHA-1
    // (RSASSA-PSS included, whose default digest is SHA-1).
    bool getWeakSignatureDigest(StringBuffer& name, LogBase& log);
    // The profile rules of RFC 5280 enforced on a certificate of a path:
    // a serial number that is not zero and at most 20 octets, no extension
    // twice, no critical authority key identifier, an RSA modulus of whole
    // bytes and, for an issuer, a subject that is not empty. Each broken
    // rule is logged on its own line; false when any is.
    bool checkProfile(bool asIssuer, LogBase& log);
    // The DER of the subject Name and of the SubjectPublicKeyInfo, into the
    // cleared outputs.
    bool getSubjectNameDer(DataBuffer& out, LogBase& log);
    bool getIssuerNameDer(DataBuffer& out, LogBase& log);
    bool getSpkiDer(DataBuffer& out, LogBase& log);

    // ---- Signature (ZavoraX509_Verify.cpp) ----

    // True when the certificate's signature verifies with the issuer's key
    // (with its own key when it is self-issued and no issuer is passed). The
    // digest is the one its signatureAlgorithm names; the algorithm must
    // match the issuer key's type. This says nothing of trust: a self-issued
    // certificate that verifies is only that. When the trusted-root cache
    // holds a root of the same subject, the certificate's key must also equal
    // that root's.
    bool verifyCertSignature(ZavoraX509* issuer, LogBase& log);
    // Compares this certificate's public key with the key of the root
    // certificate DER: true when equal.
    bool matchesTrustedRootKey(const DataBuffer& rootDer, LogBase& log);

private:
    // Leaves the tree's current node on the root.
    void toRoot();
    // Evaluates the path on a LogNull; true when it succeeds. The output is
    // emptied first.
    bool pathText(const char* path, XString& out);
    bool pathMove(const char* path);
    // The issuer (subject false) or subject Name made the current node.
    bool moveToName(bool subject);
    // Checks the certificate shape the getters rely on.
    bool hasCertificateShape();
    bool getNamePart(bool subject, const char* oid, XString& out, LogBase& log);
    // The Extensions SEQUENCE made the current node.
    bool moveToExtensions();
    // The SubjectPublicKeyInfo algorithm OID; false when absent.
    bool getSpkiAlgorithmOid(StringBuffer& out);
    // The DER of the SubjectPublicKeyInfo into the SPKI cache when empty.
    bool ensureSpkiDer(LogBase& log);

    // Bytes last returned by x509_getPublicKey for a key other than DSA or EC.
    DataBuffer m_publicKeyCache;
    // DER of the SubjectPublicKeyInfo, filled by the first fingerprint.
    DataBuffer m_spkiCache;
    // The certificate's DER (for PKCS #7 input, its first certificate's).
    DataBuffer m_der;
    // The certificate in the XML form of ASN.1 (null when memory ran out).
    ClsXml* m_xml = nullptr;
};

// Appends one RDN (the tree's current node, a `set`) as text: ", " first when
// the output is not empty, then with names "NAME=" and the value of its first
// AttributeTypeAndValue (further values of a multi-valued RDN are left out).
// A value holding a comma is written between double quotes. False, nothing
// appended, when the node is no `set` of a `sequence` starting with an `oid`.
bool x509RdnToText(ClsXml& rdn, bool withNames, XString& out, LogBase& log);

// Rewrites a DN text ("CN=a, O=b, C=c") to the slash form ("CN=a/O=b/C=c")
// used by PEM "subject=" and "issuer=" lines: the first occurrence of each of
// ", CN=", ", SN=", ", SERIALNUMBER=", ", C=", ", L=", ", ST=", ", S=",
// ", STREET=", ", O=", ", OU=", ", T=", ", G=", ", E=", ", UID=", ", DC="
// loses its ", " for a "/".
void dnCommaToSlashForm(XString& dn);

}  // namespace zavora
