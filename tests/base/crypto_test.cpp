#include "base/crypto.h"

#include <gtest/gtest.h>

#include <string_view>

namespace zel::crypto {
namespace {

std::span<const std::uint8_t> B(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Crypto, HmacSha256MatchesTheRfc4231Vectors) {
  EXPECT_EQ(HexEncode(HmacSha256(B("Jefe"), B("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block is hashed first (test case 6).
  const std::string long_key(131, '\xaa');
  EXPECT_EQ(HexEncode(HmacSha256(B(long_key), B("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_NE(HmacSha256(B(""), B("x")), HmacSha256(B("k"), B("x")));
}

}  // namespace
}  // namespace zel::crypto
