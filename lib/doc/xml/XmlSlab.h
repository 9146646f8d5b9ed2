#pragma once
// Bulk memory for the objects the XML parser makes.

#include <cstddef>
#include <new>

namespace zavora {

// A parse makes a node, often a content buffer and an attribute set for every
// element, all at once and usually all released together when the document
// goes. Taking each of them from the general heap, and giving each back, costs
// more than the parse itself; instead they are carved in order from 32 KB
// slabs of the parsing thread, and a slab goes back to the heap once every
// object carved from it has been released, from whatever thread, and its
// thread has moved on to a new slab (or ended).
//
// Only the parser allocates here: objects made one by one through the tree's
// operations come from the heap, so that a long-lived tree edited between
// parses does not keep slabs of short-lived documents alive. Each object
// records where it came from and is released accordingly.
//
// Under AddressSanitizer the bytes of a slab that no live object owns are
// poisoned, so a use of a released object is still reported.
class XmlSlab {
public:
    static constexpr size_t kSlabSize = 32768;
    // Largest object served; bigger requests get null.
    static constexpr size_t kMaxObject = 1024;

    // n bytes aligned to 16 from the calling thread's current slab (a new one
    // when it is full); null when n is 0 or too big, or memory runs out.
    static void* allocate(size_t n);
    // Gives back the n bytes of an object that allocate returned, from any
    // thread. Null does nothing.
    static void release(void* p, size_t n);

    // A new T (default-constructed) in the slab; null when memory runs out.
    template <typename T>
    static T* make() {
        void* mem = allocate(sizeof(T));
        return mem != nullptr ? new (mem) T() : nullptr;
    }
    // Deletes a T (a ZavoraObject) made either by make or by plain new,
    // giving its memory back where it came from. Null, or an object whose
    // validity mark is gone, is left alone.
    template <typename T>
    static void destroy(T* obj, bool inSlab) {
        if (obj == nullptr || !obj->isValidObject()) {
            return;
        }
        obj->~T();
        if (inSlab) {
            release(obj, sizeof(T));
        } else {
            ::operator delete(obj);
        }
    }
};

}  // namespace zavora
