// The settings classes the socket, proxy and TLS layers read.
#include <gtest/gtest.h>

#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "net/socket/IeProxySetting.h"
#include "net/socket/clsTls.h"
#include "support/RecordingLog.h"
#include "support/ScopedEnv.h"

namespace zavora {
namespace {

// Exercises the settings objects by writing their fields, calling their setters, getters and copy
// methods, and reading the results back. Most tests build fresh objects, so a field they leave
// alone shows its default. Two kinds of state are shared by the whole process: the proxy variables
// of the environment, which scoped objects set and put back, and the static buffer-size defaults,
// which one test changes and then restores by hand. The proxy tests follow one path: an
// environment value is parsed, stored in the settings object, and then returned from there.
TEST(ConnectionSettings, Defaults) {
    _clsTls s;
    EXPECT_EQ(s.getSocksPort(), 1080);
    EXPECT_EQ(s.getSocksVersion(), 0);
    EXPECT_EQ(s.httpProxyPort, 80);
    EXPECT_TRUE(s.proxyConnectForTlsOnly);
    EXPECT_EQ(s.soSndBuf, 262144);
    EXPECT_EQ(s.soRcvBuf, 4194304);
    EXPECT_FALSE(s.soSndBufSystemDefault);
    EXPECT_FALSE(s.soRcvBufSystemDefault);
    EXPECT_EQ(s.connectTimeoutMs, 30000);
    EXPECT_FALSE(s.preferIpv6);
    EXPECT_EQ(s.bindPort, 0);
    EXPECT_EQ(s.bindIp.getSize(), 0u);
    EXPECT_EQ(s.maxSendBandwidth, 0);
    EXPECT_EQ(s.maxRecvBandwidth, 0);
    EXPECT_EQ(s.minAcceptableRsaSize, 1024);
    EXPECT_EQ(s.allowedTlsVersions, 0);
    EXPECT_FALSE(s.RequireSslCertVerify);
    EXPECT_TRUE(s.allowedCiphers.isEmpty());
    EXPECT_FALSE(s.hasHttpProxy());
    // A fresh object holds one reference, for its creator.
    EXPECT_EQ(s.getRefCount(), 1);
}

// Zero asks for the system's own buffer size and raises the flag; a later non-zero size has to
// lower it again. Going from 0 to 8192 on the same object catches a setter that raises the flag
// but does not clear it.
TEST(ConnectionSettings, BufferSizeSettersSetTheSystemDefaultFlag) {
    _clsTcp s;
    s.setSoSndBuf(0);
    EXPECT_TRUE(s.soSndBufSystemDefault);
    s.setSoSndBuf(8192);
    EXPECT_FALSE(s.soSndBufSystemDefault);
    EXPECT_EQ(s.soSndBuf, 8192);
    s.setSoRcvBuf(0);
    EXPECT_TRUE(s.soRcvBufSystemDefault);
    s.setSendBandwidthLimit(5000);
    s.setRecvBandwidthLimit(6000);
    EXPECT_EQ(s.maxSendBandwidth, 5000);
    EXPECT_EQ(s.maxRecvBandwidth, 6000);
}

TEST(ConnectionSettings, ProxyQueries) {
    _clsTcp s;
    StringBuffer host;
    // Starts at -1, so the 80 expected below shows that the call writes the port even when there
    // is no proxy host.
    int32_t port = -1;
    zvtest::RecordingLog log;
    s.getEffectiveHttpProxy(true, host, port, log);
    EXPECT_EQ(host.getSize(), 0u);
    EXPECT_EQ(port, 80);
    s.httpProxyHostname.setFromUtf8("proxy.example");
    s.httpProxyPort = 3128;
    EXPECT_TRUE(s.hasHttpProxy());
    s.getEffectiveHttpProxy(false, host, port, log);
    EXPECT_STREQ(host.getString(), "proxy.example");
    EXPECT_EQ(port, 3128);
    // The host name is still set here, so port 0 alone is enough to make the proxy count as
    // absent.
    s.httpProxyPort = 0;
    EXPECT_FALSE(s.hasHttpProxy());

    // The three spellings use upper, lower and mixed case, so the method names must be compared
    // without regard to case.
    for (const char* method : {"NTLM", "digest", "Negotiate"}) {
        s.httpProxyAuthMethod.setFromUtf8(method);
        EXPECT_TRUE(s.isChallengeProxyAuth()) << method;
    }
    // "ntlmx" fails although it begins with a known name, so the whole text has to match. It is
    // also the last value assigned, which is why getProxyAuthMethod returns it further down.
    for (const char* method : {"basic", "", "ntlmx"}) {
        s.httpProxyAuthMethod.setFromUtf8(method);
        EXPECT_FALSE(s.isChallengeProxyAuth()) << method;
    }
    s.httpProxyUsername.setFromUtf8("user");
    // The two escaped bytes are one non-ASCII character in UTF-8; the getter must hand them back
    // unchanged.
    s.httpProxyPassword.setFromUtf8("p\xc3\xa4ss");
    s.httpProxyDomain.setFromUtf8("DOM");
    XString out;
    s.getProxyLogin(out);
    EXPECT_STREQ(out.getUtf8(), "user");
    s.getProxyPassword(out);
    EXPECT_STREQ(out.getUtf8(), "p\xc3\xa4ss");
    // The password getter also has to mark its output as secure, not just fill in the text.
    EXPECT_TRUE(out.isSecure());
    s.getProxyLoginDomain(out);
    EXPECT_STREQ(out.getUtf8(), "DOM");
    s.getProxyAuthMethod(out);
    EXPECT_STREQ(out.getUtf8(), "ntlmx");

    s.socksHostname.setFromUtf8("socks.example");
    s.socksUsername.setFromUtf8("su");
    s.socksPassword.setFromUtf8("sp");
    // Begins with other text to show that the getters replace the content of the buffer rather
    // than append to it.
    StringBuffer sb("old");
    s.getSocksHostname(sb);
    EXPECT_STREQ(sb.getString(), "socks.example");
    s.getSocksUsername(sb);
    EXPECT_STREQ(sb.getString(), "su");
    s.getSocksPassword(sb);
    EXPECT_STREQ(sb.getString(), "sp");
}

TEST(ConnectionSettings, CopyTlsSettings) {
    _clsTls src;
    src.allowedTlsVersions = 3;
    src.TlsPinSet.setFromUtf8("sha256/abc");
    src.allowedCiphers.setFromUtf8("aes256-gcm");
    src.alpnProtocol.setFromUtf8("http/1.1");
    src.minAcceptableRsaSize = 2048;
    src.RequireSslCertVerify = true;
    src.sniHostname.setFromUtf8("sni.example");
    src.negotiatedTlsVersion.setString("TLS 1.2");
    // Both values differ from the defaults 30000 and 80, so a copy that carried them over by
    // mistake would show in the checks on dst.
    src.connectTimeoutMs = 1;
    src.httpProxyPort = 1;

    _clsTls dst;
    dst.copyTlsSettings(src);
    EXPECT_EQ(dst.allowedTlsVersions, 3);
    EXPECT_STREQ(dst.TlsPinSet.getUtf8(), "sha256/abc");
    EXPECT_STREQ(dst.allowedCiphers.getUtf8(), "aes256-gcm");
    EXPECT_STREQ(dst.alpnProtocol.getUtf8(), "http/1.1");
    EXPECT_EQ(dst.minAcceptableRsaSize, 2048);
    EXPECT_TRUE(dst.RequireSslCertVerify);
    // Not copied: the SNI name, the outputs, the TCP and proxy settings.
    EXPECT_TRUE(dst.sniHostname.isEmpty());
    EXPECT_EQ(dst.negotiatedTlsVersion.getSize(), 0u);
    EXPECT_EQ(dst.connectTimeoutMs, 30000);
    EXPECT_EQ(dst.httpProxyPort, 80);

    // From itself: nothing changes.
    dst.copyTlsSettings(dst);
    // A copy that cleared the target before reading the source would leave this empty when both
    // are the same object.
    EXPECT_STREQ(dst.allowedCiphers.getUtf8(), "aes256-gcm");
}

TEST(ConnectionSettings, MinimumRsaKeySize) {
    _clsTls s;
    zvtest::RecordingLog log;
    // The limit is inclusive: with the default minimum of 1024, a key of 1024 bits passes and one
    // of 1023 fails.
    EXPECT_TRUE(s.checkMinRsaKeySize(1024, log));
    EXPECT_TRUE(s.checkMinRsaKeySize(4096, log));
    // Accepted keys must log nothing, which also leaves the log empty for the exact comparison
    // after the failure.
    EXPECT_TRUE(log.lines.empty());
    EXPECT_FALSE(s.checkMinRsaKeySize(1023, log));
    EXPECT_EQ(log.text(),
              "error: RSA key size is too small.\n"
              "data: minAcceptableRsaSize = 1024\n"
              "data: tooSmallKeySize = 1023");
}

// The proxy variables of the environment, all cleared for a test and put
// back afterwards.
struct ProxyEnv {
    // Both spellings of both variables are cleared, since a proxy configured on the machine
    // running the tests would otherwise answer in place of the value under test.
    zvtest::ScopedEnv a{"https_proxy", nullptr};
    zvtest::ScopedEnv b{"HTTPS_PROXY", nullptr};
    zvtest::ScopedEnv c{"http_proxy", nullptr};
    zvtest::ScopedEnv d{"HTTP_PROXY", nullptr};
};

TEST(ConnectionSettings, SystemProxyFromTheEnvironment) {
    struct Row {
        const char* variable;
        const char* value;
        bool https;
        const char* host;  // empty: no proxy
        int32_t port;
    };
    const Row rows[] = {
        {"https_proxy", "http://u:p@127.0.0.1:3128/", true, "127.0.0.1", 3128},
        {"HTTPS_PROXY", "proxy.example:8080", true, "proxy.example", 8080},
        {"https_proxy", "https://user@h:0/path?x", true, "h", 80},
        {"https_proxy", "h:abc", true, "h", 80},
        {"https_proxy", "h", true, "h", 80},
        {"https_proxy", "h:", true, "h", 80},
        {"http_proxy", "http://a:b@plain.example:81", false, "plain.example", 81},
        {"HTTP_PROXY", "plain.example:82", false, "plain.example", 82},
        // Only the other scheme's variable: no proxy.
        {"http_proxy", "127.0.0.1:3128", true, "", 80},
        {"https_proxy", "127.0.0.1:3128", false, "", 80},
        // Nothing left once the parts are dropped: not enabled.
        {"https_proxy", "http:///", true, "", 80},
        {"https_proxy", "", true, "", 80},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.variable) + "=" + row.value);
        // Must be declared before the variable is set: it would otherwise clear the row's value.
        // Destruction runs in reverse, so the row's variable is undone first and the original
        // environment comes back last.
        ProxyEnv clean;
        zvtest::ScopedEnv set(row.variable, row.value);
        _clsTcp s;
        s.useSystemProxy = true;
        StringBuffer host;
        int32_t port = -1;
        zvtest::RecordingLog log;
        s.getEffectiveHttpProxy(row.https, host, port, log);
        EXPECT_STREQ(host.getString(), row.host) << log.text();
        EXPECT_EQ(port, row.port);
        // Asked after the lookup, so it shows whether the proxy found was stored in the object
        // itself.
        EXPECT_EQ(s.hasHttpProxy(), row.host[0] != 0);
    }
}

