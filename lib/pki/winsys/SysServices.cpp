/*
 * Serves Windows-style certificate calls from PEM files, the ASN.1 decoder and the X.509 class.
 * Opening a ROOT store gathers PEM blocks from the system trust sources or the current-user path,
 * turns each distinct DER into a reference-counted context and keeps these in the store for
 * enumeration. Name and extension calls work on DER bytes and need no store. Failing calls leave a
 * code in a per-thread last error, while the current-user path and the private-key acquire
 * settings are shared by all threads. Contexts handed out must be freed by the caller, and the
 * store gives back its own references when it is closed.
 */
#include "pki/winsys/SysServices.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <set>

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "core/time/ZavoraSysTime.h"
#include "crypto/asn1/Asn1.h"
#include "encoding/codec/ContentCoding.h"
#include "pki/x509/DistinguishedName.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora::winsys {

namespace {

// Each thread sees only its own code. Successful calls do not clear it, so it is meaningful only
// right after a call has reported failure.
thread_local uint32_t t_lastError = 0;

// Guards g_currentUserRoot, which one thread may set while another opens a store.
std::mutex g_settingLock;
std::string g_currentUserRoot;

// Used only where the environment variables do not name a source; systemTrustSources makes that
// choice.
const char* const kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
const char* const kSystemCertDir = "/etc/ssl/certs";

void fail(uint32_t code) { t_lastError = code; }

}  // namespace

// Created by the first property set on a context and deleted with the context's last reference.
// The key provider information counts as present only while hasKeyProvInfo is true, whatever
// keyProvInfo still holds.
struct SysPropertyBag {
    std::map<uint32_t, std::string> bytes;
    SysKeyProvInfo keyProvInfo;
    bool hasKeyProvInfo = false;
};

// Owns one reference to each context in the list, given back by CertCloseStore. The order of the
// list is the order of enumeration.
struct SysCertStore {
    std::vector<SysCertContext*> certs;
};

uint32_t sysGetLastError() { return t_lastError; }

void sysSetLastError(uint32_t code) { t_lastError = code; }

void logSysLastError(LogBase& log) {
    // The code is copied first, so that the text and the hex value logged below describe the same
    // error.
    uint32_t code = t_lastError;
    StringBuffer text;
    (void)text.appendErrorText(code);
    log.logData("WindowsError", text.getString());
    log.logDataHex32("WindowsErrorCode", code);
}

// Null and "" both clear the path, after which the current user's ROOT store opens empty. Stores
// already open keep what they loaded.
void setCurrentUserRootPath(const char* pathUtf8) {
    std::lock_guard<std::mutex> hold(g_settingLock);
    g_currentUserRoot = pathUtf8 != nullptr ? pathUtf8 : "";
}

std::string getCurrentUserRootPath() {
    std::lock_guard<std::mutex> hold(g_settingLock);
    // Returns a copy made under the lock, so the caller's string stays valid when another thread
    // changes the setting.
    return g_currentUserRoot;
}

// ---------------------------------------------------------------------------
// Certificate contexts

