#pragma once
// The self-update commands: `version --check` and `update`.
//
// The command layer calls the two plain entry points; the overloads below
// them take every input explicitly (output, versions, platform names,
// program lookup, addresses and limits) for tests.

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/update/options.h"

namespace zel::update {

// `version --check`: one line on out about the newest published zel
// against this build's version. Never fails.
void reportUpdate(std::FILE* out);

// `update`: reads the release index and, when a newer zel is published,
// downloads and checks the package for this machine and prints the command
// that installs it (on standard output). Never runs the installer.
Result<void> runUpdate();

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
  std::FILE* out = stdout;
  std::string running;  // the program's version; "dev" for a development build
  std::string os;       // "linux", "darwin", "windows"
  std::string arch;     // "amd64" on x86-64
  ProgramLookup lookup;
  Options options;
};

Result<void> runUpdate(const UpdateInputs& in);

// The operating-system and processor names of this build.
std::string_view buildOS();
std::string_view buildArch();

}  // namespace zel::update
