// Negotiation and key-exchange steps of the SSH transport without a server:
// the client KEXINIT lists, the choice rules, the group-exchange sizes, the
// session-key derivation against Python, and the steps' failures.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "encoding/codec/SshMessage.h"
#include "ssh/SshTransport.h"
#include "support/Hex.h"
#include "support/Mutate.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"

namespace {

using zavora::DataBuffer;
using zavora::SshMessage;
using zavora::SshTransport;
namespace ssh = zavora::ssh;

// Holds one reference to a transport for the length of a scope: the constructor counts itself in
// with incRefCount, the destructor gives that count back. Don't copy it. The implicit copy would
// take the pointer without counting, and two destructors would then drop the one reference.
struct TransportRef {
    TransportRef() : t(SshTransport::createNew()) { t->incRefCount(); }
    ~TransportRef() { t->decRefCount(); }
    SshTransport* operator->() const { return t; }
    SshTransport* t;
};

// The name-lists of a KEXINIT payload, in order.
std::vector<std::string> kexInitLists(const DataBuffer& payload) {
    // The result has ten entries whatever happens, because EXPECT_TRUE lets the loop go on after a
    // failed parse, so callers may index 0 to 9. The order is that of RFC 4253: 0 key exchange, 1
    // host keys, 2 and 3 ciphers, 4 and 5 MACs, 6 and 7 compression, 8 and 9 languages, with
    // client to server first in each pair.
    std::vector<std::string> out;
    // The lists start after the message type (1 byte) and the cookie (16 bytes).
    uint32_t pos = 17;
    zavora::StringBuffer sb;
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(SshMessage::parseString(payload, pos, sb));
        out.emplace_back(sb.getString());
    }
    return out;
}

// A server KEXINIT payload, held so it can be passed on by reference.
struct ServerKexInit {
    ServerKexInit(const std::string& kex, const std::string& hostKeys, const std::string& ciphers,
                  const std::string& macs, const std::string& comp);
    // Lets a temporary be passed straight to a call that takes a const DataBuffer&. The reference
    // is to the member, so it is good until the full expression ends and must not be kept longer.
    operator const DataBuffer&() const { return p; }
    DataBuffer p;
};

// Writes the fields in wire order, since a KEXINIT has no tags and a reader knows a list by its
// position alone.
ServerKexInit::ServerKexInit(const std::string& kex, const std::string& hostKeys,
                             const std::string& ciphers, const std::string& macs,
                             const std::string& comp) {
    SshMessage::pack_byte(20, p);
    // The cookie is 0 to 15 rather than random, so the same arguments give the same bytes in each
    // run.
    for (int i = 0; i < 16; ++i) {
        SshMessage::pack_byte(static_cast<uint8_t>(i), p);
    }
    // Ciphers, MACs and compression go in twice, once for each direction, so a server built here
    // never asks for different algorithms in the two directions.
    for (const std::string* s : {&kex, &hostKeys, &ciphers, &ciphers, &macs, &macs, &comp, &comp}) {
        SshMessage::pack_string(s->c_str(), p);
    }
    // The two language lists are empty: a length of zero and no bytes.
    SshMessage::pack_string("", p);
    SshMessage::pack_string("", p);
    // first_kex_packet_follows is false, so no guessed key-exchange packet has to be skipped after
    // this message. The reserved uint32 that ends the payload follows.
    SshMessage::pack_byte(0, p);
    SshMessage::pack_uint32(0, p);
}

// The client's methods in order of preference when group exchange is offered. The order matters to
// the tests, as the client's first name that the server also has is chosen.
const char* const kKexAll =
    "curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
    "diffie-hellman-group1-sha1,diffie-hellman-group14-sha1,"
    "diffie-hellman-group-exchange-sha256,diffie-hellman-group-exchange-sha1";
// Differs from kKexAll in two ways: both group-exchange methods are gone, and group14 stands
// before group1.
const char* const kKexNoGex =
    "curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
    "diffie-hellman-group14-sha1,diffie-hellman-group1-sha1";

TEST(SshKexInit, ListsFollowTheServerVersion) {
    struct Row {
        const char* version;
        const char* kex;        // null: not checked
        const char* cipherHead;  // the start of the cipher list
        // Used under the null check of cipherHead, so a row that gives one of the two must give
        // both.
        const char* macHead;
    } rows[] = {
        {"SSH-2.0-OpenSSH_9.2", kKexAll, "chacha20-poly1305@openssh.com,aes128-ctr,", "hmac-sha1,"},
        {"SSH-2.0-7.7.1.0_openssh", kKexNoGex, nullptr, nullptr},
        {"SSH-2.0-7.7.1.0_openssh TDI", kKexAll, nullptr, nullptr},
        {"SSH-2.0-Erlang/4.1", nullptr, nullptr, nullptr},
        {"SSH-2.0-CoreFTP-0.3.3", kKexAll, "aes128-ctr,aes256-ctr,aes192-ctr,aes128-cbc,",
         "hmac-sha2-256,hmac-sha1,"},
        {"SSH-2.0-wodFTPD 2.1.4", kKexAll,
         "aes128-cbc,twofish128-cbc,blowfish-cbc,3des-cbc,arcfour128,arcfour256", "hmac-sha1,"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.version);
        // A new transport for each row, because a version seen earlier can leave settings behind
        // (see CompressionQuirksLast) and the strict name is offered only before the first
        // exchange.
        TransportRef t;
        zavora::LogNull log;
        // Has to come before buildKexInit, which shapes the lists by the version set at that
        // moment.
        t->setServerVersion(r.version);
        DataBuffer p;
        ASSERT_TRUE(t->buildKexInit(p, log));
        ASSERT_EQ(p.getData()[0], 20);
        const std::vector<std::string> lists = kexInitLists(p);
        if (r.kex != nullptr) {
            // The first KEXINIT of a transport also offers strict key
            // exchange, last.
            EXPECT_EQ(lists[0], std::string(r.kex) + "," + ssh::kStrictKexClient);
        } else {
            // Only the head of the list is compared. It ends in a comma, so at least one more name
            // must follow group1.
            EXPECT_EQ(lists[0].find("curve25519-sha256@libssh.org,ecdh-sha2-nistp256,"
                                    "ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
                                    "diffie-hellman-group14-sha1,diffie-hellman-group1-sha1,"),
                      0u);
        }
        EXPECT_EQ(lists[1], "ssh-dss,ssh-rsa,ecdsa-sha2-nistp256,rsa-sha2-256,rsa-sha2-512,"
                            "ssh-ed25519");
        if (r.cipherHead != nullptr) {
            // find() returning 0 means the list starts with the expected text; the names after it
            // are left open.
            EXPECT_EQ(lists[2].find(r.cipherHead), 0u) << lists[2];
            EXPECT_EQ(lists[4].find(r.macHead), 0u) << lists[4];
        }
        // The client offers the same ciphers in both directions, in the same order.
        EXPECT_EQ(lists[2], lists[3]);
        EXPECT_EQ(lists[6], "none");
    }
}

