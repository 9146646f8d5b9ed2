#pragma once
// Helpers shared by the cookie tests: reading a Cookie value, a response's
// cookies saved into a store and a request's Cookie value taken from it
// without a connection, an HTTP object's cookie steps without a network, and the client side of the
// live tests against tests/http/cookie_server.py (the query that asks it for Set-Cookie lines, an
// HTTP object whose jar is in memory or in a folder, and one curl run as the second opinion).

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArray.h"
#include "core/containers/zvHashMap.h"
#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/MimeTestUtil.h"
#include "http/conn/HttpConnection.h"
#include "http/conn/HttpResult.h"
#include "http/cookies/CookieFolder.h"
#include "http/cookies/CookieMgr.h"
#include "http/cookies/zvCookie.h"
#include "http/cookies/zvCookieJar.h"
#include "http/mime/MimeHeader.h"
#include "http/object/ClsHttp.h"
#include "http/request/HttpControl.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace zvtest {

// The "name=value" pairs of a Cookie value, in order, as written.
inline std::vector<std::string> cookiePairs(const std::string& value) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t end = value.find("; ", from);
        parts.push_back(value.substr(from, end == std::string::npos ? end : end - from));
        if (end == std::string::npos) {
            return parts;
        }
        from = end + 2;
    }
}

// The names of the cookies of a Cookie value, in order: none for an empty
// value or "<none>" (the cookie peer's answer to a request without a Cookie
// line).
inline std::vector<std::string> cookieNames(const std::string& value) {
    std::vector<std::string> names;
    if (value.empty() || value == "<none>") {
        return names;
    }
    for (const std::string& pair : cookiePairs(value)) {
        names.push_back(pair.substr(0, pair.find('=')));
    }
    return names;
}

// The number of cookie elements in the text of a cookie document.
inline size_t cookieElements(const std::string& document) {
    size_t n = 0;
    for (size_t at = document.find("<cookie "); at != std::string::npos;
         at = document.find("<cookie ", at + 1)) {
        ++n;
    }
    return n;
}

// The pairs of a Cookie value as written, with each value of more than 16
// bytes written "#N" (its length): "sid=good; big1=#3990".
inline std::string cookieSummary(const std::string& value) {
    std::string out;
    for (const std::string& pair : cookiePairs(value)) {
        const size_t eq = pair.find('=');
        const size_t n = eq == std::string::npos ? 0 : pair.size() - eq - 1;
        out += (out.empty() ? "" : "; ") +
               (n > 16 ? pair.substr(0, eq + 1) + "#" + std::to_string(n) : pair);
    }
    return value.empty() ? std::string() : out;
}

// The cookies of a Cookie value in sorted order: RFC 6265 section 5.4 step
// 2 leaves the order of cookies with paths of one length to the client, and
// curl orders them otherwise than by their creation.
inline std::string sortedCookies(const std::string& value) {
    std::vector<std::string> parts = cookiePairs(value);
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (const std::string& p : parts) {
        out += (out.empty() ? "" : "; ") + p;
    }
    return out;
}

// The cookie folder's lock hook (CookieFolder::setLockHookForTest) for the
// life of the object.
class LockHook {
public:
    explicit LockHook(zavora::CookieFolder::LockHookForTest hook) {
        zavora::CookieFolder::setLockHookForTest(hook);
    }
    ~LockHook() { zavora::CookieFolder::setLockHookForTest(nullptr); }
    LockHook(const LockHook&) = delete;
    LockHook& operator=(const LockHook&) = delete;
};

// The cookies of a response header set by `host` for the request path "/".
inline void responseCookies(const std::string& fields, const char* host, zavora::ExtPtrArray& out,
                            zavora::LogBase& log) {
    zavora::MimeHeader h;
    zavora::StringBuffer clue;
    ASSERT_TRUE(h.loadMimeHeaderText((fields + "\r\n").c_str(), nullptr, 0, clue, log));
    out.m_deleteItems = true;
    zavora::_zvCookie::getCookies(h, out, host, "/", log);
}

// What a request to the host and path sends from the store ("<no jar>" when
// nothing loads), noting the cookies sent as the connection does.
inline std::string sendFrom(const std::string& where, zavora::_zvHashMap* map, const char* host,
                            const char* path, bool secure, zavora::LogBase& log) {
    zavora::CookieMgr mgr;
    zavora::_zvCookieJar* jar = mgr.loadCookieJar(where.c_str(), map, host, path, log);
    if (jar == nullptr) {
        return "<no jar>";
    }
    zavora::StringBuffer value;
    jar->getCookieHeaderValue(host, secure, path, value, log);
    mgr.noteCookiesSent(where.c_str(), map, host, *jar);
    delete jar;
    return str(value);
}

// Saves the cookies of a response header, set by `host` for the request
// path "/" (over TLS when `secure`), into the store at once.
inline bool saveResponse(const std::string& where, zavora::_zvHashMap* map, const char* host,
                         const std::string& fields, bool secure, zavora::LogBase& log) {
    zavora::ExtPtrArray cookies;
    responseCookies(fields, host, cookies, log);
    zavora::CookieMgr mgr;
    return mgr.saveCookies(where.c_str(), map, host, cookies, secure, log, nullptr);
}

