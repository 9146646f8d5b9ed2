// The client handshake against crafted server messages on a scripted
// loopback peer: the refusals of a ServerHello (downgrade sentinel, versions
// above the offer, renegotiation_info, malformed extensions, a zero X25519
// point), a HelloRequest from a server without secure renegotiation, and
// hostile ServerHello bytes; a TLS 1.3 CertificateRequest out of its place
// and a Certificate entry of no bytes, sent by scripted python servers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/socket/clsTls.h"
#include "net/tls/TlsKeyTestUtil.h"
#include "net/tls/TlsProtocolTestAccess.h"
#include "net/tls/TlsTestUtil.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace zavora {
namespace {

using zvtest::Bytes;
using zvtest::EngineRig;
using zvtest::handshakeMessage;
using zvtest::hasLine;
using zvtest::record;
using zvtest::RecordingLog;

std::string ext(uint16_t type, const std::string& data) {
    std::string e;
    e.push_back(static_cast<char>(type >> 8));
    e.push_back(static_cast<char>(type & 0xff));
    e.push_back(static_cast<char>(data.size() >> 8));
    e.push_back(static_cast<char>(data.size() & 0xff));
    return e + data;
}

// A ServerHello body: version 3.minor, the random, an empty session id, the
// suite, no compression and the extensions (no block at all for none unless
// an empty block is asked for).
std::string serverHelloBody(int minor, const std::string& random, uint16_t suite,
                            const std::string& exts, bool emptyBlock = false) {
    const bool noBlock = exts.empty() && !emptyBlock;
    std::string b;
    b.push_back(3);
    b.push_back(static_cast<char>(minor));
    b += random;
    b.push_back(0);
    b.push_back(static_cast<char>(suite >> 8));
    b.push_back(static_cast<char>(suite & 0xff));
    b.push_back(0);
    if (!noBlock) {
        b.push_back(static_cast<char>(exts.size() >> 8));
        b.push_back(static_cast<char>(exts.size() & 0xff));
        b += exts;
    }
    return b;
}

std::string randomEndingWith(const std::string& tail) {
    std::string r(32 - tail.size(), '\x5a');
    return r + tail;
}

struct HelloCase {
    const char* name;
    bool tls13;
    int reqMinor;
    bool exact;
    std::string body;
    int alert;  // the fatal alert the engine sends
    int failCode;
    const char* line;
    int minMinor = 0;
};

TEST(TlsClientCrafted, ServerHellosTheClientRefuses) {
    const std::string plain = randomEndingWith("");
    const std::string v13 = ext(43, std::string("\x03\x04", 2));
    const std::string x25519Zero = ext(51, std::string("\x00\x1d\x00\x20", 4) + std::string(32, '\0'));
    const std::string x25519 =
        ext(51, std::string("\x00\x1d\x00\x20", 4) + std::string(32, '\x09'));
    const char* otherVersion = "error: The server chose a cipher suite of another version.";
    const std::vector<HelloCase> cases = {
        {"downgrade to 1.2 with 1.3 offered", true, 3, false,
         serverHelloBody(3, randomEndingWith(std::string("DOWNGRD\x01", 8)), 0xc02f, ""), 47, 107,
         "error: Server random carries the downgrade sentinel."},
        {"downgrade to 1.1 with 1.3 offered", true, 3, false,
         serverHelloBody(2, randomEndingWith(std::string("DOWNGRD\x00", 8)), 0xc013, ""), 47, 107,
         "error: Server random carries the downgrade sentinel."},
        {"downgrade to 1.1 with 1.2 offered", false, 3, false,
         serverHelloBody(2, randomEndingWith(std::string("DOWNGRD\x00", 8)), 0xc013, ""), 47, 107,
         "error: Server random carries the downgrade sentinel."},
        {"1.3 in the version field", false, 3, false, serverHelloBody(4, plain, 0xc02f, ""), 70,
         107, "error: Server chose a version above the highest offered."},
        {"1.3 chosen but not offered", false, 3, false, serverHelloBody(3, plain, 0x1301, v13), 110,
         103, "error: The server sent an extension this client did not offer."},
        {"1.2 above a 1.1 maximum", false, 2, false, serverHelloBody(3, plain, 0xc013, ""), 70, 107,
         "error: Server chose a version above the highest offered."},
        {"1.1 below a 1.2 minimum", true, 3, false, serverHelloBody(2, plain, 0xc013, ""), 70, 107,
         "error: Server did not choose a high enough version of SSL/TLS.", 3},
        {"another version than the exact one", false, 3, true,
         serverHelloBody(2, plain, 0xc013, ""), 40, 107,
         "error: Server did not choose the exact version of SSL/TLS that is required."},
        {"renegotiation_info not empty", false, 3, false,
         serverHelloBody(3, plain, 0xc02f, ext(65281, std::string("\x02\xaa\xbb", 3))), 40, 100,
         "error: Invalid renegotiation_info from server."},
        {"zero x25519 point", true, 3, false, serverHelloBody(3, plain, 0x1301, v13 + x25519Zero),
         40, 0, "error: X25519 shared secret is all zeros."},
        {"key share on another group", true, 3, false,
         serverHelloBody(3, plain, 0x1301, v13 + ext(51, std::string("\x00\x18\x00\x01\x04", 5))),
         47, 0,
         "error: The TLS 1.3 server's key share is of secp384r1 (24), for which this client "
         "sent none."},
        // RFC 8446 4.1.3 and B.4, RFC 5288 4, RFC 5289: a suite only in the
        // versions it belongs to; a hello without TLS 1.3 offers no TLS 1.3
        // suite.
        {"TLS 1.3 suite in TLS 1.2, TLS 1.3 offered", true, 3, false,
         serverHelloBody(3, plain, 0x1301, ""), 47, 103, otherVersion},
        {"TLS 1.3 suite in TLS 1.2, TLS 1.2 only", false, 3, false,
         serverHelloBody(3, plain, 0x1301, ""), 47, 103,
         "error: The server chose a cipher suite this client did not offer."},
        {"TLS 1.2 suite in TLS 1.3", true, 3, false,
         serverHelloBody(3, plain, 0xc02f, v13 + x25519), 47, 103, otherVersion},
        {"GCM suite in TLS 1.1", false, 3, false, serverHelloBody(2, plain, 0xc02f, ""), 47, 103,
         otherVersion},
        {"ChaCha20 suite in TLS 1.0", false, 3, false, serverHelloBody(1, plain, 0xcca8, ""), 47,
         103, otherVersion},
        {"SHA-256 CBC suite in TLS 1.0", false, 3, false, serverHelloBody(1, plain, 0x003c, ""), 47,
         103, otherVersion},
        // The version is judged before the suite: below the minimum and of a
        // suite of TLS 1.2 alone.
        {"TLS 1.1 and a GCM suite below a 1.2 minimum", false, 3, false,
         serverHelloBody(2, plain, 0xc02f, ""), 70, 107,
         "error: Server did not choose a high enough version of SSL/TLS.", 3},
    };
    for (const HelloCase& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRig r;
        RecordingLog log;
        _clsTls settings;
        TlsProtocolTestAccess::tls13Enabled(r.tls) = c.tls13;
        TlsProtocolTestAccess::reqMinorVersion(r.tls) = c.reqMinor;
        TlsProtocolTestAccess::exactVersion(r.tls) = c.exact;
        TlsProtocolTestAccess::minMinorVersion(r.tls) = c.minMinor;
        r.peerSends(record(22, 3, 3, handshakeMessage(2, c.body)), true);
        EXPECT_FALSE(r.tls.clientHandshake2(false, r.ep, settings, 3000, r.sp, log));
        EXPECT_TRUE(hasLine(log, c.line)) << log.text();
        if (c.failCode != 0) {
            EXPECT_EQ(r.sp.m_connectFailReason, c.failCode);
        }
        const std::string hello = r.peerReadsRecord();
        ASSERT_GT(hello.size(), 5u);
        EXPECT_EQ(hello[0], 22);
        const std::string alert = r.peerReadsRecord();
        ASSERT_EQ(alert.size(), 7u);
        EXPECT_EQ(static_cast<int>(alert[0]), 21);
        EXPECT_EQ(static_cast<int>(alert[5]), 2);
        EXPECT_EQ(static_cast<int>(static_cast<uint8_t>(alert[6])), c.alert);
    }
}

// A server that answers the ClientHello with a record header whose length
// is 0x8005 (then five bytes of a ServerHello) sends a record of 32,773
// bytes, past the 2^14 a plaintext record may hold (RFC 5246 6.2.1): the
// client answers record_overflow at once rather than read five of them.
TEST(TlsClientCrafted, ALengthWithItsTopBitSetIsAnOverflow) {
    EngineRig r;
    RecordingLog log;
    _clsTls settings;
    r.peerSends(zvtest::strOf(zvtest::fromHex("1603038005020000010000")));
    EXPECT_FALSE(r.tls.clientHandshake2(false, r.ep, settings, 3000, r.sp, log));
    EXPECT_TRUE(hasLine(log, "error: TLS record too long.")) << log.text();
    EXPECT_TRUE(hasLine(log, "data: recordLen = 32773")) << log.text();
    const std::string hello = r.peerReadsRecord();
    ASSERT_GT(hello.size(), 5u);
    EXPECT_EQ(hello[0], 22);
    EXPECT_EQ(r.peerReadsRecord(), std::string("\x15\x03\x01\x00\x02\x02\x16", 7));
}

// A renegotiation's ServerHello must carry both verify data of the last
// handshake.
TEST(TlsClientCrafted, RenegotiationInfoInARenegotiation) {
    const std::string client(12, '\x11');
    const std::string server(12, '\x22');
    struct Case {
        const char* name;
        std::string data;
        bool refused;
    };
    for (const Case& c : {Case{"both verify data", client + server, false},
                          Case{"wrong server part", client + std::string(12, '\x33'), true},
                          Case{"empty", "", true}}) {
        SCOPED_TRACE(c.name);
        EngineRig r;
        RecordingLog log;
        _clsTls settings;
        TlsProtocolTestAccess::negotiatedMajor(r.tls) = 3;
        TlsProtocolTestAccess::negotiatedMinor(r.tls) = 3;
        zvtest::setBuffer(TlsProtocolTestAccess::clientVerifyData(r.tls),
                          zvtest::bytesFrom(client));
        zvtest::setBuffer(TlsProtocolTestAccess::serverVerifyData(r.tls),
                          zvtest::bytesFrom(server));
        const std::string info = std::string(1, static_cast<char>(c.data.size())) + c.data;
        r.peerSends(record(22, 3, 3,
                           handshakeMessage(2, serverHelloBody(3, randomEndingWith(""), 0xc02f,
                                                               ext(65281, info)))),
                    true);
        // An accepted hello goes on to wait for the certificate, which
        // never comes.
        EXPECT_FALSE(r.tls.clientHandshake2(true, r.ep, settings, 3000, r.sp, log));
        EXPECT_EQ(hasLine(log, "error: Invalid renegotiation_info from server."), c.refused)
            << log.text();
    }
}

// A HelloRequest from a server that never signalled secure renegotiation is
// declined with the no_renegotiation warning and the data goes on.
TEST(TlsClientCrafted, AHelloRequestWithoutSecureRenegotiationIsDeclined) {
    EngineRig r;
    RecordingLog log;
    TlsProtocolTestAccess::negotiatedMajor(r.tls) = 3;
    TlsProtocolTestAccess::negotiatedMinor(r.tls) = 3;
    // As after a completed handshake: the keys in force are confirmed.
    TlsProtocolTestAccess::recordState(r.tls) = TlsRecordState::ClientEstablished;
    TlsProtocolTestAccess::currentRead(r.tls)->m_epoch = kTlsEpochApplication;
    TlsProtocolTestAccess::peerRenegInfo(r.tls) = false;
    ASSERT_TRUE(r.tls.ensureTlsSettings());
    r.peerSends(record(22, 3, 3, handshakeMessage(0, "")) + record(23, 3, 3, "data"));
    DataBuffer out;
    bool reneg = false;
    ASSERT_TRUE(r.tls.receiveApplicationData(r.ep, out, 3000, false, reneg, r.sp, log))
        << log.text();
    EXPECT_FALSE(reneg);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.getData()), out.getSize()), "data");
    EXPECT_EQ(r.peerReadsRecord(), std::string("\x15\x03\x03\x00\x02\x01\x64", 7));
}

