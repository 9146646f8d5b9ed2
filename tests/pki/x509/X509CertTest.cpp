// Certificates made by openssl for one behaviour each: names and their text
// forms, serials, validity, extensions, key identifiers, subject alternative
// names, public keys and pin sets, the issuer tests, PKCS #7 bundles and the
// input that is not a certificate.

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/os/SysTime.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "core/time/ZavoraSysTime.h"
#include "doc/xml/ClsXml.h"
#include "pki/asn1/Asn1TestUtil.h"
#include "pki/x509/X509TestUtil.h"
#include "support/TempDir.h"

using zavora::DataBuffer;
using zavora::LogNull;
using zavora::StringBuffer;
using zavora::XString;
using zvtest::Bytes;
using zvtest::CertRef;

namespace {

// Gives each test its own directory with a new P-256 key in k.pem. make() writes c.pem anew on
// every call and returns its DER, so commands that read c.pem see the certificate made last. A
// test that needs an earlier one as a file has to move it away first.
class X509Cert : public ::testing::Test {
protected:
    void SetUp() override {
        (void)zvtest::runIn(m_dir.path(),
                            "openssl ecparam -name prime256v1 -genkey -noout -out k.pem");
    }

    // A self-signed certificate of the EC key, DER.
    Bytes make(const std::string& subj, const std::string& extra = "") {
        (void)zvtest::runIn(m_dir.path(), "openssl req -x509 -new -key k.pem -subj '" + subj +
                                              "' -days 30 " + extra + " -out c.pem");
        return zvtest::firstPemDer(m_dir.file("c.pem"));
    }

    // Commands run inside m_dir, so the file names in them are relative, and their output comes
    // back for tests that parse it.
    std::string run(const std::string& cmd) { return zvtest::runIn(m_dir.path(), cmd); }

