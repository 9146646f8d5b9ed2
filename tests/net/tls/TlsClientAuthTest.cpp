// Client authentication of the TLS engine: the CertificateRequest parsers
// (types, signature pairs, CA names against python's DER, its short-message
// cases; the TLS 1.3 form with its context and its refusals), the choice of
// the CertificateVerify hash, and the CertificateVerify signatures of each
// protocol version checked with python3-cryptography over the same
// transcript.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/containers/zvStringTable.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "net/tls/TlsKeyTestUtil.h"
#include "net/tls/TlsProtocol.h"
#include "net/tls/TlsProtocolTestAccess.h"
#include "net/tls/TlsTestUtil.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace zavora {
namespace {

using zvtest::Bytes;
using zvtest::RecordingLog;
using zvtest::TempDir;

// DER of X.501 Names written by python3-cryptography.
Bytes nameDer(const std::string& rfc4514) {
    // Set by runCommand from how the python process ended; hex holds whatever the process wrote to
    // its standard output.
    bool ok = false;
    const std::string hex = zvtest::runCommand(
        "/usr/bin/python3 -c \"from cryptography import x509; import sys; "
        "sys.stdout.write(x509.Name.from_rfc4514_string('" +
            rfc4514 + "').public_bytes().hex())\"",
        &ok);
    // A non-fatal check, because gtest's ASSERT macros need a function that returns void. After a
    // failure the caller still gets a Bytes, made from whatever text came back.
    EXPECT_TRUE(ok) << hex;
    return zvtest::fromHex(hex);
}

// Appends v high byte first, as TLS length fields are written: 0x0102 becomes 01 02. The casts
// drop everything above 16 bits, so callers must stay at or below 65535.
void put16(Bytes& b, size_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// A TLS 1.2 CertificateRequest body.
Bytes certRequest(const Bytes& types, const Bytes& pairs, const std::vector<Bytes>& names) {
    // The layout is a one-byte count of types, the types, a two-byte length of the pair list, the
    // pairs, a two-byte length of all the names, then each name behind its own two-byte length.
    // The helper checks nothing, so a test can pass contents that the parser must refuse.
    Bytes b;
    b.push_back(static_cast<uint8_t>(types.size()));
    b.insert(b.end(), types.begin(), types.end());
    // This length counts bytes, not pairs: 33 pairs are written as 66.
    put16(b, pairs.size());
    b.insert(b.end(), pairs.begin(), pairs.end());
    size_t total = 0;
    for (const Bytes& n : names) {
        // The two extra bytes are each name's own length prefix, which the total has to include. A
        // 13-byte name adds 15.
        total += 2 + n.size();
    }
    put16(b, total);
    for (const Bytes& n : names) {
        put16(b, n.size());
        b.insert(b.end(), n.begin(), n.end());
    }
    return b;
}

// Takes the next message off the engine's queue. The cast is unchecked, so use it only where that
// message can be nothing but a CertificateRequest. The callers test for null and then release the
// message with decRefCount.
TlsCertificateRequest* takeRequest(TlsProtocol& engine, LogBase& log) {
    return static_cast<TlsCertificateRequest*>(engine.dequeueNextMessage(log));
}

// Both lists are one entry longer than what is kept, so the test shows that the surplus is dropped
// while the message is still accepted and the CA names behind the lists are still read.
TEST(TlsCertificateRequest, KeepsFourTypesThirtyTwoPairsAndTheCaNames) {
    const Bytes ca1 = nameDer("CN=Test CA,O=Example Org,C=US");
    const Bytes ca2 = nameDer("CN=Second CA");
    Bytes pairs;
    // The 33rd pair (i = 32) must be dropped. The different moduli give the two bytes of a pair
    // different values in most places, so swapped arrays would show up.
    for (int i = 0; i < 33; ++i) {
        pairs.push_back(static_cast<uint8_t>(i % 7));  // hash
        pairs.push_back(static_cast<uint8_t>(i % 4));  // signature
    }
    // Five types go in and the fifth, 4, is the one left out. The value 64 in second place is
    // checked below to show that order is kept.
    const Bytes msg = certRequest({1, 64, 2, 3, 4}, pairs, {ca1, ca2});
    TlsProtocol engine;
    // No handshake runs here, so the version that one would have settled is written into the
    // engine directly.
    TlsProtocolTestAccess::negotiatedMajor(engine) = 3;
    TlsProtocolTestAccess::negotiatedMinor(engine) = tls::kTls12;
    RecordingLog log;
    ASSERT_TRUE(
        engine.processCertificateRequest(msg.data(), static_cast<uint32_t>(msg.size()), log))
        << log.text();
    TlsCertificateRequest* req = takeRequest(engine, log);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->m_numCertTypes, 4u);
    EXPECT_EQ(req->m_certTypes[1], 64);
    EXPECT_EQ(req->m_numSigHashPairs, 32u);
    // Index 31 is the last pair kept. Both expected values come out as 3, since 31 = 4*7 + 3 and
    // 31 = 7*4 + 3.
    EXPECT_EQ(req->m_hashAlgs[31], 31 % 7);
    EXPECT_EQ(req->m_sigAlgs[31], 31 % 4);
    // Fatal on a mismatch, because the lines below read entry 0 of this table.
    ASSERT_EQ(req->m_caNames->numStrings(), 2);
    StringBuffer dn;
    ASSERT_TRUE(req->m_caNames->getStringUtf8(0, dn));
    // The Name in certificate order: C, O, CN.
    EXPECT_STREQ(dn.getString(), "C=US, O=Example Org, CN=Test CA");
    req->decRefCount();
    const std::string text = log.text();
    // The log reports the number of types the message announced, 5, and not the 4 that were
    // stored.
    EXPECT_NE(text.find("data: NumCertificateTypes = 5"), std::string::npos) << text;
    EXPECT_NE(text.find("data: NumDistinguishedNames = 2"), std::string::npos);
    EXPECT_NE(text.find("info: Queueing CertificateRequest message."), std::string::npos);
}

// Each case ends or contradicts itself at a different step of the parse, and the tooShortLoc
// number in the log tells which step refused it. A change to the parser's order of checks has to
// keep these numbers matched to their places.
TEST(TlsCertificateRequest, ShortMessagesNameWhereTheyEnd) {
    const Bytes ca = nameDer("CN=Test CA");
    const Bytes good = certRequest({1}, {4, 1}, {ca});
    struct Case {
        const char* what;
        Bytes msg;
        int32_t where;
    };
    // Announces five types, but with the zero appended below only three bytes follow the count.
    Bytes typesCut = {5, 1, 2};
    typesCut.push_back(0);
    // The pair list claims 8 bytes while only 4 remain after its length field.
    Bytes sigLenTooLarge = {1, 1, 0, 8, 4, 1, 0, 0};
    // One byte is left after the pairs, too little for the two-byte total of the names.
    Bytes noCaLength = {1, 1, 0, 2, 4, 1, 0};
    Bytes totalWrong = good;
    // The message ends with the total (2 bytes), the name's length (2 bytes) and the name, so size
    // - ca.size() - 3 is the low byte of the total. Flipping its lowest bit puts the total off by
    // one while everything else stays correct.
    totalWrong[totalWrong.size() - ca.size() - 3] ^= 1;
    // The total of 1 agrees with the single byte left, so the parse gets past that check and fails
    // only at the name's two-byte length.
    Bytes nameLenCut = {1, 1, 0, 2, 4, 1, 0, 1, 0};
    // The total of 2 is right and covers just the name's length field, which then claims 9 bytes
    // that are not there.
    Bytes nameRunsPast = {1, 1, 0, 2, 4, 1, 0, 2, 0, 9};
    const Case cases[] = {
        {"inside the type list", typesCut, 1},
        {"before the signature list length", {2, 1, 64}, 22},
        {"signature list longer than the message", sigLenTooLarge, 23},
        {"before the CA-name length", noCaLength, 2},
        {"CA-name length differs from the rest", totalWrong, 3},
        {"inside a CA-name length", nameLenCut, 4},
        {"CA name past the end", nameRunsPast, 5},
    };
    // A new engine and log for each case keep the queue check and the text search from seeing the
    // results of an earlier one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TlsProtocol engine;
        TlsProtocolTestAccess::negotiatedMajor(engine) = 3;
        TlsProtocolTestAccess::negotiatedMinor(engine) = tls::kTls12;
        RecordingLog log;
        EXPECT_FALSE(engine.processCertificateRequest(c.msg.data(),
                                                      static_cast<uint32_t>(c.msg.size()), log));
        EXPECT_NE(
            log.text().find("error: CertificateRequest message too short\ndata: tooShortLoc = " +
                            std::to_string(c.where)),
            std::string::npos)
            << log.text();
        // -1 is the answer when no handshake message waits, so a refused request leaves nothing
        // behind in the queue.
        EXPECT_EQ(engine.peekHandshakeType(), -1);
    }
    TlsProtocol engine;
    TlsProtocolTestAccess::negotiatedMinor(engine) = tls::kTls12;
    RecordingLog log;
    // Two bytes are refused with a message of their own, which carries no tooShortLoc number.
    const uint8_t tiny[2] = {0, 0};
    EXPECT_FALSE(engine.processCertificateRequest(tiny, 2, log));
    EXPECT_NE(log.text().find("error: Invalid CertificateRequest message"), std::string::npos);
    // A CA name that is no DER Name.
    const Bytes junk = certRequest({1}, {4, 1}, {Bytes{0x04, 0x01, 0x00}});
    // A log of its own, so that the text searched below comes from this call alone. The name
    // passed in is an OCTET STRING (tag 04) with correct lengths, so the failure is about its type
    // and not about a short message.
    RecordingLog log2;
    EXPECT_FALSE(
        engine.processCertificateRequest(junk.data(), static_cast<uint32_t>(junk.size()), log2));
    EXPECT_NE(log2.text().find("error: Invalid DistinguishedName DER"), std::string::npos)
        << log2.text();
}

