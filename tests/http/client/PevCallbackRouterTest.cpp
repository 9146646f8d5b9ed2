// The router from library events to the application's callback objects: the
// slots each kind receives, the text forms, the function record, the task
// hand-over and a target that goes away.

#include "task/wrap/PevCallbackRouter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/zvWeakPtr.h"
#include "task/pool/ClsTask.h"
#include "task/wrap/ZvCallbacks.h"
#include "task/wrap/ZvTask.h"
#include "task/wrap/ZvTaskW.h"

using namespace zavora;

namespace {

// The slots a fake received, with their texts in UTF-8.
struct Calls {
    // Kept in order of arrival, because the tests compare the whole sequence: a call out of turn
    // fails as surely as a lost one.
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
// The UTF-16 twin, ending in "/u". A surrogate pair would give two '?' here, one per unit.
std::string narrow(const char16_t* w) {
    std::string out;
    for (; *w != 0; ++w) {
        out += static_cast<char>(*w < 0x80 ? *w : '?');
    }
    return out + "/u";
}

// The leading number in each record is the method's slot in the narrow HTTP interface. The wide
// and UTF-16 fakes number the same events differently: the abort check is 2 here and 1 there.
struct FakeHttp : ZvHttpProgress {
    // Not owned; the test's Calls must outlive the fake.
    Calls* c;
    explicit FakeHttp(Calls* calls) : c(calls) {}
    // Asks for the abort, and so does HttpRedirect below. These two answers are what SlotsByKind
    // looks for in the flags that fireAll collects.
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

// Leaves the begin and end methods for sending and receiving at the interface's own versions, so
// those four events leave no record for kind 13 even though fireAll fires them.
struct FakeHttpW : ZvHttpProgressW {
    Calls* c;
    explicit FakeHttpW(Calls* calls) : c(calls) {}
    // Leaves the flag alone, unlike the narrow fake. The test then expects false from the router
    // although the caller's flag went in as true.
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

// Text data is slot 6 and binary data slot 7, one higher than in the wide fake, because the UTF-16
// interface has a reserved slot 5.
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
    // The flag is set to true again before each event whose answer is kept, so a false afterwards
    // can only come from the router having written it.
    bool a = true;
    r.AbortQuery(&a);
    aborts.push_back(a);
    a = true;
    // This answer is not kept: the flag is overwritten before the next push, so aborts ends up
    // with three entries, for AbortQuery, HttpRedirect and AuxEvent1.
    r.PercentDone(42, &a);
    r.ProgressNote("name", "v\xC3\xA9");
    r.TextNotice("txt");
    r.DataNotice(nullptr, 5);
    // Sending is fired before receiving, which is why the expected strings read 17;16 for kind 3
    // and 14;13 for kind 13.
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
    // No kind in SlotsByKind has a slot for this event, so it must leave no record in any of the
    // expected strings.
    r.AuxEvent19();
}

// Ends each record with ';', so two calls give "2;4:42;" and no call gives the empty string
// expected of kinds that forward nothing.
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
        // What the router is told, while family picks the fake behind the pointer. The two are
        // separate so that kind 1 can run on the full HTTP fake and show that the router holds
        // back the HTTP slots, even though the object has them.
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
        // The cast to the base class comes before the one to void*, since a void* may only be
        // turned back into the type it was made from. A pointer to the fake's own class must not
        // be stored directly.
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
        // Kind 13 receives the redirect too, but its fake does not set the flag, so true is right
        // for kind 3 alone.
        EXPECT_EQ(aborts[1], c.kind == 3) << c.kind;
        // AuxEvent1 has no slot in these kinds, so nobody answers and the true that went in must
        // come back as false.
        EXPECT_FALSE(aborts[2]);
        wp->decRefCount();
    }
}

namespace {

// A global log, because the plain callbacks get no user data and have no other way to reach the
// test.
struct FnLog {
    std::string s;
};
FnLog g_fn;
// Returns 0, which the router must turn into an abort flag of false; fnPercentUd returns 1 for the
// opposite case.
int32_t fnPercent(int32_t p) {
    g_fn.s += "plain" + std::to_string(p) + ";";
    return 0;
}
int32_t fnPercentUd(int32_t p, void* ud) {
    // '+' shows that the record's userData came through unchanged, '-' that some other pointer
    // did.
    g_fn.s += "ud" + std::to_string(p) + (ud == &g_fn ? "+" : "-") + ";";
    return 1;
}
// The router of the kind under test says which form the texts take.
bool g_wideTexts = false;
// The texts come as void*, so the function cannot tell their width by itself. g_wideTexts must
// match the router's kind before the event is fired, or the text would be read with the wrong
// character size.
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
    // Filled in step by step while the routers exist. The later steps count on the router reading
    // the record when an event comes, not when it is built.
    CallbackFunctionSet f;
    f.percentDone = &fnPercent;
    f.progressInfo = &fnInfo;
    _zvWeakPtr* wp = _zvWeakPtr::createNew(&f);
    {
        g_fn.s.clear();
        PevCallbackRouter r8(wp, 8);
        bool a = true;
        r8.PercentDone(7, &a);
        // The flag went in as true, so this shows the callback's 0 being written back.
        EXPECT_FALSE(a);
        // From here both percent callbacks are set. Kind 8 must now prefer the one with user data,
        // giving "ud8+", while kind 9 further down still calls the plain one, giving "plain9".
        f.percentDoneUd = &fnPercentUd;
        f.userData = &g_fn;
        r8.PercentDone(8, &a);
        EXPECT_TRUE(a);
        // progressInfoUd is not set, so kind 8 falls back to the plain progressInfo, with its
        // texts in UTF-8.
        r8.ProgressNote("n", "v");
        PevCallbackRouter r9(wp, 9);
        r9.PercentDone(9, &a);
        // Kind 9 hands its texts over as wchar_t, so fnInfo is switched for this one call and
        // switched back after it.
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
        // Records nothing before it throws, so the final sequence holds the text events alone.
        void PercentDone(int32_t, bool*) override { throw std::runtime_error("app"); }
    } n(&calls);
    _zvWeakPtr* wp = _zvWeakPtr::createNew(static_cast<ZvProgress*>(&n));
    PevCallbackRouter r(wp, 3);
    bool a = true;
    // An exception from the application's code must stop inside the router and not reach the
    // library code that fired the event.
    EXPECT_NO_THROW(r.PercentDone(1, &a));
    // A callback that threw has given no answer, so the router reports no abort even though the
    // flag went in as true.
    EXPECT_FALSE(a);
    // Arrives as usual: one throwing callback does not switch the router off for later events.
    r.TextNotice("one");
    // Stands for the application's object going away. The router object stays the same, so it has
    // to look at the weak pointer again for "two", which must then be dropped without a call.
    wp->setPtr(nullptr);
    r.TextNotice("two");
    EXPECT_EQ(joined(calls), "7:one;");
    wp->decRefCount();
}

TEST(PevCallbackRouter, TaskCompletedHandsAWrapperAndRefusesCancel) {
    struct Cb : ZvProgressW {
        // Starts as true, and status as 0, so that the expected false and 1 also prove that the
        // callback ran.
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
    // The count is 1 from createNew and must be 1 again here: whatever the wrapper did with the
    // task during the callback, no reference may stay behind.
    EXPECT_EQ(task->getRefCount(), 1);
    task->decRefCount();
    wp->decRefCount();
}

// ---- Every kind against every event ----

namespace {

// A text with two-, three- and four-byte UTF-8 sequences, so that the wide
// and UTF-16 forms (a surrogate pair) are both exercised.
const char* const kText = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";

// Writes one code point in the shortest UTF-8 form. For U+20AC, the top four bits give 0xE0|2 =
// E2, the next six 0x80|2 = 82 and the last six 0x80|0x2C = AC, the three bytes that stand in
// kText. Surrogate halves are not filtered: a lone one comes out as three bytes and cannot match
// kText.
void appendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Each text as it arrived, turned back into UTF-8 and tagged with its form.
std::string fromNarrow(const char* s) { return std::string(s) + "/n"; }
// Takes each wchar_t as a whole code point, which fits platforms with a 32-bit wchar_t such as
// Linux.
std::string fromWide(const wchar_t* s) {
    std::string out;
    for (; *s != 0; ++s) {
        appendUtf8(out, static_cast<uint32_t>(*s));
    }
    return out + "/w";
}
std::string fromU16(const char16_t* s) {
    std::string out;
    for (; *s != 0; ++s) {
        uint32_t c = *s;
        // Looking at s[1] stays within the string: *s is not zero, so s[1] is at worst the
        // terminator, which fails the range test.
        if (c >= 0xD800 && c < 0xDC00 && s[1] >= 0xDC00 && s[1] < 0xE000) {
            // For the pair D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which appendUtf8
            // turns into F0 9F 98 80, the end of kText.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[1] - 0xDC00);
            // Steps onto the low half; the loop's own step then moves past it.
            ++s;
        }
        appendUtf8(out, c);
    }
    return out + "/u";
}

// What the application's object saw: the slots called and the texts.
struct Seen {
    std::vector<int> slots;
    std::vector<std::string> texts;
    // Slots that have an abort output pass its pointer, the others leave it null. Since the fakes
    // say yes wherever they can, an event that was delivered comes back with true and one that was
    // not must come back with false.
    void call(int slot, bool* abort = nullptr) {
        slots.push_back(slot);
        if (abort != nullptr) {
            *abort = true;  // the application asks to stop whenever it can
        }
    }
    void text(const std::string& t) { texts.push_back(t); }
};

// A task-completed callback: the wrapper is the task handed over, and Run
// and Cancel on it are refused.
template <class W>
void onTask(Seen* s, int slot, W& w) {
    // With both calls refused the text is exactly "status1" for a fresh task. A Run or Cancel that
    // was accepted would add "+run" or "+cancel" and so fail the comparison.
    s->call(slot);
    s->text(std::string("status") + std::to_string(w.StatusValue()) + (w.Run() ? "+run" : "") +
            (w.Cancel() ? "+cancel" : ""));
}

// The eight slots that the narrow interfaces share; the structs built on it add their own from 9
// up. expectedSlot gives no event slot 1 or 3, yet the reserved methods record themselves, so a
// router that called a neighbouring slot by mistake would be noticed.
template <class B>
struct N : B {
    // Must be set before the first event, which Target's constructor does for each fake; the
    // methods use it without a check.
    Seen* s = nullptr;
    void Reserved1() override { s->call(1); }
    void AbortCheck(bool* a) override { s->call(2, a); }
    void Reserved3() override { s->call(3); }
    void PercentDone(int32_t, bool* a) override { s->call(4, a); }
    void ProgressInfo(const char* n, const char* v) override {
        s->call(5);
        s->text(fromNarrow(n));
        s->text(fromNarrow(v));
    }
    void TaskCompleted(ZvTask& t) override { onTask(s, 6, t); }
    void TextData(const char* t) override {
        s->call(7);
        s->text(fromNarrow(t));
    }
    void BinaryData(int64_t, int64_t) override { s->call(8); }
};

struct N1 : N<ZvProgress> {};
// The reserved slots sit between the value slots, so the events of kind 2 do not map to
// consecutive numbers: AuxEvent1 to AuxEvent4 land in 10, 11, 13 and 15.
struct N2 : N<ZvTransferProgress> {
    void Reserved9() override { s->call(9); }
    void Value10(int64_t, bool* a) override { s->call(10, a); }
    void Values11(int64_t, int64_t) override { s->call(11); }
    void Reserved12() override { s->call(12); }
    void Value13(int64_t, bool* a) override { s->call(13, a); }
    void Reserved14() override { s->call(14); }
    void Value15(int64_t, bool* a) override { s->call(15, a); }
    void Values16(int64_t, int64_t) override { s->call(16); }
    void Reserved17() override { s->call(17); }
    void Value18(int64_t, bool* a) override { s->call(18, a); }
    void Reserved19() override { s->call(19); }
    void Value20(int64_t, bool* a) override { s->call(20, a); }
    void Reserved21() override { s->call(21); }
    void Value22(int64_t, bool* a) override { s->call(22, a); }
    // Sending comes before receiving in this interface, but after it in the HTTP ones (16 and 17
    // in N3). A mapping copied from one kind to another would swap the two rates.
    void SendRate(int64_t, uint32_t) override { s->call(23); }
    void ReceiveRate(int64_t, uint32_t) override { s->call(24); }
};
struct N3 : N<ZvHttpProgress> {
    void Reserved9() override { s->call(9); }
    void HttpRedirect(const char* u, const char* n, bool* a) override {
        s->call(10, a);
        s->text(fromNarrow(u));
        s->text(fromNarrow(n));
    }
    void HttpChunked() override { s->call(11); }
    void HttpBeginReceive() override { s->call(12); }
    void HttpEndReceive(bool) override { s->call(13); }
    void HttpBeginSend() override { s->call(14); }
    void HttpEndSend(bool) override { s->call(15); }
    void ReceiveRate(int64_t, uint32_t) override { s->call(16); }
    void SendRate(int64_t, uint32_t) override { s->call(17); }
};
struct N4 : N<ZvItemProgress> {
    // Shared by the item slots, to record the slot, the answer and the text in one place. A null
    // abort marks a slot that cannot answer.
    void item(int slot, const char* t, bool* a) {
        s->call(slot, a);
        s->text(fromNarrow(t));
    }
    void Reserved9() override { s->call(9); }
    void Item10(const char* t, int64_t, bool* a) override { item(10, t, a); }
    void Reserved11() override { s->call(11); }
    void Item12(const char* t, bool* a) override { item(12, t, a); }
    void Reserved13() override { s->call(13); }
    void Item14(const char* t, int64_t, bool* a) override { item(14, t, a); }
    void Reserved15() override { s->call(15); }
    void Item16(const char* t, int64_t, bool* a) override { item(16, t, a); }
    void Reserved17() override { s->call(17); }
    void Item18(const char* t, int64_t, int64_t, bool* a) override { item(18, t, a); }
    void Reserved19() override { s->call(19); }
    void Item20(const char* t, int64_t, int64_t, bool, bool* a) override { item(20, t, a); }
    void Reserved21() override { s->call(21); }
    void Item22(const char* t, int64_t, int64_t, bool, bool* a) override { item(22, t, a); }
    // The one item slot without an abort output. Its event, 32, is fired before the one for
    // Item22, 33, so slots and events run in opposite order at this point.
    void Item23(const char* t, int64_t, int64_t, bool) override { item(23, t, nullptr); }
    void Note24() override { s->call(24); }
    void Note25() override { s->call(25); }
    void Note26() override { s->call(26); }
    void Note27() override { s->call(27); }
    void Note28() override { s->call(28); }
    void Note29() override { s->call(29); }
};
struct N5 : N<ZvFlagProgress> {
    void Reserved9() override { s->call(9); }
    void Values10(int64_t, int64_t, bool, bool* a) override { s->call(10, a); }
};
struct N6 : N<ZvSixValueProgress> {
    void Values9(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int32_t) override {
        s->call(9);
    }
};
struct N7 : N<ZvRateProgress> {
    void SendRate(int64_t, uint32_t) override { s->call(9); }
    void ReceiveRate(int64_t, uint32_t) override { s->call(10); }
};

// The wide counterpart of N, with six shared slots and none reserved. The abort check is therefore
// 1 instead of 2, and the derived structs go on from 7.
template <class B>
struct W : B {
    Seen* s = nullptr;
    void AbortCheck(bool* a) override { s->call(1, a); }
    void PercentDone(int32_t, bool* a) override { s->call(2, a); }
    void ProgressInfo(const wchar_t* n, const wchar_t* v) override {
        s->call(3);
        s->text(fromWide(n));
        s->text(fromWide(v));
    }
    void TaskCompleted(ZvTaskW& t) override { onTask(s, 4, t); }
    void TextData(const wchar_t* t) override {
        s->call(5);
        s->text(fromWide(t));
    }
    void BinaryData(int64_t, int64_t) override { s->call(6); }
};

// Also serves kinds 15 and 16 in Target::forKind, since the table gives those two nothing beyond
// the shared events.
struct W11 : W<ZvProgressW> {};
// Slots 7 to 14 record themselves but have no row in the table for kind 12: the two rates are the
// only events it gets on top of the shared ones.
struct W12 : W<ZvTransferProgressW> {
    void Reserved7() override { s->call(7); }
    void Reserved8() override { s->call(8); }
    void Reserved9() override { s->call(9); }
    void Reserved10() override { s->call(10); }
    void Reserved11() override { s->call(11); }
    void Reserved12() override { s->call(12); }
    void Reserved13() override { s->call(13); }
    void Reserved14() override { s->call(14); }
    void SendRate(int64_t, uint32_t) override { s->call(15); }
    void ReceiveRate(int64_t, uint32_t) override { s->call(16); }
};
struct W13 : W<ZvHttpProgressW> {
    void HttpRedirect(const wchar_t* u, const wchar_t* n, bool* a) override {
        s->call(7, a);
        s->text(fromWide(u));
        s->text(fromWide(n));
    }
    void HttpChunked() override { s->call(8); }
    void HttpBeginReceive() override { s->call(9); }
    void HttpEndReceive(bool) override { s->call(10); }
    void HttpBeginSend() override { s->call(11); }
    void HttpEndSend(bool) override { s->call(12); }
    void ReceiveRate(int64_t, uint32_t) override { s->call(13); }
    void SendRate(int64_t, uint32_t) override { s->call(14); }
};
struct W14 : W<ZvItemProgressW> {
    void item(int slot, const wchar_t* t, bool* a) {
        s->call(slot, a);
        s->text(fromWide(t));
    }
    void Item7(const wchar_t* t, int64_t, bool* a) override { item(7, t, a); }
    void Item8(const wchar_t* t, bool* a) override { item(8, t, a); }
    void Item9(const wchar_t* t, int64_t, bool* a) override { item(9, t, a); }
    void Item10(const wchar_t* t, int64_t, bool* a) override { item(10, t, a); }
    void Item11(const wchar_t* t, int64_t, int64_t, bool* a) override { item(11, t, a); }
    void Item12(const wchar_t* t, int64_t, int64_t, bool, bool* a) override { item(12, t, a); }
    void Item13(const wchar_t* t, int64_t, int64_t, bool, bool* a) override { item(13, t, a); }
    void Item14(const wchar_t* t, int64_t, int64_t, bool) override { item(14, t, nullptr); }
    void Note15() override { s->call(15); }
    void Note16() override { s->call(16); }
    void Note17() override { s->call(17); }
    void Note18() override { s->call(18); }
    void Note19() override { s->call(19); }
    void Note20() override { s->call(20); }
};
struct W17 : W<ZvRateProgressW> {
    void SendRate(int64_t, uint32_t) override { s->call(7); }
    void ReceiveRate(int64_t, uint32_t) override { s->call(8); }
};

// One fake is enough for kinds 21 to 27, because the table gives them the shared events alone. The
// reserved slot 5 moves the text to 6 and the binary data to 7.
struct U : ZvProgressU {
    Seen* s = nullptr;
    void AbortCheck(bool* a) override { s->call(1, a); }
    void PercentDone(int32_t, bool* a) override { s->call(2, a); }
    void ProgressInfo(const char16_t* n, const char16_t* v) override {
        s->call(3);
        s->text(fromU16(n));
        s->text(fromU16(v));
    }
    void TaskCompleted(ZvTaskU& t) override { onTask(s, 4, t); }
    void Reserved5() override { s->call(5); }
    void TextData(const char16_t* t) override {
        s->call(6);
        s->text(fromU16(t));
    }
    void BinaryData(int64_t, int64_t) override { s->call(7); }
};

// The function record's functions report to the record under test, by the
// position of the field they sit in (1 abortCheck ... 11 taskCompletedUd).
Seen* g_seen = nullptr;
// Set for each kind before events are fired, and true for kind 9 alone. It tells recordText how to
// read the untyped texts.
bool g_wideRecord = false;
std::string recordText(const void* t) {
    return g_wideRecord ? fromWide(static_cast<const wchar_t*>(t))
                        : fromNarrow(static_cast<const char*>(t));
}
// The record's functions get the task as void*, and it is read as the narrow ZvTask wrapper for
// both kinds, also for kind 9 with its wide texts.
void recordTask(int field, void* task) { onTask(g_seen, field, *static_cast<ZvTask*>(task)); }

// Fills each callback field, in both forms where there are two, so the slot recorded shows which
// form the router prefers. The lambdas capture nothing, as they must to become plain function
// pointers, and so they report through g_seen. Position 7 is userData, which is why the numbers
// jump from 6 to 8.
CallbackFunctionSet fullRecord() {
    CallbackFunctionSet f;
    // The comma expression records the call and then returns 1, a request to abort.
    f.abortCheck = [] { return g_seen->call(1), 1; };
    f.percentDone = [](int32_t) { return g_seen->call(2), 1; };
    f.progressInfo = [](const void* n, const void* v) {
        g_seen->call(3);
        g_seen->text(recordText(n));
        g_seen->text(recordText(v));
    };
    f.taskCompleted = [](void* t) { recordTask(4, t); };
    f.textData = [](const void* t) {
        g_seen->call(5);
        g_seen->text(recordText(t));
    };
    f.binaryData = [](int64_t, int64_t) { g_seen->call(6); };
    f.userData = &g_seen;
    // A wrong user data pointer turns the slot negative, which matches no expected slot, so the
    // test fails without a separate check.
    f.abortCheckUd = [](void* ud) { return g_seen->call(ud == &g_seen ? 8 : -8), 1; };
    f.percentDoneUd = [](int32_t, void* ud) { return g_seen->call(ud == &g_seen ? 9 : -9), 1; };
    f.progressInfoUd = [](const char* n, const char* v, void* ud) {
        g_seen->call(ud == &g_seen ? 10 : -10);
        g_seen->text(fromNarrow(n));
        g_seen->text(fromNarrow(v));
    };
    f.taskCompletedUd = [](void* t, void*) { recordTask(11, t); };
    return f;
}

// The slot (or the record's field) the table gives kind k for event slot e;
// 0 when the kind does not receive the event.
int expectedSlot(int k, int e) {
    const bool narrow = k >= 1 && k <= 7, wide = k >= 11 && k <= 17, u16 = k >= 21 && k <= 27;
    // These six events reach each kind in the table and differ only by family, so they are looked
    // up by position. For example, event 6 for kind 13 is w[4], slot 5, the wide TextData.
    if (e >= 2 && e <= 7) {
        static const int n[] = {4, 2, 5, 6, 7, 8}, w[] = {2, 1, 3, 4, 5, 6},
                         u[] = {2, 1, 3, 4, 6, 7};
        // Kind 8 takes the forms with user data (8 to 11) where the record has them; text and
        // binary data exist only in the plain form, hence 5 and 6. Kind 9 uses the plain forms
        // throughout.
        static const int f8[] = {9, 8, 10, 11, 5, 6}, f9[] = {2, 1, 3, 4, 5, 6};
        return narrow   ? n[e - 2]
               : wide   ? w[e - 2]
               : u16    ? u[e - 2]
               : k == 8 ? f8[e - 2]
               : k == 9 ? f9[e - 2]
                        : 0;
    }
    // event, kind, slot
    static const int rows[][3] = {
        {8, 2, 23},  {8, 3, 17},   {8, 7, 9},   {8, 12, 15},  {8, 13, 14}, {8, 17, 7},
        {9, 2, 24},  {9, 3, 16},   {9, 7, 10},  {9, 12, 16},  {9, 13, 13}, {9, 17, 8},
        {10, 2, 10}, {11, 2, 11},  {12, 2, 13}, {13, 2, 15},  {14, 2, 16}, {15, 2, 18},
        {16, 2, 20}, {17, 2, 22},  {18, 3, 11}, {18, 13, 8},  {19, 3, 12}, {19, 13, 9},
        {20, 3, 13}, {20, 13, 10}, {21, 3, 14}, {21, 13, 11}, {22, 3, 15}, {22, 13, 12},
        {23, 3, 10}, {23, 13, 7},  {24, 5, 10}, {25, 6, 9},   {26, 4, 10}, {26, 14, 7},
        {27, 4, 12}, {27, 14, 8},  {28, 4, 14}, {28, 14, 9},  {29, 4, 16}, {29, 14, 10},
        {30, 4, 18}, {30, 14, 11}, {31, 4, 20}, {31, 14, 12}, {32, 4, 23}, {32, 14, 14},
        {33, 4, 22}, {33, 14, 13}, {34, 4, 24}, {34, 14, 15}, {35, 4, 25}, {35, 14, 16},
        {36, 4, 26}, {36, 14, 17}, {37, 4, 27}, {37, 14, 18}, {38, 4, 28}, {38, 14, 19},
        {39, 4, 29}, {39, 14, 20},
    };
    // A pair without a row falls through to 0, which the test reads as "must not be delivered". A
    // new slot therefore needs its row here, or its delivery counts as an error.
    for (const auto& r : rows) {
        if (r[0] == e && r[1] == k) {
            return r[2];
        }
    }
    return 0;
}

// Fires event slot e with kText in every text; the number of texts it
// carries; abort is left untouched by events without an abort output.
int fireEvent(ProgressEvent& r, int e, ClsTask* task, bool* abort) {
    const char* t = kText;
    // The case numbers are the event numbers of expectedSlot and hasAbortOutput, so the three must
    // be changed together.
    switch (e) {
        case 2:
            r.PercentDone(42, abort);
            return 0;
        case 3:
            r.AbortQuery(abort);
            return 0;
        case 4:
            r.ProgressNote(t, t);
            return 2;
        case 5:
            // Counts as no text, although the fakes then record a status text of their own; the
            // test compares that one separately.
            r.TaskEnded(task);
            return 0;
        case 6:
            r.TextNotice(t);
            return 1;
        case 7:
            r.DataNotice(nullptr, 5);
            return 0;
        case 8:
            r.SendRate(1, 2);
            return 0;
        case 9:
            r.ReceiveRate(1, 2);
            return 0;
        case 10:
            r.AuxEvent1(1, abort);
            return 0;
        case 11:
            r.AuxEvent2(1, 2);
            return 0;
        case 12:
            r.AuxEvent3(1, abort);
            return 0;
        case 13:
            r.AuxEvent4(1, abort);
            return 0;
        case 14:
            r.AuxEvent5(1, 2);
            return 0;
        case 15:
            r.AuxEvent6(1, abort);
            return 0;
        case 16:
            r.AuxEvent7(1, abort);
            return 0;
        case 17:
            r.AuxEvent8(1, abort);
            return 0;
        case 18:
            r.HttpChunkedStart();
            return 0;
        case 19:
            r.HttpReceiveStart();
            return 0;
        case 20:
            r.HttpReceiveEnd(true);
            return 0;
        case 21:
            r.HttpSendStart();
            return 0;
        case 22:
            r.HttpSendEnd(true);
            return 0;
        case 23:
            r.HttpRedirect(t, t, abort);
            return 2;
        case 24:
            r.AuxEvent9(1, 2, true, abort);
            return 0;
        case 25:
            r.AuxEvent10(1, 2, 3, 4, 5, 6, 7);
            return 0;
        case 26:
            r.AuxEvent11(t, 1, abort);
            return 1;
        case 27:
            r.AuxEvent12(t, abort);
            return 1;
        case 28:
            r.AuxEvent13(t, 1, abort);
            return 1;
        case 29:
            r.AuxEvent14(t, 1, abort);
            return 1;
        case 30:
            r.AuxEvent15(t, 1, 2, abort);
            return 1;
        case 31:
            r.AuxEvent16(t, 1, 2, 1, abort);
            return 1;
        case 32:
            r.AuxEvent17(t, 1, 2, 1);
            return 1;
        case 33:
            r.AuxEvent18(t, 1, 2, 1, abort);
            return 1;
        case 34:
            r.AuxEvent19();
            return 0;
        case 35:
            r.AuxEvent20();
            return 0;
        case 36:
            r.AuxEvent21();
            return 0;
        case 37:
            r.AuxEvent22();
            return 0;
        case 38:
            r.AuxEvent23();
            return 0;
        // Stands for event 39, the last one the test fires.
        default:
            r.AuxEvent24();
            return 0;
    }
}

// Must name exactly the cases in which fireEvent passes abort on. An event listed here without
// such an output would leave the flag at true and fail for each kind that does not receive it.
bool hasAbortOutput(int e) {
    return e == 2 || e == 3 || e == 10 || e == 12 || e == 13 || (e >= 15 && e <= 17) || e == 23 ||
           e == 24 || (e >= 26 && e <= 31) || e == 33;
}

// A fake of the kind's family, its texts' form, and the weak pointer's target.
struct Target {
    N1 n1;
    N2 n2;
    N3 n3;
    N4 n4;
    N5 n5;
    N6 n6;
    N7 n7;
    W11 w11;
    W12 w12;
    W13 w13;
    W14 w14;
    W17 w17;
    U u;
    CallbackFunctionSet record = fullRecord();

    // Gives the fakes one shared Seen, so a call that reached the wrong object would still be
    // recorded.
    explicit Target(Seen* s) {
        n1.s = n2.s = n3.s = n4.s = n5.s = n6.s = n7.s = s;
        w11.s = w12.s = w13.s = w14.s = w17.s = u.s = s;
    }
    void* forKind(int k) {
        // Arrays of base pointers, so what leaves as void* is the address of the base class, as in
        // SlotsByKind.
        ZvProgress* n[] = {&n1, &n2, &n3, &n4, &n5, &n6, &n7};
        ZvProgressW* w[] = {&w11, &w12, &w13, &w14, &w11, &w11, &w17};
        if (k >= 1 && k <= 7)
            return n[k - 1];
        if (k >= 11 && k <= 17)
            return w[k - 11];
        if (k >= 21 && k <= 27)
            return static_cast<ZvProgressU*>(&u);
        if (k == 8 || k == 9)
            return &record;
        // A live object rather than null, so that an event forwarded by mistake would be recorded
        // instead of being dropped for want of a target.
        return static_cast<ZvProgress*>(&n3);  // a kind that forwards nothing
    }
};

}  // namespace

// Every kind of callback receives exactly its slots of the table, with its
// texts in UTF-8, wchar_t or char16_t, and an abort answer only where it has
// a say; the kinds outside the table receive nothing.
TEST(PevCallbackRouter, EveryKindEveryEvent) {
    std::vector<int> kinds = {-1, 0, 10, 18, 19, 20, 28, 100};
    for (int k = 1; k <= 27; ++k) {
        // Skips the four numbers that are already in the list, so no kind is run twice: 8 + 23 =
        // 31 kinds with 38 events each.
        if (k != 10 && k != 18 && k != 19 && k != 20) {
            kinds.push_back(k);
        }
    }
    for (int k : kinds) {
        Seen seen;
        // Points into this pass of the loop, so it is set anew for each kind and cleared after the
        // last one.
        g_seen = &seen;
        g_wideRecord = k == 9;
        Target target(&seen);
        _zvWeakPtr* wp = _zvWeakPtr::createNew(target.forKind(k));
        ASSERT_NE(wp, nullptr);
        // One router serves all 38 events of its kind, so state left over from one event would
        // show in the next.
        PevCallbackRouter r(wp, k);
        const char* form = (k >= 11 && k <= 17) || k == 9 ? "/w" : k >= 21 && k <= 27 ? "/u" : "/n";
        for (int e = 2; e <= 39; ++e) {
            SCOPED_TRACE("kind " + std::to_string(k) + " event " + std::to_string(e));
            // Emptied in place: the fakes and g_seen hold this object's address, and it has to
            // stay the same.
            seen = Seen();
            ClsTask* task = ClsTask::createNew();
            ASSERT_NE(task, nullptr);
            // Starts as true so that an event nobody receives proves that the router cleared it.
            bool abort = true;
            const int texts = fireEvent(r, e, task, &abort);
            const int want = expectedSlot(k, e);
            // Compares the whole list, so a second call, or a call to a slot next to the right
            // one, fails too.
            EXPECT_EQ(seen.slots, want != 0 ? std::vector<int>{want} : std::vector<int>{});
            if (hasAbortOutput(e)) {
                EXPECT_EQ(abort, want != 0);
            }
            if (want != 0 && e == 5) {
                // The wrapper holds the task it was handed; it refused both.
                EXPECT_EQ(seen.texts, std::vector<std::string>{"status1"});
            } else if (want != 0) {
                // As many copies as the event carries texts: event 4 to kind 13 gives two of kText
                // with "/w", and an event without texts gives an empty list.
                EXPECT_EQ(seen.texts, std::vector<std::string>(texts, kText + std::string(form)));
            }
            // Checked after each event, not just the task event: the router must not keep a
            // reference once the call is over.
            EXPECT_EQ(task->getRefCount(), 1);
            task->decRefCount();
        }
        wp->decRefCount();
    }
    // The last Seen is gone by now, so the global must not go on pointing to it.
    g_seen = nullptr;
}