    zvtest::TempDir m_dir;
    LogNull m_quiet;
};

// The first flag picks subject or issuer, the second picks "CN=x" or the bare value "x".
std::string dnOf(CertRef& cert, bool subject, bool names) {
    XString dn;
    LogNull log;
    EXPECT_TRUE(cert->dn_getDN(subject, names, dn, log));
    return zvtest::utf8(dn);
}

TEST_F(X509Cert, DnTextForms) {
    struct Case {
        const char* subj;
        const char* extra;
        const char* withNames;
        const char* valuesOnly;
    };
    // Quotes are added around a value with a comma, but not around one that holds quotes itself.
    // An RDN with two values shows only its first, a type without a short name is written as
    // "OID." and its number, and characters such as & and < come out unescaped.
    const Case cases[] = {
        {"/CN=Test CA/O=Example Org/C=US", "", "CN=Test CA, O=Example Org, C=US",
         "Test CA, Example Org, US"},
        {"/O=Widgets, Inc./CN=x", "", "O=\"Widgets, Inc.\", CN=x", "\"Widgets, Inc.\", x"},
        {"/CN=say \"hi\"", "", "CN=say \"hi\"", "say \"hi\""},
        {"/O=c/CN=a+CN=b", "-multivalue-rdn", "O=c, CN=a", "c, a"},
        {"/UID=foo/title=Boss/CN=x", "", "OID.0.9.2342.19200300.100.1.1=foo, Title=Boss, CN=x",
         "foo, Boss, x"},
        {"/emailAddress=a@b.example/serialNumber=42/street=Main/postalCode=123/GN=Ann/CN=x", "",
         "E=a@b.example, SERIALNUMBER=42, STREET=Main, PostalCode=123, G=Ann, CN=x",
         "a@b.example, 42, Main, 123, Ann, x"},
        {"/CN=R&D <lab>", "", "CN=R&D <lab>", "R&D <lab>"},
        {"/", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subj);
        CertRef cert;
        ASSERT_TRUE(cert.load(make(c.subj, c.extra)));
        EXPECT_EQ(dnOf(cert, true, true), c.withNames);
        EXPECT_EQ(dnOf(cert, true, false), c.valuesOnly);
        // The certificates are self-signed, so the issuer text must equal the subject text and
        // isSelfIssued must hold, even for the empty name.
        EXPECT_EQ(dnOf(cert, false, true), c.withNames);
        EXPECT_TRUE(cert->isSelfIssued(m_quiet));
    }
}

TEST_F(X509Cert, AttributeGetters) {
    CertRef cert;
    // The subject has two OU values; the getters are expected to return the first.
    ASSERT_TRUE(cert.load(make("/C=DE/ST=Bavaria/L=Munich/O=Org/OU=first/OU=second/CN=Name/"
                               "emailAddress=who@example.org")));
    struct Case {
        // A pointer to member lets one loop run the subject getters, the issuer getters and
        // getEmailAddress through the same checks.
        bool (zavora::ZavoraX509::*getter)(XString&, zavora::LogBase&);
        const char* value;
    };
    const Case cases[] = {
        {&zavora::ZavoraX509::getSubjectC, "DE"},    {&zavora::ZavoraX509::getIssuerC, "DE"},
        {&zavora::ZavoraX509::getSubjectS, "Bavaria"}, {&zavora::ZavoraX509::getIssuerS, "Bavaria"},
        {&zavora::ZavoraX509::getSubjectL, "Munich"}, {&zavora::ZavoraX509::getIssuerL, "Munich"},
        {&zavora::ZavoraX509::getSubjectO, "Org"},   {&zavora::ZavoraX509::getIssuerO, "Org"},
        {&zavora::ZavoraX509::getSubjectOU, "first"}, {&zavora::ZavoraX509::getIssuerOU, "first"},
        {&zavora::ZavoraX509::getSubjectCN, "Name"}, {&zavora::ZavoraX509::getIssuerCN, "Name"},
        {&zavora::ZavoraX509::getSubjectE, "who@example.org"},
        {&zavora::ZavoraX509::getIssuerE, "who@example.org"},
        {&zavora::ZavoraX509::getEmailAddress, "who@example.org"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        XString out;
        (void)out.appendUtf8("old");
        // The output holds "old" before the call, so an exact match shows that the getters replace
        // the text and do not append.
        EXPECT_TRUE(((*cert).*c.getter)(out, m_quiet));
        EXPECT_EQ(zvtest::utf8(out), c.value);
    }
    XString absent;
    // The subject has no attribute of this type, so the lookup fails and leaves the output empty.
    EXPECT_FALSE(cert->getSubjectPart("2.5.4.12", absent, m_quiet));
    EXPECT_EQ(zvtest::utf8(absent), "");
}

TEST_F(X509Cert, BmpStringValues) {
    // The mask restricts openssl to BMPString, so the values are stored as two-byte units and have
    // to come out as UTF-8. The -utf8 option makes openssl read the -subj text as UTF-8 in the
    // first place.
    m_dir.write("bmp.cnf", "[req]\ndistinguished_name=dn\nstring_mask=MASK:0x800\n[dn]\n");
    CertRef cert;
    ASSERT_TRUE(cert.load(make("/CN=\xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9/O=x",
                               "-utf8 -config bmp.cnf")));
    XString cn;
    EXPECT_TRUE(cert->getSubjectCN(cn, m_quiet));
    EXPECT_EQ(zvtest::utf8(cn), "\xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9");
    EXPECT_EQ(dnOf(cert, true, true), "CN=\xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9, O=x");
}

TEST(X509Names, CommaToSlashForm) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Only ", " before certain attribute names turns into a slash, and only at the first
    // occurrence of that name: in "CN=a, OU=b, OU=c" the second OU keeps its comma. PostalCode is
    // not among these names and keeps its comma too.
    const Case cases[] = {
        {"C=US, O=Org, CN=Name", "C=US/O=Org/CN=Name"},
        {"CN=a, OU=b, OU=c", "CN=a/OU=b, OU=c"},
        {"E=x@y, SERIALNUMBER=1, STREET=s, DC=d, UID=u", "E=x@y/SERIALNUMBER=1/STREET=s/DC=d/UID=u"},
        {"CN=a, PostalCode=1, G=g", "CN=a, PostalCode=1/G=g"},
        {"", ""},
    };
    for (const Case& c : cases) {
        XString dn;
        (void)dn.appendUtf8(c.in);
        zavora::dnCommaToSlashForm(dn);
        EXPECT_EQ(zvtest::utf8(dn), c.out) << c.in;
    }
}

TEST_F(X509Cert, SerialNumbers) {
    struct Case {
        const char* serial;
        const char* hex;
    };
    // The text is the hex of the INTEGER's content bytes, in whole bytes. 0x80 has its top bit
    // set, so DER puts a zero byte before it and the text is 0080; 0xABC needs a leading zero
    // digit and gives 0ABC.
    const Case cases[] = {
        {"1", "01"}, {"0x80", "0080"}, {"0xABC", "0ABC"}, {"0x00FF00", "00FF00"},
        {"0x7FFFFFFFFFFFFFFFFFFF", "7FFFFFFFFFFFFFFFFFFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        CertRef cert;
        ASSERT_TRUE(cert.load(make("/CN=s", std::string("-set_serial ") + c.serial)));
        XString out;
        (void)out.appendUtf8("kept:");
        EXPECT_TRUE(cert->getSerialNumber(out));
        // Unlike the attribute getters, getSerialNumber appends to the text already there.
        EXPECT_EQ(zvtest::utf8(out), std::string("kept:") + c.hex);
    }
}

// The notBefore and notAfter UTCTime texts of a DER certificate, replaced. They are found by
// their bytes, so nothing before them (the serial above all) may look like a UTCTime.
Bytes withValidity(Bytes der, const std::string& notBefore, const std::string& notAfter) {
    int seen = 0;
    // A UTCTime is 17 0D and 13 characters ending in Z, 15 bytes in all. The bound i + 15 <= size
    // keeps der[i + 14] inside the buffer.
    for (size_t i = 0; i + 15 <= der.size() && seen < 2; ++i) {
        if (der[i] == 0x17 && der[i + 1] == 0x0D && der[i + 14] == 'Z') {
            const std::string& t = seen == 0 ? notBefore : notAfter;
            // The new text must also be 13 characters long, as utcTime makes it, because it is
            // written over the old one and the DER lengths around it stay the same. The signature
            // is not renewed, so the result is only fit for tests of the dates.
            std::copy(t.begin(), t.end(), der.begin() + static_cast<long>(i) + 2);
            ++seen;
            // Together with the loop's own ++i this steps over all 15 bytes of the element just
            // replaced.
            i += 14;
        }
    }
    // Fewer than two finds would mean that a date was left as openssl wrote it, for instance as a
    // GeneralizedTime.
    EXPECT_EQ(seen, 2);
    return der;
}

// Writes the time in UTC with a two-digit year: 0 gives "700101000000Z".
std::string utcTime(time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02dZ", tm.tm_year % 100, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

TEST_F(X509Cert, ValidityAndExpiry) {
    // GeneralizedTime after 2049 against openssl's reading of the date.
    CertRef longLived;
    // The extra options come after make()'s own -days 30, so the later value counts. 20000 days
    // are more than 54 years, which puts notAfter beyond 2049.
    ASSERT_TRUE(longLived.load(make("/CN=long", "-days 20000")));
    const std::string end = run("openssl x509 -in c.pem -noout -enddate");
    // Zeroed first, because strptime sets only the fields that its format names.
    struct tm tm = {};
    ASSERT_NE(strptime(end.c_str(), "notAfter=%b %d %H:%M:%S %Y GMT", &tm), nullptr) << end;
    zavora::ZavoraSysTime t;
    // false asks for notAfter, true for notBefore.
    ASSERT_TRUE(longLived->getValidityTime(false, t, m_quiet));
    // timegm reads the fields as UTC, which matches the GMT that openssl prints; mktime would
    // apply the local time zone.
    EXPECT_EQ(t.toUnixTime64(), static_cast<int64_t>(timegm(&tm)));
    // Makes sure the case is worth its name: certificates use UTCTime for dates through 2049 and
    // GeneralizedTime after that.
    EXPECT_GE(t.m_year, 2050);
    EXPECT_FALSE(longLived->isExpired(m_quiet));

    // A fixed serial: withValidity finds the times by their bytes, and a random 20-byte serial
    // now and then holds 17 0D with a 'Z' 14 bytes on, which it would take for notBefore.
    const Bytes base = make("/CN=bounds", "-set_serial 0x0102");
    const time_t day = 86400;
    struct Case {
        const char* what;
        time_t notBefore;
        time_t notAfter;
        bool expired;
    };
    // A bound equal to the current second is inside. The second may turn
    // while a case runs: such a run is tried again. The second is read from
    // the clock the certificate code reads (time() is a coarser clock that
    // can still show the second before).
    const auto clockNow = [] {
        return static_cast<time_t>(zavora::os::currentUnixSeconds(nullptr));
    };
    for (int attempt = 0; attempt < 5; ++attempt) {
        const time_t now = clockNow();
        // The cases are built anew in each attempt, since their bounds are offsets from this
        // attempt's now.
        const Case cases[] = {
            {"inside", now - day, now + day, false},
            {"notAfter is now", now - day, now, false},
            {"notBefore is now", now, now + day, false},
            {"ended a second ago", now - day, now - 1, true},
            {"starts in a second", now + 1, now + day, true},
        };
        bool stable = true;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            CertRef cert;
            ASSERT_TRUE(cert.load(withValidity(base, utcTime(c.notBefore), utcTime(c.notAfter))));
            const bool expired = cert->isExpired(m_quiet);
            // The clock is read again before the result is judged. If it has moved on, "notAfter
            // is now" may already have expired, so the result is dropped and the whole set starts
            // over.
            if (clockNow() != now) {
                stable = false;
                break;
            }
            EXPECT_EQ(expired, c.expired);
        }
        if (stable) {
            break;
        }
    }

    // An object without a certificate has no readable validity: expired.
    CertRef none;
    zvtest::RecordingLog log;
    EXPECT_TRUE(none->isExpired(log));
    EXPECT_FALSE(none->getValidityTime(true, t, log));
    EXPECT_NE(log.text().find("Failed to get X509 certificate Valid-From date/timme"),
              std::string::npos);
}

TEST_F(X509Cert, ExtensionsAndKeyIdentifiers) {
    CertRef cert;
    ASSERT_TRUE(cert.load(make("/CN=ext", "-addext basicConstraints=critical,CA:TRUE,pathlen:2")));
    StringBuffer xml;
    EXPECT_TRUE(cert->getExtensionValue("2.5.29.19", xml, m_quiet));
    // The value comes back as XML with the integer in hex bytes, so pathlen 2 reads 02. The
    // critical flag belongs to the extension around the value and does not show up here.
    EXPECT_EQ(zvtest::strOf(xml), "<sequence><bool>1</bool><int>02</int></sequence>");
    // The certificate lacks this extension. The call fails and also clears the XML left from the
    // call before.
    EXPECT_FALSE(cert->getExtensionValue("2.5.29.31", xml, m_quiet));
    EXPECT_EQ(zvtest::strOf(xml), "");

    const std::string text = run("openssl x509 -in c.pem -noout -ext subjectKeyIdentifier");
    std::string expected;
    // openssl prints a heading line and then hex pairs separated by colons. Skipping the first
    // line and keeping only hex digits leaves the bare identifier.
    for (char ch : text.substr(text.find('\n') + 1)) {
        if (isxdigit(static_cast<unsigned char>(ch))) {
            expected += ch;
        }
    }
    StringBuffer ski;
    ASSERT_TRUE(cert->getSubjectKeyIdentifier(ski, m_quiet));
    // The getter returns base64, so it is decoded and written as hex to compare with openssl's
    // output.
    DataBuffer bytes;
    (void)bytes.appendEncoded(ski.getString(), "base64");
    StringBuffer hex;
    (void)bytes.encodeHex(hex);
    EXPECT_EQ(zvtest::strOf(hex), expected);

    // An authority key identifier that names only the issuer and serial.
    CertRef dirOnly;
    m_dir.write("aki.cnf", "[x]\nauthorityKeyIdentifier=issuer:always\n"
                           "subjectKeyIdentifier=hash\n");
    ASSERT_TRUE(dirOnly.load(make("/CN=issuer only", "-extensions x -config aki.cnf")));
    zvtest::RecordingLog log;
    StringBuffer aki;
    // Without a key identifier in the extension the call fails and logs the extension's XML for
    // diagnosis.
    EXPECT_FALSE(dirOnly->getAuthorityKeyIdentifier(aki, log));
    EXPECT_NE(log.text().find("data: authKeyIdXml = "), std::string::npos);
}

TEST_F(X509Cert, SubjectAltNames) {
    struct Case {
        const char* san;  // null: no extension
        bool ok;
        const char* text;
    };
    // Two or more DNS names are listed with commas and win over an e-mail address, but a single
    // DNS name gives way to one. An extension with only an IP address yields nothing and fails, as
    // does a missing extension.
    const Case cases[] = {
        {"DNS:a.example,DNS:b.example", true, "a.example,b.example"},
        {"email:x@y.example", true, "x@y.example"},
        {"DNS:a.example,email:x@y.example", true, "x@y.example"},
        {"DNS:a.example,DNS:b.example,email:x@y.example", true, "a.example,b.example"},
        {"IP:127.0.0.1", false, ""},
        {nullptr, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.san != nullptr ? c.san : "none");
        CertRef cert;
        ASSERT_TRUE(cert.load(make(
            "/CN=san", c.san != nullptr ? std::string("-addext subjectAltName=") + c.san : "")));
        zvtest::RecordingLog log;
        XString out;
        EXPECT_EQ(cert->getRfc822Name(out, log), c.ok);
        EXPECT_EQ(zvtest::utf8(out), c.text);
        // The two messages are expected only when the extension is there but has no usable name.
        if (c.san != nullptr && !c.ok) {
            EXPECT_NE(log.text().find("error: Unexpected SubjectAltName"), std::string::npos);
            EXPECT_NE(log.text().find("data: SubjectAltNameXml = "), std::string::npos);
        }
        // Without an emailAddress attribute the e-mail comes from here.
        XString email;
        // The subject is just /CN=san, so getEmailAddress falls back to the alternative names and
        // must agree with getRfc822Name, even where that gives DNS names.
        EXPECT_EQ(cert->getEmailAddress(email, log), c.ok);
        EXPECT_EQ(zvtest::utf8(email), c.text);
    }

    CertRef other;
    ASSERT_TRUE(other.load(make("/CN=upn", "-addext 'subjectAltName=otherName:"
                                           "1.3.6.1.4.1.311.20.2.3;UTF8:user@example,DNS:x'")));
    XString listing;
    // For an otherName entry the output is an XML document, not a comma list, so it is parsed here
    // before it is checked.
    ASSERT_TRUE(other->getRfc822Name(listing, m_quiet));
    zavora::ClsXml* xml = zavora::ClsXml::createNew();
    ASSERT_TRUE(xml->loadXmlSb(*listing.getUtf8Sb(), true, m_quiet));
    EXPECT_TRUE(xml->tagEquals("SubjectAltName"));
    // The DNS name beside the otherName gets no child of its own.
    EXPECT_EQ(xml->getNumChildren(), 1);
    StringBuffer type;
    StringBuffer oid;
    EXPECT_TRUE(xml->getChildContentSb("name|type", type, false));
    EXPECT_TRUE(xml->getChildContentSb("name|oid", oid, false));
    EXPECT_EQ(zvtest::strOf(type), "oid");
    EXPECT_EQ(zvtest::strOf(oid), "1.3.6.1.4.1.311.20.2.3");
    // createNew returned a counted reference, and no guard object holds this one.
    xml->decRefCountChecked();
}

TEST_F(X509Cert, PublicKeyForms) {
    // EC: the whole SubjectPublicKeyInfo.
    CertRef ec;
    ASSERT_TRUE(ec.load(make("/CN=ec")));
    (void)run("openssl x509 -in c.pem -pubkey -noout | openssl pkey -pubin -outform DER -out "
              "spki.der");
    DataBuffer key;
    ASSERT_TRUE(ec->x509_getPublicKey(key, m_quiet));
    EXPECT_EQ(zvtest::hexOfDb(key), zvtest::toHex(zvtest::bytesOf(
                                        zvtest::TempDir::read(m_dir.file("spki.der")))));

    // RSA: the PKCS #1 RSAPublicKey, the same on a second call.
    (void)run("openssl req -x509 -new -newkey rsa:1024 -nodes -keyout r.pem -subj /CN=rsa "
              "-days 1 -out rc.pem && openssl x509 -in rc.pem -pubkey -noout | "
              "openssl rsa -pubin -RSAPublicKey_out -outform DER -out rsapub.der");
    CertRef rsa;
    // This certificate has its own RSA key, not the fixture's EC key, so it is loaded from rc.pem
    // and not made with make().
    ASSERT_TRUE(rsa.load(zvtest::firstPemDer(m_dir.file("rc.pem"))));
    const std::string expected =
        zvtest::toHex(zvtest::bytesOf(zvtest::TempDir::read(m_dir.file("rsapub.der"))));
    for (int i = 0; i < 2; ++i) {
        (void)key.appendStr("old");
        // The buffer still holds earlier bytes plus "old", so each pass also shows that the output
        // is replaced.
        ASSERT_TRUE(rsa->x509_getPublicKey(key, m_quiet));
        EXPECT_EQ(zvtest::hexOfDb(key), expected);
    }
}

TEST_F(X509Cert, PinSets) {
    CertRef cert;
    ASSERT_TRUE(cert.load(make("/CN=pinned")));
    // Strips the line end that the commands print, which would otherwise become part of the pin.
    auto trimmed = [](std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
            s.pop_back();
        }
        return s;
    };
    // Turns the certificate's public key into SubjectPublicKeyInfo DER, the bytes that a pin is
    // the digest of. It ends in a pipe so that each digest command can be added directly.
    const std::string pipe =
        "openssl x509 -in c.pem -pubkey -noout | openssl pkey -pubin -outform DER | ";
    const std::string pin =
        trimmed(run(pipe + "openssl dgst -sha256 -binary | base64"));
    const std::string sha1Pin = trimmed(run(pipe + "openssl dgst -sha1 -binary | base64"));
    std::string hexPin = trimmed(run(pipe + "openssl dgst -sha256 -hex"));
    // openssl prints a label before the hex digest, so only the part after the last space is kept.
    // If there were no space, rfind gives npos, npos + 1 wraps to 0 and the whole text stays.
    hexPin = hexPin.substr(hexPin.rfind(' ') + 1);
    std::string upperHex = hexPin;
    for (char& ch : upperHex) {
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    }
    // Base64 is case-sensitive, so folding the letters gives another value, which must not match.
    // The upper-case hex above is still the same digest and must match.
    std::string lowerPin = pin;
    for (char& ch : lowerPin) {
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    }
    struct Case {
        std::string pinSet;
        bool match;
        const char* error;  // null: none
    };
    // A pin set is a hash name, an encoding name and then one or more pins, separated by commas.
    // One matching pin is enough, so AAAA before the right one does no harm. Blanks around the
    // parts are ignored, but quotes count as part of the pin, and fewer than three parts is an
    // error of its own.
    const Case cases[] = {
        {"sha256, base64, " + pin, true, nullptr},
        {"sha256,base64,AAAA," + pin, true, nullptr},
        {" sha256 , base64 ,  " + pin + "  ", true, nullptr},
        {"sha256, base64, \"" + pin + "\"", false, "No SPKI pinning match found."},
        {"sha1, base64, " + sha1Pin, true, nullptr},
        {"sha256, hex, " + upperHex, true, nullptr},
        {"sha256, HEX, " + hexPin, true, nullptr},
        {"sha256, hexlower, " + upperHex, true, nullptr},
        {"sha256, base64, " + lowerPin, false, "No SPKI pinning match found."},
        {"sha256, base64, " + sha1Pin, false, "No SPKI pinning match found."},
        {"sha256, base64", false, "Not enough strings in the pinset."},
        {"", false, "Not enough strings in the pinset."},
        {"sha256, nosuchencoding, " + pin, false, "No SPKI pinning match found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pinSet);
        XString set;
        (void)set.appendUtf8(c.pinSet.c_str());
        zvtest::RecordingLog log;
        EXPECT_EQ(cert->matchesPinSet(set, log), c.match);
        const std::vector<std::string> errors = zvtest::errorLines(log);
        if (c.error == nullptr) {
            EXPECT_TRUE(errors.empty()) << log.text();
        } else {
            ASSERT_FALSE(errors.empty());
            // Only the last line is compared, since other errors may be logged before the final
            // verdict.
            EXPECT_EQ(errors.back(), c.error);
        }
    }
    XString hexFp;
    EXPECT_TRUE(cert->getSpkiFingerprint(StringBuffer("sha256"), StringBuffer("hexlower"), hexFp,
                                         m_quiet));
    EXPECT_EQ(zvtest::utf8(hexFp), hexPin);
}

TEST_F(X509Cert, IssuerTests) {
    // Two authorities of the same name with different keys, and leaves of
    // the first with and without an authority key identifier.
    m_dir.write("ext.cnf",
                "[aki]\nauthorityKeyIdentifier=keyid\n[none]\nsubjectKeyIdentifier=none\n"
                "authorityKeyIdentifier=none\n");
    (void)run(
        "openssl ecparam -name prime256v1 -genkey -noout -out k2.pem && "
        "openssl req -x509 -new -key k.pem -subj '/CN=Same CA' -days 1 -set_serial 0x1234 "
        "-out ca1.pem && "
        "openssl req -x509 -new -key k2.pem -subj '/CN=Same CA' -days 1 -out ca2.pem && "
        "openssl req -new -key k2.pem -subj /CN=leaf -out leaf.csr && "
        "openssl x509 -req -in leaf.csr -CA ca1.pem -CAkey k.pem -set_serial 7 -days 1 "
        "-extfile ext.cnf -extensions aki -out withAki.pem && "
        "openssl x509 -req -in leaf.csr -CA ca1.pem -CAkey k.pem -set_serial 8 -days 1 "
        "-extfile ext.cnf -extensions none -out plain.pem && "
        "openssl req -x509 -new -key k.pem -subj '/CN=Serial CA/serialNumber=1234' -days 1 "
        "-set_serial 0x1234 -out serialCa.pem && "
        "openssl req -x509 -new -key k.pem -subj '/CN=Serial CA/serialNumber=9999' -days 1 "
        "-set_serial 0x1234 -out otherSerialCa.pem && "
        "openssl x509 -req -in leaf.csr -CA serialCa.pem -CAkey k.pem -set_serial 9 -days 1 "
        "-extfile ext.cnf -extensions none -out serialLeaf.pem && "
        "openssl x509 -req -in leaf.csr -CA otherSerialCa.pem -CAkey k.pem -set_serial 10 "
        "-days 1 -extfile ext.cnf -extensions none -out otherSerialLeaf.pem");
    // An ASSERT in a lambda returns from the lambda alone, so the name in the message shows which
    // file failed while the remaining loads still run.
    auto load = [&](CertRef& c, const char* name) {
        ASSERT_TRUE(c.load(zvtest::firstPemDer(m_dir.file(name)))) << name;
    };
    CertRef ca1, ca2, withAki, plain, serialCa, serialLeaf, otherSerialLeaf;
    load(ca1, "ca1.pem");
    load(ca2, "ca2.pem");
    load(withAki, "withAki.pem");
    load(plain, "plain.pem");
    load(serialCa, "serialCa.pem");
    load(serialLeaf, "serialLeaf.pem");
    load(otherSerialLeaf, "otherSerialLeaf.pem");
    struct Case {
        const char* what;
        // References, because the table only points at the certificates loaded above, which have
        // to outlive it.
        CertRef& cert;
        CertRef& candidate;
        bool issued;
    };
    // Key identifiers decide when the leaf has one, which is how ca2 is told from ca1 despite the
    // equal name. Without one, the issuer's CN is compared, so ca2 passes for plain although ca1's
    // key signed it: the test looks at names and identifiers, not at signatures. If the issuer
    // name has a serialNumber, it must also equal the candidate's own serial, so 1234 matches
    // 0x1234 and 9999 does not.
    const Case cases[] = {
        {"key ids agree", withAki, ca1, true},
        {"key ids differ, names agree", withAki, ca2, false},
        {"no key id: issuer CN", plain, ca2, true},
        {"no key id: issuer CN differs", plain, serialCa, false},
        {"issuer serialNumber equals the candidate's serial", serialLeaf, serialCa, true},
        {"issuer serialNumber differs from the candidate's serial", otherSerialLeaf, serialCa,
         false},
        {"self-issued", ca1, ca1, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.cert->isIssuedBy(*c.candidate, m_quiet), c.issued) << c.what;
    }
    EXPECT_TRUE(ca1->isSelfIssued(m_quiet));
    EXPECT_FALSE(plain->isSelfIssued(m_quiet));
}

TEST_F(X509Cert, TrustedRootKeyComparison) {
    const Bytes own = make("/CN=Root");
    (void)run("openssl ecparam -name prime256v1 -genkey -noout -out k2.pem && "
              "openssl req -x509 -new -key k2.pem -subj /CN=Root -days 1 -out other.pem");
    // Has the same subject as the first certificate, so only a comparison of the keys can tell
    // them apart.
    const Bytes sameNameOtherKey = zvtest::firstPemDer(m_dir.file("other.pem"));
    CertRef cert;
    ASSERT_TRUE(cert.load(own));
    struct Case {
        const char* what;
        Bytes root;
        bool match;
        const char* message;
    };
    const Case cases[] = {
        {"same key", own, true,
         "info: The public key was successfully validated against the public key of the "
         "explicitly trusted root cert."},
        {"other key", sameNameOtherKey, false,
         "error: The public key of the root cert in the chain is not the same as the public key "
         "of the explicitly trusted root cert."},
        {"not a certificate", zvtest::fromHex("020101"), false,
         "error: Failed to load root certificate DER."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DataBuffer der;
        zvtest::fill(der, c.root);
        zvtest::RecordingLog log;
        EXPECT_EQ(cert->matchesTrustedRootKey(der, log), c.match);
        // The outcome is logged in both directions, success as an info line and failure as an
        // error line.
        EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    }
}

TEST_F(X509Cert, Pkcs7BundleLoadsItsFirstCertificate) {
    // Only the first certificate's bytes are kept for the comparison. Each c.pem is moved away
    // before the next make() overwrites it, and the third can stay under that name.
    const Bytes first = make("/CN=first");
    (void)run("mv c.pem first.pem");
    (void)make("/CN=second");
    (void)run("mv c.pem second.pem");
    (void)make("/CN=third");
    (void)run("openssl crl2pkcs7 -nocrl -certfile first.pem -certfile second.pem -certfile c.pem "
              "-outform DER -out bundle.p7b");
    CertRef cert;
    zvtest::RecordingLog log;
    ASSERT_TRUE(cert.load(zvtest::bytesOf(zvtest::TempDir::read(m_dir.file("bundle.p7b"))), log))
        << log.text();
    DataBuffer der;
    ASSERT_TRUE(cert->getDer(der));
    // getDer must return the single certificate and not the bundle it was loaded from.
    EXPECT_EQ(zvtest::hexOfDb(der), zvtest::toHex(first));
    EXPECT_EQ(dnOf(cert, true, true), "CN=first");
}

TEST_F(X509Cert, InputThatIsNoCertificateIsRefused) {
    // A CRL and a certificate request made by openssl, and smaller shapes.
    m_dir.write("ca.cnf",
                "[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\ndefault_md=sha256\n"
                "default_crl_days=1\n");
    (void)make("/CN=crl issuer");
    (void)run("touch index.txt && openssl ca -config ca.cnf -gencrl -keyfile k.pem -cert c.pem "
              "-out crl.pem && openssl crl -in crl.pem -outform DER -out crl.der && "
              "openssl req -new -key k.pem -subj /CN=req -outform DER -out req.der");
    struct Case {
        const char* what;
        Bytes der;
        const char* error;
    };
    // A CRL and a request are, like a certificate, a SEQUENCE of three parts, so counting the
    // outer parts is not enough to refuse them; the three NULLs make the same point. The
    // ContentInfo holds nothing but its type OID and fails in the PKCS #7 path with a message of
    // its own. The last two inputs already fail when the DER is read.
    const Case cases[] = {
        {"INTEGER", zvtest::fromHex("020105"), "DER is not an X.509 certificate."},
        {"CRL", zvtest::bytesOf(zvtest::TempDir::read(m_dir.file("crl.der"))),
         "DER is not an X.509 certificate."},
        {"certificate request", zvtest::bytesOf(zvtest::TempDir::read(m_dir.file("req.der"))),
         "DER is not an X.509 certificate."},
        {"SEQUENCE of three NULLs", zvtest::fromHex("3006050005000500"),
         "DER is not an X.509 certificate."},
        {"ContentInfo without certificates", zvtest::fromHex("300b06092a864886f70d010702"),
         "Unrecognized PKCS7 cert format."},
        {"not DER", zvtest::fromHex("ff"), "Failed to convert DER to XML."},
        {"nothing", Bytes(), "Failed to convert DER to XML."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CertRef cert;
        zvtest::RecordingLog log;
        EXPECT_FALSE(cert.load(c.der, log));
        const std::vector<std::string> errors = zvtest::errorLines(log);
        ASSERT_FALSE(errors.empty());
        // The last error line is the one that names the reason; earlier lines may come from steps
        // before it.
        EXPECT_EQ(errors.back(), c.error);
    }
}

}  // namespace
