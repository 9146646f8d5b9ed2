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
//
//     bench_cookies --instructions
//
// counts instead the instructions of one response's cookie step with a folder
// jar, under callgrind (valgrind runs the program again for the counting,
// and the table is printed afterwards): the same response into an empty
// folder and into a folder at the store's bound (3,000 cookies in 20
// documents of other sites). Instructions do not depend on the load of the
// machine; the system calls' own work is not counted.
//
//     bench_cookies --processes
//
// times (wall clock, median of 9 runs) a group of 4 processes that save 250
// responses each into one folder at once, beside one process that saves
// their 1,000 responses alone: the ratio is what sharing the folder's lock
// costs the group.
//
//     bench_cookies --first-load
//
// measures the first request's load of a document of 250,000 cookies of one
// site (some 27 MB, as a program without the bounds could leave it), which
// trims it to the bound and writes it back: the instructions of the load
// (callgrind, one run), and the peak memory and wall time of the whole
// process that makes it (median of 5 runs, each on a fresh copy).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/EventHistorian.h"
#include "core/io/ProgressMonitor.h"
#include "core/log/LogNull.h"
#include "core/log/zvLogger.h"
#include "core/text/StringBuffer.h"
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

// ---- Instructions of a response's cookie step ----

// A folder jar as an HTTP object uses it: its settings, a connection to the
// site, the object's recording log (cleared at each call, as each method
// call clears it), and a progress monitor over the object's historian
// without a caller's event object.
struct FolderJar {
    explicit FolderJar(const std::string& folder) {
        control.cookieDir.setString(folder.c_str());
        conn.host.setString("www.example.com");
        monitor = ProgressMonitor::createNew(&historian, 0, 100, 0);
    }
    ~FolderJar() { ZavoraObject::deleteObject(monitor); }
    // The cookie step of a response with this header.
    bool respond(const std::string& header) {
        DataBuffer bytes;
        (void)bytes.append(header.data(), static_cast<uint32_t>(header.size()));
        HttpResult result;
        LogNull quiet;
        if (!result.m_responseHeader.loadFromDb(bytes, quiet)) {
            return false;
        }
        log.clearLog();
        CALLGRIND_TOGGLE_COLLECT;
        const bool saved = conn.checkSaveCookies(result, control, "/", log, monitor);
        CALLGRIND_TOGGLE_COLLECT;
        return saved;
    }

    HttpControl control;
    HttpConnection conn;
    _zvLogger log;
    EventHistorian historian;
    ProgressMonitor* monitor = nullptr;
};

// "HTTP/1.1 200 OK", the Set-Cookie lines, an empty line.
std::string setCookieHeader(const std::vector<std::string>& cookies) {
    std::string h = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
    for (const std::string& c : cookies) {
        h += "Set-Cookie: " + c + "\r\n";
    }
    return h + "Content-Length: 0\r\n\r\n";
}

// 100 cookies of their own names, the values numbered `v`.
std::vector<std::string> hundredCookies(int v) {
    std::vector<std::string> out;
    char line[96];
    for (int i = 0; i < 100; ++i) {
        std::snprintf(line, sizeof(line), "h%03d=%d-0123456789; Path=/", i, v);
        out.push_back(line);
    }
    return out;
}

// The rows of the table: what the measured responses set (each row runs its
// rounds in a folder of its own, after one unmeasured response of the same
// kind), and whether the row gives the median of its rounds or their mean.
constexpr int kRounds = 5;
// A store at its bound that takes a new cookie goes down to 2,700 cookies
// (the unmeasured response does it); 301 more new cookies bring it past the
// bound once more, so the mean of 301 rounds is what a new cookie costs over
// a whole cycle, its purge included.
constexpr int kPurgeCycle = 301;
std::vector<std::string> newCookie(int r) {
    char line[64];
    std::snprintf(line, sizeof(line), "n%d=1; Path=/", r + 1);
    return std::vector<std::string>{line};
}
struct Row {
    const char* label;
    std::vector<std::string> (*cookies)(int round);
    int rounds = kRounds;
    bool mean = false;
};
const Row kRows[] = {
    {"1 Set-Cookie line, the site's session cookie set again",
     [](int r) {
         char line[64];
         std::snprintf(line, sizeof(line), "sid=s%d; Path=/", r + 1);
         return std::vector<std::string>{line};
     }},
    {"1 Set-Cookie line, a new cookie each time", newCookie},
    {"the same, mean of a purge cycle (301 responses)", newCookie, kPurgeCycle, true},
    {"100 Set-Cookie lines, set again", [](int r) { return hundredCookies(r + 1); }},
};

