#include "support/Peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace zvtest {

namespace {

int64_t nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A loopback socket address of the family.
socklen_t loopbackAddr(bool ipv6, uint16_t port, sockaddr_storage& ss) {
    std::memset(&ss, 0, sizeof(ss));
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        return sizeof(sockaddr_in6);
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    return sizeof(sockaddr_in);
}

uint16_t boundPort(int fd) {
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return 0;
    }
    if (ss.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

namespace {

// True when a socket of the family could be bound to the loopback port just
// now; else errno says why.
bool loopbackBindable(bool ipv6, uint16_t port) {
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_storage ss;
    socklen_t len = loopbackAddr(ipv6, port, ss);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    const int err = errno;
    close(fd);
    errno = err;
    return bound;
}

// The ports handed out lie outside the system's range for the local ports of
// outgoing connections: a port from that range, free a moment ago, can be
// taken by any connection made before the peer binds it, and a peer that
// listens on both loopbacks then listens only on the one left free. The
// part of [20000, 65535] outside the range; empty (first > last) when the
// range leaves too little of it.
struct PortSpan {
    uint16_t first = 1;
    uint16_t last = 0;
};
PortSpan handoutSpan() {
    unsigned lo = 32768;
    unsigned hi = 60999;
    if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%u %u", &lo, &hi) != 2) {
            lo = 32768;
            hi = 60999;
        }
        fclose(f);
    }
    PortSpan below;
    PortSpan above;
    if (lo > 20000) {
        below = {20000, static_cast<uint16_t>(lo - 1)};
    }
    if (hi < 65535) {
        above = {static_cast<uint16_t>(hi + 1), 65535};
    }
    const auto size = [](const PortSpan& s) { return s.first > s.last ? 0 : s.last - s.first + 1; };
    const PortSpan best = size(below) >= size(above) ? below : above;
    return size(best) >= 1024 ? best : PortSpan{};
}

// A port free on both loopbacks a moment ago (the family asked for at
// least), outside the range above where the system leaves room for it, else
// one the system picked; 0 on failure.
uint16_t pickedPort(bool ipv6) {
    static const PortSpan span = handoutSpan();
    if (span.first > span.last) {
        int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return 0;
        }
        sockaddr_storage ss;
        socklen_t len = loopbackAddr(ipv6, 0, ss);
        uint16_t port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
            port = boundPort(fd);
        }
        close(fd);
        return port;
    }
    thread_local std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<unsigned> pick(span.first, span.last);
    for (int attempt = 0; attempt < 256; ++attempt) {
        const auto port = static_cast<uint16_t>(pick(rng));
        // The other family only has to be free of other sockets: a system
        // without IPv6 refuses the bind for another reason.
        if (loopbackBindable(ipv6, port) &&
            (loopbackBindable(!ipv6, port) || errno != EADDRINUSE)) {
            return port;
        }
    }
    return 0;
}

// Test processes running side by side reserve the ports they hand out: one
// byte per port in a lock file shared by every run on the machine, locked
// for the life of the process. A port closed again is free for the system
// to hand out anew, so without this two tests could both be given it and
// start their peers on it. False when another process holds the port.
//
// The lock file is opened as the program starts, before any test counts its
// open descriptors.
const int g_portLocks = [] {
    const int f = open("/tmp/zvtest-tcp-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (f >= 0) {
        (void)fchmod(f, 0666);  // whatever the umask, for every account
    }
    return f;
}();

bool reservePort(uint16_t port) {
    const int fd = g_portLocks;
    if (fd < 0) {
        return true;  // no reservations: as good as the system's choice
    }
    struct flock lk;
    std::memset(&lk, 0, sizeof(lk));
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = port;
    lk.l_len = 1;
    // Open file description locks: held by this process's descriptor, so a
    // port it holds already can be locked again, and all end with it.
    return fcntl(fd, F_OFD_SETLK, &lk) == 0 || (errno != EAGAIN && errno != EACCES);
}

}  // namespace

