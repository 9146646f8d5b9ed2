#pragma once
// Certification path building and validation (RFC 5280 6.1, RFC 4158):
// from a leaf certificate to a trust anchor of the ROOT stores, trying every
// candidate issuer with backtracking.

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace zavora {

class LogBase;
class SystemCerts;
class ZavoraX509;

// The class of check that refused the last path a search tried most
// convincingly, for a caller that must say why (a TLS client's alert, RFC
// 5246 7.2.2 and RFC 8446 6.2, follows the class).
enum class CertPathFailure : uint8_t {
    None,
    // No issuer leading to a trust anchor: none was found (or none whose
    // key verifies the signature), the chain ends at a certificate that is
    // no anchor, it is longer than a path may be, or the search ran out of
    // signature checks.
    NoTrustedIssuer,
    // A certificate below the anchor is outside its validity period.
    Expired,
    // An issuer may not issue: not a v3 CA, no keyCertSign, or its path
    // length is exceeded.
    InvalidIssuer,
    // A critical extension that is not supported.
    CriticalExtension,
    // A key usage or extended key usage that does not allow the use.
    UnsupportedUse,
    // Anything else the checks refuse: the profile, the strength rules, a
    // server certificate that is a CA, name constraints.
    Refused,
};

// What a path must satisfy besides RFC 5280's own rules.
struct CertPathPolicy {
    // The time the path is validated at, seconds since 1970 (UTC); 0: now.
    int64_t time = 0;
    // The purpose the leaf is used for: ZavoraX509::kEkuServerAuth (a TLS
    // server's identity) or kEkuClientAuth.
    uint32_t purpose = 1;
    // Refuse, below the anchor, signatures with MD2, MD5 or SHA-1, RSA keys
    // under 2048 bits, EC keys on curves under 256 bits, and DSA keys.
    bool strong = false;
};

// One path search. Candidates for the issuer of a certificate are the
// certificates the peer sent, the trusted-root cache and the repository (and
// the system stores behind it), each accepted when it names itself the
// issuer (subject DN, and key identifiers when both are present) and its key
// verifies the signature. The search is depth first, in that order, and the
// first path that ends at a trust anchor (SystemCerts::isTrustAnchor) and
// passes every check wins. A path holds at most kMaxIntermediates
// certificates between the leaf and the anchor (a branch that would need
// more is refused with "The certificate path has more than 8 intermediate
// certificates."), and a search makes at most kMaxSignatureChecks signature
// checks in all. The log names each path tried and why it failed.
//
// Checks of a complete path, for each certificate below the anchor (a trust
// anchor is taken as given: its own dates, extensions and self-signature are
// not checked; revocation and certificate policies are not processed for any
// certificate): validity at the
// policy's time ("expiredCert", "notYetValid"), no unprocessed critical
// extension, the profile rules (ZavoraX509::checkProfile), the policy's
// strength rules; of each issuer: a v3 CA with keyCertSign when it has a
// keyUsage, its pathLenConstraint (self-issued intermediates not counted),
// and an extendedKeyUsage, when it has one, that allows the purpose; of the
// leaf: an extendedKeyUsage, when present, with the purpose, no
// nameConstraints unless it is a CA (RFC 5280 4.2.1.10), and for a server no
// cA TRUE. Then the name constraints of every issuer (anchor included) over
// the certificates below it, self-issued intermediates excepted
// (X509NameConstraints).
//
// Not thread-safe; one object per search. Holds a reference on every
// certificate it found until destroyed.
class CertPathBuilder {
public:
    // The most intermediates a path may hold; the same bound ends the issuer
    // search, so a longer chain is never even tried.
    static constexpr int32_t kMaxIntermediates = 8;
    static constexpr int32_t kMaxSignatureChecks = 64;

    CertPathBuilder(SystemCerts& repository, const CertPathPolicy& policy);
    ~CertPathBuilder();
    CertPathBuilder(const CertPathBuilder&) = delete;
    CertPathBuilder& operator=(const CertPathBuilder&) = delete;

    // Searches from sent[0] (the leaf) with sent[1..] as the peer's other
    // certificates. True when a path validates; path() then holds it, leaf
    // first and anchor last.
    bool build(const std::vector<ZavoraX509*>& sent, LogBase& log);
    const std::vector<ZavoraX509*>& path() const { return m_path; }
    // Signature checks made by the last build.
    int32_t signatureChecks() const { return m_signatureChecks; }
    // Why the last build failed (None after a success): the refusal of the
    // first path that reached a trust anchor when one did, else
    // NoTrustedIssuer. A weak signature digest, refused on the way up,
    // counts as a path's refusal.
    CertPathFailure failure() const { return m_failure; }

    // The checks of one complete path (leaf first, anchor last) on their own.
    bool checkPath(const std::vector<ZavoraX509*>& path, LogBase& log);

private:
    bool extend(std::vector<ZavoraX509*>& path, LogBase& log);
    void candidates(ZavoraX509& child, std::vector<ZavoraX509*>& out, LogBase& log);
    bool isAnchor(ZavoraX509& cert, LogBase& log);
    bool signedBy(ZavoraX509& child, ZavoraX509& issuer, LogBase& log);
    // Keeps a certificate found in a store (one reference until the end).
    ZavoraX509* hold(ZavoraX509* cert);
    bool checkCertificate(const std::vector<ZavoraX509*>& path, size_t i, int64_t now,
                          int32_t nonSelfIssuedBelow, LogBase& log);
    // Notes a refusal (see failure()); returns false for the caller to
    // return.
    bool refuse(CertPathFailure why);

    SystemCerts& m_repository;
    CertPathPolicy m_policy;
    std::vector<ZavoraX509*> m_sent;
    std::vector<ZavoraX509*> m_held;
    std::vector<ZavoraX509*> m_path;
    std::map<ZavoraX509*, bool> m_anchors;
    std::map<std::pair<ZavoraX509*, ZavoraX509*>, bool> m_signatures;
    int32_t m_signatureChecks = 0;
    bool m_exhausted = false;
    CertPathFailure m_failure = CertPathFailure::None;
};

}  // namespace zavora
