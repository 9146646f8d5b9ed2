/*
 * Cuts PEM text into labelled blocks, keeps their content in five lists, and writes the lists back
 * as PEM. loadPem finds each block and addPemItem picks the list by its label; key bodies with
 * header lines go through decryptPem and readDekInfo, and PKCS #7 bodies through loadP7b. Keys are
 * held parsed and certificates in holders, while requests and CRLs stay as base64 text until
 * writeBodies exports them. toPem writes public keys, private keys, requests, CRLs and
 * certificates, in that order. Items added before a failure stay in the lists, so a false result
 * can still leave usable content.
 */
#include "pki/pkcs/ClsPem.h"

#include <new>

#include "core/base/CritSecExitor.h"
#include "core/base/ObjectOwner.h"
#include "core/base/clsBaseHolder.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/RawHeaderText.h"
#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"
#include "crypto/asn1/AsnItem.h"
#include "crypto/cipher/zvCrypt.h"
#include "crypto/pk/ClsPrivateKey.h"
#include "crypto/pk/zvPublicKey.h"
#include "doc/xml/ClsXml.h"
#include "encoding/codec/ContentCoding.h"
#include "pki/store/SystemCerts.h"
#include "pki/x509/Certificate.h"
#include "pki/x509/CertificateHolder.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora {

