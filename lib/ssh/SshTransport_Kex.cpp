// SshTransport: algorithm negotiation (the KEXINIT pair), the key-exchange
// methods, host-key verification and the derivation of the session keys.

#include <cstring>

#include "core/base/CritSecExitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/SecureZero.h"
#include "crypto/ec/Curve25519.h"
#include "crypto/ec/Ed25519.h"
#include "crypto/ec/zvEccKey.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/pk/DsaVerify.h"
#include "crypto/pk/RsaOperations.h"
#include "crypto/pk/dsa_key.h"
#include "crypto/pk/rsa_key.h"
#include "crypto/random/RandomSource.h"
#include "crypto/random/zvPrng.h"
#include "encoding/codec/SshMessage.h"
#include "ssh/SshTransport.h"

namespace zavora {

namespace {

constexpr uint8_t kMsgKexInit = 20;
constexpr uint8_t kMsgNewKeys = 21;
constexpr uint8_t kMsgGexRequestOld = 30;
constexpr uint8_t kMsgKexDhInit = 30;
constexpr uint8_t kMsgGexInit = 32;
constexpr uint8_t kMsgGexRequest = 34;

constexpr uint32_t kGexMin = 1024;
constexpr uint32_t kGexMax = 8192;

const char* const kKexDefault =
    "curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
    "diffie-hellman-group1-sha1,diffie-hellman-group14-sha1,"
    "diffie-hellman-group-exchange-sha256,diffie-hellman-group-exchange-sha1";
const char* const kKexGroup14First =
    "curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
    "diffie-hellman-group14-sha1,diffie-hellman-group1-sha1,"
    "diffie-hellman-group-exchange-sha256,diffie-hellman-group-exchange-sha1";
const char* const kKexNoGex =
    "curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
    "diffie-hellman-group14-sha1,diffie-hellman-group1-sha1";
const char* const kHostKeysRsaFirst =
    "ssh-rsa,ssh-dss,ecdsa-sha2-nistp256,rsa-sha2-256,rsa-sha2-512,ssh-ed25519";
const char* const kHostKeysDssFirst =
    "ssh-dss,ssh-rsa,ecdsa-sha2-nistp256,rsa-sha2-256,rsa-sha2-512,ssh-ed25519";
const char* const kCiphersOld = "aes128-cbc,twofish128-cbc,blowfish-cbc,3des-cbc,arcfour128,arcfour256";
const char* const kCiphersCbcFirst =
    "chacha20-poly1305@openssh.com,aes128-cbc,aes256-cbc,aes192-cbc,twofish256-cbc,"
    "twofish128-cbc,blowfish-cbc,3des-cbc,arcfour128,arcfour256,aes128-ctr,aes256-ctr,aes192-ctr";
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

void splitList(const char* text, std::vector<std::string>& out) {
    out.clear();
    std::string cur;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == ',') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(*p);
        }
    }
    if (!cur.empty() || (text[0] != '\0')) {
        out.push_back(cur);
    }
}

bool equalsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

bool listHas(const std::vector<std::string>& list, const char* name) {
    for (const std::string& s : list) {
        if (equalsNoCase(s, name)) {
            return true;
        }
    }
    return false;
}

bool contains(const StringBuffer& sb, const char* text) { return sb.containsSubstring(text); }

// Reads a name-list and splits it at commas.
bool readNameList(const DataBuffer& msg, uint32_t& pos, std::vector<std::string>& out,
                  StringBuffer& text) {
    if (!SshMessage::parseString(msg, pos, text)) {
        return false;
    }
    splitList(text.getString(), out);
    return true;
}

// One string of a blob, without logging.
bool readBlobString(const DataBuffer& blob, uint32_t& pos, DataBuffer& out) {
    uint32_t len = 0;
    if (!SshMessage::parseUint32(blob, pos, len) || len > blob.getSize() - pos) {
        return false;
    }
    out.clear();
    return out.append(blob.getData() + pos, len) && ((pos += len), true);
}

// The library's global random source as a generator object, for the ECDH
// keys.
class GlobalSourcePrng : public _zvPrng {
public:
    bool prngInitialize(LogBase& /*log*/) override { return randomSourceEnsureInit(); }
    bool genRandom(uint32_t n, DataBuffer& out, LogBase& log) override {
        return genRandomBytesLogged(n, out, log);
    }
};

// An uncompressed point (04 || X || Y) into a public key on the curve.
bool loadUncompressedPoint(const char* curve, const DataBuffer& q, _zvEccKey& key, LogBase& log) {
    key.clearEccKey();
    if (!key.m_curve.loadCurveByName(curve, log)) {
        return false;
    }
    const uint32_t bs = key.m_curve.m_byteSize;
    if (q.getSize() != 1 + 2 * bs || q.getData()[0] != 4) {
        return false;
    }
    const uint8_t one = 1;
    key.m_keyType = 0;
    return key.m_point.x.loadUnsignedBytes(q.getData() + 1, static_cast<int>(bs)) &&
           key.m_point.y.loadUnsignedBytes(q.getData() + 1 + bs, static_cast<int>(bs)) &&
           key.m_point.z.loadUnsignedBytes(&one, 1);
}

// A coordinate left-padded to the curve's byte size.
bool appendPadded(const mp_int& v, uint32_t size, DataBuffer& out) {
    const int n = v.unsignedByteCount();
    if (n < 0 || static_cast<uint32_t>(n) > size) {
        return false;
    }
    uint8_t buf[80] = {};
    if (size > sizeof buf) {
        return false;
    }
    return v.storeUnsignedBytes(buf + (size - static_cast<uint32_t>(n)),
                                static_cast<uint32_t>(n)) == mp_int::Ok &&
           out.append(buf, size);
}

// An ECDSA r or s of an SSH signature as 32 bytes: leading zero bytes
// dropped (an mpint may carry a sign byte), at most 32 significant bytes,
// left-padded with zeros.
bool appendScalar32(const DataBuffer& v, DataBuffer& out) {
    const uint8_t* p = v.getData();
    uint32_t n = v.getSize();
    while (n > 0 && *p == 0) {
        ++p;
        --n;
    }
    if (n == 0 || n > 32) {
        return false;
    }
    uint8_t buf[32] = {};
    std::memcpy(buf + (32 - n), p, n);
    return out.append(buf, 32);
}

}  // namespace

