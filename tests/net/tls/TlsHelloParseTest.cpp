// The bounded reader the hello parsers use, and the server's parse of a
// received ClientHello: a table of malformed bodies (each refused with its
// alert), what a well-formed one notes, and deterministic mutations
// (truncation, extension, a flip of every length byte, every bit) of a full
// hello, each parsed from a buffer of exactly its size so that ASan sees any
// read past the message.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/log/LogNull.h"
#include "net/tls/TlsIds.h"
#include "net/tls/TlsInternal.h"
#include "net/tls/TlsReader.h"
#include "support/Mutate.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- TlsReader ----

TEST(TlsReader, IntegersAreBigEndianAndAShortReadDoesNotMove) {
    const uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    TlsReader r(data, sizeof data);
    uint32_t v = 0;
    ASSERT_TRUE(r.u8(v));
    EXPECT_EQ(v, 0x01u);
    ASSERT_TRUE(r.u16(v));
    EXPECT_EQ(v, 0x0203u);
    EXPECT_FALSE(r.u24(v) && r.u24(v));
    // The first u24 succeeded; the second, two bytes short, did not move.
    EXPECT_EQ(v, 0x040506u);
    EXPECT_TRUE(r.atEnd());
    EXPECT_FALSE(r.u8(v));
    EXPECT_EQ(r.position(), 6u);

    TlsReader s(data, 2);
    EXPECT_FALSE(s.u24(v));
    EXPECT_EQ(s.position(), 0u);
    EXPECT_TRUE(s.u16(v));
    TlsReader empty;
    EXPECT_TRUE(empty.atEnd());
    EXPECT_FALSE(empty.u8(v));
    TlsReader nullData(nullptr, 5);
    EXPECT_EQ(nullData.left(), 0u);
}

struct VectorCase {
    const char* name;
    Bytes data;
    uint32_t lenBytes;
    uint32_t minLen;
    uint32_t maxLen;
    bool ok;
    uint32_t contentLen;  // when ok
};

TEST(TlsReader, LengthPrefixedVectorsWithinTheirBounds) {
    const std::vector<VectorCase> cases = {
        {"u8 length, exact", {2, 0xaa, 0xbb}, 1, 0, 255, true, 2},
        {"u8 length, bytes after", {1, 0xaa, 0xbb}, 1, 0, 255, true, 1},
        {"u8 length past the end", {3, 0xaa, 0xbb}, 1, 0, 255, false, 0},
        {"u16 length", {0, 2, 1, 2}, 2, 0, 0xffff, true, 2},
        {"u16 length past the end", {0, 3, 1, 2}, 2, 0, 0xffff, false, 0},
        {"u16 length cut", {0}, 2, 0, 0xffff, false, 0},
        {"u24 length", {0, 0, 1, 9}, 3, 0, 0xffffff, true, 1},
        {"empty below the minimum", {0}, 1, 1, 255, false, 0},
        {"above the maximum", {3, 1, 2, 3}, 1, 0, 2, false, 0},
        {"empty allowed", {0, 0}, 2, 0, 0xffff, true, 0},
    };
    for (const VectorCase& c : cases) {
        SCOPED_TRACE(c.name);
        TlsReader r(c.data.data(), static_cast<uint32_t>(c.data.size()));
        TlsReader sub;
        EXPECT_EQ(r.vector(c.lenBytes, c.minLen, c.maxLen, sub), c.ok);
        if (c.ok) {
            EXPECT_EQ(sub.left(), c.contentLen);
            EXPECT_EQ(r.position(), c.lenBytes + c.contentLen);
            EXPECT_TRUE(sub.skip(c.contentLen));
            EXPECT_TRUE(sub.atEnd());
            EXPECT_FALSE(sub.skip(1));
        } else {
            EXPECT_EQ(r.position(), 0u);
        }
    }
}

// ---- ClientHello ----

// A ClientHello body built from parts; the offsets of its length fields are
// kept for the mutation test.
class HelloBuilder {
public:
    Bytes body;
    std::set<size_t> lengthBytes;

