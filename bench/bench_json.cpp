// Speed of the JSON scanner and emitter on a 10 MB document, printed beside
// python's json module (json.loads and a compact json.dumps) on the same file.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "doc/json/JsonParser.h"
#include "doc/json/zvJsonDoc.h"
#include "doc/json/zvJsonEmitParams.h"
#include "doc/json/zvJsonObject.h"

namespace {

// About 10 MB of records mixing numbers, strings with escapes and non-ASCII
// text, literals, arrays and nested objects.
const std::string& document() {
    static const std::string doc = [] {
        std::string s = "{\"items\":[";
        char buf[512];
        for (int i = 0; s.size() < 10u * 1024 * 1024; ++i) {
            std::snprintf(buf, sizeof(buf),
                          "%s{\"id\":%d,\"name\":\"user %d\",\"email\":\"user%d@example.com\","
                          "\"score\":%d.%02d,\"active\":%s,\"tags\":[\"alpha\",\"beta\",%d],"
                          "\"note\":\"line\\nbreak \\\"quoted\\\" caf\\u00e9 \\ud83d\\ude00\","
                          "\"geo\":{\"lat\":-%d.5,\"lon\":%d.25,\"ok\":null}}",
                          i == 0 ? "" : ",", i, i, i, i % 1000, i % 100, i % 2 ? "true" : "false",
                          i % 7, i % 90, i % 180);
            s += buf;
        }
        s += "]}";
        return s;
    }();
    return doc;
}

double megabytes() { return static_cast<double>(document().size()) / (1024.0 * 1024.0); }

void BM_JsonParse(benchmark::State& state) {
    const std::string& text = document();
    zavora::LogNull log;
    for (auto _ : state) {
        zavora::_zvJsonDoc* doc = zavora::_zvJsonDoc::createNew();
        zavora::DataBuffer input;
        input.borrowData(text.data(), static_cast<uint32_t>(text.size()));
        bool ok = zavora::parseJsonDoc(doc, input, false, nullptr, log);
        benchmark::DoNotOptimize(ok);
        state.PauseTiming();
        zavora::ZavoraObject::deleteObject(doc);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond);

void BM_JsonEmitCompact(benchmark::State& state) {
    const std::string& text = document();
    zavora::LogNull log;
    zavora::_zvJsonDoc* doc = zavora::_zvJsonDoc::createNew();
    zavora::DataBuffer input;
    input.borrowData(text.data(), static_cast<uint32_t>(text.size()));
    if (!zavora::parseJsonDoc(doc, input, false, nullptr, log)) {
        state.SkipWithError("parse failed");
    }
    for (auto _ : state) {
        zavora::StringBuffer out;
        zavora::_zvJsonEmitParams params;
        bool ok = doc->m_top->emitObject(out, params);
        benchmark::DoNotOptimize(ok);
        if (!ok || out.getSize() != text.size()) {
            state.SkipWithError("emit differs");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
    zavora::ZavoraObject::deleteObject(doc);
}
BENCHMARK(BM_JsonEmitCompact)->Unit(benchmark::kMillisecond);

// Our speeds measured once with a plain clock, for the side-by-side line.
void ourSpeeds(double& parseMBs, double& emitMBs) {
    const std::string& text = document();
    zavora::LogNull log;
    const int kRounds = 5;
    double parseBest = 1e9;
    double emitBest = 1e9;
    for (int r = 0; r < kRounds; ++r) {
        zavora::_zvJsonDoc* doc = zavora::_zvJsonDoc::createNew();
        zavora::DataBuffer input;
        input.borrowData(text.data(), static_cast<uint32_t>(text.size()));
        auto t0 = std::chrono::steady_clock::now();
        (void)zavora::parseJsonDoc(doc, input, false, nullptr, log);
        auto t1 = std::chrono::steady_clock::now();
        zavora::StringBuffer out;
        zavora::_zvJsonEmitParams params;
        (void)doc->m_top->emitObject(out, params);
        auto t2 = std::chrono::steady_clock::now();
        zavora::ZavoraObject::deleteObject(doc);
        parseBest = std::min(parseBest, std::chrono::duration<double>(t1 - t0).count());
        emitBest = std::min(emitBest, std::chrono::duration<double>(t2 - t1).count());
    }
    parseMBs = megabytes() / parseBest;
    emitMBs = megabytes() / emitBest;
}

// python's json on the same file: best of five json.loads and compact dumps.
bool pythonSpeeds(double& parseMBs, double& emitMBs) {
    const char* path = "/tmp/zv_bench_json_doc.json";
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        return false;
    }
    const std::string& text = document();
    bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    std::fclose(f);
    if (!written) {
        return false;
    }
    std::string cmd =
        "/usr/bin/python3 -c \"import json,time\n"
        "t=open('" +
        std::string(path) +
        "',encoding='utf-8').read()\n"
        "mb=len(t.encode('utf-8'))/1048576\n"
        "p=e=1e9\n"
        "for _ in range(5):\n"
        "  a=time.perf_counter(); d=json.loads(t); b=time.perf_counter()\n"
        "  s=json.dumps(d,separators=(',',':')); c=time.perf_counter()\n"
        "  p=min(p,b-a); e=min(e,c-b)\n"
        "print(mb/p, mb/e)\"";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        return false;
    }
    int n = std::fscanf(pipe, "%lf %lf", &parseMBs, &emitMBs);
    pclose(pipe);
    std::remove(path);
    return n == 2;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    double ourParse = 0;
    double ourEmit = 0;
    ourSpeeds(ourParse, ourEmit);
    double pyParse = 0;
    double pyEmit = 0;
    bool havePython = pythonSpeeds(pyParse, pyEmit);
    std::printf("JSON document: %.1f MB\n", megabytes());
    std::printf("%-10s %14s %14s\n", "", "zavora MB/s", "python MB/s");
    if (havePython) {
        std::printf("%-10s %14.1f %14.1f\n", "parse", ourParse, pyParse);
        std::printf("%-10s %14.1f %14.1f\n", "emit", ourEmit, pyEmit);
    } else {
        std::printf("%-10s %14.1f %14s\n", "parse", ourParse, "n/a");
        std::printf("%-10s %14.1f %14s\n", "emit", ourEmit, "n/a");
    }
    std::fflush(stdout);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
