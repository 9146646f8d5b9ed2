// The transcript and the key derivation of SSL 3.0 and TLS 1.0 to 1.2: the
// PRFs as the negotiated version picks them, the master secret, the key
// block and the Finished verify data.

#include "net/tls/TlsKeySchedule.h"

#include <cstring>

#include "core/log/LogBase.h"
#include "core/os/SecureZero.h"
#include "core/text/StringBuffer.h"
#include "crypto/random/RandomSource.h"
#include "net/tls/TlsReader.h"

namespace zavora {

namespace {

constexpr HashAlgorithmId kMd5 = 5;
constexpr HashAlgorithmId kSha1 = 1;
// The premaster secret built in randomPremasterSecret has this length too: 2 version bytes and 46
// random ones.
constexpr uint32_t kMasterLen = 48;
constexpr uint32_t kRandomLen = 32;
// MD5 followed by SHA-1: the 36-byte digests of the versions before 1.2.
constexpr uint32_t kMd5Sha1Len = 36;

// MD5 then SHA-1 of the same bytes (36 bytes into out).
void md5Sha1(const uint8_t* data, uint32_t len, uint8_t* out) {
    hashBytesRaw(data, len, kMd5, out);
    hashBytesRaw(data, len, kSha1, out + 16);
}

// The SSL 3.0 construction shared by the master secret and the key block:
// for i = 1, 2, ... MD5(secret + SHA-1(i times the letter 64 + i, secret,
// r1, r2)), 16 bytes each, until outLen bytes are written.
void ssl3Expand(const uint8_t* secret, uint32_t secretLen, const uint8_t* r1, const uint8_t* r2,
                uint8_t* out, uint32_t outLen) {
    uint8_t letters[16];
    uint8_t inner[20];
    // Each round writes a whole 16-byte digest, so out needs room for outLen rounded up to a
    // multiple of 16: an outLen of 100 takes seven rounds and fills 112 bytes. The bound on i
    // keeps the memset inside letters, which limits the output to 256 bytes.
    for (uint32_t i = 1; (i - 1) * 16 < outLen && i <= 16; ++i) {
        // Round 1 hashes "A", round 2 "BB", round 3 "CCC", so every block differs although the
        // secret and randoms stay the same.
        std::memset(letters, static_cast<int>(64 + i), i);
        const uint8_t* sha[] = {letters, secret, r1, r2};
        const uint32_t shaLen[] = {i, secretLen, kRandomLen, kRandomLen};
        hashPieces(sha, shaLen, 4, kSha1, inner);
        const uint8_t* md5[] = {secret, inner};
        const uint32_t md5Len[] = {secretLen, sizeof inner};
        hashPieces(md5, md5Len, 2, kMd5, out + (i - 1) * 16);
    }
    os::secureZero(inner, sizeof inner);
}

// The end of the first message of the type in a transcript of whole
// handshake messages; 0 when it holds none.
uint32_t transcriptEndOf(const DataBuffer& transcript, uint8_t type) {
    TlsReader r(transcript.getData(), transcript.getSize());
    while (!r.atEnd()) {
        uint32_t t = 0;
        TlsReader body;
        // A message cut short ends the walk with 0, so callers see it exactly as if the type were
        // absent.
        if (!r.u8(t) || !r.vector24(body)) {
            return 0;
        }
        if (t == type) {
            // The body has been consumed by now, so the position is the offset just past this
            // message. A first message with a 100-byte body ends at 104, counting its type byte
            // and 3-byte length.
            return r.position();
        }
    }
    return 0;
}

}  // namespace

TlsKeySchedule::TlsKeySchedule(const TlsCipherSuiteInfo& suite, const int32_t& negotiatedMinor)
    : m_suite(suite), m_negotiatedMinor(negotiatedMinor) {
    // wipeSecrets clears these same ten buffers, so a new secret buffer belongs in both lists.
    // m_earlySecret is a plain array without the flag and is zeroed by hand.
    for (DataBuffer* db :
         {&m_premasterSecret, &m_masterSecret, &m_clientTrafficSecret, &m_serverTrafficSecret,
          &m_clientWriteKey, &m_serverWriteKey, &m_clientWriteIv, &m_serverWriteIv,
          &m_clientFinishedKey, &m_serverFinishedKey}) {
        db->m_secure = true;
    }
}

TlsKeySchedule::~TlsKeySchedule() { os::secureZero(m_earlySecret, sizeof m_earlySecret); }

// Only key material goes; the transcript and the recorded lengths stay as they are.
void TlsKeySchedule::wipeSecrets() {
    os::secureZero(m_earlySecret, sizeof m_earlySecret);
    for (DataBuffer* db :
         {&m_premasterSecret, &m_masterSecret, &m_clientTrafficSecret, &m_serverTrafficSecret,
          &m_clientWriteKey, &m_serverWriteKey, &m_clientWriteIv, &m_serverWriteIv,
          &m_clientFinishedKey, &m_serverFinishedKey}) {
        db->secureClear();
    }
}

// Call this before the received message is appended to the transcript: the current size is then
// the offset where that message will start. finishedVerifyData relies on it to hash only what came
// before the peer's Finished. Other types leave the marks untouched.
void TlsKeySchedule::markBeforeReceived(uint8_t type) {
    const uint32_t before = m_handshakeMessages.getSize();
    if (type == tls::kCertificateVerify) {
        m_lenBeforeCertVerify = before;
    } else if (type == tls::kFinished) {
        m_lenBeforeFinished = before;
    } else if (type == tls::kServerHello) {
        m_lenBeforeServerHello = before;
    }
}

// SSL 3.0 must not get here, because every minor version other than kTls12 falls through to prf10.
// The callers branch to ssl3Expand or ssl3FinishedHash first.
bool TlsKeySchedule::prf(const uint8_t* secret, uint32_t secretLen, const char* label,
                         const uint8_t* seed, uint32_t seedLen, uint8_t* out, uint32_t outLen) {
    if (m_negotiatedMinor == tls::kTls12) {
        return prfTls12(secret, secretLen, label, seed, seedLen, out, outLen);
    }
    return tls::prf10(secret, secretLen, label, seed, seedLen, out, outLen);
}

bool TlsKeySchedule::prfTls12(const uint8_t* secret, uint32_t secretLen, const char* label,
                              const uint8_t* seed, uint32_t seedLen, uint8_t* out,
                              uint32_t outLen) {
    return tls::prf12(suiteHash(), secret, secretLen, label, seed, seedLen, out, outLen);
}

// The transcript is kept as raw bytes rather than a running hash, so any prefix can be digested
// once the suite has settled the hash. A len past the end is cut to the transcript size; out must
// hold the full digest of the chosen hash.
void TlsKeySchedule::transcriptHash(HashAlgorithmId hash, uint32_t len, uint8_t* out) const {
    if (len > m_handshakeMessages.getSize()) {
        len = m_handshakeMessages.getSize();
    }
    hashBytesRaw(m_handshakeMessages.getData(), len, hash, out);
}

// A client hashes the whole transcript, so it must call this when its ClientKeyExchange has been
// appended and nothing after it. The result is 36 bytes before TLS 1.2, otherwise one digest of
// the suite's hash.
bool TlsKeySchedule::computeSessionHash(bool isServer, DataBuffer& out) {
    out.m_secure = true;
    out.secureClear();
    uint8_t digest[kMaxHashLen];
    uint32_t len = kMd5Sha1Len;
    uint32_t whole = m_handshakeMessages.getSize();
    if (isServer) {
        // RFC 7627 3: the hash ends with the ClientKeyExchange; a server may
        // have read the CertificateVerify of the same record already.
        const uint32_t end = transcriptEndOf(m_handshakeMessages, tls::kClientKeyExchange);
        // With 900 bytes held and the ClientKeyExchange ending at 640, only the first 640 are
        // hashed. 0 means none was found, and the whole transcript is used.
        if (end != 0) {
            whole = end;
        }
    }
    if (m_negotiatedMinor >= tls::kTls12) {
        transcriptHash(suiteHash(), whole, digest);
        len = hashLength(suiteHash());
    } else {
        md5Sha1(m_handshakeMessages.getData(), whole, digest);
    }
    return out.appendExact(digest, len);
}

// The version bytes go first because checkPremasterVersion reads them at offsets 0 and 1.
bool TlsKeySchedule::randomPremasterSecret(uint8_t major, uint8_t minor, LogBase& log) {
    DataBuffer& pre = freshPremasterSecret();
    return pre.appendTwoBytes(major, minor) && genRandomBytesLogged(kMasterLen - 2, pre, log);
}

// A mismatch still returns true, with the premaster secret replaced; false means only that the
// random replacement could not be made. It has to run before computeMasterSecret, which clears the
// premaster secret.
bool TlsKeySchedule::checkPremasterVersion(uint8_t wantMajor, uint8_t wantMinor, LogBase& log) {
    const DataBuffer& pre = m_premasterSecret;
    // The size test comes first so that a premaster shorter than two bytes counts as a mismatch
    // and is never indexed.
    const bool matches =
        pre.getSize() >= 2 && pre.byteAt(0) == wantMajor && pre.byteAt(1) == wantMinor;
    if (!matches) {
        log.logError("PreMasterSecret version number does not match what was in the ClientHello.");
        StringBuffer pair;
        pair.append("clientHello(");
        pair.appendUInt(wantMajor);
        pair.append(",");
        pair.appendUInt(wantMinor);
        pair.append(") != premaster(");
        pair.appendUInt(pre.getSize() >= 1 ? pre.byteAt(0) : 0);
        pair.append(",");
        pair.appendUInt(pre.getSize() >= 2 ? pre.byteAt(1) : 0);
        pair.append(")");
        log.logInfo(pair.getString());
        // RFC 5246 7.4.7.1: go on with a random premaster secret of the
        // right version, so that the handshake fails only at Finished.
        if (!randomPremasterSecret(wantMajor, wantMinor, log)) {
            return false;
        }
        log.logInfo("Proceeding as described in section 7.4.7.1 of RFC 5256.");
    } else if (log.m_verboseLogging) {
        log.logInfo(
            "PreMasterSecret version number correctly matches what was in the ClientHello.");
    }
    return true;
}

// Uses up the premaster secret: it is cleared on failure as well, so each call needs a new one. cr
// and sr must each point to 32 bytes. If the derivation fails, the earlier m_masterSecret is left
// alone.
bool TlsKeySchedule::computeMasterSecret(const uint8_t* cr, const uint8_t* sr,
                                         bool extendedMasterSecret, bool isServer) {
    const uint8_t* pre = m_premasterSecret.getData();
    const uint32_t preLen = m_premasterSecret.getSize();
    uint8_t master[kMasterLen];
    bool ok = true;
    if (m_negotiatedMinor == tls::kSsl30) {
        ssl3Expand(pre, preLen, cr, sr, master, kMasterLen);
    } else if (extendedMasterSecret) {
        // The transcript hash takes the place of the two randoms as the seed, which ties the
        // master secret to this very handshake.
        DataBuffer sessionHash;
        ok = computeSessionHash(isServer, sessionHash) &&
             prf(pre, preLen, "extended master secret", sessionHash.getData(),
                 sessionHash.getSize(), master, kMasterLen);
    } else {
        // Client random first here; keyBlock puts the server random first. Swapping either order
        // gives keys the peer does not share.
        uint8_t seed[2 * kRandomLen];
        std::memcpy(seed, cr, kRandomLen);
        std::memcpy(seed + kRandomLen, sr, kRandomLen);
        ok = prf(pre, preLen, "master secret", seed, sizeof seed, master, kMasterLen);
    }
    if (ok) {
        m_masterSecret.m_secure = true;
        m_masterSecret.secureClear();
        ok = m_masterSecret.appendExact(master, kMasterLen);
    }
    os::secureZero(master, sizeof master);
    // pre points into this buffer, so it can be cleared only after the derivation is done.
    m_premasterSecret.secureClear();
    return ok;
}

// Needs a master secret from computeMasterSecret and fails without one. The block is returned
// unsplit.
bool TlsKeySchedule::keyBlock(const uint8_t* cr, const uint8_t* sr, uint8_t* block,
                              uint32_t blockLen) {
    if (!hasMasterSecret()) {
        return false;
    }
    if (m_negotiatedMinor == tls::kSsl30) {
        ssl3Expand(m_masterSecret.getData(), kMasterLen, sr, cr, block, blockLen);
        return true;
    }
    uint8_t seed[2 * kRandomLen];
    std::memcpy(seed, sr, kRandomLen);
    std::memcpy(seed + kRandomLen, cr, kRandomLen);
    return prf(m_masterSecret.getData(), kMasterLen, "key expansion", seed, sizeof seed, block,
               blockLen);
}

// Each half is hash(master + pad2 + hash(transcript + sender + master + pad1)), done once with MD5
// and once with SHA-1. out must hold 36 bytes.
bool TlsKeySchedule::ssl3FinishedHash(bool wholeTranscript, bool senderIsClient, LogBase& /*log*/,
                                      uint8_t* out, uint32_t& outLen) {
    if (out == nullptr || m_masterSecret.getSize() != kMasterLen) {
        return false;
    }
    uint32_t len = m_handshakeMessages.getSize();
    // When the peer's Finished is already in the transcript, it must not be part of its own hash.
    // With 1200 bytes held and a mark of 1160, the first 1160 are hashed. A mark of 0 means none
    // was recorded.
    if (!wholeTranscript && m_lenBeforeFinished != 0 && m_lenBeforeFinished < len) {
        len = m_lenBeforeFinished;
    }
    uint8_t pad1[48];
    uint8_t pad2[48];
    std::memset(pad1, 0x36, sizeof pad1);
    std::memset(pad2, 0x5c, sizeof pad2);
    const uint8_t* sender = reinterpret_cast<const uint8_t*>(senderIsClient ? "CLNT" : "SRVR");
    const uint8_t* master = m_masterSecret.getData();
    uint8_t inner[20];
    // MD5 with pads of 48 bytes, then SHA-1 with pads of 40.
    struct Half {
        HashAlgorithmId hash;
        uint32_t padLen;
        uint32_t outLen;
    };
    constexpr Half kHalves[] = {{kMd5, 48, 16}, {kSha1, 40, 20}};
    uint32_t pos = 0;
    for (const Half& h : kHalves) {
        const uint8_t* in1[] = {m_handshakeMessages.getData(), sender, master, pad1};
        const uint32_t in1Len[] = {len, 4, kMasterLen, h.padLen};
        hashPieces(in1, in1Len, 4, h.hash, inner);
        const uint8_t* in2[] = {master, pad2, inner};
        // inner is sized for SHA-1, so the MD5 pass feeds back only its first 16 bytes. The
        // digests land at offsets 0 and 16 of out.
        const uint32_t in2Len[] = {kMasterLen, h.padLen, h.outLen};
        hashPieces(in2, in2Len, 3, h.hash, out + pos);
        pos += h.outLen;
    }
    os::secureZero(inner, sizeof inner);
    outLen = kMd5Sha1Len;
    return true;
}

// clientLabel names the side that sends the Finished, not the side computing it. Pass
// wholeTranscript as false to check a received Finished that may already be appended. outLen is
// set only on success.
bool TlsKeySchedule::finishedVerifyData(bool wholeTranscript, bool clientLabel, LogBase& log,
                                        uint8_t* out, uint32_t& outLen) {
    if (out == nullptr || !hasMasterSecret()) {
        return false;
    }
    if (m_negotiatedMinor == tls::kSsl30) {
        return ssl3FinishedHash(wholeTranscript, clientLabel, log, out, outLen);
    }
    uint32_t len = m_handshakeMessages.getSize();
    if (!wholeTranscript && m_lenBeforeFinished != 0 && m_lenBeforeFinished < len) {
        len = m_lenBeforeFinished;
    }
    const char* label = clientLabel ? "client finished" : "server finished";
    uint8_t seed[kMaxHashLen];
    uint32_t seedLen = kMd5Sha1Len;
    // TLS 1.0 and 1.1 fix the length at 12 bytes, while from 1.2 on the suite decides.
    uint32_t verifyLen = 12;
    if (m_negotiatedMinor >= tls::kTls12) {
        transcriptHash(suiteHash(), len, seed);
        seedLen = hashLength(suiteHash());
        verifyLen = m_suite.verifyDataLen;
    } else {
        md5Sha1(m_handshakeMessages.getData(), len, seed);
    }
    // The length is checked before prf writes to out, so a suite length of 0 or above
    // kMaxFinishedLen fails with out untouched.
    const bool ok = verifyLen != 0 && verifyLen <= tls::kMaxFinishedLen &&
                    prf(m_masterSecret.getData(), kMasterLen, label, seed, seedLen, out, verifyLen);
    if (ok) {
        outLen = verifyLen;
    }
    return ok;
}

}  // namespace zavora
