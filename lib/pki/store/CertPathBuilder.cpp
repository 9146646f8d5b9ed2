/*
 * Searches depth first for a chain from a leaf to a trust anchor and validates each chain that
 * reaches one. build() takes references on the sent certificates and starts extend(), which
 * recurses upwards: isAnchor() ends a path, candidates() proposes issuers, signedBy() filters
 * them, and checkPath() judges the finished path. A refusal sends the search back to the next
 * candidate. One path vector is shared by the whole recursion, pushed before a deeper call and
 * popped when it fails. Anchor and signature answers are remembered by certificate pointer, which
 * works because m_held keeps those certificates alive until the destructor.
 */
#include "pki/store/CertPathBuilder.h"

#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "core/time/ZavoraSysTime.h"
#include "pki/store/CertCaches.h"
#include "pki/store/SystemCerts.h"
#include "pki/x509/Certificate.h"
#include "pki/x509/X509NameConstraints.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora {

namespace {

// KeyUsage bit n of RFC 5280 is 1 << n in these masks, so keyCertSign, bit 5, is 0x20. This is not
// the DER layout, where bit 0 is the high bit of the first octet.
constexpr uint32_t kKeyUsageDigitalSignature = 0x01;
constexpr uint32_t kKeyUsageKeyEncipherment = 0x04;
constexpr uint32_t kKeyUsageKeyAgreement = 0x10;
constexpr uint32_t kKeyUsageKeyCertSign = 0x20;
// The last arc of the extension's OID, 2.5.29.30.
constexpr uint8_t kCeNameConstraints = 30;
// Both minimums are inclusive: a 2048-bit RSA key passes, a 2047-bit one does not.
constexpr int32_t kMinRsaBits = 2048;
constexpr int32_t kMinEcBits = 256;

// Each flag picks the subject DN (true) or the issuer DN (false) of its certificate. The values
// form of both is compared as text, and a DN that cannot be read equals nothing, so such a
// certificate never links to another.
bool sameDn(ZavoraX509& a, bool aSubject, ZavoraX509& b, bool bSubject) {
    LogNull quiet;
    XString x;
    XString y;
    if (!a.dn_getDN(aSubject, false, x, quiet) || !b.dn_getDN(bSubject, false, y, quiet)) {
        return false;
    }
    return x.equalsX(y);
}

// Whether `parent` may be the issuer of `child` by name: the child's issuer
// DN is the parent's subject DN and, when the child names an authority key
// identifier and the parent has a subject key identifier, the two agree.
bool namesIssuer(ZavoraX509& child, ZavoraX509& parent) {
    if (!sameDn(child, false, parent, true)) {
        return false;
    }
    LogNull quiet;
    StringBuffer aki;
    StringBuffer ski;
    // Key identifiers can only rule a parent out. When either side lacks one the name match alone
    // is enough, and the signature check in extend() decides.
    if (child.getAuthorityKeyIdentifier(aki, quiet) && parent.getSubjectKeyIdentifier(ski, quiet)) {
        return aki.equalsSb(ski);
    }
    return true;
}

std::string derOf(ZavoraX509& cert) {
    // The length is passed explicitly because DER may contain zero bytes. The string serves as a
    // comparison key for whole certificates.
    DataBuffer der;
    (void)cert.getDer(der);
    return std::string(reinterpret_cast<const char*>(der.getData()), der.getSize());
}

// The subject Name and key: two certificates with the same are one CA.
std::string identityOf(ZavoraX509& cert) {
    LogNull quiet;
    DataBuffer name;
    DataBuffer spki;
    (void)cert.getSubjectNameDer(name, quiet);
    (void)cert.getSpkiDer(spki, quiet);
    // A renewed or cross-signed certificate of a CA has different DER but the same identity here,
    // which is what lets extend() recognise a loop that derOf() would miss.
    return std::string(reinterpret_cast<const char*>(name.getData()), name.getSize()) + "|" +
           std::string(reinterpret_cast<const char*>(spki.getData()), spki.getSize());
}

// Read errors go to a quiet log and the line is written regardless, so a bad DN does not hide
// which step failed.
void logSubject(ZavoraX509& cert, const char* name, LogBase& log) {
    XString dn;
    LogNull quiet;
    (void)cert.dn_getDN(true, true, dn, quiet);
    log.logDataX(name, dn);
}

// Writes nothing when the bound cannot be read; the refusal that follows does not depend on it.
void logValidityBound(ZavoraX509& cert, bool notBefore, LogBase& log) {
    ZavoraSysTime t;
    LogNull quiet;
    if (cert.getValidityTime(notBefore, t, quiet)) {
        StringBuffer text;
        t.toIso8601(false, false, text);
        log.logDataSb(notBefore ? "notBefore" : "notAfter", text);
    }
}

const char* purposeName(uint32_t purpose) {
    return purpose == ZavoraX509::kEkuClientAuth ? "clientAuth" : "serverAuth";
}

// Which refusal of a search says most of why it failed: the refusal of a
// path's checks before the want of an issuer.
int rankOf(CertPathFailure why) {
    // Expired (2) displaces an earlier NoTrustedIssuer (1), but not the reverse. A new enumerator
    // gets rank 2 unless it is given a case of its own.
    switch (why) {
        case CertPathFailure::None:
            return 0;
        case CertPathFailure::NoTrustedIssuer:
            return 1;
        default:
            return 2;
    }
}

}  // namespace

