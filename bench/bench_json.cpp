// JSON parse and emit beside RapidJSON and nlohmann::json, and the peak
// memory of a parsed 50 MB document beside RapidJSON's.
//
// The documents come from tools/gen_json_bench.py (a tweet search result, a
// coordinate-heavy feature collection, a catalogue of many small objects,
// and a 50 MB mix of the three). Speeds are the median thread CPU time over
// interleaved rounds after an untimed one, one table per peer, each
// contender on a warm heap and paying for the deferred work of its own frees
// (see benchutil::warmHeap and settleAllocator), so that none is timed with
// another's leftovers; memory is the peak resident size of a fresh process
// that reads the file and parses it (our
// parser takes the read buffer over as its document text, as the public
// object's file loading does; RapidJSON parses the read string into a
// Document). The Google Benchmark runs follow the table.
//
//   bench_json                 the table, then the benchmark runs
//   bench_json --peak WHO FILE (internal) one memory measurement

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "doc/json/JsonParser.h"
#include "doc/json/zvJsonDoc.h"
#include "doc/json/zvJsonEmitParams.h"
#include "doc/json/zvJsonObject.h"

namespace {

using zavora::_zvJsonDoc;

struct Doc {
    const char* label;
    std::string text;
};

std::vector<Doc>& documents() {
    static std::vector<Doc> docs;
    return docs;
}

_zvJsonDoc* parseOurs(const std::string& text) {
    zavora::LogNull log;
    _zvJsonDoc* doc = _zvJsonDoc::createNew();
    zavora::DataBuffer input;
    input.borrowData(text.data(), static_cast<uint32_t>(text.size()));
    // Copies the input into the document text (the parser's range mode).
    (void)zavora::parseJsonDoc(doc, input, false, nullptr, log);
    return doc;
}

void ourParse(const std::string& text) {
    _zvJsonDoc* doc = parseOurs(text);
    benchmark::DoNotOptimize(doc->m_top);
    zavora::_zvJsonBase::deleteObject(doc);
}

void rapidParse(const std::string& text) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(d.IsObject());
}

void nlohmannParse(const std::string& text) {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(j.is_object());
}

size_t ourEmit(_zvJsonDoc* doc) {
    zavora::StringBuffer out;
    zavora::_zvJsonEmitParams params;
    (void)doc->m_top->emitObject(out, params);
    return out.getSize();
}

size_t rapidEmit(const rapidjson::Document& d) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    d.Accept(w);
    return sb.GetSize();
}

size_t nlohmannEmit(const nlohmann::json& j) { return j.dump().size(); }

void printSpeeds() {
    const int kRounds = 15;
    using benchutil::Stat;
    char title[128];
    std::snprintf(title, sizeof title,
                  "JSON parse and emit, MB/s of the input (thread CPU time, %d interleaved rounds)",
                  kRounds);
    benchutil::CompareTable vsRapid(title, "rapidjson", benchutil::CompareTable::Unit::kMBps, 20);
    benchutil::CompareTable vsNlohmann(title, "nlohmann", benchutil::CompareTable::Unit::kMBps, 20);
    auto add = [&](const std::string& label, double bytes, const std::vector<Stat>& t) {
        char note[32];
        std::snprintf(note, sizeof note, "%.2f MB", bytes / 1e6);
        const Stat ours = benchutil::perSecond(bytes, t[0]);
        vsRapid.row(label, ours, benchutil::perSecond(bytes, t[1]), note);
        vsNlohmann.row(label, ours, benchutil::perSecond(bytes, t[2]), note);
    };
    for (const Doc& d : documents()) {
        if (std::strcmp(d.label, "memory.json") == 0) {
            continue;
        }
        const std::string& t = d.text;
        const double bytes = static_cast<double>(t.size());
        const auto settled = [](auto fn) {
            return [fn] {
                fn();
                benchutil::settleAllocator();
            };
        };
        const auto parseOurs1 = settled([&] { ourParse(t); });
        const auto parseRapid = settled([&] { rapidParse(t); });
        const auto parseNlohmann = settled([&] { nlohmannParse(t); });
        // One untimed round first: no contender is timed on memory it takes
        // from the system for the first time.
        parseOurs1();
        parseRapid();
        parseNlohmann();
        add(std::string("parse ") + d.label, bytes,
            benchutil::timeInterleaved(kRounds, parseOurs1, parseRapid, parseNlohmann));

        _zvJsonDoc* doc = parseOurs(t);
        rapidjson::Document rd;
        rd.Parse(t.data(), t.size());
        nlohmann::json nj = nlohmann::json::parse(t, nullptr, false);
        size_t sizes[3] = {0, 0, 0};
        // Rated by the input size, so that the three writers' different
        // number spellings do not change the yardstick.
        add(std::string("emit  ") + d.label, bytes,
            benchutil::timeInterleaved(kRounds, settled([&] { sizes[0] = ourEmit(doc); }),
                                       settled([&] { sizes[1] = rapidEmit(rd); }),
                                       settled([&] { sizes[2] = nlohmannEmit(nj); })));
        zavora::_zvJsonBase::deleteObject(doc);
    }
    vsRapid.print();
    vsNlohmann.print();
}

