#pragma once
// What the files of CookieMgr (CookieMgr.cpp, CookieMgr_Document.cpp,
// CookieMgr_Model.cpp, CookieMgr_Store.cpp, CookieMgr_Legacy.cpp) and those
// of the waiting cookies (CookiePending_Write.cpp) share, section by section
// from the bottom up: the names and places of documents, reading and writing
// a document, the element codec; the document model and the process's look
// at a document; the store's changes and bounds; the documents of an older
// version; the waiting cookies. Not for use outside lib/http/cookies.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/RefPin.h"
#include "core/text/StringBuffer.h"
#include "http/cookies/CookieFolder.h"
#include "http/cookies/CookiePending.h"
#include "http/cookies/CookieStoreIndex.h"

namespace zavora {

class ClsXml;
class LogBase;
class _zvCookie;
class _zvCookieJar;
class _zvHashMap;

namespace cookiemgr {

// One reference to an XML object (from ClsXml::createNew, GetChild,
// newChildAsCls ...), released when the holder goes.
using XmlRef = RefPin<ClsXml>;

// ============================================================================
// Names and places of documents (CookieMgr_Document.cpp)
// ============================================================================

// The domain normalised (normalizeCookieDomain), without one leading '.'.
void bareDomain(const char* domain, StringBuffer& out);

// The file name of the documents of `base`: every '.' as '_', then ".xml";
// false for an empty base.
bool fileNameOf(const StringBuffer& base, StringBuffer& out);

// The buffer's bytes as a view.
inline std::string_view viewOf(const StringBuffer& sb) { return {sb.getString(), sb.getSize()}; }

// One cookie document of a store: its name (the map key, or the file name in
// the folder) and, for the log, where it is.
struct DocTarget {
    bool memMode = false;
    std::string name;
    StringBuffer target;  // the map key, or the file path
};

// Where the document `name` is: the map key, or the file's path.
void locateDocument(const char* cookieDir, bool memMode, const std::string& name, DocTarget& doc);

// The document of `dom` (normalised). Logs as the save and load steps
// always have; false when no name can be made.
bool findDocument(const char* cookieDir, bool memMode, const StringBuffer& dom, DocTarget& doc,
                  const char* saveError, const char* saveDataName, LogBase& log);

// The name of the document of the domain, as the loader finds it; empty
// when none can be made.
std::string documentNameOf(const char* domain);

// ============================================================================
// Reading and writing a document (CookieMgr_Document.cpp)
// ============================================================================

// Parses a document's text into `xml`. An empty text (or one of white space
// alone: what a writer of an older version that died half-way leaves) is an
// empty document; false when the text is no cookie document (its root is
// not "cookies", which is what the lenient parser makes of text that is no
// XML).
bool parseDocumentText(ClsXml& xml, StringBuffer& text, LogBase& log, uint32_t* numCut = nullptr);

// Reads and parses the document into `xml`, its file's stamp into `stamp`
// and the number of elements left out unparsed into `numCut` (when given):
// Loaded, Missing, or Refused or Failed (a document that is no regular file,
// or cannot be read or parsed; logged). Without a folder, a file mode's
// document is Missing.
CookieFolder::Read readDocumentXml(const DocTarget& doc, _zvHashMap* memory, CookieFolder* folder,
                                   ClsXml& xml, os::FileStamp& stamp, LogBase& log,
                                   uint32_t* numCut = nullptr);

// Loads the document into `xml` for a change (an empty "cookies" root when
// there is none yet), its file's stamp into `stamp`; false (logged) when it
// exists but cannot be read or parsed: such a document is never replaced.
bool loadExistingDocument(ClsXml& xml, const DocTarget& doc, _zvHashMap* memory,
                          CookieFolder* folder, os::FileStamp& stamp, LogBase& log);

// Writes the document back (a file through CookieFolder::writeDocument,
// whose stamp goes to `stamp`); false (logged) when that fails.
bool storeDocument(ClsXml& xml, const DocTarget& doc, _zvHashMap* memory, CookieFolder* folder,
                   os::FileStamp& stamp, LogBase& log);

// ============================================================================
// The element codec (CookieMgr_Document.cpp)
// ============================================================================

// The identity of a cookie in the store: its domain, path and name, kept
// apart whatever bytes they hold (the first two each after its length).
std::string cookieId(std::string_view domain, std::string_view path, std::string_view name);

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
                         StringBuffer& path, StringBuffer& name);

// The registrable domain a cookie's bounds count in: that of its domain
// (one leading '.' ignored), so that the sites under one public suffix
// (a.github.io, b.github.io) are bounded apart, as browsers bound them.
// Lookups repeat within a document; `cache` keeps them.
const std::string& boundGroupOf(std::string_view domain,
                                std::unordered_map<std::string, std::string>& cache);

// What a "cookie" element holds besides its key, as the layout of a cookie
// document says: "v", "expire", "priority", "secure", "hostOnly" ("maxAge"
// and "discard" for version 1 only), the name from its first child's tag
// and the value from that child's text. Read in one place
// (readElementFields), written in one (writeElementFields): what the one
// writes the other reads back, and a cookie and its print are both made of
// what was read.
struct ElementFields {
    int32_t version = 0;
    StringBuffer expire;
    StringBuffer priority;
    int32_t maxAge = 0;
    bool secure = false;
    bool discard = false;
    bool hostOnly = false;
    StringBuffer name;
    StringBuffer value;

