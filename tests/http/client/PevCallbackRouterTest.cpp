// The router from library events to the application's callback objects: the
// slots each kind receives, the text forms, the function record, the task
// hand-over and a target that goes away.

#include "http/client/PevCallbackRouter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/zvWeakPtr.h"
#include "http/client/ClsTask.h"
#include "http/client/ZvCallbacks.h"
#include "http/client/ZvTask.h"
#include "http/client/ZvTaskW.h"

using namespace zavora;

namespace {

// The slots a fake received, with their texts in UTF-8.
struct Calls {
    std::vector<std::string> v;
    void add(const std::string& s) { v.push_back(s); }
};

std::string narrow(const wchar_t* w) {
    std::string out;
    for (; *w != 0; ++w) {
        out += static_cast<char>(*w < 0x80 ? *w : '?');
    }
    return out + "/w";
}
std::string narrow(const char16_t* w) {
    std::string out;
    for (; *w != 0; ++w) {
        out += static_cast<char>(*w < 0x80 ? *w : '?');
    }
    return out + "/u";
}

struct FakeHttp : ZvHttpProgress {
    Calls* c;
    explicit FakeHttp(Calls* calls) : c(calls) {}
    void AbortCheck(bool* a) override { c->add("2"); *a = true; }
    void PercentDone(int32_t p, bool*) override { c->add("4:" + std::to_string(p)); }
    void ProgressInfo(const char* n, const char* v) override { c->add(std::string("5:") + n + "=" + v); }
    void TaskCompleted(ZvTask&) override { c->add("6"); }
    void TextData(const char* t) override { c->add(std::string("7:") + t); }
    void BinaryData(int64_t, int64_t b) override { c->add("8:" + std::to_string(b)); }
    void HttpRedirect(const char* a, const char* b, bool* ab) override {
        c->add(std::string("10:") + a + ">" + b);
        *ab = true;
    }
    void HttpChunked() override { c->add("11"); }
    void HttpBeginReceive() override { c->add("12"); }
    void HttpEndReceive(bool) override { c->add("13"); }
    void HttpBeginSend() override { c->add("14"); }
    void HttpEndSend(bool) override { c->add("15"); }
    void ReceiveRate(int64_t, uint32_t) override { c->add("16"); }
    void SendRate(int64_t, uint32_t) override { c->add("17"); }
};

struct FakeHttpW : ZvHttpProgressW {
    Calls* c;
    explicit FakeHttpW(Calls* calls) : c(calls) {}
    void AbortCheck(bool*) override { c->add("1"); }
    void PercentDone(int32_t p, bool*) override { c->add("2:" + std::to_string(p)); }
    void ProgressInfo(const wchar_t* n, const wchar_t* v) override { c->add("3:" + narrow(n) + "=" + narrow(v)); }
    void TaskCompleted(ZvTaskW&) override { c->add("4"); }
    void TextData(const wchar_t* t) override { c->add("5:" + narrow(t)); }
    void BinaryData(int64_t, int64_t) override { c->add("6"); }
    void HttpRedirect(const wchar_t* a, const wchar_t*, bool*) override { c->add("7:" + narrow(a)); }
    void HttpChunked() override { c->add("8"); }
    void ReceiveRate(int64_t, uint32_t) override { c->add("13"); }
    void SendRate(int64_t, uint32_t) override { c->add("14"); }
};

struct FakeU : ZvProgressU {
    Calls* c;
    explicit FakeU(Calls* calls) : c(calls) {}
    void AbortCheck(bool*) override { c->add("1"); }
    void PercentDone(int32_t p, bool*) override { c->add("2:" + std::to_string(p)); }
    void ProgressInfo(const char16_t* n, const char16_t* v) override { c->add("3:" + narrow(n) + "=" + narrow(v)); }
    void TaskCompleted(ZvTaskU&) override { c->add("4"); }
    void TextData(const char16_t* t) override { c->add("6:" + narrow(t)); }
    void BinaryData(int64_t, int64_t) override { c->add("7"); }
};

// Fires one of every event the fakes above can tell apart.
void fireAll(ProgressEvent& r, std::vector<bool>& aborts) {
    bool a = true;
    r.AbortQuery(&a);
    aborts.push_back(a);
    a = true;
    r.PercentDone(42, &a);
    r.ProgressNote("name", "v\xC3\xA9");
    r.TextNotice("txt");
    r.DataNotice(nullptr, 5);
    r.SendRate(1, 2);
    r.ReceiveRate(1, 2);
    r.HttpChunkedStart();
    r.HttpReceiveStart();
    r.HttpReceiveEnd(true);
    r.HttpSendStart();
    r.HttpSendEnd(true);
    a = true;
    r.HttpRedirect("http://a/", "http://b/", &a);
    aborts.push_back(a);
    a = true;
    r.AuxEvent1(1, &a);
    aborts.push_back(a);
    r.AuxEvent19();
}

std::string joined(const Calls& c) {
    std::string s;
    for (const std::string& x : c.v) {
        s += x + ";";
    }
    return s;
}

}  // namespace