// An HTTP object's cookie steps without a network: its settings (the jar in
// `folder`, and the object's own cookie state) and a connection to `host`
// that saves the cookies of a response (HttpConnection::checkSaveCookies)
// and writes the Cookie line of a request (HttpConnection::addCookies), as
// the object's requests do. Each step's log is kept in `log`.
struct CookieObject {
    CookieObject(const std::string& folder, const char* host) {
        control.cookieDir.setString(folder.c_str());
        conn.host.setString(host);
    }

    // The cookie step of a response to a request for "/" carrying the
    // header fields (each ended by CR LF); false when it saved nothing.
    bool respond(const std::string& fields) {
        log.reset();
        const std::string text = "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 0\r\n\r\n";
        zavora::DataBuffer bytes;
        zavora::HttpResult result;
        return bytes.append(text.data(), static_cast<uint32_t>(text.size())) &&
               result.m_responseHeader.loadFromDb(bytes, log) &&
               conn.checkSaveCookies(result, control, "/", log, nullptr);
    }

    // The Cookie value of a request for "/" (empty without a Cookie line).
    std::string cookieLine() {
        log.reset();
        zavora::StringBuffer out;
        zavora::HttpConnection::addCookies(control, conn.host.getString(), false, "/", out, log,
                                           nullptr);
        const std::string line = str(out);
        const std::string head = "Cookie: ";
        if (line.compare(0, head.size(), head) != 0 || line.size() < head.size() + 2) {
            return std::string();
        }
        return line.substr(head.size(), line.size() - head.size() - 2);
    }

    bool logged(const std::string& text) const {
        return log.text().find(text) != std::string::npos;
    }

    zavora::HttpControl control;
    zavora::HttpConnection conn;
    RecordingLog log;
};

// The query that has the cookie peer send each of the Set-Cookie values
// ("?c=<hex>&c=<hex>..."; empty for none).
inline std::string setCookieQuery(const std::vector<std::string>& cookies) {
    std::string q;
    for (const std::string& c : cookies) {
        q += (q.empty() ? "?c=" : "&c=") + toHex(c.data(), c.size());
    }
    return q;
}

// An HTTP object whose jar is in memory ("memory"), or in the folder
// `name`/jar of the test's folder, reading with the limit given.
struct CookieClient {
    CookieClient(bool inFolder, const TempDir& dir, const std::string& name, int readTimeoutMs)
        : http(zavora::ClsHttp::createNew()), folder(inFolder), files(dir.file(name)) {
        http->m_httpControl.readTimeoutMs = readTimeoutMs;
        zavora::XString jar;
        if (inFolder) {
            std::filesystem::create_directories(files + "/jar");
            jar.setFromUtf8((files + "/jar").c_str());
        } else {
            jar.setFromUtf8("memory");
        }
        http->setCookieDir(jar);
    }
    ~CookieClient() { http->decRefCountChecked(); }
    CookieClient(const CookieClient&) = delete;
    CookieClient& operator=(const CookieClient&) = delete;

    // The body of a GET: QuickGetStr for the memory jar, Download to a file
    // for the folder jar. The cookie peer answers the Cookie value it
    // received ("<none>" without one); "<failed>" when the request failed.
    std::string get(const std::string& u) {
        zavora::XString x;
        x.setFromUtf8(u.c_str());
        if (!folder) {
            zavora::XString out;
            return http->QuickGetStr(x, out, nullptr) ? std::string(out.getUtf8()) : "<failed>";
        }
        const std::string path = files + "/body" + std::to_string(++count);
        zavora::XString local;
        local.setFromUtf8(path.c_str());
        if (!http->Download(x, local, nullptr)) {
            return "<failed>";
        }
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    zavora::ClsHttp* http;
    bool folder;
    std::string files;
    int count = 0;
};

// A curl option that resolves host:port to the address.
inline std::string curlResolve(const std::string& host, uint16_t port, const std::string& ip) {
    return " --resolve '" + host + ":" + std::to_string(port) + ":" + ip + "'";
}

// The bodies curl receives for the URLs, fetched in order by one curl run
// (one cookie engine, starting empty, no proxy) with the options (limits,
// resolutions); an empty list when curl is missing, failed, or answered
// another number of bodies.
inline std::vector<std::string> curlBodies(const std::string& options,
                                           const std::vector<std::string>& urls) {
    if (!haveCommand("curl")) {
        return {};
    }
    std::string cmd = "curl -s --noproxy '*' -b '' -w '\\n'" + options;
    for (const std::string& u : urls) {
        cmd += " '" + u + "'";
    }
    bool ok = false;
    std::vector<std::string> lines = splitLines(runCommand(cmd, &ok));
    return ok && lines.size() == urls.size() ? lines : std::vector<std::string>();
}

// Whether another open description holds the lock of the file.
inline bool lockHeldElsewhere(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// Another program holding a cookie folder's lock: flock(1) on its lock file,
// from start (once the lock is held) until stop. flock itself holds it, not
// the command it waits for (-o): stop waits for flock's end only, and a
// sleep that inherited the lock could outlive it for a while on a loaded
// machine.
class FolderLockHolder {
public:
    bool start(const std::string& folder) {
        const std::string lockFile = folder + "/" + zavora::CookieFolder::kLockFileName;
        return m_peer.start({"flock", "-x", "-o", lockFile, "sleep", "60"}) &&
               waitUntil([&] { return lockHeldElsewhere(lockFile); });
    }
    void stop() { m_peer.stop(); }

private:
    PeerProcess m_peer;
};

}  // namespace zvtest
