// Reading the XML form of ASN.1 into an Asn1 tree.

#include <cstring>

#include "core/base/CritSecExitor.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/asn1/AsnOidText.h"
#include "doc/xml/ClsXml.h"
#include "doc/xml/TreeNode.h"
#include "doc/xml/XmlDocLock.h"
#include "encoding/codec/ContentCoding.h"

namespace zavora {

// Converts one element and, for the constructed kinds, its children. Runs
// under the XML object's lock and its document's lock; the nesting is limited
// as in the decoders, so a hostile document cannot exhaust the stack.
class Asn1XmlReader {
public:
    explicit Asn1XmlReader(LogBase& log) : m_log(log) {}

    // A new node (one reference) or null when the element is not converted.
    Asn1* convert(const TreeNode* el, uint32_t depth);
    // Nesting too deep, or memory exhausted: the whole conversion fails.
    bool failed() const { return m_failed; }

private:
    // The children of el, converted and appended in order; a child that is
    // not converted is left out.
    Asn1* convertChildren(Asn1* node, const TreeNode* el, uint32_t depth);
    // The tagged forms (universal, application, contextSpecific, private).
    Asn1* convertTagged(const TreeNode* el, uint8_t tagClass, uint32_t depth);
    // A string node of the tag from the element's decoded text.
    Asn1* convertText(const TreeNode* el, uint32_t tag);
    // Null with the failure remembered when memory ran out.
    Asn1* made(Asn1* node) {
        if (node == nullptr) {
            m_failed = true;
        }
        return node;
    }

    LogBase& m_log;
    // Once set, the flag is not cleared, so one reader serves one conversion. It tells the two
    // null results of convert() apart: null with the flag false means the element is left out,
    // null with it true means the whole tree is given up.
    bool m_failed = false;
};

namespace {

// The stored content without white space (hex and base64 have none).
void contentWithoutSpace(const TreeNode* el, StringBuffer& out) {
    const char* s = el->getContentPtr();
    for (; *s != 0; ++s) {
        if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') {
            (void)out.appendChar(*s);
        }
    }
}

bool base64Content(const TreeNode* el, DataBuffer& out) {
    const char* text = el->getContentPtr();
    return ContentCoding::decodeBase64(text, static_cast<uint32_t>(strlen(text)), out);
}

bool hexContent(const TreeNode* el, DataBuffer& out) {
    StringBuffer hex;
    // White space is removed first so that hex wrapped over several lines still decodes; "01 02"
    // is read as 0102.
    contentWithoutSpace(el, hex);
    return StringBuffer::hexDecode(hex.getString(), hex.getSize(), out);
}

// An unsigned decimal attribute; `fallback` when absent or not a number.
uint32_t attrNumber(const TreeNode* el, const char* name, uint32_t fallback) {
    StringBuffer value;
    if (!el->getAttributeValue(name, value)) {
        return fallback;
    }
    (void)value.trim();
    uint64_t v = 0;
    const char* s = value.getString();
    if (*s == 0) {
        return fallback;
    }
    for (; *s != 0; ++s) {
        if (*s < '0' || *s > '9') {
            return fallback;
        }
        // The 64-bit total is tested after each digit, so it is at most 4294967295 before the next
        // multiplication and cannot wrap. For example 4294967295 is accepted, while 4294967296
        // gives the fallback.
        v = v * 10 + static_cast<uint64_t>(*s - '0');
        if (v > 0xFFFFFFFFull) {
            return fallback;
        }
    }
    return static_cast<uint32_t>(v);
}

}  // namespace

// Takes over the caller's reference to node: it is returned on success and released on failure, so
// callers must not release it themselves. A null node is accepted so that the result of a factory
// call can be passed straight in; it is recorded as a failure.
Asn1* Asn1XmlReader::convertChildren(Asn1* node, const TreeNode* el, uint32_t depth) {
    if (node == nullptr) {
        m_failed = true;
        return nullptr;
    }
    for (const TreeNode* c = el->getFirstChild(); c != nullptr; c = c->getNextSibling()) {
        Asn1* child = convert(c, depth + 1);
        // The flag is tested before the child pointer, because a null child alone only means an
        // element that was left out, and the loop then goes on.
        if (m_failed) {
            if (child != nullptr) {
                child->decRefCount();
            }
            node->decRefCount();
            return nullptr;
        }
        // After a successful append the child's reference belongs to the node; only a refused
        // child is released here.
        if (child != nullptr && !node->appendPart(child)) {
            child->decRefCount();
            node->decRefCount();
            m_failed = true;
            return nullptr;
        }
    }
    return node;
}

Asn1* Asn1XmlReader::convertTagged(const TreeNode* el, uint8_t tagClass, uint32_t depth) {
    const uint32_t tag = attrNumber(el, "tag", 0);
    // With constructed="1" the content comes from the child elements and the element's own text is
    // not read; otherwise the content is that text, as base64.
    if (el->hasAttrWithValue("constructed", "1")) {
        Asn1* node = Asn1::newConstructedEmpty(tagClass, tag);
        return convertChildren(node, el, depth);
    }
    DataBuffer bytes;
    bytes.m_secure = true;
    if (!base64Content(el, bytes)) {
        m_failed = true;
        return nullptr;
    }
    return made(Asn1::newPrimitive(tagClass, tag, bytes.getData(), bytes.getSize()));
}