// The comparison is strict, so the first refusal of a rank stays: Expired followed by
// InvalidIssuer still reports Expired.
bool CertPathBuilder::refuse(CertPathFailure why) {
    if (rankOf(why) > rankOf(m_failure)) {
        m_failure = why;
    }
    return false;
}

// The policy is copied but the repository is kept by reference, so it must outlive the builder.
CertPathBuilder::CertPathBuilder(SystemCerts& repository, const CertPathPolicy& policy)
    : m_repository(repository), m_policy(policy) {}

// Gives back one reference per hold() call. Pointers taken from path() are covered by these
// references only while the builder exists.
CertPathBuilder::~CertPathBuilder() {
    for (ZavoraX509* cert : m_held) {
        cert->decRefCount();
    }
}

// Null passes through, so a lookup result can be wrapped directly. A certificate held twice is
// listed twice and released twice, which keeps the counts balanced.
ZavoraX509* CertPathBuilder::hold(ZavoraX509* cert) {
    if (cert != nullptr) {
        cert->incRefCount();
        m_held.push_back(cert);
    }
    return cert;
}

// The same certificate can top several branches, so the repository is asked once per object and
// both answers, yes and no, are remembered.
bool CertPathBuilder::isAnchor(ZavoraX509& cert, LogBase& log) {
    auto it = m_anchors.find(&cert);
    if (it != m_anchors.end()) {
        return it->second;
    }
    const bool anchor = m_repository.isTrustAnchor(cert, log);
    m_anchors[&cert] = anchor;
    return anchor;
}

bool CertPathBuilder::signedBy(ZavoraX509& child, ZavoraX509& issuer, LogBase& log) {
    // The order of the pair matters: the first certificate is the signed one, the second supplies
    // the key.
    const auto key = std::make_pair(&child, &issuer);
    auto it = m_signatures.find(key);
    if (it != m_signatures.end()) {
        return it->second;
    }
    // Counted before the result is known, so failed verifications use up the budget too. A
    // remembered answer returns above and costs nothing.
    ++m_signatureChecks;
    const bool ok = child.verifyCertSignature(&issuer, log);
    m_signatures[key] = ok;
    return ok;
}

