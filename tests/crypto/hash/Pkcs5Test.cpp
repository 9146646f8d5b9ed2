// PBKDF1 and PBKDF2: RFC 6070 and RFC 7914 vectors, the Wycheproof PBKDF2 files,
// python's hashlib for the other digests, and the argument rules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/hash/Hmac.h"
#include "crypto/hash/Pkcs5.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/Wycheproof.h"

using namespace zavora;
using namespace zvtest;

namespace {

// Checks derived keys by comparing hex text from independent sources: fixed vectors, JSON vector
// files, python's hashlib and a plain evaluation over the general HMAC. PBKDF2 comparisons go
// through one helper that loads exactly sized buffers, derives the key and returns it as hex, so a
// test supplies little more than inputs and expected text. Tests that care about the return value,
// the log, the secure flag or leftover output call the library directly. No mutable state passes
// between tests, and the comparisons with python are skipped when it cannot run.
Bytes toBytes(const DataBuffer& db) { return Bytes(db.getData(), db.getData() + db.getSize()); }

// Sized exactly (a first append would reserve far more), so that the sanitizers
// see any read past the bytes.
void load(DataBuffer& db, const Bytes& b) {
    // Old storage has to go first when a buffer is reused: a larger block kept from an earlier
    // load would hide a read past the new bytes.
    db.clearAndFree();
    (void)db.ensureCapacity(static_cast<uint32_t>(b.size()));
    (void)db.append(b.data(), static_cast<uint32_t>(b.size()));
}

// The checks inside are non-fatal, so after a failed derivation the helper still returns whatever
// the output holds and the caller's comparison fails as well. The hash name is handed on untouched
// and may be null.
std::string pbkdf2Hex(const Bytes& password, const char* hash, const Bytes& salt, int32_t count,
                      uint32_t keyLen) {
    DataBuffer pw;
    DataBuffer s;
    DataBuffer out;
    load(pw, password);
    load(s, salt);
    LogNull log;
    EXPECT_TRUE(Pkcs5::Pbkdf2(pw, hash, s, count, keyLen, out, log));
    EXPECT_EQ(out.getSize(), keyLen);
    return toHex(toBytes(out));
}

// Password and salt are strings with their own length, not char pointers, so a row can hold a zero
// byte. keyLen counts bytes, so expected has twice as many hex digits: 20 bytes give 40.
struct Pbkdf2Case {
    const char* hash;
    std::string password;
    std::string salt;
    int32_t count;
    uint32_t keyLen;
    const char* expected;
};

// This is 2^24 rounds, by far the slowest case. The count has a name because the Wycheproof test
// recognises the same case by it and then compares with the key below instead of deriving it
// again.
constexpr int32_t kLongCount = 16777216;
const char* const kLongCountKey = "eefe3d61cd4da4e4e9945b3d6ba2158c2634e984";

// RFC 6070 (HMAC-SHA-1) and RFC 7914 section 11 (HMAC-SHA-256).
const Pbkdf2Case kRfcCases[] = {
    {"sha1", "password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
    {"sha1", "password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
    {"sha1", "password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
    {"sha1", "password", "salt", kLongCount, 20, kLongCountKey},
    {"sha1", "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
     "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
    {"sha1", std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
     "56fa6aa75548099dcc37d7f03425e0c3"},
    {"sha256", "passwd", "salt", 1, 64,
     "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
     "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
    {"sha256", "Password", "NaCl", 80000, 64,
     "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
     "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
};

TEST(Pkcs5Test, Pbkdf2RfcVectors) {
    for (const Pbkdf2Case& c : kRfcCases) {
        SCOPED_TRACE(std::string(c.hash) + " count " + std::to_string(c.count));
        // Passing the whole string keeps embedded zeros: "pass\0word" must arrive as 9 bytes,
        // where a C string would end after 4.
        EXPECT_EQ(pbkdf2Hex(bytesOf(c.password), c.hash, bytesOf(c.salt), c.count, c.keyLen),
                  c.expected);
    }
}

// Pairs a vector file with the name given to the library. The hyphenated spelling differs from the
// "sha1" and "sha256" of the RFC table, so both spellings get exercised.
struct WycheproofSet {
    const char* file;
    const char* hash;
};

const WycheproofSet kWycheproofSets[] = {
    {"pbkdf2_hmacsha1_test.json", "SHA-1"},
    {"pbkdf2_hmacsha256_test.json", "SHA-256"},
    {"pbkdf2_hmacsha512_test.json", "SHA-512"},
};

TEST(Pkcs5Test, Pbkdf2WycheproofFiles) {
    for (const WycheproofSet& set : kWycheproofSets) {
        WycheproofFile f;
        std::string error;
        ASSERT_TRUE(loadWycheproof(wycheproofPath(set.file), f, &error)) << error;
        // Ties the number of parsed tests to the total the file itself records, so tests lost
        // while loading cannot go unnoticed.
        ASSERT_EQ(f.testCount(), static_cast<size_t>(f.numberOfTests));
        size_t run = 0;
        for (const WycheproofGroup& g : f.groups) {
            for (const WycheproofTest& t : g.tests) {
                SCOPED_TRACE(std::string(set.file) + " " + t.describe());
                // The comparison below makes sense only for vectors that are meant to succeed, so
                // one marked otherwise stops the test.
                ASSERT_TRUE(t.isValid());
                int32_t count = std::stoi(t.str("iterationCount"));
                uint32_t keyLen = static_cast<uint32_t>(std::stoul(t.str("dkLen")));
                // The branch is chosen by the count alone, so the checks inside must prove that
                // password, salt and key are those of the RFC case. Otherwise a different vector
                // with this count would be passed over.
                if (count == kLongCount) {
                    // The RFC 6070 case, run once by the test above.
                    EXPECT_EQ(toHex(t.hex("password")), toHex(bytesOf("password")));
                    EXPECT_EQ(toHex(t.hex("salt")), toHex(bytesOf("salt")));
                    EXPECT_EQ(toHex(t.hex("dk")), kLongCountKey);
                    // Counted although nothing is derived here, or the total after the loops would
                    // fall short.
                    ++run;
                    continue;
                }
                EXPECT_EQ(pbkdf2Hex(t.hex("password"), set.hash, t.hex("salt"), count, keyLen),
                          toHex(t.hex("dk")));
                ++run;
            }
        }
        EXPECT_EQ(run, f.testCount());
        // The equality above would also hold for a file with no tests at all, 0 == 0, so a minimum
        // is needed too.
        EXPECT_GT(run, 50u);
    }
}

// Python gets one program that prints one line per case in table order, so line i belongs to case
// i.
TEST(Pkcs5Test, Pbkdf2AgainstPythonHashlib) {
    // Digests the RFCs and Wycheproof leave out, with salts and keys that cross
    // block boundaries and passwords longer than the HMAC block (hashed first).
    struct Case {
        const char* ours;
        const char* python;
        size_t passwordLen;
        size_t saltLen;
        int32_t count;
        uint32_t keyLen;
    };
    // Several key lengths end just past a block. The 50 bytes from md5 take three whole blocks of
    // 16 plus 2 bytes of a fourth, and the 129 from sha512 take two of 64 plus 1. Passwords of 70,
    // 65 and 129 bytes exceed their HMAC blocks of 64, 64 and 128. An empty salt and an empty
    // password are covered as well.
    const Case cases[] = {
        {"md5", "md5", 8, 8, 1000, 16},
        {"md5", "md5", 70, 3, 3, 50},
        {"SHA-384", "sha384", 12, 16, 500, 48},
        {"sha384", "sha384", 200, 64, 2, 100},
        {"ripemd160", "ripemd160", 9, 8, 700, 20},
        {"RIPEMD-160", "ripemd160", 65, 0, 1, 41},
        {"sha512", "sha512", 129, 33, 2, 129},
        {"sha256", "sha256", 0, 5, 7, 33},
    };
    std::string program = "import hashlib\n";
    std::vector<Bytes> passwords;
    std::vector<Bytes> salts;
    // Each draw takes the next seed: the first case uses 1 and 2, the eighth 15 and 16.
    uint64_t seed = 1;
    for (const Case& c : cases) {
        passwords.push_back(randomBytes(c.passwordLen, seed++));
        salts.push_back(randomBytes(c.saltLen, seed++));
        // Random bytes travel as hex, so none of them can break the quoting of the python source.
        program += "print(hashlib.pbkdf2_hmac('" + std::string(c.python) + "', bytes.fromhex('" +
                   toHex(passwords.back()) + "'), bytes.fromhex('" + toHex(salts.back()) + "'), " +
                   std::to_string(c.count) + ", " + std::to_string(c.keyLen) + ").hex())\n";
    }
    bool ok = false;
    std::vector<std::string> printed = splitLines(runPython(program, &ok));
    if (!ok) {
        GTEST_SKIP() << "python3 not available";
    }
    // The loop below reads printed[i] for each case, so a missing line must stop the test here.
    ASSERT_EQ(printed.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(pbkdf2Hex(passwords[i], cases[i].ours, salts[i], cases[i].count, cases[i].keyLen),
                  printed[i])
            << cases[i].ours << " case " << i;
    }
}

// RFC 8018 section 5.2 written out over the general HMAC.
std::string pbkdf2ByDefinition(const Bytes& password, HashAlgorithmId id, const Bytes& salt,
                               int32_t count, uint32_t keyLen) {
    uint32_t hLen = hashLength(id);
    Bytes out;
    // Block numbers start at 1, and whole blocks are added until there are enough bytes. For 70
    // bytes and a 20-byte digest that is four blocks, 80 bytes, cut back at the end.
    for (uint32_t block = 1; out.size() < keyLen; ++block) {
        Bytes msg = salt;
        // Appends the block number as four bytes, highest first: block 1 adds 00 00 00 01.
        for (int shift = 24; shift >= 0; shift -= 8) {
            msg.push_back(static_cast<uint8_t>(block >> shift));
        }
        uint8_t u[kMaxHashLen];
        EXPECT_TRUE(Hmac::hmacRaw(msg.data(), static_cast<uint32_t>(msg.size()), password.data(),
                                  static_cast<uint32_t>(password.size()), id, u));
        // The first HMAC already counts as one round, so the loop below starts at 1: a count of 3
        // adds two more values and a count of 1 adds none.
        Bytes t(u, u + hLen);
        for (int32_t j = 1; j < count; ++j) {
            // u is the message of this HMAC, so the result goes to a separate array and is copied
            // back afterwards.
            uint8_t next[kMaxHashLen];
            EXPECT_TRUE(Hmac::hmacRaw(u, hLen, password.data(),
                                      static_cast<uint32_t>(password.size()), id, next));
            std::copy(next, next + hLen, u);
            for (uint32_t i = 0; i < hLen; ++i) {
                t[i] ^= u[i];
            }
        }
        out.insert(out.end(), t.begin(), t.end());
    }
    out.resize(keyLen);
    return toHex(out);
}

TEST(Pkcs5Test, Pbkdf2KeyedOnceEqualsTheGeneralHmacForEveryDigest) {
    // MD2, MD4 and the RIPEMD widths have no outside reference here; the kept pad
    // states must give what the general HMAC gives, short and long passwords alike.
    const char* const names[] = {
        "sha1",      "sha384",    "sha512",    "md2",       "md5",  "sha256",  "md4",
        "ripemd128", "ripemd160", "ripemd256", "ripemd320", "sha1_96", "sha256-tree-hash"};
    for (const char* name : names) {
        HashAlgorithmId id = hashAlgIdFromName(name);
        // 5 bytes fit into the HMAC block of each digest, while 200 exceed even the largest, 128
        // bytes, and must be hashed down first.
        for (size_t pwLen : {5, 200}) {
            SCOPED_TRACE(std::string(name) + " password " + std::to_string(pwLen));
            Bytes pw = randomBytes(pwLen, pwLen);
            Bytes salt = randomBytes(13, 77);
            EXPECT_EQ(pbkdf2Hex(pw, name, salt, 3, 70), pbkdf2ByDefinition(pw, id, salt, 3, 70));
        }
    }
}

// Names of digests the library does not compute fail with the name in the
// log and nothing out, never with a key under a substitute digest.
TEST(Pkcs5Test, PbkdfRefusesUnsupportedHashNames) {
    const Bytes pw = bytesOf("password");
    const Bytes salt = bytesOf("salt");
    DataBuffer p;
    DataBuffer s;
    load(p, pw);
    load(s, salt);
    // The list mixes real digests with plain misspellings. "sha265" is one swap away from a
    // supported name and must still be refused, not matched to its neighbour.
    for (const char* name : {"SHA-224", "SHA3-256", "SHA-512/224", "SHAKE128", "sha265", "gost",
                             "no-such-hash"}) {
        SCOPED_TRACE(name);
        DataBuffer out;
        (void)out.append("stale", 5);
        RecordingLog log;
        EXPECT_FALSE(Pkcs5::Pbkdf2(p, name, s, 1, 20, out, log));
        EXPECT_EQ(out.getSize(), 0u);
        EXPECT_NE(log.text().find("error: Unsupported hash algorithm."), std::string::npos)
            << log.text();
        EXPECT_NE(log.text().find(std::string("data: hashAlg = ") + name), std::string::npos)
            << log.text();
        (void)out.append("stale", 5);
        // This call takes no log, so the refusal shows only in the return value and the emptied
        // output.
        EXPECT_FALSE(Pkcs5::pbkdf1("password", name, s, 1, 16, out));
        EXPECT_EQ(out.getSize(), 0u);
    }
}

TEST(Pkcs5Test, Pbkdf2ArgumentRules) {
    const Bytes pw = bytesOf("password");
    const Bytes salt = bytesOf("salt");
    // The one-round SHA-1 key from the RFC table; the variants below must lead back to it or to a
    // part of it.
    const std::string once = "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6";
    // A count below 1 behaves as 1; a null hash name means SHA-1, an
    // unsupported one fails (see PbkdfRefusesUnsupportedHashNames).
    EXPECT_EQ(pbkdf2Hex(pw, "sha1", salt, 0, 20), once);
    EXPECT_EQ(pbkdf2Hex(pw, "sha1", salt, -7, 20), once);
    EXPECT_EQ(pbkdf2Hex(pw, nullptr, salt, 1, 20), once);
    // A shorter key is a prefix; a longer one starts with the same block.
    EXPECT_EQ(pbkdf2Hex(pw, "sha1", salt, 1, 7), once.substr(0, 14));
    // 45 bytes need three SHA-1 blocks; the first 40 hex digits are block one, which does not
    // depend on the length asked for.
    EXPECT_EQ(pbkdf2Hex(pw, "sha1", salt, 1, 45).substr(0, 40), once);

    // Zero length: true and empty; the output is cleared first and marked secure.
    DataBuffer p;
    DataBuffer s;
    DataBuffer out;
    load(p, pw);
    load(s, salt);
    (void)out.append("stale", 5);
    RecordingLog log;
    EXPECT_TRUE(Pkcs5::Pbkdf2(p, "sha1", s, 1, 0, out, log));
    EXPECT_EQ(out.getSize(), 0u);
    EXPECT_TRUE(out.m_secure);
    EXPECT_EQ(log.text(), "enter: Pbkdf2\nleave");
    EXPECT_TRUE(Pkcs5::Pbkdf2(p, "sha1", s, 1, 20, out, log));
    EXPECT_EQ(toHex(toBytes(out)), once);

    // The text form uses the text's bytes; null is the empty password.
    LogNull quiet;
    EXPECT_TRUE(Pkcs5::pbkdf2WithPasswordText("password", "sha1", s, 1, 20, out, quiet));
    EXPECT_EQ(toHex(toBytes(out)), once);
    EXPECT_TRUE(Pkcs5::pbkdf2WithPasswordText(nullptr, "sha256", s, 2, 32, out, quiet));
    EXPECT_EQ(toHex(toBytes(out)), pbkdf2Hex({}, "sha256", salt, 2, 32));

    // The tree-combine id digests only whole 32-byte digests, so it has no HMAC
    // over these bytes: a failure, not a key.
    log.reset();
    // The output still holds the 32-byte key of the call before, so the size check also shows that
    // a failure removes an earlier key.
    EXPECT_FALSE(Pkcs5::Pbkdf2(p, "sha256-tree-combine", s, 1, 20, out, log));
    EXPECT_EQ(out.getSize(), 0u);
    EXPECT_EQ(
        log.text(),
        "enter: Pbkdf2\nerror: The hash algorithm cannot serve as the HMAC of PBKDF2.\nleave");
}

TEST(Pkcs5Test, Pbkdf1AgainstPythonHashlib) {
    struct Case {
        const char* ours;
        const char* python;
        int32_t count;
        uint32_t keyLen;
        // PBKDF1 cannot give more than one digest, so a request for 40 bytes of sha1 yields 20.
        // Python's slice t[:n] stops at the same place.
        uint32_t expectLen;
    };
    // The count of 0 behaves as 1 on both sides, since range(-1) is empty in python. The empty
    // hash name is expected to give the sha1 key.
    const Case cases[] = {
        {"md5", "md5", 1000, 16, 16}, {"md5", "md5", 1000, 8, 8},  {"sha1", "sha1", 2, 16, 16},
        {"sha1", "sha1", 1, 40, 20},  {"sha1", "sha1", 0, 20, 20}, {"sha256", "sha256", 5, 32, 32},
        {"", "sha1", 3, 20, 20},
    };
    const Bytes salt = fromHex("78578e5a5d63cb06");
    const char* password = "pass phrase";
    std::string program =
        "import hashlib\n"
        "def pbkdf1(name, pw, salt, count, n):\n"
        "    t = hashlib.new(name, pw + salt).digest()\n"
        "    for _ in range(count - 1):\n"
        "        t = hashlib.new(name, t).digest()\n"
        "    return t[:n]\n";
    for (const Case& c : cases) {
        // The password goes into the python literal as it is, which works only while it holds no
        // quote or backslash.
        program += "print(pbkdf1('" + std::string(c.python) + "', b'" + password +
                   "', bytes.fromhex('" + toHex(salt) + "'), " + std::to_string(c.count) + ", " +
                   std::to_string(c.keyLen) + ").hex())\n";
    }
    bool ok = false;
    std::vector<std::string> printed = splitLines(runPython(program, &ok));
    if (!ok) {
        GTEST_SKIP() << "python3 not available";
    }
    ASSERT_EQ(printed.size(), std::size(cases));
    DataBuffer s;
    load(s, salt);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.ours) + " count " + std::to_string(c.count));
        DataBuffer out;
        EXPECT_TRUE(Pkcs5::pbkdf1(password, c.ours, s, c.count, c.keyLen, out));
        EXPECT_EQ(out.getSize(), c.expectLen);
        EXPECT_TRUE(out.m_secure);
        EXPECT_EQ(toHex(toBytes(out)), printed[i]);
    }
}

}  // namespace
