#include "core/base/ZavoraQSorter.h"

#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"

namespace zavora {

int32_t ZavoraQSorter::compare(int32_t mode, const void* a, const void* b) {
    return compareStringBuffers(mode, a, b);
}

int32_t ZavoraQSorter::compareStringBuffers(int32_t mode, const void* a, const void* b) {
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    const StringBuffer* sa = *static_cast<const StringBuffer* const*>(a);
    const StringBuffer* sb = *static_cast<const StringBuffer* const*>(b);
    if (sa == nullptr || sb == nullptr) {
        return 0;
    }
    if (mode == 1) {
        return cstrCmp(sa->getString(), sb->getString());
    }
    if (mode == 2) {
        return cstrCmp(sb->getString(), sa->getString());
    }
    return 0;
}

}  // namespace zavora