TEST(ConnectionSettings, SystemProxyLookupRunsOnlyWhenAskedAndIsKept) {
    ProxyEnv clean;
    {
        // Off: the variable is not read.
        zvtest::ScopedEnv set("https_proxy", "127.0.0.1:3128");
        _clsTcp s;
        StringBuffer host;
        int32_t port = 0;
        zvtest::RecordingLog log;
        s.getEffectiveHttpProxy(true, host, port, log);
        EXPECT_EQ(host.getSize(), 0u);
        EXPECT_TRUE(log.lines.empty()) << log.text();
    }
    // Lives outside the next block, so the object outlasts the variable it reads its proxy from.
    _clsTcp s;
    s.useSystemProxy = true;
    StringBuffer host;
    int32_t port = 0;
    {
        zvtest::ScopedEnv set("https_proxy", "127.0.0.1:3128");
        zvtest::RecordingLog log;
        log.m_verboseLogging = true;
        s.getEffectiveHttpProxy(true, host, port, log);
        EXPECT_EQ(log.text(),
                  "enter: GetIEProxySetting\nleave\n"
                  "data: IE_Proxy = 127.0.0.1:3128\ndata: IE_ProxyEnabled = 1");
    }
    // The variable is gone; the proxy found stays in the object.
    zvtest::RecordingLog log;
    s.getEffectiveHttpProxy(true, host, port, log);
    EXPECT_STREQ(host.getString(), "127.0.0.1");
    EXPECT_EQ(port, 3128);
    // A second read would have failed by now and logged an error, as it does for the object below,
    // so an empty log proves that the stored proxy was used.
    EXPECT_TRUE(log.lines.empty());
    EXPECT_STREQ(s.httpProxyHostname.getUtf8(), "127.0.0.1");

    // With nothing set the failed read names the variables inside its
    // context; the call itself goes on without a proxy.
    _clsTcp none;
    none.useSystemProxy = true;
    zvtest::RecordingLog log2;
    none.getEffectiveHttpProxy(false, host, port, log2);
    EXPECT_EQ(log2.text(),
              "enter: GetIEProxySetting\n"
              "error: Failed to read environment: http_proxy, HTTP_PROXY\nleave");
    EXPECT_EQ(host.getSize(), 0u);
    // Both outputs start with values a failed read must overwrite: the text becomes empty and the
    // flag false.
    StringBuffer text("old");
    bool enabled = true;
    EXPECT_FALSE(readIeProxySetting("https", text, enabled, log2));
    EXPECT_EQ(text.getSize(), 0u);
    EXPECT_FALSE(enabled);
}

