// Bulk receive over TLS: an HTTPS GET of a 256 MiB file from openssl s_server
// -WWW on the loopback, read through a connection object into a sink that
// discards it, beside OpenSSL's own client (openssl s_client) fetching the
// same file from the same server in the same run. TLS 1.2 with
// ECDHE-RSA-AES128-GCM-SHA256 and TLS 1.3 with TLS_AES_128_GCM_SHA256.
// Both clients are timed by the wall clock around one whole fetch (connect,
// handshake, transfer); the server runs on another core.
//
// Then new connections: full handshakes (connect, handshake, close; no
// resumption) through a connection object beside a C loop over OpenSSL's
// client library, against the same openssl s_server, for TLS 1.2 and 1.3 with
// RSA-2048 and P-256 certificates and x25519 and P-256 key exchange. Each
// client closes without waiting on the server: OpenSSL's sends its
// close_notify and closes (SSL_shutdown once); ours takes its quick close,
// which closes at once (our close that sends close_notify also waits for the
// server's, which would time the server's close, not the handshake).
// Rounds interleave the two clients; the table shows the median round of each
// (--handshakes-only skips the bulk transfers; --first-only runs the first
// connections alone).
//
// Then the first verified connection of a process: a fresh process per
// measurement (this program again, with --first) makes one connection that
// verifies the server's certificate, a leaf signed by a root of the trust
// list, and reports the CPU time of that connection and the resident memory
// it added; ours beside a C program over OpenSSL's client library with its
// default verify paths. Two trust lists hold the same certificates: the
// system's roots with the test root, as one file (SSL_CERT_FILE) or as a
// folder of one file each with their hash links made by `openssl rehash`
// (SSL_CERT_DIR; the system bundle is read beside it, as both clients do when
// SSL_CERT_FILE is not set).
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchUtil.h"
#include "core/base/RefPin.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "net/conn/Socket2.h"
#include "net/socket/clsTls.h"

extern char** environ;

