// The response readers of an HTTP connection against a python peer that
// answers each request path with exact bytes (tests/http/exact_bytes_server.py):
// header forms, the body kinds, responses without a body, the chunk errors,
// the size limits and the bounds on hostile headers and chunk-size lines.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "http/HttpReaderTestUtil.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

using zavora::DataBuffer;
using zvtest::ReaderClient;

namespace {

// Pins how one client connection reads responses, against a python peer that answers each path
// with scripted steps. Small helpers build the steps as JSON text, cases() joins them per path,
// and SetUpTestSuite writes the table and starts one peer for the suite. A test opens a
// ReaderClient on a path, reads the header and then the body, which depends on the parsed header,
// and checks bytes, log and connection state. Several cases read a second response on the same
// connection, to show that the first was consumed exactly.
std::string hex(const std::string& s) { return zvtest::toHex(s.data(), s.size()); }
// The bytes travel as hex, so CR, LF, quotes and any other byte pass through the JSON without
// escaping. Each step helper returns one JSON array; steps are joined with commas and
// SetUpTestSuite adds the outer brackets.
std::string send(const std::string& s) { return "[\"send\", \"" + hex(s) + "\"]"; }
std::string dribble(const std::string& s) { return "[\"dribble\", \"" + hex(s) + "\", 1]"; }
// Sends the unit's hex and a count, so a body of 10 MB takes only a few hundred characters in the
// case file.
std::string repeat(const std::string& s, size_t n) {
    return "[\"repeat\", \"" + hex(s) + "\", " + std::to_string(n) + "]";
}
std::string sleepMs(int ms) { return "[\"sleep\", " + std::to_string(ms) + "]"; }
const std::string kClose = "[\"close\"]";

// A complete response, used alone or placed right behind another one: if the first is read a byte
// too far or too short, this one no longer parses.
const std::string kOk3 = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
const std::string kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
// The unit of the 10 MB close-delimited body: 251 bytes, a prime length.
std::string patternUnit() {
    std::string u;
    for (int i = 0; i < 251; ++i) {
        // 7 and 256 have no common factor, so the 251 bytes all differ (3, 10, ... 255, then 6 at
        // i = 37), and data shifted inside a unit cannot compare equal.
        u.push_back(static_cast<char>((i * 7 + 3) & 0xff));
    }
    return u;
}
// The smallest count that passes 10 MiB: 41,776 units are 16 bytes over 10,485,760.
constexpr size_t kBigUnits = 41776;  // 10,485,776 bytes

// Builds the same table on each call, which pathsWith relies on: it calls this again to list the
// paths the running peer already serves.
std::map<std::string, std::string> cases() {
    std::map<std::string, std::string> c;
    c["/lflf"] = send("HTTP/1.1 200 OK\nContent-Length: 5\nX-A: b\n\nhello");
    c["/dribble"] = dribble(kOk3);
    // This and the next two are only the tail of a response; the test supplies the beginning as
    // bytes received ahead, here "Content-Len" before "gth: 3".
    c["/rest"] = send("gth: 3\r\n\r\nabc");
    c["/straddle"] = send("\nabc");
    c["/lo"] = send("lo");
    // The codings are listed as "gzip, chunked", and the reader is expected to hand over the chunk
    // framing as plain body bytes up to the close.
    c["/gzipchunked"] = send(
                            "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n"
                            "Connection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n") +
                        "," + kClose;
    for (const char* status : {"204 No Content", "304 Not Modified", "100 Continue", "199 Misc"}) {
        // The head claims five bytes that never come. A reader that believed it would swallow
        // "HTTP/" from the response behind it. The key takes the three digits of the status.
        c[std::string("/nobody/") + std::string(status, 3)] =
            send(std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 5\r\n\r\n" + kOk3);
    }
    c["/404"] = send("HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n\r\n" + kOk3);
    c["/404close"] =
        send("HTTP/1.1 404 Not Found\r\nConnection:  close \r\n\r\nmissing page") + "," + kClose;
    c["/big"] = send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n") + "," +
                repeat(patternUnit(), kBigUnits) + "," + kClose;
    // The second size line has a blank before the semicolon and another semicolon inside quotes;
    // neither may end up in the size or the data.
    c["/ext"] =
        send(kChunked + "5;name=val\r\nhello\r\n6 ; a=\"b;c\"\r\n world\r\n0\r\n\r\n" + kOk3);
    // A field stands where the reader wants the CR LF after the last chunk, which is error 4. The
    // three cases below are a close after a chunk's CR (1), wrong bytes after a chunk (2) and a
    // close inside the final CR LF (3).
    c["/trailer"] = send(kChunked + "5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n");
    c["/err1"] = send(kChunked + "5\r\nhello\r") + "," + kClose;
    c["/err2"] = send(kChunked + "5\r\nhelloXY0\r\n\r\n");
    c["/err3"] = send(kChunked + "0\r\n\r") + "," + kClose;
    for (int n : {1000, 1001}) {
        // The pause lets the header arrive by itself, so the body comes from the connection and
        // not from bytes read along with the header.
        c["/close" + std::to_string(n)] = send("HTTP/1.1 200 OK\r\n\r\n") + "," + sleepMs(100) +
                                          "," + send(std::string(static_cast<size_t>(n), 'c')) +
                                          "," + kClose;
    }
    // Sends no body at all; the test passes the body bytes in as received ahead.
    c["/closehdr"] = send("HTTP/1.1 200 OK\r\n\r\n") + "," + kClose;
    c["/cl1001"] = send("HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'x'));
    // The size is hexadecimal: 258 is 600, so the two chunks make 1,200 bytes.
    c["/chunk1200"] = send(kChunked + "258\r\n" + std::string(600, 'a') + "\r\n258\r\n" +
                           std::string(600, 'b') + "\r\n0\r\n\r\n");
    // 5 GiB announced and three bytes sent. The connection then stays open for 3 seconds, so a
    // reader that waited for more would miss the test's limit of one second.
    c["/huge"] =
        send("HTTP/1.1 200 OK\r\nContent-Length: 5368709120\r\n\r\nabc") + "," + sleepMs(3000);
    // 2 MiB of header fields and no end: the reader must stop at 1 MiB.
    c["/bighdr"] = send("HTTP/1.1 200 OK\r\n") + "," +
                   repeat("X-Filler: " + std::string(80, 'a') + "\r\n", 2 * 1048576 / 92) + "," +
                   sleepMs(3000);
    c["/chunk16"] = send(kChunked + "0000000000000005\r\nhello\r\n0\r\n\r\n");
    c["/chunk17"] = send(kChunked + "00000000000000005\r\nhello\r\n0\r\n\r\n");
    c["/chunkline"] = send(kChunked + "5;" + std::string(5000, 'x') + "\r\nhello\r\n0\r\n\r\n");
    // The value is 2^64 + 5, which would wrap to a believable 5 in 64 bits and match the data that
    // follows.
    c["/chunkwrap"] = send(kChunked + "10000000000000005\r\nhello\r\n0\r\n\r\n");
    c["/h2"] = send("Unexpected HTTP/1.x request: GET /\n") + "," + kClose;
    // The third value smuggles in a second Content-Length field, so the header carries both 3 and
    // 4.
    for (const char* v : {"-5", "12abc", "3\r\nContent-Length: 4"}) {
        // The map's size serves as a unique suffix, since it grows with each insertion. The tests
        // find these paths by prefix, so the numbers themselves do not matter.
        c[std::string("/badlen/") + std::to_string(c.size())] =
            send(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + v + "\r\n\r\nabcd");
    }
    c["/badlen-chunked"] = send(
        "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\nTransfer-Encoding: chunked\r\n\r\n"
        "4\r\nabcd\r\n0\r\n\r\n");
    return c;
}

// One peer and one directory serve the whole suite, while each test opens its own connections.
class HttpReaderPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new zvtest::TempDir();
        std::string json = "{";
        for (const auto& [path, steps] : cases()) {
            // Longer than the opening brace means an entry is already there, so a comma goes
            // first. Paths are written unescaped and must hold no quote or backslash.
            if (json.size() > 1) {
                json += ",\n";
            }
            json += "\"" + path + "\": [" + steps + "]";
        }
        json += "}";
        const std::string casesFile = s_dir->write("cases.json", json);
        s_server = new zvtest::PeerProcess();
        s_server->logPath = s_dir->file("server.log");
        const std::string script = zvtest::sourceDir() + "/tests/http/exact_bytes_server.py";
        // Only recorded here; SetUp turns a failed start into a failure of each test, with the
        // peer's log in the message.
        s_started = s_server->startListening({"/usr/bin/python3", script, "{port}", casesFile});
    }
    static void TearDownTestSuite() {
        // The server goes first, because its log and case file lie in the directory deleted after
        // it.
        delete s_server;
        s_server = nullptr;
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(s_started) << "the python peer did not start: "
                               << zvtest::TempDir::read(s_dir->file("server.log"));
    }

    // A client connected to the peer that has sent a GET for the path.
    void open(ReaderClient& c, const std::string& path) {
        // A failed ASSERT leaves only this helper, not the calling test, which goes on to its own
        // checks.
        ASSERT_TRUE(c.connect(s_server->port())) << c.log.text();
        ASSERT_TRUE(c.get(path)) << c.log.text();
    }
    // The paths of the cases whose name begins with the prefix.
    static std::vector<std::string> pathsWith(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& kv : cases()) {
            if (kv.first.rfind(prefix, 0) == 0) {
                out.push_back(kv.first);
            }
        }
        return out;
    }

