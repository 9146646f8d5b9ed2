// The settings classes the socket, proxy and TLS layers read.
#include <gtest/gtest.h>

#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "net/socket/clsTls.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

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
    s.httpProxyPort = 0;
    EXPECT_FALSE(s.hasHttpProxy());

    for (const char* method : {"NTLM", "digest", "Negotiate"}) {
        s.httpProxyAuthMethod.setFromUtf8(method);
        EXPECT_TRUE(s.isChallengeProxyAuth()) << method;
    }
    for (const char* method : {"basic", "", "ntlmx"}) {
        s.httpProxyAuthMethod.setFromUtf8(method);
        EXPECT_FALSE(s.isChallengeProxyAuth()) << method;
    }
    s.httpProxyUsername.setFromUtf8("user");
    s.httpProxyPassword.setFromUtf8("p\xc3\xa4ss");
    s.httpProxyDomain.setFromUtf8("DOM");
    XString out;
    s.getProxyLogin(out);
    EXPECT_STREQ(out.getUtf8(), "user");
    s.getProxyPassword(out);
    EXPECT_STREQ(out.getUtf8(), "p\xc3\xa4ss");
    EXPECT_TRUE(out.isSecure());
    s.getProxyLoginDomain(out);
    EXPECT_STREQ(out.getUtf8(), "DOM");
    s.getProxyAuthMethod(out);
    EXPECT_STREQ(out.getUtf8(), "ntlmx");

    s.socksHostname.setFromUtf8("socks.example");
    s.socksUsername.setFromUtf8("su");
    s.socksPassword.setFromUtf8("sp");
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
    EXPECT_STREQ(dst.allowedCiphers.getUtf8(), "aes256-gcm");
}

TEST(ConnectionSettings, MinimumRsaKeySize) {
    _clsTls s;
    zvtest::RecordingLog log;
    EXPECT_TRUE(s.checkMinRsaKeySize(1024, log));
    EXPECT_TRUE(s.checkMinRsaKeySize(4096, log));
    EXPECT_TRUE(log.lines.empty());
    EXPECT_FALSE(s.checkMinRsaKeySize(1023, log));
    EXPECT_EQ(log.text(),
              "error: RSA key size is too small.\n"
              "data: minAcceptableRsaSize = 1024\n"
              "data: tooSmallKeySize = 1023");
}

}  // namespace
}  // namespace zavora
