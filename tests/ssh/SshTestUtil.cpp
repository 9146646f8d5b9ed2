/*
 * Runs a scripted Python process as the far end of an SSH connection and puts the transport under
 * test in front of it. The peer's steps and the protection of both directions go to it as one JSON
 * file, and it reports back through a result file that the tests read as lines. One set of key
 * material feeds both the script and the transport, so the two ends agree only when a test gives
 * both the same seed and directions. The peer has to be started before a transport can attach to
 * its port, and its results are read last.
 */
#include "SshTestUtil.h"

#include <cctype>
#include <chrono>
#include <sstream>
#include <thread>

#include "core/log/LogNull.h"
#include "encoding/codec/SshMessage.h"
#include "support/TestPaths.h"

namespace zvtest {

using zavora::DataBuffer;
using zavora::SshTransport;

std::string sshDirJson(const SshDirConf& d, const SshKeys& k, bool c2s) {
    std::ostringstream o;
    // All 64 bytes of each key go out, whatever length the cipher takes. Names are pasted in
    // unescaped, so they must hold no quote or backslash.
    o << "{\"cipher\": \"" << d.cipher << "\", \"mac\": \"" << d.mac << "\", \"key\": \""
      << k.hex(c2s ? 2 : 3) << "\", \"iv\": \"" << k.hex(c2s ? 0 : 1) << "\", \"mackey\": \""
      << k.hex(c2s ? 4 : 5) << "\", \"zlib\": " << (d.zlib ? "true" : "false")
      << ", \"seq\": " << d.seq << "}";
    return o.str();
}

// stepsJson is inserted as it stands and must bring its own square brackets. Without keys, the
// material of seed 0 fills the script's key fields.
bool SshPythonPeer::start(const std::string& stepsJson, const SshDirConf& c2s,
                          const SshDirConf& s2c, const SshKeys* keys, int lingerMs) {
    SshKeys none(0);
    const SshKeys& k = keys != nullptr ? *keys : none;
    std::ostringstream o;
    o << "{\"c2s\": " << sshDirJson(c2s, k, true) << ", \"s2c\": " << sshDirJson(s2c, k, false)
      << ", \"linger_ms\": " << lingerMs << ", \"steps\": " << stepsJson << "}";
    const std::string script = m_dir.write("script.json", o.str());
    m_resultPath = m_dir.file("result.txt");
    const std::string peer = zvtest::sourceDir() + "/tests/ssh/ssh_peer.py";
    m_proc.logPath = m_dir.file("peer.log");
    const bool ok =
        m_proc.startListening({"/usr/bin/python3", peer, "{port}", script, m_resultPath});
    EXPECT_TRUE(ok) << TempDir::read(m_proc.logPath);
    return ok;
}

// The wait counts its 10 ms sleeps, not the clock, so it can run somewhat past timeoutMs. When the
// time runs out, whatever the file holds by then is returned. An empty result fails the test but
// still comes back, so check the size before indexing.
std::vector<std::string> SshPythonPeer::results(int timeoutMs) {
    for (int waited = 0; waited < timeoutMs && m_proc.running(); waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> lines = splitLines(TempDir::read(m_resultPath));
    if (lines.empty()) {
        ADD_FAILURE() << "peer output: " << TempDir::read(m_proc.logPath);
    }
    return lines;
}

TransportHolder::TransportHolder() : m_t(SshTransport::createNew()) {
    if (m_t != nullptr) {
        m_t->incRefCount();
    }
}

TransportHolder::~TransportHolder() {
    if (m_t != nullptr) {
        m_t->decRefCount();
    }
}

bool TransportHolder::attach(uint16_t port) {
    zavora::SocketParams sp(nullptr);
    zavora::LogNull log;
    m_t->setTimeoutMs(10000);
    return m_t->attachToPeer("127.0.0.1", port, "SSH-2.0-ZavoraTest", "SSH-2.0-PythonPeer", sp,
                             log);
}

bool TransportHolder::install(const SshDirConf& c2s, const SshDirConf& s2c, const SshKeys& keys,
                              zavora::SshCompressionId compC2S, zavora::SshCompressionId compS2C,
                              bool rekey) {
    SshTransport::NewKeys nk;
    nk.cipherC2S = sshCipherCode(c2s.cipher);
    nk.cipherS2C = sshCipherCode(s2c.cipher);
    nk.macC2S = sshMacCode(c2s.mac);
    nk.macS2C = sshMacCode(s2c.mac);
    // A nonzero id wins over the zlib flag: id 2 with zlib set gives 2, id 0 with zlib set gives
    // 1. Passing 0 therefore cannot switch compression off.
    nk.compC2S = compC2S != 0 ? compC2S : (c2s.zlib ? 1 : 0);
    nk.compS2C = compS2C != 0 ? compS2C : (s2c.zlib ? 1 : 0);
    for (int i = 0; i < 6; ++i) {
        // Only pointers are stored, so the caller's keys must stay alive through both calls below.
        nk.keys[i] = &keys.db[i];
    }
    nk.isRekey = rekey;
    zavora::LogNull log;
    return m_t->setNewKeysForTest(nk) && m_t->installNewKeys(log);
}

std::string cipherTestName(const char* cipher) {
    std::string out;
    // GoogleTest takes only letters, digits and underscores in parameter names: "aes256-ctr"
    // becomes "aes256ctr".
    for (const char* p = cipher; *p != '\0' && *p != '@'; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) {
            out += *p;
        }
    }
    return out;
}

std::string rowName(const ::testing::TestParamInfo<CipherMacRow>& info) {
    return cipherTestName(info.param.cipher);
}

zavora::SshCipherId sshCipherCode(const std::string& name) {
    for (const auto& c : zavora::ssh::kCipherTable) {
        if (name == c.name) {
            return c.id;
        }
    }
    // The test is marked failed, but the caller carries on with id 0.
    ADD_FAILURE() << "unknown cipher " << name;
    return 0;
}

zavora::SshMacId sshMacCode(const std::string& name) {
    for (const auto& m : zavora::ssh::kMacTable) {
        if (name == m.name) {
            return m.id;
        }
    }
    ADD_FAILURE() << "unknown MAC " << name;
    return 0;
}

PeerPacket parsePeerPacket(const std::string& line) {
    PeerPacket p;
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word != "payload") {
        return p;
    }
    in >> p.payload >> p.padding >> p.packetLength >> p.macLength >> p.head;
    // The peer writes "-" for an empty payload, as an empty field would vanish between spaces and
    // shift the rest.
    if (p.payload == "-") {
        p.payload.clear();
    }
    // Reaching the end of the line on the last field is fine; a missing or non-numeric field
    // leaves ok false.
    p.ok = !in.fail();
    return p;
}

