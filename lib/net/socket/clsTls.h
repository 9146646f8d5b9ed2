#pragma once
// TLS settings of the HTTP client object.

#include <cstdint>

#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "net/socket/clsTcp.h"
#include "pki/store/SystemCertsHolder.h"

namespace zavora {

class CertChainRef;
class LogBase;

// The TLS part of the connection settings, and the TLS engine's own copy of
// them (made with copyTlsSettings at each client handshake). A fresh object
// holds one reference, which the engine keeps through the RefCountedObject
// part.
//
// The SystemCertsHolder part holds the certificate repository that supplies
// issuers and trust anchors to the validation of a server's chain.
//
// No lock of its own is taken here: readers run inside a public method of the
// owning object, which holds that object's lock.
class _clsTls : public _clsTcp, public SystemCertsHolder {
public:
    _clsTls();
    ~_clsTls() override;

    // Copies the option texts, secureRenegotiation, RequireSslCertVerify and
    // the minimum RSA size from src;
    // nothing when src is this object. The SNI name, the two negotiated
    // outputs and the TCP and proxy settings are not copied.
    void copyTlsSettings(const _clsTls& src);

    // True when keyBits is at least minAcceptableRsaSize; otherwise the error
    // "RSA key size is too small." with "minAcceptableRsaSize" and
    // "tooSmallKeySize", and false.
    bool checkMinRsaKeySize(int32_t keyBits, LogBase& log);

    // The client certificate chain handle (no new reference), or null.
    CertChainRef* getClientCertChain() const { return m_clientCertChain; }
    // Holds the handle (a reference is taken; the former one is dropped).
    // Nothing in the HTTP object sets it; tests and library callers may.
    void setClientCertChain(CertChainRef* chain);

    // Does nothing here; the HTTP object closes its pooled connections.
    virtual void closeAllConnectionsQuiet();

    // SPKI fingerprints the server certificate must match.
    XString TlsPinSet;
    // Cipher-suite keyword list for the ClientHello.
    XString allowedCiphers;
    // Explicit SNI host name, used when the connection's host name gives none.
    XString sniHostname;
    // The protocol name offered with ALPN (empty: no ALPN extension).
    XString alpnProtocol;
    // Allowed-versions code handed to the TLS engine's version setter.
    int32_t allowedTlsVersions = 0;
    // Smallest acceptable RSA modulus, in bits.
    int32_t minAcceptableRsaSize = 1024;
    // The server certificate chain must verify.
    // Set by the TLS engine when the cipher keywords ask for secure
    // renegotiation or best-practice suites.
    bool secureRenegotiation = false;
    bool RequireSslCertVerify = false;
    // With verbose logging, the TLS engine logs the ServerHello in detail.
    bool serverHelloDetailLog = false;
    // Outputs: the negotiated version and cipher-suite names, cleared at the
    // start of every handshake.
    StringBuffer negotiatedTlsVersion;
    StringBuffer negotiatedCipherSuite;

private:
    CertChainRef* m_clientCertChain = nullptr;
};

}  // namespace zavora
