// The cookie document's format: the tags of cookie names, the names and
// places of documents, reading and writing a document, the element codec
// (a cookie as a "cookie" element) and the document model that a save
// changes.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/containers/zvHashMap.h"
#include "core/log/LogBase.h"
#include "core/text/AsciiChar.h"
#include "doc/xml/ClsXml.h"
#include "http/cookies/CookieFolder.h"
#include "http/cookies/CookieMgr.h"
#include "http/cookies/CookieMgrInternal.h"
#include "http/cookies/CookieStoreIndex.h"
#include "http/cookies/PublicSuffix.h"
#include "http/cookies/zvCookie.h"

namespace zavora {

using namespace cookiemgr;

// ---- The tags of cookie names ----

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

// ---- The names and places of documents ----

namespace {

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

}  // namespace

namespace cookiemgr {

void bareDomain(const char* domain, StringBuffer& out) {
    out.clear();
    out.append(domain);
    normalizeCookieDomain(out);
    if (out.charAt(0) == '.') {
        out.removeChunk(0, 1);
    }
}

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

}  // namespace cookiemgr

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

namespace cookiemgr {

namespace {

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

}  // namespace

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

std::string documentNameOf(const char* domain) {
    StringBuffer dom, base;
    dom.append(domain);
    normalizeCookieDomain(dom);
    std::string name;
    return documentName(dom, base, name) ? name : std::string();
}

// ---- Reading and writing a document ----

namespace {

bool isBlank(const StringBuffer& text) {
    for (uint32_t i = 0; i < text.getSize(); ++i) {
        if (!asciiIsSpace(static_cast<unsigned char>(text.charAt(i)))) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool parseDocumentText(ClsXml& xml, StringBuffer& text, LogBase& log, uint32_t* numCut) {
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

namespace {

// The text of the document: from the map, or from the folder (open).
CookieFolder::Read readDocumentText(const DocTarget& doc, _zvHashMap* memory, CookieFolder* folder,
                                    StringBuffer& text, os::FileStamp& stamp, LogBase& log) {
    if (doc.memMode) {
        return memory->lookupString(doc.name.c_str(), text) ? CookieFolder::Read::Loaded
                                                            : CookieFolder::Read::Missing;
    }
    return folder->readDocument(doc.name.c_str(), text, stamp, log);
}

}  // namespace

CookieFolder::Read readDocumentXml(const DocTarget& doc, _zvHashMap* memory, CookieFolder* folder,
                                   ClsXml& xml, os::FileStamp& stamp, LogBase& log,
                                   uint32_t* numCut) {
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

// ---- The element codec ----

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
    if (const XmlRef child = XmlRef::adopt(el.GetChild(0))) {
        CookieMgr::tagToName(child->getTagPtr(), tagName);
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

void ElementFields::clear() {
    version = 0;
    expire.clear();
    priority.clear();
    maxAge = 0;
    secure = false;
    discard = false;
    hostOnly = false;
    name.clear();
    value.secureClear();
}

bool readElementFields(ClsXml& el, ElementFields& f) {
    f.clear();
    (void)el.getAttrValue("expire", f.expire);
    (void)el.getAttrValue("priority", f.priority);
    f.version = el.getAttrValueInt("v");
    f.secure = el.hasAttrWithValue("secure", "yes");
    // A document written before the flag existed has none: its cookies keep
    // going where they went, unless judgeAsStored narrows them.
    f.hostOnly = el.hasAttrWithValue("hostOnly", "yes");
    if (f.version == 1) {
        f.maxAge = el.getAttrValueInt("maxAge");
        f.discard = el.hasAttrWithValue("discard", "yes");
    }
    // The element steps onto its child and back, rather than handing out a
    // new object for the child (GetChild).
    if (!el.moveToChildIndex(0)) {
        return false;
    }
    CookieMgr::tagToName(el.getTagPtr(), f.name);
    (void)el.getContentSb(f.value);
    (void)el.moveToParent();
    return true;
}

bool writeElementFields(ClsXml& el, const _zvCookie& cookie, bool fresh, LogBase& log) {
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
    const XmlRef child = XmlRef::adopt(
        tag.getSize() != 0 && !fresh ? el.findChildWithTag(tag.getString()) : nullptr);
    if (child) {
        ok = ok && child->setContent(cookie.value.getString());
    } else if (tag.getSize() != 0) {
        const XmlRef nc = XmlRef::adopt(el.newChildAsCls("x", nullptr));
        ok = ok && nc && nc->setTag(tag.getString()) && nc->setContent(cookie.value.getString());
    }
    return ok;
}

_zvCookie* cookieOf(const ElementFields& f, const StringBuffer& domain, const StringBuffer& path) {
    _zvCookie* c = _zvCookie::createNew();
    if (c == nullptr) {
        return nullptr;
    }
    c->setDomain(domain.getString());
    c->path.setSb(path);
    c->priority.setSb(f.priority);
    c->expire.setSb(f.expire);
    if (f.version != 0) {
        c->version = f.version;
    }
    c->secure = f.secure;
    c->hostOnly = f.hostOnly;
    c->maxAge = f.maxAge;
    c->discard = f.discard;
    c->setNameValue(f.name.getString(), f.value.getString());
    return c;
}

_zvCookie* cookieFromElement(ClsXml& el, const StringBuffer& domain, const StringBuffer& path) {
    ElementFields f;
    return readElementFields(el, f) ? cookieOf(f, domain, path) : nullptr;
}

uint64_t printOf(const std::string& id, const ElementFields& f) {
    // FNV-1a (64 bits) over the identity and the fields, each text after
    // its length.
    uint64_t h = 14695981039346656037ull;
    auto bytes = [&h](const void* p, size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) {
            h = (h ^ b[i]) * 1099511628211ull;
        }
    };
    auto text = [&](std::string_view t) {
        const uint64_t n = t.size();
        bytes(&n, sizeof(n));
        bytes(t.data(), t.size());
    };
    text(id);
    text(viewOf(f.expire));
    text(viewOf(f.priority));
    text(viewOf(f.value));
    const int32_t numbers[] = {f.version, f.maxAge};
    bytes(numbers, sizeof(numbers));
    const unsigned char flags =
        static_cast<unsigned char>((f.secure ? 1 : 0) | (f.hostOnly ? 2 : 0) | (f.discard ? 4 : 0));
    bytes(&flags, 1);
    return h == 0 ? 1 : h;
}

uint64_t elementPrint(ClsXml& el, const std::string& id) {
    ElementFields f;
    (void)readElementFields(el, f);
    return printOf(id, f);
}

bool shadowsSecure(const _zvCookie& c, const char* theirDomain, const char* theirPath) {
    StringBuffer mine(c.domain.charAt(0) == '.' ? c.domain.getString() + 1 : c.domain.getString());
    StringBuffer theirs(theirDomain + (theirDomain[0] == '.' ? 1 : 0));
    StringBuffer path(theirPath);
    const bool overlap = cookieDomainMatches(mine, theirs.getString()) ||
                         cookieDomainMatches(theirs, mine.getString());
    return overlap && cookiePathMatches(c.path.getString(), path);
}

}  // namespace cookiemgr

}  // namespace zavora