// ---------------------------------------------------------------------------
// Negotiation

SshTransport::KexChoice SshTransport::getKexChoice() {
    CritSecExitor lock(this);
    KexChoice c;
    c.cipherC2S = m_cipherC2S;
    c.cipherS2C = m_cipherS2C;
    c.macC2S = m_macC2S;
    c.macS2C = m_macS2C;
    c.compC2S = m_compC2S;
    c.compS2C = m_compS2C;
    c.delayedCompression = m_delayedCompression;
    c.kex = m_keyAlg;
    c.hostKeyAlg = m_hostKeyAlg;
    return c;
}

bool SshTransport::buildKexInit(DataBuffer& out, LogBase& log) {
    CritSecExitor lock(this);
    out.clear();
    uint8_t cookie[16];
    if (!genRandomFill(16, cookie)) {
        log.logError("Failed to generate random bytes.");
        return false;
    }
    std::memcpy(m_cookie, cookie, 16);

    const StringBuffer& v = m_serverVersion;
    const char* kex = kKexDefault;
    if (contains(v, "Cleo") || contains(v, "Erlang") || contains(v, "wodFTPD 3") ||
        contains(v, "SSHD-CORE-0")) {
        kex = kKexGroup14First;
    } else if (contains(v, "7.7.1.0_openssh") && !contains(v, "7.7.1.0_openssh TDI")) {
        kex = kKexNoGex;
    }
    const char* hostKeys = m_preferRsaHostKey ? kHostKeysRsaFirst : kHostKeysDssFirst;
    StringBuffer ciphers;
    if (!m_forcedCipherList.isEmpty()) {
        ciphers.append(m_forcedCipherList.getUtf8());
    } else if (contains(v, "wodFTPD 2.1.4")) {
        ciphers.append(kCiphersOld);
    } else if (!m_ctrFirst) {
        ciphers.append(kCiphersCbcFirst);
    } else if (contains(v, "SSH-2.0-CoreFTP-0.3")) {
        ciphers.append(kCiphersCtrOnly);
    } else {
        ciphers.append(kCiphersCtrFirst);
    }
    const char* macs = contains(v, "SSH-2.0-CoreFTP-0.3") ? kMacsSha256First : kMacsDefault;
    if (contains(v, "S-Filer Portal Server version 4")) {
        m_allowCompression = false;
    }
    if (contains(v, "SSH-2.0-Unknown")) {
        m_allowCompression = true;
    }
    const char* comp = m_allowCompression ? "zlib,zlib@openssh.com,none" : "none";

    bool ok = SshMessage::pack_byte(kMsgKexInit, out) && out.append(cookie, 16) &&
              SshMessage::pack_string(kex, out) && SshMessage::pack_string(hostKeys, out) &&
              SshMessage::pack_sb(ciphers, out) && SshMessage::pack_sb(ciphers, out) &&
              SshMessage::pack_string(macs, out) && SshMessage::pack_string(macs, out) &&
              SshMessage::pack_string(comp, out) && SshMessage::pack_string(comp, out) &&
              SshMessage::pack_string("", out) && SshMessage::pack_string("", out) &&
              SshMessage::pack_byte(0, out) && SshMessage::pack_uint32(0, out);
    if (!ok) {
        log.logError("Out of memory.");
        return false;
    }
    splitList(kex, m_kexPref);
    splitList(hostKeys, m_hostKeyPref);
    splitList(ciphers.getString(), m_cipherPref);
    splitList(macs, m_macPref);
    if (log.m_verboseLogging) {
        log.logData("kexPrefList", kex);
        log.logDataBool("preferRsaHostKeyAlgorithm", m_preferRsaHostKey);
        log.logData("hostKeyPrefList", hostKeys);
        log.logDataSb("cipherPrefList", ciphers);
        log.logData("macPrefList", macs);
        log.logDataBool("allowCompression", m_allowCompression);
    }
    return true;
}

bool SshTransport::sendKexInit(SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    DataBuffer payload;
    if (!buildKexInit(payload, log)) {
        return false;
    }
    m_IC.clear();
    if (!m_IC.appendDb(payload)) {
        log.logError("Out of memory.");
        return false;
    }
    uint32_t total = 0;
    if (!sendMessage("KEXINIT", nullptr, payload, total, sp, log)) {
        log.logError("Error sending KEXINIT message to server");
        return false;
    }
    return true;
}

bool SshTransport::chooseFromLists(const std::vector<std::string>& client,
                                   const std::vector<std::string>& server, std::string& out) {
    for (const std::string& c : client) {
        for (const std::string& s : server) {
            if (equalsNoCase(c, s)) {
                out = c;
                return true;
            }
        }
    }
    return false;
}

bool SshTransport::chooseCipher(const std::vector<std::string>& server, bool /*c2s*/,
                                SshCipherId& out, LogBase& log) {
    out = ssh::kCipherNone;
    // A name the table does not know (a forced list can hold one) is passed
    // over: choosing it would leave the direction unencrypted.
    for (const std::string& c : m_cipherPref) {
        if (!listHas(server, c.c_str())) {
            continue;
        }
        for (const ssh::CipherInfo& info : ssh::kCipherTable) {
            if (info.id != ssh::kCipherNone && c == info.name) {
                out = info.id;
                return true;
            }
        }
        log.logData("unrecognizedCryptAlg", c.c_str());
    }
    log.logError("No matching crypt algorithms supported.");
    return false;
}

bool SshTransport::chooseMac(const std::vector<std::string>& server, bool /*c2s*/, SshMacId& out,
                             LogBase& log) {
    out = ssh::kMacNone;
    std::string chosen;
    if (!chooseFromLists(m_macPref, server, chosen)) {
        log.logError("No matching mac algorithms supported.");
        return false;
    }
    for (const ssh::MacInfo& info : ssh::kMacTable) {
        if (chosen == info.name) {
            out = info.id;
            return true;
        }
    }
    log.logData("unrecognizedMacAlg", chosen.c_str());
    return true;
}

