#pragma once
// The state of the HTTP object's one background call and its guard.

#include <cstdint>

#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArray.h"
#include "core/io/EventHistorian.h"
#include "core/log/zvLogger.h"
#include "core/text/XString.h"

namespace zavora {

class LogBase;
class RefCountedObject;

// A public method of the HTTP object can run on a thread of the object's own
// instead of the caller's ("background mode"). This base holds that one
// call: running and finished flags, the method code, the copied arguments,
// the results and the call's own log; and it guards the object: while a
// background method runs, the methods that could touch the connection pool
// are refused.
//
// States: idle (not running, finished; after construction), running (an
// entry stored its arguments and started the thread), start failed (neither
// flag set). The flags are written under the owning object's lock; a poller
// without the lock sees each one old or new (atomic bytes).
//
// The event historian is the progress sink of every request of the object,
// background or not.
class _clsBgTask {
public:
    _clsBgTask();
    virtual ~_clsBgTask();
    _clsBgTask(const _clsBgTask&) = delete;
    _clsBgTask& operator=(const _clsBgTask&) = delete;

    // Deletes every argument item.
    void clearArgs();
    // Each appends one item: a copy of the text or bytes, a ZavoraInt (a bool
    // as -1 or 0), or a holder taking over one reference the caller already
    // added. When memory runs out nothing is appended (an object's reference
    // is then released).
    void pushArgString(const XString& text);
    void pushArgBytes(const DataBuffer& data);
    void pushArgInt(int32_t value);
    void pushArgBool(bool value);
    void pushArgObject(RefCountedObject* obj);

    // The item at index, or null (out of range, damaged).
    ZavoraObject* getArg(int32_t index);
    // Copy of a string (bytes) item into out; false with out cleared when the
    // item is absent or of another kind.
    bool getArgString(int32_t index, XString& out);
    bool getArgBytes(int32_t index, DataBuffer& out);
    // An int item's value is not 0; false without an item.
    bool getArgBool(int32_t index);
    // An int item's value; 0 without an item.
    int32_t getArgInt(int32_t index);
    // The held object with one more reference (the caller releases it); null
    // without an object item.
    RefCountedObject* getArgObject(int32_t index);

    // True when no background method runs; otherwise the error "Cannot do
    // this while background HTTP task on this object instance is running.",
    // the current log context is closed and false.
    bool checkNotRunning(LogBase& log);

    bool isBgRunning() const { return m_bgRunning.load(); }
    bool isBgFinished() const { return m_bgFinished.load(); }
    // Both flags at once, as every transition sets them.
    void setBgRunningFinished(bool running, bool finished) {
        m_bgRunning.store(running);
        m_bgFinished.store(finished);
    }

    std::atomic<bool> m_bgRunning{false};
    std::atomic<bool> m_bgFinished{true};
    std::atomic<bool> m_bgResultSuccess{false};
    ExtPtrArray m_bgArgs;
    int32_t m_bgMethodCode = 0;
    bool m_useBgThread = false;
    XString m_bgResultString;
    DataBuffer m_bgResultData;
    int32_t m_bgResultInt = 0;
    _zvLogger m_bgLog;
    EventHistorian m_eventHistorian;
};

}  // namespace zavora
