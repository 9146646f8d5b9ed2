// CRC-32 and Adler-32 throughput on 64 MB against zlib's crc32/adler32,
// measured in the same run; a ratio table follows the console output.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/io/ZipCRC.h"
#include "core/io/zvOutput.h"

namespace {

constexpr size_t kSize = 64u << 20;

const std::vector<uint8_t>& data() {
    static const std::vector<uint8_t> d = [] {
        std::vector<uint8_t> v(kSize);
        uint32_t x = 2463534242u;
        for (auto& b : v) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<uint8_t>(x);
        }
        return v;
    }();
    return d;
}

void oursCrc(benchmark::State& state) {
    const auto& d = data();
    for (auto _ : state) {
        zavora::ZipCRC crc;
        crc.updateCrc(d.data(), static_cast<uint32_t>(d.size()));
        benchmark::DoNotOptimize(crc.getCrc());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

void zlibCrc(benchmark::State& state) {
    const auto& d = data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32(0L, d.data(), static_cast<uInt>(d.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

void oursAdler(benchmark::State& state) {
    const auto& d = data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            zavora::adler32Update(1, d.data(), static_cast<uint32_t>(d.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

void zlibAdler(benchmark::State& state) {
    const auto& d = data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(adler32(1L, d.data(), static_cast<uInt>(d.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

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
    data();
    benchmark::RegisterBenchmark("zavora/crc32/64MB", oursCrc);
    benchmark::RegisterBenchmark("zlib/crc32/64MB", zlibCrc);
    benchmark::RegisterBenchmark("zavora/adler32/64MB", oursAdler);
    benchmark::RegisterBenchmark("zlib/adler32/64MB", zlibAdler);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-8s %12s %12s %8s\n", "checksum", "ours MB/s", "zlib MB/s", "ratio");
    for (const char* a : {"crc32", "adler32"}) {
        const double o = reporter.rates[std::string("zavora/") + a + "/64MB"];
        const double z = reporter.rates[std::string("zlib/") + a + "/64MB"];
        std::printf("%-8s %12.1f %12.1f %8.2f\n", a, o / 1e6, z / 1e6, z > 0 ? o / z : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