namespace {

// Accepts null and answers false, so callers can pass the result of getPart without checking it
// first.
bool isContext(const Asn1* node, uint32_t tag) {
    return node != nullptr && node->m_tagClass == Asn1::kContextSpecific && node->m_tag == tag;
}

// Fills the context's direct fields from the DER; false when it is no
// certificate.
bool parseContextFields(SysCertContext& ctx) {
    LogNull quiet;
    uint32_t consumed = 0;
    Asn1* top = DecodeToAsn(ctx.der.getData(), ctx.der.getSize(), consumed, quiet);
    if (top == nullptr) {
        return false;
    }
    bool ok = false;
    Asn1* tbs = top->getPart(0);
    if (tbs != nullptr && tbs->isSequence()) {
        // The version field, tagged [0], is optional and shifts all later fields by one. With it,
        // the serial is part 1, the issuer part 3 and the subject part 5; without it they are
        // parts 0, 2 and 4. The parts in between are the signature algorithm and the validity.
        int32_t i = isContext(tbs->getPart(0), 0) ? 1 : 0;
        Asn1* serial = tbs->getPart(i);
        Asn1* issuer = tbs->getPart(i + 2);
        Asn1* subject = tbs->getPart(i + 4);
        if (serial != nullptr && serial->isInteger() && issuer != nullptr && subject != nullptr) {
            ok = serial->getContentBytes(ctx.serialLe) &&
                 issuer->encodeToDer(ctx.issuerBlob, false, quiet) &&
                 subject->encodeToDer(ctx.subjectBlob, false, quiet);
            // DER writes an integer high byte first, while the context keeps it low byte first: 01
            // 02 03 becomes 03 02 01. Comparisons with serialLe must use the same order.
            ctx.serialLe.reverseBytes();
            // Part i + 5 is the public key, so optional fields begin at i + 6. Only the one tagged
            // [3] holds extensions; the unique identifiers [1] and [2] are passed over.
            for (int32_t k = i + 6; ok && k < tbs->numParts(); ++k) {
                Asn1* part = tbs->getPart(k);
                if (!isContext(part, 3) || part->getPart(0) == nullptr) {
                    continue;
                }
                Asn1* list = part->getPart(0);
                for (int32_t e = 0; e < list->numParts(); ++e) {
                    Asn1* ext = list->getPart(e);
                    int32_t n = ext != nullptr ? ext->numParts() : 0;
                    // An extension needs at least an OID and a value. Entries without them are
                    // skipped, and the certificate is still accepted.
                    if (n < 2 || !ext->getPart(0)->isOid()) {
                        continue;
                    }
                    SysCertExtension x;
                    StringBuffer oid;
                    (void)ext->getPart(0)->getOidText(oid);
                    x.oid = oid.getString();
                    // The critical flag is present only when there are three parts, since DER
                    // leaves out the default of false. The value is therefore always the last
                    // part, n - 1, and not a fixed index.
                    if (n > 2) {
                        DataBuffer flag;
                        (void)ext->getPart(1)->getContentBytes(flag);
                        x.critical = flag.getSize() == 1 && flag.getData()[0] != 0;
                    }
                    DataBuffer value;
                    (void)ext->getPart(n - 1)->getContentBytes(value);
                    x.value.assign(reinterpret_cast<const char*>(value.getData()), value.getSize());
                    ctx.extensions.push_back(std::move(x));
                }
            }
        }
    }
    (void)top->decRefCount();
    return ok;
}

}  // namespace

SysCertContext* CertCreateCertificateContext(uint32_t encoding, const uint8_t* bytes,
                                             uint32_t length) {
    // Bit 0 of the encoding selects X.509; other bits are ignored as long as it is set.
    if ((encoding & 1) == 0 || bytes == nullptr || length == 0) {
        fail(kErrInvalidParameter);
        return nullptr;
    }
    SysCertContext* ctx = new (std::nothrow) SysCertContext();
    // A plain delete is enough here, as no certificate object has been attached yet, and deleting
    // null does nothing.
    if (ctx == nullptr || !ctx->der.append(bytes, length)) {
        delete ctx;
        fail(8);
        return nullptr;
    }
    LogNull quiet;
    // The context takes its own reference, which CertFreeCertificateContext gives back. That is
    // why the failure path below frees through that function and not with a plain delete.
    ctx->cert = ZavoraX509::createNew();
    if (ctx->cert != nullptr) {
        ctx->cert->incRefCount();
    }
    DataBuffer certDer;
    if (ctx->cert == nullptr || !ctx->cert->loadX509Der(ctx->der, quiet) ||
        !ctx->cert->getDer(certDer) || !certDer.equals(ctx->der) || !parseContextFields(*ctx)) {
        // A PKCS #7 bundle loads as its first certificate; a context is one
        // certificate's own DER only.
        (void)CertFreeCertificateContext(ctx);
        fail(kCryptAsn1BadTag);
        return nullptr;
    }
    ZavoraSysTime t;
    // A date that cannot be read becomes 0 and does not fail the call, so 0 can mean either an
    // unreadable date or the start of 1970.
    ctx->notBefore = ctx->cert->getValidityTime(true, t, quiet) ? t.toUnixTime64() : 0;
    ctx->notAfter = ctx->cert->getValidityTime(false, t, quiet) ? t.toUnixTime64() : 0;
    return ctx;
}

