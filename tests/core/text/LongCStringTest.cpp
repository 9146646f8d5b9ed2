// C strings of 4 GiB and more: every operation that measures one refuses it,
// as StringBuffer::append does, instead of working on a length cut modulo
// 2^32. The string is 2^32 + 5 bytes of 'a', so a cut length would be 5.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/buffer/zvSecureString.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "core/text/ZvStr.h"
#include "support/RecordingLog.h"

using namespace zavora;

namespace {

// 2^32 + 5 'a' and a NUL in address space only: one 2 MiB block of 'a' mapped
// over and over, then a block that ends the string. A few MiB of memory.
class HugeCString {
public:
    static constexpr size_t kChunk = size_t{2} << 20;
    static constexpr size_t kLength = (size_t{1} << 32) + 5;

    HugeCString() {
        const size_t total = (size_t{1} << 32) + kChunk;
        void* base =
            ::mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) {
            return;
        }
        m_base = static_cast<char*>(base);
        m_total = total;
        const int fill = memfdWith(kChunk);
        const int tail = memfdWith(5);
        bool ok = fill >= 0 && tail >= 0;
        for (size_t at = 0; ok && at < (size_t{1} << 32); at += kChunk) {
            ok = ::mmap(m_base + at, kChunk, PROT_READ, MAP_SHARED | MAP_FIXED, fill, 0) !=
                 MAP_FAILED;
        }
        ok = ok && ::mmap(m_base + (size_t{1} << 32), kChunk, PROT_READ, MAP_SHARED | MAP_FIXED,
                          tail, 0) != MAP_FAILED;
        if (fill >= 0) {
            ::close(fill);
        }
        if (tail >= 0) {
            ::close(tail);
        }
        m_ok = ok;
    }
    ~HugeCString() {
        if (m_base != nullptr) {
            ::munmap(m_base, m_total);
        }
    }
    const char* get() const { return m_ok ? m_base : nullptr; }

private:
    // A memory file of kChunk bytes: `as` bytes of 'a', then zeros.
    static int memfdWith(size_t as) {
        const int fd = static_cast<int>(::memfd_create("zv-huge", 0));
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kChunk)) != 0) {
            return -1;
        }
        std::string block(as, 'a');
        return ::pwrite(fd, block.data(), block.size(), 0) == static_cast<ssize_t>(as) ? fd : -1;
    }

    char* m_base = nullptr;
    size_t m_total = 0;
    bool m_ok = false;
};

const HugeCString& huge() {
    static const HugeCString h;
    return h;
}

// Scanning 4 GiB takes seconds (more under the sanitizers): the real string
// is a long run, tried when ZV_LONG_TESTS is set. The default run lowers the
// limit instead (see RefusedAboveTheLimit).
bool longTestsWanted() { return std::getenv("ZV_LONG_TESTS") != nullptr; }

// Runs each operation on a string just above and just at the limit.
class CStringLimit : public ::testing::Test {
protected:
    static constexpr uint32_t kLimit = 16;
    void SetUp() override { setCStrLenLimitForTest(kLimit); }
    void TearDown() override { setCStrLenLimitForTest(0); }
    const std::string over = std::string(kLimit + 1, 'a');
    const std::string at = std::string(kLimit, 'a');
};

TEST_F(CStringLimit, LengthIsRefusedAboveTheLimit) {
    uint32_t n = 7;
    EXPECT_FALSE(cstrLen32(over.c_str(), n));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(cstrLen32(at.c_str(), n));
    EXPECT_EQ(n, kLimit);
    EXPECT_TRUE(cstrLen32(nullptr, n));
    EXPECT_EQ(n, 0u);
}

TEST_F(CStringLimit, StringBufferAndXStringRefuseLongerStrings) {
    StringBuffer sb("keep");
    EXPECT_FALSE(sb.append(over.c_str()));
    EXPECT_STREQ(sb.getString(), "keep");
    EXPECT_TRUE(sb.append(at.c_str()));

    XString x;
    ASSERT_TRUE(x.setFromUtf8("keep"));
    EXPECT_FALSE(x.setFromUtf8(over.c_str()));
    EXPECT_FALSE(x.appendUtf8(over.c_str()));
    EXPECT_FALSE(x.appendUsAscii(over.c_str()));
    EXPECT_STREQ(x.getUtf8(), "keep");
    EXPECT_TRUE(x.appendUtf8(at.c_str()));
    EXPECT_TRUE(x.appendUsAscii(at.c_str()));

    XString a;
    ASSERT_TRUE(a.setFromAnsi("bb"));
    EXPECT_FALSE(a.setFromAnsi(over.c_str()));
    EXPECT_FALSE(a.appendAnsi(over.c_str()));
    EXPECT_STREQ(a.getAnsi(), "bb");
    EXPECT_TRUE(a.setFromAnsi(at.c_str()));

    XString longer;
    EXPECT_FALSE(longer.setFromUtf8((over + "tail").c_str()));
    ASSERT_TRUE(longer.setFromUtf8(at.c_str()));
    EXPECT_FALSE(longer.beginsWithUtf8(over.c_str(), true));
    EXPECT_FALSE(longer.endsWithUtf8(over.c_str(), true));
    EXPECT_TRUE(longer.beginsWithUtf8(at.c_str(), true));
    EXPECT_TRUE(longer.endsWithUtf8(at.c_str(), true));
}

TEST_F(CStringLimit, SecureStringAndEncodedLogValueRefuseLongerStrings) {
    zvSecureString ss;
    DataBuffer key;
    zvtest::RecordingLog log;
    EXPECT_FALSE(ss.setString(key, over.c_str(), log));
    EXPECT_EQ(log.text(), "error: Text too long for a secure string.");
    log.reset();
    EXPECT_TRUE(ss.setString(key, at.c_str(), log));

    zvtest::RecordingLog qp;
    EXPECT_FALSE(qp.logDataQpText("v", over.c_str()));
    EXPECT_EQ(qp.text(), "");
    EXPECT_TRUE(qp.logDataQpText("v", at.c_str()));
    EXPECT_EQ(qp.text(), "data: v = " + at);
}

// The real thing: 2^32 + 5 bytes, which a 32-bit cut would take for 5.
TEST(LongCString, FourGiBStringsAreRefused) {
    if (!longTestsWanted()) {
        GTEST_SKIP() << "a 4 GiB scan per call; set ZV_LONG_TESTS=1 to run";
    }
    const char* s = huge().get();
    ASSERT_NE(s, nullptr) << "could not map the test string";
    uint32_t n = 7;
    EXPECT_FALSE(cstrLen32(s, n));
    XString x;
    ASSERT_TRUE(x.setFromUtf8("aaaaaaa"));
    EXPECT_FALSE(x.setFromUtf8(s));
    EXPECT_FALSE(x.endsWithUtf8(s, true));
    EXPECT_STREQ(x.getUtf8(), "aaaaaaa");
    zvSecureString ss;
    DataBuffer key;
    LogNull log;
    EXPECT_FALSE(ss.setString(key, s, log));
}

}  // namespace
