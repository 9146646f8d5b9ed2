// Fuzz target: the TLS record layer alone under fixed keys. The first byte
// picks a suite and version (CBC with SHA-1, SHA-256 and SHA-384 MACs,
// implicit and explicit IVs, 3DES, RC4, GCM, ChaCha20-Poly1305, TLS 1.3
// AEAD) and, with its top bit, how the rest is read:
//  - clear: the bytes as they come off the wire (headers, lengths,
//    protected fragments), read by an engine whose handshake is done, and
//    each whole record opened on its own;
//  - set: plaintexts (type byte, 16-bit length, bytes) that are sealed under
//    the keys first, so that the engine reads valid records.
//
// Checked: an opened record seals and opens back to the same plaintext; a
// protected record cut short by one byte never opens; application data
// sealed under the keys comes out of the engine unchanged and in order, up
// to a record whose plaintext passes 2^14 bytes, which is refused.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "net/tls/TlsEndpoint.h"
#include "net/tls/TlsInternal.h"
#include "net/tls/TlsProtocol.h"
#include "net/tls/TlsProtocolTestAccess.h"

namespace {

struct Row {
    uint16_t suite;
    uint8_t minor;
};

constexpr Row kRows[] = {
    {0x002f, 3}, {0x003c, 3}, {0xc028, 3}, {0xc02f, 3}, {0xc030, 3}, {0xcca8, 3},
    {0x1301, 4}, {0x1302, 4}, {0x1303, 4}, {0x002f, 1}, {0x000a, 2}, {0x0005, 3},
};

const zavora::TlsCipherSuiteInfo* findSuite(uint16_t id) {
    for (uint32_t i = 0; i < zavora::kNumTlsCipherSuites; ++i) {
        if (zavora::tlsCipherSuites[i].suiteId == id) {
            return &zavora::tlsCipherSuites[i];
        }
    }
    return nullptr;
}

// Parameters for one direction under the fixed keys (one reference).
zavora::TlsSecurityParams* fixedParams(const zavora::TlsCipherSuiteInfo& s, uint8_t minor,
                                       bool encrypt) {
    uint8_t key[32];
    uint8_t iv[16];
    uint8_t mac[48];
    for (uint32_t i = 0; i < sizeof key; ++i) {
        key[i] = static_cast<uint8_t>(0x10 + i);
    }
    for (uint32_t i = 0; i < sizeof iv; ++i) {
        iv[i] = static_cast<uint8_t>(0xa0 + i);
    }
    for (uint32_t i = 0; i < sizeof mac; ++i) {
        mac[i] = static_cast<uint8_t>(0x55 ^ i);
    }
    zavora::TlsSecurityParams* p = zavora::TlsSecurityParams::createNew();
    zavora::LogNull log;
    const uint32_t ivLen = minor == 4 ? 12 : s.fixedIvLen;
    if (p != nullptr && !p->installKeys(s, encrypt, key, s.keyLen, iv, ivLen, mac, s.macLen, log)) {
        p->decRefCount();
        return nullptr;
    }
    return p;
}

bool isProtected(const zavora::TlsCipherSuiteInfo& s) { return s.macLen != 0 || s.tagLen != 0; }

// Opens one whole wire record with fresh parameters at sequence number seq.
bool openAt(const zavora::TlsCipherSuiteInfo& s, uint8_t minor, uint64_t seq, const uint8_t* rec,
            uint32_t len, std::string& plain, uint8_t& type) {
    zavora::TlsSecurityParams* p = fixedParams(s, minor, false);
    if (p == nullptr || len < 5) {
        if (p != nullptr) {
            p->decRefCount();
        }
        return false;
    }
    p->m_seqNum = seq;
    zavora::TlsRawRecord r;
    r.contentType = rec[0];
    r.majorVersion = rec[1];
    r.minorVersion = rec[2];
    (void)r.fragment.append(rec + 5, len - 5);
    zavora::LogNull log;
    uint8_t alert = 0;
    const bool ok = p->openRecord(r, minor == 4, alert, log);
    if (ok) {
        uint32_t skip = (minor >= 2 && s.cipherMode != 6 && s.cipherMode != 7) ? s.recordIvLen : 0;
        if (skip > r.fragment.getSize()) {
            skip = r.fragment.getSize();
        }
        plain.assign(reinterpret_cast<const char*>(r.fragment.getData()) + skip,
                     r.fragment.getSize() - skip);
        type = r.contentType;
    }
    p->decRefCount();
    return ok;
}

// Seals plaintext as the next record of p (its sequence number moves on, and
// so does the running state of RC4 and of TLS 1.0's CBC chain); the whole
// record, empty on failure.
std::string sealNext(zavora::TlsSecurityParams& p, uint8_t minor, uint8_t type,
                     const std::string& plain) {
    zavora::LogNull log;
    const uint8_t none = 0;
    std::string out;
    if (p.sealRecord(type, 3, minor,
                     plain.empty() ? &none : reinterpret_cast<const uint8_t*>(plain.data()),
                     static_cast<uint32_t>(plain.size()), log)) {
        out.assign(reinterpret_cast<const char*>(p.m_outRecord.getData()), p.m_outRecord.getSize());
    }
    p.incrementSeqNum();
    return out;
}

// Seals plaintext with fresh parameters at sequence number seq.
std::string sealAt(const zavora::TlsCipherSuiteInfo& s, uint8_t minor, uint64_t seq, uint8_t type,
                   const std::string& plain) {
    zavora::TlsSecurityParams* p = fixedParams(s, minor, true);
    if (p == nullptr) {
        return std::string();
    }
    p->m_seqNum = seq;
    const std::string out = sealNext(*p, minor, type, plain);
    p->decRefCount();
    return out;
}

// The engine after a handshake with the suite, reading through `ep`.
void readAll(const zavora::TlsCipherSuiteInfo& s, uint8_t minor, const std::string& wire,
             std::string& delivered) {
    zavora::TlsProtocol tls;
    zavora::LogNull log;
    using Access = zavora::TlsProtocolTestAccess;
    Access::negotiatedMajor(tls) = 3;
    Access::negotiatedMinor(tls) = minor;
    Access::suite(tls) = s;
    Access::recordState(tls) = minor == 4 ? zavora::TlsRecordState::Client13Established
                                          : zavora::TlsRecordState::ClientEstablished;
    tls.installIncomingParams(fixedParams(s, minor, false));
    tls.installOutgoingParams(fixedParams(s, minor, true));
    zavora::TlsEndpoint ep;
    zavora::TlsEndpoint::SocketPin pin = ep.lockSocket();
    if (!pin) {
        return;
    }
    zvfuzz::ScriptedPeer peer(*pin.get(), false);
    pin.release();
    if (!peer.ok() ||
        !peer.say(reinterpret_cast<const uint8_t*>(wire.data()), wire.size())) {
        return;
    }
    zavora::SocketParams sp(nullptr);
    for (int i = 0; i < 64; ++i) {
        zavora::DataBuffer got;
        bool renegotiated = false;
        if (!tls.receiveApplicationData(ep, got, 200, true, renegotiated, sp, log)) {
            break;
        }
        delivered.append(reinterpret_cast<const char*>(got.getData()), got.getSize());
    }
    ep.closeConnection(0, nullptr, log, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > zvfuzz::ScriptedPeer::kMaxScript) {
        return 0;
    }
    zvfuzz::resetDeterminism();
    const Row row = kRows[(data[0] & 0x7f) % (sizeof kRows / sizeof kRows[0])];
    const zavora::TlsCipherSuiteInfo* suite = findSuite(row.suite);
    if (suite == nullptr) {
        return 0;
    }
    zvfuzz::ExactCopy in(data + 1, size - 1);
    const uint8_t* p = in.data();
    const uint32_t n = in.size();

    if ((data[0] & 0x80) != 0) {
        // Plaintexts sealed in order, then read back by the engine.
        std::string wire;
        std::string expected;
        // The plaintexts before the first one longer than 2^14 bytes, which
        // the engine refuses (record_overflow, RFC 5246 6.2.1).
        std::string beforeOverflow;
        bool overflow = false;
        bool onlyData = true;
        // One sealing side for all of them, as the engine reads them with
        // one reading side: RC4 and the CBC chain of TLS 1.0 run on from
        // record to record.
        zavora::TlsSecurityParams* sealer = fixedParams(*suite, row.minor, true);
        if (sealer == nullptr) {
            return 0;
        }
        uint64_t seq = 0;
        for (uint32_t pos = 0; pos + 3 <= n && seq < 64; ++seq) {
            const uint8_t type = p[pos];
            uint32_t len = (static_cast<uint32_t>(p[pos + 1]) << 8) | p[pos + 2];
            pos += 3;
            if (len > n - pos) {
                len = n - pos;
            }
            const std::string plain(reinterpret_cast<const char*>(p + pos), len);
            pos += len;
            const std::string sealed = sealNext(*sealer, row.minor, type, plain);
            ZV_FUZZ_CHECK(!sealed.empty(), "a plaintext seals under the fixed keys");
            wire += sealed;
            onlyData = onlyData && type == 23 && len != 0;
            overflow = overflow || len > zavora::tls::kMaxFragment;
            if (!overflow) {
                beforeOverflow += plain;
            }
            expected += plain;
        }
        sealer->decRefCount();
        std::string delivered;
        readAll(*suite, row.minor, wire, delivered);
        if (onlyData) {
            ZV_FUZZ_CHECK(delivered == (overflow ? beforeOverflow : expected),
                          "sealed application data read back unchanged, up to a record too long");
        }
        return 0;
    }

    // Wire bytes: each whole record opened on its own, then the engine.
    uint64_t seq = 0;
    for (uint32_t pos = 0; pos + 5 <= n && seq < 64; ++seq) {
        const uint32_t len = 5 + ((static_cast<uint32_t>(p[pos + 3]) << 8) | p[pos + 4]);
        if (len > n - pos) {
            break;
        }
        std::string plain;
        uint8_t type = 0;
        if (openAt(*suite, row.minor, seq, p + pos, len, plain, type)) {
            if (isProtected(*suite)) {
                std::string cut;
                uint8_t cutType = 0;
                ZV_FUZZ_CHECK(!openAt(*suite, row.minor, seq, p + pos, len - 1, cut, cutType),
                              "a protected record cut short does not open");
            }
            const std::string again = sealAt(*suite, row.minor, seq, type, plain);
            std::string back;
            uint8_t backType = 0;
            ZV_FUZZ_CHECK(!again.empty() &&
                              openAt(*suite, row.minor, seq, reinterpret_cast<const uint8_t*>(
                                                                 again.data()),
                                     static_cast<uint32_t>(again.size()), back, backType) &&
                              back == plain && backType == type,
                          "an opened record seals and opens back to itself");
        }
        pos += len;
    }
    std::string delivered;
    readAll(*suite, row.minor, std::string(reinterpret_cast<const char*>(p), n), delivered);
    return 0;
}
