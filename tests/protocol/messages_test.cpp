#include "protocol/messages.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "protocol/keys.h"

namespace zel::protocol {
namespace {

// Copies the characters as raw bytes, with no terminator, because the binary message fields hold
// bytes that the encoder turns into base64.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(EncodeCertRequest, WritesFieldsInTableOrder) {
  CertRequestMsg msg;
  msg.PublicKey = B("0123456789abcdef0123456789abcdef");
  msg.TargetHost = "db1";
  msg.TargetUser = "alice";
  msg.DeviceKeyID = "ab12";
  msg.Signature = B("sig");
  // The fraction loses its trailing zero (.250 becomes .25) and the +01:00 offset is kept, so the
  // time is written in its own zone and not moved to UTC.
  msg.Timestamp = *ParseRFC3339("2026-03-04T05:06:07.250+01:00");
  auto text = EncodeCertRequest(msg);
  ASSERT_TRUE(text) << text.error().Text();
  // Written by hand: base64 of the key and of "sig"; no hw_key_attestation.
  EXPECT_EQ(*text, R"({"type":"cert_request","public_key":"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=",)"
                   R"("target_host":"db1","target_user":"alice","device_key_id":"ab12","signature":"c2ln",)"
                   R"("timestamp":"2026-03-04T05:06:07.25+01:00"})");

  // Reuses the message to show how optional and required fields differ when empty: an empty
  // attestation was left out above, but an empty signature is still written, as null. The
  // attestation, once set, goes between device_key_id and signature.
  msg.HWKeyAttest = B("att");
  msg.TargetHost = "<h&>";
  msg.Signature.clear();
  msg.Timestamp = Time::FromUnix(0);
  text = EncodeCertRequest(msg);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("device_key_id":"ab12","hw_key_attestation":"YXR0","signature":null,)"
                       R"("timestamp":"1970-01-01T00:00:00Z"})"),
            std::string::npos)
      << *text;
  // Checked apart from the text above because target_host comes earlier in the body. The
  // characters <, > and & are escaped as in the JSON writer.
  EXPECT_NE(text->find(R"("target_host":"\u003ch\u0026\u003e")"), std::string::npos) << *text;

  // A reason goes last; without one (above) the body is as it always was.
  msg.Reason = "ticket 7";
  text = EncodeCertRequest(msg);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with(R"("timestamp":"1970-01-01T00:00:00Z","reason":"ticket 7"})")) << *text;
  EXPECT_EQ(DecodeCertRequest(*text)->Reason, "ticket 7");
}

TEST(EncodeCertRequest, RoundTripsThroughTheGatewaySideDecoder) {
  CertRequestMsg msg;
  msg.PublicKey = B(std::string(32, '\x01'));
  msg.TargetHost = "db1";
  msg.Signature = B(std::string(64, '\x02'));
  // The odd 5 nanoseconds show that the fraction survives at full precision. Local() makes the
  // written offset depend on the machine, so the times are compared below as instants with Equal,
  // not as text.
  msg.Timestamp = Time::FromUnix(1700000000, 5).Local();
  auto text = EncodeCertRequest(msg);
  ASSERT_TRUE(text);
  auto back = DecodeCertRequest(*text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Type, "cert_request");
  EXPECT_EQ(back->PublicKey, msg.PublicKey);
  EXPECT_EQ(back->Signature, msg.Signature);
  EXPECT_TRUE(back->Timestamp.Equal(msg.Timestamp));
  EXPECT_TRUE(back->HWKeyAttest.empty());
}

TEST(EncodeCertRequest, FailsForYearsRFC3339CannotShow) {
  CertRequestMsg msg;
  msg.Timestamp = *ParseRFC3339("0000-01-01T00:30:00+01:00");  // year -1 in UTC
  EXPECT_TRUE(EncodeCertRequest(msg));                         // written in its own zone
  // The same instant in UTC is 23:30 on the last day of the year before 0000, which four digits
  // cannot show. Whether encoding works therefore depends on the zone the time carries, not just
  // on the instant.
  msg.Timestamp = msg.Timestamp.ToUTC();
  EXPECT_FALSE(EncodeCertRequest(msg));
}

