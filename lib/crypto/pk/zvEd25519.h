#pragma once
// An Ed25519 key as the key container holds it.

#include "core/base/ZavoraObject.h"
#include "core/buffer/DataBuffer.h"

namespace zavora {

// The 32-byte public key and, for a private key, the 32-byte seed (empty for
// a public key). The seed's buffer is secure: its bytes are wiped before they
// are freed. No lock: the owning container serialises its use.
class _zvEd25519 : public NonRefCountedObj {
public:
    _zvEd25519() { m_privKey.m_secure = true; }
    ~_zvEd25519() override { m_privKey.secureClear(); }
    _zvEd25519(const _zvEd25519&) = delete;
    _zvEd25519& operator=(const _zvEd25519&) = delete;

    DataBuffer m_pubKey;
    DataBuffer m_privKey;
};

}  // namespace zavora
