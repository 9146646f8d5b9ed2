#include "core/base/ZavoraInt.h"

#include <new>

namespace zavora {

ZavoraInt* ZavoraInt::createNew(int32_t value) { return new (std::nothrow) ZavoraInt(value); }

}  // namespace zavora
