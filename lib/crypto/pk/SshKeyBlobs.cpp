/*
 * Builds a key object from SSH wire-format blobs and from PuTTY version 2 private key files. A
 * blob starts with a key type string, which selects the order and kind of the fields that follow;
 * a position variable moves through the blob as each field is read, so fields must be read in wire
 * order. The PuTTY reader takes the file's lines strictly in sequence, decrypts the private blob
 * when needed, checks the MAC, and only then passes both blobs to publicKeyBlobsToKey. Buffers
 * that carry private material are marked secure or wiped on the way.
 */
#include "crypto/pk/SshKeyBlobs.h"

#include <cstring>

#include "core/base/ConstantTime.h"
#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArraySb.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/SecureZero.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/bignum/mp_int.h"
#include "crypto/cipher/zvCrypt.h"
#include "crypto/cipher/zvCryptAes2.h"
#include "crypto/cipher/zvSymSettings.h"
#include "crypto/ec/zvEccKey.h"
#include "crypto/hash/Hmac.h"
#include "crypto/hash/zvSha1.h"
#include "crypto/pk/RsaOperations.h"
#include "crypto/pk/dsa_key.h"
#include "crypto/pk/rsa_key.h"
#include "crypto/pk/zvEd25519.h"
#include "crypto/pk/zvPublicKey.h"
#include "encoding/codec/SshMessage.h"

namespace zavora {

namespace {

constexpr HashAlgorithmId kSha1 = 1;
constexpr uint32_t kEd25519KeyLen = 32;
// The PuTTY MAC is HMAC-SHA-1; a longer Private-MAC value is cut to its hex.
constexpr uint32_t kPuttyMacHexLen = 40;

// The kinds of key a key type string names, by the first matching row.
enum class BlobKind { Rsa, Ecc, Ed25519, Dsa };

// The rows are tried in order and the first match wins. "rsa" is matched anywhere in the string,
// so "ssh-rsa" and "rsa-sha2-256" both give Rsa, while "ecdsa-sha2-nistp256" does not contain it
// and reaches the second row. Whatever matches no row, "ssh-dss" included, is handled as Dsa.
BlobKind kindOfKeyType(const StringBuffer& keyType) {
    if (keyType.containsSubstringNoCase("rsa")) {
        return BlobKind::Rsa;
    }
    if (keyType.beginsWith("ecdsa-")) {
        return BlobKind::Ecc;
    }
    if (keyType.equals("ssh-ed25519")) {
        return BlobKind::Ed25519;
    }
    return BlobKind::Dsa;
}

// Reads the leading key type string of a blob and logs it.
bool readKeyType(const DataBuffer& blob, uint32_t& pos, StringBuffer& keyType, LogBase& log) {
    if (!SshMessage::parseString(blob, pos, keyType)) {
        log.logError("Parse failure.");
        return false;
    }
    log.logDataSb("keyType", keyType);
    return true;
}

// Reads n mpints in order; "Parse failure." when one is missing.
bool readBignums(const DataBuffer& blob, uint32_t& pos, mp_int* const* nums, int n, LogBase& log) {
    // The order of the pointers in nums is the wire order. When a number is missing, those before
    // it have already been overwritten, so the caller has to give up on the whole key.
    for (int i = 0; i < n; ++i) {
        if (!SshMessage::parseBignum(blob, pos, *nums[i], log)) {
            log.logError("Parse failure.");
            return false;
        }
    }
    return true;
}

// Completes an RSA private key from the numbers of an SSH or PuTTY blob. Primes
// below 2 or a public exponent wider than 32 bits cannot belong to a key.
bool completeRsa(const mp_int& e, const mp_int& d, const mp_int& p, const mp_int& q,
                 const mp_int& iqmp, rsa_key& rsa, LogBase& log) {
    // The width check must precede getUint32, which can hold only 32 bits: 65537 needs 17 and
    // passes. The modulus is not an argument; only the primes, e, d and iqmp go into the finished
    // key.
    if (p.compareDigit(1) <= 0 || q.compareDigit(1) <= 0 || d.isZero() || e.bitCount() > 32) {
        log.logError("RSA private key is inconsistent.");
        return false;
    }
    if (!rsaKeyFromPrimes(p, q, e.getUint32(), d, iqmp, rsa)) {
        log.logError("Out of memory.");
        return false;
    }
    return true;
}

// The curve name and encoded point that follow the key type of an ECDSA blob.
bool readEccPublic(const DataBuffer& blob, uint32_t& pos, StringBuffer& curveName,
                   DataBuffer& point, LogBase& log) {
    // Leaves pos just behind the point. The curve name and the point are handed to the key's own
    // loader, which is where they are interpreted.
    if (!SshMessage::parseString(blob, pos, curveName)) {
        log.logError("Failed to parse PuTTY key type.");
        return false;
    }
    log.logDataSb("puttyKeyType", curveName);
    if (!SshMessage::parseBinaryString(blob, pos, point, log)) {
        log.logError("Parse failure.");
        return false;
    }
    return true;
}

// An SSH string of exactly want bytes appended to out; false (nothing logged)
// otherwise.
bool readFixedString(const DataBuffer& blob, uint32_t& pos, uint32_t want, DataBuffer& out,
                     LogBase& log) {
    // Read into a temporary first, so a string of the wrong length adds nothing to out. It is
    // marked secure because the string may be a private key.
    DataBuffer tmp;
    tmp.m_secure = true;
    if (!SshMessage::parseBinaryString(blob, pos, tmp, log) || tmp.getSize() != want) {
        return false;
    }
    // Appends rather than replaces, so out has to be empty beforehand; the callers pass fields of
    // a key they have just initialised.
    return out.appendDb(tmp);
}

// ---- PuTTY file lines ----

// The lines of the file; their text is wiped when the list goes (they carry
// the private blob's base64).
class SecureLines {
public:
    SecureLines() { m_lines.m_deleteItems = true; }
    // The body of a destructor runs before the members are destroyed, so the text is wiped while
    // the list still holds the strings.
    ~SecureLines() {
        for (int32_t i = 0; i < m_lines.getSize(); ++i) {
            if (StringBuffer* sb = m_lines.sbAt(i)) {
                sb->secureClear();
            }
        }
    }
    SecureLines(const SecureLines&) = delete;
    SecureLines& operator=(const SecureLines&) = delete;

