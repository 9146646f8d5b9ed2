#pragma once
// One typed argument or result of a task.

#include <cstdint>

#include "core/base/ZavoraObject.h"

namespace zavora {

class XString;
class DataBuffer;
class _clsBaseHolder;

// A value and its type code. The integer field carries the int and bool
// types; the text, bytes and object types own their value (the object type
// through a holder that keeps one reference to the public object).
class _zvTaskArg : public ZavoraObject {
public:
    enum Type : int32_t {
        kEmpty = 0,
        kInt = 1,
        kBool = 4,
        kString = 5,
        kBytes = 6,
        kObject = 7,
    };

    _zvTaskArg() = default;
    // Deletes an owned value.
    ~_zvTaskArg() override;
    _zvTaskArg(const _zvTaskArg&) = delete;
    _zvTaskArg& operator=(const _zvTaskArg&) = delete;

    // Deletes an owned value and makes the argument empty (type 0).
    void clearValue();
    // True when a text, bytes or object value is held.
    bool holdsValue() const;

    int32_t m_type = kEmpty;
    int32_t m_int = 0;
    XString* m_text = nullptr;
    DataBuffer* m_bytes = nullptr;
    _clsBaseHolder* m_object = nullptr;
};

}  // namespace zavora
