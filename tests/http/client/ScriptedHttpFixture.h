#pragma once
// A test fixture around the scripted python peer
// (tests/http/scripted_http_server.py): an HTTP object, the peer started with
// a table of request paths and their steps, and the requests it recorded.
// Beside it, what the HTTP object tests share: an object held for a test or
// a row of a table, and its error text.

#include <gtest/gtest.h>
#include <strings.h>

#include <map>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/text/XString.h"
#include "http/object/ClsHttp.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace zvtest {

using namespace zavora;

inline std::string hexOf(const std::string& s) { return zvtest::toHex(s.data(), s.size()); }
inline std::string send(const std::string& bytes) { return "[\"send\", \"" + hexOf(bytes) + "\"]"; }
inline std::string reply(int code, const std::string& body, const std::string& fields = "") {
    return "[\"readbody\"], " +
           send("HTTP/1.1 " + std::to_string(code) + " X\r\n" + fields +
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// A JSON string starting at text[i] (after the opening quote), decoded; the
// peer writes latin-1 heads, so \u00XX stands for one byte.
inline std::string jsonString(const std::string& text, size_t i) {
    std::string out;
    while (i < text.size() && text[i] != '"') {
        char c = text[i++];
        if (c != '\\') {
            out += c;
            continue;
        }
        char e = text[i++];
        switch (e) {
            case 'r':
                out += '\r';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'u':
                out += static_cast<char>(std::stoi(text.substr(i, 4), nullptr, 16));
                i += 4;
                break;
            default:
                out += e;
        }
    }
    return out;
}

// The text of the object's last error.
inline std::string errorText(ClsHttp& http) {
    XString x;
    http.getErrorLogText(x);
    return x.getUtf8();
}

// An HTTP object for one test, or one row of a table, whose reads wait 5 s
// at most; its reference is released (and checked) when the holder goes,
// also when an assertion ends the test early. Null when none could be made.
class TestHttp {
public:
    TestHttp() : m_http(ClsHttp::createNew()) {
        if (m_http != nullptr) {
            m_http->m_httpControl.readTimeoutMs = 5000;
        }
    }
    ~TestHttp() {
        if (m_http != nullptr) {
            m_http->decRefCountChecked();
        }
    }
    TestHttp(const TestHttp&) = delete;
    TestHttp& operator=(const TestHttp&) = delete;

    ClsHttp* get() const { return m_http; }
    ClsHttp* operator->() const { return m_http; }
    ClsHttp& operator*() const { return *m_http; }

private:
    ClsHttp* m_http;
};

struct Received {
    std::string head;
    std::string body;
    // The value of a header field (first match, name case ignored); "<none>"
    // when absent.
    std::string field(const std::string& name) const {
        for (const std::string& line : zvtest::splitLines(head)) {
            const size_t colon = line.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            std::string n = line.substr(0, colon);
            if (strcasecmp(n.c_str(), name.c_str()) == 0) {
                std::string v = line.substr(colon + 1);
                while (!v.empty() && (v[0] == ' '))
                    v.erase(0, 1);
                while (!v.empty() && (v.back() == '\r' || v.back() == ' '))
                    v.pop_back();
                return v;
            }
        }
        return "<none>";
    }
};

class ScriptedHttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_http = ClsHttp::createNew();
        ASSERT_NE(m_http, nullptr);
        m_http->m_httpControl.readTimeoutMs = 5000;
    }
    void TearDown() override {
        if (m_http != nullptr) {
            m_http->decRefCountChecked();
        }
    }
    void start(const std::map<std::string, std::string>& cases) {
        std::string json = "{";
        for (const auto& [path, steps] : cases) {
            json +=
                (json.size() > 1 ? ",\n" : "") + std::string("\"") + path + "\": [" + steps + "]";
        }
        json += "}";
        const std::string file = m_dir.write("cases.json", json);
        m_peer.logPath = m_dir.file("server.log");
        ASSERT_TRUE(m_peer.startListening(
            {"/usr/bin/python3", zvtest::sourceDir() + "/tests/http/scripted_http_server.py",
             "{port}", file, m_dir.file("record.jsonl")}));
    }
    std::string url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(m_peer.port()) + path;
    }
    // The requests in the order the peer read them, with their bodies.
    std::vector<Received> received() {
        std::vector<Received> out;
        for (const std::string& l :
             zvtest::splitLines(zvtest::TempDir::read(m_dir.file("record.jsonl")))) {
            size_t p = l.find("\"head\": \"");
            if (p != std::string::npos) {
                out.push_back({jsonString(l, p + 9), ""});
                continue;
            }
            p = l.find("\"hex\": \"");
            if (p != std::string::npos && !out.empty()) {
                const zvtest::Bytes b = zvtest::fromHex(jsonString(l, p + 8));
                out.back().body.assign(b.begin(), b.end());
            }
        }
        return out;
    }
    std::string lastError() { return errorText(*m_http); }

    zvtest::TempDir m_dir;
    zvtest::PeerProcess m_peer;
    ClsHttp* m_http = nullptr;
};

struct X : XString {
    X() = default;
    explicit X(const std::string& s) { setFromUtf8(s.c_str()); }
};

struct D : DataBuffer {
    explicit D(const std::string& s) { (void)append(s.data(), static_cast<uint32_t>(s.size())); }
};

inline std::string str(DataBuffer& d) {
    return std::string(reinterpret_cast<const char*>(d.getData()), d.getSize());
}

}  // namespace zvtest
