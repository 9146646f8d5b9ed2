// Each hello extension's own reader, fed its data alone from a buffer of
// exactly its size (so that ASan sees any read past it): a well-formed body
// is noted, and every hostile variant of it (empty, each truncation, a byte
// too many) is refused with decode_error; well-formed values that are not
// allowed get illegal_parameter; repeated entries inside a list are read as
// the list says. The whole-message parses, with the refusals that need the
// whole extension block, are tested in TlsHelloParseTest.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/log/LogNull.h"
#include "net/tls/TlsExtensions.h"
#include "net/tls/TlsIds.h"
#include "net/tls/TlsInternal.h"
#include "net/tls/TlsReader.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

using Bytes = std::vector<uint8_t>;

// The TLS alert numbers the readers report. 50 is decode_error, for data whose lengths do not add
// up; 47, below, is illegal_parameter, for data that can be read but holds a value that is not
// allowed.
constexpr uint8_t kDecode = 50;
constexpr uint8_t kIllegal = 47;

// The size is passed along with the pointer, so zero bytes inside the buffer stay in the text. An
// expected value with a zero in it must be built with its length too, or the literal ends at that
// zero.
std::string dbText(const DataBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.getData()), b.getSize());
}

// The body, every shorter prefix of it, and the body with one byte more:
// none of them adds up when the body is an extension's exact data.
std::vector<std::pair<std::string, Bytes>> hostileVariants(const Bytes& body) {
    std::vector<std::pair<std::string, Bytes>> out;
    // A body of n bytes gives n prefixes, from the empty one up to one byte short. With the two
    // longer ones below, {0, 64} gives four variants: {}, {0}, {0, 64, 0} and {0, 64, 255}. An
    // empty body has no prefixes and gives the longer two alone.
    for (size_t n = 0; n < body.size(); ++n) {
        out.emplace_back("cut to " + std::to_string(n), Bytes(body.begin(), body.begin() + n));
    }
    // A reader that went on after its list would meet both extremes here: 0 reads as an empty
    // length, 0xff as a length far past the end.
    for (uint8_t extra : {uint8_t{0}, uint8_t{0xff}}) {
        Bytes longer = body;
        longer.push_back(extra);
        out.emplace_back("one byte more (" + std::to_string(extra) + ")", longer);
    }
    return out;
}

// A copy of the bytes of exactly their size.
class Exact {
public:
    // The allocation ends at the body's last byte, so that reading one further is a heap overflow.
    // An empty body still gets one allocated byte, which the length of 0 keeps out of the reader's
    // range.
    explicit Exact(const Bytes& b) : m_bytes(new uint8_t[b.empty() ? 1 : b.size()]) {
        std::copy(b.begin(), b.end(), m_bytes.get());
        m_len = static_cast<uint32_t>(b.size());
    }
    // Every call starts a new reader at the first byte. It is built on this object's buffer, so
    // the Exact has to outlive its use.
    TlsReader reader() const { return TlsReader(m_bytes.get(), m_len); }

private:
    // Holding the array in a unique_ptr also makes Exact uncopyable, so no two objects can free
    // the same buffer.
    std::unique_ptr<uint8_t[]> m_bytes;
    uint32_t m_len = 0;
};

// ---- The server's reading of a ClientHello's extensions ----

struct ClientHelloRead {
    bool ok = false;
    // Starts at a value that neither expected alert has, so a refusal that sets no alert fails the
    // comparison.
    uint8_t alert = 0;
    // The struct owns the reference that createNew gives out, and its destructor gives it back.
    // Hand the struct on by reference, as readFromClient takes it: a copy would release the same
    // reference a second time.
    TlsClientHello* hello = TlsClientHello::createNew();
    ~ClientHelloRead() { hello->decRefCount(); }
};

// The body is the extension's data without its type and length header. Checks made over a whole
// extension block, such as the one for repeated types, are therefore not reached from here.
void readFromClient(uint16_t type, const Bytes& body, ClientHelloRead& out, LogBase& log) {
    // A named local keeps the buffer alive until the reader's call has returned.
    const Exact exact(body);
    out.ok = tls::readClientHelloExtension(type, exact.reader(), *out.hello, out.alert, log);
}