// OpenSSH's strict key exchange: the client's name is offered in the
// KEXINIT of the first exchange only, and neither name is ever chosen, as
// the server's list may hold either.
TEST(SshKexInit, StrictKexIsOfferedInTheFirstKexInitOnly) {
    TransportRef t;
    zvtest::RecordingLog log;
    t->setServerVersion("SSH-2.0-OpenSSH_9.2");
    DataBuffer p;
    ASSERT_TRUE(t->buildKexInit(p, log));
    EXPECT_EQ(kexInitLists(p)[0], std::string(kKexAll) + ",kex-strict-c-v00@openssh.com");
    // In the first row the two lists share nothing but the client's strict name, so agreement
    // would mean that the marker was taken for a method. In the second the server puts that name
    // first, and ecdh-sha2-nistp256 must still be the choice.
    const struct {
        const char* serverKex;
        bool agrees;
    } rows[] = {
        {"kex-strict-s-v00@openssh.com,kex-strict-c-v00@openssh.com", false},
        {"kex-strict-c-v00@openssh.com,ecdh-sha2-nistp256,kex-strict-s-v00@openssh.com", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.serverKex);
        int32_t code = 0;
        EXPECT_EQ(t->parseServerKexInit(
                      ServerKexInit(r.serverKex, "ssh-ed25519", "aes128-ctr", "hmac-sha1", "none"),
                      code, log),
                  r.agrees)
            << log.text();
        // A failed negotiation must also leave kKexNone, not the choice of an earlier KEXINIT.
        EXPECT_EQ(t->getKexChoice().kex, r.agrees ? ssh::kKexEcdhP256 : ssh::kKexNone);
        EXPECT_EQ(log.text().find("Unsupported KEX algorithm."), std::string::npos);
    }
    // Once an exchange made the session id, a KEXINIT (a re-key's) offers
    // the methods alone.
    DataBuffer id;
    ASSERT_TRUE(id.append("session id", 10));
    // The same ten bytes serve as shared secret, exchange hash and session id. Their values don't
    // matter here, only that the transport now has a session id.
    t->setKexStateForTest(ssh::kKexCurve25519, id, id, id);
    // p still holds the first KEXINIT, so buildKexInit has to replace its contents. Were the new
    // message appended, kexInitLists would read the old one again from offset 17.
    ASSERT_TRUE(t->buildKexInit(p, log));
    EXPECT_EQ(kexInitLists(p)[0], kKexAll);
}

// One transport goes through three server versions in turn, so the order of the steps is the test:
// the first version turns the zlib names on, the second leaves them as they are, the third turns
// them off.
TEST(SshKexInit, CompressionQuirksLast) {
    TransportRef t;
    zavora::LogNull log;
    DataBuffer p;
    t->setServerVersion("SSH-2.0-Unknown");
    ASSERT_TRUE(t->buildKexInit(p, log));
    EXPECT_EQ(kexInitLists(p)[6], "zlib,zlib@openssh.com,none");
    // The setting stays on for every later KEXINIT of the transport.
    t->setServerVersion("SSH-2.0-OpenSSH_9.2");
    // A new transport offers this version "none" alone, as ListsFollowTheServerVersion shows. The
    // zlib names seen here therefore come from the setting kept since the unknown version.
    ASSERT_TRUE(t->buildKexInit(p, log));
    EXPECT_EQ(kexInitLists(p)[6], "zlib,zlib@openssh.com,none");
    EXPECT_TRUE(t->getAllowCompression());
    t->setServerVersion("SSH-2.0-S-Filer Portal Server version 4.1");
    ASSERT_TRUE(t->buildKexInit(p, log));
    EXPECT_EQ(kexInitLists(p)[6], "none");
    // The offer and the setting change together, so a caller that asks the transport gets the same
    // answer as the server did.
    EXPECT_FALSE(t->getAllowCompression());
}

