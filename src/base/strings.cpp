#include "base/strings.h"

namespace zel {

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }
bool EqualFoldASCII(std::string_view, std::string_view) { return false; }

}  // namespace zel