// ---- Peak memory, one fresh process per measurement ----

int peakChild(const char* who, const char* path) {
    if (std::strcmp(who, "ours") == 0) {
        zavora::DataBuffer text;
        if (!text.loadFile(path, nullptr)) {
            return 2;
        }
        zavora::LogNull log;
        _zvJsonDoc* doc = _zvJsonDoc::createNew();
        bool ok = zavora::parseJsonDoc(doc, text, true, nullptr, log);
        zavora::_zvJsonBase::deleteObject(doc);
        return ok ? 0 : 1;
    }
    if (std::strcmp(who, "rapidjson") == 0) {
        std::string text = benchutil::readFile(path);
        rapidjson::Document d;
        d.Parse(text.data(), text.size());
        return d.HasParseError() ? 1 : 0;
    }
    if (std::strcmp(who, "nlohmann") == 0) {
        std::string text = benchutil::readFile(path);
        nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
        return j.is_discarded() ? 1 : 0;
    }
    if (std::strcmp(who, "read") == 0) {
        std::string text = benchutil::readFile(path);
        return text.empty() ? 1 : 0;
    }
    return 2;
}

// Peak resident size in MiB of `self --peak who path`; 0 on failure.
double peakMiB(const char* who, const std::string& path) {
    pid_t pid = fork();
    if (pid < 0) {
        return 0;
    }
    if (pid == 0) {
        execl("/proc/self/exe", "bench_json", "--peak", who, path.c_str(),
              static_cast<char*>(nullptr));
        _exit(3);
    }
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return 0;
    }
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void printMemory(const std::string& path, size_t size) {
    double base = peakMiB("read", path);
    double ours = peakMiB("ours", path);
    double rapid = peakMiB("rapidjson", path);
    double nl = peakMiB("nlohmann", path);
    std::printf("\nPeak memory parsing a %.1f MB document (MiB of resident memory; reading the "
                "file alone: %.0f)\n",
                size / 1e6, base);
    std::printf("ratio: the peer's peak over ours, above 1: ours uses less\n");
    std::printf("%-20s %9s %9s %9s %8s %8s\n", "", "ours", "rapidjson", "nlohmann", "rapid/",
                "nlohm/");
    std::printf("%-20s %9.0f %9.0f %9.0f %8.2f %8.2f\n", "peak RSS", ours, rapid, nl,
                ours > 0 ? rapid / ours : 0.0, ours > 0 ? nl / ours : 0.0);
}

void BM_JsonParse(benchmark::State& state) {
    const Doc& d = documents()[static_cast<size_t>(state.range(0))];
    state.SetLabel(d.label);
    for (auto _ : state) {
        ourParse(d.text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(d.text.size()));
}

void BM_JsonEmitCompact(benchmark::State& state) {
    const Doc& d = documents()[static_cast<size_t>(state.range(0))];
    state.SetLabel(d.label);
    _zvJsonDoc* doc = parseOurs(d.text);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ourEmit(doc));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(d.text.size()));
    zavora::_zvJsonBase::deleteObject(doc);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--peak") == 0) {
        return peakChild(argv[2], argv[3]);
    }
    benchutil::warmHeap();
    benchmark::Initialize(&argc, argv);
    std::string dir = benchutil::benchDataDir();
    if (dir.empty()) {
        std::fprintf(stderr, "bench_json: cannot make the benchmark documents\n");
        return 1;
    }
    for (const char* name : {"tweets.json", "geo.json", "catalog.json", "memory.json"}) {
        documents().push_back(Doc{name, benchutil::readFile(dir + "/" + name)});
    }
    printSpeeds();
    printMemory(dir + "/memory.json", documents()[3].text.size());
    std::fflush(stdout);
    for (int i = 0; i < 3; ++i) {
        benchmark::RegisterBenchmark("BM_JsonParse", BM_JsonParse)
            ->Arg(i)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_JsonEmitCompact", BM_JsonEmitCompact)
            ->Arg(i)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
