#include "http/cookies/CookieMgr.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/CritSecExitor.h"
#include "core/base/ZavoraCritSec.h"
#include "core/containers/ExtPtrArray.h"
#include "core/containers/zvHashMap.h"
#include "core/fs/FileHelpers.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/AsciiChar.h"
#include "core/text/XString.h"
#include "core/time/DateParser.h"
#include "core/time/ZavoraSysTime.h"
#include "doc/xml/ClsXml.h"
#include "http/cookies/CookieStoreIndex.h"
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

// Saves of one cookie file are serialised under the lock its path hashes to.
constexpr uint32_t kPathLocks = 32;

ZavoraCritSec& pathLock(const StringBuffer& path) {
    static ZavoraCritSec locks[kPathLocks];
    uint32_t h = 2166136261u;
    for (uint32_t i = 0; i < path.getSize(); ++i) {
        h = (h ^ static_cast<unsigned char>(path.charAt(i))) * 16777619u;
    }
    return locks[h % kPathLocks];
}

// The path of a cookie document of the folder: the folder, a '/' unless it
// is empty or ends with one, and the name. Saves, evictions and the index
// name one document by the same path, and so take the same lock.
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

// Writes the text to path + ".tmp", then renames it over the path.
bool writeDocumentFile(const StringBuffer& path, const StringBuffer& text, LogBase& log) {
    StringBuffer tmp;
    tmp.appendSb(path);
    tmp.append(".tmp");
    if (!writeFileUtf8(tmp.getString(), text.getString(), text.getSize(), &log)) {
        return false;
    }
    XString from;
    XString to;
    from.setFromUtf8(tmp.getString());
    to.setFromUtf8(path.getString());
    if (!renameFileX(from, to, &log)) {
        (void)deleteFileUtf8(tmp.getString(), nullptr);
        return false;
    }
    return true;
}

