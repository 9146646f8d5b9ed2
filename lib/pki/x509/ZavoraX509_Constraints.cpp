// What a certification path asks of each certificate: its version, the
// basicConstraints and keyUsage extensions, and which extensions are
// critical (RFC 5280 4.2, 6.1.4). Read straight from the DER by a strict
// walker, so that what a path check decides on is exactly what was signed.

#include <cstring>
#include <vector>

#include "core/base/CritSecExitor.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "pki/x509/DerTlv.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora {

namespace {

using Tlv = DerTlv;

// In a Tlv, length counts the content bytes and total adds the tag and length bytes, so start +
// total is where the next element begins. For 02 01 05, length is 1 and total is 3.
bool readTlv(const uint8_t* p, const uint8_t* end, Tlv& out) { return readDerTlv(p, end, out); }

constexpr uint8_t kTagBoolean = 0x01;
constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagBitString = 0x03;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagSequence = 0x30;

// One extension of the certificate.
struct Extension {
    // Tlv members point into the DER buffer rather than copying it, so an Extension or TbsView is
    // usable only while that buffer is unchanged; the methods below hold the object's lock for as
    // long as they use one.
    Tlv oid;
    bool critical = false;
    Tlv value;  // the OCTET STRING's content is extnValue
};

// The fields of the tbsCertificate a path check reads.
struct TbsView {
    int32_t version = 1;
    Tlv issuer;
    Tlv subject;
    Tlv spki;
    bool hasExtensions = false;
    Tlv extensions;  // the SEQUENCE OF Extension
};

// Steps through the tbsCertificate element by element, each bounded by its parent's end, and fills
// view with spans. Fails on a missing field, a wrong tag among those it tests, or an unknown
// element after the key. On false, view may be partly filled and must not be used.
bool readTbs(const DataBuffer& der, TbsView& view) {
    const uint8_t* p = der.getData();
    const uint8_t* end = p + der.getSize();
    Tlv cert;
    Tlv tbs;
    if (!readTlv(p, end, cert) || cert.tag != kTagSequence ||
        !readTlv(cert.content, cert.content + cert.length, tbs) || tbs.tag != kTagSequence) {
        return false;
    }
    const uint8_t* q = tbs.content;
    const uint8_t* tbsEnd = tbs.content + tbs.length;
    Tlv el;
    if (!readTlv(q, tbsEnd, el)) {
        return false;
    }
    // The [0] wrapper is explicit, so it must hold exactly one INTEGER: for a0 03 02 01 02 the
    // inner total is 3, equal to the wrapper's length, and the content 2 becomes version 3. Values
    // above 2 are refused.
    if (el.tag == 0xa0) {
        Tlv v;
        if (!readTlv(el.content, el.content + el.length, v) || v.tag != kTagInteger ||
            v.length != 1 || v.total != el.length || v.content[0] > 2) {
            return false;
        }
        view.version = v.content[0] + 1;
        q += el.total;
        if (!readTlv(q, tbsEnd, el)) {
            return false;
        }
    }
    // serialNumber, signature, issuer, validity, subject, subjectPublicKeyInfo.
    Tlv fields[6];
    fields[0] = el;
    for (int i = 1; i < 6; ++i) {
        q += fields[i - 1].total;
        if (!readTlv(q, tbsEnd, fields[i])) {
            return false;
        }
    }
    if (fields[0].tag != kTagInteger || fields[2].tag != kTagSequence ||
        fields[4].tag != kTagSequence || fields[5].tag != kTagSequence) {
        return false;
    }
    view.issuer = fields[2];
    view.subject = fields[4];
    view.spki = fields[5];
    q += fields[5].total;
    // issuerUniqueID [1], subjectUniqueID [2], extensions [3].
    while (q < tbsEnd) {
        if (!readTlv(q, tbsEnd, el)) {
            return false;
        }
        // The [3] wrapper must be filled exactly by one SEQUENCE and may appear once. The unique
        // identifiers are stepped over in either their primitive or constructed tag form.
        if (el.tag == 0xa3) {
            if (view.hasExtensions ||
                !readTlv(el.content, el.content + el.length, view.extensions) ||
                view.extensions.tag != kTagSequence || view.extensions.total != el.length) {
                return false;
            }
            view.hasExtensions = true;
        } else if (el.tag != 0x81 && el.tag != 0x82 && el.tag != 0xa1 && el.tag != 0xa2) {
            return false;
        }
        q += el.total;
    }
    return true;
}

// Calls fn(ext) for each extension; false when one cannot be read.
template <typename Fn>
bool forEachExtension(const TbsView& view, Fn fn) {
    // A certificate without extensions is a success with no calls, so callers tell absence from
    // failure by their own found flag.
    if (!view.hasExtensions) {
        return true;
    }
    const uint8_t* q = view.extensions.content;
    const uint8_t* end = q + view.extensions.length;
    while (q < end) {
        Tlv ext;
        if (!readTlv(q, end, ext) || ext.tag != kTagSequence) {
            return false;
        }
        const uint8_t* r = ext.content;
        const uint8_t* extEnd = ext.content + ext.length;
        Extension e;
        if (!readTlv(r, extEnd, e.oid) || e.oid.tag != kTagOid || e.oid.length == 0) {
            return false;
        }
        r += e.oid.total;
        Tlv el;
        if (!readTlv(r, extEnd, el)) {
            return false;
        }
        // The critical flag is optional, so a BOOLEAN is consumed if present and the next element
        // must then be the value; without one, critical keeps its false default. Any non-zero byte
        // counts as true.
        if (el.tag == kTagBoolean) {
            if (el.length != 1) {
                return false;
            }
            e.critical = el.content[0] != 0;
            r += el.total;
            if (!readTlv(r, extEnd, el)) {
                return false;
            }
        }
        if (el.tag != kTagOctetString || r + el.total != extEnd) {
            return false;
        }
        e.value = el;
        // fn runs before later extensions have been read, so a walk can still fail after some
        // calls. Callers have to discard what they gathered when the result is false.
        fn(e);
        q += ext.total;
    }
    return true;
}

// The id-ce extensions (2.5.29.n) a path check processes.
constexpr uint8_t kCeBasicConstraints = 19;
constexpr uint8_t kCeKeyUsage = 15;
constexpr uint8_t kCeExtKeyUsage = 37;
constexpr uint8_t kCeSubjectAltName = 17;
constexpr uint8_t kCeSubjectKeyId = 14;
constexpr uint8_t kCeAuthorityKeyId = 35;
constexpr uint8_t kCeCertificatePolicies = 32;
constexpr uint8_t kCeNameConstraints = 30;

// 2.5.29 encodes as two bytes, 2 * 40 + 5 = 85 = 0x55 and 29 = 0x1d, and an arc n below 128 takes
// one more; hence the length of 3.
bool isCe(const Tlv& oid, uint8_t n) {
    return oid.length == 3 && oid.content[0] == 0x55 && oid.content[1] == 0x1d &&
           oid.content[2] == n;
}

// certificatePolicies is accepted when critical but not processed: no policy
// tree is built (RFC 5280 6.1.3 (d)), as no revocation list is consulted.
bool isSupportedCritical(const Tlv& oid) {
    for (uint8_t n : {kCeBasicConstraints, kCeKeyUsage, kCeExtKeyUsage, kCeSubjectAltName,
                      kCeSubjectKeyId, kCeAuthorityKeyId, kCeCertificatePolicies,
                      kCeNameConstraints}) {
        if (isCe(oid, n)) {
            return true;
        }
    }
    return false;
}

// Dotted text of an OID's content bytes.
void oidToText(const Tlv& oid, StringBuffer& out) {
    // Each arc is base 128, high bits first, with the top bit set on all bytes but its last: 82 37
    // gives 2 * 128 + 55 = 311.
    uint64_t value = 0;
    bool firstArc = true;
    for (uint32_t i = 0; i < oid.length; ++i) {
        const uint8_t b = oid.content[i];
        if (value > (UINT64_MAX >> 8)) {
            (void)out.append("?");
            return;
        }
        value = (value << 7) | (b & 0x7f);
        if (b & 0x80) {
            continue;
        }
        if (firstArc) {
            // The first encoded number joins two arcs as 40 * top + second. Only top 2 may have a
            // second arc of 40 or more, so everything from 80 up belongs to it: 85 gives 2.5.
            const uint64_t top = value < 40 ? 0 : (value < 80 ? 1 : 2);
            (void)out.appendUInt64(top);
            (void)out.appendChar('.');
            (void)out.appendUInt64(value - 40 * top);
            firstArc = false;
        } else {
            (void)out.appendChar('.');
            (void)out.appendUInt64(value);
        }
        value = 0;
    }
}

bool unreadable(LogBase& log) {
    log.logError("Unable to read the certificate's extensions.");
    return false;
}

}  // namespace

