// Address texts both ways, against the C library's inet_pton, inet_ntop and
// inet_aton as the independent readers and writers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/text/StringBuffer.h"
#include "net/socket/IpAddressText.h"
#include "support/Hex.h"

namespace zavora {
namespace {

std::string v6Text(const std::string& hex) {
    zvtest::Bytes b = zvtest::fromHex(hex);
    StringBuffer sb;
    EXPECT_TRUE(ipv6ToText(b.data(), sb));
    return sb.getString();
}

TEST(IpAddressText, Ipv4TextTable) {
    struct Case {
        const char* text;
        bool ok;
        uint8_t bytes[4];
    };
    const Case cases[] = {
        {"10.0.0.1", true, {10, 0, 0, 1}},
        {"010.1.1.1", true, {10, 1, 1, 1}},  // leading zeros are decimal
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {"0.0.0.0", true, {0, 0, 0, 0}},
        {"000000000001.2.3.4", true, {1, 2, 3, 4}},
        {"1.2.3", false, {}},
        {"1.2.3.256", false, {}},
        {"1.2.3.4.5", false, {}},
        {"1..3.4", false, {}},
        {".1.2.3", false, {}},
        {"1.2.3.4.", false, {}},
        {" 1.2.3.4", false, {}},
        {"1.2.3.4 ", false, {}},
        {"1.2.3.0x4", false, {}},
        {"a.b.c.d", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        uint8_t out[4] = {9, 9, 9, 9};
        EXPECT_EQ(parseIpv4Text(c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(0, std::memcmp(out, c.bytes, 4)) << c.text;
        } else {
            EXPECT_EQ(out[0], 9) << "output touched for " << c.text;
        }
    }
    EXPECT_FALSE(parseIpv4Text(nullptr, nullptr));
    const uint8_t ip[4] = {192, 168, 0, 255};
    StringBuffer sb;
    ASSERT_TRUE(ipv4ToText(ip, sb));
    EXPECT_STREQ(sb.getString(), "192.168.0.255");
}

TEST(IpAddressText, Ipv6ToTextTable) {
    const std::pair<const char*, const char*> cases[] = {
        // groups 1, 0, 2, 0, 0, 3, 4, 5: the longer run is compressed
        {"0001 0000 0002 0000 0000 0003 0004 0005", "1:0:2::3:4:5"},
        // a single zero group counts as a run
        {"0001 0000 0002 0003 0004 0005 0006 0007", "1::2:3:4:5:6:7"},
        // equally long runs: the first one
        {"0001 0000 0000 0002 0003 0000 0000 0004", "1::2:3:0:0:4"},
        {"00000000000000000000000000000001", "::1"},
        {"00000000000000000000000000000000", "::"},
        {"00000000000000000000ffff0a000001", "::ffff:10.0.0.1"},
        {"00000000000000000000000000000002", "::0.0.0.2"},
        {"00000000000000000000000001020304", "::1.2.3.4"},
        {"20010db8000000000000000000000000", "2001:db8::"},
        {"fe800000000000000000abcdEF012345", "fe80::abcd:ef01:2345"},
        {"ffffffffffffffffffffffffffffffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(v6Text(c.first), c.second) << c.first;
    }
}

// Addresses built from a few group values, so that zero runs of every length
// occur; each text must read back to the address, and where the C library's
// writer follows the same rules (no lone zero group chosen, no "::" plus
// dotted tail whose seventh group is zero) the texts must be equal.
TEST(IpAddressText, Ipv6TextAgreesWithCLibrary) {
    const uint16_t values[] = {0, 0, 0, 0, 1, 0xffff, 0x20, 0xdb8, 0xabcd};
    zvtest::Bytes rnd = zvtest::randomBytes(8 * 4000, 77);
    int compared = 0;
    for (size_t k = 0; k < 4000; ++k) {
        uint8_t ip[16];
        uint16_t g[8];
        for (int i = 0; i < 8; ++i) {
            g[i] = values[rnd[k * 8 + i] % (sizeof(values) / sizeof(values[0]))];
            ip[2 * i] = static_cast<uint8_t>(g[i] >> 8);
            ip[2 * i + 1] = static_cast<uint8_t>(g[i]);
        }
        StringBuffer sb;
        ASSERT_TRUE(ipv6ToText(ip, sb));
        uint8_t back[16];
        ASSERT_EQ(inet_pton(AF_INET6, sb.getString(), back), 1) << sb.getString();
        ASSERT_EQ(0, std::memcmp(back, ip, 16)) << sb.getString();
        uint8_t ours[16];
        ASSERT_TRUE(parseIpv6Text(sb.getString(), ours)) << sb.getString();
        ASSERT_EQ(0, std::memcmp(ours, ip, 16)) << sb.getString();

        int longest = 0;
        for (int i = 0; i < 8;) {
            int j = i;
            while (j < 8 && g[j] == 0) {
                ++j;
            }
            longest = std::max(longest, j - i);
            i = j == i ? i + 1 : j;
        }
        const bool compatTail = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 &&
                                g[5] == 0 && g[6] == 0 && g[7] > 1;
        if (longest == 1 || compatTail) {
            continue;
        }
        char ref[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET6, ip, ref, sizeof(ref)), nullptr);
        EXPECT_STREQ(sb.getString(), ref);
        ++compared;
    }
    EXPECT_GT(compared, 1000);
}

TEST(IpAddressText, Ipv6ParseTable) {
    const char* texts[] = {
        "::",
        "::1",
        "1::",
        "1:2:3:4:5:6:7:8",
        "1::8",
        "FE80::ABCD",
        "fe80::abcd",
        "::ffff:10.0.0.1",
        "::1.2.3.4",
        "1:2:3:4:5:6:1.2.3.4",
        "0:0:0:0:0:0:0:0",
        "2001:db8:0:0:1:0:0:1",
        "1:2:3:4:5:6:7::",
        "::2:3:4:5:6:7:8",
        // refused
        "",
        ":",
        ":::",
        "1:::2",
        "1::2::3",
        "1:2:3:4:5:6:7:8:9",
        "1::2:3:4:5:6:7:8",
        "12345::",
        "1:2:3:4:5:6:7",
        ":1:2:3:4:5:6:7",
        "1:2:3:4:5:6:7:",
        "::1.2.3",
        "::1.2.3.256",
        "::01.2.3.4",
        "1.2.3.4",
        "::g",
        "[::1]",
        "::1%eth0",
        "1:2:3:4:5:6:7:1.2.3.4",
        "::1.2.3.4:5",
        " ::1",
        "::1 ",
    };
    for (const char* t : texts) {
        uint8_t ref[16];
        const bool expected = inet_pton(AF_INET6, t, ref) == 1;
        uint8_t ours[16];
        EXPECT_EQ(parseIpv6Text(t, ours), expected) << t;
        if (expected) {
            EXPECT_EQ(0, std::memcmp(ours, ref, 16)) << t;
        }
    }
}

TEST(IpAddressText, ClassicDottedReaderTable) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;  // host order
    };
    const Case cases[] = {
        {"1.2.3.4", true, 0x01020304},
        {"010.1.1.1", true, 0x08010101},  // octal
        {"0x7f.1", true, 0x7f000001},
        {"10.1", true, 0x0a000001},
        {"10.1.2", true, 0x0a010002},
        {"167772161", true, 0x0a000001},
        {"0", true, 0},
        {"255.255.255.255", false, 0},  // the classic reader's error value
        {"256.1.1.1", false, 0},
        {"1.2.3.4.5", false, 0},
        {"08.1.1.1", false, 0},
        {"0x", false, 0},
        {"1.2.3.", false, 0},
        {"", false, 0},
        {"localhost", false, 0},
        {"1.65536", true, 0x01010000},
    };
    for (const Case& c : cases) {
        uint8_t out[4];
        const bool ok = inetAddrText(c.text, out);
        EXPECT_EQ(ok, c.ok) << c.text;
        EXPECT_EQ(isDottedIpv4(c.text), c.ok) << c.text;
        if (ok && c.ok) {
            EXPECT_EQ((uint32_t(out[0]) << 24) | (out[1] << 16) | (out[2] << 8) | out[3], c.value)
                << c.text;
        }
    }
}

// What the system's resolver makes of a host text when it is an address:
// getaddrinfo with AI_NUMERICHOST, the reading the connect gets. "" for a
// text it does not take as an address.
std::string resolverAddress(const std::string& text) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &list) != 0) {
        return "";
    }
    char out[INET6_ADDRSTRLEN] = {};
    if (list->ai_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, out,
                  sizeof(out));
    } else {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(list->ai_addr)->sin6_addr, out,
                  sizeof(out));
    }
    freeaddrinfo(list);
    return out;
}

