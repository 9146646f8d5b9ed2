// Digest throughput against OpenSSL's EVP digests, measured in the same run.
// Run with OPENSSL_ia32cap=0 in the environment to compare with OpenSSL's
// non-accelerated code paths.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "BenchUtil.h"
#include "crypto/hash/zvMd5.h"
#include "crypto/hash/zvSha1.h"
#include "crypto/hash/zvSha2.h"

namespace {

constexpr size_t kBlock = 16384;

std::vector<uint8_t>& block() {
    static std::vector<uint8_t> data = benchutil::pseudoRandomBytes(kBlock);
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

}  // namespace

int main(int argc, char** argv) {
    for (const char* a : kAlgos) {
        benchmark::RegisterBenchmark((std::string("zavora/") + a + "/16KiB").c_str(), ours, a);
        benchmark::RegisterBenchmark((std::string("openssl/") + a + "/16KiB").c_str(), openssl, a);
    }
    benchmark::Initialize(&argc, argv);
    benchutil::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchutil::printRatioHeading(8, "digest", "OpenSSL MB/s", true);
    for (const char* a : kAlgos) {
        benchutil::printRatioRow(8, a, reporter.rate(std::string("zavora/") + a + "/16KiB"),
                                 reporter.rate(std::string("openssl/") + a + "/16KiB"));
    }
    benchmark::Shutdown();
    return 0;
}
