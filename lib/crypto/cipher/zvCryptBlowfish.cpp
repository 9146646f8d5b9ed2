/*
 * Adapts BlowfishState to the block-cipher interface: initCrypt builds the key schedule inside the
 * object, and both block calls then read it.
 */
#include "crypto/cipher/zvCryptBlowfish.h"

#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"

namespace zavora {

_zvCryptBlowfish::_zvCryptBlowfish() {
    algorithmId = cipher::kBlowfish;
    algorithmName.setString("blowfish2");
    blockSize = 8;
}

_zvCryptBlowfish::~_zvCryptBlowfish() = default;

bool _zvCryptBlowfish::initCrypt(bool /*encrypt*/, _zvSymSettings& settings, _zvCryptContext* ctx,
                                 LogBase& log) {
    LogContextExitor lce(log, "initCrypt_blowfish");
    // The key comes first, so a refused key leaves the context's counter untouched.
    if (!m_state.setKey(settings, log)) {
        return false;
    }
    // A null context is accepted, since the block calls need only the key schedule.
    if (ctx != nullptr &&
        (settings.cipherMode == cipher::kModeCtr || settings.cipherMode == cipher::kModeReserved)) {
        ctx->ctr.initCounter(settings.iv.getData(), settings.iv.getSize());
    }
    return true;
}

void _zvCryptBlowfish::encryptBlock(const uint8_t* in, uint8_t* out) {
    m_state.encryptBlock(in, out, true);
}

void _zvCryptBlowfish::decryptBlock(const uint8_t* in, uint8_t* out) {
    m_state.decryptBlock(in, out, true);
}

}  // namespace zavora
