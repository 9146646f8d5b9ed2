// The TLS 1.3 key schedule against references we did not write: openssl's
// HKDF and TLS13-KDF for the two HKDF steps, a python re-derivation with
// python3-cryptography's HKDF for a whole schedule, and the python record
// reference decrypting records protected with the keys we install.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log/LogNull.h"
#include "net/tls/TlsKeyTestUtil.h"
#include "net/tls/TlsProtocolTestAccess.h"
#include "net/tls/TlsTestUtil.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

using zvtest::Bytes;
using zvtest::dbBytes;
using zvtest::EngineRig;
using zvtest::hasLine;
using zvtest::randomBytes;
using zvtest::RecordingLog;
using zvtest::toHex;

// The id is split into its two wire bytes, high byte first, so 0x1302 is looked up as 0x13, 0x02.
// The result is null for an id the table does not hold. Most tests dereference it at once and so
// must pass a listed id; the failure test checks for null.
const TlsCipherSuiteInfo* row(uint16_t id) {
    return TlsProtocol::findCipherSuite(static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id));
}

TEST(Tls13Hkdf, ExtractEqualsOpenssl) {
    struct Case {
        HashAlgorithmId hash;
        const char* digest;
        size_t saltLen;
        size_t ikmLen;
    };
    // Hash id 7 goes with SHA256 and 2 with SHA384. The salt is the HMAC key of the extract step,
    // so its lengths matter: hash length, empty, an odd 13 bytes that HMAC pads, and 200 bytes,
    // which exceeds SHA-384's 128-byte block and is therefore hashed before use.
    const Case cases[] = {{7, "SHA256", 32, 32}, {7, "SHA256", 0, 32}, {7, "SHA256", 13, 100},
                          {2, "SHA384", 48, 48}, {2, "SHA384", 0, 48}, {2, "SHA384", 200, 1}};
    // Each buffer takes its own seed, so salt and key material differ within a case and no case
    // repeats another's input.
    uint64_t seed = 10;
    for (const Case& c : cases) {
        const Bytes salt = randomBytes(c.saltLen, seed++);
        const Bytes ikm = randomBytes(c.ikmLen, seed++);
        const uint32_t n = hashLength(c.hash);
        // With an empty salt the hexsalt option is left out altogether. The two sides still agree,
        // because HMAC pads a short key with zeros and an absent salt is therefore the same key as
        // a hash-length salt of zeros.
        const Bytes want =
            zvtest::opensslKdf(n,
                               std::string("-kdfopt digest:") + c.digest +
                                   " -kdfopt mode:EXTRACT_ONLY -kdfopt hexkey:" + toHex(ikm) +
                                   (salt.empty() ? "" : " -kdfopt hexsalt:" + toHex(salt)),
                               "HKDF");
        // 64 bytes leave room for either hash; just the first n, 32 or 48, are compared.
        uint8_t out[64];
        LogNull log;
        ASSERT_TRUE(Tls13HkdfExtract(out, salt.data(), static_cast<uint32_t>(salt.size()),
                                     ikm.data(), static_cast<uint32_t>(ikm.size()), c.hash, log));
        EXPECT_EQ(toHex(Bytes(out, out + n)), toHex(want)) << c.digest << " " << c.saltLen;
    }
    // Missing input key material is hash-length zero bytes.
    uint8_t a[32];
    uint8_t b[32];
    const uint8_t zeros[32] = {};
    LogNull log;
    // The salt alone would prove nothing here, since HMAC pads an empty key to the same block as
    // 32 zeros. The key material is the HMAC message, where no bytes and 32 zero bytes give
    // different results, so the equality below holds because the function puts in the zeros
    // itself.
    ASSERT_TRUE(Tls13HkdfExtract(a, nullptr, 0, nullptr, 0, 7, log));
    ASSERT_TRUE(Tls13HkdfExtract(b, zeros, 32, zeros, 32, 7, log));
    EXPECT_EQ(toHex(Bytes(a, a + 32)), toHex(Bytes(b, b + 32)));
}

