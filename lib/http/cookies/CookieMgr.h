#pragma once
// The cookie files: one XML document per registrable domain, in a folder or
// in the memory map of the HTTP settings.

#include "core/text/StringBuffer.h"

namespace zavora {

class ClsXml;
class ExtPtrArray;
class LogBase;
class ProgressMonitor;
class _zvCookie;
class _zvCookieJar;
class _zvHashMap;

// Made on the stack for each load or save. The memory mode applies when a
// map is given and the directory is empty or "memory" (any case).
//
// A document holds the cookies of one registrable domain (the Public Suffix
// List's: a.github.io, example.co.uk; see getCookieFilename). Older versions
// named documents by a built-in base-domain rule, which put the sites under
// one public suffix into one document (github_io.xml) and kept some hosts of
// one registrable domain apart (a_city_ca_us.xml); such a document is still
// read for the hosts it served, and its cookies move to the documents of
// today the first time a save for a host of their registrable domain finds
// it (so that a deletion or a value set by any host of the domain reaches
// them), or a load finds it past the bounds.
//
// A cookie folder may be shared by the threads of several processes (see
// CookieFolder): each save reads, changes and writes the store under the
// folder's lock, each document is replaced by a rename of a new file, and
// a reader never waits and sees each document whole. A document that exists
// but cannot be read or parsed, or that is no regular file, is never
// overwritten; an empty one counts as a document without cookies.
//
// A save waits for a lock held elsewhere CookieFolder::kLockWaitMs at most.
// When the wait runs out (or the folder's lock file is replaced while the
// save writes, or is one no writer may lock), the response's cookies are
// kept by the process for the folder (CookiePending): the requests of every
// HTTP object that uses the folder send them as if they were stored, and the
// first use of the folder that has its lock (a save, or a load or an object's
// end that finds it free at once) writes them first, each giving way to any
// change a response made to it since it was kept (the folder's journal of
// changes, CookieFolder), and to nothing else. While they wait because a
// wait ran out, saves into the folder wait a tenth as long.
//
// Within a document a cookie is known by its domain, path and name, kept
// apart whatever bytes they hold: a key whose path (or domain) holds a ','
// is read with the name its element's child tag gives, as a
// document of any version wrote it.
//
// The store is bounded (RFC 6265 section 6.1, RFC 6265bis section 5.7): the
// cookies of one registrable domain (the Public Suffix List's, so that the
// sites under github.io or ac.uk count apart, whichever document holds
// them) are at most kMaxCookiesPerDomain, and the documents of one store (a
// folder, or one memory map) hold at most kMaxCookiesInAll. Past the first,
// the domain's expired cookies go first, then those without Secure, then
// the others, the least recently used first; past the second, the store is
// brought down to kCookiesInAllAfterPurge in one pass, expired cookies
// first, then cookies of the domains that hold the most, in the same order
// (a purge rewrites the documents it takes from, and removes those it
// empties, so it makes room for many cookies at once rather than for one).
// A cookie is used when it is set and when it is sent;
// CookieStoreIndex keeps the order of use in memory, and the store's total
// as a running figure. A cookie that another process or object wrote after
// this process last looked at its document counts as used when the process
// first sees it, after its write: the marks of one object, which know only
// what it sent, never make another's newer cookie the least recently used.
class CookieMgr {
public:
    static constexpr uint32_t kMaxCookiesPerDomain = 150;
    static constexpr uint32_t kMaxCookiesInAll = 3000;
    static constexpr uint32_t kCookiesInAllAfterPurge = 2700;

    CookieMgr() = default;
    virtual ~CookieMgr() = default;

    // Stores the cookies of one response to a request for `domain` in the
    // document of its registrable domain, in order, as one saveCookie after another
    // would, but reading and writing the document once (a document of n
    // cookies and m new ones costs in proportion to n + m). An expired
    // cookie removes its element. Unless `secureRequest` (the response came
    // over TLS), a cookie with Secure is ignored, and so is one whose name is
    // that of a stored Secure cookie whose domain domain-matches its domain
    // (or the reverse) and whose path its path path-matches (RFC 6265bis
    // section 5.7 steps 14 to 16). The document is then bounded, and the
    // store in all. False when no file name can be made, the existing
    // document cannot be loaded, or the write fails; true when there was
    // nothing to write, and when the cookies were kept for a later save (see
    // the class comment). Log context "saveCookies".
    bool saveCookies(const char* cookieDir, _zvHashMap* memory, const char* domain,
                     ExtPtrArray& cookies, bool secureRequest, LogBase& log,
                     ProgressMonitor* monitor);

