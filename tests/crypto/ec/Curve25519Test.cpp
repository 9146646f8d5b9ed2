// X25519 against RFC 7748 (section 5.2, the iterated function, section 6.1), the Wycheproof
// x25519 file, openssl's key agreement, and the refusal of low-order peer keys.

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "crypto/ec/Curve25519.h"
#include "support/Hex.h"
#include "support/TempDir.h"
#include "support/Wycheproof.h"

using zavora::curve25519PublicKey;
using zavora::curve25519SharedSecret;
using zvtest::Bytes;
using zvtest::fromHex;
using zvtest::toHex;

namespace {

constexpr const char* kVectorsRfc7748 =
    "/usr/lib/python3/dist-packages/cryptography_vectors/asymmetric/X25519/rfc7748.txt";

// X25519(k, u) through curve25519SharedSecret; "refused" when it returns false (the output
// must then be all zero).
std::string x25519Hex(const Bytes& k, const Bytes& u) {
    EXPECT_EQ(k.size(), 32u);
    EXPECT_EQ(u.size(), 32u);
    uint8_t out[32];
    std::memset(out, 0xA5, sizeof out);
    if (!curve25519SharedSecret(k.data(), u.data(), out)) {
        EXPECT_EQ(toHex(out, 32), std::string(64, '0'));
        return "refused";
    }
    return toHex(out, 32);
}

// RFC 7748 section 5.2: the two single vectors. The second u has bit 255 set, which must be
// ignored.
TEST(Curve25519, Rfc7748SingleVectors) {
    struct Case {
        const char* scalar;
        const char* u;
        const char* out;
    };
    const Case cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(x25519Hex(fromHex(c.scalar), fromHex(c.u)), c.out) << c.scalar;
    }
}

// The same vectors as the packaged copy of the RFC's section 5.2 lists them.
TEST(Curve25519, Rfc7748PackagedVectors) {
    const std::string text = zvtest::TempDir::read(kVectorsRfc7748);
    if (text.empty()) {
        GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    }
    std::istringstream in(text);
    std::string line, scalar, u;
    int checked = 0;
    while (std::getline(in, line)) {
        const auto eq = line.find(" = ");
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, eq), value = line.substr(eq + 3);
        if (key == "INPUT_SCALAR") {
            scalar = value;
        } else if (key == "INPUT_U") {
            u = value;
        } else if (key == "OUTPUT_U") {
            EXPECT_EQ(x25519Hex(fromHex(scalar), fromHex(u)), value) << scalar;
            ++checked;
        }
    }
    EXPECT_EQ(checked, 3);
}