// Collects possible issuers of the child in the order they will be tried: sent certificates,
// trusted-root cache, repository by key identifier, repository by name. No signature is checked
// here; the results are only plausible by name.
void CertPathBuilder::candidates(ZavoraX509& child, std::vector<ZavoraX509*>& out, LogBase& log) {
    LogNull quiet;
    std::vector<std::string> seen;
    const std::string childDer = derOf(child);
    // The filter that each source goes through. A self-issued child names itself as issuer, so a
    // candidate with the child's own DER is dropped. Duplicates are compared by DER, not pointer,
    // since the same certificate may arrive as separate objects; the first one offered wins, so a
    // sent copy is preferred to a stored one.
    auto offer = [&](ZavoraX509* c) {
        if (c == nullptr || !namesIssuer(child, *c)) {
            return;
        }
        std::string der = derOf(*c);
        if (der == childDer) {
            return;
        }
        for (const std::string& s : seen) {
            if (s == der) {
                return;
            }
        }
        seen.push_back(std::move(der));
        out.push_back(c);
    };
    for (ZavoraX509* c : m_sent) {
        offer(c);
    }
    // The root cache is keyed by the values form alone, while the repository lookup takes both
    // forms.
    XString issuerValues;
    XString issuerNames;
    (void)child.dn_getDN(false, false, issuerValues, quiet);
    (void)child.dn_getDN(false, true, issuerNames, quiet);
    DataBuffer rootDer;
    bool notFound = true;
    // An empty cache also returns true, with notFound still set, so the return value alone does
    // not mean that a root was found.
    if (trustedRootCacheFindBySubjectDN(&issuerValues, rootDer, notFound) && !notFound &&
        rootDer.getSize() > 0) {
        ZavoraX509* root = ZavoraX509::createNew();
        // hold() comes before the parse, so the destructor releases the object even when the DER
        // does not load.
        if (root != nullptr && hold(root)->loadX509Der(rootDer, quiet)) {
            offer(root);
        }
    }
    StringBuffer aki;
    // A child without an authority key identifier skips this lookup and relies on the name lookup
    // below.
    if (child.getAuthorityKeyIdentifier(aki, quiet)) {
        Certificate* found = m_repository.findBySubjectKeyId(aki.getString(), quiet);
        offer(found != nullptr ? hold(found->getX509()) : nullptr);
    }
    Certificate* byName = m_repository.findBySubjectDN(issuerValues, issuerNames, true, quiet);
    // Often the certificate already found by key identifier; offer() then drops the repeat.
    offer(byName != nullptr ? hold(byName->getX509()) : nullptr);
    (void)log;
}

bool CertPathBuilder::build(const std::vector<ZavoraX509*>& sent, LogBase& log) {
    LogContextExitor ctx(log, "buildCertPath");
    // Resets the results of an earlier search. The remembered anchors and signatures stay,
    // together with the references in m_held that keep their pointers valid.
    m_path.clear();
    m_signatureChecks = 0;
    m_exhausted = false;
    m_failure = CertPathFailure::None;
    // Only the leaf is required. Null entries further on are skipped when m_sent is filled.
    if (sent.empty() || sent[0] == nullptr) {
        log.logError("The certificate chain is empty.");
        return refuse(CertPathFailure::NoTrustedIssuer);
    }
    m_sent.clear();
    for (ZavoraX509* c : sent) {
        if (c != nullptr) {
            m_sent.push_back(hold(c));
        }
    }
    std::vector<ZavoraX509*> path{m_sent[0]};
    if (!extend(path, log)) {
        return false;
    }
    // The paths refused before this one say nothing of it.
    m_failure = CertPathFailure::None;
    // Set only on success, so path() is empty after a failed build.
    m_path = path;
    LogContextExitor pathCtx(log, "certPath");
    for (ZavoraX509* c : m_path) {
        logSubject(*c, "subjectDN", log);
    }
    return true;
}

