// SshTransport: algorithm negotiation (RFC 4253 section 7.1): the client's
// KEXINIT, the server's, the choice of every algorithm and the group sizes.

#include <cstring>

#include "core/base/CritSecExitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/AsciiChar.h"
#include "crypto/random/RandomSource.h"
#include "encoding/codec/SshMessage.h"
#include "ssh/SshTransport.h"

namespace zavora {

namespace {

// Builds the client's offer, matches it against the server's and leaves the result in m_kex for
// the rest of the exchange. buildKexInit picks preference lists by the settings and the server's
// version text, and stores them; sendKexInit sends the message and starts the exchange.
// parseServerKexInit walks those stored lists, so the offer must have been built before the
// server's message is parsed. computeGexSizes reads the chosen cipher and hash and so belongs
// after a successful parse. The choose methods take no lock themselves: parseServerKexInit holds
// the transport lock while they run.
constexpr uint8_t kMsgKexInit = 20;

// In this and the lists below the order is the preference: the first name the server also offers
// wins, so moving a name changes what is negotiated.
const char* const kKexDefault =
    "curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
    "diffie-hellman-group1-sha1,diffie-hellman-group14-sha1,"
    "diffie-hellman-group-exchange-sha256,diffie-hellman-group-exchange-sha1";
// Holds the same names as kKexDefault with the two fixed groups swapped, so group14 is tried
// before group1.
const char* const kKexGroup14First =
    "curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
    "diffie-hellman-group14-sha1,diffie-hellman-group1-sha1,"
    "diffie-hellman-group-exchange-sha256,diffie-hellman-group-exchange-sha1";
// Leaves out both group-exchange methods, so a server given this list can never be answered with a
// group request.
const char* const kKexNoGex =
    "curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
    "diffie-hellman-group14-sha1,diffie-hellman-group1-sha1";
const char* const kHostKeysRsaFirst =
    "ssh-rsa,ssh-dss,ecdsa-sha2-nistp256,rsa-sha2-256,rsa-sha2-512,ssh-ed25519";
const char* const kHostKeysDssFirst =
    "ssh-dss,ssh-rsa,ecdsa-sha2-nistp256,rsa-sha2-256,rsa-sha2-512,ssh-ed25519";
const char* const kCiphersOld =
    "aes128-cbc,twofish128-cbc,blowfish-cbc,3des-cbc,arcfour128,arcfour256";
const char* const kCiphersCbcFirst =
    "chacha20-poly1305@openssh.com,aes128-cbc,aes256-cbc,aes192-cbc,twofish256-cbc,"
    "twofish128-cbc,blowfish-cbc,3des-cbc,arcfour128,arcfour256,aes128-ctr,aes256-ctr,aes192-ctr";
// Despite the name, CBC and arcfour ciphers follow the CTR ones; what sets it apart from
// kCiphersCtrFirst is that chacha20-poly1305 is absent.
const char* const kCiphersCtrOnly =
    "aes128-ctr,aes256-ctr,aes192-ctr,aes128-cbc,aes256-cbc,aes192-cbc,twofish256-cbc,"
    "twofish128-cbc,blowfish-cbc,3des-cbc,arcfour128,arcfour256";
const char* const kCiphersCtrFirst =
    "chacha20-poly1305@openssh.com,aes128-ctr,aes256-ctr,aes192-ctr,aes128-cbc,aes256-cbc,"
    "aes192-cbc,twofish256-cbc,twofish128-cbc,blowfish-cbc,3des-cbc,arcfour128,arcfour256";
const char* const kMacsSha256First =
    "hmac-sha2-256,hmac-sha1,hmac-md5,hmac-sha2-512,hmac-ripemd160,hmac-sha1-96,none";
const char* const kMacsDefault =
    "hmac-sha1,hmac-md5,hmac-sha2-256,hmac-sha2-512,hmac-ripemd160,hmac-sha1-96,none";

// One name of a name-list (RFC 4251 section 5), in place in the list's
// text: the choice compares names where they stand and copies none, so it
// cannot run out of memory.
struct Name {
    // Points into the list's own text, which must outlive the Name. The text usually runs on past
    // the name, so every read has to be bounded by n.
    const char* p = nullptr;
    uint32_t n = 0;

