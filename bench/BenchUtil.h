#pragma once
// Pieces shared by the benchmarks: repeatable pseudo-random test data, a console
// reporter that keeps each run's throughput and time, the one comparison table
// (ours beside a named peer, medians, ratio above 1 when ours is faster) printed
// after the runs, and the loopback nginx of the HTTP benchmarks.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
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

// benchmark::Initialize, with `repetitions` repetitions of every benchmark unless
// the command line asks for another number, so that the tables show medians. With
// `interleave` the repetitions run in random order among the other benchmarks',
// also when the command line sets their number (unless it says otherwise), so
// that a burst of load hits ours and the peer's alike.
inline void initialize(int argc, char** argv, int repetitions = 5, bool interleave = false) {
    static std::vector<std::string> storage;
    static std::vector<char*> args;
    bool givenRepetitions = false;
    bool givenInterleaving = false;
    for (int i = 0; i < argc; ++i) {
        storage.emplace_back(argv[i]);
        givenRepetitions =
            givenRepetitions || storage.back().rfind("--benchmark_repetitions", 0) == 0;
        givenInterleaving = givenInterleaving ||
            storage.back().rfind("--benchmark_enable_random_interleaving", 0) == 0;
    }
    if (!givenRepetitions) {
        storage.push_back("--benchmark_repetitions=" + std::to_string(repetitions));
    }
    if (interleave && !givenInterleaving) {
        storage.push_back("--benchmark_enable_random_interleaving=true");
    }
    for (std::string& a : storage) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    int n = static_cast<int>(storage.size());
    benchmark::Initialize(&n, args.data());
}

// A measured quantity over the repetitions of a benchmark: the median, and the
// spread as (largest - smallest) / median (0 with one repetition).
struct Stat {
    double median = 0;
    double spread = 0;
};

// The median and spread of the samples (zeros when there are none).
inline Stat statOf(std::vector<double> samples) {
    Stat s;
    if (samples.empty()) {
        return s;
    }
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    s.median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    if (s.median > 0) {
        s.spread = (samples.back() - samples.front()) / s.median;
    }
    return s;
}

// Console output plus a record of each run's bytes per second and adjusted real time, by
// benchmark name. With --benchmark_repetitions every repetition is kept and the
// median and spread are what rateStat() and timeStat() give; when only the
// aggregates are reported (--benchmark_report_aggregates_only) the "_median"
// aggregate is taken. A name that did not run, or has no byte count, reads as 0.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) {
                continue;
            }
            std::string name = r.benchmark_name();
            if (r.run_type == Run::RT_Aggregate) {
                // Aggregates are named "<run>_<aggregate>"; keep the median only.
                if (r.aggregate_name != "median") {
                    continue;
                }
                const std::string suffix = "_median";
                name = name.substr(0, name.size() - suffix.size());
                medianTimes_[name] = r.GetAdjustedRealTime();
                auto it = r.counters.find("bytes_per_second");
                if (it != r.counters.end()) {
                    medianRates_[name] = it->second.value;
                }
                continue;
            }
            times_[name].push_back(r.GetAdjustedRealTime());
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) {
                rates_[name].push_back(it->second.value);
            }
        }
    }
    Stat rateStat(const std::string& name) const { return find(rates_, medianRates_, name); }
    Stat timeStat(const std::string& name) const { return find(times_, medianTimes_, name); }

private:
    static Stat find(const std::map<std::string, std::vector<double>>& samples,
                     const std::map<std::string, double>& medians, const std::string& name) {
        auto it = samples.find(name);
        if (it != samples.end()) {
            return statOf(it->second);
        }
        auto m = medians.find(name);
        return m == medians.end() ? Stat{} : Stat{m->second, 0};
    }

    std::map<std::string, std::vector<double>> rates_;
    std::map<std::string, std::vector<double>> times_;
    std::map<std::string, double> medianRates_;
    std::map<std::string, double> medianTimes_;
};

// The table every benchmark prints after its runs: our figure beside one peer's,
// both the median of the repetitions, and the ratio in one direction everywhere
// (above 1: ours is faster), whatever the unit. The spread column gives
// (largest - smallest) / median of ours and of the peer's repetitions, in
// percent, so that a loaded machine shows in the table.
class CompareTable {
public:
    enum class Unit {
        kMBps,           // bytes per second, shown as MB/s (higher is faster)
        kMilliseconds,   // seconds per operation, shown in milliseconds (lower is faster)
        kMicroseconds,   // seconds per operation, shown in microseconds (lower is faster)
        kNanoseconds,    // seconds per operation, shown in nanoseconds (lower is faster)
        kPerSecond,      // operations per second (higher is faster)
    };

    // `title` says what is measured and how; `peer` names the peer as it should
    // read in the heading and the column. With `showOpensslCap` the
    // OPENSSL_ia32cap setting is printed first, as it selects OpenSSL's code.
    CompareTable(std::string title, std::string peer, Unit unit, int labelWidth = 24,
                 bool showOpensslCap = false)
        : title_(std::move(title)),
          peer_(std::move(peer)),
          unit_(unit),
          width_(labelWidth),
          cap_(showOpensslCap) {}

