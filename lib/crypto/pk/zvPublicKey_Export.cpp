// The key container's writers: DER, PEM and XML of the held key, encrypted
// private-key PEM, and the password-to-key derivation of the traditional
// encrypted PEM.

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/SecureZero.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/cipher/zvCryptDes.h"
#include "crypto/cipher/zvSymSettings.h"
#include "crypto/ec/zvEccKey.h"
#include "crypto/hash/zvMd5.h"
#include "crypto/pk/PemArmour.h"
#include "crypto/pk/Pkcs8.h"
#include "crypto/pk/dsa_key.h"
#include "crypto/pk/rsa_key.h"
#include "crypto/pk/zvPublicKey.h"
#include "crypto/random/RandomSource.h"

namespace zavora {

namespace {

// One DES block. The key derivation also takes just this many IV bytes, so a longer IV adds
// nothing to the key beyond its first 8.
constexpr uint32_t kDekIvLen = 8;

// "No private key." for a private key of a kind without this form; false
// with the verbose-only note for a public key.
bool refusePrivate(const _zvPublicKey& key, LogBase& log) {
    // Callers arrive with a key that is not private or with an Ed25519 key. A private key here is
    // therefore an Ed25519 one, which has no such export. The result is false in every case, so
    // callers can return it directly.
    if (key.isPrivateKey() || key.isEmpty()) {
        log.logError("No private key.");
    } else if (log.m_verboseLogging) {
        log.logError("This is a public key, not a private key.");
    }
    return false;
}

// Does not test whether the key is private: toPem does so beforehand, while toPrivateKeyPem leaves
// it to the key's own writer.
bool privateKeyPem(_zvPublicKey& key, bool pkcs1, StringBuffer& out, LogBase& log) {
    if (key.m_rsa != nullptr) {
        return key.m_rsa->toRsaPrivateKeyPem(pkcs1, out, log);
    }
    if (key.m_dsa != nullptr) {
        return key.m_dsa->toDsaPrivateKeyPem(pkcs1, out, log);
    }
    if (key.m_ecc != nullptr) {
        return key.m_ecc->toEccPrivateKeyPem(pkcs1, out, log);
    }
    log.logError("No public key.");
    return false;
}

}  // namespace

bool _zvPublicKey::toPem(bool pkcs1, StringBuffer& out, LogBase& log) {
    // A private key is written in its private form without further asking, so a caller that wants
    // only the public half must not pass a container holding a private key.
    if (isPrivateKey()) {
        LogContextExitor ctx(log, "toPrivateKeyPem");
        return privateKeyPem(*this, pkcs1, out, log);
    }
    LogContextExitor ctx(log, "toPublicKeyPem");
    if (m_rsa != nullptr) {
        return m_rsa->toRsaPublicKeyPem(pkcs1, out, log);
    }
    if (m_dsa != nullptr) {
        return m_dsa->toDsaPublicKeyPem(out, log);
    }
    // With pkcs1 false and a curve that has no explicit form, the argument becomes false || true,
    // so the name is written instead of the export failing.
    if (m_ecc != nullptr) {
        // The explicit-parameter form exists for a few curves only; every
        // other curve is written with its name.
        return m_ecc->toEccPublicKeyPem(pkcs1 || !m_ecc->hasExplicitForm(), out, log);
    }
    log.logError("No public key.");
    return false;
}

bool _zvPublicKey::toPrivateKeyPem(bool pkcs1, StringBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "toPrivateKeyPem");
    return privateKeyPem(*this, pkcs1, out, log);
}

