#pragma once
// OpenSSH's sshd started by a test on the loopback with a configuration of
// the test's choosing, and a client key it authorizes.

#include <ostream>
#include <string>
#include <utility>

#include "crypto/pk/rsa_key.h"
#include "support/Peer.h"
#include "support/TempDir.h"

namespace zvtest {

struct SshdConf {
    SshdConf(std::string k, std::string hk, std::string hka, std::string ci, std::string ma,
             bool comp = false, std::string ex = "")
        : kex(std::move(k)),
          hostKey(std::move(hk)),
          hostKeyAlgs(std::move(hka)),
          cipher(std::move(ci)),
          mac(std::move(ma)),
          compression(comp),
          extra(std::move(ex)) {}
    std::string kex;
    std::string hostKey;  // ed25519, rsa or ecdsa: the host key file type
    std::string hostKeyAlgs;
    std::string cipher;
    std::string mac;
    bool compression = false;
    // More sshd_config lines (sshd takes the first value of a keyword: these
    // go first).
    std::string extra;
};

inline void PrintTo(const SshdConf& c, std::ostream* os) {
    *os << c.kex << " " << c.hostKeyAlgs << " " << c.cipher << " " << c.mac;
}

// The account sshd runs under when the tests run as root (tools/test.sh
// creates it): sshd without privileges can only log that account in.
inline const char* const kSshdUser = "zvsshd";

// sshd on 127.0.0.1 at a port chosen at run time, stopped by process id on
// destruction.
class Sshd {
public:
    bool start(const SshdConf& c);
    uint16_t port() const { return m_proc.port(); }
    std::string log() const { return TempDir::read(m_dir.path() + "/sshd.log"); }
    std::string hostPub() const { return m_dir.path() + "/host.pub"; }
    // The client's private key file (PEM) that the server authorizes.
    static std::string clientKeyFile();

    // The client's private key and the user it logs in as.
    zavora::rsa_key key;
    std::string user;

private:
    TempDir m_dir;
    PeerProcess m_proc;
};

}  // namespace zvtest
