/*
 * Runs symmetric ciphers behind one interface: a factory picks the cipher object for an algorithm
 * id, and shared code handles padding, mode choice and clean-up around the block or stream
 * routines of that cipher. A one-shot encryption with a block cipher extends the input, loads the
 * IV, calls initCrypt, runs the segment and then finishes the tag or cuts the output back;
 * decryption undoes this and wipes its output on failure. The segment calls meet in cryptSegment,
 * which neither pads nor unpads. Nearly every branch depends on algorithmId, blockSize and the
 * mode in the settings, so the first two must be set before any call.
 */
#include "crypto/cipher/zvCrypt.h"

#include <new>

#include "core/base/ByteOrder.h"
#include "core/base/ConstantTime.h"
#include "core/log/LogBase.h"
#include "core/os/SecureZero.h"
#include "crypto/cipher/zvCryptAes2.h"
#include "crypto/cipher/zvCryptArc4.h"
#include "crypto/cipher/zvCryptBlowfish.h"
#include "crypto/cipher/zvCryptChaCha.h"
#include "crypto/cipher/zvCryptDes.h"
#include "crypto/cipher/zvCryptOldBlowfish.h"
#include "crypto/cipher/zvCryptRc2.h"
#include "crypto/cipher/zvCryptTwofish.h"

namespace zavora {

_zvCrypt::_zvCrypt() = default;
_zvCrypt::~_zvCrypt() = default;

// The id makes the one-shot and segment calls copy the data through unchanged, and the block size
// of 1 makes needsPadding answer false.
_zvCryptNone::_zvCryptNone() {
    algorithmId = cipher::kNone;
    algorithmName.setString("none");
    blockSize = 1;
}

// The caller owns the returned object. Null means either an unknown id or a failed allocation,
// since every new here is the nothrow form.
_zvCrypt* _zvCrypt::createNewCrypt(CipherAlgorithmId id) {
    _zvCrypt* c = nullptr;
    switch (id) {
        case cipher::kAes:
            c = new (std::nothrow) _zvCryptAes2();
            break;
        case cipher::kOldBlowfish:
            c = new (std::nothrow) _zvCryptOldBlowfish();
            break;
        case cipher::kTwofish:
            c = new (std::nothrow) _zvCryptTwofish();
            break;
        case cipher::kNone:
            c = new (std::nothrow) _zvCryptNone();
            break;
        // One class serves both ids; the id stored after the switch tells the object which of the
        // two was asked for.
        case cipher::kDes:
        case cipher::kTripleDes:
            c = new (std::nothrow) _zvCryptDes();
            break;
        case cipher::kRc2:
            c = new (std::nothrow) _zvCryptRc2();
            break;
        case cipher::kBlowfish:
            c = new (std::nothrow) _zvCryptBlowfish();
            break;
        case cipher::kArc4:
            c = new (std::nothrow) _zvCryptArc4();
            break;
        case cipher::kChaCha:
        case cipher::kChaChaSsh:
            c = new (std::nothrow) _zvCryptChaCha();
            break;
        default:
            // An unknown code gives no object.
            return nullptr;
    }
    if (c != nullptr) {
        // Set after construction, so it replaces whatever id the constructor chose. This matters
        // for the classes that serve two ids.
        c->algorithmId = id;
    }
    return c;
}

bool _zvCrypt::encryptCbc(_zvCryptContext* ctx, const uint8_t* data, uint32_t len, DataBuffer& out,
                          LogBase& log) {
    return cbcCfbOfb(Worker::Cbc, true, ctx, data, len, out, log);
}

// Defaults for a cipher that does not supply its own: set-up succeeds with nothing to do, while
// the block routines leave the output untouched.
bool _zvCrypt::initCrypt(bool, _zvSymSettings&, _zvCryptContext*, LogBase&) { return true; }
void _zvCrypt::encryptBlock(const uint8_t*, uint8_t*) {}
void _zvCrypt::decryptBlock(const uint8_t*, uint8_t*) {}

// Fallback that treats the blocks as independent, one call each: with a block size of 16, block 2
// is read and written at offset 32. Both buffers must hold n * blockSize bytes.
void _zvCrypt::encryptBlocks(const uint8_t* in, uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        encryptBlock(in + i * blockSize, out + i * blockSize);
    }
}

void _zvCrypt::decryptBlocks(const uint8_t* in, uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        decryptBlock(in + i * blockSize, out + i * blockSize);
    }
}