    void raw(const Bytes& b) { body.insert(body.end(), b.begin(), b.end()); }
    void u16(uint32_t v) {
        body.push_back(static_cast<uint8_t>(v >> 8));
        body.push_back(static_cast<uint8_t>(v));
    }
    // Starts a vector of lenBytes; close() fills in its length.
    void open(int lenBytes) {
        m_open.emplace_back(body.size(), lenBytes);
        for (int i = 0; i < lenBytes; ++i) {
            lengthBytes.insert(body.size());
            body.push_back(0);
        }
    }
    void close() {
        const auto [at, n] = m_open.back();
        m_open.pop_back();
        const size_t len = body.size() - at - static_cast<size_t>(n);
        for (int i = 0; i < n; ++i) {
            body[at + static_cast<size_t>(i)] = static_cast<uint8_t>(len >> (8 * (n - 1 - i)));
        }
    }
    void vec(int lenBytes, const Bytes& content) {
        open(lenBytes);
        raw(content);
        close();
    }
    void ext(uint16_t type, const Bytes& data) {
        u16(type);
        vec(2, data);
    }
    // An extension whose data is one vector.
    void extOfVector(uint16_t type, int lenBytes, const Bytes& content) {
        u16(type);
        open(2);
        vec(lenBytes, content);
        close();
    }

private:
    std::vector<std::pair<size_t, int>> m_open;
};

// Version 3.3, a fixed random, a session id, suites and compression.
void helloHead(HelloBuilder& b, size_t sidLen = 32,
               const Bytes& suites = {0xc0, 0x2f, 0x00, 0x2f, 0x00, 0xff},
               const Bytes& comp = {0}) {
    b.raw({3, 3});
    for (uint8_t i = 0; i < 32; ++i) {
        b.raw({static_cast<uint8_t>(0xa0 + i)});
    }
    b.vec(1, Bytes(sidLen, 0x5c));
    b.vec(2, suites);
    b.vec(1, comp);
}

// A hello with one extension of the given data (or several).
Bytes helloWith(const std::vector<std::pair<uint16_t, Bytes>>& exts) {
    HelloBuilder b;
    helloHead(b);
    b.open(2);
    for (const auto& [type, data] : exts) {
        b.ext(type, data);
    }
    b.close();
    return b.body;
}

// Parses the body from a buffer of exactly its size.
struct Parsed {
    bool ok = false;
    uint8_t alert = 0;
    TlsClientHello* hello = nullptr;
    ~Parsed() {
        if (hello != nullptr) {
            hello->decRefCount();
        }
    }
};

void parse(const Bytes& body, Parsed& out, LogBase& log) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[body.size() + (body.empty() ? 1 : 0)]);
    std::copy(body.begin(), body.end(), exact.get());
    out.hello = TlsClientHello::createNew();
    ASSERT_NE(out.hello, nullptr);
    out.ok =
        out.hello->parseReceived(exact.get(), static_cast<uint32_t>(body.size()), out.alert, log);
}

std::string dbText(const DataBuffer& d) {
    return std::string(reinterpret_cast<const char*>(d.getData()), d.getSize());
}

// Everything the parse notes, as one comparable text.
std::string summary(const TlsClientHello& h) {
    std::string s = std::to_string(h.m_majorVersion) + "." + std::to_string(h.m_minorVersion) +
                    "|" + dbText(h.m_random) + "|" + dbText(h.m_sessionId) + "|" +
                    dbText(h.m_cipherSuites) + "|" + dbText(h.m_compressionMethods) + "|" +
                    dbText(h.m_renegData) + "|" + dbText(h.m_sigSchemes) + "|";
    for (bool f : {h.m_groupSecp256r1, h.m_groupSecp384r1, h.m_groupSecp521r1, h.m_groupSecp256k1,
                   h.m_groupX25519, h.m_supportedGroups, h.m_statusRequest, h.m_renegInfo,
                   h.m_sigAlgs, h.m_emptyRenegScsv, h.m_fallbackScsv, h.m_ecPointFormats,
                   h.m_ecPointUncompressed, h.m_extendedMasterSecret}) {
        s += f ? '1' : '0';
    }
    return s;
}

