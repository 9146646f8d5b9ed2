#pragma once
// A header value with its double-quoted parts set aside.

#include <cstdint>

#include "core/containers/ExtPtrArraySb.h"
#include "core/text/StringBuffer.h"

namespace zavora {

// Hides the double-quoted parts of a header value behind numbered
// placeholders "<[[0]]>", "<[[1]]>" ..., so that a caller can split the rest
// at ';', '=' or blanks without looking into quotes. The quoted texts are kept
// in order and read back by number.
class ParamString {
public:
    ParamString();
    virtual ~ParamString();
    ParamString(const ParamString&) = delete;
    ParamString& operator=(const ParamString&) = delete;

    // Replaces the contents by the split of `value` (NUL-terminated). Nothing
    // is kept for a null or empty value or one longer than 100,000,000
    // bytes. A quoted part ends at the next double quote, CR or LF (the
    // closing byte is dropped) or at the end of the value. With
    // `honourBackslash`, a backslash inside quotes takes the next byte
    // literally (the backslash itself is kept unless the next byte is a double
    // quote); a backslash as the value's last byte drops the open part.
    // Running out of memory ends the scan with what was collected.
    void setAndSplit(const char* value, bool honourBackslash);

    // The value with its placeholders.
    const char* getString() const { return m_text.getString(); }
    // Quoted text number `index`, or null.
    const char* getParam(int32_t index) const;
    int32_t getNumParams() const { return m_params.getSize(); }

private:
    StringBuffer m_text;
    ExtPtrArraySb m_params;
};

}  // namespace zavora