namespace {

// The NUL terminator is not in this set, so a loop that skips these characters stops at the end of
// the text.
bool isBlankOrLineEnd(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A copy of the text in a new list item.
bool appendCopy(ExtPtrArraySb& list, const StringBuffer& text) {
    StringBuffer* copy = text.createCopy();
    if (copy == nullptr || !list.appendSb(copy)) {
        // Also reached with a null copy, when createCopy itself failed. After a successful append
        // the list owns the copy.
        StringBuffer::deleteSb(copy);
        return false;
    }
    return true;
}

// Puts the output at the start of a line: "abc" becomes "abc\r\n", while empty text and text
// already ending in CRLF stay as they are, so no leading blank line appears. False means the
// append failed.
bool ensureCrlf(StringBuffer& out) {
    return out.getSize() == 0 || out.endsWith("\r\n") || out.append("\r\n");
}

}  // namespace

ClsPem::ClsPem() {
    // The lists own their items, which is why the add paths delete an object themselves only when
    // the append has failed.
    m_privateKeys.m_deleteItems = true;
    m_publicKeys.m_deleteItems = true;
    m_certs.m_deleteItems = true;
    m_csrs.m_deleteItems = true;
    m_crls.m_deleteItems = true;
    (void)m_publicKeyForm.setFromUtf8("pkcs8");
    (void)m_privateKeyForm.setFromUtf8("pkcs8");
}

ClsPem* ClsPem::createNew() { return new (std::nothrow) ClsPem(); }

ClsPem::~ClsPem() {
    if (checkObjectValidity()) {
        // The lock's scope ends with this block, before the members and the base classes are
        // destroyed.
        CritSecExitor lock(this);
        clearLists();
    }
}

// The caller must hold the object's lock. loadP7b does not call this, because it can run in the
// middle of loadPem and would drop the items of earlier blocks.
void ClsPem::clearLists() {
    m_privateKeys.removeAllObjects();
    m_publicKeys.removeAllObjects();
    m_certs.removeAllObjects();
    m_csrs.removeAllSbs();
    m_crls.removeAllSbs();
}

bool ClsPem::loadPem(XString& text, XString& password, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "loadPem");
    // The lists are emptied before any parsing, so a load that then fails has already discarded
    // the earlier content.
    if (!m_appendMode) {
        clearLists();
    }
    const bool verbose = log.m_verboseLogging;
    const char* start = text.getUtf8();
    const char* p = start;
    bool result = true;
    int blocks = 0;
    while (*p != '\0') {
        const char* begin = cstrStr(p, "-----BEGIN");
        bool rfc4716 = false;
        // The four-dash form is looked for only when no five-dash marker remains in the rest of
        // the text.
        if (begin == nullptr) {
            begin = cstrStr(p, "---- BEGIN");
            rfc4716 = begin != nullptr;
        }
        if (begin == nullptr) {
            if (verbose) {
                log.logInfo("No more -----BEGIN's found.");
            }
            break;
        }
        // Counted before the rest of the block is checked, so text with a BEGIN marker but a
        // cut-off block does not fall through to the bare base64 path below.
        ++blocks;
        const char* bag = cstrStr(p, "Bag Attributes");
        const char* keyAttr = cstrStr(p, "Key Attributes");
        // Attribute text belongs to a block only when it stands between the previous block and
        // this BEGIN. A match further on describes a later block and is dropped. Both pointers aim
        // into the caller's text, so that text must not change while they are in use.
        if (bag != nullptr && bag > begin) {
            bag = nullptr;
        }
        if (keyAttr != nullptr && keyAttr > begin) {
            keyAttr = nullptr;
        }
        const char* dashes = rfc4716 ? " ----" : "-----";
        // The search starts one character in because the opening "-----" would otherwise match
        // itself.
        const char* beginEnd = cstrStr(begin + 1, dashes);
        if (beginEnd == nullptr) {
            if (verbose) {
                log.logInfo("End of BEGIN found.");
            }
            break;
        }
        StringBuffer type;
        // Both "-----BEGIN" and "---- BEGIN" are 10 characters long. For "-----BEGIN RSA PRIVATE
        // KEY-----" the rest is " RSA PRIVATE KEY", which trim then tidies. For "-----BEGIN-----"
        // beginEnd equals begin + 10 and the type stays empty.
        if (beginEnd > begin + 10) {
            (void)type.appendN(begin + 10, static_cast<uint32_t>(beginEnd - begin - 10));
        }
        type.trim();
        log.logDataSb("itemType", type);
        const char* body = beginEnd + cstrLen(dashes);
        while (isBlankOrLineEnd(*body)) {
            ++body;
        }
        const char* end = cstrStr(body, "-----END");
        const char* endDashes = "-----";
        // The END form is chosen separately from the BEGIN form, so endDashes must be set together
        // with end: it decides both the search below and how far p moves on.
        if (end == nullptr) {
            end = cstrStr(body, "---- END");
            endDashes = " ----";
        }
        if (end == nullptr) {
            if (verbose) {
                log.logInfo("No -----END found.");
            }
            break;
        }
        const char* endEnd = cstrStr(end + 1, endDashes);
        if (endEnd == nullptr) {
            if (verbose) {
                log.logInfo("No end of END found.");
            }
            break;
        }
        StringBuffer bodyText;
        (void)bodyText.appendN(body, static_cast<uint32_t>(end - body));
        bodyText.trim();
        if (!addPemItem(type, bodyText, bag, keyAttr, password, log)) {
            log.logError("Failed to add PEM item.");
            result = false;
        }
        // Moving past the closing dashes limits the next round's attribute search to text after
        // this block.
        p = endEnd + cstrLen(endDashes);
    }
    if (blocks > 0) {
        return result;
    }
    // No block: the base64 of one DER key.
    DataBuffer der;
    der.m_secure = true;
    // Decodes the whole text rather than the rest after p. The password plays no part on this
    // path; the parsed key itself decides which of the two key lists it joins.
    if (!ContentCoding::decodeBase64(start, text.getSizeUtf8(), der) || der.getSize() == 0) {
        return false;
    }
    _zvPublicKey key;
    if (!key.loadAnyDer(der, getLog())) {
        return false;
    }
    if (key.isPrivateKey()) {
        UnshroudedKey2* k = UnshroudedKey2::createNewObject();
        // The conditions run left to right and stop at the first failure. Deleting null is
        // harmless, so one branch serves a failed allocation, copy or append.
        if (k == nullptr || !k->m_key.copyFrom(key) || !m_privateKeys.appendObject(k)) {
            delete k;
            return false;
        }
        return true;
    }
    _zvPublicKey* pub = _zvPublicKey::createNewObject();
    if (pub == nullptr || !pub->copyFrom(key) || !m_publicKeys.appendObject(pub)) {
        delete pub;
        return false;
    }
    return true;
}

