// AWS request signing: the signatures published in the AWS documentation,
// the canonical forms of queries, object names and headers, and the fields
// the signing leaves in the default request header.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "http/auth/zvAwsS3.h"
#include "http/mime/MimeField.h"
#include "http/mime/MimeHeader.h"
#include "support/Mutate.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

std::string str(const StringBuffer& sb) { return std::string(sb.getString(), sb.getSize()); }

constexpr char kAccessKey[] = "AKIAIOSFODNN7EXAMPLE";
constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

int64_t g_now = 0;
int64_t fixedClock() { return g_now; }

// The clock seam set for one test, the system clock restored after it.
class AwsS3Signing : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1369353600;  // 2013-05-24T00:00:00Z
        _zvAwsS3::setClockForTest(fixedClock);
        s3.setAccessKeyId(kAccessKey);
        s3.setSecretAccessKey(kSecret);
        header.m_control.m_httpMode = true;
    }
    void TearDown() override { _zvAwsS3::setClockForTest(nullptr); }

    // Appends a field even when one of the name exists.
    void addField(const char* name, const char* value) {
        MimeField* f = MimeField::createNew();
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(f->mfSetContents(name, value, header.m_control, log));
        ASSERT_TRUE(header.m_fields.appendObject(f));
    }

    std::string field(const char* name) {
        StringBuffer v;
        header.getFieldValueByName(name, v);
        return str(v);
    }

    _zvAwsS3 s3;
    MimeHeader header;
    LogNull log;
};

