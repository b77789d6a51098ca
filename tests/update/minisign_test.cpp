/*
 * Tests the minisign helpers: keyIdText prints an 8-byte key id, and parsePublicKey and
 * parseSignature read key and signature files into their structs. Each parser returns an empty
 * string on success, or a text naming what is wrong, and the tests match those texts exactly.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>

#include <string>

namespace k7q {
namespace {

// The bytes are read from last to first, so 00 F9 14 6A 56 27 23 52 prints with its leading zero
// dropped; no bytes at all print as "0".
TEST(Minisign, KeyIdsReadAsMinisignPrintsThem) {
    // minisign prints the little-endian id in hex without leading zeros.
    EXPECT_EQ(keyIdText({0x52, 0x23, 0x27, 0x56, 0x6A, 0x14, 0xF9, 0x00}), "F9146A56272352");
    EXPECT_EQ(keyIdText({0x5B, 0xA7, 0x44, 0xCB, 0x92, 0x1C, 0x97, 0xEA}), "EA971C92CB44A75B");
    EXPECT_EQ(keyIdText({}), "0");
}

TEST(Minisign, MalformedFilesAreNamedByWhatIsWrong) {
    // A public key, its matching signature and the global signature, kept as base64 text.
    const std::string key = "RWRbp0TLkhyX6rgso8YITF6+FIxLqOP0jitVXhctYOSyuxbuBMd0Emis";
    const std::string sig =
        "RURbp0TLkhyX6sT4NQmOReRgNC7k+M2TQQRQizs23AZJ+StXC9DcGF4aTylWzuIWKhhsSiqpNEMWy51QE1prDYIOLp4tCQQzlgQ=";
    const std::string global = "SprYwY/1vDUxzDhBhaOQvGoGRLtPKudl23cULog76oNFc5YnbqxfiZBEQTf1zBLkQth7PnyM8rxNHYZCk1obAw==";
    MinisignKey k;
    // A comment line and a key line, here ending in CRLF, parse without error; the id read matches
    // the second id above.
    EXPECT_EQ(parsePublicKey("untrusted comment: k\r\n" + key + "\r\n", k), "");
    EXPECT_EQ(keyIdText(k.id), "EA971C92CB44A75B");
    EXPECT_EQ(parsePublicKey(key + "\n", k), "not two lines");
    EXPECT_EQ(parsePublicKey("comment\n" + key + "\n", k), "no \"untrusted comment:\" line");
    // One extra character makes the key line fail to decode to 42 bytes.
    EXPECT_EQ(parsePublicKey("untrusted comment: k\n" + key + "A\n", k), "the key line is no base64 key of 42 bytes");

    MinisignSignature s;
    // The four lines are: the untrusted comment, the signature, the trusted comment and the global
    // signature; the text after the "trusted comment: " prefix is kept.
    EXPECT_EQ(parseSignature("untrusted comment: s\n" + sig + "\ntrusted comment: rel 1\n" + global + "\n", s), "");
    EXPECT_TRUE(s.prehashed);
    EXPECT_EQ(s.trustedComment, "rel 1");
    EXPECT_EQ(parseSignature("untrusted comment: s\n" + sig + "\nrel 1\n" + global + "\n", s),
              "no \"trusted comment:\" line");
    // Cutting the first four characters leaves a global signature that no longer decodes to 64
    // bytes.
    EXPECT_EQ(parseSignature("untrusted comment: s\n" + sig + "\ntrusted comment: rel 1\n" + global.substr(4) + "\n", s),
              "the last line is no base64 signature of 64 bytes");
    // A public key where the signature belongs: too short for one.
    EXPECT_EQ(parseSignature("untrusted comment: s\n" + key + "\ntrusted comment: rel 1\n" + global + "\n", s),
              "the signature line is no base64 signature of 74 bytes");
}

}  // namespace
}  // namespace k7q
