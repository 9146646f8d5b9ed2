#pragma once
// Helpers shared by the socket tests: a fake clock whose sleeps advance it,
// progress events, and a scripted resolver installed behind getaddrinfo.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/io/ProgressEvent.h"
#include "core/os/Clock.h"
#include "core/os/Socket.h"
#include "support/Peer.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace zvtest {

// A tick count set by the test whose sleeps advance it instead of waiting;
// every sleep is recorded. Installed for the life of the object.
class SleepingFakeClock {
public:
    explicit SleepingFakeClock(uint32_t start) {
        state().now.store(start);
        {
            std::lock_guard<std::mutex> lock(state().mu);
            state().sleeps.clear();
        }
        zavora::os::setTickSourceForTest(&tick);
        zavora::os::setSleepHookForTest(&sleep);
    }
    ~SleepingFakeClock() {
        zavora::os::setSleepHookForTest(nullptr);
        zavora::os::setTickSourceForTest(nullptr);
    }
    SleepingFakeClock(const SleepingFakeClock&) = delete;
    SleepingFakeClock& operator=(const SleepingFakeClock&) = delete;

    void set(uint32_t t) { state().now.store(t); }
    void advance(uint32_t ms) { state().now.fetch_add(ms); }
    uint32_t now() const { return state().now.load(); }
    std::vector<uint32_t> sleeps() const {
        std::lock_guard<std::mutex> lock(state().mu);
        return state().sleeps;
    }
    uint32_t totalSlept() const {
        uint32_t t = 0;
        for (uint32_t s : sleeps()) {
            t += s;
        }
        return t;
    }
    void clearSleeps() {
        std::lock_guard<std::mutex> lock(state().mu);
        state().sleeps.clear();
    }

private:
    struct State {
        std::atomic<uint32_t> now{0};
        std::mutex mu;
        std::vector<uint32_t> sleeps;
    };
    static State& state() {
        static State s;
        return s;
    }
    static uint32_t tick() { return state().now.load(); }
    static void sleep(uint32_t ms) {
        {
            std::lock_guard<std::mutex> lock(state().mu);
            state().sleeps.push_back(ms);
        }
        state().now.fetch_add(ms);
    }
};

// Counts abort queries and answers them as told; records progress notes.
class AbortingEvent : public zavora::ProgressEvent {
public:
    void AbortQuery(bool* abort) override {
        queries.fetch_add(1);
        *abort = abortAfter.load() >= 0 && queries.load() > abortAfter.load();
    }
    void ProgressNote(const char* name, const char* value) override {
        std::lock_guard<std::mutex> lock(mu);
        notes.push_back(std::string(name) + "=" + value);
    }
    std::vector<std::string> getNotes() {
        std::lock_guard<std::mutex> lock(mu);
        return notes;
    }
    // Abort once more than this many queries were made; -1 never.
    std::atomic<int> abortAfter{-1};
    std::atomic<int> queries{0};

private:
    std::mutex mu;
    std::vector<std::string> notes;
};

// A resolver installed behind os::getAddrInfo for the life of the object. It
// records every host asked, waits the configured delay and answers from a
// table of names (IPv4 or IPv6 address texts), or "no such host". A held name
// is answered only once releaseHeld() is called (or the resolver ends).
class ScriptedResolver {
public:
    ScriptedResolver() {
        current().store(this);
        zavora::os::setAddrInfoResolverForTest(&resolve);
    }
    ~ScriptedResolver() {
        zavora::os::setAddrInfoResolverForTest(nullptr);
        releaseHeld();
        // Lookups that outlived their caller may still be sleeping.
        for (int i = 0; i < 600 && inFlight.load() > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        current().store(nullptr);
    }
    ScriptedResolver(const ScriptedResolver&) = delete;
    ScriptedResolver& operator=(const ScriptedResolver&) = delete;

    void answer(const std::string& host, const std::string& ip) {
        std::lock_guard<std::mutex> lock(mu);
        table.emplace_back(host, ip);
    }
    void hold(const std::string& host) {
        std::lock_guard<std::mutex> lock(mu);
        held.push_back(host);
    }
    void releaseHeld() {
        {
            std::lock_guard<std::mutex> lock(mu);
            released = true;
        }
        releasedCv.notify_all();
    }
    std::vector<std::string> asked() {
        std::lock_guard<std::mutex> lock(mu);
        return hosts;
    }
    // Waits until no lookup is running (bounded by timeoutMs).
    bool waitIdle(int timeoutMs) {
        for (int waited = 0; inFlight.load() > 0; waited += 5) {
            if (waited >= timeoutMs) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    std::atomic<int> delayMs{0};
    std::atomic<int> inFlight{0};
    std::atomic<int> finished{0};

private:
    static std::atomic<ScriptedResolver*>& current() {
        static std::atomic<ScriptedResolver*> r{nullptr};
        return r;
    }
    static uint32_t resolve(const char* host, const char* service,
                            const zavora::os::AddrHints& hints, zavora::os::AddrInfo** out);

    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> table;
    std::vector<std::string> hosts;
    std::vector<std::string> held;
    bool released = false;
    std::condition_variable releasedCv;
};

}  // namespace zvtest
