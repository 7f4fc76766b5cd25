/*
 * Hashes and checks passwords through libsodium's password-hash strings. HashPassword applies
 * CheckPassword's limits before spending any work, while VerifyPassword applies only the upper one
 * and answers false for whatever it cannot check. Both go through Init before they call the hash
 * functions.
 */
#include "server/accounts/password.h"

#include <sodium.h>

#include <mutex>

namespace zel::server::accounts {
namespace {

Result<void> Init() {
  // The static runs sodium_init once, even with threads racing, and keeps its result for the life
  // of the process. Only a negative value is a failure: 1 means it was initialised already.
  static const int rc = sodium_init();
  if (rc < 0) return Fail(Error::New("libsodium failed to start"));
  return {};
}

}  // namespace

Result<void> CheckPassword(std::string_view password) {
  if (password.size() < kMinPassword) {
    return Fail(Errorf("password too short: at least %zu characters", kMinPassword));
  }
  if (password.size() > kMaxPassword) return Fail(Errorf("password too long: at most %zu bytes", kMaxPassword));
  return {};
}

Result<std::string> HashPassword(std::string_view password) {
  ZEL_TRY(CheckPassword(password));
  ZEL_TRY(Init());
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return Fail(Error::New("hash password: out of memory"));
  }
  return std::string(out);
}

bool VerifyPassword(const std::string& hash, std::string_view password) {
  if (!Init() || password.size() > kMaxPassword) return false;
  // Only hashes of our own kind: a planted weak or foreign string is no key.
  if (!hash.starts_with(crypto_pwhash_STRPREFIX)) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

const std::string& DummyHash() {
  static std::once_flag once;
  static std::string dummy;
  std::call_once(once, [] {
    auto h = HashPassword("not a password of anyone");
    if (h) dummy = *h;
  });
  return dummy;
}

}  // namespace zel::server::accounts