// Returns the same pointer with one more reference, not a copy. Properties set through one holder
// are seen by all, and each duplicate needs its own CertFreeCertificateContext.
SysCertContext* CertDuplicateCertificateContext(SysCertContext* ctx) {
    if (ctx != nullptr) {
        ++ctx->refCount;
    }
    return ctx;
}

bool CertFreeCertificateContext(SysCertContext* ctx) {
    if (ctx == nullptr) {
        return true;
    }
    // Only the call that brings the count to zero destroys the context, its property bag and its
    // hold on the certificate object.
    if (--ctx->refCount > 0) {
        return true;
    }
    if (ctx->cert != nullptr) {
        (void)ctx->cert->decRefCount();
    }
    delete ctx->props;
    delete ctx;
    return true;
}

// Follows the usual two-call pattern: null data asks for the size, and a second call fetches the
// value. For a 20-byte value and a buffer size of 10, size becomes 20, nothing is copied and the
// call fails with kErrMoreData. A property that is absent gives kCryptNotFound.
bool CertGetCertificateContextProperty(SysCertContext* ctx, uint32_t propId, void* data,
                                       uint32_t* size) {
    if (ctx == nullptr || size == nullptr) {
        fail(kErrInvalidParameter);
        return false;
    }
    if (ctx->props == nullptr) {
        fail(kCryptNotFound);
        return false;
    }
    uint32_t need = 0;
    const std::string* bytes = nullptr;
    if (propId == kPropKeyProvInfo) {
        if (!ctx->props->hasKeyProvInfo) {
            fail(kCryptNotFound);
            return false;
        }
        need = sizeof(SysKeyProvInfo);
    } else {
        auto it = ctx->props->bytes.find(propId);
        if (it == ctx->props->bytes.end()) {
            fail(kCryptNotFound);
            return false;
        }
        bytes = &it->second;
        need = static_cast<uint32_t>(bytes->size());
    }
    if (data == nullptr) {
        *size = need;
        return true;
    }
    if (*size < need) {
        *size = need;
        fail(kErrMoreData);
        return false;
    }
    *size = need;
    // A null bytes pointer marks the key provider information. It is copied by assignment and not
    // as raw bytes, so data must point to an existing SysKeyProvInfo object.
    if (bytes == nullptr) {
        *static_cast<SysKeyProvInfo*>(data) = ctx->props->keyProvInfo;
    } else if (need > 0) {
        memcpy(data, bytes->data(), need);
    }
    return true;
}

bool CertSetCertificateContextProperty(SysCertContext* ctx, uint32_t propId, uint32_t /*flags*/,
                                       const void* data) {
    if (ctx == nullptr) {
        fail(kErrInvalidParameter);
        return false;
    }
    if (ctx->props == nullptr) {
        ctx->props = new (std::nothrow) SysPropertyBag();
        if (ctx->props == nullptr) {
            fail(8);
            return false;
        }
    }
    if (propId == kPropKeyProvInfo) {
        // Null data removes the property by clearing the flag; the old value stays in the bag but
        // is no longer reported.
        ctx->props->hasKeyProvInfo = data != nullptr;
        if (data != nullptr) {
            ctx->props->keyProvInfo = *static_cast<const SysKeyProvInfo*>(data);
        }
        return true;
    }
    // Byte properties other than the key provider information are not used
    // by the callers; they are refused rather than guessed at.
    fail(kErrInvalidParameter);
    return false;
}

// ---------------------------------------------------------------------------
// Stores

void pemCertificates(const DataBuffer& text, std::vector<std::string>& out) {
    // Appends the decoded DER of each block to out, ignoring text outside the markers. A block
    // that does not decode is skipped and the search goes on, but a BEGIN without a later END
    // stops it; blocks found before that are kept.
    static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
    static const char kEnd[] = "-----END CERTIFICATE-----";
    std::string s(reinterpret_cast<const char*>(text.getData()), text.getSize());
    size_t pos = 0;
    while ((pos = s.find(kBegin, pos)) != std::string::npos) {
        // sizeof counts the terminating NUL, hence the - 1: the BEGIN marker is 27 characters
        // long, and the Base64 text starts right after it.
        size_t start = pos + sizeof(kBegin) - 1;
        size_t end = s.find(kEnd, start);
        if (end == std::string::npos) {
            return;
        }
        DataBuffer der;
        if (ContentCoding::decodeBase64(s.data() + start, static_cast<uint32_t>(end - start),
                                        der) &&
            der.getSize() > 0) {
            out.emplace_back(reinterpret_cast<const char*>(der.getData()), der.getSize());
        }
        pos = end + sizeof(kEnd) - 1;
    }
}

