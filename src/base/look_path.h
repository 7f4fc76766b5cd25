#pragma once
// Finding a program by name on PATH.

#include <string>
#include <string_view>

#include "base/error.h"

namespace zel {

// The executable regular file `name` in the first PATH directory that has
// one; a name with "/" is taken as it is. Only absolute PATH entries are
// searched: an empty or relative one ("", ".", "bin") would let the working
// directory decide which program runs. Errors:
// `exec: "ssh": executable file not found in $PATH`,
// `exec: "./ssh": not an executable file`.
Result<std::string> LookPath(std::string_view name);

}  // namespace zel
