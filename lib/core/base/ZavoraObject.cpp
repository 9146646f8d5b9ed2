#include "core/base/ZavoraObject.h"

namespace zavora {

void noOpHook() {}

void ZavoraObject::deleteObject(ZavoraObject* obj) {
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
