/*
 * Turns certificate input of several shapes (DER, PEM, base64, UTF-16 base64, PKCS #7 PEM, a
 * system context) into one Certificate object and answers queries on it. The create functions
 * strip one text layer at a time and end in certCreateFromDer, while createFromMsCert and
 * createFromX509 fill the object from something already opened. Reading methods test m_magic, take
 * the object's lock and ask the ZavoraX509 in m_x509Holder. A private key is kept in m_privateKey;
 * when that is empty, certGetPrivateKeyAsDER builds the system context in m_msCert on demand and
 * stores the key it finds there.
 */
#include "pki/x509/Certificate.h"

#include <new>

#include "core/base/CritSecExitor.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"
#include "encoding/codec/ContentCoding.h"
#include "pki/store/SystemCerts.h"
#include "pki/store/SystemCertsHolder.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora {

namespace {

constexpr const char* kBeginCert = "-----BEGIN CERTIFICATE-----";
constexpr const char* kBeginPkcs7 = "-----BEGIN PKCS7-----";

// The search is bounded by the length, so the text needs no terminator. Null means the marker is
// absent.
const char* findIn(const char* text, uint32_t length, const char* marker) {
    const uint8_t* p = DataBuffer::findBytesInRange(reinterpret_cast<const uint8_t*>(text), length,
                                                    marker, cstrLen(marker));
    return reinterpret_cast<const char*>(p);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The base64 body after the BEGIN line at `begin` (whose marker is skipped
// with the white space after it), up to the next "-----END" or the end of the
// input, decoded into the output.
bool decodePemBody(const char* begin, const char* end, const char* marker, DataBuffer& out) {
    const char* p = begin + cstrLen(marker);
    while (p < end && isBlank(*p)) {
        ++p;
    }
    const char* stop = findIn(p, static_cast<uint32_t>(end - p), "-----END");
    if (stop == nullptr) {
        stop = end;
    }
    return ContentCoding::decodeBase64(p, static_cast<uint32_t>(stop - p), out);
}

}  // namespace

// The key is cleared first and again after a failed load, so it ends up either loaded or empty.
// The isEmpty tests on m_privateKey rely on this.
bool certLoadKeyDer(_zvPublicKey& key, const DataBuffer& der, LogBase& log) {
    key.clear();
    if (!key.loadAnyDer(der, log)) {
        key.clear();
        return false;
    }
    return true;
}

Certificate::Certificate() = default;

Certificate::~Certificate() {
    // The certificate owns its system context, whether it was handed in by createFromMsCert or
    // made by buildMsCertContext.
    if (m_msCert != nullptr) {
        ZavoraObject::deleteObject(m_msCert);
        m_msCert = nullptr;
    }
    m_privateKey.clear();
    // From here on the kMagic test in the other methods fails for this object.
    m_magic = 0;
}

// An object whose holder has no ZavoraX509 counts as a failed allocation. That is why the create
// functions can use m_x509Holder.getX509() without a null test.
Certificate* Certificate::createNew() {
    Certificate* cert = new (std::nothrow) Certificate();
    if (cert != nullptr && cert->m_x509Holder.getX509() == nullptr) {
        delete cert;
        return nullptr;
    }
    return cert;
}

ZavoraX509* Certificate::getX509() {
    return m_magic == kMagic ? m_x509Holder.getX509() : nullptr;
}

Certificate* Certificate::certCreateFromDer(const uint8_t* bytes, uint32_t length,
                                            const KeyProviderInfo* keyInfo,
                                            SystemCerts* repository, LogBase& log) {
    LogContextExitor ctx(log, "certCreateFromDer");
    Certificate* cert = createNew();
    if (cert == nullptr) {
        return nullptr;
    }
    if (keyInfo != nullptr) {
        cert->m_keyProviderInfo.copyFrom(*keyInfo);
    }
    // A certificate that does not parse is deleted here, so callers get either a loaded object or
    // null.
    if (!cert->m_x509Holder.getX509()->loadX509DerAlt(bytes, length, repository, log)) {
        delete cert;
        return nullptr;
    }
    return cert;
}

// The tests run from the most specific form to the least: PEM markers, plain base64, UTF-16
// base64, and DER as the last resort. The markers must come first because they may sit anywhere in
// the input, with other text before them.
Certificate* Certificate::createFromBinary(const uint8_t* bytes, uint32_t length,
                                           SystemCerts* repository, LogBase& log) {
    LogContextExitor ctx(log, "createFromBinary");
    if (bytes == nullptr || length == 0) {
        return nullptr;
    }
    StringBuffer text;
    if (!text.appendN(bytes, length)) {
        return nullptr;
    }
    const char* t = text.getString();
    const uint32_t n = text.getSize();
    if (const char* pem = findIn(t, n, kBeginCert)) {
        log.logInfo("Found -----BEGIN CERTIFICATE-----");
        // The length passed on counts from the marker: with the marker at offset 10 of 1000 bytes,
        // 990 remain.
        return createFromPemCertificate(pem, static_cast<uint32_t>(t + n - pem), repository, log);
    }
    if (const char* p7 = findIn(t, n, kBeginPkcs7)) {
        log.logInfo("Found -----BEGIN PKCS7-----");
        return createFromPkcs7Pem(p7, static_cast<uint32_t>(t + n - p7), repository, log);
    }
    if (ContentCoding::isBase64Text(t, n)) {
        log.logInfo("Loading cert from base64...");
        return createFromText(t, n, repository, log);
    }
    if (ContentCoding::isBase64TextUtf16(bytes, length)) {
        log.logInfo("Loading cert from Utf16LE base64...");
        XString x;
        // Skips the first two bytes, where UTF-16 text has its byte order mark, and counts 16-bit
        // units: 202 bytes give 100 units.
        if (!x.setFromUtf16N(reinterpret_cast<const char16_t*>(bytes + 2), (length - 2) / 2)) {
            return nullptr;
        }
        return createFromText(x.getUtf8(), x.getSizeUtf8(), repository, log);
    }
    return certCreateFromDer(bytes, length, nullptr, repository, log);
}

// Plain base64 goes back to createFromBinary after decoding, so DER or PEM wrapped in base64 is
// recognised as well. The two functions can call each other repeatedly, but four characters decode
// to at most three bytes, so the input shrinks each time and the recursion ends.
Certificate* Certificate::createFromText(const char* text, uint32_t length,
                                         SystemCerts* repository, LogBase& log) {
    if (text == nullptr || length == 0) {
        return nullptr;
    }
    if (findIn(text, length, kBeginCert) != nullptr) {
        return createFromPemCertificate(text, length, repository, log);
    }
    // This marker has to be at the very start of the text, because createFromPkcs7Pem refuses text
    // that begins with anything else.
    if (length >= cstrLen(kBeginPkcs7) && cstrNCmp(text, kBeginPkcs7, cstrLen(kBeginPkcs7)) == 0) {
        return createFromPkcs7Pem(text, length, repository, log);
    }
    DataBuffer bytes;
    if (!ContentCoding::decodeBase64(text, length, bytes) || bytes.getSize() == 0) {
        return nullptr;
    }
    return createFromBinary(bytes.getData(), bytes.getSize(), repository, log);
}

Certificate* Certificate::createFromPemCertificate(const char* text, uint32_t length,
                                                   SystemCerts* repository, LogBase& log) {
    LogContextExitor ctx(log, "createFromPemCertificate");
    DataBuffer decoded;
    // A PEM text that was base64-encoded again decodes to PEM text: start
    // over on it. Each round shrinks the text, so this ends.
    for (;;) {
        const char* begin = text != nullptr ? findIn(text, length, kBeginCert) : nullptr;
        if (begin == nullptr) {
            log.logError("Did not find -----BEGIN CERTIFICATE-----");
            return nullptr;
        }
        DataBuffer der;
        if (!decodePemBody(begin, text + length, kBeginCert, der)) {
            log.logError("Decode from base64 failed.");
            return nullptr;
        }
        // A decoded body without another BEGIN marker is taken as the DER itself.
        if (findIn(reinterpret_cast<const char*>(der.getData()), der.getSize(), kBeginCert) ==
            nullptr) {
            return certCreateFromDer(der.getData(), der.getSize(), nullptr, repository, log);
        }
        // The decoded bytes move to the buffer declared outside the loop, since text points into
        // them in the next round and der is destroyed at the end of this one.
        decoded.takeDb(der);
        text = reinterpret_cast<const char*>(decoded.getData());
        length = decoded.getSize();
    }
}

Certificate* Certificate::createFromPkcs7Pem(const char* text, uint32_t length,
                                             SystemCerts* repository, LogBase& log) {
    const uint32_t markerLen = cstrLen(kBeginPkcs7);
    if (text == nullptr || length < markerLen || cstrNCmp(text, kBeginPkcs7, markerLen) != 0) {
        return nullptr;
    }
    DataBuffer der;
    if (!decodePemBody(text, text + length, kBeginPkcs7, der)) {
        return nullptr;
    }
    // Only the base64 layer is removed here; the PKCS #7 structure is passed on whole for
    // loadX509DerAlt to deal with.
    return certCreateFromDer(der.getData(), der.getSize(), nullptr, repository, log);
}

// Takes ownership of msCert on every path, so the caller must not delete it even when null comes
// back. Failing to read or parse the DER fails the call, but missing key provider information or a
// missing private key does not.
Certificate* Certificate::createFromMsCert(MsCertificate* msCert, bool avoidKeyAccess,
                                           LogBase& log) {
    LogContextExitor ctx(log, "createFromMsCert");
    if (msCert == nullptr) {
        return nullptr;
    }
    Certificate* cert = createNew();
    if (cert == nullptr) {
        ZavoraObject::deleteObject(msCert);
        return nullptr;
    }
    // Attached before the steps that can fail, so deleting cert on their error paths frees msCert
    // with it.
    cert->m_msCert = msCert;
    DataBuffer der;
    if (!msCert->getDer(der, &log)) {
        delete cert;
        return nullptr;
    }
    // Not finding a key is no error here, so the key steps log to this one instead of the caller's
    // log.
    LogNull quiet;
    if (msCert->getKeyProviderInfo(quiet)) {
        cert->m_keyProviderInfo.copyFrom(msCert->getKeyProviderInfoRef());
    }
    if (!cert->m_x509Holder.getX509()->loadX509Der(der, log)) {
        delete cert;
        return nullptr;
    }
    DataBuffer keyDer;
    // Set before any key bytes are written, so the buffer is marked as secret from the start.
    keyDer.m_secure = true;
    bool notExportable = false;
    // avoidKeyAccess is handed on unchanged. A key that comes back but does not load leaves
    // m_privateKey empty, and the certificate is still returned.
    if (msCert->msCertGetPrivateKeyAsDER(avoidKeyAccess, keyDer, notExportable, quiet) &&
        keyDer.getSize() > 0) {
        CritSecExitor lock(cert);
        (void)certLoadKeyDer(cert->m_privateKey, keyDer, quiet);
    }
    return cert;
}

Certificate* Certificate::createFromX509(ZavoraX509* x509) {
    if (x509 == nullptr) {
        return nullptr;
    }
    Certificate* cert = createNew();
    if (cert == nullptr) {
        return nullptr;
    }
    cert->m_x509Holder.setX509(x509);
    // The caller receives the object with this reference already taken; the other create functions
    // here return without adding one.
    cert->incRefCount();
    return cert;
}

// ---- Reading ----

bool Certificate::getDer(DataBuffer& out) {
    if (m_magic != kMagic) {
        return false;
    }
    CritSecExitor lock(this);
    ZavoraX509* x = m_x509Holder.getX509();
    // The DER is appended to what the output already holds, so success is measured by growth: an
    // output of 100 bytes that still has 100 afterwards counts as a failure.
    const uint32_t before = out.getSize();
    return x != nullptr && x->getDer(out) && out.getSize() > before;
}

bool Certificate::getDerBase64(StringBuffer& out) {
    if (m_magic != kMagic) {
        return false;
    }
    // getDer takes the same lock again while it is held here, so the lock has to be recursive.
    CritSecExitor lock(this);
    DataBuffer der;
    if (!getDer(der) || der.getSize() == 0) {
        return false;
    }
    ContentCoding coder;
    // The PEM line width: 64 characters carry 48 bytes of DER.
    coder.setLineLength(64);
    return coder.encodeBase64Lines(der.getData(), der.getSize(), out);
}

bool Certificate::getPem(StringBuffer& out) {
    if (m_magic != kMagic) {
        return false;
    }
    CritSecExitor lock(this);
    DataBuffer der;
    if (!getDer(der) || der.getSize() == 0) {
        return false;
    }
    StringBuffer lines;
    ContentCoding coder;
    coder.setLineLength(64);
    if (!coder.encodeBase64Lines(der.getData(), der.getSize(), lines)) {
        return false;
    }
    // The output is appended to, so several certificates can be collected in one buffer. This
    // break makes the BEGIN line start on a line of its own after earlier text.
    if (out.getSize() > 0 && !out.endsWith("\r\n") && !out.append("\r\n")) {
        return false;
    }
    if (!out.append("-----BEGIN CERTIFICATE-----\r\n") || !out.appendSb(lines)) {
        return false;
    }
    // Adds a line break only when the encoded lines do not already end with one, so the END line
    // is neither glued to the base64 nor preceded by a blank line.
    if (!out.endsWith("\r\n") && !out.append("\r\n")) {
        return false;
    }
    return out.append("-----END CERTIFICATE-----\r\n");
}

// Forms the whole remaining body of a method, including its returns, so nothing placed after it
// would run. The expression may use x, which is known to be non-null by then, and is evaluated
// while the lock is held.
#define ZV_CERT_X509_CALL(expr)                 \
    if (m_magic != kMagic) {                    \
        return false;                           \
    }                                           \
    CritSecExitor lock(this);                   \
    ZavoraX509* x = m_x509Holder.getX509();     \
    if (x == nullptr) {                         \
        return false;                           \
    }                                           \
    return (expr)

// The output is cleared before the macro's early returns, so a failed call never leaves an older
// value in it; the getters below do the same. In dn_getDN the first flag picks subject (true) or
// issuer (false), and the second is false for the variants that return values only.
bool Certificate::getSubjectDN(XString& out, LogBase& log) {
    out.clear();
    ZV_CERT_X509_CALL(x->dn_getDN(true, true, out, log));
}

bool Certificate::getIssuerDN(XString& out, LogBase& log) {
    out.clear();
    ZV_CERT_X509_CALL(x->dn_getDN(false, true, out, log));
}

bool Certificate::getSubjectDNValues(XString& out, LogBase& log) {
    out.clear();
    ZV_CERT_X509_CALL(x->dn_getDN(true, false, out, log));
}

bool Certificate::getIssuerDNValues(XString& out, LogBase& log) {
    out.clear();
    ZV_CERT_X509_CALL(x->dn_getDN(false, false, out, log));
}

bool Certificate::getSerialNumber(XString& out, LogBase& /*log*/) {
    out.clear();
    // An empty serial number is reported as a failure even if the read itself succeeded.
    ZV_CERT_X509_CALL(x->getSerialNumber(out) && !out.isEmpty());
}

bool Certificate::getSubjectKeyId(StringBuffer& out, LogBase& log) {
    out.clear();
    ZV_CERT_X509_CALL(x->getSubjectKeyIdentifier(out, log));
}

bool Certificate::getEmailAddress(XString& out, LogBase& log) {
    out.clear();
    ZV_CERT_X509_CALL(x->getEmailAddress(out, log));
}

bool Certificate::getPublicKeyDer(DataBuffer& out, LogBase& log) {
    out.clear();
    ZV_CERT_X509_CALL(x->x509_getPublicKey(out, log));
}

// False also comes back when there is no certificate to examine, so it does not prove that issuer
// and subject differ.
bool Certificate::isSelfIssued(LogBase& log) { ZV_CERT_X509_CALL(x->isSelfIssued(log)); }

#undef ZV_CERT_X509_CALL

bool Certificate::getSubjectPart(const char* partName, XString& out, LogBase& log) {
    return namePart(true, partName, out, log);
}

bool Certificate::getIssuerPart(const char* partName, XString& out, LogBase& log) {
    return namePart(false, partName, out, log);
}

bool Certificate::namePart(bool subject, const char* partName, XString& out, LogBase& log) {
    out.clear();
    if (m_magic != kMagic || partName == nullptr) {
        return false;
    }
    CritSecExitor lock(this);
    ZavoraX509* x = m_x509Holder.getX509();
    if (x == nullptr) {
        return false;
    }
    static const struct {
        const char* name;
        const char* oid;
    } kParts[] = {
        {"CN", "2.5.4.3"},   {"C", "2.5.4.6"},  {"L", "2.5.4.7"},
        {"O", "2.5.4.10"},   {"OU", "2.5.4.11"}, {"S", "2.5.4.8"},
        {"ST", "2.5.4.8"},   {"E", "1.2.840.113549.1.9.1"},
    };
    const char* oid = partName;
    for (const auto& p : kParts) {
        if (cstrCmp(partName, p.name) == 0) {
            oid = p.oid;
            break;
        }
    }
    const bool ok = subject ? x->getSubjectPart(oid, out, log) : x->getIssuerPart(oid, out, log);
    if (ok && !out.isEmpty()) {
        return true;
    }
    // This compares pointers, not text: they are equal only when no table row replaced partName. A
    // listed part that the certificate lacks therefore fails without this message.
    if (oid == partName) {
        log.logError(subject ? "Unrecognized certificate subject part"
                             : "Unrecognized certificate issuer part");
        log.logData("part", partName);
    }
    out.clear();
    return false;
}

// The identifier arrives as base64. The optional outText receives that text and out the decoded
// bytes, so outText can be filled even when decoding fails and the result is false.
bool Certificate::getAuthorityKeyId(DataBuffer& out, XString* outText, LogBase& log) {
    out.clear();
    if (outText != nullptr) {
        outText->clear();
    }
    if (m_magic != kMagic) {
        return false;
    }
    CritSecExitor lock(this);
    ZavoraX509* x = m_x509Holder.getX509();
    StringBuffer b64;
    if (x == nullptr || !x->getAuthorityKeyIdentifier(b64, log)) {
        return false;
    }
    b64.trim();
    if (outText != nullptr) {
        (void)outText->appendSbUtf8(b64);
    }
    return ContentCoding::decodeBase64(b64.getString(), b64.getSize(), out) && out.getSize() > 0;
}

bool Certificate::getCertPublicKey(_zvPublicKey& key, LogBase& log) {
    LogContextExitor ctx(log, "getCertPublicKey");
    DataBuffer der;
    if (m_magic != kMagic || !getPublicKeyDer(der, log)) {
        log.logError("Unable to get certificate's public key DER.");
        return false;
    }
    // A failed load leaves the caller's key empty, whereas failing to get the DER above leaves it
    // as it was.
    if (!certLoadKeyDer(key, der, log)) {
        log.logError("Unable to load public key DER.");
        return false;
    }
    return true;
}

// ---- Private key and system context ----

bool Certificate::getSmartCardPin(XString& out) {
    out.copyFromX(m_smartCardPin);
    return !out.isEmpty();
}

// Reports only a key already loaded into m_privateKey. One reachable through the system context
// does not count until certGetPrivateKeyAsDER has fetched and loaded it.
bool Certificate::hasPrivateKey() {
    if (m_magic != kMagic) {
        return false;
    }
    CritSecExitor lock(this);
    return !m_privateKey.isEmpty();
}

// Takes no lock and does not test m_magic; both callers have done so before they get here.
bool Certificate::privateKeyToDer(DataBuffer& out, LogBase& log) {
    return !m_privateKey.isEmpty() && m_privateKey.toPrivKeyDer(true, out, log);
}

bool Certificate::getPrivateKeyDer(DataBuffer& out, LogBase& log) {
    out.m_secure = true;
    // Wiped before the first test, so no earlier key remains in the output when the call fails.
    out.secureClear();
    if (m_magic != kMagic) {
        return false;
    }
    CritSecExitor lock(this);
    return privateKeyToDer(out, log) && out.getSize() > 0;
}

bool Certificate::setPrivateKeyDer(DataBuffer& der, LogBase& log) {
    der.m_secure = true;
    // An empty input returns here and keeps the current key. Input that gets past this point but
    // does not load erases it, because certLoadKeyDer clears first.
    if (m_magic != kMagic || der.getSize() == 0) {
        return false;
    }
    CritSecExitor lock(this);
    return certLoadKeyDer(m_privateKey, der, log);
}

// Runs under the caller's lock and does its work once: later calls find m_msCert set and return at
// once. It looks for the certificate in the system stores first and makes a fresh context from the
// DER only when that finds nothing.
bool Certificate::buildMsCertContext(LogBase& log) {
    if (m_msCert != nullptr) {
        return true;
    }
    ZavoraX509* x = m_x509Holder.getX509();
    if (x == nullptr) {
        return false;
    }
    DataBuffer der;
    if (!x->getDer(der) || der.getSize() == 0) {
        return false;
    }
    LogContextExitor ctx(log, "buildMsCertContext");
    // Failures to read these two are ignored, since a lookup that misses still falls through to
    // the context built from the DER.
    XString serial;
    XString issuerCN;
    (void)x->getSerialNumber(serial);
    (void)x->getIssuerCN(issuerCN, log);
    SystemCertsHolder temp;
    SystemCerts* repository = temp.getSystemCerts();
    if (repository == nullptr) {
        return false;
    }
    MsCertificate* found = repository->msFindMsCertBySerialAndIssuerCN(serial.getUtf8(),
                                                                       issuerCN.getUtf8(), log);
    // The object found is kept beyond the temporary repository holder and is deleted by this
    // certificate's destructor.
    if (found != nullptr) {
        m_msCert = found;
        return true;
    }
    // The stored key provider information goes along, so that the new context can be tied to the
    // place of its private key.
    m_msCert = msCert_createFromDer(der.getData(), der.getSize(), &m_keyProviderInfo, log);
    return m_msCert != nullptr;
}

// The pointer returned still belongs to this certificate: callers must not delete it or use it
// after the certificate is gone.
MsCertificate* Certificate::getMsCertificate(LogBase& log) {
    if (m_magic != kMagic) {
        return nullptr;
    }
    CritSecExitor lock(this);
    return buildMsCertContext(log) ? m_msCert : nullptr;
}

// A key held in m_privateKey is answered directly; only without one is the system context built
// and asked. notExportable can become true only on that second path.
bool Certificate::certGetPrivateKeyAsDER(DataBuffer& out, bool& notExportable, LogBase& log) {
    out.m_secure = true;
    if (m_magic != kMagic) {
        return false;
    }
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "certGetPrivateKeyAsDER");
    notExportable = false;
    out.secureClear();
    if (!m_privateKey.isEmpty()) {
        return privateKeyToDer(out, log) && out.getSize() > 0;
    }
    if (log.m_verboseLogging) {
        log.logInfo("Checking via Crypto API for a private key...");
    }
    if (!buildMsCertContext(log) || m_msCert == nullptr) {
        return false;
    }
    // False here permits access to the key, where createFromMsCert leaves that choice to its
    // caller.
    const bool ok = m_msCert->msCertGetPrivateKeyAsDER(false, out, notExportable, log);
    // Keeps the key for later calls, which then no longer need the system context. If it does not
    // load, the caller still gets the bytes and the next call asks the system again.
    if (ok && out.getSize() > 0) {
        LogNull quiet;
        (void)certLoadKeyDer(m_privateKey, out, quiet);
    }
    return ok;
}

}  // namespace zavora
