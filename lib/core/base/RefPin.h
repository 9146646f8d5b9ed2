#pragma once
// A scoped reference to a shared object.

namespace zavora {

// Holds one reference to a reference-counted object (RefCountedObject or a
// class derived from it) and gives it up when destroyed, reset or moved from.
// A pin keeps the object alive while a call works on it, whatever its other
// holders do meanwhile: the reference counts are atomic.
template <class T>
class RefPin {
public:
    RefPin() = default;
    // Adds a reference to obj (nothing for null).
    explicit RefPin(T* obj) : m_obj(obj) {
        if (m_obj != nullptr) {
            m_obj->incRefCount();
        }
    }
    // Takes over one reference the caller already holds (adds none).
    static RefPin adopt(T* obj) {
        RefPin pin;
        pin.m_obj = obj;
        return pin;
    }
    ~RefPin() { reset(); }
    RefPin(const RefPin&) = delete;
    RefPin& operator=(const RefPin&) = delete;
    RefPin(RefPin&& other) noexcept : m_obj(other.m_obj) { other.m_obj = nullptr; }
    RefPin& operator=(RefPin&& other) noexcept {
        if (this != &other) {
            reset();
            m_obj = other.m_obj;
            other.m_obj = nullptr;
        }
        return *this;
    }

    T* get() const { return m_obj; }
    T* operator->() const { return m_obj; }
    T& operator*() const { return *m_obj; }
    explicit operator bool() const { return m_obj != nullptr; }

    // Gives the reference up (the object may be deleted here).
    void reset() {
        T* obj = m_obj;
        m_obj = nullptr;
        if (obj != nullptr) {
            obj->decRefCount();
        }
    }
    // Hands the reference to the caller, who must release it.
    T* release() {
        T* obj = m_obj;
        m_obj = nullptr;
        return obj;
    }

private:
    T* m_obj = nullptr;
};

}  // namespace zavora
