/*
 * Checks that the computer name is non-empty, repeats between calls and, where the hostname
 * command exists and succeeds, equals its output.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/os/SysInfo.h"
#include "support/Hex.h"

namespace {

TEST(SysInfo, ComputerNameIsTheHostNameAndStable) {
    std::string name = zavora::os::computerNameUtf8();
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(zavora::os::computerNameUtf8(), zavora::os::computerNameUtf8());
    if (zvtest::haveCommand("hostname")) {
        bool ok = false;
        std::string out = zvtest::runCommand("hostname", &ok);
        // The command ends its output with a newline, which the name lacks.
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
            out.pop_back();
        }
        if (ok) {
            EXPECT_EQ(name, out);
        }
    }
}

}  // namespace