bool SshTransport::chooseCompression(const std::vector<std::string>& server,
                                     SshCompressionId& out) {
    if (m_allowCompression && listHas(server, "zlib")) {
        out = ssh::kCompressZlib;
        m_delayedCompression = false;
        return true;
    }
    if (m_allowCompression && listHas(server, "zlib@openssh.com")) {
        out = ssh::kCompressZlibDelayed;
        m_delayedCompression = true;
        return true;
    }
    out = ssh::kCompressNone;
    return listHas(server, "none");
}

bool SshTransport::chooseKex(const std::vector<std::string>& server, LogBase& log) {
    m_keyAlg = ssh::kKexNone;
    std::string chosen;
    if (!chooseFromLists(m_kexPref, server, chosen)) {
        return false;
    }
    for (const ssh::KexInfo& k : ssh::kKexTable) {
        if (chosen == k.name) {
            m_keyAlg = k.id;
            m_kexHash = k.hash;
            m_replyType = k.replyType;
            return true;
        }
    }
    log.logError("Unsupported KEX algorithm.");
    log.logData("kexAlg", chosen.c_str());
    return false;
}

bool SshTransport::chooseHostKey(const std::vector<std::string>& server, LogBase& log) {
    m_hostKeyAlg = ssh::kHostKeyNone;
    std::string chosen;
    if (!chooseFromLists(m_hostKeyPref, server, chosen)) {
        return false;
    }
    for (const ssh::HostKeyAlgInfo& h : ssh::kHostKeyAlgTable) {
        if (chosen == h.name) {
            m_hostKeyAlg = h.id;
            return true;
        }
    }
    log.logError("Unsupported host key algorithm.");
    log.logData("hostKeyAlg", chosen.c_str());
    return false;
}

bool SshTransport::parseServerKexInit(const DataBuffer& payload, int32_t& failCode,
                                      LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "parseServerKexInit");
    failCode = 0;
    m_IS.clear();
    if (!m_IS.appendDb(payload)) {
        log.logError("Out of memory.");
        return false;
    }
    if (payload.getSize() == 0 || payload.getData()[0] != kMsgKexInit) {
        log.logError("Unexpected message received.  Expected KEXINIT.");
        log.logData("msgType", payload.getSize() == 0 ? "" : messageName(payload.getData()[0]));
        log.logDataHexDb("payload", payload);
        return false;
    }
    uint32_t pos = 17;
    std::vector<std::string> lists[10];
    StringBuffer texts[10];
    uint8_t follows = 0;
    for (int i = 0; i < 10; ++i) {
        if (!readNameList(payload, pos, lists[i], texts[i])) {
            log.logError("Error in KEXINIT message from server");
            return false;
        }
    }
    if (!SshMessage::parseByte(payload, pos, follows)) {
        log.logError("Error in KEXINIT message from server");
        return false;
    }
    static const char* const kSessionNames[8] = {
        "TRAN* Key Algorithms: ", "TRAN* Host Key Algorithms: ", "TRAN* Out Encryption: ",
        "TRAN* In Encryption: ",  "TRAN* Out MAC: ",             "TRAN* In MAC: ",
        "TRAN* Out Compress: ",   "TRAN* In Compress: "};
    {
        LogContextExitor group(log, "KeyExchangeAlgs");
        for (int i = 0; i < 8; ++i) {
            sessionLogAppend(kSessionNames[i], texts[i].getString(), "\r\n");
            log.logDataSb(kSessionNames[i] + 6, texts[i]);
        }
    }

    m_cipherC2S = m_cipherS2C = ssh::kCipherNone;
    m_macC2S = m_macS2C = ssh::kMacNone;
    m_compC2S = m_compS2C = ssh::kCompressNone;
    m_delayedCompression = false;

    auto logName = [&log](const char* name, const char* value) { log.logData(name, value); };
    if (!chooseCipher(lists[3], false, m_cipherS2C, log)) {
        log.logError("Unable to agree upon server-to-client encryption algorithm.");
        failCode = 4;
    }
    logName("ChosenIncomingEncryption", ssh::cipherInfo(m_cipherS2C).name);
    if (!chooseCipher(lists[2], true, m_cipherC2S, log)) {
        log.logError("Unable to agree upon client-to-server encryption algorithm.");
        failCode = 4;
    }
    logName("ChosenOutgoingEncryptoin", ssh::cipherInfo(m_cipherC2S).name);
    if (!chooseMac(lists[5], false, m_macS2C, log)) {
        log.logError("Unable to agree upon server-to-client MAC algorithm.");
        failCode = 5;
    }
    logName("ChosenIncomingMac", ssh::macInfo(m_macS2C).name);
    if (!chooseMac(lists[4], true, m_macC2S, log)) {
        log.logError("Unable to agree upon client-to-server MAC algorithm.");
        failCode = 5;
    }
    logName("ChosenOutgoingMac", ssh::macInfo(m_macC2S).name);
    static const char* const kCompNames[3] = {"none", "zlib", "zlib@openssh.com"};
    if (!chooseCompression(lists[7], m_compS2C)) {
        log.logError("Unable to agree upon server-to-client compression algorithm.");
        failCode = 1;
    }
    logName("ChosenIncomingCompression", kCompNames[m_compS2C]);
    if (!chooseCompression(lists[6], m_compC2S)) {
        log.logError("Unable to agree upon client-to-server compression algorithm.");
        failCode = 1;
    }
    logName("ChosenOutgoingCompression", kCompNames[m_compC2S]);
    if (!chooseKex(lists[0], log)) {
        log.logError("Unable to agree upon key exchange algorithm.");
        failCode = 3;
    } else {
        logName("ChosenKexAlgorithm", ssh::kexInfo(m_keyAlg)->name);
    }
    if (!chooseHostKey(lists[1], log)) {
        log.logError("Unable to agree upon host key algorithm.");
        failCode = 2;
    } else {
        logName("ChosenHostKeyAlgorithm", ssh::kHostKeyAlgTable[m_hostKeyAlg - 1].name);
    }
    return failCode == 0;
}