    // Stores the cookie in the document of the domain's registrable domain
    // (an expired cookie removes its element), as saveCookies for a secure
    // request does. The element of a host-only cookie carries
    // hostOnly="yes"; loadCookieJar reads an element without it as a cookie
    // of its domain and the hosts below it. False when no file name can be
    // made, the existing document cannot be loaded, or the write fails. Log
    // context "saveCookie".
    bool saveCookie(const char* cookieDir, _zvHashMap* memory, const char* domain,
                    _zvCookie& cookie, LogBase& log, ProgressMonitor* monitor);

    // A new jar (owned by the caller) with the unexpired cookies of the
    // domain's document (GetDomainCookiesXml); null when there are none. The document is judged
    // by today's rules: a cookie whose name or value could not be set now
    // (_zvCookie::hasStorableNameValue) is left out, one whose domain is a
    // public suffix goes to that exact host alone (as it would have been
    // set), and past kMaxCookiesPerDomain cookies of one registrable domain
    // those a save would evict first are left out. An element far larger
    // than any cookie is left out unparsed (dropOversizedCookieElements).
    // A document past the bounds (more cookies of one registrable domain, or
    // in all, than the store holds, or such an element) is then trimmed as a
    // save trims it and written back (an older version's document read beside
    // it is moved, as a save moves it), when the folder's lock is free at once
    // and the document unchanged, so that only the first load pays for it.
    // The cookies the process keeps for the folder (see the class comment)
    // are applied over the document's, as their save will apply them.
    _zvCookieJar* loadCookieJar(const char* cookieDir, _zvHashMap* memory, const char* domain,
                                const char* path, LogBase& log);

    // The cookies of the jar (from loadCookieJar for this store and domain)
    // that its last getCookieHeaderValue wrote were used now.
    void noteCookiesSent(const char* cookieDir, _zvHashMap* memory, const char* domain,
                         const _zvCookieJar& jar);

    // Writes the cookies that the process keeps for cookie folders
    // (CookiePending), each folder's after one wait for its lock, a tenth of
    // a save's; what cannot be written (the folder busy, gone, or made again
    // at its path) is dropped, counted in the log ("numLost"). What
    // finalizeLibraryGlobals does as the program ends, so that the cookies a
    // busy folder held back are not lost with the process. True when all
    // were written.
    static bool writeWaitingCookies(LogBase& log);
    // Writes the cookies that the process keeps for the cookie folder
    // `cookieDir` when its lock is free at once (never waiting), as a load
    // or the end of an HTTP object does: what waits is written as soon as
    // the folder is free. Logged only when something is written.
    static void writeWaitingCookiesIfFree(const char* cookieDir, LogBase& log);

    // Loads the domain's document into `xml` (an empty document gives an
    // empty "cookies" root), with the cookies it does not hold of the
    // document an older version named for the domain appended (the copy in
    // the domain's own is the one saved last); false when there is neither,
    // or the domain's own is no regular file or cannot be read or parsed.
    bool GetDomainCookiesXml(const char* cookieDir, _zvHashMap* memory, const char* domain,
                             ClsXml& xml, LogBase& log);

    // The name of the document of the domain's registrable domain (its own
    // when it has none: a public suffix, an address): "example_com.xml" for
    // www.example.com, "a_github_io.xml" for www.a.github.io; false when no
    // name can be made.
    static bool getCookieFilename(const char* domain, StringBuffer& out);
    // The directory, a '/' unless it ends in '/' or '\', and the file name.
    static bool getCookieFilePath(const char* dir, const char* domain, StringBuffer& out);

    // The child tag of a cookie name: "*", "|", "%", "[" and "]" as the words
    // "__ASTERISK__", "__VERTBAR__", "__PCT__", "__LBRACK__", "__RBRACK__";
    // every other byte outside letters, digits, '-', '.' and '_' (and a
    // leading digit, '-' or '.') as "__xHH__". A name whose plain '_' would
    // read back as part of an escape has every '_' written "__x5F__".
    // Replaces `out`.
    static void nameToTag(const StringBuffer& name, StringBuffer& out);
    // The reverse of nameToTag. Replaces `out`.
    static void tagToName(const char* tag, StringBuffer& out);

private:
    static bool isMemoryMode(const char* cookieDir, const _zvHashMap* memory);
    // saveCookies without its log context.
    bool saveBatch(const char* cookieDir, _zvHashMap* memory, const char* domain,
                   _zvCookie* const* cookies, uint32_t count, bool secureRequest, LogBase& log,
                   ProgressMonitor* monitor);
};

}  // namespace zavora
