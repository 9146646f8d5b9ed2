/*
 * Creates the zeroed byte-to-unit table on the heap without throwing.
 */
#include "encoding/charset/UnicodeLookup.h"

#include <new>

namespace zavora {

UnicodeLookup* UnicodeLookup::createNew() { return new (std::nothrow) UnicodeLookup(); }

}  // namespace zavora
