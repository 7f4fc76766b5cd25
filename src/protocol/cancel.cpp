/*
 * Builds, signs, checks and parses the record that withdraws a certificate request. Signing and
 * verifying both go through CertCancelSigningText, so they work on the same bytes, and the
 * signature is left out of that text because it covers it. EncodeCertCancel writes the record with
 * its signature; DecodeCertCancel checks its form only, so a caller must still run
 * VerifyCertCancel on the result.
 */
#include "protocol/cancel.h"

#include "base/crypto.h"
#include "json/reader.h"
#include "json/record.h"
#include "protocol/canonical.h"

namespace zel::protocol {
namespace {

// The span points into `s`, so the string must outlive every use of it.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace

Result<std::string> CertCancelSigningText(const CertCancel& c) {
  json::FieldWriter w;
  w.Text("device_key_id", c.DeviceKeyID)
      .Text("request_id", c.RequestID)
      .Timestamp("signed_at", c.SignedAt)
      .Text("type", c.Type);
  ZEL_TRY_ASSIGN(auto text, w.Done());
  // Through the canonical writer, so both sides agree on every escape.
  ZEL_TRY_ASSIGN(auto v, json::Parse(text));
  return CanonicalJSON(v);
}

Result<void> SignCertCancel(CertCancel& c, const Time& now,
                            const std::function<Result<Bytes>(std::span<const std::uint8_t>)>& sign) {
  // Set before the text is built, since the text contains the time. If `sign` then fails, `c`
  // keeps the new time.
  c.SignedAt = Time::FromUnix(now.Unix());
  ZEL_TRY_ASSIGN(auto text, CertCancelSigningText(c));
  ZEL_TRY_ASSIGN(c.Signature, sign(bytesOf(text)));
  return {};
}

bool VerifyCertCancel(const CertCancel& c, std::span<const std::uint8_t> public_key) {
  auto text = CertCancelSigningText(c);
  return text && crypto::Ed25519Verify(public_key, bytesOf(*text), c.Signature);
}

Result<std::string> EncodeCertCancel(const CertCancel& c) {
  json::FieldWriter w;
  w.Text("type", c.Type)
      .Text("request_id", c.RequestID)
      .Text("device_key_id", c.DeviceKeyID)
      .Timestamp("signed_at", c.SignedAt)
      .Base64("signature", c.Signature);
  return w.Done();
}

Result<CertCancel> DecodeCertCancel(std::string_view body) {
  ZEL_TRY_ASSIGN(auto v, json::Parse(body));
  if (!v.IsObject()) return Fail(Error::New("body must be a JSON object"));
  // FieldReader passes over an absent member without an error and ignores letter case, so presence
  // is tested first, by exact key: a body with only "Type" fails with "missing type".
  for (const char* member : {"type", "request_id", "device_key_id", "signed_at", "signature"}) {
    if (!v.AsObject().contains(member)) return Fail(Errorf("missing %s", member));
  }
  CertCancel c;
  json::FieldReader r(v, "CertCancel");
  r.Text("type", c.Type)
      .Text("request_id", c.RequestID)
      .Text("device_key_id", c.DeviceKeyID)
      .Timestamp("signed_at", c.SignedAt)
      .Base64("signature", c.Signature);
  ZEL_TRY(r.Done());
  if (c.Type != MessageTypeCertCancel) return Fail(Error::New("type must be cert_cancel"));
  return c;
}

}  // namespace zel::protocol
