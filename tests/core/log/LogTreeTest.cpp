// The recording logger: its tree, the three renderings and the debug file.

#include <gtest/gtest.h>

#include <string>

#include "core/log/LogEntry2.h"
#include "core/log/zvErrorLog.h"
#include "core/log/zvLogger.h"
#include "core/os/Clock.h"
#include "core/text/StringBuffer.h"
#include "support/Hex.h"
#include "support/TempDir.h"

using namespace zavora;
using zvtest::TempDirTest;

namespace {

// Returns a copy, because the StringBuffer and its text end with this function. It may also be
// called while contexts are still open.
std::string textOf(_zvLogger& log) {
    StringBuffer sb;
    log.getLogText(sb);
    return sb.getString();
}

std::string xmlOf(_zvLogger& log) {
    StringBuffer sb;
    log.getLogXml(sb);
    return sb.getString();
}

std::string htmlOf(_zvLogger& log) {
    StringBuffer sb;
    log.getLogHtml(sb);
    return sb.getString();
}

// Kept in a global because the tick source is a bare function pointer; tests move time forward by
// changing it.
uint32_t g_fakeTick = 0;
uint32_t fakeTick() { return g_fakeTick; }

// Restores the real tick count when a test ends.
struct FakeClock {
    // The tick is set before the source is installed, so the first reading already gives the
    // chosen start.
    explicit FakeClock(uint32_t start) {
        g_fakeTick = start;
        os::setTickSourceForTest(&fakeTick);
    }
    ~FakeClock() { os::setTickSourceForTest(nullptr); }
};

}  // namespace

TEST(ZvLogger, TextRenderingShape) {
    _zvLogger log;
    // Before anything is logged: the root alone.
    EXPECT_EQ(textOf(log), "ZavoraLog:\r\n--ZavoraLog\r\n");

    ASSERT_TRUE(log.clearLog());
    log.enterContext("Download", true);
    log.logData("DllDate", "Feb 25 2020");
    log.enterContext("inner", true);
    log.logInfo("two\nlines");
    log.logXml("<raw/>");
    log.leaveContext();
    log.logError("Failed.");
    log.leaveContext();
    // Each level adds two spaces, and a context is framed by its name with a colon and a closing
    // line with two dashes. A line feed inside a message is kept as it is: the second line is not
    // indented, and no carriage return is added.
    EXPECT_EQ(textOf(log),
              "ZavoraLog:\r\n"
              "  Download:\r\n"
              "    DllDate: Feb 25 2020\r\n"
              "    inner:\r\n"
              "      two\nlines\r\n"
              "      <raw/>\r\n"
              "    --inner\r\n"
              "    Failed.\r\n"
              "  --Download\r\n"
              "--ZavoraLog\r\n");

    // clearLog starts over; the output of a rendering is replaced.
    ASSERT_TRUE(log.clearLog());
    StringBuffer out("old");
    log.getLogText(out);
    EXPECT_STREQ(out.getString(), "ZavoraLog:\r\n--ZavoraLog\r\n");
}

TEST(ZvLogger, EmptyContextsVanishBelowTheMethodContext) {
    _zvLogger log;
    log.enterContext("Method", true);
    log.enterContext("quiet", true);
    log.enterContext("quieter", true);
    // Emptiness is judged when a context closes. Closing "quieter" removes it, which leaves
    // "quiet" without children, so the next leave removes that one too.
    log.leaveContext();
    log.leaveContext();
    log.enterContext("talks", true);
    log.logInfo("x");
    log.leaveContext();
    log.leaveContext();
    log.enterContext("EmptyMethod", true);  // directly under the root: stays
    log.leaveContext();
    EXPECT_EQ(textOf(log),
              "ZavoraLog:\r\n  Method:\r\n    talks:\r\n      x\r\n    --talks\r\n  --Method\r\n"
              "  EmptyMethod:\r\n  --EmptyMethod\r\n--ZavoraLog\r\n");
    // More leaves than enters never close the root.
    log.leaveContext();
    // The extra leave above had only the root left to close. Had it done so, this entry would have
    // no place in the tree.
    log.logInfo("at root");
    EXPECT_NE(textOf(log).find("  at root\r\n--ZavoraLog"), std::string::npos);
}

