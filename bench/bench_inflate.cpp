// Inflate throughput beside zlib and libdeflate, measured in the same run over
// the same streams. Two corpora of about 50 MB are made from files on the
// machine when the benchmark starts: a tar of /usr/include (text) and the
// shared libraries of /usr/lib/x86_64-linux-gnu put end to end (binary). Each
// is compressed by zlib at level 6 as raw deflate, zlib format and gzip.
//
// Our rows go through the library's own entry points, streamed the way the
// library reads any source: raw deflate and the zlib format through
// inflateFromSource (128 KiB reads, the zlib row checking the Adler-32) into a
// byte buffer, gzip through unGzipSource (header, CRC-32 and size checked).
// zlib inflates in one call and libdeflate decodes whole buffers; every
// decoder writes into memory that is already allocated (our byte buffers are
// kept across runs). The tables give MB/s of decoded output (median of nine
// rounds that run the three decoders in turn, timed in processor time so
// that other work on the machine weighs less) and our speed as a multiple of
// each peer's.

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/OutputDataBuffer.h"
#include "core/io/ZipCRC.h"
#include "core/io/zvIoParams.h"
#include "core/io/zvMemoryDataSource.h"
#include "core/io/zvOutput.h"
#include "core/log/LogNull.h"
#include "encoding/compress/Gzip.h"
#include "encoding/compress/ZlibFormat.h"

namespace {

constexpr size_t kCorpusSize = 50u << 20;

// The output of a shell command, at most `limit` bytes.
std::vector<uint8_t> commandOutput(const char* cmd, size_t limit) {
    std::vector<uint8_t> out;
    FILE* f = popen(cmd, "r");
    if (f == nullptr) {
        return out;
    }
    std::vector<uint8_t> buf(1 << 16);
    size_t n;
    while (out.size() < limit && (n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
    }
    pclose(f);
    if (out.size() > limit) {
        out.resize(limit);
    }
    return out;
}

std::vector<uint8_t> includeTar() {
    return commandOutput("tar cf - -C /usr include 2>/dev/null", kCorpusSize);
}

// Shared libraries in name order, end to end, up to the corpus size.
std::vector<uint8_t> sharedLibraries() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/x86_64-linux-gnu", ec)) {
        const std::string n = e.path().filename().string();
        if (e.is_regular_file(ec) && !e.is_symlink(ec) && n.find(".so") != std::string::npos) {
            names.push_back(e.path().string());
        }
    }
    std::sort(names.begin(), names.end());
    std::vector<uint8_t> out;
    for (const auto& n : names) {
        if (out.size() >= kCorpusSize) {
            break;
        }
        FILE* f = std::fopen(n.c_str(), "rb");
        if (f == nullptr) {
            continue;
        }
        std::vector<uint8_t> buf(1 << 16);
        size_t k;
        while ((k = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(k));
        }
        std::fclose(f);
    }
    if (out.size() > kCorpusSize) {
        out.resize(kCorpusSize);
    }
    return out;
}

enum Format { kRaw, kZlib, kGzip };
const char* const kFormatNames[] = {"raw", "zlib", "gzip"};

std::vector<uint8_t> compress(const std::vector<uint8_t>& in, Format f) {
    z_stream z{};
    const int bits = f == kRaw ? -15 : f == kZlib ? 15 : 31;
    deflateInit2(&z, 6, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY);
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
    Format format;
    const std::vector<uint8_t>* plain;
    std::vector<uint8_t> packed;
};

const std::vector<Case>& cases() {
    static std::vector<uint8_t> text = includeTar();
    static std::vector<uint8_t> binary = sharedLibraries();
    static std::vector<Case> all = [] {
        std::vector<Case> v;
        for (const auto& [label, data] :
             {std::pair{"include-tar", &text}, std::pair{"shared-libs", &binary}}) {
            for (Format f : {kRaw, kZlib, kGzip}) {
                v.push_back(
                    {std::string(label) + "/" + kFormatNames[f], f, data, compress(*data, f)});
            }
        }
        return v;
    }();
    return all;
}

// Where the last decode left its output (gzip: our own buffer).
const uint8_t* g_lastOutput = nullptr;

