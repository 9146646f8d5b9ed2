#pragma once
// One key provider context, acquired by provider name and key container.

#include <cstdint>

#include "core/base/ZavoraObject.h"
#include "core/text/StringBuffer.h"
#include "pki/winsys/SoftProvider.h"

namespace zavora {

class LogBase;

// Owns its provider handle (released in the destructor). The names, the
// implementation type and the version are read from the provider when the
// object is made for a handle.
class CryptoSP : public NonRefCountedObj {
public:
    ~CryptoSP() override;
    CryptoSP(const CryptoSP&) = delete;
    CryptoSP& operator=(const CryptoSP&) = delete;

    // Context "acquireCSP": the provider of the name (none: type 1) with the
    // container; on 0x80090016 or 0x80090019 once more creating the key set.
    // Null on failure.
    static CryptoSP* acquireCSP(const char* providerName, const char* keyContainer,
                                bool verifyContext, bool machineKeyset, LogBase& log);
    // The user's key set first, then the machine's.
    static CryptoSP* acquireCSPByName(const char* providerName, const char* keyContainer,
                                      bool verifyContext, LogBase& log);
    // Null for no handle; else an object owning it.
    static CryptoSP* createForHandle(winsys::SysProv prov);

    // Logs the provider's hash algorithms as "hashAlgorithm" (context
    // "cspHashAlgorithms").
    void cspHashAlgorithms(LogBase& log);

    winsys::SysProv handle() const { return m_prov; }

    StringBuffer m_containerName;
    StringBuffer m_providerName;
    int32_t m_providerType = 0;
    uint32_t m_implType = 4;
    uint32_t m_version = 0;

private:
    explicit CryptoSP(winsys::SysProv prov);
    winsys::SysProv m_prov = 0;
};

// The provider type a provider name stands for: the known names, then the
// installed providers, then words of the name; 1 without a name.
int32_t cspProviderType(const char* providerName);

}  // namespace zavora
