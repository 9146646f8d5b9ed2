#pragma once
// A list of string buffers.

#include <cstdint>

#include "core/containers/ExtPtrArray.h"

namespace zavora {

class LogBase;
class StringBuffer;

// An ExtPtrArray whose items are StringBuffers (header lines, names, paths).
class ExtPtrArraySb : public ExtPtrArray {
public:
    ExtPtrArraySb() = default;
    ~ExtPtrArraySb() override = default;

    // Appends the buffer (null allowed); refuses a buffer whose marker is gone.
    bool appendSb(StringBuffer* sb);
    // The buffer; null out of range or when its marker is gone.
    StringBuffer* sbAt(int32_t index) const;
    // Deletes every item whose marker is intact, clears every slot, count 0
    // (the borrowed flag is not consulted).
    void removeAllSbs();
    // Sorts by byte-wise comparison of the texts.
    void sortSb(bool ascending);
    // Logs each non-null item's text as a named value called `name`.
    void logStrings(LogBase& log, const char* name) const;
};

}  // namespace zavora
