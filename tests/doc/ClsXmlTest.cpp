// The public XML object: moves, new objects on related nodes, loading (the
// file-name rule), shared documents through RemoveFromTree and Clear, every
// way of dropping a document's last reference, node checks and log texts,
// building, attributes, content, lookups, and 100,000-level documents.

#include <gtest/gtest.h>

#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "doc/XmlTestHandle.h"
#include "doc/xml/ClsXml.h"
#include "doc/xml/TreeInfo.h"
#include "doc/xml/TreeNode.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

using zavora::ClsXml;
using zavora::DataBuffer;
using zavora::LogNull;
using zavora::StringBuffer;
using zavora::TreeInfo;
using zavora::TreeNode;
using zavora::XString;
using zvtest::XmlHandle;

namespace {

// Expected texts are built as this declaration plus the document's own text. It ends in CRLF, the
// line end used throughout the written form.
const char kDecl[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

// Reads the log text of the object's latest public call. Copied into a std::string, so it stays
// usable after further calls on x.
std::string logText(ClsXml* x) {
    XString log;
    x->getErrorLogText(log);
    return log.getUtf8();
}

// The count belongs to the document, not to the node: whichever node x stands on, the result is
// the number of references held on the whole tree.
int32_t docCount(ClsXml* x) { return x->getTreeNode()->getTreeRefCount(); }

TEST(ClsXml, NewObjectStandsOnUnnamedRoot) {
    XmlHandle x;
    EXPECT_EQ(x.xml(), std::string(kDecl) + "<unnamed/>\r\n");
    EXPECT_STREQ(x->getTagPtr(), "unnamed");
    EXPECT_EQ(docCount(x.get()), 1);
    // toText gives the same text.
    XString t;
    EXPECT_TRUE(x->toText(t));
    EXPECT_EQ(std::string(t.getUtf8()), x.xml());
}

TEST(ClsXml, MovesAndNewObjects) {
    XmlHandle x("<r id='r'><a id='a'><a1 id='a1'/></a><b id='b'/><c id='c'/></r>");
    EXPECT_TRUE(x->FirstChild2());
    EXPECT_EQ(x.id(), "a");
    // Two sibling steps go from a over b to c, the last child. The failing moves that follow must
    // leave the object on c.
    EXPECT_TRUE(x->NextSibling2());
    EXPECT_TRUE(x->NextSibling2());
    EXPECT_EQ(x.id(), "c");
    EXPECT_FALSE(x->NextSibling2());
    EXPECT_FALSE(x->FirstChild2());
    EXPECT_EQ(x.id(), "c");
    EXPECT_TRUE(x->GetParent2());
    EXPECT_EQ(x.id(), "r");
    EXPECT_FALSE(x->GetParent2());
    // An index equal to the count fails and leaves the object where it was.
    EXPECT_FALSE(x->GetChild2(3));
    // With three children the valid indexes are 0 to 2, and a negative index is refused just like
    // one that is too large.
    EXPECT_FALSE(x->GetChild2(-1));
    EXPECT_EQ(x.id(), "r");
    EXPECT_TRUE(x->GetChild2(1));
    EXPECT_EQ(x.id(), "b");
    x->GetRoot2();
    EXPECT_EQ(x.id(), "r");
    // A move keeps the document's count.
    EXPECT_EQ(docCount(x.get()), 1);

    XmlHandle first(x->FirstChild());
    ASSERT_NE(first.get(), nullptr);
    EXPECT_EQ(first.id(), "a");
    XmlHandle second(x->GetChild(2));
    ASSERT_NE(second.get(), nullptr);
    EXPECT_EQ(second.id(), "c");
    // An index out of range gives a null pointer here, where the moving form GetChild2 returns
    // false.
    EXPECT_EQ(x->GetChild(3), nullptr);
    // x, first and second hold one reference each. The failed GetChild(3) added none.
    EXPECT_EQ(docCount(x.get()), 3);
    // A new object copies the declaration switch.
    x->setEmitXmlDecl(false);
    XmlHandle third(x->GetChild(1));
    EXPECT_FALSE(third->getEmitXmlDecl());
    // b is still below a root, and its text opens with a line break. The subtree in the last test
    // has become a root and opens directly with its tag.
    EXPECT_EQ(third.xml(), "\r\n<b id=\"b\"/>\r\n");

    EXPECT_TRUE(x->moveToChildIndex(0));
    // x stands on a after the index move, so the plain tag a1 is looked up among the children of
    // a.
    EXPECT_TRUE(x->moveToChildWithTag("a1"));
    EXPECT_EQ(x.id(), "a1");
    EXPECT_TRUE(x->moveToParent());
    EXPECT_TRUE(x->moveToParent());
    // The two parent moves brought x back to r. A path with '|' goes down one level per part, here
    // r to a to a1, in a single call.
    EXPECT_TRUE(x->moveToChildWithTag("a|a1"));
    EXPECT_EQ(x.id(), "a1");
    // A tag that isn't found leaves the object on a1, as the other failed moves do.
    EXPECT_FALSE(x->moveToChildWithTag("zz"));
    EXPECT_EQ(x.id(), "a1");
}

TEST(ClsXml, LoadReplacesDocumentOnlyOnSuccess) {
    XmlHandle x("<r><a/></r>");
    // The flags are set before the loads because they must survive the replacement of the document
    // they were set on.
    x->getTreeNode()->setCompactOutput(true);
    x->getTreeNode()->setWriteBom(true);
    XString empty("");
    // An empty text is a failure, not an empty document, so r and its one child are still there
    // afterwards.
    EXPECT_FALSE(x->LoadXml2(empty, false));
    EXPECT_STREQ(x->getTagPtr(), "r");
    EXPECT_EQ(x->getNumChildren(), 1);
    XString text("<n>  v  </n>");
    // With true the white space around the content is trimmed, so "  v  " is stored as "v". The
    // later load of the same text with false keeps all five characters.
    ASSERT_TRUE(x->LoadXml2(text, true));
    StringBuffer content;
    ASSERT_TRUE(x->getContentSb(content));
    EXPECT_STREQ(content.getString(), "v");
    // The output flags carry over to the new document.
    EXPECT_TRUE(x->getTreeNode()->getCompactOutput());
    EXPECT_TRUE(x->getTreeNode()->getWriteBom());
    ASSERT_TRUE(x->LoadXml2(text, false));
    // content still holds "v" from the read above. Getting exactly "  v  " shows that getContentSb
    // replaces the buffer and doesn't append to it.
    ASSERT_TRUE(x->getContentSb(content));
    EXPECT_STREQ(content.getString(), "  v  ");
    // A text from a peer is parsed whatever it looks like.
    LogNull log;
    StringBuffer name("peer.xml");
    ASSERT_TRUE(x->loadXmlText(name, false, log));
    // loadXmlText doesn't apply the file-name rule. The text holds no element, and the parse still
    // succeeds with a root tagged "empty", unlike the "unnamed" root of a new object.
    EXPECT_STREQ(x->getTagPtr(), "empty");
}

// A text without '<', of at most 99 bytes and ending in ".xml" is a file
// name; one byte more and it is parsed as XML text.
TEST(ClsXml, FileNameRuleAtNinetyNineBytes) {
    zvtest::TempDir dir;
    const std::string base = dir.path() + "/";
    // The name lengths below are unsigned subtractions. With a base of at most 79 bytes at least
    // 99 - 79 - 4 = 16 bytes of padding remain; a base over 95 bytes would wrap round to a huge
    // count.
    ASSERT_LT(base.size(), 80u);
    // The suffix is in capitals to show that the rule ignores its case. For a base of 20 bytes the
    // padding is 75, and 20 + 75 + 4 gives 99.
    const std::string name99 = base + std::string(99 - base.size() - 4, 'n') + ".XML";
    const std::string name100 = base + std::string(100 - base.size() - 4, 'n') + ".xml";
    ASSERT_EQ(name99.size(), 99u);
    ASSERT_EQ(name100.size(), 100u);
    // write() takes a name relative to the directory, so the base is cut off again. Both files
    // exist, so the length alone decides which one is read.
    dir.write(name99.substr(base.size()), "<fromfile99/>");
    dir.write(name100.substr(base.size()), "<fromfile100/>");
    XmlHandle x;
    XString t99(name99.c_str());
    ASSERT_TRUE(x->LoadXml2(t99, false));
    EXPECT_STREQ(x->getTagPtr(), "fromfile99");
    XString t100(name100.c_str());
    ASSERT_TRUE(x->LoadXml2(t100, false));
    // The name of 100 bytes was itself parsed as XML. Its file exists, yet the tag isn't
    // "fromfile100".
    EXPECT_STREQ(x->getTagPtr(), "empty");
    // A missing file fails and changes nothing.
    XString missing((base + "missing.xml").c_str());
    EXPECT_FALSE(x->LoadXml2(missing, false));
    EXPECT_STREQ(x->getTagPtr(), "empty");
}

TEST(ClsXml, LoadXmlFile2LogsPathAndOutcome) {
    zvtest::TempDir dir;
    // The length is given because the text holds zero bytes: a two-byte order mark and the four
    // characters of <r/> in UTF-16 little endian make 10 bytes.
    const std::string path = dir.write("doc.xml", std::string("\xff\xfe<\0r\0/\0>\0", 10));
    XmlHandle x;
    // The blanks in front and the tab behind aren't part of the file's name, and the load must
    // succeed in spite of them.
    XString p(("  " + path + "\t").c_str());
    ASSERT_TRUE(x->LoadXmlFile2(p, false));
    EXPECT_STREQ(x->getTagPtr(), "r");
    std::string log = logText(x.get());
    EXPECT_NE(log.find("LoadXmlFile2:"), std::string::npos) << log;
    EXPECT_NE(log.find("ZavoraVersion: "), std::string::npos) << log;
    // Three spaces follow the colon: one from the log's own format, as in the version entry, and
    // the two that the given path began with. The log shows the path as passed in.
    EXPECT_NE(log.find("path:   " + path), std::string::npos) << log;
    EXPECT_NE(log.find("Success."), std::string::npos) << log;

    XString bad((dir.path() + "/none.xml").c_str());
    EXPECT_FALSE(x->LoadXmlFile2(bad, false));
    log = logText(x.get());
    EXPECT_NE(log.find("Failed."), std::string::npos) << log;
    // The first call's "Success." is gone, so the log holds the latest call only. The tag check
    // below shows that the failed load kept the old document.
    EXPECT_EQ(log.find("Success."), std::string::npos) << log;
    EXPECT_STREQ(x->getTagPtr(), "r");
}

TEST(ClsXml, PublicMethodsOpenTheirContext) {
    XmlHandle x("<r><a/></r>");
    XString s("x");
    XString out;
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; one with a
        // capture wouldn't convert. The first text is the input and the second receives output.
        void (*call)(ClsXml*, XString&, XString&);
    };
    // One object runs through all cases in this order, so each call starts where the one before
    // left it: GetParent2 undoes the move of FirstChild2. Results are ignored, since a failing
    // call such as GetChild2(5) must log the same bare context.
    const Case cases[] = {
        {"ZavoraPath", [](ClsXml* o, XString& a, XString& b) { (void)o->ZavoraPath(a, b); }},
        {"FirstChild2", [](ClsXml* o, XString&, XString&) { (void)o->FirstChild2(); }},
        {"GetParent2", [](ClsXml* o, XString&, XString&) { (void)o->GetParent2(); }},
        {"FirstChild",
         [](ClsXml* o, XString&, XString&) { XmlHandle h(o->FirstChild()); }},
        {"GetChild2", [](ClsXml* o, XString&, XString&) { (void)o->GetChild2(5); }},
        {"GetChild", [](ClsXml* o, XString&, XString&) { XmlHandle h(o->GetChild(0)); }},
        {"GetRoot2", [](ClsXml* o, XString&, XString&) { o->GetRoot2(); }},
        {"GetXml", [](ClsXml* o, XString&, XString& b) { (void)o->GetXml(b); }},
        {"NextSibling2", [](ClsXml* o, XString&, XString&) { (void)o->NextSibling2(); }},
        {"RemoveFromTree", [](ClsXml* o, XString&, XString&) { o->RemoveFromTree(); }},
        {"LoadXml2", [](ClsXml* o, XString& a, XString&) { (void)o->LoadXml2(a, false); }},
        {"Clear", [](ClsXml* o, XString&, XString&) { (void)o->Clear(); }},
    };
    for (const Case& c : cases) {
        c.call(x.get(), s, out);
        // The whole log is compared, not searched. That shows both that the context is opened and
        // closed under the method's name and that nothing from the previous case is left.
        EXPECT_EQ(logText(x.get()), std::string("ZavoraLog:\r\n  ") + c.name +
                                        ":\r\n    ZavoraVersion: 0.1.0.0\r\n  --" + c.name +
                                        "\r\n--ZavoraLog\r\n")
            << c.name;
    }
}

TEST(ClsXml, NodeChecks) {
    // A released object stands on nothing: public methods log it.
    XmlHandle x("<r/>");
    // Gives up the object's reference and leaves it without a node, so the calls below must cope
    // with a null node.
    x->releaseNode();
    XString out;
    EXPECT_FALSE(x->GetXml(out));
    EXPECT_NE(logText(x.get()).find("    m_tree is null.\r\n"), std::string::npos);
    // Accessors that don't log answer with neutral values, 0 and an empty string, never a null
    // pointer.
    EXPECT_EQ(x->getNumChildren(), 0);
    EXPECT_STREQ(x->getTagPtr(), "");

    // A dead node is never touched: the object moves to a new document.
    for (bool quiet : {false, true}) {
        XmlHandle y("<r><c/></r>");
        XmlHandle child(y->FirstChild());
        // Raw pointers are kept because child is about to leave this node, and the old document
        // must still be examined and released afterwards.
        TreeNode* node = child->getTreeNode();
        TreeInfo* doc = node->m_treeInfo;
        EXPECT_EQ(doc->m_treeRefCount, 2);
        // Only the mark changes; the memory stays valid. That lets the test provoke the check
        // without really using a deleted node.
        node->m_valid = TreeNode::kDead;
        if (quiet) {
            // The first accessor notices the dead node and puts the object on a new document,
            // whose root the second one then names. The root is "rRoot" on this quiet way and
            // "rroot" on the logged one, so the tag tells which check ran.
            EXPECT_EQ(child->getNumChildren(), 0);
            EXPECT_STREQ(child->getTagPtr(), "rRoot");
        } else {
            EXPECT_FALSE(child->FirstChild2());
            EXPECT_NE(logText(child.get()).find("    m_tree is invalid.\r\n"), std::string::npos);
            EXPECT_STREQ(child->getTagPtr(), "rroot");
        }
        // The forgotten reference is given back by hand so the test ends clean.
        node->m_valid = TreeNode::kLive;
        // child left without lowering the count, which is therefore still 2. The node is marked
        // live again first, and the release brings the count to 1, the reference held by y.
        ASSERT_TRUE(node->decRef());
        EXPECT_EQ(doc->m_treeRefCount, 1);
    }
}

// Two handles on one document: the removed subtree leaves with the first;
// the second keeps the rest.
TEST(ClsXml, TwoHandlesThroughRemoveFromTreeAndClear) {
    XmlHandle root("<r><a id='a'><a1 id='a1'/></a><b id='b'/></r>");
    XmlHandle a(root->FirstChild());
    XmlHandle a1(a->FirstChild());
    EXPECT_EQ(docCount(root.get()), 3);
    a->RemoveFromTree();
    // a stands on the root of a new document, a1 followed it.
    EXPECT_EQ(a->getTreeNode()->getParent(), nullptr);
    EXPECT_EQ(a->getTreeNode()->getRoot(), a->getTreeNode());
    // The three references are divided by where their nodes went: two to the new document with a
    // and a1, one left with root.
    EXPECT_EQ(docCount(a.get()), 2);
    EXPECT_EQ(a1->getTreeNode()->m_treeInfo, a->getTreeNode()->m_treeInfo);
    EXPECT_EQ(docCount(root.get()), 1);
    EXPECT_EQ(root.xml(), std::string(kDecl) + "<r>\r\n    <b id=\"b\"/>\r\n</r>\r\n");
    EXPECT_EQ(a.xml(), std::string(kDecl) + "<a id=\"a\">\r\n    <a1 id=\"a1\"/>\r\n</a>\r\n");
    // Removing a root changes nothing.
    root->RemoveFromTree();
    EXPECT_EQ(root->getNumChildren(), 1);

    // Clear on one handle leaves the other on the document.
    a1->Clear();
    // a1 gives up its reference and gets a document of its own. The node it stood on isn't
    // deleted: a still has its one child.
    EXPECT_STREQ(a1->getTagPtr(), "unnamed");
    EXPECT_EQ(docCount(a1.get()), 1);
    EXPECT_EQ(docCount(a.get()), 1);
    EXPECT_EQ(a->getNumChildren(), 1);
}

// Each way of dropping a document's last reference deletes it once (ASan
// sees a leak or a double delete).
TEST(ClsXml, EveryWayOfDroppingTheLastReference) {
    zvtest::TempDir dir;
    const std::string file = dir.write("f.xml", "<f/>");
    const char* doc = "<r><a><b/></a><c/></r>";
    {
        XmlHandle x(doc);  // the destructor
    }
    {
        XmlHandle x(doc);
        EXPECT_TRUE(x->Clear());
    }
    {
        XmlHandle x(doc);
        XString t("<n/>");
        EXPECT_TRUE(x->LoadXml2(t, false));
    }
    {
        XmlHandle x(doc);
        XString p(file.c_str());
        EXPECT_TRUE(x->LoadXmlFile2(p, false));
    }
    {
        // The only handle is on a child: the rest of the old document goes.
        XmlHandle x(doc);
        // x holds the only reference, and moving it to a doesn't change that. The removal takes a
        // and b into a new document, so r and c lose their last reference inside that call.
        ASSERT_TRUE(x->FirstChild2());
        x->RemoveFromTree();
        EXPECT_EQ(docCount(x.get()), 1);
        EXPECT_EQ(x->getNumChildren(), 1);
    }
    {
        // A moving '$' keeps the document; releasing both handles ends it.
        XmlHandle x(doc);
        XmlHandle y(x->GetChild(1));
        XString out;
        XString p("a|b|$");
        // The '$' makes the path move x itself to b, while y stays on c. Both references are still
        // on the same document.
        EXPECT_TRUE(x->ZavoraPath(p, out));
        x->releaseNode();
        // One reference is left after x let go, and the handle y drops it at the end of the block.
        EXPECT_EQ(docCount(y.get()), 1);
    }
}

TEST(ClsXml, BuildingChildren) {
    XmlHandle x("<r><b/></r>");
    // The tag is trimmed and its inner space becomes an underscore, giving my_tag. The content is
    // escaped before it is stored.
    EXPECT_TRUE(x->newChild(" my tag ", "a<b"));
    XmlHandle made(x->findChildWithTag("my_tag"));
    ASSERT_NE(made.get(), nullptr);
    EXPECT_STREQ(made->getContentPtr(), "a&lt;b");
    // The first call creates a, b and c on the way down. The second finds a and b and adds another
    // c beside the first, so c[1], counted from 0, holds "2".
    EXPECT_TRUE(x->newChild("a|b|c", nullptr));
    EXPECT_TRUE(x->newChild("a|b|c", "2"));
    StringBuffer v;
    EXPECT_TRUE(x->getChildContentSb("a|b|c[1]", v, false));
    EXPECT_STREQ(v.getString(), "2");
    // The three are the original b, my_tag and a. The b of the path lies under a and doesn't count
    // here.
    EXPECT_EQ(x->getNumChildren(), 3);
    // The suffix ",after" places the new child directly behind the existing b, at index 1, instead
    // of at the end.
    XmlHandle c(x->newChildAsCls("b,after", "x"));
    ASSERT_NE(c.get(), nullptr);
    EXPECT_EQ(x->getTreeNode()->getChild(1), c->getTreeNode());

    EXPECT_TRUE(x->newChildBool("t", true));
    EXPECT_TRUE(x->newChildBool("f", false));
    bool flag = false;
    EXPECT_TRUE(x->getChildBool("t", flag));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(x->getChildBool("f", flag));
    EXPECT_FALSE(flag);
    EXPECT_TRUE(x->newChild("cap", "True"));
    // Set to true first, so that the false below must come from the call. Reading is
    // case-sensitive: "True" is found, the call succeeds, and the value is false.
    flag = true;
    EXPECT_TRUE(x->getChildBool("cap", flag));
    EXPECT_FALSE(flag);
    EXPECT_FALSE(x->getChildBool("none", flag));

    // RFC 4648 section 10 vectors.
    DataBuffer bytes;
    // Six bytes are two full groups of three, so the encoded text has eight characters and no
    // padding.
    ASSERT_TRUE(bytes.append("foobar", 6));
    EXPECT_TRUE(x->newChildBase64("b64", bytes));
    EXPECT_TRUE(x->getChildContentSb("b64", v, false));
    EXPECT_STREQ(v.getString(), "Zm9vYmFy");
    DataBuffer back;
    EXPECT_TRUE(x->getChildBase64("b64", back));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.getData()), back.getSize()),
              "foobar");
    // Quoted-printable (RFC 2045): '=' is written as =3D.
    StringBuffer qpText("a=b caf\xc3\xa9");
    EXPECT_TRUE(x->newChildQp("qp", qpText));
    EXPECT_TRUE(x->getChildContentSb("qp", v, false));
    EXPECT_STREQ(v.getString(), "a=3Db caf=C3=A9");
    StringBuffer qpBack;
    EXPECT_TRUE(x->getChildQp("qp", qpBack));
    EXPECT_STREQ(qpBack.getString(), "a=b caf\xc3\xa9");

    // Content read and taken.
    EXPECT_TRUE(x->getChildContentSb("my_tag", v, false));
    EXPECT_STREQ(v.getString(), "a<b");
    // The last argument selects appending: v already holds "a<b" and receives it a second time.
    // With false, as above, the buffer is replaced.
    EXPECT_TRUE(x->getChildContentSb("my_tag", v, true));
    EXPECT_STREQ(v.getString(), "a<ba<b");
    StringBuffer taken;
    // Taking returns the stored, still escaped form and empties the child. made stands on the same
    // node and sees the empty content at once.
    EXPECT_TRUE(x->takeChildContent("my_tag", taken));
    EXPECT_STREQ(taken.getString(), "a&lt;b");
    EXPECT_STREQ(made->getContentPtr(), "");
    EXPECT_FALSE(x->takeChildContent("zz", taken));
}

