#include "http/cookies/CookiePending.h"

#include <utility>

#include "core/containers/zvHashMap.h"
#include "core/log/LogNull.h"
#include "http/cookies/CookieMgr.h"
#include "http/cookies/zvCookie.h"

namespace zavora {

namespace {

bool sameCookie(const _zvCookie& a, const _zvCookie& b) {
    return a.domain.equalsSb(b.domain) && a.path.equalsSb(b.path) && a.name.equalsSb(b.name);
}

}  // namespace

CookiePending::~CookiePending() {
    // The object ends (its settings go): what still waits is written now, or
    // never.
    LogNull quiet;
    (void)CookieMgr::writeWaitingCookies(*this, quiet);
}

_zvCookie* CookiePending::copyOf(const _zvCookie& c) {
    _zvCookie* out = _zvCookie::createNew();
    if (out == nullptr) {
        return nullptr;
    }
    const bool ok = out->domain.setSb(c.domain) && out->name.setSb(c.name) &&
                    out->value.setSb(c.value) && out->path.setSb(c.path) &&
                    out->expire.setSb(c.expire) && out->priority.setSb(c.priority) &&
                    out->sameSite.setSb(c.sameSite);
    if (!ok) {
        delete out;
        return nullptr;
    }
    out->version = c.version;
    out->discard = c.discard;
    out->maxAge = c.maxAge;
    out->secure = c.secure;
    out->httpOnly = c.httpOnly;
    out->hostOnly = c.hostOnly;
    return out;
}

CookiePending* CookiePending::inMap(_zvHashMap& memory, bool create) {
    return objectInMap<CookiePending>(memory, kMapKey, create);
}

bool CookiePending::holdsFor(const char* folder) const {
    return !m_items.empty() && m_folder == (folder == nullptr ? "" : folder);
}

bool CookiePending::keep(const char* folder, const std::string& document, const char* requestDomain,
                         _zvCookie* const* cookies, uint32_t count, bool secureRequest,
                         bool waitRanOut, uint32_t& dropped) {
    dropped = 0;
    const std::string f = folder == nullptr ? "" : folder;
    std::vector<Item> fresh;
    fresh.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (cookies[i] == nullptr || (cookies[i]->secure && !secureRequest)) {
            continue;
        }
        Item item;
        item.cookie.reset(copyOf(*cookies[i]));
        if (item.cookie == nullptr) {
            return false;
        }
        item.document = document;
        item.requestDomain = requestDomain == nullptr ? "" : requestDomain;
        item.secureRequest = secureRequest;
        fresh.push_back(std::move(item));
    }
    if (m_folder != f) {
        m_items.clear();
        m_folder = f;
    }
    m_waitRanOut = waitRanOut;
    // A cookie set again replaces what was kept of it.
    for (const Item& n : fresh) {
        for (auto it = m_items.begin(); it != m_items.end(); ++it) {
            if (sameCookie(*it->cookie, *n.cookie)) {
                m_items.erase(it);
                break;
            }
        }
    }
    for (Item& n : fresh) {
        m_items.push_back(std::move(n));
    }
    if (m_items.size() > kMaxCookies) {
        dropped = static_cast<uint32_t>(m_items.size() - kMaxCookies);
        m_items.erase(m_items.begin(), m_items.begin() + dropped);
    }
    return true;
}

std::vector<CookiePending::Item> CookiePending::take() {
    std::vector<Item> out = std::move(m_items);
    m_items.clear();
    return out;
}

void CookiePending::putBack(std::vector<Item>&& items) {
    std::vector<Item> all;
    all.reserve(items.size() + m_items.size());
    for (Item& earlier : items) {
        bool setSince = false;
        for (const Item& later : m_items) {
            setSince = setSince || sameCookie(*earlier.cookie, *later.cookie);
        }
        if (!setSince) {
            all.push_back(std::move(earlier));
        }
    }
    for (Item& later : m_items) {
        all.push_back(std::move(later));
    }
    m_items = std::move(all);
}

}  // namespace zavora
