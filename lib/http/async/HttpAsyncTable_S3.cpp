// Task functions of the HTTP object's S3 methods.

#include "core/base/ClsByteData.h"
#include "core/base/ClsStringArray.h"
#include "core/buffer/DataBuffer.h"
#include "core/text/XString.h"
#include "http/object/ClsHttp.h"
#include "http/object/ClsHttpResponse.h"
#include "http/async/HttpAsyncTable.h"

namespace zavora {

namespace {

// The caller as the HTTP object, when both it and the task are live.
ClsHttp* liveS3Http(ClsBase* caller, ClsTask* task) {
    // Both pointers are tested for null before either is used, and the || chain stops at the first
    // failure, so checkObjectValidity is not reached through a null pointer.
    if (caller == nullptr || task == nullptr || !caller->checkObjectValidity() ||
        !task->checkObjectValidity()) {
        return nullptr;
    }
    // The cast gives null when the caller is some other kind of object, so the task functions need
    // one null test to cover a dead caller, a dead task and a mistyped caller.
    return dynamic_cast<ClsHttp*>(caller);
}

// String arguments 0 .. n-1 read into `out` (missing ones left empty).
void readStrings(ClsTask* task, XString* out, int32_t n, int32_t first = 0) {
    // Argument first + i goes to out[i], so with n = 3 and first = 1 the arguments 1, 2 and 3 land
    // in out[0], out[1] and out[2]. The array must have room for n strings.
    for (int32_t i = 0; i < n; ++i) {
        task->getArgString(first + i, out[i]);
    }
}

}  // namespace

bool asyncS3_CreateBucket(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveS3Http(caller, task);
    if (http == nullptr) {
        return false;
    }
    XString bucket;
    // A single string is passed by its address as an array of one, so n must stay 1 here.
    readStrings(task, &bucket, 1);
    task->setResultBool(http->S3_CreateBucket(bucket, task->getProgressEvent()));
    return true;
}

bool asyncS3_DeleteBucket(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveS3Http(caller, task);
    if (http == nullptr) {
        return false;
    }
    XString bucket;
    readStrings(task, &bucket, 1);
    task->setResultBool(http->S3_DeleteBucket(bucket, task->getProgressEvent()));
    return true;
}

bool asyncS3_DeleteMultipleObjects(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveS3Http(caller, task);
    if (http == nullptr) {
        return false;
    }
    // The object argument is resolved before the S3 method is called, because the method takes it
    // by reference and a null pointer could not be passed on. The bucket name is argument 0 and
    // the list of names argument 1.
    auto* names = dynamic_cast<ClsStringArray*>(task->getArgObject(1));
    if (names == nullptr) {
        return false;
    }
    XString bucket;
    readStrings(task, &bucket, 1);
    // This method returns an object, which is stored without a separate success flag, unlike the
    // text and byte results below.
    task->setResultObject(http->S3_DeleteMultipleObjects(bucket, *names, task->getProgressEvent()));
    return true;
}

bool asyncS3_DeleteObject(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveS3Http(caller, task);
    if (http == nullptr) {
        return false;
    }
    XString s[2];
    readStrings(task, s, 2);
    task->setResultBool(http->S3_DeleteObject(s[0], s[1], task->getProgressEvent()));
    return true;
}

bool asyncS3_DownloadBd(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveS3Http(caller, task);
    if (http == nullptr) {
        return false;
    }
    // The two strings are arguments 0 and 1, and the object to be filled is argument 2. The data
    // goes into that object by reference, so the task itself keeps just the success flag.
    auto* bd = dynamic_cast<ClsByteData*>(task->getArgObject(2));
    if (bd == nullptr) {
        return false;
    }
    XString s[2];
    readStrings(task, s, 2);
    task->setResultBool(http->S3_DownloadBd(s[0], s[1], *bd, task->getProgressEvent()));
    return true;
}

bool asyncS3_DownloadBytes(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveS3Http(caller, task);
    if (http == nullptr) {
        return false;
    }
    XString s[2];
    readStrings(task, s, 2);
    // The bytes are collected in a buffer that ends with this function, so they have to be handed
    // to the task, together with the flag, before it returns.
    DataBuffer out;
    const bool ok = http->S3_DownloadBytes(s[0], s[1], out, task->getProgressEvent());
    task->setResultBytes(ok, out);
    return true;
}

bool asyncS3_DownloadFile(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveS3Http(caller, task);
    if (http == nullptr) {
        return false;
    }
    XString s[3];
    readStrings(task, s, 3);
    task->setResultBool(http->S3_DownloadFile(s[0], s[1], s[2], task->getProgressEvent()));
    return true;
}

bool asyncS3_DownloadString(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveS3Http(caller, task);
    if (http == nullptr) {
        return false;
    }
    XString s[3];
    readStrings(task, s, 3);
    // The downloaded text has its own string, apart from the three inputs, since the method
    // receives all four by reference.
    XString out;
    const bool ok = http->S3_DownloadString(s[0], s[1], s[2], out, task->getProgressEvent());
    task->setResultString(ok, out);
    return true;
}

bool asyncS3_FileExists(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveS3Http(caller, task);
    if (http == nullptr) {
        return false;
    }
    XString s[2];
    readStrings(task, s, 2);
    // The answer is stored as an integer. Storing it with setResultBool would turn every nonzero
    // value into the same true.
    task->setResultInt(http->S3_FileExists(s[0], s[1], task->getProgressEvent()));
    return true;
}

bool asyncS3_ListBucketObjects(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveS3Http(caller, task);
    if (http == nullptr) {
        return false;
    }
    // Just the bucket is read from the task; the second string receives the listing.
    XString bucket, out;
    readStrings(task, &bucket, 1);
    const bool ok = http->S3_ListBucketObjects(bucket, out, task->getProgressEvent());
    task->setResultString(ok, out);
    return true;
}

bool asyncS3_ListBuckets(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveS3Http(caller, task);
    if (http == nullptr) {
        return false;
    }
    // This method takes no arguments, so nothing is unpacked from the task.
    XString out;
    const bool ok = http->S3_ListBuckets(out, task->getProgressEvent());
    task->setResultString(ok, out);
    return true;
}

bool asyncS3_UploadBd(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveS3Http(caller, task);
    if (http == nullptr) {
        return false;
    }
    // The data object comes first here, as argument 0, which is why the strings below are read
    // from argument 1 on: s[0] is argument 1 and s[2] is argument 3.
    auto* bd = dynamic_cast<ClsByteData*>(task->getArgObject(0));
    if (bd == nullptr) {
        return false;
    }
    XString s[3];
    readStrings(task, s, 3, 1);
    task->setResultBool(http->S3_UploadBd(*bd, s[0], s[1], s[2], task->getProgressEvent()));
    return true;
}

bool asyncS3_UploadBytes(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveS3Http(caller, task);
    if (http == nullptr) {
        return false;
    }
    DataBuffer data;
    // Raw bytes are not an object argument, so there is no cast that could end the task early, and
    // the method is called with whatever data holds after this call.
    task->getArgBytes(0, data);
    XString s[3];
    readStrings(task, s, 3, 1);
    task->setResultBool(http->S3_UploadBytes(data, s[0], s[1], s[2], task->getProgressEvent()));
    return true;
}

bool asyncS3_UploadFile(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveS3Http(caller, task);
    if (http == nullptr) {
        return false;
    }
    XString s[4];
    readStrings(task, s, 4);
    task->setResultBool(http->S3_UploadFile(s[0], s[1], s[2], s[3], task->getProgressEvent()));
    return true;
}

bool asyncS3_UploadString(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveS3Http(caller, task);
    if (http == nullptr) {
        return false;
    }
    // The five strings are passed on in the order in which the task holds them, so the array size,
    // the count and the call below must change together.
    XString s[5];
    readStrings(task, s, 5);
    task->setResultBool(
        http->S3_UploadString(s[0], s[1], s[2], s[3], s[4], task->getProgressEvent()));
    return true;
}

}  // namespace zavora
