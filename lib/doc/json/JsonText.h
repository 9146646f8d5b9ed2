#pragma once
// Storage of one JSON text (a member name or a scalar value) inside a node.

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zavora {

class StringBuffer;
class _zvJsonBase;

// Where a text lives: a byte range of the owning document's text, up to 15
// bytes inside the node, or a NUL-terminated heap copy.
enum : uint8_t { kJsonTextRange = 0, kJsonTextInline = 1, kJsonTextHeap = 2 };

// The 16-byte text field shared by member names and scalar values. The
// storage kind is kept beside it by the node. Stored bytes are the JSON form
// found between the quotes (escapes stay as written).
union _zvJsonText {
    struct {
        uint32_t offset;
        uint32_t length;
    } range;
    char inlined[16];
    char* heap;
};

namespace jsontext {

// An empty inline text. Inline here: every parsed node takes these steps.
inline void initEmpty(_zvJsonText& t, uint8_t& kind) {
    std::memset(&t, 0, sizeof(t));
    kind = kJsonTextInline;
}
// Frees a heap copy; the text becomes empty inline.
inline void release(_zvJsonText& t, uint8_t& kind) {
    if (kind == kJsonTextHeap) {
        std::free(t.heap);
    }
    initEmpty(t, kind);
}
// Replaces the text by a copy of n bytes: inline up to 15 bytes, otherwise on
// the heap. False (text left empty) when the heap copy cannot be allocated.
bool storeCopy(_zvJsonText& t, uint8_t& kind, const char* bytes, uint32_t n);
// Replaces the text by a range of the document text.
inline void storeRange(_zvJsonText& t, uint8_t& kind, uint32_t offset, uint32_t length) {
    release(t, kind);
    t.range.offset = offset;
    t.range.length = length;
    kind = kJsonTextRange;
}
// The stored bytes of the text held by `node`. False when a range has no
// document or does not lie inside its text.
bool view(const _zvJsonText& t, uint8_t kind, const _zvJsonBase* node, const char*& bytes,
          uint32_t& n);

}  // namespace jsontext

}  // namespace zavora
