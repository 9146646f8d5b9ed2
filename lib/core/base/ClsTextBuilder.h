#pragma once
// The public text container that methods read from or fill.

#include "core/base/ClsBase.h"
#include "core/text/XString.h"

namespace zavora {

// A public object holding one text; the methods that take one read or fill
// it under its lock.
class ClsTextBuilder : public ClsBase {
public:
    // A new empty object with one reference; null when memory runs out.
    static ClsTextBuilder* createNew();
    ~ClsTextBuilder() override = default;

    XString& getText() { return m_text; }

private:
    ClsTextBuilder() = default;
    XString m_text;
};

}  // namespace zavora
