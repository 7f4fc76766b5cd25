// The command-line target: looksLikeTarget, the argument rewriting and
// parseTarget on any first argument. No crash; the vector is rewritten into
// `connect` exactly when the word is no command, no flag and looks like a
// target, and nothing else changes; a target never holds a path separator;
// parseTarget's host is always a suffix of the input (all of it without "@",
// the text after the first "@" otherwise), its user never has an ASCII
// capital, and with "@" the user is the lower-cased text before it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "client/cli/connect.h"
#include "client/cli/main.h"
#include "client/cli/root.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "target_fuzz: %s\n", what);
    std::abort();
  }
}

const std::vector<std::string>& Known() {
  static const std::vector<std::string> known = zel::cli::knownCommands(zel::cli::NewRootCmd()->Root());
  return known;
}

bool IsCommandWord(std::string_view w) {
  for (const std::string& c : Known()) {
    if (w == c) return true;
  }
  return false;
}

bool IsPlainTargetChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // parseTarget falls back to $USER; fix it so the check below is exact.
  ::setenv("USER", "Fuzz.User", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  // looksLikeTarget against its rules written out another way.
  bool target = zel::cli::looksLikeTarget(text);
  bool has_sep = text.find('/') != std::string::npos || text.find('\\') != std::string::npos;
  bool want = false;
  if (!text.empty() && !has_sep) {
    want = text.find('@') != std::string::npos;
    if (!want) {
      want = true;
      for (char c : text) want = want && IsPlainTargetChar(c);
    }
  }
  Check(target == want, "looksLikeTarget disagrees with its rules");

  // The rewriting: only the first argument decides, the rest follows as is.
  std::vector<std::string> args = {"zel", text, "-p", "222"};
  auto out = zel::cli::rewriteArgs(args, Known());
  bool rewritten = out.size() == args.size() + 1 && out[1] == "connect";
  bool should = target && !IsCommandWord(text) && !(text.size() > 0 && text[0] == '-');
  if (should) {
    Check(rewritten, "a target was not rewritten");
    Check(out[0] == "zel" && out[2] == text && out[3] == "-p" && out[4] == "222",
          "rewriting changed the other arguments");
  } else {
    Check(out == args, "a vector that is no target shortcut was changed");
  }
  if (out.size() > 1 && out[1] == "connect" && text != "connect") {
    Check(target, "rewritten into connect although looksLikeTarget is false");
  }
  Check(zel::cli::rewriteArgs({"zel"}, Known()) == std::vector<std::string>{"zel"}, "a bare program name changed");

  // parseTarget.
  auto t = zel::cli::parseTarget(text);
  Check(t.host.size() <= text.size() && std::string_view(text).ends_with(t.host), "host is not a suffix of the input");
  for (char c : t.user) Check(!(c >= 'A' && c <= 'Z'), "user has an ASCII capital");
  if (auto at = text.find('@'); at != std::string::npos) {
    Check(t.host == text.substr(at + 1), "host is not the text after the first @");
    Check(t.user == zel::ToLower(text.substr(0, at)), "user is not the lower-cased text before the first @");
  } else {
    Check(t.host == text, "host without @ is not the whole input");
    Check(t.user == "fuzz.user", "user without @ is not the lower-cased $USER");
  }
  return 0;
}