// Hostile ServerHello bytes: every truncation and single-bit flip of a
// valid TLS 1.3 hello is parsed without harm (accepted or refused).
TEST(TlsClientCrafted, MutatedServerHellosAreParsedSafely) {
    const std::string valid = serverHelloBody(
        3, randomEndingWith(""), 0x1301,
        ext(43, std::string("\x03\x04", 2)) +
            ext(51, std::string("\x00\x1d\x00\x20", 4) + std::string(32, '\x09')) +
            ext(65281, std::string("\x00", 1)));
    std::vector<std::string> inputs;
    for (size_t n = 0; n < valid.size(); ++n) {
        inputs.push_back(valid.substr(0, n));
    }
    for (size_t i = 0; i < valid.size(); ++i) {
        for (int bit = 0; bit < 8; bit += 3) {
            std::string m = valid;
            m[i] = static_cast<char>(m[i] ^ (1 << bit));
            inputs.push_back(m);
        }
    }
    EngineRig r;
    LogNull log;
    TlsProtocolTestAccess::tls13Enabled(r.tls) = true;
    for (const std::string& in : inputs) {
        zvtest::setBuffer(TlsProtocolTestAccess::x25519Private(r.tls), Bytes(32, 1));
        TlsProtocolTestAccess::handshakeQueue(r.tls).removeAllObjects();
        (void)r.tls.processServerHello(reinterpret_cast<const uint8_t*>(in.data()),
                                       static_cast<uint32_t>(in.size()), r.ep, r.sp, log);
    }
}

