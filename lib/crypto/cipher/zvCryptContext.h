#pragma once
// Running state of one stream of data across cipher calls.

#include <cstdint>

#include "core/buffer/DataBuffer.h"
#include "crypto/cipher/Ghash.h"

namespace zavora {

class ZavoraObject;
class _zvSymSettings;

// Counter-mode state: the counter block (first blockSize bytes), the last
// key-stream block and the index of its next unused byte (0 = a new block is
// due).
class CtrModeContext {
public:
    CtrModeContext();
    virtual ~CtrModeContext();

    // Copies min(n, 32) IV bytes into the counter (nothing for null or 0) and
    // resets the key stream.
    void initCounter(const uint8_t* ivBytes, uint32_t n);

    uint8_t counter[32];
    uint8_t keyStream[32];
    uint32_t keyStreamPos;
};

// State of the byte-oriented stream cipher: 256 state words and two indices.
class _zvArc4Context {
public:
    _zvArc4Context();
    virtual ~_zvArc4Context();

    uint32_t state[256];
    uint32_t x;
    uint32_t y;
};

// The GHASH key of a context: H prepared for the multiplier in use (split for
// the portable multiplier, or powers of H), wiped when destroyed.
class _zvGcmContextTables {
public:
    _zvGcmContextTables() = default;
    virtual ~_zvGcmContextTables() = default;

    ghash::Key key;
    // The H the key was prepared for; valid once built.
    uint8_t builtFor[16] = {};
    bool valid = false;
};

// GCM state of one message (set-up, text, tag). The GHASH key is made by the
// first GCM set-up on this context and kept for later messages (rebuilt when
// the key changes), so contexts of other modes never pay for it.
class _zvGcmContext {
public:
    _zvGcmContext();
    virtual ~_zvGcmContext();
    _zvGcmContext(const _zvGcmContext&) = delete;
    _zvGcmContext& operator=(const _zvGcmContext&) = delete;

    uint8_t hashKey[16];
    uint8_t ghashAcc[16];
    uint8_t counterBlock[16];
    uint8_t initialCounterBlock[16];
    uint8_t workBlock[16];
    int32_t ivMode;
    int32_t phase;
    int32_t bufLen;
    uint64_t aadBits;
    uint64_t textBits;
    _zvGcmContextTables* tables;
};

// One per direction of a stream, or a temporary one inside a one-shot call.
// Key-dependent state (GCM tables, counters, chaining block) is wiped when
// the context is destroyed.
class _zvCryptContext {
public:
    _zvCryptContext();
    virtual ~_zvCryptContext();
    _zvCryptContext(const _zvCryptContext&) = delete;
    _zvCryptContext& operator=(const _zvCryptContext&) = delete;

    // Block size 16: zero-extends the settings' iv to 16 bytes and copies them
    // into chainBlock; block size 8 copies the first 8 bytes of the padded iv.
    // Other sizes do nothing.
    void loadInitialIv(uint32_t blockSize, _zvSymSettings& settings);

    uint8_t chainBlock[16];
    ZavoraObject* auxObject;
    DataBuffer auxBuffer;
    _zvArc4Context arc4;
    uint32_t chachaState[16];
    CtrModeContext ctr;
    _zvGcmContext gcm;
};

}  // namespace zavora
