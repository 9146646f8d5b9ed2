// A view shared by a writer thread and a reader.

#include <gtest/gtest.h>

#include <thread>

#include "core/base/CritSecExitor.h"
#include "core/buffer/DataBuffer.h"
#include "core/buffer/DataBufferView.h"

using namespace zavora;

namespace {

constexpr uint32_t kTotal = 200000;

// Appends kTotal bytes in chunks of 100: byte i is i % 251.
std::thread startWriter(DataBufferView& v) {
    return std::thread([&v] {
        for (uint32_t i = 0; i < kTotal; i += 100) {
            uint8_t chunk[100];
            for (uint32_t k = 0; k < 100; ++k) {
                chunk[k] = static_cast<uint8_t>((i + k) % 251);
            }
            ASSERT_TRUE(v.append(chunk, 100));
        }
    });
}

// The reader follows the view's rule: it holds the view's lock from reading
// the size and pointer until it has consumed what it read, so an append
// cannot move the bytes under it.
TEST(DataBufferViewThreadsTest, OneWriterOneReaderSeeEveryByteInOrder) {
    DataBufferView v;
    std::thread writer = startWriter(v);
    uint32_t got = 0;
    while (got < kTotal) {
        bool empty = false;
        {
            CritSecExitor lock(&v);
            uint32_t n = v.getViewSize();
            const uint8_t* p = v.getViewData();
            if (n == 0 || p == nullptr) {
                empty = true;
            } else {
                n = n > 333 ? 333 : n;
                for (uint32_t k = 0; k < n; ++k) {
                    ASSERT_EQ(p[k], (got + k) % 251);
                }
                got += n;
                ASSERT_TRUE(v.consume(n));
            }
        }
        if (empty) {
            std::this_thread::yield();
        }
    }
    writer.join();
}

// The same reader through the locked copy-out of DataBuffer::appendView.
TEST(DataBufferViewThreadsTest, CopyOutWhileTheWriterAppends) {
    DataBufferView v;
    std::thread writer = startWriter(v);
    uint32_t got = 0;
    while (got < kTotal) {
        DataBuffer copy;
        ASSERT_TRUE(copy.appendView(v));
        const uint32_t n = copy.getSize();
        if (n == 0) {
            std::this_thread::yield();
            continue;
        }
        for (uint32_t k = 0; k < n; ++k) {
            ASSERT_EQ(copy.getData()[k], (got + k) % 251);
        }
        got += n;
        ASSERT_TRUE(v.consume(n));
    }
    writer.join();
}

}  // namespace
