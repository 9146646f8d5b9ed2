#include "http/cookies/CookieMgr.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/containers/ExtPtrArray.h"
#include "core/containers/zvHashMap.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/AsciiChar.h"
#include "core/time/DateParser.h"
#include "core/time/ZavoraSysTime.h"
#include "doc/xml/ClsXml.h"
#include "http/cookies/CookieFolder.h"
#include "http/cookies/CookiePending.h"
#include "http/cookies/CookieStoreIndex.h"
#include "http/cookies/PublicSuffix.h"
#include "http/cookies/zvCookie.h"
#include "http/cookies/zvCookieJar.h"
#include "http/url/ZavoraUrl.h"

namespace zavora {

namespace {

struct NameWord {
    char c;
    const char* word;
};
constexpr NameWord kNameWords[] = {{'*', "__ASTERISK__"},
                                   {'|', "__VERTBAR__"},
                                   {'%', "__PCT__"},
                                   {'[', "__LBRACK__"},
                                   {']', "__RBRACK__"}};

// The path of a cookie document of the folder: the folder, a '/' unless it
// is empty or ends with one, and the name.
void appendDocumentPath(const char* dir, const char* name, StringBuffer& out) {
    out.append(dir);
    const char last = out.lastChar();
    if (out.getSize() != 0 && last != '/' && last != '\\') {
        out.appendChar('/');
    }
    out.append(name);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The length of the escape ("__xHH__" or one of the words) that begins at
// t[i], with the byte it stands for in `c`; 0 when none begins there.
size_t escapeAt(std::string_view t, size_t i, char& c) {
    if (t.compare(i, 2, "__") != 0) {
        return 0;
    }
    if (i + 7 <= t.size() && t[i + 2] == 'x' && t.compare(i + 5, 2, "__") == 0) {
        int hi = hexValue(t[i + 3]);
        int lo = hexValue(t[i + 4]);
        if (hi >= 0 && lo >= 0) {
            c = static_cast<char>(hi * 16 + lo);
            return 7;
        }
    }
    for (const NameWord& w : kNameWords) {
        size_t n = std::strlen(w.word);
        if (t.compare(i, n, w.word) == 0) {
            c = w.c;
            return n;
        }
    }
    return 0;
}

}  // namespace

bool CookieMgr::isMemoryMode(const char* cookieDir, const _zvHashMap* memory) {
    if (memory == nullptr) {
        return false;
    }
    StringBuffer d;
    d.append(cookieDir);
    return d.getSize() == 0 || d.equalsIgnoreCase("memory");
}

namespace {

// The tag of a cookie name as nameToTag describes it. With every '_' escaped
// the tag holds "__" only inside escapes and always reads back.
void appendNameTag(const StringBuffer& name, bool escapeEveryUnderscore, StringBuffer& out) {
    out.clear();
    const std::string_view text(name.getString(), name.getSize());
    for (uint32_t i = 0; i < name.getSize(); ++i) {
        unsigned char c = static_cast<unsigned char>(name.charAt(i));
        // A name that spells an escape itself keeps its first '_' as an
        // escape, or it would read back as the byte the escape stands for.
        char spelled = 0;
        if ((c == '_' && escapeEveryUnderscore) || escapeAt(text, i, spelled) != 0) {
            out.append("__x5F__");
            continue;
        }
        const char* word = nullptr;
        for (const NameWord& w : kNameWords) {
            if (c == static_cast<unsigned char>(w.c)) {
                word = w.word;
            }
        }
        if (word != nullptr) {
            out.append(word);
            continue;
        }
        bool plain = asciiIsAlnum(c) || c == '-' || c == '.' || c == '_';
        // An XML name may not begin with a digit, '-' or '.'.
        if (i == 0 && (asciiIsDigit(c) || c == '-' || c == '.')) {
            plain = false;
        }
        if (plain) {
            out.appendChar(static_cast<char>(c));
        } else {
            out.append("__x");
            out.appendHex(c, false, 2);
            out.append("__");
        }
    }
}

}  // namespace

void CookieMgr::nameToTag(const StringBuffer& name, StringBuffer& out) {
    appendNameTag(name, false, out);
    // Plain underscores before an escape may form another escape with its
    // own ("x__VERTBAR_*" would be written "x__VERTBAR___ASTERISK__" and read
    // back as "x|_ASTERISK__"); such a name has every '_' escaped.
    StringBuffer back;
    tagToName(out.getString(), back);
    if (!back.equalsSb(name)) {
        appendNameTag(name, true, out);
    }
}

void CookieMgr::tagToName(const char* tag, StringBuffer& out) {
    out.clear();
    std::string_view t(tag == nullptr ? "" : tag);
    for (size_t i = 0; i < t.size();) {
        char c = 0;
        if (size_t n = escapeAt(t, i, c); n != 0) {
            out.appendChar(c);
            i += n;
            continue;
        }
        out.appendChar(t[i]);
        ++i;
    }
}

namespace {

// The domain normalised (normalizeCookieDomain), without one leading '.'.
void bareDomain(const char* domain, StringBuffer& out) {
    out.clear();
    out.append(domain);
    normalizeCookieDomain(out);
    if (out.charAt(0) == '.') {
        out.removeChunk(0, 1);
    }
}

// The file name of the documents of `base`: every '.' as '_', then ".xml";
// false for an empty base.
bool fileNameOf(const StringBuffer& base, StringBuffer& out) {
    out.clear();
    if (base.getSize() == 0) {
        return false;
    }
    // The name stays one entry of the folder: a domain that names another
    // place (a separator, a NUL or another control byte, as a stored
    // document of an older version or a hostile host text may carry) makes
    // no file name.
    const char* p = base.getString();
    for (uint32_t i = 0; i < base.getSize(); ++i) {
        const auto b = static_cast<unsigned char>(p[i]);
        if (b < 0x20 || b == 0x7F || b == '/' || b == '\\') {
            return false;
        }
    }
    out.appendSb(base);
    out.replaceChar('.', '_');
    // An IPv6 literal names its file too; ':' is no file-name character.
    out.replaceChar(':', '_');
    out.append(".xml");
    return true;
}

}  // namespace

bool CookieMgr::getCookieFilename(const char* domain, StringBuffer& out) {
    StringBuffer d;
    StringBuffer base;
    bareDomain(domain, d);
    if (d.getSize() != 0) {
        registrableDomain(d.getString(), base);
    }
    return fileNameOf(base, out);
}

bool CookieMgr::getCookieFilePath(const char* dir, const char* domain, StringBuffer& out) {
    out.clear();
    StringBuffer name;
    if (!getCookieFilename(domain, name)) {
        return false;
    }
    appendDocumentPath(dir, name.getString(), out);
    return true;
}

namespace {

std::string_view viewOf(const StringBuffer& sb) { return {sb.getString(), sb.getSize()}; }

// ---- The documents of a store ----

// One cookie document of a store: its name (the map key, or the file name in
// the folder) and, for the log, where it is.
struct DocTarget {
    bool memMode = false;
    std::string name;
    StringBuffer target;  // the map key, or the file path
};

// The name of the document of `dom` (normalised), that of its registrable
// domain: "example_com.xml", with the registrable domain in `base`; false
// when none can be made.
bool documentName(const StringBuffer& dom, StringBuffer& base, std::string& name) {
    base.clear();
    StringBuffer bare;
    bareDomain(dom.getString(), bare);
    if (bare.getSize() != 0) {
        registrableDomain(bare.getString(), base);
    }
    StringBuffer file;
    if (!fileNameOf(base, file)) {
        return false;
    }
    name.assign(file.getString(), file.getSize());
    return true;
}

// Where the document `name` is: the map key, or the file's path.
void locateDocument(const char* cookieDir, bool memMode, const std::string& name, DocTarget& doc) {
    doc.memMode = memMode;
    doc.name = name;
    doc.target.clear();
    if (memMode) {
        doc.target.append(name.c_str());
    } else {
        appendDocumentPath(cookieDir, name.c_str(), doc.target);
    }
}

// The document of `dom` (normalised). Logs as the save and load steps
// always have; false when no name can be made.
bool findDocument(const char* cookieDir, bool memMode, const StringBuffer& dom, DocTarget& doc,
                  const char* saveError, const char* saveDataName, LogBase& log) {
    StringBuffer base;
    std::string name;
    if (!documentName(dom, base, name)) {
        doc.memMode = memMode;
        log.logError(saveError);
        log.logDataSb(saveDataName, base);
        return false;
    }
    locateDocument(cookieDir, memMode, name, doc);
    if (memMode) {
        log.logDataSb("HashKey", doc.target);
    }
    return true;
}

// The document an older version kept the cookies of `dom` (normalised) in,
// when its name is not `current`: that of the base domain the built-in rule
// gives (getBaseDomain, in `base`), which put the sites under one public
// suffix together (a.github.io and b.github.io in github_io.xml) and the
// hosts of some registrable domains apart (a.city.ca.us in
// a_city_ca_us.xml). False when the name is `current` or none can be made.
bool findLegacyDocument(const char* cookieDir, bool memMode, const StringBuffer& dom,
                        const std::string& current, StringBuffer& base, DocTarget& doc) {
    StringBuffer bare;
    bareDomain(dom.getString(), bare);
    getBaseDomain(bare.getString(), base);
    StringBuffer file;
    if (bare.getSize() == 0 || !fileNameOf(base, file) || current == file.getString()) {
        return false;
    }
    locateDocument(cookieDir, memMode, std::string(file.getString(), file.getSize()), doc);
    return true;
}

// The name of the document of the domain, as the loader finds it; empty
// when none can be made.
std::string documentNameOf(const char* domain) {
    StringBuffer dom, base;
    dom.append(domain);
    normalizeCookieDomain(dom);
    std::string name;
    return documentName(dom, base, name) ? name : std::string();
}

bool isBlank(const StringBuffer& text) {
    for (uint32_t i = 0; i < text.getSize(); ++i) {
        if (!asciiIsSpace(static_cast<unsigned char>(text.charAt(i)))) {
            return false;
        }
    }
    return true;
}

// Parses a document's text into `xml`. An empty text (or one of white space
// alone: what a writer of an older version that died half-way leaves) is an
// empty document; false when the text is no cookie document (its root is
// not "cookies", which is what the lenient parser makes of text that is no
// XML).
bool parseDocumentText(ClsXml& xml, StringBuffer& text, LogBase& log, uint32_t* numCut = nullptr) {
    const uint32_t cut = dropOversizedCookieElements(text);
    if (cut != 0) {
        log.logInfo("Elements far larger than any cookie are left out of the cookie document.");
        log.logDataUint32("numLeftOut", cut);
    }
    if (numCut != nullptr) {
        *numCut = cut;
    }
    if (isBlank(text)) {
        return xml.setTag("cookies");
    }
    return xml.loadXmlText(text, true, log) && xml.tagEquals("cookies");
}

// The text of the document: from the map, or from the folder (open).
CookieFolder::Read readDocumentText(const DocTarget& doc, _zvHashMap* memory, CookieFolder* folder,
                                    StringBuffer& text, os::FileStamp& stamp, LogBase& log) {
    if (doc.memMode) {
        return memory->lookupString(doc.name.c_str(), text) ? CookieFolder::Read::Loaded
                                                            : CookieFolder::Read::Missing;
    }
    return folder->readDocument(doc.name.c_str(), text, stamp, log);
}

// Reads and parses the document into `xml`, its file's stamp into `stamp`
// and the number of elements left out unparsed into `numCut` (when given):
// Loaded, Missing, or Refused or Failed (a document that is no regular file,
// or cannot be read or parsed; logged). Without a folder, a file mode's
// document is Missing.
CookieFolder::Read readDocumentXml(const DocTarget& doc, _zvHashMap* memory, CookieFolder* folder,
                                   ClsXml& xml, os::FileStamp& stamp, LogBase& log,
                                   uint32_t* numCut = nullptr) {
    stamp = os::FileStamp();
    if (!doc.memMode && folder == nullptr) {
        return CookieFolder::Read::Missing;
    }
    StringBuffer text;
    CookieFolder::Read how = readDocumentText(doc, memory, folder, text, stamp, log);
    if (how == CookieFolder::Read::Loaded && !parseDocumentText(xml, text, log, numCut)) {
        how = CookieFolder::Read::Failed;
    }
    text.secureClear();
    return how;
}

// Loads the document into `xml` for a change (an empty "cookies" root when
// there is none yet), its file's stamp into `stamp`; false (logged) when it
// exists but cannot be read or parsed: such a document is never replaced.
bool loadExistingDocument(ClsXml& xml, const DocTarget& doc, _zvHashMap* memory,
                          CookieFolder* folder, os::FileStamp& stamp, LogBase& log) {
    const CookieFolder::Read how = readDocumentXml(doc, memory, folder, xml, stamp, log);
    const bool ok = how == CookieFolder::Read::Loaded ||
                    (how == CookieFolder::Read::Missing && xml.setTag("cookies"));
    if (!ok) {
        log.logError("Failed to load cookie jar XML.");
        log.logDataSb("CookieFilename", doc.target);
    }
    return ok;
}

// Writes the document back (a file through CookieFolder::writeDocument,
// whose stamp goes to `stamp`); false (logged) when that fails.
bool storeDocument(ClsXml& xml, const DocTarget& doc, _zvHashMap* memory, CookieFolder* folder,
                   os::FileStamp& stamp, LogBase& log) {
    StringBuffer text;
    xml.setEmitXmlDecl(true);
    bool ok = xml.getXmlSb(false, text);
    if (ok && doc.memMode) {
        (void)memory->removeKey(doc.name.c_str());
        ok = memory->insertString(doc.name.c_str(), text.getString());
        stamp = os::FileStamp();
    } else if (ok) {
        ok = folder->writeDocument(doc.name.c_str(), text, stamp, log);
    }
    text.secureClear();
    // A lost lock is no failure of the write: the caller keeps the cookies.
    if (!ok && (folder == nullptr || !folder->lockLost())) {
        log.logError("Failed to save cookie jar XML");
        log.logDataSb("CookieFilename", doc.target);
    }
    return ok;
}

// ---- Cookies in a document ----

// The identity of a cookie in the store: its domain, path and name, kept
// apart whatever bytes they hold (the first two each after its length).
std::string cookieId(std::string_view domain, std::string_view path, std::string_view name) {
    std::string id = std::to_string(domain.size());
    id += ':';
    id.append(domain);
    id += std::to_string(path.size());
    id += ':';
    id.append(path);
    id.append(name);
    return id;
}

// The "key" attribute of a new element: the cookie's domain, ",", its path,
// ",", its name.
std::string cookieKey(const _zvCookie& c) {
    std::string key(c.domain.getString(), c.domain.getSize());
    key += ',';
    key.append(c.path.getString(), c.path.getSize());
    key += ',';
    key.append(c.name.getString(), c.name.getSize());
    return key;
}

// The domain, path and name of a "cookie" element, from its "key"
// attribute. Every version reads a key as the domain before its first ',',
// the path before the next and the name after it, which holds while the
// domain and the path hold no ','. A key with more than two is read with the
// name that the element's child tag gives (the key ends with ',' and that
// name) and the domain that its "domain" attribute gives (written for a
// domain holding a ','), so that the path between them keeps every byte
// ("example.com,/a,b,pc" is the cookie pc of the path "/a,b", written so by
// every version). False when the key has fewer than two ',', or the domain
// or the name is empty.
bool readElementIdentity(ClsXml& el, const StringBuffer& key, StringBuffer& domain,
                         StringBuffer& path, StringBuffer& name) {
    domain.clear();
    path.clear();
    name.clear();
    StringBuffer rest;
    if (!key.splitAtChar(',', domain, rest) || !rest.splitAtChar(',', path, name) ||
        domain.getSize() == 0 || name.getSize() == 0) {
        return false;
    }
    if (key.countChar(',') == 2) {
        return true;
    }
    StringBuffer tagName;
    if (ClsXml* child = el.GetChild(0)) {
        CookieMgr::tagToName(child->getTagPtr(), tagName);
        child->decRefCountChecked();
    }
    StringBuffer d;
    if (!el.getAttrValue("domain", d) || d.getSize() == 0) {
        d.setSb(domain);
    }
    const std::string_view k = viewOf(key);
    const std::string_view dv = viewOf(d);
    const std::string_view tv = viewOf(tagName);
    if (tv.empty() || k.size() < dv.size() + tv.size() + 2 || k.substr(0, dv.size()) != dv ||
        k[dv.size()] != ',' || k.substr(k.size() - tv.size()) != tv ||
        k[k.size() - tv.size() - 1] != ',') {
        return true;
    }
    const std::string_view p = k.substr(dv.size() + 1, k.size() - tv.size() - dv.size() - 2);
    domain.setSb(d);
    path.clear();
    (void)path.appendN(p.data(), static_cast<uint32_t>(p.size()));
    name.setSb(tagName);
    return true;
}

// The registrable domain a cookie's bounds count in: that of its domain
// (one leading '.' ignored), so that the sites under one public suffix
// (a.github.io, b.github.io) are bounded apart, as browsers bound them.
// Lookups repeat within a document; `cache` keeps them.
const std::string& boundGroupOf(std::string_view domain,
                                std::unordered_map<std::string, std::string>& cache) {
    if (!domain.empty() && domain.front() == '.') {
        domain.remove_prefix(1);
    }
    std::string bare(domain);
    auto it = cache.find(bare);
    if (it != cache.end()) {
        return it->second;
    }
    StringBuffer group;
    registrableDomain(bare.c_str(), group);
    return cache.emplace(std::move(bare), std::string(group.getString(), group.getSize()))
        .first->second;
}

// The cookie of a "cookie" element whose domain and path readElementIdentity
// gave: its attributes as the layout says ("maxAge" and "discard" only for
// version 1), its name from its first child's tag and its value from that
// child's text. Null when the element has no child or memory runs out; the
// caller owns the cookie.
_zvCookie* cookieFromElement(ClsXml& el, const StringBuffer& domain, const StringBuffer& path) {
    ClsXml* child = el.GetChild(0);
    if (child == nullptr) {
        return nullptr;
    }
    _zvCookie* c = _zvCookie::createNew();
    if (c == nullptr) {
        child->decRefCountChecked();
        return nullptr;
    }
    c->setDomain(domain.getString());
    c->path.setSb(path);
    (void)el.getAttrValue("priority", c->priority);
    (void)el.getAttrValue("expire", c->expire);
    const int32_t v = el.getAttrValueInt("v");
    if (v != 0) {
        c->version = v;
    }
    c->secure = el.hasAttrWithValue("secure", "yes");
    // A document written before the flag existed has none: its cookies
    // keep going where they went, unless judgeAsStored narrows them.
    c->hostOnly = el.hasAttrWithValue("hostOnly", "yes");
    if (v == 1) {
        c->maxAge = el.getAttrValueInt("maxAge");
        c->discard = el.hasAttrWithValue("discard", "yes");
    }
    StringBuffer name;
    StringBuffer value;
    CookieMgr::tagToName(child->getTagPtr(), name);
    (void)child->getContentSb(value);
    c->setNameValue(name.getString(), value.getString());
    value.secureClear();
    child->decRefCountChecked();
    return c;
}

// Sets the element's attributes and its child from the cookie, as the
// layout of a cookie document says. A `fresh` element has no attributes but
// its key yet, nor a child.
bool writeCookieInto(ClsXml& el, const _zvCookie& cookie, bool fresh, LogBase& log) {
    bool ok = el.addAttributeInt("v", cookie.version, log);
    auto setOrRemove = [&](const char* attr, bool present, const char* value) {
        if (present) {
            ok = ok && el.addAttribute(attr, value, log);
        } else if (!fresh) {
            (void)el.removeAttribute(attr);
        }
    };
    setOrRemove("expire", cookie.expire.getSize() != 0, cookie.expire.getString());
    setOrRemove("priority", cookie.priority.getSize() != 0, cookie.priority.getString());
    StringBuffer ma;
    ma.appendInt(cookie.maxAge);
    setOrRemove("maxAge", cookie.maxAge != 0, ma.getString());
    setOrRemove("secure", cookie.secure, "yes");
    setOrRemove("discard", cookie.discard, "yes");
    setOrRemove("hostOnly", cookie.hostOnly, "yes");

    StringBuffer tag;
    CookieMgr::nameToTag(cookie.name, tag);
    ClsXml* child = tag.getSize() != 0 && !fresh ? el.findChildWithTag(tag.getString()) : nullptr;
    if (child != nullptr) {
        ok = ok && child->setContent(cookie.value.getString());
        child->decRefCountChecked();
    } else if (tag.getSize() != 0) {
        ClsXml* nc = el.newChildAsCls("x", nullptr);
        ok = ok && nc != nullptr && nc->setTag(tag.getString()) &&
             nc->setContent(cookie.value.getString());
        if (nc != nullptr) {
            nc->decRefCountChecked();
        }
    }
    return ok;
}

// RFC 6265bis section 5.7 step 16: whether a cookie from a request that was
// not secure would shadow a Secure cookie of its name whose domain is
// `theirDomain` and path `theirPath`: one domain domain-matches the other
// (one leading '.' of either ignored), and the cookie's path path-matches
// theirs.
bool shadowsSecure(const _zvCookie& c, const char* theirDomain, const char* theirPath) {
    StringBuffer mine(c.domain.charAt(0) == '.' ? c.domain.getString() + 1 : c.domain.getString());
    StringBuffer theirs(theirDomain + (theirDomain[0] == '.' ? 1 : 0));
    StringBuffer path(theirPath);
    const bool overlap = cookieDomainMatches(mine, theirs.getString()) ||
                         cookieDomainMatches(theirs, mine.getString());
    return overlap && cookiePathMatches(c.path.getString(), path);
}

// The `excess` ranks that go first, moved to the front of `ranks`.
void chooseEvicted(std::vector<EvictionRank>& ranks, size_t excess) {
    if (excess == 0 || excess > ranks.size()) {
        return;
    }
    std::nth_element(ranks.begin(), ranks.begin() + static_cast<std::ptrdiff_t>(excess - 1),
                     ranks.end());
}

// Past this many elements removed from a document at once, DocModel makes
// the document again rather than detach each.
constexpr size_t kDetachAtMost = 256;

// One cookie of a document being saved: an element already there, or a new
// cookie of the response.
struct Entry {
    ClsXml* el = nullptr;            // the element (a reference held), null for a new one
    const _zvCookie* set = nullptr;  // the cookie to write into it; null: unchanged
    std::string id;
    std::string key;  // the "key" attribute of a new element
    std::string domain;
    std::string path;
    std::string name;
    std::string expire;
    std::string group;
    bool secure = false;
    bool removed = false;
    uint64_t mark = 0;  // last use (CookieStoreIndex)
};

// The entries of a document being saved, with the lookups a save needs: by
// identity (the live entry of that cookie) and by name.
struct DocModel {
    std::vector<Entry> entries;
    std::unordered_map<std::string, size_t> byId;
    std::unordered_map<std::string, std::vector<size_t>> byName;
    std::unordered_map<std::string, std::string> groups;
    bool changed = false;