// One row of the first test. The body is checked as it stands and is also cut and lengthened by
// hostileVariants, so it must be one where no prefix and no added byte makes another well-formed
// body.
struct ClientExtensionCase {
    const char* name;
    uint16_t type;
    Bytes wellFormed;
    // What the well-formed body notes in the hello.
    std::function<bool(const TlsClientHello&)> noted;
    // Written without the "error: " that starts the recorded line; the test puts that in front.
    const char* refusal;
};

// Every body is read into a new hello with a new log, so a flag or a line left by one variant
// cannot make the next one pass.
TEST(TlsClientHelloExtensions, EachReaderNotesItsBodyAndRefusesEveryCutOrLongerOne) {
    // The inner lengths are written by hand. In server_name, 0 6 is the list's length, 0 the name
    // type and 0 3 the name's length, followed by three letters: 2 + 6 = 8 bytes. Whoever changes
    // a body must change its lengths too, or the well-formed read fails.
    const std::vector<ClientExtensionCase> cases = {
        {"server_name",
         tls::kExtServerName,
         {0, 6, 0, 0, 3, 'a', '.', 'b'},
         [](const TlsClientHello&) { return true; },
         "Malformed server_name extension."},
        {"status_request",
         tls::kExtStatusRequest,
         {1, 0, 4, 0, 2, 0xab, 0xcd, 0, 0},
         [](const TlsClientHello& h) { return h.m_statusRequest; },
         "Malformed status_request extension."},
        {"supported_groups",
         tls::kExtSupportedGroups,
         {0, 6, 0, 29, 0, 23, 0, 25},
         [](const TlsClientHello& h) {
             // The body lists groups 29, 23 and 25, which are x25519, secp256r1 and secp521r1. The
             // two flags for groups left out must stay false, which catches a reader that sets
             // flags without looking at the list.
             return h.m_supportedGroups && h.m_groupX25519 && h.m_groupSecp256r1 &&
                    h.m_groupSecp521r1 && !h.m_groupSecp384r1 && !h.m_groupSecp256k1;
         },
         "Malformed supported_groups extension."},
        {"ec_point_formats",
         tls::kExtEcPointFormats,
         {2, 1, 0},
         [](const TlsClientHello& h) { return h.m_ecPointFormats && h.m_ecPointUncompressed; },
         "Malformed ec_point_formats extension."},
        {"signature_algorithms",
         tls::kExtSignatureAlgorithms,
         {0, 4, 8, 4, 4, 1},
         [](const TlsClientHello& h) {
             // The schemes are kept in wire form and order without the list's two length bytes: 0
             // 4 8 4 4 1 leaves 08 04 04 01.
             return h.m_sigAlgs && dbText(h.m_sigSchemes) == std::string("\x08\x04\x04\x01", 4);
         },
         "Malformed signature_algorithms extension."},
        {"heartbeat",
         tls::kExtHeartbeat,
         {2},
         [](const TlsClientHello&) { return true; },
         "Malformed heartbeat extension."},
        {"application_layer_protocol_negotiation",
         tls::kExtAlpn,
         {0, 12, 2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'},
         [](const TlsClientHello&) { return true; },
         "Malformed application_layer_protocol_negotiation extension."},
        {"extended_master_secret",
         tls::kExtExtendedMasterSecret,
         {},
         [](const TlsClientHello& h) { return h.m_extendedMasterSecret; },
         "Malformed extended_master_secret extension."},
        {"record_size_limit",
         tls::kExtRecordSizeLimit,
         {0, 64},
         [](const TlsClientHello&) { return true; },
         "Malformed record_size_limit extension."},
        {"renegotiation_info",
         tls::kExtRenegotiationInfo,
         {3, 7, 8, 9},
         [](const TlsClientHello& h) {
             // The length byte 3 is dropped and the three bytes after it are kept. A plain literal
             // will do for the comparison because none of them is zero.
             return h.m_renegInfo && dbText(h.m_renegData) == "\x07\x08\x09";
         },
         "Malformed renegotiation_info extension."},
    };
    for (const ClientExtensionCase& c : cases) {
        // All rows share the same assertions, so the row's name in the trace is what tells a
        // failure's extension.
        SCOPED_TRACE(c.name);
        {
            zvtest::RecordingLog log;
            ClientHelloRead r;
            readFromClient(c.type, c.wellFormed, r, log);
            EXPECT_TRUE(r.ok) << log.text();
            EXPECT_TRUE(c.noted(*r.hello));
            // Reading a good extension must log nothing at all, not merely no error.
            EXPECT_TRUE(log.lines.empty()) << log.text();
        }
        // The extended_master_secret row has an empty body, so this loop runs just twice for it,
        // with one byte of data each time.
        for (const auto& [variant, body] : hostileVariants(c.wellFormed)) {
            SCOPED_TRACE(variant);
            zvtest::RecordingLog log;
            ClientHelloRead r;
            readFromClient(c.type, body, r, log);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.alert, kDecode);
            // The reason, then the extension's type.
            ASSERT_EQ(log.lines.size(), 2u) << log.text();
            // Indexing the lines is allowed here because the ASSERT on their count has already
            // left the test if there were not two.
            EXPECT_EQ(log.lines[0], std::string("error: ") + c.refusal);
            // The type is logged in decimal, so server_name, type 0, gives "data: extensionType =
            // 0".
            EXPECT_EQ(log.lines[1], "data: extensionType = " + std::to_string(c.type));
        }
    }
}

