/*
 * Checks the translation from errno to Windows error numbers and from those numbers to English
 * messages. A table runs each errno through both steps, and further tests cover values without a
 * mapping, the shortcut that reads errno itself, and the form of every message found in a range of
 * codes.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "core/os/ErrorText.h"

namespace {

using namespace zavora::os;

TEST(ErrorText, ErrnoMapsToTheWindowsNumberAndText) {
    struct Case {
        int err;
        uint32_t code;
        const char* text;
    };
    const Case cases[] = {
        {0, 0, "The operation completed successfully."},
        {ENOENT, 2, "The system cannot find the file specified."},
        {ENOTDIR, 3, "The system cannot find the path specified."},
        {EACCES, 5, "Access is denied."},
        {EBADF, 6, "The handle is invalid."},
        {EEXIST, 80, "The file exists."},
        {EINVAL, 87, "The parameter is incorrect."},
        {ENOSPC, 112, "There is not enough space on the disk."},
        {ENOTEMPTY, 145, "The directory is not empty."},
        {ENAMETOOLONG, 206, "The filename or extension is too long."},
        {EAGAIN, 10035, "A non-blocking socket operation could not be completed immediately."},
        {ECONNRESET, 10054, "An existing connection was forcibly closed by the remote host."},
        {ECONNREFUSED, 10061,
         "No connection could be made because the target machine actively refused it."},
        {EHOSTUNREACH, 10065, "A socket operation was attempted to an unreachable host."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(errnoToWinError(c.err), c.code);
        ASSERT_NE(winErrorMessage(c.code), nullptr);
        EXPECT_STREQ(winErrorMessage(c.code), c.text);
    }
    // These two numbers are looked up directly, since no errno in the table above leads to them.
    EXPECT_STREQ(winErrorMessage(11001), "No such host is known.");
    EXPECT_STREQ(winErrorMessage(32),
                 "The process cannot access the file because it is being used by another "
                 "process.");
}

TEST(ErrorText, UnmappedErrnoKeepsItsValueWithoutText) {
    // An unmapped errno is kept in the low bits under a high marker bit: EDOM, 33 on Linux,
    // becomes 0x20000021, far from the numbers in the table.
    EXPECT_EQ(errnoToWinError(EDOM), 0x20000000u | EDOM);
    EXPECT_EQ(winErrorMessage(0x20000000u | EDOM), nullptr);
    EXPECT_EQ(winErrorMessage(999999), nullptr);
}

TEST(ErrorText, LastErrorReadsErrno) {
    errno = ENOENT;
    EXPECT_EQ(lastWinError(), 2u);
    errno = 0;
}

TEST(ErrorText, EveryTextIsOneTrimmedSentence) {
    // The range takes in the socket errors from 10035 up to 11001 as well as the low system codes;
    // numbers without a text are skipped.
    for (uint32_t code = 0; code < 12000; ++code) {
        const char* t = winErrorMessage(code);
        if (t == nullptr) {
            continue;
        }
        size_t n = std::strlen(t);
        // This has to stop the test on an empty text, because t[n - 1] below would then read
        // before the string.
        ASSERT_GT(n, 1u) << code;
        EXPECT_EQ(t[n - 1], '.') << code;
        EXPECT_EQ(std::strpbrk(t, "\r\n"), nullptr) << code;
    }
}

}  // namespace
