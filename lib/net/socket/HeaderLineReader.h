#pragma once
// The byte-by-byte line readers of the proxy code, over any source of bytes.

#include <cstdint>

#include "core/buffer/DataBuffer.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"

namespace zavora {

// A line or header block read this way may not be longer than this.
constexpr uint32_t kMaxHeaderLineBytes = 65536;

// Appends to `out` one byte at a time, each through readOne(out) (which
// appends exactly one byte or fails), so that nothing past the end is taken
// from the source. With blankLine it stops after an empty line (a LF after
// only CRs since the previous LF or the start: "\r\n\r\n", "\n\n"), else at
// the first LF that follows a CR or a LF or is the first byte. More than
// kMaxHeaderLineBytes bytes fail with "Response header is too large."; the
// monitor's abort check runs before each byte (an abort sets m_aborted).
template <class ReadOne>
bool readHeaderLines(ReadOne&& readOne, DataBuffer& out, bool blankLine, SocketParams& sp,
                     LogBase& log) {
    ProgressMonitor* pm = sp.m_progressMonitor;
    // Bytes since the last LF that are neither CR nor LF (the line rule also
    // restarts the count at a CR).
    uint32_t count = 0;
    uint32_t total = 0;
    while (pm == nullptr || !pm->pollAbort(log)) {
        // A peer that never ends its header must not exhaust memory.
        if (total >= kMaxHeaderLineBytes) {
            log.logError("Response header is too large.");
            return false;
        }
        if (!readOne(out)) {
            return false;
        }
        ++total;
        const uint8_t b = out.lastByte();
        if (b == '\n') {
            if (count == 0) {
                return true;
            }
            count = 0;
        } else if (b == '\r') {
            if (!blankLine) {
                count = 0;
            }
        } else {
            ++count;
        }
    }
    sp.m_aborted = true;
    return false;
}

}  // namespace zavora
