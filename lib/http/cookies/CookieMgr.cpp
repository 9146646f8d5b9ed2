#include "http/cookies/CookieMgr.h"

#include <cstring>
#include <string_view>

#include "core/base/CritSecExitor.h"
#include "core/base/ZavoraCritSec.h"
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

// Index of the first "cookie" child whose "key" is the text; -1 when none.
int32_t findKeyedChild(ClsXml& root, const StringBuffer& key) {
    const int32_t n = root.getNumChildren();
    StringBuffer k;
    for (int32_t i = 0; i < n; ++i) {
        ClsXml* child = root.GetChild(i);
        if (child == nullptr) {
            continue;
        }
        bool hit = child->tagEquals("cookie") && child->getAttrValue("key", k) && k.equalsSb(key);
        child->decRefCountChecked();
        if (hit) {
            return i;
        }
    }
    return -1;
}

// Parses a cookie document from the map text or the file; a document whose
// root is not "cookies" (what the lenient parser makes of text that is no
// XML) counts as unparsable.
bool loadCookieDocument(ClsXml& xml, const StringBuffer* text, const char* path, LogBase& log) {
    bool ok = text != nullptr ? xml.loadXmlText(*text, true, log)
                              : xml.loadXmlFile(path, true, log);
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
    out.append(dir);
    char last = out.lastChar();
    if (out.getSize() != 0 && last != '/' && last != '\\') {
        out.appendChar('/');
    }
    out.appendSb(name);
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
    StringBuffer key, expire, priority, secureText, discardText, name;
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

        StringBuffer cDomain, rest, cPath, cName;
        bool keyOk = key.splitAtChar(',', cDomain, rest) && rest.splitAtChar(',', cPath, cName) &&
                     cDomain.getSize() != 0 && cName.getSize() != 0;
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
        // keep going where they went.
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
        (void)jar->addCookie(c);
    }
    xml->decRefCountChecked();
    if (jar->cookies.getSize() == 0) {
        delete jar;
        return nullptr;
    }
    return jar;
}

bool CookieMgr::saveCookie(const char* cookieDir, _zvHashMap* memory, const char* domain,
                           _zvCookie& cookie, LogBase& log, ProgressMonitor* monitor) {
    LogContextExitor ctx(log, "saveCookie");
    StringBuffer dom;
    dom.append(domain);
    normalizeCookieDomain(dom);
    if (monitor != nullptr) {
        (void)cookie.fireSavingCookie(cookieDir, monitor);
    }
    log.logData("CookieDir", cookieDir == nullptr ? "" : cookieDir);
    log.logDataSb("Domain", dom);

    bool toDelete = false;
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
        toDelete = true;
    }

    StringBuffer base;
    getBaseDomain(dom.getString(), base);
    const bool memMode = isMemoryMode(cookieDir, memory);
    StringBuffer target;  // map key or file path
    if (memMode) {
        if (!getCookieFilename(base.getString(), target)) {
            log.logError("Failed to get cookie hashkey.");
            log.logDataSb("BaseDomain", base);
            return false;
        }
        log.logDataSb("HashKey", target);
    } else if (!getCookieFilePath(cookieDir, base.getString(), target)) {
        log.logError("Failed to get cookie filename.");
        log.logDataSb("CookieDomain", base);
        return false;
    }

    // Readers of the file are not locked: they see either the old or the new
    // document, as each write is a rename.
    CritSecExitor lock(memMode ? nullptr : &pathLock(target));

    ClsXml* xml = ClsXml::createNew();
    if (xml == nullptr) {
        return false;
    }
    bool ok = xml->setTag("cookies");
    bool loaded = true;
    if (memMode) {
        StringBuffer text;
        if (memory->lookupString(target.getString(), text)) {
            loaded = loadCookieDocument(*xml, &text, nullptr, log);
        }
    } else if (fileExistsUtf8(target.getString(), nullptr)) {
        loaded = loadCookieDocument(*xml, nullptr, target.getString(), log);
    }
    if (!loaded) {
        // Never replace a document that exists but cannot be read.
        log.logError("Failed to load cookie jar XML.");
        log.logDataSb("CookieFilename", target);
        xml->decRefCountChecked();
        return false;
    }

    StringBuffer key;
    key.appendSb(cookie.domain);
    key.appendChar(',');
    key.appendSb(cookie.path);
    key.appendChar(',');
    key.appendSb(cookie.name);
    int32_t idx = findKeyedChild(*xml, key);

    if (toDelete) {
        if (idx < 0) {
            xml->decRefCountChecked();
            return true;
        }
        ClsXml* el = xml->GetChild(idx);
        if (el != nullptr) {
            el->RemoveFromTree();
            el->decRefCountChecked();
        }
    } else {
        ClsXml* el = nullptr;
        if (idx >= 0) {
            el = xml->GetChild(idx);
        } else {
            el = xml->newChildAsCls("cookie", nullptr);
            if (el != nullptr) {
                ok = ok && el->addAttribute("key", key.getString(), log);
            }
        }
        if (el == nullptr) {
            xml->decRefCountChecked();
            return false;
        }
        ok = ok && el->addAttributeInt("v", cookie.version, log);
        auto setOrRemove = [&](const char* attr, bool present, const char* value) {
            if (present) {
                ok = ok && el->addAttribute(attr, value, log);
            } else {
                (void)el->removeAttribute(attr);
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
        nameToTag(cookie.name, tag);
        ClsXml* child = tag.getSize() != 0 ? el->findChildWithTag(tag.getString()) : nullptr;
        if (child != nullptr) {
            ok = ok && child->setContent(cookie.value.getString());
            child->decRefCountChecked();
        } else if (tag.getSize() != 0) {
            ClsXml* nc = el->newChildAsCls("x", nullptr);
            ok = ok && nc != nullptr && nc->setTag(tag.getString()) &&
                 nc->setContent(cookie.value.getString());
            if (nc != nullptr) {
                nc->decRefCountChecked();
            }
        }
        el->decRefCountChecked();
    }

    StringBuffer text;
    xml->setEmitXmlDecl(true);
    ok = ok && xml->getXmlSb(false, text);
    xml->decRefCountChecked();
    if (!ok) {
        log.logError("Failed to save cookie jar XML");
        log.logDataSb("CookieFilename", target);
        return false;
    }
    if (memMode) {
        (void)memory->removeKey(target.getString());
        return memory->insertString(target.getString(), text.getString());
    }
    if (!writeDocumentFile(target, text, log)) {
        log.logError("Failed to save cookie jar XML");
        log.logDataSb("CookieFilename", target);
        return false;
    }
    return true;
}

}  // namespace zavora
