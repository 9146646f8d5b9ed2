// BER decoding into items.

#include <cstring>
#include <new>

#include "core/containers/ExtPtrArray.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/StringBuffer.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/asn1/AsnItem.h"
#include "crypto/asn1/AsnOidText.h"

namespace zavora {

// ---------------------------------------------------------------------------
// Headers
// ---------------------------------------------------------------------------

bool parseAsnHeader(const uint8_t* p, uint32_t n, uint32_t& tag, uint8_t& tagClass,
                    bool& constructed, uint32_t& length, uint32_t& headerLength,
                    bool& indefinite, bool& endOfContents, LogBase& log) {
    const bool verbose = log.m_verboseLogging;
    LogContextExitor ctx(log, "parseAsnHeader", verbose);
    // The outputs are cleared first because the early returns rely on it: the end-of-contents path
    // sets just endOfContents and headerLength, and the indefinite form leaves length at 0. After
    // a false return some outputs may already be filled, so the caller should use them only on
    // success.
    tag = 0;
    tagClass = 0;
    constructed = false;
    length = 0;
    headerLength = 0;
    indefinite = false;
    endOfContents = false;
    if (p == nullptr || n == 0) {
        log.logError("nothing to parse.");
        return false;
    }
    // A zero first byte is accepted only as the pair 00 00, the marker that closes an
    // indefinite-length element. It is reported through endOfContents with a two-byte header, so
    // the caller can step over it without treating it as an element.
    if (p[0] == 0x00) {
        if (n == 1) {
            log.logError("premature end of ASN encoding (A)");
            return false;
        }
        if (p[1] != 0x00) {
            log.logError("Error in BER encoding: tag is zero but length is not.");
            return false;
        }
        endOfContents = true;
        headerLength = 2;
        if (verbose) {
            log.logInfo("end-of-contents marker.");
        }
        return true;
    }
    // The identifier octet holds the class in its top two bits, the constructed flag in the next
    // and the tag number in the low five. For example 0x30 gives class 0, constructed, tag 16, and
    // 0xA0 gives class 2, constructed, tag 0.
    tagClass = static_cast<uint8_t>(p[0] >> 6);
    constructed = (p[0] & 0x20) != 0;
    tag = p[0] & 0x1F;
    uint32_t pos = 1;
    // Five one-bits mean that the tag number does not fit here and follows in further octets.
    // readHighTagNumber then replaces tag and moves pos past those octets, which is why the length
    // octet is read at pos and not at a fixed index.
    if (tag == 31) {
        if (n == 1) {
            log.logError("premature end of BER encoding (A)");
            return false;
        }
        if (!readHighTagNumber(p, n, pos, tag, log)) {
            return false;
        }
    }
    // At least one length octet must follow the identifier. This test also guards the read of
    // p[pos] below after a multi-byte tag has used up the input.
    if (pos >= n) {
        log.logError("premature end of BER encoding (C)");
        return false;
    }
    const uint8_t lb = p[pos++];
    // 0x80 has to be tested before the long form, since it would otherwise read as a long form
    // with zero length octets. The content then runs up to an end-of-contents marker, and length
    // stays 0.
    if (lb == 0x80) {
        indefinite = true;
    } else if (lb < 0x80) {
        length = lb;
    } else {
        const uint32_t nb = lb & 0x7F;
        // At most four octets fit the 32-bit length, so the shifts below cannot push bits out. The
        // extra log lines are there because random bytes often end up here.
        if (nb > 4) {
            log.logError("ASN.1 length should not be more than 4 bytes in definite long-form.");
            log.logError("This error typically occurs when trying to decode data that is not ASN.1");
            log.logError("A common cause is when decrypting ASN.1 data with an invalid password,");
            log.logError("which results in garbage data. An attempt is made to decode the garbage bytes");
            log.logError("as ASN.1, and this error occurs...");
            return false;
        }
        // pos is at most n at this point, so the subtraction cannot wrap, while pos + nb is never
        // formed.
        if (n - pos < nb) {
            log.logError("premature end of BER encoding (D)");
            return false;
        }
        // Length octets come most significant first. With 82 01 F4 nb is 2, and length goes from 0
        // to 1 to 0x1F4, which is 500.
        for (uint32_t i = 0; i < nb; ++i) {
            length = (length << 8) | p[pos++];
        }
    }
    // Only a header with no content byte at all behind it is refused here. Content that is merely
    // cut short passes, and decodeAsnItems compares the length with the bytes left.
    if (length != 0 && pos == n) {
        log.logError("premature end of BER encoding (E)");
        return false;
    }
    // On success headerLength is at least 2 and at most n. decodeAsnItems needs both bounds: the
    // first makes its loop advance, the second keeps its subtraction of the header from wrapping.
    headerLength = pos;
    if (verbose) {
        log.logDataHex("id", p, 1);
        log.logDataLong("class", tagClass);
        log.logDataUint32("tag", tag);
        log.logDataUint32("dataLen", length);
        log.logInfo(constructed ? "constructed" : "primitive");
    }
    return true;
}

// ---------------------------------------------------------------------------
// UTF-8 to 16-bit units
// ---------------------------------------------------------------------------

bool utf8ToUcs2(const uint8_t* p, uint32_t n, uint16_t*& units, uint32_t& count, LogBase& log) {
    // An empty string is a success with a null array and a count of 0. On a false return the
    // outputs have the same values, so the caller can free units only when it got true. The array
    // is allocated with new[] and belongs to the caller.
    units = nullptr;
    count = 0;
    if (p == nullptr || n == 0) {
        return true;
    }
    // Every byte gives at most one unit (a 4-byte sequence gives two).
    uint16_t* out = new (std::nothrow) uint16_t[n];
    if (out == nullptr) {
        return false;
    }
    uint32_t i = 0;
    uint32_t k = 0;
    while (i < n) {
        const uint8_t lead = p[i];
        if (lead < 0x80) {
            out[k++] = lead;
            ++i;
            continue;
        }
        // The number of leading 1-bits decides the length; a continuation
        // byte met in lead position (one leading 1) stands for its six bits.
        uint32_t ones = 0;
        // For 0xE2, binary 11100010, this stops at 3, the full length of the sequence including
        // the lead byte. A lead of 0xFF reaches 8 and is refused by the next test.
        while (ones < 8 && (lead & (0x80 >> ones)) != 0) {
            ++ones;
        }
        // The second half refuses a sequence that would run past the input, so the loop over p[i +
        // j] needs no bound check of its own.
        if (ones >= 5 || i + ones > n) {
            log.logError("invalid count");
            delete[] out;
            return false;
        }
        // The mask keeps the payload bits below the length prefix, and each continuation byte adds
        // six more. E2 82 AC starts with 2, becomes 0x82 after the second byte and 0x20AC after
        // the third.
        uint32_t cp = lead & ((1u << (7 - ones)) - 1);
        for (uint32_t j = 1; j < ones; ++j) {
            const uint8_t b = p[i + j];
            if ((b & 0xC0) != 0x80) {
                log.logError("invalid input byte value");
                delete[] out;
                return false;
            }
            cp = (cp << 6) | (b & 0x3F);
        }
        i += ones;
        if (cp > 0xFFFF && cp <= 0x10FFFF) {
            // A character beyond the BMP is kept as a surrogate pair.
            cp -= 0x10000;
            // The 20 bits left are split ten and ten. U+1F600 leaves 0xF600, whose upper part 0x3D
            // gives 0xD83D and whose lower part 0x200 gives 0xDE00.
            out[k++] = static_cast<uint16_t>(0xD800 + (cp >> 10));
            out[k++] = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out[k++] = static_cast<uint16_t>(cp);
        }
    }
    units = out;
    count = k;
    return true;
}

// ---------------------------------------------------------------------------
// Items
// ---------------------------------------------------------------------------

namespace {

// Names shown in the verbose log after an OID.
const char* oidName(const StringBuffer& text) {
    struct Entry {
        const char* oid;
        const char* name;
    };
    static constexpr Entry kNames[] = {
        {"1.2.840.113549.1.7.1", "PKCS7 Data"},
        {"1.2.840.113549.1.7.2", "PKCS7 SignedData"},
        {"1.2.840.113549.1.7.3", "PKCS7 EnvelopedData"},
        {"1.2.840.113549.1.7.4", "PKCS7 SignedAndEnvelopedData"},
        {"1.2.840.113549.1.7.5", "PKCS7 DigestedData"},
        {"1.2.840.113549.1.7.6", "PKCS7 EncryptedData"},
        {"1.2.840.113549.1.12.1.1", "PKCS12 KeyBag"},
        {"1.2.840.113549.1.12.1.2", "PKCS12 Pkcs8ShroudedKeyBag"},
        {"1.2.840.113549.1.12.1.3", "PKCS12 CertBag"},
        {"1.2.840.113549.1.12.1.4", "PKCS12 SecretBag"},
        {"1.2.840.113549.1.12.1.5", "PKCS12 CrlBag"},
        {"1.2.840.113549.1.12.1.6", "PKCS12 SafeContentsBag"},
    };
    // The prefix is tested before the table, so everything under it gets one common label. An OID
    // found in neither place yields nullptr, and the caller then logs the number without a name.
    if (text.beginsWith("1.2.840.113549.1.9")) {
        return "PKCS9 Signature Attribute";
    }
    for (const Entry& e : kNames) {
        if (text.equals(e.oid)) {
            return e.name;
        }
    }
    return nullptr;
}

// Failed and NoMemory are told apart because decodeAsnItems reacts differently: after Failed it
// ends the current level without counting the element's bytes, after NoMemory it drops the
// element, counts its bytes and goes on with the next one.
enum class Rule { Ok, Failed, NoMemory };

// The verbose lines of a primitive string: its kind and its first 80 bytes.
void logStringDetail(LogBase& log, const char* kind, const uint8_t* c, uint32_t len) {
    log.logInfo(kind);
    log.logDataQp("qp_string", c, len < 80 ? len : 80);
}

// Reads a primitive universal element by its tag number into the item.
Rule readUniversal(uint32_t tag, const uint8_t* c, uint32_t len, AsnItem& item, LogBase& log) {
    const bool verbose = log.m_verboseLogging;
    switch (tag) {
        case 1:
            if (len != 1) {
                log.logError("Invalid ASN.1 - cannot decode boolean.");
                return Rule::Failed;
            }
            if (verbose) {
                log.logInfo("Boolean");
            }
            (void)item.setBoolean(c[0] == 0xFF);
            return Rule::Ok;
        case 2:
            if (len < 1) {
                log.logError("Invalid ASN.1 - cannot decode integer.");
                return Rule::Failed;
            }
            if (verbose) {
                log.logInfo("Integer");
                log.logDataHex("intBytes", c, len);
            }
            return item.setInteger(c, len) ? Rule::Ok : Rule::NoMemory;
        case 3: {
            // X.690 8.6.2: the first octet counts the unused bits of the last.
            const int64_t bits =
                len == 0 ? -1 : 8 * (static_cast<int64_t>(len) - 1) - (c[0] & 0x07);
            if (bits < 1) {
                log.logError("Invalid ASN.1 - cannot decode bit string.");
                return Rule::Failed;
            }
            if (verbose) {
                log.logInfo("Bit String");
            }
            // The bits are unpacked to one byte each, holding 0 or 1, which is the form the DER
            // writer reads back through getBits. The buffer therefore takes eight times the size
            // of the content.
            auto* expanded = new (std::nothrow) uint8_t[static_cast<size_t>(bits)];
            if (expanded == nullptr) {
                return Rule::NoMemory;
            }
            // The first bit is the most significant one of c[1]. With three content bytes and 4
            // unused bits, bits is 8 * 2 - 4 = 12; bit 0 comes from c[1] shifted by 7 and bit 11
            // from c[2] shifted by 4.
            for (int64_t i = 0; i < bits; ++i) {
                expanded[i] = static_cast<uint8_t>((c[1 + i / 8] >> (7 - i % 8)) & 1);
            }
            const bool ok = item.setBits(expanded, static_cast<uint32_t>(bits));
            delete[] expanded;
            return ok ? Rule::Ok : Rule::NoMemory;
        }
        case 4:
            if (verbose) {
                log.logDataUint32("OctetString", len);
            }
            return item.setOctetString(c, len) ? Rule::Ok : Rule::NoMemory;
        case 5:
            if (verbose) {
                log.logInfo("Null");
            }
            (void)item.setNull();
            return Rule::Ok;
        case 6:
        case 13: {
            const bool relative = tag == 13;
            // One slot more than there are bytes is enough: each arc ends in its own byte, except
            // that the first subidentifier of an absolute OID carries two arcs. The bytes 2A 03
            // stand for 1.2.3, three arcs from two bytes.
            auto* arcs = new (std::nothrow) uint32_t[static_cast<size_t>(len) + 1];
            if (arcs == nullptr) {
                return Rule::NoMemory;
            }
            uint32_t count = 0;
            // The callback stores the arcs and advances count, while the returned value only
            // decides between success and refusal. count, not finished, is therefore what setArcs
            // gets.
            const int64_t finished =
                walkOidArcs(c, len, relative, [&](uint32_t arc) { arcs[count++] = arc; });
            if (finished < 1) {
                delete[] arcs;
                log.logError(relative ? "Invalid ASN.1 - cannot decode Relative OID."
                                      : "Invalid ASN.1 - cannot decode OID.");
                return Rule::Failed;
            }
            const bool ok = item.setArcs(arcs, count, relative);
            delete[] arcs;
            if (ok && verbose) {
                StringBuffer text;
                (void)item.getOidText(text);
                const char* name = oidName(text);
                if (name != nullptr) {
                    (void)text.append3(" (", name, ")");
                }
                log.logDataSb(relative ? "RelativeOid" : "Oid", text);
            }
            return ok ? Rule::Ok : Rule::NoMemory;
        }
        case 12: {
            uint16_t* units = nullptr;
            uint32_t count = 0;
            if (!utf8ToUcs2(c, len, units, count, log)) {
                log.logError("Invalid ASN.1 - cannot decode UTF-8 string.");
                return Rule::Failed;
            }
            if (verbose) {
                logStringDetail(log, "UTF-8 String", c, len);
            }
            // The temporary units are freed here whether or not setUnits succeeds. An empty string
            // arrives as a null pointer with count 0, for which delete[] does nothing.
            const bool ok = item.setUnits(units, count);
            delete[] units;
            return ok ? Rule::Ok : Rule::NoMemory;
        }
        default:
            if (verbose) {
                switch (tag) {
                    case 19:
                        logStringDetail(log, "Printable String", c, len);
                        break;
                    case 20:
                        logStringDetail(log, "T61 String", c, len);
                        break;
                    case 22:
                        logStringDetail(log, "IA5 String", c, len);
                        break;
                    case 23:
                        logStringDetail(log, "UTC String", c, len);
                        break;
                    default:
                        log.logInfo("Primitive Universal");
                        log.logDataUint32("tag", tag);
                        log.logDataUint32("numBytes", len);
                        break;
                }
            }
            // Tags without a case of their own keep their raw content bytes under their tag number
            // and class 0. The nested switch affects the log only, so a new tag label there
            // changes nothing in the decoded item.
            return item.setTagged(tag, 0, c, len) ? Rule::Ok : Rule::NoMemory;
    }
}

// The item of a constructed element. A universal constructed OCTET STRING
// whose parts are all OCTET STRINGs becomes one primitive OCTET STRING of
// their joined bytes (X.690 8.7.3); anything else keeps its children.
AsnItem* makeConstructed(uint32_t tag, uint8_t tagClass, ExtPtrArray* children, LogBase& log) {
    // This function takes over children on every path: the list ends up in the new item or is
    // deleted here. The caller must not touch it afterwards, even when nullptr comes back.
    AsnItem* item = AsnItem::createNew();
    if (item == nullptr) {
        delete children;
        return nullptr;
    }
    if (tag == 4 && tagClass == 0) {
        bool allOctets = true;
        uint64_t total = 0;
        const int32_t count = children == nullptr ? 0 : children->getSize();
        for (int32_t i = 0; i < count && allOctets; ++i) {
            auto* c = static_cast<AsnItem*>(children->elementAt(i));
            // Children are built before their parent, so a nested constructed OCTET STRING has
            // already been joined into a primitive one when it is tested here. Several levels of
            // segments thus collapse into a single item. An empty or null list also counts as all
            // octets and gives an empty string.
            allOctets = c != nullptr && !c->isConstructed() && c->getTag() == 4 &&
                        c->getTagClass() == 0;
            if (allOctets) {
                total += c->getCount();
            }
        }
        // The sum is kept in 64 bits so that it cannot wrap before this test. A total above the
        // limit is not an error: the element falls through and keeps its children.
        if (allOctets && total <= 0xFFFFFFF0u) {
            if (log.m_verboseLogging) {
                log.logInfo("constructed Octet String..");
            }
            uint8_t* joined = total == 0 ? nullptr : new (std::nothrow) uint8_t[total];
            bool ok = total == 0 || joined != nullptr;
            uint32_t at = 0;
            for (int32_t i = 0; ok && i < count; ++i) {
                auto* c = static_cast<AsnItem*>(children->elementAt(i));
                // Empty segments are skipped, so memcpy is not called for a child that has no
                // bytes.
                if (c->getCount() > 0) {
                    memcpy(joined + at, c->getBytes(), c->getCount());
                    at += c->getCount();
                }
            }
            ok = ok && item->setOctetString(joined, at);
            if (joined != nullptr) {
                memset(joined, 0, at);
                delete[] joined;
            }
            // The joined bytes replace the segments, so the list is freed together with its items,
            // also when storing the bytes failed.
            if (children != nullptr) {
                children->m_deleteItems = true;
                delete children;
            }
            if (!ok) {
                delete item;
                return nullptr;
            }
            return item;
        }
    }
    // On failure the list is still owned here and has to be freed along with the item. On success
    // it stays with the item.
    if (!item->setConstructed(tag, tagClass, children)) {
        if (children != nullptr) {
            children->m_deleteItems = true;
            delete children;
        }
        delete item;
        return nullptr;
    }
    return item;
}

// The result is used for the log only and has no influence on how the element is decoded.
const char* constructedKind(uint32_t tag, uint8_t tagClass) {
    if (tagClass == 0 && tag == 16) {
        return "SEQUENCE";
    }
    if (tagClass == 0 && tag == 17) {
        return "SET";
    }
    if (tag == 4) {
        return "Constructed Octet String";
    }
    return "Tag=Constructed";
}

}  // namespace

// Decodes the elements of one level and calls itself for constructed content. A list may be
// partial, in which case state.incomplete is set; nullptr means empty input, too deep nesting, no
// memory for the list, a bad header in strict mode, or a nested level that returned nullptr.
// consumed tells the enclosing level how far to advance. The list owns its items, so deleting it
// frees the whole subtree.
ExtPtrArray* decodeAsnItems(const uint8_t* p, uint32_t n, bool strict, uint32_t depth,
                            bool firstItem, AsnDecodeState& state, uint32_t& consumed,
                            LogBase& log) {
    consumed = 0;
    if (p == nullptr || n == 0) {
        return nullptr;
    }
    // The limit bounds the recursion, whose depth is chosen by the input. The nullptr makes every
    // enclosing level delete its list and return nullptr too, so no partial tree survives this
    // case.
    if (depth > Asn1::kMaxNesting) {
        log.logError("ASN.1 nesting is too deep.");
        state.tooDeep = true;
        state.incomplete = true;
        return nullptr;
    }
    ExtPtrArray* items = ExtPtrArray::createNew();
    if (items == nullptr) {
        state.incomplete = true;
        return nullptr;
    }
    items->m_deleteItems = true;
    const bool verbose = log.m_verboseLogging;

    while (consumed < n) {
        const uint8_t* q = p + consumed;
        const uint32_t left = n - consumed;
        uint32_t tag = 0;
        uint8_t tagClass = 0;
        bool constructed = false;
        uint32_t len = 0;
        uint32_t hdr = 0;
        bool indefinite = false;
        bool eoc = false;
        if (!parseAsnHeader(q, left, tag, tagClass, constructed, len, hdr, indefinite, eoc, log)) {
            log.logError("Failed to parse ASN.1 header.");
            if (strict) {
                delete items;
                return nullptr;
            }
            // Lenient: bytes after the last element of the outermost level
            // are ignored; inside constructed content they are a loss.
            if (depth > 1) {
                state.incomplete = true;
            }
            break;
        }
        // The marker's two bytes are counted so that the enclosing level lands behind them. For 30
        // 80 05 00 00 00 the inner level consumes 2 bytes for the NULL and 2 for the marker, and
        // the outer level adds its 2-byte header to reach 6.
        if (eoc) {
            consumed += 2;
            break;
        }
        const uint32_t rest = left - hdr;
        if (constructed) {
            // The check is made before descending because the nested call trusts inner as its
            // input size. An indefinite length has no number to compare and is bounded by rest
            // instead.
            if (!indefinite && len > rest) {
                log.logError("ASN data length exceeds remaining number of bytes available.");
                log.logDataUint32("tag", tag);
                log.logDataLong("idClass", tagClass);
                log.logDataBool("bConstructed", constructed);
                log.logDataUint32("headerLen", hdr);
                log.logDataUint32("dataLen", len);
                log.logDataUint32("inlen", rest);
                // abort ends the enclosing levels as well: each one still wraps the children it
                // got, appends that item and then leaves its loop. The caller receives the tree up
                // to the point of the break.
                state.abort = true;
                state.incomplete = true;
                break;
            }
            if (verbose) {
                log.logInfo(constructedKind(tag, tagClass));
                if (indefinite) {
                    log.logInfo("Indefinite length...");
                }
            }
            const uint32_t inner = indefinite ? rest : len;
            // Cleared so that the test after the recursion sees only what the nested level
            // reports.
            state.abort = false;
            ExtPtrArray* children = nullptr;
            uint32_t sub = 0;
            // Empty content must not reach the recursive call, which returns nullptr for it, and
            // nullptr is taken as a failure below. Such an element is built with a null child
            // list.
            if (inner > 0) {
                LogContextExitor ctx(log, "decodeAsnConstructed", verbose);
                children = decodeAsnItems(q + hdr, inner, strict, depth + 1, false, state, sub, log);
                if (children == nullptr) {
                    log.logError("Failed to decode ASN.1 contructed.");
                    delete items;
                    return nullptr;
                }
            }
            if (state.abort) {
                log.logInfo("Abort ASN.1 processing...");
                log.logDataLong("recursiveDepth", static_cast<int32_t>(depth));
            }
            consumed += hdr + sub;
            AsnItem* item = makeConstructed(tag, tagClass, children, log);
            // An item that was not appended still belongs to this function. The loss is only
            // recorded; consumed has already moved on, so the next element can be read.
            if (item == nullptr || !items->appendObject(item)) {
                delete item;
                state.incomplete = true;
            }
            if (firstItem || state.abort) {
                break;
            }
            continue;
        }

        // X.690 allows SEQUENCE and SET only in constructed form. Changing the tag to 4 sends the
        // content through the OCTET STRING case, which keeps the bytes without interpreting them.
        if (tagClass == 0 && (tag == 16 || tag == 17)) {
            log.logError("Found primitive SEQUENCE or SETOF in ASN.1!");
            tag = 4;
        }
        if (len > rest) {
            log.logError("Data length exceeds remaining amount of ASN.1 data.");
            state.abort = true;
            state.incomplete = true;
            break;
        }
        AsnItem* item = AsnItem::createNew();
        Rule rule = item == nullptr ? Rule::NoMemory : Rule::Ok;
        if (item != nullptr) {
            // Outside the universal class the tag number does not say how the content is encoded,
            // so the bytes are stored as they are with tag and class.
            if (tagClass != 0) {
                rule = item->setTagged(tag, tagClass, q + hdr, len) ? Rule::Ok : Rule::NoMemory;
            } else {
                rule = readUniversal(tag, q + hdr, len, *item, log);
            }
        }
        if (rule == Rule::Failed) {
            // The level ends with the items before it; the enclosing level
            // goes on after the bytes counted so far.
            delete item;
            state.incomplete = true;
            break;
        }
        if (rule == Rule::NoMemory || !items->appendObject(item)) {
            delete item;
            state.incomplete = true;
        }
        consumed += hdr + len;
        if (firstItem) {
            break;
        }
    }
    return items;
}

AsnItem* decodeAsn(const uint8_t* bytes, uint32_t length, uint32_t& consumed, LogBase& log) {
    LogContextExitor ctx(log, "decodeAsn", log.m_verboseLogging);
    consumed = 0;
    AsnDecodeState state;
    ExtPtrArray* items = decodeAsnItems(bytes, length, false, 1, true, state, consumed, log);
    if (items == nullptr) {
        return nullptr;
    }
    // The item has to leave the list before the list is deleted, because the list deletes whatever
    // it still holds. The caller then owns the returned item; an empty list gives nullptr.
    AsnItem* first = items->getSize() > 0 ? static_cast<AsnItem*>(items->removeAt(0)) : nullptr;
    delete items;
    return first;
}

}  // namespace zavora
