#pragma once
// The cookie files: one XML document per base domain, in a folder or in the
// memory map of the HTTP settings.

#include "core/text/StringBuffer.h"

namespace zavora {

class ClsXml;
class LogBase;
class ProgressMonitor;
class _zvCookie;
class _zvCookieJar;
class _zvHashMap;

// Made on the stack for each load or save. The memory mode applies when a
// map is given and the directory is empty or "memory" (any case). Saves of one
// file are serialised under a process-wide lock per path and written through
// a temporary file and a rename, so a crash never leaves a broken document;
// a document that exists but cannot be read or parsed is never overwritten.
class CookieMgr {
public:
    CookieMgr() = default;
    virtual ~CookieMgr() = default;

    // Stores the cookie in the document of the domain's base domain (an
    // expired cookie removes its element). The element of a host-only cookie
    // carries hostOnly="yes"; loadCookieJar reads an element without it as a
    // cookie of its domain and the hosts below it. False when no file name
    // can be made, the existing document cannot be loaded, or the write
    // fails.
    bool saveCookie(const char* cookieDir, _zvHashMap* memory, const char* domain,
                    _zvCookie& cookie, LogBase& log, ProgressMonitor* monitor);

    // A new jar (owned by the caller) with the unexpired cookies of the
    // domain's document; null when there are none.
    _zvCookieJar* loadCookieJar(const char* cookieDir, _zvHashMap* memory, const char* domain,
                                const char* path, LogBase& log);

    // Loads the domain's document into `xml`; false when there is none or it
    // cannot be parsed.
    bool GetDomainCookiesXml(const char* cookieDir, _zvHashMap* memory, const char* domain,
                             ClsXml& xml, LogBase& log);

    // "example_com.xml" for www.example.com; false when no name can be made.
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
};

}  // namespace zavora
