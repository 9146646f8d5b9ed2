// The RSA operations on the committed openssl keys (tests/data/crypto/rsakey):
// the faults a private operation must not turn into a signature (a corrupt
// CRT number, a failing random source), the v1.5 checks by whole-block
// comparison (an e = 3 forgery made by python, DigestInfo variants),
// signature and ciphertext lengths, PSS blocks that start with zero bytes,
// little-endian signatures, the OAEP sizes and hash retries, and the SSH
// numbers.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/os/Entropy.h"
#include "core/text/StringBuffer.h"
#include "crypto/bignum/mp_int.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/pk/Pkcs1Padding.h"
#include "crypto/pk/RsaOperations.h"
#include "crypto/pk/rsa_key.h"
#include "crypto/random/RandomSource.h"
#include "support/ForkChild.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

using zavora::DataBuffer;
using zavora::HashAlgorithmId;
using zavora::LogNull;
using zavora::rsa_key;
using zvtest::Bytes;
using zvtest::RecordingLog;

namespace {

const std::string kDir = zvtest::testDataDir() + "/crypto/rsakey/";

Bytes dbBytes(const DataBuffer& db) { return Bytes(db.getData(), db.getData() + db.getSize()); }
uint32_t len(const Bytes& b) { return static_cast<uint32_t>(b.size()); }

// A fixture key from its PKCS #8 (private) or SubjectPublicKeyInfo DER.
void loadKey(const std::string& file, rsa_key& key) {
    const std::string der = zvtest::TempDir::read(kDir + file);
    ASSERT_FALSE(der.empty()) << file;
    DataBuffer db;
    LogNull quiet;
    ASSERT_TRUE(db.append(der.data(), static_cast<uint32_t>(der.size())));
    ASSERT_TRUE(key.loadRsaDer(db, quiet)) << file;
}

Bytes digestOf(const Bytes& msg, HashAlgorithmId id) {
    DataBuffer out;
    zavora::hashBytes(msg.data(), len(msg), id, out);
    return dbBytes(out);
}

bool hasLine(const RecordingLog& log, const std::string& line) {
    for (const auto& l : log.lines) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

// Python prelude: the numbers of a fixture key and MGF1.
std::string pythonPrelude(const std::string& name) {
    return "import hashlib, os\n"
           "nums = dict(l.split(' = ') for l in open('" + kDir + name +
           ".numbers').read().split('\\n') if ' = ' in l)\n"
           "N = int(nums['N'], 16); E = int(nums['E'], 16); D = int(nums.get('D', '0'), 16)\n"
           "k = (N.bit_length() + 7) // 8\n"
           "def mgf1(seed, n, h=hashlib.sha256):\n"
           "    out = b''\n"
           "    c = 0\n"
           "    while len(out) < n:\n"
           "        out += h(seed + c.to_bytes(4, 'big')).digest(); c += 1\n"
           "    return out[:n]\n";
}

// Runs python and returns the whitespace-separated words it printed.
std::vector<std::string> python(const std::string& program) {
    bool ok = false;
    const std::string out = zvtest::runPython(program, &ok);
    EXPECT_TRUE(ok) << out;
    std::vector<std::string> words;
    std::istringstream s(out);
    for (std::string w; s >> w;) {
        words.push_back(w);
    }
    return words;
}

class RsaOperations : public ::testing::Test {
protected:
    void SetUp() override {
        loadKey("rsa2048.pkcs8.der", key);
        ASSERT_TRUE(key.isPrivate());
    }
    // A v1.5 SHA-256 signature of msg with our signer.
    Bytes signV15(const Bytes& hash) {
        DataBuffer sig;
        LogNull quiet;
        EXPECT_TRUE(
            zavora::padAndSignHash(hash.data(), len(hash), 1, 7, -1, key, 1, false, sig, quiet));
        return dbBytes(sig);
    }
    // The signature of an arbitrary encoded block (the raw private operation).
    Bytes signBlock(const Bytes& block) {
        DataBuffer sig;
        LogNull quiet;
        EXPECT_TRUE(zavora::rsaKeyOperation(block.data(), len(block), 1, key, true, sig, quiet));
        return dbBytes(sig);
    }
    rsa_key key;
};

// 00 01 FF..FF 00 T for a 2048-bit key.
Bytes v15Block(const Bytes& t) {
    Bytes b = {0x00, 0x01};
    b.insert(b.end(), 256 - 3 - t.size(), 0xFF);
    b.push_back(0x00);
    b.insert(b.end(), t.begin(), t.end());
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

}  // namespace

// The blinding values are reused by squaring and renewed after
// RsaPrivateCache::kBlindingUses operations; every raw private operation across several
// renewals equals python's x^d mod n, and a key whose numbers are replaced in place (no
// clearing) gets values of its own.
TEST_F(RsaOperations, PrivateOperationsStayExactAcrossBlindingRenewals) {
    const Bytes x1 = v15Block(Bytes(32, 0x5A));
    const Bytes x2 = v15Block(Bytes(32, 0xA5));
    const std::vector<std::string> want = python(
        pythonPrelude("rsa2048") +
        "for x in ['" + zvtest::toHex(x1) + "', '" + zvtest::toHex(x2) + "']:\n"
        "    print(pow(int(x, 16), D, N).to_bytes(k, 'big').hex())\n"
        "nums = dict(l.split(' = ') for l in open('" + kDir + "rsa1024.numbers').read()"
        ".split('\\n') if ' = ' in l)\n"
        "N1 = int(nums['N'], 16); D1 = int(nums['D'], 16)\n"
        "print(pow(int('" + zvtest::toHex(x2) + "', 16) % N1, D1, N1).to_bytes(128, 'big').hex())\n");
    ASSERT_EQ(want.size(), 3u);
    for (int i = 0; i < 2 * zavora::RsaPrivateCache::kBlindingUses + 3; ++i) {
        ASSERT_EQ(zvtest::toHex(signBlock(i % 2 == 0 ? x1 : x2)), want[i % 2]) << i;
    }
    // The numbers of another key copied over the fields, as a loader that does not clear
    // would leave them.
    rsa_key other;
    loadKey("rsa1024.pkcs8.der", other);
    for (auto [from, to] : {std::pair{&other.e, &key.e}, {&other.n, &key.n}, {&other.d, &key.d},
                            {&other.p, &key.p}, {&other.q, &key.q}, {&other.dp, &key.dp},
                            {&other.dq, &key.dq}, {&other.qinv, &key.qinv}}) {
        ASSERT_EQ(from->copyTo(*to), zavora::mp_int::Ok);
    }
    // x2 reduced below the smaller n: its last 128 bytes are below n only by chance, so
    // python reduces it too.
    zavora::mp_int v;
    zavora::mp_int reduced;
    ASSERT_TRUE(v.loadUnsignedBytes(x2.data(), static_cast<int>(x2.size())));
    ASSERT_EQ(v.modulo(key.n, reduced), zavora::mp_int::Ok);
    Bytes block(128, 0);
    ASSERT_EQ(reduced.storeUnsignedBytes(block.data() + (128 - reduced.unsignedByteCount()),
                                         static_cast<uint32_t>(reduced.unsignedByteCount())),
              zavora::mp_int::Ok);
    EXPECT_EQ(zvtest::toHex(signBlock(block)), want[2]);
}

// The public operation keeps n's Montgomery set-up with the key: repeated operations, and
// operations after the key's n or e were replaced in place (another key's numbers, then
// e = 3, then an even n, which takes the general exponentiation) each equal python's
// x^e mod n for the numbers the key holds at that moment.
TEST_F(RsaOperations, PublicOperationFollowsTheKeysNumbers) {
    rsa_key pub;
    loadKey("rsa2048.spki.der", pub);
    rsa_key other;
    loadKey("rsa1024.spki.der", other);
    Bytes x(100);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<uint8_t>(37 * i + 11);
    }
    const std::vector<std::string> want = python(
        pythonPrelude("rsa1024") + "N1, E1 = N, E\n" +
        "nums = dict(l.split(' = ') for l in open('" + kDir + "rsa2048.numbers').read()"
        ".split('\\n') if ' = ' in l)\n"
        "N2, E2 = int(nums['N'], 16), int(nums['E'], 16)\n"
        "x = int('" + zvtest::toHex(x) + "', 16)\n"
        "for (n, e) in [(N2, E2), (N1, E1), (N1, 3), (N1 + 1, 3)]:\n"
        "    print(pow(x, e, n).to_bytes((n.bit_length() + 7) // 8, 'big').hex())\n");
    ASSERT_EQ(want.size(), 4u);
    auto publicOp = [&]() {
        DataBuffer out;
        LogNull quiet;
        EXPECT_TRUE(zavora::rsaKeyOperation(x.data(), len(x), 0, pub, true, out, quiet));
        return zvtest::toHex(dbBytes(out));
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(publicOp(), want[0]) << i;
    }
    ASSERT_EQ(other.n.copyTo(pub.n), zavora::mp_int::Ok);
    ASSERT_EQ(other.e.copyTo(pub.e), zavora::mp_int::Ok);
    EXPECT_EQ(publicOp(), want[1]);
    ASSERT_EQ(pub.e.setUint32(3), zavora::mp_int::Ok);
    EXPECT_EQ(publicOp(), want[2]);
    ASSERT_EQ(pub.n.addDigit(1, pub.n), zavora::mp_int::Ok);
    EXPECT_EQ(publicOp(), want[3]);
}

// A fault in dp, dq or qinv would give a signature that factors n: the check
// against the public key refuses it and nothing is written.
TEST_F(RsaOperations, CorruptCrtNumberSignsAndDecryptsNothing) {
    const Bytes hash = digestOf(zvtest::bytesOf("abc"), 7);
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        rsa_key bad;
        ASSERT_TRUE(bad.copyFrom(key));
        zavora::mp_int& number = which == 0 ? bad.dp : which == 1 ? bad.dq : bad.qinv;
        ASSERT_EQ(number.addDigit(2, number), zavora::mp_int::Ok);
        RecordingLog log;
        DataBuffer sig;
        EXPECT_FALSE(zavora::padAndSignHash(hash.data(), len(hash), 1, 7, -1, bad, 1, false, sig,
                                            log));
        EXPECT_EQ(sig.getSize(), 0u);
        EXPECT_TRUE(hasLine(log, "error: RSA private key operation failed its check.")) << log.text();
        DataBuffer tls;
        EXPECT_FALSE(zavora::signSslSig(hash.data(), 32, bad, tls, log));
        EXPECT_EQ(tls.getSize(), 0u);
        // Decryption with the corrupt key gives nothing either.
        DataBuffer ct;
        ASSERT_TRUE(zavora::padAndEncrypt(hash.data(), 32, nullptr, 0, 1, 1, 1, key, 0, true, ct,
                                          log));
        DataBuffer plain;
        EXPECT_FALSE(zavora::decryptAndUnpad(ct.getData(), ct.getSize(), nullptr, 0, 1, 1, 1,
                                             false, bad, 1, true, plain, log));
        EXPECT_EQ(plain.getSize(), 0u);
    }
    // The sound key signs, and its signature verifies.
    const Bytes sig = signV15(hash);
    ASSERT_EQ(sig.size(), 256u);
    bool verified = false;
    LogNull quiet;
    EXPECT_TRUE(zavora::verifyHash(sig.data(), 256, hash.data(), 32, 7, 1, 7, verified, key, 0,
                                   quiet));
    EXPECT_TRUE(verified);
}

