// CRC-32 and Adler-32 throughput on 64 MB against zlib's crc32/adler32 and
// libdeflate's, measured in the same run; ratio tables follow the console
// output.

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "BenchUtil.h"
#include "core/io/ZipCRC.h"
#include "core/io/zvOutput.h"

namespace {

constexpr size_t kSize = 64u << 20;

const std::vector<uint8_t>& data() {
    static const std::vector<uint8_t> d = benchutil::pseudoRandomBytes(kSize);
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

void libdeflateCrc(benchmark::State& state) {
    const auto& d = data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(libdeflate_crc32(0, d.data(), d.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

void libdeflateAdler(benchmark::State& state) {
    const auto& d = data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(libdeflate_adler32(1, d.data(), d.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

}  // namespace

int main(int argc, char** argv) {
    data();
    benchmark::RegisterBenchmark("zavora/crc32/64MB", oursCrc);
    benchmark::RegisterBenchmark("zlib/crc32/64MB", zlibCrc);
    benchmark::RegisterBenchmark("zavora/adler32/64MB", oursAdler);
    benchmark::RegisterBenchmark("zlib/adler32/64MB", zlibAdler);
    benchmark::RegisterBenchmark("libdeflate/crc32/64MB", libdeflateCrc);
    benchmark::RegisterBenchmark("libdeflate/adler32/64MB", libdeflateAdler);
    benchutil::initialize(argc, argv);
    benchutil::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* peer : {"zlib", "libdeflate"}) {
        benchutil::CompareTable table("Checksums of 64 MB", peer,
                                      benchutil::CompareTable::Unit::kMBps, 8);
        for (const char* a : {"crc32", "adler32"}) {
            table.row(reporter, a, std::string("zavora/") + a + "/64MB",
                      std::string(peer) + "/" + a + "/64MB");
        }
        table.print();
    }
    benchmark::Shutdown();
    return 0;
}
