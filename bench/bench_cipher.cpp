// Cipher throughput against OpenSSL's EVP ciphers, measured in the same run:
// AES-128 and AES-256 on 16 KiB and 1 KiB messages, CBC (both directions) and
// CTR through the segment operation with a kept context (as TLS and SSH use
// them), GCM as one TLS-style record (set-up, text, tag); ChaCha20-Poly1305
// as TLS-style records of 16 KiB and 1 KiB (initCrypt, set-up with a 13-byte
// AAD, text through the segment operation, tag), and its halves on 16 KiB
// (ChaCha20 with a kept context, a Poly1305 MAC per iteration), each row
// naming the ChaCha20 kernel and Poly1305 step that ran; three-key triple DES in CBC
// through the segment operation on 16 KiB.
// The AES that runs without AES-NI (constant-time: the bitsliced portable code,
// and the byte-shuffle kernels of processors with SSSE3) is also measured
// beside the table-driven code it replaced (AesTablesBaseline.h), all three
// key sizes: whole buffers of independent blocks (ECB, as CBC decryption uses
// them), counter mode (as CTR and GCM use it), CBC encryption, which takes one
// block at a time, independent blocks one call each, and a key set up for each
// block (as a GCM hash key or a one-block key derivation is made).
// Run with OPENSSL_ia32cap=0 in the environment to compare with
// OpenSSL's code paths without AES-NI, carry-less multiplication and vector
// units, and with ZAVORA_CPU=portable for ours. The AES rows name the code
// they ran on (the kernel set chosen for the processor, or "portable"), and
// CBC decryption is measured once more on each AES code the processor can
// run.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "AesTablesBaseline.h"
#include "BenchUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/cipher/AesCore.h"
#include "crypto/cipher/ChaCha20Core.h"
#include "crypto/cipher/Poly1305Core.h"
#include "crypto/cipher/zvCryptAes2.h"
#include "crypto/cipher/zvCryptChaCha.h"
#include "crypto/cipher/zvCryptDes.h"
#include "crypto/cipher/zvPoly1305.h"

namespace {

constexpr size_t kBlock = 16384;

const std::vector<uint8_t>& block() {
    static std::vector<uint8_t> data = benchutil::pseudoRandomBytes(kBlock);
    return data;
}

const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kIv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// One AES measurement: key size, mode, direction and message size.
struct AesCase {
    std::string label;  // "AES-128-GCM/16KiB", "AES-256-CBC-dec/1KiB" ...
    int keyBits;
    int mode;
    bool decrypt;
    size_t size;
    std::string opensslName;
    // The kernels to run on instead of those chosen for the processor (the
    // table of CBC decryption on each kernel).
    bool forced = false;
    const zavora::aes::Kernels* kernels = nullptr;
};

// The name of the AES code a cipher takes: its kernels', or "portable".
const char* aesPathName(const zavora::aes::Kernels* k) {
    return k != nullptr ? k->name : "portable";
}

// GCM as one TLS-style record per iteration (set-up with a 13-byte AAD, text,
// tag); CBC and CTR through the segment operation with a kept context, on the
// cipher object a user gets from the framework.
void ours(benchmark::State& state, const AesCase& c) {
    using namespace zavora;
    const std::vector<uint8_t>& d = block();
    _zvCrypt* made = _zvCrypt::createNewCrypt(cipher::kAes);
    if (made == nullptr) {
        state.SkipWithError("no AES cipher");
        return;
    }
    _zvCrypt& aes = *made;
    if (c.forced) {
        static_cast<_zvCryptAes2&>(aes).setKernelsForTest(c.kernels);
    }
    state.SetLabel(aesPathName(c.forced ? c.kernels : aes::accelerated()));
    _zvSymSettings s;
    s.cipherMode = c.mode;
    s.setKeyLength(c.keyBits, cipher::kAes);
    (void)s.secretKey.append(kKey, static_cast<uint32_t>(c.keyBits / 8));
    s.setIvBytes(kIv, c.mode == cipher::kModeGcm ? 12 : 16);
    (void)s.additionalData.append(kIv, 13);
    _zvCryptContext ctx;
    LogNull log;
    ctx.loadInitialIv(16, s);
    (void)aes.initCrypt(!c.decrypt, s, &ctx, log);
    DataBuffer out;
    (void)out.ensureCapacity(kBlock + 64);
    const uint32_t n = static_cast<uint32_t>(c.size);
    for (auto _ : state) {
        out.clear();
        if (c.mode == cipher::kModeGcm) {
            (void)aes.gcm_encrypt_setup(&ctx, s, log);
            (void)aes.encryptSegment(&ctx, s, d.data(), n, out, log);
            (void)aes.gcm_encrypt_finalize(&ctx, s, log);
        } else if (c.decrypt) {
            (void)aes.decryptSegment(&ctx, s, d.data(), n, out, log);
        } else {
            (void)aes.encryptSegment(&ctx, s, d.data(), n, out, log);
        }
        benchmark::DoNotOptimize(out.getData());
    }
    ZavoraObject::deleteObject(made);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.size));
}

