#include "protocol/canonical.h"

namespace zel::protocol {

Result<std::string> CanonicalJSON(const json::Value&) { return Fail(Error::New("not implemented")); }

}  // namespace zel::protocol
