// The bounded reader the hello parsers use, and the server's parse of a
// received ClientHello: a table of malformed bodies (each refused with its
// alert), what a well-formed one notes, and deterministic mutations
// (truncation, extension, a flip of every length byte, every bit) of a full
// hello, each parsed from a buffer of exactly its size so that ASan sees any
// read past the message.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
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

// A message with bytes after its end: 1, 2 or 4 zero bytes, or one 0xff.
std::vector<Bytes> withTrailingBytes(const Bytes& body) {
    std::vector<Bytes> out;
    // Four zeros are also the wire form of an extension of type 0 without data, so a parser that
    // read on after the extensions block would take them for one more extension.
    for (const Bytes& tail : {Bytes{0}, Bytes{0, 0}, Bytes{0, 0, 0, 0}, Bytes{0xff}}) {
        out.push_back(body);
        out.back().insert(out.back().end(), tail.begin(), tail.end());
    }
    return out;
}

// The values a length byte is changed to: each of its bits flipped, 0x00 and 0xff, never the
// byte itself.
std::vector<uint8_t> lengthByteMutations(uint8_t original) {
    std::vector<uint8_t> values;
    for (int bit = 0; bit < 8; ++bit) {
        // Flipping a bit always changes the byte, so none of these eight can equal the original.
        values.push_back(static_cast<uint8_t>(original ^ (1 << bit)));
    }
    for (uint8_t v : {uint8_t{0}, uint8_t{0xff}}) {
        // Skips the value that would leave the message unchanged and so parse. For an original of
        // 0x20 the result has ten values, with 0x00 in it twice, since flipping its one set bit
        // gives 0x00 already; for an original of 0 it has nine.
        if (v != original) {
            values.push_back(v);
        }
    }
    return values;
}

// ---- TlsReader ----

TEST(TlsReader, IntegersAreBigEndianAndAShortReadDoesNotMove) {
    // The reads below use the six bytes up exactly, as 1 + 2 + 3, so that the end is reached with
    // nothing left over.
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
    // The failed u8 at the end leaves the position where it was, at 6.
    EXPECT_EQ(r.position(), 6u);

    // Two bytes are too few for a u24. As the failed read consumes neither of them, the u16 that
    // follows can still take both.
    TlsReader s(data, 2);
    EXPECT_FALSE(s.u24(v));
    EXPECT_EQ(s.position(), 0u);
    EXPECT_TRUE(s.u16(v));
    // A default-made reader behaves as one at its end, so it can be declared first and filled by
    // vector() later.
    TlsReader empty;
    EXPECT_TRUE(empty.atEnd());
    EXPECT_FALSE(empty.u8(v));
    // With a null pointer the length given is dropped to 0, so no read can reach through the
    // pointer.
    TlsReader nullData(nullptr, 5);
    EXPECT_EQ(nullData.left(), 0u);
}

// One call of vector(): the bytes, the width of the length prefix and the range the length must
// lie in. The content length of a refused row is not looked at.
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
    // Refusals come from two sides. {3, 0xaa, 0xbb} promises three bytes and has two, while {3, 1,
    // 2, 3} has all its bytes but exceeds the row's maximum of 2.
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
            // On success the reader stands after the prefix and the content: 1 + 2 = 3 in the
            // first row. In the second it stands at 2, with one byte still unread.
            EXPECT_EQ(r.position(), c.lenBytes + c.contentLen);
            EXPECT_TRUE(sub.skip(c.contentLen));
            EXPECT_TRUE(sub.atEnd());
            // The inner reader ends with its content even where the outer one has more bytes, as
            // in the second row.
            EXPECT_FALSE(sub.skip(1));
        } else {
            // A refusal gives the prefix back as well: even when the length itself could be read,
            // the position returns to 0.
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
    // Filled by open() alone. Lengths that reach the body through raw(), or inside the data given
    // to ext(), are not in it, and the mutation tests do not change them.
    std::set<size_t> lengthBytes;

    void raw(const Bytes& b) { body.insert(body.end(), b.begin(), b.end()); }
    // Big-endian, for extension types and cipher suites. Do not write lengths with it, since it
    // records no offset.
    void u16(uint32_t v) {
        body.push_back(static_cast<uint8_t>(v >> 8));
        body.push_back(static_cast<uint8_t>(v));
    }
    // Starts a vector of lenBytes; close() fills in its length.
    void open(int lenBytes) {
        // Keeps where the length field starts and how wide it is. The zeros written below hold its
        // place until the content's size is known.
        m_open.emplace_back(body.size(), lenBytes);
        for (int i = 0; i < lenBytes; ++i) {
            lengthBytes.insert(body.size());
            body.push_back(0);
        }
    }
    // Works on the vector opened last, so calls must nest: every close() needs an open() before
    // it, and the innermost vector is closed first.
    void close() {
        // This copies the entry, so the two values remain good after pop_back has removed it.
        const auto [at, n] = m_open.back();
        m_open.pop_back();
        // The length counts the content alone, so the field's own n bytes are taken off together
        // with what came before it.
        const size_t len = body.size() - at - static_cast<size_t>(n);
        for (int i = 0; i < n; ++i) {
            // Writes the highest byte first. A content of 300 bytes, 0x012c, in a two-byte field
            // gives 0x01 and then 0x2c. A length too large for its field would lose its upper
            // bytes without notice.
            body[at + static_cast<size_t>(i)] = static_cast<uint8_t>(len >> (8 * (n - 1 - i)));
        }
    }
    void vec(int lenBytes, const Bytes& content) {
        open(lenBytes);
        raw(content);
        close();
    }
    // The data goes in as it is given, well formed or not, which the tests of malformed extensions
    // rely on. Only the outer length is worked out here.
    void ext(uint16_t type, const Bytes& data) {
        u16(type);
        vec(2, data);
    }
    // An extension whose data is one vector.
    void extOfVector(uint16_t type, int lenBytes, const Bytes& content) {
        // Both lengths are computed and recorded. Six bytes of groups behind a two-byte prefix
        // give an inner length of 6 and an outer one of 8.
        u16(type);
        open(2);
        vec(lenBytes, content);
        close();
    }

private:
    // The vectors still open, the innermost at the back.
    std::vector<std::pair<size_t, int>> m_open;
};

