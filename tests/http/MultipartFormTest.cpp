// The multipart/form-data body: byte-exact parts, a mixed body read back by
// python's email package, the escaping of names and file names, sizes, and
// the failures of the writer.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/io/OutputDataBuffer.h"
#include "core/io/ProgressEvent.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/io/zvOutput.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "http/mime/ContentTypes.h"
#include "http/request/HttpRequestData.h"
#include "http/request/HttpRequestItem.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace zavora {
namespace {

// Builds requests from text and file items, has genMultipartFormData turn them into a body, and
// compares the bytes, the lengths or the log with fixed expectations. Most tests make two calls on
// one HttpRequestData: the first, without an output, measures the body and stores charset and
// boundary, and the second writes it and may pass null for both. m_multipartLength holds the
// result of either call. The fixture supplies the temp files and the item helpers, while small
// output and event classes stand in for a failing target and a progress listener.
constexpr const char* kBoundary = "------------040900070402060801030509";

// The helpers leave their items inside the request, and the returned pointers only serve to adjust
// an item before the body is generated.
class MultipartForm : public zvtest::TempDirTest {
protected:
    // Returns the last item, which is the new one only if the call appended it, so a test gives
    // its items distinct names. The value is passed with its length, while the name ends at its
    // first NUL.
    HttpRequestItem* addText(HttpRequestData& d, const std::string& name,
                             const std::string& value) {
        StringBuffer n(name.c_str());
        StringBuffer v;
        v.appendN(value.data(), static_cast<uint32_t>(value.size()));
        d.addOrReplaceItem(n, v, true, false);
        return d.getItem(d.getNumParams() - 1);
    }

    // Builds the item by hand instead of through addOrReplaceItem, so that it streams its content
    // from the path. Without a contentType the generator picks the type from the file name's
    // extension, as the part header tests show.
    HttpRequestItem* addFile(HttpRequestData& d, const std::string& name, const std::string& path,
                             const char* contentType = nullptr) {
        HttpRequestItem* item = HttpRequestItem::createNew();
        EXPECT_NE(item, nullptr);
        item->m_name.setFromUtf8(name.c_str());
        item->m_filename.setFromUtf8(path.c_str());
        item->m_streamFromFile = true;
        if (contentType != nullptr) {
            item->m_contentType.setString(contentType);
        }
        EXPECT_TRUE(d.m_params.appendObject(item));
        return item;
    }