namespace {
long failingEntropy(void*, size_t) {
    errno = EIO;
    return -1;
}
}  // namespace

// With the random source failing (finalised, and system entropy failing) no
// padding falls back to predictable bytes and no private operation runs
// unblinded: everything that needs randomness fails with empty output.
TEST_F(RsaOperations, FailingRandomSourceStopsEncryptionAndSigning) {
    rsa_key* k = &key;
    const zvtest::ChildResult r = zvtest::runInChild(
        [k]() -> std::string {
            zavora::randomSourceFinalize();
            zavora::os::setEntropySourceForTest(&failingEntropy);
            std::string report;
            const uint8_t msg[32] = {1, 2, 3};
            auto check = [&](const char* what, bool ok, const DataBuffer& out,
                             const RecordingLog& log, const char* message) {
                // (The random source words its own failures; null: any error.)
                const bool logged = message != nullptr
                                        ? hasLine(log, std::string("error: ") + message)
                                        : log.text().find("error: ") != std::string::npos;
                if (ok || out.getSize() != 0 || !logged) {
                    report += std::string(what) + " [" + log.text() + "] ";
                }
            };
            {
                RecordingLog log;
                DataBuffer out;
                check("v1.5 encode", zavora::Pkcs1_5_encode(msg, 32, 2, 2048, out, log), out, log,
                      nullptr);
            }
            {
                RecordingLog log;
                DataBuffer out;
                check("v1.5 encrypt",
                      zavora::padAndEncrypt(msg, 32, nullptr, 0, 1, 1, 1, *k, 0, true, out, log),
                      out, log, nullptr);
            }
            {
                RecordingLog log;
                DataBuffer out;
                check("OAEP encrypt",
                      zavora::padAndEncrypt(msg, 32, nullptr, 0, 7, 7, 2, *k, 0, true, out, log),
                      out, log, "Failed to generate random bytes.");
            }
            {
                RecordingLog log;
                DataBuffer out;
                check("v1.5 sign",
                      zavora::padAndSignHash(msg, 32, 1, 7, -1, *k, 1, false, out, log), out, log,
                      "Failed to generate random bytes.");
            }
            {
                RecordingLog log;
                DataBuffer out;
                check("PSS sign", zavora::padAndSignHash(msg, 32, 3, 7, 32, *k, 1, false, out, log),
                      out, log, "Failed to generate random bytes.");
            }
            {
                RecordingLog log;
                DataBuffer out;
                check("TLS sign", zavora::signSslSig(msg, 32, *k, out, log), out, log,
                      "Failed to generate random bytes.");
            }
            {
                RecordingLog log;
                DataBuffer out;
                Bytes ct(256, 0x11);
                check("decrypt",
                      zavora::decryptAndUnpad(ct.data(), 256, nullptr, 0, 1, 1, 1, false, *k, 1,
                                              true, out, log),
                      out, log, "Failed to generate random bytes.");
            }
            return report.empty() ? "ok" : report;
        },
        60000);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.output, "ok");
}

