// 2,000 quick GETs on one kept-alive connection of the HTTP object, with its
// settings unchanged between them, from a loopback nginx over plain HTTP and
// over HTTPS with certificate verification on. Each GET asks the connection
// pool for its connection and answers "<nginx connection number>": every
// answer of a run must name one connection ("one connection" in the label),
// which shows the pool's match of the kept connection keeps serving.
//
// nginx is the peer; its test CA is made with openssl and trusted through
// SSL_CERT_FILE. nginx is stopped by its process id at the end.
#include <cstdio>
#include <string>

#include "BenchUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/text/XString.h"
#include "http/object/ClsHttp.h"

using namespace zavora;

namespace {

constexpr int kRequests = 2000;

struct XS : XString {
    explicit XS(const std::string& s) { setFromUtf8(s.c_str()); }
};

benchutil::LoopbackNginx g_nginx;
int g_plainPort = 0;
int g_tlsPort = 0;

// Starts nginx with a plain and a TLS server whose /c answers the number of
// the connection it came on.
bool startNginx() {
    if (!g_nginx.prepare("/tmp/zvreuseXXXXXX")) {
        return false;
    }
    const std::string& d = g_nginx.dir();
    g_plainPort = benchutil::freePort();
    g_tlsPort = benchutil::freePort();
    const std::string loc =
        " keepalive_requests 1000000; keepalive_timeout 300s;"
        " location = /c { default_type text/plain; return 200 \"$connection\"; } }\n";
    return g_nginx.start(
        g_nginx.confHead() + " server { listen 127.0.0.1:" + std::to_string(g_tlsPort) +
        " ssl; ssl_certificate " + d + "/s.pem; ssl_certificate_key " + d + "/s.key;" + loc +
        " server { listen 127.0.0.1:" + std::to_string(g_plainPort) + ";" + loc + "}\n");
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
    g_nginx.stop();
    return 0;
}
