// The arena of parsed documents: handles on parsed nodes after their
// document is cleared, reloaded or released, subtrees removed into new
// documents after their old document is gone, parsed nodes edited into heap
// forms, many documents at once, and deep trees. ASan reports any use of a
// released arena, a free of arena memory and any leak; without it, other
// documents parsed into the memory a wrong release gave back change what the
// tests read.

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "doc/XmlTestHandle.h"
#include "doc/XmlTestUtil.h"
#include "doc/xml/ClsXml.h"
#include "doc/xml/TreeInfo.h"
#include "doc/xml/TreeNode.h"

using zavora::StringBuffer;
using zavora::TreeNode;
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