// An e = 3 forgery in the style of Bleichenbacher (2006), made by python: the
// cube of the value is a well-formed type-1 block whose DigestInfo carries the
// right hash after garbage hidden in the AlgorithmIdentifier. A decoder that
// parses the DigestInfo leniently accepts it; comparing the whole block does not.
TEST(RsaVerifyV15, CubeRootForgeryForExponent3IsRefused) {
    rsa_key e3;
    loadKey("rsa2048e3.spki.der", e3);
    const std::vector<std::string> out = python(pythonPrelude("rsa2048e3") + R"PY(
assert E == 3 and k == 256
i = 0
while True:
    h = hashlib.sha256(b'forged %d' % i).digest()
    if h[-1] & 1: break
    i += 1
oid = bytes.fromhex('0609608648016503040201')
suffix = b'\x04\x20' + h
gl = k - 34 - len(suffix)
alg_len = len(oid) + 4 + gl
outer_len = 4 + alg_len + len(suffix)
prefix = (b'\x00\x01' + b'\xff' * 8 + b'\x00' + b'\x30\x82' + outer_len.to_bytes(2, 'big') +
          b'\x30\x82' + alg_len.to_bytes(2, 'big') + oid + b'\x04\x82' + gl.to_bytes(2, 'big'))
assert len(prefix) == 34
bits = 8 * len(suffix)
t = int.from_bytes(suffix, 'big')
lo = 1
for j in range(1, bits):
    if ((lo ** 3 - t) >> j) & 1: lo |= 1 << j
def icbrt(x):
    r = 1 << ((x.bit_length() + 2) // 3)
    while True:
        y = (2 * r + x // (r * r)) // 3
        if y >= r: return r
        r = y
top = int.from_bytes(prefix + bytes(k - len(prefix)), 'big')
s = (((icbrt(top) >> bits) + 1) << bits) | lo
em = (s ** 3).to_bytes(k, 'big')
assert em.startswith(prefix) and em.endswith(suffix) and s ** 3 < N
print(s.to_bytes(k, 'big').hex(), h.hex())
)PY");
    ASSERT_EQ(out.size(), 2u);
    const Bytes sig = zvtest::fromHex(out[0]);
    const Bytes hash = zvtest::fromHex(out[1]);
    // The forgery is a well-formed type-1 block ending in the DigestInfo's hash.
    DataBuffer content;
    LogNull quiet;
    ASSERT_TRUE(zavora::unsignSslSig(sig.data(), 256, nullptr, 0, e3, 1, 7, content, quiet));
    const Bytes c = dbBytes(content);
    ASSERT_GE(c.size(), 32u);
    EXPECT_EQ(Bytes(c.end() - 32, c.end()), hash);
    RecordingLog log;
    bool verified = true;
    EXPECT_TRUE(zavora::verifyHash(sig.data(), 256, hash.data(), 32, 7, 1, 7, verified, e3, 0, log));
    EXPECT_FALSE(verified);
    EXPECT_TRUE(hasLine(log, "error: Hashes do not match!")) << log.text();
    verified = true;
    EXPECT_TRUE(zavora::verifyHashSsh(sig.data(), 256, hash.data(), 32, verified, e3, quiet));
    EXPECT_FALSE(verified);
}

// Blocks signed with the raw private operation: only the exact DigestInfo
// (with or without NULL parameters) verifies; other well-formed type-1 blocks
// give true with the flag clear; malformed ones fail.
TEST_F(RsaOperations, V15VerificationComparesTheWholeBlock) {
    const Bytes hash = digestOf(zvtest::bytesOf("whole block"), 7);
    const Bytes sha256Oid = zvtest::fromHex("0609608648016503040201");
    const Bytes md5Oid = zvtest::fromHex("06082a864886f70d0205");
    const Bytes octets = concat({{0x04, 0x20}, hash});
    auto digestInfo = [&](const Bytes& alg) {
        const Bytes algSeq = concat({{0x30, static_cast<uint8_t>(alg.size())}, alg});
        return concat({{0x30, static_cast<uint8_t>(algSeq.size() + octets.size())}, algSeq, octets});
    };
    struct Case {
        const char* name;
        Bytes block;
        bool ran;
        bool verified;
    };
    Bytes shortPs = concat({{0x00, 0x01}, Bytes(7, 0xFF), {0x00},
                            digestInfo(concat({sha256Oid, {0x05, 0x00}}))});
    shortPs.insert(shortPs.begin(), 256 - shortPs.size(), 0x00);
    Bytes type2 = v15Block(digestInfo(concat({sha256Oid, {0x05, 0x00}})));
    type2[1] = 0x02;
    const Case cases[] = {
        {"DigestInfo with NULL", v15Block(digestInfo(concat({sha256Oid, {0x05, 0x00}}))), true,
         true},
        {"DigestInfo without NULL", v15Block(digestInfo(sha256Oid)), true, true},
        {"other hash OID, right digest", v15Block(digestInfo(concat({md5Oid, {0x05, 0x00}}))),
         true, false},
        {"extra parameters", v15Block(digestInfo(concat({sha256Oid, {0x04, 0x01, 0x00}}))), true,
         false},
        {"bytes after the DigestInfo",
         v15Block(concat({digestInfo(concat({sha256Oid, {0x05, 0x00}})), {0x00}})), true, false},
        {"bare hash", v15Block(hash), true, false},
        {"seven padding bytes", shortPs, false, false},
        {"block type 2", type2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.block.size(), 256u);
        const Bytes sig = signBlock(c.block);
        RecordingLog log;
        bool verified = false;
        EXPECT_EQ(zavora::verifyHash(sig.data(), len(sig), hash.data(), 32, 7, 1, 7, verified, key,
                                     0, log),
                  c.ran)
            << log.text();
        EXPECT_EQ(verified, c.verified);
        if (c.ran && !c.verified) {
            EXPECT_TRUE(hasLine(log, "error: Hashes do not match!")) << log.text();
        }
        verified = false;
        EXPECT_EQ(zavora::verifyHashSsh(sig.data(), len(sig), hash.data(), 32, verified, key, log),
                  c.ran);
        EXPECT_EQ(verified, c.verified);
    }
}

// Signature lengths: one with a leading zero byte added is refused by every
// verifier; one without its leading zero (shorter than the modulus) is the
// same number and verifies. python finds a message whose signature starts
// with a zero byte.
TEST_F(RsaOperations, SignatureLengths) {
    const std::vector<std::string> out = python(pythonPrelude("rsa2048") + R"PY(
prefix = bytes.fromhex('3031300d060960864801650304020105000420')
for i in range(100000):
    h = hashlib.sha256(b'message %d' % i).digest()
    em = b'\x00\x01' + b'\xff' * (k - 3 - len(prefix) - 32) + b'\x00' + prefix + h
    s = pow(int.from_bytes(em, 'big'), D, N)
    if s < 1 << (8 * (k - 1)):
        print(h.hex(), s.to_bytes(k, 'big').hex())
        break
)PY");
    ASSERT_EQ(out.size(), 2u);
    const Bytes hash = zvtest::fromHex(out[0]);
    const Bytes full = zvtest::fromHex(out[1]);
    ASSERT_EQ(full[0], 0);
    // Our signer writes the same 256 bytes, leading zero included.
    EXPECT_EQ(zvtest::toHex(signV15(hash)), out[1]);
    const Bytes shorter(full.begin() + 1, full.end());
    const Bytes longer = concat({{0x00}, full});
    LogNull quiet;
    for (const Bytes* sig : {&full, &shorter}) {
        bool verified = false;
        EXPECT_TRUE(zavora::verifyHash(sig->data(), len(*sig), hash.data(), 32, 7, 1, 7, verified,
                                       key, 0, quiet));
        EXPECT_TRUE(verified) << sig->size();
        verified = false;
        EXPECT_TRUE(
            zavora::verifyHashSsh(sig->data(), len(*sig), hash.data(), 32, verified, key, quiet));
        EXPECT_TRUE(verified) << sig->size();
    }
    RecordingLog log;
    bool verified = true;
    EXPECT_FALSE(zavora::verifyHash(longer.data(), len(longer), hash.data(), 32, 7, 1, 7, verified,
                                    key, 0, log));
    EXPECT_FALSE(verified);
    EXPECT_TRUE(hasLine(log, "error: Signature is longer than the modulus.")) << log.text();
    EXPECT_FALSE(
        zavora::verifyHashSsh(longer.data(), len(longer), hash.data(), 32, verified, key, quiet));
    EXPECT_FALSE(verified);
    EXPECT_FALSE(zavora::verifySslSig(longer.data(), len(longer), hash.data(), 32, verified, key,
                                      quiet));
    DataBuffer content;
    EXPECT_FALSE(zavora::unsignSslSig(longer.data(), len(longer), nullptr, 0, key, 1, 7, content,
                                      quiet));
    // The same for PSS.
    DataBuffer pss;
    ASSERT_TRUE(zavora::padAndSignHash(hash.data(), 32, 3, 7, 32, key, 1, false, pss, quiet));
    const Bytes pssLonger = concat({{0x00}, dbBytes(pss)});
    EXPECT_TRUE(zavora::verifyRsaPss(pss.getData(), pss.getSize(), hash.data(), 32, 7, 7, key,
                                     quiet));
    EXPECT_FALSE(zavora::verifyRsaPss(pssLonger.data(), len(pssLonger), hash.data(), 32, 7, 7, key,
                                      quiet));
    EXPECT_FALSE(zavora::verifyHash(pssLonger.data(), len(pssLonger), hash.data(), 32, 7, 3, 7,
                                    verified, key, 0, quiet));
}

// SSH signatures: the hash comes from the digest length.
TEST_F(RsaOperations, SshVerificationTakesTheHashFromTheDigestLength) {
    LogNull quiet;
    for (HashAlgorithmId id : {1, 7, 2, 3}) {
        const Bytes hash = digestOf(zvtest::bytesOf("ssh"), id);
        DataBuffer sig;
        ASSERT_TRUE(
            zavora::padAndSignHash(hash.data(), len(hash), 1, id, -1, key, 1, false, sig, quiet));
        bool verified = false;
        EXPECT_TRUE(zavora::verifyHashSsh(sig.getData(), sig.getSize(), hash.data(), len(hash),
                                          verified, key, quiet));
        EXPECT_TRUE(verified) << id;
    }
    const Bytes md5 = digestOf(zvtest::bytesOf("ssh"), 5);
    DataBuffer sig;
    ASSERT_TRUE(zavora::padAndSignHash(md5.data(), 16, 1, 5, -1, key, 1, false, sig, quiet));
    RecordingLog log;
    bool verified = true;
    EXPECT_FALSE(
        zavora::verifyHashSsh(sig.getData(), sig.getSize(), md5.data(), 16, verified, key, log));
    EXPECT_FALSE(verified);
    EXPECT_TRUE(hasLine(log, "error: Unsupported hash length for an RSA signature.")) << log.text();
}

// TLS 1.0/1.1 signatures over the 36-byte MD5 || SHA-1 concatenation.
TEST_F(RsaOperations, TlsSignatureRoundTripAndMismatch) {
    const Bytes data = concat({digestOf(zvtest::bytesOf("tls"), 5), digestOf(zvtest::bytesOf("tls"), 1)});
    ASSERT_EQ(data.size(), 36u);
    DataBuffer sig;
    LogNull quiet;
    ASSERT_TRUE(zavora::signSslSig(data.data(), 36, key, sig, quiet));
    EXPECT_EQ(sig.getSize(), 256u);
    bool verified = false;
    EXPECT_TRUE(zavora::verifySslSig(sig.getData(), sig.getSize(), data.data(), 36, verified, key,
                                     quiet));
    EXPECT_TRUE(verified);
    DataBuffer content;
    ASSERT_TRUE(zavora::unsignSslSig(sig.getData(), sig.getSize(), nullptr, 0, key, 1, 1, content,
                                     quiet));
    EXPECT_EQ(dbBytes(content), data);
    Bytes other = data;
    other[35] ^= 1;
    RecordingLog log;
    EXPECT_TRUE(zavora::verifySslSig(sig.getData(), sig.getSize(), other.data(), 36, verified, key,
                                     log));
    EXPECT_FALSE(verified);
    EXPECT_TRUE(hasLine(log, "error: Decoded result does not match!")) << log.text();
    log.reset();
    EXPECT_TRUE(zavora::verifySslSig(sig.getData(), sig.getSize(), other.data(), 35, verified, key,
                                     log));
    EXPECT_FALSE(verified);
    EXPECT_TRUE(hasLine(log, "error: Decoded length is incorrect.")) << log.text();
}

// Signatures written little-endian (as CryptoAPI does) verify.
TEST_F(RsaOperations, LittleEndianSignaturesVerify) {
    const Bytes hash = digestOf(zvtest::bytesOf("little-endian"), 7);
    LogNull quiet;
    for (int32_t padding : {1, 3}) {
        DataBuffer sig;
        ASSERT_TRUE(
            zavora::padAndSignHash(hash.data(), 32, padding, 7, 32, key, 1, false, sig, quiet));
        sig.reverseBytes();
        bool verified = false;
        EXPECT_TRUE(zavora::verifyHash(sig.getData(), sig.getSize(), hash.data(), 32, 7, padding,
                                       7, verified, key, 0, quiet));
        EXPECT_TRUE(verified) << padding;
    }
}

// PSS blocks that start with zero bytes: a 2048-bit block (emBits 2047) whose
// first two bytes are zero and the third is not, found by python searching
// salts; the RSA output then has exactly 254 bytes and must be read
// zero-extended.
TEST_F(RsaOperations, PssBlockStartingWithTwoZeroBytesVerifies) {
    const std::vector<std::string> out = python(pythonPrelude("rsa2048") + R"PY(
mhash = hashlib.sha256(b'pss zero').digest()
emlen = k
hlen = 32
for i in range(2000000):
    salt = os.urandom(32)
    H = hashlib.sha256(b'\x00' * 8 + mhash + salt).digest()
    first = mgf1(H, 3)
    if first[0] & 0x7f == 0 and first[1] == 0 and first[2] != 0:
        break
db = bytes(emlen - 32 - hlen - 2) + b'\x01' + salt
mask = mgf1(H, emlen - hlen - 1)
masked = bytearray(x ^ y for x, y in zip(db, mask))
masked[0] &= 0x7f
em = bytes(masked) + H + b'\xbc'
assert em[0] == 0 and em[1] == 0 and em[2] != 0
s = pow(int.from_bytes(em, 'big'), D, N)
print(mhash.hex(), s.to_bytes(k, 'big').hex())
)PY");
    ASSERT_EQ(out.size(), 2u);
    const Bytes mhash = zvtest::fromHex(out[0]);
    const Bytes sig = zvtest::fromHex(out[1]);
    DataBuffer em;
    LogNull quiet;
    ASSERT_TRUE(zavora::rsaKeyOperation(sig.data(), len(sig), 0, key, false, em, quiet));
    EXPECT_EQ(em.getSize(), 254u);
    EXPECT_TRUE(zavora::verifyRsaPss(sig.data(), len(sig), mhash.data(), 32, 7, 7, key, quiet));
    bool verified = false;
    EXPECT_TRUE(zavora::verifyHash(sig.data(), len(sig), mhash.data(), 32, 7, 3, 7, verified, key,
                                   0, quiet));
    EXPECT_TRUE(verified);
    // The decoder on the shortened block directly.
    EXPECT_TRUE(zavora::pss_decode(mhash.data(), 32, 7, em.getData(), em.getSize(), 7, 2048,
                                   verified, quiet));
    EXPECT_TRUE(verified);
}

// Our PSS signatures checked by python with an exact salt length: -1 means
// the hash length, a large request the maximum (k - hLen - 2 = 222), 0 none.
TEST_F(RsaOperations, PssSaltLengthsCheckedByPython) {
    const Bytes hash = digestOf(zvtest::bytesOf("salt lengths"), 7);
    std::string program =
        "from cryptography.hazmat.primitives import hashes, serialization\n"
        "from cryptography.hazmat.primitives.asymmetric import padding, utils\n"
        "key = serialization.load_der_public_key(open('" + kDir + "rsa2048.spki.der', 'rb').read())\n"
        "h = bytes.fromhex('" + zvtest::toHex(hash) + "')\n";
    const std::pair<int32_t, int> cases[] = {{-1, 32}, {1000, 222}, {0, 0}, {20, 20}};
    LogNull quiet;
    for (const auto& [request, expected] : cases) {
        DataBuffer sig;
        ASSERT_TRUE(
            zavora::padAndSignHash(hash.data(), 32, 3, 7, request, key, 1, false, sig, quiet));
        program += "key.verify(bytes.fromhex('" + zvtest::toHex(dbBytes(sig)) +
                   "'), h, padding.PSS(padding.MGF1(hashes.SHA256()), " +
                   std::to_string(expected) + "), utils.Prehashed(hashes.SHA256()))\n";
    }
    program += "print('verified')\n";
    const std::vector<std::string> out = python(program);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], "verified");
    // Salt length 0 draws nothing: the signature is the same every time.
    DataBuffer a;
    DataBuffer b;
    ASSERT_TRUE(zavora::padAndSignHash(hash.data(), 32, 3, 7, 0, key, 1, false, a, quiet));
    ASSERT_TRUE(zavora::padAndSignHash(hash.data(), 32, 3, 7, 0, key, 1, false, b, quiet));
    EXPECT_TRUE(a.equals(b));
}

