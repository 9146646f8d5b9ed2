// Fuzz target: what a proxy answers when a connection is opened through it.
// The first byte picks:
//  bits 0-1: SOCKS4, SOCKS5, HTTP CONNECT for a plain target, HTTP CONNECT
//            for a TLS target;
//  bit 2:    credentials configured (SOCKS user and password, proxy login);
//  bits 3-4: the HTTP proxy's authentication method (none, Basic, NTLM,
//            NTLM with a domain);
//  bit 5:    the target is a name rather than an IPv4 address (SOCKS5, HTTP).
// The rest is what the proxy says on each connection it accepts, the
// connections' bytes separated by kNextConnection; the proxy listens on
// 127.0.0.1, sends its bytes at once and then ends its sending side, so no
// read waits.
//
// Checked: SOCKS4 and SOCKS5 succeed exactly when the reply is complete and
// grants the request (RFC 1928/1929 read independently here), with the bound
// port and IPv4 address the reply states, the tunnel carrying exactly the
// bytes after the reply; a CONNECT succeeds only on a 2xx reply header that
// the last connection carried, the tunnel carrying only bytes after it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FuzzSupport.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "net/conn/ProxyConnect.h"
#include "net/socket/ZavoraSocket.h"
#include "net/socket/clsTls.h"

namespace {

constexpr const char kNextConnection[] = "--next-conn--";
constexpr uint32_t kTimeoutMs = 2000;

// A listening socket on 127.0.0.1 for the life of the process.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            return;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        port = ntohs(a.sin_port);
    }
};

Listener& listener() {
    static Listener l;
    return l;
}

// Accepts connections until told to stop, giving the k-th one the k-th
// script (none past the last) and then the end of the stream. Connections
// stay open until the end so that what the client sent never turns into a
// reset before it has read.
class ScriptedProxy {
public:
    explicit ScriptedProxy(std::vector<std::string> scripts) : m_scripts(std::move(scripts)) {
        if (::pipe2(m_stop, O_CLOEXEC) != 0) {
            m_stop[0] = m_stop[1] = -1;
            return;
        }
        m_thread = std::thread([this] { serve(); });
    }
    ~ScriptedProxy() { stop(); }
    ScriptedProxy(const ScriptedProxy&) = delete;
    ScriptedProxy& operator=(const ScriptedProxy&) = delete;

    bool ok() const { return m_stop[1] >= 0 && listener().fd >= 0; }

