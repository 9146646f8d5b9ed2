// diffie-hellman-group-exchange-sha1 and -sha256 (RFC 4419): the client
// asks for a group size, the server names the group, then Diffie-Hellman
// runs over it.

#include <cstring>
#include <new>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "crypto/bignum/ZavoraBignum.h"
#include "crypto/pk/ZavoraDh.h"
#include "encoding/codec/SshMessage.h"
#include "ssh/kex/SshKexMethod.h"

namespace zavora {

namespace {

constexpr uint8_t kMsgGexRequestOld = 30;
constexpr uint8_t kMsgGexInit = 32;
constexpr uint8_t kMsgGexRequest = 34;

// The group must be of the size asked for (1024 to 8192 bits) and g must lie
// in 2..p-2: a small group or a degenerate generator would make K guessable.
bool groupAcceptable(const ZavoraBignum& p, const ZavoraBignum& g) {
    const uint32_t pBits = p.bitLength();
    if (pBits < kSshGexMin || pBits > kSshGexMax || g.bitLength() < 2) {
        return false;
    }
    // g <= p - 2, compared as big-endian magnitudes (without leading zero bytes: g >= 2).
    DataBuffer pb;
    DataBuffer gb;
    if (!p.toBigEndian(pb) || !g.toBigEndian(gb)) {
        return false;
    }
    const uint8_t* gp = gb.getData();
    const uint32_t gn = gb.getSize();
    if (gn != pb.getSize()) {
        return gn < pb.getSize();
    }
    DataBuffer pm2;
    if (!pm2.appendDb(pb)) {
        return false;
    }
    uint8_t* d = pm2.getData();
    // p is odd in any valid group; p - 2 then only touches the last byte's
    // borrow chain.
    int32_t borrow = 2;
    for (int32_t i = static_cast<int32_t>(pm2.getSize()) - 1; i >= 0 && borrow; --i) {
        int32_t v = d[i] - borrow;
        borrow = v < 0 ? 1 : 0;
        d[i] = static_cast<uint8_t>(v & 0xff);
    }
    // public data: the group's generator and p - 2
    return std::memcmp(gp, d, gn) <= 0;
}

class SshKexGex final : public SshKexMethod {
public:
    SshKexGex(uint32_t numBits, uint32_t pbits, bool oldGex)
        : m_numBits(numBits), m_pbits(pbits), m_oldGex(oldGex) {}

    bool start(DataBuffer& msg, const char*& name, LogBase& log) override {
        name = "KEX_DH_GEX_REQUEST";
        bool ok;
        if (m_oldGex) {
            ok = SshMessage::pack_byte(kMsgGexRequestOld, msg) &&
                 SshMessage::pack_uint32(m_pbits, msg);
        } else {
            if (m_pbits < kSshGexMin || m_pbits > kSshGexMax) {
                log.logError("group bit size is out of range.");
                log.logDataUint32("m_rekex_pbits", m_pbits);
                return false;
            }
            ok = SshMessage::pack_byte(kMsgGexRequest, msg) &&
                 SshMessage::pack_uint32(kSshGexMin, msg) &&
                 SshMessage::pack_uint32(m_pbits, msg) && SshMessage::pack_uint32(kSshGexMax, msg);
        }
        if (!ok) {
            log.logError("Out of memory.");
            return false;
        }
        log.logInfo("Sending KEX_DH_GEX_REQUEST..");
        log.logDataUint32("kex_pbits", m_pbits);
        m_expectingGroup = true;
        return true;
    }

    bool expectsGroup() const override { return m_expectingGroup; }

    bool group(SshReader& in, DataBuffer& msg, const char*& name, LogBase& log) override {
        name = "SSH2_MSG_KEX_DH_GEX_INIT";
        if (!m_expectingGroup) {
            return SshKexMethod::group(in, msg, name, log);
        }
        ZavoraBignum p;
        ZavoraBignum g;
        if (!in.mpint(p) || !in.mpint(g) || !groupAcceptable(p, g) || !m_dh.setPG(p, g)) {
            log.logError("Failed to parse KEX_DH_GEX_GROUP.");
            return false;
        }
        m_expectingGroup = false;
        return sshDhInit(m_dh, kMsgGexInit, m_numBits, msg, log);
    }

    // H holds the request's sizes (only pbits with the old request), p and
    // g before e, f and K (RFC 4419 section 3).
    bool reply(SshReader& in, DataBuffer& hashFields, DataBuffer& k, LogBase& log) override {
        bool ok = true;
        if (!m_oldGex) {
            ok = SshMessage::pack_uint32(kSshGexMin, hashFields);
        }
        ok = ok && SshMessage::pack_uint32(m_pbits, hashFields);
        if (!m_oldGex) {
            ok = ok && SshMessage::pack_uint32(kSshGexMax, hashFields);
        }
        ok = ok && SshMessage::pack_bignum(m_dh.p, hashFields) &&
             SshMessage::pack_bignum(m_dh.g, hashFields);
        if (!ok) {
            log.logError("Out of memory.");
            return false;
        }
        return sshDhReply(m_dh, in, hashFields, k, log);
    }

private:
    uint32_t m_numBits;
    uint32_t m_pbits;
    bool m_oldGex;
    bool m_expectingGroup = false;
    ZavoraDh m_dh;
};

}  // namespace

std::unique_ptr<SshKexMethod> newSshKexGex(uint32_t numBits, uint32_t pbits, bool oldGex) {
    return std::unique_ptr<SshKexMethod>(new (std::nothrow) SshKexGex(numBits, pbits, oldGex));
}

}  // namespace zavora
