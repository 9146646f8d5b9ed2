#pragma once
// Comparator interface of the library's quicksort (quickSort in core/text/ZvStr.h).

#include <cstdint>

namespace zavora {

// Compares two array entries for quickSort. `mode` is handed through from the
// sort call unchanged, so one comparator can sort in several orders.
// The default compare treats the entries as cells holding StringBuffer pointers
// (compareStringBuffers); subclasses override it with modes of their own.
class ZavoraQSorter {
public:
    ZavoraQSorter() = default;

    // Negative, zero or positive as the entry at `a` orders before, with or
    // after the entry at `b`.
    virtual int32_t compare(int32_t mode, const void* a, const void* b);
    virtual ~ZavoraQSorter() = default;

    // `a` and `b` point to StringBuffer* cells. Mode 1 compares a's text with
    // b's byte-wise (as strcmp); mode 2 compares b with a (descending); any
    // other mode answers 0. A null cell pointer or a null StringBuffer answers 0.
    static int32_t compareStringBuffers(int32_t mode, const void* a, const void* b);
};

}  // namespace zavora