// Version 3.3, a fixed random, a session id, suites and compression.
void helloHead(HelloBuilder& b, size_t sidLen = 32,
               const Bytes& suites = {0xc0, 0x2f, 0x00, 0x2f, 0x00, 0xff},
               const Bytes& comp = {0}) {
    b.raw({3, 3});
    for (uint8_t i = 0; i < 32; ++i) {
        // The random runs from 0xa0 to 0xbf with no value twice, so a parse that took it from a
        // shifted position would note something different.
        b.raw({static_cast<uint8_t>(0xa0 + i)});
    }
    // The size is not held to the allowed 32, so that a test can ask for 33 and see it refused.
    b.vec(1, Bytes(sidLen, 0x5c));
    b.vec(2, suites);
    b.vec(1, comp);
}

// A hello with one extension of the given data (or several).
Bytes helloWith(const std::vector<std::pair<uint16_t, Bytes>>& exts) {
    HelloBuilder b;
    helloHead(b);
    b.open(2);
    // The extensions are written in the order given and repeats are kept, which the
    // repeated-extension row needs.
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
    // Null until parse() has made the hello; the destructor allows for a Parsed that never got
    // one.
    TlsClientHello* hello = nullptr;
    ~Parsed() {
        if (hello != nullptr) {
            hello->decRefCount();
        }
    }
};

void parse(const Bytes& body, Parsed& out, LogBase& log) {
    // The size is the body's own, except that an empty body gets one byte. The parse is told the
    // true size, 0 in that case.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[body.size() + (body.empty() ? 1 : 0)]);
    std::copy(body.begin(), body.end(), exact.get());
    // Overwrites the pointer without releasing an earlier hello, so a Parsed serves for one parse.
    out.hello = TlsClientHello::createNew();
    // A failed ASSERT leaves this function but not the calling test. The caller then finds ok
    // still false.
    ASSERT_NE(out.hello, nullptr);
    out.ok =
        out.hello->parseReceived(exact.get(), static_cast<uint32_t>(body.size()), out.alert, log);
}

// Length-aware, so suites such as 00 2f are compared whole instead of ending at the zero.
std::string dbText(const DataBuffer& d) {
    return std::string(reinterpret_cast<const char*>(d.getData()), d.getSize());
}

// Everything the parse notes, as one comparable text.
std::string summary(const TlsClientHello& h) {
    // The mutation test compares nothing but this text. A field the parse notes and this function
    // leaves out could change under a mutation without a failure, so new fields of the hello
    // belong here too.
    std::string s = std::to_string(h.m_majorVersion) + "." + std::to_string(h.m_minorVersion) +
                    "|" + dbText(h.m_random) + "|" + dbText(h.m_sessionId) + "|" +
                    dbText(h.m_cipherSuites) + "|" + dbText(h.m_compressionMethods) + "|" +
                    dbText(h.m_renegData) + "|" + dbText(h.m_sigSchemes) + "|";
    // One digit for each flag in a fixed order, so two summaries compare position by position.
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
    // The defaults matter to the tests: a session id of 32 bytes and three suites, the last of
    // them 0x00ff, the renegotiation signal.
    helloHead(b);
    b.open(2);
    // server_name: list of one host_name.
    b.u16(tls::kExtServerName);
    // The first open is for the extension's data, the second for the list inside it. The name of 9
    // bytes makes an entry of 1 + 2 + 9 = 12, so the list length is 12 and the data length 14.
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
    // The mode is a bare byte without a length of its own, so the extension's length is the one
    // length here.
    b.vec(2, {1});
    b.u16(tls::kExtAlpn);
    b.open(2);
    // The two names take 3 and 9 bytes with their length bytes, so the list length is 12 and the
    // extension's 14.
    b.open(2);
    b.vec(1, {'h', '2'});
    b.vec(1, {'h', 't', 't', 'p', '/', '1', '.', '1'});
    b.close();
    b.close();
    b.u16(tls::kExtExtendedMasterSecret);
    b.vec(2, {});
    b.u16(tls::kExtRecordSizeLimit);
    // 0x4000 is 16384, well above the lowest limit accepted, 64.
    b.vec(2, {0x40, 0x00});
    // An empty inner vector still writes its length byte, so the extension's data is one zero byte
    // and not nothing.
    b.extOfVector(tls::kExtRenegotiationInfo, 1, {});
    // An extension the server does not read.
    b.u16(0x1234);
    b.vec(2, {9, 9, 9});
    // Closes the extensions block, whose length can be worked out only now that all the extensions
    // are in.
    b.close();
    return b;
}