namespace {

constexpr uint64_t kFileSize = 256ull * 1024 * 1024;

std::string g_dir;

using benchutil::freePort;
using benchutil::sh;

bool portOpen(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}

// openssl s_server -WWW in the benchmark folder, stopped by its id.
class Server {
public:
    explicit Server(const std::vector<std::string>& versionArgs, const char* keyName = "") {
        port = freePort();
        const std::string k = keyName;
        std::string cmd =
            "cd '" + g_dir +
            "' && exec openssl s_server -quiet -WWW -accept 127.0.0.1:" + std::to_string(port) +
            " -cert cert" + k + ".pem -key key" + k + ".pem";
        for (const std::string& a : versionArgs) {
            cmd += " " + a;
        }
        const char* argv[] = {"sh", "-c", cmd.c_str(), nullptr};
        if (posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            pid = -1;
            return;
        }
        for (int i = 0; i < 200 && !portOpen(port); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Server() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    pid_t pid = -1;
    uint16_t port = 0;
};

struct Config {
    const char* name;
    std::vector<std::string> serverArgs;
    std::string clientArgs;  // s_client
    const char* options;     // our log's uncommon options
};

const Config kConfigs[] = {
    {"TLS 1.2 ECDHE-RSA-AES128-GCM-SHA256",
     {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
     "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256",
     ""},
    {"TLS 1.3 TLS_AES_128_GCM_SHA256",
     {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
     "-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256",
     "EnableTls13"},
};

// Connects a connection object to the loopback port over TLS (a full
// handshake), with the log's uncommon options.
bool ourConnect(zavora::Socket2& conn, zavora::_clsTls& settings, uint16_t port,
                const char* options, zavora::LogNull& log) {
    zavora::SocketParams sp(nullptr);
    log.m_uncommonOptions.setString(options);
    return conn.socket2Connect(zavora::StringBuffer("127.0.0.1"), port, true, settings, 30000, sp,
                               log);
}

// One fetch through a connection object; the bytes after the header count.
uint64_t ourFetch(uint16_t port, const char* options) {
    zavora::RefPin<zavora::Socket2> conn(zavora::Socket2::createNew());
    zavora::_clsTls settings;
    zavora::LogNull log;
    if (!ourConnect(*conn, settings, port, options, log)) {
        return 0;
    }
    const std::string req = "GET /big.bin HTTP/1.0\r\n\r\n";
    zavora::SocketParams sp(nullptr);
    uint32_t sent = 0;
    if (!conn->sendBytesPartial(reinterpret_cast<const uint8_t*>(req.data()),
                                static_cast<uint32_t>(req.size()), 0, false, 30000, sent, log,
                                sp)) {
        return 0;
    }
    uint64_t total = 0;
    zavora::DataBuffer sink;
    for (;;) {
        zavora::SocketParams rsp(nullptr);
        if (!conn->receiveOnce(sink, 65536, 30000, rsp, log)) {
            break;
        }
        total += sink.getSize();
        sink.clear();
    }
    conn->closeNoLog(true, false, 100, nullptr);
    return total;
}

// One fetch by s_client. With count the output goes through wc -c and its
// byte count is returned; otherwise it goes to /dev/null (the discarding
// sink of the timed runs: a pipe would cost s_client half its rate) and the
// result is the file size when s_client ended well, else 0.
uint64_t opensslFetch(uint16_t port, const std::string& clientArgs, bool count) {
    std::string cmd = "printf 'GET /big.bin HTTP/1.0\\r\\n\\r\\n' | openssl s_client -quiet ";
    cmd += "-connect 127.0.0.1:";
    cmd += std::to_string(port);
    cmd += " ";
    cmd += clientArgs;
    cmd += count ? " 2>/dev/null | wc -c" : " >/dev/null 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) {
        return 0;
    }
    unsigned long long n = 0;
    if (count && std::fscanf(f, "%llu", &n) != 1) {
        n = 0;
    }
    const int status = pclose(f);
    if (!count) {
        n = status == 0 ? kFileSize : 0;
    }
    return n;
}

void runFetch(benchmark::State& state, bool ours) {
    const Config& c = kConfigs[state.range(0)];
    Server server(c.serverArgs);
    // The same server delivers the whole file to s_client (checked once,
    // untimed).
    if (!ours && opensslFetch(server.port, c.clientArgs, true) < kFileSize) {
        state.SkipWithError("s_client did not receive the file");
        return;
    }
    uint64_t bytes = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const uint64_t got = ours ? ourFetch(server.port, c.options)
                                  : opensslFetch(server.port, c.clientArgs, false);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        if (got < kFileSize) {
            state.SkipWithError("short transfer");
            break;
        }
        bytes += kFileSize;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetLabel(c.name);
}

void ourHttpsGet(benchmark::State& state) { runFetch(state, true); }
void opensslClientGet(benchmark::State& state) { runFetch(state, false); }

BENCHMARK(ourHttpsGet)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(opensslClientGet)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// ---- New connections: full handshakes ----

struct HandshakeConfig {
    const char* name;
    const char* keyName;  // "" RSA-2048, "ec" P-256
    std::vector<std::string> serverArgs;
    const char* opensslGroups;
    const char* options;  // our log's uncommon options
};

const HandshakeConfig kHandshakes[] = {
    {"TLS 1.2 ECDHE(x25519)-RSA-2048",
     "",
     {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
     "X25519",
     ""},
    {"TLS 1.2 ECDHE(P-256)-ECDSA-P-256",
     "ec",
     {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256", "-groups", "P-256"},
     "P-256",
     ""},
    {"TLS 1.3 x25519, RSA-2048", "", {"-tls1_3", "-groups", "X25519"}, "X25519", "EnableTls13"},
    {"TLS 1.3 P-256, ECDSA P-256",
     "ec",
     {"-tls1_3", "-groups", "P-256"},
     "P-256",
     "EnableTls13,Tls13KeyShareSecp256r1"},
};

// One full handshake through a connection object, then the quick close.
bool ourHandshake(uint16_t port, const char* options) {
    zavora::RefPin<zavora::Socket2> conn(zavora::Socket2::createNew());
    zavora::_clsTls settings;
    zavora::LogNull log;
    const bool ok = ourConnect(*conn, settings, port, options, log);
    conn->closeConnection(true, false, 10, log, nullptr, true);
    return ok;
}

// One full handshake by OpenSSL's client library on a fresh socket, then
// close_notify (what a C program over OpenSSL does for a new connection).
bool opensslHandshake(SSL_CTX* ctx, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    if (ok) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        ok = SSL_connect(ssl) == 1;
        if (ok) {
            (void)SSL_shutdown(ssl);
        }
        SSL_free(ssl);
    }
    ::close(fd);
    return ok;
}

// Per configuration: rounds of n handshakes by each client, interleaved;
// handshakes per second of wall time and client CPU time per handshake.
void handshakeTable(int rounds, int n) {
    char title[160];
    std::snprintf(title, sizeof title,
                  "Full handshakes against openssl s_server on 127.0.0.1, %d rounds of %d, "
                  "interleaved",
                  rounds, n);
    using Table = benchutil::CompareTable;
    Table rate(std::string(title) + ": handshakes per second of wall time", "OpenSSL",
               Table::Unit::kPerSecond, 34);
    Table cpu(std::string(title) + ": client CPU time per handshake", "OpenSSL",
              Table::Unit::kMicroseconds, 34);
    for (const HandshakeConfig& c : kHandshakes) {
        Server server(c.serverArgs, c.keyName);
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        (void)SSL_CTX_set1_groups_list(ctx, c.opensslGroups);
        std::vector<double> perSecond[2];
        std::vector<double> cpuUs[2];
        bool failed = false;
        for (int r = 0; r < rounds && !failed; ++r) {
            for (int who = 0; who < 2 && !failed; ++who) {
                const double c0 = benchutil::threadCpuSeconds();
                const auto t0 = std::chrono::steady_clock::now();
                for (int i = 0; i < n; ++i) {
                    const bool ok = who == 0 ? ourHandshake(server.port, c.options)
                                             : opensslHandshake(ctx, server.port);
                    if (!ok) {
                        std::printf("%-34s %s handshake failed\n", c.name,
                                    who == 0 ? "our" : "OpenSSL's");
                        failed = true;
                        break;
                    }
                }
                perSecond[who].push_back(
                    n / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
                            .count());
                cpuUs[who].push_back((benchutil::threadCpuSeconds() - c0) / n * 1e6);
            }
        }
        SSL_CTX_free(ctx);
        if (failed) {
            continue;
        }
        rate.row(c.name, benchutil::statOf(perSecond[0]), benchutil::statOf(perSecond[1]));
        cpu.row(c.name, benchutil::statOf(cpuUs[0]), benchutil::statOf(cpuUs[1]));
    }
    rate.print();
    cpu.print();
}

// ---- The first verified connection of a process ----

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The child: one verified TLS 1.3 connection to the port by `who` ("ours" or
// "openssl"); prints the CPU microseconds it took and the KiB of resident
// memory it added. Exit status 0 when the server's certificate verified.
int firstConnectionChild(const std::string& who, uint16_t port) {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const double c0 = processCpuSeconds();
    bool ok = false;
    if (who == "ours") {
        zavora::RefPin<zavora::Socket2> conn(zavora::Socket2::createNew());
        zavora::_clsTls settings;
        settings.RequireSslCertVerify = true;
        zavora::LogNull log;
        ok = ourConnect(*conn, settings, port, "EnableTls13", log);
        conn->closeConnection(true, false, 10, log, nullptr, true);
    } else {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        ok = ctx != nullptr && SSL_CTX_set_default_verify_paths(ctx) == 1;
        if (ok) {
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
            (void)SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
            (void)X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx), "127.0.0.1");
            ok = opensslHandshake(ctx, port);
        }
        SSL_CTX_free(ctx);
    }
    const double c1 = processCpuSeconds();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    std::printf("%.1f %ld\n", (c1 - c0) * 1e6, after.ru_maxrss - before.ru_maxrss);
    return ok ? 0 : 1;
}

// One child's measurement: CPU microseconds and KiB; false when it failed.
bool runFirstConnection(const std::string& who, uint16_t port, double& us, double& kib) {
    const std::string cmd = "exec /proc/" + std::to_string(::getpid()) + "/exe --first " + who +
                            " " + std::to_string(port);
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) {
        return false;
    }
    long kb = 0;
    const bool read = std::fscanf(f, "%lf %ld", &us, &kb) == 2;
    kib = static_cast<double>(kb);
    return pclose(f) == 0 && read;
}

void firstConnectionTable(int rounds) {
    // The test root, and the server's leaf it signs (for 127.0.0.1).
    if (!sh("cd '" + g_dir +
            "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout rootkey.pem -out root.pem "
            "-days 2 -subj '/CN=Zavora Bench Root' -addext basicConstraints=critical,CA:TRUE "
            "-addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1 && "
            "openssl req -newkey rsa:2048 -nodes -keyout keyleaf.pem -out leaf.csr "
            "-subj /CN=localhost >/dev/null 2>&1 && "
            "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
            "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
            "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n' > leaf.ext && "
            "openssl x509 -req -in leaf.csr -CA root.pem -CAkey rootkey.pem -CAcreateserial "
            "-out certleaf.pem -days 2 -extfile leaf.ext >/dev/null 2>&1 && "
            "cat /etc/ssl/certs/ca-certificates.crt root.pem > bundle.pem && mkdir -p certs && "
            "for f in /etc/ssl/certs/*.pem; do cp -L \"$f\" certs/; done && "
            "cp root.pem certs/zavora-bench-root.pem && openssl rehash certs")) {
        std::printf("\ncannot prepare the trust lists; first connections skipped\n");
        return;
    }
    struct Row {
        const char* name;
        std::string file;  // SSL_CERT_FILE ("" unset)
        std::string dir;   // SSL_CERT_DIR ("" unset)
    };
    const Row kRows[] = {
        {"root in SSL_CERT_FILE", g_dir + "/bundle.pem", ""},
        {"root in SSL_CERT_DIR", "", g_dir + "/certs"},
    };
    Server server({"-tls1_3", "-groups", "X25519"}, "leaf");
    char title[200];
    std::snprintf(title, sizeof title,
                  "First verified connection of a process (TLS 1.3, x25519, RSA-2048 leaf), "
                  "median of %d fresh processes each",
                  rounds);
    using Table = benchutil::CompareTable;
    Table cpu(std::string(title) + ": CPU time", "OpenSSL", Table::Unit::kMicroseconds, 24);
    std::vector<std::string> memory;
    double oursCpu[2] = {0, 0};
    for (size_t r = 0; r < 2; ++r) {
        const Row& row = kRows[r];
        if (row.file.empty()) {
            (void)unsetenv("SSL_CERT_FILE");
        } else {
            (void)setenv("SSL_CERT_FILE", row.file.c_str(), 1);
        }
        if (row.dir.empty()) {
            (void)unsetenv("SSL_CERT_DIR");
        } else {
            (void)setenv("SSL_CERT_DIR", row.dir.c_str(), 1);
        }
        std::vector<double> us[2];
        std::vector<double> kib[2];
        bool failed = false;
        for (int i = 0; i < rounds && !failed; ++i) {
            for (int who = 0; who < 2 && !failed; ++who) {
                double u = 0;
                double k = 0;
                if (!runFirstConnection(who == 0 ? "ours" : "openssl", server.port, u, k)) {
                    std::printf("%-24s %s first connection failed\n", row.name,
                                who == 0 ? "our" : "OpenSSL's");
                    failed = true;
                    break;
                }
                us[who].push_back(u);
                kib[who].push_back(k);
            }
        }
        if (failed) {
            continue;
        }
        const benchutil::Stat ours = benchutil::statOf(us[0]);
        oursCpu[r] = ours.median;
        cpu.row(row.name, ours, benchutil::statOf(us[1]));
        char line[160];
        std::snprintf(line, sizeof line, "%-24s %9.1f %9.1f", row.name,
                      benchutil::statOf(kib[0]).median / 1024,
                      benchutil::statOf(kib[1]).median / 1024);
        memory.push_back(line);
    }
    (void)unsetenv("SSL_CERT_FILE");
    (void)unsetenv("SSL_CERT_DIR");
    cpu.print();
    std::printf("\nResident memory the first connection added, MiB (medians)\n%-24s %9s %9s\n", "",
                "ours", "OpenSSL");
    for (const std::string& line : memory) {
        std::printf("%s\n", line.c_str());
    }
    if (oursCpu[0] > 0 && oursCpu[1] > 0) {
        std::printf("ours, SSL_CERT_DIR over SSL_CERT_FILE: %.2f\n", oursCpu[1] / oursCpu[0]);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--first") {
        return firstConnectionChild(argv[2], static_cast<uint16_t>(std::atoi(argv[3])));
    }
    bool handshakesOnly = false;
    bool firstOnly = false;
    for (int i = 1; i < argc;) {
        const std::string arg = argv[i];
        if (arg == "--handshakes-only" || arg == "--first-only") {
            (arg == "--first-only" ? firstOnly : handshakesOnly) = true;
            std::copy(argv + i + 1, argv + argc + 1, argv + i);
            --argc;
        } else {
            ++i;
        }
    }
    char tmpl[] = "/tmp/zv_bench_tls_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    g_dir = tmpl;
    if (!sh("cd '" + g_dir +
            "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
            "-subj /CN=localhost >/dev/null 2>&1 && openssl req -x509 -newkey ec -pkeyopt "
            "ec_paramgen_curve:P-256 -nodes -keyout keyec.pem -out certec.pem -days 2 "
            "-subj /CN=localhost >/dev/null 2>&1 && head -c " +
            std::to_string(handshakesOnly || firstOnly ? 0 : kFileSize) +
            " /dev/urandom > big.bin")) {
        std::fprintf(stderr, "cannot prepare the server files\n");
        return 1;
    }
    if (!firstOnly) {
        handshakeTable(5, 20);
    }
    firstConnectionTable(9);
    if (handshakesOnly || firstOnly) {
        (void)sh("rm -rf '" + g_dir + "'");
        return 0;
    }
    benchutil::initialize(argc, argv, 3);
    benchutil::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchutil::CompareTable table("HTTPS GET of 256 MiB from openssl s_server", "s_client",
                                  benchutil::CompareTable::Unit::kMBps, 40, true);
    for (int i = 0; i < 2; ++i) {
        std::string arg = std::to_string(i);
        arg += "/iterations:3/manual_time";
        table.row(reporter, kConfigs[i].name, "ourHttpsGet/" + arg, "opensslClientGet/" + arg);
    }
    table.print();
    benchmark::Shutdown();
    (void)sh("rm -rf '" + g_dir + "'");
    return 0;
}
