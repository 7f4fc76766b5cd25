#include "protocol/records.h"

#include "base/crypto.h"
#include "json/reader.h"
#include "json/record.h"
#include "protocol/canonical.h"

namespace zel::protocol {
namespace {

// Runs once per list entry, as the callback that ServerListFrom hands to the reader. It fills the
// entry in place and returns the verdict of its own nested reader, so a bad entry can be reported
// through the outer one.
Result<void> DecodeServer(const json::Value& v, Server& out, std::string path) {
  json::FieldReader r(v, "Server", std::move(path));
  r.Text("hostname", out.Hostname).Int("port", out.Port).IntList("ports", out.Ports);
  return r.Done();
}

// Joins a parse step and a binding step. The caller has already run the parser, so each decoder
// chooses its own; a parse error is passed on unchanged and `from` is then not called.
template <class T>
Result<T> FromBody(Result<json::Value> v, Result<T> (*from)(const json::Value&)) {
  if (!v) return Fail(v.error());
  return from(*v);
}

// The member as a string, or nullptr when absent or of another type.
const std::string* StringMember(const json::Object& o, std::string_view name) {
  // The result points into `o`, so it may be used only while the object lives and the member stays
  // in it.
  auto it = o.find(name);
  return it != o.end() && it->second.IsString() ? &it->second.AsString() : nullptr;
}

// An absent member, one of another type and an empty string give the same result here, so callers
// cannot tell them apart.
std::string StringOr(const json::Object& o, std::string_view name) {
  const std::string* s = StringMember(o, name);
  return s != nullptr ? *s : std::string();
}

}  // namespace

// ---- identity ----

Result<GatewayIdentity> GatewayIdentityFrom(const json::Value& v) {
  GatewayIdentity out;
  json::FieldReader r(v, "gatewayIdentity");
  r.Text("signer_id", out.SignerID)
      .Base64("public_key", out.PublicKey)
      .Text("key_type", out.KeyType)
      .Text("source", out.Source);
  ZEL_TRY(r.Done());
  return out;
}

Result<GatewayIdentity> DecodeGatewayIdentity(std::string_view body) {
  return FromBody(json::ParseFirst(body), GatewayIdentityFrom);
}

std::string EncodeGatewayIdentity(const GatewayIdentity& r) {
  json::FieldWriter w;
  w.Text("signer_id", r.SignerID)
      .Base64("public_key", r.PublicKey)
      .Text("key_type", r.KeyType)
      .Text("source", r.Source);
  return *w.Done();  // no time fields: cannot fail
}

// ---- server list ----

Result<ServerList> ServerListFrom(const json::Value& v) {
  ServerList out;
  json::FieldReader r(v, "serverList");
  r.List("servers", out.Servers, DecodeServer);
  ZEL_TRY(r.Done());
  return out;
}

Result<ServerList> DecodeServerList(std::string_view body) { return FromBody(json::Parse(body), ServerListFrom); }

std::string EncodeServerList(const ServerList& r) {
  std::string list = "[";
  // The array text is joined by hand and handed over with Raw, once per level: ports inside an
  // entry, entries inside the record. A comma goes before each element but the first, so ports 22
  // and 2222 give [22,2222], and an empty server list gives [].
  for (std::size_t i = 0; i < r.Servers.size(); ++i) {
    const Server& s = r.Servers[i];
    json::FieldWriter w;
    w.Text("hostname", s.Hostname).Int("port", s.Port);
    // "port" has already been written at this point, so an entry with a port list carries both
    // members.
    if (!s.Ports.empty()) {
      std::string ports = "[";
      for (std::size_t k = 0; k < s.Ports.size(); ++k) {
        if (k > 0) ports += ',';
        ports += std::to_string(s.Ports[k]);
      }
      ports += ']';
      w.Raw("ports", ports);
    }
    if (i > 0) list += ',';
    list += *w.Done();
  }
  list += ']';
  json::FieldWriter w;
  w.Raw("servers", list);
  return *w.Done();
}

// ---- health ----

Result<HealthAnswer> DecodeHealthAnswer(std::string_view body) {
  ZEL_TRY_ASSIGN(auto v, json::Parse(body));
  HealthAnswer out;
  json::FieldReader r(v, "healthAnswer");
  r.Text("status", out.Status).Text("service", out.Service).Timestamp("time", out.Now).Text("version", out.Version);
  ZEL_TRY(r.Done());
  return out;
}

Result<std::string> EncodeHealthAnswer(const HealthAnswer& r) {
  json::FieldWriter w;
  w.Text("service", r.Service).Text("status", r.Status);
  // A zero time is skipped instead of written, so this optional member is the only one here that
  // brings a time into the writer.
  if (!r.Now.IsZero()) w.Timestamp("time", r.Now);
  if (!r.Version.empty()) w.Text("version", r.Version);
  return w.Done();
}

// ---- enrollment ----

std::string EncodeEnrollRequest(const EnrollRequest& r) {
  json::FieldWriter w;
  w.Text("os_type", r.OSType)
      .Text("device_id", r.DeviceID)
      .Text("name", r.Name)
      .Text("hostname", r.Hostname)
      .Text("os_version", r.OSVersion)
      .Base64("public_key", r.PublicKey)
      .Text("key_type", r.KeyType)
      .Text("key_source", r.KeySource);
  if (!r.FallbackReason.empty()) w.Text("fallback_reason", r.FallbackReason);
  if (!r.SignedAt.IsZero()) w.Timestamp("signed_at", r.SignedAt);
  if (!r.Signature.empty()) w.Base64("signature", r.Signature);
  auto text = w.Done();
  // Only a time outside years 0..9999 fails, and SignEnrollRequest refuses
  // one before it is set.
  return text ? *text : std::string();
}

namespace {

// The canonical text the device signs: the body without "signature".
Result<std::string> enrollSigningText(const json::Value& body) {
  if (!body.IsObject()) return Fail(Error::New("not a JSON object"));
  json::Value rest = body;
  rest.AsObject().erase("signature");
  return CanonicalJSON(rest);
}

Error badSignature(std::string why) { return Error::New(std::move(why)).Matching(ErrEnrollSignature); }

}  // namespace

Result<void> SignEnrollRequest(EnrollRequest& r, const Time& now,
                               const std::function<Result<Bytes>(std::span<const std::uint8_t>)>& sign) {
  r.SignedAt = Time::FromUnix(now.Unix());
  r.Signature.clear();
  json::FieldWriter check;
  if (auto ok = check.Timestamp("signed_at", r.SignedAt).Done(); !ok) return Fail(ok.error());
  auto body = json::Parse(EncodeEnrollRequest(r));
  if (!body) return Fail(body.error());
  auto text = enrollSigningText(*body);
  if (!text) return Fail(text.error());
  auto sig = sign(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
  if (!sig) return Fail(sig.error());
  r.Signature = std::move(*sig);
  return {};
}

bool EnrollRequestSigned(const json::Value& body) { return body.IsObject() && body.AsObject().contains("signature"); }

Result<void> VerifyEnrollSignature(const json::Value& body, const Time& now) {
  if (!body.IsObject()) return Fail(badSignature("enrollment signature: body is not an object"));
  const json::Object& o = body.AsObject();
  const std::string* sig_text = StringMember(o, "signature");
  const std::string* key_text = StringMember(o, "public_key");
  const std::string* at_text = StringMember(o, "signed_at");
  if (sig_text == nullptr || key_text == nullptr || at_text == nullptr) {
    return Fail(badSignature("enrollment signature: signature, public_key and signed_at must be strings"));
  }
  if (StringOr(o, "key_type") != "ed25519") {
    return Fail(badSignature("enrollment signature: only ed25519 device keys sign"));
  }
  auto sig = Base64Decode(*sig_text);
  auto key = Base64Decode(*key_text);
  if (!sig || !key || key->size() != 32) return Fail(badSignature("enrollment signature: bad signature or key"));
  auto at = ParseRFC3339(*at_text);
  if (!at) return Fail(badSignature("enrollment signature: signed_at is not an RFC 3339 time"));
  // A captured body stops working once the window has passed.
  const std::int64_t skew = at->Unix() - now.Unix();
  if (skew > kEnrollSignatureWindowSeconds || skew < -kEnrollSignatureWindowSeconds) {
    return Fail(badSignature("enrollment signature: signed_at " + *at_text + " is too far from now"));
  }
  auto text = enrollSigningText(body);
  if (!text) return Fail(badSignature("enrollment signature: " + text.error().Text()));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
  if (!crypto::Ed25519Verify(*key, std::span(bytes, text->size()), *sig)) {
    return Fail(badSignature("enrollment signature: does not verify with the device key"));
  }
  return {};
}

Result<EnrollRequest> EnrollRequestFrom(const json::Value& body) {
  EnrollRequest out;
  json::FieldReader r(body, "EnrollRequest");
  r.Text("device_id", out.DeviceID)
      .Base64("public_key", out.PublicKey)
      .Text("key_type", out.KeyType)
      .Text("key_source", out.KeySource)
      .Text("fallback_reason", out.FallbackReason)
      .Text("name", out.Name)
      .Text("hostname", out.Hostname)
      .Text("os_type", out.OSType)
      .Text("os_version", out.OSVersion)
      .Timestamp("signed_at", out.SignedAt)
      .Base64("signature", out.Signature);
  ZEL_TRY(r.Done());
  return out;
}

Result<EnrollRequest> DecodeEnrollRequest(std::string_view body) {
  ZEL_TRY_ASSIGN(auto v, json::Parse(body));
  return EnrollRequestFrom(v);
}

EnrollAnswer EnrollAnswerFrom(const json::Object& answer) {
  EnrollAnswer out;
  out.DeviceID = StringOr(answer, "device_id");
  auto approved = answer.find("approved");
  out.Approved = approved != answer.end() && approved->second.IsBool() && approved->second.AsBool();
  out.VerificationCode = StringOr(answer, "verification_code");
  out.Message = StringOr(answer, "message");
  out.SigninURL = StringOr(answer, "signin_url");
  if (const std::string* at = StringMember(answer, "expires_at")) {
    if (auto t = ParseRFC3339(*at)) out.ExpiresAt = *t;
  }
  out.Error = StringOr(answer, "error");
  out.Code = StringOr(answer, "code");
  out.State = StringOr(answer, "state");
  return out;
}

EnrollAnswer DecodeEnrollAnswer(std::string_view body) {
  auto v = json::Parse(body);
  // A parse failure and a JSON array both end here, and the caller gets the same answer as for an
  // empty object: no device ID, not approved, no error text.
  if (!v || !v->IsObject()) return EnrollAnswer{};
  return EnrollAnswerFrom(v->AsObject());
}

Result<std::string> EncodeEnrollAnswer(const EnrollAnswer& r) {
  json::FieldWriter w;
  if (!r.DeviceID.empty()) w.Bool("approved", r.Approved);
  if (!r.Code.empty()) w.Text("code", r.Code);
  if (!r.DeviceID.empty()) w.Text("device_id", r.DeviceID);
  if (!r.Error.empty()) w.Text("error", r.Error);
  if (r.ExpiresAt) w.Timestamp("expires_at", *r.ExpiresAt);
  if (!r.Message.empty()) w.Text("message", r.Message);
  if (!r.SigninURL.empty()) w.Text("signin_url", r.SigninURL);
  if (!r.State.empty()) w.Text("state", r.State);
  if (!r.VerificationCode.empty()) w.Text("verification_code", r.VerificationCode);
  return w.Done();
}

// ---- failure answers ----

Result<ErrorBody> ErrorBodyFrom(const json::Value& v) {
  ErrorBody out;
  json::FieldReader r(v, "errorBody");
  r.Text("error", out.Error);
  ZEL_TRY(r.Done());
  return out;
}

Result<ErrorBody> DecodeErrorBody(std::string_view body) { return FromBody(json::Parse(body), ErrorBodyFrom); }

std::string EncodeErrorBody(const ErrorBody& r) {
  json::FieldWriter w;
  w.Text("error", r.Error);
  return *w.Done();
}

Result<MinVersionBody> MinVersionBodyFrom(const json::Value& v) {
  MinVersionBody out;
  json::FieldReader r(v, "minVersionBody");
  r.Text("min_version", out.MinVersion);
  ZEL_TRY(r.Done());
  return out;
}

Result<MinVersionBody> DecodeMinVersionBody(std::string_view body) {
  return FromBody(json::Parse(body), MinVersionBodyFrom);
}

std::string EncodeMinVersionBody(const MinVersionBody& r) {
  json::FieldWriter w;
  if (!r.Error.empty()) w.Text("error", r.Error);
  // Written even when empty, unlike "error" above.
  w.Text("min_version", r.MinVersion);
  return *w.Done();
}

}  // namespace zel::protocol
