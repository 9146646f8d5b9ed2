/*
 * Relays one TCP connection between a client and a server on the loopback address and tampers with
 * one TLS record on the way. The constructor starts a thread that accepts the client, connects
 * upstream and then polls both sockets. Each direction collects bytes until a whole record is
 * there, numbers it and either forwards it or applies the action. Nothing is decrypted: the record
 * header alone gives the boundaries. The test's thread shares only the atomic `m_acted` flag with
 * the running relay and waits for its end through join().
 */
#include "support/TlsRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace zvtest {

namespace {

bool sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
        // error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// One direction: bytes received and not yet cut into records, the count of
// records seen, and a record held back for a swap.
struct Direction {
    int from = -1;
    int to = -1;
    bool fromServer = false;
    bool open = true;
    std::string pending;
    int count = 0;
    std::string held;
};

}  // namespace

TlsRelay::TlsRelay(uint16_t upstreamPort, const Action& action, int limitMs)
    : m_action(action) {
    // Without a listener no thread starts, and join() then has nothing to wait for.
    if (m_listener.ok()) {
        m_thread = std::thread([this, upstreamPort, limitMs] { run(upstreamPort, limitMs); });
    }
}

// The thread uses this object's members, so it must end before they are destroyed.
TlsRelay::~TlsRelay() { join(); }

void TlsRelay::join() {
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

std::string TlsRelay::record(uint8_t type, uint8_t minor, const std::string& payload) {
    std::string r;
    r.push_back(static_cast<char>(type));
    r.push_back(3);
    r.push_back(static_cast<char>(minor));
    // The length is big-endian in two bytes: a payload of 300 bytes gives 1 and 44 (1 * 256 + 44).
    r.push_back(static_cast<char>(payload.size() >> 8));
    r.push_back(static_cast<char>(payload.size() & 0xff));
    return r + payload;
}

void TlsRelay::run(uint16_t upstreamPort, int limitMs) {
    // Taken before the accept, so time spent waiting for the client shortens the time left for
    // relaying.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    const int client = m_listener.accept(limitMs);
    if (client < 0) {
        return;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(upstreamPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        if (server >= 0) {
            ::close(server);
        }
        return;
    }
    Direction dirs[2];
    dirs[0].from = client;
    dirs[0].to = server;
    dirs[1].from = server;
    dirs[1].to = client;
    dirs[1].fromServer = true;
    char buf[16384];
    while ((dirs[0].open || dirs[1].open) && std::chrono::steady_clock::now() < deadline) {
        // A direction that ended is no longer watched (its socket stays readable).
        pollfd p[2] = {{dirs[0].open ? client : -1, POLLIN, 0},
                       {dirs[1].open ? server : -1, POLLIN, 0}};
        // The 100 ms timeout brings the loop back to its deadline check when neither side sends
        // anything.
        if (::poll(p, 2, 100) < 0) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            Direction& d = dirs[i];
            if (!d.open || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t n = ::recv(d.from, buf, sizeof buf, 0);
            if (n <= 0) {
                // The other side sees the end too, after anything held.
                (void)sendAll(d.to, d.pending + d.held);
                d.held.clear();
                (void)::shutdown(d.to, SHUT_WR);
                // Only this direction ends. The opposite one may still carry data, so both sockets
                // stay open until the loop is over.
                d.open = false;
                continue;
            }
            d.pending.append(buf, static_cast<size_t>(n));
            // One read can bring several records or part of one. With length bytes 1 and 44 the
            // record takes 5 + 300 = 305 bytes; fewer stay in `pending` until more arrive.
            while (d.pending.size() >= 5) {
                const size_t len = (static_cast<unsigned char>(d.pending[3]) << 8) |
                                   static_cast<unsigned char>(d.pending[4]);
                if (d.pending.size() < 5 + len) {
                    break;
                }
                std::string rec = d.pending.substr(0, 5 + len);
                d.pending.erase(0, 5 + len);
                // Records are numbered from 0 in each direction separately, injected ones not
                // counted, so the action's index matches one record at most.
                const int index = d.count++;
                std::string out;
                if (d.fromServer == m_action.fromServer && index == m_action.index) {
                    m_acted = true;
                    switch (m_action.op) {
                        case Op::InjectBefore:
                            out = m_action.record + rec;
                            break;
                        case Op::Drop:
                            break;
                        case Op::Duplicate:
                            out = rec + rec;
                            break;
                        case Op::SwapWithNext:
                            // `out` stays empty, so nothing is sent yet. The next record is sent
                            // ahead of this one by the forwarding branch: records 2 and 3 leave as
                            // 3, 2.
                            d.held = rec;
                            break;
                        case Op::None:
                            out = rec;
                            break;
                    }
                } else {
                    // `held` is empty except just after a swap, so this is plain forwarding
                    // otherwise.
                    out = rec + d.held;
                    d.held.clear();
                }
                if (!out.empty() && !sendAll(d.to, out)) {
                    d.open = false;
                }
            }
        }
    }
    ::close(client);
    ::close(server);
}

}  // namespace zvtest
