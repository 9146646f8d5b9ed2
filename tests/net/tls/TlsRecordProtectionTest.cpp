// Record protection against an independent implementation: with fixed keys,
// IVs, MAC secrets and sequence numbers, python (python3-cryptography,
// hmac, the SSL 3.0 MAC written out) authenticates and decrypts the records
// the engine writes, and the engine reads the records python writes, for
// every cipher family, mode and version; corrupt records give the fatal
// bad_record_mac alert on the wire and a failed read.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/log/LogNull.h"
#include "net/tls/TlsProtocolTestAccess.h"
#include "net/tls/TlsTestUtil.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

using zvtest::Bytes;
using zvtest::DirKeys;
using zvtest::EngineRig;
using zvtest::RefRecord;
using zvtest::RefTask;

struct Case {
    const char* name;
    const TlsCipherSuiteInfo* suite;
    int minor;
    // First sequence numbers of our records and of python's; some sit just
    // below a carry into the next byte.
    uint64_t seqOut;
    uint64_t seqIn;
};

// Payload k of a case: deterministic bytes.
Bytes payload(size_t n, uint64_t seed) { return zvtest::randomBytes(n, seed); }

constexpr uint32_t kSizes[] = {0, 1, 16383, 16384};

// One case: the engine writes records of 0, 1, 16,383 and 16,384 bytes and
// then 16,385 bytes as application data (two records); python checks them
// and writes records of the four sizes for the engine to read.
struct CaseRun {
    const Case* c;
    std::unique_ptr<EngineRig> rig;
    DirKeys out;
    DirKeys in;
    std::vector<Bytes> ours;    // plaintext of each record we wrote
    std::vector<Bytes> theirs;  // plaintext of each record python writes
};

void runFamily(const std::vector<Case>& cases) {
    std::vector<CaseRun> runs;
    std::vector<RefTask> tasks;
    uint64_t seed = 100;
    for (const Case& c : cases) {
        CaseRun run;
        run.c = &c;
        run.rig = std::make_unique<EngineRig>();
        run.out = DirKeys::make(*c.suite, c.minor, seed, c.seqOut);
        run.in = DirKeys::make(*c.suite, c.minor, seed + 10, c.seqIn);
        seed += 20;
        EngineRig& r = *run.rig;
        zvtest::installKeys(r.tls, *c.suite, c.minor, &run.out, &run.in);

        LogNull log;
        const uint8_t minor = static_cast<uint8_t>(c.minor);
        for (uint32_t n : kSizes) {
            Bytes p = payload(n, seed + n);
            TlsSecurityParams& w = *TlsProtocolTestAccess::currentWrite(r.tls);
            // An empty record still needs a data pointer.
            const uint8_t none = 0;
            ASSERT_TRUE(r.tls.sendTlsMessage(w, n != 0 ? p.data() : &none, n, tls::kApplicationData,
                                             3, minor, r.ep, 5000, r.sp, log))
                << c.name << " " << n;
            run.ours.push_back(p);
        }
        Bytes big = payload(16385, seed + 7);
        ASSERT_TRUE(r.tls.sendApplicationData(big.data(), 16385, r.ep, 5000, r.sp, log));
        run.ours.emplace_back(big.begin(), big.begin() + 16384);
        run.ours.emplace_back(big.begin() + 16384, big.end());
        EXPECT_EQ(TlsProtocolTestAccess::currentWrite(r.tls)->m_seqNum, c.seqOut + 6) << c.name;

        RefTask check;
        check.name = std::string(c.name) + "-ours";
        check.suite = c.suite;
        check.minor = c.minor;
        check.keys = run.out;
        for (size_t i = 0; i < run.ours.size(); ++i) {
            const std::string rec = r.peerReadsRecord();
            ASSERT_GE(rec.size(), 5u) << c.name << " record " << i;
            // 16,385 bytes of application data went out as 16,384 and 1.
            check.stream.insert(check.stream.end(), rec.begin(), rec.end());
            check.records.push_back({tls::kApplicationData, run.ours[i], ""});
        }
        tasks.push_back(check);

        RefTask write;
        write.name = std::string(c.name) + "-theirs";
        write.check = false;
        write.suite = c.suite;
        write.minor = c.minor;
        write.keys = run.in;
        for (uint32_t n : kSizes) {
            run.theirs.push_back(payload(n, seed + 1000 + n));
            write.records.push_back({tls::kApplicationData, run.theirs.back(), ""});
        }
        tasks.push_back(write);
        runs.push_back(std::move(run));
    }

    std::map<std::string, std::string> ref = zvtest::runReference(tasks);
    for (CaseRun& run : runs) {
        const Case& c = *run.c;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ref[std::string(c.name) + "-ours"], "ok");
        const Bytes stream = zvtest::fromHex(ref[std::string(c.name) + "-theirs"]);
        ASSERT_FALSE(stream.empty());
        EngineRig& r = *run.rig;
        r.peerSends(stream);
        for (size_t i = 0; i < run.theirs.size(); ++i) {
            zvtest::RecordingLog log;
            ASSERT_TRUE(r.read(false, log)) << "record " << i << "\n" << log.text();
            EXPECT_EQ(TlsProtocolTestAccess::record(r.tls).contentType, tls::kApplicationData);
            EXPECT_EQ(zvtest::bytesOfDb(TlsProtocolTestAccess::appData(r.tls)), run.theirs[i])
                << "record " << i;
            TlsProtocolTestAccess::appData(r.tls).clear();
        }
        EXPECT_EQ(TlsProtocolTestAccess::currentRead(r.tls)->m_seqNum, c.seqIn + run.theirs.size());
    }
}

