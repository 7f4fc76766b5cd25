// Fuzzes the release-index reader with whatever a server might send. Besides
// not crashing, the two readings must agree: a document readable with every
// field is readable for the version check too, with the same versions.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/update/release_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zel::update::IndexFields;
  if (size > zel::update::kMaxIndexBytes) size = zel::update::kMaxIndexBytes;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto all = zel::update::readLatestIndex(body, IndexFields::kAll);
  auto versions = zel::update::readLatestIndex(body, IndexFields::kVersions);
  if (all) {
    if (!versions) std::abort();
    if (all->components.size() != versions->components.size()) std::abort();
    for (const auto& [name, entry] : all->components) {
      const auto* v = versions->Find(name);
      if (v == nullptr || v->version != entry.version) std::abort();
    }
    if (const auto* e = all->Find(zel::update::kComponentName)) {
      (void)zel::update::newerVersion(e->version, "0.5.0");
      (void)zel::update::newerVersion("0.5.0", e->version);
    }
  }
  return 0;
}
