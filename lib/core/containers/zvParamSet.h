#pragma once
// A sortable list of name/value parameters.

#include <cstdint>

#include "core/base/ZavoraObject.h"
#include "core/base/ZavoraQSorter.h"
#include "core/containers/ExtPtrArray.h"

namespace zavora {

class StringPair;

// Name/value parameters in order, as StringPairs owned by an embedded array.
// Its own compare sorts the pairs by name: mode 10 ascending, 11 descending
// (m_params.sortWith(mode, paramSet)).
class _zvParamSet : public NonRefCountedObj, public ZavoraQSorter {
public:
    _zvParamSet();
    ~_zvParamSet() override;

    // Appends a new pair. Unless duplicates are allowed, every pair with the
    // name is removed first. False for a null name or when the pair cannot be
    // made or stored.
    bool addParam(const char* name, const char* value, bool allowDuplicates);
    // Index of the first pair whose name equals `name` exactly; -1 when absent
    // or for a null name.
    int32_t findParam(const char* name) const;
    // Removes and deletes the first pair with the name, or all of them.
    // False only for a null name.
    bool removeParam(const char* name, bool all);
    void removeAllParams();

    int32_t getNumParams() const { return m_params.getSize(); }
    // The pair at the index (the set keeps it); null out of range.
    StringPair* paramAt(int32_t index) const;

    // Cells hold StringPair pointers. Mode 10: by name ascending (strcmp, a
    // missing name counting as empty); 11: descending; other modes, or a null
    // cell, answer 0.
    int32_t compare(int32_t mode, const void* a, const void* b) override;

    ExtPtrArray m_params;
};

}  // namespace zavora