TEST(TlsRecordProtection, AesSuitesInEveryVersionAgreeWithPython) {
    const std::vector<Case> cases = {
        {"tls13-aes128gcm", &zvtest::kTls13Aes128Gcm, 4, 0, 0xfe},
        {"tls13-aes256gcm", &zvtest::kTls13Aes256Gcm, 4, 0x0123456789abcdefULL, 7},
        {"tls12-aes128gcm", &zvtest::kEcdheAes128Gcm, 3, 0xfffe, 1},
        {"tls12-aes256gcm", &zvtest::kEcdheAes256Gcm, 3, 5, 0xfffffffffeULL},
        {"ssl30-aes128sha", &zvtest::kRsaAes128Sha, 0, 0, 0xff},
        {"tls10-aes128sha", &zvtest::kRsaAes128Sha, 1, 3, 0},
        {"tls11-aes128sha", &zvtest::kRsaAes128Sha, 2, 0xfd, 9},
        {"tls12-aes128sha", &zvtest::kRsaAes128Sha, 3, 1, 2},
        {"tls10-aes256sha", &zvtest::kRsaAes256Sha, 1, 0, 0},
        {"tls12-aes256sha", &zvtest::kRsaAes256Sha, 3, 11, 12},
        {"tls12-aes128sha256", &zvtest::kRsaAes128Sha256, 3, 0, 0xfe},
        {"tls12-aes256sha256", &zvtest::kRsaAes256Sha256, 3, 0x100, 0},
        {"tls12-aes256sha384", &zvtest::kEcdheAes256Sha384, 3, 0, 0xffff},
    };
    runFamily(cases);
}

TEST(TlsRecordProtection, ChaCha20Poly1305AgreesWithPython) {
    runFamily({{"tls13-chacha", &zvtest::kTls13ChaCha, 4, 0xff, 0},
               {"tls12-chacha", &zvtest::kEcdheChaCha, 3, 0, 0x1ff}});
}

TEST(TlsRecordProtection, TripleDesAndDesAgreeWithPython) {
    runFamily({{"ssl30-3des", &zvtest::kRsa3DesSha, 0, 0, 0xfe},
               {"tls10-3des", &zvtest::kRsa3DesSha, 1, 0xff, 0},
               {"tls12-3des", &zvtest::kRsa3DesSha, 3, 4, 5},
               {"tls10-des", &zvtest::kRsaDesSha, 1, 0, 0},
               {"tls11-des", &zvtest::kRsaDesSha, 2, 0xfe, 1}});
}