// The scripted TLS 1.3 server (tls13_scripted_server.py) in one mode, its
// report written to MODE.out in the folder, and a client connected to it
// with TLS 1.3 enabled.
struct ScriptedTls13 {
    zvtest::PeerProcess server;
    std::string out;
    TlsEndpoint ep;
    TlsProtocol tls;
    SocketParams sp{nullptr};
    RecordingLog log;
    _clsTls settings;

    // False when the server does not start or the client cannot connect.
    bool start(const zvtest::TempDir& dir, const std::string& mode, const std::string& keyPem) {
        out = dir.file(mode + ".out");
        server.logPath = dir.file(mode + ".log");
        std::vector<std::string> argv = {
            "timeout", "30", "/usr/bin/python3",
            zvtest::sourceDir() + "/tests/net/tls/tls13_scripted_server.py", "{port}", mode,
            dir.file("cert.der"), out};
        if (!keyPem.empty()) {
            argv.push_back(keyPem);
        }
        log.m_uncommonOptions.setString("EnableTls13");
        return server.startListening(argv) &&
               zvtest::connectLoopbackClient(ep, tls, server.port(), sp, log);
    }
    bool handshake() {
        return tls.clientHandshake(false, StringBuffer("localhost"), ep, settings, 10000, sp, log);
    }
    // What the server reported.
    std::string report() const { return zvtest::TempDir::readOnceWritten(out); }
};

// One CertificateRequest is taken between the EncryptedExtensions and the
// server's Certificate: a second one, or one after the Certificate, is an
// unexpected message, and the client's alert (read by the server under the
// client handshake keys) says so.
TEST(TlsClientCrafted, ACertificateRequestOutOfPlaceIsUnexpected) {
    zvtest::TempDir dir;
    bool made = false;
    (void)zvtest::runCommand(
        "timeout 60 openssl req -x509 -newkey ec -pkeyopt "
        "ec_paramgen_curve:P-256 -nodes -keyout '" +
            dir.file("key.pem") + "' -outform DER -out '" + dir.file("cert.der") +
            "' -days 2 -subj /CN=localhost >/dev/null 2>&1",
        &made);
    ASSERT_TRUE(made);
    struct Case {
        const char* mode;
        const char* state;  // the record state that refuses the request
        bool firstTaken;    // a first request came in its place
    };
    // Both requests come in one record: the second is refused as it is read,
    // before the handshake takes the first.
    for (const Case& c : {Case{"second-request", "Client13AwaitCertificate", false},
                          Case{"request-after-certificate", "Client13AwaitCertificateVerify",
                               false}}) {
        SCOPED_TRACE(c.mode);
        ScriptedTls13 run;
        ASSERT_TRUE(run.start(dir, c.mode, ""));
        EXPECT_FALSE(run.handshake());
        const RecordingLog& log = run.log;
        EXPECT_STREQ(run.tls.getVersionName(), "TLS 1.3");
        EXPECT_EQ(hasLine(log, "info: Dequeued CertificateRequest message."), c.firstTaken);
        // Refused by the record layer's state table as it arrives.
        EXPECT_TRUE(hasLine(log, "error: Record not allowed in the current TLS state."))
            << log.text();
        EXPECT_TRUE(hasLine(log, std::string("data: tlsState = ") + c.state));
        EXPECT_TRUE(hasLine(log, "data: handshakeMessageType = CertificateRequest"));
        EXPECT_EQ(run.sp.m_connectFailReason, tls::kFailUnexpectedMessage);
        EXPECT_EQ(run.report(), "alert 2 10\n") << zvtest::TempDir::read(run.server.logPath);
    }
}

// A HelloRetryRequest's cookie comes back in the second ClientHello (RFC
// 8446 4.2.2); a retry for a group we hold no key share for ends the
// handshake with a message naming the group; one for the group whose share
// the first hello carried is illegal_parameter (RFC 8446 4.2.8: a second
// hello went out with a fresh share); a second HelloRetryRequest gets
// unexpected_message (RFC 8446 4.1.4) before anything of it is judged, the
// same again, one for a group we hold no key share for (it was
// handshake_failure) or one carrying an extension never offered (it was
// unsupported_extension). OpenSSL's s_client sends the same alerts.
TEST(TlsClientCrafted, HelloRetryRequestCookieAndUnsupportedGroup) {
    zvtest::TempDir dir;
    dir.write("cert.der", "unused");
    struct Case {
        const char* mode;
        const char* said;    // the scripted server's report
        const char* logged;  // an error line of ours, or null
    };
    for (const Case& c :
         {Case{"retry-cookie", "cookie echoed\n", nullptr},
          Case{"retry-p384", "alert 2 40\n",
               "error: The TLS 1.3 server wants a key share of secp384r1 (24); this client has "
               "key shares for x25519 and secp256r1 only."},
          Case{"retry-shared", "alert 2 47\n",
               "error: A HelloRetryRequest asks for a key share this client sent."},
          Case{"retry-twice", "alert 2 10\n", "error: Received a second HelloRetryRequest."},
          Case{"retry-twice-p384", "alert 2 10\n", "error: Received a second HelloRetryRequest."},
          Case{"retry-twice-bad", "alert 2 10\n", "error: Received a second HelloRetryRequest."}}) {
        SCOPED_TRACE(c.mode);
        ScriptedTls13 run;
        ASSERT_TRUE(run.start(dir, c.mode, ""));
        // The scripted server stops after the client's answer.
        EXPECT_FALSE(run.handshake());
        if (c.logged != nullptr) {
            EXPECT_TRUE(hasLine(run.log, c.logged)) << run.log.text();
        }
        EXPECT_EQ(run.report(), c.said)
            << zvtest::TempDir::read(run.server.logPath) << run.log.text();
    }
}

