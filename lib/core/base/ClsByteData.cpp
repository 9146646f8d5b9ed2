/*
 * Makes the container with nothrow new, so callers test for null.
 */
#include "core/base/ClsByteData.h"

#include <new>

namespace zavora {

ClsByteData* ClsByteData::createNew() { return new (std::nothrow) ClsByteData(); }

}  // namespace zavora
