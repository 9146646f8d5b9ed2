// The XML path language: every step form on a small tree, the walk's edge
// cases, creation on the way (SOAP shapes), the return commands and their
// messages, and certificate-style paths.

#include <gtest/gtest.h>

#include <string>

#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "doc/XmlTestHandle.h"
#include "doc/xml/ClsXml.h"
#include "doc/xml/TreeNode.h"
#include "support/RecordingLog.h"

using zavora::ClsXml;
using zavora::LogNull;
using zavora::StringBuffer;
using zavora::TreeNode;
using zavora::XString;
using zvtest::RecordingLog;
using zvtest::XmlHandle;

namespace {

// The root has five children, at positions 0 to 4: a0, b0, a1, i0, i1. The repeated tags and the
// text "hello", held by both c0 and i1, make a step that picks the wrong match show up by its id.
// The value 'v1,2' has a comma of its own because commas also separate the parts of a search step,
// and c1 holds escaped text so that a content match has to work on the decoded form.
const char kTree[] =
    "<root id='root'>"
    "<a id='a0'>x</a>"
    "<b id='b0'><c id='c0'>hello</c><c id='c1'>&lt;t&gt;</c></b>"
    "<a id='a1' k='v1,2'>y</a>"
    "<p:item id='i0' xml:lang='en'/>"
    "<item id='i1'>hello</item>"
    "</root>";

std::string idOf(const TreeNode* n) {
    if (n == nullptr) {
        return "null";
    }
    StringBuffer v;
    return n->getAttributeValue("id", v) ? std::string(v.getString()) : "<none>";
}

// Lines of a recording log as one text, without the walk's context lines.
std::string messages(const RecordingLog& log) {
    // Only whole lines equal to a context line are dropped, so data and error lines stay in the
    // order they were logged. Each kept line ends with a newline, the last one too, and the
    // expected strings are written to match.
    std::string out;
    for (const std::string& line : log.lines) {
        if (line == "enter: navigatePath" || line == "leave" || line == "enter: zavoraPath") {
            continue;
        }
        out += line + "\n";
    }
    return out;
}

TEST(XmlPath, StepForms) {
    XmlHandle x(kTree);
    // Three different values tell the index letters apart: a[i] asks for the second a and gives
    // a1, a[J] asks for the first and also shows that a capital letter works, and a[k] asks for an
    // eighth a, which does not exist.
    x->m_indexI = 1;
    x->m_indexJ = 0;
    x->m_indexK = 7;
    struct Case {
        const char* path;
        const char* id;  // of the node reached, or "null"
    };
    // A number counts differently by form. "2" and "[1]" count all children, giving a1 and b0,
    // while "a[1]" counts only children tagged a and also gives a1. Example of a chain: "0|++|1"
    // goes to a0, then to its next sibling b0, then to child 1 of that, c1. Content steps look at
    // direct children only, so "x{hello}" passes over the deeper c0 and finds i1. A search value
    // runs to the end of its step, so "/A/a,k,v1,2" looks for "v1,2".
    const Case cases[] = {
        // The walk itself.
        {"", "root"},
        {"a|", "a0"},
        {"||", "root"},
        {"|a", "a0"},
        {"a|..", "root"},
        {"a|++", "b0"},
        {"b|--", "a0"},
        {"..", "null"},
        {"item|++", "null"},
        {"a|--", "null"},
        {"nope", "null"},
        {"nope|a", "null"},
        // Plain tags, "*:" form.
        {"a", "a0"},
        {"*:item", "i0"},
        {"p:item", "i0"},
        {"item", "i1"},
        {"b|c", "c0"},
        // Indexed steps.
        {"a[1]", "a1"},
        {" a [1]", "a1"},
        {"a[ +1]trailing", "a1"},
        {"a[2]", "null"},
        {"a[9]", "null"},
        {"[1]", "b0"},
        {"a[i]", "a1"},
        {"a[J]", "a0"},
        {"a[k]", "null"},
        {"a[x]", "null"},
        {"a[-1]", "null"},
        {"a[*]", "null"},
        {"b|c[1]", "c1"},
        // Content steps: the name is not compared.
        {"x{hello}", "i1"},
        {"{y}", "a1"},
        {"b|{<t>}", "c1"},
        {"b|c{hello", "c0"},
        {"b|}{hello}", "c0"},
        {"{nothing}", "null"},
        // Child positions.
        {"2", "a1"},
        {"2|..", "root"},
        {"0|++|1", "c1"},
        {"9", "null"},
        // Breadth-first searches from the node itself.
        {"/T/c", "c0"},
        {"/T/root", "root"},
        {"/T/*:item", "i0"},
        {"b|/T/b", "b0"},
        {"/T/zz", "null"},
        {"/C/c,hel*", "c0"},
        {"/C/c,<t>", "c1"},
        {"/C/item,hello", "i1"},
        {"/C/a", "null"},
        {"/C/*:item,hello", "null"},
        {"/A/a,k,v1,2", "a1"},
        {"/A/*:item,*:lang,e*", "i0"},
        {"/A/*,id,c*", "null"},
        {"/A/c,id,c*", "c0"},
        {"/A/a,k,zz", "null"},
        {"/A/item,id", "null"},
    };
    for (const Case& c : cases) {
        LogNull log;
        StringBuffer cmd;
        // The walk returns a node and leaves the object where it is, so every row starts from the
        // root again and the order of the rows does not matter.
        TreeNode* n = x->navigatePath(c.path, false, false, cmd, log);
        EXPECT_EQ(idOf(n), c.id) << c.path;
        // No row hands a final command back through cmd, whether its walk succeeds or fails.
        EXPECT_EQ(cmd.getSize(), 0u);
    }
    // Nothing was created on the way.
    EXPECT_EQ(x->getNumChildren(), 5);
}

TEST(XmlPath, MessagesOnlyWhenVerboseExceptInvalidCmd) {
    XmlHandle x(kTree);
    struct Case {
        const char* path;
        const char* verbose;  // the verbose log, context lines left out
    };
    // The path is logged once, then each step as cmd with the parts taken from it, and the error
    // last. For "item|++" the first step reaches i1, the last child, so the second step has no
    // sibling to go to. The rows "a[2]" and "a[9]" both find nothing, but 2 is below the five
    // children and gets an error line, while 9 is past them and gets none.
    const Case cases[] = {
        {"..", "data: path = ..\ndata: cmd = ..\nerror: no parent element.\n"},
        {"item|++",
         "data: path = item|++\ndata: cmd = item\ndata: tag = item\ndata: cmd = ++\n"
         "error: no next sibling.\n"},
        {"--", "data: path = --\ndata: cmd = --\nerror: no previous sibling.\n"},
        {"/T/zz", "data: path = /T/zz\ndata: cmd = /T/zz\ndata: tag = zz\n"
                  "error: No descendent with this tag.\n"},
        {"/C/c,zz", "data: path = /C/c,zz\ndata: cmd = /C/c,zz\ndata: tag = c\n"
                    "data: content = zz\nerror: No descendent with this tag and content.\n"},
        {"/A/a,k,zz", "data: path = /A/a,k,zz\ndata: cmd = /A/a,k,zz\ndata: tag = a\n"
                      "data: attrName = k\ndata: attrValue = zz\n"
                      "error: No descendent with this tag and attribute + value.\n"},
        {"a[x]", "data: path = a[x]\ndata: cmd = a[x]\ndata: cmdWithoutIndex = a\n"
                 "error: Invalid array index.\n"},
        {"a[2]", "data: path = a[2]\ndata: cmd = a[2]\ndata: cmdWithoutIndex = a\n"
                 "data: idx = 2\nerror: No child with this tag.\n"},
        {"a[9]", "data: path = a[9]\ndata: cmd = a[9]\ndata: cmdWithoutIndex = a\n"
                 "data: idx = 9\n"},
        {"q{zz}", "data: path = q{zz}\ndata: cmd = q{zz}\ndata: cmdWithoutContent = q\n"
                  "data: cmdContent = zz\nerror: No child with this content.\n"},
        {"7", "data: path = 7\ndata: cmd = 7\nerror: No child with this tag.\n"},
        {"/A/item,id", "data: path = /A/item,id\ndata: cmd = /A/item,id\n"
                       "data: InvalidCmd = /A/item,id\n"},
    };
    for (const Case& c : cases) {
        // Each path runs in both modes against a fresh log, since the result has to be null either
        // way and only the amount logged may differ.
        for (bool verbose : {false, true}) {
            RecordingLog log;
            log.m_verboseLogging = verbose;
            StringBuffer cmd;
            EXPECT_EQ(x->navigatePath(c.path, false, false, cmd, log), nullptr) << c.path;
            if (verbose) {
                EXPECT_EQ(messages(log), c.verbose) << c.path;
                // messages() removes the context lines, so their place is checked here: the
                // context opens before anything else is logged and is closed again even though the
                // walk fails.
                EXPECT_EQ(log.lines.front(), "enter: navigatePath");
                EXPECT_EQ(log.lines.back(), "leave");
            } else {
                // Only a malformed attribute search is always recorded.
                std::string always = std::string(c.path).rfind("/A/item,id", 0) == 0
                                         ? "data: InvalidCmd = /A/item,id"
                                         : "";
                EXPECT_EQ(log.text(), always) << c.path;
            }
        }
    }
}

TEST(XmlPath, CreateOnWalkBuildsSoapShapesOnce) {
    // Only the prefix s is declared. The steps below use a: and m: as well, because a prefix is
    // matched and created simply as part of the tag.
    XmlHandle env("<s:Envelope xmlns:s='urn:s'/>");
    const char* const paths[] = {"s:Header|a:ReplyTo|a:Address", "s:Header|a:To", "s:Body"};
    // The first two paths share s:Header, so even in the first round the second path must reuse
    // what the first made. The expected text is the same for both rounds, and any element created
    // twice would appear in it as an extra line.
    for (int round = 0; round < 2; ++round) {
        for (const char* p : paths) {
            LogNull log;
            StringBuffer cmd;
            TreeNode* n = env->navigatePath(p, false, true, cmd, log);
            ASSERT_NE(n, nullptr) << p;
        }
        // The second round finds everything the first one made.
        EXPECT_EQ(env.xml(),
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
                  "<s:Envelope xmlns:s=\"urn:s\">\r\n"
                  "    <s:Header>\r\n"
                  "        <a:ReplyTo>\r\n"
                  "            <a:Address/>\r\n"
                  "        </a:ReplyTo>\r\n"
                  "        <a:To/>\r\n"
                  "    </s:Header>\r\n"
                  "    <s:Body/>\r\n"
                  "</s:Envelope>\r\n")
            << "round " << round;
    }
    // Content set through a created path.
    ASSERT_TRUE(env->setChildContentAtPath("s:Header|a:To", "https://h/p?a=1&b=2"));
    // The '&' must come back as one plain character, whatever form the tree stores it in.
    StringBuffer to;
    ASSERT_TRUE(env->getChildContentSb("s:Header|a:To", to, false));
    EXPECT_STREQ(to.getString(), "https://h/p?a=1&b=2");
    // An attribute on a node reached by a path.
    LogNull log;
    // The flag allows creation: m:Get is made under the existing s:Body. The next call finds it
    // without the flag and replaces the value 7 with 8, and the last call fails because m:Put does
    // not exist and may not be made.
    ASSERT_TRUE(ClsXml::setAttrAtPath(*env.get(), "s:Body|m:Get", true, "id", "7", log));
    ASSERT_TRUE(ClsXml::setAttrAtPath(*env.get(), "s:Body|m:Get", false, "id", "8", log));
    EXPECT_FALSE(ClsXml::setAttrAtPath(*env.get(), "s:Body|m:Put", false, "id", "9", log));
    XmlHandle get(env->findChildWithTag("s:Body|m:Get"));
    ASSERT_NE(get.get(), nullptr);
    EXPECT_EQ(get.id(), "8");
}

TEST(XmlPath, CreatingIndexedAndFailingSteps) {
    XmlHandle x("<r><item/><other/></r>");
    LogNull log;
    StringBuffer cmd;
    // [*] creates only with the create flag.
    EXPECT_EQ(x->navigatePath("item[*]", false, false, cmd, log), nullptr);
    EXPECT_EQ(x->getNumChildren(), 2);
    // The new item goes after all children, not beside the first item, so it is found at position
    // 2, behind item and other.
    TreeNode* made = x->navigatePath("item[*]", false, true, cmd, log);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(x->getNumChildren(), 3);
    EXPECT_EQ(x->getTreeNode()->getChild(2), made);
    // An index past the children appends one new item, not the missing ones.
    made = x->navigatePath("item[5]", false, true, cmd, log);
    ASSERT_NE(made, nullptr);
    // The children are now item, other, item, item. The new element is the third item, not the
    // sixth, so the index asked for is not the index it can be found at afterwards.
    EXPECT_EQ(x->getNumChildren(), 4);
    EXPECT_STREQ(made->getTag(), "item");
    // A name not found at an index below the count is created too.
    made = x->navigatePath("other[1]", false, true, cmd, log);
    ASSERT_NE(made, nullptr);
    // Index 1 is below the four children present, but there is only one other, so the step still
    // appends.
    EXPECT_EQ(x->getNumChildren(), 5);
    // A nameless index creates a child with an empty tag.
    made = x->navigatePath("[9]", false, true, cmd, log);
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->getTag(), "");
    EXPECT_EQ(x->getNumChildren(), 6);
    // A step 'X,Y' creates Y after the first X, at every walk.
    made = x->navigatePath("item,new", false, true, cmd, log);
    ASSERT_NE(made, nullptr);
    // The new element takes position 1, directly behind the first item, and the later children
    // move up by one. This is the one creating step here that does not append.
    EXPECT_EQ(x->getTreeNode()->getChild(1), made);
    // A failing step ends the walk: what earlier steps made stays, later
    // steps make nothing.
    EXPECT_EQ(x->navigatePath("fresh|..|..|never", false, true, cmd, log), nullptr);
    EXPECT_TRUE(x->hasChildWithTag("fresh"));
    EXPECT_FALSE(x->hasChildWithTag("never"));
    // Six children before, plus new and fresh.
    EXPECT_EQ(x->getNumChildren(), 8);
    // The other steps never create.
    EXPECT_EQ(x->navigatePath("{none}|/T/none|9", false, true, cmd, log), nullptr);
    EXPECT_EQ(x->getNumChildren(), 8);
}

