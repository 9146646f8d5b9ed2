#pragma once
// Helpers of the inflate tests: a bit writer for hand-made deflate streams, a
// sink that collects (or refuses) output, and the python-zlib corpus.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "encoding/compress/InflateState.h"
#include "support/Hex.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace zvtest {

// Writes a deflate bit stream: fields least significant bit first, Huffman
// codes most significant bit first (RFC 1951 section 3.1.1).
class BitWriter {
public:
    void bits(uint32_t value, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            bit((value >> i) & 1u);
        }
    }
    void code(uint32_t value, uint32_t n) {
        for (uint32_t i = n; i-- > 0;) {
            bit((value >> i) & 1u);
        }
    }
    // A symbol of the fixed literal/length code.
    void fixedLit(uint32_t sym) {
        if (sym < 144) {
            code(0x30 + sym, 8);
        } else if (sym < 256) {
            code(0x190 + sym - 144, 9);
        } else if (sym < 280) {
            code(sym - 256, 7);
        } else {
            code(0xC0 + sym - 280, 8);
        }
    }
    void fixedDist(uint32_t sym) { code(sym, 5); }
    void alignByte() {
        while (m_nbits != 0) {
            bit(0);
        }
    }
    void byte(uint8_t b) { bits(b, 8); }
    Bytes take() {
        alignByte();
        return m_out;
    }

private:
    void bit(uint32_t b) {
        if (m_nbits == 0) {
            m_out.push_back(0);
        }
        m_out.back() = static_cast<uint8_t>(m_out.back() | (b << m_nbits));
        m_nbits = (m_nbits + 1) & 7u;
    }
    Bytes m_out;
    uint32_t m_nbits = 0;
};

// The canonical codes of RFC 1951 section 3.2.2 for the given code lengths
// (0: no code), one per symbol; for writing Huffman codes with BitWriter::code.
inline std::vector<uint32_t> canonicalCodes(const std::vector<uint8_t>& lens) {
    uint32_t count[16] = {};
    for (uint8_t l : lens) {
        count[l]++;
    }
    count[0] = 0;
    uint32_t next[16] = {};
    uint32_t code = 0;
    for (uint32_t l = 1; l < 16; ++l) {
        code = (code + count[l - 1]) << 1;
        next[l] = code;
    }
    std::vector<uint32_t> codes(lens.size(), 0);
    for (size_t s = 0; s < lens.size(); ++s) {
        if (lens[s] != 0) {
            codes[s] = next[lens[s]]++;
        }
    }
    return codes;
}

// One symbol of the code-length alphabet: a length 0..15, or a repeat 16, 17
// or 18 with the value of its extra bits.
struct LenSym {
    uint32_t sym;
    uint32_t extra;
};

// The lengths as code-length symbols: runs of zeros as repeats 18 and 17,
// everything else one by one.
inline std::vector<LenSym> lengthSymbols(const std::vector<uint8_t>& lens) {
    std::vector<LenSym> out;
    for (size_t i = 0; i < lens.size();) {
        size_t run = 0;
        while (i + run < lens.size() && lens[i + run] == 0 && run < 138) {
            ++run;
        }
        if (run >= 11) {
            out.push_back({18, static_cast<uint32_t>(run - 11)});
            i += run;
        } else if (run >= 3) {
            out.push_back({17, static_cast<uint32_t>(run - 3)});
            i += run;
        } else {
            out.push_back({lens[i], 0});
            ++i;
        }
    }
    return out;
}

// Writes the header of a dynamic block: BFINAL, BTYPE 2, the counts of
// literal/length (257..288) and distance (1..32) lengths, all 19 code-length
// code lengths (13 symbols of 4 bits and 6 of 5 unless `clLens` is given: a
// complete code) and `seq` coded with them.
inline void dynamicHeaderFrom(BitWriter& w, bool last, uint32_t litCount, uint32_t distCount,
                              const std::vector<LenSym>& seq, std::vector<uint8_t> clLens = {}) {
    static const uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                       11, 4,  12, 3, 13, 2, 14, 1, 15};
    if (clLens.empty()) {
        for (uint32_t s = 0; s < 19; ++s) {
            clLens.push_back(s < 13 ? 4 : 5);
        }
    }
    w.bits(last ? 1 : 0, 1);
    w.bits(2, 2);
    w.bits(litCount - 257, 5);
    w.bits(distCount - 1, 5);
    w.bits(15, 4);  // all 19 code-length code lengths follow
    for (uint8_t k : kOrder) {
        w.bits(clLens[k], 3);
    }
    const std::vector<uint32_t> codes = canonicalCodes(clLens);
    for (const LenSym& ls : seq) {
        w.code(codes[ls.sym], clLens[ls.sym]);
        if (ls.sym == 16) {
            w.bits(ls.extra, 2);
        } else if (ls.sym == 17) {
            w.bits(ls.extra, 3);
        } else if (ls.sym == 18) {
            w.bits(ls.extra, 7);
        }
    }
}

