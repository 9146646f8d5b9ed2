// The record layer object on its own, without an engine or a handshake: the
// read of one record, the reassembly's refusal of bytes that would span a
// change of keys, and the records of a flight leaving in one socket write.

#include <gtest/gtest.h>

#include <string>

#include "core/log/LogNull.h"
#include "net/tls/TlsRecordLayer.h"
#include "net/tls/TlsRecordState.h"
#include "net/tls/TlsTestUtil.h"

namespace zavora {
namespace {

using zvtest::EngineRig;
using zvtest::record;

std::string strOf(const DataBuffer& db) {
    return std::string(reinterpret_cast<const char*>(db.getData()), db.getSize());
}

// RFC 8446 5.1: a handshake message may not span a change of keys. Bytes
// held from one record join the next only when both came under the same
// keys; otherwise the layer reports it and takes nothing. The message is
// handed out once whole, with the epoch of its records.
TEST(TlsRecordLayerObject, HeldHandshakeBytesJoinOnlyARecordUnderTheSameKeys) {
    struct Row {
        const char* name;
        bool held;
        uint8_t heldEpoch;
        uint8_t recordEpoch;
        bool across;
    };
    const Row rows[] = {
        {"nothing held", false, kTlsEpochPlain, kTlsEpochHandshake, false},
        {"plain then plain", true, kTlsEpochPlain, kTlsEpochPlain, false},
        {"handshake keys then handshake keys", true, kTlsEpochHandshake, kTlsEpochHandshake, false},
        {"plain then handshake keys", true, kTlsEpochPlain, kTlsEpochHandshake, true},
        {"handshake then application keys", true, kTlsEpochHandshake, kTlsEpochApplication, true},
        {"application then plain", true, kTlsEpochApplication, kTlsEpochPlain, true},
    };
    // A Finished of 12: the first record carries its header and 2 bytes.
    const std::string fin = zvtest::handshakeMessage(20, std::string(12, '\x42'));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EngineRig r;
        TlsRecordLayer layer;
        layer.newParams();
        LogNull log;
        uint8_t alert = 0;
        bool across = false;
        TlsHandshakeMsg m;
        auto readUnder = [&](uint8_t epoch) {
            layer.currentRead()->m_epoch = epoch;
            return layer.readRecord(*layer.currentRead(), false, false, r.ep, 3000, r.sp, alert,
                                    log) == TlsRecordRead::Record;
        };
        if (row.held) {
            r.peerSends(record(22, 3, 3, fin.substr(0, 6)));
            ASSERT_TRUE(readUnder(row.heldEpoch));
            ASSERT_TRUE(layer.takeHandshakeRecord(across, alert, log));
            ASSERT_EQ(layer.nextHandshakeMessage(m), TlsHandshakeNext::Partial);
            EXPECT_EQ(m.type, 20);
            EXPECT_EQ(m.bodyLen, 12u);
            EXPECT_EQ(m.held, 6u);
        }
        EXPECT_EQ(layer.hasPartialHandshake(), row.held);
        r.peerSends(record(22, 3, 3, row.held ? fin.substr(6) : fin));
        ASSERT_TRUE(readUnder(row.recordEpoch));
        EXPECT_EQ(layer.takeHandshakeRecord(across, alert, log), !row.across);
        EXPECT_EQ(across, row.across);
        EXPECT_EQ(alert, 0);
        if (row.across) {
            // Nothing taken: the engine refuses the record and drops them.
            EXPECT_TRUE(layer.hasPartialHandshake());
            layer.dropPartialHandshake();
            EXPECT_FALSE(layer.hasPartialHandshake());
            EXPECT_EQ(layer.nextHandshakeMessage(m), TlsHandshakeNext::None);
            continue;
        }
        ASSERT_EQ(layer.nextHandshakeMessage(m), TlsHandshakeNext::Message);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.bytes), 4 + m.bodyLen), fin);
        EXPECT_EQ(m.epoch, row.recordEpoch);
        EXPECT_TRUE(m.endsRecord);
        // Handed out once: the layer holds nothing more.
        EXPECT_EQ(layer.nextHandshakeMessage(m), TlsHandshakeNext::None);
        EXPECT_EQ(m.held, 0u);
        EXPECT_FALSE(layer.hasPartialHandshake());
    }
}