// Works only for ciphers with 16-byte blocks, since the counter, the keystream and the stride are
// fixed at 16. Each input byte is read before its output byte is written, so in and out may be the
// same buffer.
void _zvCrypt::ctr32Blocks(uint8_t counter[16], const uint8_t* in, uint8_t* out, size_t n) {
    uint8_t ks[16];
    uint32_t count = loadBe32(counter + 12);
    for (size_t i = 0; i < n; ++i) {
        encryptBlock(counter, ks);
        for (int k = 0; k < 16; ++k) {
            out[16 * i + k] = static_cast<uint8_t>(in[16 * i + k] ^ ks[k]);
        }
        // Only the last four bytes count, big-endian, and they wrap without a carry into the first
        // twelve: ff ff ff ff is followed by 00 00 00 00. The counter is left at the next unused
        // value, so a following call continues the keystream.
        storeBe32(counter + 12, ++count);
    }
    // The last keystream block would reveal text to anyone who also holds the ciphertext, so it
    // does not stay on the stack.
    os::secureZero(ks, sizeof(ks));
}
// The stream and AEAD defaults fail, so a cipher that lacks the operation makes encryptAll or
// decryptAllInner return false instead of passing text through.
bool _zvCrypt::encryptStream(_zvCryptContext*, const uint8_t*, uint32_t, DataBuffer&, LogBase&) {
    return false;
}
bool _zvCrypt::decryptStream(_zvCryptContext*, const uint8_t*, uint32_t, DataBuffer&, LogBase&) {
    return false;
}
void _zvCrypt::reservedHook() {}
bool _zvCrypt::aead_encrypt_setup(_zvCryptContext*, _zvSymSettings&, LogBase&) { return false; }
bool _zvCrypt::aead_encrypt_finalize(_zvCryptContext*, _zvSymSettings&, LogBase&) { return false; }
bool _zvCrypt::aead_decrypt_setup(_zvCryptContext*, _zvSymSettings&, LogBase&) { return false; }
bool _zvCrypt::aead_decrypt_finalize(_zvCryptContext*, _zvSymSettings&, LogBase&) { return false; }

// True also for GCM and AEAD modes, which are not excluded here; callers must rule those out
// themselves before they pad or unpad.
bool _zvCrypt::needsPadding(const _zvSymSettings& settings) const {
    if (blockSize <= 1) {
        return false;
    }
    if (algorithmId == cipher::kNone || algorithmId == cipher::kArc4 ||
        algorithmId == cipher::kChaCha || algorithmId == cipher::kChaChaSsh) {
        return false;
    }
    int32_t m = settings.cipherMode;
    return m != cipher::kModeCfb && m != cipher::kModeCtr && m != cipher::kModeReserved &&
           m != cipher::kModeOfb;
}

namespace {

// Padding block of the one-shot operations: 8 for 8-byte ciphers, 16 for the
// rest; the old Blowfish cipher pads an aligned input with a 16-byte block in
// schemes 0 and 1.
uint32_t paddingBlock(const _zvCrypt& c, const _zvSymSettings& s, uint32_t inLen) {
    if (c.algorithmId == cipher::kOldBlowfish && (s.paddingScheme == 0 || s.paddingScheme == 1) &&
        inLen % 8 == 0) {
        return 16;
    }
    return c.blockSize == 8 ? 8 : 16;
}

// Modes 2 and 5 zero-extend the text to whole blocks and cut the result
// back. Not for the old Blowfish cipher, which runs ECB in every mode: its
// cut-back ECB output could not be deciphered, so an unaligned text fails in
// ECB instead, as it does in mode 3; an aligned one is unchanged.
bool feedbackMode(const _zvCrypt& c, int32_t mode) {
    return (mode == cipher::kModeCfb || mode == cipher::kModeOfb) &&
           c.algorithmId != cipher::kOldBlowfish;
}

// The length of the PKCS#7 padding that ends the len bytes at text, with
// padding block b; 0 when it is malformed (a last byte n of 0, above b or
// above len, or one of the n bytes before the end not equal to n). The whole
// last block is read and neither a branch nor an index depends on its bytes,
// so the time tells nothing about where the padding goes wrong.
uint32_t pkcs7PaddingLength(const uint8_t* text, uint32_t len, uint32_t b) {
    // Without this test the read of the last byte would fall before the start of the text.
    if (len == 0) {
        return 0;
    }
    // Limits the scan to bytes that exist: with len 5 and b 16 only five bytes are read, and a
    // last byte of 6 is malformed.
    const uint32_t span = len < b ? len : b;
    const uint8_t* end = text + len;
    const uint32_t pad = end[-1];
    // bad gathers masks instead of returning early. With a span of 16, a last byte of 0 or 20
    // already sets it, yet the loop still runs in full.
    uint32_t bad = ctMaskZero(pad) | ctMaskLess(span, pad);
    for (uint32_t i = 1; i <= span; ++i) {
        // The byte i places from the end is padding when i <= pad.
        const uint32_t inPad = ~ctMaskLess(pad, i);
        // A byte that differs from pad counts only inside the padding. With a last byte of 4 and b
        // 16, the bytes at i = 1 to 4 must all be 4, and those at i = 5 to 16 are read but masked
        // out.
        bad |= inPad & ~ctMaskZero(static_cast<uint32_t>(end[-static_cast<int32_t>(i)] ^ pad));
    }
    return ctSelect(bad, 0, pad);
}

// Takes back what a failed decryption appended to out past start, wiped.
void discardTail(DataBuffer& out, uint32_t start) {
    // The test also keeps the unsigned subtraction below from wrapping when the buffer is shorter
    // than start.
    if (out.getSize() > start) {
        // Wiped while the bytes still belong to the buffer; after setSize they would lie beyond
        // its length.
        os::secureZero(out.getData() + start, out.getSize() - start);
        out.setSize(start);
    }
}

}  // namespace