// Fills the folder with 3,000 cookies: 150 for each of 20 other sites, one
// document each (the store at its bound).
bool fillStore(const std::string& folder) {
    for (int s = 0; s < 20; ++s) {
        FolderJar jar(folder);
        char host[32];
        std::snprintf(host, sizeof(host), "www.site%02d.com", s);
        jar.conn.host.setString(host);
        std::vector<std::string> cookies;
        char line[64];
        for (int i = 0; i < 150; ++i) {
            std::snprintf(line, sizeof(line), "c%03d=v%03d-0123456789; Path=/", i, i);
            cookies.push_back(line);
        }
        if (!jar.respond(setCookieHeader(cookies))) {
            return false;
        }
    }
    return true;
}

// Under callgrind: for each row and each folder, one unmeasured response,
// then the row's measured ones, each dumped as "<row>/<folder>/<round>".
int countUnderCallgrind(const std::string& base) {
    for (size_t r = 0; r < sizeof(kRows) / sizeof(kRows[0]); ++r) {
        for (const char* kind : {"empty", "full"}) {
            const std::string folder = base + "/" + std::to_string(r) + kind;
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
            std::filesystem::create_directories(folder, ec);
            if (std::strcmp(kind, "full") == 0 && !fillStore(folder)) {
                std::fprintf(stderr, "the store could not be filled\n");
                return 1;
            }
            FolderJar jar(folder);
            (void)jar.respond(setCookieHeader(kRows[r].cookies(-1)));
            for (int round = 0; round < kRows[r].rounds; ++round) {
                CALLGRIND_ZERO_STATS;
                if (!jar.respond(setCookieHeader(kRows[r].cookies(round)))) {
                    std::fprintf(stderr, "a response's cookies were not saved\n");
                    return 1;
                }
                const std::string name =
                    std::to_string(r) + "/" + kind + "/" + std::to_string(round);
                CALLGRIND_DUMP_STATS_AT(name.c_str());
            }
            std::filesystem::remove_all(folder, ec);
        }
    }
    return 0;
}

// Runs this program under callgrind, reads the dumps and prints the table:
// the median (or the mean) of the rounds of each row and folder, and the ratio of the full
// folder's figure to the empty one's.
int countInstructions(const char* self) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::exists("/dev/shm", ec)
                                           ? "/dev/shm"
                                           : std::filesystem::temp_directory_path(ec);
    const std::string dir = (base / ("zv_bench_cookies_cg." + std::to_string(getpid()))).string();
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    std::vector<std::pair<std::string, double>> dumps;
    if (!benchutil::callgrindDumps(self, "--instructions-inside '" + dir + "'", dir, dumps)) {
        return 1;
    }
    std::map<std::string, std::vector<double>> counts;
    for (const auto& [name, total] : dumps) {
        counts[name.substr(0, name.rfind('/'))].push_back(total);
    }
    std::filesystem::remove_all(dir, ec);
    auto median = [&](const std::string& key) {
        std::vector<double> v = counts[key];
        if (v.empty()) {
            return 0.0;
        }
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto mean = [&](const std::string& key) {
        const std::vector<double>& v = counts[key];
        double sum = 0;
        for (double x : v) {
            sum += x;
        }
        return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
    };
    std::printf(
        "\nInstructions of one response's cookie step (HttpConnection::checkSaveCookies),\n"
        "folder jar, median of %d responses unless the row says otherwise, counted by\n"
        "callgrind\n\n",
        kRounds);
    std::printf("%-56s %14s %16s %7s\n", "response", "empty folder", "3,000 cookies", "ratio");
    for (size_t r = 0; r < sizeof(kRows) / sizeof(kRows[0]); ++r) {
        auto figure = [&](const char* kind) {
            const std::string key = std::to_string(r) + "/" + kind;
            return kRows[r].mean ? mean(key) : median(key);
        };
        const double empty = figure("empty");
        const double full = figure("full");
        std::printf("%-56s %14.0f %16.0f %6.2fx\n", kRows[r].label, empty, full,
                    empty > 0 ? full / empty : 0.0);
    }
    std::printf(
        "\n(3,000 cookies: 150 for each of 20 other sites, one document each, the store\n"
        "at its bound; the first new cookie there brings it down to 2,700, from the\n"
        "other sites, and the next 300 find room.)\n");
    return 0;
}

