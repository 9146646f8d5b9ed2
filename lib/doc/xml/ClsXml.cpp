/*
 * Implements a handle object that stands on one node of a shared XML tree, with loading, saving,
 * path lookups, edits and moves. A method opens a frame (Call or PublicCall) that takes the object
 * lock, checks m_tree and then enters the lock of the node's document; the work runs only when the
 * frame reports ok. Methods nest these frames on one thread, as GetXml does around getXmlSb, so
 * both locks must allow re-entry. The counted reference on m_tree keeps the document alive, and a
 * document whose count falls to zero is handed to XmlDocLock::disposeLater because its lock is
 * still held at that moment. Lookups yield raw TreeNode pointers, which are turned into a move or
 * a new object before the frame ends.
 */
#include "doc/xml/ClsXml.h"

#include <cstring>
#include <new>

#include "core/base/CritSecExitor.h"
#include "core/buffer/DataBuffer.h"
#include "core/fs/FileHelpers.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "doc/xml/TreeInfo.h"
#include "doc/xml/TreeNode.h"
#include "doc/xml/XmlDocLock.h"
#include "encoding/charset/EncodingConvert.h"
#include "encoding/codec/ContentCoding.h"

namespace zavora {

namespace {

// The longest text taken as a file name by loadXmlSb.
constexpr uint32_t kMaxFileNameText = 99;

// A trimmed copy of a text (null: empty).
void setTrimmed(StringBuffer& out, const char* s) {
    (void)out.setString(s);
    (void)out.trim();
}

// The code point of the UTF-8 sequence at s (n bytes left) and its length;
// 0 for a byte that starts no valid sequence.
uint32_t decodeUtf8(const unsigned char* s, uint32_t n, uint32_t& cp) {
    // The lead byte gives the length: C2 to DF start two bytes, E0 to EF three, F0 and up four. 80
    // to BF are continuation bytes, and C0 and C1 could only start overlong forms, so these give
    // 0.
    uint32_t len = s[0] >= 0xF0 ? 4 : s[0] >= 0xE0 ? 3 : s[0] >= 0xC2 ? 2 : 0;
    // A sequence cut off by the end of the text is refused before its bytes are read. Lead bytes
    // above F4 would pass U+10FFFF, the last code point.
    if (len == 0 || len > n || s[0] > 0xF4) {
        return 0;
    }
    // The shift leaves just the payload bits of the lead byte: mask 1F for two bytes, 0F for
    // three, 07 for four. For E2 82 AC the lead gives 2, the next byte makes 0x82 and the last
    // 0x20AC, which is 8364.
    cp = s[0] & (0x7F >> len);
    for (uint32_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    return len;
}

// The text with every character that the charset cannot hold replaced by a
// decimal character reference, which XML readers decode back to it.
bool referenceUnmappable(const StringBuffer& xml, const StringBuffer& charset, StringBuffer& out,
                         uint32_t& replaced) {
    constexpr uint32_t kUtf8 = 65001;
    const auto* s = reinterpret_cast<const unsigned char*>(xml.getString());
    uint32_t size = xml.getSize();
    // Start of the text not yet copied to `out`. Characters that need no reference only move `i`
    // forward, so whole stretches are copied at once.
    uint32_t run = 0;
    replaced = 0;
    for (uint32_t i = 0; i < size;) {
        uint32_t cp = 0;
        uint32_t len = s[i] < 0x80 ? 1 : decodeUtf8(s + i, size - i, cp);
        // ASCII (1) and bytes that start no valid sequence (0) both advance one byte and stay in
        // the pending run unchanged. `cp` is not set for either, so neither may reach the code
        // below.
        if (len <= 1) {
            ++i;
            continue;
        }
        LogNull quiet;
        // A converter for each character, so that wasImperfect speaks of this character alone.
        EncodingConvert one;
        DataBuffer probe;
        (void)one.convertToCharset(kUtf8, charset, s + i, len, probe, quiet);
        // The character counts as unmappable when the converter reports a loss or yields no bytes
        // at all.
        if (one.wasImperfect() || probe.getSize() == 0) {
            // The pending run goes out first, then the reference in decimal: U+20AC becomes
            // "&#8364;".
            if (!out.appendN(s + run, i - run) || !out.append("&#") || !out.appendUInt(cp) ||
                !out.appendChar(';')) {
                return false;
            }
            ++replaced;
            // The next run starts behind the replaced character, so its own bytes are not copied
            // as well.
            run = i + len;
        }
        i += len;
    }
    // Copies the tail after the last replacement. When nothing was replaced this is the whole
    // text, and `replaced` stays 0 to tell the caller so.
    return out.appendN(s + run, size - run);
}

// Writes UTF-8 XML text to a file in another charset (an unknown name
// means UTF-8), after the charset's byte-order mark when asked. Characters
// the charset cannot hold would be dropped by the conversion: they are
// written as character references instead.
bool writeInCharset(const char* path, const StringBuffer& xml, const StringBuffer& charset,
                    bool bom, LogBase& log) {
    constexpr uint32_t kUtf8 = 65001;
    const StringBuffer* text = &xml;
    StringBuffer safe;
    // The first pass converts the text as given. A second pass runs only when that lost something
    // and referenceUnmappable found characters to replace; it converts the text with the
    // references in it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EncodingConvert conv;
        DataBuffer bytes;
        if (bom) {
            (void)conv.convertToCharsetWithBom(kUtf8, charset, text->getString(), text->getSize(),
                                               bytes, log);
        } else {
            (void)conv.convertToCharset(kUtf8, charset, text->getString(), text->getSize(),
                                        bytes, log);
        }
        uint32_t replaced = 0;
        // The test on `attempt` limits the loop to one retry, so the second pass ends in the write
        // whatever its conversion reports. If no character was replaced, for example when the loss
        // came from invalid bytes, the first conversion is what gets written.
        if (attempt == 0 && conv.wasImperfect() &&
            referenceUnmappable(xml, charset, safe, replaced) && replaced != 0) {
            log.logDataLong("charactersWrittenAsReferences", static_cast<int32_t>(replaced));
            // `safe` is declared outside the loop because the next pass reads it through `text`.
            text = &safe;
            continue;
        }
        return writeFileUtf8(path, bytes.getData(), bytes.getSize(), &log);
    }
    return false;
}

}  // namespace

// The frame of an internal method: the object lock, the node check (with
// messages on the given log, or silent when it is null), then the lock of
// the node's document, all held to the end of the caller's scope.
class ClsXml::Call {
public:
    Call(ClsXml& x, LogBase* log) : m_objLock(&x) {
        // The document lock is tried only after the node check passes. A failed check may have put
        // the object on a fresh document, but the frame still reports failure, so the caller does
        // no work on that new tree.
        m_ok = (log != nullptr ? x.checkTree(*log) : x.checkTreeNoLog()) && m_doc.enter(x.m_tree);
    }
    bool ok() const { return m_ok; }
    TreeInfo* doc() const { return m_doc.doc(); }

private:
    // The order of these members matters: the object lock is taken first and, as destruction runs
    // backwards, left last. m_tree therefore cannot be changed by another thread's frame while the
    // document lock is being entered or left.
    CritSecExitor m_objLock;
    XmlDocLock m_doc;
    bool m_ok = false;
};

// The frame of a public method: the object lock, a cleared log with a
// context named after the method and the library version, then the checked
// node's document lock.
class ClsXml::PublicCall {
public:
    // Members are set up in the order they are declared, not the order written here. m_objLock
    // must stay ahead of m_ctx, so that the log is cleared under the object lock and before the
    // new context opens in it.
    PublicCall(ClsXml& x, const char* name)
        : m_objLock(&x), m_ctx(clearedLog(x), name) {
        logLibVersion(x.m_log);
        m_ok = x.checkTree(x.m_log) && m_doc.enter(x.m_tree);
    }
    bool ok() const { return m_ok; }
    TreeInfo* doc() const { return m_doc.doc(); }

private:
    static LogBase& clearedLog(ClsXml& x) {
        x.m_log.clearLog();
        return x.m_log;
    }