// Parses a cookie document from the map text or the file; a document whose
// root is not "cookies" (what the lenient parser makes of text that is no
// XML) counts as unparsable.
bool loadCookieDocument(ClsXml& xml, const StringBuffer* text, const char* path, LogBase& log) {
    bool ok =
        text != nullptr ? xml.loadXmlText(*text, true, log) : xml.loadXmlFile(path, true, log);
    return ok && xml.tagEquals("cookies");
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

bool CookieMgr::getCookieFilename(const char* domain, StringBuffer& out) {
    out.clear();
    StringBuffer d;
    d.append(domain);
    normalizeCookieDomain(d);
    if (d.charAt(0) == '.') {
        d.removeChunk(0, 1);
    }
    if (d.getSize() == 0) {
        return false;
    }
    getBaseDomain(d.getString(), out);
    if (out.getSize() == 0) {
        return false;
    }
    out.replaceChar('.', '_');
    // An IPv6 literal names its file too; ':' is no file-name character.
    out.replaceChar(':', '_');
    out.append(".xml");
    return true;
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

bool CookieMgr::GetDomainCookiesXml(const char* cookieDir, _zvHashMap* memory, const char* domain,
                                    ClsXml& xml, LogBase& log) {
    LogContextExitor ctx(log, "GetDomainCookiesXml");
    log.logData("CookieDir", cookieDir == nullptr ? "" : cookieDir);
    log.logData("Domain", domain == nullptr ? "" : domain);
    // The domain as saveCookie reads it, so that a host's cookies are looked
    // for where they were stored ("example.com." and "0x7f.1" included).
    StringBuffer dom;
    dom.append(domain);
    normalizeCookieDomain(dom);
    StringBuffer base;
    getBaseDomain(dom.getString(), base);
    if (isMemoryMode(cookieDir, memory)) {
        StringBuffer key;
        if (!getCookieFilename(base.getString(), key)) {
            log.logError("Failed to get cookie filename.");
            log.logDataSb("BaseDomain", base);
            return false;
        }
        log.logDataSb("HashKey", key);
        StringBuffer text;
        if (!memory->lookupString(key.getString(), text)) {
            log.logError("No cookies exist yet.");
            return false;
        }
        if (!loadCookieDocument(xml, &text, nullptr, log)) {
            log.logError("Failed to load cookie jar XML.");
            log.logDataSb("CookieFilename", key);
            return false;
        }
        return true;
    }
    StringBuffer path;
    if (!getCookieFilePath(cookieDir, base.getString(), path)) {
        log.logError("Failed to get cookie filename.");
        log.logDataSb("BaseDomain", base);
        return false;
    }
    if (!fileExistsUtf8(path.getString(), nullptr)) {
        log.logInfo("Cookie file does not yet exist. (this is not an error)");
        log.logDataSb("CookieFilename", path);
        return false;
    }
    if (!loadCookieDocument(xml, nullptr, path.getString(), log)) {
        log.logError("Failed to load cookie jar XML.");
        log.logDataSb("CookieFilename", path);
        return false;
    }
    return true;
}

namespace {

// One cookie document of a store: where it is and the name the store's
// index knows it by.
struct DocTarget {
    bool memMode = false;
    StringBuffer target;  // the map key, or the file path
    std::string name;     // the map key, or the file name
};

// The document of the base domain of `dom` (normalised). Logs as the save
// and load steps always have; false when no name can be made.
bool findDocument(const char* cookieDir, bool memMode, const StringBuffer& dom, DocTarget& doc,
                  const char* saveError, const char* saveDataName, LogBase& log) {
    StringBuffer base;
    getBaseDomain(dom.getString(), base);
    doc.memMode = memMode;
    StringBuffer name;
    if (!CookieMgr::getCookieFilename(base.getString(), name)) {
        log.logError(saveError);
        log.logDataSb(saveDataName, base);
        return false;
    }
    doc.name.assign(name.getString(), name.getSize());
    if (memMode) {
        doc.target.setSb(name);
        log.logDataSb("HashKey", doc.target);
        return true;
    }
    return CookieMgr::getCookieFilePath(cookieDir, base.getString(), doc.target);
}

// The name of the document of the domain's base domain ("example_com.xml"),
// as the loader finds it; empty when none can be made.
std::string documentNameOf(const char* domain) {
    StringBuffer dom, base, name;
    dom.append(domain);
    normalizeCookieDomain(dom);
    getBaseDomain(dom.getString(), base);
    if (!CookieMgr::getCookieFilename(base.getString(), name)) {
        return std::string();
    }
    return std::string(name.getString(), name.getSize());
}

CookieStoreIndex::Signature fileSignature(const char* path) {
    CookieStoreIndex::Signature sig;
    std::error_code ec;
    const std::filesystem::path p(path);
    const auto size = std::filesystem::file_size(p, ec);
    if (ec) {
        return sig;
    }
    const auto when = std::filesystem::last_write_time(p, ec);
    if (ec) {
        return sig;
    }
    sig.size = static_cast<int64_t>(size);
    sig.mtimeNs = static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count());
    return sig;
}

// Loads the document into `xml` (left with an empty "cookies" root when
// there is none yet); false when it exists but cannot be read or parsed.
bool loadExistingDocument(ClsXml& xml, const DocTarget& doc, _zvHashMap* memory, LogBase& log) {
    if (!xml.setTag("cookies")) {
        return false;
    }
    bool loaded = true;
    if (doc.memMode) {
        StringBuffer text;
        if (memory->lookupString(doc.target.getString(), text)) {
            loaded = loadCookieDocument(xml, &text, nullptr, log);
        }
    } else if (fileExistsUtf8(doc.target.getString(), nullptr)) {
        loaded = loadCookieDocument(xml, nullptr, doc.target.getString(), log);
    }
    if (!loaded) {
        // Never replace a document that exists but cannot be read.
        log.logError("Failed to load cookie jar XML.");
        log.logDataSb("CookieFilename", doc.target);
    }
    return loaded;
}

// Writes the document back (the file through a temporary file and a
// rename); false (logged) when that fails.
bool storeDocument(ClsXml& xml, const DocTarget& doc, _zvHashMap* memory, LogBase& log) {
    StringBuffer text;
    xml.setEmitXmlDecl(true);
    bool ok = xml.getXmlSb(false, text);
    if (ok && doc.memMode) {
        (void)memory->removeKey(doc.target.getString());
        ok = memory->insertString(doc.target.getString(), text.getString());
    } else if (ok) {
        ok = writeDocumentFile(doc.target, text, log);
    }
    text.secureClear();
    if (!ok) {
        log.logError("Failed to save cookie jar XML");
        log.logDataSb("CookieFilename", doc.target);
    }
    return ok;
}

// The "key" of a cookie: its domain, ",", its path, ",", its name.
std::string cookieKey(const _zvCookie& c) {
    std::string key(c.domain.getString(), c.domain.getSize());
    key += ',';
    key.append(c.path.getString(), c.path.getSize());
    key += ',';
    key.append(c.name.getString(), c.name.getSize());
    return key;
}

// Splits a key as the loader does: the domain before the first ',', the path
// before the next, the name after it. False when either ',' is missing.
bool splitKey(const StringBuffer& key, StringBuffer& domain, StringBuffer& path,
              StringBuffer& name) {
    StringBuffer rest;
    return key.splitAtChar(',', domain, rest) && rest.splitAtChar(',', path, name);
}

// Sets the element's attributes and its child from the cookie, as the
// layout of a cookie document says.
bool writeCookieInto(ClsXml& el, const _zvCookie& cookie, LogBase& log) {
    bool ok = el.addAttributeInt("v", cookie.version, log);
    auto setOrRemove = [&](const char* attr, bool present, const char* value) {
        if (present) {
            ok = ok && el.addAttribute(attr, value, log);
        } else {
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
    ClsXml* child = tag.getSize() != 0 ? el.findChildWithTag(tag.getString()) : nullptr;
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

// One cookie of a document being saved: an element already there, or a new
// cookie of the response.
struct Entry {
    ClsXml* el = nullptr;            // the element (a reference held), null for a new one
    const _zvCookie* set = nullptr;  // the cookie to write into it; null: unchanged
    std::string key;
    std::string domain;
    std::string path;
    std::string name;
    std::string expire;
    bool secure = false;
    bool removed = false;
    uint64_t mark = 0;  // last use (CookieStoreIndex)
};

// The entries of a document being saved, with the lookups a save needs: by
// key (the live entry of that key) and by name.
struct DocModel {
    std::vector<Entry> entries;
    std::unordered_map<std::string, size_t> byKey;
    std::unordered_map<std::string, std::vector<size_t>> byName;
    bool changed = false;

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
        StringBuffer key, domain, path, name;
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
            if (splitKey(key, domain, path, name)) {
                e.domain.assign(domain.getString(), domain.getSize());
                e.path.assign(path.getString(), path.getSize());
                e.name.assign(name.getString(), name.getSize());
            }
            StringBuffer expire;
            (void)el->getAttrValue("expire", expire);
            e.expire.assign(expire.getString(), expire.getSize());
            e.secure = el->hasAttrWithValue("secure", "yes");
            e.mark = index != nullptr ? index->markOf(doc, e.key) : 0;
            add(std::move(e));
        }
    }

    void add(Entry&& e) {
        const size_t at = entries.size();
        // A document with one key twice: the first is the one a save finds.
        if (e.el == nullptr) {
            byKey[e.key] = at;
        } else {
            (void)byKey.emplace(e.key, at);
        }
        byName[e.name].push_back(at);
        entries.push_back(std::move(e));
    }

    Entry* live(const std::string& key) {
        auto it = byKey.find(key);
        if (it == byKey.end() || entries[it->second].removed) {
            return nullptr;
        }
        return &entries[it->second];
    }

    // RFC 6265bis section 5.7 step 16: a live Secure cookie of the same name
    // whose domain domain-matches the cookie's (or the reverse) and whose
    // path the cookie's path path-matches.
    bool shadowsSecureCookie(const _zvCookie& c) const {
        auto it = byName.find(std::string(c.name.getString(), c.name.getSize()));
        if (it == byName.end()) {
            return false;
        }
        StringBuffer mine(c.domain.charAt(0) == '.' ? c.domain.getString() + 1
                                                    : c.domain.getString());
        StringBuffer theirs;
        StringBuffer theirPath;
        for (size_t i : it->second) {
            const Entry& e = entries[i];
            if (e.removed || !e.secure) {
                continue;
            }
            theirs.setString(e.domain.c_str() + (e.domain.size() != 0 && e.domain[0] == '.'));
            theirPath.setString(e.path.c_str());
            const bool overlap = cookieDomainMatches(mine, theirs.getString()) ||
                                 cookieDomainMatches(theirs, mine.getString());
            if (overlap && cookiePathMatches(c.path.getString(), theirPath)) {
                return true;
            }
        }
        return false;
    }

    size_t liveCount() const {
        size_t n = 0;
        for (const Entry& e : entries) {
            n += e.removed ? 0 : 1;
        }
        return n;
    }

    // Removes the entries past `bound`: expired ones first, then the least
    // recently used, then the earlier in the document. The number removed.
    size_t bound(size_t bound) {
        const size_t n = liveCount();
        if (n <= bound) {
            return 0;
        }
        struct Rank {
            bool fresh;
            uint64_t mark;
            size_t at;
        };
        std::vector<Rank> order;
        order.reserve(n);
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            if (!e.removed) {
                StringBuffer expire;
                if (e.set != nullptr) {
                    expire.setSb(e.set->expire);
                } else {
                    expire.setString(e.expire.c_str());
                }
                order.push_back({!_zvCookie::expiryPassed(expire), e.mark, i});
            }
        }
        const size_t excess = n - bound;
        auto before = [](const Rank& a, const Rank& b) {
            return std::tie(a.fresh, a.mark, a.at) < std::tie(b.fresh, b.mark, b.at);
        };
        std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(excess - 1),
                         order.end(), before);
        for (size_t i = 0; i < excess; ++i) {
            entries[order[i].at].removed = true;
        }
        changed = true;
        return excess;
    }

    // Applies the entries to the document: removed elements detached, set
    // ones rewritten, new ones appended. False when memory runs out.
    bool applyTo(ClsXml& root, LogBase& log) {
        bool ok = true;
        for (Entry& e : entries) {
            if (e.el != nullptr) {
                if (e.removed) {
                    e.el->RemoveFromTree();
                } else if (e.set != nullptr) {
                    ok = writeCookieInto(*e.el, *e.set, log) && ok;
                }
                continue;
            }
            if (e.removed) {
                continue;
            }
            ClsXml* el = root.newChildAsCls("cookie", nullptr);
            if (el == nullptr) {
                return false;
            }
            ok = el->addAttribute("key", e.key.c_str(), log) && writeCookieInto(*el, *e.set, log) &&
                 ok;
            el->decRefCountChecked();
        }
        return ok;
    }

    // The keys in the order the document now holds them, and the marks of
    // the cookies set now.
    void keysInOrder(std::vector<std::string>& keys,
                     std::unordered_map<std::string, uint64_t>& marks) const {
        for (const Entry& e : entries) {
            if (!e.removed) {
                keys.push_back(e.key);
                if (e.set != nullptr) {
                    marks[e.key] = e.mark;
                }
            }
        }
    }
};

// The keys of the document's "cookie" children, in order.
void readKeys(ClsXml& root, std::vector<std::string>& keys) {
    const int32_t n = root.getNumChildren();
    StringBuffer key;
    for (int32_t i = 0; i < n; ++i) {
        ClsXml* el = root.GetChild(i);
        if (el == nullptr) {
            continue;
        }
        key.clear();
        (void)el->getAttrValue("key", key);
        keys.emplace_back(key.getString(), key.getSize());
        el->decRefCountChecked();
    }
}

// Brings a folder's index up to date with its files: documents the index
// does not know, or that changed since it read them, are read again, and
// documents gone are forgotten.
void refreshFolderIndex(CookieStoreIndex& index, const char* cookieDir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(std::filesystem::path(cookieDir), ec);
    if (ec) {
        return;
    }
    std::unordered_set<std::string> present;
    for (const std::filesystem::directory_entry& entry : it) {
        std::error_code fec;
        const std::string file = entry.path().filename().string();
        if (file.size() <= 4 || file.compare(file.size() - 4, 4, ".xml") != 0 ||
            !entry.is_regular_file(fec)) {
            continue;
        }
        present.insert(file);
        // Under the document's lock: a save in this process records its own
        // keys, newest last, and must not be followed by an older reading.
        StringBuffer target;
        appendDocumentPath(cookieDir, file.c_str(), target);
        CritSecExitor lock(&pathLock(target));
        const std::string path = entry.path().string();
        const CookieStoreIndex::Signature sig = fileSignature(path.c_str());
        if (index.hasSignature(file, sig)) {
            continue;
        }
        std::vector<std::string> keys;
        ClsXml* xml = ClsXml::createNew();
        if (xml == nullptr) {
            return;
        }
        LogNull quiet;
        if (loadCookieDocument(*xml, nullptr, path.c_str(), quiet)) {
            readKeys(*xml, keys);
        }
        xml->decRefCountChecked();
        // A save of another process that renamed a new document over it
        // meanwhile: these keys would be older.
        const CookieStoreIndex::Signature after = fileSignature(path.c_str());
        if (after.size == sig.size && after.mtimeNs == sig.mtimeNs) {
            index.record(file, keys, {}, sig);
        }
    }
    for (const std::string& doc : index.documents()) {
        if (present.count(doc) == 0) {
            index.forget(doc);
        }
    }
}

// Removes the keys from the document (the store's bound in all).
void evictFromDocument(const DocTarget& doc, _zvHashMap* memory,
                       const std::unordered_set<std::string>& keys, CookieStoreIndex& index,
                       LogBase& log) {
    CritSecExitor lock(doc.memMode ? nullptr : &pathLock(doc.target));
    ClsXml* xml = ClsXml::createNew();
    if (xml == nullptr) {
        return;
    }
    if (!loadExistingDocument(*xml, doc, memory, log)) {
        xml->decRefCountChecked();
        return;
    }
    DocModel model;
    model.readElements(*xml, nullptr, doc.name);
    for (Entry& e : model.entries) {
        if (keys.count(e.key) != 0) {
            e.removed = true;
            model.changed = true;
        }
    }
    if (model.changed && model.applyTo(*xml, log) && storeDocument(*xml, doc, memory, log)) {
        std::vector<std::string> left;
        std::unordered_map<std::string, uint64_t> none;
        model.keysInOrder(left, none);
        index.record(
            doc.name, left, none,
            doc.memMode ? CookieStoreIndex::Signature() : fileSignature(doc.target.getString()));
    }
    xml->decRefCountChecked();
}

// Keeps the store within CookieMgr::kMaxCookiesInAll.
void boundTheStore(const char* cookieDir, _zvHashMap* memory, bool memMode, CookieStoreIndex& index,
                   LogBase& log) {
    if (!memMode) {
        refreshFolderIndex(index, cookieDir);
    }
    const CookieStoreIndex::Victims victims = index.victims(CookieMgr::kMaxCookiesInAll);
    if (victims.empty()) {
        return;
    }
    log.logInfo("The cookie store is full: the least recently used cookies are removed.");
    for (const auto& [name, keys] : victims) {
        DocTarget doc;
        doc.memMode = memMode;
        doc.name = name;
        if (memMode) {
            doc.target.append(name.c_str());
        } else {
            appendDocumentPath(cookieDir, name.c_str(), doc.target);
        }
        log.logData("evictFrom", name.c_str());
        log.logDataUint32("numEvicted", static_cast<uint32_t>(keys.size()));
        evictFromDocument(doc, memory, keys, index, log);
    }
}

}  // namespace

