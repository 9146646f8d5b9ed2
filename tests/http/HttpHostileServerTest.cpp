// The drivers against a hostile scripted server (tests/http/
// scripted_http_server.py): interim responses, chunk-size lines, partial
// content that does not match its range, redirects that go too far or to
// other schemes.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "http/HttpExchangeTestUtil.h"
#include "http/ScriptedHttpPeer.h"
#include "http/conn/HttpConnPool.h"
#include "http/conn/HttpConnection.h"
#include "http/url/UrlObject.h"
#include "http/conn/zvHttpRequest.h"
#include "support/Hex.h"
#include "support/ProcessMemory.h"
#include "support/TempDir.h"

using namespace zavora;
using zvtest::peakRssMib;
using zvtest::resetPeakRss;
using zvtest::sendStep;

namespace {

// Runs three client drivers, an in-memory fetch, a download to a file and a full request, against
// a scripted peer that stretches or breaks HTTP, and pins what is accepted, what a refusal logs
// and what is left behind. SetUp maps paths to scripted replies and starts the peer, so a test
// names a path and checks the exchange, the file or the peer's record. gtest builds a new fixture
// for each test, so tests share no peer, pool or directory, but the cases inside one test do.
const std::string kResource = [] {
    std::string s;
    // Ten lines of 7 bytes, 90 of 8 and 300 of 9 make 3,490 bytes, so a resume at 1000 still needs
    // 2,490. No two lines are alike, so a part put at the wrong offset shows.
    for (int i = 0; i < 400; ++i) {
        s += "line " + std::to_string(i) + "\n";
    }
    return s;
}();

// The index here is the number in the /scheme routes, so SetUp and the redirect test must walk the
// same array. The upper-case entry with one slash catches a check that depends on letter case or
// on a double slash.
const char* const kOtherSchemes[] = {"file:///etc/passwd", "ftp://127.0.0.1/x",
                                     "javascript:alert(1)", "FILE:/etc/passwd"};

// Alternates 100 and 103, so 17 gives nine of the first and eight of the second. The 103 has a
// field of its own, so the reader must skip a whole header block and not just a status line.
std::string interims(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += i % 2 == 0 ? "HTTP/1.1 100 Continue\r\n\r\n"
                        : "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
    }
    return s;
}

