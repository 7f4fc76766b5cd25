#include "json/writer.h"

namespace zel::json {

Result<std::string> Write(const Value&) { return Fail(Error::New("not implemented")); }
void AppendString(std::string&, std::string_view) {}
void AppendNumber(std::string&, double) {}

}  // namespace zel::json