    // Stops the thread, closes every connection and drops any connection
    // still waiting to be accepted. Returns the number served.
    size_t stop() {
        if (m_thread.joinable()) {
            const char c = 0;
            (void)!::write(m_stop[1], &c, 1);
            m_thread.join();
        }
        for (int fd : m_conns) {
            ::close(fd);
        }
        m_conns.clear();
        for (int fd : m_stop) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        m_stop[0] = m_stop[1] = -1;
        for (;;) {
            const int fd = ::accept4(listener().fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                break;
            }
            ::close(fd);
        }
        return m_served;
    }

private:
    void serve() {
        for (;;) {
            pollfd p[2] = {{listener().fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (p[1].revents != 0) {
                return;
            }
            if ((p[0].revents & POLLIN) == 0) {
                continue;
            }
            const int fd = ::accept4(listener().fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            m_conns.push_back(fd);
            if (m_served < m_scripts.size()) {
                const std::string& s = m_scripts[m_served];
                size_t done = 0;
                while (done < s.size()) {
                    const ssize_t w = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
                    if (w <= 0) {
                        break;
                    }
                    done += static_cast<size_t>(w);
                }
            }
            ++m_served;
            (void)::shutdown(fd, SHUT_WR);
        }
    }

    std::vector<std::string> m_scripts;
    std::vector<int> m_conns;
    size_t m_served = 0;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
};

std::vector<std::string> splitScripts(const uint8_t* p, size_t n) {
    std::vector<std::string> out;
    const std::string all(reinterpret_cast<const char*>(p), n);
    const size_t m = sizeof kNextConnection - 1;
    size_t start = 0;
    for (;;) {
        const size_t at = all.find(kNextConnection, start);
        if (at == std::string::npos) {
            out.push_back(all.substr(start));
            return out;
        }
        out.push_back(all.substr(start, at - start));
        start = at + m;
    }
}

// The bytes the tunnel carries after a successful set-up, up to the end of
// the stream (at most `limit` + 1 of them).
std::string tunnelBytes(zavora::ZavoraSocket& sock, size_t limit) {
    std::string out;
    zavora::SocketParams sp(nullptr);
    zavora::LogNull log;
    uint8_t buf[4096];
    while (out.size() <= limit) {
        uint32_t len = sizeof buf;
        if (!sock.receiveBytes(buf, len, false, kTimeoutMs, sp, log) || len == 0) {
            break;
        }
        out.append(reinterpret_cast<const char*>(buf), len);
    }
    return out;
}

// What a SOCKS5 client with or without credentials makes of `r`, read from
// RFC 1928 sections 3 to 6 and RFC 1929 section 2: granted or not, and where
// the tunnel's bytes start.
struct Socks5Expect {
    bool ok = false;
    size_t rest = 0;
    int32_t port = 0;
    int atyp = 0;
    std::string ipv4;
};

Socks5Expect expectSocks5(const std::string& r, bool withAuth) {
    Socks5Expect e;
    size_t pos = 0;
    auto have = [&](size_t n) { return r.size() - pos >= n; };
    if (!have(2)) {
        return e;
    }
    const auto method = static_cast<uint8_t>(r[1]);
    pos = 2;
    if (method == 2) {
        if (!withAuth || !have(2) || r[pos + 1] != 0) {
            return e;
        }
        pos += 2;
    } else if (method != 0) {
        return e;
    }
    if (!have(4) || r[pos + 1] != 0) {
        return e;
    }
    e.atyp = static_cast<uint8_t>(r[pos + 3]);
    pos += 4;
    if (e.atyp == 1) {
        if (!have(4)) {
            return e;
        }
        for (int i = 0; i < 4; ++i) {
            e.ipv4 += (i == 0 ? "" : ".") + std::to_string(static_cast<uint8_t>(r[pos + i]));
        }
        pos += 4;
    } else if (e.atyp == 3) {
        if (!have(1)) {
            return e;
        }
        const size_t len = static_cast<uint8_t>(r[pos]);
        pos += 1;
        if (!have(len)) {
            return e;
        }
        pos += len;
    } else if (e.atyp == 4) {
        if (!have(16)) {
            return e;
        }
        pos += 16;
    } else {
        return e;
    }
    if (!have(2)) {
        return e;
    }
    e.port = static_cast<uint8_t>(r[pos]) * 256 + static_cast<uint8_t>(r[pos + 1]);
    e.ok = true;
    e.rest = pos + 2;
    return e;
}

// The status code of an HTTP status line at the start of `text`, 0 if none.
int statusCode(const std::string& text) {
    if (text.compare(0, 5, "HTTP/") != 0) {
        return 0;
    }
    size_t p = text.find(' ');
    if (p == std::string::npos) {
        return 0;
    }
    while (p < text.size() && text[p] == ' ') {
        ++p;
    }
    if (text.size() - p < 3) {
        return 0;
    }
    int code = 0;
    for (size_t i = p; i < p + 3; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return 0;
        }
        code = code * 10 + (text[i] - '0');
    }
    return code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) {
        return 0;
    }
    zvfuzz::resetDeterminism();
    const uint8_t options = data[0];
    const int kind = options & 3;
    const bool withCredentials = (options & 0x04) != 0;
    const int method = (options >> 3) & 3;
    const bool targetIsName = (options & 0x20) != 0;
    const std::vector<std::string> scripts = splitScripts(data + 1, size - 1);
    if (listener().fd < 0) {
        return 0;
    }

    zavora::_clsTls settings;
    zavora::ZavoraSocket sock;
    zavora::SocketParams sp(nullptr);
    zavora::LogNull log;
    const zavora::StringBuffer target(targetIsName && kind != 0 ? "tunnel.fuzz.test" : "127.0.0.1");
    ScriptedProxy proxy(scripts);
    if (!proxy.ok()) {
        return 0;
    }
    bool ok = false;
    zavora::StringBuffer address;
    int32_t boundPort = -1;
    if (kind <= 1) {
        settings.socksVersion = kind == 0 ? 4 : 5;
        (void)settings.socksHostname.setFromUtf8("127.0.0.1");
        settings.socksPort = listener().port;
        if (withCredentials) {
            (void)settings.socksUsername.setFromUtf8("fuzzuser");
            (void)settings.socksPassword.setFromUtf8("fuzzpass");
        }
        ok = kind == 0 ? zavora::socks4Connect(sock, target, 8443, kTimeoutMs, settings, address,
                                               sp, log)
                       : zavora::socks5Connect(sock, target, 8443, kTimeoutMs, settings, address,
                                               boundPort, sp, log);
    } else {
        static const char* const kMethods[] = {"", "Basic", "NTLM", "NTLM"};
        (void)settings.httpProxyHostname.setFromUtf8("127.0.0.1");
        settings.httpProxyPort = listener().port;
        (void)settings.httpProxyAuthMethod.setFromUtf8(kMethods[method]);
        if (withCredentials) {
            (void)settings.httpProxyUsername.setFromUtf8("fuzzuser");
            (void)settings.httpProxyPassword.setFromUtf8("fuzzpass");
            if (method == 3) {
                (void)settings.httpProxyDomain.setFromUtf8("FUZZ");
            }
        }
        ok = zavora::httpProxyConnect(kind == 3, sock, target, 8443, kTimeoutMs, settings, sp, log);
    }

    std::string tunnel;
    if (ok) {
        tunnel = tunnelBytes(sock, size);
    }
    sock.closeSocketHandle();
    // The bytes of the connection the exchange ended on.
    const size_t used = proxy.stop();
    const std::string last = used == 0 || used > scripts.size() ? std::string() : scripts[used - 1];

    if (kind == 0) {
        const std::string& r = scripts[0];
        const bool granted = r.size() >= 8 && static_cast<uint8_t>(r[1]) == 90;
        ZV_FUZZ_CHECK(ok == granted, "SOCKS4 succeeds exactly on a whole granting reply");
        if (ok) {
            ZV_FUZZ_CHECK(tunnel == r.substr(8), "the SOCKS4 tunnel starts after the reply");
        }
    } else if (kind == 1) {
        const Socks5Expect e = expectSocks5(scripts[0], withCredentials);
        ZV_FUZZ_CHECK(ok == e.ok, "SOCKS5 succeeds exactly on a whole granting reply");
        if (ok) {
            ZV_FUZZ_CHECK(boundPort == e.port, "the SOCKS5 bound port is the reply's");
            ZV_FUZZ_CHECK(e.atyp != 1 || e.ipv4 == address.getString(),
                          "the SOCKS5 bound IPv4 address is the reply's");
            ZV_FUZZ_CHECK(tunnel == scripts[0].substr(e.rest),
                          "the SOCKS5 tunnel starts after the reply");
        }
    } else if (ok) {
        // The reply that opened the tunnel is the last one read on the last
        // connection (an NTLM exchange reads two there).
        const std::string header = sp.m_proxyResponse.getString();
        const int code = statusCode(header);
        ZV_FUZZ_CHECK(code >= 200 && code <= 299, "a CONNECT succeeds only on a 2xx reply");
        const size_t at = last.find(header);
        ZV_FUZZ_CHECK(!header.empty() && at != std::string::npos,
                      "the kept CONNECT reply header is the proxy's");
        ZV_FUZZ_CHECK(tunnel.size() + at + header.size() <= last.size() &&
                          last.compare(last.size() - tunnel.size(), tunnel.size(), tunnel) == 0,
                      "the CONNECT tunnel carries only bytes after the reply header");
    }
    return 0;
}
