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

// The ring of ten result texts a wrapper hands back: each text-returning call
// takes the next slot (the first call slot 1), so a text stays valid until ten
// further calls. Slots are made on first use.
class ZvResultRing {
public:
    static constexpr int32_t kSize = 10;

    ZvResultRing() = default;
    ~ZvResultRing();
    ZvResultRing(const ZvResultRing&) = delete;
    ZvResultRing& operator=(const ZvResultRing&) = delete;

    // The next slot with its text cleared; null when it cannot be made.
    ZvString* next();

private:
    int32_t m_index = 0;
    ZvString* m_slots[kSize] = {};
};

}  // namespace zavora
