// The SHA-2 digests and the tree hash of buffer sets and data sources.
#include "core/buffer/DataBuffer.h"
#include "core/buffer/zvBufferSet.h"
#include "crypto/hash/DigestSourceLoop.h"
#include "crypto/hash/DigestUtil.h"
#include "crypto/hash/zvSha2.h"

namespace zavora {

namespace {

// Builds the leaf digests of the tree hash from bytes arriving in any sizes.
struct TreeLeaves {
    // The hasher runs at 256 bits, so each closed leaf adds exactly the 32 bytes that closeLeaf
    // reserves.
    TreeLeaves() : leaf(256) {}

    // Splits the input at leaf boundaries, whatever the read sizes are. With inLeaf at 1,048,000
    // and n = 1,000, room is 576: the first pass takes 576 bytes and closes the leaf, the second
    // puts the other 424 into the next leaf.
    void add(const uint8_t* p, uint32_t n) {
        while (n > 0) {
            uint32_t room = _zvSha2::kTreeLeafSize - inLeaf;
            uint32_t k = n < room ? n : room;
            leaf.update(p, k);
            inLeaf += k;
            p += k;
            n -= k;
            // A full leaf is closed at once, so room is above zero on the next pass. If inLeaf
            // stayed at the limit, k would be 0 and the loop would not end.
            if (inLeaf == _zvSha2::kTreeLeafSize) {
                closeLeaf();
            }
        }
    }
    // Ends the leaf under way, if it holds any byte.
    void closeLeaf() {
        // Data that ends exactly on a leaf boundary has nothing open here. Without this return,
        // the digest of an empty message would join the list and change the root.
        if (inLeaf == 0) {
            return;
        }
        uint8_t* room = digests.getAppendPtr(32);
        if (room == nullptr) {
            // add returns nothing to the read loop, so the failure is remembered here and tested
            // after the loop. The hasher is reset by hand because final, which normally does it,
            // was not called.
            failed = true;
            leaf.initialize();
        } else {
            // The digest goes straight into the list's spare room, and the size grows only once it
            // is written.
            leaf.final(room);
            digests.addToSize(32);
        }
        inLeaf = 0;
    }

    _zvSha2 leaf;
    uint32_t inLeaf = 0;
    // One 32-byte digest per closed leaf, in source order, as treeHashCombine expects.
    DataBuffer digests;
    bool failed = false;
};

}  // namespace

bool _zvSha2::sha256BufferSet(const _zvBufferSet& set, uint8_t* out) {
    return oneShot(256, set.data, set.lengths, digestutil::bufferSetCount(set), out);
}
bool _zvSha2::sha384BufferSet(const _zvBufferSet& set, uint8_t* out) {
    return oneShot(384, set.data, set.lengths, digestutil::bufferSetCount(set), out);
}
bool _zvSha2::sha512BufferSet(const _zvBufferSet& set, uint8_t* out) {
    return oneShot(512, set.data, set.lengths, digestutil::bufferSetCount(set), out);
}

bool _zvSha2::sourceDigest(int bits, _zvDataSource& src, uint8_t* out, ProgressMonitor* pm,
                           LogBase& log, DataBuffer* copy, const char* abortMsg) {
    // Tested before the source is touched, so a null out consumes no input.
    if (out == nullptr) {
        return false;
    }
    _zvSha2 sha(bits);
    if (!digestutil::digestSourceInto(sha, src, pm, log, copy, abortMsg)) {
        return false;
    }
    sha.final(out);
    return true;
}

bool _zvSha2::sha256DataSource(_zvDataSource& src, uint8_t* out, ProgressMonitor* pm, LogBase& log,
                               DataBuffer* copy) {
    return sourceDigest(256, src, out, pm, log, copy, "SHA-256 aborted by application");
}
bool _zvSha2::sha384DataSource(_zvDataSource& src, uint8_t* out, ProgressMonitor* pm, LogBase& log,
                               DataBuffer* copy) {
    return sourceDigest(384, src, out, pm, log, copy, "SHA-384 aborted by application");
}
bool _zvSha2::sha512DataSource(_zvDataSource& src, uint8_t* out, ProgressMonitor* pm, LogBase& log,
                               DataBuffer* copy) {
    return sourceDigest(512, src, out, pm, log, copy, "SHA-512 aborted by application");
}

bool _zvSha2::treeHashDataSource(_zvDataSource& src, uint8_t* out, ProgressMonitor* pm,
                                 LogBase& log, DataBuffer* copy) {
    if (out == nullptr) {
        return false;
    }
    TreeLeaves leaves;
    // The lambda captures nothing; the leaf state reaches it through the context pointer, which is
    // the last argument of the loop call.
    digestutil::SourceUpdateFn fn = [](void* ctx, const uint8_t* data, uint32_t n) {
        static_cast<TreeLeaves*>(ctx)->add(data, n);
    };
    if (!digestutil::digestSourceLoop(src, pm, log, copy, "SHA256 tree hash aborted by application",
                                      kTreeLeafSize, kTreeLeafSize + 32, fn, &leaves)) {
        return false;
    }
    // The last, partly filled leaf is closed only here. This must come before the test of failed,
    // since closing it can also run out of memory.
    leaves.closeLeaf();
    if (leaves.failed) {
        return false;
    }
    // An empty source leaves an empty list, which the combination refuses.
    return treeHashCombine(leaves.digests.getData(), leaves.digests.getSize(), out);
}

}  // namespace zavora
