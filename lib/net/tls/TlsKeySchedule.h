#pragma once
// The transcript of one TLS handshake and the key schedule over it: the
// secrets from the premaster (or (EC)DHE shared) secret to the traffic keys,
// and the Finished verify data.

#include <cstdint>

#include "core/buffer/DataBuffer.h"
#include "net/tls/TlsInternal.h"

namespace zavora {

class LogBase;

// Owned by the TLS engine, one per engine, and used under the engine's lock.
// It reads the negotiated suite and version where the engine keeps them (the
// references given at construction), so that both always agree; the hellos'
// randoms are handed to the steps that need them. It knows nothing of the
// record layer: the engine installs the keys it derives.
//
// Secrets are wiped when replaced, on wipeSecrets() and on destruction.
class TlsKeySchedule {
    friend class TlsProtocolTestAccess;

public:
    TlsKeySchedule(const TlsCipherSuiteInfo& suite, const int32_t& negotiatedMinor);
    ~TlsKeySchedule();
    TlsKeySchedule(const TlsKeySchedule&) = delete;
    TlsKeySchedule& operator=(const TlsKeySchedule&) = delete;

    // ==== Transcript (TlsKeySchedule.cpp) ====

    // Every handshake message sent or received, each with its header.
    DataBuffer& transcript() { return m_handshakeMessages; }
    const DataBuffer& transcript() const { return m_handshakeMessages; }
    // A new handshake: the transcript emptied and the marks before the
    // CertificateVerify and the Finished cleared.
    void restartTranscript() {
        m_handshakeMessages.clear();
        m_lenBeforeCertVerify = 0;
        m_lenBeforeFinished = 0;
    }
    // A received message of this type is about to be appended: where the
    // transcript ends now is remembered for a CertificateVerify, a Finished
    // and a ServerHello (the digests that cover what came before them).
    void markBeforeReceived(uint8_t type);
    uint32_t lenBeforeCertVerify() const { return m_lenBeforeCertVerify; }
    uint32_t lenBeforeServerHello() const { return m_lenBeforeServerHello; }
    // The transcript's digest (hashLength(hash) bytes) up to len bytes.
    void transcriptHash(HashAlgorithmId hash, uint32_t len, uint8_t* out) const;
    // The digest of the whole transcript for the extended master secret:
    // SHA-256 or SHA-384 (TLS 1.2), MD5 then SHA-1 (earlier). A server's ends
    // with the ClientKeyExchange. False when memory runs out.
    bool computeSessionHash(bool isServer, DataBuffer& out);

    // ==== Secrets ====

    // The premaster secret (TLS 1.3: the (EC)DHE shared secret, replaced by
    // the handshake secret), written by the key exchange.
    DataBuffer& premasterSecret() { return m_premasterSecret; }
    // The premaster secret wiped, for the key exchange to write anew.
    DataBuffer& freshPremasterSecret() {
        m_premasterSecret.m_secure = true;
        m_premasterSecret.secureClear();
        return m_premasterSecret;
    }
    // A 48-byte premaster secret of the given version and 46 random bytes
    // (an RSA key exchange's, or the stand-in for one that failed: RFC 5246
    // 7.4.7.1). False only when no random bytes can be had.
    bool randomPremasterSecret(uint8_t major, uint8_t minor, LogBase& log);
    // The 48-byte master secret up to TLS 1.2 (a resumed session's is set
    // from the remembered one).
    DataBuffer& masterSecret() { return m_masterSecret; }
    const DataBuffer& masterSecret() const { return m_masterSecret; }
    // Both Finished verify data of the last completed handshake, for the
    // renegotiation_info of the next.
    DataBuffer& clientVerifyData() { return m_clientVerifyData; }
    DataBuffer& serverVerifyData() { return m_serverVerifyData; }
    // TLS 1.3: the write key and IV of the client's or the server's side.
    const DataBuffer& writeKey(bool client) const {
        return client ? m_clientWriteKey : m_serverWriteKey;
    }
    const DataBuffer& writeIv(bool client) const {
        return client ? m_clientWriteIv : m_serverWriteIv;
    }
    // The secrets of the last connection wiped; the verify data stay.
    void wipeSecrets();

    // ==== Up to TLS 1.2 (TlsKeySchedule.cpp) ====

