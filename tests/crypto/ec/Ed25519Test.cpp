// Ed25519 verification against RFC 8032 section 7.1, the packaged sign.input vectors, the
// Wycheproof ed25519 file, signatures made by openssl, and tampered, truncated, malleable
// and hand-built edge-case signatures.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/ec/Ed25519.h"
#include "support/Hex.h"
#include "support/Mutate.h"
#include "support/TempDir.h"
#include "support/Wycheproof.h"

using zavora::ed25519SignOpen;
using zvtest::Bytes;
using zvtest::fromHex;
using zvtest::toHex;

namespace {

constexpr uint64_t kRefused = ~uint64_t(0);
constexpr const char* kSignInput =
    "/usr/lib/python3/dist-packages/cryptography_vectors/asymmetric/Ed25519/sign.input";

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

// Opens sm into a buffer `extra` bytes larger than sm (filled with 0xEE first) and checks the
// contract of both outcomes: the message followed by 64 zero bytes, or a zeroed buffer with
// the length all ones; bytes past the signed message stay untouched.
bool openChecked(const Bytes& sm, const Bytes& pk, const Bytes& wantMsg, size_t extra = 0) {
    Bytes out(sm.size() + extra, 0xEE);
    uint64_t mLen = 12345;
    const bool ok = ed25519SignOpen(out.data(), out.size(), mLen, sm.data(), sm.size(), pk.data());
    if (ok) {
        EXPECT_EQ(mLen, sm.size() - 64);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(mLen)), wantMsg);
        EXPECT_EQ(Bytes(out.begin() + static_cast<long>(mLen),
                        out.begin() + static_cast<long>(sm.size())),
                  Bytes(64, 0));
    } else {
        EXPECT_EQ(mLen, kRefused);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(sm.size())),
                  Bytes(sm.size(), 0));
    }
    EXPECT_EQ(Bytes(out.begin() + static_cast<long>(sm.size()), out.end()), Bytes(extra, 0xEE));
    return ok;
}

struct Vector {
    std::string name;
    Bytes pk;
    Bytes msg;
    Bytes sig;
};

// RFC 8032 section 7.1: TEST 1, 2, 3 and SHA(abc); TEST 1024 is read from the packaged
// sign.input, whose last line it is.
std::vector<Vector> rfcVectors() {
    std::vector<Vector> v;
    v.push_back(
        {"TEST 1", fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"),
         Bytes(),
         fromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a3"
                 "3bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")});
    v.push_back(
        {"TEST 2", fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"),
         fromHex("72"),
         fromHex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15"
                 "996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00")});
    v.push_back(
        {"TEST 3", fromHex("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"),
         fromHex("af82"),
         fromHex("6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16"
                 "f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a")});
    v.push_back(
        {"TEST SHA(abc)",
         fromHex("ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf"),
         fromHex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a27"
                 "4fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"),
         fromHex("dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac"
                 "90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704")});
    return v;
}

// The lines of sign.input: secret||public : public : message : signature||message :.
std::vector<Vector> signInputVectors() {
    std::vector<Vector> v;
    std::ifstream in(kSignInput);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string part;
        while (std::getline(ss, part, ':')) {
            f.push_back(part);
        }
        f.resize(4);
        ++n;
        Bytes sm = fromHex(f[3]);
        v.push_back({"sign.input line " + std::to_string(n), fromHex(f[1]), fromHex(f[2]),
                     Bytes(sm.begin(), sm.begin() + 64)});
    }
    return v;
}

TEST(Ed25519, Rfc8032Vectors) {
    std::vector<Vector> vectors = rfcVectors();
    std::vector<Vector> file = signInputVectors();
    if (file.size() == 1024) {
        Vector last = file.back();
        ASSERT_EQ(toHex(last.pk),
                  "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e");
        ASSERT_EQ(last.msg.size(), 1023u);
        EXPECT_EQ(toHex(last.sig),
                  "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f45"
                  "28ecea23c436d94b"
                  "5e8fcd4f681e30a6ac00a9704a188a03");
        last.name = "TEST 1024";
        vectors.push_back(last);
    } else {
        ADD_FAILURE() << "TEST 1024 needs python3-cryptography-vectors";
    }
    for (const Vector& v : vectors) {
        const Bytes sm = concat(v.sig, v.msg);
        EXPECT_TRUE(openChecked(sm, v.pk, v.msg)) << v.name;
        EXPECT_TRUE(openChecked(sm, v.pk, v.msg, 7)) << v.name;
        // In place: the message lands at the start of the signed message's own buffer.
        Bytes inPlace = sm;
        uint64_t mLen = 0;
        ASSERT_TRUE(ed25519SignOpen(inPlace.data(), inPlace.size(), mLen, inPlace.data(),
                                    inPlace.size(), v.pk.data()))
            << v.name;
        EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + static_cast<long>(mLen)), v.msg);
    }
}