std::string final200(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A 206 for the resource from `from`, with the Content-Range, Content-Length
// and body given (defaults: the true ones).
std::string partial(size_t from, const std::string& range = "", long length = -1,
                    const std::string& body = "\x01") {
    // The single byte 0x01 marks the default body. An empty string cannot be the marker, because
    // /badrange206 and /empty206 pass it to get a body of no bytes.
    const std::string b = body == "\x01" ? kResource.substr(from) : body;
    const std::string r = !range.empty() ? range
                                         : "bytes " + std::to_string(from) + "-" +
                                               std::to_string(kResource.size() - 1) + "/" +
                                               std::to_string(kResource.size());
    // Only a negative length is replaced by the real body size; a given 0 is sent as it is. With
    // the defaults, from 1000 gives bytes 1000-3489/3490 and a length of 2490.
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: " + r +
           "\r\nContent-Length: " + std::to_string(length >= 0 ? size_t(length) : b.size()) +
           "\r\n\r\n" + b;
}

// Memory bounds are measured only without the address sanitizer, whose
// quarantine keeps every freed buffer resident (the release-type build runs
// them).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasureRss = false;
#else
constexpr bool kMeasureRss = true;
#endif

// Holds the peer, the drivers and the files of one test; the three wrappers let a test put the
// same route to each driver.
class HostileServer : public ::testing::Test {
protected:
    // Writes bomb.gz: a gzip member of `mib` MiB of zero bytes (about 1/1000
    // of that).
    static bool makeBomb(zvtest::TempDir& dir, int mib) {
        // The script makes raw deflate data (window bits -15), so it has to write the gzip header
        // and the trailer, CRC-32 and size modulo 2^32, itself. One block of 1 MiB of zeros is fed
        // `mib` times, so the plain data is never held whole.
        const std::string path = dir.file("bomb.gz");
        bool ok = false;
        (void)zvtest::runPython(
            "import zlib, struct\n"
            "c = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
            "z = bytes(1 << 20); crc = 0; out = [b'\\x1f\\x8b\\x08\\0\\0\\0\\0\\0\\0\\xff']\n"
            "for i in range(" +
                std::to_string(mib) +
                "):\n"
                "    out.append(c.compress(z)); crc = zlib.crc32(z, crc)\n"
                "out.append(c.flush())\n"
                "out.append(struct.pack('<II', crc, (" +
                std::to_string(mib) +
                " << 20) & 0xffffffff))\n"
                "open('" +
                path + "', 'wb').write(b''.join(out))\n",
            &ok);
        return ok;
    }

    void SetUp() override {
        std::map<std::string, std::string> a;
        for (int n : {1, 16, 17}) {
            a["/interim" + std::to_string(n)] = sendStep(interims(n) + final200("final"));
        }
        // The first chunk is well formed, so the reader meets the bad size line only after it has
        // taken five bytes of body.
        a["/chunkzz"] = sendStep(
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
            "chunked\r\n\r\n5\r\nhello\r\nzz\r\nworld\r\n0\r\n\r\n");
        a["/chunkext"] = sendStep(
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=v\r\nhello\r\n5 "
            "\r\nworld\r\n0\r\n\r\n");
        a["/chunkspace"] = sendStep(
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n0\r\n\r\n");
        a["/chunkjunk"] = sendStep(
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5x\r\nhello\r\n0\r\n\r\n");
        // Partial content answering a resume at 1000.
        a["/true206"] = sendStep(partial(1000));
        // Length and body agree on 2,590 bytes while the range covers 2,490, so only comparing the
        // two headers shows the 100 extra.
        a["/longer206"] = sendStep(partial(1000, "", long(kResource.size() - 1000 + 100),
                                           kResource.substr(1000) + std::string(100, 'x')));
        a["/short206"] =
            sendStep(partial(1000, "", -1, kResource.substr(1000, 1000))) + ",[\"close\"]";
        // Both headers agree on 2,490 bytes, but the peer closes after 500, so the loss shows only
        // while the body is read.
        a["/cutoff206"] = sendStep(partial(1000, "", long(kResource.size() - 1000),
                                           kResource.substr(1000, 500))) +
                          ",[\"close\"]";
        // The range 900-3489 fails on its start and also on its length, 2,590 against 2,490; the
        // message the test expects is the one about the start.
        a["/wrongstart206"] = sendStep(partial(900, "", -1, kResource.substr(1000)));
        // The start matches the resume point, but the range ends before it begins, so checking the
        // start alone would let it through.
        a["/badrange206"] = sendStep(partial(1000, "bytes 1000-999/5000", 0, ""));
        a["/empty206"] = sendStep(partial(1000, "", 0, ""));
        // A chain of 20 redirects, and one of 16 that ends.
        for (int i = 1; i <= 20; ++i) {
            a["/long" + std::to_string(i)] =
                zvtest::redirectStep(302, "/long" + std::to_string(i + 1));
            a["/ends" + std::to_string(i)] =
                zvtest::redirectStep(302, "/ends" + std::to_string(i + 1));
        }
        // Must follow the loop, which has already put a redirect at /ends17. Replacing it makes
        // /ends1 arrive after exactly 16 redirects.
        a["/ends17"] = zvtest::okStep("arrived");
        for (size_t i = 0; i < std::size(kOtherSchemes); ++i) {
            a["/scheme" + std::to_string(i)] = zvtest::redirectStep(302, kOtherSchemes[i]);
        }
        // The bomb is made by the tests that fetch it; it ends at the close.
        a["/bomb"] =
            sendStep("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n") +
            "," + zvtest::sendFileStep(m_files.file("bomb.gz")) + ",[\"close\"]";
        ASSERT_TRUE(m_a.start(a));
    }

    bool quick(zvtest::Exchange& x, const std::string& url) { return m_calls.quick(x, url); }
    bool download(zvtest::Exchange& x, const std::string& url, const std::string& path,
                  bool resume = false) {
        return m_calls.download(x, url, path, false, resume);
    }
    bool full(zvtest::Exchange& x, const std::string& path) {
        _zvHttpRequest req;
        req.setPath(path.c_str());
        return m_calls.full(x, m_a.proc.port(), req);
    }

    zvtest::ScriptedHttpPeer m_a;
    zvtest::DriverCalls m_calls;
    // Refers into m_calls and so must stay declared after it, as members are initialised in the
    // order of declaration.
    HttpConnPool& m_pool = m_calls.pool;
    zvtest::TempDir m_files;
};

// 16 and 17 stand on the two sides of the bound: sixteen interim responses are skipped, one more
// fails the exchange even though a good 200 follows.
TEST_F(HostileServer, InterimResponsesAreSkippedUpToSixteen) {
    for (int n : {1, 16, 17}) {
        SCOPED_TRACE(n);
        const std::string url = m_a.url("/interim" + std::to_string(n));
        zvtest::Exchange q;
        const bool qok = quick(q, url);
        zvtest::Exchange d;
        const std::string path = m_files.file("interim.out");
        const bool dok = download(d, url, path);
        zvtest::Exchange f;
        const bool fok = full(f, "/interim" + std::to_string(n));
        if (n <= 16) {
            ASSERT_TRUE(qok) << q.log.text();
            EXPECT_EQ(q.status(), 200);
            EXPECT_EQ(q.bodyText(), "final");
            ASSERT_TRUE(dok) << d.log.text();
            EXPECT_EQ(d.status(), 200);
            EXPECT_EQ(zvtest::TempDir::read(path), "final");
            ASSERT_TRUE(fok) << f.log.text();
            EXPECT_EQ(f.bodyText(), "final");
        } else {
            EXPECT_FALSE(qok);
            EXPECT_TRUE(q.logged("error: Too many interim (1xx) responses.")) << q.log.text();
            EXPECT_FALSE(dok);
            EXPECT_TRUE(d.logged("error: Too many interim (1xx) responses."));
        }
    }
}

// After the digits a blank or an extension may follow, so "5 " and "5;name=v" pass. A leading
// blank, a letter that is not a hex digit, or junk straight after the digits fails.
TEST_F(HostileServer, ChunkSizeLinesNeedHexDigits) {
    struct Case {
        const char* path;
        bool ok;
        const char* body;
    };
    for (const Case& c : {Case{"/chunkzz", false, ""}, Case{"/chunkext", true, "helloworld"},
                          Case{"/chunkspace", false, ""}, Case{"/chunkjunk", false, ""}}) {
        SCOPED_TRACE(c.path);
        zvtest::Exchange q;
        // Empties the pool before each case, so that bytes a failed case left unread cannot be
        // taken for the next response.
        m_pool.removeAllHttpConnections(true, nullptr, q.log);
        EXPECT_EQ(quick(q, m_a.url(c.path)), c.ok) << q.log.text();
        if (c.ok) {
            EXPECT_EQ(q.bodyText(), c.body);
        } else {
            EXPECT_TRUE(q.logged("error: Failed to get next chunk size.")) << q.log.text();
        }
    }
}

// The file starts with bytes 0 to 999. A good answer completes it to 3,490 bytes; a refused or
// broken one must leave those 1,000 as they were, even when part of the body had arrived.
TEST_F(HostileServer, ResumedPartialContentMustBeItsRange) {
    const std::string head = kResource.substr(0, 1000);
    struct Case {
        const char* path;
        bool ok;
        const char* message;
    };
    for (const Case& c :
         {Case{"/true206", true, nullptr},
          Case{"/longer206", false, "error: Content-Length does not match the Content-Range."},
          Case{"/short206", false, "error: Content-Length does not match the Content-Range."},
          Case{"/cutoff206", false, nullptr},
          Case{"/wrongstart206", false, "error: Content-Range does not match the resume point."},
          Case{"/badrange206", false, "error: Content-Range does not match the resume point."},
          Case{"/empty206", false, "error: Content-Length does not match the Content-Range."}}) {
        SCOPED_TRACE(c.path);
        // Written again for each case, because /true206 has already grown the file to the whole
        // resource.
        m_files.write("resume.bin", head);
        const std::string path = m_files.file("resume.bin");
        zvtest::Exchange x;
        m_pool.removeAllHttpConnections(true, nullptr, x.log);
        EXPECT_EQ(download(x, m_a.url(c.path), path, true), c.ok) << x.log.text();
        if (c.ok) {
            EXPECT_TRUE(zvtest::TempDir::read(path) == kResource);
        } else {
            EXPECT_TRUE(zvtest::TempDir::read(path) == head) << "the file is as it was";
        }
        if (c.message != nullptr) {
            EXPECT_TRUE(x.logged(c.message)) << x.log.text();
        }
    }
}

// /ends1 needs exactly 16 redirects and arrives; /long1 asks for a seventeenth, which each driver
// refuses with the same message and with m_redirectFailed set.
TEST_F(HostileServer, EveryDriverFollowsSixteenRedirectsAndNoMore) {
    for (const char* start : {"/long1", "/ends1"}) {
        SCOPED_TRACE(start);
        const bool tooLong = std::string(start) == "/long1";
        zvtest::Exchange q;
        const bool qok = quick(q, m_a.url(start));
        zvtest::Exchange d;
        const std::string path = m_files.file("chain.out");
        const bool dok = download(d, m_a.url(start), path);
        zvtest::Exchange f;
        const bool fok = full(f, start);
        if (tooLong) {
            for (zvtest::Exchange* x : {&q, &d, &f}) {
                EXPECT_TRUE(x->logged("error: Too many redirects.")) << x->log.text();
                EXPECT_TRUE(x->result.m_redirectFailed);
            }
            EXPECT_FALSE(qok);
            EXPECT_FALSE(dok);
            EXPECT_FALSE(fok);
        } else {
            EXPECT_TRUE(qok) << q.log.text();
            EXPECT_EQ(q.bodyText(), "arrived");
            EXPECT_TRUE(dok) << d.log.text();
            EXPECT_EQ(zvtest::TempDir::read(path), "arrived");
            EXPECT_TRUE(fok) << f.log.text();
            EXPECT_EQ(f.bodyText(), "arrived");
        }
    }
}

TEST_F(HostileServer, RedirectsToOtherSchemesAreRefused) {
    for (size_t i = 0; i < std::size(kOtherSchemes); ++i) {
        SCOPED_TRACE(kOtherSchemes[i]);
        const std::string path = "/scheme" + std::to_string(i);
        // The peer's record grows over the whole loop, so only the difference counts: three
        // drivers, one request each, and none for the target.
        const int before = m_a.count("\"request\"");
        zvtest::Exchange q;
        EXPECT_FALSE(quick(q, m_a.url(path)));
        EXPECT_TRUE(q.logged("error: Redirect to a scheme other than http or https refused."))
            << q.log.text();
        zvtest::Exchange d;
        EXPECT_FALSE(download(d, m_a.url(path), m_files.file("scheme.out")));
        zvtest::Exchange f;
        EXPECT_FALSE(full(f, path));
        EXPECT_TRUE(f.logged("error: Redirect to a scheme other than http or https refused."));
        EXPECT_EQ(m_a.count("\"request\"") - before, 3) << "nothing more was requested";
    }
}

// A gzip body of 300 KB that decodes to 300 MiB: into memory it stops at
// the 256 MiB default, or at a MaxResponseSize set lower, while decoding; to
// a file MaxResponseSize bounds the decoded file.
TEST_F(HostileServer, DecodedSizeIsBounded) {
    // Decoding 256 MiB costs tens of seconds under the sanitizers: there the
    // bomb is 64 MiB and only the lower bounds set by MaxResponseSize run.
    ASSERT_TRUE(makeBomb(m_files, kMeasureRss ? 300 : 64));
    // The 64 MiB bomb would never reach the 256 MiB default, so this part needs the large one.
    if (kMeasureRss) {
        ASSERT_TRUE(resetPeakRss());
        zvtest::Exchange q;
        EXPECT_FALSE(quick(q, m_a.url("/bomb")));
        EXPECT_TRUE(
            q.logged("error: Response body larger than the 256 MiB kept in memory by "
                     "default; set MaxResponseSize to allow more, or download to a file."))
            << q.log.text();
        EXPECT_LE(q.body.getSize(), 1u << 20) << "the decoded bytes are not the result";
        // Counts the whole process, which leaves some 44 MiB above the default limit: the decoded
        // data cannot be held twice.
        EXPECT_LT(peakRssMib(), 300);
    }
    {
        zvtest::Exchange q;
        // Either bomb decodes past 32 MiB, while its coded size of roughly 64 or 300 KB is far
        // below it, so only a count of decoded bytes can trip the limit.
        q.ctrl.maxResponseSize = 32ll << 20;
        EXPECT_FALSE(quick(q, m_a.url("/bomb")));
        EXPECT_TRUE(q.logged("error: Decoded data is larger than the limit."));
        EXPECT_TRUE(q.logged(
            "error: Response body larger than MaxResponseSize property set by application."));
    }
    {
        zvtest::Exchange d;
        d.ctrl.maxResponseSize = 8ll << 20;
        const std::string path = m_files.file("bomb.out");
        EXPECT_FALSE(download(d, m_a.url("/bomb"), path));
        EXPECT_TRUE(d.logged(
            "error: Response body larger than MaxResponseSize property set by application."))
            << d.log.text();
        EXPECT_LT(zvtest::TempDir::read(path).size(), size_t(8) << 20);
    }
}

// Peak memory with MaxResponseSize at 32 MiB, counted from the start of the
// exchange (the test above raised the peak of the process before it).
TEST_F(HostileServer, DecodedSizeBoundKeepsMemorySmall) {
    if (!kMeasureRss) {
        GTEST_SKIP() << "measured in builds without the address sanitizer";
    }
    ASSERT_TRUE(makeBomb(m_files, 300));
    ASSERT_TRUE(resetPeakRss());
    zvtest::Exchange q;
    q.ctrl.maxResponseSize = 32ll << 20;
    EXPECT_FALSE(quick(q, m_a.url("/bomb")));
    // Twice the bound, for the whole process: a second full copy, or a check made only after
    // decoding all 300 MiB, would go over it.
    EXPECT_LT(peakRssMib(), 64);
}

}  // namespace
