/*
 * Holds, in process memory, cookies that still have to reach a cookie folder, with one object per
 * folder in a global list. Callers find a folder's object, keep a response's cookies in it, read
 * copies while they wait, then report by sequence number which were written, or take everything at
 * once. The list's lock covers the lookup and each object's own lock covers its items. A global
 * atomic total changes along with the items, so that a request can skip the lookup when nothing
 * waits.
 */
#include "http/cookies/CookiePending.h"

#include <atomic>
#include <new>
#include <utility>

#include "core/base/CritSecExitor.h"
#include "core/os/Process.h"
#include "http/cookies/zvCookie.h"

namespace zavora {

namespace {

bool sameCookie(const _zvCookie& a, const _zvCookie& b) {
    return a.domain.equalsSb(b.domain) && a.path.equalsSb(b.path) && a.name.equalsSb(b.name);
}

// The cookies waiting for every folder, in all: what anyWaiting reads.
std::atomic<uint64_t> g_waiting{0};

// The folders that ever had cookies kept. Made on first use and kept for the
// life of the process, as the objects it holds are.
struct Folders {
    ZavoraCritSec lock;
    std::vector<CookiePending*> all;
};

// Null until first use, and again after a fork if the child could not allocate; folders() handles
// both by making the list.
std::atomic<Folders*> g_folders{nullptr};

Folders& folders() {
    Folders* f = g_folders.load(std::memory_order_acquire);
    if (f != nullptr) {
        return *f;
    }
    auto* made = new Folders();
    // Two threads may both get here. The one that loses the exchange finds the winner's pointer in
    // `f`, deletes its own list and uses that one, so both share a single list.
    if (!g_folders.compare_exchange_strong(f, made, std::memory_order_acq_rel)) {
        delete made;
        return *f;
    }
    return *made;
}

// A child made by fork starts with none of its parent's waiting cookies: the
// parent writes them. What the child inherited is let go (never freed: its
// locks may have been held by threads the child does not have).
void forgetInChild() {
    g_folders.store(new (std::nothrow) Folders(), std::memory_order_release);
    g_waiting.store(0, std::memory_order_release);
}

// Initialising this constant is what registers the handler, so nothing has to call it.
[[maybe_unused]] const bool g_forkHandlers = os::addForkHandlers(nullptr, nullptr, &forgetInChild);

}  // namespace

// Search and insertion happen under one hold of the list's lock; otherwise two threads could each
// add an object for the same folder and split its cookies.
CookiePending* CookiePending::forFolder(const FolderKey& folder, bool create) {
    Folders& f = folders();
    CritSecExitor lock(&f.lock);
    for (CookiePending* p : f.all) {
        if (p->m_folder == folder) {
            return p;
        }
    }
    if (!create) {
        return nullptr;
    }
    auto* made = new (std::nothrow) CookiePending(folder);
    if (made == nullptr) {
        return nullptr;
    }
    f.all.push_back(made);
    return made;
}

bool CookiePending::anyWaiting() { return g_waiting.load(std::memory_order_acquire) != 0; }

// The list is copied, so callers can walk it without its lock. The pointers stay valid because the
// objects are never freed.
std::vector<CookiePending*> CookiePending::allFolders() {
    Folders& f = folders();
    CritSecExitor lock(&f.lock);
    return f.all;
}

// The caller owns the result. A copy with any string missing is deleted rather than returned.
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

bool CookiePending::waiting() const {
    CritSecExitor lock(&m_lock);
    return !m_items.empty();
}

size_t CookiePending::count() const {
    CritSecExitor lock(&m_lock);
    return m_items.size();
}

bool CookiePending::waitRanOut() const {
    CritSecExitor lock(&m_lock);
    return m_waitRanOut;
}

std::vector<CookiePending::Item> CookiePending::copies(const std::string* document) const {
    CritSecExitor lock(&m_lock);
    std::vector<Item> out;
    for (const Item& item : m_items) {
        if (document != nullptr && item.document != *document) {
            continue;
        }
        Item copy;
        copy.cookie.reset(copyOf(*item.cookie));
        if (copy.cookie == nullptr) {
            // A partial list would look complete to the caller, so the copies made so far are
            // discarded.
            return {};
        }
        copy.document = item.document;
        copy.requestDomain = item.requestDomain;
        copy.secureRequest = item.secureRequest;
        copy.kept = item.kept;
        copy.seq = item.seq;
        out.push_back(std::move(copy));
    }
    return out;
}

bool CookiePending::keep(const std::string& document, const char* requestDomain,
                         _zvCookie* const* cookies, const Kept* kept, uint32_t count,
                         bool secureRequest, bool waitRanOut, uint32_t& dropped) {
    dropped = 0;
    // Copies are made before the lock is taken and before anything kept is touched, so running out
    // of memory here leaves the earlier items as they were.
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
        item.kept = kept[i];
        fresh.push_back(std::move(item));
    }
    CritSecExitor lock(&m_lock);
    for (Item& n : fresh) {
        // Numbered under the lock, so sequence order matches the order of the items.
        n.seq = m_nextSeq++;
    }
    const size_t before = m_items.size();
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
        // The front holds the oldest. With 2998 kept and 5 new ones replacing none, the size is
        // 3003, so 3 are dropped and the global total rises by 2.
        dropped = static_cast<uint32_t>(m_items.size() - kMaxCookies);
        m_items.erase(m_items.begin(), m_items.begin() + dropped);
    }
    g_waiting.fetch_add(m_items.size() - before, std::memory_order_release);
    return true;
}

std::vector<CookiePending::Item> CookiePending::take() {
    CritSecExitor lock(&m_lock);
    std::vector<Item> out = std::move(m_items);
    m_items.clear();
    g_waiting.fetch_sub(out.size(), std::memory_order_release);
    return out;
}

void CookiePending::forgetWritten(const std::vector<Written>& written) {
    CritSecExitor lock(&m_lock);
    const size_t before = m_items.size();
    for (const Written& w : written) {
        for (auto it = m_items.begin(); it != m_items.end(); ++it) {
            if (it->seq == w.seq) {
                m_items.erase(it);
                break;
            }
            if (w.applied && it->seq > w.seq && it->kept.at < w.stamp &&
                sameCookie(*it->cookie, *w.cookie)) {
                // Say the copy with seq 4 was written at stamp 12, and the cookie had been kept
                // again as seq 9 at stamp 10. Seq 9 moves to 12, so the process's own write does
                // not count as a newer change. One kept at 15 stays as it is.
                it->kept.at = w.stamp;
                it->kept.lockFile = w.lockFile;
                it->kept.over = w.after;
            }
        }
    }
    g_waiting.fetch_sub(before - m_items.size(), std::memory_order_release);
}

}  // namespace zavora