// Tries to complete the path above its last certificate. On success the path ends at the anchor;
// on failure it is back to the length it had on entry, which the caller's own pop_back() relies
// on.
bool CertPathBuilder::extend(std::vector<ZavoraX509*>& path, LogBase& log) {
    // Refers to the certificate, not to the vector's slot, so it stays valid when push_back()
    // below reallocates the path.
    ZavoraX509& top = *path.back();
    // This test comes first so that the digest rule and the length limit do not apply to the
    // anchor. An anchor also ends the branch when checkPath() refuses it: no issuer above it is
    // looked for.
    if (isAnchor(top, log)) {
        LogContextExitor ctx(log, "candidatePath");
        for (ZavoraX509* c : path) {
            logSubject(*c, "subjectDN", log);
        }
        log.logInfo("This certificate is a trusted root.");
        return checkPath(path, log);
    }
    // The signature of every certificate below the anchor; checked before
    // any issuer's key, which may not even take the digest.
    StringBuffer weak;
    LogNull quietDigest;
    if (m_policy.strong && top.getWeakSignatureDigest(weak, quietDigest)) {
        log.logError("The certificate is signed with a weak digest.");
        log.logDataSb("signatureAlgorithm", weak);
        logSubject(top, "subjectDN", log);
        return refuse(CertPathFailure::Refused);
    }
    // Below the anchor the path holds the leaf and the intermediates; one
    // more issuer is allowed only when it is the anchor.
    static_assert(kMaxIntermediates == 8, "the message names the bound");
    // With the leaf and 8 intermediates the size is 9, and 9 - 1 = 8 still passes, so an anchor
    // can be added. A tenth certificate that is no anchor gives 9 and is refused; an anchor in
    // that place has already returned above.
    if (static_cast<int32_t>(path.size()) - 1 > kMaxIntermediates) {
        log.logError("The certificate path has more than 8 intermediate certificates.");
        logSubject(top, "subjectDN", log);
        return refuse(CertPathFailure::NoTrustedIssuer);
    }
    std::vector<ZavoraX509*> found;
    candidates(top, found, log);
    // Tells a dead end, where no candidate was left to check, from candidates that were tried and
    // failed. The latter have logged their own reasons.
    bool tried = false;
    const std::string topId = identityOf(top);
    for (ZavoraX509* c : found) {
        // A CA already on the path (the same subject and key) closes a loop.
        bool onPath = false;
        const std::string id = identityOf(*c);
        for (ZavoraX509* p : path) {
            // Comparing identities as well as pointers is what stops two cross-signed CAs from
            // leading to each other until the length limit.
            onPath = onPath || p == c || identityOf(*p) == id;
        }
        if (onPath) {
            continue;
        }
        // Backtracking over many certificates of the same name could otherwise multiply the work.
        // Tested before signedBy(), so the search ends at the limit even if the next answer is
        // already remembered.
        if (m_signatureChecks >= kMaxSignatureChecks) {
            log.logError("Too many signature checks while building the certificate path.");
            // Unlike an ordinary refusal, this must end the whole search: the callers up the
            // recursion see the flag and return instead of trying their next candidate.
            m_exhausted = true;
            return refuse(CertPathFailure::NoTrustedIssuer);
        }
        tried = true;
        if (!signedBy(top, *c, log)) {
            LogContextExitor ctx(log, "rejectedIssuer");
            logSubject(*c, "issuerDN", log);
            log.logError("The candidate issuer's key does not verify the signature.");
            // A wrong key under the right name is normal during a search, so it rules out this
            // candidate only.
            continue;
        }
        path.push_back(c);
        if (extend(path, log)) {
            return true;
        }
        path.pop_back();
        if (m_exhausted) {
            return false;
        }
    }
    if (!tried) {
        logSubject(top, "subjectDN", log);
        LogNull quiet;
        // A self-issued certificate has no other issuer name to report, so the message says the
        // chain ends untrusted; otherwise the DN of the wanted issuer is logged.
        if (top.isSelfIssued(quiet)) {
            log.logError("The certificate chain does not end at a trusted root.");
        } else {
            XString issuerDn;
            (void)top.dn_getDN(false, true, issuerDn, quiet);
            log.logDataX("issuerDN_notFound", issuerDn);
            log.logError("Unable to build certificate chain to root..");
        }
    }
    // Also reached when every candidate failed further up. The lower rank of this reason then
    // leaves a more telling one, such as Expired, in place.
    return refuse(CertPathFailure::NoTrustedIssuer);
}