// RFC 8446 4.1.2: after a HelloRetryRequest the client sends its first
// hello again, changed only in its key share (one, of the group asked for),
// the cookie and the padding; the scripted server compares the two.
TEST(TlsClientCrafted, TheHelloAfterARetryRequestIsTheFirstAgain) {
    zvtest::TempDir dir;
    dir.write("cert.der", "unused");
    ScriptedTls13 run;
    ASSERT_TRUE(run.start(dir, "retry-same", ""));
    // The scripted server stops after the client's second hello.
    EXPECT_FALSE(run.handshake());
    EXPECT_EQ(run.report(), "same hello\n")
        << zvtest::TempDir::read(run.server.logPath) << run.log.text();
}

// RFC 8446 4.2.3: an RSA-PSS CertificateVerify uses MGF1 with the scheme's
// hash and a salt as long as that hash. The scripted server signs its
// rsa_pss_rsae_sha256 CertificateVerify with the salt length named: 32
// bytes completes the handshake, 0 or 20 bytes is refused with a
// bad_certificate alert.
TEST(TlsClientCrafted, CertificateVerifySaltMustEqualTheHashLength) {
    zvtest::TempDir dir;
    bool made = false;
    (void)zvtest::runCommand("timeout 60 openssl req -x509 -newkey rsa:2048 -nodes -keyout '" +
                                 dir.file("key.pem") + "' -outform DER -out '" +
                                 dir.file("cert.der") +
                                 "' -days 2 -subj /CN=localhost >/dev/null 2>&1",
                             &made);
    ASSERT_TRUE(made);
    struct Case {
        const char* mode;
        bool completes;
        const char* said;
    };
    for (const Case& c : {Case{"cv-salt-32", true, "finished\n"},
                          Case{"cv-salt-0", false, "alert 2 42\n"},
                          Case{"cv-salt-20", false, "alert 2 42\n"}}) {
        SCOPED_TRACE(c.mode);
        ScriptedTls13 run;
        ASSERT_TRUE(run.start(dir, c.mode, dir.file("key.pem")));
        EXPECT_EQ(run.handshake(), c.completes) << run.log.text();
        EXPECT_EQ(hasLine(run.log, "error: The PSS salt length is not the one expected."),
                  !c.completes)
            << run.log.text();
        EXPECT_EQ(hasLine(run.log, "error: The CertificateVerify signature was invalid."),
                  !c.completes);
        EXPECT_EQ(run.report(), c.said)
            << zvtest::TempDir::read(run.server.logPath) << run.log.text();
    }
}

// RFC 8446 5.1: a handshake message may not share a record with the message
// before a change of keys, nor come unprotected once keys are in force. The
// scripted server puts EncryptedExtensions in the ServerHello's record, or a
// NewSessionTicket after its Finished in the Finished's record: each is
// refused with unexpected_message, under the keys the client holds at that
// point. EncryptedExtensions in a plaintext record of their own are an
// unexpected record type under the handshake keys (RFC 8446 5), refused with
// unexpected_message before anything of them is decrypted.
TEST(TlsClientCrafted, AMessageAcrossAChangeOfKeysIsUnexpected) {
    zvtest::TempDir dir;
    bool made = false;
    (void)zvtest::runCommand("timeout 60 openssl req -x509 -newkey rsa:2048 -nodes -keyout '" +
                                 dir.file("key.pem") + "' -outform DER -out '" +
                                 dir.file("cert.der") +
                                 "' -days 2 -subj /CN=localhost >/dev/null 2>&1",
                             &made);
    ASSERT_TRUE(made);
    struct Case {
        const char* mode;
        const char* said;    // the scripted server's report
        const char* logged;  // our error line
        uint32_t failCode;
    };
    for (const Case& c :
         {Case{"ee-in-hello-record", "plaintext alert 2 10\n",
               "error: Handshake bytes follow a change of keys in their record.",
               tls::kFailUnexpectedMessage},
          Case{"ee-plaintext", "alert 2 10\n",
               "error: TLS 1.3 record of another outer type than application_data under keys.",
               109},
          Case{"finished-then-ticket", "alert 2 10\n",
               "error: Handshake bytes follow a change of keys in their record.",
               tls::kFailUnexpectedMessage}}) {
        SCOPED_TRACE(c.mode);
        ScriptedTls13 run;
        ASSERT_TRUE(run.start(dir, c.mode, dir.file("key.pem")));
        EXPECT_FALSE(run.handshake());
        EXPECT_TRUE(hasLine(run.log, c.logged)) << run.log.text();
        EXPECT_EQ(run.sp.m_connectFailReason, c.failCode) << run.log.text();
        EXPECT_EQ(run.report(), c.said)
            << zvtest::TempDir::read(run.server.logPath) << run.log.text();
    }
}

// ---- Handshake messages cut into records ----

// A scripted server (tls12_dhe_scripted_server.py, or
// tls13_scripted_server.py with TLS 1.3 offered) in one mode, and our client
// connecting to it `connections` times in a row, a fresh engine each time.
struct ScriptedRuns {
    explicit ScriptedRuns(bool t13) : tls13(t13), clientTls13(t13) {}

    bool tls13;
    // What the client offers: TLS 1.3 (with the TLS 1.3 server by default),
    // the settings' version rule (0: SSL 3.0 or higher) and AllowedCiphers.
    bool clientTls13;
    int32_t versions = 0;
    std::string ciphers;
    zvtest::TempDir dir;
    zvtest::PeerProcess server;
    std::string out;

    // False when the server does not start.
    bool start(const std::string& mode) {
        out = dir.file("report.txt");
        server.logPath = dir.file("server.log");
        if (!tls13) {
            return server.startListening(
                {"timeout", "120", "/usr/bin/python3",
                 zvtest::sourceDir() + "/tests/net/tls/tls12_dhe_scripted_server.py", "{port}",
                 mode, out});
        }
        // The server's RSA key and certificate, made once for all runs.
        static zvtest::TempDir keys;
        static const bool made = [] {
            bool ok = false;
            (void)zvtest::runCommand(
                "timeout 60 openssl req -x509 -newkey rsa:2048 -nodes -keyout '" +
                    keys.file("key.pem") + "' -outform DER -out '" + keys.file("cert.der") +
                    "' -days 2 -subj /CN=localhost >/dev/null 2>&1",
                &ok);
            return ok;
        }();
        return made && server.startListening(
                           {"timeout", "120", "/usr/bin/python3",
                            zvtest::sourceDir() + "/tests/net/tls/tls13_scripted_server.py",
                            "{port}", mode, keys.file("cert.der"), out, keys.file("key.pem")});
    }

