// The XML node tree: tags and their storage, content forms, attributes and
// their matching, structure and placement, breadth-first searches, detaching,
// reference counts, the declaration, and refusals on a dead node.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/containers/ExtPtrArray.h"
#include "core/containers/StringPair.h"
#include "core/text/StringBuffer.h"
#include "doc/XmlTestUtil.h"
#include "doc/xml/AttributeSet.h"
#include "doc/xml/TreeInfo.h"
#include "doc/xml/TreeNode.h"

using zavora::AttributeSet;
using zavora::StringBuffer;
using zavora::TreeInfo;
using zavora::TreeNode;
using zvtest::attr;
using zvtest::attrList;
using zvtest::content;
using zvtest::ParsedXml;
using zvtest::str;

namespace {

// A document made through the tree's own operations, deleted with the test.
class Doc {
public:
    // The root is kept without a check, so it may be null if createRoot fails; the destructor
    // allows for that.
    explicit Doc(const char* rootTag) : root(TreeNode::createRoot(rootTag)) {}
    ~Doc() {
        if (root != nullptr) {
            // What gets deleted is the document the root belongs to at this moment, not the node
            // itself, so a test must not leave the root pointing into a document it has already
            // destroyed.
            zavora::ZavoraObject::deleteObject(root->m_treeInfo);
        }
    }
    // A copy would hold the same root, and both destructors would then delete the same document.
    Doc(const Doc&) = delete;
    Doc& operator=(const Doc&) = delete;

    // The spec is either a plain tag or "after,tag", as newChild reads it. A null result is passed
    // on, so callers that need the node have to check it.
    TreeNode* add(TreeNode* parent, const char* spec, const char* text = nullptr) {
        return TreeNode::newChild(parent, spec, text);
    }

    TreeNode* root;
};

// Walks the sibling links and does not touch the index lookup, so it can be checked against
// getChild separately. Each tag is followed by a blank: children a and b give "a b ", and no
// children give "".
std::string childTags(const TreeNode* n) {
    std::string out;
    for (const TreeNode* c = n->getFirstChild(); c != nullptr; c = c->getNextSibling()) {
        out += c->getTag();
        out += ' ';
    }
    return out;
}

// The children array and the sibling links tell the same order both ways.
void expectConsistentLinks(const TreeNode* parent) {
    int32_t n = parent->getNumChildren();
    for (int32_t i = 0; i < n; ++i) {
        const TreeNode* c = parent->getChild(i);
        // The fatal assertion leaves this helper but not the calling test, which goes on with its
        // next statement.
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->getParent(), parent);
        // At the ends the expected neighbour is null: with n = 3, child 0 has no previous sibling
        // and child 2 has no next one.
        EXPECT_EQ(c->getPrevSibling(), i > 0 ? parent->getChild(i - 1) : nullptr);
        EXPECT_EQ(c->getNextSibling(), i + 1 < n ? parent->getChild(i + 1) : nullptr);
        // Parent and child must share one document pointer.
        EXPECT_EQ(c->m_treeInfo, parent->m_treeInfo);
    }
}

// ---------------------------------------------------------------------------
// Tags

TEST(TreeNode, TagStorageAndFilter) {
    // inlineFlag is the expected m_tagInline: 1 when the tag lies within the node, 0 when it is on
    // the heap.
    struct Case {
        const char* in;
        const char* stored;
        uint8_t inlineFlag;
    };
    // The raw length picks the storage and the filter runs afterwards. "a b c d e f g h i" is 17
    // bytes, so it goes to the heap although only 9 letters remain; the quoted row above it is 18
    // bytes and leaves 5.
    const Case cases[] = {
        {"abcdefghijklmno", "abcdefghijklmno", 1},    // 15 bytes: inline
        {"abcdefghijklmnop", "abcdefghijklmnop", 0},  // 16 bytes: heap
        {"a b<c>", "abc", 1},                         // filtered in place
        {"", "", 1},                                  // empty allowed
        {"ns:x-y.z_1!", "ns:x-y.z_1!", 1},            // every kept punctuation
        {"caf\xc3\xa9", "caf\xc3\xa9", 1},            // bytes 0x80-0xFF kept
        {"<a \"b\" 'c' =d&e;>/", "abcde", 0},
        {"a b c d e f g h i", "abcdefghi", 0},  // length decides before filtering
    };
    // One node takes all the tags in turn, so the rows also exercise replacing an inline tag by a
    // heap tag and the reverse.
    Doc d("r");
    for (const Case& c : cases) {
        ASSERT_TRUE(d.root->setTag(c.in)) << c.in;
        EXPECT_STREQ(d.root->getTag(), c.stored) << c.in;
        EXPECT_EQ(d.root->m_tagInline, c.inlineFlag) << c.in;
    }
    // Back and forth between heap and inline; a tag set from itself.
    ASSERT_TRUE(d.root->setTag("a-long-heap-tag-name"));
    // The argument points into the node's own 20-byte heap tag, so setTag must not release or
    // overwrite the old storage before it has copied the text.
    ASSERT_TRUE(d.root->setTag(d.root->getTag()));
    EXPECT_STREQ(d.root->getTag(), "a-long-heap-tag-name");
    // Null is accepted and stored as an empty inline tag, not refused.
    ASSERT_TRUE(d.root->setTag(nullptr));
    EXPECT_STREQ(d.root->getTag(), "");
    EXPECT_EQ(d.root->m_tagInline, 1);
}

TEST(TreeNode, TagQueries) {
    struct Case {
        const char* tag;
        const char* query;
        bool caseInsensitive;
        bool matches;
    };
    // A query starting with "*:" drops the tag's prefix up to its first colon and compares the
    // rest. "a:b:Body" leaves "b:Body", which matches "*:b:Body" but not "*:Body". A tag without a
    // colon is compared whole, so "Body" matches "*:Body", and an empty tag matches "*:".
    const Case cases[] = {
        {"soap:Body", "*:Body", false, true},
        {"Body", "*:Body", false, true},
        {"a:b:Body", "*:b:Body", false, true},
        {"a:b:Body", "*:Body", false, false},
        {"soap:Body", "Body", false, false},
        {"soap:Body", "soap:Body", false, true},
        {"soap:body", "*:Body", false, false},
        {"soap:body", "*:Body", true, true},
        {"BODY", "body", true, true},
        {"BODY", "body", false, false},
        {"x", "*:", false, false},
        {"", "*:", false, true},
    };
    Doc d("r");
    for (const Case& c : cases) {
        ASSERT_TRUE(d.root->setTag(c.tag));
        EXPECT_EQ(d.root->tagMatches(c.query, c.caseInsensitive), c.matches)
            << c.tag << " / " << c.query;
    }
    EXPECT_FALSE(d.root->tagMatches(nullptr, false));
    // The last row left the tag empty, so the empty text matches while null still does not: null
    // is not read as an empty tag.
    EXPECT_TRUE(d.root->tagEquals(""));
    EXPECT_FALSE(d.root->tagEquals(nullptr));
}