namespace {

void readPemFile(const std::string& path, std::vector<std::string>& out) {
    DataBuffer text;
    if (text.loadFile(path.c_str(), nullptr)) {
        pemCertificates(text, out);
    }
}

// The PEM files of a folder in name order; files that cannot be read count
// as holding nothing.
void readPemFolder(const std::string& dir, std::vector<std::string>& out) {
    std::error_code ec;
    std::vector<std::string> names;
    // The error_code overloads report a missing or unreadable folder without throwing. If the walk
    // fails part way, the names gathered so far are still read.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) {
            names.push_back(it->path().string());
        }
    }
    // Directory order is unspecified; sorting keeps the order of certificates in the store stable
    // between runs.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        readPemFile(n, out);
    }
}

void readPemPath(const std::string& path, std::vector<std::string>& out) {
    std::error_code ec;
    // A path that does not exist is not a directory, so it goes to readPemFile, which adds nothing
    // when the load fails.
    if (std::filesystem::is_directory(path, ec)) {
        readPemFolder(path, out);
    } else {
        readPemFile(path, out);
    }
}

// The system trust list: SSL_CERT_FILE or the system bundle, plus SSL_CERT_DIR;
// the PEM files of /etc/ssl/certs when there is neither.
void systemTrustList(std::vector<std::string>& out) {
    std::string file;
    std::vector<std::string> folders;
    // Asks the same function that callers can use to learn the sources, so both agree. A
    // certificate found in both the file and a folder is listed twice here; CertOpenStore drops
    // the repeat.
    systemTrustSources(file, folders);
    if (!file.empty()) {
        readPemFile(file, out);
    }
    for (const std::string& folder : folders) {
        readPemFolder(folder, out);
    }
}

bool equalsAsciiNoCase(const char16_t* a, const char* b) {
    for (; *a != 0 && *b != 0; ++a, ++b) {
        char16_t x = *a;
        char y = *b;
        if (x >= 'a' && x <= 'z') {
            x = static_cast<char16_t>(x - 32);
        }
        if (y >= 'a' && y <= 'z') {
            y = static_cast<char>(y - 32);
        }
        // Going through unsigned char keeps a byte above 0x7F from being sign-extended where char
        // is signed: 0xE9 must compare as 0x00E9, not 0xFFE9.
        if (x != static_cast<char16_t>(static_cast<unsigned char>(y))) {
            return false;
        }
    }
    // Both texts must end together, otherwise "CA" would match any longer name that begins with
    // it.
    return *a == 0 && *b == 0;
}

}  // namespace

// Chooses the sources without reading them. A variable set to "" counts as not set, and a path
// from SSL_CERT_FILE is taken without checking that it exists. The default folder is used only
// when SSL_CERT_DIR is not set and no file was chosen, so the system bundle and SSL_CERT_DIR can
// apply together.
void systemTrustSources(std::string& file, std::vector<std::string>& folders) {
    file.clear();
    folders.clear();
    const char* envFile = std::getenv("SSL_CERT_FILE");
    const char* envDir = std::getenv("SSL_CERT_DIR");
    std::error_code ec;
    if (envFile != nullptr && *envFile != '\0') {
        file = envFile;
    } else if (std::filesystem::is_regular_file(kSystemBundle, ec)) {
        file = kSystemBundle;
    }
    if (envDir != nullptr && *envDir != '\0') {
        // SSL_CERT_DIR may list several folders, as OpenSSL reads it.
        const std::string list(envDir);
        size_t start = 0;
        // The list "/a::/b" gives "/a" and "/b", as empty entries are dropped. Allowing start to
        // equal the size covers a trailing colon: substr then returns an empty string and the loop
        // ends.
        while (start <= list.size()) {
            const size_t colon = list.find(':', start);
            std::string one =
                list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!one.empty()) {
                folders.push_back(std::move(one));
            }
            if (colon == std::string::npos) {
                break;
            }
            start = colon + 1;
        }
    } else if (file.empty()) {
        folders.push_back(kSystemCertDir);
    }
}

