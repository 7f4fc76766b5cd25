#pragma once
// A software passkey (ES256) for server tests: it makes the registrations
// and assertions a browser would post, with every flag and counter under
// the test's control, so that the server's checks meet real signatures.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace zel::testing {

// The authenticator data's flags a test sets.
struct PasskeyFlags {
  bool user_present = true;
  bool user_verified = true;
};

class TestPasskey {
 public:
  using Flags = PasskeyFlags;
  TestPasskey();  // a new P-256 key with a random credential ID
  ~TestPasskey();
  TestPasskey(const TestPasskey&) = delete;
  TestPasskey& operator=(const TestPasskey&) = delete;

  struct Made {
    Bytes client_data_json, authenticator_data, signature;
  };

  const Bytes& id() const { return id_; }
  // The credential's public key as a COSE_Key (CBOR).
  Bytes CoseKey() const;
  // What navigator.credentials.get() returns for `challenge`; the counter
  // goes up by one each time.
  Made Assert(std::string_view rp_id, std::string_view origin, const Bytes& challenge, Flags flags);
  Made Assert(std::string_view rp_id, std::string_view origin, const Bytes& challenge) {
    return Assert(rp_id, origin, challenge, Flags{});
  }
  // What navigator.credentials.create() returns (attestation "none"):
  // client data and attestation object.
  struct Created {
    Bytes client_data_json, attestation_object;
  };
  Created Register(std::string_view rp_id, std::string_view origin, const Bytes& challenge, Flags flags = {});

 private:
  void* key_ = nullptr;  // EVP_PKEY
  Bytes id_;
  std::uint32_t counter_ = 0;
};

}  // namespace zel::testing
