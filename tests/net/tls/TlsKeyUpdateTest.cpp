// TLS 1.3 key updates (RFC 8446 4.6.3, 7.2): the next traffic secret against
// python's HKDF (hmac and hashlib), and an engine on a loopback connection
// whose peer sends KeyUpdate records: the reading keys move on, a request is
// answered under the old writing keys before ours move on, and malformed or
// misplaced updates end the connection with their alert; then openssl
// s_server sending updates on command in the middle of a connection.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/log/LogNull.h"
#include "net/socket/clsTls.h"
#include "net/tls/TlsProtocolTestAccess.h"
#include "net/tls/TlsTestUtil.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

using zvtest::Bytes;
using zvtest::bytesFrom;
using zvtest::DirKeys;
using zvtest::EngineRig;
using zvtest::fromHex;
using zvtest::handshakeMessage;
using zvtest::hasLine;
using zvtest::PeerProtection;
using zvtest::randomBytes;
using zvtest::RecordingLog;
using zvtest::toHex;

// Python's chain of `steps` updates from a secret: for each, the next secret,
// its key and its IV (hex, one a line).
std::vector<std::string> pythonUpdates(const TlsCipherSuiteInfo& s, const Bytes& secret,
                                       int steps) {
    const bool sha384 = s.prfHashId == 2;
    const std::string py = std::string("import hashlib, hmac\n") + "hf = hashlib." +
                           (sha384 ? "sha384" : "sha256") +
                           "\nkeylen = " + std::to_string(s.keyLen) + "\nsecret = bytes.fromhex('" +
                           toHex(secret) + "')\nsteps = " + std::to_string(steps) + R"(
hl = hf().digest_size
def expand(prk, info, n):
    out, t, i = b'', b'', 1
    while len(out) < n:
        t = hmac.new(prk, t + info + bytes([i]), hf).digest()
        out += t
        i += 1
    return out[:n]
def expand_label(secret, label, n):
    full = b'tls13 ' + label
    info = n.to_bytes(2, 'big') + bytes([len(full)]) + full + bytes([0])
    return expand(secret, info, n)
for _ in range(steps):
    secret = expand_label(secret, b'traffic upd', hl)
    print(secret.hex())
    print(expand_label(secret, b'key', keylen).hex())
    print(expand_label(secret, b'iv', 12).hex())
)";
    bool ok = false;
    const std::vector<std::string> lines = zvtest::splitLines(zvtest::runPython(py, &ok));
    EXPECT_TRUE(ok);
    EXPECT_EQ(lines.size(), static_cast<size_t>(3 * steps));
    return lines;
}

DirKeys keysOf(const std::vector<std::string>& ref, int step) {
    DirKeys k;
    k.key = fromHex(ref[3 * step + 1]);
    k.iv = fromHex(ref[3 * step + 2]);
    return k;
}

const TlsCipherSuiteInfo* const kSuites[] = {&zvtest::kTls13Aes128Gcm, &zvtest::kTls13Aes256Gcm,
                                             &zvtest::kTls13ChaCha};

// A client engine after a TLS 1.3 handshake: application secrets of the
// suite's hash length, the current keys of both directions installed from
// seeded key sets (the update derives from the secrets only).
struct Tls13Rig : EngineRig {
    explicit Tls13Rig(const TlsCipherSuiteInfo& s, int minor = 4)
        : suite(s),
          out(DirKeys::make(s, minor, 11, 0)),
          in(DirKeys::make(s, minor, 21, 0)),
          clientSecret(randomBytes(s.prfHashId == 2 ? 48 : 32, 31)),
          serverSecret(randomBytes(s.prfHashId == 2 ? 48 : 32, 41)) {
        zvtest::installKeys(tls, s, minor, &out, &in);
        TlsProtocolTestAccess::recordState(tls) = TlsRecordState::Client13Established;
        (void)TlsProtocolTestAccess::clientTrafficSecret(tls).append(
            clientSecret.data(), static_cast<uint32_t>(clientSecret.size()));
        (void)TlsProtocolTestAccess::serverTrafficSecret(tls).append(
            serverSecret.data(), static_cast<uint32_t>(serverSecret.size()));
    }
    // Receives until `want` bytes of application data came (or a failure).
    bool receive(size_t want, std::string& got, LogBase& log) {
        while (got.size() < want) {
            DataBuffer buf;
            bool reneg = false;
            if (!tls.receiveApplicationData(ep, buf, 3000, false, reneg, sp, log)) {
                return false;
            }
            got.append(reinterpret_cast<const char*>(buf.getData()), buf.getSize());
        }
        return true;
    }