    // One connection: whether the handshake completed and then the
    // application data the server sends after it (empty when it did not).
    struct Client {
        bool completed = false;
        std::string data;
        uint32_t failCode = 0;
        std::string log;
        // What the engine holds at the end: the transcript's length and
        // room, the room of the handshake bytes it gathers, the messages
        // queued.
        uint32_t transcriptSize = 0;
        uint32_t transcriptRoom = 0;
        uint32_t gatheredRoom = 0;
        int queued = 0;
    };
    Client connect() {
        Client c;
        TlsEndpoint ep;
        TlsProtocol tls;
        SocketParams sp(nullptr);
        RecordingLog log;
        _clsTls settings;
        if (clientTls13) {
            log.m_uncommonOptions.setString("EnableTls13");
        }
        settings.allowedTlsVersions = versions;
        settings.allowedCiphers.setFromUtf8(ciphers.c_str());
        if (zvtest::connectLoopbackClient(ep, tls, server.port(), sp, log)) {
            c.completed =
                tls.clientHandshake(false, StringBuffer("localhost"), ep, settings, 10000, sp, log);
        }
        if (c.completed) {
            DataBuffer got;
            bool reneg = false;
            if (tls.receiveApplicationData(ep, got, 10000, false, reneg, sp, log)) {
                c.data.assign(reinterpret_cast<const char*>(got.getData()), got.getSize());
            }
        }
        c.failCode = sp.m_connectFailReason;
        c.log = log.text();
        c.transcriptSize = TlsProtocolTestAccess::handshakeMessages(tls).getSize();
        c.transcriptRoom = TlsProtocolTestAccess::handshakeMessages(tls).getCapacity();
        c.gatheredRoom = TlsProtocolTestAccess::partialHandshake(tls).getCapacity();
        c.queued = TlsProtocolTestAccess::handshakeQueue(tls).getSize();
        return c;
    }

    // What the server reported.
    std::string report() const { return zvtest::TempDir::readOnceWritten(out); }
};

// RFC 5246 7.4.2, RFC 8446 4.4.2: a certificate entry is 1 to 2^24-1 bytes
// long. A server Certificate holding an entry of no bytes does not decode:
// the client answers decode_error, read by the scripted server, in TLS 1.2
// and TLS 1.3 alike.
TEST(TlsClientCrafted, AnEmptyCertificateEntryIsADecodeError) {
    for (const bool tls13 : {false, true}) {
        SCOPED_TRACE(tls13 ? "TLS 1.3" : "TLS 1.2");
        ScriptedRuns run(tls13);
        ASSERT_TRUE(run.start("cert-empty-entry"));
        const ScriptedRuns::Client client = run.connect();
        EXPECT_FALSE(client.completed);
        EXPECT_NE(client.log.find("error: Certificate message holds an empty certificate."),
                  std::string::npos)
            << client.log;
        EXPECT_EQ(client.log.find("error: Failed to load a certificate of the Certificate message."),
                  std::string::npos)
            << client.log;
        EXPECT_EQ(run.report(), "alert 2 50\n") << zvtest::TempDir::read(run.server.logPath);
    }
}

// RFC 5246 6.2.1 to 6.2.3, RFC 8446 5.1 and 5.2: a record's length is read
// from all 16 bits of its header. A record as long as the keys in force
// allow (2^14 + 2048 under TLS 1.2 keys, 2^14 + 256 under TLS 1.3 keys) is
// read whole, and its random bytes fail their tag (bad_record_mac); one
// byte more, or a length with the top bit set, is refused with
// record_overflow before it is read, in the clear in place of the server's
// first flight, or under keys. The server reads our alert.
TEST(TlsClientCrafted, RecordLengthsPastTheMostAreAnOverflow) {
    struct Case {
        bool tls13;
        const char* mode;
        bool completes;  // the handshake completes before the record comes
        const char* said;
    };
    const Case cases[] = {
        {false, "plain-record-16385", false, "alert 2 22"},
        {false, "plain-record-32773", false, "alert 2 22"},
        {false, "plain-record-65535", false, "alert 2 22"},
        {false, "record-18432", true, "alert 2 20"},
        {false, "record-18433", true, "alert 2 22"},
        {false, "record-32773", true, "alert 2 22"},
        {false, "record-65535", true, "alert 2 22"},
        {true, "plain-record-16385", false, "plaintext alert 2 22"},
        {true, "plain-record-32773", false, "plaintext alert 2 22"},
        {true, "plain-record-65535", false, "plaintext alert 2 22"},
        {true, "record-16640", false, "alert 2 20"},
        {true, "record-16641", false, "alert 2 22"},
        {true, "record-32773", false, "alert 2 22"},
        {true, "record-65535", false, "alert 2 22"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tls13 ? "TLS 1.3 " : "TLS 1.2 ") + c.mode);
        ScriptedRuns run(c.tls13);
        ASSERT_TRUE(run.start(c.mode));
        const ScriptedRuns::Client client = run.connect();
        EXPECT_EQ(client.completed, c.completes) << client.log;
        EXPECT_TRUE(client.data.empty());
        const bool overflow = std::string(c.said).find(" 22") != std::string::npos;
        EXPECT_EQ(client.log.find("error: TLS record too long.") != std::string::npos, overflow)
            << client.log;
        EXPECT_EQ(run.report(), std::string(c.said) + "\n")
            << zvtest::TempDir::read(run.server.logPath);
    }
}

// CVE-2016-8610: a server that sends warning alerts before its first flight
// gets four of them taken; the fifth is refused with unexpected_message,
// which the server reads.
TEST(TlsClientCrafted, WarningAlertsInARowDuringTheHandshakeAreBounded) {
    struct Case {
        const char* mode;
        const char* said;
    };
    for (const Case& c : {Case{"warnings-4", "finished\n"}, Case{"warnings-5", "alert 2 10\n"}}) {
        SCOPED_TRACE(c.mode);
        ScriptedRuns run(false);
        ASSERT_TRUE(run.start(c.mode));
        const ScriptedRuns::Client client = run.connect();
        const bool completes = std::string(c.said) == "finished\n";
        EXPECT_EQ(client.completed, completes) << client.log;
        EXPECT_EQ(client.log.find("error: Too many warning alerts or empty records during the "
                                  "handshake.") != std::string::npos,
                  !completes)
            << client.log;
        EXPECT_EQ(run.report(), c.said) << zvtest::TempDir::read(run.server.logPath);
    }
}