TEST(ZvLogger, LogDataCleansNames) {
    struct Case {
        const char* name;
        const char* value;
        bool result;
        const char* line;  // expected rendering, or null for nothing
    };
    // White space at both ends of the name is removed and the space inside becomes an underscore.
    // A name with nothing left is refused with false and adds no entry, while a null value is
    // accepted and shown as (NULL).
    const Case cases[] = {
        {"  my name ", "v", true, "    my_name: v\r\n"},
        {"\t\r\nx\r\n", "v", true, "    x: v\r\n"},
        {"   ", "v", false, nullptr},
        {"", "v", false, nullptr},
        {"n", nullptr, true, "    n: (NULL)\r\n"},
    };
    for (const Case& c : cases) {
        _zvLogger log;
        log.enterContext("M", true);
        EXPECT_EQ(log.logData(c.name, c.value), c.result) << c.name;
        // The surrounding context stays in the rendering even without a line, since it sits
        // directly under the root.
        std::string expected = std::string("ZavoraLog:\r\n  M:\r\n") + (c.line ? c.line : "") +
                               "  --M\r\n--ZavoraLog\r\n";
        EXPECT_EQ(textOf(log), expected) << c.name;
    }
}

TEST(ZvLogger, XmlRenderingIsWellFormed) {
    _zvLogger log;
    log.enterContext("Method", true);
    // The & and < would break the markup, so this text is wrapped in CDATA; a text without special
    // characters is written bare.
    log.logData("Query", "a=1&b=<2>");
    log.logData("Plain", "nothing special");
    log.enterContext("Nested", true);
    log.logError("line one\nline two > line one");
    log.logInfo("tab\there & there");
    log.logInfo("simple");
    // CDATA sections cannot nest: a second wrapper would end at the inner closing mark and leave
    // its own behind as stray text.
    log.logData("Wrapped", "<![CDATA[x < y]]>");  // already wrapped: as is
    log.leaveContext();
    log.logError("Failed.");
    log.leaveContext();
    std::string xml = xmlOf(log);
    // The name given to logData becomes the element name, while errors and infos get fixed element
    // names. The renderer keeps one entry per element, so the order of logging is the order in the
    // document.
    EXPECT_EQ(xml,
              "<ZavoraLog>\r\n"
              "  <Method>\r\n"
              "    <Query><![CDATA[a=1&b=<2>]]></Query>\r\n"
              "    <Plain>nothing special</Plain>\r\n"
              "    <Nested>\r\n"
              "      <error><![CDATA[line one\nline two > line one]]></error>\r\n"
              "      <info><![CDATA[tab\there & there]]></info>\r\n"
              "      <info>simple</info>\r\n"
              "      <Wrapped><![CDATA[x < y]]></Wrapped>\r\n"
              "    </Nested>\r\n"
              "    <error>Failed.</error>\r\n"
              "  </Method>\r\n"
              "</ZavoraLog>\r\n");
    // The skip comes after the exact comparison, so the rendering is still checked on a machine
    // without xmllint.
    if (!zvtest::haveCommand("xmllint")) {
        GTEST_SKIP() << "xmllint not installed";
    }
    zvtest::TempDir dir;
    std::string path = dir.file("log.xml");
    ASSERT_TRUE(log.saveXmlToFile(path.c_str()));
    EXPECT_EQ(zvtest::TempDir::read(path), xml);
    bool ok = false;
    // The error stream is joined to the output so that a failure shows what xmllint complained
    // about.
    std::string out = zvtest::runCommand("xmllint --noout '" + path + "' 2>&1", &ok);
    EXPECT_TRUE(ok) << out;
    // And xmllint reads the texts back unchanged.
    std::string q = zvtest::runCommand("xmllint --xpath 'string(//Query)' '" + path + "'", &ok);
    // The parser removes the CDATA wrapper, so the logged value comes back as it was; the final
    // line feed is added by xmllint.
    EXPECT_EQ(q, "a=1&b=<2>\n");
}

TEST(ZvLogger, HtmlRenderingEncodesTexts) {
    _zvLogger log;
    log.enterContext("M", true);
    log.logError("a < b & \"c\" > d");
    log.logData("k", "<v>");
    log.leaveContext();
    // Nesting is expressed by blockquote elements and not by spaces, and both names and values of
    // data entries share one line ended by a br.
    EXPECT_EQ(htmlOf(log),
              "ZavoraLog:<blockquote>\r\n"
              "M:<blockquote>\r\n"
              "a &lt; b &amp; &quot;c&quot; &gt; d<br>\r\n"
              "k: &lt;v&gt;<br>\r\n"
              "</blockquote>\r\n"
              "</blockquote>\r\n");
}

