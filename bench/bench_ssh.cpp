// Throughput of a direct-tcpip channel: a 256 MiB file fetched over plain
// HTTP from nginx on the loopback through our SSH transport, beside OpenSSH's
// `ssh -L` forwarding to the same sshd with curl, in the same run. Both use
// aes128-ctr and hmac-sha2-256 (forced on sshd). Prints the median MB/s of
// both over three interleaved rounds and the ratio. Needs sshd, ssh, nginx
// and curl; run as root or as a user sshd can log in.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "BenchUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "ssh/SshTransport.h"
#include "ssh/SshdPeer.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/SshConnector.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kFileSize = 256ull << 20;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Our transport: connect, open the channel, GET, read to the end of the
// body. Returns the seconds of the transfer (from the request on), or < 0.
double ours(const zvtest::Sshd& sshd, uint16_t httpPort) {
    zavora::SshTransport* t = zavora::SshTransport::createNew();
    t->incRefCount();
    zavora::SocketParams sp(nullptr);
    zavora::LogNull log;
    zvtest::SshConnectOptions o;
    o.port = sshd.port();
    o.user = sshd.user;
    o.key = &sshd.key;
    double secs = -1;
    if (zvtest::sshConnectAndAuth(*t, o, sp, log)) {
        zavora::StringBuffer host("127.0.0.1");
        auto* c = t->createDirectTcpipChannel(host, httpPort, 0x200000, 0x8000);
        int32_t num = -1;
        uint32_t code = 0;
        zavora::StringBuffer reason;
        bool disc = false;
        zavora::SshReadParams rp;
        rp.m_idleTimeoutMs = 10000;
        if (t->sshTransportOpenChannel(c, num, code, reason, rp, sp, log, disc)) {
            const std::string req = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            const auto start = Clock::now();
            zavora::SshReadParams srp;
            (void)t->channelSendData2(num, reinterpret_cast<const uint8_t*>(req.data()),
                                      static_cast<uint32_t>(req.size()), 0, srp, sp, log);
            zavora::DataBuffer buf;
            uint64_t total = 0;
            uint64_t want = 0;
            bool headerDone = false;
            while (!headerDone || total < want) {
                zavora::SshReadParams r;
                r.m_idleTimeoutMs = 10000;
                r.m_dataDest = &buf;
                if (!t->readChannelDataWait(num, r, sp, log) || r.m_receivedEof ||
                    r.m_receivedClose) {
                    break;
                }
                if (!headerDone) {
                    const std::string head(reinterpret_cast<const char*>(buf.getData()),
                                           buf.getSize());
                    const size_t end = head.find("\r\n\r\n");
                    if (end == std::string::npos) {
                        continue;
                    }
                    headerDone = true;
                    want = kFileSize;
                    total = buf.getSize() - (end + 4);
                } else {
                    total += buf.getSize();
                }
                buf.clear();
            }
            if (total == want) {
                secs = seconds(start, Clock::now());
            }
        }
    }
    (void)t->sendDisconnect(sp, log);
    t->decRefCount();
    return secs;
}

// OpenSSH: ssh -L to the same sshd, then curl through the forwarded port.
double openssh(const zvtest::Sshd& sshd, uint16_t httpPort) {
    const uint16_t local = zvtest::freeTcpPort();
    zvtest::PeerProcess ssh;
    const std::vector<std::string> argv = {
        "ssh",
        "-N",
        "-T",
        "-p",
        std::to_string(sshd.port()),
        "-i",
        zvtest::Sshd::clientKeyFile(),
        "-o",
        "StrictHostKeyChecking=no",
        "-o",
        "UserKnownHostsFile=/dev/null",
        "-o",
        "BatchMode=yes",
        "-c",
        "aes128-ctr",
        "-m",
        "hmac-sha2-256",
        "-o",
        "KexAlgorithms=curve25519-sha256@libssh.org",
        "-L",
        std::to_string(local) + ":127.0.0.1:" + std::to_string(httpPort),
        sshd.user + "@127.0.0.1"};
    if (!ssh.start(argv) || !zvtest::waitForTcpPort("127.0.0.1", local, 10000)) {
        return -1;
    }
    const auto start = Clock::now();
    bool ok = false;
    const std::string out = zvtest::runCommand(
        "curl -s -o /dev/null -w '%{size_download}' http://127.0.0.1:" + std::to_string(local) +
            "/big.bin",
        &ok);
    const double secs = seconds(start, Clock::now());
    return ok && out == std::to_string(kFileSize) ? secs : -1;
}

}  // namespace

int main() {
    zvtest::OpenDir dir;
    const std::string d = dir.path();
    mkdir((d + "/www").c_str(), 0755);
    mkdir((d + "/tmp").c_str(), 0777);
    bool ok = false;
    zvtest::runCommand("head -c " + std::to_string(kFileSize) + " /dev/urandom > " + d +
                           "/www/big.bin && chmod 644 " + d + "/www/big.bin",
                       &ok);
    zvtest::PeerProcess nginx;
    uint16_t httpPort = 0;
    if (!ok || !zvtest::startDaemon(
                   nginx,
                   [&](uint16_t port) {
                       dir.write("nginx.conf",
                                 "user nobody nogroup;\nworker_processes 1;\ndaemon off;\n"
                                 "pid " +
                                     d + "/nginx.pid;\nerror_log " + d +
                                     "/nginx.err;\n"
                                     "events {}\nhttp {\n access_log off;\n sendfile on;\n"
                                     " client_body_temp_path " +
                                     d +
                                     "/tmp;\n"
                                     " proxy_temp_path " +
                                     d +
                                     "/tmp;\n"
                                     " fastcgi_temp_path " +
                                     d +
                                     "/tmp;\n"
                                     " uwsgi_temp_path " +
                                     d +
                                     "/tmp;\n"
                                     " scgi_temp_path " +
                                     d +
                                     "/tmp;\n"
                                     " server { listen 127.0.0.1:" +
                                     std::to_string(port) + "; root " + d + "/www; }\n}\n");
                       return std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c",
                                                       d + "/nginx.conf"};
                   },
                   httpPort)) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    zvtest::Sshd sshd;
    if (!sshd.start(zvtest::SshdConf("curve25519-sha256@libssh.org", "ed25519", "ssh-ed25519",
                                     "aes128-ctr", "hmac-sha2-256", false,
                                     "AllowTcpForwarding yes\nRekeyLimit 1G\n"))) {
        std::fprintf(stderr, "sshd did not start\n");
        return 1;
    }
    const double bytes = static_cast<double>(kFileSize);
    // Each side three times, interleaved; the medians count.
    std::vector<double> rates[2];
    for (int round = 0; round < 3; ++round) {
        const double a = ours(sshd, httpPort);
        const double b = openssh(sshd, httpPort);
        if (a <= 0 || b <= 0) {
            std::fprintf(stderr, "a transfer failed (ours %.3f s, OpenSSH %.3f s)\n", a, b);
            return 1;
        }
        rates[0].push_back(bytes / a);
        rates[1].push_back(bytes / b);
    }
    benchutil::CompareTable table(
        "256 MiB over HTTP through a direct-tcpip channel (aes128-ctr, hmac-sha2-256), 3 rounds",
        "OpenSSH ssh -L+curl", benchutil::CompareTable::Unit::kMBps, 12);
    table.row("transfer", benchutil::statOf(rates[0]), benchutil::statOf(rates[1]));
    table.print();
    return 0;
}