bool ClsPem::addPemItem(StringBuffer& type, StringBuffer& body, const char* bagAttributes,
                        const char* keyAttributes, XString& password, LogBase& log) {
    LogContextExitor ctx(log, "addPemItem");
    if (log.m_verboseLogging) {
        log.logDataSb("itemType", type);
    }
    // A substring match, so "RSA PRIVATE KEY", "EC PRIVATE KEY" and "ENCRYPTED PRIVATE KEY" all
    // come here. addPrivateKey then tells the formats apart by the content, not by the label.
    if (type.containsSubstringNoCase("PRIVATE KEY")) {
        return addPrivateKey(body, bagAttributes, keyAttributes, password, log);
    }
    if (type.equalsIgnoreCase("CERTIFICATE REQUEST")) {
        // The base64 is stored without being decoded, so a damaged body goes unnoticed until
        // writeBodies fails on it. The same holds for CRLs.
        return appendCopy(m_csrs, body);
    }
    if (type.equalsIgnoreCase("X509 CRL")) {
        return appendCopy(m_crls, body);
    }
    if (type.equalsIgnoreCase("CERTIFICATE")) {
        return addCertificate(body, bagAttributes, log);
    }
    if (type.equalsIgnoreCase("PKCS7")) {
        DataBuffer der;
        if (!ContentCoding::decodeBase64(body.getString(), body.getSize(), der)) {
            log.logError("Failed to base64 decode");
            return false;
        }
        return loadP7b(der, log);
    }
    if (type.equalsIgnoreCase("PUBLIC KEY") || type.equalsIgnoreCase("RSA PUBLIC KEY")) {
        DataBuffer der;
        if (!ContentCoding::decodeBase64(body.getString(), body.getSize(), der)) {
            log.logError("Failed to base64 decode");
            return false;
        }
        _zvPublicKey* key = _zvPublicKey::createNewObject();
        if (key == nullptr) {
            return false;
        }
        // The key joins the public list whichever kind loadAnyDer found; getFirstValidPublicKey
        // deals with a private one.
        if (!key->loadAnyDer(der, log)) {
            log.logError("Failed to load public key");
            delete key;
            return false;
        }
        if (!m_publicKeys.appendObject(key)) {
            delete key;
            return false;
        }
        return true;
    }
    // A label that matches none of the above, such as "DH PARAMETERS", is skipped and counts as
    // success, so it does not turn the result of loadPem false.
    return true;
}

bool ClsPem::addPrivateKey(StringBuffer& body, const char* bagAttributes,
                           const char* keyAttributes, XString& password, LogBase& log) {
    DataBuffer keyBytes;
    keyBytes.m_secure = true;
    bool decrypted = false;
    // A colon is not part of the base64 alphabet, so finding one means the body starts with header
    // lines such as "DEK-Info: ...".
    if (body.containsChar(':')) {
        decrypted = decryptPem(body, password, keyBytes, log);
        if (!decrypted) {
            log.logError("Failed to decrypt OPENSSH PEM.");
            log.logInfo("Assuming this is not encrypted...");
        }
    }
    // Runs for a body without headers and as a second attempt after failed decryption. The buffer
    // is wiped first so that the decode starts from empty.
    if (!decrypted) {
        keyBytes.secureClear();
        if (!ContentCoding::decodeBase64(body.getString(), body.getSize(), keyBytes)) {
            return false;
        }
    }
    UnshroudedKey2* key = UnshroudedKey2::createNewObject();
    if (key == nullptr) {
        return false;
    }
    bool loaded = false;
    // The marker is 14 bytes long and is looked for in the decoded bytes. Both loaders receive the
    // password, since an openssh-key-v1 file and a PKCS #8 key can carry encryption of their own,
    // separate from DEK-Info.
    if (keyBytes.beginsWith("openssh-key-v1", 14)) {
        log.logInfo("This is an openssh-key-v1 key...");
        loaded = key->m_key.loadOpenSshKeyV1(keyBytes, password, log);
    } else {
        loaded = key->m_key.loadAnyDerPw(keyBytes, password, log);
        if (loaded) {
            // Attributes are set only on a key that loaded, and their results are ignored, so
            // malformed attribute text does not cost the caller the key.
            if (keyAttributes != nullptr) {
                (void)key->m_key.setKeyAttributes(keyAttributes, log);
            }
            if (bagAttributes != nullptr) {
                (void)key->m_attributes.setBagAttributes(bagAttributes, log);
            }
        }
    }
    if (!loaded) {
        log.logError("Failed to load private key...");
        delete key;
        return false;
    }
    if (!m_privateKeys.appendObject(key)) {
        delete key;
        return false;
    }
    return true;
}