bool _zvPublicKey::toPrivKeyDer(bool pkcs1, DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "toPrivKeyDer");
    // The output is wiped and marked secure before any test, so a refusal leaves it empty and key
    // bytes only ever enter a buffer already marked.
    out.secureClear();
    out.m_secure = true;
    // Past this test the key is private and not Ed25519, so one of the other three pointers is
    // set. The last return relies on that when it uses m_ecc without a null test.
    if (!isPrivateKey() || getEd25519Key() != nullptr) {
        return refusePrivate(*this, log);
    }
    if (m_rsa != nullptr) {
        return pkcs1 ? m_rsa->toRsaPkcs1PrivateKeyDer(out, log)
                     : m_rsa->toRsaPkcs8PrivateKeyDer(out, log);
    }
    if (m_dsa != nullptr) {
        return pkcs1 ? m_dsa->toDsaPkcs1PrivateKeyDer(out, log)
                     : m_dsa->toDsaPkcs8PrivateKeyDer(out, log);
    }
    return pkcs1 ? m_ecc->toEccPkcs1PrivateKeyDer(out, log)
                 : m_ecc->toEccPkcs8PrivateKeyDer(out, log);
}

bool _zvPublicKey::toPubKeyDer(bool pkcs1, DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "toPubKeyDer");
    out.clear();
    // No private-key test is needed: a private key also carries its public numbers, so its public
    // DER can be written from the same container.
    if (m_rsa != nullptr) {
        return pkcs1 ? m_rsa->toRsaPkcs1PublicKeyDer(out, log)
                     : m_rsa->toRsaSpkiPublicKeyDer(out, log);
    }
    if (m_dsa != nullptr) {
        return m_dsa->toDsaPkcs8PublicKeyDer(out, log);
    }
    if (m_ecc != nullptr) {
        return pkcs1 ? m_ecc->toPublicKeyDer_shortFmt(out, log) : m_ecc->toPublicKeyDer(out, log);
    }
    log.logError("No public key.");
    return false;
}

bool _zvPublicKey::toPrivKeyXml(StringBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "toPrivKeyXml");
    out.secureClear();
    out.setSecure(true);
    // The same guard as in toPrivKeyDer, and for the same reason: the final return uses m_ecc
    // unchecked.
    if (!isPrivateKey() || getEd25519Key() != nullptr) {
        return refusePrivate(*this, log);
    }
    if (m_rsa != nullptr) {
        return m_rsa->toRsaPrivateKeyXml(out, log);
    }
    if (m_dsa != nullptr) {
        return m_dsa->toDsaPrivateKeyXml(out, log);
    }
    return m_ecc->toEccPrivateKeyXml(out, log);
}