// Appends to out and keeps what it already holds. The input is extended in place and later
// restored, so in and out must be different buffers.
bool _zvCrypt::encryptAll(_zvSymSettings& settings, DataBuffer& in, DataBuffer& out, LogBase& log) {
    if (algorithmId == cipher::kNone) {
        return out.appendDb(in);
    }
    // A new context for each call, so no chaining state carries over from one message to the next.
    _zvCryptContext ctx;
    int32_t mode = settings.cipherMode;
    // Stream ciphers need no padding or block rounding. The order is fixed: initCrypt, AEAD
    // set-up, the data, then the AEAD finish, which has to come after all the text. Empty input
    // takes the same path.
    if (blockSize <= 1) {
        if (!initCrypt(true, settings, &ctx, log)) {
            return false;
        }
        if (mode == cipher::kModeAead && !aead_encrypt_setup(&ctx, settings, log)) {
            log.logError("stream aead_encrypt_setup failed.");
            return false;
        }
        if (!encryptStream(&ctx, in.getData(), in.getSize(), out, log)) {
            return false;
        }
        if (mode == cipher::kModeAead && !aead_encrypt_finalize(&ctx, settings, log)) {
            log.logError("stream aead_encrypt_finalize failed.");
            return false;
        }
        return true;
    }

    // Taken before any padding, because both the padding block and the restored length depend on
    // the original size.
    uint32_t inLen = in.getSize();
    uint32_t added = 0;
    bool feedback = feedbackMode(*this, mode);
    if (feedback) {
        // A 20-byte text with 16-byte blocks grows by 12 to 32 bytes; the 12 are remembered so
        // that the output can be cut back to 20.
        added = in.appendPadding(3, blockSize);
    } else if (mode != cipher::kModeGcm && mode != cipher::kModeAead && needsPadding(settings)) {
        in.appendPadding(settings.paddingScheme, paddingBlock(*this, settings, inLen));
    }
    // Whatever happens below, the caller's input is left at its own length.
    struct Restore {
        DataBuffer& b;
        uint32_t n;
        // Runs on every return below, failures included, so the caller never sees the padding in
        // its input.
        ~Restore() { b.setSize(n); }
    } restore{in, inLen};

    // Loaded before initCrypt, which is handed the context with the IV already in it.
    ctx.loadInitialIv(blockSize, settings);
    if (!initCrypt(true, settings, &ctx, log)) {
        return false;
    }
    if (mode == cipher::kModeGcm && !gcm_encrypt_setup(&ctx, settings, log)) {
        log.logError("gcm_encrypt_setup failed.");
        return false;
    }
    if (mode == cipher::kModeAead && !aead_encrypt_setup(&ctx, settings, log)) {
        log.logError("aead_encrypt_setup failed.");
        return false;
    }
    uint32_t outStart = out.getSize();
    // Empty text is skipped in the plain modes, but GCM still runs the segment because an empty
    // message has a tag too. With PKCS#7 the input is not empty by now, as padding has added at
    // least one byte.
    if (in.getSize() != 0 || mode == cipher::kModeGcm || mode == cipher::kModeAead) {
        if (!encryptSegment(&ctx, settings, in.getData(), in.getSize(), out, log)) {
            log.logError("encrypt segment failed.");
            return false;
        }
    }
    if (mode == cipher::kModeGcm && !gcm_encrypt_finalize(&ctx, settings, log)) {
        log.logError("gcm_encrypt_finalize failed.");
        return false;
    }
    // Removes the output bytes that stand for the zero extension. The size test keeps the cut from
    // reaching bytes that were in out before this call.
    if (feedback && out.getSize() >= outStart + added) {
        out.shorten(added);
    }
    return true;
}