bool ZavoraX509::getVersion(int32_t& version, LogBase& log) {
    CritSecExitor lock(this);
    TbsView view;
    version = 1;
    if (!readTbs(m_der, view)) {
        return unreadable(log);
    }
    version = view.version;
    return true;
}

// The outputs are reset first and written only after the whole extension has parsed, so a false
// return leaves them as absent, not CA and -1. A pathLen of -1 means that no pathLenConstraint was
// given.
bool ZavoraX509::getBasicConstraints(bool& present, bool& isCa, int32_t& pathLen, LogBase& log) {
    CritSecExitor lock(this);
    present = false;
    isCa = false;
    pathLen = -1;
    TbsView view;
    const Extension* found = nullptr;
    Extension first;
    bool ok = readTbs(m_der, view) && forEachExtension(view, [&](const Extension& e) {
                  if (found == nullptr && isCe(e.oid, kCeBasicConstraints)) {
                      // e lives only for this call, so it is copied; the copied spans still point
                      // into m_der. The first match wins, and repeats are left for checkProfile to
                      // report.
                      first = e;
                      found = &first;
                  }
              });
    if (!ok) {
        return unreadable(log);
    }
    if (found == nullptr) {
        return true;
    }
    // BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE,
    //                                 pathLenConstraint INTEGER (0..MAX) OPTIONAL }
    const uint8_t* end = found->value.content + found->value.length;
    Tlv seq;
    if (!readTlv(found->value.content, end, seq) || seq.tag != kTagSequence ||
        seq.total != found->value.length) {
        return unreadable(log);
    }
    bool ca = false;
    int32_t len = -1;
    const uint8_t* q = seq.content;
    const uint8_t* seqEnd = seq.content + seq.length;
    Tlv el;
    // Both fields are optional: an empty SEQUENCE, 30 00, skips both blocks and yields a present
    // extension with cA false and no path length.
    if (q < seqEnd) {
        if (!readTlv(q, seqEnd, el)) {
            return unreadable(log);
        }
        if (el.tag == kTagBoolean) {
            if (el.length != 1) {
                return unreadable(log);
            }
            ca = el.content[0] != 0;
            q += el.total;
        }
    }
    if (q < seqEnd) {
        if (!readTlv(q, seqEnd, el) || el.tag != kTagInteger || el.length == 0 ||
            (el.content[0] & 0x80) != 0 || q + el.total != seqEnd) {
            return unreadable(log);
        }
        uint32_t v = 0;
        for (uint32_t i = 0; i < el.length; ++i) {
            // Once v passes 255 it stops taking bytes, so a long INTEGER cannot overflow it. 01 00
            // reaches 256 and is reported as 255, while 00 05 gives 5.
            v = v > 255 ? v : (v << 8) | el.content[i];
        }
        len = v > 255 ? 255 : static_cast<int32_t>(v);
    }
    present = true;
    isCa = ca;
    pathLen = len;
    return true;
}