// readHostAddress as text: the address in its standard form, "" for a name.
std::string ourAddress(const std::string& text) {
    uint8_t ip[16] = {};
    const uint32_t len = readHostAddress(text.c_str(), ip);
    char out[INET6_ADDRSTRLEN] = {};
    if (len != 0) {
        inet_ntop(len == 4 ? AF_INET : AF_INET6, ip, out, sizeof(out));
    }
    return out;
}

// A host text is read once, for the certificate host check and the connect
// alike, as the system's resolver reads it: every dotted form inet_aton
// takes (octal after a leading zero, hexadecimal after "0x", one to four
// parts, 255.255.255.255 too), then the IPv6 forms; anything else is a name.
TEST(IpAddressText, HostTextsAreReadAsTheResolverReadsThem) {
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"0177.0.0.1", "127.0.0.1"},  // octal, where a decimal reading gives 177.0.0.1
        {"010.1.1.1", "8.1.1.1"},
        {"10.0.0.010", "10.0.0.8"},
        {"127.000.000.001", "127.0.0.1"},
        {"0x7f.0.0.1", "127.0.0.1"},
        {"0X7F.0x0.0.0x1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"10.1.2", "10.1.0.2"},
        {"2130706433", "127.0.0.1"},
        {"0x7f000001", "127.0.0.1"},
        {"017700000001", "127.0.0.1"},
        {"0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"0377.0xff.255.0xff", "255.255.255.255"},
        {"::1", "::1"},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
        {"2001:DB8::A", "2001:db8::a"},
        // Names.
        {"08.1.1.1", ""},  // 8 is no octal digit
        {"1.2.3.256", ""},
        {"1.2.3.4.5", ""},
        {"1.2.3.4.", ""},
        {"0x", ""},
        {"4294967296", ""},
        {"::ffff:010.0.0.1", ""},  // the dotted tail of an IPv6 text is decimal only
        {"example.com", ""},
        {"localhost", ""},
        {"", ""},
    };
    for (const auto& [text, address] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(resolverAddress(text), address);
        EXPECT_EQ(ourAddress(text), address);
    }
    uint8_t untouched[16] = {9};
    EXPECT_EQ(readHostAddress("example.com", untouched), 0u);
    EXPECT_EQ(untouched[0], 9);
    EXPECT_EQ(readHostAddress(nullptr, untouched), 0u);
}