TEST(XmlPath, ReturnCommands) {
    // The first child has an empty attribute beside a filled one, and both entity and numeric
    // references. The second holds its text as CDATA, where "&amp;" is literal and must not be
    // decoded.
    XmlHandle x("<r id='r'>top &amp; <child id='c1' e=''>one &lt;1&gt; &#169;</child>"
                "<child id='c2'><![CDATA[raw &amp;]]></child></r>");
    struct Case {
        const char* path;
        bool ok;
        const char* out;
        const char* verbose;  // the verbose log without the walk's lines
    };
    // The last step is a return command, not a tag, which is why "child|x" is refused as invalid
    // instead of being looked up. Ending the path with "|", or leaving it empty, is allowed and
    // returns an empty string. An empty attribute counts as found, while a missing one makes the
    // call fail. Content comes back with "&lt;1&gt;" decoded to "<1>" but with "&#169;" as
    // written.
    const Case cases[] = {
        {"child|(id)", true, "c1", "data: ReturnAttribute = id\n"},
        {"child|(id", true, "c1", "data: ReturnAttribute = id\n"},
        {"child|(e)", true, "", "data: ReturnAttribute = e\n"},
        {"child|(zz)", false, "",
         "data: ReturnAttribute = zz\nerror: Attribute not found\ndata: attrName = zz\n"},
        {"child|*", true, "one <1> &#169;", "info: Return content.\n"},
        {"child[1]|*", true, "raw &amp;", "info: Return content.\n"},
        {"*", true, "top &", "info: Return content.\n"},
        {"child|x", false, "", "error: Invalid return command in Zavora XML path.\n"},
        {"child|", true, "", ""},
        {"", true, "", ""},
        {"nope|*", false, "", "error: No child with this tag.\n"},
    };
    for (const Case& c : cases) {
        RecordingLog log;
        log.m_verboseLogging = true;
        // Starting from old text shows that the output is replaced in every row, including those
        // that fail or return nothing.
        XString out("stale");
        EXPECT_EQ(x->zavoraPath(c.path, out, log), c.ok) << c.path;
        EXPECT_STREQ(out.getUtf8(), c.out) << c.path;
        std::string m;
        for (const std::string& line : log.lines) {
            // These are prefix tests, so "data: cmd" also drops longer names such as
            // cmdWithoutIndex. Errors from the walk are kept, which is why the row "nope|*"
            // expects one.
            if (line.rfind("data: path", 0) == 0 || line.rfind("data: cmd", 0) == 0 ||
                line.rfind("data: tag", 0) == 0 || line.rfind("data: idx", 0) == 0 ||
                line.rfind("enter:", 0) == 0 || line == "leave") {
                continue;
            }
            m += line + "\n";
        }
        EXPECT_EQ(m, c.verbose) << c.path;
        // Without verbose logging nothing reaches the log.
        RecordingLog quiet;
        XString out2;
        EXPECT_EQ(x->zavoraPath(c.path, out2, quiet), c.ok);
        EXPECT_EQ(quiet.text(), "") << c.path;
    }
    // '$' moves the object, also to where it is.
    RecordingLog log;
    XString out;
    // Paths start at the object's current node, so the order of these calls matters. After the
    // move to c2, "child|$" fails because c2 has no child elements, and the object stays there.
    // "..|child|$" then goes up to r and down to its first child, c1.
    ASSERT_TRUE(x->zavoraPath("child[1]|$", out, log));
    EXPECT_EQ(x.id(), "c2");
    ASSERT_TRUE(x->zavoraPath("$", out, log));
    EXPECT_EQ(x.id(), "c2");
    EXPECT_FALSE(x->zavoraPath("child|$", out, log));
    EXPECT_EQ(x.id(), "c2");
    ASSERT_TRUE(x->zavoraPath("..|child|$", out, log));
    EXPECT_EQ(x.id(), "c1");
}

