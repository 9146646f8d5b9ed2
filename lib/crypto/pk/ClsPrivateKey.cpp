/*
 * Turns key bytes of unknown format into one key container, and gives the held key back as XML.
 * Loading works on a secure copy of the bytes: text markers are tried first, and a marker that
 * matches decides the format for good. Only input without a marker goes on to the trials, which
 * run from base64 through plain DER to PVK until one succeeds. Loading and export hold the
 * object's lock; the cipher name lookup is static and touches no key.
 */
#include "crypto/pk/ClsPrivateKey.h"

#include <new>

#include "core/base/CritSecExitor.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/pk/KeyPemHooks.h"
#include "crypto/pk/SshKeyBlobs.h"

namespace zavora {

namespace {

// The comment stored in a PuTTY file is read into a local and dropped, as the key container is all
// the caller wants.
bool loadPutty(XString& text, XString& password, _zvPublicKey& key, LogBase& log) {
    XString comment;
    return fromPuttyPrivateKey(text, password, key, comment, log);
}

// Tells whether the bytes can be 7-bit text; an empty buffer counts as such.
bool allBelow0x80(const DataBuffer& b) {
    const uint8_t* p = b.getData();
    for (uint32_t i = 0; i < b.getSize(); ++i) {
        if (p[i] >= 0x80) {
            return false;
        }
    }
    return true;
}

}  // namespace

ClsPrivateKey* ClsPrivateKey::createNewCls() { return new (std::nothrow) ClsPrivateKey(); }

ClsPrivateKey::~ClsPrivateKey() {
    if (checkObjectValidity()) {
        CritSecExitor lock(this);
    }
}

bool ClsPrivateKey::LoadRsaDer(DataBuffer& keyBytes) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "LoadRsaDer");
    keyBytes.m_secure = true;
    XString password;
    // loadPrivateKey takes the same lock again on this thread, so the lock has to allow nested
    // entry.
    const bool ok = loadPrivateKey(keyBytes, password, m_log);
    logSuccessFailed(ok);
    return ok;
}

bool ClsPrivateKey::loadPrivateKey(const DataBuffer& keyBytes, XString& password, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "loadPrivateKey");
    m_key.clear();
    DataBuffer bytes;
    bytes.m_secure = true;
    if (!bytes.appendDb(keyBytes)) {
        return false;
    }
    log.logDataUint32("dbKeyNumBytes", bytes.getSize());
    XString text;
    // Marked secure before the key text is put into it, not after.
    text.setSecure(true);
    (void)text.appendUtf8N(reinterpret_cast<const char*>(bytes.getData()), bytes.getSize());
    // A missing UTF-8 form is replaced by an empty string, so the marker tests all miss and the
    // binary trials still run.
    const StringBuffer* sb = text.getUtf8Sb();
    StringBuffer empty;
    const StringBuffer& t = sb != nullptr ? *sb : empty;

    // From here to the second PuTTY test, each match returns its loader's result directly. A
    // damaged PEM file therefore fails as PEM and is not retried as DER.
    if (t.containsSubstring("PuTTY-User-Key-File")) {
        return loadPutty(text, password, m_key, log);
    }
    if (t.containsSubstringNoCase("-----BEGIN") || t.containsSubstringNoCase("---- BEGIN")) {
        return keyHookLoadPem(true, password, text, m_key, log);
    }
    if (t.containsSubstringNoCase("RSAKeyValue") || t.containsSubstringNoCase("ECCKeyValue") ||
        t.containsSubstringNoCase("DSAKeyValue")) {
        return m_key.loadAnyXml(t, log);
    }
    if (t.containsSubstringNoCase("\"kty\"")) {
        return m_key.loadAnyJwk(t, log);
    }
    // The looser PuTTY test, in any letter case or by the public section alone, comes late so that
    // PEM, XML and JWK markers win over it.
    if (t.containsSubstringNoCase("PuTTY-User-Key-File") ||
        t.containsSubstringNoCase("Public-Lines")) {
        return loadPutty(text, password, m_key, log);
    }
    // Base64 has no byte of 0x80 or above, while DER with a long-form length does: content
    // starting 30 82 fails at its second byte and skips this trial. Short DER may pass the test,
    // so a failed trial falls through to the raw bytes.
    if (allBelow0x80(bytes)) {
        DataBuffer der;
        der.m_secure = true;
        if (der.appendEncoded(t.getString(), "base64") && der.getSize() != 0 &&
            m_key.loadAnyDerPw(der, password, log)) {
            return true;
        }
    }
    if (m_key.loadAnyDerPw(bytes, password, log)) {
        return true;
    }
    DataBuffer der;
    der.m_secure = true;
    bool notExportable = false;
    // The last trial. The password is used up in converting the PVK data to DER, so the result is
    // loaded without one.
    if (!keyHookImportPvk(bytes, password, der, notExportable, log)) {
        return false;
    }
    return m_key.loadAnyDer(der, log);
}

bool ClsPrivateKey::getXml(XString& out, LogBase& log) {
    // Wiped before anything can fail, so a failed export does not leave an earlier key in the
    // output.
    out.secureClear();
    out.setSecure(true);
    CritSecExitor lock(this);
    StringBuffer xml;
    xml.setSecure(true);
    if (!m_key.toPrivKeyXml(xml, log)) {
        return false;
    }
    return out.setFromSbUtf8(xml);
}

void ClsPrivateKey::parseCipherName(XString& name, CipherAlgorithmId& alg, int32_t& keyBits,
                                    int32_t& ivLen) {
    // The 3DES values are set first, so they also stand when the name has no text or cannot be
    // copied.
    alg = 7;
    keyBits = 192;
    ivLen = 8;
    StringBuffer n;
    const StringBuffer* utf8 = name.getUtf8Sb();
    if (utf8 == nullptr || !n.setSb(*utf8)) {
        return;
    }
    (void)n.trim();
    n.toLowerCase();
    // After trimming and lower-casing, " AES256 " matches and gives 2, 256 and 16. "aes-256"
    // matches nothing, so bits stays 0 and the defaults 7, 192 and 8 remain.
    const int32_t bits = n.equals("aes128")   ? 128
                         : n.equals("aes192") ? 192
                         : n.equals("aes256") ? 256
                                              : 0;
    if (bits != 0) {
        alg = 2;
        keyBits = bits;
        ivLen = 16;
    }
}

}  // namespace zavora
