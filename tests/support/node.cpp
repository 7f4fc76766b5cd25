#include "support/node.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/fs.h"
#include "base/look_path.h"
#include "json/reader.h"
#include "support/process.h"

namespace zel::testing {
namespace {

// Whether node_modules holds every dependency at the version package.json
// pins; an older checkout's node_modules (a package added since) is not.
bool PackagesInstalled(const std::string& dir) {
  auto text = ReadFile(dir + "/package.json");
  if (!text) return false;
  auto manifest = json::Parse(*text);
  if (!manifest) return false;
  const json::Value* deps = manifest->Find("dependencies");
  if (deps == nullptr || !deps->IsObject()) return false;
  for (const auto& [name, pinned] : deps->AsObject()) {
    auto installed = ReadFile(dir + "/node_modules/" + name + "/package.json");
    if (!installed) return false;
    auto v = json::Parse(*installed);
    if (!v) return false;
    const json::Value* version = v->Find("version");
    if (version == nullptr || !version->IsString() || !pinned.IsString() || version->AsString() != pinned.AsString()) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string BrowserDir() { return ZEL_SOURCE_DIR "/tests/browser"; }

std::string Chromium() {
  if (const char* c = std::getenv("ZEL_CHROMIUM"); c != nullptr && *c != '\0') return c;
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

std::string NodeProgram() {
  auto node = LookPath("node");
  return node ? *node : std::string();
}

std::string EnsureBrowserPackages() {
  const std::string dir = BrowserDir();
  if (NodeProgram().empty()) return "no node on PATH";
  // Checked under the lock too: npm ci first removes node_modules, and a
  // half-made one may already hold the top-level packages.
  const std::string lock_path = TempRoot() + "/zel-npm-ci-" + std::to_string(::getuid()) + ".lock";
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.Valid() || ::flock(lock.Get(), LOCK_EX) != 0) return "cannot lock " + lock_path;
  if (PackagesInstalled(dir)) return {};
  auto npm = LookPath("npm");
  if (!npm) return "no npm on PATH to install the packages of " + dir;
  RunOptions o;
  o.cwd = dir;
  o.timeout = std::chrono::seconds(300);
  auto r = RunProgram({*npm, "ci", "--no-audit", "--no-fund", "--ignore-scripts"}, o);
  if (r.exit_code != 0) return "npm ci in " + dir + " failed:\n" + r.out + r.err;
  if (!PackagesInstalled(dir)) return "npm ci in " + dir + " left packages missing";
  return {};
}

}  // namespace zel::testing