TEST(SshKexInit, ChoiceRules) {
    struct Row {
        const char* name;
        std::string ciphers, macs, comp, kex, hostKeys;
        bool allowCompression;
        // A comma-separated cipher list set on the client in place of its usual one, or null to
        // keep the usual one.
        const char* forced;
        // 0 when all is agreed, else what could not be: 1 compression, 2 host key, 3 key exchange,
        // 4 cipher, 5 MAC. The last row fails on both cipher and host key and ends with 2, so the
        // host key's code is the one set later.
        int failCode;
        zavora::SshCipherId cipher;
        zavora::SshCompressionId compression;
        zavora::SshKexId kexId;
        zavora::SshHostKeyAlgId hostKey;
    } rows[] = {
        {"capital name", "AES128-CTR", "hmac-sha1", "none", "curve25519-sha256@libssh.org",
         "ssh-ed25519", false, nullptr, 0, ssh::kCipherAes128Ctr, ssh::kCompressNone,
         ssh::kKexCurve25519, ssh::kHostKeyEd25519},
        {"client order wins", "aes256-ctr,aes128-ctr", "hmac-sha1",
         "none", "diffie-hellman-group14-sha1,ecdh-sha2-nistp256", "rsa-sha2-512,ssh-rsa", false,
         nullptr, 0, ssh::kCipherAes128Ctr, ssh::kCompressNone, ssh::kKexEcdhP256,
         ssh::kHostKeySshRsa},
        {"delayed zlib", "aes128-ctr", "hmac-sha1", "none,zlib@openssh.com", "diffie-hellman-group1-sha1",
         "ssh-ed25519", true, nullptr, 0, ssh::kCipherAes128Ctr, ssh::kCompressZlibDelayed,
         ssh::kKexGroup1Sha1, ssh::kHostKeyEd25519},
        {"zlib first", "aes128-ctr", "hmac-sha1", "zlib@openssh.com,zlib", "diffie-hellman-group1-sha1",
         "ssh-ed25519", true, nullptr, 0, ssh::kCipherAes128Ctr, ssh::kCompressZlib,
         ssh::kKexGroup1Sha1, ssh::kHostKeyEd25519},
        {"compression not allowed", "aes128-ctr", "hmac-sha1", "zlib,none", "diffie-hellman-group1-sha1",
         "ssh-ed25519", false, nullptr, 0, ssh::kCipherAes128Ctr, ssh::kCompressNone,
         ssh::kKexGroup1Sha1, ssh::kHostKeyEd25519},
        {"no cipher", "aes128-gcm@openssh.com", "hmac-sha1", "none", "diffie-hellman-group1-sha1",
         "ssh-ed25519", false, nullptr, 4, ssh::kCipherNone, ssh::kCompressNone,
         ssh::kKexGroup1Sha1, ssh::kHostKeyEd25519},
        {"unknown forced name passed over", "aes128-gcm@openssh.com,aes256-ctr", "hmac-sha1", "none",
         "diffie-hellman-group1-sha1", "ssh-ed25519", false, "aes128-gcm@openssh.com,aes256-ctr",
         0, ssh::kCipherAes256Ctr, ssh::kCompressNone, ssh::kKexGroup1Sha1,
         ssh::kHostKeyEd25519},
        {"only an unknown forced name", "aes128-gcm@openssh.com", "hmac-sha1", "none",
         "diffie-hellman-group1-sha1", "ssh-ed25519", false, "aes128-gcm@openssh.com", 4,
         ssh::kCipherNone, ssh::kCompressNone, ssh::kKexGroup1Sha1, ssh::kHostKeyEd25519},
        {"no mac", "aes128-ctr", "umac-64@openssh.com", "none", "diffie-hellman-group1-sha1",
         "ssh-ed25519", false, nullptr, 5, ssh::kCipherAes128Ctr, ssh::kCompressNone,
         ssh::kKexGroup1Sha1, ssh::kHostKeyEd25519},
        {"no compression", "aes128-ctr", "hmac-sha1", "zlib", "diffie-hellman-group1-sha1",
         "ssh-ed25519", false, nullptr, 1, ssh::kCipherAes128Ctr, ssh::kCompressNone,
         ssh::kKexGroup1Sha1, ssh::kHostKeyEd25519},
        {"no kex", "aes128-ctr", "hmac-sha1", "none", "sntrup761x25519-sha512@openssh.com",
         "ssh-ed25519", false, nullptr, 3, ssh::kCipherAes128Ctr, ssh::kCompressNone,
         ssh::kKexNone, ssh::kHostKeyEd25519},
        {"no host key; every choice tried, the last code kept", "aes128-gcm@openssh.com",
         "hmac-sha1", "none", "diffie-hellman-group1-sha1", "ecdsa-sha2-nistp521", false, nullptr,
         2, ssh::kCipherNone, ssh::kCompressNone, ssh::kKexGroup1Sha1, ssh::kHostKeyNone},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TransportRef t;
        zvtest::RecordingLog log;
        t->setServerVersion("SSH-2.0-OpenSSH_9.2");
        // Set before buildKexInit, since it decides whether the zlib names are offered at all.
        // With it off, a server list of "zlib,none" ends in no compression, and "zlib" alone fails
        // with code 1.
        t->setAllowCompression(r.allowCompression);
        if (r.forced != nullptr) {
            t->setForcedCipherList(r.forced);
        }
        DataBuffer p;
        ASSERT_TRUE(t->buildKexInit(p, log));
        // Starts at a value that no row expects, so a success has to write the 0 itself.
        int32_t code = -1;
        const bool ok =
            t->parseServerKexInit(ServerKexInit(r.kex, r.hostKeys, r.ciphers, r.macs, r.comp),
                                  code, log);
        EXPECT_EQ(ok, r.failCode == 0) << log.text();
        EXPECT_EQ(code, r.failCode);
        // Read after failures too. The part that found no match is left as None while the others
        // keep their choice: the row "no cipher" still has group1 and Ed25519.
        const SshTransport::KexChoice c = t->getKexChoice();
        EXPECT_EQ(c.cipherC2S, r.cipher);
        EXPECT_EQ(c.cipherS2C, r.cipher);
        EXPECT_EQ(c.compC2S, r.compression);
        EXPECT_EQ(c.delayedCompression, r.compression == ssh::kCompressZlibDelayed);
        EXPECT_EQ(c.kex, r.kexId);
        EXPECT_EQ(c.hostKeyAlg, r.hostKey);
        if (r.forced != nullptr) {
            EXPECT_NE(log.text().find("unrecognizedCryptAlg"), std::string::npos);
        }
    }
}