// Checks the hello that the mutation test starts from, so a failure here explains failures there.
TEST(TlsClientHelloParse, AWellFormedHelloIsNotedWhole) {
    const HelloBuilder b = fullHello();
    zvtest::RecordingLog log;
    Parsed p;
    parse(b.body, p, log);
    // Stops the test on a refusal, since the fields read below would then mean nothing.
    ASSERT_TRUE(p.ok) << log.text();
    const TlsClientHello& h = *p.hello;
    EXPECT_EQ(h.m_sessionId.getSize(), 32u);
    EXPECT_EQ(h.m_cipherSuites.getSize(), 6u);
    // Comes from the suite 0x00ff in the default list, separately from the renegotiation_info
    // extension checked further down.
    EXPECT_TRUE(h.m_emptyRenegScsv);
    EXPECT_FALSE(h.m_fallbackScsv);
    EXPECT_TRUE(h.m_supportedGroups && h.m_groupX25519 && h.m_groupSecp256r1 && h.m_groupSecp384r1);
    // Group 25 is the one not listed, so its flag shows that the others were set from the list.
    EXPECT_FALSE(h.m_groupSecp521r1);
    EXPECT_TRUE(h.m_ecPointFormats && h.m_ecPointUncompressed);
    EXPECT_TRUE(h.m_sigAlgs);
    EXPECT_EQ(dbText(h.m_sigSchemes), std::string("\x04\x01\x08\x04\x02\x01", 6));
    EXPECT_TRUE(h.m_extendedMasterSecret);
    EXPECT_TRUE(h.m_renegInfo);
    // The extension is present and its data empty, so its presence has to be read from
    // m_renegInfo, not from the size.
    EXPECT_EQ(h.m_renegData.getSize(), 0u);
    EXPECT_TRUE(h.m_statusRequest);
}

TEST(TlsClientHelloParse, HellosWithoutExtensionsAndWithSignals) {
    zvtest::RecordingLog log;
    {
        HelloBuilder b;
        // 0x5600 is the signal of a client that has fallen back to an older version. The suite
        // 0x002f beside it is a real one, and the session id is empty.
        helloHead(b, 0, {0x00, 0x2f, 0x56, 0x00});
        Parsed p;
        parse(b.body, p, log);
        ASSERT_TRUE(p.ok) << log.text();
        EXPECT_TRUE(p.hello->m_fallbackScsv);
        // With no extensions block the flags stay false, which tells an extension not sent from
        // one sent with little in it.
        EXPECT_FALSE(p.hello->m_supportedGroups);
        EXPECT_FALSE(p.hello->m_sigAlgs);
        EXPECT_EQ(p.hello->m_sessionId.getSize(), 0u);
    }
    {
        // An empty extensions block is a block.
        HelloBuilder b;
        helloHead(b);
        // Two zero bytes: a length of 0 and nothing after it.
        b.vec(2, {});
        Parsed p;
        parse(b.body, p, log);
        EXPECT_TRUE(p.ok) << log.text();
    }
}

// One malformed body, the alert it must bring and the reason logged. There is no row for an
// accepted hello, so the test expects a refusal throughout.
struct BadHelloCase {
    const char* name;
    Bytes body;
    uint8_t alert;
    const char* logged;
};

TEST(TlsClientHelloParse, MalformedHellosAreRefusedWithTheirAlert) {
    // The tail goes in raw after a head that may itself be malformed, so a row can write an
    // extensions length that is untrue. HelloBuilder's close() would always write the right one.
    auto headWith = [](size_t sid, const Bytes& suites, const Bytes& comp, const Bytes& tail) {
        HelloBuilder b;
        helloHead(b, sid, suites, comp);
        b.raw(tail);
        return b.body;
    };
    const Bytes okSuites = {0x00, 0x2f};
    // A sound hello with one byte after its extensions block, so the stray byte is the sole fault.
    Bytes afterExts = helloWith({{tls::kExtExtendedMasterSecret, {}}});
    afterExts.push_back(0);
    // The bare numbers are extension types on the wire, as the row names show: 13 is
    // signature_algorithms, 16 alpn, 28 record_size_limit. Two rows look alike but differ: {0, 5,
    // 0, 23, 0} promises five bytes and has three, while {0, 3, 0, 23, 0} keeps its promise but is
    // too short for an extension's four-byte header.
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
        // The reason is looked for anywhere in the log, because a refusal may log more lines than
        // this one.
        EXPECT_NE(log.text().find(std::string("error: ") + c.logged), std::string::npos)
            << log.text();
    }
}

