/*
 * Forwards wide-character calls to a ClsHttp object. Methods reach it through http(), and when
 * that answers null they fail or do nothing. Texts are converted to XString first. Download and
 * CloseAllConnections run on the calling thread and record their outcome in the object, while
 * DownloadAsync packs its arguments into a ClsTask and returns it inside a ZvTaskW.
 */
#include "http/api/ZvHttpW.h"

#include <cwchar>

#include "core/base/CritSecExitor.h"
#include "core/base/zvWeakPtr.h"
#include "core/text/XString.h"
#include "http/object/ClsHttp.h"
#include "task/pool/ClsTask.h"
#include "http/async/HttpAsyncTable.h"
#include "task/wrap/PevCallbackRouter.h"

namespace zavora {

namespace {

// A wide text (UTF-32 here) as an XString; null stays empty.
void wideToX(const wchar_t* w, XString& out) {
    out.clear();
    if (w != nullptr) {
        // The cast needs a wchar_t of 32 bits. The length leaves out the terminating NUL.
        out.appendUtf32N(reinterpret_cast<const char32_t*>(w),
                         static_cast<uint32_t>(std::wcslen(w)));
    }
}

}  // namespace

ZvHttpW::ZvHttpW() {
    ClsHttp* h = ClsHttp::createNew();
    // Both fields point at one object. If creation failed both are null, and http() turns later
    // calls away.
    m_impl = h;
    m_base = h;
}

ZvHttpW::~ZvHttpW() { releaseImpl(); }

ClsHttp* ZvHttpW::http() {
    if (m_base == nullptr || !m_base->checkObjectValidity()) {
        return nullptr;
    }
    return static_cast<ClsHttp*>(m_base);
}

bool ZvHttpW::Download(const wchar_t* url, const wchar_t* localPath) {
    ClsHttp* h = http();
    if (h == nullptr) {
        return false;
    }
    // False until the outcome is known, so an earlier success is not mistaken for this call's.
    h->setLastMethodOk(false);
    XString xUrl, xPath;
    wideToX(url, xUrl);
    wideToX(localPath, xPath);
    // Lives on the stack, which is enough because the call ends before the router does. The task
    // in DownloadAsync needs one from createNew instead.
    PevCallbackRouter router(m_callbackWeak, m_callbackKind);
    bool ok = h->Download(xUrl, xPath, m_callbackWeak != nullptr ? &router : nullptr);
    h->setLastMethodOk(ok);
    return ok;
}

ZvTaskW* ZvHttpW::DownloadAsync(const wchar_t* url, const wchar_t* localPath) {
    ClsTask* task = ClsTask::createNew();
    if (task == nullptr) {
        return nullptr;
    }
    ClsHttp* h = http();
    if (h == nullptr) {
        // The task was created first, so the failure exits from here on must release it.
        task->decRefCountChecked();
        return nullptr;
    }
    task->setCallbackRouter(PevCallbackRouter::createNew(m_callbackWeak, m_callbackKind));
    XString xUrl, xPath;
    wideToX(url, xUrl);
    wideToX(localPath, xPath);
    // The push order sets the indexes asyncDownload reads: 0 is the URL, 1 the path.
    task->pushStringArg(xUrl);
    task->pushStringArg(xPath);
    task->setTaskFunction(h, httpAsyncFunction("Download"));
    ZvTaskW* w = ZvTaskW::createNew();
    if (w == nullptr) {
        task->decRefCountChecked();
        return nullptr;
    }
    w->attachTask(task);
    h->logSuccessInContext("DownloadAsync", true);
    return w;
}

bool ZvHttpW::CloseAllConnections() {
    ClsHttp* h = http();
    if (h == nullptr) {
        return false;
    }
    h->setLastMethodOk(false);
    PevCallbackRouter router(m_callbackWeak, m_callbackKind);
    bool ok = h->CloseAllConnections(m_callbackWeak != nullptr ? &router : nullptr);
    h->setLastMethodOk(ok);
    return ok;
}

void ZvHttpW::setBoolOption1(bool on) {
    ClsHttp* h = http();
    if (h != nullptr) {
        h->setBoolOption1(on);
    }
}

void ZvHttpW::setRequireSslCertVerify(bool on) {
    ClsHttp* h = http();
    if (h != nullptr) {
        h->setRequireSslCertVerify(on);
    }
}

void ZvHttpW::setMaxResponseSize(int64_t bytes) {
    ClsHttp* h = http();
    if (h != nullptr) {
        h->setMaxResponseSize(bytes);
    }
}

bool ZvHttpW::setDownloadFolder(int folderFd) {
    ClsHttp* h = http();
    return h != nullptr && h->setDownloadFolder(folderFd);
}

}  // namespace zavora

namespace zavora {

void ZvHttpW::setTlsPolicy(int32_t allowedVersions, const wchar_t* allowedCiphers,
                           int32_t minRsaBits, const wchar_t* optionKeywords) {
    ClsHttp* h = http();
    if (h == nullptr) {
        return;
    }
    XString ciphers, keywords;
    wideToX(allowedCiphers, ciphers);
    wideToX(optionKeywords, keywords);
    // Taken after the conversions, so the lock covers just the four settings, which change
    // together.
    CritSecExitor lock(h);
    h->allowedTlsVersions = allowedVersions;
    h->allowedCiphers.copyFromX(ciphers);
    h->minAcceptableRsaSize = minRsaBits;
    h->setOptionKeywords(keywords);
}

}  // namespace zavora
