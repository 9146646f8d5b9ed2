// The public wrappers as a program sees them: the result ring, a wrapper
// without its object, DownloadAsync leaving a loaded task.

#include "http/api/ZvHttpW.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <memory>
#include <string>

#include "http/object/ClsHttp.h"

using namespace zavora;

namespace {

std::wstring str(const wchar_t* w) { return w != nullptr ? std::wstring(w) : std::wstring(); }

}  // namespace

TEST(ZvHttpW, ResultRingReusesSlotsAfterTen) {
    ZvHttpW http;
    ASSERT_TRUE(http.CloseAllConnections());
    // Ten texts live side by side; the eleventh takes the first one's slot.
    const wchar_t* texts[10];
    for (int i = 0; i < 10; ++i) {
        texts[i] = http.lastErrorText();
        ASSERT_NE(texts[i], nullptr);
        for (int j = 0; j < i; ++j) {
            EXPECT_NE(texts[i], texts[j]);
        }
    }
    ASSERT_FALSE(http.Download(L"http://127.0.0.1:1/a", L"/nonexistent/a"));
    const wchar_t* eleventh = http.lastErrorText();
    EXPECT_NE(str(eleventh).find(L"Download"), std::wstring::npos);
    for (int i = 1; i < 10; ++i) {
        EXPECT_NE(str(texts[i]).find(L"CloseAllConnections"), std::wstring::npos) << i;
    }
    // The next text goes to the second slot, leaving the eleventh intact.
    const wchar_t* twelfth = http.lastErrorText();
    EXPECT_NE(twelfth, eleventh);
    EXPECT_NE(str(eleventh).find(L"Download"), std::wstring::npos);
}

TEST(ZvHttpW, WithoutItsObject) {
    ClsHttp::failCreatesForTest(true);
    ZvHttpW http;
    ClsHttp::failCreatesForTest(false);
    EXPECT_EQ(str(http.lastErrorText()), L"m_base is NULL.");
    EXPECT_EQ(http.DownloadAsync(L"http://127.0.0.1/", L"x"), nullptr);
    EXPECT_FALSE(http.Download(L"http://127.0.0.1/", L"x"));
    EXPECT_FALSE(http.CloseAllConnections());
    http.setBoolOption1(false);
}

TEST(ZvHttpW, DownloadAsyncLeavesALoadedTask) {
    ZvHttpW http;
    ASSERT_TRUE(http.CloseAllConnections());
    std::unique_ptr<ZvTaskW> task(http.DownloadAsync(L"http://127.0.0.1:1/f", L"/tmp/never"));
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->StatusValue(), 2);
    EXPECT_FALSE(task->Finished());
    EXPECT_EQ(task->PercentDone(), 0u);
    EXPECT_FALSE(task->GetResultBool());
    std::wstring text = str(http.lastErrorText());
    EXPECT_NE(text.find(L"DownloadAsync"), std::wstring::npos) << std::string(text.begin(), text.end());
    EXPECT_NE(text.find(L"Success."), std::wstring::npos);
    EXPECT_EQ(text.find(L"CloseAllConnections"), std::wstring::npos);
    // Cancel on a loaded task is refused; the task stays loaded.
    EXPECT_FALSE(task->Cancel());
    EXPECT_EQ(task->StatusValue(), 2);
}

TEST(ZvTaskW, EmptyTask) {
    std::unique_ptr<ZvTaskW> t(ZvTaskW::createNew());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->StatusValue(), 1);
    EXPECT_FALSE(t->Run());
    EXPECT_FALSE(t->Finished());
    const wchar_t* e = t->lastErrorText();
    ASSERT_NE(e, nullptr);
    EXPECT_NE(str(e).find(L"loaded state"), std::wstring::npos);
}
