/*
 * Pins the two static lookups between encoding ids and names. Each row of the first table must map
 * both ways, and looser spellings must reach the same ids. The lookups differ on unknown input: an
 * unknown id becomes "base64", an unknown name becomes 0.
 */
#include <gtest/gtest.h>

#include <string>

#include "encoding/codec/clsEncode.h"

using zavora::_clsEncode;

TEST(clsEncode, IdTableBothWays) {
    struct Entry {
        int id;
        const char* name;
    } table[] = {
        {1, "base64"},       {2, "qp"},           {3, "hex"},          {4, "url"},
        {6, "ansi"},         {7, "base32"},       {8, "uu"},           {10, "modBase64"},
        {11, "url_rfc1738"}, {12, "url_rfc2396"}, {13, "url_rfc3986"}, {14, "url_oauth"},
        {15, "q"},           {16, "b"},           {17, "base58"},      {18, "fingerprint"},
        {19, "decimal"},     {20, "base64url"},   {21, "eda"},         {22, "json"},
        {23, "declist"},     {24, "base64_mime"}, {25, "hexlower"},    {26, "ascii85"},
    };
    for (const auto& e : table) {
        EXPECT_STREQ(_clsEncode::encodingName(e.id), e.name);
        EXPECT_EQ(_clsEncode::encodingIdFromName(e.name), e.id) << e.name;
    }
    // 0, 5 and 9 are holes in the table, while 27, 99 and -1 lie outside it.
    for (int id : {0, 5, 9, 27, 99, -1}) {
        EXPECT_STREQ(_clsEncode::encodingName(id), "base64") << id;
    }
}

TEST(clsEncode, NameVariants) {
    struct Case {
        const char* name;
        int id;
    } cases[] = {
        {"BASE64URL", 20},
        {"base-64 mime", 24},
        {"Base 64", 1},
        {"hex_lower", 25},
        {"hex-lower", 25},
        {"HEX", 3},
        {"Thumbprint", 18},
        {"us-ascii", 6},
        {"ASCII", 6},
        {"quoted-printable", 2},
        {"URL_RFC3986", 13},
        {"urlencoded", 4},
        {"Q", 15},
        {"JSON-escaped", 22},
        {"xuux", 8},
        {"dec", 19},
        {"base-32", 7},
        {"nothing-like-it", 0},
        {"", 0},
        {nullptr, 1},
    };
    // "xuux" gives 8, so a name need not match as a whole. A null name means 1 but an empty one 0,
    // and null is replaced in the message because it must not be streamed as text.
    for (const auto& c : cases) {
        EXPECT_EQ(_clsEncode::encodingIdFromName(c.name), c.id) << (c.name ? c.name : "(null)");
    }
}
