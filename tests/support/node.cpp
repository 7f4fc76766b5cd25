/*
 * Prepares what the browser tests run: it locates node and Chromium, brings node_modules to the
 * pinned versions, and writes a shell script that starts the zel client in an environment of its
 * own. Trouble is reported through the returned strings. From EnsureBrowserPackages() an empty
 * string means success, while from the program lookups and WriteZelRunner() it means failure.
 */
#include "support/node.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/look_path.h"
#include "json/reader.h"
#include "support/process.h"
#include "support/sshd.h"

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
  // Versions are compared as exact text, so package.json must pin "1.2.3"; a range such as
  // "^1.2.3" would never match and each call would run npm again.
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
  // The variable's path is returned without checking that it can be executed; an empty value
  // counts as unset.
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
  // The user ID in the name gives each user a separate file, since mode 0600 shuts others out.
  // O_CLOEXEC keeps npm from inheriting the descriptor and holding the lock through it.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.Valid() || ::flock(lock.Get(), LOCK_EX) != 0) return "cannot lock " + lock_path;
  // A process that waited while another installed returns here without running npm.
  if (PackagesInstalled(dir)) return {};
  auto npm = LookPath("npm");
  if (!npm) return "no npm on PATH to install the packages of " + dir;
  RunOptions o;
  o.cwd = dir;
  o.timeout = std::chrono::seconds(300);
  auto r = RunProgram({*npm, "ci", "--no-audit", "--no-fund", "--ignore-scripts"}, o);
  if (r.exit_code != 0) return "npm ci in " + dir + " failed:\n" + r.out + r.err;
  // Exit status 0 alone does not show that the installed versions match the pins.
  if (!PackagesInstalled(dir)) return "npm ci in " + dir + " left packages missing";
  return {};
}

std::string WriteZelRunner(const std::string& dir, const std::string& zel_binary, const std::string& gateway_url,
                           const std::string& shim_dir) {
  // Wraps text in single quotes for sh, closing and reopening them around an escaped quote: it's
  // becomes 'it'\''s'.
  const auto quoted = [](const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  const std::string home = dir + "/home", tmp = dir + "/tmp", runner = dir + "/zel.sh";
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  std::filesystem::create_directories(tmp, ec);
  if (ec) return {};
  // PATH is fixed when the script is written, whereas ZEL_STDIN_FILE is expanded each time it
  // runs.
  const char* path = std::getenv("PATH");
  {
    std::ofstream w(runner);
    w << "#!/bin/sh\n"
      << "export HOME=" << quoted(home) << " TMPDIR=" << quoted(tmp)
      << " PATH=" << quoted(shim_dir + ":" + (path != nullptr ? path : "/usr/bin:/bin"))
      << " ZEL_GATEWAY=" << quoted(gateway_url) << " USER=" << quoted(CurrentUser()) << "\n"
      << "unset ZEL_HOLD_WINDOW ZEL_LOG_SERVER ZEL_CLIENT_ID\n"
      << "exec " << quoted(zel_binary) << " \"$@\" < \"${ZEL_STDIN_FILE:-/dev/null}\"\n";
    if (!w) return {};
  }
  if (::chmod(runner.c_str(), 0700) != 0) return {};
  return runner;
}

}  // namespace zel::testing
