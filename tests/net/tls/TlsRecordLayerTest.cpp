// The record layer against a loopback peer the test scripts: record framing,
// handshake reassembly, the dispatch by content type, TLS 1.3 specials,
// alerts in both directions, close_notify, application data, and the
// per-type checks of received handshake messages.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "core/log/LogNull.h"
#include "net/socket/SocketDataReceiver.h"
#include "net/tls/TlsProtocolTestAccess.h"
#include "net/tls/TlsTestUtil.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

using zvtest::EngineRig;
using zvtest::handshakeMessage;
using zvtest::hasLine;
using zvtest::PeerProtection;
using zvtest::record;
using zvtest::RecordingLog;

// Plaintext records of TLS 1.2.
std::string hs(const std::string& body) { return record(22, 3, 3, body); }
// The braces build a string of exactly two characters, so a zero description survives:
// alertRecord(1, 0) ends in 01 00. A C string would stop at the zero byte and make a one-byte
// alert.
std::string alertRecord(uint8_t level, uint8_t descrip) {
    return record(21, 3, 3, std::string{static_cast<char>(level), static_cast<char>(descrip)});
}
// A Finished of n body bytes behind the 4-byte header, so finished(12) is 16 bytes long. The body
// is a fixed pattern and not real verify data, which is enough because these tests stop at
// framing, queueing and parsing.
std::string finished(size_t n) { return handshakeMessage(20, std::string(n, '\x42')); }

// ---- Framing and reassembly ----

TEST(TlsRecordLayer, AMessageSplitOverThreeRecordsIsQueuedOnceWhenItsLastByteArrives) {
    EngineRig r;
    const std::string msg = finished(12);
    // The 16 bytes are cut into 2, 5 and 9. The first cut falls inside the 4-byte header, so the
    // message's length isn't known yet; the second leaves the header whole and 3 bytes of the
    // body.
    r.peerSends(hs(msg.substr(0, 2)) + hs(msg.substr(2, 5)) + hs(msg.substr(7)));
    RecordingLog log;
    ASSERT_TRUE(r.read(true, log));
    EXPECT_EQ(TlsProtocolTestAccess::handshakeQueue(r.tls).getSize(), 0);
    // One read takes one record, so the state between the records can be looked at: nothing is
    // queued while bytes are held back.
    EXPECT_EQ(TlsProtocolTestAccess::partialHandshake(r.tls).getSize(), 2u);
    ASSERT_TRUE(r.read(true, log));
    EXPECT_EQ(TlsProtocolTestAccess::handshakeQueue(r.tls).getSize(), 0);
    EXPECT_EQ(TlsProtocolTestAccess::partialHandshake(r.tls).getSize(), 7u);
    ASSERT_TRUE(r.read(true, log));
    ASSERT_EQ(TlsProtocolTestAccess::handshakeQueue(r.tls).getSize(), 1);
    EXPECT_EQ(TlsProtocolTestAccess::partialHandshake(r.tls).getSize(), 0u);
    EXPECT_EQ(r.tls.peekHandshakeType(), tls::kFinished);
    TlsFinished* fin = r.tls.dequeueFinished(log);
    ASSERT_NE(fin, nullptr);
    EXPECT_EQ(fin->m_verifyDataLen, 12u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(fin->m_verifyData), 12), std::string(12, 0x42));
    // The dequeued message carries a reference that belongs to the caller, who has to release it.
    fin->decRefCount();
    // The transcript holds the message once, header included.
    EXPECT_EQ(zvtest::strOf(zvtest::bytesOfDb(TlsProtocolTestAccess::handshakeMessages(r.tls))),
              msg);
    EXPECT_EQ(TlsProtocolTestAccess::lenBeforeFinished(r.tls), 0u);
}

// Unlike a single read, this call goes on over as many records as the message needs.
TEST(TlsRecordLayer, ReadHandshakeMessagesReadsUntilAMessageIsQueued) {
    EngineRig r;
    const std::string msg = finished(12);
    // Pieces of 1, 3 and 12 bytes: the header is whole only after the second record, and the body
    // comes entirely in the third.
    r.peerSends(hs(msg.substr(0, 1)) + hs(msg.substr(1, 3)) + hs(msg.substr(4)));
    RecordingLog log;
    TlsIncomingSummary summary;
    ASSERT_TRUE(r.tls.readHandshakeMessages(summary, false, r.ep, 3000, r.sp, log));
    EXPECT_EQ(TlsProtocolTestAccess::handshakeQueue(r.tls).getSize(), 1);
    // All three records were read within the one call. The sequence number counts plaintext
    // records as well, one for each record and not one for each message.
    EXPECT_EQ(TlsProtocolTestAccess::currentRead(r.tls)->m_seqNum, 3u);
}

TEST(TlsRecordLayer, ARecordEndingInsideAMessageHeaderKeepsThoseBytes) {
    EngineRig r;
    const std::string done = handshakeMessage(14, "");
    const std::string fin = finished(12);
    // The first record holds a whole 4-byte ServerHelloDone and 3 of the 4 header bytes of the
    // Finished. The complete message must be queued at once while the 3 bytes wait for the next
    // record.
    r.peerSends(hs(done + fin.substr(0, 3)) + hs(fin.substr(3)));
    RecordingLog log;
    log.m_verboseLogging = true;
    ASSERT_TRUE(r.read(true, log));
    EXPECT_EQ(TlsProtocolTestAccess::handshakeQueue(r.tls).getSize(), 1);
    EXPECT_EQ(zvtest::strOf(zvtest::bytesOfDb(TlsProtocolTestAccess::partialHandshake(r.tls))),
              fin.substr(0, 3));
    EXPECT_TRUE(hasLine(log, "info: Partial handshake message. (1)"));
    ASSERT_TRUE(r.read(true, log));
    EXPECT_EQ(TlsProtocolTestAccess::handshakeQueue(r.tls).getSize(), 2);
    // The Finished is hashed over what came before it, so this length has to be taken at the start
    // of that message: 4 here, the size of the ServerHelloDone, even though its first bytes
    // arrived in the same record.
    EXPECT_EQ(TlsProtocolTestAccess::lenBeforeFinished(r.tls), done.size());
    EXPECT_EQ(zvtest::strOf(zvtest::bytesOfDb(TlsProtocolTestAccess::handshakeMessages(r.tls))),
              done + fin);
}

