#pragma once
// The ordered attribute list of an XML element or declaration.

#include <cstdint>
#include <new>

#include "core/base/ZavoraObject.h"
#include "core/text/StringBuffer.h"

namespace zavora {

class XmlArena;

// Attributes in the order they were added, kept in two stores instead of one
// object per attribute: a list of lengths (name length, value length per
// attribute) and one text holding all names and values back to back with no
// separator. The i-th name starts at the sum of every earlier length; its
// value follows it directly. A name may occur more than once and a value may
// be empty; names are compared byte for byte.
//
// Both stores live inside the set: the lengths of the first three attributes
// in a small array of the set (a heap array takes over from the fourth), the
// text in the set's own buffer (inline up to 81 bytes). An element's
// attributes thus usually cost one allocation, the set itself. Names and
// values never hold a zero byte: an add takes each of them up to its given
// length or its first zero, whichever comes first.
//
// No lock and no log: the set belongs to its element (or document), and its
// document's lock guards it.
class AttributeSet : public ZavoraObject {
public:
    AttributeSet();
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

    // Options; both are off in every set the library makes.
    uint8_t m_replaceDuplicates = 0;
    uint8_t m_lowerCaseNames = 0;

private:
    static constexpr int32_t kInlineLengths = 6;

    // Appends the already prepared name and value.
    bool appendPair(const char* name, uint32_t nameLength, const char* value, uint32_t valueLength);
    // Room for two more lengths; false when memory runs out.
    bool reserveLengths();
    // Calls visit(name, nameLength, value, valueLength) for each attribute in
    // order until it returns true; true when it did.
    template <typename Visit>
    bool forEach(Visit visit) const;

    // Two entries per attribute: name length, value length.
    uint32_t* m_lengths;
    int32_t m_lengthCount = 0;
    int32_t m_lengthCapacity = kInlineLengths;
    uint32_t m_inlineLengths[kInlineLengths];
    // Every name and value in order, without separators.
    StringBuffer m_text;
    uint8_t m_inArena = 0;
};

}  // namespace zavora