void SshTransport::computeGexSizes(uint32_t& numBits, uint32_t& pbits) {
    CritSecExitor lock(this);
    switch (m_cipherC2S) {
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
    pbits = 0;
    switch (m_kexHash) {
        case ssh::kKexHashSha256:
            numBits = numBits > 256 ? 256 : numBits;
            break;
        case ssh::kKexHashSha384:
            if (numBits > 384) {
                numBits = 384;
                pbits = 16384;
            }
            break;
        case ssh::kKexHashSha512:
            break;
        default:
            numBits = numBits > 160 ? 160 : numBits;
            break;
    }
    if (pbits == 0) {
        pbits = 512u << ((numBits - 1) / 64);
    }
}

// ---------------------------------------------------------------------------
// Key-exchange methods

bool SshTransport::sendKexPayload(const char* name, const DataBuffer& payload, SocketParams& sp,
                                  LogBase& log) {
    uint32_t total = 0;
    const bool ok = sendMessage(name, nullptr, payload, total, sp, log);
    log.logData(ok ? "Sent" : "Error_Sending", name);
    return ok;
}

bool SshTransport::startKeyExchange(const DataBuffer& payload, bool isRekey, SocketParams& sp,
                                    LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "rekeyStart");
    m_isRekey = isRekey;
    m_expectingGroup = false;
    if (isRekey && m_answerKexInit && !sendKexInit(sp, log)) {
        return false;
    }
    int32_t failCode = 0;
    if (!parseServerKexInit(payload, failCode, log)) {
        log.logError("Failed to parse KEX_INIT");
        return false;
    }
    computeGexSizes(m_numBits, m_pbits);
    log.logDataUint32("numBits", m_numBits);
    log.logDataUint32("pbits", m_pbits);
    log.logDataLong("m_keyAlg", m_keyAlg);

    const ssh::KexInfo* info = ssh::kexInfo(m_keyAlg);
    bool ok = false;
    switch (m_keyAlg) {
        case ssh::kKexGroup1Sha1:
        case ssh::kKexGroup14Sha1:
            log.logInfo(m_keyAlg == 1 ? "Using Oakley Group 2" : "Using Oakley Group 14");
            if (!m_dh.useOakleyGroup(m_keyAlg == 1 ? 2 : 14)) {
                log.logError("Out of memory.");
                return false;
            }
            ok = sendDhInit(kMsgKexDhInit, m_numBits, "SSH2_MSG_KEXDH_INIT", sp, log);
            break;
        case ssh::kKexGexSha1:
        case ssh::kKexGexSha256: {
            log.logInfo("Using GEX Group");
            DataBuffer req;
            if (m_oldGex) {
                SshMessage::pack_byte(kMsgGexRequestOld, req);
                SshMessage::pack_uint32(m_pbits, req);
            } else {
                if (m_pbits < kGexMin || m_pbits > kGexMax) {
                    log.logError("group bit size is out of range.");
                    log.logDataUint32("m_rekex_pbits", m_pbits);
                    return false;
                }
                SshMessage::pack_byte(kMsgGexRequest, req);
                SshMessage::pack_uint32(kGexMin, req);
                SshMessage::pack_uint32(m_pbits, req);
                SshMessage::pack_uint32(kGexMax, req);
            }
            log.logInfo("Sending KEX_DH_GEX_REQUEST..");
            log.logDataUint32("kex_pbits", m_pbits);
            uint32_t total = 0;
            if (!sendMessage("KEX_DH_GEX_REQUEST", nullptr, req, total, sp, log)) {
                log.logError("Error sending KEX_DH_GEX_REQUEST message to server");
                return false;
            }
            m_expectingGroup = true;
            ok = true;
            break;
        }
        case ssh::kKexEcdhP256:
        case ssh::kKexEcdhP384:
        case ssh::kKexEcdhP521:
            log.logInfo("Using ECDH.");
            ok = sendEcDhInit(sp, log);
            break;
        case ssh::kKexCurve25519:
            log.logInfo("Using Curve25519.");
            ok = sendCurve25519Init(sp, log);
            break;
        default:
            log.logError("Unexpected key exchange algorithm!");
            return false;
    }
    (void)info;
    if (ok) {
        log.logInfo("rekey procedure successfully started...");
    }
    return ok;
}

bool SshTransport::rekeyStart(const DataBuffer& payload, SshReadParams& /*rp*/, SocketParams& sp,
                              LogBase& log) {
    return startKeyExchange(payload, true, sp, log);
}

bool SshTransport::sendDhInit(uint8_t type, uint32_t numBits, const char* name, SocketParams& sp,
                              LogBase& log) {
    if (numBits < 1 || numBits > 10000) {
        log.logError("Invalid number of bits for e.");
        log.logDataUint32("numBits", numBits);
        return false;
    }
    if (!m_dh.create_E(numBits * 8, log)) {
        return false;
    }
    DataBuffer payload;
    if (!SshMessage::pack_byte(type, payload) || !SshMessage::pack_bignum(m_dh.e, payload)) {
        log.logError("Out of memory.");
        return false;
    }
    return sendKexPayload(name, payload, sp, log);
}

bool SshTransport::sendEcDhInit(SocketParams& sp, LogBase& log) {
    GlobalSourcePrng rng;
    if (!rng.prngInitialize(log)) {
        log.logError("PRNG initialization failed.");
        return false;
    }
    const ssh::KexInfo* info = ssh::kexInfo(m_keyAlg);
    if (info == nullptr || info->curve == nullptr ||
        !m_ecdhKey.generateNewKey_ecc(info->curve, rng, log)) {
        log.logError("Failed to generate ECDH key.");
        return false;
    }
    m_ecdhQC.clear();
    const uint32_t bs = m_ecdhKey.m_curve.m_byteSize;
    if (!SshMessage::pack_byte(4, m_ecdhQC) ||
        !appendPadded(m_ecdhKey.m_point.x, bs, m_ecdhQC) ||
        !appendPadded(m_ecdhKey.m_point.y, bs, m_ecdhQC)) {
        log.logError("Failed to export ECDH public key.");
        return false;
    }
    DataBuffer payload;
    if (!SshMessage::pack_byte(kMsgKexDhInit, payload) || !SshMessage::pack_db(m_ecdhQC, payload)) {
        log.logError("Out of memory.");
        return false;
    }
    return sendKexPayload("SSH2_MSG_KEX_ECDH_INIT", payload, sp, log);
}

