#include "base/unicode.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

TEST(UnicodeTest, ToLowerCoversTheCommonScripts) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Alice", "alice"},
      {"ÀÉÎÕÜÝÞ", "àéîõüýþ"},  // Latin-1
      {"×÷ß", "×÷ß"},          // no case
      {"ĀĞŁŒŸŽ", "āğłœÿž"},    // Latin Extended-A, Ÿ -> ÿ back in Latin-1
      {"İ", "i"},              // simple mapping, no combining dot
      {"ΑΒΓΣΩΆΏ", "αβγσωάώ"},  // Greek
      {"ЖЁЎЯ", "жёўя"},        // Cyrillic, both blocks
      {"ѠҐӁԀ", "ѡґӂԁ"},        // Cyrillic pairs
      {"ԱՖ", "աֆ"},            // Armenian
      {"ＡＢ", "ａｂ"},        // full width
      {"𐐀", "𐐨"},              // Deseret, four bytes
      {"a\xff"
       "B",
       "a\xEF\xBF\xBD"
       "b"},  // an invalid byte becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

TEST(UnicodeTest, EqualFoldUsesSimpleFolding) {
  EXPECT_TRUE(EqualFold("DB1", "db1"));
  EXPECT_TRUE(EqualFold("ΣΊΣΥΦΟΣ", "σίσυφος"));
  EXPECT_TRUE(EqualFold("ς", "Σ"));       // final sigma folds to sigma
  EXPECT_TRUE(EqualFold("\u212A", "k"));  // Kelvin sign
  EXPECT_TRUE(EqualFold("ſ", "S"));
  EXPECT_TRUE(EqualFold("ẞ", "ß"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("ß", "ss"));  // full folding is not used
  EXPECT_FALSE(EqualFold("ı", "I"));
  EXPECT_FALSE(EqualFold("db1", "db10"));
  EXPECT_FALSE(EqualFold("db1", "db"));
}

}  // namespace
TEST(UnicodeTest, IsFormatRuneNamesTheInvisibleCharacters) {
  for (char32_t r : {0x00AD, 0x061C, 0x180E, 0x200B, 0x200D, 0x200E, 0x200F, 0x2028,  0x2029,  0x202A,
                     0x202E, 0x2060, 0x2064, 0x2066, 0x2069, 0xFEFF, 0xFFF9, 0xE0001, 0xE0041, 0xE007F}) {
    SCOPED_TRACE(static_cast<unsigned>(r));
    EXPECT_TRUE(IsFormatRune(r));
  }
  // Their neighbours, and visible text, are not.
  for (char32_t r : {0x0041, 0x00AC, 0x00AE, 0x00E9, 0x200A, 0x2010, 0x2027, 0x202F, 0x2065, 0x2070, 0xFEFE, 0xFF00,
                     0x1F511, 0xE0000, 0xE0080}) {
    SCOPED_TRACE(static_cast<unsigned>(r));
    EXPECT_FALSE(IsFormatRune(r));
  }
}

}  // namespace zel