    static zvtest::TempDir* s_dir;
    static zvtest::PeerProcess* s_server;
    static bool s_started;
};

zvtest::TempDir* HttpReaderPeer::s_dir = nullptr;
zvtest::PeerProcess* HttpReaderPeer::s_server = nullptr;
bool HttpReaderPeer::s_started = false;

using Clock = std::chrono::steady_clock;
long elapsedMs(Clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

}  // namespace

// Bare LF line ends must work like CR LF, and a header that comes in pieces must end exactly at
// its blank line, with "abc" left for the body.
TEST_F(HttpReaderPeer, HeaderEndedByLfLfAndHeaderArrivingByteByByte) {
    {
        ReaderClient c;
        open(c, "/lflf");
        ASSERT_TRUE(c.header()) << c.log.text();
        EXPECT_EQ(c.result.m_responseHeader.getStatusCode(), 200);
        EXPECT_EQ(c.result.m_responseHeader.getContentLength(), 5);
        EXPECT_TRUE(c.result.m_responseHeader.hasFieldWithValue("X-A", "b"));
        ASSERT_TRUE(c.body()) << c.log.text();
        EXPECT_EQ(c.bodyText(), "hello");
    }
    {
        ReaderClient c;
        open(c, "/dribble");
        ASSERT_TRUE(c.header()) << c.log.text();
        EXPECT_EQ(c.lastHeader, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n");
        ASSERT_TRUE(c.body()) << c.log.text();
        EXPECT_EQ(c.bodyText(), "abc");
    }
}

// Covers the ways a header can be split between bytes received ahead and the connection. The log
// name tells which path ran: responseHeader when it was all there, response_header when part was,
// responseHdr when nothing was.
TEST_F(HttpReaderPeer, PreReceivedBytesTakeThreePathsWithTheirOwnLogNames) {
    struct Row {
        const char* path;
        const char* pre;
        const char* logName;
        const char* preLeft;
    };
    const Row rows[] = {
        // Whole header before the reader ran; the body's start stays.
        {"/lo", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", "responseHeader", "hel"},
        // Part of the header; the connection brings the rest.
        {"/rest", "HTTP/1.1 200 OK\r\nContent-Len", "response_header", ""},
        // The terminator split between the two.
        {"/straddle", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r", "response_header", ""},
        // Nothing before.
        {"/dribble", "", "responseHdr", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        ReaderClient c;
        c.log.m_verboseLogging = true;
        open(c, row.path);
        DataBuffer pre;
        ASSERT_TRUE(pre.append(row.pre, static_cast<uint32_t>(strlen(row.pre))));
        ASSERT_TRUE(c.header(&pre)) << c.log.text();
        EXPECT_TRUE(c.loggedPrefix(std::string("data: ") + row.logName + " = HTTP/1.1 200 OK"))
            << c.log.text();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pre.getData()), pre.getSize()),
                  row.preLeft);
        // The body reader needs the same buffer: for /lo it holds "hel" and the connection brings
        // only "lo". It must be empty afterwards.
        ASSERT_TRUE(c.body(&pre)) << c.log.text();
        EXPECT_EQ(c.bodyText(), std::string(row.path) == "/lo" ? "hello" : "abc");
        EXPECT_EQ(pre.getSize(), 0u);
    }
}

TEST_F(HttpReaderPeer, GzipChunkedIsNotChunkedAndIsReadUntilClose) {
    ReaderClient c;
    open(c, "/gzipchunked");
    ASSERT_TRUE(c.header()) << c.log.text();
    ASSERT_TRUE(c.body()) << c.log.text();
    EXPECT_EQ(c.bodyText(), "5\r\nhello\r\n0\r\n\r\n");
    EXPECT_TRUE(c.logged("info: Non-chunked response with no Content-Length.")) << c.log.text();
}

TEST_F(HttpReaderPeer, ResponsesWithoutBodyReturnAtOnceAndTheNextResponseReads) {
    for (const std::string& path : pathsWith("/nobody/")) {
        SCOPED_TRACE(path);
        ReaderClient c;
        open(c, path);
        ASSERT_TRUE(c.header()) << c.log.text();
        // "/nobody/" is eight characters long, so the rest of the path is the expected status.
        EXPECT_EQ(std::to_string(c.result.m_responseHeader.getStatusCode()), path.substr(8));
        EXPECT_TRUE(c.result.m_responseHeader.hasContentLength());
        const auto t0 = Clock::now();
        ASSERT_TRUE(c.body()) << c.log.text();
        EXPECT_LT(elapsedMs(t0), 1000);
        EXPECT_EQ(c.bodyBytes.getSize(), 0u);
        // Reads the response right behind the bodiless one, which works only if no byte of it was
        // taken as a body.
        ASSERT_TRUE(c.header()) << c.log.text();
        EXPECT_EQ(c.result.m_responseHeader.getStatusCode(), 200);
        ASSERT_TRUE(c.body()) << c.log.text();
        EXPECT_EQ(c.bodyText(), "abc");
    }
}

// Without a length, a 404 counts as having no body, so the next response on the connection still
// reads. With Connection: close, even with extra blanks around the value, the text is read until
// the close.
TEST_F(HttpReaderPeer, NotFoundWithoutLengthHasABodyOnlyWithConnectionClose) {
    {
        ReaderClient c;
        open(c, "/404");
        ASSERT_TRUE(c.header());
        ASSERT_TRUE(c.body()) << c.log.text();
        EXPECT_EQ(c.bodyBytes.getSize(), 0u);
        ASSERT_TRUE(c.header());
        ASSERT_TRUE(c.body());
        EXPECT_EQ(c.bodyText(), "abc");
    }
    {
        ReaderClient c;
        open(c, "/404close");
        ASSERT_TRUE(c.header());
        ASSERT_TRUE(c.body()) << c.log.text();
        EXPECT_EQ(c.bodyText(), "missing page");
    }
}

TEST_F(HttpReaderPeer, TenMegabytesReadUntilTheServerCloses) {
    ReaderClient c;
    open(c, "/big");
    ASSERT_TRUE(c.header());
    ASSERT_TRUE(c.body()) << c.log.text();
    const std::string unit = patternUnit();
    ASSERT_EQ(c.bodyBytes.getSize(), unit.size() * kBigUnits);
    // Compares every 997th unit, 42 in all, and then the last one; with the exact size checked
    // before, lost or doubled bytes would shift a later sample.
    for (size_t i = 0; i < kBigUnits; i += 997) {
        ASSERT_EQ(memcmp(c.bodyBytes.getData() + i * unit.size(), unit.data(), unit.size()), 0)
            << "unit " << i;
    }
    EXPECT_EQ(
        memcmp(c.bodyBytes.getData() + (kBigUnits - 1) * unit.size(), unit.data(), unit.size()), 0);

    // MaxResponseSize bounds a body read until close too.
    ReaderClient limited;
    limited.ctrl.maxResponseSize = 1000000;
    open(limited, "/big");
    ASSERT_TRUE(limited.header());
    EXPECT_FALSE(limited.body());
    EXPECT_TRUE(limited.logged(
        "error: Response body larger than MaxResponseSize property set by application."))
        << limited.log.text();
    // The rest of the body is unread, so the connection cannot serve another response and must be
    // closed.
    EXPECT_TRUE(limited.conn.isNotConnected());
}

TEST_F(HttpReaderPeer, ChunkExtensionsAreIgnoredAndTheConnectionStaysInStep) {
    ReaderClient c;
    open(c, "/ext");
    ASSERT_TRUE(c.header());
    ASSERT_TRUE(c.body()) << c.log.text();
    EXPECT_EQ(c.bodyText(), "hello world");
    ASSERT_TRUE(c.header());
    ASSERT_TRUE(c.body());
    EXPECT_EQ(c.bodyText(), "abc");
}

TEST_F(HttpReaderPeer, ChunkedBodyErrorsCloseTheConnection) {
    struct Row {
        const char* path;
        const char* error;
    };
    const Row rows[] = {
        {"/trailer", "error: chunk response error 4"},
        {"/err1", "error: chunk response error 1"},
        {"/err2", "error: chunk response error 2"},
        {"/err3", "error: chunk response error 3"},
        // More than 16 hexadecimal digits, even with leading zeros.
        {"/chunk17", "error: Failed to get next chunk size."},
        // A size that would not fit 64 bits.
        {"/chunkwrap", "error: Failed to get next chunk size."},
        // A chunk-size line over 4,096 bytes.
        {"/chunkline", "error: Failed to get next chunk size."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        ReaderClient c;
        open(c, row.path);
        ASSERT_TRUE(c.header()) << c.log.text();
        const auto t0 = Clock::now();
        EXPECT_FALSE(c.body());
        EXPECT_LT(elapsedMs(t0), 4000);
        EXPECT_TRUE(c.logged(row.error)) << c.log.text();
        EXPECT_TRUE(c.conn.isNotConnected());
        // Being not connected is not enough: the socket object must be gone too.
        EXPECT_EQ(c.conn.socket.getSocket2(), nullptr);
    }
    // Sixteen digits are the longest size accepted, the counterpart of /chunk17 above.
    ReaderClient c;
    open(c, "/chunk16");
    ASSERT_TRUE(c.header());
    ASSERT_TRUE(c.body()) << c.log.text();
    EXPECT_EQ(c.bodyText(), "hello");
}

// With a length, the limit is applied before any body byte is stored. With chunks, it is applied
// chunk by chunk: 600 fits under 1000, 600 more would not, so the first chunk stays in the output.
// A body equal to the limit passes.
TEST_F(HttpReaderPeer, MaxResponseSizeAgainstLengthAndChunks) {
    {
        ReaderClient c;
        c.ctrl.maxResponseSize = 1000;
        open(c, "/cl1001");
        ASSERT_TRUE(c.header());
        EXPECT_FALSE(c.body());
        EXPECT_EQ(c.bodyBytes.getSize(), 0u);
        EXPECT_TRUE(c.logged(
            "error: Response body larger than MaxResponseSize property set by application."));
        EXPECT_TRUE(c.logged("data: MaxResponseSize = 1000"));
        EXPECT_TRUE(c.conn.isNotConnected());
    }
    {
        ReaderClient c;
        c.ctrl.maxResponseSize = 1000;
        open(c, "/chunk1200");
        ASSERT_TRUE(c.header());
        EXPECT_FALSE(c.body());
        EXPECT_TRUE(c.logged("error: Chunked response is too large.")) << c.log.text();
        EXPECT_TRUE(c.logged("data: maxContentLength = 1000"));
        EXPECT_TRUE(c.logged("data: receivedSoFar = 600"));
        EXPECT_EQ(c.bodyText(), std::string(600, 'a'));
    }
    {
        // The same body with a limit it fits.
        ReaderClient c;
        c.ctrl.maxResponseSize = 1200;
        open(c, "/chunk1200");
        ASSERT_TRUE(c.header());
        ASSERT_TRUE(c.body()) << c.log.text();
        EXPECT_EQ(c.bodyText(), std::string(600, 'a') + std::string(600, 'b'));
    }
}

// A body read until the server closes never passes MaxResponseSize in the
// output: a body of exactly the bound is whole, a longer one fails with the
// bound's bytes written and not one more, whether its bytes came with the
// header or after it.
TEST_F(HttpReaderPeer, ABodyReadUntilCloseNeverPassesMaxResponseSize) {
    struct Case {
        const char* path;
        size_t preBytes;  // body bytes received before the body reader ran
        bool ok;
    };
    for (const Case& row : {Case{"/close1000", 0, true}, Case{"/close1001", 0, false},
                            Case{"/closehdr", 1000, true}, Case{"/closehdr", 1001, false}}) {
        SCOPED_TRACE(std::string(row.path) + " " + std::to_string(row.preBytes));
        ReaderClient c;
        c.ctrl.maxResponseSize = 1000;
        open(c, row.path);
        ASSERT_TRUE(c.header()) << c.log.text();
        DataBuffer pre;
        ASSERT_TRUE(
            pre.append(std::string(row.preBytes, 'p').data(), static_cast<uint32_t>(row.preBytes)));
        EXPECT_EQ(c.body(&pre), row.ok) << c.log.text();
        // Holds for all four rows: the good bodies are exactly 1,000 bytes, the longer ones are
        // cut there.
        EXPECT_EQ(c.bodyBytes.getSize(), 1000u);
        EXPECT_EQ(c.logged("error: Response body larger than MaxResponseSize property set by "
                           "application."),
                  !row.ok);
    }
}

// No MaxResponseSize is set here; the announced length alone makes a read into memory fail, before
// the three bytes that were sent are stored.
TEST_F(HttpReaderPeer, FiveGigabytesIntoMemoryFailBeforeReading) {
    ReaderClient c;
    open(c, "/huge");
    ASSERT_TRUE(c.header());
    EXPECT_EQ(c.result.m_responseHeader.getContentLength(), 5368709120LL);
    const auto t0 = Clock::now();
    EXPECT_FALSE(c.body());
    EXPECT_LT(elapsedMs(t0), 1000);
    EXPECT_TRUE(c.logged("error: Response is too large for memory.")) << c.log.text();
    EXPECT_TRUE(c.logged("data: responseSize = 5368709120"));
    EXPECT_EQ(c.bodyBytes.getSize(), 0u);
    EXPECT_TRUE(c.conn.isNotConnected());
}

TEST_F(HttpReaderPeer, HeaderOverOneMebibyteFailsWithBoundedMemory) {
    ReaderClient c;
    open(c, "/bighdr");
    zavora::DataBuffer h;
    const auto t0 = Clock::now();
    // Calls the reader directly, so that the buffer can be inspected: after the failure it must be
    // empty and must not have grown past 2 MiB.
    EXPECT_FALSE(c.conn.readResponseHeader(c.ctrl, nullptr, h, c.sp, c.log));
    // Fails as soon as the bound is passed, not at the read time-out.
    EXPECT_LT(elapsedMs(t0), 2500);
    EXPECT_TRUE(c.logged("error: Response header is too large.")) << c.log.text();
    EXPECT_TRUE(c.conn.headerReadFailed);
    EXPECT_TRUE(c.conn.isNotConnected());
    EXPECT_EQ(h.getSize(), 0u);
    EXPECT_LE(h.getCapacity(), 2u * 1048576u);
}

TEST_F(HttpReaderPeer, ContentLengthThatIsNotOneNumberFailsTheHeader) {
    for (const std::string& path : pathsWith("/badlen/")) {
        SCOPED_TRACE(path);
        ReaderClient c;
        open(c, path);
        zavora::DataBuffer h;
        // Reading the raw header succeeds; it is the parse in loadFromDb that refuses the length.
        ASSERT_TRUE(c.conn.readResponseHeader(c.ctrl, nullptr, h, c.sp, c.log));
        EXPECT_FALSE(c.result.m_responseHeader.loadFromDb(h, c.log));
    }
    // Chunked, the length does not matter.
    ReaderClient c;
    open(c, "/badlen-chunked");
    ASSERT_TRUE(c.header()) << c.log.text();
    ASSERT_TRUE(c.body()) << c.log.text();
    EXPECT_EQ(c.bodyText(), "abcd");
}

// The peer answers with a line of text and closes, so no header end is ever found. The bytes
// received must still reach the log, and this text must bring up the HTTP/2 hint.
TEST_F(HttpReaderPeer, FailedHeaderReadLogsTheBytesAndTheHttp2Hint) {
    ReaderClient c;
    open(c, "/h2");
    zavora::DataBuffer h;
    EXPECT_FALSE(c.conn.readResponseHeader(c.ctrl, nullptr, h, c.sp, c.log));
    EXPECT_TRUE(c.conn.headerReadFailed);
    EXPECT_TRUE(c.conn.isNotConnected());
    EXPECT_TRUE(c.logged("error: Failed to read response header.")) << c.log.text();
    EXPECT_TRUE(c.loggedPrefix("data: receivedBytesQP = [Unexpected HTTP/1.x request"))
        << c.log.text();
    EXPECT_TRUE(
        c.logged("info: This server or URL expects an HTTP/2 request.  Zavora does not yet support "
                 "HTTP/2."));
}
