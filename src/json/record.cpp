/*
 * Reads and writes JSON objects one named field at a time. FieldReader's typed methods look a
 * member up through Member, convert it and return the reader for chaining; once err_ is set they
 * do nothing, so one call to Done reports the first failure. A missing or null member leaves the
 * caller's variable as it was, which makes its initial value the default. FieldWriter appends each
 * field to out_ in call order, and its Done closes the object and moves the text out, so it must
 * come last and only once.
 */
#include "json/record.h"

#include <charconv>
#include <cmath>

#include "base/check.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "json/writer.h"

namespace zel::json {
namespace {

Error Mismatch(const Value& v, std::string field, std::string type) {
  return Error::Of(TypeError{std::string(KindName(v)), std::move(field), std::move(type)});
}

// An integer field's value: a JSON integer (no fraction, no exponent) that
// fits 64 bits, judged on the literal text so large values stay exact.
std::optional<std::int64_t> AsInt64(const Number& n) {
  if (n.literal.empty()) {
    // Made in code: accept doubles that hold an integer within range.
    double d = n.value;
    // The upper bound is exclusive because 2^63 is a double but one more than the largest int64,
    // while -2^63 still fits. NaN fails the trunc comparison and infinities fail the bounds, so
    // the cast below stays in range.
    if (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  std::int64_t out = 0;
  const char* first = n.literal.data();
  const char* last = first + n.literal.size();
  auto [ptr, ec] = std::from_chars(first, last, out);
  // from_chars stops at the first character that is not part of an integer, so "1.0" and "1e3"
  // leave ptr short of the end and are refused; 9223372036854775808 is refused as out of range.
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return out;
}

Result<std::int64_t> IntValue(const Value& v, const std::string& field) {
  if (!v.IsNumber()) return Fail(Mismatch(v, field, "int64"));
  auto i = AsInt64(v.AsNumber());
  if (!i) {
    const Number& n = v.AsNumber();
    std::string shown = n.literal;
    // A number made in code has no literal, so its text is formatted from the double for the
    // message.
    if (shown.empty()) {
      shown.clear();
      AppendNumber(shown, n.value);
    }
    return Fail(Error::Of(TypeError{"number " + shown, field, "int64"}));
  }
  return *i;
}

}  // namespace

std::string TypeError::Text() const {
  if (field.empty()) return "json: cannot decode " + value + " into value of type " + type;
  return "json: cannot decode " + value + " into field " + Quote(field) + " of type " + type;
}

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  ZEL_UNREACHABLE("a value kind without a name");
}

FieldReader::FieldReader(const Value& v, std::string_view record, std::string path) : path_(std::move(path)) {
  if (v.IsObject()) {
    // Only a pointer is kept, so the value must outlive the reader. A null value sets neither obj_
    // nor err_ and so reads as a record without members.
    obj_ = &v.AsObject();
  } else if (!v.IsNull()) {
    std::string where = path_;
    // The path ends in a dot so that keys can follow it; the record itself is named without it,
    // "components." becoming "components".
    if (!where.empty() && where.back() == '.') where.pop_back();
    err_ = Mismatch(v, where, std::string(record));
  }
}

const Value* FieldReader::Member(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  const Value* found = nullptr;
  // An exact name wins even when its value is null: {"version":null,"Version":"1"} reads "version"
  // as missing, since the search by case is then skipped.
  if (auto it = obj_->find(key); it != obj_->end()) {
    found = &it->second;
  } else {
    // Among several spellings that differ only in case, the first in byte
    // order wins: the choice must not depend on the order received.
    for (const auto& [name, value] : *obj_) {
      if (EqualFold(name, key)) {
        found = &value;
        break;
      }
    }
  }
  if (found == nullptr || found->IsNull()) return nullptr;
  return found;
}

FieldReader& FieldReader::Text(std::string_view key, std::string& out) {
  if (err_) return *this;
  if (const Value* m = Member(key)) {
    if (!m->IsString()) {
      Fail(Mismatch(*m, FieldPath(key), "string"));
    } else {
      out = m->AsString();
    }
  }
  return *this;
}

FieldReader& FieldReader::Int(std::string_view key, std::int64_t& out) {
  if (err_) return *this;
  if (const Value* m = Member(key)) {
    auto i = IntValue(*m, FieldPath(key));
    if (!i) {
      Fail(i.error());
    } else {
      out = *i;
    }
  }
  return *this;
}

FieldReader& FieldReader::IntList(std::string_view key, std::vector<std::int64_t>& out) {
  if (err_) return *this;
  const Value* m = Member(key);
  if (m == nullptr) return *this;
  if (!m->IsArray()) {
    Fail(Mismatch(*m, FieldPath(key), "[]int64"));
    return *this;
  }
  // Gathered aside and moved to out only at the end, so a bad element leaves the caller's list
  // unchanged.
  std::vector<std::int64_t> items;
  items.reserve(m->AsArray().size());
  for (const Value& e : m->AsArray()) {
    // A null element keeps its place as 0, so [1,null,3] reads as 1, 0, 3 and later positions do
    // not shift.
    if (e.IsNull()) {
      items.push_back(0);
      continue;
    }
    auto i = IntValue(e, FieldPath(key));
    if (!i) {
      Fail(i.error());
      return *this;
    }
    items.push_back(*i);
  }
  out = std::move(items);
  return *this;
}

FieldReader& FieldReader::Bool(std::string_view key, bool& out) {
  if (err_) return *this;
  if (const Value* m = Member(key)) {
    if (!m->IsBool()) {
      Fail(Mismatch(*m, FieldPath(key), "bool"));
    } else {
      out = m->AsBool();
    }
  }
  return *this;
}

FieldReader& FieldReader::Base64(std::string_view key, zel::Bytes& out) {
  if (err_) return *this;
  if (const Value* m = Member(key)) {
    if (!m->IsString()) {
      Fail(Mismatch(*m, FieldPath(key), "[]byte"));
      return *this;
    }
    auto b = Base64Decode(m->AsString());
    if (!b) {
      // The decoder's own error is passed on as it is, without the field path that a type mismatch
      // carries.
      Fail(b.error());
    } else {
      out = std::move(*b);
    }
  }
  return *this;
}

FieldReader& FieldReader::Timestamp(std::string_view key, zel::Time& out) {
  if (err_) return *this;
  if (const Value* m = Member(key)) {
    if (!m->IsString()) {
      Fail(Mismatch(*m, FieldPath(key), "time"));
      return *this;
    }
    auto t = ParseRFC3339(m->AsString());
    if (!t) {
      Fail(t.error());
    } else {
      out = *t;
    }
  }
  return *this;
}

Result<void> FieldReader::Done() const {
  // Copies the error out, so Done may be called midway and again later; readEntry calls it before
  // reading its maps.
  if (err_) return zel::Fail(*err_);
  return {};
}

void FieldWriter::Key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  AppendString(out_, key);
  out_ += ':';
}

FieldWriter& FieldWriter::Text(std::string_view key, std::string_view value) {
  Key(key);
  AppendString(out_, value);
  return *this;
}

FieldWriter& FieldWriter::Int(std::string_view key, std::int64_t value) {
  Key(key);
  // The longest int64 text, "-9223372036854775808", takes 20 characters, so 24 are enough and
  // to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  return *this;
}

FieldWriter& FieldWriter::Bool(std::string_view key, bool value) {
  Key(key);
  out_ += value ? "true" : "false";
  return *this;
}

FieldWriter& FieldWriter::Base64(std::string_view key, std::span<const std::uint8_t> value) {
  Key(key);
  // Empty bytes are written as null, which FieldReader::Base64 treats like a missing member: its
  // out keeps the value it had.
  if (value.empty()) {
    out_ += "null";
  } else {
    out_ += '"';
    out_ += Base64Encode(value);  // the base64 alphabet needs no escaping
    out_ += '"';
  }
  return *this;
}

FieldWriter& FieldWriter::Timestamp(std::string_view key, const zel::Time& value) {
  Key(key);
  std::int64_t year = value.Fields().year;
  // Timestamps are written with a four-digit year. Outside that range the first error is kept and
  // null fills the field so that chaining can go on; Done then returns the error instead of the
  // text.
  if (year < 0 || year > 9999) {
    if (!err_) err_ = Error::New("json: time year outside of range [0,9999]");
    out_ += "null";
    return *this;
  }
  AppendString(out_, FormatRFC3339(value));
  return *this;
}

FieldWriter& FieldWriter::Raw(std::string_view key, std::string_view json_text) {
  Key(key);
  // Appended without checking or escaping, so the caller must pass exactly one complete JSON
  // value; an empty text would leave the key without a value.
  out_.append(json_text);
  return *this;
}

Result<std::string> FieldWriter::Done() {
  if (err_) return zel::Fail(*err_);
  out_ += '}';
  return std::move(out_);
}

}  // namespace zel::json
