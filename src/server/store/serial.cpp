/*
 * Draws certificate serials and checks them against the certificates already stored: RandomSerial
 * makes a candidate, and UnusedSerial calls its draw function until the table holds no such
 * serial.
 */
#include "server/store/serial.h"

#include <array>

#include "base/crypto.h"

namespace zel::server::store {

Result<std::int64_t> RandomSerial() {
  for (;;) {
    std::array<std::uint8_t, 8> b{};
    ZEL_TRY(crypto::RandomBytes(b));
    std::uint64_t v = 0;
    for (std::uint8_t x : b) v = (v << 8) | x;
    // kMaxSerial is 53 one bits, so masking keeps each remaining value equally likely.
    v &= static_cast<std::uint64_t>(kMaxSerial);
    // Zero is no serial (revocation lists cannot name it): draw again.
    if (v != 0) return static_cast<std::int64_t>(v);
  }
}

Result<std::int64_t> UnusedSerial(CertificateTable& certs, const std::function<Result<std::int64_t>()>& draw) {
  for (int i = 0; i < kSerialDraws; ++i) {
    ZEL_TRY_ASSIGN(const std::int64_t s, draw());
    ZEL_TRY_ASSIGN(auto held, certs.GetCertificate(s));
    if (!held) return s;
  }
  return Fail(Error::Of(StorageError{"no unused certificate serial after " + std::to_string(kSerialDraws) + " draws"}));
}

}  // namespace zel::server::store