// Deterministic mutations of address texts (bit flips, truncations, byte
// replacements): the readers never crash and agree with the C library's
// inet_pton (IPv6) and inet_aton (classic dotted text, without its leniency
// for blanks and junk after the address).
TEST(IpAddressText, MutatedTextsAgreeWithCLibrary) {
    const std::vector<std::string> seeds = {
        "2001:db8::1", "::ffff:192.168.1.1", "fe80::1:2:3:4",   "1:2:3:4:5:6:7:8", "::",
        "10.0.0.1",    "0x7f.0.0.1",         "010.020.030.040", "1.2.3.4",         "::1.2.3.4",
    };
    const char alphabet[] = "0123456789abcdefABCDEFxX:.[]% \t/-";
    zvtest::Bytes rnd = zvtest::randomBytes(200000, 4242);
    size_t ri = 0;
    auto next = [&]() { return rnd[ri++ % rnd.size()]; };
    int checked = 0;
    for (const std::string& seed : seeds) {
        std::vector<std::string> variants;
        for (size_t n = 0; n <= seed.size(); ++n) {
            variants.push_back(seed.substr(0, n));
        }
        for (int k = 0; k < 600; ++k) {
            std::string m = seed;
            const int edits = 1 + next() % 3;
            for (int e = 0; e < edits && !m.empty(); ++e) {
                size_t at = next() % m.size();
                switch (next() % 4) {
                    case 0:
                        m[at] = static_cast<char>(m[at] ^ (1 << (next() % 7)));
                        break;
                    case 1:
                        m[at] = alphabet[next() % (sizeof(alphabet) - 1)];
                        break;
                    case 2:
                        m.erase(at, 1);
                        break;
                    default:
                        m.insert(at, 1, alphabet[next() % (sizeof(alphabet) - 1)]);
                        break;
                }
            }
            if (m.find('\0') == std::string::npos) {
                variants.push_back(m);
            }
        }
        for (const std::string& v : variants) {
            uint8_t ref[16];
            uint8_t ours[16];
            const bool v6ref = inet_pton(AF_INET6, v.c_str(), ref) == 1;
            ASSERT_EQ(parseIpv6Text(v.c_str(), ours), v6ref) << "[" << v << "]";
            if (v6ref) {
                ASSERT_EQ(0, std::memcmp(ours, ref, 16)) << v;
            }
            const bool blanks = v.find_first_of(" \t\r\n\v\f") != std::string::npos;
            struct in_addr a;
            const bool v4ref = !blanks && inet_aton(v.c_str(), &a) == 1 && a.s_addr != 0xffffffffu;
            uint8_t classic[4];
            ASSERT_EQ(inetAddrText(v.c_str(), classic), v4ref) << "[" << v << "]";
            if (v4ref) {
                ASSERT_EQ(0, std::memcmp(classic, &a.s_addr, 4)) << v;
            }
            uint8_t strict[4];
            (void)parseIpv4Text(v.c_str(), strict);
            ++checked;
        }
    }
    EXPECT_GT(checked, 5000);
}

