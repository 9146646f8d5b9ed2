#pragma once
// The handle through which the TLS engine reaches a certificate chain.

#include <cstdint>

#include "core/base/RefCountedObject.h"

namespace zavora {

class Certificate;
class ClsCertChain;
class DataBuffer;
class LogBase;

// A reference-counted handle (count 0 at creation) on a ClsCertChain, or on
// nothing. Every operation answers as for an empty chain when it holds none.
// Lock: the handle's, then the chain's.
class CertChainRef : public RefCountedObject {
public:
    static CertChainRef* createNew();
    ~CertChainRef() override;

    // Holds the chain (a reference is taken; the former one is dropped).
    void setChain(ClsCertChain* chain);

    int32_t numCerts();
    bool getCertBinary(int32_t index, DataBuffer& out, LogBase& log);
    bool getPrivateKey(int32_t index, DataBuffer& out, Certificate** certOut, bool& notExportable,
                       LogBase& log);
    bool getPrivateKeyDer(int32_t index, DataBuffer& out, LogBase& log);
    void logChain(const char* jsonPrefix, LogBase& log);
    void certChain(LogBase& log);

private:
    CertChainRef() = default;
    ClsCertChain* m_chain = nullptr;
};

}  // namespace zavora
