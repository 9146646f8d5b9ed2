#pragma once
// Helpers shared by the TLS engine tests: suite rows with the values of the
// cipher-suite table, an engine whose endpoint is connected to a loopback
// peer the test scripts, key installation, record framing, and the python
// reference of record protection.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "net/conn/ConnTestUtil.h"
#include "net/socket/clsTcp.h"
#include "net/tls/TlsEndpoint.h"
#include "net/tls/TlsProtocol.h"
#include "net/tls/TlsProtocolTestAccess.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace zvtest {

// ---- Suite rows (values of the engine's cipher-suite table) ----
// Fields: id, name, key exchange, bulk cipher, mode, MAC hash, PRF hash, MAC
// length, key length, fixed IV length, record IV length, tag length,
// verify-data length, 0.

constexpr zavora::TlsCipherSuiteInfo kTls13Aes128Gcm = {
    0x1301, "TLS_AES_128_GCM_SHA256", 20, 2, 6, 0, 7, 0, 16, 4, 8, 16, 12, 0};
constexpr zavora::TlsCipherSuiteInfo kTls13Aes256Gcm = {
    0x1302, "TLS_AES_256_GCM_SHA384", 20, 2, 6, 0, 2, 0, 32, 4, 8, 16, 12, 0};
constexpr zavora::TlsCipherSuiteInfo kTls13ChaCha = {
    0x1303, "TLS_CHACHA20_POLY1305_SHA256", 20, 12, 7, 0, 7, 0, 32, 12, 0, 16, 12, 0};
constexpr zavora::TlsCipherSuiteInfo kEcdheAes128Gcm = {
    0xc02f, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 8, 2, 6, 0, 7, 0, 16, 4, 8, 16, 12, 0};
constexpr zavora::TlsCipherSuiteInfo kEcdheAes256Gcm = {
    0xc030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 8, 2, 6, 0, 2, 0, 32, 4, 8, 16, 12, 0};
constexpr zavora::TlsCipherSuiteInfo kEcdheChaCha = {
    0xcca8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 8, 12, 7, 0, 7, 0, 32, 12, 0, 16, 12, 0};
constexpr zavora::TlsCipherSuiteInfo kRsaAes128Sha = {
    0x002f, "TLS_RSA_WITH_AES_128_CBC_SHA", 1, 2, 0, 1, 7, 20, 16, 16, 16, 0, 12, 0};