// Builds a text that changes when the configured source names change. With SSL_CERT_FILE set to
// "/x", SSL_CERT_DIR not set and no user path, it is "F2:/x", "D-" and "U0:", each followed by a
// newline. It covers names only, so new contents under an old name give the same text.
void trustSourceNames(std::string& out) {
    // Each name with a tag that says whether it is set, so that a variable
    // set to "" differs from one not set, and one name cannot run into the
    // next.
    auto add = [&out](const char* tag, const char* value) {
        out += tag;
        if (value != nullptr) {
            out += std::to_string(std::strlen(value));
            out += ':';
            out += value;
        } else {
            out += '-';
        }
        out += '\n';
    };
    out.clear();
    add("F", std::getenv("SSL_CERT_FILE"));
    add("D", std::getenv("SSL_CERT_DIR"));
    const std::string user = getCurrentUserRootPath();
    add("U", user.c_str());
}

SysCertStore* CertOpenStore(uint32_t provider, uint32_t /*encoding*/, uintptr_t /*provHandle*/,
                            uint32_t flags, const char16_t* storeName) {
    // The store location sits in the high 16 bits of the flags; the low bits are ignored.
    uint32_t location = flags & 0xFFFF0000u;
    if (provider != kStoreProvSystemW || storeName == nullptr ||
        (location != kSystemStoreCurrentUser && location != kSystemStoreLocalMachine)) {
        fail(kErrFileNotFound);
        return nullptr;
    }
    bool root = equalsAsciiNoCase(storeName, "ROOT");
    if (!root && !equalsAsciiNoCase(storeName, "MY") && !equalsAsciiNoCase(storeName, "CA") &&
        !equalsAsciiNoCase(storeName, "ADDRESSBOOK")) {
        fail(kErrFileNotFound);
        return nullptr;
    }
    SysCertStore* store = new (std::nothrow) SysCertStore();
    if (store == nullptr) {
        fail(8);
        return nullptr;
    }
    // MY, CA and ADDRESSBOOK are accepted but open empty, so callers can enumerate them and find
    // no certificates instead of handling a failed open.
    if (!root) {
        return store;
    }
    std::vector<std::string> ders;
    if (location == kSystemStoreLocalMachine) {
        systemTrustList(ders);
    } else {
        std::string path = getCurrentUserRootPath();
        if (!path.empty()) {
            readPemPath(path, ders);
        }
    }
    // A store holds each certificate once (a folder often names one file twice
    // through its hash links).
    std::set<std::string> seen;
    // Files are read once, at open, so later changes on disk show only in a newly opened store. An
    // entry that is not a valid certificate is left out; it may leave its code in the last error
    // although the open succeeds.
    for (const std::string& der : ders) {
        if (!seen.insert(der).second) {
            continue;
        }
        SysCertContext* ctx = CertCreateCertificateContext(
            kX509Asn1Encoding, reinterpret_cast<const uint8_t*>(der.data()),
            static_cast<uint32_t>(der.size()));
        if (ctx != nullptr) {
            store->certs.push_back(ctx);
        }
    }
    return store;
}

bool CertCloseStore(SysCertStore* store, uint32_t /*flags*/) {
    if (store == nullptr) {
        return true;
    }
    // Drops only the store's own reference, so a context that a caller duplicated or got from
    // enumeration outlives the store until the caller frees it.
    for (SysCertContext* c : store->certs) {
        (void)CertFreeCertificateContext(c);
    }
    delete store;
    return true;
}

