// The public object base: method frame, last-error text, options, holders.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/base/ClsBase.h"
#include "core/base/ClsHashtable.h"
#include "core/base/CritSecExitor.h"
#include "core/base/ZavoraCritSec.h"
#include "core/base/clsBaseHolder.h"
#include "core/log/LogContextExitor.h"
#include "core/os/Clock.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "support/TempDir.h"

using namespace zavora;

namespace {

// A small public object with one method that can be told to fail.
class ClsWidget : public ClsBase {
public:
    // Yields null instead of throwing when memory runs out. A new object starts with one
    // reference, which belongs to the caller and is given back with decRefCountChecked.
    static ClsWidget* createNew() { return new (std::nothrow) ClsWidget(); }

    bool Frobnicate(bool fail) {
        // The lock is declared before the log context. Locals are destroyed in reverse order, so
        // the context closes while the lock is still held.
        CritSecExitor lock(this);
        LogContextExitor ctx(this, "Frobnicate");
        if (fail) {
            m_log.logError("The widget refused.");
            m_log.logDataLong("attempts", 3);
        }
        // Has to run while ctx is alive, so that the "Success." or "Failed." line lands inside the
        // Frobnicate block.
        logSuccessFailed(!fail);
        return !fail;
    }
};

// The public wrapper's part of the frame.
bool callFrobnicate(ClsWidget& w, bool fail) {
    // Frobnicate only returns its result. The flag is set here: false while the method runs, then
    // the outcome.
    w.m_lastMethodOk = false;
    bool ok = w.Frobnicate(fail);
    w.m_lastMethodOk = ok;
    return ok;
}

// Splits the last-error text at each CR LF and drops the separators.
// "ZavoraLog:\r\n--ZavoraLog\r\n" has 25 characters: the first line ends at 10, the second runs
// from 12 to 23, and start then reaches 25 and ends the loop.
std::vector<std::string> linesOf(ClsBase& obj) {
    XString x;
    obj.getErrorLogText(x);
    std::string text = x.getUtf8();
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        EXPECT_NE(end, std::string::npos) << "every line ends with CR LF";
        // EXPECT_NE reports but does not return. Without this break, npos + 2 would wrap to 1 and
        // the loop would start over near the beginning of the text.
        if (end == std::string::npos) {
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// Milliseconds returned by fakeTick. A test moves them by hand, so elapsed times come out exact.
uint32_t g_tick = 0;
uint32_t fakeTick() { return g_tick; }

}  // namespace

TEST(ClsBase, NewObjectState) {
    ClsWidget* w = ClsWidget::createNew();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->getRefCount(), 1);
    EXPECT_TRUE(w->getLastMethodOk());
    EXPECT_FALSE(w->getVerboseLogging());
    EXPECT_TRUE(w->checkObjectValidity());
    EXPECT_EQ(w->m_percentScale, 100u);
    EXPECT_EQ(w->m_abortPollMs, 0u);
    XString text;
    w->getErrorLogText(text);
    EXPECT_STREQ(text.getUtf8(), "ZavoraLog:\r\n--ZavoraLog\r\n");
    EXPECT_FALSE(w->toText(text));
    w->decRefCountChecked();
}

TEST(ClsBase, FailingMethodLastErrorText) {
    ClsWidget* w = ClsWidget::createNew();
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(callFrobnicate(*w, true));
    EXPECT_FALSE(w->getLastMethodOk());
    std::vector<std::string> expected = {
        "ZavoraLog:",
        "  Frobnicate:",
        "    DllDate: Feb 25 2020",
        std::string("    ZavoraVersion: ") + ClsBase::libraryVersion(),
        "    Architecture: Little Endian; 64-bit",
        std::string("    Language: ") + ClsBase::toolchainText(),
        "    VerboseLogging: 0",
        "    The widget refused.",
        "    attempts: 3",
        "    Failed.",
        "  --Frobnicate",
        "--ZavoraLog",
    };
    EXPECT_EQ(linesOf(*w), expected);

    // The next call replaces the text.
    EXPECT_TRUE(callFrobnicate(*w, false));
    EXPECT_TRUE(w->getLastMethodOk());
    std::vector<std::string> lines = linesOf(*w);
    // The two detail lines of the failing run are gone: 12 - 2 = 10. Index 7 is the first line
    // after the outer line, the context name and five header lines.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[7], "    Success.");
    w->decRefCountChecked();
}

TEST(ClsBase, HeaderTextsDescribeThisBuild) {
    // Four decimal numbers joined by dots.
    std::istringstream in(ClsBase::libraryVersion());
    // d starts at -1 so that a text with too few parts is caught: "1.2.3" fails at the third dot
    // and leaves d untouched. The eof check rejects extra text, as in "1.2.3.4.5", where reading
    // stops before the last dot.
    int a = -1, b = -1, c = -1, d = -1;
    char d1 = 0, d2 = 0, d3 = 0;
    in >> a >> d1 >> b >> d2 >> c >> d3 >> d;
    EXPECT_TRUE(in.eof() && !in.fail() && d1 == '.' && d2 == '.' && d3 == '.' && d >= 0)
        << ClsBase::libraryVersion();
    std::string lang = ClsBase::toolchainText();
    EXPECT_NE(lang.find("C++20"), std::string::npos);
    EXPECT_NE(lang.find("x86-64"), std::string::npos);
    EXPECT_NE(lang.find("Linux"), std::string::npos);
}

TEST(ClsBase, VerboseShowsItselfAndTheElapsedTime) {
    // The tick source is global to the process, so it is put back below, once the context has
    // closed.
    os::setTickSourceForTest(&fakeTick);
    g_tick = 2000;
    ClsWidget* w = ClsWidget::createNew();
    w->setVerboseLogging(true);
    EXPECT_TRUE(w->getVerboseLogging());
    {
        // The inner block closes the context before the text is read. It opens at tick 2000 and
        // closes at 2015, hence "Slow(15ms)".
        CritSecExitor lock(w);
        LogContextExitor ctx(w, "Slow");
        g_tick += 15;
        w->logSuccessFailed(true);
    }
    os::setTickSourceForTest(nullptr);
    std::vector<std::string> lines = linesOf(*w);
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[1], "  Slow(15ms):");
    EXPECT_EQ(lines[6], "    VerboseLogging: 1");
    w->decRefCountChecked();
}