bool SshTransport::sendCurve25519Init(SocketParams& sp, LogBase& log) {
    uint8_t priv[32];
    if (!genRandomFill(32, priv)) {
        log.logError("Failed to generate 32 random bytes.");
        return false;
    }
    (void)curve25519PublicKey(priv, m_c25519Pub, m_c25519Priv);
    os::secureZero(priv, sizeof priv);
    DataBuffer payload;
    if (!SshMessage::pack_byte(kMsgKexDhInit, payload) ||
        !SshMessage::pack_binString(m_c25519Pub, 32, payload)) {
        log.logError("Out of memory.");
        return false;
    }
    return sendKexPayload("SSH2_MSG_KEX_ECDH_INIT", payload, sp, log);
}

bool SshTransport::rekeyKexDhGexGroup(const DataBuffer& payload, SshReadParams& /*rp*/,
                                      SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "rekeyKexDhGexGroup");
    if (!m_expectingGroup) {
        log.logError("Received unsolicited KEX_DH_GEX_GROUP.");
        return false;
    }
    uint32_t pos = 0;
    uint8_t type = 0;
    ZavoraBignum p;
    ZavoraBignum g;
    bool ok = SshMessage::parseByte(payload, pos, type) &&
              SshMessage::parseZavoraBignum(payload, pos, p, log) &&
              SshMessage::parseZavoraBignum(payload, pos, g, log);
    // The group must be the size asked for (1024 to 8192 bits) and g must
    // lie in 2..p-2: a small group or a degenerate generator would make K
    // guessable.
    if (ok) {
        DataBuffer pb;
        DataBuffer gb;
        ok = p.toBigEndian(pb) && g.toBigEndian(gb);
        uint32_t pBits = 0;
        if (ok && pb.getSize() != 0) {
            uint8_t top = pb.getData()[0];
            uint32_t topBits = 0;
            while (top != 0) {
                ++topBits;
                top >>= 1;
            }
            pBits = (pb.getSize() - 1) * 8 + topBits;
        }
        ok = ok && pBits >= kGexMin && pBits <= kGexMax;
        if (ok) {
            // g >= 2 and g <= p - 2, compared as big-endian magnitudes.
            const uint8_t* gp = gb.getData();
            uint32_t gn = gb.getSize();
            while (gn > 0 && *gp == 0) {
                ++gp;
                --gn;
            }
            ok = gn > 1 || (gn == 1 && gp[0] >= 2);
            if (ok && gn == pb.getSize()) {
                DataBuffer pm2;
                ok = pm2.appendDb(pb);
                uint8_t* d = pm2.getData();
                // p is odd in any valid group; p - 2 then only touches the
                // last byte's borrow chain.
                int32_t borrow = 2;
                for (int32_t i = static_cast<int32_t>(pm2.getSize()) - 1; i >= 0 && borrow; --i) {
                    int32_t v = d[i] - borrow;
                    borrow = v < 0 ? 1 : 0;
                    d[i] = static_cast<uint8_t>(v & 0xff);
                }
                // public data: the group's generator and p - 2
                ok = ok && std::memcmp(gp, d, gn) <= 0;
            } else if (ok) {
                ok = gn < pb.getSize();
            }
        }
    }
    if (!ok || !m_dh.setPG(p, g)) {
        log.logError("Failed to parse KEX_DH_GEX_GROUP.");
        return false;
    }
    return sendDhInit(kMsgGexInit, m_numBits, "SSH2_MSG_KEX_DH_GEX_INIT", sp, log);
}

bool SshTransport::rekeyKexDhReply(const DataBuffer& payload, SshReadParams& /*rp*/,
                                   SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "rekeyKexDhReply");
    uint32_t pos = 0;
    uint8_t type = 0;
    m_hostKey.clear();
    m_sigH.clear();
    if (!SshMessage::parseByte(payload, pos, type) ||
        !SshMessage::parseBinaryString(payload, pos, m_hostKey, log)) {
        log.logError("Failed to parse server host key.");
        return false;
    }
    m_sharedSecret.secureClear();
    if (m_keyAlg == ssh::kKexCurve25519) {
        DataBuffer qs;
        if (!SshMessage::parseBinaryString(payload, pos, qs, log) || qs.getSize() != 32) {
            log.logError("Invalid server public key.");
            return false;
        }
        std::memcpy(m_c25519ServerPub, qs.getData(), 32);
        uint8_t secret[32];
        if (!curve25519SharedSecret(m_c25519Priv, m_c25519ServerPub, secret)) {
            log.logError("Invalid shared secret.");
            return false;
        }
        // The secret is the little-endian X25519 output taken as a
        // big-endian number, as the method defines it.
        const bool ok = m_sharedSecret.append(secret, 32);
        os::secureZero(secret, sizeof secret);
        if (!ok) {
            log.logError("Out of memory.");
            return false;
        }
    } else if (m_keyAlg == ssh::kKexEcdhP256 || m_keyAlg == ssh::kKexEcdhP384 ||
               m_keyAlg == ssh::kKexEcdhP521) {
        m_ecdhQS.clear();
        if (!SshMessage::parseBinaryString(payload, pos, m_ecdhQS, log) ||
            m_ecdhQS.getSize() == 0) {
            log.logError("Invalid server public key.");
            return false;
        }
        _zvEccKey peer;
        if (!loadUncompressedPoint(ssh::kexInfo(m_keyAlg)->curve, m_ecdhQS, peer, log)) {
            log.logError("Failed to load SSH server's ECDH KEX public key.");
            return false;
        }
        if (!m_ecdhKey.sharedSecret(peer, m_sharedSecret, log)) {
            log.logError("Failed to generate the ECDH shared secret.");
            return false;
        }
    } else {
        if (!SshMessage::parseZavoraBignum(payload, pos, m_f, log)) {
            log.logError("Failed to parse F.");
            return false;
        }
        if (!m_dh.computeK(m_f)) {
            log.logError("Failed to find K.");
            return false;
        }
    }
    if (!SshMessage::parseBinaryString(payload, pos, m_sigH, log)) {
        log.logError("Failed to parse server host key.");
        return false;
    }
    if (!computeExchangeHash(m_replyType, m_pbits, log)) {
        return false;
    }
    if (!verifyHostKey(log)) {
        return false;
    }
    (void)calculateKeys(log);
    log.logInfo("[SSH] Sending newkeys to server...");
    DataBuffer nk;
    SshMessage::pack_byte(kMsgNewKeys, nk);
    uint32_t total = 0;
    if (!sendMessage("NEWKEYS", nullptr, nk, total, sp, log)) {
        log.logError("Error sending newkeys to server");
        return false;
    }
    log.logInfo("Expecting newkeys from server...");
    return true;
}