// Start with null and pass each result back in: the call frees previous and returns a new
// reference to the next context. A loop run to the end leaves nothing to free, but one that stops
// early must free the last result. The end is null with kCryptNotFound.
SysCertContext* CertEnumCertificatesInStore(SysCertStore* store, SysCertContext* previous) {
    if (store == nullptr) {
        fail(kErrInvalidParameter);
        return nullptr;
    }
    size_t next = 0;
    if (previous != nullptr) {
        size_t i = 0;
        // The position is found by pointer, so previous must come from this same store. A foreign
        // context is still freed, and the call then fails with kErrInvalidParameter.
        while (i < store->certs.size() && store->certs[i] != previous) {
            ++i;
        }
        (void)CertFreeCertificateContext(previous);
        if (i == store->certs.size()) {
            fail(kErrInvalidParameter);
            return nullptr;
        }
        next = i + 1;
    }
    if (next >= store->certs.size()) {
        fail(kCryptNotFound);
        return nullptr;
    }
    return CertDuplicateCertificateContext(store->certs[next]);
}

// ---------------------------------------------------------------------------
// Names and extensions

uint32_t CertNameToStrW(uint32_t /*encoding*/, const DataBuffer& nameBlob, uint32_t strType,
                        char16_t* out, uint32_t outSize) {
    // Only the low byte selects the string form, and 3 is the only one handled; flags in higher
    // bits have no effect. Zero is returned only for this error, since even an empty or
    // undecodable name gives 1 for its NUL.
    if ((strType & 0xFF) != 3) {
        fail(kErrInvalidParameter);
        return 0;
    }
    LogNull quiet;
    DistinguishedName dn;
    XString text;
    if (nameBlob.getSize() > 0 && dn.loadDer(nameBlob, quiet)) {
        dn.toDnString(text, quiet);
    }
    // The X.500 form names the state "S"; values with a comma are quoted, so
    // an RDN starts at the text's start or after a ", " outside quotes.
    std::string utf8 = text.getUtf8();
    std::string res;
    bool quoted = false;
    bool rdnStart = true;
    for (size_t i = 0; i < utf8.size(); ++i) {
        char c = utf8[i];
        // C=US, ST=Texas, CN="a, ST=b" becomes C=US, S=Texas, CN="a, ST=b": the second ST= is
        // inside quotes and stays. Adding 2 to i, plus the loop's own step, passes the three
        // characters matched.
        if (rdnStart && utf8.compare(i, 3, "ST=") == 0) {
            res += "S=";
            i += 2;
            rdnStart = false;
            continue;
        }
        rdnStart = false;
        if (c == '"') {
            quoted = !quoted;
        }
        res += c;
        if (!quoted && c == ' ' && i > 0 && utf8[i - 1] == ',') {
            rdnStart = true;
        }
    }
    XString wide;
    (void)wide.appendUtf8(res.c_str());
    const char16_t* w = wide.getUtf16();
    uint32_t units = 0;
    while (w != nullptr && w[units] != 0) {
        ++units;
    }
    uint32_t need = units + 1;
    if (out == nullptr || outSize == 0) {
        return need;
    }
    // A short buffer gets a cut text that still ends in NUL. With 10 units needed and room for 5,
    // 4 are copied and 5 is returned, so a caller must first ask with a null buffer to learn the
    // full size. Sizes count UTF-16 units, not bytes.
    uint32_t n = need <= outSize ? units : outSize - 1;
    if (n > 0) {
        memcpy(out, w, n * sizeof(char16_t));
    }
    out[n] = 0;
    return n + 1;
}

