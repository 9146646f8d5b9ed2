// NTLM messages: the published example values, the Type 1/2/3 layouts, the
// decoder under hostile input, and random cases against python3-ntlm-auth.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/base/ByteOrder.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "encoding/codec/ContentCoding.h"
#include "net/auth/ClsNtlm.h"
#include "net/socket/NetTestUtil.h"
#include "support/Hex.h"
#include "support/Mutate.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

using zavora::ClsNtlm;
using zavora::DataBuffer;
using zavora::XString;
using zvtest::Bytes;
using zvtest::fromHex;
using zvtest::toHex;

namespace {

// Bytes as a DataBuffer argument.
struct Db {
    // A constructor cannot hold gtest's ASSERT macros, hence EXPECT. The conversion below lets
    // db(...) stand directly in an argument list, where the temporary lives until the call
    // returns.
    explicit Db(const Bytes& b) { EXPECT_TRUE(d.append(b.data(), static_cast<uint32_t>(b.size()))); }
    operator const DataBuffer&() const { return d; }
    DataBuffer d;
};
Db db(const Bytes& b) { return Db(b); }

std::string hexOf(const DataBuffer& d) { return toHex(d.getData(), d.getSize()); }

// Little-endian UTF-16 by adding a zero high byte, which is right for ASCII only: "S" becomes 53
// 00.
Bytes utf16(const std::string& ascii) {
    Bytes out;
    for (char c : ascii) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

// Writes a 16-bit id, a 16-bit length and the value, little-endian. The length counts bytes, not
// characters: "Domain" under id 2 starts 02 00 0c 00 and goes on for 12 bytes.
void appendAvPair(Bytes& out, uint16_t id, const Bytes& value) {
    out.push_back(static_cast<uint8_t>(id));
    out.push_back(static_cast<uint8_t>(id >> 8));
    out.push_back(static_cast<uint8_t>(value.size()));
    out.push_back(static_cast<uint8_t>(value.size() >> 8));
    out.insert(out.end(), value.begin(), value.end());
}

// The example's target information: NbDomainName "Domain", NbComputerName
// "Server", end of list.
Bytes exampleTargetInfo() {
    // 16 bytes for each named pair and 4 for the end marker, 36 in all.
    Bytes ti;
    appendAvPair(ti, 2, utf16("Domain"));
    appendAvPair(ti, 1, utf16("Server"));
    appendAvPair(ti, 0, {});
    return ti;
}

// A Type 2 message with the target name and information after the 48 fixed
// bytes.
Bytes buildType2(uint32_t flags, const Bytes& challenge, const Bytes& targetName,
                 const Bytes& targetInfo) {
    // Starting from zeros leaves the bytes at 32 to 39 empty, as no caller needs them.
    Bytes m(48, 0);
    // Eight bytes, so the terminating zero of the signature is copied too.
    std::memcpy(m.data(), "NTLMSSP", 8);
    zavora::storeLe32(m.data() + 8, 2);
    // A security buffer is a length, the same length again as the allocated size, and a 32-bit
    // offset from the start of the message. The one for the name is at 12, the one for the target
    // information at 40.
    zavora::storeLe16(m.data() + 12, static_cast<uint16_t>(targetName.size()));
    zavora::storeLe16(m.data() + 14, static_cast<uint16_t>(targetName.size()));
    zavora::storeLe32(m.data() + 16, 48);
    zavora::storeLe32(m.data() + 20, flags);
    // The challenge must hold at least 8 bytes.
    std::memcpy(m.data() + 24, challenge.data(), 8);
    zavora::storeLe16(m.data() + 40, static_cast<uint16_t>(targetInfo.size()));
    zavora::storeLe16(m.data() + 42, static_cast<uint16_t>(targetInfo.size()));
    // The information follows the name directly: after "Server", 12 bytes in UTF-16, it starts at
    // 60.
    zavora::storeLe32(m.data() + 44, static_cast<uint32_t>(48 + targetName.size()));
    m.insert(m.end(), targetName.begin(), targetName.end());
    m.insert(m.end(), targetInfo.begin(), targetInfo.end());
    return m;
}

std::string b64(const Bytes& b) {
    zavora::StringBuffer sb;
    EXPECT_TRUE(zavora::ContentCoding::encodeBase64(b.data(), static_cast<uint32_t>(b.size()), sb));
    return sb.getString();
}

Bytes unb64(XString& text) {
    DataBuffer out;
    EXPECT_TRUE(zavora::ContentCoding::decodeBase64(text.getUtf8(), text.getSizeUtf8(), out));
    return Bytes(out.getData(), out.getData() + out.getSize());
}

// One field of a message named by its security buffer at `at`.
Bytes field(const Bytes& msg, uint32_t at) {
    // Reads the length and the offset and passes over the allocated size between them. The message
    // must reach at least 8 bytes past the position given.
    const uint16_t len = zavora::loadLe16(msg.data() + at);
    const uint32_t off = zavora::loadLe32(msg.data() + at + 4);
    EXPECT_LE(off + len, msg.size());
    return Bytes(msg.begin() + off, msg.begin() + off + len);
}

// The object is reference counted, so the holder gives up its reference at the end of the scope
// instead of deleting it.
struct NtlmHolder {
    ClsNtlm* p = ClsNtlm::createNew();
    ~NtlmHolder() { p->decRefCountChecked(); }
    ClsNtlm* operator->() { return p; }
};

// The example's client side: "User", "Domain", "Password", client challenge
// aa x 8, time stamp 0.
void setUpExample(ClsNtlm* n, int version) {
    // The published results depend on every value set here. The preset must be exactly 8 bytes to
    // replace the random client challenge, and the fixed time stamp matters for version 2, whose
    // proof covers it.
    XString user("User");
    XString domain("Domain");
    XString password("Password");
    n->setUserName(user);
    n->setDomain(domain);
    n->setPassword(password);
    n->setNtlmVersion(version);
    Bytes cc(8, 0xaa);
    ASSERT_TRUE(n->m_clientChallengePreset.append(cc.data(), 8));
    n->setTimeStampForTest(0);
}

// Used both in direct calls and inside the Type 2 messages, so the two ways must arrive at the
// same response bytes.
const Bytes kServerChallenge = fromHex("0123456789abcdef");

}  // namespace

TEST(NtlmTest, PublishedHashesAndVersion1Responses) {
    XString password("Password");
    DataBuffer nt;
    DataBuffer lm;
    ASSERT_TRUE(ClsNtlm::ntHash(password, nt));
    // The LM hash works on the password in an OEM code page, here 850; for this ASCII password the
    // choice does not show.
    ASSERT_TRUE(ClsNtlm::lmHash(password, 850, lm));
    EXPECT_EQ(hexOf(nt), "a4f49c406510bdcab6824ee7c30fd852");
    EXPECT_EQ(hexOf(lm), "e52cac67419a9a224a3b108f3fa6cb6d");

    zavora::LogNull log;
    DataBuffer lmResp;
    DataBuffer ntResp;
    // With no flags set each response comes from its own hash: 24 bytes, the 8-byte challenge
    // encrypted under three DES keys cut from that hash.
    ASSERT_TRUE(ClsNtlm::computeNtlmV1Response(password, 850, 0, db(kServerChallenge),
                                               db(Bytes(8, 0xaa)), lmResp, ntResp, log));
    EXPECT_EQ(hexOf(ntResp), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    EXPECT_EQ(hexOf(lmResp), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");

    // Flag 0x400: the LM response is a copy of the NT response.
    ASSERT_TRUE(ClsNtlm::computeNtlmV1Response(password, 850, 0x400, db(kServerChallenge),
                                               db(Bytes(8, 0xaa)), lmResp, ntResp, log));
    // The buffers still held the earlier results when they were passed in, so these checks also
    // show that a call replaces their content and does not append.
    EXPECT_EQ(hexOf(lmResp), hexOf(ntResp));
    // Extended session security: the LM response is the client challenge
    // and 16 zero bytes.
    ASSERT_TRUE(ClsNtlm::computeNtlmV1Response(password, 850, 0x80000, db(kServerChallenge),
                                               db(Bytes(8, 0xaa)), lmResp, ntResp, log));
    // Eight bytes of aa are 16 digits, and the 16 zero bytes are 32.
    EXPECT_EQ(hexOf(lmResp), std::string(16, 'a') + std::string(32, '0'));
    EXPECT_EQ(ntResp.getSize(), 24u);
}

TEST(NtlmTest, PublishedVersion2Values) {
    XString password("Password");
    XString user("User");
    XString domain("Domain");
    zavora::LogNull log;
    DataBuffer key;
    // The arguments run password, user, domain; the key they give is used for both responses
    // below.
    ASSERT_TRUE(ClsNtlm::NTOWFv2(password, user, domain, key, log));
    EXPECT_EQ(hexOf(key), "0c868a403bfd7a93a3001ef22ef02e3f");

    DataBuffer lmResp;
    DataBuffer ntResp;
    const Bytes ti = exampleTargetInfo();
    ASSERT_TRUE(ClsNtlm::computeNtlmV2Response(key, db(kServerChallenge), db(Bytes(8, 0xaa)), 0,
                                               db(ti), lmResp, ntResp, log));
    // A 16-byte keyed hash followed by the client challenge in the clear.
    EXPECT_EQ(hexOf(lmResp), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
    // 16 bytes of proof, 28 of fixed fields (8 of header, 8 of time stamp, 8 of client challenge,
    // 4 of zeros), the 36 of target information and 4 closing zeros: 84.
    ASSERT_EQ(ntResp.getSize(), 16u + 28u + ti.size() + 4u);
    EXPECT_EQ(toHex(ntResp.getData(), 16), "68cd0ab851e51c96aabc927bebef6a1c");
}

TEST(NtlmTest, Type3CarriesThePublishedResponses) {
    // The server's flags differ by version, but the expected responses are those of the direct
    // calls above, so the whole way from Base64 input to Base64 output is covered.
    for (int version : {1, 2}) {
        NtlmHolder n;
        setUpExample(n.p, version);
        // Server flags without extended security, with Unicode.
        const uint32_t serverFlags = version == 1 ? 0x00000201u : 0x00088201u;
        XString type2(b64(buildType2(serverFlags, kServerChallenge, utf16("Server"),
                                     exampleTargetInfo()))
                          .c_str());
        XString out;
        zvtest::RecordingLog log;
        ASSERT_TRUE(n->genType3(type2, out, log)) << log.text();
        const Bytes msg = unb64(out);
        // The fixed part: 12 bytes of signature and type, six security buffers of 8 bytes, and the
        // flags at 60.
        ASSERT_GE(msg.size(), 64u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(msg.data()), 8),
                  std::string("NTLMSSP\0", 8));
        EXPECT_EQ(zavora::loadLe32(msg.data() + 8), 3u);
        // The answer keeps only those flags that the server sent and the client has among its
        // defaults.
        EXPECT_EQ(zavora::loadLe32(msg.data() + 60), serverFlags & ClsNtlm::kDefaultFlags);
        EXPECT_EQ(field(msg, 28), utf16("Domain"));
        EXPECT_EQ(field(msg, 36), utf16("User"));
        // No session key is sent.
        EXPECT_TRUE(field(msg, 52).empty());
        const Bytes lm = field(msg, 12);
        const Bytes nt = field(msg, 20);
        if (version == 1) {
            EXPECT_EQ(toHex(nt), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
            EXPECT_EQ(toHex(lm), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
        } else {
            EXPECT_EQ(toHex(lm), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
            // Only the leading proof is compared; it already depends on all that follows it.
            ASSERT_GE(nt.size(), 16u);
            EXPECT_EQ(toHex(nt.data(), 16), "68cd0ab851e51c96aabc927bebef6a1c");
        }
        // These names come from the pairs with ids 2 and 1, so they show that the target
        // information was walked.
        EXPECT_NE(log.text().find("data: nbDomain = Domain"), std::string::npos);
        EXPECT_NE(log.text().find("data: nbComputer = Server"), std::string::npos);
        EXPECT_NE(log.text().find("info: Using pre-set client challenge."), std::string::npos);
        // The password of the example is the word itself, so a log label spelled "Password" would
        // fail this check too.
        EXPECT_EQ(log.text().find("Password"), std::string::npos);
    }
}

TEST(NtlmTest, Type1Layout) {
    zavora::LogNull log;
    {
        NtlmHolder n;
        XString out;
        ASSERT_TRUE(n->genType1(out, log));
        const Bytes msg = unb64(out);
        // Without a domain or workstation only the fixed part is sent.
        ASSERT_EQ(msg.size(), 32u);
        // The signature, type 1, the flags 0x00088207 in little-endian order, and 16 zero bytes
        // for the two empty security buffers.
        EXPECT_EQ(toHex(msg), "4e544c4d5353500001000000" "07820800" + std::string(32, '0'));
    }
    {
        NtlmHolder n;
        XString ws("WS1");
        n->setWorkstation(ws);
        XString out;
        ASSERT_TRUE(n->genType1(out, log));
        const Bytes msg = unb64(out);
        // A workstation adds 0x2000 to the flags of the plain message.
        EXPECT_EQ(zavora::loadLe32(msg.data() + 12), 0x88207u | 0x2000u);
        // The text begins right after the 32 fixed bytes.
        EXPECT_EQ(zavora::loadLe32(msg.data() + 28), 32u);
        // Three plain bytes: strings in a Type 1 message are not UTF-16, even though the flags
        // offer Unicode.
        EXPECT_EQ(field(msg, 24), zvtest::bytesOf("WS1"));
        // The added flag is kept in the object and not just written to the message.
        EXPECT_EQ(n->m_negotiateFlags, 0x8a207u);
    }
    {
        // Domain in the ANSI code page, and the version structure on request.
        NtlmHolder n;
        // The last letter is e-acute, two bytes in UTF-8 but the single byte e9 in the message.
        XString domain("Dom\xc3\xa9");
        n->setDomain(domain);
        n->m_negotiateFlags |= ClsNtlm::kFlagVersion;
        XString out;
        ASSERT_TRUE(n->genType1(out, log));
        const Bytes msg = unb64(out);
        // The version structure takes bytes 32 to 39, so the text moves to 40; the domain is 4
        // bytes long after conversion.
        ASSERT_EQ(msg.size(), 40u + 4u);
        EXPECT_EQ(msg[39], 15);
        EXPECT_EQ(field(msg, 16), fromHex("446f6de9"));
    }
}

TEST(NtlmTest, Type2DecodeEdgeCases) {
    zvtest::RecordingLog log;
    ClsNtlm::Type2 t2;
    // Right signature, wrong type.
    Bytes m = buildType2(1, kServerChallenge, {}, {});
    // Changes the low byte of the type and leaves the signature valid, so the type check alone can
    // refuse.
    m[8] = 3;
    EXPECT_FALSE(ClsNtlm::decodeType2(db(m), t2, log));
    EXPECT_NE(log.text().find("error: TYPE2 message type not equal to 2"), std::string::npos);

    log.reset();
    EXPECT_FALSE(ClsNtlm::decodeType2(db(zvtest::bytesOf("HELLO")), t2, log));
    EXPECT_NE(log.text().find("error: Expected TYPE2 message to begin with NTLMSSP."),
              std::string::npos);

    // A name field past the end; then a target information field past it.
    log.reset();
    m = buildType2(1, kServerChallenge, utf16("S"), {});
    // Claims 200 bytes from offset 48 in a message that is 50 bytes long.
    zavora::storeLe16(m.data() + 12, 200);
    EXPECT_FALSE(ClsNtlm::decodeType2(db(m), t2, log));
    EXPECT_NE(log.text().find("error: Failed to get target name from TYPE2 message."),
              std::string::npos);
    log.reset();
    m = buildType2(1, kServerChallenge, {}, exampleTargetInfo());
    // An offset this high tests the range check itself: adding the length 36 in 32 bits would wrap
    // round to 20, which looks as if it were inside the message.
    zavora::storeLe32(m.data() + 44, 0xfffffff0u);
    EXPECT_FALSE(ClsNtlm::decodeType2(db(m), t2, log));
    EXPECT_NE(log.text().find("error: Failed to get target info data from TYPE2 message."),
              std::string::npos);

    // 32 bytes: the missing fields read as zeros.
    ClsNtlm::Type2 shortT2;
    m = buildType2(0x201, kServerChallenge, {}, {});
    // The flags at 20 and the challenge at 24 survive the cut, while the security buffer of the
    // target information at 40 is gone.
    m.resize(32);
    ASSERT_TRUE(ClsNtlm::decodeType2(db(m), shortT2, log));
    EXPECT_EQ(shortT2.targetInfo.getSize(), 0u);
    EXPECT_EQ(shortT2.serverFlags, 0x201u);

    // A pair running past the end stops the walk; earlier pairs stay.
    Bytes ti;
    appendAvPair(ti, 2, utf16("Domain"));
    appendAvPair(ti, 4, utf16("example.com"));
    // The second pair says 22 bytes but only 18 are left. The cut comes before the message is
    // built, so the outer length is right and the fault lies inside the list alone.
    ti.resize(ti.size() - 4);
    ClsNtlm::Type2 cut;
    ASSERT_TRUE(ClsNtlm::decodeType2(db(buildType2(1, kServerChallenge, {}, ti)), cut, log));
    EXPECT_STREQ(cut.nbDomain.getUtf8(), "Domain");
    // The cut pair leaves nothing behind, not even the part that was there.
    EXPECT_TRUE(cut.dnsDomain.isEmpty());
}

TEST(NtlmTest, Type3EdgeCases) {
    zvtest::RecordingLog log;
    {
        // Without the Unicode flag the strings are OEM bytes.
        NtlmHolder n;
        setUpExample(n.p, 2);
        XString user("J\xc3\xa9r");
        n->setUserName(user);
        // Flag 0x2 without 0x1 asks for OEM strings.
        XString type2(b64(buildType2(0x2, kServerChallenge, {}, {})).c_str());
        XString out;
        ASSERT_TRUE(n->genType3(type2, out, log));
        const Bytes msg = unb64(out);
        EXPECT_EQ(field(msg, 36), fromHex("4a8272"));  // e-acute is 0x82 in 850
        EXPECT_EQ(field(msg, 12).size(), 24u);
        // With no target information its share is zero: 16 + 28 + 4 = 48 bytes.
        EXPECT_EQ(field(msg, 20).size(), 16u + 28u + 4u);
    }
    // One byte short of the right size and one byte over it.
    for (size_t len : {7u, 9u}) {
        // A preset of the wrong size is ignored.
        NtlmHolder n;
        setUpExample(n.p, 1);
        // Removes the good preset first, since append would otherwise add to its 8 bytes.
        n->m_clientChallengePreset.clear();
        Bytes cc(len, 0xaa);
        ASSERT_TRUE(n->m_clientChallengePreset.append(cc.data(), static_cast<uint32_t>(len)));
        // With 0x80000 set, a version 1 answer carries the client challenge in the first 8 bytes
        // of the LM response, which lets the test see which challenge was used.
        XString type2(b64(buildType2(0x80201, kServerChallenge, {}, {})).c_str());
        XString out;
        log.reset();
        ASSERT_TRUE(n->genType3(type2, out, log));
        EXPECT_NE(log.text().find("info: Generating random client challenge."),
                  std::string::npos);
        const Bytes lm = field(unb64(out), 12);
        // A random challenge equal to eight aa bytes is a 1 in 2^64 event.
        EXPECT_NE(toHex(lm.data(), 8), std::string(16, 'a'));
    }
    {
        NtlmHolder n;
        XString garbage("bm90IG50bG0=");
        // Starts non-empty to show that a failure clears the output.
        XString out("x");
        log.reset();
        EXPECT_FALSE(n->genType3(garbage, out, log));
        EXPECT_TRUE(out.isEmpty());
        EXPECT_NE(log.text().find("error: Failed to decode TYPE2 input message."),
                  std::string::npos);
    }
    // The LM hash uses only 14 OEM bytes.
    XString longPw("abcdefghijklmnopq");
    // The first 14 of the 17 letters above, in capitals; equal hashes show both the cut and the
    // upper-casing.
    XString pw14("ABCDEFGHIJKLMN");
    DataBuffer a;
    DataBuffer b;
    ASSERT_TRUE(ClsNtlm::lmHash(longPw, 850, a));
    ASSERT_TRUE(ClsNtlm::lmHash(pw14, 850, b));
    EXPECT_EQ(hexOf(a), hexOf(b));
}

TEST(NtlmTest, Type2MutationsNeverCrash) {
    const Bytes seed = buildType2(0x88201, kServerChallenge, utf16("Server"), exampleTargetInfo());
    zavora::LogNull log;
    // Bit flips through the decoder; truncations through the whole answer.
    const std::string base(seed.begin(), seed.end());
    // The result is ignored on purpose: a flip in the challenge, for one, leaves a valid message.
    // The check is that each call returns.
    zvtest::forEachBitFlip(base, [&](const std::string& m) {
        ClsNtlm::Type2 t2;
        (void)ClsNtlm::decodeType2(db(zvtest::bytesOf(m)), t2, log);
    });
    NtlmHolder n;
    setUpExample(n.p, 2);
    // The same object answers each cut message, so whatever a failed answer leaves in it must not
    // upset the next one.
    zvtest::forEachTruncation(base, [&](const std::string& m) {
        XString type2(b64(zvtest::bytesOf(m)).c_str());
        XString out;
        (void)n->genType3(type2, out, log);
    });
}

TEST(NtlmTest, RandomCasesAgreeWithPythonNtlmAuth) {
    bool ok = false;
    // A trial import, whose outcome decides whether the test can run.
    zvtest::runPython("import ntlm_auth\n", &ok);
    if (!ok) {
        GTEST_SKIP() << "python3-ntlm-auth is not installed";
    }
    zvtest::TempDir dir;
    // The NT hash is built on MD4, which OpenSSL may offer only through its legacy provider; this
    // configuration is handed to Python in the run below.
    const std::string conf = zvtest::writeLegacyOpensslConf(dir);
    // Takes the hashes from the package but builds the version 2 proof itself. Its _ntowfv2 wants
    // user, password, domain, another order than ours. Splitting at a single blank keeps an empty
    // domain as an empty field, so a line still has seven.
    std::string program =
        "import sys, hmac, hashlib\n"
        "import ntlm_auth.compute_hash as h\n"
        "for line in sys.stdin.read().split('\\n'):\n"
        "    if not line: continue\n"
        "    u, d, p, sc, cc, ts, ti = line.split(' ')\n"
        "    u, d, p = (bytes.fromhex(x).decode() for x in (u, d, p))\n"
        "    k = h._ntowfv2(u, p, d)\n"
        "    sc, cc, ts, ti = (bytes.fromhex(x) for x in (sc, cc, ts, ti))\n"
        "    temp = b'\\x01\\x01' + b'\\0' * 6 + ts + cc + b'\\0' * 4 + ti + b'\\0' * 4\n"
        "    proof = hmac.new(k, sc + temp, hashlib.md5).digest()\n"
        "    lm = hmac.new(k, sc + cc, hashlib.md5).digest() + cc\n"
        "    print(k.hex(), proof.hex(), lm.hex(), h._ntowfv1(p).hex(), h._lmowfv1(p).hex())\n";
    const std::string script = dir.write("check.py", program);
    std::string input;
    std::vector<std::string> expected;
    zavora::LogNull log;
    const char* alphabet = "abcdefghijkLMNOPQRstuvwxyz0123456789 -_!";
    // The seeds are fixed, so a failing case comes back on the next run.
    for (uint64_t seed = 1; seed <= 24; ++seed) {
        // Bytes 0 to 39 choose the letters, 40 to 63 are the two challenges and the time stamp,
        // and the last four also set the text lengths.
        const Bytes r = zvtest::randomBytes(64, seed);
        auto text = [&](size_t off, size_t len) {
            std::string s;
            for (size_t i = 0; i < len; ++i) {
                // The alphabet has exactly 40 characters, so the remainder stays inside it.
                s += alphabet[r[off + i] % 40];
            }
            return s;
        };
        // 1 to 12 characters from offset 0, just reaching the domain's share at 12. The domain may
        // be empty, and a password of 15 or 16 characters passes the 14-byte limit of the LM hash.
        const std::string u = text(0, 1 + r[60] % 12);
        const std::string d = text(12, r[61] % 10);
        const std::string p = text(24, 1 + r[62] % 16);
        const Bytes sc(r.begin() + 40, r.begin() + 48);
        const Bytes cc(r.begin() + 48, r.begin() + 56);
        const Bytes ts(r.begin() + 56, r.begin() + 64);
        Bytes ti;
        appendAvPair(ti, 1, utf16(text(0, r[63] % 9)));
        appendAvPair(ti, 0, {});
        // Hex keeps the blanks that names and passwords may hold from being read as field
        // separators.
        auto hx = [](const std::string& s) { return toHex(zvtest::bytesOf(s)); };
        input += hx(u) + " " + hx(d) + " " + hx(p) + " " + toHex(sc) + " " + toHex(cc) + " " +
                 toHex(ts) + " " + toHex(ti) + "\n";

        XString xu(u.c_str());
        XString xd(d.c_str());
        XString xp(p.c_str());
        DataBuffer key;
        DataBuffer lmResp;
        DataBuffer ntResp;
        DataBuffer nt;
        DataBuffer lm;
        ASSERT_TRUE(ClsNtlm::NTOWFv2(xp, xu, xd, key, log));
        // The script places the time stamp's bytes as they are; loading them as a little-endian
        // number makes our side write the same bytes.
        ASSERT_TRUE(ClsNtlm::computeNtlmV2Response(key, db(sc), db(cc),
                                                   zavora::loadLe64(ts.data()), db(ti), lmResp,
                                                   ntResp, log));
        ASSERT_TRUE(ClsNtlm::ntHash(xp, nt));
        ASSERT_TRUE(ClsNtlm::lmHash(xp, 850, lm));
        // The order must follow the script's print: version 2 key, proof, LM response, NT hash, LM
        // hash.
        expected.push_back(hexOf(key) + " " + toHex(ntResp.getData(), 16) + " " + hexOf(lmResp) +
                           " " + hexOf(nt) + " " + hexOf(lm));
    }
    dir.write("input.txt", input);
    const std::string outText = zvtest::runCommand("OPENSSL_CONF=" + conf + " /usr/bin/python3 " +
                                                       script + " < " + dir.file("input.txt"),
                                                   &ok);
    ASSERT_TRUE(ok) << outText;
    // Comparing the whole lists also fails if the script printed too few or too many lines.
    EXPECT_EQ(zvtest::splitLines(outText), expected);
}