TEST(SshKexInit, RefusesAnotherMessageOrATruncatedList) {
    TransportRef t;
    zvtest::RecordingLog log;
    DataBuffer p;
    // The client's own lists are made first, so the refusals below come from the server's message
    // and not from a client with nothing to offer.
    ASSERT_TRUE(t->buildKexInit(p, log));
    int32_t code = 0;
    ServerKexInit other("diffie-hellman-group1-sha1", "ssh-rsa", "aes128-ctr", "hmac-sha1",
                        "none");
    // Turns the type from 20 into 21 (NEWKEYS) and leaves the lists well formed, so the type check
    // is the one that must refuse it.
    other.p.getData()[0] = 21;
    EXPECT_FALSE(t->parseServerKexInit(other, code, log));
    EXPECT_NE(log.text().find("Expected KEXINIT."), std::string::npos);
    ServerKexInit cut("diffie-hellman-group1-sha1", "ssh-rsa", "aes128-ctr", "hmac-sha1",
                      "none");
    // The type byte stays 20, so this message gets past the type check and has to fail while its
    // fields are read.
    cut.p.shorten(30);
    EXPECT_FALSE(t->parseServerKexInit(cut, code, log));
    EXPECT_NE(log.text().find("Error in KEXINIT message from server"), std::string::npos);
}

// numBits is the security wanted and pbits the size of p asked for it: 128 gives 1024, 160 gives
// 2048, 256 gives 4096, 384 gives 16384 and 512 gives 65536. The output of the method's hash is a
// ceiling. chacha20-poly1305 takes 512 bits of key, so it gets 160 under SHA-1, 256 under SHA-256
// and 384 with nistp384, while aes128-ctr stays at 128 under SHA-256.
TEST(SshKexInit, GroupExchangeSizes) {
    struct Row {
        const char* cipher;
        const char* kex;
        uint32_t numBits;
        uint32_t pbits;
    } rows[] = {
        {"aes128-ctr", "diffie-hellman-group-exchange-sha256", 128, 1024},
        {"aes256-ctr", "diffie-hellman-group-exchange-sha256", 256, 4096},
        {"chacha20-poly1305@openssh.com", "diffie-hellman-group-exchange-sha1", 160, 2048},
        {"chacha20-poly1305@openssh.com", "diffie-hellman-group-exchange-sha256", 256, 4096},
        {"chacha20-poly1305@openssh.com", "ecdh-sha2-nistp384", 384, 16384},
        {"chacha20-poly1305@openssh.com", "ecdh-sha2-nistp521", 512, 65536},
        {"3des-cbc", "diffie-hellman-group14-sha1", 160, 2048},
        {"aes192-ctr", "ecdh-sha2-nistp521", 128, 1024},
        {"aes256-cbc", "ecdh-sha2-nistp384", 256, 4096},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.cipher) + " " + r.kex);
        TransportRef t;
        zavora::LogNull log;
        DataBuffer p;
        ASSERT_TRUE(t->buildKexInit(p, log));
        int32_t code = 0;
        // computeGexSizes works from the cipher and method chosen here, so the negotiation has to
        // succeed first. The elliptic-curve rows never send a group request; they are there for
        // their longer hashes.
        ASSERT_TRUE(t->parseServerKexInit(
            ServerKexInit(r.kex, "ssh-ed25519", r.cipher, "hmac-sha1", "none"), code, log));
        uint32_t numBits = 0;
        uint32_t pbits = 0;
        t->computeGexSizes(numBits, pbits);
        EXPECT_EQ(numBits, r.numBits);
        EXPECT_EQ(pbits, r.pbits);
    }
}

