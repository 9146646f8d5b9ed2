#pragma once
// Base class of every symmetric cipher, with the mode workers, GCM and the
// one-shot and segment operations built on its block primitives.

#include <cstddef>
#include <cstdint>

#include "core/base/ZavoraObject.h"
#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "crypto/cipher/zvCryptContext.h"
#include "crypto/cipher/zvSymSettings.h"

namespace zavora {

class LogBase;

// A symmetric cipher. Subclasses provide initCrypt (key schedule) and the
// block primitives (block ciphers) or the stream operations (stream ciphers);
// everything else is built here on those.
//
// Two families of operations:
//  - encryptAll / decryptAll: one-shot, with a temporary context, IV loading,
//    block padding, and GCM or AEAD set-up and finalisation around the data;
//  - encryptSegment / decryptSegment: one piece of a longer stream with a
//    context the caller keeps between pieces; never padded.
// All append their output to the given buffer (never clearing it) and return
// false with the reason in the log.
//
// A cipher object is used by one thread at a time; it holds only its key
// schedule between calls.
class _zvCrypt : public NonRefCountedObj {
public:
    _zvCrypt();
    ~_zvCrypt() override;
    _zvCrypt(const _zvCrypt&) = delete;
    _zvCrypt& operator=(const _zvCrypt&) = delete;

    // A new cipher for the id, owned by the caller (release with
    // ZavoraObject::deleteObject); null for an unknown id, for a cipher not
    // available in this build, or when memory runs out. The object keeps the
    // id it was asked for.
    static _zvCrypt* createNewCrypt(CipherAlgorithmId id);

    // ---- Virtual primitives ----

    // CBC encryption of whole blocks (the mode worker below; AES has its own).
    virtual bool encryptCbc(_zvCryptContext* ctx, const uint8_t* data, uint32_t len,
                            DataBuffer& out, LogBase& log);
    // Builds the key schedule from the settings. The base returns true.
    virtual bool initCrypt(bool encrypt, _zvSymSettings& settings, _zvCryptContext* ctx,
                           LogBase& log);
    // One block; in and out may be the same buffer. The base does nothing.
    virtual void encryptBlock(const uint8_t* in, uint8_t* out);
    virtual void decryptBlock(const uint8_t* in, uint8_t* out);
    // Runs of n whole blocks (in and out the same buffer or not overlapping).
    // The base loops over the one-block primitive; a cipher with a faster way
    // for many blocks at once overrides them.
    virtual void encryptBlocks(const uint8_t* in, uint8_t* out, size_t n);
    virtual void decryptBlocks(const uint8_t* in, uint8_t* out, size_t n);
    // Counter mode over n 16-byte blocks: block k of in is XORed with the
    // encryption of the counter block plus k, where only the last four bytes
    // (a big-endian 32-bit count) advance and wrap; on return the counter
    // names the next block. 16-byte block ciphers only.
    virtual void ctr32Blocks(uint8_t counter[16], const uint8_t* in, uint8_t* out, size_t n);
    // CBC decryption of n whole blocks: block i of out is the decryption of
    // block i of in XORed with block i - 1 of in, chain (blockSize bytes)
    // standing before the first; chain is left as the last block of in (n > 0).
    // in and out the same buffer or not overlapping. The base runs decryptBlocks
    // and XORs the chaining values after it; AES does both in one pass.
    virtual void cbcDecryptBlocks(uint8_t* chain, const uint8_t* in, uint8_t* out, size_t n);
    // Stream ciphers only; the base returns false.
    virtual bool encryptStream(_zvCryptContext* ctx, const uint8_t* data, uint32_t len,
                               DataBuffer& out, LogBase& log);
    virtual bool decryptStream(_zvCryptContext* ctx, const uint8_t* data, uint32_t len,
                               DataBuffer& out, LogBase& log);
    virtual void reservedHook();
    // AEAD slots (ChaCha20-Poly1305); the base returns false.
    virtual bool aead_encrypt_setup(_zvCryptContext* ctx, _zvSymSettings& settings, LogBase& log);
    virtual bool aead_encrypt_finalize(_zvCryptContext* ctx, _zvSymSettings& settings,
                                       LogBase& log);
    virtual bool aead_decrypt_setup(_zvCryptContext* ctx, _zvSymSettings& settings, LogBase& log);
    virtual bool aead_decrypt_finalize(_zvCryptContext* ctx, _zvSymSettings& settings,
                                       LogBase& log);

    // ---- One-shot and segment operations ----

    // The input buffer is extended in place while the call runs (padding,
    // zero extension) and cut back before a successful return; the settings'
    // iv may be zero-extended in place; GCM encryption writes authTag.
    [[nodiscard]] bool encryptAll(_zvSymSettings& settings, DataBuffer& in, DataBuffer& out,
                                  LogBase& log);
    // On any failure nothing is appended to out (what was deciphered is wiped
    // and cut off): a GCM or ChaCha20-Poly1305 tag mismatch, and with PKCS#7
    // padding (scheme 0) a malformed last block ("Invalid padding."), checked
    // in constant time; a wrong key usually shows that way.
    [[nodiscard]] bool decryptAll(_zvSymSettings& settings, DataBuffer& in, DataBuffer& out,
                                  LogBase& log);
    // The segment operations never pad or unpad. In GCM and ChaCha20-Poly1305
    // the text they append is unauthenticated until gcm_decrypt_finalize or
    // aead_decrypt_finalize succeeds: on a failure there the caller must
    // discard (and wipe) all of it; the finalize calls write no text.
    [[nodiscard]] bool encryptSegment(_zvCryptContext* ctx, _zvSymSettings& settings,
                                      const uint8_t* data, uint32_t len, DataBuffer& out,
                                      LogBase& log);
    [[nodiscard]] bool decryptSegment(_zvCryptContext* ctx, _zvSymSettings& settings,
                                      const uint8_t* data, uint32_t len, DataBuffer& out,
                                      LogBase& log);
    // True for a block cipher in a mode that pads (CBC, ECB).
    bool needsPadding(const _zvSymSettings& settings) const;