TEST(ClsBase, LogInContextHelpers) {
    ClsWidget* w = ClsWidget::createNew();
    // The helper writes a complete frame by itself, header lines included, so no context is opened
    // here. The second helper call again gives 10 lines, which shows that it replaces the first
    // text.
    w->logErrorInContext("Get_Thing", "not available");
    std::vector<std::string> lines = linesOf(*w);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[1], "  Get_Thing:");
    EXPECT_EQ(lines[7], "    not available");
    w->logSuccessInContext("Put_Thing", false);
    lines = linesOf(*w);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[1], "  Put_Thing:");
    EXPECT_EQ(lines[7], "    Failed.");
    w->decRefCountChecked();
}

TEST(ClsBase, OptionKeywordsDriveTheSingleThreadedSwitch) {
    // One keyword text, with the switch's state before and after it is applied. Where a keyword
    // should act, before is the opposite of after, so a call that did nothing would fail the case.
    struct Case {
        const char* text;
        bool before;
        bool after;
    };
    const Case cases[] = {
        {"SingleThreaded", false, true},
        {"singlethreaded", false, true},  // case ignored
        {"MultiThreaded", true, false},
        {"MULTITHREADED", true, false},
        {"SingleThreaded,MultiThreaded", false, true},  // single wins
        {"EnableTls13", false, false},                  // other keywords leave it alone
        {"EnableTls13", true, true},
        {"QuickDisconnect", true, true},
        {"", true, true},
    };
    ClsWidget* w = ClsWidget::createNew();
    for (const Case& c : cases) {
        // The switch belongs to no object, so each case sets its own starting state, and the loop
        // is followed by a reset to false for later tests.
        setSingleThreaded(c.before);
        XString text(c.text);
        w->setOptionKeywords(text);
        EXPECT_EQ(isSingleThreaded(), c.after) << c.text;
        // The text stays in the log, where routines look for their keywords.
        EXPECT_STREQ(w->getLog().m_uncommonOptions.getString(), c.text);
    }
    setSingleThreaded(false);
    w->decRefCountChecked();
}

