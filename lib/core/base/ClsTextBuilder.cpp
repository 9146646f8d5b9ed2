/*
 * Makes the text holder with nothrow new, so callers test for null.
 */
#include "core/base/ClsTextBuilder.h"

#include <new>

namespace zavora {

ClsTextBuilder* ClsTextBuilder::createNew() { return new (std::nothrow) ClsTextBuilder(); }

}  // namespace zavora