// A dynamic header for the given literal/length and distance code lengths.
inline void dynamicHeaderFor(BitWriter& w, bool last, const std::vector<uint8_t>& litLens,
                             const std::vector<uint8_t>& distLens) {
    std::vector<uint8_t> all = litLens;
    all.insert(all.end(), distLens.begin(), distLens.end());
    dynamicHeaderFrom(w, last, static_cast<uint32_t>(litLens.size()),
                      static_cast<uint32_t>(distLens.size()), lengthSymbols(all));
}

// Output blocks of finished decodes, kept for the next ones of the thread:
// under AddressSanitizer every fresh large block costs page faults and shadow
// updates, and the corpus tests decode hundreds of megabytes. Only
// appendBytes writes into them, below their size; a block comes back empty.
inline std::vector<Bytes>& outputBlocks() {
    static thread_local std::vector<Bytes> blocks;
    return blocks;
}
inline Bytes takeOutputBlock() {
    std::vector<Bytes>& blocks = outputBlocks();
    if (blocks.empty()) {
        return {};
    }
    Bytes b = std::move(blocks.back());
    blocks.pop_back();
    b.clear();
    return b;
}
inline void keepOutputBlock(Bytes& b) {
    if (b.capacity() >= (size_t{1} << 17) && outputBlocks().size() < 4) {
        outputBlocks().push_back(std::move(b));
    }
}

// Appends n bytes to `out` with memcpy: under AddressSanitizer the memmove
// that vector::insert copies with moves a byte at a time, and the corpus
// tests collect hundreds of megabytes.
inline void appendBytes(Bytes& out, const uint8_t* data, size_t n) {
    if (n == 0) {
        return;
    }
    const size_t at = out.size();
    if (out.capacity() < at + n) {
        Bytes grown;
        grown.reserve(std::max(at + n, 2 * out.capacity()));
        grown.resize(at + n);
        if (at != 0) {
            std::memcpy(grown.data(), out.data(), at);
        }
        out.swap(grown);
    } else {
        out.resize(at + n);
    }
    std::memcpy(out.data() + at, data, n);
}

// Collects what the decoder delivers; refuses once `limit` bytes would be
// passed (when a limit is set).
class VecSink : public zavora::InflateSink {
public:
    VecSink() : out(takeOutputBlock()) {}
    ~VecSink() override { keepOutputBlock(out); }
    VecSink(const VecSink&) = delete;
    VecSink& operator=(const VecSink&) = delete;
    bool inflateOutput(const uint8_t* data, uint32_t n, zavora::LogBase&) override {
        if (hasLimit && out.size() + n > limit) {
            return false;
        }
        appendBytes(out, data, n);
        return true;
    }
    Bytes out;
    bool hasLimit = false;
    size_t limit = 0;
};

// A sink that also offers room in its own memory, as a growing buffer does:
// `mem` holds every byte received, and each request moves it to a new block
// (so the decoder must follow it; with moveAlways off, only to grow). `offer` off refuses room;
// `historyCap` limits the history reported; scribble() overwrites the memory behind the received
// bytes, as a caller may between two calls.
class RoomSink : public VecSink {
public:
    bool inflateOutput(const uint8_t* data, uint32_t n, zavora::LogBase& log) override {
        if (!VecSink::inflateOutput(data, n, log)) {
            return false;
        }
        if (mem.size() < out.size()) {
            mem.resize(out.size());
        }
        if (n != 0) {
            std::memcpy(mem.data() + out.size() - n, data, n);
        }
        return true;
    }
    uint8_t* inflateRoom(uint32_t want, uint32_t& room, uint32_t& history) override {
        room = 0;
        history = 0;
        if (!offer || (offersLeft >= 0 && offersLeft-- == 0)) {
            offer = false;
            return nullptr;
        }
        if (moveAlways || mem.size() < out.size() + want + 64) {
            std::vector<uint8_t> moved(out.size() + (moveAlways ? want : 2 * want) + 64, 0xA5);
            if (!out.empty()) {
                std::memcpy(moved.data(), mem.data(), out.size());
            }
            mem = std::move(moved);
        }
        room = static_cast<uint32_t>(mem.size() - out.size());
        history = static_cast<uint32_t>(out.size() < historyCap ? out.size() : historyCap);
        ++offers;
        return mem.data() + out.size();
    }
    bool inflateCommit(const uint8_t* data, uint32_t n, zavora::LogBase&) override {
        if (data != mem.data() + out.size() || out.size() + n > mem.size() ||
            (hasLimit && out.size() + n > limit)) {
            return false;
        }
        appendBytes(out, data, n);
        committed += n;
        return true;
    }
    void scribble() {
        if (!mem.empty()) {
            std::memset(mem.data(), 0x5A, mem.size());
        }
    }

