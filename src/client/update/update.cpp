#include "client/update/update.h"

#include <cstdlib>

#include "base/look_path.h"
#include "base/strings.h"
#include "client/update/check.h"
#include "client/update/download.h"
#include "client/update/release_index.h"

namespace zel::update {

void reportUpdate(std::FILE* out) { reportUpdate(out, ZEL_VERSION, Options{}); }

Result<void> runUpdate() {
  UpdateInputs in;
  in.out = stdout;
  in.running = ZEL_VERSION;
  in.os = buildOS();
  in.arch = buildArch();
  in.lookup = LookPath;
  return runUpdate(in);
}

std::string_view buildOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

std::string_view buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

std::optional<PackageChoice> linuxPackage(const ProgramLookup& lookup) {
  static constexpr struct {
    const char* program;
    const char* key;
    const char* installer;
  } kChoices[] = {
      {"dpkg", "linux-deb-amd64", "sudo apt install"},
      {"dnf", "linux-rpm-x86_64", "sudo dnf install"},
      {"yum", "linux-rpm-x86_64", "sudo yum install"},
      {"rpm", "linux-rpm-x86_64", "sudo rpm -U"},
  };
  for (const auto& c : kChoices) {
    if (lookup(c.program)) return PackageChoice{c.key, c.installer};
  }
  return std::nullopt;
}

Result<void> runUpdate(const UpdateInputs& in) {
  const Options& opts = in.options;
  const ProgramLookup& lookup = in.lookup ? in.lookup : ProgramLookup(LookPath);
  const char* downloads = opts.downloads_url.c_str();

  auto index = fetchLatestIndex(opts);
  if (!index) return Fail(index.error().Wrap("could not check for updates"));
  const componentEntry* entry = index->Find(kComponentName);
  if (entry == nullptr || entry->version.empty()) {
    return Fail(Error::New("could not check for updates: no zel-cli entry published"));
  }
  const std::string& published = entry->version;
  if (in.running == "dev") {
    std::fprintf(in.out, "latest published: %s (this is a dev build \u2014 nothing to update)\n", published.c_str());
    return {};
  }
  if (!newerVersion(published, in.running)) {
    std::fprintf(in.out, "zel %s is up to date\n", in.running.c_str());
    return {};
  }
  std::fprintf(in.out, "zel %s is available (this is %s).\n", published.c_str(), in.running.c_str());
  if (in.os == "darwin") {
    std::fprintf(in.out, "On macOS zel comes with the ZEL desktop app. Open ZEL and press Update, or get it from %s\n",
                 downloads);
    return {};
  }
  if (in.os == "windows") {
    std::fprintf(in.out, "Download zel-cli-windows.zip from %s and run install.bat from it.\n", downloads);
    return {};
  }

  auto choice = linuxPackage(lookup);
  std::string url, digest;
  if (choice) {
    if (auto it = entry->downloads.find(choice->key); it != entry->downloads.end()) url = it->second;
    if (auto it = entry->sha256.find(choice->key); it != entry->sha256.end()) digest = it->second;
  }
  if (in.os != "linux" || in.arch != "amd64" || !choice || !isTrustedDownload(url, opts.downloads_url) ||
      !validDigest(digest)) {
    std::fprintf(in.out, "Get it from %s\n", downloads);
    return {};
  }

  auto path = downloadPackage(url, digest, opts.download_timeout);
  if (!path) return Fail(path.error().Wrap("could not download the update"));
  std::fprintf(in.out, "Downloaded and checked. Install it with:\n\n  %s %s\n\n", choice->installer.c_str(),
               shellQuote(*path).c_str());
  return {};
}

}  // namespace zel::update
