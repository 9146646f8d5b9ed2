/*
 * Supplies the default answers of the application events, so that a subclass need override just
 * the ones it cares about. The number helpers format a value as decimal text and send it through
 * the virtual ProgressNote, where a subclass receives it. fireProgressNote is the guarded way in
 * for callers that hold a bare pointer: it checks its arguments and swallows what a handler
 * throws.
 */
#include "core/io/ProgressEvent.h"

#include <charconv>

namespace zavora {

namespace {

// False means carry on. A null pointer is passed over, so the default handlers accept a call
// without a flag.
inline void clearFlag(bool* abort) {
    if (abort != nullptr) {
        *abort = false;
    }
}

}  // namespace

ProgressEvent::ProgressEvent() : m_eventMark(kEventMark) {}

// The volatile store keeps the compiler from dropping a write to an object that is about to end.
// Zero differs from kEventMark, so isEventValid no longer holds.
ProgressEvent::~ProgressEvent() { *static_cast<volatile uint32_t*>(&m_eventMark) = 0; }

void ProgressEvent::PercentDone(uint32_t, bool* abort) { clearFlag(abort); }
void ProgressEvent::AbortQuery(bool* abort) { clearFlag(abort); }
void ProgressEvent::ProgressNote(const char*, const char*) {}
void ProgressEvent::TaskEnded(ClsBase*) {}
void ProgressEvent::TextNotice(const char*) {}
void ProgressEvent::DataNotice(const void*, uint32_t) {}
void ProgressEvent::SendRate(uint64_t, uint32_t) {}
void ProgressEvent::ReceiveRate(uint64_t, uint32_t) {}
void ProgressEvent::AuxEvent1(int64_t, bool* abort) { clearFlag(abort); }
void ProgressEvent::AuxEvent2(int64_t, int64_t) {}
void ProgressEvent::AuxEvent3(int64_t, bool* abort) { clearFlag(abort); }
void ProgressEvent::AuxEvent4(int64_t, bool* abort) { clearFlag(abort); }
void ProgressEvent::AuxEvent5(int64_t, int64_t) {}
void ProgressEvent::AuxEvent6(int64_t, bool* abort) { clearFlag(abort); }
void ProgressEvent::AuxEvent7(int64_t, bool* abort) { clearFlag(abort); }
void ProgressEvent::AuxEvent8(int64_t, bool* abort) { clearFlag(abort); }
void ProgressEvent::HttpChunkedStart() {}
void ProgressEvent::HttpReceiveStart() {}
void ProgressEvent::HttpReceiveEnd(bool) {}
void ProgressEvent::HttpSendStart() {}
void ProgressEvent::HttpSendEnd(bool) {}
void ProgressEvent::HttpRedirect(const char*, const char*, bool* abort) { clearFlag(abort); }
// The flag is not written here, so a caller that reads it afterwards must set it beforehand.
void ProgressEvent::AuxEvent9(int64_t, int64_t, bool, bool*) {}
void ProgressEvent::AuxEvent10(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int32_t) {}
void ProgressEvent::AuxEvent11(const char*, int64_t, bool* abort) { clearFlag(abort); }
void ProgressEvent::AuxEvent12(const char*, bool* abort) { clearFlag(abort); }
void ProgressEvent::AuxEvent13(const char*, int64_t, bool* abort) { clearFlag(abort); }
void ProgressEvent::AuxEvent14(const char*, int64_t, bool* abort) { clearFlag(abort); }
void ProgressEvent::AuxEvent15(const char*, int64_t, int64_t, bool* abort) { clearFlag(abort); }
void ProgressEvent::AuxEvent16(const char*, int64_t, int64_t, int32_t, bool* abort) {
    clearFlag(abort);
}
void ProgressEvent::AuxEvent17(const char*, int64_t, int64_t, int32_t) {}
void ProgressEvent::AuxEvent18(const char*, int64_t, int64_t, int32_t, bool* abort) {
    clearFlag(abort);
}
void ProgressEvent::AuxEvent19() {}
void ProgressEvent::AuxEvent20() {}
void ProgressEvent::AuxEvent21() {}
void ProgressEvent::AuxEvent22() {}
void ProgressEvent::AuxEvent23() {}
void ProgressEvent::AuxEvent24() {}

void ProgressEvent::infoUInt64(const char* name, uint64_t value) {
    // A fixed buffer: this runs on the per-chunk path of the rate meter.
    char text[24];
    // The largest value, 18446744073709551615, has 20 digits and fits the 23 characters offered,
    // so the result needs no error check. to_chars writes no terminator; the byte held back takes
    // it.
    std::to_chars_result r = std::to_chars(text, text + sizeof(text) - 1, value);
    *r.ptr = '\0';
    // The text lives in this stack frame, so a handler that keeps it must copy it. Exceptions pass
    // through to the caller.
    ProgressNote(name, text);
}

void ProgressEvent::infoUInt32(const char* name, uint32_t value) { infoUInt64(name, value); }

void fireProgressNote(ProgressEvent* event, const char* name, const char* value) {
    // The null test on event must come before isEventValid, which reads the object.
    if (event == nullptr || name == nullptr || value == nullptr || !event->isEventValid()) {
        return;
    }
    try {
        event->ProgressNote(name, value);
    } catch (...) {
        // An application handler that throws is ignored.
    }
}

}  // namespace zavora
