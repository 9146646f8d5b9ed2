#pragma once
// A growable array of 32-bit integers.

#include <cstdint>

namespace zavora {

// Offsets, lengths, cipher-suite lists. Grows by a step that starts at 50 and
// follows the capacity (50, 100, 200 ...) up to 500,000 values; out of memory
// makes append return false with the array as it was. No lock, no mark.
class ExtIntArray {
public:
    static constexpr int32_t kDefaultGrowBy = 50;
    static constexpr int32_t kMaxGrowBy = 500000;

    ExtIntArray() = default;
    virtual ~ExtIntArray();
    ExtIntArray(const ExtIntArray&) = delete;
    ExtIntArray& operator=(const ExtIntArray&) = delete;

    // A new heap array; null when memory runs out.
    static ExtIntArray* createNew();

    // Sets the step; when there is no storage yet, allocates `capacity`
    // values (2 when below 1). False when that allocation fails.
    bool initialize(int32_t capacity, int32_t growBy);
    // Stores the value last; false when growth fails.
    bool append(int32_t value);
    // The value; 0 out of range.
    int32_t elementAt(int32_t index) const;
    // First index holding the value; -1 when absent.
    int32_t firstIndexOf(int32_t value) const;
    // Removes the value at the index (later ones move down); nothing out of
    // range.
    void removeAt(int32_t index);
    // The last value, removed; 0 when empty.
    int32_t pop();
    // Count 0, storage kept.
    void clear() { m_count = 0; }

    int32_t getSize() const { return m_count; }
    int32_t getCapacity() const { return m_capacity; }
    int32_t getGrowBy() const { return m_growBy; }

private:
    bool growByOne();

    int32_t m_growBy = kDefaultGrowBy;
    int32_t m_capacity = 0;
    int32_t m_count = 0;
    int32_t* m_data = nullptr;
};

}  // namespace zavora
