/*
 * Adapts BlowfishState to the _zvCrypt interface: initCrypt puts the key schedule into m_state,
 * which both block methods then read, so a successful initCrypt must come before the first block.
 */
#include "crypto/cipher/zvCryptOldBlowfish.h"

#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"

namespace zavora {

_zvCryptOldBlowfish::_zvCryptOldBlowfish() {
    algorithmId = cipher::kOldBlowfish;
    algorithmName.setString("blowfish");
    blockSize = 8;
}

_zvCryptOldBlowfish::~_zvCryptOldBlowfish() = default;

bool _zvCryptOldBlowfish::initCrypt(bool /*encrypt*/, _zvSymSettings& settings,
                                    _zvCryptContext* /*ctx*/, LogBase& log) {
    LogContextExitor lce(log, "initCrypt_blowfish");
    return m_state.setKey(settings, log);
}

void _zvCryptOldBlowfish::encryptBlock(const uint8_t* in, uint8_t* out) {
    // decryptBlock passes the same flag; the two calls must agree to stay inverses.
    m_state.encryptBlock(in, out, false);
}

void _zvCryptOldBlowfish::decryptBlock(const uint8_t* in, uint8_t* out) {
    m_state.decryptBlock(in, out, false);
}

}  // namespace zavora