TEST(Tls13Hkdf, ExpandLabelEqualsOpensslTls13Kdf) {
    struct Case {
        HashAlgorithmId hash;
        const char* digest;
        const char* label;
        size_t contextLen;
        uint32_t outLen;
    };
    // The output lengths cover each shape of the expand loop: 12 and 16 cut the first block short,
    // 32 and 48 fill one block exactly, 100 bytes of SHA-256 take four blocks (three give 96) and
    // 200 bytes of SHA-384 take five (four give 192).
    const Case cases[] = {
        {7, "SHA256", "key", 0, 16},       {7, "SHA256", "iv", 0, 12},
        {7, "SHA256", "finished", 0, 32},  {7, "SHA256", "c hs traffic", 32, 32},
        {7, "SHA256", "derived", 32, 100}, {2, "SHA384", "c ap traffic", 48, 48},
        {2, "SHA384", "key", 0, 32},       {2, "SHA384", "s ap traffic", 48, 200},
    };
    uint64_t seed = 40;
    for (const Case& c : cases) {
        const uint32_t hLen = hashLength(c.hash);
        const Bytes secret = randomBytes(hLen, seed++);
        const Bytes context = randomBytes(c.contextLen, seed++);
        // EXPAND_ONLY makes openssl take the secret as it is, without an extract step first. The
        // prefix and the label are quoted because they contain spaces, and the space that ends
        // "tls13 " is part of the bytes that go into the label.
        const Bytes want =
            zvtest::opensslKdf(c.outLen,
                               std::string("-kdfopt digest:") + c.digest +
                                   " -kdfopt mode:EXPAND_ONLY -kdfopt hexkey:" + toHex(secret) +
                                   " -kdfopt 'prefix:tls13 ' -kdfopt 'label:" + c.label +
                                   "' -kdfopt hexdata:" + toHex(context),
                               "TLS13-KDF");
        Bytes out(c.outLen);
        ASSERT_TRUE(hkdfExpandLabel(out.data(), c.outLen, secret.data(), hLen, "tls13 ", c.label,
                                    context.data(), static_cast<uint32_t>(context.size()), c.hash));
        EXPECT_EQ(toHex(out), toHex(want)) << c.label << " " << c.outLen;
    }
}

// An HkdfLabel is at most 112 bytes: the longest label used here with its
// prefix and a 48-byte context takes 70. Beyond it, and for an empty output,
// the call fails without writing.
TEST(Tls13Hkdf, ExpandLabelRefusesOversizedLabelsAndEmptyOutput) {
    const Bytes secret = randomBytes(32, 1);
    // The 4 in the sum is the 2-byte output length plus one length byte each for the label and the
    // context; 6 is the prefix "tls13 ". This label sits exactly on the limit, so it must still be
    // accepted.
    const std::string label(52, 'x');  // 4 + 6 + 52 + 50 = 112
    const Bytes context = randomBytes(50, 2);
    Bytes out(32, 0);
    EXPECT_TRUE(hkdfExpandLabel(out.data(), 32, secret.data(), 32, "tls13 ", label.c_str(),
                                context.data(), 50, 7));
    // The successful call filled the buffer. Zeroing it again is what lets the comparison after
    // the next call show that a refused call wrote nothing.
    std::fill(out.begin(), out.end(), 0);
    // One more character makes 4 + 6 + 53 + 50 = 113 bytes, the smallest size that is refused.
    EXPECT_FALSE(hkdfExpandLabel(out.data(), 32, secret.data(), 32, "tls13 ", (label + "y").c_str(),
                                 context.data(), 50, 7));
    EXPECT_EQ(toHex(out), toHex(Bytes(32, 0)));
    EXPECT_FALSE(hkdfExpandLabel(out.data(), 0, secret.data(), 32, "tls13 ", "key", nullptr, 0, 7));
    // A null output is refused even when the length asked for is valid.
    EXPECT_FALSE(hkdfExpandLabel(nullptr, 16, secret.data(), 32, "tls13 ", "key", nullptr, 0, 7));
}

// The python re-derivation of a whole schedule. Prints, one a line: the
// client and server handshake traffic secrets, their keys and IVs, the
// finished keys, the server's verify data, the application traffic
// secrets, their keys and IVs, and the client's verify data.
std::vector<std::string> pythonSchedule(const TlsCipherSuiteInfo& s, const Bytes& shared,
                                        const Bytes& throughServerHello,
                                        const Bytes& beforeFinished, const Bytes& throughFinished) {
    // A prfHashId of 2 selects SHA-384 with 48-byte secrets, and any other value is treated as
    // SHA-256 with 32. The transcripts go in unhashed: throughServerHello feeds the handshake
    // traffic secrets, beforeFinished the server's verify data, and throughFinished both the
    // application secrets and the client's verify data.
    const bool sha384 = s.prfHashId == 2;
    const std::string py = std::string(
                               "from cryptography.hazmat.primitives import hashes, hmac\n"
                               "from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand\n"
                               "import hashlib\n") +
                           "H = hashes." + (sha384 ? "SHA384" : "SHA256") + "\nhf = hashlib." +
                           (sha384 ? "sha384" : "sha256") + "\nhl = " + (sha384 ? "48" : "32") +
                           "\nkeylen = " + std::to_string(s.keyLen) + "\nshared = bytes.fromhex('" +
                           toHex(shared) + "')\nt_sh = bytes.fromhex('" +
                           toHex(throughServerHello) + "')\nt_before = bytes.fromhex('" +
                           toHex(beforeFinished) + "')\nt_fin = bytes.fromhex('" +
                           toHex(throughFinished) + "')\n" + R"(
def mac(key, data):
    h = hmac.HMAC(key, H())
    h.update(data)
    return h.finalize()
def extract(salt, ikm):
    return mac(salt, ikm)
def expand_label(secret, label, ctx, n):
    full = b'tls13 ' + label
    info = n.to_bytes(2, 'big') + bytes([len(full)]) + full + bytes([len(ctx)]) + ctx
    return HKDFExpand(H(), n, info).derive(secret)
def derive_secret(secret, label, msgs):
    return expand_label(secret, label, hf(msgs).digest(), hl)
zero = bytes(hl)
early = extract(zero, zero)
hs = extract(derive_secret(early, b'derived', b''), shared)
chs = derive_secret(hs, b'c hs traffic', t_sh)
shs = derive_secret(hs, b's hs traffic', t_sh)
cfk = expand_label(chs, b'finished', b'', hl)
sfk = expand_label(shs, b'finished', b'', hl)
master = extract(derive_secret(hs, b'derived', b''), zero)
cap = derive_secret(master, b'c ap traffic', t_fin)
sap = derive_secret(master, b's ap traffic', t_fin)
out = [chs, shs]
for sec in (chs, shs):
    out.append(expand_label(sec, b'key', b'', keylen))
for sec in (chs, shs):
    out.append(expand_label(sec, b'iv', b'', 12))
out += [cfk, sfk, mac(sfk, hf(t_before).digest()), cap, sap]
for sec in (cap, sap):
    out.append(expand_label(sec, b'key', b'', keylen))
for sec in (cap, sap):
    out.append(expand_label(sec, b'iv', b'', 12))
out.append(mac(cfk, hf(t_fin).digest()))
for b in out:
    print(b.hex())
)";
    // A gtest ASSERT cannot be used in a function that returns a value, so a failed script is
    // recorded here and the lines are returned regardless. Callers therefore check for 16 lines
    // before they index. They address the lines by position, from 0 for the client handshake
    // secret to 15 for the client's verify data, so the print order must not change alone.
    bool ok = false;
    const std::vector<std::string> lines = zvtest::splitLines(zvtest::runPython(py, &ok));
    EXPECT_TRUE(ok);
    return lines;
}

