// A view shared by a writer thread and a reader.

#include <gtest/gtest.h>

#include <thread>

#include "core/buffer/DataBufferView.h"

using namespace zavora;

namespace {

TEST(DataBufferViewThreadsTest, OneWriterOneReaderSeeEveryByteInOrder) {
    DataBufferView v;
    constexpr uint32_t kTotal = 200000;
    std::thread writer([&] {
        for (uint32_t i = 0; i < kTotal; i += 100) {
            uint8_t chunk[100];
            for (uint32_t k = 0; k < 100; ++k) {
                chunk[k] = static_cast<uint8_t>((i + k) % 251);
            }
            ASSERT_TRUE(v.append(chunk, 100));
        }
    });
    uint32_t got = 0;
    while (got < kTotal) {
        uint32_t n = v.getViewSize();
        const uint8_t* p = v.getViewData();
        if (n == 0 || p == nullptr) {
            std::this_thread::yield();
            continue;
        }
        n = n > 333 ? 333 : n;
        for (uint32_t k = 0; k < n; ++k) {
            ASSERT_EQ(p[k], (got + k) % 251);
        }
        got += n;
        ASSERT_TRUE(v.consume(n));
    }
    writer.join();
}

}  // namespace
