#include "protocol/canonical.h"

#include "json/reader.h"
#include "json/writer.h"

namespace zel::protocol {

Result<std::string> CanonicalJSON(const json::Value& v) {
  // Writing and reading back normalises the value the way the Gateway's own
  // text does: numbers become doubles, strings valid UTF-8.
  ZEL_TRY_ASSIGN(auto text, json::Write(v));
  ZEL_TRY_ASSIGN(auto back, json::Parse(text));
  if (back.IsNull()) return std::string("null");
  if (back.IsObject()) back.AsObject().erase("gateway_sig");
  return json::Write(back);
}

}  // namespace zel::protocol