    ElementFields() = default;
    ElementFields(const ElementFields&) = delete;
    ElementFields& operator=(const ElementFields&) = delete;
    ~ElementFields() { value.secureClear(); }
    // Back to no fields (the value wiped).
    void clear();
};

// Reads the element's fields into `f`; false when it has no child (no
// cookie in it).
bool readElementFields(ClsXml& el, ElementFields& f);
// Writes the cookie into the element, as the layout says. A `fresh` element
// has no attributes but its key yet, nor a child.
bool writeElementFields(ClsXml& el, const _zvCookie& cookie, bool fresh, LogBase& log);
// The cookie of the fields of an element whose domain and path
// readElementIdentity gave; null when memory runs out. The caller owns it.
_zvCookie* cookieOf(const ElementFields& f, const StringBuffer& domain, const StringBuffer& path);
// readElementFields, then cookieOf; null when the element has no child.
_zvCookie* cookieFromElement(ClsXml& el, const StringBuffer& domain, const StringBuffer& path);

// A print of the cookie `id` whose element holds the fields: the same for the
// same cookie, another for another value or attribute (a 64-bit hash). Never
// 0.
uint64_t printOf(const std::string& id, const ElementFields& f);
// readElementFields, then printOf.
uint64_t elementPrint(ClsXml& el, const std::string& id);

// RFC 6265bis section 5.7 step 16: whether a cookie from a request that was
// not secure would shadow a Secure cookie of its name whose domain is
// `theirDomain` and path `theirPath`: one domain domain-matches the other
// (one leading '.' of either ignored), and the cookie's path path-matches
// theirs.
bool shadowsSecure(const _zvCookie& c, const char* theirDomain, const char* theirPath);

// ============================================================================
// The document model (CookieMgr_Model.cpp)
// ============================================================================

// cookieId of the cookie's domain, path and name.
std::string cookieIdOf(const _zvCookie& c);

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
    bool written = false;  // `set` is written into `el` (applyTo)
    uint64_t mark = 0;     // last use (CookieStoreIndex)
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
    ~DocModel();

    // Reads the root's "cookie" children, and their marks of use from the
    // index when given.
    void readElements(ClsXml& root, CookieStoreIndex* index, const std::string& doc);
    // Reads the marks of use of the entries not set again.
    void readMarks(CookieStoreIndex& index, const std::string& doc);

    // Appends the entry to the lookups (of a document with one cookie twice,
    // the first is the one a save finds).
    void add(Entry&& e);

    // The entry of the cookie, unless it is removed; null otherwise.
    Entry* live(const std::string& id);

    // Sets the cookie (of identity `id`): its entry, or a new one at the end.
    void set(const _zvCookie& c, std::string id);

    // Takes in the cookie of another document's entry (`c` made from its
    // element, kept alive by the caller until applyTo): a new entry at the
    // end, its key as it was written.
    void adopt(const Entry& from, const _zvCookie& c, uint64_t mark);

    // Removes the cookie `id`; false when the document does not hold it.
    bool remove(const std::string& id);
    // Removes every cookie of the identities (a purge's, a bound's); the
    // number removed. The one way a set of cookies leaves a document.
    size_t removeAll(const std::unordered_set<std::string>& ids);
    // Whether the document holds nothing now.
    bool empty() const;

