/*
 * Acquires a key provider context by provider and container name and wraps the handle in an object
 * that releases it. acquireCSP first turns the provider name into a provider type through
 * cspProviderType, then opens the key set, creating it if it is missing, and lets createForHandle
 * read the provider's details. acquireCSPByName runs this for the user's key set and, if that
 * fails, for the machine's. cspHashAlgorithms works later on the handle the object holds.
 */
#include "pki/winsys/CryptoSP.h"

#include <cstring>
#include <new>

#include "core/base/ByteOrder.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "pki/winsys/KeyBlobs.h"
#include "pki/winsys/SysServices.h"

namespace zavora {

using namespace winsys;

namespace {

// A known provider name, whether case is ignored when comparing it, and the type it stands for.
struct ProviderRow {
    const char* name;
    bool ignoreCase;
    int32_t type;
};

// A match here settles the type without asking the installed providers. For rows marked false, a
// name in other letter case falls through to the later steps of cspProviderType.
constexpr ProviderRow kProviders[] = {
    {"Microsoft Base Cryptographic Provider v1.0", true, 1},
    {"Microsoft Enhanced Cryptographic Provider v1.0", true, 1},
    {"Microsoft RSA SChannel Cryptographic Provider", true, 12},
    {"Microsoft Strong Cryptographic Provider", true, 1},
    {"Microsoft RSA Signature Cryptographic Provider", true, 2},
    {"Microsoft Base DSS Cryptographic Provider", true, 3},
    {"Microsoft Enhanced RSA and AES Cryptographic Provider", true, 24},
    {"Microsoft DH SChannel Cryptographic Provider", true, 18},
    {"Microsoft Enhanced DSS and Diffie-Hellman Cryptographic Provider", true, 13},
    {"Microsoft Base DSS and Diffie-Hellman Cryptographic Provider", true, 13},
    {"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", true, 75},
    {"Crypto-Pro Cryptographic Service Provider", true, 2},
    {"Crypto-Pro GOST R 34.10-94 Cryptographic Service Provider", true, 71},
    {"Gemplus GemSAFE Card CSP v1.0", false, 1},
    {"Infineon SICRYPT Base Smart Card CSP", false, 1},
    {"Schlumberger Cryptographic Service Provider", false, 1},
    {"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)", false, 24},
    {"Microsoft Exchange Cryptographic Provider v1.0", false, 5},
};

// A text provider parameter (NUL-terminated) into the output; unchanged when
// it cannot be read.
void readTextParam(SysProv prov, uint32_t param, StringBuffer& out) {
    // A value that does not fit makes the call fail, and the output then keeps its old text.
    uint8_t buf[1024];
    uint32_t size = sizeof(buf);
    if (CryptGetProvParam(prov, param, buf, &size, 0) && size > 0) {
        // The returned size counts the terminating NUL. strnlen leaves it out, and stops at size
        // if there is none.
        out.clear();
        (void)out.appendN(reinterpret_cast<const char*>(buf),
                          static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(buf), size)));
    }
}

void readNumberParam(SysProv prov, uint32_t param, uint32_t& out) {
    uint8_t buf[4];
    uint32_t size = sizeof(buf);
    // Anything but exactly four bytes is ignored, so the member's default value stays in place.
    if (CryptGetProvParam(prov, param, buf, &size, 0) && size == 4) {
        out = loadLe32(buf);
    }
}

}  // namespace

int32_t cspProviderType(const char* providerName) {
    if (providerName == nullptr || *providerName == '\0') {
        return 1;
    }
    StringBuffer name(providerName);
    for (const ProviderRow& row : kProviders) {
        if (row.ignoreCase ? name.equalsIgnoreCase(row.name) : name.equals(row.name)) {
            return row.type;
        }
    }
    for (uint32_t index = 0;; ++index) {
        char installed[1200];
        // The call overwrites size with the length of the name, so it has to be set again in each
        // round.
        uint32_t size = sizeof(installed);
        uint32_t type = 0;
        if (!CryptEnumProvidersA(index, nullptr, 0, &type, installed, &size)) {
            break;
        }
        if (name.equals(installed)) {
            return static_cast<int32_t>(type);
        }
    }
    // Lowercasing changes the name in place, so it has to wait until the exact comparisons are
    // done. The order of the words decides when several occur: a name with both "schannel" and
    // "aes" gives 12, not 24.
    name.toLowerCase();
    if (name.containsSubstring("fortezza")) {
        return 4;
    }
    if (name.containsSubstring("schannel")) {
        return 12;
    }
    if (name.containsSubstring("aes")) {
        return 24;
    }
    return 1;
}

CryptoSP::CryptoSP(SysProv prov) : m_prov(prov) {}

CryptoSP::~CryptoSP() {
    if (m_prov != 0) {
        (void)CryptReleaseContext(m_prov, 0);
    }
}