// RFC 5246 6.2.1 to 6.2.3, RFC 8446 5.1 and 5.2: the length is all 16 bits
// of the header. A record up to the most the protection in force allows is
// read whole (random bytes under keys then fail their tag: bad_record_mac);
// one byte more, or a length with the top bit set, gets record_overflow at
// once, before any byte of the body is waited for.
TEST(TlsRecordLayer, TheWholeLengthCountsAndOnePastTheMostIsAnOverflow) {
    // Selects the protection of the incoming direction, and with it the most a record may carry:
    // 2^14 bytes in plaintext, 2048 more under TLS 1.2 keys and 256 more under TLS 1.3 keys.
    enum Keys { kPlain, kTls12Gcm, kTls13 };
    struct Row {
        const char* name;
        Keys keys;
        uint32_t len;
        int alert;  // what the peer receives, -1 for none
    };
    // Each protection is tried at its limit, one byte past it, and with two lengths that have the
    // top bit set. If that bit were masked off, 0x8005 would read as 5 and pass as a short record.
    // Alert 22 is record_overflow and 20 is bad_record_mac.
    const Row rows[] = {
        {"plaintext 2^14", kPlain, 16384, -1},
        {"plaintext 2^14 + 1", kPlain, 16385, 22},
        {"plaintext 0x8005", kPlain, 0x8005, 22},
        {"plaintext 0xFFFF", kPlain, 0xFFFF, 22},
        {"TLS 1.2 2^14 + 2048", kTls12Gcm, 16384 + 2048, 20},
        {"TLS 1.2 2^14 + 2049", kTls12Gcm, 16384 + 2049, 22},
        {"TLS 1.2 0x8005", kTls12Gcm, 0x8005, 22},
        {"TLS 1.2 0xFFFF", kTls12Gcm, 0xFFFF, 22},
        {"TLS 1.3 2^14 + 256", kTls13, 16384 + 256, 20},
        {"TLS 1.3 2^14 + 257", kTls13, 16384 + 257, 22},
        {"TLS 1.3 0x8005", kTls13, 0x8005, 22},
        {"TLS 1.3 0xFFFF", kTls13, 0xFFFF, 22},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EngineRig r;
        const TlsCipherSuiteInfo& suite =
            row.keys == kTls13 ? zvtest::kTls13Aes128Gcm : zvtest::kEcdheAes128Gcm;
        const int minor = row.keys == kTls13 ? 4 : 3;
        // Keys are made for the incoming direction only. With nullptr for the outgoing one the
        // engine's alert leaves in plaintext, and the test can read its two bytes directly.
        const zvtest::DirKeys in = zvtest::DirKeys::make(suite, minor, 3, 0);
        TlsProtocolTestAccess::negotiatedMajor(r.tls) = 3;
        TlsProtocolTestAccess::negotiatedMinor(r.tls) = 3;
        if (row.keys != kPlain) {
            zvtest::installKeys(r.tls, suite, minor, nullptr, &in);
        }
        // Built by hand because the length in the header must be able to differ from the body that
        // follows. For 16385 the two length bytes are 0x40 and 0x01. The type is application data,
        // so an accepted body ends up in appData.
        const std::string header = std::string("\x17\x03\x03", 3) +
                                   static_cast<char>(row.len >> 8) +
                                   static_cast<char>(row.len & 0xff);
        // A refused record's body never comes: the refusal does not wait
        // for it (a wait would end in a failed read, not an overflow).
        r.peerSends(header + std::string(row.alert == 22 ? 10 : row.len, '\x5c'), true);
        RecordingLog log;
        const bool read = r.read(false, log);
        EXPECT_EQ(read, row.alert == -1) << log.text();
        EXPECT_EQ(hasLine(log, "error: TLS record too long."), row.alert == 22) << log.text();
        // The logged length shows that the header was decoded in full: for 0x8005 the line has to
        // say 32773.
        if (row.alert == 22) {
            EXPECT_TRUE(hasLine(log, "data: recordLen = " + std::to_string(row.len)));
        }
        // Only the plaintext row at the limit expects no alert: its 16384 bytes are taken as they
        // are, and there is no answer for the peer to read.
        if (row.alert == -1) {
            EXPECT_EQ(TlsProtocolTestAccess::appData(r.tls).getSize(), row.len);
            continue;
        }
        const std::string alert = r.peerReadsRecord();
        // Five header bytes, then the level and the description. The level at index 5 is 2, fatal.
        ASSERT_EQ(alert.size(), 7u);
        EXPECT_EQ(alert[0], 21);
        EXPECT_EQ(alert[5], 2);
        EXPECT_EQ(alert[6], row.alert);
    }
}