// One whole client schedule per TLS 1.3 suite, from a given shared secret
// and transcript, equals python's; records sealed with the handshake keys
// and then with the application keys open in the python record reference,
// and records python seals with the server's handshake keys open here.
TEST(Tls13KeySchedule, AWholeScheduleEqualsPythonForEverySuite) {
    // A pass uses seven seeds, five in the block below and one for each plaintext, so the second
    // suite starts at 107 and shares no input with the first.
    uint64_t seed = 100;
    for (uint16_t id : {0x1301, 0x1302, 0x1303}) {
        const TlsCipherSuiteInfo& s = *row(id);
        SCOPED_TRACE(s.name);
        const uint32_t hLen = hashLength(tls::prfHashOf(s.prfHashId));
        EngineRig r;
        zvtest::setHellos(r.tls, randomBytes(32, seed), randomBytes(32, seed + 1), 4, s);
        TlsProtocolTestAccess::suite(r.tls) = kTlsNullSuite;  // taken from the ServerHello
        const Bytes shared = randomBytes(32, seed + 2);
        const Bytes hellos = randomBytes(250, seed + 3);
        const Bytes middle = randomBytes(900, seed + 4);
        seed += 5;
        // The shared secret goes into the premaster secret buffer, where the schedule looks for
        // it. The transcript is hashed and not parsed, so random bytes do for the hellos.
        zvtest::setBuffer(TlsProtocolTestAccess::premasterSecret(r.tls), shared);
        zvtest::setBuffer(TlsProtocolTestAccess::handshakeMessages(r.tls), hellos);
        RecordingLog log;
        ASSERT_TRUE(r.tls.compute_early_traffic_secret(log)) << log.text();
        // The suite was blanked above, so this id can have come only from the lookup that
        // compute_early_traffic_secret makes.
        EXPECT_EQ(r.tls.suite().suiteId, id);
        // The shared secret has become the handshake secret.
        EXPECT_EQ(TlsProtocolTestAccess::premasterSecret(r.tls).getSize(), hLen);
        // For the SHA-256 suites the shared secret and the handshake secret are both 32 bytes
        // long, so the size check cannot tell them apart and the contents must be compared as
        // well.
        EXPECT_NE(toHex(dbBytes(TlsProtocolTestAccess::premasterSecret(r.tls))), toHex(shared));
        // These have to be copied now: the application secrets, keys and IVs are later written to
        // the same fields. The array keeps python's order, client key, server key, client IV,
        // server IV, so that hsKeys[i] matches ref[2 + i] further down.
        const Bytes chs = dbBytes(TlsProtocolTestAccess::clientTrafficSecret(r.tls));
        const Bytes shs = dbBytes(TlsProtocolTestAccess::serverTrafficSecret(r.tls));
        const Bytes hsKeys[4] = {dbBytes(TlsProtocolTestAccess::clientWriteKey(r.tls)),
                                 dbBytes(TlsProtocolTestAccess::serverWriteKey(r.tls)),
                                 dbBytes(TlsProtocolTestAccess::clientWriteIv(r.tls)),
                                 dbBytes(TlsProtocolTestAccess::serverWriteIv(r.tls))};
        // One call derives the handshake keys and also switches both directions to them, so the
        // record below is sealed without a separate install step.
        ASSERT_TRUE(TlsProtocolTestAccess::currentWrite(r.tls)->m_cipherActive);
        ASSERT_TRUE(TlsProtocolTestAccess::currentRead(r.tls)->m_cipherActive);

        // A record with the handshake keys.
        const Bytes hsPlain = randomBytes(300, seed++);
        const uint8_t* hsData = hsPlain.data();
        ASSERT_TRUE(r.tls.sendTlsMessage(*TlsProtocolTestAccess::currentWrite(r.tls), hsData, 300,
                                         tls::kHandshake, 3, 4, r.ep, 3000, r.sp, log));
        // The record is kept as bytes and opened at the end of the loop body, so that one
        // reference run covers it together with the application record.
        const std::string hsRecord = r.peerReadsRecord();

        // A handshake message python seals with the server's handshake keys.
        zvtest::RefTask serverTask;
        serverTask.name = "server";
        // With check off, the reference seals the listed records and returns them as hex, in place
        // of opening a given stream and answering "ok".
        serverTask.check = false;
        serverTask.suite = &s;
        serverTask.minor = 4;
        serverTask.keys.key = hsKeys[1];
        serverTask.keys.iv = hsKeys[3];
        // The verify data is 32 bytes of 'f' for every suite, although SHA-384 needs 48. Reading
        // and queueing a Finished do not judge its contents, so this tests the record keys alone.
        const Bytes serverMsg =
            zvtest::bytesFrom(zvtest::handshakeMessage(tls::kFinished, std::string(32, 'f')));
        serverTask.records.push_back({tls::kHandshake, serverMsg, ""});
        r.peerSends(zvtest::fromHex(zvtest::runReference({serverTask})["server"]));
        // Where a client takes a message under the server's handshake keys.
        TlsProtocolTestAccess::recordState(r.tls) = TlsRecordState::Client13AwaitFinished;
        ASSERT_TRUE(r.read(true, log)) << log.text();
        ASSERT_EQ(TlsProtocolTestAccess::handshakeQueue(r.tls).getSize(), 1);
        TlsFinished* got = r.tls.dequeueFinished(log);
        ASSERT_NE(got, nullptr);
        // The length is the one the message carried, also under the SHA-384 suite. It is
        // tls13CheckServerFinished that compares it with the hash length.
        EXPECT_EQ(got->m_verifyDataLen, 32u);
        got->decRefCount();

        // The server's flight, then its Finished.
        Bytes transcript = zvtest::concat(hellos, middle);
        // The transcript is set as a whole, so whatever the record exchange above added to it has
        // no part in the hashes below.
        zvtest::setBuffer(TlsProtocolTestAccess::handshakeMessages(r.tls), transcript);
        // This marks where the server's verify data stops hashing. It stays at 250 + 900 = 1150
        // while the transcript grows to 1186 bytes with a SHA-256 Finished or 1202 with a SHA-384
        // one; hashing to the end would make the server's own Finished cover itself.
        TlsProtocolTestAccess::lenBeforeFinished(r.tls) = static_cast<uint32_t>(transcript.size());
        // The verify data comes from python below; its message is 4 + hLen.
        Bytes finHeader = {20, 0, 0, static_cast<uint8_t>(hLen)};

        // First pass: the server's verify data (it covers the transcript
        // before the Finished only); the second pass runs over the
        // transcript that holds the Finished.
        std::vector<std::string> ref = pythonSchedule(s, shared, hellos, transcript, transcript);
        ASSERT_EQ(ref.size(), 16u);
        const Bytes serverVerify = zvtest::fromHex(ref[8]);
        Bytes finMessage = zvtest::concat(finHeader, serverVerify);
        const Bytes throughFinished = zvtest::concat(transcript, finMessage);
        ref = pythonSchedule(s, shared, hellos, transcript, throughFinished);
        ASSERT_EQ(ref.size(), 16u);
        EXPECT_EQ(toHex(chs), ref[0]);
        EXPECT_EQ(toHex(shs), ref[1]);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(toHex(hsKeys[i]), ref[2 + i]) << "handshake key/iv " << i;
        }
        // The Finished is in the transcript before it is checked, so the check passes only if it
        // stops at the marked length.
        zvtest::setBuffer(TlsProtocolTestAccess::handshakeMessages(r.tls), throughFinished);

        TlsFinished* fin = TlsFinished::createNew();
        std::copy(serverVerify.begin(), serverVerify.end(), fin->m_verifyData);
        fin->m_verifyDataLen = hLen;
        // This must run before crypto_calcs_after_finished. It derives both finished keys from the
        // handshake traffic secrets, which that call replaces with the application ones, and the
        // client's verify data further down still needs the client's finished key.
        ASSERT_TRUE(TlsProtocolTestAccess::keys(r.tls).tls13CheckServerFinished(*fin, log))
            << log.text();
        fin->decRefCount();
        EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::clientFinishedKey(r.tls))), ref[6]);
        EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::serverFinishedKey(r.tls))), ref[7]);

        // With debug logging the application keys and IVs are named as
        // they are derived: both keys, then both IVs.
        RecordingLog debugLog;
        debugLog.m_debugLogging = true;
        ASSERT_TRUE(TlsProtocolTestAccess::keys(r.tls).crypto_calcs_after_finished(debugLog))
            << debugLog.text();
        {
            const std::string text = debugLog.text();
            size_t at = 0;
            for (const char* step : {"derive the client key...", "derive the server key...",
                                     "derive the client IV...", "derive the server IV..."}) {
                // Each search starts at the previous match, so a step logged out of turn is not
                // found. After one miss the position is npos and the remaining steps fail too,
                // which makes the first failure reported the one to look at.
                at = text.find(step, at);
                EXPECT_NE(at, std::string::npos) << step << "\n" << text;
            }
        }
        EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::clientTrafficSecret(r.tls))), ref[9]);
        EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::serverTrafficSecret(r.tls))), ref[10]);
        EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::clientWriteKey(r.tls))), ref[11]);
        EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::serverWriteKey(r.tls))), ref[12]);
        EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::clientWriteIv(r.tls))), ref[13]);
        EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::serverWriteIv(r.tls))), ref[14]);
        EXPECT_EQ(TlsProtocolTestAccess::clientWriteKey(r.tls).getSize(), s.keyLen);
        EXPECT_EQ(TlsProtocolTestAccess::clientWriteIv(r.tls).getSize(), 12u);

        uint8_t verify[64];
        uint32_t verifyLen = 0;
        ASSERT_TRUE(
            TlsProtocolTestAccess::keys(r.tls).tls13ClientVerifyData(verify, verifyLen, log));
        EXPECT_EQ(verifyLen, hLen);
        EXPECT_EQ(toHex(Bytes(verify, verify + verifyLen)), ref[15]);

        // The application keys, installed, protect the next record from
        // sequence number 0.
        ASSERT_TRUE(r.tls.installTls13KeysAndIvs(log));
        // The handshake record already used number 0 in this direction, so a 0 here means the
        // counter was restarted with the new keys. The number is part of each record's nonce, and
        // a peer that counts from 0 could not open the record otherwise.
        EXPECT_EQ(TlsProtocolTestAccess::currentWrite(r.tls)->m_seqNum, 0u);
        const Bytes appPlain = randomBytes(1000, seed++);
        ASSERT_TRUE(r.tls.sendTlsMessage(*TlsProtocolTestAccess::currentWrite(r.tls),
                                         appPlain.data(), 1000, tls::kApplicationData, 3, 4, r.ep,
                                         3000, r.sp, log));
        const std::string appRecord = r.peerReadsRecord();

        zvtest::RefTask hsTask;
        hsTask.name = "hs";
        hsTask.suite = &s;
        hsTask.minor = 4;
        hsTask.keys.key = hsKeys[0];
        hsTask.keys.iv = hsKeys[2];
        hsTask.stream = zvtest::bytesFrom(hsRecord);
        hsTask.records.push_back({tls::kHandshake, hsPlain, ""});
        // The copy keeps the suite and version and replaces the rest. Its key and IV come from
        // python and not from the engine, so an "ok" shows that the keys in force on the wire, and
        // not just the stored fields, are the right ones.
        zvtest::RefTask appTask = hsTask;
        appTask.name = "app";
        appTask.keys.key = zvtest::fromHex(ref[11]);
        appTask.keys.iv = zvtest::fromHex(ref[13]);
        appTask.stream = zvtest::bytesFrom(appRecord);
        appTask.records = {{tls::kApplicationData, appPlain, ""}};
        std::map<std::string, std::string> result = zvtest::runReference({hsTask, appTask});
        EXPECT_EQ(result["hs"], "ok");
        EXPECT_EQ(result["app"], "ok");
    }
}