    const TlsCipherSuiteInfo& suite;
    DirKeys out;
    DirKeys in;
    Bytes clientSecret;
    Bytes serverSecret;
};

const std::string kUpdateNotRequested = handshakeMessage(24, std::string(1, '\0'));
const std::string kUpdateRequested = handshakeMessage(24, std::string(1, '\1'));

TEST(TlsKeyUpdate, NextTrafficSecretEqualsPythonsHkdf) {
    for (const TlsCipherSuiteInfo* s : {&zvtest::kTls13Aes128Gcm, &zvtest::kTls13Aes256Gcm}) {
        SCOPED_TRACE(s->name);
        TlsProtocol tls;
        TlsProtocolTestAccess::suite(tls) = *s;
        const Bytes secret = randomBytes(s->prfHashId == 2 ? 48 : 32, 7);
        const std::vector<std::string> ref = pythonUpdates(*s, secret, 3);
        ASSERT_EQ(ref.size(), 9u);
        DataBuffer db;
        ASSERT_TRUE(db.append(secret.data(), static_cast<uint32_t>(secret.size())));
        LogNull log;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(TlsProtocolTestAccess::keys(tls).tls13NextTrafficSecret(db, log));
            EXPECT_EQ(toHex(zvtest::bytesOfDb(db)), ref[3 * i]) << "update " << i;
        }
        // A secret of another length is refused and left alone.
        RecordingLog bad;
        DataBuffer shortSecret;
        ASSERT_TRUE(shortSecret.append(secret.data(), 20));
        EXPECT_FALSE(TlsProtocolTestAccess::keys(tls).tls13NextTrafficSecret(shortSecret, bad));
        EXPECT_EQ(shortSecret.getSize(), 20u);
        EXPECT_TRUE(
            hasLine(bad, "error: The traffic secret to update is not of the hash's length."));
    }
}

// Updates without a request, one after another: each record after an update
// opens with the keys python derives for it; nothing is sent back, and the
// secret kept is the last one.
TEST(TlsKeyUpdate, ReadingKeysFollowEachUpdate) {
    for (const TlsCipherSuiteInfo* s : kSuites) {
        SCOPED_TRACE(s->name);
        Tls13Rig r(*s);
        const std::vector<std::string> ref = pythonUpdates(*s, r.serverSecret, 3);
        ASSERT_EQ(ref.size(), 9u);
        PeerProtection before(*s, 4, r.in, true);
        // One seal a statement: each takes the next sequence number.
        std::string wire = before.seal(23, "before-");
        wire += before.seal(22, kUpdateNotRequested);
        for (int i = 0; i < 3; ++i) {
            PeerProtection after(*s, 4, keysOf(ref, i), true);
            wire += after.seal(23, "data" + std::to_string(i) + "-");
            if (i < 2) {
                wire += after.seal(22, kUpdateNotRequested);
            }
        }
        r.peerSends(wire);
        RecordingLog log;
        std::string got;
        ASSERT_TRUE(r.receive(std::string("before-data0-data1-data2-").size(), got, log))
            << log.text();
        EXPECT_EQ(got, "before-data0-data1-data2-");
        EXPECT_EQ(TlsProtocolTestAccess::currentRead(r.tls)->m_seqNum, 1u);
        EXPECT_EQ(toHex(zvtest::bytesOfDb(TlsProtocolTestAccess::serverTrafficSecret(r.tls))),
                  ref[6]);
        // Our writing side is untouched: no record was sent back.
        EXPECT_EQ(toHex(zvtest::bytesOfDb(TlsProtocolTestAccess::clientTrafficSecret(r.tls))),
                  toHex(r.clientSecret));
        EXPECT_EQ(TlsProtocolTestAccess::currentWrite(r.tls)->m_seqNum, 0u);
        EXPECT_EQ(r.peerReadsRecord(200), "");
        // The updates are no part of the handshake transcript.
        EXPECT_EQ(TlsProtocolTestAccess::handshakeMessages(r.tls).getSize(), 0u);
    }
}