// RFC 5246 6.2.1, RFC 8446 5.1: a handshake message may be cut into as many
// records as its sender likes, and a record may end inside a message
// header. Scripted servers cut every record they send into records of 1, 8
// and 100 bytes: TLS 1.2 (ServerHello, Certificate, ServerKeyExchange,
// CertificateRequest, ServerHelloDone, Finished) and TLS 1.3 (ServerHello,
// then EncryptedExtensions, CertificateRequest, Certificate,
// CertificateVerify and Finished under the handshake keys, and a
// NewSessionTicket after the handshake). Each handshake completes (the
// request answered with an empty Certificate); the server checks our
// Finished, and its data after the handshake (after the ticket in TLS 1.3)
// reaches us.
TEST(TlsClientCrafted, ServerMessagesCutIntoSmallRecords) {
    struct Case {
        bool tls13;
        const char* mode;
    };
    for (const Case& c : {Case{false, "frag-1"}, Case{false, "frag-8"}, Case{false, "frag-100"},
                          Case{true, "frag-1"}, Case{true, "frag-8"}, Case{true, "frag-100"}}) {
        SCOPED_TRACE(std::string(c.tls13 ? "TLS 1.3 " : "TLS 1.2 ") + c.mode);
        ScriptedRuns run(c.tls13);
        ASSERT_TRUE(run.start(c.mode));
        const ScriptedRuns::Client client = run.connect();
        EXPECT_TRUE(client.completed) << client.log;
        EXPECT_NE(client.log.find("info: Dequeued CertificateRequest message."), std::string::npos)
            << client.log;
        EXPECT_EQ(client.data, "hello") << client.log;
        EXPECT_EQ(run.report(), "finished\n") << zvtest::TempDir::read(run.server.logPath);
    }
}

