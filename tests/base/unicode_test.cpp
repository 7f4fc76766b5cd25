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
}  // namespace zel
