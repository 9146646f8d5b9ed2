/*
 * Supplies the progress tests with an event that logs its callbacks into public vectors and
 * counters, and with a tick source that moves only when told to. A test sets the answer flags,
 * drives a monitor, then compares what was recorded. The clock value is shared by all FakeClock
 * objects, so use one at a time and create it before the monitor that reads it.
 */
#pragma once
// Event objects and a settable clock shared by the progress tests.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/io/ProgressEvent.h"
#include "core/os/Clock.h"

namespace zvtest {

// Records what reaches it; answers PercentDone/AbortQuery as configured.
class RecordingEvent : public zavora::ProgressEvent {
public:
    void PercentDone(uint32_t percent, bool* abort) override {
        percents.push_back(percent);
        // The abort flag is set before the throw, so a caller that kept it after catching the
        // exception would stop wrongly.
        if (throwOnPercent) {
            *abort = true;
            throw 1;
        }
        *abort = abortOnPercent;
    }
    void AbortQuery(bool* abort) override {
        ++abortQueries;
        if (throwOnQuery) {
            *abort = true;
            throw 1;
        }
        *abort = abortOnQuery;
    }
    void ProgressNote(const char* name, const char* value) override {
        notes.push_back(std::string(name) + "=" + value);
    }
    void SendRate(uint64_t bytes, uint32_t rate) override {
        rates.push_back("send " + std::to_string(bytes) + " " + std::to_string(rate));
    }
    void ReceiveRate(uint64_t bytes, uint32_t rate) override {
        rates.push_back("recv " + std::to_string(bytes) + " " + std::to_string(rate));
    }
    // Answers with an abort whatever the flags say.
    void HttpRedirect(const char* from, const char* to, bool* abort) override {
        notes.push_back(std::string("redirect ") + from + " " + to);
        *abort = true;
    }
    void AuxEvent11(const char*, int64_t, bool*) override { ++aux11; }

    std::vector<uint32_t> percents;
    int abortQueries = 0;
    int aux11 = 0;
    std::vector<std::string> notes;
    std::vector<std::string> rates;
    bool abortOnPercent = false;
    bool abortOnQuery = false;
    bool throwOnPercent = false;
    bool throwOnQuery = false;
};

// A tick count set by the test, installed for the life of the object.
class FakeClock {
public:
    explicit FakeClock(uint32_t start) {
        // The value is stored before the hook is installed, so no reader sees an earlier test's
        // time.
        now().store(start);
        zavora::os::setTickSourceForTest(&tick);
    }
    ~FakeClock() { zavora::os::setTickSourceForTest(nullptr); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    void set(uint32_t t) { now().store(t); }
    void advance(uint32_t ms) { now().fetch_add(ms); }

private:
    // The hook takes a plain function, which carries no object, so the value has to be static.
    static std::atomic<uint32_t>& now() {
        static std::atomic<uint32_t> value{0};
        return value;
    }
    static uint32_t tick() { return now().load(); }
};

}  // namespace zvtest
