// The key container's SSH key files: openssh-key-v1 private keys, one-line
// OpenSSH public keys and RFC 4716 public-key files.

#include <cstring>

#include "core/base/ConstantTime.h"
#include "core/base/ObjectOwner.h"
#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArraySb.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/SecureZero.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/cipher/ChaCha20Core.h"
#include "crypto/cipher/zvCrypt.h"
#include "crypto/cipher/zvPoly1305.h"
#include "crypto/cipher/zvSymSettings.h"
#include "crypto/hash/zvBcrypt.h"
#include "crypto/pk/SshKeyBlobs.h"
#include "crypto/pk/zvPublicKey.h"
#include "encoding/codec/SshMessage.h"

namespace zavora {

namespace {

// Turns SSH key files into key blobs and has the blob readers fill the container. For a private
// key, loadOpenSshKeyV1 walks the fields with one running position, derives key and IV from the
// password, deciphers the private section and compares its two check integers before
// privKeyBlobToKey sees it. The two public readers strip their text down to base64 and share
// publicKeyBlobsToKey; each also accepts a short file name in place of the key text. The fields of
// a private file must be parsed in order, since each one's start is known only from the one
// before.
constexpr char kOpenSshMagic[] = "openssh-key-v1";
// Leaves out the NUL that follows the text in the file; the loader adds 1 for it.
constexpr uint32_t kOpenSshMagicLen = 14;
constexpr uint32_t kTagLen = 16;
// Longest key plus IV asked of bcrypt_pbkdf (ChaCha20-Poly1305's two keys).
constexpr uint32_t kMaxDerived = 64;

// How a cipher name of an openssh-key-v1 file deciphers its private section.
enum class SectionCipher { Block, Gcm, ChaChaPoly };

// Lengths are in bytes. The derived bytes are laid out as keyLen bytes of key, then the IV.
struct OpenSshCipher {
    const char* name;
    SectionCipher kind;
    CipherAlgorithmId alg;
    CipherModeId mode;
    uint32_t keyLen;
    uint32_t ivLen;
    // Bytes asked of bcrypt_pbkdf: its output depends on the length asked,
    // so this is what the writer derived (key and IV, or the two ChaCha20
    // keys of which the first is used here).
    uint32_t derivedLen;
};

// derivedLen is keyLen + ivLen, as in 24 + 16 = 40 for aes192-ctr, except for chacha20-poly1305,
// which asks for 64 with a 32-byte key and no IV. No row may exceed kMaxDerived, or the loader
// refuses it.
constexpr OpenSshCipher kCiphers[] = {
    {"aes128-cbc", SectionCipher::Block, cipher::kAes, cipher::kModeCbc, 16, 16, 32},
    {"aes192-cbc", SectionCipher::Block, cipher::kAes, cipher::kModeCbc, 24, 16, 40},
    {"aes256-cbc", SectionCipher::Block, cipher::kAes, cipher::kModeCbc, 32, 16, 48},
    {"aes128-ctr", SectionCipher::Block, cipher::kAes, cipher::kModeCtr, 16, 16, 32},
    {"aes192-ctr", SectionCipher::Block, cipher::kAes, cipher::kModeCtr, 24, 16, 40},
    {"aes256-ctr", SectionCipher::Block, cipher::kAes, cipher::kModeCtr, 32, 16, 48},
    {"aes128-gcm@openssh.com", SectionCipher::Gcm, cipher::kAes, cipher::kModeGcm, 16, 16, 32},
    {"aes256-gcm@openssh.com", SectionCipher::Gcm, cipher::kAes, cipher::kModeGcm, 32, 16, 48},
    {"chacha20-poly1305@openssh.com", SectionCipher::ChaChaPoly, cipher::kChaCha, 0, 32, 0, 64},
    {"3des-cbc", SectionCipher::Block, cipher::kTripleDes, cipher::kModeCbc, 24, 8, 32},
};
constexpr OpenSshCipher kDefaultCipher = {
    "aes256-ctr", SectionCipher::Block, cipher::kAes, cipher::kModeCtr, 32, 16, 48};
// GCM's nonce: the first 12 of the 16 IV bytes.
constexpr uint32_t kGcmNonceLen = 12;

// An unlisted name is logged and then tried as aes256-ctr; if that is wrong, the check integers in
// loadOpenSshKeyV1 will almost surely differ. The reference returned points to a constant, so it
// stays valid.
const OpenSshCipher& cipherByName(const StringBuffer& name, LogBase& log) {
    for (const OpenSshCipher& c : kCiphers) {
        if (name.equals(c.name)) {
            return c;
        }
    }
    log.logError("Unrecognized openssh cipher name");
    log.logDataSb("cipherName", name);
    return kDefaultCipher;
}

// chacha20-poly1305@openssh.com over a key file's section (sequence number 0,
// no length field): the Poly1305 key is block 0 of ChaCha20 under the key and
// an all-zero nonce, the tag covers the ciphertext alone, and the text is
// enciphered from block 1. The tag is checked before anything is deciphered.
bool chachaPolyOpen(const uint8_t* key, const DataBuffer& in, const DataBuffer& tag,
                    DataBuffer& out) {
    uint32_t state[16];
    chacha20::keySetup(state, key, 32);
    // Words 12 to 15 hold the block counter and the nonce, so this selects block 0.
    state[12] = state[13] = state[14] = state[15] = 0;
    uint8_t block[64];
    chacha20::blockFunction(state, block);
    _zvPoly1305 poly;
    uint8_t computed[kTagLen];
    // Poly1305 takes a 32-byte key, half of the 64-byte block; the other half goes unused.
    bool ok = poly.init(block);
    poly.update(in.getData(), in.getSize());
    // The size test stands before ctEqual so that a short tag is never read past its end.
    ok = poly.finish(computed) && ok && tag.getSize() == kTagLen &&
         ctEqual(computed, tag.getData(), kTagLen);
    const uint32_t n = in.getSize();
    if (ok && n > 0) {
        // Copies the ciphertext, which is then deciphered in place from the first byte of out. The
        // caller must therefore pass out empty.
        ok = out.append(in.getData(), n);
    }
    if (ok && n > 0) {
        state[12] = 1;
        uint8_t* data = out.getData();
        // For n = 150, whole is 2: xorBlocks handles 128 bytes and the last 22 are XORed one by
        // one below.
        const uint32_t whole = n / 64;
        if (whole > 0) {
            chacha20::xorBlocks()(state, data, data, whole);
        }
        if (n % 64 != 0) {
            // Relies on xorBlocks having moved the counter in state past the whole blocks;
            // otherwise the tail would reuse an earlier block's key stream.
            chacha20::blockFunction(state, block);
            for (uint32_t i = whole * 64; i < n; ++i) {
                data[i] ^= block[i - whole * 64];
            }
        }
    }
    // Both the key state and the last key stream block are wiped, whether or not the tag matched.
    os::secureZero(state, sizeof(state));
    os::secureZero(block, sizeof(block));
    return ok;
}

// The section through the named cipher with the derived key and IV.
bool decryptSection(const OpenSshCipher& c, const uint8_t* derived, DataBuffer& in,
                    const DataBuffer& tag, DataBuffer& out, LogBase& log) {
    if (c.kind == SectionCipher::ChaChaPoly) {
        return chachaPolyOpen(derived, in, tag, out);
    }
    _zvSymSettings settings;
    // The table counts bytes and the settings take bits: 24 becomes 192.
    settings.setKeyLength(static_cast<int32_t>(c.keyLen * 8), c.alg);
    settings.cipherMode = c.mode;
    // The section's own padding (1, 2, 3, ...) stays; the key parser stops
    // before it.
    settings.paddingScheme = 3;
    // The key comes first and the IV directly after it: for aes128-cbc, bytes 0 to 15 and 16 to
    // 31. The length of derived is not known here, so the caller must have checked it.
    if (!settings.secretKey.append(derived, c.keyLen)) {
        return false;
    }
    if (c.kind == SectionCipher::Gcm) {
        settings.setIvBytes(derived + c.keyLen, kGcmNonceLen);
        if (!settings.authTag.appendDb(tag)) {
            return false;
        }
    } else {
        settings.setIvBytes(derived + c.keyLen, c.ivLen);
    }
    _zvCrypt* crypt = _zvCrypt::createNewCrypt(c.alg);
    ObjectOwner owner(crypt);
    return crypt != nullptr && crypt->decryptAll(settings, in, out, log);
}

// Replaces a short text that names a file by the file's content. The path
// test is the caller's.
bool loadNamedFile(StringBuffer& text, LogBase& log) {
    // text is overwritten only in the last step, so it still holds the name when the file cannot
    // be read.
    XString path;
    if (!path.setFromSbUtf8(text)) {
        return false;
    }
    StringBuffer content;
    if (!content.loadFromFile(path, &log)) {
        return false;
    }
    return text.setSb(content);
}

}  // namespace

// Does not call clear() itself; on the PEM path loadPem2 does that before the load and after a
// failed one. The field order is cipher name, kdf name, kdf options, key count, public keys,
// private section and, for some ciphers, a tag.
bool _zvPublicKey::loadOpenSshKeyV1(const DataBuffer& keyBytes, XString& password, LogBase& log) {
    LogContextExitor ctx(log, "loadOpenSshKeyV1");
    // Wants at least one byte beyond the text and its NUL, so 15 bytes or fewer are refused.
    if (keyBytes.getSize() <= kOpenSshMagicLen + 1 ||
        !keyBytes.beginsWith(kOpenSshMagic, kOpenSshMagicLen)) {
        log.logError("Key must begin with 'openssh-key-v1'");
        return false;
    }
    // The byte after the text (a NUL) is skipped unread.
    uint32_t pos = kOpenSshMagicLen + 1;
    StringBuffer cipherName;
    if (!SshMessage::parseString(keyBytes, pos, cipherName)) {
        log.logError("no cipher name");
        return false;
    }
    log.logDataSb("cipherName", cipherName);
    StringBuffer kdfName;
    if (!SshMessage::parseString(keyBytes, pos, kdfName)) {
        log.logError("no kdf name");
        return false;
    }
    log.logDataSb("kdfName", kdfName);
    DataBuffer kdfOptions;
    if (!SshMessage::parseBinaryString(keyBytes, pos, kdfOptions, log)) {
        log.logError("no kdf options");
        return false;
    }
    uint32_t numKeys = 0;
    if (!SshMessage::parseUint32(keyBytes, pos, numKeys)) {
        log.logError("no num keys");
        return false;
    }
    log.logDataUint32("numKeys", numKeys);
    DataBuffer pubKey;
    // Only the first public key is kept; the others are parsed just to move pos on to the private
    // section. The count comes from the file, and one that is too large ends at the first parse
    // that runs out of bytes.
    for (uint32_t i = 0; i < numKeys; ++i) {
        DataBuffer other;
        if (!SshMessage::parseBinaryString(keyBytes, pos, i == 0 ? pubKey : other, log)) {
            log.logError("error parsing public key");
            return false;
        }
    }
    log.logDataUint32("szPubKey", pubKey.getSize());
    DataBuffer section;
    if (!SshMessage::parseBinaryString(keyBytes, pos, section, log)) {
        log.logError("error parsing encrypted private keys");
        return false;
    }
    log.logDataUint32("szEncryptedPrivKeys", section.getSize());

    DataBuffer salt;
    uint32_t rounds = 0;
    if (kdfName.equals("bcrypt")) {
        // The options are a blob of their own inside the file, so they need their own position;
        // pos must stay where the private section ended.
        uint32_t optPos = 0;
        if (!SshMessage::parseBinaryString(kdfOptions, optPos, salt, log)) {
            log.logError("error parsing bcrypt salt");
            return false;
        }
        log.logDataUint32("bcryptSaltLen", salt.getSize());
        if (!SshMessage::parseUint32(kdfOptions, optPos, rounds)) {
            log.logError("error parsing bcrypt rounds");
            return false;
        }
        log.logDataUint32("bcryptRounds", rounds);
    } else if (!kdfName.equals("none")) {
        log.logError("Unknown kdf name.");
        return false;
    }

    // The public key has to parse, but its type and bytes serve only as a check and for the log:
    // the container is filled from the private section. With a key count of 0, pubKey is empty and
    // the load ends here.
    uint32_t pubPos = 0;
    StringBuffer publicKeyType;
    if (!SshMessage::parseString(pubKey, pubPos, publicKeyType)) {
        log.logError("no public key type");
        return false;
    }
    log.logDataSb("publicKeyType", publicKeyType);
    DataBuffer publicKeyBytes;
    if (!SshMessage::parseBinaryString(pubKey, pubPos, publicKeyBytes, log)) {
        log.logError("error parsing public key bytes");
        return false;
    }
    log.logDataUint32("publicKeyByteLen", publicKeyBytes.getSize());

    DataBuffer plain;
    plain.m_secure = true;
    // Without a cipher the section is already plain text, and the password is not looked at.
    if (cipherName.equals("none")) {
        if (!plain.appendDb(section)) {
            return false;
        }
    } else {
        const OpenSshCipher& c = cipherByName(cipherName, log);
        const StringBuffer* pw = password.getUtf8Sb();
        DataBuffer derived;
        derived.m_secure = true;
        _zvBcrypt kdf;
        if (pw == nullptr ||
            !kdf.bcryptPbkdf(reinterpret_cast<const uint8_t*>(pw->getString()), pw->getSize(),
                             salt.getData(), salt.getSize(), rounds, c.derivedLen, derived, log)) {
            log.logError("bcryptPbkdf failed.");
            return false;
        }
        log.logDataUint32("symKeyIvSize", derived.getSize());
        // decryptSection reads key and IV through a bare pointer, so the exact length has to be
        // settled before it is called.
        if (derived.getSize() != c.derivedLen || c.derivedLen > kMaxDerived) {
            log.logError("Bcrypt produced wrong number of bytes.");
            return false;
        }
        // The authenticated ciphers put their tag after the section.
        DataBuffer tag;
        // The tag lies outside the length-prefixed section, directly behind it, where pos now
        // stands.
        if (c.kind != SectionCipher::Block &&
            !SshMessage::parseBytes(keyBytes, pos, kTagLen, tag)) {
            log.logError("Failed to decrypt private keys.");
            return false;
        }
        if (!decryptSection(c, derived.getData(), section, tag, plain, log)) {
            log.logError("Failed to decrypt private keys.");
            return false;
        }
    }

    if (plain.getSize() < 8) {
        log.logError("checkints not present.");
        log.logDataUint32("privKeysSize", plain.getSize());
        return false;
    }
    const uint8_t* p = plain.getData();
    // The writer stores the same number twice in front of the keys. CBC and CTR carry no tag, so
    // for them a mismatch here is the first sign of a wrong password.
    if (!ctEqual(p, p + 4, 4)) {
        log.logError("checkint's are not equal.");
        log.logDataHex("checkint_1", p, 4);
        log.logDataHex("checkint_2", p + 4, 4);
        log.logDataUint32("privKeysSize", plain.getSize());
        return false;
    }
    // Drops the two 4-byte check integers so that the blob starts with the first key's own fields.
    plain.removeHead(8);
    if (!privKeyBlobToKey(plain, *this, log)) {
        log.logError("Failed to load private key blob...");
        return false;
    }
    return true;
}

// Works on a copy, so text keeps its content even when it names a file. comment is emptied first
// and stays empty on an early failure.
bool _zvPublicKey::loadOpenSshPublicKey(XString& text, XString& comment, LogBase& log) {
    LogContextExitor ctx(log, "loadOpenSshPublicKey");
    comment.clear();
    StringBuffer sb;
    const StringBuffer* utf8 = text.getUtf8Sb();
    if (utf8 == nullptr || !sb.setSb(*utf8)) {
        return false;
    }
    if (sb.containsSubstring("BEGIN SSH")) {
        log.logInfo("This is really an Rfc4716 PEM public key.");
        return loadRfc4716PublicKey(text, comment, log);
    }
    // A short text that names no key type is a file name. (An ECDSA P-256
    // key line is shorter than 200 bytes and has no "ssh-" in it.)
    if (!sb.containsSubstring("ssh-") && !sb.containsSubstring("ecdsa-sha2-") &&
        sb.getSize() < 200) {
        log.logInfo("This must be a filename and not the actual key content.");
        if (!loadNamedFile(sb, log)) {
            return false;
        }
    }
    // Cleared only once the key text is at hand: a file that cannot be read leaves the present key
    // in place.
    clear();
    (void)sb.collapseWhitespace();
    (void)sb.trim();
    ExtPtrArraySb fields;
    fields.m_deleteItems = true;
    (void)sb.splitOnChar(fields, ' ', false, false);
    // Whitespace was collapsed above, so a line splits into type, base64 and an optional comment.
    // A type or a base64 text alone is not enough.
    if (fields.getSize() < 2 || fields.sbAt(1) == nullptr) {
        return false;
    }
    DataBuffer blob;
    DataBuffer noPrivate;
    (void)blob.appendEncoded(fields.sbAt(1)->getString(), "base64");
    // The type name in field 0 is not passed on, so the kind of key comes from the blob. The empty
    // second blob stands for the absent private part.
    const bool ok = publicKeyBlobsToKey(blob, noPrivate, true, *this, log);
    // Done whatever the blob reader returned, so the comment may be set although the load failed.
    if (fields.getSize() >= 3 && fields.sbAt(2) != nullptr) {
        (void)comment.setFromSbUtf8(*fields.sbAt(2));
    }
    return ok;
}

bool _zvPublicKey::loadRfc4716PublicKey(XString& text, XString& comment, LogBase& log) {
    LogContextExitor ctx(log, "loadRfc4716PublicKey");
    comment.clear();
    StringBuffer sb;
    const StringBuffer* utf8 = text.getUtf8Sb();
    if (utf8 == nullptr || !sb.setSb(*utf8)) {
        return false;
    }
    // Text without "BEGIN" and under 100 bytes is taken as a file name. Input handed over by
    // loadOpenSshPublicKey contains "BEGIN SSH" and skips this.
    if (!sb.containsSubstring("BEGIN") && sb.getSize() < 100) {
        if (!loadNamedFile(sb, log)) {
            return false;
        }
    }
    clear();
    (void)sb.toLF();
    ExtPtrArraySb lines;
    lines.m_deleteItems = true;
    (void)sb.splitOnChar(lines, '\n', false, false);

    StringBuffer body;
    // The lines pass through three stages: before the BEGIN line, headers, body. continued
    // remembers that the last header line ended in a backslash.
    bool begun = false;
    bool inBody = false;
    bool continued = false;
    for (int32_t i = 0; i < lines.getSize(); ++i) {
        StringBuffer* line = lines.sbAt(i);
        if (line == nullptr) {
            continue;
        }
        if (!begun) {
            begun = line->containsSubstringNoCase("---- BEGIN");
            continue;
        }
        // Anything after the END line is ignored; if there is none, the body runs to the last
        // line.
        if (line->containsSubstringNoCase("---- END")) {
            break;
        }
        // Headers are looked for only until the first line without a colon. Base64 has no colon,
        // so that line already belongs to the body.
        if (!inBody) {
            // A continued header line is skipped whatever it holds.
            const bool header = continued || line->containsSubstring(":");
            if (header) {
                StringBuffer trimmed;
                (void)trimmed.setSb(*line);
                (void)trimmed.trim();
                // Trimmed first, so blanks after the backslash do not hide it. After a line
                // "Comment: my \" the next line "laptop key" is skipped although it has no colon.
                continued = trimmed.endsWith("\\");
                continue;
            }
            inBody = true;
        }
        (void)line->trim();
        (void)body.appendSb(*line);
    }
    // A text without a BEGIN line ends here too, since none of its lines reached the body.
    if (body.getSize() == 0) {
        log.logError("No Base64 key content found.");
        return false;
    }
    DataBuffer blob;
    DataBuffer noPrivate;
    (void)blob.appendEncoded(body.getString(), "base64");
    return publicKeyBlobsToKey(blob, noPrivate, true, *this, log);
}

}  // namespace zavora