// The hello is damaged in four ways: cut short, lengthened, given a wrong length byte and hit by
// single flipped bits. The first three have an exact expected result; for the bit flips, the set
// of possible alerts is checked.
TEST(TlsClientHelloParse, MutationsAreRefusedOrParseAsTheOriginal) {
    const HelloBuilder b = fullHello();
    LogNull log;
    Parsed original;
    parse(b.body, original, log);
    ASSERT_TRUE(original.ok);
    // Taken once from the undamaged hello, as the text any accepted length mutation has to match.
    const std::string want = summary(*original.hello);

    // Where the extensions begin: a hello cut there is a hello without
    // extensions, the one truncation that parses.
    HelloBuilder head;
    helloHead(head);
    // Measured from a built head, so it follows a change in helloHead's defaults. At present it is
    // 2 + 32 + 33 + 8 + 2 = 77.
    const size_t noExtensions = head.body.size();

    // The mutation helpers work on strings, so the body is copied into one and back into bytes for
    // each parse.
    const std::string base(b.body.begin(), b.body.end());
    size_t parsedCount = 0;
    zvtest::forEachTruncation(base, [&](const std::string& m) {
        // The full length is no truncation and would parse, so it is passed over.
        if (m.size() == base.size()) {
            return;
        }
        Parsed p;
        parse(Bytes(m.begin(), m.end()), p, log);
        if (m.size() == noExtensions) {
            // The compression methods end just here, so nothing is missing that the message has
            // promised.
            EXPECT_TRUE(p.ok);
            return;
        }
        EXPECT_FALSE(p.ok) << m.size();
        EXPECT_EQ(p.alert, 50) << m.size();
    });
    for (const Bytes& longer : withTrailingBytes(b.body)) {
        Parsed p;
        parse(longer, p, log);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.alert, 50);
    }
    // Each length byte changed (every bit of it, and to 0x00 and 0xff) is
    // refused with decode_error or parses exactly as the original.
    ASSERT_GT(b.lengthBytes.size(), 30u);
    // The full hello has 46 such bytes, which include the lengths of nested lists and of the
    // extension the server does not read.
    for (size_t at : b.lengthBytes) {
        for (uint8_t v : lengthByteMutations(b.body[at])) {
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
    // Stricter than the check in the loop: for this hello, no changed length at all may still
    // parse. An extension added to fullHello that has room for a second reading would show up
    // here.
    EXPECT_EQ(parsedCount, 0u);
    // Every bit of every byte: a clean refusal with decode_error or
    // illegal_parameter, or a parse.
    zvtest::forEachBitFlip(base, [&](const std::string& m) {
        Parsed p;
        parse(Bytes(m.begin(), m.end()), p, log);
        // A flip may also hit a value, so both alerts can occur: heartbeat mode 1 with its second
        // bit flipped becomes 3, which is illegal_parameter. Flips in the random or the session id
        // leave a hello that parses, and what such a hello notes is not compared.
        if (!p.ok) {
            EXPECT_TRUE(p.alert == 50 || p.alert == 47) << int(p.alert);
        }
    });
}

// ---- ServerHello and EncryptedExtensions, as a client reads them ----

// The hello the client sent: the extensions the parse checks against, the
// suites, null compression and a session id.
struct SentHello {
    TlsClientHello* hello = TlsClientHello::createNew();
    // With tls13 false, the three extensions of TLS 1.3 are left out of the offer. A
    // supported_versions from the server is then one the client did not ask for.
    explicit SentHello(bool tls13 = true) {
        std::vector<uint16_t> types = {tls::kExtServerName,        tls::kExtStatusRequest,
                                       tls::kExtSupportedGroups,   tls::kExtEcPointFormats,
                                       tls::kExtSignatureAlgorithms, tls::kExtAlpn,
                                       tls::kExtExtendedMasterSecret, tls::kExtRecordSizeLimit,
                                       tls::kExtRenegotiationInfo, tls::kExtPadding};
        if (tls13) {
            types.insert(types.end(), {tls::kExtSupportedVersions, tls::kExtKeyShare,
                                       tls::kExtPskKeyExchangeModes});
        }
        // The offer is a plain run of two-byte types, without their data, which is enough to tell
        // whether a server's extension was asked for.
        for (uint16_t t : types) {
            // EXPECT and not ASSERT, because ASSERT returns from the function with a value and
            // cannot be used in a constructor.
            EXPECT_TRUE(hello->m_offeredExtensions.appendUint16Be(t));
        }
        // Four suites of two bytes. The length 8 is given because the list contains zero bytes.
        // 0x00ff is among them, and yet a server that chooses it must be refused, as it is a
        // signal and not a suite.
        EXPECT_TRUE(hello->m_cipherSuites.append("\x13\x01\xc0\x2f\x00\x2f\x00\xff", 8));
        EXPECT_TRUE(hello->m_compressionMethods.appendByte(0));
        // The same 32 bytes as the default session id in ServerHelloSpec, so a TLS 1.3 answer
        // echoes it unless a test changes one side. Keep the two in step.
        EXPECT_TRUE(hello->m_sessionId.appendByteN(0x5c, 32));
    }
    ~SentHello() { hello->decRefCount(); }
    // Copying is ruled out because the destructor releases the single reference that this object
    // holds.
    SentHello(const SentHello&) = delete;
    SentHello& operator=(const SentHello&) = delete;
};

// A ServerHello with this random is read as a HelloRetryRequest. The message has no other mark of
// it, so retryHello gets its meaning from these bytes.
const Bytes kHrrRandom = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                          0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                          0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// A ServerHello body: legacy version 3.minor, the random, the session id,
// the suite, the compression method and the extensions.
struct ServerHelloSpec {
    // The defaults make a TLS 1.2 hello that SentHello's offer allows, so a test has to set just
    // the part it is about.
    uint8_t minor = 3;
    Bytes random = Bytes(32, 0x42);
    size_t sidLen = 32;
    uint8_t sidByte = 0x5c;
    uint16_t suite = 0xc02f;
    uint8_t compression = 0;
    // When false, not even the block's two length bytes are written, and exts is ignored.
    bool block = true;
    std::vector<std::pair<uint16_t, Bytes>> exts;
};

HelloBuilder serverHello(const ServerHelloSpec& s) {
    HelloBuilder b;
    b.raw({3, s.minor});
    b.raw(s.random);
    b.vec(1, Bytes(s.sidLen, s.sidByte));
    // The suite and the compression method are single choices here and have no length, where the
    // client sends lists of them.
    b.u16(s.suite);
    b.raw({s.compression});
    if (s.block) {
        b.open(2);
        for (const auto& [type, data] : s.exts) {
            // The inner lengths within data are not recorded, so the length mutations reach the
            // session id, the block and the extension headers.
            b.ext(type, data);
        }
        b.close();
    }
    return b;
}

// Every type here is in SentHello's offer; one that is not would have the hello refused with alert
// 110.
const std::vector<std::pair<uint16_t, Bytes>> kTls12Exts = {
    {tls::kExtRenegotiationInfo, {0}},
    {tls::kExtExtendedMasterSecret, {}},
    {tls::kExtEcPointFormats, {1, 0}},
    {tls::kExtAlpn, {0, 3, 2, 'h', '2'}},
    {tls::kExtStatusRequest, {}},
    {tls::kExtRecordSizeLimit, {0x40, 0x00}},
    {tls::kExtServerName, {}},
};

ServerHelloSpec tls13Hello() {
    ServerHelloSpec s;
    // The version bytes stay 3 3 as in TLS 1.2. It is the 3 4 in supported_versions below that
    // makes this a TLS 1.3 hello.
    s.suite = 0x1301;
    // The order counts: the malformed rows change supported_versions as exts[0] and key_share as
    // exts[1], and take the key_share away with pop_back.
    s.exts = {{tls::kExtSupportedVersions, {3, 4}},
              {tls::kExtKeyShare, {0, 29, 0, 4, 1, 2, 3, 4}}};
    return s;
}

ServerHelloSpec retryHello() {
    ServerHelloSpec s = tls13Hello();
    s.random = kHrrRandom;
    // The key_share names a group without a key, as a retry asks for one. The order matters here
    // too: the cookie is changed as exts[2], and cutting the list to one entry leaves a retry that
    // asks for nothing.
    s.exts = {{tls::kExtSupportedVersions, {3, 4}},
              {tls::kExtKeyShare, {0, 23}},
              {tls::kExtCookie, {0, 3, 7, 8, 9}}};
    return s;
}

struct ServerParsed {
    bool ok = false;
    uint8_t alert = 0;
    // Made at once and not by parseServer, so the destructor needs no null check. The one
    // reference is released there, so pass this struct by reference.
    TlsServerHello* hello = TlsServerHello::createNew();
    ~ServerParsed() { hello->decRefCount(); }
};

// Parses from a buffer of exactly the message's size.
void parseServer(const Bytes& body, const TlsClientHello& sent, ServerParsed& out, LogBase& log) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[body.size() + (body.empty() ? 1 : 0)]);
    std::copy(body.begin(), body.end(), exact.get());
    // The sent hello goes in as well, because whether a suite, an extension or a session id is
    // right depends on what the client offered.
    out.ok = out.hello->parseReceived(exact.get(), static_cast<uint32_t>(body.size()), sent,
                                      out.alert, log);
}