// ---------------------------------------------------------------------------
// Content

TEST(TreeNode, ContentForms) {
    Doc d("r");
    TreeNode* n = d.root;
    // setContent takes plain text and stores it escaped, so content() shows the references while
    // the decoding calls give the plain text back.
    ASSERT_TRUE(n->setContent("a<b & c>"));
    EXPECT_EQ(content(n), "a&lt;b &amp; c&gt;");
    // The buffer starts with "x" to show that decoding appends and does not replace.
    StringBuffer decoded("x");
    ASSERT_TRUE(n->appendContentDecoded(decoded));
    EXPECT_EQ(str(decoded), "xa<b & c>");
    // The comparisons take plain text, not the stored escaped form. The flag is true for a
    // case-sensitive match, and the wildcard call below uses it the same way.
    EXPECT_TRUE(n->contentEquals("a<b & c>", true));
    EXPECT_TRUE(n->contentEquals("A<B & C>", false));
    EXPECT_FALSE(n->contentEquals("A<B & C>", true));
    EXPECT_TRUE(n->contentMatchesWildcard("a<b*", true));
    EXPECT_FALSE(n->contentMatchesWildcard("A<B*", true));
    EXPECT_TRUE(n->contentMatchesWildcard("A<B*", false));

    // A stored reference other than the five named ones reads back unchanged
    // (the parser stores references as written).
    ParsedXml refs("<r>&#169; &apos;&quot;</r>");
    ASSERT_NE(refs.root, nullptr);
    EXPECT_EQ(content(refs.root), "&#169; &apos;&quot;");
    StringBuffer out;
    ASSERT_TRUE(refs.root->appendContentDecoded(out));
    // Decoding turns &apos; and &quot; into their characters and passes the numeric reference
    // &#169; through as it stands.
    EXPECT_EQ(str(out), "&#169; '\"");

    // CDATA: stored and returned raw.
    n->m_isCdata = 1;
    // The CDATA flag has to be set before this call, because setContent looks at it to decide
    // whether to escape.
    ASSERT_TRUE(n->setContent("x<y &amp;"));
    EXPECT_EQ(content(n), "x<y &amp;");
    // appendContentDecoded adds to what is there, so the earlier result must be cleared first.
    out.clear();
    ASSERT_TRUE(n->appendContentDecoded(out));
    EXPECT_EQ(str(out), "x<y &amp;");
    EXPECT_TRUE(n->contentEquals("x<y &amp;", true));
    EXPECT_TRUE(n->contentMatchesWildcard("x<*", true));
}

