#pragma once
// What `update` should do on this machine, decided from the release index:
// nothing, a pointer for macOS, Windows or the downloads page, or which
// package to download and check. The command (client/cli/update.h) prints it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/update/options.h"

namespace zel::update {

// Finds an executable by name on the PATH; success means the program exists.
using ProgramLookup = std::function<Result<std::string>(std::string_view name)>;

struct PackageChoice {
  std::string key;        // "linux-deb-amd64" or "linux-rpm-x86_64"
  std::string installer;  // "sudo apt install", ...
};

// The package kind for the first of dpkg, dnf, yum, rpm that is found;
// nullopt when none of them is.
std::optional<PackageChoice> linuxPackage(const ProgramLookup& lookup);

struct UpdateInputs {
  std::string running;   // the program's version; "dev" for a development build
  std::string os;        // "linux", "darwin", "windows"
  std::string arch;      // "amd64" on x86-64
  ProgramLookup lookup;  // the platform's PATH lookup when empty
  Options options;
};

struct UpdatePlan {
  enum class Step {
    kDevBuild,       // a development build: nothing to update
    kUpToDate,       // the published version is not newer than the running one
    kMacOS,          // newer, on macOS: it comes with the desktop app
    kWindows,        // newer, on Windows: the zip from the downloads page
    kDownloadsPage,  // newer, but no package here can be used: the downloads page
    kDownload,       // newer: download and check the package below
  };
  Step step = Step::kUpToDate;
  std::string published;  // the newest published version
  // kDownload only: what to install it with, from an address under the
  // trusted download prefix, with a well-formed published digest.
  PackageChoice package;
  std::string url;
  std::string digest;
};

// Reads the release index (within in.options.index_timeout) and decides.
// Fails with fetchLatestIndex's error, or ErrNotPublished when the index has
// no zel-cli entry or its version is empty.
Result<UpdatePlan> planUpdate(const UpdateInputs& in);

// The operating-system and processor names of this build.
std::string_view buildOS();
std::string_view buildArch();

}  // namespace zel::update
