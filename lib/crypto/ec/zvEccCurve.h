#pragma once
// A named prime curve y^2 = x^3 + a x + b over GF(p), filled from the library's fixed table of
// thirteen curves (SEC 2 version 2 and RFC 5639 parameters).

#include <cstdint>

#include "core/text/StringBuffer.h"

namespace zavora {

class LogBase;

// The parameters of one curve of the table, as hexadecimal texts. A byte size of 0 means that
// no curve is loaded. The arithmetic reads the texts with the radix-16 reader of mp_int.
// No lock: the owner (a key) serialises its use.
class _zvEccCurve {
public:
    _zvEccCurve() = default;
    virtual ~_zvEccCurve() = default;
    _zvEccCurve(const _zvEccCurve&) = delete;
    _zvEccCurve& operator=(const _zvEccCurve&) = delete;

    // Byte size 0, every text empty, the a-given flag 0.
    void clear();
    // Copies every field; false when memory runs out (the curve is then cleared).
    bool copyFrom(const _zvEccCurve& other);

    // Fills the curve from the table. The name is trimmed and lower-cased, then compared with
    // the accepted names of each row in order ("secp256r1", "p-256", "prime256v1",
    // "ecdsa-sha2-nistp256", "nistp256", ...). Without a match the name as given goes to
    // loadCurveByOid, so a dotted OID is accepted wherever a name is; when that fails too,
    // "Unsupported ECC curve.." is logged and the result is false with the curve empty.
    bool loadCurveByName(const char* name, LogBase& log);
    // Fills the curve of the row whose OID equals the dotted text exactly; otherwise
    // "Unsupported ECC curve.", false, the curve empty.
    bool loadCurveByOid(const char* oid, LogBase& log);

    bool isLoaded() const { return m_byteSize != 0; }
    // The canonical name is "secp256k1" (the fixed-width arithmetic's curve).
    bool isSecp256k1() const { return m_name.equals("secp256k1"); }

    // Length in bytes of a field element and of each coordinate of an encoded point.
    uint32_t m_byteSize = 0;
    // The canonical lower-case name of the table ("secp256r1", "brainpoolp256r1", ...).
    StringBuffer m_name;
    // The dotted named-curve OID.
    StringBuffer m_oid;
    // The field prime.
    StringBuffer m_p;
    // The coefficient a when m_aGiven is 1 (the Brainpool curves); empty otherwise, which
    // means a = p - 3 (or 0 for secp256k1, whose arithmetic has a fixed a).
    StringBuffer m_a;
    int32_t m_aGiven = 0;
    StringBuffer m_b;
    // The order of the base point.
    StringBuffer m_n;
    // The affine coordinates of the base point.
    StringBuffer m_gx;
    StringBuffer m_gy;
};

}  // namespace zavora