    // The print of what the entry's element holds (elementPrint), once
    // written when a cookie is set into it; 0 before.
    uint64_t printOf(Entry& e);
    // The print of what the document holds for the cookie `id`; 0 for none.
    uint64_t printOfId(const std::string& id);

    // RFC 6265bis section 5.7 step 16: a live Secure cookie of the same name
    // that the cookie would shadow (shadowsSecure).
    bool shadowsSecureCookie(const _zvCookie& c) const;

    // Keeps each registrable domain within `limit` cookies, removing the
    // others in the order of EvictionRank. The number removed.
    size_t bound(size_t limit);
    // Whether a registrable domain holds more than `limit` cookies.
    bool pastBound(size_t limit) const;

    // Applies the entries to the document: removed elements detached, set
    // ones rewritten, new ones appended (each entry then holds its element).
    // False when memory runs out.
    bool applyTo(ClsXml& root, LogBase& log);

    // The cookies in the order the document now holds them, as the index
    // keeps them, and the marks of the cookies set now.
    void cookiesInOrder(std::vector<CookieStoreIndex::Cookie>& out,
                        std::unordered_map<std::string, uint64_t>& marks) const;
};

// Tells the index what the document now holds.
void recordDocument(CookieStoreIndex& index, const DocTarget& doc, const DocModel& model,
                    const os::FileStamp& stamp);

// The cookies of the document `doc` (count of them, their identities by
// position) that were changed since the process last looked at it (by a
// response of any process or object: the folder's journal says which, from
// the folder's `view` now; where it cannot, the prints that the look kept
// do, printAt being asked only then). None at the first look: the process
// knows nothing of what came before. What such a cookie is counts as used
// when the process first sees it.
std::vector<std::string> changedSinceLastLook(CookieStoreIndex& index, CookieFolder& folder,
                                              const std::string& doc,
                                              const CookieFolder::View& view, size_t count,
                                              const std::function<const std::string&(size_t)>& idAt,
                                              const std::function<uint64_t(size_t)>& printAt);

// ============================================================================
// The store's changes and bounds (CookieMgr_Store.cpp)
// ============================================================================

// Brings a folder's index up to date with its files when the folder changed
// since the index last saw it (another process saved, or anything else
// changed its entries): documents the index does not know, or that changed
// since it read them, are read again, and documents gone are forgotten.
// Under the folder's locks. The document `saving` is left to the save that
// reads it anyway. False when the folder could not be looked at (the index
// is then as it was).
bool refreshFolderIndex(CookieStoreIndex& index, CookieFolder& folder, const std::string& saving);

// The store's purge, chosen: past CookieMgr::kMaxCookiesInAll in all (the
// running figure of the index), the cookies that bring it down to
// kCookiesInAllAfterPurge (CookieStoreIndex::victims); none within it.
CookieStoreIndex::Victims purgeChoice(CookieStoreIndex& index);

// Keeps the store within CookieMgr::kMaxCookiesInAll (purgeChoice). Each
// document a purge takes from is read and written again, and a store at its
// bound that took one new cookie in each response would pay that for every
// one of them: the purge makes room for many at once.
void boundTheStore(const char* cookieDir, _zvHashMap* memory, bool memMode, CookieFolder* folder,
                   CookieStoreIndex& index, LogBase& log);

// The cookies of one response, as a save applies them.
struct Batch {
    _zvCookie* const* cookies;
    uint32_t count;
    const std::vector<bool>* toDelete;  // the expired ones, by position
    bool secureRequest;
    // For cookies that waited, by position: how each was kept
    // (CookiePending::Item::kept). Null for a response's.
    const CookiePending::Kept* kept = nullptr;
    // For cookies that waited: the folder's journal of changes, as the use
    // that writes them found it (null when it could not be read).
    const CookieFolder::Changes* changes = nullptr;
    // Out, when given, by position, once the change is written: whether
    // each was applied (did not give way), and the print of what the
    // document then holds for it (CookiePending::Written).
    CookiePending::Written* settled = nullptr;
};

// What applyCookie did with a cookie.
enum class Applied {
    Set,
    Deleted,        // an expired cookie removed the stored one
    NothingThere,   // an expired cookie of which nothing was stored
    SecureIgnored,  // a Secure cookie from a request that was not secure
    Shadowing,      // it would shadow a Secure cookie (from a request that was not secure)
    GaveWay,        // it waited, and the store changed it since
};