// Paths of the kind the certificate code reads its fields with.
TEST(XmlPath, CertificateStylePaths) {
    // Within the inner sequence, an index on "sequence" counts only the children with that tag: 0
    // is the one with the oid and null, 1 issuer, 2 validity, 3 subject, 4 spki. The int and
    // contextSpecific elements between them do not count.
    XmlHandle cert(
        "<sequence>"
        "<sequence>"
        "<contextSpecific tag='0' constructed='1'><int>02</int></contextSpecific>"
        "<int>0A1B</int>"
        "<sequence><oid>1.2.840.113549.1.1.11</oid><null/></sequence>"
        "<sequence id='issuer'><set><sequence><oid>2.5.4.3</oid><utf8>CA</utf8></sequence></set>"
        "</sequence>"
        "<sequence id='validity'><utctime>240101000000Z</utctime></sequence>"
        "<sequence id='subject'/>"
        "<sequence id='spki'><sequence><oid>1.2.840.10045.2.1</oid></sequence>"
        "<bits n='0'>04AB</bits></sequence>"
        "<contextSpecific tag='3' constructed='1'><sequence id='exts'/></contextSpecific>"
        "</sequence>"
        "<sequence><oid>1.2.840.113549.1.1.11</oid></sequence>"
        "<bits n='0'>DEADBEEF</bits>"
        "</sequence>");
    XString out;
    // Gives 0A1B and not 02, because the int holding 02 is one level deeper, inside
    // contextSpecific, and a plain tag step looks at direct children only.
    XString p0("sequence|int|*");
    ASSERT_TRUE(cert->ZavoraPath(p0, out));
    EXPECT_STREQ(out.getUtf8(), "0A1B");
    XString p1("sequence|sequence[4]|bits|*");
    ASSERT_TRUE(cert->ZavoraPath(p1, out));
    EXPECT_STREQ(out.getUtf8(), "04AB");
    // The search finds the oid by its content, "++" moves to the element beside it, and "*"
    // returns that element's text, so the value is reached without naming its tag.
    XString p2("sequence|sequence[1]|set|sequence|/C/oid,2.5.4.3|++|*");
    ASSERT_TRUE(cert->ZavoraPath(p2, out));
    EXPECT_STREQ(out.getUtf8(), "CA");
    XString p3("bits|(n)");
    ASSERT_TRUE(cert->ZavoraPath(p3, out));
    EXPECT_STREQ(out.getUtf8(), "0");

    XString nav("sequence|sequence[3]|$");
    ASSERT_TRUE(cert->ZavoraPath(nav, out));
    EXPECT_EQ(cert.id(), "subject");
    // The last path left the object on subject, which has no children. The next path is written
    // from the top, so the object has to go back to the root first.
    cert->GetRoot2();
    // The attribute value picks between the two contextSpecific elements: the first has tag 0 and
    // is passed over, the second has tag 3 and holds exts.
    XString ext("sequence|/A/contextSpecific,tag,3|sequence|$");
    ASSERT_TRUE(cert->ZavoraPath(ext, out));
    EXPECT_EQ(cert.id(), "exts");
    // The public method's log: context, version, and nothing else.
    XString log;
    cert->getErrorLogText(log);
    EXPECT_NE(std::string(log.getUtf8()).find("ZavoraPath"), std::string::npos);
    EXPECT_EQ(std::string(log.getUtf8()).find("navigatePath"), std::string::npos);
}