bool SshTransport::packSharedSecret(DataBuffer& out) {
    if (m_keyAlg == ssh::kKexCurve25519 || m_keyAlg == ssh::kKexEcdhP256 ||
        m_keyAlg == ssh::kKexEcdhP384 || m_keyAlg == ssh::kKexEcdhP521) {
        return SshMessage::pack_mpintBytes(m_sharedSecret.getData(), m_sharedSecret.getSize(),
                                           out);
    }
    return SshMessage::pack_bignum(m_dh.K, out);
}

bool SshTransport::computeExchangeHash(uint8_t replyType, uint32_t pbits, LogBase& log) {
    CritSecExitor lock(this);
    DataBuffer buf;
    bool ok = SshMessage::pack_sb(m_clientVersion, buf) &&
              SshMessage::pack_sb(m_serverVersion, buf) && SshMessage::pack_db(m_IC, buf) &&
              SshMessage::pack_db(m_IS, buf) && SshMessage::pack_db(m_hostKey, buf);
    if (log.m_verboseLogging) {
        log.logDataBracketed("serverVersion", m_serverVersion.getString());
        log.logDataLong("dhReplyMsgType", replyType);
    }
    if (m_keyAlg == ssh::kKexCurve25519) {
        if (log.m_verboseLogging) {
            log.logInfo("Computing exchange hash for Curve25519");
        }
        ok = ok && SshMessage::pack_binString(m_c25519Pub, 32, buf) &&
             SshMessage::pack_binString(m_c25519ServerPub, 32, buf) && packSharedSecret(buf);
    } else if (m_keyAlg == ssh::kKexEcdhP256 || m_keyAlg == ssh::kKexEcdhP384 ||
               m_keyAlg == ssh::kKexEcdhP521) {
        if (log.m_verboseLogging) {
            log.logInfo("Computing exchange hash for ECDH");
        }
        ok = ok && SshMessage::pack_db(m_ecdhQC, buf) && SshMessage::pack_db(m_ecdhQS, buf) &&
             packSharedSecret(buf);
    } else {
        if (replyType == 33) {
            if (!m_oldGex) {
                ok = ok && SshMessage::pack_uint32(kGexMin, buf);
            }
            ok = ok && SshMessage::pack_uint32(pbits, buf);
            if (!m_oldGex) {
                ok = ok && SshMessage::pack_uint32(kGexMax, buf);
            }
            ok = ok && SshMessage::pack_bignum(m_dh.p, buf) && SshMessage::pack_bignum(m_dh.g, buf);
        }
        ok = ok && SshMessage::pack_bignum(m_dh.e, buf) && SshMessage::pack_bignum(m_f, buf) &&
             packSharedSecret(buf);
    }
    if (!ok) {
        log.logError("Out of memory.");
        return false;
    }
    static const char* const kHashNames[5] = {
        "", "Using SHA-1 for Key Exchange Hash", "Using SHA256 for Key Exchange Hash",
        "Using SHA384 for Key Exchange Hash", "Using SHA512 for Key Exchange Hash"};
    log.logInfo(kHashNames[m_kexHash >= 1 && m_kexHash <= 4 ? m_kexHash : 1]);
    m_H.clear();
    hashBytes(buf.getData(), buf.getSize(), ssh::kexHashAlgorithm(m_kexHash), m_H);
    buf.secureClear();
    return m_H.getSize() != 0;
}

bool SshTransport::calculateKey(uint32_t n, char letter, DataBuffer& out, LogBase& log) {
    CritSecExitor lock(this);
    out.secureClear();
    const HashAlgorithmId hashId = ssh::kexHashAlgorithm(m_kexHash);
    DataBuffer k;
    DataBuffer in;
    bool ok = packSharedSecret(k) && in.appendDb(k) && in.appendDb(m_H) &&
              in.append(&letter, 1) && in.appendDb(m_sessionId);
    if (ok) {
        hashBytes(in.getData(), in.getSize(), hashId, out);
    }
    for (int i = 0; ok && i < 3 && out.getSize() < n; ++i) {
        in.secureClear();
        ok = in.appendDb(k) && in.appendDb(m_H) && in.appendDb(out);
        if (ok) {
            hashBytes(in.getData(), in.getSize(), hashId, out);
        }
    }
    k.secureClear();
    in.secureClear();
    if (!ok || out.getSize() < n) {
        log.logError("Failed to calculate key.");
        out.secureClear();
        return false;
    }
    out.shorten(out.getSize() - n);
    return true;
}

void SshTransport::getKeyMaterialSizes(uint32_t sizes[6]) {
    const ssh::CipherInfo& c2s = ssh::cipherInfo(m_cipherC2S);
    const ssh::CipherInfo& s2c = ssh::cipherInfo(m_cipherS2C);
    sizes[0] = c2s.ivBytes;
    sizes[1] = s2c.ivBytes;
    sizes[2] = c2s.keyBytes;
    sizes[3] = s2c.keyBytes;
    const uint32_t macKey = m_shortHmacKey ? 16 : 0;
    sizes[4] = macKey != 0 ? macKey : ssh::macInfo(m_macC2S).keyBytes;
    sizes[5] = macKey != 0 ? macKey : ssh::macInfo(m_macS2C).keyBytes;
}

bool SshTransport::calculateKeys(LogBase& log) {
    if (!m_isRekey || m_sessionId.getSize() == 0) {
        m_sessionId.clear();
        if (!m_sessionId.appendDb(m_H)) {
            log.logError("Failed to calculate keys.");
            return false;
        }
    }
    uint32_t sizes[6];
    getKeyMaterialSizes(sizes);
    for (int i = 0; i < 6; ++i) {
        if (!calculateKey(sizes[i], static_cast<char>('A' + i), m_keyMaterial[i], log)) {
            log.logError("Failed to calculate keys.");
            return false;
        }
    }
    return true;
}

