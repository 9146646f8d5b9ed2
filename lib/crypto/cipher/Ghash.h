#pragma once
// GHASH, the universal hash of GCM (NIST SP 800-38D section 6.4), with the
// hash key prepared once per key for the multiplier chosen for this process:
// the portable constant-time multiplier's split key, or the powers H .. H^8 for the
// carry-less multiply instructions (PCLMULQDQ, VPCLMULQDQ).

#include <cstddef>
#include <cstdint>

namespace zavora::ghash {

// One multiplier. `init` prepares the key storage for H; `absorb` runs
// acc = (acc ^ X) * H over n 16-byte blocks X.
struct Kernel {
    const char* name;
    void (*init)(uint8_t* store, const uint8_t h[16]);
    void (*absorb)(const uint8_t* store, uint8_t acc[16], const uint8_t* blocks, size_t n);
};

// The multiplier for this process (the portable one under ZAVORA_CPU=portable).
const Kernel* chosen();

// Every multiplier built into the library, portable first, for tests and
// benchmarks; `available` tells whether this processor can run it.
struct KernelEntry {
    const Kernel* kernel;
    bool available;
};
const KernelEntry* allKernels(size_t* count);

// The hash key H in the form its multiplier uses; opaque to callers. Wiped
// on destruction (it is key material).
class Key {
public:
    // Room for the largest form of the key (H .. H^8 and their pairs).
    static constexpr size_t kStoreBytes = 256;

    Key() = default;
    ~Key();
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    // Prepares for H with the given multiplier (null: the chosen one).
    void init(const uint8_t h[16], const Kernel* kernel = nullptr);
    // acc = (acc ^ X) * H for each of n blocks in turn.
    void absorb(uint8_t acc[16], const uint8_t* blocks, size_t n) const {
        m_kernel->absorb(m_store, acc, blocks, n);
    }
    // acc = acc * H.
    void multiply(uint8_t acc[16]) const;

private:
    const Kernel* m_kernel = nullptr;
    alignas(64) uint8_t m_store[kStoreBytes];
};

extern const Kernel kPortable;
#if defined(__x86_64__)
extern const Kernel kPclmul;   // 8 blocks per reduction on 128-bit registers
extern const Kernel kVpclmul;  // the same, two blocks per 256-bit register
#endif

}  // namespace zavora::ghash