TEST(ZvLogger, VerboseTimesClosedContexts) {
    // One clock serves both passes. The second starts at 1015, which does not matter because only
    // differences are shown.
    FakeClock clock(1000);
    for (bool verbose : {true, false}) {
        _zvLogger log;
        log.m_verboseLogging = verbose;
        log.clearLog();
        log.enterContext("Method", true);
        log.enterContext("open", true);
        log.logInfo("x");
        // Both contexts are open while the 15 ms pass, so both must report 15 once they are
        // closed.
        g_fakeTick += 15;
        // Still open: no time anywhere.
        EXPECT_EQ(textOf(log).find("ms)"), std::string::npos);
        log.leaveContext();
        log.leaveContext();
        std::string text = textOf(log);
        std::string html = htmlOf(log);
        std::string xml = xmlOf(log);
        if (verbose) {
            EXPECT_NE(text.find("  Method(15ms):\r\n"), std::string::npos) << text;
            EXPECT_NE(text.find("    open(15ms):\r\n"), std::string::npos) << text;
            EXPECT_NE(html.find("Method(15ms):<blockquote>"), std::string::npos) << html;
            // In XML the time is an attribute, so the element name stays the same with and without
            // verbose logging; text and HTML put it in the label.
            EXPECT_NE(xml.find("  <Method ms=\"15\">\r\n"), std::string::npos) << xml;
        } else {
            EXPECT_NE(text.find("  Method:\r\n"), std::string::npos) << text;
            EXPECT_EQ(text.find("ms)"), std::string::npos);
            EXPECT_EQ(html.find("ms)"), std::string::npos);
            EXPECT_EQ(xml.find(" ms="), std::string::npos);
        }
    }
}

TEST(ZvLogger, FullContextDropsEntriesAndARefusedEnterLeavesNothing) {
    _zvLogger log;
    log.enterContext("Outer", true);
    log.enterContext("Full", true);
    // Fills the context to its limit with equal texts, so that a later entry that slipped in or
    // replaced one is easy to spot below.
    for (int i = 0; i < LogEntry2::kMaxChildren; ++i) {
        ASSERT_TRUE(log.logInfo("x"));
    }
    // The entry is lost, yet the answer is true, so callers are not told about it.
    EXPECT_TRUE(log.logInfo("dropped"));
    // The context cannot take a child context: the enter is refused, and its
    // matching leave must not close "Full" in its place.
    EXPECT_TRUE(log.enterContext("Refused", true));
    EXPECT_TRUE(log.logInfo("inside refused"));
    // The logger has to pair this leave with the refused enter. If it closed "Full" instead, the
    // next leave would close "Outer" and "in outer" would end up under the root.
    EXPECT_TRUE(log.leaveContext());
    // "Full" is current again and still at its limit, so this entry is dropped as well.
    EXPECT_TRUE(log.logInfo("after refused"));
    log.leaveContext();  // closes Full
    log.logInfo("in outer");
    log.leaveContext();  // closes Outer

    _zvErrorLog* tree = log.getErrorLog();
    ASSERT_NE(tree, nullptr);
    LogEntry2* root = tree->root();
    // Fatal checks come before childAt, so a wrong count stops the test instead of reading a child
    // that is not there.
    ASSERT_EQ(root->numChildren(), 1);
    LogEntry2* outer = root->childAt(0);
    ASSERT_STREQ(outer->getTag()->getString(), "Outer");
    ASSERT_EQ(outer->numChildren(), 2);
    LogEntry2* full = outer->childAt(0);
    EXPECT_STREQ(full->getTag()->getString(), "Full");
    EXPECT_EQ(full->numChildren(), LogEntry2::kMaxChildren);
    for (int i = 0; i < full->numChildren(); ++i) {
        ASSERT_STREQ(full->childAt(i)->getText()->getString(), "x");
    }
    EXPECT_STREQ(outer->childAt(1)->getText()->getString(), "in outer");
    // The root itself counts as one level, so 1 means that no other context is open.
    EXPECT_EQ(tree->depth(), 1);  // back at the root
}

