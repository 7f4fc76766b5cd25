#include "protocol/messages.h"

#include "json/reader.h"
#include "json/record.h"

namespace zel::protocol {
namespace {

Result<void> DecodeSignature(const json::Value& v, GatewaySignature& out, std::string path) {
  json::FieldReader r(v, "GatewaySignature", std::move(path));
  r.Text("signer_id", out.SignerID)
      .Base64("signature", out.Signature)
      .Timestamp("signed_at", out.SignedAt)
      .Text("key_type", out.KeyType)
      .Text("source", out.Source);
  return r.Done();
}

Result<std::string> EncodeSignature(const GatewaySignature& s) {
  json::FieldWriter w;
  w.Text("signer_id", s.SignerID)
      .Base64("signature", s.Signature)
      .Timestamp("signed_at", s.SignedAt)
      .Text("key_type", s.KeyType)
      .Text("source", s.Source);
  return w.Done();
}

Result<void> DecodeReuse(const json::Value& v, ReuseWindow& out, std::string path) {
  json::FieldReader r(v, "ReuseWindow", std::move(path));
  r.Timestamp("until", out.Until).Int("remaining", out.Remaining).Text("first_request", out.FirstRequest);
  return r.Done();
}

Result<std::string> EncodeReuse(const ReuseWindow& w) {
  json::FieldWriter out;
  out.Timestamp("until", w.Until).Int("remaining", w.Remaining).Text("first_request", w.FirstRequest);
  return out.Done();
}

}  // namespace

bool GatewaySignature::IsZero() const { return SignerID.empty() && Signature.empty() && SignedAt.IsZero(); }

Result<std::string> EncodeCertRequest(const CertRequestMsg& msg) {
  json::FieldWriter w;
  w.Text("type", msg.Type)
      .Base64("public_key", msg.PublicKey)
      .Text("target_host", msg.TargetHost)
      .Text("target_user", msg.TargetUser)
      .Text("device_key_id", msg.DeviceKeyID);
  if (!msg.HWKeyAttest.empty()) w.Base64("hw_key_attestation", msg.HWKeyAttest);
  w.Base64("signature", msg.Signature).Timestamp("timestamp", msg.Timestamp);
  if (!msg.Reason.empty()) w.Text("reason", msg.Reason);
  return w.Done();
}

Result<CertRequestMsg> DecodeCertRequest(std::string_view body) {
  ZEL_TRY_ASSIGN(auto v, json::Parse(body));
  CertRequestMsg msg;
  msg.Type.clear();
  json::FieldReader r(v, "CertRequestMsg");
  r.Text("type", msg.Type)
      .Base64("public_key", msg.PublicKey)
      .Text("target_host", msg.TargetHost)
      .Text("target_user", msg.TargetUser)
      .Text("device_key_id", msg.DeviceKeyID)
      .Base64("hw_key_attestation", msg.HWKeyAttest)
      .Base64("signature", msg.Signature)
      .Timestamp("timestamp", msg.Timestamp)
      .Text("reason", msg.Reason);
  ZEL_TRY(r.Done());
  return msg;
}

Result<CertPollResponse> DecodeCertPollResponse(std::string_view body) {
  ZEL_TRY_ASSIGN(auto v, json::Parse(body));
  return CertPollResponseFrom(v);
}

Result<CertPollResponse> CertPollResponseFrom(const json::Value& v) {
  CertPollResponse out;
  json::FieldReader r(v, "CertPollResponse");
  r.Text("type", out.Type)
      .Text("request_id", out.RequestID)
      .Text("status", out.Status)
      .Base64("certificate", out.Certificate)
      .Timestamp("expires_at", out.ExpiresAt)
      .Text("message", out.Message)
      .Text("host", out.Host)
      .Text("rule", out.Rule)
      .Nested("reuse", out.Reuse, DecodeReuse)
      .Nested("gateway_sig", out.GatewaySig, DecodeSignature);
  ZEL_TRY(r.Done());
  return out;
}

Result<std::string> EncodeCertPollResponse(const CertPollResponse& resp) {
  json::FieldWriter w;
  w.Text("type", resp.Type).Text("request_id", resp.RequestID).Text("status", resp.Status);
  if (!resp.Certificate.empty()) w.Base64("certificate", resp.Certificate);
  if (!resp.ExpiresAt.IsZero()) w.Timestamp("expires_at", resp.ExpiresAt);
  if (!resp.Message.empty()) w.Text("message", resp.Message);
  if (!resp.Host.empty()) w.Text("host", resp.Host);
  if (!resp.Rule.empty()) w.Text("rule", resp.Rule);
  if (!resp.Reuse.IsZero()) {
    ZEL_TRY_ASSIGN(auto reuse, EncodeReuse(resp.Reuse));
    w.Raw("reuse", reuse);
  }
  if (!resp.GatewaySig.IsZero()) {
    ZEL_TRY_ASSIGN(auto sig, EncodeSignature(resp.GatewaySig));
    w.Raw("gateway_sig", sig);
  }
  return w.Done();
}

Result<HostCAAnswer> DecodeHostCAAnswer(std::string_view body) {
  ZEL_TRY_ASSIGN(auto v, json::Parse(body));
  HostCAAnswer out;
  out.Type.clear();
  json::FieldReader r(v, "HostCAAnswer");
  r.Text("type", out.Type).Text("public_key", out.PublicKey).Nested("gateway_sig", out.GatewaySig, DecodeSignature);
  ZEL_TRY(r.Done());
  return out;
}

Result<std::string> EncodeHostCAAnswer(const HostCAAnswer& a) {
  json::FieldWriter w;
  w.Text("type", a.Type).Text("public_key", a.PublicKey);
  if (!a.GatewaySig.IsZero()) {
    ZEL_TRY_ASSIGN(auto sig, EncodeSignature(a.GatewaySig));
    w.Raw("gateway_sig", sig);
  }
  return w.Done();
}

}  // namespace zel::protocol
