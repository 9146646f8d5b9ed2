#pragma once
// The library calls of the download dialog: the HTTP object and its download
// tasks, behind a small interface. The program uses the library's public
// wrappers; tests install a factory that gives a scripted client.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zavora {

// One file download running in the background (a library task). Used on the
// UI thread; the task publishes its state itself, so the getters are cheap.
class DownloadTask {
public:
    virtual ~DownloadTask() = default;

    // Queues the download; false when it cannot be queued.
    virtual bool Run() = 0;
    // Asks the download to stop: a queued one never starts, a running one
    // stops at its next progress report.
    virtual void Cancel() = 0;
    // True once the task has completed, was cancelled or aborted.
    virtual bool Finished() = 0;
    // The last percent done reported, 0..100.
    virtual unsigned PercentDone() = 0;
    // 1 empty, 2 loaded, 3 queued, 4 running, 5 canceled, 6 aborted,
    // 7 completed.
    virtual int StatusValue() = 0;
    // The download's result: true when the whole body was written.
    virtual bool GetResultBool() = 0;
};

// The HTTP object of the dialog.
class DownloadClient {
public:
    static constexpr int kTaskCompleted = 7;

    virtual ~DownloadClient() = default;

    // Downloads `url` into the file `localPath` (replaced), on the calling
    // thread; true when the whole body was written.
    virtual bool Download(const std::wstring& url, const std::wstring& localPath) = 0;
    // A task, not yet run, that downloads `url` into `localPath`; null when
    // none could be made.
    virtual std::unique_ptr<DownloadTask> DownloadAsync(const std::wstring& url,
                                                        const std::wstring& localPath) = 0;
    // Closes the pooled connections; waits while a download holds the object.
    virtual void CloseAllConnections() = 0;
    // Whether a request may be answered from the response cache.
    virtual void setBoolOption1(bool on) = 0;
    // Whether a server certificate must be verified (trusted root, validity,
    // host name) before a request is sent over TLS.
    virtual void setRequireSslCertVerify(bool on) = 0;
    // The TLS rules of every later connection (ZvHttpW::setTlsPolicy):
    // allowed-versions code, cipher-suite keywords, smallest RSA key in bits,
    // option keywords.
    virtual void setTlsPolicy(int allowedVersions, const std::wstring& allowedCiphers,
                              int minRsaBits, const std::wstring& optionKeywords) = 0;
    // The largest body a later download may bring, as received and as
    // decoded (ZvHttpW::setMaxResponseSize): the library fails the transfer
    // before a byte past it reaches the file. 0 is no limit.
    virtual void setMaxResponseSize(uint64_t bytes) = 0;
    // The destination folder (its path, ending in a separator) and the
    // descriptor it was checked and opened through: a later download whose
    // local path is a file directly in that folder is written through the
    // descriptor (ZvHttpW::setDownloadFolder), never by the path. -1 for
    // none.
    virtual void setDownloadFolder(int folderFd, const std::wstring& folder) = 0;
    // The HTTP object's last-error text (the log of its last method).
    virtual std::wstring lastErrorText() = 0;
};

// The client a new dialog gets: the library's HTTP object, or what the
// factory installed for tests makes.
std::unique_ptr<DownloadClient> makeDownloadClient();

// Tests only: installs the factory of makeDownloadClient; null restores the
// library's client.
using DownloadClientFactory = std::function<std::unique_ptr<DownloadClient>()>;
void setDownloadClientFactoryForTest(DownloadClientFactory factory);

}  // namespace zavora
