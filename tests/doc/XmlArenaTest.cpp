// The arena of parsed documents: handles on parsed nodes after their
// document is cleared, reloaded or released, subtrees removed into new
// documents after their old document is gone, parsed nodes edited into heap
// forms, many documents at once, and deep trees. ASan reports any use of a
// released arena, a free of arena memory and any leak; without it, other
// documents parsed into the memory a wrong release gave back change what the
// tests read.

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "doc/XmlTestHandle.h"
#include "doc/XmlTestUtil.h"
#include "doc/xml/ClsXml.h"
#include "doc/xml/TreeInfo.h"
#include "doc/xml/TreeNode.h"
#include "doc/xml/XmlArena.h"

using zavora::StringBuffer;
using zavora::TreeNode;
using zavora::XmlArena;
using zavora::XString;
using zvtest::XmlHandle;

namespace {

// Items whose every part lives in the arena: tags past the 15 inline bytes,
// contents past a buffer's inline area, attribute texts past theirs and more
// than three attributes, and children arrays.
std::string parsedDocument(int items) {
    std::string s = "<?xml version=\"1.0\"?><catalogue_of_long_items>";
    for (int i = 0; i < items; ++i) {
        std::string n = std::to_string(i);
        s += "<an_item_with_a_long_tag id=\"" + n + "\" a=\"" + std::string(40, 'a') + "\" b=\"" +
             std::string(40, 'b') + "\" c=\"&lt;&amp;&gt;\" d=\"" + n + "\"><content_holder>" +
             std::string(100, 'x') + n + "</content_holder><short>" + n +
             "</short><empty/></an_item_with_a_long_tag>";
    }
    return s + "</catalogue_of_long_items>";
}

std::string tagOf(const XmlHandle& h) { return h->getTagPtr(); }

// The same text with every letter outside an entity in upper case: a document
// of the same shape and sizes, and other bytes.
std::string upperCased(const std::string& text) {
    std::string s = text;
    bool inEntity = false;
    for (char& c : s) {
        inEntity = c == '&' || (inEntity && c != ';');
        if (!inEntity) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    return s;
}

// Documents of other bytes parsed and held while a test reads nodes whose
// first document is gone. Memory given back too early would serve them (the
// same sizes come back first, from the heap and from the slab pool) and be
// overwritten, so a wrong lifetime fails the reads in a build without the
// address sanitizer too.
class OtherDocuments {
public:
    OtherDocuments(const std::string& text, int copies) {
        const std::string other = upperCased(text);
        for (int i = 0; i < copies; ++i) {
            m_docs.push_back(std::make_unique<zvtest::ParsedXml>(other));
            EXPECT_NE(m_docs.back()->root, nullptr);
        }
    }

private:
    std::vector<std::unique_ptr<zvtest::ParsedXml>> m_docs;
};

}  // namespace

// A handle on a parsed node keeps the node's document, and with it the arena,
// however the other handle leaves the document.
TEST(XmlArena, HandleOnAParsedNodeOutlivesItsOtherHandles) {
    const std::string text = parsedDocument(20);
    enum class Leave { kClear, kReload, kRelease };
    for (Leave way : {Leave::kClear, Leave::kReload, Leave::kRelease}) {
        XmlHandle* root = new XmlHandle(text.c_str());
        XmlHandle item((*root)->GetChild(7));
        ASSERT_NE(item.get(), nullptr);
        XmlHandle content(item->GetChild(0));
        const std::string before = item.xml();
        if (way == Leave::kClear) {
            EXPECT_TRUE((*root)->Clear());
        } else if (way == Leave::kReload) {
            XString other("<other/>");
            EXPECT_TRUE((*root)->LoadXml2(other, false));
        }
        delete root;
        OtherDocuments others(text, 2);
        EXPECT_EQ(item.xml(), before);
        EXPECT_EQ(std::string(content->getContentPtr()), std::string(100, 'x') + "7");
        StringBuffer v;
        EXPECT_TRUE(item->getAttrValue("c", v));
        EXPECT_STREQ(v.getString(), "<&>");
    }
}

// A held item's parsed attributes (one arena block per start tag) and its
// children (an array made at its end tag), after its document is released
// and other documents are parsed into the memory released with it: read
// back, then edited (an add moves the attributes to the heap, a removal
// works in place) and written.
TEST(XmlArena, ParsedAttributesAndChildrenOfAHeldItem) {
    const std::string text = parsedDocument(30);
    XmlHandle* root = new XmlHandle(text.c_str());
    XmlHandle item((*root)->GetChild(12));
    ASSERT_NE(item.get(), nullptr);
    delete root;
    OtherDocuments others(text, 3);
    EXPECT_EQ(item.id(), "12");
    ASSERT_EQ(item->getNumChildren(), 3);
    const char* const tags[] = {"content_holder", "short", "empty"};
    for (int i = 0; i < 3; ++i) {
        XmlHandle c(item->GetChild(i));
        EXPECT_EQ(tagOf(c), tags[i]);
    }
    EXPECT_TRUE(item->removeAttribute("a"));
    EXPECT_TRUE(item->appendAttribute("added", "new"));
    EXPECT_TRUE(item->removeAttribute("d"));
    OtherDocuments more(text, 2);
    const std::string expected = "<an_item_with_a_long_tag id=\"12\" b=\"" + std::string(40, 'b') +
                                 "\" c=\"&lt;&amp;&gt;\" added=\"new\">";
    EXPECT_NE(item.xml().find(expected), std::string::npos) << item.xml();
}

// RemoveFromTree moves a subtree into a new document without moving its
// nodes: they stay usable after the old document is gone, through any
// number of such moves.
TEST(XmlArena, RemovedSubtreeOutlivesItsOldDocument) {
    const std::string text = parsedDocument(10);
    XmlHandle* root = new XmlHandle(text.c_str());
    XmlHandle item((*root)->GetChild(3));
    XmlHandle leaf(item->GetChild(0));
    item->RemoveFromTree();
    const std::string itemXml = item.xml();
    EXPECT_EQ((*root)->getNumChildren(), 9);
    delete root;  // the old document goes: no handle is left on it
    OtherDocuments others(text, 2);
    EXPECT_EQ(item.xml(), itemXml);

    leaf->RemoveFromTree();
    EXPECT_EQ(item->getNumChildren(), 2);
    const std::string leafXml = leaf.xml();
    item->releaseNode();  // the second document goes too
    OtherDocuments more(text, 2);
    EXPECT_EQ(leaf.xml(), leafXml);
    EXPECT_EQ(tagOf(leaf), "content_holder");
}

// Parsed nodes edited into forms that live on the heap (a longer content, a
// new tag of either length, more attributes, new children) and parsed parts
// removed: each is freed where it came from.
TEST(XmlArena, ParsedNodesEditedIntoHeapForms) {
    const std::string text = parsedDocument(4);
    XmlHandle root(text.c_str());
    XmlHandle item(root->GetChild(1));
    XmlHandle holder(item->GetChild(0));
    const std::string longText(5000, 'y');
    EXPECT_TRUE(holder->setContent(longText.c_str()));
    EXPECT_EQ(std::string(holder->getContentPtr()), longText);
    EXPECT_TRUE(item->setTag("t"));
    EXPECT_TRUE(item->setTag("a_tag_longer_than_the_inline_area"));
    EXPECT_TRUE(holder->setTag("another_tag_longer_than_inline"));
    EXPECT_TRUE(holder->setTag("h"));
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(item->appendAttribute(("n" + std::to_string(i)).c_str(), "value"));
    }
    EXPECT_TRUE(item->removeAttribute("a"));
    EXPECT_TRUE(item->newChild("added", std::string(300, 'z').c_str()));
    XmlHandle empty(item->GetChild(2));
    EXPECT_EQ(tagOf(empty), "empty");
    empty->RemoveFromTree();
    EXPECT_EQ(item->getNumChildren(), 3);
    StringBuffer v;
    EXPECT_TRUE(item->getAttrValue("n49", v));
    EXPECT_STREQ(v.getString(), "value");
    EXPECT_STREQ(item->getTagPtr(), "a_tag_longer_than_the_inline_area");
    std::string xml = root.xml();
    EXPECT_NE(xml.find("<h>" + longText + "</h>"), std::string::npos);
    EXPECT_NE(xml.find("<added>" + std::string(300, 'z') + "</added>"), std::string::npos);
}