uint16_t freeTcpPort(bool ipv6) {
    // The ports this process was handed: its lock keeps them from the other
    // test processes while it lives, and this from itself. A test often
    // takes two or more before starting the peers that bind them, all free
    // meanwhile, so a fresh draw could give one of them again (one time in
    // the size of the span for each pair, about 1 in 12,800 with the usual
    // outgoing range), and the test would start two peers on one port.
    static std::mutex lock;
    static std::set<uint16_t> handed;
    std::lock_guard<std::mutex> hold(lock);
    uint16_t port = 0;
    for (int attempt = 0; attempt < 64; ++attempt) {
        port = pickedPort(ipv6);
        if (port == 0) {
            return 0;
        }
        if (!handed.contains(port) && reservePort(port)) {
            handed.insert(port);
            return port;
        }
    }
    return port;
}

bool waitForTcpPort(const std::string& host, uint16_t port, int timeoutMs) {
    const int64_t deadline = nowMs() + timeoutMs;
    const bool ipv6 = host.find(':') != std::string::npos;
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof(ss));
    socklen_t len = 0;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) {
            return false;
        }
        len = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) {
            return false;
        }
        len = sizeof(*a);
    }
    while (nowMs() < deadline) {
        int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return false;
        }
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
        close(fd);
        if (ok) {
            return true;
        }
        usleep(20000);
    }
    return false;
}

PeerProcess::~PeerProcess() { stop(); }

bool PeerProcess::start(const std::vector<std::string>& argv, uint16_t port) {
    stop();
    if (argv.empty()) {
        return false;
    }
    std::vector<std::string> args;
    for (std::string a : argv) {
        for (size_t at = a.find("{port}"); at != std::string::npos; at = a.find("{port}")) {
            a.replace(at, 6, std::to_string(port));
        }
        args.push_back(a);
    }
    std::vector<char*> cargs;
    for (std::string& a : args) {
        cargs.push_back(a.data());
    }
    cargs.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const char* out = logPath.empty() ? "/dev/null" : logPath.c_str();
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, cargs[0], &actions, &attr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        return false;
    }
    m_pid = pid;
    m_port = port;
    return true;
}

namespace {

// A socket of the kernel's TCP tables: its ports, its state (0A LISTEN, 08
// CLOSE-WAIT, ...) and its inode.
struct TcpRow {
    uint16_t localPort;
    uint16_t remotePort;
    unsigned state;
    unsigned long inode;
};

// Calls `take` with each TCP socket of this network namespace (either
// family).
template <class Take>
void eachTcpSocket(Take take) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        FILE* f = fopen(table, "r");
        if (f == nullptr) {
            continue;
        }
        char line[512];
        // Lines: "  sl  local_address rem_address   st tx_queue:rx_queue
        // tr:tm->when retrnsmt   uid  timeout inode ..." with the addresses
        // as HEXADDR:HEXPORT and the state in hexadecimal.
        while (fgets(line, sizeof(line), f) != nullptr) {
            char local[128];
            char remote[128];
            unsigned state = 0;
            unsigned long inode = 0;
            if (sscanf(line, " %*s %127s %127s %x %*s %*s %*s %*s %*s %lu", local, remote, &state,
                       &inode) != 4) {
                continue;
            }
            const char* localColon = strrchr(local, ':');
            const char* remoteColon = strrchr(remote, ':');
            if (localColon == nullptr || remoteColon == nullptr) {
                continue;
            }
            take(TcpRow{static_cast<uint16_t>(strtoul(localColon + 1, nullptr, 16)),
                        static_cast<uint16_t>(strtoul(remoteColon + 1, nullptr, 16)), state,
                        inode});
        }
        fclose(f);
    }
}

// The inodes of the sockets of this network namespace that listen on the TCP
// port (any address, either family).
std::vector<unsigned long> listeningInodes(uint16_t port) {
    std::vector<unsigned long> inodes;
    eachTcpSocket([&](const TcpRow& row) {
        if (row.state == 0x0A && row.localPort == port) {
            inodes.push_back(row.inode);
        }
    });
    return inodes;
}

// True when one of the process's descriptors is one of the sockets.
bool holdsSocket(pid_t pid, const std::vector<unsigned long>& inodes) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return false;
    }
    bool found = false;
    while (!found) {
        const dirent* e = readdir(d);
        if (e == nullptr) {
            break;
        }
        char target[64];
        const ssize_t n =
            readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
        if (n <= 0) {
            continue;
        }
        target[n] = '\0';
        unsigned long inode = 0;
        if (sscanf(target, "socket:[%lu]", &inode) == 1) {
            for (unsigned long i : inodes) {
                found = found || i == inode;
            }
        }
    }
    closedir(d);
    return found;
}