// Ciphertext lengths: empty is refused; one byte short is read with a
// leading zero; three short and one long are refused.
TEST_F(RsaOperations, CiphertextLengths) {
    const Bytes secret = zvtest::bytesOf("premaster secret");
    LogNull quiet;
    DataBuffer ct;
    // Encryption output is always 256 bytes; find one whose value has a leading
    // zero (about one in 219 for this key; 20,000 tries all miss one run in 10^39).
    for (int i = 0; i < 20000; ++i) {
        ct.clear();
        ASSERT_TRUE(zavora::padAndEncrypt(secret.data(), len(secret), nullptr, 0, 1, 1, 1, key, 0,
                                          true, ct, quiet));
        ASSERT_EQ(ct.getSize(), 256u);
        if (ct.byteAt(0) == 0) {
            break;
        }
    }
    ASSERT_EQ(ct.byteAt(0), 0);
    struct Case {
        uint32_t offset;  // bytes dropped from the front (or the extra byte)
        bool extra;
        bool ok;
    };
    const Case cases[] = {{0, false, true}, {1, false, true}, {3, false, false}, {0, true, false}};
    for (const Case& c : cases) {
        DataBuffer in;
        if (c.extra) {
            ASSERT_TRUE(in.appendByte(0));
        }
        ASSERT_TRUE(in.append(ct.getData() + c.offset, 256 - c.offset));
        DataBuffer plain;
        EXPECT_EQ(zavora::decryptAndUnpad(in.getData(), in.getSize(), nullptr, 0, 1, 1, 1, false,
                                          key, 1, true, plain, quiet),
                  c.ok)
            << in.getSize();
        if (c.ok) {
            EXPECT_EQ(dbBytes(plain), secret);
        }
    }
    RecordingLog log;
    DataBuffer plain;
    const uint8_t none = 0;
    EXPECT_FALSE(zavora::decryptAndUnpad(&none, 0, nullptr, 0, 1, 1, 1, false, key, 1, true,
                                         plain, log));
    EXPECT_TRUE(hasLine(log, "error: Input length not equal to modulus length")) << log.text();
}