// EncryptedExtensions fills no hello, so the result is the return value and the alert.
bool parseEe(const Bytes& body, const TlsClientHello& sent, uint8_t& alert, LogBase& log) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[body.size() + (body.empty() ? 1 : 0)]);
    std::copy(body.begin(), body.end(), exact.get());
    return parseEncryptedExtensions(exact.get(), static_cast<uint32_t>(body.size()), sent, alert,
                                    log);
}

// The counterpart of summary() for the server's hello, with the same duty: a field missing here
// can change in a mutation test without being seen.
std::string serverSummary(const TlsServerHello& h) {
    std::string s = std::to_string(h.m_majorVersion) + "." + std::to_string(h.m_minorVersion) +
                    "|" + dbText(h.m_random) + "|" + dbText(h.m_sessionId) + "|" +
                    std::to_string(h.m_cipherSuite[0]) + "." + std::to_string(h.m_cipherSuite[1]) +
                    "|" + std::to_string(h.m_compressionMethod) + "|" + dbText(h.m_renegData) +
                    "|" + std::to_string(h.m_keyShareGroup) + "|" + dbText(h.m_keyShareData) + "|" +
                    dbText(h.m_cookie) + "|";
    for (bool f : {h.m_extendedMasterSecret, h.m_statusRequest, h.m_renegInfo, h.m_renegDataValid,
                   h.m_helloRetryRequest, h.m_supportedVersions, h.m_keyShare}) {
        s += f ? '1' : '0';
    }
    return s;
}

