// The one principal of a certificate names the login and the canonical host.

#include "protocol/principal.h"

#include <gtest/gtest.h>

#include <string>

namespace zel::protocol {
namespace {

TEST(CanonicalHostName, LowerCaseWithoutOneTrailingDot) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"db1", "db1"},
      {"DB1.Example.COM", "db1.example.com"},
      {"db1.example.com.", "db1.example.com"},
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"fe80::1:AB", "fe80::1:ab"},
      {"build_box-2", "build_box-2"},
      {"", nullptr},
      {".", nullptr},
      {"db1..", nullptr},
      {".db1", nullptr},
      {"db1..example", nullptr},
      {"-db1", nullptr},
      {"db1 ", nullptr},
      {"db1,db2", nullptr},
      {"alice@db1", nullptr},
      {"db1\n", nullptr},
      {"d\xc3\xa9", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = CanonicalHostName(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << *got;
      EXPECT_TRUE(got.error().Text().starts_with("invalid host name \"")) << got.error().Text();
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_TRUE(CanonicalHostName(std::string(253, 'a')));
  EXPECT_FALSE(CanonicalHostName(std::string(254, 'a')));
  EXPECT_TRUE(CanonicalHostName(std::string(253, 'a') + "."));
}

TEST(LoginPrincipal, JoinsTheLoginAndTheCanonicalHost) {
  EXPECT_EQ(*LoginPrincipal("root", "DB1."), "root@db1");
  EXPECT_EQ(*LoginPrincipal("Alice.B", "127.0.0.1"), "Alice.B@127.0.0.1");
  for (const char* login : {"", "a@b", "a,b", "a b", "a\tb"}) {
    SCOPED_TRACE(login);
    auto got = LoginPrincipal(login, "db1");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().starts_with("invalid login ")) << got.error().Text();
  }
  EXPECT_FALSE(LoginPrincipal("root", "db1,db2"));
}

}  // namespace
}  // namespace zel::protocol
