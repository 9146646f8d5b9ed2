// The TLS engine's state: version rules and names, the hello random, the
// reset rules, the handshake queue, parameter installation, and the names
// the log gives alerts, messages and hello extensions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/ByteOrder.h"
#include "core/base/RefPin.h"
#include "core/containers/zvStringTable.h"
#include "core/log/LogNull.h"
#include "core/os/SysTime.h"
#include "doc/json/ClsJsonObject.h"
#include "net/socket/clsTls.h"
#include "net/tls/TlsProtocolTestAccess.h"
#include "net/tls/TlsTestUtil.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

using zvtest::hasLine;
using zvtest::RecordingLog;

// The text the log's JSON record holds at a path ("" when none).
std::string jsonAt(LogBase& log, const char* path) {
    // No record and a failed lookup give the same "", so a test that expects a real text can't
    // pass on a missing record.
    ClsJsonObject* rec = log.getJsonRecord();
    if (rec == nullptr) {
        return "";
    }
    StringBuffer out;
    // The lookup gets a log of its own, so that reading the record can't add lines to the log
    // under test.
    LogNull quiet;
    // Both arms are C strings, and the returned std::string copies the text before `out` is
    // destroyed.
    return rec->getStringAtPath(path, out, quiet) ? out.getString() : "";
}