// A hello carrying every extension the server reads, well formed.
HelloBuilder fullHello() {
    HelloBuilder b;
    helloHead(b);
    b.open(2);
    // server_name: list of one host_name.
    b.u16(tls::kExtServerName);
    b.open(2);
    b.open(2);
    b.raw({0});
    b.vec(2, {'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'});
    b.close();
    b.close();
    // status_request: ocsp, no responders, no extensions.
    b.u16(tls::kExtStatusRequest);
    b.open(2);
    b.raw({1});
    b.vec(2, {});
    b.vec(2, {});
    b.close();
    b.extOfVector(tls::kExtSupportedGroups, 2, {0, 29, 0, 23, 0, 24});
    b.extOfVector(tls::kExtEcPointFormats, 1, {0});
    b.extOfVector(tls::kExtSignatureAlgorithms, 2, {4, 1, 8, 4, 2, 1});
    b.u16(tls::kExtHeartbeat);
    b.vec(2, {1});
    b.u16(tls::kExtAlpn);
    b.open(2);
    b.open(2);
    b.vec(1, {'h', '2'});
    b.vec(1, {'h', 't', 't', 'p', '/', '1', '.', '1'});
    b.close();
    b.close();
    b.u16(tls::kExtExtendedMasterSecret);
    b.vec(2, {});
    b.u16(tls::kExtRecordSizeLimit);
    b.vec(2, {0x40, 0x00});
    b.extOfVector(tls::kExtRenegotiationInfo, 1, {});
    // An extension the server does not read.
    b.u16(0x1234);
    b.vec(2, {9, 9, 9});
    b.close();
    return b;
}

TEST(TlsClientHelloParse, AWellFormedHelloIsNotedWhole) {
    const HelloBuilder b = fullHello();
    zvtest::RecordingLog log;
    Parsed p;
    parse(b.body, p, log);
    ASSERT_TRUE(p.ok) << log.text();
    const TlsClientHello& h = *p.hello;
    EXPECT_EQ(h.m_sessionId.getSize(), 32u);
    EXPECT_EQ(h.m_cipherSuites.getSize(), 6u);
    EXPECT_TRUE(h.m_emptyRenegScsv);
    EXPECT_FALSE(h.m_fallbackScsv);
    EXPECT_TRUE(h.m_supportedGroups && h.m_groupX25519 && h.m_groupSecp256r1 && h.m_groupSecp384r1);
    EXPECT_FALSE(h.m_groupSecp521r1);
    EXPECT_TRUE(h.m_ecPointFormats && h.m_ecPointUncompressed);
    EXPECT_TRUE(h.m_sigAlgs);
    EXPECT_EQ(dbText(h.m_sigSchemes), std::string("\x04\x01\x08\x04\x02\x01", 6));
    EXPECT_TRUE(h.m_extendedMasterSecret);
    EXPECT_TRUE(h.m_renegInfo);
    EXPECT_EQ(h.m_renegData.getSize(), 0u);
    EXPECT_TRUE(h.m_statusRequest);
}

TEST(TlsClientHelloParse, HellosWithoutExtensionsAndWithSignals) {
    zvtest::RecordingLog log;
    {
        HelloBuilder b;
        helloHead(b, 0, {0x00, 0x2f, 0x56, 0x00});
        Parsed p;
        parse(b.body, p, log);
        ASSERT_TRUE(p.ok) << log.text();
        EXPECT_TRUE(p.hello->m_fallbackScsv);
        EXPECT_FALSE(p.hello->m_supportedGroups);
        EXPECT_FALSE(p.hello->m_sigAlgs);
        EXPECT_EQ(p.hello->m_sessionId.getSize(), 0u);
    }
    {
        // An empty extensions block is a block.
        HelloBuilder b;
        helloHead(b);
        b.vec(2, {});
        Parsed p;
        parse(b.body, p, log);
        EXPECT_TRUE(p.ok) << log.text();
    }
}

struct BadHelloCase {
    const char* name;
    Bytes body;
    uint8_t alert;
    const char* logged;
};