// One row of a single body and its outcome. The expected alert also says whether the body is
// accepted, so there is no separate flag to keep in step.
struct ClientValueCase {
    const char* name;
    uint16_t type;
    Bytes body;
    uint8_t alert;  // 0: accepted
    // Null in the accepted rows. The test may use it only after seeing a nonzero alert, since a
    // std::string cannot be joined with a null pointer.
    const char* logged;
};

TEST(TlsClientHelloExtensions, ValuesInsideTheListsAreCheckedAsTheirRfcsSay) {
    // The alert depends on the kind of fault. An empty list, an odd list of two-byte values or an
    // empty name is decode_error; a number of the right size but outside its range, such as
    // heartbeat mode 3 or a limit of 63, is illegal_parameter. In the row with the cut entry, the
    // list length 2 is true, but the entry has one byte left for its two-byte name length.
    const std::vector<ClientValueCase> cases = {
        {"server_name with an empty list",
         tls::kExtServerName,
         {0, 0},
         kDecode,
         "Malformed server_name extension."},
        {"server_name with an empty host name",
         tls::kExtServerName,
         {0, 3, 0, 0, 0},
         kDecode,
         "Malformed server_name extension."},
        {"server_name entry cut inside the list",
         tls::kExtServerName,
         {0, 2, 0, 0},
         kDecode,
         "Malformed server_name extension."},
        {"status_request with an empty responder id",
         tls::kExtStatusRequest,
         {1, 0, 2, 0, 0, 0, 0},
         kDecode,
         "Malformed status_request extension."},
        {"status_request of another type is not read",
         tls::kExtStatusRequest,
         {2, 0xff},
         0,
         nullptr},
        {"supported_groups with an odd list",
         tls::kExtSupportedGroups,
         {0, 3, 0, 29, 0},
         kDecode,
         "Malformed supported_groups extension."},
        {"supported_groups with an empty list",
         tls::kExtSupportedGroups,
         {0, 0},
         kDecode,
         "Malformed supported_groups extension."},
        {"supported_groups naming a group twice",
         tls::kExtSupportedGroups,
         {0, 4, 0, 29, 0, 29},
         0,
         nullptr},
        {"ec_point_formats with an empty list",
         tls::kExtEcPointFormats,
         {0},
         kDecode,
         "Malformed ec_point_formats extension."},
        {"ec_point_formats naming a format twice", tls::kExtEcPointFormats, {2, 0, 0}, 0, nullptr},
        {"signature_algorithms with an odd list",
         tls::kExtSignatureAlgorithms,
         {0, 3, 4, 1, 2},
         kDecode,
         "Malformed signature_algorithms extension."},
        {"signature_algorithms with an empty list",
         tls::kExtSignatureAlgorithms,
         {0, 0},
         kDecode,
         "Malformed signature_algorithms extension."},
        {"signature_algorithms naming a scheme twice",
         tls::kExtSignatureAlgorithms,
         {0, 4, 4, 1, 4, 1},
         0,
         nullptr},
        {"heartbeat mode 0", tls::kExtHeartbeat, {0}, kIllegal, "Unknown heartbeat mode."},
        {"heartbeat mode 3", tls::kExtHeartbeat, {3}, kIllegal, "Unknown heartbeat mode."},
        {"alpn with an empty list",
         tls::kExtAlpn,
         {0, 0},
         kDecode,
         "Malformed application_layer_protocol_negotiation extension."},
        {"alpn with an empty name",
         tls::kExtAlpn,
         {0, 4, 2, 'h', '2', 0},
         kDecode,
         "Malformed application_layer_protocol_negotiation extension."},
        {"alpn naming a protocol twice",
         tls::kExtAlpn,
         {0, 6, 2, 'h', '2', 2, 'h', '2'},
         0,
         nullptr},
        {"record_size_limit 63",
         tls::kExtRecordSizeLimit,
         {0, 63},
         kIllegal,
         "record_size_limit below 64."},
        {"record_size_limit 0",
         tls::kExtRecordSizeLimit,
         {0, 0},
         kIllegal,
         "record_size_limit below 64."},
        {"record_size_limit 65535", tls::kExtRecordSizeLimit, {0xff, 0xff}, 0, nullptr},
        {"renegotiation_info empty", tls::kExtRenegotiationInfo, {0}, 0, nullptr},
        {"an unknown extension is skipped", 0x1234, {0xff}, 0, nullptr},
        {"encrypt_then_mac is not read", tls::kExtEncryptThenMac, {1, 2, 3}, 0, nullptr},
    };
    for (const ClientValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::RecordingLog log;
        ClientHelloRead r;
        readFromClient(c.type, c.body, r, log);
        // Checks both directions at once: a row with alert 0 must be read, and a row with any
        // other alert must be refused.
        EXPECT_EQ(r.ok, c.alert == 0) << log.text();
        if (c.alert != 0) {
            EXPECT_EQ(r.alert, c.alert);
            ASSERT_FALSE(log.lines.empty());
            // Just the first line is compared, so lines with further data may follow the reason.
            EXPECT_EQ(log.lines[0], std::string("error: ") + c.logged);
        } else {
            // Skipped extensions and repeated list entries are accepted silently, without a note
            // in the log.
            EXPECT_TRUE(log.lines.empty()) << log.text();
        }
    }
}

