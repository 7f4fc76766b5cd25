#pragma once
// Downloading a published package into a fresh temporary directory, and
// the checks that decide whether an address and a digest may be used.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zel::update {

// The largest package accepted: 200 MiB.
inline constexpr std::uint64_t kMaxPackageBytes = 209715200;

inline constexpr Code ErrDownloadTooLarge{"the download is larger than any zel package"};
inline constexpr Code ErrChecksumMismatch{"the download does not match its published checksum"};

// The downloads page followed by "/": packages come only from below it.
std::string trustedDownloadPrefix(std::string_view downloads_url);
// The address with the dot segments of its path resolved ("%2e" counting as
// a dot), or nullopt when it is not absolute or its path holds a backslash or
// an encoded slash or backslash, which servers may take as separators.
std::optional<std::string> normalizedAddress(std::string_view url);
// The normalised address, when it lies below the downloads page; this is the
// address to fetch, so what is downloaded is what was checked.
std::optional<std::string> trustedDownloadURL(std::string_view url, std::string_view downloads_url);
bool isTrustedDownload(std::string_view url, std::string_view downloads_url);

// A published digest: exactly 64 digits or lower-case letters a to f.
bool validDigest(std::string_view digest);

// The file name a download is stored under: the last element of the
// address after dropping trailing "/" characters.
std::string downloadFileName(std::string_view url);

// GETs url (redirects are not followed) within timeout into a new
// directory "zel-update-..." under TMPDIR, streaming the body through the
// file and a SHA-256 digest. Fails when the status is not 200, the body is
// larger than kMaxPackageBytes or its digest is not `digest`; every failure
// removes the directory. On success the directory is 0755, the file 0644,
// and its path is returned.
Result<std::string> downloadPackage(const std::string& url, const std::string& digest,
                                    std::chrono::milliseconds timeout);

}  // namespace zel::update