// A cookie that waited: how it was kept, and what the folder's journal
// says now (null: nothing).
struct Waited {
    const CookiePending::Kept& kept;
    const CookieFolder::Changes* changes;
    const std::string& document;
};

// Whether a cookie that waited gives way to what became of it since it was
// kept (see CookiePending): a change a response made to it since (the
// journal's), or, where the journal cannot tell, anything else than it held
// then. A cookie the store no longer holds, with no change since, was
// evicted, purged or trimmed: no change it gives way to.
bool givesWay(DocModel& model, const std::string& id, const Waited& waited);

// The one rule by which a cookie of a response changes a document: what a
// save writes (changeDocument) and what a load shows of the cookies that wait
// (applyWaitingCookies). Unless the request was secure, a Secure cookie is
// ignored and so is one that would shadow a stored Secure cookie (RFC 6265bis
// section 5.7 steps 14 to 16). A cookie that waited (`waited` not null)
// gives way when givesWay says so, unless this change itself set it
// already. Otherwise an expired cookie removes the stored one and any other
// is set.
// A set or a deletion (of a stored cookie or not) is noted in `journal`,
// when given, as a change of the cookie in the document `document`.
Applied applyCookie(DocModel& model, const _zvCookie& c, bool expired, bool secureRequest,
                    const Waited* waited, CookieFolder* journal = nullptr,
                    const std::string* document = nullptr);

// What a change of a document came to.
enum class Change {
    Done,
    Failed,    // logged; the document as it was
    LockLost,  // the folder's lock file was replaced meanwhile: nothing written
};

// Loads the document (an empty one when there is none yet) and applies the
// batch to it (changeDocument): each cookie set or deleted is noted in the
// folder's journal of changes; then the document is bounded, written back
// when anything changed (or `rewrite`), and the index learns of it.
Change loadAndChange(const DocTarget& doc, const Batch& batch, bool rewrite, _zvHashMap* memory,
                     CookieFolder* files, CookieStoreIndex* index, LogBase& log);

// Writes what `model` changed in the document loaded into `xml` (read in
// the version `read`) and tells the index; when the change left it without
// any element, the document goes (the index forgets it) rather than being
// written empty: a purge of many sites of one cookie each would leave as
// many empty documents, which every process's next look at the folder
// reads. The document's new stamp goes to `written`. False (logged) when it
// could not be written.
bool storeChanged(const DocTarget& doc, ClsXml& xml, DocModel& model, const os::FileStamp& read,
                  os::FileStamp& written, _zvHashMap* memory, CookieFolder* folder,
                  CookieStoreIndex* index, LogBase& log);

// Removes the cookies `ids` from the document (DocModel::removeAll, as the
// bound before an older version's document moves does) and writes it
// (storeChanged): the purge's eviction.
void removeFromDocument(const DocTarget& doc, ClsXml& xml, DocModel& model,
                        const std::unordered_set<std::string>& ids, const os::FileStamp& read,
                        _zvHashMap* memory, CookieFolder* folder, CookieStoreIndex* index,
                        LogBase& log);

// After a save into a folder: the store is bounded, and the index notes the
// folder as this process left it, so that the next save looks at the files
// again only when someone else changed them.
void finishFolderSave(const char* cookieDir, CookieFolder& folder, CookieStoreIndex* index,
                      bool indexCurrent, LogBase& log);

// Whether the document loaded into `xml` holds more cookies than the store
// does: more than kMaxCookiesInAll, or more than kMaxCookiesPerDomain of one
// registrable domain (expired ones counted, as a save counts them).
bool pastTheBounds(ClsXml& xml);

// The folder's lock for a load that met a document past the bounds, taken
// only when it is free at once: a load never waits for it (false, logged,
// when another holder has it; a later load does the work).
bool lockForLoad(CookieFolder& folder, const char* cookieDir, LogBase& log);

// A document past the bounds that a load met (one an older version or
// another program wrote: saves keep documents within them) is trimmed as a
// save would trim it (in `xml` too) and written back (always when
// `rewrite`: elements were left out unparsed), so that the later loads of
// every process read a bounded document. Only when the folder's lock is
// free at once and the document is still the one read; otherwise a save
// (which trims) came meanwhile, or a later load does it.
void trimLoadedDocument(const char* cookieDir, const char* domain, ClsXml& xml,
                        const os::FileStamp& stamp, bool rewrite, LogBase& log);

// ============================================================================
// Documents of an older version (CookieMgr_Legacy.cpp)
// ============================================================================