// An update with a request is answered by one KeyUpdate(update_not_requested)
// under our old keys; what we send afterwards is under our next keys, from
// sequence 0. Two requests, two answers.
TEST(TlsKeyUpdate, RequestedUpdateIsAnsweredThenOurKeysMove) {
    for (const TlsCipherSuiteInfo* s : kSuites) {
        SCOPED_TRACE(s->name);
        Tls13Rig r(*s);
        const std::vector<std::string> peerRef = pythonUpdates(*s, r.serverSecret, 2);
        const std::vector<std::string> ourRef = pythonUpdates(*s, r.clientSecret, 2);
        ASSERT_EQ(peerRef.size(), 6u);
        ASSERT_EQ(ourRef.size(), 6u);
        PeerProtection peer0(*s, 4, r.in, true);
        PeerProtection peer1(*s, 4, keysOf(peerRef, 0), true);
        PeerProtection peer2(*s, 4, keysOf(peerRef, 1), true);
        std::string wire = peer0.seal(22, kUpdateRequested);
        wire += peer1.seal(23, "one");
        wire += peer1.seal(22, kUpdateRequested);
        wire += peer2.seal(23, "two");
        r.peerSends(wire);
        RecordingLog log;
        std::string got;
        ASSERT_TRUE(r.receive(6, got, log)) << log.text();
        EXPECT_EQ(got, "onetwo");

        PeerProtection open0(*s, 4, r.out, false);
        PeerProtection open1(*s, 4, keysOf(ourRef, 0), false);
        PeerProtection open2(*s, 4, keysOf(ourRef, 1), false);
        int type = 0;
        std::string plain;
        ASSERT_TRUE(open0.open(r.peerReadsRecord(), type, plain));
        EXPECT_EQ(type, 22);
        EXPECT_EQ(plain, kUpdateNotRequested);
        ASSERT_TRUE(open1.open(r.peerReadsRecord(), type, plain));
        EXPECT_EQ(type, 22);
        EXPECT_EQ(plain, kUpdateNotRequested);
        const std::string reply = "after the updates";
        ASSERT_TRUE(r.tls.sendApplicationData(reinterpret_cast<const uint8_t*>(reply.data()),
                                              static_cast<uint32_t>(reply.size()), r.ep, 3000, r.sp,
                                              log));
        ASSERT_TRUE(open2.open(r.peerReadsRecord(), type, plain));
        EXPECT_EQ(type, 23);
        EXPECT_EQ(plain, reply);
        EXPECT_FALSE(TlsProtocolTestAccess::keyUpdateReplyDue(r.tls));
    }
}

// A sender that pinned our writing parameters before an answered update (as
// a thread sending while another receives does, between pinning them and
// writing) still sends under the new keys, after the KeyUpdate.
TEST(TlsKeyUpdate, RecordPinnedBeforeTheUpdateGoesOutUnderTheNewKeys) {
    const TlsCipherSuiteInfo& s = zvtest::kTls13Aes256Gcm;
    Tls13Rig r(s);
    const std::vector<std::string> peerRef = pythonUpdates(s, r.serverSecret, 1);
    const std::vector<std::string> ourRef = pythonUpdates(s, r.clientSecret, 2);
    ASSERT_EQ(peerRef.size(), 3u);
    ASSERT_EQ(ourRef.size(), 6u);
    RefPin<TlsSecurityParams> stale(TlsProtocolTestAccess::currentWrite(r.tls));
    PeerProtection peer0(s, 4, r.in, true);
    PeerProtection peer1(s, 4, keysOf(peerRef, 0), true);
    std::string wire = peer0.seal(22, kUpdateRequested);
    wire += peer1.seal(23, "x");
    r.peerSends(wire);
    RecordingLog log;
    std::string got;
    ASSERT_TRUE(r.receive(1, got, log)) << log.text();
    // A second update of ours in between: the newest keys are used.
    ASSERT_TRUE(r.tls.sendTls13KeyUpdate(r.ep, 3000, r.sp, log)) << log.text();
    const std::string late = "sealed through a stale pin";
    ASSERT_TRUE(r.tls.sendTlsMessage(*stale, reinterpret_cast<const uint8_t*>(late.data()),
                                     static_cast<uint32_t>(late.size()), 23, 3, 4, r.ep, 3000, r.sp,
                                     log));
    PeerProtection open0(s, 4, r.out, false);
    PeerProtection open1(s, 4, keysOf(ourRef, 0), false);
    PeerProtection open2(s, 4, keysOf(ourRef, 1), false);
    int type = 0;
    std::string plain;
    ASSERT_TRUE(open0.open(r.peerReadsRecord(), type, plain));
    EXPECT_EQ(plain, kUpdateNotRequested);
    ASSERT_TRUE(open1.open(r.peerReadsRecord(), type, plain));
    EXPECT_EQ(plain, kUpdateNotRequested);
    ASSERT_TRUE(open2.open(r.peerReadsRecord(), type, plain));
    EXPECT_EQ(type, 23);
    EXPECT_EQ(plain, late);
    EXPECT_EQ(TlsProtocolTestAccess::currentWrite(r.tls)->m_seqNum, 1u);
}

