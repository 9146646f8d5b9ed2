// Download speed of the HTTP object against curl, both fetching from the same
// loopback nginx in the same run: one large file over HTTPS (TLS 1.3
// TLS_AES_128_GCM_SHA256 and TLS 1.2 ECDHE-RSA-AES128-GCM-SHA256) into
// /dev/shm, then 1,000 quick GETs of 1 KiB on one kept-alive connection over
// HTTP and HTTPS. Prints the medians of MB/s and microseconds per request
// over interleaved rounds, and the ratios.
//
//     bench_download [megabytes]      (default 1024; ZV_BENCH_DL_MB also read)
//
// nginx and curl are the peers; the test CA is made with openssl and trusted
// through SSL_CERT_FILE. nginx is stopped by its process id at the end.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/text/XString.h"
#include "http/object/ClsHttp.h"

using namespace zavora;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

using benchutil::freePort;
using benchutil::sh;

struct XS : XString {
    explicit XS(const std::string& s) { setFromUtf8(s.c_str()); }
};

double timeCmd(const std::string& cmd) {
    const double t = now();
    if (!sh(cmd)) {
        std::printf("  command failed: %s\n", cmd.c_str());
        return -1;
    }
    return now() - t;
}

}  // namespace

int main(int argc, char** argv) {
    long mb = 1024;
    if (const char* e = std::getenv("ZV_BENCH_DL_MB")) mb = std::atol(e);
    if (argc > 1) mb = std::atol(argv[1]);
    benchutil::LoopbackNginx nginx;
    const std::string& d = nginx.dir();
    if (!nginx.prepare("/dev/shm/zvbenchXXXXXX") ||
        !sh("cd " + d + " && mkdir www && chmod 755 www && head -c " + std::to_string(mb) +
            "M /dev/urandom > www/big.bin && head -c 1024 /dev/urandom > www/k.bin && "
            "chmod 644 www/*")) {
        std::printf("setup failed\n");
        return 1;
    }
    const int p13 = freePort(), p12 = freePort(), pPlain = freePort();
    auto tlsServer = [&](int port, const std::string& proto) {
        return " server { listen 127.0.0.1:" + std::to_string(port) + " ssl; root " + d +
               "/www; ssl_certificate " + d + "/s.pem; ssl_certificate_key " + d + "/s.key;" +
               proto + " keepalive_requests 100000; }\n";
    };
    if (!nginx.start(
            nginx.confHead(" sendfile on;") +
            tlsServer(p13,
                      " ssl_protocols TLSv1.3; ssl_conf_command Ciphersuites "
                      "TLS_AES_128_GCM_SHA256;") +
            tlsServer(p12, " ssl_protocols TLSv1.2; ssl_ciphers ECDHE-RSA-AES128-GCM-SHA256;") +
            " server { listen 127.0.0.1:" + std::to_string(pPlain) + "; root " + d +
            "/www; keepalive_requests 100000; }\n}\n")) {
        std::printf("nginx did not start\n");
        return 1;
    }

    ClsHttp* http = ClsHttp::createNew();
    http->setRequireSslCertVerify(true);
    // TLS 1.3 is offered only when asked for.
    XS options("EnableTls13");
    http->setOptionKeywords(options);
    const double bytes = static_cast<double>(mb) * 1024 * 1024;
    // Three rounds each, taking turns; medians, as single rounds move by tens
    // of percent on a loaded machine.
    constexpr int kBigRounds = 3;
    using Table = benchutil::CompareTable;
    Table big("Download of " + std::to_string(mb) + " MiB from loopback nginx into /dev/shm, " +
                  std::to_string(kBigRounds) + " rounds",
              "curl -o shm", Table::Unit::kMBps, 30);
    Table bigNull("The same beside curl writing to /dev/null", "curl -o null", Table::Unit::kMBps,
                  30);
    for (const auto& [name, port] : {std::pair<const char*, int>{"TLS 1.3 AES128-GCM", p13},
                                     std::pair<const char*, int>{"TLS 1.2 ECDHE-RSA-AES128-GCM", p12}}) {
        const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/big.bin";
        std::vector<double> ours, toShm, toNull;
        bool same = true;
        for (int round = 0; round < kBigRounds; ++round) {
            XS u(url), path(d + "/zv.bin");
            const double t = now();
            const bool ok = http->Download(u, path, nullptr);
            const double secs = now() - t;
            same = same && ok && sh("cmp -s " + d + "/zv.bin " + d + "/www/big.bin");
            if (!ok && std::getenv("ZV_BENCH_VERBOSE") != nullptr) {
                XString err;
                http->getErrorLogText(err);
                std::printf("%s\n", err.getUtf8());
            }
            const std::string curl = "curl -s --cacert " + d + "/ca.pem " + url;
            ours.push_back(bytes / secs);
            toShm.push_back(bytes / timeCmd(curl + " -o " + d + "/curl.bin"));
            toNull.push_back(bytes / timeCmd(curl + " -o /dev/null"));
            unlink((d + "/zv.bin").c_str());
            unlink((d + "/curl.bin").c_str());
        }
        const char* note = same ? "bytes equal" : "FAILED";
        big.row(name, benchutil::statOf(ours), benchutil::statOf(toShm), note);
        bigNull.row(name, benchutil::statOf(ours), benchutil::statOf(toNull), note);
    }
    big.print();
    bigNull.print();

    // Each side runs five rounds, taking turns.
    constexpr int kRounds = 5;
    Table quick("1,000 quick GETs of 1 KiB on one kept-alive connection, microseconds per "
                    "request, " +
                    std::to_string(kRounds) + " rounds",
                "curl -K", Table::Unit::kMicroseconds, 8);
    for (const auto& [scheme, port] : {std::pair<const char*, int>{"http", pPlain},
                                       std::pair<const char*, int>{"https", p13}}) {
        const std::string url =
            std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/k.bin";
        DataBuffer out;
        XS warm(url);
        http->QuickGet(warm, out, nullptr);
        std::string list;
        for (int i = 0; i < 1000; ++i) list += "url = \"" + url + "\"\noutput = \"/dev/null\"\n";
        std::ofstream(d + "/urls.txt") << list;
        std::vector<double> ours, theirs;
        int good = 0;
        for (int round = 0; round < kRounds; ++round) {
            const double t = now();
            for (int i = 0; i < 1000; ++i) {
                XS u(url);
                good += http->QuickGet(u, out, nullptr) && out.getSize() == 1024 ? 1 : 0;
            }
            ours.push_back((now() - t) * 1e3);
            theirs.push_back(timeCmd("curl -s --cacert " + d + "/ca.pem -K " + d + "/urls.txt") *
                             1e3);
        }
        quick.row(scheme, benchutil::statOf(ours), benchutil::statOf(theirs),
                  std::to_string(good) + " ok");
    }
    quick.print();
    http->decRefCount();

    nginx.stop();
    return 0;
}
