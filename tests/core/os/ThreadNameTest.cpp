// Names of the library's threads, read back from the system.

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

#include "core/os/ThreadName.h"

namespace {

// Sets and reads the name inside a short-lived thread, so the test runner's own thread keeps its
// name. An empty result means the read-back failed.
std::string nameSeenBy(const char* toSet) {
    std::string seen;
    std::thread t([&] {
        zavora::os::setCurrentThreadName(toSet);
        char buf[64] = {};
        if (pthread_getname_np(pthread_self(), buf, sizeof(buf)) == 0) {
            seen = buf;
        }
    });
    // The join comes before seen is read: the thread writes it without a lock.
    t.join();
    return seen;
}

TEST(ThreadName, SetAndCut) {
    EXPECT_EQ(nameSeenBy("zvpool-w7"), "zvpool-w7");
    EXPECT_EQ(nameSeenBy("exactly15chars!"), "exactly15chars!");
    // The system keeps 15 bytes; a longer name is cut, not refused.
    EXPECT_EQ(nameSeenBy("zvpool-manager-and-more"), "zvpool-manager-");
}

// All three calls run on one thread, since a name belongs to its thread; a null or empty argument
// must leave the first name standing.
TEST(ThreadName, NullOrEmptyLeavesTheName) {
    std::string before = nameSeenBy("keep-me");
    std::string seen;
    std::thread t([&] {
        zavora::os::setCurrentThreadName("keep-me");
        zavora::os::setCurrentThreadName(nullptr);
        zavora::os::setCurrentThreadName("");
        char buf[64] = {};
        pthread_getname_np(pthread_self(), buf, sizeof(buf));
        seen = buf;
    });
    t.join();
    EXPECT_EQ(before, "keep-me");
    EXPECT_EQ(seen, "keep-me");
}

}  // namespace