// After the server's Finished: the application secrets cover the transcript
// through it; a CertificateRequest is answered by a Certificate with its
// context and no certificates, sealed with the client handshake keys in the
// record of the client's Finished, whose verify data covers it. Python
// re-derives the schedule and opens the record.
TEST(Tls13KeySchedule, TheCertificateAnsweringARequestGoesBeforeTheClientFinished) {
    struct Case {
        uint16_t suite;
        bool request;
        Bytes context;
    };
    // An empty context and a 3-byte one exercise both forms of the echoed context. The last case
    // has no request, so no Certificate may be sent.
    const Case cases[] = {
        {0x1301, true, {}},
        {0x1302, true, {0xc1, 0xc2, 0xc3}},
        {0x1303, false, {}},
    };
    uint64_t seed = 500;
    for (const Case& c : cases) {
        const TlsCipherSuiteInfo& s = *row(c.suite);
        SCOPED_TRACE(std::string(s.name) + (c.request ? " with a request" : " without"));
        const uint32_t hLen = hashLength(tls::prfHashOf(s.prfHashId));
        EngineRig r;
        zvtest::setHellos(r.tls, randomBytes(32, seed), randomBytes(32, seed + 1), 4, s);
        const Bytes shared = randomBytes(32, seed + 2);
        const Bytes hellos = randomBytes(200, seed + 3);
        const Bytes transcript = zvtest::concat(hellos, randomBytes(700, seed + 4));
        seed += 5;
        zvtest::setBuffer(TlsProtocolTestAccess::premasterSecret(r.tls), shared);
        zvtest::setBuffer(TlsProtocolTestAccess::handshakeMessages(r.tls), hellos);
        RecordingLog log;
        ASSERT_TRUE(r.tls.compute_early_traffic_secret(log)) << log.text();
        // The client's handshake key and IV are saved here because tls13ProcessFinished ends with
        // the application keys in their place, while the flight it sends is sealed with these.
        const Bytes clientHsKey = dbBytes(TlsProtocolTestAccess::clientWriteKey(r.tls));
        const Bytes clientHsIv = dbBytes(TlsProtocolTestAccess::clientWriteIv(r.tls));

        // The server's Finished, its verify data from python.
        std::vector<std::string> ref = pythonSchedule(s, shared, hellos, transcript, transcript);
        ASSERT_EQ(ref.size(), 16u);
        const Bytes serverVerify = zvtest::fromHex(ref[8]);
        // A handshake header is the type, 20 for Finished, and a 3-byte length. The hash length is
        // 32 or 48 and fits the last byte.
        const Bytes serverFin =
            zvtest::concat({20, 0, 0, static_cast<uint8_t>(hLen)}, serverVerify);
        const Bytes throughFinished = zvtest::concat(transcript, serverFin);
        zvtest::setBuffer(TlsProtocolTestAccess::handshakeMessages(r.tls), throughFinished);
        TlsProtocolTestAccess::lenBeforeFinished(r.tls) = static_cast<uint32_t>(transcript.size());
        // The body is passed without its 4-byte header. The transcript set above already holds the
        // complete message, and the transcript comparison near the end would fail if it were added
        // a second time.
        ASSERT_TRUE(r.tls.processHandshakeMessage(tls::kFinished, serverVerify.data(), hLen, r.ep,
                                                  r.sp, log));
        Bytes certificate;
        if (c.request) {
            TlsProtocolTestAccess::certificateRequest(r.tls) = TlsCertificateRequest::createNew();
            zvtest::setBuffer(TlsProtocolTestAccess::certificateRequest(r.tls)->m_requestContext,
                              c.context);
            // The body is a context length byte, the context and a 3-byte list length of zero. For
            // the context c1 c2 c3 that makes 1 + 3 + 3 = 7, so the message is 11, 0, 0, 7, 3, c1,
            // c2, c3, 0, 0, 0. Without a request the buffer stays empty and the concatenations
            // below add nothing.
            certificate = {11, 0, 0, static_cast<uint8_t>(1 + c.context.size() + 3),
                           static_cast<uint8_t>(c.context.size())};
            certificate = zvtest::concat(zvtest::concat(certificate, c.context), {0, 0, 0});
        }
        // This one call checks the server's Finished, derives the application secrets, sends the
        // client's flight and changes keys. The order inside it matters, and the comparisons below
        // pin it down from the results.
        ASSERT_TRUE(r.tls.tls13ProcessFinished(r.ep, 3000, r.sp, log)) << log.text();
        EXPECT_EQ(zvtest::hasLine(log, "info: Sending 0-length certificate (this is normal)."),
                  c.request);

        // The application secrets: through the server's Finished, not the
        // Certificate.
        const std::vector<std::string> app =
            pythonSchedule(s, shared, hellos, transcript, throughFinished);
        ASSERT_EQ(app.size(), 16u);
        EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::clientTrafficSecret(r.tls))), app[9]);
        EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::serverTrafficSecret(r.tls))), app[10]);
        // The client's verify data: through its Certificate.
        const Bytes throughCertificate = zvtest::concat(throughFinished, certificate);
        const std::vector<std::string> fin =
            pythonSchedule(s, shared, hellos, transcript, throughCertificate);
        ASSERT_EQ(fin.size(), 16u);
        const Bytes clientFin =
            zvtest::concat({20, 0, 0, static_cast<uint8_t>(hLen)}, zvtest::fromHex(fin[15]));
        const Bytes flight = zvtest::concat(certificate, clientFin);
        // The client's own messages belong to the transcript too, in the order they were sent:
        // Certificate, if there is one, then Finished.
        EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::handshakeMessages(r.tls))),
                  toHex(zvtest::concat(throughFinished, flight)));

        // One record under the client handshake keys, sequence number 0.
        zvtest::RefTask task;
        task.name = "flight";
        task.suite = &s;
        task.minor = 4;
        task.keys.key = clientHsKey;
        task.keys.iv = clientHsIv;
        // A single record is read and must hold the whole flight, so a Certificate and a Finished
        // sent in separate records would fail here.
        task.stream = zvtest::bytesFrom(r.peerReadsRecord());
        task.records.push_back({tls::kHandshake, flight, ""});
        EXPECT_EQ(zvtest::runReference({task})["flight"], "ok");
        // The application keys are in force afterwards.
        EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::clientWriteKey(r.tls))), app[11]);
    }
}

