#pragma once
// The public list of texts that methods read.

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/ClsBase.h"

namespace zavora {

class StringBuffer;
class XString;

// A public object holding an ordered list of texts (kept as UTF-8); the
// methods that take one read it under its lock.
class ClsStringArray : public ClsBase {
public:
    // A new empty object with one reference; null when memory runs out.
    static ClsStringArray* createNew();
    ~ClsStringArray() override = default;

    // Appends a copy of the text; false when memory runs out.
    bool Append(XString& text);
    bool appendUtf8(const char* text);
    int32_t get_Count();
    // Replaces out with the UTF-8 text at index; false out of range.
    bool getUtf8(int32_t index, StringBuffer& out);

private:
    ClsStringArray() = default;
    std::vector<std::string> m_items;
};

}  // namespace zavora