TEST(TlsClientHelloParse, MalformedHellosAreRefusedWithTheirAlert) {
    auto headWith = [](size_t sid, const Bytes& suites, const Bytes& comp, const Bytes& tail) {
        HelloBuilder b;
        helloHead(b, sid, suites, comp);
        b.raw(tail);
        return b.body;
    };
    const Bytes okSuites = {0x00, 0x2f};
    Bytes afterExts = helloWith({{tls::kExtExtendedMasterSecret, {}}});
    afterExts.push_back(0);
    const std::vector<BadHelloCase> cases = {
        {"empty", {}, 50, "ClientHello too short."},
        {"33-byte session id", headWith(33, okSuites, {0}, {}), 50,
         "ClientHello session id is malformed."},
        {"no suites", headWith(0, {}, {0}, {}), 50, "ClientHello cipher suites are malformed."},
        {"odd suites", headWith(0, {0x00, 0x2f, 0x00}, {0}, {}), 50,
         "ClientHello cipher suites are malformed."},
        {"no compression", headWith(0, okSuites, {}, {}), 50,
         "ClientHello compression methods are malformed."},
        {"one byte after compression", headWith(0, okSuites, {0}, {0}), 50,
         "ClientHello extensions do not add up to the message length."},
        {"bytes after the extensions", afterExts, 50,
         "ClientHello extensions do not add up to the message length."},
        {"extensions length past the end", headWith(0, okSuites, {0}, {0, 5, 0, 23, 0}), 50,
         "ClientHello extensions do not add up to the message length."},
        {"extension header cut", headWith(0, okSuites, {0}, {0, 3, 0, 23, 0}), 50,
         "ClientHello extension is truncated."},
        {"signature_algorithms empty", helloWith({{13, {0, 0}}}), 50,
         "Malformed signature_algorithms extension."},
        {"signature_algorithms odd", helloWith({{13, {0, 3, 4, 1, 2}}}), 50,
         "Malformed signature_algorithms extension."},
        {"signature_algorithms trailing byte", helloWith({{13, {0, 2, 4, 1, 0}}}), 50,
         "Malformed signature_algorithms extension."},
        {"signature_algorithms list past the data", helloWith({{13, {0, 4, 4, 1}}}), 50,
         "Malformed signature_algorithms extension."},
        {"server_name empty data", helloWith({{0, {}}}), 50, "Malformed server_name extension."},
        {"server_name empty list", helloWith({{0, {0, 0}}}), 50,
         "Malformed server_name extension."},
        {"server_name name past the list", helloWith({{0, {0, 4, 0, 0, 3, 'a'}}}), 50,
         "Malformed server_name extension."},
        {"server_name empty name", helloWith({{0, {0, 3, 0, 0, 0}}}), 50,
         "Malformed server_name extension."},
        {"server_name trailing byte", helloWith({{0, {0, 4, 0, 0, 1, 'a', 0}}}), 50,
         "Malformed server_name extension."},
        {"alpn empty protocol", helloWith({{16, {0, 2, 0, 0}}}), 50,
         "Malformed application_layer_protocol_negotiation extension."},
        {"alpn protocol past the list", helloWith({{16, {0, 3, 3, 'h', '2'}}}), 50,
         "Malformed application_layer_protocol_negotiation extension."},
        {"alpn empty list", helloWith({{16, {0, 0}}}), 50,
         "Malformed application_layer_protocol_negotiation extension."},
        {"heartbeat two bytes", helloWith({{15, {1, 1}}}), 50, "Malformed heartbeat extension."},
        {"heartbeat empty", helloWith({{15, {}}}), 50, "Malformed heartbeat extension."},
        {"heartbeat mode 3", helloWith({{15, {3}}}), 47, "Unknown heartbeat mode."},
        {"ec_point_formats empty list", helloWith({{11, {0}}}), 50,
         "Malformed ec_point_formats extension."},
        {"ec_point_formats trailing byte", helloWith({{11, {1, 0, 0}}}), 50,
         "Malformed ec_point_formats extension."},
        {"record_size_limit one byte", helloWith({{28, {64}}}), 50,
         "Malformed record_size_limit extension."},
        {"record_size_limit three bytes", helloWith({{28, {0, 64, 0}}}), 50,
         "Malformed record_size_limit extension."},
        {"record_size_limit 63", helloWith({{28, {0, 63}}}), 47, "record_size_limit below 64."},
        {"extended_master_secret with data", helloWith({{23, {0}}}), 50,
         "Malformed extended_master_secret extension."},
        {"supported_groups odd", helloWith({{10, {0, 3, 0, 23, 0}}}), 50,
         "Malformed supported_groups extension."},
        {"supported_groups empty", helloWith({{10, {0, 0}}}), 50,
         "Malformed supported_groups extension."},
        {"renegotiation_info length past the data", helloWith({{0xff01, {2, 0}}}), 50,
         "Malformed renegotiation_info extension."},
        {"renegotiation_info trailing byte", helloWith({{0xff01, {0, 0}}}), 50,
         "Malformed renegotiation_info extension."},
        {"status_request responder list past the data", helloWith({{5, {1, 0, 4, 0, 0}}}), 50,
         "Malformed status_request extension."},
        {"a repeated extension", helloWith({{23, {}}, {23, {}}}), 47,
         "ClientHello repeats an extension."},
    };
    for (const BadHelloCase& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::RecordingLog log;
        Parsed p;
        parse(c.body, p, log);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.alert, c.alert);
        EXPECT_NE(log.text().find(std::string("error: ") + c.logged), std::string::npos)
            << log.text();
    }
}

