#pragma once
// Public wrappers of a task for multibyte (UTF-8 or ANSI) and UTF-16 texts.

#include <cstdint>

#include "task/wrap/ZvObject.h"

namespace zavora {

class ClsBase;
class ClsTask;

// Base of the multibyte wrappers: the implementation with one reference, the
// UTF-8 flag (texts are UTF-8 when set, else ANSI; off by default) and the
// ring of result texts.
class ZvMultiByteBase : public ZvObject {
public:
    static constexpr uint32_t kMark = 0x81f0ca3bu;

    ZvMultiByteBase() = default;
    // Clears the mark.
    ~ZvMultiByteBase() override;

    const char* lastErrorText();
    bool m_utf8 = false;

protected:
    void releaseImpl();

    ClsBase* m_base = nullptr;
    ZvResultRing m_results;
    uint32_t m_mark = kMark;
};

// Base of the UTF-16 wrappers.
class ZvUtf16Base : public ZvObject {
public:
    ZvUtf16Base() = default;
    ~ZvUtf16Base() override = default;

    const char16_t* lastErrorText();

protected:
    void releaseImpl();

    ClsBase* m_base = nullptr;
    ZvResultRing m_results;
};

// A task for multibyte callers (see ZvTaskW for the operations).
class ZvTask : public ZvMultiByteBase {
public:
    ZvTask();
    ~ZvTask() override;
    // Takes over the caller's reference; a null task, or the one already
    // held, is ignored.
    void attachTask(ClsTask* task);
    bool Run();
    bool Cancel();
    bool Finished();
    uint32_t PercentDone();
    int32_t StatusValue();
    bool GetResultBool();

private:
    ClsTask* task();
};

// A task for UTF-16 callers.
class ZvTaskU : public ZvUtf16Base {
public:
    ZvTaskU();
    ~ZvTaskU() override;
    void attachTask(ClsTask* task);
    bool Run();
    bool Cancel();
    bool Finished();
    uint32_t PercentDone();
    int32_t StatusValue();
    bool GetResultBool();

private:
    ClsTask* task();
};

}  // namespace zavora
