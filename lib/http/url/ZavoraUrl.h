#pragma once
// URL splitting and the small URL operations of the HTTP engine.

#include <cstdint>

#include "core/text/StringBuffer.h"

namespace zavora {

class LogBase;

// Stateless holder of the URL operations (which are free functions).
class ZavoraUrl {
public:
    virtual ~ZavoraUrl() = default;
};

// Splits a URL text into host (lower case, IPv6 brackets and zone id
// removed), port (80, or 443 for https:// and wss://, unless the text gives
// one of 1 or more), login and password of a user-information part, path,
// query (without "?") and fragment (without "#"). The host is the one RFC 3986
// reads: the authority ends at the first '/', '?' or '#', and the user
// information is what stands before its last '@'. A text without a scheme
// is host[:port] and a path; a port of 0 or of letters keeps the default.
// All outputs are cleared first. False for a null text, and for a URL whose
// host could be read as another host than the one taken here: a host that is
// neither an address nor a host name (readHostText: '%', '&', '=', a backslash,
// blanks, control characters ...), brackets that hold anything but an IPv6
// address, an authority holding a backslash, a blank or a control character,
// or a port above 65535; `host` then holds the host as written and the other
// outputs stay cleared. Also false, with every output cleared, for a text
// that urlSchemeRefusal refuses. With a log, the reason is logged as an
// error. The host is lower-cased in its ASCII letters only.
bool crackUrl(const char* url, StringBuffer& host, int32_t& port, StringBuffer& login,
              StringBuffer& password, StringBuffer& path, StringBuffer& query,
              StringBuffer& fragment, bool& ipv6, LogBase* log);

// The URL text as a log may show it: the password of its user information
// (what follows the first ':' before the last '@' of the authority, read as
// crackUrl reads it) replaced by "***". `out` is replaced.
void urlForLog(const char* url, StringBuffer& out);
// Logs the URL under `name` as urlForLog writes it.
void logUrl(LogBase& log, const char* name, const char* url);

// Why the text's scheme refuses it, or null: a scheme followed by '/' that is
// none of http, https, ws, wss, ftp and file ("The URL's scheme is not one
// this library speaks."), one of them not followed by "//" ("///" for file)
// as in "https:/host/" or "https:host", or, in a text without a scheme, a
// colon that a port number does not follow ("The URL's port is not a decimal
// number."): a standard parser reads a scheme there, never a host named after
// it. A one-letter name before the colon is a drive ("c:/dir").
const char* urlSchemeRefusal(const char* url);

// The absolute URL of `reference` relative to `base` (used for redirects).
// Always succeeds; `out` is replaced.
void joinUrl(const char* base, const char* reference, StringBuffer& out);

// Removes "/./" and "/../" segments in place (at most 100 "/../" removals;
// a "/../" that would climb above the host is dropped).
void normalizeUrlPath(StringBuffer& url);

// The registrable domain of a host name, which names the host's cookie file
// (www.example.com gives example.com, a.example.co.uk gives example.co.uk);
// one trailing '.' is ignored. A host that the connect reads as an address
// (readHostAddress, any spelling: "0x7f.0.0.1") is its own base domain, in
// its standard form ("127.0.0.1"). `out` is replaced.
void getBaseDomain(const char* host, StringBuffer& out);

// Scheme, lower-cased host, non-default port and path of a URL, as the base
// string URI of an OAuth 1.0a signature. False when the text does not begin
// with "http:" or "https:" (any case) or cannot be split.
bool normalizeOAuthUrl(const char* url, StringBuffer& out);

}  // namespace zavora