// ---- Processes that share one folder ----

// Saves `responses` responses into the folder, each setting one of 4
// cookies again ("p<which>=<n>"), as an HTTP object does; the number saved.
int saveResponses(const std::string& folder, int first, int step, int responses) {
    HttpControl control;
    control.cookieDir.setString(folder.c_str());
    HttpConnection conn;
    conn.host.setString("www.example.com");
    LogNull log;
    int saved = 0;
    for (int i = 0; i < responses; ++i) {
        const int n = first + i * step;
        char line[64];
        std::snprintf(line, sizeof(line), "p%d=%d-0123456789; Path=/", n % 4, n);
        const std::string text = setCookieHeader({line});
        DataBuffer bytes;
        (void)bytes.append(text.data(), static_cast<uint32_t>(text.size()));
        HttpResult result;
        if (result.m_responseHeader.loadFromDb(bytes, log) &&
            conn.checkSaveCookies(result, control, "/", log, nullptr)) {
            ++saved;
        }
    }
    return saved;
}

// Milliseconds that `processes` processes take to save `total` responses
// into an empty folder between them, started together; -1 on failure.
double groupMs(const std::string& folder, int processes, int total) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::create_directories(folder, ec);
    int go[2];
    if (pipe(go) != 0) {
        return -1;
    }
    std::vector<pid_t> pids;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            char c;
            // Every process starts when the pipe closes.
            (void)!read(go[0], &c, 1);
            const int each = total / processes;
            _exit(saveResponses(folder, p, processes, each) == each ? 0 : 1);
        }
        if (pid < 0) {
            return -1;
        }
        pids.push_back(pid);
    }
    close(go[0]);
    const auto start = std::chrono::steady_clock::now();
    close(go[1]);
    bool ok = true;
    for (pid_t pid : pids) {
        int status = 0;
        ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::filesystem::remove_all(folder, ec);
    return ok ? ms : -1;
}

int timeProcesses() {
    constexpr int kTotal = 1000;
    constexpr int kRuns = 9;
    const std::string folder = folderForJar() + "_processes";
    std::printf(
        "\nSaving %d responses (one cookie each, 4 cookies set again) into one folder,\n"
        "wall clock, median of %d runs (the two rows' runs taken in turn)\n\n",
        kTotal, kRuns);
    std::vector<double> runs[2];
    for (int r = 0; r < kRuns; ++r) {
        for (int row = 0; row < 2; ++row) {
            const double ms = groupMs(folder, row == 0 ? 1 : 4, kTotal);
            if (ms < 0) {
                std::fprintf(stderr, "a process failed to save its responses\n");
                return 1;
            }
            runs[row].push_back(ms);
        }
    }
    std::printf("%-40s %12s %8s\n", "savers", "ms", "ratio");
    double alone = 0;
    for (int row = 0; row < 2; ++row) {
        std::sort(runs[row].begin(), runs[row].end());
        const double median = runs[row][runs[row].size() / 2];
        alone = row == 0 ? median : alone;
        std::printf("%-40s %12.1f %7.2fx\n",
                    row == 0 ? "1 process, 1000 responses" : "4 processes, 250 responses each",
                    median, median / alone);
    }
    return 0;
}

// ---- The first load of a large document ----

constexpr int kLargeCookies = 250000;