void openssl(benchmark::State& state, const AesCase& c) {
    const std::vector<uint8_t>& d = block();
    const EVP_CIPHER* cipher = EVP_get_cipherbyname(c.opensslName.c_str());
    if (cipher == nullptr) {
        state.SkipWithError("cipher not available in OpenSSL");
        return;
    }
    const bool gcm = c.mode == 6;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(kBlock + 64);
    uint8_t tag[16];
    int n = 0;
    const int size = static_cast<int>(c.size);
    if (c.decrypt) {
        EVP_DecryptInit_ex(ctx, cipher, nullptr, kKey, kIv);
    } else {
        EVP_EncryptInit_ex(ctx, cipher, nullptr, kKey, kIv);
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        if (gcm) {
            // One record: new nonce, AAD, text, tag.
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, kIv);
            EVP_EncryptUpdate(ctx, nullptr, &n, kIv, 13);
            EVP_EncryptUpdate(ctx, out.data(), &n, d.data(), size);
            EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
        } else if (c.decrypt) {
            EVP_DecryptUpdate(ctx, out.data(), &n, d.data(), size);
        } else {
            EVP_EncryptUpdate(ctx, out.data(), &n, d.data(), size);
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.size));
}

std::vector<AesCase> aesCases() {
    struct ModeName {
        int mode;
        bool decrypt;
        const char* label;
        const char* openssl;
    };
    const ModeName modes[] = {
        {6, false, "GCM", "gcm"},
        {3, false, "CTR", "ctr"},
        {0, false, "CBC-enc", "cbc"},
        {0, true, "CBC-dec", "cbc"},
    };
    std::vector<AesCase> v;
    for (int bits : {128, 256}) {
        for (const ModeName& m : modes) {
            for (size_t size : {kBlock, size_t{1024}}) {
                AesCase c;
                c.label = "AES-" + std::to_string(bits) + "-" + m.label +
                          (size == kBlock ? "/16KiB" : "/1KiB");
                c.keyBits = bits;
                c.mode = m.mode;
                c.decrypt = m.decrypt;
                c.size = size;
                c.opensslName = "aes-" + std::to_string(bits) + "-" + m.openssl;
                v.push_back(c);
            }
        }
    }
    return v;
}

// CBC decryption of 16 KiB on every AES code this processor can run (the
// portable code and each kernel set, whatever ZAVORA_CPU says), so that the
// paths of other processors are measured here too.
std::vector<AesCase> cbcDecryptKernelCases() {
    std::vector<const zavora::aes::Kernels*> kernels = {nullptr};
    size_t n = 0;
    const zavora::aes::KernelEntry* all = zavora::aes::allKernels(&n);
    for (size_t i = 0; i < n; ++i) {
        if (all[i].available) {
            kernels.push_back(all[i].kernels);
        }
    }
    std::vector<AesCase> v;
    for (const zavora::aes::Kernels* k : kernels) {
        for (int bits : {128, 256}) {
            AesCase c;
            c.label = "AES-" + std::to_string(bits) + "-CBC-dec/16KiB";
            c.keyBits = bits;
            c.mode = 0;
            c.decrypt = true;
            c.size = kBlock;
            c.opensslName = "aes-" + std::to_string(bits) + "-cbc";
            c.forced = true;
            c.kernels = k;
            v.push_back(c);
        }
    }
    return v;
}

