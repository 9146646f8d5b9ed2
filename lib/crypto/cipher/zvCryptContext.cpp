/*
 * Sets up, loads and clears the state a cipher carries from one call to the next. A
 * _zvCryptContext holds the counter, stream-cipher and GCM states as members. The IV enters
 * through initCounter for counter mode or loadInitialIv for the chaining block.
 */
#include "crypto/cipher/zvCryptContext.h"

#include <cstring>

#include "core/base/ZavoraObject.h"
#include "core/os/SecureZero.h"
#include "crypto/cipher/zvSymSettings.h"

namespace zavora {

CtrModeContext::CtrModeContext() : counter{}, keyStream{}, keyStreamPos(0) {}

CtrModeContext::~CtrModeContext() {
    os::secureZero(counter, sizeof(counter));
    os::secureZero(keyStream, sizeof(keyStream));
}

void CtrModeContext::initCounter(const uint8_t* ivBytes, uint32_t n) {
    if (ivBytes != nullptr && n != 0) {
        std::memcpy(counter, ivBytes, n < 32 ? n : 32);
    }
    std::memset(keyStream, 0, sizeof(keyStream));
    // Position 0 marks a new block as due, so the zeroed keyStream is not used as key stream.
    keyStreamPos = 0;
}

_zvArc4Context::_zvArc4Context() : state{}, x(0), y(0) {}

_zvArc4Context::~_zvArc4Context() { os::secureZero(state, sizeof(state)); }

_zvGcmContext::_zvGcmContext()
    : hashKey{},
      ghashAcc{},
      counterBlock{},
      initialCounterBlock{},
      workBlock{},
      ivMode(0),
      phase(0),
      bufLen(0),
      aadBits(0),
      textBits(0),
      tables(nullptr) {}

_zvGcmContext::~_zvGcmContext() {
    // The context owns the tables; a copied context would delete them twice, hence the deleted
    // copy operations.
    if (tables != nullptr) {
        // The key wipes itself; builtFor is H, which is key material.
        os::secureZero(tables->builtFor, sizeof(tables->builtFor));
        delete tables;
        tables = nullptr;
    }
    os::secureZero(hashKey, sizeof(hashKey));
    os::secureZero(ghashAcc, sizeof(ghashAcc));
    os::secureZero(workBlock, sizeof(workBlock));
}

_zvCryptContext::_zvCryptContext() : chainBlock{}, auxObject(nullptr), chachaState{} {}

_zvCryptContext::~_zvCryptContext() {
    if (auxObject != nullptr) {
        ZavoraObject::deleteObject(auxObject);
        auxObject = nullptr;
    }
    // Only directly held arrays are cleared here; ctr, arc4 and gcm have their own destructors,
    // which run after this body.
    os::secureZero(chainBlock, sizeof(chainBlock));
    os::secureZero(chachaState, sizeof(chachaState));
}

void _zvCryptContext::loadInitialIv(uint32_t blockSize, _zvSymSettings& settings) {
    if (blockSize == 16) {
        // A 12-byte iv gives its 12 bytes and four zeros; on null, chainBlock keeps its content.
        uint8_t* p = settings.getIvPadded(16);
        if (p != nullptr) {
            std::memcpy(chainBlock, p, 16);
        }
    } else if (blockSize == 8) {
        uint8_t* p = settings.getIvPadded(8);
        if (p != nullptr) {
            std::memcpy(chainBlock, p, 8);
        }
    }
}

}  // namespace zavora