TEST(TlsRecordProtection, Rc4WithSha1AndMd5AgreesWithPython) {
    runFamily({{"ssl30-rc4sha", &zvtest::kRsaRc4Sha, 0, 0, 0xff},
               {"tls10-rc4sha", &zvtest::kRsaRc4Sha, 1, 0xfe, 0},
               {"tls12-rc4sha", &zvtest::kRsaRc4Sha, 3, 1, 1},
               {"ssl30-rc4md5", &zvtest::kRsaRc4Md5, 0, 0xff, 3},
               {"tls10-rc4md5", &zvtest::kRsaRc4Md5, 1, 0, 0xfffe}});
}

// ---- Corrupt records ----

// A record python wrote, corrupted by the test, read by a fresh engine: the
// read fails, the log says why, and the engine's answer on the wire is one
// record that python must find to be the fatal alert named (bad_record_mac
// unless said otherwise).
struct Corruption {
    std::string name;
    const TlsCipherSuiteInfo* suite;
    int minor;
    Bytes record;
    std::string expectedError;  // a line the log must hold; empty: any failure
    DirKeys inKeys;             // python's keys
    DirKeys outKeys;            // the engine's, for its alert
    uint8_t alert = tls::kBadRecordMac;
};

void checkCorruptions(const std::vector<Corruption>& list) {
    std::vector<RefTask> alerts;
    for (const Corruption& k : list) {
        SCOPED_TRACE(k.name);
        EngineRig r;
        zvtest::installKeys(r.tls, *k.suite, k.minor, &k.outKeys, &k.inKeys);
        // Bytes after the record let a length made longer by the corruption
        // be read in full.
        Bytes wire = k.record;
        wire.insert(wire.end(), 300, 0x5a);
        r.peerSends(wire, true);
        zvtest::RecordingLog log;
        EXPECT_FALSE(r.read(false, log));
        EXPECT_EQ(TlsProtocolTestAccess::appData(r.tls).getSize(), 0u);
        if (!k.expectedError.empty()) {
            EXPECT_TRUE(zvtest::hasLine(log, "error: " + k.expectedError)) << log.text();
        }
        const std::string alert = r.peerReadsRecord();
        RefTask t;
        t.name = k.name;
        t.suite = k.suite;
        t.minor = k.minor;
        t.keys = k.outKeys;
        t.stream = zvtest::bytesFrom(alert);
        t.records.push_back({tls::kAlert, {tls::kAlertFatal, k.alert}, ""});
        alerts.push_back(t);
    }
    std::map<std::string, std::string> ref = zvtest::runReference(alerts);
    for (const Corruption& k : list) {
        EXPECT_EQ(ref[k.name], "ok") << k.name;
    }
}

// A task that has python write one record.
RefTask writeOne(const std::string& name, const TlsCipherSuiteInfo* suite, int minor,
                 const DirKeys& keys, const Bytes& plain, const std::string& special) {
    RefTask w;
    w.name = name;
    w.check = false;
    w.suite = suite;
    w.minor = minor;
    w.keys = keys;
    w.records.push_back({tls::kApplicationData, plain, special});
    return w;
}

struct Family {
    const char* name;
    const TlsCipherSuiteInfo* suite;
    int minor;
};

// Python writes one record of each family (and the special ones); every
// byte of each record is then flipped in turn. Each flip is answered with
// bad_record_mac, but that of a TLS 1.3 record's outer type.
void flipEveryByte(const std::vector<Family>& families) {
    std::vector<RefTask> writes;
    for (const Family& f : families) {
        writes.push_back(writeOne(f.name, f.suite, f.minor,
                                  DirKeys::make(*f.suite, f.minor, 7, 0x1ff),
                                  zvtest::bytesOf("hello"), ""));
    }
    std::map<std::string, std::string> ref = zvtest::runReference(writes);
    std::vector<Corruption> list;
    for (size_t i = 0; i < families.size(); ++i) {
        const Family& f = families[i];
        const Bytes rec = zvtest::fromHex(ref[f.name]);
        ASSERT_GT(rec.size(), 5u) << f.name;
        for (size_t pos = 0; pos < rec.size(); ++pos) {
            Corruption k{std::string(f.name) + "-flip" + std::to_string(pos),
                         f.suite,
                         f.minor,
                         rec,
                         "",
                         writes[i].keys,
                         DirKeys::make(*f.suite, f.minor, 70, 0x3fe)};
            k.record[pos] ^= 0x01;
            if (f.minor == 4 && pos == 0) {
                // RFC 8446 5: under TLS 1.3 keys an outer type other than
                // application_data (here handshake) is an unexpected record
                // type, refused before anything of it is decrypted.
                k.alert = tls::kUnexpectedMessage;
            }
            list.push_back(k);
        }
    }
    checkCorruptions(list);
}

