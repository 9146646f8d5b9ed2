/*
 * Gives a plain pointer array typed access to string buffers, testing a buffer's marker before it
 * is handed out, logged or deleted. Null items are legal and are passed over.
 */
#include "core/containers/ExtPtrArraySb.h"

#include "core/base/ZavoraQSorter.h"
#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"

namespace zavora {

bool ExtPtrArraySb::appendSb(StringBuffer* sb) {
    if (sb != nullptr && !sb->isValid()) {
        return false;
    }
    return appendObject(sb);
}

StringBuffer* ExtPtrArraySb::sbAt(int32_t index) const {
    auto* sb = static_cast<StringBuffer*>(elementAt(index));
    if (sb == nullptr || !sb->isValid()) {
        return nullptr;
    }
    return sb;
}

void ExtPtrArraySb::removeAllSbs() {
    int32_t n = getSize();
    for (int32_t i = 0; i < n; ++i) {
        auto* sb = static_cast<StringBuffer*>(elementAt(i));
        // The marker is read through the pointer, so the array must not hold buffers already freed
        // elsewhere.
        if (sb != nullptr && sb->isValid()) {
            delete sb;
        }
        // Clears the slot even when its buffer was skipped, so no old pointer remains.
        setAt(i, nullptr);
    }
    removeAllNoDelete();
}

void ExtPtrArraySb::sortSb(bool ascending) {
    ZavoraQSorter sorter;
    sortWith(ascending ? 1 : 2, &sorter);
}

void ExtPtrArraySb::logStrings(LogBase& log, const char* name) const {
    int32_t n = getSize();
    for (int32_t i = 0; i < n; ++i) {
        const StringBuffer* sb = sbAt(i);
        if (sb != nullptr) {
            log.logDataSb(name, *sb);
        }
    }
}

}  // namespace zavora
