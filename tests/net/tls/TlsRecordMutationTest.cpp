// Hostile input for the record reader: deterministic bit flips and
// truncations of valid record streams, plaintext (framing, reassembly,
// alerts, ChangeCipherSpec, application data) and protected (CBC with its
// padding and MAC, GCM). Every mutation must end in a clean success or
// failure: no crash, hang or leak (the test runs under ASan).

#include <gtest/gtest.h>

#include <string>

#include "core/log/LogNull.h"
#include "net/tls/TlsTestUtil.h"
#include "support/Mutate.h"

namespace zavora {
namespace {

using zvtest::handshakeMessage;
using zvtest::record;

// Reads until the stream ends or fails, alternating what the reader wants,
// dequeuing what gets queued; a bounded number of reads.
void drive(const std::string& wire, const TlsCipherSuiteInfo* suite, const zvtest::DirKeys* keys,
           int minor) {
    zvtest::EngineRig r;
    if (suite != nullptr) {
        zvtest::installKeys(r.tls, *suite, minor, keys, keys);
    }
    TlsProtocolTestAccess::tls13Enabled(r.tls) = true;
    r.peerSends(wire, true);
    LogNull log;
    for (int i = 0; i < 40; ++i) {
        if (!r.read(i % 2 == 0, log, 2000)) {
            break;
        }
        while (TlsHandshakeMessage* m = r.tls.dequeueNextMessage(log)) {
            m->decRefCount();
        }
    }
}

TEST(TlsRecordMutation, PlaintextRecordsSurviveEveryBitFlipAndTruncation) {
    const std::string fin = handshakeMessage(20, std::string(12, 'v'));
    const std::string base =
        record(22, 3, 3, fin.substr(0, 6)) +
        record(22, 3, 3, fin.substr(6) + handshakeMessage(14, "") + std::string("\x04\x00", 2)) +
        record(22, 3, 3, std::string("\x00\x04\x00\x02xy", 6)) + record(20, 3, 3, "\x01") +
        record(21, 3, 3, std::string("\x01\x64", 2)) + record(23, 3, 3, "hello");
    int runs = 0;
    zvtest::forEachBitFlip(base, [&](const std::string& m) {
        drive(m, nullptr, nullptr, 3);
        ++runs;
    });
    zvtest::forEachTruncation(base, [&](const std::string& m) {
        drive(m, nullptr, nullptr, 3);
        ++runs;
    });
    EXPECT_EQ(runs, static_cast<int>(base.size() * 9 + 1));
}

// Protected records: one flipped bit per byte (a different bit each time)
// and every truncation, for CBC of TLS 1.0 and 1.2 and for TLS 1.3 GCM.
TEST(TlsRecordMutation, ProtectedRecordsSurviveFlipsAndTruncations) {
    const struct {
        const TlsCipherSuiteInfo* suite;
        int minor;
    } kinds[] = {
        {&zvtest::kRsaAes128Sha, 1},
        {&zvtest::kEcdheAes256Sha384, 3},
        {&zvtest::kTls13Aes128Gcm, 4},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.suite->name);
        const zvtest::DirKeys keys = zvtest::DirKeys::make(*k.suite, k.minor, 3, 0);
        zvtest::PeerProtection peer(*k.suite, k.minor, keys, true);
        std::string base = peer.seal(22, handshakeMessage(14, ""));
        base += peer.seal(23, std::string(40, 'd'));
        base += peer.seal(21, std::string("\x01\x00", 2));
        for (size_t i = 0; i < base.size(); ++i) {
            std::string m = base;
            m[i] = static_cast<char>(m[i] ^ (1 << (i % 8)));
            drive(m, k.suite, &keys, k.minor);
        }
        zvtest::forEachTruncation(base,
                                  [&](const std::string& m) { drive(m, k.suite, &keys, k.minor); });
    }
}

}  // namespace
}  // namespace zavora
