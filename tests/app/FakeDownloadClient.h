#pragma once
// A scripted stand-in for the library's HTTP object, for driving the download
// dialog in tests. It serves files from a table by address, records every
// call, and its tasks move one step each time the dialog asks whether they
// have finished (once per tick).

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/src/DownloadClient.h"
#include "app/ui/WideText.h"

namespace zvtest {

struct FakeServer {
    // Bodies by address.
    std::map<std::wstring, std::string> files;
    // The next N downloads of an address write this many corrupt copies
    // (the last byte changed) before the good one.
    std::map<std::wstring, int> corrupt;
    // The next N downloads of an address fail (half a body, status aborted).
    std::map<std::wstring, int> fail;
    // The percents a task reports on successive polls before it completes.
    std::vector<unsigned> steps{25, 50, 75, 100};
    // What is on disk while a download of the address runs, from its first
    // step on: the file as received (a gzip-coded body, say) and, when not
    // empty, the decoded copy the library writes beside it (".tmp"). The
    // completion then writes the body and removes the copy.
    std::map<std::wstring, std::pair<std::string, std::string>> midway;
    // A task whose address is listed here never completes after its steps.
    std::vector<std::wstring> hold;
    // The reason the HTTP object gives for its last failure.
    std::wstring lastError = L"Failed to connect.";

    // What the dialog did.
    std::vector<std::wstring> requests;  // every address asked for, in order
    std::vector<std::wstring> paths;     // every local path given to a task, in order
    int runs = 0;
    int cancels = 0;
    int closeAll = 0;
    int completed = 0;
    int polls = 0;  // Finished asked of a task
    bool verifyCerts = false;
    // The TLS rules set: versions code, cipher keywords, RSA minimum, options.
    int tlsVersions = 0;
    std::wstring tlsCiphers;
    int tlsMinRsa = 0;
    std::wstring tlsOptions;
    bool cacheAllowed = true;
    // The size limit set before each download, in order.
    std::vector<uint64_t> limits;
    // The download folder the library was told to write through, and its
    // path (-1 and empty when none was).
    int folderFd = -1;
    std::wstring folder;
    std::vector<std::string> calls;  // "verify", "cache", "tls", "limit", "download", "async"
};

inline void writeFile(const std::wstring& path, const std::string& body) {
    std::FILE* f = std::fopen(zavora::ui::toUtf8(path).c_str(), "wb");
    if (f != nullptr) {
        std::fwrite(body.data(), 1, body.size(), f);
        std::fclose(f);
    }
}

// Serves one address: the body, a corrupt copy, or a failure (false).
inline bool serve(FakeServer& s, const std::wstring& url, const std::wstring& path) {
    s.requests.push_back(url);
    auto it = s.files.find(url);
    if (it == s.files.end()) {
        return false;
    }
    if (s.fail[url] > 0) {
        --s.fail[url];
        writeFile(path, it->second.substr(0, it->second.size() / 2));
        return false;
    }
    std::string body = it->second;
    if (s.corrupt[url] > 0 && !body.empty()) {
        --s.corrupt[url];
        body.back() = static_cast<char>(body.back() ^ 0x5A);
    }
    writeFile(path, body);
    return true;
}

class FakeTask : public zavora::DownloadTask {
public:
    FakeTask(FakeServer& s, std::wstring url, std::wstring path)
        : m_s(s), m_url(std::move(url)), m_path(std::move(path)) {}
    bool Run() override {
        ++m_s.runs;
        m_status = 3;
        return true;
    }
    void Cancel() override {
        ++m_s.cancels;
        if (m_status == 3 || m_status == 4) {
            m_status = 6;
        }
    }
    bool Finished() override {
        ++m_s.polls;
        if (m_status >= 5) {
            return true;
        }
        m_status = 4;
        if (m_step < m_s.steps.size()) {
            m_pct = m_s.steps[m_step++];
            if (auto it = m_s.midway.find(m_url); it != m_s.midway.end()) {
                writeFile(m_path, it->second.first);
                if (!it->second.second.empty()) {
                    writeFile(m_path + L".tmp", it->second.second);
                }
            }
            return false;
        }
        for (const std::wstring& held : m_s.hold) {
            if (held == m_url) {
                return false;
            }
        }
        if (m_s.midway.count(m_url) != 0) {
            std::remove(zavora::ui::toUtf8(m_path + L".tmp").c_str());
        }
        m_result = serve(m_s, m_url, m_path);
        m_status = m_result ? 7 : 6;
        ++m_s.completed;
        return true;
    }
    unsigned PercentDone() override { return m_pct; }
    int StatusValue() override { return m_status; }
    bool GetResultBool() override { return m_result; }

private:
    FakeServer& m_s;
    std::wstring m_url;
    std::wstring m_path;
    int m_status = 2;
    unsigned m_pct = 0;
    size_t m_step = 0;
    bool m_result = false;
};

class FakeDownloadClient : public zavora::DownloadClient {
public:
    explicit FakeDownloadClient(FakeServer& s) : m_s(s) {}
    bool Download(const std::wstring& url, const std::wstring& path) override {
        m_s.calls.push_back("download");
        return serve(m_s, url, path);
    }
    std::unique_ptr<zavora::DownloadTask> DownloadAsync(const std::wstring& url,
                                                        const std::wstring& path) override {
        m_s.calls.push_back("async");
        m_s.paths.push_back(path);
        return std::make_unique<FakeTask>(m_s, url, path);
    }
    void CloseAllConnections() override { ++m_s.closeAll; }
    void setBoolOption1(bool on) override {
        m_s.calls.push_back("cache");
        m_s.cacheAllowed = on;
    }
    void setRequireSslCertVerify(bool on) override {
        m_s.calls.push_back("verify");
        m_s.verifyCerts = on;
    }
    void setTlsPolicy(int versions, const std::wstring& ciphers, int minRsa,
                      const std::wstring& options) override {
        m_s.calls.push_back("tls");
        m_s.tlsVersions = versions;
        m_s.tlsCiphers = ciphers;
        m_s.tlsMinRsa = minRsa;
        m_s.tlsOptions = options;
    }
    void setMaxResponseSize(uint64_t bytes) override {
        m_s.calls.push_back("limit");
        m_s.limits.push_back(bytes);
    }
    void setDownloadFolder(int folderFd, const std::wstring& folder) override {
        m_s.folderFd = folderFd;
        m_s.folder = folder;
    }
    std::wstring lastErrorText() override { return m_s.lastError; }

private:
    FakeServer& m_s;
};

// Makes every new dialog use a fake client over `server` while it lives.
class FakeClientScope {
public:
    explicit FakeClientScope(FakeServer& server) {
        zavora::setDownloadClientFactoryForTest(
            [&server] { return std::make_unique<FakeDownloadClient>(server); });
    }
    ~FakeClientScope() { zavora::setDownloadClientFactoryForTest(nullptr); }
    FakeClientScope(const FakeClientScope&) = delete;
    FakeClientScope& operator=(const FakeClientScope&) = delete;
};

}  // namespace zvtest
