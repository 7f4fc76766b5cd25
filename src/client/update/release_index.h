#pragma once
// The release index "latest.json": what each published component's newest
// version is, where its packages are and their SHA-256 digests. Reading
// follows the program's record rules: member names match exactly or else
// without regard to letter case, null or a missing member reads as empty,
// a value of the wrong type makes the whole document unreadable.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zel::update {

// The part of the body read at most; a longer document is cut off there.
inline constexpr std::size_t kMaxIndexBytes = 65536;
// The component this program publishes under.
inline constexpr std::string_view kComponentName = "zel-cli";

struct ComponentEntry {
  std::string version;
  std::map<std::string, std::string, std::less<>> downloads;  // package key -> address
  std::map<std::string, std::string, std::less<>> sha256;     // package key -> hex digest
};

struct latestIndex {
  std::map<std::string, ComponentEntry, std::less<>> components;

  // The named component, or null when it is not published.
  const ComponentEntry* Find(std::string_view name) const;
};

enum class IndexFields {
  kVersions,  // the version check: only each component's version is read
  kAll,       // the update: downloads and digests too
};

// Reads the first JSON value of body (anything after it is ignored) as a
// release index. The caller cuts the body to kMaxIndexBytes.
Result<latestIndex> readLatestIndex(std::string_view body, IndexFields fields);

// The index address: ZEL_LATEST_URL when set and not empty, else the
// build's default.
std::string latestURL();

// True when latest is the newer of two dot-separated version texts. Each
// part is a signed decimal number; a part that is not one counts as 0, one
// beyond the 64-bit range as the nearest limit, a missing part as 0.
bool newerVersion(std::string_view latest, std::string_view running);

}  // namespace zel::update