// A path of 100,000 steps and a search through 100,000 levels.
TEST(XmlPath, HundredThousandLevels) {
    // There are kDepth - 1 nested d elements with e inside the last, so e is at level kDepth.
    constexpr int kDepth = 100000;
    std::string text;
    for (int i = 0; i < kDepth - 1; ++i) {
        text += "<d>";
    }
    text += "<e id='deep'>bottom</e>";
    for (int i = 0; i < kDepth - 1; ++i) {
        text += "</d>";
    }
    XmlHandle x(text.c_str());
    std::string path;
    // The walk starts on the outermost d, so one step fewer than the number of d elements reaches
    // the innermost. With a depth of 4 the tree is d, d, d, e and the path is "d|d|e|*".
    for (int i = 0; i < kDepth - 2; ++i) {
        path += "d|";
    }
    path += "e|*";
    XString out;
    LogNull log;
    ASSERT_TRUE(x->zavoraPath(path.c_str(), out, log));
    EXPECT_STREQ(out.getUtf8(), "bottom");
    // Kept before the next call moves the object, so that the climb can be checked against the
    // very same node. Reading content with "*" did not move it, so it is still the root here.
    TreeNode* root = x->getTreeNode();
    ASSERT_TRUE(x->zavoraPath("/T/e|$", out, log));
    EXPECT_EQ(x.id(), "deep");
    // And all the way back up.
    std::string up;
    // From e at the deepest level it takes kDepth - 1 steps up to reach the root, and one more
    // fails, as the last check shows.
    for (int i = 0; i < kDepth - 1; ++i) {
        up += "..|";
    }
    up += "$";
    ASSERT_TRUE(x->zavoraPath(up.c_str(), out, log));
    EXPECT_EQ(x->getTreeNode(), root);
    EXPECT_FALSE(x->zavoraPath("..|$", out, log));
}

}  // namespace
