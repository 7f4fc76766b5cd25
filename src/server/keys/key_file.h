#pragma once
// Private keys of the Gateway on disk: PEM (PKCS#8) files that only their
// owner may read. Writing never replaces a key that is already there (a lost
// CA key means every server must be told of a new one); reading refuses a
// file that others could read or that another user owns, as sshd does.

#include <memory>
#include <string>

#include "base/error.h"

struct evp_pkey_st;

namespace zel::server::keys {

using PrivateKey = std::shared_ptr<evp_pkey_st>;

// Key files are small; anything larger than this is not one.
inline constexpr std::size_t kMaxKeyFileSize = 64 * 1024;

// Fails with "PATH already exists" when there is anything at the path.
Result<void> RefuseExisting(const std::string& path);

// The text of a key file, read under the checks LoadPrivateKey names. It
// holds the private key: wipe it after use.
Result<std::string> ReadKeyFile(const std::string& path);

// The same checks for any file that holds a secret (the configuration, which
// may name a database password; the TLS key), with its own size limit
// ("PATH is larger than N bytes").
Result<std::string> ReadPrivateFile(const std::string& path, std::size_t limit);

// The checks alone, for a file another library opens (a SQLite database).
Result<void> CheckPrivateFile(const std::string& path);

// Writes the private key as PEM PKCS#8, mode 0600, complete or not at all.
// Fails with "PATH already exists" when there is a file at the path.
Result<void> SavePrivateKey(const std::string& path, const PrivateKey& key);

// Reads a PEM private key. Fails when the file is not a regular file, is
// owned by another user, has any group or other permission bit ("permissions
// 0644 for PATH are too open"), lies in a directory that others than its
// owner (or root) may write, is larger than kMaxKeyFileSize or holds no
// unencrypted private key.
Result<PrivateKey> LoadPrivateKey(const std::string& path);

// Takes ownership of an OpenSSL key (null stays null).
PrivateKey OwnKey(evp_pkey_st* key);

}  // namespace zel::server::keys
