#include "http/client/HttpAsyncTable.h"

#include "core/text/XString.h"
#include "http/client/ClsHttp.h"

namespace zavora {

namespace {

// The caller as the HTTP object, when both it and the task are live.
ClsHttp* liveHttp(ClsBase* caller, ClsTask* task) {
    if (caller == nullptr || task == nullptr || !caller->checkObjectValidity() ||
        !task->checkObjectValidity()) {
        return nullptr;
    }
    return dynamic_cast<ClsHttp*>(caller);
}

}  // namespace

bool asyncDownload(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveHttp(caller, task);
    if (http == nullptr) {
        return false;
    }
    XString url, localPath;
    task->getArgString(0, url);
    task->getArgString(1, localPath);
    task->setResultBool(http->Download(url, localPath, task->getProgressEvent()));
    return true;
}

}  // namespace zavora
