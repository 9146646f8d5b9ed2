// Throughput of a direct-tcpip channel: a 256 MiB file fetched over plain
// HTTP from nginx on the loopback through our SSH transport, beside OpenSSH's
// `ssh -L` forwarding to the same sshd with curl, in the same run; and 256 MiB
// sent up the channel to a socat sink that writes it to a file, beside
// `ssh -L` with socat sending the file, each timed until the sink's file is
// whole. Both use aes128-ctr and hmac-sha2-256 (forced on sshd). Prints the
// median MB/s of both over three interleaved rounds and the ratio. Needs
// sshd, ssh, nginx, curl and socat; run as root or as a user sshd can log in.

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

// Waits (at most 120 s) until the file holds kFileSize bytes.
bool fileWhole(const std::string& path) {
    const auto end = Clock::now() + std::chrono::seconds(120);
    struct stat st {};
    while (Clock::now() < end) {
        if (stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == kFileSize) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// A transport connected and authenticated to sshd (a reference held), or
// null.
zavora::SshTransport* connectTo(const zvtest::Sshd& sshd) {
    zavora::SshTransport* t = zavora::SshTransport::createNew();
    t->incRefCount();
    zavora::SocketParams sp(nullptr);
    zavora::LogNull log;
    zvtest::SshConnectOptions o;
    o.port = sshd.port();
    o.user = sshd.user;
    o.key = &sshd.key;
    if (!zvtest::sshConnectAndAuth(*t, o, sp, log)) {
        t->decRefCount();
        return nullptr;
    }
    return t;
}

// Our transport up: the file's bytes sent on a channel to the sink, timed
// until the sink's file is whole. Returns the seconds, or < 0.
double oursUp(const zvtest::Sshd& sshd, uint16_t sinkPort, const std::string& sinkFile) {
    zavora::SshTransport* t = connectTo(sshd);
    if (t == nullptr) {
        return -1;
    }
    zavora::SocketParams sp(nullptr);
    zavora::LogNull log;
    zavora::StringBuffer host("127.0.0.1");
    auto* c = t->createDirectTcpipChannel(host, sinkPort, 0x200000, 0x8000);
    int32_t num = -1;
    uint32_t code = 0;
    zavora::StringBuffer reason;
    bool disc = false;
    zavora::SshReadParams rp;
    rp.m_idleTimeoutMs = 10000;
    double secs = -1;
    unlink(sinkFile.c_str());
    if (t->sshTransportOpenChannel(c, num, code, reason, rp, sp, log, disc)) {
        const zvtest::Bytes piece = zvtest::randomBytes(1u << 20, 11);
        const auto start = Clock::now();
        bool ok = true;
        for (uint64_t sent = 0; ok && sent < kFileSize; sent += piece.size()) {
            zavora::SshReadParams srp;
            srp.m_totalTimeoutMs_wf = 60000;
            ok = t->channelSendData2(num, piece.data(), static_cast<uint32_t>(piece.size()), 0x8000,
                                     srp, sp, log);
        }
        bool disconnected = false;
        zavora::SshReadParams crp;
        crp.m_idleTimeoutMs = 10000;
        (void)t->closeChannel(num, disconnected, crp, sp, log);
        if (ok && fileWhole(sinkFile)) {
            secs = seconds(start, Clock::now());
        }
    }
    (void)t->sendDisconnect(sp, log);
    t->decRefCount();
    return secs;
}

// Our transport: connect, open the channel, GET, read to the end of the
// body. Returns the seconds of the transfer (from the request on), or < 0.
double ours(const zvtest::Sshd& sshd, uint16_t httpPort) {
    zavora::SshTransport* t = connectTo(sshd);
    if (t == nullptr) {
        return -1;
    }
    zavora::SocketParams sp(nullptr);
    zavora::LogNull log;
    double secs = -1;
    {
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

// OpenSSH: ssh -L to the same sshd, then curl through the forwarded port
// (down), or socat sending the file to it (up, timed until the sink's file
// is whole).
double openssh(const zvtest::Sshd& sshd, uint16_t httpPort, const std::string& upFile = "",
               const std::string& sinkFile = "") {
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
    if (!upFile.empty()) {
        unlink(sinkFile.c_str());
        const auto start = Clock::now();
        bool ok = false;
        (void)zvtest::runCommand(
            "socat -u FILE:" + upFile + " TCP:127.0.0.1:" + std::to_string(local), &ok);
        const bool whole = fileWhole(sinkFile);
        const double secs = seconds(start, Clock::now());
        return ok && whole ? secs : -1;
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
    // The sink of the upload: each connection's bytes into one file.
    zvtest::PeerProcess sink;
    const std::string sinkFile = d + "/up.bin";
    if (!sink.startListening({"socat", "-u", "TCP4-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork",
                              "OPEN:" + sinkFile + ",creat,trunc"})) {
        std::fprintf(stderr, "socat did not start\n");
        return 1;
    }
    const double bytes = static_cast<double>(kFileSize);
    // Each side three times, interleaved; the medians count.
    std::vector<double> rates[4];
    for (int round = 0; round < 3; ++round) {
        const double a = ours(sshd, httpPort);
        const double b = openssh(sshd, httpPort);
        const double c = oursUp(sshd, sink.port(), sinkFile);
        const double e = openssh(sshd, sink.port(), d + "/www/big.bin", sinkFile);
        if (a <= 0 || b <= 0 || c <= 0 || e <= 0) {
            std::fprintf(stderr,
                         "a transfer failed (ours %.3f s, OpenSSH %.3f s; up: ours %.3f s, "
                         "OpenSSH %.3f s)\n",
                         a, b, c, e);
            return 1;
        }
        rates[0].push_back(bytes / a);
        rates[1].push_back(bytes / b);
        rates[2].push_back(bytes / c);
        rates[3].push_back(bytes / e);
    }
    benchutil::CompareTable table(
        "256 MiB through a direct-tcpip channel (aes128-ctr, hmac-sha2-256), 3 rounds: down over "
        "HTTP, up to a socat sink",
        "OpenSSH ssh -L", benchutil::CompareTable::Unit::kMBps, 12);
    table.row("down", benchutil::statOf(rates[0]), benchutil::statOf(rates[1]));
    table.row("up", benchutil::statOf(rates[2]), benchutil::statOf(rates[3]));
    table.print();
    return 0;
}
