// The choice of a key-exchange method object for the negotiated code.

#include "ssh/kex/SshKexMethod.h"

#include "core/log/LogBase.h"

namespace zavora {

// Default for methods without a group step. The group exchange method also calls it when a group
// arrives while it is not expecting one.
bool SshKexMethod::group(SshReader& /*in*/, DataBuffer& /*msg*/, const char*& /*name*/,
                         LogBase& log) {
    log.logError("Received unsolicited KEX_DH_GEX_GROUP.");
    return false;
}

// The SHA-1 and SHA-256 group exchanges share one class, since a method only gathers the hash
// fields and does not hash them. A null result is logged here only for an unknown code, not when a
// factory runs out of memory.
std::unique_ptr<SshKexMethod> newSshKexMethod(const SshKexParams& params, LogBase& log) {
    const ssh::KexInfo* info = ssh::kexInfo(params.kex);
    switch (params.kex) {
        case ssh::kKexGroup1Sha1:
            log.logInfo("Using Oakley Group 2");
            return newSshKexDh(2, params.numBits);
        case ssh::kKexGroup14Sha1:
            log.logInfo("Using Oakley Group 14");
            return newSshKexDh(14, params.numBits);
        case ssh::kKexGexSha1:
        case ssh::kKexGexSha256:
            log.logInfo("Using GEX Group");
            return newSshKexGex(params.numBits, params.pbits, params.oldGex);
        case ssh::kKexEcdhP256:
        case ssh::kKexEcdhP384:
        case ssh::kKexEcdhP521:
            log.logInfo("Using ECDH.");
            // info is dereferenced only for the ECDH codes, which need its curve name.
            return newSshKexEcdh(info->curve);
        case ssh::kKexCurve25519:
            log.logInfo("Using Curve25519.");
            return newSshKexCurve25519();
        default:
            log.logError("Unexpected key exchange algorithm!");
            return nullptr;
    }
}

}  // namespace zavora
