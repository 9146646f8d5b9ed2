// Host-name lookups: the attempts of the IPv4 lookup, time-outs and aborts on
// the worker threads, the address choice, and the system resolver compared
// with getent.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/os/Socket.h"
#include "core/text/StringBuffer.h"
#include "net/socket/DomainLookup.h"
#include "net/socket/HostnameResolve.h"
#include "net/socket/HostnameResolveIpv6.h"
#include "net/socket/NetTestUtil.h"
#include "net/socket/SocketErrors.h"
#include "net/socket/ZavoraSocket.h"
#include "net/socket/clsTcp.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

using zvtest::ScriptedResolver;
using zvtest::steadyMs;

// Runs host-name lookups directly and through socket connects, and judges them by the address, the
// failure flags and reason, the elapsed time and the log. In all but a few tests a
// ScriptedResolver takes the place of the system resolver: it gives prepared answers after a
// chosen delay and records the names it was asked for, in order. A lookup on a worker thread can
// outlast the call that started it, so tests that time out or abort a connect wait for the
// resolver to become idle before they end. The last tests use the real resolver or call the
// address-choice and host-cleaning helpers without any lookup.
struct Lookup {
    bool ok = false;
    std::string ip;
    bool aborted = false;
    bool timedOut = false;
};

// Gathers the output parameters of the IPv4 lookup into one value, so that a test can check the
// result in a line. The four raw address bytes are required by the call but not passed on.
Lookup lookupIpv4(const std::string& host, uint32_t timeoutMs, ProgressMonitor* pm = nullptr) {
    LogNull log;
    Lookup r;
    StringBuffer ip;
    uint8_t addr[4];
    r.ok = domainLookupIpv4_win32(StringBuffer(host.c_str()), timeoutMs, log, pm, ip, addr,
                                  r.aborted, r.timedOut);
    r.ip = ip.getString();
    return r;
}

TEST(DomainLookup, AttemptRulesOfTheIpv4Lookup) {
    struct Case {
        const char* host;
        std::vector<std::string> asked;
    };
    const Case cases[] = {
        // No dot: one attempt. Two dots: no "www." attempt.
        {"nodots", {"nodots"}},
        {"two.dots.here", {"two.dots.here"}},
        // One dot: the "www." attempt after the first failed.
        {"one.dot", {"one.dot", "www.one.dot"}},
        // Lower-casing alone does not count as cleaning.
        {"Example.COM", {"Example.COM", "www.example.com"}},
        // Cleaning removes blanks, quotes and the like and lower-cases.
        {"Needs Clean.com", {"Needs Clean.com", "needsclean.com", "www.needsclean.com"}},
        {"'quoted'.example.net", {"'quoted'.example.net", "quoted.example.net"}},
    };
    for (const Case& c : cases) {
        // Has no answers, so every attempt fails and the full sequence is recorded. A new one for
        // each case starts with an empty list.
        ScriptedResolver resolver;
        Lookup r = lookupIpv4(c.host, 5000);
        EXPECT_FALSE(r.ok) << c.host;
        EXPECT_FALSE(r.timedOut) << c.host;
        EXPECT_EQ(resolver.asked(), c.asked) << c.host;
    }
}

TEST(DomainLookup, LaterAttemptsCanSucceed) {
    ScriptedResolver resolver;
    resolver.answer("www.one.dot", "10.20.30.40");
    Lookup r = lookupIpv4("one.dot", 5000);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.ip, "10.20.30.40");
    // Found at once: one attempt.
    resolver.answer("found.example", "10.1.2.3");
    // The resolver has already recorded the names of the first lookup, so the check compares the
    // growth of the list and not its length.
    const size_t before = resolver.asked().size();
    r = lookupIpv4("found.example", 5000);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.ip, "10.1.2.3");
    EXPECT_EQ(resolver.asked().size(), before + 1);
}

TEST(DomainLookup, DottedTextNeverStartsAWorker) {
    ScriptedResolver resolver;
    Lookup r = lookupIpv4("10.1.2.3", 1000);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.ip, "10.1.2.3");
    SocketParams sp(nullptr);
    LogNull log;
    StringBuffer ip;
    // The blanks are trimmed, but the numeric text is returned as written and not rewritten to
    // 127.0.0.1.
    EXPECT_TRUE(dnsLookup(StringBuffer(" 0x7f.1 "), 1000, sp, log, ip));
    EXPECT_STREQ(ip.getString(), "0x7f.1");
    // This name gets a fixed answer whatever its case, without a query; the empty list below
    // covers all three lookups.
    EXPECT_TRUE(dnsLookup(StringBuffer("LocalHost"), 1000, sp, log, ip));
    EXPECT_STREQ(ip.getString(), "127.0.0.1");
    EXPECT_TRUE(resolver.asked().empty());
}

