/*
 * Forwards library events to an application's callback object or function record, picking the form
 * by an integer kind. Each event method clears its abort flag if it has one, then passes a lambda
 * to withTarget, which locks the weak pointer, runs the lambda and swallows exceptions. The lambda
 * casts the untyped target according to the kind, so the kind must match the object's real family.
 * Common events go through the family's root class, while the others need a checked cast to a
 * derived class. Texts are converted from UTF-8 for the wide and UTF-16 forms, and an event that
 * the kind does not take is dropped.
 */
#include "task/wrap/PevCallbackRouter.h"

#include <new>

#include "core/base/ClsBase.h"
#include "core/base/zvWeakPtr.h"
#include "core/text/XString.h"
#include "task/pool/ClsTask.h"
#include "task/wrap/ZvCallbacks.h"
#include "task/wrap/ZvTask.h"
#include "task/wrap/ZvTaskW.h"

namespace zavora {

namespace {

// The ranges leave gaps, such as 0, 10 and 18 to 20. A kind in a gap matches none of these tests,
// so the event calls nothing and its abort flag stays false.
bool narrowKind(int32_t k) { return k >= 1 && k <= 7; }
bool wideKind(int32_t k) { return k >= 11 && k <= 17; }
bool u16Kind(int32_t k) { return k >= 21 && k <= 27; }
bool fnKind(int32_t k) { return k == 8 || k == 9; }

void clearAbort(bool* abort) {
    if (abort != nullptr) {
        *abort = false;
    }
}

// A UTF-8 text in the wide and UTF-16 forms the callbacks take.
class Texts {
public:
    // A null text becomes an empty one here, so wide and UTF-16 callbacks get an empty string
    // where narrow ones are handed the caller's pointer unchanged.
    explicit Texts(const char* utf8) { m_x.setFromUtf8(utf8 != nullptr ? utf8 : ""); }
    // Reads 32-bit units as wchar_t, which requires a platform where wchar_t is 32 bits wide.
    const wchar_t* wide() { return reinterpret_cast<const wchar_t*>(m_x.getUtf32()); }
    const char16_t* u16() { return m_x.getUtf16(); }

private:
    XString m_x;
};

// The narrow (wide) callback object of family class F, or null.
template <class F>
F* narrowAs(void* t) {
    // The first cast must name the root type that the pointer had when it became void*, because a
    // void* carries no type to adjust from. The dynamic_cast then gives null if the object is not
    // really an F, and callers skip the event.
    return dynamic_cast<F*>(static_cast<ZvProgress*>(t));
}
template <class F>
F* wideAs(void* t) {
    return dynamic_cast<F*>(static_cast<ZvProgressW*>(t));
}

}  // namespace

// The router takes its own reference and the destructor gives it back, so the caller keeps the one
// it had. A null target is allowed and makes every event do nothing beyond clearing its abort
// flag.
PevCallbackRouter::PevCallbackRouter(_zvWeakPtr* target, int32_t kind)
    : m_kind(kind), m_target(target) {
    if (m_target != nullptr) {
        m_target->incRefCount();
    }
}

PevCallbackRouter::~PevCallbackRouter() {
    if (m_target != nullptr) {
        m_target->decRefCount();
        m_target = nullptr;
    }
    m_kind = 0;
}

PevCallbackRouter* PevCallbackRouter::createNew(_zvWeakPtr* target, int32_t kind) {
    return new (std::nothrow) PevCallbackRouter(target, kind);
}

// Runs fn on the locked target, or returns without calling it when there is no weak pointer or its
// object is gone. The lock is held for the whole callback, so the object cannot be destroyed under
// it.
template <class Fn>
void PevCallbackRouter::withTarget(Fn fn) {
    if (m_target == nullptr) {
        return;
    }
    void* t = m_target->lockPtr();
    if (t == nullptr) {
        return;
    }
    try {
        fn(t);
    } catch (...) {
        // The application's exception stays on its side.
    }
    // Reached after a normal return and after a caught exception alike. Without the catch an
    // exception would leave the weak pointer locked, and destroying the callback object would then
    // wait on it.
    m_target->unlockPtr();
}

// ---- The common events ----

void PevCallbackRouter::PercentDone(uint32_t percent, bool* abort) {
    // Cleared before the target is looked up, so an event that is dropped reads as "do not abort".
    clearAbort(abort);
    const int32_t k = m_kind;
    const int32_t p = static_cast<int32_t>(percent);
    withTarget([&](void* t) {
        if (narrowKind(k)) {
            static_cast<ZvProgress*>(t)->PercentDone(p, abort);
        } else if (wideKind(k)) {
            static_cast<ZvProgressW*>(t)->PercentDone(p, abort);
        } else if (u16Kind(k)) {
            static_cast<ZvProgressU*>(t)->PercentDone(p, abort);
        } else if (fnKind(k)) {
            auto* f = static_cast<CallbackFunctionSet*>(t);
            int32_t r = 0;
            // Kind 8 takes the user-data function if it is set and otherwise falls back to the
            // plain one. Kind 9 fails the first test and uses the plain one. With neither set, r
            // stays 0 and the work goes on.
            if (k == 8 && f->percentDoneUd != nullptr) {
                r = f->percentDoneUd(p, f->userData);
            } else if (f->percentDone != nullptr) {
                r = f->percentDone(p);
            }
            if (abort != nullptr) {
                *abort = r != 0;
            }
        }
    });
}

void PevCallbackRouter::AbortQuery(bool* abort) {
    clearAbort(abort);
    const int32_t k = m_kind;
    withTarget([&](void* t) {
        if (narrowKind(k)) {
            static_cast<ZvProgress*>(t)->AbortCheck(abort);
        } else if (wideKind(k)) {
            static_cast<ZvProgressW*>(t)->AbortCheck(abort);
        } else if (u16Kind(k)) {
            static_cast<ZvProgressU*>(t)->AbortCheck(abort);
        } else if (fnKind(k)) {
            auto* f = static_cast<CallbackFunctionSet*>(t);
            int32_t r = 0;
            // Same choice as in PercentDone: the user-data variant for kind 8 when set, then the
            // plain function, then 0 for "do not abort".
            if (k == 8 && f->abortCheckUd != nullptr) {
                r = f->abortCheckUd(f->userData);
            } else if (f->abortCheck != nullptr) {
                r = f->abortCheck();
            }
            if (abort != nullptr) {
                *abort = r != 0;
            }
        }
    });
}

void PevCallbackRouter::ProgressNote(const char* name, const char* value) {
    const int32_t k = m_kind;
    withTarget([&](void* t) {
        if (narrowKind(k)) {
            static_cast<ZvProgress*>(t)->ProgressInfo(name, value);
        } else if (wideKind(k)) {
            // Converted inside the branch, so only kinds that need another encoding pay for it.
            // The named objects keep the converted texts alive until the callback returns.
            Texts n(name), v(value);
            static_cast<ZvProgressW*>(t)->ProgressInfo(n.wide(), v.wide());
        } else if (u16Kind(k)) {
            Texts n(name), v(value);
            static_cast<ZvProgressU*>(t)->ProgressInfo(n.u16(), v.u16());
        } else if (k == 8) {
            auto* f = static_cast<CallbackFunctionSet*>(t);
            if (f->progressInfoUd != nullptr) {
                f->progressInfoUd(name, value, f->userData);
            } else if (f->progressInfo != nullptr) {
                f->progressInfo(name, value);
            }
        } else if (k == 9) {
            // Kind 9 has its own branch because the same progressInfo pointer takes const void*
            // texts: UTF-8 for kind 8, wide here. The user-data variant is declared with char
            // texts and so is not used.
            auto* f = static_cast<CallbackFunctionSet*>(t);
            if (f->progressInfo != nullptr) {
                Texts n(name), v(value);
                f->progressInfo(n.wide(), v.wide());
            }
        }
    });
}

namespace {

// Hands the finished task to the application inside a temporary wrapper
// holding a reference of its own, with Run and Cancel refused meanwhile.
template <class Wrapper, class Call>
void handTask(ClsTask* task, Call call) {
    Wrapper w;
    // The extra reference is for the wrapper to own, so the wrapper going away does not use up the
    // caller's reference.
    task->incRefCount();
    w.attachTask(task);
    task->setInTaskCompletedCallback(true);
    try {
        call(w);
    } catch (...) {
        // The mark must come off on this path too, or the task would go on refusing Run and Cancel
        // after a callback that threw. The rethrown exception is then swallowed by withTarget.
        task->setInTaskCompletedCallback(false);
        throw;
    }
    task->setInTaskCompletedCallback(false);
}

}  // namespace

// Objects that are not tasks are dropped before the target is locked. The kind's width decides the
// wrapper type, and both function kinds, 8 and 9, get the narrow ZvTask.
void PevCallbackRouter::TaskEnded(ClsBase* obj) {
    const int32_t k = m_kind;
    ClsTask* task = dynamic_cast<ClsTask*>(obj);
    if (task == nullptr) {
        return;
    }
    withTarget([&](void* t) {
        if (narrowKind(k)) {
            handTask<ZvTask>(task, [&](ZvTask& w) { static_cast<ZvProgress*>(t)->TaskCompleted(w); });
        } else if (wideKind(k)) {
            handTask<ZvTaskW>(task,
                              [&](ZvTaskW& w) { static_cast<ZvProgressW*>(t)->TaskCompleted(w); });
        } else if (u16Kind(k)) {
            handTask<ZvTaskU>(task,
                              [&](ZvTaskU& w) { static_cast<ZvProgressU*>(t)->TaskCompleted(w); });
        } else if (fnKind(k)) {
            auto* f = static_cast<CallbackFunctionSet*>(t);
            handTask<ZvTask>(task, [&](ZvTask& w) {
                if (k == 8 && f->taskCompletedUd != nullptr) {
                    // The function gets the address of handTask's local wrapper, so the pointer is
                    // valid only until the function returns.
                    f->taskCompletedUd(&w, f->userData);
                } else if (f->taskCompleted != nullptr) {
                    f->taskCompleted(&w);
                }
            });
        }
    });
}

void PevCallbackRouter::TextNotice(const char* text) {
    const int32_t k = m_kind;
    withTarget([&](void* t) {
        if (narrowKind(k)) {
            static_cast<ZvProgress*>(t)->TextData(text);
        } else if (wideKind(k)) {
            Texts x(text);
            static_cast<ZvProgressW*>(t)->TextData(x.wide());
        } else if (u16Kind(k)) {
            Texts x(text);
            static_cast<ZvProgressU*>(t)->TextData(x.u16());
        } else if (fnKind(k)) {
            auto* f = static_cast<CallbackFunctionSet*>(t);
            if (f->textData == nullptr) {
                // Leaves only the lambda, so withTarget still unlocks the weak pointer.
                return;
            }
            // textData has no user-data variant, so both kinds share one pointer and differ only
            // in the encoding of the text.
            if (k == 8) {
                f->textData(text);
            } else {
                Texts x(text);
                f->textData(x.wide());
            }
        }
    });
}

void PevCallbackRouter::DataNotice(const void* data, uint32_t numBytes) {
    const int32_t k = m_kind;
    // The address travels as an integer and the length as the second value, so the application has
    // to cast the first back to a pointer. No copy is made here, so the bytes are the caller's
    // own.
    const int64_t v1 = static_cast<int64_t>(reinterpret_cast<intptr_t>(data));
    const int64_t v2 = numBytes;
    withTarget([&](void* t) {
        if (narrowKind(k)) {
            static_cast<ZvProgress*>(t)->BinaryData(v1, v2);
        } else if (wideKind(k)) {
            static_cast<ZvProgressW*>(t)->BinaryData(v1, v2);
        } else if (u16Kind(k)) {
            static_cast<ZvProgressU*>(t)->BinaryData(v1, v2);
        } else if (fnKind(k)) {
            auto* f = static_cast<CallbackFunctionSet*>(t);
            if (f->binaryData != nullptr) {
                f->binaryData(v1, v2);
            }
        }
    });
}

// ---- Rates ----

void PevCallbackRouter::SendRate(uint64_t byteCount, uint32_t bytesPerSec) {
    // The rate events are not on the root classes but declared separately in each family that has
    // them, so each kind needs its own cast. Kinds 2, 3, 7, 12, 13 and 17 take them. Function
    // records and UTF-16 objects have no place for rates, so the event is dropped for them.
    const int32_t k = m_kind;
    const int64_t n = static_cast<int64_t>(byteCount);
    withTarget([&](void* t) {
        if (k == 2) {
            if (auto* o = narrowAs<ZvTransferProgress>(t)) o->SendRate(n, bytesPerSec);
        } else if (k == 3) {
            if (auto* o = narrowAs<ZvHttpProgress>(t)) o->SendRate(n, bytesPerSec);
        } else if (k == 7) {
            if (auto* o = narrowAs<ZvRateProgress>(t)) o->SendRate(n, bytesPerSec);
        } else if (k == 12) {
            if (auto* o = wideAs<ZvTransferProgressW>(t)) o->SendRate(n, bytesPerSec);
        } else if (k == 13) {
            if (auto* o = wideAs<ZvHttpProgressW>(t)) o->SendRate(n, bytesPerSec);
        } else if (k == 17) {
            if (auto* o = wideAs<ZvRateProgressW>(t)) o->SendRate(n, bytesPerSec);
        }
    });
}

// Mirrors SendRate, with the same six kinds. The HTTP classes declare ReceiveRate before SendRate,
// the other families the reverse, which is one more reason to call through the exact class.
void PevCallbackRouter::ReceiveRate(uint64_t byteCount, uint32_t bytesPerSec) {
    const int32_t k = m_kind;
    const int64_t n = static_cast<int64_t>(byteCount);
    withTarget([&](void* t) {
        if (k == 2) {
            if (auto* o = narrowAs<ZvTransferProgress>(t)) o->ReceiveRate(n, bytesPerSec);
        } else if (k == 3) {
            if (auto* o = narrowAs<ZvHttpProgress>(t)) o->ReceiveRate(n, bytesPerSec);
        } else if (k == 7) {
            if (auto* o = narrowAs<ZvRateProgress>(t)) o->ReceiveRate(n, bytesPerSec);
        } else if (k == 12) {
            if (auto* o = wideAs<ZvTransferProgressW>(t)) o->ReceiveRate(n, bytesPerSec);
        } else if (k == 13) {
            if (auto* o = wideAs<ZvHttpProgressW>(t)) o->ReceiveRate(n, bytesPerSec);
        } else if (k == 17) {
            if (auto* o = wideAs<ZvRateProgressW>(t)) o->ReceiveRate(n, bytesPerSec);
        }
    });
}

// ---- Family 2 (narrow kind 2 only) ----

#define ZV_KIND2(call)                                            \
    withTarget([&](void* t) {                                     \
        if (m_kind == 2) {                                        \
            if (auto* o = narrowAs<ZvTransferProgress>(t)) o->call; \
        }                                                         \
    })

// The number in a callback's name is its place among the virtual operations after the destructor:
// the root class fills 1 to 8, Reserved9 follows, and this event lands on Value10. Kind 12 is left
// out because its class has only reserved operations where these events would go.
void PevCallbackRouter::AuxEvent1(int64_t v, bool* abort) {
    clearAbort(abort);
    ZV_KIND2(Value10(v, abort));
}
// There is no abort output in this event, so nothing is cleared and the application cannot stop
// the work from here.
void PevCallbackRouter::AuxEvent2(int64_t v1, int64_t v2) { ZV_KIND2(Values11(v1, v2)); }
void PevCallbackRouter::AuxEvent3(int64_t v, bool* abort) {
    clearAbort(abort);
    ZV_KIND2(Value13(v, abort));
}
void PevCallbackRouter::AuxEvent4(int64_t v, bool* abort) {
    clearAbort(abort);
    ZV_KIND2(Value15(v, abort));
}
void PevCallbackRouter::AuxEvent5(int64_t v1, int64_t v2) { ZV_KIND2(Values16(v1, v2)); }
void PevCallbackRouter::AuxEvent6(int64_t v, bool* abort) {
    clearAbort(abort);
    ZV_KIND2(Value18(v, abort));
}
void PevCallbackRouter::AuxEvent7(int64_t v, bool* abort) {
    clearAbort(abort);
    ZV_KIND2(Value20(v, abort));
}
void PevCallbackRouter::AuxEvent8(int64_t v, bool* abort) {
    clearAbort(abort);
    ZV_KIND2(Value22(v, abort));
}

#undef ZV_KIND2

// ---- The HTTP family (narrow kind 3, wide kind 13) ----

#define ZV_HTTP(narrowCall, wideCall)                                    \
    withTarget([&](void* t) {                                            \
        if (m_kind == 3) {                                               \
            if (auto* o = narrowAs<ZvHttpProgress>(t)) o->narrowCall;    \
        } else if (m_kind == 13) {                                       \
            if (auto* o = wideAs<ZvHttpProgressW>(t)) o->wideCall;       \
        }                                                                \
    })

// The macro takes the narrow and the wide call separately because text arguments differ between
// them. Events without text, like this one, pass the same call twice.
void PevCallbackRouter::HttpChunkedStart() { ZV_HTTP(HttpChunked(), HttpChunked()); }
void PevCallbackRouter::HttpReceiveStart() { ZV_HTTP(HttpBeginReceive(), HttpBeginReceive()); }
void PevCallbackRouter::HttpReceiveEnd(bool s) { ZV_HTTP(HttpEndReceive(s), HttpEndReceive(s)); }
void PevCallbackRouter::HttpSendStart() { ZV_HTTP(HttpBeginSend(), HttpBeginSend()); }
void PevCallbackRouter::HttpSendEnd(bool s) { ZV_HTTP(HttpEndSend(s), HttpEndSend(s)); }

void PevCallbackRouter::HttpRedirect(const char* fromUrl, const char* toUrl, bool* abort) {
    clearAbort(abort);
    // Both URLs are converted before the kind is known, so this work is done even for kinds that
    // drop the event. The objects live to the end of the method and so outlast the wide callback.
    Texts a(fromUrl), b(toUrl);
    ZV_HTTP(HttpRedirect(fromUrl, toUrl, abort), HttpRedirect(a.wide(), b.wide(), abort));
}

#undef ZV_HTTP

// ---- Families 5 and 6 ----

void PevCallbackRouter::AuxEvent9(int64_t v1, int64_t v2, bool b, bool* abort) {
    clearAbort(abort);
    withTarget([&](void* t) {
        if (m_kind == 5) {
            if (auto* o = narrowAs<ZvFlagProgress>(t)) o->Values10(v1, v2, b, abort);
        }
    });
}

// Only kind 6 takes this event. It has no abort output, and all seven values pass through
// unchanged.
void PevCallbackRouter::AuxEvent10(int64_t v1, int64_t v2, int64_t v3, int64_t v4, int64_t v5,
                                   int64_t v6, int32_t i) {
    withTarget([&](void* t) {
        if (m_kind == 6) {
            if (auto* o = narrowAs<ZvSixValueProgress>(t)) o->Values9(v1, v2, v3, v4, v5, v6, i);
        }
    });
}

// ---- The named-item family (narrow kind 4, wide kind 14) ----

#define ZV_ITEM(narrowCall, wideCall)                                 \
    withTarget([&](void* t) {                                         \
        if (m_kind == 4) {                                            \
            if (auto* o = narrowAs<ZvItemProgress>(t)) o->narrowCall; \
        } else if (m_kind == 14) {                                    \
            if (auto* o = wideAs<ZvItemProgressW>(t)) o->wideCall;    \
        }                                                             \
    })

// The same event has different numbers in the two forms because the wide root has only six
// operations and the wide class no reserved ones: the narrow Item10 is the wide Item7. When adding
// an event, take each number from its own class.
void PevCallbackRouter::AuxEvent11(const char* text, int64_t v, bool* abort) {
    clearAbort(abort);
    Texts x(text);
    ZV_ITEM(Item10(text, v, abort), Item7(x.wide(), v, abort));
}
void PevCallbackRouter::AuxEvent12(const char* text, bool* abort) {
    clearAbort(abort);
    Texts x(text);
    ZV_ITEM(Item12(text, abort), Item8(x.wide(), abort));
}
void PevCallbackRouter::AuxEvent13(const char* text, int64_t v, bool* abort) {
    clearAbort(abort);
    Texts x(text);
    ZV_ITEM(Item14(text, v, abort), Item9(x.wide(), v, abort));
}
void PevCallbackRouter::AuxEvent14(const char* text, int64_t v, bool* abort) {
    clearAbort(abort);
    Texts x(text);
    ZV_ITEM(Item16(text, v, abort), Item10(x.wide(), v, abort));
}
void PevCallbackRouter::AuxEvent15(const char* text, int64_t v1, int64_t v2, bool* abort) {
    clearAbort(abort);
    Texts x(text);
    ZV_ITEM(Item18(text, v1, v2, abort), Item11(x.wide(), v1, v2, abort));
}
// The library's integer becomes a bool for the application, so 2 arrives as true just as 1 does.
void PevCallbackRouter::AuxEvent16(const char* text, int64_t v1, int64_t v2, int32_t i,
                                   bool* abort) {
    clearAbort(abort);
    Texts x(text);
    ZV_ITEM(Item20(text, v1, v2, i != 0, abort), Item12(x.wide(), v1, v2, i != 0, abort));
}
// This one pairs with Item23 and Item14, the variants without an abort output, while AuxEvent18
// takes the earlier Item22 and Item13. The event order and the callback order cross here.
void PevCallbackRouter::AuxEvent17(const char* text, int64_t v1, int64_t v2, int32_t i) {
    Texts x(text);
    ZV_ITEM(Item23(text, v1, v2, i != 0), Item14(x.wide(), v1, v2, i != 0));
}
void PevCallbackRouter::AuxEvent18(const char* text, int64_t v1, int64_t v2, int32_t i,
                                   bool* abort) {
    clearAbort(abort);
    Texts x(text);
    ZV_ITEM(Item22(text, v1, v2, i != 0, abort), Item13(x.wide(), v1, v2, i != 0, abort));
}
// These six events carry no data, and each narrow number is nine above its wide partner, from
// Note24 with Note15 to Note29 with Note20.
void PevCallbackRouter::AuxEvent19() { ZV_ITEM(Note24(), Note15()); }
void PevCallbackRouter::AuxEvent20() { ZV_ITEM(Note25(), Note16()); }
void PevCallbackRouter::AuxEvent21() { ZV_ITEM(Note26(), Note17()); }
void PevCallbackRouter::AuxEvent22() { ZV_ITEM(Note27(), Note18()); }
void PevCallbackRouter::AuxEvent23() { ZV_ITEM(Note28(), Note19()); }
void PevCallbackRouter::AuxEvent24() { ZV_ITEM(Note29(), Note20()); }

#undef ZV_ITEM

}  // namespace zavora