    DocModel() = default;
    DocModel(const DocModel&) = delete;
    DocModel& operator=(const DocModel&) = delete;
    ~DocModel() {
        for (Entry& e : entries) {
            if (e.el != nullptr) {
                e.el->decRefCountChecked();
            }
        }
    }

    // Reads the root's "cookie" children.
    void readElements(ClsXml& root, CookieStoreIndex* index, const std::string& doc) {
        const int32_t n = root.getNumChildren();
        entries.reserve(static_cast<size_t>(n));
        StringBuffer key, domain, path, name, expire;
        for (int32_t i = 0; i < n; ++i) {
            ClsXml* el = root.GetChild(i);
            if (el == nullptr) {
                continue;
            }
            Entry e;
            e.el = el;
            key.clear();
            (void)el->getAttrValue("key", key);
            e.key.assign(key.getString(), key.getSize());
            if (readElementIdentity(*el, key, domain, path, name)) {
                e.domain.assign(domain.getString(), domain.getSize());
                e.path.assign(path.getString(), path.getSize());
                e.name.assign(name.getString(), name.getSize());
                e.id = cookieId(e.domain, e.path, e.name);
            } else {
                // No cookie of ours: kept as it is, never matched.
                e.id = "?" + e.key;
            }
            e.group = boundGroupOf(e.domain, groups);
            expire.clear();
            (void)el->getAttrValue("expire", expire);
            e.expire.assign(expire.getString(), expire.getSize());
            e.secure = el->hasAttrWithValue("secure", "yes");
            e.mark = index != nullptr ? index->markOf(doc, e.id) : 0;
            add(std::move(e));
        }
    }