// GET Bucket lifecycle and GET Bucket (list objects) of the AWS Signature
// Version 4 documentation for S3.
TEST_F(AwsS3Signing, Version4DocumentationExamples) {
    struct Case {
        const char* query;
        const char* signature;
    };
    const Case cases[] = {
        {"lifecycle=", "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        // A valueless name is signed as "name=".
        {"lifecycle", "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {"max-keys=2&prefix=J", "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
        {"prefix=J&max-keys=2", "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    for (const Case& c : cases) {
        MimeHeader h;
        h.m_control.m_httpMode = true;
        ASSERT_TRUE(h.replaceField("Host", "examplebucket.s3.amazonaws.com", log));
        StringBuffer hash;
        StringBuffer value;
        ASSERT_TRUE(s3.awsAuthHeaderV4("GET", "/", c.query, h, nullptr, 0, hash, value, log));
        EXPECT_EQ(str(value),
                  std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/"
                              "s3/aws4_request,SignedHeaders=host;x-amz-content-sha256;x-amz-date,"
                              "Signature=") +
                      c.signature)
            << c.query;
        EXPECT_EQ(str(hash), kEmptyHash);
        StringBuffer v;
        ASSERT_TRUE(h.getFieldValueByName("x-amz-date", v));
        EXPECT_EQ(str(v), "20130524T000000Z");
        v.clear();
        ASSERT_TRUE(h.getFieldValueByName("x-amz-content-sha256", v));
        EXPECT_EQ(str(v), kEmptyHash);
    }
}

// The puppy.jpg examples of the AWS Signature Version 2 documentation.
TEST_F(AwsS3Signing, Version2DocumentationExamples) {
    struct Case {
        const char* verb;
        const char* resource;
        const char* contentType;
        const char* date;
        const char* value;
    };
    const Case cases[] = {
        {"GET", "/johnsmith/photos/puppy.jpg", nullptr, "Tue, 27 Mar 2007 19:36:42 +0000",
         "AWS AKIAIOSFODNN7EXAMPLE:bWq2s1WEIj+Ydj0vQ697zp+IXMU="},
        {"PUT", "/johnsmith/photos/puppy.jpg", "image/jpeg", "Tue, 27 Mar 2007 21:15:45 +0000",
         "AWS AKIAIOSFODNN7EXAMPLE:MyyxeRY7whkBe+bq8fHCL/2kKUg="},
        {"GET", "/johnsmith/", nullptr, "Tue, 27 Mar 2007 19:42:41 +0000",
         "AWS AKIAIOSFODNN7EXAMPLE:htDYFYduRNen8P9ZfE/s9SuKy0U="},
    };
    for (const Case& c : cases) {
        StringBuffer md5("stale");
        StringBuffer value("stale");
        ASSERT_TRUE(s3.awsAuthHeaderV2(c.verb, header, c.resource, nullptr, 0, nullptr,
                                       c.contentType, c.date, md5, value, log));
        EXPECT_EQ(str(value), c.value) << c.verb << " " << c.resource;
        EXPECT_EQ(str(md5), "");
    }
}

TEST_F(AwsS3Signing, CanonicalQuery) {
    struct Case {
        const char* query;
        const char* canonical;
    };
    const Case cases[] = {
        {"", ""},
        {"b=2&a=1", "a=1&b=2"},
        {"prefix=a b/c", "prefix=a%20b%2Fc"},
        {"k=%2f", "k=%2F"},
        // An escape is read as its byte: over-encoded unreserved characters
        // are signed plain, as the server reads them.
        {"k=%7e%7E%41%2d%2E%5F%20", "k=~~A-._%20"},
        {"delete", "delete="},
        {"delete=", "delete="},
        // Sorted by encoded name, then value: not by whole raw pieces.
        {"a-b=1&a=2", "a=2&a-b=1"},
        {"a=2&a=10&a=1", "a=1&a=10&a=2"},
        {"max-keys=10&prefix=photos/", "max-keys=10&prefix=photos%2F"},
        // Two escapes for the two UTF-8 bytes of U+00E9.
        {"v=caf\xC3\xA9", "v=caf%C3%A9"},
        {"k=a+b=c?d#e", "k=a%2Bb%3Dc%3Fd%23e"},
        // A '%' that starts no escape is a character of its own.
        {"x=100%", "x=100%25"},
        {"x=%zz&y=%4", "x=%25zz&y=%254"},
        // The server splits at every '&': quotes and backslashes do not hold
        // it together, and empty pieces carry nothing.
        {"q=\"a&b=1\"", "b=1%22&q=%22a"},
        {"q=a\\&b=1", "b=1&q=a%5C"},
        {"&a=1&&b=2&", "a=1&b=2"},
        {"=v", "=v"},
    };
    for (const Case& c : cases) {
        StringBuffer out;
        ASSERT_TRUE(_zvAwsS3::canonicalizeQueryString(c.query, out));
        EXPECT_EQ(str(out), c.canonical) << c.query;
    }
}

TEST_F(AwsS3Signing, ObjectKeyEncoding) {
    struct Case {
        const char* key;
        const char* encoded;
    };
    const Case cases[] = {
        {"a/b.txt", "a/b.txt"},
        {"photos/2024 06/x~y_z-1.jpg", "photos/2024%2006/x~y_z-1.jpg"},
        {"q?h#p+c%d", "q%3Fh%23p%2Bc%25d"},
        {"caf\xC3\xA9/\xE6\x97\xA5", "caf%C3%A9/%E6%97%A5"},
        {"a%2Fb", "a%252Fb"},
        {"", ""},
    };
    for (const Case& c : cases) {
        StringBuffer out;
        ASSERT_TRUE(_zvAwsS3::awsEncodeObjectKey(c.key, out));
        EXPECT_EQ(str(out), c.encoded) << c.key;
        // The path encoder of the request line leaves the encoded name alone.
        StringBuffer path("/");
        path.appendSb(out);
        ASSERT_TRUE(path.urlEncodePathStrict());
        EXPECT_EQ(str(path), std::string("/") + c.encoded);
    }
}

// The canonical request of a signature without query: its query line is
// empty; the encoded object name is signed as it stands.
TEST_F(AwsS3Signing, CanonicalRequestLines) {
    ASSERT_TRUE(header.replaceField("Host", "b.s3.amazonaws.com", log));
    zvtest::RecordingLog rec;
    rec.m_verboseLogging = true;
    StringBuffer hash;
    StringBuffer value;
    ASSERT_TRUE(
        s3.awsAuthHeaderV4("get ", "/my%20key%3F.txt", "", header, nullptr, 0, hash, value, rec));
    const std::string expected =
        "data: canonicalRequest = GET\n/my%20key%3F.txt\n\nhost:b.s3.amazonaws.com\n"
        "x-amz-content-sha256:" +
        std::string(kEmptyHash) + "\nx-amz-date:20130524T000000Z\n\n" +
        "host;x-amz-content-sha256;x-amz-date\n" + kEmptyHash;
    EXPECT_NE(rec.text().find(expected), std::string::npos) << rec.text();
    EXPECT_NE(rec.text().find("data: finalSignature = "), std::string::npos);
}

TEST_F(AwsS3Signing, Version4WithoutHostFails) {
    zvtest::RecordingLog rec;
    StringBuffer hash;
    StringBuffer value("stale");
    ASSERT_TRUE(header.replaceField("x-amz-acl", "private", log));
    EXPECT_FALSE(s3.awsAuthHeaderV4("GET", "/", "", header, nullptr, 0, hash, value, rec));
    EXPECT_EQ(str(value), "");
    EXPECT_NE(rec.text().find("error: The AWS Signature Version 4 algorithm requires the HOST "
                              "header to be present."),
              std::string::npos)
        << rec.text();

    // The step itself also wants the payload hash field.
    MimeHeader h;
    h.m_control.m_httpMode = true;
    ASSERT_TRUE(h.replaceField("Host", "h", log));
    rec.reset();
    StringBuffer lines("x");
    StringBuffer names("x");
    EXPECT_FALSE(_zvAwsS3::constructAmzHeadersV4(h, lines, names, rec));
    EXPECT_NE(rec.text().find("error: The AWS Signature Version 4 algorithm requires the "
                              "x-amz-content-sha256 header to be present."),
              std::string::npos)
        << rec.text();
    EXPECT_EQ(str(lines), "");
    EXPECT_EQ(str(names), "");
    MimeHeader empty;
    rec.reset();
    EXPECT_FALSE(_zvAwsS3::constructAmzHeadersV4(empty, lines, names, rec));
    EXPECT_NE(rec.text().find("HOST header"), std::string::npos);
}

// Which hash is signed: a given one unchanged, else the body's, else the
// hash of empty input; each lands in "x-amz-content-sha256".
TEST_F(AwsS3Signing, Version4PayloadHash) {
    ASSERT_TRUE(header.replaceField("Host", "b.s3.amazonaws.com", log));
    const char body[] = "Welcome to Amazon S3.";
    struct Case {
        const char* given;
        const char* body;
        const char* signedHash;
    };
    const Case cases[] = {
        {"", nullptr, kEmptyHash},
        {"", "", kEmptyHash},
        {"", body, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
        {"ABCDEF0123", body, "ABCDEF0123"},
        {"UNSIGNED-PAYLOAD", nullptr, "UNSIGNED-PAYLOAD"},
    };
    for (const Case& c : cases) {
        StringBuffer hash(c.given);
        StringBuffer value;
        uint32_t n = c.body != nullptr ? static_cast<uint32_t>(std::strlen(c.body)) : 0;
        ASSERT_TRUE(s3.awsAuthHeaderV4("PUT", "/k", nullptr, header,
                                       reinterpret_cast<const uint8_t*>(c.body), n, hash, value,
                                       log));
        EXPECT_EQ(str(hash), c.signedHash);
        EXPECT_EQ(field("x-amz-content-sha256"), c.signedHash);
    }
}

// Fields of one name give one canonical line with their values joined by
// ','; runs of blanks become one; signed fields are no longer folded; a
// second signature replaces the date and hash fields of the first.
TEST_F(AwsS3Signing, Version4HeaderFields) {
    ASSERT_TRUE(header.replaceField("Host", "b.s3.amazonaws.com", log));
    ASSERT_TRUE(header.replaceField("Content-Type", "text/plain", log));
    ASSERT_TRUE(header.replaceField("User-Agent", "not signed", log));
    addField("X-Amz-Meta-Tag", "a   b");
    addField("x-amz-meta-tag", "c\t\td");
    addField("X-AMZ-ACL", "public-read");
    for (int32_t i = 0; i < header.getNumFields(); ++i) {
        header.getFieldAt(i)->setAllowFolding(true);
    }
    ASSERT_TRUE(header.replaceField("x-amz-date", "19990101T000000Z", log));
    StringBuffer lines;
    StringBuffer names;
    StringBuffer hash;
    StringBuffer value;
    ASSERT_TRUE(s3.awsAuthHeaderV4("GET", "/", "", header, nullptr, 0, hash, value, log));
    ASSERT_TRUE(_zvAwsS3::constructAmzHeadersV4(header, lines, names, log));
    EXPECT_EQ(str(names),
              "content-type;host;x-amz-acl;x-amz-content-sha256;x-amz-date;x-amz-meta-tag");
    EXPECT_EQ(str(lines), std::string("content-type:text/plain\nhost:b.s3.amazonaws.com\n"
                                      "x-amz-acl:public-read\nx-amz-content-sha256:") +
                              kEmptyHash +
                              "\nx-amz-date:20130524T000000Z\nx-amz-meta-tag:a b,c d\n");
    for (int32_t i = 0; i < header.getNumFields(); ++i) {
        MimeField* f = header.getFieldAt(i);
        EXPECT_EQ(f->getAllowFolding(), f->nameEquals("User-Agent")) << str(f->getName());
    }

    g_now += 86400 + 3661;
    hash.clear();
    ASSERT_TRUE(s3.awsAuthHeaderV4("GET", "/", "", header, nullptr, 0, hash, value, log));
    EXPECT_EQ(field("x-amz-date"), "20130525T010101Z");
    int dates = 0;
    for (int32_t i = 0; i < header.getNumFields(); ++i) {
        dates += header.getFieldAt(i)->nameEquals("x-amz-date") ? 1 : 0;
    }
    EXPECT_EQ(dates, 1);
    EXPECT_NE(str(value).find("/20130525/us-east-1/s3/aws4_request,"), std::string::npos);
}

// Version 2 strings to sign: the x-amz- lines sorted and lower-cased, the
// body's MD5 over a given one, a given MD5 without a body, a left
// "x-amz-date" as date line, and the resource's query part.
TEST_F(AwsS3Signing, Version2StringToSign) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> fields;
        const char* verb;
        const char* resource;
        const char* body;
        const char* givenMd5;
        const char* contentType;
        const char* stringToSign;
        const char* signedMd5;
    };
    const char* date = "Tue, 27 Mar 2007 21:06:08 +0000";
    const Case cases[] = {
        {{{"X-Amz-Meta-A", " one "}, {"x-amz-acl", "public-read"}, {"X-Other", "no"}},
         "PUT",
         "/b/k",
         nullptr,
         nullptr,
         nullptr,
         "PUT\n\n\nTue, 27 Mar 2007 21:06:08 +0000\nx-amz-acl:public-read\nx-amz-meta-a:one\n/b/k",
         ""},
        {{},
         "PUT",
         "/b/k",
         "hello",
         "given==",
         "text/plain",
         "PUT\nXUFAKrxLKna5cZ2REBfFkg==\ntext/plain\nTue, 27 Mar 2007 21:06:08 +0000\n/b/k",
         "XUFAKrxLKna5cZ2REBfFkg=="},
        {{},
         "PUT",
         "/b/k",
         nullptr,
         "given==",
         nullptr,
         "PUT\ngiven==\n\nTue, 27 Mar 2007 21:06:08 +0000\n/b/k",
         "given=="},
        {{{"x-amz-date", " Tue, 27 Mar 2007 21:20:26 +0000 "}},
         "DELETE",
         "/johnsmith/photos/puppy.jpg",
         nullptr,
         nullptr,
         nullptr,
         "DELETE\n\n\nTue, 27 Mar 2007 21:20:26 +0000\n/johnsmith/photos/puppy.jpg",
         ""},
        {{{"x-amz-meta-x", "1"}, {"X-Amz-Meta-X", "2"}},
         "GET",
         "/b/?acl",
         nullptr,
         nullptr,
         nullptr,
         "GET\n\n\nTue, 27 Mar 2007 21:06:08 +0000\nx-amz-meta-x:1,2\n/b/?acl",
         ""},
        {{},
         "GET",
         "/b/caf\xC3\xA9 1?versionId=a b",
         nullptr,
         nullptr,
         nullptr,
         "GET\n\n\nTue, 27 Mar 2007 21:06:08 +0000\n/b/caf%C3%A9%201?versionId=a%20b",
         ""},
        {{},
         "GET",
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         "GET\n\n\nTue, 27 Mar 2007 21:06:08 +0000\n",
         ""},
    };
    for (const Case& c : cases) {
        MimeHeader h;
        h.m_control.m_httpMode = true;
        for (const auto& f : c.fields) {
            MimeField* mf = MimeField::createNew();
            ASSERT_TRUE(mf->mfSetContents(f.first, f.second, h.m_control, log));
            ASSERT_TRUE(h.m_fields.appendObject(mf));
        }
        StringBuffer md5;
        StringBuffer sts;
        uint32_t n = c.body != nullptr ? static_cast<uint32_t>(std::strlen(c.body)) : 0;
        ASSERT_TRUE(_zvAwsS3::s3_buildStringToSign(c.verb, h, c.resource,
                                                   reinterpret_cast<const uint8_t*>(c.body), n,
                                                   c.givenMd5, c.contentType, date, md5, sts, log));
        EXPECT_EQ(str(sts), c.stringToSign);
        EXPECT_EQ(str(md5), c.signedMd5);
    }
}

TEST_F(AwsS3Signing, ClockSeamDates) {
    StringBuffer out("old");
    _zvAwsS3::currentRfc822Date(out);
    EXPECT_EQ(str(out), "Fri, 24 May 2013 00:00:00 GMT");
    _zvAwsS3::currentCompactTimestamp(out);
    EXPECT_EQ(str(out), "20130524T000000Z");
}

TEST_F(AwsS3Signing, Settings) {
    _zvAwsS3 fresh;
    EXPECT_EQ(fresh.signatureVersion, 4);
    EXPECT_EQ(str(fresh.regionName), "us-east-1");
    EXPECT_EQ(str(fresh.serviceName), "s3");
    EXPECT_TRUE(fresh.secretAccessKey.isSecure());
    fresh.setSecretAccessKey("long secret value");
    fresh.setSecretAccessKey("k");
    EXPECT_EQ(str(fresh.secretAccessKey), "k");
    fresh.setSecretAccessKey(nullptr);
    EXPECT_EQ(fresh.secretAccessKey.getSize(), 0u);
}

// Hostile queries, object names and header values: no crash, every output
// made only of the characters its encoding allows.
TEST_F(AwsS3Signing, MutatedInputs) {
    auto allowed = [](const std::string& s, const char* marks) {
        for (unsigned char c : s) {
            if (!(std::isalnum(c) || std::strchr(marks, c) != nullptr) || c >= 0x80) {
                return false;
            }
        }
        return true;
    };
    const std::string base = "a-b=1&a=%2f&delete&k=caf\xC3\xA9 x/y?z#%&=&\"q\\";
    auto check = [&](const std::string& m) {
        StringBuffer q;
        ASSERT_TRUE(_zvAwsS3::canonicalizeQueryString(m.c_str(), q));
        EXPECT_TRUE(allowed(str(q), "-._~%=&")) << str(q);
        StringBuffer k;
        ASSERT_TRUE(_zvAwsS3::awsEncodeObjectKey(m.c_str(), k));
        EXPECT_TRUE(allowed(str(k), "-._~%/")) << str(k);
        MimeHeader h;
        h.m_control.m_httpMode = true;
        h.replaceField("Host", m.c_str(), log);
        h.replaceField("x-amz-meta-m", m.c_str(), log);
        StringBuffer hash;
        StringBuffer value;
        StringBuffer md5;
        s3.awsAuthHeaderV4(m.c_str(), m.c_str(), m.c_str(), h, nullptr, 0, hash, value, log);
        EXPECT_TRUE(s3.awsAuthHeaderV2(m.c_str(), h, m.c_str(), nullptr, 0, m.c_str(), m.c_str(),
                                       m.c_str(), md5, value, log));
    };
    zvtest::forEachBitFlip(base, check);
    zvtest::forEachTruncation(base, check);
}

}  // namespace
}  // namespace zavora