// The read of one record reports what it found and the alert a refusal
// calls for; it writes nothing itself (the engine sends the alert, after the
// layer's log lines).
TEST(TlsRecordLayerObject, AReadReportsTheRecordOrTheAlertAndSendsNothing) {
    const std::string big(tls::kMaxFragment + 1, 'x');
    struct Row {
        const char* name;
        std::string wire;
        bool tls13;
        bool ssl2Possible;
        TlsRecordRead result;
        uint8_t alert;
        uint32_t contentType;
        std::string fragment;
    };
    const Row rows[] = {
        {"a plaintext handshake record", record(22, 3, 3, "abcd"), false, false,
         TlsRecordRead::Record, 0, 22, "abcd"},
        {"an empty application-data record", record(23, 3, 1, ""), false, false,
         TlsRecordRead::Record, 0, 23, ""},
        // RFC 5246 6.2.1: a plaintext fragment is at most 2^14 bytes.
        {"a plaintext fragment of 2^14 + 1 bytes", record(22, 3, 3, big), false, false,
         TlsRecordRead::Failed, tls::kRecordOverflow, 0, ""},
        // RFC 8446 5: the compatibility ChangeCipherSpec is never protected.
        {"a TLS 1.3 ChangeCipherSpec", record(20, 3, 3, "\x01"), true, false, TlsRecordRead::Record,
         0, 20, "\x01"},
        // RFC 5246 E.2: an SSL 2.0 header (2-byte length, then message type 1).
        {"an SSL 2.0 ClientHello header", std::string("\x80\x2e\x01\x03\x01", 5), false, true,
         TlsRecordRead::Ssl2Hello, 0, 0, ""},
        {"an SSL 2.0 record of 2 bytes", std::string("\x80\x02\x01\x03", 4), false, true,
         TlsRecordRead::Ssl2Refused, tls::kDecodeError, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EngineRig r;
        TlsRecordLayer layer;
        layer.newParams();
        r.peerSends(row.wire, true);
        LogNull log;
        uint8_t alert = 0xff;
        EXPECT_EQ(layer.readRecord(*layer.currentRead(), row.tls13, row.ssl2Possible, r.ep, 3000,
                                   r.sp, alert, log),
                  row.result);
        EXPECT_EQ(alert, row.alert);
        EXPECT_EQ(layer.record().contentType, row.contentType);
        EXPECT_EQ(strOf(layer.record().fragment), row.fragment);
        EXPECT_EQ(layer.record().epoch, kTlsEpochPlain);
        if (row.result == TlsRecordRead::Ssl2Hello) {
            EXPECT_EQ(strOf(layer.currentRead()->m_headerBuf), row.wire);
        }
        // Only a record of the protected stream counts (RFC 8446 5.3).
        const bool counted = row.result == TlsRecordRead::Record && !row.tls13;
        EXPECT_EQ(layer.currentRead()->m_seqNum, counted ? 1u : 0u);
        EXPECT_EQ(layer.socketWrites(), 0u);
    }
}

// Records sealed while a flight is open wait; the flight leaves in one socket
// write, as the records RFC 5246 6.2.1 frames, in the order sealed. Outside
// a flight each record is its own write.
TEST(TlsRecordLayerObject, AFlightLeavesInOneWriteAndAlertsEndIt) {
    EngineRig r;
    TlsRecordLayer layer;
    layer.newParams();
    LogNull log;
    auto seal = [&](uint8_t type, const std::string& body) {
        return layer.sealAndWrite(
            *layer.currentWrite(), reinterpret_cast<const uint8_t*>(body.data()),
            static_cast<uint32_t>(body.size()), type, 3, 3, r.ep, 3000, r.sp, log);
    };

    ASSERT_TRUE(seal(22, "one"));
    EXPECT_EQ(layer.socketWrites(), 1u);
    EXPECT_EQ(r.peerReadsRecord(), record(22, 3, 3, "one"));

    layer.beginFlight();
    layer.beginFlight();  // changes nothing
    ASSERT_TRUE(seal(22, "two"));
    ASSERT_TRUE(seal(20, "\x01"));
    ASSERT_TRUE(seal(22, "three"));
    EXPECT_TRUE(layer.flightOpen());
    EXPECT_EQ(layer.socketWrites(), 1u);
    ASSERT_TRUE(layer.endFlight(r.ep, 3000, r.sp, log));
    EXPECT_EQ(layer.socketWrites(), 2u);
    EXPECT_FALSE(layer.flightOpen());
    EXPECT_EQ(r.peerReadsRecord(), record(22, 3, 3, "two"));
    EXPECT_EQ(r.peerReadsRecord(), record(20, 3, 3, "\x01"));
    EXPECT_EQ(r.peerReadsRecord(), record(22, 3, 3, "three"));
    EXPECT_EQ(layer.currentWrite()->m_seqNum, 4u);

    // An empty flight writes nothing, and neither does one already ended.
    layer.beginFlight();
    ASSERT_TRUE(layer.endFlight(r.ep, 3000, r.sp, log));
    ASSERT_TRUE(layer.endFlight(r.ep, 3000, r.sp, log));
    EXPECT_EQ(layer.socketWrites(), 2u);

    // An alert goes out at once, behind the records sealed before it; what
    // follows it is a write of its own.
    layer.beginFlight();
    ASSERT_TRUE(seal(22, "four"));
    ASSERT_TRUE(seal(21, std::string("\x02\x28", 2)));
    EXPECT_FALSE(layer.flightOpen());
    EXPECT_EQ(layer.socketWrites(), 3u);
    EXPECT_EQ(r.peerReadsRecord(), record(22, 3, 3, "four"));
    EXPECT_EQ(r.peerReadsRecord(), record(21, 3, 3, std::string("\x02\x28", 2)));
    ASSERT_TRUE(seal(22, "five"));
    EXPECT_EQ(layer.socketWrites(), 4u);
    EXPECT_EQ(r.peerReadsRecord(), record(22, 3, 3, "five"));
    ASSERT_TRUE(layer.endFlight(r.ep, 3000, r.sp, log));
    EXPECT_EQ(layer.socketWrites(), 4u);
}

}  // namespace
}  // namespace zavora