    void add(Entry&& e) {
        const size_t at = entries.size();
        // A document with one cookie twice: the first is the one a save finds.
        if (e.el == nullptr) {
            byId[e.id] = at;
        } else {
            (void)byId.emplace(e.id, at);
        }
        byName[e.name].push_back(at);
        entries.push_back(std::move(e));
    }

    Entry* live(const std::string& id) {
        auto it = byId.find(id);
        if (it == byId.end() || entries[it->second].removed) {
            return nullptr;
        }
        return &entries[it->second];
    }

    // Sets the cookie: its entry, or a new one at the end.
    void set(const _zvCookie& c) {
        std::string id = cookieId(viewOf(c.domain), viewOf(c.path), viewOf(c.name));
        changed = true;
        if (Entry* e = live(id)) {
            e->set = &c;
            e->secure = c.secure;
            e->expire.assign(c.expire.getString(), c.expire.getSize());
            e->mark = CookieStoreIndex::nextMark();
            return;
        }
        Entry fresh;
        fresh.set = &c;
        fresh.id = std::move(id);
        fresh.key = cookieKey(c);
        fresh.domain.assign(c.domain.getString(), c.domain.getSize());
        fresh.path.assign(c.path.getString(), c.path.getSize());
        fresh.name.assign(c.name.getString(), c.name.getSize());
        fresh.expire.assign(c.expire.getString(), c.expire.getSize());
        fresh.group = boundGroupOf(fresh.domain, groups);
        fresh.secure = c.secure;
        fresh.mark = CookieStoreIndex::nextMark();
        add(std::move(fresh));
    }

    // Takes in the cookie of another document's entry (`c` made from its
    // element, kept alive by the caller until applyTo): a new entry at the
    // end, its key as it was written.
    void adopt(const Entry& from, const _zvCookie& c, uint64_t mark) {
        Entry e = from;
        e.el = nullptr;  // the element stays the other document's
        e.set = &c;
        e.removed = false;
        e.mark = mark;
        changed = true;
        add(std::move(e));
    }

    // Removes the cookie; false when the document does not hold it.
    bool remove(const _zvCookie& c) {
        Entry* e = live(cookieId(viewOf(c.domain), viewOf(c.path), viewOf(c.name)));
        if (e == nullptr) {
            return false;
        }
        e->removed = true;
        changed = true;
        return true;
    }

    // RFC 6265bis section 5.7 step 16: a live Secure cookie of the same name
    // that the cookie would shadow (shadowsSecure).
    bool shadowsSecureCookie(const _zvCookie& c) const {
        auto it = byName.find(std::string(c.name.getString(), c.name.getSize()));
        if (it == byName.end()) {
            return false;
        }
        for (size_t i : it->second) {
            const Entry& e = entries[i];
            if (!e.removed && e.secure && shadowsSecure(c, e.domain.c_str(), e.path.c_str())) {
                return true;
            }
        }
        return false;
    }