// Wraps decryptAllInner so that each of its many failure returns gets the same clean-up. Bytes
// that were in out before the call are kept.
bool _zvCrypt::decryptAll(_zvSymSettings& settings, DataBuffer& in, DataBuffer& out, LogBase& log) {
    // Nothing this call deciphered survives a failure: a tag mismatch or bad
    // padding must not leave unauthenticated or wrongly keyed text behind.
    struct Discard {
        DataBuffer& b;
        uint32_t start;
        bool keep = false;
        ~Discard() {
            if (!keep) {
                discardTail(b, start);
            }
        }
    } discard{out, out.getSize()};
    bool ok = decryptAllInner(settings, in, out, log);
    // Set only once the inner call has succeeded; every other way out leaves keep false and wipes
    // the new text.
    discard.keep = ok;
    return ok;
}

bool _zvCrypt::decryptAllInner(_zvSymSettings& settings, DataBuffer& in, DataBuffer& out,
                               LogBase& log) {
    int32_t mode = settings.cipherMode;
    bool aeadLike = mode == cipher::kModeGcm || mode == cipher::kModeAead;
    // GCM and AEAD go on with empty input because their tag must still be checked.
    if (in.getSize() == 0 && !aeadLike) {
        // PKCS#7 always adds at least one byte: no ciphertext is no message.
        if (settings.paddingScheme == 0 && needsPadding(settings)) {
            log.logError("Invalid padding.");
            return false;
        }
        // Without PKCS#7 an empty ciphertext simply stands for an empty text.
        return true;
    }
    if (algorithmId == cipher::kNone) {
        return out.appendDb(in);
    }
    _zvCryptContext ctx;
    if (blockSize <= 1) {
        if (!initCrypt(false, settings, &ctx, log)) {
            return false;
        }
        if (mode == cipher::kModeAead && !aead_decrypt_setup(&ctx, settings, log)) {
            log.logError("stream aead_decrypt_setup failed.");
            return false;
        }
        if (!decryptStream(&ctx, in.getData(), in.getSize(), out, log)) {
            return false;
        }
        // The text is already in out when the tag is checked; a false here makes decryptAll wipe
        // it.
        if (mode == cipher::kModeAead && !aead_decrypt_finalize(&ctx, settings, log)) {
            log.logError("stream aead_decrypt_finalize failed.");
            return false;
        }
        return true;
    }

    uint32_t inLen = in.getSize();
    ctx.loadInitialIv(blockSize, settings);
    if (!initCrypt(false, settings, &ctx, log)) {
        log.logError("initCrypt failed.");
        return false;
    }
    bool feedback = feedbackMode(*this, mode);
    uint32_t added = 0;
    if (feedback) {
        // The ciphertext is extended as the text was: 20 bytes become 32, and the last 12 bytes
        // deciphered are meaningless and are cut off below.
        added = in.appendPadding(3, blockSize);
    }
    struct Restore {
        DataBuffer& b;
        uint32_t n;
        ~Restore() { b.setSize(n); }
    } restore{in, inLen};

    if (mode == cipher::kModeGcm && !gcm_decrypt_setup(&ctx, settings, log)) {
        return false;
    }
    uint32_t outStart = out.getSize();
    if (in.getSize() != 0 || aeadLike) {
        if (!decryptSegment(&ctx, settings, in.getData(), in.getSize(), out, log)) {
            log.logError("decryptSegment failed.");
            return false;
        }
    }
    if (mode == cipher::kModeGcm) {
        // Returns before the padding code, since GCM text is never padded and needsPadding would
        // say otherwise. A tag mismatch gives false, and with it the wipe in decryptAll.
        return gcm_decrypt_finalize(&ctx, settings, log);
    }
    if (feedback) {
        if (out.getSize() >= outStart + added) {
            out.shorten(added);
        }
    } else if (needsPadding(settings)) {
        // For the old Blowfish cipher the ciphertext length, a multiple of 8, gives 16 in schemes
        // 0 and 1, so a padding longer than 8 bytes is accepted as well.
        uint32_t b =
            algorithmId == cipher::kOldBlowfish ? paddingBlock(*this, settings, inLen) : blockSize;
        if (settings.paddingScheme == 0) {
            // Only the bytes this call appended are examined, so earlier contents of out cannot
            // pass for padding.
            uint32_t pad = pkcs7PaddingLength(out.getData() + outStart, out.getSize() - outStart, b);
            if (pad == 0) {
                log.logError("Invalid padding.");
                return false;
            }
            out.shorten(pad);
        } else {
            out.unpad(settings.paddingScheme, b);
        }
    }
    return true;
}