    // Exactly the text (the names of the tables).
    bool is(const char* text) const {
        // public data: algorithm names
        return std::strlen(text) == n && std::memcmp(p, text, n) == 0;
    }
    // The same name, ASCII letters compared ignoring case.
    bool equalsNoCase(const Name& other) const {
        return other.n == n && asciiEqualsNoCase(p, other.p, n);
    }
};

// The names of a comma-separated list, in order: none for an empty text, an
// empty name where two commas meet or the list ends in one.
class NameWalk {
public:
    // Null and empty text both become null here, so next has a single end test and a null list
    // simply yields no names.
    explicit NameWalk(const char* text) : m_p(text != nullptr && *text != '\0' ? text : nullptr) {}
    bool next(Name& out) {
        if (m_p == nullptr) {
            return false;
        }
        // For "aes128-ctr,none" the comma stands 10 characters in, so the first name has length 10
        // and m_p moves to "none". The second call finds no comma, takes length 4 and sets m_p to
        // null, and the third returns false.
        const char* comma = std::strchr(m_p, ',');
        out.p = m_p;
        out.n = static_cast<uint32_t>(comma != nullptr ? comma - m_p : std::strlen(m_p));
        m_p = comma != nullptr ? comma + 1 : nullptr;
        return true;
    }

private:
    const char* m_p;
};

bool listHas(const char* list, const Name& name) {
    NameWalk walk(list);
    for (Name s; walk.next(s);) {
        if (s.equalsNoCase(name)) {
            return true;
        }
    }
    return false;
}

bool listHas(const char* list, const char* name) {
    return listHas(list, Name{name, static_cast<uint32_t>(std::strlen(name))});
}

bool contains(const StringBuffer& sb, const char* text) { return sb.containsSubstring(text); }

// The client's list entry the server's list holds first, in the client's
// order, compared ignoring case.
bool chooseFromLists(const char* client, const char* server, Name& out) {
    // The outer walk is over the client's list, so its order decides: client "a,b" against server
    // "b,a" gives "a". The result points into the client's text, and out is left untouched when
    // nothing matches.
    NameWalk mine(client);
    for (Name c; mine.next(c);) {
        if (listHas(server, c)) {
            out = c;
            return true;
        }
    }
    return false;
}

// A name as text for the log.
void logNameText(LogBase& log, const char* tag, const Name& name) {
    // A Name has no terminator of its own, so it is copied into a buffer before it is logged.
    StringBuffer sb;
    (void)sb.appendN(name.p, name.n);
    log.logDataSb(tag, sb);
}

}  // namespace

// ---------------------------------------------------------------------------
// Negotiation

SshTransport::KexChoice SshTransport::getKexChoice() {
    // The choice is returned by value, so the caller gets a consistent copy that a later exchange
    // cannot change under it.
    CritSecExitor lock(this);
    return m_kex.choice;
}

bool SshTransport::buildKexInit(DataBuffer& out, LogBase& log) {
    // sendKexInit already holds this lock when it calls here, so the lock has to be re-entrant.
    CritSecExitor lock(this);
    out.clear();
    uint8_t cookie[16];
    if (!genRandomFill(16, cookie)) {
        log.logError("Failed to generate random bytes.");
        return false;
    }
    std::memcpy(m_kex.cookie, cookie, 16);

    // The version tests below need the server's identification text already stored; with an empty
    // one none of them matches and the general lists are used.
    const StringBuffer& v = m_settings.serverVersion;
    const char* kex = kKexDefault;
    if (contains(v, "Cleo") || contains(v, "Erlang") || contains(v, "wodFTPD 3") ||
        contains(v, "SSHD-CORE-0")) {
        kex = kKexGroup14First;
    } else if (contains(v, "7.7.1.0_openssh") && !contains(v, "7.7.1.0_openssh TDI")) {
        kex = kKexNoGex;
    }
    const char* hostKeys = m_settings.preferRsaHostKey ? kHostKeysRsaFirst : kHostKeysDssFirst;
    StringBuffer ciphers;
    // The cases are tested in order: a forced list beats every version rule and is offered as it
    // stands, and the list for CoreFTP is reached only when ctrFirst is set.
    if (!m_settings.forcedCipherList.isEmpty()) {
        ciphers.append(m_settings.forcedCipherList.getUtf8());
    } else if (contains(v, "wodFTPD 2.1.4")) {
        ciphers.append(kCiphersOld);
    } else if (!m_settings.ctrFirst) {
        ciphers.append(kCiphersCbcFirst);
    } else if (contains(v, "SSH-2.0-CoreFTP-0.3")) {
        ciphers.append(kCiphersCtrOnly);
    } else {
        ciphers.append(kCiphersCtrFirst);
    }
    const char* macs = contains(v, "SSH-2.0-CoreFTP-0.3") ? kMacsSha256First : kMacsDefault;
    // The setting itself is changed, not just a local value, because chooseCompression reads it
    // later and must agree with what was offered here. The change also lasts into later exchanges.
    if (contains(v, "S-Filer Portal Server version 4")) {
        m_settings.allowCompression = false;
    }
    if (contains(v, "SSH-2.0-Unknown")) {
        m_settings.allowCompression = true;
    }
    const char* comp = m_settings.allowCompression ? "zlib,zlib@openssh.com,none" : "none";
    // Strict key exchange is offered in the KEXINIT of the first exchange
    // only (the one whose H becomes the session id); it is never chosen.
    StringBuffer kexOffered;
    // The session id is empty until the first exchange has produced one, so a re-exchange sends
    // the list without the strict marker.
    const bool first = m_kex.sessionId.getSize() == 0;
    bool ok = kexOffered.append(kex) &&
              (!first || (kexOffered.append(",") && kexOffered.append(ssh::kStrictKexClient)));

    // The order is fixed by the protocol: type, cookie, key exchange, host key, then ciphers,
    // MACs, compression and languages, each twice for the two directions, and last the follow flag
    // and the reserved word. The stored kexPref is the list without the strict marker, which is
    // how the marker stays out of the choice.
    ok = ok && SshMessage::pack_byte(kMsgKexInit, out) && out.append(cookie, 16) &&
         SshMessage::pack_sb(kexOffered, out) && SshMessage::pack_string(hostKeys, out) &&
         SshMessage::pack_sb(ciphers, out) && SshMessage::pack_sb(ciphers, out) &&
         SshMessage::pack_string(macs, out) && SshMessage::pack_string(macs, out) &&
         SshMessage::pack_string(comp, out) && SshMessage::pack_string(comp, out) &&
         SshMessage::pack_string("", out) && SshMessage::pack_string("", out) &&
         SshMessage::pack_byte(0, out) && SshMessage::pack_uint32(0, out) &&
         m_kex.kexPref.setString(kex) && m_kex.hostKeyPref.setString(hostKeys) &&
         m_kex.cipherPref.setString(ciphers.getString()) && m_kex.macPref.setString(macs);
    // One test covers the whole chain: the first append that fails stops the rest, and out may
    // then hold part of a message, so it must not be sent on false.
    if (!ok) {
        log.logError("Out of memory.");
        return false;
    }
    if (log.m_verboseLogging) {
        log.logDataSb("kexPrefList", kexOffered);
        log.logDataBool("preferRsaHostKeyAlgorithm", m_settings.preferRsaHostKey);
        log.logData("hostKeyPrefList", hostKeys);
        log.logDataSb("cipherPrefList", ciphers);
        log.logData("macPrefList", macs);
        log.logDataBool("allowCompression", m_settings.allowCompression);
    }
    return true;
}

bool SshTransport::sendKexInit(SocketParams& sp, LogBase& log) {
    // Our KEXINIT and the start of the exchange go together under the send
    // lock: no channel data slips in between.
    CritSecExitor lock(this);
    // Taken after the transport lock. Code that needs both must keep this order, or two threads
    // could each hold one lock and wait for the other.
    CritSecExitor send(&m_sendLock);
    DataBuffer payload;
    if (!buildKexInit(payload, log)) {
        return false;
    }
    m_kex.ic.clear();
    // The copy is made before the send, so running out of memory here leaves nothing sent and the
    // exchange not started.
    if (!m_kex.ic.appendDb(payload)) {
        log.logError("Out of memory.");
        return false;
    }
    uint32_t total = 0;
    if (!sendMessage("KEXINIT", nullptr, payload, total, sp, log)) {
        log.logError("Error sending KEXINIT message to server");
        return false;
    }
    // RFC 4253 section 7.1: from here until the new keys, only the messages
    // of the transport and the exchange go out.
    m_kex.begin();
    return true;
}

bool SshTransport::chooseCipher(const char* server, SshCipherId& out, LogBase& log) {
    out = ssh::kCipherNone;
    // A name the table does not know (a forced list can hold one) is passed
    // over: choosing it would leave the direction unencrypted.
    NameWalk mine(m_kex.cipherPref.getString());
    // Unlike chooseFromLists, the walk goes on after a shared name that has no table entry. With a
    // forced list "foo,aes128-ctr" and a server offering both, "foo" is logged and the next name
    // is tried.
    for (Name c; mine.next(c);) {
        if (!listHas(server, c)) {
            continue;
        }
        for (const ssh::CipherInfo& info : ssh::kCipherTable) {
            // The table is matched exactly while the server's list is matched ignoring case, so a
            // forced name in other letter case can be shared with the server and still be passed
            // over.
            if (info.id != ssh::kCipherNone && c.is(info.name)) {
                out = info.id;
                return true;
            }
        }
        logNameText(log, "unrecognizedCryptAlg", c);
    }
    log.logError("No matching crypt algorithms supported.");
    return false;
}

bool SshTransport::chooseMac(const char* server, SshMacId& out, LogBase& log) {
    out = ssh::kMacNone;
    Name chosen;
    // "none" ends both MAC lists, so it is chosen only when the server shares no other name in
    // them.
    if (!chooseFromLists(m_kex.macPref.getString(), server, chosen)) {
        log.logError("No matching mac algorithms supported.");
        return false;
    }
    for (const ssh::MacInfo& info : ssh::kMacTable) {
        if (chosen.is(info.name)) {
            out = info.id;
            return true;
        }
    }
    logNameText(log, "unrecognizedMacAlg", chosen);
    return true;
}

bool SshTransport::chooseCompression(const char* server, SshCompressionId& out) {
    const bool allow = m_settings.allowCompression;
    if (allow && listHas(server, "zlib")) {
        out = ssh::kCompressZlib;
        m_kex.choice.delayedCompression = false;
        return true;
    }
    if (allow && listHas(server, "zlib@openssh.com")) {
        out = ssh::kCompressZlibDelayed;
        m_kex.choice.delayedCompression = true;
        return true;
    }
    out = ssh::kCompressNone;
    return listHas(server, "none");
}

bool SshTransport::chooseKex(const char* server, LogBase& log) {
    // Cleared first, so a failed negotiation does not leave the method of an earlier exchange in
    // place.
    m_kex.choice.kex = ssh::kKexNone;
    Name chosen;
    if (!chooseFromLists(m_kex.kexPref.getString(), server, chosen)) {
        return false;
    }
    for (const ssh::KexInfo& k : ssh::kKexTable) {
        if (chosen.is(k.name)) {
            m_kex.choice.kex = k.id;
            // The hash is stored with the method because computeGexSizes limits its sizes by it.
            m_kex.hash = k.hash;
            return true;
        }
    }
    log.logError("Unsupported KEX algorithm.");
    logNameText(log, "kexAlg", chosen);
    return false;
}

bool SshTransport::chooseHostKey(const char* server, LogBase& log) {
    m_kex.choice.hostKeyAlg = ssh::kHostKeyNone;
    Name chosen;
    if (!chooseFromLists(m_kex.hostKeyPref.getString(), server, chosen)) {
        return false;
    }
    for (const ssh::HostKeyAlgInfo& h : ssh::kHostKeyAlgTable) {
        if (chosen.is(h.name)) {
            m_kex.choice.hostKeyAlg = h.id;
            return true;
        }
    }
    log.logError("Unsupported host key algorithm.");
    logNameText(log, "hostKeyAlg", chosen);
    return false;
}

bool SshTransport::parseServerKexInit(const DataBuffer& payload, int32_t& failCode, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "parseServerKexInit");
    // Stays 0 when memory runs out or the message does not parse, so a false return with code 0
    // means the negotiation itself was never reached.
    failCode = 0;
    m_kex.is.clear();
    if (!m_kex.is.appendDb(payload)) {
        log.logError("Out of memory.");
        return false;
    }
    // The size is tested first, since an empty payload has no type byte to read.
    if (payload.getSize() == 0 || payload.getData()[0] != kMsgKexInit) {
        log.logError("Unexpected message received.  Expected KEXINIT.");
        log.logData("msgType", payload.getSize() == 0 ? "" : messageName(payload.getData()[0]));
        log.logDataHexDb("payload", payload);
        return false;
    }
    // The type byte, the cookie, ten name-lists, first_kex_packet_follows
    // (not used; the reserved word is not read).
    SshReader in(payload, 1);
    StringBuffer texts[10];
    bool ok = in.skip(16);
    for (int i = 0; ok && i < 10; ++i) {
        ok = in.text(texts[i]);
    }
    uint8_t follows = 0;
    if (!ok || !in.byte(follows)) {
        // Kept for kexFailed in the message loop, which ends the session with a "Malformed" text
        // when this is set and as a failed key exchange otherwise.
        m_kex.malformed = in.malformed();
        log.logError("Error in KEXINIT message from server");
        return false;
    }
    static const char* const kSessionNames[8] = {
        "TRAN* Key Algorithms: ", "TRAN* Host Key Algorithms: ",
        "TRAN* Out Encryption: ", "TRAN* In Encryption: ",
        "TRAN* Out MAC: ",        "TRAN* In MAC: ",
        "TRAN* Out Compress: ",   "TRAN* In Compress: "};
    {
        LogContextExitor group(log, "KeyExchangeAlgs");
        for (int i = 0; i < 8; ++i) {
            sessionLogAppend(kSessionNames[i], texts[i].getString(), "\r\n");
            // The offset skips the six characters of "TRAN* ", so the session log gets the prefix
            // and the ordinary log does not.
            log.logDataSb(kSessionNames[i] + 6, texts[i]);
        }
    }

