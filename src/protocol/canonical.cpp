#include "protocol/canonical.h"

#include "json/reader.h"
#include "json/writer.h"

namespace zel::protocol {

Result<std::string> CanonicalJSON(const json::Value& v) {
  // Writing and reading back normalises the value the way the Gateway's own
  // text does: numbers become doubles, strings valid UTF-8.
  auto text = json::Write(v);
  if (!text) return text;
  auto back = json::Parse(*text);
  if (!back) return Fail(back.error());
  if (back->IsNull()) return std::string("null");
  if (back->IsObject()) back->AsObject().erase("gateway_sig");
  return json::Write(*back);
}

}  // namespace zel::protocol