    // Keeps each registrable domain within `limit` cookies, removing the
    // others in the order of EvictionRank. The number removed.
    size_t bound(size_t limit) {
        std::unordered_map<std::string_view, size_t> counts;
        for (const Entry& e : entries) {
            if (!e.removed) {
                ++counts[e.group];
            }
        }
        std::unordered_map<std::string_view, std::vector<EvictionRank>> over;
        for (const auto& [group, count] : counts) {
            if (count > limit) {
                over[group].reserve(count);
            }
        }
        if (over.empty()) {
            return 0;
        }
        StringBuffer expire;
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            auto g = e.removed ? over.end() : over.find(e.group);
            if (g == over.end()) {
                continue;
            }
            expire.setString(e.expire.c_str());
            g->second.push_back({_zvCookie::expiryPassed(expire), e.secure, e.mark, {}, i});
        }
        size_t removedNow = 0;
        for (auto& [group, ranks] : over) {
            const size_t excess = ranks.size() - limit;
            chooseEvicted(ranks, excess);
            for (size_t i = 0; i < excess; ++i) {
                entries[ranks[i].at].removed = true;
            }
            removedNow += excess;
        }
        changed = true;
        return removedNow;
    }

    // Applies the entries to the document: removed elements detached, set
    // ones rewritten, new ones appended. False when memory runs out.
    bool applyTo(ClsXml& root, LogBase& log) {
        bool ok = true;
        size_t removedElements = 0;
        for (const Entry& e : entries) {
            removedElements += e.el != nullptr && e.removed ? 1 : 0;
        }
        // Each element detached is looked for among its siblings: past a few
        // hundred (a document far past the bounds), the document is made
        // again from the elements kept instead.
        const bool remake = removedElements > kDetachAtMost;
        StringBuffer kept;
        StringBuffer piece;
        ok = !remake || kept.append("<cookies>");
        for (Entry& e : entries) {
            if (e.el != nullptr) {
                if (e.removed) {
                    if (!remake) {
                        e.el->RemoveFromTree();
                    }
                    continue;
                }
                if (e.set != nullptr) {
                    ok = writeCookieInto(*e.el, *e.set, false, log) && ok;
                }
                if (remake) {
                    e.el->setEmitXmlDecl(false);
                    ok = e.el->getXmlSb(true, piece) && kept.appendSb(piece) && ok;
                    piece.secureClear();
                }
            }
        }
        if (remake) {
            ok = ok && kept.append("</cookies>") && root.loadXmlText(kept, true, log);
            kept.secureClear();
        }
        for (Entry& e : entries) {
            if (e.el != nullptr) {
                continue;
            }
            if (e.removed) {
                continue;
            }
            ClsXml* el = root.newChildAsCls("cookie", nullptr);
            if (el == nullptr) {
                return false;
            }
            ok = el->addAttribute("key", e.key.c_str(), log) && ok;
            // A domain holding a ',' cannot be read back from the key alone.
            if (e.domain.find(',') != std::string::npos) {
                ok = el->addAttribute("domain", e.domain.c_str(), log) && ok;
            }
            ok = writeCookieInto(*el, *e.set, true, log) && ok;
            el->decRefCountChecked();
        }
        return ok;
    }

