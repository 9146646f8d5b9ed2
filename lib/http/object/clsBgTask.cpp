/*
 * Stores the arguments of a background call as owned copies and hands them back by position, so
 * the caller's own strings and buffers may change or vanish meanwhile. The push methods append to
 * one array and the get methods read it by index and check the type, so both sides must agree on
 * the order. Readers receive copies or an extra reference, which stay valid after clearArgs.
 */
#include "http/object/clsBgTask.h"

#include <new>

#include "core/base/RefCountedObject.h"
#include "core/base/RefCountedObjectOwner.h"
#include "core/base/ZavoraInt.h"
#include "core/log/LogBase.h"

namespace zavora {

// The array must own its items, since clearArgs and the destructor only remove them and rely on
// this flag for the deletion.
_clsBgTask::_clsBgTask() { m_bgArgs.m_deleteItems = true; }

_clsBgTask::~_clsBgTask() { clearArgs(); }

void _clsBgTask::clearArgs() { m_bgArgs.removeAllObjects(); }

namespace {

// Appends an owned item, deleting it when the array cannot take it.
void appendOwned(ExtPtrArray& arr, ZavoraObject* item) {
    if (item != nullptr && !arr.appendObject(item)) {
        delete item;
    }
}

}  // namespace

void _clsBgTask::pushArgString(const XString& text) {
    XString* x = new (std::nothrow) XString();
    // A failed copy is dropped rather than stored as an incomplete argument.
    if (x != nullptr && !x->copyFromX(text)) {
        delete x;
        return;
    }
    appendOwned(m_bgArgs, x);
}

void _clsBgTask::pushArgBytes(const DataBuffer& data) {
    DataBuffer* db = new (std::nothrow) DataBuffer();
    if (db != nullptr && !db->appendDb(data)) {
        delete db;
        return;
    }
    appendOwned(m_bgArgs, db);
}

void _clsBgTask::pushArgInt(int32_t value) { appendOwned(m_bgArgs, ZavoraInt::createNew(value)); }

void _clsBgTask::pushArgBool(bool value) { pushArgInt(value ? -1 : 0); }

void _clsBgTask::pushArgObject(RefCountedObject* obj) {
    if (obj == nullptr) {
        return;
    }
    RefCountedObjectOwner* owner = RefCountedObjectOwner::createNew(obj);
    if (owner == nullptr) {
        // The caller handed over one reference, so it is released here when no holder exists to do
        // so later.
        obj->decRefCount();
        return;
    }
    appendOwned(m_bgArgs, owner);
}

ZavoraObject* _clsBgTask::getArg(int32_t index) { return m_bgArgs.elementAt(index); }

bool _clsBgTask::getArgString(int32_t index, XString& out) {
    out.clear();
    // The cast gives null both for a missing item and for one of another type, so one test covers
    // both.
    XString* x = dynamic_cast<XString*>(getArg(index));
    return x != nullptr && out.copyFromX(*x);
}

bool _clsBgTask::getArgBytes(int32_t index, DataBuffer& out) {
    out.clear();
    DataBuffer* db = dynamic_cast<DataBuffer*>(getArg(index));
    return db != nullptr && out.appendDb(*db);
}

bool _clsBgTask::getArgBool(int32_t index) { return getArgInt(index) != 0; }

int32_t _clsBgTask::getArgInt(int32_t index) {
    ZavoraInt* zi = dynamic_cast<ZavoraInt*>(getArg(index));
    return zi != nullptr ? zi->getValue() : 0;
}

RefCountedObject* _clsBgTask::getArgObject(int32_t index) {
    RefCountedObjectOwner* owner = dynamic_cast<RefCountedObjectOwner*>(getArg(index));
    if (owner == nullptr || owner->m_obj == nullptr) {
        return nullptr;
    }
    // The holder keeps its own reference, so the object outlives clearArgs until the caller
    // releases this one.
    owner->m_obj->incRefCount();
    return owner->m_obj;
}

bool _clsBgTask::checkNotRunning(LogBase& log) {
    if (!m_bgRunning.load()) {
        return true;
    }
    log.logError("Cannot do this while background HTTP task on this object instance is running.");
    // Callers must have opened a log context before asking and must not close it again after
    // false.
    log.leaveContext();
    return false;
}

}  // namespace zavora
