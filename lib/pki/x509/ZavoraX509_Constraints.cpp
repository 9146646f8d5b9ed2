// What a certification path asks of each certificate: its version, the
// basicConstraints and keyUsage extensions, and which extensions are
// critical (RFC 5280 4.2, 6.1.4). Read straight from the DER by a strict
// walker, so that what a path check decides on is exactly what was signed.

#include "core/base/CritSecExitor.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora {

namespace {

// One DER element inside a bounded span.
struct Tlv {
    uint8_t tag = 0;
    const uint8_t* content = nullptr;
    uint32_t length = 0;
    const uint8_t* start = nullptr;  // the tag byte
    uint32_t total = 0;              // tag, length and content
};

// Reads the element at p (before end): single-byte tags only, definite
// lengths of at most four bytes. False when the element does not fit.
bool readTlv(const uint8_t* p, const uint8_t* end, Tlv& out) {
    if (p >= end || end - p < 2) {
        return false;
    }
    out.start = p;
    out.tag = p[0];
    if ((out.tag & 0x1f) == 0x1f) {
        return false;
    }
    uint32_t pos = 1;
    const uint8_t first = p[pos++];
    uint64_t len = 0;
    if (first < 0x80) {
        len = first;
    } else {
        const uint32_t n = first & 0x7f;
        if (n == 0 || n > 4 || static_cast<uint64_t>(end - p) < pos + n) {
            return false;
        }
        for (uint32_t i = 0; i < n; ++i) {
            len = (len << 8) | p[pos++];
        }
    }
    if (len > static_cast<uint64_t>(end - p) - pos) {
        return false;
    }
    out.content = p + pos;
    out.length = static_cast<uint32_t>(len);
    out.total = pos + out.length;
    return true;
}

constexpr uint8_t kTagBoolean = 0x01;
constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagBitString = 0x03;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagSequence = 0x30;

// One extension of the certificate.
struct Extension {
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

bool isCe(const Tlv& oid, uint8_t n) {
    return oid.length == 3 && oid.content[0] == 0x55 && oid.content[1] == 0x1d &&
           oid.content[2] == n;
}

bool isSupportedCritical(const Tlv& oid) {
    for (uint8_t n : {kCeBasicConstraints, kCeKeyUsage, kCeExtKeyUsage, kCeSubjectAltName,
                      kCeSubjectKeyId, kCeAuthorityKeyId, kCeCertificatePolicies}) {
        if (isCe(oid, n)) {
            return true;
        }
    }
    return false;
}

// Dotted text of an OID's content bytes.
void oidToText(const Tlv& oid, StringBuffer& out) {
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
            v = v > 255 ? v : (v << 8) | el.content[i];
        }
        len = v > 255 ? 255 : static_cast<int32_t>(v);
    }
    present = true;
    isCa = ca;
    pathLen = len;
    return true;
}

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
    if (!readTlv(first.value.content, first.value.content + first.value.length, bs) ||
        bs.tag != kTagBitString || bs.total != first.value.length || bs.length == 0 ||
        bs.content[0] > 7) {
        return unreadable(log);
    }
    uint32_t v = 0;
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
        out.clear();
        return unreadable(log);
    }
    return true;
}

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