// K = 0x80 01 02 ... (an mpint that needs a leading zero), H and the session
// id fixed; 64 bytes of key under SHA-1 take four digests.
TEST(SshKexSteps, CalculateKeyMatchesPython) {
    // Sets K, H and the session id directly, derives a key, and has Python derive the same one
    // from the same inputs with hashlib, so the two share no code.
    TransportRef t;
    zavora::LogNull log;
    const zvtest::Bytes k = zvtest::randomBytes(128, 3);
    zvtest::Bytes kk = k;
    // With its top bit set, K would read as negative, so its mpint form is 129 bytes: a zero and
    // then the 128.
    kk[0] |= 0x80;
    const zvtest::Bytes h = zvtest::randomBytes(20, 4);
    const zvtest::Bytes sid = zvtest::randomBytes(20, 5);
    DataBuffer kd, hd, sd;
    ASSERT_TRUE(kd.append(kk.data(), 128));
    ASSERT_TRUE(hd.append(h.data(), 20));
    ASSERT_TRUE(sd.append(sid.data(), 20));
    // The method picks the hash: SHA-1 for group14, where 64 bytes take 4 digests of 20, and
    // SHA-256 for curve25519, where 2 digests of 32 are exactly enough.
    for (zavora::SshKexId kex : {ssh::kKexGroup14Sha1, ssh::kKexCurve25519}) {
        SCOPED_TRACE(kex);
        t->setKexStateForTest(kex, kd, hd, sd);
        DataBuffer key;
        // The letter sets apart the keys made from one exchange; 'C' is the client-to-server
        // cipher key in RFC 4253.
        ASSERT_TRUE(t->calculateKey(64, 'C', key, log));
        // The first digest covers K, H, the letter and the session id. Each later one covers K, H
        // and all the output so far, without the letter or the session id. K goes in with its
        // length and leading zero, as the mpint it is on the wire.
        const std::string py = zvtest::runPython(
            "import hashlib\n"
            "k=bytes.fromhex('" + zvtest::toHex(kk.data(), 128) + "')\n"
            "h=bytes.fromhex('" + zvtest::toHex(h.data(), 20) + "')\n"
            "s=bytes.fromhex('" + zvtest::toHex(sid.data(), 20) + "')\n"
            "m=len(k)+1\n"
            "K=m.to_bytes(4,'big')+b'\\0'+k\n"
            "f=hashlib.sha1 if " + std::string(kex == ssh::kKexGroup14Sha1 ? "1" : "0") +
            " else hashlib.sha256\n"
            "out=f(K+h+b'C'+s).digest()\n"
            "while len(out)<64: out+=f(K+h+out).digest()\n"
            "print(out[:64].hex())\n");
        // Python's print ends its line, hence the newline added to our side.
        EXPECT_EQ(zvtest::toHex(key.getData(), key.getSize()) + "\n", py);
    }
}