TEST(TlsServerHelloParse, WellFormedHellosAreNotedWhole) {
    SentHello sent;
    zvtest::RecordingLog log;
    {
        ServerHelloSpec s;
        s.exts = kTls12Exts;
        ServerParsed p;
        parseServer(serverHello(s).body, *sent.hello, p, log);
        ASSERT_TRUE(p.ok) << log.text();
        EXPECT_EQ(p.hello->m_minorVersion, 3u);
        EXPECT_TRUE(p.hello->m_renegInfo && p.hello->m_renegDataValid);
        EXPECT_EQ(p.hello->m_renegData.getSize(), 0u);
        EXPECT_TRUE(p.hello->m_extendedMasterSecret && p.hello->m_statusRequest);
        // A TLS 1.2 hello must leave the marks of TLS 1.3 unset.
        EXPECT_FALSE(p.hello->m_supportedVersions || p.hello->m_helloRetryRequest);
        EXPECT_EQ(p.hello->m_sessionId.getSize(), 32u);
    }
    // No extensions block, and an empty one (RFC 5246 7.4.1.3 allows both).
    for (bool block : {false, true}) {
        ServerHelloSpec s;
        s.block = block;
        // A TLS 1.2 server may answer with an empty session id although the client sent 32 bytes.
        // The echo is demanded of a TLS 1.3 server.
        s.sidLen = 0;
        s.suite = 0x002f;
        ServerParsed p;
        parseServer(serverHello(s).body, *sent.hello, p, log);
        EXPECT_TRUE(p.ok) << log.text();
    }
    {
        ServerParsed p;
        parseServer(serverHello(tls13Hello()).body, *sent.hello, p, log);
        ASSERT_TRUE(p.ok) << log.text();
        // The message's own version bytes say 3 3, so the 4 can come only from supported_versions.
        EXPECT_EQ(p.hello->m_minorVersion, 4u);
        EXPECT_TRUE(p.hello->m_supportedVersions && p.hello->m_keyShare);
        EXPECT_EQ(p.hello->m_keyShareGroup, 29u);
        EXPECT_EQ(dbText(p.hello->m_keyShareData), std::string("\x01\x02\x03\x04", 4));
    }
    {
        ServerParsed p;
        parseServer(serverHello(retryHello()).body, *sent.hello, p, log);
        ASSERT_TRUE(p.ok) << log.text();
        EXPECT_TRUE(p.hello->m_helloRetryRequest);
        EXPECT_EQ(p.hello->m_keyShareGroup, 23u);
        EXPECT_EQ(p.hello->m_keyShareData.getSize(), 0u);
        // The cookie extension's data, kept whole to be sent back.
        EXPECT_EQ(dbText(p.hello->m_cookie), std::string("\x00\x03\x07\x08\x09", 5));
    }
}

// One refused ServerHello. Each row also says whether the client offered TLS 1.3, since the same
// bytes bring another alert when it did not.
struct BadServerHelloCase {
    const char* name;
    Bytes body;
    bool tls13Offered;
    uint8_t alert;
    const char* logged;
};