// Little-endian ciphertexts (4-byte groups reversed) both ways.
TEST_F(RsaOperations, LittleEndianEncryptionRoundTrip) {
    const Bytes secret = zvtest::bytesOf("little");
    LogNull quiet;
    DataBuffer le;
    ASSERT_TRUE(zavora::padAndEncrypt(secret.data(), len(secret), nullptr, 0, 7, 7, 2, key, 0,
                                      false, le, quiet));
    DataBuffer be;
    ASSERT_TRUE(be.appendDb(le));
    be.byteSwap32();
    for (bool bigEndian : {false, true}) {
        DataBuffer plain;
        const DataBuffer& in = bigEndian ? be : le;
        ASSERT_TRUE(zavora::decryptAndUnpad(in.getData(), in.getSize(), nullptr, 0, 7, 7, 2, false,
                                            key, 1, bigEndian, plain, quiet));
        EXPECT_EQ(dbBytes(plain), secret);
    }
}

// OAEP sizes and the hash retries.
TEST(RsaOaep, SizesAndHashRetries) {
    rsa_key k1024;
    loadKey("rsa1024.pkcs8.der", k1024);
    LogNull quiet;
    const Bytes msg(62, 0x41);  // k - 2 hLen - 2 for 1024 bits and SHA-256
    DataBuffer ct;
    // SHA-512: 2 * 64 >= 128 - 2, refused both ways.
    RecordingLog log;
    EXPECT_FALSE(zavora::padAndEncrypt(msg.data(), 1, nullptr, 0, 3, 3, 2, k1024, 0, true, ct, log));
    EXPECT_TRUE(hasLine(log, "error: Encoded message size too small given hash size in OAEP"));
    Bytes block(128, 0);
    DataBuffer out;
    EXPECT_FALSE(zavora::oaep_decode(block.data(), 128, nullptr, 0, 1024, 3, 3, out, quiet));
    // k = 2 hLen + 2 exactly (a 528-bit modulus with SHA-256) is refused too.
    EXPECT_FALSE(zavora::oaep_encode(msg.data(), 0, nullptr, 0, 528, 7, 7, out, quiet));
    EXPECT_TRUE(zavora::oaep_encode(msg.data(), 0, nullptr, 0, 536, 7, 7, out, quiet));
    // The largest message fits, one more byte does not.
    EXPECT_TRUE(zavora::padAndEncrypt(msg.data(), 62, nullptr, 0, 7, 7, 2, k1024, 0, true, ct,
                                      quiet));
    DataBuffer too;
    EXPECT_FALSE(zavora::padAndEncrypt(msg.data(), 63, nullptr, 0, 7, 7, 2, k1024, 0, true, too,
                                       quiet));
    DataBuffer plain;
    ASSERT_TRUE(zavora::decryptAndUnpad(ct.getData(), ct.getSize(), nullptr, 0, 7, 7, 2, false,
                                        k1024, 1, true, plain, quiet));
    EXPECT_EQ(dbBytes(plain), msg);
    // Made with SHA-1 for both hashes, read when SHA-256 is named; an empty
    // message and a label.
    const Bytes label = zvtest::bytesOf("label");
    DataBuffer sha1;
    ASSERT_TRUE(zavora::padAndEncrypt(msg.data(), 0, label.data(), len(label), 1, 1, 2, k1024, 0,
                                      true, sha1, quiet));
    plain.clear();
    ASSERT_TRUE(zavora::decryptAndUnpad(sha1.getData(), sha1.getSize(), label.data(), len(label),
                                        7, 7, 2, false, k1024, 1, true, plain, quiet));
    EXPECT_EQ(plain.getSize(), 0u);
    // The wrong label fails whatever the hashes.
    log.reset();
    const Bytes wrong = zvtest::bytesOf("lab3l");
    EXPECT_FALSE(zavora::decryptAndUnpad(sha1.getData(), sha1.getSize(), wrong.data(), len(wrong),
                                         7, 7, 2, false, k1024, 1, true, plain, log));
    EXPECT_TRUE(hasLine(log, "error: OAEP decoding failed.")) << log.text();
}