    CritSecExitor m_objLock;
    LogContextExitor m_ctx;
    XmlDocLock m_doc;
    bool m_ok = false;
};

// ---------------------------------------------------------------------------
// Construction and the node

ClsXml::ClsXml() { (void)standOnNewDocument("unnamed"); }

ClsXml::ClsXml(NoDocument) {}

// The mark is cleared after the node is released. m_liveMark is volatile, so the compiler must
// keep this last store although the object ends here.
ClsXml::~ClsXml() {
    if (m_liveMark != kLiveMark) {
        return;
    }
    CritSecExitor lock(this);
    releaseNode();
    m_liveMark = 0;
}

ClsXml* ClsXml::createNew() {
    ClsXml* x = new (std::nothrow) ClsXml();
    // A constructor cannot return a failure, so a null m_tree is the sign that the first document
    // could not be made. The creator's reference is then given back instead of handing out an
    // object without a node.
    if (x != nullptr && x->m_tree == nullptr) {
        x->decRefCount();
        return nullptr;
    }
    return x;
}

// A null result means only that memory ran out. Callers that want null for "nothing found" go
// through objectOn, since a null node here leads to an object on a new document.
ClsXml* ClsXml::createFromNode(TreeNode* node) {
    ClsXml* x = new (std::nothrow) ClsXml(NoDocument{});
    if (x == nullptr) {
        return nullptr;
    }
    x->m_emitXmlDecl = m_emitXmlDecl;
    if (node != nullptr && node->isValidNode()) {
        // The reference must be taken while the document is locked, or another thread could give
        // back the last one in between. If the lock cannot be entered, control falls through to
        // the new document below.
        XmlDocLock lock;
        if (lock.enter(node)) {
            (void)node->incRef();
            x->m_tree = node;
            return x;
        }
    }
    if (!x->standOnNewDocument("unnamed")) {
        x->decRefCount();
        return nullptr;
    }
    return x;
}

// Overwrites m_tree without giving anything back. Callers must first have released the old node,
// or dropped it because it was found dead, or its reference would leak.
bool ClsXml::standOnNewDocument(const char* rootTag) {
    m_tree = TreeNode::createRoot(rootTag);
    if (m_tree == nullptr) {
        return false;
    }
    (void)m_tree->incRef();
    return true;
}

// m_tree is set to null before anything can return, so the object is left without a node on each
// path. A dead node is dropped without a decRef.
void ClsXml::releaseNode() {
    TreeNode* node = m_tree;
    m_tree = nullptr;
    if (node == nullptr || !node->isValidNode()) {
        return;
    }
    XmlDocLock lock;
    if (!lock.enter(node)) {
        return;
    }
    (void)node->decRef();
    // The count belongs to the whole document, so zero means no handle is left on any of its
    // nodes. Deletion has to wait because `lock` still holds that document.
    if (lock.doc()->m_treeRefCount == 0) {
        XmlDocLock::disposeLater(lock.doc());
    }
}

bool ClsXml::moveToFound(TreeNode* node) {
    if (node == nullptr) {
        return false;
    }
    moveTo(node);
    return true;
}

ClsXml* ClsXml::objectOn(TreeNode* node) {
    return node != nullptr ? createFromNode(node) : nullptr;
}

// `node` and m_tree must both be non-null and in one document. Taking the new reference first
// keeps the document's count above zero throughout, which is why no disposal check follows here.
void ClsXml::moveTo(TreeNode* node) {
    if (node == m_tree) {
        return;
    }
    (void)node->incRef();
    (void)m_tree->decRef();
    m_tree = node;
}

// A dead node fails this call only: the object is already on a new, empty document when false is
// returned, so the next call works on that one. If the new document cannot be made, m_tree stays
// null and later calls fail on the first test.
bool ClsXml::checkTree(LogBase& log) {
    if (m_tree == nullptr) {
        log.logError("m_tree is null.");
        return false;
    }
    if (!m_tree->isValidNode()) {
        log.logError("m_tree is invalid.");
        // The dead node is not touched: its reference is simply forgotten.
        m_tree = nullptr;
        (void)standOnNewDocument("rroot");
        return false;
    }
    return true;
}

bool ClsXml::checkTreeNoLog() {
    if (m_tree == nullptr) {
        return false;
    }
    if (!m_tree->isValidNode()) {
        m_tree = nullptr;
        (void)standOnNewDocument("rRoot");
        return false;
    }
    return true;
}

// The caller's frame still holds the old document's lock, so releaseNode can only queue that
// document for deletion. The new tree needs no lock yet, as no other handle knows it.
void ClsXml::adoptParsedRoot(TreeNode* root) {
    TreeInfo* fresh = root->m_treeInfo;
    TreeInfo* old = m_tree != nullptr ? m_tree->m_treeInfo : nullptr;
    // The output settings are read before releaseNode, since after it this object no longer keeps
    // the old document alive.
    if (old != nullptr && old->isValidTree()) {
        fresh->m_writeBom = old->m_writeBom;
        fresh->m_compactOutput = old->m_compactOutput;
    }
    releaseNode();
    (void)root->incRef();
    m_tree = root;
}

// ---------------------------------------------------------------------------
// Public methods

bool ClsXml::ZavoraPath(XString& path, XString& out) {
    PublicCall call(*this, "ZavoraPath");
    if (!call.ok()) {
        return false;
    }
    return zavoraPath(path.getUtf8(), out, m_log);
}

// Other handles on the old document keep it. Unlike a load, this does not carry over m_writeBom
// and m_compactOutput; m_emitXmlDecl belongs to the object and stays.
bool ClsXml::Clear() {
    PublicCall call(*this, "Clear");
    if (!call.ok()) {
        return false;
    }
    releaseNode();
    (void)standOnNewDocument("unnamed");
    return true;
}

// The navigation methods ending in 2 move this object, and when the lookup finds nothing it stays
// where it was. Their counterparts without the 2 leave this object in place and return a new one,
// or null.
bool ClsXml::FirstChild2() {
    PublicCall call(*this, "FirstChild2");
    if (!call.ok()) {
        return false;
    }
    return moveToFound(m_tree->getFirstChild());
}

ClsXml* ClsXml::FirstChild() {
    PublicCall call(*this, "FirstChild");
    if (!call.ok()) {
        return nullptr;
    }
    return objectOn(m_tree->getFirstChild());
}

bool ClsXml::GetChild2(int32_t index) {
    PublicCall call(*this, "GetChild2");
    if (!call.ok()) {
        return false;
    }
    return moveToFound(m_tree->getChild(index));
}

ClsXml* ClsXml::GetChild(int32_t index) {
    PublicCall call(*this, "GetChild");
    if (!call.ok()) {
        return nullptr;
    }
    return objectOn(m_tree->getChild(index));
}

bool ClsXml::GetParent2() {
    PublicCall call(*this, "GetParent2");
    if (!call.ok()) {
        return false;
    }
    return moveToFound(m_tree->getParent());
}

// There is no result to show a failure: when no valid root is found the object simply keeps its
// node.
void ClsXml::GetRoot2() {
    PublicCall call(*this, "GetRoot2");
    if (!call.ok()) {
        return;
    }
    TreeNode* root = m_tree->getRoot();
    if (root != nullptr && root->isValidNode()) {
        moveTo(root);
    }
}

bool ClsXml::GetXml(XString& out) {
    PublicCall call(*this, "GetXml");
    // Emptied before the check, so a failed call leaves no old text in `out`.
    out.clear();
    if (!call.ok()) {
        return false;
    }
    StringBuffer* sb = out.getUtf8SbRw();
    return sb != nullptr && getXmlSb(call.doc()->m_compactOutput != 0, *sb);
}

// The text passes through loadXmlSb, so a short text that looks like an .xml file name opens that
// file. Callers with text that must be parsed as it stands need loadXmlText.
bool ClsXml::LoadXml2(XString& xml, bool autoTrim) {
    PublicCall call(*this, "LoadXml2");
    if (!call.ok()) {
        return false;
    }
    const StringBuffer* text = xml.getUtf8Sb();
    return text != nullptr && loadXmlSb(*text, autoTrim, m_log);
}

bool ClsXml::LoadXmlFile2(XString& path, bool autoTrim) {
    PublicCall call(*this, "LoadXmlFile2");
    if (!call.ok()) {
        return false;
    }
    m_log.logData("path", path.getUtf8());
    bool ok = loadXmlFile(path.getUtf8(), autoTrim, m_log);
    logSuccessFailed(ok);
    return ok;
}

bool ClsXml::NextSibling2() {
    PublicCall call(*this, "NextSibling2");
    if (!call.ok()) {
        return false;
    }
    return moveToFound(m_tree->getNextSibling());
}

void ClsXml::RemoveFromTree() {
    PublicCall call(*this, "RemoveFromTree");
    if (!call.ok()) {
        return;
    }
    // The old document is not deleted by detach: this call holds its lock.
    // When no reference is left on it, it goes once the lock is left.
    TreeInfo* old = m_tree->detach(false);
    // The count is zero when every reference on the old document was on nodes of the moved
    // subtree. From here on call.doc() means the old document, not the one m_tree now belongs to.
    if (old != nullptr && old->m_treeRefCount == 0) {
        XmlDocLock::disposeLater(old);
    }
}

bool ClsXml::SaveXml(XString& path) {
    PublicCall call(*this, "SaveXml");
    if (!call.ok()) {
        return false;
    }
    return saveXmlFile(path, m_log);
}

// ---------------------------------------------------------------------------
// Text, saving and loading

bool ClsXml::toText(XString& out) {
    out.clear();
    // A LogNull object rather than a null pointer: the frame then runs checkTree, which puts the
    // object on an "rroot" document, where a null log would select checkTreeNoLog.
    LogNull quiet;
    Call call(*this, &quiet);
    if (!call.ok()) {
        return false;
    }
    StringBuffer* sb = out.getUtf8SbRw();
    return sb != nullptr && getXmlSb(call.doc()->m_compactOutput != 0, *sb);
}

bool ClsXml::getXmlSb(bool compact, StringBuffer& out) {
    Call call(*this, nullptr);
    if (!call.ok()) {
        return false;
    }
    // Reading the XML of a root can thus change the document, even when m_emitXmlDecl is off. For
    // a node below the root the declaration is left alone.
    if (m_tree == call.doc()->m_root && !m_tree->setDeclEncodingIfAbsent("utf-8")) {
        return false;
    }
    // The last argument asks for the declaration to be left out, so the flag goes in inverted.
    return m_tree->serialize(compact, out, 0, 0, m_emitXmlDecl == 0);
}

bool ClsXml::saveXmlFile(XString& path, LogBase& log) {
    Call call(*this, &log);
    if (!call.ok()) {
        return false;
    }
    StringBuffer file;
    setTrimmed(file, path.getUtf8());
    TreeInfo* doc = call.doc();

    StringBuffer charset;
    bool declared = false;
    (void)m_tree->getDeclEncoding(charset, declared);
    // Stays true when no encoding is declared, because utf-8 is then what gets added to the
    // declaration.
    bool utf8 = true;
    if (!declared) {
        if (!m_tree->setDeclEncoding("utf-8")) {
            return false;
        }
    } else {
        utf8 = charset.equalsIgnoreCase("utf-8");
    }

    StringBuffer xml;
    bool bom = doc->m_writeBom != 0;
    // The mark is put in front here only for UTF-8 output, ahead of the text that serialize
    // appends. For another charset writeInCharset lets the converter write that charset's own
    // mark, so the file does not get two.
    if (utf8 && bom && !xml.append("\xEF\xBB\xBF")) {
        return false;
    }
    if (!m_tree->serialize(doc->m_compactOutput != 0, xml, 0, 0, m_emitXmlDecl == 0)) {
        return false;
    }
    if (utf8) {
        return writeFileUtf8(file.getString(), xml.getString(), xml.getSize(), &log);
    }
    return writeInCharset(file.getString(), xml, charset, bom, log);
}

bool ClsXml::loadXmlSb(const StringBuffer& xml, bool autoTrim, LogBase& log) {
    Call call(*this, &log);
    if (!call.ok()) {
        return false;
    }
    const char* text = xml.getString();
    uint32_t size = xml.getSize();
    // For example "data/a.XML" (10 bytes, no '<') is loaded as a file, while "<a>b.xml" is parsed
    // because it holds a '<'. A text of 100 bytes or more is parsed even when it ends in ".xml".
    bool fileName = std::memchr(text, '<', size) == nullptr && size <= kMaxFileNameText &&
                    xml.endsWithIgnoreCase(".xml");
    return fileName ? loadXmlFile(text, autoTrim, log) : loadXmlText(xml, autoTrim, log);
}

bool ClsXml::loadXmlText(const StringBuffer& xml, bool autoTrim, LogBase& log) {
    Call call(*this, &log);
    if (!call.ok()) {
        return false;
    }
    // Parsing builds a separate tree and leaves m_tree alone, so a parse error costs the object
    // nothing. Only a finished root is adopted.
    TreeNode* root = TreeNode::parseXmlSb(xml, log, autoTrim, false, false);
    if (root == nullptr) {
        return false;
    }
    adoptParsedRoot(root);
    return true;
}

bool ClsXml::loadXmlFile(const char* pathUtf8, bool autoTrim, LogBase& log) {
    Call call(*this, &log);
    if (!call.ok()) {
        return false;
    }
    StringBuffer path;
    setTrimmed(path, pathUtf8);
    TreeNode* root = TreeNode::parseXmlFile(path.getString(), log, autoTrim, false, false);
    if (root == nullptr) {
        return false;
    }
    adoptParsedRoot(root);
    return true;
}

// ---------------------------------------------------------------------------
// Building

TreeNode* ClsXml::newChildNoLock(const char* tagOrPath, const char* content) {
    // Must outlive the newChild call below, since `tag` points into it. Trimming comes first, so
    // outer blanks vanish instead of becoming '_'. The replacement covers the whole path: "my
    // list|an item" adds an_item under my_list.
    StringBuffer tagPath;
    setTrimmed(tagPath, tagOrPath);
    (void)tagPath.replaceChar(' ', '_');
    const char* tag = nullptr;
    TreeNode* parent = parentOfLastStep(tagPath, true, m_log, tag);
    if (parent == nullptr) {
        return nullptr;
    }
    return TreeNode::newChild(parent, tag, content != nullptr ? content : "");
}

// Takes no lock, and `tag` is valid only while tagPath exists unchanged. For "a|b|c" the path
// walked is "a|b" and `tag` is "c"; for "|c" the path is empty, which stays on the object's node.
TreeNode* ClsXml::parentOfLastStep(const StringBuffer& tagPath, bool create, LogBase& log,
                                   const char*& tag) {
    const char* text = tagPath.getString();
    const char* bar = tagPath.findLastChar('|');
    if (bar == nullptr) {
        tag = text;
        return m_tree;
    }
    tag = bar + 1;
    StringBuffer path;
    StringBuffer unused;
    if (!path.appendN(text, static_cast<uint32_t>(bar - text))) {
        return nullptr;
    }
    return navigatePath(path.getString(), false, create, unused, log);
}

bool ClsXml::newChild(const char* tagOrPath, const char* content) {
    Call call(*this, nullptr);
    return call.ok() && newChildNoLock(tagOrPath, content) != nullptr;
}

ClsXml* ClsXml::newChildAsCls(const char* tagOrPath, const char* content) {
    Call call(*this, nullptr);
    if (!call.ok()) {
        return nullptr;
    }
    // The frame is still open while objectOn takes its reference, so no other handle can remove
    // the new node in between.
    TreeNode* node = newChildNoLock(tagOrPath, content);
    return objectOn(node);
}

// Writes exactly the words that getChildBool compares against.
bool ClsXml::newChildBool(const char* tag, bool value) {
    return newChild(tag, value ? "true" : "false");
}

bool ClsXml::newChildBase64(const char* tag, const DataBuffer& bytes) {
    StringBuffer text;
    if (!ContentCoding::encodeBase64(bytes.getData(), bytes.getSize(), text)) {
        return false;
    }
    return newChild(tag, text.getString());
}

bool ClsXml::newChildQp(const char* tag, const StringBuffer& text) {
    StringBuffer qp;
    ContentCoding coder;
    if (!coder.encodeQuotedPrintable(text.getString(), text.getSize(), qp)) {
        return false;
    }
    return newChild(tag, qp.getString());
}

// The last step is created as well, unlike in newChild, which walks only the part before the last
// '|' and then adds a new node. A second call with the same plain path therefore sets the same
// node again.
bool ClsXml::setChildContentAtPath(const char* path, const char* content) {
    Call call(*this, nullptr);
    if (!call.ok()) {
        return false;
    }
    LogNull quiet;
    StringBuffer unused;
    TreeNode* node = navigatePath(path, false, true, unused, quiet);
    return node != nullptr && node->setContent(content);
}

bool ClsXml::setAttrAtPath(ClsXml& obj, const char* path, bool create, const char* name,
                           const char* value, LogBase& log) {
    // The method is static, so the frame is opened on `obj`: its locks protect the walk and the
    // change.
    Call call(obj, &log);
    if (!call.ok() || name == nullptr) {
        return false;
    }
    StringBuffer unused;
    TreeNode* node = obj.navigatePath(path, false, create, unused, log);
    if (node == nullptr) {
        return false;
    }
    // A null value becomes an empty text, because strlen below must not get a null pointer.
    if (value == nullptr) {
        value = "";
    }
    return node->setAttribute(name, static_cast<uint32_t>(std::strlen(name)), value,
                              static_cast<uint32_t>(std::strlen(value)));
}

// ---------------------------------------------------------------------------
// Attributes

bool ClsXml::appendAttribute(const char* name, const char* value) {
    Call call(*this, nullptr);
    if (!call.ok()) {
        return false;
    }
    // The name is trimmed here, as in removeAttribute and getAttrValue. addAttribute and
    // getChildAttrValue pass theirs on as it stands.
    StringBuffer n;
    setTrimmed(n, name);
    if (value == nullptr) {
        value = "";
    }
    (void)m_tree->appendAttributeSb(n, value, static_cast<uint32_t>(std::strlen(value)));
    return true;
}

bool ClsXml::addAttribute(const char* name, const char* value, LogBase& log) {
    Call call(*this, &log);
    if (!call.ok() || name == nullptr) {
        return false;
    }
    if (value == nullptr) {
        value = "";
    }
    (void)m_tree->setAttribute(name, static_cast<uint32_t>(std::strlen(name)), value,
                               static_cast<uint32_t>(std::strlen(value)));
    return true;
}

bool ClsXml::addAttributeInt(const char* name, int32_t value, LogBase& log) {
    StringBuffer text;
    (void)text.appendInt(value);
    return addAttribute(name, text.getString(), log);
}

bool ClsXml::removeAttribute(const char* name) {
    Call call(*this, nullptr);
    if (!call.ok()) {
        return false;
    }
    StringBuffer n;
    setTrimmed(n, name);
    (void)m_tree->removeAttribute(n.getString());
    return true;
}

bool ClsXml::getAttrValue(const char* name, StringBuffer& out) {
    Call call(*this, nullptr);
    out.clear();
    if (!call.ok()) {
        return false;
    }
    StringBuffer n;
    setTrimmed(n, name);
    return m_tree->getAttributeValue(n.getString(), out);
}

// An absent attribute and one holding "0" both give 0. Callers that must tell them apart use
// getAttrValue.
int32_t ClsXml::getAttrValueInt(const char* name) {
    StringBuffer value;
    return getAttrValue(name, value) ? value.intValue() : 0;
}

bool ClsXml::hasAttrWithValue(const char* name, const char* value) {
    Call call(*this, nullptr);
    return call.ok() && m_tree->hasAttrWithValue(name, value);
}

bool ClsXml::getChildAttrValue(const char* childTag, const char* attrName, StringBuffer& out) {
    out.clear();
    if (childTag == nullptr || attrName == nullptr) {
        return false;
    }
    Call call(*this, nullptr);
    if (!call.ok()) {
        return false;
    }
    TreeNode* child = m_tree->findChild(childTag, nullptr);
    return child != nullptr && child->getAttributeValue(attrName, out);
}

// ---------------------------------------------------------------------------
// Tag and content

bool ClsXml::setContent(const char* text) {
    Call call(*this, nullptr);
    return call.ok() && m_tree->setContent(text);
}

bool ClsXml::setTag(const char* tag) {
    Call call(*this, nullptr);
    return call.ok() && m_tree->setTag(tag);
}

// Both locks are gone once this returns, so a caller sharing the document with other threads must
// keep them from changing the node while it reads. The fallback is a literal, which stays valid.
const char* ClsXml::getTagPtr() {
    Call call(*this, nullptr);
    return call.ok() ? m_tree->getTag() : "";
}

bool ClsXml::tagEquals(const char* tag) {
    Call call(*this, nullptr);
    return call.ok() && m_tree->tagEquals(tag != nullptr ? tag : "");
}

bool ClsXml::tagMatches(const char* tag, bool caseInsensitive) {
    Call call(*this, nullptr);
    return call.ok() && m_tree->tagMatches(tag, caseInsensitive);
}

bool ClsXml::contentMatches(const char* text) {
    Call call(*this, nullptr);
    return call.ok() && m_tree->contentEquals(text != nullptr ? text : "", true);
}

const char* ClsXml::getContentPtr() {
    Call call(*this, nullptr);
    return call.ok() ? m_tree->getContentPtr() : "";
}

bool ClsXml::appendContentSb(StringBuffer& out) {
    Call call(*this, nullptr);
    if (!call.ok()) {
        return false;
    }
    // A node without content is a success that adds nothing. getContentSb and getContentXs build
    // on this and return true with an empty `out` in that case.
    return !m_tree->hasContent() || m_tree->appendContentDecoded(out);
}

bool ClsXml::getContentSb(StringBuffer& out) {
    out.clear();
    return appendContentSb(out);
}

bool ClsXml::getContentXs(XString& out) {
    out.clear();
    StringBuffer* sb = out.getUtf8SbRw();
    return sb != nullptr && appendContentSb(*sb);
}

// Gives 0 when the check fails too, so the result alone does not show whether the node was usable.
int32_t ClsXml::getContentInt() {
    Call call(*this, nullptr);
    return call.ok() ? m_tree->getContentInt() : 0;
}

int32_t ClsXml::getNumChildren() {
    Call call(*this, nullptr);
    return call.ok() ? m_tree->getNumChildren() : 0;
}

bool ClsXml::hasChildWithTag(const char* tag) {
    Call call(*this, nullptr);
    return call.ok() && m_tree->hasChildWithTag(tag);
}

// ---------------------------------------------------------------------------
// Moves and lookups

bool ClsXml::moveToChildIndex(int32_t index) {
    // Passing m_log makes a failed check leave its message there, without clearing earlier entries
    // as a PublicCall would. Most lookups below pass null and fail silently.
    Call call(*this, &m_log);
    if (!call.ok()) {
        return false;
    }
    return moveToFound(m_tree->getChild(index));
}

bool ClsXml::moveToParent() {
    Call call(*this, &m_log);
    if (!call.ok()) {
        return false;
    }
    return moveToFound(m_tree->getParent());
}

// Takes no lock, so the caller's frame must be open. Only '|' and '[' mark a path: "item[2]" and
// "a|b" are walked, while ".." alone has neither and is looked up as a tag.
TreeNode* ClsXml::findChildNode(const StringBuffer& tagOrPath, LogBase& log) {
    if (tagOrPath.containsChar('|') || tagOrPath.containsChar('[')) {
        StringBuffer unused;
        return navigatePath(tagOrPath.getString(), false, false, unused, log);
    }
    return m_tree->findChild(tagOrPath.getString(), nullptr);
}

bool ClsXml::moveToChildWithTag(const char* tagOrPath) {
    Call call(*this, nullptr);
    if (!call.ok()) {
        return false;
    }
    StringBuffer tagPath;
    setTrimmed(tagPath, tagOrPath);
    // Keeps messages of the path walk out of the object's log; the false result is the only sign
    // of a miss.
    LogNull quiet;
    TreeNode* node = findChildNode(tagPath, quiet);
    if (node == nullptr) {
        return false;
    }
    moveTo(node);
    return true;
}

ClsXml* ClsXml::findChildWithTag(const char* tagOrPath) {
    Call call(*this, nullptr);
    if (!call.ok()) {
        return nullptr;
    }
    StringBuffer tagPath;
    setTrimmed(tagPath, tagOrPath);
    LogNull quiet;
    TreeNode* node = findChildNode(tagPath, quiet);
    return objectOn(node);
}

// Despite the name, a plain tag matches direct children only. The search through deeper levels is
// searchForTag.
ClsXml* ClsXml::searchChildWithTag(const char* tagOrPath) { return findChildWithTag(tagOrPath); }

ClsXml* ClsXml::findChildWithAttr(const char* tagOrPath, const char* attrName,
                                  const char* valuePattern) {
    Call call(*this, nullptr);
    if (!call.ok() || attrName == nullptr || valuePattern == nullptr) {
        return nullptr;
    }
    StringBuffer tagPath;
    setTrimmed(tagPath, tagOrPath);
    LogNull quiet;
    // An index at the end names one node: for "list|item[2]" just that node is tested for the
    // attribute. For "list|item" the code further down looks among the children of `list` for an
    // `item` whose attribute matches.
    if (tagPath.lastChar() == ']') {
        // The whole text is a path to the candidate itself.
        TreeNode* node = findChildNode(tagPath, quiet);
        if (node == nullptr || !node->hasAttrWithValue(attrName, valuePattern)) {
            return nullptr;
        }
        return createFromNode(node);
    }
    const char* tag = nullptr;
    TreeNode* parent = parentOfLastStep(tagPath, false, quiet, tag);
    if (parent == nullptr) {
        return nullptr;
    }
    TreeNode* node = parent->findChildByAttrMatch(tag, attrName, valuePattern);
    return objectOn(node);
}

// The text goes to navigatePath in every case, without trimming, so a lone ".." is a step here
// although findChildNode would take it as a tag. An empty text stays on the object's own node and
// yields its content.
bool ClsXml::getChildContentSb(const char* tagOrPath, StringBuffer& out, bool append) {
    if (!append) {
        out.clear();
    }
    Call call(*this, nullptr);
    if (!call.ok() || tagOrPath == nullptr) {
        return false;
    }
    LogNull quiet;
    StringBuffer unused;
    TreeNode* node = navigatePath(tagOrPath, false, false, unused, quiet);
    return node != nullptr && node->appendContentDecoded(out);
}

bool ClsXml::getChildBool(const char* tagOrPath, bool& value) {
    StringBuffer text;
    if (!getChildContentSb(tagOrPath, text, false)) {
        return false;
    }
    // The comparison is exact, so "TRUE" or "1" set false and still count as success. When no node
    // is reached, `value` keeps what the caller put there.
    value = text.equals("true");
    return true;
}

bool ClsXml::getChildBase64(const char* tagOrPath, DataBuffer& out) {
    out.clear();
    StringBuffer text;
    if (!getChildContentSb(tagOrPath, text, false)) {
        return false;
    }
    return ContentCoding::decodeBase64(text.getString(), text.getSize(), out);
}

bool ClsXml::getChildQp(const char* tagOrPath, StringBuffer& out) {
    out.clear();
    StringBuffer text;
    if (!getChildContentSb(tagOrPath, text, false)) {
        return false;
    }
    // Empty content is a valid empty text, so it succeeds without the decoder being run.
    if (text.getSize() == 0) {
        return true;
    }
    DataBuffer bytes;
    ContentCoding coder;
    return coder.decodeQuotedPrintable(text.getString(), text.getSize(), bytes) &&
           out.appendDb(bytes);
}

bool ClsXml::takeChildContent(const char* childTag, StringBuffer& out) {
    Call call(*this, nullptr);
    // Emptied even when the check fails, so afterwards `out` holds nothing from before the call.
    out.clear();
    if (!call.ok()) {
        return false;
    }
    TreeNode* child = m_tree->findChild(childTag, nullptr);
    return child != nullptr && child->takeContent(out);
}

ClsXml* ClsXml::searchForTag(ClsXml* after, const char* tag) {
    Call call(*this, nullptr);
    if (!call.ok()) {
        return nullptr;
    }
    StringBuffer t;
    setTrimmed(t, tag);
    // The other object's lock is not taken: its node is only compared.
    const TreeNode* afterNode = after != nullptr ? after->m_tree : nullptr;
    // To visit all matches, call this again on the same object with the last result as `after`,
    // until it returns null. With a null `after` the search starts from the beginning.
    TreeNode* node = m_tree->searchByTag(afterNode, t.getString());
    return objectOn(node);
}

}  // namespace zavora