bool ClsPem::addCertificate(StringBuffer& body, const char* bagAttributes, LogBase& log) {
    SystemCerts* repository = getSystemCerts();
    CertificateHolder* holder =
        CertificateHolder::createFromPemDeferred(body.getString(), body.getSize(), repository);
    if (holder == nullptr) {
        return false;
    }
    Certificate* cert = holder->getCertPtr(log);
    // A null certificate does not end the method: the holder is still appended below, so numCerts
    // can count an entry that toPem later skips.
    if (cert != nullptr) {
        if (repository != nullptr) {
            (void)repository->addCertificate_2(cert, log);
        }
        if (bagAttributes != nullptr) {
            // SafeBagAttributes has no lock of its own, so the certificate that owns it is locked
            // for the write.
            CritSecExitor certLock(cert);
            (void)cert->m_bagAttributes.setBagAttributes(bagAttributes, log);
        }
    }
    if (!m_certs.appendObject(holder)) {
        delete holder;
        return false;
    }
    return true;
}

// Clears the three outputs first, so nothing from an earlier call survives. A missing DEK-Info
// header is not a failure here: the cipher name comes back empty and decryptPem rejects it. For
// "DES-CBC,0123456789ABCDEF" the name is DES-CBC and the IV has 8 bytes.
bool readDekInfo(StringBuffer& body, XString& cipherName, DataBuffer& iv, DataBuffer& encrypted,
                 LogBase& log) {
    cipherName.clear();
    iv.clear();
    encrypted.clear();
    StringBuffer value;
    if (!getHeaderFieldValue(body.getString(), "DEK-Info", value)) {
        log.logError("No DEK-Info header field.");
        value.clear();
    }
    value.trim();
    StringBuffer name;
    StringBuffer ivHex;
    // Without a comma the whole value is the cipher name and the IV stays empty.
    if (!value.splitAtChar(',', name, ivHex)) {
        (void)name.appendSb(value);
    }
    name.trim();
    ivHex.trim();
    (void)cipherName.setFromSbUtf8(name);
    (void)ivHex.hexDecodeTo(iv);
    log.logDataSb("sbMime", body);
    DataBuffer b64;
    if (!getBodyAfterHeader(body.getString(), body.getSize(), b64)) {
        StringBuffer crlf;
        (void)crlf.appendSb(body);
        (void)crlf.toCRLF();
        // Second attempt on a copy with CRLF line ends, for a body in which the first search found
        // no end of the headers. The caller's body is left unchanged.
        if (!getBodyAfterHeader(crlf.getString(), crlf.getSize(), b64)) {
            return false;
        }
    }
    return ContentCoding::decodeBase64(reinterpret_cast<const char*>(b64.getData()),
                                       b64.getSize(), encrypted);
}

bool ClsPem::decryptPem(StringBuffer& body, XString& password, DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "decryptPem");
    out.clear();
    out.m_secure = true;
    XString cipherName;
    DataBuffer iv;
    DataBuffer encrypted;
    if (!readDekInfo(body, cipherName, iv, encrypted, log)) {
        log.logError("Failed to parse encrytped openssl PEM.");
        return false;
    }
    (void)cipherName.toUpperCase();
    if (cipherName.isEmpty()) {
        log.logInfo("No encryption algorithm found in DEK-Info header");
        return false;
    }
    log.logDataX("encryptionAlg", cipherName);
    DataBuffer key;
    key.m_secure = true;
    // The key is derived from the password together with the IV from the header, so readDekInfo
    // has to run first.
    if (!_zvPublicKey::setOpenSshPassword(password, key, iv, log)) {
        return false;
    }
    // The names are in upper case to match the upper-cased header value, so "aes-128-cbc" is found
    // too. tripleDesNames only selects the log tags; it has no effect on decryption.
    static const struct {
        const char* name;
        CipherAlgorithmId alg;
        int mode;  // 0 CBC, 2 CFB
        int32_t bits;
        bool tripleDesNames;
        const char* failure;
    } kCiphers[] = {
        {"DES-EDE3-CBC", 777, 0, 192, true, "3DES decryption failed."},
        {"DES-EDE3-CFB", 777, 2, 192, true, "3DES decryption failed."},
        {"AES-256-CBC", 2, 0, 256, false, "PEM AES decryption failed."},
        {"AES-128-CBC", 2, 0, 128, false, "PEM AES decryption failed."},
        {"AES-192-CBC", 2, 0, 192, false, "PEM AES decryption failed."},
        {"DES-CBC", 7, 0, 64, false, "DES decryption failed."},
    };
    // The first matching row settles the result, since both outcomes return from inside the loop.
    // Reaching the end means that no row matched.
    for (const auto& c : kCiphers) {
        if (!cipherName.equalsUtf8(c.name)) {
            continue;
        }
        log.logDataLong(c.tripleDesNames ? "ivNumBytes1" : "ivNumBytes",
                        static_cast<int32_t>(iv.getSize()));
        log.logDataLong(c.tripleDesNames ? "encNumBytes1" : "encNumBytes",
                        static_cast<int32_t>(encrypted.getSize()));
        _zvCrypt* crypt = _zvCrypt::createNewCrypt(c.alg);
        // Ownership is taken before the null test, so both returns below release the cipher
        // object.
        ObjectOwner owner(crypt);
        _zvSymSettings settings;
        settings.cipherMode = c.mode;
        (void)settings.setKeyLength(c.bits, c.alg);
        // Only the leading part of the derived key is used: 192 bits take 24 bytes, 128 bits take
        // 16. The derived key must hold at least that many, and at most 32 for this table.
        const uint32_t keyBytes = static_cast<uint32_t>(c.bits / 8);
        (void)settings.secretKey.append(key.getData(), keyBytes);
        settings.setIv(iv);
        if (crypt == nullptr || !crypt->decryptAll(settings, encrypted, out, log)) {
            log.logError(c.failure);
            // Wipes any partly decrypted key bytes, so a failed call hands back an empty buffer.
            out.secureClear();
            return false;
        }
        log.logDataLong("decNumBytes", static_cast<int32_t>(out.getSize()));
        return true;
    }
    log.logError("Unsupported PEM encryption algorithm");
    log.logDataX("algorithm", cipherName);
    return false;
}