// The SSH numbers and the key completed from an SSH private-key blob.
TEST(RsaSsh, MpintAndKeyFromPrimes) {
    struct Case {
        const char* hex;
        const char* mpint;
    };
    const Case cases[] = {{"80", "000000020080"},
                          {"7f", "000000017f"},
                          {"", "0000000100"},
                          {"0102", "000000020102"},
                          {"ff00", "0000000300ff00"}};
    for (const Case& c : cases) {
        zavora::mp_int v;
        const Bytes b = zvtest::fromHex(c.hex);
        ASSERT_TRUE(b.empty() || v.loadUnsignedBytes(b.data(), static_cast<int>(b.size())));
        DataBuffer out;
        ASSERT_TRUE(out.appendByte(0xAA));
        ASSERT_TRUE(zavora::writeSshMpint(v, out));
        EXPECT_EQ(zvtest::toHex(dbBytes(out)), std::string("aa") + c.mpint) << c.hex;
    }
    rsa_key full;
    loadKey("rsa2048.pkcs8.der", full);
    rsa_key made;
    ASSERT_TRUE(zavora::rsaKeyFromPrimes(full.p, full.q, full.e.getUint32(), full.d, full.qinv,
                                         made));
    EXPECT_TRUE(made.isPrivate());
    for (auto [a, b] : {std::pair{&made.n, &full.n}, {&made.dp, &full.dp}, {&made.dq, &full.dq},
                        {&made.e, &full.e}}) {
        EXPECT_EQ(a->compareSigned(*b), 0);
    }
    const Bytes hash = digestOf(zvtest::bytesOf("from primes"), 7);
    DataBuffer s1;
    DataBuffer s2;
    LogNull quiet;
    ASSERT_TRUE(zavora::padAndSignHash(hash.data(), 32, 1, 7, -1, made, 1, false, s1, quiet));
    ASSERT_TRUE(zavora::padAndSignHash(hash.data(), 32, 1, 7, -1, full, 1, false, s2, quiet));
    EXPECT_TRUE(s1.equals(s2));
}