    // ---- Mode workers (whole blocks except CTR; state in the context) ----

    bool decryptCbc(_zvCryptContext* ctx, const uint8_t* data, uint32_t len, DataBuffer& out,
                    LogBase& log);
    bool encryptEcb(const uint8_t* data, uint32_t len, DataBuffer& out, LogBase& log);
    bool decryptEcb(const uint8_t* data, uint32_t len, DataBuffer& out, LogBase& log);
    bool encryptCfb(_zvCryptContext* ctx, const uint8_t* data, uint32_t len, DataBuffer& out,
                    LogBase& log);
    bool decryptCfb(_zvCryptContext* ctx, const uint8_t* data, uint32_t len, DataBuffer& out,
                    LogBase& log);
    bool encryptOfb(_zvCryptContext* ctx, const uint8_t* data, uint32_t len, DataBuffer& out,
                    LogBase& log);
    bool decryptOfb(_zvCryptContext* ctx, const uint8_t* data, uint32_t len, DataBuffer& out,
                    LogBase& log);
    // Counter mode, any length, both directions.
    bool cryptCtr(_zvCryptContext* ctx, const uint8_t* data, uint32_t len, DataBuffer& out,
                  LogBase& log);

    // ---- GCM (16-byte block ciphers; initCrypt must have run) ----

    // The IV is the first ivLength bytes of the settings' iv: 1 to 16 bytes.
    // An IV never set, or set with 0 bytes, is refused ("GCM requires an IV of
    // at least 1 byte."), as is one longer than the 16 bytes the settings keep.
    [[nodiscard]] bool gcm_encrypt_setup(_zvCryptContext* ctx, _zvSymSettings& settings,
                                         LogBase& log);
    [[nodiscard]] bool gcm_decrypt_setup(_zvCryptContext* ctx, _zvSymSettings& settings,
                                         LogBase& log);
    // direction 1 encrypts, 0 decrypts; appends to out. Refuses text past
    // 2^32 - 2 blocks in total under one IV ("GCM message too long for one IV
    // (at most 2^32 - 2 blocks).").
    bool gcm_process(int direction, _zvCryptContext* ctx, const uint8_t* data, uint32_t len,
                     DataBuffer& out, LogBase& log);
    // Writes the 16-byte tag into authTag.
    [[nodiscard]] bool gcm_encrypt_finalize(_zvCryptContext* ctx, _zvSymSettings& settings,
                                            LogBase& log);
    // Compares the tag with authTag in constant time; false on a mismatch.
    [[nodiscard]] bool gcm_decrypt_finalize(_zvCryptContext* ctx, _zvSymSettings& settings,
                                            LogBase& log);

    int32_t algorithmId = 0;
    StringBuffer algorithmName;
    uint32_t blockSize = 0;

protected:
    // Room for len more bytes (plus 32) at the end of out; a pointer to the
    // first of them, null when the buffer cannot grow. The caller writes
    // there and commits with addToSize.
    static uint8_t* reserveTail(DataBuffer& out, uint32_t len);

private:
    // decryptAll without the clean-up of out on failure.
    bool decryptAllInner(_zvSymSettings& settings, DataBuffer& in, DataBuffer& out,
                         LogBase& log);
    enum class Worker { Cbc, Cfb, Ofb };
    // The chained modes in one worker: the checks, output reservation and chaining
    // register are shared; only the per-block step depends on the direction.
    bool cbcCfbOfb(Worker w, bool encrypt, _zvCryptContext* ctx, const uint8_t* data, uint32_t len,
                   DataBuffer& out, LogBase& log);
    // CBC (cbc true, through cbcDecryptBlocks) or CFB decryption of whole
    // blocks into dst, which may be data or overlap it; the chaining register
    // is ctx's.
    void decryptChainedRuns(bool cbc, _zvCryptContext* ctx, const uint8_t* data, uint8_t* dst,
                            uint32_t len);
    // encryptEcb and decryptEcb: the checks and block loop of one direction.
    bool cryptEcb(bool encrypt, const uint8_t* data, uint32_t len, DataBuffer& out, LogBase& log);
    // encryptSegment and decryptSegment: the mode dispatch of one direction.
    bool cryptSegment(bool encrypt, _zvCryptContext* ctx, _zvSymSettings& settings,
                      const uint8_t* data, uint32_t len, DataBuffer& out, LogBase& log);
    bool gcmSetup(bool encrypt, _zvCryptContext* ctx, _zvSymSettings& settings, LogBase& log);
    bool gcmSetKey(_zvGcmContext& g);
    bool gcmAbsorbIv(_zvGcmContext& g, _zvSymSettings& settings, LogBase& log);
    bool gcmAbsorbAad(_zvGcmContext& g, _zvSymSettings& settings, LogBase& log);
    bool gcmComputeTag(bool encrypt, _zvCryptContext* ctx, _zvSymSettings& settings, LogBase& log);
    // The key stream of the block counterBlock names, into workBlock; the counter moves on.
    void gcmNextKeyStream(_zvGcmContext& g);
    // Enciphers or deciphers nblocks whole blocks and hashes the ciphertext.
    void cryptGcmRuns(_zvGcmContext& g, bool encrypting, const uint8_t* in, uint8_t* out,
                      uint32_t nblocks);
};

// The cipher that copies data unchanged (id 5).
class _zvCryptNone : public _zvCrypt {
public:
    _zvCryptNone();
    ~_zvCryptNone() override = default;
};

}  // namespace zavora