// Converts the DER to an XML tree, moves to the certificate set and turns each child back into
// DER. Through addPemItem this runs while loadPem already holds the lock, so the lock must allow
// the same thread to enter again.
bool ClsPem::loadP7b(const DataBuffer& der, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "loadP7b");
    StringBuffer xmlText;
    if (!der_to_xml(der, false, true, xmlText, log)) {
        log.logError("Error converting DER to XML.");
        return false;
    }
    ClsXml* xml = ClsXml::createNew();
    if (xml == nullptr) {
        return false;
    }
    _clsOwner xmlOwner;
    xmlOwner.m_obj = xml;
    if (!xml->loadXmlSb(xmlText, true, log)) {
        log.logError("Failed to load PKCS7 (p7b) XML.");
        return false;
    }
    if (xml->getNumChildren() == 0) {
        log.logError("P7b XML is empty.");
        return false;
    }
    (void)xml->GetChild2(0);
    const bool isOid = xml->tagEquals("oid");
    // GetChild2 moved the position to the first child, where PKCS #7 keeps its content type OID.
    // It must return to the root, because the path below is counted from there.
    xml->GetRoot2();
    if (!isOid) {
        log.logError("ASN.1 does not seem to be PKCS7 (p7b)");
        return true;
    }
    XString path("contextSpecific|sequence|contextSpecific|$");
    XString found;
    // The steps follow the PKCS #7 layout: the tagged content, the SignedData sequence, then its
    // tagged certificate set. The call is made for the position it leaves xml at; found is not
    // read afterwards.
    if (!xml->zavoraPath(path.getUtf8(), found, log)) {
        log.logError("ASN.1 does not seem to be PKCS7 (p7b).");
        return false;
    }
    const int32_t n = xml->getNumChildren();
    if (log.m_verboseLogging) {
        log.logDataLong("numPkcs7Certs", n);
    }
    SystemCerts* repository = getSystemCerts();
    // A failure in round i returns at once and leaves the i certificates already appended in the
    // list.
    for (int32_t i = 0; i < n; ++i) {
        if (log.m_verboseLogging) {
            log.logInfo("Loading PKCS7 (p7b) certificate...");
        }
        ClsXml* child = xml->GetChild(i);
        if (child == nullptr) {
            return false;
        }
        DataBuffer certDer;
        const bool ok = xml_to_der(*child, certDer, log);
        // Released before the result is tested, so the failure return does not leak the child.
        child->decRefCountChecked();
        if (!ok) {
            log.logError("Failed to convert cert XML to DER");
            return false;
        }
        CertificateHolder* holder =
            CertificateHolder::createFromDer(certDer.getData(), certDer.getSize(), nullptr, log);
        if (holder == nullptr) {
            log.logError("Failed to create cert from DER.");
            return false;
        }
        Certificate* cert = holder->getCertPtr(log);
        if (repository != nullptr && cert != nullptr) {
            (void)repository->addCertificate_2(cert, log);
        }
        if (!m_certs.appendObject(holder)) {
            delete holder;
            return false;
        }
    }
    return true;
}

