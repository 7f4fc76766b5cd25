#include "protocol/records.h"

#include <gtest/gtest.h>

namespace zel::protocol {
namespace {

TEST(DecodeServerList, ReadsServersPortsAndNulls) {
  auto r = DecodeServerList(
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

  for (std::string_view empty : {"{}", R"({"servers":null})", R"({"servers":[]})", "null"}) {
    auto e = DecodeServerList(empty);
    ASSERT_TRUE(e) << empty;
    EXPECT_TRUE(e->Servers.empty());
  }
}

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
    auto r = DecodeServerList(c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
  auto neg = DecodeServerList(R"({"servers":[{"port":-9223372036854775808}]})");
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->Servers[0].Port, INT64_MIN);
}

TEST(DecodeGatewayIdentity, ReadsTheFirstValueOnly) {
  auto r = DecodeGatewayIdentity(
      R"({"signer_id":"ab","public_key":"AAEC","key_type":"ed25519","source":"hsm"} {"ignored": true)");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->SignerID, "ab");
  EXPECT_EQ(r->PublicKey, (Bytes{0, 1, 2}));
  EXPECT_EQ(r->KeyType, "ed25519");
  EXPECT_EQ(r->Source, "hsm");

  auto bad = DecodeGatewayIdentity(R"({"public_key":"AAE"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "illegal base64 data at input byte 0");
}

TEST(DecodeSmallBodies, ErrorAndMinVersion) {
  auto e = DecodeErrorBody(R"({"Error":" device not registered\n"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Error, " device not registered\n");
  EXPECT_FALSE(DecodeErrorBody(R"({"error":5})"));
  EXPECT_FALSE(DecodeErrorBody("{} trailing"));

  auto m = DecodeMinVersionBody(R"({"min_version":"0.6.0"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->MinVersion, "0.6.0");
  EXPECT_FALSE(DecodeMinVersionBody("not json"));
}

TEST(EncodeRecords, WritesFieldsInTableOrderAndDecodesBack) {
  EXPECT_EQ(EncodeErrorBody({"a<b"}), R"({"error":"a\u003cb"})");
  EXPECT_EQ(EncodeMinVersionBody({"0.6.0", ""}), R"({"min_version":"0.6.0"})");
  EXPECT_EQ(EncodeMinVersionBody({"0.6.0", "too old"}), R"({"error":"too old","min_version":"0.6.0"})");
  EXPECT_EQ(EncodeGatewayIdentity({"ab", {0, 1, 2}, "p256", "software"}),
            R"({"signer_id":"ab","public_key":"AAEC","key_type":"p256","source":"software"})");
  ServerList list{{{"db1", 22, {}}, {"db2", 0, {2222, 22}}}};
  std::string text = EncodeServerList(list);
  EXPECT_EQ(text, R"({"servers":[{"hostname":"db1","port":22},{"hostname":"db2","port":0,"ports":[2222,22]}]})");
  auto back = DecodeServerList(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Servers[1].Ports, (std::vector<std::int64_t>{2222, 22}));
}

TEST(EnrollRequest, WritesEveryMemberAsAStringAndReadsBack) {
  EnrollRequest r{"linux", "ab12", "box", "box.lan", "Linux version 6", {0, 1, 2}, "ed25519", "software", "", {}, {}};
  std::string text = EncodeEnrollRequest(r);
  EXPECT_EQ(text,
            R"({"os_type":"linux","device_id":"ab12","name":"box","hostname":"box.lan","os_version":"Linux version 6",)"
            R"("public_key":"AAEC","key_type":"ed25519","key_source":"software"})");
  r.FallbackReason = "platform";
  text = EncodeEnrollRequest(r);
  EXPECT_TRUE(text.ends_with(R"("key_source":"software","fallback_reason":"platform"})")) << text;

  auto back = DecodeEnrollRequest(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->DeviceID, "ab12");
  EXPECT_EQ(back->Hostname, "box.lan");
  EXPECT_EQ(back->PublicKey, (Bytes{0, 1, 2}));
  EXPECT_EQ(back->KeySource, "software");
  EXPECT_EQ(back->FallbackReason, "platform");

  EXPECT_FALSE(DecodeEnrollRequest("[]"));
  EXPECT_FALSE(DecodeEnrollRequest(R"({"public_key":"AAE"})"));
  EXPECT_FALSE(DecodeEnrollRequest(R"({"device_id":7})"));
}

TEST(EnrollAnswer, ReadsLeniently) {
  struct Case {
    std::string_view body;
    bool approved;
    std::string_view code, state, verification;
    bool has_expiry;
  };
  const Case cases[] = {
      {R"({"device_id":"d","approved":true})", true, "", "", "", false},
      {R"({"approved":"true"})", false, "", "", "", false},
      {R"({"Approved":true})", false, "", "", "", false},  // names match exactly
      {R"({"approved":false,"verification_code":"1234-5678","expires_at":"2026-01-02T03:04:05Z"})", false, "", "",
       "1234-5678", true},
      {R"({"verification_code":5,"expires_at":"soon"})", false, "", "", "", false},
      {R"({"code":"system_frozen","state":"lockdown"})", false, "system_frozen", "lockdown", "", false},
      {R"({"code":1,"state":null})", false, "", "", "", false},
      {"[]", false, "", "", "", false},
      {"not json", false, "", "", "", false},
      {"", false, "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EnrollAnswer a = DecodeEnrollAnswer(c.body);
    EXPECT_EQ(a.Approved, c.approved);
    EXPECT_EQ(a.Code, c.code);
    EXPECT_EQ(a.State, c.state);
    EXPECT_EQ(a.VerificationCode, c.verification);
    EXPECT_EQ(a.ExpiresAt.has_value(), c.has_expiry);
  }
}

TEST(EnrollAnswer, WritesOnlyWhatIsSetInNameOrder) {
  Time at = *ParseRFC3339("2026-01-02T03:04:05Z");
  struct Case {
    EnrollAnswer answer;
    std::string_view want;
  };
  const Case cases[] = {
      {{"d1", true, "", std::nullopt, "", "", "", "", ""}, R"({"approved":true,"device_id":"d1"})"},
      {{"d1", false, "1234-5678", at, "", "", "", "", ""},
       R"({"approved":false,"device_id":"d1","expires_at":"2026-01-02T03:04:05Z","verification_code":"1234-5678"})"},
      {{"d1", false, "", std::nullopt, "still waiting", "", "", "", ""},
       R"({"approved":false,"device_id":"d1","message":"still waiting"})"},
      {{"", false, "", std::nullopt, "", "", "system_frozen", "lockdown", ""},
       R"({"code":"system_frozen","state":"lockdown"})"},
      {{"", false, "", std::nullopt, "", "", "system_frozen", "", ""}, R"({"code":"system_frozen"})"},
      {{"", false, "", std::nullopt, "", "bad key", "", "", ""}, R"({"error":"bad key"})"},
      {{"d1", false, "1234-5678", std::nullopt, "", "", "", "", "https://zel.example/ui/enroll/t"},
       R"({"approved":false,"device_id":"d1","signin_url":"https://zel.example/ui/enroll/t","verification_code":"1234-5678"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto text = EncodeEnrollAnswer(c.answer);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
    EnrollAnswer back = DecodeEnrollAnswer(*text);
    EXPECT_EQ(back.DeviceID, c.answer.DeviceID);
    EXPECT_EQ(back.Approved, c.answer.Approved);
    EXPECT_EQ(back.VerificationCode, c.answer.VerificationCode);
    EXPECT_EQ(back.ExpiresAt.has_value(), c.answer.ExpiresAt.has_value());
    EXPECT_EQ(back.Message, c.answer.Message);
    EXPECT_EQ(back.SigninURL, c.answer.SigninURL);
    EXPECT_EQ(back.Code, c.answer.Code);
    EXPECT_EQ(back.State, c.answer.State);
    EXPECT_EQ(back.Error, c.answer.Error);
  }
}

TEST(HealthAnswer, RoundTrip) {
  auto bare = EncodeHealthAnswer({"ok", "zel-gateway", Time(), ""});
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, R"({"service":"zel-gateway","status":"ok"})");

  auto text = EncodeHealthAnswer({"ok", "zel-gateway", *ParseRFC3339("2026-01-02T03:04:05.5Z"), "0.5.0"});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"service":"zel-gateway","status":"ok","time":"2026-01-02T03:04:05.5Z","version":"0.5.0"})");
  auto back = DecodeHealthAnswer(*text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Status, "ok");
  EXPECT_EQ(back->Service, "zel-gateway");
  EXPECT_EQ(FormatRFC3339(back->Now), "2026-01-02T03:04:05.5Z");
  EXPECT_EQ(back->Version, "0.5.0");
}

}  // namespace
}  // namespace zel::protocol