    ExtPtrArraySb m_lines;
    // Index of the next unread line. It only moves forward, so the sections of a file have to be
    // consumed in file order. The lines handed out still belong to m_lines and must not be used
    // after this object is gone.
    int32_t m_next = 0;

    // The next line, or null after the last.
    StringBuffer* next() { return m_next < m_lines.getSize() ? m_lines.sbAt(m_next++) : nullptr; }
};

// Splits "name: value" at the first ':' into trimmed name and value (the
// whole line is the name when there is no ':').
void splitNameValue(const StringBuffer& line, StringBuffer& name, StringBuffer& value) {
    // Cleared first because the caller reuses the same name and value buffers for several header
    // lines.
    name.clear();
    value.clear();
    // Without a ':' the value stays empty and the name is the whole line, which then fails the
    // caller's comparison with the expected header name.
    if (!line.splitAtChar(':', name, value)) {
        (void)name.appendSb(line);
    }
    name.trim();
    value.trim();
}

// A decimal line count; 0 when the value holds no leading digits. Counts far
// beyond any file run out of lines before they matter.
uint32_t lineCount(const StringBuffer& value) {
    uint32_t n = 0;
    for (const char* p = value.getString(); *p >= '0' && *p <= '9'; ++p) {
        // The count stops growing once it passes 100000000. The largest value that can still be
        // multiplied gives 1000000009, which fits in 32 bits, so the count cannot wrap round to a
        // small number. "14" gives 1 and then 14.
        n = n > 100000000u ? n : n * 10 + static_cast<uint32_t>(*p - '0');
    }
    return n;
}

// Appends count lines to out; false when the file ends first.
bool joinLines(SecureLines& lines, uint32_t count, StringBuffer& out) {
    // The lines are joined without a separator, giving one continuous base64 text. A count of 0
    // succeeds and adds nothing.
    for (uint32_t i = 0; i < count; ++i) {
        StringBuffer* line = lines.next();
        if (line == nullptr) {
            return false;
        }
        (void)out.appendSb(*line);
    }
    return true;
}

// The AES-256 key of an encrypted PuTTY file: SHA-1(00 00 00 00, password)
// then SHA-1(00 00 00 01, password), of which the first 32 bytes are used.
bool puttyCipherKey(const StringBuffer& passwordAnsi, DataBuffer& key) {
    uint8_t digest[40];
    for (uint8_t i = 0; i < 2; ++i) {
        // The four bytes are a big-endian counter, 0 and then 1, which makes the two digests
        // differ for the same password.
        const uint8_t seq[4] = {0, 0, 0, i};
        const uint8_t* pieces[2] = {seq,
                                    reinterpret_cast<const uint8_t*>(passwordAnsi.getString())};
        const uint32_t lens[2] = {4, passwordAnsi.getSize()};
        // The digests lie side by side at offsets 0 and 20, so the 32 key bytes are all of the
        // first and the first 12 of the second.
        _zvSha1::digestPieces(pieces, lens, 2, digest + 20 * i);
    }
    bool ok = key.append(digest, 32);
    os::secureZero(digest, sizeof(digest));
    return ok;
}

// Replaces the blob by its AES-256-CBC plaintext. A wrong password is not recognised here, since
// no padding is checked: it yields meaningless bytes that the MAC comparison in
// fromPuttyPrivateKey rejects. The blob is left as it was when decryption fails.
bool decryptPuttyBlob(const StringBuffer& passwordAnsi, DataBuffer& blob, LogBase& log) {
    _zvSymSettings settings;
    settings.setKeyLength(256, cipher::kAes);
    settings.cipherMode = cipher::kModeCbc;
    // The blob is padded by the writer with random bytes that the MAC covers:
    // nothing is removed.
    settings.paddingScheme = 3;
    // A version 2 file carries no IV; the format fixes it at sixteen zero bytes.
    const uint8_t zeroIv[16] = {0};
    settings.setIvBytes(zeroIv, 16);
    DataBuffer plain;
    plain.m_secure = true;
    _zvCryptAes2 aes;
    if (!puttyCipherKey(passwordAnsi, settings.secretKey) ||
        !aes.decryptAll(settings, blob, plain, log)) {
        log.logError("Failed to decrypt private key blob.");
        return false;
    }
    // The old content is wiped before the buffer takes over the plaintext.
    blob.secureClear();
    blob.takeDb(plain);
    return true;
}

// HMAC-SHA-1 over the five strings of the file under SHA-1 of the MAC key
// text (and the password, for an encrypted file).
bool puttyMac(const StringBuffer& algName, const StringBuffer& encName,
              const StringBuffer& commentAnsi, const DataBuffer& pubBlob,
              const DataBuffer& privBlob, bool encrypted, const StringBuffer& passwordAnsi,
              DataBuffer& mac) {
    DataBuffer input;
    input.m_secure = true;
    // Each item is packed as an SSH string, a 4-byte length and then the bytes, so moving a
    // character from one item to the next changes the input. The order is part of the format, and
    // privBlob must already be decrypted, with its padding still in place.
    bool ok = SshMessage::pack_sb(algName, input) && SshMessage::pack_sb(encName, input) &&
              SshMessage::pack_sb(commentAnsi, input) && SshMessage::pack_db(pubBlob, input) &&
              SshMessage::pack_db(privBlob, input);
    StringBuffer keyText;
    keyText.setSecure(true);
    // An unencrypted file uses the fixed text alone, so its MAC detects damage but depends on no
    // password.
    ok = ok && keyText.append("putty-private-key-file-mac-key") &&
         (!encrypted || keyText.appendSb(passwordAnsi));
    uint8_t macKey[20];
    _zvSha1::digestBytes(keyText.getString(), keyText.getSize(), macKey);
    ok = ok &&
         Hmac::hmacAppend(input.getData(), input.getSize(), macKey, sizeof(macKey), kSha1, mac);
    os::secureZero(macKey, sizeof(macKey));
    return ok;
}

}  // namespace

// Fills key from a public blob and, unless publicOnly is set, a private blob in PuTTY's layout.
// The key type is read from the public blob alone; the private one starts directly with its
// numbers. The key may already be partly filled when this returns false, so the caller must not
// use it then.
bool publicKeyBlobsToKey(const DataBuffer& pubBlob, DataBuffer& privBlob, bool publicOnly,
                         _zvPublicKey& key, LogBase& log) {
    LogContextExitor ctx(log, "publicKeyBlobsToKey");
    privBlob.m_secure = true;
    uint32_t pos = 0;
    uint32_t privPos = 0;
    StringBuffer keyType;
    if (!readKeyType(pubBlob, pos, keyType, log)) {
        return false;
    }
    switch (kindOfKeyType(keyType)) {
        case BlobKind::Rsa: {
            if (!key.initNewKey(kKindRsa)) {
                return false;
            }
            rsa_key& rsa = *key.m_rsa;
            // In the public blob e comes before n, the reverse of the order privKeyBlobToKey
            // reads.
            mp_int* pub[] = {&rsa.e, &rsa.n};
            if (!readBignums(pubBlob, pos, pub, 2, log)) {
                return false;
            }
            rsa.m_keyType = 0;
            if (publicOnly) {
                return true;
            }
            mp_int d, p, q, iqmp;
            // PuTTY's order is d, p, q, iqmp. Bytes after the last number are left unread, as a
            // decrypted blob can end in padding.
            mp_int* priv[] = {&d, &p, &q, &iqmp};
            // e is copied out of the key first, so the value handed to completeRsa does not depend
            // on the object that call is filling.
            mp_int e;
            return readBignums(privBlob, privPos, priv, 4, log) && rsa.e.copyTo(e) == mp_int::Ok &&
                   completeRsa(e, d, p, q, iqmp, rsa, log);
        }
        case BlobKind::Ecc: {
            StringBuffer curveName;
            DataBuffer point;
            if (!readEccPublic(pubBlob, pos, curveName, point, log)) {
                return false;
            }
            if (log.m_verboseLogging) {
                log.logDataUint32("szPubBlob", pubBlob.getSize());
                log.logDataUint32("szPrivBlob", privBlob.getSize());
                log.logDataBase64("pubBlob", pubBlob.getData(), pubBlob.getSize());
                log.logDataBase64("privBlob", privBlob.getData(), privBlob.getSize());
                log.logDataHexDb("pubBlobHex", pubBlob);
                log.logDataHexDb("privBlobHex", privBlob);
            }
            if (!key.initNewKey(kKindEcc)) {
                return false;
            }
            // A public blob alone (one-line and RFC 4716 public keys) has no
            // private blob to read.
            if (publicOnly) {
                return key.m_ecc->loadSshPubKey(curveName.getString(), point, log);
            }
            return key.m_ecc->loadPrivateFromPuttySsh(curveName.getString(), point, privBlob, log);
        }
        case BlobKind::Ed25519: {
            if (!key.initNewKey(kKindEd25519)) {
                return false;
            }
            _zvEd25519& ed = *key.getEd25519Key();
            if (!readFixedString(pubBlob, pos, kEd25519KeyLen, ed.m_pubKey, log)) {
                return false;
            }
            // With publicOnly the private blob is not touched, and the key keeps only its public
            // half.
            return publicOnly ||
                   readFixedString(privBlob, privPos, kEd25519KeyLen, ed.m_privKey, log);
        }
        case BlobKind::Dsa:
            break;
    }
    if (!key.initNewKey(kKindDsa)) {
        return false;
    }
    dsa_key& dsa = *key.m_dsa;
    // The type stays 0 while only the public numbers are in place. It becomes 1 at the end, after
    // x has been read and checkPrivateNumbers has accepted the set.
    dsa.m_keyType = 0;
    // An ssh-dss key has a 160-bit q, which is 20 bytes.
    dsa.m_qLen = 20;
    mp_int* pub[] = {&dsa.p, &dsa.q, &dsa.g, &dsa.y};
    if (!readBignums(pubBlob, pos, pub, 4, log)) {
        return false;
    }
    if (publicOnly) {
        return true;
    }
    mp_int* priv[] = {&dsa.x};
    if (!readBignums(privBlob, privPos, priv, 1, log) || !dsa.checkPrivateNumbers(log)) {
        return false;
    }
    dsa.m_keyType = 1;
    return true;
}

// Reads a single blob that holds the key type, the public and the private fields together, as
// OpenSSH stores them. Its field order differs from that of the PuTTY blobs, so the number lists
// here cannot be shared with publicKeyBlobsToKey.
bool privKeyBlobToKey(DataBuffer& blob, _zvPublicKey& key, LogBase& log) {
    LogContextExitor ctx(log, "privKeyBlobToKey");
    blob.m_secure = true;
    uint32_t pos = 0;
    StringBuffer keyType;
    if (!readKeyType(blob, pos, keyType, log)) {
        return false;
    }
    switch (kindOfKeyType(keyType)) {
        case BlobKind::Rsa: {
            if (!key.initNewKey(kKindRsa)) {
                return false;
            }
            mp_int n, e, d, iqmp, p, q;
            // The wire order is n, e, d, iqmp, p, q. The modulus has to be read to move pos past
            // it, but it is not passed on to completeRsa.
            mp_int* nums[] = {&n, &e, &d, &iqmp, &p, &q};
            return readBignums(blob, pos, nums, 6, log) &&
                   completeRsa(e, d, p, q, iqmp, *key.m_rsa, log);
        }
        case BlobKind::Ecc: {
            StringBuffer curveName;
            DataBuffer point;
            if (!readEccPublic(blob, pos, curveName, point, log) || !key.initNewKey(kKindEcc)) {
                return false;
            }
            return key.m_ecc->loadPrivateFromPuttySsh(curveName.getString(), point, blob, log);
        }
        case BlobKind::Ed25519: {
            if (!key.initNewKey(kKindEd25519)) {
                return false;
            }
            _zvEd25519& ed = *key.getEd25519Key();
            if (!readFixedString(blob, pos, kEd25519KeyLen, ed.m_pubKey, log)) {
                log.logError("ed25519 public key size not equal to 32.");
                return false;
            }
            DataBuffer priv;
            priv.m_secure = true;
            if (!SshMessage::parseBinaryString(blob, pos, priv, log)) {
                log.logError("Parse failure.");
                return false;
            }
            // OpenSSH writes the seed followed by the public key.
            if (priv.getSize() == 2 * kEd25519KeyLen) {
                // Takes the last 32 of the 64 bytes off, leaving the seed. A string of 32 bytes is
                // taken as it stands, and any other length is refused below.
                priv.shorten(kEd25519KeyLen);
            }
            if (priv.getSize() != kEd25519KeyLen) {
                log.logDataUint32("ed25519_priv_key_size", priv.getSize());
                log.logError("ed25519 private key size not equal to 32.");
                return false;
            }
            return ed.m_privKey.appendDb(priv);
        }
        case BlobKind::Dsa:
            break;
    }
    if (!key.initNewKey(kKindDsa)) {
        return false;
    }
    dsa_key& dsa = *key.m_dsa;
    dsa.m_qLen = 20;
    // The four public numbers come first and x last, all in one blob, so one call reads the whole
    // key.
    mp_int* nums[] = {&dsa.p, &dsa.q, &dsa.g, &dsa.y, &dsa.x};
    if (!readBignums(blob, pos, nums, 5, log) || !dsa.checkPrivateNumbers(log)) {
        // Set on failure so that a key with missing or refused numbers is not marked as private.
        dsa.m_keyType = 0;
        return false;
    }
    dsa.m_keyType = 1;
    return true;
}

// Reads the header lines in their fixed order: version, encryption, comment, public lines, private
// lines, MAC. Each one missing or out of place ends the reading with false. The key and the
// comment are cleared at the start, so an early failure leaves both empty.
bool fromPuttyPrivateKey(XString& fileText, XString& password, _zvPublicKey& key, XString& comment,
                         LogBase& log) {
    LogContextExitor ctx(log, "fromPuttyPrivateKey");
    fileText.setSecure(true);
    key.clear();
    comment.clear();
    if (log.m_verboseLogging) {
        log.logDataX("ppk_content", fileText);
    }
    // Declared before any line is read, so every return below wipes the lines, the private base64
    // among them.
    SecureLines lines;
    const StringBuffer* text = fileText.getUtf8Sb();
    if (text == nullptr || !text->splitLines(lines.m_lines, true, true)) {
        log.logError("Invalid Putty Private Key (1)");
        return false;
    }
    StringBuffer name;
    StringBuffer value;
    StringBuffer algName;
    StringBuffer encName;

    StringBuffer* line = lines.next();
    if (line == nullptr) {
        log.logError("Invalid Putty Private Key (1)");
        return false;
    }
    // The algorithm name goes into a buffer of its own because it is needed again for the MAC and
    // for the key type check at the end; the encryption name is kept for the MAC in the same way.
    splitNameValue(*line, name, algName);
    if (!name.equalsIgnoreCase("PuTTY-User-Key-File-2")) {
        log.logError("Expecting PuTTY-User-Key-File-2");
        return false;
    }
    log.logDataSb("algName", algName);

    if ((line = lines.next()) == nullptr) {
        log.logError("Invalid Putty Private Key (2)");
        return false;
    }
    splitNameValue(*line, name, encName);
    if (!name.equalsIgnoreCase("Encryption")) {
        log.logError("Expecting Encryption on 2nd line");
        return false;
    }
    // Any name other than "none", in either case, turns on decryption and adds the password to the
    // MAC key.
    const bool encrypted = !encName.equalsIgnoreCase("none");

    if ((line = lines.next()) == nullptr) {
        log.logError("Invalid Putty Private Key (3)");
        return false;
    }
    if (!line->beginsWithIgnoreCase("Comment")) {
        log.logError("Expecting Comment on 3rd line");
        return false;
    }
    // The comment is part of the MAC input, so only the label is removed here; splitNameValue
    // would also trim the text.
    StringBuffer commentSb;
    (void)commentSb.appendSb(*line);
    if (!commentSb.replaceFirst("Comment: ", "", false)) {
        (void)commentSb.replaceFirst("comment: ", "", false);
    }

    if ((line = lines.next()) == nullptr) {
        log.logError("Invalid Putty Private Key (4)");
        return false;
    }
    splitNameValue(*line, name, value);
    if (!name.equalsIgnoreCase("Public-Lines")) {
        log.logError("Expecting Public-Lines on 4th line");
        return false;
    }
    StringBuffer pubB64;
    // The count decides where the section ends. If it is too small, the next line read is base64
    // and fails the Private-Lines test.
    if (!joinLines(lines, lineCount(value), pubB64)) {
        log.logError("Invalid Putty Private Key (5)");
        return false;
    }

    if ((line = lines.next()) == nullptr) {
        log.logError("Invalid Putty Private Key (6)");
        return false;
    }
    splitNameValue(*line, name, value);
    if (!name.equalsIgnoreCase("Private-Lines")) {
        log.logError("Expecting Private-Lines");
        log.logDataSb("received", *line);
        return false;
    }
    StringBuffer privB64;
    privB64.setSecure(true);
    if (!joinLines(lines, lineCount(value), privB64)) {
        log.logError("Invalid Putty Private Key (7)");
        return false;
    }

    if ((line = lines.next()) == nullptr) {
        log.logError("Invalid Putty Private Key (8)");
        return false;
    }
    StringBuffer macHex;
    splitNameValue(*line, name, macHex);
    if (!name.equalsIgnoreCase("Private-MAC")) {
        log.logError("Expecting Private-MAC");
        return false;
    }
    (void)comment.setFromSbUtf8(commentSb);
    // The surplus is taken off the end: 42 characters lose 2 and leave 40, the hex form of a
    // 20-byte HMAC-SHA-1.
    if (macHex.getSize() > kPuttyMacHexLen) {
        macHex.shorten(macHex.getSize() - kPuttyMacHexLen);
    }
    DataBuffer expectedMac;
    (void)StringBuffer::hexDecode(macHex.getString(), macHex.getSize(), expectedMac);

    DataBuffer pubBlob;
    DataBuffer privBlob;
    privBlob.m_secure = true;
    (void)pubBlob.appendEncoded(pubB64.getString(), "base64");
    (void)privBlob.appendEncoded(privB64.getString(), "base64");

    XString pw;
    pw.setSecure(true);
    (void)pw.appendUtf8(password.getUtf8());
    const StringBuffer* pwAnsi = pw.getAnsiSb();
    StringBuffer empty;
    // This refers to a buffer owned by pw or to empty, so both must stay alive until the MAC has
    // been calculated.
    const StringBuffer& passwordAnsi = pwAnsi != nullptr ? *pwAnsi : empty;

    // Decryption has to come before the MAC check, because the MAC covers the plaintext of the
    // private blob.
    if (encrypted) {
        log.logInfo("Decrypting...");
        if (!decryptPuttyBlob(passwordAnsi, privBlob, log)) {
            return false;
        }
    }

    // The MAC is calculated over the ANSI form of the comment, while the caller receives it as set
    // from UTF-8.
    XString commentX;
    (void)commentX.setFromSbUtf8(commentSb);
    const StringBuffer* commentAnsi = commentX.getAnsiSb();
    DataBuffer mac;
    // The lengths are compared first, so a short or undecodable Private-MAC is refused before
    // ctEqual reads both buffers over the same length. ctEqual takes the same time wherever the
    // first difference lies.
    if (!puttyMac(algName, encName, commentAnsi != nullptr ? *commentAnsi : empty, pubBlob,
                  privBlob, encrypted, passwordAnsi, mac) ||
        mac.getSize() != expectedMac.getSize() ||
        !ctEqual(mac.getData(), expectedMac.getData(), mac.getSize())) {
        log.logError("Calculated MAC does not match Private-MAC");
        log.logError(password.isEmpty() ? "Need to specify a password for this encrypted private "
                                          "key file."
                                        : "Invalid password");
        key.clear();
        return false;
    }

    // Reached only when the MAC matches, so the blobs are parsed only after the password and the
    // content have been confirmed.
    if (!publicKeyBlobsToKey(pubBlob, privBlob, false, key, log)) {
        return false;
    }
    // The first line of the file and the type string inside the public blob are separate texts.
    // This compares the two for DSA, and below for names that are neither Ed25519 nor ECDSA, which
    // must have produced an RSA key. On a mismatch the loaded key is cleared again.
    if (algName.equals("ssh-dss")) {
        if (!key.isDsa()) {
            log.logError("Unexpected DSA key type.");
            key.clear();
            return false;
        }
    } else if (!algName.equals("ssh-ed25519") && !algName.beginsWith("ecdsa-") && !key.isRsa()) {
        log.logError("Unexpected RSA key type.");
        key.clear();
        return false;
    }
    return true;
}

}  // namespace zavora
