#pragma once
// The key-exchange methods of the SSH transport behind one interface, one
// file each: curve25519-sha256@libssh.org (SshKexCurve25519.cpp), ECDH on
// the NIST curves of RFC 5656 (SshKexEcdh.cpp), Diffie-Hellman over the
// fixed Oakley groups of RFC 4253 section 8 (SshKexDh.cpp) and group
// exchange of RFC 4419 (SshKexGex.cpp); and the check of the server's
// host-key signature that ends every exchange (SshHostKey.cpp).

#include <cstdint>
#include <memory>

#include "ssh/SshAlgorithms.h"

namespace zavora {

class DataBuffer;
class LogBase;
class SshReader;
class SshSessionLog;
class StringBuffer;
class ZavoraDh;
class _zvEccKey;

// What a method takes from the negotiation (SshTransport::computeGexSizes).
struct SshKexParams {
    SshKexId kex = ssh::kKexNone;
    // Key bits the exchange must give; the Diffie-Hellman methods draw x of
    // 8 x numBits bits.
    uint32_t numBits = 0;
    // Group size a group exchange asks for.
    uint32_t pbits = 0;
    // Group exchange with the one-number request (message 30).
    bool oldGex = false;
};

// One run of one method, made when the server's KEXINIT has been read and
// dropped when the exchange ends. It writes the client's messages, reads
// the server's value from the reply and computes the shared secret K,
// keeping its ephemeral secrets (wiped when it goes). The transport reads
// the fields common to every method (the type byte, K_S, the signature),
// sends what the method writes and keeps the order of the steps.
//
// Messages are read with an SshReader: a method that fails because a field
// did not fit leaves the reader failed (malformed()), so the transport can
// tell a malformed message from a value that is refused.
class SshKexMethod {
public:
    virtual ~SshKexMethod() = default;

    // The client's first message (from its type byte on) and its name in
    // the session log.
    virtual bool start(DataBuffer& msg, const char*& name, LogBase& log) = 0;
    // Whether a KEX_DH_GEX_GROUP is the next message the method expects
    // (group exchange until its group has come).
    virtual bool expectsGroup() const { return false; }
    // KEX_DH_GEX_GROUP, read from after its type byte, and the client's
    // answer to it. Methods other than group exchange refuse it.
    virtual bool group(SshReader& in, DataBuffer& msg, const char*& name, LogBase& log);
    // The server's value in its reply (read from after K_S): f or Q_S. On
    // success K is appended to k as an mpint and the method's fields of the
    // exchange hash (those between K_S and K) to hashFields.
    virtual bool reply(SshReader& in, DataBuffer& hashFields, DataBuffer& k, LogBase& log) = 0;
};

// The method of the chosen code; null for a code without one (logged as
// "Unexpected key exchange algorithm!") or when memory runs out.
std::unique_ptr<SshKexMethod> newSshKexMethod(const SshKexParams& params, LogBase& log);

// One factory per method file.
std::unique_ptr<SshKexMethod> newSshKexCurve25519();
// curve: "secp256r1", "secp384r1" or "secp521r1".
std::unique_ptr<SshKexMethod> newSshKexEcdh(const char* curve);
// Oakley group 2 or 14.
std::unique_ptr<SshKexMethod> newSshKexDh(int oakleyGroup, uint32_t numBits);
std::unique_ptr<SshKexMethod> newSshKexGex(uint32_t numBits, uint32_t pbits, bool oldGex);

// The group sizes a group exchange accepts (RFC 4419 section 3).
constexpr uint32_t kSshGexMin = 1024;
constexpr uint32_t kSshGexMax = 8192;

// What the two Diffie-Hellman methods share (SshKexDh.cpp). sshDhInit draws
// x of 8 x numBits bits (numBits in 1..10000, else "Invalid number of bits
// for e.") and writes the type byte and mpint e. sshDhReply reads f, computes
// K = f^x mod p (f must lie in 2..p-2) and appends e and f to hashFields and K
// to k.
bool sshDhInit(ZavoraDh& dh, uint8_t type, uint32_t numBits, DataBuffer& msg, LogBase& log);
bool sshDhReply(ZavoraDh& dh, SshReader& in, DataBuffer& hashFields, DataBuffer& k, LogBase& log);

// An uncompressed point (04 || X || Y) on the named curve into a public key
// (SshKexEcdh.cpp); false for another form or length.
bool sshLoadEcPoint(const char* curve, const uint8_t* q, uint32_t n, _zvEccKey& key, LogBase& log);

// Checks the server's signature of the exchange hash h with its host key
// (RFC 4253 section 6.6; RFC 5656; RFC 8332; RFC 8709) for the negotiated
// algorithm. fingerprint is set anew ("<type> <bits> <MD5 of K_S>", empty
// when the key cannot be read); a verified signature adds a line to the
// session log. False, with the reason in the log, when the key or the
// signature cannot be read or the signature does not verify.
bool sshVerifyHostKey(SshHostKeyAlgId alg, const DataBuffer& hostKey, const DataBuffer& sig,
                      const DataBuffer& h, StringBuffer& fingerprint, SshSessionLog& sessionLog,
                      LogBase& log);

}  // namespace zavora
