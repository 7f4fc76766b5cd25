/*
 * Resolves a program name by testing candidate paths with stat: a name containing a slash is
 * tested alone, another is tried in the PATH directories in order until one passes.
 */
#include "base/look_path.h"

#include <sys/stat.h>

#include <cstdlib>

namespace zel {
namespace {

bool isExecutable(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes. One execute bit is enough,
  // whether or not it applies to the current user.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

Error execError(std::string_view name, std::string_view why) {
  return Errorf("exec: \"%.*s\": %.*s", static_cast<int>(name.size()), name.data(), static_cast<int>(why.size()),
                why.data());
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (isExecutable(file)) return file;
    return Fail(execError(name, "not an executable file"));
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  while (!path.empty()) {
    std::string_view dir = path.substr(0, path.find(':'));
    // The last entry has no colon to drop: "/bin:/usr/bin" leaves "/usr/bin", then nothing.
    path.remove_prefix(dir.size() < path.size() ? dir.size() + 1 : dir.size());
    if (!dir.starts_with('/')) continue;
    std::string candidate(dir);
    candidate.append("/").append(file);
    if (isExecutable(candidate)) return candidate;
  }
  return Fail(execError(name, "executable file not found in $PATH"));
}

}  // namespace zel
