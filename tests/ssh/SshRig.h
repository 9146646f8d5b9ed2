#pragma once
// The scripted-peer rig of the session tests: a transport attached to the
// Python packet peer with channels A and B open, messages built with the SSH
// writers as the peer's hex, a read of B as a channel holder waits, and the
// check that every read after the session's end fails at once.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "SshTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "encoding/codec/SshMessage.h"
#include "net/conn/SshTunnelTransport.h"
#include "ssh/SshChannel.h"
#include "ssh/SshTransport.h"
#include "support/RecordingLog.h"

namespace zvtest {

// Client channel numbers of the rig: A (local window kSmallWindow, server
// channel 7), B (server channel 8) and, when asked, C (server channel 9),
// which the rig closes and releases: the numbers up to kC are handed out.
constexpr uint32_t kA = 4000;
constexpr uint32_t kB = 4001;
constexpr uint32_t kC = 4002;
constexpr uint32_t kSmallWindow = 1000;
constexpr uint32_t kServerWindow = 0x100000;

// A message built with the SSH writers, as the peer's hex.
class Msg {
public:
    Msg& b(uint8_t v) {
        (void)zavora::SshMessage::pack_byte(v, m_d);
        return *this;
    }
    Msg& u(uint32_t v) {
        (void)zavora::SshMessage::pack_uint32(v, m_d);
        return *this;
    }
    Msg& s(const std::string& v) {
        (void)zavora::SshMessage::pack_binString(reinterpret_cast<const uint8_t*>(v.data()),
                                                 static_cast<uint32_t>(v.size()), m_d);
        return *this;
    }
    // The bytes written so far less the last n: a field that runs short.
    Msg& cut(uint32_t n) {
        m_d.shorten(n);
        return *this;
    }
    std::string hex() const { return hexOf(m_d); }

private:
    zavora::DataBuffer m_d;
};

// Steps of the peer's script: send one message, read one packet.
std::string sendStep(const std::string& hex);
std::string recvStep(int timeoutMs = 5000);
// CHANNEL_OPEN_CONFIRMATION of our channel `client` as server channel
// `server`, with a window of `window`.
std::string confirm(uint32_t client, uint32_t server, uint32_t window = kServerWindow);
// A uint32 as the peer's hex.
std::string hex32(uint32_t v);
// Steps that read the N-th CHANNEL_OPEN and confirm it as server channel
// `server`, whatever number we gave it ({chanN} of the peer).
std::string openAndConfirm(int n, uint32_t server, uint32_t window, uint32_t maxPacket);
// A step sending CHANNEL_DATA of the bytes for a client channel.
std::string dataFor(uint32_t channel, const std::string& bytes);
// The peer's kex step: its host key, where it stops ("" none, "kexinit",
// "newkeys"), the messages it sends under the new keys at once, and whether
// its reply waits for our IGNORE (the exchange stays open until the test
// sends one, however fast the client reads); `more` adds members of the
// step's object as JSON text ("\"during_repeat\": 2").
std::string kexStep(const std::string& hostKey, const std::string& stop = "",
                    const std::vector<std::string>& after = {}, int timeoutMs = 10000,
                    bool holdReply = false, const std::string& more = "");

// An open of a direct-tcpip channel with the given local window: its
// outcome, as sshTransportOpenChannel leaves it.
struct Open {
    Open(TransportHolder& t, uint32_t localWindow, zavora::SocketParams& sp, zavora::LogBase& log);
    bool ok = false;
    int32_t num = -1;
    uint32_t code = 0;
    zavora::StringBuffer reason;
    bool disconnected = false;
};

// Keys in use in both directions, as a key exchange leaves them.
struct Protection {
    SshDirConf dir;
    SshKeys keys;
};

// The rig: a transport attached to the peer (with the protection, when
// given, in use from the first packet), channels A and B open (and C
// opened, closed and released when asked). The peer's script is the rig's
// steps, then `steps` (a list of steps without its brackets).
struct Rig {
    bool start(const std::string& steps, bool withReleased = false,
               const Protection* protection = nullptr);
    int32_t open(uint32_t localWindow) { return Open(t, localWindow, sp, log).num; }
    // A's state, read under the pool's borrow.
    template <class Fn>
    void withA(Fn fn) {
        with(kA, fn);
    }
    // B's, the same way.
    template <class Fn>
    void withB(Fn fn) {
        with(kB, fn);
    }
    template <class Fn>
    void with(uint32_t channel, Fn fn) {
        zavora::SshChannel* c = t->checkoutSshChannel(static_cast<int32_t>(channel));
        ASSERT_NE(c, nullptr);
        fn(*c);
        t->returnChannel(c);
    }

    SshPythonPeer peer;
    TransportHolder t;
    zavora::SocketParams sp{nullptr};
    RecordingLog log;
    // The packets we send while the rig starts.
    int setupPackets = 2;
    // The window the server grants A.
    uint32_t windowA = kServerWindow;
};

// A read of channel B on the rig, waiting as a channel holder's does.
struct ReadOfB {
    explicit ReadOfB(Rig& g);
    zavora::DataBuffer got;
    zavora::SshReadParams rp;
    zavora::SocketParams sp{nullptr};
    RecordingLog log;
    bool ok = false;
};

// Every read after the end fails at once: a channel holder's read of A (it
// drops the transport) and the loop itself.
void expectLaterReadsFail(Rig& g);

}  // namespace zvtest