// Every truncation and bit flip of a good request is refused or kept without
// a crash or leak.
TEST(TlsCertificateRequest, MutatedRequestsNeverCrash) {
    Bytes pairs = {4, 1, 2, 1, 5, 3};
    const Bytes good = certRequest({1, 64}, pairs, {nameDer("CN=A,O=B"), nameDer("CN=C")});
    // Flips every bit of every byte in turn. The results are ignored on purpose: the test passes
    // if nothing crashes, and leaks show when it runs under a leak checker.
    for (size_t i = 0; i < good.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes m = good;
            m[i] ^= static_cast<uint8_t>(1 << bit);
            // Each flip is tried on the whole message and on the prefix that ends with the changed
            // byte, so a damaged length is also met right at the end of the input. The shortest
            // input is one byte.
            for (size_t n : {m.size(), i + 1}) {
                TlsProtocol engine;
                TlsProtocolTestAccess::negotiatedMinor(engine) = tls::kTls12;
                LogNull log;
                (void)engine.processCertificateRequest(m.data(), static_cast<uint32_t>(n), log);
            }
        }
    }
}

// ---- The TLS 1.3 CertificateRequest ----

Bytes ext13(uint16_t type, const Bytes& data) {
    // A TLS 1.3 extension: two-byte type, two-byte length, data. The length is always that of
    // data, so tests of bad inner lengths put the error inside data.
    Bytes e;
    put16(e, type);
    put16(e, data.size());
    return zvtest::concat(e, data);
}