_zvCookieJar* CookieMgr::loadCookieJar(const char* cookieDir, _zvHashMap* memory,
                                       const char* domain, const char* path, LogBase& log) {
    LogContextExitor ctx(log, "loadCookieJar");
    log.logData("Path", path == nullptr ? "" : path);
    ClsXml* xml = ClsXml::createNew();
    if (xml == nullptr) {
        return nullptr;
    }
    _zvCookieJar* jar = nullptr;
    if (!GetDomainCookiesXml(cookieDir, memory, domain, *xml, log)) {
        xml->decRefCountChecked();
        return nullptr;
    }
    const int32_t n = xml->getNumChildren();
    if (n == 0) {
        log.logInfo("Cookie XML is empty");
        xml->decRefCountChecked();
        return nullptr;
    }
    jar = _zvCookieJar::createNew();
    if (jar == nullptr) {
        xml->decRefCountChecked();
        return nullptr;
    }
    // The marks of use, for the bound on the cookies sent.
    const bool memMode = isMemoryMode(cookieDir, memory);
    CookieStoreIndex* index =
        memMode ? CookieStoreIndex::forMap(*memory) : CookieStoreIndex::forFolder(cookieDir);
    const std::string docName = documentNameOf(domain);
    StringBuffer key, expire, priority, name;
    for (int32_t i = 0; i < n; ++i) {
        ClsXml* el = xml->GetChild(i);
        if (el == nullptr) {
            continue;
        }
        key.clear();
        expire.clear();
        priority.clear();
        (void)el->getAttrValue("key", key);
        (void)el->getAttrValue("expire", expire);
        (void)el->getAttrValue("priority", priority);
        int32_t v = el->getAttrValueInt("v");
        bool sec = el->hasAttrWithValue("secure", "yes");

        StringBuffer cDomain, cPath, cName;
        bool keyOk =
            splitKey(key, cDomain, cPath, cName) && cDomain.getSize() != 0 && cName.getSize() != 0;
        _zvCookie* c = keyOk ? _zvCookie::createNew() : nullptr;
        if (c == nullptr) {
            el->decRefCountChecked();
            continue;
        }
        c->setDomain(cDomain.getString());
        c->path.setSb(cPath);
        c->priority.setSb(priority);
        if (expire.getSize() != 0) {
            c->expire.setSb(expire);
        }
        if (v != 0) {
            c->version = v;
        }
        c->secure = sec;
        // A document written before the flag existed has none: its cookies
        // keep going where they went, unless judgeAsStored narrows them.
        c->hostOnly = el->hasAttrWithValue("hostOnly", "yes");
        if (v == 1) {
            int32_t ma = el->getAttrValueInt("maxAge");
            if (ma != 0) {
                c->maxAge = ma;
            }
            c->discard = el->hasAttrWithValue("discard", "yes");
        }
        if (c->isExpired(log)) {
            LogContextExitor ex(log, "expiredCookie");
            log.logDataSb("key", key);
            log.logDataSb("path", c->path);
            log.logDataSb("expiration", c->expire);
            delete c;
            el->decRefCountChecked();
            continue;
        }
        ClsXml* child = el->GetChild(0);
        if (child == nullptr) {
            delete c;
            el->decRefCountChecked();
            continue;
        }
        tagToName(child->getTagPtr(), name);
        StringBuffer value;
        (void)child->getContentSb(value);
        c->setNameValue(name.getString(), value.getString());
        value.secureClear();
        child->decRefCountChecked();
        el->decRefCountChecked();
        const char* why = nullptr;
        if (!c->judgeAsStored(why)) {
            LogContextExitor ex(log, "storedCookieIgnored");
            log.logInfo(why);
            log.logDataSb("key", key);
            delete c;
            continue;
        }
        c->storeKey.setSb(key);
        (void)jar->addCookie(c);
    }
    xml->decRefCountChecked();

    // A document written before the bound may hold any number of cookies:
    // the least recently used past the bound are not sent.
    const int32_t held = jar->cookies.getSize();
    if (held > static_cast<int32_t>(kMaxCookiesPerDomain)) {
        std::vector<std::pair<uint64_t, int32_t>> order;
        order.reserve(static_cast<size_t>(held));
        for (int32_t i = 0; i < held; ++i) {
            auto* c = static_cast<_zvCookie*>(jar->cookies.elementAt(i));
            std::string k(c->storeKey.getString(), c->storeKey.getSize());
            order.emplace_back(index != nullptr ? index->markOf(docName, k) : 0, i);
        }
        const size_t excess = static_cast<size_t>(held) - kMaxCookiesPerDomain;
        std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(excess - 1),
                         order.end());
        std::vector<int32_t> drop;
        for (size_t i = 0; i < excess; ++i) {
            drop.push_back(order[i].second);
        }
        std::sort(drop.begin(), drop.end());
        for (auto it = drop.rbegin(); it != drop.rend(); ++it) {
            ZavoraObject::deleteObject(jar->cookies.removeAt(*it));
        }
        log.logInfo(
            "More cookies than the bound per domain: the least recently used are not sent.");
        log.logDataUint32("numLeftOut", static_cast<uint32_t>(excess));
    }
    if (jar->cookies.getSize() == 0) {
        delete jar;
        return nullptr;
    }
    return jar;
}

