#include "net/socket/ByteStream.h"

#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"

namespace zavora {

bool ByteStream::readExact(DataBuffer& buffer, uint32_t n, uint32_t timeoutMs, SocketParams& sp,
                           LogBase& log) {
    const uint32_t target = buffer.getSize() + n;
    while (buffer.getSize() < target) {
        if (!read(buffer, target - buffer.getSize(), timeoutMs, sp, log)) {
            return false;
        }
    }
    return true;
}

bool ByteStream::waitReadable(SocketParams& sp, LogBase& log) {
    return below() != nullptr && below()->waitReadable(sp, log);
}

bool ByteStream::shutdown(LogBase& log) { return below() != nullptr && below()->shutdown(log); }

void ByteStream::close(bool quick, uint32_t maxWaitMs, ProgressMonitor* pm, LogBase& log) {
    if (below() != nullptr) {
        below()->close(quick, maxWaitMs, pm, log);
    }
}

bool ByteStream::isConnected(LogBase& log) {
    return below() != nullptr && below()->isConnected(log);
}

bool ByteStream::setOption(StreamOption option, int32_t value, LogBase& log) {
    return below() != nullptr && below()->setOption(option, value, log);
}

void ByteStream::describe(StringBuffer& out) {
    describeSelf(out);
    for (ByteStream* s = below(); s != nullptr; s = s->below()) {
        (void)out.append(" over ");
        s->describeSelf(out);
    }
}

}  // namespace zavora