// A transport attached to a listener that reads nothing back: the steps
// can send, and their failures are seen before any reply is needed.
struct AttachedTransport {
    // Both version strings are given to attachToPeer, so no banner has to be exchanged. The
    // connect can finish before accept is called, because the kernel completes it for a listening
    // socket; that is why one thread is enough.
    AttachedTransport() {
        EXPECT_TRUE(t->attachToPeer("127.0.0.1", listener.port(), "SSH-2.0-Zv",
                                    "SSH-2.0-OpenSSH_9.2", sp, log));
        fd = listener.accept(5000);
    }
    ~AttachedTransport() {
        // fd is still -1 when accept failed. It is closed before the members go, so the transport
        // is released after its peer's end has closed.
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Starts an exchange for the method from a server KEXINIT.
    bool start(const char* kex, const char* cipher = "aes128-ctr") {
        // Our KEXINIT has to go out first: the choice is made against the lists it offered.
        // startKeyExchange then chooses and sends the method's first message, so on return the
        // transport expects a reply.
        EXPECT_TRUE(t->sendKexInit(sp, log));
        return t->startKeyExchange(
            ServerKexInit(kex, "ssh-ed25519", cipher, "hmac-sha1", "none"), false, sp, log);
    }
    zvtest::LoopbackListener listener;
    TransportRef t;
    zvtest::RecordingLog log;
    zavora::SocketParams sp{nullptr};
    int fd = -1;
};

// The host key and signature are plain words that no parser would accept as such, so the message
// looked for shows that the length of the server's key is what stopped the exchange.
TEST(SshKexSteps, Curve25519ReplyWithAShortKeyFails) {
    AttachedTransport a;
    ASSERT_TRUE(a.start("curve25519-sha256@libssh.org")) << a.log.text();
    DataBuffer reply;
    SshMessage::pack_byte(31, reply);
    SshMessage::pack_string("host key blob", reply);
    // One byte short of the 32 that a Curve25519 public key has.
    const zvtest::Bytes q = zvtest::randomBytes(31, 9);
    SshMessage::pack_binString(q.data(), 31, reply);
    SshMessage::pack_string("signature", reply);
    zavora::SshReadParams rp;
    EXPECT_FALSE(a.t->rekeyKexDhReply(reply, rp, a.sp, a.log));
    EXPECT_NE(a.log.text().find("Invalid server public key."), std::string::npos);
}

// Covers a group that comes when none was asked for, then the limits on p and g. An accepted g
// lies between 2 and p - 2.
TEST(SshKexSteps, GroupExchangeGroupIsChecked) {
    {
        AttachedTransport a;
        // Curve25519 has no group message, yet type 31 is also its reply, so the number alone
        // can't tell the transport that this is out of place.
        ASSERT_TRUE(a.start("curve25519-sha256@libssh.org"));
        DataBuffer group;
        // The type byte is the whole message. It must be refused for the method in use before its
        // missing p and g are looked at.
        SshMessage::pack_byte(31, group);
        zavora::SshReadParams rp;
        EXPECT_FALSE(a.t->rekeyKexDhGexGroup(group, rp, a.sp, a.log));
        EXPECT_NE(a.log.text().find("Received unsolicited KEX_DH_GEX_GROUP."), std::string::npos);
    }
    // p of 512, 1024 and 8200 bits; g of 1, 2 and p - 1.
    const std::string py = zvtest::runPython(
        "from cryptography.hazmat.primitives.asymmetric import dh\n"
        "p=dh.generate_parameters(2,512).parameter_numbers().p\n"
        "print(hex(p)[2:])\n");
    // An empty result means that Python or its cryptography module did not run; without this stop,
    // py.size() - 1 in the first row would wrap around.
    ASSERT_FALSE(py.empty());
    // Its last hex digit is F, so the rows below make p - 1 by ending it in E and p - 2 by ending
    // it in D, with no big-number arithmetic.
    const std::string p1024 =
        "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E"
        "3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BF"
        "F5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";
    // The first p loses the newline that Python printed. The last is a 1, 2050 zeros and a 1 in
    // hex, which makes 8205 significant bits and is refused for its size.
    struct Row {
        std::string p;
        std::string g;
        bool ok;
    } rows[] = {
        {py.substr(0, py.size() - 1), "02", false},
        {p1024, "02", true},
        {p1024, "01", false},
        {p1024, p1024.substr(0, p1024.size() - 1) + "E", false},
        {p1024, p1024.substr(0, p1024.size() - 1) + "D", true},
        {"01" + std::string(2050, '0').substr(0, 2050) + "1", "02", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.p.size() * 4);
        // Each row has a connection of its own, because an accepted group moves the exchange on
        // and a refused one ends it.
        AttachedTransport a;
        ASSERT_TRUE(a.start("diffie-hellman-group-exchange-sha256")) << a.log.text();
        // fromHex takes two digits for each byte, so an odd count gets a leading zero, which
        // leaves the number as it is.
        const std::string pHex = r.p.size() % 2 ? "0" + r.p : r.p;
        const std::string gHex = r.g.size() % 2 ? "0" + r.g : r.g;
        const zvtest::Bytes pb = zvtest::fromHex(pHex);
        const zvtest::Bytes gb = zvtest::fromHex(gHex);
        DataBuffer group;
        SshMessage::pack_byte(31, group);
        SshMessage::pack_mpintBytes(pb.data(), static_cast<uint32_t>(pb.size()), group);
        SshMessage::pack_mpintBytes(gb.data(), static_cast<uint32_t>(gb.size()), group);
        zavora::SshReadParams rp;
        EXPECT_EQ(a.t->rekeyKexDhGexGroup(group, rp, a.sp, a.log), r.ok) << a.log.text();
        // Values out of range are reported with the same message as a parse failure, so the line
        // must be there exactly when the group is refused.
        EXPECT_EQ(a.log.text().find("Failed to parse KEX_DH_GEX_GROUP.") == std::string::npos,
                  r.ok);
    }
}

// Reads the client's packets from the raw socket to see the older form of the group request: a
// type and one size, where the newer form (34) carries a minimum, a preferred and a maximum size.
TEST(SshKexSteps, OldGroupExchangeRequestIsFiveBytes) {
    AttachedTransport a;
    // Must be set before start(), which already sends the request.
    a.t->setOldGex(true);
    ASSERT_TRUE(a.start("diffie-hellman-group-exchange-sha1"));
    // KEXINIT then the request, both in clear: uint32 length, padding
    // length, payload.
    std::string got;
    char buf[4096];
    // Waits for the four length bytes of the first packet. The socket is polled without blocking,
    // 50 times at 10 ms, so a client that sends nothing fails the test after about half a second
    // instead of hanging it.
    for (int i = 0; i < 50 && got.size() < 4; ++i) {
        const ssize_t n = ::recv(a.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
        } else {
            ::usleep(10000);
        }
    }
    // Reads a big-endian uint32. Each char goes through uint8_t first, as a signed char of 0x80 or
    // more would spread its sign over the higher bytes. The caller makes sure that four bytes are
    // there.
    auto u32 = [&got](size_t at) {
        return (static_cast<uint32_t>(static_cast<uint8_t>(got[at])) << 24) |
               (static_cast<uint32_t>(static_cast<uint8_t>(got[at + 1])) << 16) |
               (static_cast<uint32_t>(static_cast<uint8_t>(got[at + 2])) << 8) |
               static_cast<uint8_t>(got[at + 3]);
    };
    for (int i = 0; i < 50; ++i) {
        const ssize_t n = ::recv(a.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
        } else {
            ::usleep(10000);
        }
        // The test for four bytes comes first so that u32(0) never reads past what has arrived.
        if (got.size() >= 4 && got.size() >= 4 + u32(0) + 5) {
            break;
        }
    }
    ASSERT_GE(got.size(), 4u);
    // Before the first keys a packet has no MAC, so the next one starts right after the length
    // field and the bytes it counts.
    const size_t second = 4 + u32(0);
    ASSERT_GE(got.size(), second + 5);
    const uint32_t len = u32(second);
    const uint8_t pad = static_cast<uint8_t>(got[second + 4]);
    // The length counts the padding-length byte, the payload and the padding. With 6 bytes of
    // padding it is 12, and 12 - 6 - 1 leaves 5: the type and one uint32.
    EXPECT_EQ(len - pad - 1, 5u);
    EXPECT_EQ(static_cast<uint8_t>(got[second + 5]), 30);
    // Offset 6 skips the length (4), the padding length (1) and the type (1). The value is the
    // pbits that GroupExchangeSizes expects for a 128-bit cipher.
    EXPECT_EQ(u32(second + 6), 1024u);  // aes128-ctr under SHA-1
}

// Makes the installation of the new keys fail when NEWKEYS arrives. The session can't go on with
// half a key change, so the failure must reach the caller, the socket parameters and the
// transport's own state.
TEST(SshKexSteps, FailedInstallationFailsAndCloses) {
    AttachedTransport a;
    a.t->failNextInstallForTest();
    a.t->setTimeoutMs(300);
    DataBuffer nk;
    // NEWKEYS has no fields: its type byte is the whole payload.
    SshMessage::pack_byte(21, nk);
    zavora::SshReadParams rp;
    EXPECT_FALSE(a.t->rekeyNewKeys(nk, rp, a.sp, a.log));
    EXPECT_TRUE(a.sp.m_connectionClosed);
    EXPECT_FALSE(a.t->isConnected(a.log));
}

}  // namespace