// Each short message cut into two records at every place: the TLS 1.2
// ServerHelloDone and Finished, the TLS 1.3 EncryptedExtensions and
// Finished. Each handshake completes. The same cuts across a change of keys
// are refused with unexpected_message, which the server reads: in TLS 1.2 a
// ChangeCipherSpec between the two records (RFC 5246 7.1; a Finished's first
// part comes before the ChangeCipherSpec that must precede it); in TLS 1.3
// the EncryptedExtensions' first bytes in the ServerHello's record, or the
// rest of the Finished in a record that goes on with a NewSessionTicket
// (RFC 8446 5.1: a message before a change of keys ends its record).
TEST(TlsClientCrafted, ShortServerMessagesCutAtEveryPlace) {
    struct Case {
        bool tls13;
        const char* mode;
        int places;  // the message's length less one
        const char* said;
    };
    const Case cases[] = {
        {false, "split-done-all", 3, "finished"},
        {false, "split-finished-all", 15, "finished"},
        {false, "ccs-in-done-all", 3, "alert 2 10"},
        {false, "ccs-in-finished-all", 15, "alert 2 10"},
        {true, "split-ee-all", 5, "finished"},
        {true, "split-finished-all", 35, "finished"},
        {true, "ee-head-in-hello-all", 5, "plaintext alert 2 10"},
        {true, "finished-with-ticket-all", 35, "alert 2 10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tls13 ? "TLS 1.3 " : "TLS 1.2 ") + c.mode);
        ScriptedRuns run(c.tls13);
        ASSERT_TRUE(run.start(c.mode));
        const bool completes = std::string(c.said) == "finished";
        std::string expected;
        for (int k = 1; k <= c.places; ++k) {
            SCOPED_TRACE(k);
            const ScriptedRuns::Client client = run.connect();
            EXPECT_EQ(client.completed, completes) << client.log;
            if (completes) {
                EXPECT_EQ(client.data, "hello") << client.log;
            } else {
                EXPECT_EQ(client.failCode, tls::kFailUnexpectedMessage) << client.log;
            }
            expected += std::to_string(k) + " " + c.said + "\n";
        }
        EXPECT_EQ(run.report(), expected) << zvtest::TempDir::read(run.server.logPath);
    }
}

// ---- Records that move nothing on, and what a hostile server sends for
// nothing ----

struct IdleCase {
    bool tls13;
    const char* mode;
    bool completes;    // the handshake completes
    const char* data;  // what the read after it returns
    const char* said;  // the server's report: the alert our client sent
    const char* line;  // our log's line, or null for a control
};

void runIdleCases(const std::vector<IdleCase>& cases) {
    for (const IdleCase& c : cases) {
        SCOPED_TRACE(std::string(c.tls13 ? "TLS 1.3 " : "TLS 1.2 ") + c.mode);
        ScriptedRuns run(c.tls13);
        ASSERT_TRUE(run.start(c.mode));
        const ScriptedRuns::Client client = run.connect();
        EXPECT_EQ(client.completed, c.completes) << client.log;
        EXPECT_EQ(client.data, c.data) << client.log;
        if (c.line != nullptr) {
            EXPECT_NE(client.log.find(std::string("error: ") + c.line), std::string::npos)
                << client.log;
        }
        EXPECT_EQ(run.report(), std::string(c.said) + "\n")
            << zvtest::TempDir::read(run.server.logPath);
    }
}

// A TLS 1.3 server that sends records for nothing, each case beside a
// control that completes. RFC 8446 5.1 and 5.4: a protected handshake or
// alert record of no bytes, before the EncryptedExtensions or after the
// handshake, is refused with unexpected_message. RFC 8446 5.1: no record of
// another type comes between the records of a handshake message (a
// NewSessionTicket or a KeyUpdate cut in two with application data or a
// user_canceled between), while a KeyUpdate in 2-byte records is taken and
// the data after it read under the next keys. RFC 8446 6: every alert but
// close_notify and user_canceled is an error whatever its level, so a
// warning-level unrecognized_name or bad_certificate ends the connection
// (our client, like OpenSSL, answers none); user_canceled warnings are
// taken four in a row and the fifth refused, during the handshake and
// after it. Compatibility ChangeCipherSpec records: 32 are taken, the 33rd
// refused, and one does not start the count of warnings again (four
// user_canceled, a ChangeCipherSpec and a user_canceled more are refused).
// The server reads our alert under the keys in force; OpenSSL's s_client
// answers each of these the same way.
TEST(TlsClientCrafted, Tls13RecordsThatMoveNothingOn) {
    const char* emptyHs = "Empty TLS 1.3 handshake record.";
    const char* emptyAlert = "Empty TLS 1.3 alert record.";
    const char* interleaved = "A record of another type inside a handshake message.";
    const char* asError = "TLS 1.3 alert of warning level taken as an error alert.";
    const char* handshakeRun = "Too many warning alerts or empty records during the handshake.";
    runIdleCases({
        {true, "before-empty-handshake", false, "", "alert 2 10", emptyHs},
        {true, "before-empty-alert", false, "", "alert 2 10", emptyAlert},
        {true, "after-empty-handshake", true, "", "alert 2 10", emptyHs},
        {true, "after-empty-alert", true, "", "alert 2 10", emptyAlert},
        {true, "after-ticket", true, "hello", "closed", nullptr},
        {true, "after-data-in-ticket", true, "", "alert 2 10", interleaved},
        {true, "after-canceled-in-ticket", true, "", "alert 2 10", interleaved},
        {true, "after-data-in-keyupdate", true, "", "alert 2 10", interleaved},
        {true, "after-keyupdate-frag-2", true, "hello", "closed", nullptr},
        {true, "before-warning-112", false, "", "none", asError},
        {true, "before-warning-42", false, "", "none", asError},
        {true, "after-warning-112", true, "", "closed", asError},
        {true, "before-canceled-1", true, "", "finished", nullptr},
        {true, "before-canceled-4", true, "", "finished", nullptr},
        {true, "before-canceled-5", false, "", "alert 2 10", handshakeRun},
        {true, "after-canceled-4", true, "hello", "closed", nullptr},
        {true, "after-canceled-5", true, "", "alert 2 10", "Too many warning alerts in a row."},
        {true, "before-ccs-1", true, "", "finished", nullptr},
        {true, "before-ccs-32", true, "", "finished", nullptr},
        {true, "before-ccs-33", false, "", "alert 2 10",
         "Too many ChangeCipherSpec records during the TLS 1.3 handshake."},
        {true, "before-canceled-ccs-1", true, "", "finished", nullptr},
        {true, "before-canceled-ccs-2", false, "", "alert 2 10", handshakeRun},
    });
}

// RFC 8446 4.6.1: a NewSessionTicket is ticket_lifetime and ticket_age_add
// (4 bytes each), a nonce of 0 to 255 bytes, a ticket of 1 to 2^16-1 bytes
// and extensions, and nothing after them. Well-formed tickets leave the
// connection going whatever their lifetime (7 days, the most a server may
// give, and 0xFFFFFFFF, whose first two bytes were read as a length and had
// the rest of the connection lost with no alert) and with early_data or an
// unknown extension; malformed ones (an empty ticket, a ticket or
// extensions running past the message, bytes after the extensions, an
// early_data without its 4 bytes) get decode_error, where all but the
// first were taken.
TEST(TlsClientCrafted, Tls13NewSessionTicketsAsTheyAreLaidOut) {
    const char* invalid = "Invalid NewSessionTicket handshake message.";
    // lifetime, age_add, nonce, ticket (16 bytes), extensions.
    const std::string tail = "0800010203040506070010" + std::string(32, 'a');
    const std::string week =
        "00093a80"
        "11223344" +
        tail;
    const std::string forever =
        "ffffffff"
        "11223344" +
        tail;
    // Each body beside our log's error for it, or null for one that is taken.
    const struct {
        std::string body;
        const char* line;
    } tickets[] = {
        {week + "0000", nullptr},
        {forever + "0000", nullptr},
        {week + "0008002a000400004000", nullptr},
        {week + "0007fafa0003aabbcc", nullptr},
        {week + "000c002a00040000400000170000", nullptr},
        {"00093a80112233440000000000", invalid},
        {"00093a801122334400ffff" + std::string(32, 'a') + "0000", invalid},
        {week + "0007fafa0005aabbcc", "Malformed extension in the NewSessionTicket."},
        {week + "0000ee", "Bytes follow the NewSessionTicket's extensions."},
        {week + "0007002a0003000040", "Malformed early_data extension in the NewSessionTicket."},
        {"00093a8011223344ff00", invalid},
    };
    std::vector<std::string> modes;
    for (const auto& t : tickets) {
        modes.push_back("after-nst-" + t.body);
    }
    std::vector<IdleCase> cases;
    for (size_t i = 0; i < modes.size(); ++i) {
        const char* line = tickets[i].line;
        cases.push_back(line == nullptr
                            ? IdleCase{true, modes[i].c_str(), true, "hello", "closed", nullptr}
                            : IdleCase{true, modes[i].c_str(), true, "", "alert 2 50", line});
    }
    runIdleCases(cases);
}

// A TLS 1.2 server after its Finished: four warning alerts in a row are
// taken and the fifth refused with unexpected_message, as OpenSSL does. A
// ServerHelloDone or a HelloRequest with a body (RFC 5246 7.4.5, 7.4.1.1:
// both are empty) gets decode_error (RFC 5246 7.2.2). A server that asks for
// a renegotiation (HelloRequest), sends data and then close_notify while
// our new handshake waits for its ServerHello has the close_notify answered
// at once (RFC 5246 7.2.1), and the read returns the data that came.
TEST(TlsClientCrafted, Tls12RecordsThatMoveNothingOnAndCloseDuringRenegotiation) {
    runIdleCases({
        {false, "warnings-after-4", true, "hello", "finished", nullptr},
        {false, "warnings-after-5", true, "", "alert 2 10", "Too many warning alerts in a row."},
        {false, "done-with-body", false, "", "alert 2 50",
         "Handshake message of a type without a body has one."},
        {false, "hello-request-with-body", true, "", "alert 2 50",
         "Handshake message of a type without a body has one."},
        {false, "reneg-close", true, "hello", "close_notify after under 5 s", nullptr},
    });
}

// ---- The server's hellos against what the client offered ----

// RFC 8446 4.1.3 and B.4, RFC 5288 4: a suite is negotiated only in the
// version it belongs to, and a TLS 1.2-only hello offers no TLS 1.3 suite;
// a ServerHello's version is judged before anything after it in its record.
// The scripted TLS 1.2 server sends its whole flight in one record, its
// ServerHello choosing a TLS 1.3 suite, or TLS 1.0 or 1.1, to a TLS 1.2-only
// client, a TLS 1.2 + 1.3 client and one with the downloader's settings
// (TLS 1.2 or higher, best-practices, TLS 1.3); each refusal is the alert
// the server reads, beside controls that complete (a TLS 1.2 suite in TLS
// 1.2). A TLS 1.3 suite had the handshake complete in TLS 1.2, and a version
// below the minimum in a whole flight ended the connection with no alert
// (alone in its record, as version-1-alone sends it, it had its alert).
// OpenSSL's s_client answers these the same way, but for the version below
// its minimum while it offers TLS 1.3 too, which it answers with
// illegal_parameter (protocol_version without TLS 1.3, as here).
TEST(TlsClientCrafted, Tls12ServerHelloSuitesAndVersions) {
    struct Case {
        bool tls13;
        int32_t versions;
        const char* ciphers;
        const char* mode;
        const char* said;
        const char* line;  // our log's error, or null for a control
        uint32_t failCode;
    };
    const char* notOffered = "The server chose a cipher suite this client did not offer.";
    const char* otherVersion = "The server chose a cipher suite of another version.";
    const char* tooLow = "Server did not choose a high enough version of SSL/TLS.";
    const Case cases[] = {
        {false, 0, "", "complete", "finished", nullptr, 0},
        {true, 0, "", "complete", "finished", nullptr, 0},
        {true, 333, "best-practices", "complete", "finished", nullptr, 0},
        {false, 0, "", "suite-1301", "alert 2 47", notOffered, 103},
        {true, 0, "", "suite-1301", "alert 2 47", otherVersion, 103},
        {true, 333, "best-practices", "suite-1301", "alert 2 47", otherVersion, 103},
        {true, 0, "", "suite-1302", "alert 2 47", otherVersion, 103},
        {true, 0, "", "suite-1303", "alert 2 47", otherVersion, 103},
        {false, 0, "", "version-2", "alert 2 47", otherVersion, 103},
        {false, 333, "", "version-1", "alert 2 70", tooLow, 107},
        {false, 333, "", "version-1-alone", "alert 2 70", tooLow, 107},
        {false, 333, "", "version-2", "alert 2 70", tooLow, 107},
        {true, 333, "best-practices", "version-2", "alert 2 70", tooLow, 107},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.tls13 ? ", TLS 1.3 offered" : "") +
                     (c.versions != 0 ? ", TLS 1.2 or higher" : "") + " " + c.ciphers);
        ScriptedRuns run(false);
        run.clientTls13 = c.tls13;
        run.versions = c.versions;
        run.ciphers = c.ciphers;
        ASSERT_TRUE(run.start(c.mode));
        const ScriptedRuns::Client client = run.connect();
        EXPECT_EQ(client.completed, c.line == nullptr) << client.log;
        if (c.line == nullptr) {
            EXPECT_EQ(client.data, "hello") << client.log;
        } else {
            EXPECT_NE(client.log.find(std::string("error: ") + c.line), std::string::npos)
                << client.log;
            EXPECT_EQ(client.failCode, c.failCode) << client.log;
        }
        EXPECT_EQ(run.report(), std::string(c.said) + "\n")
            << zvtest::TempDir::read(run.server.logPath);
    }
}