TEST(TlsServerHelloParse, MalformedAndUnaskedHellosAreRefusedWithTheirAlert) {
    // The spec is taken by value, so a change made for one row does not reach the next.
    auto with = [](ServerHelloSpec s, const std::function<void(ServerHelloSpec&)>& change) {
        change(s);
        return serverHello(s).body;
    };
    const ServerHelloSpec tls12;
    Bytes trailing = serverHello(tls12).body;
    trailing.push_back(0);
    // Without the block the message ends after the compression method, and the byte added next is
    // half of a block length.
    Bytes oneAfterCompression = with(tls12, [](ServerHelloSpec& s) { s.block = false; });
    oneAfterCompression.push_back(0);
    Bytes sid33 = with(tls12, [](ServerHelloSpec& s) { s.sidLen = 33; });
    // Adds an extension after those the base already has; the base is a copy here as well.
    const auto add = [&](ServerHelloSpec base, uint16_t type, const Bytes& data) {
        base.exts.emplace_back(type, data);
        return serverHello(base).body;
    };
    Bytes noCompression = serverHello(tls12).body;
    // Version, random, session id with its length byte, and suite: 69 bytes, which stops just
    // before the compression method.
    noCompression.resize(2 + 32 + 33 + 2);
    // Holds type 23 already, so that add() makes the second one.
    ServerHelloSpec repeated;
    repeated.exts = {{23, {}}};
    // Besides 50 and 47, two more alerts occur: 110, unsupported_extension, for an extension the
    // client did not offer, and 109, missing_extension, for a TLS 1.3 hello without its key_share
    // or a retry without supported_versions. A type that was offered can still be wrong for the
    // message, and that is 47, as with alpn in a TLS 1.3 hello.
    const std::vector<BadServerHelloCase> cases = {
        {"empty", {}, true, 50, "ServerHello too short."},
        {"no compression byte", noCompression, true, 50, "ServerHello too short."},
        {"33-byte session id", sid33, true, 50, "ServerHello session id is malformed."},
        {"bytes after the extensions", trailing, true, 50,
         "ServerHello extensions do not add up to the message length."},
        {"one byte after compression", oneAfterCompression, true, 50,
         "ServerHello extensions do not add up to the message length."},
        {"a repeated extension", add(repeated, 23, {}), true, 47,
         "ServerHello repeats an extension."},
        {"an extension not offered", add(tls12, 0x1234, {}), true, 110,
         "The server sent an extension this client did not offer."},
        {"supported_versions not offered", add(tls12, 43, {3, 4}), false, 110,
         "The server sent an extension this client did not offer."},
        {"signature_algorithms from a server", add(tls12, 13, {0, 2, 4, 1}), true, 47,
         "The ServerHello carries an extension only a client sends."},
        {"key_share in a TLS 1.2 hello", add(tls12, 51, {0, 29, 0, 1, 1}), true, 47,
         "A TLS 1.2 or older ServerHello carries a TLS 1.3 extension."},
        {"cookie in a ServerHello", add(tls13Hello(), 44, {0, 1, 1}), true, 47,
         "A ServerHello carries a cookie."},
        {"extended_master_secret with data", add(tls12, 23, {0}), true, 50,
         "A server extension that must be empty is not."},
        {"renegotiation_info trailing byte", add(tls12, 0xff01, {0, 0}), true, 50,
         "Malformed renegotiation_info extension."},
        {"renegotiation_info past its data", add(tls12, 0xff01, {2, 0}), true, 50,
         "Malformed renegotiation_info extension."},
        {"alpn of two names", add(tls12, 16, {0, 4, 1, 'a', 1, 'b'}), true, 50,
         "Malformed application_layer_protocol_negotiation extension."},
        {"alpn empty name", add(tls12, 16, {0, 1, 0}), true, 50,
         "Malformed application_layer_protocol_negotiation extension."},
        {"record_size_limit 63", add(tls12, 28, {0, 63}), true, 47, "record_size_limit below 64."},
        {"ec_point_formats empty", add(tls12, 11, {0}), true, 50,
         "Malformed ec_point_formats extension."},
        {"supported_versions three bytes",
         with(tls13Hello(), [](ServerHelloSpec& s) { s.exts[0].second = {3, 4, 0}; }), true, 50,
         "Malformed supported_versions extension."},
        {"supported_versions selecting 1.2",
         with(tls13Hello(), [](ServerHelloSpec& s) { s.exts[0].second = {3, 3}; }), true, 47,
         "The server's supported_versions selects a version before TLS 1.3."},
        {"key_share with an empty key",
         with(tls13Hello(), [](ServerHelloSpec& s) { s.exts[1].second = {0, 29, 0, 0}; }), true,
         50, "Invalid key_share extension"},
        {"key_share past its data",
         with(tls13Hello(), [](ServerHelloSpec& s) { s.exts[1].second = {0, 29, 0, 5, 1}; }),
         true, 50, "Invalid key_share extension"},
        {"TLS 1.3 hello without key_share",
         with(tls13Hello(), [](ServerHelloSpec& s) { s.exts.pop_back(); }), true, 109,
         "The TLS 1.3 ServerHello has no key_share."},
        {"TLS 1.3 hello carrying alpn", add(tls13Hello(), 16, {0, 3, 2, 'h', '2'}), true, 47,
         "A TLS 1.3 ServerHello carries an extension that belongs elsewhere."},
        {"TLS 1.3 hello with another session id",
         with(tls13Hello(), [](ServerHelloSpec& s) { s.sidByte = 0x5d; }), true, 47,
         "The TLS 1.3 server did not echo the session id."},
        {"TLS 1.3 hello with compression",
         with(tls13Hello(), [](ServerHelloSpec& s) { s.compression = 1; }), true, 47,
         "The TLS 1.3 server chose a compression method."},
        {"retry without supported_versions",
         with(retryHello(), [](ServerHelloSpec& s) { s.exts.erase(s.exts.begin()); }), true, 109,
         "A HelloRetryRequest without supported_versions."},
        {"retry asking for nothing",
         with(retryHello(), [](ServerHelloSpec& s) { s.exts.resize(1); }), true, 47,
         "A HelloRetryRequest that asks for no change."},
        {"retry with an empty cookie",
         with(retryHello(), [](ServerHelloSpec& s) { s.exts[2].second = {0, 0}; }), true, 50,
         "Invalid cookie extension."},
        {"suite not offered", with(tls12, [](ServerHelloSpec& s) { s.suite = 0xc030; }), true, 47,
         "The server chose a cipher suite this client did not offer."},
        {"a signalling suite", with(tls12, [](ServerHelloSpec& s) { s.suite = 0x00ff; }), true,
         47, "The server chose a cipher suite this client did not offer."},
        {"compression not offered", with(tls12, [](ServerHelloSpec& s) { s.compression = 1; }),
         true, 47, "The server chose a compression method this client did not offer."},
    };
    for (const BadServerHelloCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, because the offer depends on the row.
        SentHello sent(c.tls13Offered);
        zvtest::RecordingLog log;
        ServerParsed p;
        parseServer(c.body, *sent.hello, p, log);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.alert, c.alert);
        EXPECT_NE(log.text().find(std::string("error: ") + c.logged), std::string::npos)
            << log.text();
    }
}

TEST(TlsServerHelloParse, EncryptedExtensionsAreCheckedAsAServerHelloIs) {
    SentHello sent;
    struct Case {
        const char* name;
        Bytes body;
        uint8_t alert;  // 0: accepted
    };
    // The bodies are written out in full. In the long accepted one, the list length 27 is 4 for
    // server_name, 9 for alpn, 6 for record_size_limit and 8 for supported_groups. An empty list
    // is accepted, but a body without the list's length is not.
    const std::vector<Case> cases = {
        {"empty list", {0, 0}, 0},
        {"server_name, alpn, record_size_limit, supported_groups",
         {0, 27, 0, 0, 0, 0, 0, 16, 0, 5, 0, 3, 2, 'h', '2', 0, 28, 0, 2, 0x40, 0, 0, 10, 0, 4, 0,
          2, 0, 29},
         0},
        {"no list", {}, 50},
        {"list shorter than the message", {0, 0, 0}, 50},
        {"list past the message", {0, 4, 0, 0}, 50},
        {"extension cut", {0, 3, 0, 0, 0}, 50},
        {"server_name with data", {0, 5, 0, 0, 0, 1, 0}, 50},
        {"repeated", {0, 8, 0, 0, 0, 0, 0, 0, 0, 0}, 47},
        {"not offered", {0, 4, 0x12, 0x34, 0, 0}, 110},
        {"key_share belongs to the ServerHello", {0, 6, 0, 51, 0, 2, 0, 29}, 47},
        {"extended_master_secret is TLS 1.2's", {0, 4, 0, 23, 0, 0}, 47},
        {"record_size_limit 63", {0, 6, 0, 28, 0, 2, 0, 63}, 47},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::RecordingLog log;
        uint8_t alert = 0;
        const bool ok = parseEe(c.body, *sent.hello, alert, log);
        // Alert 0 stands for acceptance, as in the other tables, so one comparison covers both
        // kinds of row.
        EXPECT_EQ(ok, c.alert == 0) << log.text();
        if (c.alert != 0) {
            EXPECT_EQ(alert, c.alert);
        }
    }
}

