#pragma once
// Helpers shared by the fuzz targets: an exact-size copy of the input (so
// that ASan sees any read past it), the reset of the fuzz build's fixed
// randomness, a scripted peer that feeds bytes to a TLS engine over a socket
// pair, and the files under fuzz/data.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "core/log/LogBase.h"
#include "core/os/FuzzMode.h"
#include "net/socket/clsTls.h"
#include "net/socket/ZavoraSocket.h"
#include "pki/winsys/SysServices.h"

namespace zvfuzz {

// Fails the run with a message: a property the target checks did not hold.
#define ZV_FUZZ_CHECK(cond, what)                                                         \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, __FILE__, __LINE__); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

// The input in a block of exactly its size.
class ExactCopy {
public:
    ExactCopy(const uint8_t* data, size_t size)
        : m_size(size), m_block(static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size))) {
        if (m_block != nullptr && size != 0) {
            std::memcpy(m_block, data, size);
        }
    }
    ~ExactCopy() { std::free(m_block); }
    ExactCopy(const ExactCopy&) = delete;
    ExactCopy& operator=(const ExactCopy&) = delete;
    const uint8_t* data() const { return m_block; }
    uint32_t size() const { return static_cast<uint32_t>(m_size); }
    bool ok() const { return m_block != nullptr; }

private:
    size_t m_size;
    uint8_t* m_block;
};

// The input as a NUL-terminated text in a block of exactly its size plus the
// terminator (the texts' readers stop at the NUL).
class TextCopy {
public:
    TextCopy(const uint8_t* data, size_t size)
        : m_text(reinterpret_cast<const char*>(data), size),
          m_copy(reinterpret_cast<const uint8_t*>(m_text.c_str()), size + 1) {}
    const char* text() const { return reinterpret_cast<const char*>(m_copy.data()); }
    const uint8_t* data() const { return m_copy.data(); }
    uint32_t size() const { return m_copy.size() - 1; }

private:
    std::string m_text;
    ExactCopy m_copy;
};

// Makes the root of fuzz/data the only trust anchor of the process (once):
// the user's ROOT store and the system bundle both name it, so that no input
// waits for the system's hundreds of roots to load.
inline void useFixedRoot() {
    static const bool anchored = [] {
        (void)::setenv("SSL_CERT_FILE", ZV_FUZZ_DATA_DIR "/tls_root.pem", 1);
        (void)::unsetenv("SSL_CERT_DIR");
        zavora::winsys::setCurrentUserRootPath(ZV_FUZZ_DATA_DIR "/tls_root.pem");
        return true;
    }();
    (void)anchored;
}

// The TLS options of the handshake targets' first byte: bits 0-2 the allowed
// versions (any, 1.2 or higher, 1.2 exact, 1.1 or higher, 1.1 exact, 1.0
// exact, 1.1 or lower, 1.0 or higher), bit 3 TLS 1.3 enabled (through the
// log's options, as a caller enables it).
inline void applyTlsOptions(uint8_t options, zavora::_clsTls& settings, zavora::LogBase& log) {
    constexpr int32_t kVersionCodes[] = {0, 333, 33, 332, 32, 31, 111, 331};
    if ((options & 0x08) != 0) {
        log.m_uncommonOptions.setString("EnableTls13");
    }
    settings.allowedTlsVersions = kVersionCodes[options & 7];
    settings.minAcceptableRsaSize = 1024;
}

// Restarts the fixed random stream of the fuzz build (nothing elsewhere: the
// replay in test builds runs with real randomness, which the seeds do not
// depend on).
inline void resetDeterminism() {
#ifdef ZV_FUZZ_DETERMINISTIC
    zavora::os::fuzzResetDeterminism();
#endif
}

// A connected socket pair: the engine's end is adopted by the endpoint, the
// other end carries what the scripted peer says (all of it at once, then the
// end of its sending side, so a read past it fails at once). What the
// engine writes stays unread in the pair and is dropped with it.
class ScriptedPeer {
public:
    // Inputs are capped below the socket buffer so that the write never waits.
    static constexpr size_t kMaxScript = 100000;

    // The engine's end goes to `engineEnd`, marked as the server end of its
    // connection or not.
    ScriptedPeer(zavora::ZavoraSocket& engineEnd, bool serverEnd) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            return;
        }
        const int size = 1 << 20;
        (void)::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        (void)::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        (void)::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        if (!engineEnd.adoptAcceptedHandle(fds[0])) {
            ::close(fds[0]);
            ::close(fds[1]);
            return;
        }
        engineEnd.m_serverEnd = serverEnd;
        m_fd = fds[1];
    }
    ~ScriptedPeer() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    bool ok() const { return m_fd >= 0; }

    // Writes the bytes and shuts the sending side.
    bool say(const uint8_t* p, size_t n) {
        size_t done = 0;
        while (done < n) {
            const ssize_t w = ::send(m_fd, p + done, n - done, MSG_NOSIGNAL);
            if (w <= 0) {
                return false;
            }
            done += static_cast<size_t>(w);
        }
        return ::shutdown(m_fd, SHUT_WR) == 0;
    }

private:
    int m_fd = -1;
};

// The bytes of fuzz/data/<name> (empty when missing).
inline std::string dataFile(const char* name) {
    std::ifstream f(std::string(ZV_FUZZ_DATA_DIR) + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace zvfuzz
