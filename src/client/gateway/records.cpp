/*
 * Converts the small Gateway answers between JSON text and structs. Reading goes from the body to
 * a json::Value, through FromBody to the matching From function, where a FieldReader fills the
 * fields and Done gives the outcome. Writing uses a FieldWriter per object, with arrays assembled
 * by hand as raw JSON text.
 */
#include "client/gateway/records.h"

#include "json/reader.h"
#include "json/record.h"

namespace zel::gateway {
namespace {

// Handed to List in serverListFrom as the decoder of one element, so it fills `out` in place and
// returns only success or an error.
Result<void> DecodeServer(const json::Value& v, Server& out, std::string path) {
  json::FieldReader r(v, "Server", std::move(path));
  r.Text("hostname", out.Hostname).Int("port", out.Port).IntList("ports", out.Ports);
  return r.Done();
}

template <class T>
Result<T> FromBody(Result<json::Value> v, Result<T> (*from)(const json::Value&)) {
  // The parse error must be passed on first, since there is no value to dereference after a
  // failure. T follows from the function given as `from`.
  if (!v) return Fail(v.error());
  return from(*v);
}

}  // namespace

Result<gatewayIdentity> gatewayIdentityFrom(const json::Value& v) {
  gatewayIdentity out;
  json::FieldReader r(v, "gatewayIdentity");
  r.Text("signer_id", out.SignerID)
      .Base64("public_key", out.PublicKey)
      .Text("key_type", out.KeyType)
      .Text("source", out.Source);
  // The chained reads are not checked one by one; Done reports for all of them. On failure `out`
  // is dropped, so no half-filled record reaches the caller.
  if (auto ok = r.Done(); !ok) return Fail(ok.error());
  return out;
}

Result<errorBody> errorBodyFrom(const json::Value& v) {
  errorBody out;
  json::FieldReader r(v, "errorBody");
  r.Text("error", out.Error);
  if (auto ok = r.Done(); !ok) return Fail(ok.error());
  return out;
}

Result<serverList> serverListFrom(const json::Value& v) {
  serverList out;
  json::FieldReader r(v, "serverList");
  r.List("servers", out.Servers, DecodeServer);
  if (auto ok = r.Done(); !ok) return Fail(ok.error());
  return out;
}

Result<minVersionBody> minVersionBodyFrom(const json::Value& v) {
  minVersionBody out;
  json::FieldReader r(v, "minVersionBody");
  r.Text("min_version", out.MinVersion);
  if (auto ok = r.Done(); !ok) return Fail(ok.error());
  return out;
}

Result<gatewayIdentity> decodeGatewayIdentity(std::string_view body) {
  return FromBody(json::ParseFirst(body), gatewayIdentityFrom);
}
Result<errorBody> decodeErrorBody(std::string_view body) { return FromBody(json::Parse(body), errorBodyFrom); }
Result<serverList> decodeServerList(std::string_view body) { return FromBody(json::Parse(body), serverListFrom); }
Result<minVersionBody> decodeMinVersionBody(std::string_view body) {
  return FromBody(json::Parse(body), minVersionBodyFrom);
}

std::string encodeGatewayIdentity(const gatewayIdentity& r) {
  json::FieldWriter w;
  w.Text("signer_id", r.SignerID)
      .Base64("public_key", r.PublicKey)
      .Text("key_type", r.KeyType)
      .Text("source", r.Source);
  return *w.Done();  // no time fields: cannot fail
}

std::string encodeErrorBody(const errorBody& r) {
  json::FieldWriter w;
  w.Text("error", r.Error);
  return *w.Done();
}

// Each server becomes an object text, joined with commas inside brackets. An empty list gives "[]"
// as the value of "servers".
std::string encodeServerList(const serverList& r) {
  std::string list = "[";
  for (size_t i = 0; i < r.Servers.size(); ++i) {
    const Server& s = r.Servers[i];
    json::FieldWriter w;
    w.Text("hostname", s.Hostname).Int("port", s.Port);
    // An empty port list leaves the member out instead of writing "[]". Ports 22 and 2222 become
    // "[22,2222]", which Raw takes as ready JSON, so the commas must be right here.
    if (!s.Ports.empty()) {
      std::string ports = "[";
      for (size_t k = 0; k < s.Ports.size(); ++k) {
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

std::string encodeMinVersionBody(const minVersionBody& r) {
  json::FieldWriter w;
  w.Text("min_version", r.MinVersion);
  return *w.Done();
}

}  // namespace zel::gateway
