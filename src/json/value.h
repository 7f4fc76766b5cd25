#pragma once
// The JSON value model: null, bool, number (a double that remembers its
// literal text, so integer fields can be read exactly), string, array, object.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zel::json {

class Value;
using Array = std::vector<Value>;
// Members ordered by name as unsigned bytes, which is the canonical order.
// A name received twice keeps the last value.
using Object = std::map<std::string, Value, std::less<>>;

struct Number {
  double value = 0;
  std::string literal;  // the text as received; empty for numbers made in code
};

class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(Number{d, {}}) {}
  Value(int i) : v_(Number{static_cast<double>(i), {}}) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // Accessors; calling the wrong one is a programming error.
  bool AsBool() const { return std::get<bool>(v_); }
  double AsDouble() const { return std::get<Number>(v_).value; }
  const Number& AsNumber() const { return std::get<Number>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const Array& AsArray() const { return std::get<Array>(v_); }
  const Object& AsObject() const { return std::get<Object>(v_); }
  Array& AsArray() { return std::get<Array>(v_); }
  Object& AsObject() { return std::get<Object>(v_); }

  // The member with exactly this name, or nullptr (also for non-objects).
  const Value* Find(std::string_view name) const {
    if (!IsObject()) return nullptr;
    auto& o = AsObject();
    auto it = o.find(name);
    return it == o.end() ? nullptr : &it->second;
  }

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v_;
};

}  // namespace zel::json
