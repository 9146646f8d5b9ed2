// curve25519-sha256@libssh.org (RFC 8731): X25519 with SHA-256.

#include <cstring>
#include <new>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/os/SecureZero.h"
#include "crypto/ec/Curve25519.h"
#include "crypto/random/RandomSource.h"
#include "encoding/codec/SshMessage.h"
#include "ssh/kex/SshKexMethod.h"

namespace zavora {

namespace {

// The ECDH and fixed-group files use 30 for their own first message too, so the number has a
// meaning only together with the negotiated method.
constexpr uint8_t kMsgKexEcdhInit = 30;

class SshKexCurve25519 final : public SshKexMethod {
public:
    ~SshKexCurve25519() override { os::secureZero(m_priv, sizeof m_priv); }

    // Must run before reply, which needs both halves of the key pair made here: m_priv for the
    // shared secret and m_pub for the exchange hash.
    bool start(DataBuffer& msg, const char*& name, LogBase& log) override {
        name = "SSH2_MSG_KEX_ECDH_INIT";
        uint8_t priv[32];
        if (!genRandomFill(32, priv)) {
            log.logError("Failed to generate 32 random bytes.");
            return false;
        }
        (void)curve25519PublicKey(priv, m_pub, m_priv);
        // From here on the key pair lives in m_priv and m_pub, so the random input on the stack is
        // wiped before the packing, which can return early.
        os::secureZero(priv, sizeof priv);
        if (!SshMessage::pack_byte(kMsgKexEcdhInit, msg) ||
            !SshMessage::pack_binString(m_pub, 32, msg)) {
            log.logError("Out of memory.");
            return false;
        }
        return true;
    }

    // Q_S must be 32 bytes; K is the X25519 output (little-endian bytes)
    // taken as a big-endian number, as the method defines it.
    bool reply(SshReader& in, DataBuffer& hashFields, DataBuffer& k, LogBase& log) override {
        const uint8_t* qs = nullptr;
        uint32_t n = 0;
        // Two kinds of bad input end here: a field that does not fit, which leaves the reader
        // failed, and a readable one of another length, say 31 bytes, which does not.
        if (!in.view(qs, n) || n != 32) {
            log.logError("Invalid server public key.");
            return false;
        }
        uint8_t secret[32];
        if (!curve25519SharedSecret(m_priv, qs, secret)) {
            log.logError("Invalid shared secret.");
            return false;
        }
        if (log.m_verboseLogging) {
            log.logInfo("Computing exchange hash for Curve25519");
        }
        // Q_C goes in before Q_S, the order the exchange hash needs. The chain stops at the first
        // failed append, and ok carries the outcome past the wipe of secret.
        const bool ok = SshMessage::pack_binString(m_pub, 32, hashFields) &&
                        SshMessage::pack_binString(qs, 32, hashFields) &&
                        SshMessage::pack_mpintBytes(secret, 32, k);
        os::secureZero(secret, sizeof secret);
        if (!ok) {
            log.logError("Out of memory.");
        }
        return ok;
    }

private:
    uint8_t m_priv[32] = {};
    uint8_t m_pub[32] = {};
};

}  // namespace

std::unique_ptr<SshKexMethod> newSshKexCurve25519() {
    return std::unique_ptr<SshKexMethod>(new (std::nothrow) SshKexCurve25519());
}

}  // namespace zavora
