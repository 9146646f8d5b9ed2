#include "core/base/ZavoraObject.h"

namespace zavora {

void noOpHook() {}

ZV_MARK_GUARDED void ZavoraObject::deleteObject(ZavoraObject* obj) {
    if (obj == nullptr) {
        return;
    }
    if (!obj->isValidObject()) {
        noOpHook();
        return;
    }
    delete obj;
}

}  // namespace zavora
