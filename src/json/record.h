#pragma once
// Mapping between JSON objects and records with named fields:
//  - a member fills a field when its key equals the field's key exactly or,
//    failing that, ignoring letter case (Unicode simple folding, so the
//    Kelvin sign matches k); other members are ignored;
//  - a null member leaves the field empty; a member of the wrong JSON type
//    fails the whole decode ("json: cannot decode string into field
//    \"port\" of type int64");
//  - integer fields must be JSON integers within 64 bits (judged by the
//    number's literal text, so no fraction and no exponent);
//  - byte fields are standard base64 text (padding required, line breaks
//    ignored); time fields are RFC 3339 text.
// Records are written as their fields in table order, no whitespace.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"
#include "json/value.h"

namespace zel::json {

// A member of the wrong JSON type or out of range for its field.
struct TypeError {
  std::string value;  // "string", "number 22.5", "array", ...
  std::string field;  // key path, e.g. "servers.port"; empty for the record itself
  std::string type;   // "int64", "string", "serverList", ...
  std::string Text() const;
};

// The JSON kind as used in error texts: "null", "bool", "number", "string",
// "array", "object".
std::string_view KindName(const Value& v);

// Reads the fields of one record. Each call fills one field; the first failure
// is kept and later calls do nothing. Done() returns it.
//
//   FieldReader r(value, "CertPollResponse");
//   r.Text("request_id", out.RequestID).Base64("certificate", out.Certificate);
//   ZEL_TRY(r.Done());
class FieldReader {
 public:
  // `v` must be an object, or null (then every field stays empty); anything
  // else fails. `path` prefixes field names in error texts ("servers.").
  FieldReader(const Value& v, std::string_view record, std::string path = {});

  // The member for `key` (exact, else ignoring case), or nullptr when it is
  // absent or null.
  const Value* Member(std::string_view key) const;

  FieldReader& Text(std::string_view key, std::string& out);
  FieldReader& Int(std::string_view key, std::int64_t& out);
  FieldReader& IntList(std::string_view key, std::vector<std::int64_t>& out);
  FieldReader& Bool(std::string_view key, bool& out);
  FieldReader& Base64(std::string_view key, zel::Bytes& out);
  FieldReader& Timestamp(std::string_view key, zel::Time& out);
  // A nested record; `decode(value, out, path)` fills it.
  template <class T, class F>
  FieldReader& Nested(std::string_view key, T& out, F decode);
  // A list of nested records; a null element leaves a default record.
  template <class T, class F>
  FieldReader& List(std::string_view key, std::vector<T>& out, F decode);

  Result<void> Done() const;

 private:
  void Fail(Error e) {
    if (!err_) err_ = std::move(e);
  }
  std::string FieldPath(std::string_view key) const { return path_ + std::string(key); }

  const Object* obj_ = nullptr;
  std::string path_;
  std::optional<Error> err_;
};

// Writes one record, fields in the order of the calls.
class FieldWriter {
 public:
  FieldWriter() : out_("{") {}
  FieldWriter& Text(std::string_view key, std::string_view value);
  FieldWriter& Int(std::string_view key, std::int64_t value);
  FieldWriter& Bool(std::string_view key, bool value);
  // Empty bytes are written as null.
  FieldWriter& Base64(std::string_view key, std::span<const std::uint8_t> value);
  // Fails (in Done) for years outside 0..9999, which RFC 3339 cannot show.
  FieldWriter& Timestamp(std::string_view key, const zel::Time& value);
  // An already written JSON text (a nested record).
  FieldWriter& Raw(std::string_view key, std::string_view json_text);
  Result<std::string> Done();

 private:
  void Key(std::string_view key);
  std::string out_;
  bool first_ = true;
  std::optional<Error> err_;
};

// ---- templates ----

template <class T, class F>
FieldReader& FieldReader::Nested(std::string_view key, T& out, F decode) {
  if (err_) return *this;
  if (const Value* m = Member(key)) {
    Result<void> r = decode(*m, out, FieldPath(key) + ".");
    if (!r) Fail(r.error());
  }
  return *this;
}

template <class T, class F>
FieldReader& FieldReader::List(std::string_view key, std::vector<T>& out, F decode) {
  if (err_) return *this;
  const Value* m = Member(key);
  if (m == nullptr) return *this;
  if (!m->IsArray()) {
    Fail(Error::Of(TypeError{std::string(KindName(*m)), FieldPath(key), "array"}));
    return *this;
  }
  std::vector<T> items;
  items.reserve(m->AsArray().size());
  for (const Value& e : m->AsArray()) {
    T item{};
    if (!e.IsNull()) {
      Result<void> r = decode(e, item, FieldPath(key) + ".");
      if (!r) {
        Fail(r.error());
        return *this;
      }
    }
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return *this;
}

}  // namespace zel::json
