// Digest throughput against OpenSSL's EVP digests on 16 KiB and 1 MiB,
// measured in the same run: five repetitions, interleaved at random with the
// peer's, so that a burst of load on the machine hits both alike.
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

constexpr size_t kLarge = 1u << 20;

// 1 MiB of test data; the 16 KiB measurements use its start.
std::vector<uint8_t>& block() {
    static std::vector<uint8_t> data = benchutil::pseudoRandomBytes(kLarge);
    return data;
}

void ours(benchmark::State& state, const char* algo, size_t size) {
    const std::vector<uint8_t>& d = block();
    uint8_t out[64];
    std::string a(algo);
    for (auto _ : state) {
        if (a == "SHA1") {
            zavora::_zvSha1::digestBytes(d.data(), size, out);
        } else if (a == "MD5") {
            zavora::_zvMd5 md5;
            md5.digestBytes(d.data(), size, out);
        } else if (a == "SHA256") {
            zavora::_zvSha2::sha256Bytes(d.data(), size, out);
        } else {
            zavora::_zvSha2::sha512Bytes(d.data(), size, out);
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void openssl(benchmark::State& state, const char* algo, size_t size) {
    const std::vector<uint8_t>& d = block();
    const EVP_MD* md = EVP_get_digestbyname(algo);
    if (md == nullptr) {
        state.SkipWithError("digest not available in OpenSSL");
        return;
    }
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    for (auto _ : state) {
        EVP_Digest(d.data(), size, out, &n, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

const char* const kAlgos[] = {"SHA1", "SHA256", "SHA512", "MD5"};
const size_t kSizes[] = {16384, kLarge};

}  // namespace

int main(int argc, char** argv) {
    for (const char* a : kAlgos) {
        for (size_t size : kSizes) {
            const std::string suffix = size == kLarge ? "/1MiB" : "/16KiB";
            benchmark::RegisterBenchmark(("zavora/" + std::string(a) + suffix).c_str(), ours, a,
                                         size);
            benchmark::RegisterBenchmark(("openssl/" + std::string(a) + suffix).c_str(), openssl,
                                         a, size);
        }
    }
    benchutil::initialize(argc, argv, 5, true);
    benchutil::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchutil::CompareTable table("Digest throughput", "OpenSSL",
                                  benchutil::CompareTable::Unit::kMBps, 14, true);
    for (const char* a : kAlgos) {
        for (const char* suffix : {"/16KiB", "/1MiB"}) {
            const std::string label = std::string(a) + suffix;
            table.row(reporter, label, "zavora/" + label, "openssl/" + label);
        }
    }
    table.print();
    benchmark::Shutdown();
    return 0;
}
