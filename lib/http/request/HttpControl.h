#pragma once
// The request settings of one HTTP object.

#include <cstdint>

#include "core/buffer/DataBuffer.h"
#include "core/buffer/zvSecureString.h"
#include "core/containers/zvHashMap.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/auth/OAuth1Params.h"
#include "http/cache/CacheControl.h"
#include "http/mime/MimeHeader.h"

namespace zavora {

class ClsCache;
class LogBase;

// Everything a request of one HTTP object needs besides the network
// settings: the default request header, login and password, authentication,
// cookie handling, redirects, time-outs and size limits, the response-cache
// settings and the response cache itself. The HTTP object embeds one and
// passes it to every operation of the HTTP engine.
//
// No lock of its own: every access happens under the owning HTTP object's
// lock. Apart from the password, the fields are read and written directly.
class HttpControl {
public:
    // The defaults below; creates the response cache (file locking on, no
    // roots, no levels) and the four default header fields.
    HttpControl();
    // Wipes the OAuth secrets, nonce, signature and RSA key and the password
    // with its key, then releases the cache.
    virtual ~HttpControl();
    HttpControl(const HttpControl&) = delete;
    HttpControl& operator=(const HttpControl&) = delete;

    // Appends the deciphered password to out (marked secure); false when it
    // cannot be deciphered.
    bool getPassword(StringBuffer& out, LogBase& log);
    // Enciphers the text as the new password.
    bool setPassword(XString& password, LogBase& log);
    bool setPasswordSb(const StringBuffer& password, LogBase& log);

    // A group "HttpOptions" with the options under their names.
    void logHttpOptions(LogBase& log);

    // Key with which the password is enciphered in memory.
    DataBuffer passwordKey;
    // Login password, enciphered.
    zvSecureString password;
    // A default "Content-Type" field with a non-empty value is set; only then
    // does the quick-request header carry the default header's Content-Type.
    bool defaultContentTypeSet = false;
    // The caller removed the default "Content-Encoding" header.
    bool contentEncodingRemoved = false;
    CacheControl cacheControl;
    // The response cache; this object holds one reference (null only when
    // memory ran out at construction).
    ClsCache* cache = nullptr;
    // Cookies kept in memory when cookieDir is "memory".
    _zvHashMap memoryCookies;
    // A response that set cookies may still be stored in the response cache.
    bool allowCookieResponseCaching = false;
    // Only logged with the options.
    int32_t unavailableRetryCount = 0;
    int32_t unavailableRetryWaitMs = 2000;
    // Verb used to follow a 302 in a full request.
    StringBuffer redirectVerb;
    // Quick requests write a Host line.
    bool addHostHeader = true;
    // Byte offset from which a quick GET asks for the rest.
    int64_t resumePoint = 0;
    // Default request header fields (HTTP mode).
    MimeHeader defaultHeader;
    // Percent done follows the response body; off: the sending of the
    // request.
    bool percentDoneOnReceive = true;
    // Ask for gzip content coding.
    bool allowGzip = true;
    // File that receives the body of full requests instead of memory.
    StringBuffer streamResponseBodyPath;
    // Authentication method chosen by the caller ("oauth1" selects OAuth
    // 1.0a).
    StringBuffer authMethod;
    XString login;
    // The origin (scheme, host, port) for which the login and the password
    // were taken from a URL's user information: they serve that origin
    // alone, in this request and later ones. An empty host: the caller's
    // own login and password, which serve the origin each request starts at.
    StringBuffer loginOriginHost;
    int32_t loginOriginPort = 0;
    bool loginOriginTls = false;
    // The run's credential scope, not settings of the caller: set by a
    // request driver for each exchange of its run, and cleared when the run
    // ends. The exchange goes to another origin than the one the login and
    // password serve (no Basic line from them, no answer to a 401), and than
    // the one the run started at (no bearer token, no OAuth 1.0a line, no
    // Authorization field of the default header or of the request: the
    // caller gave them for the request it made). A redirect never changes
    // the caller's settings themselves.
    bool withholdLogin = false;
    bool withholdAuthorization = false;
    // Domain of an NTLM login.
    XString loginDomain;
    OAuth1Params oauth1;
    // OAuth 2.0 access token for "Authorization: Bearer ".
    XString bearerToken;
    // Copied into the folding switch of a request's header before it is
    // written.
    bool allowHeaderFolding = true;
    // Directory of cookie files, or "memory".
    StringBuffer cookieDir;
    bool sendCookies = true;
    bool saveCookies = true;
    // Longest URL a quick request accepts.
    int32_t maxUrlLen = 2000;
    // Largest response body accepted, before and after decoding; 0 is no
    // limit for a file and 256 MiB for a body kept in memory.
    int64_t maxResponseSize = 0;
    // The folder a file download writes a plain local name into, through
    // this descriptor (owned by the HTTP object; see ClsHttp::
    // setDownloadFolder); -1: local names are paths.
    int downloadFolderFd = -1;
    // Idle time-out while reading a response.
    int32_t readTimeoutMs = 60000;
    // Follow 301, 302, 303, 307 and 308.
    bool followRedirects = true;
    // The default header holds a signature made for the request's host (an
    // S3 request): a redirect to another origin is refused, so the
    // signature and its access key id never reach that host.
    bool signedForHost = false;
    // When set, a response of another Content-Type fails.
    StringBuffer requiredContentType;
    // A quick request only builds its header into lastBuiltRequestHeader.
    bool buildRequestOnly = false;
    StringBuffer lastBuiltRequestHeader;
    // The current connection runs through a CONNECT tunnel.
    bool useConnectTunnel = false;
    // The start line uses the strict percent-encodings.
    bool strictUrlEncoding = false;
};

}  // namespace zavora
