#pragma once
// SET OF ordering of DER encodings, as a quickSort comparator.

#include <cstdint>

#include "core/base/ZavoraQSorter.h"

namespace zavora {

// One member encoding of a SET being written.
struct DerSpan {
    const uint8_t* p;
    uint32_t n;
};

// Compares two DerSpan cells as X.690 11.6 orders the members of a SET OF: the
// encodings as octet strings, the shorter one padded with zero octets at its
// end. The mode argument is not used.
class Der : public ZavoraQSorter {
public:
    Der() = default;
    ~Der() override = default;

    int32_t compare(int32_t mode, const void* a, const void* b) override;
    // The comparison itself, on two encodings.
    static int32_t compareEncodings(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb);
};

}  // namespace zavora
