// X25519 shared secrets and Ed25519 verification against OpenSSL's EVP interface on the same
// keys. Prints the time ratio (ours over OpenSSL's) after the benchmark table.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "crypto/ec/Curve25519.h"
#include "crypto/ec/Ed25519.h"

namespace {

// Two X25519 private keys, Bob's public key, and an Ed25519 key with a signed 64-byte message
// (the size of an SSH exchange hash), all made once by OpenSSL from fixed bytes.
struct Fixture {
    uint8_t alice[32];
    uint8_t bob[32];
    uint8_t bobPublic[32];
    uint8_t edPublic[32];
    std::vector<uint8_t> signedMessage;  // signature || message
    EVP_PKEY* aliceKey = nullptr;
    EVP_PKEY* bobPublicKey = nullptr;
    EVP_PKEY* edPublicKey = nullptr;
    bool ok = false;
};

Fixture& fixture() {
    static Fixture f = [] {
        Fixture x;
        std::vector<uint8_t> bytes = benchutil::pseudoRandomBytes(96 + 64);
        std::memcpy(x.alice, bytes.data(), 32);
        std::memcpy(x.bob, bytes.data() + 32, 32);
        const uint8_t* edSeed = bytes.data() + 64;
        std::vector<uint8_t> msg(bytes.begin() + 96, bytes.end());

        x.aliceKey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, x.alice, 32);
        EVP_PKEY* bobKey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, x.bob, 32);
        size_t len = 32;
        if (bobKey == nullptr || EVP_PKEY_get_raw_public_key(bobKey, x.bobPublic, &len) != 1) {
            return x;
        }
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
        const bool signedOk = EVP_DigestSignInit(md, nullptr, nullptr, nullptr, ed) == 1 &&
                              EVP_DigestSign(md, sig, &sigLen, msg.data(), msg.size()) == 1;
        EVP_MD_CTX_free(md);
        EVP_PKEY_free(ed);
        x.signedMessage.assign(sig, sig + 64);
        x.signedMessage.insert(x.signedMessage.end(), msg.begin(), msg.end());
        x.ok = signedOk && x.aliceKey != nullptr && x.bobPublicKey != nullptr &&
               x.edPublicKey != nullptr;
        return x;
    }();
    return f;
}

bool opensslDerive(EVP_PKEY_CTX* ctx, uint8_t* out) {
    size_t len = 32;
    return EVP_PKEY_derive(ctx, out, &len) == 1 && len == 32;
}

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
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.aliceKey, nullptr);
    if (ctx == nullptr || EVP_PKEY_derive_init(ctx) != 1 ||
        EVP_PKEY_derive_set_peer(ctx, f.bobPublicKey) != 1) {
        state.SkipWithError("EVP set-up failed");
        EVP_PKEY_CTX_free(ctx);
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

void ourEd25519Verify(benchmark::State& state) {
    Fixture& f = fixture();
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

// Checks once that both libraries agree before timing them.
bool resultsAgree() {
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
    return derived && zavora::curve25519SharedSecret(f.alice, f.bobPublic, ours) &&
           std::memcmp(ours, theirs, 32) == 0 && zavora::curve25519PublicKey(f.bob, pub, copy) &&
           std::memcmp(pub, f.bobPublic, 32) == 0 && opensslVerify(f) &&
           zavora::ed25519SignOpen(out.data(), out.size(), mLen, f.signedMessage.data(),
                                   f.signedMessage.size(), f.edPublic);
}

}  // namespace

BENCHMARK(ourX25519)->Unit(benchmark::kMicrosecond);
BENCHMARK(opensslX25519)->Unit(benchmark::kMicrosecond);
BENCHMARK(ourEd25519Verify)->Unit(benchmark::kMicrosecond);
BENCHMARK(opensslEd25519Verify)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    if (!resultsAgree()) {
        std::fprintf(stderr, "our X25519 or Ed25519 results disagree with OpenSSL's\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchutil::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchutil::printTimeRatios(
        reporter,
        {{"X25519 shared secret", "ourX25519", "opensslX25519"},
         {"Ed25519 verification", "ourEd25519Verify", "opensslEd25519Verify"}},
        22);
    benchmark::Shutdown();
    return 0;
}