// Runs one table over setAllowedVersions. Each row gets a new engine, so no rule carries over from
// the row before, and the text is checked in both places it goes to: the verbose log and the JSON
// record.
TEST(TlsProtocolVersions, EveryCodeSetsItsRule) {
    struct Row {
        int32_t code;
        const char* text;
        int32_t maxMinor;
        int32_t minMinor;  // -1: left as it was
        bool exact;
    };
    // Versions are minor numbers under major 3, so 0 is SSL 3.0 and 3 is TLS 1.2. Code 111, for
    // example, has to give a maximum of 2 and a minimum of 1. The last two rows show that 0 and a
    // code with no rule of its own end in the same default.
    const Row rows[] = {
        {30, "SSL 3.0 exact", 0, -1, true},
        {31, "TLS 1.0 exact", 1, 1, true},
        {32, "TLS 1.1 exact", 2, 2, true},
        {33, "TLS 1.2 exact", 3, 3, true},
        {100, "TLS 1.0 or lower", 1, 0, true},
        {111, "TLS 1.1 or lower", 2, 1, true},
        {331, "TLS 1.0 or higher", 3, 1, false},
        {332, "TLS 1.1 or higher", 3, 2, false},
        // "TLS 1.2 or higher" leaves TLS 1.3 to "EnableTls13": no exact rule.
        {333, "TLS 1.2 or higher", 3, 3, false},
        {0, "SSL 3.0 or higher", 3, 0, false},
        {12345, "SSL 3.0 or higher", 3, 0, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        TlsProtocol tls;
        // A minimum set before, which code 30 must keep.
        TlsProtocolTestAccess::minMinorVersion(tls) = 2;
        // No rule yields 7, so the 3 expected below has to come from the call itself.
        TlsProtocolTestAccess::reqMajorVersion(tls) = 7;
        // Starts as the opposite of what the row expects; a call that left the flag alone would
        // fail the row.
        TlsProtocolTestAccess::exactVersion(tls) = !r.exact;
        RecordingLog log;
        log.m_verboseLogging = true;
        StringBuffer path("tls.params");
        tls.setAllowedVersions(r.code, path, log);
        EXPECT_EQ(tls.reqMajorVersion(), 3);
        EXPECT_EQ(tls.reqMinorVersion(), r.maxMinor);
        EXPECT_EQ(tls.minMinorVersion(), r.minMinor < 0 ? 2 : r.minMinor);
        EXPECT_EQ(tls.exactVersion(), r.exact);
        EXPECT_TRUE(hasLine(log, std::string("data: tlsProtocol = ") + r.text));
        EXPECT_EQ(jsonAt(log, "tls.params.allowConnectionOnlyIfServerChooses"), r.text);
        // The member name appears under this path in the record, yet the caller's buffer has to
        // come back unchanged, or the next member written with it would land at the wrong place.
        EXPECT_STREQ(path.getString(), "tls.params");
    }
    // Without verbose logging only the JSON record gets the text.
    TlsProtocol tls;
    RecordingLog quiet;
    StringBuffer path("tls.params");
    // Code 331 is also in the table above, where the verbose log did get its text; here the flag
    // is left unset.
    tls.setAllowedVersions(331, path, quiet);
    EXPECT_TRUE(quiet.lines.empty()) << quiet.text();
    EXPECT_EQ(jsonAt(quiet, "tls.params.allowConnectionOnlyIfServerChooses"), "TLS 1.0 or higher");
}

TEST(TlsProtocolVersions, NamesOfTheNegotiatedVersionAndSuite) {
    TlsProtocol tls;
    _clsTls settings;
    // Before any handshake.
    EXPECT_STREQ(tls.getVersionName(), "NONE");
    // Copies the engine's names into the settings object. Before a handshake that means the
    // placeholders "NONE" and "NULL", not empty strings.
    tls.recordNegotiatedNames(settings);
    EXPECT_STREQ(settings.negotiatedTlsVersion.getString(), "NONE");
    EXPECT_STREQ(settings.negotiatedCipherSuite.getString(), "NULL");

    // The index is the minor version: 0 gives "SSL 3.0" and 4 gives "TLS 1.3".
    const char* names[] = {"SSL 3.0", "TLS 1.0", "TLS 1.1", "TLS 1.2", "TLS 1.3"};
    TlsProtocolTestAccess::negotiatedMajor(tls) = 3;
    for (int32_t minor = 0; minor <= 4; ++minor) {
        TlsProtocolTestAccess::negotiatedMinor(tls) = minor;
        EXPECT_STREQ(tls.getVersionName(), names[minor]);
    }
    // One past the last known minor has to fall back to "NONE".
    TlsProtocolTestAccess::negotiatedMinor(tls) = 5;
    EXPECT_STREQ(tls.getVersionName(), "NONE");
    // Minor 0 has a name under major 3, so "NONE" here shows that the major is looked at too.
    TlsProtocolTestAccess::negotiatedMajor(tls) = 2;
    TlsProtocolTestAccess::negotiatedMinor(tls) = 0;
    EXPECT_STREQ(tls.getVersionName(), "NONE");

    TlsProtocolTestAccess::negotiatedMajor(tls) = 3;
    TlsProtocolTestAccess::negotiatedMinor(tls) = 3;
    TlsProtocolTestAccess::suite(tls) = zvtest::kEcdheAes128Gcm;
    // The second call has to replace the "NONE" and "NULL" that the first one left in the same
    // settings object.
    tls.recordNegotiatedNames(settings);
    EXPECT_STREQ(settings.negotiatedTlsVersion.getString(), "TLS 1.2");
    EXPECT_STREQ(settings.negotiatedCipherSuite.getString(),
                 "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
}

TEST(TlsProtocolState, CreateRandomIsTheTimeThen28RandomBytes) {
    TlsProtocol tls;
    LogNull log;
    DataBuffer a;
    DataBuffer b;
    a.appendStr("old bytes are cleared");
    // The clock is read before and after both calls, so the stamp is checked against a range and a
    // second that ticks over in between can't fail the test.
    const int64_t before = os::currentUnixSeconds(nullptr);
    ASSERT_TRUE(tls.createRandom(a, log));
    ASSERT_TRUE(tls.createRandom(b, log));
    const int64_t after = os::currentUnixSeconds(nullptr);
    ASSERT_EQ(a.getSize(), 32u);
    ASSERT_EQ(b.getSize(), 32u);
    // The first four bytes are the time in big-endian order. It is held in 64 bits to compare
    // directly with the clock readings.
    const int64_t stamp = loadBe32(a.getData());
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // Skips the four time bytes, which are usually equal for two calls this close together. Two
    // honest 28-byte random values match with a chance of 1 in 2^224.
    EXPECT_NE(std::memcmp(a.getData() + 4, b.getData() + 4, 28), 0);
}

// Dirties the engine's state field by field, resets it with three combinations of the two flags,
// and checks what is cleared, what is replaced and what survives. A field has to be given a
// non-default value before the reset, or its check afterwards would prove nothing.
TEST(TlsProtocolState, ResetGivesFreshParametersAndKeepsTheVersionAndTranscript) {
    TlsProtocol tls;
    LogNull log;
    zvtest::DirKeys keys = zvtest::DirKeys::make(zvtest::kRsaAes128Sha, 3, 1, 77);
    zvtest::installKeys(tls, zvtest::kRsaAes128Sha, 3, &keys, &keys);
    // The pin keeps the old object alive across the reset. Without it the count couldn't be read
    // below, and a new object might reuse the freed address and defeat the pointer comparison.
    RefPin<TlsSecurityParams> oldRead(TlsProtocolTestAccess::currentRead(tls));
    _zvStringTable* caNames = tls.acceptableCaNames();
    ASSERT_NE(caNames, nullptr);
    TlsProtocolTestAccess::handshakeMessages(tls).appendStr("transcript");
    TlsProtocolTestAccess::handshakeQueue(tls).appendRc(
        TlsHandshakeMessage::createNew(tls::kServerHelloDone));
    // 0x14 is 20, the type of a Finished message, and a handshake header takes four bytes, so this
    // stands for a message cut off before it was complete.
    TlsProtocolTestAccess::partialHandshake(tls).appendStr("\x14\x00");
    TlsProtocolTestAccess::appData(tls).appendStr("old data");
    TlsProtocolTestAccess::peerCloseNotify(tls) = true;
    TlsProtocolTestAccess::sessionReused(tls) = true;
    // The test sets only the record state, and peerCcsTaken then answers true. The false expected
    // after the reset therefore shows that the record state went back as well.
    TlsProtocolTestAccess::recordState(tls) = TlsRecordState::ClientAwaitFinished;
    ASSERT_TRUE(TlsProtocolTestAccess::peerCcsTaken(tls));
    TlsProtocolTestAccess::lastAlertLevel(tls) = 2;
    TlsProtocolTestAccess::premasterSecret(tls).appendStr("secret");
    // Creates the settings object now, so that the null after the reset means it was dropped and
    // not that it was never there.
    ASSERT_TRUE(tls.ensureTlsSettings());

    // New parameters, the CA-name table kept.
    tls.resetTlsState(true, false, log);
    // Compares the pointer, so the table has to be the same object and not an equal copy.
    EXPECT_EQ(tls.acceptableCaNames(), caNames);
    // All four slots have to be back at the unprotected start: no cipher, sequence number 0 and
    // suite id 0, whose name is "NULL". The keys installed above must not show in either
    // direction.
    for (TlsSecurityParams* p :
         {TlsProtocolTestAccess::pendingRead(tls), TlsProtocolTestAccess::pendingWrite(tls),
          TlsProtocolTestAccess::currentRead(tls), TlsProtocolTestAccess::currentWrite(tls)}) {
        ASSERT_NE(p, nullptr);
        EXPECT_FALSE(p->m_cipherActive);
        EXPECT_EQ(p->m_seqNum, 0u);
        EXPECT_EQ(p->m_suite.suiteId, 0);
        EXPECT_STREQ(p->m_suite.name, "NULL");
        EXPECT_EQ(p->m_crypt, nullptr);
    }
    EXPECT_NE(TlsProtocolTestAccess::currentRead(tls), oldRead.get());
    // The engine let go of the old parameters: only the pin holds them.
    EXPECT_EQ(oldRead->getRefCount(), 1);
    EXPECT_EQ(TlsProtocolTestAccess::handshakeQueue(tls).getSize(), 0);
    EXPECT_EQ(tls.tlsSettings(), nullptr);
    EXPECT_EQ(TlsProtocolTestAccess::premasterSecret(tls).getSize(), 0u);
    EXPECT_FALSE(tls.peerCloseNotify());
    EXPECT_FALSE(tls.isSessionReused());
    EXPECT_FALSE(TlsProtocolTestAccess::peerCcsTaken(tls));
    EXPECT_EQ(tls.lastAlertLevel(), 0);
    // Nothing of the last connection reaches the next one.
    EXPECT_EQ(TlsProtocolTestAccess::partialHandshake(tls).getSize(), 0u);
    EXPECT_EQ(TlsProtocolTestAccess::appData(tls).getSize(), 0u);
    // The negotiated version, the suite and the transcript stay.
    EXPECT_EQ(tls.negotiatedMinor(), 3);
    EXPECT_STREQ(tls.getVersionName(), "TLS 1.2");
    EXPECT_EQ(tls.suite().suiteId, zvtest::kRsaAes128Sha.suiteId);
    EXPECT_EQ(zvtest::bytesOfDb(TlsProtocolTestAccess::handshakeMessages(tls)),
              zvtest::bytesOf("transcript"));
    // The engine counts as usable again at once, with no handshake needed to fill the new slots.
    EXPECT_TRUE(tls.checkParamsValid());

    // Both flags: a new, empty CA-name table.
    tls.resetTlsState(true, true, log);
    ASSERT_NE(tls.acceptableCaNames(), nullptr);
    EXPECT_EQ(tls.acceptableCaNames()->numStrings(), 0);

    // Without new parameters nothing is left for the records.
    tls.resetTlsState(false, true, log);
    // The first flag is false here, so the old parameters go and none replace them. The CA-name
    // table goes the same way: the second flag drops it, but no new one is made without the first.
    EXPECT_EQ(TlsProtocolTestAccess::currentRead(tls), nullptr);
    EXPECT_EQ(TlsProtocolTestAccess::currentWrite(tls), nullptr);
    EXPECT_EQ(tls.acceptableCaNames(), nullptr);
}

// The option is found inside a longer comma-separated list and in any mix of cases, but a space
// within the word or another version number doesn't match.
TEST(TlsProtocolState, EnableTls13IsRecognisedInAnyCase) {
    const struct {
        const char* options;
        bool enabled;
    } rows[] = {
        {"EnableTls13", true},         {"enabletls13", true}, {"ENABLETLS13", true},
        {"Foo,eNaBlEtLs13,Bar", true}, {"", false},           {"EnableTls12", false},
        {"Enable Tls13", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.options);
        TlsProtocol tls;
        LogNull log;
        log.m_uncommonOptions.setString(r.options);
        // The reset reads the options from the log passed to it, so the string has to be set
        // before this call.
        tls.resetTlsState(true, true, log);
        EXPECT_EQ(tls.tls13Enabled(), r.enabled);
    }
}

TEST(TlsProtocolState, EnsureTlsSettingsTakesTheEnginesMinimumKeySize) {
    TlsProtocol tls;
    TlsProtocolTestAccess::minRsaKeyBits(tls) = 2048;
    ASSERT_TRUE(tls.ensureTlsSettings());
    ASSERT_NE(tls.tlsSettings(), nullptr);
    EXPECT_EQ(tls.tlsSettings()->minAcceptableRsaSize, 2048);
    _clsTls* first = tls.tlsSettings();
    ASSERT_TRUE(tls.ensureTlsSettings());
    // A second call keeps the existing object, so a pointer taken earlier stays good and settings
    // already made aren't lost.
    EXPECT_EQ(tls.tlsSettings(), first);
}

TEST(TlsProtocolQueue, DequeueTakesOnlyTheOldestOfTheAskedType) {
    TlsProtocol tls;
    RecordingLog log;
    log.m_verboseLogging = true;
    // An empty queue answers -1, since 0 is a real type, HelloRequest.
    EXPECT_EQ(tls.peekHandshakeType(), -1);
    EXPECT_EQ(tls.dequeueNextMessage(log), nullptr);

    // The order matters: ServerHello, Finished, Certificate. The typed dequeues below look only at
    // the head, so asking for Finished while ServerHello is first gives null and leaves all three
    // queued.
    ASSERT_TRUE(TlsProtocolTestAccess::handshakeQueue(tls).appendRc(
        TlsHandshakeMessage::createNew(tls::kServerHello)));
    ASSERT_TRUE(TlsProtocolTestAccess::handshakeQueue(tls).appendRc(TlsFinished::createNew()));
    ASSERT_TRUE(TlsProtocolTestAccess::handshakeQueue(tls).appendRc(
        TlsHandshakeMessage::createNew(tls::kCertificate)));
    EXPECT_EQ(tls.peekHandshakeType(), tls::kServerHello);
    // Not the oldest: nothing taken.
    EXPECT_EQ(tls.dequeueFinished(log), nullptr);
    EXPECT_EQ(tls.dequeueCertificate(log), nullptr);
    EXPECT_EQ(tls.dequeueCertificateVerify(log), nullptr);
    EXPECT_EQ(TlsProtocolTestAccess::handshakeQueue(tls).getSize(), 3);

    TlsHandshakeMessage* hello = tls.dequeueServerHello(log);
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(hello->m_handshakeType, tls::kServerHello);
    // A count of 1 means the queue gave up its reference and the caller now owns the message,
    // hence the decRefCount after each dequeue.
    EXPECT_EQ(hello->getRefCount(), 1);
    hello->decRefCount();
    TlsFinished* fin = tls.dequeueFinished(log);
    ASSERT_NE(fin, nullptr);
    fin->decRefCount();
    // Takes the head whatever its type, here the Certificate, and logs the type as data and not in
    // the "Dequeued ..." form of the typed calls.
    TlsHandshakeMessage* any = tls.dequeueNextMessage(log);
    ASSERT_NE(any, nullptr);
    any->decRefCount();
    EXPECT_EQ(tls.peekHandshakeType(), -1);
    EXPECT_TRUE(hasLine(log, "info: Dequeued ServerHello message."));
    EXPECT_TRUE(hasLine(log, "info: Dequeued Finished message."));
    EXPECT_TRUE(hasLine(log, "data: DequeuedMessageType = Certificate"));

    // The queue's names in a group.
    ASSERT_TRUE(TlsProtocolTestAccess::handshakeQueue(tls).appendRc(
        TlsHandshakeMessage::createNew(tls::kHelloRequest)));
    // Drops the dequeue lines, because the next check compares the whole text of the log.
    log.reset();
    tls.logHandshakeQueue(log);
    EXPECT_EQ(log.text(), "enter: handshakeQueue\ndata: MessageType = HelloRequest\nleave");
}

TEST(TlsProtocolState, InstallingParametersMakesThemCurrentAtSequenceZero) {
    TlsProtocol tls;
    // Pinned so that its count can be read after the engine has replaced it.
    RefPin<TlsSecurityParams> oldWrite(TlsProtocolTestAccess::currentWrite(tls));
    TlsSecurityParams* fresh = TlsSecurityParams::createNew();
    // A non-zero start, so that the 0 below shows the install resets it. Both TLS peers count
    // records from zero under new keys, and a leftover number would make the record's MAC check
    // fail.
    fresh->m_seqNum = 99;
    tls.installOutgoingParams(fresh);
    EXPECT_EQ(TlsProtocolTestAccess::currentWrite(tls), fresh);
    EXPECT_EQ(fresh->m_seqNum, 0u);
    // The engine takes over the creator's reference and adds none, so the test must not release
    // `fresh` itself.
    EXPECT_EQ(fresh->getRefCount(), 1);
    EXPECT_EQ(oldWrite->getRefCount(), 1);
    TlsSecurityParams* in = TlsSecurityParams::createNew();
    in->m_seqNum = 5;
    tls.installIncomingParams(in);
    EXPECT_EQ(TlsProtocolTestAccess::currentRead(tls), in);
    EXPECT_EQ(in->m_seqNum, 0u);
}

TEST(TlsProtocolState, KeysMustMatchTheSuite) {
    TlsSecurityParams* p = TlsSecurityParams::createNew();
    RecordingLog log;
    // The suite needs a 16-byte AES-128 key, a 16-byte IV and a 20-byte HMAC-SHA1 secret. Each
    // refused call below has just one length wrong.
    const zvtest::Bytes key(16, 1);
    const zvtest::Bytes iv(16, 2);
    const zvtest::Bytes mac(20, 3);
    // A MAC secret one byte short, then a key one byte short.
    EXPECT_FALSE(p->installKeys(zvtest::kRsaAes128Sha, true, key.data(), 16, iv.data(), 16,
                                mac.data(), 19, log));
    EXPECT_TRUE(hasLine(log, "error: Key material does not match the cipher suite."));
    EXPECT_FALSE(p->m_cipherActive);
    EXPECT_FALSE(p->installKeys(zvtest::kRsaAes128Sha, true, key.data(), 15, iv.data(), 16,
                                mac.data(), 20, log));
    EXPECT_FALSE(p->m_cipherActive);
    // The same object accepts good keys after two refusals, so a failed install leaves nothing
    // behind that blocks a later one.
    ASSERT_TRUE(p->installKeys(zvtest::kRsaAes128Sha, true, key.data(), 16, iv.data(), 16,
                               mac.data(), 20, log));
    EXPECT_TRUE(p->m_cipherActive);
    EXPECT_EQ(p->m_suite.suiteId, 0x002f);
    EXPECT_EQ(zvtest::bytesOfDb(p->m_macSecret), mac);
    EXPECT_EQ(zvtest::bytesOfDb(p->m_fixedIv), iv);
    // These parameters were not handed to an engine, so the test releases them.
    p->decRefCount();
}

TEST(TlsProtocolNames, AlertsMessagesAndExtensions) {
    EXPECT_STREQ(tlsAlertName(0), "close notify");
    EXPECT_STREQ(tlsAlertName(20), "bad record mac");
    EXPECT_STREQ(tlsAlertName(48), "unknown certificate authority");
    EXPECT_STREQ(tlsAlertName(112), "SNI unrecognized name");
    // An unassigned code gives null and not a placeholder text, so a caller has to test the result
    // before printing it.
    EXPECT_EQ(tlsAlertName(41), nullptr);
    // RFC 8446 6: the alerts TLS 1.3 added.
    EXPECT_STREQ(tlsAlertName(109), "missing extension");
    EXPECT_STREQ(tlsAlertName(110), "unsupported extension");
    EXPECT_STREQ(tlsAlertName(116), "certificate required");
    EXPECT_EQ(tlsAlertName(117), nullptr);
    EXPECT_STREQ(tlsHandshakeName(0), "HelloRequest");
    EXPECT_STREQ(tlsHandshakeName(22), "CertificateStatus");
    EXPECT_STREQ(tlsHandshakeName(24), "KeyUpdate");
    EXPECT_EQ(tlsHandshakeName(23), nullptr);
    EXPECT_EQ(tlsHandshakeName(25), nullptr);

    RecordingLog log;
    // A known extension is logged by name and an unknown one, such as 99, by its number; the
    // length follows in both cases.
    getHelloExtensionName(65281, 1, log);
    getHelloExtensionName(13172, 0, log);
    getHelloExtensionName(99, 7, log);
    EXPECT_EQ(log.text(),
              "data: HelloExtension = renegotiation_info\ndata: HelloExtensionLen = 1\n"
              "data: HelloExtension = next_protocol_negotiation\ndata: HelloExtensionLen = 0\n"
              "data: HelloExtension = 99\ndata: HelloExtensionLen = 7");
}

TEST(TlsProtocolNames, LogAlertNamesLevelAndDescription) {
    RecordingLog log;
    TlsProtocol::logAlert(2, 40, log);
    TlsProtocol::logAlert(1, 100, log);
    // Neither 7 nor 41 has a name, so both are logged as plain numbers. This is where the null
    // from tlsAlertName(41) has to be handled.
    TlsProtocol::logAlert(7, 41, log);
    EXPECT_EQ(log.text(),
              "enter: TlsAlert\ndata: level = fatal\ndata: descrip = handshake failure\nleave\n"
              "enter: TlsAlert\ndata: level = warning\ndata: descrip = no renegotiation\nleave\n"
              "enter: TlsAlert\ndata: level = 7\ndata: descrip = 41\nleave");
    // close_notify only in verbose logging.
    log.reset();
    TlsProtocol::logAlert(1, 0, log);
    // Not even the enclosing group may appear, so the decision has to come before the "enter" line
    // is written.
    EXPECT_TRUE(log.lines.empty());
    log.m_verboseLogging = true;
    TlsProtocol::logAlert(1, 0, log);
    EXPECT_TRUE(hasLine(log, "data: descrip = close notify"));
}

TEST(TlsProtocolState, ShortSendTimeoutsAreRaisedTo3000) {
    // Zero is passed through and not raised; only 1 to 2999 become 3000.
    EXPECT_EQ(TlsProtocol::raiseShortTimeout(0), 0u);
    EXPECT_EQ(TlsProtocol::raiseShortTimeout(1), 3000u);
    EXPECT_EQ(TlsProtocol::raiseShortTimeout(300), 3000u);
    EXPECT_EQ(TlsProtocol::raiseShortTimeout(2999), 3000u);
    EXPECT_EQ(TlsProtocol::raiseShortTimeout(3000), 3000u);
    // The top bit is set, so a comparison on signed 32-bit values would take this for a negative
    // number and wrongly raise it to 3000.
    EXPECT_EQ(TlsProtocol::raiseShortTimeout(0xabcd0123u), 0xabcd0123u);
}

}  // namespace
}  // namespace zavora
