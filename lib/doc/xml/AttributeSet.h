#pragma once
// The ordered attribute list of an XML element or declaration.

#include <climits>
#include <cstdint>
#include <new>

#include "core/base/ZavoraObject.h"
#include "core/text/StringBuffer.h"
#include "doc/xml/XmlArena.h"

namespace zavora {

// Attributes in the order they were added, kept in one block instead of one
// object per attribute: a list of lengths (name length, value length per
// attribute) at the front of the block, and after it one text holding all
// names and values back to back with no separator. The i-th name starts at
// the sum of every earlier length; its value follows it directly. A name may
// occur more than once and a value may be empty; names are compared byte for
// byte.
//
// A set made by adds takes its block from the heap and grows it by half of
// its size at least, so an element's attributes usually cost two
// allocations, the set and its block. A set the parser makes for a start tag
// (createParsed) gets its block from the document's arena, sized exactly;
// that block is never freed by the set, and the first add moves the
// attributes to a heap block (removals shrink them where they are). Names and
// values never hold a zero byte: an add takes each of them up to its given
// length or its first zero, whichever comes first.
//
// No lock and no log: the set belongs to its element (or document), and its
// document's lock guards it.
class AttributeSet : public ZavoraObject {
public:
    AttributeSet() = default;
    ~AttributeSet() override;
    AttributeSet(const AttributeSet&) = delete;
    AttributeSet& operator=(const AttributeSet&) = delete;
    // Deleting a set gives its memory back to the heap; a set of an arena
    // (XmlArena) leaves its bytes to the arena.
    static void operator delete(AttributeSet* set, std::destroying_delete_t);

    // A new empty set with the two options; null when memory runs out.
    static AttributeSet* createNew(bool replaceDuplicates, bool lowerCaseNames);
    // The same, carved from the arena.
    static AttributeSet* createInArena(XmlArena& arena, bool replaceDuplicates,
                                       bool lowerCaseNames);
    // A set without options holding `count` attributes already prepared (no
    // zero byte, no empty name): the lengths, two per attribute, and the
    // names and values back to back (textSize bytes). The set and its block
    // come from the arena, the block from the heap when it is larger than the
    // arena's objects. Null when memory runs out.
    static AttributeSet* createParsed(XmlArena& arena, const uint32_t* lengths, int32_t count,
                                      const char* text, uint32_t textSize);
    // The same for names and values the parser wrote into an object of the
    // arena (`text`): the set and a copy of the lengths come from the arena,
    // the text stays where it is and becomes the set's. Null when memory runs
    // out.
    // Inline (XmlArena.h): the parser makes one for most elements.
    static AttributeSet* createParsedInPlace(XmlArena& arena, const uint32_t* lengths,
                                             int32_t count, char* text, uint32_t textSize);

    // Appends name=value at the end. A null or empty name or a zero name length
    // adds nothing (true). With `m_lowerCaseNames` the name is lower-cased
    // first; with `m_replaceDuplicates` every attribute of that name is removed
    // first. A null value is empty. False only when memory runs out (the set
    // is then as it was).
    bool addAttribute(const char* name, uint32_t nameLength, const char* value,
                      uint32_t valueLength);
    // The same for a name held in a buffer, which is lower-cased in place when
    // the option is on. An empty name is stored as it is.
    bool addAttributeSb(StringBuffer& name, const char* value, uint32_t valueLength);

    // Clears `out`, then the value of the first attribute with exactly that
    // name: true even for an empty value, false when there is none.
    bool getAttribute(const char* name, StringBuffer& out) const;
    bool hasAttribute(const char* name) const;
    // True when an attribute of that name has exactly that value (null: empty).
    bool hasAttrWithValue(const char* name, const char* value) const;
    // True when, examining the attributes in order, one has a qualifying name
    // and a matching value. A name "*:x" qualifies every attribute whose part
    // after its first ':' (the whole name without one) is "x"; any other name
    // qualifies the attribute of the same length and bytes. Names compare
    // without regard to ASCII case unless caseSensitive. The value matches the
    // pattern with wildcardMatch ('*' for any run, case-sensitive); an empty
    // value also matches an empty pattern. Null name or pattern: false.
    bool attrMatches(const char* name, bool caseSensitive, const char* pattern) const;
    int32_t getNumAttributes() const { return m_lengthCount / 2; }
    // Removes every attribute of exactly that name in one pass; true when at
    // least one was removed.
    bool removeAttribute(const char* name);