Asn1* Asn1XmlReader::convertText(const TreeNode* el, uint32_t tag) {
    StringBuffer text;
    if (!el->appendContentDecoded(text)) {
        m_failed = true;
        return nullptr;
    }
    switch (tag) {
        case 19:
        case 22:
        case 26:
        case 18:
            // These types hold 7-bit characters only.
            if (!text.is7bit(0)) {
                text.utf8ToAnsi();
                text.removeHighBitBytes();
            }
            if (tag == 18) {
                text.keepDigitsAndSpaces();
            }
            break;
        // 65001 is the UTF-8 code page and 20261 the T.61 one. The result is not tested, so a
        // failed conversion does not stop the tree.
        case 20:
            (void)text.convertEncoding(65001, 20261, m_log);
            break;
        case 23:
            // Text of four bytes or fewer, empty included, is too short for a UTCTime and is
            // replaced by the current time, so converting the same XML twice can give different
            // bytes.
            if (text.getSize() <= 4) {
                return made(Asn1::newUtcTimeNow());
            }
            break;
        default:
            break;
    }
    return made(Asn1::newPrimitive(Asn1::kUniversal, tag,
                                   reinterpret_cast<const uint8_t*>(text.getString()),
                                   text.getSize()));
}

Asn1* Asn1XmlReader::convert(const TreeNode* el, uint32_t depth) {
    // The root is converted at depth 1, so kMaxNesting levels are allowed. The test comes before
    // the name is looked at, so even an element that would be left out fails the conversion when
    // it lies too deep.
    if (depth > Asn1::kMaxNesting) {
        m_log.logError("ASN.1 nesting is too deep.");
        m_failed = true;
        return nullptr;
    }
    const char* name = el->getTag();
    if (strcmp(name, "sequence") == 0) {
        return convertChildren(Asn1::newSequence(), el, depth);
    }
    if (strcmp(name, "set") == 0) {
        return convertChildren(Asn1::newSet(), el, depth);
    }
    if (strcmp(name, "null") == 0) {
        return made(Asn1::newNull());
    }
    if (strcmp(name, "bool") == 0) {
        // DER encodes true as FF, so a nonzero number becomes FF and not its own value: 1 and 7
        // both give FF.
        const uint8_t b = el->getContentInt() != 0 ? 0xFF : 0x00;
        return made(Asn1::newPrimitive(Asn1::kUniversal, Asn1::kTagBoolean, &b, 1));
    }
    if (strcmp(name, "int") == 0) {
        DataBuffer bytes;
        bytes.m_secure = true;
        if (!hexContent(el, bytes)) {
            m_failed = true;
            return nullptr;
        }
        if (bytes.getSize() == 0) {
            return nullptr;
        }
        return made(Asn1::newUnsignedInteger(bytes.getData(), bytes.getSize()));
    }
    if (strcmp(name, "bits") == 0) {
        StringBuffer n;
        if (!el->getAttributeValue("n", n) || n.intValue() < 0) {
            m_log.logError(
                "XML is missing the 'n' attribute that specifies the number of bits in an ASN.1 "
                "bitstring.");
            return nullptr;
        }
        DataBuffer bytes;
        if (!hexContent(el, bytes)) {
            m_failed = true;
            return nullptr;
        }
        return made(Asn1::newBitString(bytes.getData(), bytes.getSize()));
    }
    if (strcmp(name, "octets") == 0) {
        DataBuffer bytes;
        bytes.m_secure = true;
        if (!base64Content(el, bytes)) {
            m_failed = true;
            return nullptr;
        }
        return made(Asn1::newOctetString(bytes.getData(), bytes.getSize()));
    }
    if (strcmp(name, "oid") == 0) {
        return Asn1::newOid(el->getContentPtr());
    }
    if (strcmp(name, "relativeOid") == 0) {
        uint8_t content[Asn1::kMaxOidContent];
        uint32_t n = 0;
        if (!relativeOidTextToContent(el->getContentPtr(), content, sizeof(content), n)) {
            return nullptr;
        }
        return made(Asn1::newPrimitive(Asn1::kUniversal, Asn1::kTagRelativeOid, content, n));
    }
    static constexpr struct {
        const char* name;
        uint32_t tag;
    } kTextElements[] = {{"utf8", 12},  {"printable", 19}, {"ia5", 22},    {"visible", 26},
                         {"numeric", 18}, {"t61", 20},      {"utctime", 23}};
    // The tag found here also selects the character rules in convertText, so a new string type
    // needs a row in this table and, if its characters are restricted, a case there.
    for (const auto& t : kTextElements) {
        if (strcmp(name, t.name) == 0) {
            return convertText(el, t.tag);
        }
    }
    static constexpr struct {
        const char* name;
        uint8_t tagClass;
    } kTaggedElements[] = {{"universal", Asn1::kUniversal},
                           {"application", Asn1::kApplication},
                           {"contextSpecific", Asn1::kContextSpecific},
                           {"private", Asn1::kPrivate}};
    for (const auto& t : kTaggedElements) {
        if (strcmp(name, t.name) == 0) {
            return convertTagged(el, t.tagClass, depth);
        }
    }
    // An unknown element is left out with its whole subtree, and the failure flag stays false.
    // Names are compared with case, so "Sequence" ends here too.
    return nullptr;
}

Asn1* Asn1::xmlToAsn(ClsXml& xml, LogBase& log) {
    // Both locks are held until the function returns. The object lock is taken first because the
    // node handed to the document lock is read from the object.
    CritSecExitor objLock(&xml);
    if (!xml.checkTreeNoLog()) {
        return nullptr;
    }
    XmlDocLock docLock;
    if (!docLock.enter(xml.getTreeNode())) {
        return nullptr;
    }
    Asn1XmlReader reader(log);
    // A null tree without a failure means that the root element itself was not converted. A
    // returned tree carries one reference, which the caller must release.
    Asn1* tree = reader.convert(xml.getTreeNode(), 1);
    if (reader.failed() && tree != nullptr) {
        tree->decRefCount();
        return nullptr;
    }
    return tree;
}

}  // namespace zavora
