// Saving the cookies of one response beside reading as many other header
// lines: a response header of n "Set-Cookie" lines (each a cookie of its own
// name) is parsed and handed to the connection's cookie step
// (HttpConnection::checkSaveCookies), with the jar in memory and in a folder;
// the same header with n lines of another name goes through the same calls,
// where the cookie step finds nothing to do. The ratio of the two is the cost
// of the jar per header line.
//
//     bench_cookies [--benchmark_filter=...]
//
// Each iteration starts from an empty jar (a fresh memory map, or an emptied
// folder under /dev/shm when it exists, else under the temporary folder).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "http/conn/HttpConnection.h"
#include "http/conn/HttpResult.h"
#include "http/request/HttpControl.h"

using namespace zavora;

namespace {

enum class Jar { kMemory, kFolder };

// "HTTP/1.1 200 OK", n lines of the given kind, and the empty line.
std::string responseHeader(int n, bool cookies) {
    std::string h = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
    char line[128];
    for (int i = 0; i < n; ++i) {
        if (cookies) {
            std::snprintf(line, sizeof(line), "Set-Cookie: c%05d=v%05d-0123456789; Path=/\r\n", i,
                          i);
        } else {
            std::snprintf(line, sizeof(line), "X-Other-%05d: v%05d-0123456789; Path=/\r\n", i, i);
        }
        h += line;
    }
    h += "Content-Length: 0\r\n\r\n";
    return h;
}

std::string folderForJar() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::exists("/dev/shm", ec)
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path(ec);
    return (base / "zv_bench_cookies").string();
}

// One response: the header parsed into a result, then the cookie step.
void runResponse(benchmark::State& state, bool cookies, Jar jar) {
    const int n = static_cast<int>(state.range(0));
    const std::string text = responseHeader(n, cookies);
    DataBuffer bytes;
    (void)bytes.append(text.data(), static_cast<uint32_t>(text.size()));
    const std::string folder = folderForJar();
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        std::filesystem::create_directories(folder, ec);
        auto* control = new HttpControl();
        control->cookieDir.setString(jar == Jar::kMemory ? "memory" : folder.c_str());
        auto* conn = new HttpConnection();
        conn->host.setString("www.example.com");
        LogNull log;
        state.ResumeTiming();

        HttpResult result;
        if (!result.m_responseHeader.loadFromDb(bytes, log)) {
            state.SkipWithError("the header did not load");
            break;
        }
        const bool saved = conn->checkSaveCookies(result, *control, "/", log, nullptr);
        benchmark::DoNotOptimize(saved);

        state.PauseTiming();
        delete conn;
        delete control;
        state.ResumeTiming();
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_SetCookieLinesMemoryJar(benchmark::State& state) { runResponse(state, true, Jar::kMemory); }
void BM_SetCookieLinesFolderJar(benchmark::State& state) { runResponse(state, true, Jar::kFolder); }
void BM_OtherHeaderLines(benchmark::State& state) { runResponse(state, false, Jar::kMemory); }

BENCHMARK(BM_SetCookieLinesMemoryJar)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetCookieLinesFolderJar)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OtherHeaderLines)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
