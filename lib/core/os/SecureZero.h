#pragma once
// Wiping of secret bytes before their memory is given back.

#include <cstddef>

namespace zavora::os {

// Overwrites n bytes at p with zeros in a way the compiler may not remove as a
// dead store. Nothing for a null pointer or n = 0.
void secureZero(void* p, size_t n);

}  // namespace zavora::os