TEST(TlsRecordProtection, AFlippedByteAnywhereGivesBadRecordMac) {
    flipEveryByte({{"gcm13", &zvtest::kTls13Aes128Gcm, 4},
                   {"gcm12", &zvtest::kEcdheAes256Gcm, 3},
                   {"cbc12", &zvtest::kRsaAes128Sha256, 3},
                   {"cbc10", &zvtest::kRsaAes128Sha, 1},
                   {"cbc30", &zvtest::kRsaAes256Sha, 0}});
}

TEST(TlsRecordProtection, AFlippedByteInChaChaDesAndRc4RecordsGivesBadRecordMac) {
    std::vector<Family> families = {{"chacha13", &zvtest::kTls13ChaCha, 4},
                                    {"chacha12", &zvtest::kEcdheChaCha, 3},
                                    {"rc4sha30", &zvtest::kRsaRc4Sha, 0},
                                    {"rc4md5", &zvtest::kRsaRc4Md5, 1},
                                    {"3des10", &zvtest::kRsa3DesSha, 1},
                                    {"des12", &zvtest::kRsaDesSha, 3}};
    flipEveryByte(families);
}

// Records whose MAC and tag are right but whose padding or inner content
// type is not, and a CBC record whose MAC alone is wrong. A TLS 1.3
// plaintext of zeros alone has no content type: an unexpected record (RFC
// 8446 5.4), whose tag is good.
TEST(TlsRecordProtection, BadPaddingWrongMacAndEmptyInnerTypeFailWithTheirMessages) {
    struct Special {
        const char* name;
        const TlsCipherSuiteInfo* suite;
        int minor;
        const char* special;
        const char* error;
        uint8_t alert = tls::kBadRecordMac;
    };
    const std::vector<Special> specials = {
        {"badpad12", &zvtest::kRsaAes128Sha, 3, "badpad", "Invalid block cipher padding detected."},
        {"badpad10", &zvtest::kRsaAes256Sha256, 1, "badpad",
         "Invalid block cipher padding detected."},
        {"toolong12", &zvtest::kRsaAes128Sha, 3, "padtoolong",
         "Invalid block cipher padding detected."},
        {"toolong30", &zvtest::kRsaAes128Sha, 0, "padtoolong",
         "Invalid block cipher padding detected."},
        {"badpad3des12", &zvtest::kRsa3DesSha, 3, "badpad",
         "Invalid block cipher padding detected."},
        {"toolongdes10", &zvtest::kRsaDesSha, 1, "padtoolong",
         "Invalid block cipher padding detected."},
        {"badmac12", &zvtest::kEcdheAes256Sha384, 3, "badmac", "Invalid MAC"},
        {"badmac30", &zvtest::kRsaAes128Sha, 0, "badmac", "Invalid MAC"},
        {"zeroinner13", &zvtest::kTls13Aes256Gcm, 4, "zeroinner",
         "Invalid TLS 1.3 actual content type..", tls::kUnexpectedMessage},
    };
    std::vector<RefTask> writes;
    for (const Special& s : specials) {
        // A longer record: the padding decision is made over many bytes.
        writes.push_back(writeOne(s.name, s.suite, s.minor,
                                  DirKeys::make(*s.suite, s.minor, 9, 0x10),
                                  zvtest::randomBytes(300, 3), s.special));
    }
    std::map<std::string, std::string> ref = zvtest::runReference(writes);
    std::vector<Corruption> list;
    for (size_t i = 0; i < specials.size(); ++i) {
        const Special& s = specials[i];
        list.push_back({s.name, s.suite, s.minor, zvtest::fromHex(ref[s.name]), s.error,
                        writes[i].keys, DirKeys::make(*s.suite, s.minor, 90, 0), s.alert});
    }
    checkCorruptions(list);
}

}  // namespace
}  // namespace zavora
