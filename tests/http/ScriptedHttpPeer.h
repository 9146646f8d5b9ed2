#pragma once
// The scripted python HTTP peer (tests/http/scripted_http_server.py) of the
// driver tests: cases built from response texts, started on a free port,
// and the record of what each request sent.

#include <map>
#include <string>
#include <vector>

#include "support/Hex.h"
#include "support/Peer.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace zvtest {

inline std::string hexOf(const std::string& s) { return toHex(s.data(), s.size()); }
// A step sending the bytes at once.
inline std::string sendStep(const std::string& bytes) {
    return "[\"send\", \"" + hexOf(bytes) + "\"]";
}
// A step sending the contents of a file (for bodies too large to script).
inline std::string sendFileStep(const std::string& path) {
    return "[\"sendfile\", \"" + path + "\"]";
}
inline std::string redirectStep(int code, const std::string& location) {
    return sendStep("HTTP/1.1 " + std::to_string(code) + " Moved\r\nLocation: " + location +
                    "\r\nContent-Length: 0\r\n\r\n");
}
inline std::string okStep(const std::string& body, const std::string& fields = "") {
    return sendStep("HTTP/1.1 200 OK\r\n" + fields +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// A peer started with its cases; the record file lists what it received.
struct ScriptedHttpPeer {
    bool start(const std::map<std::string, std::string>& cases) {
        std::string json = "{";
        for (const auto& [path, steps] : cases) {
            // A sequence case is an object; plain steps become a list.
            const std::string value = steps[0] == '{' ? steps : "[" + steps + "]";
            json += (json.size() > 1 ? ",\n" : "") + std::string("\"") + path + "\": " + value;
        }
        json += "}";
        const std::string file = dir.write("cases.json", json);
        proc.logPath = dir.file("server.log");
        std::vector<std::string> argv = {
            "/usr/bin/python3",
            zvtest::sourceDir() + "/tests/http/scripted_http_server.py",
            "{port}",
            file,
            dir.file("record.jsonl"),
            "--host",
            host};
        if (!certPem.empty()) {
            argv.insert(argv.end(), {"--tls", certPem, keyPem});
        }
        return proc.startListening(argv, host);
    }
    std::string record() const { return TempDir::read(dir.file("record.jsonl")); }
    int count(const std::string& needle) const {
        int n = 0;
        for (const std::string& l : splitLines(record())) {
            n += l.find(needle) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    // The peer's origin ("http://127.0.0.1:port", or https and its host).
    std::string origin() const {
        return (certPem.empty() ? "http://" : "https://") + host + ":" +
               std::to_string(proc.port());
    }
    std::string url(const std::string& path) const { return origin() + path; }
    TempDir dir;
    PeerProcess proc;
    // Set before start: the loopback address it listens on, and the
    // certificate chain and key (PEM files) of an HTTPS peer.
    std::string host = "127.0.0.1";
    std::string certPem;
    std::string keyPem;
};

}  // namespace zvtest