TEST(TlsClientHelloExtensions, ARenegotiationInfoOf255BytesIsKeptWhole) {
    // 255 is the most that the one-byte length can say, so this is the longest well-formed body: 1
    // length byte and 255 bytes of content. The fill sets all 256, then the first is overwritten
    // with the length.
    Bytes body(256, 0x5a);
    body[0] = 255;
    LogNull log;
    ClientHelloRead r;
    readFromClient(tls::kExtRenegotiationInfo, body, r, log);
    ASSERT_TRUE(r.ok);
    // Comparing the full text checks the size as well, so a lost last byte or a length byte kept
    // by mistake both show.
    EXPECT_EQ(dbText(r.hello->m_renegData), std::string(255, '\x5a'));
}

// ---- The client's reading of a ServerHello's and EncryptedExtensions' ----

struct ServerHelloRead {
    bool ok = false;
    uint8_t alert = 0;
    // Owned as in ClientHelloRead: one reference, released by the destructor, so this struct too
    // is passed by reference.
    TlsServerHello* hello = TlsServerHello::createNew();
    ~ServerHelloRead() { hello->decRefCount(); }
};

void readFromServer(uint16_t type, const Bytes& body, bool retry, ServerHelloRead& out,
                    LogBase& log) {
    const Exact exact(body);
    // Must be set before the reading, because it changes what is well formed: a key_share of {0,
    // 23} is right in a retry and cut short outside one, and a cookie is refused outside a retry.
    out.hello->m_helloRetryRequest = retry;
    // The refusal refers to out.alert rather than holding its own number, so the alert a reader
    // raises is in out when the call returns.
    const tls::Refusal refuse{out.alert, log};
    out.ok = tls::readServerHelloExtension(type, exact.reader(), *out.hello, refuse);
}

// One row of the server test. It differs from the client's by the retry flag, which decides the
// layout of key_share, and by the mark for extensions that EncryptedExtensions carries too.
struct ServerExtensionCase {
    const char* name;
    uint16_t type;
    bool retry;  // read in a HelloRetryRequest
    Bytes wellFormed;
    std::function<bool(const TlsServerHello&)> noted;
    const char* refusal;
    bool inEncryptedExtensions;  // read there the same way
};

