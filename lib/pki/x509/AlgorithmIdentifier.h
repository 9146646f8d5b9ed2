#pragma once
// The X.509 AlgorithmIdentifier of a digest algorithm, as TLS builds the
// PKCS #1 DigestInfo from it.

#include "core/base/ZavoraObject.h"
#include "core/text/StringBuffer.h"
#include "crypto/hash/HashAlgorithm.h"

namespace zavora {

class Asn1;
class LogBase;

// Holds the algorithm OID as dotted text (empty after construction). No lock:
// the object belongs to the code that made it.
class AlgorithmIdentifier : public ZavoraObject {
public:
    AlgorithmIdentifier() = default;
    ~AlgorithmIdentifier() override = default;
    AlgorithmIdentifier(const AlgorithmIdentifier&) = delete;
    AlgorithmIdentifier& operator=(const AlgorithmIdentifier&) = delete;

    // Sets the OID text of the digest id (hashIdToOid). For an id without an
    // OID the text is left empty and the result is false.
    bool setHashAlgorithm(HashAlgorithmId id);
    // A new SEQUENCE { OID, NULL when withParams } with one reference for the
    // caller; null only when memory runs out. An empty OID text becomes
    // SHA-1's ("1.3.14.3.2.26") and stays so; a text that is no OID leaves the
    // SEQUENCE without its OID node. Nothing is logged.
    Asn1* toAsn1(LogBase& log, bool withParams);

    // The algorithm OID, dotted.
    StringBuffer m_oid;
};

// Empties the output (freeing its memory) and writes the OID text of the
// digest id: 1 SHA-1, 2 SHA-384, 3 SHA-512, 4 MD2, 5 MD5, 7 SHA-256,
// 13 GOST R 34.11-94. False, output empty, for any other id.
bool hashIdToOid(HashAlgorithmId id, StringBuffer& out);

}  // namespace zavora
