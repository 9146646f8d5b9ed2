/*
 * Walks the nested elements of a DER certificate or Name with a moving pointer and copies out as
 * little as it can. Reading goes through readTlv, which checks one element against the end of its
 * parent and steps past it; a failed check ends the walk with false. Writing goes the other way,
 * through appendTlv, from the innermost element outwards, because a length must be known before
 * its body is written. The canonical bytes that canonicalName builds are the input
 * canonicalNameHash expects. No state is kept between calls.
 */
#include "pki/store/RootCertFields.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto/hash/zvSha1.h"
#include "pki/x509/DerTlv.h"
#include "pki/x509/DirectoryString.h"

namespace zavora {

namespace {

// Reads the element of strict DER at p (advanced past it); false when the
// bytes up to end are not one.
bool readTlv(const uint8_t*& p, const uint8_t* end, DerTlv& t) {
    // On failure p stays where it was, since it moves only after a good read.
    if (!readStrictDerTlv(p, end, t)) {
        return false;
    }
    p += t.total;
    return true;
}

// DER length octets: a size below 128 is one byte, a larger one is 0x80 plus the count of bytes
// that follow, high byte first. 300 is 0x012C and comes out as 82 01 2C.
void appendLength(std::string& out, size_t n) {
    if (n < 0x80) {
        out += static_cast<char>(n);
        return;
    }
    char bytes[sizeof(size_t)];
    size_t count = 0;
    // The low byte is taken off first, so the bytes are written back in reverse below, with no
    // leading zero byte.
    for (; n != 0; n >>= 8) {
        bytes[count++] = static_cast<char>(n & 0xFF);
    }
    out += static_cast<char>(0x80 | count);
    while (count != 0) {
        out += bytes[--count];
    }
}

void appendTlv(std::string& out, uint8_t tag, const std::string& body) {
    out += static_cast<char>(tag);
    appendLength(out, body.size());
    out += body;
}

bool isCanonSpace(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Lower-cases the ASCII letters, drops the white space at both ends and
// makes each inner run of it one blank.
std::string foldText(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isCanonSpace(static_cast<uint8_t>(text[begin]))) {
        ++begin;
    }
    while (end > begin && isCanonSpace(static_cast<uint8_t>(text[end - 1]))) {
        --end;
    }
    std::string out;
    out.reserve(end - begin);
    for (size_t i = begin; i < end;) {
        const auto c = static_cast<uint8_t>(text[i]);
        if (isCanonSpace(c)) {
            out += ' ';
            // The whole run is skipped after its one blank. The ends are already trimmed, so the
            // output cannot end in a blank: "  Foo \t CA " becomes "foo ca".
            while (i < end && isCanonSpace(static_cast<uint8_t>(text[i]))) {
                ++i;
            }
            continue;
        }
        // Bytes of a multi-byte UTF-8 character are 0x80 or above, so this range test leaves them
        // alone.
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        ++i;
    }
    return out;
}

// DER's order of the elements of a SET OF: as octet strings, a shorter one
// first when it is a prefix of the other.
bool derLess(const std::string& a, const std::string& b) {
    // memcmp compares bytes as unsigned, so 0x80 sorts after 0x7F even where char is signed.
    const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return c != 0 ? c < 0 : a.size() < b.size();
}

}  // namespace

bool readRootCertFields(const uint8_t* der, size_t n, RootCertFields& out) {
    // Clears what an earlier call left. A false return can still leave some fields set, such as
    // the subject when an extension fails later, so out counts only after true.
    out = RootCertFields();
    const uint8_t* p = der;
    DerTlv cert;
    DerTlv tbs;
    if (!readTlv(p, der + n, cert) || cert.tag != 0x30) {
        return false;
    }
    p = cert.content;
    if (!readTlv(p, cert.end(), tbs) || tbs.tag != 0x30) {
        return false;
    }
    p = tbs.content;
    const uint8_t* end = tbs.end();
    DerTlv t;
    if (!readTlv(p, end, t)) {
        return false;
    }
    // The version is optional. Without it, t already holds the serial number, which is why the
    // loop below reads nothing for i = 0.
    if (t.tag == 0xA0 && !readTlv(p, end, t)) {  // the version
        return false;
    }
    // serial, signature algorithm, issuer, validity, subject, key
    static constexpr uint8_t kTags[] = {0x02, 0x30, 0x30, 0x30, 0x30, 0x30};
    for (size_t i = 0; i < sizeof(kTags); ++i) {
        if ((i != 0 && !readTlv(p, end, t)) || t.tag != kTags[i]) {
            return false;
        }
        // Index 4 in kTags is the subject: serial 0, algorithm 1, issuer 2, validity 3, subject 4,
        // key 5.
        if (i == 4) {
            out.subject = t.start;
            out.subjectLength = t.total;
        }
    }
    static constexpr uint8_t kSkiOid[] = {0x55, 0x1D, 0x0E};
    while (p < end) {
        if (!readTlv(p, end, t)) {
            return false;
        }
        if (t.tag != 0xA3) {
            continue;  // the unique identifiers
        }
        const uint8_t* q = t.content;
        DerTlv list;
        // The [3] wrapper must hold exactly one SEQUENCE, so bytes left after it fail the read.
        if (!readTlv(q, t.end(), list) || list.tag != 0x30 || q != t.end()) {
            return false;
        }
        for (q = list.content; q < list.end();) {
            DerTlv ext;
            DerTlv oid;
            if (!readTlv(q, list.end(), ext) || ext.tag != 0x30) {
                return false;
            }
            const uint8_t* e = ext.content;
            if (!readTlv(e, ext.end(), oid) || oid.tag != 0x06) {
                return false;
            }
            // The length is compared first, so memcmp reads no further than a shorter OID goes.
            if (oid.length != sizeof(kSkiOid) ||
                std::memcmp(oid.content, kSkiOid, sizeof(kSkiOid)) != 0) {
                continue;
            }
            // [critical BOOLEAN,] extnValue: an OCTET STRING holding one.
            DerTlv value;
            DerTlv inner;
            // An odd value here does not fail the certificate; it only clears plain, and with it
            // skiKnown.
            bool plain = readTlv(e, ext.end(), value);
            if (plain && value.tag == 0x01) {
                plain = readTlv(e, ext.end(), value);
            }
            const uint8_t* v = value.content;
            plain = plain && value.tag == 0x04 && e == ext.end() &&
                    readTlv(v, value.end(), inner) && inner.tag == 0x04 && v == value.end();
            // Once false it stays false, even if a later extension of this type is well formed. A
            // certificate without the extension keeps skiKnown true and ski empty.
            out.skiKnown = out.skiKnown && plain;
            if (plain) {
                out.ski.assign(reinterpret_cast<const char*>(inner.content), inner.length);
            }
        }
    }
    return true;
}

bool canonicalName(const uint8_t* name, size_t n, std::string& out) {
    out.clear();
    const uint8_t* p = name;
    DerTlv seq;
    // The outer SEQUENCE must fill the n bytes exactly.
    if (!readTlv(p, name + n, seq) || seq.tag != 0x30 || p != name + n) {
        return false;
    }
    std::vector<std::string> attrs;
    for (p = seq.content; p < seq.end();) {
        DerTlv rdn;
        if (!readTlv(p, seq.end(), rdn) || rdn.tag != 0x31) {
            return false;
        }
        attrs.clear();
        for (const uint8_t* q = rdn.content; q < rdn.end();) {
            DerTlv atv;
            DerTlv type;
            DerTlv value;
            if (!readTlv(q, rdn.end(), atv) || atv.tag != 0x30) {
                return false;
            }
            const uint8_t* a = atv.content;
            if (!readTlv(a, atv.end(), type) || type.tag != 0x06 || !readTlv(a, atv.end(), value) ||
                a != atv.end()) {
                return false;
            }
            std::string body(reinterpret_cast<const char*>(type.start), type.total);
            std::string text;
            // Folding makes the string type irrelevant: a PrintableString "Foo  CA" and a
            // UTF8String "foo ca" both become 0C 06 and the six bytes of "foo ca".
            if (directoryStringToUtf8(value, DirectoryStringMode::Units, text)) {
                appendTlv(body, 0x0C, foldText(text));
            } else if (value.tag == 0x0C || value.tag == 0x1C || value.tag == 0x1E) {
                return false;  // a string that does not decode
            } else {
                body.append(reinterpret_cast<const char*>(value.start), value.total);
            }
            std::string encoded;
            appendTlv(encoded, 0x30, body);
            attrs.push_back(std::move(encoded));
        }
        // Sorting comes after folding, because folding changes the bytes that decide the order.
        std::sort(attrs.begin(), attrs.end(), derLess);
        std::string set;
        for (const std::string& a : attrs) {
            set += a;
        }
        // RDNs keep their order and are appended one by one, so out can hold a partial result when
        // a later RDN fails. A Name without RDNs gives an empty out and true.
        appendTlv(out, 0x31, set);
    }
    return true;
}

uint32_t canonicalNameHash(const std::string& canonical) {
    uint8_t md[_zvSha1::kDigestLen];
    _zvSha1::digestBytes(canonical.data(), static_cast<uint32_t>(canonical.size()), md);
    // Built with shifts, so the result does not depend on the host's byte order: a digest starting
    // 12 34 56 78 gives 0x78563412.
    return static_cast<uint32_t>(md[0]) | (static_cast<uint32_t>(md[1]) << 8) |
           (static_cast<uint32_t>(md[2]) << 16) | (static_cast<uint32_t>(md[3]) << 24);
}

}  // namespace zavora