// Hands out a copy, so the caller's key does not depend on the list once the lock is released. An
// empty key counts as failure, and out has been cleared by then.
bool ClsPem::loadPrivateKey(int index, _zvPublicKey& out, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "loadPrivateKey");
    out.clear();
    auto* key = static_cast<UnshroudedKey2*>(m_privateKeys.elementAt(index));
    return key != nullptr && out.copyFrom(key->m_key) && !out.isEmpty();
}

bool ClsPem::getFirstValidPrivateKey(_zvPublicKey& out, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "getFirstValidPrivateKey");
    // Only element 0 is tried; a later key is not looked at when the first one fails.
    return m_privateKeys.getSize() > 0 && loadPrivateKey(0, out, log);
}

bool ClsPem::getFirstValidPublicKey(_zvPublicKey& out, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "getFirstValidPublicKey");
    // Once there is any public key, the first one decides the result: if it cannot be copied the
    // call fails and does not turn to the private keys.
    if (m_publicKeys.getSize() > 0) {
        LogContextExitor inner(log, "loadPublicKey");
        out.clear();
        // A copy of the key as read: re-encoding would need a form every
        // curve has (the explicit-parameter form exists for four only).
        auto* key = static_cast<_zvPublicKey*>(m_publicKeys.elementAt(0));
        if (key == nullptr || !out.copyFrom(*key) || out.isEmpty()) {
            return false;
        }
        if (!out.isPrivateKey()) {
            return true;
        }
        // A private key under a public label: hand out its public half only.
        DataBuffer der;
        // The order matters because both calls work on out: its public half is first written to
        // der, then out is loaded again from der. The last test refuses a result that is still
        // private.
        return out.toPubKeyDer(true, der, log) && out.loadAnyDer(der, log) &&
               !out.isPrivateKey();
    }
    return m_privateKeys.getSize() > 0 && loadPrivateKey(0, out, log);
}

// Decodes each stored body and encodes it again, so the output has 64-character lines however the
// input was wrapped. 100 bytes of DER give 136 characters, in lines of 64, 64 and 8. One body that
// is not valid base64 fails the whole export.
bool ClsPem::writeBodies(ExtPtrArraySb& list, const char* label, StringBuffer& out,
                         LogBase& /*log*/) {
    for (int32_t i = 0; i < list.getSize(); ++i) {
        StringBuffer* body = list.sbAt(i);
        if (body == nullptr) {
            continue;
        }
        DataBuffer der;
        if (!ContentCoding::decodeBase64(body->getString(), body->getSize(), der)) {
            return false;
        }
        ContentCoding coder;
        coder.setLineLength(64);
        if (!ensureCrlf(out) || !out.append3("-----BEGIN ", label, "-----\r\n") ||
            !coder.encodeBase64Lines(der.getData(), der.getSize(), out)) {
            return false;
        }
        // Drops surplus blank lines after the base64, so that END follows directly on the last
        // data line.
        while (out.endsWith("\r\n\r\n")) {
            out.shorten(2);
        }
        if (!ensureCrlf(out) || !out.append3("-----END ", label, "-----\r\n")) {
            return false;
        }
    }
    return true;
}

