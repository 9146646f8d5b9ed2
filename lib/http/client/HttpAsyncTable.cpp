/*
 * Lets a task run an HTTP method picked by its name. A lookup turns the name into a function,
 * which checks the caller and the task, takes the arguments from the task by position, calls the
 * method and stores its result in the task. The function's own return value says only whether the
 * method was called.
 */
#include "http/client/HttpAsyncTable.h"

#include <cstring>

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
    // Gives null when the caller is some other kind of object, which the functions treat like a
    // dead one.
    return dynamic_cast<ClsHttp*>(caller);
}

}  // namespace

bool asyncCloseAllConnections(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveHttp(caller, task);
    if (http == nullptr) {
        return false;
    }
    task->setResultBool(http->CloseAllConnections(task->getProgressEvent()));
    return true;
}

namespace {

// The rows whose method takes a URL and a local path and returns a bool.
using UrlPathMethod = bool (ClsHttp::*)(XString&, XString&, ProgressEvent*);

// Argument 0 must be the URL and argument 1 the local path. A download that fails still returns
// true here, with false stored as the task's result.
bool runUrlPath(ClsBase* caller, ClsTask* task, UrlPathMethod method) {
    ClsHttp* http = liveHttp(caller, task);
    if (http == nullptr) {
        return false;
    }
    XString url, localPath;
    task->getArgString(0, url);
    task->getArgString(1, localPath);
    task->setResultBool((http->*method)(url, localPath, task->getProgressEvent()));
    return true;
}

}  // namespace

bool asyncDownload(ClsBase* caller, ClsTask* task) {
    return runUrlPath(caller, task, &ClsHttp::Download);
}

bool asyncDownloadAppend(ClsBase* caller, ClsTask* task) {
    return runUrlPath(caller, task, &ClsHttp::DownloadAppend);
}

bool asyncResumeDownload(ClsBase* caller, ClsTask* task) {
    return runUrlPath(caller, task, &ClsHttp::ResumeDownload);
}

// A method can be found by name only through a row here; the size below follows the rows by
// itself.
const HttpAsyncRow kHttpAsyncTable[] = {
    {"CloseAllConnections", &asyncCloseAllConnections},
    {"Download", &asyncDownload},
    {"DownloadAppend", &asyncDownloadAppend},
    {"ResumeDownload", &asyncResumeDownload},
};
const int kHttpAsyncTableSize = static_cast<int>(sizeof(kHttpAsyncTable) / sizeof(kHttpAsyncTable[0]));

// The match is exact and case-sensitive, so "download" finds nothing and gives null.
ClsTask::TaskFunction httpAsyncFunction(const char* method) {
    if (method == nullptr) {
        return nullptr;
    }
    for (const HttpAsyncRow& row : kHttpAsyncTable) {
        if (std::strcmp(row.method, method) == 0) {
            return row.fn;
        }
    }
    return nullptr;
}

}  // namespace zavora