TEST(TlsServerHelloExtensions, EachReaderNotesItsBodyAndRefusesEveryCutOrLongerOne) {
    // For rows that check no field of the hello: there the test rests on the body being accepted
    // and the log staying empty.
    const auto nothing = [](const TlsServerHello&) { return true; };
    // Shared by the five rows whose extension has no data. Their bodies have no prefixes, so the
    // variants tried are the two of one byte.
    const char* const kEmpty = "A server extension that must be empty is not.";
    const std::vector<ServerExtensionCase> cases = {
        {"supported_versions",
         tls::kExtSupportedVersions,
         false,
         {3, 4},
         [](const TlsServerHello& h) {
             // 3 4 is the wire form of TLS 1.3. The selected version lands in the hello's own
             // version fields.
             return h.m_supportedVersions && h.m_majorVersion == 3 && h.m_minorVersion == 4;
         },
         "Malformed supported_versions extension.",
         false},
        {"key_share",
         tls::kExtKeyShare,
         false,
         {0, 29, 0, 3, 1, 2, 3},
         [](const TlsServerHello& h) {
             // The body is group 29, key length 3, then the key; the key is kept without its
             // length.
             return h.m_keyShare && h.m_keyShareGroup == 29 &&
                    dbText(h.m_keyShareData) == "\x01\x02\x03";
         },
         "Invalid key_share extension",
         false},
        {"key_share of a retry",
         tls::kExtKeyShare,
         true,
         {0, 23},
         [](const TlsServerHello& h) {
             // A retry names a group and carries no key, so the whole body is two bytes and the
             // key data stays empty.
             return h.m_keyShare && h.m_keyShareGroup == 23 && h.m_keyShareData.getSize() == 0;
         },
         "Invalid key_share extension",
         false},
        {"cookie",
         tls::kExtCookie,
         true,
         {0, 2, 7, 8},
         [](const TlsServerHello& h) {
             // Unlike the key and the renegotiation data, the cookie is kept with its two length
             // bytes. The expected text needs its explicit length of 4 because it begins with a
             // zero.
             return dbText(h.m_cookie) == std::string("\x00\x02\x07\x08", 4);
         },
         "Invalid cookie extension.",
         false},
        {"renegotiation_info",
         tls::kExtRenegotiationInfo,
         false,
         {2, 5, 6},
         [](const TlsServerHello& h) {
             return h.m_renegInfo && h.m_renegDataValid && dbText(h.m_renegData) == "\x05\x06";
         },
         "Malformed renegotiation_info extension.",
         false},
        {"status_request",
         tls::kExtStatusRequest,
         false,
         {},
         [](const TlsServerHello& h) { return h.m_statusRequest; },
         kEmpty,
         true},
        {"extended_master_secret",
         tls::kExtExtendedMasterSecret,
         false,
         {},
         [](const TlsServerHello& h) { return h.m_extendedMasterSecret; },
         kEmpty,
         true},
        {"server_name", tls::kExtServerName, false, {}, nothing, kEmpty, true},
        {"encrypt_then_mac", tls::kExtEncryptThenMac, false, {}, nothing, kEmpty, true},
        {"session_ticket", tls::kExtSessionTicket, false, {}, nothing, kEmpty, true},
        {"application_layer_protocol_negotiation",
         tls::kExtAlpn,
         false,
         {0, 3, 2, 'h', '2'},
         nothing,
         "Malformed application_layer_protocol_negotiation extension.",
         true},
        {"record_size_limit",
         tls::kExtRecordSizeLimit,
         false,
         {0x40, 0x01},
         nothing,
         "Malformed record_size_limit extension.",
         true},
        {"supported_groups",
         tls::kExtSupportedGroups,
         false,
         {0, 4, 0, 29, 0, 23},
         nothing,
         "Malformed supported_groups extension.",
         true},
        {"ec_point_formats",
         tls::kExtEcPointFormats,
         false,
         {1, 0},
         nothing,
         "Malformed ec_point_formats extension.",
         true},
    };
    for (const ServerExtensionCase& c : cases) {
        SCOPED_TRACE(c.name);
        {
            zvtest::RecordingLog log;
            ServerHelloRead r;
            readFromServer(c.type, c.wellFormed, c.retry, r, log);
            EXPECT_TRUE(r.ok) << log.text();
            EXPECT_TRUE(c.noted(*r.hello));
            EXPECT_TRUE(log.lines.empty()) << log.text();
        }
        for (const auto& [variant, body] : hostileVariants(c.wellFormed)) {
            SCOPED_TRACE(variant);
            zvtest::RecordingLog log;
            ServerHelloRead r;
            readFromServer(c.type, body, c.retry, r, log);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.alert, kDecode);
            // The whole log is compared, so a refusal by a server extension's reader logs this one
            // line and nothing after it, where the client's extensions add a line with the type.
            EXPECT_EQ(log.text(), std::string("error: ") + c.refusal);
            // Both readers must refuse the same bytes alike. The rows marked false, such as
            // key_share and cookie, are not read through this second path.
            if (c.inEncryptedExtensions) {
                const Exact exact(body);
                // A separate alert and log, so that the results of the ServerHello reading above
                // cannot stand in for this one's.
                uint8_t alert = 0;
                zvtest::RecordingLog eeLog;
                EXPECT_FALSE(tls::readEncryptedExtension(c.type, exact.reader(),
                                                         tls::Refusal{alert, eeLog}));
                EXPECT_EQ(alert, kDecode);
                EXPECT_EQ(eeLog.text(), log.text());
            }
        }
    }
}