// Many documents alive at once, each in its own arena, released in an order
// unlike their making; then one large document parsed twice gives the same
// tree from reused chunks.
TEST(XmlArena, ManyDocumentsAtOnce) {
    auto textOf = [](int i) {
        return "<d id=\"" + std::to_string(i) + "\"><c>" + std::to_string(i * 7) +
               "</c><c_with_a_long_tag/></d>";
    };
    std::vector<XmlHandle*> docs;
    for (int i = 0; i < 1000; ++i) {
        docs.push_back(new XmlHandle(textOf(i).c_str()));
    }
    std::unique_ptr<OtherDocuments> others;
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = pass; i < docs.size(); i += 2) {
            EXPECT_EQ(docs[i]->id(), std::to_string(i));
            XmlHandle c((*docs[i])->GetChild(0));
            EXPECT_EQ(c->getContentInt(), static_cast<int32_t>(i * 7));
            XmlHandle tagged((*docs[i])->GetChild(1));
            EXPECT_EQ(tagOf(tagged), "c_with_a_long_tag");
            delete docs[i];
        }
        if (pass == 0) {
            // The memory of the documents released so far serves others.
            others = std::make_unique<OtherDocuments>(textOf(999), 500);
        }
    }
    const std::string big = parsedDocument(1500);
    std::string first;
    for (int round = 0; round < 2; ++round) {
        zvtest::ParsedXml p(big);
        ASSERT_NE(p.root, nullptr);
        EXPECT_EQ(p.root->getNumChildren(), 1500);
        std::string dump = zvtest::dumpTree(p.root);
        if (round == 0) {
            first = dump;
        } else {
            EXPECT_EQ(dump, first);
        }
    }
}