bool ClsPem::toPem(bool withAttributes, bool noKeys, bool noCerts, bool firstCertOnly,
                   XString& cipherName, XString& password, XString& outText, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "toPem");
    password.setSecure(true);
    // The text is built in a separate buffer and handed over only at the very end, so any failure
    // leaves the caller's output empty. The buffer is marked secure before key text goes in.
    outText.clear();
    StringBuffer out;
    out.setSecure(true);
    if (!noKeys) {
        log.logDataLong("numPublicKeys", m_publicKeys.getSize());
        // Only "pkcs1", in any letter case, switches the form; another value is not reported as an
        // error.
        const bool pubPkcs1 = m_publicKeyForm.equalsNoCaseAscii("pkcs1");
        for (int32_t i = 0; i < m_publicKeys.getSize(); ++i) {
            auto* key = static_cast<_zvPublicKey*>(m_publicKeys.elementAt(i));
            if (key == nullptr || !key->toPem(pubPkcs1, out, log)) {
                return false;
            }
        }
        log.logDataLong("numPrivateKeys", m_privateKeys.getSize());
        const bool privPkcs1 = m_privateKeyForm.equalsNoCaseAscii("pkcs1");
        for (int32_t i = 0; i < m_privateKeys.getSize(); ++i) {
            auto* key = static_cast<UnshroudedKey2*>(m_privateKeys.elementAt(i));
            if (key == nullptr) {
                return false;
            }
            // Attributes are written ahead of the key's BEGIN line, which is where loadPem looks
            // for them when the text is read again.
            if (withAttributes && (!key->m_attributes.exportPemBagAttributes(out, log) ||
                                   !key->m_key.getKeyAttributesText(out, log))) {
                return false;
            }
            // With an empty cipher name the private keys are written unencrypted and the password
            // is not used.
            if (cipherName.isEmpty()) {
                if (!key->m_key.toPrivateKeyPem(privPkcs1, out, log)) {
                    return false;
                }
            } else {
                CipherAlgorithmId alg = 0;
                int32_t bits = 0;
                int32_t ivLen = 0;
                ClsPrivateKey::parseCipherName(cipherName, alg, bits, ivLen);
                if (!key->m_key.toPrivateKeyEncryptedPem(privPkcs1, password, alg, bits, ivLen,
                                                         out, log)) {
                    return false;
                }
            }
        }
    }
    // Requests and CRLs are written whatever noKeys and noCerts say.
    log.logDataLong("numCsrs", m_csrs.getSize());
    if (!writeBodies(m_csrs, "CERTIFICATE REQUEST", out, log)) {
        return false;
    }
    log.logDataLong("numCrls", m_crls.getSize());
    if (!writeBodies(m_crls, "X509 CRL", out, log)) {
        return false;
    }
    if (!noCerts) {
        int32_t n = m_certs.getSize();
        log.logDataLong("numCerts", n);
        // Relies on list order: the client certificate must have been loaded first. With three
        // certificates n drops from 3 to 1.
        if (firstCertOnly && n > 1) {
            log.logInfo("Only exporting the client cert...");
            n = 1;
        }
        for (int32_t i = 0; i < n; ++i) {
            Certificate* cert = CertificateHolder::getNthCert(m_certs, i, log);
            if (cert == nullptr) {
                continue;
            }
            LogContextExitor certCtx(log, "certificate");
            XString subject;
            XString issuer;
            (void)cert->getSubjectDN(subject, log);
            (void)cert->getIssuerDN(issuer, log);
            log.logDataX("subjectDN", subject);
            log.logDataX("issuerDN", issuer);
            // Converted in place only after logging, so the log keeps the comma form. The
            // "subject=/" and "issuer=/" texts below supply the leading slash.
            dnCommaToSlashForm(subject);
            dnCommaToSlashForm(issuer);
            if (withAttributes) {
                if (cert->m_bagAttributes.hasAny() &&
                    !cert->m_bagAttributes.exportPemBagAttributes(out, log)) {
                    return false;
                }
                if (!subject.isEmpty() &&
                    !(out.append("subject=/") && out.append(subject.getUtf8()) &&
                      out.append("\r\n"))) {
                    return false;
                }
                LogNull quiet;
                // A self-issued certificate has equal subject and issuer names, so its issuer line
                // would only repeat the subject. The quiet log keeps the check's own messages out
                // of the caller's log.
                if (!issuer.isEmpty() && !cert->isSelfIssued(quiet) &&
                    !(out.append("issuer=/") && out.append(issuer.getUtf8()) &&
                      out.append("\r\n"))) {
                    return false;
                }
            }
            if (!cert->getPem(out)) {
                return false;
            }
        }
    }
    return outText.appendSbUtf8(out);
}

// Exports all the lists without attributes. The cipher name is empty, so private keys appear
// unencrypted and the result must be handled as a secret.
bool ClsPem::toText(XString& out) {
    out.clear();
    XString cipher;
    XString password;
    LogNull quiet;
    return toPem(false, false, false, false, cipher, password, out, quiet);
}

}  // namespace zavora