// certificate_request_context, then the extensions block.
Bytes certRequest13(const Bytes& context, const Bytes& exts) {
    Bytes b;
    // The context has a one-byte length, so 255 bytes is the most it can hold.
    b.push_back(static_cast<uint8_t>(context.size()));
    b = zvtest::concat(b, context);
    put16(b, exts.size());
    return zvtest::concat(b, exts);
}

// rsa_pss_rsae_sha256 and ecdsa_secp256r1_sha256.
const Bytes kSigAlgs = ext13(13, {0, 4, 0x08, 0x04, 0x04, 0x03});

// An engine that negotiated TLS 1.3, on a loopback connection whose peer
// reads what it sends.
struct Tls13Rig : zvtest::EngineRig {
    Tls13Rig() {
        // Skips the hello exchange by writing the negotiated version, 3.4 on the wire, straight
        // into the engine. A test may overwrite the minor version afterwards to get another form
        // parsed.
        TlsProtocolTestAccess::negotiatedMajor(tls) = 3;
        TlsProtocolTestAccess::negotiatedMinor(tls) = tls::kTls13;
    }
    // Goes through the engine's general handshake entry point and not straight to the TLS 1.3
    // parser, so the choice of parser by version is exercised as well.
    bool feed(const Bytes& body, LogBase& log) {
        return tls.processHandshakeMessage(tls::kCertificateRequest, body.data(),
                                           static_cast<uint32_t>(body.size()), ep, sp, log);
    }
};