namespace {

// Hostile server KEXINITs and host-key replies: every bit flip and every
// truncation is read safely (ASan watches), with a failure or a choice.
TEST(SshKexSteps, MutatedKexInitAndReplyAreReadSafely) {
    const ServerKexInit base("curve25519-sha256@libssh.org,diffie-hellman-group1-sha1",
                             "ssh-ed25519,rsa-sha2-256", "aes128-ctr", "hmac-sha1", "none");
    // The size is given because the payload holds zero bytes, the first of them at the start of
    // the cookie, where a C string would end.
    const std::string text(reinterpret_cast<const char*>(base.p.getData()), base.p.getSize());
    TransportRef t;
    zavora::LogNull log;
    DataBuffer own;
    ASSERT_TRUE(t->buildKexInit(own, log));
    // The result is ignored, as many variants are still valid: a flipped bit in the cookie changes
    // nothing that is negotiated. One transport takes them all, so each parse also runs over the
    // choice left by the one before.
    auto parse = [&](const std::string& m) {
        DataBuffer db;
        // ASSERT_TRUE in a lambda leaves only the lambda and needs it to return void.
        ASSERT_TRUE(db.append(m.data(), static_cast<uint32_t>(m.size())));
        int32_t code = 0;
        (void)t->parseServerKexInit(db, code, log);
    };
    zvtest::forEachBitFlip(text, parse);
    zvtest::forEachTruncation(text, parse);

    // A Curve25519 reply with an Ed25519 host key: nothing verifies, nothing
    // is read out of bounds.
    AttachedTransport a;
    ASSERT_TRUE(a.start("curve25519-sha256@libssh.org"));
    DataBuffer reply;
    SshMessage::pack_byte(31, reply);
    // The host key is a blob of its own, the algorithm name and then the 32-byte key, and goes
    // into the reply as one length-prefixed string. The signature below is built the same way.
    DataBuffer hostKey;
    SshMessage::pack_string("ssh-ed25519", hostKey);
    const zvtest::Bytes k = zvtest::randomBytes(32, 1);
    SshMessage::pack_binString(k.data(), 32, hostKey);
    SshMessage::pack_db(hostKey, reply);
    // Of the right length, unlike in Curve25519ReplyWithAShortKeyFails, so a variant that leaves
    // it whole can get as far as the host key and signature.
    const zvtest::Bytes q = zvtest::randomBytes(32, 2);
    SshMessage::pack_binString(q.data(), 32, reply);
    DataBuffer sig;
    SshMessage::pack_string("ssh-ed25519", sig);
    const zvtest::Bytes s = zvtest::randomBytes(64, 3);
    SshMessage::pack_binString(s.data(), 64, sig);
    SshMessage::pack_db(sig, reply);
    const std::string replyText(reinterpret_cast<const char*>(reply.getData()), reply.getSize());
    zavora::LogNull quiet;
    auto feed = [&](const std::string& m) {
        DataBuffer db;
        ASSERT_TRUE(db.append(m.data(), static_cast<uint32_t>(m.size())));
        zavora::SshReadParams rp;
        // Here a failure is required each time: key and signature are unrelated random bytes, so
        // no flipped bit or cut can make them verify. All variants go to one transport, so a
        // refusal must also leave it fit to refuse the next.
        EXPECT_FALSE(a.t->rekeyKexDhReply(db, rp, a.sp, quiet));
    };
    zvtest::forEachBitFlip(replyText, feed);
    zvtest::forEachTruncation(replyText, feed);
}

}  // namespace

namespace {

// ECDSA host-key signatures made by python3-cryptography whose r or s has
// fewer than 32 significant bytes (about 1 in 128 real signatures), and one
// whose r needs a sign byte (a 33-byte mpint), all verify; tampered or
// oversized ones do not.
TEST(SshKexSteps, EcdsaSignaturesOfEveryScalarLength) {
    // The private key is fixed but ECDSA signatures vary, so the script signs one numbered 20-byte
    // message after another until it has one of each kind: r below 2^248, s below 2^248, and r of
    // at least 2^255. It prints the public point, then a line for each kind with its name, H, r
    // and s.
    const std::string out = zvtest::runPython(
        "import os\n"
        "from cryptography.hazmat.primitives.asymmetric import ec\n"
        "from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature\n"
        "from cryptography.hazmat.primitives import hashes, serialization\n"
        "k=ec.derive_private_key(0x1234567890abcdef1234567890abcdef, ec.SECP256R1())\n"
        "q=k.public_key().public_bytes(serialization.Encoding.X962,"
        "serialization.PublicFormat.UncompressedPoint)\n"
        "print(q.hex())\n"
        "want={'short_r':lambda r,s:r<2**248,'short_s':lambda r,s:s<2**248,"
        "'signed_r':lambda r,s:r>=2**255}\n"
        "found={}\n"
        "i=0\n"
        "while len(found)<3:\n"
        "  h=i.to_bytes(4,'big')+b'H'*16; i+=1\n"
        "  r,s=decode_dss_signature(k.sign(h,ec.ECDSA(hashes.SHA256())))\n"
        "  for n,f in want.items():\n"
        "    if n not in found and f(r,s): found[n]=(h,r,s)\n"
        "for n in sorted(found):\n"
        "  h,r,s=found[n]\n"
        "  print(n,h.hex(),'%x'%r,'%x'%s)\n");
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
        // substr stops at the end of the text when no newline is found, so a last line without one
        // is kept too.
        const size_t nl = out.find('\n', at);
        lines.push_back(out.substr(at, nl - at));
        at = nl == std::string::npos ? out.size() : nl + 1;
    }
    // The public key and the three signatures.
    ASSERT_EQ(lines.size(), 4u) << out;
    const zvtest::Bytes q = zvtest::fromHex(lines[0]);
    DataBuffer hostKey;
    SshMessage::pack_string("ecdsa-sha2-nistp256", hostKey);
    SshMessage::pack_string("nistp256", hostKey);
    SshMessage::pack_binString(q.data(), static_cast<uint32_t>(q.size()), hostKey);

