#pragma once
// Peers for network tests: programs started by the test on the loopback with
// a port chosen at run time, and in-process listeners whose behaviour the test
// controls. Every wait is bounded; every process is stopped by its id.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace zvtest {

// A TCP port on the loopback (127.0.0.1, or ::1 with ipv6) that was free a
// moment ago, on the other loopback too; 0 when none could be found. No
// other test process running meanwhile is handed the same port while this
// one lives, nor this one again, and no outgoing connection takes it before a
// peer binds it: it lies outside the system's range for the local ports of
// those.
uint16_t freeTcpPort(bool ipv6 = false);

// Connects to host:port (an IPv4 or IPv6 address text) until a connect
// succeeds or timeoutMs passed.
bool waitForTcpPort(const std::string& host, uint16_t port, int timeoutMs);

// True when a socket of this network namespace listens on the TCP port (any
// address, either family), read from the kernel's socket tables without
// connecting.
bool tcpPortListening(uint16_t port);

// True when a TCP connection of this network namespace to the port (on any
// address) was closed by the other end and not yet by this one (CLOSE-WAIT).
bool tcpClosedByPeer(uint16_t port);

// A program started by the test, in a process group of its own, with its
// output discarded (or appended to a log file). Stopped on destruction: the
// group gets SIGTERM, then SIGKILL when it has not ended within 2 s, and the
// process is reaped.
class PeerProcess {
public:
    PeerProcess() = default;
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Starts argv (the program looked up on PATH), every "{port}" inside an
    // argument replaced by `port`. False when the program could not start.
    bool start(const std::vector<std::string>& argv, uint16_t port = 0);
    // Picks a free port (on readyHost's family), starts argv with it and waits
    // (at most readyTimeoutMs) until the program listens on it, without
    // connecting to it; tries three ports before giving up. The wait ends as
    // soon as the program listens; its bound is for a loaded machine, where
    // an interpreter alone can take several seconds to start.
    bool startListening(const std::vector<std::string>& argv,
                        const std::string& readyHost = "127.0.0.1", int readyTimeoutMs = 20000);
    // Stops the process group (see above). Nothing when not running.
    void stop();
    // True while the process has not ended.
    bool running();
    // True when the program, or a process it started (of its group, or a
    // descendant), listens on the TCP port (not merely some process of the
    // machine).
    bool listensOn(uint16_t port);

    uint16_t port() const { return m_port; }
    pid_t pid() const { return m_pid; }
    // When set before start, the program's output is appended to this file.
    std::string logPath;

private:
    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

// Starts a daemon whose configuration names its port: picks a free port,
// calls prepare(port) (which writes the configuration and returns argv),
// starts argv and waits (5 s at most) until it listens on the port. Three
// ports are tried.
bool startDaemon(PeerProcess& proc,
                 const std::function<std::vector<std::string>(uint16_t)>& prepare, uint16_t& port);

// A temporary folder the unprivileged users of the daemons can read and
// write.
class OpenDir : public TempDir {
public:
    OpenDir();
};

// tinyproxy on 127.0.0.1, serving the loopback only, started by startDaemon
// with its configuration written to dir/tinyproxy.conf (`extra` lines
// appended) and its log in dir/tinyproxy.log.
bool startTinyproxy(const OpenDir& dir, PeerProcess& proc, uint16_t& port,
                    const std::string& extra = "");
// squid on 127.0.0.1 without a cache, started by startDaemon with its
// configuration written to dir/squid.conf and its log in dir/cache.log;
// `access` holds the authentication and http_access lines.
bool startSquid(const OpenDir& dir, PeerProcess& proc, uint16_t& port, const std::string& access);

// The start of an nginx configuration for a peer whose prefix is dir: one
// worker in the foreground, its pid and error log (dir/nginx.err) and its
// temporary files (dir/tmp) in dir, and the opened http block, which the
// caller fills and closes.
std::string nginxConfigHead(const std::string& dir);
// nginx run on dir/nginx.conf with dir as its prefix.
std::vector<std::string> nginxArgv(const std::string& dir);

// A listening TCP socket on the loopback for tests that script the peer.
class LoopbackListener {
public:
    // Listens on 127.0.0.1 (or ::1) at a port chosen by the system.
    explicit LoopbackListener(int backlog = 16, bool ipv6 = false);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool ok() const { return m_fd >= 0; }
    uint16_t port() const { return m_port; }
    int fd() const { return m_fd; }
    // One accepted connection within timeoutMs (blocking mode), or -1.
    int accept(int timeoutMs);

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Sets the socket's receive buffer (before data arrives).
void setReceiveBuffer(int fd, int bytes);
// Closes a connected socket with a reset instead of a FIN.
void closeWithReset(int fd);
// Writes all bytes (blocking); false on an error.
bool writeAll(int fd, const void* data, size_t n);
// Reads until n bytes arrived, the peer closed or timeoutMs passed.
std::string readSome(int fd, size_t n, int timeoutMs);
// Number of this process's open file descriptors.
int openDescriptorCount();

// Writes an OpenSSL configuration that loads the legacy provider (where MD4
// lives, which python's NTLM hashes need) into `dir`; returns its path, to be
// set as OPENSSL_CONF for the python peer.
std::string writeLegacyOpensslConf(const TempDir& dir);

}  // namespace zvtest