    // The TLS 1.0/1.1 PRF, or the TLS 1.2 PRF when the negotiated minor
    // version is 3.
    bool prf(const uint8_t* secret, uint32_t secretLen, const char* label, const uint8_t* seed,
             uint32_t seedLen, uint8_t* out, uint32_t outLen);
    // The TLS 1.2 PRF with the suite's PRF hash (SHA-384 for id 2, SHA-256
    // for every other).
    bool prfTls12(const uint8_t* secret, uint32_t secretLen, const char* label, const uint8_t* seed,
                  uint32_t seedLen, uint8_t* out, uint32_t outLen);
    // An RSA premaster secret whose version is not the ClientHello's is
    // replaced by a random one of that version without failing (RFC 5246
    // 7.4.7.1). False only when no random bytes can be had.
    bool checkPremasterVersion(uint8_t wantMajor, uint8_t wantMinor, LogBase& log);
    // The 48-byte master secret from the premaster secret (then wiped) and
    // the 32-byte randoms, or with the extended master secret from the
    // session hash.
    bool computeMasterSecret(const uint8_t* clientRandom, const uint8_t* serverRandom,
                             bool extendedMasterSecret, bool isServer);
    bool hasMasterSecret() const { return m_masterSecret.getSize() == kMasterSecretLen; }
    // blockLen bytes of key block from the master secret and the 32-byte
    // randoms (SSL 3.0: at most 256).
    bool keyBlock(const uint8_t* clientRandom, const uint8_t* serverRandom, uint8_t* block,
                  uint32_t blockLen);
    // Finished verify data ("client finished" or "server finished"; SSL 3.0:
    // the 36 bytes of ssl3FinishedHash) over the transcript up to the mark
    // before the Finished, or over all of it when asked or when there is no
    // mark. out has room for 64 bytes. Needs the master secret.
    bool finishedVerifyData(bool wholeTranscript, bool clientLabel, LogBase& log, uint8_t* out,
                            uint32_t& outLen);
    // The SSL 3.0 Finished hashes (36 bytes) with sender "CLNT" or "SRVR".
    bool ssl3FinishedHash(bool wholeTranscript, bool senderIsClient, LogBase& log, uint8_t* out,
                          uint32_t& outLen);

    // ==== TLS 1.3 (TlsKeySchedule13.cpp) ====

    // HKDF-Expand-Label of the secret (the hash's length) with an empty
    // context or, when asked, the hash of the transcript. len -1 is the
    // hash's length.
    bool DeriveKey(uint8_t* out, int32_t len, const uint8_t* secret, const char* label,
                   HashAlgorithmId hash, bool transcript, LogBase& log);
    // Derive-Secret over the given messages (the hash of the empty string
    // when there are none).
    bool DeriveKeyMsg(uint8_t* out, int32_t len, const uint8_t* secret, const char* label,
                      const uint8_t* msgs, uint32_t msgLen, HashAlgorithmId hash, LogBase& log);
    // DeriveKey into a buffer (wiped first).
    bool deriveSecretToBuffer(HashAlgorithmId hash, int32_t len, const uint8_t* secret,
                              const char* label, bool transcript, DataBuffer& out, LogBase& log);
    // DeriveKey with an empty context into a buffer.
    bool deriveKeyOrIv(DataBuffer& out, int32_t len, const uint8_t* secret, const char* label,
                       HashAlgorithmId hash, LogBase& log);
    // With the suite of the ServerHello: the early and handshake secrets
    // (the shared secret in the premaster secret is replaced by the
    // handshake secret; an empty one is refused), the handshake traffic
    // secrets over the transcript, and their keys and IVs.
    bool tls13HandshakeSecrets(LogBase& log);
    // After the server's Finished: both finished keys, and the server's
    // verify data checked against the transcript before it.
    bool tls13CheckServerFinished(const TlsFinished& fin, LogBase& log);
    // The master secret (not kept), the application traffic secrets over the
    // transcript through the server's Finished, and their keys and IVs.
    bool crypto_calcs_after_finished(LogBase& log);
    // The client's Finished verify data over the whole transcript (the hash's
    // length, out has room for 64 bytes).
    bool tls13ClientVerifyData(uint8_t* out, uint32_t& outLen, LogBase& log);
    // The TLS 1.3 keys and IVs of both directions from the traffic secrets.
    bool computeTls13KeysAndIvs(LogBase& log);
    // RFC 8446 7.2: the secret replaced in place by the next application
    // traffic secret, HKDF-Expand-Label(secret, "traffic upd", "", Hash.length)
    // with the suite's hash. False when the secret is not of that length.
    bool tls13NextTrafficSecret(DataBuffer& secret, LogBase& log);
    // A key update of one side (RFC 8446 4.6.3): its traffic secret moves to
    // the next one, and its write key and IV follow.
    bool tls13UpdateTrafficSecret(bool client, LogBase& log);

private:
    static constexpr uint32_t kMasterSecretLen = 48;

    // The hash of the suite in force (its PRF hash).
    HashAlgorithmId suiteHash() const { return tls::prfHashOf(m_suite.prfHashId); }
    // The write key and IV lengths of the suite in force.
    void tls13KeyAndIvLengths(int32_t& keyLen, int32_t& ivLen) const;
    // The key and IV of one direction from its traffic secret.
    bool computeTls13KeyAndIv(const DataBuffer& secret, DataBuffer& key, DataBuffer& iv,
                              LogBase& log);

    // The engine's negotiated suite and minor version.
    const TlsCipherSuiteInfo& m_suite;
    const int32_t& m_negotiatedMinor;

    DataBuffer m_handshakeMessages;
    uint32_t m_lenBeforeCertVerify = 0;
    uint32_t m_lenBeforeFinished = 0;
    uint32_t m_lenBeforeServerHello = 0;

    uint8_t m_earlySecret[48] = {};
    DataBuffer m_premasterSecret;
    DataBuffer m_clientTrafficSecret;
    DataBuffer m_serverTrafficSecret;
    DataBuffer m_clientWriteKey;
    DataBuffer m_serverWriteKey;
    DataBuffer m_clientWriteIv;
    DataBuffer m_serverWriteIv;
    DataBuffer m_clientFinishedKey;
    DataBuffer m_serverFinishedKey;
    DataBuffer m_masterSecret;
    DataBuffer m_clientVerifyData;
    DataBuffer m_serverVerifyData;
};

}  // namespace zavora