    // Only the first exchange's KEXINIT says whether the server keeps
    // strict key exchange; the name means nothing in a later one.
    m_kex.serverOffersStrict = listHas(texts[0].getString(), ssh::kStrictKexServer);

    KexChoice& c = m_kex.choice;
    // A re-exchange reuses this structure, so the old choices are cleared. The delayed flag needs
    // it most: chooseCompression does not touch it when it settles on "none".
    c.cipherC2S = c.cipherS2C = ssh::kCipherNone;
    c.macC2S = c.macS2C = ssh::kMacNone;
    c.compC2S = c.compS2C = ssh::kCompressNone;
    c.delayedCompression = false;

    auto logName = [&log](const char* name, const char* value) { log.logData(name, value); };
    // Lists 2, 4 and 6 are client to server and 3, 5 and 7 server to client. Every choice is
    // attempted even after one fails, so the log shows each mismatch; failCode keeps the last one,
    // so a cipher failure (4) followed by a host key failure (2) reports 2.
    if (!chooseCipher(texts[3].getString(), c.cipherS2C, log)) {
        log.logError("Unable to agree upon server-to-client encryption algorithm.");
        failCode = 4;
    }
    logName("ChosenIncomingEncryption", ssh::cipherInfo(c.cipherS2C).name);
    if (!chooseCipher(texts[2].getString(), c.cipherC2S, log)) {
        log.logError("Unable to agree upon client-to-server encryption algorithm.");
        failCode = 4;
    }
    logName("ChosenOutgoingEncryptoin", ssh::cipherInfo(c.cipherC2S).name);
    if (!chooseMac(texts[5].getString(), c.macS2C, log)) {
        log.logError("Unable to agree upon server-to-client MAC algorithm.");
        failCode = 5;
    }
    logName("ChosenIncomingMac", ssh::macInfo(c.macS2C).name);
    if (!chooseMac(texts[4].getString(), c.macC2S, log)) {
        log.logError("Unable to agree upon client-to-server MAC algorithm.");
        failCode = 5;
    }
    logName("ChosenOutgoingMac", ssh::macInfo(c.macC2S).name);
    // Indexed by the compression id, so the order has to match the values of the ids.
    static const char* const kCompNames[3] = {"none", "zlib", "zlib@openssh.com"};
    if (!chooseCompression(texts[7].getString(), c.compS2C)) {
        log.logError("Unable to agree upon server-to-client compression algorithm.");
        failCode = 1;
    }
    logName("ChosenIncomingCompression", kCompNames[c.compS2C]);
    if (!chooseCompression(texts[6].getString(), c.compC2S)) {
        log.logError("Unable to agree upon client-to-server compression algorithm.");
        failCode = 1;
    }
    logName("ChosenOutgoingCompression", kCompNames[c.compC2S]);
    if (!chooseKex(texts[0].getString(), log)) {
        log.logError("Unable to agree upon key exchange algorithm.");
        failCode = 3;
    } else {
        // kexInfo gives a pointer that onKexReply tests for null; here the id has just been taken
        // from kKexTable, which is why the name is logged only on success.
        logName("ChosenKexAlgorithm", ssh::kexInfo(c.kex)->name);
    }
    if (!chooseHostKey(texts[1].getString(), log)) {
        log.logError("Unable to agree upon host key algorithm.");
        failCode = 2;
    } else {
        // This needs the table's ids to run from 1 in table order. It is reached only on success,
        // when the id came from that table.
        logName("ChosenHostKeyAlgorithm", ssh::kHostKeyAlgTable[c.hostKeyAlg - 1].name);
    }
    return failCode == 0;
}