TEST(TreeNode, ContentPresenceAndNumbers) {
    Doc d("r");
    TreeNode* n = d.root;
    // A new node has no content at all, which differs from empty content. hasContent is false for
    // both, but the "*" pattern fails here and matches further down, once an empty content exists.
    EXPECT_FALSE(n->hasContent());
    EXPECT_STREQ(n->getContentPtr(), "");
    EXPECT_EQ(n->getContentInt(), 0);
    EXPECT_TRUE(n->contentEquals("", true));
    EXPECT_TRUE(n->contentEquals(nullptr, true));
    EXPECT_FALSE(n->contentEquals("x", true));
    EXPECT_FALSE(n->contentMatchesWildcard("*", true));
    StringBuffer out;
    // Missing content counts as success with nothing to add, so true does not mean that any text
    // was delivered.
    EXPECT_TRUE(n->getContentSb(out));
    EXPECT_TRUE(n->appendContentDecoded(out));
    EXPECT_EQ(out.getSize(), 0u);

    // The number is read past the leading blank and stops at the first character that is not a
    // digit, giving -42.
    ASSERT_TRUE(n->setContent(" -42 apples"));
    EXPECT_TRUE(n->hasContent());
    EXPECT_EQ(n->getContentInt(), -42);
    // Null empties the content but keeps it.
    ASSERT_TRUE(n->setContent(nullptr));
    EXPECT_FALSE(n->hasContent());
    // The length starts at 1 so that the 0 below proves contentBytes wrote it.
    uint32_t length = 1;
    ASSERT_NE(n->contentBytes(length), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(n->contentMatchesWildcard("*", true));

    // A content set from its own text.
    ASSERT_TRUE(n->setContent("a&b"));
    // The argument is the node's own stored text "a&amp;b". It is treated as plain text and its
    // ampersand is escaped again, which gives "a&amp;amp;b"; the source must stay readable while
    // the new content is built.
    ASSERT_TRUE(n->setContent(n->getContentPtr()));
    EXPECT_EQ(content(n), "a&amp;amp;b");

    ASSERT_TRUE(n->setContent("secret"));
    StringBuffer taken("<");
    // takeContent appends the text to the buffer, keeping the "<" already there, and leaves the
    // node without content.
    ASSERT_TRUE(n->takeContent(taken));
    EXPECT_EQ(str(taken), "<secret");
    EXPECT_FALSE(n->hasContent());
}

// ---------------------------------------------------------------------------
// Attributes

TEST(TreeNode, AppendAttributeFiltersNames) {
    // The value is "v" in every row, so the rows differ in the name alone.
    struct Case {
        const char* name;
        const char* stored;  // attrList after the append
    };
    // Blanks, quotes and "=" are dropped from the name, and a name beginning with a digit, "-" or
    // "." gets an "A" in front, while "_" may stand first. A name with nothing left after
    // filtering adds no attribute.
    const Case cases[] = {
        {"1st", "A1st=v"},
        {"-x", "A-x=v"},
        {".y", "A.y=v"},
        {"x=y", "xy=v"},
        {"a b", "ab=v"},
        {"\"q\"", "q=v"},
        {"==", ""},
        {"", ""},
        {"Ab", "Ab=v"},
        {"_1", "_1=v"},
        {"xml:lang", "xml:lang=v"},
    };
    for (const Case& c : cases) {
        // Appending accumulates, so each row needs a fresh node for attrList to show its own
        // attribute alone.
        Doc d("r");
        StringBuffer name(c.name);
        // The call reports success for the names that filter down to nothing as well, so true does
        // not prove that an attribute was added.
        EXPECT_TRUE(d.root->appendAttributeSb(name, "v", 1)) << c.name;
        EXPECT_EQ(attrList(d.root->m_attributes), c.stored) << c.name;
    }
}

TEST(TreeNode, SetGetAndRemoveAttributes) {
    Doc d("r");
    TreeNode* n = d.root;
    EXPECT_EQ(attr(n, "id"), "<none>");
    EXPECT_FALSE(n->removeAttribute("id"));
    StringBuffer id("id");
    ASSERT_TRUE(n->appendAttributeSb(id, "1", 1));
    StringBuffer other("x");
    ASSERT_TRUE(n->appendAttributeSb(other, "", 0));
    StringBuffer id2("id");
    // Appending does not look for an existing name, so "id" is now held twice.
    ASSERT_TRUE(n->appendAttributeSb(id2, "2", 1));
    EXPECT_EQ(attrList(n->m_attributes), "id=1 x= id=2");
    // Reading a value returns the first "id", whereas hasAttrWithValue goes on past it and finds
    // the 2 in the second.
    EXPECT_EQ(attr(n, "id"), "1");
    EXPECT_EQ(attr(n, "x"), "");
    EXPECT_TRUE(n->hasAttrWithValue("id", "2"));
    // A null value is taken as the empty text here, so it matches the empty x.
    EXPECT_TRUE(n->hasAttrWithValue("x", nullptr));
    EXPECT_FALSE(n->hasAttrWithValue("id", "3"));

    // setAttribute removes every "id" and appends one at the end; the name is
    // taken as given, and only its first nameLength bytes count.
    ASSERT_TRUE(n->setAttribute("idxyz", 2, "new", 3));
    EXPECT_EQ(attrList(n->m_attributes), "x= id=new");
    // Unlike appendAttributeSb, this neither filters the blank nor puts an "A" before the digit.
    ASSERT_TRUE(n->setAttribute("1 odd", 5, "v", 1));
    EXPECT_EQ(attr(n, "1 odd"), "v");
    EXPECT_TRUE(n->removeAttribute("x"));
    // The list holds two attributes, "id=new" and "1 odd=v"; the blank inside the second name is
    // not a separator.
    EXPECT_EQ(attrList(n->m_attributes), "id=new 1 odd=v");
}

// A parsed element with far more duplicates than any fixed limit: setAttribute
// must leave exactly one value, the new one.
TEST(TreeNode, SetAttributeReplacesEveryDuplicate) {
    std::string text = "<r";
    // Each round adds one "id" and one of k0, k1 or k2, so 300 rounds give 600 attributes with 100
    // of each k name.
    for (int i = 0; i < 300; ++i) {
        text += " id='" + std::to_string(i) + "' k" + std::to_string(i % 3) + "='x'";
    }
    text += "/>";
    ParsedXml p(text);
    ASSERT_NE(p.root, nullptr);
    ASSERT_EQ(p.root->m_attributes->getNumAttributes(), 600);
    ASSERT_TRUE(p.root->setAttribute("id", 2, "fresh", 5));
    EXPECT_EQ(attr(p.root, "id"), "fresh");
    // 600 less the 300 old ids plus the new one is 301. Removing the 100 k1 attributes then leaves
    // 201.
    EXPECT_EQ(p.root->m_attributes->getNumAttributes(), 301);
    EXPECT_TRUE(p.root->removeAttribute("k1"));
    EXPECT_EQ(p.root->m_attributes->getNumAttributes(), 201);
    // The first removal took all of them, so a second finds nothing and returns false.
    EXPECT_FALSE(p.root->removeAttribute("k1"));
    // The other names keep their order and values.
    EXPECT_EQ(attrList(p.root->m_attributes).substr(0, 24), "k0=x k2=x k0=x k2=x k0=x");
    // The replacement is appended, not put in the place of the first duplicate; the last 8
    // characters of the list are "id=fresh".
    EXPECT_EQ(attrList(p.root->m_attributes).substr(attrList(p.root->m_attributes).size() - 8),
              "id=fresh");
}

TEST(AttributeSet, AddLookupAndOptions) {
    AttributeSet set;
    EXPECT_EQ(set.getNumAttributes(), 0);
    // A null name, an empty name and a zero name length are each accepted and add nothing, so a
    // caller cannot tell from the result that the attribute was skipped.
    EXPECT_TRUE(set.addAttribute(nullptr, 3, "v", 1));
    EXPECT_TRUE(set.addAttribute("", 0, "v", 1));
    EXPECT_TRUE(set.addAttribute("abc", 0, "v", 1));
    EXPECT_EQ(set.getNumAttributes(), 0);
    // Lengths bound the texts; a zero byte ends them earlier.
    ASSERT_TRUE(set.addAttribute("namexx", 4, "value", 3));
    // The length of 3 reaches past the zero byte in both texts, yet the name ends at "n" and the
    // value at "v".
    ASSERT_TRUE(set.addAttribute("n\0z", 3, "v\0w", 3));
    // A null value is stored as empty, and its length of 5 is ignored.
    ASSERT_TRUE(set.addAttribute("e", 1, nullptr, 5));
    EXPECT_EQ(attrList(&set), "name=val n=v e=");
    // The leftover text shows that getAttribute replaces the buffer: an empty value must leave
    // size 0.
    StringBuffer out("junk");
    EXPECT_TRUE(set.getAttribute("e", out));
    EXPECT_EQ(out.getSize(), 0u);
    // The whole name has to match: "nam" is not found although "name" exists.
    EXPECT_FALSE(set.getAttribute("nam", out));
    EXPECT_TRUE(set.hasAttribute("n"));
    EXPECT_FALSE(set.hasAttribute("N"));
    EXPECT_TRUE(set.hasAttrWithValue("e", nullptr));

    // More attributes than the set keeps beside itself.
    for (int i = 0; i < 40; ++i) {
        // Values run from 0 to 39 characters, so a39 checks both the last entry and the longest
        // value. With the three attributes from above the total is 43.
        std::string n = "a" + std::to_string(i);
        std::string v = std::string(static_cast<size_t>(i), 'v');
        ASSERT_TRUE(set.addAttribute(n.c_str(), static_cast<uint32_t>(n.size()), v.c_str(),
                                     static_cast<uint32_t>(v.size())));
    }
    EXPECT_EQ(set.getNumAttributes(), 43);
    EXPECT_TRUE(set.getAttribute("a39", out));
    EXPECT_EQ(str(out), std::string(39, 'v'));

    // With both options on, names are folded to lower case and a repeated name replaces the
    // earlier one: "ID" and then "Id" leave a single "id=2".
    AttributeSet* folded = AttributeSet::createNew(true, true);
    ASSERT_NE(folded, nullptr);
    StringBuffer upper("ID");
    ASSERT_TRUE(folded->addAttributeSb(upper, "1", 1));
    // Folding happens in the caller's own buffer, so the name passed in comes back changed.
    EXPECT_STREQ(upper.getString(), "id");
    ASSERT_TRUE(folded->addAttribute("Id", 2, "2", 1));
    StringBuffer empty;
    // An empty name in a buffer is stored here, whereas addAttribute above skipped a name of
    // length 0.
    ASSERT_TRUE(folded->addAttributeSb(empty, "e", 1));
    EXPECT_EQ(attrList(folded), "id=2 =e");
    // This set came from createNew and has to be deleted by the test, unlike the one on the stack.
    zavora::ZavoraObject::deleteObject(folded);
}

TEST(AttributeSet, AttrMatches) {
    AttributeSet set;
    ASSERT_TRUE(set.addAttribute("xml:lang", 8, "en-GB", 5));
    ASSERT_TRUE(set.addAttribute("Type", 4, "", 0));
    ASSERT_TRUE(set.addAttribute("ns:a:b", 6, "v", 1));
    // The pattern is matched against the attribute's value; the name may carry a "*:" prefix, as
    // in tag queries.
    struct Case {
        const char* name;
        bool caseSensitive;
        const char* pattern;
        bool matches;
    };
    // "*:" skips one prefix, so "ns:a:b" matches "*:a:b" but not "*:b", and a name without a
    // prefix matches as it stands. The pattern has to cover the whole value: "en" fails on
    // "en-GB", while "" matches the empty Type. With the flag true, case counts in both the name
    // and the pattern.
    const Case cases[] = {
        {"*:lang", true, "en*", true},     {"*:lang", true, "EN*", false},
        {"*:LANG", false, "en*", true},    {"*:LANG", true, "en*", false},
        {"xml:lang", true, "en-GB", true}, {"lang", true, "*", false},
        {"Type", true, "", true},          {"Type", true, "*", true},
        {"Type", true, "x", false},        {"type", false, "", true},
        {"*:Type", true, "", true},        {"*:a:b", true, "v", true},
        {"*:b", true, "v", false},         {"xml:lang", true, "*GB", true},
        {"xml:lang", true, "en", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(set.attrMatches(c.name, c.caseSensitive, c.pattern), c.matches)
            << c.name << " " << c.pattern;
    }
    EXPECT_FALSE(set.attrMatches(nullptr, true, "*"));
    EXPECT_FALSE(set.attrMatches("Type", true, nullptr));
}

// ---------------------------------------------------------------------------
// Structure

TEST(TreeNode, NewChildPlacement) {
    struct Case {
        const char* existing;  // blank-separated tags
        const char* spec;
        const char* order;
    };
    // The part before the comma names the sibling to follow. "*" puts the child in front, a tag
    // places it after the first match, and a tag that is not found, an empty part or no comma at
    // all puts it at the end.
    const Case cases[] = {
        {"a b c", "*,first", "first a b c "},
        {"a b c", "b,x", "a b x c "},
        {"a c", "b,x", "a c x "},
        {"a b b", "b,x", "a b x b "},
        {"p:b c", "*:b,x", "p:b x c "},
        {"", "*,x", "x "},
        {"a", "x", "a x "},
        {"a", ",x", "a x "},
    };
    for (const Case& c : cases) {
        Doc d("r");
        std::string tags = c.existing;
        size_t pos = 0;
        // An empty list skips the loop and leaves the root without children.
        while (pos < tags.size()) {
            size_t end = tags.find(' ', pos);
            if (end == std::string::npos) {
                // The last tag has no blank after it and runs to the end. For "a b c" that sets
                // end to 5 and pos to 6, which stops the loop.
                end = tags.size();
            }
            ASSERT_NE(d.add(d.root, tags.substr(pos, end - pos).c_str()), nullptr);
            pos = end + 1;
        }
        // The text is escaped by newChild just as setContent does it.
        TreeNode* made = d.add(d.root, c.spec, "a&b");
        ASSERT_NE(made, nullptr) << c.spec;
        EXPECT_EQ(content(made), "a&amp;b");
        EXPECT_EQ(childTags(d.root), c.order) << c.spec;
        expectConsistentLinks(d.root);
    }
    // A null spec is refused even where a missing parent would be accepted.
    EXPECT_EQ(TreeNode::newChild(nullptr, nullptr, nullptr), nullptr);
    // Without a parent: a new root with a document of its own.
    TreeNode* lone = TreeNode::newChild(nullptr, "a,top", "t");
    // There are no siblings to search, so the "a" before the comma has no effect and the tag is
    // "top".
    ASSERT_NE(lone, nullptr);
    EXPECT_STREQ(lone->getTag(), "top");
    EXPECT_EQ(lone->getRoot(), lone);
    EXPECT_EQ(content(lone), "t");
    // No Doc holds this root, so its document has to be deleted here.
    zavora::ZavoraObject::deleteObject(lone->m_treeInfo);
}

TEST(TreeNode, InsertChildAtRulesAndCounts) {
    Doc d("r");
    // createNew gives nodes with neither parent nor document, which is what insertChildAt requires
    // of a child.
    TreeNode* a = TreeNode::createNew();
    TreeNode* b = TreeNode::createNew();
    TreeNode* c = TreeNode::createNew();
    ASSERT_TRUE(a->setTag("a") && b->setTag("b") && c->setTag("c"));
    // The count is set by hand to stand for two handles taken earlier. The same 2 is passed as the
    // last argument below, which insertChildAt adds to the document's count.
    c->m_refCount = 2;
    // An index out of range is accepted: -5 goes to the front and 99 to the end. Inserting a at 0
    // afterwards gives "a b c".
    ASSERT_TRUE(d.root->insertChildAt(-5, b, 0));
    ASSERT_TRUE(d.root->insertChildAt(99, c, 2));
    ASSERT_TRUE(d.root->insertChildAt(0, a, 0));
    EXPECT_EQ(childTags(d.root), "a b c ");
    EXPECT_EQ(d.root->getTreeRefCount(), 2);
    expectConsistentLinks(d.root);
    // Refused: null, itself, a node that already has a parent or a document.
    EXPECT_FALSE(d.root->insertChildAt(0, nullptr, 0));
    EXPECT_FALSE(d.root->insertChildAt(0, d.root, 0));
    EXPECT_FALSE(d.root->insertChildAt(0, a, 0));
    // The root is b's own parent, so accepting it would make the tree a cycle. It is refused
    // because it already belongs to a document.
    EXPECT_FALSE(b->appendChild(d.root, 0));
    // A detached subtree built first, then attached: its whole subtree joins.
    TreeNode* sub = TreeNode::createNew();
    TreeNode* leaf = TreeNode::createNew();
    ASSERT_TRUE(sub->setTag("sub") && leaf->setTag("leaf"));
    // Neither node has a document yet, so leaf's pointer stays null until sub is attached to b,
    // and then both must receive it.
    ASSERT_TRUE(sub->appendChild(leaf, 0));
    EXPECT_EQ(leaf->m_treeInfo, nullptr);
    ASSERT_TRUE(b->appendChild(sub, 0));
    EXPECT_EQ(leaf->m_treeInfo, d.root->m_treeInfo);
    EXPECT_EQ(leaf->getRoot(), d.root);
    // The root has three children, so 3 is just past the end. Reading out of range gives null,
    // whereas inserting adjusts the index.
    EXPECT_EQ(d.root->getChild(3), nullptr);
    EXPECT_EQ(d.root->getChild(-1), nullptr);
}

TEST(TreeNode, DirectChildLookups) {
    ParsedXml p(
        "<r><soap:Body id='1'>x</soap:Body><Body id='2' lang='en'/><c>a&amp;b</c>"
        "<c><![CDATA[a&b]]></c><c/><c>a&amp;b</c></r>");
    // By index the children are soap:Body, Body and then four c elements at 2 to 5: escaped text,
    // CDATA, no content, escaped text.
    ASSERT_NE(p.root, nullptr);
    TreeNode* r = p.root;
    EXPECT_EQ(r->findChild("*:Body", nullptr), r->getChild(0));
    EXPECT_EQ(r->findChild("Body", nullptr), r->getChild(1));
    // The pair adds an attribute condition. Child 0 matches the tag but has id 1, so the search
    // moves on to child 1; the pair still belongs to the test afterwards.
    zavora::StringPair* pair = zavora::StringPair::createNew("id", "2");
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(r->findChild("*:Body", pair), r->getChild(1));
    zavora::ZavoraObject::deleteObject(pair);
    EXPECT_EQ(r->findChildByAttrMatch("*:Body", "lang", "e*"), r->getChild(1));
    // This lookup compares the attribute name with case, so "LANG" does not find "lang".
    EXPECT_EQ(r->findChildByAttrMatch("*:Body", "LANG", "e*"), nullptr);
    EXPECT_EQ(r->nthChildWithTag(1, "*:Body"), r->getChild(1));
    // Counting starts at 0 among the matching children only: the c elements are at 2, 3, 4 and 5,
    // so number 2 is child 4.
    EXPECT_EQ(r->nthChildWithTag(2, "c"), r->getChild(4));
    EXPECT_EQ(r->nthChildWithTag(9, "c"), nullptr);
    EXPECT_EQ(r->nthChildWithTag(-1, "c"), nullptr);
    // Content compared in stored form: the text is escaped for an ordinary
    // child and taken raw for a CDATA child; a child without content counts
    // for the empty text only.
    EXPECT_EQ(r->nthChildWithContent(0, "a&b"), r->getChild(2));
    // "a&b" is compared as "a&amp;b" with children 2 and 5 and as it stands with the CDATA child
    // 3, so all three count, in order.
    EXPECT_EQ(r->nthChildWithContent(1, "a&b"), r->getChild(3));
    EXPECT_EQ(r->nthChildWithContent(2, "a&b"), r->getChild(5));
    EXPECT_EQ(r->nthChildWithContent(0, ""), r->getChild(1));
    EXPECT_EQ(r->nthChildWithContent(1, ""), r->getChild(4));
    EXPECT_TRUE(r->hasChildWithTag("c"));
    EXPECT_FALSE(r->hasChildWithTag("d"));
    EXPECT_EQ(r->getFirstChild()->getParent(), r);
    EXPECT_EQ(r->getRoot(), r);
    EXPECT_EQ(r->getChild(3)->getRoot(), r);
}

// ---------------------------------------------------------------------------
// Breadth-first searches

// r
// ├─ a (k=1)
// │   ├─ x      (content "one")
// │   └─ b      (k=2)
// │       └─ x  (content "three")
// ├─ p:x        (content "two")
// └─ c
//     └─ x      (k=3)
const char kSearchDoc[] =
    "<r><a k='1'><x>one</x><b k='2'><x>three</x></b></a><p:x>two</p:x><c><x k='3'/></c></r>";

// Each hit is passed back as the next search's `after`, so the loop ends when nothing follows the
// last one. An entry reads tag, content, then the k attribute; a prefixed tag brings a colon of
// its own.
std::vector<std::string> allFound(TreeNode* start, const char* tag) {
    std::vector<std::string> out;
    for (TreeNode* n = start->searchByTag(nullptr, tag); n != nullptr;
         n = start->searchByTag(n, tag)) {
        out.push_back(std::string(n->getTag()) + ":" + content(n) + ":" + attr(n, "k"));
    }
    return out;
}

TEST(TreeNode, BreadthFirstOrderWithAfter) {
    ParsedXml p(kSearchDoc);
    ASSERT_NE(p.root, nullptr);
    TreeNode* r = p.root;
    // Level by level, left to right.
    EXPECT_EQ(allFound(r, "*:x"), (std::vector<std::string>{"p:x:two:<none>", "x:one:<none>",
                                                            "x::3", "x:three:<none>"}));
    // The x with k=3 comes before the one holding "three" because it lies one level higher,
    // although it stands later in the text.
    EXPECT_EQ(allFound(r, "x"),
              (std::vector<std::string>{"x:one:<none>", "x::3", "x:three:<none>"}));
    // The start node itself is a candidate, but never when it is `after`.
    EXPECT_EQ(r->searchByTag(nullptr, "r"), r);
    EXPECT_EQ(r->searchByTag(r, "r"), nullptr);
    // The x holding "one" comes earlier in the text, but p:x is on the level above and is reached
    // first.
    EXPECT_EQ(r->searchByTag(r, "*:x"), r->getChild(1));
    // An `after` outside the subtree finds nothing.
    TreeNode* a = r->getChild(0);
    TreeNode* c = r->getChild(2);
    // c is not below a, so the search never gets past its `after` and returns null; it does not
    // start again from the front.
    EXPECT_EQ(a->searchByTag(c, "x"), nullptr);
    EXPECT_EQ(a->searchByTag(nullptr, "x"), a->getChild(0));

    // The x with "one" fails the pattern and the x under c has no content, so the deepest one is
    // the hit.
    EXPECT_EQ(r->searchByContent(nullptr, "x", "t*"), a->getChild(1)->getChild(0));
    EXPECT_EQ(r->searchByContent(nullptr, "*:x", "t*"), nullptr);  // exact tag only
    EXPECT_EQ(r->searchByContent(nullptr, "p:x", "t*"), r->getChild(1));
    // A null tag means any element here. The root has no k, so a is the first hit; searchByTag, by
    // contrast, finds nothing for a null tag.
    EXPECT_EQ(r->searchByAttr(nullptr, nullptr, "k", true, "*"), a);
    EXPECT_EQ(r->searchByAttr(a, nullptr, "k", true, "*"), a->getChild(1));
    EXPECT_EQ(r->searchByAttr(nullptr, "*:x", "k", true, "3"), c->getChild(0));
    EXPECT_EQ(r->searchByAttr(nullptr, "b", "K", false, "2"), a->getChild(1));
    EXPECT_EQ(r->searchByAttr(nullptr, "b", "K", true, "2"), nullptr);
    EXPECT_EQ(r->searchByTag(nullptr, nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// References, detaching

TEST(TreeNode, ReferenceCounts) {
    ParsedXml p("<r><a><b/></a><c/></r>");
    TreeNode* a = p.root->getChild(0);
    TreeNode* b = a->getChild(0);
    EXPECT_EQ(p.root->getTreeRefCount(), 0);
    EXPECT_TRUE(a->incRef());
    EXPECT_TRUE(b->incRef());
    EXPECT_TRUE(b->incRef());
    // One handle on a and two on b make 3 for the document. The subtree sums agree: 3 from the
    // root or a, 2 from b alone, 0 from c.
    EXPECT_EQ(p.root->getTreeRefCount(), 3);
    EXPECT_EQ(p.root->sumSubtreeRefs(), 3);
    EXPECT_EQ(a->sumSubtreeRefs(), 3);
    EXPECT_EQ(b->sumSubtreeRefs(), 2);
    EXPECT_EQ(p.root->getChild(1)->sumSubtreeRefs(), 0);
    EXPECT_TRUE(b->decRef());
    EXPECT_TRUE(b->decRef());
    // Underflow of the node's count is refused and reported, and the
    // document's count, which still holds a's handle, is left alone.
    EXPECT_FALSE(b->decRef());
    EXPECT_EQ(b->m_refCount, 0u);
    EXPECT_EQ(p.root->getTreeRefCount(), 1);
    EXPECT_TRUE(a->incRef());
    EXPECT_EQ(p.root->getTreeRefCount(), 2);
    // The document's count at 0 is left alone; the node's still drops.
    p.doc()->m_treeRefCount = 0;
    EXPECT_FALSE(a->decRef());
    EXPECT_EQ(p.doc()->m_treeRefCount, 0);
    EXPECT_EQ(a->m_refCount, 1u);
    // A node without a document counts only itself.
    TreeNode* lone = TreeNode::createNew();
    // The result is false because there is no document to count in, yet the node's own count still
    // rises to 1.
    EXPECT_FALSE(lone->incRef());
    EXPECT_EQ(lone->m_refCount, 1u);
    EXPECT_EQ(lone->getTreeRefCount(), 0);
    EXPECT_FALSE(lone->setTreeRecursive(nullptr));
    // Without a document to delete, the node is deleted directly.
    zavora::ZavoraObject::deleteObject(lone);
}

// A parsed element's children: each operation below is the first to touch
// them, whether it reads the links only or needs the children by index, and
// each leaves the same order both ways.
TEST(TreeNode, FirstOperationOnParsedChildren) {
    const char* const text = "<r><a/><b>x</b><c k='v'/><b>y</b></r>";
    // run is the operation under test, and name identifies the failing step in the output.
    struct Step {
        const char* name;
        std::function<void(TreeNode*)> run;
        const char* tags;  // childTags afterwards
    };
    const std::vector<Step> steps = {
        {"first child and links",
         [](TreeNode* r) { EXPECT_STREQ(r->getFirstChild()->getTag(), "a"); }, "a b c b "},
        {"count", [](TreeNode* r) { EXPECT_EQ(r->getNumChildren(), 4); }, "a b c b "},
        {"by index", [](TreeNode* r) { EXPECT_STREQ(r->getChild(2)->getTag(), "c"); }, "a b c b "},
        {"search", [](TreeNode* r) { EXPECT_STREQ(r->searchByTag(nullptr, "c")->getTag(), "c"); },
         "a b c b "},
        {"nth with tag",
         [](TreeNode* r) { EXPECT_STREQ(r->nthChildWithTag(1, "b")->getContentPtr(), "y"); },
         "a b c b "},
        {"write",
         [](TreeNode* r) {
             // Serialising must not alter the children; the attribute comes out in double quotes
             // although the source used single ones.
             StringBuffer out;
             EXPECT_TRUE(r->serialize(true, out, 0, 0, true));
             EXPECT_STREQ(out.getString(), "<r><a/><b>x</b><c k=\"v\"/><b>y</b></r>");
         },
         "a b c b "},
        {"insert",
         [](TreeNode* r) {
             TreeNode* n = TreeNode::createNew();
             // A failed assertion here leaves only the lambda, so the checks after run still take
             // place.
             ASSERT_TRUE(n->setTag("n"));
             EXPECT_TRUE(r->insertChildAt(1, n, 0));
         },
         "a n b c b "},
        {"new child after a tag",
         [](TreeNode* r) { EXPECT_NE(TreeNode::newChild(r, "c,m", "t"), nullptr); }, "a b c m b "},
        {"detach",
         [](TreeNode* r) {
             // Reaches c by links alone, so detach is the first operation that may need the
             // children by index.
             TreeNode* c = r->getFirstChild()->getNextSibling()->getNextSibling();
             TreeInfo* old = c->detach(false);
             EXPECT_EQ(old, r->m_treeInfo);
             // detach gave c a document of its own, which the test must delete; the old one still
             // belongs to the parsed fixture.
             zavora::ZavoraObject::deleteObject(c->m_treeInfo);
         },
         "a b b "},
    };
    for (const Step& step : steps) {
        // Each step needs a fresh parse, since an earlier step would already have touched the
        // children.
        ParsedXml p(text);
        ASSERT_NE(p.root, nullptr);
        step.run(p.root);
        // These checks read the children themselves, so they must come after run.
        EXPECT_EQ(childTags(p.root), step.tags) << step.name;
        expectConsistentLinks(p.root);
    }
}

TEST(TreeNode, DetachKeepsTheOldDocumentWhileHandlesRemain) {
    ParsedXml p("<r><a><b/><c/></a><d/></r>");
    TreeNode* a = p.root->getChild(0);
    TreeNode* c = a->getChild(1);
    TreeNode* d = p.root->getChild(1);
    ASSERT_TRUE(c->incRef());
    ASSERT_TRUE(c->incRef());
    ASSERT_TRUE(d->incRef());
    ASSERT_EQ(p.root->getTreeRefCount(), 3);
    TreeInfo* old = p.doc();
    // The two handles on c leave with the subtree, and the one on d stays. Because the old count
    // is 1 and not 0, the old document survives and is returned even with true passed.
    EXPECT_EQ(a->detach(true), old);
    // The subtree is alone in a new document carrying its two handles.
    EXPECT_EQ(a->getParent(), nullptr);
    EXPECT_EQ(a->getNextSibling(), nullptr);
    EXPECT_EQ(a->getPrevSibling(), nullptr);
    EXPECT_EQ(a->getRoot(), a);
    EXPECT_EQ(c->m_treeInfo, a->m_treeInfo);
    EXPECT_EQ(a->getTreeRefCount(), 2);
    EXPECT_EQ(old->m_treeRefCount, 1);
    EXPECT_EQ(zvtest::dumpTree(p.root), "E 0 r\nE 1 d\n");
    // d has become the first child, so its link back to a must be cleared.
    EXPECT_EQ(d->getPrevSibling(), nullptr);
    EXPECT_EQ(p.root->getNumChildren(), 1);
    // A root cannot be detached.
    EXPECT_EQ(p.root->detach(true), nullptr);
    // The last child leaves no empty children array behind.
    EXPECT_EQ(d->detach(false), old);
    EXPECT_EQ(p.root->m_children, nullptr);
    EXPECT_EQ(old->m_treeRefCount, 0);
    // Each detached node heads a separate new document, and both belong to the test.
    zavora::ZavoraObject::deleteObject(d->m_treeInfo);
    zavora::ZavoraObject::deleteObject(a->m_treeInfo);
}

TEST(TreeNode, DetachDestroysAnUnusedOldDocument) {
    // Made through the API and through the parser: both kinds of node.
    for (int made = 0; made < 2; ++made) {
        // A bare pointer and not a Doc, whose destructor would read the root after detach has
        // destroyed it.
        TreeNode* root = nullptr;
        if (made == 0) {
            root = TreeNode::createRoot("r");
            TreeNode* x = TreeNode::newChild(root, "x", "1");
            ASSERT_NE(TreeNode::newChild(x, "y", "2"), nullptr);
            ASSERT_NE(TreeNode::newChild(root, "z", "3"), nullptr);
        } else {
            StringBuffer text("<r><x a='1'>1<y>2</y></x><z>3</z></r>");
            zavora::LogNull log;
            root = TreeNode::parseXmlSb(text, log, false, false, false);
        }
        ASSERT_NE(root, nullptr);
        TreeNode* x = root->getChild(0);
        ASSERT_TRUE(x->incRef());  // the caller's only handle
        // The only handle moves with x, which leaves the old document's count at 0; true then lets
        // detach destroy it and return null. From here on root must not be used.
        EXPECT_EQ(x->detach(true), nullptr);
        // The old document (with r and z) is gone; x lives on with y.
        ASSERT_TRUE(x->isValidNode());
        EXPECT_EQ(x->getTreeRefCount(), 1);
        EXPECT_EQ(x->getParent(), nullptr);
        EXPECT_EQ(x->getNextSibling(), nullptr);
        // x's tag, text and child y have to outlive the old document whether the nodes came from
        // newChild or the parser; the parsed form carries the attribute too.
        EXPECT_EQ(zvtest::dumpTree(x),
                  made == 0 ? "E 0 x\nT 1\nE 1 y\nT 2\n" : "E 0 x\nA a 1\nT 1\nE 1 y\nT 2\n");
        zavora::ZavoraObject::deleteObject(x->m_treeInfo);
    }
}

// ---------------------------------------------------------------------------
// Document options and declaration

TEST(TreeNode, DocumentOptionsAndDeclaration) {
    ParsedXml p("<?xml version='1.1' encoding='latin1' encoding='x'?><r><a/></r>");
    TreeNode* a = p.root->getChild(0);
    StringBuffer enc;
    bool found = false;
    // The call is made on a child but reads the document's declaration. Of the two encodings
    // given, the first is returned.
    ASSERT_TRUE(a->getDeclEncoding(enc, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(str(enc), "latin1");
    // Both old encoding entries are replaced by a single one.
    ASSERT_TRUE(a->setDeclEncoding("utf-8"));
    EXPECT_EQ(attrList(&p.doc()->m_declAttrs), "version=1.1 encoding=utf-8");
    ASSERT_TRUE(a->setDeclEncodingIfAbsent("ascii"));
    EXPECT_EQ(attrList(&p.doc()->m_declAttrs), "version=1.1 encoding=utf-8");
    // Null removes the encoding and leaves the version in place.
    ASSERT_TRUE(a->setDeclEncoding(nullptr));
    EXPECT_EQ(attrList(&p.doc()->m_declAttrs), "version=1.1");
    ASSERT_TRUE(a->getDeclEncoding(enc, found));
    EXPECT_FALSE(found);
    // When no encoding is found the buffer is emptied, so the earlier "latin1" does not linger.
    EXPECT_EQ(enc.getSize(), 0u);

    ParsedXml bare("<r/>");
    ASSERT_TRUE(bare.root->setDeclEncodingIfAbsent("utf-8"));
    // Setting an encoding on a document without a declaration also adds version 1.0, placed before
    // it.
    EXPECT_EQ(attrList(&bare.doc()->m_declAttrs), "version=1.0 encoding=utf-8");

    EXPECT_FALSE(a->getWriteBom());
    EXPECT_FALSE(a->getCompactOutput());
    // One option is set through the child and the other through the root, then each is read from
    // the opposite node, which shows that both live in the shared document.
    a->setWriteBom(true);
    p.root->setCompactOutput(true);
    EXPECT_TRUE(p.root->getWriteBom());
    EXPECT_TRUE(a->getCompactOutput());
    EXPECT_EQ(p.doc()->m_writeBom, 1);
    EXPECT_EQ(p.doc()->m_compactOutput, 1);
}

// ---------------------------------------------------------------------------
// Dead nodes and documents: a live node whose mark is broken, then restored.

TEST(TreeNode, DeadNodeRefusesEverything) {
    ParsedXml p("<r a='1'>t<c>x</c></r>");
    TreeNode* n = p.root;
    // Fetched before the mark is broken, because getChild on a dead node returns null.
    TreeNode* child = n->getChild(0);
    n->m_valid = TreeNode::kDead;
    StringBuffer out;
    StringBuffer name("b");
    EXPECT_FALSE(n->setTag("x"));
    EXPECT_STREQ(n->getTag(), "");
    // A dead node's tag reads as empty but does not equal the empty text, so tagEquals tells it
    // apart from a live node with an empty tag.
    EXPECT_FALSE(n->tagEquals(""));
    EXPECT_FALSE(n->tagMatches("r", false));
    EXPECT_FALSE(n->setContent("x"));
    EXPECT_FALSE(n->getContentSb(out));
    EXPECT_FALSE(n->appendContentDecoded(out));
    EXPECT_STREQ(n->getContentPtr(), "");
    EXPECT_EQ(n->getContentInt(), 0);
    EXPECT_FALSE(n->hasContent());
    EXPECT_FALSE(n->takeContent(out));
    EXPECT_FALSE(n->contentEquals("t", true));
    EXPECT_FALSE(n->contentMatchesWildcard("*", true));
    EXPECT_FALSE(n->appendAttributeSb(name, "v", 1));
    EXPECT_FALSE(n->setAttribute("a", 1, "v", 1));
    EXPECT_FALSE(n->getAttributeValue("a", out));
    EXPECT_FALSE(n->hasAttrWithValue("a", "1"));
    EXPECT_FALSE(n->removeAttribute("a"));
    // None of the refused calls above may have written to the shared buffer.
    EXPECT_EQ(out.getSize(), 0u);
    EXPECT_EQ(n->getChild(0), nullptr);
    EXPECT_EQ(n->getFirstChild(), nullptr);
    EXPECT_EQ(n->getNumChildren(), 0);
    EXPECT_EQ(n->getRoot(), nullptr);
    EXPECT_EQ(n->findChild("c", nullptr), nullptr);
    EXPECT_EQ(n->nthChildWithTag(0, "c"), nullptr);
    EXPECT_EQ(n->searchByTag(nullptr, "c"), nullptr);
    EXPECT_FALSE(n->incRef());
    EXPECT_FALSE(n->decRef());
    EXPECT_EQ(n->sumSubtreeRefs(), 0);
    EXPECT_FALSE(n->setTreeRecursive(p.doc()));
    EXPECT_FALSE(n->setDeclEncoding("x"));
    TreeNode* spare = TreeNode::createNew();
    EXPECT_FALSE(n->insertChildAt(0, spare, 0));
    // The refused insert leaves spare without a parent, so it still belongs to the test and is
    // deleted here.
    EXPECT_EQ(spare->getParent(), nullptr);
    zavora::ZavoraObject::deleteObject(spare);
    // The child is live, so its link can still be read, and it is unchanged after the refusals on
    // its parent.
    EXPECT_EQ(child->getParent(), n);
    // A dead child is refused as well.
    n->m_valid = TreeNode::kLive;
    child->m_valid = TreeNode::kDead;
    EXPECT_EQ(n->getChild(0), child);  // the array holds it; the node refuses
    EXPECT_EQ(child->detach(true), nullptr);
    // The search passes over the dead child even though its tag matches.
    EXPECT_EQ(n->searchByTag(nullptr, "c"), nullptr);
    child->m_valid = TreeNode::kLive;
    // The node and the document intact again: everything works.
    EXPECT_EQ(zvtest::dumpTree(n), "E 0 r\nA a 1\nT t\nE 1 c\nT x\n");
    // A dead document: the node keeps its own operations, loses the document's.
    p.doc()->m_valid = TreeInfo::kDead;
    EXPECT_FALSE(n->incRef());
    EXPECT_EQ(n->getTreeRefCount(), 0);
    // getRoot needs a live document, so it returns null even on the root itself, while getTag
    // below uses the node alone.
    EXPECT_EQ(n->getRoot(), nullptr);
    EXPECT_FALSE(n->setDeclEncoding("x"));
    EXPECT_STREQ(n->getTag(), "r");
    // Restored so that the fixture goes out of scope with a live document.
    p.doc()->m_valid = TreeInfo::kLive;
}

}  // namespace
