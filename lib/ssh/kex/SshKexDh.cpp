// diffie-hellman-group1-sha1 and diffie-hellman-group14-sha1 (RFC 4253
// section 8): Diffie-Hellman over the fixed Oakley groups 2 and 14, and the
// steps every Diffie-Hellman method shares.

#include <new>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "crypto/bignum/ZavoraBignum.h"
#include "crypto/pk/ZavoraDh.h"
#include "encoding/codec/SshMessage.h"
#include "ssh/kex/SshKexMethod.h"

namespace zavora {

namespace {

constexpr uint8_t kMsgKexDhInit = 30;
// Bounds the size of x: 10000 gives 80000 bits, so the multiplication by 8 in sshDhInit cannot
// overflow 32 bits.
constexpr uint32_t kMaxDhNumBits = 10000;

class SshKexDh final : public SshKexMethod {
public:
    SshKexDh(int group, uint32_t numBits) : m_group(group), m_numBits(numBits) {}

    bool start(DataBuffer& msg, const char*& name, LogBase& log) override {
        name = "SSH2_MSG_KEXDH_INIT";
        // The group has to be in place before sshDhInit, because e is computed over it.
        if (!m_dh.useOakleyGroup(m_group)) {
            log.logError("Out of memory.");
            return false;
        }
        return sshDhInit(m_dh, kMsgKexDhInit, m_numBits, msg, log);
    }

    bool reply(SshReader& in, DataBuffer& hashFields, DataBuffer& k, LogBase& log) override {
        return sshDhReply(m_dh, in, hashFields, k, log);
    }

private:
    int m_group;
    uint32_t m_numBits;
    ZavoraDh m_dh;
};

}  // namespace

// The type byte is a parameter because the same step sends message 30 for a fixed group and 32
// after a group exchange. dh must already hold its group.
bool sshDhInit(ZavoraDh& dh, uint8_t type, uint32_t numBits, DataBuffer& msg, LogBase& log) {
    if (numBits < 1 || numBits > kMaxDhNumBits) {
        log.logError("Invalid number of bits for e.");
        log.logDataUint32("numBits", numBits);
        return false;
    }
    // With numBits 256, x is drawn with 2048 bits. create_E writes its own reason to the log, so
    // none is added here.
    if (!dh.create_E(numBits * 8, log)) {
        return false;
    }
    if (!SshMessage::pack_byte(type, msg) || !SshMessage::pack_bignum(dh.e, msg)) {
        log.logError("Out of memory.");
        return false;
    }
    return true;
}

// Relies on the e that sshDhInit left in dh. A parse failure leaves the reader failed, while an f
// that computeK refuses does not.
bool sshDhReply(ZavoraDh& dh, SshReader& in, DataBuffer& hashFields, DataBuffer& k, LogBase& log) {
    ZavoraBignum f;
    if (!in.mpint(f)) {
        log.logError("Failed to parse F.");
        return false;
    }
    if (!dh.computeK(f)) {
        log.logError("Failed to find K.");
        return false;
    }
    // e comes before f, as the exchange hash orders them. A failure part way can leave fields
    // already appended, so the buffers are usable only when true is returned.
    if (!SshMessage::pack_bignum(dh.e, hashFields) || !SshMessage::pack_bignum(f, hashFields) ||
        !SshMessage::pack_bignum(dh.K, k)) {
        log.logError("Out of memory.");
        return false;
    }
    return true;
}

std::unique_ptr<SshKexMethod> newSshKexDh(int oakleyGroup, uint32_t numBits) {
    return std::unique_ptr<SshKexMethod>(new (std::nothrow) SshKexDh(oakleyGroup, numBits));
}

}  // namespace zavora