// A deep parsed tree with a handle on its deepest node: the rest of the
// document goes when that handle is the last, without recursion.
TEST(XmlArena, DeepTreeHeldAtTheBottom) {
    constexpr int kDepth = 50000;
    std::string text;
    for (int i = 0; i < kDepth; ++i) {
        text += "<level_with_a_long_name>";
    }
    text += "bottom";
    for (int i = 0; i < kDepth; ++i) {
        text += "</level_with_a_long_name>";
    }
    XmlHandle* root = new XmlHandle(text.c_str());
    TreeNode* n = (*root)->getTreeNode();
    while (n->getFirstChild() != nullptr) {
        n = n->getFirstChild();
    }
    XmlHandle deepest((*root)->createFromNode(n));
    ASSERT_NE(deepest.get(), nullptr);
    delete root;
    EXPECT_EQ(tagOf(deepest), "level_with_a_long_name");
    EXPECT_STREQ(deepest->getContentPtr(), "bottom");
    EXPECT_TRUE(deepest->GetParent2());
    EXPECT_EQ(deepest->getNumChildren(), 1);
}

// Tags of every length around the largest object the arena serves, and past
// a whole chunk, parse whole: the tag goes to the heap when the arena cannot
// take it, and the elements after it are still read.
TEST(XmlArena, TagsLongerThanTheArenaServesParse) {
    for (size_t len : {4000u, 4094u, 4095u, 4096u, 4100u, 70000u}) {
        const std::string tag(len, 't');
        const std::string text = "<r><a/><" + tag + " k=\"v\">x</" + tag + "><b/></r>";
        XmlHandle root(text.c_str());
        ASSERT_EQ(root->getNumChildren(), 3) << len;
        XmlHandle c(root->GetChild(1));
        EXPECT_EQ(tagOf(c), tag);
        EXPECT_STREQ(c->getContentPtr(), "x");
        XmlHandle b(root->GetChild(2));
        EXPECT_EQ(tagOf(b), "b");
        EXPECT_TRUE(c->setTag("short"));
        EXPECT_EQ(root.xml().find(tag), std::string::npos) << len;
    }
}

