/*
 * Drives the client side of an SSH login step by step on the calling thread. sshConnectAndAuth
 * attaches the transport, swaps identification lines on the bare socket, runs the first key
 * exchange and then authenticates; each step relies on the state the one before left in the
 * transport, and the first failure ends the chain. Incoming packets pass through readNext, which
 * drops the ones that may arrive at any moment, so the steps can check just the message type they
 * expect.
 */
#include "support/SshConnector.h"

#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/pk/RsaOperations.h"
#include "crypto/pk/rsa_key.h"
#include "encoding/codec/SshMessage.h"
#include "net/socket/ZavoraSocket.h"
#include "ssh/SshTransport.h"

namespace zvtest {

using zavora::DataBuffer;
using zavora::LogBase;
using zavora::SshMessage;
using zavora::SshTransport;

namespace {

// Reads packets until one that is not IGNORE, DEBUG or a banner.
bool readNext(SshTransport& t, DataBuffer& payload, unsigned timeoutMs, zavora::SocketParams& sp,
              LogBase& log) {
    // The count bounds a peer that sends nothing but skippable packets; the timeout applies to
    // each read, not to the whole loop.
    for (int i = 0; i < 100; ++i) {
        if (!t.readSshPacket(payload, false, timeoutMs, sp, log)) {
            return false;
        }
        // An empty payload has no type byte. Skipping it here lets callers read getData()[0]
        // unchecked after a true result.
        if (payload.getSize() == 0) {
            continue;
        }
        const uint8_t type = payload.getData()[0];
        if (type != 2 && type != 4 && type != 53) {
            return true;
        }
    }
    return false;
}

bool send(SshTransport& t, const char* name, const DataBuffer& payload, zavora::SocketParams& sp,
          LogBase& log) {
    uint32_t total = 0;
    return t.sendMessage(name, nullptr, payload, total, sp, log);
}

// RFC 4253 section 4.2: lines before the one starting "SSH-" are skipped;
// a line has at most 255 bytes with its CR LF.
bool exchangeIdentification(SshTransport& t, const SshConnectOptions& o, zavora::SocketParams& sp,
                            LogBase& log) {
    zavora::ZavoraSocket* sock = t.getUnderlyingSocket();
    if (sock == nullptr) {
        return false;
    }
    // This goes straight to the socket because packet framing starts only after both
    // identification lines.
    std::string line = o.clientVersion + "\r\n";
    uint32_t sent = 0;
    if (!sock->sendBytes(reinterpret_cast<const uint8_t*>(line.data()),
                         static_cast<uint32_t>(line.size()), 0, false, false, o.timeoutMs, sent, sp,
                         log)) {
        return false;
    }
    for (int i = 0; i < 50; ++i) {
        DataBuffer db;
        if (!sock->receiveLine(db, o.timeoutMs, sp, log) || db.getSize() > 255) {
            return false;
        }
        std::string s(reinterpret_cast<const char*>(db.getData()), db.getSize());
        // The line end is not part of the version string that both sides hash in the key exchange,
        // so leaving it on would make the exchange hashes differ.
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
            s.pop_back();
        }
        if (s.rfind("SSH-", 0) == 0) {
            t.setServerVersion(s.c_str());
            return true;
        }
    }
    return false;
}

}  // namespace

bool sshFirstKeyExchange(SshTransport& t, unsigned timeoutMs, zavora::SocketParams& sp,
                         LogBase& log) {
    zavora::SshReadParams rp;
    DataBuffer payload;
    // The server's first packet that is not skipped must be its KEXINIT (20); its payload is what
    // startKeyExchange negotiates from.
    if (!t.sendKexInit(sp, log) || !readNext(t, payload, timeoutMs, sp, log) ||
        payload.getData()[0] != 20 || !t.startKeyExchange(payload, false, sp, log)) {
        return false;
    }
    // Message 31 has two meanings: the group in a group exchange, the server's reply in the other
    // methods. Only the negotiated method tells them apart.
    const bool gex = t.getKexChoice().kex == zavora::ssh::kKexGexSha1 ||
                     t.getKexChoice().kex == zavora::ssh::kKexGexSha256;
    // A group exchange takes three packets here (31, 33, 21) and the other methods two (31, 21),
    // so four rounds are enough. A type not handled below leaves `ok` false and ends the exchange.
    for (int i = 0; i < 4; ++i) {
        if (!readNext(t, payload, timeoutMs, sp, log)) {
            return false;
        }
        const uint8_t type = payload.getData()[0];
        bool ok = false;
        if (type == 31 && gex) {
            ok = t.rekeyKexDhGexGroup(payload, rp, sp, log);
        } else if (type == 31 || type == 33) {
            ok = t.rekeyKexDhReply(payload, rp, sp, log);
        } else if (type == 21) {
            return t.rekeyNewKeys(payload, rp, sp, log);
        }
        if (!ok) {
            return false;
        }
    }
    return false;
}

