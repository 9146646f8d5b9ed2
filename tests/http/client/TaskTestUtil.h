#pragma once
// Helpers of the task and thread-pool tests: a public object whose method is
// a test function, gates between the test and its tasks, waits with a bound,
// and replacement clocks.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/ClsBase.h"
#include "core/text/XString.h"
#include "task/pool/ClsTask.h"
#include "support/WaitUntil.h"

namespace zvtest {

// A public object whose one "method" is the function it was made with. The
// task function below calls it with the task, as an asynchronous method's
// task function calls the real method.
class FnCaller : public zavora::ClsBase {
public:
    using Fn = std::function<bool(FnCaller&, zavora::ClsTask*)>;

    static FnCaller* createNew(Fn fn) {
        FnCaller* c = new (std::nothrow) FnCaller();
        if (c != nullptr) {
            c->m_fn = std::move(fn);
        }
        return c;
    }

    // The task function given to ClsTask::setTaskFunction.
    static bool taskFunction(zavora::ClsBase* caller, zavora::ClsTask* task) {
        auto* self = static_cast<FnCaller*>(caller);
        self->calls.fetch_add(1);
        return self->m_fn(*self, task);
    }

    std::atomic<int> calls{0};

private:
    Fn m_fn;
};

// A task in status 2 that runs `caller`'s function. The test owns the
// creator's reference.
inline zavora::ClsTask* loadedTask(FnCaller* caller) {
    zavora::ClsTask* t = zavora::ClsTask::createNew();
    if (t != nullptr) {
        t->setTaskFunction(caller, &FnCaller::taskFunction);
    }
    return t;
}

// A gate tasks wait at until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_open; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

// Permits handed out one at a time: each waiting task takes one and goes on.
class Permits {
public:
    void take() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_count > 0; });
        --m_count;
    }
    void give(int n = 1) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_count += n;
        }
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_count = 0;
};

// Milliseconds of the steady clock (the tests' own time, independent of the
// library's platform clock).
inline uint32_t realMs() {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// A platform clock the test moves forward by hand, on top of real time.
inline std::atomic<uint32_t> g_clockOffset{0};
inline uint32_t offsetTicks() { return realMs() + g_clockOffset.load(); }

// A platform clock that runs 100 times faster than real time: 30 s pass in
// 300 ms.
inline uint32_t fastTicks() { return realMs() * 100u; }

// The text of an object's log (its last-error text).
inline std::string logText(zavora::ClsBase& obj) {
    zavora::XString x;
    obj.getErrorLogText(x);
    return x.getUtf8();
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// True for "2023-04-04T10:15:30.125": the pool log's time stamp.
inline bool isPoolLogStamp(const std::string& s) {
    static const char kForm[] = "dddd-dd-ddTdd:dd:dd.ddd";
    if (s.size() != sizeof(kForm) - 1) {
        return false;
    }
    for (size_t i = 0; i < s.size(); ++i) {
        bool ok = kForm[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == kForm[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

// True for a pool log line: "<stamp> ThreadPool: <text>" or
// "<stamp> Thread <n>: <text>" with n from 1 and a text that is not empty.
inline bool isPoolLogLine(const std::string& line) {
    if (line.size() < 24 || !isPoolLogStamp(line.substr(0, 23)) || line[23] != ' ') {
        return false;
    }
    std::string rest = line.substr(24);
    size_t textAt;
    if (rest.rfind("ThreadPool: ", 0) == 0) {
        textAt = 12;
    } else if (rest.rfind("Thread ", 0) == 0) {
        size_t i = 7;
        if (i >= rest.size() || rest[i] < '1' || rest[i] > '9') {
            return false;
        }
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
            ++i;
        }
        if (rest.compare(i, 2, ": ") != 0) {
            return false;
        }
        textAt = i + 2;
    } else {
        return false;
    }
    return rest.size() > textAt;
}

inline size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace zvtest
