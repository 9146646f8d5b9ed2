// The extension table, the text-type test and the multipart boundary.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/text/StringBuffer.h"
#include "http/mime/ContentTypes.h"

namespace zavora {
namespace {

struct Pair {
    const char* extension;
    const char* contentType;
};

std::string upper(const std::string& s) {
    std::string out = s;
    for (char& c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string mixed(const std::string& s) {
    std::string out = s;
    for (size_t i = 0; i < out.size(); i += 2) {
        out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
    }
    return out;
}

TEST(ContentTypes, ExtensionTableOf132Pairs) {
    // The 132 pairs of the table, "hqx" twice, "Z" and "z" both.
    static const Pair kPairs[] = {
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"jpe", "image/jpeg"},
        {"gif", "image/gif"},
        {"txt", "text/plain"},
        {"dtd", "text/plain"},
        {"java", "text/plain"},
        {"zip", "application/zip"},
        {"xml", "text/xml"},
        {"htm", "text/html"},
        {"html", "text/html"},
        {"body", "text/html"},
        {"js", "text/javascript"},
        {"pdf", "application/pdf"},
        {"exe", "application/octet-stream"},
        {"bin", "application/octet-stream"},
        {"abs", "audio/mpeg"},
        {"mp1", "audio/mpeg"},
        {"mp2", "audio/mpeg"},
        {"mp3", "audio/mpeg"},
        {"mpa", "audio/mpeg"},
        {"mpega", "audio/mpeg"},
        {"ai", "application/postscript"},
        {"eps", "application/postscript"},
        {"ps", "application/postscript"},
        {"aif", "audio/aiff"},
        {"aifc", "audio/aiff"},
        {"aiff", "audio/aiff"},
        {"aim", "application/x-aim"},
        {"art", "image/x-jg"},
        {"wmv", "video/x-ms-wmv"},
        {"asf", "video/x-ms-asf"},
        {"asx", "video/x-ms-asf"},
        {"au", "audio/basic"},
        {"snd", "audio/basic"},
        {"ulw", "audio/basic"},
        {"avi", "video/x-msvideo"},
        {"avx", "video/x-rad-screenplay"},
        {"bcpio", "application/x-bcpio"},
        {"bmp", "image/bmp"},
        {"dib", "image/bmp"},
        {"cdf", "application/x-cdf"},
        {"cer", "application/x-x509-ca-cert"},
        {"class", "application/java"},
        {"cpio", "application/x-cpio"},
        {"csh", "application/x-csh"},
        {"css", "text/css"},
        {"doc", "application/msword"},
        {"csv", "text/csv"},
        {"dv", "video/x-dv"},
        {"dvi", "application/x-dvi"},
        {"etx", "text/x-setext"},
        {"gtar", "application/x-gtar"},
        {"gz", "application/x-gzip"},
        {"hdf", "application/x-hdf"},
        {"hqx", "application/mac-binhex40"},
        {"hqx", "application/mac-binhex40"},
        {"htc", "text/x-component"},
        {"ief", "image/ief"},
        {"jad", "text/vnd.sun.j2me.app-descriptor"},
        {"jar", "application/java-archive"},
        {"jnlp", "application/x-java-jnlp-file"},
        {"kar", "audio/x-midi"},
        {"mid", "audio/x-midi"},
        {"midi", "audio/x-midi"},
        {"smf", "audio/x-midi"},
        {"latex", "application/x-latex"},
        {"m3u", "audio/x-mpegurl"},
        {"mac", "image/x-macpaint"},
        {"pnt", "image/x-macpaint"},
        {"man", "application/x-troff-man"},
        {"me", "application/x-troff-me"},
        {"mif", "application/x-mif"},
        {"mov", "video/quicktime"},
        {"qt", "video/quicktime"},
        {"movie", "video/x-sgi-movie"},
        {"mpe", "video/mpeg"},
        {"mpeg", "video/mpeg"},
        {"mpg", "video/mpeg"},
        {"mpv2", "video/mpeg2"},
        {"ms", "application/x-wais-source"},
        {"src", "application/x-wais-source"},
        {"nc", "application/x-netcdf"},
        {"oda", "application/oda"},
        {"p7m", "application/x-pkcs7-mime"},
        {"p7s", "application/x-pkcs7-signature"},
        {"pbm", "image/x-portable-bitmap"},
        {"pct", "image/pict"},
        {"pic", "image/pict"},
        {"pict", "image/pict"},
        {"pgm", "image/x-portable-graymap"},
        {"pls", "audio/x-scpls"},
        {"png", "image/png"},
        {"pnm", "image/x-portable-anymap"},
        {"ppm", "image/x-portable-pixmap"},
        {"psd", "image/x-photoshop"},
        {"qti", "image/x-quicktime"},
        {"qtif", "image/x-quicktime"},
        {"ras", "image/x-cmu-raster"},
        {"rgb", "image/x-rgb"},
        {"rm", "application/vnd.rn-realmedia"},
        {"roff", "application/x-troff"},
        {"t", "application/x-troff"},
        {"tr", "application/x-troff"},
        {"rtf", "application/rtf"},
        {"rtx", "text/richtext"},
        {"sh", "application/x-sh"},
        {"shar", "application/x-shar"},
        {"sv4cpio", "application/x-sv4cpio"},
        {"sv4crc", "application/x-sv4crc"},
        {"swf", "application/x-shockwave-flash"},
        {"tar", "application/x-tar"},
        {"tcl", "application/x-tcl"},
        {"tex", "application/x-tex"},
        {"texi", "application/x-texinfo"},
        {"texinfo", "application/x-texinfo"},
        {"tif", "image/tiff"},
        {"tiff", "image/tiff"},
        {"tsv", "text/tab-separated-values"},
        {"ustar", "application/x-ustar"},
        {"xbm", "image/x-xbitmap"},
        {"xpm", "image/x-xpixmap"},
        {"xwd", "image/x-xwindowdump"},
        {"wav", "audio/x-wav"},
        {"wbmp", "image/vnd.wap.wbmp"},
        {"wml", "text/vnd.wap.wml"},
        {"wmlc", "application/vnd.wap.wmlc"},
        {"wmls", "text/vnd.wap.wmls"},
        {"wmlscriptc", "application/vnd.wap.wmlscriptc"},
        {"wrl", "x-world/x-vrml"},
        {"Z", "application/x-compress"},
        {"z", "application/x-compress"},
    };
    ASSERT_EQ(sizeof(kPairs) / sizeof(kPairs[0]), 132u);
    for (const Pair& p : kPairs) {
        const std::string ext = p.extension;
        EXPECT_STREQ(lookupContentType(ext.c_str()), p.contentType) << ext;
        EXPECT_STREQ(lookupContentType(upper(ext).c_str()), p.contentType) << ext;
        EXPECT_STREQ(lookupContentType(mixed(ext).c_str()), p.contentType) << ext;
    }
}

TEST(ContentTypes, UnknownExtensionsAreOctetStream) {
    for (const char* ext :
         {"", "docx", "jp", "jpgx", "png ", ".png", "webp", "tar.gz", "\xC3\xA9"}) {
        EXPECT_STREQ(lookupContentType(ext), "application/octet-stream") << ext;
    }
    EXPECT_STREQ(lookupContentType(nullptr), "application/octet-stream");
}

TEST(ContentTypes, TextContentTypes) {
    struct Case {
        const char* type;
        bool text;
    };
    const Case cases[] = {
        {"text/plain", true},
        {"TEXT/HTML", true},
        {"Text/csv; charset=utf-8", true},
        {"text/", true},
        {"text", false},
        {"textual/x", false},
        {"application/xml", true},
        {"Application/JSON", true},
        {"application/x-javascript", true},
        {"application/json; charset=utf-8", false},
        {"application/xml+svg", false},
        {"application/javascript", false},
        {"application/octet-stream", false},
        {"image/png", false},
        {"", false},
    };
    for (const Case& c : cases) {
        StringBuffer sb(c.type);
        EXPECT_EQ(isTextContentType(sb), c.text) << c.type;
    }
}

TEST(ContentTypes, BoundariesAreTwelveDashesAndTwelveZeroDigitPairs) {
    int digitCounts[10] = {};
    StringBuffer b("left over");
    for (int n = 0; n < 10000; ++n) {
        generateMimeBoundary(b);
        const std::string s(b.getString(), b.getSize());
        ASSERT_EQ(s.size(), 36u) << s;
        ASSERT_EQ(s.substr(0, 12), std::string(12, '-')) << s;
        for (size_t i = 12; i < 36; i += 2) {
            ASSERT_EQ(s[i], '0') << s;
            ASSERT_TRUE(s[i + 1] >= '0' && s[i + 1] <= '9') << s;
            ++digitCounts[s[i + 1] - '0'];
        }
    }
    // 120,000 digits: each of the ten appears about 12,000 times.
    for (int d = 0; d < 10; ++d) {
        EXPECT_GT(digitCounts[d], 11000) << d;
        EXPECT_LT(digitCounts[d], 13000) << d;
    }
}

}  // namespace
}  // namespace zavora
