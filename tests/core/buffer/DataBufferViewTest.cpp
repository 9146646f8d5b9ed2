// The locked read-index view and appending a view to a buffer.

#include <gtest/gtest.h>

#include "core/buffer/DataBuffer.h"
#include "core/buffer/DataBufferView.h"
#include "support/Hex.h"

using namespace zavora;
using namespace zvtest;

namespace {

// Checks when a view moves its unread bytes to the front. Consuming normally just advances the
// read index; once the index passes a limit, which is higher for the larger buffers tested here,
// the remainder is compacted and the index returns to 0. Each test builds its own view, so no
// state carries over.
TEST(DataBufferViewTest, ConsumeCompactsOnlyPastTheThreshold) {
    Bytes data = randomBytes(30000, 1);
    DataBufferView v;
    ASSERT_TRUE(v.append(data.data(), 30000));
    ASSERT_TRUE(v.consume(19900));
    EXPECT_EQ(v.getReadIndex(), 19900u);
    EXPECT_EQ(v.getViewSize(), 10100u);
    // Index 19901 is the first to trigger the move at this size, leaving 30000 - 19901 = 10099
    // bytes.
    ASSERT_TRUE(v.consume(1));
    EXPECT_EQ(v.getReadIndex(), 0u);
    EXPECT_EQ(v.getViewSize(), 10099u);
    EXPECT_EQ(toHex(v.getViewData(), 10099), toHex(data.data() + 19901, 10099));
}

TEST(DataBufferViewTest, SmallBuffersNeverCompactAndEmptyWhenRead) {
    DataBufferView v;
    Bytes data = randomBytes(10000, 2);
    ASSERT_TRUE(v.append(data.data(), 10000));
    ASSERT_TRUE(v.consume(9999));
    EXPECT_EQ(v.getReadIndex(), 9999u);
    EXPECT_EQ(*v.getViewData(), data[9999]);
    // Reading the last byte resets the index without any threshold, and the data pointer becomes
    // null.
    ASSERT_TRUE(v.consume(1));
    EXPECT_EQ(v.getViewSize(), 0u);
    EXPECT_EQ(v.getViewData(), nullptr);
    EXPECT_EQ(v.getReadIndex(), 0u);
    // Consuming past the end empties the view.
    ASSERT_TRUE(v.append(data.data(), 10));
    ASSERT_TRUE(v.consume(0xFFFFFFFFu));
    EXPECT_EQ(v.getViewSize(), 0u);
    // A null source is accepted even with a nonzero length, and adds nothing.
    EXPECT_TRUE(v.append(nullptr, 5));
    EXPECT_EQ(v.getViewSize(), 0u);
}

TEST(DataBufferViewTest, LargeBuffersCompactByBand) {
    struct {
        uint32_t size;
        uint32_t keep;  // consumed without compaction
    } cases[] = {{250000, 199000}, {2100000, 1990000}};
    for (const auto& c : cases) {
        Bytes data = randomBytes(c.size, c.size);
        DataBufferView v;
        ASSERT_TRUE(v.append(data.data(), c.size));
        ASSERT_TRUE(v.consume(c.keep));
        EXPECT_EQ(v.getReadIndex(), c.keep);
        // For 250000 bytes this reaches 199001 and leaves 50999 unread.
        ASSERT_TRUE(v.consume(1));
        EXPECT_EQ(v.getReadIndex(), 0u);
        EXPECT_EQ(v.getViewSize(), c.size - c.keep - 1);
        EXPECT_EQ(*v.getViewData(), data[c.keep + 1]);
    }
}

TEST(DataBufferViewTest, AppendViewCopiesUnreadBytes) {
    DataBufferView v;
    ASSERT_TRUE(v.append("hello world", 11));
    ASSERT_TRUE(v.consume(6));
    DataBuffer out;
    (void)out.append(">", 1);
    // Copying starts at the read index, so 11 - 6 = 5 bytes follow the existing one.
    ASSERT_TRUE(out.appendView(v));
    EXPECT_TRUE(out.equalsBytes(">world", 6));
    v.clear();
    EXPECT_TRUE(out.appendView(v));
    EXPECT_EQ(out.getSize(), 6u);
}

}  // namespace
