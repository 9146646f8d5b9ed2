// What the record layer accepts in each state: the (state, record, message)
// table itself, the engine refusing what a state does not allow with
// unexpected_message and a log line naming both, and our client behind a
// relay that injects, drops, duplicates and reorders records of openssl
// s_server's TLS 1.0 to 1.3 handshakes: every such handshake fails and no
// injected byte reaches the caller.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/socket/clsTcp.h"
#include "net/socket/clsTls.h"
#include "net/tls/TlsEndpoint.h"
#include "net/tls/TlsProtocolTestAccess.h"
#include "net/tls/TlsRecordState.h"
#include "net/tls/TlsTestUtil.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/TlsRelay.h"

namespace zavora {
namespace {

using S = TlsRecordState;
using zvtest::EngineRig;
using zvtest::handshakeMessage;
using zvtest::hasLine;
using zvtest::record;
using zvtest::RecordingLog;
using zvtest::TlsRelay;

// This is the third part of a table key for anything that is not a handshake record. Lookups for
// content types 20, 21 and 23 must pass it, since a rule matches on state, content type and
// handshake type together.
constexpr int16_t kNo = kTlsNoHandshakeType;

// ---- The table ----

std::vector<S> allStates() {
    std::vector<S> out;
    // The loop counts up to Closed, so it relies on Closed being the last enumerator and on the
    // values running from 0 without gaps. A state added after Closed would silently drop out of
    // the tests that use this list.
    for (int i = 0; i <= static_cast<int>(S::Closed); ++i) {
        out.push_back(static_cast<S>(i));
    }
    return out;
}

// Checks the shape of the rules one row at a time. The keys are collected in a set to find
// duplicates, and each row is then looked up again through tlsFindRecordRule, the function the
// walks below depend on.
TEST(TlsRecordTable, EveryRowIsWellFormedAndUnique) {
    uint32_t n = 0;
    const TlsRecordRule* rules = tlsRecordRules(n);
    ASSERT_GT(n, 0u);
    std::set<std::tuple<int, int, int>> seen;
    for (uint32_t i = 0; i < n; ++i) {
        const TlsRecordRule& r = rules[i];
        SCOPED_TRACE(tlsRecordStateName(r.state));
        // Idle may appear neither as a starting state nor as a target. Closed is barred only as a
        // starting state: a rule may lead into it, but nothing may be accepted from it.
        EXPECT_NE(r.state, S::Idle);
        EXPECT_NE(r.next, S::Idle);
        EXPECT_NE(r.state, S::Closed);
        EXPECT_GE(r.contentType, 20);
        EXPECT_LE(r.contentType, 23);
        // Both sides are compared as booleans, so the check works in both directions: a handshake
        // row (type 22) must name a message, and a row of another type must not. A row {22, kNo}
        // gives true == false and fails.
        EXPECT_EQ(r.handshakeType == kNo, r.contentType != 22);
        EXPECT_TRUE(seen.insert({static_cast<int>(r.state), r.contentType, r.handshakeType}).second)
            << "duplicate row";
        // The addresses are compared, not the contents: the lookup has to return this very row. A
        // second row with the same key could not be reached by a lookup that returns the other
        // one.
        EXPECT_EQ(tlsFindRecordRule(r.state, r.contentType, r.handshakeType), &r);
    }
}

TEST(TlsRecordTable, DataOnlyWhenEstablishedAlertsEverywhereButClosed) {
    for (S s : allStates()) {
        SCOPED_TRACE(tlsRecordStateName(s));
        // For each state, the presence of a data rule must equal the established predicate, so a
        // data rule in a handshake state fails, and so does an established state that lacks one.
        EXPECT_EQ(tlsFindRecordRule(s, 23, kNo) != nullptr, tlsRecordStateIsEstablished(s));
        const bool alerts = s != S::Idle && s != S::Closed;
        EXPECT_EQ(tlsFindRecordRule(s, 21, kNo) != nullptr, alerts);
        EXPECT_STRNE(tlsRecordStateName(s), "?");
    }
    // The comparison in the loop would also hold if the predicate were false everywhere and the
    // table had no data rule. Naming the three established states rules that out.
    EXPECT_TRUE(tlsRecordStateIsEstablished(S::ClientEstablished));
    EXPECT_TRUE(tlsRecordStateIsEstablished(S::Client13Established));
    EXPECT_TRUE(tlsRecordStateIsEstablished(S::ServerEstablished));
}

// A received item: content type and handshake type.
struct Item {
    uint8_t type;
    // Holds kNo unless type is 22, the same convention the table rows follow.
    int16_t hs;
};
constexpr Item kData{23, kNo};
constexpr Item kCcs{20, kNo};
constexpr Item kAlertItem{21, kNo};
constexpr Item hsItem(int16_t t) { return Item{22, t}; }
constexpr Item kCH = hsItem(1), kSH = hsItem(2), kNst = hsItem(4), kEe = hsItem(8),
               kCert = hsItem(11), kSke = hsItem(12), kCreq = hsItem(13), kShd = hsItem(14),
               kCv = hsItem(15), kCke = hsItem(16), kFin = hsItem(20), kStatus = hsItem(22),
               kKeyUpd = hsItem(24), kHelloReq = hsItem(0);

// Follows the rules alone, without an engine: no bytes, keys or epochs are involved. Each item is
// looked up in the current state, and the rule's next state is used for the following item, until
// a lookup finds nothing.
TEST(TlsRecordTable, WalksThroughHandshakes) {
    const struct {
        const char* name;
        S start;
        std::vector<Item> items;
        // A zero-based index into items. In "data inside the flight", ServerHello (0) and
        // Certificate (1) are accepted and the data at index 2 has no rule, so the value is 2.
        // Items after the refused one would not be looked at.
        int refusedAt;  // -1: all accepted
        // Rows that expect a refusal put S::Idle here as a filler; it is not compared for them.
        S end;          // when all are accepted
    } cases[] = {
        {"full TLS 1.2 flight", S::ClientAwaitServerHello,
         {kSH, kCert, kStatus, kSke, kCreq, kShd}, -1, S::ClientSendingFlight},
        {"RSA flight", S::ClientAwaitServerHello, {kSH, kCert, kShd}, -1, S::ClientSendingFlight},
        {"data inside the flight", S::ClientAwaitServerHello, {kSH, kCert, kData}, 2, S::Idle},
        {"key exchange before certificate", S::ClientAwaitServerHello, {kSH, kSke}, 1, S::Idle},
        {"certificate twice", S::ClientAwaitServerHello, {kSH, kCert, kCert}, 2, S::Idle},
        {"ServerHello twice", S::ClientAwaitServerHello, {kSH, kSH}, 1, S::Idle},
        {"ChangeCipherSpec inside the flight", S::ClientAwaitServerHello, {kSH, kCert, kCcs}, 2,
         S::Idle},
        {"data before ServerHello", S::ClientAwaitServerHello, {kData}, 0, S::Idle},
        {"server's ChangeCipherSpec and Finished", S::ClientAwaitCcs, {kAlertItem, kCcs, kFin},
         -1, S::PeerFinishedReceived},
        {"ChangeCipherSpec twice", S::ClientAwaitCcs, {kCcs, kCcs}, 1, S::Idle},
        {"data before ChangeCipherSpec", S::ClientAwaitCcs, {kData}, 0, S::Idle},
        {"data between ChangeCipherSpec and Finished", S::ClientAwaitCcs, {kCcs, kData}, 1,
         S::Idle},
        {"Finished before ChangeCipherSpec", S::ClientAwaitCcs, {kFin}, 0, S::Idle},
        {"data while the Finished is checked", S::ClientAwaitCcs, {kCcs, kFin, kData}, 2,
         S::Idle},
        {"resumed", S::ClientAwaitResumeCcs, {kCcs, kFin}, -1, S::PeerFinishedReceived},
        {"resumption declined", S::ClientAwaitResumeCcs, {kCert, kSke, kShd}, -1,
         S::ClientSendingFlight},
        {"established", S::ClientEstablished, {kData, kHelloReq, kData, kAlertItem}, -1,
         S::ClientEstablished},
        {"ServerHello when established", S::ClientEstablished, {kData, kSH}, 1, S::Idle},
        {"ChangeCipherSpec when established", S::ClientEstablished, {kCcs}, 0, S::Idle},
        {"TLS 1.3 flight", S::Client13AwaitEncryptedExtensions,
         {kCcs, kEe, kCreq, kCert, kCv, kFin}, -1, S::PeerFinishedReceived},
        {"TLS 1.3 flight without request", S::Client13AwaitEncryptedExtensions,
         {kEe, kCert, kCcs, kCv, kFin}, -1, S::PeerFinishedReceived},
        {"TLS 1.3 data inside the flight", S::Client13AwaitEncryptedExtensions, {kEe, kData}, 1,
         S::Idle},
        {"TLS 1.3 Finished without CertificateVerify", S::Client13AwaitEncryptedExtensions,
         {kEe, kCert, kFin}, 2, S::Idle},
        {"TLS 1.3 established", S::Client13Established, {kData, kNst, kKeyUpd, kData}, -1,
         S::Client13Established},
        {"TLS 1.3 ChangeCipherSpec when established", S::Client13Established, {kCcs}, 0, S::Idle},
        {"server's first hello", S::ServerAwaitClientHello, {kCH}, -1, S::ServerSendingFlight},
        {"server: data before ClientHello", S::ServerAwaitClientHello, {kData}, 0, S::Idle},
        {"client flight", S::ServerAwaitKeyExchange, {kCke, kCcs, kFin}, -1,
         S::PeerFinishedReceived},
        {"client flight with certificate", S::ServerAwaitCertificate,
         {kCert, kCke, kCv, kCcs, kFin}, -1, S::PeerFinishedReceived},
        {"client data before ChangeCipherSpec", S::ServerAwaitKeyExchange, {kCke, kData}, 1,
         S::Idle},
        {"client data between ChangeCipherSpec and Finished", S::ServerAwaitKeyExchange,
         {kCke, kCcs, kData}, 2, S::Idle},
        {"unrequested client certificate", S::ServerAwaitKeyExchange, {kCert}, 0, S::Idle},
        {"client ChangeCipherSpec twice", S::ServerAwaitKeyExchange, {kCke, kCcs, kCcs}, 2,
         S::Idle},
        {"client key exchange twice", S::ServerAwaitKeyExchange, {kCke, kCke}, 1, S::Idle},
        {"data interleaved in a renegotiation", S::ServerEstablished, {kData, kCH, kData}, 2,
         S::Idle},
        {"anything after close_notify", S::Closed, {kAlertItem}, 0, S::Idle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        S s = c.start;
        // Starts at -1 so that a walk without a refusal equals the refusedAt of an accepted
        // sequence, and one comparison covers both outcomes.
        int refused = -1;
        for (size_t i = 0; i < c.items.size(); ++i) {
            const TlsRecordRule* r = tlsFindRecordRule(s, c.items[i].type, c.items[i].hs);
            if (r == nullptr) {
                refused = static_cast<int>(i);
                break;
            }
            // An alert's rule leaves the state as it was in these walks: "established" ends with
            // an alert and is still ClientEstablished. The move to Closed on a close_notify shows
            // only in the engine tests, as it depends on the alert's content.
            s = r->next;
        }
        EXPECT_EQ(refused, c.refusedAt);
        if (c.refusedAt < 0) {
            // The names are compared rather than the enum values so that a failure prints readable
            // states.
            EXPECT_STREQ(tlsRecordStateName(s), tlsRecordStateName(c.end));
        }
    }
}

// ---- The engine ----

// Plaintext TLS 1.2 records.
std::string hsRecord(uint8_t type, const std::string& body) {
    // One complete message in one record. Cases that need a message split or cut short build the
    // record by hand instead.
    return record(22, 3, 3, handshakeMessage(type, body));
}

// Puts a fresh engine straight into a state, without a handshake, and feeds it one record. The
// refusal must show in five places: the read's result, the log, the fail reason, the empty buffers
// and the alert sent. The four-byte handshake piece announces 0x40 = 64 bytes of Finished but
// carries none, so the refusal cannot wait until a message is complete.
TEST(TlsRecordStateEngine, WhatAStateDoesNotAllowEndsTheConnection) {
    const struct {
        const char* name;
        S state;
        std::string bytes;
        const char* record;  // the log's name of the record
    } cases[] = {
        {"data before the server's ChangeCipherSpec", S::ClientAwaitCcs,
         record(23, 3, 3, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nEVIL-PAYLOAD"),
         "ApplicationData"},
        {"data before ServerHello", S::ClientAwaitServerHello, record(23, 3, 3, "EVIL"),
         "ApplicationData"},
        {"ChangeCipherSpec twice", S::ClientAwaitFinished, record(20, 3, 3, "\x01"),
         "ChangeCipherSpec"},
        {"Finished before ChangeCipherSpec", S::ClientAwaitCcs,
         hsRecord(20, std::string(12, 'f')), "Handshake"},
        {"a piece of a handshake message before ChangeCipherSpec", S::ClientAwaitCcs,
         record(22, 3, 3, std::string("\x14\x00\x00\x40", 4)), "Handshake"},
        {"client data before its ChangeCipherSpec", S::ServerAwaitCertificateVerify,
         record(23, 3, 3, "GET /evil"), "ApplicationData"},
        {"client data before its Finished", S::ServerAwaitFinished, record(23, 3, 3, "GET /e"),
         "ApplicationData"},
        {"alert after close_notify", S::Closed, record(21, 3, 3, std::string("\x01\x00", 2)),
         "Alert"},
        {"ClientHello to a client", S::ClientEstablished, hsRecord(1, std::string(40, 'x')),
         "Handshake"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRig r;
        // The state has to be set before the read, as it selects the rules the incoming record is
        // checked against.
        TlsProtocolTestAccess::recordState(r.tls) = c.state;
        r.peerSends(c.bytes);
        RecordingLog log;
        EXPECT_FALSE(r.read(true, log));
        EXPECT_TRUE(hasLine(log, "error: Record not allowed in the current TLS state."))
            << log.text();
        EXPECT_TRUE(hasLine(log, std::string("data: tlsState = ") + tlsRecordStateName(c.state)))
            << log.text();
        EXPECT_TRUE(hasLine(log, std::string("data: record = ") + c.record)) << log.text();
        EXPECT_EQ(r.sp.m_connectFailReason, 102u);
        // Both outlets are checked: refused application data must not land in the data buffer, nor
        // a refused message in the handshake queue, where a later caller could still pick it up.
        EXPECT_EQ(TlsProtocolTestAccess::appData(r.tls).getSize(), 0u);
        EXPECT_EQ(TlsProtocolTestAccess::handshakeQueue(r.tls).getSize(), 0);
        // unexpected_message, fatal.
        const std::string alert = r.peerReadsRecord();
        // Five bytes of record header and two of alert body. No write keys are installed in this
        // rig, so the alert goes out in the clear and can be compared directly.
        ASSERT_EQ(alert.size(), 7u);
        EXPECT_EQ(alert[0], 21);
        EXPECT_EQ(alert.substr(5), std::string("\x02\x0a", 2));
    }
}

// The counterpart of the refusals: records that a state does allow, and the state they leave
// behind. Each block uses its own rig, so no state carries over from one to the next. The last
// block shows that a rule for the record is not enough when its content is wrong.
TEST(TlsRecordStateEngine, AllowedRecordsMoveTheState) {
    {
        EngineRig r;
        TlsProtocolTestAccess::recordState(r.tls) = S::ClientEstablished;
        // As after a completed handshake: the keys in force are confirmed.
        TlsProtocolTestAccess::currentRead(r.tls)->m_epoch = kTlsEpochApplication;
        r.peerSends(record(23, 3, 3, "data"));
        RecordingLog log;
        ASSERT_TRUE(r.read(false, log)) << log.text();
        EXPECT_EQ(zvtest::strOf(zvtest::bytesOfDb(TlsProtocolTestAccess::appData(r.tls))), "data");
        EXPECT_EQ(TlsProtocolTestAccess::recordState(r.tls), S::ClientEstablished);
    }
    {
        EngineRig r;
        TlsProtocolTestAccess::recordState(r.tls) = S::ClientAwaitCcs;
        r.peerSends(record(20, 3, 3, "\x01"));
        RecordingLog log;
        ASSERT_TRUE(r.read(true, log)) << log.text();
        // The step matters for what follows: a second ChangeCipherSpec finds no rule in
        // ClientAwaitFinished and is refused.
        EXPECT_EQ(TlsProtocolTestAccess::recordState(r.tls), S::ClientAwaitFinished);
    }
    {
        // A close_notify closes: nothing more is accepted.
        EngineRig r;
        TlsProtocolTestAccess::recordState(r.tls) = S::ServerEstablished;
        // Level 1 (warning), description 0 (close_notify). No epoch is set here, as an established
        // state takes alerts in any of them. The read itself succeeds; only the state changes.
        r.peerSends(record(21, 3, 3, std::string("\x01\x00", 2)));
        RecordingLog log;
        ASSERT_TRUE(r.read(false, log)) << log.text();
        EXPECT_EQ(TlsProtocolTestAccess::recordState(r.tls), S::Closed);
    }
    {
        // A ChangeCipherSpec of another value is refused.
        EngineRig r;
        TlsProtocolTestAccess::recordState(r.tls) = S::ClientAwaitCcs;
        // The state does allow a ChangeCipherSpec, so this refusal comes from the check of its
        // one-byte body and has its own log line.
        r.peerSends(record(20, 3, 3, "\x02"));
        RecordingLog log;
        EXPECT_FALSE(r.read(true, log));
        EXPECT_TRUE(hasLine(log, "error: ChangeCipherSpec with a value other than 1."))
            << log.text();
    }
}

// A server takes a hello in the SSL 2.0 format (RFC 5246 E.2) until a
// handshake has completed: before its first ClientHello, also after a
// close_notify that came first (the hello is then refused by the state, as
// every record after a close_notify is), and never once established.
TEST(TlsRecordStateEngine, Ssl2FormatHelloUntilAHandshakeCompleted) {
    // CLIENT-HELLO: TLS 1.0, one cipher spec (TLS_RSA_WITH_AES_128_CBC_SHA),
    // no session id, a 16-byte challenge.
    const std::string ssl2Hello = zvtest::strOf(
        zvtest::fromHex("801c01030100030000001000002f3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c"));
    const std::string closeNotify = record(21, 3, 1, std::string("\x01\x00", 2));
    const struct {
        const char* name;
        // The state set at the start. In the second row the close_notify in before has already
        // moved the engine on to Closed by the time the hello arrives.
        S state;
        std::string before;  // a record read first
        bool taken;          // the hello is queued as a ClientHello
        const char* error;   // otherwise: the log line, alert and fail code
        uint8_t alert;
        uint32_t failCode;
    } rows[] = {
        {"first record", S::ServerAwaitClientHello, "", true, "", 0, 0},
        {"after a close_notify", S::ServerAwaitClientHello, closeNotify, false,
         "Record not allowed in the current TLS state.", 10, 102},
        {"established", S::ServerEstablished, "", false, "Cannot accept SSL 2.0 connections.", 71,
         125},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EngineRig r;
        // The format is accepted only in the server role, so the role is set along with the state.
        TlsProtocolTestAccess::isServer(r.tls) = true;
        TlsProtocolTestAccess::recordState(r.tls) = row.state;
        RecordingLog log;
        if (!row.before.empty()) {
            r.peerSends(row.before);
            // The close_notify must be read successfully first. If it failed, the hello's refusal
            // would prove nothing about the Closed state.
            ASSERT_TRUE(r.read(true, log)) << log.text();
            ASSERT_EQ(TlsProtocolTestAccess::recordState(r.tls), S::Closed);
        }
        r.peerSends(ssl2Hello, true);
        EXPECT_EQ(r.read(true, log), row.taken) << log.text();
        if (row.taken) {
            // Once queued, the SSL 2.0 hello is seen as type 1, an ordinary ClientHello, by
            // whoever reads the queue.
            EXPECT_EQ(r.tls.peekHandshakeType(), 1) << log.text();
            continue;
        }
        // The log line and the codes tell the two refusals apart: after the close_notify the state
        // check answers with alert 10, while in an established connection the format itself is
        // rejected with alert 71.
        EXPECT_TRUE(hasLine(log, std::string("error: ") + row.error)) << log.text();
        EXPECT_EQ(r.sp.m_connectFailReason, row.failCode);
        EXPECT_EQ(TlsProtocolTestAccess::handshakeQueue(r.tls).getSize(), 0);
        const std::string alert = r.peerReadsRecord();
        ASSERT_EQ(alert.size(), 7u);
        // Byte 5 is the alert level and byte 6 the description. The cast gives both sides the same
        // unsigned type.
        EXPECT_EQ(static_cast<uint8_t>(alert[6]), row.alert);
    }
}

// Each handshake message a state takes, received in each protection epoch
// (the epoch of the keys in force, set on the reading parameters): in its
// own epoch it is admitted, in any other refused as it arrives with
// unexpected_message and code 102 (RFC 8446 5.1: TLS 1.3's messages under the
// keys of their place; TLS 1.2's before the ChangeCipherSpec in the clear or
// under a renegotiated session's keys, its Finished under the new keys).
TEST(TlsRecordStateEngine, EachHandshakeMessageInEachOtherEpochIsUnexpected) {
    uint32_t n = 0;
    const TlsRecordRule* rules = tlsRecordRules(n);
    // Counted so that the test cannot pass without having refused anything.
    int refusedCases = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const TlsRecordRule& rule = rules[i];
        if (rule.contentType != 22) {
            continue;
        }
        for (const uint8_t epoch : {kTlsEpochPlain, kTlsEpochHandshake, kTlsEpochApplication}) {
            // The epochs are single bits and tlsRecordEpochs returns a mask of those a state
            // admits. As the expectation comes from that same mask, this test shows that the
            // engine applies it, not that its values are right; the next test has its own lists
            // for Idle and the established states.
            const bool allowed = (tlsRecordEpochs(rule.state, 22) & epoch) != 0;
            SCOPED_TRACE(std::string(tlsRecordStateName(rule.state)) + " message " +
                         std::to_string(rule.handshakeType) + " epoch " + std::to_string(epoch));
            EngineRig r;
            TlsProtocolTestAccess::recordState(r.tls) = rule.state;
            TlsProtocolTestAccess::currentRead(r.tls)->m_epoch = epoch;
            // Four zero bytes are no meaningful body for most messages, so an admitted one may
            // still fail later. That is why the read's result is ignored and only the
            // state-refusal line in the log decides.
            r.peerSends(hsRecord(static_cast<uint8_t>(rule.handshakeType), std::string(4, '\0')),
                        true);
            RecordingLog log;
            (void)r.read(true, log);
            EXPECT_EQ(hasLine(log, "error: Record not allowed in the current TLS state."), !allowed)
                << log.text();
            if (!allowed) {
                ++refusedCases;
                EXPECT_TRUE(hasLine(log, "data: recordEpoch = " + std::to_string(epoch)));
                EXPECT_EQ(r.sp.m_connectFailReason, 102u);
                const std::string alert = r.peerReadsRecord();
                ASSERT_EQ(alert.size(), 7u);
                EXPECT_EQ(alert.substr(5), std::string("\x02\x0a", 2));
            }
        }
    }
    // A lower bound rather than an exact count, so that the table can gain rows. If the mask
    // admitted every epoch, the count would be 0 and this would fail.
    EXPECT_GT(refusedCases, 40);
}

// Before any handshake and once one is complete, each record and each
// handshake message under each protection: Idle, where the engine reads
// nothing, takes nothing (not even an alert); a connection takes data and
// its post-handshake messages under the keys of the completed handshake only
// (RFC 5246 7.4.1.1 HelloRequest to a client and 7.4.1.2 a renegotiating
// ClientHello to a server; RFC 8446 4.6.1 NewSessionTicket and 4.6.3
// KeyUpdate to a client, and no CertificateRequest, as the client offers no
// post_handshake_auth: 4.6.2), alerts under any. Everything else is refused
// as it arrives with unexpected_message.
TEST(TlsRecordStateEngine, IdleTakesNothingAndAConnectionOnlyItsPostHandshakeMessages) {
    struct Expect {
        S state;
        // The expected messages are written out by hand, independent of the rules and the epoch
        // mask, so a wrong entry in either shows up here.
        std::vector<int16_t> messages;  // taken under application keys
    };
    const Expect expects[] = {
        {S::Idle, {}},
        {S::ClientEstablished, {0}},
        {S::Client13Established, {4, 24}},
        {S::ServerEstablished, {1}},
    };
    // The 14 handshake types tried in each state; with the three other records below they make 17
    // items. Adding a type changes the total checked at the end.
    const int16_t messageTypes[] = {0, 1, 2, 4, 8, 11, 12, 13, 14, 15, 16, 20, 22, 24};
    struct Received {
        std::string name;
        std::string wire;
        int16_t message;  // kNo: not a handshake message
        uint8_t type;
    };
    // The alert is a warning with description 0x5a = 90, not a close_notify, so it does not ask
    // for the connection to be closed.
    std::vector<Received> items = {
        {"ChangeCipherSpec", record(20, 3, 3, "\x01"), kNo, 20},
        {"alert", record(21, 3, 3, std::string("\x01\x5a", 2)), kNo, 21},
        {"data", record(23, 3, 3, "data"), kNo, 23},
    };
    for (int16_t t : messageTypes) {
        items.push_back({"message " + std::to_string(t),
                         hsRecord(static_cast<uint8_t>(t), std::string(4, '\0')), t, 22});
    }
    int refused = 0;
    for (const Expect& e : expects) {
        for (const Received& item : items) {
            for (const uint8_t epoch : {kTlsEpochPlain, kTlsEpochHandshake, kTlsEpochApplication}) {
                SCOPED_TRACE(std::string(tlsRecordStateName(e.state)) + " " + item.name +
                             " epoch " + std::to_string(epoch));
                bool taken = false;
                // Starts from "refused" and lists the exceptions: Idle has none, an alert passes
                // in any epoch, and data and the listed messages pass only in the application
                // epoch. A ChangeCipherSpec meets none of these conditions and so is refused
                // throughout.
                if (e.state != S::Idle) {
                    if (item.type == 21) {
                        taken = true;
                    } else if (epoch == kTlsEpochApplication) {
                        taken = item.type == 23 ||
                                (item.type == 22 && std::find(e.messages.begin(), e.messages.end(),
                                                              item.message) != e.messages.end());
                    }
                }
                EngineRig r;
                TlsProtocolTestAccess::recordState(r.tls) = e.state;
                TlsProtocolTestAccess::currentRead(r.tls)->m_epoch = epoch;
                r.peerSends(item.wire, true);
                RecordingLog log;
                (void)r.read(true, log);
                EXPECT_EQ(hasLine(log, "error: Record not allowed in the current TLS state."),
                          !taken)
                    << log.text();
                if (taken) {
                    continue;
                }
                ++refused;
                EXPECT_EQ(r.sp.m_connectFailReason, 102u);
                EXPECT_EQ(TlsProtocolTestAccess::appData(r.tls).getSize(), 0u);
                EXPECT_EQ(TlsProtocolTestAccess::handshakeQueue(r.tls).getSize(), 0);
                // unexpected_message, fatal.
                const std::string alert = r.peerReadsRecord();
                ASSERT_EQ(alert.size(), 7u);
                EXPECT_EQ(alert[0], 21);
                EXPECT_EQ(alert.substr(5), std::string("\x02\x0a", 2));
            }
        }
    }
    // 4 states x 17 items x 3 epochs = 204 combinations. Taken are, for each of the 3 connected
    // states, the alert in 3 epochs and data in 1, which is 12, plus 1 + 2 + 1 = 4 messages. That
    // leaves 188 refusals.
    EXPECT_EQ(refused, 4 * 17 * 3 - (3 * (3 + 1) + 1 + 2 + 1));
}

// ---- Our client behind a relay, openssl s_server behind it ----

struct RsaServerKey {
    zvtest::TempDir dir;
    bool ok = false;
    RsaServerKey() {
        // Makes a self-signed certificate. With -nodes the key file is not encrypted, so s_server
        // can load it without asking for a passphrase. The time limit keeps a stuck openssl from
        // blocking the tests, and ok records whether the command succeeded.
        zvtest::runCommand("timeout 60 openssl req -x509 -newkey rsa:2048 -nodes -keyout '" +
                               dir.file("key.pem") + "' -out '" + dir.file("cert.pem") +
                               "' -days 2 -subj /CN=localhost 2>/dev/null",
                           &ok);
    }
    static RsaServerKey& get() {
        // Built on the first call and kept until the program ends, so the relay tests share one
        // RSA key instead of each generating its own, and the directory object stays alive while
        // servers use its files.
        static RsaServerKey k;
        return k;
    }
};

struct RelayCase {
    const char* name;
    // Selects the direction whose records are counted. On the client's side of a TLS 1.2 handshake
    // without a client certificate, 0 is ClientHello, 1 ClientKeyExchange and 2 ChangeCipherSpec.
    bool fromServer;
    int index;  // s_server's records: 0 ServerHello, 1 Certificate, 2 ServerKeyExchange,
                // 3 ServerHelloDone, 4 ChangeCipherSpec, 5 Finished
    TlsRelay::Op op;
    // The record to insert for InjectBefore; the other operations work on the records passing
    // through and leave this empty.
    std::string record;
    bool unexpected;  // refused by the state table (else by the record's protection)
};

std::string evilRecord(uint8_t minor) {
    // The text EVIL is the marker that runRelayCases later searches for in the log.
    return TlsRelay::record(23, minor, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nEVIL-PAYLOAD");
}

// One s_server serving every case in turn; each handshake through a fresh
// relay must fail without any data reaching the caller.
void runRelayCases(const std::vector<std::string>& serverArgs, const std::vector<RelayCase>& cases,
                   const char* logOptions = "") {
    RsaServerKey& key = RsaServerKey::get();
    // The server cannot start without the key files, so a failed openssl call ends the test here
    // with a clear cause.
    ASSERT_TRUE(key.ok);
    zvtest::PeerProcess server;
    zvtest::TempDir logDir;
    server.logPath = logDir.file("s_server.log");
    // -naccept makes s_server exit after as many connections as there are cases, so each case must
    // open exactly one. The outer time limit ends the server if a case never connects.
    std::vector<std::string> argv = {"timeout", "120", "openssl", "s_server", "-accept",
                                     "127.0.0.1:{port}", "-cert", key.dir.file("cert.pem"), "-key",
                                     key.dir.file("key.pem"), "-www", "-naccept",
                                     std::to_string(cases.size())};
    argv.insert(argv.end(), serverArgs.begin(), serverArgs.end());
    ASSERT_TRUE(server.startListening(argv));
    for (const RelayCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A relay performs this single action and passes on one connection, which is why each case
        // builds a new one.
        TlsRelay::Action action;
        action.fromServer = c.fromServer;
        action.index = c.index;
        action.op = c.op;
        action.record = c.record;
        TlsRelay relay(server.port(), action, 8000);
        ASSERT_TRUE(relay.ok());
        TlsEndpoint ep;
        TlsProtocol tls;
        SocketParams sp(nullptr);
        RecordingLog log;
        // Has to be set before the handshake, which receives its options through the log.
        log.m_uncommonOptions.setString(logOptions);
        _clsTls settings;
        // Below the 2048 bits of the test key, so a handshake does not fail over the key size
        // instead of the tampering.
        settings.minAcceptableRsaSize = 1024;
        {
            // The inner block ends the pin's lifetime before clientHandshake is given the
            // endpoint.
            TlsEndpoint::SocketPin pin = ep.lockSocket();
            _clsTcp tcp;
            ASSERT_TRUE(pin->connectSocket(StringBuffer("127.0.0.1"), relay.port(), tcp, sp, log));
        }
        tls.resetTlsState(true, false, log);
        const bool ok =
            tls.clientHandshake(false, StringBuffer("localhost"), ep, settings, 3000, sp, log);
        EXPECT_FALSE(ok) << log.text();
        // A handshake can fail for unrelated reasons. This makes sure that the relay really
        // reached the chosen record and changed the stream.
        EXPECT_TRUE(relay.acted());
        // For the other cases the cause differs, such as a record that fails to decrypt or an
        // alert from the server, so only the failure itself is required of them.
        if (c.unexpected) {
            EXPECT_TRUE(hasLine(log, "error: Record not allowed in the current TLS state."))
                << log.text();
            EXPECT_EQ(sp.m_connectFailReason, 102u);
        }
        // Nothing received reaches the caller.
        EXPECT_EQ(TlsProtocolTestAccess::appData(tls).getSize(), 0u);
        DataBuffer out;
        // Asks for data after the failed handshake, as a careless caller might. The result is
        // ignored; what counts is that the output stays empty and that the injected text does not
        // show up in the log either.
        bool reneg = false;
        (void)tls.receiveApplicationData(ep, out, 200, false, reneg, sp, log);
        EXPECT_EQ(out.getSize(), 0u);
        EXPECT_EQ(log.text().find("EVIL"), std::string::npos);
        // The connection is closed before the join, so the relay is not waited for while our end
        // is still open.
        ep.closeConnection(100, nullptr, log, false);
        relay.join();
    }
}

std::vector<RelayCase> attackCases(uint8_t minor) {
    using Op = TlsRelay::Op;
    // Index 4 is the server's ChangeCipherSpec. When it is dropped or swapped, the encrypted
    // Finished comes first; its outer type is still 22, which ClientAwaitCcs does not take, so the
    // state check refuses it before the keys matter.
    return {
        {"data before the server's ChangeCipherSpec", true, 4, Op::InjectBefore, evilRecord(minor),
         true},
        // The second one is read under the keys the first one switched on.
        {"ChangeCipherSpec twice", true, 4, Op::Duplicate, "", false},
        {"Finished before ChangeCipherSpec", true, 4, Op::SwapWithNext, "", true},
        {"ChangeCipherSpec dropped", true, 4, Op::Drop, "", true},
    };
}

TEST(TlsRecordStateRelay, Tls12HandshakeTamperedAtEachPoint) {
    using Op = TlsRelay::Op;
    std::vector<RelayCase> cases = attackCases(3);
    // These depend on the order of the flight. With the Certificate dropped or swapped, for
    // example, ServerKeyExchange directly follows ServerHello and has no rule there. Dropping our
    // own ChangeCipherSpec instead makes the server meet our encrypted Finished without having
    // switched keys, so the failure starts on its side.
    const std::vector<RelayCase> more = {
        {"data before ServerHello", true, 0, Op::InjectBefore, evilRecord(3), true},
        {"data before ServerHelloDone", true, 3, Op::InjectBefore, evilRecord(3), true},
        {"ChangeCipherSpec before ServerHelloDone", true, 3, Op::InjectBefore,
         TlsRelay::record(20, 3, "\x01"), true},
        {"ServerHello twice", true, 0, Op::Duplicate, "", true},
        {"Certificate twice", true, 1, Op::Duplicate, "", true},
        {"ServerHelloDone twice", true, 3, Op::Duplicate, "", true},
        {"Certificate dropped", true, 1, Op::Drop, "", true},
        {"ServerKeyExchange before Certificate", true, 1, Op::SwapWithNext, "", true},
        {"plaintext data after the server's ChangeCipherSpec", true, 5, Op::InjectBefore,
         evilRecord(3), false},
        {"our ChangeCipherSpec dropped", false, 2, Op::Drop, "", false},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    // An ECDHE suite makes the server send a ServerKeyExchange. With plain RSA key exchange that
    // record would be absent and the indexes from 2 on would each point one record too far.
    runRelayCases({"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, cases);
}

TEST(TlsRecordStateRelay, Tls11AndTls10Handshakes) {
    // SECLEVEL=0 is for OpenSSL builds whose higher security levels refuse these versions. The
    // minor number given to attackCases follows the version, so the injected record carries the
    // same one as the handshake.
    runRelayCases({"-tls1_1", "-cipher", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"}, attackCases(2));
    runRelayCases({"-tls1", "-cipher", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"}, attackCases(1));
}

// TLS 1.3: a plaintext record after the ServerHello is no record of the
// protected stream.
TEST(TlsRecordStateRelay, Tls13HandshakeWithInjectedData) {
    // Index 1 is the first record after ServerHello. The injected one has outer type 23 and
    // version 3.3, just like a protected TLS 1.3 record, so it is rejected by decryption and not
    // by the state table.
    RelayCase c{"data after ServerHello", true, 1, TlsRelay::Op::InjectBefore, evilRecord(3),
                false};
    // The server speaks only TLS 1.3, so the client needs the option to get past the hello and
    // reach the record the relay acts on.
    runRelayCases({"-tls1_3"}, {c}, "EnableTls13");
}

}  // namespace
}  // namespace zavora