TEST(DomainLookup, DnsLookupFailures) {
    ScriptedResolver resolver;
    zvtest::RecordingLog log;
    SocketParams sp(nullptr);
    StringBuffer ip;
    // A blank and a tab are trimmed away, so this counts as an empty name and fails with its own
    // message.
    EXPECT_FALSE(dnsLookup(StringBuffer(" \t"), 1000, sp, log, ip));
    EXPECT_NE(log.text().find("error: DNS lookup failed; domain name is empty"), std::string::npos);
    // Emptied so that the next search cannot match the message of the previous failure.
    log.reset();
    EXPECT_FALSE(dnsLookup(StringBuffer("unknown.example.org"), 1000, sp, log, ip));
    EXPECT_NE(log.text().find("error: DNS lookup failed.\ndata: domain = unknown.example.org"),
              std::string::npos)
        << log.text();
    // A name that is not found must not be reported as a time-out; the slow lookup below sets the
    // flag.
    EXPECT_FALSE(sp.m_timedOut);
    // The resolver needs 900 ms and the caller allows 300, so returning within 700 ms shows that
    // the call did not wait for the answer.
    resolver.delayMs.store(900);
    const int64_t t0 = steadyMs();
    EXPECT_FALSE(dnsLookup(StringBuffer("slow.example.org"), 300, sp, log, ip));
    EXPECT_LT(steadyMs() - t0, 700);
    EXPECT_TRUE(sp.m_timedOut);
    EXPECT_FALSE(sp.m_aborted);
}

// A 2 s lookup under a 500 ms time-out on the IPv4 worker: reason 3 well
// before the lookup ends; the worker goes on alone and frees its job when it
// ends (a leak would fail the sanitizer run at exit).
TEST(DomainLookup, SlowLookupTimesOutOnTheIpv4Worker) {
    ScriptedResolver resolver;
    resolver.delayMs.store(2000);
    // A valid answer is waiting at the end of the delay, so the failure can come from the time-out
    // alone.
    resolver.answer("slow.example", "127.0.0.1");
    ZavoraSocket sock;
    _clsTcp settings;
    settings.connectTimeoutMs = 500;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    const int64_t t0 = steadyMs();
    EXPECT_FALSE(sock.connect_ipv4(StringBuffer("slow.example"), 80, settings, sp, log));
    const int64_t took = steadyMs() - t0;
    EXPECT_EQ(sp.m_connectFailReason, kConnectFailDnsTimeout);
    EXPECT_TRUE(sp.m_timedOut);
    // Slightly under the 500 ms limit, to leave room for timer granularity.
    EXPECT_GE(took, 450);
    EXPECT_LT(took, 1500);  // well before the 2 s lookup ends, late as a loaded machine may be
    EXPECT_NE(log.text().find("error: Cannot get host by name.."), std::string::npos);
    EXPECT_EQ(resolver.asked(), std::vector<std::string>{"slow.example"});
    // The worker still has about 1.5 s of its delay left when the connect returns. Waiting here
    // lets it finish while the resolver exists, and makes the count of finished lookups below
    // reliable.
    EXPECT_TRUE(resolver.waitIdle(3000));
    EXPECT_EQ(resolver.finished.load(), 1);
}

TEST(DomainLookup, SlowLookupTimesOutOnTheTwoFamilyWorkerWithAHeartbeat) {
    ScriptedResolver resolver;
    resolver.delayMs.store(2000);
    resolver.answer("slow6.example", "::1");
    zvtest::AbortingEvent ev;
    // The heartbeat counts polls on this path: 5 polls are 10 to 50 ms.
    ProgressMonitorPtr holder(&ev, 5, 100, 0);
    ZavoraSocket sock;
    _clsTcp settings;
    settings.connectTimeoutMs = 500;
    // Passing a monitor with a heartbeat is what moves this lookup to a worker thread. The next
    // test passes null and gets the blocking path.
    SocketParams sp(holder.getPm());
    zvtest::RecordingLog log;
    const int64_t t0 = steadyMs();
    EXPECT_FALSE(sock.connectSocket(StringBuffer("slow6.example"), 80, settings, sp, log));
    const int64_t took = steadyMs() - t0;
    EXPECT_EQ(sp.m_connectFailReason, kConnectFailDnsTimeout);
    EXPECT_GE(took, 450);
    EXPECT_LT(took, 1500);  // well before the 2 s lookup ends, late as a loaded machine may be
    EXPECT_NE(log.text().find("error: Timeout in resolving domain name."), std::string::npos);
    // Timed out: no retry without the cache.
    EXPECT_EQ(resolver.asked().size(), 1u);
    EXPECT_TRUE(resolver.waitIdle(3000));
}