constexpr zavora::TlsCipherSuiteInfo kRsaAes256Sha = {
    0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA", 1, 2, 0, 1, 7, 20, 32, 16, 16, 0, 12, 0};
constexpr zavora::TlsCipherSuiteInfo kRsaAes128Sha256 = {
    0x003c, "TLS_RSA_WITH_AES_128_CBC_SHA256", 1, 2, 0, 7, 7, 32, 16, 16, 16, 0, 12, 0};
constexpr zavora::TlsCipherSuiteInfo kRsaAes256Sha256 = {
    0x003d, "TLS_RSA_WITH_AES_256_CBC_SHA256", 1, 2, 0, 7, 7, 32, 32, 16, 16, 0, 12, 0};
constexpr zavora::TlsCipherSuiteInfo kEcdheAes256Sha384 = {
    0xc028, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384", 8, 2, 0, 2, 2, 48, 32, 16, 16, 0, 12, 0};
constexpr zavora::TlsCipherSuiteInfo kRsa3DesSha = {
    0x000a, "TLS_RSA_WITH_3DES_EDE_CBC_SHA", 1, 777, 0, 1, 7, 20, 24, 8, 8, 0, 12, 0};
constexpr zavora::TlsCipherSuiteInfo kRsaDesSha = {
    0x0009, "TLS_RSA_WITH_DES_CBC_SHA", 1, 7, 0, 1, 7, 20, 8, 8, 8, 0, 12, 0};
constexpr zavora::TlsCipherSuiteInfo kRsaRc4Sha = {
    0x0005, "TLS_RSA_WITH_RC4_128_SHA", 1, 9, 99, 1, 7, 20, 16, 0, 0, 0, 12, 0};
constexpr zavora::TlsCipherSuiteInfo kRsaRc4Md5 = {
    0x0004, "TLS_RSA_WITH_RC4_128_MD5", 1, 9, 99, 5, 7, 16, 16, 0, 0, 0, 12, 0};

// ---- Keys ----

// One direction's key material, deterministic from a seed. The IV is 12
// bytes for TLS 1.3 and the suite's fixed IV length otherwise.
struct DirKeys {
    Bytes key;
    Bytes iv;
    Bytes mac;
    uint64_t seq = 0;

    static DirKeys make(const zavora::TlsCipherSuiteInfo& s, int minor, uint64_t seed,
                        uint64_t seq) {
        DirKeys k;
        k.key = randomBytes(s.keyLen, seed);
        k.iv = randomBytes(minor == 4 ? 12 : s.fixedIvLen, seed + 1);
        k.mac = randomBytes(s.macLen, seed + 2);
        k.seq = seq;
        return k;
    }
};

// New parameters with the keys installed, one reference for the caller.
inline zavora::TlsSecurityParams* makeParams(const zavora::TlsCipherSuiteInfo& s, bool encrypt,
                                             const DirKeys& k) {
    zavora::TlsSecurityParams* p = zavora::TlsSecurityParams::createNew();
    zavora::LogNull quiet;
    EXPECT_TRUE(p->installKeys(s, encrypt, k.key.data(), static_cast<uint32_t>(k.key.size()),
                               k.iv.data(), static_cast<uint32_t>(k.iv.size()), k.mac.data(),
                               static_cast<uint32_t>(k.mac.size()), quiet));
    return p;
}

// Installs keys as the engine's current parameters of both directions (a
// null key set leaves that direction as it is) and sets the negotiated
// version 3.minor.
inline void installKeys(zavora::TlsProtocol& tls, const zavora::TlsCipherSuiteInfo& s, int minor,
                        const DirKeys* out, const DirKeys* in) {
    zavora::TlsProtocolTestAccess::negotiatedMajor(tls) = 3;
    zavora::TlsProtocolTestAccess::negotiatedMinor(tls) = minor;
    zavora::TlsProtocolTestAccess::suite(tls) = s;
    if (out != nullptr) {
        tls.installOutgoingParams(makeParams(s, true, *out));
        zavora::TlsProtocolTestAccess::currentWrite(tls)->m_seqNum = out->seq;
    }
    if (in != nullptr) {
        tls.installIncomingParams(makeParams(s, false, *in));
        zavora::TlsProtocolTestAccess::currentRead(tls)->m_seqNum = in->seq;
    }
}

// The peer's side of a protected connection, from the engine's own record
// protection (checked against python in TlsRecordProtectionTest): seals
// records with the keys the engine reads with, or opens records with the
// keys the engine writes with.
class PeerProtection {
public:
    PeerProtection(const zavora::TlsCipherSuiteInfo& s, int minor, const DirKeys& k, bool seal)
        : m_minor(minor), m_params(makeParams(s, seal, k)) {
        m_params->m_seqNum = k.seq;
    }
    ~PeerProtection() { m_params->decRefCount(); }
    PeerProtection(const PeerProtection&) = delete;
    PeerProtection& operator=(const PeerProtection&) = delete;

    std::string seal(uint8_t type, const std::string& data) {
        zavora::LogNull quiet;
        const uint8_t none = 0;
        EXPECT_TRUE(m_params->sealRecord(
            type, 3, static_cast<uint8_t>(m_minor),
            data.empty() ? &none : reinterpret_cast<const uint8_t*>(data.data()),
            static_cast<uint32_t>(data.size()), quiet));
        m_params->incrementSeqNum();
        const zavora::DataBuffer& r = m_params->m_outRecord;
        return std::string(reinterpret_cast<const char*>(r.getData()), r.getSize());
    }
    // The content type and plaintext of a whole record; false when it does
    // not open.
    bool open(const std::string& wire, int& type, std::string& plain) {
        if (wire.size() < 5) {
            return false;
        }
        zavora::TlsRawRecord rec;
        rec.contentType = static_cast<uint8_t>(wire[0]);
        rec.majorVersion = static_cast<uint8_t>(wire[1]);
        rec.minorVersion = static_cast<uint8_t>(wire[2]);
        (void)rec.fragment.append(wire.data() + 5, static_cast<uint32_t>(wire.size() - 5));
        zavora::LogNull quiet;
        uint8_t alert = 0;
        if (!m_params->openRecord(rec, m_minor == 4, alert, quiet)) {
            return false;
        }
        m_params->incrementSeqNum();
        type = static_cast<int>(rec.contentType);
        uint32_t skip = m_minor == 2 || m_minor == 3 ? m_params->m_suite.recordIvLen : 0;
        if (m_params->m_suite.cipherMode == 6 || m_params->m_suite.cipherMode == 7) {
            skip = 0;
        }
        plain.assign(reinterpret_cast<const char*>(rec.fragment.getData()) + skip,
                     rec.fragment.getSize() - skip);
        return true;
    }

private:
    int m_minor;
    zavora::TlsSecurityParams* m_params;
};

// ---- An engine on a loopback connection the test scripts ----

class EngineRig {
public:
    EngineRig() {
        EXPECT_TRUE(peer.listener.ok());
        zavora::TlsEndpoint::SocketPin pin = ep.lockSocket();
        zavora::_clsTcp settings;
        zavora::LogNull quiet;
        EXPECT_TRUE(pin->connectSocket(zavora::StringBuffer("127.0.0.1"), peer.port(), settings, sp,
                                       quiet));
        EXPECT_TRUE(peer.accept());
        // No handshake runs here: the record layer takes every record the
        // test sends, unless the test puts the engine in a state of its own.
        zavora::TlsProtocolTestAccess::recordState(tls) = zavora::TlsRecordState::RecordLayerTest;
    }

    // The peer writes bytes, then (when asked) shuts its sending side so that
    // a read past them fails at once instead of waiting.
    void peerSends(const std::string& bytes, bool thenEof = false) {
        ASSERT_TRUE(writeAll(peer.fd, bytes.data(), bytes.size()));
        if (thenEof) {
            ::shutdown(peer.fd, SHUT_WR);
        }
    }
    void peerSends(const Bytes& bytes, bool thenEof = false) {
        peerSends(std::string(bytes.begin(), bytes.end()), thenEof);
    }

    // One whole record the engine sent (empty when none came within the
    // time-out).
    std::string peerReadsRecord(int timeoutMs = 3000) {
        std::string h = peer.reads(5, timeoutMs);
        if (h.size() < 5) {
            return h;
        }
        const size_t len = (static_cast<uint8_t>(h[3]) << 8) | static_cast<uint8_t>(h[4]);
        std::string body = len != 0 ? peer.reads(len, timeoutMs) : std::string();
        return h + body;
    }

    // One read of the engine (one record) with a fresh summary.
    bool read(bool handshakeWanted, zavora::LogBase& log, uint32_t timeoutMs = 3000) {
        summary = zavora::TlsIncomingSummary();
        return tls.readIncomingMessages(handshakeWanted, ep, timeoutMs, sp, summary, log);
    }

    ScriptedPeer peer;
    zavora::TlsEndpoint ep;
    zavora::TlsProtocol tls;
    zavora::SocketParams sp{nullptr};
    zavora::TlsIncomingSummary summary;
};

// A client engine on a TCP connection to 127.0.0.1:port, its state reset for
// a handshake. False when the connection fails.
inline bool connectLoopbackClient(zavora::TlsEndpoint& ep, zavora::TlsProtocol& tls,
                                  uint16_t port, zavora::SocketParams& sp, zavora::LogBase& log) {
    {
        zavora::TlsEndpoint::SocketPin pin = ep.lockSocket();
        zavora::_clsTcp tcp;
        if (!pin->connectSocket(zavora::StringBuffer("127.0.0.1"), port, tcp, sp, log)) {
            return false;
        }
    }
    tls.resetTlsState(true, false, log);
    return true;
}

// ---- Plaintext records ----

inline std::string record(uint8_t type, uint8_t major, uint8_t minor, const std::string& body) {
    std::string r;
    r.push_back(static_cast<char>(type));
    r.push_back(static_cast<char>(major));
    r.push_back(static_cast<char>(minor));
    r.push_back(static_cast<char>(body.size() >> 8));
    r.push_back(static_cast<char>(body.size() & 0xff));
    return r + body;
}

inline std::string handshakeMessage(uint8_t type, const std::string& body) {
    std::string m;
    m.push_back(static_cast<char>(type));
    m.push_back(static_cast<char>(body.size() >> 16));
    m.push_back(static_cast<char>((body.size() >> 8) & 0xff));
    m.push_back(static_cast<char>(body.size() & 0xff));
    return m + body;
}

inline std::string strOf(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes bytesFrom(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes bytesOfDb(const zavora::DataBuffer& db) {
    return Bytes(db.getData(), db.getData() + db.getSize());
}

// ---- The python reference (tests/net/tls/tls_record_ref.py) ----

struct RefRecord {
    int type;
    Bytes plain;
    std::string special;
};

struct RefTask {
    std::string name;
    bool check = true;  // false: python writes the records
    const zavora::TlsCipherSuiteInfo* suite = nullptr;
    int minor = 3;
    DirKeys keys;
    std::vector<RefRecord> records;
    Bytes stream;  // check: the records as written by the engine
};

inline std::string refCipher(const zavora::TlsCipherSuiteInfo& s) {
    switch (s.bulkCipher) {
        case 2:
            return "aes";
        case 7:
            return "des";
        case 777:
            return "3des";
        case 9:
            return "rc4";
        default:
            return "chacha";
    }
}

inline std::string refMode(const zavora::TlsCipherSuiteInfo& s) {
    switch (s.cipherMode) {
        case 6:
            return "gcm";
        case 7:
            return "chacha";
        case 99:
            return "stream";
        default:
            return "cbc";
    }
}

inline std::string refMac(const zavora::TlsCipherSuiteInfo& s) {
    switch (s.macHashId) {
        case 1:
            return "sha1";
        case 7:
            return "sha256";
        case 2:
            return "sha384";
        case 5:
            return "md5";
        default:
            return "";
    }
}

// Runs the reference over the tasks; the result maps each task's name to its
// line after the name ("ok", "fail ...", or the hex of written records).
inline std::map<std::string, std::string> runReference(const std::vector<RefTask>& tasks) {
    TempDir dir;
    std::ostringstream job;
    job << "[";
    for (size_t i = 0; i < tasks.size(); ++i) {
        const RefTask& t = tasks[i];
        job << (i ? ",\n" : "") << "{\"name\":\"" << t.name << "\",\"op\":\""
            << (t.check ? "check" : "write") << "\",\"minor\":" << t.minor << ",\"cipher\":\""
            << refCipher(*t.suite) << "\",\"mode\":\"" << refMode(*t.suite) << "\",\"mac\":\""
            << refMac(*t.suite) << "\",\"key\":\"" << toHex(t.keys.key) << "\",\"iv\":\""
            << toHex(t.keys.iv) << "\",\"mac_key\":\"" << toHex(t.keys.mac)
            << "\",\"seq\":" << t.keys.seq << ",\"stream\":\"" << toHex(t.stream)
            << "\",\"records\":[";
        for (size_t r = 0; r < t.records.size(); ++r) {
            job << (r ? "," : "") << "[" << t.records[r].type << ",\"" << toHex(t.records[r].plain)
                << "\",\"" << t.records[r].special << "\"]";
        }
        job << "]}";
    }
    job << "]";
    const std::string jobPath = dir.write("job.json", job.str());
    const std::string outPath = dir.file("out.txt");
    bool ok = false;
    runCommand("timeout 120 /usr/bin/python3 '" + zvtest::sourceDir() +
                   "/tests/net/tls/tls_record_ref.py' '" + jobPath + "' '" + outPath + "'",
               &ok);
    EXPECT_TRUE(ok) << "the python reference did not run";
    std::map<std::string, std::string> result;
    std::istringstream lines(TempDir::read(outPath));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string verb;
        std::string name;
        fields >> verb >> name;
        std::string rest;
        std::getline(fields, rest);
        if (!rest.empty() && rest[0] == ' ') {
            rest.erase(0, 1);
        }
        result[name] = verb == "rec" ? rest : (verb == "ok" ? "ok" : "fail " + rest);
    }
    return result;
}

}  // namespace zvtest
