#include "client/cli/main.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "client/cli/root.h"
#include "client/cli/settings.h"
#include "client/gateway/identity.h"

namespace zel::cli {
namespace {

// An ASCII letter or digit, ".", "-" or "_". The rule is stated for code
// points, but every byte of a multi-byte UTF-8 sequence (and every invalid
// byte) is 0x80 or above, so testing byte by byte gives the same answer: a
// string passes exactly when it is all ASCII and every character is allowed.
bool IsTargetByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

}  // namespace

bool looksLikeTarget(std::string_view arg) {
  if (arg.empty()) return false;
  if (arg.find('/') != std::string_view::npos || arg.find('\\') != std::string_view::npos) return false;
  if (arg.find('@') != std::string_view::npos) return true;
  for (char c : arg) {
    if (!IsTargetByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::vector<std::string> rewriteArgs(std::vector<std::string> args, std::span<const std::string> known) {
  if (args.size() < 2) return args;
  const std::string& first = args[1];
  if (std::ranges::find(known, first) != known.end()) return args;
  if (!first.empty() && first[0] == '-') return args;
  if (!looksLikeTarget(first)) return args;
  args.insert(args.begin() + 1, "connect");
  return args;
}

void holdWindow() {
  const char* v = std::getenv("ZEL_HOLD_WINDOW");
  if (v == nullptr || std::string_view(v) != "1") return;
  if (!::isatty(STDIN_FILENO)) return;
  std::fputs("\nPress Enter to close this window...", stderr);
  std::fflush(stderr);
  // Read up to and including the first newline; end of input or an error ends the wait too.
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') return;
    }
  }
}

int Main(int argc, char** argv) {
  gateway::InitClientIdentity(Version);
  log::SetOutput(stdout);
  auto root = NewRootCmd();
  std::vector<std::string> args(argv, argv + argc);
  args = rewriteArgs(std::move(args), knownCommands(root->Root()));

  std::vector<std::string> rest(args.begin() + 1, args.end());
  auto result = root->Execute(rest);
  if (result) return 0;

  std::fflush(stdout);
  std::string line = result.error().Text() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  holdWindow();
  return 1;
}

}  // namespace zel::cli