// RFC 7748 section 5.2, iterated: k = u = 9, then k, u = X25519(k, u), k.
TEST(Curve25519, Rfc7748IteratedAfter1And1000Rounds) {
    uint8_t k[32] = {9};
    uint8_t u[32] = {9};
    for (int round = 1; round <= 1000; ++round) {
        uint8_t r[32];
        ASSERT_TRUE(curve25519SharedSecret(k, u, r));
        std::memcpy(u, k, 32);
        std::memcpy(k, r, 32);
        if (round == 1) {
            EXPECT_EQ(toHex(k, 32),
                      "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(toHex(k, 32), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// RFC 7748 section 6.1: both public keys and the shared secret, from either side.
TEST(Curve25519, Rfc7748DiffieHellmanExchange) {
    const Bytes alice = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Bytes bob = fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    uint8_t alicePub[32], bobPub[32], copy[32];
    ASSERT_TRUE(curve25519PublicKey(alice.data(), alicePub, copy));
    EXPECT_EQ(Bytes(copy, copy + 32), alice);
    ASSERT_TRUE(curve25519PublicKey(bob.data(), bobPub, copy));
    EXPECT_EQ(Bytes(copy, copy + 32), bob);
    EXPECT_EQ(toHex(alicePub, 32),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(toHex(bobPub, 32),
              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(x25519Hex(alice, Bytes(bobPub, bobPub + 32)), shared);
    EXPECT_EQ(x25519Hex(bob, Bytes(alicePub, alicePub + 32)), shared);
}

// The private-key copy is the key unclamped, and the outputs may overlap the key.
TEST(Curve25519, PublicKeyKeepsTheKeyUnclampedAndAllowsOverlap) {
    Bytes key = fromHex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
    uint8_t pub[32], copy[32];
    ASSERT_TRUE(curve25519PublicKey(key.data(), pub, copy));
    EXPECT_EQ(Bytes(copy, copy + 32), key);
    const std::string pubHex = toHex(pub, 32);

    // Public key written over the key itself, copy into the same place as the key.
    Bytes inPlace = key;
    ASSERT_TRUE(curve25519PublicKey(inPlace.data(), inPlace.data(), copy));
    EXPECT_EQ(toHex(inPlace.data(), 32), pubHex);
    EXPECT_EQ(Bytes(copy, copy + 32), key);
    Bytes same = key;
    ASSERT_TRUE(curve25519PublicKey(same.data(), pub, same.data()));
    EXPECT_EQ(same, key);
    EXPECT_EQ(toHex(pub, 32), pubHex);
}

TEST(Curve25519, NullPointersAreRefused) {
    uint8_t k[32] = {1}, out[32];
    EXPECT_FALSE(curve25519PublicKey(nullptr, out, out));
    EXPECT_FALSE(curve25519PublicKey(k, nullptr, out));
    EXPECT_FALSE(curve25519PublicKey(k, out, nullptr));
    EXPECT_FALSE(curve25519SharedSecret(nullptr, k, out));
    EXPECT_FALSE(curve25519SharedSecret(k, nullptr, out));
    EXPECT_FALSE(curve25519SharedSecret(k, k, nullptr));
}

// Peer keys of small order (and their non-canonical and bit-255 forms) give the all-zero
// secret, which is refused with zeroed output whatever the private key.
TEST(Curve25519, LowOrderPeerKeysAreRefused) {
    const char* lowOrder[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",  // 0
        "0100000000000000000000000000000000000000000000000000000000000000",  // 1
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
        "0000000000000000000000000000000000000000000000000000000000000080",  // 0, bit 255
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // p, bit 255
    };
    for (uint64_t seed = 1; seed <= 3; ++seed) {
        const Bytes key = zvtest::randomBytes(32, seed);
        for (const char* u : lowOrder) {
            EXPECT_EQ(x25519Hex(key, fromHex(u)), "refused") << u;
        }
    }
}

// Bit 255 of the peer's u-coordinate is ignored; a u at or above p is taken modulo p.
TEST(Curve25519, PeerKeyBit255IsMaskedAndValuesReduced) {
    const Bytes key = zvtest::randomBytes(32, 77);
    for (uint64_t seed = 10; seed < 20; ++seed) {
        Bytes u = zvtest::randomBytes(32, seed);
        u[31] &= 0x7F;
        Bytes high = u;
        high[31] |= 0x80;
        EXPECT_EQ(x25519Hex(key, high), x25519Hex(key, u));
    }
    // p + 9 is the base point 9.
    uint8_t pub[32], copy[32];
    ASSERT_TRUE(curve25519PublicKey(key.data(), pub, copy));
    EXPECT_EQ(
        x25519Hex(key, fromHex("f6ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")),
        toHex(pub, 32));
}

// Wycheproof x25519_test.json: every secret reproduced except the all-zero ones, which are
// refused; the acceptable cases (twist points, non-canonical keys, ...) give the file's
// result.
TEST(Curve25519, WycheproofX25519) {
    zvtest::WycheproofFile file;
    std::string error;
    ASSERT_TRUE(zvtest::loadWycheproof(zvtest::wycheproofPath("x25519_test.json"), file, &error))
        << error;
    ASSERT_EQ(file.testCount(), static_cast<size_t>(file.numberOfTests));
    size_t refused = 0, acceptable = 0;
    for (const auto& group : file.groups) {
        ASSERT_EQ(group.str("curve"), "curve25519");
        for (const auto& t : group.tests) {
            const Bytes shared = t.hex("shared");
            const bool zero = shared == Bytes(32, 0);
            const std::string got = x25519Hex(t.hex("private"), t.hex("public"));
            if (t.isInvalid()) {
                EXPECT_EQ(got, "refused") << t.describe();
                continue;
            }
            if (zero) {
                EXPECT_EQ(got, "refused") << t.describe();
                ++refused;
            } else {
                EXPECT_EQ(got, toHex(shared)) << t.describe();
            }
            acceptable += t.isAcceptable() ? 1 : 0;
        }
    }
    // The file's ZeroSharedSecret cases, all of them refused.
    EXPECT_GT(refused, 0u);
    EXPECT_GT(acceptable, 0u);
}

// 100 agreements equal openssl's: 10 private keys of one side with the public keys of 10 keys
// of the other, all made by openssl genpkey; the public keys of both sides as well. The
// openssl calls run four at a time.
class Curve25519Openssl : public zvtest::TempDirTest {};

TEST_F(Curve25519Openssl, AgreementsEqualOpensslDerive) {
    if (!zvtest::haveCommand("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    const std::string script =
        "set -e\n"
        "seq 0 9 | xargs -P4 -I{} sh -c '"
        "openssl genpkey -algorithm X25519 -outform DER -out a{}.der && "
        "openssl genpkey -algorithm X25519 -outform DER -out b{}.der && "
        "openssl pkey -inform DER -in a{}.der -pubout -outform DER -out a{}.pub && "
        "openssl pkey -inform DER -in b{}.der -pubout -outform DER -out b{}.pub'\n"
        "for i in $(seq 0 9); do for j in $(seq 0 9); do echo $i $j; done; done |"
        " xargs -P4 -n2 sh -c 'openssl pkeyutl -derive -keyform DER -inkey a$0.der"
        " -peerform DER -peerkey b$1.pub -out s$0$1.bin'\n";
    tmp.write("agree.sh", script);
    bool ok = false;
    const std::string out = zvtest::runCommand("cd '" + tmp.path() + "' && bash agree.sh", &ok);
    ASSERT_TRUE(ok) << out;
    // The last 32 bytes of the DER private and public keys are the raw keys.
    auto raw = [&](const std::string& name) {
        const std::string der = zvtest::TempDir::read(tmp.file(name));
        EXPECT_GE(der.size(), 32u) << name;
        return der.size() < 32 ? Bytes(32, 0) : Bytes(der.end() - 32, der.end());
    };
    int agreements = 0;
    for (int i = 0; i < 10; ++i) {
        const std::string a = std::to_string(i);
        const Bytes aPriv = raw("a" + a + ".der");
        uint8_t pub[32], copy[32];
        ASSERT_TRUE(curve25519PublicKey(aPriv.data(), pub, copy));
        EXPECT_EQ(Bytes(pub, pub + 32), raw("a" + a + ".pub"));
        const Bytes bPriv = raw("b" + a + ".der");
        ASSERT_TRUE(curve25519PublicKey(bPriv.data(), pub, copy));
        EXPECT_EQ(Bytes(pub, pub + 32), raw("b" + a + ".pub"));
        for (int j = 0; j < 10; ++j) {
            const std::string b = std::to_string(j);
            const std::string secret = zvtest::TempDir::read(tmp.file("s" + a + b + ".bin"));
            ASSERT_EQ(secret.size(), 32u) << a << b;
            EXPECT_EQ(x25519Hex(aPriv, raw("b" + b + ".pub")), toHex(secret.data(), 32)) << a << b;
            ++agreements;
        }
    }
    EXPECT_EQ(agreements, 100);
}

}  // namespace

// Every build of the ladder the processor can run gives each Wycheproof result itself (the
// all-zero ones included, which only the callers above refuse).
TEST(Curve25519, EveryLadderBuildReproducesWycheproof) {
    zvtest::WycheproofFile file;
    std::string error;
    ASSERT_TRUE(zvtest::loadWycheproof(zvtest::wycheproofPath("x25519_test.json"), file, &error))
        << error;
    for (const auto& [name, ladder] :
         {std::pair{"portable", zavora::x25519::portableLadder()},
          std::pair{"bmi2+adx", zavora::x25519::adxLadder()}}) {
        if (ladder == nullptr) {
            continue;
        }
        for (const auto& group : file.groups) {
            for (const auto& t : group.tests) {
                const Bytes k = t.hex("private"), u = t.hex("public");
                if (t.isInvalid() || k.size() != 32 || u.size() != 32) {
                    continue;
                }
                uint8_t out[32];
                ladder(out, k.data(), u.data());
                EXPECT_EQ(toHex(out, 32), toHex(t.hex("shared"))) << name << " " << t.describe();
            }
        }
    }
}

// The BMI2/ADX ladder equals the portable one on pseudo-random keys and on u-coordinates at
// the edges of its four-limb field: 0, 1, p - 1, p, p + 1, 2^255 - 1 and limbs of all ones
// (bit 255 set too, which is ignored).
TEST(Curve25519, AdxLadderEqualsPortable) {
    const zavora::x25519::Ladder adx = zavora::x25519::adxLadder();
    if (adx == nullptr) {
        GTEST_SKIP() << "no BMI2/ADX on this processor";
    }
    const zavora::x25519::Ladder portable = zavora::x25519::portableLadder();
    std::vector<Bytes> us = {
        Bytes(32, 0),
        fromHex("0100000000000000000000000000000000000000000000000000000000000000"),
        fromHex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
        fromHex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
        fromHex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
        fromHex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
        fromHex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"),
        fromHex("ffffffffffffffff0000000000000000ffffffffffffffff0000000000000080"),
    };
    uint64_t state = 0x243F6A8885A308D3ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint8_t>(state >> 32);
    };
    for (int i = 0; i < 200; ++i) {
        Bytes u(32);
        for (auto& b : u) {
            b = next();
        }
        us.push_back(u);
    }
    for (const Bytes& u : us) {
        for (int j = 0; j < 3; ++j) {
            uint8_t k[32];
            for (auto& b : k) {
                b = next();
            }
            uint8_t fast[32], slow[32];
            adx(fast, k, u.data());
            portable(slow, k, u.data());
            ASSERT_EQ(toHex(fast, 32), toHex(slow, 32)) << toHex(k, 32) << " " << toHex(u);
        }
    }
}