TEST(PevCallbackRouter, SlotsByKind) {
    struct Case {
        int32_t kind;
        int family;  // 3 narrow HTTP, 13 wide HTTP, 21 UTF-16
        const char* expected;
    } cases[] = {
        {3, 3, "2;4:42;5:name=v\xC3\xA9;7:txt;8:5;17;16;11;12;13;14;15;10:http://a/>http://b/;"},
        {1, 3, "2;4:42;5:name=v\xC3\xA9;7:txt;8:5;"},
        {13, 13, "1;2:42;3:name/w=v?/w;5:txt/w;6;14;13;8;7:http://a//w;"},
        {11, 13, "1;2:42;3:name/w=v?/w;5:txt/w;6;"},
        {21, 21, "1;2:42;3:name/u=v?/u;6:txt/u;7;"},
        {0, 3, ""},
        {10, 3, ""},
    };
    for (const Case& c : cases) {
        Calls calls;
        FakeHttp n(&calls);
        FakeHttpW w(&calls);
        FakeU u(&calls);
        void* target = c.family == 3    ? static_cast<void*>(static_cast<ZvProgress*>(&n))
                       : c.family == 13 ? static_cast<void*>(static_cast<ZvProgressW*>(&w))
                                        : static_cast<void*>(static_cast<ZvProgressU*>(&u));
        _zvWeakPtr* wp = _zvWeakPtr::createNew(target);
        PevCallbackRouter r(wp, c.kind);
        std::vector<bool> aborts;
        fireAll(r, aborts);
        EXPECT_EQ(joined(calls), c.expected) << "kind " << c.kind;
        // Abort answers: only what the application set.
        EXPECT_EQ(aborts[0], c.kind == 3 || c.kind == 1) << c.kind;
        EXPECT_EQ(aborts[1], c.kind == 3) << c.kind;
        EXPECT_FALSE(aborts[2]);
        wp->decRefCount();
    }
}

namespace {

struct FnLog {
    std::string s;
};
FnLog g_fn;
int32_t fnPercent(int32_t p) {
    g_fn.s += "plain" + std::to_string(p) + ";";
    return 0;
}
int32_t fnPercentUd(int32_t p, void* ud) {
    g_fn.s += "ud" + std::to_string(p) + (ud == &g_fn ? "+" : "-") + ";";
    return 1;
}
// The router of the kind under test says which form the texts take.
bool g_wideTexts = false;
void fnInfo(const void* n, const void* v) {
    (void)v;
    g_fn.s += "info:";
    if (g_wideTexts) {
        g_fn.s += std::wstring(static_cast<const wchar_t*>(n)) == L"n" ? "wide;" : "?;";
    } else {
        g_fn.s += std::string(static_cast<const char*>(n)) == "n" ? "utf8;" : "?;";
    }
}

}  // namespace

TEST(PevCallbackRouter, FunctionRecord) {
    CallbackFunctionSet f;
    f.percentDone = &fnPercent;
    f.progressInfo = &fnInfo;
    _zvWeakPtr* wp = _zvWeakPtr::createNew(&f);
    {
        g_fn.s.clear();
        PevCallbackRouter r8(wp, 8);
        bool a = true;
        r8.PercentDone(7, &a);
        EXPECT_FALSE(a);
        f.percentDoneUd = &fnPercentUd;
        f.userData = &g_fn;
        r8.PercentDone(8, &a);
        EXPECT_TRUE(a);
        r8.ProgressNote("n", "v");
        PevCallbackRouter r9(wp, 9);
        r9.PercentDone(9, &a);
        g_wideTexts = true;
        r9.ProgressNote("n", "v");
        g_wideTexts = false;
        EXPECT_EQ(g_fn.s, "plain7;ud8+;info:utf8;plain9;info:wide;");
    }
    wp->decRefCount();
}

TEST(PevCallbackRouter, TargetGoneAndThrowingCallback) {
    Calls calls;
    struct Thrower : FakeHttp {
        using FakeHttp::FakeHttp;
        void PercentDone(int32_t, bool*) override { throw std::runtime_error("app"); }
    } n(&calls);
    _zvWeakPtr* wp = _zvWeakPtr::createNew(static_cast<ZvProgress*>(&n));
    PevCallbackRouter r(wp, 3);
    bool a = true;
    EXPECT_NO_THROW(r.PercentDone(1, &a));
    EXPECT_FALSE(a);
    r.TextNotice("one");
    wp->setPtr(nullptr);
    r.TextNotice("two");
    EXPECT_EQ(joined(calls), "7:one;");
    wp->decRefCount();
}

TEST(PevCallbackRouter, TaskCompletedHandsAWrapperAndRefusesCancel) {
    struct Cb : ZvProgressW {
        bool cancelled = true;
        int32_t status = 0;
        void TaskCompleted(ZvTaskW& t) override {
            cancelled = t.Cancel();
            status = t.StatusValue();
        }
    } cb;
    _zvWeakPtr* wp = _zvWeakPtr::createNew(static_cast<ZvProgressW*>(&cb));
    PevCallbackRouter r(wp, 11);
    ClsTask* task = ClsTask::createNew();
    ASSERT_NE(task, nullptr);
    r.TaskEnded(task);
    EXPECT_FALSE(cb.cancelled);
    EXPECT_EQ(cb.status, 1);
    EXPECT_EQ(task->getRefCount(), 1);
    task->decRefCount();
    wp->decRefCount();
}