    // Measures, then writes into memory; both lengths must agree with the
    // bytes written.
    std::string generate(HttpRequestData& d, const char* charset, const char* boundary) {
        // There is no progress monitor here; the progress test passes its own.
        SocketParams sp(nullptr);
        LogNull log;
        // A null output means measure only. This call must come first, because it also stores the
        // charset and boundary that the writing call relies on.
        EXPECT_TRUE(d.genMultipartFormData(charset, boundary, nullptr, sp, log));
        const uint64_t measured = d.m_multipartLength;
        DataBuffer body;
        OutputDataBuffer out(&body);
        // Null charset and boundary make the writer use the stored ones, so both passes work from
        // the same settings.
        EXPECT_TRUE(d.genMultipartFormData(nullptr, nullptr, &out, sp, log));
        EXPECT_EQ(d.m_multipartLength, measured);
        EXPECT_EQ(body.getSize(), measured);
        // Built with an explicit size, since file content such as the PNG sample contains NUL
        // bytes.
        return std::string(reinterpret_cast<const char*>(body.getData()), body.getSize());
    }
};

TEST_F(MultipartForm, FilePartByteForByte) {
    HttpRequestData d;
    addFile(d, "f", tmp.write("report.txt", "hello"));
    const std::string body = generate(d, "utf-8", kBoundary);
    const std::string b = kBoundary;
    EXPECT_EQ(body, "--" + b +
                        "\r\n"
                        "Content-Disposition: form-data; name=\"f\"; filename=\"report.txt\"\r\n"
                        "Content-Type: text/plain\r\n"
                        "\r\n"
                        "hello\r\n"
                        "--" +
                        b + "--\r\n");
    // The estimate matches the real body here because the item has a name and no text that changes
    // length in conversion.
    LogNull log;
    EXPECT_EQ(d.computeRequestDataSize(kBodyMultipartFormData, log), body.size());
}

// Each row gives one item with the payload "v", so only the part header differs between the
// expected bodies.
TEST_F(MultipartForm, PartHeaderCases) {
    struct Case {
        const char* what;
        const char* name;
        const char* filename;  // relative to the temp folder when it has no '/'
        const char* contentType;
        const char* expectedHeader;
    };
    // Rows without a filename become text items, and only those use contentType. The escaping row
    // shows a quote becoming %22, CR %0D and LF %0A, which keeps the X-Injected text inside the
    // filename value instead of starting a header line.
    const Case cases[] = {
        {"no name", "", nullptr, nullptr, "Content-Disposition: form-data\r\n"},
        {"own content type", "n", nullptr, "application/json",
         "Content-Disposition: form-data; name=\"n\"\r\nContent-Type: application/json\r\n"},
        {"full path, upper-case extension", "pic", "dir/Photo.PNG", nullptr,
         "Content-Disposition: form-data; name=\"pic\"; filename=\"Photo.PNG\"\r\n"
         "Content-Type: image/png\r\n"},
        {"no extension", "x", "README", nullptr,
         "Content-Disposition: form-data; name=\"x\"; filename=\"README\"\r\n"
         "Content-Type: application/octet-stream\r\n"},
        {"unknown extension", "x", "a.weird", nullptr,
         "Content-Disposition: form-data; name=\"x\"; filename=\"a.weird\"\r\n"
         "Content-Type: application/octet-stream\r\n"},
        {"backslash path", "x", "C:\\Users\\me\\notes.TXT", nullptr,
         "Content-Disposition: form-data; name=\"x\"; filename=\"notes.TXT\"\r\n"
         "Content-Type: text/plain\r\n"},
        {"quote, CR and LF escaped", "a\"b\r\nc", "evil\".txt\r\nX-Injected: 1", nullptr,
         "Content-Disposition: form-data; name=\"a%22b%0D%0Ac\"; "
         "filename=\"evil%22.txt%0D%0AX-Injected: 1\"\r\n"
         "Content-Type: application/octet-stream\r\n"},
    };
    for (const Case& c : cases) {
        HttpRequestData d;
        if (c.filename == nullptr) {
            HttpRequestItem* item = addText(d, c.name, "v");
            if (c.contentType != nullptr) {
                item->m_contentType.setString(c.contentType);
            }
        } else {
            // The name is used exactly as the row gives it and is not joined to the temp folder,
            // so the row controls what the header code sees.
            std::string fn = c.filename;
            // A file the item can read: the part header uses the name as given.
            const std::string real = tmp.write("part.bin", "v");
            HttpRequestItem* item = addFile(d, c.name, real);
            item->m_filename.setFromUtf8(fn.c_str());
            // With streaming off the content comes from m_data. That is needed because the
            // replaced name, for example C:\Users\me\notes.TXT, does not lead to the file written
            // above.
            item->m_streamFromFile = false;
            ASSERT_TRUE(item->m_data.append("v", 1));
        }
        const std::string body = generate(d, "utf-8", kBoundary);
        // The blank line after the header, the CRLF after the payload and the closing boundary
        // with its two trailing dashes are the same for all rows.
        const std::string expected = "--" + std::string(kBoundary) + "\r\n" + c.expectedHeader +
                                     "\r\nv\r\n--" + kBoundary + "--\r\n";
        EXPECT_EQ(body, expected) << c.what;
        LogNull log;
        const uint64_t approx = d.computeRequestDataSize(kBodyMultipartFormData, log);
        // For the row without a name the body is 119 bytes: 40 for the boundary line, 32 for the
        // disposition line, 2 for the blank line, 3 for the payload with its CRLF and 42 for the
        // closing boundary. The estimate is 32 less, 87.
        if (std::string(c.name).empty()) {
            // The approximate size leaves out the bare disposition line.
            EXPECT_EQ(approx + std::string("Content-Disposition: form-data\r\n").size(),
                      body.size())
                << c.what;
        } else {
            EXPECT_EQ(approx, body.size()) << c.what;
        }
    }
}

// A request without items is no error: the call succeeds, takes the length from m_body and writes
// nothing, even when an output is given. A caller has to send m_body itself.
TEST_F(MultipartForm, NoItemsMeansTheMemoryBody) {
    HttpRequestData d;
    ASSERT_TRUE(d.m_body.append("0123456789", 10));
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    DataBuffer written;
    OutputDataBuffer out(&written);
    EXPECT_TRUE(d.genMultipartFormData("utf-8", kBoundary, &out, sp, log));
    EXPECT_EQ(d.m_multipartLength, 10u);
    EXPECT_EQ(written.getSize(), 0u);
    // The measuring form gives the same 10 bytes as the call with an output, so the order of the
    // two does not matter here.
    EXPECT_TRUE(d.genMultipartFormData(nullptr, nullptr, nullptr, sp, log));
    EXPECT_EQ(d.m_multipartLength, 10u);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(d.computeRequestDataSize(kBodyMultipartFormData, log), 10u);
}

TEST_F(MultipartForm, MissingFileFailsMeasuringAndWriting) {
    HttpRequestData d;
    // A good part ahead of the broken one makes it visible how far the writer gets before it
    // stops.
    addText(d, "before", "x");
    addFile(d, "f", tmp.file("missing.bin"));
    SocketParams sp(nullptr);
    LogNull log;
    // Measuring needs the size of the file, so a missing file already fails here, before any byte
    // goes out.
    EXPECT_FALSE(d.genMultipartFormData("utf-8", kBoundary, nullptr, sp, log));
    DataBuffer written;
    OutputDataBuffer out(&written);
    zvtest::RecordingLog rec;
    // The failed measuring call still stored its boundary, as the text written below shows, so
    // nulls work here too.
    EXPECT_FALSE(d.genMultipartFormData(nullptr, nullptr, &out, sp, rec));
    EXPECT_NE(rec.text().find("error: Failed to open source file\ndata: filename = " +
                              tmp.file("missing.bin")),
              std::string::npos)
        << rec.text();
    // The parts before the failing one stay written.
    const std::string w(reinterpret_cast<const char*>(written.getData()), written.getSize());
    // Position 0 means the output starts with the complete first part. After a failure the output
    // therefore holds a partial body that the caller must discard.
    EXPECT_EQ(w.find("--" + std::string(kBoundary) +
                     "\r\nContent-Disposition: form-data; "
                     "name=\"before\"\r\n\r\nx\r\n"),
              0u)
        << w;
}

// The text is given as UTF-8 and leaves in the stored charset, so the two-byte C3 A9 becomes the
// single byte E9.
TEST_F(MultipartForm, StoredCharsetAndBoundaryServeTheSecondCall) {
    HttpRequestData d;
    addText(d, "t", "caf\xC3\xA9");
    SocketParams sp(nullptr);
    LogNull log;
    ASSERT_TRUE(d.genMultipartFormData(" Windows-1252 ", kBoundary, nullptr, sp, log));
    // The charset is stored with its surrounding blanks, yet the conversion below still recognises
    // it.
    EXPECT_STREQ(d.m_charset.getString(), " Windows-1252 ");
    EXPECT_STREQ(d.m_boundary.getString(), kBoundary);
    DataBuffer body;
    OutputDataBuffer out(&body);
    ASSERT_TRUE(d.genMultipartFormData(nullptr, nullptr, &out, sp, log));
    const std::string w(reinterpret_cast<const char*>(body.getData()), body.getSize());
    EXPECT_NE(w.find("\r\n\r\ncaf\xE9\r\n--"), std::string::npos) << w;
    // The text part is counted in its converted length; the approximate
    // size counts the UTF-8 bytes.
    EXPECT_EQ(d.m_multipartLength, body.getSize());
    // One accented letter shrinks from two bytes to one, so the estimate is one byte above the
    // real length. Code that needs the exact length must use m_multipartLength.
    EXPECT_EQ(d.computeRequestDataSize(kBodyMultipartFormData, log), body.getSize() + 1);
}

// Shows which of an item's own header fields win over the generated ones. A Content-Disposition of
// its own replaces the one built from the name, and other fields such as X-Trace are passed
// through.
TEST_F(MultipartForm, OwnHeaderFieldsOfAnItem) {
    HttpRequestData d;
    HttpRequestItem* item = addText(d, "meta", "{\"a\":1}");
    LogNull log;
    ASSERT_TRUE(
        item->m_header.replaceField("Content-Disposition", "form-data; name=\"my own\"", log));
    ASSERT_TRUE(item->m_header.replaceField("X-Trace", "7", log));
    // The value is not used, but the presence of the field asks for a length line. The writer puts
    // the real size there, 7 for the text {"a":1}, and places it last.
    ASSERT_TRUE(item->m_header.replaceField("Content-Length", "999", log));
    // This value is dropped: the part's type comes from m_contentType, so the body has a single
    // Content-Type line.
    ASSERT_TRUE(item->m_header.replaceField("Content-Type", "ignored/here", log));
    ASSERT_TRUE(item->m_header.replaceField("Content-Transfer-Encoding", "8bit", log));
    item->m_contentType.setString("application/json");
    const std::string body = generate(d, "utf-8", kBoundary);
    EXPECT_EQ(body, "--" + std::string(kBoundary) +
                        "\r\n"
                        "Content-Type: application/json\r\n"
                        "Content-Disposition: form-data; name=\"my own\"\r\n"
                        "X-Trace: 7\r\n"
                        "Content-Transfer-Encoding: 8bit\r\n"
                        "Content-Length: 7\r\n"
                        "\r\n"
                        "{\"a\":1}\r\n"
                        "--" +
                        kBoundary + "--\r\n");
}

// One item of type application/x-ups-binary switches the spelling for the whole body, so the
// text/plain part also gets "Content-type". Content-Disposition keeps its capitals.
TEST_F(MultipartForm, UpsBinaryLowerCasesTheFieldNames) {
    HttpRequestData d;
    HttpRequestItem* a = addText(d, "a", "1");
    a->m_contentType.setString("application/x-ups-binary");
    LogNull log;
    ASSERT_TRUE(a->m_header.replaceField("Content-Length", "0", log));
    // The item is named like a header field to show that only field names change case; the same
    // words inside the name value stay as they are.
    HttpRequestItem* b = addText(d, "Content-Type", "2");
    b->m_contentType.setString("text/plain");
    const std::string body = generate(d, "utf-8", kBoundary);
    const std::string bd = kBoundary;
    EXPECT_EQ(body, "--" + bd +
                        "\r\n"
                        "Content-Disposition: form-data; name=\"a\"\r\n"
                        "Content-type: application/x-ups-binary\r\n"
                        "Content-length: 1\r\n"
                        "\r\n"
                        "1\r\n"
                        "--" +
                        bd +
                        "\r\n"
                        "Content-Disposition: form-data; name=\"Content-Type\"\r\n"
                        "Content-type: text/plain\r\n"
                        "\r\n"
                        "2\r\n"
                        "--" +
                        bd + "--\r\n");
}

// An output that accepts a number of bytes and then fails.
class FailingOutput : public _zvOutput {
public:
    explicit FailingOutput(uint32_t accept) : m_left(accept) {}
    bool writeOutputBytes(const uint8_t*, uint32_t n, _zvIoParams&, LogBase&) override {
        // A write that does not fit is refused whole and leaves m_left as it was, while one that
        // fits exactly is accepted. This lets a test choose the write that fails by the byte count
        // alone.
        if (n > m_left) {
            return false;
        }
        m_left -= n;
        return true;
    }

private:
    // Bytes that may still be accepted.
    uint32_t m_left;
};

TEST_F(MultipartForm, WriteFailuresAreReported) {
    HttpRequestData d;
    addText(d, "t", "text value");
    addFile(d, "f", tmp.write("f.bin", std::string(100, 'z')));
    SocketParams sp(nullptr);
    LogNull quiet;
    // Measuring first gives the total from which the limits below are derived, and stores the
    // charset and boundary for the null arguments in the loop.
    ASSERT_TRUE(d.genMultipartFormData("utf-8", kBoundary, nullptr, sp, quiet));
    const uint32_t total = static_cast<uint32_t>(d.m_multipartLength);
    const std::string header1 =
        "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n";
    // The limit that lets the first part header through, 84 bytes, and leaves nothing for the text
    // after it.
    const uint32_t firstHeader = static_cast<uint32_t>(header1.size());
    struct Case {
        uint32_t accept;
        const char* message;
    };
    // Each limit ends in a different stage. The body's tail is 100 file bytes, a CRLF and the
    // 42-byte closing boundary, so 60 bytes short runs out 16 bytes before the end of the file
    // data, and 1 byte short hits only the closing boundary. A change to the file size or the
    // boundary length must keep these limits in their stages.
    const Case cases[] = {
        {0, "Failed to send HTTP sub-header to output."},
        {firstHeader, "Failed to send HTTP item text body to output."},
        {total - 60, "Failed to copy file data to output."},
        {total - 1, "Failed to send final boundary string to output."},
    };
    for (const Case& c : cases) {
        // A fresh output for each limit, as m_left is used up by the writes.
        FailingOutput out(c.accept);
        zvtest::RecordingLog log;
        EXPECT_FALSE(d.genMultipartFormData(nullptr, nullptr, &out, sp, log)) << c.accept;
        EXPECT_NE(log.text().find(std::string("error: ") + c.message), std::string::npos)
            << log.text();
    }
    // Exactly the measured number of bytes is enough, so the writer sends no more than it
    // announced.
    FailingOutput enough(total);
    EXPECT_TRUE(d.genMultipartFormData(nullptr, nullptr, &enough, sp, quiet));
}

// Records the notes a progress monitor passes on.
class NoteRecorder : public ProgressEvent {
public:
    void ProgressNote(const char* name, const char* value) override {
        // Name and value are joined into one string so that the order and content of the notes can
        // be compared in a single step.
        notes.push_back(std::string(name) + "=" + value);
    }
    std::vector<std::string> notes;
};

TEST_F(MultipartForm, ProgressNotesWhileWriting) {
    HttpRequestData d;
    const std::string path = tmp.write("report.txt", "hello");
    addFile(d, "f", path);
    addText(d, "t", "v");
    NoteRecorder events;
    // The monitor reports to events, which must outlive it. The test owns the monitor and deletes
    // it at the end.
    ProgressMonitor* pm = ProgressMonitor::createNew(&events, 0, 100, 0);
    ASSERT_NE(pm, nullptr);
    SocketParams sp(pm);
    LogNull log;
    // Measuring reports nothing.
    ASSERT_TRUE(d.genMultipartFormData("utf-8", kBoundary, nullptr, sp, log));
    EXPECT_TRUE(events.notes.empty());
    DataBuffer body;
    OutputDataBuffer out(&body);
    ASSERT_TRUE(d.genMultipartFormData(nullptr, nullptr, &out, sp, log));
    const std::string b = kBoundary;
    // A file part reports its full path before its header, though the header itself carries only
    // the last path component. A text part reports just its header.
    const std::vector<std::string> expected = {
        "UploadFilename=" + path,
        "SubPartHeader=--" + b +
            "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"report.txt\"\r\n"
            "Content-Type: text/plain\r\n\r\n",
        "SubPartHeader=--" + b + "\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n",
    };
    // Comparing the whole list also shows that payloads and the closing boundary cause no notes.
    EXPECT_EQ(events.notes, expected);
    delete pm;
}

// Reads a multipart body with python's email parser and prints one line per
// part: name, filename, Content-Type, X-Trace and Content-Length fields (hex
// of their UTF-8, "-" when absent), the payload's length and SHA-256.
constexpr const char* kPythonReader = R"PY(
import hashlib
from email.parser import BytesParser

def hx(v):
    return '-' if v is None else str(v).encode('utf-8', 'surrogateescape').hex()

with open(body_path, 'rb') as f:
    body = f.read()
msg = BytesParser().parsebytes(b'Content-Type: multipart/form-data; boundary=' +
                               boundary.encode('ascii') + b'\r\n\r\n' + body)
assert msg.is_multipart()
for part in msg.get_payload():
    payload = part.get_payload(decode=True)
    print(hx(part.get_param('name', header='content-disposition')), hx(part.get_filename()),
          hx(part.get('Content-Type')), hx(part.get('X-Trace')), hx(part.get('Content-Length')),
          len(payload), hashlib.sha256(payload).hexdigest())
print('expected')
for e in expected:
    data = open(e, 'rb').read() if e.startswith('/') else bytes.fromhex(e)
    print(len(data), hashlib.sha256(data).hexdigest())
)PY";

