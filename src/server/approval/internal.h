#pragma once
// Helpers the approval service's files share; nothing outside approval/
// includes this.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "server/store/store.h"

namespace zel::server::approval {

using store::DeviceStatus;
using store::RequestStatus;

// An error with its own text that still matches `code`.
Error refuse(const Code& code, std::string text);
// `bytes` random bytes as lower-case hex.
Result<std::string> randomHex(std::size_t bytes);
// A fresh verification code, "1234-5678".
Result<std::string> newCode();
bool looksLikeCode(std::string_view s);
bool isLowerHex(std::string_view s);
// Equal codes, in time that does not depend on where they differ.
bool sameCode(std::string_view a, std::string_view b);
std::string rfc3339(const Time& t);

}  // namespace zel::server::approval
