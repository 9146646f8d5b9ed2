#pragma once
// A name and a value.

#include "core/base/ZavoraObject.h"

namespace zavora {

class StringBuffer;

// A name and a value, each an owned StringBuffer made on first need (null
// until set or first asked for).
class StringPair : public ZavoraObject {
public:
    StringPair() = default;
    // Deletes both members.
    ~StringPair() override;
    StringPair(const StringPair&) = delete;
    StringPair& operator=(const StringPair&) = delete;

    // A new pair of copies of the texts; a null or empty text leaves that
    // member null. Null when memory runs out.
    static StringPair* createNew(const char* name, const char* value);

    // The texts; the empty text for a member that is null.
    const char* getKey() const;
    const char* getValue() const;
    // The members, made empty on first use; null when that fails.
    StringBuffer* getKeyBuf();
    StringBuffer* getValueBuf();

private:
    StringBuffer* m_key = nullptr;
    StringBuffer* m_value = nullptr;
};

}  // namespace zavora
