// Credential keys: only ES256 on P-256 and EdDSA on Ed25519, and only
// valid ones; and the bounds the CBOR reader keeps.

#include <gtest/gtest.h>

#include "server/webauthn/cbor.h"
#include "server/webauthn/test_authenticator.h"
#include "server/webauthn/webauthn.h"
#include "support/testdata.h"

namespace zel::server::webauthn {
namespace {

using testing::Cbor;
using testing::RefusedBy;
using testing::TestAuthenticator;
using testing::TestRp;

// Checks which credential keys registration accepts and how the CBOR reader beneath it treats
// hostile lengths and nesting. Each key case is placed in an otherwise valid registration and has
// to be refused with kKey, so the key is tested through VerifyRegistration and not by a direct
// call. The reader is called directly, with raw bytes on both sides of its depth limit and with
// headers that promise more than the input holds.
const Bytes kChallenge(32, 0x3c);

TEST(CoseKeys, OnlySupportedValidKeysRegister) {
  TestAuthenticator ec(TestAuthenticator::Kind::kEs256), ed(TestAuthenticator::Kind::kEd25519);
  Bytes off_curve = ec.y();
  // Flips the lowest bit of y. For a given x only y and its negative lie on the curve, so the new
  // point does not.
  off_curve[31] ^= 1;
  // Coordinates must be below the field prime, so the prime itself is the smallest value out of
  // range.
  const Bytes prime = testing::FromHex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");

  // Writes label and value pairs: 1 is the key type (2 for EC2), 3 the algorithm, -1 the curve, -2
  // x and -3 y. With alg -7 and crv 1 plus a valid point this would be an ES256 key on P-256.
  auto ec2 = [&](std::int64_t alg, std::int64_t crv, const Bytes& x, const Bytes& y) {
    return Cbor().Map(5).Int(1).Int(2).Int(3).Int(alg).Int(-1).Int(crv).Int(-2).Bytes(x).Int(-3).Bytes(y).Out();
  };
  struct Case {
    const char* name;
    Bytes key;
  };
  // Several cases mix parts that are valid alone, such as a P-256 point labelled -8 for EdDSA. The
  // repeated key type counts five pairs in its header, so only the duplicate label is wrong.
  const Case cases[] = {
      {"RS256", Cbor()
                    .Map(4)
                    .Int(1)
                    .Int(3)
                    .Int(3)
                    .Int(-257)
                    .Int(-1)
                    .Bytes(Bytes(256, 0xc1))
                    .Int(-2)
                    .Bytes(Bytes{1, 0, 1})
                    .Out()},
      {"EC2 on P-384", ec2(-35, 2, Bytes(48, 1), Bytes(48, 2))},
      {"EC2 with EdDSA", ec2(-8, 1, ec.x(), ec.y())},
      {"EC2 on P-256 with ES384", ec2(-35, 1, ec.x(), ec.y())},
      {"point not on the curve", ec2(-7, 1, ec.x(), off_curve)},
      {"x equal to the field prime", ec2(-7, 1, prime, ec.y())},
      {"x of 31 bytes", ec2(-7, 1, Bytes(ec.x().begin() + 1, ec.x().end()), ec.y())},
      {"y compressed to a boolean",
       Cbor().Map(5).Int(1).Int(2).Int(3).Int(-7).Int(-1).Int(1).Int(-2).Bytes(ec.x()).Int(-3).Raw(Bytes{0xf5}).Out()},
      {"EC2 with a private part", Cbor()
                                      .Map(6)
                                      .Int(1)
                                      .Int(2)
                                      .Int(3)
                                      .Int(-7)
                                      .Int(-1)
                                      .Int(1)
                                      .Int(-2)
                                      .Bytes(ec.x())
                                      .Int(-3)
                                      .Bytes(ec.y())
                                      .Int(-4)
                                      .Bytes(Bytes(32, 9))
                                      .Out()},
      {"OKP X25519", Cbor().Map(4).Int(1).Int(1).Int(3).Int(-8).Int(-1).Int(4).Int(-2).Bytes(ed.x()).Out()},
      {"OKP with a y",
       Cbor().Map(5).Int(1).Int(1).Int(3).Int(-8).Int(-1).Int(6).Int(-2).Bytes(ed.x()).Int(-3).Bytes(ed.x()).Out()},
      {"OKP without alg", Cbor().Map(3).Int(1).Int(1).Int(-1).Int(6).Int(-2).Bytes(ed.x()).Out()},
      {"kty twice",
       Cbor().Map(5).Int(1).Int(1).Int(1).Int(2).Int(3).Int(-8).Int(-1).Int(6).Int(-2).Bytes(ed.x()).Out()},
      {"not a map", Cbor().Bytes(ed.x()).Out()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Ceremony cer;
    // The authenticator data comes from ec even for OKP keys; it carries whatever key bytes it is
    // given.
    Registration r{TestAuthenticator::ClientData(cer, "webauthn.create", kChallenge),
                   TestAuthenticator::AttestationObject(ec.AuthData(cer, true, c.key))};
    auto got = VerifyRegistration(TestRp(), r, kChallenge, false);
    EXPECT_EQ(RefusedBy(got), Check::kKey) << (got ? "accepted" : got.error().Text());
  }
}

TEST(Cbor, WalkKeepsToBounds) {
  // A depth of 3 gives 81 81 81 00, so the item is depth + 1 bytes long.
  auto nested = [](int depth) {
    Bytes b(static_cast<std::size_t>(depth), 0x81);
    b.push_back(0x00);
    return b;
  };
  // The deepest allowed item is measured in full and one more level is refused. The fallback 0
  // turns a failure into a mismatch.
  EXPECT_EQ(CborItemLength(nested(kMaxCborDepth)).value_or(0), std::size_t{kMaxCborDepth} + 1);
  EXPECT_FALSE(CborItemLength(nested(kMaxCborDepth + 1)));

  struct Case {
    const char* name;
    Bytes in;
  };
  // Lengths have to be compared with the bytes left, without overflow: adding the 9-byte header to
  // 2^64-1 would wrap to 8 and seem to fit.
  const Case refused[] = {
      {"empty", {}},
      {"array of 2^32 elements", {0x9a, 0xff, 0xff, 0xff, 0xff, 0x00}},
      {"map of 2^63 pairs", {0xbb, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"byte string past the end", {0x45, 1, 2, 3}},
      {"text of 2^64-1 bytes", {0x7b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"indefinite byte string", {0x5f, 0x41, 0x00, 0xff}},
      {"reserved additional information", {0x1c}},
      {"argument cut short", {0x19, 0x01}},
      {"tag without its item", {0xc0}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(CborItemLength(c.in));
    EXPECT_FALSE(LoadCbor(c.in));
  }
  // The first item's length, whatever follows it.
  EXPECT_EQ(CborItemLength(Bytes{0x82, 0x01, 0x19, 0x01, 0x00, 0xff}).value_or(0), 5u);
  // A map of one pair, "a" to -1 (0x20), then a stray 0x00 that the length of 4 must leave out.
  auto loaded = LoadCbor(Bytes{0xa1, 0x61, 0x61, 0x20, 0x00});
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->length, 4u);
  EXPECT_EQ(CborInt(MapFind(loaded->item.get(), "a").value_or(nullptr)), -1);
}

}  // namespace
}  // namespace zel::server::webauthn
