// The user's no_proxy list as curl reads it: a table of host / no_proxy
// pairs decided by our matcher and by curl (-v, with http_proxy pointing at
// a closed loopback port and every direct connection sent to another one:
// the port curl tries tells its decision). Where the two differ on purpose
// the row says so. Also the IPv6 proxy address of the environment and the
// bypass reaching the connection.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <iterator>
#include <string>
#include <vector>

#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "net/socket/IeProxySetting.h"
#include "net/socket/clsHttpProxyClient.h"
#include "support/Hex.h"
#include "support/Peer.h"

using namespace zavora;

namespace {

struct Row {
    const char* host;
    const char* noProxy;
    bool direct;
    // curl 7.88 decides otherwise; why ours is kept.
    const char* differs = nullptr;
};

const Row kRows[] = {
    {"www.example.com", "example.com", true},
    {"example.com", "example.com", true},
    {"notexample.com", "example.com", false},
    {"example.com", ".example.com", true},
    {"sub.example.com", ".example.com", true},
    {"xexample.com", ".example.com", false},
    {"Example.COM", "example.com", true},
    {"myhost", "MYHOST", true},
    {"example.com", "example.com.", true},
    {"a.example.com", "other.org,example.com", true},
    {"a.example.com", "other.org, example.com", true},
    {"host", "foo  host", true},
    {"a.b.c", "*", true},
    {"a.b.c", " * ", false},
    {"a.b.c", "foo,*", false},
    {"a.b.c", "*.b.c", false},
    {"foo.com", "foo.com:8080", false},
    {"localhost", "localhost", true},
    {"127.0.0.1", "localhost", false},
    {"10.1.2.3", "10.0.0.0/8", true},
    {"11.1.2.3", "10.0.0.0/8", false},
    {"192.168.1.7", "192.168.0.0/16", true},
    {"192.168.1.7", "192.168.1.8", false},
    {"192.168.1.7", "192.168.1.7", true},
    {"192.168.1.7", "192.168.1.0/33", false},
    {"10.0.0.1", "10.0.0.1/0", true},
    {"10.1.2.3", "10.1.2.3:80", false},
    {"[::1]", "::1", true},
    {"[::1]", "[::1]", false},
    {"[fd00::5]", "fd00::/8", true, "curl 7.88 matches no IPv6 block; RFC 4291 prefixes do"},
    {"[fe80::1]", "fd00::/8", false},
    {"[::ffff:1.2.3.4]", "1.2.3.4", false},
    {"010.0.0.1", "10.0.0.1", false},
    {"010.0.0.1", "8.0.0.1", true},
    {"0x0a.0.0.1", "10.0.0.0/8", true},
    {"10.1", "10.0.0.1", true},
    {"10.0.0.010", "10.0.0.8/32", true},
    {"intranet", "", false},
};

TEST(NoProxy, TableAgreesWithCurl) {
    const uint16_t proxyPort = zvtest::freeTcpPort();
    const uint16_t directPort = zvtest::freeTcpPort();
    ASSERT_NE(proxyPort, 0);
    ASSERT_NE(directPort, 0);
    ASSERT_TRUE(zvtest::haveCommand("curl")) << "curl is a test peer";
    // curl's decision for every row: the port it tries first.
    std::string prog =
        "import os, subprocess\n"
        "def run(host, np):\n"
        "    env = dict(os.environ, http_proxy='http://127.0.0.1:" +
        std::to_string(proxyPort) +
        "', no_proxy=np)\n"
        "    env.pop('NO_PROXY', None)\n"
        "    r = subprocess.run(['curl', '-sv', '--max-time', '3', '--connect-to', "
        "'::127.0.0.1:" +
        std::to_string(directPort) +
        "', 'http://' + host + ':8081/'], "
        "env=env, capture_output=True, text=True, timeout=10)\n"
        "    t = [l for l in r.stderr.splitlines() if 'Trying' in l]\n"
        "    print('direct' if t and t[0].endswith(':" +
        std::to_string(directPort) + "...') else 'proxy')\n";
    for (const Row& row : kRows) {
        prog += std::string("run('") + row.host + "', '" + row.noProxy + "')\n";
    }
    bool ok = false;
    const std::vector<std::string> lines = zvtest::splitLines(zvtest::runPython(prog, &ok));
    ASSERT_TRUE(ok);
    ASSERT_EQ(lines.size(), std::size(kRows));
    for (size_t i = 0; i < std::size(kRows); ++i) {
        const Row& row = kRows[i];
        SCOPED_TRACE(std::string(row.host) + " | " + row.noProxy);
        EXPECT_EQ(noProxyMatches(row.host, row.noProxy), row.direct);
        const bool curlDirect = lines[i] == "direct";
        if (row.differs == nullptr) {
            EXPECT_EQ(curlDirect, row.direct) << "curl disagrees";
        } else {
            EXPECT_NE(curlDirect, row.direct) << row.differs;
        }
    }
}

// The environment reaches the settings: a listed host goes directly, any
// other through the proxy, an IPv6 proxy keeps its address whole.
TEST(NoProxy, SystemProxyHonoursTheEnvironment) {
    struct Env {
        const char* name;
        std::string saved;
        bool had;
        explicit Env(const char* n) : name(n) {
            const char* v = getenv(n);
            had = v != nullptr;
            saved = had ? v : "";
        }
        ~Env() {
            if (had) {
                setenv(name, saved.c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
    };
    Env a("http_proxy"), b("HTTP_PROXY"), c("no_proxy"), d("NO_PROXY");
    setenv("http_proxy", "http://user:pw@[::1]:3128/", 1);
    unsetenv("NO_PROXY");
    setenv("no_proxy", "internal.example,10.0.0.0/8", 1);
    LogNull log;
    _clsHttpProxyClient settings;
    settings.useSystemProxy = true;
    StringBuffer host;
    int32_t port = 0;
    settings.getEffectiveHttpProxy(false, host, port, log, "www.example.org");
    EXPECT_STREQ(host.getString(), "::1");
    EXPECT_EQ(port, 3128);
    settings.getEffectiveHttpProxy(false, host, port, log, "db.internal.example");
    EXPECT_STREQ(host.getString(), "");
    settings.getEffectiveHttpProxy(false, host, port, log, "10.2.3.4");
    EXPECT_STREQ(host.getString(), "");
    EXPECT_TRUE(settings.proxyBypassedFor("10.2.3.4"));
    EXPECT_FALSE(settings.proxyBypassedFor("11.2.3.4"));

    // A proxy the caller set is used for every host.
    _clsHttpProxyClient own;
    own.useSystemProxy = true;
    own.httpProxyHostname.setFromUtf8("proxy.local");
    own.httpProxyPort = 8080;
    own.getEffectiveHttpProxy(false, host, port, log, "db.internal.example");
    EXPECT_STREQ(host.getString(), "proxy.local");
}

}  // namespace
