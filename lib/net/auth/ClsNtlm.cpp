/*
 * Lays out the client's two NTLM messages byte by byte, parses the server's one between them and
 * computes the responses with DES, MD4, MD5 and HMAC-MD5. Both builders write a fixed header with
 * zeroed security buffers first, then append each field at the end and patch its length and offset
 * back into the header. genType3 runs the challenge through decodeType2, decrypts the stored
 * password and hands it with the challenges to the version 1 or version 2 computation. Those
 * computations are static and keep no state; the object holds the credentials, the version and
 * m_negotiateFlags, which genType1 updates and genType3 reads.
 */
#include "net/auth/ClsNtlm.h"

#include <cstring>
#include <new>

#include "core/base/ByteOrder.h"
#include "core/base/CritSecExitor.h"
#include "core/os/SecureZero.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/os/CodePages.h"
#include "core/time/DateParser.h"
#include "crypto/cipher/zvCryptDes.h"
#include "crypto/hash/Hmac.h"
#include "crypto/hash/zvMd4.h"
#include "crypto/hash/zvMd5.h"
#include "crypto/random/RandomSource.h"

namespace zavora {

namespace {

constexpr uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

// The version structure we send when the version flag is negotiated: 10.0,
// build 19041, NTLM revision 15.
constexpr uint8_t kVersion[8] = {10, 0, 0x61, 0x4a, 0, 0, 0, 15};

// Writes a security buffer (length, maximum length, offset) at `at`.
void putSecBuffer(DataBuffer& msg, uint32_t at, uint32_t len, uint32_t offset) {
    // Needs eight bytes at `at` already in the message, which is why the builders append the
    // zeroed header before any field. Length and maximum length get the same value.
    uint8_t* p = msg.getData() + at;
    storeLe16(p, static_cast<uint16_t>(len));
    storeLe16(p + 2, static_cast<uint16_t>(len));
    storeLe32(p + 4, offset);
}

// Appends `bytes` to the message and points the security buffer at `at` to
// them (an empty field gets the offset where it would have started).
bool appendField(DataBuffer& msg, uint32_t at, const DataBuffer& bytes) {
    // The size before the append is the offset, so fields lie back to back in the order they are
    // added: after a 64-byte header a 4-byte domain gets offset 64 and the next field 68.
    const uint32_t offset = msg.getSize();
    if (!msg.append(bytes.getData(), bytes.getSize())) {
        return false;
    }
    // Patched after the append, since growing the message may move its storage; putSecBuffer
    // fetches the data pointer anew.
    putSecBuffer(msg, at, bytes.getSize(), offset);
    return true;
}

// Reads the field of the security buffer at `at` of `raw` into `out`; false
// when it lies outside the buffer.
bool readSecBuffer(const DataBuffer& raw, uint32_t at, DataBuffer& out) {
    const uint8_t* p = raw.getData() + at;
    // Both values are widened to 64 bits so that the sum below cannot wrap: 0xFFFFFFF0 + 0x20
    // stays a large number instead of becoming 0x10. The maximum length at p + 2 is not read.
    const uint64_t len = loadLe16(p);
    const uint64_t offset = loadLe32(p + 4);
    if (offset + len > raw.getSize()) {
        return false;
    }
    // The range check has already run, so an empty field whose offset lies past the end fails too.
    // The bytes are appended, so callers pass an empty `out`.
    return len == 0 || out.append(raw.getData() + offset, static_cast<uint32_t>(len));
}

// The bytes of a string in the Type 3 message.
bool type3String(XString& s, bool unicode, uint32_t codePage, DataBuffer& out) {
    out.clear();
    // An empty string is a valid field: it succeeds with no bytes, and appendField then records
    // length 0.
    if (s.isEmpty()) {
        return true;
    }
    return unicode ? s.getUtf16Le(false, out) : s.getConverted(codePage, out);
}

// Turns n bytes of UTF-16LE into text. An odd last byte is dropped, so n = 5 gives two units, and
// n below 2 gives an empty string and true. The bytes are copied first because p can point at an
// odd address inside a message, while char16_t access needs alignment.
bool utf16LeText(const uint8_t* p, uint32_t n, XString& out) {
    out.clear();
    DataBuffer units;
    if (!units.append(p, n & ~1u)) {
        return false;
    }
    const char16_t* wide = reinterpret_cast<const char16_t*>(units.getData());
    return n < 2 || out.setFromUtf16N(wide, n / 2);
}

}  // namespace

ClsNtlm* ClsNtlm::createNew() { return new (std::nothrow) ClsNtlm(); }

ClsNtlm::ClsNtlm() : m_oemCodePage(static_cast<int32_t>(os::getOemCodePage())) {
    m_passwordKey.m_secure = true;
}

ClsNtlm::~ClsNtlm() {
    // When the validity check fails, neither the lock nor the password member is touched.
    if (checkObjectValidity()) {
        CritSecExitor lock(this);
        m_password.secureClear();
    }
}

void ClsNtlm::lockedNoOp() { CritSecExitor lock(this); }

void ClsNtlm::setUserName(XString& name) {
    CritSecExitor lock(this);
    (void)m_userName.copyFromX(name);
}

void ClsNtlm::setDomain(XString& domain) {
    CritSecExitor lock(this);
    (void)m_domain.copyFromX(domain);
}

void ClsNtlm::setWorkstation(XString& workstation) {
    CritSecExitor lock(this);
    (void)m_workstation.copyFromX(workstation);
}

void ClsNtlm::setPassword(XString& password) {
    CritSecExitor lock(this);
    password.setSecure(true);
    // The key is made once and kept, so a later call encrypts the new password under the same key.
    // If the random source fails, the key is emptied again, so the next call tries afresh and no
    // partial key is used.
    if ((m_passwordKey.getSize() == 0) && !genRandomBytes(32, m_passwordKey)) {
        m_passwordKey.secureClear();
        return;
    }
    LogNull nolog;
    (void)m_password.setString(m_passwordKey, password.getUtf8(), nolog);
}

bool ClsNtlm::appendVersion(DataBuffer& msg) { return msg.append(kVersion, sizeof(kVersion)); }

// Gives 0 when the clock yields fewer than eight bytes. The fixed value is tested through its own
// flag, so a fixed time stamp of 0 also works.
uint64_t ClsNtlm::currentTimeStamp() const {
    if (m_useFixedTimeStamp) {
        return m_fixedTimeStamp;
    }
    DataBuffer ft;
    if (!DateParser::appendCurrentFileTime(ft) || ft.getSize() < 8) {
        return 0;
    }
    return loadLe64(ft.getData());
}

bool ClsNtlm::genType1(XString& out, LogBase& log) {
    DataBuffer msg;
    uint32_t flags = m_negotiateFlags;
    // The two "supplied" bits follow the current strings, whatever the flags held before. With the
    // default 0x88207, no domain and a workstation, the result is 0x8A207.
    flags = m_domain.isEmpty() ? (flags & ~kFlagDomainSupplied) : (flags | kFlagDomainSupplied);
    flags = m_workstation.isEmpty() ? (flags & ~kFlagWorkstationSupplied)
                                    : (flags | kFlagWorkstationSupplied);
    m_negotiateFlags = flags;
    log.logDataHex32("t1_flags", flags);

    // The 16 zero bytes are the empty security buffers of the domain (offset 16) and the
    // workstation (offset 24). The header is 32 bytes, so the payload starts at 32, or at 40 when
    // the version structure follows.
    if (!msg.append(kSignature, 8) || !msg.appendUint32Le(1) || !msg.appendUint32Le(flags) ||
        !msg.appendByteN(0, 16)) {
        return false;
    }
    if ((flags & kFlagVersion) != 0 && !appendVersion(msg)) {
        return false;
    }
    // The strings of this message go out in the ANSI code page even when the Unicode flag is
    // offered, because no character set has been agreed yet.
    const uint32_t ansi = os::getAnsiCodePage();
    DataBuffer bytes;
    if (!m_domain.isEmpty()) {
        if (!m_domain.getConverted(ansi, bytes) || !appendField(msg, 16, bytes)) {
            return false;
        }
    }
    if (!m_workstation.isEmpty()) {
        // The buffer served the domain above and is emptied so that none of it ends up in the
        // workstation field.
        bytes.clear();
        if (!m_workstation.getConverted(ansi, bytes) || !appendField(msg, 24, bytes)) {
            return false;
        }
    }
    return encodeBytes(msg, out, false, log);
}

// Checks signature and type, then reads the fields at their fixed offsets: target name buffer 12,
// flags 20, challenge 24, target info buffer 40. A field outside the message is an error, whereas
// a name that does not convert is ignored, since genType3 only logs the names.
bool ClsNtlm::decodeType2(const DataBuffer& raw, Type2& out, LogBase& log) {
    // A short message reads zeros for its missing fixed fields.
    DataBuffer msg;
    // The fixed header ends at 48, so with 48 zeros added even an empty input can be read at each
    // offset used below.
    if (!msg.append(raw.getData(), raw.getSize()) || !msg.appendByteN(0, 48)) {
        return false;
    }
    if (std::memcmp(msg.getData(), kSignature, 7) != 0) {
        log.logError("Expected TYPE2 message to begin with NTLMSSP.");
        return false;
    }
    if (loadLe32(msg.getData() + 8) != 2) {
        log.logError("TYPE2 message type not equal to 2");
        return false;
    }
    DataBuffer name;
    if (!readSecBuffer(msg, 12, name)) {
        log.logError("Failed to get target name from TYPE2 message.");
        return false;
    }
    out.serverFlags = loadLe32(msg.getData() + 20);
    std::memcpy(out.serverChallenge, msg.getData() + 24, 8);
    // The name is in UTF-16LE when the server speaks Unicode, else OEM bytes.
    if ((out.serverFlags & kFlagUnicode) != 0) {
        (void)utf16LeText(name.getData(), name.getSize(), out.targetName);
    } else {
        (void)name.appendByte(0);
        (void)out.targetName.setFromAnsi(reinterpret_cast<const char*>(name.getData()));
    }
    // The raw bytes are kept as well as parsed, because the version 2 blob must carry the server's
    // target information unchanged.
    if (!readSecBuffer(msg, 40, out.targetInfo)) {
        log.logError("Failed to get target info data from TYPE2 message.");
        return false;
    }
    const uint8_t* p = out.targetInfo.getData();
    uint32_t left = out.targetInfo.getSize();
    if (left <= 3) {
        return true;
    }
    // Each entry is a 2-byte id, a 2-byte length and the value, so an id 2 entry with an 8-byte
    // name advances by 12.
    while (left >= 4) {
        const uint16_t id = loadLe16(p);
        const uint16_t len = loadLe16(p + 2);
        // Id 0 ends the list. An entry longer than the rest also stops the walk, keeping the names
        // found so far and still returning true. left - 4 cannot wrap because the loop requires at
        // least four bytes.
        if (id == 0 || len > left - 4) {
            break;
        }
        XString* slot = nullptr;
        switch (id) {
            case 1:
                slot = &out.nbComputer;
                break;
            case 2:
                slot = &out.nbDomain;
                break;
            case 3:
                slot = &out.dnsComputer;
                break;
            case 4:
                slot = &out.dnsDomain;
                break;
            // Other ids are stepped over by their length; they remain in targetInfo.
            default:
                break;
        }
        if (slot != nullptr) {
            (void)utf16LeText(p + 4, len, *slot);
        }
        p += 4u + len;
        left -= 4u + len;
    }
    return true;
}

// Spreads the 56 key bits over eight bytes, seven to a byte in the upper bits, and clears the low
// bit, which DES reserves for parity. A key starting FF 00 becomes FE 80: seven ones, then the
// eighth at the top of the next byte.
void ClsNtlm::desEncryptBlock(const uint8_t key7[7], const uint8_t in[8], uint8_t out[8]) {
    uint8_t key[8];
    key[0] = static_cast<uint8_t>(key7[0] & 0xfe);
    for (int i = 1; i < 7; ++i) {
        key[i] = static_cast<uint8_t>(((key7[i - 1] << (8 - i)) | (key7[i] >> i)) & 0xfe);
    }
    key[7] = static_cast<uint8_t>(key7[6] << 1);
    _zvCryptDes des;
    des.setKey(key, 8, 56);
    des.encryptBlock(in, out);
    os::secureZero(key, sizeof(key));
}

bool ClsNtlm::desResponse(const DataBuffer& hash16, const DataBuffer& challenge8,
                          DataBuffer& out) {
    out.clear();
    if (hash16.getSize() != 16 || challenge8.getSize() != 8) {
        return false;
    }
    // The 16 hash bytes are padded with five zeros to 21 and cut into three 7-byte keys, so the
    // third key holds hash bytes 14 and 15 followed by zeros. Each key encrypts the same
    // challenge, giving 3 x 8 = 24 bytes.
    uint8_t key[21] = {};
    std::memcpy(key, hash16.getData(), 16);
    uint8_t resp[24];
    for (int i = 0; i < 3; ++i) {
        desEncryptBlock(key + 7 * i, challenge8.getData(), resp + 8 * i);
    }
    os::secureZero(key, sizeof(key));
    return out.append(resp, 24);
}

bool ClsNtlm::lmHash(XString& password, uint32_t codePage, DataBuffer& out) {
    out.clear();
    XString upper;
    upper.setSecure(true);
    DataBuffer oem;
    oem.m_secure = true;
    // Upper-casing comes before the conversion, so it works on characters and not on code page
    // bytes. An empty password skips the conversion and leaves an all-zero key.
    if (!upper.copyFromX(password) || !upper.toUpperCase() ||
        (!upper.isEmpty() && !upper.getConverted(codePage, oem))) {
        return false;
    }
    uint8_t key[14] = {};
    // Longer passwords are cut at 14 bytes and shorter ones keep the zero padding. PASSWORD1 gives
    // the keys PASSWOR and D1 plus five zeros, each encrypting the same constant into one half of
    // the hash.
    std::memcpy(key, oem.getData(), oem.getSize() < 14 ? oem.getSize() : 14);
    static constexpr uint8_t kMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    uint8_t h[16];
    desEncryptBlock(key, kMagic, h);
    desEncryptBlock(key + 7, kMagic, h + 8);
    os::secureZero(key, sizeof(key));
    const bool ok = out.append(h, 16);
    os::secureZero(h, sizeof(h));
    return ok;
}

bool ClsNtlm::ntHash(XString& password, DataBuffer& out) {
    out.clear();
    _zvMd4 md4;
    md4.ntHashOfString(password, out);
    // The hash call's result is judged by its size, so anything but 16 bytes counts as failure.
    return out.getSize() == 16;
}

bool ClsNtlm::NTOWFv2(XString& password, XString& user, XString& domain, DataBuffer& key,
                      LogBase& log) {
    LogContextExitor ctx(log, "NTOWFv2");
    key.clear();
    DataBuffer nt;
    nt.m_secure = true;
    if (!ntHash(password, nt)) {
        return false;
    }
    XString text;
    DataBuffer data;
    // Only the user name is upper-cased, so the domain must be appended afterwards: bob and Corp
    // give BOBCorp. Another order or case changes the key and the server's check would fail.
    if (!text.copyFromX(user) || !text.toUpperCase() || !text.appendX(domain) ||
        (!text.isEmpty() && !text.getUtf16Le(false, data))) {
        return false;
    }
    uint8_t mac[16];
    if (!Hmac::hmacMd5(nt.getData(), 16, data.getData(), data.getSize(), mac)) {
        return false;
    }
    const bool ok = key.append(mac, 16);
    os::secureZero(mac, sizeof(mac));
    return ok;
}

bool ClsNtlm::computeNtlmV1Response(XString& password, uint32_t codePage, uint32_t serverFlags,
                                    const DataBuffer& serverChallenge,
                                    const DataBuffer& clientChallenge, DataBuffer& lmResp,
                                    DataBuffer& ntResp, LogBase& log) {
    LogContextExitor ctx(log, "computeNtlmV1Response");
    lmResp.clear();
    ntResp.clear();
    DataBuffer nt;
    nt.m_secure = true;
    if (!ntHash(password, nt)) {
        return false;
    }
    // With extended session security the DES input is not the server challenge itself but the
    // first 8 bytes of MD5(server challenge, client challenge).
    if ((serverFlags & kFlagExtendedSecurity) != 0) {
        DataBuffer both;
        if (!both.appendDb(serverChallenge) || !both.appendDb(clientChallenge)) {
            return false;
        }
        uint8_t md5[16];
        _zvMd5 h;
        h.digestBytes(both.getData(), both.getSize(), md5);
        DataBuffer sessionChallenge;
        if (!sessionChallenge.append(md5, 8)) {
            return false;
        }
        // The LM slot then carries the client challenge, which the server needs to repeat the MD5,
        // padded with 16 zeros to the usual 24 bytes.
        return desResponse(nt, sessionChallenge, ntResp) && lmResp.appendDb(clientChallenge) &&
               lmResp.appendByteN(0, 16);
    }
    if (!desResponse(nt, serverChallenge, ntResp)) {
        return false;
    }
    // With this flag the NT response fills both slots and no LM hash is computed.
    if ((serverFlags & kFlagNtlmV1LmCopy) != 0) {
        return lmResp.appendDb(ntResp);
    }
    DataBuffer lm;
    lm.m_secure = true;
    return lmHash(password, codePage, lm) && desResponse(lm, serverChallenge, lmResp);
}

bool ClsNtlm::computeNtlmV2Response(const DataBuffer& ntowfv2, const DataBuffer& serverChallenge,
                                    const DataBuffer& clientChallenge, uint64_t timeStamp,
                                    const DataBuffer& targetInfo, DataBuffer& lmResp,
                                    DataBuffer& ntResp, LogBase& log) {
    LogContextExitor ctx(log, "computeNtlmV2Response");
    lmResp.clear();
    ntResp.clear();
    uint8_t ts[8];
    storeLe64(ts, timeStamp);
    DataBuffer blob;
    // The blob is 1, 1, six zeros, time stamp, client challenge, four zeros, target information
    // and four zeros: 32 bytes plus the target information. With 100 bytes of it the blob is 132
    // bytes and the NT response, with its 16-byte MAC in front, 148.
    if (!blob.appendTwoBytes(1, 1) || !blob.appendByteN(0, 6) || !blob.append(ts, 8) ||
        !blob.appendDb(clientChallenge) || !blob.appendByteN(0, 4) || !blob.appendDb(targetInfo) ||
        !blob.appendByteN(0, 4)) {
        return false;
    }
    DataBuffer data;
    uint8_t mac[16];
    // The MAC covers the server challenge and the blob, but only the blob is sent along, since the
    // server knows its own challenge.
    if (!data.appendDb(serverChallenge) || !data.appendDb(blob) ||
        !Hmac::hmacMd5(ntowfv2.getData(), ntowfv2.getSize(), data.getData(), data.getSize(),
                       mac) ||
        !ntResp.append(mac, 16) || !ntResp.appendDb(blob)) {
        return false;
    }
    // The LMv2 response uses the same key over just the two challenges: a 16-byte MAC plus the
    // 8-byte client challenge, 24 bytes in all.
    data.clear();
    if (!data.appendDb(serverChallenge) || !data.appendDb(clientChallenge) ||
        !Hmac::hmacMd5(ntowfv2.getData(), ntowfv2.getSize(), data.getData(), data.getSize(),
                       mac)) {
        return false;
    }
    return lmResp.append(mac, 16) && lmResp.appendDb(clientChallenge);
}

bool ClsNtlm::genType3(XString& type2, XString& out, LogBase& log) {
    LogContextExitor ctx(log, "genType3");
    out.clear();
    XString password;
    password.setSecure(true);
    {
        LogNull nolog;
        // An empty key means no password was stored, and the password then stays empty. Decryption
        // runs against a null log.
        if (!(m_passwordKey.getSize() == 0) && !m_password.getString(m_passwordKey, password, nolog)) {
            return false;
        }
    }
    DataBuffer raw;
    Type2 t2;
    if (!decodeText(type2, raw, false, log) || !decodeType2(raw, t2, log)) {
        log.logError("Failed to decode TYPE2 input message.");
        return false;
    }
    log.logDataX("TargetName", t2.targetName);
    log.logDataX("nbComputer", t2.nbComputer);
    log.logDataX("nbDomain", t2.nbDomain);
    log.logDataX("dnsComputer", t2.dnsComputer);
    log.logDataX("dnsDomain", t2.dnsDomain);
    log.logDataHex32("t2_flags", t2.serverFlags);

    DataBuffer msg;
    // Only flags both sides have set survive: 0x88207 against a server's 0x8205 leaves 0x8205,
    // without OEM and extended security.
    const uint32_t flags = m_negotiateFlags & t2.serverFlags;
    // 12 bytes of signature and type plus six zeroed 8-byte security buffers put the flags at
    // offset 60 and end the header at 64, or at 72 with the version structure.
    if (!msg.append(kSignature, 8) || !msg.appendUint32Le(3) || !msg.appendByteN(0, 48)) {
        return false;
    }
    log.logDataHex32("t3_flags", flags);
    if (!msg.appendUint32Le(flags)) {
        return false;
    }
    if ((flags & kFlagVersion) != 0) {
        log.logInfo("Adding version structure to TYPE3 message.");
        if (!appendVersion(msg)) {
            return false;
        }
    }
    const bool unicode = (flags & kFlagUnicode) != 0;
    const uint32_t cp = static_cast<uint32_t>(m_oemCodePage);
    DataBuffer bytes;
    if (!type3String(m_domain, unicode, cp, bytes) || !appendField(msg, 28, bytes) ||
        !type3String(m_userName, unicode, cp, bytes) || !appendField(msg, 36, bytes) ||
        !type3String(m_workstation, unicode, cp, bytes) || !appendField(msg, 44, bytes)) {
        return false;
    }
    // The session key buffer stays empty, with length and offset both zero.
    putSecBuffer(msg, 52, 0, 0);
    log.logDataX("ntlmDomain", m_domain);
    log.logDataX("ntlmUsername", m_userName);
    log.logDataX("workstation", m_workstation);

    DataBuffer clientChallenge;
    if (m_clientChallengePreset.getSize() == 8) {
        log.logInfo("Using pre-set client challenge.");
        if (!clientChallenge.appendDb(m_clientChallengePreset)) {
            return false;
        }
    } else {
        log.logInfo("Generating random client challenge.");
        if (!genRandomBytes(8, clientChallenge)) {
            log.logError("Failed to generate random bytes.");
            return false;
        }
    }
    log.logDataHexDb("ClientChallenge", clientChallenge);
    log.logDataLong("NtlmVersion", m_ntlmVersion);

    DataBuffer serverChallenge;
    if (!serverChallenge.append(t2.serverChallenge, 8)) {
        return false;
    }
    DataBuffer lmResp;
    DataBuffer ntResp;
    if (m_ntlmVersion == 1) {
        LogContextExitor v1(log, "ntlmVersion1");
        if (!computeNtlmV1Response(password, cp, t2.serverFlags, serverChallenge,
                                   clientChallenge, lmResp, ntResp, log)) {
            return false;
        }
    } else {
        LogContextExitor v2(log, "ntlmVersion2");
        DataBuffer key;
        key.m_secure = true;
        if (!NTOWFv2(password, m_userName, m_domain, key, log) ||
            !computeNtlmV2Response(key, serverChallenge, clientChallenge, currentTimeStamp(),
                                   t2.targetInfo, lmResp, ntResp, log)) {
            return false;
        }
    }
    log.logDataHexDb("LmResponse", lmResp);
    log.logDataHexDb("NtResponse", ntResp);
    // The responses come last in the payload although their buffers, at 12 and 20, come first in
    // the header; the offsets let the reader find them in any order.
    if (!appendField(msg, 12, lmResp) || !appendField(msg, 20, ntResp)) {
        return false;
    }
    return encodeBytes(msg, out, false, log);
}

}  // namespace zavora
