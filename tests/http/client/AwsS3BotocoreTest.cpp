// AWS request signing against python3-botocore: 200 generated requests
// (keys, regions, verbs, object names with reserved and UTF-8 characters,
// queries with names that share prefixes and names without values, header
// fields, bodies and given hashes) signed by _zvAwsS3 and by botocore's
// S3SigV4Auth and HmacV1Auth over the same header set.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "crypto/hash/zvSha2.h"
#include "http/MimeTestUtil.h"
#include "http/auth/zvAwsS3.h"
#include "http/mime/MimeField.h"
#include "http/mime/MimeHeader.h"
#include "support/Hex.h"

namespace zavora {
namespace {

using zvtest::toHex;

std::string str(const StringBuffer& sb) { return std::string(sb.getString(), sb.getSize()); }
std::string hexOf(const std::string& s) { return toHex(s.data(), s.size()); }

int64_t g_now = 0;
int64_t fixedClock() { return g_now; }

bool havePeer() {
    bool ok = false;
    std::string out = zvtest::runPython(
        "import botocore.auth, botocore.awsrequest, botocore.credentials\nprint('ok')\n", &ok);
    return ok && out.find("ok") != std::string::npos;
}

// Python helpers shared by the tests: a fixed clock for botocore and the two
// signers over one request.
const char* const kPythonSigners = R"PY(
import base64, datetime, hashlib, sys, types
import botocore.auth as auth
from botocore.auth import S3SigV4Auth, HmacV1Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

class FixedClock(datetime.datetime):
    NOW = 0
    @classmethod
    def utcnow(cls):
        return datetime.datetime.utcfromtimestamp(cls.NOW)

auth.datetime = types.SimpleNamespace(datetime=FixedClock)

def t(h):
    return bytes.fromhex(h).decode('utf-8')

def sign_v4(c):
    FixedClock.NOW = c['now']
    req = AWSRequest(method=t(c['verb']), url='http://' + t(c['host']) + t(c['path']),
                     data=bytes.fromhex(c['body']))
    for n, v in c['fields']:
        req.headers[t(n)] = t(v)
    req.params = [(t(n), t(v)) for n, v in c['params']]
    S3SigV4Auth(Credentials(t(c['ak']), t(c['sk'])), t(c['service']), t(c['region'])).add_auth(req)
    return req

def sign_v2(c):
    url = 'http://' + t(c['host']) + t(c['path'])
    if c['sub']:
        url += '?' + t(c['sub'])
    req = AWSRequest(method=t(c['verb']), url=url)
    for n, v in c['fields']:
        req.headers[t(n)] = t(v)
    if c['ctype']:
        req.headers['Content-Type'] = t(c['ctype'])
    if c['md5']:
        req.headers['Content-MD5'] = t(c['md5'])
    req.auth_path = t(c['authpath'])
    signer = HmacV1Auth(Credentials(t(c['ak']), t(c['sk'])))
    signer._get_date = lambda: t(c['date'])
    signer.add_auth(req)
    return req, signer
)PY";

// One generated request.
struct GenCase {
    int64_t now = 0;
    std::string accessKey, secret, region, service, verb, bucket, host;
    std::string key;         // the object name as the caller wrote it
    std::string encodedKey;  // awsEncodeObjectKey of it
    std::string query;       // our query text (raw, pre-encoded or mixed)
    std::vector<std::pair<std::string, std::string>> params;  // the decoded pairs
    std::string subResources;
    std::vector<std::pair<std::string, std::string>> fields;  // signed fields, in order
    std::string contentType;
    std::string body;        // the body bytes
    bool bodyGiven = false;  // the body is not passed; its hash / MD5 is
    std::string date;
};

class Generator {
public:
    explicit Generator(uint64_t seed) : m_pick(seed) {}

    uint32_t next(uint32_t n) { return m_pick.next(n); }
    template <typename T>
    const T& one(const std::vector<T>& v) {
        return v[next(static_cast<uint32_t>(v.size()))];
    }
    std::string chars(const char* alphabet, uint32_t n) {
        std::string s;
        const uint32_t m = static_cast<uint32_t>(std::strlen(alphabet));
        for (uint32_t i = 0; i < n; ++i) {
            s.push_back(alphabet[next(m)]);
        }
        return s;
    }