    std::vector<uint8_t> mem;
    bool offer = true;
    bool moveAlways = true;  // off: moves only to grow
    int offersLeft = -1;     // refuse after this many offers (-1: never)
    size_t historyCap = SIZE_MAX;
    size_t offers = 0;
    size_t committed = 0;
};

// The result of one decode.
struct Decoded {
    Decoded() = default;
    Decoded(const Decoded&) = default;
    Decoded(Decoded&&) = default;
    Decoded& operator=(const Decoded&) = default;
    Decoded& operator=(Decoded&&) = default;
    ~Decoded() { keepOutputBlock(out); }

    bool ok = false;
    bool done = false;
    int32_t leftover = 0;
    Bytes out;  // a kept output block goes back when the result is gone
};

// Decodes `in` fed in chunks of `chunk` bytes (0: whole), stopping at the
// first failure or once the stream is done. raw: raw deflate; else zlib.
// fastLoop off: the careful decoder alone. With `roomSink` the output goes
// there (the sink's memory scribbled over between calls) instead of a sink
// without room.
inline Decoded inflateChunks(const uint8_t* in, size_t n, size_t chunk, bool raw, bool deflate64,
                             zavora::LogBase& log, bool fastLoop = true,
                             RoomSink* roomSink = nullptr) {
    zavora::InflateState st({.zlibWrapper = !raw, .deflate64 = deflate64, .fastLoop = fastLoop});
    VecSink plainSink;
    VecSink& sink = roomSink != nullptr ? *roomSink : plainSink;
    Decoded d;
    d.ok = true;
    if (chunk == 0) {
        chunk = n == 0 ? 1 : n;
    }
    size_t pos = 0;
    do {
        const size_t k = n - pos < chunk ? n - pos : chunk;
        // An exact-size heap copy, so that AddressSanitizer sees any over-read.
        std::unique_ptr<uint8_t[]> piece(new uint8_t[k == 0 ? 1 : k]);
        if (k != 0) {
            std::memcpy(piece.get(), in + pos, k);
        }
        int32_t left = -1;
        if (!st.decodeBytes(k == 0 ? nullptr : piece.get(), static_cast<uint32_t>(k), left, sink,
                            log)) {
            d.ok = false;
            break;
        }
        pos += k;
        if (roomSink != nullptr) {
            roomSink->scribble();
        }
        if (st.isDone()) {
            d.leftover = left;
            break;
        }
    } while (pos < n);
    d.done = st.isDone();
    d.out = std::move(sink.out);
    return d;
}

// The piece sizes of `sizes` (0: whole, as for inflateChunks) that feed a
// stream of n bytes differently, in their order: a piece of n bytes or more
// is the whole stream, decoded by the same single call as 0.
inline std::vector<size_t> distinctChunks(size_t n, std::initializer_list<size_t> sizes) {
    std::vector<size_t> out;
    std::vector<size_t> fed;
    for (size_t chunk : sizes) {
        const size_t piece = chunk == 0 || chunk >= n ? n : chunk;
        if (std::find(fed.begin(), fed.end(), piece) == fed.end()) {
            fed.push_back(piece);
            out.push_back(chunk);
        }
    }
    return out;
}

// The size of the file at `path`, 0 when it cannot be read.
inline size_t fileSize(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    const std::streamoff n = f ? static_cast<std::streamoff>(f.tellg()) : 0;
    return n > 0 ? static_cast<size_t>(n) : 0;
}

inline Bytes readFileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) {
        return {};
    }
    const std::streamoff n = f.tellg();
    Bytes b(n > 0 ? static_cast<size_t>(n) : 0);
    f.seekg(0);
    f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return b;
}

// One compressed form of a corpus item made by python's zlib.
struct PyStream {
    uint32_t item = 0;
    uint8_t format = 0;  // 0 raw, 1 zlib, 2 gzip
    uint8_t level = 0;
    uint8_t strategy = 0;
    Bytes data;
};

