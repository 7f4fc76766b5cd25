#include "base/encoding.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

TEST(Base64, RoundTripsAllLengths) {
  std::string s;
  for (int i = 0; i < 20; ++i) {
    auto enc = Base64Encode(AsBytes(s));
    auto dec = Base64Decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(AsText(*dec), s);
    s.push_back(static_cast<char>(i * 37));
  }
  EXPECT_EQ(Base64Encode(AsBytes("foob")), "Zm9vYg==");
}

TEST(Base64, IgnoresLineBreaksAnywhere) {
  auto dec = Base64Decode("Zm9v\r\nYm\nFy");
  ASSERT_TRUE(dec);
  EXPECT_EQ(AsText(*dec), "foobar");
}

TEST(Base64, RefusesNonStandardForms) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      // Padding missing: the cut-off quantum's start is named.
      {"Zm9vYg", "illegal base64 data at input byte 4"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Z", "illegal base64 data at input byte 0"},
      {"Zm9v\nY\r\nm", "illegal base64 data at input byte 5"},
      {"Zm9vYg=", "illegal base64 data at input byte 7"},   // padding short
      {"Zm9v-_==", "illegal base64 data at input byte 4"},  // URL-safe alphabet
      {"Zm9vYg==Zm9v", "illegal base64 data at input byte 8"},
      {"Zm 9v", "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Base64Decode(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(Base64, AcceptsSetBitsBeforeThePadding) {
  // "Zg==" and "Zm8=" are the canonical forms; other encoders leave the
  // unused low bits set.
  for (const char* in : {"Zg==", "Zh==", "Zv=="}) EXPECT_EQ(AsText(*Base64Decode(in)), "f") << in;
  for (const char* in : {"Zm8=", "Zm9=", "Zm\n9="}) EXPECT_EQ(AsText(*Base64Decode(in)), "fo") << in;
}

TEST(Hex, LowerCase) {
  const std::uint8_t b[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(HexEncode(b), "00abff");
}

}  // namespace
}  // namespace zel
