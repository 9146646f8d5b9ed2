#pragma once
// Names of the library's own threads, as debuggers and sanitizer reports show them.

namespace zavora::os {

// Names the calling thread. The system keeps at most 15 bytes; a longer name
// is cut. Null or empty does nothing. Naming is best effort: a failure is
// ignored, as a name is only a diagnostic aid.
void setCurrentThreadName(const char* name);

}  // namespace zavora::os
