#pragma once
// The application's progress callbacks: callback objects in narrow (UTF-8),
// wide (wchar_t) and UTF-16 forms, and the record of plain functions.
//
// A program derives from one of the classes below and hands the object and
// its kind to a wrapper. The virtual operations sit in a fixed order (the
// destructor first); operations named ReservedN hold places that no event
// uses. Every operation has an empty default, and those with an abort output
// leave it false unless the program sets it.

#include <cstdint>

namespace zavora {

class ZvTask;
class ZvTaskW;
class ZvTaskU;

// ---- Narrow texts (UTF-8): kinds 1 to 7 ----

// Kind 1: the common events.
class ZvProgress {
public:
    virtual ~ZvProgress() = default;
    virtual void Reserved1() {}
    virtual void AbortCheck(bool* abort) { (void)abort; }
    virtual void Reserved3() {}
    virtual void PercentDone(int32_t pctDone, bool* abort) { (void)pctDone, (void)abort; }
    virtual void ProgressInfo(const char* name, const char* value) { (void)name, (void)value; }
    virtual void TaskCompleted(ZvTask& task) { (void)task; }
    virtual void TextData(const char* text) { (void)text; }
    virtual void BinaryData(int64_t v1, int64_t v2) { (void)v1, (void)v2; }
};

// Kind 2: the common events and the transfer events.
class ZvTransferProgress : public ZvProgress {
public:
    virtual void Reserved9() {}
    virtual void Value10(int64_t v, bool* abort) { (void)v, (void)abort; }
    virtual void Values11(int64_t v1, int64_t v2) { (void)v1, (void)v2; }
    virtual void Reserved12() {}
    virtual void Value13(int64_t v, bool* abort) { (void)v, (void)abort; }
    virtual void Reserved14() {}
    virtual void Value15(int64_t v, bool* abort) { (void)v, (void)abort; }
    virtual void Values16(int64_t v1, int64_t v2) { (void)v1, (void)v2; }
    virtual void Reserved17() {}
    virtual void Value18(int64_t v, bool* abort) { (void)v, (void)abort; }
    virtual void Reserved19() {}
    virtual void Value20(int64_t v, bool* abort) { (void)v, (void)abort; }
    virtual void Reserved21() {}
    virtual void Value22(int64_t v, bool* abort) { (void)v, (void)abort; }
    virtual void SendRate(int64_t byteCount, uint32_t bytesPerSec) { (void)byteCount, (void)bytesPerSec; }
    virtual void ReceiveRate(int64_t byteCount, uint32_t bytesPerSec) { (void)byteCount, (void)bytesPerSec; }
};

// Kind 3: the common events and the HTTP events.
class ZvHttpProgress : public ZvProgress {
public:
    virtual void Reserved9() {}
    virtual void HttpRedirect(const char* url, const char* newUrl, bool* abort) {
        (void)url, (void)newUrl, (void)abort;
    }
    virtual void HttpChunked() {}
    virtual void HttpBeginReceive() {}
    virtual void HttpEndReceive(bool success) { (void)success; }
    virtual void HttpBeginSend() {}
    virtual void HttpEndSend(bool success) { (void)success; }
    virtual void ReceiveRate(int64_t byteCount, uint32_t bytesPerSec) { (void)byteCount, (void)bytesPerSec; }
    virtual void SendRate(int64_t byteCount, uint32_t bytesPerSec) { (void)byteCount, (void)bytesPerSec; }
};

// Kind 4: the common events and the named-item events.
class ZvItemProgress : public ZvProgress {
public:
    virtual void Reserved9() {}
    virtual void Item10(const char* text, int64_t v, bool* abort) { (void)text, (void)v, (void)abort; }
    virtual void Reserved11() {}
    virtual void Item12(const char* text, bool* abort) { (void)text, (void)abort; }
    virtual void Reserved13() {}
    virtual void Item14(const char* text, int64_t v, bool* abort) { (void)text, (void)v, (void)abort; }
    virtual void Reserved15() {}
    virtual void Item16(const char* text, int64_t v, bool* abort) { (void)text, (void)v, (void)abort; }
    virtual void Reserved17() {}
    virtual void Item18(const char* text, int64_t v1, int64_t v2, bool* abort) {
        (void)text, (void)v1, (void)v2, (void)abort;
    }
    virtual void Reserved19() {}
    virtual void Item20(const char* text, int64_t v1, int64_t v2, bool flag, bool* abort) {
        (void)text, (void)v1, (void)v2, (void)flag, (void)abort;
    }
    virtual void Reserved21() {}
    virtual void Item22(const char* text, int64_t v1, int64_t v2, bool flag, bool* abort) {
        (void)text, (void)v1, (void)v2, (void)flag, (void)abort;
    }
    virtual void Item23(const char* text, int64_t v1, int64_t v2, bool flag) {
        (void)text, (void)v1, (void)v2, (void)flag;
    }
    virtual void Note24() {}
    virtual void Note25() {}
    virtual void Note26() {}
    virtual void Note27() {}
    virtual void Note28() {}
    virtual void Note29() {}
};

// Kind 5: the common events and one (two values, flag, abort) event.
class ZvFlagProgress : public ZvProgress {
public:
    virtual void Reserved9() {}
    virtual void Values10(int64_t v1, int64_t v2, bool flag, bool* abort) {
        (void)v1, (void)v2, (void)flag, (void)abort;
    }
};

// Kind 6: the common events and one six-value event.
class ZvSixValueProgress : public ZvProgress {
public:
    virtual void Values9(int64_t v1, int64_t v2, int64_t v3, int64_t v4, int64_t v5, int64_t v6,
                         int32_t i) {
        (void)v1, (void)v2, (void)v3, (void)v4, (void)v5, (void)v6, (void)i;
    }
};

// Kind 7: the common events and the two rates.
class ZvRateProgress : public ZvProgress {
public:
    virtual void SendRate(int64_t byteCount, uint32_t bytesPerSec) { (void)byteCount, (void)bytesPerSec; }
    virtual void ReceiveRate(int64_t byteCount, uint32_t bytesPerSec) { (void)byteCount, (void)bytesPerSec; }
};

// ---- Wide texts: kinds 11 to 17 ----

// Kinds 11, 15 and 16: the common events.
class ZvProgressW {
public:
    virtual ~ZvProgressW() = default;
    virtual void AbortCheck(bool* abort) { (void)abort; }
    virtual void PercentDone(int32_t pctDone, bool* abort) { (void)pctDone, (void)abort; }
    virtual void ProgressInfo(const wchar_t* name, const wchar_t* value) { (void)name, (void)value; }
    virtual void TaskCompleted(ZvTaskW& task) { (void)task; }
    virtual void TextData(const wchar_t* text) { (void)text; }
    virtual void BinaryData(int64_t v1, int64_t v2) { (void)v1, (void)v2; }
};

// Kind 12: the common events and the two rates.
class ZvTransferProgressW : public ZvProgressW {
public:
    virtual void Reserved7() {}
    virtual void Reserved8() {}
    virtual void Reserved9() {}
    virtual void Reserved10() {}
    virtual void Reserved11() {}
    virtual void Reserved12() {}
    virtual void Reserved13() {}
    virtual void Reserved14() {}
    virtual void SendRate(int64_t byteCount, uint32_t bytesPerSec) { (void)byteCount, (void)bytesPerSec; }
    virtual void ReceiveRate(int64_t byteCount, uint32_t bytesPerSec) { (void)byteCount, (void)bytesPerSec; }
};

// Kind 13: the common events and the HTTP events.
class ZvHttpProgressW : public ZvProgressW {
public:
    virtual void HttpRedirect(const wchar_t* url, const wchar_t* newUrl, bool* abort) {
        (void)url, (void)newUrl, (void)abort;
    }
    virtual void HttpChunked() {}
    virtual void HttpBeginReceive() {}
    virtual void HttpEndReceive(bool success) { (void)success; }
    virtual void HttpBeginSend() {}
    virtual void HttpEndSend(bool success) { (void)success; }
    virtual void ReceiveRate(int64_t byteCount, uint32_t bytesPerSec) { (void)byteCount, (void)bytesPerSec; }
    virtual void SendRate(int64_t byteCount, uint32_t bytesPerSec) { (void)byteCount, (void)bytesPerSec; }
};

// Kind 14: the common events and the named-item events.
class ZvItemProgressW : public ZvProgressW {
public:
    virtual void Item7(const wchar_t* text, int64_t v, bool* abort) { (void)text, (void)v, (void)abort; }
    virtual void Item8(const wchar_t* text, bool* abort) { (void)text, (void)abort; }
    virtual void Item9(const wchar_t* text, int64_t v, bool* abort) { (void)text, (void)v, (void)abort; }
    virtual void Item10(const wchar_t* text, int64_t v, bool* abort) { (void)text, (void)v, (void)abort; }
    virtual void Item11(const wchar_t* text, int64_t v1, int64_t v2, bool* abort) {
        (void)text, (void)v1, (void)v2, (void)abort;
    }
    virtual void Item12(const wchar_t* text, int64_t v1, int64_t v2, bool flag, bool* abort) {
        (void)text, (void)v1, (void)v2, (void)flag, (void)abort;
    }
    virtual void Item13(const wchar_t* text, int64_t v1, int64_t v2, bool flag, bool* abort) {
        (void)text, (void)v1, (void)v2, (void)flag, (void)abort;
    }
    virtual void Item14(const wchar_t* text, int64_t v1, int64_t v2, bool flag) {
        (void)text, (void)v1, (void)v2, (void)flag;
    }
    virtual void Note15() {}
    virtual void Note16() {}
    virtual void Note17() {}
    virtual void Note18() {}
    virtual void Note19() {}
    virtual void Note20() {}
};

// Kind 17: the common events and the two rates.
class ZvRateProgressW : public ZvProgressW {
public:
    virtual void SendRate(int64_t byteCount, uint32_t bytesPerSec) { (void)byteCount, (void)bytesPerSec; }
    virtual void ReceiveRate(int64_t byteCount, uint32_t bytesPerSec) { (void)byteCount, (void)bytesPerSec; }
};

// ---- UTF-16 texts: kinds 21 to 27 (the common events only) ----

class ZvProgressU {
public:
    virtual ~ZvProgressU() = default;
    virtual void AbortCheck(bool* abort) { (void)abort; }
    virtual void PercentDone(int32_t pctDone, bool* abort) { (void)pctDone, (void)abort; }
    virtual void ProgressInfo(const char16_t* name, const char16_t* value) { (void)name, (void)value; }
    virtual void TaskCompleted(ZvTaskU& task) { (void)task; }
    virtual void Reserved5() {}
    virtual void TextData(const char16_t* text) { (void)text; }
    virtual void BinaryData(int64_t v1, int64_t v2) { (void)v1, (void)v2; }
};

// ---- The record of plain functions: kinds 8 (UTF-8) and 9 (wide) ----

// Every function may be null. Kind 8 prefers the user-data variants when they
// are set; kind 9 calls the plain ones with wide texts (the void* texts are
// then const wchar_t*). Abort answers are "not 0".
struct CallbackFunctionSet {
    int32_t (*abortCheck)() = nullptr;
    int32_t (*percentDone)(int32_t pctDone) = nullptr;
    void (*progressInfo)(const void* name, const void* value) = nullptr;
    void (*taskCompleted)(void* task) = nullptr;
    void (*textData)(const void* text) = nullptr;
    void (*binaryData)(int64_t v1, int64_t v2) = nullptr;
    void* userData = nullptr;
    int32_t (*abortCheckUd)(void* userData) = nullptr;
    int32_t (*percentDoneUd)(int32_t pctDone, void* userData) = nullptr;
    void (*progressInfoUd)(const char* name, const char* value, void* userData) = nullptr;
    void (*taskCompletedUd)(void* task, void* userData) = nullptr;
};

}  // namespace zavora