size_t ourInflate(const Case& c, std::vector<uint8_t>& out) {
    zavora::LogNull log;
    g_lastOutput = out.data();
    if (c.format == kGzip) {
        // The input borrowed where it lies, as the other decoders read it;
        // the output buffer kept across runs, so that its growth is paid once.
        zavora::DataBuffer in;
        static zavora::DataBuffer db;
        if (!in.borrowData(c.packed.data(), static_cast<uint32_t>(c.packed.size())) ||
            !zavora::unGzipSource(in, db, log, nullptr)) {
            return 0;
        }
        g_lastOutput = db.getData();
        return db.getSize();
    }
    static zavora::DataBuffer db;
    db.clear();
    zavora::_zvMemoryDataSource src;
    src.initializeMemSource(c.packed.data(), static_cast<uint32_t>(c.packed.size()));
    zavora::OutputDataBuffer sink(&db);
    zavora::_zvIoParams params(nullptr);
    if (!zavora::inflateFromSource(c.format == kZlib, src, sink, false, params, 0, log)) {
        return 0;
    }
    g_lastOutput = db.getData();
    return db.getSize();
}

size_t zlibInflate(const Case& c, std::vector<uint8_t>& out) {
    g_lastOutput = out.data();
    z_stream z{};
    inflateInit2(&z, c.format == kRaw ? -15 : c.format == kZlib ? 15 : 31);
    z.next_in = const_cast<Bytef*>(c.packed.data());
    z.avail_in = static_cast<uInt>(c.packed.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    const size_t n = z.total_out;
    inflateEnd(&z);
    return rc == Z_STREAM_END ? n : 0;
}

size_t libdeflateInflate(const Case& c, std::vector<uint8_t>& out) {
    g_lastOutput = out.data();
    static libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    size_t n = 0;
    libdeflate_result r;
    if (c.format == kRaw) {
        r = libdeflate_deflate_decompress(d, c.packed.data(), c.packed.size(), out.data(),
                                          out.size(), &n);
    } else if (c.format == kZlib) {
        r = libdeflate_zlib_decompress(d, c.packed.data(), c.packed.size(), out.data(), out.size(),
                                       &n);
    } else {
        r = libdeflate_gzip_decompress(d, c.packed.data(), c.packed.size(), out.data(), out.size(),
                                       &n);
    }
    return r == LIBDEFLATE_SUCCESS ? n : 0;
}

using InflateFn = size_t (*)(const Case&, std::vector<uint8_t>&);

// Bytes per second of decoded output of each decoder over nine rounds (median
// and spread); zeros for a decoder whose run fails or decodes something else. Each round
// runs every decoder once, in turn, so that a slow spell of the machine falls
// on all of them alike.
std::vector<benchutil::Stat> decodeRates(const std::vector<InflateFn>& fns, const Case& c,
                                         std::vector<uint8_t>& out) {
    std::vector<std::vector<double>> rates(fns.size());
    std::vector<bool> failed(fns.size(), false);
    const double bytes = static_cast<double>(c.plain->size());
    for (int i = 0; i < 9; ++i) {
        for (size_t k = 0; k < fns.size(); ++k) {
            const size_t f = (k + static_cast<size_t>(i)) % fns.size();
            if (failed[f]) {
                continue;
            }
            std::fill(out.begin(), out.begin() + 4096, 0);
            g_lastOutput = nullptr;
            const std::clock_t t0 = std::clock();
            const size_t n = fns[f](c, out);
            const std::clock_t t1 = std::clock();
            if (n != c.plain->size() ||
                (i == 0 && std::memcmp(g_lastOutput, c.plain->data(), n) != 0)) {
                failed[f] = true;
                continue;
            }
            const double secs = static_cast<double>(t1 - t0) / CLOCKS_PER_SEC;
            rates[f].push_back(bytes / std::max(secs, 1e-9));
        }
    }
    std::vector<benchutil::Stat> stats(fns.size());
    for (size_t f = 0; f < fns.size(); ++f) {
        if (!failed[f]) {
            stats[f] = benchutil::statOf(rates[f]);
        }
    }
    return stats;
}

// Best MB/s of a checksum over the corpus in 256 KiB pieces (about what
// one decode call hands over at a time).
template <typename Fn>
double checksumMBps(const std::vector<uint8_t>& plain, Fn fn) {
    double best = 1e30;
    for (int i = 0; i < 7; ++i) {
        const std::clock_t t0 = std::clock();
        for (size_t at = 0; at < plain.size(); at += 262144) {
            fn(plain.data() + at,
               static_cast<uint32_t>(std::min<size_t>(262144, plain.size() - at)));
        }
        const std::clock_t t1 = std::clock();
        best = std::min(best, static_cast<double>(t1 - t0) / CLOCKS_PER_SEC);
    }
    return static_cast<double>(plain.size()) / std::max(best, 1e-9) / 1e6;
}

// Where our time goes beyond the decode loop: the checksum of the zlib and
// gzip rows, measured here over the same bytes as a share of the row's time.
void printNote(const std::vector<std::pair<const Case*, double>>& rows) {
    for (const auto& [c, ours] : rows) {
        if (ours <= 0 || c->format == kRaw) {
            continue;
        }
        double sum = 0;
        if (c->format == kZlib) {
            uint32_t a = 1;
            sum = checksumMBps(*c->plain, [&](const uint8_t* p, uint32_t n) {
                a = zavora::adler32Update(a, p, n);
            });
            benchmark::DoNotOptimize(a);
        } else {
            zavora::ZipCRC crc;
            sum =
                checksumMBps(*c->plain, [&](const uint8_t* p, uint32_t n) { crc.updateCrc(p, n); });
            benchmark::DoNotOptimize(crc.getCrc());
        }
        std::printf("note: %s: %s runs at %.0f MB/s, %.0f%% of the row's time;\n", c->name.c_str(),
                    c->format == kZlib ? "Adler-32" : "CRC-32", sum, 100.0 * ours / sum);
    }
    std::printf(
        "note: output is decoded in place into the byte buffer once a stream has made\n"
        "note: 64 KiB (each 128 KiB read then copies the window back once); the rest is\n"
        "note: the decode loop (table look-ups, refills, match copies) and the table\n"
        "note: layout of each dynamic block; the memory source lends its bytes to\n"
        "note: each 128 KiB read, so the input is not copied.\n");
}

void printRatios() {
    // ZV_INFLATE_ROWS=<text>: only the rows whose name holds the text.
    const char* only = std::getenv("ZV_INFLATE_ROWS");
    std::vector<std::pair<const Case*, double>> rows;
    const char* title = "Inflate, MB/s of decoded output (processor time, 9 interleaved rounds)";
    benchutil::CompareTable vsZlib(title, "zlib", benchutil::CompareTable::Unit::kMBps, 18);
    benchutil::CompareTable vsLibdeflate(title, "libdeflate", benchutil::CompareTable::Unit::kMBps,
                                         18);
    for (const auto& c : cases()) {
        if (only != nullptr && c.name.find(only) == std::string::npos) {
            continue;
        }
        std::vector<uint8_t> out(c.plain->size() + 64);
        const std::vector<benchutil::Stat> rates =
            decodeRates({zlibInflate, libdeflateInflate, ourInflate}, c, out);
        char note[64];
        std::snprintf(note, sizeof note, "%.1f MB%s", static_cast<double>(c.plain->size()) / 1e6,
                      rates[2].median > 0 ? "" : ", ours failed");
        vsZlib.row(c.name, rates[2], rates[0], note);
        vsLibdeflate.row(c.name, rates[2], rates[1], note);
        rows.emplace_back(&c, rates[2].median / 1e6);
    }
    vsZlib.print();
    vsLibdeflate.print();
    printNote(rows);
}

void BM_Inflate(benchmark::State& state, size_t idx, InflateFn fn) {
    const Case& c = cases()[idx];
    std::vector<uint8_t> out(c.plain->size() + 64);
    for (auto _ : state) {
        const size_t n = fn(c, out);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(c.plain->size()));
}

}  // namespace

int main(int argc, char** argv) {
    printRatios();
    for (size_t i = 0; i < cases().size(); ++i) {
        const std::string& n = cases()[i].name;
        benchmark::RegisterBenchmark(("inflate/ours/" + n).c_str(), BM_Inflate, i, ourInflate);
        benchmark::RegisterBenchmark(("inflate/zlib/" + n).c_str(), BM_Inflate, i, zlibInflate);
        benchmark::RegisterBenchmark(("inflate/libdeflate/" + n).c_str(), BM_Inflate, i,
                                     libdeflateInflate);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
