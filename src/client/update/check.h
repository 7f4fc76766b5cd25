#pragma once
// Fetching the release index: whole for `update`, only the versions for
// `version --check`.

#include <string>

#include "base/error.h"
#include "client/update/options.h"
#include "client/update/release_index.h"

namespace zel::update {

// The index has no zel-cli entry, or its version is empty.
inline constexpr Code ErrNotPublished{"no zel-cli entry published"};

// GETs the index at latestURL() within opts.index_timeout and reads it with
// every field. A failed request comes back unchanged; another status than
// 200 is "<address> returned HTTP <status>"; an unreadable document its
// reading error.
Result<latestIndex> fetchLatestIndex(const Options& opts = {});

// The version of the newest published zel, reading only the versions of the
// index (within opts.check_timeout). Fails like fetchLatestIndex, or with
// ErrNotPublished.
Result<std::string> fetchPublishedVersion(const Options& opts = {});

}  // namespace zel::update