// Bit n of bits is named bit n of KeyUsage, so digitalSignature (0) is 1 and keyCertSign (5) is
// 0x20. An absent extension returns true with present false, which differs from one that is
// present with no bits set.
bool ZavoraX509::getKeyUsage(bool& present, uint32_t& bits, LogBase& log) {
    CritSecExitor lock(this);
    present = false;
    bits = 0;
    TbsView view;
    Extension first;
    bool found = false;
    bool ok = readTbs(m_der, view) && forEachExtension(view, [&](const Extension& e) {
                  if (!found && isCe(e.oid, kCeKeyUsage)) {
                      first = e;
                      found = true;
                  }
              });
    if (!ok) {
        return unreadable(log);
    }
    if (!found) {
        return true;
    }
    Tlv bs;
    // The first content byte of a BIT STRING is its count of unused bits, 0 to 7, so an empty
    // content is invalid and the flags start at content[1].
    if (!readTlv(first.value.content, first.value.content + first.value.length, bs) ||
        bs.tag != kTagBitString || bs.total != first.value.length || bs.length == 0 ||
        bs.content[0] > 7) {
        return unreadable(log);
    }
    uint32_t v = 0;
    // Named bits run from the top of each byte down. Content 01 06 has bits 5 and 6 set and gives
    // 0x60; 0x80 in the second flag byte is bit 8, giving 0x100. Two bytes hold the nine defined
    // bits, and further ones are ignored.
    for (uint32_t i = 1; i < bs.length && i <= 2; ++i) {
        for (int b = 0; b < 8; ++b) {
            if (bs.content[i] & (0x80 >> b)) {
                v |= 1u << ((i - 1) * 8 + b);
            }
        }
    }
    present = true;
    bits = v;
    return true;
}

