#pragma once
// Unpacking of the library's bzip2 container (the stored code-page tables).

#include <cstdint>

namespace zavora {

class DataBuffer;

// The container is an 8-byte header followed by one bzip2 stream:
//   bytes 0-3  magic 0xB394A7E1, least significant byte first (E1 A7 94 B3)
//   bytes 4-7  length of the uncompressed data, least significant byte first
//   bytes 8-   the bzip2 stream
// The stream is decompressed by libbzip2 in one buffer-to-buffer call. The
// object keeps no state between calls.
class ZavoraBzip2 {
public:
    static constexpr uint32_t kMagic = 0xB394A7E1;

    ZavoraBzip2() = default;
    virtual ~ZavoraBzip2() = default;

    // Unpacks the container in `in` into `out`.
    //  - fewer than 8 bytes, or a stored length of 0: `out` emptied, true;
    //  - a wrong magic: false, `out` untouched;
//  - a stated length above 16 MiB (kMaxContainerLength): false, `out` emptied;
    //  - otherwise `out` is sized once to length + 20 bytes and receives the
    //    stream's data; true only when the stream ended cleanly (every CRC
    //    matching) within that room. Any failure leaves `out` empty.
    // The stored length only sizes the output: shorter data is accepted, and
    // bytes after the end of the stream are ignored.
    [[nodiscard]] bool decompressContainer(const DataBuffer& in, DataBuffer& out);
};

}  // namespace zavora