// The primitive's refusals.
TEST_F(RsaOperations, PrimitiveRefusals) {
    rsa_key pub;
    loadKey("rsa2048.spki.der", pub);
    Bytes nBytes(256);
    ASSERT_EQ(key.n.unsignedByteCount(), 256);
    ASSERT_EQ(key.n.storeUnsignedBytes(nBytes.data(), 256), zavora::mp_int::Ok);
    struct Case {
        const char* name;
        const rsa_key* k;
        int32_t choice;
        Bytes in;
        const char* message;
    };
    const Bytes nPlus(256, 0xFF);
    const Case cases[] = {
        {"input equal to n", &key, 0, nBytes, "Invalid RSA input value"},
        {"input above n", &key, 1, nPlus, "Invalid RSA input value"},
        {"private op on a public key", &pub, 1, Bytes(16, 1),
         "Private key required, but not provided"},
        {"key choice 2", &key, 2, Bytes(16, 1), "Invalid public/private key choice"},
    };
    for (const Case& c : cases) {
        RecordingLog log;
        DataBuffer out;
        EXPECT_FALSE(zavora::rsaKeyOperation(c.in.data(), len(c.in), c.choice, *c.k, true, out,
                                             log))
            << c.name;
        EXPECT_EQ(out.getSize(), 0u);
        EXPECT_TRUE(hasLine(log, std::string("error: ") + c.message)) << c.name << log.text();
    }
}
