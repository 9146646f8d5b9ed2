// X25519 shared secrets, Ed25519 verification, and P-256 ECDSA verification, ECDH and key
// generation against OpenSSL's EVP interface on the same keys. Runs five interleaved
// repetitions unless the command line asks otherwise, and prints after the benchmark table the
// median times and the speed ratio, OpenSSL's time over ours (above 1: ours is faster).

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "crypto/ec/Curve25519.h"
#include "crypto/ec/Ed25519.h"
#include "crypto/ec/zvEccKey.h"
#include "crypto/random/zvPrngR250.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"

namespace {

// Two X25519 private keys, Bob's public key, and an Ed25519 key with a signed 64-byte message
// (the size of an SSH exchange hash), all made once by OpenSSL from fixed bytes.
struct Fixture {
    // Raw 32-byte keys for our functions. aliceKey and bobPublicKey below are built from the same
    // bytes, so both libraries compute the same secret.
    uint8_t alice[32];
    uint8_t bob[32];
    uint8_t bobPublic[32];
    uint8_t edPublic[32];
    // 64 bytes of signature and 64 of message, 128 in all. ed25519SignOpen is given the whole run,
    // while opensslVerify splits it at offset 64.
    std::vector<uint8_t> signedMessage;  // signature || message
    // The struct has no destructor, and copying it copies only the pointers. The keys stay
    // allocated until the process ends.
    EVP_PKEY* aliceKey = nullptr;
    EVP_PKEY* bobPublicKey = nullptr;
    EVP_PKEY* edPublicKey = nullptr;
    // Set only at the end of the set-up, so each early return leaves it false. resultsAgree tests
    // it before anything uses the keys.
    bool ok = false;
};

// Built on the first call and shared by reference afterwards. resultsAgree makes that first call
// from main, so no benchmark pays for the set-up.
Fixture& fixture() {
    static Fixture f = [] {
        Fixture x;
        // 160 bytes cut in order: 0-31 Alice's private key, 32-63 Bob's, 64-95 the Ed25519 seed,
        // 96-159 the message.
        std::vector<uint8_t> bytes = benchutil::pseudoRandomBytes(96 + 64);
        std::memcpy(x.alice, bytes.data(), 32);
        std::memcpy(x.bob, bytes.data() + 32, 32);
        const uint8_t* edSeed = bytes.data() + 64;
        std::vector<uint8_t> msg(bytes.begin() + 96, bytes.end());

        x.aliceKey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, x.alice, 32);
        EVP_PKEY* bobKey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, x.bob, 32);
        // In: the room in the buffer; out: the bytes written. It is set to 32 again before the
        // Ed25519 call below for that reason.
        size_t len = 32;
        if (bobKey == nullptr || EVP_PKEY_get_raw_public_key(bobKey, x.bobPublic, &len) != 1) {
            return x;
        }
        // Bob's private half is needed only to derive his public key; the peer handed to OpenSSL
        // is rebuilt from the public bytes alone.
        EVP_PKEY_free(bobKey);
        x.bobPublicKey = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, x.bobPublic, 32);

        EVP_PKEY* ed = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, edSeed, 32);
        len = 32;
        if (ed == nullptr || EVP_PKEY_get_raw_public_key(ed, x.edPublic, &len) != 1) {
            return x;
        }
        x.edPublicKey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, x.edPublic, 32);
        uint8_t sig[64];
        size_t sigLen = sizeof sig;
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        // The digest argument is null because Ed25519 does its own hashing. OpenSSL signs with it
        // only in one shot, hence EVP_DigestSign rather than update and final calls.
        const bool signedOk = EVP_DigestSignInit(md, nullptr, nullptr, nullptr, ed) == 1 &&
                              EVP_DigestSign(md, sig, &sigLen, msg.data(), msg.size()) == 1;
        EVP_MD_CTX_free(md);
        EVP_PKEY_free(ed);
        x.signedMessage.assign(sig, sig + 64);
        x.signedMessage.insert(x.signedMessage.end(), msg.begin(), msg.end());
        // The key pointers not checked on the way are checked here together, so a failed
        // construction shows up as ok being false.
        x.ok = signedOk && x.aliceKey != nullptr && x.bobPublicKey != nullptr &&
               x.edPublicKey != nullptr;
        return x;
    }();
    return f;
}