TEST(DecodeCertPollResponse, ReadsEveryFieldCaseInsensitively) {
  // Key case varies on purpose, and the unknown member holds an array with an object in it, so
  // skipping it means skipping a whole nested value. The base64 texts AAEC and AQ== stand for the
  // bytes 0, 1, 2 and 1.
  auto r = DecodeCertPollResponse(
      R"({"Type":"cert_response","REQUEST_ID":"r1","Status":"Approved","certificate":"AAEC",)"
      R"("expires_at":"2026-01-01T00:00:00Z","message":"hi","unknown":[1,{}],)"
      R"("gateway_sig":{"signer_id":"ab","signature":"AQ==","signed_at":"2026-01-01T00:00:00.5Z",)"
      R"("key_type":"p256","source":"tpm"}})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Type, "cert_response");
  EXPECT_EQ(r->RequestID, "r1");
  EXPECT_EQ(r->Status, "Approved");  // the value keeps its case
  EXPECT_EQ(r->Certificate, (Bytes{0, 1, 2}));
  EXPECT_EQ(FormatRFC3339(r->ExpiresAt), "2026-01-01T00:00:00Z");
  EXPECT_EQ(r->Message, "hi");
  EXPECT_EQ(r->GatewaySig.SignerID, "ab");
  EXPECT_EQ(r->GatewaySig.Signature, (Bytes{1}));
  EXPECT_EQ(r->GatewaySig.KeyType, "p256");
  EXPECT_EQ(r->GatewaySig.Source, "tpm");
  EXPECT_EQ(r->GatewaySig.SignedAt.Nanosecond(), 500000000);
}

// The second literal is split after \xAA because the "e" of "ey_type" is a hex digit and would be
// taken into the escape.
TEST(DecodeCertPollResponse, MatchesKeysUnderUnicodeCaseFolding) {
  // U+017F (long s) folds to s, U+212A (Kelvin sign) to k.
  auto r = DecodeCertPollResponse(
      "{\"\xC5\xBFtatus\":\"a\",\"gateway_sig\":{\"\xE2\x84\xAA"
      "ey_type\":\"p256\"}}");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, "a");
  EXPECT_EQ(r->GatewaySig.KeyType, "p256");
}

TEST(DecodeCertPollResponse, ExactKeyWinsOverOtherSpellings) {
  // Both bodies hold the same three spellings in different orders. Taking the last match would
  // give "c" and then "a", and taking the first would give "a" for the first body, so only a real
  // preference for the exact key gives "b" twice.
  for (std::string_view body :
       {R"({"STATUS":"a","status":"b","Status":"c"})", R"({"status":"b","Status":"c","STATUS":"a"})"}) {
    auto r = DecodeCertPollResponse(body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, "b");
  }
}

