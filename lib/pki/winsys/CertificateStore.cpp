/*
 * Opens system certificate stores and searches them by walking their contexts one after another.
 * An enumeration call takes the previous context back and releases it, so a loop that runs to its
 * end leaves nothing to free, while a loop that stops at a match gives the context to adopt, which
 * puts it in a new MsCertificate for the caller. The two serial searches share findBySerial and
 * differ in the issuer test they pass. The subject search runs up to two passes over one
 * SubjectPattern test, the second for expired certificates.
 */
#include "pki/winsys/CertificateStore.h"

#include <cstring>
#include <new>
#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "encoding/codec/ContentCoding.h"
#include "pki/winsys/MsCertificate.h"
#include "pki/winsys/RuntimeBinding.h"

namespace zavora {

using namespace winsys;

namespace {

// A new MsCertificate taking over the context; the context is freed when
// the object cannot be made.
MsCertificate* adopt(SysCertContext* ctx, LogBase& log) {
    MsCertificate* cert = MsCertificate::createNew();
    if (cert == nullptr) {
        (void)dynCertFreeCertificateContext(ctx, log);
        return nullptr;
    }
    (void)cert->initializeCert(ctx, false, log);
    return cert;
}

}  // namespace

CertificateStore::~CertificateStore() {
    if (m_store != nullptr) {
        // A destructor has no caller's log to write to, but the close call needs one.
        LogNull quiet;
        (void)dynCertCloseStore(m_store, kCloseStoreCheckFlag, quiet);
    }
}

CertificateStore* CertificateStore::openCertStore(int location, const char16_t* storeName,
                                                  bool readOnly, LogBase& log) {
    LogContextExitor lc(log, "openCertStore");
    // The location goes in the high 16 bits, counted from one: 0 (current user) gives 0x10000 and
    // 1 (local machine) gives 0x20000.
    uint32_t flags = static_cast<uint32_t>(location + 1) << 16;
    if (readOnly) {
        flags |= kStoreReadOnlyFlag;
    }
    SysCertStore* store = dynCertOpenStore(kStoreProvSystemW, 0, 0, flags, storeName, log);
    if (store == nullptr) {
        logSysLastError(log);
        return nullptr;
    }
    CertificateStore* s = new (std::nothrow) CertificateStore(store);
    // Without an object nothing would own the open handle, so it is closed here before null is
    // returned.
    if (s == nullptr) {
        (void)dynCertCloseStore(store, kCloseStoreCheckFlag, log);
    }
    return s;
}

CertificateStore* CertificateStore::openCurrentUserMyStore(bool readOnly, LogBase& log) {
    return openCertStore(0, u"MY", readOnly, log);
}

CertificateStore* CertificateStore::openLocalMachineMyStore(bool readOnly, LogBase& log) {
    return openCertStore(1, u"MY", readOnly, log);
}

// Callers must have checked that m_store is not null. The test gets the issuer text as a reference
// it may change, which works because the text is filled anew for the next certificate with a
// matching serial.
template <typename IssuerTest>
MsCertificate* CertificateStore::findBySerial(const char* serialHex, IssuerTest issuerMatches,
                                              LogBase& log) {
    bool verbose = log.m_verboseLogging;
    SysCertContext* ctx = nullptr;
    StringBuffer serial;
    XString issuer;
    // Handing ctx back releases it, so a plain continue is enough to drop a certificate. After
    // adopt has taken ctx the loop must end, because another round would release a context the new
    // object holds.
    while ((ctx = dynCertEnumCertificatesInStore(m_store, ctx, log)) != nullptr) {
        msCertSerialHex(ctx, serial);
        if (!serialHexEquals(serial.getString(), serialHex)) {
            continue;
        }
        if (verbose) {
            log.logInfo("Found certificate with matching serial number!");
        }
        (void)msCertIssuerDnText(ctx, log, issuer);
        if (issuerMatches(issuer)) {
            if (verbose) {
                log.logInfo("Found matching certificate.");
            }
            return adopt(ctx, log);
        }
    }
    return nullptr;
}

MsCertificate* CertificateStore::findCertBySerialAndIssuerCN(const char* serialHex,
                                                             const char* issuerCN, LogBase& log) {
    if (m_store == nullptr || issuerCN == nullptr || serialHex == nullptr) {
        return nullptr;
    }
    StringBuffer cn(issuerCN);
    if (cn.containsSubstring("CN=") || cn.containsSubstring("OU=")) {
        return findCertBySerialAndIssuerDN(serialHex, issuerCN, log);
    }
    LogContextExitor lc(log, "findCertBySerialAndIssuerCN", log.m_verboseLogging);
    // The comma ends the name, so "Foo" finds "CN=Foo," but not "CN=Foobar,". The quoted form
    // covers a name written in quotes: "A, Inc" is found in CN="A, Inc". The lambda adds a comma
    // to the issuer first, so that a CN at the very end matches too.
    StringBuffer plain("CN=");
    (void)plain.append2(issuerCN, ",");
    StringBuffer quoted("CN=\"");
    (void)quoted.append2(issuerCN, "\"");
    return findBySerial(
        serialHex,
        [&](XString& issuer) {
            (void)issuer.appendUtf8(",");
            if (log.m_verboseLogging) {
                (void)log.logData("IssuerDN", issuer.getUtf8());
            }
            return issuer.containsUtf8(plain.getString()) ||
                   issuer.containsUtf8(quoted.getString());
        },
        log);
}

MsCertificate* CertificateStore::findCertBySerialAndIssuerDN(const char* serialHex,
                                                             const char* issuerDN, LogBase& log) {
    if (m_store == nullptr || issuerDN == nullptr || serialHex == nullptr) {
        return nullptr;
    }
    LogContextExitor lc(log, "findCertBySerialAndIssuerDN", log.m_verboseLogging);
    StringBuffer dn(issuerDN);
    (void)dn.trim();
    return findBySerial(
        serialHex,
        [&](XString& issuer) {
            if (log.m_verboseLogging) {
                (void)log.logData("IssuerDN", issuer.getUtf8());
            }
            // This is a comparison of whole texts, so the same parts in another order or with
            // other spacing do not match.
            return issuer.equalsNoCaseUtf8(dn.getString());
        },
        log);
}

MsCertificate* CertificateStore::findCertBySubjectKeyId(const char* skiBase64,
                                                        bool preferSelfSigned, LogBase& log) {
    LogContextExitor lc(log, "findCertBySubjectKeyId");
    if (m_store == nullptr) {
        log.logError("No certificate store opened.");
        return nullptr;
    }
    DataBuffer wanted;
    if (skiBase64 != nullptr) {
        (void)ContentCoding::decodeBase64(skiBase64, static_cast<uint32_t>(strlen(skiBase64)),
                                          wanted);
    }
    MsCertificate* candidate = nullptr;
    SysCertContext* ctx = nullptr;
    while ((ctx = dynCertEnumCertificatesInStore(m_store, ctx, log)) != nullptr) {
        DataBuffer ski;
        DataBuffer aki;
        msCertKeyIdentifier(ctx, ski, aki);
        if (!ski.equals(wanted)) {
            continue;
        }
        // Without the preference the first match in store order ends the search, and its authority
        // key identifier does not matter.
        if (!preferSelfSigned) {
            return adopt(ctx, log);
        }
        // Self-signed is judged by equal key identifiers alone; no signature is checked. The
        // candidate kept from an earlier match is an object of its own and has to be deleted
        // before this one replaces it.
        if (ski.equals(aki)) {
            if (candidate != nullptr) {
                ZavoraObject::deleteObject(candidate);
            }
            return adopt(ctx, log);
        }
        if (candidate == nullptr) {
            // The enumeration goes on with this context, so the candidate holds
            // its own reference.
            candidate = adopt(dynCertDuplicateCertificateContext(ctx, log), log);
        }
    }
    // Reached after the whole store was walked without a self-signed match, so this is the first
    // ordinary match, or null.
    return candidate;
}

MsCertificate* CertificateStore::findBySubjectPart(const char* partName, XString& value,
                                                   LogBase& log) {
    MsCertificate* cert = findBySubjectMatch(partName, value, false, log);
    if (cert == nullptr) {
        cert = findBySubjectMatch(partName, value, true, log);
    }
    return cert;
}

MsCertificate* CertificateStore::findBySubjectMatch(const char* partName, XString& value,
                                                    bool expiredPass, LogBase& log) {
    if (m_store == nullptr) {
        log.logError("No certificate store opened.");
        return nullptr;
    }
    const SubjectPattern pattern(partName, value);
    SysCertContext* ctx = nullptr;
    XString subject;
    while ((ctx = dynCertEnumCertificatesInStore(m_store, ctx, log)) != nullptr) {
        // The two passes split the store between them: an unexpired certificate is looked at only
        // in the first and an expired one only in the second. Testing the dates first also avoids
        // building subject text that would not be used.
        if (msCertIsExpired(ctx) != expiredPass) {
            continue;
        }
        (void)msCertSubjectDnText(ctx, log, subject);
        if (pattern.matches(subject)) {
            return adopt(ctx, log);
        }
    }
    return nullptr;
}

// For part "CN" and value "Foo" the two patterns are CN=Foo, and CN="Foo", with their closing
// commas. For "DN" the first pattern is the value as given, without a comma, so the start of a
// longer DN matches as well.
SubjectPattern::SubjectPattern(const char* partName, XString& value) {
    StringBuffer part(partName != nullptr ? partName : "CN");
    if (part.equals("DN")) {
        (void)m_first.append(value.getUtf8());
    } else {
        (void)m_first.append3(part.getString(), "=", value.getUtf8());
        (void)m_first.append(",");
    }
    (void)m_second.append3(part.getString(), "=\"", value.getUtf8());
    (void)m_second.append("\",");
    m_noCase = part.equals("E");
}

bool SubjectPattern::matches(XString& subject) const {
    std::string dn = subject.getUtf8();
    // A serial number joined to the name would keep the comma away from it: "CN=Foo +
    // SERIALNUMBER=12, O=Bar" is cut to "CN=Foo", which with the comma added below matches
    // "CN=Foo,". The text after the cut takes no part in the match.
    size_t cut = dn.find(" + SERIALNUMBER=");
    if (cut != std::string::npos) {
        dn.resize(cut);
    }
    StringBuffer text(dn.c_str());
    (void)text.append(",");
    return m_noCase ? (text.containsSubstringNoCase(m_first.getString()) ||
                       text.containsSubstringNoCase(m_second.getString()))
                    : (text.containsSubstring(m_first.getString()) ||
                       text.containsSubstring(m_second.getString()));
}

void CertificateStore::forEachCertificate(const std::function<void(ZavoraX509&)>& visit,
                                          LogBase& log) {
    if (m_store == nullptr) {
        return;
    }
    SysCertContext* ctx = nullptr;
    // The visitor gets the context's own certificate, and the next round releases that context, so
    // the reference is for use during the call only. The walk cannot be stopped early.
    while ((ctx = dynCertEnumCertificatesInStore(m_store, ctx, log)) != nullptr) {
        if (ctx->cert != nullptr) {
            visit(*ctx->cert);
        }
    }
}

}  // namespace zavora
