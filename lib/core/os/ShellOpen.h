#pragma once
// Opening a file with the desktop's handler for it.

#include <cstdint>

namespace zavora::os {

// The result of a successful shellOpen; every value of 32 or less is an error.
constexpr uint32_t kShellOpenStarted = 33;

// Opens `path` (UTF-8) as the desktop's "open" action does: runs
// `xdg-open path` in a session of its own (it outlives this process), with the
// file's folder as its working folder and standard input from /dev/null, and
// waits at most 2 seconds for it. A relative path is made absolute against
// the current working folder first, so xdg-open always gets the absolute
// path. Results:
//   33  xdg-open ended with 0, or still runs after 2 seconds;
//    2  the file does not exist, or xdg-open ended with 2;
//    3  a component of the path is not a folder;
//    5  the file cannot be read by the calling user;
//   31  xdg-open ended with another code (3: no handler tool, 4: the
//       handler failed) or was killed;
// and for a failure to start xdg-open, the Windows number of its errno
// (ErrorText.h), for example 2 when xdg-open is not on PATH.
uint32_t shellOpen(const char* path);

// Tests only: replaces the readability check (true when readable); null
// restores the real one.
using ReadableCheck = bool (*)(const char* path);
void setShellOpenReadableCheckForTest(ReadableCheck check);

}  // namespace zavora::os