    // A row; a side with a median of 0 did not run and leaves the ratio blank.
    void row(const std::string& label, Stat ours, Stat peer, const std::string& note = "") {
        rows_.push_back({label, ours, peer, note});
    }
    // A row from the reporter's record of our benchmark and the peer's.
    void row(const RatioReporter& r, const std::string& label, const std::string& ours,
             const std::string& peer, const std::string& note = "") {
        const bool rate = unit_ == Unit::kMBps || unit_ == Unit::kPerSecond;
        row(label, rate ? r.rateStat(ours) : r.timeStat(ours),
            rate ? r.rateStat(peer) : r.timeStat(peer), note);
    }

    void print() const {
        if (cap_) {
            const char* cap = std::getenv("OPENSSL_ia32cap");
            std::printf("\nOPENSSL_ia32cap=%s", cap != nullptr ? cap : "(unset)");
        }
        std::printf("\n%s\nours beside %s; medians of the repetitions; ratio above 1: ours "
                    "faster\n",
                    title_.c_str(), peer_.c_str());
        const std::string unit = unitName();
        const std::string oursCol = "ours " + unit;
        const std::string peerCol = peer_ + " " + unit;
        const int peerWidth = std::max<int>(12, static_cast<int>(peerCol.size()));
        std::printf("%-*s %12s %*s %7s %13s\n", width_, "", oursCol.c_str(), peerWidth,
                    peerCol.c_str(), "ratio", "spread %");
        for (const Row& r : rows_) {
            const double ours = shown(r.ours.median);
            const double peer = shown(r.peer.median);
            if (ours <= 0 && peer <= 0) {
                continue;  // filtered out of this run
            }
            const bool higherFaster = unit_ == Unit::kMBps || unit_ == Unit::kPerSecond;
            char ratio[16] = "-";
            if (ours > 0 && peer > 0) {
                std::snprintf(ratio, sizeof ratio, "%.2f", higherFaster ? ours / peer : peer / ours);
            }
            char spread[32];
            std::snprintf(spread, sizeof spread, "%.0f/%.0f", r.ours.spread * 100,
                          r.peer.spread * 100);
            std::printf("%-*s %12.*f %*.*f %7s %13s%s%s\n", width_, r.label.c_str(), digits(),
                        ours, peerWidth, digits(), peer, ratio, spread,
                        r.note.empty() ? "" : "  ", r.note.c_str());
        }
    }

private:
    struct Row {
        std::string label;
        Stat ours;
        Stat peer;
        std::string note;
    };
    std::string unitName() const {
        switch (unit_) {
            case Unit::kMBps:
                return "MB/s";
            case Unit::kMilliseconds:
                return "ms";
            case Unit::kMicroseconds:
                return "us";
            case Unit::kNanoseconds:
                return "ns";
            case Unit::kPerSecond:
                return "/s";
        }
        return "";
    }
    // Benchmark times arrive in the benchmark's own time unit, which the caller
    // sets to match (see Unit); rates arrive per second.
    double shown(double v) const { return unit_ == Unit::kMBps ? v / 1e6 : v; }
    int digits() const {
        return unit_ == Unit::kPerSecond ? 0 : unit_ == Unit::kMilliseconds ? 3 : 1;
    }

    std::string title_;
    std::string peer_;
    Unit unit_;
    int width_;
    bool cap_;
    std::vector<Row> rows_;
};

// CPU time of the calling thread in seconds: other processes on a loaded
// machine do not count against the code measured.
inline double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Median and spread of the CPU time of each contender over `rounds` interleaved
// rounds (ours and the peers run one after the other in every round, so that a
// burst of load hits them alike). Each function does one complete run.
template <typename... F>
std::vector<Stat> timeInterleaved(int rounds, F... fns) {
    std::vector<std::vector<double>> times(sizeof...(F));
    for (int r = 0; r < rounds; ++r) {
        size_t i = 0;
        (
            [&](auto& fn) {
                double t0 = threadCpuSeconds();
                fn();
                times[i++].push_back(threadCpuSeconds() - t0);
            }(fns),
            ...);
    }
    std::vector<Stat> out;
    for (auto& t : times) {
        out.push_back(statOf(t));
    }
    return out;
}

// Every contender of a comparison on a warm heap: without this the allocator
// maps each block of a few MB (a copy of the input text) afresh and hands
// freed memory back to the system, so a run that follows another one's
// teardown pays its page faults again. Blocks up to 32 MB then come from the
// heap, and the heap keeps what is freed.
inline void warmHeap() {
    (void)mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    (void)mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
}

// The allocator defers part of the work of a free (small blocks wait in its
// fast lists and unsorted bin) to a later request for a large block; a
// contender that freed them is charged for that work by calling this at the
// end of its own run, rather than the next one in the round.
inline void settleAllocator() {
    void* p = std::malloc(256 * 1024);
    benchmark::DoNotOptimize(p);
    std::free(p);
}