TEST(ClsXml, AttributesAndContent) {
    XmlHandle x("<r id='1'><c k='v' n='7'>t &amp; u</c><c k='w'/></r>");
    // The name is trimmed, and since an XML name can't begin with a digit, an A is put in front:
    // A2nd.
    EXPECT_TRUE(x->appendAttribute(" 2nd ", "x"));
    EXPECT_TRUE(x->appendAttribute("id", "2"));
    LogNull log;
    EXPECT_TRUE(x->addAttribute("z", "9", log));
    // The written text below has a single id, behind z: the earlier values are gone, and the new
    // one goes to the end of the attributes, not to the old place.
    EXPECT_TRUE(x->addAttributeInt("id", -5, log));
    EXPECT_FALSE(x->addAttribute(nullptr, "v", log));
    EXPECT_EQ(x.xml(), std::string(kDecl) +
                           "<r A2nd=\"x\" z=\"9\" id=\"-5\">\r\n    <c k=\"v\" n=\"7\">t &amp; "
                           "u</c>\r\n    <c k=\"w\"/>\r\n</r>\r\n");
    EXPECT_EQ(x->getAttrValueInt(" id "), -5);
    // A missing attribute reads as 0, the same as a stored "0". getAttrValue tells the two apart
    // by its result.
    EXPECT_EQ(x->getAttrValueInt("none"), 0);
    StringBuffer v;
    EXPECT_FALSE(x->getAttrValue("none", v));
    EXPECT_TRUE(x->hasAttrWithValue("z", "9"));
    EXPECT_FALSE(x->hasAttrWithValue("z", "8"));
    EXPECT_TRUE(x->removeAttribute(" z"));
    EXPECT_FALSE(x->hasAttrWithValue("z", "9"));
    EXPECT_TRUE(x->getChildAttrValue("c", "n", v));
    EXPECT_STREQ(v.getString(), "7");
    EXPECT_FALSE(x->getChildAttrValue("c", "zz", v));
    EXPECT_FALSE(x->getChildAttrValue(nullptr, "n", v));

    XmlHandle c(x->FirstChild());
    // The comparison uses the unescaped content, and so does getContentXs. getContentPtr gives the
    // stored text with &amp; in it.
    EXPECT_TRUE(c->contentMatches("t & u"));
    EXPECT_FALSE(c->contentMatches(nullptr));
    EXPECT_STREQ(c->getContentPtr(), "t &amp; u");
    XString xs;
    EXPECT_TRUE(c->getContentXs(xs));
    EXPECT_STREQ(xs.getUtf8(), "t & u");
    EXPECT_TRUE(c->setContent("42"));
    EXPECT_EQ(c->getContentInt(), 42);
    EXPECT_TRUE(c->tagEquals("c"));
    EXPECT_FALSE(c->tagEquals(nullptr));
    EXPECT_TRUE(c->setTag("p:C"));
    // "*:" accepts any namespace prefix, and the flag says whether to ignore case: p:C matches
    // "*:c" only when it is true.
    EXPECT_TRUE(c->tagMatches("*:c", true));
    EXPECT_FALSE(c->tagMatches("*:c", false));
    EXPECT_TRUE(x->hasChildWithTag("*:C"));
}