TEST(Ed25519, PackagedSignInputVectors) {
    std::vector<Vector> file = signInputVectors();
    if (file.empty()) {
        GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    }
    ASSERT_EQ(file.size(), 1024u);
    for (const Vector& v : file) {
        EXPECT_TRUE(openChecked(concat(v.sig, v.msg), v.pk, v.msg)) << v.name;
    }
}

// Every single-bit change of R, S, the message or the key fails, and so does every
// truncation of the signed message; the buffer is zeroed and the length all ones each time.
TEST(Ed25519, EveryBitFlipAndTruncationFails) {
    for (const Vector& v : rfcVectors()) {
        if (v.msg.size() > 2) {
            continue;
        }
        const Bytes sm = concat(v.sig, v.msg);
        const std::string text(sm.begin(), sm.end());
        const std::string key(v.pk.begin(), v.pk.end());
        size_t n = 0;
        zvtest::forEachBitFlip(text, [&](const std::string& bad) {
            EXPECT_FALSE(openChecked(Bytes(bad.begin(), bad.end()), v.pk, v.msg))
                << v.name << " bit " << n++;
        });
        n = 0;
        zvtest::forEachBitFlip(key, [&](const std::string& badKey) {
            EXPECT_FALSE(openChecked(sm, Bytes(badKey.begin(), badKey.end()), v.msg))
                << v.name << " key bit " << n++;
        });
        zvtest::forEachTruncation(text, [&](const std::string& cut) {
            if (cut.size() < text.size()) {
                EXPECT_FALSE(openChecked(Bytes(cut.begin(), cut.end()), v.pk, v.msg))
                    << v.name << " truncated to " << cut.size();
            }
        });
    }
}

// 63 bytes are refused; exactly 64 (an empty message) verify with length 0.
TEST(Ed25519, SignedMessageOf63And64Bytes) {
    const Vector t1 = rfcVectors()[0];
    ASSERT_TRUE(t1.msg.empty());
    EXPECT_TRUE(openChecked(t1.sig, t1.pk, Bytes()));
    EXPECT_FALSE(openChecked(Bytes(t1.sig.begin(), t1.sig.begin() + 63), t1.pk, Bytes()));
}

// S + L, S + 2L ... (the same scalar modulo L) and S with a top bit set are refused.
TEST(Ed25519, MalleableAndOversizedScalarsAreRefused) {
    // L, little-endian.
    const Bytes order = fromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    for (const Vector& v : rfcVectors()) {
        Bytes sig = v.sig;
        for (int k = 1; k <= 7; ++k) {
            unsigned carry = 0;
            for (int i = 0; i < 32; ++i) {
                unsigned s = sig[32 + i] + order[i] + carry;
                sig[32 + i] = static_cast<uint8_t>(s);
                carry = s >> 8;
            }
            if (carry != 0 || (sig[63] & 0xE0) != 0) {
                break;
            }
            EXPECT_FALSE(openChecked(concat(sig, v.msg), v.pk, v.msg))
                << v.name << " S + " << k << "L";
        }
        for (uint8_t top : {0x20, 0x40, 0x80}) {
            Bytes high = v.sig;
            high[63] |= top;
            EXPECT_FALSE(openChecked(concat(high, v.msg), v.pk, v.msg)) << v.name;
        }
    }
}

// A buffer smaller than the signed message is refused without writing past it.
TEST(Ed25519, SmallOutputBufferIsRefused) {
    const Vector t3 = rfcVectors()[2];
    const Bytes sm = concat(t3.sig, t3.msg);
    Bytes out(sm.size() + 8, 0xEE);
    uint64_t mLen = 0;
    EXPECT_FALSE(
        ed25519SignOpen(out.data(), sm.size() - 1, mLen, sm.data(), sm.size(), t3.pk.data()));
    EXPECT_EQ(mLen, kRefused);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(sm.size()) - 1),
              Bytes(sm.size() - 1, 0));
    EXPECT_EQ(out[sm.size() - 1], 0xEE);
    EXPECT_FALSE(ed25519SignOpen(nullptr, 0, mLen, sm.data(), sm.size(), t3.pk.data()));
    EXPECT_EQ(mLen, kRefused);
    EXPECT_FALSE(ed25519SignOpen(out.data(), out.size(), mLen, nullptr, sm.size(), t3.pk.data()));
    EXPECT_FALSE(ed25519SignOpen(out.data(), out.size(), mLen, sm.data(), sm.size(), nullptr));
}

