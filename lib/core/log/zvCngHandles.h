#pragma once
// Per-log cache of handles of the system's hashing provider.

namespace zavora {

// Closes a handle of the system's hashing provider. The provider is bound at
// run time and never is on this platform, so the call does nothing; a null
// handle is ignored as well.
void cngCloseAlgProvider(void* handle);

// Four cached hashing-provider handles (SHA-256, SHA-1, SHA-384, SHA-512),
// filled by the digest code that hashes through the operating system and null
// until then. The destructor closes every handle that is set.
class _zvCngHandles {
public:
    _zvCngHandles() = default;
    virtual ~_zvCngHandles();
    _zvCngHandles(const _zvCngHandles&) = delete;
    _zvCngHandles& operator=(const _zvCngHandles&) = delete;

    void* m_sha256 = nullptr;
    void* m_sha1 = nullptr;
    void* m_sha384 = nullptr;
    void* m_sha512 = nullptr;
};

}  // namespace zavora
