// AES throughput against OpenSSL's EVP ciphers, measured in the same run, on
// 16 KiB messages: CBC and CTR through the segment operation with a kept
// context (as TLS and SSH use them), GCM as one TLS-style record (set-up,
// text, tag). Run with OPENSSL_ia32cap=0 in the environment to compare with
// OpenSSL's code paths without AES-NI and carry-less multiplication.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/sym/zvCryptAes2.h"

namespace {

constexpr size_t kBlock = 16384;

const std::vector<uint8_t>& block() {
    static std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(kBlock);
        uint32_t x = 2463534242u;
        for (auto& b : d) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<uint8_t>(x);
        }
        return d;
    }();
    return data;
}

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kIv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

void ours(benchmark::State& state, int mode) {
    using namespace zavora;
    const std::vector<uint8_t>& d = block();
    _zvCryptAes2 aes;
    _zvSymSettings s;
    s.cipherMode = mode;
    s.setKeyLength(128, cipher::kAes);
    (void)s.secretKey.append(kKey, 16);
    s.setIvBytes(kIv, mode == cipher::kModeGcm ? 12 : 16);
    (void)s.additionalData.append(kIv, 13);
    _zvCryptContext ctx;
    LogNull log;
    ctx.loadInitialIv(16, s);
    (void)aes.initCrypt(true, s, &ctx, log);
    DataBuffer out;
    (void)out.ensureCapacity(kBlock + 64);
    for (auto _ : state) {
        out.clear();
        if (mode == cipher::kModeGcm) {
            (void)aes.gcm_encrypt_setup(&ctx, s, log);
            (void)aes.encryptSegment(&ctx, s, d.data(), kBlock, out, log);
            (void)aes.gcm_encrypt_finalize(&ctx, s, log);
        } else {
            (void)aes.encryptSegment(&ctx, s, d.data(), kBlock, out, log);
        }
        benchmark::DoNotOptimize(out.getData());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

void openssl(benchmark::State& state, const char* name) {
    const std::vector<uint8_t>& d = block();
    const EVP_CIPHER* c = EVP_get_cipherbyname(name);
    if (c == nullptr) {
        state.SkipWithError("cipher not available in OpenSSL");
        return;
    }
    bool gcm = std::string(name) == "aes-128-gcm";
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(kBlock + 64);
    uint8_t tag[16];
    int n = 0;
    EVP_EncryptInit_ex(ctx, c, nullptr, kKey, kIv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        if (gcm) {
            // One record: new nonce, AAD, text, tag.
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, kIv);
            EVP_EncryptUpdate(ctx, nullptr, &n, kIv, 13);
            EVP_EncryptUpdate(ctx, out.data(), &n, d.data(), static_cast<int>(kBlock));
            EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
        } else {
            EVP_EncryptUpdate(ctx, out.data(), &n, d.data(), static_cast<int>(kBlock));
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

struct Algo {
    const char* label;
    int mode;
    const char* opensslName;
};

const Algo kAlgos[] = {
    {"AES-128-CBC", 0, "aes-128-cbc"},
    {"AES-128-CTR", 3, "aes-128-ctr"},
    {"AES-128-GCM", 6, "aes-128-gcm"},
};

// Console output plus a record of bytes per second for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) {
                rates[r.benchmark_name()] = it->second.value;
            }
        }
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    for (const Algo& a : kAlgos) {
        benchmark::RegisterBenchmark((std::string("zavora/") + a.label + "/16KiB").c_str(), ours,
                                     a.mode);
        benchmark::RegisterBenchmark((std::string("openssl/") + a.label + "/16KiB").c_str(),
                                     openssl, a.opensslName);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char* cap = std::getenv("OPENSSL_ia32cap");
    std::printf("\nOPENSSL_ia32cap=%s\n%-12s %12s %12s %8s\n", cap != nullptr ? cap : "(unset)",
                "cipher", "ours MB/s", "OpenSSL MB/s", "ratio");
    for (const Algo& a : kAlgos) {
        double o = reporter.rates[std::string("zavora/") + a.label + "/16KiB"];
        double s = reporter.rates[std::string("openssl/") + a.label + "/16KiB"];
        std::printf("%-12s %12.1f %12.1f %8.2f\n", a.label, o / 1e6, s / 1e6, s > 0 ? o / s : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
