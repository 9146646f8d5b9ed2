/*
 * Stores one ASN.1 value as a single untyped pointer, a form that records what lies behind it, and
 * a count in elements of that type. The setters that take an array of values copy it first, then
 * clear the old value, then install the copy, so a failed allocation leaves the item as it was.
 * The content getters compare the form before casting and give null on a mismatch. Constructed
 * items own an array of child items, so freeing the root frees the tree; the typed append methods
 * build a child, hand it over, and delete it if it is refused.
 */
#include "crypto/asn1/AsnItem.h"

#include <cstring>
#include <new>

#include "core/containers/ExtPtrArray.h"
#include "core/os/SecureZero.h"
#include "core/text/StringBuffer.h"
#include "crypto/bignum/mp_int.h"
#include "crypto/hash/Oid.h"

namespace zavora {

// ---------------------------------------------------------------------------
// Life of an item
// ---------------------------------------------------------------------------

AsnItem::AsnItem() = default;

AsnItem::~AsnItem() { freeData(); }

AsnItem* AsnItem::createNew() { return new (std::nothrow) AsnItem(); }

void AsnItem::freeData() {
    switch (m_form) {
        case Form::Bytes:
        case Form::Bits:
            os::secureZero(m_data, m_count);
            delete[] static_cast<uint8_t*>(m_data);
            break;
        case Form::Arcs:
            delete[] static_cast<uint32_t*>(m_data);
            break;
        case Form::Units:
            // m_count counts units, not bytes, hence the factor 2: 5 units are wiped as 10 bytes.
            // The wipe has to come before the delete.
            os::secureZero(m_data, static_cast<size_t>(m_count) * 2);
            delete[] static_cast<uint16_t*>(m_data);
            break;
        case Form::Children: {
            auto* children = static_cast<ExtPtrArray*>(m_data);
            // setConstructed has marked the array as owner of its items, so emptying it destroys
            // the children, whose destructors free their own subtrees in turn.
            children->removeAllObjects();
            delete children;
            break;
        }
        case Form::None:
            break;
    }
    // With the form back at None, a later call finds nothing to free. Tag, class and the
    // constructed flag stay as they are; clear() resets those.
    m_data = nullptr;
    m_form = Form::None;
    m_count = 0;
    m_boolValue = false;
}

void AsnItem::clear() {
    freeData();
    m_constructed = false;
    m_tagClass = 0;
    m_tag = 0;
}

namespace {

// A copy of n elements, null for none; `ok` false when memory runs out.
template <typename T>
T* copyArray(const T* src, uint32_t n, bool& ok) {
    ok = true;
    // No source is not an error: the result is null with ok true, and the setters store that as an
    // empty value with Form::None and count 0. Null with ok false is the memory failure.
    if (n == 0 || src == nullptr) {
        return nullptr;
    }
    T* copy = new (std::nothrow) T[n];
    if (copy == nullptr) {
        ok = false;
        return nullptr;
    }
    memcpy(copy, src, sizeof(T) * n);
    return copy;
}

}  // namespace

// A null array is replaced before clear(), so running out of memory keeps the old value. A given
// array passes to the item and must not be the one it already holds, which clear() would free.
// m_count stays 0; the number of children is kept by the array alone.
bool AsnItem::setConstructed(uint32_t tag, uint8_t tagClass, ExtPtrArray* children) {
    if (children == nullptr) {
        children = ExtPtrArray::createNew();
        if (children == nullptr) {
            return false;
        }
    }
    children->m_deleteItems = true;
    clear();
    m_constructed = true;
    m_tag = tag;
    m_tagClass = tagClass;
    m_form = Form::Children;
    m_data = children;
    return true;
}

bool AsnItem::initSequence() { return setConstructed(16, 0, nullptr); }

bool AsnItem::initSequenceWith(ExtPtrArray* children) { return setConstructed(16, 0, children); }

bool AsnItem::setTagged(uint32_t tag, uint8_t tagClass, const uint8_t* bytes, uint32_t n) {
    bool ok = true;
    uint8_t* copy = copyArray(bytes, n, ok);
    if (!ok) {
        return false;
    }
    // The copy already exists at this point, so the source bytes may lie in this item's own data,
    // which clear() wipes and frees.
    clear();
    m_tag = tag;
    m_tagClass = tagClass;
    if (copy != nullptr) {
        m_form = Form::Bytes;
        m_data = copy;
        m_count = n;
    }
    return true;
}

bool AsnItem::setInteger(const uint8_t* bytes, uint32_t n) { return setTagged(2, 0, bytes, n); }

bool AsnItem::setOctetString(const uint8_t* bytes, uint32_t n) {
    // Checked here because copyArray would take the null pointer as empty content and report
    // success.
    if (n > 0 && bytes == nullptr) {
        return false;
    }
    return setTagged(4, 0, bytes, n);
}

bool AsnItem::setBoolean(bool value) {
    clear();
    m_tag = 1;
    m_boolValue = value;
    return true;
}

bool AsnItem::setNull() {
    clear();
    m_tag = 5;
    return true;
}

bool AsnItem::setBits(const uint8_t* bits, uint32_t n) {
    bool ok = true;
    uint8_t* copy = copyArray(bits, n, ok);
    if (!ok) {
        return false;
    }
    clear();
    m_tag = 3;
    if (copy != nullptr) {
        m_form = Form::Bits;
        m_data = copy;
        m_count = n;
    }
    return true;
}

bool AsnItem::setArcs(const uint32_t* arcs, uint32_t n, bool relative) {
    bool ok = true;
    uint32_t* copy = copyArray(arcs, n, ok);
    if (!ok) {
        return false;
    }
    clear();
    m_tag = relative ? 13 : 6;
    if (copy != nullptr) {
        m_form = Form::Arcs;
        m_data = copy;
        m_count = n;
    }
    return true;
}

bool AsnItem::setUnits(const uint16_t* units, uint32_t n) {
    bool ok = true;
    uint16_t* copy = copyArray(units, n, ok);
    if (!ok) {
        return false;
    }
    clear();
    m_tag = 12;
    if (copy != nullptr) {
        m_form = Form::Units;
        m_data = copy;
        m_count = n;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Children
// ---------------------------------------------------------------------------

ExtPtrArray* AsnItem::getChildren() const {
    return m_form == Form::Children ? static_cast<ExtPtrArray*>(m_data) : nullptr;
}

bool AsnItem::appendItem(AsnItem* child) {
    ExtPtrArray* children = getChildren();
    if (!m_constructed || children == nullptr || child == nullptr) {
        return false;
    }
    return children->appendObject(child);
}

namespace {

// Appends a new item made by `init`; false (nothing appended) when the item
// cannot be made or `init` fails.
template <typename Init>
bool appendNew(AsnItem& parent, Init init) {
    if (!parent.isConstructed() || parent.getChildren() == nullptr) {
        return false;
    }
    AsnItem* item = AsnItem::createNew();
    if (item == nullptr) {
        return false;
    }
    // Ownership passes only when appendItem succeeds; after either failure the item is still held
    // here and has to be deleted.
    if (!init(*item) || !parent.appendItem(item)) {
        delete item;
        return false;
    }
    return true;
}

}  // namespace

bool AsnItem::appendNull() {
    return appendNew(*this, [](AsnItem& item) { return item.setNull(); });
}

bool AsnItem::appendOctetString(const uint8_t* bytes, uint32_t n) {
    return appendNew(*this, [&](AsnItem& item) { return item.setOctetString(bytes, n); });
}

bool AsnItem::appendOid(const Oid& oid) {
    // Without this test an Oid with no arcs would be stored as an empty item, because setArcs
    // accepts a count of 0.
    if (oid.getNumArcs() == 0) {
        return false;
    }
    return appendNew(*this, [&](AsnItem& item) {
        return item.setArcs(oid.getArcs(), oid.getNumArcs(), false);
    });
}

AsnItem* AsnItem::getSubItem(int32_t index) const {
    ExtPtrArray* children = getChildren();
    if (!m_constructed || children == nullptr) {
        return nullptr;
    }
    return static_cast<AsnItem*>(children->elementAt(index));
}

int32_t AsnItem::numSubItems() const {
    ExtPtrArray* children = getChildren();
    return children == nullptr ? 0 : children->getSize();
}

// ---------------------------------------------------------------------------
// Content getters
// ---------------------------------------------------------------------------

const uint8_t* AsnItem::getBytes() const {
    return m_form == Form::Bytes ? static_cast<const uint8_t*>(m_data) : nullptr;
}

const uint8_t* AsnItem::getBits() const {
    return m_form == Form::Bits ? static_cast<const uint8_t*>(m_data) : nullptr;
}

const uint32_t* AsnItem::getArcs() const {
    return m_form == Form::Arcs ? static_cast<const uint32_t*>(m_data) : nullptr;
}

const uint16_t* AsnItem::getUnits() const {
    return m_form == Form::Units ? static_cast<const uint16_t*>(m_data) : nullptr;
}

bool AsnItem::getOidText(StringBuffer& out) const {
    if (m_constructed || m_tagClass != 0 || (m_tag != 6 && m_tag != 13)) {
        return out.append("NOT AN OID");
    }
    const uint32_t* arcs = getArcs();
    // Arcs 1, 2, 840 are appended as "1.2.840". An item with an OID tag but no arcs, for instance
    // one filled through setTagged, gives a null array here, so nothing is appended and the result
    // is true.
    for (uint32_t i = 0; i < m_count && arcs != nullptr; ++i) {
        if ((i > 0 && !out.appendChar('.')) || !out.appendUInt(arcs[i])) {
            return false;
        }
    }
    return true;
}

bool AsnItem::getMpInt(mp_int& out) const {
    const uint8_t* bytes = getBytes();
    // The bytes are read without a sign, so a single FF loads as 255 and not -1. Items in another
    // form, such as a BOOLEAN, read as zero.
    if (bytes == nullptr || m_count == 0) {
        out.setZero();
        return true;
    }
    if (!out.loadUnsignedBytes(bytes, static_cast<int>(m_count))) {
        out.setZero();
    }
    return true;
}

}  // namespace zavora