TEST(DomainLookup, WithoutAHeartbeatTheLookupRunsOnTheCallersThread) {
    ScriptedResolver resolver;
    resolver.delayMs.store(800);
    ZavoraSocket sock;
    _clsTcp settings;
    // Deliberately shorter than the resolver's 800 ms delay, to show that this limit has no effect
    // on a lookup made without a heartbeat.
    settings.connectTimeoutMs = 200;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    const int64_t t0 = steadyMs();
    EXPECT_FALSE(sock.connectSocket(StringBuffer("unknown.example"), 80, settings, sp, log));
    // Neither the time-out nor an abort check applies: the answer (no such
    // host) arrives after the whole delay and is reason 2.
    EXPECT_GE(steadyMs() - t0, 790);
    EXPECT_EQ(sp.m_connectFailReason, kConnectFailDnsFailed);
    EXPECT_FALSE(sp.m_timedOut);
    // The lookup ran inside the call, so nothing may still be running when it returns, and no wait
    // is needed.
    EXPECT_EQ(resolver.inFlight.load(), 0);
    const std::string text = log.text();
    EXPECT_NE(text.find("error: Failed to get host address info. (3)\n"
                        "data: SocketError = WSAHOST_NOT_FOUND No such host is known."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("error: Domain to IP address resolution failed."), std::string::npos);
}

TEST(DomainLookup, AbortDuringTheLookupGivesReasonFour) {
    ScriptedResolver resolver;
    resolver.delayMs.store(900);
    zvtest::AbortingEvent ev;
    ev.abortAfter.store(1);
    ProgressMonitorPtr holder(&ev, 20, 100, 0);
    ZavoraSocket sock;
    _clsTcp settings;
    // Far longer than the 900 ms lookup, so a return within 700 ms can be explained neither by the
    // time-out nor by the resolver's answer, which leaves the abort.
    settings.connectTimeoutMs = 5000;
    SocketParams sp(holder.getPm());
    zvtest::RecordingLog log;
    const int64_t t0 = steadyMs();
    EXPECT_FALSE(sock.connectSocket(StringBuffer("abort.example"), 80, settings, sp, log));
    EXPECT_LT(steadyMs() - t0, 700);
    EXPECT_EQ(sp.m_connectFailReason, kConnectFailAborted);
    EXPECT_TRUE(sp.m_aborted);
    EXPECT_NE(log.text().find("error: DNS lookup aborted by application callback"),
              std::string::npos);
    EXPECT_TRUE(resolver.waitIdle(3000));
}

TEST(DomainLookup, NamesConnectThroughTheResolverInBothFamilies) {
    ScriptedResolver resolver;
    resolver.answer("four.test", "127.0.0.1");
    resolver.answer("six.test", "::1");
    // The same steps run for both families; the answer for the name has to match the family the
    // listener is bound to, or the connect would fail.
    for (bool ipv6 : {false, true}) {
        zvtest::LoopbackListener listener(4, ipv6);
        ASSERT_TRUE(listener.ok());
        ZavoraSocket sock;
        _clsTcp settings;
        zvtest::RecordingLog log;
        zvtest::AbortingEvent ev;
        ProgressMonitorPtr holder(&ev, 50, 100, 0);
        SocketParams spm(holder.getPm());
        ASSERT_TRUE(sock.connectSocket(StringBuffer(ipv6 ? "six.test" : "four.test"),
                                       listener.port(), settings, spm, log))
            << log.text();
        EXPECT_STREQ(sock.getRemoteIp().getString(), ipv6 ? "::1" : "127.0.0.1");
        // The two connect notes carry host and port, while the resolve note checked last carries
        // the host alone.
        const std::string name =
            std::string(ipv6 ? "six.test" : "four.test") + ":" + std::to_string(listener.port());
        const std::vector<std::string> notes = ev.getNotes();
        EXPECT_NE(std::find(notes.begin(), notes.end(), "SocketConnect=" + name), notes.end());
        EXPECT_NE(std::find(notes.begin(), notes.end(), "SocketConnected=" + name), notes.end());
        EXPECT_NE(std::find(notes.begin(), notes.end(),
                            std::string("HostnameResolve=") + (ipv6 ? "six.test" : "four.test")),
                  notes.end());
    }
}

TEST(DomainLookup, SystemResolverAgreesWithGetent) {
    // "localhost" through the IPv4 worker and the real resolver.
    Lookup r = lookupIpv4("localhost", 5000);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.ip, "127.0.0.1");

    bool ok = false;
    std::string host = zvtest::runCommand("hostname", &ok);
    while (!host.empty() && (host.back() == '\n' || host.back() == '\r')) {
        host.pop_back();
    }
    // A name without a dot gets a single attempt under the rules tested above, so its result can
    // be compared with one getent query. Machines with another kind of name skip the rest.
    if (!ok || host.empty() || host.find('.') != std::string::npos) {
        GTEST_SKIP() << "no simple host name";
    }
    // The command is limited to 5 seconds so that a slow name server cannot hang the run.
    std::string ref = zvtest::runCommand("timeout 5 getent ahostsv4 " + host, &ok);
    if (!ok || ref.empty()) {
        GTEST_SKIP() << "getent cannot resolve " << host;
    }
    // getent prints the address first on each line, so the text before the first blank is the
    // first address it found.
    ref = ref.substr(0, ref.find_first_of(" \t"));
    r = lookupIpv4(host, 5000);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.ip, ref);
}