TEST(Tls13KeySchedule, FinishedChecksLengthBeforeAnyHmacAndComparesTheData) {
    EngineRig r;
    zvtest::setHellos(r.tls, randomBytes(32, 1), randomBytes(32, 2), 4, *row(0x1302));
    zvtest::setBuffer(TlsProtocolTestAccess::premasterSecret(r.tls), randomBytes(32, 3));
    zvtest::setBuffer(TlsProtocolTestAccess::handshakeMessages(r.tls), randomBytes(100, 4));
    LogNull quiet;
    ASSERT_TRUE(r.tls.compute_early_traffic_secret(quiet));

    TlsFinished* fin = TlsFinished::createNew();
    fin->m_verifyDataLen = 32;  // SHA-384 wants 48
    RecordingLog log;
    EXPECT_FALSE(TlsProtocolTestAccess::keys(r.tls).tls13CheckServerFinished(*fin, log));
    EXPECT_TRUE(hasLine(log, "error: The verify data is not the expected size."));
    EXPECT_TRUE(hasLine(log, "data: verifyDataSz = 32"));
    EXPECT_TRUE(hasLine(log, "data: hashSz = 48"));
    // An empty finished key shows that the wrong length ended the check before anything was
    // derived.
    EXPECT_EQ(TlsProtocolTestAccess::clientFinishedKey(r.tls).getSize(), 0u);

    // With 48 bytes the length test passes and the check goes on to the comparison. The test never
    // fills in matching verify data, so that is where it must fail.
    fin->m_verifyDataLen = 48;
    log.reset();
    EXPECT_FALSE(TlsProtocolTestAccess::keys(r.tls).tls13CheckServerFinished(*fin, log));
    EXPECT_TRUE(hasLine(log, "error: Finished verify data does not match calculated verify data."));
    fin->decRefCount();
}

