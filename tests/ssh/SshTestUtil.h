#pragma once
// Helpers of the SSH transport tests: key material, the scripted Python
// packet peer (ssh_peer.py) and a transport attached to it.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "ssh/SshTransport.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace zvtest {

// Key material A..F (random, fixed by the seed) for one key installation.
struct SshKeys {
    explicit SshKeys(uint64_t seed) {
        for (int i = 0; i < 6; ++i) {
            Bytes b = randomBytes(64, seed * 7 + i);
            EXPECT_TRUE(db[i].append(b.data(), 64));
        }
    }
    std::string hex(int i) const { return toHex(db[i].getData(), db[i].getSize()); }
    zavora::DataBuffer db[6];
};

// The protection of one direction as the peer's script names it.
struct SshDirConf {
    std::string cipher = "none";
    std::string mac = "none";
    bool zlib = false;
    uint32_t seq = 0;
};

// A JSON object text of one direction: c2s uses A, C, E; s2c B, D, F.
std::string sshDirJson(const SshDirConf& d, const SshKeys& k, bool c2s);

// The Python peer: started with a script (the text of its "steps" array and
// the two directions), stopped by process id on destruction.
class SshPythonPeer {
public:
    // False (with a test failure) when the peer did not start listening.
    bool start(const std::string& stepsJson, const SshDirConf& c2s = {}, const SshDirConf& s2c = {},
               const SshKeys* keys = nullptr, int lingerMs = 0);
    uint16_t port() const { return m_proc.port(); }
    // Waits (at most timeoutMs) for the peer to finish and returns its
    // result lines.
    std::vector<std::string> results(int timeoutMs = 20000);

private:
    TempDir m_dir;
    PeerProcess m_proc;
    std::string m_resultPath;
};

// A transport with a reference held by the holder, attached to 127.0.0.1.
class TransportHolder {
public:
    TransportHolder();
    ~TransportHolder();
    TransportHolder(const TransportHolder&) = delete;
    TransportHolder& operator=(const TransportHolder&) = delete;

    zavora::SshTransport* operator->() { return m_t; }
    zavora::SshTransport& operator*() { return *m_t; }
    bool attach(uint16_t port);
    // Installs the chosen algorithms with the key material.
    bool install(const SshDirConf& c2s, const SshDirConf& s2c, const SshKeys& keys,
                 zavora::SshCompressionId compC2S = 0, zavora::SshCompressionId compS2C = 0,
                 bool rekey = false);

private:
    zavora::SshTransport* m_t;
};

// Every row of the cipher table, each with a row of the MAC table (every
// MAC row appears).
struct CipherMacRow {
    const char* cipher;
    const char* mac;
};
inline constexpr CipherMacRow kCipherMacRows[] = {
    {"none", "hmac-md5"},
    {"aes256-cbc", "hmac-sha1"},
    {"aes128-cbc", "hmac-md5"},
    {"twofish256-cbc", "hmac-sha2-256"},
    {"twofish128-cbc", "hmac-sha2-512"},
    {"blowfish-cbc", "hmac-ripemd160"},
    {"3des-cbc", "hmac-sha1-96"},
    {"arcfour128", "hmac-sha1"},
    {"arcfour256", "hmac-md5"},
    {"aes256-ctr", "hmac-sha2-256"},
    {"aes128-ctr", "hmac-sha2-512"},
    {"aes192-ctr", "hmac-ripemd160"},
    {"aes192-cbc", "hmac-sha1-96"},
    {"chacha20-poly1305@openssh.com", "none"},
};

inline void PrintTo(const CipherMacRow& r, std::ostream* os) { *os << r.cipher << " " << r.mac; }

// A test name for a cipher: its letters and digits before any '@'.
std::string cipherTestName(const char* cipher);
// A test name for a row: its cipher's.
std::string rowName(const ::testing::TestParamInfo<CipherMacRow>& info);

// The code of a cipher or MAC name of the tables.
zavora::SshCipherId sshCipherCode(const std::string& name);
zavora::SshMacId sshMacCode(const std::string& name);

// The fields of a "payload ..." result line: payload hex ("" when empty),
// padding, packet_length, MAC length on the wire, first two payload bytes
// as sent.
struct PeerPacket {
    bool ok = false;
    std::string payload;
    uint32_t padding = 0;
    uint32_t packetLength = 0;
    uint32_t macLength = 0;
    std::string head;
};
PeerPacket parsePeerPacket(const std::string& line);
// The lines of the peer's results that start with the prefix ("payload 5d"
// ...), in order.
std::vector<std::string> linesStarting(const std::vector<std::string>& results,
                                       const std::string& prefix);
// The payload of DISCONNECT as the transport sends it (reason, description,
// language "en"), as hex.
std::string sshDisconnectHex(uint32_t reason, const std::string& what);

// Whether the log holds exactly this line.
bool hasLine(const RecordingLog& log, const std::string& line);
// The bytes of a buffer as a string.
std::string str(const zavora::DataBuffer& db);

// The payload of a message as a DataBuffer.
void setBytes(zavora::DataBuffer& db, const Bytes& b);
std::string hexOf(const zavora::DataBuffer& db);

}  // namespace zvtest
