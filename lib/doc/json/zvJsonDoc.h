#pragma once
// A JSON document: the root of a tree and the text its ranges refer to.

#include <cstdint>

#include "core/buffer/DataBuffer.h"
#include "doc/json/JsonArena.h"
#include "doc/json/zvJsonBase.h"

namespace zavora {

class StringBuffer;
class _zvJsonObject;

// Owns one top object (null until made) and the text of the last range-mode
// parse (what of it the nodes refer to, when the parse took the text over),
// into which the range-stored names and values of the tree point. The
// destructor deletes the tree (without recursion) and then frees the text.
class _zvJsonDoc : public _zvJsonBase {
public:
    _zvJsonDoc() : _zvJsonBase(kJsonNodeDoc), m_arena(this) {}
    ~_zvJsonDoc();

    // A new document without top object and with an empty text; null when
    // memory runs out.
    static _zvJsonDoc* createNew();

    // Deletes the top object, makes a new empty one and clears the text;
    // false when the object cannot be made (the document then has none).
    bool initEmpty();

    // Append `length` bytes of the text at `offset`, JSON-unescaped or as
    // they are. False when the range does not lie inside the text or the
    // output cannot grow.
    bool appendUnescapedRange(uint32_t offset, uint32_t length, StringBuffer& out) const;
    bool appendRawRange(uint32_t offset, uint32_t length, StringBuffer& out) const;

    _zvJsonObject* m_top = nullptr;
    DataBuffer m_text;
    // Where the nodes of this document live (declared after the text so that
    // it is destroyed first; the tree is deleted before either).
    JsonArena m_arena;
};

}  // namespace zavora
