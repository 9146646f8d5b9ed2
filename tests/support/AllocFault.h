#pragma once
// Allocation failures of DataBuffer on purpose, for tests of what a failed
// allocation leaves: every allocation, or only the allocations of given
// sizes (the one growth a test means to reach), with a count of the
// failures so that the test can tell it reached that point.

#include <atomic>
#include <cstddef>
#include <vector>

#include "core/buffer/DataBuffer.h"

namespace zvtest {

// Installs DataBuffer's allocation hook for its lifetime. With no sizes it
// fails every allocation; otherwise only those of exactly one of the sizes
// (at most four). One at a time: the hook is process-wide.
class DataBufferAllocFault {
public:
    explicit DataBufferAllocFault(const std::vector<size_t>& sizes = {}) {
        s_count = 0;
        s_failures = 0;
        for (size_t n : sizes) {
            if (s_count < kMaxSizes) {
                s_sizes[s_count++] = n;
            }
        }
        zavora::DataBuffer::setTestHooks(&allows, nullptr);
    }
    ~DataBufferAllocFault() { zavora::DataBuffer::setTestHooks(nullptr, nullptr); }
    DataBufferAllocFault(const DataBufferAllocFault&) = delete;
    DataBufferAllocFault& operator=(const DataBufferAllocFault&) = delete;

    // Allocations failed so far.
    int failures() const { return s_failures.load(); }

private:
    static constexpr size_t kMaxSizes = 4;

    // The hook: false fails the allocation.
    static bool allows(size_t n) {
        bool hit = s_count == 0;
        for (size_t i = 0; i < s_count && !hit; ++i) {
            hit = s_sizes[i] == n;
        }
        if (hit) {
            ++s_failures;
        }
        return !hit;
    }

    static inline size_t s_sizes[kMaxSizes] = {};
    static inline size_t s_count = 0;
    static inline std::atomic<int> s_failures{0};
};

}  // namespace zvtest
