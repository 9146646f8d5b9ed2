#pragma once
// Scope bracket of a re-entrancy flag.

namespace zavora {

// Sets the caller's flag to true on construction and back to false on every
// return path.
class ResetToFalse {
public:
    explicit ResetToFalse(bool* flag) : m_flag(flag) {
        if (m_flag != nullptr) {
            *m_flag = true;
        }
    }
    ~ResetToFalse() {
        if (m_flag != nullptr) {
            *m_flag = false;
        }
    }
    ResetToFalse(const ResetToFalse&) = delete;
    ResetToFalse& operator=(const ResetToFalse&) = delete;

private:
    bool* m_flag;
};

}  // namespace zavora
