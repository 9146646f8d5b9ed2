// 2,000 quick GETs on one kept-alive connection of the HTTP object, with its
// settings unchanged between them, from a loopback nginx over plain HTTP and
// over HTTPS with certificate verification on. Each GET asks the connection
// pool for its connection and answers "<nginx connection number>": every
// answer of a run must name one connection ("one connection" in the label),
// which shows the pool's match of the kept connection keeps serving.
//
// nginx is the peer; its test CA is made with openssl and trusted through
// SSL_CERT_FILE. nginx is stopped by its process id at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "BenchUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/text/XString.h"
#include "http/object/ClsHttp.h"

using namespace zavora;

namespace {

constexpr int kRequests = 2000;

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

int freePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(s);
        return 0;
    }
    close(s);
    return ntohs(a.sin_port);
}

struct XS : XString {
    explicit XS(const std::string& s) { setFromUtf8(s.c_str()); }
};

std::string g_dir;
int g_plainPort = 0;
int g_tlsPort = 0;

// Starts nginx with a plain and a TLS server whose /c answers the number of
// the connection it came on.
bool startNginx() {
    char tmpl[] = "/tmp/zvreuseXXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return false;
    }
    g_dir = tmpl;
    const std::string& d = g_dir;
    const std::string q = " >/dev/null 2>&1";
    if (!sh("chmod 755 " + d + " && cd " + d + " && mkdir tmp && chmod 777 tmp && "
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca "
            "-keyout ca.key -out ca.pem" + q + " && "
            "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout s.key -out s.csr" +
            q + " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
            "openssl x509 -req -in s.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
            "-extfile ext.cnf -out s.pem" + q + " && chmod 644 s.key")) {
        return false;
    }
    g_plainPort = freePort();
    g_tlsPort = freePort();
    const std::string loc =
        " keepalive_requests 1000000; keepalive_timeout 300s;"
        " location = /c { default_type text/plain; return 200 \"$connection\"; } }\n";
    std::ofstream(d + "/nginx.conf")
        << "worker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d
        << "/err.log;\nevents {}\nhttp {\n access_log off;\n client_body_temp_path " << d
        << "/tmp;\n proxy_temp_path " << d << "/tmp;\n fastcgi_temp_path " << d
        << "/tmp;\n uwsgi_temp_path " << d << "/tmp;\n scgi_temp_path " << d << "/tmp;\n"
        << " server { listen 127.0.0.1:" << g_tlsPort << " ssl; ssl_certificate " << d
        << "/s.pem; ssl_certificate_key " << d << "/s.key;" << loc
        << " server { listen 127.0.0.1:" << g_plainPort << ";" << loc << "}\n";
    if (!sh("/usr/sbin/nginx -p " + d + " -c " + d + "/nginx.conf" + q)) {
        return false;
    }
    usleep(300000);
    setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
    return true;
}

void stopNginx() {
    std::ifstream pidFile(g_dir + "/nginx.pid");
    long pid = 0;
    pidFile >> pid;
    if (pid > 0) {
        kill(static_cast<pid_t>(pid), SIGTERM);
        usleep(300000);
    }
    sh("rm -rf " + g_dir);
}

// One object, one warm-up GET, then kRequests GETs per iteration; the label
// says whether every answer of the last iteration came on the one connection.
void keptAlive(benchmark::State& state, bool tls) {
    ClsHttp* http = ClsHttp::createNew();
    http->setRequireSslCertVerify(true);
    const std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1:" +
                            std::to_string(tls ? g_tlsPort : g_plainPort) + "/c";
    XS u(url);
    DataBuffer out;
    const bool warm = http->QuickGet(u, out, nullptr);
    const std::string first(reinterpret_cast<const char*>(out.getData()), out.getSize());
    bool one = warm && !first.empty();
    for (auto _ : state) {
        for (int i = 0; i < kRequests; ++i) {
            const bool ok = http->QuickGet(u, out, nullptr);
            one = one && ok &&
                  std::string(reinterpret_cast<const char*>(out.getData()), out.getSize()) ==
                      first;
        }
    }
    state.counters["requests_per_s"] =
        benchmark::Counter(kRequests, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(one ? "one connection" : "NOT ONE CONNECTION");
    http->decRefCount();
}

void BM_KeptAlive2000_Http(benchmark::State& state) { keptAlive(state, false); }
void BM_KeptAlive2000_Https(benchmark::State& state) { keptAlive(state, true); }

}  // namespace

BENCHMARK(BM_KeptAlive2000_Http)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_KeptAlive2000_Https)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) {
    if (!startNginx()) {
        std::printf("nginx did not start\n");
        return 1;
    }
    benchutil::initialize(argc, argv, 5, true);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stopNginx();
    return 0;
}