void CookieMgr::noteCookiesSent(const char* cookieDir, _zvHashMap* memory, const char* domain,
                                const _zvCookieJar& jar) {
    std::vector<std::string> keys;
    for (int32_t i = 0; i < jar.cookies.getSize(); ++i) {
        const auto* c = static_cast<const _zvCookie*>(jar.cookies.elementAt(i));
        if (c != nullptr && c->sent && c->storeKey.getSize() != 0) {
            keys.emplace_back(c->storeKey.getString(), c->storeKey.getSize());
        }
    }
    if (keys.empty()) {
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
        index->markUsed(docName, keys);
    }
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

bool CookieMgr::saveBatch(const char* cookieDir, _zvHashMap* memory, const char* domain,
                          _zvCookie* const* cookies, uint32_t count, bool secureRequest,
                          LogBase& log, ProgressMonitor* monitor) {
    StringBuffer dom;
    dom.append(domain);
    normalizeCookieDomain(dom);
    log.logData("CookieDir", cookieDir == nullptr ? "" : cookieDir);
    log.logDataSb("Domain", dom);

    std::vector<bool> toDelete(count, false);
    for (uint32_t i = 0; i < count; ++i) {
        _zvCookie& cookie = *cookies[i];
        if (monitor != nullptr) {
            (void)cookie.fireSavingCookie(cookieDir, monitor);
        }
        if (cookie.isExpired(log)) {
            log.logInfo("Cookie is expired.  Not saving and will delete if already exists.");
            log.logDataSb("expiration", cookie.expire);
            ZavoraSysTime t;
            LogNull quiet;
            bool parsed = parseRfc822Date(cookie.expire.getString(), t, quiet);
            log.logDataBool("bDateParsed", parsed);
            StringBuffer when;
            t.getRfc822DateString(when);
            log.logDataSb("parsedExpDateTime", when);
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
    CookieStoreIndex* index =
        memMode ? CookieStoreIndex::forMap(*memory) : CookieStoreIndex::forFolder(cookieDir);

    {
        // Readers of the file are not locked: they see either the old or
        // the new document, as each write is a rename.
        CritSecExitor lock(memMode ? nullptr : &pathLock(doc.target));

        ClsXml* xml = ClsXml::createNew();
        if (xml == nullptr) {
            return false;
        }
        if (!loadExistingDocument(*xml, doc, memory, log)) {
            xml->decRefCountChecked();
            return false;
        }
        bool ok = true;
        {
            DocModel model;
            model.readElements(*xml, index, doc.name);
            for (uint32_t i = 0; i < count; ++i) {
                const _zvCookie& c = *cookies[i];
                // RFC 6265bis section 5.7 steps 14 to 16: only a secure
                // request sets, replaces or deletes a Secure cookie.
                if (!secureRequest && c.secure) {
                    log.logInfo("Secure cookie from a non-secure request ignored.");
                    log.logDataSb("name", c.name);
                    continue;
                }
                if (!secureRequest && model.shadowsSecureCookie(c)) {
                    log.logInfo("Cookie from a non-secure request would replace a Secure cookie.");
                    log.logDataSb("name", c.name);
                    continue;
                }
                std::string key = cookieKey(c);
                Entry* e = model.live(key);
                if (toDelete[i]) {
                    if (e != nullptr) {
                        e->removed = true;
                        model.changed = true;
                    }
                    continue;
                }
                model.changed = true;
                if (e != nullptr) {
                    e->set = &c;
                    e->secure = c.secure;
                    e->mark = CookieStoreIndex::nextMark();
                    continue;
                }
                Entry fresh;
                fresh.set = &c;
                fresh.key = std::move(key);
                fresh.domain.assign(c.domain.getString(), c.domain.getSize());
                fresh.path.assign(c.path.getString(), c.path.getSize());
                fresh.name.assign(c.name.getString(), c.name.getSize());
                fresh.secure = c.secure;
                fresh.mark = CookieStoreIndex::nextMark();
                model.add(std::move(fresh));
            }
            if (const size_t evicted = model.bound(kMaxCookiesPerDomain); evicted != 0) {
                log.logInfo(
                    "More cookies than the bound per domain: the least recently used "
                    "are removed.");
                log.logDataUint32("numEvicted", static_cast<uint32_t>(evicted));
            }
            if (model.changed) {
                ok = model.applyTo(*xml, log);
                if (!ok) {
                    log.logError("Failed to save cookie jar XML");
                    log.logDataSb("CookieFilename", doc.target);
                } else {
                    ok = storeDocument(*xml, doc, memory, log);
                }
                if (ok && index != nullptr) {
                    std::vector<std::string> keys;
                    std::unordered_map<std::string, uint64_t> marks;
                    model.keysInOrder(keys, marks);
                    index->record(doc.name, keys, marks,
                                  memMode ? CookieStoreIndex::Signature()
                                          : fileSignature(doc.target.getString()));
                }
            }
        }
        xml->decRefCountChecked();
        if (!ok) {
            return false;
        }
    }
    if (index != nullptr) {
        boundTheStore(cookieDir, memory, memMode, *index, log);
    }
    return true;
}

}  // namespace zavora