TEST(Tls13KeySchedule, FailuresOfTheFirstStepAreNamed) {
    struct Case {
        uint16_t suite;
        size_t sharedLen;
        const char* line;
    };
    // A TLS 1.2 suite is in the table but has no place in TLS 1.3.
    const Case cases[] = {
        {0xc02f, 32, "error: Unable to find cipher suite indicated in ServerHello."},
        {0x1234, 32, "error: Unable to find cipher suite indicated in ServerHello."},
        {0x1301, 0, "error: Failed to handshake secret."},
    };
    for (const Case& c : cases) {
        TlsProtocol tls;
        // An id that is not in the table, such as 0x1234, has no row to build a ServerHello from.
        // A null suite carrying the id takes its place, so the lookup under test still sees the
        // unknown value.
        TlsCipherSuiteInfo fake = kTlsNullSuite;
        fake.suiteId = c.suite;
        const TlsCipherSuiteInfo* known = row(c.suite);
        zvtest::setHellos(tls, randomBytes(32, 1), randomBytes(32, 2), 4,
                          known != nullptr ? *known : fake);
        // The third case has a valid suite and an empty shared secret, so it gets past the lookup
        // and fails at the handshake secret.
        zvtest::setBuffer(TlsProtocolTestAccess::premasterSecret(tls), randomBytes(c.sharedLen, 3));
        RecordingLog log;
        EXPECT_FALSE(tls.compute_early_traffic_secret(log));
        EXPECT_TRUE(hasLine(log, c.line)) << c.line << "\n" << log.text();
        // A failed first step must leave the write direction without an active cipher, whichever
        // stage it failed at.
        EXPECT_FALSE(TlsProtocolTestAccess::currentWrite(tls)->m_cipherActive);
    }
}

