/*
 * Keeps the texts as std::string items under the object's lock; Append goes through appendUtf8, so
 * both share its null and memory handling.
 */
#include "core/base/ClsStringArray.h"

#include <new>

#include "core/base/CritSecExitor.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"

namespace zavora {

ClsStringArray* ClsStringArray::createNew() { return new (std::nothrow) ClsStringArray(); }

bool ClsStringArray::Append(XString& text) { return appendUtf8(text.getUtf8()); }

bool ClsStringArray::appendUtf8(const char* text) {
    CritSecExitor lock(this);
    // Growing the vector or copying the text may throw; callers get false instead of an exception.
    try {
        m_items.emplace_back(text != nullptr ? text : "");
    } catch (...) {
        return false;
    }
    return true;
}

int32_t ClsStringArray::get_Count() {
    CritSecExitor lock(this);
    return static_cast<int32_t>(m_items.size());
}

bool ClsStringArray::getUtf8(int32_t index, StringBuffer& out) {
    CritSecExitor lock(this);
    out.clear();
    // The sign is tested first, because -1 cast to size_t would become a huge index.
    if (index < 0 || static_cast<size_t>(index) >= m_items.size()) {
        return false;
    }
    return out.appendN(m_items[index].data(), static_cast<uint32_t>(m_items[index].size()));
}

}  // namespace zavora
