/*
 * Values sit in one malloc'd block that grows by a step recomputed after a growth. Appending first
 * claims a slot through the private growth routine and then writes into it, so the count is raised
 * before the value is there. Removal lowers the count and keeps the block, which the destructor
 * frees.
 */
#include "core/containers/ExtIntArray.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace zavora {

namespace {

// Null for a count that is not positive or whose byte size passes what the
// signed 32-bit count of the array can describe.
int32_t* allocValues(int64_t n) {
    if (n <= 0 || n > INT32_MAX) {
        return nullptr;
    }
    return static_cast<int32_t*>(std::malloc(static_cast<size_t>(n) * sizeof(int32_t)));
}

}  // namespace

ExtIntArray::~ExtIntArray() {
    std::free(m_data);
    m_data = nullptr;
    m_capacity = 0;
    m_count = 0;
}

ExtIntArray* ExtIntArray::createNew() { return new (std::nothrow) ExtIntArray(); }

bool ExtIntArray::initialize(int32_t capacity, int32_t growBy) {
    // Takes effect even when storage exists. A step below 500,000 lasts for one growth and is then
    // replaced by the new capacity: after initialize(10, 5) the array grows from 10 to 15, then
    // from 15 to 30.
    m_growBy = growBy;
    if (m_data != nullptr) {
        return true;
    }
    if (capacity < 1) {
        capacity = 2;
    }
    m_data = allocValues(capacity);
    if (m_data == nullptr) {
        m_capacity = 0;
        return false;
    }
    m_capacity = capacity;
    return true;
}

bool ExtIntArray::growByOne() {
    if (m_data != nullptr && m_count + 1 <= m_capacity) {
        ++m_count;
        return true;
    }
    if (m_growBy < 4) {
        m_growBy = 4;
    }
    int32_t* grown = allocValues(static_cast<int64_t>(m_capacity) + m_growBy);
    // A large step that cannot be had is cut to 20 and tried once more, so a nearly full heap or a
    // capacity close to the 32-bit limit can still yield a few slots.
    if (grown == nullptr && m_growBy > 1000) {
        m_growBy = 20;
        grown = allocValues(static_cast<int64_t>(m_capacity) + m_growBy);
    }
    if (grown == nullptr) {
        return false;
    }
    if (m_count > 0) {
        std::memcpy(grown, m_data, static_cast<size_t>(m_count) * sizeof(int32_t));
    }
    std::free(m_data);
    m_data = grown;
    m_capacity += m_growBy;
    ++m_count;
    if (m_growBy < kMaxGrowBy) {
        m_growBy = m_capacity < kMaxGrowBy ? m_capacity : kMaxGrowBy;
    }
    return true;
}

bool ExtIntArray::append(int32_t value) {
    if (!growByOne()) {
        return false;
    }
    m_data[m_count - 1] = value;
    return true;
}

int32_t ExtIntArray::elementAt(int32_t index) const {
    if (m_data == nullptr || index < 0 || index >= m_count) {
        return 0;
    }
    return m_data[index];
}

int32_t ExtIntArray::firstIndexOf(int32_t value) const {
    for (int32_t i = 0; i < m_count; ++i) {
        if (m_data[i] == value) {
            return i;
        }
    }
    return -1;
}

void ExtIntArray::removeAt(int32_t index) {
    if (m_data == nullptr || index < 0 || index >= m_count) {
        return;
    }
    // With 5 values and index 1, after is 3: the values at 2..4 move to 1..3. The ranges overlap,
    // hence memmove.
    int32_t after = m_count - index - 1;
    if (after > 0) {
        std::memmove(&m_data[index], &m_data[index + 1],
                     static_cast<size_t>(after) * sizeof(int32_t));
    }
    --m_count;
}

int32_t ExtIntArray::pop() {
    if (m_data == nullptr || m_count <= 0) {
        return 0;
    }
    return m_data[--m_count];
}

}  // namespace zavora
