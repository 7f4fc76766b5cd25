// Fuzzes the private-key reader. The first byte picks the input's form: even,
// the rest is the file text as it is; odd, the rest is a raw OpenSSH container
// that gets armoured first, so the fuzzer reaches the binary parser without
// having to find valid base64. A key that parses must survive a round trip
// through the writer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "base/encoding.h"
#include "protocol/openssh_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 64 * 1024) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::string text;
  if (data[0] & 1) {
    text = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + zel::Base64Encode(rest) + "\n-----END OPENSSH PRIVATE KEY-----\n";
  } else {
    text.assign(zel::AsText(rest));
  }
  auto key = zel::protocol::parsePrivateKey(text);
  if (!key || !key->kind.empty()) return 0;
  auto again = zel::protocol::marshalEd25519PrivateKey(key->ed25519);
  if (!again) std::abort();
  auto back = zel::protocol::parsePrivateKey(*again);
  if (!back || !back->kind.empty() || !std::equal(back->ed25519.begin(), back->ed25519.end(), key->ed25519.begin())) {
    std::abort();
  }
  return 0;
}
