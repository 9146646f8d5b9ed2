/*
 * Fills and reads the 16-byte text field of a node, whose storage kind is kept in a separate byte.
 * Storing picks the inline or heap form by length, and viewing turns any of the three forms into a
 * pointer and a length. The kind byte must change together with the union, because it alone tells
 * which union field is live.
 */
#include "doc/json/JsonText.h"

#include <cstdlib>
#include <cstring>

#include "doc/json/zvJsonDoc.h"

namespace zavora {
namespace jsontext {

bool storeCopy(_zvJsonText& t, uint8_t& kind, const char* bytes, uint32_t n) {
    // The old heap copy is freed before the new bytes are read, so `bytes` must not point into
    // this same text.
    release(t, kind);
    if (n < sizeof(t.inlined)) {
        if (n != 0) {
            std::memcpy(t.inlined, bytes, n);
        }
        t.inlined[n] = '\0';
        return true;
    }
    char* p = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (p == nullptr) {
        return false;
    }
    std::memcpy(p, bytes, n);
    p[n] = '\0';
    t.heap = p;
    kind = kJsonTextHeap;
    return true;
}

bool view(const _zvJsonText& t, uint8_t kind, const _zvJsonBase* node, const char*& bytes,
          uint32_t& n) {
    switch (kind) {
        case kJsonTextRange: {
            const _zvJsonDoc* doc = node->doc();
            if (doc == nullptr) {
                return false;
            }
            const DataBuffer& text = doc->m_text;
            // Summed in 64 bits so that a large offset plus length cannot wrap and pass the bounds
            // check.
            uint64_t end = static_cast<uint64_t>(t.range.offset) + t.range.length;
            if (end > text.getSize()) {
                return false;
            }
            bytes = reinterpret_cast<const char*>(text.getData()) + t.range.offset;
            n = t.range.length;
            // An empty range yields a valid pointer even when the document buffer has no data.
            if (n == 0) {
                bytes = "";
            }
            return true;
        }
        case kJsonTextInline:
            bytes = t.inlined;
            n = static_cast<uint32_t>(strnlen(t.inlined, sizeof(t.inlined)));
            return true;
        case kJsonTextHeap:
            bytes = t.heap;
            n = static_cast<uint32_t>(std::strlen(t.heap));
            return true;
        default:
            return false;
    }
}

}  // namespace jsontext
}  // namespace zavora
