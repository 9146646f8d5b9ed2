#pragma once
// The cookies of an HTTP object's responses not yet written into its cookie
// folder.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/ZavoraObject.h"

namespace zavora {

class _zvCookie;
class _zvHashMap;

// The cookies of an HTTP object's responses that a save could not write into
// the cookie folder, because another program kept the folder's lock past the
// wait or took the folder over while the save wrote (CookieMgr::saveCookies).
// They are kept here in the order they came, with the folder they were meant
// for: the object's later requests send them as if they were stored, and its
// next save that has the lock writes them, before the cookies of its own
// response. A cookie (its domain, path and name) is kept once, as last set;
// past kMaxCookies the oldest go.
//
// Kept in the memory map of the object's settings under kMapKey (a key no
// cookie document has), it dies with the map, after one short try to write
// what still waits (CookieMgr::writeWaitingCookies). No lock of its own: the map is
// used under the HTTP object's lock.
class CookiePending : public ZavoraObject {
public:
    static constexpr const char* kMapKey = "cookie-pending";
    static constexpr uint32_t kMaxCookies = 3000;

    // One cookie kept.
    struct Item {
        std::unique_ptr<_zvCookie> cookie;
        std::string document;        // the name of the document it goes into
        std::string requestDomain;   // the host of the request that set it
        bool secureRequest = false;  // that request went over TLS
    };

    CookiePending() = default;
    ~CookiePending() override;
    CookiePending(const CookiePending&) = delete;
    CookiePending& operator=(const CookiePending&) = delete;

    // A copy of the cookie (its name, value and attributes); null when
    // memory runs out.
    static _zvCookie* copyOf(const _zvCookie& c);

    // The map's pending cookies: null when it holds none and `create` is
    // false, or when memory runs out.
    static CookiePending* inMap(_zvHashMap& memory, bool create);

    // Whether cookies are kept for the folder (the text the object names it
    // by).
    bool holdsFor(const char* folder) const;
    // Whether the last cookies kept were kept because a wait for the
    // folder's lock ran out (rather than because the lock was lost).
    bool waitRanOut() const { return m_waitRanOut; }
    const std::vector<Item>& items() const { return m_items; }
    // The folder the items are kept for (the text the object names it by).
    const std::string& folder() const { return m_folder; }

    // Keeps copies of the cookies of one response to a request for
    // `requestDomain`, meant for the document `document` of `folder`.
    // Cookies kept for another folder are dropped first, and a Secure cookie
    // from a request that was not secure is not kept (the save would ignore
    // it). The number of older cookies dropped to stay within kMaxCookies
    // goes to `dropped`. False when memory runs out (then nothing of this
    // response is kept). `waitRanOut` says why they are kept (waitRanOut()).
    bool keep(const char* folder, const std::string& document, const char* requestDomain,
              _zvCookie* const* cookies, uint32_t count, bool secureRequest, bool waitRanOut,
              uint32_t& dropped);
    // Hands every item over, in order, and leaves none.
    std::vector<Item> take();
    // Puts items handed over back, before those kept since.
    void putBack(std::vector<Item>&& items);

private:
    std::string m_folder;
    std::vector<Item> m_items;
    bool m_waitRanOut = false;
};

}  // namespace zavora