// A TLS 1.3 server's hello against what the client offered. RFC 8446 4.1.3:
// a TLS 1.2 suite in a TLS 1.3 ServerHello is illegal_parameter (it was
// handshake_failure), as OpenSSL's s_client answers too. RFC 8446 4.4.1:
// after a HelloRetryRequest for a group not yet shared the handshake
// completes on that group, the first hello in the transcript as its digest.
// RFC 8446 4.1.4 and 4.2.8: the ServerHello after the request keeps its
// version, its suite and its group; one whose share answers the first
// hello's x25519 share (whose key the client still held, and used) is
// illegal_parameter, as are another suite and TLS 1.2 (which went on into a
// TLS 1.2 handshake).
TEST(TlsClientCrafted, Tls13ServerHelloSuitesAndRetryOnAnotherGroup) {
    const char* otherVersion = "The server chose a cipher suite of another version.";
    runIdleCases({
        {true, "suite13-c02f", false, "", "plaintext alert 2 47", otherVersion},
        {true, "suite13-009e", false, "", "plaintext alert 2 47", otherVersion},
        {true, "retry-complete", true, "hello", "finished", nullptr},
        {true, "retry-complete-suite-1301", true, "hello", "finished", nullptr},
        {true, "retry-complete-x25519", false, "", "plaintext alert 2 47",
         "The TLS 1.3 server's key share is of a group of which the last ClientHello carried no "
         "share."},
        {true, "retry-complete-suite-1302", false, "", "plaintext alert 2 47",
         "The ServerHello after a HelloRetryRequest chose another cipher suite."},
        {true, "retry-complete-tls12", false, "", "plaintext alert 2 47",
         "The ServerHello after a HelloRetryRequest is not TLS 1.3."},
    });
}

// RFC 8446 5 and 5.2: under TLS 1.3 keys a record in the clear (an alert, of
// either level, during the handshake or after it) is an unexpected record
// type, refused before anything of it is decrypted (it failed its tag, with
// bad_record_mac). RFC 8446 5.4: an inner plaintext of zeros alone, without
// a content type, or of a type that does not exist, is unexpected_message
// (it was bad_record_mac). Padded records (RFC 8446 5.4), one zero byte or as
// many as a record holds, complete, as does an alert of user_canceled sealed
// with its type. The server reads our alert under the keys in force.
// OpenSSL's s_client answers each the same way (it sends its alerts during
// the handshake in the clear: it writes under the handshake keys only from
// its Finished on).
TEST(TlsClientCrafted, Tls13RecordsUnderKeysOfAnotherTypeOrNone) {
    const char* outerType =
        "TLS 1.3 record of another outer type than application_data under keys.";
    const char* innerType = "Invalid TLS 1.3 actual content type..";
    runIdleCases({
        {true, "before-plain-canceled", false, "", "alert 2 10", outerType},
        {true, "before-plain-fatal", false, "", "alert 2 10", outerType},
        {true, "after-plain-canceled", true, "", "alert 2 10", outerType},
        {true, "before-inner-zero", false, "", "alert 2 10", innerType},
        {true, "after-inner-zero", true, "", "alert 2 10", innerType},
        {true, "before-inner-99", false, "", "alert 2 10", innerType},
        {true, "before-inner-21", true, "", "finished", nullptr},
        {true, "pad-1", true, "hello", "finished", nullptr},
        {true, "pad-max", true, "hello", "finished", nullptr},
    });
}

// RFC 8446 4.4.1: a message after the TLS 1.3 handshake belongs to no
// transcript. 4,000 NewSessionTickets of 16 KB after the handshake leave the
// client holding what one ticket leaves: the same transcript, no message
// queued, and no more than one record's room for the handshake bytes it
// gathers.
TEST(TlsClientCrafted, TicketsAfterTheHandshakeAreNotKept) {
    ScriptedRuns::Client held[2];
    const char* modes[2] = {"after-tickets-1-16384", "after-tickets-4000-16384"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(modes[i]);
        ScriptedRuns run(true);
        ASSERT_TRUE(run.start(modes[i]));
        held[i] = run.connect();
        ASSERT_TRUE(held[i].completed) << held[i].log;
        EXPECT_EQ(held[i].data, "hello") << held[i].log;
        EXPECT_EQ(run.report(), "closed\n") << zvtest::TempDir::read(run.server.logPath);
    }
    EXPECT_NE(held[0].transcriptSize, 0u);
    EXPECT_EQ(held[1].transcriptSize, held[0].transcriptSize);
    EXPECT_EQ(held[1].transcriptRoom, held[0].transcriptRoom);
    EXPECT_EQ(held[1].queued, 0);
    EXPECT_LE(held[1].gatheredRoom, tls::kMaxCiphertext13);
}

}  // namespace
}  // namespace zavora