// The same mutations read as host texts: readHostAddress takes a text as an
// address exactly when getaddrinfo (AI_NUMERICHOST) does, and as the same
// address. A zone ("%eth0") is no host for a certificate and is left out.
TEST(IpAddressText, MutatedHostTextsAgreeWithTheResolver) {
    const std::vector<std::string> seeds = {
        "10.0.0.1",   "0177.0.0.1",     "0x7f.1",      "010.020.030.040",
        "2130706433", "::ffff:1.2.3.4", "2001:db8::1",
    };
    const char alphabet[] = "0123456789abcdefABCDEFxX:. \t";
    zvtest::Bytes rnd = zvtest::randomBytes(100000, 177);
    size_t ri = 0;
    auto next = [&]() { return rnd[ri++ % rnd.size()]; };
    int addresses = 0;
    for (const std::string& seed : seeds) {
        for (int k = 0; k < 800; ++k) {
            std::string m = seed;
            const int edits = 1 + next() % 3;
            for (int e = 0; e < edits && !m.empty(); ++e) {
                const size_t at = next() % m.size();
                switch (next() % 3) {
                    case 0:
                        m[at] = alphabet[next() % (sizeof(alphabet) - 1)];
                        break;
                    case 1:
                        m.erase(at, 1);
                        break;
                    default:
                        m.insert(at, 1, alphabet[next() % (sizeof(alphabet) - 1)]);
                        break;
                }
            }
            const std::string ref = resolverAddress(m);
            ASSERT_EQ(ourAddress(m), ref) << "[" << m << "]";
            addresses += !ref.empty();
        }
    }
    EXPECT_GT(addresses, 1000);
}

}  // namespace
}  // namespace zavora