// Works on bare entries without a logger. An entry belongs to its creator until addChild accepts
// it; after that the parent is responsible, which is why only ctx is deleted at the end.
TEST(LogEntry2, EntryOperations) {
    LogEntry2* ctx = LogEntry2::createNew();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->getKind(), 'I');
    EXPECT_EQ(ctx->getAttached(), 'o');
    EXPECT_FALSE(ctx->canAddChild());  // not a context
    // The second argument selects timing. A context created without it reports 0 when it is
    // finished.
    ASSERT_TRUE(ctx->initContext("c", false));
    EXPECT_EQ(ctx->finishElapsed(), 0u);  // untimed
    LogEntry2* child = LogEntry2::createNew();
    ASSERT_TRUE(child->initNameValue("n", "v"));
    EXPECT_FALSE(ctx->addChild(nullptr));
    ASSERT_TRUE(ctx->addChild(child));
    EXPECT_EQ(child->getAttached(), 's');
    // The mark changed from 'o' to 's' when the entry was attached, and a marked entry is refused.
    // Accepting it twice would put one pointer in the list twice and free it twice.
    EXPECT_FALSE(ctx->addChild(child));  // already attached
    LogEntry2* empty = LogEntry2::createNew();
    ASSERT_TRUE(empty->initContext("e", false));
    ASSERT_TRUE(ctx->addChild(empty));
    // Only an empty context at the end of the list is removed. The pointer in empty must not be
    // used after this call.
    ctx->pruneEmptyLastChild();
    EXPECT_EQ(ctx->numChildren(), 1);
    ctx->pruneEmptyLastChild();  // the last child is a value: stays
    EXPECT_EQ(ctx->numChildren(), 1);
    LogEntry2::deleteEntry(ctx);
}

TEST(LogEntry2, ElapsedAfterTheTickCounterWrapped) {
    // From 0xfffffff0 to 5 the counter really moves 21 ticks, but a reading that is not above the
    // start gives 0 instead of a wrapped difference. The time still becomes final, so the context
    // counts as closed.
    FakeClock clock(0xfffffff0u);
    LogEntry2* ctx = LogEntry2::createNew();
    ASSERT_TRUE(ctx->initContext("c", true));
    g_fakeTick = 5;  // wrapped: not above the start
    EXPECT_EQ(ctx->finishElapsed(), 0u);
    EXPECT_TRUE(ctx->isTimeFinal());
    LogEntry2::deleteEntry(ctx);
}

TEST_F(TempDirTest, DebugLogFileLines) {
    _zvLogger log;
    std::string path = tmp.file("debug.log");
    // Set before the first entry, because the file lines are written as calls arrive and not from
    // the finished tree.
    log.setDebugLogPathUtf8(path.c_str());
    XString got;
    log.getDebugLogPath(got);
    EXPECT_EQ(std::string(got.getUtf8()), path);

    log.enterContext("Method", true);
    log.logInfo("info line");
    // The file line uses the cleaned name too, so it reads a_name here as it would in the tree.
    log.logData(" a name ", "value");
    log.enterContext("inner", true);
    log.logError("bad");
    log.leaveContext();
    log.logXml("<x/>");  // no file line
    log.leaveContext();
    // Both contexts are closed by now, so these direct file lines start without an indent.
    log.logDataToFile("k", "v");
    log.logIntToFile("n", -3);
    // Null logging stops the file line of logInfo, but logToFile writes regardless.
    log.pushNullLogging(true);
    log.logInfo("not written");
    log.logToFile("still written");
    log.popNullLogging();
    // The logger is still alive when the file is read, so each line must have reached the file by
    // the time its call returned. The indent is four spaces per level, and a leave line stands at
    // the depth of the context's contents.
    EXPECT_EQ(zvtest::TempDir::read(path),
              "Method:\r\n"
              "    info line\r\n"
              "    a_name: value\r\n"
              "    inner:\r\n"
              "        bad\r\n"
              "        (leaveContext)\r\n"
              "    (leaveContext)\r\n"
              "k: v\r\n"
              "n: -3\r\n"
              "still written\r\n");

    // An empty path stops the file lines.
    log.setDebugLogPathUtf8("");
    log.getDebugLogPath(got);
    EXPECT_STREQ(got.getUtf8(), "");
    log.logToFile("gone");
    EXPECT_EQ(zvtest::TempDir::read(path).find("gone"), std::string::npos);
}

TEST_F(TempDirTest, DebugLogFileShowsElapsedWhenVerbose) {
    // Declared before the logger and so destroyed after it; the fake tick stays in place for the
    // logger's whole life.
    FakeClock clock(500);
    _zvLogger log;
    log.m_verboseLogging = true;
    std::string path = tmp.file("d.log");
    log.setDebugLogPathUtf8(path.c_str());
    log.enterContext("M", true);
    g_fakeTick += 7;
    log.leaveContext();
    // The opening line is already in the file when the time becomes known, so the 7 ms go on the
    // leave line and not next to the name as in the renderings.
    EXPECT_EQ(zvtest::TempDir::read(path), "M:\r\n    (leaveContext 7ms)\r\n");
}
