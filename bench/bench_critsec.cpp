// The library's critical section entered and left by one thread, nobody else
// wanting it: the plain enter (CritSecExitor over the section), which every
// object's method and every connection layer takes, and the bounded enter
// (CritSecExitor with a wait), which only the callers that must end by their
// own limit take.
//
//     bench_critsec [--benchmark_filter=...]
//
// times them (nanoseconds per enter and leave).
//
//     bench_critsec --instructions
//
// counts instead the instructions of one enter and leave of each kind under
// callgrind (valgrind runs the program again for the counting, and the table
// is printed afterwards): the mean over 100,000 of them. Instructions do not
// depend on the load of the machine.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "BenchUtil.h"
#include "core/base/CritSecExitor.h"
#include "core/base/ZavoraCritSec.h"

using zavora::CritSecExitor;
using zavora::ZavoraCritSec;

namespace {

constexpr int kCounted = 100000;

// Kept out of line, so that the loop is what a caller pays.
__attribute__((noinline)) void plainEnterLeave(ZavoraCritSec* cs) {
    CritSecExitor lock(cs);
    benchmark::DoNotOptimize(lock.held());
}

__attribute__((noinline)) void boundedEnterLeave(ZavoraCritSec* cs) {
    CritSecExitor lock(cs, 1000);
    benchmark::DoNotOptimize(lock.held());
}

void BM_PlainEnterLeave(benchmark::State& state) {
    ZavoraCritSec cs;
    for (auto _ : state) {
        plainEnterLeave(&cs);
    }
}

void BM_BoundedEnterLeave(benchmark::State& state) {
    ZavoraCritSec cs;
    for (auto _ : state) {
        boundedEnterLeave(&cs);
    }
}

BENCHMARK(BM_PlainEnterLeave);
BENCHMARK(BM_BoundedEnterLeave);

const struct {
    const char* name;
    void (*fn)(ZavoraCritSec*);
} kRows[] = {
    {"plain enter and leave (CritSecExitor)", plainEnterLeave},
    {"bounded enter and leave (CritSecExitor with a wait)", boundedEnterLeave},
};

// Under callgrind: each row's loop, dumped under the row's index.
int countUnderCallgrind() {
    ZavoraCritSec cs;
    for (size_t r = 0; r < sizeof(kRows) / sizeof(kRows[0]); ++r) {
        kRows[r].fn(&cs);
        CALLGRIND_ZERO_STATS;
        CALLGRIND_TOGGLE_COLLECT;
        for (int i = 0; i < kCounted; ++i) {
            kRows[r].fn(&cs);
        }
        CALLGRIND_TOGGLE_COLLECT;
        const std::string name = std::to_string(r);
        CALLGRIND_DUMP_STATS_AT(name.c_str());
    }
    return 0;
}

// Runs this program under callgrind, reads the dumps and prints the table.
int countInstructions(const char* self) {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(ec) /
                                      ("zv_bench_critsec_cg." + std::to_string(getpid()));
    std::filesystem::create_directories(dir, ec);
    std::vector<std::pair<std::string, double>> dumps;
    if (!benchutil::callgrindDumps(self, "--instructions-inside", dir.string(), dumps)) {
        return 1;
    }
    std::map<int, double> counts;
    for (const auto& [name, total] : dumps) {
        counts[std::atoi(name.c_str())] = total;
    }
    std::filesystem::remove_all(dir, ec);
    std::printf(
        "\nInstructions of one uncontended enter and leave, mean of %d, counted by "
        "callgrind\n\n",
        kCounted);
    for (size_t r = 0; r < sizeof(kRows) / sizeof(kRows[0]); ++r) {
        std::printf("%-56s %8.1f\n", kRows[r].name,
                    counts[static_cast<int>(r)] / static_cast<double>(kCounted));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--instructions-inside") == 0) {
        return countUnderCallgrind();
    }
    if (argc == 2 && std::strcmp(argv[1], "--instructions") == 0) {
        return countInstructions(argv[0]);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