// Our answer cannot be sent: the receive fails as a failed write does.
TEST(TlsKeyUpdate, UnsendableAnswerFailsTheReceive) {
    Tls13Rig r(zvtest::kTls13Aes128Gcm);
    PeerProtection peer0(r.suite, 4, r.in, true);
    r.peerSends(peer0.seal(22, kUpdateRequested));
    // The write side of our socket is shut: the answer cannot leave.
    {
        TlsEndpoint::SocketPin pin = r.ep.lockSocket();
        LogNull quiet;
        ASSERT_TRUE(pin->sendFinOnly(quiet));
    }
    RecordingLog log;
    std::string got;
    EXPECT_FALSE(r.receive(1, got, log));
    EXPECT_TRUE(hasLine(log, "error: Failed to send KeyUpdate.")) << log.text();
}

// Malformed or misplaced updates: the fatal alert RFC 8446 names, sent under
// the keys in force, and the reading keys stay.
TEST(TlsKeyUpdate, BadUpdatesAreRefusedWithTheirAlert) {
    struct Row {
        const char* name;
        std::string record;  // plaintext of one handshake record
        int minor;
        bool handshakeDone;
        uint8_t alert;
        const char* line;
    };
    const Row rows[] = {
        {"empty body", handshakeMessage(24, ""), 4, true, 50,
         "error: Invalid KeyUpdate message length."},
        {"two-byte body", handshakeMessage(24, std::string(2, '\0')), 4, true, 50,
         "error: Invalid KeyUpdate message length."},
        {"request value 2", handshakeMessage(24, "\x02"), 4, true, 47,
         "error: Invalid KeyUpdate request_update value."},
        {"request value 255", handshakeMessage(24, "\xff"), 4, true, 47,
         "error: Invalid KeyUpdate request_update value."},
        {"followed in its record", kUpdateNotRequested + handshakeMessage(4, "\x00\x00"), 4, true,
         10, "error: KeyUpdate not at the end of its record."},
        {"before the handshake is done", kUpdateNotRequested, 4, false, 10,
         "error: KeyUpdate received outside an established TLS 1.3 connection."},
        {"under TLS 1.2", kUpdateNotRequested, 3, true, 10,
         "error: KeyUpdate received outside an established TLS 1.3 connection."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TlsCipherSuiteInfo& s =
            row.minor == 4 ? zvtest::kTls13Aes128Gcm : zvtest::kEcdheAes128Gcm;
        Tls13Rig r(s, row.minor);
        if (!row.handshakeDone) {
            // No state of a handshake takes a KeyUpdate: the record layer
            // alone lets it reach the engine's own check.
            TlsProtocolTestAccess::recordState(r.tls) = TlsRecordState::RecordLayerTest;
        }
        PeerProtection peer(s, row.minor, r.in, true);
        r.peerSends(peer.seal(22, row.record));
        RecordingLog log;
        EXPECT_FALSE(r.read(false, log)) << log.text();
        EXPECT_TRUE(hasLine(log, row.line)) << log.text();
        PeerProtection open(s, row.minor, r.out, false);
        int type = 0;
        std::string plain;
        ASSERT_TRUE(open.open(r.peerReadsRecord(), type, plain));
        EXPECT_EQ(type, 21);
        EXPECT_EQ(toHex(bytesFrom(plain)), toHex(Bytes{2, row.alert}));
        EXPECT_EQ(toHex(zvtest::bytesOfDb(TlsProtocolTestAccess::serverTrafficSecret(r.tls))),
                  toHex(r.serverSecret));
    }
}

// A KeyUpdate split over two records is whole only in the second, at its
// end: accepted, and the next record is under the new keys.
TEST(TlsKeyUpdate, UpdateSplitOverTwoRecordsIsAccepted) {
    const TlsCipherSuiteInfo& s = zvtest::kTls13Aes128Gcm;
    Tls13Rig r(s);
    const std::vector<std::string> ref = pythonUpdates(s, r.serverSecret, 1);
    ASSERT_EQ(ref.size(), 3u);
    PeerProtection peer0(s, 4, r.in, true);
    PeerProtection peer1(s, 4, keysOf(ref, 0), true);
    std::string wire = peer0.seal(22, kUpdateNotRequested.substr(0, 3));
    wire += peer0.seal(22, kUpdateNotRequested.substr(3));
    wire += peer1.seal(23, "whole");
    r.peerSends(wire);
    RecordingLog log;
    std::string got;
    ASSERT_TRUE(r.receive(5, got, log)) << log.text();
    EXPECT_EQ(got, "whole");
}

// ---- Live: openssl s_server ----

// s_server over TLS 1.3 with a key log, reading its commands and the lines it
// sends from a pipe the test writes: "k" sends a KeyUpdate, "K" one that asks
// for ours, any other line goes to the client; what the client sends is
// printed to its log.
class KeyUpdateServer {
public:
    explicit KeyUpdateServer(const std::string& suite) {
        bool made = false;
        zvtest::runCommand(
            "timeout 60 openssl req -x509 -newkey ec -pkeyopt "
            "ec_paramgen_curve:P-256 -nodes -keyout '" +
                dir.file("key.pem") + "' -out '" + dir.file("cert.pem") +
                "' -days 2 -subj /CN=localhost 2>/dev/null",
            &made);
        EXPECT_TRUE(made);
        const std::string fifo = dir.file("commands");
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        commands = ::open(fifo.c_str(), O_RDWR);
        EXPECT_GE(commands, 0);
        keylog = dir.file("keylog.txt");
        peer.logPath = dir.file("s_server.log");
        const std::string cmd =
            "exec timeout 60 openssl s_server -accept 127.0.0.1:{port} -cert '" +
            dir.file("cert.pem") + "' -key '" + dir.file("key.pem") + "' -tls1_3 -ciphersuites " +
            suite + " -keylogfile '" + keylog + "' -naccept 1 < '" + fifo + "'";
        started = made && commands >= 0 && peer.startListening({"sh", "-c", cmd});
    }
    ~KeyUpdateServer() {
        peer.stop();
        if (commands >= 0) {
            ::close(commands);
        }
    }
    // One line for s_server's stdin (read by it in one read).
    bool type(const std::string& line) {
        const std::string text = line + "\n";
        return ::write(commands, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Waits (5 s at most) until s_server printed the text.
    bool printed(const std::string& text) {
        for (int i = 0; i < 100; ++i) {
            if (zvtest::TempDir::read(peer.logPath).find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The secret of a key-log line with this label, or empty.
    Bytes logged(const std::string& label) const {
        for (const std::string& line : zvtest::splitLines(zvtest::TempDir::read(keylog))) {
            if (line.compare(0, label.size() + 1, label + " ") == 0) {
                const size_t sp = line.rfind(' ');
                return fromHex(line.substr(sp + 1));
            }
        }
        return {};
    }

    zvtest::TempDir dir;
    zvtest::PeerProcess peer;
    std::string keylog;
    int commands = -1;
    bool started = false;
};

// Updates the server sends in the middle of a connection, with and without a
// request for ours: the lines it sends after each arrive intact, the lines we
// send after answering a request are printed by s_server (which decrypts them
// only with our next keys), and both secrets end where python's chain from
// the key log's first application secrets ends.
TEST(TlsKeyUpdateLive, OpensslServerUpdatesMidConnection) {
    const char* const suites[] = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                  "TLS_CHACHA20_POLY1305_SHA256"};
    for (const char* suite : suites) {
        SCOPED_TRACE(suite);
        KeyUpdateServer server(suite);
        ASSERT_TRUE(server.started);
        TlsEndpoint ep;
        TlsProtocol tls;
        SocketParams sp(nullptr);
        RecordingLog log;
        log.m_uncommonOptions.setString("EnableTls13");
        _clsTls settings;
        ASSERT_TRUE(zvtest::connectLoopbackClient(ep, tls, server.peer.port(), sp, log));
        ASSERT_TRUE(
            tls.clientHandshake(false, StringBuffer("localhost"), ep, settings, 10000, sp, log))
            << log.text();
        ASSERT_STREQ(tls.suite().name, suite);

        std::string got;
        auto receiveLine = [&](const std::string& line) {
            for (int i = 0; i < 20 && got.find(line + "\n") == std::string::npos; ++i) {
                DataBuffer out;
                bool reneg = false;
                if (!tls.receiveApplicationData(ep, out, 5000, false, reneg, sp, log)) {
                    break;
                }
                got.append(reinterpret_cast<const char*>(out.getData()), out.getSize());
            }
            return got.find(line + "\n") != std::string::npos;
        };
        // Records read and dispatched one at a time until the server's
        // KeyUpdate has moved its secret on (its tickets came before the
        // first line, so it is the next record).
        auto readUpdate = [&]() {
            const std::string before =
                toHex(zvtest::bytesOfDb(TlsProtocolTestAccess::serverTrafficSecret(tls)));
            for (int i = 0; i < 5; ++i) {
                TlsIncomingSummary summary;
                if (!tls.readIncomingMessages(false, ep, 5000, sp, summary, log) ||
                    TlsProtocolTestAccess::handshakeQueue(tls).getSize() != 0) {
                    return false;
                }
                if (toHex(zvtest::bytesOfDb(TlsProtocolTestAccess::serverTrafficSecret(tls))) !=
                    before) {
                    return true;
                }
            }
            return false;
        };
        ASSERT_TRUE(server.type("before-updates"));
        ASSERT_TRUE(receiveLine("before-updates")) << log.text();

        // Updates of both kinds, each kind twice in a row, a line after each.
        const std::string commands = "kkKKkK";
        int serverUpdates = 0;
        int ourUpdates = 0;
        for (size_t i = 0; i < commands.size(); ++i) {
            const char c = commands[i];
            SCOPED_TRACE(std::string(1, c) + " #" + std::to_string(i));
            ASSERT_TRUE(server.type(std::string(1, c)));
            ASSERT_TRUE(readUpdate()) << log.text();
            ++serverUpdates;
            EXPECT_EQ(TlsProtocolTestAccess::currentRead(tls)->m_seqNum, 0u);
            const std::string line = "server-line-" + std::to_string(i);
            ASSERT_TRUE(server.type(line));
            ASSERT_TRUE(receiveLine(line)) << log.text();
            if (c == 'K') {
                ++ourUpdates;
                // Our answer went out first, and its keys are in force.
                EXPECT_EQ(TlsProtocolTestAccess::currentWrite(tls)->m_seqNum, 0u);
                const std::string mine = "client-line-" + std::to_string(i) + "\n";
                ASSERT_TRUE(tls.sendApplicationData(reinterpret_cast<const uint8_t*>(mine.data()),
                                                    static_cast<uint32_t>(mine.size()), ep, 5000,
                                                    sp, log));
                EXPECT_TRUE(server.printed(mine)) << zvtest::TempDir::read(server.peer.logPath);
            }
        }
        // The secrets kept are python's chains from the first application
        // secrets of the key log.
        const TlsCipherSuiteInfo& s = tls.suite();
        const Bytes server0 = server.logged("SERVER_TRAFFIC_SECRET_0");
        const Bytes client0 = server.logged("CLIENT_TRAFFIC_SECRET_0");
        ASSERT_FALSE(server0.empty());
        ASSERT_FALSE(client0.empty());
        const std::vector<std::string> serverRef = pythonUpdates(s, server0, serverUpdates);
        const std::vector<std::string> clientRef = pythonUpdates(s, client0, ourUpdates);
        ASSERT_EQ(serverRef.size(), static_cast<size_t>(3 * serverUpdates));
        ASSERT_EQ(clientRef.size(), static_cast<size_t>(3 * ourUpdates));
        EXPECT_EQ(toHex(zvtest::bytesOfDb(TlsProtocolTestAccess::serverTrafficSecret(tls))),
                  serverRef[3 * (serverUpdates - 1)]);
        EXPECT_EQ(toHex(zvtest::bytesOfDb(TlsProtocolTestAccess::clientTrafficSecret(tls))),
                  clientRef[3 * (ourUpdates - 1)]);
        // The connection goes on: one more line each way.
        ASSERT_TRUE(server.type("after-updates"));
        EXPECT_TRUE(receiveLine("after-updates")) << log.text();
        const std::string last = "client-after-updates\n";
        ASSERT_TRUE(tls.sendApplicationData(reinterpret_cast<const uint8_t*>(last.data()),
                                            static_cast<uint32_t>(last.size()), ep, 5000, sp, log));
        EXPECT_TRUE(server.printed(last));
    }
}

}  // namespace
}  // namespace zavora