// Records refused with a fatal alert: the read fails, the log says why and
// the peer receives the alert (unprotected here).
TEST(TlsRecordLayer, RefusedRecordsAreAnsweredWithTheirAlert) {
    // The wire column is what the peer sends and the alert column the exact record it must get
    // back. The last alert byte is the description: 0x47 is 71, insufficient_security; 0x0a is
    // unexpected_message; 0x32 is 50, decode_error.
    const struct {
        const char* name;
        std::string wire;
        bool negotiated;  // TLS 1.2 in force, else nothing negotiated yet
        const char* error;
        std::string alert;
        // Expected in m_connectFailReason after the refusal: 125 for the SSL 2.0 hello, 0 for the
        // others, where the alert and the log line alone tell what happened.
        uint32_t failCode;
    } rows[] = {
        // An SSL 2.0 ClientHello: a 2-byte length with the top bit, type 1.
        // Nothing negotiated yet: the alert goes out as a TLS 1.0 record.
        {"ssl2", zvtest::strOf(zvtest::fromHex("802e0103010015000000100100800700c0030080")), false,
         "Cannot accept SSL 2.0 connections.", std::string("\x15\x03\x01\x00\x02\x02\x47", 7), 125},
        {"unknown type", record(24, 3, 3, "xyz"), true, "Invalid TLS record type.",
         std::string("\x15\x03\x03\x00\x02\x02\x0a", 7), 0},
        {"two-byte ccs", record(20, 3, 3, "\x01\x01"), true,
         "Unexpected messages size when processing ChangeCipherSpec.",
         std::string("\x15\x03\x03\x00\x02\x02\x0a", 7), 0},
        {"one-byte alert", record(21, 3, 3, "\x02"), true, "Alert record is too short.",
         std::string("\x15\x03\x03\x00\x02\x02\x32", 7), 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EngineRig r;
        // The negotiated version goes into the alert's record header, 03 03 here. The SSL 2.0 row
        // leaves it unset, which is why its alert carries 03 01.
        if (row.negotiated) {
            TlsProtocolTestAccess::negotiatedMajor(r.tls) = 3;
            TlsProtocolTestAccess::negotiatedMinor(r.tls) = 3;
        }
        r.peerSends(row.wire, true);
        RecordingLog log;
        EXPECT_FALSE(r.read(true, log));
        EXPECT_TRUE(hasLine(log, std::string("error: ") + row.error)) << log.text();
        EXPECT_EQ(r.sp.m_connectFailReason, row.failCode);
        EXPECT_EQ(r.peerReadsRecord(), row.alert);
        // Also covers the two-byte ChangeCipherSpec: its first byte is a valid 1, but a refused
        // record must not leave that value behind.
        EXPECT_EQ(TlsProtocolTestAccess::ccsValue(r.tls), 0);
    }
}

TEST(TlsRecordLayer, AOneByteChangeCipherSpecIsKept) {
    EngineRig r;
    r.peerSends(record(20, 3, 3, "\x01"));
    RecordingLog log;
    ASSERT_TRUE(r.read(true, log));
    // The summary tells the caller of the read that the record came, while ccsValue below keeps
    // the byte it carried.
    EXPECT_TRUE(r.summary.ccsSeen);
    EXPECT_EQ(TlsProtocolTestAccess::ccsValue(r.tls), 1);
}

// The ChangeCipherSpec of a TLS 1.2 handshake is known by the state it moves
// the handshake to: the wait for the peer's Finished (full and resumed, client
// and server). A TLS 1.3 one, for middleboxes only, leaves the state alone.
TEST(TlsRecordLayer, AChangeCipherSpecMovesTheHandshakeToTheWaitForFinished) {
    using S = TlsRecordState;
    struct Row {
        // The state set by hand before the read, and the one expected after it. The states differ
        // by role and by full or resumed handshake, but the record sent is the same one byte in
        // each row.
        S before;
        uint8_t minor;
        S after;
        bool taken;
    };
    // The row for ServerAwaitCertificateVerify has the ChangeCipherSpec come where a
    // CertificateVerify could have: the state moves on to the Finished all the same. The two TLS
    // 1.3 rows expect the state they started with.
    const Row rows[] = {
        {S::ClientAwaitCcs, 3, S::ClientAwaitFinished, true},
        {S::ClientAwaitResumeCcs, 3, S::ClientAwaitFinished, true},
        {S::ServerAwaitCcs, 3, S::ServerAwaitFinished, true},
        {S::ServerAwaitCertificateVerify, 1, S::ServerAwaitFinished, true},
        {S::Client13AwaitEncryptedExtensions, 4, S::Client13AwaitEncryptedExtensions, false},
        {S::Client13AwaitFinished, 4, S::Client13AwaitFinished, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(tlsRecordStateName(row.before));
        EngineRig r;
        TlsProtocolTestAccess::negotiatedMajor(r.tls) = 3;
        TlsProtocolTestAccess::negotiatedMinor(r.tls) = row.minor;
        // No handshake has run, so the state is put in place directly; the record is then judged
        // against it as if the earlier messages had come.
        TlsProtocolTestAccess::recordState(r.tls) = row.before;
        // Checked before the read as well, so that a true afterwards is known to come from this
        // record and not from the starting state.
        EXPECT_FALSE(TlsProtocolTestAccess::peerCcsTaken(r.tls));
        r.peerSends(record(20, 3, 3, "\x01"));
        RecordingLog log;
        ASSERT_TRUE(r.read(true, log)) << log.text();
        EXPECT_TRUE(r.summary.ccsSeen);
        EXPECT_EQ(TlsProtocolTestAccess::recordState(r.tls), row.after);
        EXPECT_EQ(TlsProtocolTestAccess::peerCcsTaken(r.tls), row.taken);
    }
}

TEST(TlsRecordLayer, AChangeCipherSpecBeforeTheNextMessageEndsTheWaitOnlyWhenAsked) {
    {
        EngineRig r;
        r.peerSends(record(20, 3, 3, "\x01"));
        RecordingLog log;
        TlsIncomingSummary summary;
        // The second argument says whether a ChangeCipherSpec may end the wait. With true the call
        // succeeds although no handshake message was queued.
        ASSERT_TRUE(r.tls.readHandshakeMessages(summary, true, r.ep, 3000, r.sp, log));
        // The same summary goes into the next call, and its ccsSeen is what makes that call
        // return; a fresh summary would have to read from the socket again.
        EXPECT_TRUE(summary.ccsSeen);
        // Already seen: the next call returns at once without reading.
        ASSERT_TRUE(r.tls.readHandshakeMessages(summary, true, r.ep, 0xabcd0123u, r.sp, log));
    }
    {
        EngineRig r;
        // Puts TLS 1.2 in force so that the alert expected below has 03 03 in its header.
        TlsProtocolTestAccess::negotiatedMajor(r.tls) = 3;
        TlsProtocolTestAccess::negotiatedMinor(r.tls) = 3;
        r.peerSends(record(20, 3, 3, "\x01"), true);
        RecordingLog log;
        TlsIncomingSummary summary;
        // With false a handshake message has to come first, so the same record that ended the wait
        // above is now refused with a fatal unexpected_message.
        EXPECT_FALSE(r.tls.readHandshakeMessages(summary, false, r.ep, 3000, r.sp, log));
        EXPECT_TRUE(hasLine(log,
                            "error: Sending fatal alert because we received a ChangeCipherSpec "
                            "before more handshake messages.."));
        EXPECT_EQ(r.peerReadsRecord(), std::string("\x15\x03\x03\x00\x02\x02\x0a", 7));
    }
}

// ---- Records that carry nothing ----

// CVE-2016-8610: warning alerts and empty records cost a peer nothing and
// move no handshake on. Before the handshake completes four in a row are
// taken (as OpenSSL does as a peer) and the fifth is refused with
// unexpected_message; a whole handshake message or a ChangeCipherSpec starts
// the count again, the first bytes of a message do not. After the handshake
// 32 empty application-data records in a row are taken and the 33rd is
// refused (as OpenSSL does), and four warnings in a row, the fifth refused
// (as OpenSSL does); data starts the counts again. In TLS 1.3 an empty
// handshake or alert record is refused at once (RFC 8446 5.1, 5.4), 32
// compatibility ChangeCipherSpec records are taken and the 33rd refused, and
// a ChangeCipherSpec does not start the count of warnings again.
TEST(TlsRecordLayer, ARunOfWarningAlertsOrEmptyRecordsIsBounded) {
    // Level 1 is a warning; description 112 is unrecognized_name, and the 90 used further down is
    // user_canceled. Neither one closes the connection, so the run goes on until the count stops
    // it.
    const std::string warning = alertRecord(1, 112);
    const std::string emptyHs = record(22, 3, 3, "");
    const std::string emptyData = record(23, 3, 3, "");
    // A ServerHelloDone has no body, so its 4-byte header is a whole message. It serves as the
    // shortest record that makes progress and starts the counts again.
    const std::string done = hs(handshakeMessage(14, ""));
    auto times = [](const std::string& r, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            out += r;
        }
        return out;
    };
    const std::string ccs = record(20, 3, 3, "\x01");
    const std::string canceled = alertRecord(1, 90);
    struct Row {
        const char* name;
        bool established;
        std::string wire;
        // The most reads to make, one for each record on the wire; a row that expects a refusal
        // names the record it falls on in the next field.
        int records;
        int refused;  // the record refused (1 for the first), 0 for none
        // The refusal's line when it is not the phase's line about empty
        // records; the minor version in force.
        const char* line = nullptr;
        int minor = 3;
    };
    const char* tooManyWarnings = "error: Too many warning alerts in a row.";
    // Before the handshake completes, warnings and empty records share a count: 2 warnings, 2
    // empty handshake records and 1 empty data record make 5, so the fifth is refused and the
    // message after it is not read. Afterwards they're counted apart: 4 warnings, 32 empty records
    // and 1 more warning is refused at record 37 as the fifth warning, because the empty records
    // between didn't reset the warnings.
    const Row rows[] = {
        {"four warnings, then a message", false, times(warning, 4) + done, 5, 0},
        {"five warnings", false, times(warning, 5), 5, 5},
        {"warnings and empty records", false,
         times(warning, 2) + times(emptyHs, 2) + emptyData + done, 6, 5},
        {"a message between", false, times(warning, 4) + done + times(warning, 4) + done, 10, 0},
        {"a ChangeCipherSpec between", false,
         times(warning, 4) + record(20, 3, 3, "\x01") + times(emptyHs, 4) + done, 10, 0},
        {"the first bytes of a message between", false,
         times(warning, 4) + hs(std::string("\x0e\x00", 2)) + warning, 6, 6},
        {"32 empty data records after the handshake", true,
         times(emptyData, 32) + alertRecord(1, 0), 33, 0},
        {"33 empty data records after the handshake", true, times(emptyData, 33), 33, 33},
        {"data between", true, times(emptyData, 32) + record(23, 3, 3, "x") + times(emptyData, 32),
         65, 0},
        {"four warnings after the handshake, then data", true,
         times(warning, 4) + record(23, 3, 3, "x") + times(warning, 4) + record(23, 3, 3, "x"), 10,
         0},
        {"five warnings after the handshake", true, times(warning, 5), 5, 5, tooManyWarnings},
        {"empty records and warnings after the handshake", true,
         times(warning, 4) + times(emptyData, 32) + warning, 37, 37, tooManyWarnings},
        {"TLS 1.3: an empty handshake record", false, emptyHs, 1, 1,
         "error: Empty TLS 1.3 handshake record.", 4},
        {"TLS 1.3: an empty alert record", false, record(21, 3, 3, ""), 1, 1,
         "error: Empty TLS 1.3 alert record.", 4},
        {"TLS 1.3: an empty handshake record after the handshake", true, emptyHs, 1, 1,
         "error: Empty TLS 1.3 handshake record.", 4},
        {"TLS 1.3: 32 ChangeCipherSpecs", false, times(ccs, 32) + done, 33, 0, nullptr, 4},
        {"TLS 1.3: 33 ChangeCipherSpecs", false, times(ccs, 33), 33, 33,
         "error: Too many ChangeCipherSpec records during the TLS 1.3 handshake.", 4},
        {"TLS 1.3: a ChangeCipherSpec between warnings", false, times(canceled, 4) + ccs + canceled,
         6, 6, nullptr, 4},
        {"TLS 1.3: four user_canceled after the handshake", true,
         times(canceled, 4) + record(23, 3, 3, "x"), 5, 0, nullptr, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EngineRig r;
        TlsProtocolTestAccess::negotiatedMajor(r.tls) = 3;
        TlsProtocolTestAccess::negotiatedMinor(r.tls) = row.minor;
        // An established connection is imitated by setting both the state and the epoch of the
        // read parameters, because no handshake ran that would have moved them together.
        if (row.established) {
            TlsProtocolTestAccess::recordState(r.tls) = row.minor == 4
                                                            ? TlsRecordState::Client13Established
                                                            : TlsRecordState::ClientEstablished;
            TlsProtocolTestAccess::currentRead(r.tls)->m_epoch = kTlsEpochApplication;
        }
        r.peerSends(row.wire, true);
        RecordingLog log;
        int refused = 0;
        // Stops at the first refusal and notes its position counted from 1. If all the reads
        // succeed refused stays 0, which is also the value a row uses to expect no refusal.
        for (int i = 1; i <= row.records && refused == 0; ++i) {
            if (!r.read(false, log)) {
                refused = i;
            }
        }
        EXPECT_EQ(refused, row.refused) << log.text();
        // A row with a line of its own takes that one; otherwise the phase decides, since the
        // count kept during the handshake and the one kept after it are reported in different
        // words.
        const char* line = row.line != nullptr ? row.line
                           : row.established
                               ? "error: Too many empty records in a row."
                               : "error: Too many warning alerts or empty records during the "
                                 "handshake.";
        // Compared both ways: the line must be there when a record is refused, and must be absent
        // when the run was within its bound.
        EXPECT_EQ(hasLine(log, line), row.refused != 0) << log.text();
        if (row.refused != 0) {
            EXPECT_EQ(r.sp.m_connectFailReason, tls::kFailUnexpectedMessage);
            // The same bytes are expected in the TLS 1.3 rows, because TLS 1.3 keeps 03 03 in the
            // header of its records. No write keys are installed, so the alert can be read as it
            // stands.
            EXPECT_EQ(r.peerReadsRecord(), std::string("\x15\x03\x03\x00\x02\x02\x0a", 7));
        }
    }
}

// ---- TLS 1.3 ----

struct Tls13Rig {
    // The two directions cross over: what the engine reads with in, the peer writes with in, and
    // what the engine writes with out, the peer opens with out. The last argument is true for the
    // side that seals and false for the one that opens.
    Tls13Rig()
        : peerWrites(zvtest::kTls13Aes128Gcm, 4, in, true),
          peerReads(zvtest::kTls13Aes128Gcm, 4, out, false) {
        zvtest::installKeys(r.tls, zvtest::kTls13Aes128Gcm, 4, &out, &in);
        // The keys alone stand for a finished key exchange; the setting that allows TLS 1.3 is
        // separate and is switched on by hand.
        TlsProtocolTestAccess::tls13Enabled(r.tls) = true;
    }
    // Must stay declared above the two PeerProtection members. Members are built in the order of
    // their declaration, whatever the initializer list says, and both peers are built from these
    // keys.
    zvtest::DirKeys out = zvtest::DirKeys::make(zvtest::kTls13Aes128Gcm, 4, 5, 0);
    zvtest::DirKeys in = zvtest::DirKeys::make(zvtest::kTls13Aes128Gcm, 4, 6, 0);
    EngineRig r;
    PeerProtection peerWrites;
    PeerProtection peerReads;
};

TEST(TlsRecordLayer, Tls13ChangeCipherSpecBetweenProtectedRecordsKeepsTheSequenceNumber) {
    Tls13Rig t;
    // Sealed one after the other: the sequence numbers follow the order.
    const std::string first = t.peerWrites.seal(22, finished(32));
    // Takes sequence number 1 although it is the third record on the wire. If the engine counted
    // the ChangeCipherSpec it would try number 2 here, and the tag would not match.
    const std::string third = t.peerWrites.seal(22, handshakeMessage(14, ""));
    t.r.peerSends(first + record(20, 3, 3, "\x01") + third);
    RecordingLog log;
    TlsIncomingSummary summary;
    ASSERT_TRUE(t.r.tls.readHandshakeMessages(summary, false, t.r.ep, 3000, t.r.sp, log))
        << log.text();
    // The call returned as soon as the Finished was queued, so one record has been opened and the
    // ChangeCipherSpec still waits in the socket.
    EXPECT_EQ(TlsProtocolTestAccess::currentRead(t.r.tls)->m_seqNum, 1u);
    // Taken off the queue and released, so that the peek further down sees the ServerHelloDone and
    // not this first message.
    TlsHandshakeMessage* m = t.r.tls.dequeueNextMessage(log);
    ASSERT_NE(m, nullptr);
    m->decRefCount();
    // The ChangeCipherSpec is taken without decryption and without a
    // sequence number; the record after it opens with number 1.
    ASSERT_TRUE(t.r.tls.readHandshakeMessages(summary, false, t.r.ep, 3000, t.r.sp, log))
        << log.text();
    EXPECT_EQ(TlsProtocolTestAccess::currentRead(t.r.tls)->m_seqNum, 2u);
    EXPECT_EQ(t.r.tls.peekHandshakeType(), tls::kServerHelloDone);
    // TLS 1.3 writes 03 03 in the header of a protected record, so a 4 here is the version the
    // engine set for the record after reading it, not the byte from the wire.
    EXPECT_EQ(TlsProtocolTestAccess::record(t.r.tls).minorVersion, 4);
}

// TLS 1.3 handshake messages come in records of inner type handshake only:
// application data that holds their bytes is data wherever data is taken,
// and refused wherever the handshake's state takes none (here, awaiting the
// server's Finished under the handshake keys).
TEST(TlsRecordLayer, Tls13ApplicationDataIsNeverTakenAsHandshakeMessages) {
    // The outcome must be the same for both values of the argument: data stays data whether or not
    // the caller asked for handshake messages.
    for (const bool wanted : {true, false}) {
        Tls13Rig t;
        // The sealed content is a 36-byte Finished and a 4-byte ServerHelloDone, each well formed.
        // Only the inner type 23 says it is data, so all 40 bytes must land in appData and none in
        // the queue.
        t.r.peerSends(t.peerWrites.seal(23, finished(32) + handshakeMessage(14, "")));
        RecordingLog log;
        ASSERT_TRUE(t.r.read(wanted, log)) << log.text();
        EXPECT_EQ(TlsProtocolTestAccess::handshakeQueue(t.r.tls).getSize(), 0);
        EXPECT_EQ(TlsProtocolTestAccess::appData(t.r.tls).getSize(), 40u);
    }
    // A second rig with the state and the epoch of a handshake in progress. The loop above left
    // the state alone, and there the data was accepted.
    Tls13Rig t;
    TlsProtocolTestAccess::recordState(t.r.tls) = TlsRecordState::Client13AwaitFinished;
    TlsProtocolTestAccess::currentRead(t.r.tls)->m_epoch = kTlsEpochHandshake;
    t.r.peerSends(t.peerWrites.seal(23, finished(32)), true);
    RecordingLog log;
    EXPECT_FALSE(t.r.read(true, log));
    EXPECT_TRUE(hasLine(log, "error: Record not allowed in the current TLS state.")) << log.text();
    EXPECT_TRUE(hasLine(log, "data: record = ApplicationData")) << log.text();
    EXPECT_EQ(TlsProtocolTestAccess::handshakeQueue(t.r.tls).getSize(), 0);
    EXPECT_EQ(TlsProtocolTestAccess::appData(t.r.tls).getSize(), 0u);
    int type = 0;
    std::string plain;
    // The alert is protected with the engine's outgoing keys, so the peer has to open it before
    // the type and the content can be compared.
    ASSERT_TRUE(t.peerReads.open(t.r.peerReadsRecord(), type, plain));
    EXPECT_EQ(type, tls::kAlert);
    // Level 2 is fatal and 0x0a is unexpected_message.
    EXPECT_EQ(plain, std::string("\x02\x0a", 2));
}

// ---- Alerts ----

TEST(TlsRecordLayer, APeersFatalAlertAbortsTheHandshakeAndDropsTheKeys) {
    const zvtest::DirKeys out = zvtest::DirKeys::make(zvtest::kRsaAes128Sha256, 3, 1, 0);
    const zvtest::DirKeys in = zvtest::DirKeys::make(zvtest::kRsaAes128Sha256, 3, 2, 0);
    EngineRig r;
    zvtest::installKeys(r.tls, zvtest::kRsaAes128Sha256, 3, &out, &in);
    PeerProtection peer(zvtest::kRsaAes128Sha256, 3, in, true);
    // Sealed with the keys the engine reads with. The content 02 28 is level 2, fatal, and
    // description 40, handshake_failure, the two values checked through the accessors below.
    r.peerSends(peer.seal(21, std::string("\x02\x28", 2)), true);
    TlsSecurityParams* oldRead = TlsProtocolTestAccess::currentRead(r.tls);
    // Confirms that protection was on before the alert; without this the check for an inactive
    // cipher at the end would prove nothing.
    ASSERT_TRUE(oldRead->m_cipherActive);
    RecordingLog log;
    TlsIncomingSummary summary;
    EXPECT_FALSE(r.tls.readHandshakeMessages(summary, false, r.ep, 3000, r.sp, log));
    EXPECT_TRUE(hasLine(log, "error: Aborting handshake because of fatal alert."));
    EXPECT_TRUE(hasLine(log, "data: descrip = handshake failure"));
    // The failed read alone doesn't tell a refusal by the peer from a broken connection; this flag
    // does.
    EXPECT_TRUE(summary.fatalAlert);
    EXPECT_EQ(r.tls.lastAlertLevel(), 2);
    EXPECT_EQ(r.tls.lastAlertDescrip(), 40);
    // Fresh parameters in both directions: nothing is protected any more.
    for (TlsSecurityParams* p :
         {TlsProtocolTestAccess::currentRead(r.tls), TlsProtocolTestAccess::currentWrite(r.tls)}) {
        // The members are fetched again after the alert because the engine replaces the
        // parameters. They must be new ones and not null: inactive, with the sequence number back
        // at 0 and no suite.
        ASSERT_NE(p, nullptr);
        EXPECT_FALSE(p->m_cipherActive);
        EXPECT_EQ(p->m_seqNum, 0u);
        EXPECT_EQ(p->m_suite.suiteId, 0);
    }
    EXPECT_FALSE(r.ep.isConnected(log));
}

TEST(TlsRecordLayer, AWarningWhileDataIsAwaitedIsLoggedAndTheWaitGoesOn) {
    EngineRig r;
    // Level 1 with description 100, no_renegotiation, and then data in a record of its own. One
    // receive has to get past the first to deliver the second.
    r.peerSends(alertRecord(1, 100) + record(23, 3, 3, "data"));
    RecordingLog log;
    DataBuffer out;
    // Starts as true so that the check after the call shows the receive itself sets it to false.
    bool reneg = true;
    ASSERT_TRUE(r.tls.receiveApplicationData(r.ep, out, 3000, true, reneg, r.sp, log));
    EXPECT_FALSE(reneg);
    EXPECT_EQ(zvtest::str(out), "data");
    EXPECT_TRUE(hasLine(log, "data: level = warning"));
    EXPECT_TRUE(hasLine(log, "data: descrip = no renegotiation"));
    EXPECT_EQ(r.tls.lastAlertDescrip(), 100);
}

TEST(TlsRecordLayer, ACloseNotifyAtLevel2ClosesAndMarks) {
    EngineRig r;
    r.peerSends(alertRecord(2, 0), true);
    RecordingLog log;
    // The description decides, not the level: close_notify is an orderly end, so the read succeeds
    // even at level 2, where another alert would fail it. The level still shows in fatalAlert.
    ASSERT_TRUE(r.read(false, log));
    EXPECT_TRUE(r.summary.closeNotify);
    EXPECT_TRUE(r.summary.fatalAlert);
    EXPECT_TRUE(r.tls.peerCloseNotify());
    EXPECT_TRUE(r.sp.m_receivedCloseNotify);
    EXPECT_FALSE(r.ep.isConnected(log));
}

// The send of a fatal alert waits 3,000 ms although 300 are asked: a peer
// that reads nothing lets the record wait until the send gives up.
TEST(TlsRecordLayer, AFatalAlertAskedWith300MsIsWrittenWith3000Ms) {
    EngineRig r;
    // Small buffers at both ends make the connection fill up after little data, and the peer never
    // reads, so it stays full.
    zvtest::setReceiveBuffer(r.peer.fd, 4096);
    {
        // The pin holds the socket while the option is set, and the block ends so that it is
        // released before the sends begin.
        TlsEndpoint::SocketPin pin = r.ep.lockSocket();
        LogNull quiet;
        pin->setSoSndBuf(4096, quiet);
    }
    // Fill both socket buffers.
    const std::string chunk(16384, 'x');
    DataBuffer db;
    ASSERT_TRUE(db.append(chunk.data(), static_cast<uint32_t>(chunk.size())));
    // Each round offers 16384 bytes and waits up to 50 ms. A send that fails after a part went out
    // doesn't end the loop; only one that moved nothing shows that both buffers are full. The
    // bound of 200 keeps the loop from running for ever.
    for (int i = 0; i < 200; ++i) {
        uint32_t sent = 0;
        LogNull quiet;
        if (!r.ep.sendBytes(db, 50, sent, quiet, r.sp) && sent == 0) {
            break;
        }
    }
    RecordingLog log;
    const auto start = std::chrono::steady_clock::now();
    // Fails because the alert can't be written. How long that takes is the result of interest, so
    // the clock is read directly before and after.
    EXPECT_FALSE(r.tls.sendFatalAlert(r.sp, tls::kInternalError, r.ep, log));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    EXPECT_TRUE(hasLine(log, "data: idleTimeoutMs_wf = 3000")) << log.text();
    // The lower bound leaves 100 ms for the rounding of timers and still rules out a wait of 300
    // ms; the upper one leaves room for a slow machine.
    EXPECT_GE(ms, 2900);
    EXPECT_LT(ms, 8000);
}

// ---- Application data and closure ----

TEST(TlsRecordLayer, ReadCloseNotifyKeepsTheDataThatCameFirst) {
    EngineRig r;
    r.peerSends(record(23, 3, 3, "one") + record(23, 3, 3, "two") + alertRecord(1, 0));
    RecordingLog log;
    // Reads on over both data records until the close_notify and sets their content aside in
    // order, instead of dropping it or failing on it.
    ASSERT_TRUE(r.tls.readCloseNotify(r.ep, 3000, r.sp, log)) << log.text();
    EXPECT_TRUE(r.tls.peerCloseNotify());
    EXPECT_EQ(zvtest::str(TlsProtocolTestAccess::appData(r.tls)), "onetwo");
    // Once read, close_notify is not waited for again.
    ASSERT_TRUE(r.tls.readCloseNotify(r.ep, 3000, r.sp, log));

    // The held data first, then the end.
    DataBuffer out;
    bool reneg = false;
    // The close_notify is already known, but data received before it must still reach the caller:
    // the receive succeeds from what is held and empties it.
    ASSERT_TRUE(r.tls.receiveApplicationData(r.ep, out, 3000, true, reneg, r.sp, log));
    EXPECT_EQ(zvtest::str(out), "onetwo");
    EXPECT_EQ(TlsProtocolTestAccess::appData(r.tls).getSize(), 0u);
    out.clear();
    // Nothing is held now and nothing can follow a close_notify, so this receive fails, and the
    // socket parameters tell the caller why.
    EXPECT_FALSE(r.tls.receiveApplicationData(r.ep, out, 3000, true, reneg, r.sp, log));
    EXPECT_TRUE(hasLine(log, "error: Already received close-notify."));
    EXPECT_TRUE(r.sp.m_receivedCloseNotify);
    EXPECT_TRUE(r.sp.m_connectionClosed);
    EXPECT_EQ(out.getSize(), 0u);
}

TEST(TlsRecordLayer, ReadCloseNotifyFailsWhenThePeerJustCloses) {
    EngineRig r;
    // The peer ends its stream after the record without sending close_notify. To TLS that may be a
    // truncation, so the end of the TCP stream doesn't count as an orderly close.
    r.peerSends(record(23, 3, 3, "bye"), true);
    RecordingLog log;
    EXPECT_FALSE(r.tls.readCloseNotify(r.ep, 3000, r.sp, log));
    EXPECT_TRUE(hasLine(log, "error: Failed to read TLS close-notify"));
    // A failure to find close_notify doesn't cost the data read on the way; the caller can still
    // collect it.
    EXPECT_EQ(zvtest::str(TlsProtocolTestAccess::appData(r.tls)), "bye");
}

TEST(TlsRecordLayer, ReceiveEndsWithSuccessAtCloseNotify) {
    EngineRig r;
    // An empty data record is legal and must not end the wait with nothing; the close_notify
    // behind it does.
    r.peerSends(record(23, 3, 3, "") + alertRecord(1, 0));
    RecordingLog log;
    log.m_verboseLogging = true;
    DataBuffer out;
    bool reneg = false;
    // Here the close_notify arrives during the receive, which therefore succeeds with no bytes.
    // Only a receive begun after it was read fails, as in the test of the held data.
    ASSERT_TRUE(r.tls.receiveApplicationData(r.ep, out, 3000, true, reneg, r.sp, log));
    EXPECT_EQ(out.getSize(), 0u);
    EXPECT_TRUE(hasLine(log, "info: Received close-notify."));
    EXPECT_TRUE(hasLine(log, "info: Did not receive additional application data."));
}

TEST(TlsRecordLayer, AHelloRequestIsDeclinedAndTheDataStillComes) {
    const zvtest::DirKeys out = zvtest::DirKeys::make(zvtest::kEcdheAes128Gcm, 3, 1, 0);
    const zvtest::DirKeys in = zvtest::DirKeys::make(zvtest::kEcdheAes128Gcm, 3, 2, 0);
    EngineRig r;
    zvtest::installKeys(r.tls, zvtest::kEcdheAes128Gcm, 3, &out, &in);
    PeerProtection peerWrites(zvtest::kEcdheAes128Gcm, 3, in, true);
    PeerProtection peerReads(zvtest::kEcdheAes128Gcm, 3, out, false);
    // Sealed in a statement of its own, ahead of the data: each seal uses up a sequence number,
    // and the two calls inside one + expression could run in either order.
    const std::string request = peerWrites.seal(22, handshakeMessage(0, ""));
    const std::string data = peerWrites.seal(23, "after");
    r.peerSends(request + data);
    RecordingLog log;
    DataBuffer got;
    bool reneg = false;
    // A single call does three things: it takes the HelloRequest off the queue, answers it, and
    // goes on to the data.
    ASSERT_TRUE(r.tls.receiveApplicationData(r.ep, got, 3000, true, reneg, r.sp, log))
        << log.text();
    EXPECT_EQ(zvtest::str(got), "after");
    EXPECT_TRUE(hasLine(log, "info: Dequeued HelloRequest message."));
    EXPECT_EQ(TlsProtocolTestAccess::handshakeQueue(r.tls).getSize(), 0);
    int type = 0;
    std::string plain;
    ASSERT_TRUE(peerReads.open(r.peerReadsRecord(), type, plain));
    EXPECT_EQ(type, tls::kAlert);
    // Level 1, a warning, and 0x64 is 100, no_renegotiation. The refusal is no more than a
    // warning, so the connection stays usable.
    EXPECT_EQ(plain, std::string("\x01\x64", 2));
}

TEST(TlsRecordLayer, AnyOtherHandshakeMessageWhileDataIsAwaitedIsFatal) {
    EngineRig r;
    TlsProtocolTestAccess::negotiatedMajor(r.tls) = 3;
    TlsProtocolTestAccess::negotiatedMinor(r.tls) = 3;
    // A well-formed Finished, so framing and parsing accept it. What is refused is its arrival
    // while the caller waits for data.
    r.peerSends(hs(finished(12)), true);
    RecordingLog log;
    DataBuffer got;
    bool reneg = false;
    EXPECT_FALSE(r.tls.receiveApplicationData(r.ep, got, 3000, true, reneg, r.sp, log));
    EXPECT_TRUE(hasLine(
        log, "error: Received unexpected handshake message when expecting application data.."));
    // The message was queued by the read and has to be gone after the refusal, or a later dequeue
    // would find it.
    EXPECT_EQ(TlsProtocolTestAccess::handshakeQueue(r.tls).getSize(), 0);
    EXPECT_EQ(r.peerReadsRecord(), std::string("\x15\x03\x03\x00\x02\x02\x0a", 7));
}

TEST(TlsRecordLayer, AReceiveTimeOutFailsAndSaysHowLongItWaited) {
    // The peer is connected but sends nothing, so only the time limit can end the receive.
    EngineRig r;
    RecordingLog log;
    DataBuffer got;
    bool reneg = false;
    EXPECT_FALSE(r.tls.receiveApplicationData(r.ep, got, 100, true, reneg, r.sp, log));
    EXPECT_TRUE(hasLine(log, "error: Failed to receive more TLS application data."));
    EXPECT_TRUE(r.sp.m_timedOut);
    bool elapsed = false;
    // The measured time differs from run to run, so only the start of the line is compared: rfind
    // with position 0 matches at the beginning or not at all.
    for (const std::string& l : log.lines) {
        elapsed = elapsed || l.rfind("data: elapsedMs = ", 0) == 0;
    }
    EXPECT_TRUE(elapsed) << log.text();
    // Quiet time-outs: nothing but the elapsed time.
    RecordingLog quiet;
    // A log of its own is used for this part because the first one already holds the error lines
    // that must now be missing. The receive still fails; only the lines about it are held back.
    r.sp.m_logTimeouts = false;
    EXPECT_FALSE(r.tls.receiveApplicationData(r.ep, got, 50, true, reneg, r.sp, quiet));
    EXPECT_FALSE(hasLine(quiet, "error: Failed to receive more TLS application data."));
    EXPECT_FALSE(hasLine(quiet, "error: Failed to read beginning of SSL/TLS record."));
}

// Records the bytes handed over while sending; asks to abort when told.
class Collector : public SocketDataReceiver {
public:
    // Appends, since an answer may come in more than one piece, and writes abort on each call. The
    // return value stays true, so when a send ends early it is the abort flag that ended it.
    bool onDataReceived(const uint8_t* data, uint32_t n, bool& abort, SocketParams&,
                        LogBase&) override {
        got.append(reinterpret_cast<const char*>(data), n);
        abort = abortOnData;
        return true;
    }
    std::string got;
    bool abortOnData = false;
};

TEST(TlsRecordLayer, DataArrivingWhileSendingGoesToTheDataReceiver) {
    const zvtest::DirKeys out = zvtest::DirKeys::make(zvtest::kEcdheAes256Gcm, 3, 3, 0);
    const zvtest::DirKeys in = zvtest::DirKeys::make(zvtest::kEcdheAes256Gcm, 3, 4, 0);
    EngineRig r;
    zvtest::installKeys(r.tls, zvtest::kEcdheAes256Gcm, 3, &out, &in);
    PeerProtection peerWrites(zvtest::kEcdheAes256Gcm, 3, in, true);
    PeerProtection peerReads(zvtest::kEcdheAes256Gcm, 3, out, false);
    // Sent before the engine starts to write, as a server does that answers a request before it
    // has read the whole body.
    r.peerSends(peerWrites.seal(23, "413 early answer"));
    // The record has to be waiting in the engine's socket when the send begins; otherwise the send
    // could finish without noticing it.
    zvtest::ScriptedPeer::settle();
    Collector collector;
    r.sp.m_incomingDataHandler = &collector;
    // At 16384 bytes to a record this makes three: 16384, 16384 and 7232. That is the number the
    // peer opens below.
    const std::string body(40000, 'u');
    RecordingLog log;
    ASSERT_TRUE(r.tls.sendApplicationData(reinterpret_cast<const uint8_t*>(body.data()),
                                          static_cast<uint32_t>(body.size()), r.ep, 3000, r.sp,
                                          log))
        << log.text();
    // The send must leave the caller's handler in place, since the next sends in this test rely on
    // it.
    EXPECT_EQ(r.sp.m_incomingDataHandler, &collector);
    // The receiver got the decrypted answer, not the record's bytes.
    EXPECT_EQ(collector.got, "413 early answer");
    std::string sentBack;
    // The peer's sequence number advances with each record opened, so the records have to be
    // opened in order and none left out; joined, they must give the body exactly.
    for (int i = 0; i < 3; ++i) {
        int type = 0;
        std::string plain;
        ASSERT_TRUE(peerReads.open(r.peerReadsRecord(), type, plain)) << i;
        EXPECT_EQ(type, tls::kApplicationData);
        sentBack += plain;
    }
    EXPECT_EQ(sentBack, body);

    // A receiver that asks to abort ends the send.
    r.peerSends(peerWrites.seal(23, "stop"));
    zvtest::ScriptedPeer::settle();
    // Cleared so that the comparison below sees only what came in during the second send.
    collector.got.clear();
    collector.abortOnData = true;
    EXPECT_FALSE(r.tls.sendApplicationData(reinterpret_cast<const uint8_t*>(body.data()),
                                           static_cast<uint32_t>(body.size()), r.ep, 3000, r.sp,
                                           log));
    EXPECT_EQ(collector.got, "stop");
    EXPECT_TRUE(hasLine(log, "error: Aborting the TLS send.."));

    // A close_notify from the peer ends it too.
    r.peerSends(peerWrites.seal(21, std::string("\x01\x00", 2)));
    zvtest::ScriptedPeer::settle();
    // Switched off again, so that the failure that follows can only be due to the close_notify.
    collector.abortOnData = false;
    EXPECT_FALSE(r.tls.sendApplicationData(reinterpret_cast<const uint8_t*>(body.data()),
                                           static_cast<uint32_t>(body.size()), r.ep, 3000, r.sp,
                                           log));
    EXPECT_TRUE(hasLine(
        log, "error: Aborting the TLS send because the peer sent the TLS close-notify alert."));
}

TEST(TlsRecordLayer, HandshakeRecordsAreSplitAt16384Bytes) {
    EngineRig r;
    DataBuffer msgs;
    // With its 4-byte header the message is 20004 bytes, so it goes out as one record of 16384 and
    // one of 3620. The header belongs to the first fragment and isn't repeated in the second.
    const std::string body(20000, 'c');
    const std::string msg = handshakeMessage(11, body);
    ASSERT_TRUE(msgs.append(msg.data(), static_cast<uint32_t>(msg.size())));
    RecordingLog log;
    // The 3 and 1 go into the header of both records; no version is negotiated at this point.
    ASSERT_TRUE(r.tls.sendHandshakeMessages(msgs, 3, 1, r.ep, 300, r.sp, log));
    const std::string a = r.peerReadsRecord();
    const std::string b = r.peerReadsRecord();
    // The length 40 00 is 16384, a full record. The second record's length isn't checked by
    // itself, but the joined bodies must equal the message, which fixes it.
    EXPECT_EQ(a.substr(0, 5), std::string("\x16\x03\x01\x40\x00", 5));
    EXPECT_EQ(b.substr(0, 3), std::string("\x16\x03\x01", 3));
    EXPECT_EQ(a.substr(5) + b.substr(5), msg);
    // ChangeCipherSpec: one byte, the negotiated version.
    TlsProtocolTestAccess::negotiatedMajor(r.tls) = 3;
    TlsProtocolTestAccess::negotiatedMinor(r.tls) = 2;
    ASSERT_TRUE(r.tls.sendChangeCipherSpec(r.ep, 300, r.sp, log));
    // The version is now 03 02, taken from the negotiated values set above and not from an
    // argument as for the handshake messages.
    EXPECT_EQ(r.peerReadsRecord(), std::string("\x14\x03\x02\x00\x01\x01", 6));
}

TEST(TlsRecordLayer, WithoutParametersNothingIsSent) {
    EngineRig r;
    LogNull quiet;
    // After this reset the engine has no parameters in either direction, so the sends and the read
    // below must fail with a log line or a false instead of using a null pointer.
    r.tls.resetTlsState(false, true, quiet);
    RecordingLog log;
    const uint8_t b = 1;
    EXPECT_FALSE(r.tls.sendApplicationData(&b, 1, r.ep, 300, r.sp, log));
    EXPECT_TRUE(
        hasLine(log, "error: No current output security params for sending application data."));
    EXPECT_FALSE(r.tls.sendAlert(1, 0, r.ep, 300, r.sp, log));
    EXPECT_FALSE(r.tls.sendChangeCipherSpec(r.ep, 300, r.sp, log));
    EXPECT_TRUE(hasLine(log, "error: No current output security params."));
    // The incoming direction has its own check and its own message.
    EXPECT_FALSE(r.read(false, log));
    EXPECT_TRUE(hasLine(log, "error: No incoming security params."));
    // Handshake messages make their parameters.
    DataBuffer msgs;
    msgs.appendStr("\x0e\x00\x00\x00");
    ASSERT_TRUE(r.tls.sendHandshakeMessages(msgs, 3, 1, r.ep, 300, r.sp, log));
    // Both directions get parameters, though sending needed only the outgoing one, so the answer
    // can be read without another step.
    EXPECT_NE(TlsProtocolTestAccess::currentRead(r.tls), nullptr);
    EXPECT_NE(TlsProtocolTestAccess::currentWrite(r.tls), nullptr);
}

TEST(TlsRecordLayer, FailUnexpectedHandshakeMessageSendsTheAlertAndSetsCode102) {
    EngineRig r;
    TlsProtocolTestAccess::negotiatedMajor(r.tls) = 3;
    TlsProtocolTestAccess::negotiatedMinor(r.tls) = 3;
    // The peer sends nothing and only listens for the alert.
    r.peerSends("", true);
    RecordingLog log;
    // The received type comes first and the expected one second; the log lines below would show a
    // mix-up. Nothing has to be queued for this call.
    r.tls.failUnexpectedHandshakeMessage(tls::kCertificate, tls::kServerHello, r.ep, r.sp, log);
    EXPECT_TRUE(hasLine(log, "error: Dequeued unexpected handshake message."));
    EXPECT_TRUE(hasLine(log, "data: receivedMsgType = Certificate"));
    EXPECT_TRUE(hasLine(log, "data: expectedMsgType = ServerHello"));
    EXPECT_EQ(r.sp.m_connectFailReason, 102u);
    EXPECT_EQ(r.peerReadsRecord(), std::string("\x15\x03\x03\x00\x02\x02\x0a", 7));
}

TEST(TlsRecordLayer, AnExplicitIvLongerThanTheRecordIsAnIllegalParameter) {
    EngineRig r;
    TlsProtocolTestAccess::negotiatedMajor(r.tls) = 3;
    TlsProtocolTestAccess::negotiatedMinor(r.tls) = 3;
    // A suite with AES in CBC mode. From TLS 1.1 on each of its records starts with an IV of one
    // cipher block, 16 bytes.
    const zvtest::DirKeys k = zvtest::DirKeys::make(zvtest::kRsaAes128Sha, 3, 1, 0);
    zvtest::installKeys(r.tls, zvtest::kRsaAes128Sha, 3, nullptr, &k);
    TlsRawRecord& rec = TlsProtocolTestAccess::record(r.tls);
    // The record is filled in by hand to look as if it had been read: version 3.2 has the explicit
    // IV, and the 10 bytes of content are fewer than its 16.
    rec.contentType = 23;
    rec.majorVersion = 3;
    rec.minorVersion = 2;
    // Marks the content as already decrypted, so the call gets to the removal of the IV; 10
    // arbitrary bytes would not pass as a CBC record.
    rec.decrypted = true;
    ASSERT_TRUE(rec.fragment.append("0123456789", 10));
    r.peerSends("", true);
    RecordingLog log;
    DataBuffer out;
    EXPECT_FALSE(r.tls.getFragmentContent(r.ep, r.sp, out, log));
    EXPECT_TRUE(
        hasLine(log, "error: Received ecrypted TLS record smaller than the record IV len."));
    // The description 0x2f is 47, illegal_parameter.
    EXPECT_EQ(r.peerReadsRecord(), std::string("\x15\x03\x03\x00\x02\x02\x2f", 7));
}

// ---- No allocation per record ----

std::atomic<int> g_blockAllocations{0};
// Counts and does nothing else. It is installed only around the calls being measured, so memory
// taken by the test's own preparation isn't counted. The counter is atomic, so an allocation on
// another thread would be counted correctly too.
bool countBlockAllocation(size_t) {
    g_blockAllocations.fetch_add(1);
    return true;
}

// Once the buffers have grown to a full record, writing and reading records
// allocate no buffer memory: the outgoing record is built in a reserved
// buffer, and a received fragment trades places with the caller's buffer.
TEST(TlsRecordLayer, RecordsAreWrittenAndReadWithoutAllocating) {
    const zvtest::DirKeys out = zvtest::DirKeys::make(zvtest::kEcdheAes128Gcm, 3, 1, 0);
    const zvtest::DirKeys in = zvtest::DirKeys::make(zvtest::kEcdheAes128Gcm, 3, 2, 0);
    EngineRig r;
    zvtest::installKeys(r.tls, zvtest::kEcdheAes128Gcm, 3, &out, &in);
    PeerProtection peerWrites(zvtest::kEcdheAes128Gcm, 3, in, true);
    std::string wire;
    // Thirty full records are sealed in advance: ten to let the buffers grow and twenty to
    // measure. Sealing them here keeps the peer's own work out of the measured part.
    for (int i = 0; i < 30; ++i) {
        wire += peerWrites.seal(23, std::string(16384, static_cast<char>('a' + i % 26)));
    }
    LogNull log;
    const std::string body(10 * 16384, 'w');
    const uint8_t* data = reinterpret_cast<const uint8_t*>(body.data());
    const uint32_t size = static_cast<uint32_t>(body.size());

    // Writes ten full records unmeasured. The buffers reach their final size here, and the same
    // send is then repeated under the hook.
    ASSERT_TRUE(r.tls.sendApplicationData(data, size, r.ep, 3000, r.sp, log));
    g_blockAllocations = 0;
    DataBuffer::setTestHooks(countBlockAllocation, nullptr);
    const bool sent = r.tls.sendApplicationData(data, size, r.ep, 3000, r.sp, log);
    // The hook is removed before the result is asserted, because a failed ASSERT leaves the test
    // at once and would leave the hook installed for the tests after it.
    DataBuffer::setTestHooks(nullptr, nullptr);
    ASSERT_TRUE(sent);
    EXPECT_EQ(g_blockAllocations.load(), 0);
    // The two sends made ten records each. One is 16413 bytes: 5 of header, 8 of explicit nonce,
    // 16384 of content and 16 of tag.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(r.peerReadsRecord().size(), 16413u);
    }

    r.peerSends(wire);
    DataBuffer got;
    bool reneg = false;
    // Each receive delivers one record. Since the fragment and the caller's buffer trade places,
    // both have to grow to full size before the measuring starts, which takes more than one round.
    for (int i = 0; i < 10; ++i) {
        got.clear();
        ASSERT_TRUE(r.tls.receiveApplicationData(r.ep, got, 3000, true, reneg, r.sp, log));
    }
    g_blockAllocations = 0;
    DataBuffer::setTestHooks(countBlockAllocation, nullptr);
    // The outcome is kept in a variable and asserted later, since an ASSERT inside the loop could
    // return with the hook still installed.
    bool received = true;
    uint32_t total = 0;
    for (int i = 0; i < 20 && received; ++i) {
        got.clear();
        received = r.tls.receiveApplicationData(r.ep, got, 3000, true, reneg, r.sp, log);
        total += got.getSize();
    }
    DataBuffer::setTestHooks(nullptr, nullptr);
    ASSERT_TRUE(received);
    // Twenty receives of a full record each, 327680 bytes. This shows that the loop ran to its end
    // and that no count of 0 comes from having read nothing.
    EXPECT_EQ(total, 20u * 16384u);
    EXPECT_EQ(g_blockAllocations.load(), 0);
}

// ---- The checks of received handshake messages ----

TEST(TlsRecordLayer, ReceivedHandshakeMessagesAreCheckedByType) {
    struct Row {
        const char* name;
        uint8_t type;
        std::string body;
        int32_t negotiatedMinor;
        bool ok;
        // Independent of ok: a ticket or EncryptedExtensions is accepted and leaves nothing in the
        // queue, while a malformed CertificateStatus is refused and still leaves one message
        // there.
        int queued;  // messages queued afterwards
        const char* line;
    };
    // One byte more than the longest Finished accepted, so the rows for 64 and 65 stand on either
    // side of the limit.
    const std::string tooLong(65, 'f');
    // The bad lengths are off by little. The incomplete ticket declares 5 bytes and brings the 4
    // of "abcd"; the good one declares 4 and adds an empty extension list, 00 00. The incomplete
    // extensions declare 9 bytes and bring 2. In the status rows the first byte is the type, where
    // 1 is OCSP, followed by a 3-byte length.
    const Row rows[] = {
        {"hello request", 0, "", 3, true, 1, nullptr},
        {"server hello done", 14, "", 3, true, 1, nullptr},
        {"certificate url", 21, "u", 3, true, 1, nullptr},
        {"empty finished", 20, "", 3, false, 0, "data: EmptyMessageType = Finished"},
        {"finished of 64", 20, std::string(64, 'f'), 3, true, 1, nullptr},
        {"finished of 65", 20, tooLong, 3, false, 0, "error: Finished message data is too long"},
        {"ticket short", 4, "x", 3, false, 0, "error: Invalid NewSessionTicket handshake message."},
        // RFC 8446 4.6.1: lifetime, age_add, nonce, ticket, extensions.
        {"ticket incomplete", 4,
         std::string("\x00\x00\x0e\x10\x11\x22\x33\x44\x00\x00\x05", 11) + "abcd", 3, false, 0,
         "error: Invalid NewSessionTicket handshake message."},
        {"ticket", 4,
         std::string("\x00\x00\x0e\x10\x11\x22\x33\x44\x00\x00\x04", 11) + "abcd" +
             std::string("\x00\x00", 2),
         3, true, 0, nullptr},
        {"extensions short", 8, "x", 4, false, 0,
         "error: EncryptedExtensions do not add up to the message length."},
        {"extensions incomplete", 8, std::string("\x00\x09", 2) + "ab", 4, false, 0,
         "error: EncryptedExtensions do not add up to the message length."},
        {"extensions", 8, std::string("\x00\x00", 2), 4, true, 0, nullptr},
        {"status short", 22, std::string("\x01\x00", 2), 3, false, 1,
         "error: Invalid CertificateStatus message"},
        {"status type", 22, std::string("\x02\x00\x00\x01", 4), 3, false, 1,
         "error: Unrecognized CerticateStatusType"},
        {"status", 22, std::string("\x01\x00\x00\x01\x00", 5), 3, true, 1, nullptr},
        {"key exchange short", 16, std::string("\x00", 1), 0, false, 0,
         "error: Zero-length ClientKeyExchange message"},
        {"ssl3 key exchange", 16, "0123456789", 0, true, 1, nullptr},
        {"hello verify", 3, "xx", 3, false, 0, "error: Handshake message not handled."},
        {"end of early data", 5, "xx", 4, false, 0, "error: Handshake message not handled."},
        {"unknown type", 99, "xx", 3, false, 0, "error: Invalid code for handshake message."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Built new for each row, because the queue and the transcript are compared as totals. The
        // endpoint is never connected: the record is placed in the engine directly, so there is
        // nothing to read from a socket.
        TlsProtocol tls;
        TlsEndpoint ep;
        SocketParams sp(nullptr);
        // A client's EncryptedExtensions are read against the hello it sent.
        TlsProtocolTestAccess::clientHello(tls) = TlsClientHello::createNew();
        // The parsers are checked apart from any handshake's state.
        TlsProtocolTestAccess::recordState(tls) = TlsRecordState::RecordLayerTest;
        // The minor version varies by row because some formats depend on it: EncryptedExtensions
        // exists in TLS 1.3 only, and SSL 3.0 frames the ClientKeyExchange differently.
        TlsProtocolTestAccess::negotiatedMajor(tls) = 3;
        TlsProtocolTestAccess::negotiatedMinor(tls) = row.negotiatedMinor;
        RecordingLog log;
        TlsRawRecord& rec = TlsProtocolTestAccess::record(tls);
        rec.contentType = tls::kHandshake;
        rec.majorVersion = 3;
        rec.minorVersion = 3;
        const std::string msg = handshakeMessage(row.type, row.body);
        // The fragment is one whole message with its header, as it would be after a record was
        // read and its protection removed.
        ASSERT_TRUE(rec.fragment.append(msg.data(), static_cast<uint32_t>(msg.size())));
        TlsIncomingSummary summary;
        // A refused message counts for the transcript comparison below as well: its bytes are
        // added even when the check of its type then fails.
        EXPECT_EQ(tls.processTlsRecord(ep, sp, summary, log), row.ok) << log.text();
        EXPECT_EQ(TlsProtocolTestAccess::handshakeQueue(tls).getSize(), row.queued);
        if (row.line != nullptr) {
            EXPECT_TRUE(hasLine(log, row.line)) << log.text();
        }
        // Every message but HelloRequest is in the transcript.
        EXPECT_EQ(TlsProtocolTestAccess::handshakeMessages(tls).getSize(),
                  row.type == 0 ? 0u : msg.size());
    }
    // The exchange keys of an SSL 3.0 ClientKeyExchange are its whole body.
    TlsProtocol tls;
    TlsEndpoint ep;
    SocketParams sp(nullptr);
    TlsProtocolTestAccess::negotiatedMajor(tls) = 3;
    // Minor version 0 is SSL 3.0, where the encrypted secret fills the whole body. TLS puts a
    // 2-byte length before it, and read that way the leading "01" would be taken for a length.
    TlsProtocolTestAccess::negotiatedMinor(tls) = 0;
    TlsProtocolTestAccess::recordState(tls) = TlsRecordState::RecordLayerTest;
    LogNull log;
    const std::string msg = handshakeMessage(16, "0123456789");
    TlsRawRecord& rec = TlsProtocolTestAccess::record(tls);
    rec.contentType = tls::kHandshake;
    ASSERT_TRUE(rec.fragment.append(msg.data(), static_cast<uint32_t>(msg.size())));
    TlsIncomingSummary summary;
    ASSERT_TRUE(tls.processTlsRecord(ep, sp, summary, log));
    // The dequeue returns the base type. The cast relies on the message having been sent with type
    // 16, ClientKeyExchange, and on nothing else being queued in this new engine.
    auto* cke = static_cast<TlsClientKeyExchange*>(tls.dequeueNextMessage(log));
    ASSERT_NE(cke, nullptr);
    EXPECT_EQ(zvtest::str(cke->m_exchangeKeys), "0123456789");
    // The test owns the dequeued message and releases it after its last use.
    cke->decRefCount();
}

}  // namespace
}  // namespace zavora