std::string sshDisconnectHex(uint32_t reason, const std::string& what) {
    DataBuffer d;
    // Reason 11 with the text "ab" gives 01, 0000000b, 000000026162, 00000002656e.
    EXPECT_TRUE(zavora::SshMessage::pack_byte(1, d) && zavora::SshMessage::pack_uint32(reason, d) &&
                zavora::SshMessage::pack_string(what.c_str(), d) &&
                zavora::SshMessage::pack_string("en", d));
    return hexOf(d);
}

void setBytes(DataBuffer& db, const Bytes& b) {
    db.clear();
    EXPECT_TRUE(db.append(b.data(), static_cast<uint32_t>(b.size())));
}

std::string hexOf(const DataBuffer& db) { return toHex(db.getData(), db.getSize()); }

std::vector<std::string> linesStarting(const std::vector<std::string>& results,
                                       const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : results) {
        // rfind from position 0 can match only at the line's start.
        if (l.rfind(prefix, 0) == 0) {
            out.push_back(l);
        }
    }
    return out;
}

bool hasLine(const RecordingLog& log, const std::string& line) {
    for (const std::string& l : log.lines) {
        // The whole line must match, including its "error: " prefix.
        if (l == line) {
            return true;
        }
    }
    return false;
}

std::string str(const DataBuffer& db) {
    return std::string(reinterpret_cast<const char*>(db.getData()), db.getSize());
}

}  // namespace zvtest
