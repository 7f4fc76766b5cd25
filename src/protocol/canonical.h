#pragma once
// The canonical JSON text the Gateway signs its answers over.

#include <string>

#include "base/error.h"
#include "json/value.h"

namespace zel::protocol {

// Writes v with the canonical writer. When the text reads back as an object
// (or is null), the top-level member "gateway_sig" is removed (nested ones
// stay) and the object is written again; any other value is written as it
// is. Errors are the writer's or reader's, unwrapped.
Result<std::string> CanonicalJSON(const json::Value& v);

}  // namespace zel::protocol