struct PyCorpus {
    bool ok = false;
    std::vector<Bytes> items;
    std::vector<PyStream> streams;
};

// The corpus and its streams, made by
// tests/data/encoding/compress/make_streams.py. Every test process of a run
// shares one copy, kept in the working directory (the build tree); a process
// that finds none makes it in a private folder and moves it into place.
inline const PyCorpus& pyCorpus() {
    static PyCorpus c;
    static bool made = false;
    if (made) {
        return c;
    }
    made = true;
    const std::string shared = "inflate_corpus_v1";
    std::string dirPath = shared;
    if (fileSize(shared + "/streams.bin") == 0) {
        static TempDir dir;
        bool ok = false;
        runCommand("/usr/bin/python3 " + zvtest::testDataDir() +
                       "/encoding/compress/make_streams.py " + dir.path() + " && mkdir -p " +
                       dir.path() + "/pack && mv " + dir.path() + "/corpus.bin " + dir.path() +
                       "/streams.bin " + dir.path() + "/pack/",
                   &ok);
        if (!ok) {
            return c;
        }
        // Published whole or not at all; a concurrent process may win.
        runCommand("mv -T " + dir.path() + "/pack " + shared + " 2>/dev/null");
        dirPath = fileSize(shared + "/streams.bin") == 0 ? dir.path() + "/pack" : shared;
    }
    const Bytes corpus = readFileBytes(dirPath + "/corpus.bin");
    auto u32 = [](const uint8_t* b) {
        return static_cast<uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16) |
                                     (static_cast<uint32_t>(b[3]) << 24));
    };
    if (corpus.size() < 4) {
        return c;
    }
    size_t pos = 4;
    for (uint32_t i = 0, count = u32(corpus.data()); i < count; ++i) {
        const uint32_t n = u32(corpus.data() + pos);
        pos += 4;
        c.items.emplace_back(corpus.begin() + static_cast<long>(pos),
                             corpus.begin() + static_cast<long>(pos + n));
        pos += n;
    }
    // The streams (tens of megabytes) are read straight into their own
    // buffers, once.
    std::ifstream streams(dirPath + "/streams.bin", std::ios::binary);
    uint8_t head[11];
    while (streams.read(reinterpret_cast<char*>(head), sizeof head)) {
        PyStream s;
        s.item = u32(head);
        s.format = head[4];
        s.level = head[5];
        s.strategy = head[6];
        s.data.resize(u32(head + 7));
        if (!streams.read(reinterpret_cast<char*>(s.data.data()),
                          static_cast<std::streamsize>(s.data.size()))) {
            c.streams.clear();
            break;
        }
        c.streams.push_back(std::move(s));
    }
    c.ok = !c.items.empty() && !c.streams.empty();
    return c;
}

// The raw deflate data of a corpus stream and whether it is raw: a gzip
// member loses its 10-byte header and keeps its trailer as trailing bytes.
inline Bytes deflateData(const PyStream& s, bool& raw) {
    raw = s.format != 1;
    if (s.format == 2) {
        return Bytes(s.data.begin() + 10, s.data.end());
    }
    return s.data;
}

// The decodeErrNum a log text holds, "" when none.
inline std::string decodeErrNumIn(const std::string& text) {
    const auto at = text.find("data: decodeErrNum = ");
    return at == std::string::npos ? "" : text.substr(at + 21, text.find('\n', at) - at - 21);
}

// The Deflate64 data of the first member of a zip archive (method 9), found
// through its central directory; empty when there is none.
inline Bytes zipFirstMember(const Bytes& zip, uint16_t* method = nullptr) {
    auto u16 = [&](size_t at) { return static_cast<uint32_t>(zip[at] | (zip[at + 1] << 8)); };
    auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
    if (zip.size() < 22) {
        return {};
    }
    size_t eocd = zip.size() - 22;
    while (eocd > 0 && u32(eocd) != 0x06054b50u) {
        --eocd;
    }
    const size_t cd = u32(eocd + 16);
    if (cd + 46 > zip.size() || u32(cd) != 0x02014b50u) {
        return {};
    }
    const uint32_t csize = u32(cd + 20);
    const size_t local = u32(cd + 42);
    if (method != nullptr) {
        *method = static_cast<uint16_t>(u16(cd + 10));
    }
    const size_t data = local + 30 + u16(local + 26) + u16(local + 28);
    if (data + csize > zip.size()) {
        return {};
    }
    return Bytes(zip.begin() + static_cast<long>(data),
                 zip.begin() + static_cast<long>(data + csize));
}

}  // namespace zvtest