// The context must come back byte for byte, because a TLS 1.3 client has to echo it in its
// Certificate message. The cases vary its length from 0 to 255 and place other extensions before
// and after signature_algorithms.
TEST(TlsCertificateRequest13, KeepsItsContextWhateverTheOtherExtensions) {
    struct Case {
        const char* what;
        Bytes context;
        Bytes exts;
    };
    // certificate_authorities (47) holding one empty Name, and an unknown
    // extension, around signature_algorithms.
    const Bytes authorities = ext13(47, {0, 4, 0, 2, 0x30, 0x00});
    const Case cases[] = {
        {"empty context", {}, kSigAlgs},
        {"context and other extensions", {0xc1, 0xc2, 0xc3, 0xc4, 0xc5},
         zvtest::concat(zvtest::concat(authorities, kSigAlgs), ext13(0x7a7a, {}))},
        {"longest context", Bytes(255, 0x5c), kSigAlgs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tls13Rig r;
        RecordingLog log;
        ASSERT_TRUE(r.feed(certRequest13(c.context, c.exts), log)) << log.text();
        ASSERT_EQ(r.tls.peekHandshakeType(), tls::kCertificateRequest);
        TlsCertificateRequest* req = takeRequest(r.tls, log);
        ASSERT_NE(req, nullptr);
        // Compared as hex so that a failure prints readable strings.
        EXPECT_EQ(zvtest::toHex(zvtest::bytesOfDb(req->m_requestContext)),
                  zvtest::toHex(c.context));
        req->decRefCount();
        EXPECT_TRUE(zvtest::hasLine(log, "info: Queueing CertificateRequest message."));
    }
}

// Malformed requests are refused with a fatal alert and nothing is queued.
TEST(TlsCertificateRequest13, MalformedRequestsSendTheirAlert) {
    const Bytes good = certRequest13({}, kSigAlgs);
    // The extensions length still counts the removed byte, so it claims one more than the message
    // holds.
    Bytes lastByteCut = good;
    lastByteCut.pop_back();
    struct Case {
        const char* what;
        Bytes body;
        // The alert description expected on the wire: 50 is decode_error and 109 is
        // missing_extension.
        int alert;
        const char* line;
    };
    // The rows follow the order of the parse: context, extensions length, single extensions, then
    // the scheme list. In {2, 1, 2} the context uses up the whole message, so no length follows
    // it. The rows with a damaged extension go through certRequest13, which writes a correct outer
    // length, so the fault is met only inside the block. The scheme lists fail for an odd length
    // (3), a length of 4 with 2 bytes present, a length of 0, and a second extension of the same
    // type.
    const Case cases[] = {
        {"context past the end", {5, 1, 2}, 50, "error: CertificateRequest context is truncated."},
        {"no extensions length", {2, 1, 2}, 50,
         "error: CertificateRequest extensions length is missing."},
        {"half an extensions length", {0, 0}, 50,
         "error: CertificateRequest extensions length is missing."},
        {"extensions block cut short", lastByteCut, 50,
         "error: CertificateRequest extensions length does not match the message."},
        {"trailing bytes", zvtest::concat(good, {0}), 50,
         "error: CertificateRequest extensions length does not match the message."},
        {"empty extensions block", certRequest13({}, {}), 50,
         "error: CertificateRequest has no extensions."},
        {"half an extension header", certRequest13({}, zvtest::concat(kSigAlgs, {0, 1})), 50,
         "error: CertificateRequest extension is truncated."},
        {"extension data past the end", certRequest13({}, zvtest::concat(kSigAlgs, {0, 1, 0, 9, 1})), 50,
         "error: CertificateRequest extension is truncated."},
        {"no signature_algorithms", certRequest13({7}, ext13(47, {0, 4, 0, 2, 0x30, 0x00})), 109,
         "error: CertificateRequest has no signature_algorithms extension."},
        {"odd scheme list", certRequest13({}, ext13(13, {0, 3, 8, 4, 4})), 50,
         "error: Invalid signature_algorithms in CertificateRequest."},
        {"scheme list length differs", certRequest13({}, ext13(13, {0, 4, 8, 4})), 50,
         "error: Invalid signature_algorithms in CertificateRequest."},
        {"empty scheme list", certRequest13({}, ext13(13, {0, 0})), 50,
         "error: Invalid signature_algorithms in CertificateRequest."},
        {"signature_algorithms twice", certRequest13({}, zvtest::concat(kSigAlgs, kSigAlgs)), 50,
         "error: Invalid signature_algorithms in CertificateRequest."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tls13Rig r;
        RecordingLog log;
        EXPECT_FALSE(r.feed(c.body, log));
        EXPECT_TRUE(zvtest::hasLine(log, c.line)) << log.text();
        EXPECT_EQ(r.tls.peekHandshakeType(), -1);
        const std::string alert = r.peerReadsRecord();
        // An unencrypted alert record is 7 bytes: content type, two version bytes, two length
        // bytes, level, description. The check is fatal because the lines below index into the
        // string.
        ASSERT_EQ(alert.size(), 7u);
        // Content type 21 is an alert, and level 2 at offset 5 means fatal.
        EXPECT_EQ(alert[0], 21);
        EXPECT_EQ(alert[5], 2);
        // The cast is there because char may be signed, and an alert code above 127 would then
        // compare as negative.
        EXPECT_EQ(static_cast<uint8_t>(alert[6]), c.alert);
    }
}

// The negotiated version chooses the form: a TLS 1.2 request is parsed as
// such before TLS 1.3 and refused in TLS 1.3.
TEST(TlsCertificateRequest13, TheVersionChoosesTheForm) {
    // The bytes are 02 01 40 00 02 04 01 00 00. Read as TLS 1.3, the context is 01 40 and the
    // extensions length is 2, but 4 bytes remain, so that form cannot accept it.
    const Bytes v12 = certRequest({1, 64}, {4, 1}, {});
    {
        Tls13Rig r;
        // Replaces the TLS 1.3 minor version that the rig's constructor set.
        TlsProtocolTestAccess::negotiatedMinor(r.tls) = tls::kTls12;
        RecordingLog log;
        ASSERT_TRUE(r.feed(v12, log)) << log.text();
        TlsCertificateRequest* req = takeRequest(r.tls, log);
        ASSERT_NE(req, nullptr);
        EXPECT_EQ(req->m_numCertTypes, 2u);
        EXPECT_EQ(req->m_numSigHashPairs, 1u);
        req->decRefCount();
    }
    // A second rig left at TLS 1.3, so the same bytes meet the other parser with an empty queue.
    Tls13Rig r;
    RecordingLog log;
    EXPECT_FALSE(r.feed(v12, log));
    EXPECT_EQ(r.tls.peekHandshakeType(), -1);
}

// Every truncation and bit flip of a good request is refused or kept without
// a crash or leak.
TEST(TlsCertificateRequest13, MutatedRequestsNeverCrash) {
    const Bytes good =
        certRequest13({1, 2, 3}, zvtest::concat(ext13(47, {0, 4, 0, 2, 0x30, 0x00}), kSigAlgs));
    // One rig serves all inputs, unlike the TLS 1.2 test above, which saves opening a loopback
    // connection for each. The message has 26 bytes, which makes 26 * 8 * 2 = 416 parses.
    Tls13Rig r;
    LogNull log;
    for (size_t i = 0; i < good.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes m = good;
            m[i] ^= static_cast<uint8_t>(1 << bit);
            for (size_t n : {m.size(), i + 1}) {
                (void)r.tls.processTls13CertificateRequest(m.data(), static_cast<uint32_t>(n),
                                                           r.ep, r.sp, log);
                // Mutations that are still accepted get queued. Emptying the queue each time keeps
                // them from piling up in the shared engine.
                TlsProtocolTestAccess::handshakeQueue(r.tls).removeAllObjects();
            }
        }
    }
}

// The engine state a client CertificateVerify is computed from.
struct CertVerifyEngine {
    // pairs holds (hash, signature) bytes in wire order and may be empty. The constructor fills in
    // what a handshake would have left in the engine by the time CertificateVerify is due.
    explicit CertVerifyEngine(int32_t minor, const Bytes& pairs) {
        TlsProtocolTestAccess::negotiatedMajor(engine) = 3;
        TlsProtocolTestAccess::negotiatedMinor(engine) = minor;
        // buildCertificateVerify refuses to run without a ServerHello, as the last test in the
        // file shows.
        TlsProtocolTestAccess::serverHello(engine) = TlsServerHello::createNew();
        // Three handshake messages in a row: a 49-byte ClientHello, a Certificate with an empty
        // list and a ServerHelloDone, 60 bytes in all. What matters is that the engine and the
        // python check hash the same bytes, not that the handshake makes sense.
        transcript = zvtest::fromHex(
            "0100002d0303000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
            "0000020035010000020000000b0000030000000e000000");
        (void)TlsProtocolTestAccess::handshakeMessages(engine).append(
            transcript.data(), static_cast<uint32_t>(transcript.size()));
        // 48 bytes, the size of a TLS master secret, counting from 0xa0 to 0xcf. Fixed values let
        // the python check repeat the SSL 3.0 calculation.
        master.assign(48, 0);
        for (size_t i = 0; i < master.size(); ++i) {
            master[i] = static_cast<uint8_t>(0xa0 + i);
        }
        (void)TlsProtocolTestAccess::masterSecret(engine).append(master.data(), 48);
        // Without pairs the engine gets no CertificateRequest at all, which is a different state
        // from a request with an empty list. The test of the missing request depends on it.
        if (!pairs.empty()) {
            TlsProtocolTestAccess::certificateRequest(engine) = TlsCertificateRequest::createNew();
            // addSigHashPair takes the signature first, so the two bytes are swapped on the way
            // in: {4, 1} is added as (1, 4).
            for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
                (void)TlsProtocolTestAccess::certificateRequest(engine)->addSigHashPair(
                    pairs[i + 1], pairs[i]);
            }
        }
    }
    // The two byte strings beside the engine are copies of what was put into it, kept so that a
    // test can hand them to the python check.
    TlsProtocol engine;
    Bytes transcript;
    Bytes master;
};