struct ServerValueCase {
    const char* name;
    uint16_t type;
    bool retry;
    Bytes body;
    uint8_t alert;  // 0: accepted
    const char* logged;
};

TEST(TlsServerHelloExtensions, ValuesTheServerMayNotSendAreRefused) {
    // A cookie outside a retry is illegal_parameter even when its data is empty, so the kind of
    // message is checked before the data is read. An alpn list of two names adds up byte for byte,
    // yet is refused, because a server's answer names one protocol.
    const std::vector<ServerValueCase> cases = {
        {"a cookie outside a retry",
         tls::kExtCookie,
         false,
         {0, 1, 1},
         kIllegal,
         "A ServerHello carries a cookie."},
        {"an empty cookie outside a retry",
         tls::kExtCookie,
         false,
         {},
         kIllegal,
         "A ServerHello carries a cookie."},
        {"a cookie of no bytes",
         tls::kExtCookie,
         true,
         {0, 0},
         kDecode,
         "Invalid cookie extension."},
        {"a key_share with an empty key",
         tls::kExtKeyShare,
         false,
         {0, 29, 0, 0},
         kDecode,
         "Invalid key_share extension"},
        {"a retry's key_share with a key",
         tls::kExtKeyShare,
         true,
         {0, 29, 0, 1, 1},
         kDecode,
         "Invalid key_share extension"},
        {"alpn of two names",
         tls::kExtAlpn,
         false,
         {0, 4, 1, 'a', 1, 'b'},
         kDecode,
         "Malformed application_layer_protocol_negotiation extension."},
        {"alpn with an empty name",
         tls::kExtAlpn,
         false,
         {0, 1, 0},
         kDecode,
         "Malformed application_layer_protocol_negotiation extension."},
        {"record_size_limit 63",
         tls::kExtRecordSizeLimit,
         false,
         {0, 63},
         kIllegal,
         "record_size_limit below 64."},
        {"record_size_limit 64", tls::kExtRecordSizeLimit, false, {0, 64}, 0, nullptr},
        {"supported_groups with an odd list",
         tls::kExtSupportedGroups,
         false,
         {0, 3, 0, 29, 0},
         kDecode,
         "Malformed supported_groups extension."},
        {"supported_groups naming a group twice",
         tls::kExtSupportedGroups,
         false,
         {0, 4, 0, 29, 0, 29},
         0,
         nullptr},
        {"ec_point_formats with an empty list",
         tls::kExtEcPointFormats,
         false,
         {0},
         kDecode,
         "Malformed ec_point_formats extension."},
        {"renegotiation_info empty", tls::kExtRenegotiationInfo, false, {0}, 0, nullptr},
        {"an unknown extension is not read", 0x1234, false, {1, 2, 3}, 0, nullptr},
    };
    for (const ServerValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::RecordingLog log;
        ServerHelloRead r;
        readFromServer(c.type, c.body, c.retry, r, log);
        EXPECT_EQ(r.ok, c.alert == 0) << log.text();
        if (c.alert != 0) {
            EXPECT_EQ(r.alert, c.alert);
            // Used only when an alert is expected, as the accepted rows have no text; the
            // comparison again covers the whole log.
            EXPECT_EQ(log.text(), std::string("error: ") + c.logged);
        } else {
            EXPECT_TRUE(log.lines.empty()) << log.text();
        }
    }
}

}  // namespace
}  // namespace zavora