// RFC 8448 3 (simple 1-RTT handshake): the early secret, the first
// "derived" value (the same for every handshake with SHA-256) and the
// handshake secret of the RFC's (EC)DHE shared secret.
TEST(Tls13KeySchedule, Rfc8448EarlyDerivedAndHandshakeSecrets) {
    const char* kEarly = "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a";
    const char* kDerived = "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba";
    const char* kShared = "8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d";
    const char* kHandshake = "1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac";
    TlsProtocol tls;
    LogNull log;
    uint8_t derived[32];
    // The output length is encoded in the HkdfLabel and changes the result, so the match below
    // also shows that -1 asks for the hash length, 32 bytes here. The null message means the
    // context is the hash of no data.
    ASSERT_TRUE(TlsProtocolTestAccess::keys(tls).DeriveKeyMsg(
        derived, -1, zvtest::fromHex(kEarly).data(), "derived", nullptr, 0, 7, log));
    EXPECT_EQ(toHex(Bytes(derived, derived + 32)), kDerived);

    // The random hellos and transcript do not disturb the RFC's values: the early secret depends
    // on neither, and the handshake secret takes just the shared secret in addition. The traffic
    // secrets do hash the transcript and are not compared in this test.
    zvtest::setHellos(tls, randomBytes(32, 1), randomBytes(32, 2), 4, *row(0x1301));
    zvtest::setBuffer(TlsProtocolTestAccess::premasterSecret(tls), zvtest::fromHex(kShared));
    zvtest::setBuffer(TlsProtocolTestAccess::handshakeMessages(tls), randomBytes(200, 3));
    ASSERT_TRUE(tls.compute_early_traffic_secret(log));
    EXPECT_EQ(toHex(Bytes(TlsProtocolTestAccess::earlySecret(tls),
                          TlsProtocolTestAccess::earlySecret(tls) + 32)),
              kEarly);
    EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::premasterSecret(tls))), kHandshake);
}