    // The name and value of the attribute at `index` (in the order added) as
    // pointers into the text store with their lengths; valid until the set
    // changes. False out of range.
    bool getAttrAt(int32_t index, const char*& name, uint32_t& nameLength, const char*& value,
                   uint32_t& valueLength) const;

    // Appends every attribute in order as a blank, the name as stored, '=',
    // and the value in double quotes with TAB, LF, CR, '"', '&', '\'', '<' and
    // '>' written as references. False when memory runs out.
    bool serialize(StringBuffer& out) const;

    // The set and its block (if any) are arena bytes: destroying the set
    // would free nothing.
    bool holdsOnlyArenaBytes() const {
        return m_inArena != 0 && (m_lengths == nullptr || m_blockInArena != 0);
    }

    // Options; both are off in every set the library makes.
    uint8_t m_replaceDuplicates = 0;
    uint8_t m_lowerCaseNames = 0;

private:
    // Appends the already prepared name and value.
    bool appendPair(const char* name, uint32_t nameLength, const char* value, uint32_t valueLength);
    // Moves the lengths and the text to a new heap block with room for at
    // least `lengthCapacity` lengths and `textCapacity` bytes of text, then
    // appends the pair (which may lie in the old block); false when memory
    // runs out (the set is then as it was).
    bool growAndAppend(uint64_t lengthCapacity, uint64_t textCapacity, const char* name,
                       uint32_t nameLength, const char* value, uint32_t valueLength);
    // Frees the block unless it is the arena's; the set is then empty.
    void releaseBlock();
    // Calls visit(name, nameLength, value, valueLength) for each attribute in
    // order until it returns true; true when it did.
    template <typename Visit>
    bool forEach(Visit visit) const;

    // The block: m_lengthCapacity lengths, two entries per attribute (name
    // length, value length), then m_textCapacity bytes for every name and
    // value in order, without separators. Null before the first attribute.
    uint32_t* m_lengths = nullptr;
    char* m_text = nullptr;
    uint32_t m_textSize = 0;
    uint32_t m_textCapacity = 0;
    int32_t m_lengthCount = 0;
    int32_t m_lengthCapacity = 0;
    // The set itself lives in an arena.
    uint8_t m_inArena = 0;
    // The block lives in an arena: the set never frees it.
    uint8_t m_blockInArena = 0;
};

inline AttributeSet* AttributeSet::createParsedInPlace(XmlArena& arena, const uint32_t* lengths,
                                                       int32_t count, char* text,
                                                       uint32_t textSize) {
    if (count <= 0 || count > INT32_MAX / 8 || textSize > UINT32_MAX / 2) {
        return nullptr;
    }
    // The set and its lengths in one arena object.
    static_assert(sizeof(AttributeSet) % alignof(uint32_t) == 0);
    const auto lengthCount = static_cast<uint32_t>(count) * 2;
    void* mem = arena.allocate(sizeof(AttributeSet) + lengthCount * sizeof(uint32_t));
    if (mem == nullptr) {
        return nullptr;
    }
    auto* set = new (mem) AttributeSet();
    set->m_inArena = 1;
    set->m_blockInArena = 1;
    set->m_lengths = reinterpret_cast<uint32_t*>(set + 1);
    for (uint32_t i = 0; i < lengthCount; ++i) {
        set->m_lengths[i] = lengths[i];
    }
    // The parser's object becomes the set's text, as an arena block is (an
    // add moves it to a heap block, a removal closes gaps in it).
    set->m_text = text;
    set->m_lengthCount = static_cast<int32_t>(lengthCount);
    set->m_lengthCapacity = static_cast<int32_t>(lengthCount);
    set->m_textSize = textSize;
    set->m_textCapacity = textSize;
    return set;
}

}  // namespace zavora
