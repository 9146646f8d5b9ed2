#pragma once
// Public wrapper of the HTTP object (wide-character form), and the library's
// global clean-up.

#include <cstdint>

#include "task/wrap/ZvTaskW.h"
#include "task/wrap/ZvWideCharBase.h"

namespace zavora {

class ClsHttp;

// The HTTP object as programs use it. Texts are NUL-terminated wide strings;
// text results stay valid for ten further text results (see ZvWideCharBase).
// Every method waits while another thread runs a method of the same object
// (for example a download running as a task).
class ZvHttpW : public ZvClassWithCallbacksW {
public:
    // Creates the HTTP object; when that fails, every method fails and the
    // last-error text is "m_base is NULL.".
    ZvHttpW();
    // Releases the object (a running task keeps it alive until it ends).
    ~ZvHttpW() override;

    // Downloads the URL into the file on the calling thread.
    bool Download(const wchar_t* url, const wchar_t* localPath);
    // A task that will download the URL into the file once run (status 2),
    // owned by the caller; null on failure. Nothing starts before
    // ZvTaskW::Run.
    ZvTaskW* DownloadAsync(const wchar_t* url, const wchar_t* localPath);
    // Closes every pooled connection.
    bool CloseAllConnections();
    // Lets GET requests be answered from the response cache (off after
    // construction).
    void setBoolOption1(bool on);
    // The server certificate chain must verify (off after construction).
    void setRequireSslCertVerify(bool on);
    // MaxResponseSize: the largest response body accepted from now on, as
    // received and as decoded; a body that would pass it fails the request
    // before any byte past it is written. 0 (after construction) is no limit
    // for a file; negative counts as 0.
    void setMaxResponseSize(int64_t bytes);
    // The folder, held open by the caller at `folderFd`, that later
    // downloads write into when their local path is a plain file name (no
    // '/' or '\'): the file, the decoded copy written beside it and their
    // removal go through the descriptor only (ClsHttp::setDownloadFolder),
    // so a folder renamed or replaced after the caller checked it is never
    // written into. -1 (after construction): local paths are paths. False
    // when the object cannot keep the descriptor.
    bool setDownloadFolder(int folderFd);
    // The TLS rules of the connections opened from now on: the
    // allowed-versions code (333: TLS 1.2 or higher), the cipher-suite
    // keywords ("best-practices", or a list), the smallest RSA key accepted
    // in bits, and the option keywords (which replace the object's; with
    // "EnableTls13" TLS 1.3 is offered). Null texts count as empty.
    void setTlsPolicy(int32_t allowedVersions, const wchar_t* allowedCiphers, int32_t minRsaBits,
                      const wchar_t* optionKeywords);

private:
    ClsHttp* http();
};

// Frees the library's process-wide state, after writing the cookies that
// still wait for a busy cookie folder (what cannot be written then is said
// in the thread pool's log). Called once at the end of the program, when no
// other thread uses the library; a second call does nothing. Wrappers may
// still be destroyed afterwards.
void finalizeLibraryGlobals();

}  // namespace zavora