bool SshTransport::rekeyNewKeys(const DataBuffer& /*payload*/, SshReadParams& /*rp*/,
                                SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    sessionLogAppend("TRAN* ", "SSH Key Exchange Success.", "\r\n");
    log.logInfo("SSH Key Exchange Success.");
    bool ok = !m_failNextInstall && installNewKeys(log);
    m_failNextInstall = false;
    if (!ok) {
        // Going on would leave the two sides on different keys.
        log.logError("Failed to install the new keys.");
        m_endpoint.closeConnection(m_timeoutMs.load(), sp.m_progressMonitor, log, false);
        sp.m_connectionClosed = true;
        return false;
    }
    return true;
}

void SshTransport::setKexStateForTest(SshKexId kex, const DataBuffer& sharedSecret,
                                      const DataBuffer& h, const DataBuffer& sessionId) {
    CritSecExitor lock(this);
    m_keyAlg = kex;
    const ssh::KexInfo* info = ssh::kexInfo(kex);
    m_kexHash = info != nullptr ? info->hash : ssh::kKexHashSha1;
    m_sharedSecret.secureClear();
    (void)m_sharedSecret.appendDb(sharedSecret);
    if (info == nullptr || info->curve == nullptr) {
        (void)m_dh.K.fromBigEndian(sharedSecret.getData(), sharedSecret.getSize());
    }
    m_H.clear();
    (void)m_H.appendDb(h);
    m_sessionId.clear();
    (void)m_sessionId.appendDb(sessionId);
}

bool SshTransport::checkHostKeySignatureForTest(SshHostKeyAlgId alg, const DataBuffer& hostKey,
                                                const DataBuffer& sig, const DataBuffer& h,
                                                LogBase& log) {
    CritSecExitor lock(this);
    m_hostKeyAlg = alg;
    m_hostKey.clear();
    m_sigH.clear();
    m_H.clear();
    return m_hostKey.appendDb(hostKey) && m_sigH.appendDb(sig) && m_H.appendDb(h) &&
           verifyHostKey(log);
}

void SshTransport::getHostKeyFingerprint(StringBuffer& out) {
    CritSecExitor lock(this);
    out.clear();
    out.append(m_hostKeyFingerprint.getString());
}

void SshTransport::activateDelayedCompression(LogBase& log) {
    CritSecExitor lock(this);
    if (!m_delayedCompression || m_out.compress || m_in.compress) {
        return;
    }
    m_out.compress = m_compC2S == ssh::kCompressZlibDelayed;
    m_in.compress = m_compS2C == ssh::kCompressZlibDelayed;
    m_out.compressStartPending = m_out.compress;
    m_in.compressStartPending = m_in.compress;
    if (!prepareCompression(log)) {
        m_out.compress = false;
        return;
    }
    log.logInfo("Delayed compression is now active.");
}

// ---------------------------------------------------------------------------
// Host-key verification

bool SshTransport::md5Fingerprint(const char* type, uint32_t bits) {
    return sshMd5Fingerprint(type, bits, m_hostKey, m_hostKeyFingerprint);
}

bool SshTransport::verifyHostKey(LogBase& log) {
    LogContextExitor ctx(log, "verifyHostKey");
    // Each exchange starts without a fingerprint, so a caller pinning the key
    // never matches the key of an earlier exchange.
    m_hostKeyFingerprint.clear();
    switch (m_hostKeyAlg) {
        case ssh::kHostKeySshDss:
            log.logData("hostKeyAlg", "ssh-dss");
            return dssHostKeyVerify(log);
        case ssh::kHostKeyEcdsaP256:
            log.logData("hostKeyAlg", "ecdsa-sha2-nistp256");
            return eccHostKeyVerify(log);
        case ssh::kHostKeyEd25519: {
            log.logData("hostKeyAlg", "ssh-ed25519");
            log.logInfo("SSH_HOSTKEY_ED25519 ...");
            log.logDataHexDb("m_hostKey", m_hostKey);
            log.logDataHexDb("m_sigH", m_sigH);
            (void)md5Fingerprint("ssh-ed25519", 256);
            if (!ed25519VerifyHostKey(log)) {
                log.logError("ED25519 host key signature verification failure");
                return false;
            }
            if (log.m_verboseLogging) {
                log.logInfo("ED25519 host key signature verification success");
            }
            sessionLogAppend("TRAN* ", "ED25519 host key signature verified", "\r\n");
            return true;
        }
        default:
            log.logData("hostKeyAlg", "ssh-rsa");
            return rsaHostKeyVerify(log);
    }
}

bool SshTransport::rsaHostKeyVerify(LogBase& log) {
    rsa_key key;
    uint32_t pos = 0;
    DataBuffer type;
    if (m_hostKey.getSize() < 4 || !readBlobString(m_hostKey, pos, type) ||
        !SshMessage::parseBignum(m_hostKey, pos, key.e, log) ||
        !SshMessage::parseBignum(m_hostKey, pos, key.n, log)) {
        log.logError("Failed to parse RSA host key");
        return false;
    }
    key.setModulusBitLen(0);
    (void)sshRsaFingerprint(key, m_hostKeyFingerprint);

    pos = 0;
    StringBuffer alg;
    DataBuffer s;
    bool verified = false;
    if (!SshMessage::parseString(m_sigH, pos, alg) || alg.getSize() == 0 ||
        !readBlobString(m_sigH, pos, s) || s.getSize() == 0) {
        log.logError("RSA host key signature verification failure.");
        return false;
    }
    log.logDataSb("alg", alg);
    if (log.m_verboseLogging) {
        log.logDataUint32("hostKeyNumBits", key.getModulusBitLen());
    }
    const HashAlgorithmId hashId = alg.equals("rsa-sha2-256")   ? 7
                                   : alg.equals("rsa-sha2-512") ? 3
                                                                : 1;
    uint8_t digest[kMaxHashLen];
    hashBytesRaw(m_H.getData(), m_H.getSize(), hashId, digest);
    if (!verifyHashSsh(s.getData(), s.getSize(), digest, hashLength(hashId), verified, key, log) ||
        !verified) {
        log.logError("RSA host key signature verification failure.");
        return false;
    }
    if (log.m_verboseLogging) {
        log.logInfo("RSA host key signature verification success.");
    }
    sessionLogAppend("TRAN* ", "RSA host key signature verified", "\r\n");
    return true;
}