// Writes a document of kLargeCookies cookies of www.example.com, each of its
// own name, as every version writes a cookie element.
bool writeLargeDocument(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<cookies>\n";
    char line[192];
    for (int i = 0; i < kLargeCookies; ++i) {
        std::snprintf(line, sizeof(line),
                      "<cookie key=\"www.example.com,/,c%06d\" v=\"0\" hostOnly=\"yes\">"
                      "<c%06d>v%06d-0123456789abcdefghij</c%06d></cookie>\n",
                      i, i, i, i);
        out << line;
    }
    out << "</cookies>\n";
    return static_cast<bool>(out);
}

// The Cookie line of one request for the site from the folder, as the
// request builds it: the first load of the document. Counted by callgrind
// when it runs under it.
int firstLoadInside(const std::string& folder) {
    HttpControl control;
    control.cookieDir.setString(folder.c_str());
    StringBuffer line;
    LogNull log;
    CALLGRIND_TOGGLE_COLLECT;
    HttpConnection::addCookies(control, "www.example.com", false, "/", line, log, nullptr);
    CALLGRIND_TOGGLE_COLLECT;
    return line.getSize() != 0 ? 0 : 1;
}

// A fresh copy of the large document in `folder`.
bool freshCopy(const std::string& source, const std::string& folder) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::create_directories(folder, ec);
    return std::filesystem::copy_file(source, folder + "/example_com.xml", ec);
}

int firstLoad(const char* self) {
    const std::string base = folderForJar() + "_large";
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    std::filesystem::create_directories(base, ec);
    const std::string source = base + "/source.xml";
    const std::string folder = base + "/jar";
    if (!writeLargeDocument(source)) {
        std::fprintf(stderr, "the document could not be written\n");
        return 1;
    }
    const double mb = static_cast<double>(std::filesystem::file_size(source, ec)) / 1e6;

    // Instructions: one run under callgrind.
    double instructions = -1;
    if (freshCopy(source, folder)) {
        const std::string out = base + "/cg.out";
        const std::string cmd =
            "valgrind --tool=callgrind --collect-atstart=no --dump-line=no "
            "--callgrind-out-file='" +
            out + "' '" + self + "' --first-load-inside '" + folder + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0) {
            std::ifstream in(out);
            std::string l;
            while (std::getline(in, l)) {
                if (l.rfind("summary: ", 0) == 0) {
                    instructions = std::atof(l.c_str() + 9);
                }
            }
        }
    }
    // Peak memory and wall time: runs of a process of its own.
    constexpr int kRuns = 5;
    std::vector<double> peaks, walls;
    for (int r = 0; r < kRuns; ++r) {
        if (!freshCopy(source, folder)) {
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            execl(self, self, "--first-load-inside", folder.c_str(), static_cast<char*>(nullptr));
            _exit(3);
        }
        int status = 0;
        rusage ru{};
        if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "the load failed\n");
            return 1;
        }
        walls.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        peaks.push_back(static_cast<double>(ru.ru_maxrss) / 1024.0);
    }
    std::sort(peaks.begin(), peaks.end());
    std::sort(walls.begin(), walls.end());
    std::printf(
        "\nThe first request's load of a document of %d cookies of one site (%.1f MB),\n"
        "which trims it to the bound and writes it back\n\n",
        kLargeCookies, mb);
    std::printf("%-40s %14s %16s %12s\n", "", "instructions", "peak MiB (med)", "s (med)");
    std::printf("%-40s %14.0f %16.1f %12.2f\n", "first load", instructions,
                peaks.empty() ? 0.0 : peaks[peaks.size() / 2],
                walls.empty() ? 0.0 : walls[walls.size() / 2]);
    std::filesystem::remove_all(base, ec);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--processes") == 0) {
        return timeProcesses();
    }
    if (argc == 2 && std::strcmp(argv[1], "--first-load") == 0) {
        return firstLoad(argv[0]);
    }
    if (argc == 3 && std::strcmp(argv[1], "--first-load-inside") == 0) {
        return firstLoadInside(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "--instructions-inside") == 0) {
        return countUnderCallgrind(argv[2]);
    }
    if (argc == 2 && std::strcmp(argv[1], "--instructions") == 0) {
        return countInstructions(argv[0]);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