void SshTransport::computeGexSizes(uint32_t& numBits, uint32_t& pbits) {
    CritSecExitor lock(this);
    // The starting size follows the client-to-server cipher alone; the cipher of the other
    // direction is not consulted.
    switch (m_kex.choice.cipherC2S) {
        case ssh::kCipherAes256Cbc:
        case ssh::kCipherTwofish256Cbc:
        case ssh::kCipherArcfour256:
        case ssh::kCipherAes256Ctr:
            numBits = 256;
            break;
        case ssh::kCipher3desCbc:
            numBits = 192;
            break;
        case ssh::kCipherChaChaPoly:
            numBits = 512;
            break;
        default:
            numBits = 128;
            break;
    }
    // Zero marks the group size as not yet set, so the formula at the end fills it in unless a
    // case below has done so.
    pbits = 0;
    switch (m_kex.hash) {
        case ssh::kKexHashSha256:
            // The wanted size is capped at what the hash yields: ChaCha's 512 becomes 256 under
            // SHA-256.
            numBits = numBits > 256 ? 256 : numBits;
            break;
        case ssh::kKexHashSha384:
            if (numBits > 384) {
                numBits = 384;
                pbits = 16384;
            }
            break;
        // No cap is needed, as 512 is the largest value the cipher switch gives.
        case ssh::kKexHashSha512:
            break;
        default:
            numBits = numBits > 160 ? 160 : numBits;
            break;
    }
    if (pbits == 0) {
        // Each further 64 bits doubles the group size: 128 gives 1024, 160 and 192 give 2048, 256
        // gives 4096 and 512 gives 65536. Subtracting 1 keeps exact multiples in the lower step,
        // so 256 shifts by 3 and not 4. It cannot wrap, since numBits is at least 128 here.
        pbits = 512u << ((numBits - 1) / 64);
    }
}

}  // namespace zavora
