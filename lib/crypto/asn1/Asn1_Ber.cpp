// BER decoding and DER encoding of Asn1 nodes.

#include <cstring>

#include "core/base/CritSecExitor.h"
#include "core/base/RefCountedObjectOwner.h"
#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "crypto/asn1/Asn1.h"

namespace zavora {

// The decoder proper: one call per nesting level, sharing the too-deep state
// of one decoding so that the outermost call can fail.
class Asn1Decoder {
public:
    // One decoder serves one decodeBer call. It keeps a reference to the log, which must outlive
    // it.
    explicit Asn1Decoder(LogBase& log) : m_log(log) {}

    // One level: see Asn1::decodeBer. False on an error of this level or
    // when the decoding went too deep anywhere.
    bool decodeLevel(const uint8_t* p, uint32_t n, ExtPtrArray& out, uint32_t maxCount,
                     bool full, uint32_t& consumed, uint32_t depth);

    bool tooDeep() const { return m_tooDeep; }

private:
    // Hands a new node to the array through a holder of its one reference;
    // false (node released) when memory runs out.
    static bool appendNode(ExtPtrArray& out, Asn1* node);
    // Decodes nested content into the node's parts. The result of the nested
    // level is not looked at (its errors are logged), except nesting too deep.
    bool decodeNested(Asn1* node, const uint8_t* p, uint32_t n, bool full, uint32_t& consumed,
                      uint32_t depth);

