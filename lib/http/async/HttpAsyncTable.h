#pragma once
// Task functions of the HTTP object's methods.

#include "task/pool/ClsTask.h"

namespace zavora {

// Each task function runs on a pool worker: it checks the caller and the
// task, unpacks the task's arguments, calls the method on the caller with the
// task's progress sink and stores the method's result in the task. It returns
// whether the method was called: a missing (or mistyped) object argument
// ends it before the call, with no result stored. A text method's text is
// kept only when the method succeeded.
bool asyncCloseAllConnections(ClsBase* caller, ClsTask* task);
bool asyncDownload(ClsBase* caller, ClsTask* task);
bool asyncDownloadAppend(ClsBase* caller, ClsTask* task);
bool asyncDownloadBd(ClsBase* caller, ClsTask* task);
bool asyncDownloadHash(ClsBase* caller, ClsTask* task);
bool asyncDownloadSb(ClsBase* caller, ClsTask* task);
bool asyncG_SvcOauthAccessToken(ClsBase* caller, ClsTask* task);
bool asyncG_SvcOauthAccessToken2(ClsBase* caller, ClsTask* task);
bool asyncGetHead(ClsBase* caller, ClsTask* task);
bool asyncGetServerSslCert(ClsBase* caller, ClsTask* task);
bool asyncPBinary(ClsBase* caller, ClsTask* task);
bool asyncPBinaryBd(ClsBase* caller, ClsTask* task);
bool asyncPostBinary(ClsBase* caller, ClsTask* task);
bool asyncPostJson(ClsBase* caller, ClsTask* task);
bool asyncPostJson2(ClsBase* caller, ClsTask* task);
bool asyncPostJson3(ClsBase* caller, ClsTask* task);
bool asyncPostUrlEncoded(ClsBase* caller, ClsTask* task);
bool asyncPostXml(ClsBase* caller, ClsTask* task);
bool asyncPText(ClsBase* caller, ClsTask* task);
bool asyncPTextSb(ClsBase* caller, ClsTask* task);
bool asyncPutBinary(ClsBase* caller, ClsTask* task);
bool asyncPutText(ClsBase* caller, ClsTask* task);
bool asyncQuickDeleteStr(ClsBase* caller, ClsTask* task);
bool asyncQuickGet(ClsBase* caller, ClsTask* task);
bool asyncQuickGetBd(ClsBase* caller, ClsTask* task);
bool asyncQuickGetObj(ClsBase* caller, ClsTask* task);
bool asyncQuickGetSb(ClsBase* caller, ClsTask* task);
bool asyncQuickGetStr(ClsBase* caller, ClsTask* task);
bool asyncQuickPutStr(ClsBase* caller, ClsTask* task);
bool asyncQuickRequest(ClsBase* caller, ClsTask* task);
bool asyncResumeDownload(ClsBase* caller, ClsTask* task);
bool asyncResumeDownloadBd(ClsBase* caller, ClsTask* task);
bool asyncS3_CreateBucket(ClsBase* caller, ClsTask* task);
bool asyncS3_DeleteBucket(ClsBase* caller, ClsTask* task);
bool asyncS3_DeleteMultipleObjects(ClsBase* caller, ClsTask* task);
bool asyncS3_DeleteObject(ClsBase* caller, ClsTask* task);
bool asyncS3_DownloadBd(ClsBase* caller, ClsTask* task);
bool asyncS3_DownloadBytes(ClsBase* caller, ClsTask* task);
bool asyncS3_DownloadFile(ClsBase* caller, ClsTask* task);
bool asyncS3_DownloadString(ClsBase* caller, ClsTask* task);
bool asyncS3_FileExists(ClsBase* caller, ClsTask* task);
bool asyncS3_ListBucketObjects(ClsBase* caller, ClsTask* task);
bool asyncS3_ListBuckets(ClsBase* caller, ClsTask* task);
bool asyncS3_UploadBd(ClsBase* caller, ClsTask* task);
bool asyncS3_UploadBytes(ClsBase* caller, ClsTask* task);
bool asyncS3_UploadFile(ClsBase* caller, ClsTask* task);
bool asyncS3_UploadString(ClsBase* caller, ClsTask* task);
bool asyncSharePointOnlineAuth(ClsBase* caller, ClsTask* task);
bool asyncSynchronousRequest(ClsBase* caller, ClsTask* task);
bool asyncXmlRpc(ClsBase* caller, ClsTask* task);
bool asyncXmlRpcPut(ClsBase* caller, ClsTask* task);

// One row of the table: the method's name and its task function.
struct HttpAsyncRow {
    const char* method;
    ClsTask::TaskFunction fn;
};

// The task functions in the alphabetical order of their methods (ASCII case
// ignored); the rows of further methods are inserted in their places.
extern const HttpAsyncRow kHttpAsyncTable[];
extern const int kHttpAsyncTableSize;

// The task function of a method named exactly so, or null.
ClsTask::TaskFunction httpAsyncFunction(const char* method);

}  // namespace zavora