// Adds no padding; a caller working in segments has to supply it, as encryptAll does for a whole
// message.
bool _zvCrypt::encryptSegment(_zvCryptContext* ctx, _zvSymSettings& settings, const uint8_t* data,
                              uint32_t len, DataBuffer& out, LogBase& log) {
    return cryptSegment(true, ctx, settings, data, len, out, log);
}

bool _zvCrypt::decryptSegment(_zvCryptContext* ctx, _zvSymSettings& settings, const uint8_t* data,
                              uint32_t len, DataBuffer& out, LogBase& log) {
    return cryptSegment(false, ctx, settings, data, len, out, log);
}

// The single dispatch point for both directions. The order of the tests matters: empty data, then
// the copying cipher, then ECB, and only then the modes that need a context.
bool _zvCrypt::cryptSegment(bool encrypt, _zvCryptContext* ctx, _zvSymSettings& settings,
                            const uint8_t* data, uint32_t len, DataBuffer& out, LogBase& log) {
    int32_t mode = settings.cipherMode;
    bool aeadLike = mode == cipher::kModeGcm || mode == cipher::kModeAead;
    // Succeeds without touching the context or out, so an empty segment is harmless in the middle
    // of a message. GCM and AEAD pass through even with no data.
    if ((data == nullptr || len == 0) && !aeadLike) {
        return true;
    }
    if (algorithmId == cipher::kNone) {
        return out.append(data, len);
    }
    if (blockSize > 1) {
        // Stands before the context check because ECB carries nothing from block to block, so ctx
        // may be null here. The old Blowfish cipher takes this path whatever the mode says.
        if (mode == cipher::kModeEcb || algorithmId == cipher::kOldBlowfish) {
            return encrypt ? encryptEcb(data, len, out, log) : decryptEcb(data, len, out, log);
        }
        if (ctx == nullptr) {
            log.logError("No context for cipher mode");
            return false;
        }
        switch (mode) {
            case cipher::kModeCbc:
                return encrypt ? encryptCbc(ctx, data, len, out, log)
                               : decryptCbc(ctx, data, len, out, log);
            case cipher::kModeCfb:
                return encrypt ? encryptCfb(ctx, data, len, out, log)
                               : decryptCfb(ctx, data, len, out, log);
            case cipher::kModeCtr:
                // One routine for both directions: CTR combines the data with a keystream by XOR,
                // and doing so twice gives the text back.
                return cryptCtr(ctx, data, len, out, log);
            case cipher::kModeOfb:
                return encrypt ? encryptOfb(ctx, data, len, out, log)
                               : decryptOfb(ctx, data, len, out, log);
            case cipher::kModeGcm:
                return gcm_process(encrypt ? 1 : 0, ctx, data, len, out, log);
            default:
                log.logError(encrypt ? "No valid cipher mode found for encryption."
                                     : "No valid cipher mode found for decryption.");
                return false;
        }
    }
    // Reached only with a block size of 1 or less, where the stream routines get the context in
    // every mode.
    if (ctx == nullptr) {
        log.logError(encrypt ? "Context missing for stream encryption."
                             : "Context missing for stream decryption.");
        return false;
    }
    return encrypt ? encryptStream(ctx, data, len, out, log)
                   : decryptStream(ctx, data, len, out, log);
}

}  // namespace zavora
