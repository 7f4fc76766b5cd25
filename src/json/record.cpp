#include "json/record.h"

namespace zel::json {

std::string TypeError::Text() const { return "json: cannot decode"; }
std::string_view KindName(const Value&) { return "null"; }
FieldReader::FieldReader(const Value&, std::string_view, std::string path) : path_(std::move(path)) {}
const Value* FieldReader::Member(std::string_view) const { return nullptr; }
FieldReader& FieldReader::Text(std::string_view, std::string&) { return *this; }
FieldReader& FieldReader::Int(std::string_view, std::int64_t&) { return *this; }
FieldReader& FieldReader::IntList(std::string_view, std::vector<std::int64_t>&) { return *this; }
FieldReader& FieldReader::Bool(std::string_view, bool&) { return *this; }
FieldReader& FieldReader::Base64(std::string_view, zel::Bytes&) { return *this; }
FieldReader& FieldReader::Timestamp(std::string_view, zel::Time&) { return *this; }
Result<void> FieldReader::Done() const { return {}; }
FieldWriter& FieldWriter::Text(std::string_view, std::string_view) { return *this; }
FieldWriter& FieldWriter::Int(std::string_view, std::int64_t) { return *this; }
FieldWriter& FieldWriter::Bool(std::string_view, bool) { return *this; }
FieldWriter& FieldWriter::Base64(std::string_view, std::span<const std::uint8_t>) { return *this; }
FieldWriter& FieldWriter::Timestamp(std::string_view, const zel::Time&) { return *this; }
FieldWriter& FieldWriter::Raw(std::string_view, std::string_view) { return *this; }
Result<std::string> FieldWriter::Done() { return out_ + "}"; }
void FieldWriter::Key(std::string_view) {}

}  // namespace zel::json
