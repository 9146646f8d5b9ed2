#include "crypto/cipher/zvCryptOldBlowfish.h"

#include "core/base/ByteOrder.h"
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
    uint32_t l = loadLe32(in);
    uint32_t r = loadLe32(in + 4);
    m_state.encrypt(l, r);
    storeLe32(out, l);
    storeLe32(out + 4, r);
}

void _zvCryptOldBlowfish::decryptBlock(const uint8_t* in, uint8_t* out) {
    uint32_t l = loadLe32(in);
    uint32_t r = loadLe32(in + 4);
    m_state.decrypt(l, r);
    storeLe32(out, l);
    storeLe32(out + 4, r);
}

}  // namespace zavora
