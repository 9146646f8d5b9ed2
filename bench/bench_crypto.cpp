// Digest throughput against OpenSSL's EVP digests, measured in the same run.
// Run with OPENSSL_ia32cap=0 in the environment to compare with OpenSSL's
// non-accelerated code paths.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "crypto/sym/zvMd5.h"
#include "crypto/sym/zvSha1.h"
#include "crypto/sym/zvSha2.h"

namespace {

constexpr size_t kBlock = 16384;

std::vector<uint8_t>& block() {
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

void ours(benchmark::State& state, const char* algo) {
    const std::vector<uint8_t>& d = block();
    uint8_t out[64];
    std::string a(algo);
    for (auto _ : state) {
        if (a == "SHA1") {
            zavora::_zvSha1::digestBytes(d.data(), kBlock, out);
        } else if (a == "MD5") {
            zavora::_zvMd5 md5;
            md5.digestBytes(d.data(), kBlock, out);
        } else if (a == "SHA256") {
            zavora::_zvSha2::sha256Bytes(d.data(), kBlock, out);
        } else {
            zavora::_zvSha2::sha512Bytes(d.data(), kBlock, out);
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

void openssl(benchmark::State& state, const char* algo) {
    const std::vector<uint8_t>& d = block();
    const EVP_MD* md = EVP_get_digestbyname(algo);
    if (md == nullptr) {
        state.SkipWithError("digest not available in OpenSSL");
        return;
    }
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    for (auto _ : state) {
        EVP_Digest(d.data(), kBlock, out, &n, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

const char* const kAlgos[] = {"SHA1", "SHA256", "SHA512", "MD5"};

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
    for (const char* a : kAlgos) {
        benchmark::RegisterBenchmark((std::string("zavora/") + a + "/16KiB").c_str(), ours, a);
        benchmark::RegisterBenchmark((std::string("openssl/") + a + "/16KiB").c_str(), openssl, a);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char* cap = std::getenv("OPENSSL_ia32cap");
    std::printf("\nOPENSSL_ia32cap=%s\n%-8s %12s %12s %8s\n", cap != nullptr ? cap : "(unset)",
                "digest", "ours MB/s", "OpenSSL MB/s", "ratio");
    for (const char* a : kAlgos) {
        double o = reporter.rates[std::string("zavora/") + a + "/16KiB"];
        double s = reporter.rates[std::string("openssl/") + a + "/16KiB"];
        std::printf("%-8s %12.1f %12.1f %8.2f\n", a, o / 1e6, s / 1e6, s > 0 ? o / s : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