// An empty string yields an empty result without calling toHex.
std::string hexOf(const std::string& s) {
    return s.empty() ? std::string() : zvtest::toHex(s.data(), s.size());
}

// An independent parser checks that the body can be taken apart again: names, types and payload
// digests must match the input after charset conversion.
TEST_F(MultipartForm, MixedBodyReadBackByPythonEmail) {
    HttpRequestData d;
    addText(d, "plain", "hello world");
    addText(d, "accented", "caf\xC3\xA9 cr\xC3\xA8me \xE2\x82\xAC 5");
    addText(d, "lines", "one\r\ntwo\nthree\r\n");
    const std::string big = tmp.file("big.bin");
    {
        // Five megabytes of binary data exercise the file copy with content that is not text. The
        // fixed seed repeats the same bytes, and the enclosing block frees them before the body is
        // built.
        zvtest::Bytes bytes = zvtest::randomBytes(5 * 1024 * 1024, 60);
        tmp.write("big.bin", std::string(bytes.begin(), bytes.end()));
    }
    addFile(d, "big", big);
    // The length 16 is given explicitly because the sample contains NUL bytes, at which a plain
    // literal would end.
    const std::string png =
        tmp.write("Photo.PNG", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16));
    addFile(d, "pic", png);
    HttpRequestItem* own = addText(d, "traced", "{\"k\":[1,2]}");
    own->m_contentType.setString("application/json");
    LogNull log;
    ASSERT_TRUE(own->m_header.replaceField("X-Trace", "abc-123", log));
    // Asks for a length line; the reader must see the real size of the JSON text, 11, and not this
    // 0.
    ASSERT_TRUE(own->m_header.replaceField("Content-Length", "0", log));
    HttpRequestItem* evil = addFile(d, "up\"load", tmp.write("x.bin", "evil"));
    evil->m_filename.setFromUtf8("dir/evil\".txt\r\nX-Injected: 1\r\n");
    // The name set above leads to no file, so the content is taken from memory instead.
    evil->m_streamFromFile = false;
    ASSERT_TRUE(evil->m_data.append("evil", 4));

    StringBuffer boundary;
    generateMimeBoundary(boundary);
    const std::string body = generate(d, "windows-1252", boundary.getString());
    const std::string bodyPath = tmp.write("body.txt", body);

    // These three variables must be defined before the reader's code, which uses them without
    // declaring them.
    std::string program =
        "body_path = '" + bodyPath + "'\nboundary = '" + boundary.getString() + "'\nexpected = [\n";
    // Entries follow the order in which the items were added. The script opens an entry that
    // starts with '/' as a file and decodes the others as hex, which works because hex digits
    // never include a slash. The accented text shrinks from 18 UTF-8 bytes to 14, the euro sign
    // alone from three bytes to one.
    const std::vector<std::string> expectedData = {
        hexOf("hello world"),
        hexOf("caf\xE9 cr\xE8me \x80 5"),  // windows-1252
        hexOf("one\r\ntwo\nthree\r\n"),
        big,
        png,
        hexOf("{\"k\":[1,2]}"),
        hexOf("evil"),
    };
    for (const std::string& e : expectedData) {
        program += "'" + e + "',\n";
    }
    program += "]\n";
    program += kPythonReader;
    bool ok = false;
    std::string out = zvtest::runPython(program, &ok);
    ASSERT_TRUE(ok) << out;
    std::vector<std::string> lines = zvtest::splitLines(out);
    // Seven parts give 15 lines: seven for the parts, the word "expected" and seven with the
    // digests of the input.
    ASSERT_EQ(lines.size(), 2 * expectedData.size() + 1) << out;
    ASSERT_EQ(lines[expectedData.size()], "expected");

    // An empty member stands for an absent field, which the script prints as "-".
    struct Expected {
        std::string name, filename, contentType, trace, length;
    };
    // The percent escapes come back unchanged, since the parser does not decode them, and the line
    // break in the last file name has not produced a separate field.
    const Expected parts[] = {
        {"plain", "", "", "", ""},
        {"accented", "", "", "", ""},
        {"lines", "", "", "", ""},
        {"big", "big.bin", "application/octet-stream", "", ""},
        {"pic", "Photo.PNG", "image/png", "", ""},
        {"traced", "", "application/json", "abc-123", "11"},
        {"up%22load", "evil%22.txt%0D%0AX-Injected: 1%0D%0A", "application/octet-stream", "", ""},
    };
    for (size_t i = 0; i < expectedData.size(); ++i) {
        // Splitting on blanks is reliable because values are printed as hex and absent ones as
        // "-", so names with blanks cannot shift the columns.
        std::istringstream in(lines[i]);
        std::string name, filename, ctype, trace, length, size, sha;
        in >> name >> filename >> ctype >> trace >> length >> size >> sha;
        // Mirrors the script's own encoding, so both sides are compared in the same form.
        auto field = [](const std::string& s) { return s.empty() ? std::string("-") : hexOf(s); };
        EXPECT_EQ(name, field(parts[i].name)) << i;
        EXPECT_EQ(filename, field(parts[i].filename)) << i;
        EXPECT_EQ(ctype, field(parts[i].contentType)) << i;
        EXPECT_EQ(trace, field(parts[i].trace)) << i;
        EXPECT_EQ(length, field(parts[i].length)) << i;
        // Payload length and digest as python computes them for the input.
        EXPECT_EQ(size + " " + sha, lines[expectedData.size() + 1 + i]) << i;
    }
}

}  // namespace
}  // namespace zavora
