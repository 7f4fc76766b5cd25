#pragma once
// A certificate issuer for the server tests: it records every spec it is
// asked to certify and answers with Marker(serial), or with the error set in
// `fail`. Safe to call from several threads; read `specs` once they are done.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "server/approval/approval.h"

namespace zel::testing {

class FakeIssuer : public server::approval::CertIssuer {
 public:
  // The certificate issued for this serial: "cert-<serial>".
  static Bytes Marker(std::int64_t serial) {
    std::string text = "cert-" + std::to_string(serial);
    return Bytes(text.begin(), text.end());
  }

  Result<Bytes> Issue(const server::approval::CertSpec& spec) override {
    std::lock_guard lock(mu_);
    specs.push_back(spec);
    if (fail) return Fail(*fail);
    return Marker(spec.serial);
  }

  // The CA's public key blob, for the revocation list; empty: none.
  Bytes CAPublicKey() const override { return ca_public_key; }

  // Every spec asked for, failed ones included, in order.
  std::vector<server::approval::CertSpec> specs;
  // When set, every Issue fails with it.
  std::optional<Error> fail;
  Bytes ca_public_key;

 private:
  std::mutex mu_;
};

}  // namespace zel::testing