bool ZavoraX509::getCriticalExtensionOids(StringBuffer& out, LogBase& log) {
    CritSecExitor lock(this);
    out.clear();
    TbsView view;
    const bool ok = readTbs(m_der, view) && forEachExtension(view, [&](const Extension& e) {
                        if (e.critical) {
                            if (out.getSize() > 0) {
                                (void)out.appendChar(',');
                            }
                            oidToText(e.oid, out);
                        }
                    });
    if (!ok) {
        // Drops the OIDs collected before the walk failed, so that a partial list is not returned.
        out.clear();
        return unreadable(log);
    }
    return true;
}

// The result says whether such an extension was found, and oid names the first in certificate
// order. An unreadable certificate also gives false with an empty oid, and differs from one
// without a finding only by the logged error.
bool ZavoraX509::findUnsupportedCriticalExtension(StringBuffer& oid, LogBase& log) {
    CritSecExitor lock(this);
    oid.clear();
    TbsView view;
    bool found = false;
    const bool ok = readTbs(m_der, view) && forEachExtension(view, [&](const Extension& e) {
                        if (!found && e.critical && !isSupportedCritical(e.oid)) {
                            oidToText(e.oid, oid);
                            found = true;
                        }
                    });
    if (!ok) {
        oid.clear();
        (void)unreadable(log);
        return false;
    }
    return found;
}

// Copies the complete Name element, tag and length included, exactly as encoded. An empty subject
// therefore gives the two bytes 30 00, not an empty buffer.
bool ZavoraX509::getSubjectNameDer(DataBuffer& out, LogBase& log) {
    CritSecExitor lock(this);
    out.clear();
    TbsView view;
    if (!readTbs(m_der, view)) {
        return unreadable(log);
    }
    return out.append(view.subject.start, view.subject.total);
}

bool ZavoraX509::getIssuerNameDer(DataBuffer& out, LogBase& log) {
    CritSecExitor lock(this);
    out.clear();
    TbsView view;
    if (!readTbs(m_der, view)) {
        return unreadable(log);
    }
    return out.append(view.issuer.start, view.issuer.total);
}

bool ZavoraX509::getSpkiDer(DataBuffer& out, LogBase& log) {
    CritSecExitor lock(this);
    out.clear();
    TbsView view;
    if (!readTbs(m_der, view)) {
        return unreadable(log);
    }
    return out.append(view.spki.start, view.spki.total);
}

}  // namespace zavora

// ---- Path checks: extensions, profile, key strength, signature digest ----