bool SshTransport::dssHostKeyVerify(LogBase& log) {
    dsa_key key;
    uint32_t pos = 0;
    DataBuffer type;
    bool parsed = false;
    if (m_hostKey.getSize() == 0) {
        log.logError("DSS key is 0-length");
    } else if (!readBlobString(m_hostKey, pos, type)) {
        log.logError("Failed to decode DSS key from binary string.");
    } else {
        static const char* const kBitNames[4] = {"pNumBits", "qNumBits", "gNumBits", "yNumBits"};
        mp_int* parts[4] = {&key.p, &key.q, &key.g, &key.y};
        DataBuffer v;
        parsed = true;
        for (int i = 0; parsed && i < 4; ++i) {
            // Empty or negative values are no key.
            parsed = readBlobString(m_hostKey, pos, v) && v.getSize() != 0 &&
                     (v.getData()[0] & 0x80) == 0;
            if (!parsed) {
                log.logError("Failed to get DSS key component values.");
                break;
            }
            if (log.m_verboseLogging) {
                log.logDataUint32(kBitNames[i], 8 * v.getSize());
            }
            if (!parts[i]->loadUnsignedBytes(v.getData(), static_cast<int>(v.getSize()))) {
                log.logError("Failed to convert DSS key component values.");
                parsed = false;
            }
        }
    }
    if (!parsed) {
        log.logError("Failed to parse DSS host key");
        return false;
    }
    (void)sshDssFingerprint(key, m_hostKeyFingerprint);
    bool valid = false;
    if (!dssVerifySig(key, m_sigH.getData(), m_sigH.getSize(), false, m_H.getData(),
                      m_H.getSize(), valid, log) ||
        !valid) {
        log.logError("DSS host key signature verification failure");
        return false;
    }
    if (log.m_verboseLogging) {
        log.logInfo("DSS host key signature verification success");
    }
    sessionLogAppend("TRAN* ", "DSS host key signature verified", "\r\n");
    return true;
}

bool SshTransport::eccHostKeyVerify(LogBase& log) {
    (void)md5Fingerprint("ecdsa-sha2-nistp256", 256);
    _zvEccKey key;
    uint32_t pos = 0;
    StringBuffer alg;
    StringBuffer curveName;
    DataBuffer q;
    if (m_hostKey.getSize() == 0) {
        log.logError("ECC key is 0-length");
        log.logError("Failed to parse ECDSA host key");
        return false;
    }
    if (!SshMessage::parseString(m_hostKey, pos, alg)) {
        log.logError("Failed to decode ECC key from binary string.");
        log.logError("Failed to parse ECDSA host key");
        return false;
    }
    log.logDataSb("hostKeyAlg", alg);
    if (!SshMessage::parseString(m_hostKey, pos, curveName) || curveName.getSize() == 0 ||
        !readBlobString(m_hostKey, pos, q) || q.getSize() == 0 ||
        !loadUncompressedPoint(alg.getString(), q, key, log)) {
        log.logError("Failed to parse ECDSA host key");
        return false;
    }
    log.logDataSb("curveName", curveName);

    // The signature: string name, string { mpint r, mpint s }.
    pos = 0;
    StringBuffer sigName;
    DataBuffer inner;
    DataBuffer r;
    DataBuffer s;
    DataBuffer rs;
    uint32_t ipos = 0;
    bool ok = SshMessage::parseString(m_sigH, pos, sigName) && sigName.getSize() != 0 &&
              readBlobString(m_sigH, pos, inner) && inner.getSize() != 0 &&
              readBlobString(inner, ipos, r) && readBlobString(inner, ipos, s) &&
              appendScalar32(r, rs) && appendScalar32(s, rs);
    bool valid = false;
    if (ok) {
        uint8_t digest[kMaxHashLen];
        hashBytesRaw(m_H.getData(), m_H.getSize(), 7, digest);
        if (!key.eccVerifyHash(rs.getData(), rs.getSize(), digest, 32, valid, log)) {
            log.logError("Failed to verify ECDSA signature hash.");
            valid = false;
        } else {
            log.logDataBool("ecdsaSigValid", valid);
        }
    }
    if (!valid) {
        log.logError("ECDSA host key signature verification failure");
        return false;
    }
    if (log.m_verboseLogging) {
        log.logInfo("ECDSA host key signature verification success");
    }
    sessionLogAppend("TRAN* ", "ECDSA host key signature verified", "\r\n");
    return true;
}

bool SshTransport::ed25519VerifyHostKey(LogBase& log) {
    uint32_t pos = 0;
    StringBuffer keyType;
    DataBuffer key;
    StringBuffer sigName;
    DataBuffer sig;
    if (!SshMessage::parseString(m_hostKey, pos, keyType) || !readBlobString(m_hostKey, pos, key)) {
        return false;
    }
    log.logDataSb("keyType", keyType);
    log.logDataUint32("keyLen", key.getSize());
    pos = 0;
    if (!SshMessage::parseString(m_sigH, pos, sigName) || !readBlobString(m_sigH, pos, sig)) {
        return false;
    }
    log.logDataSb("sigName", sigName);
    log.logDataUint32("sigLen", sig.getSize());
    if (sig.getSize() != 64 || key.getSize() != 32) {
        return false;
    }
    DataBuffer sm;
    if (!sm.appendDb(sig) || !sm.appendDb(m_H)) {
        return false;
    }
    DataBuffer m;
    if (!m.ensureCapacity(sm.getSize())) {
        return false;
    }
    uint64_t mLen = 0;
    if (!ed25519SignOpen(m.getData(), sm.getSize(), mLen, sm.getData(), sm.getSize(),
                         key.getData())) {
        log.logError("ed25519 host key failed to verify.");
        return false;
    }
    return true;
}

}  // namespace zavora