namespace {

// The key identifier of an AuthorityKeyIdentifier ([0] IMPLICIT).
bool contentString(Asn1& node, std::string& out) {
    // Copies the content bytes without tag and length. They may contain zeros, so the string's
    // size must be used and not its C-string length. On failure out is left as it was.
    DataBuffer b;
    if (!node.getContentBytes(b)) {
        return false;
    }
    out.assign(reinterpret_cast<const char*>(b.getData()), b.getSize());
    return true;
}

bool decodeAki(Asn1& node, std::string& out) {
    for (int32_t i = 0; i < node.numParts(); ++i) {
        Asn1* p = node.getPart(i);
        if (isContext(p, 0)) {
            return contentString(*p, out);
        }
    }
    // The key identifier is optional, so its absence is a success with empty bytes. Issuer and
    // serial fields are passed over.
    return true;
}

// The OID decides both the expected ASN.1 type and where the result goes: key identifiers and key
// usage bits fill bytes, while alternative names and extended key usages fill items. An OID not
// listed here returns false, which CryptDecodeObject reports like malformed data.
bool decodeExtension(const char* oid, Asn1& node, SysDecodedExtension& out) {
    if (strcmp(oid, "2.5.29.14") == 0) {
        return node.isOctetString() && contentString(node, out.bytes);
    }
    if (strcmp(oid, "2.5.29.35") == 0) {
        return node.isSequence() && decodeAki(node, out.bytes);
    }
    if (strcmp(oid, "2.5.29.15") == 0) {
        DataBuffer bits;
        if (!node.isBitString() || !node.getBitString(bits)) {
            return false;
        }
        out.bytes.assign(reinterpret_cast<const char*>(bits.getData()), bits.getSize());
        return true;
    }
    if (strcmp(oid, "2.5.29.17") == 0) {
        if (!node.isSequence()) {
            return false;
        }
        for (int32_t i = 0; i < node.numParts(); ++i) {
            Asn1* p = node.getPart(i);
            std::string name;
            // Only e-mail names, tagged [1], are kept. A certificate with nothing but DNS names
            // therefore decodes successfully with no items.
            if (isContext(p, 1) && contentString(*p, name)) {
                out.items.push_back(std::move(name));
            }
        }
        return true;
    }
    if (strcmp(oid, "2.5.29.37") == 0) {
        if (!node.isSequence()) {
            return false;
        }
        for (int32_t i = 0; i < node.numParts(); ++i) {
            StringBuffer text;
            Asn1* p = node.getPart(i);
            // One entry that is not a readable OID fails the whole list, so a caller never acts on
            // a partial set of usages.
            if (p == nullptr || !p->getOidText(text)) {
                return false;
            }
            out.items.emplace_back(text.getString());
        }
        return true;
    }
    return false;
}

}  // namespace

bool CryptDecodeObject(uint32_t /*encoding*/, const char* structType, const uint8_t* bytes,
                       uint32_t length, uint32_t /*flags*/, SysDecodedExtension* out,
                       uint32_t* size) {
    // structType is compared as text, so it must point to a dotted OID string; the small integer
    // constants that Windows also allows in this place would be read as addresses.
    if (structType == nullptr || bytes == nullptr || size == nullptr) {
        fail(kErrInvalidParameter);
        return false;
    }
    LogNull quiet;
    uint32_t consumed = 0;
    Asn1* node = DecodeToAsn(bytes, length, consumed, quiet);
    // Decoding goes into a temporary, so a failure part way leaves the caller's out untouched.
    SysDecodedExtension tmp;
    bool ok = node != nullptr && decodeExtension(structType, *node, tmp);
    if (node != nullptr) {
        (void)node->decRefCount();
    }
    if (!ok) {
        fail(kCryptAsn1BadTag);
        return false;
    }
    *size = 1;
    // The size is a count of one object, not of bytes, and a null out is allowed to test whether
    // the data decodes.
    if (out != nullptr) {
        *out = std::move(tmp);
    }
    return true;
}

namespace {
// Shared by all threads, unlike the last error: a failure code set on one thread applies to
// acquire calls on every other.
std::atomic<uint32_t> g_acquireFailure{kCryptNoKeyProperty};
std::atomic<uint32_t> g_acquireCalls{0};
}  // namespace

// Sets the code that later acquire calls fail with; 0 restores the default, kCryptNoKeyProperty.
void testHookPrivateKeyAcquire(uint32_t failureCode) {
    g_acquireFailure = failureCode != 0 ? failureCode : kCryptNoKeyProperty;
}

// Counts calls from all threads since the program started. It is never reset, so compare the
// values before and after an action.
uint32_t privateKeyAcquireCalls() { return g_acquireCalls; }

// Always fails, with the code currently set by testHookPrivateKeyAcquire. The handle is zeroed so
// that a caller ignoring the result does not use an old value; keySpec and callerFrees are left
// unwritten.
bool CryptAcquireCertificatePrivateKey(SysCertContext* /*ctx*/, uint32_t /*flags*/,
                                       void* /*reserved*/, uintptr_t* keyHandle,
                                       uint32_t* /*keySpec*/, bool* /*callerFrees*/) {
    ++g_acquireCalls;
    if (keyHandle != nullptr) {
        *keyHandle = 0;
    }
    fail(g_acquireFailure);
    return false;
}

}  // namespace zavora::winsys
