/*
 * Looks up digest ids in one fixed table of dotted OIDs and wraps the chosen OID in a newly built
 * ASN.1 SEQUENCE. setHashAlgorithm comes before toAsn1, because toAsn1 reads an OID that is still
 * empty as SHA-1.
 */
#include "pki/x509/AlgorithmIdentifier.h"

#include "crypto/asn1/Asn1.h"

namespace zavora {

namespace {

constexpr const char* kSha1Oid = "1.3.14.3.2.26";

struct HashOid {
    HashAlgorithmId id;
    const char* oid;
};

constexpr HashOid kHashOids[] = {
    {1, kSha1Oid},
    {2, "2.16.840.1.101.3.4.2.2"},
    {3, "2.16.840.1.101.3.4.2.3"},
    {4, "1.2.840.113549.2.2"},
    {5, "1.2.840.113549.2.5"},
    {7, "2.16.840.1.101.3.4.2.1"},
    {13, "1.2.643.2.2.9"},
};

}  // namespace

// Id 7 yields "2.16.840.1.101.3.4.2.1"; id 6 has no row, so the output stays empty and the result
// is false.
bool hashIdToOid(HashAlgorithmId id, StringBuffer& out) {
    out.clearAndFree();
    for (const HashOid& h : kHashOids) {
        if (h.id == id) {
            return out.append(h.oid);
        }
    }
    return false;
}

bool AlgorithmIdentifier::setHashAlgorithm(HashAlgorithmId id) { return hashIdToOid(id, m_oid); }

Asn1* AlgorithmIdentifier::toAsn1(LogBase& /*log*/, bool withParams) {
    if (m_oid.getSize() == 0) {
        (void)m_oid.append(kSha1Oid);
    }
    Asn1* seq = Asn1::newSequence();
    if (seq == nullptr) {
        return nullptr;
    }
    // Text that is no OID gives no node; the SEQUENCE goes on without it.
    Asn1* oid = Asn1::newOid(m_oid.getString());
    // Once appended, a node belongs to the SEQUENCE; only a node that failed to append needs its
    // own release.
    if (oid != nullptr && !seq->appendPart(oid)) {
        oid->decRefCount();
        seq->decRefCount();
        return nullptr;
    }
    if (withParams) {
        Asn1* params = Asn1::newNull();
        if (params == nullptr || !seq->appendPart(params)) {
            if (params != nullptr) {
                params->decRefCount();
            }
            seq->decRefCount();
            return nullptr;
        }
    }
    return seq;
}

}  // namespace zavora
