/*
 * Works out an update plan without downloading or installing a package. planUpdate fetches the
 * index, then tests the cases in a fixed order and returns at the first that applies. For the last
 * cases linuxPackage supplies one key that selects both the address and the digest, so the two
 * belong to the same package.
 */
#include "client/update/update.h"

#include "base/look_path.h"
#include "client/update/check.h"
#include "client/update/download.h"
#include "client/update/release_index.h"

namespace zel::update {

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
  // Order decides when several programs exist: dnf goes before yum and rpm, which share its key
  // and differ only in the installer.
  for (const auto& c : kChoices) {
    if (lookup(c.program)) return PackageChoice{c.key, c.installer};
  }
  return std::nullopt;
}

Result<UpdatePlan> planUpdate(const UpdateInputs& in) {
  using Step = UpdatePlan::Step;
  const Options& opts = in.options;
  // Both branches give a temporary, which this reference keeps alive until the function returns.
  const ProgramLookup& lookup = in.lookup ? in.lookup : ProgramLookup(LookPath);

  ZEL_TRY_ASSIGN(auto index, fetchLatestIndex(opts));
  const ComponentEntry* entry = index.Find(kComponentName);
  if (entry == nullptr || entry->version.empty()) return Fail(Error::Fixed(ErrNotPublished));
  UpdatePlan plan;
  plan.published = entry->version;
  // Must precede the comparison: "dev" counts as 0 there, so a published "1.0" would look newer.
  if (in.running == "dev") {
    plan.step = Step::kDevBuild;
    return plan;
  }
  if (!newerVersion(plan.published, in.running)) {
    plan.step = Step::kUpToDate;
    return plan;
  }
  if (in.os == "darwin") {
    plan.step = Step::kMacOS;
    return plan;
  }
  if (in.os == "windows") {
    plan.step = Step::kWindows;
    return plan;
  }

  auto choice = linuxPackage(lookup);
  std::string url, digest;
  if (choice) {
    // A key missing from either map leaves its text empty, which the checks below send to the
    // downloads page.
    if (auto it = entry->downloads.find(choice->key); it != entry->downloads.end()) url = it->second;
    if (auto it = entry->sha256.find(choice->key); it != entry->sha256.end()) digest = it->second;
  }
  // The address is checked, and fetched, with its dot segments resolved.
  auto trusted = trustedDownloadURL(url, opts.downloads_url);
  // Past this test choice and trusted are known to hold values, so dereferencing them below is
  // valid.
  if (in.os != "linux" || in.arch != "amd64" || !choice || !trusted || !validDigest(digest)) {
    plan.step = Step::kDownloadsPage;
    return plan;
  }
  plan.step = Step::kDownload;
  plan.package = std::move(*choice);
  plan.url = std::move(*trusted);
  plan.digest = std::move(digest);
  return plan;
}

}  // namespace zel::update
