#pragma once
// Secret bytes kept enciphered in memory.

#include <cstdint>

#include "core/base/ZavoraObject.h"
#include "core/buffer/DataBuffer.h"

namespace zavora {

class LogBase;

// Holds secret bytes (passwords, private keys) as AES-256-CBC ciphertext
// under a key the owner keeps in its own DataBuffer; the key is never stored
// here. The first store under an empty key fills that key with 32 random
// bytes. Plaintext is only ever written into buffers marked secure. The
// ciphertext is wiped when replaced, cleared or destroyed. No lock: the
// owner serialises access.
class zvSecureData : public ZavoraObject {
public:
    zvSecureData();
    ~zvSecureData() override;
    zvSecureData(const zvSecureData&) = delete;
    zvSecureData& operator=(const zvSecureData&) = delete;

    // Marks key secure; an empty key receives 32 random bytes ("Failed to
    // generate 32 random bytes." when that fails). The old ciphertext is
    // wiped; null p or n = 0 stores nothing (true).
    bool setData(DataBuffer& key, const uint8_t* p, uint32_t n, LogBase& log);
    // Marks db secure and stores its bytes (messages discarded).
    bool setDb(DataBuffer& key, DataBuffer& db);
    // Marks key and out secure, clears out and deciphers into it. Nothing
    // stored: true with out empty. An empty key: false. A wrong key gives
    // other bytes, not an error.
    bool getData(DataBuffer& key, DataBuffer& out, LogBase& log);
    bool isEmpty() const { return m_cipherText.getSize() == 0; }
    // Zero-fills the ciphertext and empties it.
    void secureClear();

private:
    DataBuffer m_cipherText;
};

}  // namespace zavora