namespace {

bool authenticate(SshTransport& t, const SshConnectOptions& o, zavora::SocketParams& sp,
                  LogBase& log) {
    DataBuffer msg;
    // SERVICE_REQUEST is 5 and the server must answer with SERVICE_ACCEPT, 6.
    SshMessage::pack_byte(5, msg);
    SshMessage::pack_string("ssh-userauth", msg);
    if (!send(t, "SERVICE_REQUEST", msg, sp, log) || !readNext(t, msg, o.timeoutMs, sp, log) ||
        msg.getData()[0] != 6) {
        return false;
    }
    // The public key blob: "ssh-rsa", e, n.
    DataBuffer blob;
    SshMessage::pack_string("ssh-rsa", blob);
    zavora::writeSshMpint(o.key->e, blob);
    zavora::writeSshMpint(o.key->n, blob);

    DataBuffer body;
    SshMessage::pack_byte(50, body);
    SshMessage::pack_string(o.user.c_str(), body);
    SshMessage::pack_string("ssh-connection", body);
    SshMessage::pack_string("publickey", body);
    // The byte 1 is the boolean that says a signature follows; 0 would only ask whether the key is
    // acceptable.
    SshMessage::pack_byte(1, body);
    SshMessage::pack_string("rsa-sha2-256", body);
    SshMessage::pack_db(blob, body);

    DataBuffer signedData;
    // The signature covers the session id as a length-prefixed string, then the request up to and
    // including the key blob. Hence `body` gets its signature only after this copy is signed; the
    // session id ties the signature to this connection.
    SshMessage::pack_db(t.sessionId(), signedData);
    signedData.appendDb(body);
    uint8_t digest[zavora::kMaxHashLen];
    zavora::hashBytesRaw(signedData.getData(), signedData.getSize(), 7, digest);
    DataBuffer sig;
    if (!zavora::padAndSignHash(digest, 32, 1, 7, -1, *o.key, 1, true, sig, log)) {
        return false;
    }
    DataBuffer sigBlob;
    SshMessage::pack_string("rsa-sha2-256", sigBlob);
    SshMessage::pack_db(sig, sigBlob);
    SshMessage::pack_db(sigBlob, body);
    // Only USERAUTH_SUCCESS (52) counts; a refusal or a demand for a further method ends in false.
    if (!send(t, "USERAUTH_REQUEST", body, sp, log) || !readNext(t, msg, o.timeoutMs, sp, log) ||
        msg.getData()[0] != 52) {
        return false;
    }
    // Delayed compression takes effect once authentication has succeeded, so it must be switched
    // on before the next packet is handled.
    t.activateDelayedCompression(log);
    return true;
}

}  // namespace

bool sshConnectAndAuth(SshTransport& t, const SshConnectOptions& o, zavora::SocketParams& sp,
                       LogBase& log) {
    // The key is checked first because authenticate dereferences it without a check of its own.
    if (o.key == nullptr ||
        !t.attachToPeer(o.host.c_str(), o.port, o.clientVersion.c_str(), "", sp, log) ||
        !exchangeIdentification(t, o, sp, log) || !sshFirstKeyExchange(t, o.timeoutMs, sp, log) ||
        !authenticate(t, o, sp, log)) {
        return false;
    }
    // Set last, since the first KEXINIT is read and answered by the explicit steps above.
    t.setAnswerKexInit(true);
    return true;
}

}  // namespace zvtest
