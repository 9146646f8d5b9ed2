#pragma once
// The library's certificate object: one parsed X.509 certificate with what is
// known of its private key.

#include <cstdint>

#include "core/base/RefCountedObject.h"
#include "core/text/XString.h"
#include "crypto/pk/SafeBagAttributes.h"
#include "crypto/pk/zvPublicKey.h"
#include "pki/winsys/MsCertificate.h"
#include "pki/x509/ZavoraX509Holder.h"

namespace zavora {

class DataBuffer;
class LogBase;
class StringBuffer;
class SystemCerts;
class ZavoraX509;

// One certificate (a ZavoraX509 held through a ZavoraX509Holder, so there is
// always one, empty until loaded), its private key when one is known (loaded
// from PEM or PKCS #12, or exported from the system key providers), the
// system certificate context and key-provider record through which a stored
// key is reached, and the PKCS #12 bag attributes.
//
// Lifetime: reference-counted. The factories return count 0 (the caller puts
// the object into a CertificateHolder, which takes a reference), except
// createFromX509, which returns count 1 for the caller.
//
// Lock: the object itself. Every operation but getSmartCardPin checks the
// validity magic first (false or null without touching the object when it is
// gone) and holds the lock for its run; the ZavoraX509 operations it calls
// take that object's lock inside it (certificate, then X.509 object).
class Certificate : public RefCountedObject {
public:
    static constexpr uint32_t kMagic = 0xb663fa1du;

    Certificate();
    ~Certificate() override;
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    // ---- Creation (null on failure; count 0 unless said otherwise) ----

    static Certificate* createNew();
    // Context "certCreateFromDer": the record copied in when given, then the
    // certificate or the first member of a PKCS #7 bundle loaded; every member
    // of a bundle is offered to the repository.
    static Certificate* certCreateFromDer(const uint8_t* bytes, uint32_t length,
                                          const KeyProviderInfo* keyInfo, SystemCerts* repository,
                                          LogBase& log);
    // PEM (first CERTIFICATE block), PEM PKCS #7, base64 text (also as
    // UTF-16LE after a byte-order mark) or DER, recognised in that order.
    static Certificate* createFromBinary(const uint8_t* bytes, uint32_t length,
                                         SystemCerts* repository, LogBase& log);
    // PEM certificate, PEM PKCS #7, or base64 of any form createFromBinary
    // takes.
    static Certificate* createFromText(const char* text, uint32_t length,
                                       SystemCerts* repository, LogBase& log);
    // The first "-----BEGIN CERTIFICATE-----" block; its body runs to the
    // next "-----END" or to the end of the input.
    static Certificate* createFromPemCertificate(const char* text, uint32_t length,
                                                 SystemCerts* repository, LogBase& log);
    // A text that begins with "-----BEGIN PKCS7-----".
    static Certificate* createFromPkcs7Pem(const char* text, uint32_t length,
                                           SystemCerts* repository, LogBase& log);
    // Takes ownership of the context (deleted with the certificate, also on
    // failure). The private key is exported unless avoidKeyAccess is set; a
    // key that cannot be exported is not an error.
    static Certificate* createFromMsCert(MsCertificate* msCert, bool avoidKeyAccess,
                                         LogBase& log);
    // A new certificate whose holder takes a reference on x509; count 1.
    static Certificate* createFromX509(ZavoraX509* x509);

    bool isValidCert() const { return m_magic == kMagic; }
    // The held X.509 object (no new reference); null when the magic is gone.
    ZavoraX509* getX509();

    // ---- Reading ----

    bool getDer(DataBuffer& out);
    // Base64 lines of 64 characters, each ended by CRLF, and one more CRLF
    // after a last line that is full.
    bool getDerBase64(StringBuffer& out);
    // One PEM block with CRLF line ends, appended (after a CRLF when the
    // output does not end with one).
    bool getPem(StringBuffer& out);
    bool getSubjectDN(XString& out, LogBase& log);
    bool getIssuerDN(XString& out, LogBase& log);
    bool getSubjectDNValues(XString& out, LogBase& log);
    bool getIssuerDNValues(XString& out, LogBase& log);
    // "CN", "C", "L", "O", "OU", "S"/"ST", "E" or a dotted OID.
    bool getSubjectPart(const char* partName, XString& out, LogBase& log);
    bool getIssuerPart(const char* partName, XString& out, LogBase& log);
    bool getSerialNumber(XString& out, LogBase& log);
    bool getSubjectKeyId(StringBuffer& out, LogBase& log);
    // The authority keyIdentifier bytes, and its base64 text when asked.
    bool getAuthorityKeyId(DataBuffer& out, XString* outText, LogBase& log);
    bool getEmailAddress(XString& out, LogBase& log);
    bool getPublicKeyDer(DataBuffer& out, LogBase& log);
    // The public key loaded into the key container.
    bool getCertPublicKey(_zvPublicKey& key, LogBase& log);
    bool isSelfIssued(LogBase& log);

    // ---- Private key and system context ----

    // The system context, built on first use; null when none can be had.
    MsCertificate* getMsCertificate(LogBase& log);
    // No magic check, no lock.
    bool getSmartCardPin(XString& out);
    bool hasPrivateKey();
    // The held private key in its traditional DER form (PKCS #1 RSA, the
    // OpenSSL DSA sequence, SEC 1 EC) into the wiped, secure output.
    bool getPrivateKeyDer(DataBuffer& out, LogBase& log);
    // The held key, else the key exported through the system context (kept
    // for the next call). notExportable is set when the provider refuses.
    bool certGetPrivateKeyAsDER(DataBuffer& out, bool& notExportable, LogBase& log);
    // Empties the key and loads the DER (marked secure first); false for
    // empty input or a DER that does not load.
    bool setPrivateKeyDer(DataBuffer& der, LogBase& log);

    // Bag attributes filled by the PKCS #12 and PEM code (the owner's lock).
    SafeBagAttributes m_bagAttributes;
    // Read by the system signing code.
    XString m_smartCardPin;

private:
    bool buildMsCertContext(LogBase& log);
    bool namePart(bool subject, const char* partName, XString& out, LogBase& log);
    bool privateKeyToDer(DataBuffer& out, LogBase& log);

    uint32_t m_magic = kMagic;
    ZavoraX509Holder m_x509Holder;
    MsCertificate* m_msCert = nullptr;
    KeyProviderInfo m_keyProviderInfo;
    _zvPublicKey m_privateKey;
};

// Loads key DER (PKCS #1, SEC 1, the OpenSSL DSA sequence, PKCS #8
// PrivateKeyInfo or SubjectPublicKeyInfo) into the emptied container with the
// key forms' loader; the container is empty again when that fails.
bool certLoadKeyDer(_zvPublicKey& key, const DataBuffer& der, LogBase& log);

}  // namespace zavora