TEST(TlsCertificateVerify, HashChoiceFollowsTheServersPairs) {
    struct Case {
        Bytes pairs;  // (hash, signature) bytes
        bool preferSha1;
        // These are the library's own hash ids, not the TLS hash bytes used in pairs: SHA-256 is 7
        // here and 4 there, SHA-1 is 1 here and 2 there.
        HashAlgorithmId want;  // 0: no choice possible
    };
    // The order of the server's pairs does not decide: in the first row SHA-256 is listed first
    // and SHA-1 is still chosen. In the last row the preference gives SHA-1 although the server
    // listed only RSA/SHA-384.
    const Case cases[] = {
        {{4, 1, 2, 1}, false, 1},  // RSA/SHA-1 wins over RSA/SHA-256
        {{4, 1, 1, 1}, false, 5},  // then RSA/MD5
        {{4, 1, 4, 3}, false, 7},  // then RSA/SHA-256
        {{5, 1}, false, 0},        // RSA/SHA-384 alone: nothing
        {{2, 3, 4, 3}, false, 0},  // ECDSA only
        {{5, 1}, true, 1},         // SHA-1 when preferred
    };
    for (const Case& c : cases) {
        CertVerifyEngine s(tls::kTls12, c.pairs);
        uint8_t out[64];
        uint32_t outLen = 0;
        HashAlgorithmId id = 0;
        RecordingLog log;
        const bool ok = s.engine.calcCertVerify(true, c.preferSha1, out, outLen, id, log);
        EXPECT_EQ(ok, c.want != 0) << log.text();
        if (c.want != 0) {
            EXPECT_EQ(id, c.want);
        } else {
            EXPECT_NE(log.text().find("error: Failed to choose signature and hash algorithm for "
                                      "client cert verify -- no supported algorithms available."),
                      std::string::npos);
        }
    }
    // Without a CertificateRequest, and with no transcript.
    CertVerifyEngine none(tls::kTls12, {});
    // Big enough for the results these tests ask for; the longest form, MD5 followed by SHA-1,
    // takes 36 bytes.
    uint8_t out[64];
    uint32_t outLen = 0;
    HashAlgorithmId id = 0;
    RecordingLog log;
    // With true as the first argument the hash is picked from the server's request, so a missing
    // request is an error. The calls below pass false and do not need one.
    EXPECT_FALSE(none.engine.calcCertVerify(true, false, out, outLen, id, log));
    EXPECT_NE(log.text().find("no server cert request message."), std::string::npos);
    // lenBeforeCertVerify says how much of the transcript is hashed, so zero leaves nothing to
    // sign even though the engine holds the messages.
    TlsProtocolTestAccess::lenBeforeCertVerify(none.engine) = 0;
    EXPECT_FALSE(none.engine.calcCertVerify(false, false, out, outLen, id, log));
    EXPECT_NE(log.text().find("error: No handshake data for CertificateVerify hash."),
              std::string::npos);
    // With false as the first argument the id passed in is the one used, and 4 is not accepted.
    // The length has to be nonzero again, or the call would stop at the check for handshake data.
    id = 4;
    TlsProtocolTestAccess::lenBeforeCertVerify(none.engine) = 10;
    EXPECT_FALSE(none.engine.calcCertVerify(false, false, out, outLen, id, log));
    EXPECT_NE(log.text().find("error: Unsupported hash algorithm chosen"), std::string::npos);
}

