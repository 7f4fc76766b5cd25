#pragma once
// Fetching the release index and the version check of `version --check`.

#include <cstdio>
#include <string_view>

#include "base/error.h"
#include "client/update/options.h"
#include "client/update/release_index.h"

namespace zel::update {

// GETs the index at latestURL() within opts.index_timeout and reads it with
// every field. A failed request comes back unchanged; another status than
// 200 is "<address> returned HTTP <status>"; an unreadable document its
// reading error.
Result<latestIndex> fetchLatestIndex(const Options& opts = {});

// Prints one line to out about the newest published zel against running
// (within opts.check_timeout). Every failure becomes that line too.
void reportUpdate(std::FILE* out, std::string_view running, const Options& opts = {});

}  // namespace zel::update