TEST(DecodeCertPollResponse, SignedExactlyWhenSignatureBlockIsNotZero) {
  struct Case {
    std::string_view body;
    bool is_signed;
  };
  // Only signer_id, signature and signed_at make the block count as signed; key_type and source
  // alone do not. Year 1 at midnight UTC is the zero time, so it counts as absent, while "AA=="
  // decodes to one zero byte and counts as present because it is not empty.
  const Case cases[] = {
      {R"({"status":"pending"})", false},
      {R"({"gateway_sig":null})", false},
      {R"({"gateway_sig":{}})", false},
      {R"({"gateway_sig":{"key_type":"ed25519","source":"software"}})", false},
      {R"({"gateway_sig":{"signer_id":null,"signature":null,"signed_at":null}})", false},
      {R"({"gateway_sig":{"signed_at":"0001-01-01T00:00:00Z"}})", false},
      {R"({"gateway_sig":{"signed_at":"2026-01-01T00:00:00Z"}})", true},
      {R"({"gateway_sig":{"signer_id":"x"}})", true},
      {R"({"gateway_sig":{"signature":"AA=="}})", true},
      {R"({"GATEWAY_SIG":{"signer_id":"x"}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = DecodeCertPollResponse(c.body);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(!r->GatewaySig.IsZero(), c.is_signed);
  }
}

TEST(DecodeCertPollResponse, NullLeavesFieldsEmpty) {
  // A null is accepted for text, bytes, times and nested times alike and leaves each at its empty
  // value. A bare null as the whole body likewise gives an empty response, not an error.
  auto r = DecodeCertPollResponse(
      R"({"status":null,"certificate":null,"expires_at":null,"gateway_sig":{"signed_at":null}})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, "");
  EXPECT_TRUE(r->Certificate.empty());
  EXPECT_TRUE(r->ExpiresAt.IsZero());
  auto n = DecodeCertPollResponse("null");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->GatewaySig.IsZero());
}

TEST(DecodeCertPollResponse, RefusesWrongTypesAndBadTexts) {
  struct Case {
    std::string_view body, want;
  };
  // Type errors name the field by its path from the top, as in gateway_sig.signer_id, and the type
  // expected there. Base64 errors give an offset in the encoded text: "AAE" is a group of four cut
  // short and is reported at its start, 0, while "AA-_" fails at the "-" at offset 2, as the
  // URL-safe alphabet is not accepted.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"<html></html>", "invalid character '<' looking for beginning of value"},
      {"[]", "json: cannot decode array into value of type CertPollResponse"},
      {R"({"status":1})", R"(json: cannot decode number into field "status" of type string)"},
      {R"({"status":"ok"} x)", "invalid character 'x' after top-level value"},
      {R"({"expires_at":""})", R"(parsing time "": not an RFC 3339 date-time)"},
      {R"({"expires_at":5})", R"(json: cannot decode number into field "expires_at" of type time)"},
      {R"({"gateway_sig":{"signed_at":""}})", R"(parsing time "": not an RFC 3339 date-time)"},
      {R"({"gateway_sig":"x"})", R"(json: cannot decode string into field "gateway_sig" of type GatewaySignature)"},
      {R"({"gateway_sig":{"signer_id":[]}})",
       R"(json: cannot decode array into field "gateway_sig.signer_id" of type string)"},
      {R"({"certificate":"AAE"})", "illegal base64 data at input byte 0"},
      {R"({"certificate":"AA-_"})", "illegal base64 data at input byte 2"},
      {R"({"certificate":true})", R"(json: cannot decode bool into field "certificate" of type []byte)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = DecodeCertPollResponse(c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(DecodeCertPollResponse, Base64IgnoresLineBreaks) {
  // In the raw literal \r\n are JSON escapes, so the parser turns them into real line breaks
  // before the base64 decoder sees them. What remains is AAEC, in spite of the break inside the
  // group.
  auto r = DecodeCertPollResponse(R"({"certificate":"AA\r\nEC"})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Certificate, (Bytes{0, 1, 2}));
}

TEST(EncodeCertPollResponse, LeavesOutEmptyOptionalFieldsAndDecodesBack) {
  CertPollResponse resp;
  resp.Type = "cert_response";
  resp.RequestID = "r1";
  resp.Status = "pending";
  auto text = EncodeCertPollResponse(resp);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"type":"cert_response","request_id":"r1","status":"pending"})");

  resp.Certificate = {1, 2};
  resp.Host = "db1";
  resp.GatewaySig.SignerID = "ab";
  resp.GatewaySig.Signature = {3};
  text = EncodeCertPollResponse(resp);
  ASSERT_TRUE(text);
  auto back = DecodeCertPollResponse(*text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Certificate, resp.Certificate);
  EXPECT_EQ(back->Host, "db1");
  EXPECT_NE(text->find(R"("host":"db1")"), std::string::npos) << *text;
  EXPECT_EQ(back->GatewaySig.SignerID, "ab");
  EXPECT_TRUE(back->GatewaySig.SignedAt.IsZero());
}

TEST(EncodeCertPollResponse, RuleAndReuseWindowRoundTrip) {
  CertPollResponse resp;
  resp.RequestID = "r2";
  resp.Status = "approved";
  resp.Rule = "prod";
  resp.Reuse.Until = Time::FromUnix(1'800'000'000);
  resp.Reuse.Remaining = 4;
  resp.Reuse.FirstRequest = "r1";
  auto text = EncodeCertPollResponse(resp);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("rule":"prod","reuse":{"until":"2027-01-15T08:00:00Z","remaining":4,"first_request":"r1"})"),
            std::string::npos)
      << *text;
  auto back = DecodeCertPollResponse(*text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Rule, "prod");
  EXPECT_EQ(back->Reuse.Remaining, 4);
  EXPECT_EQ(back->Reuse.FirstRequest, "r1");
  EXPECT_EQ(back->Reuse.Until, resp.Reuse.Until);
}

TEST(HostCAAnswer, RoundTripsAndKeepsItsType) {
  HostCAAnswer a;
  a.PublicKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA host-ca";
  a.GatewaySig.SignerID = "ab";
  a.GatewaySig.Signature = {3};
  auto text = EncodeHostCAAnswer(a);
  ASSERT_TRUE(text);
  auto back = DecodeHostCAAnswer(*text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Type, MessageTypeHostCA);
  EXPECT_EQ(back->PublicKey, a.PublicKey);
  EXPECT_EQ(back->GatewaySig.SignerID, "ab");
  // A poll answer is not a host CA answer.
  auto other = DecodeHostCAAnswer(R"({"type":"cert_status","request_id":"r1"})");
  ASSERT_TRUE(other);
  EXPECT_NE(other->Type, MessageTypeHostCA);
}

// The casts make values that match no named constant, one positive and one negative for each enum.
// String must answer "unknown" for both, so a lookup by value has to check its lower bound as well
// as its upper one.
TEST(KeyVocabulary, NamesKnownValuesAndUnknownOtherwise) {
  EXPECT_EQ(String(KeyTypeEd25519), "ed25519");
  EXPECT_EQ(String(KeyTypeP256), "p256");
  EXPECT_EQ(String(static_cast<KeyType>(2)), "unknown");
  EXPECT_EQ(String(static_cast<KeyType>(-1)), "unknown");
  EXPECT_EQ(String(KeySourceSoftware), "software");
  EXPECT_EQ(String(KeySourceSecureEnclave), "secure_enclave");
  EXPECT_EQ(String(KeySourceTPM), "tpm");
  EXPECT_EQ(String(KeySourceYubiKey), "yubikey");
  EXPECT_EQ(String(static_cast<KeySource>(4)), "unknown");
  EXPECT_EQ(String(static_cast<KeySource>(-1)), "unknown");
}

}  // namespace
}  // namespace zel::protocol
