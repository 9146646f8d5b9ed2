#pragma once
// Pieces shared by the benchmarks: repeatable pseudo-random test data, and a console
// reporter that keeps each run's throughput and time for the comparison table printed
// after the runs.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace benchutil {

// xorshift32 from a fixed seed: the same bytes on every run and machine.
struct XorShift32 {
    uint32_t x = 2463534242u;
    uint32_t next() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
};

// n bytes, each the low byte of the next xorshift32 value.
inline std::vector<uint8_t> pseudoRandomBytes(size_t n) {
    std::vector<uint8_t> d(n);
    XorShift32 r;
    for (auto& b : d) {
        b = static_cast<uint8_t>(r.next());
    }
    return d;
}

// Console output plus a record of each run's bytes per second and adjusted real time, by
// benchmark name (0 for a name that did not run or has no byte count).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            times_[r.benchmark_name()] = r.GetAdjustedRealTime();
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) {
                rates_[r.benchmark_name()] = it->second.value;
            }
        }
    }
    double rate(const std::string& name) const { return find(rates_, name); }
    double time(const std::string& name) const { return find(times_, name); }

private:
    static double find(const std::map<std::string, double>& m, const std::string& name) {
        auto it = m.find(name);
        return it == m.end() ? 0.0 : it->second;
    }

    std::map<std::string, double> rates_;
    std::map<std::string, double> times_;
};

// Heading of the table comparing our throughput with a peer's. Against OpenSSL the
// OPENSSL_ia32cap setting is shown first, as it selects OpenSSL's code paths.
inline void printRatioHeading(int labelWidth, const char* what, const char* peerColumn,
                              bool showOpensslCap) {
    if (showOpensslCap) {
        const char* cap = std::getenv("OPENSSL_ia32cap");
        std::printf("\nOPENSSL_ia32cap=%s\n", cap != nullptr ? cap : "(unset)");
    } else {
        std::printf("\n");
    }
    std::printf("%-*s %12s %12s %8s\n", labelWidth, what, "ours MB/s", peerColumn, "ratio");
}

// One row: both rates in MB/s and ours over the peer's (0 when the peer did not run).
inline void printRatioRow(int labelWidth, const char* label, double ours, double peer) {
    std::printf("%-*s %12.1f %12.1f %8.2f\n", labelWidth, label, ours / 1e6, peer / 1e6,
                peer > 0 ? ours / peer : 0.0);
}

// A table of operations timed against OpenSSL: each row names the operation, our
// benchmark and OpenSSL's; prints both times in microseconds and ours over theirs.
// With --benchmark_repetitions only the aggregates may be reported: the median is taken.
struct TimeRow {
    const char* label;
    const char* ours;
    const char* openssl;
};
inline void printTimeRatios(const RatioReporter& reporter, const std::vector<TimeRow>& rows,
                            int labelWidth) {
    auto timeOf = [&reporter](const std::string& name) {
        const double t = reporter.time(name);
        return t > 0 ? t : reporter.time(name + "_median");
    };
    std::printf("\n%-*s %12s %12s %8s\n", labelWidth, "operation", "ours us", "OpenSSL us",
                "ratio");
    for (const TimeRow& r : rows) {
        const double ours = timeOf(r.ours);
        const double theirs = timeOf(r.openssl);
        if (ours > 0 && theirs > 0) {
            std::printf("%-*s %12.2f %12.2f %8.2f\n", labelWidth, r.label, ours, theirs,
                        ours / theirs);
        }
    }
    std::printf("(ratio: our time over OpenSSL's; below 1 is faster)\n");
}

// CPU time of the calling thread in seconds: other processes on a loaded
// machine do not count against the code measured.
inline double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Best CPU time of each contender over `rounds` interleaved rounds (ours and
// the peers run one after the other in every round, so a burst of load hits
// them alike). Each function does one complete run.
template <typename... F>
std::vector<double> bestInterleaved(int rounds, F... fns) {
    std::vector<double> best(sizeof...(F), 1e30);
    for (int r = 0; r < rounds; ++r) {
        size_t i = 0;
        (
            [&](auto& fn) {
                double t0 = threadCpuSeconds();
                fn();
                double t = threadCpuSeconds() - t0;
                if (t < best[i]) {
                    best[i] = t;
                }
                ++i;
            }(fns),
            ...);
    }
    return best;
}

// The whole file, or an empty string when it cannot be read.
// Read into a block of exactly the file's size, so that peak-memory figures
// are not inflated by string growth.
inline std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) {
        return std::string();
    }
    std::streamoff n = f.tellg();
    if (n <= 0) {
        return std::string();
    }
    std::string s(static_cast<size_t>(n), '\0');
    f.seekg(0);
    if (!f.read(s.data(), n)) {
        return std::string();
    }
    return s;
}

// The folder of the generated benchmark documents (tools/gen_json_bench.py):
// ZV_BENCH_DATA when set, otherwise a folder in /tmp filled on first use.
// Empty when the documents cannot be made.
inline std::string benchDataDir() {
    const char* env = std::getenv("ZV_BENCH_DATA");
    std::string dir = env != nullptr && *env != 0 ? env : "/tmp/zv_bench_data";
    if (std::ifstream(dir + "/memory.json").good()) {
        return dir;
    }
    std::string cmd = "/usr/bin/python3 " ZV_SOURCE_DIR "/tools/gen_json_bench.py " + dir;
    if (std::system(cmd.c_str()) != 0) {
        return std::string();
    }
    return dir;
}

}  // namespace benchutil
