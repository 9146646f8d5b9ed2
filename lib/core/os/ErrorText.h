#pragma once
// Windows error numbers and their message texts, from errno values.

#include <cstdint>

namespace zavora::os {

// The Windows error number that the library's messages quote for an errno
// value: file-system errors become the ERROR_* numbers, socket errors the
// WSA* numbers (10000 and up). 0 stays 0. An errno without a Windows partner
// becomes 0x20000000 | errno (the application-defined range), which has no
// message text.
uint32_t errnoToWinError(int err);

// errnoToWinError of the calling thread's errno (the "last error").
uint32_t lastWinError();

// The system message text of a Windows error number, as the Windows message
// formatter gives it but without its trailing CR LF (for example
// "Access is denied." for 5). Null when the number has no text here.
const char* winErrorMessage(uint32_t code);

}  // namespace zavora::os