// The object owns the handle only once it exists. On null the handle still belongs to the caller,
// which is why acquireCSP releases it in that case. The provider type is not read here and stays 0
// until acquireCSP sets it.
CryptoSP* CryptoSP::createForHandle(SysProv prov) {
    if (prov == 0) {
        return nullptr;
    }
    CryptoSP* sp = new (std::nothrow) CryptoSP(prov);
    if (sp == nullptr) {
        return nullptr;
    }
    readTextParam(prov, kPpContainer, sp->m_containerName);
    readTextParam(prov, kPpName, sp->m_providerName);
    readNumberParam(prov, kPpImpType, sp->m_implType);
    readNumberParam(prov, kPpVersion, sp->m_version);
    return sp;
}

CryptoSP* CryptoSP::acquireCSP(const char* providerName, const char* keyContainer,
                               bool verifyContext, bool machineKeyset, LogBase& log) {
    LogContextExitor ctx(log, "acquireCSP");
    StringBuffer provider(providerName != nullptr ? providerName : "");
    StringBuffer container(keyContainer != nullptr ? keyContainer : "");
    (void)log.logDataQpSb("providerName", provider);
    (void)log.logDataQpSb("keyContainer", container);
    (void)log.logDataBool("verifyContext", verifyContext);
    (void)log.logDataBool("machineKeyset", machineKeyset);
    (void)provider.trim();
    (void)container.trim();
    // A name that is empty after trimming is passed as null, which asks the system for its default
    // provider or container.
    const char* providerArg = provider.getSize() > 0 ? provider.getString() : nullptr;
    const char* containerArg = container.getSize() > 0 ? container.getString() : nullptr;

    int32_t type = providerArg != nullptr ? cspProviderType(providerArg) : 1;
    (void)log.logDataHex32("providerType", static_cast<uint32_t>(type));
    uint32_t flags = machineKeyset ? kCryptMachineKeyset : 0;
    if (verifyContext) {
        flags |= kCryptVerifyContext;
        // A verify-only context has no stored keys, so a container name given along with it is
        // dropped.
        containerArg = nullptr;
    }

    SysProv prov = 0;
    bool ok =
        acquireCryptContext(&prov, containerArg, providerArg, static_cast<uint32_t>(type), flags);
    if (!ok) {
        logSysLastError(log);
        // The code is read after the logging, so logSysLastError must leave the last error as it
        // found it; the retry depends on it.
        uint32_t code = sysGetLastError();
        // These two codes say that the key set does not exist, which creating it can cure. Other
        // errors end the attempt.
        if (code != kNteBadKeyset && code != kNteKeysetNotDef) {
            log.logError("Failed");
            return nullptr;
        }
        log.logInfo("Retry with new keyset...");
        ok = acquireCryptContext(&prov, containerArg, providerArg, static_cast<uint32_t>(type),
                                 flags | kCryptNewKeyset);
        if (!ok) {
            log.logError("Failed");
            return nullptr;
        }
    }
    if (prov == 0) {
        log.logError("Failed.");
        return nullptr;
    }
    CryptoSP* sp = createForHandle(prov);
    if (sp == nullptr) {
        (void)CryptReleaseContext(prov, 0);
        return nullptr;
    }
    sp->m_providerType = type;
    log.logInfo("Success");
    return sp;
}

CryptoSP* CryptoSP::acquireCSPByName(const char* providerName, const char* keyContainer,
                                     bool verifyContext, LogBase& log) {
    CryptoSP* sp = acquireCSP(providerName, keyContainer, verifyContext, false, log);
    if (sp == nullptr) {
        // acquireCSP has by now also tried to create a missing user key set, so the machine's is
        // used only when the user's could be neither opened nor created.
        sp = acquireCSP(providerName, keyContainer, verifyContext, true, log);
    }
    return sp;
}

void CryptoSP::cspHashAlgorithms(LogBase& log) {
    LogContextExitor ctx(log, "cspHashAlgorithms");
    uint8_t buf[1200];
    // The first call starts the listing and later calls, with flags 0, continue it. The position
    // is kept in the provider context, so two listings on one handle must not run at the same
    // time.
    for (uint32_t flags = kCryptFirst;; flags = 0) {
        uint32_t size = sizeof(buf);
        if (!CryptGetProvParam(m_prov, kPpEnumAlgs, buf, &size, flags) || size < 12) {
            return;
        }
        uint32_t id = loadLe32(buf);
        uint32_t nameLen = loadLe32(buf + 8);
        // The name starts at byte 12. Its stated length is cut to the bytes really returned, so
        // reading stays within the record.
        if (nameLen > size - 12) {
            nameLen = size - 12;
        }
        // The top three bits of the id give the algorithm's class, and 0x8000 is the hash class:
        // 0x8004 passes, while 0x6801 gives 0x6000 and is not logged.
        if ((id & 0xE000) == 0x8000) {
            StringBuffer name;
            (void)name.appendN(
                reinterpret_cast<const char*>(buf + 12),
                static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(buf + 12), nameLen)));
            (void)log.logDataSb("hashAlgorithm", name);
        }
    }
}

}  // namespace zavora
