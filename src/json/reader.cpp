#include "json/reader.h"

namespace zel::json {

Result<Value> Parse(std::string_view) { return Fail(Error::New("not implemented")); }
Result<Value> ParseFirst(std::string_view) { return Fail(Error::New("not implemented")); }

}  // namespace zel::json