TEST(ConnectionSettings, CopyProxySettingsLeavesTheTlsOnlySwitch) {
    _clsTcp src;
    src.httpProxyAuthMethod.setFromUtf8("ntlm");
    src.httpProxyUsername.setFromUtf8("u");
    src.httpProxyPassword.setFromUtf8("p");
    src.httpProxyDomain.setFromUtf8("D");
    src.httpProxyHostname.setFromUtf8("proxy");
    src.httpProxyPort = 8080;
    src.useSystemProxy = true;
    // The opposite of the default, so that dst still being true below proves the switch was not
    // copied.
    src.proxyConnectForTlsOnly = false;
    _clsHttpProxyClient dst;
    dst.copyProxySettings(src);
    EXPECT_STREQ(dst.httpProxyAuthMethod.getUtf8(), "ntlm");
    EXPECT_STREQ(dst.httpProxyUsername.getUtf8(), "u");
    EXPECT_STREQ(dst.httpProxyPassword.getUtf8(), "p");
    EXPECT_STREQ(dst.httpProxyDomain.getUtf8(), "D");
    EXPECT_STREQ(dst.httpProxyHostname.getUtf8(), "proxy");
    EXPECT_EQ(dst.httpProxyPort, 8080);
    EXPECT_TRUE(dst.useSystemProxy);
    EXPECT_TRUE(dst.proxyConnectForTlsOnly);
    EXPECT_TRUE(dst.isChallengeProxyAuth());
    XString basic;
    basic.setFromUtf8("Basic");
    dst.setProxyAuthMethod(basic);
    EXPECT_FALSE(dst.isChallengeProxyAuth());
    dst.copyProxySettings(dst);
    EXPECT_STREQ(dst.httpProxyHostname.getUtf8(), "proxy");
}