// The key decoding is lenient, and the hash covers the key's bytes as given. Signatures are
// forged by python integer arithmetic for keys of small order, where [S]B = R + [h]A can be
// met without a private key: R = [S]B - [k]A is tried for k until h = k modulo the key's order.
// Each key is given in a canonical and a lenient encoding of the same point; a signature made
// for one encoding also checks against the other only when the two hashes agree modulo the
// order, which the script reports.
TEST(Ed25519, LenientKeysHashTheirBytesAsGiven) {
    const std::string program = R"PY(
import hashlib
p = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
d = -121665 * pow(121666, p - 2, p) % p
I = pow(2, (p - 1) // 4, p)
I = I if I % 2 == 0 else p - I  # the root the decoder picks for sign bit 0
def add(P, Q):
    (x1, y1), (x2, y2) = P, Q
    t = d * x1 * x2 * y1 * y2 % p
    return ((x1*y2 + y1*x2) * pow(1 + t, p - 2, p) % p, (y1*y2 + x1*x2) * pow(1 - t, p - 2, p) % p)
def padd(P, Q):
    # Projective (X, Y, Z) with x = X/Z, y = Y/Z: the affine formulas over a common denominator.
    (X1, Y1, Z1), (X2, Y2, Z2) = P, Q
    A = Z1 * Z2 % p; B = A * A % p; C = X1 * X2 % p; D = Y1 * Y2 % p; E = d * C * D % p
    F = (B - E) % p; G = (B + E) % p
    return (A * F * ((X1 + Y1) * (X2 + Y2) - C - D) % p, A * G * (D + C) % p, F * G % p)
def mul(k, P):
    R, Q = (0, 1, 1), (P[0], P[1], 1)
    while k:
        if k & 1: R = padd(R, Q)
        Q = padd(Q, Q); k >>= 1
    zi = pow(R[2], p - 2, p)
    return (R[0] * zi % p, R[1] * zi % p)
def enc(P):
    x, y = P
    return (y | ((x & 1) << 255)).to_bytes(32, 'little')
def neg(P):
    return ((-P[0]) % p, P[1])
by = 4 * pow(5, p - 2, p) % p
bx = pow((by*by - 1) * pow(d*by*by + 1, p - 2, p), (p + 3) // 8, p)
if (bx * bx - (by*by - 1) * pow(d*by*by + 1, p - 2, p)) % p: bx = bx * I % p
if bx & 1: bx = p - bx
B = (bx, by)
def sign(Aenc, A, order, msg, seed):
    for attempt in range(1000):
        S = int.from_bytes(hashlib.sha512(seed + bytes([attempt % 256, attempt // 256])).digest(),
                           'little') % L
        SB = mul(S, B)
        for k in range(order):
            R = enc(add(SB, neg(mul(k, A))))
            h = int.from_bytes(hashlib.sha512(R + Aenc + msg).digest(), 'little') % L
            if h % order == k:
                return R + S.to_bytes(32, 'little'), h
# (name, lenient encoding, canonical encoding, point, order)
keys = [
    ("identity y = p + 1", (p + 1).to_bytes(32, 'little'), enc((0, 1)), (0, 1), 1),
    ("identity, sign bit", enc((0, 1))[:31] + b'\x80', enc((0, 1)), (0, 1), 1),
    ("order 2, sign bit", enc((0, p - 1))[:31] + bytes([enc((0, p - 1))[31] | 0x80]), enc((0, p - 1)),
     (0, p - 1), 2),
    ("order 4, y = p", p.to_bytes(32, 'little'), enc((I, 0)), (I, 0), 4),
]
for name, lenient, canon, A, order in keys:
    for i in range(4):
        msg = ("message %d" % i).encode()
        sig, h = sign(lenient, A, order, msg, lenient + msg)
        hc = int.from_bytes(hashlib.sha512(sig[:32] + canon + msg).digest(), 'little') % L
        print(name.replace(' ', '_'), lenient.hex(), canon.hex(), msg.hex(), sig.hex(),
              int(hc % order == h % order))
)PY";
    if (!zvtest::haveCommand("python3")) {
        GTEST_SKIP() << "python3 is not installed";
    }
    bool ok = false;
    const std::string out = zvtest::runPython(program, &ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream in(out);
    std::string name, lenient, canon, msg, sig;
    int agree = 0, lines = 0, differing = 0;
    while (in >> name >> lenient >> canon >> msg >> sig >> agree) {
        ++lines;
        const Bytes m = fromHex(msg);
        const Bytes sm = concat(fromHex(sig), m);
        EXPECT_TRUE(openChecked(sm, fromHex(lenient), m)) << name << " " << msg;
        EXPECT_EQ(openChecked(sm, fromHex(canon), m), agree == 1) << name << " " << msg;
        differing += agree == 1 ? 0 : 1;
    }
    EXPECT_EQ(lines, 16) << out;
    // Some signatures hold only for the bytes they were made with.
    EXPECT_GT(differing, 0);
}

// Wycheproof ed25519_test.json through the checks of the SSH transport (a 64-byte signature,
// a 32-byte key) and ed25519SignOpen.
TEST(Ed25519, WycheproofEd25519) {
    zvtest::WycheproofFile file;
    std::string error;
    ASSERT_TRUE(zvtest::loadWycheproof(zvtest::wycheproofPath("ed25519_test.json"), file, &error))
        << error;
    ASSERT_EQ(file.testCount(), static_cast<size_t>(file.numberOfTests));
    size_t valid = 0, refused = 0;
    for (const auto& group : file.groups) {
        const Bytes pk = group.hex("publicKey.pk");
        for (const auto& t : group.tests) {
            const Bytes sig = t.hex("sig");
            const Bytes msg = t.hex("msg");
            bool got = false;
            if (sig.size() == 64 && pk.size() == 32) {
                got = openChecked(concat(sig, msg), pk, msg);
            }
            EXPECT_EQ(got, t.isValid()) << t.describe();
            (got ? valid : refused) += 1;
        }
    }
    EXPECT_GT(valid, 0u);
    EXPECT_GT(refused, 0u);
}

// 100 signatures made by openssl (10 keys, 10 messages each) verify; each with one bit of the
// signature or of the message changed fails. The openssl calls run four at a time.
class Ed25519Openssl : public zvtest::TempDirTest {};

TEST_F(Ed25519Openssl, OpensslSignaturesVerifyAndTamperedOnesFail) {
    if (!zvtest::haveCommand("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    // The openssl of Debian 12 cannot sign an empty file with -rawin; the empty message is
    // covered by RFC 8032 TEST 1.
    const size_t lengths[] = {1, 2, 31, 32, 33, 64, 100, 200, 1000, 1500};
    std::vector<Bytes> msgs;
    for (size_t j = 0; j < 10; ++j) {
        msgs.push_back(zvtest::randomBytes(lengths[j], 900 + j));
        tmp.write("m" + std::to_string(j), std::string(msgs[j].begin(), msgs[j].end()));
    }
    const std::string script =
        "set -e\n"
        "seq 0 9 | xargs -P4 -I{} sh -c '"
        "openssl genpkey -algorithm ED25519 -outform DER -out k{}.der && "
        "openssl pkey -inform DER -in k{}.der -pubout -outform DER -out k{}.pub'\n"
        "for i in $(seq 0 9); do for j in $(seq 0 9); do echo $i $j; done; done |"
        " xargs -P4 -n2 sh -c 'openssl pkeyutl -sign -rawin -keyform DER -inkey k$0.der"
        " -in m$1 -out s$0$1.bin'\n";
    tmp.write("sign.sh", script);
    bool ok = false;
    const std::string out = zvtest::runCommand("cd '" + tmp.path() + "' && bash sign.sh", &ok);
    ASSERT_TRUE(ok) << out;
    int checked = 0;
    for (size_t i = 0; i < 10; ++i) {
        const std::string der = zvtest::TempDir::read(tmp.file("k" + std::to_string(i) + ".pub"));
        ASSERT_GE(der.size(), 32u);
        const Bytes key(der.end() - 32, der.end());
        for (size_t j = 0; j < 10; ++j) {
            const std::string sig = zvtest::TempDir::read(
                tmp.file("s" + std::to_string(i) + std::to_string(j) + ".bin"));
            ASSERT_EQ(sig.size(), 64u);
            const Bytes& msg = msgs[j];
            const Bytes sm = concat(Bytes(sig.begin(), sig.end()), msg);
            EXPECT_TRUE(openChecked(sm, key, msg)) << i << " " << j;
            // One changed bit: in R, in S, or in the message, at a place chosen by the pair.
            const size_t spots[] = {(i * 8 + j) % 256, 256 + (i * 8 + j) % 253,
                                    512 + (i * 131 + j) % (msg.size() * 8)};
            for (size_t bit : spots) {
                Bytes bad = sm;
                bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
                EXPECT_FALSE(openChecked(bad, key, msg)) << i << " " << j << " bit " << bit;
            }
            ++checked;
        }
    }
    EXPECT_EQ(checked, 100);
}

}  // namespace
