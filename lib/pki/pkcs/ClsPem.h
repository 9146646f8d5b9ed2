#pragma once
// The PEM container: private and public keys, certificates, PKCS #7
// bundles, certificate requests and CRLs read from PEM text and written back.

#include "core/base/ClsBase.h"
#include "core/containers/ExtPtrArray.h"
#include "core/containers/ExtPtrArraySb.h"
#include "core/text/XString.h"
#include "pki/store/SystemCertsHolder.h"

namespace zavora {

class DataBuffer;
class LogBase;
class StringBuffer;
class _zvPublicKey;

// Five lists (private keys as UnshroudedKey2, public keys, certificate
// holders, request bodies and CRL bodies as read) and a repository of its own
// (the SystemCertsHolder part) that receives the certificates. Loads empty the
// lists first. loadPem, loadP7b, the key getters and toPem hold the object's
// lock for their whole run.
class ClsPem : public ClsBase, public SystemCertsHolder {
public:
    // One reference for the caller; null when memory runs out.
    static ClsPem* createNew();
    ~ClsPem() override;

    // Every "-----BEGIN" (or "---- BEGIN") block of the text; a block that
    // fails ("Failed to add PEM item.") makes the result false while later
    // blocks are still read. Text without any block is read as the base64 of
    // one DER key.
    bool loadPem(XString& text, XString& password, LogBase& log);
    bool addPemItem(StringBuffer& type, StringBuffer& body, const char* bagAttributes,
                    const char* keyAttributes, XString& password, LogBase& log);
    // A traditional encrypted key body ("Proc-Type" and "DEK-Info" headers).
    bool decryptPem(StringBuffer& body, XString& password, DataBuffer& out, LogBase& log);
    // The certificates of a PKCS #7 bundle appended to the certificate list.
    bool loadP7b(const DataBuffer& der, LogBase& log);
    bool loadPrivateKey(int index, _zvPublicKey& out, LogBase& log);
    bool getFirstValidPrivateKey(_zvPublicKey& out, LogBase& log);
    bool getFirstValidPublicKey(_zvPublicKey& out, LogBase& log);
    // The lists as PEM text (CRLF line ends) into the cleared output.
    bool toPem(bool withAttributes, bool noKeys, bool noCerts, bool firstCertOnly,
               XString& cipherName, XString& password, XString& out, LogBase& log);
    bool toText(XString& out) override;

    int numPrivateKeys() const { return m_privateKeys.getSize(); }
    int numPublicKeys() const { return m_publicKeys.getSize(); }
    int numCerts() const { return m_certs.getSize(); }
    int numCsrs() const { return m_csrs.getSize(); }
    int numCrls() const { return m_crls.getSize(); }
    ExtPtrArray& certs() { return m_certs; }
    ExtPtrArray& privateKeys() { return m_privateKeys; }

    XString m_publicKeyForm;
    XString m_privateKeyForm;

private:
    ClsPem();
    void clearLists();
    bool addPrivateKey(StringBuffer& body, const char* bagAttributes, const char* keyAttributes,
                       XString& password, LogBase& log);
    bool addCertificate(StringBuffer& body, const char* bagAttributes, LogBase& log);
    bool writeBodies(ExtPtrArraySb& list, const char* label, StringBuffer& out, LogBase& log);

    bool m_appendMode = false;
    ExtPtrArray m_privateKeys;
    ExtPtrArray m_publicKeys;
    ExtPtrArray m_certs;
    ExtPtrArraySb m_csrs;
    ExtPtrArraySb m_crls;
};

// Reads the DEK-Info header of a traditional encrypted body: the cipher name,
// the IV and the base64-decoded bytes after the headers.
bool readDekInfo(StringBuffer& body, XString& cipherName, DataBuffer& iv, DataBuffer& encrypted,
                 LogBase& log);

}  // namespace zavora