TEST(ConnectionSettings, ProcessDefaultsTimeoutAndTlsFields) {
    {
        _clsTls s;
        EXPECT_FALSE(s.secureRenegotiation);
        EXPECT_FALSE(s.serverHelloDetailLog);
        EXPECT_EQ(s.ConnectFailReason, 0);
        EXPECT_FALSE(s.useSystemProxy);
        EXPECT_EQ(s.getConnectTimeoutSec(), 30);
        // The conversion to seconds cuts off the remainder: 1999 ms gives 1, not 2.
        s.connectTimeoutMs = 1999;
        EXPECT_EQ(s.getConnectTimeoutSec(), 1);
        s.setBoolOption(true);
        EXPECT_TRUE(s.boolOption);
        s.closeAllConnectionsQuiet();
    }
    // The process-wide defaults are read at construction.
    _clsTcp::processSoSndBuf = 0;
    _clsTcp::processSoRcvBuf = 65536;
    _clsTcp s;
    // Put back straight after the construction, because objects built later in the process would
    // otherwise start with these sizes. The checks below still hold, since s took its values when
    // it was built.
    _clsTcp::processSoSndBuf = _clsTcp::kDefaultSoSndBuf;
    _clsTcp::processSoRcvBuf = _clsTcp::kDefaultSoRcvBuf;
    EXPECT_EQ(s.soSndBuf, 0);
    // A process default of 0 raises the flag just as passing 0 to the setter does.
    EXPECT_TRUE(s.soSndBufSystemDefault);
    EXPECT_EQ(s.soRcvBuf, 65536);
    EXPECT_FALSE(s.soRcvBufSystemDefault);

    _clsTls src;
    src.secureRenegotiation = true;
    // Set together with secureRenegotiation to show the difference: the protocol option is copied,
    // the logging switch is not.
    src.serverHelloDetailLog = true;
    _clsTls dst;
    dst.copyTlsSettings(src);
    EXPECT_TRUE(dst.secureRenegotiation);
    EXPECT_FALSE(dst.serverHelloDetailLog);
}

}  // namespace
}  // namespace zavora