// RFC 8448 3 (simple 1-RTT handshake) through the key schedule on its own,
// bound to a suite and version of the test's: from the (EC)DHE shared
// secret and the RFC's ClientHello and ServerHello to the handshake traffic
// secrets, their keys and IVs, and the finished keys.
TEST(Tls13KeySchedule, Rfc8448HandshakeTrafficKeysFromTheScheduleAlone) {
    const Bytes clientHello = zvtest::fromHex(
        "010000c00303cb34ecb1e78163ba1c38c6dacb196a6dffa21a8d9912ec18a2ef6283024dece7000006130113"
        "031302010000910000000b0009000006736572766572ff01000100000a00140012001d001700180019010001"
        "0101020103010400230000003300260024001d002099381de560e4bd43d23d8e435a7dbafeb3c06e51c13cae"
        "4d5413691e529aaf2c002b0003020304000d0020001e040305030603020308040805080604010501060102010"
        "402050206020202002d00020101001c00024001");
    const Bytes serverHello = zvtest::fromHex(
        "020000560303a6af06a4121860dc5e6e60249cd34c95930c8ac5cb1434dac155772ed3e2692800130100002e"
        "00330024001d0020c9828876112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f002b0002"
        "0304");
    // The sizes guard the pasted hex and the literal lengths used below. They follow from the
    // message headers: 0xc0 is 192 and 0x56 is 86, each plus 4 header bytes.
    ASSERT_EQ(clientHello.size(), 196u);
    ASSERT_EQ(serverHello.size(), 90u);
    TlsCipherSuiteInfo suite = *row(0x1301);
    int32_t minor = 4;
    TlsKeySchedule keys(suite, minor);
    ASSERT_TRUE(keys.transcript().append(clientHello.data(), 196));
    // The mark takes the transcript length at the moment of the call, so it has to come between
    // the two appends. Made after the second, it would record 286 instead of 196.
    keys.markBeforeReceived(tls::kServerHello);
    ASSERT_TRUE(keys.transcript().append(serverHello.data(), 90));
    EXPECT_EQ(keys.lenBeforeServerHello(), 196u);
    zvtest::setBuffer(keys.premasterSecret(),
                      zvtest::fromHex("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d"
                                      "63f537563efd46272900f89492d"));
    LogNull log;
    // The secrets replace the schedule's input in place: the premaster buffer holds the shared
    // secret before the call and the handshake secret after it.
    ASSERT_TRUE(keys.tls13HandshakeSecrets(log));
    EXPECT_EQ(toHex(dbBytes(keys.premasterSecret())),
              "1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac");
    EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::clientTrafficSecret(keys))),
              "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
    EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::serverTrafficSecret(keys))),
              "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");
    // True selects the client's key and IV, false the server's.
    EXPECT_EQ(toHex(dbBytes(keys.writeKey(true))), "dbfaa693d1762c5b666af5d950258d01");
    EXPECT_EQ(toHex(dbBytes(keys.writeIv(true))), "5bd3c71b836e0b76bb73265f");
    EXPECT_EQ(toHex(dbBytes(keys.writeKey(false))), "3fce516009c21727d0f2e4e86ee403bc");
    EXPECT_EQ(toHex(dbBytes(keys.writeIv(false))), "5d313eb2671276ee13000b30");

    // The finished keys come before the check of the server's verify data,
    // which a Finished of all zeros fails.
    TlsFinished* fin = TlsFinished::createNew();
    fin->m_verifyDataLen = 32;
    RecordingLog checkLog;
    // The finished keys depend on the handshake traffic secrets and on no later message, so they
    // can be compared with the RFC although the transcript ends at the ServerHello and the check
    // itself fails.
    EXPECT_FALSE(keys.tls13CheckServerFinished(*fin, checkLog));
    fin->decRefCount();
    EXPECT_TRUE(
        hasLine(checkLog, "error: Finished verify data does not match calculated verify data."));
    EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::clientFinishedKey(keys))),
              "b80ad01015fb2f0bd65ff7d4da5d6bf83f84821d1f87fdc7d3c75b5a7b42d9c4");
    EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::serverFinishedKey(keys))),
              "008d3b66f816ea559f96b537e885c31fc068bf492c652f01f288a1d8cdc19fc8");
}

}  // namespace
}  // namespace zavora