// Checks one certificate below the anchor; index 0 is the leaf and any other index an issuer. The
// first failed check returns, so the order of the checks decides which class failure() reports
// when several would fail.
bool CertPathBuilder::checkCertificate(const std::vector<ZavoraX509*>& path, size_t i,
                                       int64_t now, int32_t nonSelfIssuedBelow, LogBase& log) {
    ZavoraX509& cert = *path[i];
    const bool isIssuer = i > 0;
    LogNull quiet;
    // Positive means past notAfter, negative means before notBefore, zero means valid at that
    // time.
    const int32_t when = cert.validityAt(now, quiet);
    if (when > 0) {
        logSubject(cert, "expiredCert", log);
        logValidityBound(cert, false, log);
        log.logError("The certificate has expired.");
        return refuse(CertPathFailure::Expired);
    }
    if (when < 0) {
        logSubject(cert, "notYetValid", log);
        logValidityBound(cert, true, log);
        log.logError("The certificate is not yet valid.");
        return refuse(CertPathFailure::Expired);
    }
    StringBuffer oid;
    if (cert.findUnsupportedCriticalExtension(oid, log)) {
        log.logError("Certificate has an unsupported critical extension.");
        log.logDataSb("extensionOid", oid);
        logSubject(cert, "subjectDN", log);
        return refuse(CertPathFailure::CriticalExtension);
    }
    if (!cert.checkProfile(isIssuer, log)) {
        logSubject(cert, "subjectDN", log);
        return refuse(CertPathFailure::Refused);
    }
    // A key of another kind than RSA, EC or DSA sets no weakKey and goes on to the next check.
    if (m_policy.strong) {
        int32_t kind = ZavoraX509::kKeyOther;
        int32_t bits = 0;
        (void)cert.getKeyStrength(kind, bits, log);
        const char* weakKey = nullptr;
        if (kind == ZavoraX509::kKeyRsa && bits < kMinRsaBits) {
            weakKey = "The certificate's RSA key is shorter than 2048 bits.";
        } else if (kind == ZavoraX509::kKeyEc && bits < kMinEcBits) {
            weakKey = "The certificate's EC key is on a curve of fewer than 256 bits.";
        } else if (kind == ZavoraX509::kKeyDsa) {
            weakKey = "The certificate has a DSA key.";
        }
        if (weakKey != nullptr) {
            log.logError(weakKey);
            log.logDataLong("keyBits", bits);
            logSubject(cert, "subjectDN", log);
            return refuse(CertPathFailure::Refused);
        }
    }
    bool ekuPresent = false;
    uint32_t eku = 0;
    if (!cert.getExtKeyUsage(ekuPresent, eku, log)) {
        logSubject(cert, "subjectDN", log);
        return refuse(CertPathFailure::Refused);
    }
    // An absent extension leaves the use open. When present, one shared bit is enough: the purpose
    // itself or the any-purpose bit.
    if (ekuPresent && (eku & (m_policy.purpose | ZavoraX509::kEkuAny)) == 0) {
        log.logError(isIssuer ? "The issuer's extended key usage does not allow the purpose."
                              : "The certificate's extended key usage does not allow the purpose.");
        log.logData("purpose", purposeName(m_policy.purpose));
        logSubject(cert, "subjectDN", log);
        return refuse(CertPathFailure::UnsupportedUse);
    }
    int32_t version = 1;
    bool bcPresent = false;
    bool isCa = false;
    int32_t pathLen = -1;
    bool kuPresent = false;
    uint32_t kuBits = 0;
    // Reading stops at the first failure, leaving the later values at their defaults. The result
    // is judged further down because an unreadable leaf is Refused while an unreadable issuer is
    // InvalidIssuer.
    const bool readable = cert.getVersion(version, log) &&
                          cert.getBasicConstraints(bcPresent, isCa, pathLen, log) &&
                          cert.getKeyUsage(kuPresent, kuBits, log);
    if (!isIssuer) {
        if (!readable) {
            logSubject(cert, "subjectDN", log);
            return refuse(CertPathFailure::Refused);
        }
        // Applies to servers only; a client leaf may be a CA certificate.
        if (m_policy.purpose == ZavoraX509::kEkuServerAuth && isCa) {
            log.logError("The server certificate is a CA certificate.");
            logSubject(cert, "subjectDN", log);
            return refuse(CertPathFailure::Refused);
        }
        // RFC 5280 4.2.1.10: name constraints belong in CA certificates only,
        // critical or not.
        bool ncPresent = false;
        bool ncCritical = false;
        DataBuffer ncValue;
        if (!cert.getCeExtension(kCeNameConstraints, ncPresent, ncCritical, ncValue, log)) {
            logSubject(cert, "subjectDN", log);
            return refuse(CertPathFailure::Refused);
        }
        if (ncPresent && !isCa) {
            log.logError("The end-entity certificate has a nameConstraints extension.");
            logSubject(cert, "subjectDN", log);
            return refuse(CertPathFailure::Refused);
        }
        // A keyUsage must allow some use of the key in a handshake: a
        // signature, or for a server also key encipherment or agreement.
        const uint32_t handshakeUses =
            m_policy.purpose == ZavoraX509::kEkuServerAuth
                ? kKeyUsageDigitalSignature | kKeyUsageKeyEncipherment | kKeyUsageKeyAgreement
                : kKeyUsageDigitalSignature | kKeyUsageKeyAgreement;
        // The mask is 0x15 for a server and 0x11 for a client, so a keyUsage of keyEncipherment
        // alone (0x04) passes for a server and is refused for a client.
        if (kuPresent && (kuBits & handshakeUses) == 0) {
            log.logError("The certificate's key usage allows no use in a TLS handshake.");
            log.logDataHex32("keyUsage", kuBits);
            logSubject(cert, "subjectDN", log);
            return refuse(CertPathFailure::UnsupportedUse);
        }
        return true;
    }
    // The version starts at 1, so testing readable first keeps an unreadable certificate from
    // being reported as version 1.
    if (readable && version == 1) {
        log.logError("An issuer certificate is a version 1 certificate.");
        logSubject(cert, "subjectDN", log);
        return refuse(CertPathFailure::InvalidIssuer);
    }
    if (!readable || version != 3 || !bcPresent || !isCa) {
        log.logError("Issuer certificate is not a CA.");
        logSubject(cert, "subjectDN", log);
        return refuse(CertPathFailure::InvalidIssuer);
    }
    // An issuer without a keyUsage extension is not limited by it.
    if (kuPresent && (kuBits & kKeyUsageKeyCertSign) == 0) {
        log.logError("Issuer certificate may not sign certificates.");
        logSubject(cert, "subjectDN", log);
        return refuse(CertPathFailure::InvalidIssuer);
    }
    // A negative pathLen means no limit. With pathLen 0 an issuer may sit directly above the leaf
    // (0 > 0 is false), but one ordinary intermediate between them gives 1 > 0 and is refused.
    if (pathLen >= 0 && nonSelfIssuedBelow > pathLen) {
        log.logError("Certificate path is longer than the issuer allows.");
        logSubject(cert, "subjectDN", log);
        log.logDataLong("pathLenConstraint", pathLen);
        return refuse(CertPathFailure::InvalidIssuer);
    }
    return true;
}