TEST(TlsClientHelloParse, MutationsAreRefusedOrParseAsTheOriginal) {
    const HelloBuilder b = fullHello();
    LogNull log;
    Parsed original;
    parse(b.body, original, log);
    ASSERT_TRUE(original.ok);
    const std::string want = summary(*original.hello);

    // Where the extensions begin: a hello cut there is a hello without
    // extensions, the one truncation that parses.
    HelloBuilder head;
    helloHead(head);
    const size_t noExtensions = head.body.size();

    const std::string base(b.body.begin(), b.body.end());
    size_t parsedCount = 0;
    zvtest::forEachTruncation(base, [&](const std::string& m) {
        if (m.size() == base.size()) {
            return;
        }
        Parsed p;
        parse(Bytes(m.begin(), m.end()), p, log);
        if (m.size() == noExtensions) {
            EXPECT_TRUE(p.ok);
            return;
        }
        EXPECT_FALSE(p.ok) << m.size();
        EXPECT_EQ(p.alert, 50) << m.size();
    });
    for (const Bytes& tail : {Bytes{0}, Bytes{0, 0}, Bytes{0, 0, 0, 0}, Bytes{0xff}}) {
        Bytes longer = b.body;
        longer.insert(longer.end(), tail.begin(), tail.end());
        Parsed p;
        parse(longer, p, log);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.alert, 50);
    }
    // Each length byte changed (every bit of it, and to 0x00 and 0xff) is
    // refused with decode_error or parses exactly as the original.
    ASSERT_GT(b.lengthBytes.size(), 30u);
    for (size_t at : b.lengthBytes) {
        std::vector<uint8_t> values;
        for (int bit = 0; bit < 8; ++bit) {
            values.push_back(static_cast<uint8_t>(b.body[at] ^ (1 << bit)));
        }
        values.push_back(0);
        values.push_back(0xff);
        for (uint8_t v : values) {
            if (v == b.body[at]) {
                continue;
            }
            Bytes m = b.body;
            m[at] = v;
            Parsed p;
            parse(m, p, log);
            if (p.ok) {
                ++parsedCount;
                EXPECT_EQ(summary(*p.hello), want) << "length byte at " << at;
            } else {
                EXPECT_EQ(p.alert, 50) << "length byte at " << at << " = " << int(v);
            }
        }
    }
    EXPECT_EQ(parsedCount, 0u);
    // Every bit of every byte: a clean refusal with decode_error or
    // illegal_parameter, or a parse.
    zvtest::forEachBitFlip(base, [&](const std::string& m) {
        Parsed p;
        parse(Bytes(m.begin(), m.end()), p, log);
        if (!p.ok) {
            EXPECT_TRUE(p.alert == 50 || p.alert == 47) << int(p.alert);
        }
    });
}

}  // namespace
}  // namespace zavora