// The parent and the process group of a process (fields 4 and 5 of its stat
// line); false when it is gone.
bool parentAndGroupOf(pid_t pid, pid_t& parent, pid_t& group) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        return false;
    }
    char line[1024];
    const bool read = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    // The command name (field 2) is in parentheses and may hold anything.
    const char* close = read ? strrchr(line, ')') : nullptr;
    int p = -1;
    int g = -1;
    if (close == nullptr || sscanf(close + 1, " %*c %d %d", &p, &g) != 2) {
        return false;
    }
    parent = static_cast<pid_t>(p);
    group = static_cast<pid_t>(g);
    return true;
}

}  // namespace

bool tcpPortListening(uint16_t port) { return !listeningInodes(port).empty(); }

bool tcpClosedByPeer(uint16_t port) {
    bool found = false;
    eachTcpSocket(
        [&](const TcpRow& row) { found = found || (row.state == 0x08 && row.remotePort == port); });
    return found;
}

bool PeerProcess::listensOn(uint16_t port) {
    if (m_pid <= 0) {
        return false;
    }
    const std::vector<unsigned long> inodes = listeningInodes(port);
    if (inodes.empty()) {
        return false;
    }
    // Mostly the program itself listens; else a process it started: one of
    // its group, or a descendant that made a group of its own (as timeout
    // does).
    if (holdsSocket(m_pid, inodes)) {
        return true;
    }
    DIR* d = opendir("/proc");
    if (d == nullptr) {
        return false;
    }
    std::map<pid_t, pid_t> parents;
    std::vector<pid_t> candidates;
    while (const dirent* e = readdir(d)) {
        char* end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        pid_t parent = -1;
        pid_t group = -1;
        if (pid <= 0 || *end != '\0' || pid == m_pid ||
            !parentAndGroupOf(static_cast<pid_t>(pid), parent, group)) {
            continue;
        }
        parents[static_cast<pid_t>(pid)] = parent;
        candidates.push_back(static_cast<pid_t>(pid));
        if (group == m_pid) {
            parents[static_cast<pid_t>(pid)] = m_pid;  // counts as its own
        }
    }
    closedir(d);
    bool found = false;
    for (pid_t pid : candidates) {
        pid_t up = pid;
        for (int depth = 0; depth < 64 && up > 1 && up != m_pid; ++depth) {
            const auto it = parents.find(up);
            up = it != parents.end() ? it->second : -1;
        }
        if (up == m_pid && holdsSocket(pid, inodes)) {
            found = true;
            break;
        }
    }
    return found;
}

bool PeerProcess::startListening(const std::vector<std::string>& argv, const std::string& readyHost,
                                 int readyTimeoutMs) {
    const bool ipv6 = readyHost.find(':') != std::string::npos;
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint16_t port = freeTcpPort(ipv6);
        if (port == 0 || !start(argv, port)) {
            continue;
        }
        // Ready once the program listens on the port: probing it with a
        // connection would use up a peer that serves a single client.
        const int64_t deadline = nowMs() + readyTimeoutMs;
        while (nowMs() < deadline && running()) {
            if (listensOn(port)) {
                return true;
            }
            usleep(10000);
        }
        stop();
    }
    return false;
}

bool startDaemon(PeerProcess& proc,
                 const std::function<std::vector<std::string>(uint16_t)>& prepare, uint16_t& port) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = freeTcpPort();
        if (port == 0 || !proc.start(prepare(port))) {
            continue;
        }
        // As startListening: the bound is for a loaded machine.
        const int64_t deadline = nowMs() + 20000;
        while (nowMs() < deadline) {
            if (proc.listensOn(port)) {
                return true;
            }
            if (!proc.running()) {
                break;
            }
            usleep(20000);
        }
        proc.stop();
    }
    return false;
}

OpenDir::OpenDir() { chmod(path().c_str(), 0777); }