TEST(ClsXml, LookupsAndSearches) {
    XmlHandle x(
        "<r><item id='1' k='alpha'/><item id='2' k='beta'><sub id='s' k='beta'/></item>"
        "<other id='3' k='beta'/></r>");
    // The plain form tests the direct children with the given tag and allows '*' in the value:
    // item 1 has alpha, item 2 matches. The element other has beta as well, but another tag.
    XmlHandle a(x->findChildWithAttr("item", "k", "b*"));
    ASSERT_NE(a.get(), nullptr);
    EXPECT_EQ(a.id(), "2");
    // The part before the last '|' is walked first, to the second item; only then are its children
    // tested for sub and the value.
    XmlHandle b(x->findChildWithAttr("item[1]|sub", "k", "beta"));
    ASSERT_NE(b.get(), nullptr);
    EXPECT_EQ(b.id(), "s");
    // The path form ending in ']': the node reached, with exactly that value.
    XmlHandle c(x->findChildWithAttr("item[1]", "k", "beta"));
    ASSERT_NE(c.get(), nullptr);
    EXPECT_EQ(c.id(), "2");
    // The same node as before, but here "b*" is taken literally, so beta doesn't match.
    EXPECT_EQ(x->findChildWithAttr("item[1]", "k", "b*"), nullptr);
    EXPECT_EQ(x->findChildWithAttr("item", "k", "gamma"), nullptr);
    // The path fails at nope, so the result is null even though "*" would accept any value.
    EXPECT_EQ(x->findChildWithAttr("nope|item", "k", "*"), nullptr);

    XmlHandle s1(x->searchForTag(nullptr, " item "));
    ASSERT_NE(s1.get(), nullptr);
    EXPECT_EQ(s1.id(), "1");
    // Passing the previous hit continues the search behind it, and null starts from the beginning.
    // Repeating this until null comes back visits each match once.
    XmlHandle s2(x->searchForTag(s1.get(), "item"));
    ASSERT_NE(s2.get(), nullptr);
    EXPECT_EQ(s2.id(), "2");
    EXPECT_EQ(x->searchForTag(s2.get(), "item"), nullptr);
    XmlHandle s3(x->searchChildWithTag("item[1]|sub"));
    ASSERT_NE(s3.get(), nullptr);
    EXPECT_EQ(s3.id(), "s");
}

