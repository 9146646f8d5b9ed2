#pragma once
// Brings an SSH transport up against a real server for tests: the TCP
// connection, the identification exchange, the first key exchange, the
// "ssh-userauth" service and public-key authentication with an RSA key
// (rsa-sha2-256). Not part of the library.

#include <string>

namespace zavora {
class LogBase;
class SocketParams;
class SshTransport;
class rsa_key;
}  // namespace zavora

namespace zvtest {

struct SshConnectOptions {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string user;
    // The private key whose public half the server authorizes.
    const zavora::rsa_key* key = nullptr;
    std::string clientVersion = "SSH-2.0-ZvTest_1.0";
    // Milliseconds each read may wait.
    unsigned timeoutMs = 10000;
};

// The first key exchange as set-up code runs it before the message loop:
// our KEXINIT, then the server's packets read one by one (IGNORE, DEBUG and
// banners skipped) and handed to the exchange's steps until its NEWKEYS.
// True when the new keys are in force.
bool sshFirstKeyExchange(zavora::SshTransport& t, unsigned timeoutMs, zavora::SocketParams& sp,
                         zavora::LogBase& log);

// True when the transport is connected, keyed and authenticated; the
// transport then answers the server's KEXINITs (re-keys) by itself.
bool sshConnectAndAuth(zavora::SshTransport& t, const SshConnectOptions& o,
                       zavora::SocketParams& sp, zavora::LogBase& log);

}  // namespace zvtest
