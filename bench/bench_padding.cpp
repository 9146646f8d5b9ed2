// The TLS CBC padding check: its time by the position of the first wrong
// padding byte in a 256-byte record with 255 bytes of padding, against a check
// that stops at the first wrong byte (the padding oracle the constant-time
// check closes). A table of nanoseconds per check (medians of the repetitions)
// follows the console output; ours should be flat across the positions.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"

namespace {

constexpr uint32_t kRecord = 256;
constexpr uint32_t kPad = 255;
// Index of the wrong byte from the front of the padding; kPad: none wrong.
const std::vector<uint32_t> kPositions = {0, 32, 64, 128, 192, 254, kPad};

std::vector<uint8_t> record(uint32_t wrongAt) {
    std::vector<uint8_t> r(kRecord, static_cast<uint8_t>(kPad));
    if (wrongAt < kPad) {
        r[kRecord - 1 - kPad + wrongAt] ^= 0x01;
    }
    return r;
}

bool earlyExit(const uint8_t* p, uint32_t n) {
    const uint32_t pad = p[n - 1];
    if (n < pad + 1) {
        return false;
    }
    for (uint32_t i = n - 1 - pad; i < n - 1; ++i) {
        if (p[i] != pad) {
            return false;
        }
    }
    return true;
}

void ours(benchmark::State& state, uint32_t wrongAt) {
    const std::vector<uint8_t> r = record(wrongAt);
    zavora::DataBuffer db;
    (void)db.append(r.data(), kRecord);
    zavora::LogNull log;
    for (auto _ : state) {
        benchmark::DoNotOptimize(db.checkTlsPadding(log));
        benchmark::ClobberMemory();
    }
}

void reference(benchmark::State& state, uint32_t wrongAt) {
    std::vector<uint8_t> r = record(wrongAt);
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.data());
        benchmark::DoNotOptimize(earlyExit(r.data(), kRecord));
        benchmark::ClobberMemory();
    }
}

std::string label(uint32_t at) { return at == kPad ? "none" : std::to_string(at); }

}  // namespace

int main(int argc, char** argv) {
    for (uint32_t at : kPositions) {
        benchmark::RegisterBenchmark(("zavora/checkTlsPadding/" + label(at)).c_str(), ours, at);
        benchmark::RegisterBenchmark(("early-exit/" + label(at)).c_str(), reference, at);
    }
    benchutil::initialize(argc, argv);
    benchutil::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchutil::CompareTable table(
        "TLS CBC padding check by the first wrong byte (a 256-byte record). The early-exit check\n"
        "is a peer for timing independence only: ours should read the same on every row, the\n"
        "early exit grows with the position; the ratio is no speed goal",
        "early-exit", benchutil::CompareTable::Unit::kNanoseconds, 18);
    for (uint32_t at : kPositions) {
        table.row(reporter, label(at), "zavora/checkTlsPadding/" + label(at),
                  "early-exit/" + label(at));
    }
    table.print();
    benchmark::Shutdown();
    return 0;
}
