// CRC-32 and Adler-32 throughput on 64 MB (read from memory) and on 256 KiB
// (in the processor's caches, as inflate's output is when it is summed) against
// zlib's crc32/adler32 and libdeflate's, measured in the same run with the
// repetitions interleaved; ratio tables follow the console output.

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "BenchUtil.h"
#include "core/io/ZipCRC.h"
#include "core/io/zvOutput.h"

namespace {

// Times CRC-32 and Adler-32 from three libraries over the start of one shared pseudo-random
// buffer. The main function fills the buffer, registers six benchmarks for each size, runs them
// all through one reporter, and then builds a table per peer library from the collected results.
// Registration and tables are tied together only by names of the form library/checksum/size, so
// both must change together. This constant is the buffer's length and therefore the upper limit
// for any size registered.
constexpr size_t kSize = 64u << 20;

// The buffer is built on the first call and then shared read-only, so all the libraries sum the
// same bytes.
const std::vector<uint8_t>& data() {
    static const std::vector<uint8_t> d = benchutil::pseudoRandomBytes(kSize);
    return d;
}

// A new ZipCRC in each iteration makes every pass a complete checksum instead of a continuation of
// the last. The size is narrowed to 32 bits, which 64 MiB (67,108,864) fits easily.
void oursCrc(benchmark::State& state, size_t size) {
    const auto& d = data();
    for (auto _ : state) {
        zavora::ZipCRC crc;
        crc.updateCrc(d.data(), static_cast<uint32_t>(size));
        benchmark::DoNotOptimize(crc.getCrc());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Zero is the CRC-32 start value in zlib's interface, so each iteration stands alone.
void zlibCrc(benchmark::State& state, size_t size) {
    const auto& d = data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32(0L, d.data(), static_cast<uInt>(size)));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Adler-32 starts from 1, not 0; the zlib and libdeflate versions pass the same start value.
void oursAdler(benchmark::State& state, size_t size) {
    const auto& d = data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(zavora::adler32Update(1, d.data(), static_cast<uint32_t>(size)));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void zlibAdler(benchmark::State& state, size_t size) {
    const auto& d = data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(adler32(1L, d.data(), static_cast<uInt>(size)));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void libdeflateCrc(benchmark::State& state, size_t size) {
    const auto& d = data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(libdeflate_crc32(0, d.data(), size));
    }
    // The total over all iterations yields the byte rate: 10 passes over 256 KiB count as
    // 2,621,440 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void libdeflateAdler(benchmark::State& state, size_t size) {
    const auto& d = data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(libdeflate_adler32(1, d.data(), size));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace

int main(int argc, char** argv) {
    // Filling the buffer here keeps its cost out of the first benchmark that would otherwise
    // trigger it.
    data();
    struct Size {
        const char* label;
        size_t bytes;
    };
    const Size sizes[] = {{"64MB", kSize}, {"256KiB", 256u << 10}};
    for (const Size& z : sizes) {
        const std::string s = std::string("/") + z.label;
        // The byte count is handed to the benchmark function as its size argument, while the label
        // appears only in the name.
        benchmark::RegisterBenchmark(("zavora/crc32" + s).c_str(), oursCrc, z.bytes);
        benchmark::RegisterBenchmark(("zlib/crc32" + s).c_str(), zlibCrc, z.bytes);
        benchmark::RegisterBenchmark(("zavora/adler32" + s).c_str(), oursAdler, z.bytes);
        benchmark::RegisterBenchmark(("zlib/adler32" + s).c_str(), zlibAdler, z.bytes);
        benchmark::RegisterBenchmark(("libdeflate/crc32" + s).c_str(), libdeflateCrc, z.bytes);
        benchmark::RegisterBenchmark(("libdeflate/adler32" + s).c_str(), libdeflateAdler, z.bytes);
    }
    benchutil::initialize(argc, argv, 5, true);
    benchutil::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Our results are measured once and serve as the left side of both tables.
    for (const char* peer : {"zlib", "libdeflate"}) {
        benchutil::CompareTable table("Checksums of 64 MB and of 256 KiB", peer,
                                      benchutil::CompareTable::Unit::kMBps, 14);
        for (const Size& z : sizes) {
            for (const char* a : {"crc32", "adler32"}) {
                const std::string label = std::string(a) + "/" + z.label;
                // The label doubles as the tail of both lookup names: crc32/64MB becomes
                // zavora/crc32/64MB and zlib/crc32/64MB.
                table.row(reporter, label, "zavora/" + label, std::string(peer) + "/" + label);
            }
        }
        table.print();
    }
    benchmark::Shutdown();
    return 0;
}
