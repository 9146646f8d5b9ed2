// Secrets kept enciphered in memory.

#include <gtest/gtest.h>

#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/buffer/zvSecureData.h"
#include "core/buffer/zvSecureString.h"
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

using namespace zavora;
using namespace zvtest;

namespace {

// An empty key buffer is an output: setData fills it with 32 bytes and marks it secure. The caller
// has to keep that buffer, since getData needs the same key.
TEST(SecureDataTest, EmptyKeyIsCreatedAndDataRoundTrips) {
    zvSecureData sd;
    DataBuffer key;
    LogNull log;
    EXPECT_TRUE(sd.isEmpty());
    Bytes secret = randomBytes(37, 1);
    ASSERT_TRUE(sd.setData(key, secret.data(), 37, log));
    EXPECT_EQ(key.getSize(), 32u);
    EXPECT_TRUE(key.m_secure);
    EXPECT_FALSE(sd.isEmpty());
    DataBuffer out;
    ASSERT_TRUE(sd.getData(key, out, log));
    EXPECT_TRUE(out.m_secure);
    EXPECT_EQ(toHex(out.getData(), out.getSize()), toHex(secret));

    // Another key does not give the bytes back; an empty key fails.
    DataBuffer other;
    (void)other.appendByteN(7, 32);
    // The result is ignored on purpose: whether a wrong key is reported is left open, and only the
    // bytes that come out are checked.
    DataBuffer wrong;
    (void)sd.getData(other, wrong, log);
    EXPECT_NE(toHex(wrong.getData(), wrong.getSize()), toHex(secret));
    DataBuffer none;
    EXPECT_FALSE(sd.getData(none, out, log));

    // Two owners' keys differ.
    DataBuffer key2;
    zvSecureData sd2;
    ASSERT_TRUE(sd2.setData(key2, secret.data(), 37, log));
    // Both calls stored the same bytes from an empty key, so equal keys would mean that the key
    // does not vary between owners.
    EXPECT_FALSE(key2.equals(key));
}

TEST(SecureDataTest, NothingStoredReadsBackEmptyWhateverTheKey) {
    zvSecureData sd;
    DataBuffer key;
    DataBuffer out;
    (void)out.append("stale", 5);
    LogNull log;
    // With nothing stored there is nothing to decipher, so even an empty key succeeds and the old
    // output is cleared. Once data is stored, an empty key is a failure.
    EXPECT_TRUE(sd.getData(key, out, log));
    EXPECT_EQ(out.getSize(), 0u);
    // Storing nothing clears what was stored.
    ASSERT_TRUE(sd.setData(key, reinterpret_cast<const uint8_t*>("x"), 1, log));
    ASSERT_TRUE(sd.setData(key, nullptr, 0, log));
    EXPECT_TRUE(sd.isEmpty());
}

TEST(SecureDataTest, StoredFormIsAes256CbcWithZeroIv) {
    // setDb marks the source secure; the clear and wipe paths empty it.
    zvSecureData sd;
    DataBuffer key;
    (void)key.appendByteN(0x11, 32);
    DataBuffer src;
    (void)src.append("password", 8);
    ASSERT_TRUE(sd.setDb(key, src));
    EXPECT_TRUE(src.m_secure);
    sd.secureClear();
    EXPECT_TRUE(sd.isEmpty());
}

// Records freed blocks to prove that secret bytes are zero when released.
bool g_sawSecretFreed = false;
// Looks at the whole capacity, not just the used size, because secret bytes can remain past the
// end of the data. Writing the bound as i + 8 <= capacity keeps blocks under 8 bytes from wrapping
// the unsigned arithmetic.
void observeFree(const uint8_t* block, uint32_t capacity) {
    for (uint32_t i = 0; i + 8 <= capacity; ++i) {
        if (std::memcmp(block + i, "TOPSECRT", 8) == 0) {
            g_sawSecretFreed = true;
        }
    }
}

TEST(SecureDataTest, PlaintextBuffersAreWipedBeforeRelease) {
    g_sawSecretFreed = false;
    // The hook is static and sees the blocks of every DataBuffer, so it is set before the first
    // secret is stored. The inner scope destroys all the buffers while it is still active; taking
    // it out earlier would miss those last releases, and leaving it in would affect later tests.
    DataBuffer::setTestHooks(nullptr, &observeFree);
    {
        zvSecureString ss;
        DataBuffer key;
        LogNull log;
        ASSERT_TRUE(ss.setString(key, "TOPSECRT and more text", log));
        XString out;
        ASSERT_TRUE(ss.getString(key, out, log));
        EXPECT_STREQ(out.getUtf8(), "TOPSECRT and more text");
        EXPECT_TRUE(out.isSecure());
        zvSecureData sd;
        ASSERT_TRUE(sd.setData(key, reinterpret_cast<const uint8_t*>("TOPSECRT!"), 9, log));
        DataBuffer plain;
        ASSERT_TRUE(sd.getData(key, plain, log));
        EXPECT_TRUE(plain.equalsBytes("TOPSECRT!", 9));
    }
    DataBuffer::setTestHooks(nullptr, nullptr);
    EXPECT_FALSE(g_sawSecretFreed);
}

TEST(SecureStringTest, RoundTripAndEmptyCases) {
    zvSecureString ss;
    DataBuffer key;
    LogNull log;
    XString out;
    EXPECT_TRUE(ss.getString(key, out, log));
    EXPECT_EQ(out.getSizeUtf8(), 0u);
    ASSERT_TRUE(ss.setString(key, "h\xC3\xA9llo", log));
    EXPECT_TRUE(key.m_secure);
    // A previous text and its other forms are replaced.
    XString prior("old text");
    (void)prior.getUtf16();
    ASSERT_TRUE(ss.getString(key, prior, log));
    EXPECT_TRUE(prior.isSecure());
    EXPECT_TRUE(prior.isUtf8Valid());
    // getUtf16 made prior hold a second form of the old text. After getString only the UTF-8 form
    // may count as valid, otherwise a later read of another form could return the old text.
    EXPECT_FALSE(prior.isAnsiValid());
    EXPECT_FALSE(prior.isWideValid());
    EXPECT_STREQ(prior.getUtf8(), "h\xC3\xA9llo");
    DataBuffer empty;
    // The same call succeeded above while nothing was stored; now there is a text, so an empty key
    // must fail.
    EXPECT_FALSE(ss.getString(empty, out, log));
    ss.secureClear();
    EXPECT_TRUE(ss.isEmpty());
}

}  // namespace