    // A query value as (our text, the decoded text).
    std::pair<std::string, std::string> queryValue() {
        // clang-format off
        static const std::vector<std::string> kUnits = {
            "a", "Z", "0", "-", "_", ".", "~", " ", "/", "+", "?", "#", "=", ",", ":", "@", "!",
            "*", "(", "'", "\"", "\\", "%", "caf\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80"};
        // clang-format on
        std::string ours;
        std::string decoded;
        const uint32_t n = next(6);
        for (uint32_t i = 0; i < n; ++i) {
            if (next(12) == 0) {
                // A '%' that starts no escape ('z' is no hex digit).
                ours += "%z";
                decoded += "%z";
                continue;
            }
            const std::string& u = one(kUnits);
            decoded += u;
            if (u == "%" || next(10) < 3) {
                for (unsigned char c : u) {
                    const char* digits = next(2) == 0 ? "0123456789ABCDEF" : "0123456789abcdef";
                    ours.push_back('%');
                    ours.push_back(digits[c >> 4]);
                    ours.push_back(digits[c & 15]);
                }
            } else {
                ours += u;
            }
        }
        return {ours, decoded};
    }

    GenCase make() {
        GenCase c;
        c.now = 946684800 + static_cast<int64_t>(next(30 * 365)) * 86400 + next(86400);
        c.accessKey = "AKIA" + chars("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 16);
        c.secret = chars("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/+", 40);
        c.region = one(std::vector<std::string>{"us-east-1", "eu-west-3", "ap-southeast-2",
                                                "us-gov-west-1", "local"});
        c.service = next(8) == 0 ? "s3-object-lambda" : "s3";
        c.verb = one(std::vector<std::string>{"GET", "PUT", "POST", "DELETE", "HEAD"});
        c.bucket = chars("abcdefghijklmnopqrstuvwxyz0123456789", 3 + next(8));
        if (next(4) == 0) {
            c.bucket += one(std::vector<std::string>{"-logs", ".backup"});
        }
        c.host = c.bucket + "." +
                 one(std::vector<std::string>{"s3.amazonaws.com", "s3.eu-west-3.amazonaws.com",
                                              "localhost:9000"});
        if (next(5) != 0) {
            // clang-format off
            static const std::vector<std::string> kKeyUnits = {
                "a", "Z", "9", " ", "?", "#", "+", "%", "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC",
                "\xF0\x9F\x98\x80", "-", "_", ".", "~", "=", "&", "!", "*", "'", "(", ")", ",",
                ";", ":", "@", "$", "[", "]", "file.txt"};
            // clang-format on
            const uint32_t segments = 1 + next(3);
            for (uint32_t s = 0; s < segments; ++s) {
                if (s != 0) {
                    c.key += "/";
                }
                const uint32_t units = 1 + next(5);
                for (uint32_t u = 0; u < units; ++u) {
                    c.key += one(kKeyUnits);
                }
            }
        }
        StringBuffer enc;
        EXPECT_TRUE(_zvAwsS3::awsEncodeObjectKey(c.key.c_str(), enc));
        c.encodedKey = str(enc);

        static const std::vector<std::string> kNames = {
            "a",      "a-b",     "ab",        "a.b", "prefix", "prefix-x", "max-keys",
            "delete", "uploads", "list-type", "x",   "X",      "_"};
        const uint32_t pieces = next(5);
        for (uint32_t i = 0; i < pieces; ++i) {
            const std::string& name = one(kNames);
            std::string piece = name;
            std::string decoded;
            const uint32_t form = next(10);
            if (form < 3) {
                // No '=': a name without a value.
            } else if (form == 3) {
                piece += "=";
            } else {
                auto v = queryValue();
                piece += "=" + v.first;
                decoded = v.second;
            }
            c.query += (i != 0 ? "&" : "") + piece;
            c.params.emplace_back(name, decoded);
        }

        static const std::vector<std::string> kSub = {
            "acl",          "uploads", "versionId=3HL4kqtJ.x",
            "partNumber=7", "tagging", "response-content-type=text/plain"};
        const uint32_t subs = next(3);
        std::vector<std::string> chosen;
        for (uint32_t i = 0; i < subs; ++i) {
            const std::string& s = one(kSub);
            bool dup = false;
            for (const auto& o : chosen) {
                dup = dup || o == s;
            }
            if (!dup) {
                chosen.push_back(s);
            }
        }
        std::sort(chosen.begin(), chosen.end());
        for (size_t i = 0; i < chosen.size(); ++i) {
            c.subResources += (i != 0 ? "&" : "") + chosen[i];
        }

        static const std::vector<std::string> kAmzNames = {"x-amz-meta-a",
                                                           "X-Amz-Meta-B",
                                                           "x-amz-meta-a-b",
                                                           "x-amz-acl",
                                                           "X-AMZ-STORAGE-CLASS",
                                                           "x-amz-tagging",
                                                           "x-amz-server-side-encryption"};
        static const std::vector<std::string> kWords = {"one",         "two",    "a,b", "x=y",
                                                        "public-read", "AES256", "k:v", "(c)"};
        const uint32_t amz = next(4);
        for (uint32_t i = 0; i < amz; ++i) {
            std::string v = one(kWords);
            const uint32_t more = next(3);
            for (uint32_t k = 0; k < more; ++k) {
                v += std::string(1 + next(3), next(3) == 0 ? '\t' : ' ') + one(kWords);
            }
            c.fields.emplace_back(one(kAmzNames), v);
        }
        if (next(3) == 0) {
            c.contentType = one(std::vector<std::string>{"text/plain", "application/octet-stream",
                                                         "image/jpeg", "application/xml"});
        }
        const uint32_t bodyKind = next(5);
        if (bodyKind >= 2) {
            const uint32_t n = 1 + next(300);
            for (uint32_t i = 0; i < n; ++i) {
                c.body.push_back(static_cast<char>(next(256)));
            }
            c.bodyGiven = bodyKind == 4;
        }
        return c;
    }

private:
    zvtest::SeededPicker m_pick;
};

std::string pyPairs(const std::vector<std::pair<std::string, std::string>>& v) {
    std::string out = "[";
    for (const auto& p : v) {
        out += "('" + hexOf(p.first) + "','" + hexOf(p.second) + "'),";
    }
    return out + "]";
}

// Values of "Name=value" items of a Version 4 value, whatever separates them.
std::string authItem(const std::string& value, const std::string& name) {
    size_t p = value.find(name + "=");
    if (p == std::string::npos) {
        return "";
    }
    p += name.size() + 1;
    size_t e = value.find(',', p);
    return value.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

TEST(AwsS3Botocore, GeneratedRequestsSignAlike) {
    if (!havePeer()) {
        GTEST_SKIP() << "python3-botocore is not installed";
    }
    LogNull log;
    Generator gen(0x53335349474eull);
    std::string program = kPythonSigners;
    program += "cases = [\n";

    struct Ours {
        std::string v4;
        std::string amzDate;
        std::string payloadHash;
        std::string v2;
        std::string md5;
        std::string body;
        bool bodyGiven;
    };
    std::vector<Ours> ours;
    std::vector<std::string> descriptions;
    _zvAwsS3::setClockForTest(fixedClock);
    for (int i = 0; i < 200; ++i) {
        GenCase c = gen.make();
        g_now = c.now;
        _zvAwsS3 s3;
        s3.setAccessKeyId(c.accessKey.c_str());
        s3.setSecretAccessKey(c.secret.c_str());
        s3.setRegionName(c.region.c_str());
        s3.setServiceName(c.service.c_str());

        MimeHeader h;
        h.m_control.m_httpMode = true;
        std::vector<std::pair<std::string, std::string>> v4Fields;
        auto add = [&](const std::string& n, const std::string& v) {
            MimeField* f = MimeField::createNew();
            ASSERT_TRUE(f->mfSetContents(n.c_str(), v.c_str(), h.m_control, log));
            ASSERT_TRUE(h.m_fields.appendObject(f));
        };
        add(i % 2 == 0 ? "Host" : "host", c.host);
        v4Fields.emplace_back("Host", c.host);
        add("User-Agent", "not signed");
        for (const auto& f : c.fields) {
            add(f.first, f.second);
            v4Fields.push_back(f);
        }
        if (!c.contentType.empty()) {
            add("Content-Type", c.contentType);
            v4Fields.emplace_back("Content-Type", c.contentType);
        }
        if (i % 7 == 0) {
            // Left by an earlier signature: replaced.
            add("x-amz-date", "19990101T000000Z");
            add("X-Amz-Content-Sha256", "00");
        }

        // Version 2 first: it must not see the Version 4 fields.
        Ours o;
        o.body = c.body;
        o.bodyGiven = c.bodyGiven;
        StringBuffer date;
        _zvAwsS3::currentRfc822Date(date);
        c.date = str(date);
        std::string givenMd5;
        if (c.bodyGiven) {
            StringBuffer md5;
            StringBuffer unused;
            ASSERT_TRUE(_zvAwsS3::s3_buildStringToSign(
                "PUT", h, nullptr, reinterpret_cast<const uint8_t*>(c.body.data()),
                static_cast<uint32_t>(c.body.size()), nullptr, nullptr, "", md5, unused, log));
            givenMd5 = str(md5);
        }
        std::string resource = "/" + c.bucket + "/" + c.encodedKey;
        if (!c.subResources.empty()) {
            resource += "?" + c.subResources;
        }
        MimeHeader h2;
        h2.m_control.m_httpMode = true;
        ASSERT_TRUE(h2.copyFrom(h));
        h2.removeField("x-amz-date", true);
        h2.removeField("x-amz-content-sha256", true);
        StringBuffer md5;
        StringBuffer v2;
        const bool passBody = !c.body.empty() && !c.bodyGiven;
        ASSERT_TRUE(s3.awsAuthHeaderV2(
            c.verb.c_str(), h2, resource.c_str(),
            passBody ? reinterpret_cast<const uint8_t*>(c.body.data()) : nullptr,
            passBody ? static_cast<uint32_t>(c.body.size()) : 0,
            c.bodyGiven ? givenMd5.c_str() : nullptr,
            c.contentType.empty() ? nullptr : c.contentType.c_str(), c.date.c_str(), md5, v2, log));
        o.v2 = str(v2);
        o.md5 = str(md5);

        StringBuffer hash;
        if (c.bodyGiven) {
            uint8_t d[32];
            ASSERT_TRUE(
                _zvSha2::sha256Bytes(c.body.data(), static_cast<uint32_t>(c.body.size()), d));
            hash.append(toHex(d, 32).c_str());
        }
        StringBuffer v4;
        const std::string uri = "/" + c.encodedKey;
        ASSERT_TRUE(
            s3.awsAuthHeaderV4(c.verb.c_str(), uri.c_str(), c.query.c_str(), h,
                               passBody ? reinterpret_cast<const uint8_t*>(c.body.data()) : nullptr,
                               passBody ? static_cast<uint32_t>(c.body.size()) : 0, hash, v4, log));
        o.v4 = str(v4);
        StringBuffer amzDate;
        h.getFieldValueByName("x-amz-date", amzDate);
        o.amzDate = str(amzDate);
        o.payloadHash = str(hash);
        ours.push_back(o);

        std::ostringstream d;
        d << "case " << i << ": " << c.verb << " key '" << c.key << "' query '" << c.query
          << "' sub '" << c.subResources << "' body " << c.body.size()
          << (c.bodyGiven ? " (given)" : "");
        descriptions.push_back(d.str());

        std::vector<std::pair<std::string, std::string>> v2Fields;
        for (const auto& f : c.fields) {
            v2Fields.push_back(f);
        }
        program += "{'now':" + std::to_string(c.now) + ",'verb':'" + hexOf(c.verb) + "','host':'" +
                   hexOf(c.host) + "','path':'" + hexOf(uri) + "','body':'" + hexOf(c.body) +
                   "','fields':" + pyPairs(v4Fields) + ",'v2fields':" + pyPairs(v2Fields) +
                   ",'params':" + pyPairs(c.params) + ",'ak':'" + hexOf(c.accessKey) + "','sk':'" +
                   hexOf(c.secret) + "','service':'" + hexOf(c.service) + "','region':'" +
                   hexOf(c.region) + "','sub':'" + hexOf(c.subResources) + "','ctype':'" +
                   hexOf(c.contentType) + "','md5':'" + hexOf(o.md5) + "','authpath':'" +
                   hexOf("/" + c.bucket + "/" + c.encodedKey) + "','date':'" + hexOf(c.date) +
                   "'},\n";
    }
    _zvAwsS3::setClockForTest(nullptr);
    program += R"PY(]
for c in cases:
    r4 = sign_v4(c)
    c2 = dict(c)
    c2['fields'] = c['v2fields']
    r2, _ = sign_v2(c2)
    body = bytes.fromhex(c['body'])
    md5 = base64.b64encode(hashlib.md5(body).digest()).decode() if body else ''
    print(r4.headers['Authorization'] + '|' + r4.headers['X-Amz-Date'] + '|' +
          r4.headers['X-Amz-Content-SHA256'] + '|' + r2.headers['Authorization'] + '|' + md5)
)PY";
    bool ok = false;
    std::string out = zvtest::runPython(program, &ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream in(out);
    for (size_t i = 0; i < ours.size(); ++i) {
        std::string line;
        ASSERT_TRUE(std::getline(in, line)) << out;
        std::vector<std::string> parts;
        for (size_t start = 0;;) {
            size_t bar = line.find('|', start);
            parts.push_back(line.substr(start, bar == std::string::npos ? bar : bar - start));
            if (bar == std::string::npos) {
                break;
            }
            start = bar + 1;
        }
        ASSERT_EQ(parts.size(), 5u) << line;
        const Ours& o = ours[i];
        const std::string& theirs = parts[0];
        // botocore separates the items with ", ", the AWS documentation with
        // ","; the service takes both, so the items are compared one by one.
        EXPECT_EQ(authItem(o.v4, "Credential"), authItem(theirs, "Credential")) << descriptions[i];
        EXPECT_EQ(authItem(o.v4, "SignedHeaders"), authItem(theirs, "SignedHeaders"))
            << descriptions[i];
        EXPECT_EQ(authItem(o.v4, "Signature"), authItem(theirs, "Signature")) << descriptions[i];
        EXPECT_EQ(o.amzDate, parts[1]) << descriptions[i];
        EXPECT_EQ(o.payloadHash, parts[2]) << descriptions[i];
        EXPECT_EQ(o.v2, parts[3]) << descriptions[i];
        // The signed Content-MD5 is python's MD5 of the body, given or not.
        EXPECT_EQ(o.md5, parts[4]) << descriptions[i];
    }
}

// Where botocore departs from the rule we follow, listed case by case.
TEST(AwsS3Botocore, ListedDepartures) {
    if (!havePeer()) {
        GTEST_SKIP() << "python3-botocore is not installed";
    }
    LogNull log;
    // 1. Version 2 with an "x-amz-date" field: the AWS documentation's DELETE
    //    example signs its value as the date line and leaves it out of the
    //    x-amz- lines; botocore signs the "Date" header's text and lists
    //    x-amz-date among the x-amz- lines.
    MimeHeader h;
    h.m_control.m_httpMode = true;
    ASSERT_TRUE(h.replaceField("x-amz-date", "Tue, 27 Mar 2007 21:20:26 +0000", log));
    StringBuffer md5;
    StringBuffer sts;
    ASSERT_TRUE(_zvAwsS3::s3_buildStringToSign("DELETE", h, "/johnsmith/photos/puppy.jpg", nullptr,
                                               0, nullptr, nullptr,
                                               "Tue, 27 Mar 2007 21:20:27 +0000", md5, sts, log));
    EXPECT_EQ(str(sts), "DELETE\n\n\nTue, 27 Mar 2007 21:20:26 +0000\n/johnsmith/photos/puppy.jpg");
    std::string program = kPythonSigners;
    program += R"PY(
req = AWSRequest(method='DELETE', url='http://johnsmith.s3.amazonaws.com/photos/puppy.jpg')
req.headers['x-amz-date'] = 'Tue, 27 Mar 2007 21:20:26 +0000'
signer = HmacV1Auth(Credentials('AKIAIOSFODNN7EXAMPLE', 'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY'))
signer._get_date = lambda: 'Tue, 27 Mar 2007 21:20:27 +0000'
from urllib.parse import urlsplit
sys.stdout.write(signer.canonical_string('DELETE', urlsplit(req.url), req.headers,
                                         auth_path='/johnsmith/photos/puppy.jpg').encode().hex())
)PY";
    bool ok = false;
    std::string out = zvtest::runPython(program, &ok);
    ASSERT_TRUE(ok) << out;
    EXPECT_EQ(out, hexOf("DELETE\n\n\nTue, 27 Mar 2007 21:20:27 +0000\n"
                         "x-amz-date:Tue, 27 Mar 2007 21:20:26 +0000\n"
                         "/johnsmith/photos/puppy.jpg"));
}

}  // namespace
}  // namespace zavora