TEST(DomainLookup, FindIpAddrInfoPassesOfDecreasingStrictness) {
    const uint8_t a4[4] = {10, 0, 0, 1};
    const uint8_t b4[4] = {10, 0, 0, 2};
    const uint8_t c4[4] = {10, 0, 0, 3};
    uint8_t v6[16] = {};
    v6[15] = 1;
    os::SockAddr s1, s2, s3, s6;
    os::makeSockAddrIpv4(a4, 1, s1);
    os::makeSockAddrIpv4(b4, 1, s2);
    os::makeSockAddrIpv4(c4, 1, s3);
    os::makeSockAddrIpv6(v6, 1, s6);
    // A datagram entry, a stream entry without protocol, a typeless TCP entry.
    os::AddrInfo* list = os::newAddrInfo(os::kAfInet, 2, 17, s1);
    list->next = os::newAddrInfo(os::kAfInet, os::kSockStream, 0, s2);
    list->next->next = os::newAddrInfo(os::kAfInet, 0, os::kIpProtoTcp, s3);
    list->next->next->next = os::newAddrInfo(os::kAfInet6, os::kSockStream, 0, s6);
    LogNull log;
    // The third entry wins although the second stands earlier in the list: a TCP protocol number
    // counts for more than a stream type without a protocol.
    EXPECT_EQ(findIpAddrInfo(list, os::kAfInet, log), list->next->next);  // pass 2
    EXPECT_EQ(findIpAddrInfo(list, os::kAfInet6, log), list->next->next->next);
    // With its protocol gone the third entry has neither type nor protocol, so the stream entry
    // before it is now the better match.
    list->next->next->protocol = 0;
    EXPECT_EQ(findIpAddrInfo(list, os::kAfInet, log), list->next);  // pass 3
    // Turns the second entry into a datagram one. The entry with type and protocol both 0 is then
    // accepted as the last resort, while the datagram entries are passed over.
    list->next->socktype = 2;
    EXPECT_EQ(findIpAddrInfo(list, os::kAfInet, log), list->next->next);  // pass 4
    // Now no IPv4 entry fits any pass, so the result is null although three of them are in the
    // list.
    list->next->next->socktype = 5;
    EXPECT_EQ(findIpAddrInfo(list, os::kAfInet, log), nullptr);
    zvtest::RecordingLog rec;
    EXPECT_EQ(findIpAddrInfo(nullptr, os::kAfInet, rec), nullptr);
    EXPECT_EQ(rec.text(), "error: addrInfo is null");
    // The pointers returned above point into this list, so one call frees everything and none of
    // them may be used afterwards.
    os::freeAddrInfo(list);
}

TEST(DomainLookup, HostCleaningForTheJobs) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://www.example.com/path", "www.example.com"},
        {"https://example.com:8443/x", "example.com"},
        {"  example.com  ", "example.com"},
        {"example.com:80", "example.com"},
    };
    for (const auto& c : cases) {
        StringBuffer out;
        LogNull log;
        EXPECT_TRUE(cleanHostnameForLookup(StringBuffer(c.first), out, nullptr, log)) << c.first;
        EXPECT_STREQ(out.getString(), c.second);
    }
    zvtest::RecordingLog log;
    StringBuffer out;
    // Nothing is left between the scheme and the path, so the call fails instead of returning an
    // empty host, and it logs the text as it was given.
    EXPECT_FALSE(cleanHostnameForLookup(StringBuffer("http:///x"), out, nullptr, log));
    EXPECT_EQ(log.text(),
              "error: Invalid hostname for resolving hostname to IP address.\n"
              "data: hostname = http:///x");
}

}  // namespace
}  // namespace zavora
