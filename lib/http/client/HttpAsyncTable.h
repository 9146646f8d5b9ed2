#pragma once
// Task functions of the HTTP object's methods.

#include "http/client/ClsTask.h"

namespace zavora {

// Each task function runs on a pool worker: it checks the caller and the
// task, unpacks the task's arguments, calls the method on the caller with the
// task's progress sink and stores the method's result in the task. It returns
// whether the method was called.
bool asyncDownload(ClsBase* caller, ClsTask* task);

}  // namespace zavora
