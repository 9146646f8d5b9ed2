// RSA-2048 PKCS #1 v1.5 signing and verification of a SHA-256 hash against OpenSSL's EVP
// interface on the same key. Runs five interleaved repetitions unless the command line asks
// otherwise, and prints after the table the median times and the speed ratio, OpenSSL's time
// over ours (above 1: ours is faster).

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/bignum/Montgomery64.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/pk/RsaOperations.h"
#include "crypto/pk/rsa_key.h"

namespace {

// One 2048-bit key made by OpenSSL, loaded into our key object from its DER, and the
// SHA-256 hash of a fixed message with both libraries' signatures of it.
struct Fixture {
    EVP_PKEY* pkey = nullptr;
    zavora::rsa_key key;
    uint8_t hash[32] = {};
    std::vector<uint8_t> signature;
    bool ok = false;
};

bool opensslSign(EVP_PKEY_CTX* ctx, const uint8_t* hash, uint8_t* sig, size_t& sigLen) {
    return EVP_PKEY_sign(ctx, sig, &sigLen, hash, 32) == 1;
}

EVP_PKEY_CTX* opensslContext(EVP_PKEY* pkey, bool sign) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    if (ctx == nullptr || (sign ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_verify_init(ctx)) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) != 1) {
        EVP_PKEY_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

Fixture& fixture() {
    static Fixture f;
    static bool made = false;
    if (made) {
        return f;
    }
    made = true;
    f.pkey = EVP_RSA_gen(2048);
    if (f.pkey == nullptr) {
        return f;
    }
    unsigned char* der = nullptr;
    const int derLen = i2d_PrivateKey(f.pkey, &der);
    zavora::DataBuffer db;
    zavora::LogNull quiet;
    const bool loaded = derLen > 0 && db.append(der, static_cast<uint32_t>(derLen)) &&
                        f.key.loadRsaDer(db, quiet) && f.key.isPrivate();
    OPENSSL_free(der);
    const std::vector<uint8_t> msg = benchutil::pseudoRandomBytes(256);
    zavora::hashBytesRaw(msg.data(), static_cast<uint32_t>(msg.size()), 7, f.hash);
    EVP_PKEY_CTX* ctx = opensslContext(f.pkey, true);
    f.signature.resize(256);
    size_t sigLen = f.signature.size();
    const bool signedOk =
        ctx != nullptr && opensslSign(ctx, f.hash, f.signature.data(), sigLen) && sigLen == 256;
    EVP_PKEY_CTX_free(ctx);
    f.ok = loaded && signedOk;
    return f;
}

// The kernels each row runs: signing works on the 1024-bit halves of the key (16 limbs),
// verifying on the 2048-bit modulus (32 limbs).
const char* signPath() { return zavora::Montgomery64::kernelName(16); }
const char* verifyPath() { return zavora::Montgomery64::kernelName(32); }

void ourSign(benchmark::State& state) {
    Fixture& f = fixture();
    zavora::DataBuffer sig;
    zavora::LogNull quiet;
    state.SetLabel(signPath());
    for (auto _ : state) {
        if (!zavora::padAndSignHash(f.hash, 32, 1, 7, -1, f.key, 1, false, sig, quiet)) {
            state.SkipWithError("signing failed");
            return;
        }
        benchmark::DoNotOptimize(sig.getData());
    }
}

void opensslSign(benchmark::State& state) {
    Fixture& f = fixture();
    EVP_PKEY_CTX* ctx = opensslContext(f.pkey, true);
    if (ctx == nullptr) {
        state.SkipWithError("EVP set-up failed");
        return;
    }
    uint8_t sig[256];
    for (auto _ : state) {
        size_t sigLen = sizeof sig;
        if (!opensslSign(ctx, f.hash, sig, sigLen)) {
            state.SkipWithError("EVP_PKEY_sign failed");
            break;
        }
        benchmark::DoNotOptimize(sig);
    }
    EVP_PKEY_CTX_free(ctx);
}

void ourVerify(benchmark::State& state) {
    Fixture& f = fixture();
    zavora::LogNull quiet;
    state.SetLabel(verifyPath());
    for (auto _ : state) {
        bool verified = false;
        if (!zavora::verifyHash(f.signature.data(), 256, f.hash, 32, 7, 1, 7, verified, f.key, 0,
                                quiet) ||
            !verified) {
            state.SkipWithError("signature refused");
            return;
        }
    }
}

void opensslVerify(benchmark::State& state) {
    Fixture& f = fixture();
    EVP_PKEY_CTX* ctx = opensslContext(f.pkey, false);
    if (ctx == nullptr) {
        state.SkipWithError("EVP set-up failed");
        return;
    }
    for (auto _ : state) {
        if (EVP_PKEY_verify(ctx, f.signature.data(), f.signature.size(), f.hash, 32) != 1) {
            state.SkipWithError("EVP_PKEY_verify failed");
            break;
        }
    }
    EVP_PKEY_CTX_free(ctx);
}

// v1.5 signatures are deterministic: ours must equal OpenSSL's before anything is timed.
bool resultsAgree() {
    Fixture& f = fixture();
    if (!f.ok) {
        return false;
    }
    zavora::DataBuffer sig;
    zavora::LogNull quiet;
    return zavora::padAndSignHash(f.hash, 32, 1, 7, -1, f.key, 1, false, sig, quiet) &&
           sig.getSize() == 256 && std::memcmp(sig.getData(), f.signature.data(), 256) == 0;
}

}  // namespace

BENCHMARK(ourSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(opensslSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(ourVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(opensslVerify)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    if (!resultsAgree()) {
        std::fprintf(stderr, "our RSA signature disagrees with OpenSSL's\n");
        return 1;
    }
    benchutil::initialize(argc, argv, 5, true);
    benchutil::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    using Table = benchutil::CompareTable;
    Table table(
        std::string("RSA-2048, time per operation, against ") + OpenSSL_version(OPENSSL_VERSION),
        "OpenSSL", Table::Unit::kMicroseconds, 24, true);
    table.row(reporter, "RSA-2048 sign SHA-256", "ourSign", "opensslSign", signPath());
    table.row(reporter, "RSA-2048 verify SHA-256", "ourVerify", "opensslVerify", verifyPath());
    table.print();
    benchmark::Shutdown();
    return 0;
}