namespace zavora {

namespace {

template <size_t N>
bool oidIs(const Tlv& oid, const uint8_t (&bytes)[N]) {
    if (oid.tag != kTagOid || oid.length != N) {
        return false;
    }
    for (size_t i = 0; i < N; ++i) {
        if (oid.content[i] != bytes[i]) {
            return false;
        }
    }
    return true;
}

constexpr uint8_t kOidServerAuth[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
constexpr uint8_t kOidClientAuth[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02};
constexpr uint8_t kOidEmailProtection[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x04};
constexpr uint8_t kOidAnyExtendedKeyUsage[] = {0x55, 0x1d, 0x25, 0x00};

constexpr uint8_t kOidRsaEncryption[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
constexpr uint8_t kOidRsaPss[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a};
constexpr uint8_t kOidEcPublicKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr uint8_t kOidDsa[] = {0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01};

// Shorter OIDs leave the tail of bytes zero-filled, so length says how many count. value is the
// curve size in bits for kCurves; kWeakDigests leaves it 0 and only its names are used.
struct NamedOid {
    uint8_t bytes[9];
    uint8_t length;
    int32_t value;
    const char* name;
};

// Curves by their size in bits.
constexpr NamedOid kCurves[] = {
    {{0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x01}, 8, 192, "P-192"},
    {{0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}, 8, 256, "P-256"},
    {{0x2b, 0x81, 0x04, 0x00, 0x21}, 5, 224, "P-224"},
    {{0x2b, 0x81, 0x04, 0x00, 0x22}, 5, 384, "P-384"},
    {{0x2b, 0x81, 0x04, 0x00, 0x23}, 5, 521, "P-521"},
    {{0x2b, 0x81, 0x04, 0x00, 0x0a}, 5, 256, "secp256k1"},
};

// Signature algorithms and digests whose digest is MD2, MD5 or SHA-1.
constexpr NamedOid kWeakDigests[] = {
    {{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x02}, 9, 0, "md2WithRSAEncryption"},
    {{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x04}, 9, 0, "md5WithRSAEncryption"},
    {{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x05}, 9, 0, "sha1WithRSAEncryption"},
    {{0x2b, 0x0e, 0x03, 0x02, 0x1d}, 5, 0, "sha1WithRSASignature"},
    {{0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x01}, 7, 0, "ecdsa-with-SHA1"},
    {{0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x03}, 7, 0, "dsa-with-sha1"},
    {{0x2b, 0x0e, 0x03, 0x02, 0x1a}, 5, 0, "sha1"},
    {{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05}, 8, 0, "md5"},
    {{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x02}, 8, 0, "md2"},
};

template <size_t N>
const NamedOid* findOid(const Tlv& oid, const NamedOid (&table)[N]) {
    if (oid.tag != kTagOid) {
        return nullptr;
    }
    for (const NamedOid& entry : table) {
        if (entry.length == oid.length) {
            bool same = true;
            for (uint32_t i = 0; i < oid.length && same; ++i) {
                same = entry.bytes[i] == oid.content[i];
            }
            if (same) {
                return &entry;
            }
        }
    }
    return nullptr;
}

// The bit length of a non-negative INTEGER's content.
int32_t integerBits(const Tlv& n) {
    // DER puts a 00 before a positive value whose top bit is set, so leading zeros are dropped
    // before counting. A 2048-bit modulus has 257 content bytes and still gives 256 * 8 = 2048.
    const uint8_t* p = n.content;
    uint32_t len = n.length;
    while (len > 0 && *p == 0) {
        ++p;
        --len;
    }
    if (len == 0) {
        return 0;
    }
    int32_t bits = static_cast<int32_t>(len) * 8;
    // Ends because the zeros are gone and top has a bit set. A leading byte of 05 is shifted five
    // times, so it counts for 8 - 5 = 3 bits.
    for (uint8_t top = *p; (top & 0x80) == 0; top = static_cast<uint8_t>(top << 1)) {
        --bits;
    }
    return bits;
}

}  // namespace

// Finds 2.5.29.arc and copies its extnValue content into value, so the caller can parse it after
// the lock is released. An absent extension returns true with present false and value empty.
bool ZavoraX509::getCeExtension(uint8_t arc, bool& present, bool& critical, DataBuffer& value,
                                LogBase& log) {
    CritSecExitor lock(this);
    present = false;
    critical = false;
    value.clear();
    TbsView view;
    Extension first;
    bool found = false;
    const bool ok = readTbs(m_der, view) && forEachExtension(view, [&](const Extension& e) {
                        if (!found && isCe(e.oid, arc)) {
                            first = e;
                            found = true;
                        }
                    });
    if (!ok) {
        return unreadable(log);
    }
    if (found) {
        present = true;
        critical = first.critical;
        return value.append(first.value.content, first.value.length);
    }
    return true;
}

// Takes no lock of its own: getCeExtension locks while it copies, and the parse below runs on that
// private copy.
bool ZavoraX509::getExtKeyUsage(bool& present, uint32_t& purposes, LogBase& log) {
    purposes = 0;
    bool critical = false;
    DataBuffer value;
    if (!getCeExtension(kCeExtKeyUsage, present, critical, value, log)) {
        return false;
    }
    if (!present) {
        return true;
    }
    // ExtKeyUsageSyntax ::= SEQUENCE SIZE (1..MAX) OF KeyPurposeId
    const uint8_t* p = value.getData();
    Tlv seq;
    // The SEQUENCE must fill the value exactly. Each purpose sets its flag, so repeats change
    // nothing, and an unlisted one is recorded as kEkuOther rather than failing the read.
    const bool ok =
        readTlv(p, p + value.getSize(), seq) && seq.tag == kTagSequence &&
        seq.total == value.getSize() && forEachDerChild(seq, [&](const Tlv& oid) {
            if (oid.tag != kTagOid) {
                return false;
            }
            if (oidIs(oid, kOidServerAuth)) {
                purposes |= kEkuServerAuth;
            } else if (oidIs(oid, kOidClientAuth)) {
                purposes |= kEkuClientAuth;
            } else if (oidIs(oid, kOidEmailProtection)) {
                purposes |= kEkuEmailProtection;
            } else if (oidIs(oid, kOidAnyExtendedKeyUsage)) {
                purposes |= kEkuAny;
            } else {
                purposes |= kEkuOther;
            }
            return true;
        });
    // Clears the flags set before the bad element, and present too, so a failure cannot pass for a
    // short list of purposes.
    if (!ok) {
        present = false;
        purposes = 0;
        return unreadable(log);
    }
    return true;
}

// kind and bits start as kKeyOther and 0, and an unlisted algorithm returns true with them
// unchanged. DSA sets only the kind, so a true result can come with bits 0.
bool ZavoraX509::getKeyStrength(int32_t& kind, int32_t& bits, LogBase& log) {
    CritSecExitor lock(this);
    kind = kKeyOther;
    bits = 0;
    TbsView view;
    if (!readTbs(m_der, view)) {
        return unreadable(log);
    }
    // SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier,
    //                                     subjectPublicKey BIT STRING }
    Tlv alg;
    Tlv oid;
    Tlv key;
    // The key BIT STRING follows directly after the algorithm. It needs at least one content byte,
    // the unused-bit count, which the RSA branch skips with content + 1 to reach the RSAPublicKey
    // SEQUENCE.
    if (!readTlv(view.spki.content, view.spki.end(), alg) || alg.tag != kTagSequence ||
        !readTlv(alg.content, alg.end(), oid) ||
        !readTlv(alg.start + alg.total, view.spki.end(), key) || key.tag != kTagBitString ||
        key.length < 1) {
        return unreadable(log);
    }
    if (oidIs(oid, kOidRsaEncryption) || oidIs(oid, kOidRsaPss)) {
        kind = kKeyRsa;
        Tlv rsaKey;
        Tlv modulus;
        if (!readTlv(key.content + 1, key.end(), rsaKey) || rsaKey.tag != kTagSequence ||
            !readTlv(rsaKey.content, rsaKey.end(), modulus) || modulus.tag != kTagInteger) {
            return unreadable(log);
        }
        bits = integerBits(modulus);
    } else if (oidIs(oid, kOidEcPublicKey)) {
        kind = kKeyEc;
        Tlv curve;
        const NamedOid* named = nullptr;
        // The curve OID is the algorithm's parameter. Missing parameters, ones that are not an OID
        // or a curve outside kCurves leave bits at 0 and still return true.
        if (readTlv(oid.start + oid.total, alg.end(), curve)) {
            named = findOid(curve, kCurves);
        }
        bits = named != nullptr ? named->value : 0;
    } else if (oidIs(oid, kOidDsa)) {
        kind = kKeyDsa;
    }
    return true;
}

// Reads the signatureAlgorithm that follows the tbsCertificate, not the copy inside it. True means
// that a weak digest was found and name describes it.
bool ZavoraX509::getWeakSignatureDigest(StringBuffer& name, LogBase& log) {
    CritSecExitor lock(this);
    name.clear();
    const uint8_t* p = m_der.getData();
    Tlv cert;
    Tlv tbs;
    Tlv alg;
    Tlv oid;
    if (!readTlv(p, p + m_der.getSize(), cert) || !readTlv(cert.content, cert.end(), tbs) ||
        !readTlv(tbs.start + tbs.total, cert.end(), alg) || alg.tag != kTagSequence ||
        !readTlv(alg.content, alg.end(), oid)) {
        (void)unreadable(log);
        return false;
    }
    const NamedOid* weak = findOid(oid, kWeakDigests);
    if (weak == nullptr && oidIs(oid, kOidRsaPss)) {
        // RSASSA-PSS-params: hashAlgorithm [0] defaults to SHA-1.
        Tlv params;
        Tlv first;
        Tlv hashAlg;
        Tlv hashOid;
        // DER omits a field equal to its default, so absent parameters, an empty SEQUENCE or one
        // that starts with another field are all taken as SHA-1.
        if (!readTlv(oid.start + oid.total, alg.end(), params) || params.tag != kTagSequence ||
            !readTlv(params.content, params.end(), first) || first.tag != 0xa0) {
            (void)name.append("RSASSA-PSS with sha1");
            return true;
        }
        // The wrapper holds an AlgorithmIdentifier whose first element is the hash OID.
        // kWeakDigests lists bare digests beside the signature algorithms for this lookup; SHA-256
        // is not among them, so weak stays null for it.
        if (readTlv(first.content, first.end(), hashAlg) &&
            readTlv(hashAlg.content, hashAlg.end(), hashOid)) {
            weak = findOid(hashOid, kWeakDigests);
        }
    }
    if (weak == nullptr) {
        return false;
    }
    (void)name.append(weak->name);
    return true;
}

// Goes on after a failed check and logs each failure instead of stopping at the first; an
// unreadable certificate ends it early. asIssuer adds the empty-subject check.
bool ZavoraX509::checkProfile(bool asIssuer, LogBase& log) {
    CritSecExitor lock(this);
    TbsView view;
    if (!readTbs(m_der, view)) {
        return unreadable(log);
    }
    bool ok = true;
    // RFC 5280 4.1.2.2: a positive serial of at most 20 octets.
    Tlv serial;
    const uint8_t* tbsStart = nullptr;
    {
        const uint8_t* p = m_der.getData();
        Tlv cert;
        Tlv tbs;
        if (readTlv(p, p + m_der.getSize(), cert) && readTlv(cert.content, cert.end(), tbs)) {
            tbsStart = tbs.content;
            Tlv first;
            if (readTlv(tbs.content, tbs.end(), first)) {
                if (first.tag == 0xa0) {
                    (void)readTlv(first.start + first.total, tbs.end(), serial);
                } else {
                    serial = first;
                }
            }
        }
    }
    if (tbsStart == nullptr || serial.tag != kTagInteger || serial.length == 0) {
        return unreadable(log);
    }
    bool zero = true;
    for (uint32_t i = 0; i < serial.length && zero; ++i) {
        zero = serial.content[i] == 0;
    }
    if (zero) {
        log.logError("The certificate's serial number is zero.");
        ok = false;
    }
    // Counts encoded content bytes, including a leading 00: a 20-byte value with its top bit set
    // is encoded in 21 and is refused.
    if (serial.length > 20) {
        log.logError("The certificate's serial number is longer than 20 octets.");
        log.logDataLong("serialOctets", serial.length);
        ok = false;
    }
    // RFC 5280 4.2: no extension twice; 4.2.1.1: the authority key
    // identifier is never critical.
    std::vector<Tlv> seen;
    bool duplicate = false;
    bool criticalAki = false;
    const bool read = forEachExtension(view, [&](const Extension& e) {
        for (const Tlv& s : seen) {
            if (s.length == e.oid.length &&
                std::memcmp(s.content, e.oid.content, s.length) == 0) {
                duplicate = true;
            }
        }
        seen.push_back(e.oid);
        criticalAki = criticalAki || (e.critical && isCe(e.oid, kCeAuthorityKeyId));
    });
    // Tested before duplicate and criticalAki, because after a failed walk those cover only the
    // extensions reached.
    if (!read) {
        return unreadable(log);
    }
    if (duplicate) {
        log.logError("The certificate has the same extension more than once.");
        ok = false;
    }
    if (criticalAki) {
        log.logError("The certificate's authority key identifier is marked critical.");
        ok = false;
    }
    // RFC 5280 4.1.2.6: a CA's subject is never empty.
    if (asIssuer && view.subject.length == 0) {
        log.logError("The issuer certificate has an empty subject.");
        ok = false;
    }
    int32_t kind = kKeyOther;
    int32_t bits = 0;
    // getKeyStrength locks the same object again, so the lock must allow re-entry. The RSA test
    // matters because a P-521 key gives 521 % 8 = 1; a 2047-bit modulus gives 7 and is refused.
    if (getKeyStrength(kind, bits, log) && kind == kKeyRsa && bits % 8 != 0) {
        log.logError("The certificate's RSA modulus is not a whole number of bytes.");
        log.logDataLong("modulusBits", bits);
        ok = false;
    }
    return ok;
}

}  // namespace zavora