// Every way a node below the root of a parsed document comes to hold memory
// on the heap, by an edit or by a part too long for the arena, each alone on
// a fresh document: that document must then destroy its nodes one by one
// rather than only release its arena. A part passed over leaks, which the
// leak checker reports; the written text shows that the part is there.
TEST(XmlArena, HeapPartsOfParsedNodesGoWithTheirDocument) {
    using Edit = std::function<bool(TreeNode * root, TreeNode * item, TreeNode * leaf)>;
    struct Case {
        const char* what;
        std::string text;
        bool options;  // replaceDuplicates and lowerCaseNames
        Edit edit;
        std::string expect;
    };
    const std::string base = "<r><item a=\"1\"><leaf>text</leaf><leaf2/></item><tail/></r>";
    const std::string big(5000, 'q');
    const std::string bigTag(5000, 't');
    const std::vector<Case> cases = {
        {"content set", base, false,
         [](TreeNode*, TreeNode*, TreeNode* leaf) { return leaf->setContent("new"); },
         "<leaf>new</leaf>"},
        {"long tag set", base, false,
         [](TreeNode*, TreeNode*, TreeNode* leaf) { return leaf->setTag("a_tag_longer_than_16"); },
         "<a_tag_longer_than_16>text</a_tag_longer_than_16>"},
        {"attribute added to a parsed set", base, false,
         [](TreeNode*, TreeNode* item, TreeNode*) {
             StringBuffer name("b");
             return item->appendAttributeSb(name, "2", 1);
         },
         "<item a=\"1\" b=\"2\">"},
        {"attribute set on a node without any", base, false,
         [](TreeNode*, TreeNode*, TreeNode* leaf) { return leaf->setAttribute("k", 1, "v", 1); },
         "<leaf k=\"v\">text</leaf>"},
        {"new child of a parsed node", base, false,
         [](TreeNode*, TreeNode* item, TreeNode*) {
             return TreeNode::newChild(item, "added", "x") != nullptr;
         },
         "<leaf2/><added>x</added></item>"},
        {"new child of the root", base, false,
         [](TreeNode* root, TreeNode*, TreeNode*) {
             return TreeNode::newChild(root, "added", "x") != nullptr;
         },
         "<tail/><added>x</added></r>"},
        {"children array of a parsed node", base, false,
         [](TreeNode*, TreeNode* item, TreeNode*) {
             return item->getChild(1) != nullptr && item->getChild(1)->tagEquals("leaf2");
         },
         "<leaf2/></item>"},
        {"parsed content too long for the arena", "<r><item><leaf>" + big + "</leaf></item></r>",
         false, nullptr, "<leaf>" + big + "</leaf>"},
        {"parsed tag too long for the arena",
         "<r><item><" + bigTag + ">x</" + bigTag + "></item></r>", false, nullptr,
         "<" + bigTag + ">x</" + bigTag + ">"},
        {"parsed attributes too long for the arena", "<r><item a=\"" + big + "\"/></r>", false,
         nullptr, "<item a=\"" + big + "\"/>"},
        {"parsed attributes under the options", "<r><item B=\"1\" b=\"2\"/></r>", true, nullptr,
         "<item b=\"2\"/>"},
    };
    for (const Case& c : cases) {
        StringBuffer text;
        ASSERT_TRUE(text.appendN(c.text.data(), static_cast<uint32_t>(c.text.size())));
        zavora::LogNull log;
        zvtest::ParsedXml p(TreeNode::parseXmlSb(text, log, false, c.options, c.options));
        ASSERT_NE(p.root, nullptr) << c.what;
        TreeNode* item = p.root->getFirstChild();
        ASSERT_NE(item, nullptr) << c.what;
        if (c.edit) {
            EXPECT_TRUE(c.edit(p.root, item, item->getFirstChild())) << c.what;
        }
        StringBuffer xml;
        ASSERT_TRUE(p.root->serialize(true, xml, 0, 0, true)) << c.what;
        EXPECT_NE(zvtest::str(xml).find(c.expect), std::string::npos) << c.what;
    }
}

// Content on either side of the largest text an arena object holds, read in
// one piece, in pieces around child elements and comments (joined with a
// blank), after white space, and in CDATA sections: the same text whichever
// storage it ends in, and the same after a wipe and an edit. (Texts are
// compared without printing them: they are kilobytes long.)
TEST(XmlArena, ContentAroundTheLargestArenaObject) {
    const size_t limit = XmlArena::kMaxObject;
    for (size_t n = limit - 24; n <= limit + 8; n += 4) {
        const std::string x(n, 'x');
        const std::string y(n / 3 + 1, 'y');
        struct Case {
            std::string text;
            std::string content;
        };
        const std::vector<Case> cases = {
            {"<r><a>" + x + "</a></r>", x},
            {"<r><a>" + y + "<b/>" + x + "<c/>z</a></r>", y + " " + x + " z"},
            {"<r><a>" + x + "<b/>" + y + "</a></r>", x + " " + y},
            {"<r><a>  <!-- c -->" + x + "</a></r>", "   " + x},
            {"<r><a>\n " + x + " \n<b/></a></r>", x},
            {"<r><a><![CDATA[" + y + "]]><![CDATA[" + x + "]]></a></r>", y + x},
        };
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            zvtest::ParsedXml p(c.text);
            ASSERT_NE(p.root, nullptr);
            TreeNode* a = p.root->getFirstChild();
            ASSERT_NE(a, nullptr);
            uint32_t size = 0;
            const char* bytes = a->contentBytes(size);
            ASSERT_NE(bytes, nullptr) << n << " case " << i;
            EXPECT_TRUE(std::string(bytes, size) == c.content)
                << n << " case " << i << ": " << size << " bytes";
            EXPECT_TRUE(std::string(a->getContentPtr()) == c.content) << n << " case " << i;
            EXPECT_TRUE(a->contentEquals(c.content.c_str(), true)) << n << " case " << i;
            StringBuffer taken;
            ASSERT_TRUE(a->takeContent(taken));
            EXPECT_TRUE(zvtest::str(taken) == c.content) << n << " case " << i;
            EXPECT_FALSE(a->hasContent());
            EXPECT_STREQ(a->getContentPtr(), "");
            ASSERT_TRUE(a->setContent(y.c_str()));
            EXPECT_TRUE(zvtest::content(a) == y) << n << " case " << i;
        }
    }
}
