// ecdh-sha2-nistp256, -nistp384 and -nistp521 (RFC 5656 section 4): ECDH
// with an ephemeral key on the method's curve.

#include <new>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "crypto/bignum/mp_int.h"
#include "crypto/ec/zvEccKey.h"
#include "crypto/random/RandomSource.h"
#include "crypto/random/zvPrng.h"
#include "encoding/codec/SshMessage.h"
#include "ssh/kex/SshKexMethod.h"

namespace zavora {

namespace {

constexpr uint8_t kMsgKexEcdhInit = 30;

// The library's global random source as a generator object, for the
// ephemeral key.
class GlobalSourcePrng : public _zvPrng {
public:
    // start calls this before key generation, so a random source that cannot be set up is reported
    // apart from a failed key.
    bool prngInitialize(LogBase& /*log*/) override { return randomSourceEnsureInit(); }
    bool genRandom(uint32_t n, DataBuffer& out, LogBase& log) override {
        return genRandomBytesLogged(n, out, log);
    }
};

// A coordinate left-padded to the curve's byte size.
bool appendPadded(const mp_int& v, uint32_t size, DataBuffer& out) {
    // A coordinate with leading zero bytes has a shorter minimal form, but the point format needs
    // a fixed width. For size 32 and a 31-byte value, the bytes are stored from buf + 1 and buf[0]
    // stays 0. A value longer than size is refused, as is a size above the 80-byte buffer; P-521
    // needs 66.
    const int n = v.unsignedByteCount();
    if (n < 0 || static_cast<uint32_t>(n) > size) {
        return false;
    }
    uint8_t buf[80] = {};
    if (size > sizeof buf) {
        return false;
    }
    return v.storeUnsignedBytes(buf + (size - static_cast<uint32_t>(n)),
                                static_cast<uint32_t>(n)) == mp_int::Ok &&
           out.append(buf, size);
}

class SshKexEcdh final : public SshKexMethod {
public:
    // Only the pointer to the curve name is kept, so the string must outlive this object; start
    // and reply both use it.
    explicit SshKexEcdh(const char* curve) : m_curve(curve) { m_secret.m_secure = true; }

    bool start(DataBuffer& msg, const char*& name, LogBase& log) override {
        name = "SSH2_MSG_KEX_ECDH_INIT";
        GlobalSourcePrng rng;
        if (!rng.prngInitialize(log)) {
            log.logError("PRNG initialization failed.");
            return false;
        }
        if (!m_key.generateNewKey_ecc(m_curve, rng, log)) {
            log.logError("Failed to generate ECDH key.");
            return false;
        }
        // m_qc is built once as 04, X, Y and kept, because reply must hash the same bytes that
        // were sent. Clearing it first stops a second start from appending to an older point.
        m_qc.clear();
        const uint32_t bs = m_key.m_curve.m_byteSize;
        if (!SshMessage::pack_byte(4, m_qc) || !appendPadded(m_key.m_point.x, bs, m_qc) ||
            !appendPadded(m_key.m_point.y, bs, m_qc)) {
            log.logError("Failed to export ECDH public key.");
            return false;
        }
        if (!SshMessage::pack_byte(kMsgKexEcdhInit, msg) || !SshMessage::pack_db(m_qc, msg)) {
            log.logError("Out of memory.");
            return false;
        }
        return true;
    }

    // Needs the key and m_qc from start. The server's point is loaded on the same named curve
    // before it meets the private key.
    bool reply(SshReader& in, DataBuffer& hashFields, DataBuffer& k, LogBase& log) override {
        const uint8_t* qs = nullptr;
        uint32_t n = 0;
        if (!in.view(qs, n) || n == 0) {
            log.logError("Invalid server public key.");
            return false;
        }
        _zvEccKey peer;
        if (!sshLoadEcPoint(m_curve, qs, n, peer, log)) {
            log.logError("Failed to load SSH server's ECDH KEX public key.");
            return false;
        }
        m_secret.secureClear();
        if (!m_key.sharedSecret(peer, m_secret, log)) {
            log.logError("Failed to generate the ECDH shared secret.");
            return false;
        }
        if (log.m_verboseLogging) {
            log.logInfo("Computing exchange hash for ECDH");
        }
        // The client's point precedes the server's in the hash fields. qs is hashed as received,
        // not exported again from peer.
        if (!SshMessage::pack_db(m_qc, hashFields) ||
            !SshMessage::pack_binString(qs, n, hashFields) ||
            !SshMessage::pack_mpintBytes(m_secret.getData(), m_secret.getSize(), k)) {
            log.logError("Out of memory.");
            return false;
        }
        // K now stands in k, so this object's copy is no longer needed.
        m_secret.secureClear();
        return true;
    }

private:
    const char* m_curve;
    _zvEccKey m_key;
    DataBuffer m_qc;
    DataBuffer m_secret;
};

}  // namespace

// Clears key first, so on failure it does not keep an earlier key, though it may be partly filled
// and must not be used.
bool sshLoadEcPoint(const char* curve, const uint8_t* q, uint32_t n, _zvEccKey& key, LogBase& log) {
    key.clearEccKey();
    if (!key.m_curve.loadCurveByName(curve, log)) {
        return false;
    }
    const uint32_t bs = key.m_curve.m_byteSize;
    // For a 32-byte curve n must be 1 + 2 * 32 = 65, with X at q + 1 and Y at q + 33. The length
    // check comes before q[0] is read, so an empty field is not touched.
    if (q == nullptr || n != 1 + 2 * bs || q[0] != 4) {
        return false;
    }
    const uint8_t one = 1;
    key.m_keyType = 0;
    // Z = 1 makes the projective point stand for the plain coordinates X and Y.
    return key.m_point.x.loadUnsignedBytes(q + 1, static_cast<int>(bs)) &&
           key.m_point.y.loadUnsignedBytes(q + 1 + bs, static_cast<int>(bs)) &&
           key.m_point.z.loadUnsignedBytes(&one, 1);
}

std::unique_ptr<SshKexMethod> newSshKexEcdh(const char* curve) {
    return std::unique_ptr<SshKexMethod>(new (std::nothrow) SshKexEcdh(curve));
}

}  // namespace zavora