std::string nginxConfigHead(const std::string& dir) {
    const std::string tmp = dir + "/tmp;\n";
    return "user nobody nogroup;\nworker_processes 1;\ndaemon off;\npid " + dir +
           "/nginx.pid;\nerror_log " + dir + "/nginx.err;\nevents {}\nhttp {\n"
           " client_body_temp_path " + tmp + " proxy_temp_path " + tmp +
           " fastcgi_temp_path " + tmp + " uwsgi_temp_path " + tmp + " scgi_temp_path " + tmp;
}

std::vector<std::string> nginxArgv(const std::string& dir) {
    return {"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf"};
}

bool startTinyproxy(const OpenDir& dir, PeerProcess& proc, uint16_t& port,
                    const std::string& extra) {
    return startDaemon(
        proc,
        [&](uint16_t p) {
            dir.write("tinyproxy.conf",
                      "User nobody\nGroup nogroup\nPort " + std::to_string(p) +
                          "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\nAllow 127.0.0.1\n"
                          "LogFile \"" + dir.file("tinyproxy.log") + "\"\nLogLevel Info\n" + extra);
            return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c",
                                            dir.file("tinyproxy.conf")};
        },
        port);
}

bool startSquid(const OpenDir& dir, PeerProcess& proc, uint16_t& port, const std::string& access) {
    return startDaemon(
        proc,
        [&](uint16_t p) {
            const std::string d = dir.path();
            dir.write("squid.conf",
                      "http_port 127.0.0.1:" + std::to_string(p) + "\npid_filename " + d +
                          "/squid.pid\ncache_log " + d + "/cache.log\naccess_log none\n"
                          "cache deny all\ncoredump_dir " + d + "\npinger_enable off\n" + access +
                          "cache_effective_user proxy\nshutdown_lifetime 0 seconds\n");
            return std::vector<std::string>{"/usr/sbin/squid", "-N", "-f", d + "/squid.conf"};
        },
        port);
}

bool PeerProcess::running() {
    if (m_pid <= 0) {
        return false;
    }
    int status = 0;
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

void PeerProcess::stop() {
    if (m_pid <= 0) {
        return;
    }
    kill(-m_pid, SIGTERM);
    // Wait for the leader to end without reaping it, so that its id (which
    // names the group) cannot be reused before the group is killed.
    const int64_t deadline = nowMs() + 2000;
    while (nowMs() < deadline) {
        siginfo_t info;
        std::memset(&info, 0, sizeof(info));
        if (waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == m_pid) {
            break;
        }
        usleep(10000);
    }
    kill(-m_pid, SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
}

LoopbackListener::LoopbackListener(int backlog, bool ipv6) {
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    sockaddr_storage ss;
    socklen_t len = loopbackAddr(ipv6, 0, ss);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return;
    }
    m_fd = fd;
    m_port = boundPort(fd);
}

LoopbackListener::~LoopbackListener() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

int LoopbackListener::accept(int timeoutMs) {
    if (m_fd < 0) {
        return -1;
    }
    struct pollfd p = {m_fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) {
        return -1;
    }
    return accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

void setReceiveBuffer(int fd, int bytes) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

void closeWithReset(int fd) {
    struct linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(fd);
}

bool writeAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

std::string readSome(int fd, size_t n, int timeoutMs) {
    std::string out;
    const int64_t deadline = nowMs() + timeoutMs;
    char buf[65536];
    while (out.size() < n) {
        const int64_t left = deadline - nowMs();
        if (left <= 0) {
            break;
        }
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        size_t want = n - out.size() < sizeof(buf) ? n - out.size() : sizeof(buf);
        ssize_t r = recv(fd, buf, want, 0);
        if (r <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

int openDescriptorCount() {
    int count = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return -1;
    }
    while (readdir(d) != nullptr) {
        ++count;
    }
    closedir(d);
    return count - 3;  // ".", ".." and the directory's own descriptor
}

std::string writeLegacyOpensslConf(const TempDir& dir) {
    return dir.write(
        "legacy.cnf",
        "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
        "[provider_sect]\ndefault = default_sect\nlegacy = legacy_sect\n"
        "[default_sect]\nactivate = 1\n[legacy_sect]\nactivate = 1\n");
}

}  // namespace zvtest
