#pragma once
// Roots of the library's public wrapper classes.

#include <cstdint>

namespace zavora {

class XString;

// Root of the public wrappers: one owned heap block (null unless a subclass
// sets it), deleted by the destructor.
class ZvObject {
public:
    ZvObject() = default;
    virtual ~ZvObject();
    ZvObject(const ZvObject&) = delete;
    ZvObject& operator=(const ZvObject&) = delete;

protected:
    void* m_ownedBlock = nullptr;
};

// A text handed back by a wrapper; it lives in the wrapper's ring of results.
class ZvString : public ZvObject {
public:
    ZvString();
    ~ZvString() override;

    // The text (null only when memory ran out at construction).
    XString* m_text = nullptr;
    bool m_utf8 = false;
    ZvObject* m_extra = nullptr;
};

}  // namespace zavora