// A rate from a time: `amount` per second of the median, with the time's spread.
inline Stat perSecond(double amount, Stat seconds) {
    Stat s;
    if (seconds.median > 0) {
        s.median = amount / seconds.median;
        s.spread = seconds.spread;
    }
    return s;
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

// Runs a shell command; true when it exits with 0.
inline bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Runs `self args` under callgrind with collection off at the start (the
// program counts what it brackets with CALLGRIND_TOGGLE_COLLECT and dumps it
// with CALLGRIND_DUMP_STATS_AT(name)), its dumps and valgrind's log in `dir`,
// which the caller makes and removes. Each dump's name and instruction count
// go into `dumps`, in no particular order; false (said on stderr) when
// valgrind failed.
inline bool callgrindDumps(const std::string& self, const std::string& args,
                           const std::string& dir,
                           std::vector<std::pair<std::string, double>>& dumps) {
    const std::string cmd =
        "valgrind --tool=callgrind --collect-atstart=no --dump-line=no "
        "--callgrind-out-file='" +
        dir + "/cg.out' '" + self + "' " + args + " >/dev/null 2>'" + dir + "/valgrind.log'";
    if (!sh(cmd)) {
        std::fprintf(stderr, "valgrind failed: see %s/valgrind.log\n", dir.c_str());
        return false;
    }
    // Each dump: "desc: Trigger: Client Request: <name>" and "summary: <Ir>".
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().filename().string().rfind("cg.out", 0) != 0) {
            continue;
        }
        std::ifstream in(entry.path());
        std::string line;
        std::string name;
        double total = -1;
        bool named = false;
        while (std::getline(in, line)) {
            const std::string trigger = "desc: Trigger: Client Request: ";
            if (line.rfind(trigger, 0) == 0) {
                name = line.substr(trigger.size());
                named = true;
            } else if (line.rfind("summary: ", 0) == 0) {
                total = std::atof(line.c_str() + 9);
            }
        }
        if (named && total >= 0) {
            dumps.emplace_back(name, total);
        }
    }
    return true;
}

// A TCP port of 127.0.0.1 that was free when asked (bound and released); 0
// when none could be had.
inline uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

// nginx on 127.0.0.1 for the HTTP benchmarks, in a folder of its own (its
// configuration, pid file, error log and temporary files there) holding a
// test CA (ca.pem) and a server certificate it signed for the address
// 127.0.0.1 (s.pem, s.key). Once started, the CA is trusted through
// SSL_CERT_FILE; stop() ends nginx by its process id and removes the folder.
class LoopbackNginx {
public:
    // Makes the folder from the mkdtemp template ("/tmp/nameXXXXXX") and the
    // certificates; false when either fails.
    bool prepare(const std::string& folderTemplate) {
        std::string t = folderTemplate;
        if (mkdtemp(t.data()) == nullptr) {
            return false;
        }
        dir_ = t;
        const std::string in = "cd " + dir_ + " && ";
        const std::string q = " >/dev/null 2>&1";
        return sh("chmod 755 " + dir_ + " && " + in + "mkdir tmp && chmod 777 tmp") &&
               sh(in +
                  "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca "
                  "-keyout ca.key -out ca.pem" +
                  q) &&
               sh(in +
                  "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout s.key "
                  "-out s.csr" +
                  q) &&
               sh(in + "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf") &&
               sh(in +
                  "openssl x509 -req -in s.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                  "-extfile ext.cnf -out s.pem" +
                  q) &&
               sh(in + "chmod 644 s.key");
    }
    const std::string& dir() const { return dir_; }

    // The configuration up to the servers: one worker, the folder's pid
    // file, error log and temporary paths, no access log and `httpExtra` in
    // the http block, which the caller's servers and "}" complete.
    std::string confHead(const std::string& httpExtra = "") const {
        const std::string& d = dir_;
        return "worker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
               "/err.log;\nevents {}\nhttp {\n access_log off;" + httpExtra +
               "\n client_body_temp_path " + d + "/tmp;\n proxy_temp_path " + d +
               "/tmp;\n fastcgi_temp_path " + d + "/tmp;\n uwsgi_temp_path " + d +
               "/tmp;\n scgi_temp_path " + d + "/tmp;\n";
    }

    // Writes the configuration, starts nginx, gives it 300 ms to listen and
    // trusts the CA.
    bool start(const std::string& conf) {
        const std::string& d = dir_;
        std::ofstream(d + "/nginx.conf") << conf;
        if (!sh("/usr/sbin/nginx -p " + d + " -c " + d + "/nginx.conf >/dev/null 2>&1")) {
            return false;
        }
        usleep(300000);
        setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
        return true;
    }

    void stop() {
        std::ifstream pidFile(dir_ + "/nginx.pid");
        long pid = 0;
        pidFile >> pid;
        if (pid > 0) {
            kill(static_cast<pid_t>(pid), SIGTERM);
            usleep(300000);
        }
        sh("rm -rf " + dir_);
    }

private:
    std::string dir_;
};

}  // namespace benchutil