// Serves X25519 and P-256 alike, as both secrets are 32 bytes. The context must already have been
// initialised for derivation and given its peer; it can then be used again for each call.
bool opensslDerive(EVP_PKEY_CTX* ctx, uint8_t* out) {
    size_t len = 32;
    return EVP_PKEY_derive(ctx, out, &len) == 1 && len == 32;
}

// Makes and frees a digest context on each call, so the timed figure for OpenSSL's Ed25519
// includes that set-up as well as the verification.
bool opensslVerify(const Fixture& f) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, f.edPublicKey) == 1 &&
                    EVP_DigestVerify(md, f.signedMessage.data(), 64, f.signedMessage.data() + 64,
                                     f.signedMessage.size() - 64) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}

void ourX25519(benchmark::State& state) {
    Fixture& f = fixture();
    uint8_t out[32];
    for (auto _ : state) {
        if (!zavora::curve25519SharedSecret(f.alice, f.bobPublic, out)) {
            state.SkipWithError("refused");
            return;
        }
        benchmark::DoNotOptimize(out);
    }
}

void opensslX25519(benchmark::State& state) {
    Fixture& f = fixture();
    // The context is made once, outside the loop, so an iteration times the derivation alone.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.aliceKey, nullptr);
    if (ctx == nullptr || EVP_PKEY_derive_init(ctx) != 1 ||
        EVP_PKEY_derive_set_peer(ctx, f.bobPublicKey) != 1) {
        state.SkipWithError("EVP set-up failed");
        // EVP_PKEY_CTX_free accepts null, so this one path covers a failed allocation as well as a
        // failed initialisation.
        EVP_PKEY_CTX_free(ctx);
        return;
    }
    uint8_t out[32];
    for (auto _ : state) {
        if (!opensslDerive(ctx, out)) {
            state.SkipWithError("EVP_PKEY_derive failed");
            // Leaves the loop instead of returning, so that the context is still freed below.
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    EVP_PKEY_CTX_free(ctx);
}

void ourEd25519Verify(benchmark::State& state) {
    Fixture& f = fixture();
    // As large as signature and message together, 128 bytes, and allocated before the loop so that
    // the allocation is not timed.
    std::vector<uint8_t> out(f.signedMessage.size());
    uint64_t mLen = 0;
    for (auto _ : state) {
        if (!zavora::ed25519SignOpen(out.data(), out.size(), mLen, f.signedMessage.data(),
                                     f.signedMessage.size(), f.edPublic)) {
            state.SkipWithError("signature refused");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
}

void opensslEd25519Verify(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        if (!opensslVerify(f)) {
            state.SkipWithError("EVP_DigestVerify failed");
            break;
        }
    }
}

// Two P-256 keys made by OpenSSL, the same keys in our form, and an OpenSSL signature over a
// SHA-256-sized hash.
struct P256 {
    EVP_PKEY* alice = nullptr;
    EVP_PKEY* bob = nullptr;
    // Alice's key carries the private scalar and the public point: ECDH needs the first,
    // verification of her signature the second. Bob's has the point only.
    zavora::_zvEccKey ourAlice;
    zavora::_zvEccKey ourBobPublic;
    std::vector<uint8_t> hash;
    // DER-encoded, so its length varies from one signature to the next; the vector is cut to the
    // real length after signing.
    std::vector<uint8_t> sig;
    bool ok = false;
};

// Our key from an OpenSSL key: the private scalar when asked for, and the public point.
bool toOurKey(EVP_PKEY* pkey, bool withPrivate, zavora::_zvEccKey& key) {
    zavora::LogNull log;
    uint8_t point[65];
    size_t len = 0;
    // The public key comes as an uncompressed point of 65 bytes: one format byte, X at offset 1
    // and Y at offset 33. The length check turns away the shorter compressed form, which has no Y
    // to load.
    if (!key.m_curve.loadCurveByName("P-256", log) ||
        EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                        &len) != 1 ||
        len != 65 || !key.m_point.x.loadUnsignedBytes(point + 1, 32) ||
        !key.m_point.y.loadUnsignedBytes(point + 33, 32)) {
        return false;
    }
    // With z equal to 1, the projective point stands for exactly the affine x and y just loaded.
    key.m_point.z.setDigit(1);
    if (withPrivate) {
        BIGNUM* d = nullptr;
        uint8_t bytes[32];
        // OpenSSL allocates the number because d starts as null, and it is ours to free.
        // BN_bn2binpad pads on the left to 32 bytes, so a scalar with leading zero bytes still
        // fills the buffer.
        const bool got = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 &&
                         BN_bn2binpad(d, bytes, 32) == 32;
        // Freed before the result is tested, so the failure path releases the private scalar too;
        // null is accepted.
        BN_clear_free(d);
        if (!got || !key.m_scalar.loadUnsignedBytes(bytes, 32)) {
            return false;
        }
        // Set only once the scalar has loaded; a key converted without its private part keeps the
        // type it was constructed with.
        key.m_keyType = 1;
    }
    return true;
}

// Fills the static object in place, where fixture returns one by value, so our key objects are not
// copied. The initialiser of once runs a single time and returns true even on failure; the outcome
// is in x.ok. The two keys are new in each run, unlike the fixed ones of fixture.
P256& p256() {
    static P256 x;
    static const bool once = [] {
        x.alice = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        x.bob = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        x.hash = benchutil::pseudoRandomBytes(32);
        // Room for the longest signature: two integers of up to 33 bytes with 2-byte headers make
        // 70, and the sequence header brings it to 72. sigLen goes in as the 80 available and
        // comes back as the length used.
        x.sig.resize(80);
        size_t sigLen = x.sig.size();
        EVP_PKEY_CTX* ctx = x.alice != nullptr ? EVP_PKEY_CTX_new(x.alice, nullptr) : nullptr;
        // EVP_PKEY_sign takes the 32 bytes as a finished hash and does not hash them again, so
        // both verifiers are given the same hash directly.
        const bool signedOk = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
                              EVP_PKEY_sign(ctx, x.sig.data(), &sigLen, x.hash.data(), 32) == 1;
        EVP_PKEY_CTX_free(ctx);
        x.sig.resize(sigLen);
        // The order matters: signedOk implies that Alice's key exists, and Bob's is tested for
        // null before toOurKey reads it.
        x.ok = signedOk && x.bob != nullptr && toOurKey(x.alice, true, x.ourAlice) &&
               toOurKey(x.bob, false, x.ourBobPublic);
        return true;
    }();
    (void)once;
    return x;
}

bool ourP256Verify(P256& f) {
    zavora::LogNull log;
    bool valid = false;
    // Two answers are needed: the return value of the call and the valid flag it fills in. Either
    // being false counts as a refusal.
    return f.ourAlice.eccVerifyHash(f.sig.data(), static_cast<uint32_t>(f.sig.size()),
                                    f.hash.data(), 32, valid, log) &&
           valid;
}

// The context must have been through EVP_PKEY_verify_init, and one initialisation serves any
// number of calls.
bool opensslP256Verify(EVP_PKEY_CTX* ctx, const P256& f) {
    return EVP_PKEY_verify(ctx, f.sig.data(), f.sig.size(), f.hash.data(), 32) == 1;
}

void ourEcdsaP256Verify(benchmark::State& state) {
    P256& f = p256();
    for (auto _ : state) {
        if (!ourP256Verify(f)) {
            state.SkipWithError("signature refused");
            return;
        }
    }
}

void opensslEcdsaP256Verify(benchmark::State& state) {
    P256& f = p256();
    // Alice's key, since she made the signature; verification uses only its public half.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.alice, nullptr);
    if (ctx == nullptr || EVP_PKEY_verify_init(ctx) != 1) {
        state.SkipWithError("EVP set-up failed");
        EVP_PKEY_CTX_free(ctx);
        return;
    }
    for (auto _ : state) {
        if (!opensslP256Verify(ctx, f)) {
            state.SkipWithError("EVP_PKEY_verify failed");
            break;
        }
    }
    EVP_PKEY_CTX_free(ctx);
}

void ourEcdhP256(benchmark::State& state) {
    P256& f = p256();
    zavora::LogNull log;
    zavora::DataBuffer out;
    for (auto _ : state) {
        if (!f.ourAlice.sharedSecret(f.ourBobPublic, out, log)) {
            state.SkipWithError("refused");
            return;
        }
        benchmark::DoNotOptimize(out.getData());
    }
}

// A derive context of Alice's key with Bob's as the peer; null on failure.
EVP_PKEY_CTX* p256DeriveContext(const P256& f) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.alice, nullptr);
    if (ctx == nullptr || EVP_PKEY_derive_init(ctx) != 1 ||
        EVP_PKEY_derive_set_peer(ctx, f.bob) != 1) {
        // Reached with a null context as well, which the free function accepts. On success the
        // caller owns the context and must free it.
        EVP_PKEY_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

void opensslEcdhP256(benchmark::State& state) {
    P256& f = p256();
    EVP_PKEY_CTX* ctx = p256DeriveContext(f);
    if (ctx == nullptr) {
        state.SkipWithError("EVP set-up failed");
        return;
    }
    uint8_t out[32];
    for (auto _ : state) {
        if (!opensslDerive(ctx, out)) {
            state.SkipWithError("EVP_PKEY_derive failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    EVP_PKEY_CTX_free(ctx);
}

void ourP256Keygen(benchmark::State& state) {
    zavora::LogNull log;
    // Generator and key object are constructed once and used again, so an iteration times
    // generateNewKey_ecc without their construction.
    zavora::_zvPrngR250 rng;
    zavora::_zvEccKey key;
    for (auto _ : state) {
        // secp256r1 is another name for the curve called P-256 elsewhere here, so both sides
        // generate keys on the same curve.
        if (!key.generateNewKey_ecc("secp256r1", rng, log)) {
            state.SkipWithError("key generation failed");
            return;
        }
    }
}

void opensslP256Keygen(benchmark::State& state) {
    for (auto _ : state) {
        // A new key object is allocated and freed in each iteration, so both costs are part of
        // OpenSSL's figure.
        EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        if (k == nullptr) {
            state.SkipWithError("EVP_PKEY_Q_keygen failed");
            break;
        }
        EVP_PKEY_free(k);
    }
}

// Both libraries agree on the P-256 secret and signature.
bool p256Agrees() {
    P256& f = p256();
    if (!f.ok) {
        return false;
    }
    EVP_PKEY_CTX* ctx = p256DeriveContext(f);
    uint8_t theirs[32];
    // The buffer theirs has contents only when this is true, which is why the return below tests
    // derived before it compares.
    const bool derived = ctx != nullptr && opensslDerive(ctx, theirs);
    EVP_PKEY_CTX_free(ctx);
    zavora::LogNull log;
    zavora::DataBuffer ours;
    // OpenSSL's signature must also pass our verifier. The size is checked before the memcmp, so a
    // short secret is not read past its end.
    return derived && f.ourAlice.sharedSecret(f.ourBobPublic, ours, log) &&
           ours.getSize() == 32 && std::memcmp(ours.getData(), theirs, 32) == 0 &&
           ourP256Verify(f);
}

// Checks once that both libraries agree before timing them.
bool resultsAgree() {
    // Besides checking, this builds both fixtures before timing starts, the second through
    // p256Agrees.
    Fixture& f = fixture();
    if (!f.ok) {
        return false;
    }
    uint8_t ours[32], theirs[32], pub[32], copy[32];
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.aliceKey, nullptr);
    const bool derived = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                         EVP_PKEY_derive_set_peer(ctx, f.bobPublicKey) == 1 &&
                         opensslDerive(ctx, theirs);
    EVP_PKEY_CTX_free(ctx);
    std::vector<uint8_t> out(f.signedMessage.size());
    uint64_t mLen = 0;
    // The chain stops at the first mismatch: the X25519 secret, then Bob's public key derived from
    // his private one, then the Ed25519 signature accepted by both libraries, then P-256.
    return derived && zavora::curve25519SharedSecret(f.alice, f.bobPublic, ours) &&
           std::memcmp(ours, theirs, 32) == 0 && zavora::curve25519PublicKey(f.bob, pub, copy) &&
           std::memcmp(pub, f.bobPublic, 32) == 0 && opensslVerify(f) &&
           zavora::ed25519SignOpen(out.data(), out.size(), mLen, f.signedMessage.data(),
                                   f.signedMessage.size(), f.edPublic) &&
           p256Agrees();
}

}  // namespace

// The macro registers each benchmark under its function's name, and main looks the results up by
// those names. Renaming a function means changing its table row as well.
BENCHMARK(ourX25519)->Unit(benchmark::kMicrosecond);
BENCHMARK(opensslX25519)->Unit(benchmark::kMicrosecond);
BENCHMARK(ourEd25519Verify)->Unit(benchmark::kMicrosecond);
BENCHMARK(opensslEd25519Verify)->Unit(benchmark::kMicrosecond);
BENCHMARK(ourEcdsaP256Verify)->Unit(benchmark::kMicrosecond);
BENCHMARK(opensslEcdsaP256Verify)->Unit(benchmark::kMicrosecond);
BENCHMARK(ourEcdhP256)->Unit(benchmark::kMicrosecond);
BENCHMARK(opensslEcdhP256)->Unit(benchmark::kMicrosecond);
BENCHMARK(ourP256Keygen)->Unit(benchmark::kMicrosecond);
BENCHMARK(opensslP256Keygen)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    // A speed ratio means little if the two sides compute different things, so a disagreement ends
    // the program with status 1 before any timing.
    if (!resultsAgree()) {
        std::fprintf(stderr, "our X25519, Ed25519 or P-256 results disagree with OpenSSL's\n");
        return 1;
    }
    benchutil::initialize(argc, argv, 5, true);
    benchutil::RatioReporter reporter;
    // The reporter gathers the results during this run, so the table can be filled only
    // afterwards.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    using Table = benchutil::CompareTable;
    // The title carries the version string of the OpenSSL library loaded at run time, so saved
    // output shows which one was measured.
    Table table(std::string("Elliptic curves, time per operation, against ") +
                    OpenSSL_version(OPENSSL_VERSION),
                "OpenSSL", Table::Unit::kMicroseconds, 22);
    // The label comes first, then our benchmark's name, then OpenSSL's; swapping the last two
    // would turn the ratio upside down.
    table.row(reporter, "X25519 shared secret", "ourX25519", "opensslX25519");
    table.row(reporter, "Ed25519 verification", "ourEd25519Verify", "opensslEd25519Verify");
    table.row(reporter, "ECDSA P-256 verify", "ourEcdsaP256Verify", "opensslEcdsaP256Verify");
    table.row(reporter, "ECDH P-256", "ourEcdhP256", "opensslEcdhP256");
    table.row(reporter, "P-256 key generation", "ourP256Keygen", "opensslP256Keygen");
    table.print();
    benchmark::Shutdown();
    return 0;
}