// The ChaCha20 kernel and the Poly1305 wide step this process runs, by name
// ("chacha20 avx2", "poly1305 avx512ifma", "poly1305 portable" ...), so that a
// ratio can be tied to the code that made it.
std::string chachaPath() {
    size_t n = 0;
    const zavora::chacha20::Kernel* all = zavora::chacha20::kernels(&n);
    for (size_t i = 0; i < n; ++i) {
        if (all[i].fn == zavora::chacha20::xorBlocks()) {
            return std::string("chacha20 ") + all[i].name;
        }
    }
    return "chacha20 ?";
}

std::string polyPath() {
    const zavora::poly1305::Kernel* wide = zavora::poly1305::wideKernel();
    return std::string("poly1305 ") + (wide != nullptr ? wide->name : "portable");
}

// One ChaCha20-Poly1305 record per iteration, as the TLS engine runs it.
void oursChaCha(benchmark::State& state, size_t size) {
    using namespace zavora;
    const std::vector<uint8_t>& d = block();
    _zvCryptChaCha c;
    _zvSymSettings s;
    s.cipherMode = cipher::kModeAead;
    (void)s.secretKey.append(kKey, 32);
    s.setIvBytes(kIv, 12);
    (void)s.additionalData.append(kIv, 13);
    _zvCryptContext ctx;
    LogNull log;
    DataBuffer out;
    (void)out.ensureCapacity(kBlock + 64);
    for (auto _ : state) {
        out.clear();
        (void)c.initCrypt(true, s, &ctx, log);
        (void)c.aead_encrypt_setup(&ctx, s, log);
        (void)c.encryptSegment(&ctx, s, d.data(), static_cast<uint32_t>(size), out, log);
        (void)c.aead_encrypt_finalize(&ctx, s, log);
        benchmark::DoNotOptimize(out.getData());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.SetLabel(chachaPath() + ", " + polyPath());
}

void opensslChaCha(benchmark::State& state, size_t size) {
    const std::vector<uint8_t>& d = block();
    const EVP_CIPHER* c = EVP_chacha20_poly1305();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(kBlock + 64);
    uint8_t tag[16];
    int n = 0;
    EVP_EncryptInit_ex(ctx, c, nullptr, kKey, kIv);
    for (auto _ : state) {
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, kIv);
        EVP_EncryptUpdate(ctx, nullptr, &n, kIv, 13);
        EVP_EncryptUpdate(ctx, out.data(), &n, d.data(), static_cast<int>(size));
        EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The two halves of the AEAD on 16 KiB: ChaCha20 through the segment
// operation with a kept context, and the Poly1305 MAC (key, text, tag).
void oursChaCha20(benchmark::State& state) {
    using namespace zavora;
    const std::vector<uint8_t>& d = block();
    _zvCryptChaCha c;
    _zvSymSettings s;
    (void)s.secretKey.append(kKey, 32);
    s.setIvBytes(kIv, 12);
    _zvCryptContext ctx;
    LogNull log;
    DataBuffer out;
    (void)out.ensureCapacity(kBlock + 64);
    (void)c.initCrypt(true, s, &ctx, log);
    for (auto _ : state) {
        out.clear();
        (void)c.encryptSegment(&ctx, s, d.data(), kBlock, out, log);
        benchmark::DoNotOptimize(out.getData());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
    state.SetLabel(chachaPath());
}

void opensslChaCha20(benchmark::State& state) {
    const std::vector<uint8_t>& d = block();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(kBlock);
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, kKey, kIv);
    for (auto _ : state) {
        EVP_EncryptUpdate(ctx, out.data(), &n, d.data(), static_cast<int>(kBlock));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void oursPoly1305(benchmark::State& state) {
    using namespace zavora;
    const std::vector<uint8_t>& d = block();
    _zvPoly1305 p;
    uint8_t tag[16];
    for (auto _ : state) {
        (void)p.init(kKey);
        p.update(d.data(), kBlock);
        (void)p.finish(tag);
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
    state.SetLabel(polyPath());
}

void opensslPoly1305(benchmark::State& state) {
    const std::vector<uint8_t>& d = block();
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    uint8_t tag[16];
    size_t n = 0;
    for (auto _ : state) {
        EVP_MAC_init(ctx, kKey, 32, nullptr);
        EVP_MAC_update(ctx, d.data(), kBlock);
        EVP_MAC_final(ctx, tag, &n, sizeof(tag));
        benchmark::DoNotOptimize(tag);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

const uint8_t kDesKey[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                             0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01,
                             0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23};

// Three-key triple DES, CBC encryption of 16 KiB through the segment operation.
void oursTripleDes(benchmark::State& state) {
    using namespace zavora;
    const std::vector<uint8_t>& d = block();
    _zvCryptDes des;
    _zvSymSettings s;
    s.cipherMode = cipher::kModeCbc;
    s.setKeyLength(168, cipher::kTripleDes);
    (void)s.secretKey.append(kDesKey, 24);
    s.setIvBytes(kIv, 8);
    _zvCryptContext ctx;
    LogNull log;
    ctx.loadInitialIv(8, s);
    (void)des.initCrypt(true, s, &ctx, log);
    DataBuffer out;
    (void)out.ensureCapacity(kBlock + 64);
    for (auto _ : state) {
        out.clear();
        (void)des.encryptSegment(&ctx, s, d.data(), kBlock, out, log);
        benchmark::DoNotOptimize(out.getData());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

void opensslTripleDes(benchmark::State& state) {
    const std::vector<uint8_t>& d = block();
    const EVP_CIPHER* c = EVP_get_cipherbyname("des-ede3-cbc");
    if (c == nullptr) {
        state.SkipWithError("cipher not available in OpenSSL");
        return;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(kBlock + 64);
    int n = 0;
    EVP_EncryptInit_ex(ctx, c, nullptr, kDesKey, kIv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        EVP_EncryptUpdate(ctx, out.data(), &n, d.data(), static_cast<int>(kBlock));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

// The AES without AES-NI, bitsliced ("portable-new"), by byte shuffles
// ("ssse3") or through the old tables ("portable-old"), on 16 KiB: whole
// buffers of independent blocks in either direction (ECB, as CBC decryption
// uses them), counter mode (as CTR and GCM use it), CBC encryption (one block
// at a time, chained), independent blocks one call each, and one block under a
// key set up for it.
enum PortableKind {
    kEcbEnc,
    kEcbDec,
    kCtr,
    kCbcEnc,
    kOneEnc,
    kOneDec,
    kKeyOneEnc,
    kPortableKinds
};
const char* const kPortableKindNames[kPortableKinds] = {
    "ECB-enc", "ECB-dec", "CTR", "CBC-enc", "1-block-enc", "1-block-dec", "key+1-block-enc"};

// The byte-shuffle kernels when this processor has SSSE3, else null.
const zavora::aes::Kernels* shuffleKernels() {
    size_t n = 0;
    const zavora::aes::KernelEntry* all = zavora::aes::allKernels(&n);
    for (size_t i = 0; i < n; ++i) {
        if (std::strcmp(all[i].kernels->name, "ssse3") == 0 && all[i].available) {
            return all[i].kernels;
        }
    }
    return nullptr;
}

struct PortableCase {
    std::string label;  // "AES-128-ECB-enc/16KiB" ...
    int keyBytes;
    PortableKind kind;
};

// The implementations behind one face, so that every kind runs the same loop.
template <bool Shuffles>
struct PortableNew {
    zavora::_zvCryptAes2 aes;
    explicit PortableNew(int keyBytes) {
        aes.setKernelsForTest(Shuffles ? shuffleKernels() : nullptr);
        setKey(kKey, keyBytes);
    }
    void setKey(const uint8_t* key, int keyBytes) {
        aes.setKey(key, static_cast<uint32_t>(keyBytes));
    }
    void enc(const uint8_t* in, uint8_t* out, size_t n) { aes.encryptBlocks(in, out, n); }
    void dec(const uint8_t* in, uint8_t* out, size_t n) { aes.decryptBlocks(in, out, n); }
    void ctr(uint8_t counter[16], const uint8_t* in, uint8_t* out, size_t n) {
        aes.ctr32Blocks(counter, in, out, n);
    }
};

struct PortableOld {
    benchaes::TableAes aes;
    explicit PortableOld(int keyBytes) { setKey(kKey, keyBytes); }
    void setKey(const uint8_t* key, int keyBytes) {
        aes.setKey(key, static_cast<uint32_t>(keyBytes));
    }
    void enc(const uint8_t* in, uint8_t* out, size_t n) {
        for (size_t b = 0; b < n; ++b) {
            aes.encryptBlock(in + 16 * b, out + 16 * b);
        }
    }
    void dec(const uint8_t* in, uint8_t* out, size_t n) {
        for (size_t b = 0; b < n; ++b) {
            aes.decryptBlock(in + 16 * b, out + 16 * b);
        }
    }
    // As the counter-mode code ran on the tables: one counter block at a time.
    void ctr(uint8_t counter[16], const uint8_t* in, uint8_t* out, size_t n) {
        uint8_t ks[16];
        for (size_t b = 0; b < n; ++b) {
            aes.encryptBlock(counter, ks);
            for (int k = 0; k < 16; ++k) {
                out[16 * b + k] = static_cast<uint8_t>(in[16 * b + k] ^ ks[k]);
            }
            for (int k = 15; k >= 12 && ++counter[k] == 0; --k) {
            }
        }
    }
};

template <typename Impl>
void runPortable(benchmark::State& state, const PortableCase& c) {
    const std::vector<uint8_t>& d = block();
    Impl aes(c.keyBytes);
    std::vector<uint8_t> out(kBlock);
    for (auto _ : state) {
        switch (c.kind) {
            case kEcbEnc:
                aes.enc(d.data(), out.data(), kBlock / 16);
                break;
            case kEcbDec:
                aes.dec(d.data(), out.data(), kBlock / 16);
                break;
            case kCtr: {
                uint8_t counter[16];
                std::memcpy(counter, kIv, 16);
                aes.ctr(counter, d.data(), out.data(), kBlock / 16);
                break;
            }
            case kCbcEnc: {
                uint8_t chain[16];
                std::memcpy(chain, kIv, 16);
                for (size_t off = 0; off < kBlock; off += 16) {
                    for (int k = 0; k < 16; ++k) {
                        chain[k] ^= d[off + k];
                    }
                    aes.enc(chain, chain, 1);
                    std::memcpy(out.data() + off, chain, 16);
                }
                break;
            }
            case kOneEnc:
            case kOneDec:
                for (size_t off = 0; off < kBlock; off += 16) {
                    if (c.kind == kOneEnc) {
                        aes.enc(d.data() + off, out.data() + off, 1);
                    } else {
                        aes.dec(d.data() + off, out.data() + off, 1);
                    }
                }
                break;
            case kKeyOneEnc:
                // The key is the previous output, so each set-up is for a new key.
                for (size_t off = 0; off < kBlock; off += 16) {
                    aes.setKey(off == 0 ? kKey : out.data() + off - 16, c.keyBytes);
                    aes.enc(d.data() + off, out.data() + off, 1);
                }
                break;
            default:
                break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

std::vector<PortableCase> portableCases() {
    std::vector<PortableCase> v;
    for (int bits : {128, 192, 256}) {
        for (int kind = 0; kind < kPortableKinds; ++kind) {
            v.push_back({"AES-" + std::to_string(bits) + "-" + kPortableKindNames[kind] + "/16KiB",
                         bits / 8, static_cast<PortableKind>(kind)});
        }
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    static const std::vector<AesCase> cases = aesCases();
    for (const AesCase& c : cases) {
        benchmark::RegisterBenchmark(("zavora/" + c.label).c_str(), ours, c);
        benchmark::RegisterBenchmark(("openssl/" + c.label).c_str(), openssl, c);
    }
    static const std::vector<AesCase> kernelCases = cbcDecryptKernelCases();
    for (const AesCase& c : kernelCases) {
        benchmark::RegisterBenchmark(
            (std::string("kernel-") + aesPathName(c.kernels) + "/" + c.label).c_str(), ours, c);
    }
    const size_t chachaSizes[] = {kBlock, 1024};
    const char* const chachaLabels[] = {"ChaCha20-Poly1305/16KiB", "ChaCha20-Poly1305/1KiB"};
    for (int i = 0; i < 2; ++i) {
        benchmark::RegisterBenchmark((std::string("zavora/") + chachaLabels[i]).c_str(), oursChaCha,
                                     chachaSizes[i]);
        benchmark::RegisterBenchmark((std::string("openssl/") + chachaLabels[i]).c_str(),
                                     opensslChaCha, chachaSizes[i]);
    }
    benchmark::RegisterBenchmark("zavora/ChaCha20/16KiB", oursChaCha20);
    benchmark::RegisterBenchmark("openssl/ChaCha20/16KiB", opensslChaCha20);
    benchmark::RegisterBenchmark("zavora/Poly1305/16KiB", oursPoly1305);
    benchmark::RegisterBenchmark("openssl/Poly1305/16KiB", opensslPoly1305);
    static const std::vector<PortableCase> portable = portableCases();
    const bool shuffles = shuffleKernels() != nullptr;
    for (const PortableCase& c : portable) {
        benchmark::RegisterBenchmark(("portable-new/" + c.label).c_str(),
                                     runPortable<PortableNew<false>>, c);
        if (shuffles) {
            benchmark::RegisterBenchmark(("ssse3/" + c.label).c_str(),
                                         runPortable<PortableNew<true>>, c);
        }
        benchmark::RegisterBenchmark(("portable-old/" + c.label).c_str(), runPortable<PortableOld>,
                                     c);
    }
    benchmark::RegisterBenchmark("zavora/3DES-CBC/16KiB", oursTripleDes);
    benchmark::RegisterBenchmark("openssl/3DES-CBC/16KiB", opensslTripleDes);
    benchutil::initialize(argc, argv);
    benchutil::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchutil::CompareTable table("Cipher throughput", "OpenSSL",
                                  benchutil::CompareTable::Unit::kMBps, 24, true);
    // The AES rows name the code they ran on.
    const char* const aesPath = aesPathName(zavora::aes::accelerated());
    for (const AesCase& c : cases) {
        table.row(reporter, c.label, "zavora/" + c.label, "openssl/" + c.label, aesPath);
    }
    const std::string chachaPaths[] = {chachaPath() + ", " + polyPath(),
                                       chachaPath() + ", " + polyPath(), chachaPath(), polyPath()};
    const char* const chachaRows[] = {chachaLabels[0], chachaLabels[1], "ChaCha20/16KiB",
                                      "Poly1305/16KiB"};
    for (int i = 0; i < 4; ++i) {
        table.row(reporter, chachaRows[i], std::string("zavora/") + chachaRows[i],
                  std::string("openssl/") + chachaRows[i], chachaPaths[i]);
    }
    table.row(reporter, "3DES-CBC/16KiB", "zavora/3DES-CBC/16KiB", "openssl/3DES-CBC/16KiB");
    table.print();
    benchutil::CompareTable kernelTable("CBC decryption on each AES code of this processor",
                                        "OpenSSL", benchutil::CompareTable::Unit::kMBps, 24);
    for (const AesCase& c : kernelCases) {
        const std::string name = aesPathName(c.kernels);
        kernelTable.row(reporter, c.label, "kernel-" + name + "/" + c.label, "openssl/" + c.label,
                        name);
    }
    kernelTable.print();
    // The portable AES: the bitsliced code over the table-driven one it replaced.
    benchutil::CompareTable portableTable("Portable AES, the bitsliced code", "tables",
                                          benchutil::CompareTable::Unit::kMBps, 28);
    for (const PortableCase& c : portable) {
        portableTable.row(reporter, c.label, "portable-new/" + c.label, "portable-old/" + c.label);
    }
    portableTable.print();
    if (shuffles) {
        benchutil::CompareTable shuffleTable("AES by byte shuffles (SSSE3, no AES-NI)", "tables",
                                             benchutil::CompareTable::Unit::kMBps, 28);
        for (const PortableCase& c : portable) {
            shuffleTable.row(reporter, c.label, "ssse3/" + c.label, "portable-old/" + c.label);
        }
        shuffleTable.print();
    }
    benchmark::Shutdown();
    return 0;
}
