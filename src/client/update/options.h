#pragma once
// Addresses and time limits of the version check and the update. The
// defaults are the build's; tests pass their own (a loopback downloads page,
// short limits). Nothing outside the code changes them: no environment
// variable widens the trusted download prefix.

#include <chrono>
#include <string>

namespace zel::update {

struct Options {
  // The downloads page shown in messages; followed by "/" it is the
  // trusted download prefix.
  std::string downloads_url = ZEL_DOWNLOADS_URL;
  // Whole-request limits: the version check, the update's index fetch,
  // the package download.
  std::chrono::milliseconds check_timeout{5000};
  std::chrono::milliseconds index_timeout{10000};
  std::chrono::milliseconds download_timeout{300000};
};

}  // namespace zel::update
