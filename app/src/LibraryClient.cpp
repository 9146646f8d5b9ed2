// The dialog's client over the library's public wrappers ZvHttpW and ZvTaskW.

#include <cstdint>
#include <memory>
#include <string>

#include "app/src/DownloadClient.h"
#include "http/api/ZvHttpW.h"
#include "task/wrap/ZvTaskW.h"

namespace zavora {

namespace {

class LibraryTask : public DownloadTask {
public:
    explicit LibraryTask(ZvTaskW* task) : m_task(task) {}
    bool Run() override { return m_task->Run(); }
    void Cancel() override { (void)m_task->Cancel(); }
    bool Finished() override { return m_task->Finished(); }
    unsigned PercentDone() override { return m_task->PercentDone(); }
    int StatusValue() override { return m_task->StatusValue(); }
    bool GetResultBool() override { return m_task->GetResultBool(); }

private:
    std::unique_ptr<ZvTaskW> m_task;
};

class LibraryClient : public DownloadClient {
public:
    bool Download(const std::wstring& url, const std::wstring& localPath) override {
        applyTlsPolicy();
        return m_http.Download(url.c_str(), inFolder(localPath).c_str());
    }
    std::unique_ptr<DownloadTask> DownloadAsync(const std::wstring& url,
                                                const std::wstring& localPath) override {
        applyTlsPolicy();
        ZvTaskW* task = m_http.DownloadAsync(url.c_str(), inFolder(localPath).c_str());
        if (task == nullptr) {
            return nullptr;
        }
        return std::make_unique<LibraryTask>(task);
    }
    void CloseAllConnections() override { (void)m_http.CloseAllConnections(); }
    void setBoolOption1(bool on) override { m_http.setBoolOption1(on); }
    void setRequireSslCertVerify(bool on) override { m_http.setRequireSslCertVerify(on); }
    void setTlsPolicy(int allowedVersions, const std::wstring& allowedCiphers, int minRsaBits,
                      const std::wstring& optionKeywords) override {
        m_tls = TlsPolicy{true, allowedVersions, allowedCiphers, minRsaBits, optionKeywords};
        applyTlsPolicy();
    }
    void setMaxResponseSize(uint64_t bytes) override {
        m_http.setMaxResponseSize(
            bytes > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes));
    }
    void setDownloadFolder(int folderFd, const std::wstring& folder) override {
        m_folder = m_http.setDownloadFolder(folderFd) && folderFd >= 0 ? folder : std::wstring();
    }
    std::wstring lastErrorText() override {
        const wchar_t* text = m_http.lastErrorText();
        return text != nullptr ? std::wstring(text) : std::wstring();
    }

private:
    struct TlsPolicy {
        bool set = false;
        int versions = 0;
        std::wstring ciphers;
        int minRsaBits = 0;
        std::wstring keywords;
    };

    // Set again before every request: a "best-practices" handshake puts the
    // object's RSA minimum back to 1024 bits for the connections after it.
    void applyTlsPolicy() {
        if (m_tls.set) {
            m_http.setTlsPolicy(m_tls.versions, m_tls.ciphers.c_str(), m_tls.minRsaBits,
                                m_tls.keywords.c_str());
        }
    }

    // A path of a file directly in the download folder as its name alone,
    // which the library opens through the folder's descriptor; any other
    // path as it is.
    std::wstring inFolder(const std::wstring& localPath) const {
        if (m_folder.empty() || localPath.size() <= m_folder.size() ||
            localPath.compare(0, m_folder.size(), m_folder) != 0) {
            return localPath;
        }
        std::wstring name = localPath.substr(m_folder.size());
        return name.find_first_of(L"/\\") == std::wstring::npos ? name : localPath;
    }

    ZvHttpW m_http;
    TlsPolicy m_tls;
    // The download folder's path (ending in a separator) while the library
    // holds its descriptor; empty otherwise.
    std::wstring m_folder;
};

}  // namespace

std::unique_ptr<DownloadClient> makeLibraryClient() { return std::make_unique<LibraryClient>(); }

}  // namespace zavora