// The signature of each form checked by python3-cryptography over the same
// transcript: TLS 1.2 DigestInfo with SHA-256 and SHA-1, the 36-byte TLS 1.0
// form and the SSL 3.0 form (re-derived in python from the master secret).
TEST(TlsCertificateVerify, SignaturesVerifyWithPython) {
    TempDir dir;
    // genpkey writes the PEM key that python reads, and -traditional turns the same key into the
    // PKCS#1 DER form that the engine is given.
    const std::string made = zvtest::runCommand(
        "cd '" + dir.path() +
        "' && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k.pem "
        "2>&1 && openssl rsa -in k.pem -outform DER -traditional -out k.der 2>&1");
    const std::string der = TempDir::read(dir.file("k.der"));
    // The command's exit status is not looked at. An empty k.der is the sign that it failed, and
    // made then shows openssl's own messages.
    ASSERT_FALSE(der.empty()) << made;
    DataBuffer keyDer;
    (void)keyDer.append(der.data(), static_cast<uint32_t>(der.size()));
    struct Case {
        int32_t minor;
        Bytes pairs;
        const char* mode;
        uint8_t hashByte;
    };
    // Minor versions 1 and 2 are TLS 1.0 and 1.1, which share one signature form. Only the TLS 1.2
    // rows have pairs and a hash byte, since the older forms do not name their hash in the
    // message.
    const Case cases[] = {
        {tls::kTls12, {4, 1}, "sha256", 4},
        {tls::kTls12, {4, 1, 2, 1}, "sha1", 2},
        {1, {}, "tls10", 0},
        {2, {}, "tls10", 0},
        {tls::kSsl30, {}, "ssl3", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        CertVerifyEngine s(c.minor, c.pairs);
        DataBuffer msg;
        RecordingLog log;
        ASSERT_TRUE(s.engine.buildCertificateVerify(keyDer, nullptr, msg, log)) << log.text();
        const uint8_t* p = msg.getData();
        // Covers the 4-byte handshake header and the two bytes after it, so the fixed offsets read
        // next are inside the message.
        ASSERT_GE(msg.getSize(), 6u);
        EXPECT_EQ(p[0], tls::kCertificateVerify);
        // The handshake length is a 24-bit number that leaves out the 4 header bytes.
        EXPECT_EQ((p[1] << 16 | p[2] << 8 | p[3]), static_cast<int>(msg.getSize() - 4));
        // Offset of the signature's two-byte length. TLS 1.2 puts a hash byte and a signature byte
        // (1 for RSA) in front of it, which moves it from 4 to 6. With a 2048-bit key the
        // signature is 256 bytes, so the message has 264 bytes in TLS 1.2 and 262 before.
        uint32_t at = 4;
        if (c.minor == tls::kTls12) {
            EXPECT_EQ(p[4], c.hashByte);
            EXPECT_EQ(p[5], 1);
            at = 6;
        }
        const uint32_t sigLen = static_cast<uint32_t>(p[at] << 8 | p[at + 1]);
        // The signature must reach exactly to the end of the message. The check is fatal so that
        // python is never given a wrongly cut signature.
        ASSERT_EQ(sigLen, msg.getSize() - at - 2);
        const Bytes sig(p + at + 2, p + msg.getSize());
        bool ok = false;
        // Everything but the key goes over as hex arguments. The master secret is passed in each
        // mode, though only the SSL 3.0 form is derived from it.
        const std::string out = zvtest::runCommand(
            "/usr/bin/python3 '" + zvtest::sourceDir() + "/tests/net/tls/cert_verify_check.py' '" +
                dir.file("k.pem") + "' " + c.mode + " " + zvtest::toHex(s.transcript) + " " +
                zvtest::toHex(sig) + " " + zvtest::toHex(s.master) + " 2>&1",
            &ok);
        EXPECT_TRUE(ok) << out;
        EXPECT_EQ(out, "OK\n");
    }
}

// The three refusals use one engine and one log, which works because each looks for a different
// error text.
TEST(TlsCertificateVerify, RefusedKeysAndStates) {
    CertVerifyEngine s(tls::kTls12, {4, 1});
    DataBuffer msg;
    RecordingLog log;
    EXPECT_FALSE(s.engine.buildCertificateVerify(DataBuffer(), nullptr, msg, log));
    EXPECT_NE(log.text().find("error: No private key was provided for the client certificate."),
              std::string::npos);
    DataBuffer junk;
    (void)junk.append("\x30\x03\x02\x01\x01", 5);
    // The buffer is a correct DER SEQUENCE holding just the integer 1, so it is refused for not
    // being an RSA key and not for broken DER.
    EXPECT_FALSE(s.engine.buildCertificateVerify(junk, nullptr, msg, log));
    EXPECT_NE(log.text().find("error: Invalid RSA DER private key."), std::string::npos);
    // Releases the reference that the constructor created before the pointer is cleared; clearing
    // it alone would leak the object.
    TlsProtocolTestAccess::serverHello(s.engine)->decRefCount();
    TlsProtocolTestAccess::serverHello(s.engine) = nullptr;
    // The same unusable key now gives the ServerHello error, which shows that the engine's state
    // is checked before the key is parsed.
    EXPECT_FALSE(s.engine.buildCertificateVerify(junk, nullptr, msg, log));
    EXPECT_NE(log.text().find("error: No ServerHello available for sending ClientCertVerify"),
              std::string::npos);
}

}  // namespace
}  // namespace zavora
