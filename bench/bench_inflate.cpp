// Inflate throughput against zlib's inflate, measured in the same run over the
// same streams: a 4 MiB text-like corpus and a 4 MiB mix of text, runs and
// noise, each compressed by zlib at levels 1, 6 and 9 (raw deflate). Both
// decoders write into a preallocated buffer. The ratio (ours / zlib's
// throughput) is printed before the Google Benchmark runs.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "core/log/LogNull.h"
#include "encoding/compress/InflateState.h"

namespace {

constexpr size_t kSize = 4u << 20;

using Rng = benchutil::XorShift32;

std::vector<uint8_t> textCorpus(Rng& r) {
    std::vector<std::string> words;
    for (int i = 0; i < 2000; ++i) {
        std::string w;
        const uint32_t n = 1 + r.next() % 9;
        for (uint32_t k = 0; k < n; ++k) {
            w.push_back(static_cast<char>('a' + r.next() % 26));
        }
        words.push_back(w);
    }
    std::vector<uint8_t> out;
    while (out.size() < kSize) {
        // Zipf-like: small indices far more often.
        const uint32_t a = r.next() % 2000;
        const std::string& w = words[a * (r.next() % 2000) / 2000];
        out.insert(out.end(), w.begin(), w.end());
        out.push_back(r.next() % 12 == 0 ? '\n' : ' ');
    }
    out.resize(kSize);
    return out;
}

std::vector<uint8_t> mixedCorpus(Rng& r) {
    const std::vector<uint8_t> text = textCorpus(r);
    std::vector<uint8_t> out;
    size_t t = 0;
    while (out.size() < kSize) {
        const uint32_t kind = r.next() % 10;
        const size_t n = 1 + r.next() % 4000;
        if (kind < 6) {
            for (size_t i = 0; i < n; ++i) {
                out.push_back(text[t++ % text.size()]);
            }
        } else if (kind < 8) {
            out.insert(out.end(), n, static_cast<uint8_t>(r.next()));
        } else {
            for (size_t i = 0; i < n; ++i) {
                out.push_back(static_cast<uint8_t>(r.next()));
            }
        }
    }
    out.resize(kSize);
    return out;
}

std::vector<uint8_t> deflateRaw(const std::vector<uint8_t>& in, int level) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(in.size())));
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct Case {
    std::string name;
    std::vector<uint8_t> plain;
    std::vector<uint8_t> packed;
};

const std::vector<Case>& cases() {
    static std::vector<Case> all = [] {
        std::vector<Case> v;
        Rng r;
        const std::vector<uint8_t> text = textCorpus(r);
        const std::vector<uint8_t> mixed = mixedCorpus(r);
        for (int level : {1, 6, 9}) {
            v.push_back({"text/" + std::to_string(level), text, deflateRaw(text, level)});
            v.push_back({"mixed/" + std::to_string(level), mixed, deflateRaw(mixed, level)});
        }
        return v;
    }();
    return all;
}

// Copies decoded runs into a preallocated buffer, as zlib's inflate does.
class BufferSink : public zavora::InflateSink {
public:
    explicit BufferSink(std::vector<uint8_t>& out) : m_out(out) {}
    bool inflateOutput(const uint8_t* data, uint32_t n, zavora::LogBase&) override {
        if (m_pos + n > m_out.size()) {
            return false;
        }
        std::memcpy(m_out.data() + m_pos, data, n);
        m_pos += n;
        return true;
    }
    size_t m_pos = 0;

private:
    std::vector<uint8_t>& m_out;
};

size_t ourInflate(const Case& c, std::vector<uint8_t>& out) {
    zavora::InflateState st({.zlibWrapper = false});
    BufferSink sink(out);
    zavora::LogNull log;
    int32_t leftover = 0;
    if (!st.decodeBytes(c.packed.data(), static_cast<uint32_t>(c.packed.size()), leftover, sink,
                        log) ||
        !st.isDone()) {
        return 0;
    }
    return sink.m_pos;
}

size_t zlibInflate(const Case& c, std::vector<uint8_t>& out) {
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = const_cast<Bytef*>(c.packed.data());
    z.avail_in = static_cast<uInt>(c.packed.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    const size_t n = z.total_out;
    inflateEnd(&z);
    return rc == Z_STREAM_END ? n : 0;
}

template <size_t (*Fn)(const Case&, std::vector<uint8_t>&)>
double bestMBps(const Case& c, std::vector<uint8_t>& out) {
    double best = 1e30;
    for (int i = 0; i < 15; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const size_t n = Fn(c, out);
        const auto t1 = std::chrono::steady_clock::now();
        if (n != c.plain.size()) {
            return 0;
        }
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return static_cast<double>(c.plain.size()) / best / 1e6;
}

void printRatios() {
    std::printf("%-10s %10s %10s %8s\n", "stream", "ours MB/s", "zlib MB/s", "ratio");
    double sumOurs = 0;
    double sumZlib = 0;
    for (const auto& c : cases()) {
        std::vector<uint8_t> out(c.plain.size());
        const double zl = bestMBps<zlibInflate>(c, out);
        const double ours = bestMBps<ourInflate>(c, out);
        if (out != c.plain) {
            std::printf("%-10s output differs\n", c.name.c_str());
        }
        std::printf("%-10s %10.1f %10.1f %7.2fx\n", c.name.c_str(), ours, zl,
                    zl > 0 ? ours / zl : 0.0);
        sumOurs += c.plain.size() / (ours > 0 ? ours : 1);
        sumZlib += c.plain.size() / (zl > 0 ? zl : 1);
    }
    // Ratio of total times over all streams (each decoded once).
    std::printf("%-10s %31.2fx\n", "overall", sumZlib / sumOurs);
}

void BM_Inflate(benchmark::State& state, size_t idx, bool ours) {
    const Case& c = cases()[idx];
    std::vector<uint8_t> out(c.plain.size());
    for (auto _ : state) {
        const size_t n = ours ? ourInflate(c, out) : zlibInflate(c, out);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(c.plain.size()));
}

}  // namespace

int main(int argc, char** argv) {
    printRatios();
    for (size_t i = 0; i < cases().size(); ++i) {
        benchmark::RegisterBenchmark(("inflate/ours/" + cases()[i].name).c_str(), BM_Inflate, i,
                                     true);
        benchmark::RegisterBenchmark(("inflate/zlib/" + cases()[i].name).c_str(), BM_Inflate, i,
                                     false);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