    LogBase& m_log;
    // Set once by decodeLevel and never cleared, so one branch that goes too deep makes every
    // enclosing level give up, whereas other nested errors are dropped by decodeNested.
    bool m_tooDeep = false;
};

// Each octet adds seven bits to the tag: the octets 81 48 give 1, then (1 << 7) | 0x48 = 200. Four
// octets make at most 28 bits, so the shift cannot push bits out of the 32-bit result.
bool readHighTagNumber(const uint8_t* p, uint32_t n, uint32_t& pos, uint32_t& tag, LogBase& log) {
    tag = 0;
    for (uint32_t k = 0;; ++k) {
        if (pos >= n) {
            log.logError("premature end of BER encoding (B)");
            return false;
        }
        // Tested only once a fifth octet is known to exist; input that stops after four continued
        // octets is reported as a premature end instead.
        if (k == 4) {
            log.logError("cannot parse BER tag > 4 octets");
            return false;
        }
        const uint8_t b = p[pos++];
        // Only the first octet is tested: a later one may be 0x80 or 0x00, as in 81 00 for tag
        // 128.
        if (k == 0 && (b & 0x7F) == 0) {
            log.logError("error in BER encoding: tag number begins with a zero octet.");
            return false;
        }
        tag = (tag << 7) | (b & 0x7F);
        if ((b & 0x80) == 0) {
            return true;
        }
    }
}

// Uses up the caller's reference whatever the result, so decodeLevel must not call decRefCount
// after a failed append, unlike on its other error paths.
bool Asn1Decoder::appendNode(ExtPtrArray& out, Asn1* node) {
    RefCountedObjectOwner* owner = RefCountedObjectOwner::createNew(node);
    if (owner == nullptr || !out.appendObject(owner)) {
        delete owner;  // releases the node when the holder was made
        if (owner == nullptr) {
            node->decRefCount();
        }
        return false;
    }
    return true;
}

// The parts array is created even for empty content, so a decoded empty SEQUENCE has an array with
// no entries. The early return for n == 0 is needed because decodeLevel rejects input shorter than
// 2 bytes as an error.
bool Asn1Decoder::decodeNested(Asn1* node, const uint8_t* p, uint32_t n, bool full,
                               uint32_t& consumed, uint32_t depth) {
    consumed = 0;
    if (!node->ensureParts()) {
        return false;
    }
    if (n == 0) {
        // Empty content: no elements (and nothing to complain about).
        return true;
    }
    (void)decodeLevel(p, n, *node->m_parts, 0, full, consumed, depth);
    // Children decoded before an ordinary nested error stay in the node and the caller carries on;
    // only the too-deep state travels upward as a failure.
    return !m_tooDeep;
}

// Reads header and content of one element per pass and appends the finished node. consumed moves
// on only after an element has been appended or an end-of-contents pair was read, so on failure it
// counts the elements completed at this level.
bool Asn1Decoder::decodeLevel(const uint8_t* p, uint32_t n, ExtPtrArray& out, uint32_t maxCount,
                              bool full, uint32_t& consumed, uint32_t depth) {
    consumed = 0;
    if (p == nullptr) {
        m_log.logError("null reference passed to BER decoder");
        return false;
    }
    if (n < 2) {
        m_log.logError("invalid length passed to BER decoder");
        return false;
    }
    // The top level is depth 1 and nested content is decoded at depth + 1, so depth 64 is accepted
    // and 65 fails. This bounds the recursion, and with it the stack that hostile or garbage input
    // can use.
    if (depth > Asn1::kMaxNesting) {
        m_log.logError("ASN.1 nesting is too deep.");
        m_tooDeep = true;
        return false;
    }
    uint32_t count = 0;
    for (;;) {
        const uint8_t* q = p + consumed;
        // At least 2 here: the entry check ensures it for the first pass and the test at the
        // loop's end for later ones. That is why q[0] and q[1] can be read without another check.
        const uint32_t left = n - consumed;
        // Identifier octets (X.690 8.1.2).
        if (q[0] == 0x00) {
            // The pair ends this level successfully at any depth, also inside definite-length
            // content. It creates no node, and its two bytes are included in consumed so that the
            // enclosing indefinite element skips them.
            if (q[1] == 0x00) {
                consumed += 2;  // end-of-contents
                return true;
            }
            m_log.logError("error in BER encoding: tag is zero but length is not.");
            return false;
        }
        const uint8_t tagClass = static_cast<uint8_t>(q[0] >> 6);
        const bool constructed = (q[0] & 0x20) != 0;
        uint32_t tag = q[0] & 0x1F;
        uint32_t pos = 1;
        // A low-bits value of 31 means that the number follows in further octets; pos then ends up
        // on the first length octet.
        if (tag == 31 && !readHighTagNumber(q, left, pos, tag, m_log)) {
            return false;
        }
        // Length octets (X.690 8.1.3).
        if (pos >= left) {
            m_log.logError("premature end of BER encoding (C)");
            return false;
        }
        const uint8_t lb = q[pos++];
        bool indefinite = false;
        bool longForm = false;
        uint32_t len = 0;
        if (lb == 0x80) {
            indefinite = true;
        } else if (lb < 0x80) {
            len = lb;
        } else {
            const uint32_t nb = lb & 0x7F;
            // Four octets are the most that fit in len. The check also catches 0xFF, which would
            // announce 127 length octets.
            if (nb > 4) {
                m_log.logError("ASN.1 length cannot be more than 4 bytes in definite long-form.");
                m_log.logError("This error typically occurs when trying to decode data that is not ASN.1");
                m_log.logError("A common cause is when decrypting ASN.1 data with an invalid password,");
                m_log.logError("which results in garbage data. An attempt is made to decode the garbage bytes");
                m_log.logError("as ASN.1, and this error occurs...");
                return false;
            }
            // Written as a subtraction because pos is at most left here, so it cannot wrap. Having
            // exactly nb bytes left is allowed; the pos == left case below then decides whether
            // the element is complete.
            if (left - pos < nb) {
                m_log.logError("premature end of BER encoding (D)");
                return false;
            }
            // Most significant octet first: 82 01 2C gives 1, then (1 << 8) | 0x2C = 300.
            for (uint32_t i = 0; i < nb; ++i) {
                len = (len << 8) | q[pos++];
            }
            // Remembered even when the length would fit the short form, so that 81 05 can be
            // written back with the same two octets.
            longForm = true;
        }

        Asn1* node = Asn1::createNew();
        if (node == nullptr) {
            return false;
        }
        // createNew returns a node with reference count 0. From here each path must either pass
        // this one reference to appendNode or release it with decRefCount.
        node->incRefCount();
        node->m_tagClass = tagClass;
        node->m_tag = tag;
        node->m_primitive = !constructed;
        node->m_longFormLength = longForm;

        // An element such as 05 00 at the very end of the input finishes here. maxCount need not
        // be looked at, because no bytes remain for another element.
        if (pos == left) {
            // Nothing after the header.
            if (len != 0) {
                node->decRefCount();
                m_log.logError("premature end of BER encoding (E)");
                return false;
            }
            if (!appendNode(out, node)) {
                return false;
            }
            consumed += pos;
            return true;
        }

        const uint32_t rest = left - pos;
        if (indefinite) {
            // The content runs to its end-of-contents pair, found by decoding.
            node->m_indefinite = true;
            uint32_t sub = 0;
            // There is no announced length to step over, so the nested level reports through sub
            // how far it got, including the end-of-contents pair. The next sibling is read from
            // that position.
            if (!decodeNested(node, q + pos, rest, full, sub, depth + 1)) {
                node->decRefCount();
                return false;
            }
            if (!appendNode(out, node)) {
                return false;
            }
            consumed += pos + sub;
        } else {
            // len is compared with the remaining bytes before anything is added to it: a length
            // near 2^32 would make pos + len wrap. Passing this test also keeps the later consumed
            // += pos + len within n.
            if (len > rest) {
                node->decRefCount();
                m_log.logError("premature end of BER encoding (F2)");
                m_log.logDataUint32("length", len);
                m_log.logDataUint32("numBytesLeft", rest);
                return false;
            }
            node->m_contentLength = len;
            bool ok = true;
            if (!constructed) {
                ok = node->setContent(q + pos, len);
            } else if (full) {
                // The nested count is not used: the element's extent is given by len, so an error
                // or an early end-of-contents pair inside the content does not shift where the
                // next sibling starts.
                uint32_t sub = 0;
                ok = decodeNested(node, q + pos, len, true, sub, depth + 1);
                node->m_contentLength = len;
            } else {
                // The copy makes the node independent of the input buffer, which the caller may
                // release before decodeDeferred runs. The node owns the buffer at once, so
                // releasing the node on failure also frees it.
                node->m_undecoded = DataBuffer::createNew();
                ok = node->m_undecoded != nullptr;
                if (ok) {
                    node->m_undecoded->m_secure = true;
                    ok = node->m_undecoded->ensureCapacity(len) &&
                         node->m_undecoded->append(q + pos, len);
                }
            }
            // Covers running out of memory in any of the three branches and nesting that went too
            // deep in the full one.
            if (!ok) {
                node->decRefCount();
                return false;
            }
            if (!appendNode(out, node)) {
                return false;
            }
            consumed += pos + len;
        }

        ++count;
        if (maxCount != 0 && count >= maxCount) {
            return true;
        }
        if (n - consumed < 2) {
            return true;
        }
    }
}

bool Asn1::decodeBer(const uint8_t* bytes, uint32_t length, ExtPtrArray& out, uint32_t maxCount,
                     bool fullDecode, uint32_t& consumed, LogBase& log) {
    Asn1Decoder decoder(log);
    const bool ok = decoder.decodeLevel(bytes, length, out, maxCount, fullDecode, consumed, 1);
    return ok && !decoder.tooDeep();
}

// The depth count starts again at 1 for each deferred decoding, so kMaxNesting applies to each
// call and not to the sum of successive lazy steps.
bool Asn1::decodeDeferred(bool fullDecode, LogBase& log) {
    CritSecExitor lock(this);
    if (m_undecoded == nullptr) {
        return true;
    }
    // The bytes are detached first because a node with undecoded content is encoded from those
    // bytes and shows no children; once the field is null, the parts are what counts.
    DataBuffer* raw = m_undecoded;
    m_undecoded = nullptr;
    bool ok = ensureParts();
    // Empty content is valid and leaves an empty parts array, while decodeBer would refuse it as
    // too short.
    if (ok && raw->getSize() > 0) {
        uint32_t consumed = 0;
        ok = decodeBer(raw->getData(), raw->getSize(), *m_parts, 0, fullDecode, consumed, log);
    }
    delete raw;  // wiped (m_secure)
    return ok;
}

namespace {

// A node whose first reference the temporary array holds: the caller gets a
// reference of its own, then the array lets go of its one.
Asn1* decodeFirst(const uint8_t* bytes, uint32_t length, bool full, uint32_t& consumed,
                  LogBase& log) {
    ExtPtrArray nodes;
    // The array deletes its holders when it goes out of scope, also on the early returns, which
    // releases nodes decoded before a failure.
    nodes.m_deleteItems = true;
    if (!Asn1::decodeBer(bytes, length, nodes, 1, full, consumed, log)) {
        return nullptr;
    }
    auto* owner = static_cast<RefCountedObjectOwner*>(nodes.elementAt(0));
    // Decoding can succeed without an element: input that begins with 00 00 is taken as an
    // end-of-contents pair and leaves the array empty.
    if (owner == nullptr || owner->m_obj == nullptr) {
        return nullptr;
    }
    owner->m_obj->incRefCount();
    return static_cast<Asn1*>(owner->m_obj);
}

}  // namespace

Asn1* DecodeToAsn(const uint8_t* bytes, uint32_t length, uint32_t& consumed, LogBase& log) {
    LogContextExitor ctx(log, "DecodeToAsn");
    return decodeFirst(bytes, length, true, consumed, log);
}

// Definite-length constructed nodes in the result still hold raw bytes, so decodeDeferred must be
// called on them before getPart or numParts can show children.
Asn1* decodeToAsnQuiet(const uint8_t* bytes, uint32_t length, LogBase& log) {
    uint32_t consumed = 0;
    return decodeFirst(bytes, length, false, consumed, log);
}

// ---------------------------------------------------------------------------
// DER encoding
// ---------------------------------------------------------------------------

bool Asn1::writeDerLength(uint32_t length, bool longForm, DataBuffer& out) {
    // With longForm, a length of 5 becomes 81 05, otherwise just 05. From 128 on the long form is
    // the only one, so the flag makes no difference there.
    if (length < 128) {
        if (longForm && !out.appendByte(0x81)) {
            return false;
        }
        return out.appendByte(static_cast<uint8_t>(length));
    }
    uint8_t be[5];
    uint32_t nb = 0;
    for (uint32_t v = length; v != 0; v >>= 8) {
        ++nb;
    }
    // The first octet holds the number of length octets that follow: 300 needs two and is written
    // 82 01 2C. A 32-bit length needs at most four, which with this octet fills the five-byte
    // array.
    be[0] = static_cast<uint8_t>(0x80 | nb);
    for (uint32_t i = 0; i < nb; ++i) {
        be[1 + i] = static_cast<uint8_t>(length >> (8 * (nb - 1 - i)));
    }
    return out.append(be, nb + 1);
}

namespace {

// Identifier octets (X.690 8.1.2): class, constructed bit, and the tag number
// in the low five bits or, from 31 on, in base-128 after 0x1F.
bool writeIdentifier(uint8_t tagClass, bool constructed, uint32_t tag, DataBuffer& out) {
    const uint8_t lead =
        static_cast<uint8_t>(((tagClass & 3) << 6) | (constructed ? 0x20 : 0x00));
    if (tag < 31) {
        return out.appendByte(static_cast<uint8_t>(lead | tag));
    }
    uint8_t groups[6];
    int count = 0;
    // Groups come out least significant first and are written in reverse. Context-specific
    // constructed tag 200 gives the groups 48 and 01, and so the bytes BF 81 48. A 32-bit tag
    // makes at most five groups.
    for (uint32_t v = tag; v != 0; v >>= 7) {
        groups[count++] = static_cast<uint8_t>(v & 0x7F);
    }
    uint8_t bytes[7];
    uint32_t n = 0;
    bytes[n++] = static_cast<uint8_t>(lead | 0x1F);
    for (int i = count - 1; i >= 0; --i) {
        bytes[n++] = static_cast<uint8_t>(groups[i] | (i > 0 ? 0x80 : 0x00));
    }
    return out.append(bytes, n);
}

// Must agree with writeIdentifier for every tag, since derSize adds this up before anything is
// written; tag 200 counts 3 octets. A difference would make the size check in writeDer fail.
uint32_t identifierLength(uint32_t tag) {
    uint32_t n = 1;
    if (tag >= 31) {
        for (uint32_t v = tag; v != 0; v >>= 7) {
            ++n;
        }
    }
    return n;
}

// The counterpart of writeDerLength, to be changed together with it: 5 takes 1 octet or 2 in the
// long form, 300 takes 3. The argument has 64 bits because derSize sums the body in 64 bits.
uint32_t lengthOctets(uint64_t length, bool longForm) {
    if (length < 128) {
        return longForm ? 2 : 1;
    }
    uint32_t n = 1;
    for (uint64_t v = length; v != 0; v >>= 8) {
        ++n;
    }
    return n;
}

}  // namespace

// Adds up sizes from the leaves without writing or logging. Each node is locked while its children
// are visited, so locks are taken from parent to child. A SEQUENCE holding one NULL gives 1 + 1 +
// 2 = 4 bytes.
bool Asn1::derSize(bool keepIndefinite, uint64_t& size) {
    CritSecExitor lock(this);
    size = 0;
    uint64_t body = 0;
    if (m_primitive) {
        // Only content above 4 bytes lives in the buffer and can be missing or of the wrong size;
        // shorter content is inside the node.
        if (m_contentLength > 4 &&
            (m_content == nullptr || m_content->getSize() != m_contentLength)) {
            return false;
        }
        body = m_contentLength;
    } else if (m_undecoded != nullptr) {
        body = m_undecoded->getSize();
    } else {
        const int32_t count = numParts();
        for (int32_t i = 0; i < count; ++i) {
            Asn1* child = getPart(i);
            uint64_t childSize = 0;
            if (child == nullptr || !child->derSize(keepIndefinite, childSize)) {
                return false;
            }
            body += childSize;
        }
        // One octet for 0x80 and two for the closing 00 00: an indefinite SEQUENCE holding one
        // NULL takes 1 + 1 + 2 + 2 = 6 bytes. Without keepIndefinite the same node is sized with a
        // definite length.
        if (keepIndefinite && m_indefinite) {
            size = identifierLength(m_tag) + 1 + body + 2;
            return true;
        }
    }
    // A larger body could not be announced, since writeDerLength takes a 32-bit length.
    if (body > 0xFFFFFFFFull) {
        return false;
    }
    size = identifierLength(m_tag) + lengthOctets(body, m_longFormLength) + body;
    return true;
}

// The length stands before the content, so the children are sized first and written in a second
// pass. Sizes are not stored in the nodes: each level computes those of its children again.
bool Asn1::writeDer(DataBuffer& out, bool keepIndefinite) {
    CritSecExitor lock(this);
    if (!writeIdentifier(m_tagClass, !m_primitive, m_tag, out)) {
        return false;
    }
    if (m_primitive) {
        const uint8_t* p = contentPtr();
        return p != nullptr && writeDerLength(m_contentLength, m_longFormLength, out) &&
               out.append(p, m_contentLength);
    }
    // Lazy decoding keeps only definite-length content in raw form, so a definite length is right
    // here even with keepIndefinite.
    if (m_undecoded != nullptr) {
        return writeDerLength(m_undecoded->getSize(), m_longFormLength, out) &&
               out.appendDb(*m_undecoded);
    }
    const bool indefinite = keepIndefinite && m_indefinite;
    uint64_t body = 0;
    const int32_t count = numParts();
    for (int32_t i = 0; i < count; ++i) {
        uint64_t childSize = 0;
        Asn1* child = getPart(i);
        if (child == nullptr || !child->derSize(keepIndefinite, childSize)) {
            return false;
        }
        body += childSize;
    }
    if (body > 0xFFFFFFFFull) {
        return false;
    }
    if (indefinite ? !out.appendByte(0x80)
                   : !writeDerLength(static_cast<uint32_t>(body), m_longFormLength, out)) {
        return false;
    }
    // The children write themselves; their total must be what was announced.
    const uint32_t start = out.getSize();
    for (int32_t i = 0; i < count; ++i) {
        Asn1* child = getPart(i);
        if (child == nullptr || !child->writeDer(out, keepIndefinite)) {
            return false;
        }
    }
    // This node's lock does not stop another thread from changing a child between sizing and
    // writing. A total that differs would leave a wrong length in front of the content, so the
    // encoding is given up.
    if (out.getSize() - start != body) {
        return false;
    }
    return !indefinite || out.appendTwoBytes(0, 0);
}

// Repeats the layout of writeDer, but names the reason when a primitive node cannot be written.
// Its identifier octets are already in out by then, which is why a failed encoding can leave
// partial output.
bool Asn1::encodeReporting(DataBuffer& out, bool keepIndefinite, LogBase& log) {
    CritSecExitor lock(this);
    if (!writeIdentifier(m_tagClass, !m_primitive, m_tag, out)) {
        return false;
    }
    if (m_primitive) {
        const uint8_t* p = m_inline;
        if (m_contentLength > 4) {
            if (m_content == nullptr) {
                log.logError("No content for primitive!");
                return false;
            }
            if (m_content->getSize() != m_contentLength) {
                log.logError("Length disagreement");
                return false;
            }
            p = m_content->getData();
        }
        return writeDerLength(m_contentLength, m_longFormLength, out) &&
               out.append(p, m_contentLength);
    }
    if (m_undecoded != nullptr) {
        return writeDerLength(m_undecoded->getSize(), m_longFormLength, out) &&
               out.appendDb(*m_undecoded);
    }
    // The children are collected here first because their total length must precede them in out.
    // The buffer is marked secure since it may hold key material.
    DataBuffer body;
    body.m_secure = true;
    bool ok = true;
    const int32_t count = numParts();
    for (int32_t i = 0; i < count; ++i) {
        Asn1* child = getPart(i);
        if (child == nullptr || !child->encodeReporting(body, keepIndefinite, log)) {
            // The loop goes on after a failure so that problems in the remaining children are
            // logged too; the collected body is then discarded.
            ok = false;
        }
    }
    if (!ok) {
        return false;
    }
    if (keepIndefinite && m_indefinite) {
        return out.appendByte(0x80) && out.appendDb(body) && out.appendTwoBytes(0, 0);
    }
    return writeDerLength(body.getSize(), m_longFormLength, out) && out.appendDb(body);
}

bool Asn1::encodeToDer(DataBuffer& out, bool keepIndefinite, LogBase& log) {
    CritSecExitor lock(this);
    // Sizes first, so that the encoding is written once, straight into the
    // output, without a buffer per nesting level.
    uint64_t size = 0;
    // Normally ends in false with the reasons logged. The result is passed on as it is, because a
    // tree changed in the meantime may by then be encodable.
    if (!derSize(keepIndefinite, size)) {
        return encodeReporting(out, keepIndefinite, log);
    }
    // The sum is made in 64 bits so that it cannot wrap, and is tested before size is narrowed to
    // 32 bits for the capacity. Bytes already in out are kept and the encoding goes behind them.
    if (static_cast<uint64_t>(out.getSize()) + size > 0xFFFFFFF0ull ||
        !out.ensureCapacity(out.getSize() + static_cast<uint32_t>(size))) {
        return false;
    }
    return writeDer(out, keepIndefinite);
}

}  // namespace zavora
