/*
 * Checks how gateway answers are turned from JSON into records and back. Decoding is lenient about
 * missing members, nulls and the case of member names, but strict about types, and its errors name
 * the field and the type expected. Encoding has a fixed member order, so its output is compared as
 * exact text.
 */
#include "client/gateway/records.h"

#include <gtest/gtest.h>

namespace zel::gateway {
namespace {

// A null leaves the zero value: port 0, an empty hostname, or a whole empty server, so positions
// in the list are kept. Negative ports pass, since decoding checks the type and not the port
// range. The largest port is the 64-bit maximum, which would lose its last digits if it went
// through a double.
TEST(DecodeServerList, ReadsServersPortsAndNulls) {
  auto r = decodeServerList(
      R"({"servers":[{"hostname":"db1","port":22},{"Hostname":"db2","port":null,"ports":[2222,null,-1]},null,)"
      R"({"hostname":"big","port":9223372036854775807,"ports":[]}],"other":1})");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Servers.size(), 4u);
  EXPECT_EQ(r->Servers[0].Hostname, "db1");
  EXPECT_EQ(r->Servers[0].Port, 22);
  EXPECT_TRUE(r->Servers[0].Ports.empty());
  EXPECT_EQ(r->Servers[1].Hostname, "db2");
  EXPECT_EQ(r->Servers[1].Port, 0);
  EXPECT_EQ(r->Servers[1].Ports, (std::vector<std::int64_t>{2222, 0, -1}));
  EXPECT_EQ(r->Servers[2].Hostname, "");
  EXPECT_EQ(r->Servers[3].Port, 9223372036854775807);

  // An answer without servers is a success with an empty list, even when the whole body is null.
  for (std::string_view empty : {"{}", R"({"servers":null})", R"({"servers":[]})", "null"}) {
    auto e = decodeServerList(empty);
    ASSERT_TRUE(e) << empty;
    EXPECT_TRUE(e->Servers.empty());
  }
}

// The spelling decides, not the value: 22.0 and 1e2 are refused although both are whole numbers.
// 9223372036854775808 is one above the 64-bit maximum. Field paths name the members but give no
// array index.
TEST(DecodeServerList, IntegerFieldsMustBeJSONIntegersWithin64Bits) {
  struct Case {
    std::string_view body, want;
  };
  const Case cases[] = {
      {R"({"servers":[{"port":22.5}]})", R"(json: cannot decode number 22.5 into field "servers.port" of type int64)"},
      {R"({"servers":[{"port":"22"}]})", R"(json: cannot decode string into field "servers.port" of type int64)"},
      {R"({"servers":[{"port":22.0}]})", R"(json: cannot decode number 22.0 into field "servers.port" of type int64)"},
      {R"({"servers":[{"port":1e2}]})", R"(json: cannot decode number 1e2 into field "servers.port" of type int64)"},
      {R"({"servers":[{"port":9223372036854775808}]})",
       R"(json: cannot decode number 9223372036854775808 into field "servers.port" of type int64)"},
      {R"({"servers":[{"ports":[22, 1.5]}]})",
       R"(json: cannot decode number 1.5 into field "servers.ports" of type int64)"},
      {R"({"servers":[{"ports":22}]})", R"(json: cannot decode number into field "servers.ports" of type []int64)"},
      {R"({"servers":{}})", R"(json: cannot decode object into field "servers" of type array)"},
      {R"({"servers":[1]})", R"(json: cannot decode number into field "servers" of type Server)"},
      {R"({"servers":[{"hostname":true}]})",
       R"(json: cannot decode bool into field "servers.hostname" of type string)"},
      {"[]", "json: cannot decode array into value of type serverList"},
      {"", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = decodeServerList(c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // The lowest 64-bit value is still in range; its digits without the sign would not be.
  auto neg = decodeServerList(R"({"servers":[{"port":-9223372036854775808}]})");
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->Servers[0].Port, INT64_MIN);
}

// Decoding stops after the first complete value, so even the unfinished object behind it does no
// harm. The base64 text AAEC stands for the bytes 0, 1, 2.
TEST(DecodeGatewayIdentity, ReadsTheFirstValueOnly) {
  auto r = decodeGatewayIdentity(
      R"({"signer_id":"ab","public_key":"AAEC","key_type":"ed25519","source":"hsm"} {"ignored": true)");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->SignerID, "ab");
  EXPECT_EQ(r->PublicKey, (Bytes{0, 1, 2}));
  EXPECT_EQ(r->KeyType, "ed25519");
  EXPECT_EQ(r->Source, "hsm");

  // Three characters lack the padding that completes a group of four, so decoding fails at the end
  // of the text, byte 3.
  auto bad = decodeGatewayIdentity(R"({"public_key":"AAE"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "illegal base64 data at input byte 3");
}

// Strings come back untrimmed, so the spaces and line break are left to the caller. Unlike the
// gateway identity, an error body with text after its first value is refused.
TEST(DecodeSmallBodies, ErrorAndMinVersion) {
  auto e = decodeErrorBody(R"({"Error":" device not registered\n"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Error, " device not registered\n");
  EXPECT_FALSE(decodeErrorBody(R"({"error":5})"));
  EXPECT_FALSE(decodeErrorBody("{} trailing"));

  auto m = decodeMinVersionBody(R"({"min_version":"0.6.0"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->MinVersion, "0.6.0");
  EXPECT_FALSE(decodeMinVersionBody("not json"));
}

// The order of the members is part of the expected text, and "<" is written as a Unicode escape.
TEST(EncodeRecords, WritesFieldsInTableOrderAndDecodesBack) {
  EXPECT_EQ(encodeErrorBody({"a<b"}), R"({"error":"a\u003cb"})");
  EXPECT_EQ(encodeMinVersionBody({"0.6.0"}), R"({"min_version":"0.6.0"})");
  EXPECT_EQ(encodeGatewayIdentity({"ab", {0, 1, 2}, "p256", "software"}),
            R"({"signer_id":"ab","public_key":"AAEC","key_type":"p256","source":"software"})");
  // The first server has no ports and the second has port 0: the empty list is left out of the
  // text, while the zero is still written.
  serverList list{{{"db1", 22, {}}, {"db2", 0, {2222, 22}}}};
  std::string text = encodeServerList(list);
  EXPECT_EQ(text, R"({"servers":[{"hostname":"db1","port":22},{"hostname":"db2","port":0,"ports":[2222,22]}]})");
  auto back = decodeServerList(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Servers[1].Ports, (std::vector<std::int64_t>{2222, 22}));
}

}  // namespace
}  // namespace zel::gateway
