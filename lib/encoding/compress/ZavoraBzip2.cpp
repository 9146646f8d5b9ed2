#include "encoding/compress/ZavoraBzip2.h"

#include <bzlib.h>

#include "core/base/ByteOrder.h"
#include "core/buffer/DataBuffer.h"

namespace zavora {

namespace {

// The largest stated length taken: the stored tables are far smaller, and a
// damaged header must not size a buffer of gigabytes before the stream has
// produced a byte.
constexpr uint32_t kMaxContainerLength = 16u << 20;

}  // namespace

bool ZavoraBzip2::decompressContainer(const DataBuffer& in, DataBuffer& out) {
    if (in.getSize() < 8) {
        out.clear();
        return true;
    }
    const uint8_t* p = in.getData();
    if (loadLe32(p) != kMagic) {
        return false;
    }
    uint32_t length = loadLe32(p + 4);
    if (length == 0) {
        out.clear();
        return true;
    }
    // Room for the stated length plus the slack the format has always allowed.
    if (length > kMaxContainerLength) {
        out.clear();
        return false;
    }
    uint32_t room = length + 20;
    if (!out.ensureCapacity(room)) {
        out.clear();
        return false;
    }
    out.clear();
    if (in.getSize() == 8) {
        // A header that announces data but carries no stream.
        return false;
    }
    unsigned int produced = room;
    int rc = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.getData()), &produced,
                                        reinterpret_cast<char*>(const_cast<uint8_t*>(p + 8)),
                                        in.getSize() - 8, 0, 0);
    if (rc != BZ_OK) {
        out.clear();
        return false;
    }
    out.setSize(produced);
    return true;
}

}  // namespace zavora