// Truncations, extensions, and each length byte changed: refused with
// decode_error (or, for a length that makes another well-formed message,
// the alert of what that message breaks), or parsed exactly as the
// original; every parse reads only the message's own bytes.
TEST(TlsServerHelloParse, MutationsAreRefusedOrParseAsTheOriginal) {
    SentHello sent;
    LogNull log;
    ServerHelloSpec tls12;
    tls12.exts = kTls12Exts;
    // The three kinds of message take different paths through the parse: TLS 1.2, TLS 1.3 and the
    // retry, which has its own key_share layout and the cookie.
    for (const ServerHelloSpec& spec : {tls12, tls13Hello(), retryHello()}) {
        const HelloBuilder b = serverHello(spec);
        ServerParsed original;
        parseServer(b.body, *sent.hello, original, log);
        ASSERT_TRUE(original.ok);
        const std::string want = serverSummary(*original.hello);
        const std::string base(b.body.begin(), b.body.end());
        // Cut where the extensions begin, a TLS 1.2 hello is a hello without
        // extensions; a TLS 1.3 one lacks its supported_versions.
        const size_t noExtensions = 2 + 32 + 1 + spec.sidLen + 3;
        zvtest::forEachTruncation(base, [&](const std::string& m) {
            if (m.size() == base.size()) {
                return;
            }
            ServerParsed p;
            parseServer(Bytes(m.begin(), m.end()), *sent.hello, p, log);
            if (m.size() == noExtensions && &spec == &tls12) {
                EXPECT_TRUE(p.ok);
                return;
            }
            if (m.size() != noExtensions) {
                EXPECT_FALSE(p.ok) << m.size();
                EXPECT_EQ(p.alert, 50) << m.size();
            }
        });
        for (const Bytes& longer : withTrailingBytes(b.body)) {
            ServerParsed p;
            parseServer(longer, *sent.hello, p, log);
            EXPECT_FALSE(p.ok);
            EXPECT_EQ(p.alert, 50);
        }
        // Guards against a loop that tests nothing. The smallest of the three, the TLS 1.3 hello,
        // has seven: one for the session id, two for the block and two for each of its two
        // extensions.
        ASSERT_GT(b.lengthBytes.size(), 4u);
        for (size_t at : b.lengthBytes) {
            for (uint8_t v : lengthByteMutations(b.body[at])) {
                Bytes m = b.body;
                m[at] = v;
                ServerParsed p;
                parseServer(m, *sent.hello, p, log);
                if (p.ok) {
                    EXPECT_EQ(serverSummary(*p.hello), want) << "length byte at " << at;
                } else {
                    EXPECT_EQ(p.alert, 50) << "length byte at " << at << " = " << int(v);
                }
            }
        }
        // Every bit of every byte: refused with an alert of the parse's
        // own, or parsed.
        zvtest::forEachBitFlip(base, [&](const std::string& m) {
            ServerParsed p;
            parseServer(Bytes(m.begin(), m.end()), *sent.hello, p, log);
            // Four alerts are possible because a flip can change an extension's type into one that
            // was not offered, which is 110, or take away one that is required, which is 109.
            if (!p.ok) {
                EXPECT_TRUE(p.alert == 50 || p.alert == 47 || p.alert == 110 || p.alert == 109)
                    << int(p.alert);
            }
        });
    }
    // EncryptedExtensions: every truncation, extension and length change.
    HelloBuilder ee;
    ee.open(2);
    ee.ext(tls::kExtServerName, {});
    ee.u16(tls::kExtAlpn);
    // Built with nested opens instead of ext(), so that the list's and the name's lengths are
    // recorded too and get changed below.
    ee.open(2);
    ee.open(2);
    ee.vec(1, {'h', '2'});
    ee.close();
    ee.close();
    ee.ext(tls::kExtRecordSizeLimit, {0x40, 0});
    ee.close();
    uint8_t alert = 0;
    // The message has to parse undamaged first; otherwise the refusals below would prove nothing.
    ASSERT_TRUE(parseEe(ee.body, *sent.hello, alert, log));
    const std::string eeBase(ee.body.begin(), ee.body.end());
    zvtest::forEachTruncation(eeBase, [&](const std::string& m) {
        if (m.size() != eeBase.size()) {
            // No cut is excepted here, unlike in the hellos: the list's length is required and
            // must match the message, so every shorter message is refused, the empty one included.
            EXPECT_FALSE(parseEe(Bytes(m.begin(), m.end()), *sent.hello, alert, log));
            EXPECT_EQ(alert, 50);
        }
    });
    for (size_t at : ee.lengthBytes) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes m = ee.body;
            // The eleven length bytes with eight flips each give 88 messages, and all of them must
            // be refused: no single flipped bit may leave lengths that still add up.
            m[at] = static_cast<uint8_t>(m[at] ^ (1 << bit));
            EXPECT_FALSE(parseEe(m, *sent.hello, alert, log)) << at;
            EXPECT_EQ(alert, 50) << at;
        }
    }
}

}  // namespace
}  // namespace zavora
