#pragma once
// The cookies of responses that the process has not yet written into a
// cookie folder.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/ZavoraCritSec.h"
#include "core/os/PrivateFolder.h"

namespace zavora {

class _zvCookie;

// The cookies of responses that a save could not write into a cookie folder,
// because another program kept the folder's lock past the wait, took the
// folder over while the save wrote, or left a lock file no writer may lock
// (CookieMgr::saveCookies). They are the process's view of the folder, not
// one HTTP object's: one CookiePending per folder, found by what tells the
// folder from another (FolderKey), whatever text an object names it by.
// Every HTTP object of the process that uses the folder sends them as if
// they were stored, and its next save that has the folder's lock writes
// them, before the cookies of its own response, in the order they came. A
// cookie (its domain, path and name) is kept once, as last set, so that of
// two objects the later set wins; past kMaxCookies the oldest go.
//
// Each cookie kept remembers when it was kept (Item::kept: the stamp of the
// last change the folder's journal told then, CookieFolder::View) and what
// the store held for it then: when it is written, or sent, it gives way to
// any change a response made to it since, in whichever process or object
// (set, even to the value it had, or deleted: the journal says), and to
// nothing else (a cookie the store evicted, purged or trimmed meanwhile is
// written). Where the journal cannot tell (a version that keeps none wrote
// the cookie, or the journal no longer reaches back so far), it gives way
// when the store holds anything else for it than it did.
//
// Kept for the life of the process, and only by the process that kept them:
// a child made by fork starts with none, so that it and its parent never
// both write one. An HTTP object that ends takes none of them with it. They
// are written as soon as the folder is free without waiting: by the next
// save, the next load, or an object's end that finds the folder's lock free
// at once (CookieMgr::writeWaitingCookiesIfFree). What still waits when the
// program calls finalizeLibraryGlobals is written then, after one short wait
// for each folder (CookieMgr::writeWaitingCookies); what cannot be written
// then is lost, said in the log it is given.
//
// Thread-safe: the cookies of each folder have a lock of their own, taken
// after the folder's locks and never held while another lock is taken. The
// objects are never freed (a thread may be using one as the process ends).
class CookiePending {
public:
    static constexpr uint32_t kMaxCookies = 3000;

    // What tells one cookie folder from another, whatever path names it (a
    // bind mount, a symbolic link): its identity (device and inode) and its
    // birth (CookieFolder::identify), so that a folder removed and made
    // again at its path, even under the same inode, is another one.
    struct FolderKey {
        os::FileId id;
        std::string birth;
        // The path it was last named by (not part of what tells folders
        // apart): where the end of the program looks for it.
        std::string path;
        bool operator==(const FolderKey& o) const { return id == o.id && birth == o.birth; }
    };

    // How a cookie was kept: the folder's view then (the stamp of the last
    // change its journal told, and the lock file that journal is in) and
    // the print of the element the store held for it (cookiemgr::
    // elementPrint; 0 when it held none).
    struct Kept {
        uint64_t at = 0;
        os::FileId lockFile;
        uint64_t over = 0;
    };

    // One cookie kept.
    struct Item {
        std::unique_ptr<_zvCookie> cookie;
        std::string document;        // the name of the document it goes into
        std::string requestDomain;   // the host of the request that set it
        bool secureRequest = false;  // that request went over TLS
        Kept kept;
        // Tells this keep of the cookie from a later one (of the same
        // folder).
        uint64_t seq = 0;
    };

    // What a save did with a copy of an item (copies): the item is no longer
    // kept, unless the cookie was kept again since. When the save applied
    // it, a later keep of the same cookie made before that change was
    // published counts as kept after it (at `stamp`, over `after`, the print
    // of the store's element for the cookie then, 0 for none): that change
    // was the process's own, not one a waiting cookie gives way to.
    struct Written {
        uint64_t seq = 0;
        const _zvCookie* cookie = nullptr;  // the copy written
        bool applied = false;               // it did not give way
        uint64_t after = 0;
        uint64_t stamp = 0;
        os::FileId lockFile;
    };

    CookiePending(const CookiePending&) = delete;
    CookiePending& operator=(const CookiePending&) = delete;

    // The cookies kept for the folder: null when there are none and
    // `create` is false, or when memory runs out. Never deleted by the
    // caller.
    static CookiePending* forFolder(const FolderKey& folder, bool create);
    // Whether cookies wait for any folder (one atomic read: what a request
    // looks at before it looks a folder up).
    static bool anyWaiting();
    // Every folder that ever had cookies kept.
    static std::vector<CookiePending*> allFolders();

    // A copy of the cookie (its name, value and attributes); null when
    // memory runs out.
    static _zvCookie* copyOf(const _zvCookie& c);

    const FolderKey& folder() const { return m_folder; }
    // Whether cookies wait, and how many.
    bool waiting() const;
    size_t count() const;
    // Whether the last cookies kept were kept because a wait for the
    // folder's lock ran out (rather than because the lock was lost or
    // refused).
    bool waitRanOut() const;
    // Copies of the cookies kept, in order (for the document `document`,
    // when given); empty when memory runs out. The items stay kept, and so
    // sent, until a save wrote them (forgetWritten).
    std::vector<Item> copies(const std::string* document = nullptr) const;

    // Keeps copies of the cookies of one response to a request for
    // `requestDomain`, meant for the document `document`; `kept[i]` is how
    // cookies[i] is kept (see Item). A Secure cookie from a
    // request that was not secure is not kept (the save would ignore it).
    // The number of older cookies dropped to stay within kMaxCookies goes to
    // `dropped`. False when memory runs out (then nothing of this response
    // is kept). `waitRanOut` says why they are kept (waitRanOut()).
    bool keep(const std::string& document, const char* requestDomain, _zvCookie* const* cookies,
              const Kept* kept, uint32_t count, bool secureRequest, bool waitRanOut,
              uint32_t& dropped);
    // What a save that had the folder's lock did with copies of items.
    void forgetWritten(const std::vector<Written>& written);
    // Hands every item over, in order, and leaves none.
    std::vector<Item> take();

private:
    explicit CookiePending(const FolderKey& folder) : m_folder(folder) {}

    const FolderKey m_folder;
    mutable ZavoraCritSec m_lock;
    std::vector<Item> m_items;
    uint64_t m_nextSeq = 1;
    bool m_waitRanOut = false;
};

}  // namespace zavora