// A document 100,000 levels deep: a subtree removed from the middle, both
// halves written, and both destroyed by their last handles.
TEST(ClsXml, HundredThousandLevels) {
    constexpr int kDepth = 100000;
    std::string text;
    for (int i = 0; i < kDepth; ++i) {
        // The level with i = 50,000 is the m element, so 50,000 levels of d lie above it.
        text += i == kDepth / 2 ? "<m id='mid'>" : "<d>";
    }
    for (int i = kDepth - 1; i >= 0; --i) {
        text += i == kDepth / 2 ? "</m>" : "</d>";
    }
    auto repeat = [](const char* s, int n) {
        std::string r;
        for (int i = 0; i < n; ++i) {
            r += s;
        }
        return r;
    };
    // 100,000 - 50,000 - 1 = 49,999 levels. The innermost one is empty and written as <d/>, which
    // leaves 49,998 opening and closing pairs around it.
    const int below = kDepth - kDepth / 2 - 1;  // levels under m
    const std::string subtree = "<m id=\"mid\">" + repeat("<d>", below - 1) + "<d/>" +
                                repeat("</d>", below - 1) + "</m>";
    // Once m is removed, the d that held it is empty and becomes <d/>, inside the 49,999 other
    // levels.
    const std::string rest = repeat("<d>", kDepth / 2 - 1) + "<d/>" + repeat("</d>", kDepth / 2 - 1);
    for (bool keepRoot : {false, true}) {
        XmlHandle x(text.c_str());
        XmlHandle root(keepRoot ? x->GetChild(-1) : nullptr);
        // A second handle on the same root keeps the upper half alive when x leaves with the
        // subtree. Without it that half is destroyed during RemoveFromTree.
        XmlHandle rootHandle(keepRoot ? x->createFromNode(x->getTreeNode()) : nullptr);
        XString out;
        LogNull log;
        ASSERT_TRUE(x->zavoraPath("/T/m|$", out, log));
        EXPECT_EQ(x.id(), "mid");
        // Without another handle the rest of the document goes here.
        x->RemoveFromTree();
        EXPECT_EQ(x->getTreeNode()->getParent(), nullptr);
        // The compact switch belongs to the document and the declaration switch to the object.
        // After the split each half therefore needs both set on its own.
        x->getTreeNode()->setCompactOutput(true);
        x->setEmitXmlDecl(false);
        XString xml;
        ASSERT_TRUE(x->GetXml(xml));
        // Compared inside EXPECT_TRUE so that a failure doesn't print texts of several hundred
        // thousand characters.
        EXPECT_TRUE(std::string(xml.getUtf8()) == subtree);
        if (keepRoot) {
            rootHandle->setEmitXmlDecl(false);
            rootHandle->getTreeNode()->setCompactOutput(true);
            ASSERT_TRUE(rootHandle->GetXml(xml));
            EXPECT_TRUE(std::string(xml.getUtf8()) == rest);
        }
        // The indented form of the subtree, too.
        x->getTreeNode()->setCompactOutput(false);
        ASSERT_TRUE(x->GetXml(xml));
        // Only the front is compared: 12 characters of the m tag, 2 of the line break, 4 of
        // indentation and 3 of <d> make 21.
        EXPECT_EQ(std::string(xml.getUtf8()).substr(0, 21), "<m id=\"mid\">\r\n    <d>");
    }
}

}  // namespace