    // Takes r and s by value because it pads them: Python's %x drops leading zeros, so a short
    // scalar may have an odd number of digits.
    auto check = [&](const std::string& hHex, std::string rHex, std::string sHex) {
        if (rHex.size() % 2) rHex = "0" + rHex;
        if (sHex.size() % 2) sHex = "0" + sHex;
        const zvtest::Bytes h = zvtest::fromHex(hHex);
        const zvtest::Bytes r = zvtest::fromHex(rHex);
        const zvtest::Bytes s = zvtest::fromHex(sHex);
        // The signature blob is the algorithm name and then a string that itself holds r and s as
        // two mpints; hd is the exchange hash that was signed.
        DataBuffer inner, sig, hd;
        SshMessage::pack_mpintBytes(r.data(), static_cast<uint32_t>(r.size()), inner);
        SshMessage::pack_mpintBytes(s.data(), static_cast<uint32_t>(s.size()), inner);
        SshMessage::pack_string("ecdsa-sha2-nistp256", sig);
        SshMessage::pack_db(inner, sig);
        // EXPECT rather than ASSERT, since this lambda returns a value.
        EXPECT_TRUE(hd.append(h.data(), static_cast<uint32_t>(h.size())));
        TransportRef t;
        zavora::LogNull log;
        return t->checkHostKeySignatureForTest(ssh::kHostKeyEcdsaP256, hostKey, sig, hd, log);
    };
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> f;
        size_t p = 0;
        // The <= and the step to size() + 1 at the last field let the loop take the text after the
        // last space and then end.
        while (p <= lines[i].size()) {
            const size_t sp = lines[i].find(' ', p);
            f.push_back(lines[i].substr(p, sp - p));
            p = sp == std::string::npos ? lines[i].size() + 1 : sp + 1;
        }
        ASSERT_EQ(f.size(), 4u);
        SCOPED_TRACE(f[0]);
        EXPECT_TRUE(check(f[1], f[2], f[3]));
        // Another H, and an r of 33 significant bytes, fail.
        EXPECT_FALSE(check("ff" + f[1].substr(2), f[2], f[3]));
        // Adds 2^256 to r: its digits are filled up to 64 and 01 goes in front, which makes 33
        // bytes. The low 32 bytes are still the valid r, so a verifier that cut the number to 32
        // bytes would wrongly accept it.
        EXPECT_FALSE(check(f[1], "01" + std::string(64 - f[2].size(), '0') + f[2], f[3]));
    }
}

}  // namespace

namespace {

// Malformed host keys and signatures fail with their own messages.
TEST(SshKexSteps, MalformedHostKeysAreRefused) {
    DataBuffer dssNegativeP;
    SshMessage::pack_string("ssh-dss", dssNegativeP);
    // The top bit of 0x80 makes this a negative mpint, while 0x7f in pos keeps the same length
    // positive. The bytes are packed as they stand, with no sign byte added.
    const uint8_t neg[3] = {0x80, 1, 2};
    const uint8_t pos[3] = {0x7f, 1, 2};
    SshMessage::pack_binString(neg, 3, dssNegativeP);
    // q, g and y are well formed, so p is the one value that can make the key fail.
    for (int i = 0; i < 3; ++i) {
        SshMessage::pack_binString(pos, 3, dssNegativeP);
    }
    DataBuffer ed;
    SshMessage::pack_string("ssh-ed25519", ed);
    const zvtest::Bytes k = zvtest::randomBytes(32, 8);
    SshMessage::pack_binString(k.data(), 32, ed);
    DataBuffer ed63;
    SshMessage::pack_string("ssh-ed25519", ed63);
    // One byte short of an Ed25519 signature's 64, beside a key of the right length.
    const zvtest::Bytes s63 = zvtest::randomBytes(63, 9);
    SshMessage::pack_binString(s63.data(), 63, ed63);
    DataBuffer empty;
    struct Row {
        zavora::SshHostKeyAlgId alg;
        // The rows point at the buffers above, which therefore have to outlive the table.
        const DataBuffer* key;
        const DataBuffer* sig;
        const char* message;  // null: no message of the verifier's own
    } rows[] = {
        {ssh::kHostKeySshDss, &empty, &empty, "DSS key is 0-length"},
        {ssh::kHostKeySshDss, &dssNegativeP, &empty, "Failed to get DSS key component values."},
        {ssh::kHostKeyEcdsaP256, &empty, &empty, "ECC key is 0-length"},
        {ssh::kHostKeyRsaSha256, &empty, &empty, "Failed to parse RSA host key"},
        {ssh::kHostKeyEd25519, &ed, &ed63, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.alg);
        TransportRef t;
        zvtest::RecordingLog log;
        DataBuffer h;
        ASSERT_TRUE(h.append("0123456789abcdefghij", 20));
        EXPECT_FALSE(t->checkHostKeySignatureForTest(r.alg, *r.key, *r.sig, h, log));
        if (r.message != nullptr) {
            EXPECT_NE(log.text().find(r.message), std::string::npos) << log.text();
        } else {
            // The short signature must be turned down before the verification itself, whose
            // failure would log this line.
            EXPECT_EQ(log.text().find("ed25519 host key failed to verify."), std::string::npos);
        }
    }
}

}  // namespace