using ClsBaseFileTest = zvtest::TempDirTest;

TEST_F(ClsBaseFileTest, DebugLogPathThroughTheObject) {
    ClsWidget* w = ClsWidget::createNew();
    XString path(tmp.file("dbg.log").c_str());
    w->setDebugLogPath(path);
    XString back;
    w->getDebugLogPath(back);
    EXPECT_STREQ(back.getUtf8(), path.getUtf8());
    callFrobnicate(*w, true);
    std::string content = zvtest::TempDir::read(tmp.file("dbg.log"));
    // rfind with position 0 matches only at the start of the text. The file therefore begins with
    // the method name itself, without the outer "ZavoraLog:" line of the last-error text.
    EXPECT_EQ(content.rfind("Frobnicate:\r\n    DllDate: Feb 25 2020\r\n", 0), 0u) << content;
    EXPECT_NE(content.find("    Failed.\r\n    (leaveContext)\r\n"), std::string::npos) << content;
    w->decRefCountChecked();
}

TEST(ClsBaseHolder, ReferenceCounts) {
    ClsWidget* a = ClsWidget::createNew();
    ClsWidget* b = ClsWidget::createNew();
    {
        _clsBaseHolder* h = _clsBaseHolder::createNew();
        ASSERT_NE(h, nullptr);
        h->setClsBase(a);
        EXPECT_EQ(a->getRefCount(), 2);
        h->setClsBase(a);  // already held: no change
        EXPECT_EQ(a->getRefCount(), 2);
        // Swapping objects releases a (2 to 1) and adds a reference to b (1 to 2).
        h->setClsBase(b);
        EXPECT_EQ(a->getRefCount(), 1);
        EXPECT_EQ(b->getRefCount(), 2);
        // Raises b to 3. takeClsBase then releases the holder's reference to b, leaving 2: the
        // test's own and the one that _clsOwner gives up below.
        b->incRefCount();  // the reference the holder takes over
        h->takeClsBase(a);
        EXPECT_EQ(b->getRefCount(), 2);
        EXPECT_EQ(a->getRefCount(), 1);  // not raised
        EXPECT_EQ(h->getClsBase(), a);
        // After takeClsBase the holder and the test share a's single reference. Raising it to 2
        // lets the holder's destructor drop one and leaves a alive for the next check.
        a->incRefCount();
        delete h;  // releases a's reference
        EXPECT_EQ(a->getRefCount(), 1);
    }
    {
        _clsOwner owner;
        // Plain assignment leaves the count alone; the owner's destructor at the end of this block
        // lowers it from 2 to 1.
        owner.m_obj = b;  // takes one of b's two references
    }
    EXPECT_EQ(b->getRefCount(), 1);
    a->decRefCountChecked();
    b->decRefCountChecked();
}

TEST(ClsHashtable, AddAndLookUpWithoutLogging) {
    ClsHashtable* t = ClsHashtable::createNew();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->getRefCount(), 1);
    // Starts with text in it, so the size check below proves that a failed lookup empties the
    // output.
    StringBuffer out("stale");
    EXPECT_FALSE(t->lookupStr("iss", out));  // no map yet
    EXPECT_EQ(out.getSize(), 0u);
    ASSERT_TRUE(t->addStr("iss", "first"));
    ASSERT_TRUE(t->addStr("iss", "second"));  // the last insertion wins
    ASSERT_TRUE(t->addStr("aud", ""));
    EXPECT_TRUE(t->lookupStr("iss", out));
    EXPECT_STREQ(out.getString(), "second");
    EXPECT_TRUE(t->lookupStr("aud", out));
    EXPECT_STREQ(out.getString(), "");
    // A miss with entries present, unlike the first lookup, which ran before anything was added.
    EXPECT_FALSE(t->lookupStr("sub", out));
    XString text;
    // Two lookups have failed by now, yet the text is the same as that of a new object.
    t->getErrorLogText(text);
    EXPECT_STREQ(text.getUtf8(), "ZavoraLog:\r\n--ZavoraLog\r\n");  // nothing logged
    t->decRefCountChecked();
}
