#pragma once
// The pages' style sheet and script, built into the program (no files to
// install, nothing fetched from elsewhere).

#include <string_view>

namespace zel::server::web {

extern const std::string_view kStyleSheet;
extern const std::string_view kScript;

}  // namespace zel::server::web
