#include "protocol/ssh_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "support/testdata.h"

namespace zel::protocol {
namespace {

Bytes Hex(std::string_view hex) { return zel::testing::FromHex(hex); }

// Mpint vectors from RFC 4251 section 5 (value as an unsigned magnitude).
TEST(SSHWire, WritesTheRFCForms) {
  struct Case {
    std::string_view name;
    void (*write)(SSHWriter&);
    std::string_view want;
  };
  const Case cases[] = {
      {"u32", [](SSHWriter& w) { w.U32(0x01020304); }, "01020304"},
      {"u64", [](SSHWriter& w) { w.U64(0x0102030405060708); }, "0102030405060708"},
      {"string", [](SSHWriter& w) { w.String("testing"); }, "0000000774657374696e67"},
      {"mpint zero", [](SSHWriter& w) { w.Mpint({}); }, "00000000"},
      {"mpint zero bytes", [](SSHWriter& w) { w.Mpint(Hex("0000")); }, "00000000"},
      {"mpint", [](SSHWriter& w) { w.Mpint(Hex("09a378f9b2e332a7")); }, "0000000809a378f9b2e332a7"},
      {"mpint sign byte", [](SSHWriter& w) { w.Mpint(Hex("0080")); }, "000000020080"},
      {"names",
       [](SSHWriter& w) {
         w.NameList({"zlib", "none"});
       },
       "000000097a6c69622c6e6f6e65"},
      {"no names", [](SSHWriter& w) { w.NameList({}); }, "00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    SSHWriter w(out);
    c.write(w);
    EXPECT_EQ(HexEncode(out), c.want);
  }
}

TEST(SSHWire, ReadsBackWhatItWrites) {
  Bytes buf;
  SSHWriter(buf).U32(7).U64(1ull << 40).String("abc").Mpint(Hex("80")).NameList({"a", "b-c"}).String("");
  SSHReader r(buf);
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::string_view s, empty;
  std::span<const std::uint8_t> m;
  std::vector<std::string> names;
  ASSERT_TRUE(r.U32(u32) && r.U64(u64) && r.String(s) && r.Mpint(m) && r.NameList(names) && r.String(empty));
  EXPECT_EQ(u32, 7u);
  EXPECT_EQ(u64, 1ull << 40);
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(HexEncode(m), "80");
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b-c"}));
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(r.Empty());
}

TEST(SSHWire, RefusesWhatDoesNotFit) {
  struct Case {
    std::string_view name, hex;
    bool (*read)(SSHReader&);
  };
  auto str = [](SSHReader& r) {
    std::string_view s;
    return r.String(s);
  };
  auto mpint = [](SSHReader& r) {
    std::span<const std::uint8_t> m;
    return r.Mpint(m);
  };
  auto names = [](SSHReader& r) {
    std::vector<std::string> n;
    return r.NameList(n);
  };
  const Case cases[] = {
      {"short u32", "010203",
       [](SSHReader& r) {
         std::uint32_t v;
         return r.U32(v);
       }},
      {"short u64", "01020304050607",
       [](SSHReader& r) {
         std::uint64_t v;
         return r.U64(v);
       }},
      {"length past the end", "00000004616263", str},
      {"huge length", "ffffffff61", str},
      {"negative mpint", "0000000180", mpint},
      {"needless zero", "000000020001", mpint},
      {"lone zero", "0000000100", mpint},
      {"empty first name", "000000022c61", names},       // ",a"
      {"empty last name", "00000002612c", names},        // "a,"
      {"empty middle name", "00000004612c2c62", names},  // "a,,b"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in = Hex(c.hex);
    SSHReader r(in);
    EXPECT_FALSE(c.read(r));
    EXPECT_EQ(r.Rest().size(), in.size()) << "a refused read consumes nothing";
  }
}

TEST(SSHWire, Ed25519PublicKeyLineMatchesSshKeygen) {
  // The .pub file beside the test key was written by ssh-keygen.
  std::string pub = zel::testing::Testdata("device/ed25519_openssh.pub");
  std::string line = pub.substr(0, pub.find('\n'));
  auto blob = Base64Decode(line.substr(line.find(' ') + 1));
  ASSERT_TRUE(blob);
  ASSERT_EQ(blob->size(), 51u);
  std::array<std::uint8_t, 32> key{};
  std::copy(blob->end() - 32, blob->end(), key.begin());

  EXPECT_EQ(Ed25519PublicKeyBlob(key), *blob);
  EXPECT_EQ(Ed25519PublicKeyLine(key), line);
  EXPECT_EQ(Ed25519PublicKeyLine(key, "alice@box"), line + " alice@box");
}

}  // namespace
}  // namespace zel::protocol
