// The dialog's client over the library's public wrappers ZvHttpW and ZvTaskW.

#include <memory>
#include <string>

#include "app/src/DownloadClient.h"
#include "http/client/ZvHttpW.h"
#include "http/client/ZvTaskW.h"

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
        return m_http.Download(url.c_str(), localPath.c_str());
    }
    std::unique_ptr<DownloadTask> DownloadAsync(const std::wstring& url,
                                                const std::wstring& localPath) override {
        ZvTaskW* task = m_http.DownloadAsync(url.c_str(), localPath.c_str());
        if (task == nullptr) {
            return nullptr;
        }
        return std::make_unique<LibraryTask>(task);
    }
    void CloseAllConnections() override { (void)m_http.CloseAllConnections(); }
    void setBoolOption1(bool on) override { m_http.setBoolOption1(on); }
    void setRequireSslCertVerify(bool on) override { m_http.setRequireSslCertVerify(on); }
    std::wstring lastErrorText() override {
        const wchar_t* text = m_http.lastErrorText();
        return text != nullptr ? std::wstring(text) : std::wstring();
    }

private:
    ZvHttpW m_http;
};

}  // namespace

std::unique_ptr<DownloadClient> makeLibraryClient() { return std::make_unique<LibraryClient>(); }

}  // namespace zavora