    // The cookies in the order the document now holds them, as the index
    // keeps them, and the marks of the cookies set now.
    void cookiesInOrder(std::vector<CookieStoreIndex::Cookie>& out,
                        std::unordered_map<std::string, uint64_t>& marks) const {
        out.reserve(entries.size());
        for (const Entry& e : entries) {
            if (e.removed) {
                continue;
            }
            CookieStoreIndex::Cookie c;
            c.id = e.id;
            c.group = e.group;
            c.expire = e.expire;
            c.secure = e.secure;
            out.push_back(std::move(c));
            if (e.set != nullptr) {
                marks[e.id] = e.mark;
            }
        }
    }
};

// Tells the index what the document now holds.
void recordDocument(CookieStoreIndex& index, const DocTarget& doc, const DocModel& model,
                    const os::FileStamp& stamp) {
    std::vector<CookieStoreIndex::Cookie> cookies;
    std::unordered_map<std::string, uint64_t> marks;
    model.cookiesInOrder(cookies, marks);
    index.record(doc.name, std::move(cookies), marks, stamp);
}

// Brings a folder's index up to date with its files when the folder changed
// since the index last saw it (another process saved, or anything else
// changed its entries): documents the index does not know, or that changed
// since it read them, are read again, and documents gone are forgotten.
// Under the folder's locks. The document `saving` is left to the save that
// reads it anyway. False when the folder could not be looked at (the index
// is then as it was).
bool refreshFolderIndex(CookieStoreIndex& index, CookieFolder& folder, const std::string& saving) {
    os::FileStamp here;
    if (!folder.folderStamp(here)) {
        return false;
    }
    if (index.folderSeen(folder.generation(), here)) {
        return true;
    }
    std::vector<std::string> names;
    if (!folder.listDocuments(names)) {
        return false;
    }
    std::unordered_set<std::string> present;
    LogNull quiet;
    StringBuffer text;
    for (const std::string& name : names) {
        os::FileStamp stamp;
        if (!folder.documentStamp(name.c_str(), stamp)) {
            continue;
        }
        present.insert(name);
        if (name == saving || index.hasStamp(name, stamp)) {
            continue;
        }
        DocTarget doc;
        doc.name = name;
        ClsXml* xml = ClsXml::createNew();
        if (xml == nullptr) {
            return false;
        }
        DocModel model;
        if (folder.readDocument(name.c_str(), text, stamp, quiet) == CookieFolder::Read::Loaded &&
            parseDocumentText(*xml, text, quiet)) {
            model.readElements(*xml, nullptr, name);
        }
        text.secureClear();
        recordDocument(index, doc, model, stamp);
        xml->decRefCountChecked();
    }
    for (const std::string& doc : index.documents()) {
        if (present.count(doc) == 0) {
            index.forget(doc);
        }
    }
    index.setFolderSeen(folder.generation(), here);
    return true;
}

// Removes the cookies from the document (the store's bound in all).
void evictFromDocument(const DocTarget& doc, _zvHashMap* memory, CookieFolder* folder,
                       const std::unordered_set<std::string>& ids, CookieStoreIndex& index,
                       LogBase& log) {
    ClsXml* xml = ClsXml::createNew();
    if (xml == nullptr) {
        return;
    }
    os::FileStamp read;
    if (!loadExistingDocument(*xml, doc, memory, folder, read, log)) {
        xml->decRefCountChecked();
        return;
    }
    {
        DocModel model;
        model.readElements(*xml, &index, doc.name);
        for (Entry& e : model.entries) {
            if (!e.removed && ids.count(e.id) != 0) {
                e.removed = true;
                model.changed = true;
            }
        }
        os::FileStamp stamp;
        if (model.changed && model.applyTo(*xml, log) &&
            storeDocument(*xml, doc, memory, folder, stamp, log)) {
            recordDocument(index, doc, model, stamp);
        }
    }
    xml->decRefCountChecked();
}

// Keeps the store within CookieMgr::kMaxCookiesInAll (the running figure of
// the index says whether there is anything to do). Past it, the store goes
// down to kCookiesInAllAfterPurge: each document a purge takes from is read
// and written again, and a store at its bound that took one new cookie in
// each response would pay that for every one of them.
void boundTheStore(const char* cookieDir, _zvHashMap* memory, bool memMode, CookieFolder* folder,
                   CookieStoreIndex& index, LogBase& log) {
    if (index.total() <= CookieMgr::kMaxCookiesInAll) {
        return;
    }
    const CookieStoreIndex::Victims victims =
        index.victims(CookieMgr::kCookiesInAllAfterPurge, _zvCookie::nowSeconds());
    if (victims.empty()) {
        return;
    }
    log.logInfo("The cookie store is full: cookies of the domains that hold the most are removed.");
    for (const auto& [name, ids] : victims) {
        DocTarget doc;
        locateDocument(cookieDir, memMode, name, doc);
        log.logData("evictFrom", name.c_str());
        log.logDataUint32("numEvicted", static_cast<uint32_t>(ids.size()));
        evictFromDocument(doc, memory, folder, ids, index, log);
    }
}

// Takes into `into` (the document `intoName`) the cookies of `from` at
// `which` that it does not hold (a copy it holds is the newer one), each
// made from its element into `made`, which keeps them alive until `into` is
// applied; their mark of use is the later of the two documents'. An element
// without a cookie in it is passed over. False when memory runs out.
bool adoptMissing(DocModel& into, const std::string& intoName, const DocModel& from,
                  const std::vector<size_t>& which, ExtPtrArray& made, CookieStoreIndex* index) {
    StringBuffer domain, path;
    for (size_t i : which) {
        const Entry& e = from.entries[i];
        if (into.live(e.id) != nullptr) {
            continue;
        }
        domain.setString(e.domain.c_str());
        path.setString(e.path.c_str());
        _zvCookie* c = cookieFromElement(*e.el, domain, path);
        if (c == nullptr) {
            continue;
        }
        if (!made.appendObject(c)) {
            delete c;
            return false;
        }
        const uint64_t mark = index != nullptr ? index->markOf(intoName, e.id) : 0;
        into.adopt(e, *c, std::max(mark, e.mark));
    }
    return true;
}

// The cookies of one response, as a save applies them.
struct Batch {
    _zvCookie* const* cookies;
    uint32_t count;
    const std::vector<bool>* toDelete;  // the expired ones, by position
    bool secureRequest;
};

// What a change of a document came to.
enum class Change {
    Done,
    Failed,    // logged; the document as it was
    LockLost,  // the folder's lock file was replaced meanwhile: nothing written
};

// Applies the cookies of one response to the document loaded into `xml`:
// each is set, or removed by an expired one, unless the Secure rules
// (RFC 6265bis section 5.7 steps 14 to 16) ignore it; then the document is
// bounded, and written back when anything changed (or `rewrite`), and the
// index learns of it.
Change changeDocument(const DocTarget& doc, ClsXml& xml, const os::FileStamp& stamp,
                      const Batch& batch, bool rewrite, _zvHashMap* memory, CookieFolder* files,
                      CookieStoreIndex* index, LogBase& log) {
    DocModel model;
    model.readElements(xml, index, doc.name);
    uint32_t secureIgnored = 0;
    uint32_t shadowing = 0;
    uint32_t numSet = 0;
    uint32_t numDeleted = 0;
    for (uint32_t i = 0; i < batch.count; ++i) {
        const _zvCookie& c = *batch.cookies[i];
        // RFC 6265bis section 5.7 steps 14 to 16: only a secure request
        // sets, replaces or deletes a Secure cookie.
        if (!batch.secureRequest && c.secure) {
            ++secureIgnored;
            if (log.m_verboseLogging) {
                log.logDataSb("secureIgnored", c.name);
            }
            continue;
        }
        if (!batch.secureRequest && model.shadowsSecureCookie(c)) {
            ++shadowing;
            if (log.m_verboseLogging) {
                log.logDataSb("wouldReplaceSecure", c.name);
            }
            continue;
        }
        if ((*batch.toDelete)[i]) {
            numDeleted += model.remove(c) ? 1 : 0;
            continue;
        }
        model.set(c);
        ++numSet;
    }
    if (secureIgnored != 0) {
        log.logInfo("Secure cookie from a non-secure request ignored.");
        log.logDataUint32("numIgnored", secureIgnored);
    }
    if (shadowing != 0) {
        log.logInfo("Cookie from a non-secure request would replace a Secure cookie.");
        log.logDataUint32("numNotReplaced", shadowing);
    }
    log.logDataUint32("numSaved", numSet);
    if (numDeleted != 0) {
        log.logDataUint32("numDeleted", numDeleted);
    }
    if (const size_t evicted = model.bound(CookieMgr::kMaxCookiesPerDomain); evicted != 0) {
        log.logInfo("More cookies than the bound per domain: the least recently used are removed.");
        log.logDataUint32("numEvicted", static_cast<uint32_t>(evicted));
    }
    os::FileStamp written = stamp;
    if (model.changed || rewrite) {
        bool ok = model.applyTo(xml, log);
        if (!ok) {
            log.logError("Failed to save cookie jar XML");
            log.logDataSb("CookieFilename", doc.target);
        } else {
            ok = storeDocument(xml, doc, memory, files, written, log);
        }
        if (!ok) {
            return files != nullptr && files->lockLost() ? Change::LockLost : Change::Failed;
        }
    }
    // The index learns of the document as it now is (also when the save
    // changed nothing, as the refresh of the folder left it to the save).
    if (index != nullptr &&
        (model.changed || rewrite || (files != nullptr && !index->hasStamp(doc.name, written)))) {
        recordDocument(*index, doc, model, written);
    }
    return Change::Done;
}

// Loads the document (an empty one when there is none yet) and applies the
// batch to it (changeDocument).
Change loadAndChange(const DocTarget& doc, const Batch& batch, bool rewrite, _zvHashMap* memory,
                     CookieFolder* files, CookieStoreIndex* index, LogBase& log) {
    ClsXml* xml = ClsXml::createNew();
    if (xml == nullptr) {
        return Change::Failed;
    }
    os::FileStamp stamp;
    const Change done =
        loadExistingDocument(*xml, doc, memory, files, stamp, log)
            ? changeDocument(doc, *xml, stamp, batch, rewrite, memory, files, index, log)
            : Change::Failed;
    xml->decRefCountChecked();
    return done;
}

// After a save into a folder: the store is bounded, and the index notes the
// folder as this process left it, so that the next save looks at the files
// again only when someone else changed them.
void finishFolderSave(const char* cookieDir, CookieFolder& folder, CookieStoreIndex* index,
                      bool indexCurrent, LogBase& log) {
    if (index == nullptr) {
        return;
    }
    boundTheStore(cookieDir, nullptr, false, &folder, *index, log);
    os::FileStamp here;
    if (indexCurrent && !folder.lockLost() && folder.folderStamp(here)) {
        index->setFolderSeen(folder.generation(), here);
    }
}

void moveLegacyCookies(const char* cookieDir, _zvHashMap* memory, bool memMode,
                       CookieFolder* folder, CookieStoreIndex* index, const StringBuffer& dom,
                       const std::string& current, LogBase& log);

// Writes the cookies of earlier responses that waited for the folder, one
// run of one request's cookies at a time (each document's cookies of an
// older version's document moved first, as its own save moves them). The number of items dealt with
// (written, or dropped by a failure that is logged); fewer than all when the
// folder's lock was lost, the rest still to be written.
size_t writeEarlier(const char* cookieDir, const std::vector<CookiePending::Item>& items,
                    CookieFolder& folder, CookieStoreIndex* index, LogBase& log) {
    LogNull quiet;
    size_t done = 0;
    while (done < items.size()) {
        size_t end = done + 1;
        while (end < items.size() && items[end].requestDomain == items[done].requestDomain &&
               items[end].secureRequest == items[done].secureRequest) {
            ++end;
        }
        std::vector<_zvCookie*> run;
        std::vector<bool> toDelete;
        for (size_t i = done; i < end; ++i) {
            run.push_back(items[i].cookie.get());
            toDelete.push_back(items[i].cookie->isExpired(quiet));
        }
        StringBuffer dom(items[done].requestDomain.c_str());
        DocTarget doc;
        if (findDocument(cookieDir, false, dom, doc, "Failed to get cookie filename.",
                         "CookieDomain", log)) {
            const Batch batch{run.data(), static_cast<uint32_t>(run.size()), &toDelete,
                              items[done].secureRequest};
            moveLegacyCookies(cookieDir, nullptr, false, &folder, index, dom, doc.name, log);
            if (loadAndChange(doc, batch, false, nullptr, &folder, index, log) ==
                Change::LockLost) {
                break;
            }
        }
        done = end;
    }
    return done;
}

// Writes every cookie the object keeps for the folder (writeEarlier); false
// when the folder's lock was lost, the rest kept again.
bool writeAllEarlier(const char* cookieDir, CookiePending& pending, CookieFolder& folder,
                     CookieStoreIndex* index, LogBase& log) {
    std::vector<CookiePending::Item> earlier = pending.take();
    const size_t written = writeEarlier(cookieDir, earlier, folder, index, log);
    log.logInfo("Cookies of earlier responses that waited for the cookie folder are written.");
    log.logDataUint32("numWritten", static_cast<uint32_t>(written));
    if (written == earlier.size()) {
        return true;
    }
    earlier.erase(earlier.begin(), earlier.begin() + static_cast<std::ptrdiff_t>(written));
    pending.putBack(std::move(earlier));
    return false;
}

// The response's cookies could not be written (the folder's lock was held
// elsewhere past the wait, `waitRanOut`, or lost): the HTTP object keeps them
// (its memory map) until its next save. False without a map to keep them in.
bool keepForLater(const char* cookieDir, _zvHashMap* memory, const DocTarget& doc,
                  const StringBuffer& dom, const Batch& batch, bool waitRanOut, LogBase& log) {
    CookiePending* pending = memory != nullptr ? CookiePending::inMap(*memory, true) : nullptr;
    uint32_t dropped = 0;
    if (pending == nullptr ||
        !pending->keep(cookieDir, doc.name, dom.getString(), batch.cookies, batch.count,
                       batch.secureRequest, waitRanOut, dropped)) {
        log.logError("Failed to save cookie jar XML");
        log.logDataSb("CookieFilename", doc.target);
        return false;
    }
    log.logInfo(
        "The cookie folder's lock could not be had: the cookies are kept by the HTTP object, "
        "sent with its requests and written by its next save.");
    log.logDataUint32("numWaiting", static_cast<uint32_t>(pending->items().size()));
    if (dropped != 0) {
        log.logInfo("Too many cookies wait for the cookie folder: the oldest are dropped.");
        log.logDataUint32("numDropped", dropped);
    }
    return true;
}

// Appends to the document `own` the cookies of the document `old` (one an
// older version named) whose domain the host `dom` (normalised)
// domain-matches and that `own` does not hold: the copy in `own` is the one
// saved last. (The others of an older document go to other sites.) False
// when memory runs out.
bool mergeLegacyCookies(ClsXml& own, ClsXml& old, const StringBuffer& dom, LogBase& log) {
    DocModel mine;
    DocModel theirs;
    mine.readElements(own, nullptr, std::string());
    theirs.readElements(old, nullptr, std::string());
    StringBuffer host;
    bareDomain(dom.getString(), host);
    std::vector<size_t> reaching;
    for (size_t i = 0; i < theirs.entries.size(); ++i) {
        const Entry& e = theirs.entries[i];
        if (e.id[0] != '?' && cookieDomainMatches(host, e.domain.c_str())) {
            reaching.push_back(i);
        }
    }
    ExtPtrArray made;
    made.m_deleteItems = true;
    return adoptMissing(mine, std::string(), theirs, reaching, made, nullptr) &&
           (!mine.changed || mine.applyTo(own, log));
}

// Whether an older version, which kept the cookies of the hosts of the base
// domain `base` (getBaseDomain) in one document, sent a cookie of `domain`
// (normalised, without a leading '.') found there to one of them: when
// `base` is that domain or a host below it (Domain=city.ca.us set by
// a.city.ca.us, kept in a_city_ca_us.xml), or the domain's own base domain
// (a.github.io in github_io.xml). A cookie that a version without the domain
// check let one site set for another (bank.com in evil_com.xml) went to none
// of them.
bool sentFromLegacyDocument(const StringBuffer& base, const StringBuffer& domain) {
    if (cookieDomainMatches(base, domain.getString())) {
        return true;
    }
    StringBuffer itsBase;
    getBaseDomain(domain.getString(), itsBase);
    return itsBase.equalsSb(base);
}

// Under the folder's locks, before a save for `dom` (normalised) into the
// document `current`: the cookies of the document an older version kept
// them in (findLegacyDocument) move to the documents they belong in today,
// each to that of its domain's registrable domain, so that each cookie is
// found, replaced and deleted in one document. The whole document moves at
// once (the sites under github.io each get theirs), written first where
// the cookies go, then where they left: a copy already in its new document
// is the newer one, the old copy is dropped. What an older version sent to
// none of its hosts (sentFromLegacyDocument), and what belongs in the old
// document itself, stays; a document left empty goes. A document that
// cannot be read, or one that cannot take the cookies, keeps them.
void moveLegacyCookies(const char* cookieDir, _zvHashMap* memory, bool memMode,
                       CookieFolder* folder, CookieStoreIndex* index, const StringBuffer& dom,
                       const std::string& current, LogBase& log) {
    DocTarget old;
    StringBuffer base;
    if (!findLegacyDocument(cookieDir, memMode, dom, current, base, old)) {
        return;
    }
    ClsXml* xml = ClsXml::createNew();
    if (xml == nullptr) {
        return;
    }
    os::FileStamp stamp;
    LogNull quiet;
    // A broken document of an older version stays as it is (as the save of
    // its own domain leaves it).
    if (readDocumentXml(old, memory, folder, *xml, stamp, quiet) != CookieFolder::Read::Loaded) {
        xml->decRefCountChecked();
        return;
    }
    uint32_t moved = 0;
    {
        DocModel model;
        model.readElements(*xml, index, old.name);
        // The entries that move, by the document they go to.
        std::map<std::string, std::vector<size_t>> byHome;
        std::unordered_map<std::string, std::string> homes;
        StringBuffer bare;
        for (size_t i = 0; i < model.entries.size(); ++i) {
            const Entry& e = model.entries[i];
            if (e.id[0] == '?') {
                continue;
            }
            auto h = homes.find(e.domain);
            if (h == homes.end()) {
                h = homes.emplace(e.domain, documentNameOf(e.domain.c_str())).first;
            }
            bareDomain(e.domain.c_str(), bare);
            if (h->second.empty() || h->second == old.name || !sentFromLegacyDocument(base, bare)) {
                continue;
            }
            byHome[h->second].push_back(i);
        }
        // The cookies made from the elements that move, alive until written.
        ExtPtrArray made;
        made.m_deleteItems = true;
        for (const auto& [home, list] : byHome) {
            DocTarget to;
            locateDocument(cookieDir, memMode, home, to);
            ClsXml* target = ClsXml::createNew();
            os::FileStamp read, written;
            if (target == nullptr ||
                !loadExistingDocument(*target, to, memory, folder, read, log)) {
                if (target != nullptr) {
                    target->decRefCountChecked();
                }
                continue;
            }
            bool ok = true;
            {
                DocModel there;
                there.readElements(*target, index, home);
                ok = adoptMissing(there, home, model, list, made, index);
                (void)there.bound(CookieMgr::kMaxCookiesPerDomain);
                ok = ok &&
                     (!there.changed || (there.applyTo(*target, log) &&
                                         storeDocument(*target, to, memory, folder, written, log)));
                if (ok && there.changed && index != nullptr) {
                    recordDocument(*index, to, there, written);
                }
            }
            target->decRefCountChecked();
            if (ok) {
                for (size_t i : list) {
                    model.entries[i].removed = true;
                }
                model.changed = true;
                moved += static_cast<uint32_t>(list.size());
            }
        }
        if (model.changed) {
            bool empty = true;
            for (const Entry& e : model.entries) {
                empty = empty && e.removed;
            }
            if (empty) {
                const bool gone = memMode ? memory->removeKey(old.name.c_str())
                                          : folder->removeDocument(old.name.c_str());
                if (gone && index != nullptr) {
                    index->forget(old.name);
                }
            } else if (model.applyTo(*xml, log) &&
                       storeDocument(*xml, old, memory, folder, stamp, log) && index != nullptr) {
                recordDocument(*index, old, model, stamp);
            }
        }
    }
    xml->decRefCountChecked();
    if (moved != 0) {
        log.logInfo("Cookies of a document named by an older version moved to their own.");
        log.logData("movedFrom", old.name.c_str());
        log.logDataUint32("numMoved", moved);
    }
}

// The document an older version kept the cookies of `dom` (normalised) in
// under another name than `current` (findLegacyDocument), parsed; null when
// there is none or it cannot be read (a reader carries on without it).
ClsXml* readLegacyDocument(const char* cookieDir, bool memMode, _zvHashMap* memory,
                           CookieFolder* folder, const StringBuffer& dom,
                           const std::string& current) {
    DocTarget old;
    StringBuffer base;
    if (!findLegacyDocument(cookieDir, memMode, dom, current, base, old)) {
        return nullptr;
    }
    ClsXml* xml = ClsXml::createNew();
    LogNull quiet;
    os::FileStamp stamp;
    if (xml != nullptr &&
        readDocumentXml(old, memory, folder, *xml, stamp, quiet) != CookieFolder::Read::Loaded) {
        xml->decRefCountChecked();
        xml = nullptr;
    }
    return xml;
}

// What loading a document found besides its cookies.
struct Loaded {
    os::FileStamp stamp;  // the file's (none in the memory mode)
    uint32_t cut = 0;     // elements left out unparsed (dropOversizedCookieElements)
};

// Whether the document loaded into `xml` holds more cookies than the store
// does: more than kMaxCookiesInAll, or more than kMaxCookiesPerDomain of one
// registrable domain (expired ones counted, as a save counts them).
bool pastTheBounds(ClsXml& xml) {
    const int32_t n = xml.getNumChildren();
    if (n <= static_cast<int32_t>(CookieMgr::kMaxCookiesPerDomain)) {
        return false;
    }
    if (n > static_cast<int32_t>(CookieMgr::kMaxCookiesInAll)) {
        return true;
    }
    std::unordered_map<std::string, std::string> groups;
    std::unordered_map<std::string_view, size_t> count;
    StringBuffer key, domain, path, name;
    bool past = false;
    for (int32_t i = 0; i < n && !past; ++i) {
        ClsXml* el = xml.GetChild(i);
        if (el == nullptr) {
            continue;
        }
        key.clear();
        (void)el->getAttrValue("key", key);
        if (readElementIdentity(*el, key, domain, path, name)) {
            past = ++count[boundGroupOf(viewOf(domain), groups)] > CookieMgr::kMaxCookiesPerDomain;
        }
        el->decRefCountChecked();
    }
    return past;
}

// A document past the bounds that a load met (one an older version or
// another program wrote: saves keep documents within them) is trimmed as a
// save would trim it (in `xml` too) and written back (always when
// `rewrite`: elements were left out unparsed), so that the later loads of
// every process read a bounded document. Only when the folder's lock is
// free at once and the document is still the one read; otherwise a save
// (which trims) came meanwhile, or a later load does it.
void trimLoadedDocument(const char* cookieDir, const char* domain, ClsXml& xml,
                        const os::FileStamp& stamp, bool rewrite, LogBase& log) {
    LogContextExitor ctx(log, "trimDocument");
    LogNull quiet;
    CookieFolder folder;
    if (folder.openLocked(cookieDir, 0, quiet) != CookieFolder::Lock::Held) {
        log.logInfo("The cookie folder is busy: a later request trims the document.");
        return;
    }
    StringBuffer dom(domain);
    normalizeCookieDomain(dom);
    DocTarget doc;
    os::FileStamp now;
    if (!findDocument(cookieDir, false, dom, doc, "", "", quiet) ||
        !folder.documentStamp(doc.name.c_str(), now) || !(now == stamp)) {
        return;
    }
    CookieStoreIndex* index = CookieStoreIndex::forFolder(cookieDir);
    const bool indexCurrent = index != nullptr && refreshFolderIndex(*index, folder, doc.name);
    const std::vector<bool> none;
    const Batch nothing{nullptr, 0, &none, true};
    if (changeDocument(doc, xml, stamp, nothing, rewrite, nullptr, &folder, index, log) ==
        Change::Done) {
        log.logInfo(
            "The cookie document held more than the bounds allow: it is trimmed as a save trims "
            "it.");
        finishFolderSave(cookieDir, folder, index, indexCurrent, log);
    }
}

// The jar (null: none loaded) with the cookies that the HTTP object keeps for
// the folder (CookiePending) and that belong to the same document, applied
// over the stored ones as their save will apply them: a cookie replaces the
// stored one of its domain, path and name (in its place), an expired one
// removes it, one from a request that was not secure never shadows a Secure
// cookie; the others come after the stored ones. Null when the jar is then
// empty.
_zvCookieJar* withWaitingCookies(_zvCookieJar* jar, const char* cookieDir, _zvHashMap& memory,
                                 const char* domain, LogBase& log) {
    const CookiePending* pending = CookiePending::inMap(memory, false);
    if (pending == nullptr || !pending->holdsFor(cookieDir)) {
        return jar;
    }
    const std::string docName = documentNameOf(domain);
    LogNull quiet;
    uint32_t applied = 0;
    for (const CookiePending::Item& item : pending->items()) {
        if (item.document != docName) {
            continue;
        }
        const _zvCookie& p = *item.cookie;
        int32_t at = -1;
        bool shadowed = false;
        const int32_t n = jar != nullptr ? jar->cookies.getSize() : 0;
        for (int32_t i = 0; i < n; ++i) {
            const auto* c = static_cast<const _zvCookie*>(jar->cookies.elementAt(i));
            if (c == nullptr || !c->name.equalsSb(p.name)) {
                continue;
            }
            if (c->domain.equalsSb(p.domain) && c->path.equalsSb(p.path)) {
                at = i;
            }
            shadowed = shadowed || (!item.secureRequest && c->secure &&
                                    shadowsSecure(p, c->domain.getString(), c->path.getString()));
        }
        if (shadowed) {
            continue;
        }
        ++applied;
        if (p.isExpired(quiet)) {
            if (at >= 0) {
                ZavoraObject::deleteObject(jar->cookies.removeAt(at));
            }
            continue;
        }
        if (jar == nullptr && (jar = _zvCookieJar::createNew()) == nullptr) {
            return nullptr;
        }
        _zvCookie* copy = CookiePending::copyOf(p);
        if (copy == nullptr) {
            continue;
        }
        if (at < 0) {
            (void)jar->addCookie(copy);
            continue;
        }
        // The stored cookie set again: it stays where it was, and its use
        // is noted under its place in the document.
        auto* old = static_cast<_zvCookie*>(jar->cookies.removeAt(at));
        (void)copy->storeKey.setSb(old->storeKey);
        ZavoraObject::deleteObject(old);
        if (!jar->cookies.insertAt(at, copy)) {
            delete copy;
        }
    }
    if (applied != 0) {
        log.logInfo("Cookies that wait for the cookie folder are sent as if they were stored.");
        log.logDataUint32("numWaiting", applied);
    }
    if (jar != nullptr && jar->cookies.getSize() == 0) {
        delete jar;
        jar = nullptr;
    }
    return jar;
}

}  // namespace

namespace {

// GetDomainCookiesXml, telling what it found.
bool loadDomainDocument(const char* cookieDir, _zvHashMap* memory, bool memMode, const char* domain,
                        ClsXml& xml, Loaded& loaded, LogBase& log) {
    LogContextExitor ctx(log, "GetDomainCookiesXml");
    log.logData("CookieDir", cookieDir == nullptr ? "" : cookieDir);
    log.logData("Domain", domain == nullptr ? "" : domain);
    // The domain as saveCookie reads it, so that a host's cookies are looked
    // for where they were stored ("example.com." and "0x7f.1" included).
    StringBuffer dom;
    dom.append(domain);
    normalizeCookieDomain(dom);
    DocTarget doc;
    if (!findDocument(cookieDir, memMode, dom, doc, "Failed to get cookie filename.", "BaseDomain",
                      log)) {
        return false;
    }
    CookieFolder folder;
    LogNull quiet;
    // A folder not made yet holds no document yet.
    CookieFolder* files = memMode || folder.open(cookieDir, quiet) ? &folder : nullptr;
    const CookieFolder::Read how =
        readDocumentXml(doc, memory, files, xml, loaded.stamp, log, &loaded.cut);
    // An older version may have kept some of the domain's cookies under
    // another name: they are read as part of the document.
    ClsXml* old = how == CookieFolder::Read::Missing || how == CookieFolder::Read::Loaded
                      ? readLegacyDocument(cookieDir, memMode, memory, files, dom, doc.name)
                      : nullptr;
    if (how == CookieFolder::Read::Missing && old == nullptr) {
        if (memMode) {
            log.logError("No cookies exist yet.");
        } else {
            log.logInfo("Cookie file does not yet exist. (this is not an error)");
            log.logDataSb("CookieFilename", doc.target);
        }
        return false;
    }
    bool ok = how == CookieFolder::Read::Loaded ||
              (how == CookieFolder::Read::Missing && xml.setTag("cookies"));
    if (old != nullptr) {
        ok = ok && mergeLegacyCookies(xml, *old, dom, log);
        old->decRefCountChecked();
    }
    if (!ok) {
        log.logError("Failed to load cookie jar XML.");
        log.logDataSb("CookieFilename", doc.target);
    }
    return ok;
}

}  // namespace

bool CookieMgr::GetDomainCookiesXml(const char* cookieDir, _zvHashMap* memory, const char* domain,
                                    ClsXml& xml, LogBase& log) {
    Loaded loaded;
    return loadDomainDocument(cookieDir, memory, isMemoryMode(cookieDir, memory), domain, xml,
                              loaded, log);
}

_zvCookieJar* CookieMgr::loadCookieJar(const char* cookieDir, _zvHashMap* memory,
                                       const char* domain, const char* path, LogBase& log) {
    LogContextExitor ctx(log, "loadCookieJar");
    log.logData("Path", path == nullptr ? "" : path);
    ClsXml* xml = ClsXml::createNew();
    if (xml == nullptr) {
        return nullptr;
    }
    const bool memMode = isMemoryMode(cookieDir, memory);
    // What the HTTP object keeps for the folder is sent as if it were stored.
    auto withWaiting = [&](_zvCookieJar* loaded) {
        return memory != nullptr && !memMode
                   ? withWaitingCookies(loaded, cookieDir, *memory, domain, log)
                   : loaded;
    };
    Loaded loaded;
    if (!loadDomainDocument(cookieDir, memory, memMode, domain, *xml, loaded, log)) {
        xml->decRefCountChecked();
        return withWaiting(nullptr);
    }
    // A document past the bounds costs every load its parse, and more: the
    // first load trims it.
    if (!memMode && (loaded.cut != 0 || pastTheBounds(*xml))) {
        trimLoadedDocument(cookieDir, domain, *xml, loaded.stamp, loaded.cut != 0, log);
    }
    const int32_t n = xml->getNumChildren();
    if (n == 0) {
        log.logInfo("Cookie XML is empty");
        xml->decRefCountChecked();
        return withWaiting(nullptr);
    }
    _zvCookieJar* jar = _zvCookieJar::createNew();
    if (jar == nullptr) {
        xml->decRefCountChecked();
        return nullptr;
    }
    // The marks of use, for the bound on the cookies sent.
    CookieStoreIndex* index =
        memMode ? CookieStoreIndex::forMap(*memory) : CookieStoreIndex::forFolder(cookieDir);
    const std::string docName = documentNameOf(domain);
    std::vector<std::string> groupOf;  // by position in the jar
    std::unordered_map<std::string, std::string> groups;
    StringBuffer key, cDomain, cPath, cName;
    for (int32_t i = 0; i < n; ++i) {
        ClsXml* el = xml->GetChild(i);
        if (el == nullptr) {
            continue;
        }
        key.clear();
        (void)el->getAttrValue("key", key);
        _zvCookie* c = readElementIdentity(*el, key, cDomain, cPath, cName)
                           ? cookieFromElement(*el, cDomain, cPath)
                           : nullptr;
        el->decRefCountChecked();
        if (c == nullptr) {
            continue;
        }
        if (c->isExpired(log)) {
            LogContextExitor ex(log, "expiredCookie");
            log.logDataSb("key", key);
            log.logDataSb("path", c->path);
            log.logDataSb("expiration", c->expire);
            delete c;
            continue;
        }
        const char* why = nullptr;
        if (!c->judgeAsStored(why)) {
            LogContextExitor ex(log, "storedCookieIgnored");
            log.logInfo(why);
            log.logDataSb("key", key);
            delete c;
            continue;
        }
        const std::string id = cookieId(viewOf(cDomain), viewOf(cPath), viewOf(cName));
        c->storeKey.clear();
        (void)c->storeKey.appendN(id.data(), static_cast<uint32_t>(id.size()));
        if (jar->addCookie(c)) {
            groupOf.push_back(boundGroupOf(viewOf(cDomain), groups));
        }
    }

    // A document written before the bound may hold any number of cookies of
    // one registrable domain: past the bound, those a save would evict first
    // are not sent.
    std::unordered_map<std::string_view, std::vector<EvictionRank>> byGroup;
    for (size_t i = 0; i < groupOf.size(); ++i) {
        auto* c = static_cast<_zvCookie*>(jar->cookies.elementAt(static_cast<int32_t>(i)));
        std::string id(c->storeKey.getString(), c->storeKey.getSize());
        byGroup[groupOf[i]].push_back(
            {false, c->secure, index != nullptr ? index->markOf(docName, id) : 0, {}, i});
    }
    std::vector<int32_t> drop;
    for (auto& [group, ranks] : byGroup) {
        if (ranks.size() <= kMaxCookiesPerDomain) {
            continue;
        }
        const size_t excess = ranks.size() - kMaxCookiesPerDomain;
        chooseEvicted(ranks, excess);
        for (size_t i = 0; i < excess; ++i) {
            drop.push_back(static_cast<int32_t>(ranks[i].at));
        }
    }
    if (!drop.empty()) {
        std::sort(drop.begin(), drop.end());
        for (auto it = drop.rbegin(); it != drop.rend(); ++it) {
            ZavoraObject::deleteObject(jar->cookies.removeAt(*it));
        }
        log.logInfo(
            "More cookies than the bound per domain: the least recently used are not sent.");
        log.logDataUint32("numLeftOut", static_cast<uint32_t>(drop.size()));
    }
    xml->decRefCountChecked();
    if (jar->cookies.getSize() == 0) {
        delete jar;
        jar = nullptr;
    }
    return withWaiting(jar);
}

void CookieMgr::noteCookiesSent(const char* cookieDir, _zvHashMap* memory, const char* domain,
                                const _zvCookieJar& jar) {
    std::vector<std::string> ids;
    for (int32_t i = 0; i < jar.cookies.getSize(); ++i) {
        const auto* c = static_cast<const _zvCookie*>(jar.cookies.elementAt(i));
        if (c != nullptr && c->sent && c->storeKey.getSize() != 0) {
            ids.emplace_back(c->storeKey.getString(), c->storeKey.getSize());
        }
    }
    if (ids.empty()) {
        return;
    }
    const std::string docName = documentNameOf(domain);
    if (docName.empty()) {
        return;
    }
    const bool memMode = isMemoryMode(cookieDir, memory);
    CookieStoreIndex* index =
        memMode ? CookieStoreIndex::forMap(*memory) : CookieStoreIndex::forFolder(cookieDir);
    if (index != nullptr) {
        index->markUsed(docName, ids);
    }
}

bool CookieMgr::writeWaitingCookies(CookiePending& pending, LogBase& log) {
    if (pending.items().empty()) {
        return true;
    }
    LogContextExitor ctx(log, "writeWaitingCookies");
    const std::string dir = pending.folder();
    CookieFolder folder;
    bool ok = folder.openLocked(dir.c_str(), CookieFolder::kLockWaitMs / 10, log) ==
              CookieFolder::Lock::Held;
    if (ok) {
        CookieStoreIndex* index = CookieStoreIndex::forFolder(dir.c_str());
        const bool indexCurrent =
            index != nullptr && refreshFolderIndex(*index, folder, std::string());
        ok = writeAllEarlier(dir.c_str(), pending, folder, index, log);
        finishFolderSave(dir.c_str(), folder, index, indexCurrent, log);
    }
    if (!ok) {
        log.logError("Cookies that waited for the cookie folder could not be written.");
        log.logDataUint32("numLost", static_cast<uint32_t>(pending.items().size()));
    }
    return ok;
}

bool CookieMgr::saveCookie(const char* cookieDir, _zvHashMap* memory, const char* domain,
                           _zvCookie& cookie, LogBase& log, ProgressMonitor* monitor) {
    LogContextExitor ctx(log, "saveCookie");
    _zvCookie* one = &cookie;
    return saveBatch(cookieDir, memory, domain, &one, 1, true, log, monitor);
}

bool CookieMgr::saveCookies(const char* cookieDir, _zvHashMap* memory, const char* domain,
                            ExtPtrArray& cookies, bool secureRequest, LogBase& log,
                            ProgressMonitor* monitor) {
    LogContextExitor ctx(log, "saveCookies");
    std::vector<_zvCookie*> list;
    list.reserve(static_cast<size_t>(cookies.getSize()));
    for (int32_t i = 0; i < cookies.getSize(); ++i) {
        if (auto* c = static_cast<_zvCookie*>(cookies.elementAt(i))) {
            list.push_back(c);
        }
    }
    if (list.empty()) {
        return true;
    }
    return saveBatch(cookieDir, memory, domain, list.data(), static_cast<uint32_t>(list.size()),
                     secureRequest, log, monitor);
}

namespace {

// Logs the expiry of a cookie being deleted (the details of each in verbose
// logging only; the info line once per response).
void logExpiredCookie(const _zvCookie& cookie, bool first, LogBase& log) {
    if (first) {
        log.logInfo("Cookie is expired.  Not saving and will delete if already exists.");
    }
    if (!log.m_verboseLogging) {
        return;
    }
    log.logDataSb("expiration", cookie.expire);
    ZavoraSysTime t;
    LogNull quiet;
    bool parsed = parseRfc822Date(cookie.expire.getString(), t, quiet);
    log.logDataBool("bDateParsed", parsed);
    StringBuffer when;
    t.getRfc822DateString(when);
    log.logDataSb("parsedExpDateTime", when);
}

}  // namespace

bool CookieMgr::saveBatch(const char* cookieDir, _zvHashMap* memory, const char* domain,
                          _zvCookie* const* cookies, uint32_t count, bool secureRequest,
                          LogBase& log, ProgressMonitor* monitor) {
    StringBuffer dom;
    dom.append(domain);
    normalizeCookieDomain(dom);
    log.logData("CookieDir", cookieDir == nullptr ? "" : cookieDir);
    log.logDataSb("Domain", dom);

    std::vector<bool> toDelete(count, false);
    uint32_t numExpired = 0;
    for (uint32_t i = 0; i < count; ++i) {
        _zvCookie& cookie = *cookies[i];
        (void)cookie.fireSavingCookie(cookieDir, monitor);
        if (cookie.isExpired(log)) {
            logExpiredCookie(cookie, numExpired == 0, log);
            ++numExpired;
            toDelete[i] = true;
        }
    }

    const bool memMode = isMemoryMode(cookieDir, memory);
    DocTarget doc;
    if (memMode ? !findDocument(cookieDir, true, dom, doc, "Failed to get cookie hashkey.",
                                "BaseDomain", log)
                : !findDocument(cookieDir, false, dom, doc, "Failed to get cookie filename.",
                                "CookieDomain", log)) {
        return false;
    }
    const Batch batch{cookies, count, &toDelete, secureRequest};
    if (memMode) {
        CookieStoreIndex* index = CookieStoreIndex::forMap(*memory);
        moveLegacyCookies(cookieDir, memory, true, nullptr, index, dom, doc.name, log);
        const bool ok =
            loadAndChange(doc, batch, false, memory, nullptr, index, log) == Change::Done;
        if (ok && index != nullptr) {
            boundTheStore(cookieDir, memory, true, nullptr, *index, log);
        }
        return ok;
    }

    // The whole read-modify-write of the store under the folder's lock,
    // against the threads of this process and other processes alike. An
    // object whose cookies wait for the folder since a wait ran out waits a
    // tenth as long: a lock held elsewhere costs it one wait, not one per
    // response, while a queue of ordinary saves still clears in time.
    CookiePending* pending = memory != nullptr ? CookiePending::inMap(*memory, false) : nullptr;
    const bool behind = pending != nullptr && pending->holdsFor(cookieDir);
    const uint32_t waitMs = behind && pending->waitRanOut() ? CookieFolder::kLockWaitMs / 10
                                                            : CookieFolder::kLockWaitMs;
    CookieFolder folder;
    switch (folder.openLocked(cookieDir, waitMs, log)) {
        case CookieFolder::Lock::Held:
            break;
        case CookieFolder::Lock::Busy:
            return keepForLater(cookieDir, memory, doc, dom, batch, true, log);
        case CookieFolder::Lock::Failed:
            log.logError("Failed to save cookie jar XML");
            log.logDataSb("CookieFilename", doc.target);
            return false;
    }
    CookieStoreIndex* index = CookieStoreIndex::forFolder(cookieDir);
    const bool indexCurrent = index != nullptr && refreshFolderIndex(*index, folder, doc.name);
    moveLegacyCookies(cookieDir, memory, false, &folder, index, dom, doc.name, log);

    // The cookies of the object's earlier responses first, in the order
    // they came, one document at a time.
    Change done = Change::Done;
    if (behind && !writeAllEarlier(cookieDir, *pending, folder, index, log)) {
        done = Change::LockLost;
    }
    if (done != Change::LockLost) {
        done = loadAndChange(doc, batch, false, memory, &folder, index, log);
    }
    if (done == Change::LockLost) {
        return keepForLater(cookieDir, memory, doc, dom, batch, false, log);
    }
    if (done == Change::Done) {
        finishFolderSave(cookieDir, folder, index, indexCurrent, log);
    }
    return done == Change::Done;
}

}  // namespace zavora
