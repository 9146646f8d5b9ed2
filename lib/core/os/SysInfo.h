#pragma once
// The computer's name, as the platform layer reports it.

namespace zavora::os {

// The computer name in UTF-8, read once per process (the host name) and kept
// for the life of the process; "Win32" when the system gives no name. Never
// null; safe to call from several threads.
const char* computerNameUtf8();

}  // namespace zavora::os