// Verifies neither signatures nor that the last certificate is trusted; extend() has settled both
// before it calls. Anyone else calling this must have done the same.
bool CertPathBuilder::checkPath(const std::vector<ZavoraX509*>& path, LogBase& log) {
    LogContextExitor ctx(log, "checkPath");
    if (path.empty()) {
        return false;
    }
    // The time is fixed once, so all certificates of the path are judged at the same moment.
    int64_t now = m_policy.time;
    if (now == 0) {
        ZavoraSysTime t;
        t.getCurrentGmt();
        now = t.toUnixTime64();
    }
    LogNull quiet;
    // The anchor is taken as given: an installed root is trusted as it is,
    // whatever its dates, extensions or self-signature say.
    ZavoraX509& anchor = *path.back();
    // Logged for the reader only; the result does not change.
    if (anchor.validityAt(now, quiet) != 0) {
        log.logInfo("The trust anchor is outside its validity period; anchors are not dated.");
        logSubject(anchor, "anchorDN", log);
    }
    // RFC 5280 6.1.4 (l): self-issued certificates below an issuer do not
    // count against its path length; the leaf is not counted either.
    int32_t nonSelfIssuedBelow = 0;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        // The count is raised after the check, so a certificate never counts itself. For leaf, I1,
        // I2, anchor, with both intermediates ordinary, I1 is checked with 0 and I2 with 1. The
        // loop stops short of the anchor.
        if (!checkCertificate(path, i, now, nonSelfIssuedBelow, log)) {
            return false;
        }
        if (i > 0 && !path[i]->isSelfIssued(quiet)) {
            ++nonSelfIssuedBelow;
        }
    }
    // Name constraints of every issuer over the certificates below it
    // (RFC 5280 6.1.3 (b), 6.1.4 (g)); a self-issued intermediate's names
    // are not checked.
    for (size_t j = 1; j < path.size(); ++j) {
        X509NameConstraints constraints;
        // Constraints that cannot be loaded refuse the path, since names they might exclude could
        // not be ruled out.
        if (!constraints.load(*path[j], log)) {
            logSubject(*path[j], "subjectDN", log);
            return refuse(CertPathFailure::Refused);
        }
        if (constraints.empty()) {
            continue;
        }
        LogContextExitor ncCtx(log, "nameConstraints");
        logSubject(*path[j], "constrainingCA", log);
        for (size_t i = 0; i < j; ++i) {
            // The exception is for intermediates; the leaf is checked even when it is self-issued.
            if (i > 0 && path[i]->isSelfIssued(quiet)) {
                continue;
            }
            if (!constraints.check(*path[i], i == 0, log)) {
                logSubject(*path[i], "subjectDN", log);
                return refuse(CertPathFailure::Refused);
            }
        }
    }
    return true;
}

}  // namespace zavora