bool _zvPublicKey::toPrivateKeyEncryptedPem(bool traditional, XString& password,
                                            CipherAlgorithmId cipherAlg, int32_t keyBits,
                                            int32_t ivLen, StringBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "toPrivateKeyEncryptedPem");
    password.setSecure(true);
    if (!isPrivateKey()) {
        log.logError("Not a private key.");
        return false;
    }
    out.setSecure(true);
    DataBuffer der;
    der.m_secure = true;
    // An EC key has no traditional form here, so it takes the PKCS #8 path even when traditional
    // is true.
    const bool classic = traditional && (m_rsa != nullptr || m_dsa != nullptr);
    // The PKCS #8 envelope holds a PrivateKeyInfo whatever the flag says (RFC
    // 5958): only the traditional form carries the key's own DER.
    if (!toPrivKeyDer(classic, der, log)) {
        return false;
    }
    // The cipher, key bits and IV length from the caller count on this path only; the traditional
    // form is fixed to 3DES-CBC with an 8-byte IV.
    if (!classic) {
        DataBuffer encrypted;
        return Pkcs8::getPkcs8Encrypted(der, password, cipherAlg, keyBits,
                                        static_cast<uint32_t>(ivLen), encrypted, log) &&
               pemEncodeDer("ENCRYPTED PRIVATE KEY", encrypted, out);
    }

    // Only RSA and DSA keys get this far, so not being RSA means DSA.
    const char* kind = m_rsa != nullptr ? "RSA" : "DSA";
    bool ok = true;
    // The output may already hold other PEM text, and the BEGIN line must start on a line of its
    // own. From here on the block is appended piece by piece, so after a false result the output
    // can end in an unfinished block.
    if (out.getSize() != 0 && !out.endsWith("\r\n")) {
        ok = out.append("\r\n");
    }
    ok = ok && out.append("-----BEGIN ") && out.append(kind) &&
         out.append(" PRIVATE KEY-----\r\n") && out.append("Proc-Type: 4,ENCRYPTED\r\n") &&
         out.append("DEK-Info: DES-EDE3-CBC,");
    DataBuffer iv;
    if (!ok || !genRandomBytes(kDekIvLen, iv)) {
        log.logError("Failed to generate random IV.");
        return false;
    }
    // The 8 bytes become 16 hexadecimal digits after the cipher name. A reader needs them both to
    // derive the key and to undo the CBC chaining, so the same iv must serve all three uses. The
    // empty line that follows separates the headers from the base64 body.
    ok = out.appendHexBytes(iv.getData(), iv.getSize(), false);
    ok = ok && out.append("\r\n\r\n");

    _zvSymSettings settings;
    if (!ok || !setOpenSshPassword(password, settings.secretKey, iv, log)) {
        return false;
    }
    // The derivation gives 32 bytes and three-key DES takes 24, so 32 - 24 = 8 bytes are cut from
    // the end: all of D1 and the first half of D2 remain.
    settings.secretKey.shorten(settings.secretKey.getSize() - 24);
    // 168 counts the effective bits, 3 times 56; the 24 key bytes also include the parity bits.
    settings.setKeyLength(168, cipher::kTripleDes);
    settings.cipherMode = cipher::kModeCbc;
    settings.paddingScheme = 0;
    settings.setIv(iv);
    _zvCryptDes des;
    DataBuffer cipherText;
    if (!des.encryptAll(settings, der, cipherText, log)) {
        return false;
    }
    return pemAppendBase64Lines(cipherText, out) && out.append("-----END ") && out.append(kind) &&
           out.append(" PRIVATE KEY-----\r\n");
}

// This is OpenSSL's EVP_BytesToKey with MD5 and a single round, the IV serving as salt. The order
// of the updates is part of the file format; changing it would make existing files undecipherable.
bool _zvPublicKey::setOpenSshPassword(XString& password, DataBuffer& outKey, const DataBuffer& iv,
                                      LogBase& log) {
    LogContextExitor ctx(log, "setOpenSshPassword");
    outKey.secureClear();
    password.setSecure(true);
    if (iv.getSize() < kDekIvLen) {
        log.logError("No IV found in DEK-Info header.");
        return false;
    }
    // The ANSI bytes are hashed, so a password with non-ASCII characters gives a key that depends
    // on the code page.
    const StringBuffer* ansi = password.getAnsiSb();
    const uint8_t* pw =
        ansi != nullptr ? reinterpret_cast<const uint8_t*>(ansi->getString()) : nullptr;
    const uint32_t pwLen = ansi != nullptr ? ansi->getSize() : 0;
    uint8_t d[2 * _zvMd5::kDigestLen];
    _zvMd5 md5;
    md5.initialize();
    md5.update(pw, pwLen);
    md5.update(iv.getData(), kDekIvLen);
    md5.final(d);
    md5.initialize();
    // The second digest starts with the first, which makes the two halves differ although the
    // password and salt are the same.
    md5.update(d, _zvMd5::kDigestLen);
    md5.update(pw, pwLen);
    md5.update(iv.getData(), kDekIvLen);
    md5.final(d + _zvMd5::kDigestLen);
    outKey.m_secure = true;
    const bool ok = outKey.append(d, sizeof(d));
    // Both digests are key material, so the stack copy is wiped whether or not the append
    // succeeded.
    os::secureZero(d, sizeof(d));
    return ok;
}

}  // namespace zavora