// Appends to the document `own` the cookies of the document `old` (one an
// older version named) whose domain the host `dom` (normalised)
// domain-matches and that `own` does not hold: the copy in `own` is the one
// saved last. (The others of an older document go to other sites.) False
// when memory runs out.
bool mergeLegacyCookies(ClsXml& own, ClsXml& old, const StringBuffer& dom, LogBase& log);

// Under the folder's locks, before a save for `dom` (normalised) into the
// document `current`: the cookies of the documents an older version kept
// cookies of its registrable domain in (that of the host `dom`, those named
// by a domain above the registrable one and those named by another of its
// hosts, as the older version named them by its built-in base-domain rule)
// move to the documents they belong in today, each to that of its domain's
// registrable domain, so that each cookie is found, replaced and deleted in
// one document, whichever host of the domain sets or deletes it. Each such
// document moves at once (the sites under github.io each get theirs),
// bounded first as the store is (no more than it keeps is written), written
// first where the cookies go, then where they left: a copy already in its
// new document is the newer one, the old copy is dropped. What an older
// version sent to none of its hosts (sentFromLegacyDocument), and what
// belongs in the old document itself, stays; a document left empty goes. A
// document that cannot be read, or one that cannot take the cookies, keeps
// them.
void moveLegacyCookies(const char* cookieDir, _zvHashMap* memory, bool memMode,
                       CookieFolder* folder, CookieStoreIndex* index, const StringBuffer& dom,
                       const std::string& current, LogBase& log);

// The document an older version kept the cookies of a host in, as a load
// reads it beside the host's document of today.
struct LegacyRead {
    XmlRef xml;                  // empty when there is none or it cannot be read
    std::string name;            // its name
    bool pastTheBounds = false;  // pastTheBounds, or elements were left out unparsed
};

// The document an older version kept the cookies of `dom` (normalised) in
// under another name than `current` (findLegacyDocument), parsed; an empty
// holder when there is none or it cannot be read (a reader carries on
// without it).
LegacyRead readLegacyDocument(const char* cookieDir, bool memMode, _zvHashMap* memory,
                              CookieFolder* folder, const StringBuffer& dom,
                              const std::string& current);

// An older version's document `legacy` that a load for `dom` (normalised)
// met past the bounds is moved as a save for `dom` moves it
// (moveLegacyCookies), so that only the first load pays for it. Only when
// the folder's lock is free at once (lockForLoad); true when it was taken
// (the documents are then to be read again).
bool moveLoadedLegacyDocument(const char* cookieDir, const StringBuffer& dom,
                              const std::string& current, const std::string& legacy, LogBase& log);

// ============================================================================
// The waiting cookies (CookiePending_Write.cpp)
// ============================================================================

// Writes every cookie the process keeps for the folder (writeEarlier),
// each kept (and so sent) until its document is written; false when the
// folder's lock was lost, the rest still kept.
bool writeAllEarlier(const char* cookieDir, CookiePending& pending, CookieFolder& folder,
                     CookieStoreIndex* index, LogBase& log);

// The response's cookies could not be written into the open folder (its
// lock was held elsewhere past the wait, `waitRanOut`, or lost, or its lock
// file refused): the process keeps them (CookiePending) until a use of the
// folder has the lock. `kept` (by position in the batch) is how each is
// kept. False (logged) when memory runs out.
bool keepForLater(CookieFolder& folder, const DocTarget& doc, const StringBuffer& dom,
                  const Batch& batch, const CookiePending::Kept* kept, bool waitRanOut,
                  LogBase& log);

// The cookies the process keeps for the open folder; null when none wait.
CookiePending* waitingFor(CookieFolder& folder);

// The cookies that the process keeps for the open folder and that belong to
// the document `docName`, applied to the document loaded into `xml` (in
// memory only) as their write will apply them (applyCookie), and the
// document then bounded as the save bounds it. False when memory runs out.
bool applyWaitingCookies(ClsXml& xml, CookieFolder& folder, const std::string& docName,
                         CookieStoreIndex* index, LogBase& log);

// Under the folder's lock (taken by the caller): the folder's index brought
// up to date, what waits for it written (writeAllEarlier), the store
// bounded. False when not all could be written.
bool writeWaitingUnderLock(const char* cookieDir, CookiePending& pending, CookieFolder& folder,
                           LogBase& log);

}  // namespace cookiemgr

}  // namespace zavora
