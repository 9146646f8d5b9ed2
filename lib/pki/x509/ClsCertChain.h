#pragma once
// A certificate chain as a TLS endpoint presents it: the certificates in
// chain order, with access to the private key of the first.

#include <cstdint>

#include "core/base/ClsBase.h"
#include "core/containers/ExtPtrArray.h"

namespace zavora {

class Certificate;
class DataBuffer;
class LogBase;
class StringBuffer;

// Reference counted (ClsBase, count 1 for the creator) and locked by its own
// critical section. The certificates are CertificateHolders, index 0 the one
// whose private key signs; a holder may keep its certificate unparsed until
// first access, which happens under the chain's lock.
class ClsCertChain : public ClsBase {
public:
    static ClsCertChain* createNew();

    // Appends the certificate (a reference is taken); false for null or
    // when memory runs out.
    bool appendCert(Certificate* cert);

    int32_t numCerts();
    // The DER of the certificate at the index into the cleared output.
    bool getCertBinary(int32_t index, DataBuffer& out, LogBase& log);
    // The private key of the certificate at the index as DER into the wiped
    // output. A key the provider will not export: "Unable to export the
    // private key.", and true with the certificate handed back when certOut
    // is given (the caller then signs through the provider).
    bool getPrivateKey(int32_t index, DataBuffer& out, Certificate** certOut, bool& notExportable,
                       LogBase& log);
    // Each certificate's subject CN and serial in the log's JSON record under
    // prefix + ".clientCertChain[i]".
    void logChain(const char* jsonPrefix, LogBase& log);
    // Each certificate's subject DN ("subjectDN").
    void certChain(LogBase& log);

private:
    ClsCertChain();
    ~ClsCertChain() override;

    Certificate* certAt(int32_t index, LogBase& log);

    ExtPtrArray m_certs;
};

}  // namespace zavora
